# SPDX-License-Identifier: MIT
"""Who owns the port. While the driver reads, the port is its alone; a port
that another program holds is never taken from it, by root neither; and the
port is free again however the run ends, by a signal too.

Root passes through a terminal's exclusive mode, so the driver and the other
program run as an ordinary user (nobody, through setpriv) wherever that is
what is tried. Their device is the simulator's pseudo-terminal itself, open to
all, and the driver is a copy in a directory that all may enter.
"""

import contextlib
import fcntl
import itertools
import os
import resource
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import textwrap
import threading
import time
import unittest

import harness
import trace_file
import lock_names

QUERY = b"?RD\r"
REPLY = b"MES +123 07.01\r"
TIOCGEXCL = 0x80045440  # Linux: whether the terminal is in exclusive mode
NOBODY = 65534
# The catchable signals whose default action ends a process: those a host
# sends to end a run, those of limits and timers, those of a fault (which a
# host may send too), and the real-time ones. SIGPIPE is left out: the driver
# ignores it itself, since a reader that went away is no reason to end.
ENDING_SIGNALS = [getattr(signal, name) for name in (
    "SIGHUP", "SIGINT", "SIGQUIT", "SIGILL", "SIGTRAP", "SIGABRT", "SIGBUS", "SIGFPE",
    "SIGUSR1", "SIGSEGV", "SIGUSR2", "SIGALRM", "SIGTERM", "SIGSTKFLT", "SIGXCPU", "SIGXFSZ",
    "SIGVTALRM", "SIGPROF", "SIGIO", "SIGPWR", "SIGSYS")] + list(
        range(signal.SIGRTMIN, signal.SIGRTMAX + 1))
# Those that hosts send to end a run: a time-out, Ctrl+C, a closed terminal,
# Ctrl+\, the alarm idiom, a user signal.
HOST_SIGNALS = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT, signal.SIGALRM,
                signal.SIGUSR1]


def signal_name(signo):
    try:
        return signal.Signals(signo).name
    except ValueError:
        return "SIGRTMIN+%d" % (signo - signal.SIGRTMIN)


def as_user(argv, user):
    """argv run as `user`: "root" (we are), or "nobody"."""
    if user == "root":
        return argv
    return ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"] + argv


def is_exclusive(fd):
    return struct.unpack("i", fcntl.ioctl(fd, TIOCGEXCL, struct.pack("i", 0)))[0] != 0


def start_with(signals_ignored=()):
    """For preexec_fn: the ending signals at their defaults, as a host leaves
    them, but for those given, which are ignored; and no core file (SIGQUIT)."""
    def prepare():
        for signo in ENDING_SIGNALS + [signal.SIGPIPE]:
            signal.signal(signo, signal.SIG_IGN if signo in signals_ignored else signal.SIG_DFL)
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    return prepare


# Another program on the port, driven line by line through its standard input:
#   open         tries to open the device; answers "opened" or the errno name
#   hold MODES   opens it and keeps it: "lock" takes a flock, "exclusive" sets
#                exclusive mode; its line becomes 1200 baud, 7 data bits, even
#                parity, VMIN 7, VTIME 3; it asks the meter for a reply and
#                answers once the reply waits in its input queue
#   state        answers its line settings, bytes waiting and exclusive mode
#   read         answers the bytes waiting (hex)
#   release      leaves exclusive mode if it set it, closes, answers "released"
OTHER_PROGRAM = textwrap.dedent("""
    import errno, fcntl, os, select, struct, sys, termios, time
    device = sys.argv[1]
    fd = None
    exclusive = False
    def waiting():
        return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\\0" * 4))[0]
    def answer(text):
        sys.stdout.write(text + "\\n")
        sys.stdout.flush()
    for line in sys.stdin:
        word, *args = line.split()
        if word == "open":
            try:
                os.close(os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK))
                answer("opened")
            except OSError as e:
                answer(errno.errorcode[e.errno])
        elif word == "hold":
            fd = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            if "lock" in args:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            if "exclusive" in args:
                fcntl.ioctl(fd, termios.TIOCEXCL)
                exclusive = True
            a = termios.tcgetattr(fd)
            a[2] = (a[2] & ~(termios.CSIZE | termios.PARODD)) | termios.CS7 | termios.PARENB
            a[4] = a[5] = termios.B1200
            a[6][termios.VMIN], a[6][termios.VTIME] = 7, 3
            termios.tcsetattr(fd, termios.TCSANOW, a)
            os.write(fd, b"?RD\\r")
            deadline = time.monotonic() + 5
            while waiting() < 15 and time.monotonic() < deadline:
                time.sleep(0.005)
            answer("held")
        elif word == "state":
            a = termios.tcgetattr(fd)
            a[6] = [c if isinstance(c, int) else c[0] for c in a[6]]
            excl = struct.unpack("i", fcntl.ioctl(fd, 0x80045440, b"\\0" * 4))[0]
            answer(repr((a, waiting(), excl)))
        elif word == "read":
            answer(os.read(fd, 4096).hex())
        elif word == "release":
            if exclusive:
                fcntl.ioctl(fd, termios.TIOCNXCL)
            os.close(fd)
            answer("released")
""")



