# SPDX-License-Identifier: LGPL-2.1-or-later
"""The sender as a process: its enable flags and the activation file, the
DSCP mark and the sinks changed while it sends (seen on receiving
sockets), the changes that need a restart (75), the settings its checks
refuse (1), ALSA devices that cannot be used (75, for the receiver too),
and the three units passing systemd-analyze verify."""

import copy
import os
import shutil
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import audioenv as ae  # noqa: E402


class UdpSink:
    """A receiving socket that reports the TOS byte of each datagram."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_RECVTOS, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.sock.settimeout(0.05)

    def drain(self, seconds):
        """(packets, set of TOS values) received over seconds."""
        packets, tos = 0, set()
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                _, ancillary, _, _ = self.sock.recvmsg(2048, socket.CMSG_SPACE(4))
            except socket.timeout:
                continue
            packets += 1
            for level, kind, data in ancillary:
                if level == socket.IPPROTO_IP and kind == socket.IP_TOS:
                    tos.add(data[0])
        return packets, tos

    def wait_first(self, timeout=5):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.drain(0.05)[0]:
                return True
        return False

    def stop(self):
        self.sock.close()


class Sender(ae.AudioCase):
    def setUp(self):
        super().setUp()
        self.tone = self.sound.new_sink("tone")
        self.player(self.tone, freq=1000)
        self.a = self.keep(UdpSink())
        self.b = self.keep(UdpSink())

    def start_sender(self, **extra):
        self.settings = ae.sender_settings(ae.capture_device(self.tone), [("127.0.0.1", self.a.port)],
                                           **extra)
        self.send = self.start("netsend", self.settings)
        self.pid = self.send.process.pid

    def change(self, **members):
        self.settings = dict(copy.deepcopy(self.settings), **members)
        ae.write_json(self.send.settings_path, self.settings)
        time.sleep(0.3)

    def assert_running(self):
        self.assertIsNone(self.send.process.poll(), self.send.output())
        self.assertEqual(self.send.process.pid, self.pid)

    def test_dscp_and_sinks_change_while_sending(self):
        self.start_sender(QoS=46)
        self.assertTrue(self.a.wait_first())
        packets, tos = self.a.drain(0.5)
        self.assertGreater(packets, 50)
        self.assertEqual(tos, {46 << 2})
        self.change(QoS=10, Sinks=[{"Address": "127.0.0.1", "Port": self.a.port},
                                   {"Address": "127.0.0.1", "Port": self.b.port}])
        self.a.drain(0.1)
        packets_a, tos_a = self.a.drain(0.5)
        packets_b, tos_b = self.b.drain(0.5)
        self.assertEqual(tos_a, {10 << 2})
        self.assertEqual(tos_b, {10 << 2})
        self.assertGreater(packets_b, 50)
        del self.settings["QoS"]
        self.change(Sinks=[{"Address": "127.0.0.1", "Port": self.b.port}])
        self.b.drain(0.1)
        self.assertEqual(self.b.drain(0.3)[1], {0})
        self.a.drain(0.2)
        self.assertEqual(self.a.drain(0.3)[0], 0)
        self.assert_running()
        status = self.send.status()
        self.assertEqual([s["Port"] for s in status["Sinks"]], [self.b.port])
        self.assertEqual(status["QoS"], -1)

    def test_enable_flags_and_the_activation_file(self):
        self.start_sender(Enabled=False)
        time.sleep(0.5)
        self.assertEqual(self.a.drain(0.5)[0], 0)
        self.assertEqual(self.send.status()["State"], "disabled")
        self.change(Enabled=True, EnabledByAction=True)
        self.assertEqual(self.a.drain(0.5)[0], 0)
        self.assertEqual(self.send.status()["State"], "waiting for activation")
        activation = os.path.join(self.send.status_dir, "netsend.activate")
        open(activation, "w").close()
        time.sleep(0.3)
        self.assertGreater(self.a.drain(0.5)[0], 20)
        self.assertEqual(self.send.status()["State"], "sending")
        os.unlink(activation)
        time.sleep(0.3)
        self.a.drain(0.1)
        self.assertEqual(self.a.drain(0.5)[0], 0)
        self.change(EnabledByAction=False)
        self.assertGreater(self.a.drain(0.5)[0], 20)
        self.assert_running()

    def test_changes_that_need_a_restart_end_with_75(self):
        for name, members in [("payload type", {"PayloadType": 97}),
                              ("capture device", {"Source": {"Type": "alsa", "AlsaDevice": "pulsedev:x"}}),
                              ("clock", {"Clock": {"Type": "ptp"}})]:
            with self.subTest(name):
                self.start_sender()
                self.change(**members)
                self.assertEqual(self.send.wait_exit(10), 75, self.send.output())
                self.assertIn("Couldn't apply new settings at runtime", self.send.output())

    def test_settings_the_checks_refuse_end_with_1(self):
        refused = [
            ({"QoS": 64}, "QoS: must be a DSCP value from 0 to 63"),
            ({"Sinks": [{"Address": "localhost", "Port": 5004}]}, "Sinks[0].Address: must be an IP address"),
            ({"SRTP": {"SRTPKey": "x" * 60}}, "SRTP.SRTPKey: must be hexadecimal digits only"),
            ({"Clock": {"Type": "gstnet", "Address": "127.0.0.1", "Port": 70000}},
             "Clock.Port: must be a UDP port from 1 to 65535"),
            ({"PayloadType": 0}, "PayloadType: the static payload types are 0 for PCMU and 8 for PCMA"),
        ]
        for members, message in refused:
            with self.subTest(message):
                settings = ae.sender_settings("pulsedev:x", [("127.0.0.1", self.a.port)], **members)
                service = self.start("netsend", settings, tag="refused", ready=False)
                self.assertEqual(service.wait_exit(10), 1)
                self.assertIn("Error validating: " + message, service.output())
                self.assertNotIn("x" * 60, service.output())
                service.stop()
        self.start_sender()
        self.change(QoS=99)
        self.assertEqual(self.send.wait_exit(10), 1)
        self.assertIn("Error validating: QoS: must be a DSCP value from 0 to 63", self.send.output())

    def test_alsa_devices_that_cannot_be_used_end_with_75(self):
        """A device that does not open (no such card) or that its server
        refuses (no such sink) ends either service with 75, named in an
        ERROR line, whether it fails before or after READY=1."""
        port = ae.free_udp_ports(1)[0]
        out = self.sound.new_sink("out")
        cases = [
            ("netsend", "hw:7,0", ae.sender_settings("hw:7,0", [("127.0.0.1", port)])),
            ("netsend", "pulsedev:nosuch.monitor",
             ae.sender_settings("pulsedev:nosuch.monitor", [("127.0.0.1", port)])),
            ("netrecv", "hw:7,0", ae.receiver_settings("hw:7,0", {"s": {"Port": port}})),
            ("netrecv", "pulsedev:nosuch", ae.receiver_settings("pulsedev:nosuch", {"s": {"Port": port}})),
            ("netrecv", "hw:7,0", ae.receiver_settings(ae.play_device(out), {
                "local": {"Type": "alsa", "AlsaDevice": "hw:7,0"}})),
        ]
        for i, (name, device, settings) in enumerate(cases):
            with self.subTest(service=name, device=device):
                service = self.start(name, settings, tag="%s-%d" % (name, i), ready=False)
                self.assertEqual(service.wait_exit(10), 75, service.output())
                output = service.output()
                self.assertIn("ALSA device %s cannot be used: " % device, output)
                self.assertNotIn("CRITICAL", output)


class Units(unittest.TestCase):
    """The units of the three services, with ExecStart on the built
    programs, pass systemd-analyze verify."""

    def test_units_verify(self):
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze is not installed")
        directory = self.enterContext_dir()
        for name in ("netclock", "netsend", "netrecv"):
            with self.subTest(name):
                template = os.path.join(ae.SOURCE_ROOT, "examples", name + "-service", name + ".service.in")
                with open(template) as f:
                    unit = f.read()
                unit = unit.replace("@libexecdir@/%s-service" % name, ae.service_path(name))
                for line in ("Type=notify", "Restart=on-failure", "RestartForceExitStatus=75",
                             "RestartPreventExitStatus=1", "WatchdogSec=20"):
                    self.assertIn(line + "\n", unit)
                path = os.path.join(directory, name + ".service")
                with open(path, "w") as f:
                    f.write(unit)
                result = subprocess.run(["systemd-analyze", "verify", "--man=no", path],
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                if "Failed to initialize manager" in result.stdout or "Failed to setup working directory" in result.stdout:
                    self.skipTest("systemd-analyze cannot load units here: " + result.stdout)
                self.assertEqual(result.returncode, 0, result.stdout)
                self.assertNotIn(name + ".service", result.stdout)

    def enterContext_dir(self):
        import tempfile
        directory = tempfile.mkdtemp(prefix="tb-units-")
        self.addCleanup(shutil.rmtree, directory, True)
        return directory


if __name__ == "__main__":
    unittest.main(verbosity=2)
