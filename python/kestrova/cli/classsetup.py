# SPDX-License-Identifier: MIT
"""kestrova-meter-log class setup: a classroom's broker, users and
certificates, in one folder, with one command.

    kestrova-meter-log class setup DIR --class NAME --benches N [--tls]
                       [--host NAME] [--port N]

writes into DIR mosquitto's configuration (mosquitto.conf), its password
file (passwd, by Debian's mosquitto_passwd), its ACL (acl), with --tls a CA
(ca.pem; its key ca.key) and the broker's certificate and key (broker.pem,
broker.key), a credentials file for the teacher (teacher.cred) and one per
bench (benches/bNN.cred), and prints the commands that start the broker,
each bench and the teacher's view, as they are for an installed package and
in a source tree.
"""

from __future__ import annotations

import argparse
import ipaddress
import os
import re
import secrets
import shutil
import socket
import subprocess
import sys
from typing import List, Optional, Sequence

from . import _messages
from ..classroom import classroom

PROGRAM = _messages.PROGRAM + " class setup"

#: The largest message a bench or the view sends is a row (under 400 bytes:
#: the header and a line of the CSV) or a state (its paths cut to 1 kB); the
#: view takes none over classroom.MAX_ROW_MESSAGE. The broker takes none over
#: this either, so that no bench can grow it with large retained messages.
MESSAGE_SIZE_LIMIT = classroom.MAX_ROW_MESSAGE + 4096

TEACHER = "teacher"


class SetupError(Exception):
    pass


def acl_text(class_name: str) -> str:
    return """\
# The teacher's class view reads every topic of class {c} and writes what it
# holds of each bench, and its claim of the class.
user {t}
topic readwrite kestrova/{c}/#

# A bench, whose user name is its name (%u), writes only its own rows, state
# and points in class {c}, reads back its own state (another logger of its
# name), and reads what the teacher's view holds of it.
pattern write kestrova/{c}/%u/rows
pattern readwrite kestrova/{c}/%u/state
pattern write kestrova/{c}/%u/points
pattern read kestrova/{c}/%u/held
""".format(c=class_name, t=TEACHER)


def config_text(directory: str, port: int, tls: bool, bind: Optional[str] = None) -> str:
    d = directory
    lines = [
        "# The broker of a classroom, written by `kestrova-meter-log class setup`.",
        "per_listener_settings false",
        "allow_anonymous false",
        "password_file %s" % os.path.join(d, "passwd"),
        "acl_file %s" % os.path.join(d, "acl"),
        "",
        "# Rows the broker took survive a restart, up to its last save.",
        "persistence true",
        "persistence_location %s/" % os.path.join(d, "store"),
        "autosave_interval 60",
        "",
        "# No message larger than a row or a state, a few kB: a bench cannot grow",
        "# the broker with large retained messages.",
        "message_size_limit %d" % MESSAGE_SIZE_LIMIT,
        "# Each row goes at once, rather than batched with the next (40 ms later).",
        "set_tcp_nodelay true",
        "# Room for a class view that is away a moment: rows wait for it.",
        "max_queued_messages 20000",
        "",
    ]
    if tls:
        lines += ["# MQTT over TLS, with the lab's own CA.",
                  "listener %d%s" % (port, " " + bind if bind else ""),
                  "cafile %s" % os.path.join(d, "ca.pem"),
                  "certfile %s" % os.path.join(d, "broker.pem"),
                  "keyfile %s" % os.path.join(d, "broker.key")]
    else:
        lines += ["# Plain MQTT: for the lab's own network only (--tls for any other).",
                  "listener %d%s" % (port, " " + bind if bind else "")]
    return "\n".join(lines) + "\n"


def _group() -> Optional[int]:
    """The group mosquitto, whose user the broker runs as when started as
    root, where it exists."""
    if sys.platform == "win32":
        return None  # no groups there: the broker runs on the lab's Linux host
    import grp
    try:
        gid: int = grp.getgrnam("mosquitto").gr_gid
    except KeyError:
        return None
    return gid


