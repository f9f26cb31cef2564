#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Readings on a line paced as a real one (9600 baud: 1.04 ms a byte), timed
against the time the reply takes on the wire and against the least C reader;
and, with --busy, the readings of a healthy meter that end as NoValue while
busy loops compete for the processor.

A benchmark, not a test: it prints figures and judges nothing.

  paced_reading_bench.py --bin build/linux/bin [--runs 200]
  paced_reading_bench.py --bin build/linux/bin --busy 4 --readings 2000
  paced_reading_bench.py --bin build/linux/bin --decimal-mark [--against DIR]

Each figure is a median over alternating runs (every other round in reverse
order). The wire time is the reply's 15 bytes at 1.04 ms, as the simulator
sends them. The NoValue count is judged by the simulator's record: a
NoValue is the driver's when the reply to that run's query left whole and in
pace (no gap inside it longer than the quiet gap) within the run; any other
one is the loaded simulator's and is counted apart.

With --decimal-mark it times `ead 0`, the reading that prints a real and so
looks the decimal mark up, in a French locale (--locale): against the same
reading in the C locale, which needs no locale file; or, with --against, the
same reading by the programs of another build (an earlier version, say).
"""

import argparse
import multiprocessing
import os
import statistics
import subprocess
import sys
import tempfile
import time

BYTE_MS = 1.04
REPLY = b"MES +123 07.01\r"
WIRE_MS = len(REPLY) * BYTE_MS
NO_VALUE = b"-77700\r\n"
RIGHT = b"701\r\n"


def start_meter(bin_dir, directory):
    times = os.path.join(directory, "send-times.log")
    out = os.path.join(directory, "stdout")
    with open(out, "wb") as f:
        proc = subprocess.Popen([os.path.join(bin_dir, "kestrova_meter_sim"), "--byte-delay-ms",
                                 str(BYTE_MS), "--send-times", times],
                                stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        with open(out, "rb") as f:
            line = f.readline()
        if line.endswith(b"\n"):
            return proc, line.decode().strip(), times
        time.sleep(0.01)
    proc.kill()
    sys.exit("the simulator did not start")


def env_for(device, locale="C"):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("KESTROVA_", "LC_", "LANG", "LOCPATH"))}
    env["LC_ALL"] = locale
    env["KESTROVA_CONFIG"] = os.devnull
    env["KESTROVA_COM1"] = device
    return env


def timed_run(argv, env):
    start = time.monotonic()
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, env=env, timeout=30)
    return (time.monotonic() - start) * 1000.0, done.stdout, start


def wire_figures(bin_dir, runs, directory):
    proc, device, _ = start_meter(bin_dir, directory)
    env = env_for(device)
    programs = [("ea 0", [os.path.join(bin_dir, "kestrova_lph330t_1"), "ea", "0"]),
                ("minimal C reader", [os.path.join(bin_dir, "kestrova_bench_reader")])]
    walls = {label: [] for label, _ in programs}
    wrong = {label: 0 for label, _ in programs}
    try:
        for _ in range(10):  # warm-up
            for _, argv in programs:
                timed_run(argv, env)
        for i in range(runs):
            order = programs if i % 2 == 0 else list(reversed(programs))
            for label, argv in order:
                ms, out, _ = timed_run(argv, env)
                walls[label].append(ms)
                if out != RIGHT:
                    wrong[label] += 1
    finally:
        proc.terminate()
        proc.wait()
    print("== a reading on a 9600-baud line (the simulator sends a byte every %.2f ms)"
          % BYTE_MS)
    print("  the reply on the wire: %d bytes, %.1f ms" % (len(REPLY), WIRE_MS))
    for label, _ in programs:
        w = sorted(walls[label])
        print("  %-18s median %6.1f ms  (quartiles %.1f / %.1f ms; %d runs, %d not %r)"
              % (label, statistics.median(w), w[len(w) // 4], w[3 * len(w) // 4], len(w),
                 wrong[label], RIGHT))
    ea = statistics.median(walls["ea 0"])
    print("  ea 0 - wire time: %+.1f ms (goal: at most +5 ms)" % (ea - WIRE_MS))
    print("  ea 0 - minimal C reader: %+.1f ms"
          % (ea - statistics.median(walls["minimal C reader"])))


def spread(label, walls, outputs):
    w = sorted(walls)
    print("  %-28s median %6.2f ms  quartiles %.2f / %.2f  range %.2f .. %.2f ms  (%d runs)"
          % (label, statistics.median(w), w[len(w) // 4], w[3 * len(w) // 4], w[0], w[-1],
             len(w)))
    print("  %-28s printed %s" % ("", ", ".join("%r x%d" % (out, n)
                                                 for out, n in sorted(outputs.items()))))


def decimal_mark_figures(bin_dir, against, locale, runs, directory):
    proc, device, _ = start_meter(bin_dir, directory)
    this = os.path.join(bin_dir, "kestrova_lph330t_1")
    if against:
        programs = [("ead 0, this build", [this, "ead", "0"], env_for(device, locale)),
                    ("ead 0, the other build",
                     [os.path.join(against, "kestrova_lph330t_1"), "ead", "0"],
                     env_for(device, locale))]
    else:
        programs = [("ead 0, LC_ALL=" + locale, [this, "ead", "0"], env_for(device, locale)),
                    ("ead 0, LC_ALL=C", [this, "ead", "0"], env_for(device, "C"))]
    walls = {label: [] for label, _, _ in programs}
    outputs = {label: {} for label, _, _ in programs}
    load_before = " ".join(open("/proc/loadavg").read().split()[:3])
    try:
        for _ in range(10):  # warm-up
            for _, argv, env in programs:
                timed_run(argv, env)
        for i in range(runs):
            order = programs if i % 2 == 0 else list(reversed(programs))
            for label, argv, env in order:
                ms, out, _ = timed_run(argv, env)
                walls[label].append(ms)
                outputs[label][out] = outputs[label].get(out, 0) + 1
    finally:
        proc.terminate()
        proc.wait()
    load_after = " ".join(open("/proc/loadavg").read().split()[:3])
    print("== ead 0 on a 9600-baud line, the decimal mark looked up (%d alternating runs each)"
          % runs)
    print("  load average before %s, after %s" % (load_before, load_after))
    for label, _, _ in programs:
        spread(label, walls[label], outputs[label])
    first, second = (label for label, _, _ in programs)
    print("  %s - %s: %+.2f ms (medians)"
          % (first, second, statistics.median(walls[first]) - statistics.median(walls[second])))


def spin(stop):
    while not stop.is_set():
        pass


def read_events(path):
    events = []
    with open(path) as f:
        for line in f:
            words = line.split()
            if words and words[0] == "query":
                events.append(("query", float(words[1]), b""))
            elif len(words) == 3 and words[0] == "sent":
                events.append(("sent", float(words[1]), bytes.fromhex(words[2])))
    return events


def reply_kept_pace(events, start_ms, end_ms, quiet_gap_ms):
    """Whether the reply to the run's query (the first query within the run)
    left whole within the run, with no gap inside it as long as the quiet
    gap."""
    queries = [t for kind, t, _ in events if kind == "query" and start_ms <= t <= end_ms]
    if not queries:
        return False
    times = []
    for kind, t, data in events:
        if kind != "sent" or t < queries[0]:
            continue
        for byte in data:
            times.append(t)
            if byte == 0x0D:
                gaps = [b - a for a, b in zip(times, times[1:])]
                return times[-1] <= end_ms and all(g < quiet_gap_ms for g in gaps)
    return False


def busy_figures(bin_dir, busy, readings, directory, quiet_gap_ms):
    proc, device, times = start_meter(bin_dir, directory)
    env = env_for(device)
    argv = [os.path.join(bin_dir, "kestrova_lph330t_1"), "ea", "0"]
    stop = multiprocessing.Event()
    loops = [multiprocessing.Process(target=spin, args=(stop,)) for _ in range(busy)]
    for p in loops:
        p.start()
    outcomes = {"right": 0, "driver's NoValue": 0, "simulator's NoValue": 0, "other": 0}
    walls = []
    try:
        runs = []
        for _ in range(readings):
            ms, out, start = timed_run(argv, env)
            walls.append(ms)
            runs.append((start * 1000.0, start * 1000.0 + ms, out))
    finally:
        stop.set()
        for p in loops:
            p.join()
        proc.terminate()
        proc.wait()
    events = read_events(times)
    for start_ms, end_ms, out in runs:
        if out == RIGHT:
            outcomes["right"] += 1
        elif out == NO_VALUE:
            if reply_kept_pace(events, start_ms, end_ms, quiet_gap_ms):
                outcomes["driver's NoValue"] += 1
            else:
                outcomes["simulator's NoValue"] += 1
        else:
            outcomes["other"] += 1
    print("== %d readings of a healthy meter at 9600-baud pace beside %d busy loops"
          % (readings, busy))
    print("  load average before the run: %s" % (LOAD_BEFORE,))
    for name, count in outcomes.items():
        print("  %-20s %d" % (name, count))
    print("  wall median %.1f ms, 99th percentile %.1f ms"
          % (statistics.median(walls), sorted(walls)[int(len(walls) * 0.99)]))


LOAD_BEFORE = None


def main():
    global LOAD_BEFORE
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", required=True)
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--busy", type=int, default=0, help="busy loops beside the readings")
    parser.add_argument("--readings", type=int, default=2000)
    parser.add_argument("--quiet-gap-ms", type=float, default=25.0)
    parser.add_argument("--decimal-mark", action="store_true",
                        help="time ead 0, which looks the decimal mark up")
    parser.add_argument("--against", metavar="DIR",
                        help="with --decimal-mark: the bin folder of the build to compare with")
    parser.add_argument("--locale", default="fr_FR.UTF-8",
                        help="with --decimal-mark: the locale of the runs (LC_ALL)")
    args = parser.parse_args()
    LOAD_BEFORE = " ".join(open("/proc/loadavg").read().split()[:3])
    with tempfile.TemporaryDirectory(prefix="kestrova-paced-bench-") as directory:
        if args.decimal_mark:
            decimal_mark_figures(args.bin, args.against, args.locale, args.runs, directory)
        elif args.busy > 0:
            busy_figures(args.bin, args.busy, args.readings, directory, args.quiet_gap_ms)
        else:
            wire_figures(args.bin, args.runs, directory)


if __name__ == "__main__":
    main()
