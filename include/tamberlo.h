/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * libtamberlo: the common runtime and configuration readers of the
 * networked-audio services (sender, receiver, clock service).
 *
 * Conventions used throughout:
 *  - "borrowed": the callee neither keeps nor releases the value.
 *  - "new reference" / "newly allocated": the caller releases the result
 *    (json_decref, g_free, gst_object_unref, gst_buffer_unref).
 *  - Readers and validators return NULL on success, else a new error object
 *    {"error": message}; test with json_object_get (result, "error").
 */
#ifndef TAMBERLO_H
#define TAMBERLO_H

#include <glib.h>
#include <gio/gio.h>
#include <gst/gst.h>
#include <jansson.h>

G_BEGIN_DECLS

typedef struct _SuperContext SuperContext;

/* Checks a settings document (borrowed, NULL when the file could not be read
 * at start-up). Returns NULL when acceptable, else a new error object that
 * the library logs and releases. */
typedef json_t  *(*SuperValidateFunc) (json_t *settings);
/* Brings the service up with ctx->settings; called once. TRUE to go on. */
typedef gboolean (*SuperStartFunc)    (SuperContext *ctx);
/* Applies changed settings (borrowed) while ctx->settings still holds the
 * old ones. TRUE when applied: the context then keeps the new document.
 * FALSE ends the service with 75 so that it is started again. */
typedef gboolean (*SuperApplyFunc)    (SuperContext *ctx, json_t *new_settings);
/* Called on every SIGUSR2. */
typedef void     (*SuperSigUsr2Func)  (SuperContext *ctx);
/* The "changed" signal of a GFileMonitor. */
typedef void     (*FileChangedFunc)   (GFileMonitor *monitor, GFile *file, GFile *other_file,
                                       GFileMonitorEvent event, gpointer user_data);

typedef guint *SignalContext;              /* zero-terminated array of GLib source ids */

typedef struct {
  gint32      signum;                      /* 0 or less ends a table */
  GSourceFunc handler;
} SignalEntry;

/* The record a service shares with the runtime. The service allocates it
 * zero-filled, sets name and start (both required) and the optional
 * callbacks, calls supermain() and then super_context_destroy(). */
struct _SuperContext {                     /* member order is ABI */
  GMainLoop        *loop;                  /* owned, set by supermain */
  GFileMonitor     *settings_monitor;      /* owned, set by supermain */
  json_t           *settings;              /* one owned reference, may be NULL */
  gint32            exit_code;             /* what supermain returns after the loop */
  const gchar      *settings_file;         /* not owned; may be preset */
  gpointer          reserved;              /* never touched by the library */
  SuperValidateFunc validate;              /* may be NULL */
  SuperStartFunc    start;                 /* required */
  SuperApplyFunc    apply;                 /* may be NULL */
  SuperSigUsr2Func  sig_usr_2;             /* may be NULL */
  gchar            *status_path;           /* owned (g_free), create_status_path */
  gchar            *activate_path;         /* owned (g_free), create_status_path */
  SignalContext     signals;               /* owned, signal_init */
  gint32            watchdog_id;           /* >0 timer id, 0 none, <0 set-up failed */
  const gchar      *name;                  /* not owned; required: category name */
  guint32           defaults_timeout_id;   /* pending defaults grace timer, 0 none */
};

/* A parsed clock description. Zero-fill before netclock_parse_json();
 * release with netclock_destroy(). */
typedef struct {
  gint32 type;                             /* 0 system, 1 gstnet, 2 ntp, 3 ptp, -1 unknown */
  union {
    gchar *address;                        /* gstnet, ntp: owned copy */
    gint32 domain;                         /* ptp */
  };
  gint32 port;
  gint32 qos;                              /* -1 when not set */
} Netclock;

/* The clock service's own settings. */
typedef struct {
  gint32   type;
  gpointer service_data;                   /* the clock service's; never touched by the library */
  gint32   qos;
} NetclockConf;

/* One receiver source. Texts are borrowed from the settings document
 * (caps_type, media, encoding_name from details); only details is owned. */
typedef struct {
  gint32       port;
  const gchar *name;
  const gchar *multicast;
  const gchar *multicast_iface;
  gint32       prio;
  gboolean     validate_src_id;
  gboolean     expect_rtcp;
  gboolean     send_rtcp;
  gboolean     do_time_sync;
  const gchar *caps_type;
  const gchar *media;
  gint32       payload;
  const gchar *encoding_name;
  gint32       clock_rate;
  gint32       channels;
  gboolean     sync_audio;
  gint32       jitterbuffer_latency;
  gpointer     service_data[4];            /* the receiver service's; never touched by the library */
  gint64       pipeline_latency;
  json_t      *details;
  gdouble      volume;
  gboolean     mute;
  gboolean     enabled;
  gboolean     is_local;
  const gchar *alsa_device;
  const gchar *sound_profile;
  const gchar *srtp_key;
  const gchar *sink_device;
  Netclock    *clock;
  const gchar *clock_id;
} NetsrcSettings;

/* Receiver settings. Allocate zero-filled with g_malloc0; release with
 * netrecv_conf_destroy(), which frees the record itself too. */
typedef struct {
  const gchar    *sink_device;
  NetsrcSettings *sources;
  guint32         n_sources;
  GHashTable     *clocks;                  /* clock id -> Netclock, owned */
} NetrecvConf;

/* Sender settings. The caller owns the record's memory; release its
 * contents with netsend_conf_destroy(). */
