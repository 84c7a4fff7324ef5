/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A catalogue of hostile and broken settings, generated at test time, each
 * read by the readers in this process and by a running service on
 * supermain: at start-up and as a run-time rewrite. Every case must give
 * the exact error object (or refusal line) the readers give, or a correct
 * reading, and the service the documented exit code; nothing may crash,
 * hang or take memory without bound. The refusals that a reader decides
 * alone (values beyond 32 bits, members of another type) are rows of that
 * reader's own table; here they reach a running service only. */
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "child.h"
#include "env.h"
#include "files.h"
#include "proc.h"
#include "tamberlo.h"

// Stays null until SetUpTestSuite fills it. It stands outside the unnamed namespace and so has
// external linkage.
GstDebugCategory *GST_CAT_DEFAULT = nullptr;

namespace {

constexpr int kWait = 30000;
/* 50 MB; a tenth of it under valgrind, where parsing it would take minutes. */
const size_t kBigDocument = (g_getenv("TAMBERLO_UNDER_VALGRIND") ? 5u : 50u) << 20;

enum class Outcome {
  kUnreadable, /* not JSON: the load fails with jansson's text */
  kRefused,    /* JSON, refused by the reader with `message` */
  kAccepted,   /* read; `check` looks at what was read */
};

// The text is a function, so a document is built when its test runs and not when the catalogue is
// listed; otherwise the big ones would all be in memory at once. An empty message means that the
// exact words are not fixed here, and check may be null.
struct Case {
  const char *name;
  const char *reader; /* netrecv, netsend or netclock */
  std::function<std::string()> text;
  Outcome outcome;
  std::string message;
  std::function<void(json_t *)> check;
  std::function<std::string()> defaults; /* the examples' database when null */
};

std::string example_defaults() { return tbtest::source_path("examples/defaults.json"); }

/* Settings each reader accepts, with the examples' database. */
std::string base(const std::string &reader) {
  if (reader == "netrecv")
    return R"({"Sink": {"AlsaDevice": "hw:0"}, "Clock": {"Type": "system"}, "Prio": ["a"],
               "Sources": {"a": {"Port": 21010}}})";
  if (reader == "netsend")
    return R"({"Sinks": [{"Address": "127.0.0.1", "Port": 21011}]})";
  return R"({"Type": "gstnet", "Port": 21012, "QoS": 1})";
}

/* base with text inserted as the first member. */
std::string with_member(const std::string &reader, const std::string &member) {
  // The new member comes before those of base. As jansson lets the last duplicate win, a member
  // that base already has would override the inserted one, so accepted cases insert names that
  // base lacks.
  std::string doc = base(reader);
  return doc.insert(doc.find('{') + 1, member + ", ");
}

// The fixed seed makes the same bytes on each run. The size must be at least 1, because the first
// byte is overwritten: 0x9c is a UTF-8 continuation byte and cannot begin a text.
std::string noise(size_t size) {
  GRand *rand = g_rand_new_with_seed(20251222);
  std::string text(size, '\0');
  for (char &c : text)
    c = static_cast<char>(g_rand_int_range(rand, 0, 256));
  g_rand_free(rand);
  text[0] = '\x9c'; /* whatever the seed, not the start of a JSON text */
  return text;
}

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// For n = 3 the list reads "s2", "s1", "s0", so s0 is third and has priority 3. The ports repeat
// after 1000 sources, which keeps them within 16 bits for any n.
std::string many_sources(int n) {
  std::string sources, prio;
  for (int i = 0; i < n; ++i) {
    const std::string name = "s" + std::to_string(i);
    sources += (i ? ", \"" : "\"") + name + "\": {\"Port\": " + std::to_string(21000 + i % 1000) + "}";
    /* Listed last to first: source i gets priority n - i. */
    prio = (i ? "\"" + name + "\", " : "\"" + name + "\"") + prio;
  }
  return R"({"Sink": {"AlsaDevice": "hw:0"}, "Clock": {"Type": "system"}, "Sources": {)" + sources +
         "}, \"Prio\": [" + prio + "]}";
}

