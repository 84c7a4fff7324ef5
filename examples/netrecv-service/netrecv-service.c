/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A receiver service: plays its enabled sources, RTP streams from the
 * network (SRTP-protected when a source has a key) or local ALSA capture
 * devices, mixed on one ALSA sink.
 *
 *   network source:  udpsrc [! srtpdec] ! rtpbin (jitter buffer, RTCP)
 *                      ! funnel ! depayloader [! decoder] ! audioconvert
 *                      ! audioresample ! MIX-CAPS ! volume
 *   local source:    alsasrc ! audioconvert ! audioresample ! MIX-CAPS ! volume
 *   sink:            audiomixer ! MIX-CAPS ! audioconvert ! alsasink
 *
 * Clocks and "Prio": one pipeline plays every source, so the sink runs on
 * one clock, the clock of the lead source: the enabled source that comes
 * first in "Prio" at start (sources not listed come after, in their
 * order; with none enabled, the first source overall). The lead source
 * also gives the mix its rate and channels and the sink its sync-audio.
 * A source on the sink's clock plays in step with every other receiver on
 * that clock. A source on another clock is timed on arrival against the
 * sink's clock: its jitter buffer follows the sender's pace measured on
 * that clock and the mixer resamples it to the mix, so it plays at the
 * sender's rate with its own latency, not aligned to its own clock's
 * time. Its own clock is made all the same, and the status tells whether
 * it is synchronised. Changing "Prio", "Sink", "Clock" or "Clocks" makes
 * the runtime restart the service; so does any change to an enabled
 * source other than its "Volume", "Mute" and "Enabled". Sources that are
 * disabled, enabled, added or removed are applied at run time, as long as
 * their pipeline-latency fits the one the sink started with.
 *
 * SIGUSR2 writes the status file. */
#include <tamberlo.h>

#include <math.h>
#include <string.h>

#include <gst/net/net.h>

#include "../rtp-audio.h"
#include "netrecv-checks.h"

GstDebugCategory *GST_CAT_DEFAULT = NULL;

/* No packet for this long: the source is waiting for its sender. */
#define SOURCE_QUIET_US (2 * G_USEC_PER_SEC)
/* A packet the SRTP decoder has not let through after this long was
 * refused, not still being decrypted. */
#define SOURCE_DECIDED_US (100 * 1000)
/* A network clock that has not reported an observation for this long is
 * shown as not synchronised: its server is gone or unreachable. */
#define CLOCK_STALE_US (5 * G_USEC_PER_SEC)
/* How long the start waits for the sink's network clock to synchronise:
 * well under the watchdog's 10 s minimum. */
#define CLOCK_SYNC_BOUND_NS (3 * GST_SECOND)
/* The mixer's output blocks and the time the sink allows for rendering. */
#define MIX_DURATION_NS (5 * GST_MSECOND)
#define SINK_DEADLINE_NS (5 * GST_MSECOND)
/* How long after a jitter buffer lets a packet go the mixer still waits
 * for it: the mixer can only mix a block once a source's packet covers
 * its end (a packet is at most 4 ms in the profiles), and the packet must
 * cross the source's depayloader, converter and resampler threads first.
 * Without it the mixer gives up on a source at the very moment its
 * packets are due, mixes silence and drops them when they come. */
#define MIX_SLACK_NS (10 * GST_MSECOND)
/* The sink's buffer is sized from what the pipeline-latency leaves after
 * the jitter buffer, the mixer and the deadline: an ALSA sink reports its
 * buffer plus one period as latency, so the buffer holds SINK_PERIODS
 * periods and the room is shared by one more. The periods stay within
 * SINK_PERIOD_MIN_US..SINK_PERIOD_MAX_US: below the minimum the sound
 * devices here play out of step under load, above the maximum the sink
 * only waits longer. A profile with less room ("normal": 60 - 40 - 10 -
 * 5 - 5 = 0 ms) plays at the minimum, 10 ms above its pipeline-latency. */
#define SINK_PERIODS 3
#define SINK_PERIOD_MIN_US 2500
#define SINK_PERIOD_MAX_US 10000
/* Local capture timing; the receiver's profiles carry none. */
#define LOCAL_BUFFER_TIME_US 40000
#define LOCAL_PERIOD_TIME_US 10000

typedef struct {
  GstClock *clock;
  gchar *address; /* of a network client clock, as GStreamer has it */
  gint port;
  gint type;
  gint64 observed_us; /* last statistics message, main thread only */
} ClockState;

/* RFC 3550 A.3 and A.8, for one sender. */
typedef struct {
  gboolean started;
  guint32 ssrc;
  guint16 base;
  guint16 max;
  guint32 cycles;
  gint64 received;
  gint64 expected;
  gint64 lost_before;
  gint64 transit;
  gdouble jitter;
} RtpCount;

typedef struct {
  gchar *name;
  gchar *clock_id;
  gint prio;
  gboolean is_local;
  gboolean protect;
  gint cipher;
  gint clock_rate;
  GstBuffer *key;
  GstElement *bin; /* in the pipeline while the source plays */
  GstElement *volume;
  GstElement *rtpbin;
  GstElement *funnel;
  GstElement *reports; /* sends receiver reports to the sender */
  GstPad *mixer_pad;
  gboolean multicast;
  gint report_port;
  /* Written by streaming threads. */
  gint received;
  gint decrypted;
  gint refused;       /* packets the decoder did not let through */
  gboolean awaiting;  /* the last packet has not left the decoder yet */
  gint64 last_packet_us;
  gint64 last_decrypted_us;
  RtpCount count; /* receiving thread only */
  gint lost;      /* published from count */
  gint jitter_us;
  GMutex lock;
  gchar *peer; /* sender's address the reports go to, under lock */
} Source;

