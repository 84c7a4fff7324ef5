/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The service runtime: signals, settings and defaults
 * watches, systemd readiness and watchdog, status files and supermain. */
#include "tamberlo.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <pthread.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "internal.h"
#include "raii.h"

namespace {
constexpr char kLogFile[] = "src/supermain";
} // namespace

/* ======================================================================
 * Signal handling
 * ====================================================================== */

namespace {

constexpr char kGstDebugFile[] = "/tmp/gstdebug";

/* Removes a source that may have run and removed itself already: removing
 * a gone source again would be a fatal critical. */
void remove_source_if_present(guint id) noexcept {
  GSource *source = id ? g_main_context_find_source_by_id(nullptr, id) : nullptr;
  if (source)
    g_source_destroy(source);
}

/* Why a pending settings file is gone, which decides how the service
 * ends when no file is back at the end of the grace period. */
enum class GoneKind {
  kRemoved,  /* deleted, or renamed away in its directory: 0 */
  kMovedOut, /* moved to another directory: 75 */
};

/* What the runtime keeps per context beside the record, which has no room
 * for it: made when supermain starts (or a handler first runs), dropped by
 * super_context_destroy. */
struct RuntimeState {
  bool ended;         /* an exit code was set: the first one stands */
  guint reread_id;    /* pending re-read of the settings file */
  guint grace_id;     /* the settings file is gone: waiting for a new one */
  GoneKind gone_kind;
  guint settle_id;    /* the last re-read did not parse: waiting for quiet */
  tb::LinkWatch *settings_links;
};

GHashTable *runtime_states = nullptr; /* SuperContext * -> RuntimeState * */

void free_runtime_state(gpointer data) noexcept {
  auto *state = static_cast<RuntimeState *>(data);
  remove_source_if_present(state->reread_id);
  remove_source_if_present(state->grace_id);
  remove_source_if_present(state->settle_id);
  tb::link_watch_free(state->settings_links);
  g_free(state);
}

RuntimeState *state_of(SuperContext *ctx) noexcept {
  if (!runtime_states)
    runtime_states = g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr,
                                           free_runtime_state);
  auto *state = static_cast<RuntimeState *>(g_hash_table_lookup(runtime_states, ctx));
  if (!state) {
    state = g_new0(RuntimeState, 1);
    g_hash_table_insert(runtime_states, ctx, state);
  }
  return state;
}

void forget_state(SuperContext *ctx) noexcept {
  if (!runtime_states)
    return;
  g_hash_table_remove(runtime_states, ctx);
  if (g_hash_table_size(runtime_states) == 0) {
    g_hash_table_unref(runtime_states);
    runtime_states = nullptr;
  }
}

/* Sets the code the loop returns with and ends the loop. A handler may run
 * before the loop exists (a service using the table on its own, or
 * validate_message from start): the code stands all the same. The first
 * code stands: a later event of the same dispatch, or a later handler
 * before the loop has returned, only asks the loop to end again. */
void end_service(SuperContext *ctx, gint32 code) noexcept {
  RuntimeState *state = state_of(ctx);
  if (!state->ended) {
    state->ended = true;
    ctx->exit_code = code;
  }
  if (ctx->loop)
    g_main_loop_quit(ctx->loop);
}

bool service_ending(SuperContext *ctx) noexcept { return state_of(ctx)->ended; }

/* GLib's Unix-signal sources take only these; any other number is a failed
 * precondition, which is fatal once criticals are. */
bool signal_supported(gint32 signum) noexcept {
  switch (signum) {
  case SIGHUP:
  case SIGINT:
  case SIGTERM:
  case SIGUSR1:
  case SIGUSR2:
  case SIGWINCH:
    return true;
  default:
    return false;
  }
}

const gchar *gst_debug_path() noexcept {
  const gchar *path = g_getenv("TAMBERLO_GSTDEBUG_FILE");
  return (path && *path) ? path : kGstDebugFile;
}

/* The file sits in a directory anyone may write to, so only a regular file
 * of root or of this service's user that nobody else can write to is
 * trusted. Returns the content, or null with *ret_reason set. */
gchar *read_trusted_file(const gchar *path, const gchar **ret_reason) noexcept {
  /* O_NONBLOCK: a FIFO planted there must not stall the main loop. */
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    *ret_reason = errno == ELOOP ? "is a symbolic link" : g_strerror(errno);
    return nullptr;
  }

  gchar *text = nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *ret_reason = g_strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    *ret_reason = "not a regular file";
  } else if (st.st_uid != 0 && st.st_uid != geteuid()) {
    *ret_reason = "not owned by root or by the service's user";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *ret_reason = "writable by group or others";
  } else {
    GString *content = g_string_sized_new(64);
    gchar chunk[4096];
    for (;;) {
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n > 0) {
        g_string_append_len(content, chunk, n);
      } else if (n == 0) {
        text = g_string_free(content, FALSE);
        break;
      } else if (errno != EINTR) {
        *ret_reason = g_strerror(errno);
        g_string_free(content, TRUE);
        break;
      }
    }
  }
  close(fd);
  return text;
}

