/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The service runtime: logging set-up, signals, settings and defaults
 * watches, systemd readiness and watchdog, status files and supermain. */
#include "tamberlo.h"

#include <syslog.h>

#include "internal.h"
#include "raii.h"

namespace {
constexpr char kLogFile[] = "src/supermain";
} // namespace

extern "C" {
TAMBERLO_API GstDebugCategory *tamberlo = nullptr;
}

/* ======================================================================
 * Logging and debug levels
 * ====================================================================== */

namespace {

/* Indexed by GStreamer level minus 1: ERROR, WARNING, FIXME, INFO, DEBUG.
 * FIXME sits below INFO on purpose. */
constexpr int kSyslogPriority[] = {LOG_ERR, LOG_WARNING, LOG_DEBUG, LOG_INFO, LOG_DEBUG};

} // namespace

namespace tb {

GstDebugCategory *log_category() noexcept {
  if (G_LIKELY(tamberlo != nullptr))
    return tamberlo;
  static GstDebugCategory *const fallback = _gst_debug_category_new("tamberlo", 0, "Tamberlo project");
  return fallback;
}

void make_criticals_fatal() noexcept {
  GLogLevelFlags previous = g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK));
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(previous | G_LOG_LEVEL_CRITICAL));
}

void ensure_category(const gchar *name) noexcept {
  if (!tamberlo)
    tamberlo = _gst_debug_category_new(name, 0, "Tamberlo project");
}

void apply_log_environment(const gchar *name) noexcept {
  const gchar *sys_log = g_getenv("GST_SYS_LOG");
  const gchar *gst_debug = g_getenv("GST_DEBUG");

  if (sys_log) {
    const gchar first = sys_log[0];
    if (first >= '1' && first <= '9') {
      gst_debug_set_threshold_for_name(name, static_cast<GstDebugLevel>(first - '0'));
      gst_debug_remove_log_function(gst_debug_log_default);
      gst_debug_add_log_function(syslog_log_function, nullptr, nullptr);
    }
    return;
  }
  if (!gst_debug)
    gst_debug_set_threshold_for_name(name, GST_LEVEL_WARNING);
}

void syslog_log_function(GstDebugCategory *category, GstDebugLevel level, const gchar *,
                         const gchar *, gint, GObject *, GstDebugMessage *message,
                         gpointer) noexcept {
  if (level > gst_debug_category_get_threshold(category))
    return;
  const int priority = (level >= GST_LEVEL_ERROR && level <= GST_LEVEL_DEBUG)
                           ? kSyslogPriority[level - 1]
                           : LOG_DEBUG;
  syslog(priority, "%s", gst_debug_message_get(message));
}

} // namespace tb

/* ======================================================================
 * Signal handling
 * ====================================================================== */

extern "C" {

TAMBERLO_API gboolean signal_init(const SignalEntry *, SignalContext *ids_out, gpointer) {
  *ids_out = g_new0(guint, 1);
  return FALSE;
}

TAMBERLO_API void signal_free(SignalContext ids) { g_free(ids); }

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

TAMBERLO_API void validate_message(json_t *error, SuperContext *) { json_decref(error); }

} // extern "C"

/* ======================================================================
 * Defaults file watch
 * ====================================================================== */

/* ======================================================================
 * systemd readiness and watchdog
 * ====================================================================== */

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

extern "C" {

TAMBERLO_API int supermain(SuperContext *, int, char **) { return tb::kExitRestart; }

TAMBERLO_API void super_context_destroy(SuperContext *) {}

} // extern "C"
