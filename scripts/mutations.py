#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""The suite that owns the code catches its faults.

Each entry of MUTATIONS is one small fault written into one source file:
the text it replaces (found exactly once), the text put in its place, and
the suites that own the code. Each is applied to a scratch copy of the
tree, built there, and every owning suite is run on its own; the suite
must fail. The check reports each edit that some owning suite lets pass
(a survivor), and each edit that no longer applies or does not build,
and exits with 1 when there is any (2 when an owning suite fails without
any edit, which would make every verdict meaningless).

  scripts/mutations.py                  every edit
  scripts/mutations.py --only grace     edits whose name holds a text
  scripts/mutations.py --list           the edits and their suites
  scripts/mutations.py --jobs 2         scratch copies working side by side

The scratch copies live in $MUTATION_BUILD_DIR (default build-mutation/),
one tree and one build directory each, kept for the next run: only the
files that differ are copied again, so a second run rebuilds little. A
suite stops at its first failing test (meson's --maxfail 1, gtest's
GTEST_FAIL_FAST), and the soak test runs with SOAK_CHANGES=1000 (its own
knob): a fault is caught by the tests aimed at it, not by repetition.
"""

import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import threading
import time
from dataclasses import dataclass
from typing import List, Tuple


@dataclass
class Mutation:
    name: str
    path: str
    old: str
    new: str
    suites: Tuple[str, ...]
    why: str


def m(name, path, old, new, suites, why):
    return Mutation(name, path, old, new, tuple(suites.split()), why)


MUTATIONS: List[Mutation] = [
    # ---- the runtime (src/supermain.cpp)
    m("exit-signal-removes-its-source", "src/supermain.cpp",
      "end_service(static_cast<SuperContext *>(user_data), tb::kExitOk);\n  return G_SOURCE_CONTINUE;",
      "end_service(static_cast<SuperContext *>(user_data), tb::kExitOk);\n  return G_SOURCE_REMOVE;",
      "supermain", "a second SIGTERM meets no handler"),
    m("attribute-change-restarts", "src/supermain.cpp",
      "  case G_FILE_MONITOR_EVENT_ATTRIBUTE_CHANGED:\n    if (state->settle_id) {\n"
      "      restart_settle(ctx);\n      schedule_reread(ctx);\n    }\n    break;\n  default:",
      "  default:",
      "supermain", "chmod or touch of the settings file ends the service with 75"),
    m("moved-in-settings-restart", "src/supermain.cpp",
      "  case G_FILE_MONITOR_EVENT_RENAMED:\n  case G_FILE_MONITOR_EVENT_MOVED_IN:\n",
      "  case G_FILE_MONITOR_EVENT_RENAMED:\n",
      "supermain", "a settings file moved in from elsewhere ends the service"),
    m("equal-settings-applied-again", "src/supermain.cpp",
      "if (ctx->settings && json_equal(settings.get(), ctx->settings)) {",
      "if (false) {",
      "supermain", "an unchanged settings file goes to apply"),
    m("defaults-grace-3000-ms", "src/supermain.cpp",
      "constexpr guint kDefaultsGraceMs = 100;",
      "constexpr guint kDefaultsGraceMs = 3000;",
      "supermain", "a deleted defaults file ends the service after 3 s"),
    m("thresholds-kept-on-sigusr1", "src/supermain.cpp",
      "gst_debug_set_threshold_from_string(list, TRUE);",
      "gst_debug_set_threshold_from_string(list, FALSE);",
      "supermain", "a partial threshold list keeps the thresholds of the list before"),
    m("gstdebug-writable-by-others-trusted", "src/supermain.cpp",
      "} else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {",
      "} else if ((st.st_mode & 0) != 0) {",
      "supermain", "a threshold file anyone may write is read"),
    m("keep-alive-at-idle-priority", "src/supermain.cpp",
      "g_timeout_add_seconds_full(G_PRIORITY_HIGH,",
      "g_timeout_add_seconds_full(G_PRIORITY_DEFAULT_IDLE,",
      "supermain", "a busy main loop starves the keep-alives"),
    m("keep-alive-at-the-whole-timeout", "src/supermain.cpp",
      "secs / 2, watchdog_tick",
      "secs, watchdog_tick",
      "supermain", "keep-alives come as late as the watchdog's timeout"),
    m("validate-message-keeps-running", "src/supermain.cpp",
      "  TB_RETURN_IF_NULL(ctx);\n  end_service(ctx, tb::kExitConfig);",
      "  TB_RETURN_IF_NULL(ctx);",
      "supermain", "an error object from the service does not end it"),
    m("supermain-null-context-crashes", "src/supermain.cpp",
      "  TB_RETURN_IF_NULL(ctx, tb::kExitConfig);\n",
      "",
      "abi", "supermain (NULL, ...) dereferences the context"),

    # ---- the logging core (src/log.cpp)
    m("syslog-errors-as-warnings", "src/log.cpp",
      "{LOG_ERR, LOG_WARNING, LOG_DEBUG, LOG_INFO, LOG_DEBUG}",
      "{LOG_WARNING, LOG_WARNING, LOG_DEBUG, LOG_INFO, LOG_DEBUG}",
      "log", "ERROR lines reach syslog as warnings"),
    m("sys-log-level-1-ignored", "src/log.cpp",
      "if (first >= '1' && first <= '9') {",
      "if (first >= '2' && first <= '9') {",
      "log", "GST_SYS_LOG=1 neither sets ERROR nor sends to syslog"),
    m("criticals-not-fatal", "src/log.cpp",
      "previous | G_LOG_LEVEL_CRITICAL",
      "previous",
      "log", "a failed GLib precondition no longer ends the service"),
    m("preset-category-replaced", "src/log.cpp",
      "  if (!tamberlo)\n    tamberlo = _gst_debug_category_new",
      "  tamberlo = _gst_debug_category_new",
      "log", "a category the service set before is replaced"),

    # ---- JSON helpers (src/json_helpers.cpp)
    m("beyond-32-bits-passes", "src/json_helpers.cpp",
      "    if (value < G_MININT32 || value > G_MAXINT32)\n      return {key, value};",
      "    (void)value;",
      "json_helpers netclock_conf netrecv_conf netsend_conf",
      "values beyond 32 bits are read as their low 32 bits"),
    m("srtp-key-not-masked", "src/json_helpers.cpp",
      "(void)json_string_set(member, kMask);",
      "(void)member;",
      "json_helpers", "json_debug shows SRTP keys"),
    m("load-error-quotes-input", "src/json_helpers.cpp",
      "  if (!quoted)\n    return g_strdup(error.text);",
      "  if (true)\n    return g_strdup(error.text);",
      "json_helpers", "a syntax error's text quotes the input (maybe a key)"),
    m("flat-unpack-int-takes-real", "src/json_helpers.cpp",
      "auto *out = va_arg(ap, int *);\n      if (value && !json_is_integer(value))",
      "auto *out = va_arg(ap, int *);\n      if (value && !json_is_number(value))",
      "json_helpers", "\"i\" accepts a real number, unlike jansson"),

    # ---- the defaults database and profiles (src/defaults_db.cpp)
    m("fragment-keys-overwrite-profile", "src/defaults_db.cpp",
      "(void)json_object_update_missing(entry, fragment);",
      "(void)json_object_update(entry, fragment);",
      "defaults_db", "an extended fragment overwrites the profile's own keys"),
    m("minimal-alias-lost", "src/defaults_db.cpp",
      'std::strcmp(requested, "minimal") == 0',
      'std::strcmp(requested, "minimum") == 0',
      "defaults_db", "profile minimal no longer means ultra-low"),
    m("profile-details-ignored", "src/defaults_db.cpp",
      "json_t *details = json_copy(detailed);",
      "json_t *details = json_copy(entry);",
      "defaults_db", "ProfileDetailed overrides are dropped"),
    m("reload-keeps-the-old-database", "src/defaults_db.cpp",
      "  release_database();\n  return load_database();",
      "  return load_database();",
      "defaults_db", "libtamberlo_json_reload reads nothing new"),

    # ---- clocks (src/netclock_conf.cpp)
    m("clock-type-case-sensitive", "src/netclock_conf.cpp",
      "if (g_ascii_strcasecmp(name, kClockNames[i]) == 0)",
      "if (g_strcmp0(name, kClockNames[i]) == 0)",
      "netclock_conf", "GstNet and NTP are no clock types"),
    m("clock-defaults-win", "src/netclock_conf.cpp",
      "(void)json_object_update_missing(object, netclock_defaults);",
      "(void)json_object_update(object, netclock_defaults);",
      "netclock_conf", "the defaults overwrite a clock object's own members"),
    m("round-trip-limit-unset", "src/netclock_conf.cpp",
      '    if (gstnet)\n      g_object_set(net.get(), "round-trip-limit", kRoundTripLimit, nullptr);\n',
      "",
      "netclock_conf", "a network client clock without its round-trip limit"),
    m("dscp-zero-not-set", "src/netclock_conf.cpp",
      "    if (clock->qos >= 0) {\n      TB_LOG_CAT",
      "    if (clock->qos > 0) {\n      TB_LOG_CAT",
      "netclock_conf", "QoS 0 leaves GStreamer's DSCP value"),
    m("ptp-domain-256-accepted", "src/netclock_conf.cpp",
      "clock->domain > kPtpDomainMax) {",
      "clock->domain > kPtpDomainMax + 1) {",
      "netclock_conf", "PTP domain 256 reaches GStreamer"),

    # ---- the receiver (src/netrecv_conf.cpp)
    m("volume-above-6-db-kept", "src/netrecv_conf.cpp",
      "if (src->volume > tb::kVolumeMaxDb)",
      "if (src->volume > tb::kVolumeMaxDb + 1)",
      "netrecv_conf", "a volume of 6.5 dB is not clamped"),
    m("receiver-port-65536-accepted", "src/netrecv_conf.cpp",
      "if (port < tb::kPortMin || port > tb::kPortMax)",
      "if (port < tb::kPortMin || port > tb::kPortMax + 1)",
      "netrecv_conf", "port 65536 accepted"),
    m("local-source-device-not-default", "src/netrecv_conf.cpp",
      'src->alsa_device = "default";',
      'src->alsa_device = "hw:0";',
      "netrecv_conf", "a local source without AlsaDevice captures from another device"),
    m("missing-clock-not-reported", "src/netrecv_conf.cpp",
      'syslog(LOG_ERR, "Clock %s does not exist.", src->clock_id);',
      "(void)0;",
      "netrecv_conf", "no syslog record for a source's missing clock"),
    m("receiver-null-record-crashes", "src/netrecv_conf.cpp",
      "  TB_RETURN_ERROR_IF_NULL(conf);\n  conf->sources = nullptr;",
      "  conf->sources = nullptr;",
      "abi", "netrecv_conf_read_json (settings, NULL) dereferences the record"),

    # ---- the sender (src/netsend_conf.cpp)
    m("sink-port-65535-accepted", "src/netsend_conf.cpp",
      "port > tb::kSinkPortMax",
      "port > tb::kPortMax",
      "netsend_conf", "a sink on port 65535 accepted"),
    m("payload-type-128-accepted", "src/netsend_conf.cpp",
      "type <= tb::kPayloadDynamicMax",
      "type <= tb::kPayloadDynamicMax + 1",
      "netsend_conf", "payload type 128 accepted"),
    m("source-defaults-not-merged", "src/netsend_conf.cpp",
      '  (void)json_object_update_missing(source, json_object_get(netsend_defaults, "Source"));\n',
      "",
      "netsend_conf", "the source takes nothing from the defaults"),

    # ---- SRTP keys (src/srtp_common.cpp)
    m("cipher-of-60-digits-is-256", "src/srtp_common.cpp",
      "case tb::kAes128KeyChars:\n    return kCipherAes128Icm;",
      "case tb::kAes128KeyChars:\n    return kCipherAes256Icm;",
      "srtp_common", "a 60-digit key announced as AES-256"),
    m("key-high-digit-weighs-ten", "src/srtp_common.cpp",
      "g_ascii_xdigit_value(key[2 * i]) * 16 +",
      "g_ascii_xdigit_value(key[2 * i]) * 10 +",
      "srtp_common", "the key bytes are not those the text spells"),
    m("key-digits-logged", "src/srtp_common.cpp",
      '" )",\n                             i + 1, i + 2);',
      '" ) %c%c",\n                             i + 1, i + 2, key[i], key[i + 1]);',
      "srtp_common", "the refused pair of a key reaches the log"),
]

ROOT = pathlib.Path(__file__).resolve().parent.parent
# The soak's own knob; the faults are caught by the tests aimed at them.
SUITE_ENV = {"SOAK_CHANGES": "1000", "GTEST_FAIL_FAST": "1"}


def tree_files() -> List[str]:
    """The files of the working tree as git sees them (uncommitted changes
    and new files included); outside a checkout, all but build trees."""
    try:
        out = subprocess.run(
            ["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
            cwd=ROOT, check=True, capture_output=True).stdout
        names = out.decode().split("\0")
    except (OSError, subprocess.CalledProcessError):
        names = [p.relative_to(ROOT).as_posix() for p in ROOT.rglob("*")
                 if not p.relative_to(ROOT).parts[0].startswith(("build", ".git"))]
    return [f for f in names if f and (ROOT / f).is_file()]


def sync_tree(files: List[str], tree: pathlib.Path) -> None:
    """Copies the working tree's files into tree, those that differ only,
    so that the build there sees unchanged files as unchanged."""
    wanted = set(files)
    for rel in files:
        src, dst = ROOT / rel, tree / rel
        data = src.read_bytes()
        if not dst.is_file() or dst.read_bytes() != data:
            dst.parent.mkdir(parents=True, exist_ok=True)
            dst.write_bytes(data)
        shutil.copymode(src, dst)
    for path in sorted(tree.rglob("*"), reverse=True):
        rel = path.relative_to(tree).as_posix()
        if path.is_file() and rel not in wanted:
            path.unlink()


class Worker:
    def __init__(self, base: pathlib.Path, index: int, log):
        self.dir = base / f"copy-{index}"
        self.tree = self.dir / "tree"
        self.build = self.dir / "build"
        self.logs = self.dir / "logs"
        self.log = log

    def prepare(self, files: List[str]) -> bool:
        self.tree.mkdir(parents=True, exist_ok=True)
        self.logs.mkdir(parents=True, exist_ok=True)
        sync_tree(files, self.tree)
        if not (self.build / "build.ninja").exists():
            if not self.run(["meson", "setup", str(self.build), str(self.tree)], "setup"):
                return False
        return self.compile("build")

    def run(self, argv, what, env=None) -> bool:
        with open(self.logs / f"{what}.log", "w") as out:
            full_env = dict(os.environ, **(env or {}))
            return subprocess.run(argv, stdout=out, stderr=subprocess.STDOUT,
                                  env=full_env).returncode == 0

    def compile(self, what) -> bool:
        return self.run(["ninja", "-C", str(self.build)], what)

    def suite_passes(self, suite, what) -> bool:
        return self.run(["meson", "test", "-C", str(self.build), "--no-rebuild",
                         "--suite", suite, "--maxfail", "1", "--print-errorlogs"],
                        what, SUITE_ENV)

    def apply(self, mutation: Mutation) -> Tuple[str, List[str]]:
        """'caught', 'survived' (with the suites that passed), 'stale' or
        'broken'."""
        path = self.tree / mutation.path
        original = path.read_text()
        if original.count(mutation.old) != 1:
            return "stale", []
        try:
            path.write_text(original.replace(mutation.old, mutation.new))
            if not self.compile(mutation.name + "-build"):
                return "broken", []
            passed = [s for s in mutation.suites
                      if self.suite_passes(s, f"{mutation.name}-{s}")]
        finally:
            path.write_text(original)
        return ("survived" if passed else "caught"), passed


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", help="the edits whose name holds this text")
    parser.add_argument("--list", action="store_true", help="list the edits")
    parser.add_argument("--jobs", type=int, default=1, help="scratch copies side by side")
    parser.add_argument("--no-baseline", action="store_true",
                        help="skip running the owning suites without an edit first")
    args = parser.parse_args()

    chosen = [x for x in MUTATIONS if not args.only or args.only in x.name]
    if args.list:
        for x in chosen:
            print(f"{x.name:40} {x.path:24} {' '.join(x.suites):30} {x.why}")
        return 0
    if not chosen:
        print("no edit matches", file=sys.stderr)
        return 2

    base = pathlib.Path(os.environ.get("MUTATION_BUILD_DIR", ROOT / "build-mutation")).resolve()
    files = tree_files()
    lock = threading.Lock()

    def log(text):
        with lock:
            print(text, flush=True)

    workers = [Worker(base, i, log) for i in range(max(1, min(args.jobs, len(chosen))))]
    started = time.monotonic()
    ready = [False] * len(workers)

    def prepare(i):
        ready[i] = workers[i].prepare(files)

    threads = [threading.Thread(target=prepare, args=(i,)) for i in range(len(workers))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if not all(ready):
        print(f"the scratch copies do not build; see {base}/copy-*/logs/", file=sys.stderr)
        return 2
    log(f"scratch copies built in {time.monotonic() - started:.0f} s")

    suites = sorted({s for x in chosen for s in x.suites})
    if not args.no_baseline:
        failing = [s for s in suites if not workers[0].suite_passes(s, f"baseline-{s}")]
        if failing:
            print(f"suites failing without any edit: {' '.join(failing)} "
                  f"(logs in {workers[0].logs})", file=sys.stderr)
            return 2
        log(f"owning suites pass without an edit: {' '.join(suites)}")

    results = {}
    queue = list(chosen)

    def work(worker):
        while True:
            with lock:
                if not queue:
                    return
                mutation = queue.pop(0)
            t0 = time.monotonic()
            verdict, passed = worker.apply(mutation)
            results[mutation.name] = (verdict, passed)
            detail = {"caught": f"caught by {' '.join(mutation.suites)}",
                      "survived": f"SURVIVED in {' '.join(passed)}",
                      "stale": f"STALE: the text to replace is not in {mutation.path} once",
                      "broken": "BROKEN: does not build"}[verdict]
            log(f"{mutation.name:40} {detail} ({time.monotonic() - t0:.0f} s)")

    threads = [threading.Thread(target=work, args=(w,)) for w in workers]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    bad = [(name, v) for name, (v, _) in results.items() if v != "caught"]
    print(f"mutations: {len(results) - len(bad)} of {len(results)} caught by their owning "
          f"suites in {time.monotonic() - started:.0f} s", flush=True)
    for name, verdict in bad:
        print(f"  {verdict}: {name} (logs in {base}/copy-*/logs/{name}-*.log)")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
