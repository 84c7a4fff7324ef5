/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "files.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <glib.h>

namespace tbtest {

namespace {

::testing::AssertionResult failure(const char *what, const std::string &path) {
  // Reads errno, so it must be called before any other call can change it.
  return ::testing::AssertionFailure() << what << " " << path << ": " << std::strerror(errno);
}

::testing::AssertionResult write_fd(int fd, const std::string &path, const std::string &text) {
  // write may take fewer bytes than asked, so done advances until the whole text is out. An empty
  // text writes nothing. The descriptor is taken over and closed on success and failure alike.
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      // Built before close, which could overwrite errno.
      const auto result = failure("writing", path);
      close(fd);
      return result;
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0)
    return failure("closing", path);
  return ::testing::AssertionSuccess();
}

// Called by nftw for each entry; remove handles files and empty directories, and a nonzero result
// stops the walk.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
  return remove(path);
}

} // namespace

TempDir::TempDir(const std::string &what) {
  const std::string pattern = "tbtest-" + what + "-" + std::to_string(getpid()) + "-XXXXXX";
  gchar *dir = g_dir_make_tmp(pattern.c_str(), nullptr);
  EXPECT_NE(dir, nullptr) << "cannot make a temporary directory " << pattern;
  // A failed creation leaves this placeholder, so path_ is never empty and the destructor knows
  // there is nothing to delete.
  path_ = dir ? dir : "/nonexistent";
  g_free(dir);
  (void)chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  // FTW_DEPTH visits a directory after its contents, so it is empty when remove reaches it.
  // FTW_PHYS does not follow symbolic links, so what they point to outside the directory stays.
  if (path_ != "/nonexistent")
    (void)nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::file(const std::string &name) const { return path_ + "/" + name; }

std::string TempDir::write(const std::string &name, const std::string &text, mode_t mode) const {
  const std::string path = file(name);
  EXPECT_TRUE(write_file(path, text, mode));
  return path;
}

std::string TempDir::mkdir(const std::string &name, mode_t mode) const {
  const std::string dir = file(name);
  // The umask may clear bits of the mode given here, hence the chmod that follows.
  EXPECT_EQ(::mkdir(dir.c_str(), mode), 0) << dir << ": " << std::strerror(errno);
  (void)chmod(dir.c_str(), mode);
  return dir;
}

::testing::AssertionResult run_tool(const std::vector<std::string> &argv, const std::string &cwd,
                                    int timeout_ms) {
  ChildOptions options;
  options.cwd = cwd;
  const ChildResult result = Child::run(argv, options, timeout_ms);
  if (result.exited && result.exit_code == 0)
    return ::testing::AssertionSuccess();
  std::string command;
  for (const std::string &a : argv)
    command += (command.empty() ? "" : " ") + a;
  return ::testing::AssertionFailure() << command << ": " << result.describe();
}

::testing::AssertionResult write_file(const std::string &path, const std::string &text,
                                      mode_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0)
    return failure("opening", path);
  /* Only where the mode differs (umask, an older file): a needless chmod
   * is one more event for a service that watches the file. */
  struct stat st;
  // The mask drops the file type bits: a regular file's 0100644 becomes 0644, equals the default
  // mode and needs no fchmod.
  if (fstat(fd, &st) == 0 && (st.st_mode & 07777) != mode && fchmod(fd, mode) != 0) {
    const auto result = failure("chmod", path);
    close(fd);
    return result;
  }
  return write_fd(fd, path, text);
}

::testing::AssertionResult rewrite_in_place(const std::string &path, const std::string &text) {
  // Without O_CREAT a missing file is a failure instead of a new inode.
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0)
    return failure("opening", path);
  return write_fd(fd, path, text);
}

::testing::AssertionResult replace_by_rename(const std::string &path, const std::string &text,
                                             const std::string &tmp, mode_t mode) {
  // The text is completely written and closed under the staged name before the rename, so a reader
  // of path finds either the old file or the whole new one. rename cannot cross file systems,
  // which limits where tmp may lie.
  const std::string staged = tmp.empty() ? path + ".new" : tmp;
  if (auto written = write_file(staged, text, mode); !written)
    return written;
  if (rename(staged.c_str(), path.c_str()) != 0)
    return failure(("renaming " + staged + " onto").c_str(), path);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult append_file(const std::string &path, const std::string &text) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0)
    return failure("opening", path);
  return write_fd(fd, path, text);
}