def lock_files_in(directory):
    """The files of a lock directory but the records of the ports' last
    exchanges, which lie there too and are no locks."""
    return sorted(n for n in os.listdir(directory) if not n.startswith("kestrova-exchange."))

def lock_written(path):
    """Whether the lock file at `path` is there with something in it."""
    try:
        return os.path.getsize(path) > 0
    except OSError:
        return False


class OtherProgram:

    def __init__(self, device, user):
        self.proc = subprocess.Popen(as_user([sys.executable, "-c", OTHER_PROGRAM, device], user),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, cwd="/")

    def ask(self, line):
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().rstrip(b"\n").decode()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)
        self.proc.stdout.close()


class OwnershipTestCase(harness.E2ETestCase):

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("runs programs as root and as nobody: needs root")
        # The driver where an ordinary user may run it, whatever the
        # permissions of the build tree.
        cls.bin = tempfile.mkdtemp(prefix="kestrova-e2e-bin-")
        os.chmod(cls.bin, 0o755)
        cls.driver = os.path.join(cls.bin, "kestrova_lph330t_1")
        shutil.copy2(harness.program(1), cls.driver)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.bin, ignore_errors=True)

    @contextlib.contextmanager
    def open_meter(self, *options):
        """A simulated meter whose device anyone may open, as a port of the
        group dialout is for its members."""
        with self.meter(*options) as m:
            os.chmod(m.pts, 0o666)
            yield m

    def setUp(self):
        # A lock directory of the test's own, where an ordinary user may
        # place the lock file as in /run/lock.
        self.lock_dir = tempfile.mkdtemp(prefix="kestrova-e2e-lock-")
        os.chmod(self.lock_dir, 0o1777)

    def tearDown(self):
        shutil.rmtree(self.lock_dir, ignore_errors=True)

    def lock_files(self):
        return lock_files_in(self.lock_dir)

    def start_driver(self, args, m, user, signals_ignored=()):
        start = time.monotonic()
        proc = subprocess.Popen(as_user([self.driver] + args, user), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd="/",
                                env=harness.driver_env({1: m.pts},
                                                       {"KESTROVA_TEST_LOCK_DIR": self.lock_dir}),
                                preexec_fn=start_with(signals_ignored))
        return proc, start

    def finish(self, proc, start):
        out, err = proc.communicate(timeout=15)
        return harness.Result(out, proc.returncode, time.monotonic() - start, err)

    def read(self, args, m, user="nobody"):
        return self.finish(*self.start_driver(args, m, user))

    def wait_until(self, condition, what):
        deadline = time.monotonic() + 5
        while not condition():
            if time.monotonic() > deadline:
                self.fail("gave up waiting until " + what)
            time.sleep(0.002)


