/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The sender reader: the example settings, every refusal in its order,
 * the in-place merges, sinks and profile details. */
#include "tamberlo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "defaults_file.h"
#include "files.h"
#include "internal.h"
#include "json.h"
#include "log_capture.h"
#include "main.h"
#include "raii.h"

namespace {

using tbtest::DefaultsFile;
using tbtest::dump;
using tbtest::message_of;
using tbtest::parse;
using tbtest::set_path;

// The two literals join to one text of 66 + 26 = 92 hex characters, one of the two lengths the
// reader's log text names (60 or 92). Changing the number of digits would turn the accepted
// example into a refused one.
constexpr char kExampleKey[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"
                               "2122232425262728292a2b2c2d";
constexpr char kSrtpMessage[] = "Aborting wrong config for srtp in netsend";
constexpr char kPayloadMessage[] = "Failed to parse PayloadType JSON. Unsupported type";
// A prefix that the cases complete with the port as it stands in the document, such as 0 or
// 4294972300. The comparison is exact, so the wording and spacing here must match the reader's
// text to the letter.
constexpr char kPortMessage[] =
    "port number is not valid needs to be a numberbetween 0 and 65535, got ";

/* The record lives on the caller's side; its contents are released by the
 * reader's own release. */
struct Reading {
  // The braces zero the record, so after an early refusal the release finds null in the members
  // the reader did not reach.
  NetsendConf conf{};
  std::string message;
  Reading() = default;
  // A copy would hold the same pointers, and both destructors would then release them.
  Reading(const Reading &) = delete;
  Reading &operator=(const Reading &) = delete;
  // Runs on every way out of a test, including the early return of a failed ASSERT, so partly
  // filled records are released too. The record borrows texts from the settings document, so
  // declare a Reading after the document it reads.
  ~Reading() { netsend_conf_destroy(&conf); }
};

// Keeps both halves of a result: the message ("" on success) and whatever the reader had stored in
// the record by then, which the tests of failures look at. The error object itself is released by
// message_of.
void read_into(Reading &reading, json_t *settings) {
  reading.message = message_of(netsend_conf_read_json(settings, &reading.conf));
}

// Copies the null-terminated array into strings that can be compared as a whole. A null array and
// an array holding just its terminator both give an empty vector.
std::vector<std::string> sinks_of(const NetsendConf &conf) {
  std::vector<std::string> out;
  for (gchar **sink = conf.sinks; sink && *sink; ++sink)
    out.emplace_back(*sink);
  return out;
}

/* "@path" edits the sender defaults, "%path" the clock defaults, any other
 * path the settings document. */
struct Mutation {
  const char *path;
  // This is JSON text, so a string needs its own quotes: R"("x")" sets a string and "5" a number.
  // The text "null" stores a JSON null, which is a different case from the null pointer that
  // removes the member.
  const char *value; /* null: remove the member */
};

// Edits are made in the order listed. Those marked @ or % change the loaded defaults themselves,
// so they affect every later read that uses the same database.
void apply(json_t *settings, const std::vector<Mutation> &mutations) {
  for (const Mutation &m : mutations) {
    // The marker is skipped by the + 1: "@Source/Type" removes or sets "Source/Type" in
    // netsend_defaults and leaves the document alone.
    if (m.path[0] == '@')
      set_path(netsend_defaults, m.path + 1, m.value);
    else if (m.path[0] == '%')
      set_path(netclock_defaults, m.path + 1, m.value);
    else
      set_path(settings, m.path, m.value);
  }
}

// The tests edit settings_ and the loaded defaults freely, and the reader merges into them as
// well, so they depend on SetUp running again before each one.
class ExampleSettings : public tbtest::ExampleTest {
protected:
  void SetUp() override { load_example("netsend"); }
};

TEST_F(ExampleSettings, IsAccepted) {
  EXPECT_EQ(message_of(validate_netsend_conf(settings_.get())), "");
}

TEST_F(ExampleSettings, FillsTheRecord) {
  Reading r;
  read_into(r, settings_.get());
  ASSERT_EQ(r.message, "");
  const NetsendConf &c = r.conf;
  EXPECT_EQ(c.service_text, nullptr);
  EXPECT_STREQ(c.alsa_device, "hw:0,0");
  // EXPECT_EQ on two char pointers compares addresses, not characters: the record borrows this
  // text from the document instead of copying it. The document must therefore outlive the record.
  // The srtp_key check below does the same.
  EXPECT_EQ(c.alsa_device, json_string_value(json_object_get(
                               json_object_get(settings_.get(), "Source"), "AlsaDevice")));
  EXPECT_EQ(sinks_of(c), (std::vector<std::string>{"192.0.2.10:5004", "239.1.1.1:5004"}));
  // Two sinks take slots 0 and 1, and the null after them is what sinks_of and other walkers stop
  // at.
  EXPECT_EQ(c.sinks[2], nullptr);
  EXPECT_TRUE(c.has_sinks);
  EXPECT_EQ(c.clock.type, NETCLOCK_TYPE_GSTNET);
  EXPECT_STREQ(c.clock.address, "192.0.2.1");
  EXPECT_EQ(c.clock.port, 5010);
  EXPECT_EQ(c.clock.qos, 46);
  EXPECT_EQ(c.qos, 46);
  EXPECT_EQ(c.payload_type, 96);
  EXPECT_TRUE(c.enabled);
  EXPECT_FALSE(c.enabled_by_action);
  EXPECT_STREQ(c.srtp_key, kExampleKey);
  EXPECT_EQ(c.srtp_key, json_string_value(
                            json_object_get(json_object_get(settings_.get(), "SRTP"), "SRTPKey")));
  ASSERT_NE(c.details, nullptr);
  // A count of one means that the record holds the sole reference, so the details are not an
  // object shared with the defaults database, and releasing the record frees them.
  EXPECT_EQ(c.details->refcount, 1u);
  EXPECT_STREQ(c.audio_caps, "audio/x-raw,format=S24BE,rate=48000,channels=2,layout=interleaved");
  EXPECT_STREQ(c.caps_type, "application/x-rtp");
  EXPECT_STREQ(c.media, "audio");
  EXPECT_STREQ(c.encoding_name, "L24");
  EXPECT_EQ(c.clock_rate, 48000);
  EXPECT_EQ(c.channels, 2);
  EXPECT_EQ(c.rtp_packet_size, 576); /* ProfileDetailed beats the profile */
  EXPECT_EQ(c.alsasrc_period_time, 10000);
  EXPECT_EQ(c.alsasrc_buffer_time, 40000);
  /* Texts of the details are the details' own. */
  EXPECT_EQ(c.audio_caps, json_string_value(json_object_get(c.details, "audio-caps")));
}

// Both members are removed from the document alone, so the values expected here come from the
// sender defaults. AlsaDevice sits inside Source, which shows that the merge also fills gaps in a
// nested object the document already has.
TEST_F(ExampleSettings, DefaultsFillTheGaps) {
  set_path(settings_.get(), "Enabled", nullptr);
  set_path(settings_.get(), "Source/AlsaDevice", nullptr);
  Reading r;
  read_into(r, settings_.get());
  ASSERT_EQ(r.message, "");
  EXPECT_TRUE(r.conf.enabled);
  EXPECT_STREQ(r.conf.alsa_device, "default");
}

/* ---- refusals and their order -------------------------------------------- */

struct RefusalCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char *name;
  std::vector<Mutation> mutations;
  std::string message;
};

// The reader fills gaps from the defaults, so a case for a missing member often removes it in both
// places; removing it from the document alone would let the default step in. Port 4294972300 is
// 2^32 + 5004: cut to 32 bits it would pass as 5004, so the message must show the full number. The
// cases on order plant two faults and expect the message of the earlier step: with ports 1, 0 and
// then a bare 5, the text names port 0 and not the integer.
const RefusalCase kRefusals[] = {
    {"no_source", {{"Source", nullptr}, {"@Source", nullptr}}, "Object item not found: Source"},
    {"no_sinks", {{"Sinks", nullptr}}, "Object item not found: Sinks"},
    {"no_clock", {{"Clock", nullptr}, {"@Clock", nullptr}}, "Object item not found: Clock"},
    {"no_enabled", {{"Enabled", nullptr}, {"@Enabled", nullptr}}, "Object item not found: Enabled"},
    {"no_payload_type",
     {{"PayloadType", nullptr}, {"@PayloadType", nullptr}},
     "Object item not found: PayloadType"},
    {"enabled_by_action_string",
     {{"EnabledByAction", R"("yes")"}},
     "Expected true or false, got string"},
    {"enabled_number", {{"Enabled", "1"}}, "Expected true or false, got integer"},
    {"qos_string", {{"QoS", R"("46")"}}, "Expected integer, got string"},
    /* jansson's "i" would keep only the low 32 bits: 46 and 1. */
    {"qos_beyond_32_bits", {{"QoS", "4294967342"}}, "QoS value 4294967342 does not fit in 32 bits"},
    {"clock_domain_beyond_32_bits",
     {{"Clock", R"({"Type": "ptp", "Domain": 4294967297})"}},
     "Domain value 4294967297 does not fit in 32 bits"},
    {"payload_type_real", {{"PayloadType", "96.0"}}, "Expected integer, got real"},
    {"payload_type_minus_one", {{"PayloadType", "-1"}}, kPayloadMessage},
    {"payload_type_1", {{"PayloadType", "1"}}, kPayloadMessage},
    {"payload_type_9", {{"PayloadType", "9"}}, kPayloadMessage},
    {"payload_type_95", {{"PayloadType", "95"}}, kPayloadMessage},
    {"payload_type_128", {{"PayloadType", "128"}}, kPayloadMessage},
    /* 2^32 + 96: refused as written, not wrapped into 96. */
    {"payload_type_wraps_32_bits", {{"PayloadType", "4294967392"}}, kPayloadMessage},
    {"srtp_null", {{"SRTP", "null"}}, kSrtpMessage},
    {"srtp_string", {{"SRTP", R"("x")"}}, kSrtpMessage},
    {"srtp_short_key", {{"SRTP/SRTPKey", R"("0123456789")"}}, kSrtpMessage},
    {"srtp_key_number", {{"SRTP/SRTPKey", "5"}}, kSrtpMessage},
    {"source_not_object", {{"Source", R"("alsa")"}}, "Expected object, got string"},
    {"source_without_type",
     {{"Source/Type", nullptr}, {"@Source/Type", nullptr}},
     "Object item not found: Type"},
    {"source_type_capitals",
     {{"Source/Type", R"("ALSA")"}},
     "Failed to parse Source JSON. Invalid Type"},
    {"source_type_pulse",
     {{"Source/Type", R"("pulse")"}},
     "Failed to parse Source JSON. Invalid Type"},
    {"source_device_number", {{"Source/AlsaDevice", "5"}}, "Expected string, got integer"},
    {"source_without_device",
     {{"Source/AlsaDevice", nullptr}, {"@Source/AlsaDevice", nullptr}},
     "Object item not found: AlsaDevice"},
    {"sink_not_object", {{"Sinks", "[5]"}}, "Expected object, got integer"},
    {"sink_without_port",
     {{"Sinks", R"([{"Address": "192.0.2.10"}])"}},
     "Object item not found: Port"},
    {"sink_without_address", {{"Sinks", R"([{"Port": 5004}])"}}, "Object item not found: Address"},
    {"sink_port_string",
     {{"Sinks", R"([{"Address": "192.0.2.10", "Port": "5004"}])"}},
     "Expected integer, got string"},
    {"sink_port_zero",
     {{"Sinks", R"([{"Address": "192.0.2.10", "Port": 0}])"}},
     std::string(kPortMessage) + "0"},
    {"sink_port_65535",
     {{"Sinks", R"([{"Address": "192.0.2.10", "Port": 65535}])"}},
     std::string(kPortMessage) + "65535"},
    {"sink_port_negative",
     {{"Sinks", R"([{"Address": "192.0.2.10", "Port": -1}])"}},
     std::string(kPortMessage) + "-1"},
    {"sink_port_wraps_32_bits",
     {{"Sinks", R"([{"Address": "192.0.2.10", "Port": 4294972300}])"}},
     std::string(kPortMessage) + "4294972300"},
    {"clock_not_object", {{"Clock", R"("system")"}}, "Expected object, got string"},
    {"clock_type",
     {{"Clock/Type", R"("sntp")"}},
     "invalid Clock.Type. Valid are: gstnet, system, ntp, ptp."},
    {"gstnet_clock_without_port",
     {{"Clock/Port", nullptr}, {"%Port", nullptr}},
     "Object item not found: Port"},
    {"profile_unknown", {{"Profile", R"("nope")"}}, "profile was not found"},
    /* Order: the first failing step decides. */
    {"top_level_before_payload_type",
     {{"Enabled", "0"}, {"PayloadType", "1"}},
     "Expected true or false, got integer"},
    {"payload_type_before_source_type",
     {{"PayloadType", "1"}, {"Source/Type", R"("x")"}},
     kPayloadMessage},
    {"srtp_before_source", {{"SRTP", "null"}, {"Source", "5"}}, kSrtpMessage},
    {"source_type_before_device",
     {{"Source/Type", R"("x")"}, {"Source/AlsaDevice", "5"}},
     "Failed to parse Source JSON. Invalid Type"},
    {"device_before_sinks",
     {{"Source/AlsaDevice", "5"}, {"Sinks", "[5]"}},
     "Expected string, got integer"},
    {"second_sink_before_third",
     {{"Sinks",
       R"([{"Address": "192.0.2.10", "Port": 1}, {"Address": "192.0.2.11", "Port": 0}, 5])"}},
     std::string(kPortMessage) + "0"},
    {"sinks_before_clock", {{"Sinks", "[5]"}, {"Clock", "5"}}, "Expected object, got integer"},
    {"clock_before_profile",
     {{"Clock", "5"}, {"Profile", R"("nope")"}},
     "Expected object, got integer"},
};

// Deriving from the fixture as well as the parameter interface gives each case its own SetUp, so
// edits to the defaults in one row are not meant to reach the next.
class Refusals : public ExampleSettings, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, NameTheFirstFault) {
  apply(settings_.get(), GetParam().mutations);
  /* The validator leaves nothing allocated; the sanitizer build checks. */
  EXPECT_EQ(message_of(validate_netsend_conf(settings_.get())), GetParam().message)
      << dump(settings_.get());
}

