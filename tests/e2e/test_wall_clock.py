# SPDX-License-Identifier: MIT
"""The driver's waits by the wall clock. Every other suite times a run by its
own trace, whose clock is the program's; here the same bounds are taken from
the clock of this process, less what starting and ending a program costs at
that moment, so that a trace clock that ran slow or fast would show. One run
per kind of bound: a reading answered at once, and a reading that waits for
the reply time-out. The test runs alone (RUN_SERIAL, tests/e2e/CMakeLists.txt):
a busy machine would move the runs it compares apart."""

import harness


class WallClockTest(harness.E2ETestCase):

    def test_a_reading_answers_at_once(self):
        with self.meter("--ph", "7.01") as m:
            r = harness.run(["ea", "0"], m.device, trace=False)
            self.assertResult(r, b"701\r\n")
            self.assertEndsWithinByTheClock(r, harness.PROMPT_LIMIT_S,
                                            "expected an answer at once")

    def test_a_reply_without_cr_ends_after_the_time_out(self):
        low, high = harness.TIMEOUT_RANGE_S
        with self.meter("--no-cr") as m:
            r = harness.run(["ea", "1"], m.device, trace=False)
            self.assertResult(r, b"-777\r\n")
            self.assertGreaterEqual(r.elapsed, low, "expected the answer after the reply time-out")
            self.assertEndsWithinByTheClock(r, high, "expected the answer after the reply time-out")

    def test_the_trace_clock_agrees_with_the_wall_clock(self):
        # A run that waits for the time-out, traced: its own time from start to
        # exit is within the wall clock's time of the whole process, and not
        # far short of it.
        with self.meter("--no-cr") as m:
            r = harness.run(["ea", "1"], m.device)
            self.assertResult(r, b"-777\r\n")
        self.assertIsNotNone(r.inside, "the run left no trace")
        self.assertLessEqual(r.inside, r.elapsed)
        startup = self.startup()
        self.assertGreater(r.inside, r.elapsed - startup - harness.PROMPT_LIMIT_S,
                           "trace %.3f s, wall clock %.3f s, a run of titre %.3f s"
                           % (r.inside, r.elapsed, startup))


if __name__ == "__main__":
    harness.main()
