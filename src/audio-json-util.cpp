/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* JSON helpers, error objects, the defaults database and profile resolution. */
#include "tamberlo.h"

#include <cstdarg>
#include <cstring>

#include "internal.h"
#include "raii.h"

namespace {

constexpr char kLogFile[] = "src/audio-json-util";
constexpr char kDefaultsFile[] = "/etc/audio-conf/defaults.json";
constexpr char kMask[] = "********";

/* Present only after libtamberlo_json_init was given a handler. */
GFileMonitor *defaults_monitor = nullptr;

bool holds_srtp_key(const json_t *value) noexcept {
  const char *key;
  json_t *member;
  size_t index;
  if (json_is_object(value)) {
    json_object_foreach(const_cast<json_t *>(value), key, member) {
      if ((std::strcmp(key, "SRTPKey") == 0 && json_is_string(member)) || holds_srtp_key(member))
        return true;
    }
  } else if (json_is_array(value)) {
    json_array_foreach(value, index, member) {
      if (holds_srtp_key(member))
        return true;
    }
  }
  return false;
}

void mask_srtp_keys(json_t *value) noexcept {
  const char *key;
  json_t *member;
  size_t index;
  if (json_is_object(value)) {
    json_object_foreach(value, key, member) {
      if (std::strcmp(key, "SRTPKey") == 0 && json_is_string(member))
        (void)json_string_set(member, kMask);
      else
        mask_srtp_keys(member);
    }
  } else if (json_is_array(value)) {
    json_array_foreach(value, index, member) { mask_srtp_keys(member); }
  }
}

void release_database() noexcept {
  json_decref(db);
  db = nullptr;
  netclock_defaults = nullptr;
  netrecv_defaults = nullptr;
  netrecv_profiles = nullptr;
  netsend_defaults = nullptr;
  netsend_profiles = nullptr;
  shared = nullptr;
}

gchar *load_database() noexcept {
  if (db)
    return nullptr;

  const gchar *path = tb::defaults_path();
  json_error_t error;
  db = json_load_file(path, JSON_DECODE_ANY, &error);
  if (!db)
    return g_strdup_printf("failed to open %s with error: %s", path, error.text);

  json_t *sh = nullptr, *send_profiles = nullptr, *send_defaults = nullptr,
         *recv_profiles = nullptr, *recv_defaults = nullptr, *clock_defaults = nullptr;
  if (json_unpack(db, "{s:o, s:{s:{s:o,s:o}, s:{s:o,s:o}, s:{s:o}}}", "shared", &sh, "services",
                  "netsend", "profiles", &send_profiles, "defaults", &send_defaults, "netrecv",
                  "profiles", &recv_profiles, "defaults", &recv_defaults, "netclock", "defaults",
                  &clock_defaults) != 0) {
    release_database();
    return g_strdup_printf("error parsing %s", path);
  }
  shared = sh;
  netsend_profiles = send_profiles;
  netsend_defaults = send_defaults;
  netrecv_profiles = recv_profiles;
  netrecv_defaults = recv_defaults;
  netclock_defaults = clock_defaults;
  return nullptr;
}

void drop_defaults_monitor() noexcept {
  if (defaults_monitor) {
    g_object_unref(defaults_monitor);
    defaults_monitor = nullptr;
  }
}

/* Result of read_flat_object for a format it does not handle. */
constexpr int kUnhandledFormat = 1;

/* jansson's tokeniser skips these between tokens. */
const char *next_token(const char *p) noexcept {
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == ',' || *p == ':')
    ++p;
  return p;
}

/* Reads a flat object format as jansson's unpack does: members in order,
 * each output written as soon as its member passed, stopping at the first
 * failure. 0, -1, or kUnhandledFormat before anything is misread. */
