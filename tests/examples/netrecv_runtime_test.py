# SPDX-License-Identifier: LGPL-2.1-or-later
"""Run-time changes of a playing receiver, through its settings file: a
volume change is heard as that change, without a restart and without a
gap longer than one packet; mute, disable and enable take effect at once;
a change that cannot be applied ends the service with 75 and one that its
checks refuse with 1."""

import copy
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import audioenv as ae  # noqa: E402

PACKET_MS = 4  # "normal": 1152 bytes of L24 stereo at 48 kHz


class Playing(ae.AudioCase):
    def setUp(self):
        super().setUp()
        self.tone = self.sound.new_sink("tone")
        self.out = self.sound.new_sink("out")
        self.port, self.spare = ae.free_udp_ports(2)
        self.player(self.tone, freq=1000)
        # Recording from before the receiver plays: a monitor stream that
        # connects while its sink starts to play can miss what it plays.
        self.rec = self.keep(self.recorder(self.out))
        self.rec.wait_started()
        self.settings = ae.receiver_settings(ae.play_device(self.out), {
            "main": {"Port": self.port, "Volume": 0.0},
            "spare": {"Port": self.spare, "Enabled": False},
        })
        self.recv = self.start("netrecv", self.settings)
        self.send = self.start("netsend", ae.sender_settings(ae.capture_device(self.tone),
                                                             [("127.0.0.1", self.port)]))
        self.pid = self.recv.process.pid
        self.assertEqual(self.recv.wait_state("playing")["Sources"][0]["State"], "playing")
        self.rec.wait_for_sound()

    def change(self, edit):
        settings = copy.deepcopy(self.settings)
        edit(settings)
        self.settings = settings
        ae.write_json(self.recv.settings_path, settings)

    def main_source(self, key, value):
        return lambda s: s["Sources"]["main"].__setitem__(key, value)

    def assert_running(self):
        self.assertIsNone(self.recv.process.poll(), self.recv.output())
        self.assertEqual(self.recv.process.pid, self.pid)

    def recorded(self, start, end=None):
        """What was recorded from frame start to end (to the end of the
        recording when None): stops the recording."""
        samples = self.rec.stop()
        return samples[start:end]

    def level_after(self, seconds=0.6):
        """Tone level over seconds from now, recording on."""
        time.sleep(0.2)
        start = self.rec.position()
        time.sleep(seconds)
        return start, self.rec.position()

    def test_volume_change_is_heard_without_restart_or_gap(self):
        start = self.rec.position()
        time.sleep(1.0)
        mark = self.rec.position()
        self.change(self.main_source("Volume", -6.0))
        time.sleep(1.5)
        samples = self.recorded(start)
        mark -= start
        before = ae.tone_level(samples[:mark], 1000, seconds=0.8)
        after = ae.tone_level(samples, 1000, seconds=0.8)
        self.assertAlmostEqual(before, -6.02, delta=0.5)
        self.assertAlmostEqual(after - before, -6.0, delta=0.3)
        # The change takes effect within a second of the write (an event,
        # a read, the sink's latency); around it the tone plays on. Under
        # the sanitizers the services run too slowly for a sink this short
        # to be fed in time, whatever the change does.
        if not ae.SANITIZED:
            around = samples[max(0, mark - ae.RATE // 4):mark + ae.RATE]
            self.assertLessEqual(ae.longest_gap(around), PACKET_MS * ae.RATE // 1000)
        self.assert_running()
        status = self.recv.status()["Sources"][0]
        self.assertEqual(status["Volume"], -6.0)
        self.assertEqual(status["State"], "playing")

    def test_mute_disable_and_enable(self):
        steps = [
            ("Mute", True, False), ("Mute", False, True),
            ("Enabled", False, False), ("Enabled", True, True),
        ]
        time.sleep(1.0)
        for key, value, audible in steps:
            self.change(self.main_source(key, value))
            time.sleep(1.0)
            status = self.recv.status()["Sources"][0]
            with self.subTest(key=key, value=value):
                self.assertEqual(status[key], value)
                self.assertEqual(status["State"], "playing" if audible or key == "Mute" else "disabled")
                self.assert_running()
        time.sleep(0.5)
        # Heard: the tone, a pause, the tone, a pause, the tone; each pause
        # about as long as a step.
        samples = self.recorded(0)
        spans = ae.loud_spans(samples)
        self.assertEqual(len(spans), 3, ae.picture(samples))
        for (_, end), (start, _) in zip(spans, spans[1:]):
            self.assertGreater(start - end, 0.6 * ae.RATE, ae.picture(samples))
        for start, end in spans:
            self.assertAlmostEqual(ae.tone_level(samples[start:end], 1000, seconds=0.5), -6.02,
                                   delta=0.5, msg=ae.picture(samples))

    def test_a_disabled_source_takes_any_change(self):
        other = ae.free_udp_ports(1)[0]
        self.change(lambda s: s["Sources"]["spare"].update(Port=other, Volume=-20.0))
        self.change(lambda s: s["Sources"].__setitem__("added", {"Port": ae.free_udp_ports(1)[0]}))
        time.sleep(0.8)
        self.assert_running()
        sources = {s["Name"]: s for s in self.recv.status()["Sources"]}
        self.assertEqual(sources["spare"]["Port"], other)
        self.assertEqual(sources["added"]["State"], "waiting")
        self.assertEqual(sources["main"]["State"], "playing")

    def test_changes_that_need_a_restart_end_with_75(self):
        cases = [
            ("jitter buffer of a playing source",
             self.main_source("ProfileDetailed", {"jitterbuffer-latency": 100})),
            ("port of a playing source", self.main_source("Port", self.spare + 2)),
            ("priorities", lambda s: s.__setitem__("Prio", ["spare", "main"])),
            ("sink", lambda s: s["Sink"].__setitem__("AlsaDevice", "pulsedev:other")),
        ]
        for name, edit in cases:
            with self.subTest(name):
                if self.recv.process.poll() is not None:
                    self.recv = self.start("netrecv", self.settings, tag="netrecv-" + name.split()[0])
                self.change(edit)
                self.assertEqual(self.recv.wait_exit(10), 75, self.recv.output())
                self.assertIn("Couldn't apply new settings at runtime", self.recv.output())

    def test_settings_the_checks_refuse_end_with_1(self):
        clash = ae.receiver_settings("pulsedev:x", {"a": {"Port": self.port + 10},
                                                    "b": {"Port": self.port + 11}})
        start = self.start("netrecv", clash, tag="clash", ready=False)
        self.assertEqual(start.wait_exit(10), 1)
        self.assertIn("Sources.b.Port: port %d (and RTCP's next one) is also used by source a"
                      % (self.port + 11), start.output())
        self.change(lambda s: s["Sources"]["main"].__setitem__("Multicast", "10.0.0.1"))
        self.assertEqual(self.recv.wait_exit(10), 1, self.recv.output())
        self.assertIn("Error validating: Sources.main.Multicast: must be a multicast IP address",
                      self.recv.output())


if __name__ == "__main__":
    unittest.main(verbosity=2)