INSTANTIATE_TEST_SUITE_P(Cases, Refusals, ::testing::ValuesIn(kRefusals),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(RefusedDocuments, WrongShapesGiveAnErrorObject) {
  tbtest::expect_wrong_shapes_refused("netsend", validate_netsend_conf);
}

// The three sinks have ports 1, 65535 and 2. The first is turned into text, the second is refused,
// and the third is not reached although it is valid.
TEST_F(ExampleSettings, FailureInTheSinksKeepsTheTextsMadeBefore) {
  set_path(settings_.get(), "Sinks",
           R"([{"Address": "192.0.2.10", "Port": 1}, {"Address": "192.0.2.11", "Port": 65535},
               {"Address": "192.0.2.12", "Port": 2}])");
  Reading r;
  read_into(r, settings_.get());
  EXPECT_EQ(r.message, std::string(kPortMessage) + "65535");
  ASSERT_NE(r.conf.sinks, nullptr);
  EXPECT_STREQ(r.conf.sinks[0], "192.0.2.10:1");
  // The array has room for three sinks and a terminator from the start, with unfilled slots null.
  // A list cut short by a refusal therefore still ends properly and can be walked or released like
  // a full one.
  EXPECT_EQ(r.conf.sinks[1], nullptr);
  EXPECT_EQ(r.conf.sinks[2], nullptr);
  EXPECT_EQ(r.conf.sinks[3], nullptr);
  EXPECT_TRUE(r.conf.has_sinks);
  // Clock and profile are read after the sinks, so a refusal here leaves their members untouched.
  EXPECT_EQ(r.conf.details, nullptr);
  EXPECT_EQ(r.conf.clock.address, nullptr);
}

