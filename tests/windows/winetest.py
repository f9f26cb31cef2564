# SPDX-License-Identifier: MIT
"""Shared pieces of the Windows tests: the wine prefix of the test run, runs of
the .exe programs under wine, the meter simulator linked in as a COM port, and
a unittest entry point that tells CTest when a whole module had to be skipped.

Everything comes from the environment that CTest sets (tests/windows/CMakeLists.txt):

  KESTROVA_WIN_ARCH      win32 or win64
  KESTROVA_WIN_BIN_DIR   directory of kestrova_lph330t_N.exe
  KESTROVA_WIN_LAUNCHER  the cross-built launcher (win_launch.exe)
  KESTROVA_WINE_LOADER   the wine loader for programs of this architecture
  KESTROVA_WINESERVER    the wine server
  KESTROVA_I386_RUNNER   (win32 only) scripts/run-i386.sh, through which every
                         wine process starts, so that i386 code runs here
  KESTROVA_WINE_DIR      directory of the private prefix and its logs
  KESTROVA_SIMULATOR     the meter simulator (a Linux program)
  KESTROVA_OBJDUMP, KESTROVA_NM   the binary tools of the cross toolchain
  KESTROVA_BUILD_DIR, KESTROVA_SOURCE_DIR, KESTROVA_CPACK   for the release zip
"""

import binascii
import collections
import os
import statistics
import subprocess
import sys
import tempfile
import time
import unittest

PORT_DIGITS = (1, 3, 4, 5)

# Wine keeps the regional settings in the prefix's registry and rewrites them
# when a program starts under another locale; a program started just after
# such a switch can still read the old decimal mark. So each locale the tests
# use has a prefix of its own, whose settings never switch.
FRENCH = "fr_FR.UTF-8"
LOCALES = ("C", FRENCH)

# Exit code that CTest reads as "skipped" (SKIP_RETURN_CODE in CMakeLists.txt).
SKIP_EXIT_CODE = 77

# A program run under wine that is still busy after this long is hung.
RUN_TIMEOUT_S = 60

# Where neither the kernel nor an emulator runs i386 code, the win32 runtime
# tests fail; with this variable set to 1 they report themselves skipped.
ALLOW_WIN32_SKIP = "KESTROVA_ALLOW_WIN32_SKIP"

# Every wine process of the tests starts without address-space randomization
# (children inherit it). Debian's wine has no preloader: its 64-bit loader is
# an executable at 0x7d000000, and the kernel starts that process's brk heap at
# a random address up to 1 GiB above it. About once in three thousand starts
# the heap covers 0x7ffe0000, where every Windows process maps the system's
# shared user data; wine then exits with status 1 before the program runs
# ("failed to map the shared user data: c0000018", an err message), and a
# program started through CreateProcess fails with ERROR_INTERNAL_ERROR.
# Without randomization the heap starts right after the loader, 48 MB below.
NO_RANDOMIZATION = ("setarch", "--addr-no-randomize")

# How much faster than the reply time-out of 1 s an answer "at once" comes.
PROMPT_MARGIN_S = 0.5
# An answer after the reply time-out: not before it, and not hung.
TIMEOUT_RANGE_S = (0.95, 10.0)

# A run that waits in the system costs next to no processor time beyond its
# start; one that polls the port burns most of the time-out.
CPU_LIMIT_S = 0.3

# elapsed: wall time; cpu: processor time of the process that ran the program
# (user and system, the emulator's included), from wait4.
Result = collections.namedtuple("Result", "out rc elapsed err cpu")


def setting(name):
    value = os.environ.get(name)
    if not value:
        raise RuntimeError("%s is not set: run these tests through ctest --preset win32/win64" % name)
    return value


def arch():
    return setting("KESTROVA_WIN_ARCH")


def bin_dir():
    return setting("KESTROVA_WIN_BIN_DIR")


