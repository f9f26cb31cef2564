# SPDX-License-Identifier: MIT
"""The command word and the channel number, end to end: which runs read the
meter, which answer at once, and what they print."""

import harness

QUERY = b"?RD\r"


class CommandWordTest(harness.E2ETestCase):

    def test_no_argument(self):
        with self.meter() as m:
            r = harness.run([], m.device)
            self.assertResult(r, b"")
            self.assertPrompt(r)
            self.assertEqual(m.sent(), b"")

    def test_words_in_no_row(self):
        # Matching is exact and case-sensitive: no trimming, no prefixes.
        words = [
            ["EA", "0"], ["Ea", "1"], ["ea ", "0"], [" ea", "0"], ["e", "0"],
            ["ea0"], ["ea 0"], ["eadd", "0"], ["EAD", "0"],
            [b"\xe9a", "0"],
            # Cut to 255 bytes, still no row.
            ["ea" + "x" * 298, "0"],
        ]
        with self.meter() as m:
            for args in words:
                with self.subTest(args=args):
                    r = harness.run(args, m.device)
                    self.assertResult(r, b"")
                    self.assertPrompt(r)
            self.assertEqual(m.sent(), b"")

    def test_ea_alone_is_channel_11(self):
        with self.meter() as m:
            r = harness.run(["ea"], m.device)
            self.assertResult(r, b"-777\r\n")
            self.assertPrompt(r)
            self.assertEqual(m.sent(), b"")

    def test_ead_alone_opens_the_port_and_sends_nothing(self):
        with self.meter() as m:
            r = harness.run(["ead"], m.device)
            self.assertResult(r, b"-777\r\n")
            self.assertAfterTimeout(r)
            self.assertEqual(m.sent(), b"")

    def test_arguments_beyond_the_third_are_ignored(self):
        with self.meter() as m:
            self.assertResult(harness.run(["ea", "1", "2", "3"], m.device), b"123\r\n")
            self.assertResult(harness.run(["ea", "0", "5"], m.device), b"701\r\n")
            self.assertEqual(m.sent(), QUERY * 2)


class ChannelTest(harness.E2ETestCase):
    """The channel is the low 32 bits of the number rounded, ties to even."""

    CASES = [
        # argument, expected output, whether the meter is asked
        ("0", b"701\r\n", True),
        ("0.5", b"701\r\n", True),
        ("-0.5", b"701\r\n", True),
        ("0.49999999999999994", b"701\r\n", True),
        ("1.5", b"-777\r\n", False),
        ("2.5", b"-777\r\n", False),
        ("1.4999999999999998", b"123\r\n", True),
        ("-1", b"-777\r\n", False),
        ("4294967296", b"701\r\n", True),
        ("4294967297", b"123\r\n", True),
        ("-4294967295", b"123\r\n", True),
        ("2147483648", b"-777\r\n", False),
        ("11", b"-777\r\n", False),
    ]

    def test_channels(self):
        for arg, out, asks in self.CASES:
            with self.subTest(channel_argument=arg):
                with self.meter() as m:
                    r = harness.run(["ea", arg], m.device)
                    self.assertResult(r, out)
                    self.assertPrompt(r)
                    self.assertEqual(m.sent(), QUERY if asks else b"")


if __name__ == "__main__":
    harness.main()
