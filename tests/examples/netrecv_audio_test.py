# SPDX-License-Identifier: LGPL-2.1-or-later
"""Audio from the sender's capture device to the receiver's sink, checked
by content: each stream carries a tone of its own frequency, which must
come out of its receiver at its level, for L16 and L24, with and without
SRTP in both key lengths, unicast on loopback and multicast between two
network namespaces on the interface the settings name. A receiver with
the wrong key plays nothing and counts the refused packets."""

import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import audioenv as ae  # noqa: E402

TONE_DB = -6.02  # audiotestsrc volume 0.5


class Chain:
    """A tone into a sink, a sender capturing its monitor, a receiver
    playing the stream into a sink of its own."""

    def __init__(self, case, freq, encoding="L24", key=None, recv_key=None, tag="", port=None,
                 sender_address="127.0.0.1", multicast=None, iface=None, send_wrapper=(),
                 recv_wrapper=(), ready=True):
        self.freq = freq
        self.tone = case.sound.new_sink("tone")
        self.out = case.sound.new_sink("out")
        self.port = port or ae.free_udp_ports(1)[0]
        profile = {"ProfileDetailed": ae.l16_profile()} if encoding == "L16" else {}
        extra = dict(profile)
        if key:
            extra["SRTP"] = {"SRTPKey": key}
        source = {"Port": self.port, **profile}
        if recv_key or key:
            source["SRTP"] = {"SRTPKey": recv_key or key}
        if multicast:
            source["Multicast"] = multicast
            source["MulticastIface"] = iface
        case.player(self.tone, freq=freq)
        self.recv = case.start("netrecv", ae.receiver_settings(ae.play_device(self.out), {"s": source}),
                               tag="recv" + tag, wrapper=recv_wrapper, ready=ready)
        self.send = case.start("netsend", ae.sender_settings(
            ae.capture_device(self.tone), [(multicast or sender_address, self.port)], **extra),
            tag="send" + tag, wrapper=send_wrapper, ready=ready)


class Unicast(ae.AudioCase):
    def check_heard(self, chain, samples):
        if ae.SANITIZED:
            return
        self.assertAlmostEqual(ae.heard_frequency(samples), chain.freq, delta=chain.freq * 0.005,
                               msg=chain.recv.output())
        self.assertAlmostEqual(ae.tone_level(samples, chain.freq), TONE_DB, delta=0.5)

    def test_tone_arrives_for_each_encoding_and_key(self):
        cases = [("L24", None), ("L16", None), ("L24", ae.KEY_128), ("L16", ae.KEY_128),
                 ("L24", ae.KEY_256), ("L16", ae.KEY_256)]
        chains = [Chain(self, 500 + 150 * i, encoding, key, tag=str(i))
                  for i, (encoding, key) in enumerate(cases)]
        recordings = self.record([c.out for c in chains], 1.5, sound=range(len(chains)))
        for (encoding, key), chain, samples in zip(cases, chains, recordings):
            with self.subTest(encoding=encoding, key=len(key) if key else 0):
                self.check_heard(chain, samples)
                status = chain.recv.status()["Sources"][0]
                self.assertEqual(status["State"], "playing")
                self.assertEqual(status["Encoding"], encoding)
                self.assertGreater(status["PacketsReceived"], 100)
                self.assertEqual(status["SRTP"]["Enabled"], key is not None)
                if key:
                    self.assertEqual(status["SRTP"]["Cipher"],
                                     "aes-128-icm" if len(key) == 60 else "aes-256-icm")
                    self.assertEqual(status["SRTP"]["AuthFailures"], 0)
                sent = chain.send.status()
                self.assertEqual(sent["State"], "sending")
                self.assertGreater(sent["Sinks"][0]["PacketsSent"], 100)
                self.assertEqual(sent["SRTP"]["Enabled"], key is not None)

    def test_wrong_key_plays_nothing_and_counts_failures(self):
        wrong = ae.KEY_128[:-2] + "ff"
        chain = Chain(self, 800, key=ae.KEY_128, recv_key=wrong)
        samples = self.record(chain.out, 2.5)[-ae.RATE:]
        self.assertLess(ae.rms_db(samples), -90)
        status = chain.recv.status()["Sources"][0]
        self.assertEqual(status["State"], "not authenticated")
        self.assertGreater(status["SRTP"]["AuthFailures"], 100)
        # Every packet, but the one the decoder may be deciding on.
        self.assertIn(status["PacketsReceived"] - status["SRTP"]["AuthFailures"], (0, 1), status)
        for text in (ae.KEY_128, wrong):
            self.assertNotIn(text, chain.recv.output())
            self.assertNotIn(text, chain.send.output())
            self.assertNotIn(text, str(status))


class Multicast(ae.AudioCase):
    """Sender and receiver in two namespaces joined by a veth pair; the
    receiver's multicast route points elsewhere, so only a join on the
    interface its settings name brings the stream."""

    def setUp(self):
        super().setUp()
        self.ns = ae.Namespaces("mc")
        self.addCleanup(self.ns.cleanup)
        self.send_ns = self.ns.add("s")
        self.recv_ns = self.ns.add("r")
        self.ns.link(self.send_ns, "tbsend0", "10.231.0.1/24", self.recv_ns, "tbrecv0", "10.231.0.2/24")
        subprocess.run(["ip", "-n", self.send_ns, "route", "add", "224.0.0.0/4", "dev", "tbsend0"], check=True)
        subprocess.run(["ip", "-n", self.recv_ns, "link", "add", "tbother0", "type", "veth", "peer",
                        "name", "tbother1"], check=True)
        for dev in ("tbother0", "tbother1"):
            subprocess.run(["ip", "-n", self.recv_ns, "link", "set", dev, "up"], check=True)
        subprocess.run(["ip", "-n", self.recv_ns, "route", "add", "224.0.0.0/4", "dev", "tbother0"], check=True)

    def test_group_joined_on_the_named_interface(self):
        cases = [("L24", None, "tbrecv0"), ("L16", ae.KEY_256, "tbrecv0"), ("L24", None, "tbother0")]
        chains = [Chain(self, 600 + 200 * i, encoding, key, tag=str(i), port=5004 + 2 * i,
                        multicast="239.255.%d.%d" % (os.getpid() % 200, i + 1), iface=iface,
                        send_wrapper=self.ns.wrapper(self.send_ns),
                        recv_wrapper=self.ns.wrapper(self.recv_ns))
                  for i, (encoding, key, iface) in enumerate(cases)]
        recordings = self.record([c.out for c in chains], 1.5,
                                 sound=[i for i, c in enumerate(cases) if c[2] == "tbrecv0"])
        for (encoding, key, iface), chain, samples in zip(cases, chains, recordings):
            with self.subTest(encoding=encoding, iface=iface):
                status = chain.recv.status()["Sources"][0]
                self.assertEqual(status["MulticastIface"], iface)
                if iface == "tbrecv0" and ae.SANITIZED:
                    self.assertGreater(status["PacketsReceived"], 0)
                elif iface == "tbrecv0":
                    self.assertAlmostEqual(ae.heard_frequency(samples), chain.freq,
                                           delta=chain.freq * 0.005)
                    self.assertAlmostEqual(ae.tone_level(samples, chain.freq), TONE_DB, delta=0.5)
                    self.assertEqual(status["State"], "playing")
                else:
                    self.assertLess(ae.rms_db(samples), -90)
                    self.assertEqual(status["PacketsReceived"], 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
