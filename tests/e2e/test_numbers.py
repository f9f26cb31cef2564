# SPDX-License-Identifier: MIT
"""Numbers end to end: real results as the program prints them, the numbers
it accepts on its command line, the decimal separator of the user's locale,
and the failure report of a run that cannot go on."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import harness

REPORT = re.compile(
    rb"\AException (\w+) dans le module (kestrova_lph330t_\d) \xe0 ([0-9A-F]{8})\.\n(.*)\r\n\Z",
    re.S)
CONVERT = b"'%s' n'est pas une valeur en virgule flottante correcte."
INVALID_OP = b"Op\xe9ration en virgule flottante incorrecte."
OVERFLOW = b"D\xe9bordement en virgule flottante."


def french_locale_available():
    names = subprocess.run(["locale", "-a"], capture_output=True).stdout.lower().split()
    return b"fr_fr.utf8" in names


class RealResultsTest(harness.E2ETestCase):

    def test_readings_print_18_significant_digits(self):
        cases = [("7.01", b"7.00999999999999979", b"7.01000022888183594"),
                 ("4.01", b"4.00999999999999979", b"4.01000022888183594"),
                 ("6.86", b"6.86000000000000032", b"6.8600001335144043"),
                 ("9.18", b"9.17999999999999972", b"9.18000030517578125"),
                 ("10.04", b"10.0399999999999992", b"10.0399999618530273"),
                 ("7.00", b"7", b"7"),
                 ("0.50", b"0.5", b"0.5")]
        for ph, ead, stdeas in cases:
            with self.subTest(ph=ph), self.meter("--ph", ph) as m:
                self.assertResult(harness.run(["ead", "0"], m.device), ead + b"\r\n")
                self.assertResult(harness.run(["stdeas", "0"], m.device), stdeas + b"\r\n")

    def test_no_value_prints_as_a_whole_number(self):
        self.assertResult(harness.run(["ead", "0"]), b"-777\r\n")
        self.assertResult(harness.run(["rsad", "0"]), b"-777\r\n")


class FailureReportTest(harness.E2ETestCase):

    def assertReport(self, result, kind, message, digit=1):
        self.assertEqual(result.rc, 1, result.out)
        self.assertEqual(result.err, b"")
        m = REPORT.match(result.out)
        self.assertIsNotNone(m, result.out)
        self.assertEqual(m.group(1, 2, 4), (kind, b"kestrova_lph330t_%d" % digit, message))

    def test_arguments_that_are_not_numbers(self):
        # (An empty argument cannot be given: on Linux it vanishes from the
        # command line, as an empty pair of quotes does.)
        texts = ["x", " ", "-", "+", "E5", "- 1", "--1", "0x10", "1 E5", "INF", "NAN",
                 "1,5", "7.5.1", "1\t", "1e4999", "1E5000", "1e-5000"]
        for text in texts:
            with self.subTest(text=text):
                self.assertReport(harness.run(["ea", text]), b"EConvertError",
                                  CONVERT % text.encode())

    def test_numbers_that_overflow(self):
        for text in ["1e400", "2e308", "-1e400", "1.7976931348623159e308"]:
            with self.subTest(text=text):
                self.assertReport(harness.run(["nea", text]), b"EOverflow", OVERFLOW)

    def test_numbers_that_cannot_be_rounded(self):
        for text in ["1e19", "9223372036854775807", "-9.3e18"]:
            with self.subTest(text=text):
                self.assertReport(harness.run(["nea", text]), b"EInvalidOp", INVALID_OP)

    def test_numbers_that_convert(self):
        # (text, what nea prints for the channel it rounds to)
        cases = [("+1", b"mV"), (" -0.4 ", b"pH*100"), ("1e+0", b"mV"), ("1E0000", b"mV"),
                 ("1e-0499", b"pH*100"), (".", b"pH*100"), (".E5", b"pH*100"),
                 ("-.", b"pH*100"), ("5.", b""), (".5", b"pH*100"), ("1e", b"mV"),
                 ("1E+", b"mV"), ("1e-400", b"pH*100"), ("1.7976931348623158e308", None),
                 ("-9223372036854775808", b"pH*100"), ("4294967297", b"mV")]
        for text, name in cases:
            with self.subTest(text=text):
                r = harness.run(["nea", text])
                if name is None:
                    # Converts, then cannot be rounded to a channel.
                    self.assertReport(r, b"EInvalidOp", INVALID_OP)
                else:
                    self.assertResult(r, name + b"\r\n")

    def test_the_third_argument_is_converted_too(self):
        self.assertReport(harness.run(["ea", "1", "x"]), b"EConvertError", CONVERT % b"x")
        self.assertReport(harness.run(["zz", "x"]), b"EConvertError", CONVERT % b"x")
        self.assertResult(harness.run(["nea", "1", "2", "x"]), b"mV\r\n")

    def test_the_report_names_its_own_program(self):
        for digit in (1, 3, 4, 5):
            with self.subTest(digit=digit):
                self.assertReport(harness.run(["titre", "?"], digit=digit), b"EConvertError",
                                  CONVERT % b"?", digit)

    def test_a_long_argument_cuts_the_report_at_1024_bytes(self):
        argument = "9" * 600 + "x" + "8" * 1399  # 2000 bytes, not a number
        r = harness.run(["ea", argument])
        self.assertEqual(r.rc, 1)
        self.assertEqual(len(r.out), 1024 + 2)
        self.assertTrue(r.out.endswith(b"\r\n"))
        first, second = r.out[:-2].split(b"\n", 1)
        self.assertTrue(first.startswith(b"Exception EConvertError dans le module "))
        self.assertEqual(second, (b"'" + argument.encode())[:len(second)])

    def test_a_report_is_two_lines(self):
        r = harness.run(["ea", "x"])
        self.assertEqual(r.out.count(b"\n"), 2)
        self.assertEqual(r.out.count(b"\r"), 1)
        self.assertTrue(r.out.endswith(b".\r\n"))


class DecimalSeparatorTest(harness.E2ETestCase):

    def setUp(self):
        if not french_locale_available():
            self.skipTest("the fr_FR.UTF-8 locale is not generated on this machine "
                          "(scripts/install-deps.sh generates it)")

    def test_a_french_locale_writes_and_reads_a_comma(self):
        with self.meter("--ph", "7.01") as m:
            for env in ({"LC_ALL": "fr_FR.UTF-8"}, {"LC_ALL": "", "LANG": "fr_FR.UTF-8"},
                        {"LC_ALL": "", "LC_NUMERIC": "fr_FR.UTF-8"}):
                with self.subTest(env=env):
                    self.assertResult(harness.run(["ead", "0"], m.device, extra_env=env),
                                      b"7,00999999999999979\r\n")
                    self.assertResult(harness.run(["ea", "0,5"], m.device, extra_env=env),
                                      b"701\r\n")
                    self.assertResult(harness.run(["nea", "1,000"], m.device, extra_env=env),
                                      b"mV\r\n")
                    r = harness.run(["ea", "0.5"], m.device, extra_env=env)
                    self.assertEqual(r.rc, 1)
                    self.assertTrue(r.out.endswith(b"\n" + CONVERT % b"0.5" + b"\r\n"), r.out)

    def test_the_numeric_category_decides(self):
        env = {"LC_ALL": "", "LANG": "fr_FR.UTF-8", "LC_NUMERIC": "C"}
        self.assertResult(harness.run(["nea", "0.6"], extra_env=env), b"mV\r\n")
        r = harness.run(["nea", "1,000"], extra_env=env)
        self.assertEqual(r.rc, 1)
        self.assertTrue(r.out.endswith(b"\n" + CONVERT % b"1,000" + b"\r\n"), r.out)

    def test_an_unknown_locale_gives_a_point(self):
        env = {"LC_ALL": "xx_YY.UTF-8"}
        self.assertResult(harness.run(["nea", "0.6"], extra_env=env), b"mV\r\n")


# What the C library itself answers for an environment: the decimal point of
# the numeric locale that setlocale selects, or "." when it selects none.
ORACLE = """
import locale, sys
try:
    locale.setlocale(locale.LC_NUMERIC, "")
    point = locale.localeconv()["decimal_point"]
