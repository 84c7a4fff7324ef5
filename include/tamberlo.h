/* SPDX-License-Identifier: LGPL-2.1-or-later */
/**
 * @file tamberlo.h
 * @brief libtamberlo: the common runtime and configuration readers of the
 * networked-audio services (sender, receiver, clock service).
 *
 * Conventions used throughout:
 *  - "borrowed": the callee neither keeps nor releases the value.
 *  - "new reference" / "newly allocated": the caller releases the result
 *    (json_decref, g_free, gst_object_unref, gst_buffer_unref).
 *  - Readers and validators return NULL on success, else a new error object
 *    {"error": message}; test with json_object_get (result, "error").
 *  - Readers complete the JSON they are given in place, by reference
 *    (merged values are shared with the defaults database), also when the
 *    reading then fails. Many texts of the records they fill are borrowed
 *    from that JSON: keep the document alive while the record is used.
 *  - Null pointers: where a parameter says what NULL does, that holds (a
 *    NULL document is refused by the readers and validators with jansson's
 *    text; the *_destroy functions and super_context_destroy() take NULL
 *    and do nothing). Any other NULL is the caller's mistake, answered one
 *    way and never with a crash: the ERROR line "FUNCTION: ARGUMENT must
 *    not be NULL" and the function's failure value (an error object with
 *    that text from a reader, FALSE, NULL, 0 from cipher_type(), 1 from
 *    supermain()).
 *
 * Threads: the library keeps unlocked global state (the defaults database,
 * the debug category) and touches a SuperContext only on the thread that
 * runs supermain(). Call every function of this header from that thread;
 * all callbacks (validate, start, apply, sig_usr_2, signal handlers, file
 * monitor handlers) run on it, dispatched by GLib's default main context.
 * Before supermain() runs, or in a program without it, the same holds for
 * whichever single thread uses the library.
 *
 * Fatal criticals: supermain() makes GLib critical messages fatal for the
 * whole process (g_log_set_always_fatal), not only for the library, and
 * leaves it so: from then on any failed g_return_if_fail() in GLib,
 * GStreamer or the service's own code aborts the process, which systemd
 * then restarts. Validate values before handing them to GLib or GStreamer.
 *
 * Reserved names: the library exports the data `db`, `shared`,
 * `netclock_defaults`, `netrecv_defaults`, `netrecv_profiles`,
 * `netsend_defaults`, `netsend_profiles`, `tamberlo`, `eventstr` and
 * `eventstr_max`, and every function declared here. A program that links
 * the library must not define any of these names again, in any of its
 * files or other libraries: the dynamic linker would bind the library's
 * references to the program's definition, and the library would read and
 * write the program's variable. The one name the program must define is
 * `GST_CAT_DEFAULT` (see netclock_setup_gstclock()).
 *
 * Building a service: `pkg-config --cflags --libs tamberlo` (C11 or
 * C++17). A service that uses GStreamer's network clock interface beside
 * the clock functions (gst/net/net.h: GstNetClientClock,
 * GstNetTimeProvider, gst_ptp_deinit() ...) also names
 * `gstreamer-net-1.0`: `pkg-config --cflags --libs tamberlo gstreamer-net-1.0`.
 */
#ifndef TAMBERLO_H
#define TAMBERLO_H

#include <glib.h>
#include <gio/gio.h>
#include <gst/gst.h>
#include <jansson.h>

/** Major version of this header; equal to the library's project version. */
#define TAMBERLO_VERSION_MAJOR 0
/** Minor version of this header. */
#define TAMBERLO_VERSION_MINOR 1
/** Micro version of this header. */
#define TAMBERLO_VERSION_MICRO 0
/** The version as text, "MAJOR.MINOR.MICRO". */
#define TAMBERLO_VERSION "0.1.0"
/** True at compile time when this header is version major.minor.micro or later. */
#define TAMBERLO_CHECK_VERSION(major, minor, micro)                                       \
  (TAMBERLO_VERSION_MAJOR > (major) ||                                                    \
   (TAMBERLO_VERSION_MAJOR == (major) && TAMBERLO_VERSION_MINOR > (minor)) ||             \
   (TAMBERLO_VERSION_MAJOR == (major) && TAMBERLO_VERSION_MINOR == (minor) &&             \
    TAMBERLO_VERSION_MICRO >= (micro)))

G_BEGIN_DECLS