typedef struct {
  SuperContext *ctx;
  NetrecvConf *conf; /* read from ctx->settings, borrows from it */
  GstElement *pipeline;
  GstElement *mixer;
  GHashTable *clocks;  /* clock id -> ClockState */
  GHashTable *sources; /* name -> Source, for every source that plays */
  gchar *sink_clock_id;
  GstCaps *mix_caps;
  GstClockTime latency;
  guint bus_watch;
} Receiver;

static Receiver receiver;

/* ---- settings ---- */

static json_t *validate_receiver(json_t *settings) {
  json_t *error = validate_netrecv_conf(settings);
  if (error)
    return error;
  return rtp_audio_validation_error(netrecv_service_check(settings));
}

static const NetsrcSettings *find_settings(const NetrecvConf *conf, const char *name) {
  for (guint32 i = 0; i < conf->n_sources; ++i)
    if (strcmp(conf->sources[i].name, name) == 0)
      return &conf->sources[i];
  return NULL;
}

/* The clock id a source follows: its own when that clock exists, else
 * the sink's. */
static const char *clock_id_of(const NetsrcSettings *src) {
  return src->clock ? src->clock_id : "";
}

/* The volume element's gain for a source. Mute is a gain of -120 dB
 * rather than the element's mute: a muted volume element sends gap
 * buffers of zeros, and a sink that plays nothing but gaps can come back
 * from them seconds late (an ALSA device through the pulse plugin does). */
#define MUTE_GAIN 1e-6

static gdouble source_gain(const NetsrcSettings *src) {
  return src->mute ? MUTE_GAIN : pow(10.0, src->volume / 20.0);
}

/* ---- clocks ---- */

static void clock_state_free(gpointer data) {
  ClockState *state = data;
  gst_clear_object(&state->clock);
  g_free(state->address);
  g_free(state);
}

static ClockState *ensure_clock(const char *id) {
  ClockState *state = g_hash_table_lookup(receiver.clocks, id);
  if (state)
    return state;
  const Netclock *description = g_hash_table_lookup(receiver.conf->clocks, id);
  GstClock *clock = description ? netclock_setup_gstclock(description) : NULL;
  if (!clock) {
    GST_ERROR("No clock for clock id \"%s\"", id);
    return NULL;
  }
  state = g_new0(ClockState, 1);
  state->clock = clock;
  state->type = description->type;
  if (GST_IS_NET_CLIENT_CLOCK(clock)) {
    g_object_get(clock, "address", &state->address, "port", &state->port, NULL);
    GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(receiver.pipeline));
    g_object_set(clock, "bus", bus, NULL);
    gst_object_unref(bus);
  }
  g_hash_table_insert(receiver.clocks, g_strdup(id), state);
  return state;
}

static gboolean clock_synchronised(const ClockState *state) {
  if (!gst_clock_is_synced(state->clock))
    return FALSE;
  if (!state->address)
    return TRUE;
  return state->observed_us && g_get_monotonic_time() - state->observed_us < CLOCK_STALE_US;
}

/* Statistics come from the clock that GStreamer shares among the clocks of
 * one server address and port. */
static void clock_observed(GstObject *origin) {
  if (!g_object_class_find_property(G_OBJECT_GET_CLASS(origin), "address"))
    return;
  gchar *address = NULL;
  gint port = 0;
  g_object_get(origin, "address", &address, "port", &port, NULL);
  GHashTableIter iter;
  gpointer key, value;
  g_hash_table_iter_init(&iter, receiver.clocks);
  while (g_hash_table_iter_next(&iter, &key, &value)) {
    ClockState *state = value;
    if (state->address && port == state->port && g_strcmp0(address, state->address) == 0)
      state->observed_us = g_get_monotonic_time();
  }
  g_free(address);
}

/* ---- sources ---- */

static GstCaps *request_key(GstElement *decoder, guint ssrc, gpointer data) {
  (void)decoder, (void)ssrc;
  const Source *source = data;
  return rtp_audio_srtp_caps("application/x-srtp", source->key, source->cipher);
}

static void count_packet(Source *source, const guint8 *rtp, gsize size);

/* Counts what arrives and learns where the sender's reports come from. */
static GstPadProbeReturn packet_arrived(GstPad *pad, GstPadProbeInfo *info, gpointer data) {
  (void)pad;
  Source *source = data;
  /* The decoder decides on a packet in this thread before the next one
   * comes: one that did not come out was refused. */
  if (source->protect && g_atomic_int_get(&source->awaiting))
    g_atomic_int_inc(&source->refused);
  g_atomic_int_set(&source->awaiting, source->protect);
  g_atomic_int_inc(&source->received);
  source->last_packet_us = g_get_monotonic_time();
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  GstMapInfo map;
  if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    count_packet(source, map.data, map.size);
    gst_buffer_unmap(buffer, &map);
  }
  if (!source->reports || source->multicast)
    return GST_PAD_PROBE_OK;
  GstNetAddressMeta *meta = gst_buffer_get_net_address_meta(buffer);
  if (!meta || !G_IS_INET_SOCKET_ADDRESS(meta->addr))
    return GST_PAD_PROBE_OK;
  GInetSocketAddress *from = G_INET_SOCKET_ADDRESS(meta->addr);
  gchar *host = g_inet_address_to_string(g_inet_socket_address_get_address(from));
  gchar *peer = g_strdup_printf("%s:%u", host, g_inet_socket_address_get_port(from));
  g_mutex_lock(&source->lock);
  const gboolean changed = g_strcmp0(peer, source->peer) != 0;
  if (changed) {
    g_free(source->peer);
    source->peer = g_strdup(peer);
  }
  g_mutex_unlock(&source->lock);
  if (changed) {
    /* The sender sends and takes its RTCP on the socket its stream comes
     * from. */
    g_signal_emit_by_name(source->reports, "clear");
    g_signal_emit_by_name(source->reports, "add", host, (gint)g_inet_socket_address_get_port(from));
  }
  g_free(peer);
  g_free(host);
  return GST_PAD_PROBE_OK;
}

