# SPDX-License-Identifier: LGPL-2.1-or-later
"""The reference sender and receiver measured end to end, for bench/run.

Everything plays on a private sound server (PulseAudio with null sinks,
reached through ALSA's pulse plugin), which is paced in real time like a
sound card. Two of its devices are one channel each of one stereo null
sink ("mix"): whatever is played into "left" and "right" comes out of
mix's monitor as its left and right channel, sample for sample on the
sound server's one sample clock. Comparing the channels of one recording
needs no clock alignment between recordings:

  latency: ticks played into "left", the sender captures left's monitor,
           the receiver plays into "right": a tick's onset on the right
           channel minus its onset on the left is the time from the
           sender's capture device to the receiver's output device;
  sync:    two receivers of one stream play into "left" and "right": the
           onset difference of each tick is how far apart they play the
           same samples.

Start-up times put the recording on the monotonic clock instead: every
read of the recorder's pipe is stamped on arrival, and the earliest
arrival of each frame count gives the time of the sound server's frames.

Each figure has a floor: the same GStreamer elements with the same
properties run by gst-launch-1.0 (the pipelines below are written from the
services' code), or the sound devices alone. Library and floor alternate
within one run; figures are medians. Standard library only."""

import array
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

RATE = 48000
FULL_SCALE = 32768.0
TICK_VOLUME = 0.5
TICK_FREQ = 2000            # ten periods: a 5 ms tick
ONSET_LEVEL = 0.05          # a tick starts where the amplitude passes this (-26 dBFS)
SOUND_LEVEL = 0.01          # the first sample played: louder than -40 dBFS
QUIET_FRAMES = RATE // 20   # an onset follows 50 ms below ONSET_LEVEL
RTP_HEADER_BYTES = 12
# What the receiver builds around its sources (netrecv-service.c): its
# sink's deadline and periods, the mixer's output duration and wait.
SINK_DEADLINE_NS = 5_000_000
SINK_PERIODS = 3
SINK_PERIOD_MIN_US = 2500
SINK_PERIOD_MAX_US = 10000
MIX_DURATION_NS = 5_000_000
MIX_SLACK_NS = 10_000_000
# The ticks' own sinks.
SINK_BUFFER_TIME_US = 40000
SINK_PERIOD_TIME_US = 10000
SOURCE_VOLUME_DB = -30.0    # 16 sources of one tone must not clip the mix
SERVICE_PLUGINS = ("alsa", "audioconvert", "audioresample", "audiotestsrc", "coreelements",
                   "rtp", "rtpmanager", "udp", "srtp", "audiomixer", "volume")
STOP_TIMEOUT_S = 5.0


