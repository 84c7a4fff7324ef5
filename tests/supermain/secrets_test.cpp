/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* No key text anywhere: the readers (in a test service on supermain that
 * logs its settings and converts its keys), the reference clock service and
 * the settings checker run on settings that carry known SRTP keys, with
 * every log level on (GST_DEBUG=*:9), once to standard error and, as root,
 * once to syslog: GST_SYS_LOG sends everything to /dev/log, which a private
 * mount namespace points at a datagram socket of this test. Everything
 * written (standard error and output, syslog records, status files, the
 * checker's output) is searched for every 8-character piece of the keys. */
#include <dirent.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "child.h"
#include "datagram.h"
#include "env.h"
#include "files.h"

namespace {

constexpr int kWait = 30000;

/* Known keys: 60 and 92 hexadecimal digits, and the same digits in capitals. */
const std::string kKey128 = "7e3ad1c94f0b8e26a5d3c7f1b9e40a6d2c8f5b1e7a3d9c0f4b6e8a2d5c1f";
const std::string kKey256 =
    "c4e9a7f2d1b6e3a8f5c0d9b2e7a4f1c6d3b8e5a0f7c2d9b4e1a6f3c8d5b0e7a2f9c4d1b6e3a8f5c0d9b2e7a4f1c6";

std::string upper(const std::string &s) {
  std::string u = s;
  for (char &c : u)
    c = g_ascii_toupper(c);
  return u;
}

std::vector<std::string> pieces() {
  std::vector<std::string> out;
  for (const std::string &key : {kKey128, kKey256, upper(kKey128), upper(kKey256)}) {
    for (size_t i = 0; i + 8 <= key.size(); ++i)
      out.push_back(key.substr(i, 8));
    /* The key bytes themselves, should anything dump them raw. */
    std::string bytes;
    for (size_t i = 0; i + 1 < key.size(); i += 2)
      bytes.push_back(static_cast<char>(g_ascii_xdigit_value(key[i]) * 16 + g_ascii_xdigit_value(key[i + 1])));
    for (size_t i = 0; i + 8 <= bytes.size(); ++i)
      out.push_back(bytes.substr(i, 8));
  }
  return out;
}

/* Drops GStreamer's line prefix (time, process id, thread pointer): random
 * hexadecimal that could match a piece by chance. */
std::string without_prefixes(const std::string &text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.compare(0, 2, "0:") == 0) {
      size_t cut = 0;
      for (int field = 0; field < 3 && cut != std::string::npos; ++field) {
        cut = line.find(' ', cut);
        while (cut != std::string::npos && cut < line.size() && line[cut] == ' ')
          ++cut;
      }
      line = cut == std::string::npos ? std::string() : line.substr(cut);
    }
    out += line + "\n";
    start = end + 1;
  }
  return out;
}

/* The first piece of a key in text, with what surrounds it; empty if none. */
std::string key_piece_in(const std::string &text) {
  static const std::vector<std::string> all = pieces();
  const std::string searched = without_prefixes(text);
  for (const std::string &piece : all) {
    const size_t at = searched.find(piece);
    if (at != std::string::npos) {
      const size_t from = at > 200 ? at - 200 : 0;
      return "\"" + piece + "\" in:\n" + searched.substr(from, 400);
    }
  }
  return {};
}

void expect_no_key(const std::string &what, const std::string &text) {
  const std::string hit = key_piece_in(text);
  EXPECT_TRUE(hit.empty()) << what << " holds key material " << hit;
}

TEST(SecretSearch, FindsEveryKindOfPiece) {
  EXPECT_FALSE(key_piece_in("x " + kKey128.substr(30, 8) + " y").empty());
  EXPECT_FALSE(key_piece_in(upper(kKey256.substr(84))).empty());
  EXPECT_FALSE(key_piece_in("0:00:00.1 42 0x55 INFO cat f.c:1:f: " + kKey256.substr(3, 9) + "\n").empty());
  EXPECT_FALSE(key_piece_in(std::string("\x7e\x3a\xd1\xc9\x4f\x0b\x8e\x26")).empty());
  EXPECT_TRUE(key_piece_in(kKey128.substr(0, 7) + " " + kKey128.substr(7, 7)).empty());
}