typedef struct _SuperContext SuperContext;

/**
 * Checks a settings document.
 * @param settings the document (borrowed); NULL when the file could not be
 *        read at start-up.
 * @return NULL when acceptable, else a new error object that the library
 *         logs and releases. A refusal ends the service with 1.
 */
typedef json_t  *(*SuperValidateFunc) (json_t *settings);
/**
 * Brings the service up with ctx->settings; called once, after validation.
 * @param ctx the context; ctx->settings holds the validated document (may
 *        be NULL when the validator accepts a missing file).
 * @return TRUE to go on. Before returning FALSE, set ctx->exit_code: it is
 *         what supermain() returns at once, and the default 0 tells systemd
 *         that the service ended cleanly, so it is not restarted (1 for a
 *         configuration error, 75 to be started again).
 */
typedef gboolean (*SuperStartFunc)    (SuperContext *ctx);
/**
 * Applies changed settings while ctx->settings still holds the old ones.
 * @param ctx the context.
 * @param new_settings the new, validated document (borrowed).
 * @return TRUE when applied: the runtime then stores new_settings in
 *         ctx->settings and releases the old document, so every record and
 *         text read from the old ctx->settings (NetrecvConf, NetsendConf
 *         texts, json_t values) dangles from then on: read what the service
 *         keeps from new_settings before returning TRUE. FALSE ends the
 *         service with 75 so that it is started again with the new file.
 */
typedef gboolean (*SuperApplyFunc)    (SuperContext *ctx, json_t *new_settings);
/**
 * Called on every SIGUSR2, on the main-loop thread (not in a signal handler).
 * @param ctx the context.
 */
typedef void     (*SuperSigUsr2Func)  (SuperContext *ctx);
/**
 * The "changed" signal of a GFileMonitor.
 * @param monitor the monitor.
 * @param file the file the event is about.
 * @param other_file the other file of a move or rename, or NULL.
 * @param event what happened.
 * @param user_data the pointer given with the handler.
 */
typedef void     (*FileChangedFunc)   (GFileMonitor *monitor, GFile *file, GFile *other_file,
                                       GFileMonitorEvent event, gpointer user_data);

/** A zero-terminated array of GLib source ids, one per installed signal. */
typedef guint *SignalContext;

/** One row of a signal table given to signal_init(). */
typedef struct {
  gint32      signum;                      /**< the signal; 0 or less ends a table */
  GSourceFunc handler;                     /**< called on the main loop with the table's user data */
} SignalEntry;

/**
 * The record a service shares with the runtime. The service allocates it
 * zero-filled (the runtime treats every non-zero member as set), sets name
 * and start (both required) and the optional callbacks, calls supermain()
 * and then super_context_destroy(). It may live on the stack or the heap;
 * it must outlive both calls.
 */
struct _SuperContext {                     /* member order is ABI */
  GMainLoop        *loop;                  /**< owned, set by supermain() */
  GFileMonitor     *settings_monitor;      /**< owned, set by supermain() */
  json_t           *settings;              /**< one owned reference to the current settings, may be NULL; replaced (and the old one released) when apply returns TRUE */
  gint32            exit_code;             /**< what supermain() returns after the loop, or when start returns FALSE */
  const gchar      *settings_file;         /**< not owned; may be preset; else points into argv */
  gpointer          reserved;              /**< never touched by the library */
  SuperValidateFunc validate;              /**< may be NULL: every document is accepted */
  SuperStartFunc    start;                 /**< required */
  SuperApplyFunc    apply;                 /**< may be NULL: every change ends the service with 75 */
  SuperSigUsr2Func  sig_usr_2;             /**< may be NULL: SIGUSR2 logs a warning */
  gchar            *status_path;           /**< owned (g_free), set by create_status_path() */
  gchar            *activate_path;         /**< owned (g_free), set by create_status_path() */
  SignalContext     signals;               /**< owned, set by signal_init() */
  gint32            watchdog_id;           /**< >0 timer id, 0 none, <0 set-up failed */
  const gchar      *name;                  /**< not owned; required: category and threshold name */
  guint32           defaults_timeout_id;   /**< pending defaults grace timer, 0 none */
};

/**
 * The clock types, the values of Netclock.type and NetclockConf.type (the
 * members stay 32-bit integers). A "Type" name is matched without regard
 * to ASCII case.
 */
