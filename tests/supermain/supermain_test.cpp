/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The service runtime as services meet it: real service processes on
 * supermain, real signals, real writes, renames and deletions of their
 * settings and defaults files, a notify socket bound here standing where
 * systemd's would, and a syslog socket in a private mount namespace. */
#include "tamberlo.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gst/net/net.h>

#include "child.h"
#include "datagram.h"
#include "env.h"
#include "files.h"
#include "internal.h"
#include "json.h"
#include "raii.h"

// Starts a real service process for most tests, acts on it with signals and file changes, and
// judges it by its standard output, its log lines, the datagrams on the notify socket and its exit
// code. The fixture builds the files and the environment, and the tables feed one fresh process
// per row. Tests wait for readiness and for the first idle re-read before they act, because later
// counts build on those lines. Toward the end, a group of tests calls the signal table, the
// defaults handler and the watchdog setup inside the test process, and the last ones run the clock
// service and check its unit file.
GstDebugCategory *GST_CAT_DEFAULT = nullptr;

namespace {

using std::chrono::milliseconds;
using tbtest::Clock;
using tbtest::compact;
using tbtest::env_or_empty;
using tbtest::kStillRunning;
using tbtest::kWaitMs;
using tbtest::read_file;

// Used as a foreign owner for the threshold file, and only when the test runs as root, since
// giving a file away needs that privilege.
constexpr uid_t kNobody = 65534;

// The defaults tests write this same text again, which shows that an event on the file restarts a
// service even when the content is unchanged.
const char kDefaults[] = R"({"shared": {}, "services": {
  "netsend": {"profiles": {}, "defaults": {}},
  "netrecv": {"profiles": {}, "defaults": {}},
  "netclock": {"defaults": {"Type": "gstnet"}}}})";

/* A service process and the library's lines on its standard error. */
class Service : public tbtest::Child {
public:
  /* A log line of the library: level, function and message (a prefix). */
  int count_log(const std::string &level, const std::string &function,
                const std::string &message) const {
    int n = 0;
    std::string::size_type begin = 0;
    while (begin < err().size()) {
      std::string::size_type end = err().find('\n', begin);
      // The last line may still lack its newline while the process is writing; it is searched as
      // it stands.
      if (end == std::string::npos)
        end = err().size();
      const std::string line = err().substr(begin, end - begin);
      // Adds 1 when all three searches succeed. The level is looked for between spaces, and the
      // message directly after ":function: ", so a caller may give just the beginning of the
      // message, such as "Status file".
      n += line.find(" " + level + " ") != std::string::npos &&
           line.find("src/supermain:") != std::string::npos &&
           line.find(":" + function + ": " + message) != std::string::npos;
      begin = end + 1;
    }
    return n;
  }
  bool has_log(const std::string &level, const std::string &function,
               const std::string &message) const {
    return count_log(level, function, message) > 0;
  }
  bool wait_log(const std::string &level, const std::string &function,
                const std::string &message, int times = 1) {
    // times is the total since the process started, not the number of new lines. To wait for a new
    // line, take the count first and ask for that count plus one.
    return wait_until([&] { return count_log(level, function, message) >= times; });
  }
  bool wait_out(const std::string &text, int times = 1) {
    return wait_until([&] { return tbtest::count(out(), text) >= times; });
  }
};

/* A temporary directory with a defaults file, a settings file and a notify
 * socket; the environment a service gets is built from scratch
 * (tbtest::base_env), so nothing of the test runner's own (G_DEBUG,
 * GST_DEBUG) leaks into it. */
class RuntimeTest : public ::testing::Test {
protected:
  RuntimeTest() : notify_(dir_.file("notify")) {}

  void SetUp() override {
    // Without the socket no test could see readiness, so a failed bind stops the test here.
    ASSERT_TRUE(notify_.bound());
    settings_ = dir_.file("settings.json");
    defaults_ = dir_.file("defaults.json");
    gstdebug_ = dir_.file("gstdebug");
    (void)dir_.mkdir("other");
    ASSERT_TRUE(tbtest::write_file(defaults_, kDefaults));
    ASSERT_TRUE(tbtest::write_file(settings_, R"({"Value": 1, "Name": "first"})"));
    // Level 5 is DEBUG in GStreamer, and many tests wait for DEBUG lines of the service, so
    // lowering it here would make them time out. STATUS_DIR puts the status files into the same
    // temporary directory.
    env_ = {
        {"TAMBERLO_DEFAULTS_FILE", defaults_},
        {"TAMBERLO_GSTDEBUG_FILE", gstdebug_},
        {"STATUS_DIR", dir_.path()},
        {"GST_DEBUG", "tbtestsvc:5,netclock:5"},
    };
  }

  // Takes effect for options made afterwards: options() copies env_, so a change must come before
  // the call that builds them.
  void set_env(const std::string &name, const std::string &value) { env_[name] = value; }
  void unset_env(const std::string &name) { env_.erase(name); }

  static std::string test_service() { return env_or_empty("TB_TEST_SERVICE"); }

  /* The fixture's environment, with notify (by default the fixture's
   * socket) as NOTIFY_SOCKET. */
  tbtest::ChildOptions options(tbtest::NotifySocket *notify = nullptr) {
    tbtest::ChildOptions o;
    o.env = env_;
    o.notify_socket = (notify ? notify : &notify_)->path();
    return o;
  }

  void spawn(const std::vector<std::string> &args, const tbtest::ChildOptions &o,
             const std::string &program = test_service()) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_TRUE(service_.start(argv, o));
  }
  void spawn(const std::vector<std::string> &args) { spawn(args, options()); }

  /* Starts the test service on the settings file and waits until it is
   * ready and its first idle re-read has run. */
  void start_running(const tbtest::ChildOptions &o) {
    // Runs the service on settings_ with the given options; the environment in them has already
    // been fixed by the caller.
    spawn({settings_}, o);
    ASSERT_TRUE(service_.wait_until([&] { return notify_.count("READY=1") == 1; }))
        << service_.err();
    // This is the first "No difference" line of the process. Tests that cause another comparison
    // with equal content therefore wait for a count of 2.
    ASSERT_TRUE(service_.wait_log("DEBUG", "file_change", "No difference in json files"))
        << service_.err();
  }
  void start_running() { start_running(options()); }
  // systemd's protocol names the watched process in WATCHDOG_PID. The child's pid is not known
  // when the environment is put together, so the request travels as a flag.
  tbtest::ChildOptions with_watchdog_pid() {
    tbtest::ChildOptions o = options();
    o.watchdog_pid = true;
    return o;
  }

  int wait_exit() { return service_.wait_exit(); }

  /* Signals are not ordered among themselves, so status requests (SIGUSR2)
   * go out until one is answered without the DEBUG line of its status
   * file, that is until the service's category no longer lets DEBUG
   * through; or until stop holds. */
  bool wait_debug_off(const std::function<bool()> &stop = nullptr) {
    // Both counts are taken before the first request, so answers and DEBUG lines from earlier in
    // the test drop out of the comparison below.
    const int statuses = tbtest::count(service_.out(), "test-service: status");
    const int debug_lines = service_.count_log("DEBUG", "write_status_file", "Status file");
    // Set one second back, so the first poll already exceeds the 200 ms spacing and sends a
    // request at once.
    auto last_request = Clock::now() - milliseconds(1000);
    return service_.wait_until([&] {
      if (stop && stop())
        return true;
      if (Clock::now() - last_request > milliseconds(200)) {
        kill(service_.pid(), SIGUSR2);
        last_request = Clock::now();
      }
      // Compares new answers with new DEBUG lines. Three answers with three lines means DEBUG
      // still passes; three answers with two lines means one status was written in silence, and
      // the wait ends.
      return tbtest::count(service_.out(), "test-service: status") - statuses >
             service_.count_log("DEBUG", "write_status_file", "Status file") - debug_lines;
    });
  }

  /* The document the running test service holds, through its status file. */
  std::string held_settings() {
    // The answer must be one more than those already printed, or a status from an earlier request
    // would be taken for the reply. The file is read after that line has appeared.
    const int before = tbtest::count(service_.out(), "test-service: status");
    EXPECT_TRUE(service_.signal(SIGUSR2));
    EXPECT_TRUE(service_.wait_out("test-service: status", before + 1)) << service_.err();
    const std::string status = read_file(dir_.file("tbtestsvc.json"));
    json_error_t error;
    tb::JsonPtr value(json_loads(status.c_str(), 0, &error));
    // Borrowed from value, which has to outlive its use. A file that did not parse leaves value
    // null, and json_object_get then gives null as well, so both that and an absent member end as
    // "missing".
    json_t *settings = json_object_get(value.get(), "settings");
    if (!settings)
      return "missing";
    return tbtest::dump(settings);
  }

  // The order of these members matters: the constructor builds notify_ from a path in dir_, so
  // dir_ has to be declared first. It is also destroyed last, after the service and the socket
  // that use it.
  tbtest::TempDir dir_{"runtime"};
  tbtest::NotifySocket notify_;
  std::string settings_, defaults_, gstdebug_;
  tbtest::Env env_;
  Service service_;
};

