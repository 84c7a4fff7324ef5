/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The defaults database (layout, load, reload, watch) and profile
 * resolution through "extends" chains. */
#include "readers_fixture.h"

namespace {

using tbtest::DefaultsFile;
using tbtest::dump;
using tbtest::LogCapture;
using tbtest::parse;

constexpr char kMinimalDefaults[] = R"({
  "shared": {"frag": {"x": 1}},
  "services": {
    "netsend": {"profiles": {"normal": {}}, "defaults": {"Enabled": true}},
    "netrecv": {"profiles": {"normal": {}}, "defaults": {"Mute": false}},
    "netclock": {"defaults": {"Type": "system"}}
  }
})";

json_t *const *const kGlobals[] = {&db,
                                   &shared,
                                   &netclock_defaults,
                                   &netrecv_defaults,
                                   &netrecv_profiles,
                                   &netsend_defaults,
                                   &netsend_profiles};

void expect_unloaded() {
  for (json_t *const *global : kGlobals)
    EXPECT_EQ(*global, nullptr);
}

/* ---- layout of the defaults file ---------------------------------------- */

struct LayoutCase {
  const char *name;
  const char *text;
  bool accepted;
};

const LayoutCase kLayoutCases[] = {
    {"minimal", kMinimalDefaults, true},
    {"top_level_array", "[1, 2]", false},
    {"bare_number", "5", false},
    {"netclock_without_defaults", R"({"shared": {}, "services": {
       "netsend": {"profiles": {}, "defaults": {}}, "netrecv": {"profiles": {}, "defaults": {}},
       "netclock": {}}})",
     false},
    {"no_shared", R"({"services": {
       "netsend": {"profiles": {}, "defaults": {}}, "netrecv": {"profiles": {}, "defaults": {}},
       "netclock": {"defaults": {}}}})",
     false},
    {"services_not_object", R"({"shared": {}, "services": []})", false},
    {"netrecv_not_object", R"({"shared": {}, "services": {
       "netsend": {"profiles": {}, "defaults": {}}, "netrecv": "x",
       "netclock": {"defaults": {}}}})",
     false},
    {"defaults_number", R"({"shared": 1, "services": {
       "netsend": {"profiles": 2, "defaults": 3}, "netrecv": {"profiles": 4, "defaults": 5},
       "netclock": {"defaults": 6}}})",
     true},
    {"extra_keys", R"({"shared": {}, "extra": 1, "services": {"netother": {},
       "netsend": {"profiles": {}, "defaults": {}, "more": 1},
       "netrecv": {"profiles": {}, "defaults": {}},
       "netclock": {"defaults": {}, "more": [1]}}})",
     true},
};

class DefaultsLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(DefaultsLayout, AcceptsOrRefusesWithPath) {
  DefaultsFile defaults;
  const std::string message = defaults.load(GetParam().text);
  if (GetParam().accepted) {
    EXPECT_EQ(message, "");
    for (json_t *const *global : kGlobals)
      EXPECT_NE(*global, nullptr);
  } else {
    EXPECT_EQ(message, "error parsing " + defaults.path());
    expect_unloaded();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DefaultsLayout, ::testing::ValuesIn(kLayoutCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(DefaultsDatabase, GlobalsBorrowTheirSections) {
  DefaultsFile defaults;
  ASSERT_EQ(defaults.load(kMinimalDefaults), "");
  json_t *services = json_object_get(db, "services");
  EXPECT_EQ(shared, json_object_get(db, "shared"));
  EXPECT_EQ(netsend_profiles, json_object_get(json_object_get(services, "netsend"), "profiles"));
  EXPECT_EQ(netsend_defaults, json_object_get(json_object_get(services, "netsend"), "defaults"));
  EXPECT_EQ(netrecv_profiles, json_object_get(json_object_get(services, "netrecv"), "profiles"));
  EXPECT_EQ(netrecv_defaults, json_object_get(json_object_get(services, "netrecv"), "defaults"));
  EXPECT_EQ(netclock_defaults, json_object_get(json_object_get(services, "netclock"), "defaults"));
  /* db holds the only reference: the borrowed globals took none. */
  EXPECT_EQ(db->refcount, 1u);
  EXPECT_EQ(shared->refcount, 1u);

  libtamberlo_json_destroy();
  expect_unloaded();
}

TEST(DefaultsDatabase, UnreadableFilesNameThePathAndJanssonsText) {
  struct Case {
    const char *name;
    const char *text; /* null: no file at all */
  };
  const Case cases[] = {{"missing", nullptr}, {"syntax_error", "{\"shared\": "}, {"empty", ""}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DefaultsFile defaults;
    if (c.text)
      defaults.write(c.text);
    json_error_t expected;
    ASSERT_EQ(json_load_file(defaults.path().c_str(), JSON_DECODE_ANY, &expected), nullptr);

    tb::GCharPtr message(libtamberlo_json_init(nullptr, nullptr));
    ASSERT_TRUE(message);
    EXPECT_EQ(std::string(message.get()),
              "failed to open " + defaults.path() + " with error: " + expected.text);
    expect_unloaded();
  }
}

TEST(DefaultsDatabase, SecondLoadKeepsTheDocumentUntilReload) {
  DefaultsFile defaults;
  defaults.write(kMinimalDefaults);
  ASSERT_EQ(tb::GCharPtr(libtamberlo_json_init(nullptr, nullptr)), nullptr);
  json_t *first = db;

  tb::JsonPtr changed = parse(kMinimalDefaults);
  json_object_set_new(changed.get(), "marker", json_true());
  tb::JsonText text(json_dumps(changed.get(), 0));
  defaults.write(text.get());

  ASSERT_EQ(tb::GCharPtr(libtamberlo_json_init(nullptr, nullptr)), nullptr);
  EXPECT_EQ(db, first);
  EXPECT_EQ(json_object_get(db, "marker"), nullptr);

  ASSERT_EQ(tb::GCharPtr(libtamberlo_json_reload()), nullptr);
  EXPECT_TRUE(json_is_true(json_object_get(db, "marker")));
}

TEST(DefaultsDatabase, ReloadAfterDeletionLeavesItUnloaded) {
  DefaultsFile defaults;
  ASSERT_EQ(defaults.load(kMinimalDefaults), "");
  ASSERT_EQ(unlink(defaults.path().c_str()), 0);

  tb::GCharPtr message(libtamberlo_json_reload());
  ASSERT_TRUE(message);
  EXPECT_EQ(
      std::string(message.get()).rfind("failed to open " + defaults.path() + " with error: ", 0),
      0u)
      << message.get();
  expect_unloaded();
}

TEST(DefaultsDatabase, EnvironmentNamesTheFile) {
  {
    DefaultsFile defaults;
    EXPECT_EQ(std::string(tb::defaults_path()), defaults.path());
  }
  EXPECT_STREQ(tb::defaults_path(), "/etc/audio-conf/defaults.json");
  setenv("TAMBERLO_DEFAULTS_FILE", "", 1);
  EXPECT_STREQ(tb::defaults_path(), "/etc/audio-conf/defaults.json");
  unsetenv("TAMBERLO_DEFAULTS_FILE");
}

struct WatchState {
  int calls = 0;
  bool saw_change = false;
};

void on_defaults_changed(GFileMonitor *, GFile *, GFile *, GFileMonitorEvent event, gpointer data) {
  auto *state = static_cast<WatchState *>(data);
  ++state->calls;
  if (event == G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT || event == G_FILE_MONITOR_EVENT_RENAMED ||
      event == G_FILE_MONITOR_EVENT_MOVED_IN || event == G_FILE_MONITOR_EVENT_CREATED ||
      event == G_FILE_MONITOR_EVENT_CHANGED)
    state->saw_change = true;
}

/* Pumps the default main context until done() or a generous deadline. */
template <typename Done> bool pump_until(Done done) {
  const gint64 deadline = g_get_monotonic_time() + 10 * G_TIME_SPAN_SECOND;
  while (!done() && g_get_monotonic_time() < deadline)
    if (!g_main_context_iteration(nullptr, FALSE))
      g_usleep(1000);
  return done();
}

TEST(DefaultsDatabase, HandlerHearsARewrittenFileAndReloadKeepsTheWatch) {
  DefaultsFile defaults;
  defaults.write(kMinimalDefaults);
  WatchState state;
  ASSERT_EQ(tb::GCharPtr(libtamberlo_json_init(on_defaults_changed, &state)), nullptr);
  ASSERT_NE(db, nullptr);
  defaults.write(kMinimalDefaults);
  EXPECT_TRUE(pump_until([&] { return state.saw_change; }));

  ASSERT_EQ(tb::GCharPtr(libtamberlo_json_reload()), nullptr);
  state = WatchState{};
  defaults.write(kMinimalDefaults);
  EXPECT_TRUE(pump_until([&] { return state.saw_change; }));

  /* Destroy ends the watch: later writes reach nobody. */
  libtamberlo_json_destroy();
  state = WatchState{};
  defaults.write(kMinimalDefaults);
  const gint64 until = g_get_monotonic_time() + G_TIME_SPAN_SECOND / 2;
  while (g_get_monotonic_time() < until)
    if (!g_main_context_iteration(nullptr, FALSE))
      g_usleep(1000);
  EXPECT_EQ(state.calls, 0);
}

/* ---- profile resolution ------------------------------------------------- */

struct ProfileCase {
  const char *name;
  const char *settings;
  const char *expected; /* null: no such profile */
  std::vector<std::string> debug_lines;
};

const std::string kNormal =
    R"({"extends": "A", "k1": "P", "k2": "A", "k3": "B", "name": "normal", "onlyB": 1})";
const std::vector<std::string> kNormalChain = {"extends: A, adding keys and recursing.",
                                               "extends: B, adding keys and recursing.",
                                               "extends: nothing. Complete."};

std::vector<std::string> with_first(const std::string &line, std::vector<std::string> rest) {
  rest.insert(rest.begin(), line);
  return rest;
}

const ProfileCase kProfileCases[] = {
    {"no_profile_means_normal", "{}", kNormal.c_str(), kNormalChain},
    {"default_is_normal", R"({"Profile": "default"})", kNormal.c_str(),
     with_first("changing profile name from default to normal.", kNormalChain)},
    {"minimal_is_ultra_low",
     R"({"Profile": "minimal"})",
     R"({"name": "ultra-low"})",
     {"changing profile name from minimal to ultra-low.", "extends: nothing. Complete."}},
    {"overrides_ignored_without_profile", R"({"ProfileDetailed": {"k1": "D"}})", kNormal.c_str(),
     kNormalChain},
    {"overrides_ignored_with_number_profile", R"({"Profile": 7, "ProfileDetailed": {"k1": "D"}})",
     kNormal.c_str(), kNormalChain},
    {"override_beats_inherited_key",
     R"({"Profile": "normal", "ProfileDetailed": {"k3": "D", "extra": true}})",
     R"({"extends": "A", "extra": true, "k1": "P", "k2": "A", "k3": "D", "name": "normal",
         "onlyB": 1})",
     kNormalChain},
    {"override_of_extends_member", R"({"Profile": "normal", "ProfileDetailed": {"extends": "z"}})",
     R"({"extends": "z", "k1": "P", "k2": "A", "k3": "B", "name": "normal", "onlyB": 1})",
     kNormalChain},
    {"profiles_are_not_fragments",
     R"({"Profile": "from-profile"})",
     R"({"extends": "normal", "name": "from-profile"})",
     {"extends: normal, adding keys and recursing.", "extends: nothing. Complete."}},
    {"missing_fragment_ends_chain",
     R"({"Profile": "from-nowhere"})",
     R"({"extends": "nowhere", "name": "from-nowhere"})",
     {"extends: nowhere, adding keys and recursing.", "extends: nothing. Complete."}},
    {"scalar_fragment_ends_chain",
     R"({"Profile": "from-scalar"})",
     R"({"extends": "scalar", "name": "from-scalar"})",
     {"extends: scalar, adding keys and recursing.", "extends: nothing. Complete."}},
    {"mutual_extends_stops_at_repeat",
     R"({"Profile": "loop"})",
     R"({"extends": "ping", "name": "loop", "ping": 1, "pong": 1})",
     {"extends: ping, adding keys and recursing.", "extends: pong, adding keys and recursing.",
      "extends: ping visited before, stopping."}},
    {"self_extends_stops_at_repeat",
     R"({"Profile": "self-loop"})",
     R"({"extends": "self", "s": 1})",
     {"extends: self, adding keys and recursing.", "extends: self visited before, stopping."}},
    {"unknown_profile", R"({"Profile": "nope"})", nullptr, {}},
    {"names_are_case_sensitive", R"({"Profile": "Normal"})", nullptr, {}},
    {"non_object_override_copied_unchanged", R"({"Profile": "normal", "ProfileDetailed": "str"})",
     R"("str")", kNormalChain},
    {"non_object_profile_gives_overrides_only",
     R"({"Profile": "number", "ProfileDetailed": {"d": 1}})",
     R"({"d": 1})",
     {"extends: nothing. Complete."}},
};

class Profiles : public ::testing::TestWithParam<ProfileCase> {
protected:
  void SetUp() override { ASSERT_EQ(defaults_.load(fixture()), ""); }
  static std::string fixture() {
    return tbtest::read_file(tbtest::source_path("tests/data/audio-json-util/profiles.json"));
  }
  DefaultsFile defaults_;
};

TEST_P(Profiles, Resolve) {
  const ProfileCase &c = GetParam();
  tb::JsonPtr settings = parse(c.settings);
  LogCapture log;
  tb::JsonPtr details(calc_details(settings.get(), netsend_profiles));
  if (!c.expected) {
    EXPECT_EQ(details, nullptr) << dump(details.get());
  } else {
    tb::JsonPtr expected = parse(c.expected);
    ASSERT_NE(details, nullptr);
    EXPECT_TRUE(json_equal(details.get(), expected.get())) << dump(details.get());
    EXPECT_EQ(details->refcount, 1u);
  }
  EXPECT_EQ(log.messages(GST_LEVEL_DEBUG), c.debug_lines);
  EXPECT_TRUE(log.messages(GST_LEVEL_ERROR).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, Profiles, ::testing::ValuesIn(kProfileCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Profiles, SecondResolutionFindsInheritedKeysInTheDatabase) {
  tb::JsonPtr settings = parse(R"({"Profile": "normal"})");
  json_t *entry = json_object_get(netsend_profiles, "normal");
  json_t *fragment_a = json_object_get(shared, "A");
  tb::JsonPtr fragment_a_before(json_deep_copy(fragment_a));

  tb::JsonPtr first(calc_details(settings.get(), netsend_profiles));
  EXPECT_TRUE(json_equal(entry, parse(kNormal).get())) << dump(entry);
  /* Only the profile entry gains keys; fragments are read, not written. */
  EXPECT_TRUE(json_equal(fragment_a, fragment_a_before.get()));

  tb::JsonPtr second(calc_details(settings.get(), netsend_profiles));
  EXPECT_TRUE(json_equal(first.get(), second.get()));
  EXPECT_NE(first.get(), second.get());
}

TEST_F(Profiles, ResultSharesValuesByReference) {
  tb::JsonPtr settings = parse(R"({"Profile": "normal", "ProfileDetailed": {"o": {"deep": 1}}})");
  tb::JsonPtr details(calc_details(settings.get(), netsend_profiles));
  ASSERT_NE(details, nullptr);
  /* Shallow: top-level members are the very values of their sources. */
  EXPECT_EQ(json_object_get(details.get(), "o"),
            json_object_get(json_object_get(settings.get(), "ProfileDetailed"), "o"));
  EXPECT_EQ(json_object_get(details.get(), "k3"),
            json_object_get(json_object_get(shared, "B"), "k3"));
  /* ... but the overrides object itself is not the result. */
  EXPECT_NE(details.get(), json_object_get(settings.get(), "ProfileDetailed"));
}

TEST_F(Profiles, LinesNameTheirFunctions) {
  tb::JsonPtr settings = parse(R"({"Profile": "default"})");
  LogCapture log;
  tb::JsonPtr details(calc_details(settings.get(), netsend_profiles));
  ASSERT_EQ(log.lines().size(), 4u);
  EXPECT_EQ(log.lines()[0].function, "calc_details");
  for (size_t i = 1; i < log.lines().size(); ++i)
    EXPECT_EQ(log.lines()[i].function, "extend_recursive");
  for (const tbtest::LogLine &line : log.lines())
    EXPECT_EQ(line.file, "src/audio-json-util");
}

TEST(ProfilesWithoutDatabase, ResolveToNothing) {
  DefaultsFile defaults; /* nothing loaded */
  tb::JsonPtr settings = parse(R"({"Profile": "normal"})");
  EXPECT_EQ(calc_details(settings.get(), netsend_profiles), nullptr);
  EXPECT_EQ(calc_details(settings.get(), nullptr), nullptr);
  tb::JsonPtr not_object = parse("[]");
  EXPECT_EQ(calc_details(settings.get(), not_object.get()), nullptr);
  EXPECT_EQ(calc_details(nullptr, nullptr), nullptr);
}

/* ---- unpacking as jansson does ------------------------------------------ */

/* Outputs of every kind, filled with markers so that a write shows. */
struct Outputs {
  const char *s1 = "unset", *s2 = "unset";
  int i1 = -7, i2 = -7, b1 = -7, b2 = -7;
  json_int_t big = -7;
  double f = -7.5;
  json_t *o1 = nullptr, *o2 = nullptr;
  bool operator==(const Outputs &other) const {
    auto same = [](const char *a, const char *b) {
      return a == b || (a && b && !std::strcmp(a, b));
    };
    return same(s1, other.s1) && same(s2, other.s2) && i1 == other.i1 && i2 == other.i2 &&
           b1 == other.b1 && b2 == other.b2 && big == other.big && f == other.f && o1 == other.o1 &&
           o2 == other.o2;
  }
};

using Unpack = int (*)(json_t *, json_error_t *, const char *, ...);
int jansson_unpack(json_t *root, json_error_t *error, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  const int result = json_vunpack_ex(root, error, 0, format, ap);
  va_end(ap);
  return result;
}

struct UnpackFormat {
  const char *name;
  int (*call)(Unpack unpack, json_t *root, json_error_t *error, Outputs &out);
};

const UnpackFormat kUnpackFormats[] = {
    {"clock",
     [](Unpack u, json_t *r, json_error_t *e, Outputs &o) {
       return u(r, e, "{s:s, s:i, s?:i}", "Address", &o.s1, "Port", &o.i1, "QoS", &o.i2);
     }},
    {"source",
     [](Unpack u, json_t *r, json_error_t *e, Outputs &o) {
       return u(r, e, "{s?:f, s?:b, s?:b, s?:s, s:s}", "Volume", &o.f, "Mute", &o.b1, "Enabled",
                &o.b2, "SoundProfile", &o.s1, "ClockId", &o.s2);
     }},
    {"details",
     [](Unpack u, json_t *r, json_error_t *e, Outputs &o) {
       return u(r, e, "{s:o, s:b, s:i, s:I}", "rtp-caps", &o.o1, "sync-audio", &o.b1,
                "jitterbuffer-latency", &o.i1, "pipeline-latency", &o.big);
     }},
    {"sender",
     [](Unpack u, json_t *r, json_error_t *e, Outputs &o) {
       return u(r, e, "{s:o, s?:b, s?:o, s:I}", "Source", &o.o1, "EnabledByAction", &o.b1, "SRTP",
                &o.o2, "PayloadType", &o.big);
     }},
    /* Outside the flat subset: jansson reads it all. */
    {"nested", [](Unpack u, json_t *r, json_error_t *e,
                  Outputs &o) { return u(r, e, "{s:{s:s}}", "Source", "Type", &o.s1); }},
};

const char *const kUnpackDocuments[] = {
    R"({"Address": "192.0.2.1", "Port": 5004, "QoS": 46})",
    R"({"Address": "192.0.2.1", "Port": 5004})",
    R"({"Address": "192.0.2.1", "Port": 5004, "QoS": null})",
    R"({"Address": "192.0.2.1", "Port": 5004.0})",
    R"({"Address": 1, "Port": 5004})",
    R"({"Port": 5004})",
    R"({"Volume": -3.5, "Mute": true, "Enabled": false, "SoundProfile": "x", "ClockId": ""})",
    R"({"Volume": 0, "ClockId": ""})",
    R"({"Mute": 0, "ClockId": ""})",
    R"({"Mute": null, "ClockId": ""})",
    R"({"Volume": 1.0, "Enabled": true})",
    R"({"rtp-caps": {}, "sync-audio": true, "jitterbuffer-latency": 4, "pipeline-latency": 5000000000})",
    R"({"rtp-caps": 5, "sync-audio": "yes", "jitterbuffer-latency": 4})",
    R"({"Source": {"Type": "alsa"}, "EnabledByAction": true, "SRTP": null, "PayloadType": 96})",
    R"({"Source": {"Type": 5}, "PayloadType": 4294967392})",
    R"({"Source": [], "PayloadType": "96"})",
    "{}",
    "[]",
    "5",
    "null",
};

TEST(UnpackLikeJansson, SameResultOutputsAndMessage) {
  for (const UnpackFormat &format : kUnpackFormats) {
    for (const char *text : kUnpackDocuments) {
      SCOPED_TRACE(std::string(format.name) + " on " + text);
      tb::JsonPtr document = parse(text);
      for (json_t *root : {document.get(), static_cast<json_t *>(nullptr)}) {
        Outputs expected, got;
        json_error_t expected_error{}, got_error{};
        const int expected_result = format.call(jansson_unpack, root, &expected_error, expected);
        const int got_result = format.call(tb::unpack_ex, root, &got_error, got);
        EXPECT_EQ(got_result, expected_result);
        EXPECT_TRUE(got == expected);
        if (expected_result != 0) {
          EXPECT_STREQ(got_error.text, expected_error.text);
        }

        Outputs quiet;
        EXPECT_EQ(format.call(tb::unpack_ex, root, nullptr, quiet), expected_result);
        EXPECT_TRUE(quiet == expected);
      }
    }
  }
}

} // namespace

int main(int argc, char **argv) { return tbtest::run_tests(argc, argv); }
