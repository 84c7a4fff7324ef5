/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A sender service: captures audio from one ALSA device and sends it as
 * one RTP stream, SRTP-protected when the settings have a key, to every
 * sink of the settings, on the clock of the settings.
 *
 *   alsasrc ! audioconvert ! audioresample ! AUDIO-CAPS ! valve
 *     [! encoder] ! payloader ! RTP-CAPS ! rtpbin [! srtpenc] ! multiudpsink
 *   rtpbin RTCP [! srtpenc] ! multiudpsink (each sink's port + 1)
 *   udpsrc (receiver reports) [! srtpdec] ! rtpbin
 *
 * RTP, RTCP and the receivers' reports share one socket, so that receivers
 * answer to the address the stream comes from. "Enabled" and, with
 * "EnabledByAction", the presence of the activation file open the valve;
 * a closed valve keeps capturing and sends nothing. "Enabled",
 * "EnabledByAction", "QoS" and "Sinks" are applied at run time; any other
 * change makes the runtime restart the service. SIGUSR2 writes the status
 * file. */
#include <tamberlo.h>

#include <string.h>

#include <gst/net/net.h>

#include "../rtp-audio.h"
#include "netsend-checks.h"

GstDebugCategory *GST_CAT_DEFAULT = NULL;

#define RTP_HEADER_BYTES 12
/* A network clock that has not reported an observation for this long is
 * shown as not synchronised: its server is gone or unreachable. */
#define CLOCK_STALE_US (5 * G_USEC_PER_SEC)

typedef struct {
  SuperContext *ctx;
  NetsendConf conf; /* read from ctx->settings, borrows from it */
  GstElement *pipeline;
  GstElement *valve;
  GstElement *rtpbin;
  GstElement *rtp_sink;
  GstElement *rtcp_sink;
  GstClock *clock;
  GstBuffer *key;
  GSocket *socket;
  GFileMonitor *activation;
  gboolean activated;
  guint bus_watch;
  gint64 clock_observed_us; /* last statistics message of a network clock */
} Sender;

static Sender sender;

/* ---- settings ---- */

/* The validate callback: the library's reader, then the sender's own
 * checks, the same ones its start relies on. */
static json_t *validate_sender(json_t *settings) {
  json_t *error = validate_netsend_conf(settings);
  if (error)
    return error;
  return rtp_audio_validation_error(netsend_service_check(settings));
}

static gboolean sending(void) {
  return sender.conf.enabled && (!sender.conf.enabled_by_action || sender.activated);
}

static const char *state_text(void) {
  if (!sender.conf.enabled)
    return "disabled";
  if (sender.conf.enabled_by_action && !sender.activated)
    return "waiting for activation";
  return "sending";
}

static void update_valve(void) {
  gboolean was_dropping = FALSE;
  g_object_get(sender.valve, "drop", &was_dropping, NULL);
  if (was_dropping == !sending())
    return;
  g_object_set(sender.valve, "drop", !sending(), NULL);
  GST_INFO("Sending %s (%s)", sending() ? "started" : "stopped", state_text());
}

static void update_activation(void) {
  sender.activated = g_file_test(sender.ctx->activate_path, G_FILE_TEST_EXISTS);
  update_valve();
}

static void activation_changed(GFileMonitor *monitor, GFile *file, GFile *other,
                               GFileMonitorEvent event, gpointer data) {
  (void)monitor, (void)file, (void)other, (void)event, (void)data;
  update_activation();
}

/* "host:port" of every sink with the port moved by offset, comma-separated. */
static gchar *clients_text(gchar **sinks, gint offset) {
  GString *text = g_string_new(NULL);
  for (gsize i = 0; sinks && sinks[i]; ++i) {
    const char *colon = strrchr(sinks[i], ':');
    const gint port = (gint)g_ascii_strtoll(colon + 1, NULL, 10) + offset;
    g_string_append_printf(text, "%s%.*s:%d", i ? "," : "", (int)(colon - sinks[i]), sinks[i],
                           port);
  }
  return g_string_free(text, FALSE);
}

static void set_clients(void) {
  gchar *rtp = clients_text(sender.conf.sinks, 0);
  gchar *rtcp = clients_text(sender.conf.sinks, 1);
  g_object_set(sender.rtp_sink, "clients", rtp, NULL);
  g_object_set(sender.rtcp_sink, "clients", rtcp, NULL);
  g_free(rtp);
  g_free(rtcp);
}

static void set_dscp(gint qos) {
  /* -1 leaves the socket as it is; after a marked stream the default
   * mark is 0 again. */
  const gint dscp = qos < 0 ? 0 : qos;
  g_object_set(sender.rtp_sink, "qos-dscp", dscp, NULL);
  g_object_set(sender.rtcp_sink, "qos-dscp", dscp, NULL);
}

/* ---- pipeline ---- */

/* srtpdec asks for the key of every new receiver that reports. */
static GstCaps *request_key(GstElement *decoder, guint ssrc, gpointer data) {
  (void)decoder, (void)ssrc, (void)data;
  return rtp_audio_srtp_caps("application/x-srtcp", sender.key, cipher_type(sender.conf.srtp_key));
}

static GstCaps *rtp_caps(const NetsendConf *conf) {
  return gst_caps_new_simple(conf->caps_type ? conf->caps_type : "application/x-rtp", "media",
                             G_TYPE_STRING, conf->media ? conf->media : "audio", "encoding-name",
                             G_TYPE_STRING, conf->encoding_name, "clock-rate", G_TYPE_INT,
                             conf->clock_rate, "payload", G_TYPE_INT, conf->payload_type, NULL);
}

static gboolean build_pipeline(void) {
  const NetsendConf *conf = &sender.conf;
  const RtpAudioEncoding *encoding = rtp_audio_encoding(conf->encoding_name);
  sender.pipeline = gst_pipeline_new("netsend");

  GstElement *capture = rtp_audio_add(sender.pipeline, "alsasrc", "capture");
  GstElement *convert = rtp_audio_add(sender.pipeline, "audioconvert", NULL);
  GstElement *resample = rtp_audio_add(sender.pipeline, "audioresample", NULL);
  GstElement *audio_filter = rtp_audio_add(sender.pipeline, "capsfilter", "audio-caps");
  sender.valve = rtp_audio_add(sender.pipeline, "valve", "enable");
  GstElement *encoder = encoding->encoder ? rtp_audio_add(sender.pipeline, encoding->encoder, NULL) : NULL;
  GstElement *payloader = rtp_audio_add(sender.pipeline, encoding->payloader, "payloader");
  GstElement *rtp_filter = rtp_audio_add(sender.pipeline, "capsfilter", "rtp-caps");
  sender.rtpbin = rtp_audio_add(sender.pipeline, "rtpbin", "rtpbin");
  sender.rtp_sink = rtp_audio_add(sender.pipeline, "multiudpsink", "rtp-sink");
  sender.rtcp_sink = rtp_audio_add(sender.pipeline, "multiudpsink", "rtcp-sink");
  GstElement *reports = rtp_audio_add(sender.pipeline, "udpsrc", "rtcp-source");
  const gboolean protect = conf->srtp_key != NULL;
  GstElement *encrypt = protect ? rtp_audio_add(sender.pipeline, "srtpenc", "srtpenc") : NULL;
  GstElement *decrypt = protect ? rtp_audio_add(sender.pipeline, "srtpdec", "srtpdec") : NULL;
  if (!capture || !convert || !resample || !audio_filter || !sender.valve ||
      (encoding->encoder && !encoder) || !payloader || !rtp_filter || !sender.rtpbin ||
      !sender.rtp_sink || !sender.rtcp_sink || !reports || (protect && (!encrypt || !decrypt)))
    return FALSE;

  g_object_set(capture, "device", conf->alsa_device, "buffer-time", conf->alsasrc_buffer_time,
               "latency-time", conf->alsasrc_period_time, NULL);
  GstCaps *caps = gst_caps_from_string(conf->audio_caps);
  if (!caps) {
    GST_ERROR("The profile's audio-caps are not GStreamer caps");
    return FALSE;
  }
  g_object_set(audio_filter, "caps", caps, NULL);
  gst_caps_unref(caps);
  g_object_set(sender.valve, "drop", !sending(), NULL);

  /* Packets of exactly the profile's size: its duration is both the
   * shortest and the longest packet time. */
  const gint64 frame_bytes = (gint64)encoding->bytes_per_sample * conf->channels;
  const gint64 ptime =
      gst_util_uint64_scale(conf->rtp_packet_size / frame_bytes, GST_SECOND, conf->clock_rate);
  g_object_set(payloader, "pt", (guint)conf->payload_type, "mtu",
               (guint)(conf->rtp_packet_size + RTP_HEADER_BYTES), "min-ptime", ptime, "max-ptime",
               ptime, NULL);
  caps = rtp_caps(conf);
  g_object_set(rtp_filter, "caps", caps, NULL);
  gst_caps_unref(caps);

  /* Sender reports carry the pipeline clock's time: the shared clock. */
  gst_util_set_object_arg(G_OBJECT(sender.rtpbin), "ntp-time-source", "clock-time");

  GError *error = NULL;
  sender.socket = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM,
                               G_SOCKET_PROTOCOL_UDP, &error);
  GInetAddress *any = g_inet_address_new_any(G_SOCKET_FAMILY_IPV4);
  GSocketAddress *local = g_inet_socket_address_new(any, 0);
  const gboolean bound = sender.socket && g_socket_bind(sender.socket, local, FALSE, &error);
  g_object_unref(local);
  g_object_unref(any);
  if (!bound) {
    GST_ERROR("Cannot open a UDP socket: %s", error ? error->message : "unknown error");
    g_clear_error(&error);
    return FALSE;
  }
  /* A sender never joins the groups it sends to: both sinks share the
   * socket, and a second join of one group on it is refused. */
  g_object_set(sender.rtp_sink, "socket", sender.socket, "close-socket", FALSE, "sync", FALSE,
               "async", FALSE, "auto-multicast", FALSE, NULL);
  g_object_set(sender.rtcp_sink, "socket", sender.socket, "close-socket", FALSE, "sync", FALSE,
               "async", FALSE, "auto-multicast", FALSE, NULL);
  g_object_set(reports, "socket", sender.socket, "close-socket", FALSE, NULL);
  set_clients();
  if (conf->qos >= 0)
    set_dscp(conf->qos);

  caps = gst_caps_new_empty_simple(protect ? "application/x-srtcp" : "application/x-rtcp");
  g_object_set(reports, "caps", caps, NULL);
  gst_caps_unref(caps);

  if (!gst_element_link_many(capture, convert, resample, audio_filter, sender.valve, NULL) ||
      !(encoder ? gst_element_link_many(sender.valve, encoder, payloader, NULL)
                : gst_element_link(sender.valve, payloader)) ||
      !gst_element_link(payloader, rtp_filter) ||
      !rtp_audio_link(rtp_filter, "src", sender.rtpbin, "send_rtp_sink_0"))
    return FALSE;
  if (protect) {
    sender.key = parse_srtp_string_to_buffer(conf->srtp_key);
    if (!sender.key)
      return FALSE;
    const gint cipher = cipher_type(conf->srtp_key);
    gst_util_set_object_arg(G_OBJECT(encrypt), "rtp-auth", "hmac-sha1-80");
    gst_util_set_object_arg(G_OBJECT(encrypt), "rtcp-auth", "hmac-sha1-80");
    g_object_set(encrypt, "key", sender.key, "rtp-cipher", cipher, "rtcp-cipher", cipher, NULL);
    g_signal_connect(decrypt, "request-key", G_CALLBACK(request_key), NULL);
    if (!rtp_audio_link(sender.rtpbin, "send_rtp_src_0", encrypt, "rtp_sink_0") ||
        !rtp_audio_link(encrypt, "rtp_src_0", sender.rtp_sink, "sink") ||
        !rtp_audio_link(sender.rtpbin, "send_rtcp_src_0", encrypt, "rtcp_sink_0") ||
        !rtp_audio_link(encrypt, "rtcp_src_0", sender.rtcp_sink, "sink") ||
        !rtp_audio_link(reports, "src", decrypt, "rtcp_sink") ||
        !rtp_audio_link(decrypt, "rtcp_src", sender.rtpbin, "recv_rtcp_sink_0"))
      return FALSE;
  } else if (!rtp_audio_link(sender.rtpbin, "send_rtp_src_0", sender.rtp_sink, "sink") ||
             !rtp_audio_link(sender.rtpbin, "send_rtcp_src_0", sender.rtcp_sink, "sink") ||
             !rtp_audio_link(reports, "src", sender.rtpbin, "recv_rtcp_sink_0")) {
    return FALSE;
  }

  gst_pipeline_use_clock(GST_PIPELINE(sender.pipeline), sender.clock);
  return TRUE;
}

