# SPDX-License-Identifier: MIT
"""The port finder, kestrova_meter_probe: across a meter, a silent meter, a
port held by another program, a missing path and a regular file, as a table
and as JSON; replies that are not the meter's; its exit codes; device names
that could break the table or the configuration line; output that cannot be
written; tries that crash, are killed or outlast their time, and a finder
ended by a signal; and the tries made in parallel, a bounded number at a
time."""

import contextlib
import fcntl
import json
import os
import resource
import shutil
import signal
import subprocess
import tempfile
import termios
import time

import harness
import trace_file

QUERY = b"?RD\r"
PROBE_USAGE = b"usage: kestrova-meter-probe [--json] [--timeout MS] [DEVICE...]\n"
TRIES_AT_ONCE = 16


def probe_program():
    return os.path.join(harness.bin_dir(), "kestrova_meter_probe")


def run_probe(args, trace=None, cwd=None):
    env = harness.driver_env({}, {"KESTROVA_TRACE": trace} if trace else None)
    return harness.Result(*_run([probe_program()] + list(args), env, cwd))


def _run(argv, env, cwd):
    start = time.monotonic()
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=env, cwd=cwd, timeout=60)
    return done.stdout, done.returncode, time.monotonic() - start, done.stderr


def table(rows, suggestion):
    """The table the finder prints: rows of (device, status, ph, mv), then the
    line for the configuration file."""
    cells = [("DEVICE", "STATUS", "PH", "MV")] + rows
    widths = [max(len(line[c]) for line in cells) for c in range(3)]
    text = "".join("  ".join(line[c].ljust(widths[c]) for c in range(3)) + "  " + line[3] + "\n"
                   for line in cells)
    if suggestion:
        text += "\n# the line for %s:\nCOM1 = %s\n" % (harness.NO_CONFIG, suggestion)
    else:
        text += "\n# no meter answered\n"
    return text.encode()


def own_command_name():
    with open("/proc/self/comm") as f:
        return f.read().rstrip("\n")


def entry(device, status, reason=None, ph=None, mv=None, reply=None):
    return {"device": device, "status": status, "reason": reason, "ph": ph, "mv": mv,
            "reply": reply}


