# SPDX-License-Identifier: MIT
"""A hostile meter, with the Windows programs under wine: a reply too long for
the 255-byte reply line, a meter that never stops talking, and a device that
hangs up in the middle of a reply. Every run prints exactly the expected line
with exit code 0; one that gets no reply answers after the reply time-out,
having waited in the system rather than polling the port. (The silent meter,
a reply without CR and a port that cannot be opened are in test_meter.py.)

A port held by another program has no test here: wine (8.0) keeps no COM port
for one program, so a second program opens a port that another one holds with
no sharing, and a device that a Linux program holds exclusively (TIOCEXCL)
keeps out only a wine server without privileges, not one that runs as root.
"""

import winetest

CRLF = b"\r\n"
QUERY = b"?RD\r"
# The simulator's default reply, "MES +123 07.01", read on both channels.
PH_LINE = b"701" + CRLF
MV_LINE = b"123" + CRLF
NO_PH = b"-77700" + CRLF
NO_MV = b"-777" + CRLF
BOTH_CHANNELS = [(["ea", "0"], NO_PH), (["ea", "1"], NO_MV)]


def setUpModule():
    winetest.require_runtime()


def escaped(data):
    """Bytes in the escapes of the simulator's --raw option."""
    return "".join(chr(b) if 0x20 < b < 0x7F and b != 0x5C else "\\x%02x" % b for b in data)


class HostileTestCase(winetest.WineTestCase):

    def assertNoReading(self, digit, args, out, startup_cpu=None):
        """`args` answers `out` after the time-out, and without polling unless
        `startup_cpu` is None."""
        what = " ".join(args)
        result = winetest.run(digit, args)
        self.assertResult(result, out, 0, what)
        self.assertAfterTimeout(result, what)
        if startup_cpu is not None:
            self.assertIdle(result, startup_cpu, what)


class ReplyLengthTest(HostileTestCase):

    def test_replies_around_the_255_byte_cap(self):
        # A reply holds 255 bytes with its CR; beyond that the CR is dropped
        # and the reading waits for the deadline, quietly.
        body = b"MES +123 07.01"
        startup_cpu = self.startup_cpu(1)
        for length, readings in [(254, [(["ea", "0"], PH_LINE), (["ea", "1"], MV_LINE)]),
                                 (255, BOTH_CHANNELS), (300, BOTH_CHANNELS)]:
            with self.subTest(bytes_before_cr=length):
                meter = self.meter(1, "--raw", escaped(body + b"x" * (length - len(body))))
                for args, out in readings:
                    if out in (PH_LINE, MV_LINE):
                        self.assertResult(winetest.run(1, args), out, 0, " ".join(args))
                    else:
                        self.assertNoReading(1, args, out, startup_cpu)
                self.assertEqual(meter.sent(), QUERY * 2)
                self.assertEqual(meter.stop(), 0)


class FloodTest(HostileTestCase):

    def test_ten_megabytes_without_cr(self):
        # The meter never stops talking: the reading still ends at its deadline.
        ten_mb = 10 * 1024 * 1024
        capacity = winetest.faults_module().pty_capacity()
        for args, out in BOTH_CHANNELS:
            with self.subTest(args=args):
                with winetest.PtyPort(3, lambda n: [("stream", ten_mb)]) as meter:
                    result = winetest.run(3, args)
                    self.assertResult(result, out, 0, " ".join(args))
                    self.assertAfterTimeout(result, " ".join(args))
                    # The flood did flow while the driver read: more bytes
                    # went in than the device holds without a reader.
                    self.assertGreater(meter.streamed, capacity)
                    self.assertEqual(meter.received, QUERY)


class HangUpTest(HostileTestCase):
    """The device loses its other end in the middle of a reply: end of file
    and errors from then on. The reading ends at its deadline with no value.

    Whether it waits without burning the processor is not for these runs to
    tell: the program's one-byte read with the time left as its time-out
    spins inside wine, whose serial read loop polls the hung-up device (ready
    at once, POLLHUP) and reads its end of file again and again until the
    time-out. A serial port of Windows that fails answers with an error
    instead, which the program sleeps on."""

    def test_hang_up(self):
        for name, script in winetest.faults_module().HANG_UPS.items():
            for args, out in BOTH_CHANNELS:
                with self.subTest(hang_up=name, args=args):
                    with winetest.PtyPort(5, lambda n, s=script: s) as meter:
                        self.assertNoReading(5, args, out)
                        self.assertTrue(meter.wait_idle(), "the meter did not hang up")
                        self.assertTrue(meter.hung_up)
                        self.assertEqual(meter.received, QUERY)

    def test_simulator_hangs_up_after_k_bytes(self):
        for k in [0, 7, 13]:
            with self.subTest(k=k):
                meter = self.meter(5, "--hangup-after", str(k))
                self.assertNoReading(5, ["ea", "0"], NO_PH)
                self.assertEqual(meter.sent(), QUERY)
                self.assertEqual(meter.stop(), 0)


if __name__ == "__main__":
    winetest.main()
