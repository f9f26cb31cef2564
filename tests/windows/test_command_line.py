# SPDX-License-Identifier: MIT
"""The splitting of the command line, as the Windows programs receive it:
exact command-line strings handed over by CreateProcessA (through our
launcher), with quotes, empty quote pairs, tabs and control bytes, bytes
above 0x7F and runs longer than a word may be."""

import re

import winetest

CRLF = b"\r\n"
TITLE = b"LPH330T en Com1:" + CRLF


class Report:
    """An expected failure report for a conversion failure of `text`."""

    def __init__(self, text):
        self.text = text

    def expected(self, out):
        head = re.match(re.escape(b"Exception EConvertError dans le module kestrova_lph330t_1.exe \xe0 ")
                        + rb"[0-9A-F]{8}" + re.escape(b".\n"), out)
        if head is None:
            return None
        body = b"'" + self.text + b"' n'est pas une valeur en virgule flottante correcte."
        return (head.group(0) + body)[:1024] + CRLF


# Word 0 is never used: it need not name the program, which the failure
# report takes from the module file name instead.
CASES = [
    # name, command line, output (bytes or Report), exit code
    ("single spaces", b"driver nea 1", b"mV" + CRLF, 0),
    ("tabs and several spaces", b"driver\tnea \t  1\t", b"mV" + CRLF, 0),
    ("control bytes as blanks", b"driver\x01\x02nea\x1f\x0b\x0c\r\n0\x7f", Report(b"0\x7f"), 1),
    ("control bytes before the word", b"driver\x1e\x1d\x01nea\x10\x081", b"mV" + CRLF, 0),
    ("DEL is no blank", b"driver nea\x7f 1", b"", 0),
    ("no argument", b"driver", b"", 0),
    ("only blanks after word 0", b"driver \t\x01 ", b"", 0),
    ("empty command line", b"", b"", 0),
    ("quoted 1 and a space converts", b'driver nea "1 "', b"mV" + CRLF, 0),
    ("quoted spaces around 1 convert", b'driver nea " 1  "', b"mV" + CRLF, 0),
    ("tab inside the quotes fails", b'driver nea "1\t"', Report(b"1\t"), 1),
    ("quotes inside a word", b'driver nea a"b c"d', Report(b"ab cd"), 1),
    ("quoted command word", b'driver "ne"a 1', b"mV" + CRLF, 0),
    ("empty pair before an argument", b'driver nea "" 1', b"mV" + CRLF, 0),
    ("empty pairs before the command word", b'driver "" ""nea 1', b"mV" + CRLF, 0),
    ("empty pair glued to a number", b'driver nea ""1', b"mV" + CRLF, 0),
    ("empty pair at the end", b'driver nea 1 ""', b"mV" + CRLF, 0),
    ("empty pair in the middle of a word", b'driver nea 1""x', Report(b"1x"), 1),
    ("quote open to the end", b'driver nea "1   ', b"mV" + CRLF, 0),
    ("quote open to the end, with text", b'driver titre "1 x', Report(b"1 x"), 1),
    ("quote opening at the very end", b'driver titre "', TITLE, 0),
    ("backslash is an ordinary byte", b'driver nea \\"1\\"', Report(b"\\1\\"), 1),
    ("backslash before a closing quote", b'driver nea "1\\" 0', Report(b"1\\"), 1),
    ("quoted program path", b'"C:\\Program Files\\k.exe" titre', TITLE, 0),
    ("quoted program path with text glued on", b'"C:\\Program Files\\k.exe"titre', b"", 0),
    ("fourth argument ignored", b"driver nea 1 2 x", b"mV" + CRLF, 0),
    ("third argument converted", b"driver nea 1 x", Report(b"x"), 1),
    ("bytes above 0x7F pass unchanged", b"driver titre \xe9\x80\x81\xa0\xff", Report(b"\xe9\x80\x81\xa0\xff"), 1),
    ("upper-case word", b"driver EA 0", b"", 0),
]

RUN = 5000
LETTERS = b"".join(b"%c" % (0x61 + i % 26) for i in range(RUN))
# Argument 2 (the first 4096 bytes) converts; argument 3 (the other 904) does
# not, and its report quotes it whole: a cut anywhere else would show other
# bytes.
ARGUMENT2 = b"0" * 4095 + b"1"
ARGUMENT3 = b"y" + b"0" * 902 + b"z"

# The runs of the long-run tests below, by name.
LONG_CASES = [
    ("digits then letters", b"driver titre " + ARGUMENT2 + ARGUMENT3, Report(ARGUMENT3), 1),
    ("zeros", b"driver titre " + b"0" * RUN, TITLE, 0),
    ("letters", b"driver titre " + LETTERS, Report(LETTERS[:4096]), 1),
    ("4096 zeros and 1", b"driver nea " + b"0" * 4095 + b"1 2", b"mV" + CRLF, 0),
    ("4097 zeros and 1", b"driver nea " + b"0" * 4096 + b"1 2", b"pH*100" + CRLF, 0),
]
# The launcher's own check: one run that the batch relays as a plain run does.
RELAYED = ("relayed detail", b"x detail")


class SplittingTest(winetest.WineTestCase):
    """Every command line of the tables goes through one start of the
    launcher (winetest.launch_batch), made once for the class; each test
    judges its own runs of it."""

    results = None

    @classmethod
    def setUpClass(cls):
        lines = [command_line for _, command_line, _, _ in CASES + LONG_CASES] + [RELAYED[1]]
        names = [name for name, _, _, _ in CASES + LONG_CASES] + [RELAYED[0]]
        cls.results = dict(zip(names, winetest.launch_batch([(1, line) for line in lines])))

    def check(self, name, expected, rc):
        result = self.results[name]
        if isinstance(expected, Report):
            want = expected.expected(result.out)
            self.assertIsNotNone(want, "%s: no report head in %r" % (name, result.out[:120]))
            expected = want
        self.assertResult(result, expected, rc, name)

    def check_long(self, name):
        (case,) = [c for c in LONG_CASES if c[0] == name]
        self.check(name, case[2], case[3])

    def test_splitting(self):
        for name, _, expected, rc in CASES:
            with self.subTest(name):
                self.check(name, expected, rc)

    def test_a_5000_byte_run_is_two_arguments_of_4096_and_904_bytes(self):
        self.assertEqual(len(ARGUMENT2 + ARGUMENT3), RUN)
        self.check_long("digits then letters")

    def test_a_5000_byte_run_of_zeros_converts_twice(self):
        self.check_long("zeros")

    def test_a_5000_byte_run_of_letters_fails_with_its_first_4096_bytes_cut_in_the_report(self):
        self.check_long("letters")

    def test_a_word_of_exactly_4096_bytes_followed_by_a_blank(self):
        self.check_long("4096 zeros and 1")
        self.check_long("4097 zeros and 1")

    def test_launcher_relays_exit_code_and_bytes(self):
        # The launcher itself: what it relays, a run at a time or in a batch,
        # is what the program wrote.
        direct = winetest.run(1, ["detail"])
        launched = winetest.launch(1, b"x detail")
        self.assertEqual((launched.out, launched.rc), (direct.out, direct.rc))
        self.assertEqual(launched.err, b"")
        batched = self.results[RELAYED[0]]
        self.assertEqual((batched.out, batched.rc, batched.err), (direct.out, direct.rc, b""))


def setUpModule():
    winetest.require_runtime()


if __name__ == "__main__":
    winetest.main()
