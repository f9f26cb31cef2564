# SPDX-License-Identifier: MIT
"""A classroom for the tests and the benchmarks: benches (the logger of this
source tree on a simulator, publishing), the class view as its command runs,
a TCP relay that can cut a bench off, and readers of what they hold."""

import json
import os
import re
import signal
import socket
import subprocess
import threading
import time
import urllib.parse
import urllib.request

from helpers import logger_command, logger_environment, millivolts

import simulated_meter  # noqa: E402  (on the path that helpers sets)


def titration(equivalence_ml, step=1.0):
    """A strong acid titrated by a strong base of the same concentration
    (0.1 M), its equivalence point at `equivalence_ml`: (volumes, simulator
    script lines "pH mV"), a step a volume, finer about the jump."""
    volumes = [v * step for v in range(int(equivalence_ml / step) - 2)]
    base = volumes[-1] if volumes else 0.0
    volumes += [base + 0.5 * k for k in range(1, 10)]
    volumes += [volumes[-1] + step * k for k in range(1, 6)]
    from curves import System  # numpy and scipy, for the suites that need them
    acid = System("strong acid", "base", strong_acid=equivalence_ml * 0.1 / 25.0)
    lines = []
    for ph in acid.ph(volumes):
        ph = round(float(ph), 2)
        lines.append("%.2f %d\n" % (ph, int(round(millivolts(ph)))))
    return volumes, lines


def wait_for(condition, what, seconds=30.0, step=0.05):
    """Waits until condition() is true; fails with `what` after `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("waited %g s for %s" % (seconds, what))
        time.sleep(step)


class Messages:
    """A process's standard error, line by line, read on a thread."""

    def __init__(self, stream):
        self.lines = []
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for line in iter(stream.readline, b""):
            with self._lock:
                self.lines.append(line.decode(errors="replace").rstrip("\n"))
        stream.close()

    def text(self):
        with self._lock:
            return "\n".join(self.lines)

    def matching(self, pattern):
        with self._lock:
            return [line for line in self.lines if re.search(pattern, line)]

    def join(self):
        self._thread.join(10)