/* ---- start-up ---------------------------------------------------------- */

struct LogLine {
  // The message is matched as a prefix, so a row can leave out a tail that varies, such as a
  // system error text.
  const char *level;
  const char *function;
  const char *message;
};

// One start of the service: what it is given and what has to be seen. Paths are not known when the
// table is written, so placeholders stand in arguments, in values of the environment and in
// messages.
struct StartupCase {
  const char *name;
  std::vector<std::string> args; /* "@settings", "@missing", "@other" are paths */
  std::vector<std::pair<std::string, std::string>> env;
  int exit_code;                 /* kStillRunning: runs until SIGTERM, then 0 */
  const char *started_with;      /* the document start saw; null: never called */
  std::vector<LogLine> lines;
  // Lines that must not appear. The absence of "Starting with config", for example, shows that the
  // start stopped before that point.
  std::vector<LogLine> absent;
};

// A failed start must end with its own exit code and without readiness. The codes differ by cause:
// 1 for missing or refused settings, 75 for a defaults file that cannot be opened, and the
// service's own code, here 3, when its start callback refuses.
TEST_F(RuntimeTest, StartUpSequenceAndItsExitCodes) {
  ASSERT_TRUE(tbtest::write_file(dir_.file("other.json"), R"({"Value": 2})"));
  ASSERT_TRUE(tbtest::write_file(dir_.file("number.json"), "42"));
  const std::vector<StartupCase> cases = {
      {"no argument", {}, {}, 1, nullptr, {{"ERROR", "supermain", "Need settings file!"}},
       {{"INFO", "supermain", "Starting with config"}}},
      {"preset settings file",
       {},
       {{"TB_TEST_PRESET", "@settings"}},
       kStillRunning,
       R"({"Name":"first","Value":1})",
       {{"INFO", "supermain", "Starting with config: @settings"}},
       {}},
      {"two arguments: the first is used",
       {"@settings", "@other"},
       {},
       kStillRunning,
       R"({"Name":"first","Value":1})",
       {{"INFO", "supermain", "Starting with config: @settings"}},
       {}},
      {"an option that does not exist",
       {"--no-such-option", "@settings"},
       {},
       1,
       nullptr,
       {{"ERROR", "parse_cmd_opts", "Option parsing failed: Unknown option --no-such-option"},
        {"ERROR", "supermain", "Need settings file!"}},
       {}},
      {"missing defaults file",
       {"@settings"},
       {{"TAMBERLO_DEFAULTS_FILE", "@missing"}},
       75,
       nullptr,
       {{"ERROR", "supermain", "Fix this issue failed to open @missing with error: "}},
       {{"INFO", "supermain", "Starting with config"}}},
      {"missing settings file, no validator: started without settings, then the idle "
       "re-read ends it",
       {"@missing"},
       {{"TB_TEST_VALIDATE", "none"}},
       0,
       "null",
       {{"ERROR", "supermain", "unable to open @missing: No such file or directory"},
        {"INFO", "do_validate_print", "No validate function set. Assuming conf is ok."},
        {"INFO", "supermain", "Starting with config: @missing"},
        {"DEBUG", "file_change", "File removed, shutting down"}},
       {}},
      {"missing settings file, validator refuses",
       {"@missing"},
       {},
       1,
       nullptr,
       {{"ERROR", "parse_error", "Error validating: no settings document"}},
       {{"INFO", "supermain", "Starting with config"}}},
      {"start refuses with exit_code 3",
       {"@settings"},
       {{"TB_TEST_START", "fail3"}},
       3,
       R"({"Name":"first","Value":1})",
       {},
       {{"INFO", "setup_watchdog", "Watchdog is"}}},
      {"bare JSON number as settings",
       {"@number"},
       {{"TB_TEST_VALIDATE", "none"}},
       kStillRunning,
       "42",
       {{"DEBUG", "file_change", "No difference in json files"}},
       {}},
  };

  // Each search begins at the front again after a replacement, until the placeholder is gone. A
  // replacement must therefore not contain its own placeholder, or the loop would not end.
  auto expand = [&](std::string text) {
    const std::pair<const char *, std::string> names[] = {{"@settings", settings_},
                                                          {"@missing", dir_.file("missing.json")},
                                                          {"@other", dir_.file("other.json")},
                                                          {"@number", dir_.file("number.json")}};
    for (const auto &[name, value] : names)
      for (auto pos = text.find(name); pos != std::string::npos; pos = text.find(name))
        text.replace(pos, strlen(name), value);
    return text;
  };

  const tbtest::Env base_env = env_;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Rows add variables through set_env, so the environment is put back first; otherwise a preset
    // or a disabled validator would carry over to the next row.
    env_ = base_env;
    for (const auto &[name, value] : c.env)
      set_env(name, expand(value));
    std::vector<std::string> args;
    for (const auto &a : c.args)
      args.push_back(expand(a));
    Service service;
    std::vector<std::string> argv{test_service()};
    argv.insert(argv.end(), args.begin(), args.end());
    // The row's index, taken from its address in the vector, gives each process its own socket:
    // row 0 gets "notify-0". Readiness counts then cannot mix. This needs the loop to bind c by
    // reference.
    tbtest::NotifySocket notify(dir_.file("notify-" + std::to_string(&c - cases.data())));
    ASSERT_TRUE(service.start(argv, options(&notify)));

    int code;
    if (c.exit_code == kStillRunning) {
      ASSERT_TRUE(service.wait_until([&] { return notify.count("READY=1") == 1; }))
          << service.err();
      // Waiting for the idle re-read before SIGTERM makes sure that the re-read itself did not end
      // the service.
      ASSERT_TRUE(service.wait_log("DEBUG", "file_change", "No difference in json files"));
      EXPECT_TRUE(service.signal(SIGTERM));
      code = service.wait_exit();
      EXPECT_EQ(code, 0) << service.err();
      EXPECT_EQ(notify.count("READY=1"), 1);
    } else {
      code = service.wait_exit();
      EXPECT_EQ(code, c.exit_code) << service.err();
      // The row that expects 0 became ready and was ended later by the idle re-read, so it has
      // sent READY=1 once. Codes 1, 3 and 75 belong to starts that failed, and those must not
      // announce anything.
      EXPECT_EQ(notify.count("READY=1"), c.exit_code == 0 ? 1 : 0) << "readiness";
    }
    // The test service prints the document its start callback received, in compact form with
    // sorted members. A row without one requires that the callback was never reached.
    if (c.started_with)
      EXPECT_NE(service.out().find(std::string("test-service: start ") + c.started_with),
                std::string::npos)
          << service.out();
    else
      EXPECT_EQ(service.out().find("test-service: start"), std::string::npos) << service.out();
    for (const auto &l : c.lines)
      EXPECT_TRUE(service.has_log(l.level, l.function, expand(l.message)))
          << l.message << "\n" << service.err();
    for (const auto &l : c.absent)
      EXPECT_FALSE(service.has_log(l.level, l.function, expand(l.message))) << l.message;
  }
}

/* ---- signals ----------------------------------------------------------- */

TEST_F(RuntimeTest, ExitSignalsEndWithZeroAndRemoveTheWatchdogTimer) {
  // Both signals come twice, each time with a new process.
  for (int signum : {SIGTERM, SIGINT, SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signum));
    Service service;
    // The signal number alone would repeat within the list, so the current time is added to keep
    // the socket paths apart.
    tbtest::NotifySocket notify(dir_.file("notify-" + std::to_string(signum) + "-" +
                                          std::to_string(Clock::now().time_since_epoch().count())));
    tbtest::ChildOptions o = options(&notify);
    // Thirty seconds is above the ten that the runtime demands, and the first keep-alive would be
    // due after about fifteen, so the timer exists but plays no part in the test.
    o.env["WATCHDOG_USEC"] = "30000000";
    o.watchdog_pid = true;
    ASSERT_TRUE(service.start({test_service(), settings_}, o));
    ASSERT_TRUE(service.wait_until([&] { return notify.count("READY=1") == 1; }));
    EXPECT_TRUE(service.signal(signum));
    EXPECT_EQ(service.wait_exit(), 0) << service.err();
    EXPECT_TRUE(service.has_log("WARN", "signal_on_exit", "Received exit signal and will terminate."));
    // The service prints the id from its context after the loop has ended; 0 shows that the timer
    // was removed and its id cleared.
    EXPECT_NE(service.out().find("test-service: exit 0 watchdog_id 0"), std::string::npos)
        << service.out();
  }
}

/* The exit sources stay installed until the context is destroyed: a
 * second exit signal while the service does its own shutdown work on the
 * loop is handled again, never the signal's default action. */
