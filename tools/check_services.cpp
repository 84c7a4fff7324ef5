/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The three services' checks: the keys their readers read, the library's
 * reader with the place of its refusal, then what the service would refuse
 * at start or misread. */
#include "tamberlo.h"

#include <cstring>

#include "check_internal.h"
#include "check_summary.h"
#include "internal.h"

#include "netclock-checks.h"
#ifdef TAMBERLO_CHECK_NETSEND_SERVICE
#include "netsend-checks.h"
#endif
#ifdef TAMBERLO_CHECK_NETRECV_SERVICE
#include "netrecv-checks.h"
#endif

namespace tbcheck {

namespace {

/* ---- what the readers read ------------------------------------------------ */

constexpr const char *kRecvTop[] = {"Sink", "Sources", "Clock", "Clocks", "Prio"};
// This list and the ones like it feed the unknown-key warnings. They don't say whether a key is
// required or which kind it takes; the locate functions decide that.
constexpr const char *kRecvSink[] = {"AlsaDevice"};
// Serves both a member of "Sources" and the receiver defaults, because the defaults are merged
// into each source. A key added to the reader belongs here too, or a correct file is warned about.
constexpr const char *kRecvSource[] = {
    "Volume",          "Mute",     "Enabled",    "SoundProfile", "ClockId",        "Profile",
    "ProfileDetailed", "Port",     "AlsaDevice", "Multicast",    "MulticastIface", "ValidateSrcId",
    "ExpectRTCP",      "SendRTCP", "DoTimeSync", "SRTP"};
/* Read only for a network source. */
constexpr const char *kRecvNetworkOnly[] = {
    "Multicast", "MulticastIface", "ValidateSrcId", "ExpectRTCP", "SendRTCP", "DoTimeSync", "SRTP"};
// The union of what the clock types read. A key that is known but useless for the clock's own type
// passes this list and is caught later in check_clock.
constexpr const char *kClock[] = {"Type", "Address", "Port", "QoS", "Domain"};
constexpr const char *kSrtp[] = {"SRTPKey"};
// Used for the settings' top level and for the sender defaults, which have the same layout.
constexpr const char *kSendTop[] = {
    "Source", "EnabledByAction", "Sinks", "Clock",   "Enabled",
    "QoS",    "PayloadType",     "SRTP",  "Profile", "ProfileDetailed"};
constexpr const char *kSendSource[] = {"Type", "AlsaDevice"};
constexpr const char *kSendSink[] = {"Address", "Port"};
/* The clock service reads "Port" itself. */
constexpr const char *kClockService[] = {"Type", "QoS", "Port"};

/* Profile details, in the order of the readers' unpack formats. */
struct Member {
  // Name of the member in the merged profile details or in their "rtp-caps".
  const char *key;
  // The kind the unpack asks for; a value of another kind ends the unpack at this member.
  Kind kind;
};
// The order carries meaning: check_detail_members reports the first bad member and the ones after
// it as staying 0. Reordering the rows without the reader's unpack format would make those
// messages name the wrong keys.
constexpr Member kRecvDetails[] = {{"rtp-caps", Kind::kObject},
                                   {"sync-audio", Kind::kBool},
                                   {"jitterbuffer-latency", Kind::kInteger},
                                   {"pipeline-latency", Kind::kInteger}};
constexpr Member kRecvCaps[] = {{"type", Kind::kString},        {"media", Kind::kString},
                                {"payload", Kind::kInteger},    {"encoding-name", Kind::kString},
                                {"clock-rate", Kind::kInteger}, {"channels", Kind::kInteger}};
constexpr Member kSendDetails[] = {{"audio-caps", Kind::kString},
                                   {"rtp-caps", Kind::kObject},
                                   {"rtp-packet-size", Kind::kInteger},
                                   {"alsasrc-period-time", Kind::kInteger},
                                   {"alsasrc-buffer-time", Kind::kInteger}};
// Unlike the receiver's table this one has no "payload", so that key in a sender's own "rtp-caps"
// is reported as unknown, while kAnyCaps admits it in the defaults file's profiles.
constexpr Member kSendCaps[] = {{"type", Kind::kString},
                                {"media", Kind::kString},
                                {"encoding-name", Kind::kString},
                                {"clock-rate", Kind::kInteger},
                                {"channels", Kind::kInteger}};
// The same names as kRecvDetails, repeated because a KeySet points at a plain array of strings.
// The two must be changed together; the same holds for the other three key lists below and their
// Member tables.
constexpr const char *kRecvDetailKeys[] = {"rtp-caps", "sync-audio", "jitterbuffer-latency",
                                           "pipeline-latency"};
constexpr const char *kRecvCapsKeys[] = {"type",          "media",      "payload",
                                         "encoding-name", "clock-rate", "channels"};
constexpr const char *kSendDetailKeys[] = {"audio-caps", "rtp-caps", "rtp-packet-size",
                                           "alsasrc-period-time", "alsasrc-buffer-time"};
constexpr const char *kSendCapsKeys[] = {"type", "media", "encoding-name", "clock-rate",
                                         "channels"};
/* Profile entries and shared fragments serve both services. */
constexpr const char *kProfileEntry[] = {
    "extends",         "audio-caps",           "rtp-caps",
    "sync-audio",      "jitterbuffer-latency", "pipeline-latency",
    "rtp-packet-size", "alsasrc-period-time",  "alsasrc-buffer-time"};
// The receiver's and sender's caps keys together, since a profile entry is linted without regard
// to which service will use it.
constexpr const char *kAnyCaps[] = {"type",          "media",      "payload",
                                    "encoding-name", "clock-rate", "channels"};

// Text for hints only; the accepted lengths are enforced by the library's parser, not by this
// constant.
constexpr char kSrtpLengths[] =
    "an SRTP key has 60 (AES-128-ICM) or 92 (AES-256-ICM) hexadecimal digits";

/* ---- small helpers --------------------------------------------------------- */

/* The member key of object, unless it is the very value of defaults (the
 * merges share values by reference). */
json_t *own_member(const json_t *object, const char *key, const json_t *defaults) noexcept {
  // The returned value is borrowed from object, so it must not be released by the caller.
  json_t *value = json_object_get(object, key);
  // The pointers are compared, not the contents. A port number typed in the settings is its own
  // JSON value even when the defaults hold an equal number, so it counts as the user's. With null
  // defaults the lookup gives null and any present member counts as own.
  return value && json_object_get(defaults, key) != value ? value : nullptr;
}

// The counterpart of own_member, with the same comparison by pointer. It is false for a missing
// member and for null defaults, so callers without a defaults object can pass null.
bool from_defaults(const json_t *object, const char *key, const json_t *defaults) noexcept {
  const json_t *value = json_object_get(object, key);
  return value && json_object_get(defaults, key) == value;
}

// Turns a refusal by a reader into an error finding. When no locate function could place it, the
// path stays empty, which stands for the whole file. The message must not be null, because it
// becomes a std::string.
void add_located(Findings &findings, const char *message, const Located &where) {
  // The flag is set through the reference at once, before another finding is added: diagnostics
  // are kept in a vector, and growth may move them.
  Diagnostic &d = findings.error(where.found ? where.path : std::string(), message, where.hint);
  d.from_defaults = where.from_defaults;
}

// Takes the profile table of the service being checked, so the hint lists names that this service
// can really look up.
std::string profile_names(const json_t *profiles) {
  return "profiles in the defaults: " + member_names(profiles) +
         "; \"default\" means \"normal\", \"minimal\" means \"ultra-low\"";
}

/* Where calc_details found no profile for settings. */
Located locate_profile(const json_t *settings, const std::string &path, const json_t *defaults,
                       const json_t *profiles) {
  // Meant to be called after calc_details gave nothing, so a failed lookup is taken as given here
  // and only its wording is worked out.
  Located where;
  where.found = true;
  where.path = member_path(path, "Profile");
  where.from_defaults = from_defaults(settings, "Profile", defaults);
  // Null both when "Profile" is missing and when it is not a string; either way the hint speaks of
  // the fallback to "normal".
  const char *name = json_string_value(json_object_get(settings, "Profile"));
  // The lookup name, not the written one, is used below, since it is the name that failed. For
  // example, "default" stands for "normal", so the hint says that "normal" does not exist.
  const char *lookup = tb::profile_lookup_name(name);
  if (!name) {
    where.hint = "no usable \"Profile\", so the profile \"normal\" is looked up, and the "
                 "defaults have none; " +
                 profile_names(profiles);
    return where;
  }
  where.hint = "profile " + quoted(lookup) + " does not exist";
  // The search also starts from the lookup name; when nothing is near enough, the hint goes
  // straight on to the list of profiles.
  if (const char *nearest = nearest_member(profiles, lookup))
    where.hint += " (did you mean " + quoted(nearest) + "?)";
  where.hint += "; " + profile_names(profiles);
  return where;
}

/* Where parse_srtp_obj_to_string refused an SRTP value. */
Located locate_srtp(const json_t *srtp, const std::string &path) {
  // Narrows the refusal in three steps: the value is no object, its "SRTPKey" is missing or no
  // string, or it is a string the parser turned down. The caller sets from_defaults, since it
  // alone knows which defaults the object may have come from.
  Located where;
  where.found = true;
  if (!json_is_object(srtp)) {
    where.path = path;
    where.hint = std::string("SRTP is ") + kind_of(srtp) +
                 ": it is an object, {\"SRTPKey\": \"...\"}; " + kSrtpLengths;
    return where;
  }
  where.path = member_path(path, "SRTPKey");
  // If this is a string, the hint gives its length and never its text, so key material stays out
  // of the findings. A key of 59 characters gives "SRTPKey has 59 characters: " followed by the
  // two accepted lengths.
  const char *key = json_string_value(json_object_get(srtp, "SRTPKey"));
  if (!key) {
    where.hint = std::string("SRTPKey is ") + kind_of(json_object_get(srtp, "SRTPKey")) +
                 ": it is a string; " + kSrtpLengths;
    return where;
  }
  where.hint = "SRTPKey has " + std::to_string(std::strlen(key)) + " characters: " + kSrtpLengths;
  return where;
}

/* An SRTP key that parse_srtp_string_to_buffer would refuse. */
void check_key_pairs(const char *key, const Where &path, Findings &findings) {
  // No key was read, so there is nothing to check.
  if (!key)
    return;
  // A null result means that the key can be converted. Otherwise the text belongs to the GCharPtr
  // and lives to the end of this if, long enough for the finding to take its copy.
  if (tb::GCharPtr fault{tb::srtp_key_fault(key)})
    findings.error(path.str(), fault.get(),
                   "an SRTP key holds hexadecimal digits only (0 to 9, a to f, A to F): the "
                   "service can make no key of this one");
}

/* ---- clocks ------------------------------------------------------------------ */

void lint_clock_keys(const json_t *clock, const Where &path, Findings &findings) {
  // Keys of any clock type pass here, because the type may itself be missing or misspelt at this
  // stage; check_clock compares them with the type once the clock has been read.
  findings.unknown_keys(clock, path, key_set(kClock));
}

/* Where netclock_parse_json refused a clock object. */
Located locate_clock(const json_t *clock, const std::string &path) {
  // Repeats the reader's tests one by one to find the first that fails. If none does, found stays
  // false and add_located reports the refusal for the whole file.
  Located where;
  if (!json_is_object(clock)) {
    where.found = true;
    where.path = path;
    where.hint = std::string("a clock is an object, not ") + kind_of(clock) +
                 ": {\"Type\": \"gstnet\", \"Address\": \"192.0.2.1\", \"Port\": 8554}";
    return where;
  }
  // Past this test "Type" is known to be a string, so the name taken from it below is not null.
  if (member_fault(clock, "Type", Kind::kString, true, path, netclock_defaults, &where))
    return where;
  const char *name = json_string_value(json_object_get(clock, "Type"));
  const gint32 type = tb::clock_type_from_name(name);
  static constexpr const char *kTypes[] = {"gstnet", "system", "ntp", "ptp"};
  if (type == NETCLOCK_TYPE_UNKNOWN) {
    where.found = true;
    where.path = member_path(path, "Type");
    where.from_defaults = from_defaults(clock, "Type", netclock_defaults);
    // Without a near match the hint stays empty and the reader's message stands alone.
    if (const char *nearest = key_set(kTypes).nearest(name))
      where.hint = "did you mean " + quoted(nearest) + "?";
    return where;
  }
  if (type == NETCLOCK_TYPE_GSTNET || type == NETCLOCK_TYPE_NTP) {
    // Address and Port are required, QoS is not. A missing QoS is no fault, while one of another
    // kind is.
    if (member_fault(clock, "Address", Kind::kString, true, path, netclock_defaults, &where) ||
        member_fault(clock, "Port", Kind::kInteger, true, path, netclock_defaults, &where) ||
        member_fault(clock, "QoS", Kind::kInteger, false, path, netclock_defaults, &where))
      return where;
    // An integer of the right kind can still be too large: 8589934592 (2 to the power 33) passes
    // the kind test above but does not fit in 32 bits. The result names the key concerned, so Port
    // and QoS share one branch.
    if (const tb::Beyond32Bits beyond = tb::beyond_32_bits(clock, {"Port", "QoS"})) {
      where.found = true;
      where.path = member_path(path, beyond.key);
      where.from_defaults = from_defaults(clock, beyond.key, netclock_defaults);
      return where;
    }
  } else if (type == NETCLOCK_TYPE_PTP) {
    // A PTP clock is located by its optional "Domain" alone; server keys left in the object play
    // no part in the refusal.
    if (member_fault(clock, "Domain", Kind::kInteger, false, path, netclock_defaults, &where))
      return where;
    if (tb::beyond_32_bits(clock, {"Domain"})) {
      where.found = true;
      where.path = member_path(path, "Domain");
    }
  }
  return where;
}

/* A clock the reader took: what the clock set-up would refuse, a server
 * named by host name, keys its type does not read. shared_with_defaults:
 * the whole object is a value of the defaults. */
void check_clock(const json_t *clock_obj, const Netclock *clock, const std::string &path,
                 Findings &findings, bool shared_with_defaults = false) {
  // The receiver passes the result of a table lookup, which may be null. Without a parsed clock
  // there is nothing to compare with the JSON.
  if (!clock)
    return;
  // Filled by netclock_setup_fault and owned here: the finding copies it into a std::string, after
  // which it is freed.
  gchar *message = nullptr;
  // The returned key names the clock member at fault, and null means that the set-up has no
  // objection. The key serves both for the path and for finding out where the value came from.
  if (const char *key = tb::netclock_setup_fault(clock, &message)) {
    Diagnostic &d =
        findings.error(member_path(path, key), message, "the service cannot set this clock up");
    // There are two ways for a value to come from the defaults: the sender may take its whole
    // "Clock" object from them, or single members may have been merged into a clock written in the
    // settings.
    d.from_defaults = shared_with_defaults || from_defaults(clock_obj, key, netclock_defaults);
    g_free(message);
  }
  const char *type = tb::clock_type_name(clock->type);
  if ((clock->type == NETCLOCK_TYPE_GSTNET || clock->type == NETCLOCK_TYPE_NTP) && clock->address &&
      !g_hostname_is_ip_address(clock->address)) {
    Diagnostic &d = findings.warning(
        member_path(path, "Address"),
        quoted(clock->address) + " is a host name, not an IP address: the service looks it up "
                                 "when it sets the clock up",
        "this check does not look names up: a name that does not resolve on the device "
        "leaves the service without this clock");
    d.from_defaults =
        shared_with_defaults || from_defaults(clock_obj, "Address", netclock_defaults);
  }
  // In a clock that is wholly from the defaults, no key was written by the user, so unused keys
  // are not worth a warning. A type without a name stops here as well, since the message below
  // needs the name.
  if (shared_with_defaults || !type)
    return;
  for (const char *key : {"Address", "Port", "QoS", "Domain"}) {
    // A gstnet or ntp clock reads Address, Port and QoS; a ptp clock reads Domain; any other type
    // reads none of the four. So "Port" written for a ptp clock gives "not read for a ptp clock".
    const bool server = clock->type == NETCLOCK_TYPE_GSTNET || clock->type == NETCLOCK_TYPE_NTP;
    const bool read = server                             ? std::strcmp(key, "Domain") != 0
                      : clock->type == NETCLOCK_TYPE_PTP ? std::strcmp(key, "Domain") == 0
                                                         : false;
    // Only the settings' own members count: the merge may give a clock default keys that its type
    // has no use for, and the user could not remove those.
    if (!read && own_member(clock_obj, key, netclock_defaults))
      findings.warning(member_path(path, key), std::string("not read for a ") + type + " clock");
  }
}

/* ---- profiles -------------------------------------------------------------- */

struct ProfileKind {
  const char *service; /* "receiver", "sender" */
  // Start of the path for findings about a profile; the looked-up name is added to it, as in
  // services.netrecv.profiles.normal.
  const char *defaults_path;
  // Both tables are in the order of the unpack, which check_detail_members depends on.
  const Member *details;
  size_t n_details;
  const Member *caps;
  size_t n_caps;
};

// The sizes are taken from the tables, so a row added to one of them is checked without a change
// here.
constexpr ProfileKind kRecvProfile = {"receiver",   "services.netrecv.profiles",
                                      kRecvDetails, G_N_ELEMENTS(kRecvDetails),
                                      kRecvCaps,    G_N_ELEMENTS(kRecvCaps)};
constexpr ProfileKind kSendProfile = {"sender",     "services.netsend.profiles",
                                      kSendDetails, G_N_ELEMENTS(kSendDetails),
                                      kSendCaps,    G_N_ELEMENTS(kSendCaps)};

/* One unpack of the profile details: it stops at the first member missing
 * or of another kind, and that member and those after it stay zero. */
void check_detail_members(const json_t *object, const Member *members, size_t n,
                          const json_t *overrides, const Where &overrides_path,
                          const Where &profile_path, const ProfileKind &kind, Findings &findings) {
  // Imitates the unpack: members are walked in its order and the first one that does not fit ends
  // the walk. Later members are not examined, since the service does not read them either.
  for (size_t i = 0; i < n; ++i) {
    const json_t *value = json_object_get(object, members[i].key);
    if (is_kind(value, members[i].kind))
      continue;
    // Lists the bad member and those lost with it. For the receiver, a bad "sync-audio" gives
    // "sync-audio", "jitterbuffer-latency" and "pipeline-latency" (they stay 0); a bad
    // "pipeline-latency" is named alone (it stays 0).
    std::string zero = quoted(members[i].key);
    for (size_t j = i + 1; j < n; ++j)
      zero += (j + 1 == n ? " and " : ", ") + quoted(members[j].key);
    const std::string effect = std::string("the ") + kind.service + " reads nothing for " + zero +
                               (i + 1 < n ? " (they stay 0)" : " (it stays 0)");
    if (!value) {
      // A missing member is put down to the profile, even when the settings have overrides,
      // because the profile should have supplied it. defaults_warning reports a path and message
      // once, so ten sources on one profile give one warning.
      findings.defaults_warning(profile_path.str(),
                                quoted(members[i].key) + " is missing: " + effect);
      return;
    }
    std::string message = std::string(kind_of(value)) + " where the " + kind.service + " reads " +
                          kind_name(members[i].kind) + ": " + effect;
    std::string hint = type_hint(members[i].key, value, members[i].kind);
    // The merged details share their values with what they were merged from. If the bad value is
    // the very one in "ProfileDetailed", the settings are to blame; otherwise it came from the
    // profile. Null overrides match nothing, which leads to the defaults.
    if (json_object_get(overrides, members[i].key) == value)
      findings.warning(overrides_path / members[i].key, message, hint);
    else
      findings.defaults_warning(profile_path / members[i].key, message, hint);
    return;
  }
}

/* What calc_details and the details unpacks make of settings' "Profile"
 * and "ProfileDetailed". */
void check_profile(const json_t *settings, const Where &path, const json_t *details,
                   const json_t *defaults, const ProfileKind &kind, Findings &findings) {
  // First come the cases in which the service sets aside what the user wrote. Each of them
  // returns, because a look at single members would only add findings about values that follow
  // from the first mistake. The members are checked when none applies.
  const json_t *profile = json_object_get(settings, "Profile");
  const json_t *overrides = json_object_get(settings, "ProfileDetailed");
  // An override object merged in from the defaults is not the user's, so the warnings about
  // ignored or malformed overrides must not be raised for it.
  const bool overrides_own = overrides && !from_defaults(settings, "ProfileDetailed", defaults);
  if (profile && !json_is_string(profile) && !from_defaults(settings, "Profile", defaults)) {
    findings.warning(path / "Profile",
                     std::string(kind_of(profile)) + ", not a profile name: the " + kind.service +
                         " uses the profile \"normal\"" +
                         (overrides ? " and ignores \"ProfileDetailed\"" : ""),
                     type_hint("Profile", profile, Kind::kString));
    return;
  }
  // Reached only when "Profile" is absent even after the merge with the defaults.
  if (!profile && overrides_own) {
    findings.warning(path / "ProfileDetailed",
                     "ignored: without \"Profile\" the " + std::string(kind.service) +
                         " takes the profile \"normal\" as it is",
                     "give \"Profile\" too, \"normal\" for the default profile");
    return;
  }
  if (overrides_own && !json_is_object(overrides)) {
    findings.warning(path / "ProfileDetailed",
                     std::string(kind_of(overrides)) + ", not an object: the " + kind.service +
                         " reads none of the profile's keys",
                     "ProfileDetailed is an object of the profile keys it changes");
    return;
  }
  // The reader may have left no usable details; there are then no members to examine.
  if (!json_is_object(details))
    return;
  // These paths are named variables for a reason: a Where keeps a pointer to its parent and to the
  // key text, so the parents must outlive the children built on them.
  const Where profiles_path(kind.defaults_path);
  const Where profile_path(profiles_path, tb::profile_lookup_name(json_string_value(profile)));
  const Where overrides_path(path, "ProfileDetailed");
  // Null when the overrides came from the defaults, so that their mistakes are reported against
  // the defaults file.
  const json_t *own_overrides = overrides_own ? overrides : nullptr;
  check_detail_members(details, kind.details, kind.n_details, own_overrides, overrides_path,
                       profile_path, kind, findings);
  const json_t *caps = json_object_get(details, "rtp-caps");
  if (json_is_object(caps)) {
    // If the merged caps are the very object from the user's overrides, they are passed as their
    // own overrides, and each member of the wrong kind is then reported against the settings. In
    // any other case null is passed and the profile is named.
    const json_t *own_caps = json_object_get(own_overrides, "rtp-caps") == caps ? caps : nullptr;
    check_detail_members(caps, kind.caps, kind.n_caps, own_caps, Where(overrides_path, "rtp-caps"),
                         Where(profile_path, "rtp-caps"), kind, findings);
  }
}

/* ---- the defaults file's sections ------------------------------------------------ */

void lint_profiles(const json_t *profiles, const char *path, Findings &findings) {
  // Takes the table of shared fragments as well as a service's profiles, as both have the same
  // entry layout. The cast below only satisfies jansson's iteration macro; nothing is changed.
  const char *name;
  json_t *entry;
  json_object_foreach(const_cast<json_t *>(profiles), name, entry) {
    const std::string entry_at = member_path(path, name);
    findings.unknown_keys(entry, entry_at, key_set(kProfileEntry), true);
    findings.unknown_keys(json_object_get(entry, "rtp-caps"), member_path(entry_at, "rtp-caps"),
                          key_set(kAnyCaps), true);
  }
}

// The sections are limited to those the chosen service uses, so that someone checking receiver
// settings is not told about the sender's defaults.
void lint_defaults(Service service, Findings &findings) {
  // Comes before the early return because clocks are part of all three services.
  findings.unknown_keys(netclock_defaults, "services.netclock.defaults", key_set(kClock), true);
  if (service == Service::kNetclock)
    return;
  lint_profiles(shared, "shared", findings);
  if (service == Service::kNetrecv) {
    findings.unknown_keys(netrecv_defaults, "services.netrecv.defaults", key_set(kRecvSource),
                          true);
    // The last argument marks the object as holding key material: an unknown name in it is
    // reported without being shown, as it might be a key pasted in the wrong place.
    findings.unknown_keys(json_object_get(netrecv_defaults, "SRTP"),
                          "services.netrecv.defaults.SRTP", key_set(kSrtp), true, true);
    lint_profiles(netrecv_profiles, "services.netrecv.profiles", findings);
  } else {
    // The sender's defaults are merged at the top level of its settings, hence the same key list
    // for both.
    findings.unknown_keys(netsend_defaults, "services.netsend.defaults", key_set(kSendTop), true);
    findings.unknown_keys(json_object_get(netsend_defaults, "Source"),
                          "services.netsend.defaults.Source", key_set(kSendSource), true);
    findings.unknown_keys(json_object_get(netsend_defaults, "Clock"),
                          "services.netsend.defaults.Clock", key_set(kClock), true);
    findings.unknown_keys(json_object_get(netsend_defaults, "SRTP"),
                          "services.netsend.defaults.SRTP", key_set(kSrtp), true, true);
    lint_profiles(netsend_profiles, "services.netsend.profiles", findings);
  }
}

/* A refusal of a service's own check: {"error": message, "path": path}. */
/* A service's path in the form of the others: the receiver's named
 * entries ("Sources.stage.Port") become Sources[0] "stage".Port, the
 * longest name that fits winning (names may hold dots). */
std::string service_path(const json_t *settings, const char *path) {
  // Only these two collections have named members. A path that starts with neither is returned as
  // it came, and so is one whose name matches no member.
  for (const char *collection : {"Sources", "Clocks"}) {
    const size_t length = std::strlen(collection);
    // After a match of the whole prefix, path[length] is at worst the terminating zero, so it may
    // be read. Asking for the dot leaves a plain "Sources" alone.
    if (std::strncmp(path, collection, length) != 0 || path[length] != '.')
      continue;
    const char *rest = path + length + 1;
    const char *best = nullptr;
    size_t best_index = 0, index = 0;
    const char *name;
    json_t *value;
    json_object_foreach(json_object_get(settings, collection), name, value) {
      const size_t n = std::strlen(name);
      // A name fits when the path ends after it or goes on with a dot. With sources "a" and "a.b",
      // the path "Sources.a.b.Port" fits both; the longer one wins and leaves ".Port", which gives
      // Sources[1] "a.b".Port if that source is second.
      if (std::strncmp(rest, name, n) == 0 && (rest[n] == '\0' || rest[n] == '.') &&
          (!best || n > std::strlen(best))) {
        best = name;
        best_index = index;
      }
      // Counts members that do not fit too, because the index shown is the position in the file.
      ++index;
    }
    if (best)
      return entry_path(collection, best_index, best) + (rest + std::strlen(best));
  }
  return path;
}

// The refusal stays with the caller, and the texts taken from it are valid only as long as it is.
// hint may be null for none.
void add_service_refusal(json_t *refusal, const json_t *settings, const json_t *defaults,
                         Findings &findings, const char *hint = nullptr) {
  const char *message = json_string_value(json_object_get(refusal, "error"));
  const char *given = json_string_value(json_object_get(refusal, "path"));
  std::string path = given ? service_path(settings, given) : std::string();
  /* The same fault seen by the tool's own checks (a clock, a key): once. */
  if (!path.empty() && findings.has_error_at(path))
    return;
  // Only a plain top-level key can be looked up in settings directly. For a nested path such as
  // "Clock.Port" the flag keeps its false value. The test uses given, since path is moved away in
  // the next statement.
  const bool top_level = given && !std::strchr(given, '.') && !std::strchr(given, '[');
  Diagnostic &d = findings.error(std::move(path), message ? message : "refused by the service",
                                 hint ? hint : "");
  if (top_level)
    d.from_defaults = from_defaults(settings, given, defaults);
}

/* ==== the receiver ============================================================ */

constexpr char kRecvTopHint[] =
    "the receiver needs \"Sink\" ({\"AlsaDevice\": ...}), \"Sources\", \"Clock\" and \"Prio\" "
    "(the source names in priority order; [] lists none)";

// Parts may be missing or of the wrong kind at this point, because the reader has not run yet;
// json_object_get then gives null and the loops do nothing.
void lint_netrecv_keys(const json_t *settings, Findings &findings) {
  findings.unknown_keys(settings, "", key_set(kRecvTop));
  findings.unknown_keys(json_object_get(settings, "Sink"), "Sink", key_set(kRecvSink));
  lint_clock_keys(json_object_get(settings, "Clock"), "Clock", findings);
  const char *name;
  json_t *value;
  size_t index = 0;
  json_object_foreach(json_object_get(settings, "Clocks"), name, value) {
    lint_clock_keys(value, Where("Clocks", index++, name), findings);
  }
  index = 0;
  json_object_foreach(json_object_get(settings, "Sources"), name, value) {
    // Cheap to build for each source: the text is put together only if a finding asks for it.
    const Where path("Sources", index++, name);
    findings.unknown_keys(value, path, key_set(kRecvSource));
    findings.unknown_keys(json_object_get(value, "SRTP"), Where(path, "SRTP"), key_set(kSrtp),
                          false, true);
    const json_t *overrides = json_object_get(value, "ProfileDetailed");
    const Where overrides_path(path, "ProfileDetailed");
    findings.unknown_keys(overrides, overrides_path, key_set(kRecvDetailKeys));
    findings.unknown_keys(json_object_get(overrides, "rtp-caps"), Where(overrides_path, "rtp-caps"),
                          key_set(kRecvCapsKeys));
  }
}

/* Where the receiver's reader stopped, walking in its order. */
Located locate_netrecv(json_t *settings) {
  // Runs on the settings as the reader left them, with defaults already merged where it got that
  // far. The tests must keep the reader's order, or a file with two mistakes could show the
  // message of one beside the place of the other.
  Located where;
  if (!json_is_object(settings)) {
    where.found = true;
    where.hint = "the receiver's settings are a JSON object";
    return where;
  }
  // "Clocks" is not in this list because it is optional; the loop over it further down does
  // nothing when it is absent.
  for (const char *key : {"Sink", "Sources", "Clock", "Prio"}) {
    if (!json_object_get(settings, key)) {
      where.found = true;
      where.path = key;
      where.hint = kRecvTopHint;
      return where;
    }
  }
  const json_t *sink = json_object_get(settings, "Sink");
  if (!json_is_object(sink)) {
    where.found = true;
    where.path = "Sink";
    where.hint =
        std::string("Sink is ") + kind_of(sink) + ": it is an object, {\"AlsaDevice\": ...}";
    return where;
  }
  // No defaults are passed, so a bad device name is always put down to the settings.
  if (member_fault(sink, "AlsaDevice", Kind::kString, true, "Sink", nullptr, &where))
    return where;

  /* The clocks: the library's own reading of each, in the reader's order. */
  auto clock_refused = [](json_t *object) {
    // Zeroed first and destroyed whatever the outcome, so that whatever the parser managed to
    // store is released even after a refusal.
    Netclock clock{};
    tb::JsonPtr result(netclock_parse_json(object, &clock));
    netclock_destroy(&clock);
    return json_object_get(result.get(), "error") != nullptr;
  };
  const char *name;
  json_t *value;
  size_t index = 0;
  json_object_foreach(json_object_get(settings, "Clocks"), name, value) {
    const std::string path = entry_path("Clocks", index++, name);
    // The library's own verdict decides which clock is at fault; locate_clock then only explains
    // it. That way a clock the library accepts cannot be blamed by mistake.
    if (clock_refused(value))
      return locate_clock(value, path);
  }
  // Comes after the named clocks, as in the reader, so a bad member of "Clocks" is reported ahead
  // of a bad "Clock".
  if (clock_refused(json_object_get(settings, "Clock")))
    return locate_clock(json_object_get(settings, "Clock"), "Clock");

  index = 0;
  json_object_foreach(json_object_get(settings, "Sources"), name, value) {
    const std::string path = entry_path("Sources", index++, name);
    // The defaults are tested together with the source because each source is completed from them.
    // The hint tells the two causes apart, while the path is the source's in both cases.
    if (!json_is_object(value) || !json_is_object(netrecv_defaults)) {
      where.found = true;
      where.path = path;
      where.hint = !json_is_object(value)
                       ? std::string("a source is an object, not ") + kind_of(value)
                       : "services.netrecv.defaults in the defaults file is not an object";
      return where;
    }
    const json_t *d = netrecv_defaults;
    // These may be absent but not of another kind. "Volume" is asked for as a real number, so -3
    // is a fault where -3.0 is not.
    if (member_fault(value, "Volume", Kind::kReal, false, path, d, &where) ||
        member_fault(value, "Mute", Kind::kBool, false, path, d, &where) ||
        member_fault(value, "Enabled", Kind::kBool, false, path, d, &where) ||
        member_fault(value, "SoundProfile", Kind::kString, false, path, d, &where))
      return where;
    // An absent "ClockId" gets a hint on what the key means; one of the wrong kind keeps the hint
    // that member_fault gave.
    if (member_fault(value, "ClockId", Kind::kString, true, path, d, &where)) {
      if (!json_object_get(value, "ClockId"))
        where.hint = "ClockId names a member of \"Clocks\", or \"\" for \"Clock\"";
      return where;
    }
    // Looked up again only to learn whether it works; the result is released at the end of this
    // turn of the loop.
    tb::JsonPtr details(calc_details(value, netrecv_profiles));
    if (!details)
      return locate_profile(value, path, d, netrecv_profiles);
    const json_t *port = json_object_get(value, "Port");
    // An integer "Port" is what makes a network source. Anything else, even "5004" in quotes,
    // leaves it a local one, for which just the optional "AlsaDevice" remains to be tested;
    // check_source later warns about such a port.
    if (!json_is_integer(port)) {
      if (member_fault(value, "AlsaDevice", Kind::kString, false, path, d, &where))
        return where;
      continue;
    }
    // Compared in jansson's own integer type, so a huge number is found out of range and not cut
    // down to a valid port first.
    if (json_integer_value(port) < tb::kPortMin || json_integer_value(port) > tb::kPortMax) {
      where.found = true;
      where.path = member_path(path, "Port");
      where.from_defaults = from_defaults(value, "Port", d);
      where.hint = "a UDP port is 1 to 65535";
      return where;
    }
    if (member_fault(value, "Multicast", Kind::kString, false, path, d, &where) ||
        member_fault(value, "MulticastIface", Kind::kString, false, path, d, &where))
      return where;
    // Required for a network source, unlike the members before them, but a value merged from the
    // receiver defaults satisfies the test.
    for (const char *key : {"ValidateSrcId", "ExpectRTCP", "SendRTCP", "DoTimeSync"}) {
      if (member_fault(value, key, Kind::kBool, true, path, d, &where)) {
        if (!json_object_get(value, key))
          where.hint = "a network source needs ValidateSrcId, ExpectRTCP, SendRTCP and "
                       "DoTimeSync (true or false), from the source or the receiver defaults";
        return where;
      }
    }
    json_t *srtp = json_object_get(value, "SRTP");
    // A source without "SRTP" is fine; only a value that is present and that the parser turns down
    // is a fault.
    if (srtp && !parse_srtp_obj_to_string(srtp)) {
      where = locate_srtp(srtp, member_path(path, "SRTP"));
      where.from_defaults = from_defaults(value, "SRTP", d);
      return where;
    }
  }
  return where;
}

// Compares each position with the one the service's own priority table gives for that name, so the
// answer on which listing counts is the service's.
void check_prio(const json_t *prio, Findings &findings) {
  const tb::PrioTable table(prio);
  // Made on the first repeat only, as most lists need none. It borrows its names from prio and
  // frees none of them.
  GHashTable *repeated = nullptr;
  size_t index;
  json_t *element;
  json_array_foreach(prio, index, element) {
    const char *name = json_string_value(element);
    if (!name) {
      findings.warning(index_path("Prio", index),
                       std::string(kind_of(element)) + ", not a source name: it lists no source");
      continue;
    }
    // Positions in the table start at 1 and belong to the first listing. For ["a", "b", "a"] the
    // element at index 2 looks up 1, not 3, so it is a repeat of Prio[0].
    const gint32 first = table.lookup(name);
    if (first == static_cast<gint32>(index + 1))
      continue;
    if (!repeated)
      repeated = g_hash_table_new(g_str_hash, g_str_equal);
    // Adding returns true only for a name not yet in the set, so a name listed four times gives
    // one warning and not three.
    if (g_hash_table_add(repeated, const_cast<char *>(name)))
      findings.warning(index_path("Prio", index),
                       quoted(name) + " is listed more than once: its first listing, " +
                           index_path("Prio", static_cast<size_t>(first - 1)) + ", counts");
  }
  if (repeated)
    g_hash_table_destroy(repeated);
}

// The empty id comes first because it always stands for "Clock", even when there are no named
// clocks.
std::string clock_list(const json_t *clocks) {
  std::string list = "\"\" (\"Clock\")";
  if (json_is_object(clocks) && json_object_size(clocks) > 0)
    list += ", " + member_names(clocks);
  return list;
}

// Compares the JSON source, defaults merged in, with what the reader made of it. src must come
// from the same source, or the findings would mix two of them.
void check_source(const json_t *source, const NetsrcSettings *src, const Where &path,
                  const json_t *clocks, Findings &findings) {
  const json_t *d = netrecv_defaults;
  const json_t *port = json_object_get(source, "Port");
  // The reader accepts this without complaint but treats the source as local, which is seldom what
  // someone who wrote a port wants, so the warning states the effect.
  if (port && !json_is_integer(port)) {
    Diagnostic &w = findings.warning(
        path / "Port",
        std::string(kind_of(port)) + ", so the receiver reads the source as a local ALSA source",
        type_hint("Port", port, Kind::kInteger));
    w.from_defaults = from_defaults(source, "Port", d);
  }
  if (src->is_local) {
    // Defaults for network sources are merged into local ones too, so only keys written in the
    // source itself are reported.
    for (const char *key : kRecvNetworkOnly)
      if (own_member(source, key, d))
        findings.warning(path / key, "not read for a local source (it has no integer \"Port\")");
  } else if (own_member(source, "AlsaDevice", d)) {
    findings.warning(path / "AlsaDevice", "not read for a network source");
  }

  const json_t *volume = json_object_get(source, "Volume");
  // Both bounds are themselves allowed. A volume of 7.5 is reported as played at 6 dB and one of
  // -120 as played at -96 dB.
  if (json_is_real(volume) &&
      (json_real_value(volume) > tb::kVolumeMaxDb || json_real_value(volume) < tb::kVolumeMinDb)) {
    char given[G_ASCII_DTOSTR_BUF_SIZE];
    // Formats with a decimal point whatever the locale, so the number reads as it would in JSON.
    g_ascii_formatd(given, sizeof given, "%g", json_real_value(volume));
    Diagnostic &w = findings.warning(
        path / "Volume", std::string(given) +
                             " dB is outside -96 to 6 dB: the receiver plays the source at " +
                             (json_real_value(volume) > tb::kVolumeMaxDb ? "6 dB" : "-96 dB"));
    w.from_defaults = from_defaults(source, "Volume", d);
  }

  check_profile(source, path, src->details, d, kRecvProfile, findings);
  if (!src->is_local)
    check_key_pairs(src->srtp_key, Where(Where(path, "SRTP"), "SRTPKey"), findings);

  // The reader takes a source whose "ClockId" names no clock and leaves the pointer null, so this
  // is a warning: the service still runs the source.
  if (!src->clock) {
    std::string hint = "the service runs the source without a clock and logs \"Clock " +
                       std::string(src->clock_id) +
                       " does not exist.\"; clocks: " + clock_list(clocks);
    // The suggestion is put in front of the longer explanation so that it is read first.
    if (const char *nearest = nearest_member(clocks, src->clock_id))
      hint = "did you mean " + quoted(nearest) + "? " + hint;
    Diagnostic &w = findings.warning(path / "ClockId",
                                     "clock " + quoted(src->clock_id) + " does not exist", hint);
    w.from_defaults = from_defaults(source, "ClockId", d);
  }
  if (src->prio == tb::PrioTable::kNotListed)
    findings.warning(path.str(), "not listed in \"Prio\": it comes after every listed source");
}

// Needs a conf from a read that succeeded; each part of the JSON is set against its parsed
// counterpart.
void netrecv_findings(json_t *settings, const NetrecvConf *conf, Findings &findings) {
  const json_t *sources = json_object_get(settings, "Sources");
  const json_t *clocks = json_object_get(settings, "Clocks");
  const json_t *prio = json_object_get(settings, "Prio");
  // An empty array is let through without a warning, as it loses no sources; any other value that
  // is not an object is reported, since whatever it holds is not read.
  if (!json_is_object(sources) && !(json_is_array(sources) && json_array_size(sources) == 0))
    findings.warning("Sources", std::string(kind_of(sources)) +
                                    ", not an object: the receiver reads no sources");
  if (clocks && !json_is_object(clocks))
    findings.warning("Clocks", std::string(kind_of(clocks)) +
                                   ", not an object: the receiver reads no clocks from it");
  if (!json_is_array(prio)) {
    // With no sources, a malformed "Prio" changes nothing, so it is not mentioned.
    if (conf->n_sources > 0)
      findings.warning("Prio", std::string(kind_of(prio)) +
                                   ", not an array: it lists no source, so every source comes "
                                   "last");
  } else {
    check_prio(prio, findings);
  }

  const char *name;
  json_t *value;
  size_t index = 0;
  json_object_foreach(const_cast<json_t *>(clocks), name, value) {
    const std::string path = entry_path("Clocks", index++, name);
    // The parsed "Clock" is stored in the table under the empty name. Without this skip, the
    // member called "" would be compared with the parsed form of a different object. The index has
    // already moved on, so later positions stay right.
    if (!*name) {
      findings.warning(path, "never read: \"Clock\" takes the place of a clock named \"\"",
                       "give this clock another name, or move it to \"Clock\"");
      continue;
    }
    check_clock(value, static_cast<const Netclock *>(g_hash_table_lookup(conf->clocks, name)), path,
                findings);
  }
  check_clock(json_object_get(settings, "Clock"),
              static_cast<const Netclock *>(g_hash_table_lookup(conf->clocks, "")), "Clock",
              findings);

  index = 0;
  json_object_foreach(const_cast<json_t *>(sources), name, value) {
    // Pairs the two by position: it relies on the reader having stored one entry per member, in
    // the iteration order of this same object. Adding or removing a source between the read and
    // this loop would break the pairing.
    check_source(value, &conf->sources[index], Where("Sources", index, name), clocks, findings);
    ++index;
  }
}

} // namespace

void check_netrecv(json_t *settings, Findings &findings, Outcome &outcome, Summary summary) {
  // Both lints come before the read, because the reader completes the settings from the defaults.
  // Run afterwards, they would report unknown keys of the defaults a second time, as if they stood
  // in the settings.
  lint_defaults(Service::kNetrecv, findings);
  lint_netrecv_keys(settings, findings);

  // Zeroed so that the owning pointer can release it at any point, including after a refusal that
  // left it half filled.
  tb::NetrecvConfPtr conf(g_new0(NetrecvConf, 1));
  tb::JsonPtr refused(netrecv_conf_read_json(settings, conf.get()));
  // Null means that the reader took the file. After a refusal conf is incomplete, so the later
  // checks and the summary are skipped.
  if (refused) {
    add_located(findings, json_string_value(json_object_get(refused.get(), "error")),
                locate_netrecv(settings));
    return;
  }
  netrecv_findings(settings, conf.get(), findings);
#ifdef TAMBERLO_CHECK_NETRECV_SERVICE
  // Asked only once the library has accepted the settings. No defaults are passed, so a refusal
  // here is put down to the settings.
  if (tb::JsonPtr service_refusal{netrecv_service_check(settings)})
    add_service_refusal(service_refusal.get(), settings, nullptr, findings);
#endif
  // Errors found after a successful read, such as a key that cannot be converted, also rule out a
  // summary.
  if (outcome.accepted)
    summarize_netrecv(settings, conf.get(), outcome, summary);
}

/* ==== the sender ============================================================== */

namespace {

// Like its receiver counterpart, this has to run before the reader merges the defaults in.
void lint_netsend_keys(const json_t *settings, Findings &findings) {
  findings.unknown_keys(settings, "", key_set(kSendTop));
  findings.unknown_keys(json_object_get(settings, "Source"), "Source", key_set(kSendSource));
  lint_clock_keys(json_object_get(settings, "Clock"), "Clock", findings);
  findings.unknown_keys(json_object_get(settings, "SRTP"), "SRTP", key_set(kSrtp), false, true);
  size_t index;
  json_t *sink;
  // Does nothing when "Sinks" is missing or no array; check_netsend warns about the latter after
  // the read.
  json_array_foreach(json_object_get(settings, "Sinks"), index, sink) {
    findings.unknown_keys(sink, index_path("Sinks", index), key_set(kSendSink));
  }
  const json_t *overrides = json_object_get(settings, "ProfileDetailed");
  findings.unknown_keys(overrides, "ProfileDetailed", key_set(kSendDetailKeys));
  findings.unknown_keys(json_object_get(overrides, "rtp-caps"), "ProfileDetailed.rtp-caps",
                        key_set(kSendCapsKeys));
}

/* Where the sender's reader stopped, walking in its order. */
Located locate_netsend(json_t *settings) {
  // The order of the tests follows the reader's, as in locate_netrecv, so that the place matches
  // the message. The settings have been completed from the defaults by then, hence the
  // from_defaults flags.
  Located where;
  const json_t *d = netsend_defaults;
  if (!json_is_object(settings)) {
    where.found = true;
    where.hint = "the sender's settings are a JSON object";
    return where;
  }
  // Only presence is tested here. "Enabled" and "PayloadType", which the hint also lists, are
  // covered by the member tests that follow.
  for (const char *key : {"Source", "Sinks", "Clock"}) {
    if (!json_object_get(settings, key)) {
      where.found = true;
      where.path = key;
      where.hint = "the sender needs \"Source\", \"Sinks\", \"Clock\", \"Enabled\" and "
                   "\"PayloadType\", from the settings or the sender defaults";
      return where;
    }
  }
  if (member_fault(settings, "EnabledByAction", Kind::kBool, false, "", d, &where) ||
      member_fault(settings, "Enabled", Kind::kBool, true, "", d, &where) ||
      member_fault(settings, "QoS", Kind::kInteger, false, "", d, &where) ||
      member_fault(settings, "PayloadType", Kind::kInteger, true, "", d, &where))
    return where;
  // Catches only a number too wide for the reader; the hint gives the useful range.
  if (tb::beyond_32_bits(settings, {"QoS"})) {
    where.found = true;
    where.path = "QoS";
    where.from_defaults = from_defaults(settings, "QoS", d);
    where.hint = "QoS is a DSCP value, 0 to 63";
    return where;
  }
  const json_int_t payload = json_integer_value(json_object_get(settings, "PayloadType"));
  // The static types are accepted one by one and the dynamic ones as a range, so 96 and 127 pass
  // while 95 and 128 are refused. The value keeps its full width, so a large number cannot wrap
  // into the range.
  if (!(payload == tb::kPayloadPcmu || payload == tb::kPayloadPcma ||
        (payload >= tb::kPayloadDynamicMin && payload <= tb::kPayloadDynamicMax))) {
    where.found = true;
    where.path = "PayloadType";
    where.from_defaults = from_defaults(settings, "PayloadType", d);
    where.hint = "PayloadType is 0 (PCMU), 8 (PCMA) or a dynamic type from 96 to 127";
    return where;
  }
  json_t *srtp = json_object_get(settings, "SRTP");
  if (srtp && !parse_srtp_obj_to_string(srtp)) {
    where = locate_srtp(srtp, "SRTP");
    where.from_defaults = from_defaults(settings, "SRTP", d);
    return where;
  }
  const json_t *source = json_object_get(settings, "Source");
  // "Source" is merged member by member from the object of the same name in the defaults, so its
  // members must be compared with that one and not with the top level.
  const json_t *source_defaults = json_object_get(d, "Source");
  if (!json_is_object(source)) {
    where.found = true;
    where.path = "Source";
    where.hint = std::string("Source is ") + kind_of(source) +
                 ": it is an object, {\"Type\": \"alsa\", \"AlsaDevice\": ...}";
    return where;
  }
  if (member_fault(source, "Type", Kind::kString, true, "Source", source_defaults, &where))
    return where;
  // The comparison is exact, so "ALSA" is refused. The test before it guarantees a string, which
  // strcmp needs.
  if (std::strcmp(json_string_value(json_object_get(source, "Type")), "alsa") != 0) {
    where.found = true;
    where.path = "Source.Type";
    where.from_defaults = from_defaults(source, "Type", source_defaults);
    where.hint = "the only source type is \"alsa\", in lower case";
    return where;
  }
  if (member_fault(source, "AlsaDevice", Kind::kString, true, "Source", source_defaults, &where))
    return where;
  size_t index;
  json_t *sink;
  json_array_foreach(json_object_get(settings, "Sinks"), index, sink) {
    const std::string path = index_path("Sinks", index);
    if (!json_is_object(sink)) {
      where.found = true;
      where.path = path;
      where.hint = std::string("a sink is an object, not ") + kind_of(sink) +
                   ": {\"Address\": \"192.0.2.10\", \"Port\": 5004}";
      return where;
    }
    if (member_fault(sink, "Address", Kind::kString, true, path, nullptr, &where) ||
        member_fault(sink, "Port", Kind::kInteger, true, path, nullptr, &where))
      return where;
    const json_int_t port = json_integer_value(json_object_get(sink, "Port"));
    // The upper limit is 65534 here, one less than for the receiver's "Port".
    if (port < tb::kPortMin || port > tb::kSinkPortMax) {
      where.found = true;
      where.path = member_path(path, "Port");
      where.hint = "a sink port is 1 to 65534";
      return where;
    }
  }
  json_t *clock = json_object_get(settings, "Clock");
  {
    // Parsed into a scratch clock just for the verdict, then destroyed at once; the error text
    // itself comes from the reader's refusal.
    Netclock parsed{};
    tb::JsonPtr result(netclock_parse_json(clock, &parsed));
    netclock_destroy(&parsed);
    if (json_object_get(result.get(), "error")) {
      where = locate_clock(clock, "Clock");
      // locate_clock compares members with the clock defaults only. When the whole object was
      // taken from the sender's own defaults, that has to be added here.
      if (clock == json_object_get(d, "Clock"))
        where.from_defaults = true;
      return where;
    }
  }
  // Last in the order, so a missing profile is reported only when everything before it was in
  // order.
  tb::JsonPtr details(calc_details(settings, netsend_profiles));
  if (!details)
    return locate_profile(settings, "", d, netsend_profiles);
  return where;
}

} // namespace

void check_netsend(json_t *settings, Findings &findings, Outcome &outcome, Summary summary) {
  // Both lints run on the settings as written, before netsend_conf_read_json adds the defaults to
  // them.
  lint_defaults(Service::kNetsend, findings);
  lint_netsend_keys(settings, findings);

  tb::NetsendConfPtr conf(g_new0(NetsendConf, 1));
  tb::JsonPtr refused(netsend_conf_read_json(settings, conf.get()));
  if (refused) {
    add_located(findings, json_string_value(json_object_get(refused.get(), "error")),
                locate_netsend(settings));
    return;
  }
  const json_t *sinks = json_object_get(settings, "Sinks");
  // The reader accepts this, and the sender then runs without sending anywhere, so it is a warning
  // and not an error.
  if (!json_is_array(sinks))
    findings
        .warning("Sinks",
                 std::string(kind_of(sinks)) + ", not an array: the sender sends to no sink")
        .from_defaults = from_defaults(settings, "Sinks", netsend_defaults);
  const json_t *clock = json_object_get(settings, "Clock");
  // The last argument is true when the settings had no "Clock" of their own and took the defaults'
  // object whole; findings in it are then marked as coming from the defaults.
  check_clock(clock, &conf->clock, "Clock", findings,
              clock == json_object_get(netsend_defaults, "Clock"));
  check_key_pairs(conf->srtp_key, "SRTP.SRTPKey", findings);
  check_profile(settings, "", conf->details, netsend_defaults, kSendProfile, findings);
#ifdef TAMBERLO_CHECK_NETSEND_SERVICE
  // Runs after the tool's own checks on purpose: add_service_refusal drops a refusal whose path
  // already has an error, so a fault seen by both is shown once.
  if (tb::JsonPtr service_refusal{netsend_service_check(settings)})
    add_service_refusal(service_refusal.get(), settings, netsend_defaults, findings);
#endif
  if (outcome.accepted)
    summarize_netsend(settings, conf.get(), outcome, summary);
}

/* ==== the clock service ========================================================== */

void check_netclock(json_t *settings, Findings &findings, Outcome &outcome, Summary summary) {
  lint_defaults(Service::kNetclock, findings);
  // The settings are themselves the clock here, so the path is the top level. "Address" and
  // "Domain", known for other clocks, are reported as unknown.
  findings.unknown_keys(settings, "", key_set(kClockService));

  NetclockConf conf{};
  tb::JsonPtr refused(netclock_conf_parse_json(settings, &conf));
  if (refused) {
    Located where;
    // Three causes are told apart: the file is no object, "Type" is missing or no string, or a
    // readable "Type" came with a value that was refused. In the second case member_fault has
    // already filled in the place.
    if (!json_is_object(settings)) {
      where.found = true;
      where.hint = "the clock service's settings are a JSON object, {\"Type\": \"gstnet\"}";
    } else if (!member_fault(settings, "Type", Kind::kString, true, "", netclock_defaults,
                             &where)) {
      where.found = true;
      // A gstnet type stored in conf shows that "Type" itself was accepted, which leaves "QoS" as
      // the cause. conf starts zeroed, so the field can be read after a refusal.
      if (conf.type == NETCLOCK_TYPE_GSTNET) {
        where.path = "QoS";
        // If the kind is wrong, member_fault supplies the place and hint; if not, the number must
        // be out of range and the hint gives the range.
        if (!member_fault(settings, "QoS", Kind::kInteger, false, "", netclock_defaults, &where))
          where.hint = "QoS is a DSCP value, 0 to 63";
      } else {
        where.path = "Type";
        where.hint = "the clock service serves a gstnet clock: \"Type\": \"gstnet\"";
      }
      where.from_defaults = from_defaults(settings, where.path.c_str(), netclock_defaults);
    }
    add_located(findings, json_string_value(json_object_get(refused.get(), "error")), where);
    return;
  }
  if (tb::JsonPtr service_refusal{netclock_service_check(settings)}) {
    /* The message says what is wrong; a hint only for how to write it. */
    const json_t *port = json_object_get(settings, "Port");
    const char *path = json_string_value(json_object_get(service_refusal.get(), "path"));
    // g_strcmp0 accepts a null path. A port that is an integer but still refused gets no hint, as
    // the message already covers it.
    const std::string hint = g_strcmp0(path, "Port") == 0 && !json_is_integer(port)
                                 ? type_hint("Port", port, Kind::kInteger)
                                 : std::string();
    // The hint string is a local that outlives this call, so passing its text is fine; an empty
    // one is passed as null, meaning none.
    add_service_refusal(service_refusal.get(), settings, netclock_defaults, findings,
                        hint.empty() ? nullptr : hint.c_str());
  }
  if (outcome.accepted)
    summarize_netclock(settings, &conf, outcome, summary);
}

} // namespace tbcheck