static GstPadProbeReturn packet_decrypted(GstPad *pad, GstPadProbeInfo *info, gpointer data) {
  (void)pad, (void)info;
  Source *source = data;
  g_atomic_int_set(&source->awaiting, FALSE);
  g_atomic_int_inc(&source->decrypted);
  source->last_decrypted_us = g_get_monotonic_time();
  return GST_PAD_PROBE_OK;
}

/* A new sender (SSRC) of the source: every one goes through the funnel,
 * so a restarted sender plays as soon as its first packets are due. */
static void rtpbin_pad_added(GstElement *rtpbin, GstPad *pad, gpointer data) {
  (void)rtpbin;
  Source *source = data;
  if (!g_str_has_prefix(GST_PAD_NAME(pad), "recv_rtp_src_"))
    return;
  GstPad *input = gst_element_request_pad_simple(source->funnel, "sink_%u");
  if (gst_pad_link(pad, input) != GST_PAD_LINK_OK)
    GST_WARNING("Source %s: cannot play stream %s", source->name, GST_PAD_NAME(pad));
  g_object_set_data_full(G_OBJECT(pad), "funnel-pad", input, gst_object_unref);
}

static void rtpbin_pad_removed(GstElement *rtpbin, GstPad *pad, gpointer data) {
  (void)rtpbin;
  Source *source = data;
  GstPad *input = g_object_get_data(G_OBJECT(pad), "funnel-pad");
  if (input)
    gst_element_release_request_pad(source->funnel, input);
}

static void source_free(gpointer data) {
  Source *source = data;
  if (source->bin) {
    (void)gst_element_set_state(source->bin, GST_STATE_NULL);
    GstPad *out = gst_element_get_static_pad(source->bin, "src");
    gst_pad_unlink(out, source->mixer_pad);
    gst_object_unref(out);
    gst_element_release_request_pad(receiver.mixer, source->mixer_pad);
    gst_object_unref(source->mixer_pad);
    gst_bin_remove(GST_BIN(receiver.pipeline), source->bin);
  }
  gst_clear_buffer(&source->key);
  g_mutex_clear(&source->lock);
  g_free(source->peer);
  g_free(source->clock_id);
  g_free(source->name);
  g_free(source);
}

/* The tail every source shares: conversion to the mix, volume, ghost pad. */
static GstElement *add_tail(Source *source, const NetsrcSettings *src) {
  GstElement *convert = rtp_audio_add(source->bin, "audioconvert", NULL);
  GstElement *resample = rtp_audio_add(source->bin, "audioresample", NULL);
  GstElement *filter = rtp_audio_add(source->bin, "capsfilter", NULL);
  source->volume = rtp_audio_add(source->bin, "volume", "volume");
  if (!convert || !resample || !filter || !source->volume)
    return NULL;
  g_object_set(filter, "caps", receiver.mix_caps, NULL);
  g_object_set(source->volume, "volume", source_gain(src), NULL);
  if (!gst_element_link_many(convert, resample, filter, source->volume, NULL))
    return NULL;
  GstPad *out = gst_element_get_static_pad(source->volume, "src");
  gst_element_add_pad(source->bin, gst_ghost_pad_new("src", out));
  gst_object_unref(out);
  return convert;
}

static gboolean build_local(Source *source, const NetsrcSettings *src) {
  GstElement *capture = rtp_audio_add(source->bin, "alsasrc", "capture");
  GstElement *tail = add_tail(source, src);
  if (!capture || !tail)
    return FALSE;
  g_object_set(capture, "device", src->alsa_device, "buffer-time", (gint64)LOCAL_BUFFER_TIME_US,
               "latency-time", (gint64)LOCAL_PERIOD_TIME_US, NULL);
  return gst_element_link(capture, tail);
}

static GstElement *add_udpsrc(Source *source, const NetsrcSettings *src, const char *name,
                              gint port, GstCaps *caps) {
  GstElement *udp = rtp_audio_add(source->bin, "udpsrc", name);
  if (!udp)
    return NULL;
  g_object_set(udp, "port", port, "caps", caps, NULL);
  if (src->multicast) {
    g_object_set(udp, "address", src->multicast, NULL);
    if (src->multicast_iface)
      g_object_set(udp, "multicast-iface", src->multicast_iface, NULL);
  }
  return udp;
}