TEST_F(RuntimeTest, ASecondExitSignalIsHandledAgain) {
  set_env("TB_TEST_LINGER", "1");
  for (int signum : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signum));
    Service service;
    tbtest::NotifySocket notify(dir_.file("notify-twice-" + std::to_string(signum)));
    ASSERT_TRUE(service.start({test_service(), settings_}, options(&notify)));
    ASSERT_TRUE(service.wait_until([&] { return notify.count("READY=1") == 1; }));
    EXPECT_TRUE(service.signal(signum));
    // The second signal waits for this line. Two signals of one kind that are pending together are
    // delivered once, so sending them back to back could leave a single handler call.
    ASSERT_TRUE(service.wait_out("test-service: lingering")) << service.output();
    EXPECT_TRUE(service.signal(signum));
    EXPECT_EQ(service.wait_exit(), 0) << service.output();
    EXPECT_EQ(
        service.count_log("WARN", "signal_on_exit", "Received exit signal and will terminate."), 2);
    EXPECT_NE(service.out().find("test-service: ended again 0"), std::string::npos)
        << service.out();
  }
}

// The file is read when SIGUSR1 arrives. Links, files writable by others, files that are not
// regular and files of a foreign owner are refused with a WARN line that states the reason.
TEST_F(RuntimeTest, SigUsr1ReloadsThresholdsOnlyFromATrustedFile) {
  start_running();
  struct Case {
    const char *name;
    std::function<void()> prepare;
    const char *level;
    std::string message;
  };
  const std::string path = gstdebug_;
  const std::string target = dir_.file("gstdebug.target");
  // The shared start of each refusal; a case adds the reason and the closing bracket, so a refusal
  // for the wrong reason does not match.
  const std::string warn = "Failed to read debug-level from \"" + path + "\" (";
  // The order counts, as a case starts from what the one before left behind. The symlink can be
  // made because "absent" removed the path, and the cases after it unlink the path before making a
  // new file there.
  const std::vector<Case> cases = {
      {"a level list with a newline", [&] { ASSERT_TRUE(tbtest::write_file(path, "tbtestsvc:5,other:3\n")); },
       "INFO", "Debug-level:\"tbtestsvc:5,other:3\" is set"},
      {"absent", [&] { unlink(path.c_str()); }, "WARN", warn + "No such file or directory)"},
      {"a symlink to a good file",
       [&] {
         ASSERT_TRUE(tbtest::write_file(target, "*:9"));
         ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
       },
       "WARN", warn + "is a symbolic link)"},
      {"writable by others",
       [&] {
         unlink(path.c_str());
         ASSERT_TRUE(tbtest::write_file(path, "*:9"));
         // The mode is set after the file exists, because creation is subject to the umask, which
         // would normally take the write bits for others away.
         ASSERT_EQ(chmod(path.c_str(), 0666), 0);
       },
       "WARN", warn + "writable by group or others)"},
      {"a FIFO",
       [&] {
         unlink(path.c_str());
         // A blocking open of a FIFO for reading waits until a writer comes, and none does here.
         // The WARN line can therefore arrive only if the service looks at the kind of file
         // without getting stuck.
         ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
       },
       "WARN", warn + "not a regular file)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    // The count before the signal makes the wait below ask for a line caused by this signal.
    const int before = service_.count_log(c.level, "signal_gst_debug", c.message);
    EXPECT_TRUE(service_.signal(SIGUSR1));
    EXPECT_TRUE(service_.wait_log(c.level, "signal_gst_debug", c.message, before + 1))
        << service_.err();
  }
  if (geteuid() == 0) {
    SCOPED_TRACE("owned by another user");
    unlink(path.c_str());
    ASSERT_TRUE(tbtest::write_file(path, "*:9"));
    ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
    EXPECT_TRUE(service_.signal(SIGUSR1));
    EXPECT_TRUE(service_.wait_log("WARN", "signal_gst_debug",
                                  warn + "not owned by root or by the service's user)"));
  }

  /* The refused files left the thresholds alone: DEBUG still passes. */
  const int debug_lines = service_.count_log("DEBUG", "write_status_file", "Status file");
  // One status request, made for its DEBUG line: the count must rise by exactly one.
  held_settings();
  EXPECT_EQ(service_.count_log("DEBUG", "write_status_file", "Status file"), debug_lines + 1);

  /* White space only: every category off, the INFO line included. */
  unlink(path.c_str());
  ASSERT_TRUE(tbtest::write_file(path, " \t\n"));
  EXPECT_TRUE(service_.signal(SIGUSR1));
  // SIGUSR1 has no answer to wait for once its INFO line is off, so the effect is seen through
  // status requests that no longer leave a DEBUG line.
  ASSERT_TRUE(wait_debug_off());
  EXPECT_FALSE(service_.has_log("INFO", "signal_gst_debug", "Debug-level:\"*:0\""));

  EXPECT_TRUE(service_.signal(SIGTERM));
  EXPECT_EQ(wait_exit(), 0);
  EXPECT_EQ(service_.count_log("WARN", "signal_on_exit", "Received exit signal"), 0)
      << "every category was off";
}

/* A list replaces every threshold set before, those of an earlier list
 * and of GST_DEBUG: a list that leaves the service's category out puts it
 * back to GStreamer's default, no output. */
TEST_F(RuntimeTest, SigUsr1ListReplacesTheThresholdsBefore) {
  start_running();
  // Mode 0600 rules out the refusal of files writable by group or others, whatever umask the test
  // runs under.
  ASSERT_TRUE(tbtest::write_file(gstdebug_, "tbtestsvc:5,other:3\n", 0600));
  EXPECT_TRUE(service_.signal(SIGUSR1));
  ASSERT_TRUE(
      service_.wait_log("INFO", "signal_gst_debug", "Debug-level:\"tbtestsvc:5,other:3\" is set"));

  const std::string partial = "Debug-level:\"other:4\" is set";
  // The rename puts the new list in place whole, so the service cannot read a half-written one
  // when the signal comes.
  ASSERT_TRUE(tbtest::replace_by_rename(gstdebug_, "other:4\n", "", 0600));
  EXPECT_TRUE(service_.signal(SIGUSR1));
  // The stop condition is the failure: if the INFO line for the new list gets through, the
  // category kept its old threshold. The wait then ends early and the check below reports it,
  // instead of running to the timeout.
  ASSERT_TRUE(wait_debug_off([&] { return service_.has_log("INFO", "signal_gst_debug", partial); }))
      << service_.err();
  EXPECT_FALSE(service_.has_log("INFO", "signal_gst_debug", partial))
      << "the service's category kept the threshold of the list before";

  /* The category is back once a list names it again. */
  ASSERT_TRUE(tbtest::replace_by_rename(gstdebug_, "tbtestsvc:4\n", "", 0600));
  // Level 4 is INFO in GStreamer, just enough for the line that reports the new list to pass.
  EXPECT_TRUE(service_.signal(SIGUSR1));
  EXPECT_TRUE(service_.wait_log("INFO", "signal_gst_debug", "Debug-level:\"tbtestsvc:4\" is set"));
  EXPECT_TRUE(service_.signal(SIGTERM));
  EXPECT_EQ(wait_exit(), 0);
}

TEST_F(RuntimeTest, SigUsr2ReachesTheCallbackOrIsReported) {
  start_running();
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(held_settings(), R"({"Name":"first","Value":1})");
  EXPECT_TRUE(service_.signal(SIGTERM));
  ASSERT_EQ(wait_exit(), 0);

  set_env("TB_TEST_USR2", "none");
  // This second process reports to the same notify socket, which already holds a READY=1 from the
  // first. The test waits for a line in the new process's own log instead.
  Service without;
  ASSERT_TRUE(without.start({test_service(), settings_}, options()));
  ASSERT_TRUE(without.wait_log("DEBUG", "supermain", "Signaling systemd that service has started"));
  // i is the total number of lines expected so far. Waiting for each before sending the next
  // signal keeps the two from merging into one.
  for (int i = 1; i <= 2; i++) {
    EXPECT_TRUE(without.signal(SIGUSR2));
    EXPECT_TRUE(without.wait_log("WARN", "signal_sig_usr_2", "No SIGUSR2 signal handler registered", i));
  }
  EXPECT_TRUE(without.signal(SIGTERM));
  EXPECT_EQ(without.wait_exit(), 0);
}

// The callback raises a GLib critical in a running service. The environment carries no G_DEBUG, so
// the fatal handling has to come from the runtime itself.
TEST_F(RuntimeTest, GLibCriticalAfterStartUpAbortsTheService) {
  set_env("TB_TEST_USR2", "critical");
  start_running();
  EXPECT_TRUE(service_.signal(SIGUSR2));
  const int code = wait_exit();
  // A death by signal is reported as the negative signal number. GLib may end a fatal log message
  // with an abort or with a breakpoint trap, so both are accepted.
  EXPECT_TRUE(code == -SIGABRT || code == -SIGTRAP) << code << "\n" << service_.err();
  EXPECT_NE(service_.out().find("test-service: critical"), std::string::npos);
}

/* ---- settings file ----------------------------------------------------- */

struct SettingsCase {
  const char *name;
  std::vector<std::pair<std::string, std::string>> env;
  // Takes from the service the privilege that lets root pass over file permissions. Without that,
  // a file of mode 0 would still be readable when the tests run as root.
  bool without_dac;
  /* Changes the file; returns after the change is made. */
  std::function<void(RuntimeTest &, const std::string &settings, const std::string &dir)> change;
  std::vector<int> exit_codes; /* empty: keeps running */
  LogLine line;                /* the line the reaction writes */
  // The total for the whole run, lines from start-up included. 0 means that the log line is not
  // waited for, and "apply true" on standard output is the sign instead.
  int line_times;
  const char *held;            /* keeps running: the document it then holds */
};

// Each row makes one change to the settings file of a fresh service. Equal content is ignored, new
// content is validated and applied, a service that cannot apply it exits with 75, unusable content
// ends it with 1, and a file that is gone ends it with 0.
TEST_F(RuntimeTest, SettingsFileChangesAreReReadAppliedOrEndTheService) {
  // These are dumps with sorted members, which is why Name stands before Value although the files
  // are written the other way round.
  const char *original = R"({"Name":"first","Value":1})";
  const char *changed = R"({"Name":"second","Value":2})";
  using R = RuntimeTest;
  // The rows with equal content ask for two "No difference" lines: one from the idle re-read after
  // start and one from the change. A single line would show that the event had been missed.
  const std::vector<SettingsCase> cases = {
      {"equal content, other white space and member order",
       {{"TB_TEST_APPLY", "true"}},
       false,
       [](R &, const std::string &s, const std::string &) {
         ASSERT_TRUE(tbtest::write_file(s, "{\n  \"Value\" : 1,\n\t\"Name\": \"first\"\n}\n"));
       },
       {},
       {"DEBUG", "file_change", "No difference in json files"},
       2,
       original},
      /* Attributes are no content: nothing to read. The equal rewrite
       * after chmod or touch comes later in the same event queue, so its
       * line shows that the attribute event has been handled. */
      {"chmod: other permissions, same content",
       {{"TB_TEST_APPLY", "true"}},
       false,
       [](R &, const std::string &s, const std::string &) {
         ASSERT_TRUE(tbtest::run_tool({"chmod", "600", s}));
         ASSERT_TRUE(tbtest::rewrite_in_place(s, R"({"Value": 1, "Name": "first"})"));
       },
       {},
       {"DEBUG", "file_change", "No difference in json files"},
       2,
       original},
      {"touch: new times, same content",
       {{"TB_TEST_APPLY", "true"}},
       false,
       [](R &, const std::string &s, const std::string &) {
         ASSERT_TRUE(tbtest::run_tool({"touch", s}));
         ASSERT_TRUE(tbtest::rewrite_in_place(s, R"({"Value": 1, "Name": "first"})"));
       },
       {},
       {"DEBUG", "file_change", "No difference in json files"},
       2,
       original},
      {"a syntax error",
       {},
       false,
       [](R &, const std::string &s, const std::string &) {
         ASSERT_TRUE(tbtest::write_file(s, R"({"Value": )"));
       },
       {1},
       {"ERROR", "file_change", "Error reading file: "},
       1,
       nullptr},
      {"content the validator rejects",
       {{"TB_TEST_APPLY", "true"}},
       false,
       [](R &, const std::string &s, const std::string &) {
         ASSERT_TRUE(tbtest::write_file(s, R"({"Reject": true})"));
       },
       {1},
       {"ERROR", "parse_error", "Error validating: rejected by the test validator"},
       1,
       nullptr},
      {"accepted content, apply succeeds",
       {{"TB_TEST_APPLY", "true"}},
       false,
       [](R &, const std::string &s, const std::string &) {
         ASSERT_TRUE(tbtest::write_file(s, R"({"Value": 2, "Name": "second"})"));
       },
       {},
       {"INFO", "do_validate_print", "No validate function set"},
       0,
       changed},
      {"accepted content, no apply callback",
       {},
       false,
       [](R &, const std::string &s, const std::string &) {
         ASSERT_TRUE(tbtest::write_file(s, R"({"Value": 2, "Name": "second"})"));
       },
       {75},
       {"INFO", "file_change", "Couldn't apply new settings at runtime. Restarting to apply them."},
       1,
       nullptr},
      {"no validate callback: accepted after the INFO line",
       {{"TB_TEST_APPLY", "true"}, {"TB_TEST_VALIDATE", "none"}},
       false,
       [](R &, const std::string &s, const std::string &) {
         // The member "Reject" makes the validator refuse in an earlier row. Here no validator is
         // set, so the same member is accepted and turns up in the held document.
         ASSERT_TRUE(tbtest::write_file(s, R"({"Value": 2, "Name": "second", "Reject": true})"));
       },
       {},
       {"INFO", "do_validate_print", "No validate function set. Assuming conf is ok."},
       3,
       R"({"Name":"second","Reject":true,"Value":2})"},
      {"replaced atomically by a rename in the same directory",
       {{"TB_TEST_APPLY", "true"}},
       false,
       [](R &, const std::string &s, const std::string &) {
         ASSERT_TRUE(tbtest::replace_by_rename(s, R"({"Value": 2, "Name": "second"})"));
       },
       {},
       {"INFO", "do_validate_print", "No validate function set"},
       0,
       changed},
      {"rewritten by sed -i: a new file renamed onto it",
       {{"TB_TEST_APPLY", "true"}},
       false,
       [](R &, const std::string &s, const std::string &) {
         // Applied to the original text, the two substitutions turn Value 1 into 2 and "first"
         // into "second", which is the document in changed.
         ASSERT_TRUE(tbtest::run_tool({"sed", "-i", "s/1/2/; s/first/second/", s}));
       },
       {},
       {"INFO", "do_validate_print", "No validate function set"},
       0,
       changed},
      {"copied over by cp: written in place",
       {{"TB_TEST_APPLY", "true"}},
       false,
       [](R &, const std::string &s, const std::string &d) {
         // The source is written in the subdirectory, so that the copy is the one thing that
         // touches the settings file's own directory.
         ASSERT_TRUE(tbtest::write_file(d + "/other/new.json", R"({"Value": 2, "Name": "second"})"));
         ASSERT_TRUE(tbtest::run_tool({"cp", d + "/other/new.json", s}));
       },
       {},
       {"INFO", "do_validate_print", "No validate function set"},
       0,
       changed},
      {"replaced by g_file_set_contents",
       {{"TB_TEST_APPLY", "true"}},
       false,
       [](R &, const std::string &s, const std::string &) {
         // GLib writes a temporary file beside the target and renames it, so the service sees a
         // rename and not a write in place.
         ASSERT_TRUE(g_file_set_contents(s.c_str(), R"({"Value": 2, "Name": "second"})", -1,
                                         nullptr));
       },
       {},
       {"INFO", "do_validate_print", "No validate function set"},
       0,
       changed},
      {"moved in from another directory",
       {{"TB_TEST_APPLY", "true"}},
       false,
       [](R &, const std::string &s, const std::string &d) {
         ASSERT_TRUE(tbtest::write_file(d + "/other/new.json", R"({"Value": 2, "Name": "second"})"));
         // A move across directories arrives as its own kind of event, unlike a rename within one.
         // Both directories lie under the temporary one.
         ASSERT_EQ(rename((d + "/other/new.json").c_str(), s.c_str()), 0);
       },
       {},
       {"INFO", "do_validate_print", "No validate function set"},
       0,
       changed},
      {"deleted",
       {},
       false,
       [](R &, const std::string &s, const std::string &) { ASSERT_EQ(unlink(s.c_str()), 0); },
       {0},
       {"DEBUG", "file_change", "File removed, shutting down"},
       1,
       nullptr},
      {"renamed away in its directory",
       {},
       false,
       [](R &, const std::string &s, const std::string &d) {
         ASSERT_EQ(rename(s.c_str(), (d + "/settings.old").c_str()), 0);
       },
       {0},
       {"DEBUG", "file_change", "File removed, shutting down"},
       1,
       nullptr},
      {"moved out to another directory",
       {},
       false,
       [](R &, const std::string &s, const std::string &d) {
         // Unlike a deletion or a rename within the directory, which end with 0, a move to another
         // directory counts as an unexpected event and ends with 75.
         ASSERT_EQ(rename(s.c_str(), (d + "/other/settings.json").c_str()), 0);
       },
       {75},
       {"WARN", "file_change",
        "unexpected file event enum num: G_FILE_MONITOR_EVENT_MOVED_OUT(10), exiting"},
       1,
       nullptr},
      {"made unreadable",
       {},
       true,
       [](R &, const std::string &s, const std::string &) {
         // Content and mode 0 arrive together through the rename. A chmod alone would be an
         // attribute event, which triggers no reading, and the service would go on running.
         ASSERT_TRUE(tbtest::replace_by_rename(s, R"({"Value": 2})", "", 0));
       },
       {1},
       {"ERROR", "file_change", "Error reading file: unable to open"},
       1,
       nullptr},
      {"deleted and created again by a tool",
       {},
       false,
       [](R &, const std::string &s, const std::string &) {
         ASSERT_EQ(unlink(s.c_str()), 0);
         ASSERT_TRUE(tbtest::write_file(s, R"({"Value": 2})"));
       },
       /* A file back at the path within the grace period is a change. */
       {75},
       {"INFO", "file_change", "Couldn't apply new settings at runtime. Restarting to apply them."},
       1,
       nullptr},
  };

  const tbtest::Env base_env = env_;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    env_ = base_env;
    for (const auto &[name, value] : c.env)
      set_env(name, value);
    // Earlier rows may have left the file unreadable, replaced or gone. Unlinking needs rights on
    // the directory, not on the file, so this clears all of these before the fresh copy is
    // written.
    unlink(settings_.c_str());
    ASSERT_TRUE(tbtest::write_file(settings_, R"({"Value": 1, "Name": "first"})"));
    Service service;
    tbtest::NotifySocket notify(dir_.file("notify-s" + std::to_string(&c - cases.data())));
    tbtest::ChildOptions o = options(&notify);
    o.drop_dac = c.without_dac;
    ASSERT_TRUE(service.start({test_service(), settings_}, o));
    // The change must come after the idle re-read; otherwise that re-read could pick up the new
    // content itself and the line counts would no longer fit.
    ASSERT_TRUE(service.wait_log("DEBUG", "file_change", "No difference in json files"))
        << service.err();
    // Lines such as the INFO about a missing validator can already appear during start-up. Rows
    // that exit must show more of them than counted here.
    const int before = service.count_log(c.line.level, c.line.function, c.line.message);

    c.change(*this, settings_, dir_.path());

    if (c.exit_codes.empty()) {
      if (c.line_times > 0) {
        EXPECT_TRUE(service.wait_log(c.line.level, c.line.function, c.line.message,
                                     c.line_times))
            << service.err();
      } else {
        // An applied change is proved by the callback's own output, since its row has no log line
        // to wait for.
        EXPECT_TRUE(service.wait_out("test-service: apply true")) << service.err();
      }
      /* The held document, as the service sees it. */
      const int statuses = tbtest::count(service.out(), "test-service: status");
      EXPECT_TRUE(service.signal(SIGUSR2));
      ASSERT_TRUE(service.wait_out("test-service: status", statuses + 1));
      // The document the service prints must be the one the row expects, whether it was replaced
      // or kept.
      EXPECT_NE(service.out().find(std::string("test-service: status ") + c.held),
                std::string::npos)
          << service.out();
      // The file is compared as a whole, with apply_calls at 1 if the apply callback ran and 0 if
      // not. For a replaced file it reads {"apply_calls": 1, "settings":
      // {"Name":"second","Value":2}}, so several file events for one change must not lead to a
      // second call.
      EXPECT_EQ(compact(read_file(dir_.file("tbtestsvc.json"))),
                compact(std::string(R"({"apply_calls": )") +
                        (service.out().find("apply true") != std::string::npos ? "1" : "0") +
                        R"(, "settings": )" + c.held + "}"));
      EXPECT_TRUE(service.signal(SIGTERM));
      EXPECT_EQ(service.wait_exit(), 0);
    } else {
      const int code = service.wait_exit();
      EXPECT_NE(std::find(c.exit_codes.begin(), c.exit_codes.end(), code), c.exit_codes.end())
          << code << "\n" << service.err();
      if (c.exit_codes.size() == 1) {
        EXPECT_GT(service.count_log(c.line.level, c.line.function, c.line.message), before)
            << service.err();
      }
    }
    // Counted after the exit, so a reload that announced readiness a second time would be noticed.
    EXPECT_EQ(notify.count("READY=1"), 1);
  }
}

