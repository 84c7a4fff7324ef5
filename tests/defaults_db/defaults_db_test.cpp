/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The defaults database (layout, load, reload, watch) and profile
 * resolution through "extends" chains. */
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
using tbtest::LogCapture;
using tbtest::parse;

// The smallest document that still loads, reused wherever a test needs a valid file. The
// "netclock" section has "defaults" but no "profiles", which matches the seven globals below: none
// of them is for clock profiles.
constexpr char kMinimalDefaults[] = R"({
  "shared": {"frag": {"x": 1}},
  "services": {
    "netsend": {"profiles": {"normal": {}}, "defaults": {"Enabled": true}},
    "netrecv": {"profiles": {"normal": {}}, "defaults": {"Mute": false}},
    "netclock": {"defaults": {"Type": "system"}}
  }
})";

// Holds the addresses of the globals, not their values, because a load, reload or destroy changes
// the pointers after this table is built.
json_t *const *const kGlobals[] = {&db,
                                   &shared,
                                   &netclock_defaults,
                                   &netrecv_defaults,
                                   &netrecv_profiles,
                                   &netsend_defaults,
                                   &netsend_profiles};

// Every global must be null, not just db: the others point into the document owned by db and would
// dangle once it is freed. EXPECT keeps the loop going, so one failure reports each global that
// was left set.
void expect_unloaded() {
  for (json_t *const *global : kGlobals)
    EXPECT_EQ(*global, nullptr);
}

/* ---- layout of the defaults file ---------------------------------------- */

struct LayoutCase {
  // Becomes the suffix of the generated test name, so it must be unique and made of letters,
  // digits and underscores.
  const char *name;
  const char *text;
  // False also means that the load leaves all seven globals null.
  bool accepted;
};

// The cases show that the loader asks for the presence of members, not for their types:
// "defaults_number" has a number in each section and is accepted. Unknown members are ignored. The
// top-level array and the bare number are valid JSON, so they are refused by the layout check and
// not by the parser.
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

