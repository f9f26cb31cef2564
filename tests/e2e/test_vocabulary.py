# SPDX-License-Identifier: MIT
"""All 37 command words end to end: what each prints with the default
numbers and with a real channel, and which numbers each row rounds or
narrows, seen through the failures that huge numbers cause."""

import re

import harness

TITLE = b"LPH330T en Com%d:"
DESCRIPTION = (b"pilote ex\xe9cutable pour pHm\xe8tre Tacussel LPH330T en Com%d:, "
               b"Halvorine, 26 nov 07")

# Word -> (default numbers, channel 0, channel 1); the meter shows pH 7.01 and
# -123 mV. None stands for the build's title or description.
NA = b"-777"
PLAIN = {
    "ea":     (NA, b"701", b"-123"),
    "nea":    (b"", b"pH*100", b"mV"),
    "ead":    (NA, b"7.00999999999999979", b"-123"),
    "nead":   (b"", b"pH", b"mV"),
    "sa":     (NA, NA, NA),
    "nsa":    (b"", b"", b""),
    "rsa":    (NA, NA, NA),
    "sad":    (NA, NA, NA),
    "nsad":   (b"", b"", b""),
    "rsad":   (NA, NA, NA),
    "eb":     (NA, NA, NA),
    "neb":    (b"", b"", b""),
    "sb":     (NA, NA, NA),
    "nsb":    (b"", b"", b""),
    "rsb":    (NA, NA, NA),
    "titre":  (TITLE, TITLE, TITLE),
    "detail": (DESCRIPTION, DESCRIPTION, DESCRIPTION),
}
# Each "std" word prints what its plain word prints; the three single-valued
# ones print the single nearest to the plain word's real.
TABLE = dict(PLAIN)
TABLE.update({"std" + word: lines for word, lines in PLAIN.items()})
TABLE.update({
    "stdeas":  (NA, b"7.01000022888183594", b"-123"),
    "stdsas":  (NA, NA, NA),
    "stdrsas": (NA, NA, NA),
})

READERS = {"ea", "ead", "stdea", "stdead", "stdeas"}
NO_NUMBERS = {"titre", "detail", "stdtitre", "stddetail"}
ROUND_SECOND = {"sa", "sb", "stdsa", "stdsb"}
NARROW_SECOND = {"stdsas"}

REPORT = re.compile(
    rb"\AException (\w+) dans le module kestrova_lph330t_(\d) \xe0 [0-9A-F]{8}\.\n(.*)\r\n\Z",
    re.S)
MESSAGES = {
    b"EInvalidOp": b"Op\xe9ration en virgule flottante incorrecte.",
    b"EOverflow": b"D\xe9bordement en virgule flottante.",
}


def line(expected, digit):
    return (expected % digit if b"%d" in expected else expected) + b"\r\n"


