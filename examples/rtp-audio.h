/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* What the reference sender and receiver share: the RTP audio encodings
 * they carry and the checks of values that GStreamer takes only within a
 * range. Header only (public header and GLib), so that every program that
 * compiles a service's checks gets these with them. */
#ifndef RTP_AUDIO_H
#define RTP_AUDIO_H

#include <tamberlo.h>

G_BEGIN_DECLS

typedef struct {
  const char *encoding_name;   /* as in the profile's "rtp-caps" */
  const char *payloader;
  const char *depayloader;
  const char *encoder;         /* between raw audio and the payloader, or NULL */
  const char *decoder;
  int bytes_per_sample;
} RtpAudioEncoding;

static const RtpAudioEncoding rtp_audio_encodings[] = {
    {"L16", "rtpL16pay", "rtpL16depay", NULL, NULL, 2},
    {"L24", "rtpL24pay", "rtpL24depay", NULL, NULL, 3},
    {"PCMU", "rtppcmupay", "rtppcmudepay", "mulawenc", "mulawdec", 1},
    {"PCMA", "rtppcmapay", "rtppcmadepay", "alawenc", "alawdec", 1},
};

/* The encoding of that name (case as RTP writes it), or NULL. */
static inline const RtpAudioEncoding *rtp_audio_encoding(const char *name) {
  for (gsize i = 0; name && i < G_N_ELEMENTS(rtp_audio_encodings); ++i)
    if (g_ascii_strcasecmp(name, rtp_audio_encodings[i].encoding_name) == 0)
      return &rtp_audio_encodings[i];
  return NULL;
}

#define RTP_AUDIO_MAX_CHANNELS 8
#define RTP_AUDIO_DSCP_MAX 63

/* A new check error {"error": message, "path": prefix + member}. */
static inline json_t *rtp_audio_check_error(const char *prefix, const char *member,
                                            const char *message) {
  gchar *path = g_strconcat(prefix, prefix[0] && member[0] ? "." : "", member, NULL);
  json_t *error = json_pack("{s:s, s:s}", "error", message, "path", path);
  g_free(path);
  return error;
}

/* A service's validate callback after the library's validator: the
 * service's own check error {"error", "path"} (taken) as one message
 * "PATH: ERROR", the form the runtime logs. */
static inline json_t *rtp_audio_validation_error(json_t *check_error) {
  if (!check_error)
    return NULL;
  gchar *message = g_strdup_printf("%s: %s", json_string_value(json_object_get(check_error, "path")),
                                   json_string_value(json_object_get(check_error, "error")));
  json_decref(check_error);
  json_t *error = json_object_with_error(message);
  g_free(message);
  return error;
}

/* ---- pipelines ---- */

/* A new element added to bin, or NULL with an ERROR naming the factory. */
static inline GstElement *rtp_audio_add(GstElement *bin, const char *factory, const char *name) {
  GstElement *element = gst_element_factory_make(factory, name);
  if (!element) {
    GST_ERROR("GStreamer element %s is not installed", factory);
    return NULL;
  }
  gst_bin_add(GST_BIN(bin), element);
  return element;
}

/* Links two pads by name, static or requested; an ERROR names both. */
static inline gboolean rtp_audio_link(GstElement *from, const char *from_pad, GstElement *to,
                                      const char *to_pad) {
  GstPad *src = gst_element_get_static_pad(from, from_pad);
  if (!src)
    src = gst_element_request_pad_simple(from, from_pad);
  GstPad *sink = gst_element_get_static_pad(to, to_pad);
  if (!sink)
    sink = gst_element_request_pad_simple(to, to_pad);
  const gboolean ok = src && sink && gst_pad_link(src, sink) == GST_PAD_LINK_OK;
  if (!ok)
    GST_ERROR("Cannot link %s:%s to %s:%s", GST_ELEMENT_NAME(from), from_pad, GST_ELEMENT_NAME(to),
              to_pad);
  if (src)
    gst_object_unref(src);
  if (sink)
    gst_object_unref(sink);
  return ok;
}

