/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Every exported function given a null pointer for each of its pointer
 * arguments, each call in a process of its own so that a crash shows: no
 * crash, the documented result where the interface defines one (quietly),
 * and elsewhere the one answer to a caller's mistake: the ERROR line
 * "FUNCTION: ARGUMENT must not be NULL" and the function's failure value. */
#include "tamberlo.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "env.h"
#include "files.h"
#include "json.h"
#include "log_capture.h"
#include "raii.h"

// Checks how the library answers null pointers, one row of a table at a time. cases() pairs a
// function and an argument with a call and the log lines it must give; the parameterised test runs
// a row in a death-test child, where run_case() captures the log, makes the call and turns the
// verdict into the exit status. A second test reads the public header and the export map and
// demands a row for each pointer parameter found there, so the table has to grow with the
// interface. main() must initialise GStreamer before the tests run, in the parent and in each
// re-executed child alike.
GstDebugCategory *GST_CAT_DEFAULT = nullptr;

namespace {

using tbtest::message_of;

/* Lines of these levels count; the DEBUG lines of a resolution do not. */
constexpr GstDebugLevel kCountedLevels = GST_LEVEL_INFO;

// A valid start callback, so that a supermain case is refused for the argument it takes away and
// not for this one.
gboolean start_nothing(SuperContext *) { return FALSE; }
gboolean keep_source(gpointer) { return G_SOURCE_CONTINUE; }
void ignore_change(GFileMonitor *, GFile *, GFile *, GFileMonitorEvent, gpointer) {}

/* A context a service may hand over, but for what the case takes away. */
SuperContext service_context() {
  // Value-initialisation zeroes every field, which lets the cases read a field that is still null,
  // such as loop or status_path, as proof that the call did not set it.
  SuperContext ctx{};
  ctx.name = "nulltest";
  ctx.start = start_nothing;
  return ctx;
}
char kProgram[] = "nulltest";
// Shaped like the argv of a real main: writable strings, one entry to match the argc of 1 the
// cases pass, and a closing null.
char *kArgv[] = {kProgram, nullptr};
// One real signal and the zero entry that ends the table, so a successful signal_init has a first
// id to show in ids[0].
const SignalEntry kTable[] = {{SIGUSR1, keep_source}, {0, nullptr}};

/* The example defaults, loaded for the calls that read the database. */
struct ExampleDefaults {
  // As a member, the variable is set before the constructor body reloads the database, and it
  // outlives the destructor body that drops the database again.
  tbtest::ScopedEnv env{"TAMBERLO_DEFAULTS_FILE", tbtest::source_path("examples/defaults.json")};
  ExampleDefaults() {
    tb::GCharPtr message(libtamberlo_json_reload());
    EXPECT_EQ(message, nullptr);
  }
  ~ExampleDefaults() { libtamberlo_json_destroy(); }
};

// For example, ("signal_free", "ids") gives "signal_free: ids must not be NULL". Cases also
// compare it with the error object a function returns, so log line and returned text are held to
// the same wording.
std::string null_line(const std::string &function, const std::string &argument) {
  return function + ": " + argument + " must not be NULL";
}

// The pair of function and argument names the test and is also the key the coverage test looks up,
// so argument must be spelled as the parameter is in the header. Rows such as "ctx->name" go
// beyond that and match no parameter. The call is a plain function pointer, so its lambda can
// capture nothing and has to build its own arguments.
struct NullCase {
  const char *function;
  const char *argument;
  /* Makes the call; true when the result is the one expected. */
  bool (*call)();
  /* The messages it must log at INFO and above, in order, each the
   * beginning of its line; empty: none at all. */
  std::vector<std::string> lines;
};

// GoogleTest finds this by argument-dependent lookup and prints a case as "signal_free (ids)"
// instead of dumping its bytes.
void PrintTo(const NullCase &c, std::ostream *os) {
  *os << c.function << " (" << c.argument << ")";
}

/* The cases whose line is the refusal of the null argument itself. */
NullCase refused(const char *function, const char *argument, bool (*call)()) {
  // Expects exactly one line. A case that logs something else, more lines or nothing has to spell
  // out its NullCase.
  return {function, argument, call, {null_line(function, argument)}};
}

// Built on first use and shared by the test instantiation and the coverage test. Building it makes
// none of the calls; those happen when run_case() invokes a row.
const std::vector<NullCase> &cases() {
  static const std::vector<NullCase> all = {
      /* ---- service runtime */
      refused("supermain", "ctx", [] { return supermain(nullptr, 1, kArgv) == 1; }),
      refused("supermain", "argv",
              [] {
                SuperContext ctx = service_context();
                // The null loop shows that the refusal came before any main loop was stored in the
                // context.
                return supermain(&ctx, 1, nullptr) == 1 && !ctx.loop;
              }),
      refused("supermain", "ctx->name",
              [] {
                SuperContext ctx = service_context();
                ctx.name = nullptr;
                // The global tamberlo must still be null too. Each case has a process of its own,
                // so no earlier case can have set it.
                return supermain(&ctx, 1, kArgv) == 1 && !tamberlo;
              }),
      refused("supermain", "ctx->start",
              [] {
                SuperContext ctx = service_context();
                ctx.start = nullptr;
                return supermain(&ctx, 1, kArgv) == 1 && !tamberlo;
              }),
      {"super_context_destroy",
       "ctx",
       [] {
         super_context_destroy(nullptr);
         return true;
       },
       {}},
      refused("signal_init", "table",
              [] {
                SignalContext ids = nullptr;
                // ids starts out null, so a non-null value afterwards proves that even the failing
                // call stored an array, and ids[0] == 0 that it holds no source. The pointer is
                // tested before it is indexed.
                const bool ok = !signal_init(nullptr, &ids, nullptr) && ids && ids[0] == 0;
                signal_free(ids); /* the caller owns an array on every path */
                return ok;
              }),
      refused("signal_init", "ids_out", [] { return !signal_init(kTable, nullptr, nullptr); }),
      {"signal_init",
       "user_data",
       [] {
         SignalContext ids = nullptr;
         // A null user_data is legitimate, so here the call must succeed and record a real source
         // id, without logging.
         const bool ok = signal_init(kTable, &ids, nullptr) && ids[0] != 0;
         signal_free(ids);
         return ok;
       },
       {}},
      refused("signal_free", "ids",
              [] {
                signal_free(nullptr);
                return true;
              }),
      {"validate_message",
       "error",
       [] {
         SuperContext ctx = service_context();
         validate_message(nullptr, &ctx);
         // No error object means the settings were valid, so the exit code has to stay 0.
         return ctx.exit_code == 0;
       },
       {}},
      /* The error object is taken over and logged all the same. */
      {"validate_message",
       "ctx",
       [] {
         validate_message(json_object_with_error("refused by the service"), nullptr);
         return true;
       },
       {"Error validating: refused by the service", null_line("validate_message", "ctx")}},
      refused("filename_no_ext", "filename", [] { return filename_no_ext(nullptr) == nullptr; }),
      refused("create_status_path", "ctx",
              [] {
                create_status_path(nullptr, "nulltest");
                return true;
              }),
      refused("create_status_path", "name",
              [] {
                SuperContext ctx = service_context();
                create_status_path(&ctx, nullptr);
                return !ctx.status_path && !ctx.activate_path;
              }),
      {"write_status_file",
       "ctx",
       [] {
         tb::JsonPtr status(json_object());
         write_status_file(nullptr, status.get());
         return true;
       },
       {"No status path set, status file not written"}},
      {"write_status_file",
       "status",
       [] {
         // The directory and STATUS_DIR are in place before the paths are made, so the context has
         // a real path and only the status is missing.
         tbtest::TempDir dir("null-status");
         SuperContext ctx = service_context();
         tbtest::ScopedEnv env("STATUS_DIR", dir.path());
         create_status_path(&ctx, ctx.name);
         write_status_file(&ctx, nullptr);
         // Success means that no file appeared. This has to be evaluated before the frees below,
         // since it reads status_path.
         const bool ok = access(ctx.status_path, F_OK) != 0;
         // The context lives on the stack and is never passed to super_context_destroy here, so
         // the case frees both paths itself.
         g_free(ctx.status_path);
         g_free(ctx.activate_path);
         return ok;
       },
       {"Status for "}},

      /* ---- JSON helpers and the defaults database */
      {"json_object_with_error",
       "message",
       [] { return message_of(json_object_with_error(nullptr)).empty(); },
       {}},
      {"read_json_file_or_error",
       "path",
       [] { return !message_of(read_json_file_or_error(nullptr)).empty(); },
       {}},
      refused("json_debug", "label",
              [] {
                tb::JsonPtr value(json_object());
                json_debug(nullptr, value.get());
                return true;
              }),
      {"json_debug",
       "value",
       [] {
         json_debug("nothing", nullptr);
         return true;
       },
       {"nothing: (null)"}},
      {"libtamberlo_json_init",
       "changed_handler",
       [] {
         tbtest::ScopedEnv env("TAMBERLO_DEFAULTS_FILE",
                               tbtest::source_path("examples/defaults.json"));
         tb::GCharPtr message(libtamberlo_json_init(nullptr, nullptr));
         // A null message means success, and db shows that the database was really loaded. Both
         // are read before the destroy call.
         const bool ok = !message && db;
         libtamberlo_json_destroy();
         return ok;
       },
       {}},
      {"libtamberlo_json_init",
       "user_data",
       [] {
         tbtest::ScopedEnv env("TAMBERLO_DEFAULTS_FILE",
                               tbtest::source_path("examples/defaults.json"));
         tb::GCharPtr message(libtamberlo_json_init(ignore_change, nullptr));
         const bool ok = !message && db;
         libtamberlo_json_destroy();
         return ok;
       },
       {}},
      /* No settings name no profile: the default one. */
      {"calc_details",
       "settings",
       [] {
         // Declared first, so the database is loaded before calc_details runs and is dropped only
         // after details has been released.
         ExampleDefaults defaults;
         tb::JsonPtr details(calc_details(nullptr, netrecv_profiles));
         return details != nullptr;
       },
       {}},
      {"calc_details",
       "profiles",
       [] {
         tb::JsonPtr settings = tbtest::parse(R"({"Profile": "normal"})");
         return calc_details(settings.get(), nullptr) == nullptr;
       },
       {}},

      /* ---- clocks: a missing document is refused with jansson's text */
      {"netclock_parse_json",
       "clock_obj",
       [] {
         Netclock clock{};
         return message_of(netclock_parse_json(nullptr, &clock)) == "NULL root value";
       },
       {}},
      refused("netclock_parse_json", "clock",
              [] {
                // A document that is valid in itself, so the null clock is the only mistake. The
                // same text is expected twice: in the returned error, checked here, and in the log
                // line that refused() adds.
                tb::JsonPtr object = tbtest::parse(R"({"Type": "system"})");
                return message_of(netclock_parse_json(object.get(), nullptr)) ==
                       null_line("netclock_parse_json", "clock");
              }),
      {"netclock_conf_parse_json",
       "settings",
       [] {
         NetclockConf conf{};
         return message_of(netclock_conf_parse_json(nullptr, &conf)) == "NULL root value";
       },
       {}},
      refused("netclock_conf_parse_json", "conf",
              [] {
                tb::JsonPtr settings = tbtest::parse(R"({"Type": "gstnet"})");
                return message_of(netclock_conf_parse_json(settings.get(), nullptr)) ==
                       null_line("netclock_conf_parse_json", "conf");
              }),
      {"validate_netclk_conf",
       "settings",
       [] { return message_of(validate_netclk_conf(nullptr)) == "NULL root value"; },
       {}},
      {"netclock_destroy",
       "clock",
       [] {
         netclock_destroy(nullptr);
         return true;
       },
       {}},
      refused("netclock_setup_gstclock", "clock",
              [] { return netclock_setup_gstclock(nullptr) == nullptr; }),

      /* ---- receiver */
      {"netrecv_conf_read_json",
       "settings",
       [] {
         // Allocated on the heap because the smart pointer releases it, unlike the sender's conf
         // below, which is on the stack and is destroyed by address.
         tb::NetrecvConfPtr conf(g_new0(NetrecvConf, 1));
         return message_of(netrecv_conf_read_json(nullptr, conf.get())) == "NULL root value";
       },
       {}},
      refused("netrecv_conf_read_json", "conf",
              [] {
                // The defaults are loaded first so that a failure cannot be blamed on a missing
                // database.
                ExampleDefaults defaults;
                tb::JsonPtr settings = tbtest::load("examples/netrecv.json");
                return message_of(netrecv_conf_read_json(settings.get(), nullptr)) ==
                       null_line("netrecv_conf_read_json", "conf");
              }),
      {"validate_netrecv_conf",
       "settings",
       [] { return message_of(validate_netrecv_conf(nullptr)) == "NULL root value"; },
       {}},
      {"netrecv_conf_destroy",
       "conf",
       [] {
         netrecv_conf_destroy(nullptr);
         return true;
       },
       {}},
      {"netsrc_settings_destroy",
       "src",
       [] {
         netsrc_settings_destroy(nullptr);
         return true;
       },
       {}},

      /* ---- sender */
      {"netsend_conf_read_json",
       "settings",
       [] {
         NetsendConf conf{};
         const bool ok = message_of(netsend_conf_read_json(nullptr, &conf)) == "NULL root value";
         netsend_conf_destroy(&conf);
         return ok;
       },
       {}},
      refused("netsend_conf_read_json", "conf",
              [] {
                ExampleDefaults defaults;
                tb::JsonPtr settings = tbtest::load("examples/netsend.json");
                return message_of(netsend_conf_read_json(settings.get(), nullptr)) ==
                       null_line("netsend_conf_read_json", "conf");
              }),
      {"validate_netsend_conf",
       "settings",
       [] { return message_of(validate_netsend_conf(nullptr)) == "NULL root value"; },
       {}},
      {"netsend_conf_destroy",
       "conf",
       [] {
         netsend_conf_destroy(nullptr);
         return true;
       },
       {}},

      /* ---- SRTP keys */
      refused("cipher_type", "key", [] { return cipher_type(nullptr) == 0; }),
      {"parse_srtp_obj_to_string",
       "srtp_obj",
       [] { return parse_srtp_obj_to_string(nullptr) == nullptr; },
       {}},
      {"parse_srtp_string_to_buffer",
       "key",
       [] { return parse_srtp_string_to_buffer(nullptr) == nullptr; },
       {"srtp key == NULL"}},
  };
  return all;
}

/* Runs in the child: 0 when the call gave its result and logged exactly
 * the lines of the case; else says on standard error what differed. */
int run_case(const NullCase &c) {
  // The capture has to exist before the call, or the lines of the call would be missed.
  tbtest::LogCapture capture;
  const bool result = c.call();
  std::vector<std::string> logged;
  for (const tbtest::LogLine &line : capture.lines())
    if (line.level <= kCountedLevels)
      logged.push_back(line.message);
  // The counts are compared first: an empty list therefore demands silence, and the loop below can
  // index both vectors by the same i. rfind(text, 0) == 0 is a prefix test, so "Status for "
  // accepts whatever path follows it.
  bool lines_ok = logged.size() == c.lines.size();
  for (size_t i = 0; lines_ok && i < logged.size(); ++i)
    lines_ok = logged[i].rfind(c.lines[i], 0) == 0;
  // Result and lines are reported separately, as either can fail alone. GoogleTest shows the
  // child's standard error when the death test fails.
  if (!result)
    std::fprintf(stderr, "%s: not the result expected\n", c.function);
  if (!lines_ok) {
    std::fprintf(stderr, "%s logged:\n", c.function);
    for (const std::string &m : logged)
      std::fprintf(stderr, "  %s\n", m.c_str());
  }
  return result && lines_ok ? 0 : 1;
}

// Adds no state; it only binds NullCase as the parameter type.
class NullArgument : public ::testing::TestWithParam<NullCase> {};

TEST_P(NullArgument, NoCrashAndTheAnswerOfTheInterface) {
  const NullCase &c = GetParam();
  // The statement runs in the child only and has to end it, hence the exit. A crash ends the child
  // by a signal, which ExitedWithCode(0) rejects, and so does a status of 1 from run_case(). The
  // empty pattern accepts any output.
  EXPECT_EXIT(std::exit(run_case(c)), ::testing::ExitedWithCode(0), "")
      << c.function << " (" << c.argument << " NULL)";
}

INSTANTIATE_TEST_SUITE_P(Exported, NullArgument, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<NullCase> &info) {
                           // Test names must be unique and may hold only letters, digits and
                           // underscores here, so ("supermain", "ctx->name") becomes
                           // "supermain_ctx__name". Two rows with the same function and argument
                           // would collide.
                           std::string name =
                               std::string(info.param.function) + "_" + info.param.argument;
                           for (char &ch : name)
                             if (!g_ascii_isalnum(ch))
                               ch = '_';
                           return name;
                         });

