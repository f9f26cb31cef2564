# SPDX-License-Identifier: MIT
"""The trace that KESTROVA_TRACE asks for: one line per step of a run, of a
good reading, a time-out and a failed opening, with every byte sent and
received; and a run that prints and exits exactly as it does without it."""

import datetime
import fcntl
import os
import shutil
import signal
import subprocess
import tempfile
import termios
import time

import harness
import trace_file
import lock_names

QUERY = b"?RD\r"

def lock_step(lock_dir, device):
    """The lock files that a run places for a device, in the lock directory
    that the test gives it, in the order the run places them."""
    real = os.path.realpath(device)
    names = []
    for name in [lock_names.fhs_name(device), lock_names.cu_name(device),
                 lock_names.minicom_name(device), lock_names.minicom_name(real)]:
        if name not in names:
            names.append(name)
    return [("lock file", '"%s"' % os.path.join(lock_dir, name)) for name in names]


# Before the query: no exchange left unfinished on record, so no wait.
EARLIER = ("earlier exchange", "none left unfinished; 0 waiting bytes dropped")
# Where the port could not be opened no record can be read, and the rule of
# a port without one is kept: the line silent for the quiet gap (of a
# pseudo-terminal) before the query.
NO_RECORD = ("earlier exchange", "unknown: no record of this port can be read")
QUIET = ("quiet", "the line was silent for 25 ms; 0 earlier bytes dropped")

# The steps of a run that opens the port, up to the query, by how the opening
# went; the lock file comes before them.
OPENED = [
    ("open", "done"),
    ("exclusive", "no other program holds the port; locked, and in exclusive mode"),
    ("line", '"baud=9600 parity=n data=8 stop=1 " understood, applied'),
    ("time-outs", "1000 ms for reading and writing, applied"),
    EARLIER,
    ("sent", r'"?RD\r" (4 of 4 bytes written)'),
]


def not_opened(why, quiet=QUIET):
    return [
        ("open", "failed: " + why),
        ("line", '"baud=9600 parity=n data=8 stop=1 " understood, not applied'),
        ("time-outs", "1000 ms for reading and writing, not applied"),
        NO_RECORD,
        quiet,
        ("sent", r'"?RD\r" (0 of 4 bytes written)'),
    ]


TIME_OUT = '"" (ended by the time-out of 1000 ms: 0 bytes and no CR)'


class TraceTestCase(harness.E2ETestCase):

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kestrova-e2e-trace-")
        self.path = os.path.join(self.dir, "trace.log")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def traced(self, args, device=harness.NO_DEVICE, trace=None):
        return harness.run(args, device, extra_env={"KESTROVA_TRACE": trace or self.path,
                                                    "KESTROVA_TEST_LOCK_DIR": self.dir})

    def assertStart(self, line, args):
        """The start line: the program, the wall-clock time and the arguments."""
        self.assertEqual(line.program, "kestrova_lph330t_1")
        self.assertEqual(line.step, "start")
        when, rest = line.details.split(" ", 1)
        started = datetime.datetime.strptime(when, "%Y-%m-%dT%H:%M:%S.%fZ")
        now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
        self.assertLess(abs((now - started).total_seconds()), 120, "the wall-clock time " + when)
        words = rest.split(" ")
        self.assertEqual(trace_file.unquote(words[0]).decode(),
                         os.path.realpath(harness.program(1)))
        self.assertEqual([trace_file.unquote(w).decode() for w in words[1:]], args)

    def assertOneRun(self, lines):
        """Every line of one process, in the order of its times."""
        self.assertEqual({(line.program, line.pid) for line in lines},
                         {("kestrova_lph330t_1", lines[0].pid)})
        times = [line.ms for line in lines]
        self.assertEqual(times, sorted(times))

    def received(self, lines):
        return b"".join(trace_file.unquote(line.details.split(" (")[0])
                        for line in lines if line.step == "received")


