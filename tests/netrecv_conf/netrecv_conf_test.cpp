/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The receiver reader: the example settings, every refusal in its order,
 * the in-place merges, priorities, clocks and the syslog record about a
 * missing clock. */
#include "tamberlo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "defaults_file.h"
#include "files.h"
#include "internal.h"
#include "json.h"
#include "log_capture.h"
#include "main.h"
#include "raii.h"

#include <cstring>
#include <utility>

#include "child.h"
#include "datagram.h"
#include "env.h"

namespace {

using tbtest::DefaultsFile;
using tbtest::dump;
using tbtest::message_of;
using tbtest::parse;
using tbtest::set_path;

// Sixty hex digits, one of the two key lengths (60 or 92) that the reader's error text allows. It
// must equal the booth key in the example settings, which FillsEverySource compares with it.
constexpr char kExampleKey[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d";

// Hands back the record even when the reader refused the document, so a test can inspect what was
// filled before the failure. An empty message means accepted. The record starts zeroed, and its
// texts point into the settings, so the settings must outlive it.
std::pair<std::string, tb::NetrecvConfPtr> read(json_t *settings) {
  tb::NetrecvConfPtr conf(g_new0(NetrecvConf, 1));
  std::string message = message_of(netrecv_conf_read_json(settings, conf.get()));
  return {message, std::move(conf)};
}

// Skips entries without a name, since a failed read leaves later entries untouched and a
// std::string must not be compared with a null pointer. Returns null for an unknown name;
// PriorityIsTheFirstMention dereferences the result directly because its documents contain all the
// names it asks for.
const NetsrcSettings *find(const NetrecvConf *conf, const std::string &name) {
  for (guint32 i = 0; i < conf->n_sources; ++i)
    if (conf->sources[i].name && name == conf->sources[i].name)
      return &conf->sources[i];
  return nullptr;
}

// Loads the example settings for each test, because reading completes the document in place and
// the refusal cases change it before reading.
class ExampleSettings : public tbtest::ExampleTest {
protected:
  void SetUp() override { load_example("netrecv"); }
};

// The baseline for the refusals below: the unchanged example passes, so a refusal there comes from
// the mutation of its case.
TEST_F(ExampleSettings, IsAccepted) {
  EXPECT_EQ(message_of(validate_netrecv_conf(settings_.get())), "");
}

// EXPECT_EQ on two texts compares pointers and so proves that the record borrows them;
// EXPECT_STREQ compares the contents. The fixture holds the settings, so they outlive the record
// that points into them.
TEST_F(ExampleSettings, FillsEverySource) {
  auto [message, conf] = read(settings_.get());
  ASSERT_EQ(message, "");
  json_t *sources = json_object_get(settings_.get(), "Sources");

  EXPECT_EQ(conf->sink_device, json_string_value(json_object_get(
                                   json_object_get(settings_.get(), "Sink"), "AlsaDevice")));
  EXPECT_STREQ(conf->sink_device, "hw:0,0");
  ASSERT_EQ(conf->n_sources, 4u);
  // The document's own "Clock" is stored in the same table under the empty id, so three entries
  // mean two named clocks plus that one.
  EXPECT_EQ(g_hash_table_size(conf->clocks), 3u);

  /* Entries follow the document's order and borrow its key texts. */
  void *iter = json_object_iter(sources);
  for (guint32 i = 0; i < conf->n_sources; ++i, iter = json_object_iter_next(sources, iter))
    EXPECT_EQ(conf->sources[i].name, json_object_iter_key(iter));

  const NetsrcSettings *stage = &conf->sources[0];
  EXPECT_STREQ(stage->name, "stage");
  EXPECT_EQ(stage->port, 5004);
  EXPECT_FALSE(stage->is_local);
  EXPECT_STREQ(stage->multicast, "239.1.1.1");
  EXPECT_STREQ(stage->multicast_iface, "eth0");
  EXPECT_EQ(stage->prio, 1);
  EXPECT_TRUE(stage->validate_src_id);
  EXPECT_TRUE(stage->expect_rtcp);
  EXPECT_TRUE(stage->send_rtcp);
  EXPECT_FALSE(stage->do_time_sync);
  EXPECT_STREQ(stage->caps_type, "application/x-rtp");
  EXPECT_STREQ(stage->media, "audio");
  EXPECT_EQ(stage->payload, 96);
  EXPECT_STREQ(stage->encoding_name, "L24");
  EXPECT_EQ(stage->clock_rate, 48000);
  EXPECT_EQ(stage->channels, 2);
  EXPECT_TRUE(stage->sync_audio);
  EXPECT_EQ(stage->jitterbuffer_latency, 40);
  EXPECT_EQ(stage->pipeline_latency, 60000000);
  EXPECT_DOUBLE_EQ(stage->volume, -3.0);
  EXPECT_FALSE(stage->mute);
  EXPECT_TRUE(stage->enabled);
  EXPECT_EQ(stage->alsa_device, nullptr);
  EXPECT_STREQ(stage->sound_profile, "speech");
  EXPECT_EQ(stage->srtp_key, nullptr);
  EXPECT_EQ(stage->sink_device, conf->sink_device);
  EXPECT_STREQ(stage->clock_id, "studio");
  ASSERT_NE(stage->clock, nullptr);
  // A source points at the clock in the table and has no copy of its own, so several sources can
  // share one clock.
  EXPECT_EQ(stage->clock, g_hash_table_lookup(conf->clocks, "studio"));
  EXPECT_EQ(stage->clock->type, NETCLOCK_TYPE_GSTNET);
  EXPECT_STREQ(stage->clock->address, "192.0.2.1");
  EXPECT_EQ(stage->clock->port, 5010); /* from the clock defaults */
  EXPECT_EQ(stage->clock->qos, 46);
  /* Caps texts live in the details the entry owns. */
  EXPECT_EQ(stage->caps_type, json_string_value(json_object_get(
                                  json_object_get(stage->details, "rtp-caps"), "type")));
  // One reference means the details belong to this entry alone. The caps texts above stay valid
  // exactly as long as the entry keeps that reference.
  EXPECT_EQ(stage->details->refcount, 1u);
  for (gpointer slot : stage->service_data)
    EXPECT_EQ(slot, nullptr);

  const NetsrcSettings *booth = &conf->sources[1];
  EXPECT_STREQ(booth->name, "booth");
  EXPECT_EQ(booth->port, 5006);
  EXPECT_EQ(booth->prio, 2);
  EXPECT_FALSE(booth->sync_audio); /* the profile's own key beats its fragment's */
  EXPECT_EQ(booth->jitterbuffer_latency, 5);
  EXPECT_EQ(booth->pipeline_latency, 8000000);
  EXPECT_TRUE(booth->do_time_sync);
  EXPECT_EQ(booth->multicast, nullptr);
  EXPECT_STREQ(booth->srtp_key, kExampleKey);
  EXPECT_EQ(booth->srtp_key,
            json_string_value(json_object_get(
                json_object_get(json_object_get(sources, "booth"), "SRTP"), "SRTPKey")));
  // The empty id selects the document's own "Clock", here the PTP one. The line-in source ends up
  // with the same pointer, which the last check of this test compares.
  EXPECT_STREQ(booth->clock_id, "");
  ASSERT_NE(booth->clock, nullptr);
  EXPECT_EQ(booth->clock->type, NETCLOCK_TYPE_PTP);
  EXPECT_EQ(booth->clock->domain, 0);

  const NetsrcSettings *remote = &conf->sources[2];
  EXPECT_STREQ(remote->name, "remote");
  EXPECT_EQ(remote->prio, 3);
  EXPECT_EQ(remote->jitterbuffer_latency, 300); /* ProfileDetailed */
  EXPECT_EQ(remote->pipeline_latency, 250000000);
  EXPECT_FALSE(remote->expect_rtcp);
  ASSERT_NE(remote->clock, nullptr);
  EXPECT_EQ(remote->clock->type, NETCLOCK_TYPE_NTP);
  EXPECT_EQ(remote->clock->port, 123);

  const NetsrcSettings *line_in = &conf->sources[3];
  EXPECT_STREQ(line_in->name, "line-in");
  EXPECT_TRUE(line_in->is_local);
  // A source without a usable port is local and reports port 0, a value that a network source can
  // never have because its port must lie in 1 to 65535.
  EXPECT_EQ(line_in->port, 0);
  EXPECT_STREQ(line_in->alsa_device, "hw:1,0");
  EXPECT_DOUBLE_EQ(line_in->volume, -6.0);
  EXPECT_TRUE(line_in->mute);
  EXPECT_EQ(line_in->prio, 4);
  EXPECT_FALSE(line_in->validate_src_id); /* network members are not read */
  EXPECT_EQ(line_in->multicast, nullptr);
  EXPECT_EQ(line_in->clock, booth->clock);
}

TEST_F(ExampleSettings, CompletesSourcesAndClocksInPlace) {
  // A deep copy, because the reader changes the document it is given. A shallow copy would share
  // the nested objects and change along with it.
  tb::JsonPtr before(json_deep_copy(settings_.get()));
  auto [message, conf] = read(settings_.get());
  ASSERT_EQ(message, "");

  /* Each source gains the receiver defaults it lacked, by reference; each
   * clock object that was read gains the clock defaults it lacked. */
  auto expect_completed = [](json_t *now, json_t *was, json_t *defaults) {
    const char *key;
    json_t *value;
    json_object_foreach(was, key, value) EXPECT_TRUE(json_equal(json_object_get(now, key), value))
        << key;
    // Counts the defaults the object lacked, so that the size check can catch stray members. For
    // example, an object with 3 members that already has 2 of 5 defaults must gain 3 and end with
    // 6.
    size_t added = 0;
    json_object_foreach(defaults, key, value) {
      if (!json_object_get(was, key)) {
        // Compares pointers, not contents: the merged member is the defaults' own value with
        // another reference. Changing such a value in place through the document would therefore
        // change the defaults too.
        EXPECT_EQ(json_object_get(now, key), value) << key;
        ++added;
      }
    }
    EXPECT_EQ(json_object_size(now), json_object_size(was) + added) << dump(now);
  };
  const char *name;
  json_t *source;
  json_object_foreach(json_object_get(settings_.get(), "Sources"), name, source) {
    SCOPED_TRACE(name);
    expect_completed(source, json_object_get(json_object_get(before.get(), "Sources"), name),
                     netrecv_defaults);
  }
  json_t *clock;
  json_object_foreach(json_object_get(settings_.get(), "Clocks"), name, clock) {
    SCOPED_TRACE(name);
    expect_completed(clock, json_object_get(json_object_get(before.get(), "Clocks"), name),
                     netclock_defaults);
  }
  expect_completed(json_object_get(settings_.get(), "Clock"),
                   json_object_get(before.get(), "Clock"), netclock_defaults);

  /* Nothing else in the document changed. */
  for (const char *key : {"Sink", "Prio"})
    EXPECT_TRUE(
        json_equal(json_object_get(settings_.get(), key), json_object_get(before.get(), key)));
  // The values of the other members are checked above; the equal size shows that the reader added
  // no new member at the top level.
  EXPECT_EQ(json_object_size(settings_.get()), json_object_size(before.get()));
}

/* ---- refusals and their order -------------------------------------------- */

struct Mutation {
  const char *path;  /* "@..." for a path in the receiver defaults */
  // JSON text, not a plain string, so a string value carries its own quotes: "0" sets an integer,
  // while R"("nope")" sets a string.
  const char *value; /* null: remove the member */
};

struct RefusalCase {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters, digits and underscores only.
  const char *name;
  std::vector<Mutation> mutations;
  const char *message;
};

// The one refusal text for an SRTP member that is null, not an object, without a key or with a key
// of the wrong length. The space at its end counts, since messages are compared whole.
const char kSrtpMessage[] = "Wrong config for srtp in netrecv ";
const char kInvalidClock[] = "invalid Clock.Type. Valid are: gstnet, system, ntp, ptp.";

// Together the order cases pin the reading sequence: sink, named clocks, "Clock", then source by
// source the volume, profile, port, network members and SRTP. Moving a step in the reader changes
// which message a document with two faults gets. The port cases beyond 32 bits are chosen to look
// valid when truncated: 4294972300 is 4294967296 + 5004, and 4294988306 is 4294967296 + 21010.
const RefusalCase kRefusals[] = {
    {"no_sink", {{"Sink", nullptr}}, "Object item not found: Sink"},
    {"no_sources", {{"Sources", nullptr}}, "Object item not found: Sources"},
    {"no_clock", {{"Clock", nullptr}}, "Object item not found: Clock"},
    {"no_prio", {{"Prio", nullptr}}, "Object item not found: Prio"},
    {"sink_not_object", {{"Sink", R"("hw:0,0")"}}, "Expected object, got string"},
    {"sink_without_device", {{"Sink/AlsaDevice", nullptr}}, "Object item not found: AlsaDevice"},
    {"sink_device_number", {{"Sink/AlsaDevice", "0"}}, "Expected string, got integer"},
    {"named_clock_type", {{"Clocks/studio/Type", R"("sntp")"}}, kInvalidClock},
    {"named_clock_not_object", {{"Clocks/internet", "[]"}}, "Expected object, got array"},
    {"clock_without_address", {{"Clock", R"({"Type": "ntp"})"}}, "Object item not found: Address"},
    {"clock_number", {{"Clock", "5"}}, "Expected object, got integer"},
    {"source_not_object", {{"Sources/remote", "5"}}, "Failed to add default values to source"},
    {"clock_id_number", {{"Sources/stage/ClockId", "5"}}, "Expected string, got integer"},
    {"clock_id_null", {{"Sources/stage/ClockId", "null"}}, "Expected string, got null"},
    {"no_clock_id", {{"@ClockId", nullptr}}, "Object item not found: ClockId"},
    {"volume_integer", {{"Sources/stage/Volume", "0"}}, "Expected real, got integer"},
    {"mute_number", {{"Sources/stage/Mute", "1"}}, "Expected true or false, got integer"},
    {"enabled_string",
     {{"Sources/booth/Enabled", R"("yes")"}},
     "Expected true or false, got string"},
    {"sound_profile_number", {{"Sources/stage/SoundProfile", "1"}}, "Expected string, got integer"},
    {"profile_unknown", {{"Sources/remote/Profile", R"("nope")"}}, "profile unknown"},
    {"local_device_number", {{"Sources/line-in/AlsaDevice", "3"}}, "Expected string, got integer"},
    {"port_zero", {{"Sources/stage/Port", "0"}}, "Port value 0 is out of range(1 to 65535)"},
    {"port_negative", {{"Sources/stage/Port", "-1"}}, "Port value -1 is out of range(1 to 65535)"},
    {"port_too_big",
     {{"Sources/booth/Port", "65536"}},
     "Port value 65536 is out of range(1 to 65535)"},
    /* Beyond 32 bits: refused as written, not wrapped into 5004. */
    {"port_wraps_32_bits",
     {{"Sources/stage/Port", "4294972300"}},
     "Port value 4294972300 is out of range(1 to 65535)"},
    {"port_beyond_32_bits",
     {{"Sources/booth/Port", "4294988306"}},
     "Port value 4294988306 is out of range(1 to 65535)"},
    /* jansson's "i" would keep only the low 32 bits: 123 and 46. */
    {"clock_port_beyond_32_bits",
     {{"Clock", R"({"Type": "ntp", "Address": "127.0.0.1", "Port": 4294967419})"}},
     "Port value 4294967419 does not fit in 32 bits"},
    {"named_clock_qos_below_32_bits",
     {{"Clocks/studio", R"({"Type": "gstnet", "Address": "127.0.0.1", "Port": 21016, "QoS": -2147483649})"}},
     "QoS value -2147483649 does not fit in 32 bits"},
    {"volume_string", {{"Sources/stage/Volume", R"("0.0")"}}, "Expected real, got string"},
    {"no_validate_src_id", {{"@ValidateSrcId", nullptr}}, "Object item not found: ValidateSrcId"},
    {"expect_rtcp_string",
     {{"Sources/stage/ExpectRTCP", R"("no")"}},
     "Expected true or false, got string"},
    {"send_rtcp_null", {{"Sources/remote/SendRTCP", "null"}}, "Expected true or false, got null"},
    {"no_do_time_sync", {{"@DoTimeSync", nullptr}}, "Object item not found: DoTimeSync"},
    {"multicast_number", {{"Sources/stage/Multicast", "1"}}, "Expected string, got integer"},
    {"multicast_iface_null",
     {{"Sources/stage/MulticastIface", "null"}},
     "Expected string, got null"},
    {"srtp_null", {{"Sources/booth/SRTP", "null"}}, kSrtpMessage},
    {"srtp_string", {{"Sources/booth/SRTP", R"("x")"}}, kSrtpMessage},
    {"srtp_without_key", {{"Sources/booth/SRTP", "{}"}}, kSrtpMessage},
    {"srtp_short_key", {{"Sources/booth/SRTP/SRTPKey", R"("0123456789")"}}, kSrtpMessage},
    /* Order: the first failing step decides. */
    {"sink_before_clock", {{"Sink", "1"}, {"Clock", "1"}}, "Expected object, got integer"},
    {"named_clocks_before_clock",
     {{"Clocks/studio/Type", R"("x")"}, {"Clock", "1"}},
     kInvalidClock},
    {"clock_before_sources",
     {{"Clock", "1"}, {"Sources/stage", "1"}},
     "Expected object, got integer"},
    {"volume_before_profile",
     {{"Sources/stage/Volume", "1"}, {"Sources/stage/Profile", R"("nope")"}},
     "Expected real, got integer"},
    {"profile_before_port",
     {{"Sources/stage/Profile", R"("nope")"}, {"Sources/stage/Port", "0"}},
     "profile unknown"},
    {"port_before_network_members",
     {{"Sources/stage/Port", "0"}, {"@ValidateSrcId", nullptr}},
     "Port value 0 is out of range(1 to 65535)"},
    {"network_members_before_srtp",
     {{"Sources/booth/SendRTCP", "1"}, {"Sources/booth/SRTP", "null"}},
     "Expected true or false, got integer"},
    {"earlier_source_first",
     {{"Sources/stage/Port", "0"}, {"Sources/booth/SRTP", "null"}},
     "Port value 0 is out of range(1 to 65535)"},
};

// ExampleSettings is already a test fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class Refusals : public ExampleSettings, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, NameTheFirstFault) {
  for (const Mutation &m : GetParam().mutations) {
    // Removing a member from a source would not make it missing, because the merge puts the
    // default back. Such cases remove it from the receiver defaults instead, and the path starts
    // after the mark.
    if (m.path[0] == '@')
      set_path(netrecv_defaults, m.path + 1, m.value);
    else
      set_path(settings_.get(), m.path, m.value);
  }
  /* The validator leaves nothing allocated; the sanitizer build checks. */
  EXPECT_EQ(message_of(validate_netrecv_conf(settings_.get())), GetParam().message)
      << dump(settings_.get());
}

// Names each test after its case, as in Cases/Refusals.NameTheFirstFault/port_zero, so that a
// single case can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Cases, Refusals, ::testing::ValuesIn(kRefusals),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(RefusedDocuments, WrongShapesGiveAnErrorObject) {
  tbtest::expect_wrong_shapes_refused("netrecv", validate_netrecv_conf);
  // An empty object has the right shape and is refused for its contents. The sink is read first,
  // so it is the member named although the others are missing too.
  EXPECT_EQ(message_of(validate_netrecv_conf(parse("{}").get())), "Object item not found: Sink");
}