typedef enum {
  NETCLOCK_TYPE_UNKNOWN = -1,              /**< a "Type" that names no clock type */
  NETCLOCK_TYPE_SYSTEM = 0,                /**< "system": the local system clock */
  NETCLOCK_TYPE_GSTNET = 1,                /**< "gstnet": a GStreamer network time client */
  NETCLOCK_TYPE_NTP = 2,                   /**< "ntp": an NTP client clock */
  NETCLOCK_TYPE_PTP = 3                    /**< "ptp": a PTP (IEEE 1588) clock of one domain */
} NetclockType;

/**
 * A parsed clock description. Zero-fill before netclock_parse_json();
 * release with netclock_destroy(). The record may live anywhere.
 */
typedef struct {
  gint32 type;                             /**< a NetclockType */
  union {
    gchar *address;                        /**< gstnet, ntp: owned copy */
    gint32 domain;                         /**< ptp: the PTP domain */
  };
  gint32 port;                             /**< gstnet, ntp: the server's UDP port */
  gint32 qos;                              /**< DSCP value of the clock's packets; -1 when not set */
} Netclock;

/** The clock service's own settings, filled by netclock_conf_parse_json(). Owns nothing. */
typedef struct {
  gint32   type;                           /**< a NetclockType, as Netclock.type */
  gpointer service_data;                   /**< the clock service's; never touched by the library */
  gint32   qos;                            /**< DSCP value, -1 when not set */
} NetclockConf;

/**
 * One receiver source, an element of NetrecvConf.sources. Texts are
 * borrowed from the settings document or from details; only details is
 * owned (released by netsrc_settings_destroy()).
 */
typedef struct {
  gint32       port;                       /**< UDP port of a network source */
  const gchar *name;                       /**< borrowed: the source's name */
  const gchar *multicast;                  /**< borrowed: multicast group, or NULL */
  const gchar *multicast_iface;            /**< borrowed: interface of the group, or NULL */
  gint32       prio;                       /**< position in "Prio" */
  gboolean     validate_src_id;            /**< check the RTP source id */
  gboolean     expect_rtcp;                /**< RTCP is expected from the sender */
  gboolean     send_rtcp;                  /**< send RTCP back */
  gboolean     do_time_sync;               /**< follow the sender's clock */
  const gchar *caps_type;                  /**< borrowed from details */
  const gchar *media;                      /**< borrowed from details */
  gint32       payload;                    /**< RTP payload type */
  const gchar *encoding_name;              /**< borrowed from details */
  gint32       clock_rate;                 /**< RTP clock rate */
  gint32       channels;                   /**< audio channels */
  gboolean     sync_audio;                 /**< sync to the pipeline clock */
  gint32       jitterbuffer_latency;       /**< milliseconds */
  gpointer     service_data[4];            /**< the receiver service's; never touched by the library */
  gint64       pipeline_latency;           /**< nanoseconds */
  json_t      *details;                    /**< one owned reference: the resolved profile */
  gdouble      volume;                     /**< dB */
  gboolean     mute;                       /**< muted */
  gboolean     enabled;                    /**< played */
  gboolean     is_local;                   /**< ALSA capture instead of the network */
  const gchar *alsa_device;                /**< borrowed: capture device of a local source */
  const gchar *sound_profile;              /**< borrowed: the sound profile's name, or NULL */
  const gchar *srtp_key;                   /**< borrowed: SRTP key text, or NULL; never log it */
  const gchar *sink_device;                /**< borrowed: the receiver's sink device */
  Netclock    *clock;                      /**< borrowed from NetrecvConf.clocks, or NULL */
  const gchar *clock_id;                   /**< borrowed: name of the clock followed, or NULL */
} NetsrcSettings;

/**
 * Receiver settings. The record must come from the heap, zero-filled with
 * g_malloc0() (or g_new0()): netrecv_conf_destroy() frees the record itself
 * too, so one on the stack or from another allocator is freed wrongly.
 */
typedef struct {
  const gchar    *sink_device;             /**< borrowed: the ALSA sink */
  NetsrcSettings *sources;                 /**< owned array of n_sources entries */
  guint32         n_sources;               /**< entries in sources */
  GHashTable     *clocks;                  /**< owned: clock id -> Netclock */
} NetrecvConf;

/**
 * Sender settings. The record may live anywhere (the stack will do),
 * zero-filled; netsend_conf_destroy() releases its contents, never the
 * record itself.
 */
