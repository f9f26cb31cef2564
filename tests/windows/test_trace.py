# SPDX-License-Identifier: MIT
"""The Windows programs under wine trace their runs as the Linux ones do
(KESTROVA_TRACE names a file, one line per step): a good reading, a time-out
and a port that cannot be opened; and a traced run prints and exits exactly
as it does without a trace."""

import os
import re
import shutil
import sys
import tempfile
import termios

import winetest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import trace_file  # noqa: E402

CRLF = b"\r\n"
QUERY = b"?RD\r"

# The line step says what BuildCommDCBA answered. Wine's refuses the final
# blank of the meter's definition text (error 87); the programs then set the
# same fields themselves, and a step before it says so. Windows takes it.
LINE = r'^"baud=9600 parity=n data=8 stop=1 " (not )?understood, '
UNDERSTOOD = "<understood or not>"
SET_DIRECTLY = (r'^the system refused "baud=9600 parity=n data=8 stop=1 " \(.* \(error \d+\)\); '
                r'set directly: 9600 baud, no parity, 8 data bits, 1 stop bit\(s\)$')

# Before the query: no exchange left unfinished on record (setUp clears the
# prefix's records), so no wait.
EARLIER = ("earlier exchange", "none left unfinished; 0 waiting bytes dropped")
# A port that could not be opened has no record to read: the line must be
# silent for the quiet gap (on Windows) before the query.
NO_RECORD = ("earlier exchange", "unknown: no record of this port can be read")
QUIET = ("quiet", "the line was silent for 40 ms; 0 earlier bytes dropped")

OPENED = [
    ("device", '"com2:" (the program\'s own port)'),
    ("open", "done"),
    # Under wine the sharing mode keeps out the Windows programs only.
    ("exclusive", "opened unshared: no other Windows program can open the port until we close "
     "it; programs of the host system still can (wine)"),
    ("line", UNDERSTOOD + ", applied"),
    ("time-outs", "1000 ms for reading and writing, applied"),
    EARLIER,
    ("sent", r'"?RD\r" (4 of 4 bytes written)'),
]


def setUpModule():
    winetest.require_runtime()


