#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""The demo of the main job: the clock service, a sender and a receiver
built in BUILD play a test tone from one to the other for a few seconds,
on loopback (in a network namespace of their own when run as root), with
a private sound server standing in for the sound cards. Prints what the
receiver played (level and frequency, from the file its ALSA device
wrote), the three status files and the settings checker's summary of the
three settings files, then stops the services with SIGTERM.

    scripts/demo.py BUILD"""

import json
import math
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "examples"))
import audioenv as ae  # noqa: E402

TONE_HZ = 440
PLAY_SECONDS = 4


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-main")
    ae.BUILD_ROOT = build
    work = tempfile.mkdtemp(prefix="tamberlo-demo-")
    sound = ae.SoundServer(work)
    speaker = sound.new_sink("speaker")
    line_in = sound.new_sink("line_in")
    env = dict(sound.env, TAMBERLO_DEFAULTS_FILE=os.path.join(ROOT, "examples", "defaults.json"),
               GST_REGISTRY=os.path.join(work, "registry.bin"))

    wrapper = []
    namespace = None
    if os.geteuid() == 0 and shutil.which("ip"):
        namespace = "tbdemo%d" % os.getpid()
        subprocess.run(["ip", "netns", "add", namespace], check=True)
        subprocess.run(["ip", "-n", namespace, "link", "set", "lo", "up"], check=True)
        wrapper = ["ip", "netns", "exec", namespace]
        clock_port, stream_port = 8554, 5004
    else:
        clock_port, stream_port = ae.free_udp_ports(2)

    clock = {"Type": "gstnet", "Address": "127.0.0.1", "Port": clock_port, "QoS": 46}
    if os.environ.get("DEMO_SYSTEM_CLOCK"):
        clock = {"Type": "system"}
    settings = {
        "netclock": {"Type": "gstnet", "Port": clock_port, "QoS": 46},
        "netsend": ae.sender_settings(ae.capture_device(line_in), [("127.0.0.1", stream_port)],
                                      clock=clock, QoS=46),
        "netrecv": ae.receiver_settings(ae.play_device(speaker), {"demo": {"Port": stream_port, "Volume": -3.0}},
                                        clock=clock),
    }
    services = {}
    player = None
    # What the receiver plays into the speaker is recorded from the
    # speaker's monitor into a file (raw S32LE, 48 kHz, stereo), from
    # before it starts.
    recorder = ae.Recorder(env, speaker, work, "heard")
    try:
        recorder.wait_started()
        for name in ("netclock", "netrecv", "netsend"):
            path = os.path.join(work, name + ".json")
            ae.write_json(path, settings[name])
            services[name] = ae.Service(name, path, work, env, wrapper=wrapper,
                                        extra_env={"GST_DEBUG": name + ":3,2"})
            services[name].wait_ready()
        print("demo: clock service, receiver and sender are up%s"
              % (" in network namespace " + namespace if namespace else " on loopback"))
        player = ae.Player(env, line_in, freq=TONE_HZ, volume=0.5)
        print("demo: playing a %d Hz tone at -9 dBFS into the sender's capture device for %d s"
              % (TONE_HZ, PLAY_SECONDS))
        time.sleep(PLAY_SECONDS)
        statuses = {name: service.status() for name, service in services.items()}
        samples = recorder.stop()
        player.stop()
        player = None
        codes = {}
        for name in ("netsend", "netrecv", "netclock"):
            codes[name] = services[name].stop()
        level = ae.rms_db(samples[-ae.RATE:])
        freq = ae.heard_frequency(samples)
        loud = sum(b - a for a, b in ae.sound_spans(samples)) / ae.RATE
        print("demo: the receiver played %.1f s of sound into %s (recorded to %s); its last second: "
              "level %.1f dBFS, frequency %.1f Hz" % (loud, speaker, os.path.basename(recorder.files[0]),
                                                      level, freq))
        for name in ("netclock", "netsend", "netrecv"):
            print("\n--- status of %s (SIGUSR2)" % name)
            print(json.dumps(statuses[name], indent=2))
        print("\n--- tamberlo-check of the three settings files")
        sys.stdout.flush()
        subprocess.run([os.path.join(build, "tools", "tamberlo-check"), "--defaults",
                        env["TAMBERLO_DEFAULTS_FILE"]] +
                       [os.path.join(work, n + ".json") for n in ("netclock", "netsend", "netrecv")])
        print("\ndemo: stopped with SIGTERM: " + ", ".join("%s exit code %s" % kv for kv in codes.items()))
        ok = abs(freq - TONE_HZ) < TONE_HZ * 0.01 and level > -20 and all(c == 0 for c in codes.values())
        return 0 if ok else 1
    finally:
        if player:
            player.stop()
        if recorder.process.poll() is None:
            recorder.stop()
        for service in services.values():
            if service.process.poll() is None:
                service.stop()
        sound.stop()
        if namespace:
            subprocess.run(["ip", "netns", "del", namespace])
        if os.environ.get("TB_KEEP_DIRS") != "1":
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