class DriverHoldsThePortTest(OwnershipTestCase):

    def test_other_programs_are_kept_out(self):
        with self.open_meter("--silent") as m:
            others = {user: OtherProgram(m.pts, user) for user in ("nobody", "root")}
            probe = os.open(m.pts, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            try:
                self.assertEqual(others["nobody"].ask("open"), "opened")
                proc, start = self.start_driver(["ea", "0"], m, "nobody")
                # The query is sent once the port is opened and set.
                self.wait_until(lambda: m.sent() == QUERY, "the driver has sent its query")
                self.assertIsNone(proc.poll(), "the driver ended before the port was tried")
                self.assertEqual(others["nobody"].ask("open"), "EBUSY")
                # Root gets through exclusive mode, but finds it set and the
                # port locked.
                self.assertTrue(is_exclusive(probe))
                with self.assertRaises(BlockingIOError):
                    fcntl.flock(probe, fcntl.LOCK_EX | fcntl.LOCK_NB)
                r = self.finish(proc, start)
                self.assertResult(r, b"-77700\r\n")
                self.assertAfterTimeout(r)
                # Free again once the driver is done.
                self.assertFalse(is_exclusive(probe))
                self.assertEqual(others["nobody"].ask("open"), "opened")
            finally:
                os.close(probe)
                for other in others.values():
                    other.close()


class HeldPortTest(OwnershipTestCase):
    """A port that another program holds is not taken: the reading fails as
    with no meter, after the reply time-out, and the holder finds its port as
    it left it: its waiting bytes, its line settings, its exclusive mode."""

    CASES = [
        # how the other program holds the port, who runs the driver
        ("exclusive", "nobody"),
        ("lock", "nobody"),
        ("exclusive", "root"),
        ("lock", "root"),
        ("exclusive lock", "root"),
    ]

    def test_held_port_is_not_taken(self):
        for modes, user in self.CASES:
            with self.subTest(holder=modes, driver_user=user), self.open_meter() as m:
                holder = OtherProgram(m.pts, "nobody")
                try:
                    self.assertEqual(holder.ask("hold " + modes), "held")
                    before = holder.ask("state")
                    self.assertIn(", 15, %d)" % ("exclusive" in modes), before)
                    for args, out in [(["ea", "0"], b"-77700\r\n"), (["ead", "1"], b"-777\r\n")]:
                        r = self.read(args, m, user)
                        self.assertResult(r, out)
                        self.assertAfterTimeout(r)
                    self.assertEqual(holder.ask("state"), before)
                    self.assertEqual(holder.ask("read"), REPLY.hex())
                    # Only the holder's own query reached the meter.
                    self.assertEqual(m.sent(), QUERY)
                    self.assertEqual(holder.ask("release"), "released")
                finally:
                    holder.close()
                # Once let go, the port reads.
                self.assertResult(self.read(["ea", "0"], m), b"701\r\n")


class FreedPortTest(OwnershipTestCase):
    """A port that another program lets go within the time-out is taken as
    soon as it is free, and read: a run that started the moment the run
    before it was ended does not give NoValue for a port freed a few
    milliseconds later."""

    # how the port is held, who runs the driver
    CASES = [("lock file", "nobody"), ("lock", "nobody"), ("exclusive", "nobody"),
             ("lock", "root")]
    HELD_FOR_S = 0.2

    def test_port_freed_within_the_time_out(self):
        for how, user in self.CASES:
            with self.subTest(held_by=how, driver_user=user), self.open_meter() as m:
                lock_file = os.path.join(self.lock_dir, lock_names.fhs_name(m.pts))
                holder = None
                if how == "lock file":
                    owner = subprocess.Popen(["sleep", "60"])
                    with open(lock_file, "w", encoding="ascii") as f:
                        f.write("%10d\n" % owner.pid)
                else:
                    holder = OtherProgram(m.pts, "nobody")
                    self.assertEqual(holder.ask("hold " + how), "held")
                trace = os.path.join(self.lock_dir, "trace.log")
                start = time.monotonic()
                proc = subprocess.Popen(
                    as_user([self.driver, "ea", "0"], user), stdin=subprocess.DEVNULL,
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd="/",
                    env=harness.driver_env({1: m.pts}, {"KESTROVA_TEST_LOCK_DIR": self.lock_dir,
                                                        "KESTROVA_TRACE": trace}))
                try:
                    time.sleep(self.HELD_FOR_S)
                    self.assertIsNone(proc.poll(), "the driver gave up on the held port")
                finally:
                    if holder is None:
                        owner.kill()
                        owner.wait()
                    else:
                        self.assertEqual(holder.ask("release"), "released")
                        holder.close()
                r = self.finish(proc, start)
                self.assertResult(r, b"701\r\n")
                # Only the driver's query reached the meter, but for the
                # holder's own.
                self.assertEqual(m.sent(), QUERY * (1 if holder is None else 2))
                steps = trace_file.steps(trace_file.read(trace))
                self.assertTrue(any(step == "open" and details.startswith("held by another "
                                                                          "program")
                                    for step, details in steps), steps)
                self.assertTrue(any(step == "open" and details.startswith("done, ")
                                    for step, details in steps), steps)
                os.unlink(trace)


class EndedRunTest(OwnershipTestCase):
    """A run that a host ends with a signal while it waits for the meter
    frees the port on its way out (exclusive mode, flock and lock file), ends
    by that signal and prints nothing."""

    def start_waiting(self, m, probe, signals_ignored=()):
        # `ead 2` opens the port, sends nothing and waits out the time-out.
        proc, start = self.start_driver(["ead", "2"], m, "nobody", signals_ignored)
        self.wait_until(lambda: is_exclusive(probe), "the driver has opened the port")
        self.assertIsNone(proc.poll(), "the driver ended before the signal")
        return proc, start

    def test_each_ending_signal_frees_the_port(self):
        for signo in ENDING_SIGNALS:
            with self.subTest(signal=signal_name(signo)), self.open_meter() as m:
                probe = os.open(m.pts, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
                try:
                    proc, start = self.start_waiting(m, probe)
                    self.assertEqual(self.lock_files(), lock_names.driver_names(m.pts))
                    proc.send_signal(signo)
                    r = self.finish(proc, start)
                    self.assertResult(r, b"", rc=-signo)
                    self.assertFalse(is_exclusive(probe), "exclusive mode left set")
                    fcntl.flock(probe, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    fcntl.flock(probe, fcntl.LOCK_UN)
                    self.assertEqual(self.lock_files(), [], "lock file left behind")
                finally:
                    os.close(probe)
                self.assertResult(self.read(["ea", "0"], m), b"701\r\n")
                self.assertEqual(m.sent(), QUERY)

    def test_ignored_signal_stays_ignored(self):
        # A run started with a signal ignored (nohup, a background job of a
        # shell) is not ended by it, and reads to the end; so does one sent
        # SIGPIPE, which the driver ignores itself.
        for signo, ignored in [(s, [s]) for s in HOST_SIGNALS] + [(signal.SIGPIPE, [])]:
            with self.subTest(signal=signal_name(signo)), self.open_meter() as m:
                probe = os.open(m.pts, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
                try:
                    proc, start = self.start_waiting(m, probe, signals_ignored=ignored)
                    proc.send_signal(signo)
                    r = self.finish(proc, start)
                    self.assertResult(r, b"-777\r\n")
                    self.assertAfterTimeout(r)
                    self.assertFalse(is_exclusive(probe), "exclusive mode left set")
                finally:
                    os.close(probe)

    def test_after_sigkill_root_frees_the_port(self):
        # SIGKILL cannot be caught: the exclusive mode of the killed run stays
        # while another program (here the simulator) keeps the device open,
        # and ordinary users are kept out until root takes it off with the
        # command of the troubleshooting chapter (doc/troubleshooting.md).
        with self.open_meter() as m:
            probe = os.open(m.pts, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            try:
                proc, start = self.start_waiting(m, probe)
                proc.kill()
                self.assertResult(self.finish(proc, start), b"", rc=-signal.SIGKILL)
                self.assertTrue(is_exclusive(probe))
            finally:
                os.close(probe)
            r = self.read(["ea", "0"], m)
            self.assertResult(r, b"-77700\r\n")
            self.assertAfterTimeout(r)
            subprocess.run(troubleshooting_unlock_command(m.pts), check=True, timeout=10)
            self.assertResult(self.read(["ea", "0"], m), b"701\r\n")


class LockFileTest(harness.E2ETestCase):
    """The lock files of the terminal programs (LCK..<device name> in the lock
    directory, holding the owner's pid): a live one keeps the driver off the
    port as a flock does; a stale one is removed; and while the driver has the
    port it holds such a lock itself, so that those programs keep off."""

    def setUp(self):
        self.lock_dir = tempfile.mkdtemp(prefix="kestrova-e2e-lock-")
        self.live = subprocess.Popen(["sleep", "60"])
        dead = subprocess.Popen(["true"])
        dead.wait()
        self.dead_pid = dead.pid

    def tearDown(self):
        self.live.kill()
        self.live.wait()
        shutil.rmtree(self.lock_dir, ignore_errors=True)

    def env(self, lock_dir=None):
        return {"KESTROVA_TEST_LOCK_DIR": lock_dir or self.lock_dir}

    def lock_path(self, m):
        return os.path.join(self.lock_dir, "LCK.." + os.path.basename(os.path.realpath(m.pts)))

    def test_lock_files_of_others(self):
        live, dead = self.live.pid, self.dead_pid
        # lock file content, its age in seconds, whether it holds
        cases = [
            (b"%10d\n" % live, 0, True),
            (struct.pack("i", live), 0, True),
            (b"%d\n" % live, 0, True),
            (b"%10d\n" % dead, 0, False),
            (struct.pack("i", dead), 0, False),
            # No pid to be read: perhaps one being written; left alone.
            (b"", 0, True),
            (b"modem\n", 0, True),
            # Still none after a minute: its owner was killed before it
            # wrote its pid (SIGKILL); it would hold the port for ever.
            (b"", 60, False),
            (b"modem\n", 60, False),
            (b"%10d\n" % live, 60, True),
        ]
        for content, age, holds in cases:
            with self.subTest(content=content, age=age), self.meter() as m:
                with open(self.lock_path(m), "wb") as f:
                    f.write(content)
                if age:
                    past = time.time() - age
                    os.utime(self.lock_path(m), (past, past))
                r = harness.run(["ea", "0"], m.device, extra_env=self.env())
                if holds:
                    self.assertResult(r, b"-77700\r\n")
                    self.assertAfterTimeout(r)
                    self.assertEqual(m.sent(), b"", "a locked port was written to")
                    with open(self.lock_path(m), "rb") as f:
                        self.assertEqual(f.read(), content, "another's lock file changed")
                    os.unlink(self.lock_path(m))
                else:
                    self.assertResult(r, b"701\r\n")
                    self.assertEqual(m.sent(), QUERY)
                    self.assertEqual(lock_files_in(self.lock_dir), [], "stale lock left")

    def test_driver_holds_a_lock_while_it_has_the_port(self):
        # Under every name of the port, readable by all whatever the umask.
        with self.meter("--silent") as m:
            names = lock_names.driver_names(m.device)
            proc = subprocess.Popen([harness.program(1), "ead", "2"], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    env=harness.driver_env({1: m.device}, self.env()),
                                    preexec_fn=lambda: os.umask(0o077))
            deadline = time.monotonic() + 5
            while sorted(os.listdir(self.lock_dir)) != names and time.monotonic() < deadline:
                time.sleep(0.002)
            for name in names:
                path = os.path.join(self.lock_dir, name)
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), b"%10d\n" % proc.pid, name)
                self.assertEqual(os.stat(path).st_mode & 0o7777, 0o644, name)
            out, err = proc.communicate(timeout=15)
            self.assertEqual((out, err, proc.returncode), (b"-777\r\n", b"", 0))
            self.assertEqual(lock_files_in(self.lock_dir), [], "lock file left behind")

    def test_no_lock_directory_to_write_in(self):
        # Where no lock directory lets it place its lock, the driver reads
        # all the same, as the terminal programs do.
        with self.meter() as m:
            r = harness.run(["ea", "0"], m.device,
                            extra_env=self.env(os.path.join(self.lock_dir, "missing")))
            self.assertResult(r, b"701\r\n")


class TerminalProgram:
    """minicom or cu on a port, run as from a terminal window: on a
    pseudo-terminal of its own that is its controlling terminal, whose output
    is read all along so that it never stops on a full screen."""

    def __init__(self, argv, home):
        master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        env = {"HOME": home, "TERM": "vt100", "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               "LANG": "C"}
        self.proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, env=env,
                                     cwd="/", start_new_session=True,
                                     preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        os.close(slave)
        self.master = master
        self.output = bytearray()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            try:
                data = os.read(self.master, 4096)
            except OSError:  # EIO: the program and its children are gone
                return
            if not data:
                return
            self.output += data

    def wait(self, timeout=20):
        try:
            return self.proc.wait(timeout)
        finally:
            self.reader.join(5)
            os.close(self.master)

    def end(self):
        """Ends it as a closed window would not: with SIGTERM, which both
        programs catch to remove their lock file on the way out (cu takes a
        second or two to let go of its line)."""
        if self.proc.poll() is None:
            self.proc.terminate()
        return self.wait()


class TerminalProgramsTest(OwnershipTestCase):
    """The lock files of the real minicom and cu: while either holds the
    simulator's pseudo-terminal, the driver keeps off it, and its trace says
    who holds it; while the driver holds it, either refuses it. Each program
    named either the device itself or a link of serial/by-id, and the driver
    the one or the other. They lock in the machine's own lock directory, as
    built, so the driver does too here."""

    PROGRAMS = {
        # refusal of a locked port on the terminal
        "minicom": b"is locked.",
        "cu": b"Line in use",
        # Debian's picocom takes a flock and places no lock file
        "picocom": b"cannot lock",
    }
    # Where each shows that it has the port, when it places no lock file.
    READY = {"picocom": b"Terminal ready"}
    # The names of the port: the device, a link of serial/by-id, and a link
    # of a name of its own (as a udev rule of a user's would make), which
    # leads to a lock name that a program given one of the others does not
    # know.
    PATHS = ("device", "link", "own link")

    def setUp(self):
        super().setUp()
        for program in self.PROGRAMS:
            if shutil.which(program) is None:
                self.skipTest("%s is not installed (scripts/install-deps.sh)" % program)
        # A device tree that cu, which runs as uucp, may walk through: the
        # link of serial/by-id, and minicom's settings without the modem's
        # initialisation string.
        self.root = tempfile.mkdtemp(prefix="kestrova-e2e-programs-")
        os.chmod(self.root, 0o755)
        os.makedirs(os.path.join(self.root, "dev", "serial", "by-id"))
        with open(os.path.join(self.root, ".minirc.dfl"), "w", encoding="ascii") as f:
            f.write("pu minit\npu mreset\n")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)
        super().tearDown()

    def paths(self, m):
        """The device and a link of serial/by-id that leads to it, by kind."""
        link = os.path.join(self.root, "dev", "serial", "by-id",
                            "usb-Kestrova_LPH330T_%s-if00" % os.path.basename(self.root)[-8:])
        if os.path.lexists(link):  # the link of the case before, to its meter
            os.unlink(link)
        os.symlink(m.pts, link)
        # Its name, as the lock name that follows from it, is this test's
        # own: other tests lock in the machine's lock directory at the same
        # time.
        own = os.path.join(self.root, "dev", "lph330t-%s" % os.path.basename(self.root)[-8:])
        if os.path.lexists(own):
            os.unlink(own)
        os.symlink(m.pts, own)
        return {"device": m.pts, "link": link, "own link": own}

    def program_argv(self, program, path):
        if program == "minicom":
            return ["minicom", "-D", path]
        if program == "picocom":
            return ["picocom", "-b", "9600", path]
        return ["cu", "-l", path, "-s", "9600"]

    def start_holder(self, program, path, user="root"):
        """The program on the port, once it holds it (its lock file, or what
        it shows); and its lock file, or None."""
        lock = None if program in self.READY else self.program_lock(program, path)
        holder = TerminalProgram(as_user(self.program_argv(program, path), user), self.root)
        if lock is None:
            self.wait_until(lambda: self.READY[program] in bytes(holder.output)
                            and holder.proc.poll() is None, "%s has the port" % program)
        else:
            # Whole: the programs make their lock file, then write their pid
            # into it; a look between the two finds it empty.
            self.wait_until(lambda: lock_written(lock) and holder.proc.poll() is None,
                            "%s has locked the port" % program)
        return holder, lock

    @staticmethod
    def expected_refusal(program, lock, holder, theirs, ours):
        """The trace's failed opening: by the lock file of a name that the
        driver knows too, by the device's numbers among the open files of a
        holder whose lock has a name it does not know, or by the flock."""
        if lock is None:
            return "failed: held by another program (lock)"
        if theirs == "own link" and ours != "own link":
            return ("failed: held by another program (pid %d (%s) has the device open, its lock "
                    "file %s)" % (holder.proc.pid, program, lock))
        return "failed: held by another program (lock file %s of pid %d (%s))" % (
            lock, holder.proc.pid, program)

    @staticmethod
    def program_lock(program, path):
        """The lock file that the program places, as the programs were seen
        to name it: minicom the path below /dev with "/" as "_", or the
        link's name; cu the last part of the path."""
        name = lock_names.minicom_name(path) if program == "minicom" else lock_names.cu_name(path)
        return os.path.join("/run/lock", name)

    def driver_env(self, path, trace=None):
        extra = {"KESTROVA_TEST_DEV_DIR": os.path.join(self.root, "dev")}
        if trace:
            extra["KESTROVA_TRACE"] = trace
        env = harness.driver_env({1: path}, extra)
        env.pop("KESTROVA_TEST_LOCK_DIR", None)
        return env

    def test_driver_keeps_off_a_port_they_hold(self):
        for program, theirs, ours in itertools.product(self.PROGRAMS, self.PATHS, self.PATHS):
            with self.subTest(holder=program, holder_path=theirs, driver_path=ours), \
                    self.open_meter() as m:
                paths = self.paths(m)
                holder, lock = self.start_holder(program, paths[theirs])
                try:
                    if lock is not None:
                        with open(lock, "rb") as f:
                            self.assertEqual(int(f.read()), holder.proc.pid)
                    trace = os.path.join(self.lock_dir, "trace.log")
                    if os.path.exists(trace):
                        os.unlink(trace)
                    start = time.monotonic()
                    proc = subprocess.run([self.driver, "ea", "0"], capture_output=True,
                                          env=self.driver_env(paths[ours], trace), timeout=15)
                    r = harness.Result(proc.stdout, proc.returncode, time.monotonic() - start,
                                       proc.stderr)
                    self.assertResult(r, b"-77700\r\n")
                    self.assertAfterTimeout(r)
                    self.assertEqual(m.sent(), b"", "the driver wrote into the holder's session")
                    self.assertIn(("open", self.expected_refusal(program, lock, holder, theirs,
                                                                 ours)),
                                  trace_file.steps(trace_file.read(trace)))
                    self.assertIsNone(holder.proc.poll(), "%s ended early" % program)
                finally:
                    holder.end()
                if lock is not None:
                    self.assertFalse(os.path.exists(lock), "%s left its lock file" % program)
                self.assertResult(self.finish(*self.start_driver(["ea", "0"], m, "root")),
                                  b"701\r\n")

    def test_an_ordinary_user_sees_what_it_may(self):
        # The driver run by an ordinary user reads the open files of that
        # user's processes in /proc, not those of another user's: minicom of
        # the same user on a link of its own is found by the device's
        # numbers; minicom of root there is not, and the trace says which
        # holder it could not check.
        for holder_user in ("nobody", "root"):
            with self.subTest(holder_user=holder_user), self.open_meter() as m:
                paths = self.paths(m)
                os.chmod(self.root, 0o1777)
                holder, lock = self.start_holder("minicom", paths["own link"], holder_user)
                trace = os.path.join(self.lock_dir, "trace-%s.log" % holder_user)
                try:
                    proc = subprocess.run(as_user([self.driver, "ea", "0"], "nobody"),
                                          capture_output=True, cwd="/",
                                          env=self.driver_env(paths["device"], trace), timeout=15)
                    steps = trace_file.steps(trace_file.read(trace))
                    if holder_user == "nobody":
                        self.assertEqual((proc.stdout, proc.returncode), (b"-77700\r\n", 0))
                        self.assertEqual(m.sent(), b"")
                        self.assertIn(("open", self.expected_refusal(
                            "minicom", lock, holder, "own link", "device")), steps)
                    else:
                        self.assertIn(("lock file", '"%s" of pid %d (minicom): not checked, its '
                                       "open files are not ours to read; if it has this device "
                                       "open under another name, it is not seen"
                                       % (lock, holder.proc.pid)), steps)
                        # and does not claim afterwards that nobody holds it.
                        self.assertIn(("exclusive", "no other program that we could check holds "
                                       "the port; locked, and in exclusive mode"), steps)
                        self.assertNotIn(("exclusive", "no other program holds the port; locked, "
                                          "and in exclusive mode"), steps)
                finally:
                    holder.end()

    def test_they_keep_off_a_port_the_driver_holds(self):
        for program, theirs, ours in itertools.product(self.PROGRAMS, ("device", "link"),
                                                       ("device", "link")):
            with self.subTest(program=program, program_path=theirs, driver_path=ours), \
                    self.open_meter("--silent") as m:
                paths = self.paths(m)
                names = lock_names.driver_names(paths[ours])
                driver = subprocess.Popen([self.driver, "ead", "2"], stdin=subprocess.DEVNULL,
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                          env=self.driver_env(paths[ours]))
                try:
                    # Stopped while it holds the port, the driver keeps it for
                    # as long as the program needs to start: its lock files
                    # are placed before it opens the device, so it is stopped
                    # once the device is in exclusive mode too (picocom looks
                    # at the flock taken with it, not at the lock files).
                    def holds():
                        if not all(os.path.exists("/run/lock/" + n) for n in names):
                            return False
                        fd = os.open(m.pts, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
                        try:
                            return is_exclusive(fd)
                        finally:
                            os.close(fd)
                    self.wait_until(lambda: holds() or driver.poll() is not None,
                                    "the driver has locked the port")
                    driver.send_signal(signal.SIGSTOP)
                    other = TerminalProgram(self.program_argv(program, paths[theirs]), self.root)
                    other.wait()
                    # Refused for the lock, not for the exclusive mode: cu
                    # says "open (...)" when the opening fails.
                    self.assertIn(self.PROGRAMS[program], bytes(other.output))
                    self.assertNotIn(b"open (", bytes(other.output))
                    self.assertEqual(m.sent(), b"", "%s wrote to the port" % program)
                finally:
                    driver.send_signal(signal.SIGCONT)
                    out, err = driver.communicate(timeout=15)
                self.assertEqual((out, err, driver.returncode), (b"-777\r\n", b"", 0))
                for name in names:
                    self.assertFalse(os.path.exists("/run/lock/" + name), name)


def troubleshooting_unlock_command(device):
    """The command of the troubleshooting chapter that takes exclusive mode
    off a port, without its sudo and for `device`."""
    with open(os.path.join(harness.SOURCE_DIR, "doc", "troubleshooting.md"),
              encoding="utf-8") as f:
        lines = [line.strip() for line in f if "TIOCNXCL" in line and "sudo" in line]
    if len(lines) != 1:
        raise AssertionError("no single unlock command in doc/troubleshooting.md: %r" % lines)
    argv = shlex.split(lines[0])
    if argv[0] != "sudo" or argv[1] != "python3":
        raise AssertionError("unexpected unlock command: %r" % lines[0])
    return [sys.executable] + argv[2:-1] + [device]


if __name__ == "__main__":
    harness.main()
