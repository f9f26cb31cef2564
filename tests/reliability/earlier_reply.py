# SPDX-License-Identifier: MIT
"""The tail of an earlier reply, still on its way when the next run opens the
port, and a line that never falls quiet: the scenarios that the Linux and the
Windows programs face alike, and the judge of each try.

The simulator records when each write to the line left (--send-times). A run
may read the tail of an earlier reply as a reply of its own only where the
line really fell silent for the quiet gap inside that reply, or where a slow
reply's bytes really came closer together than the quiet gap. On a loaded
machine a paced simulator can do either by being late; the record shows it,
and such a try proves nothing either way. Every other try must print the
right value or NoValue, and never anything else.
"""

import collections
import os
import signal
import sys
import time

# The silence that the serial unit waits for before its query, on a
# pseudo-terminal (Linux) and on Windows, in ms.
QUIET_GAP_MS = {"linux": 25.0, "windows": 40.0}
# How far a gap measured by the driver's millisecond counter may be from the
# one the simulator recorded.
SLACK_MS = 2.0

Event = collections.namedtuple("Event", "kind at data")


def read_send_times(path):
    """The events of a --send-times file: ("query", t, b"") and ("sent", t, bytes)."""
    events = []
    if not os.path.exists(path):
        return events
    with open(path) as f:
        for line in f:
            words = line.split()
            if not words or (words[0] == "sent" and len(words) < 3):
                continue  # a line still being written
            data = bytes.fromhex(words[2]) if words[0] == "sent" else b""
            events.append(Event(words[0], float(words[1]), data))
    return events


def queries(path):
    return [e.at for e in read_send_times(path) if e.kind == "query"]


def reply_lines(events):
    """The replies that left, each as the list of the times of its bytes, up to
    and including its CR (the last one possibly without)."""
    lines, current = [], []
    for e in events:
        if e.kind != "sent":
            continue
        for byte in e.data:
            current.append(e.at)
            if byte == 0x0D:
                lines.append(current)
                current = []
    if current:
        lines.append(current)
    return lines


def pace_held(events, quiet_gap_ms, slow):
    """Whether every reply among `events` kept to its side of the quiet gap: a
    fast one (`slow` false) never paused for as long as the gap, a slow one
    never sent two bytes closer together than the gap."""
    for times in reply_lines(events):
        gaps = [b - a for a, b in zip(times, times[1:])]
        if slow and any(g < quiet_gap_ms + SLACK_MS for g in gaps):
            return False
        if not slow and any(g > quiet_gap_ms - SLACK_MS for g in gaps):
            return False
    return True


def events_between(path, start, end):
    """The events of the record between two moments of time.monotonic()."""
    return [e for e in read_send_times(path) if start * 1000.0 <= e.at <= end * 1000.0]


def longest_silence(path, start, end):
    """The longest time without a byte on the line between two moments (on
    the clock of time.monotonic(), in seconds), in ms."""
    times = [e.at for e in read_send_times(path) if e.kind == "sent"]
    points = [start * 1000.0] + [t for t in times if start * 1000.0 < t < end * 1000.0] \
        + [end * 1000.0]
    return max(b - a for a, b in zip(points, points[1:]))