/* The SRTP elements' name of cipher_type's value (1 or 2). */
static inline const char *rtp_audio_cipher_nick(gint cipher) {
  return cipher == 2 ? "aes-256-icm" : "aes-128-icm";
}

/* The caps srtpdec asks for in "request-key": the key buffer (borrowed)
 * and cipher (cipher_type's value) for SRTP and SRTCP alike, with the
 * 80-bit authentication tag both services use. */
static inline GstCaps *rtp_audio_srtp_caps(const char *media_type, GstBuffer *key, gint cipher) {
  const char *nick = rtp_audio_cipher_nick(cipher);
  return gst_caps_new_simple(media_type, "srtp-key", GST_TYPE_BUFFER, key, "srtp-cipher",
                             G_TYPE_STRING, nick, "srtp-auth", G_TYPE_STRING, "hmac-sha1-80",
                             "srtcp-cipher", G_TYPE_STRING, nick, "srtcp-auth", G_TYPE_STRING,
                             "hmac-sha1-80", NULL);
}

/* The ranges netclock_setup_gstclock takes; prefix is the clock object's
 * path ("Clock", "Clocks.studio"). */
static inline json_t *rtp_audio_check_clock(const Netclock *clock, const char *prefix) {
  if (clock->type == 1 || clock->type == 2) {
    if (clock->port < 1 || clock->port > 65535)
      return rtp_audio_check_error(prefix, "Port", "must be a UDP port from 1 to 65535");
    if (clock->qos < -1 || clock->qos > RTP_AUDIO_DSCP_MAX)
      return rtp_audio_check_error(prefix, "QoS", "must be a DSCP value from 0 to 63");
  } else if (clock->type == 3 && (clock->domain < 0 || clock->domain > 255)) {
    return rtp_audio_check_error(prefix, "Domain", "must be a PTP domain from 0 to 255");
  }
  return NULL;
}

/* Only the length of a key is checked by the readers; the conversion to
 * key bytes at start refuses anything but hexadecimal digits. The message
 * never shows the key. */
static inline json_t *rtp_audio_check_key(const char *key, const char *prefix) {
  for (const char *c = key; c && *c; ++c)
    if (!g_ascii_isxdigit(*c))
      return rtp_audio_check_error(prefix, "SRTP.SRTPKey", "must be hexadecimal digits only");
  return NULL;
}

/* The profile's RTP caps as the pipelines need them. */
static inline json_t *rtp_audio_check_caps(const char *encoding_name, gint32 clock_rate,
                                           gint32 channels, const char *prefix) {
  if (!rtp_audio_encoding(encoding_name))
    return rtp_audio_check_error(prefix, "Profile",
                                 "the profile's encoding-name must be L16, L24, PCMU or PCMA");
  if (clock_rate <= 0)
    return rtp_audio_check_error(prefix, "Profile", "the profile's clock-rate must be positive");
  if (channels < 1 || channels > RTP_AUDIO_MAX_CHANNELS)
    return rtp_audio_check_error(prefix, "Profile", "the profile's channels must be 1 to 8");
  return NULL;
}

/* Logs a pipeline's error message at ERROR, naming the ALSA device when an
 * ALSA element failed: GStreamer's own text says only what failed. */
static inline void rtp_audio_log_error(GstMessage *message) {
  GError *error = NULL;
  gchar *debug = NULL;
  gst_message_parse_error(message, &error, &debug);
  GObject *origin = G_OBJECT(GST_MESSAGE_SRC(message));
  gchar *device = NULL;
  if (GST_IS_ELEMENT(origin) && g_object_class_find_property(G_OBJECT_GET_CLASS(origin), "device")) {
    GstElementFactory *factory = gst_element_get_factory(GST_ELEMENT(origin));
    if (factory && g_str_has_prefix(GST_OBJECT_NAME(factory), "alsa"))
      g_object_get(origin, "device", &device, NULL);
  }
  if (device)
    GST_ERROR("ALSA device %s cannot be used: %s", device, error->message);
  else
    GST_ERROR("%s: %s (%s)", GST_MESSAGE_SRC_NAME(message), error->message, debug ? debug : "");
  g_free(device);
  g_clear_error(&error);
  g_free(debug);
}

