/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The settings and defaults files as a running service meets them, beyond
 * the administrator's table: status files that would replace them, bursts
 * of writes, files above the size bound, SIGHUP, signals during start-up,
 * too few descriptors, FIFOs, a defaults file changed while it was loaded,
 * and SIGTERM while a deletion or a half-written file is pending. Real
 * service processes, real signals, real files. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <memory>
#include <vector>

#include <glib.h>

#include "child.h"
#include "env.h"
#include "files.h"

namespace {

using std::chrono::milliseconds;
using tbtest::Child;
using tbtest::ChildOptions;
using tbtest::Clock;
using tbtest::count;
using tbtest::env_or_empty;
using tbtest::read_file;
using tbtest::write_file;

std::string test_service() { return env_or_empty("TB_TEST_SERVICE"); }

/* The test service as these tests watch it: occurrences of a text in all
 * it wrote so far. */
class Service : public Child {
public:
  int count(const std::string &text) const { return tbtest::count(output(), text); }
  bool wait_count(const std::string &text, int times = 1, int timeout_ms = tbtest::kWaitMs) {
    return wait_until([&] { return count(text) >= times; }, timeout_ms);
  }
  std::string tail() const {
    const std::string all = output();
    return all.size() > 3000 ? all.substr(all.size() - 3000) : all;
  }
};

const char kDefaults[] = R"({"shared": {}, "services": {
  "netsend": {"profiles": {}, "defaults": {}},
  "netrecv": {"profiles": {}, "defaults": {}},
  "netclock": {"defaults": {"Type": "gstnet"}}}})";

constexpr int kWait = tbtest::kWaitMs;

class FilesTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(test_service().empty());
    conf_ = tree_.mkdir("conf");
    settings_ = conf_ + "/settings.json";
    defaults_ = tree_.mkdir("defaults") + "/defaults.json";
    status_ = tree_.mkdir("status");
    ASSERT_TRUE(write_file(settings_, R"({"Value": 1})"));
    ASSERT_TRUE(write_file(defaults_, kDefaults));
  }

  ChildOptions options(const tbtest::Env &extra = {}) const {
    ChildOptions o;
    o.env = {{"TAMBERLO_DEFAULTS_FILE", defaults_}, {"STATUS_DIR", status_},
             {"TAMBERLO_GSTDEBUG_FILE", tree_.file("gstdebug")},
             {"GST_REGISTRY", tree_.file("registry.bin")}, {"GST_DEBUG", "tbtestsvc:5"}};
    for (const auto &[name, value] : extra)
      o.env[name] = value;
    return o;
  }

  /* Starts the test service (again: a new process each time) and waits
   * until its first idle re-read ran. */
  void start(const tbtest::Env &extra = {}, const std::string &settings = "") {
    service_ = std::make_unique<Service>();
    ASSERT_TRUE(service_->start({test_service(), settings.empty() ? settings_ : settings},
                                options(extra)));
    ASSERT_TRUE(service_->wait_count("No difference in json files")) << service_->tail();
  }
  /* Starts it and lets it run its course. */
  Service &launch(const std::vector<std::string> &argv, const tbtest::Env &extra = {}) {
    service_ = std::make_unique<Service>();
    EXPECT_TRUE(service_->start(argv, options(extra)));
    return *service_;
  }

  std::string held() {
    Service &s = *service_;
    const int before = s.count("test-service: status ");
    (void)s.signal(SIGUSR2);
    EXPECT_TRUE(s.wait_count("test-service: status ", before + 1)) << s.tail();
    const std::string all = s.out();
    const auto at = all.rfind("test-service: status ");
    const auto end = all.find('\n', at);
    return all.substr(at + 21, end - at - 21);
  }

  tbtest::TempDir tree_{"watch"};
  std::string conf_, settings_, defaults_, status_;
  std::unique_ptr<Service> service_;
};

/* ---- status files ------------------------------------------------------ */

