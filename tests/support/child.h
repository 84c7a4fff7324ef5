/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Child processes of a test: a program started with an environment built
 * from scratch, its standard output and error on pipes read without
 * blocking, every wait bounded, and optionally the wiring systemd gives a
 * service (NOTIFY_SOCKET, WATCHDOG_PID), a private /dev/log, fewer
 * capabilities or another user. */
#ifndef TAMBERLO_TESTS_SUPPORT_CHILD_H
#define TAMBERLO_TESTS_SUPPORT_CHILD_H

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <climits>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tbtest {

using Clock = std::chrono::steady_clock;

/* Generous: a loaded CI machine may take seconds to start a process. */
constexpr int kWaitMs = 15000;
/* What wait_exit returns for a child still running at the deadline. */
constexpr int kStillRunning = INT_MIN;

using Env = std::map<std::string, std::string>;

/* What every child starts from: PATH, HOME, TMPDIR, LD_LIBRARY_PATH, the
 * sanitizers' options, the test's plugin registry and plugin path, no
 * other plugins and no colours; nothing else of the test's own
 * environment (G_DEBUG, GST_DEBUG, NOTIFY_SOCKET ...) leaks in. */
Env base_env();

struct ChildOptions {
  Env env;                   /* added to base_env (), replacing its values */
  std::string notify_socket; /* NOTIFY_SOCKET */
  bool watchdog_pid = false; /* WATCHDOG_PID: the child's own pid */
  std::string dev_log;       /* a datagram socket the child sees as /dev/log,
                              * in a private mount namespace (root only;
                              * see dev_log_unavailable ()) */
  bool drop_dac = false;     /* as root: without CAP_DAC_OVERRIDE and
                              * CAP_DAC_READ_SEARCH, so file modes bind it */
  uid_t uid = static_cast<uid_t>(-1); /* as root: run as this user ... */
  gid_t gid = static_cast<gid_t>(-1); /* ... and group */
  std::string cwd;           /* working directory; default: the test's */
};

/* How a child run to its end went (Child::run). */
struct ChildResult {
  bool exited = false; /* normal exit: exit_code is valid */
  int exit_code = -1;
  int term_signal = 0; /* killed by this signal */
  bool timed_out = false;
  std::string out, err;

  /* For test messages. */
  std::string describe() const;
};

class Child {
public:
  Child() = default;
  /* A child still running is killed (SIGKILL) and reaped. */
  ~Child();
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  ::testing::AssertionResult start(const std::vector<std::string> &argv,
                                   const ChildOptions &options = {});

  /* Runs argv to its end; SIGKILL after timeout_ms. */
  static ChildResult run(const std::vector<std::string> &argv, const ChildOptions &options = {},
                         int timeout_ms = kWaitMs);

  pid_t pid() const { return pid_; }
  ::testing::AssertionResult signal(int signum) const;

  /* Reads what the child writes and reaps it until pred holds or the time
   * is up; pred is tested at least every 20 ms. A child that has ended and
   * whose output is closed changes nothing more: the wait gives up a
   * second later (time for what it sent last to arrive), so that a test
   * of a service that died fails at once rather than at the deadline. */
  bool wait_until(const std::function<bool()> &pred, int timeout_ms = kWaitMs);
  /* The next line (of either stream, in the order they were read) that
   * pred accepts; each line is offered once, so successive waits see only
   * lines that came after. */
  bool wait_line(const std::function<bool(const std::string &)> &pred, int timeout_ms = kWaitMs,
                 std::string *ret_line = nullptr);
  bool wait_text(const std::string &text, int timeout_ms = kWaitMs);
  /* Keeps the pipes drained for ms: a pause that never blocks the child. */
  void pump(int ms) {
    (void)wait_for([] { return false; }, ms, false);
  }

  /* The exit code, -signal for a signal, or kStillRunning at the deadline;
   * returns once the child ended and its pipes are drained. */
  int wait_exit(int timeout_ms = kWaitMs);

  /* SIGTERM, then SIGKILL when it has not ended within grace_ms; the exit
   * value as wait_exit gives it. */
  int stop(int grace_ms = 3000);

  bool exited() const { return exited_; }
  bool exited_by_signal() const;
  /* The peak resident set of an ended child in KiB (its rusage), -1 while
   * it runs: what a service that has ended took at its most. */
  long max_rss_kib() const { return exited_ ? usage_.ru_maxrss : -1; }
  Clock::time_point start_time() const { return start_; }
  Clock::time_point exit_time() const { return exit_time_; }

  const std::string &out() const { return out_; }
  const std::string &err() const { return err_; }
  /* Both streams, for searching. */
  std::string output() const { return out_ + err_; }
  std::string describe() const;

private:
  bool wait_for(const std::function<bool()> &pred, int timeout_ms, bool give_up_after_exit);
  void read_available();
  void drain(int &fd, std::string &into, std::string &partial);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int status_ = 0;
  struct rusage usage_ {};
  bool exited_ = false;
  Clock::time_point start_, exit_time_;
  std::string out_, err_;
  std::string out_partial_, err_partial_;
  std::deque<std::string> lines_; /* complete lines not yet offered to wait_line */
};

/* "" when a child can be given a private /dev/log here (dev_log above),
 * else why not: for GTEST_SKIP. */
std::string dev_log_unavailable();

/* Counts the places where needle stands in haystack. */
int count(const std::string &haystack, const std::string &needle);

} // namespace tbtest

#endif
