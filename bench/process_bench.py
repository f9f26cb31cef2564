#!/usr/bin/env python3
"""Whole-process figures of the driver: what a reading costs while it waits,
how fast a run starts, and how soon it ends once the reply is complete.

Each figure is a ratio of medians taken side by side, the two commands
alternating, so that the machine's load affects both alike. The meter is
played here, on a pseudo-terminal, so that the moment its reply's CR is
written is known exactly.
"""

import argparse
import os
import pty
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import tty

REPLY = b"MES +123 07.01\r"


class Meter:
    """A meter on a pseudo-terminal that answers each query, or stays silent."""

    def __init__(self, answers):
        self.master, self.slave = pty.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        self.answers = answers

    def serve(self):
        """Answers one query; returns the time the CR was written."""
        buf = b""
        give_up = time.perf_counter() + 5
        while time.perf_counter() < give_up:
            if not select.select([self.master], [], [], 0.05)[0]:
                continue
            buf += os.read(self.master, 256)
            if b"?RD\r" in buf:
                os.write(self.master, REPLY)
                return time.perf_counter()
        return None


class Launcher:
    """Starts a program on a platform (natively, or under wine) with COM1
    mapped to a meter's device."""

    def __init__(self, prefix=(), env=None, map_port=None):
        self.prefix = list(prefix)
        self.env = env or dict(os.environ)
        self.map_port = map_port

    def run(self, argv, meter):
        """Runs one process; returns (wall s, cpu s, CR-to-exit s or None)."""
        env = dict(self.env)
        if self.map_port:
            self.map_port(meter.path)
        else:
            env["KESTROVA_COM1"] = meter.path
        start = time.perf_counter()
        proc = subprocess.Popen(self.prefix + argv, stdout=subprocess.DEVNULL, env=env)
        # Only readings are served: any other run is simply waited for.
        cr_at = meter.serve() if (meter.answers and argv[-2:-1] == ["ea"]) else None
        _, _, usage = os.wait4(proc.pid, 0)
        end = time.perf_counter()
        return end - start, usage.ru_utime + usage.ru_stime, (end - cr_at) if cr_at else None


def alternate(runs, *jobs):
    """Runs the jobs in turn, runs times each; returns their result lists."""
    results = [[] for _ in jobs]
    for _ in range(runs):
        for i, job in enumerate(jobs):
            results[i].append(job())
    return results


def med(results, field):
    return statistics.median(r[field] for r in results if r[field] is not None)


def report(name, value, goal, unit=""):
    verdict = "within goal" if value <= goal else "OVER GOAL"
    print(f"  {name:<52} {value:9.4f}{unit}   goal <= {goal}{unit}   {verdict}", flush=True)


def note(name, value, unit=""):
    print(f"  {name:<52} {value:9.4f}{unit}", flush=True)


WALL, CPU, DELAY = 0, 1, 2


def bench(label, launcher, program, polling, runs, timeout_runs, compare_true):
    print(f"{label}:", flush=True)
    answering, silent = Meter(True), Meter(False)

    # CPU time of a reading that times out, against its wall time; a run that
    # reads nothing shows what starting the process costs by itself.
    jobs = [lambda: launcher.run([program, "ea", "0"], silent),
            lambda: launcher.run([program, "titre"], silent)]
    if polling:
        jobs.append(lambda: launcher.run([polling, "ea", "0"], silent))
    results = alternate(timeout_runs, *jobs)
    wall = med(results[0], WALL)
    report("CPU / wall, silent meter (1 s time-out)", med(results[0], CPU) / wall, 0.02)
    note("  CPU ms of the silent reading", med(results[0], CPU) * 1000)
    note("  CPU ms of a run that reads nothing (titre)", med(results[1], CPU) * 1000)
    note("  the wait's own share: (CPU - CPU of titre) / wall",
         max(0.0, med(results[0], CPU) - med(results[1], CPU)) / wall)
    if polling:
        note("  CPU / wall with the polling loop", med(results[2], CPU) / med(results[2], WALL))

    # A reading answered at once, against a run that reads nothing.
    readings, titles = alternate(runs, lambda: launcher.run([program, "ea", "0"], answering),
                                 lambda: launcher.run([program, "titre"], answering))
    report("wall(ea 0, instant answer) / wall(titre)",
           med(readings, WALL) / med(titles, WALL), 2.0)
    note("  wall(ea 0) ms", med(readings, WALL) * 1000)
    note("  wall(titre) ms", med(titles, WALL) * 1000)

    # Start-up: a run that reads nothing, against the smallest program there is.
    if compare_true:
        titles, trues = alternate(runs, lambda: launcher.run([program, "titre"], answering),
                                  lambda: launcher.run(["/bin/true"], answering))
        report("wall(titre) / wall(/bin/true)", med(titles, WALL) / med(trues, WALL), 1.0)

    # From the reply's CR to the end of the process.
    if polling:
        waits, polls = alternate(runs, lambda: launcher.run([program, "ea", "0"], answering),
                                 lambda: launcher.run([polling, "ea", "0"], answering))
        note("CR to exit, waiting loop (ms)", med(waits, DELAY) * 1000)
        note("CR to exit, polling loop (ms)", med(polls, DELAY) * 1000)
        report("CR to exit, waiting minus polling",
               (med(waits, DELAY) - med(polls, DELAY)) * 1000, 1.0, " ms")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--bin", required=True, help="directory of the Linux programs")
    parser.add_argument("--win-bin", help="directory of the 64-bit Windows programs")
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--timeout-runs", type=int, default=200,
                        help="runs of the 1 s silent-meter reading, per program")
    args = parser.parse_args()
    print(f"medians of {args.runs} alternating runs "
          f"({args.timeout_runs} for the silent-meter readings)", flush=True)

    program = os.path.join(args.bin, "kestrova_lph330t_1")
    polling = os.path.join(args.bin, "kestrova_lph330t_1_polling")
    bench("Linux", Launcher(env=dict(os.environ, LC_ALL="C")), program,
          polling if os.path.exists(polling) else None, args.runs, args.timeout_runs, True)

    if args.win_bin:
        wine = "/usr/lib/wine/wine64"
        prefix = tempfile.mkdtemp(prefix="kestrova-bench-wine.")
        env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", LC_ALL="C")
        subprocess.run([wine, "cmd", "/c", "exit"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        link = os.path.join(prefix, "dosdevices", "com1")

        def map_port(device):
            if os.path.lexists(link):
                os.unlink(link)
            os.symlink(device, link)

        try:
            bench("wine, 64-bit", Launcher([wine], env, map_port),
                  os.path.join(args.win_bin, "kestrova_lph330t_1.exe"), None,
                  args.runs, args.timeout_runs, False)
        finally:
            subprocess.run(["/usr/lib/wine/wineserver64", "-k"], env=env)
            shutil.rmtree(prefix, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