TEST_F(FilesTest, StatusFileAtTheSettingsPathIsNeverWritten) {
  /* The service's status file is STATUS_DIR/NAME.json; here that is its
   * own settings file, as with STATUS_DIR=/etc/audio-conf for netclock. */
  const std::string settings = conf_ + "/tbtestsvc.json";
  ASSERT_TRUE(write_file(settings, R"({"Value": 7})"));
  start({{"STATUS_DIR", conf_}}, settings);
  const std::string refusal = "Status file " + settings + " is the configuration file " + settings +
                              ", not written";
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(service_->signal(SIGUSR2));
    ASSERT_TRUE(service_->wait_count(refusal, i)) << service_->tail();
  }
  EXPECT_EQ(read_file(settings), R"({"Value": 7})");
  /* Nothing was re-read either: the file never changed. */
  EXPECT_EQ(service_->count("No difference in json files"), 1);
  ASSERT_TRUE(service_->signal(SIGTERM));
  EXPECT_EQ(service_->wait_exit(), 0) << service_->tail();
}

/* ---- bursts ------------------------------------------------------------ */

TEST_F(FilesTest, TwoThousandAppendsThenSigtermIsHandledAtOnce) {
  /* A settings file of receiver size (1.4 MB), so that reading it for each
   * of the 4,000 events would keep the loop busy for tens of seconds. */
  std::string big = R"({"Value": 1, "Pad": [)";
  for (int i = 0; i < 24000; ++i)
    big += std::string(i ? ", " : "") + "\"" + std::string(52, 'p') + "\"";
  big += "]}";
  ASSERT_TRUE(write_file(settings_, big));
  start();

  for (int i = 0; i < 2000; ++i)
    ASSERT_TRUE(tbtest::append_file(settings_, " "));
  const auto sent = Clock::now();
  ASSERT_TRUE(service_->signal(SIGTERM));
  EXPECT_EQ(service_->wait_exit(), 0) << service_->tail();
  const auto took = service_->exit_time() - sent;
  EXPECT_LT(took, milliseconds(1000)) << "SIGTERM waited for the burst";
  std::printf("2,000 appends: SIGTERM handled after %.0f ms, %d re-reads\n",
              std::chrono::duration<double, std::milli>(took).count(),
              service_->count("No difference in json files") - 1);
}

/* ---- size bound -------------------------------------------------------- */

/* Nested arrays: jansson would build a value for every pair of brackets,
 * some 200 bytes of memory for every 3 bytes of file. */
std::string nested_arrays(size_t bytes) {
  std::string text = "[";
  while (text.size() + 6 < bytes)
    text += "[],";
  text += "[]]";
  return text + std::string(bytes - text.size(), ' ');
}

TEST_F(FilesTest, FilesAboveTheBoundAreRefusedBeforeParsing) {
  const size_t bound = 16u << 20;
  const std::string big = tree_.write("big.json", nested_arrays(bound + 1));
  const std::string size_line = std::to_string(bound + 1) + " bytes, larger than the bound of " +
                                std::to_string(bound) + " bytes";

  /* At start. */
  Service &first = launch({test_service(), big});
  EXPECT_EQ(first.wait_exit(), 1) << first.tail();
  EXPECT_EQ(first.count(big + " is " + size_line), 1) << first.tail();
  EXPECT_EQ(first.count("test-service: start"), 0);
  const long start_kib = first.max_rss_kib();

  /* At run time, replacing the file. */
  start();
  ASSERT_EQ(rename(big.c_str(), settings_.c_str()), 0);
  EXPECT_EQ(service_->wait_exit(), 1) << service_->tail();
  EXPECT_EQ(service_->count("Error reading file: " + settings_ + " is " + size_line), 1)
      << service_->tail();
  const long run_kib = service_->max_rss_kib();
  std::printf("peak resident set: %ld KiB refused at start, %ld KiB refused at run time\n",
              start_kib, run_kib);
  /* The figure includes what the child had before its exec, a copy of
   * this process, which valgrind makes large. */
  if (!tbtest::sanitizer_build() && !g_getenv("TAMBERLO_UNDER_VALGRIND")) {
    /* Parsing it would have taken a gigabyte. */
    EXPECT_LT(start_kib, 64 * 1024);
    EXPECT_LT(run_kib, 64 * 1024);
  }
}

