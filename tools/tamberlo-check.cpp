/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* tamberlo-check: checks settings files of the services with the library's
 * own readers and shows what each service would run with. */
#include "tamberlo.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr int kExitValid = 0;
constexpr int kExitInvalid = 1;
constexpr int kExitUsage = 2;

constexpr char kProgram[] = "tamberlo-check";
constexpr char kMask[] = "********";
constexpr gint32 kNotInPrio = G_MAXINT32;

struct JsonDeleter {
  void operator()(json_t *v) const noexcept { json_decref(v); }
};
struct GFreeDeleter {
  void operator()(void *p) const noexcept { g_free(p); }
};
struct GStringDeleter {
  void operator()(GString *s) const noexcept { g_string_free(s, TRUE); }
};
struct FreeDeleter {
  void operator()(void *p) const noexcept { free(p); }
};
struct NetrecvConfDeleter {
  void operator()(NetrecvConf *c) const noexcept { netrecv_conf_destroy(c); }
};

using JsonPtr = std::unique_ptr<json_t, JsonDeleter>;
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;
using GStringPtr = std::unique_ptr<GString, GStringDeleter>;
using JsonText = std::unique_ptr<char, FreeDeleter>;
using NetrecvConfPtr = std::unique_ptr<NetrecvConf, NetrecvConfDeleter>;

/* Releases the contents of a sender record that lives on the stack. */
class NetsendConfGuard {
public:
  explicit NetsendConfGuard(NetsendConf *conf) noexcept : conf_(conf) {}
  ~NetsendConfGuard() { netsend_conf_destroy(conf_); }
  NetsendConfGuard(const NetsendConfGuard &) = delete;
  NetsendConfGuard &operator=(const NetsendConfGuard &) = delete;

private:
  NetsendConf *conf_;
};

enum class Service { kUnknown, kNetrecv, kNetsend, kNetclock };

const char *service_name(Service service) noexcept {
  switch (service) {
  case Service::kNetrecv:
    return "netrecv";
  case Service::kNetsend:
    return "netsend";
  case Service::kNetclock:
    return "netclock";
  case Service::kUnknown:
    break;
  }
  return "unknown";
}

Service service_from_name(const char *name) noexcept {
  static constexpr Service kAll[] = {Service::kNetrecv, Service::kNetsend, Service::kNetclock};
  for (Service s : kAll)
    if (std::strcmp(name, service_name(s)) == 0)
      return s;
  return Service::kUnknown;
}

/* netrecv.json and netrecv.new.json are both receiver files. */
Service service_of_file(const char *path) noexcept {
  GCharPtr base(g_path_get_basename(path));
  char *dot = std::strchr(base.get(), '.');
  if (dot)
    *dot = '\0';
  return service_from_name(base.get());
}

/* ---- text output -------------------------------------------------------- */

/* Texts from settings files reach a terminal: control characters are shown
 * as escapes so that no name can forge an output line. */
void append_text(GString *out, const char *text) noexcept {
  if (!text) {
    g_string_append(out, "(none)");
    return;
  }
  for (const char *p = text; *p; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7f)
      g_string_append_printf(out, "\\x%02x", c);
    else
      g_string_append_c(out, *p);
  }
}

/* Names in double quotes, so that an empty one is visible. */
void append_quoted(GString *out, const char *text) noexcept {
  g_string_append_c(out, '"');
  for (const char *p = text ? text : ""; *p; ++p) {
    if (*p == '"' || *p == '\\')
      g_string_append_c(out, '\\');
    const char one[2] = {*p, '\0'};
    append_text(out, one);
  }
  g_string_append_c(out, '"');
}

const char *yes_no(gboolean value) noexcept { return value ? "yes" : "no"; }

void append_double(GString *out, gdouble value) noexcept {
  char buffer[G_ASCII_DTOSTR_BUF_SIZE];
  g_string_append(out, g_ascii_formatd(buffer, sizeof buffer, "%.6g", value));
}

/* ---- JSON output -------------------------------------------------------- */