static gboolean bus_message(GstBus *bus, GstMessage *message, gpointer data) {
  (void)bus, (void)data;
  rtp_audio_bus_fault(sender.ctx, message);
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ELEMENT &&
      gst_message_has_name(message, "gst-netclock-statistics"))
    sender.clock_observed_us = g_get_monotonic_time();
  return G_SOURCE_CONTINUE;
}

static gboolean start_sender(SuperContext *ctx) {
  GST_CAT_DEFAULT = tamberlo;
  sender.ctx = ctx;
  /* The start refuses what the validate callback refuses, by the same
   * checks; settings reach it only after that callback. */
  json_t *error = netsend_conf_read_json(ctx->settings, &sender.conf);
  if (error) {
    GST_ERROR("%s", json_string_value(json_object_get(error, "error")));
    json_decref(error);
    ctx->exit_code = 1;
    return FALSE;
  }
  create_status_path(ctx, ctx->name);
  GFile *file = g_file_new_for_path(ctx->activate_path);
  sender.activation = g_file_monitor_file(file, G_FILE_MONITOR_WATCH_MOVES, NULL, NULL);
  g_object_unref(file);
  if (sender.activation)
    g_signal_connect(sender.activation, "changed", G_CALLBACK(activation_changed), NULL);
  sender.activated = g_file_test(ctx->activate_path, G_FILE_TEST_EXISTS);

  /* A clock that cannot be made now (a server name that does not
   * resolve) may be there at the next start. */
  ctx->exit_code = 75;
  sender.clock = netclock_setup_gstclock(&sender.conf.clock);
  if (!sender.clock || !build_pipeline())
    return FALSE;
  GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(sender.pipeline));
  if (GST_IS_NET_CLIENT_CLOCK(sender.clock))
    g_object_set(sender.clock, "bus", bus, NULL);
  sender.bus_watch = gst_bus_add_watch(bus, bus_message, NULL);
  gst_object_unref(bus);
  if (gst_element_set_state(sender.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    rtp_audio_log_pending_errors(sender.pipeline);
    GST_ERROR("Cannot start capturing from %s", sender.conf.alsa_device);
    return FALSE;
  }
  ctx->exit_code = 0;
  GST_INFO("Sending %s from %s to %d sinks (%s)", sender.conf.encoding_name,
           sender.conf.alsa_device, (int)g_strv_length(sender.conf.sinks), state_text());
  return TRUE;
}

