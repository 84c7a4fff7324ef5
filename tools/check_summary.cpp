/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Summaries of what each service runs with. */
#include "tamberlo.h"

#include <charconv>
#include <cstring>

#include "check_summary.h"
#include "internal.h"
#include "netclock-checks.h"

namespace tbcheck {

// Turns the settings a receiver, sender or clock service has resolved into a summary, either
// readable text or a JSON object. Each of the three public summarize functions looks at the
// requested summary kind, puts a new GString or json_t in the caller's Outcome, and fills it
// through the small append helpers or the JSON builders. Nothing is written to the Outcome when
// the kind is none. The text and JSON paths show largely the same facts, so a new setting usually
// needs a line in both. Absent strings become "(none)" in most text and null in JSON.
void append_text(GString *out, const char *text) noexcept {
  // A null pointer is shown as a word, while an empty string adds nothing; callers that must tell
  // the two apart in the output use append_quoted or test first.
  if (!text) {
    g_string_append(out, "(none)");
    return;
  }
  for (const char *p = text; *p; ++p) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test below 0x20. The
    // cast keeps them as 128 to 255, so UTF-8 sequences are copied unchanged and only control
    // bytes are escaped: a newline becomes \x0a, which keeps each value on its own line.
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7f)
      g_string_append_printf(out, "\\x%02x", c);
    else
      g_string_append_c(out, *p);
  }
}