class ProbeTestCase(harness.E2ETestCase):

    def setUp(self):
        if not os.access(probe_program(), os.X_OK):
            self.fail("not built: " + probe_program())
        self.dir = tempfile.mkdtemp(prefix="kestrova-e2e-probe-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    @contextlib.contextmanager
    def held(self, device, how):
        """The device held by another program: locked, or in exclusive mode."""
        fd = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            if how == "lock":
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            else:
                fcntl.ioctl(fd, termios.TIOCEXCL)
            yield
            # The holder's hold is as it left it.
            if how == "lock":
                with self.assertRaises(BlockingIOError):
                    other = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
                    try:
                        fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    finally:
                        os.close(other)
            else:
                excl = fcntl.ioctl(fd, 0x80045440, b"\0\0\0\0")
                self.assertNotEqual(excl, b"\0\0\0\0", "exclusive mode taken off")
                fcntl.ioctl(fd, termios.TIOCNXCL)
        finally:
            os.close(fd)


class FiveDevicesTest(ProbeTestCase):

    def test_both_forms(self):
        plain_file = self.path("plain-file")
        with open(plain_file, "wb") as f:
            f.write(b"not a port\n")
        missing = self.path("missing")
        for how in ("lock", "exclusive"):
            with self.subTest(held_by=how), self.meter("--ph", "7.01", "--mv", "-123") as m, \
                    self.meter("--silent") as silent, self.meter() as busy, \
                    self.held(busy.device, how):
                devices = [m.device, silent.device, busy.device, missing, plain_file]
                # The holder is this process; the simulators, at the far end
                # of their pseudo-terminals, do not count.
                holder = "open in pid %d (%s)" % (os.getpid(), own_command_name())
                warning = b"kestrova-meter-probe: warning: \"%s\" is %s\n" % (
                    busy.device.encode(), holder.encode())
                r = run_probe(devices)
                self.assertEqual((r.out, r.rc, r.err), (table([
                    (m.device, "meter", "7.01", "-123"),
                    (silent.device, "silent", "-", "-"),
                    (busy.device, "busy: " + holder, "-", "-"),
                    (missing, "unopenable: No such file or directory", "-", "-"),
                    (plain_file, "unopenable: not a terminal device", "-", "-"),
                ], m.device), 0, warning))
                r = run_probe(["--json"] + devices)
                self.assertEqual((r.rc, r.err), (0, warning))
                self.assertEqual(json.loads(r.out), [
                    entry(m.device, "meter", ph=7.01, mv=-123, reply="MES -123 07.01\r"),
                    entry(silent.device, "silent"),
                    entry(busy.device, "busy", reason=holder),
                    entry(missing, "unopenable", reason="No such file or directory"),
                    entry(plain_file, "unopenable", reason="not a terminal device"),
                ])
                # Each port was asked once per run; the held one never.
                self.assertEqual((m.sent(), silent.sent(), busy.sent()),
                                 (QUERY * 2, QUERY * 2, b""))
            with open(plain_file, "rb") as f:
                self.assertEqual(f.read(), b"not a port\n")

    def test_no_meter(self):
        with self.meter("--silent") as silent:
            r = run_probe(["--timeout", "200", silent.device, self.path("missing")])
            self.assertResult(r, table([
                (silent.device, "silent", "-", "-"),
                (self.path("missing"), "unopenable: No such file or directory", "-", "-"),
            ], None), rc=1)
            r = run_probe(["--json", "--timeout=200", silent.device])
            self.assertResult(r, b'[\n  {"device": %s, "status": "silent", "reason": null, '
                              b'"ph": null, "mv": null, "reply": null}\n]\n'
                              % json.dumps(silent.device).encode(), rc=1)


class RepliesTest(ProbeTestCase):

    # simulator options, status, pH, mV, reply
    CASES = [
        (("--ph", "12.3", "--mv", "45"), "meter", 12.3, 45, "MES +045 12.30\r"),
        (("--ph", "-1.2", "--mv", "-5"), "meter", -1.2, -5, "MES -005 -1.20\r"),
        (("--raw", "MES  --.--"), "other", None, None, "MES  --.--\r"),
        (("--raw", "OK"), "other", None, None, "OK\r"),
        (("--raw", "\\x06\\xb0C"), "other", None, None, "\x06\xb0C\r"),
        (("--no-cr",), "other", None, None, "MES +123 07.01"),
        (("--raw", "X" * 300), "other", None, None, "X" * 255),
    ]

    def test_replies(self):
        for options, status, ph, mv, reply in self.CASES:
            with self.subTest(options=options[:2]), self.meter(*options) as m:
                r = run_probe(["--json", "--timeout", "300", m.device])
                self.assertEqual((r.rc, r.err), (0 if status == "meter" else 1, b""))
                self.assertEqual(json.loads(r.out),
                                 [entry(m.device, status, ph=ph, mv=mv, reply=reply)])
                self.assertTrue(r.out.isascii())
                # The table shows the reply C-style.
                r = run_probe(["--timeout", "300", m.device])
                line = r.out.split(b"\n")[1]
                if status == "other":
                    self.assertIn(b" other: \"", line)
                    shown = line.split(b" other: ", 1)[1].rstrip(b" -")
                    self.assertEqual(trace_file.unquote(shown.decode()),
                                     reply.encode("latin-1"))
                else:
                    self.assertRegex(line, rb" meter +\S+ +\S+$")


class CommandLineTest(ProbeTestCase):

    def test_usage_errors(self):
        for args in (["--bogus"], ["-x"], ["--timeout"], ["--timeout", "70000"],
                     ["--timeout", "-1"], ["--timeout=1e3"], ["--timeout", ""]):
            with self.subTest(args=args):
                r = run_probe(args + [self.path("missing")])
                self.assertEqual((r.out, r.rc), (b"", 2))
                self.assertTrue(r.err.startswith(b"kestrova-meter-probe: "), r.err)
                self.assertIn(b"\n" + PROBE_USAGE, r.err)

    def test_timeout_shorter_than_the_wire_time(self):
        # The query and the meter's reply take 19.8 ms on a 9600-baud line:
        # a shorter time-out is refused in one line, before any port is
        # tried; 20 ms is taken.
        for args in (["--timeout", "0"], ["--timeout", "19"], ["--timeout=5"]):
            with self.subTest(args=args):
                r = run_probe(args + [self.path("missing")])
                self.assertEqual((r.out, r.rc, r.err), (b"", 2, (
                    b"kestrova-meter-probe: --timeout %s is too short: the query and the "
                    b"meter's reply take 20 ms on a 9600-baud line\n")
                    % args[-1].split("=")[-1].encode()))
        r = run_probe(["--json", "--timeout", "20", self.path("missing")])
        self.assertEqual((r.rc, r.err), (1, b""))
        self.assertEqual(json.loads(r.out),
                         [entry(self.path("missing"), "unopenable",
                                reason="No such file or directory")])

    def test_help(self):
        r = run_probe(["--help"])
        self.assertEqual((r.rc, r.err), (0, b""))
        self.assertTrue(r.out.startswith(PROBE_USAGE))

    def test_names(self):
        # A relative name is shown as an absolute path, as the configuration
        # file needs it; one device given twice, by two names, is tried once.
        with self.meter() as m:
            os.symlink(m.device, self.path("other-name"))
            r = run_probe(["--json", "other-name", "--", m.pts, "./other-name"], cwd=self.dir)
            self.assertEqual((r.rc, r.err), (0, b""))
            self.assertEqual([(e["device"], e["status"]) for e in json.loads(r.out)],
                             [(self.path("other-name"), "meter")])
            self.assertEqual(m.sent(), QUERY)


class ConsoleTest(ProbeTestCase):
    """A console named on the command line is tried, as the drivers would,
    but with a warning first: the query would go into the kernel's messages
    or a login."""

    def test_console_by_the_kernels_list(self):
        # The kernel's console as the machine's view tells it, behind a link
        # of that name to a simulated meter.
        with self.meter() as m:
            os.makedirs(self.path("sys/class/tty/console"))
            with open(self.path("sys/class/tty/console/active"), "w") as f:
                f.write("tty0 ttyS0\n")
            os.symlink(m.device, self.path("ttyS0"))
            env = harness.driver_env({}, {"KESTROVA_TEST_SYSFS_ROOT": self.path("sys")})
            r = harness.Result(*_run([probe_program(), "--json", self.path("ttyS0")], env, None))
            self.assertEqual(r.err, b"kestrova-meter-probe: warning: \"%s\" is the machine's "
                             b"console\n" % self.path("ttyS0").encode())
            self.assertEqual(r.rc, 0)
            self.assertEqual([e["status"] for e in json.loads(r.out)], ["meter"])

    def test_real_consoles(self):
        # /dev/console and the virtual consoles, by their device numbers. Run
        # as an ordinary user, whom they turn away, so that nothing reaches
        # them.
        consoles = [p for p in ("/dev/console", "/dev/tty0", "/dev/tty1") if os.path.exists(p)]
        if not consoles:
            self.skipTest("no console device here")
        bin_dir = tempfile.mkdtemp(prefix="kestrova-e2e-bin-")
        try:
            os.chmod(bin_dir, 0o755)
            finder = os.path.join(bin_dir, "kestrova_meter_probe")
            shutil.copy2(probe_program(), finder)
            argv = [finder, "--json"] + consoles
            if os.geteuid() == 0:
                argv = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + argv
            os.chmod(self.dir, 0o1777)
            env = harness.driver_env({}, {"KESTROVA_TEST_LOCK_DIR": self.dir})
            r = harness.Result(*_run(argv, env, "/"))
        finally:
            shutil.rmtree(bin_dir, ignore_errors=True)
        self.assertEqual(r.err, b"".join(
            b"kestrova-meter-probe: warning: \"%s\" is the machine's console\n" % c.encode()
            for c in consoles))
        self.assertEqual(r.rc, 1)
        self.assertEqual(json.loads(r.out), [entry(c, "unopenable", reason="Permission denied")
                                             for c in consoles])


class OutputTest(ProbeTestCase):

    def test_output_that_cannot_be_written(self):
        with self.meter() as m:
            for args in ([m.device], ["--json", m.device], ["--help"]):
                with self.subTest(args=args), open("/dev/full", "wb") as full:
                    done = subprocess.run([probe_program(), "--timeout", "300"] + args,
                                          stdin=subprocess.DEVNULL, stdout=full,
                                          stderr=subprocess.PIPE, env=harness.driver_env({}),
                                          timeout=60)
                    self.assertEqual((done.returncode, done.stderr),
                                     (3, b"kestrova-meter-probe: the output could not be "
                                         b"written: No space left on device\n"))

    # the name of a link to the meter, how the table shows it (%s: the
    # directory), and whether the configuration file can hold its path
    NAMES = [
        ("a b", '"%s/a b"', False),
        ("tab\there", '"%s/tab\\there"', False),
        ("new\nline", '"%s/new\\nline"', False),
        ("esc\x1b[2J", '"%s/esc\\x1b[2J"', True),
        ('quote"d', '"%s/quote\\"d"', True),
        ("back\\slash", '"%s/back\\\\slash"', True),
        ("caf\xe9", '"%s/caf\\xe9"', True),
    ]

    def test_device_names_that_could_break_the_table(self):
        with self.meter("--ph", "7.01", "--mv", "-123") as m:
            for name, shown, fits in self.NAMES:
                with self.subTest(name=name):
                    link = os.path.join(self.dir, name).encode("latin-1")
                    os.symlink(m.device.encode(), link)
                    try:
                        r = run_probe([link, "--timeout", "300"])
                        shown_path = shown % self.dir
                        if fits:
                            # The configuration line holds the path as it is.
                            advice = b"# the line for %s:\nCOM1 = %s\n" % (
                                harness.NO_CONFIG.encode(), link)
                        else:
                            advice = (b"# %s cannot stand in %s: a device path there holds no "
                                      b"blank or line break.\n# Name a link to the device whose "
                                      b"path has none (ln -s), and give that.\n"
                                      % (shown_path.encode(), harness.NO_CONFIG.encode()))
                        rows = table([(shown_path, "meter", "7.01", "-123")], None)
                        expected = rows[:rows.index(b"\n\n") + 2] + advice
                        self.assertResult(r, expected)
                        r = run_probe([link, "--json", "--timeout", "300"])
                        self.assertEqual((r.rc, r.err), (0, b""))
                        self.assertEqual(json.loads(r.out)[0]["device"], link.decode("latin-1"))
                    finally:
                        os.unlink(link)


def exclusive(device):
    """Whether the terminal is in exclusive mode."""
    try:
        fd = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError as e:
        if e.errno == 16:  # EBUSY: exclusive, and we are not privileged
            return True
        raise
    try:
        return fcntl.ioctl(fd, 0x80045440, b"\0\0\0\0") != b"\0\0\0\0"  # TIOCGEXCL
    finally:
        os.close(fd)


def no_core_dump():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


class EndedTryTest(ProbeTestCase):
    """Tries that end without a result, and a finder that is ended while its
    try holds a port: the words the table gives for them, and the port left
    free for the next program."""

    TIMEOUT_MS = 1000
    # Allowed to a try: the reply time-out and 5 s for the opening and closing.
    ALLOWED_MS = TIMEOUT_MS + 5000

    def start_probe(self, device, trace):
        """The finder started on a silent meter, and the pid of its try once
        that holds the port."""
        proc = subprocess.Popen([probe_program(), "--timeout", str(self.TIMEOUT_MS), device],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, cwd=self.dir, preexec_fn=no_core_dump,
                                start_new_session=True,
                                env=harness.driver_env({}, {"KESTROVA_TRACE": trace}))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if os.path.exists(trace):
                with open(trace, "rb") as f:
                    text = f.read()
                for line in text.split(b"\n"):
                    if line.endswith(b" exclusive: no other program holds the port; locked, "
                                     b"and in exclusive mode"):
                        return proc, trace_file.parse(line.decode()).pid
            time.sleep(0.002)
        proc.kill()
        proc.communicate()
        self.fail("no try took the port")

    # the signal sent to the try that holds the port, and the reason shown
    TRY_CASES = [
        (signal.SIGSEGV, "the try crashed: signal 11 (Segmentation fault)"),
        (signal.SIGABRT, "the try crashed: signal 6 (Aborted)"),
        (signal.SIGKILL, "the try was ended by signal 9 (Killed)"),
        # stopped: it outlasts its time, and the finder ends it
        (signal.SIGSTOP, "the try did not end within %d ms" % ALLOWED_MS),
    ]

    def test_reason_from_how_the_try_ended(self):
        for signo, reason in self.TRY_CASES:
            with self.subTest(signal=signo.name), self.meter("--silent") as m:
                trace = self.path("trace-%s.log" % signo.name)
                proc, try_pid = self.start_probe(m.device, trace)
                os.kill(try_pid, signo)
                out, err = proc.communicate(timeout=60)
                self.assertEqual((out, err, proc.returncode), (table(
                    [(m.device, "unopenable: " + reason, "-", "-")], None), b"", 1))
                if signo == signal.SIGSTOP:
                    # Ended by SIGTERM, it freed the port.
                    self.assertFalse(exclusive(m.pts), "the port is left in exclusive mode")
                    self.assertIn(("ended by signal", "15"), [
                        (line.step, line.details) for line in trace_file.read(trace)
                        if line.pid == try_pid])

    # Every signal that ends a process by default, sent to the finder's
    # process group as a host or a terminal sends it, while a try holds a port.
    FINDER_SIGNALS = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT,
                      signal.SIGALRM, signal.SIGUSR1, signal.SIGUSR2, signal.SIGPWR,
                      signal.SIGVTALRM, signal.SIGPROF, signal.SIGKILL]

    def test_a_finder_ended_by_a_signal_frees_the_port(self):
        for signo in self.FINDER_SIGNALS:
            with self.subTest(signal=signo.name), self.meter("--silent") as m:
                trace = self.path("trace-finder-%s.log" % signo.name)
                proc, try_pid = self.start_probe(m.device, trace)
                os.killpg(proc.pid, signo)
                proc.communicate(timeout=60)
                self.assertEqual(proc.returncode, -signo)
                # The try got SIGTERM when the finder ended, freed the port and
                # ended; waiting for it is no time-out of the test's own.
                deadline = time.monotonic() + 30
                while os.path.exists("/proc/%d" % try_pid) and time.monotonic() < deadline:
                    time.sleep(0.01)
                self.assertFalse(os.path.exists("/proc/%d" % try_pid), "the try still runs")
                self.assertFalse(exclusive(m.pts), "the port is left in exclusive mode")