class Bench:
    """A bench: a simulator and the logger, writing to `csv` and publishing
    to `url` as bench `name` with the credentials file `credentials`."""

    def __init__(self, bin_dir, directory, name, url, credentials, *arguments,
                 simulator_options=(), every="0.2", cafile=None, csv=None, volumes=None,
                 environment=None, prefix=()):
        self.bin_dir = bin_dir
        self.name = name
        self.url = url
        self.credentials = credentials
        self.arguments = [str(a) for a in arguments]
        self.every = every
        self.cafile = cafile
        self.csv = csv or os.path.join(str(directory), "%s.csv" % name)
        self.meter = simulated_meter.Meter(*simulator_options,
                                   program=os.path.join(bin_dir, "kestrova_meter_sim")).start()
        self.environment = dict(environment or {})  # the logger's, beside the test's
        self.prefix = list(prefix)  # a command that runs the logger (another host name)
        self.process = None
        self.messages = None
        self.runs = []  # the Messages of each run of the logger
        # With volumes, a titration by hand (--volume): one typed each
        # `every` seconds, then the end of the input, which ends the run.
        self.volumes = volumes

    def start(self):
        command = logger_command(
            "--program", os.path.join(self.bin_dir, "kestrova_lph330t_1"),
            "--device", self.meter.device, "--every", self.every, "--csv", self.csv,
            "--publish", self.url, "--bench", self.name,
            "--mqtt-credentials", self.credentials,
            *(("--cafile", self.cafile) if self.cafile else ()),
            *(("--volume",) if self.volumes else ()), *self.arguments)
        self.process = subprocess.Popen(self.prefix + command,
                                        stdin=subprocess.PIPE if self.volumes
                                        else subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        env=dict(logger_environment(), **self.environment))
        self.messages = Messages(self.process.stderr)
        self.runs.append(self.messages)
        if self.volumes:
            threading.Thread(target=self._type, args=(self.process,), daemon=True).start()
        return self

    def _type(self, process):
        try:
            for volume in self.volumes:
                time.sleep(float(self.every))
                # A number is typed as a volume; a text as it is ("x").
                text = volume if isinstance(volume, str) else "%g" % volume
                process.stdin.write(text.encode() + b"\n")
                process.stdin.flush()
            process.stdin.close()
        except (OSError, ValueError):
            pass  # the logger has ended



    def rows(self):
        """The lines of the bench's CSV, the header first."""
        try:
            with open(self.csv, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return []
        return data.splitlines(keepends=True)

    def stop(self, sig=signal.SIGTERM, timeout=30):
        """Ends the logger (sig None: waits for its end): its exit code."""
        if self.process is None:
            return None
        if sig is not None and self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            code = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError("the logger of bench %s did not end:\n%s"
                                 % (self.name, self.messages.text()))
        self.messages.join()
        self.process = None
        return code

    def close(self):
        if self.process is not None:
            self.process.kill()
            self.process.wait()
            self.process = None
        return self.meter.stop()


class ClassView:
    """`kestrova-meter-log class URL --serve 0 --archive DIR`: .url of its
    page, .base, .token; api(path) answers its JSON."""

    def __init__(self, url, credentials, archive, cafile=None, prefix=(), preexec_fn=None):
        self.archive = str(archive)
        command = logger_command("class", url, "--mqtt-credentials", credentials,
                                 "--serve", "0", "--archive", self.archive,
                                 *(("--cafile", cafile) if cafile else ()))
        # prefix: a command that runs the view (a mount namespace of its own).
        self.process = subprocess.Popen(list(prefix) + command, stdin=subprocess.DEVNULL,
                                        preexec_fn=preexec_fn,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        env=logger_environment())
        self.messages = Messages(self.process.stderr)
        found = wait_for(lambda: self.messages.matching(r"the class page: http://\S+")
                         or self.process.poll() is not None, "the class page's URL", 30)
        if self.process.poll() is not None:
            raise AssertionError("the class view ended: %s" % self.messages.text())
        self.url = re.search(r"(http://\S+)", found[0]).group(1)
        parts = urllib.parse.urlsplit(self.url)
        self.base = "http://%s:%d" % (parts.hostname, parts.port)
        self.token = urllib.parse.parse_qs(parts.query)["token"][0]

    def api(self, path):
        path += ("&" if "?" in path else "?") + "token=" + self.token
        with urllib.request.urlopen(self.base + path, timeout=10) as answer:
            return json.loads(answer.read())

    def benches(self):
        return {b["bench"]: b for b in self.api("/api/class")["benches"]}

    def archived(self, bench):
        """The archived runs of `bench`: {run: bytes}."""
        folder = os.path.join(self.archive, bench)
        if not os.path.isdir(folder):
            return {}
        out = {}
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), "rb") as f:
                out[name[:-4]] = f.read()
        return out

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            code = self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError("the class view did not end:\n%s" % self.messages.text())
        self.messages.join()
        return code


class Lab:
    """The benches and class views of one test, started through it, so that
    close() ends every one of them, whatever the test did."""

    def __init__(self, bin_dir, directory):
        self.bin_dir, self.directory = bin_dir, directory
        self.benches, self.views = [], []

    def bench(self, name, url, credentials, *arguments, **options):
        b = Bench(self.bin_dir, self.directory, name, url, credentials, *arguments, **options)
        self.benches.append(b)
        return b

    def view(self, b, class_name="lab1", archive=None, **options):
        v = ClassView(b.url(class_name), b.credentials("teacher"),
                      archive or self.directory / "archive", **options)
        self.views.append(v)
        return v

    def close(self):
        for b in self.benches:
            if b.process is not None:
                b.stop()
        for v in self.views:
            if v.process.poll() is None:
                v.stop()
        codes = [b.close() for b in self.benches]
        assert codes == [0] * len(codes), "simulator exit codes"


class Relay:
    """A TCP relay on loopback between a bench and the broker, which the test
    can cut: cut() closes every connection (as a broker that drops a client
    does), and refuses new ones until mend()."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.listener.listen(16)
        self.open = True
        self.pairs = []
        self.lock = threading.Lock()
        self.closing = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closing:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                if not self.open:
                    client.close()  # unreachable: refused at once
                    continue
                try:
                    upstream = socket.create_connection(("127.0.0.1", self.target_port), 5)
                except OSError:
                    client.close()
                    continue
                self.pairs.append((client, upstream))
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _pump(source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def cut(self):
        with self.lock:
            self.open = False
            pairs, self.pairs = self.pairs, []
        for pair in pairs:
            for s in pair:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()

    def mend(self):
        with self.lock:
            self.open = True

    def close(self):
        self.closing = True
        self.cut()
        self.listener.close()