typedef struct {
  gchar       *service_text;               /**< the sender service's; freed by netsend_conf_destroy() */
  const gchar *alsa_device;                /**< borrowed: the capture device */
  gint64       alsasrc_period_time;        /**< microseconds */
  gint64       alsasrc_buffer_time;        /**< microseconds */
  const gchar *audio_caps;                 /**< borrowed: caps of the captured audio */
  Netclock     clock;                      /**< embedded; its address is released by netsend_conf_destroy() */
  gchar      **sinks;                      /**< owned, NULL-terminated "address:port" */
  gint32       qos;                        /**< DSCP value of the RTP packets */
  gint32       payload_type;               /**< RTP payload type */
  const gchar *caps_type;                  /**< borrowed from details */
  const gchar *media;                      /**< borrowed from details */
  const gchar *encoding_name;              /**< borrowed from details */
  gint32       clock_rate;                 /**< RTP clock rate */
  gint32       channels;                   /**< audio channels */
  gint64       rtp_packet_size;            /**< bytes */
  gboolean     enabled;                    /**< sending */
  gboolean     enabled_by_action;          /**< sending only once an action file says so */
  json_t      *details;                    /**< one owned reference, or NULL: the resolved profile */
  const gchar *srtp_key;                   /**< borrowed: SRTP key text, or NULL; never log it */
  gboolean     has_sinks;                  /**< sinks holds at least one entry */
} NetsendConf;

/**
 * The library's debug category, created by supermain() under ctx->name
 * unless the service set it before. Reserved: never define it again.
 */
extern GstDebugCategory *tamberlo;
/** Names of the GFileMonitorEvent values, indexed by the value; reserved. */
extern const gchar *const eventstr[];
/** The number of entries in eventstr; reserved. */
extern const guint eventstr_max;
/* The defaults database: db owns the document; the others borrow from it
 * and are valid until the next libtamberlo_json_destroy() or
 * libtamberlo_json_reload(). All NULL when unloaded. Reserved names. */
/** The defaults document; owns it. NULL when no database is loaded. */
extern json_t *db;
/** "shared": profile fragments that profiles extend; borrowed from db. */
extern json_t *shared;
/** "services"/"netclock"/"defaults": borrowed from db. */
extern json_t *netclock_defaults;
/** "services"/"netrecv"/"defaults": borrowed from db. */
extern json_t *netrecv_defaults;
/** "services"/"netrecv"/"profiles": borrowed from db. */
extern json_t *netrecv_profiles;
/** "services"/"netsend"/"defaults": borrowed from db. */
extern json_t *netsend_defaults;
/** "services"/"netsend"/"profiles": borrowed from db. */
extern json_t *netsend_profiles;

/* Service runtime. */

/**
 * The service's main routine: makes GLib criticals fatal, starts GStreamer
 * and the logging, reads the command line ("[FILE]"), loads the defaults
 * database, reads and validates the settings file, calls start, watches
 * the settings and defaults files, installs the signal sources and the
 * systemd watchdog, sends READY=1 and runs the main loop until a handler
 * ends it. Never ends the process.
 * @param ctx the context, zero-filled but for name, start and the optional
 *        callbacks (and settings_file, when preset); name and start must be
 *        set.
 * @param argc the argument count.
 * @param argv the argument vector; GStreamer and GLib remove the arguments
 *        they consume in place, and settings_file may point into it, so it
 *        must outlive ctx. NULL only with argc 0: no command line, the
 *        preset settings_file is used.
 * @return the exit code: 0 clean end, 1 configuration error, 75 restart
 *         wanted, or what start left in exit_code.
 */
int      supermain            (SuperContext *ctx, int argc, char **argv);
/**
 * Releases what the runtime set up (the defaults database too) and clears
 * those members. Call it once supermain() has returned, whatever it
 * returned; harmless on an untouched context and when called twice.
 * @param ctx the context; the record itself is the caller's.
 */
void     super_context_destroy(SuperContext *ctx);
/**
 * Installs one GLib Unix-signal source per table entry on the default main
 * context.
 * @param table the entries, ended by one with signum 0 or less (borrowed).
 * @param ids_out where the new SignalContext goes; set on every path (an
 *        empty one for a NULL table), owned by the caller (signal_free()).
 * @param user_data handed to every handler.
 * @return TRUE when every entry was installed, FALSE when GLib refused one.
 */
