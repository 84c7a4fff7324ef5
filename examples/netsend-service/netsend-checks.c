/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The sender's own checks, shared by its start, its validate callback and
 * the settings checker: what would make the start fail or a GStreamer
 * property refuse a value. */
#include "netsend-checks.h"

#include <string.h>

#include "../rtp-audio.h"

static json_t *check_conf(json_t *settings, const NetsendConf *conf) {
  json_t *error;
  if (conf->qos < -1 || conf->qos > RTP_AUDIO_DSCP_MAX)
    return rtp_audio_check_error("", "QoS", "must be a DSCP value from 0 to 63");
  if ((error = rtp_audio_check_clock(&conf->clock, "Clock")))
    return error;
  if (!conf->alsa_device || !conf->alsa_device[0])
    return rtp_audio_check_error("Source", "AlsaDevice", "must name an ALSA device");

  json_t *sinks = json_object_get(settings, "Sinks");
  for (gsize i = 0; conf->sinks && conf->sinks[i]; ++i) {
    const char *address = json_string_value(json_object_get(json_array_get(sinks, i), "Address"));
    if (!address || !g_hostname_is_ip_address(address)) {
      /* A host name would be looked up by the UDP sink with a blocking
       * call on the main loop, at start and at every change. */
      gchar *prefix = g_strdup_printf("Sinks[%" G_GSIZE_FORMAT "]", i);
      error = rtp_audio_check_error(prefix, "Address", "must be an IP address");
      g_free(prefix);
      return error;
    }
  }
  if ((error = rtp_audio_check_key(conf->srtp_key, "")))
    return error;

  if ((error = rtp_audio_check_caps(conf->encoding_name, conf->clock_rate, conf->channels, "")))
    return error;
  const RtpAudioEncoding *encoding = rtp_audio_encoding(conf->encoding_name);
  if ((conf->payload_type == 0 && strcmp(encoding->encoding_name, "PCMU") != 0) ||
      (conf->payload_type == 8 && strcmp(encoding->encoding_name, "PCMA") != 0))
    return rtp_audio_check_error("", "PayloadType",
                                 "the static payload types are 0 for PCMU and 8 for PCMA");
  if (!conf->audio_caps || !g_str_has_prefix(conf->audio_caps, "audio/x-raw"))
    return rtp_audio_check_error("", "Profile", "the profile's audio-caps must be audio/x-raw caps");
  const gint64 frame_bytes = (gint64)encoding->bytes_per_sample * conf->channels;
  if (conf->rtp_packet_size < frame_bytes || conf->rtp_packet_size % frame_bytes != 0)
    return rtp_audio_check_error("", "Profile",
                                 "the profile's rtp-packet-size must be a positive number of whole frames");
  if (conf->alsasrc_period_time <= 0 || conf->alsasrc_buffer_time <= conf->alsasrc_period_time)
    return rtp_audio_check_error("", "Profile",
                                 "the profile's alsasrc-buffer-time must be longer than its positive alsasrc-period-time");
  return NULL;
}

json_t *netsend_service_check(json_t *settings) {
  NetsendConf conf = {0};
  json_t *error = netsend_conf_read_json(settings, &conf);
  if (error) {
    /* Only when called against its contract: the validator refuses this. */
    json_object_set_new(error, "path", json_string(""));
  } else {
    error = check_conf(settings, &conf);
  }
  netsend_conf_destroy(&conf);
  return error;
}
