/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The runtime's watch of the settings and defaults files in this process:
 * its waits pinned from both sides, the files it agrees to read, the links
 * it resolves, its first exit code that stands, and the status files it
 * writes or refuses to write. Real files, GLib's real main loop. */
#include "tamberlo.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "child.h"
#include "files.h"
#include "internal.h"
#include "log_capture.h"
#include "raii.h"

// Defined outside the anonymous namespace, so it has external linkage and other translation units
// can refer to this one pointer. Nothing in this file assigns a category to it.
GstDebugCategory *GST_CAT_DEFAULT = nullptr;

namespace {

using std::chrono::milliseconds;
using tbtest::Clock;
using tbtest::read_file;
using tbtest::write_file;

// Uses lstat, so a symbolic link is removed itself and what it points to stays. A path that does
// not exist is left alone, which lets the status cases clean up names that an earlier case may not
// have created.
void remove_tree(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0)
    return;
  if (S_ISDIR(st.st_mode))
    (void)tbtest::Child::run({"rm", "-rf", path});
  else
    (void)unlink(path.c_str());
}

const char kDefaults[] = R"({"shared": {}, "services": {
  "netsend": {"profiles": {}, "defaults": {}},
  "netrecv": {"profiles": {}, "defaults": {}},
  "netclock": {"defaults": {"Type": "gstnet"}}}})";

/* Loose enough for a loaded machine: a wait may run late, never early. */
constexpr milliseconds kLate{1500};

// The guard of run_until_end. It sets no exit code, so a test whose handlers did nothing still
// holds the 42 from SetUp and fails its check. Returning G_SOURCE_REMOVE destroys the source,
// which run_until_end has to allow for.
gboolean give_up(gpointer loop) noexcept {
  g_main_loop_quit(static_cast<GMainLoop *>(loop));
  return G_SOURCE_REMOVE;
}

/* A context as supermain leaves it for the handlers: a loop, a settings
 * file, a defaults path; released through super_context_destroy, which
 * also drops the runtime's own state for it. */
class WatchTest : public ::testing::Test {
protected:
  // The settings held in memory equal the file's content, {"Value": 1}, so a test gets a
  // difference only by writing something else. The exit code starts at 42, a value no test
  // expects, so a check passes only when a handler has really set a code.
  void SetUp() override {
    gst_init(nullptr, nullptr);
    settings_ = tree_.file("settings.json");
    defaults_ = tree_.file("defaults.json");
    ASSERT_TRUE(write_file(settings_, R"({"Value": 1})"));
    ASSERT_TRUE(write_file(defaults_, kDefaults));
    g_setenv("TAMBERLO_DEFAULTS_FILE", defaults_.c_str(), TRUE);
    ctx_.loop = g_main_loop_new(nullptr, FALSE);
    // Borrowed from the string: settings_ must not be reassigned while the context is in use.
    // Calling SetUp again is fine after TearDown has released the context.
    ctx_.settings_file = settings_.c_str();
    ctx_.settings = json_pack("{s:i}", "Value", 1);
    ctx_.exit_code = 42;
  }
  void TearDown() override {
    super_context_destroy(&ctx_);
    g_unsetenv("TAMBERLO_DEFAULTS_FILE");
  }

  // Calls the handler directly instead of waiting for a real file monitor, so the tests choose the
  // exact events and their order. The monitor and both files are null here: the settings handler
  // has to work from the event and the context alone.
  void settings_event(GFileMonitorEvent event) {
    tb::react_to_file_change(nullptr, nullptr, nullptr, event, &ctx_);
  }
  // Unlike the settings handler, this one is told which file the event is about. An empty other
  // becomes a null GFile, as GIO passes for events that concern a single file.
  void defaults_event(GFileMonitorEvent event, const std::string &file,
                      const std::string &other = "") {
    tb::GObjectPtr<GFile> f(g_file_new_for_path(file.c_str()));
    tb::GObjectPtr<GFile> o(other.empty() ? nullptr : g_file_new_for_path(other.c_str()));
    tb::react_to_file_change_default(nullptr, f.get(), o.get(), event, &ctx_);
  }