TEST_F(FilesTest, AFileOfExactlyTheBoundIsRead) {
  const size_t bound = 16u << 20;
  std::string text = R"({"Value": 2})";
  text += std::string(bound - text.size(), ' ');
  ASSERT_TRUE(write_file(settings_, text));
  start();
  EXPECT_EQ(held(), R"({"Value":2})");
  ASSERT_TRUE(service_->signal(SIGTERM));
  EXPECT_EQ(service_->wait_exit(), 0);
}

/* ---- SIGHUP ------------------------------------------------------------ */

TEST_F(FilesTest, SighupReadsTheSettingsAgain) {
  /* Written through a hard link in another directory, the file changes
   * without any event on its own directory: only SIGHUP tells. */
  const std::string link = tree_.mkdir("elsewhere") + "/settings.json";
  ASSERT_EQ(::link(settings_.c_str(), link.c_str()), 0);
  start({{"TB_TEST_APPLY", "true"}});

  ASSERT_TRUE(service_->signal(SIGHUP));
  ASSERT_TRUE(service_->wait_count("No difference in json files", 2)) << service_->tail();
  EXPECT_EQ(service_->count("Received SIGHUP, reading the settings file again."), 1);

  ASSERT_TRUE(write_file(link, R"({"Value": 2})"));
  ASSERT_TRUE(service_->signal(SIGHUP));
  ASSERT_TRUE(service_->wait_count("test-service: apply true {\"Value\":2}")) << service_->tail();
  EXPECT_EQ(held(), R"({"Value":2})");
  ASSERT_TRUE(service_->signal(SIGTERM));
  EXPECT_EQ(service_->wait_exit(), 0);

  /* Without an apply callback, new settings restart the service. */
  start();
  ASSERT_TRUE(write_file(link, R"({"Value": 3})"));
  ASSERT_TRUE(service_->signal(SIGHUP));
  EXPECT_EQ(service_->wait_exit(), 75) << service_->tail();
  EXPECT_EQ(service_->count("Couldn't apply new settings at runtime. Restarting to apply them."), 1);
}

TEST(NetclockUnit, ReloadSendsSighup) {
  const std::string unit = read_file(env_or_empty("TB_NETCLOCK_UNIT"));
  ASSERT_FALSE(unit.empty());
  /* The shell's kill: a minimal system has no /bin/kill, and a reload
   * that cannot start fails. */
  EXPECT_NE(unit.find("\nExecReload=/bin/sh -c 'kill -HUP $$MAINPID'\n"), std::string::npos) << unit;
}

/* ---- signals during start-up -------------------------------------------- */

/* True once the process has the signal blocked: supermain's first step. */
bool blocked_in(pid_t pid, int signum) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("SigBlk:");
  if (at == std::string::npos)
    return false;
  const unsigned long long mask = std::strtoull(status.c_str() + at + 7, nullptr, 16);
  return (mask >> (signum - 1)) & 1;
}

/* True once the process runs the program (the child of a fork, before its
 * exec, has its parent's mask; under valgrind one with signals blocked). */
bool runs(pid_t pid, const std::string &program) {
  gchar *exe = g_file_read_link(("/proc/" + std::to_string(pid) + "/exe").c_str(), nullptr);
  gchar *wanted = realpath(program.c_str(), nullptr);
  const bool same = exe && wanted && g_strcmp0(exe, wanted) == 0;
  g_free(exe);
  free(wanted);
  return same;
}

