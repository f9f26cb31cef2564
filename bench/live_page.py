# SPDX-License-Identifier: MIT
"""The live page (kestrova-meter-log --serve) measured in headless Chromium.

    python3 bench/live_page.py [--rows N] [--updates M] [--every S]

For a run that has 0 rows, then one that has N (default 86,400: a day at
1 Hz), it starts the page's server in this process, as the logger does,
opens the page in headless Chromium and prints:

* the load time: from the start of the navigation to the curve drawn with
  every row, as the page itself measures it (performance.now());
* the update latency: M rows (default 100) are added one every S seconds
  (default 0.25), as the logger adds each row right after writing it to the
  CSV, and the page notes the time at which each one is drawn (a DOM event
  it sends after drawing); the latency is that time less the time the row was
  handed to the server, on the same clock;
* what the logger's thread spends handing a row to the server;
* the memory that the rows take in the server, per row.

Figures only: nothing is asserted.
"""

import argparse
import math
import os
import shutil
import statistics
import sys
import tempfile
import time
import tracemalloc

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "python"))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "python", "tests"))

import chromium  # noqa: E402
from kestrova.web import livestate, serve  # noqa: E402
from kestrova.records import MV_PER_PH, Row  # noqa: E402

from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402


def synthetic_row(i, start=1765800000.0):
    """Row i of a slow titration at 1 Hz: a jump of the pH half way."""
    t = float(i)
    ph = 4.0 + 6.0 / (1.0 + math.exp(-(t - 43200.0) / 600.0)) + 0.01 * math.sin(i)
    when = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(start + t)) + ".000+00:00"
    return Row(when, t, round(ph, 2), float(round((7 - ph) * MV_PER_PH)), None)


def browser(profile):
    return chromium.start(profile, 1280, 1000)


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p * len(ordered)))]


def measure(driver, rows, updates, every):
    page = serve.LivePage("127.0.0.1:0", False, None)
    try:
        for i in range(rows):
            page.add_row(synthetic_row(i))
        driver.get("about:blank")
        driver.get(page.url)
        WebDriverWait(driver, 60, poll_frequency=0.02).until(
            lambda d: d.execute_script("return window.kestrovaPage"
                                       " && window.kestrovaPage.loadedAt !== null"))
        loaded = driver.execute_script("return window.kestrovaPage.loadedAt")
        shown = driver.execute_script("return document.getElementById('count').textContent")
        points = driver.execute_script(
            "const c = window.kestrovaPage.chart;"
            " return c ? c.data.datasets[0].data.length : 0")
        driver.execute_script(
            "window.drawnAt = {};"
            " document.addEventListener('kestrova-row',"
            " (e) => { window.drawnAt[e.detail] = Date.now(); });")
        sent = {}
        handing = []
        for k in range(updates):
            i = rows + k
            row = synthetic_row(i)
            sent[i] = time.time() * 1000.0
            started = time.perf_counter()
            page.add_row(row)
            handing.append(time.perf_counter() - started)
            time.sleep(every)
        time.sleep(0.5)
        drawn = driver.execute_script("return window.drawnAt")
        latencies = [drawn[str(i)] - sent[i] for i in sent if str(i) in drawn]
        return {"loaded": loaded, "shown": shown, "points": points, "latencies": latencies,
                "missing": len(sent) - len(latencies), "handing": handing}
    finally:
        page.close("the benchmark is over")


def memory_per_row(rows):
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    live = livestate.Live(False, None, None)
    for i in range(rows):
        live.columns.append(synthetic_row(i))
    after = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    return (after - before) / rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=86400)
    parser.add_argument("--updates", type=int, default=100)
    parser.add_argument("--every", type=float, default=0.25)
    options = parser.parse_args()
    profile = tempfile.mkdtemp(prefix="kestrova-bench-")
    driver = browser(profile)
    try:
        for rows in (0, options.rows):
            r = measure(driver, rows, options.updates, options.every)
            lat = r["latencies"]
            print("run of %d rows: page loaded in %.0f ms (%s, %d points on the curve)"
                  % (rows, r["loaded"], r["shown"], r["points"]))
            print("  update latency over %d rows: median %.1f ms, 90th percentile %.1f ms,"
                  " max %.1f ms; %d rows not seen"
                  % (len(lat), statistics.median(lat), percentile(lat, 0.9), max(lat),
                     r["missing"]))
            print("  handing a row to the server: median %.0f us, max %.0f us"
                  % (statistics.median(r["handing"]) * 1e6, max(r["handing"]) * 1e6))
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
    print("rows kept by the server: %.1f bytes a row (over %d rows)"
          % (memory_per_row(options.rows), options.rows))


if __name__ == "__main__":
    main()