// Clocks are read before sources, so a failure in a named clock would hide the message this test
// is about. With nothing loaded, merging the receiver defaults into the first source has to fail.
TEST(RefusedDocuments, WithoutReceiverDefaultsNoSourceCanBeRead) {
  DefaultsFile defaults; /* nothing loaded */
  tb::JsonPtr settings = tbtest::load("examples/netrecv.json");
  set_path(settings.get(), "Clocks", nullptr); /* one of them needs the clock defaults */
  EXPECT_EQ(message_of(validate_netrecv_conf(settings.get())),
            "Failed to add default values to source");
}

TEST(RefusedDocuments, FailureInTheMiddleLeavesARecordToRelease) {
  DefaultsFile defaults;
  ASSERT_EQ(defaults.load(
                tbtest::read_file(tbtest::source_path("tests/data/netrecv_conf/defaults.json"))),
            "");
  tb::JsonPtr settings = tbtest::load("tests/data/netrecv_conf/three-sources.json");
  auto [message, conf] = read(settings.get());
  EXPECT_EQ(message, kSrtpMessage);
  // The count covers the whole array from the start, not just the entries already read. Code that
  // walks a record after a failure must therefore expect entries with null members.
  ASSERT_EQ(conf->n_sources, 3u);
  EXPECT_NE(conf->sources[0].details, nullptr);
  EXPECT_NE(conf->sources[0].clock, nullptr);
  EXPECT_EQ(conf->sources[0].prio, 2);
  /* The failing entry is partly filled (it holds its details), the one
   * after it untouched; netrecv_conf_destroy releases all of it. */
  EXPECT_NE(conf->sources[1].details, nullptr);
  // The network members are read before SRTP, so the multicast address is already set when the key
  // is refused.
  EXPECT_STREQ(conf->sources[1].multicast, "239.2.2.2");
  EXPECT_EQ(conf->sources[2].name, nullptr);
  EXPECT_EQ(conf->sources[2].details, nullptr);
  // The clock table is complete although the sources are not, because all clocks are read before
  // the first source.
  EXPECT_EQ(g_hash_table_size(conf->clocks), 2u);
}

