/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* tamberlo-check: checks settings files of the services with the library's
 * own readers and the services' own checks, and shows what each service
 * would run with. It writes nothing but its output. */
#include "tamberlo.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "check.h"
#include "check_summary.h"
#include "internal.h"
#include "raii.h"

#ifndef TAMBERLO_VERSION
#error "TAMBERLO_VERSION must give the library's version"
#endif

/* The receiver's reader writes a syslog record about a clock that does not
 * exist. A check is no running service: its record would reach the
 * machine's log for a file that is not live. The tool is linked with
 * --wrap=syslog, so the reader's calls land here and write nothing; the
 * tool reports the clock as a warning of its own. */
extern "C" void __wrap_syslog(int priority, const char *format, ...);
// Fortified glibc builds turn a syslog() call into __syslog_chk(), which takes an extra flag
// before the format. The wrapped name of that variant therefore needs an empty body of its own, or
// such calls would not end up here.
extern "C" void __wrap___syslog_chk(int priority, int flag, const char *format, ...);
extern "C" void __wrap_syslog(int, const char *, ...) {}
extern "C" void __wrap___syslog_chk(int, int, const char *, ...) {}

namespace {

using tbcheck::Diagnostic;
using tbcheck::Outcome;
using tbcheck::Service;
using tbcheck::Severity;

// Scripts depend on these three values, and usage() documents them. The highest one wins: a
// defaults database that fails to load, or output that cannot be written, gives kExitUsage even
// when files before it were found invalid.
constexpr int kExitValid = 0;
constexpr int kExitInvalid = 1;
constexpr int kExitUsage = 2;

constexpr char kProgram[] = "tamberlo-check";
constexpr char kStdinName[] = "<stdin>";

/* netrecv.json and netrecv.new.json are both receiver files. */
Service service_of_file(const char *path) noexcept {
  // g_path_get_basename() returns a newly allocated string, so it can be cut in place without
  // touching the caller's path. For /etc/audio-conf/netrecv.new.json the base is netrecv.new.json,
  // and the cut at the first dot leaves netrecv. A name without a dot is looked up whole.
  tb::GCharPtr base(g_path_get_basename(path));
  char *dot = std::strchr(base.get(), '.');
  if (dot)
    *dot = '\0';
  return tbcheck::service_from_name(base.get());
}

// main() fills this once from the command line, and Run reads it for each file. A service of
// kUnknown means that none was forced, so each file's name decides.
struct Options {
  const char *defaults = nullptr;
  Service service = Service::kUnknown;
  bool json = false;
  bool quiet = false;
  bool strict = false;
};

/* ---- colour ------------------------------------------------------------------- */

struct Colours {
  // Kept for each stream, because one can be redirected to a file while the other is still a
  // terminal.
  bool out = false;
  bool err = false;
};

/* Only for a person at a terminal, and never against NO_COLOR. */
bool wants_colour(FILE *stream) noexcept {
  // An empty NO_COLOR counts as not set; any other value turns colour off, "0" included.
  const char *no_colour = g_getenv("NO_COLOR");
  if (no_colour && *no_colour)
    return false;
  if (g_strcmp0(g_getenv("TERM"), "dumb") == 0)
    return false;
  return isatty(fileno(stream)) == 1;
}

// Puts text between the terminal sequence for code and a reset, so "1;31" gives bold red. The text
// is written raw, so callers pass only fixed words such as "error" or "ok"; text from a file has
// to go through escaped() and stay outside.
std::string paint(bool colour, const char *code, const char *text) {
  if (!colour)
    return text;
  return std::string("\033[") + code + "m" + text + "\033[0m";
}

/* ---- output ------------------------------------------------------------------- */

/* Every line that holds text from a file goes through this: control
 * characters become escapes, so that no name can forge a line. */
std::string escaped(const std::string &text) {
  tb::GStringPtr out(g_string_new(nullptr));
  tbcheck::append_text(out.get(), text.c_str());
  return std::string(out->str, out->len);
}

// The result of fwrite() is dropped here because stdio keeps the stream's error flag set. finish()
// tests that flag once at the end and turns a failed write into an exit status.
void write_out(const std::string &text) noexcept {
  (void)std::fwrite(text.data(), 1, text.size(), stdout);
}

void write_err(const std::string &line) noexcept {
  (void)std::fflush(stdout); /* keep the order of the lines on a terminal */
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
}

/* FILE[:LINE:COL]: error: PATH: MESSAGE, then FILE: hint: HINT. */
std::string diagnostic_lines(const std::string &file, const Diagnostic &d, bool colour) {
  std::string where = escaped(file);
  if (d.line > 0)
    where += ":" + std::to_string(d.line) + ":" + std::to_string(d.column);
  const bool error = d.severity == Severity::kError;
  // The path goes in front of the message unless there is none or names_path is set, which would
  // make the line give it twice. A value that came from the defaults is marked as such, since the
  // user will not find it in the file being checked.
  std::string body = d.message;
  if (!d.path.empty() && !d.names_path)
    body = d.path + (d.from_defaults ? " (from the defaults)" : "") + ": " + d.message;
  // Escaping is applied to the parts and not to the finished line: otherwise the colour sequences
  // and the closing newline would be turned into visible escapes as well.
  std::string lines = where + ": " +
                      paint(colour, error ? "1;31" : "1;35", error ? "error" : "warning") + ": " +
                      escaped(body) + "\n";
  if (!d.hint.empty())
    lines += escaped(file) + ": " + paint(colour, "1;36", "hint") + ": " + escaped(d.hint) + "\n";
  return lines;
}

// Returns a new reference, which the callers hand to a _new function that takes it over. Jansson
// refuses text that is not valid UTF-8 and returns null, yet a file name may hold any bytes. In
// that case the invalid bytes are replaced first, so the field is still written.
json_t *json_text(const std::string &text) noexcept {
  json_t *value = json_stringn(text.data(), text.size());
  if (value)
    return value;
  tb::GCharPtr valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
  return json_string(valid.get());
}

// The message and path keys are set for every finding, with a null path when there is none; the
// other keys appear only when they apply. Returns a new reference for the caller to place in an
// array.
json_t *diagnostic_json(const Diagnostic &d, const char *defaults_file) noexcept {
  json_t *object = json_object();
  (void)json_object_set_new(object, "message", json_text(d.message));
  (void)json_object_set_new(object, "path", d.path.empty() ? json_null() : json_text(d.path));
  if (!d.hint.empty())
    (void)json_object_set_new(object, "hint", json_text(d.hint));
  if (d.line > 0) {
    (void)json_object_set_new(object, "line", json_integer(d.line));
    (void)json_object_set_new(object, "column", json_integer(d.column));
  }
  // The document already names the checked file at its top, so a finding carries a file of its own
  // only when it lies in the defaults file. Its line and column then refer to that file.
  if (d.in_defaults)
    (void)json_object_set_new(object, "file", json_text(defaults_file));
  if (d.from_defaults)
    (void)json_object_set_new(object, "from_defaults", json_true());
  return object;
}

/* ---- reading a file ----------------------------------------------------------- */

const char *not_regular(mode_t mode) noexcept {
  // Called once a file is known not to be a plain regular file; it only picks the wording. Types
  // without a test of their own get the general text at the end.
  if (S_ISDIR(mode))
    return "is a directory, not a settings file";
  if (S_ISFIFO(mode))
    return "is a FIFO (named pipe), not a regular file";
  if (S_ISCHR(mode) || S_ISBLK(mode))
    return "is a device, not a regular file";
  if (S_ISSOCK(mode))
    return "is a socket, not a regular file";
  return "is not a regular file";
}

// The bound is shown in whole MiB by integer division, so one that is not a multiple of 1 MiB
// would be shown rounded down. The text is worded to stand alone or to follow a byte count.
std::string too_big() {
  return "larger than the " + std::to_string(tb::kMaxSettingsFileSize / (1024 * 1024)) +
         " MiB that a service reads";
}

/* The file's bytes, as a service may read them: a regular file within the
 * size bound (or standard input). False with the reason otherwise. Never
 * waits on a FIFO or opens a device. */
bool read_settings(const char *path, std::string *ret_data, std::string *ret_error) {
  // Standard input may be a pipe or a terminal, so it skips the regular-file test and only a
  // directory is refused. Its size is not known beforehand, which leaves the bound inside the read
  // loop as its only limit.
  const bool from_stdin = std::strcmp(path, "-") == 0;
  int fd = 0;
  struct stat st {};
  if (!from_stdin) {
    // The type is looked up by path before the open, because merely opening some devices has side
    // effects.
    if (stat(path, &st) != 0) {
      *ret_error = std::string("unable to open ") + path + ": " + g_strerror(errno);
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      *ret_error = not_regular(st.st_mode);
      return false;
    }
    // Refuses a large file before reading any of it, and can give its exact size. The loop below
    // checks again, as the file may grow in the meantime.
    if (static_cast<guint64>(st.st_size) > tb::kMaxSettingsFileSize) {
      *ret_error = std::to_string(st.st_size) + " bytes, " + too_big();
      return false;
    }
    /* Non-blocking: should a FIFO take the file's place after the stat,
     * the open does not wait for a writer. */
    fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
      *ret_error = std::string("unable to open ") + path + ": " + g_strerror(errno);
      return false;
    }
    // The path may lead to another file by now, so the type is tested again on the descriptor,
    // which cannot change its target.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      *ret_error = not_regular(st.st_mode);
      close(fd);
      return false;
    }
  } else if (fstat(0, &st) == 0 && S_ISDIR(st.st_mode)) {
    *ret_error = "standard input is a directory";
    return false;
  }

  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // A signal that interrupts the read is no failure: nothing was taken from the file, so the
    // same read is tried again.
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      *ret_error = std::string("cannot read: ") + g_strerror(errno);
      break;
    }
    if (n == 0)
      break;
    data.append(buffer, static_cast<size_t>(n));
    // Tested after every block, so memory use exceeds the bound by at most one buffer of 65536
    // bytes. A file of exactly the bound passes; one byte more is refused.
    if (data.size() > tb::kMaxSettingsFileSize) {
      *ret_error = too_big();
      break;
    }
  }
  // Errors in the loop break out instead of returning, so that a descriptor opened here is closed
  // on every path. Descriptor 0 belongs to the process and stays open.
  if (!from_stdin)
    close(fd);
  // The error text doubles as the failure flag, so the caller must pass in an empty string. On
  // failure *ret_data is left untouched, and a partly read file never reaches the checks.
  if (!ret_error->empty())
    return false;
  *ret_data = std::move(data);
  return true;
}

