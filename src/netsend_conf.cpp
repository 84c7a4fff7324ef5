/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Sender settings: source, sinks, clock, SRTP and profile. */
#include "tamberlo.h"

#include <cstring>

#include "internal.h"
#include "raii.h"

namespace {

// Turns the sender's JSON settings into a NetsendConf, stopping at the first fault with a JSON
// error object that the caller owns; null means success. Numbers are tested as written before they
// reach the conf. The sink texts, the clock's contents and the profile details belong to the conf,
// while texts such as the device and the SRTP key are borrowed from the settings, which must
// therefore live longer. After a failed read the conf still has to go through
// netsend_conf_destroy.
constexpr char kLogFile[] = "src/netsend_conf";

/* The port as written: its low 32 bits could name another, valid one. */
json_t *refuse_sink_port(json_int_t port) noexcept {
  return tb::error_printf(
      "port number is not valid needs to be a numberbetween 0 and 65535, got %" JSON_INTEGER_FORMAT,
      port);
}

bool is_supported_payload_type(gint32 type) noexcept {
  return type == tb::kPayloadPcmu || type == tb::kPayloadPcma ||
         (type >= tb::kPayloadDynamicMin && type <= tb::kPayloadDynamicMax);
}

/* Fills conf->sinks with one "address:port" text per element; the texts
 * made before a failing sink stay for netsend_conf_destroy. */
json_t *read_sinks(const json_t *sinks, NetsendConf *conf) noexcept {
  const size_t n = json_array_size(sinks);
  // The zeroed extra slot keeps the array null-terminated at every step, so g_strfreev can release
  // it even when a sink in the middle fails. A value that is not an array has size 0 and gives an
  // empty list.
  conf->sinks = g_new0(gchar *, n + 1);
  conf->has_sinks = FALSE;
  for (size_t i = 0; i < n; ++i) {
    conf->has_sinks = TRUE;
    json_error_t error;
    json_t *sink = json_array_get(sinks, i);
    const char *address = nullptr;
    gint32 port = 0;
    if (tb::unpack_ex(sink, &error, "{s:s, s:i}", "Address", &address, "Port", &port) != 0)
      return json_object_with_error(error.text);
    if (const tb::Beyond32Bits beyond = tb::beyond_32_bits(sink, {"Port"}))
      return refuse_sink_port(beyond.value);
    if (port < tb::kPortMin || port > tb::kSinkPortMax)
      return refuse_sink_port(port);
    conf->sinks[i] = g_strdup_printf("%s:%d", address, port);
  }
  return nullptr;
}

/* Profile keys are not required: what is missing stays zero. */
void read_profile_details(NetsendConf *conf) noexcept {
  json_t *caps = nullptr;
  json_int_t packet_size = 0, period_time = 0, buffer_time = 0;
  (void)tb::unpack_ex(conf->details, nullptr, "{s:s, s:o, s:I, s:I, s:I}", "audio-caps",
                      &conf->audio_caps, "rtp-caps", &caps, "rtp-packet-size", &packet_size,
                      "alsasrc-period-time", &period_time, "alsasrc-buffer-time", &buffer_time);
  conf->rtp_packet_size = packet_size;
  conf->alsasrc_period_time = period_time;
  conf->alsasrc_buffer_time = buffer_time;
  (void)tb::unpack_ex(caps, nullptr, "{s:s, s:s, s:s, s:i, s:i}", "type", &conf->caps_type, "media",
                      &conf->media, "encoding-name", &conf->encoding_name, "clock-rate",
                      &conf->clock_rate, "channels", &conf->channels);
}

} // namespace

