/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The receiver's own checks, shared by its start, its validate callback and
 * the settings checker: what would make the start fail or a GStreamer
 * property refuse a value. Every source is checked, enabled or not: a
 * disabled one may be enabled at run time. */
#include "netrecv-checks.h"

#include <string.h>

#include "../rtp-audio.h"

/* The UDP ports a network source binds: its port, and the next one for
 * RTCP when it takes or sends reports. */
static gint last_port(const NetsrcSettings *src) {
  return src->port + ((src->expect_rtcp || src->send_rtcp) ? 1 : 0);
}

/* Two sources meet on a port unless each joins a multicast group of its
 * own (the socket then binds the group's address). */
static gboolean share_a_port(const NetsrcSettings *a, const NetsrcSettings *b) {
  if (a->is_local || b->is_local)
    return FALSE;
  if (a->multicast && b->multicast && strcmp(a->multicast, b->multicast) != 0)
    return FALSE;
  return a->port <= last_port(b) && b->port <= last_port(a);
}

static json_t *check_clocks(json_t *settings, const NetrecvConf *conf) {
  json_t *clocks = json_object_get(settings, "Clocks");
  const char *id;
  json_t *value;
  json_object_foreach(clocks, id, value) {
    (void)value;
    const Netclock *clock = g_hash_table_lookup(conf->clocks, id);
    if (!clock || !id[0])
      continue; /* "" is replaced by "Clock" */
    gchar *prefix = g_strconcat("Clocks.", id, NULL);
    json_t *error = rtp_audio_check_clock(clock, prefix);
    g_free(prefix);
    if (error)
      return error;
  }
  return rtp_audio_check_clock(g_hash_table_lookup(conf->clocks, ""), "Clock");
}

static json_t *check_source(const NetrecvConf *conf, guint32 index, const char *prefix) {
  const NetsrcSettings *src = &conf->sources[index];
  if (src->is_local) {
    if (!src->alsa_device || !src->alsa_device[0])
      return rtp_audio_check_error(prefix, "AlsaDevice", "must name an ALSA device");
    return NULL;
  }
  json_t *error;
  if ((error = rtp_audio_check_caps(src->encoding_name, src->clock_rate, src->channels, prefix)))
    return error;
  if (src->jitterbuffer_latency < 0 || src->pipeline_latency < 0)
    return rtp_audio_check_error(prefix, "Profile", "the profile's latencies must not be negative");
  if (last_port(src) > 65535)
    return rtp_audio_check_error(prefix, "Port", "RTCP needs the next port, and there is none");
  if (src->multicast) {
    GInetAddress *group = g_inet_address_new_from_string(src->multicast);
    const gboolean multicast = group && g_inet_address_get_is_multicast(group);
    if (group)
      g_object_unref(group);
    if (!multicast)
      return rtp_audio_check_error(prefix, "Multicast", "must be a multicast IP address");
  }
  if ((error = rtp_audio_check_key(src->srtp_key, prefix)))
    return error;
  for (guint32 other = 0; other < index; ++other) {
    if (share_a_port(src, &conf->sources[other])) {
      gchar *message = g_strdup_printf("port %d (and RTCP's next one) is also used by source %s",
                                       src->port, conf->sources[other].name);
      error = rtp_audio_check_error(prefix, "Port", message);
      g_free(message);
      return error;
    }
  }
  return NULL;
}

json_t *netrecv_service_check(json_t *settings) {
  NetrecvConf *conf = g_new0(NetrecvConf, 1);
  json_t *error = netrecv_conf_read_json(settings, conf);
  if (error) {
    /* Only when called against its contract: the validator refuses this. */
    json_object_set_new(error, "path", json_string(""));
  } else if (!conf->sink_device[0]) {
    error = rtp_audio_check_error("Sink", "AlsaDevice", "must name an ALSA device");
  } else {
    error = check_clocks(settings, conf);
    for (guint32 i = 0; !error && i < conf->n_sources; ++i) {
      gchar *prefix = g_strconcat("Sources.", conf->sources[i].name, NULL);
      error = check_source(conf, i, prefix);
      g_free(prefix);
    }
  }
  netrecv_conf_destroy(conf);
  return error;
}
