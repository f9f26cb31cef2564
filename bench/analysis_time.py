# SPDX-License-Identifier: MIT
"""What the titration analysis costs on a long log.

    /usr/bin/python3 bench/analysis_time.py [ROWS] [--runs N]

Writes a time log of ROWS rows (default 10^6): an acetic acid curve, as the
meter gives it (rounded to 0.01 pH, uniform noise of +-0.01), read while
the titrant flows at a constant rate. Then prints the median wall time of N
runs (default 3) of each of: the analysis of the arrays alone
(kestrova.titration.detect), the same with the fit of acid:1, and the whole
command `kestrova-meter-log analyze LOG --rate ...` (start, reading the CSV,
analysis, output), without and with --model. Figures only: nothing is
asserted.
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
from kestrova.records import HEADER, read_csv  # noqa: E402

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
            f.write("%s,%.3f,%r,%d,,\n" % (stamp, s, round(p, 2), round(-59.16 * (p - 7))))
    return seconds, volumes, ph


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
        rows = read_csv(log)
        figures.insert(1, ("analysis of the rows", lambda: analysis.analyse_rows(
            rows, analysis.AnalysisSettings(rate=rate))))
        print("load average: %.1f %.1f %.1f" % os.getloadavg())
        for name, work in figures:
            wall, cpu = median_seconds(options.runs, work)
            print("%-42s median of %d: %.2f s wall, %.2f s processor" % (
                name, options.runs, wall, cpu))


if __name__ == "__main__":
    main()
