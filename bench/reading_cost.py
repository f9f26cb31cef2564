# SPDX-License-Identifier: MIT
"""What a reading costs through the package, against a bare subprocess call.

    python3 bench/reading_cost.py [RUNS] [--bin-dir DIR]

Starts the simulator (pH 7.01, -123 mV), then takes RUNS readings of each
kind, the kinds taking turns so that the machine's load falls on all alike,
and prints the median and 90th percentile of the wall time of each, and
their ratios to the bare call. Figures only: nothing is asserted.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE_DIR, "python"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))

import harness  # noqa: E402
import kestrova  # noqa: E402
from kestrova import _numbers  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("runs", type=int, nargs="?", default=300)
    parser.add_argument("--bin-dir", default=os.path.join(SOURCE_DIR, "build", "linux", "bin"))
    options = parser.parse_args()
    program = os.path.join(options.bin_dir, "kestrova_lph330t_1")
    simulator = harness.Meter("--ph", "7.01", "--mv", "-123",
                              program=os.path.join(options.bin_dir, "kestrova_meter_sim"))
    simulator.start()
    env = dict(os.environ, KESTROVA_COM1=simulator.device, LC_ALL="C")
    os.environ.update(env)
    try:
        meter = kestrova.Meter(program=program, device=simulator.device)

        def bare():
            # The raw form of doc/python.md: one run, its line, its number.
            done = subprocess.run([program, "ead", "0"], stdout=subprocess.PIPE, env=env,
                                  timeout=10)
            text = done.stdout.decode("cp1252")
            if done.returncode != 0 or not text.endswith("\r\n"):
                raise RuntimeError(text)
            return float(text[:-2])

        kinds = [
            ("bare subprocess.run, ead 0", bare),
            ("Meter.ph()", meter.ph),
            ("Meter.ph_x100()", meter.ph_x100),
            ("Meter.call('sad', 0, 9.1618976718531)",
             lambda: meter.call("sad", 0, 9.1618976718531)),
        ]
        for _, take in kinds:  # warm up: caches, the decimal mark
            take()
        times = {name: [] for name, _ in kinds}
        for _ in range(options.runs):
            for name, take in kinds:
                start = time.perf_counter()
                take()
                times[name].append(time.perf_counter() - start)
        base = statistics.median(times[kinds[0][0]])
        print("%d runs of each, alternating, on %d cores" % (options.runs, os.cpu_count()))
        print("%-40s %10s %10s %8s" % ("", "median", "p90", "ratio"))
        for name, _ in kinds:
            values = sorted(times[name])
            median = statistics.median(values)
            print("%-40s %8.3f ms %8.3f ms %8.3f" % (
                name, median * 1e3, values[int(0.9 * len(values))] * 1e3, median / base))

        # The package's own work, without a process: the text of a float
        # (with the replay of the program's reading) and the import.
        count = 20000
        start = time.perf_counter()
        for _ in range(count):
            _numbers.argument_text(9.1618976718531, ".")
        print("%-40s %8.1f us" % ("text of a float argument",
                                  (time.perf_counter() - start) / count * 1e6))
        # A copy of the package whose modules Python may compile once, as an
        # installed package's are (the Debian package compiles them).
        with tempfile.TemporaryDirectory() as copy:
            shutil.copytree(os.path.join(SOURCE_DIR, "python", "kestrova"),
                            os.path.join(copy, "kestrova"),
                            ignore=shutil.ignore_patterns("__pycache__"))
            imports = []
            plain = dict(env, PYTHONPATH=copy)
            plain.pop("PYTHONDONTWRITEBYTECODE", None)
            for _ in range(21):
                start = time.perf_counter()
                subprocess.run([sys.executable, "-c", "import kestrova"], check=True, env=plain)
                middle = time.perf_counter()
                subprocess.run([sys.executable, "-c", "pass"], check=True, env=plain)
                imports.append((middle - start) - (time.perf_counter() - middle))
        print("%-40s %8.1f ms" % ("import kestrova, compiled (once a host)",
                                  statistics.median(imports[1:]) * 1e3))
    finally:
        simulator.stop()


if __name__ == "__main__":
    main()