gboolean signal_on_exit(gpointer user_data) noexcept {
  TB_WARNING("Received exit signal and will terminate.");
  end_service(static_cast<SuperContext *>(user_data), tb::kExitOk);
  return G_SOURCE_CONTINUE;
}

gboolean signal_gst_debug(gpointer) noexcept {
  const gchar *path = gst_debug_path();
  const gchar *reason = nullptr;
  tb::GCharPtr text(read_trusted_file(path, &reason));
  if (!text) {
    TB_WARNING("Failed to read debug-level from \"%s\" (%s)", path, reason);
    return G_SOURCE_CONTINUE;
  }
  g_strstrip(text.get());
  const gchar *list = *text ? text.get() : "*:0";
  gst_debug_set_threshold_from_string(list, TRUE);
  TB_INFO("Debug-level:\"%s\" is set", list);
  return G_SOURCE_CONTINUE;
}

gboolean signal_sig_usr_2(gpointer user_data) noexcept {
  auto *ctx = static_cast<SuperContext *>(user_data);
  if (ctx->sig_usr_2)
    ctx->sig_usr_2(ctx);
  else
    TB_WARNING("No SIGUSR2 signal handler registered");
  return G_SOURCE_CONTINUE;
}

/* The daemon convention that reload commands rely on: the settings file is
 * read again as after a change. */
gboolean signal_reload(gpointer user_data) noexcept {
  auto *ctx = static_cast<SuperContext *>(user_data);
  TB_INFO("Received SIGHUP, reading the settings file again.");
  tb::schedule_reread(ctx);
  return G_SOURCE_CONTINUE;
}

const SignalEntry kSignalTable[] = {
    {SIGINT, signal_on_exit},
    {SIGTERM, signal_on_exit},
    {SIGUSR1, signal_gst_debug},
    {SIGUSR2, signal_sig_usr_2},
    {SIGHUP, signal_reload},
    {0, nullptr},
};

/* The signals of the table. They are held from the start of supermain
 * until their sources exist: the default action of each would end the
 * process, and a monitor may ask for a status while the service starts. */
sigset_t handled_signals() noexcept {
  sigset_t set;
  sigemptyset(&set);
  for (const SignalEntry *entry = kSignalTable; entry->signum > 0; ++entry)
    sigaddset(&set, entry->signum);
  return set;
}

/* Holds the table's signals for its lifetime. Released once the sources
 * exist, it unblocks them, and what arrived meanwhile is handled on the
 * loop. Left without that (an early return), it drops what arrived, which
 * nothing would handle, and restores the caller's mask. */
class HeldSignals {
public:
  HeldSignals() noexcept {
    const sigset_t set = handled_signals();
    held_ = pthread_sigmask(SIG_BLOCK, &set, &previous_) == 0;
  }
  ~HeldSignals() {
    if (!held_)
      return;
    sigset_t pending;
    sigemptyset(&pending);
    (void)sigpending(&pending);
    const sigset_t set = handled_signals();
    const struct timespec now = {0, 0};
    for (int signum = 1; signum < NSIG; ++signum) {
      if (sigismember(&set, signum) == 1 && sigismember(&pending, signum) == 1 &&
          sigismember(&previous_, signum) != 1) {
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, signum);
        (void)sigtimedwait(&one, nullptr, &now);
      }
    }
    (void)pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  HeldSignals(const HeldSignals &) = delete;
  HeldSignals &operator=(const HeldSignals &) = delete;

  /* The sources exist: the signals are the loop's from now on. */
  void release() noexcept {
    if (!held_)
      return;
    const sigset_t set = handled_signals();
    (void)pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    held_ = false;
  }

private:
  sigset_t previous_;
  bool held_ = false;
};

} // namespace

extern "C" {

TAMBERLO_API gboolean signal_init(const SignalEntry *table, SignalContext *ids_out,
                                  gpointer user_data) {
  TB_RETURN_IF_NULL(ids_out, FALSE);
  gsize n = 0;
  while (table && table[n].signum > 0)
    n++;
  guint *ids = g_new0(guint, n + 1);
  *ids_out = ids;
  /* After the array is set: the caller owns one on every path. */
  TB_RETURN_IF_NULL(table, FALSE);

  for (gsize i = 0; i < n; i++) {
    if (!signal_supported(table[i].signum) || !table[i].handler)
      return FALSE;
    ids[i] = g_unix_signal_add(table[i].signum, table[i].handler, user_data);
    if (ids[i] == 0)
      return FALSE;
  }
  return TRUE;
}

TAMBERLO_API void signal_free(SignalContext ids) {
  TB_RETURN_IF_NULL(ids);
  /* A handler of a caller's table may have returned false, which already
   * removed its source. */
  for (guint *id = ids; *id != 0; id++)
    remove_source_if_present(*id);
  g_free(ids);
}

} // extern "C"

