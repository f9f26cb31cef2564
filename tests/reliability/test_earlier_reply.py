# SPDX-License-Identifier: MIT
"""The tail of an earlier reply is never read as this run's reply: a host that
ends a run in the middle of its reply and starts the next at once, with the
reply paced as a UART at 9600 baud delivers it, in a USB adapter's bursts, and
trickling in slower than any real line; a slow reply that outlasted the
time-out; a line that never falls quiet. The Linux driver and the port finder,
against the simulator on a real pseudo-terminal (see earlier_reply.py for how
each try is judged).
"""

import fcntl
import json
import os
import shutil
import subprocess
import tempfile
import termios
import time

import earlier_reply
import faults
import harness
import trace_file

QUIET_GAP_MS = earlier_reply.QUIET_GAP_MS["linux"]
# Tries per cell of the late-start table (6 turnarounds, 2 signals).
LATE_START_TRIES = 6


def probe_program():
    return os.path.join(harness.bin_dir(), "kestrova_meter_probe")


class EarlierReplyTestCase(faults.FaultTestCase):

    def start_run(self, device):
        return lambda args: faults.start_driver(args, device, stdout=subprocess.PIPE)

    def run_driver(self, device):
        return lambda args: harness.run(args, device).out


class KilledRunTest(EarlierReplyTestCase):

    def test_the_next_run_after_a_run_ended_mid_reply(self):
        for name, (pace, slow, kill_after_ms, tries) in earlier_reply.KILL_SCENARIOS.items():
            with self.subTest(pace=name):
                with self.meter(*(earlier_reply.METER_VALUES + pace)) as m:
                    results = earlier_reply.kill_mid_reply(
                        self.start_run(m.device), self.run_driver(m.device), m.send_times,
                        kill_after_ms, tries)
                    earlier_reply.judge_kills(self, results, QUIET_GAP_MS, slow)

    def test_the_port_finder_after_a_run_ended_mid_reply(self):
        # The finder reads as the drivers do; its answer is turned into the
        # driver's: the right millivolts and pH, or no meter at all.
        def probe(device):
            def run(args):
                done = subprocess.run([probe_program(), "--json", device],
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, env=harness.driver_env({}),
                                      timeout=30)
                rows = json.loads(done.stdout)
                row = rows[0] if len(rows) == 1 else {}
                if row.get("status") != "meter":
                    return earlier_reply.NO_VALUE
                if (row.get("ph"), row.get("mv")) == (7.01, -123):
                    return earlier_reply.RIGHT
                return done.stdout
            return run

        for name in ["9600 baud", "50 ms a byte"]:
            pace, slow, kill_after_ms, _ = earlier_reply.KILL_SCENARIOS[name]
            with self.subTest(pace=name):
                with self.meter(*(earlier_reply.METER_VALUES + pace)) as m:
                    results = earlier_reply.kill_mid_reply(
                        self.start_run(m.device), probe(m.device), m.send_times,
                        kill_after_ms, 8)
                    earlier_reply.judge_kills(self, results, QUIET_GAP_MS, slow)


class CancelledRunTest(EarlierReplyTestCase):
    """A run ended by SIGTERM costs the next run no more than what its own
    exchange left: the CR that ends its reply, already waiting at the next
    opening or still on its way, is that reply's end; and a meter slow to
    answer is not asked once no answer could come before the deadline."""

    def queries_within_deadline(self, trace):
        """Each query of the traced run went out within 1000 ms of its
        opening, by the run's own clock."""
        lines = trace_file.read(trace)
        opened = [line.ms for line in lines if line.step == "device"]
        sent = [line.ms for line in lines
                if line.step == "sent" and line.details.startswith('"?RD')]
        for at in sent:
            self.assertLessEqual(at - opened[0], 1000.0, "a query after the deadline")
        return len(sent)

    def test_the_next_run_after_a_run_ended_at_its_reply_end(self):
        # At 9600 baud the reply's CR leaves about 15 ms after the query:
        # kills around it, and at other moments of the reply.
        with self.meter(*(earlier_reply.METER_VALUES + ["--byte-delay-ms", "1.04"])) as m:
            results = earlier_reply.kill_mid_reply(
                self.start_run(m.device), self.run_driver(m.device), m.send_times,
                [14.5, 15, 14, 16, 13, 0, 5, 10], 8)
            for t in results:
                with self.subTest(kill_after_ms=t.delay):
                    if earlier_reply.pace_held(t.events, QUIET_GAP_MS, slow=False):
                        self.assertEqual(t.out, earlier_reply.RIGHT)

    def test_a_slow_meter_recovers_after_one_cancelled_reading(self):
        trace_dir = tempfile.mkdtemp(prefix="kestrova-cancelled-")
        self.addCleanup(shutil.rmtree, trace_dir, True)
        for turnaround_ms in (700, 900, 950):
            with self.subTest(turnaround_ms=turnaround_ms), \
                    self.meter(*(earlier_reply.METER_VALUES
                                 + ["--byte-delay-ms", "1.04", "--reply-delay-ms",
                                    str(turnaround_ms)])) as m:
                first = faults.start_driver(["ead", "1"], m.device)
                self.assertIsNotNone(earlier_reply.wait_for_query(m.send_times, 1))
                time.sleep(0.1)
                earlier_reply.end_run(first)
                first.communicate()
                outs = []
                for i in range(2):
                    trace = os.path.join(trace_dir, "%d-%d.log" % (turnaround_ms, i))
                    r = harness.run(["ead", "1"], m.device, extra_env={"KESTROVA_TRACE": trace})
                    outs.append(r.out)
                    self.queries_within_deadline(trace)
                self.assertIn(outs[0], (earlier_reply.RIGHT, earlier_reply.NO_VALUE))
                self.assertEqual(outs[1], earlier_reply.RIGHT, "readings after the kill: %r"
                                 % outs)

    def test_a_lone_cr_of_a_slow_reply_is_not_this_runs_reply(self):
        # A byte every 120 ms: no reply comes whole within a time-out, each
        # run leaves its exchange unfinished, and the CR of one comes while
        # a later run waits. It ends that reply, not the later run's wait.
        with self.meter(*(earlier_reply.METER_VALUES + ["--byte-delay-ms", "120"])) as m:
            for i in range(6):
                with self.subTest(reading=i):
                    r = harness.run(["ead", "1"], m.device)
                    self.assertRun(r, earlier_reply.NO_VALUE)
                    self.assertAfterTimeout(r)


