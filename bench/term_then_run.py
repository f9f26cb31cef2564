#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A run started the moment the run before it was ended by SIGTERM, as a host
that ends a slow run and starts the next at once does. The ended run frees
its port within milliseconds, but not before the next one looks: a run that
gives up on a held port at once gives NoValue after the full time-out.

Each try: a run that holds the port (`ead 2`, waiting out its time-out) is
sent SIGTERM, and `ea 0` is started at once. Prints how many of the second
runs gave the meter's value, how many NoValue, and their times. The meter is
played here, on a pseudo-terminal, and answers every query.

  bench/term_then_run.py --driver build/linux/bin/kestrova_lph330t_1 --tries 500
"""

import argparse
import os
import pty
import shutil
import signal
import statistics
import subprocess
import tempfile
import threading
import time
import tty

QUERY = b"?RD\r"
REPLY = b"MES +123 07.01\r"


class Meter:
    """Answers each query on a pseudo-terminal, at once."""

    def __init__(self):
        self.master, self.slave = pty.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        self.stopped = False
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        seen = b""
        while not self.stopped:
            try:
                seen += os.read(self.master, 256)
            except OSError:
                return
            while QUERY in seen:
                seen = seen[seen.index(QUERY) + len(QUERY):]
                os.write(self.master, REPLY)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--driver", required=True)
    parser.add_argument("--tries", type=int, default=500)
    args = parser.parse_args()
    meter = Meter()
    lock_dir = tempfile.mkdtemp(prefix="kestrova-bench-term-")
    env = {k: v for k, v in os.environ.items() if not k.startswith("KESTROVA_")}
    env.update({"KESTROVA_COM1": meter.path, "KESTROVA_TEST_LOCK_DIR": lock_dir,
                "KESTROVA_CONFIG": "/nonexistent/kestrova.conf", "LC_ALL": "C"})
    # The lock file that every version of the driver places for the device.
    lock = os.path.join(lock_dir, "LCK.." + os.path.basename(os.path.realpath(meter.path)))
    outcomes = {}
    times = {}
    try:
        for _ in range(args.tries):
            first = subprocess.Popen([args.driver, "ead", "2"], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 5
            while not os.path.exists(lock) and time.monotonic() < deadline:
                time.sleep(0.0005)
            first.send_signal(signal.SIGTERM)
            start = time.monotonic()
            second = subprocess.run([args.driver, "ea", "0"], env=env, capture_output=True,
                                    stdin=subprocess.DEVNULL, timeout=15)
            elapsed = time.monotonic() - start
            first.wait(15)
            out = second.stdout.decode(errors="replace").strip()
            outcomes[out] = outcomes.get(out, 0) + 1
            times.setdefault(out, []).append(elapsed * 1000)
    finally:
        meter.stopped = True
        shutil.rmtree(lock_dir, ignore_errors=True)
    print("%d tries of SIGTERM, then a run at once (%s)" % (args.tries, args.driver))
    for out, count in sorted(outcomes.items(), key=lambda item: -item[1]):
        ms = times[out]
        print("  %-8s %5d  median %7.1f ms  max %7.1f ms" % (out, count, statistics.median(ms),
                                                            max(ms)))


if __name__ == "__main__":
    main()
