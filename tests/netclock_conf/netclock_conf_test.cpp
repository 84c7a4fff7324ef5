/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Clock objects, the clock service's settings and their release. */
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

// Both tables below compare this text in full, so a change to the parser's wording or to its list
// of types has to be repeated here.
constexpr char kInvalidType[] = "invalid Clock.Type. Valid are: gstnet, system, ntp, ptp.";

/* A database whose clock defaults are the given JSON text. */
std::string defaults_with_clock(const char *clock_defaults) {
  // The argument is pasted in as JSON text, not as a quoted string, so it must be a complete value
  // such as {} or {"QoS": 7}. The three closing braces end netclock, services and the root object.
  return std::string(R"({"shared": {}, "services": {
    "netsend": {"profiles": {}, "defaults": {}}, "netrecv": {"profiles": {}, "defaults": {}},
    "netclock": {"defaults": )") +
         clock_defaults + "}}}";
}

// One input with the record expected after netclock_parse_json. The fields hold for failing rows
// too, because the test checks what a failed call leaves behind.
struct ClockCase {
  const char *name;
  const char *clock_defaults; /* null: no database loaded */
  const char *object;
  const char *message; /* "" for success */
  // Rows that fail before a type could be read, such as type_number or object_is_string, expect
  // NETCLOCK_TYPE_SYSTEM. An unrecognised name is stored as NETCLOCK_TYPE_UNKNOWN along with the
  // error.
  NetclockType type;
  // Null means the record must hold no address. Rows of types other than gstnet and ntp also put
  // null here, but there it is not compared.
  const char *address; /* gstnet, ntp */
  gint32 port;
  // -1 stands for no QoS found, neither in the object nor in the defaults. An explicit 0 is kept
  // apart from that: ntp_port_from_defaults sets 0 and wins over the default of 8.
  gint32 qos;
  gint32 domain; /* ptp */
};

// The failing rows also pin the reading order. gstnet_without_address gives port 5010 but expects
// 0, since the missing address stops the reading first; gstnet_qos_string expects 5010, since the
// port was stored before the QoS failed. For the oversized port, 4294967419 is 4294967296 + 123,
// which leaves 123 in the low 32 bits.
const ClockCase kClockCases[] = {
    {"gstnet_mixed_case", "{}", R"({"Type": "GstNet", "Address": "192.0.2.1", "Port": 5010})", "",
     NETCLOCK_TYPE_GSTNET, "192.0.2.1", 5010, -1, 0},
    {"gstnet_with_qos", "{}", R"({"Type": "gstnet", "Address": "192.0.2.1", "Port": 1, "QoS": 46})",
     "", NETCLOCK_TYPE_GSTNET, "192.0.2.1", 1, 46, 0},
    {"ntp_port_from_defaults", R"({"Port": 123, "QoS": 8})",
     R"({"Type": "NTP", "Address": "192.0.2.2", "QoS": 0})", "", NETCLOCK_TYPE_NTP, "192.0.2.2",
     123, 0, 0},
    {"qos_from_defaults", R"({"QoS": 10})", R"({"Type": "ntp", "Address": "192.0.2.2", "Port": 9})",
     "", NETCLOCK_TYPE_NTP, "192.0.2.2", 9, 10, 0},
    {"ranges_not_checked", "{}",
     R"({"Type": "gstnet", "Address": "192.0.2.1", "Port": -5, "QoS": 9999})", "",
     NETCLOCK_TYPE_GSTNET, "192.0.2.1", -5, 9999, 0},
    {"ntp_without_port", "{}", R"({"Type": "ntp", "Address": "192.0.2.2"})",
     "Object item not found: Port", NETCLOCK_TYPE_NTP, nullptr, 0, -1, 0},
    {"gstnet_without_address", "{}", R"({"Type": "gstnet", "Port": 5010})",
     "Object item not found: Address", NETCLOCK_TYPE_GSTNET, nullptr, 0, -1, 0},
    {"gstnet_address_number", "{}", R"({"Type": "gstnet", "Address": 5, "Port": 5010})",
     "Expected string, got integer", NETCLOCK_TYPE_GSTNET, nullptr, 0, -1, 0},
    {"gstnet_port_real", "{}", R"({"Type": "gstnet", "Address": "192.0.2.1", "Port": 5010.0})",
     "Expected integer, got real", NETCLOCK_TYPE_GSTNET, nullptr, 0, -1, 0},
    {"gstnet_qos_string", "{}",
     R"({"Type": "gstnet", "Address": "192.0.2.1", "Port": 5010, "QoS": "46"})",
     "Expected integer, got string", NETCLOCK_TYPE_GSTNET, nullptr, 5010, -1, 0},
    /* jansson's "i" would keep only the low 32 bits, which the record then
     * holds: 123, 2147483647 and 1. */
    {"port_beyond_32_bits", "{}", R"({"Type": "ntp", "Address": "192.0.2.2", "Port": 4294967419})",
     "Port value 4294967419 does not fit in 32 bits", NETCLOCK_TYPE_NTP, nullptr, 123, -1, 0},
    {"qos_below_32_bits", "{}",
     R"({"Type": "gstnet", "Address": "192.0.2.1", "Port": 5010, "QoS": -2147483649})",
     "QoS value -2147483649 does not fit in 32 bits", NETCLOCK_TYPE_GSTNET, nullptr, 5010,
     G_MAXINT32, 0},
    {"domain_beyond_32_bits", "{}", R"({"Type": "ptp", "Domain": 4294967297})",
     "Domain value 4294967297 does not fit in 32 bits", NETCLOCK_TYPE_PTP, nullptr, 0, -1, 1},
    {"ptp_default_domain", "{}", R"({"Type": "ptp"})", "", NETCLOCK_TYPE_PTP, nullptr, 0, -1, 0},
    {"ptp_domain", "{}", R"({"Type": "PTP", "Domain": 127})", "", NETCLOCK_TYPE_PTP, nullptr, 0, -1,
     127},
    {"ptp_domain_from_defaults", R"({"Domain": 4})", R"({"Type": "ptp"})", "", NETCLOCK_TYPE_PTP,
     nullptr, 0, -1, 4},
    {"ptp_domain_string", "{}", R"({"Type": "ptp", "Domain": "127"})",
     "Expected integer, got string", NETCLOCK_TYPE_PTP, nullptr, 0, -1, 0},
    {"system_reads_nothing_else", "{}", R"({"Type": "system", "Port": "x", "Address": []})", "",
     NETCLOCK_TYPE_SYSTEM, nullptr, 0, -1, 0},
    {"unknown_type", "{}", R"({"Type": "sntp"})", kInvalidType, NETCLOCK_TYPE_UNKNOWN, nullptr, 0,
     -1, 0},
    {"empty_type", "{}", R"({"Type": ""})", kInvalidType, NETCLOCK_TYPE_UNKNOWN, nullptr, 0, -1, 0},
    {"type_from_defaults", R"({"Type": "system"})", "{}", "", NETCLOCK_TYPE_SYSTEM, nullptr, 0, -1,
     0},
    {"no_type_anywhere", "{}", "{}", "Object item not found: Type", NETCLOCK_TYPE_SYSTEM, nullptr,
     0, -1, 0},
    {"no_database", nullptr, R"({"Type": "ptp"})", "", NETCLOCK_TYPE_PTP, nullptr, 0, -1, 0},
    {"type_number", "{}", R"({"Type": 1})", "Expected string, got integer", NETCLOCK_TYPE_SYSTEM,
     nullptr, 0, -1, 0},
    {"object_is_string", R"({"Type": "system"})", R"("gstnet")", "Expected object, got string",
     NETCLOCK_TYPE_SYSTEM, nullptr, 0, -1, 0},
    {"object_is_null", R"({"Type": "system"})", "null", "Expected object, got null",
     NETCLOCK_TYPE_SYSTEM, nullptr, 0, -1, 0},
};

// The parameterised cases are registered as Cases/ClockObjects, so the plain TESTs further down
// that use the same suite name form a separate suite and do not clash with this fixture.
class ClockObjects : public ::testing::TestWithParam<ClockCase> {};

// Each row is checked in three steps: the returned message, the record, and then what the call did
// to the JSON object it was given.
TEST_P(ClockObjects, Parse) {
  const ClockCase &c = GetParam();
  DefaultsFile defaults;
  if (c.clock_defaults) {
    ASSERT_EQ(defaults.load(defaults_with_clock(c.clock_defaults)), "");
  }
  tb::JsonPtr object = parse(c.object);
  // The copy has to be taken before the call, which changes the object in place. It must be deep,
  // so that no nested value is shared with the object under test.
  tb::JsonPtr before(json_deep_copy(object.get()));

  // Starting from zeroes makes the expected -1 in qos meaningful: it can only come from the
  // parser.
  Netclock clock{};
  EXPECT_EQ(message_of(netclock_parse_json(object.get(), &clock)), c.message);
  EXPECT_EQ(clock.type, c.type);
  EXPECT_EQ(clock.qos, c.qos);
  // The type decides which fields may be read. The address and the ptp domain share storage, so
  // looking at the wrong one would interpret a number as a pointer or the reverse.
  if (c.type == NETCLOCK_TYPE_GSTNET || c.type == NETCLOCK_TYPE_NTP) {
    EXPECT_EQ(clock.port, c.port);
    if (c.address) {
      ASSERT_NE(clock.address, nullptr);
      // This compares characters, whereas the EXPECT_NE that follows compares pointers; together
      // they ask for equal text at a different place.
      EXPECT_STREQ(clock.address, c.address);
      /* An owned copy, not the document's text. */
      EXPECT_NE(clock.address, json_string_value(json_object_get(object.get(), "Address")));
    } else {
      // This covers rows whose Address was valid but where a later member failed, such as
      // gstnet_port_real. A failed record therefore holds no text that the caller would have to
      // free.
      EXPECT_EQ(clock.address, nullptr);
    }
  } else if (c.type == NETCLOCK_TYPE_PTP) {
    EXPECT_EQ(clock.domain, c.domain);
  }

  /* The defaults were merged in place (own members win), also when the
   * reading failed afterwards; a non-object is left as it was. */
  if (json_is_object(object.get())) {
    const char *key;
    json_t *value;
    // With empty defaults the loop makes no pass, so the merge is really tested by the rows that
    // carry defaults.
    json_object_foreach(netclock_defaults, key, value) {
      json_t *own = json_object_get(before.get(), key);
      json_t *now = json_object_get(object.get(), key);
      if (own) {
        // Compared by value, because the copy consists of different json_t objects even where
        // nothing changed.
        EXPECT_TRUE(json_equal(now, own)) << key;
      } else {
        // Compared by pointer: a merged member is the very json_t of the defaults. Changing such a
        // value in place would therefore change the defaults as well.
        EXPECT_EQ(now, value) << "not shared by reference: " << key;
      }
    }
  } else {
    EXPECT_TRUE(json_equal(object.get(), before.get()));
  }
  // This has to stay after the checks above, as it releases the address they read.
  netclock_destroy(&clock);
}

// The row's name becomes the end of the test's name, as in Cases/ClockObjects.Parse/ptp_domain.
// GoogleTest wants these names unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ClockObjects, ::testing::ValuesIn(kClockCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A C null pointer is a different case from the JSON value null, which the table expects to fail
// with "Expected object, got null". Usable defaults are loaded to show that they do not rescue the
// call.
TEST(ClockObjects, NullObjectFailsWithJanssonsText) {
  DefaultsFile defaults;
  ASSERT_EQ(defaults.load(defaults_with_clock(R"({"Type": "system"})")), "");
  Netclock clock{};
  EXPECT_EQ(message_of(netclock_parse_json(nullptr, &clock)), "NULL root value");
  // Even this early failure happens after qos was set to -1, as the record started out zeroed.
  EXPECT_EQ(clock.qos, -1);
}

TEST(ClockObjects, DefaultsObjectItselfGainsNothingOfItsOwn) {
  /* The receiver and sender defaults may hand the database's own clock
   * object over; merging the clock defaults into themselves is harmless. */
  DefaultsFile defaults;
  ASSERT_EQ(defaults.load(defaults_with_clock(R"({"Type": "ptp", "Domain": 2})")), "");
  Netclock clock{};
  EXPECT_EQ(message_of(netclock_parse_json(netclock_defaults, &clock)), "");
  EXPECT_EQ(clock.domain, 2);
  // Type and Domain, the two members loaded above.
  EXPECT_EQ(json_object_size(netclock_defaults), 2u);
}

TEST(ClockRelease, FreesOnlyTextsOfAddressTypes) {
  for (gint32 type : {NETCLOCK_TYPE_GSTNET, NETCLOCK_TYPE_NTP}) {
    SCOPED_TRACE(type);
    Netclock clock{};
    // The records here are filled by hand rather than parsed, so the release is tested apart from
    // the parser.
    clock.type = type;
    clock.address = g_strdup("192.0.2.1");
    netclock_destroy(&clock); /* the sanitizer build sees a leak otherwise */
    netclock_destroy(&clock); /* and a second call frees nothing twice */
  }
  /* A ptp record holds a number in the union: freeing it would crash. */
  Netclock ptp{};
  ptp.type = NETCLOCK_TYPE_PTP;
  ptp.domain = 127;
  netclock_destroy(&ptp);
  EXPECT_EQ(ptp.domain, 127);

  for (gint32 type : {NETCLOCK_TYPE_SYSTEM, NETCLOCK_TYPE_UNKNOWN}) {
    SCOPED_TRACE(type);
    Netclock clock{};
    clock.type = type;
    // The smart pointer owns the text and the record merely borrows it, so the text is freed once,
    // at the end of each pass.
    tb::GCharPtr text(g_strdup("not the record's"));
    clock.address = text.get();
    netclock_destroy(&clock); /* a free here would be a double free below */
    EXPECT_EQ(clock.address, text.get());
  }

  // An address type without an address is what a failed parse leaves, for instance in the
  // ntp_without_port row, so destroying it has to work.
  Netclock empty{};
  empty.type = NETCLOCK_TYPE_NTP;
  netclock_destroy(&empty);
  netclock_destroy(nullptr);
}

TEST(ClockRelease, FreeTakesHeapRecords) {
  tb::netclock_free(nullptr);
  // The record itself comes from GLib's allocator here, unlike the stack records above, and must
  // not be touched once it has been handed over.
  auto *clock = g_new0(Netclock, 1);
  clock->type = NETCLOCK_TYPE_GSTNET;
  clock->address = g_strdup("192.0.2.1");
  tb::netclock_free(clock);
  tb::netclock_free(g_new0(Netclock, 1));
}

/* ---- the clock service's own settings ------------------------------------ */

struct ServiceCase {
  const char *name;
  const char *clock_defaults;
  const char *settings;
  const char *message;
  NetclockType type;
  gint32 qos;
};

// The rejected types show that the type is judged before QoS is read: the system row supplies 46
// and still expects -1. They also keep three messages apart, for a type unfit for the service, one
// not implemented and one unknown. In qos_beyond_32_bits, 4294967342 is 4294967296 + 46.
const ServiceCase kServiceCases[] = {
    {"gstnet_with_qos", "{}", R"({"Type": "gstnet", "QoS": 46})", "", NETCLOCK_TYPE_GSTNET, 46},
    {"gstnet_capitals", "{}", R"({"Type": "GSTNET"})", "", NETCLOCK_TYPE_GSTNET, -1},
    {"qos_from_defaults", R"({"Type": "gstnet", "QoS": 7})", "{}", "", NETCLOCK_TYPE_GSTNET, 7},
    {"own_type_wins", R"({"Type": "system", "QoS": 7})", R"({"Type": "gstnet"})", "",
     NETCLOCK_TYPE_GSTNET, 7},
    {"qos_string", "{}", R"({"Type": "gstnet", "QoS": "46"})", "Expected integer, got string",
     NETCLOCK_TYPE_GSTNET, -1},
    /* jansson's "i" would keep only the low 32 bits: 46. */
    {"qos_beyond_32_bits", "{}", R"({"Type": "gstnet", "QoS": 4294967342})",
     "QoS value 4294967342 does not fit in 32 bits", NETCLOCK_TYPE_GSTNET,
     46 /* the record keeps the low bits */},
    {"type_number", "{}", R"({"Type": 1, "QoS": 1})", "Expected string, got integer",
     NETCLOCK_TYPE_SYSTEM, -1},
    {"system", "{}", R"({"Type": "system", "QoS": 46})", "Clock.Type system invalid for service",
     NETCLOCK_TYPE_SYSTEM, -1},
    {"ntp", "{}", R"({"Type": "ntp"})", "not implemented Clock.Type.", NETCLOCK_TYPE_NTP, -1},
    {"ptp", "{}", R"({"Type": "Ptp"})", "not implemented Clock.Type.", NETCLOCK_TYPE_PTP, -1},
    {"unknown", "{}", R"({"Type": "gst-net"})", kInvalidType, NETCLOCK_TYPE_UNKNOWN, -1},
    {"no_type", "{}", R"({"QoS": 46})", "Object item not found: Type", NETCLOCK_TYPE_SYSTEM, -1},
    {"array", "{}", "[]", "Expected object, got array", NETCLOCK_TYPE_SYSTEM, -1},
};

class ServiceSettings : public ::testing::TestWithParam<ServiceCase> {};

TEST_P(ServiceSettings, Parse) {
  const ServiceCase &c = GetParam();
  DefaultsFile defaults;
  ASSERT_EQ(defaults.load(defaults_with_clock(c.clock_defaults)), "");
  tb::JsonPtr settings = parse(c.settings);

  // Its address serves as a recognisable value for service_data, which the parser must leave alone
  // on success and on failure.
  int sentinel = 0;
  NetclockConf conf{};
  conf.service_data = &sentinel;
  EXPECT_EQ(message_of(netclock_conf_parse_json(settings.get(), &conf)), c.message);
  EXPECT_EQ(conf.type, c.type);
  EXPECT_EQ(conf.qos, c.qos);
  EXPECT_EQ(conf.service_data, &sentinel);

  // A fresh document is needed, because the first one already contains the merged defaults and
  // would hide a validator that does not merge.
  tb::JsonPtr again = parse(c.settings);
  EXPECT_EQ(message_of(validate_netclk_conf(again.get())), c.message);
  /* The merge of the validator stays in the document. */
  EXPECT_TRUE(json_equal(again.get(), settings.get())) << dump(again.get());
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceSettings, ::testing::ValuesIn(kServiceCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ServiceSettings, WrongShapesGiveAnErrorObject) {
  tbtest::expect_wrong_shapes_refused("netclock", validate_netclk_conf);
}

TEST(ServiceSettings, ExampleIsAcceptedWithExampleDefaults) {
  DefaultsFile defaults;
  defaults.load_examples();
  tb::JsonPtr settings = tbtest::load("examples/netclock.json");
  EXPECT_EQ(message_of(validate_netclk_conf(settings.get())), "");

  NetclockConf conf{};
  // The validator has already merged the defaults into this object, so the call also shows that
  // parsing works on settings that were validated first.
  EXPECT_EQ(message_of(netclock_conf_parse_json(settings.get(), &conf)), "");
  EXPECT_EQ(conf.type, NETCLOCK_TYPE_GSTNET);
  EXPECT_EQ(conf.qos, 46);
}

} // namespace

int main(int argc, char **argv) { return tbtest::run_tests(argc, argv); }