static gboolean build_network(Source *source, const NetsrcSettings *src) {
  const RtpAudioEncoding *encoding = rtp_audio_encoding(src->encoding_name);
  GstCaps *caps = gst_caps_new_simple(
      source->protect ? "application/x-srtp" : (src->caps_type ? src->caps_type : "application/x-rtp"),
      "media", G_TYPE_STRING, src->media ? src->media : "audio", "clock-rate", G_TYPE_INT,
      src->clock_rate, "encoding-name", G_TYPE_STRING, encoding->encoding_name, "payload",
      G_TYPE_INT, src->payload, NULL);
  if (src->channels > 0)
    gst_caps_set_simple(caps, "channels", G_TYPE_INT, src->channels, NULL);
  GstElement *rtp = add_udpsrc(source, src, "rtp-source", src->port, caps);
  gst_caps_unref(caps);
  source->rtpbin = rtp_audio_add(source->bin, "rtpbin", "rtpbin");
  source->funnel = rtp_audio_add(source->bin, "funnel", NULL);
  GstElement *depayloader = rtp_audio_add(source->bin, encoding->depayloader, NULL);
  GstElement *decoder = encoding->decoder ? rtp_audio_add(source->bin, encoding->decoder, NULL) : NULL;
  GstElement *decrypt = source->protect ? rtp_audio_add(source->bin, "srtpdec", "srtpdec") : NULL;
  GstElement *tail = add_tail(source, src);
  if (!rtp || !source->rtpbin || !source->funnel || !depayloader ||
      (encoding->decoder && !decoder) || (source->protect && !decrypt) || !tail)
    return FALSE;

  g_object_set(source->rtpbin, "latency", (guint)src->jitterbuffer_latency, "autoremove", TRUE,
               "do-lost", TRUE, "ntp-sync", src->do_time_sync && src->expect_rtcp, NULL);
  gst_util_set_object_arg(G_OBJECT(source->rtpbin), "ntp-time-source", "clock-time");
  g_signal_connect(source->rtpbin, "pad-added", G_CALLBACK(rtpbin_pad_added), source);
  g_signal_connect(source->rtpbin, "pad-removed", G_CALLBACK(rtpbin_pad_removed), source);

  GstPad *pad = gst_element_get_static_pad(rtp, "src");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, packet_arrived, source, NULL);
  gst_object_unref(pad);

  if (source->protect) {
    g_signal_connect(decrypt, "request-key", G_CALLBACK(request_key), source);
    pad = gst_element_get_static_pad(decrypt, "rtp_src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, packet_decrypted, source, NULL);
    gst_object_unref(pad);
    if (!rtp_audio_link(rtp, "src", decrypt, "rtp_sink") ||
        !rtp_audio_link(decrypt, "rtp_src", source->rtpbin, "recv_rtp_sink_0"))
      return FALSE;
  } else if (!rtp_audio_link(rtp, "src", source->rtpbin, "recv_rtp_sink_0")) {
    return FALSE;
  }
  /* RFC 3550 source validation: a new sender plays after two packets in
   * sequence, or at once. */
  GstElement *session = NULL;
  g_signal_emit_by_name(source->rtpbin, "get-session", 0u, &session);
  if (session) {
    g_object_set(session, "probation", src->validate_src_id ? 2u : 0u, NULL);
    gst_object_unref(session);
  }

  GstElement *rtcp = NULL;
  if (src->expect_rtcp) {
    caps = gst_caps_new_empty_simple(source->protect ? "application/x-srtcp" : "application/x-rtcp");
    rtcp = add_udpsrc(source, src, "rtcp-source", src->port + 1, caps);
    gst_caps_unref(caps);
    if (!rtcp)
      return FALSE;
    if (source->protect ? !rtp_audio_link(rtcp, "src", decrypt, "rtcp_sink") ||
                              !rtp_audio_link(decrypt, "rtcp_src", source->rtpbin, "recv_rtcp_sink_0")
                        : !rtp_audio_link(rtcp, "src", source->rtpbin, "recv_rtcp_sink_0"))
      return FALSE;
  }
  if (src->send_rtcp) {
    /* Reports leave from the source's own port: the socket must exist
     * before the sink starts. */
    GstElement *socket_owner = rtcp ? rtcp : rtp;
    if (gst_element_set_state(socket_owner, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
      GST_ERROR("Source %s: cannot receive on UDP port %d", source->name,
                rtcp ? src->port + 1 : src->port);
      return FALSE;
    }
    GSocket *socket = NULL;
    g_object_get(socket_owner, "used-socket", &socket, NULL);
    source->reports = rtp_audio_add(source->bin, "multiudpsink", "reports");
    if (!source->reports)
      return FALSE;
    /* The socket has joined the group already. */
    g_object_set(source->reports, "socket", socket, "close-socket", FALSE, "sync", FALSE,
                 "async", FALSE, "auto-multicast", FALSE, NULL);
    if (socket)
      g_object_unref(socket);
    source->multicast = src->multicast != NULL;
    if (src->multicast) {
      gchar *group = g_strdup_printf("%s:%d", src->multicast, src->port + 1);
      g_object_set(source->reports, "clients", group, NULL);
      g_free(group);
    }
    GstElement *encrypt = NULL;
    if (source->protect) {
      encrypt = rtp_audio_add(source->bin, "srtpenc", "srtpenc");
      if (!encrypt)
        return FALSE;
      gst_util_set_object_arg(G_OBJECT(encrypt), "rtp-auth", "hmac-sha1-80");
      gst_util_set_object_arg(G_OBJECT(encrypt), "rtcp-auth", "hmac-sha1-80");
      g_object_set(encrypt, "key", source->key, "rtp-cipher", source->cipher, "rtcp-cipher",
                   source->cipher, NULL);
    }
    if (encrypt ? !rtp_audio_link(source->rtpbin, "send_rtcp_src_0", encrypt, "rtcp_sink_0") ||
                      !rtp_audio_link(encrypt, "rtcp_src_0", source->reports, "sink")
                : !rtp_audio_link(source->rtpbin, "send_rtcp_src_0", source->reports, "sink"))
      return FALSE;
  }

  return decoder ? gst_element_link_many(source->funnel, depayloader, decoder, tail, NULL)
                 : gst_element_link_many(source->funnel, depayloader, tail, NULL);
}

/* Builds the source's branch and starts it playing into the mixer. */
static gboolean start_source(const NetsrcSettings *src) {
  if (!ensure_clock(clock_id_of(src)))
    return FALSE;
  Source *source = g_new0(Source, 1);
  g_mutex_init(&source->lock);
  source->name = g_strdup(src->name);
  source->clock_id = g_strdup(clock_id_of(src));
  source->prio = src->prio;
  source->is_local = src->is_local;
  source->clock_rate = src->clock_rate;
  source->protect = !src->is_local && src->srtp_key;
  g_hash_table_insert(receiver.sources, source->name, source);
  if (source->protect) {
    source->key = parse_srtp_string_to_buffer(src->srtp_key);
    source->cipher = cipher_type(src->srtp_key);
    if (!source->key)
      return FALSE;
  }
  gchar *bin_name = g_strconcat("source-", src->name, NULL);
  source->bin = gst_bin_new(bin_name);
  g_free(bin_name);
  gst_bin_add(GST_BIN(receiver.pipeline), source->bin);
  source->mixer_pad = gst_element_request_pad_simple(receiver.mixer, "sink_%u");
  if (!(src->is_local ? build_local(source, src) : build_network(source, src)))
    return FALSE;
  GstPad *out = gst_element_get_static_pad(source->bin, "src");
  const gboolean linked = gst_pad_link(out, source->mixer_pad) == GST_PAD_LINK_OK;
  gst_object_unref(out);
  /* At start the pipeline is still in NULL, which would close the socket
   * the reports use; it takes the branch along when it starts. */
  if (!linked || (GST_STATE(receiver.pipeline) != GST_STATE_NULL &&
                  !gst_element_sync_state_with_parent(source->bin))) {
    GST_ERROR("Source %s cannot start", src->name);
    return FALSE;
  }
  if (src->is_local)
    GST_INFO("Source %s: playing ALSA device %s", src->name, src->alsa_device);
  else
    GST_INFO("Source %s: %s on UDP port %d%s%s, jitter buffer %d ms, clock \"%s\"", src->name,
             src->encoding_name, src->port, src->multicast ? ", group " : "",
             src->multicast ? src->multicast : "", src->jitterbuffer_latency, source->clock_id);
  return TRUE;
}

static void stop_source(const char *name) {
  GST_INFO("Source %s: stopped", name);
  g_hash_table_remove(receiver.sources, name);
}

/* ---- pipeline ---- */

/* The enabled source first in "Prio", else the first source overall. */
static const NetsrcSettings *lead_source(const NetrecvConf *conf) {
  const NetsrcSettings *lead = NULL;
  for (int enabled = 1; enabled >= 0 && !lead; --enabled)
    for (guint32 i = 0; i < conf->n_sources; ++i) {
      const NetsrcSettings *src = &conf->sources[i];
      if ((!enabled || src->enabled) && (!lead || src->prio < lead->prio))
        lead = src;
    }
  return lead;
}

/* The mix of sources that have nothing to play is a gap buffer; a sink
 * that plays nothing but gaps for a while (a sender that stopped, a
 * receiver that waits for its first packets) can come back from them
 * late and stutter for seconds (an ALSA device through the pulse plugin
 * does). It gets the same silence as plain samples. */
static GstPadProbeReturn fill_gap(GstPad *pad, GstPadProbeInfo *info, gpointer data) {
  (void)pad, (void)data;
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_GAP))
    return GST_PAD_PROBE_OK;
  buffer = gst_buffer_make_writable(buffer);
  GST_BUFFER_FLAG_UNSET(buffer, GST_BUFFER_FLAG_GAP);
  GstMapInfo map;
  if (gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
    memset(map.data, 0, map.size); /* silence in the mix's S32LE */
    gst_buffer_unmap(buffer, &map);
  }
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  return GST_PAD_PROBE_OK;
}

