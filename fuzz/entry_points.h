/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Entry points shared by the fuzz targets and the unit test that replays
 * their regression inputs: the same code runs under libFuzzer and under
 * gtest, so a fixed fault stays fixed. */
#ifndef TAMBERLO_FUZZ_ENTRY_POINTS_H
#define TAMBERLO_FUZZ_ENTRY_POINTS_H

#include <cstddef>
#include <cstdint>

namespace tbfuzz {

/* Called with a description when an input breaks an invariant of the
 * library; the fuzzer aborts, the replay test records a failure. */
using FailureHook = void (*)(const char *what);

struct Target {
  const char *name; /* directory name under fuzz/corpus and fuzz/regressions */
  void (*run)(const uint8_t *data, size_t size);
};

/* Initialises GStreamer, the log capture and the fixed defaults database
 * (env TAMBERLO_FUZZ_DEFAULTS, else the path compiled in). Idempotent. */
void init(FailureHook hook);

/* Every target, null-terminated. */
const Target *targets();
const Target *find_target(const char *name);

} // namespace tbfuzz

#endif