class VocabularyTest(harness.E2ETestCase):

    def assertFailure(self, result, kind, digit=1):
        self.assertEqual(result.rc, 1, result.out)
        m = REPORT.match(result.out)
        self.assertIsNotNone(m, result.out)
        self.assertEqual((m.group(1), int(m.group(2)), m.group(3)),
                         (kind, digit, MESSAGES[kind]))

    def test_a_word_one_letter_off_prints_nothing(self):
        for word in TABLE:
            with self.subTest(word=word):
                r = harness.run([word[:-1] + "#", "0"])
                self.assertResult(r, b"")

    def test_every_word_with_the_default_numbers(self):
        # Channel 11: no meter is asked; the readings of ead wait the time-out.
        with self.meter() as m:
            for word, (default, _, _) in TABLE.items():
                with self.subTest(word=word):
                    r = harness.run([word], m.device)
                    self.assertResult(r, line(default, 1))
                    if word in ("ead", "stdead", "stdeas"):
                        self.assertAfterTimeout(r)
                    else:
                        self.assertPrompt(r)
            self.assertEqual(m.sent(), b"")

    def test_every_word_on_channels_0_and_1(self):
        with self.meter("--ph", "7.01", "--mv", "-123") as m:
            for word, (_, ch0, ch1) in TABLE.items():
                for channel, expected in (("0", ch0), ("1", ch1)):
                    with self.subTest(word=word, channel=channel):
                        before = len(m.sent())
                        self.assertResult(harness.run([word, channel, "5"], m.device),
                                          line(expected, 1))
                        queried = m.sent()[before:]
                        self.assertEqual(queried, b"?RD\r" if word in READERS else b"")

    def test_a_huge_first_number(self):
        # Every row but the four without numbers rounds the channel and fails.
        for word, (_, ch0, _) in TABLE.items():
            with self.subTest(word=word):
                r = harness.run([word, "1e300"])
                if word in NO_NUMBERS:
                    self.assertResult(r, line(ch0, 1))
                else:
                    self.assertFailure(r, b"EInvalidOp")

    def test_a_huge_second_number(self):
        # Only the rows that pass an integer value round it; stdsas narrows it
        # to a single; the others pass it on unrounded or not at all.
        with self.meter("--ph", "7.01", "--mv", "-123") as m:
            for word, (_, ch0, _) in TABLE.items():
                with self.subTest(word=word):
                    r = harness.run([word, "0", "1e300"], m.device)
                    if word in ROUND_SECOND:
                        self.assertFailure(r, b"EInvalidOp")
                    elif word in NARROW_SECOND:
                        self.assertFailure(r, b"EOverflow")
                    else:
                        self.assertResult(r, line(ch0, 1))

    def test_both_numbers_huge(self):
        # stdsas narrows its value before it rounds the channel.
        self.assertFailure(harness.run(["stdsas", "1e300", "1e300"]), b"EOverflow")
        self.assertFailure(harness.run(["stdsa", "1e300", "1e300"]), b"EInvalidOp")

    def test_the_single_value_of_stdsas(self):
        cases = [("3.0e38", None), ("3.4028234663852886e38", None), ("3.5e38", b"EOverflow"),
                 ("-3.5e38", b"EOverflow"), ("1e-50", None), ("1e300", b"EOverflow")]
        for value, failure in cases:
            with self.subTest(value=value):
                r = harness.run(["stdsas", "0", value])
                if failure:
                    self.assertFailure(r, failure)
                else:
                    self.assertResult(r, b"-777\r\n")

    def test_channel_names_go_through_rounding(self):
        cases = [("0.5", b"pH*100"), ("0.6", b"mV"), ("1.5", b""), ("-0.5", b"pH*100"),
                 ("4294967296", b"pH*100"), ("4294967297", b"mV"), ("4294967295", b""),
                 ("-1", b""), ("2", b""), ("11", b"")]
        for value, name in cases:
            for word in ("nea", "stdnea"):
                with self.subTest(word=word, value=value):
                    self.assertResult(harness.run([word, value]), name + b"\r\n")
        self.assertResult(harness.run(["nead", "0.5"]), b"pH\r\n")
        self.assertResult(harness.run(["stdnead", "1"]), b"mV\r\n")

    def test_titles_and_descriptions_of_every_deliverable(self):
        for digit in (1, 3, 4, 5):
            for word, text in (("titre", TITLE), ("detail", DESCRIPTION),
                               ("stdtitre", TITLE), ("stddetail", DESCRIPTION)):
                with self.subTest(digit=digit, word=word):
                    self.assertResult(harness.run([word], digit=digit), text % digit + b"\r\n")

    def test_a_word_without_numbers_still_converts_them(self):
        r = harness.run(["titre", "x"])
        self.assertEqual(r.rc, 1)
        self.assertTrue(r.out.startswith(b"Exception EConvertError dans le module "), r.out)
        self.assertTrue(r.out.endswith(
            b"\n'x' n'est pas une valeur en virgule flottante correcte.\r\n"), r.out)


if __name__ == "__main__":
    harness.main()
