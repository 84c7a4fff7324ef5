/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Helpers of the reliability tests: temporary directories, services run as
 * real child processes with their log on a pipe, bounded waits, and the
 * /proc figures of a running process. */
#ifndef TAMBERLO_TESTS_RELIABILITY_UTIL_H
#define TAMBERLO_TESTS_RELIABILITY_UTIL_H

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>
#include <glib/gstdio.h>

namespace rtest {

using Clock = std::chrono::steady_clock;

inline std::string source_root() {
  const char *root = g_getenv("TAMBERLO_SOURCE_ROOT");
  return root ? root : ".";
}

inline std::string build_root() {
  const char *root = g_getenv("TAMBERLO_BUILD_ROOT");
  return root ? root : ".";
}

inline std::string netclock_service_path() { return build_root() + "/examples/netclock-service"; }
/* The environment of a service under test: no plugins (none is needed,
 * and loading them only costs time and their own leaks) and so a plugin
 * registry of its own in dir. */
inline std::map<std::string, std::string> service_env(const std::string &dir) {
  return {{"GST_PLUGIN_SYSTEM_PATH_1_0", ""},
          {"GST_PLUGIN_PATH_1_0", ""},
          {"GST_REGISTRY", dir + "/registry.bin"},
          {"GST_DEBUG_NO_COLOR", "1"}};
}

inline std::map<std::string, std::string> service_env(const std::string &dir,
                                                      const std::map<std::string, std::string> &extra) {
  std::map<std::string, std::string> env = service_env(dir);
  for (const auto &kv : extra)
    env[kv.first] = kv.second;
  return env;
}

inline std::string fixture_defaults() { return source_root() + "/tests/data/reliability/defaults.json"; }

/* A mkdtemp directory, removed with its files (one level) at the end. */
class TempDir {
public:
  TempDir() {
    gchar *dir = g_dir_make_tmp("tamberlo-rel-XXXXXX", nullptr);
    path_ = dir ? dir : "";
    g_free(dir);
  }
  ~TempDir() {
    if (DIR *d = opendir(path_.c_str())) {
      while (dirent *e = readdir(d)) {
        const std::string entry = path_ + "/" + e->d_name;
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 &&
            unlink(entry.c_str()) != 0)
          (void)rmdir(entry.c_str());
      }
      closedir(d);
    }
    (void)rmdir(path_.c_str());
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

inline bool write_file(const std::string &path, const std::string &text) {
  return g_file_set_contents(path.c_str(), text.data(), static_cast<gssize>(text.size()), nullptr);
}

/* Rewrites the file in place: same inode, truncated and written. */
inline bool rewrite_in_place(const std::string &path, const std::string &text) {
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0)
    return false;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return close(fd) == 0;
}

/* Writes a new file as tmp (same file system) and renames it onto path. */
inline bool replace_by_rename(const std::string &path, const std::string &text,
                              const std::string &tmp) {
  return write_file(tmp, text) && rename(tmp.c_str(), path.c_str()) == 0;
}
inline bool replace_by_rename(const std::string &path, const std::string &text) {
  return replace_by_rename(path, text, path + ".new");
}

inline std::string read_file(const std::string &path) {
  gchar *data = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(path.c_str(), &data, &size, nullptr))
    return {};
  std::string text(data, size);
  g_free(data);
  return text;
}

/* A child process with its standard error (and output) on a pipe. */
class Child {
public:
  using Env = std::map<std::string, std::string>;

