#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Runs the built tamberlo-check as a process: verdicts, exit codes, the
resolved values of its summaries, its JSON output and what it never shows.

Usage: tamberlo_check_test.py TOOL [unittest arguments]
"""
import copy
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

TOOL = os.path.abspath(sys.argv.pop(1))
SOURCE_ROOT = os.environ.get(
    "TAMBERLO_SOURCE_ROOT", os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DATA = os.path.join(SOURCE_ROOT, "tests", "data", "tamberlo-check")
# tests/support/devlog_run.cpp: runs a program with the test's own socket as
# /dev/log, in a private mount namespace, so that the receiver reader's
# syslog record about a missing clock never reaches the machine's logger.
DEVLOG_RUN = os.environ.get("TAMBERLO_DEVLOG_RUN", "")
EXAMPLES = os.path.join(SOURCE_ROOT, "examples")
TIMEOUT = 60


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def srtp_keys(value):
    """Every "SRTPKey" text anywhere in a JSON value."""
    if isinstance(value, dict):
        for key, member in value.items():
            if key == "SRTPKey" and isinstance(member, str):
                yield member
            else:
                yield from srtp_keys(member)
    elif isinstance(value, list):
        for member in value:
            yield from srtp_keys(member)


def keys_of_files(paths):
    keys = set()
    for path in paths:
        try:
            keys.update(srtp_keys(load(path)))
        except (OSError, ValueError):
            pass
    return keys


def can_unshare():
    try:
        return subprocess.run([DEVLOG_RUN, "--check"], capture_output=True,
                              timeout=TIMEOUT).returncode == 0
    except OSError:
        return False


PRIVATE_MOUNTS = can_unshare()


class Run:
    def __init__(self, completed, syslog):
        self.rc = completed.returncode
        self.out = completed.stdout
        self.err = completed.stderr
        self.syslog = syslog

    def lines(self, stream="err", kind=None):
        text = self.err if stream == "err" else self.out
        lines = text.splitlines()
        if kind:
            lines = [l for l in lines if (": %s: " % kind) in l]
        return lines


# Every key any run may meet; no output may hold 8 characters of one.
KEYS = set()


def assert_no_key(run):
    everything = run.out + run.err + "".join(run.syslog)
    for key in KEYS:
        for i in range(len(key) - 7):
            if key[i:i + 8] in everything:
                raise AssertionError("output holds a piece of an SRTP key:\n" + everything)


def run_tool(tmp, *args, env_defaults=None):
    """Runs the tool with args; every output is searched for key material."""
    env = dict(os.environ)
    env.pop("TAMBERLO_DEFAULTS_FILE", None)
    if env_defaults is not None:
        env["TAMBERLO_DEFAULTS_FILE"] = env_defaults
    command = [TOOL] + list(args)
    syslog = []
    if PRIVATE_MOUNTS:
        sock_path = os.path.join(tmp, "log.sock")
        if os.path.exists(sock_path):
            os.unlink(sock_path)
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sock:
            sock.bind(sock_path)
            completed = subprocess.run(
                [DEVLOG_RUN, "--socket", sock_path, "--"]
                + command, capture_output=True, text=True, env=env, timeout=TIMEOUT)
            sock.setblocking(False)
            while True:
                try:
                    syslog.append(sock.recv(65536).decode("utf-8", "replace"))
                except BlockingIOError:
                    break
        os.unlink(sock_path)
    else:
        completed = subprocess.run(command, capture_output=True, text=True, env=env,
                                   timeout=TIMEOUT)
    run = Run(completed, syslog)
    assert_no_key(run)
    return run


class ToolCase(unittest.TestCase):
    """Base: a private temporary directory and the tool as a process."""

    @classmethod
    def setUpClass(cls):
        cls.class_tmp = tempfile.mkdtemp(prefix="tamberlo-check-test-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.class_tmp, True)

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tamberlo-check-test-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def write(self, name, document):
        path = os.path.join(self.tmp, name)
        with open(path, "w", encoding="utf-8") as f:
            if isinstance(document, str):
                f.write(document)
            else:
                json.dump(document, f)
                KEYS.update(srtp_keys(document))
        return path

    def run_tool(self, *args, **kwargs):
        return run_tool(self.tmp, *args, **kwargs)


def parse_summaries(stdout):
    """{file: {"service", "fields", "sources": {name: {...}}, "order"}} from
    the readable output."""
    files = {}
    current = source = None
    for line in stdout.splitlines():
        m = re.fullmatch(r"(\S.*): ok \((\w+)\)", line)
        if m:
            current = {"service": m[2], "fields": {}, "sources": {}, "order": []}
            files[m[1]] = current
            source = None
            continue
        if current is None:
            raise AssertionError("summary line before a verdict: %r" % line)
        m = re.fullmatch(r'  source (\d+|-): "(.*)" \((.*)\)', line)
        if m:
            source = {"prio": m[1], "kind": m[3], "fields": {}}
            current["sources"][m[2]] = source
            current["order"].append(m[2])
            continue
        m = re.fullmatch(r"    ([^:]+): (.*)", line)
        if m and source is not None:
            source["fields"][m[1]] = m[2]
            continue
        m = re.fullmatch(r"  ([^: ][^:]*): (.*)", line)
        if m:
            current["fields"][m[1]] = m[2]
            source = None
            continue
        raise AssertionError("unexpected summary line: %r" % line)
    return files


def set_path(document, path, value):
    """Sets (or with DELETE removes) the member at "a/b/0/c"."""
    parts = path.split("/")
    parent = document
    for part in parts[:-1]:
        parent = parent[int(part)] if isinstance(parent, list) else parent.setdefault(part, {})
    last = parts[-1]
    if isinstance(parent, list):
        last = int(last)
    if value is DELETE:
        del parent[last]
    else:
        parent[last] = value


class _Delete:
    def __repr__(self):
        return "DELETE"


DELETE = _Delete()

DEFAULTS = os.path.join(DATA, "defaults.json")
FIXTURES = {s: os.path.join(DATA, s + ".json") for s in ("netrecv", "netsend", "netclock")}
KEYS.update(keys_of_files(list(FIXTURES.values())))
KEYS.update(keys_of_files(
    [os.path.join(EXAMPLES, n + ".json") for n in ("defaults", "netrecv", "netsend", "netclock")]))


class FixtureSummaries(ToolCase):
    """The fixtures are built so that each value comes from a known place:
    the file, a profile, an "extends" chain, the service or clock defaults,
    or a "ProfileDetailed" override."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.run_all = run_tool(cls.class_tmp, "--defaults", DEFAULTS, *FIXTURES.values())
        cls.summaries = parse_summaries(cls.run_all.out)

    def test_every_fixture_is_valid(self):
        self.assertEqual(self.run_all.rc, 0, self.run_all.err)
        self.assertEqual(self.run_all.lines("err", "error"), [])
        self.assertEqual(
            [(f, s["service"]) for f, s in self.summaries.items()],
            [(FIXTURES[s], s) for s in ("netrecv", "netsend", "netclock")])

    def test_receiver_sources_in_priority_order(self):
        recv = self.summaries[FIXTURES["netrecv"]]
        self.assertEqual(recv["fields"], {"sink device": "hw:Out"})
        self.assertEqual(recv["order"], ["booth", "stage", "line-in", "spare"])
        self.assertEqual([recv["sources"][n]["prio"] for n in recv["order"]], ["1", "2", "3", "-"])
        self.assertEqual([recv["sources"][n]["kind"] for n in recv["order"]],
                         ["network", "network", "local", 'network, not in "Prio"'])

    def test_receiver_resolved_values(self):
        sources = self.summaries[FIXTURES["netrecv"]]["sources"]
        cases = [
            # an alias, a two-step "extends" chain, a named clock completed
            # from the clock defaults, receiver defaults, a 60-digit key
            ("stage", {
                "port": "5004",
                "multicast": "239.1.2.3 on eth1",
                "rtcp": "validate source id yes, expect yes, send no, time sync yes",
                "clock": '"studio", gstnet 198.51.100.7:9000, DSCP 46',
                "profile": 'ultra-low (asked as "minimal")',
                "caps": "application/x-rtp, media audio, encoding L24, clock rate 48000, "
                        "channels 2, payload 96",
                "latency": "jitterbuffer 20, pipeline 5000000, sync audio yes",
                "volume": "3.5 dB, mute no, enabled yes",
                "srtp": "AES-128-ICM",
            }),
            # the profile's own caps over its fragments', an override, the
            # default clock, a clamped volume
            ("booth", {
                "port": "5006",
                "multicast": "none",
                "rtcp": "validate source id yes, expect yes, send yes, time sync yes",
                "clock": '"" ("Clock"), ptp domain 3',
                "profile": "mono, overridden: jitterbuffer-latency",
                "caps": "application/x-rtp, media audio, encoding L16, clock rate 44100, "
                        "channels 1, payload 97",
                "latency": "jitterbuffer 75, pipeline 5000000, sync audio yes",
                "volume": "6 dB, mute yes, enabled yes",
                "sound profile": "speech",
                "srtp": "off",
            }),
            # a local source: no network members; a clock that is nothing but
            # a type, the rest from the clock defaults; the default profile
            ("line-in", {
                "alsa device": "hw:Line",
                "clock": '"hall", gstnet 192.0.2.1:8554, DSCP 46',
                "profile": "normal",
                "caps": "application/x-rtp, media audio, encoding L24, clock rate 48000, "
                        "channels 2, payload 96",
                "latency": "jitterbuffer 200, pipeline 40000000, sync audio yes",
                "volume": "-6 dB, mute no, enabled no",
            }),
            ("spare", {
                "port": "5008",
                "multicast": "none",
                "rtcp": "validate source id yes, expect yes, send no, time sync yes",
                "clock": '"nowhere", does not exist',
                "profile": "normal",
                "caps": "application/x-rtp, media audio, encoding L24, clock rate 48000, "
                        "channels 2, payload 96",
                "latency": "jitterbuffer 200, pipeline 40000000, sync audio yes",
                "volume": "-6 dB, mute no, enabled yes",
                "srtp": "AES-256-ICM",
            }),
        ]
        for name, fields in cases:
            with self.subTest(source=name):
                self.assertEqual(sources[name]["fields"], fields)

    def test_sender_resolved_values(self):
        self.assertEqual(self.summaries[FIXTURES["netsend"]]["fields"], {
            "capture device": "hw:Mic",
            "enabled": "yes, by action no",
            "sinks": "192.0.2.20:5004, 192.0.2.21:6000",
            "clock": "ntp 203.0.113.5:123, DSCP 34",
            "payload type": "96",
            "DSCP": "40",
            "profile": 'normal (asked as "default"), overridden: rtp-packet-size',
            "audio caps": "audio/x-raw,format=S24BE,rate=48000,channels=2",
            "rtp caps": "application/x-rtp, media audio, encoding L24, clock rate 48000, channels 2",
            "packet size": "600",
            "alsa period time": "10000",
            "alsa buffer time": "40000",
            "srtp": "AES-256-ICM",
        })

    def test_clock_service_values(self):
        self.assertEqual(self.summaries[FIXTURES["netclock"]]["fields"],
                         {"type": "gstnet", "DSCP": "10"})

    def test_warnings_do_not_fail(self):
        path = FIXTURES["netrecv"]
        self.assertEqual(sorted(self.run_all.lines("err", "warning")), sorted([
            '%s: warning: "booth" is listed more than once in "Prio"' % path,
            '%s: warning: source "spare" is not listed in "Prio"' % path,
            '%s: warning: source "spare" follows clock "nowhere", which does not exist' % path,
        ]))

    @unittest.skipUnless(PRIVATE_MOUNTS, "needs a private mount namespace for /dev/log")
    def test_missing_clock_reaches_syslog_only_as_the_library_writes_it(self):
        records = [r for r in self.run_all.syslog if "does not exist" in r]
        self.assertEqual(len(records), 1, self.run_all.syslog)
        self.assertTrue(records[0].startswith("<11>"), records[0])
        self.assertTrue(records[0].rstrip("\n\0").endswith("Clock nowhere does not exist."),
                        records[0])

    def test_each_file_alone_gives_the_same_summary(self):
        # The database is loaded afresh per file: what the first file's
        # reading merged into it leaves the others' results unchanged.
        for service, path in FIXTURES.items():
            with self.subTest(service=service):
                alone = self.run_tool("--defaults", DEFAULTS, path)
                self.assertEqual(alone.rc, 0, alone.err)
                self.assertEqual(parse_summaries(alone.out)[path], self.summaries[path])
        twice = self.run_tool("--defaults", DEFAULTS, FIXTURES["netsend"], FIXTURES["netsend"])
        self.assertEqual(twice.out.count(": ok (netsend)"), 2)
        first, second = twice.out.split("%s: ok" % FIXTURES["netsend"])[1:]
        self.assertEqual(first, second)


