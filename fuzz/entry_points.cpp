/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* What each fuzz target does with one input, and the invariants it checks
 * beyond "no crash, no leak, no undefined behaviour". */
#include "entry_points.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <glib/gstdio.h>
#include <unistd.h>

#include "tamberlo.h"

#include "internal.h"
#include "raii.h"

namespace tbfuzz {
namespace {

// Null until init sets it; while it is null, fail drops its message without a trace.
FailureHook failure_hook = nullptr;
// Path of the database that reset_fixed_defaults loads again before an input runs. init must set
// it first.
std::string fixed_defaults;
// Stays empty when init could not make a temporary directory; scratch_defaults then points to a
// file directly in the system's temporary directory.
std::string scratch_dir;
std::string scratch_defaults;
/* Log lines of the library's categories written while one input runs. */
GString *captured = nullptr;

// Control comes back here when the hook returns, and the calling check then goes on with the value
// it has just found wrong. Code after a fail must therefore not rely on the condition that failed,
// or it must return by itself.
void fail(const std::string &what) {
  if (failure_hook)
    failure_hook(what.c_str());
}

/* Formats every line of the library's categories, so that the format
 * strings and their arguments run on hostile values too, and keeps the
 * text for the key-material checks. Other categories are dropped unformatted. */
void capture_log(GstDebugCategory *category, GstDebugLevel, const gchar *, const gchar *, gint,
                 GObject *, GstDebugMessage *message, gpointer) noexcept {
  const gchar *name = gst_debug_category_get_name(category);
  // The test for GST_CAT_DEFAULT also lets through a default category with a name other than
  // "tamberlo". The null test of captured covers lines logged before init has made the buffer.
  if (!captured || !name || (std::strcmp(name, "tamberlo") != 0 && category != GST_CAT_DEFAULT))
    return;
  // The message is formatted only by this call, so the filter has to stand before it.
  const gchar *text = gst_debug_message_get(message);
  g_string_append(captured, text ? text : "(null)");
  g_string_append_c(captured, '\n');
}

// Returns a new reference, or null when the text is not JSON. The callers pass that null on to the
// library, so broken text tests the readers' handling of a missing document. The size is explicit,
// so data needs no terminating zero.
json_t *load_text(const uint8_t *data, size_t size) {
  json_error_t error;
  /* JSON_DECODE_ANY: the service runtime reads settings files that way. */
  return json_loadb(reinterpret_cast<const char *>(data), size, JSON_DECODE_ANY, &error);
}

// Overwrites the variable each time, because run_defaults leaves it pointing to the scratch file.
// The reload returns null on success and otherwise a message, which the pointer frees here.
bool load_defaults(const std::string &path) {
  g_setenv("TAMBERLO_DEFAULTS_FILE", path.c_str(), TRUE);
  tb::GCharPtr message(libtamberlo_json_reload());
  return !message;
}

/* Readers complete the database in place; every input starts from the
 * same file so that a finding replays alone. */
void reset_fixed_defaults() {
  if (!load_defaults(fixed_defaults))
    fail("the fixed defaults database " + fixed_defaults + " does not load");
  // Emptied after the load, so that what the load itself logged does not count as output of the
  // input.
  g_string_truncate(captured, 0);
}

// Gives "" both for a null result and for an object without a string "error", since jansson's
// getters accept null.
std::string error_text(json_t *result) {
  const char *text = json_string_value(json_object_get(result, "error"));
  return text ? text : "";
}

/* Null, or an object holding exactly one string "error". */
void check_result(const char *who, json_t *result) {
  if (!result)
    return;
  // The size must be exactly 1, so an error object with an additional member such as "path" fails
  // here too.
  if (!json_is_object(result) || json_object_size(result) != 1 ||
      !json_is_string(json_object_get(result, "error")))
    fail(std::string(who) + " returned something other than null or an error object");
}

/* The same text read twice against the same database gives the same answer. */
void check_same_outcome(const char *who, json_t *first, json_t *second) {
  // Null is compared separately from the text: error_text gives "" for success and also for an
  // error with an empty message, and these two must not pass as equal.
  if ((first == nullptr) != (second == nullptr) || error_text(first) != error_text(second))
    fail(std::string(who) + " answered the same document differently: \"" + error_text(first) +
         "\" then \"" + error_text(second) + "\"");
}

// A cipher of 0 stands for no usable key; run_srtp checks that the value depends on the length of
// the text alone.
bool valid_key(const gchar *key) { return key && cipher_type(key) != 0; }

/* ---- receiver ------------------------------------------------------- */

void check_netrecv_conf(json_t *settings, const NetrecvConf *conf) {
  json_t *sources = json_object_get(settings, "Sources");
  const size_t expected = json_is_object(sources) ? json_object_size(sources) : 0;
  // A missing "Sources", or one that is not an object, counts as 0 entries. The array must be null
  // exactly then: two members need n_sources 2 and an array, while {} needs 0 and null.
  if (conf->n_sources != expected || (conf->sources == nullptr) != (expected == 0))
    fail("netrecv_conf_read_json: n_sources does not match \"Sources\"");
  if (!conf->sink_device)
    fail("netrecv_conf_read_json: success without a sink device");
  // The null test is needed because a failed check above may have returned with n_sources above 0
  // and no array.
  for (guint32 i = 0; conf->sources && i < conf->n_sources; ++i) {
    const NetsrcSettings &src = conf->sources[i];
    if (!src.name || !json_object_get(sources, src.name))
      fail("netrecv_conf_read_json: a source name that \"Sources\" does not hold");
    // Written as a negated range so that NaN fails: every comparison with NaN is false, and "below
    // minimum or above maximum" would let it pass.
    if (!(src.volume >= tb::kVolumeMinDb && src.volume <= tb::kVolumeMaxDb))
      fail("netrecv_conf_read_json: volume outside -96.0 ... 6.0");
    if (src.prio < 1)
      fail("netrecv_conf_read_json: prio below 1");
    // A local source has port 0 and an ALSA device; a network source has a port in range and no
    // device. Any mixture fails.
    if (src.is_local ? (src.port != 0 || !src.alsa_device)
                     : (src.port < tb::kPortMin || src.port > tb::kPortMax || src.alsa_device))
      fail("netrecv_conf_read_json: port, alsa_device and is_local disagree");
    if (src.srtp_key && !valid_key(src.srtp_key))
      fail("netrecv_conf_read_json: an SRTP key of a wrong length was accepted");
    // Compares pointers, not text: each source must refer to the very string conf holds as its
    // sink device, so an equal copy fails.
    if (!src.details || !src.clock_id || src.sink_device != conf->sink_device)
      fail("netrecv_conf_read_json: success with an entry not filled");
  }
}

void run_netrecv(const uint8_t *data, size_t size) {
  reset_fixed_defaults();
  tb::JsonPtr first_doc(load_text(data, size));
  tb::JsonPtr first(validate_netrecv_conf(first_doc.get()));
  check_result("validate_netrecv_conf", first.get());

  // Parsed afresh, so that nothing the validator did to its own document can influence the second
  // answer.
  tb::JsonPtr doc(load_text(data, size));
  // Zeroed, and owned from the start, so it is released after a failed read as well.
  tb::NetrecvConfPtr conf(g_new0(NetrecvConf, 1));
  tb::JsonPtr second(netrecv_conf_read_json(doc.get(), conf.get()));
  check_result("netrecv_conf_read_json", second.get());
  check_same_outcome("netrecv_conf_read_json", first.get(), second.get());
  if (!second.get())
    check_netrecv_conf(doc.get(), conf.get());
}

/* ---- sender --------------------------------------------------------- */

void check_netsend_conf(json_t *settings, const NetsendConf *conf) {
  // Two single payload types are allowed besides the dynamic range, hence the equality tests
  // beside the range test.
  const gint pt = conf->payload_type;
  if (!(pt == tb::kPayloadPcmu || pt == tb::kPayloadPcma ||
        (pt >= tb::kPayloadDynamicMin && pt <= tb::kPayloadDynamicMax)))
    fail("netsend_conf_read_json: an unsupported payload type was accepted");
  json_t *sinks = json_object_get(settings, "Sinks");
  const size_t expected = json_is_array(sinks) ? json_array_size(sinks) : 0;
  size_t n = 0;
  while (conf->sinks && conf->sinks[n])
    ++n;
  // The sinks end with a null pointer, which the loop above counts up to. Without any "Sinks" the
  // array must still exist and hold just that terminator, with has_sinks false; two sinks give n 2
  // and has_sinks true.
  if (!conf->sinks || n != expected || conf->has_sinks != (expected > 0))
    fail("netsend_conf_read_json: sinks do not match \"Sinks\"");
  if (!conf->alsa_device || !conf->details)
    fail("netsend_conf_read_json: success with the record not filled");
  if (conf->srtp_key && !valid_key(conf->srtp_key))
    fail("netsend_conf_read_json: an SRTP key of a wrong length was accepted");
  // The range test relies on the clock types being numbered without gaps from SYSTEM to PTP; a new
  // type outside these two ends needs a change here.
  if (conf->clock.type < NETCLOCK_TYPE_SYSTEM || conf->clock.type > NETCLOCK_TYPE_PTP)
    fail("netsend_conf_read_json: success with an unknown clock type");
}

void run_netsend(const uint8_t *data, size_t size) {
  reset_fixed_defaults();
  tb::JsonPtr first_doc(load_text(data, size));
  tb::JsonPtr first(validate_netsend_conf(first_doc.get()));
  check_result("validate_netsend_conf", first.get());

  tb::JsonPtr doc(load_text(data, size));
  // Zeroed because the destroy call below runs whether the read succeeded or not, and so may meet
  // a record that is only partly filled.
  NetsendConf conf{};
  tb::JsonPtr second(netsend_conf_read_json(doc.get(), &conf));
  check_result("netsend_conf_read_json", second.get());
  check_same_outcome("netsend_conf_read_json", first.get(), second.get());
  if (!second.get())
    check_netsend_conf(doc.get(), &conf);
  netsend_conf_destroy(&conf);
}

/* ---- clocks --------------------------------------------------------- */

void run_netclk(const uint8_t *data, size_t size) {
  reset_fixed_defaults();
  tb::JsonPtr first_doc(load_text(data, size));
  tb::JsonPtr first(validate_netclk_conf(first_doc.get()));
  check_result("validate_netclk_conf", first.get());

  tb::JsonPtr doc(load_text(data, size));
  NetclockConf conf{};
  tb::JsonPtr second(netclock_conf_parse_json(doc.get(), &conf));
  check_result("netclock_conf_parse_json", second.get());
  check_same_outcome("netclock_conf_parse_json", first.get(), second.get());
  // The clock service takes gstnet only, while a clock object of a receiver or sender, parsed
  // below, may have any of the types from SYSTEM to PTP. The two readers may thus answer the same
  // text differently, and their results are not compared.
  if (!second.get() && conf.type != NETCLOCK_TYPE_GSTNET)
    fail("netclock_conf_parse_json: a clock type other than gstnet was accepted");

  /* The same text as one clock object of a receiver or sender. */
  tb::JsonPtr clock_doc(load_text(data, size));
  Netclock clock{};
  tb::JsonPtr third(netclock_parse_json(clock_doc.get(), &clock));
  check_result("netclock_parse_json", third.get());
  if (!third.get()) {
    if (clock.type < NETCLOCK_TYPE_SYSTEM || clock.type > NETCLOCK_TYPE_PTP)
      fail("netclock_parse_json: success with an unknown clock type");
    if ((clock.type == NETCLOCK_TYPE_GSTNET || clock.type == NETCLOCK_TYPE_NTP) && !clock.address)
      fail("netclock_parse_json: a network clock without an address");
  }
  netclock_destroy(&clock);
}

/* ---- profiles ------------------------------------------------------- */

void check_details(json_t *settings, json_t *profiles) {
  // Both results stay alive side by side, so the comparison covers their whole content and not
  // only whether each call succeeded.
  tb::JsonPtr first(calc_details(settings, profiles));
  tb::JsonPtr second(calc_details(settings, profiles));
  if ((first.get() == nullptr) != (second.get() == nullptr) ||
      (first.get() && !json_equal(first.get(), second.get())))
    fail("calc_details: resolving the same profile twice gave different results");
  if (!first.get())
    return;
  json_t *detailed = nullptr;
  // "ProfileDetailed" is considered only beside a string "Profile"; otherwise detailed stays null
  // and the checks of the override are skipped. The reference is borrowed from settings.
  if (json_is_string(json_object_get(settings, "Profile")))
    detailed = json_object_get(settings, "ProfileDetailed");
  /* A "ProfileDetailed" that is not an object comes back as it is. */
  if (detailed && !json_is_object(detailed)) {
    if (!json_equal(first.get(), detailed))
      fail("calc_details: a \"ProfileDetailed\" that is not an object was not copied unchanged");
    return;
  }
  if (!json_is_object(first.get()))
    fail("calc_details: the result is not an object");
  /* "ProfileDetailed" wins over everything the profile holds or inherits. */
  if (detailed) {
    const char *key;
    json_t *value;
    json_object_foreach(detailed, key, value) {
      // Compares identity: the result must hold the same JSON value that settings holds, not
      // merely an equal one.
      if (json_object_get(first.get(), key) != value)
        fail(std::string("calc_details: \"ProfileDetailed\" lost its key ") + key);
    }
  }
}

void run_calc_details(const uint8_t *data, size_t size) {
  reset_fixed_defaults();
  tb::JsonPtr doc(load_text(data, size));
  check_details(doc.get(), netrecv_profiles);
  check_details(doc.get(), netsend_profiles);
  // Also reached with a null document when the text did not parse.
  json_debug("fuzz", doc.get());
}

/* ---- the defaults database itself ---------------------------------- */

constexpr const char *kFixedSettings[] = {
    R"({"Sink": {"AlsaDevice": "hw:1"}, "Clock": {}, "Prio": ["net", "local"],
        "Clocks": {"ptp": {"Type": "ptp", "Domain": 3}},
        "Sources": {"net": {"Port": 21010, "ClockId": "ptp", "Profile": "default",
                            "SRTP": {"SRTPKey": "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d"}},
                    "local": {"AlsaDevice": "hw:2", "Profile": "minimal"}}})",
    R"({"Sinks": [{"Address": "127.0.0.1", "Port": 21011}], "Profile": "minimal",
        "ProfileDetailed": {"rtp-packet-size": 200}})",
    R"({"Type": "gstnet", "QoS": 46})",
    R"({})",
};