/* ======================================================================
 * Settings file watch and reload
 * ====================================================================== */

extern "C" {

TAMBERLO_API extern const gchar *const eventstr[] = {
    "G_FILE_MONITOR_EVENT_CHANGED",       "G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT",
    "G_FILE_MONITOR_EVENT_DELETED",       "G_FILE_MONITOR_EVENT_CREATED",
    "G_FILE_MONITOR_EVENT_ATTRIBUTE_CHANGED", "G_FILE_MONITOR_EVENT_PRE_UNMOUNT",
    "G_FILE_MONITOR_EVENT_UNMOUNTED",     "G_FILE_MONITOR_EVENT_MOVED",
    "G_FILE_MONITOR_EVENT_RENAMED",       "G_FILE_MONITOR_EVENT_MOVED_IN",
    "G_FILE_MONITOR_EVENT_MOVED_OUT",
};
TAMBERLO_API extern const guint eventstr_max = G_N_ELEMENTS(eventstr);

TAMBERLO_API void validate_message(json_t *error, SuperContext *ctx) {
  if (!error)
    return;
  /* Taken over and logged whatever else is wrong. */
  tb::parse_error(error);
  TB_RETURN_IF_NULL(ctx);
  end_service(ctx, tb::kExitConfig);
}

} // extern "C"

namespace tb {

const gchar *event_name(guint event) noexcept {
  return event < eventstr_max ? eventstr[event] : "unknown";
}

gboolean parse_error(json_t *error) noexcept {
  const char *message = nullptr;
  if (json_unpack(error, "{s:s}", "error", &message) != 0)
    message = nullptr;
  TB_ERROR("Error validating: %s", message ? message : "(null)");
  json_decref(error);
  return FALSE;
}

gboolean do_validate_print(SuperValidateFunc validate, json_t *settings) noexcept {
  if (!validate) {
    TB_INFO("No validate function set. Assuming conf is ok.");
    return TRUE;
  }
  json_t *error = validate(settings);
  if (!error)
    return TRUE;
  return parse_error(error);
}

} // namespace tb

namespace {

/* How long a settings file may be gone before that counts. Tools that
 * replace a file by deleting it and writing a new one (install, cp
 * --remove-destination, mv from another file system, git checkout) were
 * measured leaving the path empty for at most 0.7 ms, and done writing a
 * 1 MB file at most 9.4 ms after the deletion (mv from a tmpfs); half a
 * second gives a slow device or a loaded machine fifty times that, and
 * stays well apart from a file written anew a second later by hand. A
 * file back at the path ends the wait at once. */
constexpr guint kSettingsGraceMs = 500;

/* How long a settings file that does not parse must stay quiet before it
 * counts as broken: a writer may be caught halfway, and GIO reports the
 * end of a write that pauses for 2 s on its own (its virtual "changes
 * done"), so a writer pausing 3 s shows its first half then. 2 s more,
 * restarted by every further event, sees such a writer through with a
 * second to spare, and stays far below the shortest watchdog (10 s). It is
 * a timer: the loop keeps running meanwhile. */
constexpr guint kSettleMs = 2000;

void cancel_source(guint *id) noexcept {
  remove_source_if_present(*id);
  *id = 0;
}

gboolean reread_now(gpointer user_data) noexcept {
  auto *ctx = static_cast<SuperContext *>(user_data);
  state_of(ctx)->reread_id = 0;
  tb::file_change(ctx, tb::ReadCause::kChange);
  return G_SOURCE_REMOVE;
}

gboolean grace_over(gpointer user_data) noexcept {
  auto *ctx = static_cast<SuperContext *>(user_data);
  state_of(ctx)->grace_id = 0;
  tb::file_change(ctx, tb::ReadCause::kGraceOver);
  return G_SOURCE_REMOVE;
}

gboolean settle_over(gpointer user_data) noexcept {
  auto *ctx = static_cast<SuperContext *>(user_data);
  state_of(ctx)->settle_id = 0;
  tb::file_change(ctx, tb::ReadCause::kSettled);
  return G_SOURCE_REMOVE;
}

void restart_settle(SuperContext *ctx) noexcept {
  RuntimeState *state = state_of(ctx);
  cancel_source(&state->settle_id);
  state->settle_id = g_timeout_add(kSettleMs, settle_over, ctx);
}

/* The settings file is gone: it ends the service only if no file is back
 * at the path within the grace period. A pending wait is not restarted. */
void start_grace(SuperContext *ctx, GoneKind kind) noexcept {
  RuntimeState *state = state_of(ctx);
  if (state->ended || state->grace_id)
    return;
  cancel_source(&state->settle_id);
  state->gone_kind = kind;
  TB_DEBUG("Settings file is gone. Waiting %u milliseconds for a new one.", kSettingsGraceMs);
  state->grace_id = g_timeout_add(kSettingsGraceMs, grace_over, ctx);
}

/* A loop ended (or never run) with a re-read or a wait pending leaves
 * their sources; they must not run later on a context the service may
 * have freed. */
void cancel_pending_reads(SuperContext *ctx) noexcept {
  RuntimeState *state = state_of(ctx);
  cancel_source(&state->reread_id);
  cancel_source(&state->grace_id);
  cancel_source(&state->settle_id);
}

bool watch_settings_file(SuperContext *ctx) noexcept;

/* After a link on the path was switched, the path leads elsewhere: watch
 * the new target and the new links, and the path itself again, whose
 * monitor still watches the directory it led to when it was made. */
bool follow_links(SuperContext *ctx) noexcept {
  RuntimeState *state = state_of(ctx);
  if (tb::link_watch_is_current(state->settings_links, ctx->settings_file))
    return true;
  return watch_settings_file(ctx);
}

/* (Re)creates the settings monitor and the watch of the links on the path. */
bool watch_settings_file(SuperContext *ctx) noexcept {
  RuntimeState *state = state_of(ctx);
  tb::link_watch_free(state->settings_links);
  state->settings_links = nullptr;
  if (GFileMonitor *old = ctx->settings_monitor) {
    ctx->settings_monitor = nullptr;
    g_signal_handlers_disconnect_by_data(old, ctx);
    (void)g_file_monitor_cancel(old);
    g_object_unref(old);
  }

  tb::GObjectPtr<GFile> file(g_file_new_for_path(ctx->settings_file));
  tb::GErrorPtr error;
  ctx->settings_monitor = g_file_monitor_file(file.get(), G_FILE_MONITOR_WATCH_MOVES, nullptr,
                                              tb::ErrorOut(error));
  bool failed = !ctx->settings_monitor;
  if (!failed) {
    g_signal_connect(ctx->settings_monitor, "changed", G_CALLBACK(tb::react_to_file_change), ctx);
    state->settings_links =
        tb::link_watch_new(ctx->settings_file, tb::react_to_file_change, ctx, &failed);
  }
  if (failed) {
    /* Without the watch a changed file would go unnoticed for good. */
    TB_ERROR("Cannot watch settings file %s: %s", ctx->settings_file,
             error ? error->message : "cannot watch the links on its path");
    return false;
  }
  return true;
}

} // namespace

