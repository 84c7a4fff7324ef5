#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Runs the built tamberlo-check as a process: verdicts, exit codes, the
resolved values of its summaries, its JSON output and what it never shows.

Usage: tamberlo_check_test.py TOOL [unittest arguments]
"""
import copy
import json
import os
import pty
import re
import resource
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

TOOL = os.path.abspath(sys.argv.pop(1))
SOURCE_ROOT = os.environ.get(
    "TAMBERLO_SOURCE_ROOT", os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DATA = os.path.join(SOURCE_ROOT, "tests", "data", "tamberlo-check")
# tests/support/devlog_run.cpp: runs a program with the test's own socket as
# /dev/log, in a private mount namespace, so that a syslog record the tool
# sent would arrive here and not at the machine's logger. The tool sends
# none: every run asserts it.
DEVLOG_RUN = os.environ.get("TAMBERLO_DEVLOG_RUN", "")
EXAMPLES = os.path.join(SOURCE_ROOT, "examples")
TIMEOUT = 60
# The reference services, where the build has them.
REFERENCE_SERVICES = {s: os.environ.get("TB_%s_SERVICE" % s.upper(), "")
                      for s in ("netclock", "netrecv", "netsend")}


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


def run_tool(tmp, *args, env_defaults=None, stdin_text=None, extra_env=None, prefix=()):
    """Runs the tool with args; every output is searched for key material,
    and no run may send a syslog record."""
    env = dict(os.environ)
    env.pop("TAMBERLO_DEFAULTS_FILE", None)
    env.pop("NO_COLOR", None)
    if env_defaults is not None:
        env["TAMBERLO_DEFAULTS_FILE"] = env_defaults
    env.update(extra_env or {})
    command = list(prefix) + [TOOL] + list(args)
    syslog = []
    kwargs = dict(capture_output=True, text=True, env=env, timeout=TIMEOUT,
                  input=stdin_text if stdin_text is not None else "",)
    if PRIVATE_MOUNTS:
        sock_path = os.path.join(tmp, "log.sock")
        if os.path.exists(sock_path):
            os.unlink(sock_path)
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sock:
            sock.bind(sock_path)
            completed = subprocess.run(
                [DEVLOG_RUN, "--socket", sock_path, "--"] + command, **kwargs)
            sock.setblocking(False)
            while True:
                try:
                    syslog.append(sock.recv(65536).decode("utf-8", "replace"))
                except BlockingIOError:
                    break
        os.unlink(sock_path)
    else:
        completed = subprocess.run(command, **kwargs)
    run = Run(completed, syslog)
    assert_no_key(run)
    if syslog:
        raise AssertionError("the tool sent syslog records: %r" % syslog)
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
        # the port from the clock defaults: the file has none
        self.assertEqual(self.summaries[FIXTURES["netclock"]]["fields"],
                         {"type": "gstnet", "port": "8554", "DSCP": "10"})

    def test_warnings_do_not_fail(self):
        path = FIXTURES["netrecv"]
        self.assertEqual(self.run_all.err.splitlines(), [
            '%s: warning: Prio[3]: "booth" is listed more than once: its first listing, '
            'Prio[0], counts' % path,
            '%s: warning: Sources[1] "booth".Volume: 12 dB is outside -96 to 6 dB: the receiver '
            'plays the source at 6 dB' % path,
            '%s: warning: Sources[3] "spare".ClockId: clock "nowhere" does not exist' % path,
            '%s: hint: the service runs the source without a clock and logs "Clock nowhere does '
            'not exist."; clocks: "" ("Clock"), "studio", "hall"' % path,
            '%s: warning: Sources[3] "spare": not listed in "Prio": it comes after every listed '
            'source' % path,
        ])

    @unittest.skipUnless(PRIVATE_MOUNTS, "needs a private mount namespace for /dev/log")
    def test_missing_clock_sends_no_syslog_record(self):
        # The receiver's reader writes "Clock nowhere does not exist." to
        # syslog for the fixture; the tool, checking a file that is not live,
        # reports it as a warning and sends nothing (run_tool asserts it).
        self.assertEqual(self.run_all.syslog, [])
        self.assertIn('"spare".ClockId: clock "nowhere" does not exist', self.run_all.err)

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
        unlisted = [l for l in run.lines("err", "warning") if 'not listed in "Prio"' in l]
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


# A 92-digit key of the fixture's sender with one pair that is no
# hexadecimal number, and a 60-digit one of the receiver's.
SEND_KEY_BAD_PAIR = load(FIXTURES["netsend"])["SRTP"]["SRTPKey"][:90] + "zz"
RECV_KEY_BAD_PAIR = "6a38zz880aa67c57c93a92cad0cfcf17c1b21a6859c9600150af2e2d022a"
KEY_58 = "6a3883880aa67c57c93a92cad0cfcf17c1b21a6859c9600150af2e2d02"
KEYS.update({SEND_KEY_BAD_PAIR, RECV_KEY_BAD_PAIR, KEY_58})

SRTP_LENGTHS = "an SRTP key has 60 (AES-128-ICM) or 92 (AES-256-ICM) hexadecimal digits"
NOT_HEX = ("an SRTP key holds hexadecimal digits only (0 to 9, a to f, A to F): the service "
           "can make no key of this one")
RECV_PROFILES = ('profiles in the defaults: "normal", "ultra-low", "mono"; "default" means '
                 '"normal", "minimal" means "ultra-low"')
NO_CLOCK = "the service cannot set this clock up"
INVALID_TYPE = "invalid Clock.Type. Valid are: gstnet, system, ntp, ptp."
GSTNET_ONLY = 'the clock service serves a gstnet clock: "Type": "gstnet"'


class InvalidVariants(ToolCase):
    """Each broken variant of a fixture gives 1, the message the service
    would log (the reader's, or the service's own check's) at the JSON path
    of the value, and a hint where one helps."""

    # (service, change path, value, JSON path, message, hint or None)
    CASES = [
        ("netrecv", "Sources/stage/Port", 0, 'Sources[0] "stage".Port',
         "Port value 0 is out of range(1 to 65535)", "a UDP port is 1 to 65535"),
        ("netrecv", "Sources/stage/Port", 65536, 'Sources[0] "stage".Port',
         "Port value 65536 is out of range(1 to 65535)", "a UDP port is 1 to 65535"),
        ("netrecv", "Sources/booth/Profile", "nope", 'Sources[1] "booth".Profile', "profile unknown",
         'profile "nope" does not exist; ' + RECV_PROFILES),
        ("netrecv", "Sources/booth/Profile", "monno", 'Sources[1] "booth".Profile', "profile unknown",
         'profile "monno" does not exist (did you mean "mono"?); ' + RECV_PROFILES),
        ("netrecv", "Sources/stage/SRTP", {"SRTPKey": KEY_58}, 'Sources[0] "stage".SRTP.SRTPKey',
         "Wrong config for srtp in netrecv ", "SRTPKey has 58 characters: " + SRTP_LENGTHS),
        ("netrecv", "Sources/stage/SRTP", None, 'Sources[0] "stage".SRTP',
         "Wrong config for srtp in netrecv ",
         'SRTP is null: it is an object, {"SRTPKey": "..."}; ' + SRTP_LENGTHS),
        ("netrecv", "Sources/stage/SRTP/SRTPKey", RECV_KEY_BAD_PAIR,
         'Sources[0] "stage".SRTP.SRTPKey', "Not a hex Value (characters 5 and 6 )", NOT_HEX),
        ("netrecv", "Clock/Type", "sntp", "Clock.Type", INVALID_TYPE, 'did you mean "ntp"?'),
        ("netrecv", "Clocks/studio/Port", "9000", 'Clocks[0] "studio".Port',
         "Expected integer, got string", "write 9000 without quotes: Port is an integer"),
        ("netrecv", "Clocks/studio/Port", 70000, 'Clocks[0] "studio".Port',
         "clock port 70000 out of range 1 to 65535", NO_CLOCK),
        ("netrecv", "Clocks/studio/QoS", 64, 'Clocks[0] "studio".QoS',
         "clock QoS dscp 64 out of range 0 to 63", NO_CLOCK),
        ("netrecv", "Clock/Domain", 256, "Clock.Domain", "PTP domain 256 out of range 0 to 255",
         NO_CLOCK),
        ("netrecv", "Prio", DELETE, "Prio", "Object item not found: Prio",
         'the receiver needs "Sink" ({"AlsaDevice": ...}), "Sources", "Clock" and "Prio" (the '
         'source names in priority order; [] lists none)'),
        ("netrecv", "Sink/AlsaDevice", DELETE, "Sink.AlsaDevice",
         "Object item not found: AlsaDevice", "AlsaDevice is required: a string"),
        ("netrecv", "Sources/stage/ClockId", DELETE, 'Sources[0] "stage".ClockId',
         "Object item not found: ClockId", 'ClockId names a member of "Clocks", or "" for "Clock"'),
        ("netrecv", "Sources/stage/Volume", 1, 'Sources[0] "stage".Volume',
         "Expected real, got integer", "write 1.0: Volume is a real number"),
        ("netrecv", "Sources/booth/Volume", "-3", 'Sources[1] "booth".Volume',
         "Expected real, got string", "write -3.0 without quotes: Volume is a real number"),
        ("netrecv", "Sources/stage/Mute", "true", 'Sources[0] "stage".Mute',
         "Expected true or false, got string", "write true without quotes: Mute is true or false"),
        ("netrecv", "Sources/line-in/AlsaDevice", 7, 'Sources[2] "line-in".AlsaDevice',
         "Expected string, got integer", 'write "7" in quotes: AlsaDevice is a string'),
        ("netsend", "PayloadType", 1, "PayloadType",
         "Failed to parse PayloadType JSON. Unsupported type",
         "PayloadType is 0 (PCMU), 8 (PCMA) or a dynamic type from 96 to 127"),
        ("netsend", "Source/Type", "ALSA", "Source.Type", "Failed to parse Source JSON. Invalid Type",
         'the only source type is "alsa", in lower case'),
        ("netsend", "Sinks/1/Port", 65535, "Sinks[1].Port",
         "port number is not valid needs to be a numberbetween 0 and 65535, got 65535",
         "a sink port is 1 to 65534"),
        ("netsend", "Profile", "nope", "Profile", "profile was not found",
         'profile "nope" does not exist; profiles in the defaults: "normal", "ultra-low"; '
         '"default" means "normal", "minimal" means "ultra-low"'),
        ("netsend", "SRTP", None, "SRTP", "Aborting wrong config for srtp in netsend",
         'SRTP is null: it is an object, {"SRTPKey": "..."}; ' + SRTP_LENGTHS),
        ("netsend", "SRTP", {"SRTPKey": KEY_58}, "SRTP.SRTPKey",
         "Aborting wrong config for srtp in netsend", "SRTPKey has 58 characters: " + SRTP_LENGTHS),
        ("netsend", "SRTP/SRTPKey", SEND_KEY_BAD_PAIR, "SRTP.SRTPKey",
         "Not a hex Value (characters 91 and 92 )", NOT_HEX),
        ("netsend", "Clock/Type", "sntp", "Clock.Type", INVALID_TYPE, 'did you mean "ntp"?'),
        ("netsend", "Clock/QoS", 64, "Clock.QoS", "clock QoS dscp 64 out of range 0 to 63", NO_CLOCK),
        ("netclock", "Type", "system", "Type", "Clock.Type system invalid for service", GSTNET_ONLY),
        ("netclock", "Type", "ptp", "Type", "not implemented Clock.Type.", GSTNET_ONLY),
        ("netclock", "Type", "sntp", "Type", INVALID_TYPE, GSTNET_ONLY),
        ("netclock", "QoS", "46", "QoS", "Expected integer, got string",
         "write 46 without quotes: QoS is an integer"),
        # what the clock service's start needs beyond its reader
        ("netclock", "QoS", 64, "QoS", '"QoS" 64 is not a DSCP value (0 to 63)', None),
        ("netclock", "QoS", -2, "QoS", '"QoS" -2 is not a DSCP value (0 to 63)', None),
        ("netclock", "Port", 70000, "Port", '"Port" 70000 is out of range (1 to 65535)', None),
        ("netclock", "Port", 0, "Port", '"Port" 0 is out of range (1 to 65535)', None),
        ("netclock", "Port", "8554", "Port",
         '"Port" must be an integer from 1 to 65535, not a string',
         "write 8554 without quotes: Port is an integer"),
    ]

    def test_errors_at_their_paths(self):
        for service, change, value, path, message, hint in self.CASES:
            with self.subTest(service=service, change=change, value=value):
                document = load(FIXTURES[service])
                set_path(document, change, value)
                file = self.write(service + ".new.json", document)
                run = self.run_tool("--quiet", "--defaults", DEFAULTS, file)
                self.assertEqual(run.rc, 1, run.err)
                self.assertEqual(run.out, "")
                lines = run.err.splitlines()
                expected = ["%s: error: %s: %s" % (file, path, message)]
                if hint:
                    expected.append("%s: hint: %s" % (file, hint))
                self.assertEqual(lines[:len(expected)], expected)
                as_json = self.run_tool("--json", "--defaults", DEFAULTS, file)
                self.assertEqual(as_json.rc, 1)
                doc = json.loads(as_json.out)
                self.assertEqual((doc["file"], doc["service"], doc["ok"], doc["error"]),
                                 (file, service, False, message))
                error = {"message": message, "path": path}
                if hint:
                    error["hint"] = hint
                self.assertEqual(doc["errors"], [error])
                self.assertNotIn("summary", doc)

    def test_top_level_of_any_type_goes_to_the_reader(self):
        for service in FIXTURES:
            with self.subTest(service=service):
                file = self.write(service + ".json", "[1, 2]")
                run = self.run_tool("--defaults", DEFAULTS, file)
                self.assertEqual(run.rc, 1)
                self.assertEqual(run.err.splitlines()[0],
                                 "%s: error: Expected object, got array" % file)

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
                         ["%s: error: PayloadType: Failed to parse PayloadType JSON. Unsupported "
                          "type" % bad])

    def test_values_from_the_defaults_are_marked(self):
        defaults = load(DEFAULTS)
        defaults["services"]["netrecv"]["defaults"]["Volume"] = 0
        defaults_path = self.write("defaults.json", defaults)
        run = self.run_tool("--quiet", "--defaults", defaults_path, FIXTURES["netrecv"])
        self.assertEqual(run.rc, 1)
        self.assertEqual(run.lines("err", "error"), [
            '%s: error: Sources[2] "line-in".Volume (from the defaults): Expected real, got '
            'integer' % FIXTURES["netrecv"]])


RECV_CAPS = load(DEFAULTS)["services"]["netrecv"]["profiles"]["mono"]["rtp-caps"]
SEND_CAPS = load(DEFAULTS)["shared"]["send-l24"]["rtp-caps"]


class WarningVariants(ToolCase):
    """What the service would misread: each variant still passes, with its
    warning (and hint) at the value's path; --strict fails it."""

    HIDDEN_KEY = "0c1d2e3f4a5b6c7d8e9f"

    # (service, changes, expected lines after "FILE: ")
    CASES = [
        ("netrecv", {"Sources/stage/Port": "5004"}, [
            'warning: Sources[0] "stage".Port: a string, so the receiver reads the source as a '
            'local ALSA source',
            "hint: write 5004 without quotes: Port is an integer",
            'warning: Sources[0] "stage".Multicast: not read for a local source (it has no '
            'integer "Port")',
            'warning: Sources[0] "stage".MulticastIface: not read for a local source (it has no '
            'integer "Port")',
            'warning: Sources[0] "stage".SRTP: not read for a local source (it has no integer '
            '"Port")']),
        ("netrecv", {"Sources/stage/Port": 5004.0}, [
            'warning: Sources[0] "stage".Port: a real number, so the receiver reads the source as '
            'a local ALSA source',
            "hint: write 5004: Port is an integer"]),
        ("netrecv", {"Sources/stage/Volme": -3.0},
         ['warning: unknown key "Volme" in Sources[0] "stage" (did you mean "Volume"?)']),
        ("netrecv", {"Sources/stage/ClockID": "studio"},
         ['warning: unknown key "ClockID" in Sources[0] "stage" (did you mean "ClockId"?)']),
        ("netrecv", {"Sources/stage/Mutlicast": "239.1.2.4"},
         ['warning: unknown key "Mutlicast" in Sources[0] "stage" (did you mean "Multicast"?)']),
        ("netsend", {"Enabeld": False},
         ['warning: unknown key "Enabeld" at the top level (did you mean "Enabled"?)']),
        ("netrecv", {"Prioo": []},
         ['warning: unknown key "Prioo" at the top level (did you mean "Prio"?)']),
        ("netrecv", {"Clocks/studio/Adress": "192.0.2.9"},
         ['warning: unknown key "Adress" in Clocks[0] "studio" (did you mean "Address"?)']),
        ("netrecv", {"Sink/Device": "hw:1"}, ['warning: unknown key "Device" in Sink']),
        ("netrecv", {"Sources/stage/SRTP/SRTPkey": "x"},
         ['warning: unknown key "SRTPkey" in Sources[0] "stage".SRTP (did you mean "SRTPKey"?)']),
        ("netrecv", {"Sources/stage/SRTP/" + HIDDEN_KEY: 1},
         ['warning: unknown key in Sources[0] "stage".SRTP (its name is not shown: it may be key '
          'material)']),
        # an override of "rtp-caps" replaces the profile's caps as a whole
        ("netrecv", {"Sources/booth/ProfileDetailed/rtp-caps": dict(RECV_CAPS, chanels=2)},
         ['warning: unknown key "chanels" in Sources[1] "booth".ProfileDetailed.rtp-caps (did you '
          'mean "channels"?)']),
        ("netrecv", {"Sources/booth/ProfileDetailed/sync-audio": "yes"}, [
            'warning: Sources[1] "booth".ProfileDetailed.sync-audio: a string where the receiver '
            'reads true or false: the receiver reads nothing for "sync-audio", '
            '"jitterbuffer-latency" and "pipeline-latency" (they stay 0)',
            "hint: sync-audio is true or false"]),
        ("netrecv", {"Sources/booth/ProfileDetailed/jitterbuffer-latency": "75"}, [
            'warning: Sources[1] "booth".ProfileDetailed.jitterbuffer-latency: a string where the '
            'receiver reads an integer: the receiver reads nothing for "jitterbuffer-latency" and '
            '"pipeline-latency" (they stay 0)',
            "hint: write 75 without quotes: jitterbuffer-latency is an integer"]),
        ("netrecv", {"Sources/booth/Profile": 5}, [
            'warning: Sources[1] "booth".Profile: an integer, not a profile name: the receiver uses '
            'the profile "normal" and ignores "ProfileDetailed"',
            'hint: write "5" in quotes: Profile is a string']),
        ("netrecv", {"Clocks/studio/Address": "clock.example.net"}, [
            'warning: Clocks[0] "studio".Address: "clock.example.net" is a host name, not an IP '
            'address: the service looks it up when it sets the clock up',
            "hint: this check does not look names up: a name that does not resolve on the device "
            "leaves the service without this clock"]),
        ("netrecv", {"Clocks/studio/Domain": 4},
         ['warning: Clocks[0] "studio".Domain: not read for a gstnet clock']),
        ("netrecv", {"Clock/Port": 9}, ["warning: Clock.Port: not read for a ptp clock"]),
        ("netrecv", {"Clocks/": {"Type": "system"}}, [
            'warning: Clocks[2] "": never read: "Clock" takes the place of a clock named ""',
            'hint: give this clock another name, or move it to "Clock"']),
        ("netrecv", {"Sources/line-in/Multicast": "239.0.0.1"},
         ['warning: Sources[2] "line-in".Multicast: not read for a local source (it has no '
          'integer "Port")']),
        ("netrecv", {"Sources/stage/AlsaDevice": "hw:9"},
         ['warning: Sources[0] "stage".AlsaDevice: not read for a network source']),
        ("netrecv", {"Sources/stage/Volume": -120.0},
         ['warning: Sources[0] "stage".Volume: -120 dB is outside -96 to 6 dB: the receiver plays '
          'the source at -96 dB']),
        ("netrecv", {"Prio": ["booth", 5, "stage", "line-in", "spare"]},
         ["warning: Prio[1]: an integer, not a source name: it lists no source"]),
        ("netrecv", {"Prio": "booth"},
         ["warning: Prio: a string, not an array: it lists no source, so every source comes "
          "last"]),
        ("netrecv", {"Clocks": []},
         ["warning: Clocks: an array, not an object: the receiver reads no clocks from it"]),
        ("netrecv", {"Sources/spare/ClockId": "studo"}, [
            'warning: Sources[3] "spare".ClockId: clock "studo" does not exist',
            'hint: did you mean "studio"? the service runs the source without a clock and logs '
            '"Clock studo does not exist."; clocks: "" ("Clock"), "studio", "hall"']),
        ("netsend", {"Sinks": {}},
         ["warning: Sinks: an object, not an array: the sender sends to no sink"]),
        ("netsend", {"Clock/Address": "ntp.example.org"},
         ['warning: Clock.Address: "ntp.example.org" is a host name, not an IP address: the '
          'service looks it up when it sets the clock up']),
        ("netsend", {"ProfileDetailed/rtp-caps": dict(SEND_CAPS, chanels=2)},
         ['warning: unknown key "chanels" in ProfileDetailed.rtp-caps (did you mean '
          '"channels"?)']),
        ("netclock", {"Prot": 9000},
         ['warning: unknown key "Prot" at the top level (did you mean "Port"?)']),
        ("netclock", {"Address": "192.0.2.1"}, ['warning: unknown key "Address" at the top level']),
    ]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        KEYS.add(cls.HIDDEN_KEY)

    def test_warnings_at_their_paths(self):
        for service, changes, expected in self.CASES:
            with self.subTest(service=service, changes=changes):
                document = load(FIXTURES[service])
                for change, value in changes.items():
                    set_path(document, change, value)
                file = self.write(service + ".new.json", document)
                run = self.run_tool("--quiet", "--defaults", DEFAULTS, file)
                self.assertEqual((run.rc, run.out), (0, "%s: ok (%s)\n" % (file, service)),
                                 run.err)
                lines = run.err.splitlines()
                first = lines.index("%s: %s" % (file, expected[0])) if (
                    "%s: %s" % (file, expected[0])) in lines else -1
                self.assertGreaterEqual(first, 0, run.err)
                self.assertEqual(lines[first:first + len(expected)],
                                 ["%s: %s" % (file, e) for e in expected])
                strict = self.run_tool("--quiet", "--strict", "--defaults", DEFAULTS, file)
                self.assertEqual((strict.rc, strict.out), (1, ""))
                self.assertRegex(strict.err.splitlines()[-1], r"^%s: error: \d+ warnings? fails? "
                                 r"the check under --strict$" % re.escape(file))

    def test_sender_profile_details_read_as_zero(self):
        # Whatever a wrong type stops leaves the ALSA times at 0: a warning
        # here, and an error too where the sender's own checks are built in.
        document = load(FIXTURES["netsend"])
        document["ProfileDetailed"]["rtp-packet-size"] = "600"
        file = self.write("netsend.json", document)
        run = self.run_tool("--quiet", "--defaults", DEFAULTS, file)
        self.assertIn(run.rc, (0, 1))
        self.assertIn(
            '%s: warning: ProfileDetailed.rtp-packet-size: a string where the sender reads an '
            'integer: the sender reads nothing for "rtp-packet-size", "alsasrc-period-time" and '
            '"alsasrc-buffer-time" (they stay 0)\n'
            '%s: hint: write 600 without quotes: rtp-packet-size is an integer\n' % (file, file),
            run.err)

    def test_json_lists_warnings_with_their_paths(self):
        document = load(FIXTURES["netrecv"])
        document["Sources"]["stage"]["Port"] = "5004"
        file = self.write("netrecv.json", document)
        run = self.run_tool("--json", "--quiet", "--defaults", DEFAULTS, file)
        self.assertEqual(run.rc, 0, run.err)
        doc = json.loads(run.out)
        self.assertEqual((doc["ok"], doc["errors"]), (True, []))
        self.assertIn({"message": "a string, so the receiver reads the source as a local ALSA "
                                  "source",
                       "path": 'Sources[0] "stage".Port',
                       "hint": "write 5004 without quotes: Port is an integer"}, doc["warnings"])
        strict = self.run_tool("--json", "--quiet", "--strict", "--defaults", DEFAULTS, file)
        self.assertEqual(strict.rc, 1)
        doc = json.loads(strict.out)
        self.assertEqual((doc["ok"], doc["errors"]), (False, []))
        self.assertRegex(doc["error"], r"^\d+ warnings fail the check under --strict$")

    def test_defaults_file_findings_once_per_run(self):
        defaults = load(DEFAULTS)
        recv = defaults["services"]["netrecv"]
        recv["defaults"]["Volme"] = 0.0
        recv["profiles"]["thin"] = {"rtp-caps": recv["profiles"]["mono"]["rtp-caps"],
                                    "sync-audio": True, "jitterbuffer-latency": 5}
        defaults_path = self.write("defaults.json", defaults)
        document = load(FIXTURES["netrecv"])
        document["Sources"]["booth"]["Profile"] = "thin"
        first = self.write("netrecv.json", document)
        second = self.write("netrecv.2.json", document)
        run = self.run_tool("--quiet", "--defaults", defaults_path, first, second)
        self.assertEqual(run.rc, 0, run.err)
        for line in ['%s: warning: unknown key "Volme" in services.netrecv.defaults (did you mean '
                     '"Volume"?)' % defaults_path,
                     '%s: warning: services.netrecv.profiles.thin: "pipeline-latency" is missing: '
                     'the receiver reads nothing for "pipeline-latency" (it stays 0)'
                     % defaults_path]:
            self.assertEqual(run.err.splitlines().count(line), 1, run.err)
        as_json = self.run_tool("--json", "--quiet", "--defaults", defaults_path, first)
        doc = json.loads(as_json.out)
        self.assertIn({"message": 'unknown key "Volme" in services.netrecv.defaults (did you '
                                  'mean "Volume"?)',
                       "path": "services.netrecv.defaults.Volme", "file": defaults_path},
                      doc["warnings"])


class SyntaxErrors(ToolCase):
    """FILE:LINE:COLUMN: error: MESSAGE, as compilers and linters write it,
    with the service's own words; named cases for what people often do."""

    def test_syntax_errors(self):
        clock = '{"Type": "gstnet",\n  "QoS": 10,\n}\n'
        cases = [
            ("\ufeff" + '{"Type": "gstnet"}', [
                "1:1: error: UTF-8 byte-order mark at the start of the file",
                ' hint: the service refuses it ("invalid token at line 1, column 1"): save the '
                'file as UTF-8 without a byte-order mark']),
            (clock, [
                "2:12: error: trailing comma before '}'",
                " hint: JSON allows no comma after the last member of an object; the service "
                "refuses the file (\"string or '}' expected at line 3, column 1\")"]),
            ('{"Type": "gstnet", "List": [1, 2,\n  ]}', [
                "1:33: error: trailing comma before ']'",
                " hint: JSON allows no comma after the last element of an array; the service "
                "refuses the file (\"unexpected token at line 2, column 3\")"]),
            # columns count characters, as jansson's do
            ('{"Type": "gstnet", "N\u00e9": 1,}', ["1:27: error: trailing comma before '}'"]),
            # jansson's position: the end of the token it stopped at
            ('{"Type": "gstnet" "QoS": 10}', ["1:23: error: '}' expected"]),
            ('{"Type": "gstnet"', ["1:17: error: '}' expected near end of file"]),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                file = self.write("netclock.json", text)
                run = self.run_tool("--defaults", DEFAULTS, file)
                self.assertEqual((run.rc, run.out), (1, ""))
                lines = run.err.splitlines()
                self.assertEqual(lines[:len(expected)], [file + ":" + e for e in expected])

    def test_key_text_is_never_quoted(self):
        # A syntax error inside a key text: the position is reported, the
        # text at it (a piece of the key) is not.
        key = "0c1d2e3f" * 7 + "0c1d"
        KEYS.add(key)
        broken = self.write("netsend.json", '{"SRTP": {"SRTPKey": "%s\n"}}' % key)
        run = self.run_tool("--defaults", DEFAULTS, broken)
        self.assertEqual(run.rc, 1)
        self.assertRegex(run.err, r"^%s:1:\d+: error: unexpected newline\n$" % re.escape(broken))

    def test_keys_given_twice(self):
        with open(FIXTURES["netrecv"], encoding="utf-8") as f:
            text = f.read()
        # twice in one source, a source given twice, an SRTP key given twice
        text = text.replace('"Volume": 3.5,', '"Volume": 3.5, "Volume": -1.5,', 1)
        text = text.replace('"Sources": {', '"Sources": {\n    "spare": { "ClockId": "" },', 1)
        text = text.replace('"SRTP": { "SRTPKey": "6a38', '"SRTP": { "SRTPKey": "6a38", "SRTPKey": "6a38', 1)
        file = self.write("netrecv.json", text)
        lines = text.splitlines()

        def at(needle, nth=1):
            row = [i for i, l in enumerate(lines) if needle in l][0]
            col = -1
            for _ in range(nth):
                col = lines[row].index(needle, col + 1)
            return "%d:%d" % (row + 1, col + 1)

        run = self.run_tool("--defaults", DEFAULTS, file)
        self.assertEqual(run.rc, 0, run.err)
        warnings = [l for l in run.err.splitlines() if "given twice" in l]
        self.assertEqual(warnings, [
            "%s:%s: warning: Sources[1] \"stage\".Volume: given twice in one object: the service "
            "reads only the last one" % (file, at('"Volume"', 2)),
            "%s:%s: warning: Sources[1] \"stage\".SRTP.SRTPKey: given twice in one object: the "
            "service reads only the last one" % (file, at('"SRTPKey"', 2)),
            "%s:%s: warning: Sources[0] \"spare\": given twice in one object: the service reads "
            "only the last one" % (file, at('"spare": { "Port"')),
        ])
        self.assertIn("%s: hint: the first is at line %s, column %s\n" % (
            (file,) + tuple(at('"Volume"').split(":"))), run.err)
        # what the service reads: the last of each
        sources = parse_summaries(run.out)[file]["sources"]
        self.assertEqual(sources["stage"]["fields"]["volume"], "-1.5 dB, mute no, enabled yes")
        self.assertEqual(sources["stage"]["fields"]["srtp"], "AES-128-ICM")
        self.assertEqual(sources["spare"]["fields"]["port"], "5008")


class Files(ToolCase):
    """Only regular files within the service's size bound are read; the
    rest is refused at once with its own message."""

    def test_what_is_no_regular_file(self):
        directory = os.path.join(self.tmp, "netrecv.json")
        os.mkdir(directory)
        fifo = os.path.join(self.tmp, "netsend.json")
        os.mkfifo(fifo)  # nobody writes: reading it would hang
        missing = os.path.join(self.tmp, "netclock.json")
        run = self.run_tool("--defaults", DEFAULTS, directory, fifo, missing)
        self.assertEqual((run.rc, run.out), (1, ""))
        self.assertEqual(run.err.splitlines(), [
            "%s: error: is a directory, not a settings file" % directory,
            "%s: error: is a FIFO (named pipe), not a regular file" % fifo,
            "%s: error: unable to open %s: No such file or directory" % (missing, missing)])
        run = self.run_tool("--service", "netclock", "--defaults", DEFAULTS, "/dev/null")
        self.assertEqual((run.rc, run.err), (1, "/dev/null: error: is a device, not a regular "
                                                "file\n"))

    def test_unreadable_file(self):
        path = self.write("netclock.json", load(FIXTURES["netclock"]))
        os.chmod(path, 0)
        # root reads any file: drop the capabilities that let it
        prefix = (["setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"]
                  if os.geteuid() == 0 else [])
        if prefix and not shutil.which("setpriv"):
            self.skipTest("setpriv is needed to drop root's file capabilities")
        run = self.run_tool("--defaults", DEFAULTS, path, prefix=prefix)
        self.assertEqual((run.rc, run.out), (1, ""))
        self.assertEqual(run.err, "%s: error: unable to open %s: Permission denied\n"
                         % (path, path))

    def test_size_bound_of_the_service(self):
        bound = 16 << 20
        path = os.path.join(self.tmp, "netclock.json")
        with open(path, "w") as f:
            f.write('{"Type": "gstnet"}')
            f.truncate(bound)  # the rest is zero bytes: read, then refused by the parser
        run = self.run_tool("--defaults", DEFAULTS, path)
        self.assertEqual(run.rc, 1)
        self.assertNotIn("larger than", run.err)
        with open(path, "r+") as f:
            f.truncate(bound + 1)
        run = self.run_tool("--defaults", DEFAULTS, path)
        self.assertEqual((run.rc, run.err), (1, "%s: error: %d bytes, larger than the 16 MiB that "
                                                "a service reads\n" % (path, bound + 1)))
        run = self.run_tool("--service", "netclock", "--defaults", DEFAULTS, "-",
                            stdin_text=" " * (bound + 1))
        self.assertEqual((run.rc, run.err), (1, "<stdin>: error: larger than the 16 MiB that a "
                                                "service reads\n"))

    def test_standard_input(self):
        with open(FIXTURES["netclock"], encoding="utf-8") as f:
            text = f.read()
        run = self.run_tool("--service", "netclock", "--defaults", DEFAULTS, "-", stdin_text=text)
        self.assertEqual((run.rc, run.err), (0, ""))
        self.assertEqual(parse_summaries(run.out)["<stdin>"]["fields"],
                         {"type": "gstnet", "port": "8554", "DSCP": "10"})
        run = self.run_tool("--service", "netclock", "--defaults", DEFAULTS, "-",
                            stdin_text='{"Type": "gstnet",}')
        self.assertEqual(run.rc, 1)
        self.assertEqual(run.err.splitlines()[0], "<stdin>:1:18: error: trailing comma before '}'")
        run = self.run_tool("--json", "--service", "netrecv", "--defaults", DEFAULTS,
                            FIXTURES["netrecv"], "-", stdin_text="[]")
        self.assertEqual(run.rc, 1)
        self.assertEqual([(d["file"], d["ok"]) for d in map(json.loads, run.out.splitlines())],
                         [(FIXTURES["netrecv"], True), ("<stdin>", False)])


class Terminal(ToolCase):
    """Colour only on a terminal, and never with NO_COLOR set (or a dumb
    terminal)."""

    def on_terminal(self, *args, **env):
        master, slave = pty.openpty()
        full_env = dict(os.environ, TERM="xterm")
        full_env.pop("NO_COLOR", None)
        full_env.update(env)
        proc = subprocess.Popen([TOOL] + list(args), stdin=subprocess.DEVNULL, stdout=slave,
                                stderr=slave, env=full_env)
        os.close(slave)
        output = b""
        while True:
            ready, _, _ = select.select([master], [], [], TIMEOUT)
            if not ready:
                break
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO: the tool closed the terminal
                break
            if not chunk:
                break
            output += chunk
        os.close(master)
        self.assertEqual(proc.wait(TIMEOUT), 0)
        return output.decode("utf-8", "replace")

    def test_colour(self):
        args = ("--quiet", "--defaults", DEFAULTS, FIXTURES["netrecv"])
        coloured = self.on_terminal(*args)
        self.assertIn("\x1b[1;32mok\x1b[0m", coloured)
        self.assertIn("\x1b[1;35mwarning\x1b[0m", coloured)
        self.assertIn("\x1b[1;36mhint\x1b[0m", coloured)
        self.assertIn("\x1b", self.on_terminal(*args, NO_COLOR=""))  # empty: not set
        for env in ({"NO_COLOR": "1"}, {"TERM": "dumb"}):
            with self.subTest(env=env):
                plain = self.on_terminal(*args, **env)
                self.assertNotIn("\x1b", plain)
                self.assertIn(": warning: ", plain)
        self.assertNotIn("\x1b", self.run_tool(*args).err)  # a pipe


class Costs(ToolCase):
    def test_100000_names_in_prio(self):
        # A valid file; a scan for repeats that compares each name with the
        # ones before it takes tens of seconds.
        document = load(FIXTURES["netrecv"])
        names = ["name-%d" % i for i in range(99000)]
        document["Prio"] = list(document["Sources"]) + names + names[:996]
        self.assertEqual(len(document["Prio"]), 100000)
        path = self.write("netrecv.json", document)
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.monotonic()
        run = self.run_tool("--quiet", "--defaults", DEFAULTS, path)
        elapsed = time.monotonic() - start
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        self.assertEqual(run.rc, 0, run.err[:2000])
        self.assertEqual(len([l for l in run.err.splitlines() if "listed more than once" in l]),
                         996)
        # The tool's own time; the wall time too, unless memcheck slows
        # this script down.
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        self.assertLess(cpu, 2.0)
        if not os.environ.get("TAMBERLO_UNDER_VALGRIND"):
            self.assertLess(elapsed, 2.0)


class ReferenceService:
    """A reference service run as systemd would: a notification socket of
    the test's own, the defaults given, its stderr kept."""

    def __init__(self, program, settings, defaults, tmp, debug=None):
        self.notify_path = tempfile.mktemp(prefix="notify-", suffix=".sock", dir=tmp)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.notify_path)
        self.readies = 0
        env = dict(os.environ, NOTIFY_SOCKET=self.notify_path, TAMBERLO_DEFAULTS_FILE=defaults,
                   STATUS_DIR=tmp)
        for name in ("WATCHDOG_USEC", "WATCHDOG_PID", "GST_SYS_LOG", "GST_DEBUG"):
            env.pop(name, None)
        if debug:
            env["GST_DEBUG"] = debug
        self.err_path = tempfile.mktemp(prefix="service-", suffix=".err", dir=tmp)
        with open(self.err_path, "w") as err:
            self.proc = subprocess.Popen([program, settings], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=err, env=env)

    def _drain(self, timeout):
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if ready:
            if b"READY=1" in self.sock.recv(4096):
                self.readies += 1

    def wait(self, timeout=TIMEOUT):
        """"ready" once READY=1 came, else the exit code."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self._drain(0.02)
            if self.readies:
                return "ready"
            if self.proc.poll() is not None:
                self._drain(0)
                return "ready" if self.readies else self.proc.returncode
        raise AssertionError("the service neither got ready nor ended")

    def wait_exit(self, timeout=TIMEOUT, unless=(), since=0):
        """The exit code; None when a text of unless appeared in its log
        after the first since characters (or the time ran out)."""
        deadline = time.monotonic() + timeout
        while self.proc.poll() is None and time.monotonic() < deadline:
            self._drain(0.02)
            if any(text in self.err()[since:] for text in unless):
                return None
        self._drain(0)
        return self.proc.poll()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(TIMEOUT)
        if self.sock.fileno() >= 0:
            self.sock.close()
            os.unlink(self.notify_path)

    def err(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


class ServiceCase(ToolCase):
    SERVICE = "netclock"

    def setUp(self):
        super().setUp()
        program = REFERENCE_SERVICES[self.SERVICE]
        if not (program and os.access(program, os.X_OK)):
            self.skipTest("no reference %s service in this build" % self.SERVICE)
        self.program = program
        # The clock defaults' port: one that is free here.
        defaults = load(DEFAULTS)
        defaults["services"]["netclock"]["defaults"]["Port"] = free_udp_port()
        self.defaults = self.write("defaults.json", defaults)

    def start(self, settings, debug=None):
        service = ReferenceService(self.program, settings, self.defaults, self.tmp, debug)
        self.addCleanup(service.stop)
        return service


class ClockServiceRefusals(ServiceCase):
    """What the clock service's start would refuse is refused as a settings
    change too: exit 1 at once, never 75 and then 1 at the next start."""

    CASES = [({"QoS": 64}, '"QoS" 64 is not a DSCP value (0 to 63)'),
             ({"Port": 70000}, '"Port" 70000 is out of range (1 to 65535)')]

    def test_at_start(self):
        for change, message in self.CASES:
            with self.subTest(change=change):
                document = dict(load(FIXTURES["netclock"]), **change)
                path = self.write("netclock.json", document)
                service = self.start(path)
                self.assertEqual(service.wait(), 1, service.err())
                self.assertIn("Error validating: " + message, service.err())

    def test_as_a_change(self):
        for change, message in self.CASES:
            with self.subTest(change=change):
                path = self.write("netclock.json", load(FIXTURES["netclock"]))
                service = self.start(path)
                self.assertEqual(service.wait(), "ready", service.err())
                document = dict(load(FIXTURES["netclock"]), **change)
                new = self.write("netclock.json.new", document)
                os.replace(new, path)
                self.assertEqual(service.wait_exit(), 1, service.err())
                self.assertEqual(service.readies, 1)
                self.assertIn("Error validating: " + message, service.err())
                self.assertNotIn("Restarting", service.err())


class ToolAgreesWithService(ServiceCase):
    """For every broken variant of the tests, the tool's verdict is what the
    reference service does with the same file: it refuses the file (exit 1),
    at start and as a change of its running settings, exactly when the tool
    does."""

    # What the service logs (GST_DEBUG below) when it took a change without
    # ending: it applied it, or found nothing changed.
    DEBUG = "netclock:5,netrecv:5,netsend:5,tamberlo:5"
    TAKEN = ("DSCP changed to", "No difference in json files")

    def variants(self):
        base = load(FIXTURES[self.SERVICE])
        yield "the fixture", json.dumps(base)
        for service, change, value, *_ in InvalidVariants.CASES:
            if service == self.SERVICE:
                document = copy.deepcopy(base)
                set_path(document, change, value)
                yield "%s = %r" % (change, value), json.dumps(document)
        for service, changes, _ in WarningVariants.CASES:
            if service == self.SERVICE:
                document = copy.deepcopy(base)
                for change, value in changes.items():
                    set_path(document, change, value)
                yield "%r" % changes, json.dumps(document)
        if self.SERVICE == "netclock":
            yield "a byte-order mark", "\ufeff" + json.dumps(base)
            yield "a trailing comma", '{"Type": "gstnet",\n  "QoS": 10,\n}\n'
            yield "a key given twice", '{"Type": "gstnet", "QoS": 10, "QoS": 64}'
            yield "a key given twice, the last good", '{"Type": "gstnet", "QoS": 64, "QoS": 10}'
            yield "an array", "[1, 2]"

    def test_verdicts_agree(self):
        good = json.dumps(load(FIXTURES[self.SERVICE]))
        for name, text in self.variants():
            with self.subTest(variant=name):
                path = self.write(self.SERVICE + ".json", text)
                tool = self.run_tool("--quiet", "--defaults", self.defaults, path)
                self.assertIn(tool.rc, (0, 1), tool.err)

                service = self.start(path)
                outcome = service.wait()
                service.stop()
                self.assertEqual(tool.rc == 1, outcome == 1,
                                 "at start: tool %d, service %s\n%s\n%s"
                                 % (tool.rc, outcome, tool.err, service.err()))
                # a load error in the service's own words
                hint = re.search(r'the service refuses \S+ \(?"(.*)"\)', tool.err)
                if hint:
                    self.assertIn(hint.group(1), service.err())

                self.write(self.SERVICE + ".json", good)
                service = self.start(path, self.DEBUG)
                if service.wait() != "ready":
                    continue  # a service that cannot run here at all
                # the first re-read of the file is done once it found no difference
                self.assertIsNone(service.wait_exit(unless=self.TAKEN[1:]), service.err())
                logged = len(service.err())
                os.replace(self.write(self.SERVICE + ".json.new", text), path)
                code = service.wait_exit(unless=self.TAKEN, since=logged)
                service.stop()
                self.assertEqual(tool.rc == 1, code == 1,
                                 "as a change: tool %d, service %s\n%s\n%s"
                                 % (tool.rc, code, tool.err, service.err()[-3000:]))


class ReceiverAgreesWithService(ToolAgreesWithService):
    SERVICE = "netrecv"


class SenderAgreesWithService(ToolAgreesWithService):
    SERVICE = "netsend"


@unittest.skipUnless(os.environ.get("TAMBERLO_UNDER_VALGRIND") and shutil.which("valgrind"),
                     "memcheck of the tool runs in the valgrind setup")
class Memcheck(ToolCase):
    """The valgrind setup wraps built test programs, not this script: here
    the tool itself runs under memcheck, on one file of each kind of
    finding. A definite leak or an invalid access fails."""

    @staticmethod
    def memcheck():
        command = ["valgrind", "--tool=memcheck", "--error-exitcode=99", "--leak-check=full",
                   "--show-leak-kinds=definite", "--errors-for-leak-kinds=definite",
                   "--quiet", "--suppressions=" + os.path.join(SOURCE_ROOT, "tests",
                                                               "valgrind.supp")]
        glib_supp = "/usr/share/glib-2.0/valgrind/glib.supp"
        if os.path.exists(glib_supp):
            command.append("--suppressions=" + glib_supp)
        return command + ["--"]

    def test_findings_without_memory_errors(self):
        recv = load(FIXTURES["netrecv"])
        recv["Sources"]["stage"]["Port"] = "5004"
        recv["Sources"]["stage"]["Volme"] = 1.0
        recv["Clocks"]["studio"]["Address"] = "clock.example.net"
        warned = self.write("netrecv.json", recv)
        bad = load(FIXTURES["netsend"])
        bad["SRTP"]["SRTPKey"] = SEND_KEY_BAD_PAIR
        refused = self.write("netsend.json", bad)
        twice = self.write("netrecv.twice.json", '{"Sink": {"AlsaDevice": "a", "AlsaDevice": "b"},'
                                                 ' "Sources": {}, "Clock": {"Type": "system"},'
                                                 ' "Prio": []}')
        comma = self.write("netclock.json", '{"Type": "gstnet",}')
        for args in ([FIXTURES["netrecv"], FIXTURES["netsend"], FIXTURES["netclock"]],
                     ["--json", FIXTURES["netrecv"], FIXTURES["netsend"]],
                     ["--strict", warned, refused, twice, comma],
                     ["--json", "--quiet", warned, refused]):
            with self.subTest(args=args):
                run = self.run_tool("--defaults", DEFAULTS, *args, prefix=self.memcheck())
                self.assertIn(run.rc, (0, 1), run.err[-3000:])
                self.assertNotIn("== ", run.err)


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
            (["-"], "standard input (-) needs --service netrecv, netsend or netclock"),
            (["--service", "netclock", "-", "-"], "standard input (-) can be read only once"),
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
        directory = os.path.join(self.tmp, "defaults.d")
        os.mkdir(directory)
        fifo = os.path.join(self.tmp, "defaults.fifo")
        os.mkfifo(fifo)
        cases = [
            (["--defaults", missing], {},
             "failed to open %s with error: unable to open %s: No such file or directory"
             % (missing, missing)),
            (["--defaults", layout], {}, "error parsing %s" % layout),
            ([], {"env_defaults": layout}, "error parsing %s" % layout),
            # refused at once: a FIFO would hang the load
            (["--defaults", directory], {}, "%s is a directory, not a defaults file" % directory),
            (["--defaults", fifo], {}, "%s is a FIFO (named pipe), not a regular file" % fifo),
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
        self.assertEqual(run.lines("err", "error"), ["%s: error: Sinks: Object item not found: "
                                                     "Sinks" % FIXTURES["netrecv"]])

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
        for text in ("--defaults FILE", "--service", "--json", "--quiet", "--strict",
                     "--version", "NO_COLOR", "Exit status", "/etc/audio-conf/defaults.json",
                     "Example"):
            self.assertIn(text, run.out)

    def test_version(self):
        run = self.run_tool("--version")
        self.assertEqual((run.rc, run.err), (0, ""))
        self.assertRegex(run.out, r"^tamberlo-check \(libtamberlo\) \d+\.\d+\.\d+\n$")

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
        self.assertEqual(sorted(os.listdir(self.tmp)), before)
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
        # each warning line is the path, then the message
        self.assertEqual(["%s: %s" % (w["path"], w["message"]) for w in docs[0]["warnings"]],
                         [l.split(": warning: ", 1)[1] for l in self.text.lines("err", "warning")])
        self.assertEqual([w.get("hint") for w in docs[0]["warnings"]],
                         [None, None, 'the service runs the source without a clock and logs '
                          '"Clock nowhere does not exist."; clocks: "" ("Clock"), "studio", '
                          '"hall"', None])
        self.assertEqual([(d["errors"], d["warnings"]) for d in docs[1:]], [([], [])] * 2)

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
        self.assertEqual(clock, {"type": "gstnet", "port": 8554, "qos": 10})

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
                                               "ok": True, "errors": [], "warnings": []})


class Examples(ToolCase):
    """The shipped examples are valid with the shipped defaults."""

    def test_examples_are_valid(self):
        files = [os.path.join(EXAMPLES, s + ".json") for s in ("netrecv", "netsend", "netclock")]
        files.append(os.path.join(EXAMPLES, "netclock-service", "netclock.json"))
        run = self.run_tool("--strict", "--defaults", os.path.join(EXAMPLES, "defaults.json"),
                            *files)
        self.assertEqual(run.rc, 0, run.err)
        self.assertEqual(run.err, "")  # no error, no warning
        summaries = parse_summaries(run.out)
        self.assertEqual(list(summaries), files)
        self.assertEqual(summaries[files[3]]["fields"], {"type": "gstnet", "port": "8554",
                                                         "DSCP": "46"})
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
        # the clock service serves the clock defaults' port
        self.assertEqual(summaries[files[2]]["fields"],
                         {"type": "gstnet", "port": "5010", "DSCP": "46"})
        as_json = self.run_tool("--json", "--defaults", os.path.join(EXAMPLES, "defaults.json"),
                                *files)
        self.assertEqual(as_json.rc, 0, as_json.err)
        self.assertEqual([json.loads(l)["ok"] for l in as_json.out.splitlines()], [True] * 4)


if __name__ == "__main__":
    unittest.main(verbosity=2)
