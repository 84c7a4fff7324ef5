/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The GStreamer clocks of clock descriptions, against real time servers:
 * a GStreamer network time provider, chronyd and ptp4l, plus DSCP marks
 * seen by a receiving socket. The program defines its own GST_CAT_DEFAULT
 * as a service does, and GLib criticals abort it. */
#include "tamberlo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <glib/gstdio.h>
#include <gst/net/net.h>
#include <gtest/gtest.h>

#include "child.h"
#include "datagram.h"
#include "files.h"
#include "log_capture.h"
#include "main.h"
#include "raii.h"

GstDebugCategory *GST_CAT_DEFAULT = nullptr;

namespace {

constexpr char kSetupFile[] = "src/netclock_conf";
constexpr char kSetupFunction[] = "netclock_setup_gstclock";

/* The ports this suite may use; each test takes free ones from it so that
 * two runs side by side do not meet. */
constexpr int kPortFirst = 19000;
constexpr int kPortLast = 19999;

constexpr gint64 kNtpEpochOffsetNs = G_GINT64_CONSTANT(2208988800) * GST_SECOND;
constexpr GstClockTimeDiff kAgreement = 5 * GST_MSECOND;
constexpr GstClockTime kSyncLimit = 5 * GST_SECOND;

/* ---------------------------------------------------------------------
 * Log lines of the clock set-up, as the service's category receives them
 * --------------------------------------------------------------------- */

using tbtest::LogLine;

/* Every line of the process, from main on. */
tbtest::LogCapture *capture = nullptr;

/* The set-up's lines since the last call. */
std::vector<LogLine> take_lines() {
  std::vector<LogLine> lines;
  for (LogLine &line : capture->take())
    if (line.file == kSetupFile)
      lines.push_back(std::move(line));
  return lines;
}

std::string describe(const std::vector<LogLine> &lines) {
  std::string text;
  for (const LogLine &line : lines)
    text += std::string(gst_debug_level_get_name(line.level)) + " " + line.function + ": " +
            line.message + "\n";
  return text;
}

/* Every line came from the set-up function, into the program's category. */
void expect_from_setup(const std::vector<LogLine> &lines) {
  for (const LogLine &line : lines) {
    EXPECT_EQ(line.category, GST_CAT_DEFAULT) << line.message;
    EXPECT_EQ(line.function, kSetupFunction) << line.message;
  }
}

/* ---------------------------------------------------------------------
 * Sockets, processes, clocks
 * --------------------------------------------------------------------- */

sockaddr_in loopback(const char *host, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  (void)inet_pton(AF_INET, host, &address.sin_addr);
  return address;
}

/* A loopback address of this process alone (all of 127/8 reaches lo): a
 * clock that a test process running beside this one leaves polling its
 * old server port can never reach a server socket of this one. */
const char *own_loopback() {
  static char host[INET_ADDRSTRLEN];
  if (!host[0]) {
    const unsigned pid = static_cast<unsigned>(getpid());
    g_snprintf(host, sizeof host, "127.%u.%u.%u", 100 + ((pid >> 16) & 63), (pid >> 8) & 255,
               pid & 255);
  }
  return host;
}

/* GStreamer shares one internal clock among the clocks of one address and
 * port, and keeps it a while after the last of them is gone: a port used
 * once in this process is never offered again. */
int next_port_candidate() {
  static int handed_out = 0;
  const int span = kPortLast - kPortFirst + 1;
  return kPortFirst + (static_cast<int>(getpid()) + handed_out++) % span;
}

/* A UDP socket on a loopback address at a free port of the range, with
 * the TOS byte of each datagram delivered alongside it. */
class UdpReceiver {
public:
  explicit UdpReceiver(const char *host = own_loopback()) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (fd_ < 0 || setsockopt(fd_, IPPROTO_IP, IP_RECVTOS, &on, sizeof on) != 0)
      return;
    for (int i = kPortFirst; i <= kPortLast; ++i) {
      const int port = next_port_candidate();
      const sockaddr_in address = loopback(host, port);
      if (bind(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
        port_ = port;
        return;
      }
    }
  }
  ~UdpReceiver() {
    if (fd_ >= 0)
      close(fd_);
  }
  UdpReceiver(const UdpReceiver &) = delete;
  UdpReceiver &operator=(const UdpReceiver &) = delete;

  int port() const { return port_; }