/* Waits until supermain holds the signal. */
bool held_from_the_start(Service &service, int signum) {
  return service.wait_until([&] {
    return (runs(service.pid(), test_service()) && blocked_in(service.pid(), signum)) ||
           service.exited();
  }) && !service.exited();
}

TEST_F(FilesTest, SignalsDuringTheStartAreHeldNotFatal) {
  /* From supermain's first statement through a start callback that takes
   * 200 ms (the dynamic loader and the program's own main before it are
   * the program's), SIGUSR2 every millisecond until the service has read
   * its settings twice: never fatal, and answered once the sources exist. */
  const int starts = tbtest::sanitizer_build() ? 3 : 10;
  for (int i = 0; i < starts; ++i) {
    SCOPED_TRACE("start " + std::to_string(i));
    Service &service = launch({test_service(), settings_}, {{"TB_TEST_START_DELAY_MS", "200"}});
    ASSERT_TRUE(held_from_the_start(service, SIGUSR2)) << service.tail();
    int sent = 0;
    while (!service.exited() && service.count("No difference in json files") == 0) {
      if (kill(service.pid(), SIGUSR2) == 0)
        sent++;
      service.pump(1);
    }
    ASSERT_FALSE(service.exited()) << "ended after " << sent << " signals:\n" << service.describe();
    EXPECT_GT(sent, 20);
    ASSERT_TRUE(service.wait_count("test-service: status ")) << service.tail();
    ASSERT_TRUE(service.signal(SIGTERM));
    EXPECT_EQ(service.wait_exit(), 0) << service.tail();
  }

  /* One signal early, each: held, then handled as usual. */
  for (int signum : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) {
    SCOPED_TRACE(strsignal(signum));
    Service &service = launch({test_service(), settings_}, {{"TB_TEST_START_DELAY_MS", "200"}});
    ASSERT_TRUE(held_from_the_start(service, signum)) << service.tail();
    ASSERT_TRUE(service.signal(signum));
    if (signum == SIGTERM || signum == SIGINT) {
      EXPECT_EQ(service.wait_exit(), 0) << service.tail();
      EXPECT_EQ(service.count("Received exit signal and will terminate."), 1);
    } else {
      ASSERT_TRUE(service.wait_count(signum == SIGHUP ? "Received SIGHUP" : "Failed to read debug-level"))
          << service.tail();
      ASSERT_TRUE(service.signal(SIGTERM));
      EXPECT_EQ(service.wait_exit(), 0) << service.tail();
    }
  }

  /* A start that fails with the signals held: its code, not the signal. */
  Service &failing = launch({test_service(), settings_},
                            {{"TB_TEST_START_DELAY_MS", "200"}, {"TB_TEST_START", "fail3"}});
  ASSERT_TRUE(held_from_the_start(failing, SIGTERM)) << failing.tail();
  ASSERT_TRUE(failing.signal(SIGTERM));
  EXPECT_EQ(failing.wait_exit(), 3) << failing.tail();
}

/* ---- resources ---------------------------------------------------------- */

TEST_F(FilesTest, TooFewDescriptorsIsATemporaryFailure) {
  if (tbtest::sanitizer_build())
    GTEST_SKIP() << "LeakSanitizer needs descriptors of its own when the service ends";
  /* Six: the settings file is the first to find none left. With fewer,
   * GLib itself gives up creating its wake-up pipes before supermain can
   * do anything (a crash, which systemd's Restart=on-failure restarts). */
  Service &service = launch({"prlimit", "--nofile=6", "--", test_service(), settings_});
  EXPECT_EQ(service.wait_exit(), 75) << service.tail();
  EXPECT_EQ(service.count("Temporary failure, restarting: unable to open " + settings_ +
                          ": Too many open files"),
            1)
      << service.tail();
  EXPECT_EQ(service.count("Error validating"), 0);
}

/* ---- FIFOs and other files that are not files --------------------------- */

