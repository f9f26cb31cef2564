#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Whole-process figures of the driver: how fast a run starts and reads
against the least code that could do the same, what a reading costs while it
waits, and how soon it ends once the reply is complete.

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
HERE = os.path.dirname(os.path.abspath(__file__))
# Debian's python3-serial belongs to the system's Python.
SYSTEM_PYTHON = "/usr/bin/python3"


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
        self.null = os.open(os.devnull, os.O_WRONLY)

    def run(self, argv, meter, reads=False):
        """Runs one process, serving the meter when it `reads`; returns
        (wall s, cpu s, CR-to-exit s or None)."""
        env = dict(self.env)
        if self.map_port:
            self.map_port(meter.path)
        else:
            env["KESTROVA_COM1"] = meter.path
        command = self.prefix + argv
        start = time.perf_counter()
        # posix_spawn: the least the launching itself adds to both sides.
        pid = os.posix_spawn(command[0], command, env,
                             file_actions=[(os.POSIX_SPAWN_DUP2, self.null, 1)])
        cr_at = meter.serve() if (reads and meter.answers) else None
        _, _, usage = os.wait4(pid, 0)
        end = time.perf_counter()
        return end - start, usage.ru_utime + usage.ru_stime, (end - cr_at) if cr_at else None


def alternate(runs, *jobs):
    """Runs the jobs in turn, runs times each, every other round in reverse
    order so that neither gains from always coming first; returns their
    result lists."""
    results = [[] for _ in jobs]
    for round_ in range(runs):
        order = list(enumerate(jobs))
        if round_ % 2:
            order.reverse()
        for i, job in order:
            results[i].append(job())
    return results


def med(results, field):
    return statistics.median(r[field] for r in results if r[field] is not None)


def report(name, value, goal, unit=""):
    verdict = "within goal" if value <= goal else "OVER GOAL"
    print(f"  {name:<58} {value:9.4f}{unit}   goal <= {goal}{unit}   {verdict}", flush=True)


def note(name, value, unit="", comment=""):
    print(f"  {name:<58} {value:9.4f}{unit}   {comment}".rstrip(), flush=True)


def ratio(name, a, b, goal=None, comment=""):
    """Prints wall(a) / wall(b), then both medians."""
    value = med(a, WALL) / med(b, WALL)
    if goal is None:
        note(name, value, comment=comment)
    else:
        report(name, value, goal)
    print(f"  {'':<4}{med(a, WALL) * 1000:.3f} ms / {med(b, WALL) * 1000:.3f} ms", flush=True)


WALL, CPU, DELAY = 0, 1, 2


def floor(label, launcher, program, refs, runs, empty_name="empty static C program", goal=1.05):
    """Start-up and reading against the least code that can do the same."""
    print(f"{label}, against the floor (medians of {runs} alternating pairs):", flush=True)
    meter = Meter(True)

    def job(argv, reads=False):
        return lambda: launcher.run(argv, meter, reads)

    ratio(f"wall(titre) / wall({empty_name})",
          *alternate(runs, job([program, "titre"]), job([refs["empty"]])), goal=goal,
          comment="(no goal)")
    if "reader" not in refs:
        return
    # The driver waits for a silent line before its query (see serial.h), a
    # rule that the minimal reader lacks: that ratio is the rule's cost; the
    # goal applies against the reader that keeps the same rule.
    readings, readers, quiet_readers = alternate(runs, job([program, "ea", "0"], True),
                                                 job([refs["reader"]], True),
                                                 job([refs["reader_quiet"]], True))
    ratio("wall(ea 0) / wall(minimal static C reader)", readings, readers,
          comment="(no goal: the quiet wait's cost)")
    ratio("wall(ea 0) / wall(minimal C reader, same quiet rule)", readings, quiet_readers,
          goal=1.05)
    if "pyserial" in refs:
        ratio("wall(pyserial reading) / wall(ea 0)",
              *alternate(runs, job([SYSTEM_PYTHON, refs["pyserial"]], True),
                         job([program, "ea", "0"], True)),
              comment="(what a lab would otherwise write)")
    ratio("wall(setlocale + localeconv) / wall(empty static C program)",
          *alternate(runs, job([refs["locale"]]), job([refs["empty"]])),
          comment="(the C library's lookup of the mark, for comparison)")
    # A run that has to look the mark up (a byte after the digits of its
    # argument) against one that does not: what the driver's own lookup costs.
    ratio("wall(nea 1e0) / wall(nea 1)",
          *alternate(runs, job([program, "nea", "1e0"]), job([program, "nea", "1"])),
          comment="(the driver's own lookup of the mark)")


