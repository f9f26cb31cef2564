# SPDX-License-Identifier: MIT
"""The class page in headless Chromium: the time from a row written on a
bench to its showing on the class page.

    python3 bench/class_page.py [--benches N] [--seconds S] [--bin-dir DIR]

It starts a broker (as the tests do: loopback, its own folder, password file,
ACL, persistence), the class view as its command runs, N benches (default 12:
the logger on the simulator, one row a second, publishing) and the class page
in headless Chromium at 1920x1080. For S seconds (default 60) it notes when
each row appears in each bench's CSV file (the file polled every 2 ms) and
the page notes when it drew each row (Date.now(), the same wall clock). It
prints the median, the 90th percentile and the largest of the differences.

The built programs come from --bin-dir (default build/linux/bin). Figures
only: nothing is asserted.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON_DIR = os.path.join(os.path.dirname(HERE), "python")
sys.path.insert(0, os.path.join(PYTHON_DIR, "tests"))

import broker as lab_broker  # noqa: E402
import chromium  # noqa: E402
from lab import Bench, ClassView, wait_for  # noqa: E402


def browser(profile):
    return chromium.start(profile, 1920, 1080, exact_viewport=True)


class Watcher(threading.Thread):
    """When each line of each bench's CSV appeared: {(bench, seq): time}."""

    def __init__(self, benches):
        super().__init__(daemon=True)
        self.benches = benches
        self.seen = {}
        self.stop = threading.Event()

    def run(self):
        counts = {b.name: 0 for b in self.benches}
        while not self.stop.wait(0.002):
            for b in self.benches:
                try:
                    with open(b.csv, "rb") as f:
                        lines = f.read().count(b"\n") - 1
                except FileNotFoundError:
                    continue
                now = time.time()
                for seq in range(counts[b.name] + 1, lines + 1):
                    self.seen[(b.name, seq)] = now
                counts[b.name] = max(counts[b.name], lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--benches", type=int, default=12)
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--bin-dir", default=os.path.join(os.path.dirname(PYTHON_DIR), "build",
                                                          "linux", "bin"))
    options = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="kestrova-class-page-")
    names = ["b%02d" % i for i in range(1, options.benches + 1)]
    b = lab_broker.Broker(os.path.join(folder, "broker"), benches=names, tls=False).start()
    view = driver = None
    benches = []
    try:
        view = ClassView(b.url("lab1"), b.credentials("teacher"), os.path.join(folder, "archive"))
        benches = [Bench(options.bin_dir, folder, name, b.url("lab1"), b.credentials(name),
                         every="1", simulator_options=("--ph", "%.2f" % (3 + 0.5 * i)))
                   for i, name in enumerate(names)]
        driver = browser(os.path.join(folder, "profile"))
        driver.get(view.url)
        watcher = Watcher(benches)
        watcher.start()
        for bench in benches:
            bench.start()
        wait_for(lambda: driver.execute_script(
            "return document.querySelectorAll('.tile').length") == len(benches), "the tiles", 60)
        driver.execute_script("window.kestrovaClass.record = true;")
        started = time.time()
        time.sleep(options.seconds)
        driver.execute_script("window.kestrovaClass.record = false;")
        shown = driver.execute_script("return window.kestrovaClass.shownAt;")
        watcher.stop.set()
        latencies = []
        for key, at in shown.items():
            bench, seq = key.rsplit("/", 1)
            written = watcher.seen.get((bench, int(seq)))
            if written is not None and written >= started:
                latencies.append(at / 1000.0 - written)
        latencies.sort()
        print("%d benches at one row a second, %.0f s: %d rows; written -> shown on the class "
              "page in Chromium: median %.0f ms, 90th percentile %.0f ms, largest %.0f ms "
              "(load %s)" % (len(benches), options.seconds, len(latencies),
                             1000 * statistics.median(latencies),
                             1000 * latencies[int(0.9 * (len(latencies) - 1))],
                             1000 * latencies[-1],
                             " ".join("%.2f" % x for x in os.getloadavg())))
    finally:
        if driver is not None:
            driver.quit()
        for bench in benches:
            if bench.process is not None:
                bench.stop()
            bench.close()
        if view is not None:
            view.stop()
        b.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