namespace {

// Marks a source that "Prio" does not list. It must be tested before a priority is printed: text
// shows "-" and JSON shows null in place of the number.
constexpr gint32 kNotInPrio = tb::PrioTable::kNotListed;

/* Names in double quotes, so that an empty one is visible. */
void append_quoted(GString *out, const char *text) noexcept {
  g_string_append_c(out, '"');
  // Null is treated as an empty name here, so both give "" and append_text's "(none)" is never
  // reached.
  for (const char *p = text ? text : ""; *p; ++p) {
    // Quotes and backslashes get a backslash in front, so a"b comes out as "a\"b". A literal
    // backslash is doubled, which keeps it distinct from the single backslash that starts a \x
    // escape.
    if (*p == '"' || *p == '\\')
      g_string_append_c(out, '\\');
    // append_text takes a terminated string, so each byte is passed as a string of its own to
    // reuse the control byte escaping. Bytes of a multibyte character go through one by one and
    // end up adjacent again.
    const char one[2] = {*p, '\0'};
    append_text(out, one);
  }
  g_string_append_c(out, '"');
}

const char *yes_no(gboolean value) noexcept { return value ? "yes" : "no"; }

/* Without printf: a summary has a dozen numbers per source. */
void append_int(GString *out, gint64 value) noexcept {
  // The longest gint64 is 20 characters, a minus sign and 19 digits, so to_chars cannot run out of
  // room and its error code needs no check.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  // to_chars writes no terminating zero; the length has to come from the returned end pointer.
  g_string_append_len(out, buffer, result.ptr - buffer);
}

/* text, then the number, then more (either text may be empty). */
void append_int(GString *out, const char *text, gint64 value, const char *more = "") noexcept {
  g_string_append(out, text);
  append_int(out, value);
  g_string_append(out, more);
}

void append_double(GString *out, gdouble value) noexcept {
  char buffer[G_ASCII_DTOSTR_BUF_SIZE];
  // g_ascii_formatd always uses a dot as the decimal separator, whatever the locale, so -12.5
  // reads the same everywhere. Six significant digits are kept.
  g_string_append(out, g_ascii_formatd(buffer, sizeof buffer, "%.6g", value));
}

// Returns a new reference that the caller must hand on or release; set() takes it over.
json_t *json_text(const char *text) noexcept {
  if (!text)
    return json_null();
  // json_string refuses text that is not valid UTF-8 and returns null, which leads to the repair
  // below.
  json_t *value = json_string(text);
  if (value)
    return value;
  /* File names need not be UTF-8; JSON texts must be. */
  tb::GCharPtr valid(g_utf8_make_valid(text, -1));
  // Invalid bytes are now replacement characters, so the JSON value can differ from the real name.
  // json_string copies the text, so the temporary may be freed on return.
  return json_string(valid.get());
}

// Takes ownership of value, so callers pass freshly made values and must not release them. A null
// pointer is stored as JSON null because Jansson would otherwise reject the call and the key would
// be missing from the object.
void set(json_t *object, const char *key, json_t *value) noexcept {
  (void)json_object_set_new(object, key, value ? value : json_null());
}

// Hides the library function of the same name and never returns null, so the result can go
// straight to g_string_append, a %s format or json_string.
const char *clock_type_name(gint32 type) noexcept {
  const char *name = tb::clock_type_name(type);
  return name ? name : "unknown";
}

// Decides which fields of the clock are shown: these two types have an address, port and DSCP
// value, PTP has a domain, and any other type is shown by its name alone. The text and JSON forms
// both rely on it.
bool clock_has_server(const Netclock *clock) noexcept {
  return clock->type == NETCLOCK_TYPE_GSTNET || clock->type == NETCLOCK_TYPE_NTP;
}

/* Cipher name by key length, the same rule the services apply; the key
 * itself is never shown. */
const char *cipher_name(const char *key) noexcept {
  // Null means no key is set. Callers show that as "off" in text and null in JSON, which keeps it
  // apart from "unknown", a key whose type is not recognised.
  if (!key)
    return nullptr;
  switch (cipher_type(key)) {
  case 1:
    return "AES-128-ICM";
  case 2:
    return "AES-256-ICM";
  default:
    return "unknown";
  }
}

void append_clock(GString *out, const Netclock *clock) noexcept {
  g_string_append(out, clock_type_name(clock->type));
  if (clock_has_server(clock)) {
    g_string_append_c(out, ' ');
    append_text(out, clock->address);
    append_int(out, ":", clock->port);
    // Zero is a real DSCP value, so only negative numbers count as not set: 46 gives ", DSCP 46",
    // 0 gives ", DSCP 0" and -1 gives ", DSCP not set".
    if (clock->qos >= 0)
      append_int(out, ", DSCP ", clock->qos);
    else
      g_string_append(out, ", DSCP not set");
  } else if (clock->type == NETCLOCK_TYPE_PTP) {
    append_int(out, " domain ", clock->domain);
  }
}

json_t *clock_json(const Netclock *clock) noexcept {
  json_t *object = json_object();
  set(object, "type", json_string(clock_type_name(clock->type)));
  // Keys that do not apply to the clock type are left out altogether, while a negative qos on a
  // type that has one is kept as null.
  if (clock_has_server(clock)) {
    set(object, "address", json_text(clock->address));
    set(object, "port", json_integer(clock->port));
    set(object, "qos", clock->qos >= 0 ? json_integer(clock->qos) : json_null());
  } else if (clock->type == NETCLOCK_TYPE_PTP) {
    set(object, "domain", json_integer(clock->domain));
  }
  return object;
}

json_t *qos_json(gint32 qos) noexcept { return qos >= 0 ? json_integer(qos) : json_null(); }

void append_qos(GString *out, gint32 qos) noexcept {
  if (qos >= 0)
    g_string_append_printf(out, "%d", qos);
  else
    g_string_append(out, "not set");
}

/* The profile the library resolves for settings. */
const char *profile_name(const json_t *settings) noexcept {
  // A missing "Profile", one that is not a string, or null settings all reach the lookup as a null
  // name, because the Jansson getters pass null through.
  return tb::profile_lookup_name(json_string_value(json_object_get(settings, "Profile")));
}

/* Keys whose resolved value differs from the profile's own (inherited keys
 * included): what "ProfileDetailed" changed. */
json_t *profile_overrides(const json_t *details, const json_t *profiles,
                          const char *name) noexcept {
  // A name not found in profiles gives a null entry. Every lookup in it then gives null too, and
  // json_equal treats null as different, so all keys of details are listed.
  const json_t *entry = json_object_get(profiles, name);
  json_t *keys = json_array();
  const char *key;
  json_t *value;
  // The cast is only there for the macro, which wants a non-const object; details is not changed.
  // Null details give no iterations and an empty array.
  json_object_foreach(const_cast<json_t *>(details), key, value) {
    // The comparison is by JSON type as well as value, so integer 1 and real 1.0 count as a
    // change. A key found only in the profile is not reported, since the loop walks details. The
    // caller owns the returned array.
    if (!json_equal(value, json_object_get(entry, key)))
      (void)json_array_append_new(keys, json_string(key));
  }
  return keys;
}

void append_profile(GString *out, const char *indent, const json_t *settings,
                    const json_t *overrides) noexcept {
  const char *requested = json_string_value(json_object_get(settings, "Profile"));
  const char *name = profile_name(settings);
  g_string_append(out, indent);
  g_string_append(out, "profile: ");
  append_text(out, name);
  // The requested name is added only when the lookup resolved it to a different one, so that a
  // reader can find the spelling used in the settings.
  if (requested && std::strcmp(requested, name) != 0) {
    g_string_append(out, " (asked as ");
    append_quoted(out, requested);
    g_string_append_c(out, ')');
  }
  if (json_array_size(overrides) > 0) {
    g_string_append(out, ", overridden: ");
    size_t index;
    json_t *key;
    json_array_foreach(overrides, index, key) {
      if (index > 0)
        g_string_append(out, ", ");
      append_text(out, json_string_value(key));
    }
  }
  g_string_append_c(out, '\n');
}

// Leaves the line open, without a newline, because the receiver adds the payload to the same line.
void append_caps(GString *out, const char *type, const char *media, const char *encoding,
                 gint32 clock_rate, gint32 channels) noexcept {
  append_text(out, type);
  g_string_append(out, ", media ");
  append_text(out, media);
  g_string_append(out, ", encoding ");
  append_text(out, encoding);
  append_int(out, ", clock rate ", clock_rate);
  append_int(out, ", channels ", channels);
}

/* ---- the receiver ------------------------------------------------------------ */

gint compare_prio(gconstpointer a, gconstpointer b, gpointer sources) noexcept {
  // The array being sorted holds indices, not sources; the sources themselves come in as the user
  // data and stay where they are.
  const auto *src = static_cast<const NetsrcSettings *>(sources);
  const guint ia = *static_cast<const guint *>(a), ib = *static_cast<const guint *>(b);
  // Comparing rather than subtracting avoids overflow when priorities lie far apart.
  if (src[ia].prio != src[ib].prio)
    return src[ia].prio < src[ib].prio ? -1 : 1;
  // Equal priorities, such as several unlisted sources, fall back to their index, so the output
  // order is the same on each run.
  return ia < ib ? -1 : (ia > ib ? 1 : 0);
}

void describe_source_text(GString *out, const json_t *source_obj, const NetsrcSettings *src) {
  if (src->prio == kNotInPrio)
    g_string_append(out, "  source -: ");
  else
    append_int(out, "  source ", src->prio, ": ");
  append_quoted(out, src->name);
  g_string_append(out, src->is_local ? " (local" : " (network");
  g_string_append(out, src->prio == kNotInPrio ? ", not in \"Prio\")\n" : ")\n");
  // Local and network sources share the rest of the description, but only one kind has a device
  // and the other has port, multicast and RTCP settings.
  if (src->is_local) {
    g_string_append(out, "    alsa device: ");
    append_text(out, src->alsa_device);
    g_string_append_c(out, '\n');
  } else {
    append_int(out, "    port: ", src->port, "\n");
    g_string_append(out, "    multicast: ");
    if (src->multicast) {
      append_text(out, src->multicast);
      // The interface is shown only along with a multicast address; without one the line just says
      // "none".
      if (src->multicast_iface) {
        g_string_append(out, " on ");
        append_text(out, src->multicast_iface);
      }
    } else {
      g_string_append(out, "none");
    }
    g_string_append_c(out, '\n');
    g_string_append(out, "    rtcp: validate source id ");
    g_string_append(out, yes_no(src->validate_src_id));
    g_string_append(out, ", expect ");
    g_string_append(out, yes_no(src->expect_rtcp));
    g_string_append(out, ", send ");
    g_string_append(out, yes_no(src->send_rtcp));
    g_string_append(out, ", time sync ");
    g_string_append(out, yes_no(src->do_time_sync));
    g_string_append_c(out, '\n');
  }

  g_string_append(out, "    clock: ");
  append_quoted(out, src->clock_id);
  // An empty id that is present is marked as meaning "Clock"; a null id prints the same empty
  // quotes but without this note.
  if (src->clock_id && !*src->clock_id)
    g_string_append(out, " (\"Clock\")");
  g_string_append(out, ", ");
  // The id can name a clock that was not found, in which case the pointer is null and must not be
  // followed.
  if (src->clock)
    append_clock(out, src->clock);
  else
    g_string_append(out, "does not exist");
  g_string_append_c(out, '\n');

  // The array is a new reference, and append_profile only reads it, so the smart pointer has to
  // release it.
  tb::JsonPtr overrides(
      profile_overrides(src->details, netrecv_profiles, profile_name(source_obj)));
  append_profile(out, "    ", source_obj, overrides.get());
  g_string_append(out, "    caps: ");
  append_caps(out, src->caps_type, src->media, src->encoding_name, src->clock_rate, src->channels);
  append_int(out, ", payload ", src->payload, "\n");
  append_int(out, "    latency: jitterbuffer ", src->jitterbuffer_latency);
  append_int(out, ", pipeline ", src->pipeline_latency, ", sync audio ");
  g_string_append(out, yes_no(src->sync_audio));
  g_string_append_c(out, '\n');
  g_string_append(out, "    volume: ");
  append_double(out, src->volume);
  g_string_append(out, " dB, mute ");
  g_string_append(out, yes_no(src->mute));
  g_string_append(out, ", enabled ");
  g_string_append(out, yes_no(src->enabled));
  g_string_append_c(out, '\n');
  if (src->sound_profile) {
    g_string_append(out, "    sound profile: ");
    append_text(out, src->sound_profile);
    g_string_append_c(out, '\n');
  }
  if (!src->is_local) {
    const char *cipher = cipher_name(src->srtp_key);
    g_string_append(out, "    srtp: ");
    g_string_append(out, cipher ? cipher : "off");
    g_string_append_c(out, '\n');
  }
}

// JSON counterpart of describe_source_text. The caller owns the result. Details are deep-copied,
// so the summary does not depend on the configuration's own tree, and the full set of resolved
// values is given as well as the names of the overridden ones.
json_t *describe_source_json(const json_t *source_obj, const NetsrcSettings *src) {
  json_t *j = json_object();
  set(j, "name", json_text(src->name));
  set(j, "prio", src->prio == kNotInPrio ? json_null() : json_integer(src->prio));
  set(j, "is_local", json_boolean(src->is_local));
  if (src->is_local) {
    set(j, "alsa_device", json_text(src->alsa_device));
  } else {
    set(j, "port", json_integer(src->port));
    set(j, "multicast", json_text(src->multicast));
    set(j, "multicast_iface", json_text(src->multicast_iface));
    set(j, "validate_src_id", json_boolean(src->validate_src_id));
    set(j, "expect_rtcp", json_boolean(src->expect_rtcp));
    set(j, "send_rtcp", json_boolean(src->send_rtcp));
    set(j, "do_time_sync", json_boolean(src->do_time_sync));
  }
  set(j, "clock_id", json_text(src->clock_id));
  set(j, "clock", src->clock ? clock_json(src->clock) : json_null());
  set(j, "profile", json_text(profile_name(source_obj)));
  set(j, "profile_overrides",
      profile_overrides(src->details, netrecv_profiles, profile_name(source_obj)));
  set(j, "caps_type", json_text(src->caps_type));
  set(j, "media", json_text(src->media));
  set(j, "encoding_name", json_text(src->encoding_name));
  set(j, "clock_rate", json_integer(src->clock_rate));
  set(j, "channels", json_integer(src->channels));
  set(j, "payload", json_integer(src->payload));
  set(j, "jitterbuffer_latency", json_integer(src->jitterbuffer_latency));
  set(j, "pipeline_latency", json_integer(src->pipeline_latency));
  set(j, "sync_audio", json_boolean(src->sync_audio));
  set(j, "details", src->details ? json_deep_copy(src->details) : json_null());
  set(j, "volume", json_real(src->volume));
  set(j, "mute", json_boolean(src->mute));
  set(j, "enabled", json_boolean(src->enabled));
  set(j, "sound_profile", json_text(src->sound_profile));
  // The key is absent for a local source and null for a network source without encryption, so the
  // two cases can be told apart.
  if (!src->is_local)
    set(j, "srtp_cipher", json_text(cipher_name(src->srtp_key)));
  return j;
}

} // namespace

