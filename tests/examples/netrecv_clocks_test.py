# SPDX-License-Identifier: LGPL-2.1-or-later
"""Clocks: sender and receiver on the reference clock service's network
clock both report it synchronised; two receivers of one stream on that
clock play each tick at the same time; with sources on two clocks the
sink follows the first enabled one in "Prio" and plays both; the clock
server gone and back: the receiver keeps playing, reports the loss and
recovers by itself."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import audioenv as ae  # noqa: E402

# Two receivers of one stream on one clock, each on a sink of its own: the
# difference of a tick's onset between them, measured on this machine,
# was 0.2 to 6 ms from run to run (constant within a run: each jitter
# buffer maps the stream to the clock from the packets it saw first).
SYNC_BOUND_MS = 10.0


class Clocks(ae.AudioCase):
    def clock_service(self, port, tag="netclock"):
        return self.start("netclock", {"Type": "gstnet", "Port": port}, tag=tag)

    def wait_synchronised(self, service, path, expected=True, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            status = service.status()
            value = status
            for key in path:
                value = value[key]
            if value == expected or time.monotonic() > deadline:
                return value
            time.sleep(0.2)

    def test_two_receivers_on_one_clock_play_together(self):
        clock_port, p1, p2 = ae.free_udp_ports(3)
        self.clock_service(clock_port)
        clock = {"Type": "gstnet", "Address": "127.0.0.1", "Port": clock_port}
        tone = self.sound.new_sink("tone")
        outs = [self.sound.new_sink("out"), self.sound.new_sink("out")]
        rec = self.keep(self.recorder(outs))
        rec.wait_started()
        # The recorder's two streams start at times that it cannot tell
        # exactly: ticks played into both sinks by one pipeline measure
        # the difference first.
        reference = ae.TeePlayer(self.env, outs)
        time.sleep(1.5)
        calibration_start = rec.position()
        time.sleep(1.0)
        calibration_end = rec.position()
        reference.stop()
        self.player(tone, freq=1000, wave="ticks", extra=["tick-interval=200000000"])
        receivers = [self.start("netrecv", ae.receiver_settings(ae.play_device(out), {"s": {"Port": p}},
                                                                clock=clock), tag="recv%d" % i)
                     for i, (out, p) in enumerate(zip(outs, (p1, p2)))]
        sender = self.start("netsend", ae.sender_settings(ae.capture_device(tone),
                                                          [("127.0.0.1", p1), ("127.0.0.1", p2)],
                                                          clock=clock))
        self.assertTrue(self.wait_synchronised(sender, ["Clock", "Synchronised"]), sender.output())
        for receiver in receivers:
            self.assertTrue(self.wait_synchronised(receiver, ["Sink", "Clock", "Synchronised"]))
            self.assertEqual(receiver.wait_state("playing")["Sources"][0]["Clock"]["Type"], "gstnet")
        rec.wait_for_sound((0, 1), threshold_db=-60, steady=0.05)
        start = rec.position()
        time.sleep(3.0)
        a, b = rec.stop()
        first = rec.first_times()
        # Onsets on the recorder's time line (s), over the last 3 s.
        calibration = ae.median(ae.onset_offsets(a, b, first, calibration_start, calibration_end))
        # The last ticks, which both receivers have played.
        offsets = [o - calibration for o in ae.onset_offsets(a, b, first, start)][-6:]
        if ae.SANITIZED:
            return
        self.assertEqual(len(offsets), 6)
        sys.stderr.write("recorder offset %.3f ms; tick onset offsets between the receivers (ms): %s\n"
                         % (calibration, [round(o, 3) for o in offsets]))
        if not ae.SANITIZED:
            self.assertLess(max(abs(o) for o in offsets), SYNC_BOUND_MS)

    def test_the_sink_follows_the_first_enabled_source_in_prio(self):
        clock_port, pa, pb = ae.free_udp_ports(3)
        self.clock_service(clock_port)
        clocks = {"net": {"Type": "gstnet", "Address": "127.0.0.1", "Port": clock_port}}
        tones = [self.sound.new_sink("tone"), self.sound.new_sink("tone")]
        self.player(tones[0], freq=700)
        self.player(tones[1], freq=1100)
        cases = [(["a", "b"], True, "net", "gstnet"), (["b", "a"], True, "", "system"),
                 (["a", "b"], False, "", "system")]
        outs, receivers, ports = [], [], []
        for i, (prio, a_enabled, _, _) in enumerate(cases):
            out = self.sound.new_sink("out")
            port_a, port_b = ae.free_udp_ports(2)
            ports.append((port_a, port_b))
            sources = {"a": {"Port": port_a, "ClockId": "net", "Enabled": a_enabled},
                       "b": {"Port": port_b}}
            receivers.append(self.start("netrecv", ae.receiver_settings(ae.play_device(out), sources,
                                                                        clocks=clocks, prio=prio),
                                        tag="recv%d" % i))
            outs.append(out)
        for tone, index in zip(tones, (0, 1)):
            self.start("netsend", ae.sender_settings(ae.capture_device(tone),
                                                     [("127.0.0.1", p[index]) for p in ports]),
                       tag="send%d" % index)
        rec = self.recorder(outs)
        rec.wait_started()
        rec.wait_for_sound(range(len(outs)))
        time.sleep(1.5)
        recordings = rec.stop()
        for (prio, a_enabled, clock_id, clock_type), receiver, samples in zip(cases, receivers, recordings):
            with self.subTest(prio=prio, a_enabled=a_enabled):
                status = receiver.status()
                self.assertEqual(status["Sink"]["Clock"]["Id"], clock_id)
                self.assertEqual(status["Sink"]["Clock"]["Type"], clock_type)
                sources = {s["Name"]: s for s in status["Sources"]}
                self.assertEqual(sources["a"]["Clock"]["Sink"], clock_id == "net")
                self.assertEqual(sources["b"]["Clock"]["Sink"], clock_id == "")
                # A disabled source's clock is made when it is enabled.
                self.assertEqual(sources["a"]["Clock"]["Synchronised"], a_enabled)
                if ae.SANITIZED:
                    continue
                self.assertAlmostEqual(ae.tone_level(samples, 1100), -6.02, delta=1.0)
                if a_enabled:
                    self.assertAlmostEqual(ae.tone_level(samples, 700), -6.02, delta=1.0)
                else:
                    self.assertLess(ae.tone_level(samples, 700), -60)

    def test_clock_server_gone_and_back(self):
        clock_port, port = ae.free_udp_ports(2)
        server = self.clock_service(clock_port, tag="clock1")
        clock = {"Type": "gstnet", "Address": "127.0.0.1", "Port": clock_port}
        tone, out = self.sound.new_sink("tone"), self.sound.new_sink("out")
        rec = self.keep(self.recorder(out))
        rec.wait_started()
        self.player(tone, freq=1000)
        receiver = self.start("netrecv", ae.receiver_settings(ae.play_device(out), {"s": {"Port": port}},
                                                              clock=clock))
        self.start("netsend", ae.sender_settings(ae.capture_device(tone), [("127.0.0.1", port)],
                                                 clock=clock))
        path = ["Sink", "Clock", "Synchronised"]
        self.assertTrue(self.wait_synchronised(receiver, path))
        self.assertEqual(receiver.wait_state("playing")["Sources"][0]["State"], "playing")
        rec.wait_for_sound()
        time.sleep(0.5)
        before = rec.position()
        self.assertEqual(server.stop(), 0)
        self.assertFalse(self.wait_synchronised(receiver, path, expected=False, timeout=12))
        gone = rec.position()
        self.assertEqual(receiver.status()["Sources"][0]["State"], "playing")
        self.clock_service(clock_port, tag="clock2")
        self.assertTrue(self.wait_synchronised(receiver, path, timeout=12))
        time.sleep(0.5)
        samples = rec.stop()
        self.assertIsNone(receiver.process.poll(), receiver.output())
        if ae.SANITIZED:
            return
        levels = "levels (250 ms): %s; server stopped at %.2f s, seen gone at %.2f s" % (
            [round(ae.rms_db(w), 1) for w in ae.windows(samples, len(samples) / ae.RATE, 0.25)],
            before / ae.RATE, gone / ae.RATE)
        for end in (before, gone, len(samples)):
            self.assertAlmostEqual(ae.tone_level(samples[:end], 1000, seconds=0.5), -6.02, delta=0.5,
                                   msg=levels)


if __name__ == "__main__":
    unittest.main(verbosity=2)