/* ---- the table covers the interface ------------------------------------- */

/* The parameters of each exported function as the header declares them. */
std::vector<std::pair<std::string, std::vector<std::string>>> exported_functions() {
  const std::string source = tbtest::read_file(tbtest::source_path("include/tamberlo.h"));
  std::string header;
  // Copies the header without its comments, so that a function name mentioned in prose is not
  // taken for a declaration. Each comment leaves one space, which keeps the words on either side
  // apart, and an unclosed one swallows the rest.
  for (size_t i = 0; i < source.size();) {
    if (source.compare(i, 2, "/*") == 0) {
      const size_t end = source.find("*/", i + 2);
      i = end == std::string::npos ? source.size() : end + 2;
      header += ' ';
    } else {
      header += source[i++];
    }
  }
  const std::string map = tbtest::read_file(tbtest::source_path("src/libtamberlo.map"));
  auto is_name = [](char c) { return g_ascii_isalnum(c) || c == '_'; };
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  tb::GStrvPtr lines(g_strsplit(map.c_str(), "\n", -1));
  for (gchar **line = lines.get(); *line; ++line) {
    const std::string entry = g_strstrip(*line);
    // Keeps only lines made of one identifier and a semicolon: "cipher_type;" passes, while
    // "global:", "local: *;" and "};" do not. The size test drops a lone ";".
    if (entry.size() < 2 || entry.back() != ';' ||
        !std::all_of(entry.begin(), entry.end() - 1, is_name))
      continue;
    const std::string name = entry.substr(0, entry.size() - 1);
    /* The declaration "NAME (PARAMETERS);"; a datum has none. */
    std::string list;
    // Tries each occurrence of the name until one proves to be a declaration, since the name may
    // also be part of a longer one.
    for (size_t at = header.find(name); at != std::string::npos && list.empty();
         at = header.find(name, at + 1)) {
      size_t open = at + name.size();
      while (open < header.size() && g_ascii_isspace(header[open]))
        ++open;
      // A whole-word test: the character before must not belong to a name, and the next one after
      // optional spaces must be the opening parenthesis.
      if ((at > 0 && is_name(header[at - 1])) || open >= header.size() || header[open] != '(')
        continue;
      // The first closing parenthesis is taken as the end of the list, so this relies on
      // parameters without parentheses of their own; callbacks have to come as typedefs such as
      // FileChangedFunc.
      const size_t close = header.find(')', open);
      if (close != std::string::npos &&
          header.find_first_not_of(" \t\n", close + 1) != std::string::npos &&
          header[header.find_first_not_of(" \t\n", close + 1)] == ';')
        list = header.substr(open + 1, close - open - 1);
    }
    if (list.empty())
      continue;
    std::vector<std::string> params;
    tb::GStrvPtr split(g_strsplit(list.c_str(), ",", -1));
    // g_strstrip trims each piece in place inside the array that split owns: "int a, char *b"
    // yields "int a" and "char *b". A list of just "void" yields "void", which is_pointer() turns
    // down.
    for (gchar **p = split.get(); *p; ++p)
      params.emplace_back(g_strstrip(*p));
    out.emplace_back(name, params);
  }
  return out;
}

