/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "syslog_namespace.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <cstdlib>

#ifndef TB_SYSLOG_NAMESPACE_RUN
#error "TB_SYSLOG_NAMESPACE_RUN must name the syslog_namespace_run program"
#endif

namespace tbtest {

namespace {
// Runs a program under a helper that stores syslog records in a file, then parses that file. The
// helper's exit code and standard error tell whether the run was skipped.
constexpr int kExitSkip = 77;
} // namespace

SyslogRecord parse_syslog_record(const std::string &raw) {
  // Whatever cannot be parsed stays at its default; raw is set in each case.
  SyslogRecord r;
  r.raw = raw;
  if (raw.size() < 3 || raw[0] != '<')
    return r;
  const size_t close = raw.find('>');
  if (close == std::string::npos)
    return r;
  const int pri = std::atoi(raw.substr(1, close - 1).c_str());
  // The priority packs both values: 14 gives facility 14 >> 3 = 1 and severity 14 & 7 = 6.
  r.facility = pri >> 3;
  r.severity = pri & 7;
  /* The timestamp "Mmm dd hh:mm:ss " has a fixed width and no ": ". */
  const size_t ident = close + 1 + 16;
  const size_t colon = raw.find(": ", ident);
  if (ident > raw.size() || colon == std::string::npos) {
    // Without an identifier, everything after ">" becomes the text.
    r.text = raw.substr(std::min(raw.size(), close + 1));
    return r;
  }
  r.ident = raw.substr(ident, colon - ident);
  r.text = raw.substr(colon + 2);
  return r;
}

SyslogRun run_with_syslog(const std::vector<std::string> &argv, const EnvChanges &env,
                          int timeout_ms) {
  SyslogRun run;
  gchar *dir = g_dir_make_tmp("tamberlo-syslog-XXXXXX", nullptr);
  gchar *records = g_build_filename(dir, "records", nullptr);

  std::vector<std::string> full = {TB_SYSLOG_NAMESPACE_RUN, "--records", records,
                                   "--timeout-ms", std::to_string(timeout_ms), "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  // The outer limit is 10 s longer, so the helper's own limit runs out first: 20000 ms becomes
  // 30000.
  run.child = run_child(full, env, timeout_ms + 10000);

  if (run.child.exited && run.child.exit_code == kExitSkip) {
    const size_t at = run.child.err.find("SKIP: ");
    if (at != std::string::npos) {
      run.skip_reason = run.child.err.substr(at + 6);
      while (!run.skip_reason.empty() && run.skip_reason.back() == '\n')
        run.skip_reason.pop_back();
    }
  }

  gchar *contents = nullptr;
  gsize length = 0;
  if (g_file_get_contents(records, &contents, &length, nullptr)) {
    std::string all(contents, length);
    size_t start = 0;
    // A NUL ends each record; bytes after the last NUL are dropped.
    for (size_t end; (end = all.find('\0', start)) != std::string::npos; start = end + 1)
      run.records.push_back(parse_syslog_record(all.substr(start, end - start)));
    g_free(contents);
  }
  // The file goes first, since g_rmdir removes an empty directory only.
  g_remove(records);
  g_rmdir(dir);
  g_free(records);
  g_free(dir);
  return run;
}

} // namespace tbtest