def log(*args):
    print(*args, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- profiles


def resolve_profile(defaults, service, name, overrides=None):
    """A service's profile with every "extends" followed: the service's
    own profiles first, then the shared ones, as the readers look them up."""
    own = defaults["services"][service].get("profiles", {})
    shared = defaults.get("shared", {})

    def lookup(profile_name, depth=0):
        entry = own.get(profile_name) if depth == 0 or profile_name in own else None
        if entry is None:
            entry = own.get(profile_name, shared.get(profile_name))
        if entry is None or depth > 16:
            raise KeyError(f"no profile {profile_name!r} for {service}")
        base = lookup(entry["extends"], depth + 1) if "extends" in entry else {}
        merged = dict(base)
        merged.update({k: v for k, v in entry.items() if k != "extends"})
        return merged

    profile = lookup(name)
    profile.update(overrides or {})
    return profile


def bytes_per_sample(encoding):
    return {"L16": 2, "L24": 3, "PCMU": 1, "PCMA": 1}[encoding.upper()]


def packet_time_ns(profile):
    """The duration of one RTP packet: the sender sends packets of exactly
    rtp-packet-size bytes of payload."""
    caps = profile["rtp-caps"]
    frame = bytes_per_sample(caps["encoding-name"]) * caps["channels"]
    return (profile["rtp-packet-size"] // frame) * 1_000_000_000 // caps["clock-rate"]


# ---------------------------------------------------------------- ports


def free_udp_ports(count):
    """count even UDP ports whose next port is free too (RTP and RTCP),
    unused when picked."""
    ports, held = [], []
    try:
        while len(ports) < count:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", 0))
            held.append(s)
            port = s.getsockname()[1]
            if port % 2 or port > 65000:
                continue
            t = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                t.bind(("127.0.0.1", port + 1))
            except OSError:
                t.close()
                continue
            held.append(t)
            ports.append(port)
    finally:
        for s in held:
            s.close()
    return ports


# ---------------------------------------------------------------- processes


class Process:
    """A child process with its output in a log file; stopped by its pid."""

    def __init__(self, name, argv, env, directory, notify=False):
        self.name = name
        self.log_path = os.path.join(directory, f"{name}.log")
        self.notify = None
        child_env = dict(env)
        if notify:
            path = os.path.join(directory, f"{name}.notify")
            if os.path.exists(path):
                os.unlink(path)
            self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC)
            self.notify.bind(path)
            child_env["NOTIFY_SOCKET"] = path
        self.argv = argv
        with open(self.log_path, "ab") as out:
            self.started_ns = time.monotonic_ns()
            self.process = subprocess.Popen(argv, env=child_env, stdin=subprocess.DEVNULL,
                                            stdout=out, stderr=subprocess.STDOUT, cwd=directory,
                                            start_new_session=True)
        self.stuck = False

    @property
    def pid(self):
        return self.process.pid

    def alive(self):
        return self.process.poll() is None

    def wait_ready(self, timeout=15.0):
        """Monotonic ns of READY=1, or None."""
        deadline = time.monotonic() + timeout
        self.notify.settimeout(0.05)
        while time.monotonic() < deadline:
            try:
                message = self.notify.recv(4096)
            except socket.timeout:
                if not self.alive():
                    return None
                continue
            if "READY=1" in message.decode(errors="replace").split("\n"):
                return time.monotonic_ns()
        return None

    def output(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def stop(self):
        """SIGTERM, then SIGKILL after STOP_TIMEOUT_S; stuck tells which."""
        if self.alive():
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(STOP_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                self.stuck = True
                self.process.kill()
                self.process.wait()
        if self.notify:
            self.notify.close()
            self.notify = None
        return self.process.returncode


def cpu_ns(pid):
    """Time on a CPU (ns) of every thread the process has now: the
    scheduler's own count, exact where utime and stime count ticks."""
    total = 0
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return None
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


def thread_cpu_ns(pid):
    """tid -> (name, ns on a CPU)."""
    result = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return result
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                result[tid] = (name, int(f.read().split()[0]))
        except (FileNotFoundError, ProcessLookupError):
            pass
    return result


def memory_kib(pid):
    """VmRSS, VmHWM, RssAnon and RssFile in KiB."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM", "RssAnon", "RssFile"):
                fields[key] = int(value.split()[0])
    return fields


# ---------------------------------------------------------------- sound server


class SoundServer:
    """A private PulseAudio server. Every ALSA device is "pulsedev:SINK"
    (plays into SINK) or "pulsedev:SINK.monitor" (captures what SINK plays)."""

    def __init__(self, directory):
        self.dir = directory
        run = os.path.join(directory, "run")
        os.makedirs(run, exist_ok=True)
        self.socket = os.path.join(run, "native")
        with open(os.path.join(directory, ".asoundrc"), "w") as f:
            f.write('pcm.pulsedev { @args [DEV] @args.DEV { type string } type pulse device $DEV }\n'
                    'ctl.!default { type pulse }\n')
        self.env = {"HOME": directory, "XDG_RUNTIME_DIR": run, "PULSE_SERVER": "unix:" + self.socket}
        server_env = dict(os.environ, **self.env)
        self.process = Process("pulseaudio", [
            "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
            "--log-target=stderr",
            "-L", f"module-native-protocol-unix socket={self.socket} auth-anonymous=1"],
            server_env, directory)
        deadline = time.monotonic() + 10
        while not os.path.exists(self.socket):
            if not self.process.alive() or time.monotonic() > deadline:
                raise RuntimeError("pulseaudio did not start:\n" + self.process.output())
            time.sleep(0.02)
        self.pactl_env = server_env

    def pactl(self, *args):
        subprocess.run(["pactl"] + list(args), env=self.pactl_env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def null_sink(self, name):
        """48 kHz stereo in 32-bit float: no format of the services loses
        precision on it."""
        self.pactl("load-module", "module-null-sink", f"sink_name={name}", "rate=48000",
                   "channels=2", "format=float32le")
        return name

    def channel_sink(self, name, master, position):
        """A mono device whose sound is one channel of master."""
        self.pactl("load-module", "module-remap-sink", f"sink_name={name}", f"master={master}",
                   "channels=1", "channel_map=mono", f"master_channel_map={position}", "remix=no")
        return name

    def stop(self):
        self.process.stop()


def play(sink):
    return "pulsedev:" + sink


def monitor(sink):
    return f"pulsedev:{sink}.monitor"


class Recorder:
    """Records a device as 16-bit stereo into memory through a pipe, every
    read stamped with its monotonic arrival time."""

    def __init__(self, env, device, directory, name="recorder"):
        self.data = bytearray()
        self.arrivals = []  # (monotonic ns, frames recorded by then)
        self.lock = threading.Lock()
        self.log_path = os.path.join(directory, name + ".log")
        with open(self.log_path, "ab") as err:
            self.child = subprocess.Popen(
                ["gst-launch-1.0", "-q", "alsasrc", "device=" + device, "buffer-time=20000",
                 "latency-time=5000", "!", "audio/x-raw,format=S16LE,rate=48000,channels=2", "!",
                 "fdsink", "fd=1", "sync=false"],
                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err,
                cwd=directory, start_new_session=True)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        fd = self.child.stdout.fileno()
        while True:
            try:
                chunk = os.read(fd, 1 << 16)
            except OSError:
                return
            now = time.monotonic_ns()
            if not chunk:
                return
            with self.lock:
                self.data += chunk
                self.arrivals.append((now, len(self.data) // 4))

    def frames(self):
        with self.lock:
            return len(self.data) // 4

    def channel(self, index, start=0, end=None):
        """One channel's samples from frame start to end."""
        with self.lock:
            end = len(self.data) // 4 if end is None else min(end, len(self.data) // 4)
            raw = bytes(self.data[start * 4:end * 4])
        samples = array.array("h")
        samples.frombytes(raw)
        return samples[index::2]

    def frame_time_ns(self, frame):
        """Monotonic ns at which the sound server had frame ready: frames
        arrive after they are ready, never before, so the earliest arrival
        for its frame count places the sample clock."""
        with self.lock:
            origin = min(t - n * 1_000_000_000 // RATE for t, n in self.arrivals)
        return origin + frame * 1_000_000_000 // RATE

    def frame_at_ns(self, ns):
        with self.lock:
            origin = min(t - n * 1_000_000_000 // RATE for t, n in self.arrivals)
        return max(0, (ns - origin) * RATE // 1_000_000_000)

    def wait_started(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while self.frames() < RATE // 10:
            if self.child.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the recorder records nothing")
            time.sleep(0.01)

    def stop(self):
        if self.child.poll() is None:
            self.child.send_signal(signal.SIGTERM)
            try:
                self.child.wait(STOP_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                self.child.kill()
                self.child.wait()
        self.thread.join(2)
        self.child.stdout.close()


# ---------------------------------------------------------------- analysis


def onsets(samples, level=ONSET_LEVEL, quiet=QUIET_FRAMES):
    """Indexes where sound passes level after at least quiet samples below it."""
    threshold = int(level * FULL_SCALE)
    found = []
    last = -quiet - 1
    for i, v in enumerate(samples):
        if v > threshold or -v > threshold:
            if i - last > quiet:
                found.append(i)
            last = i
    return found


def first_sound(samples, level=SOUND_LEVEL):
    threshold = int(level * FULL_SCALE)
    for i, v in enumerate(samples):
        if v > threshold or -v > threshold:
            return i
    return None


def follow_offsets(lead, follow, longest):
    """Milliseconds from each onset of lead to the first onset of follow
    within longest frames after it (lead onsets without one are left out)."""
    result = []
    j = 0
    for a in lead:
        while j < len(follow) and follow[j] < a:
            j += 1
        if j < len(follow) and follow[j] - a < longest:
            result.append((follow[j] - a) * 1000.0 / RATE)
    return result


def nearest_offsets(a_onsets, b_onsets, widest):
    """Milliseconds from each onset of a to the nearest onset of b, when
    that is closer than widest frames."""
    result = []
    for a in a_onsets:
        if not b_onsets:
            break
        b = min(b_onsets, key=lambda x: abs(x - a))
        if abs(b - a) < widest:
            result.append((b - a) * 1000.0 / RATE)
    return result


def steady_ticks(rec, channels, since, interval_frames, count=3, timeout=15.0):
    """Waits until each channel has count onsets after frame since, the
    last ones one interval apart: the stream plays steadily. Frame of the
    last onset, or None."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        time.sleep(0.2)
        ok = True
        for channel in channels:
            found = onsets(rec.channel(channel, since))
            gaps = [b - a for a, b in zip(found[-count:], found[-count + 1:])]
            if len(found) < count or any(abs(g - interval_frames) > interval_frames // 20 for g in gaps):
                ok = False
                break
        if ok:
            return rec.frames()
    log("  no steady ticks; onsets after the start: " + "; ".join(
        f"channel {c}: {[round(x / RATE, 3) for x in onsets(rec.channel(c, since))][-8:]}"
        for c in channels))
    return None


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def rotate(items, i):
    k = i % len(items)
    return items[k:] + items[:k]


# ---------------------------------------------------------------- pipelines


def caps_value(fields):
    return ",".join(f"{k}={v}" for k, v in fields)


def rtp_caps_of(profile, payload_type=None, channels=True):
    caps = profile["rtp-caps"]
    fields = [("media", caps.get("media", "audio")), ("clock-rate", caps["clock-rate"]),
              ("encoding-name", caps["encoding-name"].upper()),
              ("payload", caps["payload"] if payload_type is None else payload_type)]
    if channels and caps.get("channels", 0) > 0:
        fields.append(("channels", caps["channels"]))
    return caps.get("type", "application/x-rtp") + "," + caps_value(fields)


def mix_caps_of(profile):
    caps = profile["rtp-caps"]
    return ("audio/x-raw," + caps_value([("format", "S32LE"), ("layout", "interleaved"),
                                          ("rate", caps["clock-rate"]),
                                          ("channels", caps["channels"])]))


def receiver_sink_timing(profile):
    """The receiver's sink for one profile (netrecv-service.c:
    build_pipeline): buffer and period in us, and the latency it starts
    with in ns."""
    before_sink = (profile["jitterbuffer-latency"] * 1_000_000 + MIX_SLACK_NS + MIX_DURATION_NS
                   + SINK_DEADLINE_NS)
    room_us = max(profile["pipeline-latency"] - before_sink, 0) // 1000
    period_us = min(max(room_us // (SINK_PERIODS + 1), SINK_PERIOD_MIN_US), SINK_PERIOD_MAX_US)
    latency_ns = max(profile["pipeline-latency"],
                     before_sink + (SINK_PERIODS + 1) * period_us * 1000)
    return period_us * SINK_PERIODS, period_us, latency_ns


def receiver_floor_argv(sink, ports, profile, latency_ns, reports_to, volume_db=0.0):
    """gst-launch-1.0 running the pipeline the receiver builds for these
    network sources (netrecv-service.c: build_pipeline, build_network,
    add_tail), with the same properties. Differences: the receiver's
    reports leave from the RTCP port's own socket, here from a socket of
    their own, to the sender's address the receiver learns from the first
    packet, here given; the pipeline's latency is the one the receiver
    ended with (its status "Latency"); the receiver's packet counting
    probes are its own cost and not here."""
    encoding = profile["rtp-caps"]["encoding-name"].upper()
    depayloader = {"L16": "rtpL16depay", "L24": "rtpL24depay"}[encoding]
    mix = mix_caps_of(profile)
    gain = 10 ** (volume_db / 20.0)
    buffer_us, period_us, _ = receiver_sink_timing(profile)
    upstream_ns = max(profile["jitterbuffer-latency"] * 1_000_000, 10_000_000)
    argv = ["gst-launch-1.0", "-q", "pipeline.(", "name=netrecv", f"latency={latency_ns}",
            "audiomixer", "name=mixer", f"output-buffer-duration={MIX_DURATION_NS}",
            f"latency={MIX_SLACK_NS}", f"min-upstream-latency={upstream_ns}", "!",
            "capsfilter", "name=mix-caps", f"caps={mix}", "!", "audioconvert", "!",
            "alsasink", "name=sink", f"device={sink}",
            "sync=" + ("true" if profile.get("sync-audio", True) else "false"),
            f"buffer-time={buffer_us}", f"latency-time={period_us}",
            f"processing-deadline={SINK_DEADLINE_NS}",
            # The receiver runs on the clock of its settings (here the
            # system clock), never on the sink's.
            "provide-clock=false"]
    for i, port in enumerate(ports):
        n = f"s{i}"
        rtpbin = f"rtpbin-{n}"
        argv += ["bin.(", f"name=source-{n}",
                 "udpsrc", f"name=rtp-source-{n}", f"port={port}", f"caps={rtp_caps_of(profile)}",
                 "!", f"{rtpbin}.recv_rtp_sink_0",
                 "rtpbin", f"name={rtpbin}", f"latency={profile['jitterbuffer-latency']}",
                 "autoremove=true", "do-lost=true", "ntp-sync=false", "ntp-time-source=clock-time",
                 "udpsrc", f"name=rtcp-source-{n}", f"port={port + 1}", "caps=application/x-rtcp",
                 "!", f"{rtpbin}.recv_rtcp_sink_0",
                 f"{rtpbin}.send_rtcp_src_0", "!", "multiudpsink", f"name=reports-{n}",
                 f"clients={reports_to}", "sync=false", "async=false", "auto-multicast=false",
                 f"{rtpbin}.", "!", "funnel", "!", depayloader, "!", "audioconvert", "!",
                 "audioresample", "!", "capsfilter", f"caps={mix}", "!", "volume",
                 f"name=volume-{n}", f"volume={gain:.9f}", "!", "mixer.", ")"]
    return argv + [")"]


def sender_floor_argv(capture, ports, profile, payload_type=96, bind_port=None):
    """gst-launch-1.0 running the pipeline the sender builds
    (netsend-service.c: build_pipeline), with the same properties; with
    capture None a live test tone stands in for the capture device.
    Differences: the sender's RTP, RTCP and receiver reports share one
    socket, here three; no SRTP."""
    encoding = profile["rtp-caps"]["encoding-name"].upper()
    payloader = {"L16": "rtpL16pay", "L24": "rtpL24pay"}[encoding]
    ptime = packet_time_ns(profile)
    if capture:
        source = ["alsasrc", "name=capture", f"device={capture}",
                  f"buffer-time={profile['alsasrc-buffer-time']}",
                  f"latency-time={profile['alsasrc-period-time']}",
                  # the sender too runs on the clock of its settings
                  "provide-clock=false"]
    else:
        source = ["audiotestsrc", "is-live=true", "freq=1000", "volume=0.5"]
    rtp = ",".join(f"127.0.0.1:{p}" for p in ports)
    rtcp = ",".join(f"127.0.0.1:{p + 1}" for p in ports)
    caps = profile["rtp-caps"]
    rtp_caps = (caps.get("type", "application/x-rtp") + ","
                + caps_value([("media", caps.get("media", "audio")), ("encoding-name", encoding),
                              ("clock-rate", caps["clock-rate"]), ("payload", payload_type)]))
    return (["gst-launch-1.0", "-q"] + source +
            ["!", "audioconvert", "!", "audioresample", "!", "capsfilter", "name=audio-caps",
             f"caps={profile['audio-caps']}", "!", "valve", "name=enable", "drop=false", "!",
             payloader, "name=payloader", f"pt={payload_type}",
             f"mtu={profile['rtp-packet-size'] + RTP_HEADER_BYTES}", f"min-ptime={ptime}",
             f"max-ptime={ptime}", "!", "capsfilter", "name=rtp-caps", f"caps={rtp_caps}", "!",
             "rtpbin.send_rtp_sink_0",
             "rtpbin", "name=rtpbin", "ntp-time-source=clock-time",
             "rtpbin.send_rtp_src_0", "!", "multiudpsink", "name=rtp-sink", f"clients={rtp}",
             "sync=false", "async=false", "auto-multicast=false"]
            + ([f"bind-port={bind_port}"] if bind_port else []) +
            ["rtpbin.send_rtcp_src_0", "!", "multiudpsink", "name=rtcp-sink", f"clients={rtcp}",
             "sync=false", "async=false", "auto-multicast=false",
             "udpsrc", "name=rtcp-source", "port=0", "caps=application/x-rtcp", "!",
             "rtpbin.recv_rtcp_sink_0"])


def devices_argv(capture, sink, send_profile, recv_profile):
    """The sound devices alone: the sender's capture and the receiver's
    sink with their buffer settings, joined in one pipeline on the capture
    device's clock (slaved to another clock, a capture device played
    straight into a sink through the pulse plugin plays nothing)."""
    buffer_us, period_us, _ = receiver_sink_timing(recv_profile)
    return ["gst-launch-1.0", "-q", "alsasrc", f"device={capture}",
            f"buffer-time={send_profile['alsasrc-buffer-time']}",
            f"latency-time={send_profile['alsasrc-period-time']}", "!",
            "audioconvert", "!", "audioresample", "!", "alsasink", f"device={sink}",
            f"buffer-time={buffer_us}", f"latency-time={period_us}",
            f"processing-deadline={SINK_DEADLINE_NS}"]


def ticks_argv(sinks, interval_ms, channels=1):
    """Ticks into one or more sinks, from one pipeline (tee)."""
    argv = ["gst-launch-1.0", "-q", "audiotestsrc", "is-live=true", "wave=ticks",
            f"tick-interval={interval_ms * 1_000_000}", f"freq={TICK_FREQ}",
            f"volume={TICK_VOLUME}", "!", f"audio/x-raw,format=F32LE,rate=48000,channels={channels}"]
    if len(sinks) == 1:
        return argv + ["!", "alsasink", f"device={play(sinks[0])}", "buffer-time=40000",
                       "latency-time=10000"]
    argv += ["!", "tee", "name=t"]
    for sink in sinks:
        argv += ["t.", "!", "queue", "!", "alsasink", f"device={play(sink)}",
                 f"buffer-time={SINK_BUFFER_TIME_US}", f"latency-time={SINK_PERIOD_TIME_US}",
                 f"processing-deadline={SINK_DEADLINE_NS}"]
    return argv


def tone_argv(sink):
    return ["gst-launch-1.0", "-q", "audiotestsrc", "is-live=true", "freq=1000", "volume=0.5", "!",
            "audio/x-raw,format=F32LE,rate=48000,channels=2", "!", "alsasink",
            f"device={play(sink)}", "buffer-time=40000", "latency-time=10000"]


def configured_latency_ms(proc):
    """The last latency GStreamer configured in a pipeline run with
    GST_DEBUG=bin:4, from its log, in ms."""
    found = None
    for line in proc.output().splitlines():
        at = line.find("configured latency of ")
        if at >= 0:
            h, m, sec = line[at + len("configured latency of "):].split()[0].split(":")
            found = (int(h) * 3600 + int(m) * 60 + float(sec)) * 1000.0
    return found


def udp_ports_of(pid):
    """Local UDP ports of the process's sockets."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = []
    with open("/proc/net/udp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[9] in inodes:
                ports.append(int(fields[1].split(":")[1], 16))
    return ports


# ---------------------------------------------------------------- the bench


class Bench:
    """One sound server and the services' surroundings for every measure."""

    def __init__(self, build_dir, source_root, window_s):
        self.dir = tempfile.mkdtemp(prefix="tamberlo-services-")
        self.window_s = window_s
        self.examples = os.path.join(build_dir, "examples")
        defaults = os.path.join(source_root, "examples", "defaults.json")
        with open(defaults) as f:
            self.defaults = json.load(f)
        # Only the plugins the services use, as on a device: the registry
        # and the resident size are the services' own.
        plugins = os.path.join(self.dir, "plugins")
        os.makedirs(plugins)
        system = subprocess.run(["pkg-config", "--variable=pluginsdir", "gstreamer-1.0"],
                                capture_output=True, text=True).stdout.strip()
        for name in SERVICE_PLUGINS:
            path = os.path.join(system, f"libgst{name}.so")
            if os.path.exists(path):
                os.symlink(path, os.path.join(plugins, f"libgst{name}.so"))
        self.sound = SoundServer(os.path.join(self.dir, "sound"))
        self.env = dict(self.sound.env)
        self.env.update({
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "GST_REGISTRY": os.path.join(self.dir, "registry.bin"),
            "GST_PLUGIN_SYSTEM_PATH_1_0": plugins,
            "TAMBERLO_DEFAULTS_FILE": defaults,
            "TAMBERLO_GSTDEBUG_FILE": os.path.join(self.dir, "gstdebug"),
        })
        subprocess.run(["gst-inspect-1.0", "coreelements"], env=self.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.sound.null_sink("mix")
        self.sound.channel_sink("left", "mix", "front-left")
        self.sound.channel_sink("right", "mix", "front-right")
        self.sound.null_sink("tone")
        self.sound.null_sink("out")
        self.count = 0
        self.stuck = []  # services that needed SIGKILL

    def cleanup(self):
        self.sound.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def name(self, tag):
        self.count += 1
        return f"{tag}-{self.count}"

    def launch(self, tag, argv, extra_env=None):
        return Process(self.name(tag), argv, dict(self.env, **(extra_env or {})), self.dir)

    def service(self, service, settings, tag=None):
        name = self.name(tag or service)
        path = os.path.join(self.dir, name + ".json")
        with open(path, "w") as f:
            json.dump(settings, f)
        status = os.path.join(self.dir, name + "-status")
        os.makedirs(status, exist_ok=True)
        env = dict(self.env, STATUS_DIR=status)
        proc = Process(name, [os.path.join(self.examples, f"{service}-service"), path], env,
                       self.dir, notify=True)
        proc.service = service
        proc.status_path = os.path.join(status, service + ".json")
        return proc

    def stop(self, *procs):
        for proc in procs:
            if proc is None:
                continue
            proc.stop()
            if proc.stuck:
                self.stuck.append(proc.name)
                log(f"  {proc.name} did not end on SIGTERM within {STOP_TIMEOUT_S:.0f} s")

    def profile(self, service, name):
        return resolve_profile(self.defaults, service, name)


def status(proc, timeout=5.0):
    """The status file a service writes for a SIGUSR2 sent now."""
    before = os.stat(proc.status_path).st_mtime_ns if os.path.exists(proc.status_path) else 0
    proc.process.send_signal(signal.SIGUSR2)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(proc.status_path) and os.stat(proc.status_path).st_mtime_ns != before:
            try:
                with open(proc.status_path) as f:
                    return json.load(f)
            except ValueError:
                pass
        time.sleep(0.02)
    return None


def wait_status(proc, check, timeout=10.0):
    deadline = time.monotonic() + timeout
    while True:
        st = status(proc)
        if st is not None and check(st):
            return st
        if time.monotonic() > deadline or not proc.alive():
            return None
        time.sleep(0.2)


def sender_settings(capture, ports, profile, clock=None):
    return {"Source": {"Type": "alsa", "AlsaDevice": capture},
            "Sinks": [{"Address": "127.0.0.1", "Port": p} for p in ports],
            "Clock": clock or {"Type": "system"}, "Enabled": True, "PayloadType": 96,
            "Profile": profile}


def receiver_settings(sink, ports, profile, clock=None, volume_db=0.0, time_sync=None):
    sources = {f"s{i}": {"Port": p, "Profile": profile, "Volume": volume_db}
               for i, p in enumerate(ports)}
    if time_sync is not None:
        for source in sources.values():
            source["DoTimeSync"] = time_sync
    return {"Sink": {"AlsaDevice": sink}, "Clock": clock or {"Type": "system"},
            "Sources": sources, "Prio": list(sources)}


def all_playing(st):
    return all(s["State"] == "playing" for s in st["Sources"])


# ---------------------------------------------------------------- measures


SETTLE_S = 2.0  # after every source plays: the jitter buffers and sink settle


def measure_latency(b, profile_name, runs):
    """Capture device to output device, per subject: the services, the
    same elements in gst-launch-1.0, and the sound devices alone."""
    send_profile = b.profile("netsend", profile_name)
    recv_profile = b.profile("netrecv", profile_name)
    interval_ms = 500 if recv_profile["pipeline-latency"] < 150_000_000 else 1000
    interval = interval_ms * RATE // 1000
    result = {"profile": profile_name,
              "configured_ms": recv_profile["pipeline-latency"] / 1e6,
              "packet_ms": packet_time_ns(send_profile) / 1e6,
              "rounds": {}, "ticks": {}, "failures": {}, "receiver_ms": [],
              "devices_reported_ms": []}
    port = free_udp_ports(1)[0]
    floor_latency = [receiver_sink_timing(recv_profile)[2]]

    def library():
        recv = b.service("netrecv", receiver_settings(play("right"), [port], profile_name),
                         tag="latency-netrecv")
        send = b.service("netsend", sender_settings(monitor("left"), [port], profile_name),
                         tag="latency-netsend")
        return [send, recv], recv if recv.wait_ready() and send.wait_ready() else None

    def floor():
        recv = b.launch("latency-floor-recv", receiver_floor_argv(
            play("right"), [port], recv_profile, floor_latency[0], "127.0.0.1:9"))
        send = b.launch("latency-floor-send", sender_floor_argv(monitor("left"), [port],
                                                                send_profile))
        return [send, recv], None

    def devices():
        # The latency the pipeline configures, from GStreamer's own log
        # line: what the devices take beyond it is the sound server's.
        proc = b.launch("latency-devices", devices_argv(monitor("left"), play("right"),
                                                        send_profile, recv_profile),
                        {"GST_DEBUG": "bin:4", "GST_DEBUG_NO_COLOR": "1"})
        proc.reported = True
        return [proc], None

    subjects = {"library": library, "floor": floor, "devices": devices}
    for name in subjects:
        result["rounds"][name], result["ticks"][name], result["failures"][name] = [], [], 0
    rec = Recorder(b.env, monitor("mix"), b.dir, b.name("latency-recorder"))
    ticker = b.launch("latency-ticks", ticks_argv(["left"], interval_ms))
    try:
        rec.wait_started()

        def one(name, keep=True):
            since = rec.frames()
            procs, recv = subjects[name]()
            try:
                if steady_ticks(rec, (0, 1), since, interval) is None:
                    result["failures"][name] += 1
                    log(f"  latency {profile_name}, {name}: no steady ticks at the output")
                    return
                f0 = rec.frames()
                time.sleep(b.window_s)
                f1 = rec.frames()
                offsets = follow_offsets(onsets(rec.channel(0, f0, f1)),
                                         onsets(rec.channel(1, f0, f1)), int(interval * 0.9))
                if recv:
                    st = status(recv)
                    if st:
                        if keep:
                            result["receiver_ms"].append(st["Sink"]["Latency"])
                        floor_latency[0] = int(round(st["Sink"]["Latency"] * 1e6))
                if keep and offsets:
                    result["rounds"][name].append(statistics.median(offsets))
                    result["ticks"][name].extend(offsets)
            finally:
                b.stop(*procs)
                for proc in procs:
                    reported = configured_latency_ms(proc) if getattr(proc, "reported", False) \
                        else None
                    if keep and reported is not None:
                        result["devices_reported_ms"].append(reported)
                time.sleep(0.5)

        one("library", keep=False)  # warms up, and gives the floor its latency
        for i in range(runs):
            for name in rotate(list(subjects), i):
                one(name)
    finally:
        b.stop(ticker)
        rec.stop()
    return result


def measure_sync(b, runs, time_sync):
    """Two receivers of one stream on the reference clock service's
    network clock, their sources' "DoTimeSync" as given; the floor is one
    gst-launch-1.0 pipeline playing the same ticks into both devices."""
    interval_ms = 250
    interval = interval_ms * RATE // 1000
    clock_port, port_a, port_b = free_udp_ports(3)
    clock = {"Type": "gstnet", "Address": "127.0.0.1", "Port": clock_port}
    result = {"rounds": {"library": [], "floor": []}, "ticks": {"library": [], "floor": []},
              "failures": {"library": 0, "floor": 0}, "time_sync": time_sync}
    server = b.service("netclock", {"Type": "gstnet", "Port": clock_port}, tag="sync-netclock")
    rec = Recorder(b.env, monitor("mix"), b.dir, b.name("sync-recorder"))
    ticker = b.launch("sync-ticks", ticks_argv(["tone"], interval_ms, channels=2))

    def library():
        recvs = [b.service("netrecv", receiver_settings(play(sink), [port], "normal", clock=clock,
                                                        time_sync=time_sync),
                           tag="sync-netrecv")
                 for sink, port in (("left", port_a), ("right", port_b))]
        procs = list(recvs)
        if not all(p.wait_ready() for p in recvs):
            log("  sync: a receiver did not start")
            return procs, False
        # A receiver whose stream arrives before its network clock has
        # synchronised plays nothing for a long time (see the README): the
        # stream starts once both receivers' clocks are synchronised.
        for r in recvs:
            if not wait_status(r, lambda st: st["Sink"]["Clock"]["Synchronised"], timeout=15):
                log(f"  sync: {r.name}'s clock is not synchronised")
                return procs, False
        send = b.service("netsend", sender_settings(monitor("tone"), [port_a, port_b], "normal",
                                                    clock=clock), tag="sync-netsend")
        procs.insert(0, send)
        if not send.wait_ready():
            log("  sync: the sender did not start")
            return procs, False
        if not wait_status(send, lambda st: st["Clock"]["Synchronised"], timeout=15):
            log("  sync: the sender's clock is not synchronised")
            return procs, False
        for r in recvs:
            if not wait_status(r, all_playing, timeout=15):
                log(f"  sync: {r.name} is not playing")
                return procs, False
        return procs, True

    def floor():
        return [b.launch("sync-floor", ticks_argv(["left", "right"], interval_ms))], True

    subjects = {"library": library, "floor": floor}
    try:
        if not server.wait_ready():
            raise RuntimeError("the clock service did not start:\n" + server.output())
        rec.wait_started()
        for i in range(runs):
            for name in rotate(list(subjects), i):
                since = rec.frames()
                procs, ok = subjects[name]()
                try:
                    if not ok or steady_ticks(rec, (0, 1), since, interval) is None:
                        result["failures"][name] += 1
                        log(f"  sync, {name}: no steady ticks at the outputs")
                        if os.environ.get("TB_DEBUG"):
                            for p in procs:
                                if getattr(p, "service", None):
                                    log(json.dumps(status(p)))
                        continue
                    f0 = rec.frames()
                    time.sleep(b.window_s)
                    f1 = rec.frames()
                    offsets = nearest_offsets(onsets(rec.channel(0, f0, f1)),
                                              onsets(rec.channel(1, f0, f1)), interval // 2)
                    if offsets:
                        result["rounds"][name].append(statistics.median(offsets))
                        result["ticks"][name].extend(offsets)
                finally:
                    b.stop(*procs)
                    time.sleep(0.5)
    finally:
        b.stop(ticker, server)
        rec.stop()
    return result


def wait_silent(rec, seconds=0.3, timeout=5.0):
    frames = int(seconds * RATE)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        n = rec.frames()
        if n >= frames and first_sound(rec.channel(0, n - frames, n)) is None:
            return True
        time.sleep(0.05)
    return False


def wait_first_sound(rec, t0_ns, timeout=10.0):
    """Milliseconds from t0_ns to the first sample played after it."""
    start = max(0, rec.frame_at_ns(t0_ns) - RATE // 10)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        time.sleep(0.05)
        index = first_sound(rec.channel(0, start))
        if index is not None:
            return (rec.frame_time_ns(start + index) - t0_ns) / 1e6
    return None


def measure_startup(b, runs):
    """Exec to the first sample played: a receiver started while its
    stream arrives, a sender started while its receiver waits; each beside
    the same pipeline in gst-launch-1.0."""
    send_profile = b.profile("netsend", "normal")
    recv_profile = b.profile("netrecv", "normal")
    port = free_udp_ports(1)[0]
    cases = ("receiver", "sender")
    result = {case: {"first": {"library": [], "floor": []}, "ready": [], "failures":
                     {"library": 0, "floor": 0}} for case in cases}
    rec = Recorder(b.env, monitor("out"), b.dir, b.name("startup-recorder"))
    tone = b.launch("startup-tone", tone_argv("tone"))
    latency = [max(recv_profile["pipeline-latency"],
                   (recv_profile["jitterbuffer-latency"] + 30) * 1_000_000)]
    peer = ["127.0.0.1:9"]
    recv_settings = receiver_settings(play("out"), [port], "normal")
    send_settings = sender_settings(monitor("tone"), [port], "normal")
    starts = {
        "receiver": {
            "library": lambda: b.service("netrecv", recv_settings, tag="startup-netrecv"),
            "floor": lambda: b.launch("startup-floor-recv", receiver_floor_argv(
                play("out"), [port], recv_profile, latency[0], peer[0])),
        },
        "sender": {
            "library": lambda: b.service("netsend", send_settings, tag="startup-netsend"),
            "floor": lambda: b.launch("startup-floor-send", sender_floor_argv(
                monitor("tone"), [port], send_profile)),
        },
    }
    running = None
    try:
        rec.wait_started()
        for case in cases:
            # The other end runs all along: the sender for the receiver's
            # start-ups, and the other way round.
            running = (b.service("netsend", send_settings, tag="startup-netsend")
                       if case == "receiver"
                       else b.service("netrecv", recv_settings, tag="startup-netrecv"))
            if not running.wait_ready():
                raise RuntimeError(f"{running.name} did not start:\n{running.output()}")
            if case == "receiver":
                ports = udp_ports_of(running.pid)
                if ports:
                    peer[0] = f"127.0.0.1:{ports[0]}"
            data = result[case]

            def one(name, keep=True):
                if not wait_silent(rec):
                    log(f"  start-up of the {case}: the output is not silent before a start")
                t0 = time.monotonic_ns()
                proc = starts[case][name]()
                try:
                    ready = proc.wait_ready() if proc.notify else None
                    first = wait_first_sound(rec, t0)
                    if case == "receiver" and name == "library" and first is not None:
                        st = status(proc)
                        if st:
                            latency[0] = int(round(st["Sink"]["Latency"] * 1e6))
                    if not keep:
                        return
                    if first is None or first < 0:
                        data["failures"][name] += 1
                        log(f"  start-up of the {case}, {name}: no first sample after the start")
                        return
                    data["first"][name].append(first)
                    if ready is not None:
                        data["ready"].append((ready - t0) / 1e6)
                finally:
                    b.stop(proc)

            one("library", keep=False)
            for i in range(runs):
                for name in rotate(["library", "floor"], i):
                    one(name)
            b.stop(running)
            running = None
    finally:
        b.stop(running, tone)
        rec.stop()
    return result


def thread_groups(before, after):
    """CPU ns per thread name (numbers taken out) between two readings."""
    groups = {}
    for tid, (name, ns) in after.items():
        key = "".join("N" if c.isdigit() else c for c in name)
        while "NN" in key:
            key = key.replace("NN", "N")
        groups[key] = groups.get(key, 0) + ns - before.get(tid, (name, 0))[1]
    return groups


def floor_plays_every_source(b, argv, n, timeout=10.0):
    """Runs the floor once with the volume element's debug log, which has a
    line per buffer: the number of sources whose volume element processes
    buffers, that is, plays."""
    proc = b.launch(f"load-check-{n}", argv, {"GST_DEBUG": "volume:5", "GST_DEBUG_NO_COLOR": "1"})
    deadline = time.monotonic() + timeout
    try:
        while True:
            time.sleep(0.5)
            text = proc.output()
            played = len(set(re.findall(r"volume_before_transform:<volume-s(\d+)>", text)))
            if played == n or time.monotonic() > deadline or not proc.alive():
                return played
    finally:
        b.stop(proc)


def measure_load(b, sizes, runs):
    """CPU and resident memory of the receiver with n network sources,
    beside the same pipeline in gst-launch-1.0. The two run side by side,
    measured over the same window: what the machine's other work takes from
    one it takes from the other, and the ratio of each pair is the figure.
    One feeder sends one stream to every source of both."""
    send_profile = b.profile("netsend", "normal")
    recv_profile = b.profile("netrecv", "normal")
    results = {}
    for n in sizes:
        ports = free_udp_ports(2 * n + 1)
        feed_port = ports.pop()
        lib_ports, floor_ports = ports[:n], ports[n:]
        feeder = b.launch(f"feeder-{n}", sender_floor_argv(None, ports, send_profile,
                                                           bind_port=feed_port))
        settings = receiver_settings(play("out"), lib_ports, "normal", volume_db=SOURCE_VOLUME_DB)
        data = {"cpu": {"library": [], "floor": []}, "rss": {"library": [], "floor": []},
                "hwm": {"library": [], "floor": []}, "anon": {"library": [], "floor": []},
                "ratio": [], "threads": {}, "failures": {"library": 0, "floor": 0},
                "floor_sources": None}
        results[n] = data
        try:
            latency = max(recv_profile["pipeline-latency"],
                          (recv_profile["jitterbuffer-latency"] + 30) * 1_000_000)
            warm = b.service("netrecv", settings, tag=f"load{n}-netrecv")
            st = wait_status(warm, all_playing) if warm.wait_ready() else None
            if st:
                latency = int(round(st["Sink"]["Latency"] * 1e6))
            b.stop(warm)

            def floor_argv():
                return receiver_floor_argv(play("out"), floor_ports, recv_profile, latency,
                                           f"127.0.0.1:{feed_port}", SOURCE_VOLUME_DB)

            data["floor_sources"] = floor_plays_every_source(b, floor_argv(), n)
            for i in range(runs):
                procs = {}
                try:
                    # Started in turn first, so that neither always has the
                    # head start.
                    for name in rotate(["library", "floor"], i):
                        procs[name] = (b.service("netrecv", settings, tag=f"load{n}-netrecv")
                                       if name == "library"
                                       else b.launch(f"load{n}-floor", floor_argv()))
                    lib = procs["library"]
                    ok = lib.wait_ready() and wait_status(lib, all_playing) is not None
                    time.sleep(SETTLE_S)
                    if not ok or not all(p.alive() for p in procs.values()):
                        for name, p in procs.items():
                            if not p.alive() or (name == "library" and not ok):
                                data["failures"][name] += 1
                                log(f"  {n} sources, {name}: not playing")
                        continue
                    before = {name: (cpu_ns(p.pid), thread_cpu_ns(p.pid))
                              for name, p in procs.items()}
                    t0 = time.monotonic_ns()
                    time.sleep(LOAD_WINDOW_FACTOR * b.window_s)
                    t1 = time.monotonic_ns()
                    after = {name: (cpu_ns(p.pid), thread_cpu_ns(p.pid))
                             for name, p in procs.items()}
                    mems = {name: memory_kib(p.pid) for name, p in procs.items()}
                    if not all(p.alive() for p in procs.values()) or any(
                            v[0] is None for v in list(before.values()) + list(after.values())):
                        data["failures"]["library"] += 1
                        continue
                    cpu = {name: (after[name][0] - before[name][0]) / (t1 - t0) for name in procs}
                    for name in procs:
                        data["cpu"][name].append(cpu[name])
                        data["rss"][name].append(mems[name]["VmRSS"])
                        data["hwm"][name].append(mems[name]["VmHWM"])
                        data["anon"][name].append(mems[name].get("RssAnon"))
                        data["threads"][name] = thread_groups(before[name][1], after[name][1])
                    if cpu["floor"]:
                        data["ratio"].append(cpu["library"] / cpu["floor"])
                finally:
                    b.stop(*procs.values())
                    time.sleep(0.3)
        finally:
            b.stop(feeder)
    return results


# ---------------------------------------------------------------- table


CPU_GOAL = 1.10
MEMORY_GOAL_KIB = 1024  # per source
SYNC_BOUND_MS = 10.0    # what the end-to-end tests allow between two receivers
LATENCY_PROFILES = ("normal", "robust")
LOAD_SIZES = (1, 4, 16)
# A pipeline's CPU time moves by a fifth from one window to the next, even
# beside its floor in the same window: longer windows and more pairs.
LOAD_RUNS_MIN = 5
LOAD_WINDOW_FACTOR = 2


def verdict(ok):
    return "n/a" if ok is None else ("met" if ok else "MISSED")


def ms(v, signed=False):
    return "n/a" if v is None else (f"{v:+.2f} ms" if signed else f"{v:.2f} ms")


def span(values, signed=False):
    values = [v for v in values if v is not None]
    if not values:
        return "n/a"
    fmt = "{:+.2f}" if signed else "{:.2f}"
    return f"{fmt.format(min(values))}..{fmt.format(max(values))} ms"


def kib(v):
    return "n/a" if v is None else f"{v:,.0f} KiB"


def counted(values, failures):
    return f"{len(values)} runs" + (f", {failures} failed" if failures else "")


def latency_rows(res):
    rows, notes = [], []
    p = res["profile"]
    goal = res["configured_ms"] + res["packet_ms"]
    lib, flo, dev = (median(res["rounds"][k]) for k in ("library", "floor", "devices"))
    diff = None if lib is None or flo is None else lib - flo
    rows.append(("6", f"end-to-end latency, profile {p}, capture device to output device: "
                      f"services / same elements in gst-launch-1.0",
                 ms(lib), ms(flo), ms(diff, True),
                 f"<= {res['configured_ms']:g} + {res['packet_ms']:g} ms: "
                 + verdict(None if lib is None else lib <= goal)))
    rows.append(("6", f"  the same, spread of the runs' medians "
                      f"[{counted(res['rounds']['library'], res['failures']['library'])} / "
                      f"{counted(res['rounds']['floor'], res['failures']['floor'])}]",
                 span(res["rounds"]["library"]), span(res["rounds"]["floor"]), "",
                 "information"))
    reported = median(res["devices_reported_ms"])
    rows.append(("6", f"  profile {p}: the sound devices alone (sender's capture and receiver's "
                      f"sink settings, one pipeline) / the latency that pipeline configures",
                 ms(dev), ms(reported),
                 ms(None if dev is None or reported is None else dev - reported, True),
                 "information: the sound server's own delay"))
    rl = median(res["receiver_ms"])
    rows.append(("6", f"  profile {p}: the receiver's own latency (status \"Latency\") / "
                      f"configured (pipeline-latency)",
                 ms(rl), ms(res["configured_ms"]),
                 ms(None if rl is None else rl - res["configured_ms"], True), "information"))
    if lib is not None and dev is not None:
        notes.append(f"latency, profile {p}: services minus the devices alone {lib - dev:+.2f} ms; "
                     f"ticks per subject: " + ", ".join(
                         f"{k} {len(v)} ({span(v)})" for k, v in res["ticks"].items()))
    return rows, notes


def load_rows(results):
    rows, notes = [], []
    for n, data in results.items():
        lib_cpu, flo_cpu = median(data["cpu"]["library"]), median(data["cpu"]["floor"])
        r = median(data["ratio"])
        tag = (f"[{counted(data['cpu']['library'], data['failures']['library'])} / "
               f"{counted(data['cpu']['floor'], data['failures']['floor'])}]")
        rows.append(("7", f"CPU per source, {n} source{'s' if n > 1 else ''} playing: receiver / "
                          f"gst-launch-1.0 side by side, median of the pairs' ratios {tag}",
                     "n/a" if lib_cpu is None else f"{lib_cpu * 100 / n:.3f} %",
                     "n/a" if flo_cpu is None else f"{flo_cpu * 100 / n:.3f} %",
                     "n/a" if r is None else f"x{r:.3f}",
                     f"<= x{CPU_GOAL:.2f}: " + verdict(None if r is None else r <= CPU_GOAL)))
        rows.append(("7", "  the pairs' CPU ratios (min..max)", "", "",
                     "n/a" if not data["ratio"] else
                     f"x{min(data['ratio']):.3f}..x{max(data['ratio']):.3f}", "information"))
        lib_rss, flo_rss = median(data["rss"]["library"]), median(data["rss"]["floor"])
        d = None if lib_rss is None or flo_rss is None else (lib_rss - flo_rss) / n
        rows.append(("7", f"RSS per source, {n} source{'s' if n > 1 else ''}: receiver / "
                          f"gst-launch-1.0 (VmRSS / {n})",
                     kib(None if lib_rss is None else lib_rss / n),
                     kib(None if flo_rss is None else flo_rss / n),
                     "n/a" if d is None else f"{d:+,.0f} KiB",
                     "<= floor + 1 MiB per source: "
                     + verdict(None if d is None else d <= MEMORY_GOAL_KIB)))
        lib_anon, flo_anon = median(data["anon"]["library"]), median(data["anon"]["floor"])
        if lib_anon is not None and flo_anon is not None and d is not None:
            rows.append(("7", f"  of which anonymous (RssAnon), {n} source{'s' if n > 1 else ''}; "
                              f"the rest is mapped files, shared libraries mostly",
                         kib(lib_anon), kib(flo_anon), f"{lib_anon - flo_anon:+,.0f} KiB",
                         "information"))
        rows.append(("7", f"  RSS of the process, {n} source{'s' if n > 1 else ''} (peak VmHWM: "
                          f"{kib(median(data['hwm']['library']))} / "
                          f"{kib(median(data['hwm']['floor']))})",
                     kib(lib_rss), kib(flo_rss),
                     "n/a" if d is None else f"{lib_rss - flo_rss:+,.0f} KiB", "information"))
        if data["floor_sources"] != n:
            notes.append(f"{n} sources: the gst-launch-1.0 floor played "
                         f"{data['floor_sources']} of {n} sources in its check run")
    sizes = sorted(n for n in results if median(results[n]["rss"]["library"]) is not None
                   and median(results[n]["rss"]["floor"]) is not None)
    if len(sizes) >= 2:
        lo, hi = sizes[0], sizes[-1]
        slope = {name: (median(results[hi]["rss"][name]) - median(results[lo]["rss"][name]))
                 / (hi - lo) for name in ("library", "floor")}
        rows.append(("7", f"  RSS per added source, {lo} to {hi} sources (the fixed cost of the "
                          f"process left out)",
                     kib(slope["library"]), kib(slope["floor"]),
                     f"{slope['library'] - slope['floor']:+,.0f} KiB", "information"))
    biggest = max(results) if results else None
    if biggest is not None:
        for name, groups in results[biggest]["threads"].items():
            total = sum(groups.values()) or 1
            top = sorted(groups.items(), key=lambda kv: -kv[1])[:8]
            notes.append(f"CPU by thread, {biggest} sources, {name} (last run): " + ", ".join(
                f"{k} {v * 100 / total:.0f} %" for k, v in top))
    return rows, notes


def sync_rows(res):
    lib, flo = res["ticks"]["library"], res["ticks"]["floor"]
    worst = max((abs(v) for v in lib), default=None)
    tag = (f"[{counted(res['rounds']['library'], res['failures']['library'])}, "
           f"{len(lib)} ticks / {counted(res['rounds']['floor'], res['failures']['floor'])}, "
           f"{len(flo)} ticks]")
    return [
        ("8", f"sync of two receivers of one stream on one gstnet clock, \"DoTimeSync\": "
              f"{'true' if res['time_sync'] else 'false'}: a tick's output time, right minus left, "
              f"median {tag} / one gst-launch-1.0 pipeline into both",
         ms(median(lib), True), ms(median(flo), True), "",
         f"|offset| < {SYNC_BOUND_MS:g} ms: " + verdict(None if worst is None else worst < SYNC_BOUND_MS)),
        ("8", "  spread over every tick (min..max)", span(lib, True), span(flo, True), "",
         "information"),
        ("8", "  spread of the runs' medians (min..max)", span(res["rounds"]["library"], True),
         span(res["rounds"]["floor"], True), "", "information"),
    ], []


def startup_rows(res):
    rows = []
    labels = {"receiver": "receiver, its stream arriving", "sender": "sender, its receiver waiting"}
    for case, data in res.items():
        lib, flo = median(data["first"]["library"]), median(data["first"]["floor"])
        r = None if lib is None or not flo else lib / flo
        tag = (f"[{counted(data['first']['library'], data['failures']['library'])} / "
               f"{counted(data['first']['floor'], data['failures']['floor'])}]")
        rows.append(("9", f"exec to first sample played: {labels[case]} / gst-launch-1.0 {tag}",
                     ms(lib), ms(flo), "n/a" if r is None else f"x{r:.3f}", "information"))
        rows.append(("9", f"  the same, spread (min..max)", span(data["first"]["library"]),
                     span(data["first"]["floor"]), "", "information"))
        rows.append(("9", f"  exec to READY=1: {case}", ms(median(data["ready"])), "", "",
                     "information"))
    return rows, []


def run(build_dir, source_root, runs, window_s, skip):
    """Rows for bench/run's table and notes; measures 6 to 9."""
    rows, notes = [], []
    missing = [p for p in ("pulseaudio", "pactl", "gst-launch-1.0") if not shutil.which(p)]
    if missing:
        return [("6-9", "services end to end", "not run: " + ", ".join(missing)
                 + " not installed", "", "", "")], []
    b = Bench(build_dir, source_root, window_s)
    load_before = os.getloadavg()
    started = time.monotonic()
    try:
        if "6" not in skip:
            for profile in LATENCY_PROFILES:
                log(f"6: end-to-end latency, profile {profile}")
                r, n = latency_rows(measure_latency(b, profile, runs))
                rows += r
                notes += n
        if "7" not in skip:
            log("7: CPU and memory per receiver source")
            r, n = load_rows(measure_load(b, LOAD_SIZES, max(runs, LOAD_RUNS_MIN)))
            rows += r
            notes += n
        if "8" not in skip:
            for time_sync in (False, True):
                log(f"8: sync between two receivers, DoTimeSync {str(time_sync).lower()}")
                r, n = sync_rows(measure_sync(b, runs, time_sync))
                rows += r
                notes += n
        if "9" not in skip:
            log("9: start-up to first sample played")
            r, n = startup_rows(measure_startup(b, runs))
            rows += r
            notes += n
    finally:
        b.cleanup()
    if b.stuck:
        notes.append("needed SIGKILL after SIGTERM: " + ", ".join(b.stuck))
    notes.append("services measures took %.0f s; load average %s before, %s after" % (
        time.monotonic() - started, " ".join(f"{x:.2f}" for x in load_before),
        " ".join(f"{x:.2f}" for x in os.getloadavg())))
    return rows, notes