std::string recv_settings(const std::string &key_a, const std::string &key_b) {
  return R"({"Sink": {"AlsaDevice": "hw:0"}, "Clock": {"Type": "system"}, "Prio": ["a", "b"],
             "Sources": {"a": {"Port": 21020, "SRTP": {"SRTPKey": ")" + key_a + R"("}},
                         "b": {"Port": 21021, "SRTP": {"SRTPKey": ")" + key_b + R"("}}}})";
}

std::string send_settings(const std::string &key) {
  return R"({"Sinks": [{"Address": "127.0.0.1", "Port": 21022}], "SRTP": {"SRTPKey": ")" + key + R"("}})";
}

class Secrets : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override {
    syslog_ = GetParam();
    if (syslog_) {
      if (const std::string why = tbtest::dev_log_unavailable(); !why.empty())
        GTEST_SKIP() << why;
      receiver_ = std::make_unique<tbtest::DatagramSocket>(dir_.file("log.sock"));
      ASSERT_TRUE(receiver_->bound());
    }
  }

  tbtest::ChildOptions options(const std::string &extra_name = "", const std::string &extra = "") const {
    tbtest::ChildOptions o;
    o.env = {{"GST_DEBUG", "*:9"},
             {"TAMBERLO_DEFAULTS_FILE", tbtest::source_path("examples/defaults.json")},
             {"STATUS_DIR", status_dir_.path()}};
    if (syslog_) {
      o.env["GST_SYS_LOG"] = "9";
      o.dev_log = receiver_->path();
    }
    if (!extra_name.empty())
      o.env[extra_name] = extra;
    return o;
  }

  /* A log line, on standard error or among the syslog records. */
  bool wait_for_log(tbtest::Child &child, const std::string &what) {
    if (!syslog_)
      return child.wait_text(what, kWait);
    return child.wait_until([&] { return receiver_->count(what) > 0; }, kWait);
  }

  /* What a service wrote, once it has ended. */
  void collect(const std::string &what, tbtest::Child &child) { written_.push_back({what, child.output()}); }

  void TearDown() override {
    if (IsSkipped())
      return;
    if (receiver_) {
      std::string records;
      for (const std::string &m : receiver_->messages())
        records += m + "\n";
      if (services_log_) {
        EXPECT_FALSE(records.empty()) << "no syslog record arrived";
      }
      written_.push_back({"syslog records", records});
    }
    if (DIR *d = opendir(status_dir_.path().c_str())) {
      while (dirent *e = readdir(d)) {
        if (e->d_name[0] != '.')
          written_.push_back({std::string("status file ") + e->d_name,
                              tbtest::read_file(status_dir_.file(e->d_name))});
      }
      closedir(d);
    }
    for (const auto &w : written_)
      expect_no_key(w.first, w.second);
  }

  bool syslog_ = false;
  bool services_log_ = true; /* the checker writes to standard error only */
  tbtest::TempDir dir_{"secrets"};
  tbtest::TempDir status_dir_{"secrets-status"};
  std::unique_ptr<tbtest::DatagramSocket> receiver_;
  std::vector<std::pair<std::string, std::string>> written_;
};