::testing::AssertionResult remove_file(const std::string &path) {
  if (unlink(path.c_str()) != 0)
    return failure("removing", path);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult run_on_terminal(const std::vector<std::string> &argv,
                                           const std::vector<TerminalStep> &steps, const Env &env,
                                           int timeout_ms) {
  if (argv.empty())
    return ::testing::AssertionFailure() << "no program to run";
  // Looked up in this process's PATH, not in one passed through env. This and the building of the
  // argument arrays happen before the fork, so the child has only to call execve.
  gchar *found = g_find_program_in_path(argv[0].c_str());
  if (!found)
    return ::testing::AssertionFailure() << argv[0] << " is not installed";
  const std::string program = found;
  g_free(found);
  // Later assignments win: the base environment first, then TERM, then the caller's entries, which
  // may replace either.
  Env all = base_env();
  all["TERM"] = "vt100";
  for (const auto &[name, value] : env)
    all[name] = value;
  std::vector<std::string> entries;
  for (const auto &[name, value] : all)
    entries.push_back(name + "=" + value);
  // These arrays point into the strings of argv and entries, so entries must be complete before
  // the pointers are taken and stay unchanged until the fork.
  std::vector<char *> cargv, envp;
  for (const std::string &a : argv)
    cargv.push_back(const_cast<char *>(a.c_str()));
  cargv.push_back(nullptr);
  for (std::string &e : entries)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  // 24 rows by 80 columns.
  struct winsize size = {24, 80, 0, 0};
  int terminal = -1;
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, &size);
  if (pid < 0)
    return ::testing::AssertionFailure() << "forkpty: " << std::strerror(errno);
  if (pid == 0) {
    // Returns only on failure. _exit then ends the child without running the exit handlers or
    // flushing the stdio buffers copied from the test process.
    execve(program.c_str(), cargv.data(), envp.data());
    _exit(127);
  }
  // One deadline covers all steps and the final wait for the exit, not each step separately.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string screen;
  /* True when something arrived within ms. */
  auto read_screen = [&](int ms) {
    pollfd p{terminal, POLLIN, 0};
    // False means silence for ms, a failed poll or, below, a terminal the program has closed.
    if (poll(&p, 1, ms) <= 0)
      return false;
    char buffer[4096];
    const ssize_t n = read(terminal, buffer, sizeof buffer);
    if (n <= 0)
      return false;
    screen.append(buffer, static_cast<size_t>(n));
    return true;
  };
  std::string missed;
  for (const TerminalStep &step : steps) {
    if (step.wait_for.empty()) {
      while (Clock::now() < deadline && read_screen(100)) {
      }
    } else {
      // Searches everything gathered since the last keys, so a text split over two reads is still
      // found. The bytes are raw, with the terminal's escape sequences among them.
      while (screen.find(step.wait_for) == std::string::npos && Clock::now() < deadline)
        (void)read_screen(20);
      if (screen.find(step.wait_for) == std::string::npos) {
        missed = step.wait_for;
        break;
      }
    }
    // Forgotten before typing, so that the next step cannot match text this step has already seen.
    screen.clear();
    if (write(terminal, step.keys.data(), step.keys.size()) < 0)
      break;
  }
  int status = 0;
  bool timed_out = false;
  // Output is still read while waiting, because a program blocks in write once the terminal's
  // buffer is full. After a missed text the deadline has already passed, so a program still
  // running is killed at once.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      (void)kill(pid, SIGKILL);
      (void)waitpid(pid, &status, 0);
      timed_out = true;
      break;
    }
    (void)read_screen(20);
  }
  close(terminal);
  // Reported ahead of the status, since a missed text usually ends in a timeout too and says more
  // about the cause.
  if (!missed.empty())
    return ::testing::AssertionFailure() << argv[0] << " never showed \"" << missed << "\"";
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return ::testing::AssertionFailure()
           << argv[0] << " ended with status " << status << (timed_out ? " (timed out)" : "");
  return ::testing::AssertionSuccess();
}

std::string other_file_system(const std::string &dir) {
  struct stat here, there;
  if (stat(dir.c_str(), &here) != 0)
    return "";
  // Tried in this order; a differing st_dev is what marks another file system.
  for (const char *candidate : {"/dev/shm", "/run/shm", "/tmp", "/var/tmp"}) {
    if (stat(candidate, &there) == 0 && S_ISDIR(there.st_mode) && there.st_dev != here.st_dev &&
        access(candidate, W_OK) == 0)
      return candidate;
  }
  return "";
}

std::string read_file(const std::string &path) {
  gchar *data = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(path.c_str(), &data, &size, nullptr))
    return {};
  // Built with the size, so NUL bytes in the file are kept.
  std::string text(data, size);
  g_free(data);
  return text;
}

} // namespace tbtest