static gboolean build_pipeline(void) {
  const NetrecvConf *conf = receiver.conf;
  const NetsrcSettings *lead = lead_source(conf);
  receiver.pipeline = gst_pipeline_new("netrecv");
  /* A network source's jitter buffer, and with it its latency, appears
   * only with the first packet: until then the mixer would see no live
   * source, wait for data and then send everything since the start at
   * once, late. It runs on the clock from the start instead. */
  receiver.mixer =
      gst_element_factory_make_full("audiomixer", "name", "mixer", "force-live", TRUE, NULL);
  if (receiver.mixer)
    gst_bin_add(GST_BIN(receiver.pipeline), receiver.mixer);
  else
    GST_ERROR("GStreamer element audiomixer is not installed");
  GstElement *filter = rtp_audio_add(receiver.pipeline, "capsfilter", "mix-caps");
  GstElement *convert = rtp_audio_add(receiver.pipeline, "audioconvert", NULL);
  GstElement *sink = rtp_audio_add(receiver.pipeline, "alsasink", "sink");
  if (!receiver.mixer || !filter || !convert || !sink)
    return FALSE;

  const gboolean network_lead = lead && !lead->is_local;
  receiver.mix_caps = gst_caps_new_simple(
      "audio/x-raw", "format", G_TYPE_STRING, "S32LE", "layout", G_TYPE_STRING, "interleaved",
      "rate", G_TYPE_INT, network_lead ? lead->clock_rate : 48000, "channels", G_TYPE_INT,
      network_lead ? lead->channels : 2, NULL);
  g_object_set(filter, "caps", receiver.mix_caps, NULL);
  /* The largest latency of any source, so that a source enabled later
   * fits without a change of the sink's timing; and at least what the
   * jitter buffers, the mixer and the sink need, known before the first
   * packet: a latency raised while playing makes the sink skip. */
  GstClockTime upstream = LOCAL_PERIOD_TIME_US * GST_USECOND;
  for (guint32 i = 0; i < conf->n_sources; ++i) {
    const NetsrcSettings *src = &conf->sources[i];
    receiver.latency = MAX(receiver.latency, (GstClockTime)MAX(src->pipeline_latency, 0));
    upstream = MAX(upstream, (GstClockTime)MAX(src->jitterbuffer_latency, 0) * GST_MSECOND);
  }
  const GstClockTime before_sink = upstream + MIX_SLACK_NS + MIX_DURATION_NS + SINK_DEADLINE_NS;
  const GstClockTime room = receiver.latency > before_sink ? receiver.latency - before_sink : 0;
  const gint64 period_us = CLAMP((gint64)(room / GST_USECOND) / (SINK_PERIODS + 1),
                                 SINK_PERIOD_MIN_US, SINK_PERIOD_MAX_US);

  g_object_set(sink, "device", conf->sink_device, "sync", network_lead ? lead->sync_audio : TRUE,
               "buffer-time", period_us * SINK_PERIODS, "latency-time", period_us,
               "processing-deadline", (guint64)SINK_DEADLINE_NS, NULL);
  g_object_set(receiver.mixer, "output-buffer-duration", (guint64)MIX_DURATION_NS, "latency",
               (guint64)MIX_SLACK_NS, NULL);
  if (!gst_element_link_many(receiver.mixer, filter, convert, sink, NULL))
    return FALSE;
  GstPad *mixed = gst_element_get_static_pad(receiver.mixer, "src");
  gst_pad_add_probe(mixed, GST_PAD_PROBE_TYPE_BUFFER, fill_gap, NULL, NULL);
  gst_object_unref(mixed);

  /* The mixer's timing is set from the start for the slowest source,
   * not learnt from the first jitter buffer that appears. */
  g_object_set(receiver.mixer, "min-upstream-latency", (guint64)upstream, NULL);
  const GstClockTime needed = before_sink + (SINK_PERIODS + 1) * period_us * GST_USECOND;
  gst_pipeline_set_latency(GST_PIPELINE(receiver.pipeline), MAX(receiver.latency, needed));
  GST_INFO("Sink: buffer %.1f ms in periods of %.1f ms, latency %.1f ms",
           period_us * SINK_PERIODS / 1e3, period_us / 1e3, MAX(receiver.latency, needed) / 1e6);

  receiver.sink_clock_id = g_strdup(lead ? clock_id_of(lead) : "");
  ClockState *clock = ensure_clock(receiver.sink_clock_id);
  if (!clock)
    return FALSE;
  gst_pipeline_use_clock(GST_PIPELINE(receiver.pipeline), clock->clock);

  for (guint32 i = 0; i < conf->n_sources; ++i)
    if (conf->sources[i].enabled && !start_source(&conf->sources[i]))
      return FALSE;
  return TRUE;
}

