# SPDX-License-Identifier: MIT
"""Meter readings end to end: the driver programs against the simulated meter on
a pseudo-terminal, exact output bytes, exit codes and the bytes sent."""

import os
import sys
import tempfile

import harness
import trace_file

sys.path.insert(0, os.path.join(harness.SOURCE_DIR, "tests", "reliability"))
import earlier_reply  # noqa: E402  (found through the path above)

QUERY = b"?RD\r"
QUIET_GAP_MS = earlier_reply.QUIET_GAP_MS["linux"]


class ReadingValuesTest(harness.E2ETestCase):
    """The default reply line "MES <mV> <pH>" read on both channels."""

    CASES = [
        # meter options, driver arguments, expected output
        ([], ["ea", "0"], b"701\r\n"),
        ([], ["ea", "1"], b"123\r\n"),
        ([], ["ead", "0"], b"7.00999999999999979\r\n"),
        ([], ["ead", "1"], b"123\r\n"),
        (["--mv", "-123"], ["ea", "1"], b"-123\r\n"),
        (["--mv", "-123"], ["ead", "1"], b"-123\r\n"),
        (["--mv", "-5"], ["ea", "1"], b"-5\r\n"),
        (["--mv", "0", "--ph", "0"], ["ea", "0"], b"0\r\n"),
        (["--mv", "0", "--ph", "0"], ["ea", "1"], b"0\r\n"),
        (["--ph", "14"], ["ea", "0"], b"1400\r\n"),
        (["--ph", "14"], ["ead", "0"], b"14\r\n"),
        # pH x 100 is rounded, not cut: 9.18 * 100 and 4.01 * 100 lie just below
        # the integer.
        (["--ph", "9.18"], ["ea", "0"], b"918\r\n"),
        (["--ph", "4.01"], ["ea", "0"], b"401\r\n"),
        (["--ph", "9.18"], ["ead", "0"], b"9.17999999999999972\r\n"),
        (["--ph", "6.86"], ["ead", "0"], b"6.86000000000000032\r\n"),
        # A minus sign before the digits makes the pH negative too.
        (["--ph", "-1.23"], ["ea", "0"], b"-123\r\n"),
        (["--ph", "-1.23"], ["ead", "0"], b"-1.22999999999999998\r\n"),
    ]

    def test_values(self):
        for options, args, out in self.CASES:
            with self.subTest(meter=options, args=args):
                with self.meter(*options) as m:
                    r = harness.run(args, m.device)
                    self.assertResult(r, out)
                    self.assertPrompt(r)
                    self.assertEqual(m.sent(), QUERY)


class SimulatedValuesReadBackTest(harness.E2ETestCase):
    """Every pH that the simulator accepts, the driver reads back as the same
    number, its sign included, at the ends of the field and in between. The
    real printed by `ead 0` has digits enough to name one double."""

    VALUES = ["-9.99", "-1.5", "-0.05", "0", "0.01", "7.01", "9.99", "10.01", "99.99"]

    def test_same_value_both_ways(self):
        for value in self.VALUES:
            with self.subTest(ph=value), self.meter("--ph", value) as m:
                r = harness.run(["ead", "0"], m.device)
                self.assertEqual((r.rc, r.err), (0, b""))
                self.assertTrue(r.out.endswith(b"\r\n"), r.out)
                self.assertEqual(float(r.out[:-2]), float(value), r.out)
                scaled = round(float(value) * 100)
                self.assertResult(harness.run(["ea", "0"], m.device), b"%d\r\n" % scaled)


