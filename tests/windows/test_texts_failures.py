# SPDX-License-Identifier: MIT
"""The Windows programs under wine, with no meter involved: the per-port
titles and descriptions as exact Windows-1252 bytes, the fixed answers, the
failure reports with the ".exe" module name, and the exit codes."""

import re

import winetest

CRLF = b"\r\n"


def title(digit):
    return b"LPH330T en Com%d:" % digit


def description(digit):
    return (b"pilote ex\xe9cutable pour pHm\xe8tre Tacussel LPH330T en Com%d:, Halvorine, 26 nov 07"
            % digit)


def conversion_message(text):
    return b"'" + text + b"' n'est pas une valeur en virgule flottante correcte"


INVALID_OP = b"Op\xe9ration en virgule flottante incorrecte"
OVERFLOW = b"D\xe9bordement en virgule flottante"


def report_head(kind, digit):
    """The report's first line as a pattern: the code position varies."""
    return (re.escape(b"Exception " + kind + b" dans le module " + winetest.program_name(digit).encode()
                      + b" \xe0 ") + rb"([0-9A-F]{8})" + re.escape(b".\n"))


def expected_report(testcase, out, kind, digit, message):
    """The exact report bytes that `out` must be: the first line with the
    position `out` shows, the message and its period, cut at 1024 bytes,
    then CR LF."""
    m = re.match(report_head(kind, digit), out)
    testcase.assertIsNotNone(m, "no report head for %s in %r" % (kind.decode(), out[:120]))
    return (m.group(0) + message + b".")[:1024] + CRLF


def setUpModule():
    winetest.require_runtime()


class TextsTest(winetest.WineTestCase):

    def test_title_and_description_of_every_deliverable(self):
        for digit in winetest.PORT_DIGITS:
            for words, text in ((("titre",), title(digit)), (("stdtitre",), title(digit)),
                                (("detail",), description(digit)), (("stddetail",), description(digit)),
                                # they round no number, so a huge one changes nothing
                                (("titre", "1e300", "1e300"), title(digit)),
                                (("stddetail", "1e300"), description(digit))):
                with self.subTest(program=winetest.program_name(digit), args=words):
                    self.assertResult(winetest.run(digit, words), text + CRLF, 0, " ".join(words))


class AnswersTest(winetest.WineTestCase):
    """Fixed answers and channel names; numbers pass through the 64-bit
    rounding and the low 32 bits on this platform."""

    CASES = [
        ([], b""),
        (["EA", "0"], b""),
        (["ea0"], b""),
        (["titrex"], b""),
        (["nea"], CRLF),
        (["nea", "0"], b"pH*100" + CRLF),
        (["nea", "1"], b"mV" + CRLF),
        (["nead", "0"], b"pH" + CRLF),
        (["stdnea", "0"], b"pH*100" + CRLF),
        (["stdnead", "1"], b"mV" + CRLF),
        (["nea", "0.5"], b"pH*100" + CRLF),
        (["nea", "0.6"], b"mV" + CRLF),
        (["nea", "1.5"], CRLF),
        (["nea", "4294967296"], b"pH*100" + CRLF),
        (["nea", "4294967297"], b"mV" + CRLF),
        (["nea", "4294967295"], CRLF),
        (["nea", "-9223372036854775808"], b"pH*100" + CRLF),
        (["nea", "1", "2", "x"], b"mV" + CRLF),
        (["ea"], b"-777" + CRLF),
        (["ea", "2"], b"-777" + CRLF),
        (["ea", "-1"], b"-777" + CRLF),
        (["sa", "0", "5"], b"-777" + CRLF),
        (["sad", "0", "1e300"], b"-777" + CRLF),
        (["rsad", "0"], b"-777" + CRLF),
        (["stdsas", "0", "3.0e38"], b"-777" + CRLF),
        (["stdsas", "0", "1e-50"], b"-777" + CRLF),
        (["stdrsas", "0"], b"-777" + CRLF),
        (["stdsad", "0", "1e300"], b"-777" + CRLF),
        (["nsad", "0"], CRLF),
        (["stdnsb", "0"], CRLF),
    ]

    def test_answers_and_exit_code_zero(self):
        for args, out in self.CASES:
            with self.subTest(args=args):
                self.assertResult(winetest.run(3, args), out, 0, " ".join(args))


class FailureReportTest(winetest.WineTestCase):
    """A failure writes the report on standard output (never a debugger or a
    crash dialog under wine) and ends with exit code 1."""

    CASES = [
        # digit, arguments, kind, message
        (1, ["titre", "x"], b"EConvertError", conversion_message(b"x")),
        (3, ["ea", "1", "x"], b"EConvertError", conversion_message(b"x")),
        (4, ["zz", "1,5"], b"EConvertError", conversion_message(b"1,5")),
        (5, ["ea", "1e4999"], b"EConvertError", conversion_message(b"1e4999")),
        (1, ["ea", "1E5000"], b"EConvertError", conversion_message(b"1E5000")),
        (3, ["ead", "1e400"], b"EOverflow", OVERFLOW),
        (4, ["ea", "1.7976931348623159e308"], b"EOverflow", OVERFLOW),
        (5, ["stdsas", "0", "1e300"], b"EOverflow", OVERFLOW),
        (1, ["stdsas", "1e300", "1e300"], b"EOverflow", OVERFLOW),
        (3, ["ea", "1e19"], b"EInvalidOp", INVALID_OP),
        (4, ["nea", "9223372036854775807"], b"EInvalidOp", INVALID_OP),
        (5, ["sa", "0", "1e300"], b"EInvalidOp", INVALID_OP),
        (1, ["stdsb", "0", "1e300"], b"EInvalidOp", INVALID_OP),
    ]

    def test_reports_and_exit_code_one(self):
        for digit, args, kind, message in self.CASES:
            with self.subTest(program=winetest.program_name(digit), args=args):
                result = winetest.run(digit, args)
                expected = expected_report(self, result.out, kind, digit, message)
                self.assertResult(result, expected, 1, " ".join(args))
                # Two lines: the first ends in a lone LF, the second in CR LF.
                self.assertEqual(result.out.count(b"\n"), 2)
                self.assertNotIn(b"\r\n", result.out[:-2])

    def test_report_of_a_long_argument_is_cut_at_1024_bytes(self):
        for length in (2000, 894, 895, 896):
            text = b"x" * length
            with self.subTest(length=length):
                result = winetest.run(1, ["ea", text.decode()])
                expected = expected_report(self, result.out, b"EConvertError", 1,
                                           conversion_message(text))
                self.assertResult(result, expected, 1, "ea x*%d" % length)
                head = len(b"Exception EConvertError dans le module kestrova_lph330t_1.exe \xe0 "
                           b"01234567.\n")
                full = head + len(conversion_message(text)) + 1
                self.assertEqual(len(result.out), min(full, 1024) + 2)


if __name__ == "__main__":
    winetest.main()
