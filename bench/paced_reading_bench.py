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
  paced_reading_bench.py --bin build/linux/bin --line-end-table [--readings 2000]
  paced_reading_bench.py --bin build/linux/bin --cascade-table [--kills 600]
  paced_reading_bench.py --bin build/linux/bin --held-wait [--runs 10]

Each figure is a median over alternating runs (every other round in reverse
order). The wire time is the reply's 15 bytes at 1.04 ms, as the simulator
sends them. The NoValue count is judged by the simulator's record: a
NoValue is the driver's when the reply to that run's query left whole and in
pace (no gap inside it longer than the quiet gap) within the run; any other
one is the loaded simulator's and is counted apart.

With --line-end-table it counts wrong / NoValue / right readings of -123 mV
per cell: a meter that ends its line with CR LF at 1 to 16 ms a byte, and a
byte of noise before the reply, quiet and beside --table-busy busy loops.
With --cascade-table, the readings after a run ended by SIGTERM at the reply's
CR or at random, for meters that answer at once, after 30 ms and after 700 to
950 ms. With --held-wait, the processor time of a reading that waits for a
held port, and how soon after the release its query goes out.

With --decimal-mark it times `ead 0`, the reading that prints a real and so
looks the decimal mark up, in a French locale (--locale): against the same
reading in the C locale, which needs no locale file; or, with --against, the
same reading by the programs of another build (an earlier version, say).
"""

import argparse
import multiprocessing
import os
import signal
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

MV_RIGHT = b"-123\r\n"
MV_NO_VALUE = b"-777\r\n"


def start_simulator(bin_dir, options, directory):
    """A simulator with these options, its send times logged; (process,
    device, send-times file)."""
    times = os.path.join(directory, "send-times-%d.log" % time.monotonic_ns())
    proc = subprocess.Popen([os.path.join(bin_dir, "kestrova_meter_sim"), "--mv", "-123",
                             "--send-times", times] + options,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    device = proc.stdout.readline().decode().strip()
    if not device:
        sys.exit("the simulator did not start")
    return proc, device, times


def tally(counts, out):
    key = "right" if out == MV_RIGHT else "NoValue" if out == MV_NO_VALUE else "wrong"
    counts[key] += 1


def busy_loops(busy):
    stop = multiprocessing.Event()
    loops = [multiprocessing.Process(target=spin, args=(stop,)) for _ in range(busy)]
    for p in loops:
        p.start()
    return stop, loops


def line_end_table(bin_dir, readings, busy_counts, directory):
    """`ea 1` back to back against a meter that ends its line with CR LF,
    its bytes 1 to 16 ms apart, against one byte of noise at the head of
    the reply, and against one inside it: wrong / NoValue / right per
    cell."""
    cells = [("CR LF, %d ms a byte" % ms, ["--lf", "--byte-delay-ms", str(ms)])
             for ms in (1, 2, 4, 8, 16)]
    cells += [("NUL before the reply", ["--unsolicited", "\\x00", "--unsolicited-delay-ms", "0",
                                        "--byte-delay-ms", "4"]),
              ("0xFF before the reply", ["--unsolicited", "\\xff", "--unsolicited-delay-ms",
                                         "0", "--byte-delay-ms", "4"])]
    # Noise inside the reply: no right value can come, a NoValue is sound.
    cells += [("NUL inside the reply", ["--raw", "MES -1\\x0023 07.01"]),
              ("0xFF inside the reply", ["--raw", "MES -12\\xff3 07.01"]),
              ("0x80 after the MES", ["--raw", "MES \\x80-123 07.01"])]
    print("== the line-end table: %d back-to-back `ea 1` per cell (-123 mV)" % readings)
    print("  %-24s %-10s %7s %8s %7s" % ("meter", "busy loops", "wrong", "NoValue", "right"))
    for busy in busy_counts:
        for label, options in cells:
            proc, device, _ = start_simulator(bin_dir, options, directory)
            env = env_for(device)
            argv = [os.path.join(bin_dir, "kestrova_lph330t_1"), "ea", "1"]
            counts = {"wrong": 0, "NoValue": 0, "right": 0}
            stop, loops = busy_loops(busy)
            try:
                for _ in range(readings):
                    tally(counts, timed_run(argv, env)[1])
            finally:
                stop.set()
                for p in loops:
                    p.join()
                proc.terminate()
                proc.wait()
            print("  %-24s %-10d %7d %8d %7d" % (label, busy, counts["wrong"], counts["NoValue"],
                                                 counts["right"]), flush=True)


def wait_for_queries(path, count, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            seen = [float(line.split()[1]) for line in open(path) if line.startswith("query ")]
        except FileNotFoundError:
            seen = []
        if len(seen) >= count:
            return seen[count - 1] / 1000.0
        time.sleep(0.0005)
    return None


def cascade_table(bin_dir, kills, directory):
    """A reading ended by SIGTERM, then readings back to back: the first two
    after it, per meter and moment of the kill (after the simulator received
    the query): wrong / NoValue / right, and how many of the tries had their
    value back by the second reading."""
    import random
    rng = random.Random(38)
    cells = [("answers at once, kill at its CR", [], lambda: 14.5),
             ("answers at once, kill at random", [], lambda: rng.uniform(0, 16)),
             ("answers after 30 ms, kill at random", ["--reply-delay-ms", "30"],
              lambda: rng.uniform(0, 46))]
    cells += [("answers after %d ms, kill at random" % ms, ["--reply-delay-ms", str(ms)],
               (lambda ms=ms: rng.uniform(0, ms + 16))) for ms in (700, 900, 950)]
    print("== the cascade table: %d kills (SIGTERM) per cell, 9600-baud pace; `ea 1` after it"
          % kills)
    print("  %-36s %-20s %-20s %s" % ("meter, kill", "1st after: w/N/r", "2nd after: w/N/r",
                                      "value by the 2nd"))
    argv = [os.path.join(bin_dir, "kestrova_lph330t_1"), "ea", "1"]
    for label, options, moment in cells:
        slow = bool(options) and int(options[1]) >= 700
        proc, device, times = start_simulator(bin_dir, ["--byte-delay-ms", "1.04"] + options,
                                              directory)
        env = env_for(device)
        first = {"wrong": 0, "NoValue": 0, "right": 0}
        second = {"wrong": 0, "NoValue": 0, "right": 0}
        recovered = 0
        queries = 0
        try:
            for _ in range(kills):
                run = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       env=env)
                queries += 1
                asked = wait_for_queries(times, queries)
                if asked is not None:
                    time.sleep(max(0.0, asked + moment() / 1000.0 - time.monotonic()))
                run.send_signal(signal.SIGTERM)
                run.wait()
                outs = []
                for _ in range(2 if slow else 1):
                    outs.append(timed_run(argv, env)[1])
                tally(first, outs[0])
                if slow:
                    tally(second, outs[1])
                if MV_RIGHT in outs:
                    recovered += 1
                # Every query the simulator got counts, ours or not.
                queries = len([1 for line in open(times) if line.startswith("query ")])
        finally:
            proc.terminate()
            proc.wait()
        w = lambda c: "%d/%d/%d" % (c["wrong"], c["NoValue"], c["right"])
        print("  %-36s %-20s %-20s %d of %d" % (label, w(first), w(second) if slow else "-",
                                                 recovered, kills), flush=True)


def held_wait_figures(bin_dir, directory, rounds):
    """A reading that waits for a held port: its processor time per second
    of waiting, and how long after the release the simulator got its query.
    Held by a live lock file (a killed run or a terminal program leaves
    one), by a flock of a program that keeps the device open (alone, beside
    a churn of another program's lock files every ms, and beside another
    reading another port back to back), by a terminal program on a link of
    its own (its lock file names the link) beside the churn; and two
    releases that no watch sees: a lock file's owner dying without removing
    it, and exclusive mode taken off while the device stays open."""
    import fcntl
    import termios
    import threading
    print("== a reading that waits for a held port (%d rounds each; released after 800 ms)"
          % rounds)
    # What a reading costs without the wait, taken off each figure below.
    base = []
    proc, device, _ = start_simulator(bin_dir, [], directory)
    for _ in range(rounds):
        run = subprocess.Popen([os.path.join(bin_dir, "kestrova_lph330t_1"), "ea", "1"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               env=env_for(device))
        _, _, usage = os.wait4(run.pid, 0)
        base.append(usage.ru_utime + usage.ru_stime)
    proc.terminate()
    proc.wait()
    baseline = statistics.median(base)
    print("  a reading of a free port: %.2f ms of processor time (median)" % (baseline * 1000))
    kinds = [("lock file", None), ("flock", None), ("flock", "churn"),
             ("flock", "another driver"), ("other name", "churn"),
             ("dead owner", None), ("exclusive", None)]
    for kind, beside in kinds:
        cpu, latency = [], []
        for _ in range(rounds):
            lock_dir = tempfile.mkdtemp(prefix="kestrova-held-", dir=directory)
            proc, device, times = start_simulator(bin_dir, [], directory)
            env = env_for(device)
            env["KESTROVA_TEST_LOCK_DIR"] = lock_dir
            holder = None
            sleeper = None
            lock = None
            if kind in ("lock file", "dead owner"):
                sleeper = subprocess.Popen(["sleep", "30"])
                lock = os.path.join(lock_dir, "LCK.." + os.path.basename(device))
                with open(lock, "w") as f:
                    f.write("%10d\n" % sleeper.pid)
            elif kind == "other name":
                # A terminal program on a link of its own: its lock file
                # names the link, and it keeps the device open.
                holder = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
                lock = os.path.join(lock_dir, "LCK..link-of-its-own")
                with open(lock, "w") as f:
                    f.write("%10d\n" % os.getpid())
            else:
                holder = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
                if kind == "flock":
                    fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
                else:
                    fcntl.ioctl(holder, termios.TIOCEXCL)
            stop = threading.Event()
            churner = None
            other = None
            if beside == "churn":
                # Another program's lock files, made and removed every ms.
                def churn(stop=stop, lock_dir=lock_dir):
                    noise = os.path.join(lock_dir, "LCK..noise%d" % os.getpid())
                    while not stop.is_set():
                        open(noise, "w").close()
                        os.unlink(noise)
                        time.sleep(0.001)
                churner = threading.Thread(target=churn)
                churner.start()
            elif beside == "another driver":
                other = start_simulator(bin_dir, [], directory)[:2]
                other_env = env_for(other[1])
                other_env["KESTROVA_TEST_LOCK_DIR"] = lock_dir

                def readings(stop=stop, env=other_env):
                    while not stop.is_set():
                        subprocess.run([os.path.join(bin_dir, "kestrova_lph330t_1"), "ea", "1"],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       env=env)
                churner = threading.Thread(target=readings)
                churner.start()
                time.sleep(0.05)
            run = subprocess.Popen([os.path.join(bin_dir, "kestrova_lph330t_1"), "ea", "1"],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, env=env)
            time.sleep(0.8)
            released = time.monotonic()
            if kind == "lock file":
                os.unlink(lock)
            elif kind == "dead owner":
                sleeper.kill()  # its lock file stays: no event tells
                sleeper.wait()
            elif kind == "other name":
                os.close(holder)
                os.unlink(lock)
            elif kind == "flock":
                os.close(holder)
            else:
                fcntl.ioctl(holder, termios.TIOCNXCL)  # the device stays open
            _, status, usage = os.wait4(run.pid, 0)
            run.stdout.close()
            stop.set()
            if churner:
                churner.join()
            if other:
                other[0].terminate()
                other[0].wait()
            if kind == "exclusive":
                os.close(holder)
            cpu.append((usage.ru_utime + usage.ru_stime - baseline) / 0.8)
            asked = wait_for_queries(times, 1, timeout=2)
            if asked is not None:
                latency.append((asked - released) * 1000.0)
            proc.terminate()
            proc.wait()
            if sleeper:
                sleeper.kill()
                sleeper.wait()
        label = kind + (" + " + beside if beside else "")
        print("  held by %-26s processor time per second of the wait: median %.4f, max %.4f;"
              " query after the release: median %.2f ms, max %.2f ms (%d of %d asked)"
              % (label + ":", statistics.median(cpu), max(cpu),
                 statistics.median(latency) if latency else float("nan"),
                 max(latency) if latency else float("nan"), len(latency), rounds), flush=True)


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
    parser.add_argument("--line-end-table", action="store_true",
                        help="the CR LF and noise table: --readings per cell, quiet and with "
                             "--table-busy loops")
    parser.add_argument("--table-busy", type=int, default=8)
    parser.add_argument("--cascade-table", action="store_true",
                        help="readings after a run ended by SIGTERM: --kills per cell")
    parser.add_argument("--kills", type=int, default=600)
    parser.add_argument("--held-wait", action="store_true",
                        help="the processor time of a wait for a held port (--runs rounds)")
    args = parser.parse_args()
    LOAD_BEFORE = " ".join(open("/proc/loadavg").read().split()[:3])
    with tempfile.TemporaryDirectory(prefix="kestrova-paced-bench-") as directory:
        if args.line_end_table or args.cascade_table or args.held_wait:
            if args.line_end_table:
                line_end_table(args.bin, args.readings, [0, args.table_busy], directory)
            if args.cascade_table:
                cascade_table(args.bin, args.kills, directory)
            if args.held_wait:
                held_wait_figures(args.bin, directory, args.runs)
        elif args.decimal_mark:
            decimal_mark_figures(args.bin, args.against, args.locale, args.runs, directory)
        elif args.busy > 0:
            busy_figures(args.bin, args.busy, args.readings, directory, args.quiet_gap_ms)
        else:
            wire_figures(args.bin, args.runs, directory)


if __name__ == "__main__":
    main()
