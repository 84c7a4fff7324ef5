/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "child.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <glib.h>

#ifndef TB_DEVLOG_RUN
#error "TB_DEVLOG_RUN must name the devlog-run program"
#endif

namespace tbtest {

namespace {

// Runs a program under test with its output on pipes and gives tests bounded waits for what it
// writes and how it ends. start builds all strings before fork, so that exec_child is left with
// wiring descriptors, dropping privileges and execve. The waits go through wait_for, which calls
// read_available in a loop: that drains both pipes and reaps the child, updating the state the
// predicates look at. Output is kept twice, whole in out_ and err_ for searching, and split into
// lines_, which wait_line uses up. run packs start, wait and kill into one call.
constexpr int kExitSkip = 77;

/* Formats a pid into buf without allocating: used between fork and exec. */
void format_pid(char *buf, pid_t pid) {
  char digits[16];
  int n = 0;
  // Digits come out lowest first (4207 gives 7, 0, 2, 4), so the second loop copies them
  // backwards.
  do {
    digits[n++] = static_cast<char>('0' + pid % 10);
    pid /= 10;
  } while (pid > 0);
  while (n > 0)
    *buf++ = digits[--n];
  *buf = '\0';
}

/* In the child, before exec: system calls only. */
[[noreturn]] void exec_child(const char *const *argv, char *const *envp, char *watchdog_var,
                             const ChildOptions &o, int out, int err) {
  // The descriptors passed in are close-on-exec, but the copies dup2 makes are not: the program
  // starts with 0, 1 and 2 only from this wiring.
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd >= 0)
    (void)dup2(null_fd, STDIN_FILENO);
  (void)dup2(out, STDOUT_FILENO);
  (void)dup2(err, STDERR_FILENO);
  // Failed preparation ends in 126 and a failed execve in 127, which the parent sees as ordinary
  // exit codes. _exit skips the exit handlers and stdio buffers copied from the test process.
  if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0)
    _exit(126);
  // The user is changed last: leaving uid 0 gives up the capabilities that the bounding set and
  // group calls need. Without root, drop_dac, uid and gid have no effect.
  if (geteuid() == 0) {
    /* Still root, so that the build tree stays reachable wherever it lies,
     * but file modes bind it after exec, as they bind a service's user. */
    if (o.drop_dac && (prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
                       prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0))
      _exit(126);
    if (o.gid != static_cast<gid_t>(-1) && (setgroups(0, nullptr) != 0 || setresgid(o.gid, o.gid, o.gid) != 0))
      _exit(126);
    if (o.uid != static_cast<uid_t>(-1) && setresuid(o.uid, o.uid, o.uid) != 0)
      _exit(126);
  }
  // Only the child knows its pid, and execve keeps it. The digits overwrite the NUL padding in the
  // child's own copy of the string.
  if (watchdog_var)
    format_pid(watchdog_var + std::strlen("WATCHDOG_PID="), getpid());
  execve(argv[0], const_cast<char *const *>(argv), envp);
  _exit(127);
}

} // namespace

Env base_env() {
  Env env;
  for (const char *name : {"PATH", "HOME", "TMPDIR", "LD_LIBRARY_PATH", "ASAN_OPTIONS",
                           "LSAN_OPTIONS", "UBSAN_OPTIONS", "GST_REGISTRY",
                           "GST_PLUGIN_SYSTEM_PATH_1_0"})
    if (const char *value = g_getenv(name))
      env[name] = value;
  if (!env.count("PATH"))
    env["PATH"] = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  // emplace keeps a value the loop has copied and adds this entry only when there was none.
  env.emplace("GST_PLUGIN_SYSTEM_PATH_1_0", "");
  env["GST_PLUGIN_PATH_1_0"] = "";
  env["GST_DEBUG_NO_COLOR"] = "1";
  return env;
}

std::string ChildResult::describe() const {
  // The timeout is tested first because such a run also ends by SIGKILL and would otherwise read
  // as "signal 9".
  const std::string how = timed_out ? "timed out"
                          : exited  ? "exit " + std::to_string(exit_code)
                                    : "signal " + std::to_string(term_signal);
  return how + "\n--- stdout ---\n" + out + "--- stderr ---\n" + err;
}

Child::~Child() {
  // Both conditions matter: kill with pid -1 would signal every process within reach, and the pid
  // of a reaped child may already belong to another process.
  if (pid_ > 0 && !exited_) {
    (void)kill(pid_, SIGKILL);
    (void)waitpid(pid_, nullptr, 0);
  }
  for (int fd : {out_fd_, err_fd_})
    if (fd >= 0)
      close(fd);
}