namespace tb {

void schedule_reread(SuperContext *ctx) noexcept {
  RuntimeState *state = state_of(ctx);
  if (state->ended || state->reread_id)
    return;
  /* One read for a burst of events: they only ask for it, and it runs
   * once they are dispatched, beside signals of the same priority. */
  state->reread_id = g_idle_add_full(G_PRIORITY_DEFAULT, reread_now, ctx, nullptr);
}

gboolean file_change(gpointer user_data) noexcept {
  return file_change(static_cast<SuperContext *>(user_data), ReadCause::kChange);
}

gboolean file_change(SuperContext *ctx, ReadCause cause) noexcept {
  RuntimeState *state = state_of(ctx);
  if (state->ended)
    return G_SOURCE_REMOVE;
  if (!follow_links(ctx)) {
    end_service(ctx, kExitRestart);
    return G_SOURCE_REMOVE;
  }

  ConfigRead read = read_config_file(ctx->settings_file);
  if (read.status == ConfigStatus::kGone) {
    if (cause != ReadCause::kGraceOver) {
      start_grace(ctx, GoneKind::kRemoved);
    } else if (state->gone_kind == GoneKind::kMovedOut) {
      TB_WARNING("unexpected file event enum num: %s(%u), exiting",
                 event_name(G_FILE_MONITOR_EVENT_MOVED_OUT),
                 static_cast<guint>(G_FILE_MONITOR_EVENT_MOVED_OUT));
      end_service(ctx, kExitRestart);
    } else {
      TB_DEBUG("File removed, shutting down");
      end_service(ctx, kExitOk);
    }
    return G_SOURCE_REMOVE;
  }
  /* Something is at the path again. */
  cancel_source(&state->grace_id);

  switch (read.status) {
  case ConfigStatus::kNotRegular:
  case ConfigStatus::kTooLarge:
    TB_ERROR("Error reading file: %s", read.message.get());
    end_service(ctx, kExitConfig);
    return G_SOURCE_REMOVE;
  case ConfigStatus::kTemporary:
    TB_ERROR("Temporary failure, restarting: %s", read.message.get());
    end_service(ctx, kExitRestart);
    return G_SOURCE_REMOVE;
  case ConfigStatus::kUnreadable:
  case ConfigStatus::kUnparsable:
    /* Caught halfway through a write, or between a tool's creation of the
     * file and its change of the file's mode: read again once quiet. Even
     * a file renamed onto the path may be rewritten in place by the time
     * it is read. */
    if (cause != ReadCause::kSettled) {
      TB_DEBUG("Cannot read the settings file yet (%s). Reading it again once it has been "
               "quiet for %u milliseconds.",
               read.message.get(), kSettleMs);
      restart_settle(ctx);
      return G_SOURCE_REMOVE;
    }
    TB_ERROR("Error reading file: %s", read.message.get());
    end_service(ctx, kExitConfig);
    return G_SOURCE_REMOVE;
  case ConfigStatus::kGone:
  case ConfigStatus::kOk:
    break;
  }
  cancel_source(&state->settle_id);
  JsonPtr settings(std::move(read.document));

  if (!do_validate_print(ctx->validate, settings.get())) {
    end_service(ctx, kExitConfig);
    return G_SOURCE_REMOVE;
  }

  if (ctx->settings && json_equal(settings.get(), ctx->settings)) {
    TB_DEBUG("No difference in json files");
    return G_SOURCE_REMOVE;
  }

  if (ctx->apply && ctx->apply(ctx, settings.get())) {
    json_decref(ctx->settings);
    ctx->settings = settings.release();
    return G_SOURCE_REMOVE;
  }

  TB_INFO("Couldn't apply new settings at runtime. Restarting to apply them.");
  end_service(ctx, kExitRestart);
  return G_SOURCE_REMOVE;
}

void react_to_file_change(GFileMonitor *, GFile *, GFile *, GFileMonitorEvent event,
                          gpointer user_data) noexcept {
  g_assert(user_data);
  auto *ctx = static_cast<SuperContext *>(user_data);
  if (service_ending(ctx))
    return;
  RuntimeState *state = state_of(ctx);
  switch (event) {
  /* Gone, for now: tools delete or rename a file away and write a new one. */
  case G_FILE_MONITOR_EVENT_DELETED:
    start_grace(ctx, GoneKind::kRemoved);
    break;
  case G_FILE_MONITOR_EVENT_MOVED_OUT:
    start_grace(ctx, GoneKind::kMovedOut);
    break;
  /* Content is acted on once a burst of writes is done, or when a file was
   * put at the path (moved onto it, or created anew); a rename away is
   * found gone by the read. */
  case G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT:
  case G_FILE_MONITOR_EVENT_RENAMED:
  case G_FILE_MONITOR_EVENT_MOVED_IN:
  case G_FILE_MONITOR_EVENT_CREATED:
    schedule_reread(ctx);
    break;
  /* A file being written is not quiet yet; one whose mode changed may have
   * become readable. */
  case G_FILE_MONITOR_EVENT_CHANGED:
    if (state->settle_id)
      restart_settle(ctx);
    break;
  case G_FILE_MONITOR_EVENT_ATTRIBUTE_CHANGED:
    if (state->settle_id) {
      restart_settle(ctx);
      schedule_reread(ctx);
    }
    break;
  default:
    TB_WARNING("unexpected file event enum num: %s(%u), exiting", event_name(event),
               static_cast<guint>(event));
    end_service(ctx, kExitRestart);
    break;
  }
}

} // namespace tb