  /* The TOS byte of the next datagram, -1 when none came in time. */
  int next_tos(int timeout_ms) const {
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, timeout_ms) != 1)
      return -1;
    std::string data;
    unsigned char tos = 0;
    return tbtest::receive_datagram(fd_, data, IPPROTO_IP, IP_TOS, &tos, sizeof tos) == 1 ? tos : -1;
  }

  /* Bound: while it lives, nothing else can answer on its port. */
  bool ok() const { return port_ > 0; }

private:
  int fd_ = -1;
  int port_ = 0;
};

Netclock server_clock(gint32 type, const char *address, gint32 port, gint32 qos) {
  Netclock clock{};
  clock.type = type;
  clock.address = const_cast<gchar *>(address);
  clock.port = port;
  clock.qos = qos;
  return clock;
}

/* A clock object read as a service reads it. */
Netclock read_clock(const char *type, int port, int qos) {
  json_t *object = json_pack("{s:s, s:s, s:i, s:i}", "Type", type, "Address", "127.0.0.1", "Port",
                             port, "QoS", qos);
  Netclock clock{};
  json_t *error = netclock_parse_json(object, &clock);
  EXPECT_EQ(error, nullptr) << json_string_value(json_object_get(error, "error"));
  json_decref(error);
  json_decref(object);
  return clock;
}

template <typename T> T property(GstClock *clock, const char *name) {
  T value{};
  g_object_get(clock, name, &value, nullptr);
  return value;
}

template <typename T> T property_default(GstClock *clock, const char *name) {
  GParamSpec *property = g_object_class_find_property(G_OBJECT_GET_CLASS(clock), name);
  GValue value = G_VALUE_INIT;
  g_value_init(&value, property->value_type);
  g_value_copy(g_param_spec_get_default_value(property), &value);
  T result{};
  if (G_VALUE_HOLDS_INT(&value))
    result = static_cast<T>(g_value_get_int(&value));
  else
    result = static_cast<T>(g_value_get_uint64(&value));
  g_value_unset(&value);
  return result;
}

std::string text(const char *format, int value) {
  gchar *formatted = g_strdup_printf(format, value);
  std::string result(formatted);
  g_free(formatted);
  return result;
}

/* Largest distance between the clock and the reference over a few
 * samples spread across 200 ms. */
template <typename Reference>
GstClockTimeDiff worst_offset(GstClock *clock, Reference reference) {
  GstClockTimeDiff worst = 0;
  for (int i = 0; i < 5; ++i) {
    const GstClockTimeDiff offset = GST_CLOCK_DIFF(reference(), gst_clock_get_time(clock));
    if (ABS(offset) > ABS(worst))
      worst = offset;
    g_usleep(40 * 1000);
  }
  return worst;
}

/* The clock synchronises within the limit and then agrees with the
 * reference; what it took is printed for the record. */
template <typename Reference>
void expect_synchronised(GstClock *clock, gint64 start, Reference reference, const char *what) {
  ASSERT_TRUE(gst_clock_wait_for_sync(clock, kSyncLimit)) << what;
  const gint64 synced_ms = (g_get_monotonic_time() - start) / 1000;
  const GstClockTimeDiff offset = worst_offset(clock, reference);
  std::printf("%s: synchronised after %" G_GINT64_FORMAT " ms; worst offset against the "
              "system clock %+" G_GINT64_FORMAT " us\n",
              what, synced_ms, offset / 1000);
  EXPECT_LT(ABS(offset), kAgreement) << what;
}

GstClockTime system_time() {
  static GstClock *const system = gst_system_clock_obtain();
  return gst_clock_get_time(system);
}

/* Real time on the NTP time scale (seconds from 1900), as GStreamer's NTP
 * clock counts. */
GstClockTime ntp_time() {
  return static_cast<GstClockTime>(g_get_real_time() * 1000 + kNtpEpochOffsetNs);
}

class ClockSetup : public ::testing::Test {
protected:
  void SetUp() override {
    gst_debug_category_set_threshold(GST_CAT_DEFAULT, GST_LEVEL_INFO);
    (void)take_lines();
  }
};

/* ---------------------------------------------------------------------
 * System clock, refused values
 * --------------------------------------------------------------------- */

TEST_F(ClockSetup, SystemClockIsAReferenceForTheCallerWithoutLogLines) {
  tb::GstClockPtr system(gst_system_clock_obtain());
  const int before = GST_OBJECT_REFCOUNT_VALUE(system.get());
  Netclock description{};
  description.qos = -1;

  tb::GstClockPtr clock(netclock_setup_gstclock(&description));
  ASSERT_EQ(clock.get(), system.get());
  EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(system.get()), before + 1);
  EXPECT_TRUE(take_lines().empty());
}