// Copies the keys, so that the caller does not iterate over the profiles object while calc_details
// works with it; jansson's iteration does not survive keys being added or removed. A value that is
// not an object adds no names.
void names_of(json_t *profiles, std::vector<std::string> &names) {
  const char *key;
  json_t *value;
  json_object_foreach(profiles, key, value) { names.emplace_back(key); }
}

// Here the input is the database and not a settings document, so the fixed database is not loaded
// first.
void run_defaults(const uint8_t *data, size_t size) {
  if (!g_file_set_contents(scratch_defaults.c_str(), reinterpret_cast<const gchar *>(data),
                           static_cast<gssize>(size), nullptr)) {
    fail("cannot write " + scratch_defaults);
    return;
  }
  g_string_truncate(captured, 0);
  const bool loaded = load_defaults(scratch_defaults);
  const bool all_set = db && shared && netclock_defaults && netrecv_defaults && netrecv_profiles &&
                       netsend_defaults && netsend_profiles;
  const bool any_set = db || shared || netclock_defaults || netrecv_defaults || netrecv_profiles ||
                       netsend_defaults || netsend_profiles;
  // A reload is all or nothing: success sets all seven globals, failure leaves all seven null. Two
  // flags are needed because a partial state, say three set, is wrong in both cases.
  if (loaded ? !all_set : any_set)
    fail("libtamberlo_json_reload: the globals do not match its result");
  if (!loaded)
    return;

  /* Every profile, by every name it can be reached with; a cycle of
   * "extends" shows up as a time-out. */
  for (json_t *profiles : {netrecv_profiles, netsend_profiles}) {
    // These two names are tried even when the database has no such profile, which covers the
    // lookup of an unknown name. A name that is also a key simply runs twice.
    std::vector<std::string> names{"default", "minimal"};
    names_of(profiles, names);
    for (const std::string &name : names) {
      tb::JsonPtr settings(json_pack("{s:s}", "Profile", name.c_str()));
      tb::JsonPtr details(calc_details(settings.get(), profiles));
      if (details.get() && !json_is_object(details.get()))
        fail("calc_details: the result is not an object");
    }
  }
  for (const char *text : kFixedSettings) {
    // Every text goes to every validator, also to those meant for another service. With a hostile
    // database either answer is legitimate, so only the form of the result is checked.
    for (json_t *(*validate)(json_t *) :
         {validate_netrecv_conf, validate_netsend_conf, validate_netclk_conf}) {
      tb::JsonPtr settings(load_text(reinterpret_cast<const uint8_t *>(text), std::strlen(text)));
      tb::JsonPtr result(validate(settings.get()));
      check_result("validator", result.get());
    }
  }
}