/* Logs the errors a failed state change left on the pipeline's bus. */
static inline void rtp_audio_log_pending_errors(GstElement *pipeline) {
  GstBus *bus = gst_element_get_bus(pipeline);
  GstMessage *message;
  while ((message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR))) {
    rtp_audio_log_error(message);
    gst_message_unref(message);
  }
  gst_object_unref(bus);
}

/* How long a stopping service waits for its pipeline to close. */
#define RTP_AUDIO_STOP_BOUND_US (2 * G_USEC_PER_SEC)

typedef struct {
  GstElement *pipeline;
  GMutex lock;
  GCond closed;
  gboolean done;
} RtpAudioStop;

static inline gpointer rtp_audio_stop_thread(gpointer data) {
  RtpAudioStop *stop = data;
  (void)gst_element_set_state(stop->pipeline, GST_STATE_NULL);
  g_mutex_lock(&stop->lock);
  stop->done = TRUE;
  g_cond_signal(&stop->closed);
  g_mutex_unlock(&stop->lock);
  return NULL;
}

/* Sets pipeline (borrowed) to NULL within RTP_AUDIO_STOP_BOUND_US. An ALSA
 * capture through the pulse plugin can hold its device's lock for
 * seconds while it waits for data that a stopping stream no longer
 * brings; the close then never ends in time. TRUE when the pipeline is
 * closed; FALSE (and a WARNING) when it is still closing: the caller
 * leaves it to the end of the process, which stops the device anyway. */
static inline gboolean rtp_audio_stop_pipeline(GstElement *pipeline, const char *device) {
  /* The state shared with the thread outlives a close that does not end. */
  static RtpAudioStop stop;
  stop.pipeline = pipeline;
  stop.done = FALSE;
  g_mutex_init(&stop.lock);
  g_cond_init(&stop.closed);
  GThread *thread = g_thread_new("stop", rtp_audio_stop_thread, &stop);
  const gint64 deadline = g_get_monotonic_time() + RTP_AUDIO_STOP_BOUND_US;
  g_mutex_lock(&stop.lock);
  while (!stop.done && g_cond_wait_until(&stop.closed, &stop.lock, deadline))
    ;
  const gboolean done = stop.done;
  g_mutex_unlock(&stop.lock);
  if (!done) {
    GST_WARNING("The pipeline on %s did not close within %d s; ending without waiting for it", device,
                (int)(RTP_AUDIO_STOP_BOUND_US / G_USEC_PER_SEC));
    g_thread_unref(thread);
    return FALSE;
  }
  g_thread_join(thread);
  g_cond_clear(&stop.closed);
  g_mutex_clear(&stop.lock);
  return TRUE;
}

/* What both services do with their bus's errors and warnings: an error
 * ends the service with 75 (a device or the network failed; a new start
 * may find them back), a warning is logged. Other messages are left to
 * the caller. */
static inline void rtp_audio_bus_fault(SuperContext *ctx, GstMessage *message) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    rtp_audio_log_error(message);
    ctx->exit_code = 75;
    g_main_loop_quit(ctx->loop);
  } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
    GError *error = NULL;
    gchar *debug = NULL;
    gst_message_parse_warning(message, &error, &debug);
    GST_WARNING("%s: %s", GST_MESSAGE_SRC_NAME(message), error->message);
    g_clear_error(&error);
    g_free(debug);
  }
}

G_END_DECLS

#endif
