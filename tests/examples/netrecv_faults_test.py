# SPDX-License-Identifier: LGPL-2.1-or-later
"""Faults on the path and around it: a share of the packets dropped
(nftables in a test namespace), delay with jitter and reordering (a VDE
hub and wirefilter between two namespaces), the sender stopped and
started again. The receiver keeps running, reports the loss and recovers
by itself. And a short run of both services under valgrind's memcheck
leaks nothing."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import audioenv as ae  # noqa: E402


class Faults(ae.AudioCase):
    def chain(self, port, send_wrapper=(), recv_wrapper=(), address="127.0.0.1", freq=1000):
        self.tone, self.out = self.sound.new_sink("tone"), self.sound.new_sink("out")
        self.rec = self.keep(self.recorder(self.out))
        self.rec.wait_started()
        self.player(self.tone, freq=freq)
        self.recv = self.start("netrecv", ae.receiver_settings(ae.play_device(self.out), {"s": {"Port": port}}),
                               wrapper=recv_wrapper)
        self.send = self.start("netsend", ae.sender_settings(ae.capture_device(self.tone), [(address, port)]),
                               wrapper=send_wrapper)
        status = self.recv.wait_state("playing")
        self.rec.wait_for_sound()
        return status

    def test_a_tenth_of_the_packets_dropped(self):
        ns = ae.Namespaces("loss")
        self.addCleanup(ns.cleanup)
        name = ns.add("l")
        if not shutil.which("nft"):
            self.skipTest("nft is not installed")
        port = 5004
        rules = ("table inet tbloss { chain input { type filter hook input priority 0; "
                 "udp dport %d numgen random mod 10 < 1 drop; }; }\n" % port)
        subprocess.run(["ip", "netns", "exec", name, "nft", "-f", "-"], input=rules.encode(), check=True)
        self.chain(port, ns.wrapper(name), ns.wrapper(name))
        time.sleep(3.0)
        status = self.recv.status()["Sources"][0]
        samples = self.rec.stop()
        self.assertIsNone(self.recv.process.poll())
        self.assertEqual(status["State"], "playing")
        expected = status["PacketsReceived"] + status["PacketsLost"]
        self.assertGreater(status["PacketsLost"], 0.04 * expected, status)
        self.assertLess(status["PacketsLost"], 0.2 * expected, status)
        # The tone is still heard, and nothing else. (On this sound server
        # the output stutters more than the lost 4 ms account for in some
        # runs, so the level is not compared.)
        if ae.SANITIZED:
            return
        spans = ae.loud_spans(samples, shortest=0.2)
        self.assertTrue(spans, ae.picture(samples))
        start, end = max(spans, key=lambda s: s[1] - s[0])
        self.assertGreater(ae.tone_level(samples[start:end], 1000, seconds=0.2), -12, ae.picture(samples))
        self.assertLess(ae.tone_level(samples[start:end], 700, seconds=0.2), -30)

    def test_delay_jitter_and_reordering(self):
        for program in ("vde_switch", "wirefilter"):
            if not shutil.which(program):
                self.skipTest(program + " is not installed")
        ns = ae.Namespaces("vde")
        self.addCleanup(ns.cleanup)
        s, m, r = ns.add("s"), ns.add("m"), ns.add("r")
        # sender s0 -- brs [tap a] == hub == wirefilter == [tap b] brr -- r0 receiver
        ns.link(s, "s0", "10.232.0.1/24", m, "ms", "10.232.9.1/32")
        ns.link(r, "r0", "10.232.0.2/24", m, "mr", "10.232.9.2/32")
        for bridge, port, tap in (("brs", "ms", "tapa"), ("brr", "mr", "tapb")):
            for step in (["ip", "link", "add", bridge, "type", "bridge"],
                         ["ip", "tuntap", "add", tap, "mode", "tap"],
                         ["ip", "link", "set", port, "master", bridge],
                         ["ip", "link", "set", tap, "master", bridge],
                         ["ip", "link", "set", tap, "up"], ["ip", "link", "set", bridge, "up"]):
                ns.run(m, *step)
        sock = tempfile.mkdtemp(prefix="tb-vde-", dir=self.dir)
        log = open(os.path.join(self.dir, "vde.log"), "w")
        self.addCleanup(log.close)
        hub = subprocess.Popen(["ip", "netns", "exec", m, "vde_switch", "--hub", "--tap", "tapa",
                                "--sock", sock], stdin=subprocess.PIPE, stdout=log, stderr=log,
                               start_new_session=True)
        self.addCleanup(ae.stop_process, hub)
        time.sleep(0.3)
        # 20 ms +- 15 ms each way, and no first-in first-out: packets 4 ms
        # apart overtake each other.
        wire = subprocess.Popen(["ip", "netns", "exec", m, "wirefilter", "-N", "-d", "20+15",
                                 "-v", sock + ":tap://tapb"], stdin=subprocess.PIPE, stdout=log,
                                stderr=log, start_new_session=True)
        self.addCleanup(ae.stop_process, wire)
        port = 5004
        self.chain(port, ns.wrapper(s), ns.wrapper(r), address="10.232.0.2")
        time.sleep(3.0)
        status = self.recv.status()["Sources"][0]
        samples = self.rec.stop()
        self.assertEqual(status["State"], "playing")
        self.assertGreater(status["Jitter"], 1.0, status)
        # The 40 ms jitter buffer puts them back in order in time.
        self.assertLess(status["PacketsLost"], 0.02 * status["PacketsReceived"], status)
        if not ae.SANITIZED:
            self.assertAlmostEqual(ae.tone_level(samples, 1000), -6.02, delta=1.0)

    def test_sender_stopped_and_started_again(self):
        port = ae.free_udp_ports(1)[0]
        self.chain(port)
        pid = self.recv.process.pid
        time.sleep(1.0)
        # Killed: a sender that crashes, and one that stops, look the same
        # to the receiver.
        self.assertEqual(ae.stop_process(self.send.process, signal.SIGKILL), -signal.SIGKILL)
        status = self.recv.wait_state("waiting")
        self.assertEqual(status["Sources"][0]["State"], "waiting")
        time.sleep(0.5)
        self.send = self.start("netsend", ae.sender_settings(ae.capture_device(self.tone),
                                                             [("127.0.0.1", port)]), tag="netsend2")
        self.assertEqual(self.recv.wait_state("playing")["Sources"][0]["State"], "playing")
        time.sleep(1.5)
        samples = self.rec.stop()
        self.assertEqual(self.recv.process.pid, pid)
        self.assertIsNone(self.recv.process.poll())
        if ae.SANITIZED:
            return
        # Heard: the tone, a pause while no sender sends, the tone again.
        spans = ae.loud_spans(samples)
        self.assertEqual(len(spans), 2, ae.picture(samples))
        self.assertGreater(spans[1][0] - spans[0][1], 2 * ae.RATE, ae.picture(samples))
        self.assertAlmostEqual(ae.tone_level(samples, 1000), -6.02, delta=0.5, msg=ae.picture(samples))


class Memcheck(ae.AudioCase):
    """Both services run under memcheck for a few seconds of SRTP audio,
    take a status request and a run-time change, and end on SIGTERM with
    no definite leak and no invalid access."""

    def test_short_run_under_valgrind(self):
        if os.environ.get("TB_SANITIZED", "none") != "none":
            self.skipTest("memcheck does not run sanitized programs")
        if not shutil.which("valgrind"):
            self.skipTest("valgrind is not installed")
        supp = [os.path.join(ae.SOURCE_ROOT, "tests", "valgrind.supp")]
        glib_supp = "/usr/share/glib-2.0/valgrind/glib.supp"
        if os.path.exists(glib_supp):
            supp.append(glib_supp)
        wrapper = ["valgrind", "--tool=memcheck", "--error-exitcode=99", "--leak-check=full",
                   "--show-leak-kinds=definite", "--errors-for-leak-kinds=definite",
                   "--num-callers=30"] + ["--suppressions=" + p for p in supp]
        port = ae.free_udp_ports(1)[0]
        tone, out = self.sound.new_sink("tone"), self.sound.new_sink("out")
        self.player(tone, freq=1000)
        env = {"G_SLICE": "always-malloc"}
        recv_settings = ae.receiver_settings(ae.play_device(out), {"s": {"Port": port, "SRTP": {"SRTPKey": ae.KEY_128}}})
        recv = self.start("netrecv", recv_settings, wrapper=wrapper, extra_env=env, ready=False)
        send = self.start("netsend", ae.sender_settings(ae.capture_device(tone), [("127.0.0.1", port)],
                                                        SRTP={"SRTPKey": ae.KEY_128}),
                          wrapper=wrapper, extra_env=env, ready=False)
        recv.wait_ready(120)
        send.wait_ready(120)
        status = recv.wait_state("playing", timeout=30)
        self.assertEqual(status["Sources"][0]["State"], "playing", recv.output())
        recv_settings["Sources"]["s"]["Volume"] = -6.0
        ae.write_json(recv.settings_path, recv_settings)
        time.sleep(1.0)
        send.status()
        codes = {"netsend": ae.stop_process(send.process, timeout=60),
                 "netrecv": ae.stop_process(recv.process, timeout=60)}
        for name, service in (("netsend", send), ("netrecv", recv)):
            with self.subTest(name):
                output = service.output()
                self.assertEqual(codes[name], 0, output[-4000:])
                self.assertIn("ERROR SUMMARY: 0 errors", output)


if __name__ == "__main__":
    unittest.main(verbosity=2)