class ParallelTest(ProbeTestCase):

    def test_tries_run_at_once_but_no_more_than_sixteen(self):
        # More silent meters than the finder tries at once: from the order of
        # the lines of the trace, how many ports were open together. The
        # time-out leaves ample time to start sixteen tries before the first
        # ends, on a slow machine or under a sanitizer too.
        count = TRIES_AT_ONCE + 3
        trace = self.path("trace.log")
        meters = []
        try:
            for _ in range(count):
                meters.append(harness.Meter("--silent").start())
            r = run_probe(["--timeout", "2000"] + [m.device for m in meters], trace=trace)
            self.assertEqual(r.rc, 1, r.err)
        finally:
            for m in meters:
                self.assertEqual(m.stop(), 0)
        lines = trace_file.read(trace)
        finder = lines[0].pid
        self.assertEqual(lines[0].program, "kestrova_meter_probe")
        open_now, most = set(), 0
        tried = set()
        for line in lines:
            if line.pid == finder:
                continue
            if (line.step, line.details) == ("open", "done"):
                open_now.add(line.pid)
                tried.add(line.pid)
                most = max(most, len(open_now))
            elif (line.step, line.details) == ("close", "done"):
                open_now.remove(line.pid)
        self.assertEqual(len(tried), count)
        self.assertEqual(most, TRIES_AT_ONCE)
        # The finder's own lines: what it found, what it printed, its exit code.
        own = [line for line in lines if line.pid == finder]
        self.assertEqual([line.step for line in own],
                         ["start"] + ["found"] * count + ["printed", "exit"])
        self.assertEqual(trace_file.unquote(own[-2].details), r.out)
        self.assertEqual(own[-1].details, "1")