def waiting(label, launcher, program, polling, runs, timeout_runs, compare_true, quiet_gap_s):
    """CPU while waiting for the meter, and the end of a run once it has answered."""
    print(f"{label}:", flush=True)
    answering, silent = Meter(True), Meter(False)

    # CPU time of a reading that times out, against its wall time; a run that
    # reads nothing shows what starting the process costs by itself.
    if timeout_runs > 0:
        jobs = [lambda: launcher.run([program, "ea", "0"], silent, True),
                lambda: launcher.run([program, "titre"], silent)]
        if polling:
            jobs.append(lambda: launcher.run([polling, "ea", "0"], silent, True))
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
    readings, titles = alternate(runs, lambda: launcher.run([program, "ea", "0"], answering, True),
                                 lambda: launcher.run([program, "titre"], answering))
    # Less the silence that the reading waits for on purpose before its query
    # (25 ms on a pseudo-terminal, 40 ms on Windows).
    report(f"(wall(ea 0, instant answer) - {quiet_gap_s * 1000:.0f} ms) / wall(titre)",
           (med(readings, WALL) - quiet_gap_s) / med(titles, WALL), 2.0)
    note("  wall(ea 0) ms", med(readings, WALL) * 1000)
    note("  wall(titre) ms", med(titles, WALL) * 1000)

    # Start-up: a run that reads nothing, against the smallest program there is.
    if compare_true:
        titles, trues = alternate(runs, lambda: launcher.run([program, "titre"], answering),
                                  lambda: launcher.run(["/bin/true"], answering))
        report("wall(titre) / wall(/bin/true)", med(titles, WALL) / med(trues, WALL), 1.0)

    # From the reply's CR to the end of the process.
    if polling:
        waits, polls = alternate(runs,
                                 lambda: launcher.run([program, "ea", "0"], answering, True),
                                 lambda: launcher.run([polling, "ea", "0"], answering, True))
        note("CR to exit, waiting loop (ms)", med(waits, DELAY) * 1000)
        note("CR to exit, polling loop (ms)", med(polls, DELAY) * 1000)
        report("CR to exit, waiting minus polling",
               (med(waits, DELAY) - med(polls, DELAY)) * 1000, 1.0, " ms")


def wine_prefix(loader, env):
    """A fresh wine prefix; returns the function that maps COM1 to a device."""
    subprocess.run([loader, "cmd", "/c", "exit"], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    link = os.path.join(env["WINEPREFIX"], "dosdevices", "com1")

    def map_port(device):
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(device, link)

    return map_port


def under_wine(label, loader, server, win_bin, env, runs, timeout_runs, only_floor, goal=1.05):
    prefix = tempfile.mkdtemp(prefix="kestrova-bench-wine.")
    env = dict(env, WINEPREFIX=prefix, WINEDEBUG="-all")
    try:
        launcher = Launcher([loader], env, wine_prefix(loader, env))
        program = os.path.join(win_bin, "kestrova_lph330t_1.exe")
        floor(label, launcher, program,
              {"empty": os.path.join(win_bin, "kestrova_bench_empty.exe")}, runs,
              "empty mingw program", goal)
        if not only_floor:
            waiting(label, launcher, program, None, runs, timeout_runs, False, 0.040)
    finally:
        subprocess.run([server, "-k"], env=env)
        shutil.rmtree(prefix, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--bin", help="directory of the Linux programs")
    parser.add_argument("--win-bin", help="directory of the 64-bit Windows programs")
    parser.add_argument("--win32-bin", help="directory of the 32-bit Windows programs "
                        "(run by the 32-bit wine loader; start-up figures only)")
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--timeout-runs", type=int, default=200,
                        help="runs of the 1 s silent-meter reading, per program (0: none)")
    parser.add_argument("--locale", default="fr_FR.UTF-8",
                        help="LANG of every run (LC_ALL and LC_* are removed)")
    parser.add_argument("--no-linux-floor", action="store_true",
                        help="leave out the Linux start-up and reading ratios: bench/pair_runner.c "
                        "takes them, at a smaller cost of its own per start than this script's")
    args = parser.parse_args()

    # The user's locale as a French laboratory would have it: the driver must
    # not pay for it in runs that print and read no fraction.
    env = {k: v for k, v in os.environ.items() if not k.startswith("LC_") and k != "LANG"}
    env["LANG"] = args.locale
    print(f"LANG={args.locale}; medians of {args.runs} alternating runs "
          f"({args.timeout_runs} for the silent-meter readings)", flush=True)

    if args.bin:
        program = os.path.join(args.bin, "kestrova_lph330t_1")
        refs = {"empty": os.path.join(args.bin, "kestrova_bench_empty"),
                "reader": os.path.join(args.bin, "kestrova_bench_reader"),
                "reader_quiet": os.path.join(args.bin, "kestrova_bench_reader_quiet"),
                "locale": os.path.join(args.bin, "kestrova_bench_locale")}
        if not args.no_linux_floor:
            if subprocess.run([SYSTEM_PYTHON, "-c", "import serial"],
                              stderr=subprocess.DEVNULL).returncode == 0:
                refs["pyserial"] = os.path.join(HERE, "pyserial_reader.py")
            else:
                print("  (no pyserial figure: python3-serial is not installed)")
            floor("Linux", Launcher(env=env), program, refs, args.runs)
        polling = os.path.join(args.bin, "kestrova_lph330t_1_polling")
        waiting("Linux", Launcher(env=env), program,
                polling if os.path.exists(polling) else None, args.runs, args.timeout_runs,
                not args.no_linux_floor, 0.025)

    if args.win_bin:
        under_wine("wine, 64-bit", "/usr/lib/wine/wine64", "/usr/lib/wine/wineserver64",
                   args.win_bin, env, args.runs, args.timeout_runs, False)
    if args.win32_bin:
        under_wine("wine, 32-bit (through the emulator)", "/usr/lib/wine/wine",
                   "/usr/lib/wine/wineserver", args.win32_bin, env, args.runs, 0, True, None)


if __name__ == "__main__":
    sys.exit(main())