  /* Runs the loop until a handler ends it (or 10 s pass); the time taken. */
  milliseconds run_until_end() {
    const auto started = Clock::now();
    const guint guard = g_timeout_add(10000, give_up, ctx_.loop);
    g_main_loop_run(ctx_.loop);
    // If the guard fired, its source is already gone and removing it again would make GLib log a
    // critical message. If it did not, it must go now: it holds this loop's pointer and would fire
    // during a later run.
    if (g_main_context_find_source_by_id(nullptr, guard))
      g_source_remove(guard);
    return std::chrono::duration_cast<milliseconds>(Clock::now() - started);
  }

  tbtest::TempDir tree_{"watch-unit"};
  std::string settings_, defaults_;
  SuperContext ctx_{};
};

/* ---- the waits, pinned from both sides ----------------------------------- */

TEST_F(WatchTest, TheSettingsGracePeriodIsHalfASecond) {
  // The event is only simulated, so the file has to be really gone as well: what is on disk when
  // the wait ends decides between an end and a change.
  ASSERT_EQ(unlink(settings_.c_str()), 0);
  settings_event(G_FILE_MONITOR_EVENT_DELETED);
  const milliseconds took = run_until_end();
  EXPECT_EQ(ctx_.exit_code, 0);
  EXPECT_GE(took, milliseconds(500));
  EXPECT_LT(took, milliseconds(500) + kLate);
}

// On disk this is the same as the deletion above. The event alone makes the difference: 75 for a
// file moved away, 0 for a deleted one, both after the same 500 ms.
TEST_F(WatchTest, AMoveToAnotherDirectoryRestartsAfterTheGracePeriod) {
  ASSERT_EQ(unlink(settings_.c_str()), 0);
  settings_event(G_FILE_MONITOR_EVENT_MOVED_OUT);
  const milliseconds took = run_until_end();
  EXPECT_EQ(ctx_.exit_code, 75);
  EXPECT_GE(took, milliseconds(500));
  EXPECT_LT(took, milliseconds(500) + kLate);
}

TEST_F(WatchTest, AFileBackWithinTheGracePeriodIsAChange) {
  ASSERT_EQ(unlink(settings_.c_str()), 0);
  settings_event(G_FILE_MONITOR_EVENT_DELETED);
  settings_event(G_FILE_MONITOR_EVENT_DELETED); /* not restarted, not doubled */
  /* Back 200 ms later, and never announced: the end of the wait reads it. */
  g_usleep(200000);
  ASSERT_TRUE(write_file(settings_, R"({"Value": 2})"));
  // The 200 ms of sleep came before this clock started, so about 300 ms of the wait are left to
  // measure. Hence there is an upper bound but no lower one.
  const milliseconds took = run_until_end();
  EXPECT_EQ(ctx_.exit_code, 75) << "new settings, no apply callback";
  EXPECT_LT(took, milliseconds(500) + kLate);

  /* Announced by its creation: read at once. */
  super_context_destroy(&ctx_);
  // A fresh context for the second half, since the first one has already decided its end. Its
  // settings must match the file as it now stands, {"Value": 2}, so that the 3 written below is
  // the difference.
  ctx_ = SuperContext{};
  ctx_.loop = g_main_loop_new(nullptr, FALSE);
  ctx_.settings_file = settings_.c_str();
  ctx_.settings = json_pack("{s:i}", "Value", 2);
  ctx_.exit_code = 42;
  ASSERT_EQ(unlink(settings_.c_str()), 0);
  settings_event(G_FILE_MONITOR_EVENT_DELETED);
  ASSERT_TRUE(write_file(settings_, R"({"Value": 3})"));
  settings_event(G_FILE_MONITOR_EVENT_CREATED);
  // The limit lies below the 500 ms grace period, so the test fails if the file is read at the end
  // of the wait instead of on its creation.
  EXPECT_LT(run_until_end(), milliseconds(400));
  EXPECT_EQ(ctx_.exit_code, 75);
}

TEST_F(WatchTest, AFileThatDoesNotParseGetsTwoQuietSeconds) {
  // A document cut off in the middle, as a reader would find it while a writer is still at work.
  ASSERT_TRUE(write_file(settings_, R"({"Value": )"));
  settings_event(G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT);
  const milliseconds took = run_until_end();
  // No further event comes, so the text counts as finished and wrong: code 1, where readable new
  // settings would give 75.
  EXPECT_EQ(ctx_.exit_code, 1);
  EXPECT_GE(took, milliseconds(2000));
  EXPECT_LT(took, milliseconds(2000) + kLate);
}