class ValidVariants(ToolCase):
    """Values that come from the defaults when the file leaves them out."""

    # (service, a whole document or None for the fixture, changes, expected)
    CASES = [
        ("netclock", {}, {}, {"type": "gstnet", "DSCP": "46"}),
        ("netclock", {"Type": "gstnet"}, {}, {"type": "gstnet", "DSCP": "46"}),
        ("netsend", None, {"Clock": DELETE, "QoS": DELETE, "Source": DELETE, "SRTP": DELETE,
                           "Profile": "ultra-low", "ProfileDetailed": DELETE, "Sinks": []},
         {"capture device": "hw:Capture", "clock": "ptp domain 0", "DSCP": "not set",
          "sinks": "none", "profile": "ultra-low", "packet size": "300",
          "alsa period time": "1000", "alsa buffer time": "4000", "srtp": "off"}),
        ("netsend", None, {"Clock": {"Type": "gstnet"}, "EnabledByAction": True, "Enabled": False},
         {"clock": "gstnet 192.0.2.1:8554, DSCP 46", "enabled": "no, by action yes"}),
    ]

    def test_values_from_defaults(self):
        for service, document, changes, expected in self.CASES:
            with self.subTest(service=service, document=document, changes=changes):
                document = load(FIXTURES[service]) if document is None else dict(document)
                for path, value in changes.items():
                    set_path(document, path, value)
                path = self.write(service + ".json", document)
                run = self.run_tool("--defaults", DEFAULTS, path)
                self.assertEqual(run.rc, 0, run.err)
                fields = parse_summaries(run.out)[path]["fields"]
                for key, value in expected.items():
                    self.assertEqual(fields.get(key), value, key)

    def test_empty_and_unlisted_receiver(self):
        document = load(FIXTURES["netrecv"])
        document["Sources"] = {}
        path = self.write("netrecv.json", document)
        run = self.run_tool("--defaults", DEFAULTS, path)
        self.assertEqual(run.rc, 0, run.err)
        self.assertEqual(parse_summaries(run.out)[path]["fields"],
                         {"sink device": "hw:Out", "sources": "none"})
        # "Prio" that is no array lists nobody: every source is warned about
        document = load(FIXTURES["netrecv"])
        document["Prio"] = "booth"
        path = self.write("netrecv.json", document)
        run = self.run_tool("--defaults", DEFAULTS, path)
        self.assertEqual(run.rc, 0, run.err)
        unlisted = [l for l in run.lines("err", "warning") if "is not listed" in l]
        self.assertEqual(len(unlisted), 4, run.err)
        # unlisted sources keep the order of the file among themselves
        self.assertEqual(parse_summaries(run.out)[path]["order"],
                         ["stage", "booth", "line-in", "spare"])

    def test_names_cannot_forge_output_lines(self):
        document = load(FIXTURES["netrecv"])
        document["Sources"]["evil\nx: ok (netsend)"] = document["Sources"].pop("spare")
        path = self.write("netrecv.json", document)
        run = self.run_tool("--defaults", DEFAULTS, path)
        self.assertEqual(run.rc, 0, run.err)
        self.assertIn('"evil\\x0ax: ok (netsend)"', run.out)
        self.assertEqual(len(parse_summaries(run.out)), 1)