/* ---- run-time changes ---- */

/* The members a running sender takes without a restart. */
static const char *const runtime_keys[] = {"Enabled", "EnabledByAction", "QoS", "Sinks"};

static gboolean equal_but_runtime_keys(json_t *old_settings, json_t *new_settings) {
  json_t *old_rest = json_deep_copy(old_settings);
  json_t *new_rest = json_deep_copy(new_settings);
  for (gsize i = 0; i < G_N_ELEMENTS(runtime_keys); ++i) {
    (void)json_object_del(old_rest, runtime_keys[i]);
    (void)json_object_del(new_rest, runtime_keys[i]);
  }
  const gboolean equal = json_equal(old_rest, new_rest);
  json_decref(old_rest);
  json_decref(new_rest);
  return equal;
}

static gboolean apply_sender(SuperContext *ctx, json_t *new_settings) {
  if (!equal_but_runtime_keys(ctx->settings, new_settings))
    return FALSE;
  NetsendConf conf = {0};
  json_t *error = netsend_conf_read_json(new_settings, &conf);
  if (error) {
    json_decref(error);
    netsend_conf_destroy(&conf);
    return FALSE;
  }
  const gint old_qos = sender.conf.qos;
  netsend_conf_destroy(&sender.conf);
  sender.conf = conf;
  if (sender.conf.qos != old_qos)
    set_dscp(sender.conf.qos);
  set_clients();
  update_valve();
  GST_INFO("Applied: %s, DSCP %d, %d sinks", state_text(), sender.conf.qos,
           (int)g_strv_length(sender.conf.sinks));
  return TRUE;
}

