/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "main.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

namespace tbtest {

// Both mains start GStreamer and GoogleTest and return what RUN_ALL_TESTS gives; they differ in
// the process-wide settings made before the tests.
int run_tests(int argc, char **argv) {
  gst_init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  gst_debug_remove_log_function(gst_debug_log_default);
  gst_debug_set_threshold_for_name("tamberlo", GST_LEVEL_NONE);
  return RUN_ALL_TESTS();
}

int run_service_tests(int argc, char **argv, void (*setup)()) {
  ::testing::InitGoogleTest(&argc, argv);
  // Has to come before gst_init, which may otherwise fork a helper to scan plugins.
  gst_registry_fork_set_enabled(FALSE);
  gst_init(&argc, &argv);
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(
      g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK)) | G_LOG_LEVEL_CRITICAL));
  if (setup)
    setup();
  return RUN_ALL_TESTS();
}

} // namespace tbtest