// The profile is looked up after the clock has been read, so this refusal happens with a clock
// address already in the record and no details.
TEST_F(ExampleSettings, UnknownProfileLeavesNoDetails) {
  set_path(settings_.get(), "Profile", R"("nope")");
  Reading r;
  read_into(r, settings_.get());
  EXPECT_EQ(r.message, "profile was not found");
  EXPECT_EQ(r.conf.details, nullptr);
  EXPECT_STREQ(r.conf.clock.address, "192.0.2.1"); /* released by netsend_conf_destroy */
}

TEST_F(ExampleSettings, NoKeyMaterialInLogsOrErrors) {
  const std::string short_key = "a1b2c3d4e5f6a7b8";
  set_path(settings_.get(), "SRTP/SRTPKey", ("\"" + short_key + "\"").c_str());
  // Must exist before the validator runs, because lines are recorded only during its lifetime.
  tbtest::LogCapture log;
  const std::string message = message_of(validate_netsend_conf(settings_.get()));
  EXPECT_EQ(message, kSrtpMessage);
  EXPECT_EQ(
      log.messages(GST_LEVEL_ERROR),
      std::vector<std::string>{"Incorrect hex value, must be either 60 or 92 characters long."});
  // Looks for the first six characters, "a1b2c3", and not the whole key, so a shortened key in a
  // log line would be caught too.
  EXPECT_FALSE(log.mentions(short_key.substr(0, 6)));
}