json_t *json_text(const char *text) noexcept {
  if (!text)
    return json_null();
  json_t *value = json_string(text);
  if (value)
    return value;
  /* File names need not be UTF-8; JSON texts must be. */
  GCharPtr valid(g_utf8_make_valid(text, -1));
  return json_string(valid.get());
}

void set(json_t *object, const char *key, json_t *value) noexcept {
  (void)json_object_set_new(object, key, value ? value : json_null());
}

/* Every "SRTPKey", at any depth and of any type, becomes the mask. */
void mask_srtp_keys(json_t *value) noexcept {
  const char *key;
  json_t *member;
  size_t index;
  if (json_is_object(value)) {
    json_object_foreach(value, key, member) {
      if (std::strcmp(key, "SRTPKey") == 0)
        (void)json_object_set_new(value, key, json_string(kMask));
      else
        mask_srtp_keys(member);
    }
  } else if (json_is_array(value)) {
    json_array_foreach(value, index, member) { mask_srtp_keys(member); }
  }
}

/* ---- what the records hold ---------------------------------------------- */

const char *clock_type_name(gint32 type) noexcept {
  switch (type) {
  case 0:
    return "system";
  case 1:
    return "gstnet";
  case 2:
    return "ntp";
  case 3:
    return "ptp";
  default:
    return "unknown";
  }
}

bool clock_has_server(const Netclock *clock) noexcept { return clock->type == 1 || clock->type == 2; }

/* Cipher name by key length, the same rule the services apply; the key
 * itself is never shown. */
const char *cipher_name(const char *key) noexcept {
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
    g_string_append_printf(out, ":%d", clock->port);
    if (clock->qos >= 0)
      g_string_append_printf(out, ", DSCP %d", clock->qos);
    else
      g_string_append(out, ", DSCP not set");
  } else if (clock->type == 3) {
    g_string_append_printf(out, " domain %d", clock->domain);
  }
}

