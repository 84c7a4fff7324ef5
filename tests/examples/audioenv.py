# SPDX-License-Identifier: LGPL-2.1-or-later
"""What the end-to-end tests of the example services share: a private sound
server whose null sinks are the ALSA devices, the services as real
processes with a notify socket, tone players and recorders on real ALSA
elements, network namespaces, and the analysis of recorded audio.

Standard library only. The sound server is a private PulseAudio with null
sinks, reached through ALSA's pulse plugin: it plays and captures in real
time, so pace, latency and gaps are real. Every ALSA device name is
"pulsedev:SINK" (plays into SINK) or "pulsedev:SINK.monitor" (captures
what SINK plays)."""

import array
import json
import math
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

SOURCE_ROOT = os.environ.get("TAMBERLO_SOURCE_ROOT", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD_ROOT = os.environ.get("TAMBERLO_BUILD_ROOT", os.path.join(SOURCE_ROOT, "build"))
RATE = 48000
# Sanitized services run several times slower: their sound stutters on the
# sound server, so the tests check what they do, not how well it sounds.
SANITIZED = os.environ.get("TB_SANITIZED", "none") not in ("", "none")
# A service ends within this on SIGTERM (its pipeline's close is bounded
# by 2 s); sanitized ones take longer.
STOP_TIMEOUT = 15 if SANITIZED else 5


def service_path(name):
    return os.path.join(BUILD_ROOT, "examples", name + "-service")


def under_valgrind_setup():
    return os.environ.get("TAMBERLO_UNDER_VALGRIND") == "1"


def skip_unless_able(case):
    """Skips heavy process tests where they cannot run or would only be slow."""
    if under_valgrind_setup():
        raise unittest.SkipTest("the services run natively here; their own memcheck run is a test of its own")
    for program in ("pulseaudio", "gst-launch-1.0"):
        if not shutil.which(program):
            raise unittest.SkipTest(program + " is not installed")


def free_udp_ports(count, pairs=True):
    """count ports (each with its next one free too when pairs) that no
    socket uses right now; held by the kernel only until returned."""
    ports = []
    socks = []
    while len(ports) < count:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("0.0.0.0", 0))
        port = s.getsockname()[1]
        socks.append(s)
        if port % 2 or port > 65000:
            continue
        if pairs:
            try:
                t = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                t.bind(("0.0.0.0", port + 1))
                socks.append(t)
            except OSError:
                continue
        ports.append(port)
    for s in socks:
        s.close()
    return ports


class SoundServer:
    """A private PulseAudio server; each sink is a device pair."""

    def __init__(self, directory):
        self.dir = directory
        self.run = os.path.join(directory, "run")
        os.makedirs(self.run, exist_ok=True)
        self.socket = os.path.join(self.run, "native")
        with open(os.path.join(directory, ".asoundrc"), "w") as f:
            f.write('pcm.pulsedev { @args [DEV] @args.DEV { type string } type pulse device $DEV }\n'
                    'ctl.!default { type pulse }\n')
        self.env = dict(os.environ, HOME=directory, XDG_RUNTIME_DIR=self.run,
                        PULSE_SERVER="unix:" + self.socket)
        self.log = open(os.path.join(directory, "pulseaudio.log"), "w")
        self.process = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
             "--log-target=stderr",
             "-L", "module-native-protocol-unix socket=%s auth-anonymous=1" % self.socket],
            env=self.env, stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + 10
        while not os.path.exists(self.socket):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("pulseaudio did not start: " + self.read_log())
            time.sleep(0.02)
        self.sinks = 0

    def read_log(self):
        with open(os.path.join(self.dir, "pulseaudio.log")) as f:
            return f.read()

    def new_sink(self, name):
        """A new null sink: 48 kHz stereo, 32-bit float, so that no format
        of the services loses precision on it."""
        self.sinks += 1
        sink = "%s_%d" % (name, self.sinks)
        subprocess.run(["pactl", "load-module", "module-null-sink", "sink_name=" + sink,
                        "rate=48000", "channels=2", "format=float32le"],
                       env=self.env, check=True, stdout=subprocess.DEVNULL)
        return sink

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


def play_device(sink):
    return "pulsedev:" + sink


def capture_device(sink):
    return "pulsedev:%s.monitor" % sink