/* ---- accepted values ---------------------------------------------------- */

TEST_F(ExampleSettings, PayloadTypesAccepted) {
  // 96 and 127 are the ends of the upper range, and 0 and 8 are the two accepted values below it.
  // The refusal table covers the neighbours 1, 9, 95 and 128.
  for (const char *type : {"0", "8", "96", "127"}) {
    SCOPED_TRACE(type);
    set_path(settings_.get(), "PayloadType", type);
    // A new record for each pass, released before the next. The document is kept, so later passes
    // read one that has already been merged with the defaults.
    Reading r;
    read_into(r, settings_.get());
    EXPECT_EQ(r.message, "");
    EXPECT_EQ(r.conf.payload_type, std::atoi(type));
  }
}

TEST_F(ExampleSettings, SinkPortBoundsAndEmptySinks) {
  struct Case {
    const char *sinks;
    std::vector<std::string> texts;
  };
  // 1 and 65534 are the lowest and highest ports accepted; 0 and 65535 are in the refusal table. A
  // string or a lone object in place of the array is not an error but counts as no sinks.
  const Case cases[] = {
      {R"([{"Address": "192.0.2.10", "Port": 1}, {"Address": "192.0.2.11", "Port": 65534}])",
       {"192.0.2.10:1", "192.0.2.11:65534"}},
      {"[]", {}},
      {R"("192.0.2.10:5004")", {}},
      {R"({"Address": "192.0.2.10", "Port": 5004})", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sinks);
    set_path(settings_.get(), "Sinks", c.sinks);
    Reading r;
    read_into(r, settings_.get());
    ASSERT_EQ(r.message, "");
    EXPECT_EQ(sinks_of(r.conf), c.texts);
    // Indexing needs a real array, so this also shows that an empty list gives an array with just
    // the terminator, not a null pointer.
    EXPECT_EQ(r.conf.sinks[c.texts.size()], nullptr);
    EXPECT_EQ(r.conf.has_sinks, c.texts.empty() ? FALSE : TRUE);
  }
}

