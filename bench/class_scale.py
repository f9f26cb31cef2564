# SPDX-License-Identifier: MIT
"""A classroom at scale: simulated benches through one mosquitto to one class
view, with no meter and no driver.

    python3 bench/class_scale.py [--benches 20,200] [--seconds S] [--nodelay false,true]

For each number of benches it starts a broker (as the tests do: loopback,
its own folder, password file, ACL, persistence), the class view as its
command runs (`kestrova-meter-log class … --archive DIR --serve 0`), and the
benches: processes of 100 benches each, where every bench is the logger's own
publisher (kestrova.classroom.classroom.Publisher) on a CSV file to which a row of a
replayed titration is appended once a second, the benches spread over the
second. A reader of the class page's event stream takes every row pushed.

It prints, over S seconds (default 60) of rows:

* the class view's processor time, as a share of one core;
* its memory (resident set) before the rows and after, and the growth per
  row held;
* the latency from a row written to its bench's CSV and handed to the
  publisher (its time cell, the wall clock) to the row archived and pushed to
  the page (its event read from the stream): median and 99th percentile.

each with the broker's set_tcp_nodelay false (mosquitto's default, which
batches small packets) and true (the configuration `class setup` writes).

Figures only: nothing is asserted.
"""

import argparse
import datetime
import json
import math
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON_DIR = os.path.join(os.path.dirname(HERE), "python")
sys.path.insert(0, PYTHON_DIR)
sys.path.insert(0, os.path.join(PYTHON_DIR, "tests"))

PER_WORKER = 100


def worker(url, first, count, folder, seconds):
    """Benches first..first+count-1: a row each second each, published by the
    logger's publisher, until `seconds` have passed or SIGTERM."""
    from kestrova.classroom import classroom
    from kestrova.records import MV_PER_PH, CsvLog, Row
    import broker as lab_broker

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda n, f: stop.set())
    target = classroom.parse_url(url)
    benches = []
    for k in range(first, first + count):
        name = "s%03d" % k
        path = os.path.join(folder, name + ".csv")
        log = CsvLog(path)
        publisher = classroom.Publisher(target, name, path, (name, lab_broker.bench_password(name)),
                                        None, lambda text: None)
        benches.append((log, publisher))
    start = time.time() + 1.0
    tick = 0
    while not stop.is_set() and time.time() < start + seconds:
        for j, (log, publisher) in enumerate(benches):
            due = start + tick + j / len(benches)
            wait = due - time.time()
            if wait > 0 and stop.wait(wait):
                break
            now = datetime.datetime.now(datetime.timezone.utc)
            ph = 3.0 + 8.0 / (1.0 + math.exp(-(tick - 30.0) / 4.0))
            row = Row(now.isoformat(timespec="milliseconds"), float(tick), round(ph, 2),
                      float(round((7 - ph) * MV_PER_PH)), None)
            log.append(row)
            publisher.row_written(row)
        tick += 1
    for log, publisher in benches:
        log.close()
        publisher.close(wait=True)


def process_times(pid):
    """The process's user+system time in seconds, and its resident set in
    bytes."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    cpu = (int(fields[11]) + int(fields[12])) / ticks
    with open("/proc/%d/status" % pid) as f:
        rss = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmRSS:"))
    return cpu, rss


class EventReader(threading.Thread):
    """The class page's event stream: the latency of each row pushed."""

    def __init__(self, base, token):
        super().__init__(daemon=True)
        parts = urllib.parse.urlsplit(base)
        self.sock = socket.create_connection((parts.hostname, parts.port))
        self.sock.sendall(("GET /events?token=%s HTTP/1.1\r\nHost: %s:%d\r\n\r\n"
                           % (token, parts.hostname, parts.port)).encode())
        self.latencies = []
        self.counting = False

    def run(self):
        buffer = b""
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    return
                now = time.time()
                buffer += data
                while b"\n\n" in buffer:
                    block, buffer = buffer.split(b"\n\n", 1)
                    if not block.startswith(b"event: row\n"):
                        continue
                    row = json.loads(block.split(b"data: ", 1)[1])
                    if self.counting:
                        written = datetime.datetime.fromisoformat(row["time"]).timestamp()
                        self.latencies.append(now - written)
        except OSError:
            return