typedef struct {
  gchar       *service_text;               /* the sender service's; freed by netsend_conf_destroy */
  const gchar *alsa_device;
  gint64       alsasrc_period_time;
  gint64       alsasrc_buffer_time;
  const gchar *audio_caps;
  Netclock     clock;
  gchar      **sinks;                      /* owned, NULL-terminated "address:port" */
  gint32       qos;
  gint32       payload_type;
  const gchar *caps_type;
  const gchar *media;
  const gchar *encoding_name;
  gint32       clock_rate;
  gint32       channels;
  gint64       rtp_packet_size;
  gboolean     enabled;
  gboolean     enabled_by_action;
  json_t      *details;                    /* one owned reference, or NULL */
  const gchar *srtp_key;
  gboolean     has_sinks;
} NetsendConf;

/* The library's debug category, created by supermain() under ctx->name
 * unless the service set it before. */
extern GstDebugCategory *tamberlo;
/* Names of the GFileMonitorEvent values; eventstr_max entries. */
extern const gchar *const eventstr[];
extern const guint eventstr_max;
/* The defaults database: db owns the document; the others borrow from it
 * and are valid until the next release or reload. All NULL when unloaded. */
extern json_t *db, *shared, *netclock_defaults, *netrecv_defaults, *netrecv_profiles,
              *netsend_defaults, *netsend_profiles;

/* Service runtime. supermain() returns the exit code: 0 clean end,
 * 1 configuration error, 75 restart wanted, or what start() left in
 * exit_code. argv must outlive ctx. */
int      supermain            (SuperContext *ctx, int argc, char **argv);
/* Releases what the runtime set up; harmless on an untouched context. */
void     super_context_destroy(SuperContext *ctx);
/* Installs one GLib Unix-signal source per table entry; *ids_out is set
 * (and owned by the caller) on every path. FALSE when GLib refused one. */
gboolean signal_init          (const SignalEntry *table, SignalContext *ids_out, gpointer user_data);
/* Removes the sources and frees the array (must not be NULL). */
void     signal_free          (SignalContext ids);
/* Takes over error (may be NULL); with an error: logs it, exit code 1, quits the loop. */
void     validate_message     (json_t *error, SuperContext *ctx);
/* Base name without its last extension, newly allocated; NULL without a dot. */
gchar   *filename_no_ext      (const gchar *filename);
/* Sets ctx->status_path and ctx->activate_path (STATUS_DIR or "."). */
void     create_status_path   (SuperContext *ctx, const gchar *name);
/* Writes status (borrowed object or array) atomically to ctx->status_path. */
void     write_status_file    (SuperContext *ctx, json_t *status);

/* JSON helpers. */
/* New error object {"error": message}; the message is copied. */
json_t  *json_object_with_error  (const char *message);
/* New reference: the document (object or array), or an error object. */
json_t  *read_json_file_or_error (const char *path);
/* Logs "label: value" at INFO; "SRTPKey" strings are masked. */
void     json_debug              (const char *label, json_t *value);
/* Loads the defaults database and, with a handler, watches its file.
 * NULL on success, else a newly allocated message (g_free). */
gchar   *libtamberlo_json_init   (FileChangedFunc changed_handler, gpointer user_data);
void     libtamberlo_json_destroy(void);
/* Releases and loads again; the file monitor is kept. As json_init. */
gchar   *libtamberlo_json_reload (void);
/* Resolves settings' "Profile"/"ProfileDetailed" against profiles.
 * New reference, or NULL when the profile does not exist. */
json_t  *calc_details            (json_t *settings, json_t *profiles);

/* Clocks. The readers complete the given JSON in place from the defaults. */
json_t   *netclock_parse_json     (json_t *clock_obj, Netclock *clock);
json_t   *netclock_conf_parse_json(json_t *settings, NetclockConf *conf);
json_t   *validate_netclk_conf    (json_t *settings);
/* Frees the address of a gstnet/ntp record; not the record. */
void      netclock_destroy        (Netclock *clock);
/* New reference to the clock the record asks for, or NULL. Never waits
 * for synchronisation. Logs through the service's GST_CAT_DEFAULT. */
GstClock *netclock_setup_gstclock (const Netclock *clock);

/* Receiver. conf must come from g_malloc0; netrecv_conf_destroy frees it. */
json_t *netrecv_conf_read_json (json_t *settings, NetrecvConf *conf);
json_t *validate_netrecv_conf  (json_t *settings);
void    netrecv_conf_destroy   (NetrecvConf *conf);
void    netsrc_settings_destroy(NetsrcSettings *src);
/* Sender. netsend_conf_destroy releases the contents, not the record. */
json_t *netsend_conf_read_json (json_t *settings, NetsendConf *conf);
json_t *validate_netsend_conf  (json_t *settings);
void    netsend_conf_destroy   (NetsendConf *conf);

/* SRTP keys. cipher_type: 1 for 60 characters (AES-128-ICM), 2 for 92
 * (AES-256-ICM), else 0. parse_srtp_obj_to_string: "SRTPKey" borrowed
 * from the object, or NULL. parse_srtp_string_to_buffer: new buffer of
 * the key bytes, or NULL. */
gint         cipher_type                (const gchar *key);
const gchar *parse_srtp_obj_to_string   (json_t *srtp_obj);
GstBuffer   *parse_srtp_string_to_buffer(const gchar *key);

G_END_DECLS

#endif /* TAMBERLO_H */