TEST_F(ExampleSettings, OptionalMembersTakeTheirDefaults) {
  set_path(settings_.get(), "QoS", nullptr);
  // This one has to go from the defaults, since the example document lacks it and the merge would
  // otherwise supply it.
  set_path(netsend_defaults, "EnabledByAction", nullptr);
  set_path(settings_.get(), "SRTP", nullptr);
  Reading r;
  read_into(r, settings_.get());
  ASSERT_EQ(r.message, "");
  // -1 marks a QoS that was not given. Likewise a missing SRTP member gives a null key, whereas an
  // SRTP member set to JSON null is refused.
  EXPECT_EQ(r.conf.qos, -1);
  EXPECT_FALSE(r.conf.enabled_by_action);
  EXPECT_EQ(r.conf.srtp_key, nullptr);

  set_path(settings_.get(), "EnabledByAction", "true");
  // Reads the same document a second time, after the first read has merged the defaults into it,
  // while the first record is still alive. Each record releases its own contents.
  Reading again;
  read_into(again, settings_.get());
  ASSERT_EQ(again.message, "");
  EXPECT_TRUE(again.conf.enabled_by_action);
}

TEST_F(ExampleSettings, ReleaseFreesTheServiceText) {
  Reading r;
  read_into(r, settings_.get());
  ASSERT_EQ(r.message, "");
  // The reader leaves service_text null and its user fills it in, yet the release frees it. The
  // text must therefore come from GLib's allocator.
  r.conf.service_text = g_strdup("the service's"); /* a leak under the sanitizer otherwise */
  // A null record is accepted and ignored. The record r is released by its own destructor
  // afterwards.
  netsend_conf_destroy(nullptr);
}