/* ---- one file ----------------------------------------------------------------- */

class Run {
public:
  // Keeps a reference to the options and the bare pointer to the defaults path, so both must
  // outlive the Run.
  Run(const Options &options, const char *defaults_file) noexcept
      : options_(options), defaults_file_(defaults_file) {
    // JSON on standard output must stay free of terminal sequences to be parsed. Diagnostics are
    // still written to standard error in that mode, and may be coloured there.
    colours_.out = !options.json && wants_colour(stdout);
    colours_.err = wants_colour(stderr);
  }

  /* True when the file passes. */
  bool check(const char *path, Service service) {
    const std::string name = std::strcmp(path, "-") == 0 ? kStdinName : path;
    std::string data, unreadable;
    Outcome outcome;
    if (!read_settings(path, &data, &unreadable)) {
      // An unreadable file is turned into an outcome with one finding, so it takes the same way
      // through the text and JSON output as a file that was refused. Only the message is set;
      // severity and position keep the defaults of Diagnostic.
      Diagnostic d;
      d.message = unreadable;
      outcome.diagnostics.push_back(d);
      outcome.accepted = false;
    } else {
      // Quiet is tested first, so --quiet with --json still writes a document for each file, but
      // asks for no summary.
      const tbcheck::Summary summary = options_.quiet  ? tbcheck::Summary::kNone
                                       : options_.json ? tbcheck::Summary::kJson
                                                       : tbcheck::Summary::kText;
      outcome = tbcheck::check_text(data.data(), data.size(), service, summary);
    }

    const size_t warnings = outcome.count(Severity::kWarning);
    std::string strict_failure;
    // Only a file that would otherwise pass can fail this way; a refused one already has its
    // errors. Two warnings give "2 warnings fail the check under --strict".
    if (outcome.accepted && options_.strict && warnings > 0)
      strict_failure = std::to_string(warnings) +
                       (warnings == 1 ? " warning fails" : " warnings fail") +
                       " the check under --strict";
    const bool ok = outcome.accepted && strict_failure.empty();

    // The text order is verdict, findings, summary. Verdict and summary go to standard output and
    // the findings to standard error; the flush in write_err() keeps them in this order on a
    // terminal.
    if (!options_.json && ok)
      write_out(escaped(name) + ": " + paint(colours_.out, "1;32", "ok") + " (" +
                tbcheck::service_name(service) + ")\n");
    // A finding in the defaults file is printed under that file's name. insert() tells whether the
    // finished text is new, so only findings equal in position, message and hint are merged. This
    // affects printing alone: the outcome, and with it the JSON document, keeps them all.
    for (const Diagnostic &d : outcome.diagnostics) {
      const std::string lines =
          diagnostic_lines(d.in_defaults ? defaults_file_ : name, d, colours_.err);
      /* A defaults file's findings once per run, however many files. */
      if (d.in_defaults && !defaults_lines_.insert(lines).second)
        continue;
      write_err(lines);
    }
    if (!strict_failure.empty()) {
      Diagnostic d;
      d.message = strict_failure;
      write_err(diagnostic_lines(name, d, colours_.err));
    }
    if (!options_.json && ok && outcome.text)
      write_out(std::string(outcome.text->str, outcome.text->len));

    if (options_.json)
      write_json(name, service, outcome, ok, strict_failure);
    return ok;
  }

private:
  // Writes one document on one line, for files that fail as well. The outcome is not const because
  // its summary is moved into the document.
  void write_json(const std::string &name, Service service, Outcome &outcome, bool ok,
                  const std::string &strict_failure) {
    tb::JsonPtr document(json_object());
    json_t *doc = document.get();
    (void)json_object_set_new(doc, "file", json_text(name));
    (void)json_object_set_new(doc, "service", json_string(tbcheck::service_name(service)));
    (void)json_object_set_new(doc, "ok", json_boolean(ok));
    // Both arrays are handed to the document further down, which then frees them; until then they
    // have no other owner.
    json_t *errors = json_array(), *warnings = json_array();
    const Diagnostic *first_error = nullptr;
    for (const Diagnostic &d : outcome.diagnostics) {
      const bool error = d.severity == Severity::kError;
      if (error && !first_error)
        first_error = &d;
      (void)json_array_append_new(error ? errors : warnings, diagnostic_json(d, defaults_file_));
    }
    // Gives a reader that wants a single reason the first error's message. A strict failure is
    // named only here, since it is not a finding and so is not in the errors array.
    if (first_error)
      (void)json_object_set_new(doc, "error", json_text(first_error->message));
    else if (!strict_failure.empty())
      (void)json_object_set_new(doc, "error", json_text(strict_failure));
    (void)json_object_set_new(doc, "errors", errors);
    (void)json_object_set_new(doc, "warnings", warnings);
    // release() gives up the outcome's reference because json_object_set_new() takes it over;
    // keeping both would free the summary twice.
    if (ok && outcome.summary)
      (void)json_object_set_new(doc, "summary", outcome.summary.release());
    tb::JsonText text(tb::dump_masked(doc, JSON_COMPACT | JSON_ENSURE_ASCII));
    if (text)
      write_out(std::string(text.get()) + "\n");
  }