/* ---- SRTP keys ------------------------------------------------------ */

/* Any run of 8 hexadecimal digits of the key that reaches a log line. */
void check_key_not_logged(const std::string &key) {
  const std::string logged(captured->str, captured->len);
  // The sum stands on the left because size() - 8 would wrap around for keys shorter than 8. A key
  // of 10 characters gives the windows at 0, 1 and 2; one of 7 gives none.
  for (size_t i = 0; i + 8 <= key.size(); ++i) {
    const std::string piece = key.substr(i, 8);
    bool hex = true;
    for (char c : piece)
      hex = hex && g_ascii_isxdigit(c);
    if (hex && logged.find(piece) != std::string::npos)
      fail("SRTP key material reached the log: " + logged);
  }
}

void run_srtp(const uint8_t *data, size_t size) {
  // The log is emptied first and searched last, so the search covers exactly the lines of this
  // input. No defaults database is loaded for this target.
  g_string_truncate(captured, 0);
  /* A C text ends at its first zero byte, whatever follows. */
  const std::string key(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));

  const gint cipher = cipher_type(key.c_str());
  // Length alone decides. A text of the right length that is not hexadecimal still has a cipher,
  // and only the conversion below refuses it.
  const gint expected_cipher =
      key.size() == tb::kAes128KeyChars ? 1 : key.size() == tb::kAes256KeyChars ? 2 : 0;
  if (cipher != expected_cipher)
    fail("cipher_type: wrong cipher for a text of " + std::to_string(key.size()) + " characters");

  // The empty text counts as convertible: its length is even and the loop finds nothing to object
  // to. The parser must then return a buffer of size 0, not null.
  bool convertible = key.size() % 2 == 0;
  for (char c : key)
    convertible = convertible && g_ascii_isxdigit(c);
  tb::GstBufferPtr buffer(parse_srtp_string_to_buffer(key.c_str()));
  if ((buffer != nullptr) != convertible)
    fail(convertible ? "parse_srtp_string_to_buffer refused a hexadecimal text"
                     : "parse_srtp_string_to_buffer accepted a text that is not hexadecimal");
  if (buffer) {
    tb::BufferMap map(buffer.get(), GST_MAP_READ);
    // The size is tested before the bytes because the loop reads key[2 * i + 1], which lies within
    // the key only if the buffer has half its length.
    if (gst_buffer_get_size(buffer.get()) != key.size() / 2 || !map.ok()) {
      fail("parse_srtp_string_to_buffer: wrong buffer size");
    } else {
      for (size_t i = 0; i < map.size(); ++i) {
        // Two digits make one byte, high digit first: "1f" gives 1 * 16 + 15 = 31.
        const int byte = g_ascii_xdigit_value(key[2 * i]) * 16 + g_ascii_xdigit_value(key[2 * i + 1]);
        if (map.data()[i] != byte) {
          fail("parse_srtp_string_to_buffer: wrong byte " + std::to_string(i));
          break;
        }
      }
    }
  }

  /* The same text as "SRTPKey" of an SRTP object, when JSON can hold it. */
  json_t *text = json_string(key.c_str());
  // json_string returns null for text that is not valid UTF-8, and such keys skip this part.
  if (text) {
    // The "o" format hands the reference to text over to the object, so text must not be released
    // here and stays valid as long as object lives.
    tb::JsonPtr object(json_pack("{s:o}", "SRTPKey", text));
    const gchar *got = parse_srtp_obj_to_string(object.get());
    const gchar *expected = expected_cipher ? json_string_value(text) : nullptr;
    // Compares pointers: the function must return the string inside the object, not a copy, and
    // null for a key of any other length.
    if (got != expected)
      fail("parse_srtp_obj_to_string: not the key text held by the object");
  }
  // Comes after all calls that receive the key, so that lines from each of them are searched.
  check_key_not_logged(key);
}

