# SPDX-License-Identifier: MIT
"""What the package's tests share besides fixtures: the source tree's paths,
runs of the logger of this source tree, and readers of its output."""

import csv
import os
import subprocess
import sys
import time

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
PYTHON_DIR = os.path.dirname(TESTS_DIR)
SOURCE_DIR = os.path.dirname(PYTHON_DIR)

# The package under test is the one of this source tree.
sys.path.insert(0, PYTHON_DIR)
# What every suite shares, the starter of the meter simulator among it
# (simulated_meter): tests/support/, not another suite's folder.
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))

# What the simulator shows unless a test says otherwise.
METER_PH = "7.01"
METER_MV = "-123"

#: The electrode of every test: mV per pH at 25 degrees C (the Nernst slope,
#: RT ln 10 / F), 0 mV at pH 7; the package's, which the benchmarks take too.
from kestrova.records import MV_PER_PH  # noqa: E402


def millivolts(ph):
    """The potential that the tests' electrode gives at `ph`."""
    return MV_PER_PH * (7.0 - ph)


def queries(m):
    """How many readings the simulator has been asked for."""
    return m.sent().count(b"?RD\r")


def logger_command(*arguments):
    """The command line of the logger of this source tree."""
    return [sys.executable, "-m", "kestrova.log"] + [str(a) for a in arguments]


def logger_environment(extra_path=None):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(([extra_path] if extra_path else []) + [PYTHON_DIR])
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


def seconds_for_rows(driver, device, rows):
    """A --duration in which the logger takes at least `rows` rows on this
    machine as it is now: a row runs the driver twice (pH, then mV), and on a
    busy machine, or in a sanitizer build, a run alone can take longer than a
    fixed duration allows. Measured with the same driver and device; the
    margin covers a load that grows between the measurement and the run."""
    env = dict(os.environ, KESTROVA_COM1=str(device))
    start = time.monotonic()
    for word in ("0", "1"):
        subprocess.run([str(driver), "ea", word], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, check=True, timeout=30)
    row = time.monotonic() - start
    return "%.2f" % (0.5 + 3 * rows * row)


def run_logger(*arguments, input=None, extra_path=None, timeout=60):
    """Runs the logger to its end: CompletedProcess with bytes."""
    return subprocess.run(logger_command(*arguments), input=input,
                          stdin=None if input is not None else subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=logger_environment(extra_path), timeout=timeout)


def read_log(path):
    """The lines of a CSV log as bytes, and its rows as lists of cells; every
    line must be complete."""
    with open(path, "rb") as f:
        data = f.read()
    assert data.endswith(b"\n"), "the log ends in the middle of a line: %r" % data[-80:]
    lines = data.split(b"\n")[:-1]
    rows = list(csv.reader(line.decode("utf-8") for line in lines))
    # Six cells; five in a log begun before the struck column, which keeps them.
    assert rows[0] in (["time", "elapsed_s", "pH", "mV", "volume", "struck"],
                       ["time", "elapsed_s", "pH", "mV", "volume"])
    for row in rows[1:]:
        assert len(row) == len(rows[0]), row
    return lines, rows[1:]


def printing(output, code):
    """The body of a fake program that prints `output` and exits with `code`."""
    return "printf '%s'\nexit %d" % ("".join("\\%03o" % b for b in output), code)