TEST(RefusedDocuments, NoKeyMaterialInLogsOrErrors) {
  DefaultsFile defaults;
  defaults.load_examples();
  // Sixteen characters, neither 60 nor 92, so the booth source is refused and its key goes through
  // the error path.
  const std::string short_key = "a1b2c3d4e5f6a7b8";
  tb::JsonPtr settings = tbtest::load("examples/netrecv.json");
  set_path(settings.get(), "Sources/booth/SRTP/SRTPKey", ("\"" + short_key + "\"").c_str());
  // The stage source is read before booth, so a key of valid length is processed as well before
  // the refusal. Both the accepting and the refusing path are covered by one run.
  set_path(settings.get(), "Sources/stage/SRTP",
           (std::string(R"({"SRTPKey": ")") + kExampleKey + "\"}").c_str());

  tbtest::LogCapture log;
  const std::string message = message_of(validate_netrecv_conf(settings.get()));
  EXPECT_EQ(message, kSrtpMessage);
  EXPECT_EQ(
      log.messages(GST_LEVEL_ERROR),
      std::vector<std::string>{"Incorrect hex value, must be either 60 or 92 characters long."});
  // Looks for the first eight characters only, so that a shortened key in a log line or in the
  // error message would be found as well.
  for (const std::string &key : {short_key, std::string(kExampleKey)}) {
    EXPECT_FALSE(log.mentions(key.substr(0, 8)));
    EXPECT_EQ(message.find(key.substr(0, 8)), std::string::npos);
  }
}