class LateStartTest(EarlierReplyTestCase):
    """A meter that starts its reply late: the whole reply of a run ended
    before it came arrives while the next run has the port."""

    def test_the_late_start_table(self):
        script_dir = tempfile.mkdtemp(prefix="kestrova-late-start-")
        self.addCleanup(shutil.rmtree, script_dir, True)
        script = earlier_reply.write_step_script(script_dir)
        for late_ms in earlier_reply.LATE_START_MS:
            for name, signo in earlier_reply.END_SIGNALS.items():
                with self.subTest(late_ms=late_ms, signal=name), \
                        self.meter("--script", script, "--byte-delay-ms", "1.04",
                                   "--reply-delay-ms", str(late_ms)) as m:
                    # The killed run's exclusive mode stays on the device
                    # while the simulator keeps it open; an administrator
                    # takes it off (doc/troubleshooting.md), here at once
                    # through a descriptor opened before.
                    holder = os.open(m.device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
                    self.addCleanup(os.close, holder)

                    def after_end(holder=holder):
                        fcntl.ioctl(holder, termios.TIOCNXCL)

                    results = earlier_reply.late_start_tries(
                        self.start_run(m.device), self.run_driver(m.device), m.send_times,
                        late_ms, lambda proc, signo=signo: proc.send_signal(signo),
                        LATE_START_TRIES, after_end)
                    earlier_reply.judge_late_start(self, "%d ms, %s" % (late_ms, name), results)


class SlowLineTest(EarlierReplyTestCase):

    def test_a_reply_that_outlasted_the_time_out(self):
        # 120 ms a byte: each run's reply is still coming when the next run
        # opens the port. Every run answers NoValue, after the time-out.
        with self.meter(*(earlier_reply.METER_VALUES + ["--byte-delay-ms", "120"])) as m:
            for i in range(4):
                with self.subTest(run=i + 1):
                    r = harness.run(["ead", "1"], m.device)
                    events = earlier_reply.read_send_times(m.send_times)
                    if earlier_reply.pace_held(events, QUIET_GAP_MS, slow=True):
                        self.assertRun(r, earlier_reply.NO_VALUE)
                        self.assertAfterTimeout(r)

    def test_a_line_that_never_falls_quiet(self):
        # 20 lines of the meter's, a byte every 10 ms, asked for by a run of
        # ours that was ended at once: three seconds without a silence as
        # long as the quiet gap. (Had another program asked, no record would
        # tell, and the next run would read a line of it: see the manual.)
        line = "MES -123 07.01\\r"
        with self.meter("--raw", line * 20, "--no-cr", "--byte-delay-ms", "10") as m:
            first = faults.start_driver(["ead", "1"], m.device, stdout=subprocess.PIPE)
            self.assertIsNotNone(earlier_reply.wait_for_query(m.send_times, 1))
            earlier_reply.end_run(first)
            first.communicate()
            for args, out in [(["ead", "1"], earlier_reply.NO_VALUE), (["ea", "0"], b"-77700\r\n")]:
                with self.subTest(args=args):
                    start = time.monotonic()
                    r = harness.run(args, m.device)
                    silence = earlier_reply.longest_silence(m.send_times, start,
                                                            time.monotonic())
                    if silence < QUIET_GAP_MS - earlier_reply.SLACK_MS:
                        self.assertRun(r, out)
                        self.assertAfterTimeout(r)
            # Neither run sent its query: the line never fell quiet before
            # its deadline, and no query goes out after it (its reply could
            # only come while the next run has the port).
            self.assertEqual(m.sent(), faults.QUERY)


if __name__ == "__main__":
    harness.main()