  const Options &options_;
  const char *defaults_file_;
  Colours colours_;
  // Holds the defaults findings printed so far, as finished lines. It works only because main()
  // uses one Run for all files.
  std::set<std::string> defaults_lines_;
};

/* ---- command line ----------------------------------------------------------------- */

void usage(FILE *to) noexcept {
  std::fprintf(
      to,
      "Usage: %s [--defaults FILE] [--service netrecv|netsend|netclock] [--json] [--quiet]\n"
      "       [--strict] SETTINGS...\n"
      "Checks settings files of the audio services with the services' own readers and\n"
      "checks, and shows what each service would run with. No file is changed.\n"
      "\n"
      "  --defaults FILE   the defaults database to check against; without it\n"
      "                    $TAMBERLO_DEFAULTS_FILE, else /etc/audio-conf/defaults.json\n"
      "  --service NAME    read every file as settings of NAME (netrecv, netsend or\n"
      "                    netclock); without it the service is the file's base name\n"
      "                    up to its first dot: netrecv.json, netrecv.new.json\n"
      "  --json            one JSON document per file on standard output (one line\n"
      "                    each), with the errors and warnings and their JSON paths,\n"
      "                    resolved profile details included, SRTP keys masked\n"
      "  --quiet           only the verdict: no summary\n"
      "  --strict          warnings fail the check too\n"
      "  --version         show the version\n"
      "  -h, --help        show this help\n"
      "\n"
      "SETTINGS may be - for standard input (then --service is needed).\n"
      "\n"
      "A valid file gives \"FILE: ok (SERVICE)\" and a summary on standard output.\n"
      "What the service would refuse is an error, what it would misread a warning,\n"
      "both on standard error as \"FILE: error: PATH: MESSAGE\" (syntax errors as\n"
      "\"FILE:LINE:COLUMN: error: MESSAGE\"), often followed by \"FILE: hint: ...\".\n"
      "Warnings fail a check only with --strict: keys the service does not read (with\n"
      "the nearest known key), values of a type it silently reads otherwise, keys given\n"
      "twice, clock servers named by host name, a source following a clock that does\n"
      "not exist, a source not listed in \"Prio\", a name listed twice in \"Prio\".\n"
      "SRTP keys are never shown: only their cipher. Colour only on a terminal, never\n"
      "with NO_COLOR set.\n"
      "\n"
      "Exit status: 0 every file is valid, 1 a file is invalid or unreadable,\n"
      "2 a usage error or a defaults file that cannot be loaded.\n"
      "\n"
      "Example, checking a new file before moving it into place:\n"
      "  %s /etc/audio-conf/netrecv.new.json &&\n"
      "    mv /etc/audio-conf/netrecv.new.json /etc/audio-conf/netrecv.json\n",
      kProgram, kProgram);
}

