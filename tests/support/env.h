/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Where the test runs: the source and build trees (set by tests/meson.build)
 * and environment variables changed for one scope. */
#ifndef TAMBERLO_TESTS_SUPPORT_ENV_H
#define TAMBERLO_TESTS_SUPPORT_ENV_H

#include <optional>
#include <string>

namespace tbtest {

/* The variable's value, "" when unset. */
std::string env_or_empty(const char *name);

/* A path below the source tree (TAMBERLO_SOURCE_ROOT) or the build tree
 * (TAMBERLO_BUILD_ROOT): "tests/data/netrecv_conf/defaults.json". */
std::string source_path(const std::string &relative);
std::string build_path(const std::string &relative);

/* Whether the tests (and so the library and services of this build) are
 * built with AddressSanitizer, which makes every process several times
 * slower: tests that repeat a case many times do it fewer times then. */
bool sanitizer_build();

/* Sets (or, with std::nullopt, unsets) one variable of this process for
 * the scope and restores what was there before. */
class ScopedEnv {
public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
  std::string name_;
  std::optional<std::string> old_;
};

} // namespace tbtest

#endif