class InvalidVariants(ToolCase):
    """Each broken variant of a fixture gives 1 and the reader's message."""

    KEY_58 = "6a3883880aa67c57c93a92cad0cfcf17c1b21a6859c9600150af2e2d02"
    CASES = [
        ("netrecv", "Sources/stage/Port", 0, "Port value 0 is out of range(1 to 65535)"),
        ("netrecv", "Sources/stage/Port", 65536, "Port value 65536 is out of range(1 to 65535)"),
        ("netrecv", "Sources/booth/Profile", "nope", "profile unknown"),
        ("netrecv", "Sources/stage/SRTP", {"SRTPKey": KEY_58}, "Wrong config for srtp in netrecv "),
        ("netrecv", "Sources/stage/SRTP", None, "Wrong config for srtp in netrecv "),
        ("netrecv", "Clock/Type", "sntp", "invalid Clock.Type. Valid are: gstnet, system, ntp, ptp."),
        ("netrecv", "Clocks/studio/Port", "9000", "Expected integer, got string"),
        ("netrecv", "Prio", DELETE, "Object item not found: Prio"),
        ("netrecv", "Sink/AlsaDevice", DELETE, "Object item not found: AlsaDevice"),
        ("netrecv", "Sources/stage/ClockId", DELETE, "Object item not found: ClockId"),
        ("netrecv", "Sources/stage/Volume", 1, "Expected real, got integer"),
        ("netrecv", "Sources/line-in/AlsaDevice", 7, "Expected string, got integer"),
        ("netsend", "PayloadType", 1, "Failed to parse PayloadType JSON. Unsupported type"),
        ("netsend", "Source/Type", "ALSA", "Failed to parse Source JSON. Invalid Type"),
        ("netsend", "Sinks/1/Port", 65535,
         "port number is not valid needs to be a numberbetween 0 and 65535, got 65535"),
        ("netsend", "Profile", "nope", "profile was not found"),
        ("netsend", "SRTP", None, "Aborting wrong config for srtp in netsend"),
        ("netsend", "SRTP", {"SRTPKey": KEY_58}, "Aborting wrong config for srtp in netsend"),
        ("netsend", "Clock/Type", "sntp", "invalid Clock.Type. Valid are: gstnet, system, ntp, ptp."),
        ("netclock", "Type", "system", "Clock.Type system invalid for service"),
        ("netclock", "Type", "ptp", "not implemented Clock.Type."),
        ("netclock", "Type", "sntp", "invalid Clock.Type. Valid are: gstnet, system, ntp, ptp."),
        ("netclock", "QoS", "46", "Expected integer, got string"),
    ]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        KEYS.add(cls.KEY_58)

    def test_reader_messages(self):
        for service, path, value, message in self.CASES:
            with self.subTest(service=service, path=path, value=value):
                document = load(FIXTURES[service])
                set_path(document, path, value)
                file = self.write(service + ".new.json", document)
                run = self.run_tool("--defaults", DEFAULTS, file)
                self.assertEqual(run.rc, 1)
                self.assertEqual(run.out, "")
                self.assertEqual(run.lines("err", "error"), ["%s: error: %s" % (file, message)])
                as_json = self.run_tool("--json", "--defaults", DEFAULTS, file)
                self.assertEqual(as_json.rc, 1)
                self.assertEqual(json.loads(as_json.out), {
                    "file": file, "service": service, "ok": False, "error": message,
                    "warnings": []})

    def test_top_level_of_any_type_goes_to_the_reader(self):
        for service in FIXTURES:
            with self.subTest(service=service):
                file = self.write(service + ".json", "[1, 2]")
                run = self.run_tool("--defaults", DEFAULTS, file)
                self.assertEqual(run.rc, 1)
                self.assertEqual(run.err, "%s: error: Expected object, got array\n" % file)

    def test_one_invalid_file_fails_the_run_and_the_others_are_still_checked(self):
        document = load(FIXTURES["netsend"])
        document["PayloadType"] = 9
        bad = self.write("netsend.json", document)
        run = self.run_tool("--quiet", "--defaults", DEFAULTS, FIXTURES["netrecv"], bad,
                            FIXTURES["netclock"])
        self.assertEqual(run.rc, 1)
        self.assertEqual(run.out, "%s: ok (netrecv)\n%s: ok (netclock)\n"
                         % (FIXTURES["netrecv"], FIXTURES["netclock"]))
        self.assertEqual(run.lines("err", "error"),
                         ["%s: error: Failed to parse PayloadType JSON. Unsupported type" % bad])

    def test_unreadable_files(self):
        missing = os.path.join(self.tmp, "netrecv.json")
        run = self.run_tool("--defaults", DEFAULTS, missing)
        self.assertEqual(run.rc, 1)
        self.assertEqual(run.err, "%s: error: unable to open %s: No such file or directory\n"
                         % (missing, missing))
        # A syntax error inside a key text: the position is reported, the
        # text at it (a piece of the key) is not.
        key = "0c1d2e3f" * 7 + "0c1d"
        KEYS.add(key)
        broken = self.write("netsend.json", '{"SRTP": {"SRTPKey": "%s\n"}}' % key)
        run = self.run_tool("--defaults", DEFAULTS, broken)
        self.assertEqual(run.rc, 1)
        self.assertRegex(run.err, r"^%s: error: unexpected newline \(line 1, column \d+\)\n$"
                         % re.escape(broken))


