# SPDX-License-Identifier: MIT
"""Tools of the fault scenarios: a driver run that reports its CPU time and
can be given any standard output, and a meter played from Python on a
pseudo-terminal for the replies that the simulator cannot give (megabytes
without a CR, a hang-up with bytes still queued, a different reply per query).

The simulator, the program paths and the driver's environment come from the
end-to-end harness (tests/e2e/harness.py).
"""

import collections
import os
import pty
import select
import subprocess
import sys
import threading
import time
import tty

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "e2e"))
import harness  # noqa: E402  (found through the path above)

QUERY = b"?RD\r"

# Scripts of a meter that hangs up in the middle of a reply (see PtyMeter),
# by name: the Linux and the Windows programs face the same ones.
HANG_UPS = {
    "at once": [("hangup",)],
    "after 7 bytes": [("send", b"MES +12"), ("hangup",)],
    # A hang-up while thousands of bytes are still reported waiting.
    "with 4000 bytes queued": [("send", b"0" * 4000), ("hangup",)],
    "during a paced reply": [("pace", b"MES +123", 0.02), ("hangup",)],
}

# The reply time-out of the serial unit, and how much later than it every run
# must have ended, beyond the cost of its start: a run that waits longer hangs.
REPLY_TIMEOUT_S = 1.0
END_LIMIT_S = REPLY_TIMEOUT_S + 0.3
# A reading that waits in the operating system costs next to no processor
# time; one that polls in a loop burns about a second of it.
CPU_LIMIT_S = 0.3

# inside: the run's own time from its trace (harness.Result), None untraced.
Run = collections.namedtuple("Run", "out rc elapsed cpu err inside", defaults=(None,))

NO_DEVICE = harness.NO_DEVICE


def start_driver(args, device, digit=1, stdout=subprocess.PIPE, preexec_fn=None, extra_env=None,
                 trace=True):
    """Starts the driver; traced (for finish's `inside`) unless `trace` is
    False or `extra_env` names a trace of its own."""
    timing = harness.TimingTrace(trace and "KESTROVA_TRACE" not in (extra_env or {})).__enter__()
    env = harness.driver_env({digit: device}, dict(extra_env or {}, **timing.env))
    try:
        proc = subprocess.Popen([harness.program(digit)] + list(args), stdin=subprocess.DEVNULL,
                                stdout=stdout, stderr=subprocess.PIPE, env=env,
                                preexec_fn=preexec_fn)
    except BaseException:
        timing.__exit__(None, None, None)
        raise
    proc.kestrova_timing = timing
    return proc


def finish(proc, start, kill_after=10.0):
    """Waits for a started run with wait4, so that its CPU time is known; a run
    still going after `kill_after` seconds is killed (and then fails its
    time bound)."""
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            break
        if time.monotonic() - start > kill_after:
            proc.kill()
            pid, status, usage = os.wait4(proc.pid, 0)
            break
        time.sleep(0.002)
    elapsed = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    out = proc.stdout.read() if proc.stdout else None
    err = proc.stderr.read()
    for f in (proc.stdout, proc.stderr):
        if f:
            f.close()
    inside = None
    timing = getattr(proc, "kestrova_timing", None)
    if timing is not None:
        inside = timing.inside()
        timing.__exit__(None, None, None)
    return Run(out, proc.returncode, elapsed, usage.ru_utime + usage.ru_stime, err, inside)


def run(args, device=NO_DEVICE, **options):
    start = time.monotonic()
    return finish(start_driver(args, device, **options), start)


class FaultTestCase(harness.E2ETestCase):

    def assertRun(self, r, out, rc=0):
        """Exact bytes, exit code, nothing on standard error, and the end within
        the reply time-out plus 0.3 s."""
        self.assertResult(harness.Result(r.out, r.rc, r.elapsed, r.err, r.inside), out, rc)
        self.assertEnded(r)

    def assertEnded(self, r):
        self.assertEndsWithin(r, END_LIMIT_S, "the run went on past the reply time-out")

    def assertIdle(self, r):
        self.assertLess(r.cpu, CPU_LIMIT_S, "the run used %.3f s of processor time" % r.cpu)


def pty_capacity():
    """How many bytes a pseudo-terminal in raw mode takes in before its writer
    blocks, with nobody reading (some 14 KiB on Linux 6): a meter that
    streamed more than that had a reader taking its bytes."""
    master, slave = pty.openpty()
    try:
        tty.setraw(slave)
        os.set_blocking(master, False)
        taken = 0
        while True:
            try:
                taken += os.write(master, b"0" * 4096)
            except BlockingIOError:
                # The terminal layer moves bytes along in the background:
                # full means no room even after a pause.
                _, writable, _ = select.select([], [master], [], 0.5)
                if not writable:
                    return taken
    finally:
        os.close(master)
        os.close(slave)


class PtyMeter:
    """A meter on a pseudo-terminal whose master side this process drives.

    `script(n)` gives the steps that answer the n-th query (n from 0):
      ("send", bytes)              write the bytes at once
      ("pace", bytes, seconds)     one byte, then a pause, and so on
      ("stream", count)            `count` bytes of "0" as fast as they are taken
      ("hangup",)                  close both sides: the device loses its other end
    The slave side stays open here, as a real device stays there between runs,
    until a hang-up.
    """

    def __init__(self, script):
        self.script = script
        self.received = b""
        self.streamed = 0
        self.hung_up = False
        self._answered = 0
        self._stop = threading.Event()
        self._idle = threading.Event()
        self._idle.set()
        self.master, self.slave = pty.openpty()
        tty.setraw(self.slave)
        self.device = os.ttyname(self.slave)
        os.set_blocking(self.master, False)
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(10)
        if not self.hung_up:
            os.close(self.master)
            os.close(self.slave)

    def wait_idle(self, timeout=10):
        """Until every step of the queries so far has been carried out."""
        return self._idle.wait(timeout)

    def answered(self):
        return self._answered

    def _read(self):
        try:
            data = os.read(self.master, 4096)
        except (BlockingIOError, OSError):
            return 0
        self.received += data
        return self.received.count(QUERY)

    def _write(self, data):
        """Writes as much as the slave's queue takes now; the count written."""
        try:
            return os.write(self.master, data)
        except (BlockingIOError, OSError):
            return 0

    def _serve(self):
        steps = []
        while not self._stop.is_set():
            if not steps:
                readable, _, _ = select.select([self.master], [], [], 0.01)
                if readable and self._read() > self._answered:
                    steps = list(self.script(self._answered))
                    self._answered += 1
                    self._idle.clear()
                continue
            step = steps.pop(0)
            if step[0] == "send":
                data = step[1]
                while data and not self._stop.is_set():
                    n = self._write(data)
                    data = data[n:]
                    if not n:
                        select.select([], [self.master], [], 0.01)
            elif step[0] == "pace":
                for i in range(len(step[1])):
                    if self._stop.is_set():
                        break
                    self._write(step[1][i:i + 1])
                    self._stop.wait(step[2])
            elif step[0] == "stream":
                left = step[1]
                chunk = b"0" * 65536
                while left > 0 and not self._stop.is_set():
                    n = self._write(chunk[:min(left, len(chunk))])
                    left -= n
                    self.streamed += n
                    if not n:
                        select.select([], [self.master], [], 0.01)
            elif step[0] == "hangup":
                os.close(self.master)
                os.close(self.slave)
                self.hung_up = True
                self._idle.set()
                return
            if not steps:
                self._idle.set()