struct RefusedCase {
  const char *name;
  gint32 type;
  const char *address; /* gstnet, ntp */
  gint32 port_or_domain;
  gint32 qos;
  const char *error;
};

/* Each would be a GLib critical, or a property warning, inside GStreamer. */
const RefusedCase kRefused[] = {
    {"gstnet without address", NETCLOCK_TYPE_GSTNET, nullptr, 19000, -1, "clock address missing"},
    {"ntp without address", NETCLOCK_TYPE_NTP, nullptr, 19000, 46, "clock address missing"},
    {"gstnet port 0", NETCLOCK_TYPE_GSTNET, "127.0.0.1", 0, -1,
     "clock port 0 out of range 1 to 65535"},
    {"gstnet port -1", NETCLOCK_TYPE_GSTNET, "127.0.0.1", -1, -1,
     "clock port -1 out of range 1 to 65535"},
    {"gstnet port 65536", NETCLOCK_TYPE_GSTNET, "127.0.0.1", 65536, -1,
     "clock port 65536 out of range 1 to 65535"},
    {"ntp port 70000", NETCLOCK_TYPE_NTP, "127.0.0.1", 70000, -1,
     "clock port 70000 out of range 1 to 65535"},
    {"gstnet dscp 64", NETCLOCK_TYPE_GSTNET, "127.0.0.1", 19000, 64,
     "clock QoS dscp 64 out of range 0 to 63"},
    {"ntp dscp 255", NETCLOCK_TYPE_NTP, "127.0.0.1", 19000, 255,
     "clock QoS dscp 255 out of range 0 to 63"},
    {"ptp domain 256", NETCLOCK_TYPE_PTP, nullptr, 256, -1, "PTP domain 256 out of range 0 to 255"},
    {"ptp domain -1", NETCLOCK_TYPE_PTP, nullptr, -1, -1, "PTP domain -1 out of range 0 to 255"},
    {"type -1", NETCLOCK_TYPE_UNKNOWN, nullptr, 0, -1, "Unsupported clock-type"},
    {"type 4", 4, "127.0.0.1", 19000, -1, "Unsupported clock-type"},
};

TEST_F(ClockSetup, OutOfRangeValuesGiveAnErrorLineAndNoClock) {
  for (const RefusedCase &c : kRefused) {
    SCOPED_TRACE(c.name);
    Netclock description = server_clock(c.type, c.address, c.port_or_domain, c.qos);
    if (c.type == NETCLOCK_TYPE_PTP)
      description.domain = c.port_or_domain;

    EXPECT_EQ(netclock_setup_gstclock(&description), nullptr);
    const std::vector<LogLine> lines = take_lines();
    ASSERT_EQ(lines.size(), 1u) << describe(lines);
    EXPECT_EQ(lines[0].level, GST_LEVEL_ERROR);
    EXPECT_EQ(lines[0].message, c.error);
    expect_from_setup(lines);
  }
}

TEST_F(ClockSetup, NullDescriptionGivesAnErrorLineAndNoClock) {
  EXPECT_EQ(netclock_setup_gstclock(nullptr), nullptr);
  const std::vector<LogLine> lines = take_lines();
  ASSERT_EQ(lines.size(), 1u) << describe(lines);
  EXPECT_EQ(lines[0].level, GST_LEVEL_ERROR);
  expect_from_setup(lines);
}

/* ---------------------------------------------------------------------
 * gstnet: a GStreamer network time provider in a process of its own
 * --------------------------------------------------------------------- */

class GstnetProvider : public ClockSetup {
protected:
  void SetUp() override {
    ClockSetup::SetUp();
    const char *peer = g_getenv("TAMBERLO_GSTNET_PROVIDER");
    ASSERT_NE(peer, nullptr) << "TAMBERLO_GSTNET_PROVIDER names the provider program";
    int port = 0;
    {
      UdpReceiver probe("127.0.0.1"); /* free; released just before the provider binds it */
      ASSERT_TRUE(probe.ok());
      port = probe.port();
    }
    ASSERT_TRUE(provider_.start({peer, std::to_string(port), std::to_string(port)}));
    std::string ready;
    ASSERT_TRUE(provider_.wait_line([](const std::string &l) { return l.find("READY ") != std::string::npos; },
                                    5000, &ready))
        << provider_.describe();
    ready = ready.substr(ready.find("READY "));
    port_ = static_cast<int>(g_ascii_strtoll(ready.c_str() + std::strlen("READY "), nullptr, 10));
    ASSERT_GE(port_, kPortFirst);
  }
  void TearDown() override { (void)provider_.stop(); }

