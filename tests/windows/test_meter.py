# SPDX-License-Identifier: MIT
"""The Windows programs under wine reading the meter simulator through wine's
serial ports (COMn of the prefix linked to the simulator's pseudo-terminal):
readings of both channels in their integer, real and single forms, each
deliverable on its own port, and the reply time-out with a silent meter, a
reply without CR and a port that cannot be opened."""


import winetest

CRLF = b"\r\n"
QUERY = b"?RD\r"


def setUpModule():
    winetest.require_runtime()


class ReadingTest(winetest.WineTestCase):

    # simulator options, command, output
    CASES = [
        ((), ["ea", "0"], b"701"),
        ((), ["ea", "1"], b"123"),
        ((), ["ead", "0"], b"7.00999999999999979"),
        ((), ["ead", "1"], b"123"),
        ((), ["stdea", "0"], b"701"),
        ((), ["stdea", "1"], b"123"),
        ((), ["stdead", "0"], b"7.00999999999999979"),
        ((), ["stdeas", "0"], b"7.01000022888183594"),
        ((), ["stdeas", "1"], b"123"),
        ((), ["ea", "0.5"], b"701"),
        ((), ["ea", "4294967297"], b"123"),
        # a minus before the digits is the sign of the potential
        (("--ph", "12.3", "--mv", "-456"), ["ea", "1"], b"-456"),
        (("--ph", "12.3", "--mv", "-456"), ["stdeas", "1"], b"-456"),
        (("--ph", "12.3", "--mv", "-456"), ["ead", "0"], b"12.3000000000000007"),
        (("--ph", "0.07"), ["ea", "0"], b"7"),
        # millivolts with a half go to the even neighbour
        (("--raw", "MES 12.5 07.01"), ["ea", "1"], b"12"),
        (("--raw", "MES 13.5 07.01"), ["ea", "1"], b"14"),
        (("--raw", "MES 13.5 07.01"), ["ead", "1"], b"13.5"),
        # a real 9600-baud pace, and an LF after the CR that is never read
        (("--byte-delay-ms", "1.04", "--lf"), ["ea", "0"], b"701"),
        # noise inside the reply: damaged, no value (it read -12 before)
        (("--raw", "MES -1\\x0023 07.01"), ["ea", "1"], b"-777"),
        (("--raw", "MES \\x80-123 07.01"), ["ead", "0"], b"-777"),
    ]

    def test_readings(self):
        for options, args, out in self.CASES:
            with self.subTest(options=options, args=args):
                meter = self.meter(1, *options)
                result = winetest.run(1, args)
                meter.check_link()
                self.assertResult(result, out + CRLF, 0, " ".join(args))
                self.assertEqual(meter.sent(), QUERY, "bytes sent to the meter")
                self.assertEqual(meter.stop(), 0)

    def test_every_deliverable_reads_its_own_port(self):
        meters = {digit: self.meter(digit, "--ph", "%d.%d%d" % (digit, digit, digit),
                                    "--mv", str(100 * digit + digit))
                  for digit in winetest.PORT_DIGITS}
        for digit in winetest.PORT_DIGITS:
            with self.subTest(program=winetest.program_name(digit)):
                self.assertResult(winetest.run(digit, ["ea", "0"]),
                                  b"%d%d%d" % (digit, digit, digit) + CRLF, 0, "ea 0")
                self.assertResult(winetest.run(digit, ["stdead", "1"]),
                                  b"%d0%d" % (digit, digit) + CRLF, 0, "stdead 1")
        for digit, meter in meters.items():
            meter.check_link()
            self.assertEqual(meter.sent(), QUERY * 2, "queries seen by the meter on COM%d" % digit)


class NoAnswerTest(winetest.WineTestCase):

    # simulator options (None: no device at all), command, output
    CASES = [
        (("--silent",), ["ea", "0"], b"-77700"),
        (("--silent",), ["ea", "1"], b"-777"),
        (("--silent",), ["ead", "0"], b"-777"),
        (("--silent",), ["stdeas", "1"], b"-777"),
        (("--no-cr",), ["ea", "0"], b"-77700"),
        (None, ["ea", "0"], b"-77700"),
        (None, ["stdead", "1"], b"-777"),
    ]

    def test_reply_time_out(self):
        for options, args, out in self.CASES:
            with self.subTest(options=options, args=args):
                meter = self.meter(4, *options) if options is not None else self.no_device(4)
                result = winetest.run(4, args)
                self.assertResult(result, out + CRLF, 0, " ".join(args))
                self.assertAfterTimeout(result, " ".join(args))
                if options is not None:
                    self.assertEqual(meter.sent(), QUERY)
                    self.assertEqual(meter.stop(), 0)
                else:
                    meter.stop()

    def test_channel_without_a_meter_field(self):
        meter = self.meter(5)
        # ea on another channel answers at once and leaves the port alone (by
        # the wall clock: the one such check of this suite, see winetest) ...
        self.assertAtOnceByTheClock(5, ["ea", "2"], b"-777" + CRLF)
        self.assertEqual(meter.sent(), b"")
        # ... while ead opens it, sends nothing and waits for the time-out.
        result = winetest.run(5, ["ead", "-1"])
        self.assertResult(result, b"-777" + CRLF, 0, "ead -1")
        self.assertAfterTimeout(result, "ead -1")
        self.assertEqual(meter.sent(), b"")

    def test_line_sent_by_the_meter_on_its_own_ends_the_wait(self):
        # The meter speaks once the program has opened the port and set its
        # line; the reading stays -777, but it ends with the CR of that line.
        # It speaks well after the opening: after an exchange that did not
        # end cleanly, what comes before the query is dropped.
        meter = self.meter(5, "--silent", "--unsolicited", "MES +045 07.01\\r",
                           "--unsolicited-delay-ms", "150")
        self.assertAtOnce(5, ["ead", "2"], b"-777" + CRLF)
        self.assertEqual(meter.sent(), b"")


if __name__ == "__main__":
    winetest.main()