class Player:
    """A live test tone (or another audiotestsrc wave) into a sink."""

    def __init__(self, env, sink, freq=1000, volume=0.5, wave="sine", extra=()):
        self.process = subprocess.Popen(
            ["gst-launch-1.0", "-q", "audiotestsrc", "is-live=true", "wave=" + wave,
             "freq=%g" % freq, "volume=%g" % volume] + list(extra) + ["!",
             "audio/x-raw,format=F32LE,rate=48000,channels=2", "!", "alsasink",
             "device=" + play_device(sink), "buffer-time=40000", "latency-time=10000"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)

    def stop(self):
        stop_process(self.process)


class TeePlayer:
    """One pipeline playing ticks into several sinks at once: a reference
    that starts in all of them at the same clock time."""

    def __init__(self, env, sinks, interval_ms=200):
        args = ["gst-launch-1.0", "-q", "audiotestsrc", "is-live=true", "wave=ticks",
                "tick-interval=%d" % (interval_ms * 1000000), "volume=0.5", "!",
                "audio/x-raw,format=F32LE,rate=48000,channels=2", "!", "tee", "name=t"]
        # Each sink's stream may start one buffer later than the other's on
        # a busy sound server; below the default 40 ms drift tolerance the
        # sink would never pull it back into step.
        for sink in sinks:
            args += ["t.", "!", "queue", "!", "alsasink", "device=" + play_device(sink),
                     "buffer-time=40000", "latency-time=10000", "drift-tolerance=2000"]
        self.process = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, start_new_session=True)

    def stop(self):
        stop_process(self.process)


def onset_offsets(a, b, first, start=0, end=None):
    """Offsets (ms) of the onsets of b against those of a, both recorded
    by one Recorder whose files began at times first, for the onsets of a
    from sample start to end."""
    ta = [first[0] + i / RATE for i in onsets(a) if i >= start and (end is None or i < end)]
    tb = [first[1] + i / RATE for i in onsets(b)]
    return [1000.0 * (min(tb, key=lambda t: abs(t - o)) - o) for o in ta] if tb else []


