/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Replays every committed fuzz input (fuzz/regressions/ and the seed
 * corpora of fuzz/corpus/) through the fuzz targets' own entry points, so
 * that a fault found once by the fuzzer stays fixed in every build. */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../fuzz/entry_points.h"
#include "tamberlo.h"

// Null until the suite's setup creates the category, which happens before any target runs.
GstDebugCategory *GST_CAT_DEFAULT = nullptr;

namespace {

// Records a non-fatal failure, so the remaining inputs are still replayed.
void record_failure(const char *what) { ADD_FAILURE() << what; }

// A directory that cannot be opened gives an empty list, so a target without any regressions needs
// no directory.
std::vector<std::string> inputs_of(const std::string &dir) {
  std::vector<std::string> files;
  GDir *d = g_dir_open(dir.c_str(), 0, nullptr);
  if (!d)
    return files;
  while (const gchar *name = g_dir_read_name(d))
    files.push_back(dir + "/" + name);
  g_dir_close(d);
  return files;
}

class FuzzReplay : public ::testing::TestWithParam<const char *> {
protected:
  // Runs once, before the first target of the suite.
  static void SetUpTestSuite() {
    GST_CAT_DEFAULT = _gst_debug_category_new("tamberlo-replay", 0, "fuzz replay");
    tbfuzz::init(record_failure);
  }
};

TEST_P(FuzzReplay, EveryCommittedInputHolds) {
  const tbfuzz::Target *target = tbfuzz::find_target(GetParam());
  ASSERT_NE(target, nullptr);
  const std::string root = g_getenv("TAMBERLO_SOURCE_ROOT");
  std::vector<std::string> files = inputs_of(root + "/fuzz/regressions/" + GetParam());
  const std::vector<std::string> seeds = inputs_of(root + "/fuzz/corpus/" + GetParam());
  files.insert(files.end(), seeds.begin(), seeds.end());
  // Regressions may be absent but seeds may not. Otherwise a wrong path would replay nothing and
  // still pass.
  EXPECT_FALSE(seeds.empty()) << "no seed corpus for " << GetParam();

  for (const std::string &file : files) {
    // Names the input in every failure reported while its target runs.
    SCOPED_TRACE(file);
    gchar *data = nullptr;
    gsize size = 0;
    ASSERT_TRUE(g_file_get_contents(file.c_str(), &data, &size, nullptr));
    // The size goes along with the data because an input may contain zero bytes.
    target->run(reinterpret_cast<const uint8_t *>(data), size);
    g_free(data);
  }
}

// Each name selects both the target and its two input directories, so the directories must be
// spelled the same.
INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay,
                         ::testing::Values("validate_netrecv_conf", "validate_netsend_conf",
                                           "validate_netclk_conf", "calc_details", "defaults_db",
                                           "srtp_key"));

} // namespace