except locale.Error:
    point = "."
sys.stdout.buffer.write(point.encode("utf-8", "surrogateescape"))
"""


def library_decimal_point(env):
    return subprocess.run([sys.executable, "-c", ORACLE], env=harness.driver_env({}, env),
                          stdout=subprocess.PIPE, check=True).stdout


# Locales of our own, compiled into a directory that LOCPATH names: French in
# everything but the decimal point.
FIXTURE_LOCALES = {"xx_TB.UTF-8": "<U066B>",  # ARABIC DECIMAL SEPARATOR, two bytes in UTF-8
                   "xx_SC.UTF-8": "<U003B>"}  # ";", a one-byte mark that is neither . nor ,


class LocaleSettingsTest(harness.E2ETestCase):
    """The mark under every way of naming a locale, against the C library's own
    answer for the same environment, in the exact bytes of a real result."""

    @classmethod
    def setUpClass(cls):
        cls.locpath = None
        if not (shutil.which("localedef") and os.path.exists("/usr/share/i18n/locales/fr_FR")):
            return
        cls.locpath = tempfile.mkdtemp(prefix="kestrova-locales-")
        categories = ["LC_CTYPE", "LC_COLLATE", "LC_TIME", "LC_MONETARY", "LC_MESSAGES",
                      "LC_PAPER", "LC_NAME", "LC_ADDRESS", "LC_TELEPHONE", "LC_MEASUREMENT",
                      "LC_IDENTIFICATION"]
        for name, point in FIXTURE_LOCALES.items():
            source = os.path.join(cls.locpath, name + ".def")
            with open(source, "w") as f:
                for category in categories:
                    f.write('%s\ncopy "fr_FR"\nEND %s\n' % (category, category))
                f.write('LC_NUMERIC\ndecimal_point "%s"\nthousands_sep ""\ngrouping -1\n'
                        "END LC_NUMERIC\n" % point)
            subprocess.run(["localedef", "-c", "-i", source, "-f", "UTF-8",
                            os.path.join(cls.locpath, name)], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        if cls.locpath:
            shutil.rmtree(cls.locpath, ignore_errors=True)

    def check(self, settings, expected=None):
        """ead 0 on a meter showing 7.01 prints 7, the mark, then the fraction."""
        want = library_decimal_point(settings)
        mark = want if len(want) == 1 else b"."
        if expected is not None:
            self.assertEqual(mark, expected, "the C library's answer for %r" % settings)
        self.assertResult(harness.run(["ead", "0"], self.device, extra_env=settings),
                          b"7" + mark + b"00999999999999979\r\n")

    def test_precedence_and_names(self):
        french = french_locale_available()
        # (settings, the mark where fr_FR.UTF-8 is generated); LC_ALL="" is unset.
        cases = [({"LC_ALL": ""}, b"."),
                 ({"LC_ALL": "fr_FR.UTF-8"}, b","),
                 ({"LC_ALL": "", "LC_NUMERIC": "fr_FR.UTF-8"}, b","),
                 ({"LC_ALL": "", "LANG": "fr_FR.UTF-8"}, b","),
                 ({"LC_ALL": "fr_FR.UTF-8", "LC_NUMERIC": "C", "LANG": "C"}, b","),
                 ({"LC_ALL": "", "LC_NUMERIC": "C", "LANG": "fr_FR.UTF-8"}, b"."),
                 ({"LC_ALL": "", "LC_NUMERIC": "", "LANG": "fr_FR.UTF-8"}, b","),
                 ({"LC_ALL": "C", "LANG": "fr_FR.UTF-8"}, b"."),
                 ({"LC_ALL": "POSIX", "LANG": "fr_FR.UTF-8"}, b"."),
                 # The character set as written or normalised, and names the
                 # archive does not hold as they stand.
                 ({"LC_ALL": "fr_FR.utf8"}, b","),
                 ({"LC_ALL": "fr_FR.UTF8"}, b","),
                 ({"LC_ALL": "fr_FR.utf-8@euro"}, None),
                 ({"LC_ALL": "fr_FR"}, None),
                 ({"LC_ALL": "french"}, None),
                 ({"LC_ALL": "fr_FR.ISO-8859-1"}, None),
                 ({"LC_ALL": "C.UTF-8"}, b"."),
                 # Locales that do not exist, and names the library refuses.
                 ({"LC_ALL": "xx_YY.UTF-8"}, b"."),
                 ({"LC_ALL": "", "LANG": "xx_YY.UTF-8"}, b"."),
                 ({"LC_ALL": ".."}, b"."),
                 ({"LC_ALL": "../fr_FR.UTF-8"}, b"."),
                 ({"LC_ALL": "x" * 300}, b".")]
        with self.meter("--ph", "7.01") as m:
            self.device = m.device
            for settings, expected in cases:
                with self.subTest(settings=settings):
                    if not french and expected == b",":
                        expected = None
                    self.check(settings, expected)

    def test_locales_of_a_directory(self):
        if not self.locpath:
            self.skipTest("no localedef or no fr_FR locale source (package locales)")
        cases = [({"LC_ALL": "xx_TB.UTF-8"}, b"."),  # a two-byte decimal point
                 ({"LC_ALL": "xx_SC.UTF-8"}, b";"),
                 ({"LC_ALL": "", "LANG": "xx_SC.UTF-8"}, b";"),
                 ({"LC_ALL": "", "LC_NUMERIC": "xx_TB.UTF-8", "LANG": "xx_SC.UTF-8"}, b"."),
                 # With LOCPATH the archive is not looked at.
                 ({"LC_ALL": "fr_FR.UTF-8"}, None),
                 ({"LC_ALL": "xx_YY.UTF-8"}, b".")]
        with self.meter("--ph", "7.01") as m:
            self.device = m.device
            for settings, expected in cases:
                settings = dict(settings, LOCPATH=self.locpath)
                with self.subTest(settings=settings):
                    self.check(settings, expected)
        # Read both ways: the argument with the locale's mark converts.
        r = harness.run(["nea", "0;6"], extra_env={"LC_ALL": "xx_SC.UTF-8",
                                                   "LOCPATH": self.locpath})
        self.assertResult(r, b"mV\r\n")


@unittest.skipUnless(shutil.which("strace"), "strace is not installed")
class LookupOnDemandTest(harness.E2ETestCase):
    """The locale is read only by a run that meets a place for the mark (an
    argument with something after its digits, a result with a fraction), and
    then once."""

    def locale_files_opened(self, args, device=harness.NO_DEVICE):
        with tempfile.TemporaryDirectory() as scratch:
            trace = os.path.join(scratch, "trace")
            env = harness.driver_env({1: device}, {"LC_ALL": "", "LANG": "fr_FR.UTF-8"})
            subprocess.run(["strace", "-f", "-qq", "-e", "trace=open,openat", "-o", trace,
                            harness.program(1)] + args, env=env, stdout=subprocess.DEVNULL,
                           check=False, timeout=15)
            with open(trace) as f:
                return [line for line in f if "/locale" in line]

    def test_whole_numbers_need_no_lookup(self):
        with self.meter("--ph", "7.01") as m:
            for args in (["titre"], ["detail", "3"], ["ea", "0"], ["ea", "-1"], ["nea", "+1"],
                         ["sad", "0", "5"], ["ead", "7"], ["zz"], []):
                with self.subTest(args=args):
                    self.assertEqual(self.locale_files_opened(args, m.device), [])

    def test_a_place_for_the_mark_reads_the_locale_once(self):
        if not french_locale_available():
            self.skipTest("the fr_FR.UTF-8 locale is not generated on this machine")
        with self.meter("--ph", "7.01") as m:
            for args in (["nea", "1e0"], ["nea", "0,5"], ["nea", "x"], ["ead", "0"],
                         ["sad", "0,5", "2,5"], ["ead", "1e0"]):
                with self.subTest(args=args):
                    opened = self.locale_files_opened(args, m.device)
                    self.assertEqual(len(opened), 1, opened)
                    self.assertIn("locale-archive", opened[0])


if __name__ == "__main__":
    harness.main()