// Runs as a timeout inside the loop, 1.5 s into a settle time of 2 s. It changes nothing on disk;
// the event alone has to restart the wait.
gboolean changed_again(gpointer user_data) noexcept {
  auto *ctx = static_cast<SuperContext *>(user_data);
  tb::react_to_file_change(nullptr, nullptr, nullptr, G_FILE_MONITOR_EVENT_CHANGED, ctx);
  return G_SOURCE_REMOVE;
}

// The added key matters: {"Value": 1} alone would equal the settings in the context, and without a
// difference nothing would end the loop before the guard.
gboolean finish_writing(gpointer user_data) noexcept {
  auto *ctx = static_cast<SuperContext *>(user_data);
  write_file(ctx->settings_file, R"({"Value": 1, "Written": "at last"})");
  tb::react_to_file_change(nullptr, nullptr, nullptr, G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT, ctx);
  return G_SOURCE_REMOVE;
}

TEST_F(WatchTest, EveryEventRestartsTheSettleTime) {
  ASSERT_TRUE(write_file(settings_, R"({"Value": )"));
  settings_event(G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT);
  // The event at 1500 ms starts a new wait of 2000 ms, so the end is due at 3500 ms. Had the first
  // wait gone on, the service would end at 2000 ms and miss the lower bound.
  g_timeout_add(1500, changed_again, &ctx_);
  const milliseconds took = run_until_end();
  EXPECT_EQ(ctx_.exit_code, 1);
  EXPECT_GE(took, milliseconds(3500));
  EXPECT_LT(took, milliseconds(3500) + kLate);
}

TEST_F(WatchTest, AWriterFinishingWithinTheSettleTimeIsRead) {
  ASSERT_TRUE(write_file(settings_, R"({"Value": )"));
  settings_event(G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT);
  // At 1000 ms the first wait still has a second to run. The finished file must replace the
  // pending failure, so the code is 75 and not 1.
  g_timeout_add(1000, finish_writing, &ctx_);
  const milliseconds took = run_until_end();
  EXPECT_EQ(ctx_.exit_code, 75) << "read the finished file: new settings";
  EXPECT_LT(took, milliseconds(1000) + kLate);
}

TEST_F(WatchTest, TheDefaultsGracePeriodIsAHundredMilliseconds) {
  ASSERT_EQ(unlink(defaults_.c_str()), 0);
  // This clock starts before the event, so the whole wait is inside the measured time, including
  // what passes before the loop runs.
  const auto started = Clock::now();
  defaults_event(G_FILE_MONITOR_EVENT_DELETED, defaults_);
  run_until_end();
  const auto took = Clock::now() - started;
  EXPECT_EQ(ctx_.exit_code, 1);
  EXPECT_GE(took, milliseconds(100));
  EXPECT_LT(took, milliseconds(100) + kLate);
}

TEST_F(WatchTest, DefaultsRenamedOrMovedAwayAreAsGoneAsDeleted) {
  // GIO reports a rename within the directory with the new name as the second file, but a move out
  // of it without one. The flag says whether the handler gets that second file.
  struct Case {
    const char *name;
    GFileMonitorEvent event;
    bool other;
  };
  for (const Case &c : {Case{"renamed away", G_FILE_MONITOR_EVENT_RENAMED, true},
                        Case{"moved out", G_FILE_MONITOR_EVENT_MOVED_OUT, false}}) {
    SCOPED_TRACE(c.name);
    // Called by hand to give each case its own context and files. The pairs still match: the first
    // TearDown undoes the framework's SetUp, and the framework's TearDown undoes the last SetUp
    // here.
    TearDown();
    SetUp();
    const std::string away = tree_.file("defaults.json.bak");
    ASSERT_EQ(rename(defaults_.c_str(), away.c_str()), 0);
    defaults_event(c.event, defaults_, c.other ? away : "");
    // Checked before the loop runs: the wait must have been armed by the event call itself.
    EXPECT_NE(ctx_.defaults_timeout_id, 0u);
    run_until_end();
    EXPECT_EQ(ctx_.exit_code, 1);
  }
}