json_t *clock_json(const Netclock *clock) noexcept {
  json_t *object = json_object();
  set(object, "type", json_string(clock_type_name(clock->type)));
  if (clock_has_server(clock)) {
    set(object, "address", json_text(clock->address));
    set(object, "port", json_integer(clock->port));
    set(object, "qos", clock->qos >= 0 ? json_integer(clock->qos) : json_null());
  } else if (clock->type == 3) {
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

/* The profile the library resolves for settings: "Profile" with its two
 * aliases, "normal" when there is no usable name. */
const char *profile_name(json_t *settings) noexcept {
  const char *name = json_string_value(json_object_get(settings, "Profile"));
  if (!name || std::strcmp(name, "default") == 0)
    return "normal";
  if (std::strcmp(name, "minimal") == 0)
    return "ultra-low";
  return name;
}

/* Keys whose resolved value differs from the profile's own (inherited keys
 * included): what "ProfileDetailed" changed. */
json_t *profile_overrides(json_t *details, json_t *profiles, const char *name) noexcept {
  json_t *entry = json_object_get(profiles, name);
  json_t *keys = json_array();
  const char *key;
  json_t *value;
  json_object_foreach(details, key, value) {
    if (!json_equal(value, json_object_get(entry, key)))
      (void)json_array_append_new(keys, json_string(key));
  }
  return keys;
}

void append_profile(GString *out, const char *indent, json_t *settings,
                    json_t *overrides) noexcept {
  const char *requested = json_string_value(json_object_get(settings, "Profile"));
  const char *name = profile_name(settings);
  g_string_append_printf(out, "%sprofile: ", indent);
  append_text(out, name);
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

void append_caps(GString *out, const char *type, const char *media, const char *encoding,
                 gint32 clock_rate, gint32 channels) noexcept {
  append_text(out, type);
  g_string_append(out, ", media ");
  append_text(out, media);
  g_string_append(out, ", encoding ");
  append_text(out, encoding);
  g_string_append_printf(out, ", clock rate %d, channels %d", clock_rate, channels);
}

/* ---- one file ----------------------------------------------------------- */

struct Report {
  GStringPtr text{g_string_new(nullptr)}; /* the readable summary */
  JsonPtr summary{json_object()};         /* the same for --json */
  JsonPtr warnings{json_array()};
  JsonPtr error;                          /* the reader's error object */
};

void warn(Report &report, const char *format, ...) G_GNUC_PRINTF(2, 3);
void warn(Report &report, const char *format, ...) {
  va_list args;
  va_start(args, format);
  GCharPtr message(g_strdup_vprintf(format, args));
  va_end(args);
  (void)json_array_append_new(report.warnings.get(), json_text(message.get()));
}

/* A name quoted for a warning line. */
GCharPtr quoted(const char *text) noexcept {
  GStringPtr out(g_string_new(nullptr));
  append_quoted(out.get(), text);
  return GCharPtr(g_string_free(out.release(), FALSE));
}

gint compare_prio(gconstpointer a, gconstpointer b, gpointer sources) noexcept {
  const auto *src = static_cast<const NetsrcSettings *>(sources);
  const guint ia = *static_cast<const guint *>(a), ib = *static_cast<const guint *>(b);
  if (src[ia].prio != src[ib].prio)
    return src[ia].prio < src[ib].prio ? -1 : 1;
  return ia < ib ? -1 : (ia > ib ? 1 : 0);
}

void warn_prio_repeats(Report &report, json_t *prio) noexcept {
  size_t i;
  json_t *element;
  json_array_foreach(prio, i, element) {
    const char *name = json_string_value(element);
    if (!name)
      continue;
    size_t seen = 0;
    for (size_t j = 0; j < i; ++j)
      if (g_strcmp0(json_string_value(json_array_get(prio, j)), name) == 0)
        ++seen;
    if (seen == 1) /* once per name, at its second listing */
      warn(report, "%s is listed more than once in \"Prio\"", quoted(name).get());
  }
}

void describe_source(Report &report, json_t *settings, const NetsrcSettings *src,
                     json_t *sources_json) noexcept {
  GString *out = report.text.get();
  json_t *source_obj = json_object_get(json_object_get(settings, "Sources"), src->name);
  json_t *j = json_object();

  if (src->prio == kNotInPrio)
    g_string_append(out, "  source -: ");
  else
    g_string_append_printf(out, "  source %d: ", src->prio);
  append_quoted(out, src->name);
  g_string_append_printf(out, " (%s%s)\n", src->is_local ? "local" : "network",
                         src->prio == kNotInPrio ? ", not in \"Prio\"" : "");
  set(j, "name", json_text(src->name));
  set(j, "prio", src->prio == kNotInPrio ? json_null() : json_integer(src->prio));
  set(j, "is_local", json_boolean(src->is_local));

  if (src->is_local) {
    g_string_append(out, "    alsa device: ");
    append_text(out, src->alsa_device);
    g_string_append_c(out, '\n');
    set(j, "alsa_device", json_text(src->alsa_device));
  } else {
    g_string_append_printf(out, "    port: %d\n", src->port);
    g_string_append(out, "    multicast: ");
    if (src->multicast) {
      append_text(out, src->multicast);
      if (src->multicast_iface) {
        g_string_append(out, " on ");
        append_text(out, src->multicast_iface);
      }
    } else {
      g_string_append(out, "none");
    }
    g_string_append_c(out, '\n');
    g_string_append_printf(out,
                           "    rtcp: validate source id %s, expect %s, send %s, time sync %s\n",
                           yes_no(src->validate_src_id), yes_no(src->expect_rtcp),
                           yes_no(src->send_rtcp), yes_no(src->do_time_sync));
    set(j, "port", json_integer(src->port));
    set(j, "multicast", json_text(src->multicast));
    set(j, "multicast_iface", json_text(src->multicast_iface));
    set(j, "validate_src_id", json_boolean(src->validate_src_id));
    set(j, "expect_rtcp", json_boolean(src->expect_rtcp));
    set(j, "send_rtcp", json_boolean(src->send_rtcp));
    set(j, "do_time_sync", json_boolean(src->do_time_sync));
  }

  g_string_append(out, "    clock: ");
  append_quoted(out, src->clock_id);
  if (src->clock_id && !*src->clock_id)
    g_string_append(out, " (\"Clock\")");
  g_string_append(out, ", ");
  if (src->clock)
    append_clock(out, src->clock);
  else
    g_string_append(out, "does not exist");
  g_string_append_c(out, '\n');
  set(j, "clock_id", json_text(src->clock_id));
  set(j, "clock", src->clock ? clock_json(src->clock) : json_null());

  JsonPtr overrides(profile_overrides(src->details, netrecv_profiles, profile_name(source_obj)));
  append_profile(out, "    ", source_obj, overrides.get());
  g_string_append(out, "    caps: ");
  append_caps(out, src->caps_type, src->media, src->encoding_name, src->clock_rate,
              src->channels);
  g_string_append_printf(out, ", payload %d\n", src->payload);
  g_string_append_printf(out,
                         "    latency: jitterbuffer %d, pipeline %" G_GINT64_FORMAT
                         ", sync audio %s\n",
                         src->jitterbuffer_latency, src->pipeline_latency,
                         yes_no(src->sync_audio));
  set(j, "profile", json_text(profile_name(source_obj)));
  set(j, "profile_overrides", overrides.release());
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

  g_string_append(out, "    volume: ");
  append_double(out, src->volume);
  g_string_append_printf(out, " dB, mute %s, enabled %s\n", yes_no(src->mute),
                         yes_no(src->enabled));
  if (src->sound_profile) {
    g_string_append(out, "    sound profile: ");
    append_text(out, src->sound_profile);
    g_string_append_c(out, '\n');
  }
  set(j, "volume", json_real(src->volume));
  set(j, "mute", json_boolean(src->mute));
  set(j, "enabled", json_boolean(src->enabled));
  set(j, "sound_profile", json_text(src->sound_profile));

  if (!src->is_local) {
    const char *cipher = cipher_name(src->srtp_key);
    g_string_append_printf(out, "    srtp: %s\n", cipher ? cipher : "off");
    set(j, "srtp_cipher", json_text(cipher));
  }
  (void)json_array_append_new(sources_json, j);

  if (src->prio == kNotInPrio)
    warn(report, "source %s is not listed in \"Prio\"", quoted(src->name).get());
  if (!src->clock)
    warn(report, "source %s follows clock %s, which does not exist", quoted(src->name).get(),
         quoted(src->clock_id).get());
}

void check_netrecv(json_t *settings, Report &report) noexcept {
  NetrecvConfPtr conf(static_cast<NetrecvConf *>(g_malloc0(sizeof(NetrecvConf))));
  report.error.reset(netrecv_conf_read_json(settings, conf.get()));
  if (report.error)
    return;

  GString *out = report.text.get();
  json_t *summary = report.summary.get();
  g_string_append(out, "  sink device: ");
  append_text(out, conf->sink_device);
  g_string_append_c(out, '\n');
  set(summary, "sink_device", json_text(conf->sink_device));

  warn_prio_repeats(report, json_object_get(settings, "Prio"));

  json_t *sources_json = json_array();
  set(summary, "sources", sources_json);
  if (conf->n_sources == 0) {
    g_string_append(out, "  sources: none\n");
    return;
  }
  GArray *order = g_array_sized_new(FALSE, FALSE, sizeof(guint), conf->n_sources);
  for (guint i = 0; i < conf->n_sources; ++i)
    g_array_append_val(order, i);
  g_array_sort_with_data(order, compare_prio, conf->sources);
  for (guint i = 0; i < order->len; ++i)
    describe_source(report, settings, &conf->sources[g_array_index(order, guint, i)],
                    sources_json);
  g_array_free(order, TRUE);
}

void check_netsend(json_t *settings, Report &report) noexcept {
  NetsendConf conf{};
  NetsendConfGuard guard(&conf);
  report.error.reset(netsend_conf_read_json(settings, &conf));
  if (report.error)
    return;

  GString *out = report.text.get();
  json_t *j = report.summary.get();
  g_string_append(out, "  capture device: ");
  append_text(out, conf.alsa_device);
  g_string_append_printf(out, "\n  enabled: %s, by action %s\n", yes_no(conf.enabled),
                         yes_no(conf.enabled_by_action));
  set(j, "alsa_device", json_text(conf.alsa_device));
  set(j, "enabled", json_boolean(conf.enabled));
  set(j, "enabled_by_action", json_boolean(conf.enabled_by_action));

  g_string_append(out, "  sinks: ");
  json_t *sinks = json_array();
  for (gchar **sink = conf.sinks; sink && *sink; ++sink) {
    if (sink != conf.sinks)
      g_string_append(out, ", ");
    append_text(out, *sink);
    (void)json_array_append_new(sinks, json_text(*sink));
  }
  if (!conf.has_sinks)
    g_string_append(out, "none");
  g_string_append(out, "\n  clock: ");
  append_clock(out, &conf.clock);
  g_string_append_printf(out, "\n  payload type: %d\n  DSCP: ", conf.payload_type);
  append_qos(out, conf.qos);
  g_string_append_c(out, '\n');
  set(j, "sinks", sinks);
  set(j, "clock", clock_json(&conf.clock));
  set(j, "payload_type", json_integer(conf.payload_type));
  set(j, "qos", qos_json(conf.qos));

  JsonPtr overrides(profile_overrides(conf.details, netsend_profiles, profile_name(settings)));
  append_profile(out, "  ", settings, overrides.get());
  g_string_append(out, "  audio caps: ");
  append_text(out, conf.audio_caps);
  g_string_append(out, "\n  rtp caps: ");
  append_caps(out, conf.caps_type, conf.media, conf.encoding_name, conf.clock_rate,
              conf.channels);
  g_string_append_printf(out,
                         "\n  packet size: %" G_GINT64_FORMAT "\n"
                         "  alsa period time: %" G_GINT64_FORMAT "\n"
                         "  alsa buffer time: %" G_GINT64_FORMAT "\n",
                         conf.rtp_packet_size, conf.alsasrc_period_time,
                         conf.alsasrc_buffer_time);
  const char *cipher = cipher_name(conf.srtp_key);
  g_string_append_printf(out, "  srtp: %s\n", cipher ? cipher : "off");
  set(j, "profile", json_text(profile_name(settings)));
  set(j, "profile_overrides", overrides.release());
  set(j, "audio_caps", json_text(conf.audio_caps));
  set(j, "caps_type", json_text(conf.caps_type));
  set(j, "media", json_text(conf.media));
  set(j, "encoding_name", json_text(conf.encoding_name));
  set(j, "clock_rate", json_integer(conf.clock_rate));
  set(j, "channels", json_integer(conf.channels));
  set(j, "rtp_packet_size", json_integer(conf.rtp_packet_size));
  set(j, "alsasrc_period_time", json_integer(conf.alsasrc_period_time));
  set(j, "alsasrc_buffer_time", json_integer(conf.alsasrc_buffer_time));
  set(j, "details", conf.details ? json_deep_copy(conf.details) : json_null());
  set(j, "srtp_cipher", json_text(cipher));
}

void check_netclock(json_t *settings, Report &report) noexcept {
  NetclockConf conf{};
  report.error.reset(netclock_conf_parse_json(settings, &conf));
  if (report.error)
    return;
  GString *out = report.text.get();
  g_string_append_printf(out, "  type: %s\n  DSCP: ", clock_type_name(conf.type));
  append_qos(out, conf.qos);
  g_string_append_c(out, '\n');
  set(report.summary.get(), "type", json_string(clock_type_name(conf.type)));
  set(report.summary.get(), "qos", qos_json(conf.qos));
}

/* jansson ends a syntax error with the text it stopped at ("... near
 * '<token>'"). In a settings file that may be part of an SRTP key, so only
 * the position is reported. */
GCharPtr load_error_message(const json_error_t &error) noexcept {
  GCharPtr text(g_strdup(error.text));
  char *near = std::strstr(text.get(), " near '");
  if (near)
    *near = '\0';
  if (error.line > 0)
    return GCharPtr(g_strdup_printf("%s (line %d, column %d)", text.get(), error.line,
                                    error.column));
  return text;
}

struct Options {
  const char *defaults = nullptr;
  Service service = Service::kUnknown;
  bool json = false;
  bool quiet = false;
};

void write_out(const char *text) noexcept { (void)std::fputs(text, stdout); }

void write_err(const char *path, const char *kind, const char *message) noexcept {
  (void)std::fflush(stdout); /* keep the order of the lines on a terminal */
  std::fprintf(stderr, "%s: %s: %s\n", path, kind, message);
}

/* Reads one file into a fresh document and reports on it; true when valid. */
bool check_file(const char *path, Service service, const Options &options) noexcept {
  Report report;
  json_error_t load_error;
  JsonPtr settings(json_load_file(path, JSON_DECODE_ANY, &load_error));
  GCharPtr message;
  if (!settings) {
    message = load_error_message(load_error);
  } else {
    switch (service) {
    case Service::kNetrecv:
      check_netrecv(settings.get(), report);
      break;
    case Service::kNetsend:
      check_netsend(settings.get(), report);
      break;
    case Service::kNetclock:
    case Service::kUnknown:
      check_netclock(settings.get(), report);
      break;
    }
    if (report.error) {
      const char *text = json_string_value(json_object_get(report.error.get(), "error"));
      message.reset(g_strdup(text ? text : "(no message)"));
    }
  }

  /* On a terminal the warnings come right under the verdict they qualify. */
  if (!options.json && !message)
    std::printf("%s: ok (%s)\n", path, service_name(service));
  if (message)
    write_err(path, "error", message.get());
  size_t index;
  json_t *warning;
  json_array_foreach(report.warnings.get(), index, warning) {
    write_err(path, "warning", json_string_value(warning));
  }
  if (!options.json && !message && !options.quiet)
    write_out(report.text->str);

  if (options.json) {
    JsonPtr document(json_object());
    set(document.get(), "file", json_text(path));
    set(document.get(), "service", json_string(service_name(service)));
    set(document.get(), "ok", json_boolean(!message));
    if (message)
      set(document.get(), "error", json_text(message.get()));
    set(document.get(), "warnings", report.warnings.release());
    if (!message && !options.quiet)
      set(document.get(), "summary", report.summary.release());
    mask_srtp_keys(document.get());
    JsonText text(json_dumps(document.get(), JSON_COMPACT | JSON_ENSURE_ASCII));
    if (text) {
      write_out(text.get());
      write_out("\n");
    }
  }
  return !message;
}

void usage(FILE *to) noexcept {
  std::fprintf(
      to,
      "Usage: %s [--defaults FILE] [--service netrecv|netsend|netclock] [--json] [--quiet]\n"
      "       SETTINGS...\n"
      "Checks settings files of the audio services with the services' own readers and\n"
      "shows what each service would run with. No file is changed.\n"
      "\n"
      "  --defaults FILE   the defaults database to check against; without it\n"
      "                    $TAMBERLO_DEFAULTS_FILE, else /etc/audio-conf/defaults.json\n"
      "  --service NAME    read every file as settings of NAME (netrecv, netsend or\n"
      "                    netclock); without it the service is the file's base name\n"
      "                    up to its first dot: netrecv.json, netrecv.new.json\n"
      "  --json            one JSON document per file on standard output (one line\n"
      "                    each), resolved profile details included, SRTP keys masked\n"
      "  --quiet           only the verdict: no summary\n"
      "  -h, --help        show this help\n"
      "\n"
      "A valid file gives \"FILE: ok (SERVICE)\" and a summary on standard output;\n"
      "an invalid one gives \"FILE: error: MESSAGE\" on standard error with the message\n"
      "the service would log. Warnings (\"FILE: warning: ...\", standard error) do not\n"
      "fail a check: a source following a clock that does not exist, a source not\n"
      "listed in \"Prio\", a name listed twice in \"Prio\". SRTP keys are never shown:\n"
      "only their cipher.\n"
      "\n"
      "Exit status: 0 every file is valid, 1 a file is invalid or unreadable,\n"
      "2 a usage error or a defaults file that cannot be loaded.\n"
      "\n"
      "Example, checking a new file before moving it into place:\n"
      "  %s /etc/audio-conf/netrecv.new.json &&\n"
      "    mv /etc/audio-conf/netrecv.new.json /etc/audio-conf/netrecv.json\n",
      kProgram, kProgram);
}

int usage_error(const char *format, ...) G_GNUC_PRINTF(1, 2);
int usage_error(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::fprintf(stderr, "%s: ", kProgram);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fprintf(stderr, "\nTry '%s --help'.\n", kProgram);
  return kExitUsage;
}

enum OptionId { kOptDefaults = 1, kOptService, kOptJson, kOptQuiet };

/* Writing failed (a full disk, a closed pipe): the verdict did not reach
 * its reader, which must not take silence for success. */
int finish(int status) noexcept {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "%s: cannot write to standard output\n", kProgram);
    return kExitUsage;
  }
  return status;
}

} // namespace

