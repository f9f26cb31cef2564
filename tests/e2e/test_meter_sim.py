# SPDX-License-Identifier: MIT
"""The meter simulator itself, driven by a minimal client of our own, so that a
failing driver test can be told apart from a faulty fixture."""

import fcntl
import os
import select
import shutil
import signal
import subprocess
import tempfile
import termios
import time
import tty

import harness


def exchange(device, send, quiet_s=0.3, flush=True, set_line=True):
    """Opens the device as the driver does (lock, flush, line set to raw),
    sends `send`, and returns what arrives until nothing has come for
    `quiet_s`."""
    fd = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        if flush:
            termios.tcflush(fd, termios.TCIOFLUSH)
        if set_line:
            tty.setraw(fd, termios.TCSANOW)
        if send:
            os.write(fd, send)
        got = b""
        while True:
            ready, _, _ = select.select([fd], [], [], quiet_s)
            if not ready:
                return got
            try:
                chunk = os.read(fd, 256)
            except OSError:
                return got
            if not chunk:
                return got
            got += chunk
    finally:
        os.close(fd)


class ReplyTest(harness.E2ETestCase):

    CASES = [
        # simulator options, bytes sent, bytes expected back
        ([], b"?RD\r", b"MES +123 07.01\r"),
        (["--mv", "-45", "--ph", "9.5"], b"?RD\r", b"MES -045 09.50\r"),
        (["--mv", "999", "--ph", "-1.2"], b"?RD\r", b"MES +999 -1.20\r"),
        # The ends of the pH field: a negative value has its "-" in place of
        # the first digit; zeros after the second decimal are no third one.
        (["--ph", "99.99"], b"?RD\r", b"MES +123 99.99\r"),
        (["--ph", "-9.99"], b"?RD\r", b"MES +123 -9.99\r"),
        (["--ph", "-0.05"], b"?RD\r", b"MES +123 -0.05\r"),
        (["--ph", "7.0100"], b"?RD\r", b"MES +123 07.01\r"),
        (["--lf"], b"?RD\r", b"MES +123 07.01\r\n"),
        (["--no-cr"], b"?RD\r", b"MES +123 07.01"),
        (["--raw", "a\\x41\\0\\t\\\\", "--lf"], b"?RD\r", b"aA\x00\t\\\r\n"),
        (["--raw", ""], b"?RD\r", b"\r"),
        # One reply per query, none for other lines.
        ([], b"?RD\r?RD\r", b"MES +123 07.01\rMES +123 07.01\r"),
        ([], b"?RX\rRD\r?RD\n\r?rd\r", b""),
        ([], b"x?RD\r", b""),
        (["--silent"], b"?RD\r", b""),
    ]

    def test_replies(self):
        for options, send, expected in self.CASES:
            with self.subTest(options=options, send=send):
                with self.meter(*options) as m:
                    self.assertEqual(exchange(m.device, send), expected)
                    self.assertEqual(m.sent(), send)

    def test_paced_reply(self):
        with self.meter("--byte-delay-ms", "20") as m:
            start = time.monotonic()
            self.assertEqual(exchange(m.device, b"?RD\r", quiet_s=0.1), b"MES +123 07.01\r")
            # 15 bytes, 20 ms before each, then 0.1 s of quiet.
            self.assertGreater(time.monotonic() - start, 0.3 + 0.1)

    def test_late_reply(self):
        # The reply starts 200 ms after the query came in (its record in
        # --send-times), then goes at its pace: paced, one byte a write, the
        # last one due 15 x 2 ms after that start; unpaced, all in one write.
        for pace, writes, last_ms in [(["--byte-delay-ms", "2"], 15, 230.0), ([], 1, 200.0)]:
            with self.subTest(pace=pace), self.meter("--reply-delay-ms", "200", *pace) as m:
                self.assertEqual(exchange(m.device, b"?RD\r", quiet_s=0.3), b"MES +123 07.01\r")
                with open(m.send_times) as f:
                    records = [line.split() for line in f]
                self.assertEqual(records[0][0], "query")
                sent = [float(r[1]) for r in records[1:] if r[0] == "sent"]
                self.assertEqual(len(sent), writes)
                asked = float(records[0][1])
                self.assertGreaterEqual(sent[0] - asked, 200.0)
                self.assertGreaterEqual(sent[-1] - asked, last_ms)


