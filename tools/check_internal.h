/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Shared by the checker core's files: JSON paths, value kinds, hints, the
 * nearest known key and the collector of findings. */
#ifndef TAMBERLO_CHECK_INTERNAL_H
#define TAMBERLO_CHECK_INTERNAL_H

#include <set>
#include <string>
#include <utility>

#include "check.h"

namespace tbcheck {

/* ---- JSON paths: Sources[1] "booth".Volume, Sinks[0].Port --------------- */

/* "text" with quotes and backslashes escaped. */
std::string quoted(const char *text);
/* parent.key (key alone at the top); keys other than letters, digits, '-'
 * and '_' are quoted. */
std::string member_path(const std::string &parent, const char *key);
/* A named member of a collection such as "Sources": its position in the
 * file and its name. */
std::string entry_path(const char *collection, size_t index, const char *name);
std::string index_path(const std::string &parent, size_t index);

/* A path built only when a finding needs it: checks run on every source
 * and find nothing in most. The referenced texts and parents outlive it. */
class Where {
public:
  Where(std::string path) : path_(std::move(path)), ready_(true) {}
  Where(const char *path) : path_(path), ready_(true) {}
  Where(const char *collection, size_t index, const char *name) noexcept
      : collection_(collection), index_(index), name_(name) {}
  Where(const Where &parent, const char *key) noexcept : parent_(&parent), key_(key) {}

  const std::string &str() const;
  std::string operator/(const char *key) const { return member_path(str(), key); }

private:
  mutable std::string path_;
  mutable bool ready_ = false;
  const char *collection_ = nullptr;
  size_t index_ = 0;
  const char *name_ = nullptr;
  const Where *parent_ = nullptr;
  const char *key_ = nullptr;
};

/* ---- kinds of values ---------------------------------------------------- */

enum class Kind { kAny, kString, kInteger, kReal, kBool, kObject, kArray };

bool is_kind(const json_t *value, Kind kind) noexcept;
/* "a string", "an integer", ... for a value; "missing" for none. */
const char *kind_of(const json_t *value) noexcept;
const char *kind_name(Kind kind) noexcept;

/* One line that tells how to write key's value as kind, using the value
 * when that helps ("write -3.0: Volume is a real number"). Values of keys
 * that hold key material are never quoted. */
std::string type_hint(const char *key, const json_t *value, Kind kind);

/* ---- known keys ---------------------------------------------------------- */

struct KeySet {
  const char *const *keys;
  size_t size;
  bool contains(const char *key) const noexcept;
  /* The key of the set that key most likely meant, or null. */
  const char *nearest(const char *key) const noexcept;
};

template <size_t N> constexpr KeySet key_set(const char *const (&keys)[N]) { return {keys, N}; }

/* Names of a JSON object's members, in its order, for hints. */
std::string member_names(const json_t *object, size_t limit = 12);

/* The nearest member name of object to name, or null. */
const char *nearest_member(const json_t *object, const char *name) noexcept;

/* ---- where a reader's refusal lies ---------------------------------------- */

struct Located {
  bool found = false;
  bool from_defaults = false;
  std::string path;
  std::string hint;
};

/* The member check that a reader's unpack makes on object.key: true (and
 * ret filled) when key is required and missing, or present with another
 * kind. defaults, when given, is the object the reader merged in: a value
 * that is its member came from the defaults. */
bool member_fault(const json_t *object, const char *key, Kind kind, bool required,
                  const Where &path, const json_t *defaults, Located *ret);

/* ---- findings ---------------------------------------------------------- */

class Findings {
public:
  explicit Findings(Outcome &outcome) noexcept : outcome_(outcome) {}

  Diagnostic &error(std::string path, std::string message, std::string hint = {});
  Diagnostic &warning(std::string path, std::string message, std::string hint = {});
  /* A warning about the defaults file, once per path and message. */
  void defaults_warning(std::string path, std::string message, std::string hint = {});

  /* Warns about every member of object that is not in known ("unknown key
   * "Volme" in Sources[0] "stage" (did you mean "Volume"?)"). secret: the
   * object holds key material, so unknown names are not shown. */
  void unknown_keys(const json_t *object, const Where &path, KeySet known, bool in_defaults = false,
                    bool secret = false);

  /* An error about the value at path was reported already. */
  bool has_error_at(const std::string &path) const noexcept;

private:
  Outcome &outcome_;
  std::set<std::pair<std::string, std::string>> reported_;
};

/* ---- the services ------------------------------------------------------- */

void check_netrecv(json_t *settings, Findings &findings, Outcome &outcome, Summary summary);
void check_netsend(json_t *settings, Findings &findings, Outcome &outcome, Summary summary);
void check_netclock(json_t *settings, Findings &findings, Outcome &outcome, Summary summary);

/* The receiver's "Sources" and "Clocks" members are named entries. */
bool holds_named_entries(Service service, const std::string &path) noexcept;

} // namespace tbcheck

#endif
