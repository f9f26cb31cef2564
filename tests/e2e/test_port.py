# SPDX-License-Identifier: MIT
"""The serial port end to end: missing and unusable devices, a meter that says
nothing or speaks on its own, a port held by another program, and the port
each deliverable opens."""

import fcntl
import os
import struct
import tempfile

import harness

QUERY = b"?RD\r"
TIOCGEXCL = 0x80045440  # Linux: whether the terminal is in exclusive mode

# What a failed reading prints, by arguments.
FAILED = [
    (["ea", "0"], b"-77700\r\n"),
    (["ea", "1"], b"-777\r\n"),
    (["ead", "0"], b"-777\r\n"),
    (["ead", "1"], b"-777\r\n"),
]


class NoMeterTest(harness.E2ETestCase):

    def test_no_device(self):
        for args, out in FAILED:
            with self.subTest(args=args):
                r = harness.run(args, harness.NO_DEVICE)
                self.assertResult(r, out)
                self.assertAfterTimeout(r)

    def test_device_that_is_not_a_terminal(self):
        # A plain file is no port: nothing may be written into it.
        with tempfile.NamedTemporaryFile(prefix="kestrova-e2e-") as f:
            r = harness.run(["ea", "0"], f.name)
            self.assertResult(r, b"-77700\r\n")
            self.assertAfterTimeout(r)
            self.assertEqual(os.path.getsize(f.name), 0)

    def test_silent_meter(self):
        with self.meter("--silent") as m:
            for args, out in FAILED:
                with self.subTest(args=args):
                    r = harness.run(args, m.device)
                    self.assertResult(r, out)
                    self.assertAfterTimeout(r)
            self.assertEqual(m.sent(), QUERY * len(FAILED))


class OtherChannelTest(harness.E2ETestCase):
    """`ead` on a channel that does not exist opens the port, sends nothing and
    waits for a line."""

    def test_waits_the_time_out(self):
        with self.meter() as m:
            for channel in ["2", "-1"]:
                with self.subTest(channel=channel):
                    r = harness.run(["ead", channel], m.device)
                    self.assertResult(r, b"-777\r\n")
                    self.assertAfterTimeout(r)
            self.assertEqual(m.sent(), b"")

    def test_line_sent_by_the_meter_on_its_own_ends_the_wait(self):
        # The reading stays -777, but it ends with the CR of the meter's line.
        # The line comes once the port has been silent for a while: what
        # comes sooner is taken for the end of an earlier exchange, and dropped.
        with self.meter("--silent", "--unsolicited", "MES +045 07.01\\r",
                        "--unsolicited-delay-ms", "100") as m:
            r = harness.run(["ead", "2"], m.device)
            self.assertResult(r, b"-777\r\n")
            self.assertPrompt(r)
            self.assertEqual(m.sent(), b"")


class PortInUseTest(harness.E2ETestCase):

    def test_port_held_by_another_program(self):
        with self.meter() as m:
            holder = os.open(m.device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            try:
                fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
                r = harness.run(["ea", "0"], m.device)
                self.assertResult(r, b"-77700\r\n")
                self.assertAfterTimeout(r)
                self.assertEqual(m.sent(), b"")
            finally:
                os.close(holder)
            # Released, the port reads again.
            self.assertResult(harness.run(["ea", "0"], m.device), b"701\r\n")
            self.assertEqual(m.sent(), QUERY)

    def test_port_is_released_after_each_run(self):
        # Exclusive mode and the lock must not outlive the driver's opening.
        with self.meter() as m:
            self.assertResult(harness.run(["ea", "1"], m.device), b"123\r\n")
            other = os.open(m.device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            try:
                fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)
                exclusive = fcntl.ioctl(other, TIOCGEXCL, struct.pack("i", 0))
                self.assertEqual(struct.unpack("i", exclusive)[0], 0, "exclusive mode left set")
            finally:
                os.close(other)


class DeliverablesTest(harness.E2ETestCase):
    """Each deliverable opens the device of its own port variable."""

    def test_own_port(self):
        for digit in harness.PORT_DIGITS:
            with self.subTest(deliverable=digit):
                with self.meter() as m:
                    r = harness.run(["ea", "0"], m.device, digit=digit)
                    self.assertResult(r, b"701\r\n")
                    self.assertEqual(m.sent(), QUERY)

    def test_other_ports_are_not_used(self):
        for digit in harness.PORT_DIGITS:
            with self.subTest(deliverable=digit):
                with self.meter() as m:
                    mapping = {d: m.device for d in harness.PORT_DIGITS if d != digit}
                    mapping[digit] = harness.NO_DEVICE
                    r = harness.run(["ea", "0"], digit=digit, mapping=mapping)
                    self.assertResult(r, b"-77700\r\n")
                    self.assertAfterTimeout(r)
                    self.assertEqual(m.sent(), b"")


if __name__ == "__main__":
    harness.main()