// Writes n - 1 names that have no source and then "a", which thus stands at position n. The source
// "b" is left out of the list and has no settings.
std::string long_prio(int n) {
  std::string prio;
  for (int i = 1; i < n; ++i)
    prio += "\"n" + std::to_string(i) + "\", ";
  return R"({"Sink": {"AlsaDevice": "hw:0"}, "Clock": {"Type": "system"},
             "Sources": {"a": {"Port": 21010}, "b": {}}, "Prio": [)" + prio + "\"a\"]}";
}

// Adds two kinds of cycle to the examples' database: loop-a and loop-b extend each other, and self
// extends itself. In both services the profile normal then leads into the first and ultra-low into
// the second. The pointers got from doc are borrowed and the _set_new calls take over the new
// values, so releasing doc releases everything.
std::string cyclic_defaults() {
  std::string text = tbtest::read_file(example_defaults());
  json_error_t error;
  json_t *doc = json_loads(text.c_str(), 0, &error);
  json_t *sh = json_object_get(doc, "shared");
  (void)json_object_set_new(sh, "loop-a", json_pack("{s:s, s:i}", "extends", "loop-b", "sync-audio", 1));
  (void)json_object_set_new(sh, "loop-b", json_pack("{s:s}", "extends", "loop-a"));
  (void)json_object_set_new(sh, "self", json_pack("{s:s}", "extends", "self"));
  for (const char *service : {"netrecv", "netsend"}) {
    json_t *profiles = json_object_get(json_object_get(json_object_get(doc, "services"), service), "profiles");
    (void)json_object_set_new(profiles, "normal", json_pack("{s:s}", "extends", "loop-a"));
    (void)json_object_set_new(profiles, "ultra-low", json_pack("{s:s}", "extends", "self"));
  }
  char *dumped = json_dumps(doc, 0);
  // json_dumps gives null if doc did not load; the result is then an empty text.
  std::string out = dumped ? dumped : "";
  free(dumped);
  json_decref(doc);
  return out;
}

/* ---- what a correct reading holds ---------------------------------- */

struct RecvReading {
  // Zeroed before the read, so that fields the reader does not reach are null or 0 when the
  // destructor passes conf on. The object owns both conf and error and is used as a local, not
  // copied.
  NetrecvConf *conf = static_cast<NetrecvConf *>(g_malloc0(sizeof(NetrecvConf)));
  json_t *error = nullptr;
  explicit RecvReading(json_t *doc) { error = netrecv_conf_read_json(doc, conf); }
  ~RecvReading() {
    json_decref(error);
    netrecv_conf_destroy(conf);
  }
  // Searches by name, so a check does not rest on the order of the sources. The pointer leads into
  // conf and ends with this object; an unknown name gives null.
  const NetsrcSettings *source(const std::string &name) const {
    for (guint32 i = 0; i < conf->n_sources; ++i)
      if (conf->sources[i].name && name == conf->sources[i].name)
        return &conf->sources[i];
    return nullptr;
  }
};

// The type is checked along with the QoS. In duplicate_keys this proves that the later "gstnet"
// replaced "ptp", just as 46 replaced 5.
void qos_is(json_t *doc, gint32 qos) {
  NetclockConf conf{};
  json_t *error = netclock_conf_parse_json(doc, &conf);
  EXPECT_EQ(error, nullptr);
  json_decref(error);
  EXPECT_EQ(conf.type, NETCLOCK_TYPE_GSTNET);
  EXPECT_EQ(conf.qos, qos);
}