class ExchangeTest(TraceTestCase):

    def test_good_reading(self):
        with self.meter() as m:
            device = m.device
            self.assertResult(self.traced(["ea", "0"], device), b"701\r\n")
            lock = lock_step(self.dir, device)
        lines = trace_file.read(self.path)
        self.assertOneRun(lines)
        self.assertStart(lines[0], ["ea", "0"])
        # One line per byte received, between the query and the end of the reply.
        steps = [line.step for line in lines]
        first, last = steps.index("sent"), steps.index("reply")
        self.assertEqual(steps[first + 1:last], ["received"] * 15)
        self.assertEqual(self.received(lines), b"MES +123 07.01\r")
        self.assertEqual(
            [s for s in trace_file.steps(lines[1:]) if s[0] != "received"],
            [("device", '"%s" (KESTROVA_COM1)' % device)] + lock + OPENED + [
                ("reply", '"MES +123 07.01" (ended by CR after 15 bytes)'),
                ("close", "done"),
                ("printed", r'"701\r\n"'),
                ("exit", "0"),
            ])

    def test_time_out(self):
        with self.meter("--silent") as m:
            device = m.device
            r = self.traced(["ead", "1"], device)
            lock = lock_step(self.dir, device)
        self.assertResult(r, b"-777\r\n")
        lines = trace_file.read(self.path)
        self.assertOneRun(lines)
        self.assertStart(lines[0], ["ead", "1"])
        self.assertEqual(trace_file.steps(lines[1:]),
                         [("device", '"%s" (KESTROVA_COM1)' % device)] + lock + OPENED + [
                             ("reply", TIME_OUT),
                             ("close", "done"),
                             ("printed", r'"-777\r\n"'),
                             ("exit", "0"),
                         ])
        # The time-out counts from the opening, just before the device step
        # (less a millisecond: the counter's resolution).
        opening, reply = lines[1], lines[1 + len(lock) + len(OPENED) + 1]
        self.assertEqual((opening.step, reply.step), ("device", "reply"))
        self.assertGreaterEqual(reply.ms - opening.ms, 999, "the wait of the time-out")

    def test_after_an_exchange_that_did_not_end_cleanly(self):
        # A meter that starts its reply 300 ms after the query; the first run
        # is ended right after its query, and the next run drops that reply.
        with self.meter("--reply-delay-ms", "300") as m:
            first = subprocess.Popen(
                [harness.program(1), "ead", "1"], stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                env=harness.driver_env({1: m.device}, {"KESTROVA_TEST_LOCK_DIR": self.dir}))
            deadline = time.monotonic() + 10
            while not (os.path.exists(m.send_times)
                       and b"query" in open(m.send_times, "rb").read()):
                self.assertLess(time.monotonic(), deadline, "the first run never asked")
                time.sleep(0.002)
            first.send_signal(signal.SIGTERM)
            first.communicate(timeout=10)
            self.assertResult(self.traced(["ead", "1"], m.device), b"123\r\n")
        steps = trace_file.steps(trace_file.read(self.path))
        earlier = [details for step, details in steps if step == "earlier exchange"]
        self.assertEqual(len(earlier), 1)
        self.assertRegex(earlier[0], r"^pid %d asked \d+ ms before and did not end cleanly: "
                         r"15 bytes dropped until its reply's CR$" % first.pid)
        self.assertIn(QUIET, steps)
        self.assertEqual(self.received(trace_file.read(self.path)), b"MES +123 07.01\r")

    def test_failed_opening(self):
        meter = harness.Meter("--silent").start()
        holder = None
        try:
            plain_file = os.path.join(self.dir, "plain-file")
            open(plain_file, "wb").close()
            held = meter.device
            holder = os.open(held, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
            # A held port is looked at again until the time-out, which the
            # wait for a quiet line then finds used up.
            held_steps = lock_step(self.dir, held) + [
                ("open", "held by another program (lock); looked at again until 1000 ms after "
                 "the opening")]
            used_up = ("quiet", "the line was never silent for 25 ms within the time-out of "
                       "1000 ms; 0 bytes dropped")
            # device, why, the steps before the failure (the lock files placed
            # and removed, none but for a device), the quiet wait
            cases = [
                (harness.NO_DEVICE, "No such file or directory", [], QUIET),
                (plain_file, "not a terminal device", [], QUIET),
                (held, "held by another program (lock)", held_steps, used_up),
            ]
            for device, why, lock, quiet in cases:
                with self.subTest(device=device):
                    if os.path.exists(self.path):
                        os.unlink(self.path)
                    r = self.traced(["ea", "0"], device)
                    self.assertResult(r, b"-77700\r\n")
                    lines = trace_file.read(self.path)
                    self.assertOneRun(lines)
                    self.assertEqual(trace_file.steps(lines[1:]),
                                     [("device", '"%s" (KESTROVA_COM1)' % device)]
                                     + lock + not_opened(why, quiet) + [
                                         ("reply", TIME_OUT),
                                         ("close", "failed"),
                                         ("printed", r'"-77700\r\n"'),
                                         ("exit", "0"),
                                     ])
            # Exclusive mode, as a terminal program sets it.
            fcntl.flock(holder, fcntl.LOCK_UN)
            fcntl.ioctl(holder, termios.TIOCEXCL)
            os.unlink(self.path)
            self.assertResult(self.traced(["ead", "0"], held), b"-777\r\n")
            self.assertIn(("open", "failed: held by another program (exclusive mode)"),
                          trace_file.steps(trace_file.read(self.path)))
            fcntl.ioctl(holder, termios.TIOCNXCL)
            self.assertEqual(meter.sent(), b"")
        finally:
            if holder is not None:
                os.close(holder)
            self.assertEqual(meter.stop(), 0)

    # simulator options, the bytes received, the reply line of the trace, ead 1
    REPLY_ENDINGS = [
        (("--no-cr",), b"MES +123 07.01",
         '"" (ended by the time-out of 1000 ms: 14 bytes and no CR)', b"-777"),
        (("--lf",), b"MES +123 07.01\r", '"MES +123 07.01" (ended by CR after 15 bytes)',
         b"123"),
        (("--raw", "A\\x01\\xff\\\\\"\\t"), b"A\x01\xff\\\"\t\r",
         r'"A\x01\xff\\\"\t" (ended by CR after 7 bytes)', b"-777"),
        (("--raw", "X" * 300), b"X" * 300 + b"\r",
         '"" (ended by the 255-byte cap: 255 bytes kept, 46 dropped, a CR among them; '
         'waited out the time-out of 1000 ms)', b"-777"),
    ]

    def test_why_the_reply_ended(self):
        for options, received, reply, out in self.REPLY_ENDINGS:
            with self.subTest(options=options[:1]), self.meter(*options) as m:
                if os.path.exists(self.path):
                    os.unlink(self.path)
                self.assertResult(self.traced(["ead", "1"], m.device), out + b"\r\n")
                lines = trace_file.read(self.path)
                self.assertEqual(self.received(lines), received)
                self.assertIn(("reply", reply), trace_file.steps(lines))
                # Beyond 255 bytes, every byte is shown dropped.
                dropped = [line for line in lines if line.step == "received"
                           and line.details.endswith(" (dropped: 255 bytes are kept)")]
                self.assertEqual(len(dropped), max(0, len(received) - 255))

    def test_configuration_fault(self):
        config = os.path.join(self.dir, "ports.conf")
        with open(config, "w") as f:
            f.write("# ports\nCOM1 /dev/ttyUSB0\n")
        r = harness.run(["ea", "0"], extra_env={"KESTROVA_TRACE": self.path,
                                                "KESTROVA_CONFIG": config},
                        mapping={})
        self.assertEqual((r.out, r.rc), (b"-77700\r\n", 0))
        fault = '%s:2: expected "COM<n> = <device path>"' % config
        self.assertEqual(r.err, b"kestrova_lph330t_1: %s\n" % fault.encode())
        self.assertEqual(trace_file.steps(trace_file.read(self.path))[1:3], [
            ("device", '"" (none: %s)' % fault),
            ("open", "failed: the configuration file has a fault"),
        ])


class RunsTest(TraceTestCase):

    def test_runs_append_to_the_file(self):
        with open(self.path, "wb") as f:
            f.write(b"kept[1] 0.000 earlier: line\n")
        with self.meter() as m:
            self.assertResult(self.traced(["ea", "1"], m.device), b"123\r\n")
            self.assertResult(self.traced(["titre"], m.device), b"LPH330T en Com1:\r\n")
        lines = trace_file.read(self.path)
        self.assertEqual(lines[0], trace_file.parse("kept[1] 0.000 earlier: line"))
        starts = [i for i, line in enumerate(lines) if line.step == "start"]
        self.assertEqual(len(starts), 2)
        first, second = lines[starts[0]:starts[1]], lines[starts[1]:]
        self.assertOneRun(first)
        self.assertOneRun(second)
        self.assertNotEqual(first[0].pid, second[0].pid)
        # A word that does not read the meter never touches the port.
        self.assertEqual(trace_file.steps(second)[1:],
                         [("printed", r'"LPH330T en Com1:\r\n"'), ("exit", "0")])

    def test_run_ended_by_a_signal(self):
        with self.meter() as m:
            # `ead 2` opens the port, sends nothing and waits for a line.
            proc = subprocess.Popen(
                [harness.program(1), "ead", "2"], stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                env=harness.driver_env({1: m.device}, {"KESTROVA_TRACE": self.path}))
            deadline = time.monotonic() + 10
            while not (os.path.exists(self.path)
                       and "time-outs" in [line.step for line in trace_file.read(self.path)]):
                self.assertLess(time.monotonic(), deadline, "the run never set its port")
                time.sleep(0.005)
            proc.send_signal(signal.SIGTERM)
            out, err = proc.communicate(timeout=10)
        self.assertEqual((out, proc.returncode, err), (b"", -signal.SIGTERM, b""))
        lines = trace_file.read(self.path)
        self.assertEqual(trace_file.steps(lines)[-1], ("ended by signal", "15"))


class SameResultTest(TraceTestCase):
    """Standard output, standard error and the exit code of a traced run are
    those of the same run without a trace."""

    # simulator options (None: no device), arguments
    RUNS = [
        ((), ["ea", "0"]),
        ((), ["ead", "0"]),
        ((), ["stdeas", "1"]),
        ((), ["nead", "1"]),
        (("--silent",), ["ea", "0"]),
        (("--raw", "MES  --.--"), ["ead", "0"]),
        (None, ["ea", "1"]),
        (None, ["titre"]),
        (None, ["detail"]),
        (None, ["nothing"]),
        (None, []),
        (None, ["ea", "x"]),
        (None, ["ea", "1e19"]),
        (None, ["stdsas", "0", "1e39"]),
    ]

    def test_same_output_and_exit_code(self):
        for options, args in self.RUNS:
            with self.subTest(options=options, args=args):
                meter = harness.Meter(*options).start() if options is not None else None
                try:
                    device = meter.device if meter else harness.NO_DEVICE
                    plain = harness.run(args, device)
                    traced = self.traced(args, device)
                finally:
                    if meter:
                        meter.stop()
                self.assertEqual((traced.out, traced.rc, traced.err),
                                 (plain.out, plain.rc, plain.err))
                lines = trace_file.read(self.path)
                self.assertEqual(lines[-1].step, "exit")
                self.assertEqual(lines[-1].details, str(plain.rc))
                self.assertEqual(lines[-2].step, "printed")
                self.assertEqual(trace_file.unquote(lines[-2].details), plain.out)
                os.unlink(self.path)

    def test_trace_that_cannot_be_written(self):
        with self.meter() as m:
            for trace in [self.dir, "/nonexistent/kestrova-e2e/trace.log"]:
                with self.subTest(trace=trace):
                    self.assertResult(self.traced(["ea", "0"], m.device, trace), b"701\r\n")
            # An empty variable asks for no trace.
            r = harness.run(["ea", "0"], m.device, extra_env={"KESTROVA_TRACE": ""})
            self.assertResult(r, b"701\r\n")
        # Nothing but the record of the port's last exchange, which the lock
        # directory (this one) holds.
        self.assertEqual([n for n in os.listdir(self.dir) if not n.startswith("kestrova-exchange.")],
                         [])

    def test_trace_into_standard_output_is_refused(self):
        # Standard output is the trace file: the run writes its line alone.
        out_path = os.path.join(self.dir, "out")
        with self.meter() as m:
            with open(out_path, "wb") as out:
                done = subprocess.run([harness.program(1), "ea", "0"], stdin=subprocess.DEVNULL,
                                      stdout=out, stderr=subprocess.PIPE, timeout=15,
                                      env=harness.driver_env({1: m.device},
                                                             {"KESTROVA_TRACE": out_path}))
            self.assertEqual((done.returncode, done.stderr), (0, b""))
            with open(out_path, "rb") as f:
                self.assertEqual(f.read(), b"701\r\n")
            # The same through /dev/stdout, a pipe.
            self.assertResult(self.traced(["ea", "0"], m.device, "/dev/stdout"), b"701\r\n")


if __name__ == "__main__":
    harness.main()