// The file goes first, because rmdir removes only an empty directory.
void remove_scratch() {
  (void)g_unlink(scratch_defaults.c_str());
  (void)g_rmdir(scratch_dir.c_str());
}

// The names are what find_target matches and also the directory names of the inputs, so renaming
// one means moving its directories. The null entry ends the loops over the table.
constexpr Target kTargets[] = {
    {"validate_netrecv_conf", run_netrecv},
    {"validate_netsend_conf", run_netsend},
    {"validate_netclk_conf", run_netclk},
    {"calc_details", run_calc_details},
    {"defaults_db", run_defaults},
    {"srtp_key", run_srtp},
    {nullptr, nullptr},
};

} // namespace

void init(FailureHook hook) {
  // Set before the early return, so a later call can still exchange the hook. A non-null captured
  // marks the rest as done.
  failure_hook = hook;
  if (captured)
    return;
  /* No plugins are needed, and scanning them would only slow each start. */
  g_setenv("GST_REGISTRY_FORK", "no", FALSE);
  // FALSE keeps a value that the environment already has. Both variables must be set before
  // gst_init, which reads them.
  g_setenv("GST_PLUGIN_SYSTEM_PATH_1_0", "", FALSE);
  gst_init(nullptr, nullptr);
  // A GLib critical, such as a failed precondition check, now aborts the process and so counts as
  // a finding instead of a mere log line.
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));

  captured = g_string_new(nullptr);
  // Without the default function the lines go to the capture alone and do not flood stderr.
  gst_debug_remove_log_function(gst_debug_log_default);
  gst_debug_add_log_function(capture_log, nullptr, nullptr);
  // The most verbose threshold, because a message above the threshold would never reach
  // capture_log and its arguments would stay untested.
  gst_debug_set_threshold_for_name("tamberlo", GST_LEVEL_MEMDUMP);
  if (GST_CAT_DEFAULT)
    gst_debug_category_set_threshold(GST_CAT_DEFAULT, GST_LEVEL_MEMDUMP);

  const gchar *path = g_getenv("TAMBERLO_FUZZ_DEFAULTS");
  fixed_defaults = path ? path : TAMBERLO_FUZZ_DEFAULTS_FILE;
  tb::GCharPtr dir(g_dir_make_tmp("tamberlo-fuzz-XXXXXX", nullptr));
  if (dir) {
    scratch_dir = dir.get();
    scratch_defaults = scratch_dir + "/defaults.json";
    // Registered after the static strings were constructed, so at exit the handler runs before
    // they are destroyed.
    atexit(remove_scratch);
  } else {
    // The process id keeps fuzzers running in parallel from overwriting each other's file.
    scratch_defaults = std::string(g_get_tmp_dir()) + "/tamberlo-fuzz-defaults-" +
                       std::to_string(getpid()) + ".json";
  }
  // Loads the fixed database once at start, so a wrong path is reported through the hook before
  // the first input.
  reset_fixed_defaults();
}

const Target *targets() { return kTargets; }

// Matches the whole name, case included, and returns null for an unknown one. The name itself must
// not be null, as strcmp reads it.
const Target *find_target(const char *name) {
  for (const Target *t = kTargets; t->name; ++t) {
    if (std::strcmp(t->name, name) == 0)
      return t;
  }
  return nullptr;
}

} // namespace tbfuzz
