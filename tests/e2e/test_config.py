# SPDX-License-Identifier: MIT
"""The configuration file of the machine's ports: a port's device comes from
KESTROVA_COM<N>, else from the file, else it is /dev/ttyS<N-1>; a file that
cannot be read or holds a faulty line leaves the port without a device, with
one line on standard error; and only the runs that open the port read it."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness
import trace_file

QUERY = b"?RD\r"
# Meters that tell each other apart by their pH.
METER_A = ("--ph", "1.11")
METER_B = ("--ph", "2.22")
READS = {"A": b"111\r\n", "B": b"222\r\n"}


class ConfigTestCase(harness.E2ETestCase):

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kestrova-e2e-config-")
        self.config = os.path.join(self.dir, "kestrova-lph330t.conf")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def write_config(self, text):
        with open(self.config, "wb") as f:
            f.write(text if isinstance(text, bytes) else text.encode())

    def run_with(self, args, variable=None, digit=1, trace=None):
        """A run of `digit` that reads self.config, with KESTROVA_COM<digit>
        set to `variable` unless it is None."""
        mapping = {} if variable is None else {digit: variable}
        extra = {"KESTROVA_CONFIG": self.config}
        if trace:
            extra["KESTROVA_TRACE"] = trace
        return harness.run(args, digit=digit, mapping=mapping, extra_env=extra)


class PrecedenceTest(ConfigTestCase):

    # KESTROVA_COM1 (None: unset), the file, the meter read, where the device came from
    CASES = [
        ("{A}", "COM1 = {B}\n", "A", "KESTROVA_COM1"),
        ("", "COM1 = {B}\n", "B", "{config} line 1"),
        (None, "COM1 = {B}\n", "B", "{config} line 1"),
        (None, "# the meters\n\nCOM3 = {A}\n  com1\t=\t{B}  \r\n", "B", "{config} line 4"),
        ("{B}", "this line is at fault\n", "B", "KESTROVA_COM1"),
    ]

    def test_variable_then_file(self):
        with self.meter(*METER_A) as a, self.meter(*METER_B) as b:
            devices = {"A": a.device, "B": b.device}
            for variable, text, read, origin in self.CASES:
                with self.subTest(variable=variable, text=text):
                    self.write_config(text.format(**devices))
                    trace = os.path.join(self.dir, "trace.log")
                    if variable is not None:
                        variable = variable.format(**devices)
                    r = self.run_with(["ea", "0"], variable, trace=trace)
                    self.assertResult(r, READS[read])
                    self.assertIn(("device", '"%s" (%s)' % (devices[read],
                                                            origin.format(config=self.config))),
                                  trace_file.steps(trace_file.read(trace)))
                    os.unlink(trace)

    def test_each_program_its_own_port(self):
        with self.meter(*METER_A) as a, self.meter(*METER_B) as b:
            self.write_config("COM1 = %s\nCOM3 = %s\nCOM4 = %s\nCOM5 = %s\n"
                              % (a.device, b.device, b.device, a.device))
            for digit, read in [(1, "A"), (3, "B"), (4, "B"), (5, "A")]:
                with self.subTest(digit=digit):
                    self.assertResult(self.run_with(["ea", "0"], digit=digit), READS[read])

    def test_file_that_does_not_exist(self):
        # No fault: the port's default device, which here does not exist
        # either, so the reading fails after the time-out.
        trace = os.path.join(self.dir, "trace.log")
        r = self.run_with(["ea", "0"], digit=3, trace=trace)
        self.assertResult(r, b"-77700\r\n")
        self.assertIn(("device", '"/dev/ttyS2" (the default of COM3; no file %s)' % self.config),
                      trace_file.steps(trace_file.read(trace)))


class DefaultsTest(ConfigTestCase):
    """The default file and the default device, seen by a run in a mount
    namespace of its own where /etc is a scratch directory and /dev/ttyS0 is
    the simulator's device: the machine's own are never touched."""

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            raise unittest.SkipTest("needs root and unshare for a mount namespace")
        if not os.path.exists("/dev/ttyS0"):
            raise unittest.SkipTest("no /dev/ttyS0 to mount the simulator's device on")

    def run_isolated(self, args, etc_text, meter):
        """A run of kestrova_lph330t_1 whose /etc holds only the configuration
        file (when etc_text is not None) and whose /dev/ttyS0 is the meter."""
        etc = os.path.join(self.dir, "etc")
        os.mkdir(etc)
        if etc_text is not None:
            with open(os.path.join(etc, "kestrova-lph330t.conf"), "w") as f:
                f.write(etc_text)
        env = harness.driver_env({})
        del env["KESTROVA_CONFIG"]
        script = ('mount --bind "$1" /dev/ttyS0 && mount --bind "$2" /etc && shift 2 && '
                  'exec "$@"')
        done = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
             os.path.realpath(meter.device), etc, harness.program(1)] + args,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
            timeout=15)
        shutil.rmtree(etc)
        return harness.Result(done.stdout, done.returncode, 0.0, done.stderr)

    def test_etc_file_then_dev_ttyS0(self):
        with self.meter(*METER_A) as a, self.meter(*METER_B) as b:
            cases = [
                ("COM1 = %s\n" % b.device, "B"),  # the default file
                ("COM3 = %s\n" % b.device, "A"),  # no line for COM1: /dev/ttyS0
                (None, "A"),                      # no file: /dev/ttyS0
            ]
            for etc_text, read in cases:
                with self.subTest(etc_text=etc_text):
                    self.assertResult(self.run_isolated(["ea", "0"], etc_text, a), READS[read])


    def test_example_file(self):
        # The commented example that the Debian package installs maps no
        # port as it stands; its example lines, uncommented, map their ports.
        with open(os.path.join(harness.SOURCE_DIR, "doc", "kestrova-lph330t.conf")) as f:
            example = f.read()
        entries = re.findall(r"^# (COM\d+) = /\S+$", example, re.M)
        self.assertIn("COM1", entries)
        with self.meter(*METER_A) as a, self.meter(*METER_B) as b:
            self.assertResult(self.run_isolated(["ea", "0"], example, a), READS["A"])
            uncommented = re.sub(r"^# (COM\d+) = /\S+$", r"\1 = " + b.device, example,
                                 flags=re.M)
            self.assertResult(self.run_isolated(["ea", "0"], uncommented, a), READS["B"])


class FaultTest(ConfigTestCase):
    """A file at fault: the port counts as unopenable (the reading fails after
    the time-out, with nothing sent), and standard error names the file and
    the line."""

    # the file's text, the line at fault and what is wrong with it
    CASES = [
        ("COM1 /dev/ttyUSB0\n", 1, 'expected "COM<n> = <device path>"'),
        ("# ports\n\nCOM1 = {A}\nCOM1 = {A}\n", 4, "COM1 is given a second time (first on line 3)"),
        ("COM3 = {A}\nttyUSB0\nCOM1 = {A}\n", 2, 'expected "COM<n> = <device path>"'),
        ("COM1 = {A}\nCOM9 = relative/device\n", 2,
         'the device path is not absolute (it must begin with "/")'),
        ("COM1 = {A}   # the meter\n", 1,
         "a device path holds no blank (a comment has a line of its own)"),
        ("COM0 = {A}\n", 1, "a port number is one of 1 to 255, written without leading zeros"),
        ("COM1 =\n", 1, 'no device path after "="'),
        # Bytes that an editor or a program leaves, named as such. Each text
        # maps COM1 before or on its faulty line, so that a reader that missed
        # the fault would still never fall back to the machine's /dev/ttyS0.
        (b"\xef\xbb\xbfCOM1 = {A}\n", 1,
         "the file begins with a UTF-8 byte-order mark (save it without one)"),
        (b"COM1 = {A}\n\0\0\0\0", 2, "a NUL byte: the file is not plain text (saved as UTF-16?)"),
        ("COM1 = {A}\rCOM3 = {A}\r", 1,
         "a carriage return (CR) alone ends a line: lines end with LF or CR LF"),
        ("COM1 = {A}\f\n", 1, "a form feed (page break), which only a comment line may hold"),
        ("COM1 = {A}\n\f\n", 2, "a form feed (page break), which only a comment line may hold"),
        ("#\n" * 600000, 524289, "longer than 1048576 bytes"),
    ]

    def assertFault(self, r, line, what, out=b"-77700\r\n"):
        self.assertEqual((r.out, r.rc), (out, 0))
        self.assertEqual(r.err, b"kestrova_lph330t_1: %s:%d: %s\n"
                         % (self.config.encode(), line, what.encode()))
        self.assertAfterTimeout(r)

    def test_faulty_lines(self):
        with self.meter(*METER_A) as a:
            for text, line, what in self.CASES:
                with self.subTest(text=text[:40], line=line):
                    if isinstance(text, bytes):
                        text = text.replace(b"{A}", a.device.encode())
                    else:
                        text = text.format(A=a.device)
                    self.write_config(text)
                    self.assertFault(self.run_with(["ea", "0"]), line, what)
            self.assertEqual(a.sent(), b"")

    def test_file_that_cannot_be_read(self):
        os.mkdir(self.config)
        self.assertFault(self.run_with(["ead", "1"]), 1, "cannot be read: Is a directory",
                         b"-777\r\n")

    def test_read_only_by_runs_that_open_the_port(self):
        self.write_config("at fault\n")
        # No reading, or a channel that never opens the port: nothing to say.
        for args, out in [([], b""), (["titre"], b"LPH330T en Com1:\r\n"), (["ea", "2"], b"-777\r\n"),
                          (["nea", "0"], b"pH*100\r\n"), (["ea", "x"], None)]:
            with self.subTest(args=args):
                r = self.run_with(args)
                self.assertEqual(r.err, b"")
                if out is not None:
                    self.assertResult(r, out)
                    self.assertPrompt(r)
        # `ead 2` opens the port, so it reads the file.
        self.assertFault(self.run_with(["ead", "2"]), 1, 'expected "COM<n> = <device path>"',
                         b"-777\r\n")


if __name__ == "__main__":
    harness.main()