def program(digit):
    return os.path.join(bin_dir(), "kestrova_lph330t_%d.exe" % digit)


def program_name(digit):
    return "kestrova_lph330t_%d.exe" % digit


PROBE_NAME = "kestrova_meter_probe.exe"


def probe_program():
    """The port finder of this build."""
    return os.path.join(bin_dir(), PROBE_NAME)


def release_programs():
    """Every program of the release zip: the four drivers and the port finder."""
    return [program(digit) for digit in PORT_DIGITS] + [probe_program()]


def wine_dir():
    return setting("KESTROVA_WINE_DIR")


def prefix(locale="C"):
    return os.path.join(wine_dir(), "prefix" if locale == "C" else "prefix-" + locale)


def ready_marker():
    return os.path.join(wine_dir(), "ready")


def com_link(digit, locale="C"):
    """Where wine looks up COMn: a symbolic link to the device."""
    return os.path.join(prefix(locale), "dosdevices", "com%d" % digit)


def link_everywhere(digit, target):
    """Links COMn of every locale's prefix to target."""
    for locale in LOCALES:
        link = com_link(digit, locale)
        if os.path.isdir(os.path.dirname(link)):
            if os.path.lexists(link):
                os.unlink(link)
            os.symlink(target, link)


def unlink_everywhere(digit):
    for locale in LOCALES:
        if os.path.lexists(com_link(digit, locale)):
            os.unlink(com_link(digit, locale))


def windows_path(path):
    """The path as wine shows it to a program: drive Z: is the root directory."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wine_env(locale="C", extra=None):
    """Our environment without the caller's locale, display or wine settings,
    with the private prefix and the locale asked for."""
    drop = ("LANG", "LANGUAGE", "DISPLAY", "WAYLAND_DISPLAY")
    env = {k: v for k, v in os.environ.items()
           if k not in drop and not k.startswith("LC_") and not k.startswith("WINE")}
    env["WINEPREFIX"] = prefix(locale)
    # Wine's own error messages only: a run that fails in wine says why on
    # standard error, which the tests show and require empty otherwise.
    env["WINEDEBUG"] = "-all,err+all"
    # No prompt to install the .NET and HTML engines into the new prefix.
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml="
    env["LC_ALL"] = locale
    if extra:
        env.update(extra)
    return env


def wine_command(args):
    """The command line that starts wine's `args` (a loader, the server) the
    way every wine process of the tests starts: without address
    randomization, and for win32 through the i386 runner. All processes of a
    prefix must start alike: the runner's user namespace decides the user id
    under which they look for the prefix's server."""
    runner = os.environ.get("KESTROVA_I386_RUNNER")
    return ([runner] if runner else []) + list(NO_RANDOMIZATION) + list(args)


_runtime = None