class Usage(ToolCase):
    def test_usage_errors_give_2_and_check_nothing(self):
        good = FIXTURES["netclock"]
        unnamed = self.write("settings.json", {"Type": "gstnet"})
        cases = [
            ([], "no settings file given"),
            (["--bogus", good], "unknown option '--bogus'"),
            (["-x", good], "unknown option '-x'"),
            (["--service"], "option '--service' needs an argument"),
            (["--service", "netplay", good], "unknown service 'netplay'"),
            (["--defaults"], "option '--defaults' needs an argument"),
            (["--defaults", "", good], "--defaults needs a file name"),
            ([good, unnamed], "cannot tell the service of %s" % unnamed),
            ([os.path.join(self.tmp, ".netclock.json")], "cannot tell the service of"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                run = self.run_tool(*(["--defaults", DEFAULTS] if args[:1] != ["--defaults"]
                                      else []), *args)
                self.assertEqual(run.rc, 2, run.err)
                self.assertEqual(run.out, "")
                self.assertTrue(run.err.startswith("tamberlo-check: "), run.err)
                self.assertIn(message, run.err)
                self.assertIn("--help", run.err)

    def test_unusable_defaults_give_2_with_the_library_message(self):
        missing = os.path.join(self.tmp, "none.json")
        layout = self.write("layout.json", {"shared": {}, "services": {}})
        cases = [
            (["--defaults", missing], {},
             "failed to open %s with error: unable to open %s: No such file or directory"
             % (missing, missing)),
            (["--defaults", layout], {}, "error parsing %s" % layout),
            ([], {"env_defaults": layout}, "error parsing %s" % layout),
        ]
        for args, kwargs, message in cases:
            with self.subTest(args=args, **kwargs):
                run = self.run_tool(*args, FIXTURES["netclock"], **kwargs)
                self.assertEqual(run.rc, 2)
                self.assertEqual(run.out, "")
                self.assertEqual(run.err, "tamberlo-check: %s\n" % message)

    def test_service_option_and_file_names(self):
        renamed = self.write("clock-settings.json", load(FIXTURES["netclock"]))
        run = self.run_tool("--service", "netclock", "--defaults", DEFAULTS, renamed)
        self.assertEqual((run.rc, run.out.splitlines()[0]), (0, "%s: ok (netclock)" % renamed))
        # up to the first dot: a receiver file, whatever follows
        new = self.write("netrecv.new.json", load(FIXTURES["netrecv"]))
        run = self.run_tool("--quiet", "--defaults", DEFAULTS, new)
        self.assertEqual((run.rc, run.out), (0, "%s: ok (netrecv)\n" % new))
        # --service wins over the name: receiver settings read as a sender's
        run = self.run_tool("--service", "netsend", "--defaults", DEFAULTS, FIXTURES["netrecv"])
        self.assertEqual(run.rc, 1)
        self.assertEqual(run.err, "%s: error: Object item not found: Sinks\n"
                         % FIXTURES["netrecv"])

    def test_options_after_files_and_a_file_after_double_dash(self):
        run = self.run_tool(FIXTURES["netclock"], "--quiet", "--defaults", DEFAULTS)
        self.assertEqual((run.rc, run.out), (0, "%s: ok (netclock)\n" % FIXTURES["netclock"]))
        odd = self.write("--netclock.json", load(FIXTURES["netclock"]))
        run = self.run_tool("--quiet", "--service", "netclock", "--defaults", DEFAULTS, "--",
                            odd)
        self.assertEqual((run.rc, run.out), (0, "%s: ok (netclock)\n" % odd))

    def test_defaults_from_the_environment(self):
        run = self.run_tool("--quiet", FIXTURES["netclock"], env_defaults=DEFAULTS)
        self.assertEqual((run.rc, run.out), (0, "%s: ok (netclock)\n" % FIXTURES["netclock"]))

    def test_help(self):
        run = self.run_tool("--help")
        self.assertEqual((run.rc, run.err), (0, ""))
        for text in ("--defaults FILE", "--service", "--json", "--quiet", "Exit status",
                     "/etc/audio-conf/defaults.json", "Example"):
            self.assertIn(text, run.out)

    def test_changes_no_file(self):
        copies = {}
        for name in ("defaults.json", "netrecv.json", "netsend.json", "netclock.json"):
            path = os.path.join(self.tmp, name)
            shutil.copy2(os.path.join(DATA, name), path)
            copies[path] = (read_bytes(path), os.stat(path).st_mtime_ns)
        before = sorted(os.listdir(self.tmp))
        run = self.run_tool("--defaults", os.path.join(self.tmp, "defaults.json"),
                            *[p for p in copies if not p.endswith("defaults.json")])
        self.assertEqual(run.rc, 0, run.err)
        self.assertEqual(sorted(n for n in os.listdir(self.tmp) if n != "olddev"),
                         sorted(n for n in before if n != "olddev"))
        for path, (content, mtime) in copies.items():
            self.assertEqual((read_bytes(path), os.stat(path).st_mtime_ns), (content, mtime))


class JsonOutput(ToolCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.text = run_tool(cls.class_tmp, "--defaults", DEFAULTS, *FIXTURES.values())
        cls.json = run_tool(cls.class_tmp, "--json", "--defaults", DEFAULTS, *FIXTURES.values())

    def documents(self):
        self.assertEqual(self.json.rc, 0, self.json.err)
        return [json.loads(line) for line in self.json.out.splitlines()]

    def test_one_document_per_file(self):
        docs = self.documents()
        self.assertEqual([(d["file"], d["service"], d["ok"]) for d in docs],
                         [(FIXTURES[s], s, True) for s in ("netrecv", "netsend", "netclock")])
        self.assertEqual(self.json.err, self.text.err)  # the same warnings
        self.assertEqual(docs[0]["warnings"],
                         [l.split(": warning: ", 1)[1] for l in self.text.lines("err", "warning")])

    def test_receiver_agrees_with_summary(self):
        doc = self.documents()[0]["summary"]
        text = parse_summaries(self.text.out)[FIXTURES["netrecv"]]
        self.assertEqual(doc["sink_device"], text["fields"]["sink device"])
        self.assertEqual([s["name"] for s in doc["sources"]], text["order"])
        for src in doc["sources"]:
            with self.subTest(source=src["name"]):
                shown = text["sources"][src["name"]]
                fields = shown["fields"]
                self.assertEqual(shown["prio"], "-" if src["prio"] is None else str(src["prio"]))
                self.assertEqual(shown["kind"].split(",")[0], "local" if src["is_local"] else "network")
                self.assertEqual(
                    fields["caps"],
                    "%s, media %s, encoding %s, clock rate %d, channels %d, payload %d" % (
                        src["caps_type"], src["media"], src["encoding_name"], src["clock_rate"],
                        src["channels"], src["payload"]))
                self.assertEqual(fields["latency"], "jitterbuffer %d, pipeline %d, sync audio %s" % (
                    src["jitterbuffer_latency"], src["pipeline_latency"],
                    "yes" if src["sync_audio"] else "no"))
                self.assertEqual(fields["volume"], "%g dB, mute %s, enabled %s" % (
                    src["volume"], "yes" if src["mute"] else "no", "yes" if src["enabled"] else "no"))
                self.assertTrue(fields["profile"].startswith(src["profile"]))
                # the resolved details are those the record was read from
                details = src["details"]
                self.assertEqual(details["rtp-caps"]["channels"], src["channels"])
                self.assertEqual(details["jitterbuffer-latency"], src["jitterbuffer_latency"])
                self.assertEqual(details["pipeline-latency"], src["pipeline_latency"])
                if src["is_local"]:
                    self.assertEqual(fields["alsa device"], src["alsa_device"])
                    self.assertNotIn("srtp_cipher", src)
                else:
                    self.assertEqual(fields["port"], str(src["port"]))
                    self.assertEqual(fields["srtp"], src["srtp_cipher"] or "off")
                if src["clock"] is None:
                    self.assertTrue(fields["clock"].endswith("does not exist"))
                elif src["clock"]["type"] == "gstnet":
                    self.assertTrue(fields["clock"].endswith("gstnet %s:%d, DSCP %d" % (
                        src["clock"]["address"], src["clock"]["port"], src["clock"]["qos"])))
        booth = next(s for s in doc["sources"] if s["name"] == "booth")
        self.assertEqual(booth["profile_overrides"], ["jitterbuffer-latency"])
        self.assertEqual(booth["clock"], {"type": "ptp", "domain": 3})
        self.assertEqual(booth["volume"], 6.0)

    def test_sender_and_clock_agree_with_summary(self):
        docs = self.documents()
        send, clock = docs[1]["summary"], docs[2]["summary"]
        text = parse_summaries(self.text.out)
        fields = text[FIXTURES["netsend"]]["fields"]
        self.assertEqual(", ".join(send["sinks"]), fields["sinks"])
        self.assertEqual(send["alsa_device"], fields["capture device"])
        self.assertEqual(send["clock"], {"type": "ntp", "address": "203.0.113.5", "port": 123,
                                         "qos": 34})
        self.assertEqual((send["payload_type"], send["qos"]), (96, 40))
        self.assertEqual(str(send["rtp_packet_size"]), fields["packet size"])
        self.assertEqual(send["details"]["rtp-packet-size"], 600)
        self.assertEqual(str(send["alsasrc_period_time"]), fields["alsa period time"])
        self.assertEqual(str(send["alsasrc_buffer_time"]), fields["alsa buffer time"])
        self.assertEqual(send["audio_caps"], fields["audio caps"])
        self.assertEqual(send["srtp_cipher"], fields["srtp"])
        self.assertEqual(clock, {"type": "gstnet", "qos": 10})

    def test_keys_in_details_are_masked(self):
        # A key written into "ProfileDetailed" lands in the resolved details.
        document = load(FIXTURES["netsend"])
        document["ProfileDetailed"]["SRTP"] = copy.deepcopy(document["SRTP"])
        path = self.write("netsend.json", document)
        run = self.run_tool("--json", "--defaults", DEFAULTS, path)
        self.assertEqual(run.rc, 0, run.err)
        doc = json.loads(run.out)
        self.assertEqual(doc["summary"]["details"]["SRTP"], {"SRTPKey": "********"})

    def test_quiet_json_has_no_summary(self):
        run = self.run_tool("--json", "--quiet", "--defaults", DEFAULTS, FIXTURES["netclock"])
        self.assertEqual(run.rc, 0)
        self.assertEqual(json.loads(run.out), {"file": FIXTURES["netclock"], "service": "netclock",
                                               "ok": True, "warnings": []})


class Examples(ToolCase):
    """The shipped examples are valid with the shipped defaults."""

    def test_examples_are_valid(self):
        files = [os.path.join(EXAMPLES, s + ".json") for s in ("netrecv", "netsend", "netclock")]
        run = self.run_tool("--defaults", os.path.join(EXAMPLES, "defaults.json"), *files)
        self.assertEqual(run.rc, 0, run.err)
        self.assertEqual(run.lines("err", "error"), [])
        summaries = parse_summaries(run.out)
        self.assertEqual(list(summaries), files)
        recv = load(files[0])
        shown = summaries[files[0]]
        self.assertEqual(shown["fields"]["sink device"], recv["Sink"]["AlsaDevice"])
        self.assertEqual(sorted(shown["order"]), sorted(recv["Sources"]))
        for name, source in recv["Sources"].items():
            with self.subTest(source=name):
                fields = shown["sources"][name]["fields"]
                if isinstance(source.get("Port"), int):
                    self.assertEqual(fields["port"], str(source["Port"]))
                if isinstance(source.get("SRTP"), dict):
                    self.assertIn(fields["srtp"], ("AES-128-ICM", "AES-256-ICM"))
        # Resolved values of the examples: profiles through one and two
        # "extends" steps, a profile's own key over its fragment's, an
        # override, the clock defaults' port, the receiver defaults.
        sources = shown["sources"]
        self.assertEqual(sources["stage"]["fields"]["latency"],
                         "jitterbuffer 40, pipeline 60000000, sync audio yes")
        self.assertEqual(sources["stage"]["fields"]["clock"],
                         '"studio", gstnet 192.0.2.1:5010, DSCP 46')
        self.assertEqual(sources["booth"]["fields"]["latency"],
                         "jitterbuffer 5, pipeline 8000000, sync audio no")
        self.assertEqual(sources["booth"]["fields"]["clock"], '"" ("Clock"), ptp domain 0')
        self.assertEqual(sources["remote"]["fields"]["profile"],
                         "robust, overridden: jitterbuffer-latency")
        self.assertEqual(sources["remote"]["fields"]["latency"],
                         "jitterbuffer 300, pipeline 250000000, sync audio yes")
        self.assertEqual(sources["remote"]["fields"]["caps"],
                         "application/x-rtp, media audio, encoding L24, clock rate 48000, "
                         "channels 2, payload 96")
        self.assertEqual(sources["line-in"]["fields"]["volume"], "-6 dB, mute yes, enabled yes")
        send = summaries[files[1]]["fields"]
        self.assertEqual((send["packet size"], send["alsa period time"], send["alsa buffer time"]),
                         ("576", "10000", "40000"))
        self.assertEqual(send["srtp"], "AES-256-ICM")
        self.assertEqual(summaries[files[2]]["fields"], {"type": "gstnet", "DSCP": "46"})
        as_json = self.run_tool("--json", "--defaults", os.path.join(EXAMPLES, "defaults.json"),
                                *files)
        self.assertEqual(as_json.rc, 0, as_json.err)
        self.assertEqual([json.loads(l)["ok"] for l in as_json.out.splitlines()], [True] * 3)


if __name__ == "__main__":
    unittest.main(verbosity=2)