class TraceTest(winetest.WineTestCase):

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kestrova-win-trace-")
        self.path = os.path.join(self.dir, "trace.log")
        # The records of the ports' last exchanges that earlier tests left in
        # the prefix would decide whether a run waits first.
        shutil.rmtree(os.path.join(winetest.prefix(), "drive_c", "ProgramData", "Kestrova"),
                      ignore_errors=True)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_program(self, digit, args, trace=True):
        """Runs deliverable `digit` under wine, traced into self.path (named
        as the program sees it) unless trace is False."""
        extra = {"KESTROVA_TRACE": winetest.windows_path(self.path)} if trace else None
        return winetest.run(digit, args, extra=extra)

    def lines(self, digit):
        lines = trace_file.read(self.path)
        self.assertEqual({(line.program, line.pid) for line in lines},
                         {(winetest.program_name(digit), lines[0].pid)})
        times = [line.ms for line in lines]
        self.assertEqual(times, sorted(times))
        return lines

    def assertStart(self, line, digit, args):
        self.assertEqual(line.step, "start")
        words = line.details.split(" ")
        self.assertRegex(words[0], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        self.assertEqual(trace_file.unquote(words[1]).decode().lower(),
                         winetest.windows_path(winetest.program(digit)).lower())
        self.assertEqual([trace_file.unquote(w).decode() for w in words[2:]], args)

    def steps(self, lines, digit):
        # Each program opens its own port: com2: above stands for it.
        steps = []
        for step, details in trace_file.steps(lines):
            details = details.replace('"com%d:"' % digit, '"com2:"')
            if step == "line" and details.startswith("the system refused"):
                self.assertRegex(details, SET_DIRECTLY)
                continue
            if step == "line":
                self.assertRegex(details, LINE + "(not )?applied$")
                details = re.sub(LINE, UNDERSTOOD + ", ", details)
            steps.append((step, details))
        return steps

    def test_good_reading(self):
        meter = self.meter(3)
        result = self.run_program(3, ["ea", "0"])
        self.assertResult(result, b"701" + CRLF, 0, "ea 0")
        lines = self.lines(3)
        self.assertStart(lines[0], 3, ["ea", "0"])
        received = [line for line in lines if line.step == "received"]
        self.assertEqual(b"".join(trace_file.unquote(line.details) for line in received),
                         b"MES +123 07.01\r")
        self.assertEqual([s for s in self.steps(lines[1:], 3) if s[0] != "received"], OPENED + [
            ("reply", '"MES +123 07.01" (ended by CR after 15 bytes)'),
            ("close", "done"),
            ("printed", r'"701\r\n"'),
            ("exit", "0"),
        ])
        self.assertEqual(meter.sent(), QUERY)

    def test_the_line_is_set(self):
        # The pseudo-terminal is left at 1200 baud, 7 data bits, even
        # parity, 2 stop bits; after a run it has the meter's 9600 baud,
        # 8 data bits, no parity, 1 stop bit, as the Linux program sets it.
        meter = self.meter(3)
        fd = os.open(meter.pts, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            a = termios.tcgetattr(fd)
            a[2] = ((a[2] & ~(termios.CSIZE | termios.PARODD)) | termios.CS7 | termios.PARENB
                    | termios.CSTOPB)
            a[4] = a[5] = termios.B1200
            termios.tcsetattr(fd, termios.TCSANOW, a)
            result = self.run_program(3, ["ea", "0"])
            self.assertResult(result, b"701" + CRLF, 0, "ea 0")
            a = termios.tcgetattr(fd)
        finally:
            os.close(fd)
        self.assertEqual((a[4], a[5]), (termios.B9600, termios.B9600), "speed")
        self.assertEqual(a[2] & termios.CSIZE, termios.CS8, "data bits")
        self.assertEqual(a[2] & (termios.PARENB | termios.CSTOPB), 0, "parity, stop bits")
        steps = trace_file.steps(trace_file.read(self.path))
        self.assertIn(("line", '"baud=9600 parity=n data=8 stop=1 " understood, applied'), steps)

    def test_time_out(self):
        self.meter(4, "--silent")
        result = self.run_program(4, ["ead", "1"])
        self.assertResult(result, b"-777" + CRLF, 0, "ead 1")
        lines = self.lines(4)
        self.assertEqual(self.steps(lines[1:], 4), OPENED + [
            ("reply", '"" (ended by the time-out of 1000 ms: 0 bytes and no CR)'),
            ("close", "done"),
            ("printed", r'"-777\r\n"'),
            ("exit", "0"),
        ])
        # The time-out counts from the opening, just before the device step,
        # on GetTickCount, whose count may move in steps of up to 16 ms: the
        # wait is the time-out less at most one step.
        self.assertEqual(lines[1].step, "device")
        self.assertGreaterEqual(lines[-4].ms - lines[1].ms, 1000 - 16, "the wait of the time-out")

    def test_port_that_cannot_be_opened(self):
        self.no_device(5)
        result = self.run_program(5, ["ea", "0"])
        self.assertResult(result, b"-77700" + CRLF, 0, "ea 0")
        steps = self.steps(self.lines(5)[1:], 5)
        self.assertEqual(steps[0], OPENED[0])
        self.assertTrue(steps[1][0] == "open" and steps[1][1].startswith("failed: "), steps[1])
        self.assertRegex(steps[1][1], r" \(error \d+\)$")
        self.assertEqual(steps[2:], [
            ("line", UNDERSTOOD + ", not applied"),
            ("time-outs", "1000 ms for reading and writing, not applied"),
            NO_RECORD,
            QUIET,
            ("sent", r'"?RD\r" (0 of 4 bytes written)'),
            ("reply", '"" (ended by the time-out of 1000 ms: 0 bytes and no CR)'),
            # The handle of a failed opening is the pseudo-handle of the
            # process itself, which CloseHandle accepts.
            ("close", "done"),
            ("printed", r'"-77700\r\n"'),
            ("exit", "0"),
        ])

    def test_same_output_and_exit_code(self):
        self.meter(1)
        for args in (["ea", "0"], ["stdeas", "0"], ["titre"], ["ea", "x"], ["nothing"]):
            with self.subTest(args=args):
                plain = self.run_program(1, args, trace=False)
                traced = self.run_program(1, args)
                self.assertEqual((traced.out, traced.rc, traced.err),
                                 (plain.out, plain.rc, plain.err))
                lines = self.lines(1)
                self.assertEqual(lines[-1][3:], ("exit", str(plain.rc)))
                self.assertEqual(trace_file.unquote(lines[-2].details), plain.out)
                os.unlink(self.path)


if __name__ == "__main__":
    winetest.main()