TEST_P(Secrets, ReadersInARunningService) {
  const std::string recv = dir_.file("netrecv.json");
  ASSERT_TRUE(tbtest::write_file(recv, recv_settings(kKey128, kKey256)));
  tbtest::Child service;
  ASSERT_TRUE(service.start({tbtest::env_or_empty("TB_RELIABILITY_SERVICE"), recv},
                            options("TAMBERLO_TEST_READER", "netrecv")));
  ASSERT_TRUE(wait_for_log(service, "No difference in json files")) << service.output().substr(0, 2000);

  /* A run-time change swapping the keys, then a refused one whose key has
   * one digit too many, quoting the whole real key. */
  ASSERT_TRUE(tbtest::replace_by_rename(recv, recv_settings(kKey256.substr(0, 60), kKey128)));
  ASSERT_TRUE(wait_for_log(service, "test service applied new settings")) << service.output().substr(0, 2000);
  ASSERT_TRUE(service.signal(SIGUSR2));
  ASSERT_TRUE(tbtest::replace_by_rename(recv, recv_settings(kKey128 + "0", kKey256)));
  EXPECT_EQ(service.wait_exit(kWait), 1);
  collect("receiver service output", service);

  const std::string send = dir_.file("netsend.json");
  ASSERT_TRUE(tbtest::write_file(send, send_settings(kKey256)));
  tbtest::Child sender;
  ASSERT_TRUE(sender.start({tbtest::env_or_empty("TB_RELIABILITY_SERVICE"), send},
                           options("TAMBERLO_TEST_READER", "netsend")));
  ASSERT_TRUE(wait_for_log(sender, "No difference in json files")) << sender.output().substr(0, 2000);
  ASSERT_TRUE(tbtest::replace_by_rename(send, send_settings(kKey256 + "g")));
  EXPECT_EQ(sender.wait_exit(kWait), 1);
  collect("sender service output", sender);
}

TEST_P(Secrets, ReferenceClockService) {
  /* The clock service ignores members it does not know; its settings may
   * still carry a key, for instance copied from a receiver's file. */
  const std::string settings = dir_.file("netclock.json");
  const std::string port = std::to_string(tbtest::unused_udp_port());
  const std::string text = R"({"Type": "gstnet", "Port": )" + port +
                           R"(, "QoS": 1, "SRTP": {"SRTPKey": ")" + kKey128 + "\"}}";
  ASSERT_TRUE(tbtest::write_file(settings, text));
  tbtest::Child service;
  ASSERT_TRUE(service.start({tbtest::env_or_empty("TB_NETCLOCK_SERVICE"), settings}, options()));
  ASSERT_TRUE(wait_for_log(service, "No difference in json files")) << service.output().substr(0, 2000);
  ASSERT_TRUE(tbtest::replace_by_rename(settings, R"({"Type": "gstnet", "Port": )" + port +
                                                      R"(, "QoS": 2, "SRTP": {"SRTPKey": ")" +
                                                      kKey128 + "\"}}"));
  ASSERT_TRUE(wait_for_log(service, "DSCP changed to 2")) << service.output().substr(0, 2000);
  const std::string status = status_dir_.file("netclock.json");
  ASSERT_TRUE(service.signal(SIGUSR2));
  EXPECT_TRUE(service.wait_until([&] { return !tbtest::read_file(status).empty(); }, kWait));
  ASSERT_TRUE(service.signal(SIGTERM));
  EXPECT_EQ(service.wait_exit(kWait), 0);
  collect("clock service output", service);
}

TEST_P(Secrets, SettingsChecker) {
  services_log_ = false;
  const std::string good = dir_.file("netrecv.json");
  const std::string bad = dir_.file("netrecv.bad.json");
  const std::string sender = dir_.file("netsend.json");
  ASSERT_TRUE(tbtest::write_file(good, recv_settings(kKey128, kKey256)));
  ASSERT_TRUE(tbtest::write_file(bad, recv_settings(kKey128, kKey256 + "00")));
  ASSERT_TRUE(tbtest::write_file(sender, send_settings(kKey256.substr(0, 91) + "x")));
  const std::string checker = tbtest::build_path("tools/tamberlo-check");
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{checker, good, bad, sender},
        std::vector<std::string>{checker, "--json", good, bad, sender}}) {
    tbtest::Child run;
    ASSERT_TRUE(run.start(args, options()));
    EXPECT_EQ(run.wait_exit(kWait), 1) << run.output().substr(0, 2000);
    collect("checker output" + std::string(args.size() > 4 ? " (--json)" : ""), run);
  }
}

INSTANTIATE_TEST_SUITE_P(Logs, Secrets, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? std::string("Syslog") : std::string("StandardError");
                         });

} // namespace