/* ---- sources on a small database ----------------------------------------- */

class Sources : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(defaults_.load(
                  tbtest::read_file(tbtest::source_path("tests/data/netrecv_conf/defaults.json"))),
              "");
  }
  /* A document with the given "Sources" and "Prio" and a system clock. */
  static tb::JsonPtr document(const std::string &sources, const std::string &prio = "[]") {
    // Both arguments go in as raw JSON, which lets tests pass shapes other than the usual ones,
    // such as "5" for the sources. The system clock needs no address, so reading gets past the
    // clock to the sources.
    return parse(R"({"Sink": {"AlsaDevice": "default"}, "Clock": {"Type": "system"},
                     "Sources": )" +
                 sources + R"(, "Prio": )" + prio + "}");
  }
  // A member, so that the database stays loaded for the whole test. The syslog test also passes
  // its file on to a child process through TAMBERLO_DEFAULTS_FILE.
  DefaultsFile defaults_;
};

TEST_F(Sources, VolumeIsClampedAtTheBoundsOnly) {
  // Values outside -96.0 to 6.0 are moved to the nearer bound and not refused: 12.5 becomes 6.0
  // and -120.0 becomes -96.0, while -10.5 stays as it is. Each text has a decimal point because an
  // integer volume is refused.
  const std::pair<const char *, double> cases[] = {
      {"12.5", 6.0},    {"6.0", 6.0},      {"6.000001", 6.0}, {"-10.5", -10.5},
      {"-96.0", -96.0}, {"-120.0", -96.0}, {"0.0", 0.0},
  };
  for (const auto &[text, expected] : cases) {
    SCOPED_TRACE(text);
    tb::JsonPtr settings = document(std::string(R"({"a": {"Volume": )") + text + "}}");
    auto [message, conf] = read(settings.get());
    ASSERT_EQ(message, "");
    EXPECT_DOUBLE_EQ(conf->sources[0].volume, expected);
  }
}

