/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The defaults database (its file, its globals, its watch) and the
 * resolution of sound profiles against it. */
#include "tamberlo.h"

#include <sys/stat.h>

#include <cstring>

#include "internal.h"
#include "raii.h"

namespace {

constexpr char kLogFile[] = "src/audio-json-util";
constexpr char kDefaultsFile[] = "/etc/audio-conf/defaults.json";

/* Present only after libtamberlo_json_init was given a handler. */
GFileMonitor *defaults_monitor = nullptr;
/* The links on the defaults path and their target, watched with it. */
tb::LinkWatch *defaults_links = nullptr;
/* What was loaded: a file replaced or rewritten before its monitor existed
 * would otherwise go unnoticed. */
struct stat loaded_identity {};
bool loaded = false;

void release_database() noexcept {
  loaded = false;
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
  tb::ConfigRead read = tb::read_config_file(path);
  if (read.status != tb::ConfigStatus::kOk)
    return g_strdup_printf("failed to open %s with error: %s", path, read.message.get());
  db = read.document.release();
  loaded_identity = read.identity;
  loaded = true;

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
  tb::link_watch_free(defaults_links);
  defaults_links = nullptr;
  if (defaults_monitor) {
    g_object_unref(defaults_monitor);
    defaults_monitor = nullptr;
  }
}

} // namespace

namespace tb {

const gchar *defaults_path() noexcept {
  const gchar *path = g_getenv("TAMBERLO_DEFAULTS_FILE");
  return (path && *path) ? path : kDefaultsFile;
}

const char *profile_lookup_name(const char *requested) noexcept {
  if (!requested || std::strcmp(requested, "default") == 0)
    return "normal";
  if (std::strcmp(requested, "minimal") == 0)
    return "ultra-low";
  return requested;
}

bool defaults_changed_since_load() noexcept {
  struct stat now;
  if (!loaded || stat(defaults_path(), &now) != 0)
    return true;
  const struct stat &then = loaded_identity;
  return now.st_dev != then.st_dev || now.st_ino != then.st_ino ||
         now.st_size != then.st_size || now.st_mtim.tv_sec != then.st_mtim.tv_sec ||
         now.st_mtim.tv_nsec != then.st_mtim.tv_nsec || now.st_ctim.tv_sec != then.st_ctim.tv_sec ||
         now.st_ctim.tv_nsec != then.st_ctim.tv_nsec;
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
  /* Behind links (a configuration directory published through a symlink),
   * the file that changes is the target, and a switch replaces it. */
  bool failed = false;
  defaults_links = tb::link_watch_new(tb::defaults_path(), changed_handler, user_data, &failed);
  if (failed) {
    drop_defaults_monitor();
    release_database();
    return g_strdup("error setting up file monitor");
  }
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

  const char *lookup = tb::profile_lookup_name(name);
  if (name && lookup != name)
    TB_DEBUG("changing profile name from %s to %s.", name, lookup);
  name = lookup;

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