  tbtest::Child provider_;
  int port_ = 0;
};

TEST_F(GstnetProvider, ClockSynchronisesAndAgreesWithTheSystemClock) {
  Netclock description = read_clock("gstnet", port_, -1);

  const gint64 start = g_get_monotonic_time();
  tb::GstClockPtr clock(netclock_setup_gstclock(&description));
  netclock_destroy(&description);
  ASSERT_NE(clock, nullptr);
  EXPECT_LT(g_get_monotonic_time() - start, G_USEC_PER_SEC / 2) << "it must not wait for sync";

  EXPECT_FALSE(g_object_is_floating(clock.get()));
  EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(clock.get()), 1);
  EXPECT_TRUE(GST_IS_NET_CLIENT_CLOCK(clock.get()));
  EXPECT_FALSE(GST_IS_NTP_CLOCK(clock.get()));
  gchar *name = gst_object_get_name(GST_OBJECT(clock.get()));
  EXPECT_STREQ(name, "net-clock");
  g_free(name);
  EXPECT_EQ(property<guint64>(clock.get(), "base-time"), 0u);
  EXPECT_EQ(property<guint64>(clock.get(), "round-trip-limit"), 200 * GST_MSECOND);
  EXPECT_EQ(property<gint>(clock.get(), "qos-dscp"), property_default<gint>(clock.get(), "qos-dscp"));

  const std::vector<LogLine> lines = take_lines();
  ASSERT_EQ(lines.size(), 1u) << describe(lines);
  EXPECT_EQ(lines[0].level, GST_LEVEL_INFO);
  EXPECT_EQ(lines[0].message, "clock: 127.0.0.1 port:" + std::to_string(port_));
  expect_from_setup(lines);

  expect_synchronised(clock.get(), start, system_time, "gstnet");
}

TEST_F(ClockSetup, GstnetClockWithoutProviderDoesNotSynchronise) {
  UdpReceiver silent; /* holds the port so that nothing answers there */
  ASSERT_TRUE(silent.ok());
  Netclock description = server_clock(NETCLOCK_TYPE_GSTNET, own_loopback(), silent.port(), -1);

  tb::GstClockPtr clock(netclock_setup_gstclock(&description));
  ASSERT_NE(clock, nullptr);
  EXPECT_FALSE(gst_clock_wait_for_sync(clock.get(), 1500 * GST_MSECOND));
}

TEST_F(ClockSetup, ThresholdBelowInfoWritesNothingAndStillSetsBothProperties) {
  UdpReceiver silent;
  ASSERT_TRUE(silent.ok());
  gst_debug_category_set_threshold(GST_CAT_DEFAULT, GST_LEVEL_WARNING);
  Netclock description = server_clock(NETCLOCK_TYPE_GSTNET, own_loopback(), silent.port(), 46);

  tb::GstClockPtr clock(netclock_setup_gstclock(&description));
  ASSERT_NE(clock, nullptr);
  EXPECT_TRUE(take_lines().empty());
  EXPECT_EQ(property<guint64>(clock.get(), "round-trip-limit"), 200 * GST_MSECOND);
  EXPECT_EQ(property<gint>(clock.get(), "qos-dscp"), 46);
}

/* ---------------------------------------------------------------------
 * ntp: chronyd serving its (untouched) system clock on loopback
 * --------------------------------------------------------------------- */

/* True once an NTP server answers a client request on the port. */
bool ntp_answers(int port, int timeout_ms) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  const sockaddr_in server = loopback("127.0.0.1", port);
  const gint64 deadline = g_get_monotonic_time() + timeout_ms * G_GINT64_CONSTANT(1000);
  bool answered = false;
  while (!answered && g_get_monotonic_time() < deadline) {
    unsigned char request[48] = {0x23}; /* version 4, client mode */
    (void)sendto(fd, request, sizeof request, 0, reinterpret_cast<const sockaddr *>(&server),
                 sizeof server);
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 100) == 1) {
      unsigned char reply[128];
      answered = recv(fd, reply, sizeof reply, 0) >= 48;
    }
  }
  close(fd);
  return answered;
}