TEST_F(Sources, UnsetFlagsStayOff) {
  tb::JsonPtr settings = document(R"({"a": {}})");
  auto [message, conf] = read(settings.get());
  ASSERT_EQ(message, "");
  const NetsrcSettings &a = conf->sources[0];
  EXPECT_DOUBLE_EQ(a.volume, 0.0);
  EXPECT_FALSE(a.mute);
  EXPECT_FALSE(a.enabled);
  EXPECT_EQ(a.sound_profile, nullptr);
  EXPECT_EQ(a.srtp_key, nullptr);
}

// Only an integer "Port" makes a network source. A missing port, the string "5004" or the real
// 5004.0 all give a local source with port 0 and no refusal, whereas an integer out of range is
// refused. Each kind ignores the other's members, so the mistyped "AlsaDevice" next to port 1 does
// no harm and leaves the device null.
TEST_F(Sources, WhatMakesASourceLocal) {
  struct Case {
    const char *source;
    bool local;
    gint32 port;
    const char *device;
  };
  const Case cases[] = {
      /* A local source reads none of the network members. */
      {R"({"Multicast": 5, "SRTP": "x", "ValidateSrcId": "no", "SendRTCP": null})", true, 0,
       "default"},
      {R"({"AlsaDevice": "hw:2,0", "Multicast": 5})", true, 0, "hw:2,0"},
      {R"({"Port": "5004"})", true, 0, "default"},
      {R"({"Port": 5004.0})", true, 0, "default"},
      {R"({"Port": 1, "AlsaDevice": 5})", false, 1, nullptr},
      {R"({"Port": 65535})", false, 65535, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.source);
    tb::JsonPtr settings = document(std::string(R"({"a": )") + c.source + "}");
    auto [message, conf] = read(settings.get());
    ASSERT_EQ(message, "");
    const NetsrcSettings &a = conf->sources[0];
    EXPECT_EQ(a.is_local, c.local ? TRUE : FALSE);
    EXPECT_EQ(a.port, c.port);
    EXPECT_STREQ(a.alsa_device, c.device);
    if (c.local) {
      EXPECT_EQ(a.multicast, nullptr);
      EXPECT_FALSE(a.validate_src_id);
      EXPECT_FALSE(a.send_rtcp);
    } else {
      EXPECT_TRUE(a.validate_src_id); /* from the receiver defaults */
      EXPECT_FALSE(a.expect_rtcp);
      EXPECT_TRUE(a.send_rtcp);
    }
  }
}

