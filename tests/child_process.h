/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Runs a program to its end with a changed environment and collects what
 * it wrote and how it ended; used where process state is one-way. */
#ifndef TAMBERLO_TESTS_CHILD_PROCESS_H
#define TAMBERLO_TESTS_CHILD_PROCESS_H

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tbtest {

/* name -> value; std::nullopt removes the variable. */
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct ChildResult {
  bool exited = false;  /* normal exit: exit_code is valid */
  int exit_code = -1;
  int term_signal = 0;  /* killed by this signal */
  bool timed_out = false;
  std::string out, err;

  /* For test messages. */
  std::string describe() const;
};

/* Runs argv with the test's environment plus changes; kills it with SIGKILL
 * after timeout_ms. Never throws on a failing child; a spawn failure is
 * reported as exit_code -1 with the reason in err. */
ChildResult run_child(const std::vector<std::string> &argv, const EnvChanges &env,
                      int timeout_ms = 30000);

} // namespace tbtest

#endif