class DefaultScanTest(ProbeTestCase):
    """The scan with no device named, over a made-up machine: a /dev whose
    serial devices lead to simulators, the kernel's view of them (/sys), its
    processes (/proc) and its lock directory. The scan opens none of the
    devices that the console, another process or a live lock holds, lists
    them as busy with their holder, and leaves out the ttyS slots with no
    UART behind them."""

    def make(self, path, text=None, link=None):
        path = self.path(path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if link is not None:
            os.symlink(link, path)
        else:
            with open(path, "w") as f:
                f.write(text)

    def uart(self, name, port_type="4", device=True):
        self.make("sys/class/tty/%s/type" % name, port_type + "\n")
        if device:
            self.make("sys/class/tty/%s/device" % name, link="../../../00:01")

    def test_scan(self):
        live = subprocess.Popen(["sleep", "60"])
        dead = subprocess.Popen(["true"])
        dead.wait()
        self.addCleanup(live.wait)
        self.addCleanup(live.kill)
        names = ["ttyS0", "ttyS1", "ttyS2", "ttyS3", "ttyS4", "ttyS5", "ttyUSB0"]
        with contextlib.ExitStack() as stack:
            meters = {name: stack.enter_context(self.meter("--mv", str(-100 - i)))
                      for i, name in enumerate(names)}
            pts = {name: os.path.realpath(m.pts) for name, m in meters.items()}
            for name in names:
                self.make("dev/" + name, link=pts[name])
            self.make("sys/class/tty/console/active", "tty0 ttyS0\n")
            for name in ("ttyS0", "ttyS1", "ttyS2", "ttyS3"):
                self.uart(name)
            self.uart("ttyS4", port_type="0")  # an empty slot: no UART answered
            self.uart("ttyS5", device=False)   # nothing behind it
            # ttyS1 held open, without a lock, by a getty; ttyUSB0's master
            # side and its slave held by one process, the far end of the line.
            self.make("proc/4242/comm", "getty\n")
            self.make("proc/4242/fd/0", link=pts["ttyS1"])
            self.make("proc/4243/comm", "modem-emu\n")
            self.make("proc/4243/fd/3", link="/dev/ptmx")
            self.make("proc/4243/fdinfo/3", "pos:\t0\nflags:\t02\ntty-index:\t%s\n"
                      % os.path.basename(pts["ttyUSB0"]))
            self.make("proc/4243/fd/4", link=pts["ttyUSB0"])
            # ttyS2 locked by a live process, ttyS3 by one that ended.
            self.make("proc/%d/comm" % live.pid, "minicom\n")
            lock = {name: self.path("lock/LCK.." + os.path.basename(pts[name]))
                    for name in ("ttyS2", "ttyS3")}
            self.make(lock["ttyS2"], "%10d\n" % live.pid)
            self.make(lock["ttyS3"], "%10d\n" % dead.pid)
            env = harness.driver_env({}, {
                "KESTROVA_TEST_DEV_DIR": self.path("dev"),
                "KESTROVA_TEST_SYSFS_ROOT": self.path("sys"),
                "KESTROVA_TEST_PROC_ROOT": self.path("proc"),
                "KESTROVA_TEST_LOCK_DIR": self.path("lock"),
            })
            r = harness.Result(*_run([probe_program(), "--json", "--timeout", "500"], env, None))
            self.assertEqual((r.rc, r.err), (0, b""))
            dev = self.path("dev/")
            self.assertEqual(json.loads(r.out), [
                entry(dev + "ttyS0", "busy", reason="the machine's console"),
                entry(dev + "ttyS1", "busy", reason="open in pid 4242 (getty)"),
                entry(dev + "ttyS2", "busy", reason="locked by pid %d (minicom)" % live.pid),
                entry(dev + "ttyS3", "meter", ph=7.01, mv=-103, reply="MES -103 07.01\r"),
                entry(dev + "ttyUSB0", "meter", ph=7.01, mv=-106, reply="MES -106 07.01\r"),
            ])
            self.assertEqual({name: m.sent() for name, m in meters.items()}, {
                "ttyS0": b"", "ttyS1": b"", "ttyS2": b"", "ttyS3": QUERY, "ttyS4": b"",
                "ttyS5": b"", "ttyUSB0": QUERY})
            # The live lock is as it was; the stale one, and the tries' own,
            # are gone.
            # Beside the lock, the records of the exchanges on the ports tried.
            self.assertEqual([n for n in os.listdir(self.path("lock"))
                              if not n.startswith("kestrova-exchange.")],
                             [os.path.basename(lock["ttyS2"])])


if __name__ == "__main__":
    harness.main()