// The priority is the position in the list counted from 1, and a repeated name keeps its first
// one. Items that are not strings still take up a position: in [1, null, "c", "a"], c gets 3 and a
// gets 4. A name that is not listed, or a "Prio" that is no array, gives G_MAXINT32. Names must
// match exactly, including case and spaces.
TEST_F(Sources, PriorityIsTheFirstMention) {
  struct Case {
    const char *prio;
    gint32 a, b, c;
  };
  const Case cases[] = {
      {R"(["b", "a", "b"])", 2, 1, G_MAXINT32},
      {R"([1, null, "c", "a"])", 4, G_MAXINT32, 3},
      {"[]", G_MAXINT32, G_MAXINT32, G_MAXINT32},
      {R"({"a": 1})", G_MAXINT32, G_MAXINT32, G_MAXINT32},
      {R"("a")", G_MAXINT32, G_MAXINT32, G_MAXINT32},
      {R"(["A", "a "])", G_MAXINT32, G_MAXINT32, G_MAXINT32},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.prio);
    tb::JsonPtr settings = document(R"({"a": {}, "b": {}, "c": {}})", c.prio);
    auto [message, conf] = read(settings.get());
    ASSERT_EQ(message, "");
    EXPECT_EQ(find(conf.get(), "a")->prio, c.a);
    EXPECT_EQ(find(conf.get(), "b")->prio, c.b);
    EXPECT_EQ(find(conf.get(), "c")->prio, c.c);
  }
}