std::vector<Case> catalogue() {
  std::vector<Case> cases;
  auto add = [&](Case c) { cases.push_back(std::move(c)); };
  // Cases that must hold for each reader. The unreadable ones carry no message, because load_error
  // asks jansson for it when the test runs.
  for (const char *reader : {"netrecv", "netsend", "netclock"}) {
    add({"empty_file", reader, [] { return std::string(); }, Outcome::kUnreadable, "", nullptr, nullptr});
    add({"white_space", reader, [] { return std::string(" \n\t\n"); }, Outcome::kUnreadable, "", nullptr, nullptr});
    add({"binary_noise", reader, [] { return noise(4096); }, Outcome::kUnreadable, "", nullptr, nullptr});
    // One level above the limit. The accepted nesting_at_limit puts one array fewer than the limit
    // inside the object, which is itself a level, and so reaches the limit exactly.
    add({"nesting_beyond_limit", reader, [] { return nested(JSON_PARSER_MAX_DEPTH + 1); },
         Outcome::kUnreadable, "", nullptr, nullptr});
    add({"truncated", reader, [reader] { const std::string b = base(reader); return b.substr(0, b.size() / 2); },
         Outcome::kUnreadable, "", nullptr, nullptr});
    // A lone number loads only with JSON_DECODE_ANY. The validator then meets a value that is no
    // object and must refuse it, while read_json_file_or_error is expected to report a load error
    // for the same file.
    add({"top_level_number", reader, [] { return std::string("75"); }, Outcome::kRefused,
         "", nullptr, nullptr});
  }

  // 0xc3 announces a two-byte character, but 0x28 is no continuation byte. The bytes 0xff and 0xfe
  // of the next case do not occur in UTF-8 at all.
  add({"invalid_utf8_value", "netrecv",
       [] { return with_member("netrecv", "\"Junk\": \"\xc3\x28\""); }, Outcome::kUnreadable, "", nullptr, nullptr});
  add({"invalid_utf8_key", "netclock",
       [] { return with_member("netclock", "\"\xff\xfe\": 1"); }, Outcome::kUnreadable, "", nullptr, nullptr});
  // The length of 29 is given because a string made from the literal alone would end at the zero
  // byte after "gst". The next case spells the zero as an escape, which jansson refuses unless
  // told to allow it.
  add({"nul_byte", "netclock",
       [] { return std::string("{\"Type\": \"gst\0net\", \"QoS\": 1}", 29); }, Outcome::kUnreadable, "", nullptr, nullptr});
  add({"escaped_nul", "netclock",
       [] { return std::string(R"({"Type": "gst\u0000net", "QoS": 1})"); }, Outcome::kUnreadable, "", nullptr, nullptr});
  add({"nesting_at_limit", "netclock",
       [] { return with_member("netclock", "\"Junk\": " + nested(JSON_PARSER_MAX_DEPTH - 1)); },
       Outcome::kAccepted, "", [](json_t *doc) { qos_is(doc, 1); }, nullptr});
  // An unknown member of this size must not disturb the reading, so QoS is still 1. At 50 MiB a
  // running service refuses the file for its size; at the 5 MiB used under valgrind it is below
  // the bound and gets read.
  add({"big_document", "netclock",
       [] { return with_member("netclock", "\"Junk\": \"" + std::string(kBigDocument, 'x') + "\""); },
       Outcome::kAccepted, "", [](json_t *doc) { qos_is(doc, 1); }, nullptr});
  // Here the long text is a setting that the reader keeps, so its full length is checked and a cut
  // copy would fail.
  add({"big_value", "netrecv",
       [] {
         return R"({"Sink": {"AlsaDevice": "hw:0"}, "Clock": {"Type": "system"}, "Prio": ["a"],
                    "Sources": {"a": {"Port": 21010, "SoundProfile": ")" + std::string(kBigDocument, 'p') + "\"}}}";
       },
       Outcome::kAccepted, "",
       [](json_t *doc) {
         RecvReading r(doc);
         ASSERT_EQ(r.error, nullptr);
         ASSERT_NE(r.source("a"), nullptr);
         ASSERT_NE(r.source("a")->sound_profile, nullptr);
         EXPECT_EQ(std::strlen(r.source("a")->sound_profile), kBigDocument);
       },
       nullptr});
  add({"duplicate_keys", "netclock",
       [] { return std::string(R"({"Type": "ptp", "QoS": 5, "Type": "gstnet", "QoS": 46})"); },
       Outcome::kAccepted, "", [](json_t *doc) { qos_is(doc, 46); }, nullptr});
  // The second "a" replaces the first as a whole, leaving one source with port 21013.
  add({"duplicate_sources", "netrecv",
       [] {
         return std::string(R"({"Sink": {"AlsaDevice": "hw:0"}, "Clock": {"Type": "system"}, "Prio": ["a"],
                               "Sources": {"a": {"Port": 21010}, "a": {"Port": 21013}}})");
       },
       Outcome::kAccepted, "",
       [](json_t *doc) {
         RecvReading r(doc);
         ASSERT_EQ(r.error, nullptr);
         ASSERT_EQ(r.conf->n_sources, 1u);
         EXPECT_EQ(r.conf->sources[0].port, 21013); /* the last one wins */
       },
       nullptr});
  // This is 2 to the power of 64. The next case is one below the smallest signed 64-bit value, and
  // 1e999 after it exceeds the largest double. All three fail in the parser, before a reader sees
  // them.
  add({"integer_beyond_64_bits", "netclock",
       [] { return with_member("netclock", "\"Port\": 18446744073709551616"); }, Outcome::kUnreadable, "", nullptr, nullptr});
  add({"negative_integer_beyond_64_bits", "netrecv",
       [] { return std::string(R"({"Sink": {"AlsaDevice": "hw:0"}, "Clock": {"Type": "system"}, "Prio": [],
                                   "Sources": {"a": {"Port": -9223372036854775809}}})"); },
       Outcome::kUnreadable, "", nullptr, nullptr});
  add({"real_beyond_double", "netrecv",
       [] { return std::string(R"({"Sink": {"AlsaDevice": "hw:0"}, "Clock": {"Type": "system"}, "Prio": [],
                                   "Sources": {"a": {"Volume": 1e999}}})"); },
       Outcome::kUnreadable, "", nullptr, nullptr});
  add({"ten_thousand_sources", "netrecv", [] { return many_sources(10000); }, Outcome::kAccepted, "",
       [](json_t *doc) {
         RecvReading r(doc);
         ASSERT_EQ(r.error, nullptr);
         ASSERT_EQ(r.conf->n_sources, 10000u);
         for (guint32 i = 0; i < r.conf->n_sources; ++i) {
           const NetsrcSettings &s = r.conf->sources[i];
           // The index is taken from the name, past its "s", since the sources may come in another
           // order. For s1042 the expected priority is 8958 and the port 21042.
           const int index = std::atoi(s.name + 1);
           ASSERT_EQ(s.prio, 10000 - index) << s.name;
           ASSERT_EQ(s.port, 21000 + index % 1000) << s.name;
         }
       },
       nullptr});
  add({"prio_of_100000_names", "netrecv", [] { return long_prio(100000); }, Outcome::kAccepted, "",
       [](json_t *doc) {
         RecvReading r(doc);
         ASSERT_EQ(r.error, nullptr);
         ASSERT_NE(r.source("a"), nullptr);
         ASSERT_NE(r.source("b"), nullptr);
         // "a" is the last of 100000 names, so its position is its priority. "b", which the list
         // does not name, gets the largest 32-bit value.
         EXPECT_EQ(r.source("a")->prio, 100000);
         EXPECT_EQ(r.source("b")->prio, G_MAXINT32);
         EXPECT_TRUE(r.source("b")->is_local);
       },
       nullptr});
  // The two profiles lead into the two-step and the one-step cycle. Both rows share a name, which
  // is why case_name adds the index.
  for (const char *profile : {"normal", "ultra-low"}) {
    add({"cycle_of_extends", "netrecv",
         [profile] {
           return std::string(R"({"Sink": {"AlsaDevice": "hw:0"}, "Clock": {"Type": "system"}, "Prio": ["a"],
                                  "Sources": {"a": {"Port": 21014, "Profile": ")") + profile + "\"}}}";
         },
         Outcome::kAccepted, "",
         [](json_t *doc) {
           RecvReading r(doc);
           ASSERT_EQ(r.error, nullptr);
           ASSERT_EQ(r.conf->n_sources, 1u);
           // The cycle must end in usable settings, not just in a return without an error.
           EXPECT_NE(r.conf->sources[0].details, nullptr);
         },
         cyclic_defaults});
    add({"cycle_of_extends", "netsend",
         [profile] { return with_member("netsend", std::string("\"QoS\": 7, \"Profile\": \"") + profile + "\""); },
         Outcome::kAccepted, "", nullptr, cyclic_defaults});
  }
  return cases;
}

/* Refusals of the readers' own tables, as a running service meets them. */
std::vector<Case> reader_refusals() {
  auto refused = [](const char *name, const char *reader, std::function<std::string()> text,
                    const char *message) {
    return Case{name, reader, std::move(text), Outcome::kRefused, message, nullptr, nullptr};
  };
  return {
      refused(
          "port_beyond_32_bits", "netrecv",
          [] {
            // 4294988306 is 4294967296 + 21010: its low 32 bits alone would pass as a valid port.
            return std::string(R"({"Sink": {"AlsaDevice": "hw:0"}, "Clock": {"Type": "system"},
                                       "Prio": [], "Sources": {"a": {"Port": 4294988306}}})");
          },
          "Port value 4294988306 is out of range(1 to 65535)"),
      /* jansson's "i" would keep only the low 32 bits: 46, 123 and 1. */
      refused(
          "qos_beyond_32_bits", "netclock",
          [] { return std::string(R"({"Type": "gstnet", "QoS": 4294967342})"); },
          "QoS value 4294967342 does not fit in 32 bits"),
      refused(
          "clock_port_beyond_32_bits", "netrecv",
          [] {
            return std::string(R"({"Sink": {"AlsaDevice": "hw:0"}, "Prio": [], "Sources": {},
                                       "Clock": {"Type": "ntp", "Address": "127.0.0.1",
                                                 "Port": 4294967419}})");
          },
          "Port value 4294967419 does not fit in 32 bits"),
      refused(
          "clock_domain_beyond_32_bits", "netsend",
          [] {
            return with_member("netsend", R"("Clock": {"Type": "ptp", "Domain": 4294967297})");
          },
          "Domain value 4294967297 does not fit in 32 bits"),
      refused(
          "clock_qos_below_32_bits", "netrecv",
          [] {
            // The value is one below the smallest 32-bit integer. It sits in a named clock under
            // "Clocks" that "Clock" does not refer to, and the settings are refused all the same.
            return std::string(R"({"Sink": {"AlsaDevice": "hw:0"}, "Prio": [], "Sources": {},
                                       "Clocks": {"c": {"Type": "gstnet", "Address": "127.0.0.1",
                                                        "Port": 21016, "QoS": -2147483649}},
                                       "Clock": {"Type": "system"}})");
          },
          "QoS value -2147483649 does not fit in 32 bits"),
      refused(
          "stream_qos_beyond_32_bits", "netsend",
          [] { return with_member("netsend", R"("QoS": 4294967342)"); },
          "QoS value 4294967342 does not fit in 32 bits"),
      refused(
          "number_for_text", "netclock", [] { return std::string(R"({"Type": 1, "QoS": 1})"); },
          "Expected string, got integer"),
      refused(
          "text_for_number", "netclock",
          [] { return std::string(R"({"Type": "gstnet", "QoS": "46"})"); },
          "Expected integer, got string"),
      refused(
          "text_for_number", "netrecv",
          [] {
            // The text looks like a number but stays a string in JSON; the reader is not expected
            // to convert it.
            return std::string(R"({"Sink": {"AlsaDevice": "hw:0"}, "Clock": {"Type": "system"},
                                       "Prio": [], "Sources": {"a": {"Port": 21010, "Volume": "0.0"}}})");
          },
          "Expected real, got string"),
      refused(
          "number_for_text", "netrecv",
          [] {
            return std::string(R"({"Sink": {"AlsaDevice": 0}, "Clock": {"Type": "system"},
                                       "Prio": [], "Sources": {}})");
          },
          "Expected string, got integer"),
  };
}