class Chronyd : public ClockSetup {
protected:
  void SetUp() override {
    ClockSetup::SetUp();
    if (geteuid() != 0)
      GTEST_SKIP() << "chronyd starts as root (it drops to its own user)";
    gchar *chronyd = g_find_program_in_path("chronyd");
    if (!chronyd)
      chronyd = g_strdup("/usr/sbin/chronyd");
    const bool found = g_file_test(chronyd, G_FILE_TEST_IS_EXECUTABLE);
    const std::string program(chronyd);
    g_free(chronyd);
    if (!found)
      GTEST_SKIP() << "chronyd is not installed";
    const passwd *user = getpwnam("_chrony");
    if (!user)
      GTEST_SKIP() << "chronyd's user _chrony does not exist";

    const std::string dir = dir_.emplace("chrony").path();
    ASSERT_EQ(chown(dir.c_str(), user->pw_uid, user->pw_gid), 0);

    /* A free port of the range: held until just before chronyd binds it. */
    int port = 0;
    {
      UdpReceiver probe("127.0.0.1");
      ASSERT_TRUE(probe.ok());
      port = probe.port();
    }
    port_ = port;
    /* bindcmdaddress / turns off the Unix command socket, which would
     * otherwise sit at the system's fixed path. */
    const std::string config = "port " + std::to_string(port_) +
                               "\n"
                               "bindaddress 127.0.0.1\n"
                               "allow 127.0.0.1\n"
                               "local stratum 8\n"
                               "cmdport 0\n"
                               "bindcmdaddress /\n"
                               "pidfile " + dir + "/chronyd.pid\n"
                               "driftfile " + dir + "/drift\n";
    const std::string config_path = dir_->write("chrony.conf", config);
    ASSERT_TRUE(chronyd_.start({program, "-x", "-d", "-f", config_path}));
    ASSERT_TRUE(ntp_answers(port_, 5000)) << "chronyd does not answer on port " << port_;
  }
  void TearDown() override { (void)chronyd_.stop(); }

  tbtest::Child chronyd_;
  std::optional<tbtest::TempDir> dir_;
  int port_ = 0;
};

TEST_F(Chronyd, NtpClockSynchronisesAndAgreesWithTheSystemClock) {
  /* 0 is a DSCP value like any other, not "unset". */
  Netclock description = read_clock("ntp", port_, 0);

  const gint64 start = g_get_monotonic_time();
  tb::GstClockPtr clock(netclock_setup_gstclock(&description));
  netclock_destroy(&description);
  ASSERT_NE(clock, nullptr);
  EXPECT_FALSE(g_object_is_floating(clock.get()));
  EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(clock.get()), 1);
  EXPECT_TRUE(GST_IS_NTP_CLOCK(clock.get()));
  gchar *name = gst_object_get_name(GST_OBJECT(clock.get()));
  EXPECT_STREQ(name, "net-clock");
  g_free(name);
  EXPECT_EQ(property<guint64>(clock.get(), "base-time"), 0u);
  EXPECT_EQ(property<gint>(clock.get(), "qos-dscp"), 0);
  EXPECT_EQ(property<guint64>(clock.get(), "round-trip-limit"),
            property_default<guint64>(clock.get(), "round-trip-limit"));

  const std::vector<LogLine> lines = take_lines();
  ASSERT_EQ(lines.size(), 1u) << describe(lines);
  EXPECT_EQ(lines[0].level, GST_LEVEL_INFO);
  EXPECT_EQ(lines[0].message, "clock QoS dscp: 0");
  expect_from_setup(lines);

  expect_synchronised(clock.get(), start, ntp_time, "ntp");
}

/* ---------------------------------------------------------------------
 * DSCP: the mark on the clock's requests, seen by the "server" socket
 * --------------------------------------------------------------------- */

struct DscpCase {
  const char *name;
  gint32 type;
  gint32 qos;
  int dscp; /* on the wire */
};

const DscpCase kDscp[] = {
    {"gstnet_46", NETCLOCK_TYPE_GSTNET, 46, 46},
    {"ntp_46", NETCLOCK_TYPE_NTP, 46, 46},
    {"gstnet_unset", NETCLOCK_TYPE_GSTNET, -1, 0},
    {"ntp_unset", NETCLOCK_TYPE_NTP, -1, 0},
};

class DscpOnTheWire : public ::testing::TestWithParam<DscpCase> {};

