/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Internals shared by the library's source files: export marker, log
 * macros, exit codes and cross-file helpers. Never installed. */
#ifndef TAMBERLO_INTERNAL_H
#define TAMBERLO_INTERNAL_H

#include "tamberlo.h"

#include <sys/stat.h>

#include <initializer_list>

#include "raii.h"

#define TAMBERLO_API __attribute__((visibility("default")))

/* Each source file defines   static constexpr char kLogFile[] = "src/x";
 * before using the macros: log lines name the source by that tag, never
 * by a build path. The level is tested first so that a disabled line costs
 * one comparison and formats nothing. */
#define TB_LOG_CAT(cat, level, ...)                                                     \
  do {                                                                                  \
    if (G_UNLIKELY((level) <= _gst_debug_min))                                          \
      gst_debug_log((cat), (level), kLogFile, __func__, __LINE__, nullptr, __VA_ARGS__); \
  } while (0)

#define TB_LOG(level, ...)                                                               \
  do {                                                                                   \
    if (G_UNLIKELY((level) <= _gst_debug_min))                                           \
      gst_debug_log(::tb::log_category(), (level), kLogFile, __func__, __LINE__,   \
                    nullptr, __VA_ARGS__);                                               \
  } while (0)

#define TB_ERROR(...) TB_LOG(GST_LEVEL_ERROR, __VA_ARGS__)
#define TB_WARNING(...) TB_LOG(GST_LEVEL_WARNING, __VA_ARGS__)
#define TB_INFO(...) TB_LOG(GST_LEVEL_INFO, __VA_ARGS__)
#define TB_DEBUG(...) TB_LOG(GST_LEVEL_DEBUG, __VA_ARGS__)

/* The guard of a public function against a null argument that no caller
 * may pass, as systemd's assert_return: an ERROR line naming the function
 * and the argument, then the function's failure value (nothing for a void
 * function). Null arguments whose result is documented keep it instead. */