def runtime():
    """(True, how) when programs of this architecture can start here, with
    how they start ("native", or the emulation for win32), else (False, why).
    A loader that is not installed is an error, not a reason to skip: the
    project's scripts/install-deps.sh installs it."""
    global _runtime
    if _runtime is None:
        loader = setting("KESTROVA_WINE_LOADER")
        if not os.path.isfile(loader):
            raise RuntimeError("%s is not installed (scripts/install-deps.sh installs wine)" % loader)
        how = "native"
        runner = os.environ.get("KESTROVA_I386_RUNNER")
        if runner:
            done = subprocess.run([runner, "--how"], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
            how = done.stdout.decode(errors="replace").strip()
            if done.returncode != 0:
                _runtime = (False, "%s programs cannot run here: %s" % (arch(), how))
                return _runtime
        try:
            done = subprocess.run(wine_command([loader, "--version"]), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        except OSError as e:
            _runtime = (False, "%s cannot start on this machine (%s): %s programs cannot run here"
                        % (loader, e.strerror, arch()))
            return _runtime
        if done.returncode != 0:
            raise RuntimeError("%s --version exits with %d: %s" % (
                loader, done.returncode, done.stderr.decode(errors="replace").strip()))
        _runtime = (True, how)
    return _runtime


def skip_allowed():
    """Whether programs that cannot run here may skip their tests: only win32
    ones, and only when the caller says so."""
    return arch() == "win32" and os.environ.get(ALLOW_WIN32_SKIP) == "1"


def no_runtime_message(why):
    if arch() == "win32":
        return ("%s. The win32 programs are the main deliverable: their runtime tests fail "
                "rather than skip, unless %s=1 is set for a machine that has no way to run "
                "them" % (why, ALLOW_WIN32_SKIP))
    return why


def require_runtime():
    """For setUpModule of the modules that start programs under wine."""
    ok, why = runtime()
    if not ok:
        if skip_allowed():
            raise unittest.SkipTest("%s (%s=1)" % (why, ALLOW_WIN32_SKIP))
        raise RuntimeError(no_runtime_message(why))
    if not os.path.exists(ready_marker()):
        raise RuntimeError("no wine prefix at %s: the fixture test windows_%s_wine_prefix_setup "
                           "did not run (start the tests with ctest)" % (prefix(), arch()))


def run(digit, args, locale="C", timeout=RUN_TIMEOUT_S, extra=None):
    """Runs deliverable `digit` under wine with plain `args` (wine itself
    quotes them into the command line: keep them free of blanks and quotes)."""
    return _run(wine_command([setting("KESTROVA_WINE_LOADER"), program(digit)] + list(args)),
                locale, timeout, extra)


def start(digit, args, locale="C", new_session=False):
    """Starts deliverable `digit` under wine with `args` and returns the
    Popen, its standard output a pipe, for a test that ends it itself (in a
    session of its own when `new_session`, so that a signal can reach every
    process of the run)."""
    return subprocess.Popen(
        wine_command([setting("KESTROVA_WINE_LOADER"), program(digit)] + list(args)),
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        env=wine_env(locale), cwd=bin_dir(), start_new_session=new_session)


def hex_arg(data):
    return binascii.hexlify(data).decode() if data else "-"


def launch(digit, command_line, locale="C", timeout=RUN_TIMEOUT_S):
    """Runs deliverable `digit` with exactly the bytes `command_line` as its
    command line, through the launcher (CreateProcessA)."""
    return launch_program(program(digit), command_line, locale, timeout)


def launch_program(path, command_line, locale="C", timeout=RUN_TIMEOUT_S):
    """Runs the program file `path` with exactly the bytes `command_line` as
    its command line, through the launcher (CreateProcessA)."""
    target = windows_path(path).encode()
    return _run(wine_command([setting("KESTROVA_WINE_LOADER"), setting("KESTROVA_WIN_LAUNCHER"),
                              hex_arg(target), hex_arg(command_line)]), locale, timeout)


def launch_batch(runs, locale="C", timeout=RUN_TIMEOUT_S):
    """Runs each (digit, command_line) of `runs` as `launch` does, one after
    the other in a single start of the launcher, and returns a Result for
    each in order (elapsed and cpu are those of the whole batch). Under
    emulation a wine start costs most of a second: the launcher starts once
    for the table, not once more beside each program."""
    with tempfile.NamedTemporaryFile(prefix="kestrova-win-batch-", suffix=".txt") as listing:
        for digit, command_line in runs:
            listing.write(b"%s %s\n" % (hex_arg(windows_path(program(digit)).encode()).encode(),
                                         hex_arg(command_line).encode()))
        listing.flush()
        batch = _run(wine_command([setting("KESTROVA_WINE_LOADER"),
                                   setting("KESTROVA_WIN_LAUNCHER"), "--batch",
                                   hex_arg(windows_path(listing.name).encode())]),
                     locale, timeout * max(1, len(runs)))
    if batch.rc != 0 or batch.err:
        raise AssertionError("the launcher's batch failed: exit code %d, stderr %r"
                             % (batch.rc, batch.err))
    return _parse_batch(batch, len(runs))


def _parse_batch(batch, count):
    """The Results of a batch report (see tests/windows/win_launch.cpp)."""
    results, data, at = [], batch.out, 0
    for index in range(count):
        end = data.find(b"\n", at)
        head = data[at:end].split(b" ") if end >= 0 else []
        if (len(head) != 8 or head[0] != b"run" or head[1] != b"%d" % index
                or head[2::2] != [b"exit", b"out", b"err"]):
            raise AssertionError("run %d: no report head at byte %d of %r"
                                 % (index, at, data[at:at + 80]))
        rc, out_count, err_count = (int(field) for field in head[3::2])
        out = data[end + 1:end + 1 + out_count]
        err = data[end + 1 + out_count:end + 1 + out_count + err_count]
        if len(out) + len(err) != out_count + err_count:
            raise AssertionError("run %d: the report ends early" % index)
        results.append(Result(out, rc, batch.elapsed, err, batch.cpu))
        at = end + 1 + out_count + err_count
    if at != len(data):
        raise AssertionError("bytes after the last run's report: %r" % data[at:at + 80])
    return results


def _run(command, locale, timeout, extra=None):
    start = time.monotonic()
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                env=wine_env(locale, extra), cwd=bin_dir())
        while True:
            pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
            if pid:
                break
            if time.monotonic() - start > timeout:
                proc.kill()
                os.wait4(proc.pid, 0)
                raise subprocess.TimeoutExpired(command, timeout)
            time.sleep(0.002)
        elapsed = time.monotonic() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        return Result(out.read(), proc.returncode, elapsed, err.read(),
                      usage.ru_utime + usage.ru_stime)


def hold_terminal(device):
    """A process that makes `device` the controlling terminal of a session of
    its own, until release_terminal. The wine server, a session leader without
    a terminal, opens the ports without O_NOCTTY: it would take the device as
    its own terminal, and the hang-up when the meter's side closes makes the
    server dump all its objects, a long stall of every wine program. A
    terminal can belong to one session only."""
    holder = subprocess.Popen([sys.executable, "-c", _TERMINAL_HOLDER, device],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, start_new_session=True)
    if holder.stdout.readline() != b"held\n":
        release_terminal(holder)
        raise RuntimeError("no process could hold %s as its terminal" % device)
    return holder


_TERMINAL_HOLDER = (
    "import os, signal, sys\n"
    "signal.signal(signal.SIGHUP, signal.SIG_IGN)\n"
    "fd = os.open(sys.argv[1], os.O_RDWR)\n"
    "sys.stdout.write('held\\n'); sys.stdout.flush()\n"
    "sys.stdin.read()\n")


def release_terminal(holder):
    holder.stdin.close()
    try:
        holder.wait(timeout=10)
    except subprocess.TimeoutExpired:
        holder.kill()
        holder.wait()
    holder.stdout.close()


class Meter:
    """The meter simulator (simulated_meter.Meter) with its device linked in
    as COMn of every prefix, and held as the controlling terminal of a
    session of its own (see hold_terminal)."""

    def __init__(self, digit, *options):
        self.digit = digit
        self.meter = simulated_meter_module().Meter(*options, program=setting("KESTROVA_SIMULATOR"),
                                                    link=com_link(digit))
        self.holder = None

    @property
    def link(self):
        return self.meter.link

    @property
    def pts(self):
        return self.meter.pts

    @property
    def log(self):
        return self.meter.log

    @property
    def send_times(self):
        """The simulator's record of when each of its writes left."""
        return self.meter.send_times

    def start(self):
        if not os.access(self.meter.program, os.X_OK):
            raise RuntimeError("no meter simulator at %s: build the linux preset first"
                               % self.meter.program)
        self.meter.start()
        link_everywhere(self.digit, self.pts)
        try:
            self.holder = hold_terminal(self.pts)
        except BaseException:
            self.stop()
            raise
        return self

    def check_link(self):
        """The link still leads to this simulator (wine re-creates COM links
        of real serial ports when its services restart)."""
        if os.path.realpath(self.link) != os.path.realpath(self.pts):
            raise AssertionError("%s now leads to %s, not to the simulator's %s"
                                 % (self.link, os.path.realpath(self.link), self.pts))

    def sent(self):
        """Every byte that the driver has written to the meter so far."""
        return self.meter.sent()

    def stop(self):
        """Stops the simulator (once) and returns its exit code."""
        if self.holder is not None:
            release_terminal(self.holder)
            self.holder = None
        started = self.meter.proc is not None
        rc = self.meter.stop()
        if started:
            unlink_everywhere(self.digit)
        return rc


class NoDevice:
    """COMn of the prefix as a link to a device that does not exist, so that
    opening the port fails (and no real serial port of the machine is used)."""

    def __init__(self, digit):
        self.digit = digit

    def start(self):
        link_everywhere(self.digit, os.path.join(wine_dir(), "no-such-device"))
        return self

    def stop(self):
        unlink_everywhere(self.digit)


def simulated_meter_module():
    """The one starter of the simulator (tests/support/simulated_meter.py)."""
    support = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                           "support")
    if support not in sys.path:
        sys.path.insert(0, support)
    import simulated_meter  # noqa: E402  (found through the path above)
    return simulated_meter


