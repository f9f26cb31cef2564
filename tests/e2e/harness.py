# SPDX-License-Identifier: MIT
"""Fixtures for the end-to-end tests: the meter simulator on a pseudo-terminal
and real runs of the driver programs against it.

The directory of the built programs comes from `--bin-dir DIR` on the command
line of a test module (as CTest passes it), else from KESTROVA_BIN_DIR, else
build/linux/bin of this source tree.
"""

import collections
import contextlib
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

# What every suite shares, the starter of the meter simulator among it:
# tests/support/, which the suites that import this module find through it.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "support"))
import simulated_meter  # noqa: E402  (found through the path above)
import trace_file  # noqa: E402

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PORT_DIGITS = (1, 3, 4, 5)

# "At once" and "after the reply time-out of about 1000 ms": behaviours, not
# speed goals. The time a run takes is read from its own trace (KESTROVA_TRACE,
# which every run of `run` writes unless the test names its own): the time
# stamp of its last step, counted by the program from its start, which neither
# the cost of starting a process nor the load of the machine moves. A run that
# cannot be traced is timed by the wall clock instead, less what starting and
# ending a program costs at that moment (see E2ETestCase.startup); so are the
# checks of test_wall_clock.py, which keep the wall clock itself honest.
PROMPT_LIMIT_S = 0.5
TIMEOUT_RANGE_S = (0.9, 2.5)
# Beyond its last step a run only returns from main and closes its files: one
# still there after this long hangs, however busy the machine.
HANG_LIMIT_S = 10.0

# Nothing but this path is ever mapped when a test names no device, so that no
# run falls back to a real serial port of the machine.
NO_DEVICE = "/nonexistent/kestrova-e2e/no-such-device"
# Nor is the machine's own configuration file of the ports ever read.
NO_CONFIG = "/nonexistent/kestrova-e2e/no-such-config"

_bin_dir = None

# inside: seconds from the program's start to its last traced step, from the
# program's own trace; None for a run that was not traced.
Result = collections.namedtuple("Result", "out rc elapsed err inside", defaults=(None,))


def bin_dir():
    global _bin_dir
    if _bin_dir is None:
        _bin_dir = os.environ.get("KESTROVA_BIN_DIR") or os.path.join(SOURCE_DIR, "build", "linux", "bin")
    return _bin_dir


def program(digit):
    return os.path.join(bin_dir(), "kestrova_lph330t_%d" % digit)


def simulator():
    return os.path.join(bin_dir(), "kestrova_meter_sim")


def driver_env(mapping, extra_env=None):
    """The environment of a driver run: ours, without any port mapping, trace or
    locale of the caller's, plus `mapping` (port digit -> device path)."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("KESTROVA_COM") and not k.startswith("LC_")
           and k not in ("LANG", "KESTROVA_TRACE")}
    env["LC_ALL"] = "C"
    env["KESTROVA_CONFIG"] = NO_CONFIG
    for digit, device in mapping.items():
        env["KESTROVA_COM%d" % digit] = device
    if extra_env:
        env.update(extra_env)
    return env


def run(args, device=NO_DEVICE, digit=1, mapping=None, extra_env=None, timeout=15, trace=True):
    """Runs deliverable `digit` with `args`, its port mapped to `device` (or the
    whole `mapping` when given). Returns Result(out, rc, elapsed, err, inside);
    the run is traced for `inside` unless `trace` is False or `extra_env`
    names a trace of its own."""
    with TimingTrace(trace and "KESTROVA_TRACE" not in (extra_env or {})) as timing:
        env = driver_env(mapping if mapping is not None else {digit: device},
                         dict(extra_env or {}, **timing.env))
        start = time.monotonic()
        done = subprocess.run([program(digit)] + list(args), stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                              timeout=timeout)
        elapsed = time.monotonic() - start
        return Result(done.stdout, done.returncode, elapsed, done.stderr, timing.inside())


class TimingTrace:
    """A private trace file for one run, whose last step tells how long the
    run took by the program's own clock (see trace_file.py for its lines)."""

    def __init__(self, wanted=True):
        self.wanted = wanted
        self.dir = None
        self.env = {}

    def __enter__(self):
        if self.wanted:
            self.dir = tempfile.mkdtemp(prefix="kestrova-timing-")
            self.env = {"KESTROVA_TRACE": os.path.join(self.dir, "trace.log")}
        return self

    def inside(self):
        """Seconds from the start to the last step, when that is the step of
        the end (exit, or a signal); else None: a run killed from outside, or
        one with no trace."""
        if self.dir is None:
            return None
        try:
            lines = trace_file.read(self.env["KESTROVA_TRACE"])
        except OSError:
            return None
        if not lines or lines[-1].step not in ("exit", "ended by signal"):
            return None
        return max(line.ms for line in lines) / 1000.0

    def __exit__(self, *exc):
        if self.dir is not None:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None


def Meter(*options, program=None):
    """The simulator (simulated_meter.Meter), the built one unless `program`
    names another."""
    return simulated_meter.Meter(*options, program=program or simulator())


