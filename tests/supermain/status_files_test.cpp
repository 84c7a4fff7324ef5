/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Status files: base names, the paths STATUS_DIR gives, atomic writes. */
#include "tamberlo.h"

#include <gtest/gtest.h>
#include <glib/gstdio.h>
#include <sys/stat.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "env.h"
#include "files.h"
#include "log_capture.h"

namespace {

using tbtest::read_file;
using tbtest::ScopedEnv;

// Drives the status file functions against a real directory: a test points STATUS_DIR somewhere,
// lets create_status_path fill the two paths in ctx_, hands JSON to write_status_file, then
// compares the file, the directory listing and the captured log lines. ctx_ starts zeroed, and
// TearDown frees its two strings, so a test that never creates the paths passes null to g_free,
// which accepts it. The free-standing tests below check the name and path rules without writing a
// file.
class StatusFileTest : public ::testing::Test {
protected:
  void TearDown() override {
    g_free(ctx_.status_path);
    g_free(ctx_.activate_path);
  }
  // Joins the names in the directory with single spaces. GLib leaves out "." and ".." but promises
  // no order, so the tests compare with "" or with one name; a leftover temporary file would show
  // up as a second word.
  std::string entries() const {
    std::string out;
    GDir *d = g_dir_open(dir_.path().c_str(), 0, nullptr);
    while (const gchar *name = g_dir_read_name(d))
      out += std::string(out.empty() ? "" : " ") + name;
    g_dir_close(d);
    return out;
  }

  tbtest::TempDir dir_{"status"};
  SuperContext ctx_{};
  tbtest::LogCapture capture_;
};

// A name that starts with its last dot gives an empty string, not null, so callers can tell
// ".json" from a name without a dot. A trailing slash is ignored: "trailing/slash.json/" still
// yields "slash".
TEST(FilenameNoExt, CutsAtTheLastDotOfTheLastComponent) {
  const struct {
    const char *in;
    const char *out;
  } cases[] = {
      {"/etc/audio-conf/netsend.json", "netsend"},
      {"netsend.json", "netsend"},
      {"a.b.c", "a.b"},
      {"/x/.json", ""},
      {".json", ""},
      {"dir.d/name.", "name"},
      {"trailing/slash.json/", "slash"},
  };
  // One capture spans the whole table, so the check after the loop demands silence for all the
  // rows together.
  tbtest::LogCapture capture;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    gchar *result = filename_no_ext(c.in);
    ASSERT_NE(result, nullptr);
    EXPECT_STREQ(result, c.out);
    g_free(result);
  }
  EXPECT_TRUE(capture.lines().empty());
}

TEST(FilenameNoExt, NoDotGivesNullAndAnError) {
  // In the second name the dot belongs to a directory. Searching the whole path instead of the
  // last component would find it and return a wrong name instead of null.
  for (const char *in : {"netsend", "/etc/audio.conf/netsend", "/"}) {
    SCOPED_TRACE(in);
    tbtest::LogCapture capture;
    EXPECT_EQ(filename_no_ext(in), nullptr);
    const std::vector<tbtest::LogLine> lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, GST_LEVEL_ERROR);
    EXPECT_EQ(lines[0].message, "Filename does not contain '.'");
    EXPECT_EQ(lines[0].file, "src/supermain");
    EXPECT_EQ(lines[0].function, "filename_no_ext");
  }
  tbtest::LogCapture capture;
  EXPECT_EQ(filename_no_ext(nullptr), nullptr);
  EXPECT_EQ(capture.lines().size(), 1u);
}

TEST(CreateStatusPath, PathsFollowStatusDir) {
  // An unset variable and an empty one differ. Unset gives the current directory and the suffix
  // "_status.json"; a set value, even "", is joined with "/" and the name, so "" leads to
  // "/netrecv.json". A trailing slash is kept, which gives the double slash in the last row.
  const struct {
    const char *status_dir; /* nullptr: unset */
    const char *status;
    const char *activate;
  } cases[] = {
      {nullptr, "./netrecv_status.json", "./netrecv.activate"},
      {"/run/status", "/run/status/netrecv.json", "/run/status/netrecv.activate"},
      {"", "/netrecv.json", "/netrecv.activate"},
      {"rel", "rel/netrecv.json", "rel/netrecv.activate"},
      {"/run/status/", "/run/status//netrecv.json", "/run/status//netrecv.activate"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.status_dir ? c.status_dir : "(unset)");
    ScopedEnv env("STATUS_DIR", c.status_dir ? std::optional<std::string>(c.status_dir) : std::nullopt);
    SuperContext ctx{};
    create_status_path(&ctx, "netrecv");
    EXPECT_STREQ(ctx.status_path, c.status);
    EXPECT_STREQ(ctx.activate_path, c.activate);
    /* A second call replaces both paths (the sanitizer run sees a leak otherwise). */
    create_status_path(&ctx, "netsend");
    EXPECT_NE(strstr(ctx.status_path, "netsend"), nullptr);
    EXPECT_NE(strstr(ctx.activate_path, "netsend.activate"), nullptr);
    g_free(ctx.status_path);
    g_free(ctx.activate_path);
  }
}