TEST_P(DscpOnTheWire, RequestsCarryTheMark) {
  const DscpCase &c = GetParam();
  UdpReceiver server;
  ASSERT_TRUE(server.ok());
  Netclock description = server_clock(c.type, own_loopback(), server.port(), c.qos);
  (void)take_lines();

  tb::GstClockPtr clock(netclock_setup_gstclock(&description));
  ASSERT_NE(clock, nullptr);
  if (c.qos >= 0) {
    const std::vector<LogLine> lines = take_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().message, text("clock QoS dscp: %d", c.qos));
  }

  /* The clock's thread sends its first request as soon as GStreamer has
   * made the clock, before the property is set: on a slow machine (or
   * under valgrind) that one may leave unmarked. The next poll is marked. */
  for (int request = 0; request < 2; ++request) {
    SCOPED_TRACE("request " + std::to_string(request));
    const int tos = server.next_tos(3000);
    ASSERT_GE(tos, 0) << "no request reached the server socket";
    if (request == 0 && c.qos >= 0 && (tos >> 2) == 0)
      continue;
    EXPECT_EQ(tos >> 2, c.dscp);
  }
}

INSTANTIATE_TEST_SUITE_P(Clocks, DscpOnTheWire, ::testing::ValuesIn(kDscp),
                         [](const ::testing::TestParamInfo<DscpCase> &info) {
                           return std::string(info.param.name);
                         });

/* ---------------------------------------------------------------------
 * ptp: ptp4l as master in one network namespace, the clock in another
 * --------------------------------------------------------------------- */

constexpr gint32 kPtpDomain = 7;

/* Runs an ip(8) step; false with its error output in error when it fails. */
bool run(const std::vector<std::string> &args, std::string *error) {
  const tbtest::ChildResult result = tbtest::Child::run(args);
  if (result.exited && result.exit_code == 0)
    return true;
  *error = args[0] + " " + args[1] + " " + args[2] + ": " + result.describe();
  return false;
}

class PtpNamespaces : public ClockSetup {
protected:
  void SetUp() override {
    ClockSetup::SetUp();
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root: network namespaces, a veth pair and ptp4l's PTP ports";
    for (const char *program : {"ip", "ptp4l"}) {
      gchar *path = g_find_program_in_path(program);
      const bool found = path != nullptr;
      g_free(path);
      if (!found)
        GTEST_SKIP() << program << " is not installed";
    }
    const char *peer = g_getenv("TAMBERLO_PTP_PEER");
    ASSERT_NE(peer, nullptr) << "TAMBERLO_PTP_PEER names the PTP clock program";
    peer_ = peer;

    const std::string id = std::to_string(getpid());
    master_ns_ = "tbclk" + id + "m";
    client_ns_ = "tbclk" + id + "c";
    std::string error;
    /* Left over from a run of the same id that was killed. */
    (void)run({"ip", "netns", "del", master_ns_}, &error);
    (void)run({"ip", "netns", "del", client_ns_}, &error);
    if (!run({"ip", "netns", "add", master_ns_}, &error))
      GTEST_SKIP() << "cannot create network namespaces: " << error;
    created_master_ = true;
    ASSERT_TRUE(run({"ip", "netns", "add", client_ns_}, &error)) << error;
    created_client_ = true;

    /* The pair is made inside the namespaces, so that no name of it ever
     * exists in the machine's own. */
    const std::string master_if = "tbclk" + id + "m";
    const std::string client_if = "tbclk" + id + "c";
    master_if_ = master_if;
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "add", master_if, "netns", master_ns_, "type", "veth", "peer", "name",
         client_if, "netns", client_ns_},
        {"ip", "-n", master_ns_, "addr", "add", "192.168.231.1/24", "dev", master_if},
        {"ip", "-n", client_ns_, "addr", "add", "192.168.231.2/24", "dev", client_if},
        {"ip", "-n", master_ns_, "link", "set", "lo", "up"},
        {"ip", "-n", client_ns_, "link", "set", "lo", "up"},
        {"ip", "-n", master_ns_, "link", "set", master_if, "up"},
        {"ip", "-n", client_ns_, "link", "set", client_if, "up"},
        /* GStreamer's PTP helper sends to the PTP multicast groups without
         * naming an interface; without a route it cannot send at all. */
        {"ip", "-n", client_ns_, "route", "add", "224.0.0.0/4", "dev", client_if},
    };
    for (const std::vector<std::string> &step : steps)
      ASSERT_TRUE(run(step, &error)) << error;

    dir_.emplace("ptp");
  }

  void TearDown() override {
    (void)client_.stop();
    (void)master_.stop();
    std::string error;
    if (created_client_)
      (void)run({"ip", "netns", "del", client_ns_}, &error);
    if (created_master_)
      (void)run({"ip", "netns", "del", master_ns_}, &error);
  }

  /* ptp4l on software time stamps, never steering the clock, never a
   * slave; fast message rates so that the test takes seconds. */
  void start_master(gint32 domain) {

    const std::string config = "[global]\n"
                               "free_running 1\n"
                               "masterOnly 1\n"
                               "domainNumber " + std::to_string(domain) + "\n"
                               "logSyncInterval -3\n"
                               "logAnnounceInterval -2\n"
                               "announceReceiptTimeout 2\n"
                               "logMinDelayReqInterval -3\n"
                               "use_syslog 0\n"
                               "verbose 1\n"
                               "uds_address " + dir_->file("ptp4l") + "\n";
    const std::string config_path = dir_->write("ptp4l.conf", config);
    ASSERT_TRUE(master_.start({"ip", "netns", "exec", master_ns_, "ptp4l", "-S", "-i", master_if_,
                               "-f", config_path}));
    ASSERT_TRUE(master_.wait_text("assuming the grand master role", 10000)) << master_.describe();
  }

  bool created_master_ = false;
  bool created_client_ = false;
  std::string peer_;
  std::string master_ns_;
  std::string client_ns_;
  std::string master_if_;
  std::optional<tbtest::TempDir> dir_;
  tbtest::Child master_;
  tbtest::Child client_;
};