class UnsolicitedTest(harness.E2ETestCase):
    """The line comes after a program has opened the port and set its line,
    whether or not that program flushes the queues as it opens (the Linux
    driver does, others need not); an opening that does not set the line is
    no opening of a serial program, and gets nothing."""

    CASES = [
        # flush at opening, line set, bytes received
        (True, True, b"HELLO\r"),
        (False, True, b"HELLO\r"),
        (True, False, b""),
        (False, False, b""),
    ]

    def test_sent_after_the_line_is_set(self):
        for flush, set_line, expected in self.CASES:
            with self.subTest(flush=flush, set_line=set_line):
                with self.meter("--unsolicited", "HELLO\\r") as m:
                    # Each opening gets its own line.
                    for _ in range(2):
                        self.assertEqual(exchange(m.device, b"", flush=flush, set_line=set_line),
                                         expected)
                    self.assertEqual(m.sent(), b"")


class HangupTest(harness.E2ETestCase):

    def test_hangs_up_after_k_bytes(self):
        m = harness.Meter("--hangup-after", "5").start()
        # A descriptor of our own keeps the terminal's number taken after the
        # simulator has gone: otherwise another test running beside this one
        # may get a new terminal of the same number at once.
        held = os.open(m.pts, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            self.assertEqual(exchange(m.device, b"?RD\r"), b"MES +")
            m.proc.wait(timeout=5)
            self.assertFalse(os.path.lexists(m.device))
            self.assertFalse(os.path.exists(m.pts))
            # Our side sees the hang-up.
            poller = select.poll()
            poller.register(held, select.POLLIN)
            self.assertTrue(any(events & select.POLLHUP for _, events in poller.poll(0)))
        finally:
            os.close(held)
            self.assertEqual(m.stop(), 0)


class ScriptTest(harness.E2ETestCase):
    """--script: the replies walk through the file's steps, by replies or by
    time, and stay on the last step."""

    SCRIPT = b"# pH and mV\n3 236\n\n  4.5\n  # the last one\n11.00 -236\n"

    def script(self, content):
        f = tempfile.NamedTemporaryFile(prefix="kestrova-script-", delete=False)
        self.addCleanup(os.unlink, f.name)
        f.write(content)
        f.close()
        return f.name

    def test_steps_by_replies(self):
        for options, expected in [
                # "4.5" has no potential: that of --mv.
                ([], [b"MES +236 03.00\r", b"MES -045 04.50\r", b"MES -236 11.00\r",
                      b"MES -236 11.00\r"]),
                (["--step-replies", "2"], [b"MES +236 03.00\r"] * 2 + [b"MES -045 04.50\r"] * 2
                 + [b"MES -236 11.00\r"] * 3)]:
            with self.subTest(options=options):
                with self.meter("--script", self.script(self.SCRIPT), "--mv", "-45",
                                *options) as m:
                    # One opening per query, as one run of the driver per reading.
                    got = [exchange(m.device, b"?RD\r") for _ in expected]
                    self.assertEqual(got, expected)
                    # Lines that are not queries are not replies, and step nothing.
                    self.assertEqual(exchange(m.device, b"?RX\r"), b"")

    def test_steps_by_time(self):
        with self.meter("--script", self.script(b"1\n2\n3\n"), "--step-ms", "400") as m:
            start = time.monotonic()
            first = exchange(m.device, b"?RD\r", quiet_s=0.05)
            asked = time.monotonic() - start
            time.sleep(max(0.0, 1.0 - asked))
            last = exchange(m.device, b"?RD\r", quiet_s=0.05)
        if asked < 0.4:
            self.assertEqual(first, b"MES +123 01.00\r")
        # From 0.8 s on the last step holds, whatever comes after.
        self.assertEqual(last, b"MES +123 03.00\r")

    def test_steps_by_lines_of_a_file(self):
        # The step is the count of LF-ended lines of --step-file when the
        # query comes, however many replies went before.
        steps = os.path.join(tempfile.mkdtemp(prefix="kestrova-steps-"), "volumes")
        self.addCleanup(shutil.rmtree, os.path.dirname(steps))
        with self.meter("--script", self.script(b"1\n2\n3\n"), "--step-file", steps) as m:
            first, again = b"MES +123 01.00\r", b"MES +123 02.00\r"
            # No file yet: the first step, for as long as it is missing.
            self.assertEqual([exchange(m.device, b"?RD\r") for _ in range(3)], [first] * 3)
            for content, expected in [
                    (b"", first),
                    (b"0.5", first),           # a line not ended yet is no line
                    (b"\n", again),
                    (b"\n\n\n\n", b"MES +123 03.00\r"),  # past the end: the last step
            ]:
                with open(steps, "ab") as f:
                    f.write(content)
                with self.subTest(content=content):
                    self.assertEqual([exchange(m.device, b"?RD\r") for _ in range(2)],
                                     [expected] * 2)
            # A file made anew (a new run) is counted from its start, and so
            # is one cut shorter.
            os.unlink(steps)
            with open(steps, "wb") as f:
                f.write(b"\n")
            self.assertEqual(exchange(m.device, b"?RD\r"), again)
            os.truncate(steps, 0)
            self.assertEqual(exchange(m.device, b"?RD\r"), first)
            with open(steps, "ab") as f:
                f.write(b"\n\n")
            self.assertEqual(exchange(m.device, b"?RD\r"), b"MES +123 03.00\r")
            # A pipe put there counts no line, and holds no reply up.
            os.unlink(steps)
            with open(steps, "wb") as f:
                f.write(b"\n")
            self.assertEqual(exchange(m.device, b"?RD\r"), again)
            os.unlink(steps)
            os.mkfifo(steps)
            self.assertEqual(exchange(m.device, b"?RD\r"), first)
            os.unlink(steps)
            self.assertEqual(exchange(m.device, b"?RD\r"), first)

    def test_bad_scripts_are_refused(self):
        for content in [b"", b"# nothing\n\n", b"7 1 2\n", b"7.001\n", b"7 1000\n", b"7 x\n",
                        b"x\n"]:
            with self.subTest(content=content):
                done = subprocess.run([harness.simulator(), "--script", self.script(content)],
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, timeout=5)
                self.assertEqual((done.returncode, done.stdout), (2, b""))
                self.assertIn(b"--script ", done.stderr)
        done = subprocess.run([harness.simulator(), "--script", "/nonexistent/kestrova-script"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=5)
        self.assertEqual((done.returncode, done.stdout), (1, b""))
        self.assertIn(b"/nonexistent/kestrova-script", done.stderr)


class SharedLinkTest(harness.E2ETestCase):
    """Two simulators on one --link: the second takes the link over, and each
    removes it on stopping only while it still points to its own device, so
    the first to stop never takes the other's link away. Each stop signal
    ends a simulator the same way."""

    CASES = [
        # which one stops first, the signal that stops it
        ("first", signal.SIGTERM),
        ("second", signal.SIGTERM),
        ("first", signal.SIGHUP),
        ("second", signal.SIGINT),
    ]

    def start(self, link):
        proc = subprocess.Popen([harness.simulator(), "--link", link],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        self.addCleanup(proc.stderr.close)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(lambda: proc.poll() is not None or proc.kill() or proc.wait())
        ready, _, _ = select.select([proc.stdout], [], [], 10)
        self.assertTrue(ready, "the simulator did not start")
        return proc, proc.stdout.readline().rstrip(b"\n").decode()

    def stop(self, proc, sig):
        proc.send_signal(sig)
        self.assertEqual(proc.wait(timeout=10), 0)

    def test_the_first_to_stop_leaves_the_others_link(self):
        for first_to_stop, sig in self.CASES:
            with self.subTest(first_to_stop=first_to_stop, signal=sig.name):
                with tempfile.TemporaryDirectory(prefix="kestrova-link-") as scratch:
                    link = os.path.join(scratch, "ttyMETER")
                    first, first_pts = self.start(link)
                    self.assertEqual(os.readlink(link), first_pts)
                    second, second_pts = self.start(link)
                    self.assertEqual(os.readlink(link), second_pts)
                    if first_to_stop == "first":
                        self.stop(first, sig)
                        self.assertEqual(os.readlink(link), second_pts)
                        self.assertEqual(exchange(link, b"?RD\r"), b"MES +123 07.01\r")
                        self.stop(second, sig)
                    else:
                        self.stop(second, sig)
                        self.assertFalse(os.path.lexists(link))
                        # A link made since by someone else is not the first's
                        # either.
                        os.symlink(first_pts + "-elsewhere", link)
                        self.stop(first, sig)
                        self.assertEqual(os.readlink(link), first_pts + "-elsewhere")
                        os.unlink(link)
                    self.assertFalse(os.path.lexists(link))


class OptionsTest(harness.E2ETestCase):

    def test_help_says_what_the_program_does(self):
        done = subprocess.run([harness.simulator(), "--help"], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=5)
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        text = b" ".join(done.stdout.split())
        for words in [b"SIGTERM, SIGINT or SIGHUP", b"from -9.99 to 99.99 with at most two decimals",
                      b"each time a program opens the port and sets its line",
                      b"unless it points elsewhere by then", b"one line appended, one step on"]:
            self.assertIn(words, text)

    def test_bad_options_are_refused(self):
        for options in [["--mv", "1000"], ["--mv", "1.5"], ["--ph", "x"], ["--raw", "\\x4"],
                        ["--raw", "\\q"], ["--frobnicate"], ["--ph"],
                        # pH values that the reply's field cannot hold exactly:
                        # they would read as 0, as +10, or not at all.
                        ["--ph", "100"], ["--ph", "-10"], ["--ph", "1e300"], ["--ph", "-1e300"],
                        ["--ph", "99.995"], ["--ph", "7.015"], ["--ph", "0.001"],
                        ["--ph", "-0.001"], ["--ph", "inf"],
                        # Steps go with a script, and one way of stepping.
                        ["--step-replies", "2"], ["--step-ms", "10"],
                        ["--step-replies", "0", "--script", "/dev/null"],
                        ["--step-ms", "0", "--script", "/dev/null"],
                        ["--step-ms", "5", "--step-replies", "2", "--script", "/dev/null"],
                        ["--step-file", "/tmp/kestrova-steps"],
                        ["--step-file", "", "--script", "/dev/null"],
                        # Only a file's lines are counted: a device or a
                        # pipe would hold the replies up.
                        ["--step-file", "/dev/zero", "--script", "/dev/null"],
                        ["--step-file", "/tmp", "--script", "/dev/null"],
                        ["--step-file", "/tmp/kestrova-steps", "--step-ms", "5", "--script",
                         "/dev/null"],
                        ["--script", "/dev/null", "--raw", "x"],
                        # Delays that cannot be waited as asked.
                        ["--byte-delay-ms", "1e22"], ["--byte-delay-ms", "86400001"],
                        ["--byte-delay-ms", "nan"], ["--byte-delay-ms", "-1"],
                        ["--byte-delay-ms", "inf"], ["--unsolicited-delay-ms", "1e22"],
                        ["--unsolicited-delay-ms", "-0.5"], ["--unsolicited-delay-ms", "nan"],
                        ["--reply-delay-ms", "-1"], ["--reply-delay-ms", "86400001"],
                        ["--step-ms", "1e22", "--script", "/dev/null"],
                        ["--step-ms", "nan", "--script", "/dev/null"]]:
            with self.subTest(options=options):
                done = subprocess.run([harness.simulator()] + options, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=5)
                self.assertEqual(done.returncode, 2)
                self.assertEqual(done.stdout, b"")
                # A message that names the option it refuses.
                self.assertIn(b"kestrova_meter_sim: ", done.stderr)
                self.assertIn(options[0].encode(), done.stderr)


if __name__ == "__main__":
    harness.main()
