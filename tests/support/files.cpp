/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "files.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <glib.h>

namespace tbtest {

namespace {

::testing::AssertionResult failure(const char *what, const std::string &path) {
  return ::testing::AssertionFailure() << what << " " << path << ": " << std::strerror(errno);
}

::testing::AssertionResult write_fd(int fd, const std::string &path, const std::string &text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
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

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
  return remove(path);
}

} // namespace

TempDir::TempDir(const std::string &what) {
  const std::string pattern = "tbtest-" + what + "-" + std::to_string(getpid()) + "-XXXXXX";
  gchar *dir = g_dir_make_tmp(pattern.c_str(), nullptr);
  EXPECT_NE(dir, nullptr) << "cannot make a temporary directory " << pattern;
  path_ = dir ? dir : "/nonexistent";
  g_free(dir);
  (void)chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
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
  if (fstat(fd, &st) == 0 && (st.st_mode & 07777) != mode && fchmod(fd, mode) != 0) {
    const auto result = failure("chmod", path);
    close(fd);
    return result;
  }
  return write_fd(fd, path, text);
}

::testing::AssertionResult rewrite_in_place(const std::string &path, const std::string &text) {
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0)
    return failure("opening", path);
  return write_fd(fd, path, text);
}

::testing::AssertionResult replace_by_rename(const std::string &path, const std::string &text,
                                             const std::string &tmp, mode_t mode) {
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

std::string read_file(const std::string &path) {
  gchar *data = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(path.c_str(), &data, &size, nullptr))
    return {};
  std::string text(data, size);
  g_free(data);
  return text;
}

} // namespace tbtest