int read_flat_object(json_t *root, const char *format, va_list ap) noexcept {
  const char *p = next_token(format);
  if (*p != '{')
    return kUnhandledFormat;
  if (!json_is_object(root))
    return -1;
  for (p = next_token(p + 1); *p != '}'; p = next_token(p + 1)) {
    if (*p != 's')
      return kUnhandledFormat;
    const char *key = va_arg(ap, const char *);
    p = next_token(p + 1);
    const bool optional = *p == '?';
    if (optional)
      p = next_token(p + 1);
    json_t *value = key ? json_object_get(root, key) : nullptr;
    if (!key || (!value && !optional))
      return -1;
    switch (*p) {
    case 's': {
      auto *out = va_arg(ap, const char **);
      if (value && !json_is_string(value))
        return -1;
      if (value)
        *out = json_string_value(value);
      break;
    }
    case 'i': {
      auto *out = va_arg(ap, int *);
      if (value && !json_is_integer(value))
        return -1;
      if (value)
        *out = static_cast<int>(json_integer_value(value));
      break;
    }
    case 'I': {
      auto *out = va_arg(ap, json_int_t *);
      if (value && !json_is_integer(value))
        return -1;
      if (value)
        *out = json_integer_value(value);
      break;
    }
    case 'f': {
      auto *out = va_arg(ap, double *);
      if (value && !json_is_real(value))
        return -1;
      if (value)
        *out = json_real_value(value);
      break;
    }
    case 'b': {
      auto *out = va_arg(ap, int *);
      if (value && !json_is_boolean(value))
        return -1;
      if (value)
        *out = json_is_true(value);
      break;
    }
    case 'o': {
      auto *out = va_arg(ap, json_t **);
      if (value)
        *out = value;
      break;
    }
    default:
      return kUnhandledFormat;
    }
  }
  return *next_token(p + 1) == '\0' ? 0 : kUnhandledFormat;
}

} // namespace

namespace tb {

int unpack_ex(json_t *root, json_error_t *error, const char *format, ...) noexcept {
  va_list ap, again;
  va_start(ap, format);
  va_copy(again, ap);
  int result = read_flat_object(root, format, ap);
  /* jansson writes the same outputs again and fails at the same member,
   * so the caller sees one reading either way. */
  if (result == kUnhandledFormat || (result != 0 && error))
    result = json_vunpack_ex(root, error, 0, format, again);
  va_end(again);
  va_end(ap);
  return result == 0 ? 0 : -1;
}

const gchar *defaults_path() noexcept {
  const gchar *path = g_getenv("TAMBERLO_DEFAULTS_FILE");
  return (path && *path) ? path : kDefaultsFile;
}

char *dump_masked(const json_t *value, size_t flags) noexcept {
  if (!holds_srtp_key(value))
    return json_dumps(value, flags);
  JsonPtr copy(json_deep_copy(value));
  mask_srtp_keys(copy.get());
  return json_dumps(copy.get(), flags);
}

} // namespace tb

extern "C" {

TAMBERLO_API json_t *db = nullptr;
TAMBERLO_API json_t *shared = nullptr;
TAMBERLO_API json_t *netclock_defaults = nullptr;
TAMBERLO_API json_t *netrecv_defaults = nullptr;
TAMBERLO_API json_t *netrecv_profiles = nullptr;
TAMBERLO_API json_t *netsend_defaults = nullptr;
TAMBERLO_API json_t *netsend_profiles = nullptr;

TAMBERLO_API json_t *json_object_with_error(const char *message) {
  json_t *error = json_object();
  json_t *text = json_string(message ? message : "");
  if (!text) {
    /* A message quoting outside input may not be valid UTF-8; an error
     * object must carry its member all the same. */
    tb::GCharPtr valid(g_utf8_make_valid(message, -1));
    text = json_string(valid.get());
  }
  (void)json_object_set_new(error, "error", text);
  return error;
}

TAMBERLO_API json_t *read_json_file_or_error(const char *path) {
  json_error_t error;
  json_t *document = json_load_file(path, 0, &error);
  return document ? document : json_object_with_error(error.text);
}

TAMBERLO_API void json_debug(const char *label, json_t *value) {
  if (GST_LEVEL_INFO > _gst_debug_min)
    return; /* nothing would be written: do not serialise */
  tb::JsonText text(tb::dump_masked(value, JSON_INDENT(2)));
  TB_INFO("%s: %s", label, text ? text.get() : "(null)");
}

TAMBERLO_API gchar *libtamberlo_json_init(FileChangedFunc changed_handler,
                                          gpointer user_data) {
  gchar *message = load_database();
  if (message || !changed_handler)
    return message;

  /* A second init replaces the watch rather than leaking the first one. */
  drop_defaults_monitor();
  tb::GObjectPtr<GFile> file(g_file_new_for_path(tb::defaults_path()));
  defaults_monitor = g_file_monitor_file(file.get(), G_FILE_MONITOR_WATCH_MOVES, nullptr, nullptr);
  if (!defaults_monitor) {
    release_database();
    return g_strdup("error setting up file monitor");
  }
  g_signal_connect(defaults_monitor, "changed", G_CALLBACK(changed_handler), user_data);
  return nullptr;
}

TAMBERLO_API void libtamberlo_json_destroy(void) {
  release_database();
  drop_defaults_monitor();
}

TAMBERLO_API gchar *libtamberlo_json_reload(void) {
  release_database();
  return load_database();
}

} // extern "C"