  /* Starts argv with this process's environment (sanitizer options and
   * the like), less what would change a service's behaviour, plus env.
   * before_exec runs in the child. */
  bool start(const std::vector<std::string> &argv, const Env &env,
             const std::function<bool()> &before_exec = nullptr) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
      return false;
    Env merged;
    for (char **e = environ; *e; ++e) {
      const std::string entry(*e);
      const size_t eq = entry.find('=');
      const std::string name = entry.substr(0, eq);
      if (eq == std::string::npos || name.rfind("GST_", 0) == 0 || name.rfind("TAMBERLO_", 0) == 0 ||
          name == "NOTIFY_SOCKET" || name.rfind("WATCHDOG_", 0) == 0 || name == "STATUS_DIR")
        continue;
      merged[name] = entry.substr(eq + 1);
    }
    for (const auto &kv : env)
      merged[kv.first] = kv.second;
    std::vector<std::string> env_text;
    for (const auto &kv : merged)
      env_text.push_back(kv.first + "=" + kv.second);
    std::vector<char *> cargv, cenv;
    for (const auto &a : argv)
      cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto &e : env_text)
      cenv.push_back(const_cast<char *>(e.c_str()));
    cenv.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0)
      return false;
    if (pid_ == 0) {
      dup2(fds[1], STDERR_FILENO);
      dup2(fds[1], STDOUT_FILENO);
      const int null_fd = open("/dev/null", O_RDONLY);
      if (null_fd >= 0)
        dup2(null_fd, STDIN_FILENO);
      if (before_exec && !before_exec())
        _exit(126);
      execve(cargv[0], cargv.data(), cenv.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
    (void)fcntl(out_, F_SETFL, O_NONBLOCK);
    return true;
  }

  ~Child() {
    if (pid_ > 0 && !reaped_) {
      (void)kill(pid_, SIGKILL);
      (void)waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0)
      close(out_);
  }

  pid_t pid() const { return pid_; }
  /* Everything read so far. */
  const std::string &output() const { return all_; }

  bool signal(int signum) const { return pid_ > 0 && !reaped_ && kill(pid_, signum) == 0; }

  /* Reads lines until pred accepts one or the deadline passes. */
  bool wait_line(const std::function<bool(const std::string &)> &pred, double seconds,
                 std::string *ret_line = nullptr) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      size_t nl;
      /* scanned_: what was searched for a line end already, so that a long
       * line arriving in many reads is not searched again and again. */
      /* Lines are taken from head; the buffer is shortened once per read. */
      size_t head = 0;
      bool found = false;
      while (!found && (nl = pending_.find('\n', std::max(head, scanned_))) != std::string::npos) {
        const std::string line = pending_.substr(head, nl - head);
        head = nl + 1;
        if (pred(line)) {
          found = true;
          if (ret_line)
            *ret_line = line;
        }
      }
      pending_.erase(0, head);
      scanned_ = found ? 0 : pending_.size();
      if (found)
        return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || !read_some(static_cast<int>(left.count())))
        return false;
    }
  }

  bool wait_text(const std::string &text, double seconds) {
    return wait_line([&](const std::string &l) { return l.find(text) != std::string::npos; },
                     seconds);
  }

  /* Waits for the exit; returns the exit code, or -1 on a signal or time-out. */
  int wait_exit(double seconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (!reaped_) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        status_ = status;
        break;
      }
      if (Clock::now() >= deadline)
        return -1;
      (void)read_some(10);
    }
    while (read_some(0)) {
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

  bool exited_by_signal() const { return reaped_ && WIFSIGNALED(status_); }

private:
  /* False on end of file or when nothing came within timeout_ms. */
  bool read_some(int timeout_ms) {
    if (out_ < 0)
      return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
      return false;
    char buf[65536];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0)
      return false;
    pending_.append(buf, static_cast<size_t>(n));
    all_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string pending_;
  size_t scanned_ = 0;
  std::string all_;
};

/* Open descriptors of a process. */
inline int open_fds(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR *d = opendir(dir.c_str());
  if (!d)
    return -1;
  int n = 0;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] != '.')
      ++n;
  }
  closedir(d);
  return n;
}

/* A "Vm..." figure of a process's status in KiB: VmRSS, VmHWM. */
inline long status_kib(pid_t pid, const char *field) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find(std::string(field) + ":");
  return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + std::strlen(field) + 1, nullptr, 10);
}

/* AddressSanitizer keeps freed memory in quarantine and adds its shadow:
 * the memory figures of such a build say nothing about leaks. */
inline bool uses_asan(pid_t pid) {
  return read_file("/proc/" + std::to_string(pid) + "/maps").find("libasan") != std::string::npos;
}

/* Resident set of a process in KiB. */
inline long rss_kib(pid_t pid) { return status_kib(pid, "VmRSS"); }

} // namespace rtest

#endif