/* ---- in-place merges ------------------------------------------------------ */

TEST_F(ExampleSettings, SparseDocumentSharesTheDefaultsObjects) {
  tb::JsonPtr settings = parse(R"({"Sinks": [], "PayloadType": 8})");
  json_t *default_clock = json_object_get(netsend_defaults, "Clock");
  json_t *default_source = json_object_get(netsend_defaults, "Source");
  // A precondition: if the default clock had a Port already, the later check that the read added
  // one would prove nothing.
  ASSERT_EQ(json_object_get(default_clock, "Port"), nullptr);

  Reading r;
  read_into(r, settings.get());
  ASSERT_EQ(r.message, "");
  /* Every sender default the document lacked, by reference. */
  const char *key;
  json_t *value;
  // Values are compared by address, so an equal copy would fail. PayloadType is left out because
  // the document brings its own.
  json_object_foreach(netsend_defaults, key, value) {
    if (std::strcmp(key, "PayloadType") != 0) {
      EXPECT_EQ(json_object_get(settings.get(), key), value) << key;
    }
  }
  EXPECT_EQ(json_integer_value(json_object_get(settings.get(), "PayloadType")), 8);
  EXPECT_EQ(json_object_get(settings.get(), "Source"), default_source);
  /* The clock object is the database's: it gained the clock defaults. */
  EXPECT_EQ(json_object_get(settings.get(), "Clock"), default_clock);
  // Document and sender defaults share one clock object, so merging into the document's clock
  // writes to the database. Later reads see that Port until the defaults are loaded again.
  EXPECT_EQ(json_object_get(default_clock, "Port"), json_object_get(netclock_defaults, "Port"));
  EXPECT_EQ(r.conf.clock.type, NETCLOCK_TYPE_SYSTEM);
}