/* ======================================================================
 * Defaults file watch
 * ====================================================================== */

namespace {

/* Long enough for a tool that deletes and writes the file again to finish,
 * short enough that a service without defaults ends at once. */
constexpr guint kDefaultsGraceMs = 100;

bool is_defaults_file(GFile *file) noexcept {
  if (!file)
    return false;
  tb::GObjectPtr<GFile> defaults(g_file_new_for_path(tb::defaults_path()));
  return g_file_equal(file, defaults.get()) != FALSE;
}

} // namespace

namespace tb {

gboolean react_to_file_timeout(gpointer user_data) noexcept {
  auto *ctx = static_cast<SuperContext *>(user_data);
  ctx->defaults_timeout_id = 0;
  if (service_ending(ctx))
    return G_SOURCE_REMOVE;
  /* A file is back whose write did not end within the grace period (a
   * slow writer, a FIFO): new defaults all the same, read at the restart. */
  if (g_file_test(defaults_path(), G_FILE_TEST_EXISTS)) {
    TB_WARNING("Default setting was replaced, restarting service.");
    end_service(ctx, kExitRestart);
    return G_SOURCE_REMOVE;
  }
  TB_ERROR("Default setting was deleted, Exit mainloop");
  end_service(ctx, kExitConfig);
  return G_SOURCE_REMOVE;
}

void react_to_file_change_default(GFileMonitor *, GFile *file, GFile *other_file,
                                  GFileMonitorEvent event, gpointer user_data) noexcept {
  g_assert(user_data);
  auto *ctx = static_cast<SuperContext *>(user_data);
  const guint value = static_cast<guint>(event);
  TB_DEBUG("event %s (%u)", event_name(value), value);
  if (service_ending(ctx))
    return;

  /* A file renamed or moved onto the path is a new defaults file: tools
   * replace files that way and GIO then reports no CHANGES_DONE_HINT. */
  const bool replaced = (event == G_FILE_MONITOR_EVENT_RENAMED && is_defaults_file(other_file)) ||
                        (event == G_FILE_MONITOR_EVENT_MOVED_IN && is_defaults_file(file));
  /* Renamed or moved away, the file is as gone as deleted; the tools that
   * do so (editors keeping a backup) write the new file right after. */
  const bool removed = event == G_FILE_MONITOR_EVENT_DELETED ||
                       (event == G_FILE_MONITOR_EVENT_RENAMED && !replaced &&
                        is_defaults_file(file)) ||
                       (event == G_FILE_MONITOR_EVENT_MOVED_OUT && is_defaults_file(file));

  if (removed) {
    TB_DEBUG("Default setting was deleted. Waiting %umillieseconds to see if file will be re "
             "added, else quit mainloop.",
             kDefaultsGraceMs);
    if (ctx->defaults_timeout_id == 0)
      ctx->defaults_timeout_id = g_timeout_add(kDefaultsGraceMs, react_to_file_timeout, ctx);
  } else if (event == G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT || replaced) {
    TB_WARNING("File event %s (%u), restarting service.", event_name(value), value);
    if (ctx->defaults_timeout_id != 0) {
      g_source_remove(ctx->defaults_timeout_id);
      ctx->defaults_timeout_id = 0;
    }
    end_service(ctx, kExitRestart);
  }
}

} // namespace tb