// A "Sources" member of the wrong type counts as no sources; only a missing one is refused. No
// array is allocated then, so code must check the count before it touches the pointer. The clock
// table still holds the document's own clock, which was read earlier.
TEST_F(Sources, NoSourcesAtAll) {
  for (const char *sources : {"{}", "[]", "5"}) {
    SCOPED_TRACE(sources);
    tb::JsonPtr settings = document(sources);
    auto [message, conf] = read(settings.get());
    EXPECT_EQ(message, "");
    EXPECT_EQ(conf->n_sources, 0u);
    EXPECT_EQ(conf->sources, nullptr);
    EXPECT_EQ(g_hash_table_size(conf->clocks), 1u);
  }
}

// Profile details are treated more leniently than source members: what is missing stays null or 0
// and the document is still accepted. Users of the record must therefore expect a network source
// without caps.
TEST_F(Sources, ProfileDetailsMayLackKeys) {
  struct Case {
    const char *profile;
    const char *caps_type, *media;
    gint32 payload;
    const char *encoding_name;
    gint32 clock_rate, channels;
    gboolean sync_audio;
    gint32 jitterbuffer_latency;
    // Has to be 64 bits wide like the field it checks: cut to 32 bits, the 5000000000 of the first
    // case would become 705032704.
    gint64 pipeline_latency;
  };
  const Case cases[] = {
      /* 64-bit pipeline latency beyond 32 bits. */
      {"normal", "application/x-rtp", "audio", 97, "L16", 44100, 1, TRUE, 20, 5000000000},
      {"bare", nullptr, nullptr, 0, nullptr, 0, 0, FALSE, 0, 0},
      {"caps-only", "application/x-rtp", "audio", 97, "L16", 44100, 1, FALSE, 0, 0},
      /* Each unpack stops at its first missing or mistyped member. */
      {"short-caps", "application/x-rtp", nullptr, 0, nullptr, 0, 0, FALSE, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.profile);
    tb::JsonPtr settings =
        document(std::string(R"({"a": {"Port": 5004, "Profile": ")") + c.profile + "\"}}");
    auto [message, conf] = read(settings.get());
    ASSERT_EQ(message, "");
    const NetsrcSettings &a = conf->sources[0];
    EXPECT_STREQ(a.caps_type, c.caps_type);
    EXPECT_STREQ(a.media, c.media);
    EXPECT_EQ(a.payload, c.payload);
    EXPECT_STREQ(a.encoding_name, c.encoding_name);
    EXPECT_EQ(a.clock_rate, c.clock_rate);
    EXPECT_EQ(a.channels, c.channels);
    EXPECT_EQ(a.sync_audio, c.sync_audio);
    EXPECT_EQ(a.jitterbuffer_latency, c.jitterbuffer_latency);
    EXPECT_EQ(a.pipeline_latency, c.pipeline_latency);
    EXPECT_NE(a.details, nullptr);
  }
}

TEST_F(Sources, ClockWithTheEmptyIdIsReplacedByClock) {
  tb::JsonPtr settings = parse(R"({"Sink": {"AlsaDevice": "default"},
      "Clock": {"Type": "ptp", "Domain": 9},
      "Clocks": {"": {"Type": "ntp", "Address": "192.0.2.2"}, "other": {"Type": "system"}},
      "Sources": {"a": {}, "b": {"ClockId": "other"}}, "Prio": []})");
  auto [message, conf] = read(settings.get());
  ASSERT_EQ(message, "");
  // Three definitions but two entries: "Clock" is stored after the named clocks and under the
  // empty id, so the PTP clock takes the place of the NTP one. Source a names no clock itself and
  // gets that entry.
  EXPECT_EQ(g_hash_table_size(conf->clocks), 2u);
  ASSERT_NE(conf->sources[0].clock, nullptr);
  EXPECT_EQ(conf->sources[0].clock->type, NETCLOCK_TYPE_PTP);
  EXPECT_EQ(conf->sources[0].clock->domain, 9);
  ASSERT_NE(conf->sources[1].clock, nullptr);
  EXPECT_EQ(conf->sources[1].clock->type, NETCLOCK_TYPE_SYSTEM);
}

// Unlike "Clock", the "Clocks" member may be missing; the table then holds only the entry under
// the empty id.
TEST_F(Sources, DocumentWithoutNamedClocks) {
  tb::JsonPtr settings = document(R"({"a": {}})");
  auto [message, conf] = read(settings.get());
  ASSERT_EQ(message, "");
  EXPECT_EQ(conf->sources[0].clock, g_hash_table_lookup(conf->clocks, ""));
}

TEST_F(Sources, ReleaseAcceptsNullAndUntouchedRecords) {
  netrecv_conf_destroy(nullptr);
  netsrc_settings_destroy(nullptr);
  netrecv_conf_destroy(g_new0(NetrecvConf, 1));
  NetsrcSettings entry{};
  entry.details = json_object();
  // The entry lives on the stack, so this call releases what the entry holds and not the entry
  // itself. It also resets the pointer, which leaves nothing dangling in an entry that stays in
  // use.
  netsrc_settings_destroy(&entry);
  EXPECT_EQ(entry.details, nullptr);
}