gboolean signal_init          (const SignalEntry *table, SignalContext *ids_out, gpointer user_data);
/**
 * Removes the sources and frees the array.
 * @param ids from signal_init(); must not be NULL.
 */
void     signal_free          (SignalContext ids);
/**
 * Ends the service for an error that the service found itself.
 * @param error an error object, taken over; may be NULL (nothing happens).
 *        With an error: logs it, sets exit code 1 and quits the loop.
 * @param ctx the context; the error is logged and released also without.
 */
void     validate_message     (json_t *error, SuperContext *ctx);
/**
 * The base name of a path without its last extension.
 * @param filename a file name or path.
 * @return newly allocated (g_free), or NULL without a dot.
 */
gchar   *filename_no_ext      (const gchar *filename);
/**
 * Sets ctx->status_path ("NAME.json") and ctx->activate_path
 * ("NAME.activate") in $STATUS_DIR, or "./NAME_status.json" and
 * "./NAME.activate" when it is unset; releases earlier values.
 * @param ctx the context.
 * @param name the service's name (borrowed).
 */
void     create_status_path   (SuperContext *ctx, const gchar *name);
/**
 * Writes a status atomically (temporary file, then rename) to
 * ctx->status_path; logs a failure.
 * @param ctx the context, after create_status_path().
 * @param status an object or array (borrowed).
 */
void     write_status_file    (SuperContext *ctx, json_t *status);

/* JSON helpers. */

/**
 * A new error object.
 * @param message copied.
 * @return a new reference to {"error": message}.
 */
json_t  *json_object_with_error  (const char *message);
/**
 * Loads a JSON file whose top level is an object or an array.
 * @param path the file.
 * @return a new reference: the document, or an error object with jansson's
 *         message.
 */
json_t  *read_json_file_or_error (const char *path);
/**
 * Logs "label: value" at INFO in the library's category; "SRTPKey" strings
 * are masked.
 * @param label a text (borrowed).
 * @param value any value (borrowed); NULL is shown as "(null)".
 */
void     json_debug              (const char *label, json_t *value);
/**
 * Loads the defaults database ($TAMBERLO_DEFAULTS_FILE, else
 * /etc/audio-conf/defaults.json) into db and its borrowed globals and,
 * with a handler, watches its file (supermain() does both).
 * @param changed_handler the file monitor's "changed" handler, or NULL for
 *        no watch.
 * @param user_data handed to the handler.
 * @return NULL on success, else a newly allocated message (g_free).
 */
gchar   *libtamberlo_json_init   (FileChangedFunc changed_handler, gpointer user_data);
/** Releases the defaults database and its file monitor; the globals become NULL. */
void     libtamberlo_json_destroy(void);
/**
 * Releases the database and loads it again; the file monitor is kept.
 * Every value borrowed from the old database dangles afterwards.
 * @return as libtamberlo_json_init().
 */
gchar   *libtamberlo_json_reload (void);
/**
 * Resolves the "Profile" and "ProfileDetailed" of settings against
 * profiles, following "extends" chains (merged into the database's
 * entries in place).
 * @param settings the object that names the profile (borrowed); NULL, like
 *        an object without "Profile", names the default profile.
 * @param profiles the service's profiles, e.g. netrecv_profiles (borrowed),
 *        may be NULL (no profile exists).
 * @return a new reference to the resolved details, or NULL when the
 *         profile does not exist.
 */
json_t  *calc_details            (json_t *settings, json_t *profiles);

/* Clocks. The readers complete the given JSON in place from the defaults. */

/**
 * Reads a clock object ("Type", "Address", "Port", "QoS", "Domain"),
 * completed from netclock_defaults.
 * @param clock_obj the clock object (borrowed, completed in place); NULL is
 *        refused with jansson's text.
 * @param clock a zero-filled record, filled here; release it with
 *        netclock_destroy() also after a failure.
 * @return NULL, or a new error object.
 */
json_t   *netclock_parse_json     (json_t *clock_obj, Netclock *clock);
/**
 * Reads the clock service's settings (a flat object with "Type" and "QoS").
 * @param settings the document (borrowed, completed in place); NULL is
 *        refused with jansson's text.
 * @param conf filled here.
 * @return NULL, or a new error object.
 */
