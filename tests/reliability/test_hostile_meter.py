# SPDX-License-Identifier: MIT
"""A hostile meter: replies too long or without end, bytes that a terminal in
cooked mode would act on, a reply trickling in slower than any real line, a device
that hangs up in the middle of a reply, and bytes left over from an earlier
exchange. Every run is a real driver process on a real pseudo-terminal; each
ends within the reply time-out plus 0.3 s with exactly the expected line and
exit code 0, and one that has to wait does so without burning the processor.
"""

import os
import tempfile

import earlier_reply
import faults
import harness
import trace_file

# The simulator's default reply, "MES +123 07.01", read on both channels.
PH_LINE = b"701\r\n"
MV_LINE = b"123\r\n"
NO_PH = b"-77700\r\n"
NO_MV = b"-777\r\n"


def quoted_part(text):
    """The quoted bytes at the head of a trace step's text, its quotes kept."""
    i = 1
    while text[i] != '"':
        i += 2 if text[i] == "\\" else 1
    return text[:i + 1]


def escaped(data):
    """Bytes in the escapes of the simulator's --raw option."""
    return "".join(chr(b) if 0x20 < b < 0x7F and b != 0x5C else "\\x%02x" % b for b in data)


class ReplyBytesTest(faults.FaultTestCase):
    """Raw bytes pass unchanged both ways: nothing is stripped, translated,
    erased, taken as flow control or as a signal, as the trace of the reply
    shows byte for byte. The meter sends printable bytes only up to its CR:
    a reply with any other byte inside it is damaged, and read as NoValue
    rather than cut where the noise may have moved its fields (-123 mV read
    as -12)."""

    # reply before its CR -> (ea 0, ea 1); None: damaged, NoValue both
    CASES = [
        # NUL bytes in front of the fields and inside the millivolt field.
        (b"M\0\0\0+123 07.01", None),
        (b"MES +1\x0023 07.01", None),
        # 0xFF, which parity marking would double.
        (b"M\xff\xff\xff-045\xff07.01", None),
        # Interrupt, end of file, XON, XOFF, suspend; kill-line, erase, word-erase.
        (b"M\x04\x11\x13+123\x15\x7f\x03\x1707.01", None),
        # Line feeds, which must not end the reply or turn into CRs.
        (b"M\n\n\n+123\n07.01", None),
        # Bytes with the high bit set: stripped to 7 bits they would read
        # "123." and put a "." before the pH.
        (b"MES \xb1\xb2\xb3\xae 07.01", None),
        (b"MES\xae+123 07.01", None),
        # Escape sequences and backspaces.
        (b"M\x1b[J+123\x08\x0807.01", None),
        # Before the first printable byte, the bytes that are not printable
        # are no part of the reply (the LF of a line before, noise): the
        # fields are cut as from the meter's own reply...
        (b"\n\0\xff\x7fMES -123 07.01", (PH_LINE, b"-123\r\n")),
        # ... and from a reply that begins with them, as from what follows.
        (b"\0\0\0\0+123 07.01", (PH_LINE, b"7\r\n")),
        # Every printable byte is kept as it came.
        (b"M~|`+123{07.01", (PH_LINE, MV_LINE)),
    ]

    def test_bytes_pass_unchanged(self):
        for reply, outs in self.CASES:
            with self.subTest(reply=reply):
                with self.meter("--raw", escaped(reply)) as m, \
                        tempfile.TemporaryDirectory() as d:
                    trace = os.path.join(d, "trace.log")
                    ph, mv = outs or (NO_PH, NO_MV)
                    for args, out in ((["ea", "0"], ph), (["ea", "1"], mv)):
                        if os.path.exists(trace):
                            os.unlink(trace)
                        self.assertRun(faults.run(args, m.device,
                                                  extra_env={"KESTROVA_TRACE": trace}), out)
                        # The bytes that came, the reply's own up to its CR.
                        came = b"".join(trace_file.unquote(quoted_part(text))
                                        for step, text in trace_file.steps(trace_file.read(trace))
                                        if step == "received")
                        self.assertEqual(came, reply + b"\r")
                        damaged = [text for step, text in trace_file.steps(trace_file.read(trace))
                                   if step == "reply" and " damaged: " in text]
                        self.assertEqual(len(damaged), 0 if outs else 1, damaged)
                    self.assertEqual(m.sent(), faults.QUERY * 2)

    def test_cr_as_first_byte(self):
        # An empty reply line ends the wait at once; what follows its CR is
        # never read as the reply.
        for reply in [b"", b"\rMES +123 07.01", b"\r\n"]:
            with self.subTest(reply=reply):
                with self.meter("--raw", escaped(reply)) as m:
                    for args, out in [(["ea", "0"], NO_PH), (["ea", "1"], NO_MV),
                                      (["ead", "0"], NO_MV)]:
                        r = faults.run(args, m.device)
                        self.assertRun(r, out)
                        self.assertPrompt(r)


class LineEndTest(faults.FaultTestCase):
    """A meter that ends its line with CR LF, its bytes a few ms apart, and
    a byte of noise at the head of the reply: the LF of the last line comes
    after that run has gone, and the noise after the line was cleared, so
    both reach the next run before its reply. Neither moves a field: every
    back-to-back reading is -123 mV, never -12."""

    # the simulator's options -> readings back to back
    CASES = [(["--lf", "--byte-delay-ms", str(ms)], 4) for ms in (1, 2, 4, 8, 16)] + [
        (["--unsolicited", noise, "--unsolicited-delay-ms", "0", "--byte-delay-ms", "4"], 4)
        for noise in ("\\x00", "\\xff")]

    def test_back_to_back_readings(self):
        for options, readings in self.CASES:
            with self.subTest(options=options), \
                    self.meter(*(earlier_reply.METER_VALUES + options)) as m:
                for _ in range(readings):
                    self.assertRun(faults.run(["ea", "1"], m.device), b"-123\r\n")
                self.assertEqual(m.sent(), faults.QUERY * readings)