/* ======================================================================
 * systemd readiness and watchdog
 * ====================================================================== */

namespace {

constexpr guint64 kUsecPerSec = 1000000;

} // namespace

namespace tb {

gboolean watchdog_tick(gpointer) noexcept {
  (void)sd_notify(0, "WATCHDOG=1");
  return G_SOURCE_CONTINUE;
}

gint32 setup_watchdog() noexcept {
  uint64_t usec = 0;
  const int enabled = sd_watchdog_enabled(0, &usec);
  if (enabled < 0) {
    TB_ERROR("Failed checking if watchdog is enabled, error code %d.", enabled);
    return enabled;
  }
  if (enabled == 0) {
    TB_INFO("Watchdog is disabled");
    return 0;
  }
  const guint secs = static_cast<guint>(usec / kUsecPerSec);
  if (secs < tb::kWatchdogMinSecs) {
    TB_ERROR("Watchdog timeout to small, %d secs (%llu usecs).", static_cast<int>(secs),
             static_cast<unsigned long long>(usec));
    return -1;
  }
  TB_INFO("Watchdog is enabled, timeout set to %d seconds", static_cast<int>(secs));
  /* Keep-alives at half the timeout leave systemd a whole interval of slack. */
  return static_cast<gint32>(
      g_timeout_add_seconds_full(G_PRIORITY_HIGH, secs / 2, watchdog_tick, nullptr, nullptr));
}

} // namespace tb

/* ======================================================================
 * Status files
 * ====================================================================== */

namespace {

/* The configuration a status file must never replace, or null when path
 * is none of it: the same file (a hard link counts), the same file once
 * links are resolved, or a link on the way to it (a rename onto the status
 * path would replace that link). */
const gchar *replaced_configuration(const SuperContext *ctx, const gchar *path) noexcept {
  const gchar *configuration[] = {ctx->settings_file, tb::defaults_path(), gst_debug_path()};
  struct stat status_st;
  const bool status_exists = stat(path, &status_st) == 0;
  tb::PathResolution status = tb::resolve_path(path);
  tb::GCharPtr status_entry(tb::resolve_parent(path));
  const gchar *found = nullptr;
  for (const gchar *config : configuration) {
    if (!config || found)
      continue;
    struct stat config_st;
    if (status_exists && stat(config, &config_st) == 0 && config_st.st_dev == status_st.st_dev &&
        config_st.st_ino == status_st.st_ino) {
      found = config;
      break;
    }
    tb::PathResolution resolved = tb::resolve_path(config);
    if (g_strcmp0(resolved.target, status.target) == 0 ||
        g_strcmp0(resolved.target, status_entry.get()) == 0)
      found = config;
    for (guint i = 0; !found && i < resolved.links->len; ++i)
      if (g_strcmp0(static_cast<const gchar *>(g_ptr_array_index(resolved.links, i)),
                    status_entry.get()) == 0)
        found = config;
    tb::path_resolution_clear(&resolved);
  }
  tb::path_resolution_clear(&status);
  return found;
}

/* Writes text to path atomically: a temporary file beside it, flushed,
 * renamed over it. The mode is set on the open file, so that the umask
 * cannot take the monitoring user's read access away. */
bool write_atomically(const gchar *path, const char *text, gchar **ret_message) noexcept {
  tb::GCharPtr tmp(g_strdup_printf("%s.XXXXXX", path));
  const int fd = g_mkstemp_full(tmp.get(), O_RDWR | O_CLOEXEC, 0644);
  if (fd < 0) {
    *ret_message = g_strdup_printf("cannot create %s: %s", tmp.get(), g_strerror(errno));
    return false;
  }
  int failed_errno = 0;
  const char *what = "write";
  if (fchmod(fd, 0644) != 0) {
    failed_errno = errno;
    what = "set the mode of";
  }
  const gsize length = strlen(text);
  gsize done = 0;
  while (failed_errno == 0 && done < length) {
    const ssize_t n = write(fd, text + done, length - done);
    if (n > 0)
      done += static_cast<gsize>(n);
    else if (n < 0 && errno != EINTR)
      failed_errno = errno;
  }
  /* Flushed before the rename, so that a crash leaves the old file or the
   * new one, never an empty one. */
  if (failed_errno == 0 && fsync(fd) != 0) {
    failed_errno = errno;
    what = "flush";
  }
  if (close(fd) != 0 && failed_errno == 0)
    failed_errno = errno;
  if (failed_errno == 0 && rename(tmp.get(), path) != 0) {
    failed_errno = errno;
    what = "rename onto it";
  }
  if (failed_errno != 0) {
    (void)unlink(tmp.get());
    *ret_message = g_strdup_printf("cannot %s %s: %s", what, tmp.get(), g_strerror(failed_errno));
    return false;
  }
  return true;
}

} // namespace