void summarize_netrecv(json_t *settings, const NetrecvConf *conf, Outcome &outcome,
                       Summary summary) {
  // Past this point the kind is either text or JSON, and a non-null out tells the loop which one.
  if (summary == Summary::kNone)
    return;
  GString *out = nullptr;
  json_t *sources_json = nullptr;
  if (summary == Summary::kText) {
    outcome.text.reset(g_string_new(nullptr));
    // Borrowed pointer; outcome.text keeps ownership of the string.
    out = outcome.text.get();
    g_string_append(out, "  sink device: ");
    append_text(out, conf->sink_device);
    g_string_append_c(out, '\n');
    if (conf->n_sources == 0)
      g_string_append(out, "  sources: none\n");
  } else {
    outcome.summary.reset(json_object());
    set(outcome.summary.get(), "sink_device", json_text(conf->sink_device));
    // The next call gives the array's reference to the summary object. The pointer stays usable
    // for appending as long as outcome.summary holds that object.
    sources_json = json_array();
    set(outcome.summary.get(), "sources", sources_json);
  }
  // With no sources the text already says so and the JSON keeps its empty array, so there is
  // nothing to sort.
  if (conf->n_sources == 0)
    return;

  const json_t *sources = json_object_get(settings, "Sources");
  // Sorting a list of indices leaves conf->sources, which is const here, in its original order.
  // With priorities 2, 0, 1 the list 0, 1, 2 becomes 1, 2, 0.
  GArray *order = g_array_sized_new(FALSE, FALSE, sizeof(guint), conf->n_sources);
  for (guint i = 0; i < conf->n_sources; ++i)
    g_array_append_val(order, i);
  g_array_sort_with_data(order, compare_prio, conf->sources);
  for (guint i = 0; i < order->len; ++i) {
    const NetsrcSettings *src = &conf->sources[g_array_index(order, guint, i)];
    // The settings object is needed as well as the resolved source because the profile name is
    // read from it. It is matched by name, since after sorting the position says nothing about it.
    const json_t *source_obj = json_object_get(sources, src->name);
    if (out)
      describe_source_text(out, source_obj, src);
    else
      (void)json_array_append_new(sources_json, describe_source_json(source_obj, src));
  }
  // TRUE frees the indices along with the array.
  g_array_free(order, TRUE);
}