/* Pointers in the header's own spelling: a star, or a pointer typedef. */
bool is_pointer(const std::string &param) {
  if (param.find('*') != std::string::npos)
    return true;
  const std::string type = param.rfind("const ", 0) == 0 ? param.substr(6) : param;
  // The trailing space makes each entry match a whole type name. A new pointer typedef in the
  // header has to be added here, or its parameters are passed over without a row being asked for.
  for (const char *pointer : {"SignalContext ", "FileChangedFunc ", "gpointer "})
    if (type.rfind(pointer, 0) == 0)
      return true;
  return false;
}

/* The parameter's name: its last word. */
std::string parameter_name(const std::string &param) {
  // Walks back from the end over name characters, so "const char *key" gives "key".
  size_t start = param.size();
  while (start > 0 && (g_ascii_isalnum(param[start - 1]) || param[start - 1] == '_'))
    --start;
  return param.substr(start);
}

TEST(NullArgumentTable, HoldsEveryPointerOfEveryExportedFunction) {
  // A set, so the count below is 0 or 1. Rows that match no parameter are not objected to.
  std::set<std::pair<std::string, std::string>> rows;
  for (const NullCase &c : cases())
    rows.emplace(c.function, c.argument);
  const auto functions = exported_functions();
  // Without a lower bound, a parser that found nothing would leave the loop empty and the test
  // would pass having checked nothing.
  EXPECT_GE(functions.size(), 30u) << "the header was not read";
  for (const auto &[name, params] : functions) {
    for (const std::string &param : params) {
      if (!is_pointer(param))
        continue;
      EXPECT_EQ(rows.count({name, parameter_name(param)}), 1u) << name << " (" << param << ")";
    }
  }
}

} // namespace

int main(int argc, char **argv) {
  /* The children run the binary afresh: GStreamer's threads and the
   * fork of a death test do not mix. */
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // GStreamer takes its own options out of argc and argv first, and GoogleTest then parses what is
  // left.
  gst_init(&argc, &argv);
  /* gst_init fills it with GStreamer's own category; the clock set-up then
   * logs through the library's. */
  GST_CAT_DEFAULT = nullptr;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