class ReplyLengthTest(faults.FaultTestCase):

    def test_replies_around_the_255_byte_cap(self):
        # A reply holds 255 bytes with its CR; beyond that the CR is dropped
        # and the reading waits for the deadline, quietly.
        body = b"MES +123 07.01"
        for length, ph, mv in [(254, PH_LINE, MV_LINE), (255, NO_PH, NO_MV), (300, NO_PH, NO_MV)]:
            with self.subTest(bytes_before_cr=length):
                reply = body + b"x" * (length - len(body))
                with self.meter("--raw", escaped(reply)) as m:
                    for args, out in [(["ea", "0"], ph), (["ea", "1"], mv)]:
                        r = faults.run(args, m.device)
                        self.assertRun(r, out)
                        if out in (NO_PH, NO_MV):
                            self.assertAfterTimeout(r)
                            self.assertIdle(r)
                        else:
                            self.assertPrompt(r)

    def test_ten_megabytes_without_cr(self):
        # The meter never stops talking: the reading still ends at its deadline.
        ten_mb = 10 * 1024 * 1024
        for args, out in [(["ea", "0"], NO_PH), (["ea", "1"], NO_MV)]:
            with self.subTest(args=args):
                with faults.PtyMeter(lambda n: [("stream", ten_mb)]) as meter:
                    r = faults.run(args, meter.device)
                    self.assertRun(r, out)
                    self.assertAfterTimeout(r)
                    # The flood did flow while the driver read: more bytes
                    # went in than the device holds without a reader.
                    self.assertGreater(meter.streamed, faults.pty_capacity())
                    self.assertEqual(meter.received, faults.QUERY)


class SlowReplyTest(faults.FaultTestCase):
    """One byte every 50 ms, slower than any meter at 9600 baud: each gap is
    longer than the quiet gap and could be the silence between the tail of an
    earlier reply and this one, so no such line is taken, whether its CR
    comes in time or not. The reading waits for its deadline without polling."""

    def test_one_byte_every_50_ms(self):
        line = b"MES +123 07.01"
        for reply in [line, line + b" " * 15]:  # the CR after 0.75 s, or after 1.5 s
            for args, out in [(["ea", "0"], NO_PH), (["ea", "1"], NO_MV)]:
                with self.subTest(bytes=len(reply) + 1, args=args):
                    with self.meter("--raw", escaped(reply), "--byte-delay-ms", "50") as m:
                        r = faults.run(args, m.device)
                        events = earlier_reply.read_send_times(m.send_times)
                    self.assertIdle(r)
                    if earlier_reply.pace_held(events, earlier_reply.QUIET_GAP_MS["linux"],
                                               slow=True):
                        self.assertRun(r, out)
                        self.assertAfterTimeout(r)


class HangUpTest(faults.FaultTestCase):
    """The device loses its other end in the middle of a reply: end of file
    and errors from then on. The reading ends at its deadline with no value,
    without spinning on a device that has nothing more to give."""

    def test_hang_up(self):
        for name, script in faults.HANG_UPS.items():
            for args, out in [(["ea", "0"], NO_PH), (["ea", "1"], NO_MV)]:
                with self.subTest(hang_up=name, args=args):
                    with faults.PtyMeter(lambda n, s=script: s) as meter:
                        r = faults.run(args, meter.device)
                        self.assertTrue(meter.wait_idle(), "the meter did not hang up")
                        self.assertTrue(meter.hung_up)
                    self.assertRun(r, out)
                    self.assertIdle(r)

    def test_simulator_hangs_up_after_k_bytes(self):
        # The simulator lets the bytes be read before it goes.
        for k in [0, 7, 13]:
            with self.subTest(k=k):
                with self.meter("--hangup-after", str(k)) as m:
                    r = faults.run(["ea", "0"], m.device)
                    self.assertRun(r, NO_PH)
                    self.assertIdle(r)


class LeftoverBytesTest(faults.FaultTestCase):
    """Bytes of an earlier exchange still waiting at the next opening are
    thrown away: they never shift or replace the next reply."""

    def test_second_line_after_each_reply(self):
        # Each answer carries a second, different line after its CR, which the
        # reading leaves unread in the device.
        with self.meter("--raw", "MES +123 07.01\\rMES -456 03.00") as m:
            for args, out in [(["ea", "1"], MV_LINE), (["ea", "1"], MV_LINE),
                              (["ea", "0"], PH_LINE), (["ead", "1"], MV_LINE),
                              (["ea", "0"], PH_LINE)]:
                self.assertRun(faults.run(args, m.device), out)

    def test_tail_of_a_reply_that_came_too_late(self):
        # The first reply trickles in for two seconds; its end, with a CR and a
        # wrong line, is waiting in the device when the second run opens it.
        late = b"X" * 24 + b"\rMES -456 03.00\r"

        def script(n):
            return [("pace", late, 0.05)] if n == 0 else [("send", b"MES +123 07.01\r")]

        with faults.PtyMeter(script) as meter:
            r = faults.run(["ea", "1"], meter.device)
            self.assertRun(r, NO_MV)
            self.assertTrue(meter.wait_idle(), "the late reply was not sent")
            for args, out in [(["ea", "1"], MV_LINE), (["ea", "0"], PH_LINE)]:
                self.assertRun(faults.run(args, meter.device), out)
            self.assertEqual(meter.received, faults.QUERY * 3)


if __name__ == "__main__":
    harness.main()