def wait_for_query(path, count, timeout=10.0):
    """Waits until the simulator has received `count` queries; the time of
    the last one (seconds, time.monotonic()), or None."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        seen = queries(path)
        if len(seen) >= count:
            return seen[count - 1] / 1000.0
        time.sleep(0.0005)
    return None


# The simulator shows the pH 07.01 and -123 mV: "MES -123 07.01".
METER_VALUES = ["--ph", "7.01", "--mv", "-123"]
# What `ead 1` prints: this run's value, or NoValue.
RIGHT = b"-123\r\n"
NO_VALUE = b"-777\r\n"

# name -> (simulator's pace options, the pace is slower than the quiet gap,
#          kill times after the query in ms, tries)
KILL_SCENARIOS = {
    "9600 baud": (["--byte-delay-ms", "1.04"], False, range(0, 15), 30),
    "USB bursts": (["--byte-delay-ms", "2.5", "--burst-ms", "16"], False, range(0, 40, 2), 20),
    "50 ms a byte": (["--byte-delay-ms", "50"], True, range(50, 700, 50), 13),
}


Try = collections.namedtuple("Try", "delay out mid_reply events")


def end_run(proc):
    proc.send_signal(signal.SIGTERM)


def kill_mid_reply(start_run, run, send_times, kill_after_ms, tries, end=end_run):
    """`tries` times: a run of `ead 1` is started with start_run (a Popen),
    ended by SIGTERM (or by `end`) the given time after the simulator received its query
    (round the list), and the next run is started at once with run (its
    standard output). Returns a Try for each: the kill time in ms, the output
    of the next run, whether the first run was ended before its reply was all
    sent, and what the simulator recorded meanwhile."""
    results = []
    delays = list(kill_after_ms)
    for i in range(tries):
        began = time.monotonic()
        before = len(queries(send_times))
        first = start_run(["ead", "1"])
        asked = wait_for_query(send_times, before + 1)
        delay = delays[i % len(delays)]
        if asked is not None:
            time.sleep(max(0.0, asked + delay / 1000.0 - time.monotonic()))
        end(first)
        killed_at = time.monotonic()
        out = run(["ead", "1"])
        ended = time.monotonic()
        first.communicate()
        events = events_between(send_times, began, ended)
        mid_reply = asked is not None and any(
            e.kind == "sent" and e.at > killed_at * 1000.0 for e in events)
        results.append(Try(delay, out, mid_reply, events))
    return results


def judge_kills(test, tries, quiet_gap_ms, slow):
    """Every try whose replies kept their pace prints the right value or
    NoValue (a slow reply only NoValue: this run's own reply is as slow).
    A try in which the simulator broke its pace (a loaded machine) is not
    judged. At least one judged try must have ended a run in the middle of
    its reply, or the scenario did not happen."""
    allowed = (NO_VALUE,) if slow else (RIGHT, NO_VALUE)
    judged = [t for t in tries if pace_held(t.events, quiet_gap_ms, slow)]
    wrong = [(t.delay, t.out) for t in judged if t.out not in allowed]
    mid_reply = [t for t in judged if t.mid_reply]
    outputs = collections.Counter(t.out for t in tries)
    sys.stderr.write("  %d tries, %d judged, %d of them ended mid-reply, %d wrong; outputs %s\n"
                     % (len(tries), len(judged), len(mid_reply), len(wrong), dict(outputs)))
    test.assertEqual(wrong, [], "runs printed something else than %r" % (allowed,))
    if not mid_reply:
        test.skipTest("no try could be judged with a run ended in the middle of its reply "
                      "(%d of %d kept their pace)" % (len(judged), len(tries)))
    return len(judged), len(mid_reply)


# The late-start table: a meter that starts each reply this many ms after the
# query came in, and a run of ours ended by each signal before that reply left.
LATE_START_MS = (10, 30, 60, 150, 300, 600)
END_SIGNALS = {"TERM": signal.SIGTERM, "KILL": signal.SIGKILL}
# Every reply tells which query it answers: reply n (from 0) shows n + 1 mV
# (`ead 1` prints it), never the -777 of NoValue.
STEPS = 998


def write_step_script(directory):
    """A --script file of STEPS steps, one reply each (--step-replies 1):
    reply n shows n + 1 mV. Returns its path."""
    path = os.path.join(directory, "steps.txt")
    with open(path, "w") as f:
        for n in range(STEPS):
            mv = n + 1 if n + 1 < 777 else n + 2
            f.write("7.01 %d\n" % mv)
    return path


def step_value(n):
    """What `ead 1` prints for reply n of the step script."""
    mv = n + 1 if n + 1 < 777 else n + 2
    return b"%d\r\n" % mv


LateTry = collections.namedtuple("LateTry", "out verdict exercised")


def late_start_tries(start_run, run, send_times, late_ms, end, tries, after_end=None):
    """`tries` times: a run of `ead 1` (start_run, a Popen) is ended by `end`
    after the simulator received its query and before its late reply left
    (at 0, 1/3 and 2/3 of the turnaround, in turn); once it has ended (and
    after_end has run: what a host or an administrator does between the two),
    the next run is started at once (run: its standard output).

    Each next run is judged by the simulator's record alone, so that load
    cannot fail a correct driver: the reply to each query shows a value of its
    own, and the run must print the value of the reply to its own query (the
    first query after the ended run's) or NoValue. Its verdict is "right",
    "NoValue", "stale" (the ended run's value) or "other". `exercised`: the
    ended run's reply left after the next run had started, so it was on its
    way while that run had the port."""
    results = []
    for i in range(tries):
        before = len(queries(send_times))
        first = start_run(["ead", "1"])
        asked = wait_for_query(send_times, before + 1)
        if asked is not None:
            time.sleep(max(0.0, asked + late_ms * (i % 3) / 3000.0 - time.monotonic()))
        end(first)
        first.communicate()
        if after_end is not None:
            after_end()
        started = time.monotonic()
        out = run(["ead", "1"])
        # The next run's reply, if it asked, may still be on its way to the
        # record: wait for it (or for its turnaround to pass) before judging.
        time.sleep(late_ms / 1000.0 + 0.03)
        events = read_send_times(send_times)
        asked_count = len([e for e in events if e.kind == "query"])
        lines = reply_lines(events)
        exercised = asked is not None and len(lines) > before \
            and lines[before][0] > started * 1000.0
        if out == NO_VALUE:
            verdict = "NoValue"
        elif asked_count > before + 1 and out == step_value(before + 1):
            verdict = "right"
        elif out == step_value(before):
            verdict = "stale"
        else:
            verdict = "other"
        results.append(LateTry(out, verdict, exercised))
    return results


def judge_late_start(test, label, results):
    """No try may print the ended run's value or any other wrong one; the
    counts go to standard error, one line per cell of the table."""
    counts = collections.Counter(t.verdict for t in results)
    exercised = sum(1 for t in results if t.exercised)
    sys.stderr.write("  late start %-16s %2d tries: %2d right, %2d NoValue, %2d stale, %2d other;"
                     " %2d with the ended run's reply leaving after the next run started\n"
                     % (label, len(results), counts["right"], counts["NoValue"],
                        counts["stale"], counts["other"], exercised))
    wrong = [t.out for t in results if t.verdict in ("stale", "other")]
    test.assertEqual(wrong, [], "%s: runs printed a value that was not the reply to their "
                     "own query" % label)