/* The profile's pipeline-latency is the sink's latency when the elements
 * need no more; GStreamer would take a configured latency below their
 * minimum as it stands and play every buffer late, so the minimum is
 * taken then. */
static void update_latency(void) {
  GstQuery *query = gst_query_new_latency();
  if (gst_element_query(receiver.pipeline, query)) {
    gboolean live = FALSE;
    GstClockTime min = 0, max = 0;
    gst_query_parse_latency(query, &live, &min, &max);
    const GstClockTime latency = MAX(min, gst_pipeline_get_latency(GST_PIPELINE(receiver.pipeline)));
    if (latency != gst_pipeline_get_latency(GST_PIPELINE(receiver.pipeline))) {
      if (latency > receiver.latency)
        GST_WARNING("The elements need %.1f ms of latency, more than the profile's %.1f ms",
                    latency / 1e6, receiver.latency / 1e6);
      gst_pipeline_set_latency(GST_PIPELINE(receiver.pipeline), latency);
    }
  }
  gst_query_unref(query);
  (void)gst_bin_recalculate_latency(GST_BIN(receiver.pipeline));
}

static gboolean bus_message(GstBus *bus, GstMessage *message, gpointer data) {
  (void)bus, (void)data;
  rtp_audio_bus_fault(receiver.ctx, message);
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ELEMENT &&
      gst_message_has_name(message, "gst-netclock-statistics"))
    clock_observed(GST_MESSAGE_SRC(message));
  else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_LATENCY)
    update_latency();
  return G_SOURCE_CONTINUE;
}

static gboolean start_receiver(SuperContext *ctx) {
  GST_CAT_DEFAULT = tamberlo;
  receiver.ctx = ctx;
  receiver.conf = g_new0(NetrecvConf, 1);
  json_t *error = netrecv_conf_read_json(ctx->settings, receiver.conf);
  if (error) {
    GST_ERROR("%s", json_string_value(json_object_get(error, "error")));
    json_decref(error);
    ctx->exit_code = 1;
    return FALSE;
  }
  create_status_path(ctx, ctx->name);
  receiver.clocks = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, clock_state_free);
  receiver.sources = g_hash_table_new_full(g_str_hash, g_str_equal, NULL, source_free);

  /* What fails here (a clock server name that does not resolve, a port
   * in use, a device missing) may be there at the next start. */
  ctx->exit_code = 75;
  if (!build_pipeline())
    return FALSE;
  GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(receiver.pipeline));
  receiver.bus_watch = gst_bus_add_watch(bus, bus_message, NULL);
  gst_object_unref(bus);
  /* A pipeline that starts on a network clock before its first
   * synchronisation sees the clock jump at that moment; the mixer, timed
   * on the clock from the start, then finds every packet late. */
  const ClockState *sink_clock = g_hash_table_lookup(receiver.clocks, receiver.sink_clock_id);
  if (!gst_clock_wait_for_sync(sink_clock->clock, CLOCK_SYNC_BOUND_NS))
    GST_WARNING("Clock \"%s\" is not synchronised after %d s; playing on it all the same",
                receiver.sink_clock_id, (int)(CLOCK_SYNC_BOUND_NS / GST_SECOND));
  if (gst_element_set_state(receiver.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    rtp_audio_log_pending_errors(receiver.pipeline);
    GST_ERROR("Cannot start playing on %s", receiver.conf->sink_device);
    return FALSE;
  }
  ctx->exit_code = 0;
  GST_INFO("Playing %u sources on %s, clock \"%s\"", g_hash_table_size(receiver.sources),
           receiver.conf->sink_device, receiver.sink_clock_id);
  return TRUE;
}

/* ---- run-time changes ---- */

/* The members of a playing source that change without a restart. */
static const char *const runtime_source_keys[] = {"Volume", "Mute", "Enabled"};