json_t   *netclock_conf_parse_json(json_t *settings, NetclockConf *conf);
/**
 * The clock service's validate callback.
 * @param settings the document (borrowed, completed in place), may be NULL.
 * @return NULL when acceptable, else a new error object.
 */
json_t   *validate_netclk_conf    (json_t *settings);
/**
 * Frees the address of a gstnet or ntp record and clears it; not the
 * record itself.
 * @param clock the record, may be NULL.
 */
void      netclock_destroy        (Netclock *clock);
/**
 * The GStreamer clock a record asks for: the system clock, a network
 * client clock, an NTP clock or a PTP clock (which starts GStreamer's PTP
 * support on first use). Never waits for synchronisation. A network or
 * NTP clock's address that is a host name is resolved first, within 3 s
 * (NULL and an ERROR line naming the host when it is not); an IP address
 * is used as it stands. Logs through
 * GST_CAT_DEFAULT, the category pointer the service program must define
 * (`GstDebugCategory *GST_CAT_DEFAULT`), or the library's category while
 * that is NULL.
 * @param clock the record (borrowed).
 * @return a new reference (gst_object_unref), or NULL with an error logged.
 */
GstClock *netclock_setup_gstclock (const Netclock *clock);

/* Receiver. */

/**
 * Reads receiver settings, completing each source from netrecv_defaults
 * and each clock from netclock_defaults.
 * @param settings the document (borrowed, completed in place); the
 *        record's texts borrow from it, so keep it alive while conf is used.
 *        NULL is refused with jansson's text.
 * @param conf zero-filled from g_malloc0(), filled here; release it with
 *        netrecv_conf_destroy() also after a failure.
 * @return NULL, or a new error object.
 */
json_t *netrecv_conf_read_json (json_t *settings, NetrecvConf *conf);
/**
 * The receiver's validate callback: reads into a temporary record.
 * @param settings the document (borrowed, completed in place), may be NULL.
 * @return NULL when acceptable, else a new error object.
 */
json_t *validate_netrecv_conf  (json_t *settings);
/**
 * Releases the clock table, every source, the source array and the record
 * itself (g_free).
 * @param conf from g_malloc0(), may be NULL.
 */
void    netrecv_conf_destroy   (NetrecvConf *conf);
/**
 * Drops the reference held in details; the entry itself belongs to its
 * array.
 * @param src one source, may be NULL.
 */
void    netsrc_settings_destroy(NetsrcSettings *src);

/* Sender. */

/**
 * Reads sender settings, completed from netsend_defaults, its source from
 * the default source and its clock from netclock_defaults.
 * @param settings the document (borrowed, completed in place); the
 *        record's texts borrow from it, so keep it alive while conf is used.
 *        NULL is refused with jansson's text.
 * @param conf a zero-filled record anywhere, filled here; release its
 *        contents with netsend_conf_destroy() also after a failure.
 * @return NULL, or a new error object.
 */
json_t *netsend_conf_read_json (json_t *settings, NetsendConf *conf);
/**
 * The sender's validate callback: reads into a temporary record.
 * @param settings the document (borrowed, completed in place), may be NULL.
 * @return NULL when acceptable, else a new error object.
 */
json_t *validate_netsend_conf  (json_t *settings);
/**
 * Releases what the record owns (sinks, details, service_text, the clock's
 * address), not the record.
 * @param conf the record, may be NULL.
 */
void    netsend_conf_destroy   (NetsendConf *conf);

/* SRTP keys. Key texts never reach a log. */

/**
 * The cipher of a key text by its length.
 * @param key the key text, not NULL.
 * @return 1 for 60 characters (AES-128-ICM), 2 for 92 (AES-256-ICM), else 0.
 */
gint         cipher_type                (const gchar *key);
/**
 * The key text of an SRTP object.
 * @param srtp_obj the object (borrowed).
 * @return "SRTPKey", borrowed from the object (valid while it holds it), or
 *         NULL when missing, not a string or of a wrong length.
 */
const gchar *parse_srtp_obj_to_string   (json_t *srtp_obj);
/**
 * The key bytes of a hexadecimal key text.
 * @param key the key text, may be NULL.
 * @return a new buffer (gst_buffer_unref), or NULL.
 */
GstBuffer   *parse_srtp_string_to_buffer(const gchar *key);

G_END_DECLS

#endif /* TAMBERLO_H */