extern "C" {

TAMBERLO_API gchar *filename_no_ext(const gchar *filename) {
  /* g_path_get_basename would raise a critical, fatal once supermain runs. */
  TB_RETURN_IF_NULL(filename, nullptr);
  gchar *base = g_path_get_basename(filename);
  gchar *dot = strrchr(base, '.');
  if (!dot) {
    TB_ERROR("Filename does not contain '.'");
    g_free(base);
    return nullptr;
  }
  *dot = '\0';
  return base;
}

TAMBERLO_API void create_status_path(SuperContext *ctx, const gchar *name) {
  TB_RETURN_IF_NULL(ctx);
  TB_RETURN_IF_NULL(name);
  const gchar *dir = g_getenv("STATUS_DIR");
  /* A second call replaces the paths rather than leaking the first ones. */
  g_free(ctx->status_path);
  g_free(ctx->activate_path);
  if (dir) {
    ctx->status_path = g_strdup_printf("%s/%s.json", dir, name);
    ctx->activate_path = g_strdup_printf("%s/%s.activate", dir, name);
  } else {
    ctx->status_path = g_strdup_printf("./%s_status.json", name);
    ctx->activate_path = g_strdup_printf("./%s.activate", name);
  }
}

TAMBERLO_API void write_status_file(SuperContext *ctx, json_t *status) {
  const gchar *path = ctx ? ctx->status_path : nullptr;
  if (!path) {
    TB_ERROR("No status path set, status file not written");
    return;
  }
  /* jansson serialises nothing but objects and arrays without
   * JSON_ENCODE_ANY; writing an empty file would lose the last status. */
  if (!json_is_object(status) && !json_is_array(status)) {
    TB_ERROR("Status for %s is not a JSON object or array, not written", path);
    return;
  }

  if (const gchar *config = replaced_configuration(ctx, path)) {
    TB_ERROR("Status file %s is the configuration file %s, not written", path, config);
    return;
  }

  const size_t flags = JSON_INDENT(2) | JSON_REAL_PRECISION(4);
  tb::JsonText text(json_dumps(status, flags));
  if (!text) {
    TB_ERROR("Error writing status file %s %s", path, "cannot serialise status");
    return;
  }
  if (GST_LEVEL_DEBUG <= _gst_debug_min) {
    tb::JsonText shown(tb::dump_masked(status, flags));
    TB_DEBUG("Status file %s updated with %s", path, shown ? shown.get() : "");
  }

  gchar *message = nullptr;
  if (!write_atomically(path, text.get(), &message)) {
    TB_ERROR("Error writing status file %s %s", path, message);
    g_free(message);
  }
}

} // extern "C"

/* ======================================================================
 * supermain
 * ====================================================================== */

