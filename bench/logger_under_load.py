# SPDX-License-Identifier: MIT
"""Rows lost to the live page's visitors: the logger at --every 0.1 beside a
day of rows and a hostile load.

    python3 bench/logger_under_load.py --bin-dir build/linux/bin
        [--python-dir DIR] [--seconds S] [--rows N]

It writes a CSV of N rows (default 86,400: a day at 1 Hz) and starts the
logger of DIR (default: this source tree's package) on the simulator with
`--every 0.1 --serve 0 --csv` that file, for S seconds (default 30). During
the run:

* the page itself is open in headless Chromium (it loads the whole file);
* a page of another origin (another loopback port) in Chromium sends 24
  `fetch(..., {mode: "no-cors"})` requests for /api/rows?max=100000 to the
  logger, again and again;
* 20 threads ask for /api/rows?max=100000, with the token (as the page
  could), each again as soon as it has its answer.

Then it prints the rows expected (one each 0.1 s), the rows written and the
longest gap between two rows. The goal: every row, no gap over 0.2 s.
Figures only: nothing is asserted.
"""

import argparse
import http.server
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
# This tree's package, for its electrode's slope only: the loggers measured
# are those of --python-dir, each in a process of its own.
sys.path.insert(0, os.path.join(SOURCE, "python"))

import harness  # noqa: E402
from kestrova.records import MV_PER_PH  # noqa: E402

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402

HOSTILE_PAGE = """<!DOCTYPE html><html><body><p>another origin</p><script>
const target = "%s/api/rows?max=100000";
async function flood() {
  for (;;) {
    const all = [];
    for (let k = 0; k < 24; k++) all.push(fetch(target + "&n=" + k, {mode: "no-cors"})
                                          .catch(() => null));
    await Promise.all(all);
  }
}
flood();
</script></body></html>
"""


def day_of_rows(path, count):
    """A log of count rows at 1 Hz, in the five cells that every version reads."""
    start = 1765800000
    with open(path, "w") as f:
        f.write("time,elapsed_s,pH,mV,volume\n")
        for i in range(count):
            when = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(start + i))
            ph = 4.0 + 6.0 * i / count
            f.write("%s.000+00:00,%d.000,%.2f,%.1f,\n" % (when, i, ph, (7 - ph) * MV_PER_PH))


def chromium(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu",
                     "--disable-dev-shm-usage", "--window-size=1280,1000",
                     "--user-data-dir=" + profile):
        options.add_argument(argument)
    return webdriver.Chrome(service=Service(shutil.which("chromedriver")
                                            or "/usr/bin/chromedriver"), options=options)


def serve_hostile_page(base):
    body = (HOSTILE_PAGE % base).encode()

    class Page(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def ask_rows(port, token, stop, counts):
    request = ("GET /api/rows?max=100000 HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
               "X-Kestrova-Token: %s\r\nConnection: close\r\n\r\n" % (port, token)).encode()
    while not stop.is_set():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                s.sendall(request)
                while s.recv(1 << 16):
                    pass
            counts.append(1)
        except OSError:
            time.sleep(0.05)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("--python-dir", default=os.path.join(SOURCE, "python"))
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--rows", type=int, default=86400)
    parser.add_argument("--no-load", action="store_true",
                        help="no browser and no threads: the same run alone, to tell what the "
                             "machine itself costs")
    options = parser.parse_args()

    directory = tempfile.mkdtemp(prefix="kestrova-load-")
    log = os.path.join(directory, "day.csv")
    day_of_rows(log, options.rows)
    meter = harness.Meter(program=os.path.join(options.bin_dir, "kestrova_meter_sim")).start()
    env = dict(os.environ, PYTHONPATH=options.python_dir, PYTHONDONTWRITEBYTECODE="1")
    logger = subprocess.Popen(
        [sys.executable, "-m", "kestrova.log", "--program",
         os.path.join(options.bin_dir, "kestrova_lph330t_1"), "--device", meter.device,
         "--every", "0.1", "--csv", log, "--serve", "0"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    line = logger.stderr.readline().decode()
    url = re.search(r"the live page: (http://\S+)", line).group(1)
    parts = urllib.parse.urlsplit(url)
    token = urllib.parse.parse_qs(parts.query)["token"][0]
    base = "http://%s:%d" % (parts.hostname, parts.port)
    stop = threading.Event()
    counts = []
    browsers = []
    hostile = serve_hostile_page(base)
    try:
        if not options.no_load:
            own = chromium(os.path.join(directory, "own"))
            browsers.append(own)
            own.get(url)
            other = chromium(os.path.join(directory, "other"))
            browsers.append(other)
            other.get("http://127.0.0.1:%d/" % hostile.server_address[1])
            threads = [threading.Thread(target=ask_rows, args=(parts.port, token, stop, counts))
                       for _ in range(20)]
            for t in threads:
                t.start()
        time.sleep(options.seconds)
    finally:
        stop.set()
        logger.send_signal(signal.SIGTERM)
        logger.wait(60)
        for b in browsers:
            b.quit()
        hostile.shutdown()
        meter.stop()
    with open(log) as f:
        lines = f.read().split("\n")[1:-1]
    new = [line.split(",") for line in lines[options.rows:]]
    elapsed = [float(cells[1]) for cells in new if cells[0] != "time"]
    gaps = [b - a for a, b in zip(elapsed, elapsed[1:])]
    span = elapsed[-1] - elapsed[0] if elapsed else 0.0
    print("package: %s%s" % (options.python_dir, " (no load)" if options.no_load else ""))
    with open("/proc/loadavg") as f:
        print("load average at the end: %s" % " ".join(f.read().split()[:3]))
    print("run: %.1f s beside %d rows; %d /api/rows answers to the 20 threads"
          % (span, options.rows, len(counts)))
    print("rows expected: %d" % (int(round(span / 0.1)) + 1))
    print("rows written:  %d" % len(elapsed))
    print("longest gap:   %.3f s" % (max(gaps) if gaps else 0.0))
    print("gaps over 0.2 s: %d" % sum(1 for g in gaps if g > 0.2))
    shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