// Declared apart from its body because GCC does not accept the attribute on a definition. It lets
// the compiler check the arguments against the format at each call.
int usage_error(const char *format, ...) G_GNUC_PRINTF(1, 2);
int usage_error(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::fprintf(stderr, "%s: ", kProgram);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fprintf(stderr, "\nTry '%s --help'.\n", kProgram);
  // Returned so that main() can report and leave in one statement.
  return kExitUsage;
}

// getopt_long() returns these values. They start at 1 and stay below the printable characters, so
// they collide neither with 'h' nor with the '?' that marks an error, and the default branch in
// main() can tell them from a mistyped short option.
enum OptionId { kOptDefaults = 1, kOptService, kOptJson, kOptQuiet, kOptStrict, kOptVersion };

/* Writing failed (a full disk, a closed pipe): the verdict did not reach
 * its reader, which must not take silence for success. */
int finish(int status) noexcept {
  // The flush brings out errors of data still in the buffer, and ferror() those of earlier writes.
  // It must therefore come after the last output, and it replaces even a valid status with
  // kExitUsage.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "%s: cannot write to standard output\n", kProgram);
    return kExitUsage;
  }
  return status;
}

} // namespace

int main(int argc, char **argv) {
  static const struct option kLongOptions[] = {
      {"defaults", required_argument, nullptr, kOptDefaults},
      {"service", required_argument, nullptr, kOptService},
      {"json", no_argument, nullptr, kOptJson},
      {"quiet", no_argument, nullptr, kOptQuiet},
      {"strict", no_argument, nullptr, kOptStrict},
      {"version", no_argument, nullptr, kOptVersion},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };

  Options options;
  // Silences getopt's own messages; the default branch below words them through usage_error().
  opterr = 0;
  int opt;
  while ((opt = getopt_long(argc, argv, "h", kLongOptions, nullptr)) != -1) {
    switch (opt) {
    case kOptDefaults:
      // Reached with --defaults= or an empty quoted argument, which getopt accepts as an argument.
      if (!*optarg)
        return usage_error("--defaults needs a file name");
      options.defaults = optarg;
      break;
    case kOptService:
      options.service = tbcheck::service_from_name(optarg);
      if (options.service == Service::kUnknown)
        return usage_error("unknown service '%s' (netrecv, netsend or netclock)", optarg);
      break;
    case kOptJson:
      options.json = true;
      break;
    case kOptQuiet:
      options.quiet = true;
      break;
    case kOptStrict:
      options.strict = true;
      break;
    case kOptVersion:
      std::printf("%s (libtamberlo) %s\n", kProgram, TAMBERLO_VERSION);
      return finish(kExitValid);
    case 'h':
      usage(stdout);
      return finish(kExitValid);
    default:
      // After an error optopt tells the cases apart. It holds the option's own value when its
      // argument is missing, the character for an unknown short option, and 0 for an unknown long
      // one. For -x the message names '-x'; for an unknown long option the word is taken from
      // argv.
      if (optopt == kOptDefaults || optopt == kOptService)
        return usage_error("option '%s' needs an argument", argv[optind - 1]);
      if (optopt > 0 && g_ascii_isgraph(static_cast<gchar>(optopt)))
        return usage_error("unknown option '-%c'", static_cast<char>(optopt));
      return usage_error("unknown option '%s'", argv[optind - 1]);
    }
  }
  if (optind >= argc)
    return usage_error("no settings file given");

  /* Every file's service is known before anything is checked. */
  const int n_files = argc - optind;
  // Runs parallel to the file arguments: services[i] belongs to argv[optind + i].
  std::vector<Service> services(static_cast<size_t>(n_files));
  bool stdin_seen = false;
  for (int i = 0; i < n_files; ++i) {
    const char *path = argv[optind + i];
    if (std::strcmp(path, "-") == 0) {
      if (options.service == Service::kUnknown)
        return usage_error("standard input (-) needs --service netrecv, netsend or netclock");
      // The first check reads standard input to its end, so a second one would see an empty file.
      if (stdin_seen)
        return usage_error("standard input (-) can be read only once");
      stdin_seen = true;
    }
    // A service given on the command line wins over the file's name, and applies to every file.
    services[i] = options.service != Service::kUnknown ? options.service : service_of_file(path);
    if (services[i] == Service::kUnknown)
      return usage_error("cannot tell the service of %s: name it netrecv.*, netsend.* or "
                         "netclock.*, or give --service",
                         path);
  }

  // Set before the path is asked for and the database is loaded, so that both see the same file.
  // TRUE makes the option replace a value inherited from the environment.
  if (options.defaults)
    g_setenv("TAMBERLO_DEFAULTS_FILE", options.defaults, TRUE);
  const gchar *defaults_file = tb::defaults_path();
  /* A FIFO would hang the load, a device or a directory mislead it. */
  struct stat st {};
  // Only an existing file of the wrong type is stopped here. When stat() fails the run goes on,
  // and the load below decides.
  if (stat(defaults_file, &st) == 0 && !S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "%s: %s %s\n", kProgram, defaults_file,
                 S_ISDIR(st.st_mode) ? "is a directory, not a defaults file"
                                     : not_regular(st.st_mode));
    return finish(kExitUsage);
  }
  // Null means that the database was loaded; otherwise this is the error text, owned here. It also
  // serves as the loop's stop flag, so after a failed load no file is checked.
  tb::GCharPtr message(libtamberlo_json_init(nullptr, nullptr));

  Run run(options, defaults_file);
  int status = kExitValid;
  for (int i = 0; i < n_files && !message; ++i) {
    /* Readers merge defaults into the database (profile inheritance, shared
     * clock objects): a fresh database per file keeps each check alone. */
    if (i > 0) {
      // A failed reload ends the run: the files left are not checked, verdicts already printed
      // stand, and the exit status becomes kExitUsage.
      message.reset(libtamberlo_json_reload());
      if (message)
        break;
    }
    // One invalid file settles the status, but the loop goes on so that the files after it get
    // their verdict too.
    if (!run.check(argv[optind + i], services[i]))
      status = kExitInvalid;
  }
  libtamberlo_json_destroy();
  if (message) {
    (void)std::fflush(stdout);
    // Standard output was flushed just before, so this message follows the verdicts of the files
    // already checked.
    std::fprintf(stderr, "%s: %s\n", kProgram, message.get());
    return finish(kExitUsage);
  }
  return finish(status);
}
