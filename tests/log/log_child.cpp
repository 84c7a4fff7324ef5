/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Runs the logging steps of supermain's start-up in a process of its own
 * (they cannot be undone) and reports the state they left, on stdout:
 *
 *   log_child setup NAME    category + GST_SYS_LOG/GST_DEBUG handling
 *   log_child preset NAME   as setup, with tamberlo set beforehand
 *   log_child syslog NAME   as setup, then one line per level
 *   log_child critical none|glib|gst  [fatal]   a GLib critical */
#include "tamberlo.h"

#include <cstdio>
#include <cstring>

#include "internal.h"

namespace {

constexpr char kLogFile[] = "tests/log/log_child";

void report_state(const char *name) {
  GstDebugCategory *later = _gst_debug_category_new(name, 0, "looked up again");
  std::printf("threshold=%d\n", static_cast<int>(gst_debug_category_get_threshold(tamberlo)));
  std::printf("same_category=%d\n", later == tamberlo);
  std::printf("default_threshold=%d\n", static_cast<int>(gst_debug_get_default_threshold()));
  /* Removing tells whether a function was installed; the process ends next. */
  std::printf("default_log_function=%u\n", gst_debug_remove_log_function(gst_debug_log_default));
  std::printf("syslog_log_function=%u\n", gst_debug_remove_log_function(tb::syslog_log_function));
}

void probe_lines() {
  TB_LOG_CAT(tamberlo, GST_LEVEL_ERROR, "probe error");
  TB_LOG_CAT(tamberlo, GST_LEVEL_WARNING, "probe warning");
  TB_LOG_CAT(tamberlo, GST_LEVEL_INFO, "probe info");
  TB_LOG_CAT(tamberlo, GST_LEVEL_DEBUG, "probe debug");
}

int run_setup(const char *name, bool preset) {
  gst_init(nullptr, nullptr);
  GstDebugCategory *own = nullptr;
  if (preset) {
    own = _gst_debug_category_new("service-own", 0, "set by the service");
    tamberlo = own;
  }
  tb::ensure_category(name);
  if (preset)
    std::printf("kept=%d\n", tamberlo == own);
  std::printf("name=%s\n", gst_debug_category_get_name(tamberlo));
  std::printf("description=%s\n", gst_debug_category_get_description(tamberlo));
  std::printf("color=%u\n", gst_debug_category_get_color(tamberlo));
  tb::apply_log_environment(name);
  probe_lines();
  report_state(name);
  return 0;
}

int run_syslog(const char *name) {
  gst_init(nullptr, nullptr);
  tb::ensure_category(name);
  tb::apply_log_environment(name);
  /* A busy category raises GStreamer's global minimum, so that lines above
   * the service's threshold reach the log functions, which must drop them. */
  GstDebugCategory *noise = _gst_debug_category_new("tamberlo-noise", 0, "other");
  gst_debug_category_set_threshold(noise, GST_LEVEL_MEMDUMP);
  const int levels[] = {GST_LEVEL_ERROR, GST_LEVEL_WARNING, GST_LEVEL_FIXME, GST_LEVEL_INFO,
                        GST_LEVEL_DEBUG, GST_LEVEL_LOG,     GST_LEVEL_TRACE, 8,
                        GST_LEVEL_MEMDUMP};
  for (int level : levels)
    TB_LOG_CAT(tamberlo, static_cast<GstDebugLevel>(level), "level %d says %s", level,
               "100% %s %n");
  TB_LOG_CAT(noise, GST_LEVEL_INFO, "other category");
  std::fflush(stdout);
  return 0;
}

int run_critical(const char *which, bool fatal) {
  if (fatal)
    tb::make_criticals_fatal();
  const GLogLevelFlags mask = g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK));
  g_log_set_always_fatal(mask);
  std::printf("always_fatal=%d\n", static_cast<int>(mask));
  std::fflush(stdout);
  if (std::strcmp(which, "glib") == 0) {
    (void)g_hash_table_size(nullptr);
  } else if (std::strcmp(which, "gst") == 0) {
    gst_init(nullptr, nullptr);
    (void)gst_object_ref(nullptr);
  }
  std::printf("survived\n");
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  if (argc >= 3 && std::strcmp(argv[1], "setup") == 0)
    return run_setup(argv[2], false);
  if (argc >= 3 && std::strcmp(argv[1], "preset") == 0)
    return run_setup(argv[2], true);
  if (argc >= 3 && std::strcmp(argv[1], "syslog") == 0)
    return run_syslog(argv[2]);
  if (argc >= 3 && std::strcmp(argv[1], "critical") == 0)
    return run_critical(argv[2], argc >= 4 && std::strcmp(argv[3], "fatal") == 0);
  std::fprintf(stderr, "usage: %s setup|preset|syslog NAME | critical none|glib|gst [fatal]\n",
               argv[0]);
  return 2;
}
