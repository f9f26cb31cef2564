# SPDX-License-Identifier: MIT
"""A run of the logger with its live page (--serve) against the simulator,
and a raw HTTP client for it: the tests of the page, the browser's and the
hostile clients' alike."""

import json
import os
import re
import signal
import socket
import subprocess
import threading
import time
import urllib.parse

from helpers import logger_command, logger_environment, millivolts

import simulated_meter  # noqa: E402  (on the path that helpers sets)


def titration_steps():
    """A strong acid (25 mL of 0.1 M) titrated by a strong base (0.1 M):
    (volume added, pH, mV) at each step; the equivalence point is at 25 mL."""
    from curves import System  # numpy and scipy, for the suites that need them
    volumes = (0, 5, 10, 15, 20, 22, 23, 24, 24.5, 25, 25.5, 26, 27, 28, 30, 35)
    steps = []
    for volume, ph in zip(volumes, System("strong acid", "base", strong_acid=0.1).ph(volumes)):
        ph = round(float(ph), 2)
        steps.append((volume, ph, int(round(millivolts(ph)))))
    return steps


def write_script(path, values):
    """A simulator script of (pH, mV) steps."""
    with open(path, "w") as f:
        f.write("".join("%.2f %d\n" % v for v in values))
    return str(path)


class LiveLogger:
    """The logger with --serve, started on the simulator: .url, .port,
    .token, .csv; stop() ends it by SIGTERM and returns its exit code."""

    def __init__(self, bin_dir, directory, *arguments, simulator_options=(), serve="0",
                 env=None, csv=True, csv_name="log.csv", preexec_fn=None):
        self.meter = simulated_meter.Meter(*simulator_options,
                                   program=os.path.join(bin_dir, "kestrova_meter_sim")).start()
        self.csv = os.path.join(str(directory), csv_name)
        environment = logger_environment()
        environment.update(env or {})
        self.process = subprocess.Popen(
            logger_command("--program", os.path.join(bin_dir, "kestrova_lph330t_1"),
                           "--device", self.meter.device,
                           *(("--csv", self.csv) if csv else ()),
                           "--serve", serve, *arguments),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=environment, preexec_fn=preexec_fn)
        self.messages = []
        line = self.process.stderr.readline().decode()
        self.messages.append(line)
        found = re.search(r"the live page: (http://\S+)\n", line)
        if not found:
            self.stop()
            raise AssertionError("no URL of the page: %r" % line)
        self.url = found.group(1)
        parts = urllib.parse.urlsplit(self.url)
        self.host = parts.hostname
        self.port = parts.port
        self.token = urllib.parse.parse_qs(parts.query)["token"][0]
        self.base = "http://%s:%d" % (parts.hostname, parts.port)
        self._drain = threading.Thread(target=self._read_messages, daemon=True)
        self._drain.start()

    def _read_messages(self):
        for line in self.process.stderr:
            self.messages.append(line.decode())

    def type(self, text):
        """Types a line at the logger's standard input."""
        self.process.stdin.write(text.encode() + b"\n")
        self.process.stdin.flush()

    def rows(self):
        """The rows of the CSV so far (complete lines only), as lists."""
        try:
            with open(self.csv, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return []
        lines = data.split(b"\n")[1:-1]
        return [line.decode().split(",") for line in lines]

    def wait_rows(self, count, seconds=60):
        deadline = time.monotonic() + seconds
        while len(self.rows()) < count:
            if time.monotonic() > deadline:
                raise AssertionError("waited %g s for %d rows" % (seconds, count))
            if self.process.poll() is not None:
                raise AssertionError("the logger ended: %s" % "".join(self.messages))
            time.sleep(0.02)

    def stop(self):
        if getattr(self, "_stopped", None) is not None:
            return self._stopped  # a second stop, as a test's finally makes
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            code = self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            code = self.process.wait()
        if hasattr(self, "_drain"):
            self._drain.join(5)
        self.output = self.process.stdout.read()  # the rows, without --csv
        if not self.process.stdin.closed:
            self.process.stdin.close()
        self.process.stdout.close()
        self.process.stderr.close()
        self.sent = self.meter.sent()  # every byte the drivers sent the meter
        self.meter_code = self.meter.stop()
        self._stopped = code
        return code


class Answer:
    def __init__(self, data):
        self.raw = data
        head, _, self.body = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.status = int(lines[0].split()[1]) if lines[0].startswith("HTTP/") else None
        self.headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            self.headers[k.strip().lower()] = v.strip()

    def json(self):
        return json.loads(self.body)


def connect(port, host="127.0.0.1", timeout=10):
    s = socket.create_connection((host, port), timeout=timeout)
    return s


def exchange(port, request, host="127.0.0.1", timeout=10):
    """Sends the bytes of a request as they are, reads the answer to its end."""
    with connect(port, host, timeout) as s:
        s.sendall(request)
        data = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            data += chunk
    return Answer(data)


def get(live, path, host=None, extra=b"", token=True, method=b"GET"):
    """GET path from a LiveLogger (or a server: anything with .port and
    .token), with the token in its header as the page sends it, unless
    token is False."""
    host_header = ("Host: %s\r\n" % (host or "127.0.0.1:%d" % live.port)).encode()
    if token:
        host_header += b"X-Kestrova-Token: %s\r\n" % live.token.encode()
    return exchange(live.port, method + b" " + path.encode() + b" HTTP/1.1\r\n" + host_header
                    + extra + b"Connection: close\r\n\r\n")


def post_volume(live, volume, token=True, origin=True):
    body = json.dumps({"volume": volume}).encode()
    head = "POST /api/volume HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % live.port
    if token:
        head += "X-Kestrova-Token: %s\r\n" % (live.token if token is True else token)
    if origin:
        head += "Origin: %s\r\n" % ("http://127.0.0.1:%d" % live.port if origin is True
                                    else origin)
    head += "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body)
    return exchange(live.port, head.encode() + body)


class EventReader:
    """An event stream read on a thread: .events, a list of (name, data)."""

    def __init__(self, live, path=None):
        self.sock = connect(live.port)
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                           "X-Kestrova-Token: %s\r\n\r\n"
                           % (path or "/events", live.port, live.token)).encode())
        self.events = []
        self.head = None
        self.closed = False
        self._buffer = b""
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                self._buffer += chunk
                if self.head is None and b"\r\n\r\n" in self._buffer:
                    self.head, _, self._buffer = self._buffer.partition(b"\r\n\r\n")
                while self.head is not None and b"\n\n" in self._buffer:
                    block, _, self._buffer = self._buffer.partition(b"\n\n")
                    fields = dict(line.split(": ", 1) for line in block.decode().split("\n")
                                  if ": " in line and not line.startswith(":"))
                    if "event" in fields:
                        self.events.append((fields["event"], json.loads(fields["data"])))
        except OSError:
            pass
        self.closed = True

    def rows(self):
        return [data for name, data in self.events if name == "row"]

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self._thread.join(5)