// An empty message stands for success. A layout refusal has its own wording, "error parsing" plus
// the path, unlike the "failed to open" text for files that cannot be read or parsed.
TEST_P(DefaultsLayout, AcceptsOrRefusesWithPath) {
  DefaultsFile defaults;
  const std::string message = defaults.load(GetParam().text);
  if (GetParam().accepted) {
    EXPECT_EQ(message, "");
    for (json_t *const *global : kGlobals)
      EXPECT_NE(*global, nullptr);
  } else {
    EXPECT_EQ(message, "error parsing " + defaults.path());
    // A refused document must not stay half loaded: sections found before the missing one are null
    // again too.
    expect_unloaded();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DefaultsLayout, ::testing::ValuesIn(kLayoutCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(DefaultsDatabase, GlobalsBorrowTheirSections) {
  DefaultsFile defaults;
  ASSERT_EQ(defaults.load(kMinimalDefaults), "");
  // Borrowed from db, so it is valid only until the destroy call below.
  json_t *services = json_object_get(db, "services");
  EXPECT_EQ(shared, json_object_get(db, "shared"));
  // These comparisons are of pointers. An equal copy of a section would fail them.
  EXPECT_EQ(netsend_profiles, json_object_get(json_object_get(services, "netsend"), "profiles"));
  EXPECT_EQ(netsend_defaults, json_object_get(json_object_get(services, "netsend"), "defaults"));
  EXPECT_EQ(netrecv_profiles, json_object_get(json_object_get(services, "netrecv"), "profiles"));
  EXPECT_EQ(netrecv_defaults, json_object_get(json_object_get(services, "netrecv"), "defaults"));
  EXPECT_EQ(netclock_defaults, json_object_get(json_object_get(services, "netclock"), "defaults"));
  /* db holds the only reference: the borrowed globals took none. */
  EXPECT_EQ(db->refcount, 1u);
  EXPECT_EQ(shared->refcount, 1u);

  // Dropping the single reference frees the whole tree, so the borrowed pointers must be cleared
  // in the same call.
  libtamberlo_json_destroy();
  expect_unloaded();
}

// The expected text is taken from jansson at run time, so the test does not depend on the wording
// of one jansson release.
TEST(DefaultsDatabase, UnreadableFilesNameThePathAndJanssonsText) {
  struct Case {
    const char *name;
    const char *text; /* null: no file at all */
  };
  // The three ways to fail before any layout check: no file, a document cut off after a key, and a
  // file with no JSON value at all.
  const Case cases[] = {{"missing", nullptr}, {"syntax_error", "{\"shared\": "}, {"empty", ""}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DefaultsFile defaults;
    if (c.text)
      defaults.write(c.text);
    json_error_t expected;
    // The flag has to match the loader's. Without JSON_DECODE_ANY jansson words the error for the
    // empty file differently, and the comparison below would fail.
    ASSERT_EQ(json_load_file(defaults.path().c_str(), JSON_DECODE_ANY, &expected), nullptr);

    // The returned message belongs to the caller, and the smart pointer frees it.
    tb::GCharPtr message(libtamberlo_json_init(nullptr, nullptr));
    ASSERT_TRUE(message);
    EXPECT_EQ(std::string(message.get()),
              "failed to open " + defaults.path() + " with error: " + expected.text);
    expect_unloaded();
  }
}

// Init on a loaded database reports success without reading the file again; reload is what picks
// up new contents. The "marker" member tells the two documents apart.
TEST(DefaultsDatabase, SecondLoadKeepsTheDocumentUntilReload) {
  DefaultsFile defaults;
  defaults.write(kMinimalDefaults);
  ASSERT_EQ(tb::GCharPtr(libtamberlo_json_init(nullptr, nullptr)), nullptr);
  // Used for a pointer comparison before the reload and not afterwards, since the reload replaces
  // the document.
  json_t *first = db;

  tb::JsonPtr changed = parse(kMinimalDefaults);
  // json_object_set_new takes over the reference, so the new value needs no decref here.
  json_object_set_new(changed.get(), "marker", json_true());
  tb::JsonText text(json_dumps(changed.get(), 0));
  defaults.write(text.get());

  ASSERT_EQ(tb::GCharPtr(libtamberlo_json_init(nullptr, nullptr)), nullptr);
  // The same pointer and the absent marker together show that the old document was neither
  // replaced nor updated in place.
  EXPECT_EQ(db, first);
  EXPECT_EQ(json_object_get(db, "marker"), nullptr);

  ASSERT_EQ(tb::GCharPtr(libtamberlo_json_reload()), nullptr);
  EXPECT_TRUE(json_is_true(json_object_get(db, "marker")));
}

// A failed reload does not fall back to the previous document. Callers must expect null globals
// after an error, even if the database was loaded before.
TEST(DefaultsDatabase, ReloadAfterDeletionLeavesItUnloaded) {
  DefaultsFile defaults;
  ASSERT_EQ(defaults.load(kMinimalDefaults), "");
  ASSERT_EQ(unlink(defaults.path().c_str()), 0);

  tb::GCharPtr message(libtamberlo_json_reload());
  ASSERT_TRUE(message);
  // rfind with position 0 is a prefix test. The rest of the message is jansson's reason, which is
  // shown on failure but not compared.
  EXPECT_EQ(
      std::string(message.get()).rfind("failed to open " + defaults.path() + " with error: ", 0),
      0u)
      << message.get();
  expect_unloaded();
}

// The lookup follows the environment at each call and does not cache the first answer. The inner
// scope matters: the built-in path must be back once the fixture is gone.
TEST(DefaultsDatabase, EnvironmentNamesTheFile) {
  {
    DefaultsFile defaults;
    EXPECT_EQ(std::string(tb::defaults_path()), defaults.path());
  }
  EXPECT_STREQ(tb::defaults_path(), "/etc/audio-conf/defaults.json");
  // An empty variable counts as unset and does not yield an empty path.
  setenv("TAMBERLO_DEFAULTS_FILE", "", 1);
  EXPECT_STREQ(tb::defaults_path(), "/etc/audio-conf/defaults.json");
  // Leaves no empty variable behind for tests that run later in this process.
  unsetenv("TAMBERLO_DEFAULTS_FILE");
}

struct WatchState {
  // Counts events of every kind, which lets the last part of the watch test require complete
  // silence.
  int calls = 0;
  bool saw_change = false;
};

// The data pointer is the one given to libtamberlo_json_init, so the WatchState behind it must
// outlive the watch.
void on_defaults_changed(GFileMonitor *, GFile *, GFile *, GFileMonitorEvent event, gpointer data) {
  auto *state = static_cast<WatchState *>(data);
  ++state->calls;
  // Which event reports a rewrite depends on the monitor backend and on how the file is written,
  // so any of these will do. Other events, such as a deletion, raise the count alone.
  if (event == G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT || event == G_FILE_MONITOR_EVENT_RENAMED ||
      event == G_FILE_MONITOR_EVENT_MOVED_IN || event == G_FILE_MONITOR_EVENT_CREATED ||
      event == G_FILE_MONITOR_EVENT_CHANGED)
    state->saw_change = true;
}

/* Pumps the default main context until done() or a generous deadline. */
template <typename Done> bool pump_until(Done done) {
  // The monotonic clock keeps the ten seconds right even if the system time is set meanwhile.
  const gint64 deadline = g_get_monotonic_time() + 10 * G_TIME_SPAN_SECOND;
  // The iteration does not block, so the deadline is checked regularly. The loop sleeps for a
  // millisecond only when nothing was dispatched.
  while (!done() && g_get_monotonic_time() < deadline)
    if (!g_main_context_iteration(nullptr, FALSE))
      g_usleep(1000);
  // Asks once more, so that a change dispatched by the last iteration before the deadline still
  // counts.
  return done();
}

// File events arrive through the default main context, so nothing reaches the handler until the
// test pumps it. The order is write, init, write: the file must exist for the load, and the watch
// must exist before the write it should report.
TEST(DefaultsDatabase, HandlerHearsARewrittenFileAndReloadKeepsTheWatch) {
  DefaultsFile defaults;
  defaults.write(kMinimalDefaults);
  WatchState state;
  ASSERT_EQ(tb::GCharPtr(libtamberlo_json_init(on_defaults_changed, &state)), nullptr);
  ASSERT_NE(db, nullptr);
  // The contents are identical to the first write. The handler reacts to the writing itself, not
  // to a difference in the JSON.
  defaults.write(kMinimalDefaults);
  EXPECT_TRUE(pump_until([&] { return state.saw_change; }));

  ASSERT_EQ(tb::GCharPtr(libtamberlo_json_reload()), nullptr);
  // Resets the object in place. The handler given to init still holds its address, and reload
  // takes no handler of its own.
  state = WatchState{};
  defaults.write(kMinimalDefaults);
  EXPECT_TRUE(pump_until([&] { return state.saw_change; }));

  /* Destroy ends the watch: later writes reach nobody. */
  libtamberlo_json_destroy();
  state = WatchState{};
  defaults.write(kMinimalDefaults);
  // Silence cannot be awaited as a condition, so the test pumps for a fixed half second and then
  // checks that nothing came.
  const gint64 until = g_get_monotonic_time() + G_TIME_SPAN_SECOND / 2;
  while (g_get_monotonic_time() < until)
    if (!g_main_context_iteration(nullptr, FALSE))
      g_usleep(1000);
  EXPECT_EQ(state.calls, 0);
}

/* ---- profile resolution ------------------------------------------------- */

struct ProfileCase {
  const char *name;
  // Service settings as JSON text. "Profile" selects the entry and "ProfileDetailed" holds the
  // overrides.
  const char *settings;
  const char *expected; /* null: no such profile */
  // The exact debug lines in order. They show how the chain was walked, which the resolved members
  // alone would not reveal.
  std::vector<std::string> debug_lines;
};

// The "normal" profile after its chain normal, A, B is resolved. The nearest source wins: k1 comes
// from the profile itself, k2 from A, and k3 from B. "extends" stays "A" because the profile
// already has that member when the fragments are added.
const std::string kNormal =
    R"({"extends": "A", "k1": "P", "k2": "A", "k3": "B", "name": "normal", "onlyB": 1})";
const std::vector<std::string> kNormalChain = {"extends: A, adding keys and recursing.",
                                               "extends: B, adding keys and recursing.",
                                               "extends: nothing. Complete."};

// Takes the vector by value, so the shared chain constant is not modified.
std::vector<std::string> with_first(const std::string &line, std::vector<std::string> rest) {
  rest.insert(rest.begin(), line);
  return rest;
}

// Must stay below kNormal and kNormalChain: it stores kNormal.c_str(), and objects in one source
// file are initialized in order of definition. Overrides are applied after the chain is walked, so
// an overridden "extends" changes the result but not the path taken. For "loop" the walk adds the
// members of ping and pong, then meets ping again and stops.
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

// Loads the database anew for each test, because calc_details writes inherited members into the
// profile entry and one case would otherwise affect the next.
class Profiles : public ::testing::TestWithParam<ProfileCase> {
protected:
  // A fatal failure here makes gtest skip the test body, so the tests can rely on a loaded
  // database.
  void SetUp() override { ASSERT_EQ(defaults_.load(fixture()), ""); }
  static std::string fixture() {
    return tbtest::read_file(tbtest::source_path("tests/data/defaults_db/profiles.json"));
  }
  DefaultsFile defaults_;
};

TEST_P(Profiles, Resolve) {
  const ProfileCase &c = GetParam();
  tb::JsonPtr settings = parse(c.settings);
  // Capturing starts right before the call, so the lines compared below come from the resolution
  // alone.
  LogCapture log;
  tb::JsonPtr details(calc_details(settings.get(), netsend_profiles));
  if (!c.expected) {
    EXPECT_EQ(details, nullptr) << dump(details.get());
  } else {
    tb::JsonPtr expected = parse(c.expected);
    ASSERT_NE(details, nullptr);
    // json_equal ignores the order of members, so the expected texts may list them alphabetically.
    EXPECT_TRUE(json_equal(details.get(), expected.get())) << dump(details.get());
    // The caller holds the only reference. The database entry or the overrides object could not be
    // handed out directly without breaking this.
    EXPECT_EQ(details->refcount, 1u);
  }
  EXPECT_EQ(log.messages(GST_LEVEL_DEBUG), c.debug_lines);
  // Applies to unknown profiles too: they give null without an error line.
  EXPECT_TRUE(log.messages(GST_LEVEL_ERROR).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, Profiles, ::testing::ValuesIn(kProfileCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Resolution has a side effect: the inherited members are merged into the entry inside the
// database. A second call starts from that completed entry and must still give an equal result.
TEST_F(Profiles, SecondResolutionFindsInheritedKeysInTheDatabase) {
  tb::JsonPtr settings = parse(R"({"Profile": "normal"})");
  json_t *entry = json_object_get(netsend_profiles, "normal");
  json_t *fragment_a = json_object_get(shared, "A");
  // A deep copy is needed, since another reference to the fragment would change along with it and
  // hide a write.
  tb::JsonPtr fragment_a_before(json_deep_copy(fragment_a));

  tb::JsonPtr first(calc_details(settings.get(), netsend_profiles));
  EXPECT_TRUE(json_equal(entry, parse(kNormal).get())) << dump(entry);
  /* Only the profile entry gains keys; fragments are read, not written. */
  EXPECT_TRUE(json_equal(fragment_a, fragment_a_before.get()));

  tb::JsonPtr second(calc_details(settings.get(), netsend_profiles));
  EXPECT_TRUE(json_equal(first.get(), second.get()));
  // Equal but separate objects, so a caller may add or remove top-level members without touching
  // another result.
  EXPECT_NE(first.get(), second.get());
}

// Because values are shared, changing a nested value through a result would also change the
// settings or the database it came from.
TEST_F(Profiles, ResultSharesValuesByReference) {
  tb::JsonPtr settings = parse(R"({"Profile": "normal", "ProfileDetailed": {"o": {"deep": 1}}})");
  tb::JsonPtr details(calc_details(settings.get(), netsend_profiles));
  ASSERT_NE(details, nullptr);
  /* Shallow: top-level members are the very values of their sources. */
  EXPECT_EQ(json_object_get(details.get(), "o"),
            json_object_get(json_object_get(settings.get(), "ProfileDetailed"), "o"));
  // k3 is inherited through two steps, A and then B, and is still the fragment's own value.
  EXPECT_EQ(json_object_get(details.get(), "k3"),
            json_object_get(json_object_get(shared, "B"), "k3"));
  /* ... but the overrides object itself is not the result. */
  EXPECT_NE(details.get(), json_object_get(settings.get(), "ProfileDetailed"));
}

TEST_F(Profiles, LinesNameTheirFunctions) {
  tb::JsonPtr settings = parse(R"({"Profile": "default"})");
  LogCapture log;
  tb::JsonPtr details(calc_details(settings.get(), netsend_profiles));
  // One line for the change from default to normal, then one each for A, B and the end of the
  // chain. ASSERT stops the test before the indexing below if the count differs.
  ASSERT_EQ(log.lines().size(), 4u);
  EXPECT_EQ(log.lines()[0].function, "calc_details");
  for (size_t i = 1; i < log.lines().size(); ++i)
    EXPECT_EQ(log.lines()[i].function, "extend_recursive");
  for (const tbtest::LogLine &line : log.lines())
    EXPECT_EQ(line.file, "src/audio-json-util");
}

// Null profiles, null settings and a profiles value that is not an object all give null, so
// callers may resolve before any database is loaded.
TEST(ProfilesWithoutDatabase, ResolveToNothing) {
  DefaultsFile defaults; /* nothing loaded */
  tb::JsonPtr settings = parse(R"({"Profile": "normal"})");
  EXPECT_EQ(calc_details(settings.get(), netsend_profiles), nullptr);
  EXPECT_EQ(calc_details(settings.get(), nullptr), nullptr);
  tb::JsonPtr not_object = parse("[]");
  EXPECT_EQ(calc_details(settings.get(), not_object.get()), nullptr);
  EXPECT_EQ(calc_details(nullptr, nullptr), nullptr);
}

} // namespace

int main(int argc, char **argv) { return tbtest::run_tests(argc, argv); }
