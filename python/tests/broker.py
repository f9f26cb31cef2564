# SPDX-License-Identifier: MIT
"""A real mosquitto for the classroom's tests and benchmarks, set up as a lab's
broker is (doc/classroom.md): no anonymous clients, a password file made with
mosquitto_passwd, an ACL that lets a bench write only its own topics, a TLS
listener with a CA and a certificate made here with openssl, and persistence
on. It listens on free loopback ports, from a folder of its own; it is never
the system's service."""

import os
import shutil
import signal
import socket
import subprocess
import time

MOSQUITTO = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
MOSQUITTO_PASSWD = shutil.which("mosquitto_passwd") or "/usr/bin/mosquitto_passwd"

TEACHER = ("teacher", "chalk-and-talk")

# The lab's ACL: the teacher's view reads every topic of the classes and
# writes what it holds; a bench, whose user name is its name, writes only its
# own rows, state and points, and reads only what the teacher holds of it.
ACL = """\
user teacher
topic readwrite kestrova/#

pattern write kestrova/+/%u/rows
pattern readwrite kestrova/+/%u/state
pattern write kestrova/+/%u/points
pattern read kestrova/+/%u/held
"""


def bench_password(name):
    return "pw-%s-litmus" % name


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _openssl(*arguments, cwd):
    subprocess.run(["openssl"] + list(arguments), cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificates(directory):
    """A test CA, and the broker's key and certificate for 127.0.0.1 and
    localhost, made now: (ca.pem, server.pem, server.key)."""
    d = str(directory)
    _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
             "-subj", "/CN=kestrova test CA", "-keyout", "ca.key", "-out", "ca.pem", cwd=d)
    _openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
             "-keyout", "server.key", "-out", "server.csr", cwd=d)
    with open(os.path.join(d, "san.cnf"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-days", "2", "-extfile", "san.cnf", "-out", "server.pem", cwd=d)
    return tuple(os.path.join(d, n) for n in ("ca.pem", "server.pem", "server.key"))


class Broker:
    """mosquitto from a configuration in `directory`: .port (plain), .tls_port,
    .cafile; users() adds benches to its password file; kill() and start()
    stop it hard and bring it back on the same ports and store."""

    def __init__(self, directory, benches=(), tls=True, nodelay=True):
        self.directory = str(directory)
        os.makedirs(os.path.join(self.directory, "store"), exist_ok=True)
        self.port = free_port()
        self.tls_port = free_port() if tls else None
        self.passwd = os.path.join(self.directory, "passwd")
        self.log = os.path.join(self.directory, "mosquitto.log")
        self.process = None
        self._add_user(*TEACHER, create=True)
        for name in benches:
            self._add_user(name, bench_password(name))
        with open(os.path.join(self.directory, "acl"), "w") as f:
            f.write(ACL)
        self.cafile = None
        lines = [
            "per_listener_settings false",
            "allow_anonymous false",
            "password_file %s" % self.passwd,
            "acl_file %s" % os.path.join(self.directory, "acl"),
            "persistence true",
            "persistence_location %s/" % os.path.join(self.directory, "store"),
            "autosave_interval 2",
            # As `kestrova-meter-log class setup` writes them: no message
            # beyond a few kB, and each packet sent at once.
            "message_size_limit 8192",
            "set_tcp_nodelay %s" % ("true" if nodelay else "false"),
            # Started as root by a test, mosquitto would switch to its own
            # user, which cannot read this folder.
            "user %s" % _user_name(),
            "log_dest file %s" % self.log,
            "log_type error",
            "log_type warning",
            "log_type notice",
            "log_type information",
            "listener %d 127.0.0.1" % self.port,
        ]
        if tls:
            self.cafile, cert, key = make_certificates(self.directory)
            lines += ["listener %d 127.0.0.1" % self.tls_port,
                      "cafile %s" % self.cafile, "certfile %s" % cert, "keyfile %s" % key]
        self.config = os.path.join(self.directory, "mosquitto.conf")
        with open(self.config, "w") as f:
            f.write("\n".join(lines) + "\n")

    def _add_user(self, name, password, create=False):
        subprocess.run([MOSQUITTO_PASSWD] + (["-c"] if create else []) +
                       ["-b", self.passwd, name, password], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def url(self, class_name, tls=False):
        if tls:
            return "mqtts://localhost:%d/%s" % (self.tls_port, class_name)
        return "mqtt://127.0.0.1:%d/%s" % (self.port, class_name)

    def credentials(self, name, password=None):
        """A credentials file for user `name`: its path."""
        path = os.path.join(self.directory, "cred-%s" % name)
        if password is None:
            password = TEACHER[1] if name == TEACHER[0] else bench_password(name)
        with open(path, "w") as f:
            f.write("%s\n%s\n" % (name, password))
        os.chmod(path, 0o600)
        return path

    def start(self):
        self.process = subprocess.Popen([MOSQUITTO, "-c", self.config],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError("mosquitto ended: %s\n%s" % (
                    self.process.stderr.read().decode(errors="replace"), self.log_text()))
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return self
            except OSError:
                time.sleep(0.05)
        raise AssertionError("mosquitto does not listen on %d" % self.port)

    def kill(self):
        """SIGKILL: what the broker took and had not saved is lost."""
        self.process.send_signal(signal.SIGKILL)
        self.process.wait()

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process is not None:
            self.process.stderr.close()

    def log_text(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except OSError:
            return ""


def _user_name():
    import pwd
    return pwd.getpwuid(os.getuid()).pw_name