/* ---- the record about a missing clock ------------------------------------ */

/* Reads the settings in a child (this program, --read-in-child) whose
 * /dev/log is a datagram socket of this test, in a private mount
 * namespace: nothing reaches the machine's log. The child reports the
 * reader's message and whether the source got a clock. */
struct ChildReading {
  tbtest::ChildResult child;
  std::vector<std::string> records;
};

// The socket must exist before the child starts, or its record would have nowhere to go, and the
// messages are collected only after the child has ended. The directory is declared first so that
// it is destroyed last, after the socket inside it.
ChildReading read_with_syslog(const char *settings_text) {
  tbtest::TempDir dir("syslog");
  const std::string settings = dir.write("netrecv.json", settings_text);
  tbtest::DatagramSocket receiver(dir.file("log"));
  tbtest::ChildOptions options;
  options.dev_log = receiver.path();
  /* The fixture's database. */
  options.env["TAMBERLO_DEFAULTS_FILE"] = tbtest::env_or_empty("TAMBERLO_DEFAULTS_FILE");
  // Finds this test program whatever the working directory or argv[0] is. The child has to be the
  // same program, because its main handles --read-in-child.
  tb::GCharPtr self(g_file_read_link("/proc/self/exe", nullptr));
  ChildReading reading;
  reading.child = tbtest::Child::run({self.get(), "--read-in-child", settings}, options);
  reading.records = receiver.messages();
  return reading;
}

// Runs in place of the test runner, so it has to initialise GStreamer and load the defaults
// itself. A refused document still exits with 0, since the printed message tells the parent about
// it; status 1 means that the defaults could not be loaded.
int read_in_child(const char *path) {
  gst_init(nullptr, nullptr);
  tb::GCharPtr load_error(libtamberlo_json_reload());
  if (load_error) {
    std::printf("defaults: %s", load_error.get());
    return 1;
  }
  tb::JsonPtr settings(json_load_file(path, 0, nullptr));
  // Declared after the settings and so released before them, which keeps the borrowed texts valid
  // for the record's whole life.
  tb::NetrecvConfPtr conf(g_new0(NetrecvConf, 1));
  const std::string message = message_of(netrecv_conf_read_json(settings.get(), conf.get()));
  // The count is checked first because a refused document may have no array of sources at all.
  const bool no_clock = conf->n_sources == 1 && conf->sources[0].clock == nullptr;
  // The parent compares the whole output, so there is no newline at the end. An accepted document
  // whose source has no clock prints "|no clock".
  std::printf("%s|%s", message.c_str(), no_clock ? "no clock" : "clock");
  return 0;
}

TEST_F(Sources, OnlyAMissingClockIsRecordedInSyslogAndNotRefused) {
  // Without a private /dev/log the child's record could not be caught, so the test is skipped with
  // the reason and does not fail.
  if (const std::string why = tbtest::dev_log_unavailable(); !why.empty())
    GTEST_SKIP() << why;
  const struct {
    const char *clock_id;
    const char *reading; /* the child's report: message|clock */
    const char *record;  /* the end of the one record; null: no record */
  } cases[] = {
      /* The id is an argument, never the format. */
      {"x%s", "|no clock", "Clock x%s does not exist."},
      {"", "|clock", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.clock_id);
    const std::string settings = std::string(R"({"Sink": {"AlsaDevice": "default"}, "Clock": {"Type": "system"},
        "Sources": {"a": {"ClockId": ")") + c.clock_id + R"("}}, "Prio": []})";
    const ChildReading reading = read_with_syslog(settings.c_str());
    ASSERT_TRUE(reading.child.exited && reading.child.exit_code == 0) << reading.child.describe();
    EXPECT_EQ(reading.child.out, c.reading);
    if (!c.record) {
      EXPECT_TRUE(reading.records.empty());
      continue;
    }
    ASSERT_EQ(reading.records.size(), 1u);
    // A syslog priority is the facility times 8 plus the level: user is 1 and LOG_ERR is 3, which
    // makes 11.
    const std::string &record = reading.records[0];
    /* LOG_ERR with the default facility (user). */
    EXPECT_EQ(record.rfind("<11>", 0), 0u) << record;
    const std::string tail = c.record;
    // Stops the test here when the record is too short; otherwise the subtraction below would wrap
    // around and substr would throw. Only the end is compared, because the front of a syslog
    // record holds varying parts such as the time.
    ASSERT_GE(record.size(), tail.size());
    EXPECT_EQ(record.substr(record.size() - tail.size()), tail) << record;
  }
}

} // namespace

int main(int argc, char **argv) {
  // Must come before the test runner, or the child would run the whole suite and not read its one
  // document.
  if (argc == 3 && std::strcmp(argv[1], "--read-in-child") == 0)
    return read_in_child(argv[2]);
  return tbtest::run_tests(argc, argv);
}