int main(int argc, char **argv) {
  static const struct option kLongOptions[] = {
      {"defaults", required_argument, nullptr, kOptDefaults},
      {"service", required_argument, nullptr, kOptService},
      {"json", no_argument, nullptr, kOptJson},
      {"quiet", no_argument, nullptr, kOptQuiet},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };

  Options options;
  opterr = 0;
  int opt;
  while ((opt = getopt_long(argc, argv, "h", kLongOptions, nullptr)) != -1) {
    switch (opt) {
    case kOptDefaults:
      if (!*optarg)
        return usage_error("--defaults needs a file name");
      options.defaults = optarg;
      break;
    case kOptService:
      options.service = service_from_name(optarg);
      if (options.service == Service::kUnknown)
        return usage_error("unknown service '%s' (netrecv, netsend or netclock)", optarg);
      break;
    case kOptJson:
      options.json = true;
      break;
    case kOptQuiet:
      options.quiet = true;
      break;
    case 'h':
      usage(stdout);
      return finish(kExitValid);
    default:
      if (optopt == kOptDefaults || optopt == kOptService)
        return usage_error("option '%s' needs an argument", argv[optind - 1]);
      if (optopt > 0 && g_ascii_isgraph(static_cast<gchar>(optopt)))
        return usage_error("unknown option '-%c'", static_cast<char>(optopt));
      return usage_error("unknown option '%s'", argv[optind - 1]);
    }
  }
  if (optind >= argc)
    return usage_error("no settings file given");

  /* Every file's service is known before anything is checked. */
  const int n_files = argc - optind;
  std::unique_ptr<Service, GFreeDeleter> services(g_new0(Service, n_files));
  for (int i = 0; i < n_files; ++i) {
    const char *path = argv[optind + i];
    Service &service = services.get()[i];
    service = options.service != Service::kUnknown ? options.service : service_of_file(path);
    if (service == Service::kUnknown)
      return usage_error("cannot tell the service of %s: name it netrecv.*, netsend.* or "
                         "netclock.*, or give --service",
                         path);
  }

  if (options.defaults)
    g_setenv("TAMBERLO_DEFAULTS_FILE", options.defaults, TRUE);
  GCharPtr message(libtamberlo_json_init(nullptr, nullptr));

  int status = kExitValid;
  for (int i = 0; i < n_files && !message; ++i) {
    /* Readers merge defaults into the database (profile inheritance, shared
     * clock objects): a fresh database per file keeps each check alone. */
    if (i > 0) {
      message.reset(libtamberlo_json_reload());
      if (message)
        break;
    }
    if (!check_file(argv[optind + i], services.get()[i], options))
      status = kExitInvalid;
  }
  libtamberlo_json_destroy();
  if (message) {
    (void)std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", kProgram, message.get());
    return finish(kExitUsage);
  }
  return finish(status);
}
