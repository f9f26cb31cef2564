# SPDX-License-Identifier: MIT
"""The tail of an earlier reply is never read as this run's reply, with the
Windows programs under wine: a host that ends a run in the middle of its reply
and starts the next at once (the reply paced as a UART at 9600 baud delivers
it, in a USB adapter's bursts, and trickling in slower than any real line), a
slow reply that outlasted the time-out, and a line that never falls quiet.
The scenarios and the judge of each try are those of the Linux programs
(tests/reliability/earlier_reply.py); the quiet gap on Windows is 40 ms.
"""

import os
import shutil
import signal
import sys
import tempfile
import time

import winetest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "reliability"))
import earlier_reply  # noqa: E402  (found through the path above)

QUIET_GAP_MS = earlier_reply.QUIET_GAP_MS["windows"]
DIGIT = 3

# name -> (pace options, slower than the quiet gap, kill times after the
# query in ms, tries). Under wine, and under emulation for win32, a run reads
# the line later than a Linux one, which can hide a gap: the slow line is
# slower here than on Linux, far from the quiet gap.
SCENARIOS = {
    "9600 baud": (["--byte-delay-ms", "1.04"], False, range(0, 15, 2), 10),
    "USB bursts": (["--byte-delay-ms", "2.5", "--burst-ms", "16"], False, range(0, 40, 5), 8),
    "120 ms a byte": (["--byte-delay-ms", "120"], True, range(100, 1000, 150), 6),
}


def setUpModule():
    winetest.require_runtime()


def start_run(args):
    return winetest.start(DIGIT, args, new_session=True)


def end_run(proc):
    # The program runs under wine's loader, for win32 inside the emulating
    # runner: the signal goes to the whole group that the run started.
    os.killpg(proc.pid, signal.SIGTERM)


def run_program(args):
    return winetest.run(DIGIT, args).out


def end_run_by(signo):
    def end(proc):
        os.killpg(proc.pid, signo)
    return end


# The late-start table under wine: every turnaround and both signals, with
# fewer tries per cell than on Linux, as each wine start costs a few tenths
# of a second on win64 and more on win32, which runs through the i386
# emulator: three tries a cell on win64, two on win32. (On win32 a run
# starts so slowly that the earlier reply has mostly come before the next
# run opens the port: there the table seldom meets the fault it guards
# against, and win64 is the one that does.)
LATE_START = {
    "win64": (earlier_reply.LATE_START_MS, 3),
    "win32": (earlier_reply.LATE_START_MS, 2),
}


class EarlierReplyTest(winetest.WineTestCase):

    def test_the_next_run_after_a_run_ended_mid_reply(self):
        for name, (pace, slow, kill_after_ms, tries) in SCENARIOS.items():
            with self.subTest(pace=name):
                meter = self.meter(DIGIT, *(earlier_reply.METER_VALUES + pace))
                results = earlier_reply.kill_mid_reply(start_run, run_program, meter.send_times,
                                                       kill_after_ms, tries, end=end_run)
                meter.check_link()
                earlier_reply.judge_kills(self, results, QUIET_GAP_MS, slow)
                self.assertEqual(meter.stop(), 0)

    def test_the_late_start_table(self):
        turnarounds, tries = LATE_START[winetest.arch()]
        script_dir = tempfile.mkdtemp(prefix="kestrova-win-late-start-")
        self.addCleanup(shutil.rmtree, script_dir, True)
        script = earlier_reply.write_step_script(script_dir)
        for late_ms in turnarounds:
            for name, signo in earlier_reply.END_SIGNALS.items():
                with self.subTest(late_ms=late_ms, signal=name):
                    meter = self.meter(DIGIT, "--script", script, "--byte-delay-ms", "1.04",
                                       "--reply-delay-ms", str(late_ms))
                    results = earlier_reply.late_start_tries(
                        start_run, run_program, meter.send_times, late_ms, end_run_by(signo),
                        tries)
                    meter.check_link()
                    earlier_reply.judge_late_start(
                        self, "%s %d ms, %s" % (winetest.arch(), late_ms, name), results)
                    self.assertEqual(meter.stop(), 0)

    def test_a_reply_that_outlasted_the_time_out(self):
        meter = self.meter(DIGIT, *(earlier_reply.METER_VALUES + ["--byte-delay-ms", "120"]))
        for i in range(3):
            with self.subTest(run=i + 1):
                result = winetest.run(DIGIT, ["ead", "1"])
                events = earlier_reply.read_send_times(meter.send_times)
                if earlier_reply.pace_held(events, QUIET_GAP_MS, slow=True):
                    self.assertResult(result, earlier_reply.NO_VALUE, 0, "ead 1")
                    self.assertAfterTimeout(result, "ead 1")

    def test_a_line_that_never_falls_quiet(self):
        # A byte every 10 ms for six seconds, asked for by a run of ours that
        # was ended at once (another program's asking no record would tell).
        line = "MES -123 07.01\\r"
        meter = self.meter(DIGIT, "--raw", line * 40, "--no-cr", "--byte-delay-ms", "10")
        first = start_run(["ead", "1"])
        self.assertIsNotNone(earlier_reply.wait_for_query(meter.send_times, 1))
        end_run(first)
        first.communicate()
        for args, out in [(["ead", "1"], earlier_reply.NO_VALUE), (["ea", "0"], b"-77700\r\n")]:
            with self.subTest(args=args):
                start = time.monotonic()
                result = winetest.run(DIGIT, args)
                silence = earlier_reply.longest_silence(meter.send_times, start, time.monotonic())
                if silence < QUIET_GAP_MS - earlier_reply.SLACK_MS:
                    self.assertResult(result, out, 0, " ".join(args))
                    self.assertAfterTimeout(result, " ".join(args))


if __name__ == "__main__":
    winetest.main()
