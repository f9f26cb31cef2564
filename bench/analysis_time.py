# SPDX-License-Identifier: MIT
"""What the titration analysis costs on a long log.

    /usr/bin/python3 bench/analysis_time.py [ROWS] [--runs N]

Writes a time log of ROWS rows (default 10^6): an acetic acid curve, as the
meter gives it (rounded to 0.01 pH, uniform noise of +-0.01), read while
the titrant flows at a constant rate. Then prints the median wall time of N
runs (default 3) of each of: the analysis of the arrays alone
(kestrova.analysis.titration.detect), the same with the fit of acid:1, and the whole
command `kestrova-meter-log analyze LOG --rate ...` (start, reading the CSV,
analysis, output), without and with --model.

Then the whole command `analyze` of a time log and of a volume log (an
autotitrator's, a volume on every row), each against its floor, measured in
the same run: a process that imports numpy, reads the same file's two
columns with numpy.loadtxt and takes the same derivative (means over runs of
rows, down to the analysis's 2000 points, then the slope). Each is the
median of N runs, with the ratio (goal: at most 3) and the peak memory of
the command's process (its ru_maxrss; goal: under 200 MiB). Figures only:
nothing is asserted.
"""

import argparse
import datetime
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON_DIR = os.path.join(os.path.dirname(HERE), "python")
sys.path.insert(0, PYTHON_DIR)
sys.path.insert(0, os.path.join(PYTHON_DIR, "tests"))

import numpy as np  # noqa: E402

from curves import SYSTEMS, as_meter_gives  # noqa: E402
from kestrova.analysis import analysis, titration  # noqa: E402
from kestrova.records import HEADER, MV_PER_PH, read_columns, read_csv  # noqa: E402

ACETIC = SYSTEMS[1]


def write_time_log(path, rows, rate):
    """A time log of `rows` rows read every 0.1 s while `rate` mL/min flows,
    up to 1.6 times the equivalence volume."""
    every = ACETIC.end / rate * 60.0 / rows
    seconds = every * np.arange(rows)
    volumes = rate * seconds / 60.0
    # The exact curve on 4000 volumes, interpolated: solving the charge
    # balance a million times would take longer than the analysis.
    grid = np.linspace(0.0, volumes[-1], 4000)
    ph = as_meter_gives(np.interp(volumes, grid, ACETIC.ph(grid)), 0.01)
    start = datetime.datetime(2026, 12, 15, 10, 0, 0, tzinfo=datetime.timezone.utc)
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(",".join(HEADER) + "\n")
        for s, p in zip(seconds.tolist(), ph.tolist()):
            stamp = (start + datetime.timedelta(seconds=s)).isoformat(timespec="milliseconds")
            # No volume, and no strike: the two last cells are empty.
            f.write("%s,%.3f,%r,%d,,\n" % (stamp, s, round(p, 2), round(-MV_PER_PH * (p - 7))))
    return seconds, volumes, ph


def write_volume_log(path, rows):
    """A volume log of `rows` rows: the same curve, a volume (to 0.0001 mL,
    as an autotitrator doses) on every row, up to 1.6 times the end point;
    volumes repeat where the steps are under 0.0001 mL."""
    volumes = np.round(np.linspace(0.0, ACETIC.end, rows), 4)
    grid = np.linspace(0.0, volumes[-1], 4000)
    ph = as_meter_gives(np.interp(volumes, grid, ACETIC.ph(grid)), 0.01)
    start = datetime.datetime(2026, 12, 15, 10, 0, 0, tzinfo=datetime.timezone.utc)
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(",".join(HEADER) + "\n")
        for i, (v, p) in enumerate(zip(volumes.tolist(), ph.tolist())):
            s = 0.1 * i
            stamp = (start + datetime.timedelta(seconds=s)).isoformat(timespec="milliseconds")
            f.write("%s,%.3f,%r,%d,%r,\n" % (stamp, s, round(p, 2), round(-MV_PER_PH * (p - 7)),
                                               v))


#: The floor: numpy reads the log's x and y columns and takes the slope of
#: the curve averaged down to the analysis's number of points.
FLOOR = """
import sys
import numpy as np
x, y = np.loadtxt(sys.argv[1], delimiter=",", skiprows=1, usecols=(int(sys.argv[2]), 2),
                  unpack=True)
k = -(-x.size // 2000)
starts = np.arange(0, x.size, k)
counts = np.diff(np.append(starts, x.size))
v, p = np.add.reduceat(x, starts) / counts, np.add.reduceat(y, starts) / counts
slope = np.diff(p) / np.diff(v)
print(float(v[np.argmax(slope)]))
"""