TEST_F(RuntimeTest, ApplyTrueThenFalse) {
  // The answers of the apply callback in the order of its calls: the first change is taken at run
  // time, the second is not.
  set_env("TB_TEST_APPLY", "true,false");
  start_running();
  ASSERT_TRUE(tbtest::write_file(settings_, R"({"Value": 2})"));
  ASSERT_TRUE(service_.wait_out("test-service: apply true {\"Value\":2}"));
  EXPECT_EQ(held_settings(), R"({"Value":2})");
  /* The new document is now the one compared against. */
  ASSERT_TRUE(tbtest::write_file(settings_, R"({ "Value" : 2 })"));
  // The new text differs from the last in white space alone. Had the service still compared with
  // the document from its start, this would have been a difference and a second apply call.
  ASSERT_TRUE(service_.wait_log("DEBUG", "file_change", "No difference in json files", 2));
  ASSERT_TRUE(tbtest::write_file(settings_, R"({"Value": 3})"));
  // The refused apply ends the service with 75, the code on which the clock service's unit file
  // forces a restart.
  EXPECT_EQ(wait_exit(), 75);
  EXPECT_NE(service_.out().find("test-service: apply false {\"Value\":3}"), std::string::npos);
  EXPECT_TRUE(service_.has_log("INFO", "file_change", "Couldn't apply new settings at runtime."));
}