/* ---- status ---- */

static gboolean clock_synchronised(void) {
  if (!gst_clock_is_synced(sender.clock))
    return FALSE;
  if (!GST_IS_NET_CLIENT_CLOCK(sender.clock))
    return TRUE;
  return sender.clock_observed_us &&
         g_get_monotonic_time() - sender.clock_observed_us < CLOCK_STALE_US;
}

static json_t *clock_status(void) {
  static const char *const types[] = {"system", "gstnet", "ntp", "ptp"};
  const Netclock *clock = &sender.conf.clock;
  json_t *status = json_pack("{s:s, s:b}", "Type", types[clock->type], "Synchronised",
                             clock_synchronised());
  if (clock->type == 1 || clock->type == 2) {
    json_object_set_new(status, "Address", json_string(clock->address));
    json_object_set_new(status, "Port", json_integer(clock->port));
  } else if (clock->type == 3) {
    json_object_set_new(status, "Domain", json_integer(clock->domain));
  }
  return status;
}

/* Adds what receivers at host reported about this stream: their number,
 * the packets they lost and their largest jitter. A multicast sink takes
 * the reports of every receiver that no unicast sink names. */
static void add_reports(json_t *entry, GObject *session, const char *host, gboolean multicast) {
  GValueArray *sources = NULL;
  gint receivers = 0;
  gint64 lost = 0;
  gdouble jitter_ms = 0.0;
  g_object_get(session, "sources", &sources, NULL);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  for (guint i = 0; sources && i < sources->n_values; ++i) {
    GObject *source = g_value_get_object(g_value_array_get_nth(sources, i));
    GstStructure *stats = NULL;
    g_object_get(source, "stats", &stats, NULL);
    gboolean internal = FALSE, have_rb = FALSE;
    const gchar *from = gst_structure_get_string(stats, "rtcp-from");
    (void)gst_structure_get_boolean(stats, "internal", &internal);
    (void)gst_structure_get_boolean(stats, "have-rb", &have_rb);
    gboolean ours = FALSE;
    if (!internal && have_rb && from) {
      const gchar *colon = strrchr(from, ':');
      const gsize length = colon ? (gsize)(colon - from) : strlen(from);
      gboolean named = FALSE;
      for (gsize s = 0; sender.conf.sinks && sender.conf.sinks[s]; ++s)
        named = named || (strncmp(sender.conf.sinks[s], from, length) == 0 &&
                          sender.conf.sinks[s][length] == ':');
      ours = multicast ? !named : (strlen(host) == length && strncmp(host, from, length) == 0);
    }
    if (ours) {
      gint packets_lost = 0;
      guint jitter = 0;
      (void)gst_structure_get_int(stats, "rb-packetslost", &packets_lost);
      (void)gst_structure_get_uint(stats, "rb-jitter", &jitter);
      ++receivers;
      lost += packets_lost;
      jitter_ms = MAX(jitter_ms, 1000.0 * jitter / sender.conf.clock_rate);
    }
    gst_structure_free(stats);
  }
  if (sources)
    g_value_array_free(sources);
  G_GNUC_END_IGNORE_DEPRECATIONS
  json_object_set_new(entry, "Receivers", json_integer(receivers));
  json_object_set_new(entry, "PacketsLost", json_integer(lost));
  json_object_set_new(entry, "Jitter", json_real(jitter_ms));
}