def faults_module():
    """The tools of the fault scenarios (tests/reliability/faults.py)."""
    reliability = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                               "reliability")
    if reliability not in sys.path:
        sys.path.insert(0, reliability)
    import faults  # noqa: E402  (found through the path above)
    return faults


class PtyPort:
    """A meter played from Python on a pseudo-terminal (see faults.PtyMeter
    for `script`), linked in as COMn of the prefixes while the block runs."""

    def __init__(self, digit, script):
        self.digit = digit
        self.meter = faults_module().PtyMeter(script)
        self.holder = None

    def __enter__(self):
        self.meter.__enter__()
        try:
            link_everywhere(self.digit, self.meter.device)
            self.holder = hold_terminal(self.meter.device)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self.meter

    def __exit__(self, *exc):
        if self.holder is not None:
            release_terminal(self.holder)
            self.holder = None
        unlink_everywhere(self.digit)
        self.meter.__exit__(*exc)


class WineTestCase(unittest.TestCase):
    maxDiff = None

    def meter(self, digit, *options):
        """A started simulator on COM`digit`, stopped when the test ends; one
        that does not end cleanly on SIGTERM fails the test."""
        m = Meter(digit, *options).start()

        def stop():
            self.assertEqual(m.stop(), 0, "meter simulator exit code")

        self.addCleanup(stop)
        return m

    def no_device(self, digit):
        d = NoDevice(digit).start()
        self.addCleanup(d.stop)
        return d

    def assertResult(self, result, out, rc=0, what=""):
        """Exact standard output bytes, exit code, and nothing on standard error."""
        self.assertEqual((result.out, result.rc), (out, rc),
                         "%s: stdout/exit code (stderr %r, %.3f s)" % (what, result.err, result.elapsed))
        self.assertEqual(result.err, b"", "%s: standard error" % what)

    def assertAtOnce(self, digit, args, out):
        """`args` answers `out` without waiting for the reply time-out, by the
        program's own trace: the time stamp of its exit, counted from its
        start, which neither the cost of starting under wine (or i386
        emulation) nor the load of the machine moves."""
        with tempfile.TemporaryDirectory(prefix="kestrova-win-timing-") as scratch:
            path = os.path.join(scratch, "trace.log")
            result = run(digit, args, extra={"KESTROVA_TRACE": windows_path(path)})
            self.assertResult(result, out, 0, " ".join(args))
            lines = _trace_lines(path)
        self.assertTrue(lines and lines[-1].step == "exit",
                        "%s: the trace does not end with the exit: %r" % (" ".join(args), lines[-1:]))
        self.assertLess(lines[-1].ms / 1000.0, PROMPT_MARGIN_S,
                        "%s: expected an answer at once; the trace ends %.3f s after the start "
                        "(%.3f s by the wall clock)" % (" ".join(args), lines[-1].ms / 1000.0,
                                                        result.elapsed))
        self.assertLess(result.elapsed, TIMEOUT_RANGE_S[1],
                        "%s: the run hung after its exit step" % " ".join(args))

    # By the wall clock: starting a program under wine costs a tenth of a
    # second, and under i386 emulation on a busy machine anywhere from 0.4 to
    # over 1 s, as much as the reply time-out itself. So the time a program
    # spends answering is measured against the start of the same program in
    # the same test: each run is paired with a run of `titre` right before it,
    # which touches no port, and the median of the pairs' differences is
    # judged. A wait for the time-out adds a second to every pair; the load of
    # the moment moves both runs of a pair alike, and one pair that it moves
    # apart does not decide. (The fastest runs were compared before: one lucky
    # start of titre set the bar for all.) One check of this kind keeps the
    # trace's clock honest (test_meter.py); the others read the trace.

    def assertAtOnceByTheClock(self, digit, args, out, runs=3):
        """`args` answers `out` without waiting for the reply time-out."""
        titles, answers = [], []
        for _ in range(runs):
            titles.append(run(digit, ["titre"]).elapsed)
            result = run(digit, args)
            self.assertResult(result, out, 0, " ".join(args))
            answers.append(result.elapsed)
        beyond = statistics.median([a - t for a, t in zip(answers, titles)])
        self.assertLess(beyond, PROMPT_MARGIN_S,
                        "%s: expected an answer at once; runs took %s s, runs of titre before "
                        "each %s s" % (" ".join(args), _seconds(answers), _seconds(titles)))

    def assertAfterTimeout(self, result, what):
        """An answer after the reply time-out (never before it), and not hung."""
        low, high = TIMEOUT_RANGE_S
        self.assertTrue(low <= result.elapsed <= high,
                        "%s: expected the answer after the reply time-out, took %.3f s"
                        % (what, result.elapsed))

    def startup_cpu(self, digit):
        """Processor time of a run that touches no port: what starting and
        ending a program costs here (under emulation, most of a run's)."""
        return min(run(digit, ["titre"]).cpu for _ in range(2))

    def assertIdle(self, result, startup_cpu, what):
        """A run that waited without burning the processor: it costs little more
        than one that does not wait at all. A loop that polls the port would
        spend most of the second of the time-out."""
        self.assertLess(result.cpu - startup_cpu, CPU_LIMIT_S,
                        "%s: the run used %.3f s of processor time, a run of titre %.3f s"
                        % (what, result.cpu, startup_cpu))


def _trace_lines(path):
    """The lines of a trace file (tests/e2e/trace_file.py)."""
    e2e = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "e2e")
    if e2e not in sys.path:
        sys.path.insert(0, e2e)
    import trace_file  # noqa: E402  (found through the path above)
    return trace_file.read(path)


def _seconds(values):
    return ", ".join("%.3f" % v for v in values)


def main():
    """unittest.main() for one module; exits with SKIP_EXIT_CODE when every
    test of the module was skipped, so that CTest reports it as skipped."""
    program_ = unittest.main(verbosity=2, exit=False)
    result = program_.result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.skipped and result.testsRun - len(result.skipped) <= 0:
        print("skipped: " + "; ".join(sorted({reason for _, reason in result.skipped})))
        sys.exit(SKIP_EXIT_CODE)
    if result.testsRun == 0:
        print("no test ran")
        sys.exit(1)
    sys.exit(0)