::testing::AssertionResult Child::start(const std::vector<std::string> &argv,
                                        const ChildOptions &options) {
  // pid_ stays set after the child has ended, so an object serves one process. After a failed
  // start it is still -1 and start may be called again.
  if (pid_ > 0)
    return ::testing::AssertionFailure() << "this Child has been started already";
  if (argv.empty())
    return ::testing::AssertionFailure() << "no program to start";

  std::vector<std::string> args;
  if (!options.dev_log.empty())
    args = {TB_DEVLOG_RUN, "--socket", options.dev_log, "--"};
  /* execve does not search PATH. */
  if (argv[0].find('/') == std::string::npos) {
    // The lookup uses the test's own PATH, not one given in options.env. A name that is not found
    // is passed on unchanged.
    gchar *found = g_find_program_in_path(argv[0].c_str());
    args.push_back(found ? found : argv[0]);
    g_free(found);
  } else {
    args.push_back(argv[0]);
  }
  args.insert(args.end(), argv.begin() + 1, argv.end());

  // Later writes win: options.env replaces base values, and notify_socket replaces a NOTIFY_SOCKET
  // from either.
  Env env = base_env();
  for (const auto &[name, value] : options.env)
    env[name] = value;
  if (!options.notify_socket.empty())
    env["NOTIFY_SOCKET"] = options.notify_socket;
  std::vector<std::string> entries;
  for (const auto &[name, value] : env)
    entries.push_back(name + "=" + value);
  /* Room for the pid, written in the child. */
  std::string watchdog_var = "WATCHDOG_PID=" + std::string(24, '\0');

  // Pointers are taken only once args and entries have stopped growing, since a reallocation would
  // move the strings and leave the pointers dangling.
  std::vector<const char *> cargv;
  for (const std::string &a : args)
    cargv.push_back(a.c_str());
  cargv.push_back(nullptr);
  std::vector<char *> envp;
  for (std::string &e : entries)
    envp.push_back(e.data());
  if (options.watchdog_pid)
    envp.push_back(watchdog_var.data());
  envp.push_back(nullptr);

  int out[2], err[2];
  // Close-on-exec keeps other programs the test starts from inheriting these ends; a stray write
  // end would hold back end of file.
  if (pipe2(out, O_CLOEXEC) != 0)
    return ::testing::AssertionFailure() << "pipe: " << std::strerror(errno);
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return ::testing::AssertionFailure() << "pipe: " << std::strerror(errno);
  }
  start_ = Clock::now();
  pid_ = fork();
  if (pid_ == 0)
    exec_child(cargv.data(), envp.data(), options.watchdog_pid ? watchdog_var.data() : nullptr,
               options, out[1], err[1]);
  // The parent must drop its write ends, or its reads would never see end of file and wait_exit
  // would last until its deadline.
  close(out[1]);
  close(err[1]);
  if (pid_ < 0) {
    close(out[0]);
    close(err[0]);
    return ::testing::AssertionFailure() << "fork: " << std::strerror(errno);
  }
  // Non-blocking reads let drain empty a pipe and return instead of hanging on a quiet child.
  out_fd_ = out[0];
  err_fd_ = err[0];
  (void)fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  (void)fcntl(err_fd_, F_SETFL, O_NONBLOCK);
  return ::testing::AssertionSuccess();
}

ChildResult Child::run(const std::vector<std::string> &argv, const ChildOptions &options,
                       int timeout_ms) {
  ChildResult result;
  Child child;
  // A failed start is reported through err alone: exited and timed_out stay false.
  if (auto started = child.start(argv, options); !started) {
    result.err = started.message();
    return result;
  }
  const int code = child.wait_exit(timeout_ms);
  // The second wait reaps the killed child and collects its last output, so the result still holds
  // what was written before the timeout.
  if (code == kStillRunning) {
    result.timed_out = true;
    (void)kill(child.pid_, SIGKILL);
    (void)child.wait_exit(kWaitMs);
  }
  if (child.exited_ && WIFEXITED(child.status_)) {
    result.exited = true;
    result.exit_code = WEXITSTATUS(child.status_);
  } else if (child.exited_ && WIFSIGNALED(child.status_)) {
    result.term_signal = WTERMSIG(child.status_);
  }
  result.out = child.out_;
  result.err = child.err_;
  return result;
}

::testing::AssertionResult Child::signal(int signum) const {
  // exited_ changes only when a wait reaps the child. One that died since then is still a zombie,
  // so its pid cannot have been reused.
  if (pid_ <= 0 || exited_)
    return ::testing::AssertionFailure() << "no running child to send signal " << signum << " to";
  if (kill(pid_, signum) != 0)
    return ::testing::AssertionFailure() << "kill " << pid_ << ": " << std::strerror(errno);
  return ::testing::AssertionSuccess();
}

void Child::drain(int &fd, std::string &into, std::string &partial) {
  if (fd < 0)
    return;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<size_t>(n));
      partial.append(buffer, static_cast<size_t>(n));
      // Only the unfinished tail stays in partial: "ab\ncd" queues "ab" and keeps "cd", and a
      // following "e\n" queues "cde".
      size_t start = 0;
      for (size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1)
        lines_.push_back(partial.substr(start, nl - start));
      partial.erase(0, start);
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    // End of file: fd refers to the member, so -1 here is what tells the waits that this stream is
    // finished. A last line without newline is queued too. On other errors, such as an empty pipe,
    // the descriptor stays open for the next round.
    if (n == 0) {
      close(fd);
      fd = -1;
      if (!partial.empty())
        lines_.push_back(partial);
      partial.clear();
    }
    return;
  }
}