/* ---- the sender -------------------------------------------------------------- */

void summarize_netsend(json_t *settings, const NetsendConf *conf, Outcome &outcome,
                       Summary summary) {
  // Worked out once for both forms; null stands for no key.
  const char *cipher = cipher_name(conf->srtp_key);
  if (summary == Summary::kText) {
    outcome.text.reset(g_string_new(nullptr));
    GString *out = outcome.text.get();
    g_string_append(out, "  capture device: ");
    append_text(out, conf->alsa_device);
    g_string_append_printf(out, "\n  enabled: %s, by action %s\n", yes_no(conf->enabled),
                           yes_no(conf->enabled_by_action));
    g_string_append(out, "  sinks: ");
    // The list ends with a null entry and may itself be null, so both are tested. Comparing with
    // the first position puts commas only between names.
    for (gchar **sink = conf->sinks; sink && *sink; ++sink) {
      if (sink != conf->sinks)
        g_string_append(out, ", ");
      append_text(out, *sink);
    }
    // Depends on the has_sinks flag and not on whether the loop printed a name.
    if (!conf->has_sinks)
      g_string_append(out, "none");
    g_string_append(out, "\n  clock: ");
    append_clock(out, &conf->clock);
    g_string_append_printf(out, "\n  payload type: %d\n  DSCP: ", conf->payload_type);
    append_qos(out, conf->qos);
    g_string_append_c(out, '\n');
    tb::JsonPtr overrides(
        profile_overrides(conf->details, netsend_profiles, profile_name(settings)));
    append_profile(out, "  ", settings, overrides.get());
    g_string_append(out, "  audio caps: ");
    append_text(out, conf->audio_caps);
    g_string_append(out, "\n  rtp caps: ");
    append_caps(out, conf->caps_type, conf->media, conf->encoding_name, conf->clock_rate,
                conf->channels);
    // These three are 64-bit, so the GLib format macro is needed; a plain %d would read the wrong
    // size.
    g_string_append_printf(out,
                           "\n  packet size: %" G_GINT64_FORMAT "\n"
                           "  alsa period time: %" G_GINT64_FORMAT "\n"
                           "  alsa buffer time: %" G_GINT64_FORMAT "\n",
                           conf->rtp_packet_size, conf->alsasrc_period_time,
                           conf->alsasrc_buffer_time);
    g_string_append_printf(out, "  srtp: %s\n", cipher ? cipher : "off");
  } else if (summary == Summary::kJson) {
    outcome.summary.reset(json_object());
    json_t *j = outcome.summary.get();
    set(j, "alsa_device", json_text(conf->alsa_device));
    set(j, "enabled", json_boolean(conf->enabled));
    set(j, "enabled_by_action", json_boolean(conf->enabled_by_action));
    json_t *sinks = json_array();
    // Null or empty sinks leave an empty array here, where the text form prints a word.
    for (gchar **sink = conf->sinks; sink && *sink; ++sink)
      (void)json_array_append_new(sinks, json_text(*sink));
    set(j, "sinks", sinks);
    set(j, "clock", clock_json(&conf->clock));
    set(j, "payload_type", json_integer(conf->payload_type));
    set(j, "qos", qos_json(conf->qos));
    set(j, "profile", json_text(profile_name(settings)));
    set(j, "profile_overrides",
        profile_overrides(conf->details, netsend_profiles, profile_name(settings)));
    set(j, "audio_caps", json_text(conf->audio_caps));
    set(j, "caps_type", json_text(conf->caps_type));
    set(j, "media", json_text(conf->media));
    set(j, "encoding_name", json_text(conf->encoding_name));
    set(j, "clock_rate", json_integer(conf->clock_rate));
    set(j, "channels", json_integer(conf->channels));
    set(j, "rtp_packet_size", json_integer(conf->rtp_packet_size));
    set(j, "alsasrc_period_time", json_integer(conf->alsasrc_period_time));
    set(j, "alsasrc_buffer_time", json_integer(conf->alsasrc_buffer_time));
    set(j, "details", conf->details ? json_deep_copy(conf->details) : json_null());
    set(j, "srtp_cipher", json_text(cipher));
  }
}

/* ---- the clock service ------------------------------------------------------- */

void summarize_netclock(json_t *settings, const NetclockConf *conf, Outcome &outcome,
                        Summary summary) {
  // The port is worked out from the settings, while the type and DSCP value come from the resolved
  // configuration, so both arguments must describe the same service.
  const gint port = netclock_service_port(settings);
  if (summary == Summary::kText) {
    outcome.text.reset(g_string_new(nullptr));
    GString *out = outcome.text.get();
    // The type name is never null, so it can be given to %s; an unrecognised type is printed as
    // "unknown".
    g_string_append_printf(out, "  type: %s\n  port: %d\n  DSCP: ", clock_type_name(conf->type),
                           port);
    append_qos(out, conf->qos);
    g_string_append_c(out, '\n');
  } else if (summary == Summary::kJson) {
    outcome.summary.reset(json_object());
    set(outcome.summary.get(), "type", json_string(clock_type_name(conf->type)));
    set(outcome.summary.get(), "port", json_integer(port));
    set(outcome.summary.get(), "qos", qos_json(conf->qos));
  }
}

} // namespace tbcheck
