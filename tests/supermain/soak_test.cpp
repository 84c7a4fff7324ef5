/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Soak: the reference clock service takes 10,000 run-time changes of its
 * settings, in turn rewritten in place, replaced by an atomic rename (from
 * another directory and, every 100th, from the same one), rewritten in
 * place twice back to back, and replaced by install (which deletes the
 * file and writes a new one), with a SIGUSR1 and a SIGUSR2 after every
 * tenth change. Each
 * change must be applied before the next is written (its INFO line "DSCP
 * changed to N"), each SIGUSR2 must write a status file with the current
 * DSCP, open descriptors and resident memory must not grow after warm-up,
 * and SIGTERM must end the service with 0.
 *
 * SOAK_LONG=1 runs 200,000 changes (20,000 of each signal) instead;
 * SOAK_CHANGES=N sets any other count. */
#include <string>

#include <glib.h>
#include <gtest/gtest.h>

#include "child.h"
#include "datagram.h"
#include "env.h"
#include "files.h"
#include "proc.h"

namespace {

/* Growth of the resident set allowed between warm-up and the end: far less
 * than the 10,000 changes would add if each leaked even its document. */
constexpr long kRssSlackKib = 1024;
constexpr int kWait = 20000;

/* The port the service serves the clock on, free when the test starts. */
int serving_port() {
  static const int port = tbtest::unused_udp_port();
  return port;
}

std::string settings_text(int qos) {
  return R"({"Type": "gstnet", "Port": )" + std::to_string(serving_port()) + R"(, "QoS": )" +
         std::to_string(qos) + "}\n";
}

enum class Kind { kInPlace, kRename, kTwiceInPlace, kInstall };

Kind kind_of(int change) {
  static const Kind kinds[] = {Kind::kInstall, Kind::kInPlace, Kind::kRename, Kind::kTwiceInPlace};
  return kinds[change % 4];
}

const char *kind_name(Kind kind) {
  switch (kind) {
  case Kind::kInPlace:
    return "in place";
  case Kind::kRename:
    return "rename";
  case Kind::kTwiceInPlace:
    return "twice in place";
  case Kind::kInstall:
    return "install";
  }
  return "?";
}

int change_count() {
  if (const char *n = g_getenv("SOAK_CHANGES"))
    return std::atoi(n);
  return g_strcmp0(g_getenv("SOAK_LONG"), "1") == 0 ? 200000 : 10000;
}

/* The fewest descriptors seen over some 100 ms: a file being read or
 * written at the moment of one look is not a leak. */
int settled_fds(tbtest::Child &service) {
  int fewest = tbtest::open_fds(service.pid());
  for (int i = 0; i < 5; ++i) {
    service.pump(20);
    fewest = std::min(fewest, tbtest::open_fds(service.pid()));
  }
  return fewest;
}

TEST(Soak, ClockServiceAppliesEveryChangeAndStaysFlat) {
  tbtest::TempDir dir("soak");
  const std::string settings = dir.write("netclock.json", settings_text(0));
  const std::string debug_file = dir.write("gstdebug", "netclock:5\n", 0600);

  /* STATUS_DIR holds the status file only; the settings live beside it
   * under another name. */
  tbtest::TempDir status_dir("soak-status");
  const std::string status_file = status_dir.file("netclock.json");
  /* Most renames come from another directory of the same file system: GIO
   * holds a rename inside the watched directory for its pairing delay (some
   * 75 ms), which would stretch the run to minutes; every 100th rename is
   * made inside the directory all the same. */
  const std::string staged = status_dir.file("staged.json");

  tbtest::Child service;
  tbtest::ChildOptions options;
  options.env = {{"GST_DEBUG", "netclock:5"},
                 {"TAMBERLO_DEFAULTS_FILE", tbtest::source_path("tests/data/supermain/defaults.json")},
                 {"TAMBERLO_GSTDEBUG_FILE", debug_file},
                 {"STATUS_DIR", status_dir.path()}};
  ASSERT_TRUE(service.start({tbtest::env_or_empty("TB_NETCLOCK_SERVICE"), settings}, options));
  ASSERT_TRUE(service.wait_text("Serving the system clock on UDP port", kWait)) << service.output();
  /* The runtime reads the file once more at its first idle moment; a
   * rewrite in place before that would be read half-written. */
  ASSERT_TRUE(service.wait_text("No difference in json files", kWait)) << service.output();

  const int changes = change_count();
  const int warm_up = changes / 10;
  int fds_warm = -1, fds_end = -1;
  long rss_warm = -1, rss_end = -1, rss_peak = 0;
  int usr1 = 0, usr2 = 0;
  double seconds_by_kind[4] = {0, 0, 0, 0};
  int count_by_kind[4] = {0, 0, 0, 0};
  const auto started = tbtest::Clock::now();

  for (int i = 1; i <= changes; ++i) {
    const int qos = i % 64; /* never the value of the change before */
    const std::string text = settings_text(qos);
    const Kind kind = kind_of(i);
    const auto written_at = tbtest::Clock::now();
    switch (kind) {
    case Kind::kInPlace:
      ASSERT_TRUE(tbtest::rewrite_in_place(settings, text));
      break;
    case Kind::kRename:
      ASSERT_TRUE(tbtest::replace_by_rename(settings, text, i % 400 == 2 ? settings + ".new" : staged));
      break;
    case Kind::kTwiceInPlace:
      /* The first write may be read or not; the second must be applied. */
      ASSERT_TRUE(tbtest::rewrite_in_place(settings, settings_text((qos + 32) % 64)));
      ASSERT_TRUE(tbtest::rewrite_in_place(settings, text));
      break;
    case Kind::kInstall:
      ASSERT_TRUE(tbtest::write_file(staged, text));
      ASSERT_TRUE(tbtest::run_tool({"install", "-m", "0644", staged, settings}));
      break;
    }
    const std::string applied = "DSCP changed to " + std::to_string(qos);
    ASSERT_TRUE(service.wait_line(
        [&](const std::string &l) {
          return l.size() >= applied.size() &&
                 l.compare(l.size() - applied.size(), applied.size(), applied) == 0;
        },
        kWait))
        << "change " << i << " (" << kind_name(kind) << ") not applied; last output:\n"
        << service.output().substr(service.output().size() > 4000 ? service.output().size() - 4000 : 0);
    seconds_by_kind[static_cast<int>(kind)] +=
        std::chrono::duration<double>(tbtest::Clock::now() - written_at).count();
    count_by_kind[static_cast<int>(kind)]++;

    if (i % 10 == 0) {
      ASSERT_TRUE(service.signal(SIGUSR1));
      ASSERT_TRUE(service.wait_text("Debug-level:\"netclock:5\" is set", kWait)) << "SIGUSR1 " << usr1;
      ++usr1;

      (void)unlink(status_file.c_str());
      ASSERT_TRUE(service.signal(SIGUSR2));
      const auto deadline = tbtest::Clock::now() + std::chrono::milliseconds(kWait);
      std::string written;
      while (tbtest::Clock::now() < deadline) {
        written = tbtest::read_file(status_file);
        if (!written.empty())
          break;
        service.pump(5);
      }
      ASSERT_NE(written.find("\"QoS\": " + std::to_string(qos) + ","), std::string::npos)
          << "SIGUSR2 " << usr2 << " wrote: " << written;
      ++usr2;
    }

    if (i == warm_up) {
      fds_warm = settled_fds(service);
      rss_warm = tbtest::status_kib(service.pid(), "VmRSS");
    }
    if (i % 1000 == 0)
      rss_peak = std::max(rss_peak, tbtest::status_kib(service.pid(), "VmRSS"));
  }
  fds_end = settled_fds(service);
  const bool asan = tbtest::uses_asan(service.pid());
  rss_end = tbtest::status_kib(service.pid(), "VmRSS");
  const double seconds = std::chrono::duration<double>(tbtest::Clock::now() - started).count();

  ASSERT_TRUE(service.signal(SIGTERM));
  EXPECT_EQ(service.wait_exit(kWait), 0) << service.output().substr(service.output().size() > 4000 ? service.output().size() - 4000 : 0);

  std::printf("soak: %d changes applied, %d SIGUSR1, %d SIGUSR2 in %.1f s\n", changes, usr1, usr2,
              seconds);
  for (Kind kind : {Kind::kInPlace, Kind::kRename, Kind::kTwiceInPlace, Kind::kInstall}) {
    const int k = static_cast<int>(kind);
    std::printf("soak: %d %s, mean time to apply %.2f ms\n", count_by_kind[k], kind_name(kind),
                1000 * seconds_by_kind[k] / std::max(1, count_by_kind[k]));
  }
  std::printf("soak: open fds %d after warm-up (change %d), %d at the end\n"
              "soak: RSS %ld KiB after warm-up, %ld KiB at the end, %ld KiB peak sample\n",
              fds_warm, warm_up, fds_end, rss_warm, rss_end, rss_peak);
  RecordProperty("changes", changes);
  RecordProperty("fds_warm", fds_warm);
  RecordProperty("fds_end", fds_end);
  RecordProperty("rss_warm_kib", static_cast<int>(rss_warm));
  RecordProperty("rss_end_kib", static_cast<int>(rss_end));

  EXPECT_LE(fds_end, fds_warm);
  /* AddressSanitizer keeps freed memory in quarantine, so the resident set
   * of a sanitizer build grows by design; LeakSanitizer checks it at exit
   * instead (a leak there changes the exit code above). */
  if (!asan) {
    EXPECT_LE(rss_end, rss_warm + kRssSlackKib);
  }
}

} // namespace
