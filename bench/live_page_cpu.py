# SPDX-License-Identifier: MIT
"""The processor time that the live page's server spends for each row.

    python3 bench/live_page_cpu.py [--rows N ...] [--measure M] [--every S]
                                   [--python DIR]

The server runs as the logger runs it (kestrova.web.serve.LivePage, in a
process of its own fed through a pipe), on a run in time mode. For each
number of rows already stored (default 1,000 and 86,400: a day at 1 Hz),
with no viewer and then with one (a client of the page's event stream, in
a process of its own, which loads the state first as the page does), it
adds M more rows (default 30), one every S seconds (default 1, the
logger's pace), and prints the processor time (user and system, from
/proc) that the server's process used over them, per row.

--python DIR takes the package from DIR instead of this tree's, to measure
another version (for example an export of an earlier commit's python/).
Figures only: nothing is asserted. Linux only (/proc).
"""

import argparse
import importlib.util
import math
import os
import subprocess
import sys
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))


def this_trees_slope():
    """MV_PER_PH of this tree's kestrova/records.py (standard library only),
    read from its file: the package imported is the one measured, which may
    be an older one without it, and every version gets the same rows."""
    path = os.path.join(os.path.dirname(HERE), "python", "kestrova", "records.py")
    location = importlib.util.spec_from_file_location("this_trees_records", path)
    module = importlib.util.module_from_spec(location)
    location.loader.exec_module(module)
    return module.MV_PER_PH


MV_PER_PH = this_trees_slope()


def synthetic_row(Row, i, start=1765800000.0):
    """Row i of a slow titration at 1 Hz: a jump of the pH half way."""
    t = float(i)
    ph = 4.0 + 6.0 / (1.0 + math.exp(-(t - 43200.0) / 600.0)) + 0.01 * math.sin(i)
    when = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(start + t)) + ".000+00:00"
    return Row(when, t, round(ph, 2), float(round((7 - ph) * MV_PER_PH)), None)


def cpu_seconds(pid):
    """User and system time of a process and its threads so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# The viewer: the page's state, then its event stream, read until it ends.
VIEWER = r"""
import socket, sys
port, token = int(sys.argv[1]), sys.argv[2]
def request(path):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(("GET %s?token=%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
               % (path, token, port)).encode())
    return s
s = request("/api/state")
while s.recv(65536):
    pass
s = request("/events")
head = b""
while b"\r\n\r\n" not in head:
    chunk = s.recv(65536)
    if not chunk:
        break
    head += chunk
print(head.split(b"\r\n", 1)[0].decode(), flush=True)
while s.recv(65536):
    pass
"""


def wait_for_rows(url, token, rows, timeout=600):
    import json
    import urllib.request
    deadline = time.monotonic() + timeout
    parts = urllib.parse.urlsplit(url)
    state_url = "%s://%s/api/state?token=%s" % (parts.scheme, parts.netloc, token)
    while time.monotonic() < deadline:
        with urllib.request.urlopen(state_url) as answer:
            if json.load(answer)["rows"] >= rows:
                return
        time.sleep(0.2)
    raise SystemExit("the server did not take the rows in %d s" % timeout)


def measure(serve, Row, rows, viewer, count, every, settle):
    page = serve.LivePage("127.0.0.1:0", False, None)
    watcher = None
    try:
        for i in range(rows):
            page.add_row(synthetic_row(Row, i))
        token = urllib.parse.parse_qs(urllib.parse.urlsplit(page.url).query)["token"][0]
        port = urllib.parse.urlsplit(page.url).port
        wait_for_rows(page.url, token, rows)
        if viewer:
            watcher = subprocess.Popen([sys.executable, "-c", VIEWER, str(port), token],
                                       stdout=subprocess.PIPE)
            status = watcher.stdout.readline().decode().strip()
            if " 200 " not in status + " ":
                raise SystemExit("the viewer's stream was refused: %s" % status)
        # What the rows already stored set going (an analysis) settles first.
        time.sleep(settle)
        pid = page.process.pid
        before = cpu_seconds(pid)
        for k in range(count):
            page.add_row(synthetic_row(Row, rows + k))
            time.sleep(every)
        used = cpu_seconds(pid) - before
        return used / count
    finally:
        page.close("the benchmark is over")
        page.linger()
        if watcher is not None:
            watcher.wait(30)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, nargs="+", default=[1000, 86400])
    parser.add_argument("--measure", type=int, default=30)
    parser.add_argument("--every", type=float, default=1.0)
    parser.add_argument("--settle", type=float, default=5.0,
                        help="seconds waited after the rows are stored, before measuring")
    parser.add_argument("--python", default=os.path.join(os.path.dirname(HERE), "python"))
    options = parser.parse_args()
    sys.path.insert(0, options.python)
    try:
        from kestrova.web import serve
    except ImportError:  # a package of before its subpackages
        from kestrova import serve
    from kestrova.records import Row
    print("package: %s; %d rows measured, one every %g s" % (
        options.python, options.measure, options.every))
    for rows in options.rows:
        for viewer in (False, True):
            per_row = measure(serve, Row, rows, viewer, options.measure, options.every,
                              options.settle)
            print("%6d rows stored, %s: %.2f ms of processor time per row (%.1f %% of a "
                  "core)" % (rows, "one viewer" if viewer else "no viewer ", per_row * 1e3,
                             100 * per_row / options.every))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