extern "C" {

// Expects a fresh, zeroed conf: an early return leaves pointers untouched that
// netsend_conf_destroy will release, and a second read would overwrite owned ones. The defaults
// merge fills top-level keys only, so a "Source" that is present but incomplete gets its own merge
// further down.
TAMBERLO_API json_t *netsend_conf_read_json(json_t *settings, NetsendConf *conf) {
  TB_RETURN_ERROR_IF_NULL(conf);
  (void)json_object_update_missing(settings, netsend_defaults);
  conf->qos = -1;
  conf->enabled_by_action = FALSE;

  // Borrowed references, not to be released here. If "Source" was missing, source is the very
  // object held by netsend_defaults, so changing it would change the defaults.
  json_t *source = nullptr, *sinks = nullptr, *clock = nullptr, *srtp = nullptr;
  // QoS is optional, and -1 remains when neither the settings nor the defaults give it. Both
  // numbers arrive cut to 32 bits, so they stay in locals until the written values have been
  // tested.
  gint32 payload_type = 0, qos = -1;
  json_error_t error;
  if (tb::unpack_ex(settings, &error, "{s:o, s?:b, s:o, s:o, s:b, s?:i, s:i, s?:o}", "Source",
                    &source, "EnabledByAction", &conf->enabled_by_action, "Sinks", &sinks, "Clock",
                    &clock, "Enabled", &conf->enabled, "QoS", &qos, "PayloadType", &payload_type,
                    "SRTP", &srtp) != 0)
    return json_object_with_error(error.text);
  /* Cut to 32 bits, 4294967342 would pass as DSCP 46. */
  if (const tb::Beyond32Bits beyond = tb::beyond_32_bits(settings, {"QoS"}))
    return tb::error_printf("QoS value %" JSON_INTEGER_FORMAT " does not fit in 32 bits",
                            beyond.value);
  conf->qos = qos;

  (void)json_object_update_missing(source, json_object_get(netsend_defaults, "Source"));

  /* A truncated value must not pass as a valid one. */
  if (tb::beyond_32_bits(settings, {"PayloadType"}) || !is_supported_payload_type(payload_type))
    return json_object_with_error("Failed to parse PayloadType JSON. Unsupported type");
  conf->payload_type = payload_type;

  if (srtp) {
    // The key points into the SRTP object. Its length is checked here; its hex digits are checked
    // when parse_srtp_string_to_buffer converts it.
    conf->srtp_key = parse_srtp_obj_to_string(srtp);
    if (!conf->srtp_key)
      return json_object_with_error("Aborting wrong config for srtp in netsend");
  }

  const char *type = nullptr;
  if (tb::unpack_ex(source, &error, "{s:s}", "Type", &type) != 0)
    return json_object_with_error(error.text);
  if (std::strcmp(type, "alsa") != 0)
    return json_object_with_error("Failed to parse Source JSON. Invalid Type");

  if (tb::unpack_ex(source, &error, "{s:s}", "AlsaDevice", &conf->alsa_device) != 0)
    return json_object_with_error(error.text);

  if (json_t *result = read_sinks(sinks, conf))
    return result;

  // Parsed straight into the conf, so whatever a failed parse leaves there is released by
  // netsend_conf_destroy. Success may also return an object, hence the test for "error" and the
  // release below.
  json_t *result = netclock_parse_json(clock, &conf->clock);
  if (json_object_get(result, "error"))
    return result;
  json_decref(result);

  // Owned by the conf; audio_caps and the rtp-caps texts point into it and are invalid once it is
  // released.
  conf->details = calc_details(settings, netsend_profiles);
  if (!conf->details)
    return json_object_with_error("profile was not found");
  read_profile_details(conf);
  return nullptr;
}

// Reads into a throwaway conf to find the first error. The settings keep the defaults that were
// merged in, and the record needs its own g_free because netsend_conf_destroy releases just its
// contents.
TAMBERLO_API json_t *validate_netsend_conf(json_t *settings) {
  NetsendConf *conf = g_new0(NetsendConf, 1);
  json_t *result = netsend_conf_read_json(settings, conf);
  netsend_conf_destroy(conf);
  g_free(conf);
  return result;
}

TAMBERLO_API void netsend_conf_destroy(NetsendConf *conf) {
  if (!conf)
    return;
  netclock_destroy(&conf->clock);
  // Not set by netsend_conf_read_json; whoever sets it must use GLib's allocator.
  g_free(conf->service_text);
  conf->service_text = nullptr;
  g_strfreev(conf->sinks);
  conf->sinks = nullptr;
  json_decref(conf->details);
  conf->details = nullptr;
}

} // extern "C"