/* What a running service meets: the whole catalogue and the readers'
 * refusals. */
std::vector<Case> service_catalogue() {
  std::vector<Case> cases = catalogue();
  for (Case &c : reader_refusals())
    cases.push_back(std::move(c));
  return cases;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failure would print the raw bytes of the struct.
void PrintTo(const Case &c, std::ostream *os) { *os << c.reader << "/" << c.name; }

// GoogleTest wants unique names made of letters, digits and underscores. The index keeps rows
// apart that share reader and name.
std::string case_name(const ::testing::TestParamInfo<Case> &info) {
  return std::string(info.param.reader) + "_" + info.param.name + "_" + std::to_string(info.index);
}

/* jansson's own text for a file that does not load, with the flags given. */
/* jansson's text for the failed load as the library reports it: the piece
 * of input jansson quotes ("near '...'") gives way to line and column. */
std::string load_error(const std::string &path, size_t flags) {
  json_error_t error;
  json_t *doc = json_load_file(path.c_str(), flags, &error);
  EXPECT_EQ(doc, nullptr);
  json_decref(doc);
  std::string text = error.text;
  const std::string::size_type quoted = text.find(" near '");
  if (quoted != std::string::npos)
    text = text.substr(0, quoted) + " at line " + std::to_string(error.line) + ", column " +
           std::to_string(error.column);
  return text;
}

// Returns the validator as a function pointer. Any other name falls to netclock, as in base.
json_t *(*validator_of(const std::string &reader))(json_t *) {
  if (reader == "netrecv")
    return validate_netrecv_conf;
  if (reader == "netsend")
    return validate_netsend_conf;
  return validate_netclk_conf;
}

/* A reader not built yet answers its own example with this placeholder. */
bool reader_missing(const std::string &reader) {
  json_t *doc = json_loads(base(reader).c_str(), 0, nullptr);
  json_t *error = validator_of(reader)(doc);
  // An accepted example gives a null error. jansson's getters pass that null on and g_strcmp0
  // takes it, so the answer is then false.
  const bool missing = g_strcmp0(json_string_value(json_object_get(error, "error")), "not built yet") == 0;
  json_decref(error);
  json_decref(doc);
  return missing;
}

class HostileInput : public ::testing::TestWithParam<Case> {
protected:
  static void SetUpTestSuite() {
    GST_CAT_DEFAULT = _gst_debug_category_new("tamberlo-hostile", 0, "hostile input test");
  }

  // The order matters: the defaults file is written and named in the environment before the reload
  // reads it, and the reload comes before reader_missing runs a reader that may need the database.
  // A skip here also leaves out the test body.
  void SetUp() override {
    settings_ = dir_.file(std::string(GetParam().reader) + ".json");
    defaults_ = example_defaults();
    if (GetParam().defaults) {
      defaults_ = dir_.file("defaults.json");
      ASSERT_TRUE(tbtest::write_file(defaults_, GetParam().defaults()));
    }
    g_setenv("TAMBERLO_DEFAULTS_FILE", defaults_.c_str(), TRUE);
    gchar *message = libtamberlo_json_reload();
    ASSERT_EQ(message, nullptr) << message;
    if (reader_missing(GetParam().reader))
      GTEST_SKIP() << "the " << GetParam().reader << " reader is not built yet";
    // Kept for the whole test, because the service tests judge the bound, the size message and the
    // memory by its length.
    text_ = GetParam().text();
    ASSERT_TRUE(tbtest::write_file(settings_, text_));
  }

  // Runs after a skipped or failed set-up too, so the next case starts with no defaults loaded.
  void TearDown() override { libtamberlo_json_destroy(); }

  tbtest::TempDir dir_{"hostile"};
  std::string settings_;
  std::string defaults_;
  std::string text_;
};

TEST_P(HostileInput, ReadersGiveTheExactAnswer) {
  const Case &c = GetParam();
  json_t *(*validate)(json_t *) = validator_of(c.reader);

  /* What a service reads with read_json_file_or_error. */
  json_t *read = read_json_file_or_error(settings_.c_str());
  ASSERT_NE(read, nullptr);
  // Flags 0 are the strict reading: if the file loads, the reader must return an equal document,
  // otherwise an error object with jansson's text.
  json_t *expected = json_load_file(settings_.c_str(), 0, nullptr);
  if (expected)
    EXPECT_TRUE(json_equal(read, expected));
  else
    EXPECT_STREQ(json_string_value(json_object_get(read, "error")), load_error(settings_, 0).c_str());
  json_decref(expected);
  json_decref(read);

  /* What supermain reads: any JSON value, null when the load fails. */
  json_error_t error;
  json_t *doc = json_load_file(settings_.c_str(), JSON_DECODE_ANY, &error);
  EXPECT_EQ(doc == nullptr, c.outcome == Outcome::kUnreadable) << error.text;
  // For an unreadable file doc is null and the validator is still called. It must answer with an
  // error object, as it does for a refusal.
  json_t *result = validate(doc);
  if (c.outcome == Outcome::kAccepted) {
    EXPECT_EQ(result, nullptr) << json_string_value(json_object_get(result, "error"));
    if (c.check)
      c.check(doc);
  } else {
    ASSERT_TRUE(json_is_object(result));
    // "error" must be the only member, so nothing else can be mistaken for part of the answer.
    EXPECT_EQ(json_object_size(result), 1u);
    const char *message = json_string_value(json_object_get(result, "error"));
    ASSERT_NE(message, nullptr);
    EXPECT_STRNE(message, "");
    if (!c.message.empty()) {
      EXPECT_EQ(c.message, message);
    }
  }
  json_decref(result);
  json_decref(doc);
}

class HostileService : public HostileInput {
protected:
  ::testing::AssertionResult start(tbtest::Child &service, const std::string &file) {
    tbtest::ChildOptions options;
    // The service learns from the first variable which reader to act as. Level 5 is GStreamer's
    // debug level, set for the category named after the reader, because the tests wait for lines
    // in the log.
    options.env = {{"TAMBERLO_TEST_READER", GetParam().reader},
                   {"GST_DEBUG", std::string(GetParam().reader) + ":5"},
                   {"TAMBERLO_DEFAULTS_FILE", defaults_}};
    return service.start({tbtest::env_or_empty("TB_RELIABILITY_SERVICE"), file}, options);
  }

  /* The line a refusal is logged with: jansson's text for a run-time
   * rewrite that does not load, else the validator's message. */
  std::string refusal_line(bool rewrite) const {
    const Case &c = GetParam();
    // At start-up only the prefix is expected, because the validator's words for a null document
    // are not fixed here. For a rewrite the text is computed from the file, which must still be at
    // settings_.
    if (c.outcome == Outcome::kUnreadable)
      return rewrite ? "Error reading file: " + load_error(settings_, JSON_DECODE_ANY) : "Error validating: ";
    return "Error validating: " + c.message;
  }

  /* A file above the runtime's bound on settings files (16 MiB) is refused
   * before it is parsed, whatever it holds. */
  bool above_bound() const { return text_.size() > (16u << 20); }
  void expect_refused_for_size(tbtest::Child &service) {
    EXPECT_EQ(service.wait_exit(kWait), 1) << service.output().substr(0, 4000);
    // The exact length is part of the message; the bound is 16 << 20, that is 16777216. Printed
    // output is cut to 4000 characters because a log may carry a large document.
    const std::string size = std::to_string(text_.size()) + " bytes, larger than the bound of 16777216 bytes";
    EXPECT_NE(service.output().find(size), std::string::npos) << service.output().substr(0, 4000);
  }

  void expect_running_then_clean_end(tbtest::Child &service, const char *line) {
    EXPECT_TRUE(service.wait_text(line, kWait)) << service.output().substr(0, 4000);
    /* Memory in proportion to the document: the service holds it, its
     * serialised form for the log and the runtime's comparison copy. */
    const long peak = tbtest::status_kib(service.pid(), "VmHWM");
    std::printf("%s: peak resident set %ld KiB for a %zu-byte document\n", GetParam().name, peak, text_.size());
    // The limit is 64 MiB plus eight times the document: 106496 KiB for one of 5 MiB, and plain
    // 65536 KiB for one under 1 KiB. AddressSanitizer needs much memory of its own, so the limit
    // is not applied there.
    if (!tbtest::uses_asan(service.pid())) {
      EXPECT_LT(peak, 64 * 1024 + 8 * static_cast<long>(text_.size() / 1024));
    }
    ASSERT_TRUE(service.signal(SIGTERM));
    EXPECT_EQ(service.wait_exit(kWait), 0) << service.output().substr(0, 4000);
  }
};

TEST_P(HostileService, FirstReading) {
  tbtest::Child service;
  ASSERT_TRUE(start(service, settings_));
  // Asked before the outcome: a document the readers accept in this process can still be too large
  // for the service.
  if (above_bound()) {
    expect_refused_for_size(service);
    EXPECT_EQ(service.output().find("test service started"), std::string::npos);
    return;
  }
  if (GetParam().outcome == Outcome::kAccepted) {
    expect_running_then_clean_end(service, "No difference in json files");
    return;
  }
  EXPECT_EQ(service.wait_exit(kWait), 1) << service.output().substr(0, 4000);
  // An exit code alone would not show that the process ended by itself and not by a crash.
  EXPECT_FALSE(service.exited_by_signal());
  EXPECT_NE(service.output().find(refusal_line(false)), std::string::npos) << service.output().substr(0, 4000);
  // Refused settings must stop the service before its own start, not shortly after.
  EXPECT_EQ(service.output().find("test service started"), std::string::npos);
}

TEST_P(HostileService, RunTimeRewrite) {
  const std::string live = dir_.file("live.json");
  // The service starts on settings known to be good, so whatever follows comes from the rewrite.
  ASSERT_TRUE(tbtest::write_file(live, base(GetParam().reader)));
  tbtest::Child service;
  ASSERT_TRUE(start(service, live));
  // The rewrite must wait for this line. If it came earlier, the service could take the new file
  // as its first reading and the test would repeat FirstReading.
  ASSERT_TRUE(service.wait_text("No difference in json files", kWait)) << service.output().substr(0, 4000);

  // Computed before the rename, because load_error reads settings_ and the rename takes that file
  // away.
  const std::string refusal = refusal_line(true);
  /* By rename, so that the service never sees the file half-written. */
  ASSERT_EQ(rename(settings_.c_str(), live.c_str()), 0);
  if (above_bound()) {
    expect_refused_for_size(service);
    return;
  }
  if (GetParam().outcome == Outcome::kAccepted) {
    // Another line than at start-up: it shows that the new settings were put to use and not just
    // read.
    expect_running_then_clean_end(service, "test service applied new settings");
    return;
  }
  EXPECT_EQ(service.wait_exit(kWait), 1) << service.output().substr(0, 4000);
  EXPECT_FALSE(service.exited_by_signal());
  EXPECT_NE(service.output().find(refusal), std::string::npos) << service.output().substr(0, 4000);
}

// In this process only the catalogue runs; the service suite below adds the rows of
// reader_refusals. Both lists are built while the tests are registered, which is cheap because no
// document text is made yet.
INSTANTIATE_TEST_SUITE_P(Catalogue, HostileInput, ::testing::ValuesIn(catalogue()), case_name);
INSTANTIATE_TEST_SUITE_P(Catalogue, HostileService, ::testing::ValuesIn(service_catalogue()),
                         case_name);

} // namespace
