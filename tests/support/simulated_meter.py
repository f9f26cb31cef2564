# SPDX-License-Identifier: MIT
"""The meter simulator (tools/meter_sim.cpp) on a pseudo-terminal, started and
stopped the one way that every Python test of the project uses: the
end-to-end and fault suites (through harness.py), the Windows suites (which
link its device in as a COM port of the wine prefix), the installation tests
(with the installed simulator) and the Python package's tests.

Python's standard library only: the Windows suites and the package's tests
load this module without the rest of the end-to-end harness.
"""

import os
import select
import shutil
import signal
import subprocess
import tempfile

# How long the simulator may take to open its pseudo-terminal and say its
# device, and to end after SIGTERM, before the test gives up on it.
START_LIMIT_S = 10
STOP_LIMIT_S = 10


class Meter:
    """The simulator `program` with `options`, its device behind a symbolic
    link (in a private temporary directory, or at `link`), a log of every byte
    the driver sent it and the record of when each of its writes left."""

    def __init__(self, *options, program, link=None):
        self.options = [str(o) for o in options]
        self.program = program
        self.link = link
        self.dir = None
        self.proc = None
        self.pts = None
        self.rc = None
        self.link_left = None  # after stop(): whether the simulator left its link

    @property
    def device(self):
        if self.link is not None:
            return self.link
        # A name of its own, as the links of /dev/serial/by-id have: cu locks
        # a port by the last part of the path it was given, and so do the
        # drivers, so two meters behind links of one name would lock each
        # other out.
        return os.path.join(self.dir, "ttyMETER-" + os.path.basename(self.dir).rsplit("-", 1)[-1])

    @property
    def log(self):
        return os.path.join(self.dir, "sent.log")

    @property
    def send_times(self):
        """The simulator's record of when each of its writes left."""
        return os.path.join(self.dir, "send-times.log")

    def start(self):
        """Starts the simulator and waits until its device is there, behind
        the link; raises RuntimeError when it is not."""
        self.dir = tempfile.mkdtemp(prefix="kestrova-meter-")
        self.proc = subprocess.Popen(
            [self.program, "--link", self.device, "--log", self.log,
             "--send-times", self.send_times] + self.options,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # It makes the link, then prints its device: one line.
        ready, _, _ = select.select([self.proc.stdout], [], [], START_LIMIT_S)
        line = self.proc.stdout.readline() if ready else b""
        if not line.endswith(b"\n"):
            self.stop()
            raise RuntimeError("the meter simulator did not start: %r" % line)
        self.pts = line.rstrip(b"\n").decode()
        if os.path.realpath(self.device) != os.path.realpath(self.pts):
            self.stop()
            raise RuntimeError("no link %s -> %s" % (self.device, self.pts))
        return self

    def sent(self):
        """Every byte that the driver has written to the meter so far."""
        with open(self.log, "rb") as f:
            return f.read()

    def stop(self):
        """Stops the simulator (unless it ended by itself) and returns its exit
        code; a second stop returns the same code."""
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=STOP_LIMIT_S)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc.stdout.close()
            self.proc.stderr.close()
            self.rc = self.proc.returncode
            self.proc = None
        if self.dir is not None:
            self.link_left = os.path.lexists(self.device)
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None
        return self.rc

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
