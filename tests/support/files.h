/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Temporary directories and the ways a settings file changes in the field:
 * written, rewritten in place, replaced by a rename (from the same
 * directory or another one), appended to, deleted, or changed by a real
 * tool (cp, mv, install, sed -i ...). The file operations return an
 * AssertionResult, so that ASSERT_TRUE (write_file (...)) says what failed. */
#ifndef TAMBERLO_TESTS_SUPPORT_FILES_H
#define TAMBERLO_TESTS_SUPPORT_FILES_H

#include <sys/types.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child.h"

namespace tbtest {

/* A new directory below $TMPDIR (its name holds the pid), mode 0755 so that
 * a service running as another user reaches its files; removed with
 * everything below it on destruction. */
class TempDir {
public:
  explicit TempDir(const std::string &what = "test");
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  /* path()/name; the file need not exist. */
  std::string file(const std::string &name) const;
  /* Writes text to the file name (write_file below; a failure fails the
   * test) and returns its path. */
  std::string write(const std::string &name, const std::string &text, mode_t mode = 0644) const;
  /* Makes the subdirectory name and returns its path. */
  std::string mkdir(const std::string &name, mode_t mode = 0755) const;

private:
  std::string path_;
};

/* Creates the file or truncates it and writes text (same inode when it
 * existed), then sets mode. */
::testing::AssertionResult write_file(const std::string &path, const std::string &text,
                                      mode_t mode = 0644);
/* Truncates and writes an existing file: the same inode, never a new one. */
::testing::AssertionResult rewrite_in_place(const std::string &path, const std::string &text);
/* Writes text to tmp (by default path + ".new", in the same directory; give
 * a path in another directory of the same file system for a move) and
 * renames it onto path, as editors and configuration tools do. */
::testing::AssertionResult replace_by_rename(const std::string &path, const std::string &text,
                                             const std::string &tmp = "", mode_t mode = 0644);
::testing::AssertionResult append_file(const std::string &path, const std::string &text);
::testing::AssertionResult remove_file(const std::string &path);

/* Runs a real tool to its end (PATH is searched), as an administrator or a
 * configuration tool changes a file: run_tool ({"sed", "-i", "s/1/2/",
 * path}). Succeeds when it exits with 0; else says how it ended. */
::testing::AssertionResult run_tool(const std::vector<std::string> &argv, const std::string &cwd = "",
                                    int timeout_ms = kWaitMs);

/* Runs a real tool on a pseudo terminal, as an administrator uses an
 * editor: each step waits until the screen shows its text (or, for an
 * empty text, has been quiet for 100 ms), then types its keys. Succeeds
 * when the tool exits with 0 within timeout_ms. env: as ChildOptions::env,
 * TERM=vt100 unless given. */
struct TerminalStep {
  std::string wait_for;
  std::string keys;
};
::testing::AssertionResult run_on_terminal(const std::vector<std::string> &argv,
                                           const std::vector<TerminalStep> &steps,
                                           const Env &env = {}, int timeout_ms = kWaitMs);

/* A writable directory on another file system than dir ("/dev/shm" on
 * most machines), or "" when there is none. */
std::string other_file_system(const std::string &dir);

/* The file's bytes; "" when it cannot be read. */
std::string read_file(const std::string &path);

} // namespace tbtest

#endif