#: Runs a command and prints its wall time and peak memory (KiB). It is
#: started fresh, small, so that the peak it reads is the command's own: a
#: child forked from this process would count the pages of the rows held here.
LAUNCHER = """
import os, subprocess, sys, time
start = time.perf_counter()
process = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL)
_, status, usage = os.wait4(process.pid, 0)
print(time.perf_counter() - start, usage.ru_maxrss, os.waitstatus_to_exitcode(status))
"""


def child(command, env):
    """Runs `command`; its wall time and its peak memory (MiB)."""
    done = subprocess.run([sys.executable, "-c", LAUNCHER] + command, env=env,
                          stdout=subprocess.PIPE, check=True)
    wall, peak, status = done.stdout.split()
    if int(status) != 0:
        raise SystemExit("%s: exit status %s" % (" ".join(command), status.decode()))
    return float(wall), int(peak) / 1024.0


def against_floor(name, log, x_column, arguments, env, runs):
    command = [sys.executable, "-m", "kestrova.log", "analyze", log] + arguments
    floor = [sys.executable, "-c", FLOOR, log, str(x_column)]
    walls, floors, peaks = [], [], []
    for _ in range(runs):
        wall, peak = child(command, env)
        walls.append(wall)
        peaks.append(peak)
        floors.append(child(floor, env)[0])
    wall, least = statistics.median(walls), statistics.median(floors)
    print("%-42s median of %d: %.2f s wall, floor %.2f s, ratio %.2f (goal <= 3); peak memory "
          "%.0f MiB (goal < 200)" % (name, runs, wall, least, wall / least, max(peaks)))


def median_seconds(runs, work):
    """The median wall time and the median processor time (this process's
    and its children's, user and system) of the runs: on a machine shared
    with other work, the processor time is the cost of the work itself."""
    times, cpu = [], []
    for _ in range(runs):
        before = _processor_seconds()
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
        cpu.append(_processor_seconds() - before)
    return statistics.median(times), statistics.median(cpu)


def _processor_seconds():
    own = resource.getrusage(resource.RUSAGE_SELF)
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("rows", type=int, nargs="?", default=1000000)
    parser.add_argument("--runs", type=int, default=3)
    options = parser.parse_args()
    rate = 2.0
    with tempfile.TemporaryDirectory() as directory:
        log = os.path.join(directory, "titration.csv")
        started = time.perf_counter()
        seconds, volumes, ph = write_time_log(log, options.rows, rate)
        print("%d rows written in %.1f s (%.0f MB)" % (options.rows, time.perf_counter() - started,
                                                     os.path.getsize(log) / 1e6))
        found = titration.detect(volumes, ph)
        print("points found: %s (true: %.4f mL)" % (
            ", ".join("%.4f +- %.4f mL" % (p.volume, p.uncertainty) for p in found.points),
            ACETIC.equivalence[0]))
        model = titration.parse_model("acid:1")
        figures = [
            ("analysis of the arrays", lambda: titration.detect(volumes, ph)),
            ("analysis of the arrays and fit acid:1", lambda: titration.fit_curve(
                volumes, ph, model, 0.1, 25.0, titration.detect(volumes, ph).points)),
        ]
        env = dict(os.environ, PYTHONPATH=PYTHON_DIR, PYTHONDONTWRITEBYTECODE="1")
        command = [sys.executable, "-m", "kestrova.log", "analyze", log, "--rate", str(rate)]
        model_options = ["--titrant-concentration", "0.1", "--sample-volume", "25", "--model",
                         "acid:1"]
        for name, arguments in [("the command analyze", command),
                                ("the command analyze --model acid:1", command + model_options)]:
            figures.append((name, lambda a=arguments: subprocess.run(
                a, env=env, stdout=subprocess.DEVNULL, check=True)))
        figures.insert(0, ("reading the log's rows", lambda: read_csv(log)))
        figures.insert(1, ("reading the log's columns", lambda: read_columns(log)))
        rows = read_csv(log)
        figures.insert(1, ("analysis of the rows", lambda: analysis.analyse_rows(
            rows, analysis.AnalysisSettings(rate=rate))))
        print("load average: %.1f %.1f %.1f" % os.getloadavg())
        for name, work in figures:
            wall, cpu = median_seconds(options.runs, work)
            print("%-42s median of %d: %.2f s wall, %.2f s processor" % (
                name, options.runs, wall, cpu))
        against_floor("analyze of the time log, --rate", log, 1, ["--rate", str(rate)], env,
                      options.runs)
        volume_log = os.path.join(directory, "volumes.csv")
        write_volume_log(volume_log, options.rows)
        against_floor("analyze of the volume log", volume_log, 4, [], env, options.runs)


if __name__ == "__main__":
    main()