class Recorder:
    """Records what a sink plays as raw S32LE stereo at 48 kHz; with
    several sinks, one pipeline (one clock) records all of them."""

    def __init__(self, env, sinks, directory, tag="rec"):
        if isinstance(sinks, str):
            sinks = [sinks]
        self.files = [os.path.join(directory, "%s-%d.raw" % (tag, i)) for i in range(len(sinks))]
        self.log = os.path.join(directory, tag + ".log")
        # Each file starts when its capture starts: the first buffer's
        # time (identity's verbose line) puts the files on one time line.
        args = ["gst-launch-1.0", "-v", "-e"]
        for i, (sink, path) in enumerate(zip(sinks, self.files)):
            args += ["alsasrc", "device=" + capture_device(sink), "buffer-time=40000",
                     "latency-time=10000", "!", "audio/x-raw,format=S32LE,rate=48000,channels=2",
                     "!", "identity", "name=stamp%d" % i, "silent=false", "!",
                     "filesink", "buffer-mode=unbuffered", "location=" + path]
        with open(self.log, "w") as log:
            self.process = subprocess.Popen(args, env=env, stdout=log, stderr=subprocess.DEVNULL,
                                            start_new_session=True)
        self.started = time.monotonic()

    def first_times(self):
        """Capture time (s) of each file's first sample."""
        times = {}
        with open(self.log, errors="replace") as f:
            for line in f:
                for i in range(len(self.files)):
                    tag = "(stamp%d:sink)" % i
                    if i not in times and tag in line and " pts: " in line:
                        h, m, sec = line.split(" pts: ")[1].split(",")[0].split(":")
                        times[i] = int(h) * 3600 + int(m) * 60 + float(sec)
        return [times.get(i) for i in range(len(self.files))]

    def position(self):
        """Frames recorded so far into the first file."""
        return os.path.getsize(self.files[0]) // 8 if os.path.exists(self.files[0]) else 0

    def wait_for_sound(self, indexes=(0,), timeout=15, threshold_db=-40.0, steady=0.5):
        """Waits until each 50 ms of the last steady seconds recorded into
        each file of indexes is louder than the threshold: the sink plays
        steadily, and the recording has caught up with it."""
        if SANITIZED:
            steady, threshold_db, timeout = 0.05, -60.0, 2 * timeout
        deadline = time.monotonic() + timeout
        pending = set(indexes)
        frames = int(steady * RATE)
        while pending:
            for i in list(pending):
                size = os.path.getsize(self.files[i]) if os.path.exists(self.files[i]) else 0
                if size < frames * 8:
                    continue
                data = array.array("i")
                with open(self.files[i], "rb") as f:
                    f.seek((size // 8 - frames) * 8)
                    data.frombytes(f.read(frames * 8))
                left = [v / 2147483648.0 for v in data[0::2]]
                if all(rms_db(left[j:j + 2400]) > threshold_db for j in range(0, len(left) - 2399, 2400)):
                    pending.discard(i)
            if pending and time.monotonic() > deadline:
                if SANITIZED:
                    return
                raise AssertionError("no steady sound recorded into %s" % [self.files[i] for i in pending])
            time.sleep(0.05)

    def wait_started(self, timeout=10):
        """Waits until every file has data: the sound server takes a while
        to connect several streams."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if all(os.path.exists(p) and os.path.getsize(p) > 0 for p in self.files):
                return
            time.sleep(0.01)
        raise AssertionError("the recorder recorded nothing")

    def stop(self):
        """Ends the recording (EOS) and returns the left channel of each
        file as floats in -1..1."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        out = []
        for path in self.files:
            data = array.array("i")
            with open(path, "rb") as f:
                raw = f.read()
            data.frombytes(raw[: len(raw) // 8 * 8])
            out.append([v / 2147483648.0 for v in data[0::2]])
        return out if len(out) > 1 else out[0]


def stop_process(process, sig=signal.SIGTERM, timeout=5):
    if process.poll() is None:
        process.send_signal(sig)
        try:
            return process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    return process.returncode


class Service:
    """A service process with its own notify socket, status directory and
    log file."""

    def __init__(self, name, settings_path, directory, env, tag=None, wrapper=(), extra_env=None):
        self.name = name
        self.tag = tag or name
        self.dir = directory
        self.status_dir = os.path.join(directory, self.tag + "-status")
        os.makedirs(self.status_dir, exist_ok=True)
        self.settings_path = settings_path
        self.notify_path = os.path.join(directory, self.tag + ".notify")
        if os.path.exists(self.notify_path):
            os.unlink(self.notify_path)
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.notify.bind(self.notify_path)
        self.log_path = os.path.join(directory, self.tag + ".log")
        self.log = open(self.log_path, "ab")
        child_env = dict(env, NOTIFY_SOCKET=self.notify_path, STATUS_DIR=self.status_dir)
        child_env.setdefault("GST_DEBUG", name + ":4,2")
        if extra_env:
            child_env.update(extra_env)
        self.started = time.monotonic()
        self.process = subprocess.Popen(list(wrapper) + [service_path(name), settings_path],
                                        env=child_env, stdout=self.log, stderr=subprocess.STDOUT,
                                        start_new_session=True)

    def wait_ready(self, timeout=15):
        """Seconds from exec to READY=1."""
        self.notify.settimeout(0.1)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                message = self.notify.recv(4096).decode()
            except socket.timeout:
                if self.process.poll() is not None:
                    raise AssertionError("%s ended with %s before READY=1:\n%s"
                                         % (self.tag, self.process.returncode, self.output()))
                continue
            if "READY=1" in message.split("\n"):
                return time.monotonic() - self.started
        raise AssertionError("%s sent no READY=1:\n%s" % (self.tag, self.output()))

    def output(self):
        self.log.flush()
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def status(self, timeout=5):
        """The status file written for a SIGUSR2 sent now."""
        path = os.path.join(self.status_dir, self.name + ".json")
        before = os.stat(path).st_mtime_ns if os.path.exists(path) else 0
        self.process.send_signal(signal.SIGUSR2)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(path) and os.stat(path).st_mtime_ns != before:
                try:
                    with open(path) as f:
                        return json.load(f)
                except ValueError:
                    pass
            time.sleep(0.02)
        raise AssertionError("%s wrote no status:\n%s" % (self.tag, self.output()))

    def wait_state(self, state, index=0, key="Sources", timeout=10):
        """The status once entry index of key (or the top level when key
        is None) has that "State"."""
        deadline = time.monotonic() + timeout
        while True:
            status = self.status()
            entry = status[key][index] if key else status
            if entry["State"] == state or time.monotonic() > deadline:
                return status
            time.sleep(0.1)

    def wait_exit(self, timeout=10):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        """Ends the service with SIGTERM. One that runs must end at once
        and cleanly: with 0, within the time a stop may take."""
        if self.log.closed:
            return self.process.returncode
        running = self.process.poll() is None
        started = time.monotonic()
        code = stop_process(self.process, timeout=STOP_TIMEOUT)
        took = time.monotonic() - started
        output = self.output()
        self.notify.close()
        self.log.close()
        if running and code != 0:
            raise AssertionError("%s ended with %s %.1f s after SIGTERM:\n%s"
                                 % (self.tag, code, took, output[-3000:]))
        return code


def write_json(path, value):
    """Writes through a temporary file in another directory and renames it
    over path, as the README advises."""
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(value, f, indent=1)
    os.replace(tmp, path)


# ---- analysis ----

def rms_db(samples):
    if not samples:
        return -200.0
    power = sum(v * v for v in samples) / len(samples)
    return 10 * math.log10(power) if power > 0 else -200.0


def goertzel(samples, freq, rate=RATE):
    """Power of one frequency, normalised so that a full-scale sine gives 0 dB."""
    n = len(samples)
    if n == 0:
        return -200.0
    k = 2 * math.cos(2 * math.pi * freq / rate)
    s1 = s2 = 0.0
    for v in samples:
        s1, s2 = v + k * s1 - s2, s1
    power = s1 * s1 + s2 * s2 - k * s1 * s2
    amplitude = 2 * math.sqrt(max(power, 0.0)) / n
    return 20 * math.log10(amplitude) if amplitude > 0 else -200.0


def frequency(samples, rate=RATE):
    """Frequency from the rising zero crossings, interpolated."""
    crossings = []
    for i in range(1, len(samples)):
        a, b = samples[i - 1], samples[i]
        if a < 0 <= b and b != a:
            crossings.append(i - 1 + (-a) / (b - a))
    if len(crossings) < 2:
        return 0.0
    return (len(crossings) - 1) * rate / (crossings[-1] - crossings[0])


def sound_spans(samples, threshold_db=-40.0, block=240):
    """(start, end) sample indexes of the stretches whose 5 ms blocks are
    louder than the threshold."""
    spans = []
    start = None
    for i in range(0, len(samples) - block + 1, block):
        loud = rms_db(samples[i:i + block]) > threshold_db
        if loud and start is None:
            start = i
        elif not loud and start is not None:
            spans.append((start, i))
            start = None
    if start is not None:
        spans.append((start, len(samples)))
    return spans


def loud_spans(samples, threshold_db=-40.0, bridge=0.1, shortest=0.3):
    """Stretches of sound (start, end in samples) with quiet pauses shorter
    than bridge seconds (lost packets, underruns) joined in, leaving out
    stretches shorter than shortest seconds (the stutter of a sound
    server's stream that is starting)."""
    joined = []
    for start, end in sound_spans(samples, threshold_db):
        if joined and start - joined[-1][1] < bridge * RATE:
            joined[-1] = (joined[-1][0], end)
        else:
            joined.append((start, end))
    return [(a, b) for a, b in joined if b - a >= shortest * RATE]


def picture(samples, window=0.1):
    """One character per window: # loud, + some sound, . quiet."""
    return "".join("#" if rms_db(w) > -12 else ("+" if rms_db(w) > -60 else ".")
                   for w in windows(samples, len(samples) / RATE, window))


def longest_gap(samples, threshold_db=-40.0, block=48):
    """Longest stretch (in samples, 1 ms blocks) quieter than the threshold
    between the first and the last loud block."""
    loud = [rms_db(samples[i:i + block]) > threshold_db for i in range(0, len(samples) - block + 1, block)]
    if True not in loud:
        return len(samples)
    first = loud.index(True)
    last = len(loud) - 1 - loud[::-1].index(True)
    longest = run = 0
    for value in loud[first:last + 1]:
        run = 0 if value else run + 1
        longest = max(longest, run)
    return longest * block


def windows(samples, seconds=1.0, window=0.1):
    tail = samples[-int(seconds * RATE):]
    size = int(window * RATE)
    return [tail[i:i + size] for i in range(0, len(tail) - size + 1, size)]


def median(values):
    values = sorted(values)
    return values[len(values) // 2] if values else 0.0


def onsets(samples, threshold=0.05, quiet=2400):
    """Sample indexes where sound starts after at least quiet samples below
    the threshold."""
    found = []
    last_loud = -quiet - 1
    for i, v in enumerate(samples):
        if abs(v) > threshold:
            if i - last_loud > quiet:
                found.append(i)
            last_loud = i
    return found


def tone_level(samples, freq, seconds=1.0):
    """Level (dBFS) of the tone over the last seconds of samples: the
    median of 100 ms windows, so that one skipped sample (an underrun of
    the loaded machine) does not cancel a whole second."""
    return median([goertzel(w, freq) for w in windows(samples, seconds)])


def heard_frequency(samples, seconds=1.0):
    return median([frequency(w) for w in windows(samples, seconds)])


# ---- settings ----

def defaults_path():
    return os.path.join(SOURCE_ROOT, "examples", "defaults.json")


def sender_settings(capture, sinks, clock=None, **extra):
    settings = {
        "Source": {"Type": "alsa", "AlsaDevice": capture},
        "Sinks": [{"Address": a, "Port": p} for a, p in sinks],
        "Clock": clock or {"Type": "system"},
        "Enabled": True,
        "PayloadType": 96,
        "Profile": "normal",
    }
    settings.update(extra)
    return settings


def receiver_settings(sink, sources, clock=None, clocks=None, prio=None):
    settings = {
        "Sink": {"AlsaDevice": sink},
        "Clock": clock or {"Type": "system"},
        "Sources": sources,
        "Prio": prio if prio is not None else list(sources),
    }
    if clocks:
        settings["Clocks"] = clocks
    return settings


def l16_profile():
    """A sender and receiver profile override for L16 (the examples' default
    is L24)."""
    return {"audio-caps": "audio/x-raw,format=S16BE,rate=48000,channels=2,layout=interleaved",
            "rtp-caps": {"type": "application/x-rtp", "media": "audio", "payload": 96,
                         "encoding-name": "L16", "clock-rate": 48000, "channels": 2},
            "rtp-packet-size": 768}


KEY_128 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d"
KEY_256 = ("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
           "202122232425262728292a2b2c2d")


class Namespaces:
    """Network namespaces joined by veth pairs, named after the pid so that
    runs side by side never meet."""

    def __init__(self, tag):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root: network namespaces of its own")
        if not shutil.which("ip"):
            raise unittest.SkipTest("ip is not installed")
        self.prefix = "tb%s%d" % (tag, os.getpid())
        self.names = []

    def add(self, suffix):
        name = self.prefix + suffix
        subprocess.run(["ip", "netns", "del", name], stderr=subprocess.DEVNULL)
        subprocess.run(["ip", "netns", "add", name], check=True)
        self.names.append(name)
        subprocess.run(["ip", "-n", name, "link", "set", "lo", "up"], check=True)
        return name

    def link(self, a, a_if, a_addr, b, b_if, b_addr):
        subprocess.run(["ip", "link", "add", a_if, "netns", a, "type", "veth", "peer", "name", b_if,
                        "netns", b], check=True)
        for ns, dev, addr in ((a, a_if, a_addr), (b, b_if, b_addr)):
            subprocess.run(["ip", "-n", ns, "addr", "add", addr, "dev", dev], check=True)
            subprocess.run(["ip", "-n", ns, "link", "set", dev, "up"], check=True)

    def run(self, ns, *args, check=True):
        return subprocess.run(["ip", "netns", "exec", ns] + list(args), check=check,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def wrapper(self, ns):
        return ["ip", "netns", "exec", ns]

    def cleanup(self):
        for name in reversed(self.names):
            subprocess.run(["ip", "netns", "del", name], stderr=subprocess.DEVNULL)
        self.names = []


class AudioCase(unittest.TestCase):
    """One sound server for the test class; a temporary directory, the
    services and the players of each test are stopped after it."""

    @classmethod
    def setUpClass(cls):
        skip_unless_able(cls)
        cls.class_dir = tempfile.mkdtemp(prefix="tb-%s-" % cls.__name__)
        cls.sound = SoundServer(cls.class_dir)
        cls.env = dict(cls.sound.env, TAMBERLO_DEFAULTS_FILE=defaults_path())
        # One registry for every process: each would scan the plugins again
        # (a second and more) in a HOME of its own.
        cls.env.setdefault("GST_REGISTRY", os.path.join(cls.class_dir, "registry.bin"))

    @classmethod
    def tearDownClass(cls):
        cls.sound.stop()
        if os.environ.get("TB_KEEP_DIRS") != "1":
            shutil.rmtree(cls.class_dir, ignore_errors=True)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix=self.id().rsplit(".", 1)[-1] + "-", dir=self.class_dir)

    def keep(self, thing):
        """Stops thing after the test, also when setUp fails (tearDown
        would not run then)."""
        self.addCleanup(thing.stop)
        return thing

    def start(self, name, settings, tag=None, ready=True, **kwargs):
        path = os.path.join(self.dir, (tag or name) + ".json")
        write_json(path, settings)
        service = self.keep(Service(name, path, self.dir, self.env, tag=tag, **kwargs))
        if ready:
            service.wait_ready()
        return service

    def player(self, sink, **kwargs):
        return self.keep(Player(self.env, sink, **kwargs))

    def recorder(self, sinks, tag="rec"):
        """A recorder stopped after the test in any case: left running it
        spins once its sound server is gone."""
        return self.keep(Recorder(self.env, sinks, self.dir, tag))

    def record(self, sinks, seconds, sound=()):
        """Records seconds of the sinks, counted from the moment every sink
        of the indexes in sound plays."""
        rec = self.recorder(sinks)
        rec.wait_started()
        rec.wait_for_sound(sound)
        time.sleep(seconds)
        return rec.stop()