TEST_F(PtpNamespaces, ClockSynchronisesForTheMastersDomainOnly) {
  ASSERT_NO_FATAL_FAILURE(start_master(kPtpDomain));

  /* 255 is the last domain the set-up accepts; 8 is a near miss. */
  ASSERT_TRUE(client_.start({"ip", "netns", "exec", client_ns_, peer_, "15000",
                             std::to_string(kPtpDomain), "8", "255"}));
  const int status = client_.wait_exit(25000);
  const std::string &report = client_.out();
  std::printf("ptp:\n%s", report.c_str());

  EXPECT_NE(report.find("synced " + std::to_string(kPtpDomain) + " after "), std::string::npos)
      << client_.describe() << master_.describe();
  EXPECT_NE(report.find("not synced 8\n"), std::string::npos) << report;
  EXPECT_NE(report.find("not synced 255\n"), std::string::npos) << report;
  ASSERT_NE(status, tbtest::kStillRunning) << "the PTP clock program did not end in time";
  EXPECT_EQ(status, 0) << client_.describe();

  const std::size_t at = report.find(" offset ");
  if (at != std::string::npos) {
    const gint64 offset = g_ascii_strtoll(report.c_str() + at + std::strlen(" offset "), nullptr, 10);
    EXPECT_LT(ABS(offset), kAgreement) << "PTP time against the system's real time";
  }
}

/* ---------------------------------------------------------------------
 * Host names: resolved with a bound before GStreamer sees them
 * --------------------------------------------------------------------- */

constexpr char kResolvableHost[] = "tb-clock-server.test";
constexpr gint64 kResolveBoundMs = 3000;

/* A network namespace whose /etc/resolv.conf and /etc/hosts are the
 * test's own (ip netns exec mounts /etc/netns/NAME/ over /etc). */