static void write_status(SuperContext *ctx) {
  GObject *session = NULL;
  g_signal_emit_by_name(sender.rtpbin, "get-internal-session", 0u, &session);
  json_t *sinks = json_array();
  for (gsize i = 0; sender.conf.sinks && sender.conf.sinks[i]; ++i) {
    const char *colon = strrchr(sender.conf.sinks[i], ':');
    gchar *host = g_strndup(sender.conf.sinks[i], colon - sender.conf.sinks[i]);
    const gint port = (gint)g_ascii_strtoll(colon + 1, NULL, 10);
    GstStructure *stats = NULL;
    g_signal_emit_by_name(sender.rtp_sink, "get-stats", host, port, &stats);
    guint64 sent = 0;
    if (stats)
      (void)gst_structure_get_uint64(stats, "packets-sent", &sent);
    GInetAddress *address = g_inet_address_new_from_string(host);
    const gboolean multicast = address && g_inet_address_get_is_multicast(address);
    json_t *entry = json_pack("{s:s, s:i, s:b, s:s, s:I}", "Address", host, "Port", port,
                              "Multicast", multicast, "State", state_text(), "PacketsSent",
                              (json_int_t)sent);
    if (session)
      add_reports(entry, session, host, multicast);
    json_array_append_new(sinks, entry);
    if (address)
      g_object_unref(address);
    if (stats)
      gst_structure_free(stats);
    g_free(host);
  }
  if (session)
    g_object_unref(session);

  const gboolean protect = sender.conf.srtp_key != NULL;
  json_t *srtp = json_pack("{s:b}", "Enabled", protect);
  if (protect)
    json_object_set_new(srtp, "Cipher", json_string(rtp_audio_cipher_nick(cipher_type(sender.conf.srtp_key))));
  json_t *status = json_pack(
      "{s:s, s:b, s:b, s:b, s:i, s:s, s:i, s:o, s:o, s:o}", "State", state_text(), "Enabled",
      sender.conf.enabled, "EnabledByAction", sender.conf.enabled_by_action, "Activated",
      sender.activated, "QoS", sender.conf.qos, "Encoding", sender.conf.encoding_name,
      "PayloadType", sender.conf.payload_type, "Clock", clock_status(), "SRTP", srtp, "Sinks", sinks);
  write_status_file(ctx, status);
  json_decref(status);
}

int main(int argc, char **argv) {
  SuperContext *ctx = g_new0(SuperContext, 1);
  ctx->name = "netsend";
  ctx->validate = validate_sender;
  ctx->start = start_sender;
  ctx->apply = apply_sender;
  ctx->sig_usr_2 = write_status;

  int code = supermain(ctx, argc, argv);
  /* A pipeline still closing stays as it is, with the elements it holds. */
  if (sender.pipeline && rtp_audio_stop_pipeline(sender.pipeline, sender.conf.alsa_device))
    gst_object_unref(sender.pipeline);
  g_clear_handle_id(&sender.bus_watch, g_source_remove);
  g_clear_object(&sender.activation);
  g_clear_object(&sender.socket);
  gst_clear_object(&sender.clock);
  gst_clear_buffer(&sender.key);
  netsend_conf_destroy(&sender.conf);
  super_context_destroy(ctx);
  g_free(ctx);
  return code;
}