static gboolean equal_without(json_t *a, json_t *b, const char *const *keys, gsize n_keys) {
  json_t *a_rest = json_deep_copy(a);
  json_t *b_rest = json_deep_copy(b);
  for (gsize i = 0; i < n_keys; ++i) {
    (void)json_object_del(a_rest, keys[i]);
    (void)json_object_del(b_rest, keys[i]);
  }
  const gboolean equal = json_equal(a_rest, b_rest);
  json_decref(a_rest);
  json_decref(b_rest);
  return equal;
}

/* TRUE when the new settings can be applied to the running pipeline. */
static gboolean applicable(json_t *old_settings, json_t *new_settings, const NetrecvConf *conf) {
  static const char *const sources_key[] = {"Sources"};
  if (!equal_without(old_settings, new_settings, sources_key, 1))
    return FALSE;
  json_t *old_sources = json_object_get(old_settings, "Sources");
  json_t *new_sources = json_object_get(new_settings, "Sources");
  GHashTableIter iter;
  gpointer name, value;
  g_hash_table_iter_init(&iter, receiver.sources);
  while (g_hash_table_iter_next(&iter, &name, &value)) {
    const NetsrcSettings *src = find_settings(conf, name);
    if (src && src->enabled &&
        !equal_without(json_object_get(old_sources, name), json_object_get(new_sources, name),
                       runtime_source_keys, G_N_ELEMENTS(runtime_source_keys)))
      return FALSE;
  }
  for (guint32 i = 0; i < conf->n_sources; ++i) {
    const NetsrcSettings *src = &conf->sources[i];
    if (src->enabled && !g_hash_table_contains(receiver.sources, src->name) &&
        (GstClockTime)MAX(src->pipeline_latency, 0) > receiver.latency)
      return FALSE;
  }
  return TRUE;
}

static gboolean apply_receiver(SuperContext *ctx, json_t *new_settings) {
  NetrecvConf *conf = g_new0(NetrecvConf, 1);
  json_t *error = netrecv_conf_read_json(new_settings, conf);
  if (error || !applicable(ctx->settings, new_settings, conf)) {
    json_decref(error);
    netrecv_conf_destroy(conf);
    return FALSE;
  }
  NetrecvConf *old_conf = receiver.conf;
  receiver.conf = conf; /* the clocks of new sources come from here */

  GPtrArray *stopping = g_ptr_array_new_with_free_func(g_free);
  GHashTableIter iter;
  gpointer name, value;
  g_hash_table_iter_init(&iter, receiver.sources);
  while (g_hash_table_iter_next(&iter, &name, &value)) {
    const NetsrcSettings *src = find_settings(conf, name);
    Source *source = value;
    if (!src || !src->enabled) {
      g_ptr_array_add(stopping, g_strdup(name));
      continue;
    }
    g_object_set(source->volume, "volume", source_gain(src), NULL);
    GST_INFO("Source %s: volume %.1f dB%s", src->name, src->volume, src->mute ? ", muted" : "");
  }
  for (guint i = 0; i < stopping->len; ++i)
    stop_source(g_ptr_array_index(stopping, i));
  g_ptr_array_unref(stopping);

  gboolean started = TRUE;
  for (guint32 i = 0; i < conf->n_sources && started; ++i)
    if (conf->sources[i].enabled && !g_hash_table_contains(receiver.sources, conf->sources[i].name))
      started = start_source(&conf->sources[i]);
  netrecv_conf_destroy(old_conf);
  if (!started) {
    /* The settings are valid; what failed may work at the next start. */
    ctx->exit_code = 75;
    g_main_loop_quit(ctx->loop);
  }
  return TRUE;
}

/* ---- status ---- */

static json_t *clock_status(const char *id) {
  static const char *const types[] = {"system", "gstnet", "ntp", "ptp"};
  const ClockState *state = g_hash_table_lookup(receiver.clocks, id);
  const Netclock *description = g_hash_table_lookup(receiver.conf->clocks, id);
  json_t *status = json_pack("{s:s, s:b}", "Id", id, "Sink", g_strcmp0(id, receiver.sink_clock_id) == 0);
  if (description && description->type >= 0 && description->type <= 3)
    json_object_set_new(status, "Type", json_string(types[description->type]));
  json_object_set_new(status, "Synchronised", json_boolean(state && clock_synchronised(state)));
  return status;
}

/* RFC 3550's count of lost packets and interarrival jitter, kept by the
 * receiving thread from the RTP headers (clear text with SRTP too) of the
 * stream's current sender: asking the RTP session from the main loop
 * would take locks that its streaming threads need. */
static void count_packet(Source *source, const guint8 *rtp, gsize size) {
  if (size < 12 || (rtp[0] >> 6) != 2)
    return;
  const guint16 seq = GST_READ_UINT16_BE(rtp + 2);
  const guint32 timestamp = GST_READ_UINT32_BE(rtp + 4);
  const guint32 ssrc = GST_READ_UINT32_BE(rtp + 8);
  const gint64 arrival = g_get_monotonic_time() * source->clock_rate / G_USEC_PER_SEC;
  RtpCount *count = &source->count;
  if (!count->started || ssrc != count->ssrc) {
    /* A new sender: its counts start again; what the old one lost stays. */
    count->lost_before += count->started ? MAX(count->expected - count->received, 0) : 0;
    count->started = TRUE;
    count->ssrc = ssrc;
    count->base = seq;
    count->max = seq;
    count->cycles = 0;
    count->received = 0;
    count->jitter = 0.0;
    count->transit = arrival - timestamp;
  }
  const guint16 delta = (guint16)(seq - count->max);
  if (delta < 0x8000) {
    if (seq < count->max)
      count->cycles += 0x10000;
    count->max = seq;
  }
  count->received++;
  count->expected = (gint64)count->cycles + count->max - count->base + 1;
  const gint64 transit = arrival - timestamp;
  const gint64 d = ABS(transit - count->transit);
  count->transit = transit;
  count->jitter += ((gdouble)d - count->jitter) / 16.0;
  g_atomic_int_set(&source->lost, (gint)(count->lost_before + MAX(count->expected - count->received, 0)));
  g_atomic_int_set(&source->jitter_us,
                   (gint)(count->jitter * G_USEC_PER_SEC / MAX(source->clock_rate, 1)));
}