TEST_F(WatchTest, DefaultsBackAtTheEndOfTheGracePeriodRestart) {
  /* Deleted and created again, but the write not done within 100 ms. */
  ASSERT_EQ(unlink(defaults_.c_str()), 0);
  defaults_event(G_FILE_MONITOR_EVENT_DELETED, defaults_);
  // "{" does not parse, yet the expected code is 75 and not the 1 of a defaults file that stays
  // gone: being there again is enough for a restart.
  ASSERT_TRUE(write_file(defaults_, "{"));
  defaults_event(G_FILE_MONITOR_EVENT_CREATED, defaults_);
  run_until_end();
  EXPECT_EQ(ctx_.exit_code, 75);
}

/* ---- the first exit code stands ----------------------------------------- */

TEST_F(WatchTest, NothingIsActedOnOnceTheEndIsDecided) {
  /* One dispatch: an unexpected event ends the service, then a deletion, a
   * change and a defaults change arrive. */
  settings_event(G_FILE_MONITOR_EVENT_UNMOUNTED);
  // The code is set within the event call, before any loop runs. Everything below must leave it as
  // it is.
  EXPECT_EQ(ctx_.exit_code, 75);
  ASSERT_EQ(unlink(settings_.c_str()), 0);
  settings_event(G_FILE_MONITOR_EVENT_DELETED);
  settings_event(G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT);
  defaults_event(G_FILE_MONITOR_EVENT_DELETED, defaults_);
  EXPECT_EQ(ctx_.defaults_timeout_id, 0u);
  // An error that arrives as a message takes another way in than the file events, and it must not
  // replace the code either.
  validate_message(json_object_with_error("late"), &ctx_);
  EXPECT_EQ(ctx_.exit_code, 75);
  /* Nothing was left to run either: no read of the gone file, no wait
   * whose end could set another code. */
  const auto until = Clock::now() + milliseconds(800);
  // Iterated by hand because g_main_loop_run would forget the quit already made. The 800 ms
  // outlast both grace periods, 500 ms for the settings and 100 ms for the defaults, so a wait
  // armed by mistake would show.
  while (Clock::now() < until) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  EXPECT_EQ(ctx_.exit_code, 75);
  EXPECT_EQ(ctx_.defaults_timeout_id, 0u);
}

/* ---- which files are read ------------------------------------------------ */

TEST(ReadConfigFile, OnlyRegularFilesUpToTheBound) {
  tbtest::TempDir tree("read-config");
  const size_t bound = tb::kMaxSettingsFileSize;
  EXPECT_EQ(bound, 16u << 20);
  const std::string fifo = tree.file("fifo"), dir = tree.mkdir("dir"), sock = tree.file("sock");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  g_strlcpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path);
  // Binding creates the socket's entry in the file system. Nothing listens on it, as only the type
  // of the file matters.
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  const std::string device = tree.file("device");
  // A link to the null device gives a character device without the rights mknod needs. It also
  // shows that the type is judged behind the link, while the message names the path as it was
  // given.
  ASSERT_EQ(symlink("/dev/null", device.c_str()), 0);

  /* Sparse files: the size is what counts, never read. */
  auto sized = [&](const std::string &name, off_t size, const std::string &head) {
    // Two bytes are written and truncate extends the file with a hole, so 16 MiB take up hardly
    // any disk space. The hole reads as NUL bytes.
    const std::string path = tree.write(name, head);
    EXPECT_EQ(truncate(path.c_str(), size), 0);
    return path;
  };
  const std::string over = sized("over.json", bound + 1, "{}");
  const std::string at = sized("at.json", bound, "{}");
  const std::string ok = tree.write("ok.json", R"({"a": [1, 2]})");
  const std::string bad = tree.write("bad.json", R"({"a": )");

  struct Case {
    std::string path;
    tb::ConfigStatus status;
    std::string message;
  };
  // Two different errors count as gone: a missing name, and a path that goes on below a regular
  // file, where the system says "Not a directory".
  const std::vector<Case> cases = {
      {ok, tb::ConfigStatus::kOk, ""},
      {fifo, tb::ConfigStatus::kNotRegular, fifo + " is a FIFO, not a regular file"},
      {dir, tb::ConfigStatus::kNotRegular, dir + " is a directory, not a regular file"},
      {sock, tb::ConfigStatus::kNotRegular, sock + " is a socket, not a regular file"},
      {device, tb::ConfigStatus::kNotRegular, device + " is a character device, not a regular file"},
      {over, tb::ConfigStatus::kTooLarge,
       over + " is 16777217 bytes, larger than the bound of 16777216 bytes"},
      {tree.file("missing.json"), tb::ConfigStatus::kGone,
       "unable to open " + tree.file("missing.json") + ": No such file or directory"},
      {ok + "/below", tb::ConfigStatus::kGone,
       "unable to open " + ok + "/below: Not a directory"},
      {bad, tb::ConfigStatus::kUnparsable, "unexpected token near end of file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    tb::ConfigRead read = tb::read_config_file(c.path.c_str());
    EXPECT_EQ(static_cast<int>(read.status), static_cast<int>(c.status));
    // The contract for callers: success comes with a document and a null message, any other status
    // tested here with a message and no document.
    if (c.status == tb::ConfigStatus::kOk) {
      EXPECT_TRUE(read.document);
      EXPECT_EQ(read.message, nullptr);
    } else {
      EXPECT_FALSE(read.document);
      ASSERT_NE(read.message, nullptr);
      EXPECT_EQ(std::string(read.message.get()), c.message);
    }
  }
  /* Exactly the bound is read: "{}" and NUL bytes, which do not parse. */
  tb::ConfigRead read = tb::read_config_file(at.c_str());
  EXPECT_EQ(static_cast<int>(read.status), static_cast<int>(tb::ConfigStatus::kUnparsable));
  close(s);
}