TEST_F(RuntimeTest, ValidateMessageFromTheServiceEndsItWithOne) {
  // The SIGUSR2 callback of the test service reports a validation error by itself, outside any
  // re-read. The running service must end with 1, just as for a rejected file.
  set_env("TB_TEST_USR2", "validate_message");
  start_running();
  EXPECT_TRUE(service_.signal(SIGUSR2));
  EXPECT_EQ(wait_exit(), 1);
  EXPECT_TRUE(service_.has_log("ERROR", "parse_error", "Error validating: reported by the service"));
}

/* ---- defaults file ----------------------------------------------------- */

TEST_F(RuntimeTest, DefaultsFileChangesRestartTheService) {
  struct Case {
    const char *name;
    // Receives the defaults file and the directory it lies in, so that a change can also begin in
    // the subdirectory.
    std::function<void(const std::string &defaults, const std::string &dir)> change;
    int exit_code;
    LogLine line;
  };
  // Unlike settings, defaults are not compared: a write, a rename or a move onto the path ends the
  // service with 75, although the text is the same. Only a file that stays away leads to exit code
  // 1.
  const std::vector<Case> cases = {
      {"changed in place, same content",
       [](const std::string &f, const std::string &) { ASSERT_TRUE(tbtest::write_file(f, kDefaults)); }, 75,
       {"WARN", "react_to_file_change_default",
        "File event G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT (1), restarting service."}},
      {"replaced by an atomic rename",
       [](const std::string &f, const std::string &) { ASSERT_TRUE(tbtest::replace_by_rename(f, kDefaults)); }, 75,
       {"WARN", "react_to_file_change_default",
        "File event G_FILE_MONITOR_EVENT_RENAMED (8), restarting service."}},
      {"moved in from another directory",
       [](const std::string &f, const std::string &d) {
         // Written outside the directory of the defaults file first, so the rename is what the
         // service reacts to and the event is a move in.
         ASSERT_TRUE(tbtest::write_file(d + "/other/defaults.json", kDefaults));
         ASSERT_EQ(rename((d + "/other/defaults.json").c_str(), f.c_str()), 0);
       },
       75,
       {"WARN", "react_to_file_change_default",
        "File event G_FILE_MONITOR_EVENT_MOVED_IN (9), restarting service."}},
      {"deleted and written again at once",
       [](const std::string &f, const std::string &) {
         ASSERT_EQ(unlink(f.c_str()), 0);
         // The file is back long before the 100 ms of the grace period are over, so the finished
         // write decides the outcome: 75 instead of 1.
         ASSERT_TRUE(tbtest::write_file(f, kDefaults));
       },
       75,
       {"WARN", "react_to_file_change_default",
        "File event G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT (1), restarting service."}},
      {"deleted",
       [](const std::string &f, const std::string &) { ASSERT_EQ(unlink(f.c_str()), 0); }, 1,
       {"ERROR", "react_to_file_timeout", "Default setting was deleted, Exit mainloop"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The deletion and rename rows leave different files behind, or none, so each row begins with
    // a newly written one.
    unlink(defaults_.c_str());
    ASSERT_TRUE(tbtest::write_file(defaults_, kDefaults));
    Service service;
    ASSERT_TRUE(service.start({test_service(), settings_}, options()));
    ASSERT_TRUE(service.wait_log("DEBUG", "file_change", "No difference in json files"))
        << service.err();
    // Taken before the change, so the time measured to the exit cannot come out shorter than the
    // grace period itself.
    const auto changed_at = Clock::now();
    c.change(defaults_, dir_.path());
    EXPECT_EQ(service.wait_exit(), c.exit_code) << service.err();
    EXPECT_TRUE(service.has_log(c.line.level, c.line.function, c.line.message)) << service.err();
    if (c.exit_code == 1) {
      EXPECT_GE(service.exit_time() - changed_at, milliseconds(100)) << "the grace period";
      EXPECT_TRUE(service.has_log("DEBUG", "react_to_file_change_default",
                                  "Default setting was deleted. Waiting 100millieseconds"));
    } else {
      // The error of the timer must be missing when the file came back or was never gone.
      EXPECT_FALSE(service.has_log("ERROR", "react_to_file_timeout", "Default setting"));
    }
  }
}

/* ---- systemd ----------------------------------------------------------- */

TEST_F(RuntimeTest, WatchdogSettingsThatAreRefused) {
  struct Case {
    const char *usec;
    std::vector<LogLine> lines;
  };
  // The first value is one microsecond short of ten seconds, and whole seconds are printed, hence
  // "9 secs". The second is not a number, so the check for a watchdog fails instead of reporting a
  // time.
  const std::vector<Case> cases = {
      {"9999999",
       {{"ERROR", "setup_watchdog", "Watchdog timeout to small, 9 secs (9999999 usecs)."},
        {"ERROR", "supermain", "Failed to setup watchdog."}}},
      {"ten seconds",
       {{"ERROR", "setup_watchdog", "Failed checking if watchdog is enabled, error code -"},
        {"ERROR", "supermain", "Failed to setup watchdog."}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.usec);
    set_env("WATCHDOG_USEC", c.usec);
    Service service;
    ASSERT_TRUE(service.start({test_service(), settings_}, with_watchdog_pid()));
    // A refused watchdog ends the start with 75, not with 1 as bad settings do.
    EXPECT_EQ(service.wait_exit(), 75) << service.err();
    for (const auto &l : c.lines)
      EXPECT_TRUE(service.has_log(l.level, l.function, l.message)) << l.message << service.err();
    EXPECT_EQ(notify_.count("READY=1"), 0) << "no readiness on a failed start";
  }
}

TEST_F(RuntimeTest, WatchdogOfTenSecondsGetsAKeepAliveEveryFive) {
  // Exactly ten seconds, the smallest timeout accepted: one microsecond less is refused in the
  // test above.
  set_env("WATCHDOG_USEC", "10000000");
  start_running(with_watchdog_pid());
  const auto ready_at = Clock::now();
  EXPECT_TRUE(service_.has_log("INFO", "setup_watchdog",
                               "Watchdog is enabled, timeout set to 10 seconds"));
  std::vector<Clock::time_point> ticks;
  ASSERT_TRUE(service_.wait_until(
      [&] {
        // Records the moment at which the poll first sees each keep-alive. The inner loop adds one
        // entry per message, so two that arrive between polls get nearly the same time instead of
        // one being lost.
        while (static_cast<int>(ticks.size()) < notify_.count("WATCHDOG=1"))
          ticks.push_back(Clock::now());
        return ticks.size() >= 2;
      }, 30000));
  /* Half the timeout; only bounds a loaded machine cannot break. */
  EXPECT_GE(ticks[0] - ready_at, milliseconds(3500));
  // The interval should be five seconds. The bounds of 3.5 and 9 seconds leave room for a slow
  // machine, yet an interval of the full ten seconds would fail.
  EXPECT_GE(ticks[1] - ticks[0], milliseconds(3500));
  EXPECT_LT(ticks[1] - ticks[0], milliseconds(9000));
  EXPECT_TRUE(service_.signal(SIGTERM));
  EXPECT_EQ(wait_exit(), 0);
  EXPECT_EQ(notify_.count("READY=1"), 1);
  EXPECT_NE(service_.out().find("watchdog_id 0"), std::string::npos);
}

TEST_F(RuntimeTest, NoWatchdogConfigured) {
  start_running();
  EXPECT_TRUE(service_.has_log("INFO", "setup_watchdog", "Watchdog is disabled"));
  /* READY=1 follows start. */
  const auto started = service_.out().find("test-service: start");
  EXPECT_NE(started, std::string::npos);
  EXPECT_TRUE(service_.signal(SIGTERM));
  EXPECT_EQ(wait_exit(), 0);
  EXPECT_EQ(notify_.count("READY=1"), 1);
  // Without a watchdog configured no keep-alive may be sent, though readiness still is.
  EXPECT_EQ(notify_.count("WATCHDOG=1"), 0);
}

/* ---- logging environment ---------------------------------------------- */

TEST_F(RuntimeTest, NeitherLoggingVariableGivesWarningsAndErrorsOnStandardError) {
  unset_env("GST_DEBUG");
  set_env("TB_TEST_USR2", "none");
  // Uses spawn instead of start_running, because start_running waits for a DEBUG line that is not
  // printed at the default threshold.
  spawn({settings_});
  ASSERT_TRUE(service_.wait_until([&] { return notify_.count("READY=1") == 1; }));
  EXPECT_TRUE(service_.signal(SIGUSR2));
  ASSERT_TRUE(service_.wait_log("WARN", "signal_sig_usr_2", "No SIGUSR2 signal handler registered"));
  // A lone brace is not valid JSON, so the re-read writes an ERROR line and the service exits with
  // 1. Together with the WARN line before, this shows both levels that must come through.
  ASSERT_TRUE(tbtest::write_file(settings_, "{"));
  EXPECT_EQ(wait_exit(), 1);
  EXPECT_TRUE(service_.has_log("ERROR", "file_change", "Error reading file: "));
  EXPECT_FALSE(service_.has_log("INFO", "supermain", "Starting with config"));
  // Searches the whole of standard error, so lines of any other source at these levels count as
  // well.
  EXPECT_EQ(service_.err().find(" INFO "), std::string::npos);
  EXPECT_EQ(service_.err().find(" DEBUG "), std::string::npos);
}

TEST_F(RuntimeTest, SysLogReceivesTheLinesWithTheirPriorities) {
  // The test needs to put its own socket in place of the system log inside a namespace. Where that
  // is not possible, it is skipped with the reason.
  if (const std::string why = tbtest::dev_log_unavailable(); !why.empty())
    GTEST_SKIP() << why;
  tbtest::DatagramSocket syslog_sink(dir_.file("log"));
  ASSERT_TRUE(syslog_sink.bound());
  unset_env("GST_DEBUG");
  // Level 4 lets INFO and everything more severe through and holds DEBUG back, which the count of
  // "Signaling systemd" confirms below.
  set_env("GST_SYS_LOG", "4");
  set_env("TB_TEST_USR2", "none");
  tbtest::ChildOptions o = options();
  o.dev_log = syslog_sink.path();
  spawn({settings_}, o);
  // Ends on an early exit too, so a namespace that could not be set up is reported at once and not
  // after the full wait.
  ASSERT_TRUE(service_.wait_until(
      [&] { return notify_.count("READY=1") == 1 || service_.exited(); }));
  ASSERT_FALSE(service_.exited()) << "could not set up the namespace: " << service_.err();
  EXPECT_TRUE(service_.signal(SIGUSR2));
  ASSERT_TRUE(service_.wait_until(
      [&] { return syslog_sink.count("No SIGUSR2 signal handler registered") == 1; }));
  ASSERT_TRUE(tbtest::write_file(settings_, "{"));
  EXPECT_EQ(service_.wait_exit(), 1);

  /* user facility (8) + LOG_INFO, LOG_WARNING, LOG_ERR */
  EXPECT_EQ(syslog_sink.count("Starting with config: " + settings_), 1);
  // A syslog message opens with facility plus severity in angle brackets: 8 + 6 = 14 for
  // information, 8 + 4 = 12 for a warning, 8 + 3 = 11 for an error.
  for (const auto &m : syslog_sink.messages()) {
    SCOPED_TRACE(m);
    if (m.find("Starting with config") != std::string::npos) {
      EXPECT_EQ(m.rfind("<14>", 0), 0u);
    }
    if (m.find("No SIGUSR2 signal handler registered") != std::string::npos) {
      EXPECT_EQ(m.rfind("<12>", 0), 0u);
    }
    if (m.find("Error reading file") != std::string::npos) {
      EXPECT_EQ(m.rfind("<11>", 0), 0u);
    }
    EXPECT_EQ(m.find("src/supermain"), std::string::npos) << "nothing but the message";
  }
  EXPECT_EQ(syslog_sink.count("Error reading file"), 1);
  EXPECT_EQ(syslog_sink.count("Signaling systemd"), 0) << "DEBUG is above the threshold";
  // With the system log chosen, the lines must go there instead of to standard error, not to both.
  EXPECT_EQ(service_.err().find("src/supermain"), std::string::npos) << service_.err();
}

/* ---- in-process: signal tables and the defaults timer ------------------ */

int handled = 0;
// GLib calls this from the main context's dispatch, not from the signal handler itself, so it may
// change a plain int. Returning G_SOURCE_CONTINUE keeps the source for the next signal.
gboolean count_signal(gpointer) noexcept {
  handled++;
  return G_SOURCE_CONTINUE;
}

// Tests the condition before each turn, so one that already holds returns true without touching
// the context. The iteration does not block, which lets the deadline work even when no event
// comes; the sleep of 1 ms keeps the loop from spinning.
bool pump_context_until(const std::function<bool()> &pred, int timeout_ms = kWaitMs) {
  const auto deadline = Clock::now() + milliseconds(timeout_ms);
  while (!pred()) {
    if (Clock::now() >= deadline)
      return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

TEST(SignalTable, SourcesHandleEverySignalUntilFreed) {
  // A signal number of 0 ends the table. signal_init fills an array of source ids in the same
  // order, closed by a 0, so ids[0] belongs to SIGUSR1 and ids[1] to SIGHUP.
  const SignalEntry table[] = {{SIGUSR1, count_signal}, {SIGHUP, count_signal}, {0, nullptr}};
  SignalContext ids = nullptr;
  ASSERT_TRUE(signal_init(table, &ids, nullptr));
  ASSERT_NE(ids, nullptr);
  EXPECT_NE(ids[0], 0u);
  EXPECT_NE(ids[1], 0u);
  EXPECT_EQ(ids[2], 0u);
  handled = 0;
  for (int i = 1; i <= 3; i++) {
    raise(SIGUSR1);
    // The next signal is raised after this one has been counted; raised together, they could be
    // merged and handled once.
    EXPECT_TRUE(pump_context_until([&] { return handled == i; }));
  }
  // Copied out first, because the array must not be read once signal_free has released it.
  const guint first = ids[0];
  signal_free(ids);
  EXPECT_EQ(g_main_context_find_source_by_id(nullptr, first), nullptr);
}

TEST(SignalTable, EmptyAndRefusedTables) {
  // A negative number ends the table as 0 does, so the SIGUSR1 entry after it is not installed.
  // The call still succeeds and hands out an array that has to be freed.
  const SignalEntry empty[] = {{-1, count_signal}, {SIGUSR1, count_signal}};
  SignalContext ids = nullptr;
  EXPECT_TRUE(signal_init(empty, &ids, nullptr));
  ASSERT_NE(ids, nullptr);
  EXPECT_EQ(ids[0], 0u);
  signal_free(ids);

  /* SIGPIPE cannot be a GLib signal source: refused, not a fatal critical. */
  const SignalEntry refused[] = {{SIGUSR2, count_signal}, {SIGPIPE, count_signal}, {0, nullptr}};
  ids = nullptr;
  EXPECT_FALSE(signal_init(refused, &ids, nullptr));
  ASSERT_NE(ids, nullptr);
  // On refusal the sources installed before the bad entry stay active and their ids stay in the
  // array. A caller therefore has to call signal_free after a failure too.
  const guint first = ids[0];
  EXPECT_NE(first, 0u);
  EXPECT_EQ(ids[1], 0u);
  EXPECT_NE(g_main_context_find_source_by_id(nullptr, first), nullptr);
  signal_free(ids);
  EXPECT_EQ(g_main_context_find_source_by_id(nullptr, first), nullptr);
}

// Returning G_SOURCE_REMOVE makes GLib destroy the source, while its id remains in the array of
// the signal table.
gboolean remove_itself(gpointer) noexcept { return G_SOURCE_REMOVE; }

TEST(SignalTable, FreeingAfterAHandlerRemovedItsSource) {
  // The default action for SIGWINCH is to ignore it, so raising it cannot end the test process.
  const SignalEntry table[] = {{SIGWINCH, remove_itself}, {0, nullptr}};
  SignalContext ids = nullptr;
  ASSERT_TRUE(signal_init(table, &ids, nullptr));
  const guint id = ids[0];
  raise(SIGWINCH);
  EXPECT_TRUE(pump_context_until([&] { return !g_main_context_find_source_by_id(nullptr, id); }));
  signal_free(ids); /* must not remove the source a second time */
}

// Calls the handler for the defaults file directly with chosen events, without a monitor or a
// child process. The context holds a loop that the handler quits and the fields the tests read
// afterwards: the exit code and the id of the grace timer.
class DefaultsHandler : public ::testing::Test {
protected:
  void SetUp() override {
    gst_init(nullptr, nullptr);
    ctx_.loop = g_main_loop_new(nullptr, FALSE);
    path_ = dir_.file("defaults.json");
    // The handler learns from this variable which path is the defaults file, so it must be set
    // before the first event.
    g_setenv("TAMBERLO_DEFAULTS_FILE", path_.c_str(), TRUE);
    file_.reset(g_file_new_for_path(path_.c_str()));
    other_.reset(g_file_new_for_path(dir_.file("elsewhere.json").c_str()));
  }
  void TearDown() override {
    /* Also drops the runtime's own state of the context. */
    super_context_destroy(&ctx_);
    g_unsetenv("TAMBERLO_DEFAULTS_FILE");
  }
  // The second file matters for a rename alone, where GLib passes the old name first and the new
  // name second.
  void event(GFileMonitorEvent e, GFile *file, GFile *other = nullptr) {
    tb::react_to_file_change_default(nullptr, file, other, e, &ctx_);
  }

  tbtest::TempDir dir_{"defaults"};
  std::string path_;
  SuperContext ctx_{};
  tb::GObjectPtr<GFile> file_, other_;
};

// Runs once from a timeout and gives control back to the test while the grace timer is still
// pending.
gboolean quit_loop(gpointer loop) noexcept {
  g_main_loop_quit(static_cast<GMainLoop *>(loop));
  return G_SOURCE_REMOVE;
}

TEST_F(DefaultsHandler, TwoDeletionsFiftyMillisecondsApartStartOneTimer) {
  // A value that the handler does not set itself, since its outcomes are 1 and 75. If it is still
  // 42, nothing has been decided.
  ctx_.exit_code = 42;
  const auto first = Clock::now();
  event(G_FILE_MONITOR_EVENT_DELETED, file_.get());
  const guint timer = ctx_.defaults_timeout_id;
  ASSERT_NE(timer, 0u);
  // Lets 50 of the 100 ms pass in the running loop before the second deletion is reported.
  g_timeout_add(50, quit_loop, ctx_.loop);
  g_main_loop_run(ctx_.loop);
  ASSERT_EQ(ctx_.exit_code, 42) << "the timer fired before the second deletion";
  event(G_FILE_MONITOR_EVENT_DELETED, file_.get());
  // The same id means that the first timer goes on counting. A restart would push the end to 150
  // ms, and a second timer would fire later on a file already dealt with.
  EXPECT_EQ(ctx_.defaults_timeout_id, timer) << "neither restarted nor doubled";
  g_main_loop_run(ctx_.loop); /* the timer quits it */
  EXPECT_GE(Clock::now() - first, milliseconds(100));
  EXPECT_EQ(ctx_.exit_code, 1);
  // The timer clears its own id when it fires; a stale id could later be used to remove a source
  // that no longer exists.
  EXPECT_EQ(ctx_.defaults_timeout_id, 0u);
  EXPECT_EQ(g_main_context_find_source_by_id(nullptr, timer), nullptr);
}

/* The grace is a bound both ways: not before 100 ms (above), and not
 * later either: GLib counts the timer from the context's time, which is at
 * most now. */
TEST_F(DefaultsHandler, GraceTimerIsDueWithinOneHundredMilliseconds) {
  event(G_FILE_MONITOR_EVENT_DELETED, file_.get());
  // Read after the event, so the time left can be 100 ms at most. The loop is not run here; the
  // due time of the source is examined instead, in microseconds.
  const gint64 now = g_get_monotonic_time();
  GSource *timer = g_main_context_find_source_by_id(nullptr, ctx_.defaults_timeout_id);
  ASSERT_NE(timer, nullptr);
  EXPECT_LE(g_source_get_ready_time(timer) - now, 100 * G_TIME_SPAN_MILLISECOND);
}

TEST_F(DefaultsHandler, EventsThatNeitherEndNorCancel) {
  ctx_.exit_code = 42;
  /* Another file moved in, a file created, attributes changed: nothing but
   * the DEBUG line. */
  event(G_FILE_MONITOR_EVENT_MOVED_IN, other_.get());
  event(G_FILE_MONITOR_EVENT_CREATED, file_.get());
  event(G_FILE_MONITOR_EVENT_ATTRIBUTE_CHANGED, file_.get());
  event(G_FILE_MONITOR_EVENT_CHANGED, file_.get());
  // Not a value of the enumeration; the handler must cope with events it has no name for.
  event(static_cast<GFileMonitorEvent>(99), file_.get());
  EXPECT_EQ(ctx_.exit_code, 42);
  EXPECT_EQ(ctx_.defaults_timeout_id, 0u);

  /* After a deletion, a rename onto the path cancels the timer. */
  event(G_FILE_MONITOR_EVENT_DELETED, file_.get());
  const guint timer = ctx_.defaults_timeout_id;
  ASSERT_NE(timer, 0u);
  event(G_FILE_MONITOR_EVENT_CREATED, file_.get());
  // A created file does not yet stop the countdown: the timer must still be the same one.
  EXPECT_EQ(ctx_.defaults_timeout_id, timer);
  // The defaults file is the second argument here, the new name of another file. A handler that
  // looked at the first argument alone would miss it and let the timer end the service with 1.
  event(G_FILE_MONITOR_EVENT_RENAMED, other_.get(), file_.get());
  EXPECT_EQ(ctx_.exit_code, 75);
  EXPECT_EQ(ctx_.defaults_timeout_id, 0u);
  EXPECT_EQ(g_main_context_find_source_by_id(nullptr, timer), nullptr);
}

/* The keep-alive timer as the runtime sets it up under a watchdog of 20 s:
 * ahead of every source of default priority, so that a service busy on its
 * loop still sends its keep-alives, and due at half the timeout (GLib puts
 * a seconds timer on a whole second, so up to one second later). */
TEST(Watchdog, KeepAliveRunsAheadOfTheServiceAtHalfTheTimeout) {
  gst_init(nullptr, nullptr);
  tbtest::ScopedEnv usec("WATCHDOG_USEC", "20000000");
  // The watchdog settings count only for the process they name, so the test names itself.
  tbtest::ScopedEnv pid("WATCHDOG_PID", std::to_string(getpid()));
  // With no socket set there is no one to notify, and the test sends nothing outside.
  tbtest::ScopedEnv notify("NOTIFY_SOCKET", std::nullopt);
  const gint32 id = tb::setup_watchdog();
  ASSERT_GT(id, 0);
  const gint64 now = g_get_monotonic_time();
  GSource *timer = g_main_context_find_source_by_id(nullptr, static_cast<guint>(id));
  ASSERT_NE(timer, nullptr);
  // In GLib a smaller number means a higher priority.
  EXPECT_LT(g_source_get_priority(timer), G_PRIORITY_DEFAULT);
  // Half of 20 seconds is 10, plus the one second GLib may add for whole-second timers.
  EXPECT_LE(g_source_get_ready_time(timer) - now, 11 * G_TIME_SPAN_SECOND);
  // The source sits in the default context, which later tests in this process share, so it is
  // taken out again.
  g_source_remove(static_cast<guint>(id));
}

TEST(EventNames, TableAndUnknownValues) {
  // The names cover the values 0 to 10. MOVED_OUT is 10, the last one, and 11 is the first value
  // that must give "unknown".
  EXPECT_EQ(eventstr_max, 11u);
  EXPECT_STREQ(tb::event_name(G_FILE_MONITOR_EVENT_MOVED_OUT), "G_FILE_MONITOR_EVENT_MOVED_OUT");
  EXPECT_STREQ(tb::event_name(eventstr_max), "unknown");
}

// The first call has to leave the context in a state the second can take: pointers it released
// must be null again. A context that was never filled is accepted as well.
TEST(SuperContextDestroy, ZeroFilledContextTwice) {
  SuperContext ctx{};
  super_context_destroy(&ctx);
  super_context_destroy(&ctx);
  EXPECT_EQ(ctx.settings, nullptr);
  EXPECT_EQ(db, nullptr);
}

/* ---- the reference clock service --------------------------------------- */

class NetclockService : public RuntimeTest {};

TEST_F(NetclockService, ServesTheClockAndChangesItsDscpAtRunTime) {
  gst_init(nullptr, nullptr);
  const int port = tbtest::unused_udp_port();
  ASSERT_NE(port, 0);
  // Replaces the settings written by the fixture, before the service is started, so the clock is
  // served on the chosen port from the beginning.
  ASSERT_TRUE(tbtest::write_file(settings_,
                 R"({"Type": "gstnet", "Port": )" + std::to_string(port) + R"(, "QoS": 10})"));
  spawn({settings_}, options(), env_or_empty("TB_NETCLOCK_SERVICE"));
  ASSERT_TRUE(service_.wait_until([&] { return notify_.count("READY=1") == 1; }))
      << service_.err();

  tb::GstObjectPtr<GstClock> client(gst_net_client_clock_new("probe", "127.0.0.1", port, 0));
  ASSERT_TRUE(client);
  // The client counts as synchronised once it has had answers, which proves that the provider is
  // reachable. It waits up to ten seconds.
  EXPECT_TRUE(gst_clock_wait_for_sync(client.get(), 10 * GST_SECOND))
      << "no answer from the clock service";

  // Asks for a status, waits until the file has content, and returns the parsed document, or null
  // if it did not parse. The file is deleted after reading, so that the next call cannot mistake
  // the old status for the new one.
  auto status = [&] {
    EXPECT_TRUE(service_.signal(SIGUSR2));
    std::string text;
    service_.wait_until([&] {
      text = read_file(dir_.file("netclock.json"));
      return !text.empty();
    });
    json_error_t error;
    tb::JsonPtr value(json_loads(text.c_str(), 0, &error));
    unlink((dir_.file("netclock.json")).c_str());
    return value;
  };
  tb::JsonPtr first = status();
  ASSERT_TRUE(first);
  EXPECT_EQ(json_integer_value(json_object_get(first.get(), "Port")), port);
  EXPECT_EQ(json_integer_value(json_object_get(first.get(), "QoS")), 10);
  EXPECT_TRUE(json_is_string(json_object_get(first.get(), "Started")));

  ASSERT_TRUE(tbtest::write_file(settings_,
                 R"({"Type": "gstnet", "Port": )" + std::to_string(port) + R"(, "QoS": 46})"));
  // Searches the raw text, because the count functions accept only lines from the runtime's own
  // source file, and this line is looked for without that condition.
  ASSERT_TRUE(service_.wait_until(
      [&] { return service_.err().find("DSCP changed to 46") != std::string::npos; }));
  tb::JsonPtr second = status();
  ASSERT_TRUE(second);
  EXPECT_EQ(json_integer_value(json_object_get(second.get(), "QoS")), 46);

  /* Another port, which the running provider cannot take: started again. */
  const int other_port = tbtest::unused_udp_port();
  // The two ports must differ, or the service would see no change and keep running until the wait
  // ran out.
  ASSERT_NE(other_port, port);
  ASSERT_TRUE(tbtest::write_file(settings_, R"({"Type": "gstnet", "Port": )" +
                                                std::to_string(other_port) + R"(, "QoS": 46})"));
  EXPECT_EQ(wait_exit(), 75) << service_.err();
}

TEST(NetclockUnit, PassesSystemdAnalyzeVerify) {
  const std::string unit_template = env_or_empty("TB_NETCLOCK_UNIT");
  const std::string service = env_or_empty("TB_NETCLOCK_SERVICE");
  gchar *analyze = g_find_program_in_path("systemd-analyze");
  if (!analyze)
    GTEST_SKIP() << "systemd-analyze is not installed";
  g_free(analyze);
  tbtest::TempDir dir("unit");
  std::string unit = read_file(unit_template);
  ASSERT_FALSE(unit.empty()) << unit_template;
  // The template holds a path that is filled in at installation. It is replaced by the built
  // program, since systemd-analyze also checks that the command exists.
  const std::string placeholder = "@libexecdir@/netclock-service";
  const auto pos = unit.find(placeholder);
  ASSERT_NE(pos, std::string::npos);
  unit.replace(pos, placeholder.size(), service);
  ASSERT_TRUE(tbtest::write_file(dir.file("netclock.service"), unit));

  const tbtest::ChildResult run =
      tbtest::Child::run({"systemd-analyze", "verify", "--man=no", dir.file("netclock.service")});
  const std::string output = run.out + run.err;
  // Exit code 127 is the usual sign that a program could not be run. That says nothing about the
  // unit, so the test is skipped and does not fail.
  if (!run.exited || run.exit_code == 127)
    GTEST_SKIP() << "systemd-analyze cannot run here: " << run.describe();
  if (output.find("Failed to initialize manager") != std::string::npos ||
      output.find("Failed to setup working directory") != std::string::npos)
    GTEST_SKIP() << "systemd-analyze cannot load units here: " << output;
  EXPECT_EQ(run.exit_code, 0) << output;
  // Warnings do not change the exit code, so any line that names the unit counts as a complaint.
  EXPECT_EQ(output.find("netclock.service"), std::string::npos) << output;
  // The unit has to agree with the exit codes of the runtime: 75 asks for a restart and must force
  // one, while 1 stands for settings that would fail again and must prevent it.
  for (const char *line :
       {"Type=notify", "Restart=on-failure", "RestartForceExitStatus=75",
        "RestartPreventExitStatus=1"})
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  const auto watchdog = unit.find("WatchdogSec=");
  ASSERT_NE(watchdog, std::string::npos);
  // The runtime refuses a watchdog below ten seconds, so a smaller value in the unit would keep
  // the service from starting. The number is read up to the first character that is no digit.
  EXPECT_GE(g_ascii_strtoll(unit.c_str() + watchdog + strlen("WatchdogSec="), nullptr, 10), 10);
}

} // namespace
