# SPDX-License-Identifier: MIT
"""A hostile port: held by another process, opened by two runs of the driver
at the same moment, or mapped to something that is no serial device. Each
run ends within the reply time-out plus 0.3 s with exactly the expected line
and exit code 0; a run that cannot use the port waits quietly and leaves
whatever the path names untouched.
"""

import fcntl
import os
import subprocess
import sys
import tempfile
import textwrap
import time

import earlier_reply
import faults
import harness
import trace_file

PH_LINE = b"701\r\n"
MV_LINE = b"123\r\n"
NO_PH = b"-77700\r\n"
NO_MV = b"-777\r\n"
TIOCEXCL = 0x540C
TIOCNXCL = 0x540D


class Holder:
    """Another process that holds the device open the way the driver does,
    until it is told to let go."""

    def __init__(self, device, exclusive):
        code = textwrap.dedent("""
            import fcntl, os, sys
            fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            if sys.argv[2] == "lock":
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            else:
                fcntl.ioctl(fd, 0x540C)  # TIOCEXCL
            print("held", flush=True)
            sys.stdin.read()
        """)
        self.proc = subprocess.Popen([sys.executable, "-c", code, device, exclusive],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        if self.proc.stdout.readline() != b"held\n":
            raise RuntimeError("the holder could not take the device")

    def release(self):
        self.proc.stdin.close()
        self.proc.wait(10)
        self.proc.stdout.close()


class PortHeldTest(faults.FaultTestCase):

    def test_port_locked_by_another_process(self):
        with self.meter() as m:
            holder = Holder(m.device, "lock")
            try:
                for args, out in [(["ea", "0"], NO_PH), (["ea", "1"], NO_MV)]:
                    r = faults.run(args, m.device)
                    self.assertRun(r, out)
                    self.assertAfterTimeout(r)
                    self.assertIdle(r)
                # Nothing reached the meter of the other process.
                self.assertEqual(m.sent(), b"")
            finally:
                holder.release()
            self.assertRun(faults.run(["ea", "0"], m.device), PH_LINE)

    def test_port_in_exclusive_mode(self):
        # Exclusive mode keeps ordinary users out; a privileged run, which it
        # does not keep out, finds it set and stays away all the same.
        with self.meter() as m:
            holder = Holder(m.device, "exclusive")
            try:
                r = faults.run(["ea", "0"], m.device)
                self.assertRun(r, NO_PH)
                self.assertIdle(r)
                self.assertEqual(m.sent(), b"")
            finally:
                holder.release()


class HeldWaitTest(faults.FaultTestCase):
    """A run that waits for a held port beside a busy lock directory: other
    programs' lock files made and removed every millisecond. They cannot be
    the holder's release, so they must not send the run through its full
    look (the lock files of every name of the port read, the holders' open
    files in /proc), which it makes only when the holder may be gone.
    Counted by the openings of files in the lock directory under strace
    (a full look opens a few), not by time: a run woken by every removal
    opened them thousands of times in its second of waiting. The cheap
    look at a known holder's own lock file is not counted."""

    MOST_OPENINGS = 40

    def openings(self, device, lock_dir, known_lock, extra_env=None):
        with tempfile.TemporaryDirectory() as d:
            log = os.path.join(d, "strace.log")
            env = harness.driver_env({1: device}, dict(extra_env or {},
                                                       KESTROVA_TEST_LOCK_DIR=lock_dir))
            proc = subprocess.run(["strace", "-f", "-qq", "-e", "trace=openat", "-o", log,
                                   harness.program(1), "ea", "1"], stdin=subprocess.DEVNULL,
                                  capture_output=True, env=env, timeout=30)
            with open(log) as f:
                opened = [line for line in f if "openat(" in line]
        return proc, [line for line in opened
                      if '"%s/' % lock_dir in line and (not known_lock or known_lock not in line)]

    def churn(self, lock_dir, stop):
        noise = os.path.join(lock_dir, "LCK..noise%d" % os.getpid())
        while not stop.is_set():
            with open(noise, "w") as f:
                f.write("%10d\n" % os.getpid())  # a live owner, of another port
            os.unlink(noise)
            time.sleep(0.001)

    def test_other_lock_files_do_not_wake_the_wait(self):
        import threading
        cases = [("flock", None), ("other name", "LCK..a-link-of-its-own")]
        for kind, lock_name in cases:
            with self.subTest(holder=kind), self.meter() as m, \
                    tempfile.TemporaryDirectory() as lock_dir:
                holder = Holder(m.device, "lock")
                if lock_name:
                    # A terminal program given a link of its own: the lock
                    # file names the link, its owner keeps the device open.
                    with open(os.path.join(lock_dir, lock_name), "w") as f:
                        f.write("%10d\n" % holder.proc.pid)
                stop = threading.Event()
                churner = threading.Thread(target=self.churn, args=(lock_dir, stop))
                churner.start()
                try:
                    proc, looks = self.openings(m.device, lock_dir, lock_name)
                finally:
                    stop.set()
                    churner.join()
                    holder.release()
                self.assertEqual(proc.stdout, NO_MV)
                self.assertEqual(m.sent(), b"")
                self.assertGreater(len(looks), 0, "no look at the lock directory was seen")
                self.assertLessEqual(len(looks), self.MOST_OPENINGS,
                                     "%d lock files opened in one second of waiting: %s"
                                     % (len(looks), "".join(looks[:8])))

    def test_two_waiting_runs_do_not_wake_each_other(self):
        # Each look that opens the device wakes every run that watches it:
        # two runs waiting for a port held by a flock woke each other
        # without end when each look opened the device anew.
        with self.meter() as m, tempfile.TemporaryDirectory() as lock_dir:
            holder = Holder(m.device, "lock")
            other = faults.start_driver(["ea", "1"], m.device,
                                        extra_env={"KESTROVA_TEST_LOCK_DIR": lock_dir})
            try:
                with tempfile.TemporaryDirectory() as d:
                    log = os.path.join(d, "strace.log")
                    env = harness.driver_env({1: m.device}, {"KESTROVA_TEST_LOCK_DIR": lock_dir})
                    proc = subprocess.run(["strace", "-f", "-qq", "-e", "trace=openat", "-o", log,
                                           harness.program(1), "ea", "1"],
                                          stdin=subprocess.DEVNULL, capture_output=True, env=env,
                                          timeout=30)
                    with open(log) as f:
                        openings = [line for line in f if '"%s"' % m.device in line]
                r = faults.finish(other, time.monotonic())
            finally:
                holder.release()
            self.assertEqual((proc.stdout, r.out), (NO_MV, NO_MV))
            self.assertEqual(m.sent(), b"")
            self.assertLessEqual(len(openings), self.MOST_OPENINGS,
                                 "the device opened %d times in one second of waiting"
                                 % len(openings))

    def test_releases_that_no_watch_sees_are_taken(self):
        # Exclusive mode taken off while the holder keeps the device open,
        # and a lock file's owner ended without removing it: no inotify
        # event tells either, the run's own looks find them.
        for kind in ("exclusive mode off", "owner ended"):
            with self.subTest(release=kind), self.meter() as m, \
                    tempfile.TemporaryDirectory() as lock_dir:
                extra = {"KESTROVA_TEST_LOCK_DIR": lock_dir}
                if kind == "exclusive mode off":
                    fd = os.open(m.device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
                    fcntl.ioctl(fd, TIOCEXCL)
                else:
                    sleeper = subprocess.Popen(["sleep", "30"])
                    lock = os.path.join(lock_dir, "LCK.." + os.path.basename(m.device))
                    with open(lock, "w") as f:
                        f.write("%10d\n" % sleeper.pid)
                start = time.monotonic()
                proc = faults.start_driver(["ea", "0"], m.device, extra_env=extra)
                time.sleep(0.3)
                if kind == "exclusive mode off":
                    fcntl.ioctl(fd, TIOCNXCL)
                else:
                    sleeper.kill()
                    sleeper.wait()
                r = faults.finish(proc, start)
                if kind == "exclusive mode off":
                    os.close(fd)
                self.assertRun(r, PH_LINE)
                self.assertIdle(r)
                self.assertEqual(m.sent(), b"?RD\r")


class SimultaneousRunsTest(faults.FaultTestCase):
    """Two runs started together on one port: one of them has the port, the
    other finds it in use. Neither ever prints a reading made of the other's
    reply."""

    ROUNDS = 15

    def race(self, meter_options, first, second):
        with self.meter(*meter_options) as m:
            traces = [os.path.join(m.dir, "trace-%d" % i) for i in range(2)]
            for _ in range(self.ROUNDS):
                for path in traces:
                    if os.path.exists(path):
                        os.unlink(path)
                start = time.monotonic()
                procs = [faults.start_driver(first[0], m.device,
                                             extra_env={"KESTROVA_TRACE": traces[0]}),
                         faults.start_driver(second[0], m.device,
                                             extra_env={"KESTROVA_TRACE": traces[1]})]
                runs = [faults.finish(p, start) for p in procs]
                for r, (args, good, none) in zip(runs, [first, second]):
                    self.assertIn(r.out, (good, none), "%s printed %r" % (args, r.out))
                    self.assertEqual((r.rc, r.err), (0, b""))
                    self.assertEnded(r)
                # The one that had the port read it, unless the reply looked
                # paused for the quiet gap: the simulator paused inside it, or
                # the run that read it was kept off the processor that long
                # (a loaded machine), and a line with a pause is dropped.
                events = earlier_reply.events_between(m.send_times, start, time.monotonic())
                paused = any(line.step == "gap" for path in traces if os.path.exists(path)
                             for line in trace_file.read(path))
                if not paused and earlier_reply.pace_held(
                        events, earlier_reply.QUIET_GAP_MS["linux"], False):
                    readings = sum(r.out == good
                                   for r, (_, good, _) in zip(runs, [first, second]))
                    self.assertIn(readings, (1, 2), [r.out for r in runs])

    def test_both_channels_at_once(self):
        self.race([], (["ea", "0"], PH_LINE, NO_PH), (["ea", "1"], MV_LINE, NO_MV))

    def test_at_line_speed(self):
        # A real 9600-baud line: the exchanges last long enough to overlap.
        self.race(["--byte-delay-ms", "1.04"], (["ea", "1"], MV_LINE, NO_MV),
                  (["ea", "0"], PH_LINE, NO_PH))

    def test_same_channel_at_once(self):
        self.race([], (["ead", "1"], MV_LINE, NO_MV), (["ea", "1"], MV_LINE, NO_MV))


class NotASerialDeviceTest(faults.FaultTestCase):
    """A mapping to a missing path, a directory, a regular file, a device that
    is no terminal, a pipe: the port cannot be opened, so the reading waits the
    time-out and fails; nothing is written anywhere."""

    def check(self, device):
        for args, out in [(["ea", "0"], NO_PH), (["ea", "1"], NO_MV), (["ead", "0"], NO_MV)]:
            with self.subTest(device=device, args=args):
                r = faults.run(args, device)
                self.assertRun(r, out)
                self.assertAfterTimeout(r)
                self.assertIdle(r)

    def test_missing(self):
        self.check(harness.NO_DEVICE)
        with tempfile.TemporaryDirectory(prefix="kestrova-rel-") as d:
            dangling = os.path.join(d, "ttyGONE")
            os.symlink(os.path.join(d, "nothing-here"), dangling)
            self.check(dangling)

    def test_directory(self):
        with tempfile.TemporaryDirectory(prefix="kestrova-rel-") as d:
            self.check(d)
            self.assertEqual(os.listdir(d), [])

    def test_regular_file(self):
        # It even holds a reply line: it must be neither read nor written.
        content = b"MES +123 07.01\r"
        with tempfile.TemporaryDirectory(prefix="kestrova-rel-") as d:
            path = os.path.join(d, "ttyFILE")
            with open(path, "wb") as f:
                f.write(content)
            self.check(path)
            with open(path, "rb") as f:
                self.assertEqual(f.read(), content)

    def test_device_that_is_no_terminal(self):
        self.check("/dev/null")

    def test_named_pipe(self):
        with tempfile.TemporaryDirectory(prefix="kestrova-rel-") as d:
            path = os.path.join(d, "ttyFIFO")
            os.mkfifo(path)
            # Our own end keeps whatever the driver might write into the pipe.
            keep = os.open(path, os.O_RDWR | os.O_NONBLOCK)
            try:
                os.write(keep, b"MES +123 07.01\r")
                self.check(path)
                self.assertEqual(os.read(keep, 4096), b"MES +123 07.01\r")
            finally:
                os.close(keep)


if __name__ == "__main__":
    harness.main()
