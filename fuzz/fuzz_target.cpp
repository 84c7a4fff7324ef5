/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* One libFuzzer target; TB_FUZZ_TARGET names the entry point it drives. */
#include <cstdio>
#include <cstdlib>

#include "entry_points.h"
#include "tamberlo.h"

/* Services define the clock set-up's category; so does every program. */
GstDebugCategory *GST_CAT_DEFAULT = nullptr;

namespace {

const tbfuzz::Target *target = nullptr;

void abort_on_failure(const char *what) {
  std::fprintf(stderr, "tamberlo fuzz invariant broken: %s\n", what);
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  GST_CAT_DEFAULT = _gst_debug_category_new("tamberlo-fuzz", 0, "fuzz target");
  tbfuzz::init(abort_on_failure);
  target = tbfuzz::find_target(TB_FUZZ_TARGET);
  if (!target) {
    std::fprintf(stderr, "no fuzz entry point named %s\n", TB_FUZZ_TARGET);
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  target->run(data, size);
  return 0;
}