#define TB_NULL_ARGUMENT_FORMAT "%s: %s must not be NULL"
#define TB_RETURN_IF_NULL(arg, ...)                                                                \
  do {                                                                                             \
    if (G_UNLIKELY((arg) == nullptr)) {                                                            \
      TB_ERROR(TB_NULL_ARGUMENT_FORMAT, __func__, #arg);                                           \
      return __VA_ARGS__;                                                                          \
    }                                                                                              \
  } while (0)
/* The same for readers, whose failure value is an error object that
 * carries the line's text. */
#define TB_RETURN_ERROR_IF_NULL(arg)                                                               \
  do {                                                                                             \
    if (G_UNLIKELY((arg) == nullptr)) {                                                            \
      TB_ERROR(TB_NULL_ARGUMENT_FORMAT, __func__, #arg);                                           \
      return ::tb::error_printf(TB_NULL_ARGUMENT_FORMAT, __func__, #arg);                          \
    }                                                                                              \
  } while (0)

namespace tb {

/* Exit codes of supermain. */
enum ExitCode : gint32 {
  kExitOk = 0,
  kExitConfig = 1,
  kExitRestart = 75, /* EX_TEMPFAIL: start the service again */
};

/* Limits of the values that settings, records and the environment carry:
 * one name each, for the readers, the clock set-up, the runtime, the fuzz
 * targets and the tests. */
/* A UDP port. */
constexpr gint32 kPortMin = 1;
constexpr gint32 kPortMax = 65535;
/* A sender's destination port: the sender refuses the highest one too. */
constexpr gint32 kSinkPortMax = 65534;
/* The IEEE 1588 domain number of a PTP clock. */
constexpr gint32 kPtpDomainMax = 255;
/* A DSCP value: six bits of the IP header. */
constexpr gint32 kDscpMax = 63;
/* A receiver source's volume in dB; values beyond are clamped. */
constexpr gdouble kVolumeMinDb = -96.0;
constexpr gdouble kVolumeMaxDb = 6.0;
/* RTP payload types a sender accepts: PCMU, PCMA and the dynamic range. */
constexpr gint32 kPayloadPcmu = 0;
constexpr gint32 kPayloadPcma = 8;
constexpr gint32 kPayloadDynamicMin = 96;
constexpr gint32 kPayloadDynamicMax = 127;
/* Hexadecimal lengths of an SRTP master key plus its 112-bit salt. */
constexpr gsize kAes128KeyChars = 60;
constexpr gsize kAes256KeyChars = 92;
/* The shortest watchdog timeout systemd may give a service, in seconds. */
constexpr guint kWatchdogMinSecs = 10;

/* The category behind TB_LOG: `tamberlo` once set; before that (a service
 * that calls the readers without supermain) a fallback of the same name,
 * so that a log line never meets a null category. */
GstDebugCategory *log_category() noexcept;

/* --- logging set-up, steps 1, 3 and 4 of supermain (log.cpp) --- */
void make_criticals_fatal() noexcept;
void ensure_category(const gchar *name) noexcept;
void apply_log_environment(const gchar *name) noexcept;
void syslog_log_function(GstDebugCategory *category, GstDebugLevel level, const gchar *file,
                         const gchar *function, gint line, GObject *object,
                         GstDebugMessage *message, gpointer user_data) noexcept;

/* --- JSON helpers (json_helpers.cpp) --- */
/* json_unpack_ex (root, error, 0, format, ...) with the same result, the
 * same outputs written (in format order, up to the first failure) and, on
 * failure, jansson's own error text. Flat object formats ("{s:s, s?:i}"
 * with s, i, I, f, b, o) are read directly, skipping the key set that
 * jansson builds for strict mode; anything else, and every failure that
 * wants its text, goes through jansson. error may be null. */
int unpack_ex(json_t *root, json_error_t *error, const char *format, ...) noexcept;

/* A member that jansson's "i" would cut to its low 32 bits without a word
 * ("Port" 4294967419 reads as 123); true when one was found. */
struct Beyond32Bits {
  const char *key = nullptr;
  json_int_t value = 0;
  explicit operator bool() const noexcept { return key != nullptr; }
};
/* The first of keys whose member of object is an integer outside the
 * signed 32-bit range, with its value as written; none when every given
 * member that is an integer fits (absent members and other types pass: the
 * unpack reports those). Each reader words its own refusal. */
Beyond32Bits beyond_32_bits(const json_t *object,
                            std::initializer_list<const char *> keys) noexcept;

/* An error object whose message is the formatted text. */
json_t *error_printf(const char *format, ...) noexcept G_GNUC_PRINTF(1, 2);

/* jansson's text of a failed load, less the piece of the input it quotes
 * (from the first " near '" on: the quote may be part of an SRTP key), with
 * the line and column instead. Newly allocated (g_free). */
gchar *load_error_text(const json_error_t &error) noexcept;

/* The same text without the position: what went wrong, for a caller that
 * shows the line and column in a form of its own. ret_quoted, when given,
 * tells whether jansson quoted input (and so gave a position worth
 * showing). Newly allocated (g_free). */
gchar *load_error_reason(const json_error_t &error, gboolean *ret_quoted = nullptr) noexcept;

/* Serialises value with jansson flags, every "SRTPKey" string at any depth
 * masked; value itself is left unchanged. Newly allocated (free()), or
 * null where jansson gives no text. */
char *dump_masked(const json_t *value, size_t flags) noexcept;

/* --- configuration files (config_files.cpp) --- */
/* The largest settings or defaults file a service reads (and the settings
 * checker passes): far above any real one (the receiver's file with 4,096
 * sources is 1.4 MB), low enough that a runaway file cannot exhaust a small
 * device's memory. */
constexpr gsize kMaxSettingsFileSize = 16 * 1024 * 1024;

enum class ConfigStatus {
  kOk,
  kGone,       /* nothing at the path (ENOENT, ENOTDIR) */
  kNotRegular, /* a directory, FIFO, socket or device */
  kTooLarge,   /* above kMaxSettingsFileSize; not read */
  kUnreadable, /* cannot be opened or read (permissions, I/O) */
  kTemporary,  /* lack of resources: EMFILE, ENFILE, ENOMEM */
  kUnparsable, /* read, but not JSON */
};

struct ConfigRead {
  ConfigStatus status = ConfigStatus::kUnreadable;
  JsonPtr document;        /* kOk: the document (any JSON value) */
  GCharPtr message;        /* otherwise: what went wrong, naming the path */
  struct stat identity {}; /* kOk: fstat of the file that was read */
};

/* Reads a settings or defaults file: only a regular file, opened without
 * blocking, at most kMaxSettingsFileSize, parsed with JSON_DECODE_ANY.
 * Open failures read as jansson words them ("unable to open %s: %s"), a
 * parse failure as load_error_text. Logs nothing. */
ConfigRead read_config_file(const gchar *path) noexcept;

/* The symbolic links met on the way to a file, each named under its own
 * resolved parent, and the file the path leads to (components that do not
 * exist are kept as they are). Both owned; path_resolution_clear frees. */
struct PathResolution {
  GPtrArray *links = nullptr; /* gchar* */
  gchar *target = nullptr;
};
PathResolution resolve_path(const gchar *path) noexcept;
void path_resolution_clear(PathResolution *resolution) noexcept;
bool path_resolution_equal(const PathResolution &a, const PathResolution &b) noexcept;
/* The path with its directory resolved and its last component as it is:
 * the directory entry that a rename onto the path would replace. */
gchar *resolve_parent(const gchar *path) noexcept;

/* Watches the links on a path and the file they lead to, and tells
 * handler every event there as an event on the path itself (its file
 * argument is the path): a link switched arrives as RENAMED onto the path,
 * a link removed as DELETED, the target's events as they are. The path's
 * own monitor is the caller's. Null when the path has no link (or, with
 * *ret_failed set, when a monitor could not be made). */
struct LinkWatch;
LinkWatch *link_watch_new(const gchar *path, FileChangedFunc handler, gpointer user_data,
                          bool *ret_failed) noexcept;
void link_watch_free(LinkWatch *watch) noexcept;
/* True while the path resolves as it did when watch was made (a null
 * watch: while the path has no link). */
bool link_watch_is_current(const LinkWatch *watch, const gchar *path) noexcept;

/* --- defaults database (defaults_db.cpp) --- */
/* TAMBERLO_DEFAULTS_FILE, else "/etc/audio-conf/defaults.json". */
const gchar *defaults_path() noexcept;
/* True when the defaults file at its path is no longer the one loaded
 * (another file, another size, modification or change time), or is gone. */
bool defaults_changed_since_load() noexcept;

/* The profile name calc_details looks up for a requested one: "normal"
 * for none or "default", "ultra-low" for "minimal", else the name itself
 * (borrowed from the argument or constant). */
const char *profile_lookup_name(const char *requested) noexcept;

/* --- clocks (netclock_conf.cpp) --- */
/* GDestroyNotify of the receiver's clock table: netclock_destroy + g_free. */
void netclock_free(gpointer clock) noexcept;

/* The clock types: a name's value (any ASCII case; -1 for none) and a
 * value's name (null outside the table). */
gint32 clock_type_from_name(const char *name) noexcept;
const char *clock_type_name(gint32 type) noexcept;

/* The argument checks of netclock_setup_gstclock: null when it would make
 * the clock; else the member of the clock object at fault ("Type",
 * "Address", "Port", "QoS" or "Domain"), with the message it logs in
 * *ret_message (newly allocated, g_free). */
const char *netclock_setup_fault(const Netclock *clock, gchar **ret_message) noexcept;

/* --- SRTP keys (srtp_common.cpp) --- */
/* What parse_srtp_string_to_buffer refuses in a key text: null when every
 * pair is two hexadecimal digits, else the message it logs (positions of
 * the failing pair, never its characters). Newly allocated (g_free). */
gchar *srtp_key_fault(const gchar *key) noexcept;

/* --- receiver priorities (netrecv_conf.cpp, tools) --- */
/* Source name -> 1-based position of its first mention in "Prio", built
 * once so that the cost stays linear in the list. The keys are borrowed
 * from the settings document, which outlives the table. */
class PrioTable {
public:
  static constexpr gint32 kNotListed = G_MAXINT32;

  explicit PrioTable(const json_t *prio) noexcept {
    const size_t n = json_array_size(prio);
    if (n == 0)
      return;
    positions_ = g_hash_table_new(g_str_hash, g_str_equal);
    for (size_t i = 0; i < n; ++i) {
      const char *name = json_string_value(json_array_get(prio, i));
      if (name && !g_hash_table_contains(positions_, name))
        g_hash_table_insert(positions_, const_cast<char *>(name), GSIZE_TO_POINTER(i + 1));
    }
  }
  PrioTable(const PrioTable &) = delete;
  PrioTable &operator=(const PrioTable &) = delete;
  ~PrioTable() {
    if (positions_)
      g_hash_table_destroy(positions_);
  }

  gint32 lookup(const char *name) const noexcept {
    if (!positions_)
      return kNotListed;
    gpointer position = g_hash_table_lookup(positions_, name);
    return position ? static_cast<gint32>(GPOINTER_TO_SIZE(position)) : kNotListed;
  }

private:
  GHashTable *positions_ = nullptr;
};

/* --- settings watch (supermain.cpp) --- */
gboolean do_validate_print(SuperValidateFunc validate, json_t *settings) noexcept;
gboolean parse_error(json_t *error) noexcept;
/* Why the settings file is read: a change (events, SIGHUP, the idle read
 * at start-up), the end of the grace period of a file that was gone, or
 * the end of the settle time of one that did not parse. */
enum class ReadCause { kChange, kGraceOver, kSettled };
/* Reads the settings file and reacts; nothing once the service's end is
 * decided. The gpointer form is a GSourceFunc for kChange (returns false). */
gboolean file_change(gpointer ctx) noexcept;
gboolean file_change(SuperContext *ctx, ReadCause cause) noexcept;
/* Asks for one read of the settings file at the next dispatch; a burst of
 * requests before it runs costs one read. */
void schedule_reread(SuperContext *ctx) noexcept;
void react_to_file_change(GFileMonitor *monitor, GFile *file, GFile *other_file,
                          GFileMonitorEvent event, gpointer ctx) noexcept;
void react_to_file_change_default(GFileMonitor *monitor, GFile *file, GFile *other_file,
                                  GFileMonitorEvent event, gpointer ctx) noexcept;
gboolean react_to_file_timeout(gpointer ctx) noexcept;
const gchar *event_name(guint event) noexcept;

/* --- systemd (supermain.cpp) --- */
gint32 setup_watchdog() noexcept;
gboolean watchdog_tick(gpointer unused) noexcept;

} // namespace tb

#endif