def _for_broker(path: str, mode: int) -> None:
    """A file the broker reads: its owner's and the group mosquitto's (where
    the group exists and this user may give it), never everyone's."""
    gid = _group()
    if sys.platform != "win32" and gid is not None:
        try:
            os.chown(path, -1, gid)
        except PermissionError:
            mode &= 0o700  # the group is not ours to give: the owner's only
    else:
        mode &= 0o700
    os.chmod(path, mode)


def _private(path: str, text: str) -> None:
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)
    os.chmod(path, 0o600)


def _run(command: List[str], what: str) -> None:
    try:
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    except OSError as error:
        raise SetupError("%s: %s" % (command[0], error.strerror or error)) from None
    if done.returncode != 0:
        raise SetupError("%s failed: %s" % (what, done.stdout.decode(errors="replace").strip()))


def _certificates(directory: str, host: str, class_name: str) -> None:
    openssl = shutil.which("openssl")
    if openssl is None:
        raise SetupError("--tls needs openssl (Debian: openssl)")
    def j(name: str) -> str:
        return os.path.join(directory, name)

    _run([openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650",
          "-subj", "/CN=kestrova class %s CA" % class_name,
          "-keyout", j("ca.key"), "-out", j("ca.pem")], "the CA")
    os.chmod(j("ca.key"), 0o600)
    _run([openssl, "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=%s" % host,
          "-keyout", j("broker.key"), "-out", j("broker.csr")], "the broker's key")
    try:
        ipaddress.ip_address(host)
        alt = "IP:%s" % host
    except ValueError:
        alt = "DNS:%s" % host
    with open(j("broker.ext"), "w") as f:
        f.write("subjectAltName=%s\n" % alt)
    _run([openssl, "x509", "-req", "-in", j("broker.csr"), "-CA", j("ca.pem"),
          "-CAkey", j("ca.key"), "-CAcreateserial", "-days", "825",
          "-extfile", j("broker.ext"), "-out", j("broker.pem")], "the broker's certificate")
    for name in ("broker.csr", "broker.ext", "ca.srl"):
        try:
            os.unlink(j(name))
        except FileNotFoundError:
            pass
    _for_broker(j("broker.key"), 0o640)
    os.chmod(j("broker.pem"), 0o644)
    os.chmod(j("ca.pem"), 0o644)


