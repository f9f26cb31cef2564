# SPDX-License-Identifier: MIT
"""The decimal mark of the regional settings under wine: with a French locale
the programs print "," in real results and accept only "," in numbers; the
failure report keeps its single-byte text whatever the locale."""

import re
import subprocess
import unittest

import winetest

CRLF = b"\r\n"
FRENCH = winetest.FRENCH


def french_locale_missing():
    """Why wine cannot take French regional settings here, or None."""
    try:
        names = subprocess.run(["locale", "-a"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               timeout=30).stdout.decode(errors="replace").split()
    except OSError as e:
        return "locale -a cannot run: %s" % e
    if not any(n.lower().replace("-", "") == "fr_fr.utf8" for n in names):
        return ("the host has no fr_FR.UTF-8 locale, which wine needs for French regional "
                "settings (scripts/install-deps.sh generates it)")
    return None


def setUpModule():
    winetest.require_runtime()
    why = french_locale_missing()
    if why:
        raise unittest.SkipTest(why)


def conversion_failure(testcase, out, digit, text):
    head = re.match(re.escape(b"Exception EConvertError dans le module %s \xe0 "
                              % winetest.program_name(digit).encode())
                    + rb"[0-9A-F]{8}" + re.escape(b".\n"), out)
    testcase.assertIsNotNone(head, "no report head in %r" % out[:120])
    return head.group(0) + b"'" + text + b"' n'est pas une valeur en virgule flottante correcte." + CRLF


class DecimalCommaTest(winetest.WineTestCase):

    # command, output under French settings, output under "C" (None: the
    # argument does not convert there)
    READINGS = [
        (["ead", "0"], b"7,00999999999999979", b"7.00999999999999979"),
        (["stdead", "0"], b"7,00999999999999979", b"7.00999999999999979"),
        (["stdeas", "0"], b"7,01000022888183594", b"7.01000022888183594"),
        (["ead", "1"], b"123", b"123"),
        (["ea", "0"], b"701", b"701"),
        (["ea", "0,5"], b"701", None),
        (["ea", "0.5"], None, b"701"),
        (["stdead", "1,000"], b"123", None),
    ]

    def test_readings_under_both_settings(self):
        meter = self.meter(3)
        for args, french, plain in self.READINGS:
            for locale, out in ((FRENCH, french), ("C", plain)):
                with self.subTest(locale=locale, args=args):
                    result = winetest.run(3, args, locale=locale)
                    if out is None:
                        out = conversion_failure(self, result.out, 3, args[1].encode())
                        self.assertResult(result, out, 1, " ".join(args))
                    else:
                        self.assertResult(result, out + CRLF, 0, " ".join(args))
        meter.check_link()

    # no meter involved: command, output under French settings
    ANSWERS = [
        (["nea", "0,5"], b"pH*100" + CRLF),
        (["nea", "0,6"], b"mV" + CRLF),
        (["nea", "1,000"], b"mV" + CRLF),
        (["nea", ","], b"pH*100" + CRLF),
        (["sad", "0", "7,5"], b"-777" + CRLF),
        (["rsad", "0"], b"-777" + CRLF),
        (["stdsas", "0", "3,0e38"], b"-777" + CRLF),
        (["detail"], b"pilote ex\xe9cutable pour pHm\xe8tre Tacussel LPH330T en Com3:, "
                     b"Halvorine, 26 nov 07" + CRLF),
    ]

    def test_answers_under_french_settings(self):
        for args, out in self.ANSWERS:
            with self.subTest(args=args):
                self.assertResult(winetest.run(3, args, locale=FRENCH), out, 0, " ".join(args))

    def test_a_point_does_not_convert_under_french_settings(self):
        for text in ("7.5", "0.5", "1e-3.5", "."):
            with self.subTest(text=text):
                result = winetest.run(3, ["nea", text], locale=FRENCH)
                self.assertResult(result, conversion_failure(self, result.out, 3, text.encode()), 1, text)

    def test_overflow_report_keeps_its_windows_1252_bytes(self):
        result = winetest.run(3, ["ead", "1e400"], locale=FRENCH)
        self.assertRegex(result.out, re.escape(b"Exception EOverflow dans le module kestrova_lph330t_3.exe \xe0 ")
                         + rb"[0-9A-F]{8}" + re.escape(b".\nD\xe9bordement en virgule flottante.\r\n") + b"$")
        self.assertEqual((result.rc, result.err), (1, b""))


if __name__ == "__main__":
    winetest.main()