TEST(ReadConfigFile, AnUnreadableFileIsNotGone) {
  if (geteuid() == 0)
    GTEST_SKIP() << "root reads every file";
  tbtest::TempDir tree("read-config");
  // Mode 0 denies even the owner, but not root, hence the skip above.
  const std::string path = tree.write("locked.json", "{}", 0);
  tb::ConfigRead read = tb::read_config_file(path.c_str());
  // A refused open has its own status, so that callers can tell a file that is there but closed to
  // them from one that has disappeared.
  EXPECT_EQ(static_cast<int>(read.status), static_cast<int>(tb::ConfigStatus::kUnreadable));
  EXPECT_EQ(std::string(read.message.get()), "unable to open " + path + ": Permission denied");
}

/* ---- links --------------------------------------------------------------- */

TEST(ResolvePath, EveryLinkOnTheWayAndTheTarget) {
  tbtest::TempDir tree("resolve");
  const std::string t = tree.path();
  // A name that merely begins with two dots is an ordinary directory. Resolving has to compare
  // whole components, or "..v1" and "..data" would be taken for the parent.
  tree.mkdir("..v1");
  write_file(t + "/..v1/settings.json", "{}");
  ASSERT_EQ(symlink("..v1", (t + "/..data").c_str()), 0);
  ASSERT_EQ(symlink("..data/settings.json", (t + "/settings.json").c_str()), 0);
  tree.mkdir("real");
  // Leads from a subdirectory back to the top, so real/up/real/up is the top again, by way of the
  // same link twice.
  ASSERT_EQ(symlink(t.c_str(), (t + "/real/up").c_str()), 0);
  ASSERT_EQ(symlink("real/up/real/up/settings.json", (t + "/chain").c_str()), 0);
  /* ".." after a link is the parent of where the link led. */
  const std::string dotdot = "real/up/../" + t.substr(t.rfind('/') + 1) + "/..v1/settings.json";
  // real/up leads to the top directory, so ".." after it is the parent of that, and the
  // directory's own name leads back in. Dropping "up/.." as text would give real/NAME/..v1, which
  // does not exist.
  ASSERT_EQ(symlink(dotdot.c_str(), (t + "/dotdot").c_str()), 0);

  struct Case {
    std::string path;
    std::vector<std::string> links;
    std::string target;
  };
  // Links are listed in the order they are followed, with repeats: chain passes real/up twice. A
  // missing component does not fail, the rest of the path is kept. The expected values assume that
  // the temporary directory's own path contains no link.
  const std::vector<Case> cases = {
      {t + "/..v1/settings.json", {}, t + "/..v1/settings.json"},
      {t + "/settings.json", {t + "/settings.json", t + "/..data"}, t + "/..v1/settings.json"},
      {t + "/chain",
       {t + "/chain", t + "/real/up", t + "/real/up", t + "/settings.json", t + "/..data"},
       t + "/..v1/settings.json"},
      {t + "/dotdot", {t + "/dotdot", t + "/real/up"}, t + "/..v1/settings.json"},
      {t + "/missing/settings.json", {}, t + "/missing/settings.json"},
      {t + "/./real/../..v1//settings.json", {}, t + "/..v1/settings.json"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    tb::PathResolution r = tb::resolve_path(c.path.c_str());
    std::vector<std::string> links;
    for (guint i = 0; i < r.links->len; ++i)
      links.push_back(static_cast<const char *>(g_ptr_array_index(r.links, i)));
    EXPECT_EQ(links, c.links);
    EXPECT_EQ(std::string(r.target), c.target);
    // Frees what the resolution holds, so the links and the target are copied into strings first.
    tb::path_resolution_clear(&r);
  }
  // The ..data link in the directory part is replaced by what it leads to, which gives the file's
  // name in the real directory.
  tb::GCharPtr entry(tb::resolve_parent((t + "/..data/settings.json").c_str()));
  EXPECT_EQ(std::string(entry.get()), t + "/..v1/settings.json");
}

/* ---- load errors ---------------------------------------------------------- */

TEST(ReadConfigFile, ItsLoadErrorsQuoteNoInput) {
  /* A key holding the words jansson starts its quote with stays out. */
  tbtest::TempDir tree("near");
  // Jansson ends such a message with near '...' and the text it was reading. Here that text
  // contains near ' itself, so cutting at the last occurrence would leave "0011" from the key in
  // the message. The C++ escape puts a real tab into the file, which JSON forbids inside a string;
  // 29 characters stand before it.
  const std::string path = tree.write("bad.json", "{\"SRTPKey\": \"0011 near 'x2233\t\"}");
  tb::ConfigRead read = tb::read_config_file(path.c_str());
  ASSERT_EQ(static_cast<int>(read.status), static_cast<int>(tb::ConfigStatus::kUnparsable));
  EXPECT_STREQ(read.message.get(), "control character 0x9 at line 1, column 29");
}

/* ---- status files ----------------------------------------------------------- */

class StatusTest : public ::testing::Test {
protected:
  // All three variables point into the test's own directory, so no file of the machine can be
  // taken for configuration. The defaults and threshold files are only named here, not created.
  void SetUp() override {
    gst_init(nullptr, nullptr);
    g_setenv("STATUS_DIR", tree_.path().c_str(), TRUE);
    g_setenv("TAMBERLO_DEFAULTS_FILE", tree_.file("defaults.json").c_str(), TRUE);
    g_setenv("TAMBERLO_GSTDEBUG_FILE", tree_.file("gstdebug").c_str(), TRUE);
    status_ = json_pack("{s:s}", "State", "playing");
  }
  void TearDown() override {
    json_decref(status_);
    g_free(ctx_.status_path);
    g_free(ctx_.activate_path);
    g_unsetenv("STATUS_DIR");
    g_unsetenv("TAMBERLO_DEFAULTS_FILE");
    g_unsetenv("TAMBERLO_GSTDEBUG_FILE");
  }
  tbtest::TempDir tree_{"status"};
  SuperContext ctx_{};
  json_t *status_ = nullptr;
};

TEST_F(StatusTest, Mode0644UnderAnyUmaskAndStillAtomic) {
  create_status_path(&ctx_, "netrecv");
  // No creation mode alone could pass: under 077 even 0666 comes out as 0600. The mode has to be
  // set explicitly, and 0 checks that it does not get wider either.
  for (mode_t mask : {077, 027, 0}) {
    SCOPED_TRACE(mask);
    const mode_t old = umask(mask);
    write_status_file(&ctx_, status_);
    // The mask belongs to the whole process, so it is put back before the checks, which may leave
    // the test early.
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(ctx_.status_path, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(read_file(ctx_.status_path), "{\n  \"State\": \"playing\"\n}");
  }
  /* A reader holding the old file keeps it whole: the new one is renamed
   * over it, and no temporary file stays. */
  const int fd = open(ctx_.status_path, O_RDONLY | O_CLOEXEC);
  json_object_set_new(status_, "State", json_string("paused"));
  write_status_file(&ctx_, status_);
  char buf[64] = {};
  ASSERT_GT(read(fd, buf, sizeof buf - 1), 0);
  close(fd);
  EXPECT_STREQ(buf, "{\n  \"State\": \"playing\"\n}");
  EXPECT_NE(read_file(ctx_.status_path).find("paused"), std::string::npos);
  GDir *d = g_dir_open(tree_.path().c_str(), 0, nullptr);
  int entries = 0;
  while (g_dir_read_name(d))
    entries++;
  g_dir_close(d);
  // GDir leaves out "." and "..", so the one entry is the status file itself.
  EXPECT_EQ(entries, 1);
}

TEST_F(StatusTest, NeverReplacesConfiguration) {
  tbtest::LogCapture capture;
  const std::string t = tree_.path();
  const std::string status = t + "/netclock.json";
  struct Case {
    const char *name;
    std::function<void()> arrange;
    std::string settings;
    std::string named; /* the configuration file the ERROR names; "" when written */
  };
  // Each case defeats a simpler check. A file not there yet has no inode to compare, so the paths
  // must be. A hard link has another path, so only device and inode show that it is the same file.
  const std::vector<Case> cases = {
      {"the settings file itself", [&] { write_file(status, "{}"); }, status, status},
      {"the settings file, not there yet", [] {}, status, status},
      {"a hard link of the settings file",
       [&] {
         write_file(t + "/conf.json", "{}");
         ASSERT_EQ(link((t + "/conf.json").c_str(), status.c_str()), 0);
       },
       t + "/conf.json", t + "/conf.json"},
      {"a link to the settings file",
       [&] {
         write_file(t + "/conf.json", "{}");
         ASSERT_EQ(symlink("conf.json", status.c_str()), 0);
       },
       t + "/conf.json", t + "/conf.json"},
      {"a link on the way to the settings file",
       [&] {
         (void)mkdir((t + "/..v1").c_str(), 0755);
         write_file(t + "/..v1/settings.json", "{}");
         ASSERT_EQ(symlink("..v1/settings.json", status.c_str()), 0);
         // A chain: settings.json leads to netclock.json, which leads to ..v1/settings.json. The
         // status path is the middle link, and renaming a file over it would cut the settings off
         // from their target, though that target itself would stay untouched.
         ASSERT_EQ(symlink("netclock.json", (t + "/settings.json").c_str()), 0);
       },
       t + "/settings.json", t + "/settings.json"},
      {"the defaults file", [&] { write_file(status, kDefaults); g_setenv("TAMBERLO_DEFAULTS_FILE", status.c_str(), TRUE); },
       t + "/conf.json", status},
      {"the SIGUSR1 threshold file", [&] { write_file(status, "*:3"); g_setenv("TAMBERLO_GSTDEBUG_FILE", status.c_str(), TRUE); },
       t + "/conf.json", status},
      {"a file of its own", [&] { write_file(t + "/conf.json", "{}"); }, t + "/conf.json", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (const char *name : {"netclock.json", "conf.json", "settings.json"})
      remove_tree(t + "/" + name);
    remove_tree(t + "/..v1");
    // Two of the cases point these variables at the status file, so they are reset before each
    // case along with the files.
    g_setenv("TAMBERLO_DEFAULTS_FILE", (t + "/defaults.json").c_str(), TRUE);
    g_setenv("TAMBERLO_GSTDEBUG_FILE", (t + "/gstdebug").c_str(), TRUE);
    c.arrange();
    const std::string before = read_file(status);
    // Borrowed from the case, which lives until the loop over the cases is done.
    ctx_.settings_file = c.settings.c_str();
    create_status_path(&ctx_, "netclock");
    ASSERT_EQ(std::string(ctx_.status_path), status);
    // Cleared after the path is made, so that the single line expected below can come only from
    // the write.
    capture.clear();
    write_status_file(&ctx_, status_);
    const std::vector<tbtest::LogLine> lines = capture.lines();
    if (c.named.empty()) {
      EXPECT_EQ(read_file(status), "{\n  \"State\": \"playing\"\n}");
      continue;
    }
    EXPECT_EQ(read_file(status), before) << "written over the configuration";
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, GST_LEVEL_ERROR);
    // The message names the configuration file by its configured path, not by what it resolves to:
    // for the chained links that is settings.json, although the clash is at netclock.json.
    EXPECT_EQ(lines[0].message,
              "Status file " + status + " is the configuration file " + c.named + ", not written");
  }
}

} // namespace