static const char *source_state(const Source *source) {
  if (!source)
    return "disabled";
  if (source->is_local)
    return "playing";
  const gint64 now = g_get_monotonic_time();
  if (!source->received || now - source->last_packet_us > SOURCE_QUIET_US)
    return "waiting";
  if (source->protect && (!source->decrypted || now - source->last_decrypted_us > SOURCE_QUIET_US))
    return "not authenticated";
  return "playing";
}

static json_t *source_status(const NetsrcSettings *src) {
  const Source *source = g_hash_table_lookup(receiver.sources, src->name);
  json_t *entry = json_pack("{s:s, s:i, s:b, s:s, s:b, s:f, s:b}", "Name", src->name, "Prio",
                            src->prio, "Enabled", src->enabled, "State", source_state(source),
                            "Local", src->is_local, "Volume", src->volume, "Mute", src->mute);
  json_object_set_new(entry, "Clock", clock_status(clock_id_of(src)));
  if (src->is_local) {
    json_object_set_new(entry, "AlsaDevice", json_string(src->alsa_device));
    return entry;
  }
  json_object_set_new(entry, "Port", json_integer(src->port));
  if (src->multicast)
    json_object_set_new(entry, "Multicast", json_string(src->multicast));
  if (src->multicast_iface)
    json_object_set_new(entry, "MulticastIface", json_string(src->multicast_iface));
  json_object_set_new(entry, "Encoding", json_string(src->encoding_name));
  const gint received = source ? g_atomic_int_get(&source->received) : 0;
  json_object_set_new(entry, "PacketsReceived", json_integer(received));
  json_object_set_new(entry, "PacketsLost", json_integer(source ? g_atomic_int_get(&source->lost) : 0));
  json_object_set_new(entry, "Jitter",
                      json_real(source ? g_atomic_int_get(&source->jitter_us) / 1000.0 : 0.0));
  const gboolean protect = src->srtp_key != NULL;
  json_t *srtp = json_pack("{s:b}", "Enabled", protect);
  if (protect) {
    json_object_set_new(srtp, "Cipher", json_string(rtp_audio_cipher_nick(cipher_type(src->srtp_key))));
    /* Packets the decoder refused: failed authentication (or replays).
     * The one it is deciding on now is not counted: the difference of
     * the counters took it for refused while it crossed the decoder. */
    gint refused = source ? g_atomic_int_get(&source->refused) : 0;
    if (source && g_atomic_int_get(&source->awaiting) &&
        g_get_monotonic_time() - source->last_packet_us > SOURCE_DECIDED_US)
      refused++;
    json_object_set_new(srtp, "AuthFailures", json_integer(refused));
  }
  json_object_set_new(entry, "SRTP", srtp);
  return entry;
}

static gint by_prio(gconstpointer a, gconstpointer b) {
  const NetsrcSettings *x = *(const NetsrcSettings *const *)a;
  const NetsrcSettings *y = *(const NetsrcSettings *const *)b;
  return x->prio < y->prio ? -1 : x->prio > y->prio;
}

static void write_status(SuperContext *ctx) {
  GPtrArray *order = g_ptr_array_new();
  for (guint32 i = 0; i < receiver.conf->n_sources; ++i)
    g_ptr_array_add(order, &receiver.conf->sources[i]);
  g_ptr_array_sort(order, by_prio);
  json_t *sources = json_array();
  for (guint i = 0; i < order->len; ++i)
    json_array_append_new(sources, source_status(g_ptr_array_index(order, i)));
  g_ptr_array_unref(order);
  const GstClockTime latency = gst_pipeline_get_latency(GST_PIPELINE(receiver.pipeline));
  json_t *status = json_pack("{s:{s:s, s:o, s:f, s:f}, s:o}", "Sink", "AlsaDevice",
                             receiver.conf->sink_device, "Clock",
                             clock_status(receiver.sink_clock_id), "Latency",
                             GST_CLOCK_TIME_IS_VALID(latency) ? latency / 1e6 : 0.0,
                             "ProfileLatency", receiver.latency / 1e6, "Sources", sources);
  write_status_file(ctx, status);
  json_decref(status);
}

int main(int argc, char **argv) {
  SuperContext *ctx = g_new0(SuperContext, 1);
  ctx->name = "netrecv";
  ctx->validate = validate_receiver;
  ctx->start = start_receiver;
  ctx->apply = apply_receiver;
  ctx->sig_usr_2 = write_status;

  int code = supermain(ctx, argc, argv);
  /* A pipeline still closing (a local source's capture) stays as it is,
   * with its sources. */
  if (!receiver.pipeline ||
      rtp_audio_stop_pipeline(receiver.pipeline, receiver.conf ? receiver.conf->sink_device : "")) {
    g_clear_pointer(&receiver.sources, g_hash_table_destroy);
    gst_clear_object(&receiver.pipeline);
  }
  g_clear_handle_id(&receiver.bus_watch, g_source_remove);
  g_clear_pointer(&receiver.clocks, g_hash_table_destroy);
  gst_clear_caps(&receiver.mix_caps);
  g_free(receiver.sink_clock_id);
  g_clear_pointer(&receiver.conf, netrecv_conf_destroy);
  super_context_destroy(ctx);
  g_free(ctx);
  return code;
}
