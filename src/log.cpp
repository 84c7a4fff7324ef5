/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The logging core: the library's category, the fatal criticals, the
 * logging environment and the syslog log function. Every other source file
 * logs through it; it calls nothing of the library. */
#include "tamberlo.h"

#include <syslog.h>

#include "internal.h"

extern "C" {
TAMBERLO_API GstDebugCategory *tamberlo = nullptr;
}

namespace {

/* Indexed by GStreamer level minus 1: ERROR, WARNING, FIXME, INFO, DEBUG.
 * FIXME sits below INFO on purpose. */
constexpr int kSyslogPriority[] = {LOG_ERR, LOG_WARNING, LOG_DEBUG, LOG_INFO, LOG_DEBUG};

} // namespace

namespace tb {

GstDebugCategory *log_category() noexcept {
  if (G_LIKELY(tamberlo != nullptr))
    return tamberlo;
  /* g_once rather than a function-local static: the C++ guard of the
   * latter is the one thing here that would make the library load
   * libstdc++. */
  static gsize fallback = 0;
  if (g_once_init_enter(&fallback))
    g_once_init_leave(&fallback,
                      reinterpret_cast<gsize>(_gst_debug_category_new("tamberlo", 0, "Tamberlo project")));
  return reinterpret_cast<GstDebugCategory *>(fallback);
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
  /* Null when GStreamer could not format the message. */
  const gchar *text = gst_debug_message_get(message);
  if (text)
    syslog(priority, "%s", text);
}

} // namespace tb