TEST_F(ExampleSettings, OwnMembersWinOverTheDefaults) {
  // The reader changes settings_ in place, so the comparison needs a copy made beforehand. It has
  // to be deep: a shallow one would share the nested objects and change along with them.
  tb::JsonPtr before(json_deep_copy(settings_.get()));
  set_path(netsend_defaults, "Extra", "1");
  set_path(netsend_defaults, "Source/Spare", R"("x")");
  Reading r;
  read_into(r, settings_.get());
  ASSERT_EQ(r.message, "");

  const char *key;
  json_t *value;
  json_object_foreach(before.get(), key, value) {
    // Source and Clock are skipped because they may gain members from the defaults and so need not
    // equal their earlier state. Source is checked by itself below.
    if (std::strcmp(key, "Source") != 0 && std::strcmp(key, "Clock") != 0) {
      EXPECT_TRUE(json_equal(json_object_get(settings_.get(), key), value)) << key;
    }
  }
  EXPECT_EQ(json_object_get(settings_.get(), "Extra"), json_object_get(netsend_defaults, "Extra"));
  EXPECT_EQ(json_object_get(settings_.get(), "EnabledByAction"),
            json_object_get(netsend_defaults, "EnabledByAction"));
  json_t *source = json_object_get(settings_.get(), "Source");
  EXPECT_STREQ(json_string_value(json_object_get(source, "AlsaDevice")), "hw:0,0");
  EXPECT_EQ(json_object_get(source, "Spare"),
            json_object_get(json_object_get(netsend_defaults, "Source"), "Spare"));
  // Type, AlsaDevice and the added Spare: the merge adds what is missing without dropping or
  // doubling members.
  EXPECT_EQ(json_object_size(source), 3u);
}

/* ---- profile details ------------------------------------------------------ */

TEST(ProfileDetails, MayLackKeys) {
  // Declared first and so destroyed last, after the records of the loop have been released.
  DefaultsFile defaults;
  ASSERT_EQ(defaults.load(
                tbtest::read_file(tbtest::source_path("tests/data/netsend_conf/defaults.json"))),
            "");
  // The values expected for each profile. Null and 0 stand for whatever its details lack. A packet
  // size of 5000000000 is above 2^32 and would come out as 705032704 if it were cut to 32 bits on
  // the way.
  struct Case {
    const char *profile;
    const char *audio_caps, *caps_type, *media, *encoding_name;
    gint32 clock_rate, channels;
    gint64 packet_size, period, buffer;
  };
  const Case cases[] = {
      /* 64-bit sizes beyond 32 bits. */
      {"normal", "audio/x-raw,format=S16BE,rate=44100,channels=1", "application/x-rtp", "audio",
       "L16", 44100, 1, 5000000000, 2, 3},
      {"no-rtp-caps", "audio/x-raw", nullptr, nullptr, nullptr, 0, 0, 0, 0, 0},
      {"no-packet-size", "audio/x-raw", "application/x-rtp", "audio", "L16", 44100, 1, 0, 0, 0},
      {"no-audio-caps", nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.profile);
    // Names neither Source nor Clock, so both are taken from the loaded defaults and the rows
    // differ in the profile alone.
    tb::JsonPtr settings = parse(std::string(R"({"Sinks": [], "Enabled": true, "PayloadType": 96,
                                               "Profile": ")") +
                                 c.profile + "\"}");
    Reading r;
    read_into(r, settings.get());
    ASSERT_EQ(r.message, "");
    // Details are present even for a profile that lacks most keys: a missing key leaves its member
    // null or 0 and is not a refusal.
    EXPECT_NE(r.conf.details, nullptr);
    // EXPECT_STREQ treats two null pointers as equal but null and "" as different, so the null
    // rows demand a truly absent text.
    EXPECT_STREQ(r.conf.audio_caps, c.audio_caps);
    EXPECT_STREQ(r.conf.caps_type, c.caps_type);
    EXPECT_STREQ(r.conf.media, c.media);
    EXPECT_STREQ(r.conf.encoding_name, c.encoding_name);
    EXPECT_EQ(r.conf.clock_rate, c.clock_rate);
    EXPECT_EQ(r.conf.channels, c.channels);
    EXPECT_EQ(r.conf.rtp_packet_size, c.packet_size);
    EXPECT_EQ(r.conf.alsasrc_period_time, c.period);
    EXPECT_EQ(r.conf.alsasrc_buffer_time, c.buffer);
    // The port comes from the defaults, and has to stay the same on each pass although every read
    // merges into the same database.
    EXPECT_EQ(r.conf.clock.port, 5010);
  }
}

} // namespace

// A main of its own because GStreamer has to be started before the tests run; the reader's log
// lines go through it. The result of the run becomes the exit code.
int main(int argc, char **argv) { return tbtest::run_tests(argc, argv); }