// Each of the two calls must log one line, and the context must still hold null paths after the
// second.
TEST(CreateStatusPath, MissingArgumentsChangeNothing) {
  tbtest::LogCapture capture;
  create_status_path(nullptr, "netrecv");
  SuperContext ctx{};
  create_status_path(&ctx, nullptr);
  EXPECT_EQ(ctx.status_path, nullptr);
  EXPECT_EQ(ctx.activate_path, nullptr);
  EXPECT_EQ(capture.lines().size(), 2u);
}

// The packed reals show the precision: 0.123456 is rounded to 0.1235, while 12.5 stays short. The
// "b" in the format takes an int, so the second 1 in the list becomes true.
TEST_F(StatusFileTest, WritesIndentedJsonWithFourDigitsAndMode0644) {
  ScopedEnv env("STATUS_DIR", dir_.path());
  create_status_path(&ctx_, "netrecv");
  json_t *status = json_pack("{s:f, s:f, s:[i, b], s:s}", "Level", 0.123456, "Gain", 12.5,
                             "List", 1, 1, "State", "playing");
  /* Under any umask the file must end up readable by the status readers. */
  const mode_t old_umask = umask(0);
  write_status_file(&ctx_, status);
  umask(old_umask);

  EXPECT_EQ(read_file(ctx_.status_path),
            "{\n  \"Level\": 0.1235,\n  \"Gain\": 12.5,\n  \"List\": [\n    1,\n    true\n  ],\n"
            "  \"State\": \"playing\"\n}");
  GStatBuf st;
  ASSERT_EQ(g_stat(ctx_.status_path, &st), 0);
  // The mask keeps the permission bits together with setuid, setgid and sticky and drops the file
  // type. With the umask at 0, a file created with 0666 would show here as 0666, so 0644 has to
  // come from the writer.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(entries(), "netrecv.json") << "no temporary file may stay behind";

  /* Borrowed: the caller's reference is untouched and the value usable. */
  EXPECT_EQ(status->refcount, 1u);
  json_object_set_new(status, "State", json_string("paused"));
  write_status_file(&ctx_, status);
  EXPECT_NE(read_file(ctx_.status_path).find("\"paused\""), std::string::npos);
  json_decref(status);
}

TEST_F(StatusFileTest, DebugLineShowsPathAndMaskedText) {
  ScopedEnv env("STATUS_DIR", dir_.path());
  create_status_path(&ctx_, "netsend");
  const char *key = "00112233445566778899aabbccddeeff00112233445566778899aabbccdd";
  json_t *status = json_pack("{s:{s:s}, s:f}", "SRTP", "SRTPKey", key, "Load", 0.5);
  write_status_file(&ctx_, status);

  const std::vector<tbtest::LogLine> lines = capture_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, GST_LEVEL_DEBUG);
  EXPECT_EQ(lines[0].function, "write_status_file");
  EXPECT_EQ(lines[0].message, std::string("Status file ") + ctx_.status_path +
                                  " updated with {\n  \"SRTP\": {\n    \"SRTPKey\": "
                                  "\"********\"\n  },\n  \"Load\": 0.5\n}");
  /* The file is the service's own data and keeps what the service wrote. */
  EXPECT_NE(read_file(ctx_.status_path).find(key), std::string::npos);
  // Masking for the log must not edit the object it was given: the caller's key is still there
  // afterwards.
  EXPECT_STREQ(json_string_value(json_object_get(json_object_get(status, "SRTP"), "SRTPKey")),
               key);
  json_decref(status);
}