class ReplyFieldsTest(harness.E2ETestCase):
    """Replies of other shapes: where the fields are cut and what they read."""

    CASES = [
        # reply bytes before the CR, driver arguments, expected output
        # A reply of 4 bytes has no channel-1 field and no ".".
        ("+123", ["ea", "1"], b"-777\r\n"),
        ("+123", ["ead", "1"], b"-777\r\n"),
        ("+123", ["ea", "0"], b"-77700\r\n"),
        # The first "." at position 4 gives no pH, even with a later "." in place.
        ("ABC.07.01", ["ea", "0"], b"-77700\r\n"),
        ("ABC.07.01", ["ead", "0"], b"-777\r\n"),
        # At position 5 it does: the field is "CD.07".
        ("ABCD.07.01", ["ea", "0"], b"7\r\n"),
        # Bytes 3 to 7 "12.3 ", blanks and letters dropped.
        ("xx12.3 yy", ["ea", "0"], b"1230\r\n"),
        # No "." at all: no pH, but the millivolts are there.
        ("MES +123", ["ea", "0"], b"-77700\r\n"),
        ("MES +123", ["ea", "1"], b"123\r\n"),
        # Dashes of an over-range display are no reading, not pH 0.
        ("MES +123 --.--", ["ea", "0"], b"-77700\r\n"),
        ("MES +123 --.--", ["ead", "0"], b"-777\r\n"),
        # A second "." or a "/" in the field spoils it.
        ("MES +123 1.2.3", ["ea", "0"], b"-77700\r\n"),
        ("MES 1/23 07.01", ["ea", "1"], b"-777\r\n"),
        # Millivolts with a fraction: ties go to the even neighbour.
        ("MES 12.5 07.01", ["ea", "1"], b"12\r\n"),
        ("MES 13.5 07.01", ["ea", "1"], b"14\r\n"),
        ("MES 12.5 07.01", ["ead", "1"], b"12.5\r\n"),
        # A "-" after the first digit is dropped.
        ("MES 1-23 07.01", ["ea", "1"], b"123\r\n"),
        # A CR as the very first byte is an empty reply.
        ("", ["ea", "1"], b"-777\r\n"),
    ]

    def test_fields(self):
        for raw, args, out in self.CASES:
            with self.subTest(reply=raw, args=args):
                with self.meter("--raw", raw) as m:
                    r = harness.run(args, m.device)
                    self.assertResult(r, out)
                    self.assertPrompt(r)
                    self.assertEqual(m.sent(), QUERY)


class DamagedReplyTest(harness.E2ETestCase):
    """A byte that is not printable inside the reply, after its first
    printable byte and before its CR, is noise: the reply is damaged and no
    field is cut from it, where cutting would give a wrong value."""

    CASES = [
        # reply as the simulator's --raw takes it, the damaged byte's place
        # and value as the trace gives them
        ("MES -1\\x0023 07.01", 7, 0x00),   # -123 read as -12 before
        ("MES -12\\xff3 07.01", 8, 0xFF),
        ("MES \\x80-123 07.01", 5, 0x80),
        ("MES -123 07.0\\x1f1", 14, 0x1F),  # past both fields: damaged all the same
        ("MES -123\\t07.01", 9, 0x09),
        ("MES -123 07.01\\x7f", 15, 0x7F),
    ]

    def test_a_damaged_reply_is_no_value(self):
        for raw, place, byte in self.CASES:
            for args, out in ((["ea", "1"], b"-777\r\n"), (["ea", "0"], b"-77700\r\n"),
                              (["ead", "1"], b"-777\r\n")):
                with self.subTest(reply=raw, args=args), self.meter("--mv", "-123", "--raw",
                                                                     raw) as m:
                    with tempfile.TemporaryDirectory() as d:
                        trace = os.path.join(d, "trace.log")
                        r = harness.run(args, m.device, extra_env={"KESTROVA_TRACE": trace})
                        self.assertResult(r, out)
                        self.assertEqual(m.sent(), QUERY)
                        damaged = [text for step, text in trace_file.steps(trace_file.read(trace))
                                   if step == "reply" and "damaged" in text]
                        self.assertEqual(len(damaged), 1, damaged)
                        self.assertTrue(damaged[0].endswith(
                            " damaged: byte %d (0x%02X) is not printable; no value"
                            % (place, byte)), damaged[0])

    def test_the_meter_reply_and_noise_before_it_still_read(self):
        # Noise before the first printable byte is dropped, not a damage.
        for raw in ("MES -123 07.01", "\\x00MES -123 07.01", "\\xffMES -123 07.01"):
            with self.subTest(reply=raw), self.meter("--raw", raw) as m:
                self.assertResult(harness.run(["ea", "1"], m.device), b"-123\r\n")
                self.assertResult(harness.run(["ea", "0"], m.device), b"701\r\n")