class HostNames : public ::testing::Test {
protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root: a network namespace with name servers of its own";
    const char *peer = g_getenv("TAMBERLO_RESOLVE_PEER");
    ASSERT_NE(peer, nullptr) << "TAMBERLO_RESOLVE_PEER names the resolution program";
    peer_ = peer;
    ns_ = "tbres" + std::to_string(getpid());
    etc_ = "/etc/netns/" + ns_;
    std::string error;
    (void)run({"ip", "netns", "del", ns_}, &error);
    if (!run({"ip", "netns", "add", ns_}, &error))
      GTEST_SKIP() << "cannot create a network namespace: " << error;
    created_ = true;
    ASSERT_TRUE(run({"ip", "-n", ns_, "link", "set", "lo", "up"}, &error)) << error;
    ASSERT_EQ(g_mkdir_with_parents(etc_.c_str(), 0755), 0);
    /* Two silent servers, five seconds each, two rounds: glibc's own
     * lookup would take 20 s. */
    const std::string resolv = "nameserver 127.0.0.1\nnameserver 127.0.0.1\n"
                               "options timeout:5 attempts:2\n";
    const std::string hosts = std::string("127.0.0.1 localhost\n127.0.0.9 ") + kResolvableHost + "\n";
    ASSERT_TRUE(g_file_set_contents((etc_ + "/resolv.conf").c_str(), resolv.c_str(), -1, nullptr));
    ASSERT_TRUE(g_file_set_contents((etc_ + "/hosts").c_str(), hosts.c_str(), -1, nullptr));
  }

  void TearDown() override {
    if (!etc_.empty()) {
      (void)g_remove((etc_ + "/resolv.conf").c_str());
      (void)g_remove((etc_ + "/hosts").c_str());
      (void)g_rmdir(etc_.c_str());
    }
    std::string error;
    if (created_)
      (void)run({"ip", "netns", "del", ns_}, &error);
  }

  /* The peer's report and how long the set-up took, in ms. */
  std::string resolve(const std::string &host, bool silent_dns, gint64 *elapsed_ms) {
    std::vector<std::string> args = {"ip", "netns", "exec", ns_, peer_, host, "5010"};
    if (silent_dns)
      args.push_back("--silent-dns");
    const tbtest::ChildResult result = tbtest::Child::run(args, {}, 30000);
    EXPECT_TRUE(result.exited && result.exit_code == 0) << result.describe();
    const std::string &out = result.out;
    const std::size_t at = out.find("elapsed ");
    *elapsed_ms = at == std::string::npos ? -1 : g_ascii_strtoll(out.c_str() + at + 8, nullptr, 10);
    return out;
  }

  std::string peer_, ns_, etc_;
  bool created_ = false;
};

TEST_F(HostNames, SilentNameServerCostsTheBoundAndGivesNoClock) {
  gint64 elapsed = 0;
  const std::string out = resolve("tb-no-answer.test", true, &elapsed);
  EXPECT_NE(out.find("null\n"), std::string::npos) << out;
  EXPECT_NE(out.find("error clock host tb-no-answer.test not resolved within 3000 ms\n"),
            std::string::npos)
      << out;
  EXPECT_GE(elapsed, kResolveBoundMs - 50) << out;
  EXPECT_LT(elapsed, kResolveBoundMs + 2000) << out;
}

TEST_F(HostNames, NameResolvedByTheHostsFileReachesGStreamerAsItsAddress) {
  gint64 elapsed = 0;
  const std::string out = resolve(kResolvableHost, false, &elapsed);
  EXPECT_NE(out.find("address 127.0.0.9\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("error "), std::string::npos) << out;
}

TEST_F(HostNames, UnknownNameGivesAnErrorNamingTheHost) {
  /* No name server at all: the lookup fails at once. */
  ASSERT_TRUE(g_file_set_contents((etc_ + "/resolv.conf").c_str(), "nameserver 127.0.0.1\n", -1,
                                  nullptr));
  gint64 elapsed = 0;
  const std::string out = resolve("tb-unknown.test", false, &elapsed);
  EXPECT_NE(out.find("null\n"), std::string::npos) << out;
  EXPECT_NE(out.find("error clock host tb-unknown.test not resolved: "), std::string::npos) << out;
  EXPECT_LT(elapsed, kResolveBoundMs) << out;
}

TEST_F(HostNames, IpLiteralsAreNotLookedUp) {
  /* With only silent name servers, a lookup of any kind would take the
   * whole bound. */
  for (const char *literal : {"127.0.0.9", "::1"}) {
    SCOPED_TRACE(literal);
    gint64 elapsed = 0;
    const std::string out = resolve(literal, true, &elapsed);
    EXPECT_NE(out.find(std::string("address ") + literal + "\n"), std::string::npos) << out;
    EXPECT_LT(elapsed, 500) << out;
  }
}

} // namespace

int main(int argc, char **argv) {
  return tbtest::run_service_tests(argc, argv, [] {
    /* gst_init has already filled the one GST_CAT_DEFAULT of the process
     * (this one) with GStreamer's "default" category; a service replaces it. */
    GST_CAT_DEFAULT = _gst_debug_category_new("tbclocktest", 0, "clock set-up test service");
    static tbtest::LogCapture all_lines(std::vector<std::string>{});
    capture = &all_lines;
  });
}