def measure(benches, seconds, nodelay):
    import broker as lab_broker
    from lab import ClassView

    folder = tempfile.mkdtemp(prefix="kestrova-class-scale-")
    names = ["s%03d" % k for k in range(benches)]
    b = lab_broker.Broker(os.path.join(folder, "broker"), benches=names, tls=False,
                          nodelay=nodelay)
    # A lab of 200 benches queues more than mosquitto's default for a view
    # that is away a moment; the setting a lab of that size would use.
    with open(b.config, "a") as f:
        f.write("max_queued_messages 20000\n")
    b.start()
    view = workers = None
    try:
        view = ClassView(b.url("big"), b.credentials("teacher"), os.path.join(folder, "archive"))
        reader = EventReader(view.base, view.token)
        reader.start()
        pid = view.process.pid
        workers = []
        for first in range(0, benches, PER_WORKER):
            count = min(PER_WORKER, benches - first)
            workers.append(subprocess.Popen(
                [sys.executable, os.path.abspath(__file__), "--worker", b.url("big"),
                 str(first), str(count), folder, str(seconds + 5)]))
        # The first rows and connections settle before the measurement.
        time.sleep(6)
        cpu0, rss0 = process_times(pid)
        rows0 = sum(x["rows"] for x in view.benches().values())
        wall0 = time.monotonic()
        reader.counting = True
        time.sleep(seconds)
        reader.counting = False
        cpu1, rss1 = process_times(pid)
        wall1 = time.monotonic()
        rows1 = sum(x["rows"] for x in view.benches().values())
        for w in workers:
            w.wait(120)
        workers = None
        lat = sorted(reader.latencies)
        held = rows1 - rows0
        print("set_tcp_nodelay %-5s %4d benches: %6d rows in %.0f s; class view: %5.1f %% of a core, memory %.1f MB "
              "-> %.1f MB (%+.0f bytes a row); latency written -> archived and pushed: "
              "median %.0f ms, 99th percentile %.0f ms (%d rows)" % (
                  "true" if nodelay else "false", benches, held, wall1 - wall0, 100 * (cpu1 - cpu0) / (wall1 - wall0),
                  rss0 / 1e6, rss1 / 1e6, (rss1 - rss0) / max(held, 1),
                  1000 * statistics.median(lat) if lat else math.nan,
                  1000 * lat[min(len(lat) - 1, int(0.99 * len(lat)))] if lat else math.nan,
                  len(lat)), flush=True)
    finally:
        for w in workers or []:
            w.terminate()
            w.wait()
        if view is not None:
            view.stop()
        b.stop()
        import shutil
        shutil.rmtree(folder, ignore_errors=True)


def main():
    if sys.argv[1:2] == ["--worker"]:
        url, first, count, folder, seconds = sys.argv[2:7]
        worker(url, int(first), int(count), folder, float(seconds))
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--benches", default="20,200", help="numbers of benches (default 20,200)")
    parser.add_argument("--seconds", type=float, default=60.0,
                        help="seconds of rows measured (default 60)")
    parser.add_argument("--nodelay", default="false,true",
                        help="the broker's set_tcp_nodelay, each in turn (default false,true)")
    options = parser.parse_args()
    print("class view: %s; %d processors; load %s" % (
        "kestrova-meter-log class", os.cpu_count() or 0,
        " ".join("%.2f" % x for x in os.getloadavg())))
    for nodelay in [x.strip() == "true" for x in options.nodelay.split(",")]:
        for n in [int(x) for x in options.benches.split(",")]:
            measure(n, options.seconds, nodelay)


if __name__ == "__main__":
    main()