namespace {

const GOptionEntry kNoOptions[] = {
    {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
};

/* The first argument left after GStreamer's and GLib's options becomes the
 * settings file; without one, the file the service preset stays. */
bool parse_cmd_opts(SuperContext *ctx, int *argc, char ***argv) noexcept {
  GOptionContext *options = g_option_context_new("[FILE]");
  g_option_context_set_summary(options, "Start audio source, reading settings from [FILE]");
  g_option_context_add_main_entries(options, kNoOptions, nullptr);
  tb::GErrorPtr error;
  const bool parsed = g_option_context_parse(options, argc, argv, tb::ErrorOut(error)) != FALSE;
  g_option_context_free(options);
  if (!parsed) {
    TB_ERROR("Option parsing failed: %s\n", error ? error->message : "unknown error");
    return false;
  }
  if (*argc >= 2)
    ctx->settings_file = (*argv)[1];
  return true;
}

} // namespace

extern "C" {

TAMBERLO_API int supermain(SuperContext *ctx, int argc, char **argv) {
  /* Before anything changes the process: nothing to undo then. */
  TB_RETURN_IF_NULL(ctx, tb::kExitConfig);
  TB_RETURN_IF_NULL(ctx->name, tb::kExitConfig);
  TB_RETURN_IF_NULL(ctx->start, tb::kExitConfig);
  /* No command line at all (0, NULL) leaves the preset settings file. */
  if (argc > 0)
    TB_RETURN_IF_NULL(argv, tb::kExitConfig);
  HeldSignals held;
  tb::make_criticals_fatal();
  forget_state(ctx);

  if (!gst_is_initialized()) {
    tb::GErrorPtr error;
    if (!gst_init_check(&argc, &argv, tb::ErrorOut(error))) {
      /* gst_init would end the process here; the service decides that.
       * The library's log category cannot exist yet. */
      g_printerr("Could not initialise GStreamer: %s\n",
                 error ? error->message : "unknown error");
      return tb::kExitConfig;
    }
  }
  tb::ensure_category(ctx->name);
  tb::apply_log_environment(ctx->name);

  if (!parse_cmd_opts(ctx, &argc, &argv) || !ctx->settings_file) {
    TB_ERROR("Need settings file!");
    return tb::kExitConfig;
  }

  if (tb::GCharPtr message{libtamberlo_json_init(tb::react_to_file_change_default, ctx)}) {
    TB_ERROR("Fix this issue %s", message.get());
    return tb::kExitRestart;
  }
  /* A change before the defaults monitor existed shows no event. */
  if (tb::defaults_changed_since_load()) {
    TB_WARNING("Defaults file %s changed while it was loaded, restarting service.",
               tb::defaults_path());
    return tb::kExitRestart;
  }

  tb::ConfigRead read = tb::read_config_file(ctx->settings_file);
  switch (read.status) {
  case tb::ConfigStatus::kOk:
    break;
  case tb::ConfigStatus::kNotRegular:
  case tb::ConfigStatus::kTooLarge:
    TB_ERROR("%s", read.message.get());
    return tb::kExitConfig;
  case tb::ConfigStatus::kTemporary:
    TB_ERROR("Temporary failure, restarting: %s", read.message.get());
    return tb::kExitRestart;
  case tb::ConfigStatus::kGone:
  case tb::ConfigStatus::kUnreadable:
  case tb::ConfigStatus::kUnparsable:
    TB_ERROR("%s", read.message.get());
    break;
  }
  tb::JsonPtr settings(std::move(read.document));
  if (!tb::do_validate_print(ctx->validate, settings.get()))
    return tb::kExitConfig;

  TB_INFO("Starting with config: %s", ctx->settings_file);
  json_decref(ctx->settings);
  ctx->settings = settings.release();
  if (!ctx->start(ctx))
    return ctx->exit_code;

  if (!watch_settings_file(ctx))
    return tb::kExitRestart;
  /* Catches a change made between the first reading and the watch. */
  tb::schedule_reread(ctx);

  ctx->loop = g_main_loop_new(nullptr, FALSE);
  if (!signal_init(kSignalTable, &ctx->signals, ctx)) {
    cancel_pending_reads(ctx);
    return tb::kExitRestart;
  }
  held.release();

  ctx->watchdog_id = tb::setup_watchdog();
  if (ctx->watchdog_id < 0) {
    TB_ERROR("Failed to setup watchdog.");
    cancel_pending_reads(ctx);
    return tb::kExitRestart;
  }

  (void)sd_notify(0, "READY=1");
  TB_DEBUG("Signaling systemd that service has started");

  /* An end decided before the loop ran (validate_message from start) would
   * otherwise be lost to g_main_loop_run. */
  if (!service_ending(ctx))
    g_main_loop_run(ctx->loop);

  if (ctx->watchdog_id > 0) {
    g_source_remove(static_cast<guint>(ctx->watchdog_id));
    ctx->watchdog_id = 0;
  }
  cancel_pending_reads(ctx);
  return ctx->exit_code;
}

TAMBERLO_API void super_context_destroy(SuperContext *ctx) {
  libtamberlo_json_destroy();
  if (!ctx)
    return;
  forget_state(ctx);
  if (ctx->defaults_timeout_id) {
    remove_source_if_present(ctx->defaults_timeout_id);
    ctx->defaults_timeout_id = 0;
  }
  if (ctx->settings_monitor) {
    GFileMonitor *monitor = ctx->settings_monitor;
    ctx->settings_monitor = nullptr;
    g_object_unref(monitor);
  }
  if (ctx->loop) {
    GMainLoop *loop = ctx->loop;
    ctx->loop = nullptr;
    g_main_loop_unref(loop);
  }
  if (ctx->settings) {
    json_t *settings = ctx->settings;
    ctx->settings = nullptr;
    json_decref(settings);
  }
  g_free(ctx->status_path);
  ctx->status_path = nullptr;
  g_free(ctx->activate_path);
  ctx->activate_path = nullptr;
  if (ctx->signals) {
    SignalContext signals = ctx->signals;
    ctx->signals = nullptr;
    signal_free(signals);
  }
}

} // extern "C"
