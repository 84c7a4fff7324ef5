/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The service runtime: signals, settings and defaults
 * watches, systemd readiness and watchdog, status files and supermain. */
#include "tamberlo.h"

#include <fcntl.h>
#include <glib-unix.h>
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

/* Sets the code the loop returns with and ends the loop. A handler may run
 * before the loop exists (a service using the table on its own, or
 * validate_message from start): the code stands all the same. */
void end_service(SuperContext *ctx, gint32 code) noexcept {
  ctx->exit_code = code;
  if (ctx->loop)
    g_main_loop_quit(ctx->loop);
}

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

const SignalEntry kSignalTable[] = {
    {SIGINT, signal_on_exit},
    {SIGTERM, signal_on_exit},
    {SIGUSR1, signal_gst_debug},
    {SIGUSR2, signal_sig_usr_2},
    {0, nullptr},
};

} // namespace

extern "C" {

TAMBERLO_API gboolean signal_init(const SignalEntry *table, SignalContext *ids_out,
                                  gpointer user_data) {
  if (!ids_out)
    return FALSE;
  gsize n = 0;
  while (table && table[n].signum > 0)
    n++;
  guint *ids = g_new0(guint, n + 1);
  *ids_out = ids;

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
  if (!ids)
    return;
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
  tb::parse_error(error);
  if (ctx)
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

gboolean file_change(gpointer user_data) noexcept {
  auto *ctx = static_cast<SuperContext *>(user_data);
  json_error_t error;
  JsonPtr settings(json_load_file(ctx->settings_file, JSON_DECODE_ANY, &error));
  if (!settings) {
    if (json_error_code(&error) == json_error_cannot_open_file &&
        !g_file_test(ctx->settings_file,
                     static_cast<GFileTest>(G_FILE_TEST_IS_REGULAR | G_FILE_TEST_EXISTS))) {
      TB_DEBUG("File removed, shutting down");
      end_service(ctx, kExitOk);
    } else {
      GCharPtr text(load_error_text(error));
      TB_ERROR("Error reading file: %s", text.get());
      end_service(ctx, kExitConfig);
    }
    return G_SOURCE_REMOVE;
  }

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
  switch (event) {
  case G_FILE_MONITOR_EVENT_DELETED:
    TB_DEBUG("File removed, shutting down");
    end_service(ctx, kExitOk);
    break;
  /* Content is acted on once a burst of writes is done, or when a file was
   * moved onto the path (the atomic replacement of editors and tools). */
  case G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT:
  case G_FILE_MONITOR_EVENT_RENAMED:
  case G_FILE_MONITOR_EVENT_MOVED_IN:
    file_change(ctx);
    break;
  case G_FILE_MONITOR_EVENT_CHANGED:
  case G_FILE_MONITOR_EVENT_ATTRIBUTE_CHANGED:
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

  /* A file renamed or moved onto the path is a new defaults file: tools
   * replace files that way and GIO then reports no CHANGES_DONE_HINT. */
  const bool replaced = (event == G_FILE_MONITOR_EVENT_RENAMED && is_defaults_file(other_file)) ||
                        (event == G_FILE_MONITOR_EVENT_MOVED_IN && is_defaults_file(file));

  if (event == G_FILE_MONITOR_EVENT_DELETED) {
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
constexpr guint kMinWatchdogSecs = 10;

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
  if (secs < kMinWatchdogSecs) {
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

extern "C" {

TAMBERLO_API gchar *filename_no_ext(const gchar *filename) {
  /* g_path_get_basename would raise a critical, fatal once supermain runs. */
  if (!filename) {
    TB_ERROR("No filename given");
    return nullptr;
  }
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
  if (!ctx || !name) {
    TB_ERROR("No context or name given, status paths not set");
    return;
  }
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

  tb::GErrorPtr error;
  if (!g_file_set_contents_full(path, text.get(), -1, G_FILE_SET_CONTENTS_CONSISTENT, 0644,
                                tb::ErrorOut(error)))
    TB_ERROR("Error writing status file %s %s", path, error->message);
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
  tb::make_criticals_fatal();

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

  json_error_t error;
  tb::JsonPtr settings(json_load_file(ctx->settings_file, JSON_DECODE_ANY, &error));
  if (!settings) {
    tb::GCharPtr text(tb::load_error_text(error));
    TB_ERROR("%s", text.get());
  }
  if (!tb::do_validate_print(ctx->validate, settings.get()))
    return tb::kExitConfig;

  TB_INFO("Starting with config: %s", ctx->settings_file);
  json_decref(ctx->settings);
  ctx->settings = settings.release();
  if (!ctx->start(ctx))
    return ctx->exit_code;

  {
    tb::GObjectPtr<GFile> file(g_file_new_for_path(ctx->settings_file));
    tb::GErrorPtr monitor_error;
    ctx->settings_monitor = g_file_monitor_file(file.get(), G_FILE_MONITOR_WATCH_MOVES, nullptr,
                                                tb::ErrorOut(monitor_error));
    if (!ctx->settings_monitor) {
      /* Without the watch a changed file would go unnoticed for good. */
      TB_ERROR("Cannot watch settings file %s: %s", ctx->settings_file,
               monitor_error ? monitor_error->message : "unknown error");
      return tb::kExitRestart;
    }
  }
  g_signal_connect(ctx->settings_monitor, "changed", G_CALLBACK(tb::react_to_file_change), ctx);
  /* Catches a change made between the first reading and the watch. */
  const guint reread_id = g_idle_add(tb::file_change, ctx);

  ctx->loop = g_main_loop_new(nullptr, FALSE);
  if (!signal_init(kSignalTable, &ctx->signals, ctx)) {
    remove_source_if_present(reread_id);
    return tb::kExitRestart;
  }

  ctx->watchdog_id = tb::setup_watchdog();
  if (ctx->watchdog_id < 0) {
    TB_ERROR("Failed to setup watchdog.");
    remove_source_if_present(reread_id);
    return tb::kExitRestart;
  }

  (void)sd_notify(0, "READY=1");
  TB_DEBUG("Signaling systemd that service has started");

  g_main_loop_run(ctx->loop);

  if (ctx->watchdog_id > 0) {
    g_source_remove(static_cast<guint>(ctx->watchdog_id));
    ctx->watchdog_id = 0;
  }
  /* A loop ended before its first idle moment leaves the re-read pending;
   * it must not run later on a context the service has freed. */
  remove_source_if_present(reread_id);
  return ctx->exit_code;
}

TAMBERLO_API void super_context_destroy(SuperContext *ctx) {
  libtamberlo_json_destroy();
  if (!ctx)
    return;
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
