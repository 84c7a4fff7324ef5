/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Sender settings: source, sinks, clock, SRTP and profile. */
#include "tamberlo.h"

#include <cstring>

#include "internal.h"
#include "raii.h"

namespace {

bool is_supported_payload_type(json_int_t type) noexcept {
  return type == 0 || type == 8 || (type >= 96 && type <= 127);
}

/* Fills conf->sinks with one "address:port" text per element; the texts
 * made before a failing sink stay for netsend_conf_destroy. */
json_t *read_sinks(const json_t *sinks, NetsendConf *conf) noexcept {
  const size_t n = json_array_size(sinks);
  conf->sinks = g_new0(gchar *, n + 1);
  conf->has_sinks = FALSE;
  for (size_t i = 0; i < n; ++i) {
    conf->has_sinks = TRUE;
    json_error_t error;
    const char *address = nullptr;
    /* 64 bits, so that the range test sees the port as written. */
    json_int_t port = 0;
    if (tb::unpack_ex(json_array_get(sinks, i), &error, "{s:s, s:I}", "Address", &address, "Port",
                      &port) != 0)
      return json_object_with_error(error.text);
    if (port < 1 || port > 65534) {
      tb::GCharPtr message(g_strdup_printf(
          "port number is not valid needs to be a numberbetween 0 and 65535, got %" G_GINT64_FORMAT,
          static_cast<gint64>(port)));
      return json_object_with_error(message.get());
    }
    conf->sinks[i] = g_strdup_printf("%s:%d", address, static_cast<int>(port));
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

TAMBERLO_API json_t *netsend_conf_read_json(json_t *settings, NetsendConf *conf) {
  (void)json_object_update_missing(settings, netsend_defaults);
  conf->qos = -1;
  conf->enabled_by_action = FALSE;

  json_t *source = nullptr, *sinks = nullptr, *clock = nullptr, *srtp = nullptr;
  json_int_t payload_type = 0, qos = -1;
  json_error_t error;
  if (tb::unpack_ex(settings, &error, "{s:o, s?:b, s:o, s:o, s:b, s?:I, s:I, s?:o}", "Source",
                    &source, "EnabledByAction", &conf->enabled_by_action, "Sinks", &sinks, "Clock",
                    &clock, "Enabled", &conf->enabled, "QoS", &qos, "PayloadType",
                    &payload_type, "SRTP", &srtp) != 0)
    return json_object_with_error(error.text);
  /* Read on 64 bits: cut to 32, 4294967342 would pass as DSCP 46. */
  if (qos < G_MININT32 || qos > G_MAXINT32) {
    tb::GCharPtr message(g_strdup_printf("QoS value %" JSON_INTEGER_FORMAT " does not fit in 32 bits", qos));
    return json_object_with_error(message.get());
  }
  conf->qos = static_cast<gint32>(qos);

  (void)json_object_update_missing(source, json_object_get(netsend_defaults, "Source"));

  /* Checked on 64 bits: a truncated value must not pass as a valid one. */
  if (!is_supported_payload_type(payload_type))
    return json_object_with_error("Failed to parse PayloadType JSON. Unsupported type");
  conf->payload_type = static_cast<gint32>(payload_type);

  if (srtp) {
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

  json_t *result = netclock_parse_json(clock, &conf->clock);
  if (json_object_get(result, "error"))
    return result;
  json_decref(result);

  conf->details = calc_details(settings, netsend_profiles);
  if (!conf->details)
    return json_object_with_error("profile was not found");
  read_profile_details(conf);
  return nullptr;
}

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
  g_free(conf->service_text);
  conf->service_text = nullptr;
  g_strfreev(conf->sinks);
  conf->sinks = nullptr;
  json_decref(conf->details);
  conf->details = nullptr;
}

} // extern "C"
