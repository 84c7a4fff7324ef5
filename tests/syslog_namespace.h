/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A real syslog receiver for tests: runs a program with a datagram socket of
 * its own bound at /dev/log (where the C library sends syslog records),
 * inside a private mount namespace, and returns what a syslog daemon would
 * have received. Needs root; otherwise the run is skipped with a reason.
 *
 * Link syslog_namespace_dep (tests/meson.build). */
#ifndef TAMBERLO_TESTS_SYSLOG_NAMESPACE_H
#define TAMBERLO_TESTS_SYSLOG_NAMESPACE_H

#include <string>
#include <vector>

#include "child_process.h"

namespace tbtest {

struct SyslogRecord {
  int facility = -1;  /* LOG_FAC of the priority: 1 is LOG_USER */
  int severity = -1;  /* LOG_PRI: 3 LOG_ERR ... 7 LOG_DEBUG */
  std::string ident;  /* program name, with [pid] when LOG_PID was asked for */
  std::string text;   /* the message itself */
  std::string raw;
};

/* Splits "<PRI>Mmm dd hh:mm:ss IDENT: TEXT" as the C library sends it. */
SyslogRecord parse_syslog_record(const std::string &raw);

struct SyslogRun {
  std::string skip_reason;  /* non-empty: nothing ran (not root, no namespaces) */
  ChildResult child;        /* how the program ended; its stdout and stderr */
  std::vector<SyslogRecord> records;
};

/* Runs argv to its end (SIGKILL after timeout_ms) with the test's
 * environment plus env. */
SyslogRun run_with_syslog(const std::vector<std::string> &argv, const EnvChanges &env,
                          int timeout_ms = 20000);

} // namespace tbtest

#endif