// A refused write has to leave things as they were: no file before the first good write, and
// afterwards the text of that write, byte for byte.
TEST_F(StatusFileTest, RefusesWhatCannotBeWrittenWhole) {
  ScopedEnv env("STATUS_DIR", dir_.path());
  json_t *status = json_pack("{s:i}", "a", 1);

  write_status_file(&ctx_, status); /* no status path yet */
  write_status_file(nullptr, status);
  EXPECT_EQ(entries(), "");
  EXPECT_EQ(capture_.lines().size(), 2u);

  create_status_path(&ctx_, "netrecv");
  write_status_file(&ctx_, status);
  const std::string before = read_file(ctx_.status_path);
  capture_.clear();

  // Only containers are accepted as a status, so each scalar kind and a null pointer must be
  // refused. The json_decref at the end of the loop is fine for all six: Jansson ignores null and
  // does not count references on its true and null singletons.
  json_t *scalars[] = {json_string("x"), json_integer(3), json_real(0.5), json_true(),
                       json_null(), nullptr};
  for (json_t *s : scalars) {
    SCOPED_TRACE(s ? json_typeof(s) : -1);
    // Clearing here ties the single expected line to the value under test.
    capture_.clear();
    write_status_file(&ctx_, s);
    const std::vector<tbtest::LogLine> lines = capture_.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, GST_LEVEL_ERROR);
    EXPECT_EQ(read_file(ctx_.status_path), before) << "the last status must stay whole";
    json_decref(s);
  }
  EXPECT_EQ(entries(), "netrecv.json");
  json_decref(status);
}

// STATUS_DIR names a directory that was never made, so the write fails in the file system and not
// in an argument check.
TEST_F(StatusFileTest, FailedWriteIsLoggedWithGlibsMessage) {
  const std::string missing = dir_.file("missing");
  ScopedEnv env("STATUS_DIR", missing);
  create_status_path(&ctx_, "netrecv");
  json_t *status = json_object();
  write_status_file(&ctx_, status);
  json_decref(status);

  const std::string prefix = std::string("Error writing status file ") + missing + "/netrecv.json ";
  bool found = false;
  for (const tbtest::LogLine &l : capture_.lines()) {
    if (l.level != GST_LEVEL_ERROR)
      continue;
    found = true;
    // rfind with position 0 matches at the start only, so this asks whether the message begins
    // with the prefix. The size check after it then asks for some text beyond the path.
    EXPECT_EQ(l.message.rfind(prefix, 0), 0u) << l.message;
    EXPECT_GT(l.message.size(), prefix.size()) << "GLib's message is missing";
  }
  EXPECT_TRUE(found);
}

/* A reader polling the file while statuses of very different sizes are
 * written must only ever see one of them, whole. */
TEST_F(StatusFileTest, ConcurrentReaderNeverSeesPartialFile) {
  ScopedEnv env("STATUS_DIR", dir_.path());
  create_status_path(&ctx_, "netrecv");
  capture_.set_min_level(GST_LEVEL_WARNING); /* keep the debug line out of the loop */

  json_t *small = json_pack("{s:s}", "State", "idle");
  json_t *big = json_object();
  json_t *list = json_array();
  // The array takes over each new number, and big later takes over the array, so releasing big at
  // the end frees the whole tree.
  for (int i = 0; i < 20000; ++i)
    json_array_append_new(list, json_real(i + 0.123456));
  json_object_set_new(big, "Samples", list);

  write_status_file(&ctx_, small);
  const std::string small_text = read_file(ctx_.status_path);
  write_status_file(&ctx_, big);
  const std::string big_text = read_file(ctx_.status_path);
  ASSERT_GT(big_text.size(), 100000u);

  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0};
  // A plain string shared without a lock: the reader thread alone writes it, and the test reads it
  // after join.
  std::string bad_example;
  const std::string path = ctx_.status_path;
  std::thread reader([&] {
    while (!done.load()) {
      const std::string seen = read_file(path);
      // The counter is raised only on a mismatch, and the text is kept when it was 0 before, so
      // the message shows the first bad read.
      if (seen != small_text && seen != big_text && bad++ == 0)
        bad_example = seen.substr(0, 80) + "... (" + std::to_string(seen.size()) + " bytes)";
      reads++;
    }
  });
  for (int i = 0; i < 200; ++i)
    write_status_file(&ctx_, (i % 2) ? small : big);
  /* Let the reader see the final file at least once more. */
  const int target = reads.load() + 1;
  const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  // The loop waits for two more finished reads: with 7 reads counted, target is 8 and the loop
  // ends at 9. The first of them may have begun before the last write; the second began after it.
  // The deadline of ten seconds keeps a stuck reader from hanging the loop.
  while (reads.load() <= target && g_get_monotonic_time() < deadline)
    std::this_thread::yield();
  done = true;
  reader.join();

  EXPECT_EQ(bad.load(), 0) << "partial file seen: " << bad_example;
  EXPECT_GT(reads.load(), 1);
  json_decref(small);
  json_decref(big);
}

} // namespace