TEST_F(FilesTest, NoFifoStallsTheStart) {
  const std::string fifo = tree_.file("fifo.json");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);

  /* As the defaults file: refused like an unreadable one, so restarted. */
  Service &defaults = launch({test_service(), settings_}, {{"TAMBERLO_DEFAULTS_FILE", fifo}});
  EXPECT_EQ(defaults.wait_exit(), 75) << defaults.tail();
  EXPECT_EQ(defaults.count("Fix this issue failed to open " + fifo + " with error: " + fifo +
                           " is a FIFO, not a regular file"),
            1)
      << defaults.tail();

  /* As the settings file, and a directory too: configuration errors. */
  for (const std::string &path : {fifo, conf_}) {
    SCOPED_TRACE(path);
    Service &service = launch({test_service(), path});
    EXPECT_EQ(service.wait_exit(), 1) << service.tail();
    EXPECT_EQ(service.count(path + " is a " + (path == fifo ? "FIFO" : "directory") +
                            ", not a regular file"),
              1)
        << service.tail();
    EXPECT_EQ(service.count("test-service: start"), 0);
  }
}

/* ---- defaults changed while they were loaded ----------------------------- */

TEST_F(FilesTest, DefaultsChangedBeforeTheirMonitorExistedRestart) {
  /* The shim appends to the defaults file when the library asks GIO for
   * the defaults monitor: after the load, before the watch. */
  const std::string shim = env_or_empty("TB_DEFAULTS_RACE_SHIM");
  ASSERT_FALSE(shim.empty());
  const std::string asan = env_or_empty("ASAN_OPTIONS") + ":verify_asan_link_order=0";
  Service &raced = launch({test_service(), settings_},
                          {{"LD_PRELOAD", shim}, {"TB_DEFAULTS_RACE_FILE", defaults_},
                           {"ASAN_OPTIONS", asan}});
  EXPECT_EQ(raced.wait_exit(), 75) << raced.tail();
  EXPECT_EQ(raced.count("Defaults file " + defaults_ +
                        " changed while it was loaded, restarting service."),
            1)
      << raced.tail();
  EXPECT_NE(read_file(defaults_), kDefaults) << "the shim did not run";

  /* Unchanged, the same start goes on. */
  ASSERT_TRUE(write_file(defaults_, kDefaults));
  start({{"LD_PRELOAD", shim}, {"TB_DEFAULTS_RACE_FILE", tree_.file("unrelated")},
         {"ASAN_OPTIONS", asan}});
  ASSERT_TRUE(service_->signal(SIGTERM));
  EXPECT_EQ(service_->wait_exit(), 0) << service_->tail();
}

/* ---- SIGTERM while waiting ---------------------------------------------- */

TEST_F(FilesTest, SigtermDuringTheGracePeriodOrTheSettleTimeEndsAtOnce) {
  struct Case {
    const char *name;
    std::function<void()> change;
    const char *pending_line;
  };
  const std::vector<Case> cases = {
      {"deleted, grace period pending", [&] { ASSERT_TRUE(tbtest::remove_file(settings_)); },
       "Settings file is gone. Waiting 500 milliseconds for a new one."},
      {"half written, settle time pending",
       [&] { ASSERT_TRUE(tbtest::rewrite_in_place(settings_, R"({"Value": )")); },
       "Cannot read the settings file yet"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_file(settings_, R"({"Value": 1})"));
    start();
    c.change();
    ASSERT_TRUE(service_->wait_count(c.pending_line)) << service_->tail();
    const auto sent = Clock::now();
    ASSERT_TRUE(service_->signal(SIGTERM));
    EXPECT_EQ(service_->wait_exit(), 0) << service_->tail();
    EXPECT_LT(service_->exit_time() - sent, milliseconds(400));
    EXPECT_EQ(service_->count("File removed, shutting down"), 0);
    EXPECT_EQ(service_->count("Error reading file"), 0);
  }
}

} // namespace