def setup(directory: str, class_name: str, benches: int, tls: bool, host: str,
          port: int, bind: Optional[str] = None) -> List[str]:
    """Writes the classroom into `directory`: the lines to print."""
    passwd_program = shutil.which("mosquitto_passwd") or (
        "/usr/bin/mosquitto_passwd" if os.access("/usr/bin/mosquitto_passwd", os.X_OK) else None)
    if passwd_program is None:
        raise SetupError("mosquitto_passwd is not installed (Debian: mosquitto)")
    d = os.path.abspath(directory)
    if os.path.exists(os.path.join(d, "mosquitto.conf")):
        raise SetupError("%s already holds a classroom (mosquitto.conf): give a new folder" % d)
    os.makedirs(os.path.join(d, "benches"), exist_ok=True)
    os.makedirs(os.path.join(d, "store"), exist_ok=True)
    # The broker, as the user mosquitto, goes through the folder and writes
    # its store; nobody else reads it.
    _for_broker(d, 0o750)
    gid = _group()
    if sys.platform != "win32" and gid is not None and os.geteuid() == 0:
        import pwd
        try:
            os.chown(os.path.join(d, "store"), pwd.getpwnam("mosquitto").pw_uid, gid)
        except KeyError:
            pass
    os.chmod(os.path.join(d, "benches"), 0o700)
    names = ["b%02d" % i for i in range(1, benches + 1)]
    passwords = {name: secrets.token_urlsafe(12) for name in [TEACHER] + names}
    passwd = os.path.join(d, "passwd")
    _private(passwd, "")
    for name, password in passwords.items():
        _run([passwd_program, "-b", passwd, name, password], "mosquitto_passwd")
    _for_broker(passwd, 0o640)
    with open(os.path.join(d, "acl"), "w") as f:
        f.write(acl_text(class_name))
    _for_broker(os.path.join(d, "acl"), 0o640)
    if tls:
        _certificates(d, host, class_name)
    with open(os.path.join(d, "mosquitto.conf"), "w") as f:
        f.write(config_text(d, port, tls, bind))
    _for_broker(os.path.join(d, "mosquitto.conf"), 0o640)
    _private(os.path.join(d, "teacher.cred"), "%s\n%s\n" % (TEACHER, passwords[TEACHER]))
    for name in names:
        _private(os.path.join(d, "benches", name + ".cred"), "%s\n%s\n" % (name,
                                                                           passwords[name]))
    shown = "[%s]" % host if ":" in host else host
    url = "%s://%s:%d/%s" % ("mqtts" if tls else "mqtt", shown, port, class_name)
    ca = " --cafile %s" % os.path.join(d, "ca.pem") if tls else ""
    bench = ("--csv b01.csv --publish %s --bench b01 --mqtt-credentials %s%s"
             % (url, os.path.join(d, "benches", "b01.cred"), ca))
    teacher = ("class %s --mqtt-credentials %s%s --serve 0.0.0.0:8080 --archive %s"
               % (url, os.path.join(d, "teacher.cred"), ca, os.path.join(d, "archive")))
    source = "PYTHONPATH=python python3 -m kestrova.log"
    return [
        "wrote class %s with %d bench%s in %s" % (class_name, benches,
                                                 "" if benches == 1 else "es", d),
        "",
        "The broker (as root it runs as the user mosquitto; stop the system's own first: "
        "systemctl stop mosquitto):",
        "  mosquitto -c %s" % os.path.join(d, "mosquitto.conf"),
        "",
        "Each bench: copy benches/bNN.cred%s to it (bench b01 shown; the others alike):" % (
            " and ca.pem" if tls else ""),
        "  installed:   %s --port 1 %s" % (_messages.PROGRAM, bench),
        "  source tree: %s --program build/linux/bin/kestrova_lph330t_1 %s" % (source, bench),
        "",
        "The teacher (then open the page URL it prints, with its token):",
        "  installed:   %s %s" % (_messages.PROGRAM, teacher),
        "  source tree: %s %s" % (source, teacher),
    ]


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        description="Writes a classroom's broker configuration, password file, ACL, "
                    "certificates and credentials files into DIR, and prints the commands "
                    "for the broker, the benches and the teacher.")
    parser.add_argument("directory", metavar="DIR", help="a new folder for the classroom")
    parser.add_argument("--class", dest="class_name", required=True, metavar="NAME",
                        help="the class's name, in the URL of every bench")
    parser.add_argument("--benches", type=int, required=True, metavar="N",
                        help="the number of benches: users b01 to bNN")
    parser.add_argument("--tls", action="store_true",
                        help="MQTT over TLS (port 8883), with a CA and a certificate made "
                             "here (openssl)")
    parser.add_argument("--host", metavar="NAME",
                        help="the broker's name or address as the benches reach it, and the "
                             "certificate's name (default: this machine's name)")
    parser.add_argument("--bind", metavar="ADDRESS",
                        help="the broker listens on this address only (default: every one)")
    parser.add_argument("--port", type=int, metavar="N",
                        help="the broker's port (default 1883, with --tls 8883)")
    return parser


def command(argv: Sequence[str]) -> int:
    options = _parser().parse_args(argv)
    try:
        classroom.check_name(options.class_name, "the class", "--class")
        if not 1 <= options.benches <= 99:
            raise SetupError("--benches: give 1 to 99")
        port = options.port or (classroom.MQTTS_PORT if options.tls else classroom.MQTT_PORT)
        if not 0 < port < 65536:
            raise SetupError("--port: give 1 to 65535")
        host = options.host or socket.gethostname()
        if not re.match(r"[A-Za-z0-9][A-Za-z0-9.:-]{0,252}\Z", host):
            raise SetupError("--host %r: give a host name or an address" % host)
        lines = setup(options.directory, options.class_name, options.benches, options.tls,
                      host, port, options.bind)
    except (SetupError, classroom.ClassroomError) as error:
        _messages.message(str(error), PROGRAM)
        return 1
    except OSError as error:
        _messages.message("%s: %s" % (error.filename or options.directory,
                                     error.strerror or error), PROGRAM)
        return 1
    sys.stdout.write("\n".join(lines) + "\n")
    return 0