/* ---- profile resolution ---------------------------------------------- */

namespace {

/* Fragments already merged in one resolution. Chains are short, so a few
 * pointers on the stack cover them; longer ones spill into a set, keeping
 * the walk linear in the length of the chain. */
class VisitedFragments {
public:
  VisitedFragments() = default;
  VisitedFragments(const VisitedFragments &) = delete;
  VisitedFragments &operator=(const VisitedFragments &) = delete;
  ~VisitedFragments() {
    if (spill_)
      g_hash_table_destroy(spill_);
  }

  /* False when fragment was seen before; records it otherwise. */
  bool add(const json_t *fragment) noexcept {
    for (gsize i = 0; i < count_; ++i)
      if (inline_[i] == fragment)
        return false;
    if (count_ < G_N_ELEMENTS(inline_)) {
      inline_[count_++] = fragment;
      return true;
    }
    if (!spill_)
      spill_ = g_hash_table_new(g_direct_hash, g_direct_equal);
    return g_hash_table_add(spill_, const_cast<json_t *>(fragment)) != FALSE;
  }

private:
  const json_t *inline_[8] = {};
  gsize count_ = 0;
  GHashTable *spill_ = nullptr;
};

/* Merges the chain of "extends" fragments from `shared` into entry, nearer
 * fragments first so that their keys win. The entry lives in the defaults
 * database: later resolutions find the inherited keys already there. */
void extend_recursive(json_t *entry) noexcept {
  VisitedFragments visited;
  (void)visited.add(entry);
  const json_t *current = entry;
  for (;;) {
    const char *ext = json_string_value(json_object_get(current, "extends"));
    if (!ext)
      break;
    json_t *fragment = json_object_get(shared, ext);
    if (fragment && !visited.add(fragment)) {
      /* A chain that comes back to a fragment would never end otherwise. */
      TB_DEBUG("extends: %s visited before, stopping.", ext);
      return;
    }
    TB_DEBUG("extends: %s, adding keys and recursing.", ext);
    (void)json_object_update_missing(entry, fragment);
    current = fragment;
  }
  TB_DEBUG("extends: nothing. Complete.");
}

} // namespace

extern "C" {

TAMBERLO_API json_t *calc_details(json_t *settings, json_t *profiles) {
  const char *name = nullptr;
  json_t *detailed = nullptr;
  /* A missing or non-string "Profile" stops the unpack before
   * "ProfileDetailed": the overrides then count for nothing. */
  (void)tb::unpack_ex(settings, nullptr, "{s:s, s?:o}", "Profile", &name, "ProfileDetailed",
                      &detailed);

  if (!name) {
    name = "normal";
  } else if (std::strcmp(name, "default") == 0) {
    TB_DEBUG("changing profile name from default to normal.");
    name = "normal";
  } else if (std::strcmp(name, "minimal") == 0) {
    TB_DEBUG("changing profile name from minimal to ultra-low.");
    name = "ultra-low";
  }

  json_t *entry = json_object_get(profiles, name);
  if (!entry)
    return nullptr;

  extend_recursive(entry);

  if (!detailed) {
    /* An empty object completed from the entry is the entry's shallow
     * copy; json_copy builds it without looking every key up first. */
    return json_is_object(entry) ? json_copy(entry) : json_object();
  }
  json_t *details = json_copy(detailed);
  (void)json_object_update_missing(details, entry);
  return details;
}

} // extern "C"