void Child::read_available() {
  drain(out_fd_, out_, out_partial_);
  drain(err_fd_, err_, err_partial_);
  // wait4 also delivers the resource usage behind max_rss_kib. exit_time_ is the moment the exit
  // was noticed, slightly after it happened.
  if (!exited_ && pid_ > 0 && wait4(pid_, &status_, WNOHANG, &usage_) == pid_) {
    exited_ = true;
    exit_time_ = Clock::now();
  }
}

bool Child::wait_until(const std::function<bool()> &pred, int timeout_ms) {
  return wait_for(pred, timeout_ms, true);
}

bool Child::wait_for(const std::function<bool()> &pred, int timeout_ms, bool give_up_after_exit) {
  constexpr auto kAfterExit = std::chrono::milliseconds(1000);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Reading and testing come before the deadline check, so even a timeout of 0 gets one look at
    // the current state.
    read_available();
    if (pred())
      return true;
    const auto now = Clock::now();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    if (left <= 0)
      return false;
    // pump passes false here, so its pause lasts the full time even after the child has ended.
    if (give_up_after_exit && exited_ && out_fd_ < 0 && err_fd_ < 0 &&
        now - exit_time_ > kAfterExit)
      return false;
    pollfd fds[2];
    nfds_t n = 0;
    for (int fd : {out_fd_, err_fd_})
      if (fd >= 0)
        fds[n++] = {fd, POLLIN, 0};
    /* A short slice: the child's exit shows only through waitpid, and what
     * pred looks at (a socket, a file) may change meanwhile. Once both
     * pipes are closed nothing wakes the poll: the child is about to be
     * reaped, so look again soon. */
    (void)poll(fds, n, static_cast<int>(std::min<long long>(left, n ? 20 : 1)));
  }
}

bool Child::wait_line(const std::function<bool(const std::string &)> &pred, int timeout_ms,
                      std::string *ret_line) {
  return wait_until(
      [&] {
        // Rejected lines are dropped for good, while those behind a match stay queued. Lines read
        // during other waits are queued as well and can still be found here.
        while (!lines_.empty()) {
          std::string line = std::move(lines_.front());
          lines_.pop_front();
          if (pred(line)) {
            if (ret_line)
              *ret_line = std::move(line);
            return true;
          }
        }
        return false;
      },
      timeout_ms);
}

bool Child::wait_text(const std::string &text, int timeout_ms) {
  return wait_line([&](const std::string &l) { return l.find(text) != std::string::npos; },
                   timeout_ms);
}

int Child::wait_exit(int timeout_ms) {
  if (pid_ <= 0)
    return kStillRunning;
  // Waiting for both pipes to close as well makes sure the output is complete when the exit code
  // is returned.
  const bool done =
      wait_until([this] { return exited_ && out_fd_ < 0 && err_fd_ < 0; }, timeout_ms);
  /* A grandchild may hold the pipes open: the exit itself counts. */
  if (!done && !exited_)
    return kStillRunning;
  // Exit 3 gives 3 and SIGTERM gives -15; neither can collide with kStillRunning.
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -WTERMSIG(status_);
}

int Child::stop(int grace_ms) {
  if (pid_ <= 0)
    return kStillRunning;
  if (!exited_)
    (void)kill(pid_, SIGTERM);
  // For a child already reaped this returns the stored status. With the SIGKILL round, stop may
  // take twice grace_ms.
  const int code = wait_exit(grace_ms);
  if (code != kStillRunning)
    return code;
  (void)kill(pid_, SIGKILL);
  return wait_exit(grace_ms);
}

bool Child::exited_by_signal() const { return exited_ && WIFSIGNALED(status_); }

std::string Child::describe() const {
  const std::string how = !exited_                ? "still running"
                          : WIFEXITED(status_)   ? "exit " + std::to_string(WEXITSTATUS(status_))
                                                 : "signal " + std::to_string(WTERMSIG(status_));
  return how + "\n--- stdout ---\n" + out_ + "\n--- stderr ---\n" + err_;
}

std::string dev_log_unavailable() {
  // The static runs the check once per test process; later calls return the stored answer.
  static const std::string reason = [] {
    const ChildResult check = Child::run({TB_DEVLOG_RUN, "--check"});
    if (check.exited && check.exit_code == 0)
      return std::string();
    std::string why = check.err;
    if (const size_t at = why.find("SKIP: "); at != std::string::npos)
      why = why.substr(at + 6);
    while (!why.empty() && why.back() == '\n')
      why.pop_back();
    // Only the skip code counts as a reason to skip; any other failure is reported with its full
    // output instead.
    if (!(check.exited && check.exit_code == kExitSkip))
      why = "devlog-run --check failed: " + check.describe();
    return why.empty() ? std::string("no private /dev/log here") : why;
  }();
  return reason;
}

int count(const std::string &haystack, const std::string &needle) {
  // Matches may overlap, as the search resumes one character on: "aa" stands three times in
  // "aaaa".
  int n = 0;
  for (auto pos = haystack.find(needle); pos != std::string::npos;
       pos = haystack.find(needle, pos + 1))
    n++;
  return n;
}

} // namespace tbtest