class E2ETestCase(unittest.TestCase):
    maxDiff = None

    @contextlib.contextmanager
    def meter(self, *options):
        """A started simulator for the `with` block; one that does not end
        cleanly (exit code 0, link removed) fails the test."""
        m = Meter(*options).start()
        try:
            yield m
        finally:
            rc = m.stop()
        self.assertEqual(rc, 0, "meter simulator exit code")
        self.assertFalse(m.link_left, "the simulator left its link behind")

    def assertResult(self, result, out, rc=0):
        """Exact standard output bytes, exit code, and nothing on standard error."""
        self.assertEqual((result.out, result.rc), (out, rc),
                         "stdout/exit code (stderr %r, %.3f s)" % (result.err, result.elapsed))
        self.assertEqual(result.err, b"", "standard error")

    def startup(self):
        """What starting and ending a program costs here and now: the slower of
        two runs of `titre`, which touch no port, made right after the run
        being judged."""
        return max(run(["titre"], trace=False).elapsed for _ in range(2))

    def assertEndsWithin(self, result, seconds, what):
        """The run took less than `seconds`: by its own trace when it has one
        (and it did not hang after its last step), else by the wall clock
        beyond the cost of its start."""
        if getattr(result, "inside", None) is None:
            self.assertEndsWithinByTheClock(result, seconds, what)
            return
        self.assertLess(result.inside, seconds, "%s: its trace ends %.3f s after its start (%.3f s "
                        "by the wall clock)" % (what, result.inside, result.elapsed))
        self.assertLess(result.elapsed, HANG_LIMIT_S, "%s: the run hung after its last step, "
                        "%.3f s in" % (what, result.inside))

    def assertEndsWithinByTheClock(self, result, seconds, what):
        """The run took less than `seconds` by the wall clock, beyond the cost
        of its start."""
        startup = self.startup()
        self.assertLess(result.elapsed, startup + seconds,
                        "%s: took %.3f s, a run of titre %.3f s" % (what, result.elapsed, startup))

    def assertPrompt(self, result):
        self.assertEndsWithin(result, PROMPT_LIMIT_S, "expected an answer at once")

    def assertAfterTimeout(self, result):
        low, high = TIMEOUT_RANGE_S
        # Never before the time-out, whatever the machine does.
        self.assertGreaterEqual(result.elapsed, low,
                                "expected the answer after the reply time-out")
        if getattr(result, "inside", None) is not None:
            self.assertGreaterEqual(result.inside, low,
                                    "expected the answer after the reply time-out (trace)")
        self.assertEndsWithin(result, high, "expected the answer after the reply time-out")


# Exit code that CTest reads as "skipped" (SKIP_RETURN_CODE in CMakeLists.txt).
SKIP_EXIT_CODE = 77


def main():
    """Runs the module's tests after taking `--bin-dir DIR` off the command
    line. `--without CLASS` leaves a test class out, for a class that CTest
    runs on its own (its other arguments name the tests to run, as for
    unittest). Exits with SKIP_EXIT_CODE when every test that ran was skipped,
    after printing why, so that CTest reports the module as skipped and not as
    passed."""
    global _bin_dir
    argv = list(sys.argv)
    if "--bin-dir" in argv:
        i = argv.index("--bin-dir")
        if i + 1 >= len(argv):
            sys.exit("--bin-dir needs a directory")
        _bin_dir = os.path.abspath(argv[i + 1])
        del argv[i:i + 2]
    without = set()
    while "--without" in argv:
        i = argv.index("--without")
        if i + 1 >= len(argv):
            sys.exit("--without needs a test class")
        without.add(argv[i + 1])
        del argv[i:i + 2]
    missing = [p for p in [simulator()] + [program(d) for d in PORT_DIGITS] if not os.access(p, os.X_OK)]
    if missing:
        sys.exit("not built: " + ", ".join(missing))
    module = sys.modules["__main__"]
    unknown = without - {name for name, value in vars(module).items() if isinstance(value, type)}
    if unknown:
        sys.exit("--without: no test class " + ", ".join(sorted(unknown)))
    loader = unittest.TestLoader()
    names = argv[1:]
    suite = (loader.loadTestsFromNames(names, module) if names
             else loader.loadTestsFromModule(module))

    def kept(tests):
        out = unittest.TestSuite()
        for test in tests:
            if isinstance(test, unittest.TestSuite):
                out.addTest(kept(test))
            elif type(test).__name__ not in without:
                out.addTest(test)
        return out

    exit_as(unittest.TextTestRunner(verbosity=2).run(kept(suite)))


def exit_as(result):
    """Exits as CTest should see a module's run: 1 when a test failed or none
    ran, SKIP_EXIT_CODE (after saying why) when every test that ran was
    skipped, else 0."""
    if not result.wasSuccessful():
        sys.exit(1)
    # A class skipped as a whole (from setUpClass) counts as one skip, and its
    # tests do not count as run; a test counts once however many of its
    # subtests skipped.
    skipped_tests = {id(getattr(test, "test_case", test)) for test, _ in result.skipped
                     if isinstance(test, unittest.TestCase)}
    if result.testsRun - len(skipped_tests) > 0:
        sys.exit(0)
    if not result.skipped:
        print("no test ran")
        sys.exit(1)
    print("skipped: " + "; ".join(sorted({reason for _, reason in result.skipped})))
    sys.exit(SKIP_EXIT_CODE)
