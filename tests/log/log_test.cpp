/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The logging steps of supermain's start-up: fatal criticals, the library's
 * category, GST_SYS_LOG / GST_DEBUG, and syslog records as a syslog daemon
 * receives them. Each case runs in a process of its own: the steps change
 * process state for good. */
#include <glib.h>
#include <gtest/gtest.h>

#include <syslog.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "child.h"
#include "datagram.h"
#include "files.h"

namespace {

constexpr char kName[] = "tamberlo-svc";

/* "key=value" lines of the child's report. */
std::map<std::string, std::string> report(const std::string &out) {
  std::map<std::string, std::string> values;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos)
      values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

/* The child starts from a clean environment (not the suite's own
 * G_DEBUG=fatal-criticals, nor thresholds or syslog wishes of the caller's)
 * plus the variables of the case. */
tbtest::ChildOptions clean_env(std::optional<std::string> sys_log,
                               std::optional<std::string> gst_debug) {
  tbtest::ChildOptions options;
  if (sys_log)
    options.env["GST_SYS_LOG"] = *sys_log;
  if (gst_debug)
    options.env["GST_DEBUG"] = *gst_debug;
  return options;
}

struct SyslogRun {
  tbtest::ChildResult child; /* how the program ended; its stdout and stderr */
  std::vector<tbtest::SyslogRecord> records;
};

/* Runs argv to its end with a syslog receiver of this test at /dev/log. */
SyslogRun run_with_syslog(const std::vector<std::string> &argv, tbtest::ChildOptions options) {
  tbtest::TempDir dir("syslog");
  tbtest::DatagramSocket receiver(dir.file("log"));
  options.dev_log = receiver.path();
  SyslogRun run;
  run.child = tbtest::Child::run(argv, options);
  for (const std::string &raw : receiver.messages())
    run.records.push_back(tbtest::parse_syslog_record(raw));
  return run;
}

struct EnvCase {
  const char *title;
  std::optional<std::string> sys_log;
  std::optional<std::string> gst_debug;
  int threshold;   /* of the service's category; -1: GStreamer's default */
  bool to_syslog;  /* default log function replaced by the syslog one */
};

void PrintTo(const EnvCase &c, std::ostream *os) { *os << c.title; }

class LogEnvironment : public ::testing::TestWithParam<EnvCase> {};

TEST_P(LogEnvironment, SetsThresholdAndLogFunction) {
  const EnvCase &c = GetParam();
  const tbtest::ChildResult child =
      tbtest::Child::run({TB_LOG_CHILD, "setup", kName}, clean_env(c.sys_log, c.gst_debug));
  ASSERT_TRUE(child.exited && child.exit_code == 0) << child.describe();
  auto values = report(child.out);

  const int threshold = c.threshold >= 0 ? c.threshold : std::stoi(values["default_threshold"]);
  EXPECT_EQ(std::stoi(values["threshold"]), threshold) << child.describe();
  EXPECT_EQ(values["same_category"], "1");
  EXPECT_EQ(values["default_log_function"], c.to_syslog ? "0" : "1") << child.describe();
  EXPECT_EQ(values["syslog_log_function"], c.to_syslog ? "1" : "0") << child.describe();

  /* What reaches standard error follows from the above. */
  for (const auto &[level, text] : std::map<int, std::string>{
           {1, "probe error"}, {2, "probe warning"}, {4, "probe info"}, {5, "probe debug"}}) {
    const bool expected = !c.to_syslog && level <= threshold;
    EXPECT_EQ(child.err.find(text) != std::string::npos, expected)
        << text << "\n" << child.describe();
  }
  if (c.to_syslog) {
    EXPECT_EQ(child.err, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogEnvironment,
    ::testing::Values(
        EnvCase{"sys_log_4", "4", std::nullopt, 4, true},
        EnvCase{"sys_log_1", "1", std::nullopt, 1, true},
        EnvCase{"sys_log_9", "9", std::nullopt, 9, true},
        /* Only the first character counts. */
        EnvCase{"sys_log_10", "10", std::nullopt, 1, true},
        EnvCase{"sys_log_5abc", "5abc", std::nullopt, 5, true},
        /* GST_SYS_LOG wins over GST_DEBUG. */
        EnvCase{"sys_log_3_with_gst_debug", "3", std::string("tamberlo-svc:6"), 3, true},
        /* Set but unusable: nothing changes, not even the WARNING default. */
        EnvCase{"sys_log_0", "0", std::nullopt, -1, false},
        EnvCase{"sys_log_x", "x", std::nullopt, -1, false},
        EnvCase{"sys_log_empty", "", std::nullopt, -1, false},
        EnvCase{"sys_log_space", " 4", std::nullopt, -1, false},
        EnvCase{"sys_log_0_with_gst_debug", "0", std::string("tamberlo-svc:5"), 5, false},
        /* Neither: WARNING for the service. */
        EnvCase{"neither", std::nullopt, std::nullopt, 2, false},
        /* GST_DEBUG alone: GStreamer's own reading stands. */
        EnvCase{"gst_debug_named", std::nullopt, std::string("tamberlo-svc:5"), 5, false},
        EnvCase{"gst_debug_global", std::nullopt, std::string("1"), 1, false},
        EnvCase{"gst_debug_empty", std::nullopt, std::string(""), -1, false}),
    [](const ::testing::TestParamInfo<EnvCase> &info) { return std::string(info.param.title); });

TEST(LogCategory, CreatedWithTheServiceName) {
  const tbtest::ChildResult child =
      tbtest::Child::run({TB_LOG_CHILD, "setup", kName}, clean_env(std::nullopt, std::nullopt));
  ASSERT_TRUE(child.exited && child.exit_code == 0) << child.describe();
  auto values = report(child.out);
  EXPECT_EQ(values["name"], kName);
  EXPECT_EQ(values["description"], "Tamberlo project");
  EXPECT_EQ(values["color"], "0");
}

TEST(LogCategory, PresetCategoryIsKept) {
  const tbtest::ChildResult child =
      tbtest::Child::run({TB_LOG_CHILD, "preset", kName}, clean_env("4", std::nullopt));
  ASSERT_TRUE(child.exited && child.exit_code == 0) << child.describe();
  auto values = report(child.out);
  EXPECT_EQ(values["kept"], "1");
  EXPECT_EQ(values["name"], "service-own");
  EXPECT_EQ(values["description"], "set by the service");
}

struct CriticalCase {
  const char *title;
  const char *source;
  bool fatal_step;
  const char *g_debug;  /* nullptr: unset */
  int mask;             /* GLib's always-fatal mask after the step */
  bool survives;
};

void PrintTo(const CriticalCase &c, std::ostream *os) { *os << c.title; }

class FatalCriticals : public ::testing::TestWithParam<CriticalCase> {};

TEST_P(FatalCriticals, AbortOnlyAfterTheStep) {
  const CriticalCase &c = GetParam();
  tbtest::ChildOptions env = clean_env(std::nullopt, std::nullopt);
  if (c.g_debug)
    env.env["G_DEBUG"] = c.g_debug;
  std::vector<std::string> argv = {TB_LOG_CHILD, "critical", c.source};
  if (c.fatal_step)
    argv.emplace_back("fatal");
  const tbtest::ChildResult child = tbtest::Child::run(argv, env);

  EXPECT_EQ(report(child.out)["always_fatal"], std::to_string(c.mask)) << child.describe();
  if (c.survives) {
    EXPECT_TRUE(child.exited && child.exit_code == 0) << child.describe();
    EXPECT_NE(child.out.find("survived"), std::string::npos) << child.describe();
  } else {
    /* GLib ends a fatal message with a breakpoint trap or an abort. */
    EXPECT_TRUE(child.term_signal == SIGTRAP || child.term_signal == SIGABRT) << child.describe();
    EXPECT_EQ(child.out.find("survived"), std::string::npos) << child.describe();
  }
  if (std::string(c.source) != "none") {
    EXPECT_NE(child.err.find("CRITICAL"), std::string::npos) << child.describe();
  }
}

constexpr int kRecursion = G_LOG_FLAG_RECURSION, kError = G_LOG_LEVEL_ERROR,
              kCritical = G_LOG_LEVEL_CRITICAL, kWarning = G_LOG_LEVEL_WARNING;

INSTANTIATE_TEST_SUITE_P(
    Cases, FatalCriticals,
    ::testing::Values(
        CriticalCase{"glib_before_step", "glib", false, nullptr, kRecursion | kError, true},
        CriticalCase{"glib_after_step", "glib", true, nullptr, kRecursion | kError | kCritical,
                     false},
        CriticalCase{"gstreamer_after_step", "gst", true, nullptr,
                     kRecursion | kError | kCritical, false},
        CriticalCase{"no_critical_after_step", "none", true, nullptr,
                     kRecursion | kError | kCritical, true},
        /* The mask in force before is kept and CRITICAL added to it. */
        CriticalCase{"keeps_fatal_warnings", "none", true, "fatal-warnings",
                     kRecursion | kError | kCritical | kWarning, true}),
    [](const ::testing::TestParamInfo<CriticalCase> &info) { return std::string(info.param.title); });

/* ---- syslog, end to end through a real datagram socket at /dev/log ---- */

struct SyslogCase {
  const char *title;
  const char *sys_log;
  std::vector<std::pair<int, int>> levels;  /* GStreamer level -> syslog severity */
};

void PrintTo(const SyslogCase &c, std::ostream *os) { *os << c.title; }

class SyslogRecords : public ::testing::TestWithParam<SyslogCase> {};

TEST_P(SyslogRecords, PriorityAndTextPerLevel) {
  const SyslogCase &c = GetParam();
  if (const std::string why = tbtest::dev_log_unavailable(); !why.empty())
    GTEST_SKIP() << why;
  const SyslogRun run = run_with_syslog({TB_LOG_CHILD, "syslog", kName}, clean_env(c.sys_log, std::nullopt));
  ASSERT_TRUE(run.child.exited && run.child.exit_code == 0) << run.child.describe();
  EXPECT_EQ(run.child.err, "") << "GStreamer output must go to syslog only";

  std::vector<std::string> seen;
  for (const tbtest::SyslogRecord &r : run.records)
    seen.push_back(r.raw);
  ASSERT_EQ(run.records.size(), c.levels.size() + 1)
      << "records: " << ::testing::PrintToString(seen);
  for (size_t i = 0; i < c.levels.size(); ++i) {
    const auto [level, severity] = c.levels[i];
    SCOPED_TRACE("GStreamer level " + std::to_string(level));
    const tbtest::SyslogRecord &r = run.records[i];
    EXPECT_EQ(r.severity, severity) << r.raw;
    /* Neither facility nor identity is set by the library. */
    EXPECT_EQ(r.facility, LOG_USER >> 3) << r.raw;
    EXPECT_EQ(r.ident, "log_child") << r.raw;
    /* Exactly the message: no category, level, file, function or line. */
    EXPECT_EQ(r.text, "level " + std::to_string(level) + " says 100% %s %n") << r.raw;
  }
  /* Every category's lines go to syslog, not only the library's. */
  EXPECT_EQ(run.records.back().text, "other category");
  EXPECT_EQ(run.records.back().severity, LOG_INFO);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SyslogRecords,
    ::testing::Values(
        SyslogCase{"all_levels", "9",
                   {{1, LOG_ERR}, {2, LOG_WARNING}, {3, LOG_DEBUG}, {4, LOG_INFO}, {5, LOG_DEBUG},
                    {6, LOG_DEBUG}, {7, LOG_DEBUG}, {8, LOG_DEBUG}, {9, LOG_DEBUG}}},
        SyslogCase{"trace", "7",
                   {{1, LOG_ERR}, {2, LOG_WARNING}, {3, LOG_DEBUG}, {4, LOG_INFO}, {5, LOG_DEBUG},
                    {6, LOG_DEBUG}, {7, LOG_DEBUG}}},
        /* Lines above the category's threshold are dropped by the log
         * function even when the global minimum lets them through. */
        SyslogCase{"info", "4", {{1, LOG_ERR}, {2, LOG_WARNING}, {3, LOG_DEBUG}, {4, LOG_INFO}}},
        SyslogCase{"error_only", "1", {{1, LOG_ERR}}}),
    [](const ::testing::TestParamInfo<SyslogCase> &info) { return std::string(info.param.title); });

} // namespace