class ReplyDeliveryTest(harness.E2ETestCase):
    """How the reply line arrives: its end, its pace, its length."""

    def test_line_feed_after_cr_does_not_shift_the_next_reading(self):
        # The LF stays unread in the device after each run; the next opening
        # must start without it.
        with self.meter("--lf") as m:
            for args, out in [(["ea", "1"], b"123\r\n"), (["ea", "0"], b"701\r\n"),
                              (["ea", "1"], b"123\r\n")]:
                r = harness.run(args, m.device)
                self.assertResult(r, out)
                self.assertPrompt(r)
            self.assertEqual(m.sent(), QUERY * 3)

    def test_many_readings_in_a_row(self):
        with self.meter() as m:
            for _ in range(10):
                self.assertResult(harness.run(["ea", "0"], m.device), b"701\r\n")
            self.assertEqual(m.sent(), QUERY * 10)

    def test_real_line_speed(self):
        with self.meter("--byte-delay-ms", "1.04") as m:
            r = harness.run(["ea", "0"], m.device)
            self.assertResult(r, b"701\r\n")
            self.assertPrompt(r)

    def test_slow_reply_is_awaited_until_its_cr(self):
        # 15 bytes at 15 ms each, slower than any meter at 9600 baud yet never
        # silent for the quiet gap: the CR comes after about 225 ms.
        with self.meter("--byte-delay-ms", "15") as m:
            r = harness.run(["ea", "0"], m.device)
            events = earlier_reply.read_send_times(m.send_times)
        if not earlier_reply.pace_held(events, QUIET_GAP_MS, slow=False):
            self.skipTest("the simulator paused for the quiet gap (a loaded machine)")
        self.assertResult(r, b"701\r\n")
        self.assertGreater(r.elapsed, 0.2)
        # Ended at the CR, not at the deadline.
        self.assertEndsWithin(r, harness.TIMEOUT_RANGE_S[0], "expected the answer at the CR")

    def test_reply_with_gaps_longer_than_the_quiet_gap(self):
        # 15 bytes at 40 or 100 ms each: each gap could be the silence between
        # the tail of an earlier reply and this one, so the line is not
        # taken, whether its CR would come in time (600 ms) or not (1500 ms).
        for delay in ["40", "100"]:
            with self.subTest(byte_delay_ms=delay):
                with self.meter("--byte-delay-ms", delay) as m:
                    r = harness.run(["ea", "0"], m.device)
                    events = earlier_reply.read_send_times(m.send_times)
                if not earlier_reply.pace_held(events, QUIET_GAP_MS, slow=True):
                    continue  # the simulator caught up on a late start: proves nothing
                self.assertResult(r, b"-77700\r\n")
                self.assertAfterTimeout(r)

    def test_reply_without_cr(self):
        with self.meter("--no-cr") as m:
            for args, out in [(["ea", "0"], b"-77700\r\n"), (["ea", "1"], b"-777\r\n")]:
                r = harness.run(args, m.device)
                self.assertResult(r, out)
                self.assertAfterTimeout(r)

    def test_reply_length_limit(self):
        # The buffer keeps 255 bytes: a CR as the 255th byte ends the reply, one
        # beyond it is dropped and the reading times out.
        for filler, out, in_time in [(246, b"123\r\n", True), (247, b"-777\r\n", False)]:
            with self.subTest(reply_bytes=8 + filler):
                with self.meter("--raw", "MES +123" + "x" * filler) as m:
                    r = harness.run(["ea", "1"], m.device)
                    self.assertResult(r, out)
                    if in_time:
                        self.assertPrompt(r)
                    else:
                        self.assertAfterTimeout(r)

    def test_meter_hangs_up_mid_reply(self):
        with self.meter("--hangup-after", "5") as m:
            r = harness.run(["ea", "1"], m.device)
            self.assertResult(r, b"-777\r\n")
            self.assertAfterTimeout(r)
            self.assertEqual(m.sent(), QUERY)


if __name__ == "__main__":
    harness.main()
