/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A service that defines its own GST_CAT_DEFAULT receives the lines the
 * library logs through it: the program's definition interposes the one
 * GStreamer core exports. */
#include "tamberlo.h"

#include <gtest/gtest.h>

#include "log_capture.h"

/* As a service defines it; the library only refers to the name. */
GstDebugCategory *GST_CAT_DEFAULT = nullptr;

namespace {

TEST(CatDefault, ServiceCategoryReceivesTheClockSetUpLine) {
  tbtest::LogCapture capture({"cat-default-*"});
  GST_CAT_DEFAULT = _gst_debug_category_new("cat-default-service", 0, "the service's own");
  ASSERT_NE(GST_CAT_DEFAULT, nullptr);

  Netclock clock{};
  clock.type = NETCLOCK_TYPE_UNKNOWN;
  clock.qos = -1;
  EXPECT_EQ(netclock_setup_gstclock(&clock), nullptr);

  const std::vector<tbtest::LogLine> lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].category, GST_CAT_DEFAULT);
  EXPECT_EQ(lines[0].category_name, "cat-default-service");
  EXPECT_EQ(lines[0].level, GST_LEVEL_ERROR);
  EXPECT_EQ(lines[0].message, "Unsupported clock-type");
  EXPECT_EQ(lines[0].file, "src/netclock_conf");
  EXPECT_EQ(lines[0].function, "netclock_setup_gstclock");
  EXPECT_GT(lines[0].line, 0);

  /* Whatever the pointer holds at the time of the call is used. */
  GstDebugCategory *second = _gst_debug_category_new("cat-default-second", 0, "second");
  GST_CAT_DEFAULT = second;
  capture.clear();
  EXPECT_EQ(netclock_setup_gstclock(&clock), nullptr);
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].category, second);
}

} // namespace
