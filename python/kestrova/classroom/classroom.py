# SPDX-License-Identifier: MIT
"""A classroom of benches through an MQTT broker: each bench's logger
publishes its rows, and one class view subscribes, archives and shows them.

The topics of a bench NAME in a class CLASS:

    kestrova/CLASS/NAME/rows    each row at QoS 1: {"run", "seq", "line"}, the
                                row's CSV line exactly as written to the file
                                (the first also carries the CSV's header line)
    kestrova/CLASS/NAME/state   retained: running, no reading, stopped; the
                                bench's last will says lost
    kestrova/CLASS/NAME/points  retained: the equivalence points found so far
    kestrova/CLASS/NAME/held    retained, from the class view: the last
                                unbroken sequence number it holds of the run

A run is the life of one CSV file: its id is made from the file's first row's
time, and a row's sequence number is its line in the file (1 for the first
row). A logger started again on the same --csv continues the run, so what the
class view holds of it stays, byte for byte, the bench's file.

The CSV file is the source of truth. QoS 1 only proves that the broker took a
row, and a broker killed can lose it; a row is delivered once the class view
holds it. After every connection, whenever the class view's `held` stops
moving while later rows arrive, and when it has stood still a while with rows
out, the bench sends again, from its file, what follows the held number; the
class view drops what it already holds.
"""

from __future__ import annotations

import collections
import csv
import hashlib
import json
import math
import os
import re
import socket
import sys
import threading
import time
import urllib.parse
from typing import TYPE_CHECKING, Any, Callable, Dict, List, NamedTuple, Optional, Tuple

from ..analysis import plot
from ..records import Row

if TYPE_CHECKING:
    from ..web.livestate import Live

#: The broker's ports when a URL gives none.
MQTT_PORT = 1883
MQTTS_PORT = 8883

#: A class's and a bench's name: a topic level, a file name, an HTML text.
NAME_PATTERN = re.compile(r"[A-Za-z0-9][A-Za-z0-9_.-]{0,63}\Z")
#: A run id: the first row's time without its dashes and colons.
RUN_PATTERN = re.compile(r"[0-9]{8}T[0-9]{6}(\.[0-9]{1,6})?([+-][0-9]{4}|Z)?\Z")

#: The longest row message taken; a CSV line of a log is under 200 bytes.
MAX_ROW_MESSAGE = 4096
#: Rows sent past what the class view holds, before the bench waits for it:
#: a class view that is away does not make the bench flood the broker.
SEND_WINDOW = 500
#: Seconds between two sends again on a `held` that does not move.
RESEND_AFTER_S = 1.0
#: Seconds that `held` may stand still, while rows past it are out, before
#: the bench sends them again: for rows that no class view took (none was
#: subscribed when they went), and so no gap will ever show. Doubled at each
#: such send, up to STALL_MAX_S, so benches without a class view stay quiet.
STALL_S = 5.0
STALL_MAX_S = 60.0
#: Seconds that the end of a run waits for the class view to hold its rows.
CLOSE_WAIT_S = 5.0
#: How often the class view publishes what it holds of a bench, at most.
HELD_EVERY_S = 0.1
#: Archive files the class view keeps open at once; a run whose file was
#: closed has it opened again when its rows come. A class's benches each
#: write one run at a time: this is room for all of them, and far below the
#: 1,024 descriptors a process has by default, whatever the archive holds.
ARCHIVE_FILES_OPEN = 64
#: New runs a bench may open in RUN_FLOOD_S seconds: more than a class
#: could (one a second for a minute); the rows of runs beyond them wait,
#: unheld, at the bench, which sends them again later.
RUN_FLOOD = 60
RUN_FLOOD_S = 60.0

#: The bounds of what the driver prints: a pH within ±99.99, millivolts
#: within ±9,999, and a titration's volume from 0 to 1,000 mL. A number
#: beyond them, or one that is not finite, came from no meter; drawn, it
#: would blank the page (a browser takes no NaN in JSON).
PH_LIMIT = 99.99
MV_LIMIT = 9999.0
VOLUME_LIMIT = 1000.0

STATE_RUNNING = "running"
STATE_NO_READING = "no reading"
STATE_STOPPED = "stopped"
STATE_LOST = "lost"


class ClassroomError(ValueError):
    """An option of the classroom that cannot be used (URL, names, files)."""


class Broker(NamedTuple):
    """Where the class meets: mqtt[s]://HOST[:PORT]/CLASS."""

    tls: bool
    host: str
    port: int
    class_name: str

    @property
    def address(self) -> str:
        host = "[%s]" % self.host if ":" in self.host else self.host
        return "%s://%s:%d" % ("mqtts" if self.tls else "mqtt", host, self.port)

    def topic(self, bench: str, kind: str) -> str:
        return "kestrova/%s/%s/%s" % (self.class_name, bench, kind)


def parse_url(text: str) -> Broker:
    parts = urllib.parse.urlsplit(text)
    if parts.scheme not in ("mqtt", "mqtts"):
        raise ClassroomError("%s: give mqtt://HOST[:PORT]/CLASS or mqtts://HOST[:PORT]/CLASS"
                             % text)
    try:
        port = parts.port
    except ValueError:
        raise ClassroomError("%s: the port is not a number from 0 to 65535" % text) from None
    if not parts.hostname:
        raise ClassroomError("%s: no host" % text)
    if parts.username or parts.password:
        raise ClassroomError("%s: give the user and password in a file, with "
                             "--mqtt-credentials, never in the URL" % text)
    if parts.query or parts.fragment:
        raise ClassroomError("%s: a class URL has no query and no fragment" % text)
    class_name = parts.path[1:] if parts.path.startswith("/") else ""
    check_name(class_name, "the class", text)
    tls = parts.scheme == "mqtts"
    return Broker(tls, parts.hostname, port or (MQTTS_PORT if tls else MQTT_PORT), class_name)


def check_name(name: str, what: str, where: str) -> str:
    if not NAME_PATTERN.match(name):
        raise ClassroomError("%s: %s name %r is not 1 to 64 letters, digits, '.', '_' or '-' "
                             "(starting with a letter or a digit)" % (where, what, name))
    return name


def read_credentials(path: str) -> Tuple[str, str]:
    """The user and the password, the first two lines of `path`."""
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError as error:
        raise ClassroomError("--mqtt-credentials %s: %s" % (path, error.strerror or error)
                             ) from None
    except UnicodeDecodeError:
        raise ClassroomError("--mqtt-credentials %s: not UTF-8 text" % path) from None
    lines = [line for line in lines if line.strip()]
    if len(lines) != 2:
        raise ClassroomError("--mqtt-credentials %s: give two lines, the user then the password"
                             % path)
    return lines[0].strip(), lines[1]


def run_id(first_line: bytes) -> str:
    """The id of the run whose first row is `first_line`: its time cell
    without dashes and colons, so that it also names a file anywhere."""
    cells = next(csv.reader([first_line.decode("utf-8")]), [""])
    date, _, clock = (cells[0] if cells else "").partition("T")
    run = "%sT%s" % (date.replace("-", ""), clock.replace(":", ""))
    if not RUN_PATTERN.match(run):
        raise ClassroomError("the first row's time %r names no run" % cells[0][:40])
    return run


def equivalence_points(rows: List[Row]) -> List[Dict[str, float]]:
    """The equivalence points of a run's rows, from the analysis of
    `kestrova-meter-log analyze`: [{"volume", "ph"}]. The bench's published
    points and the class view's tiles both come from here; a point that is
    not a finite number (typed volumes so large that the fit overflows) is
    no point."""
    marks, _ = plot.marks(rows)
    return [{"volume": float(v), "ph": float(p)} for v, p, _label in marks
            if math.isfinite(v) and math.isfinite(p)]


def _no_constant(name: str) -> Any:
    raise ValueError("%s is not a number" % name)


def loads(payload: bytes) -> Any:
    """A message's JSON, without NaN and Infinity, which JSON has not and
    Python's reader takes: ValueError for them."""
    return json.loads(payload, parse_constant=_no_constant)


def unprintable(row: Row) -> Optional[str]:
    """Why a row's numbers are none that the driver prints, else None."""
    for name, value, limit, low in (("pH", row.ph, PH_LIMIT, -PH_LIMIT),
                                    ("mV", row.mv, MV_LIMIT, -MV_LIMIT),
                                    ("volume", row.volume, VOLUME_LIMIT, 0.0)):
        if value is not None and not (math.isfinite(value) and low <= value <= limit):
            return "a %s of %r, which no meter gives" % (name, value)
    if not math.isfinite(row.elapsed):
        return "an elapsed time of %r" % row.elapsed
    return None


def good_point(p: Any) -> bool:
    """Whether a published equivalence point is {"volume", "ph"} of
    numbers that a titration can have."""
    if not isinstance(p, dict):
        return False
    v, ph = p.get("volume"), p.get("ph")
    return (isinstance(v, (int, float)) and isinstance(ph, (int, float))
            and not isinstance(v, bool) and not isinstance(ph, bool)
            and math.isfinite(v) and math.isfinite(ph)
            and 0.0 <= v <= VOLUME_LIMIT and -PH_LIMIT <= ph <= PH_LIMIT)


def parse_line(header: List[str], line: str) -> Optional[Row]:
    """The row of one CSV line, by the names of its header's columns; None
    for a line that is not a row of a log."""
    cells: List[str] = next(csv.reader([line]), [])
    if len(cells) != len(header):
        return None
    named = dict(zip(header, cells))

    def number(name: str) -> Optional[float]:
        text = named.get(name, "")
        if not text:
            return None
        try:
            return float(text)
        except ValueError:
            return None

    elapsed = number("elapsed_s")
    struck = named.get("struck") or None
    return Row(named.get("time", ""), elapsed or 0.0, number("pH"), number("mV"),
               number("volume"), struck)


def make_client(client_id: str, credentials: Optional[Tuple[str, str]], broker: Broker,
                cafile: Optional[str], say: Callable[[str], None]) -> Any:
    """A paho client (MQTT 5, so that a refused publish says so), not yet
    connected."""
    import paho.mqtt.client as mqtt

    class Client(mqtt.Client):  # type: ignore[misc]
        """paho's client, with the reason code of each PUBACK: paho 1.6
        reads it and drops it, and it is the only word of a broker that
        refuses a publish by its ACL."""

        on_refused_publish: Optional[Callable[[int, int], None]] = None
        #: Why the last connection failed: a refused certificate says so.
        connect_error: Optional[BaseException] = None

        def reconnect(self) -> Any:
            try:
                self.connect_error = None
                return super().reconnect()
            except OSError as error:
                self.connect_error = error
                raise

        def _handle_pubackcomp(self, cmd: str) -> Any:
            packet = self._in_packet.get("packet", b"")
            if cmd == "PUBACK" and len(packet) >= 3 and packet[2] >= 0x80:
                mid = (packet[0] << 8) | packet[1]
                if self.on_refused_publish is not None:
                    self.on_refused_publish(mid, packet[2])
            return super()._handle_pubackcomp(cmd)

    client = Client(client_id=client_id, protocol=mqtt.MQTTv5)
    # An error in a callback of ours must not end paho's loop, which is the
    # whole of the publishing: it is told, once, and the loop goes on.
    client.suppress_exceptions = True
    told: set[str] = set()

    def log(client: Any, userdata: Any, level: int, text: str) -> None:
        if level == mqtt.MQTT_LOG_ERR and text.startswith("Caught exception") and text not in told:
            told.add(text)
            say("internal error, the publishing goes on: %s" % text)

    client.on_log = log
    if credentials is not None:
        client.username_pw_set(*credentials)
    if broker.tls:
        client.tls_set(ca_certs=cafile)
    elif cafile:
        raise ClassroomError("--cafile is for mqtts:// only")
    client.reconnect_delay_set(min_delay=1, max_delay=8)
    return client


def certificate_refusal(client: Any, broker: Broker, cafile: Optional[str]) -> Optional[str]:
    """What a failed TLS connection says of the broker's certificate, if
    that was why; else None."""
    import ssl
    error = getattr(client, "connect_error", None)
    if not isinstance(error, ssl.SSLCertVerificationError):
        return None
    where = "the CA in %s" % cafile if cafile else "a CA of the system's certificates"
    # X509_V_ERR_HOSTNAME_MISMATCH; or the check of the name after the
    # handshake, which paho makes itself, without a code.
    if getattr(error, "verify_code", None) == 62 or "match" in str(error):
        return ("the broker at %s: the broker's certificate is for another name than %s"
                % (broker.address, broker.host))
    if getattr(error, "verify_code", None) in (10, 9):
        return ("the broker at %s: the broker's certificate has expired or is not yet valid"
                % broker.address)
    return "the broker at %s: the broker's certificate is not signed by %s" % (
        broker.address, where)


def reason_text(code: Any) -> str:
    """A reason code of paho's (a ReasonCodes of MQTT 5, or a number of its
    own) as words."""
    if isinstance(code, int):
        import paho.mqtt.client as mqtt
        return str(mqtt.error_string(code))
    return str(code)


def failed(reason: Any) -> bool:
    """Whether a CONNACK's reason code says no (0 is success)."""
    return int(getattr(reason, "value", reason)) != 0


def machine() -> str:
    return socket.gethostname() or "unknown"


def client_id(kind: str, name: str, place: str) -> str:
    """A client id that says whose it is: kestrova-KIND-NAME-HOST-HASH, the
    hash of the machine's name and `place` (a CSV file, an archive) making
    it one logger's or view's; started again on the same machine and file,
    it is the same id, and takes its place at the broker."""
    host = machine()
    digest = hashlib.sha256(("%s\0%s" % (host, os.path.abspath(place))).encode()).hexdigest()
    return "kestrova-%s-%s-%s-%s" % (kind, name, re.sub(r"[^A-Za-z0-9.-]", "", host)[:24],
                                     digest[:10])


#: Seconds a client waits for its probe to come back before it takes its
#: topics anyway (a broker whose ACL does not let it read them back).
PROBE_WAIT_S = 3.0

#: The leading class view claims its class again each CLAIM_EVERY_S; a
#: claim not renewed for CLAIM_STALE_S, by the follower's own clock while it
#: is connected, is one whose view is gone (killed while the broker was
#: away, so that no last will cleared it): the follower leads.
CLAIM_EVERY_S = 3.0
CLAIM_STALE_S = 12.0


class CsvTail:
    """The rows of the bench's CSV file as the logger wrote them: their
    lines, read back from the file, and where each starts. The file is the
    source of truth, so what is sent again comes from it too."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.header = b""
        self.starts: List[int] = []  # of the rows, in the file
        self.stops: List[int] = []  # where each row's line ends, its line end included
        self.end = 0  # of the last whole line read
        self._fd = os.open(path, os.O_RDONLY | getattr(os, "O_BINARY", 0))
        self._seek = threading.Lock()

    def _read_at(self, size: int, offset: int) -> bytes:
        if sys.platform == "win32":
            # Windows has no pread: a seek and a read, which two threads
            # (the publisher's and the broker's asking again) must not mix.
            with self._seek:
                os.lseek(self._fd, offset, os.SEEK_SET)
                return os.read(self._fd, size)
        return os.pread(self._fd, size, offset)

    def refresh(self) -> int:
        """Reads the lines written since; the number of rows."""
        size = os.fstat(self._fd).st_size
        if size < self.end:
            # Cut back (a write that failed part way): read it again.
            self.header, self.starts, self.stops, self.end = b"", [], [], 0
        while self.end < size:
            data = self._read_at(min(size - self.end, 1 << 20), self.end)
            if not data:
                break
            last = data.rfind(b"\n")
            if last < 0:
                break  # a line in the middle of being written
            pos = 0
            while pos <= last:
                stop = data.index(b"\n", pos) + 1
                if not self.header and self.end + pos == 0:
                    self.header = data[:stop]
                elif data[pos:stop].strip(b" \t\r\n"):
                    # A blank line (a file edited before the logger went on
                    # with it) is no row: the view is sent rows only.
                    self.starts.append(self.end + pos)
                    self.stops.append(self.end + stop)
                pos = stop
            self.end += last + 1
        return len(self.starts)

    def line(self, seq: int) -> bytes:
        """Row `seq` (from 1) as it is in the file."""
        start = self.starts[seq - 1]
        return self._read_at(self.stops[seq - 1] - start, start)

    def close(self) -> None:
        os.close(self._fd)


class Publisher:
    """The bench's side: publishes each row that the logger has written to
    its CSV file, the run's state and its equivalence points.

    The logger's thread only tells it that a row is in the file (row_written)
    or that the state changed; reading the file back, the network and the
    analysis are on threads of their own (paho's loop, and this one), so a
    broker that is away or slow never delays a reading or the CSV."""

    def __init__(self, broker: Broker, bench: str, csv_path: str,
                 credentials: Optional[Tuple[str, str]], cafile: Optional[str],
                 say: Callable[[str], None]) -> None:
        self.broker = broker
        self.bench = bench
        self.say = say
        self.user = credentials[0] if credentials else None
        self.tail = CsvTail(csv_path)
        self._tail_lock = threading.Lock()
        self.lock = threading.Condition()
        self.run: Optional[str] = None
        self.next_seq = 1
        self.held = 0
        self._held_seen = False
        self._rewound_at = 0.0
        self._held_moved_at = time.monotonic()
        self._stall = STALL_S
        self.connected = False
        self._ever_connected = False
        self._away_said = False
        self._refusals_said: set[str] = set()
        self._state = STATE_RUNNING
        self._state_sent: Optional[str] = None
        self._rows: List[Row] = []
        self._points: Optional[List[Dict[str, float]]] = None
        self._points_sent: Optional[List[Dict[str, float]]] = None
        self._analyse = False
        self._closing = False
        self.cafile = cafile
        self.owner = client_id(broker.class_name, bench, csv_path)
        # Whether this logger holds the bench's topics: not until its probe
        # came back after the retained state, which tells whether another
        # logger (another machine or file) is publishing as this bench.
        self._claimed = False
        self._probe_at = 0.0
        self._other: Optional[Dict[str, Any]] = None  # another logger's live state
        # Since when this one waits for that other logger to answer its
        # probe: a state left by a logger that is gone (killed while the
        # broker was away, so that no last will said "lost") gets none.
        self._answer_wait_at: Optional[float] = None
        self.duplicate = False
        self._duplicates_said: set[str] = set()
        self.client = make_client(self.owner, credentials, broker, cafile, say)
        self.client.on_refused_publish = self._on_refused_publish
        self.client.on_connect = self._on_connect
        self.client.on_connect_fail = self._on_connect_fail
        self.client.on_disconnect = self._on_disconnect
        self.client.on_message = self._on_message
        self.client.will_set(broker.topic(bench, "state"), self._state_json(STATE_LOST), 1, True)
        self.client.max_queued_messages_set(4 * SEND_WINDOW)
        self.tail.refresh()
        self._note_run()
        self.client.connect_async(broker.host, broker.port, keepalive=10)
        self.client.loop_start()
        self._thread = threading.Thread(target=self._work, name="publish", daemon=True)
        self._thread.start()

    # The logger's side: each call only takes a lock for an instant.

    def row_written(self, row: Row) -> None:
        with self.lock:
            if row.struck is None:  # a strike row is no reading
                self._state = (STATE_NO_READING if row.ph is None and row.mv is None
                               else STATE_RUNNING)
            if row.volume is not None or row.struck is not None:
                self._rows.append(row)
                self._analyse = True
            self.lock.notify()

    def close(self, wait: bool = True) -> None:
        """The end of the run: the state says stopped, and the rows not yet
        held by the class view are given CLOSE_WAIT_S to get there (those
        that do not are sent by the next run on the same file)."""
        with self._tail_lock:
            total = self.tail.refresh()
            self._note_run()
        with self.lock:
            self._state = STATE_STOPPED
            self.lock.notify()
            deadline = time.monotonic() + (CLOSE_WAIT_S if wait else 0.0)
            while self.connected and self.held < total and time.monotonic() < deadline:
                self.lock.wait(0.05)
            self._closing = True
            self.lock.notify()
        self._thread.join(2)
        if self.connected:
            # Sent before the DISCONNECT, which goes after what is queued.
            info = self.client.publish(self.broker.topic(self.bench, "state"),
                                       self._state_json(self._state), 1, True)
            try:
                info.wait_for_publish(2)
            except (RuntimeError, ValueError):
                pass
        self.client.disconnect()
        self.client.loop_stop()
        self.tail.close()
        if self.held < len(self.tail.starts) and self.run is not None:
            self.say("%d row%s of %s not yet held by the class view; they are sent when "
                     "a logger runs again on this file" % (
                         len(self.tail.starts) - self.held,
                         "" if len(self.tail.starts) - self.held == 1 else "s", self.tail.path))

    # The network's side (paho's thread).

    def _state_json(self, state: str) -> bytes:
        return json.dumps({"run": self.run, "state": state, "bench": self.bench,
                           "time": time.time(), "owner": self.owner, "host": machine(),
                           "csv": os.path.abspath(self.tail.path)[-1024:]}).encode()

    def _whose(self, data: Dict[str, Any]) -> str:
        return "on %s, file %s" % (str(data.get("host"))[:64], str(data.get("csv"))[:200])

    def _on_connect(self, client: Any, userdata: Any, flags: Any, reason: Any,
                    properties: Any = None) -> None:
        if failed(reason):
            self._refused("the broker at %s refused %s: %s; logging goes on locally" % (
                self.broker.address, "the user %r" % self.user if self.user else
                "a connection without a user", reason_text(reason)))
            return
        client.subscribe(self.broker.topic(self.bench, "held"), 1)
        client.subscribe(self.broker.topic(self.bench, "state"), 1)
        with self.lock:
            if not self._claimed:
                # Comes back after the retained state: then it is known
                # whether another logger publishes as this bench.
                self._probe_at = time.monotonic()
                client.publish(self.broker.topic(self.bench, "state"),
                               json.dumps({"probe": self.owner}), 1)
            self.connected = True
            # Everything after what the class view holds, again: the broker
            # may have lost what it took before.
            self.next_seq = self.held + 1
            self._rewound_at = self._held_moved_at = time.monotonic()
            self._state_sent = None
            self._points_sent = None
            self.lock.notify()
        if self._away_said or not self._ever_connected:
            self.say("publishing to %s as bench %s%s" % (
                self.broker.address + "/" + self.broker.class_name, self.bench,
                ", connected again" if self._away_said else ""))
        self._ever_connected = True
        self._away_said = False

    def _on_connect_fail(self, client: Any, userdata: Any) -> None:
        refusal = certificate_refusal(client, self.broker, self.cafile)
        if refusal is not None:
            self._refused(refusal + "; logging goes on locally")
            return
        self._away("cannot connect")

    def _on_disconnect(self, client: Any, userdata: Any, reason: Any,
                       properties: Any = None) -> None:
        with self.lock:
            self.connected = False
            if self._closing:
                return
        self._away("the connection was closed (%s)" % reason_text(reason))

    def _away(self, why: str) -> None:
        if self._refusals_said and not self._ever_connected:
            return  # refused, and said so: not away
        if not self._away_said:
            self._away_said = True
            self.say("the broker at %s is away: %s; the rows stay in %s and are sent when it "
                     "is back" % (self.broker.address, why, self.tail.path))

    def _refused(self, text: str) -> None:
        if text not in self._refusals_said:
            self._refusals_said.add(text)
            self.say(text)

    def _on_refused_publish(self, mid: int, code: int) -> None:
        self._refused("the broker at %s refuses bench %s's topics to %s (reason %d); logging "
                      "goes on locally" % (self.broker.address, self.bench,
                                           "user %r" % self.user if self.user else "no user",
                                           code))

    def _on_state(self, data: Any) -> None:
        if not isinstance(data, dict):
            return
        with self.lock:
            if data.get("probe") == self.owner and not self._claimed:
                if self._other is None:
                    self._claimed = True
                    self.lock.notify_all()
                    return
                if self._answer_wait_at is None:
                    self._answer_wait_at = time.monotonic()
            elif (data.get("probe") not in (None, self.owner) and self._claimed
                    and not self.duplicate and self.connected):
                # Another logger asks whether this bench's logger lives.
                self.client.publish(self.broker.topic(self.bench, "state"), json.dumps(
                    {"alive": self.owner, "to": str(data.get("probe"))[:200]}), 1)
            elif (data.get("alive") not in (None, self.owner) and self._other is not None
                    and data.get("alive") == self._other.get("owner")
                    and data.get("to") == self.owner and not self._claimed
                    and not self.duplicate):
                other = self._other
                self.duplicate = True
                self._closing_topics()
                self.client.publish(self.broker.topic(self.bench, "state"), json.dumps(
                    {"duplicate": self.owner, "host": machine(),
                     "csv": os.path.abspath(self.tail.path)}), 1)
                self._refused("bench %s is already published by another logger (%s); this one "
                              "publishes nothing, and logging goes on locally" % (
                                  self.bench, self._whose(other)))
            elif data.get("duplicate") not in (None, self.owner) and self._claimed:
                # Said for the first few only: the bench's own topic is its
                # user's to write, and says nothing more with each new id.
                key = str(data.get("duplicate"))
                if key not in self._duplicates_said and len(self._duplicates_said) < 4:
                    self._duplicates_said.add(key)
                    self.say("another logger (%s) tried to publish as bench %s, and was "
                             "refused; check the credentials files of the benches" % (
                                 self._whose(data), self.bench))
            elif data.get("owner") not in (None, self.owner) and not self._claimed:
                self._other = (data if data.get("state") in (STATE_RUNNING, STATE_NO_READING)
                               else None)
            elif data.get("owner") not in (None, self.owner) and "state" in data:
                if data.get("state") in (STATE_RUNNING, STATE_NO_READING) and str(
                        data.get("owner")) < self.owner:
                    # Two that took the bench at the same moment: the one of
                    # the lower id keeps it.
                    self._other, self._claimed = data, False
                    self._answer_wait_at = time.monotonic()
                    self.client.publish(self.broker.topic(self.bench, "state"),
                                        json.dumps({"probe": self.owner}), 1)
                    return
                # Another's state over this one's (a duplicate's last will,
                # or the other of a tie that yields): this one's again.
                self._state_sent = None
                self.lock.notify_all()

    def _closing_topics(self) -> None:
        """A duplicate's end: nothing more goes, and no last will."""
        self._closing = True
        self.connected = False
        self.lock.notify_all()

    def _on_message(self, client: Any, userdata: Any, message: Any) -> None:
        if message.topic.endswith("/state"):
            try:
                self._on_state(loads(message.payload))
            except ValueError:
                pass
            return
        try:
            data = json.loads(message.payload)
            run = data["run"]
            held = int(data["seq"])
        except (ValueError, KeyError, TypeError):
            return
        with self.lock:
            if run != self.run or held < 0:
                return
            now = time.monotonic()
            if held < self.held or (self._held_seen and held == self.held
                                    and self.next_seq > held + 1
                                    and now - self._rewound_at >= RESEND_AFTER_S):
                # The class view lost rows (it went back), or it holds no more
                # while later rows reach it: a gap, filled from the file.
                self.next_seq = held + 1
                self._rewound_at = now
            elif held >= self.next_seq:
                # It holds more than was sent in this connection (the logger
                # started again on its file): those go no more.
                self.next_seq = held + 1
            if held > self.held:
                self._held_moved_at = now
                self._stall = STALL_S
            self.held = held
            self._held_seen = True
            self.lock.notify_all()

    # This thread: the file read back, the publishing, the analysis.

    def _note_run(self) -> None:
        if self.run is None and self.tail.starts:
            self.run = run_id(self.tail.line(1))

    def _work(self) -> None:
        while True:
            with self.lock:
                self.lock.wait(0.5)
                if self._closing:
                    return
                analyse = self._analyse
                self._analyse = False
                rows = list(self._rows) if analyse else []
            if analyse:
                try:
                    points = equivalence_points(rows)
                except Exception:  # the points wait for a later row
                    points = []
                with self.lock:
                    self._points = points
            try:
                self._send()
            except OSError as error:
                self._refused("%s: cannot read it back: %s; publishing has stopped" % (
                    self.tail.path, error.strerror or error))
                return

    def _send(self) -> None:
        with self._tail_lock:
            total = self.tail.refresh()
            self._note_run()
        with self.lock:
            if not self.connected:
                return
            now = time.monotonic()
            if self.duplicate:
                return
            if not self._claimed:
                if self._answer_wait_at is not None:
                    if now - self._answer_wait_at < PROBE_WAIT_S:
                        return
                    assert self._other is not None
                    self.say("bench %s: the logger that published it last (%s) does not "
                             "answer; this one takes its place" % (
                                 self.bench, self._whose(self._other)))
                    self._other = None
                elif now - self._probe_at < PROBE_WAIT_S:
                    return
                self._answer_wait_at = None
                self._claimed = True  # a broker that does not send it back
            if self.next_seq == self.held + 1:
                # Nothing out: the wait for `held` starts with what goes now.
                self._held_moved_at = now
            elif (now - self._held_moved_at >= self._stall
                    and now - self._rewound_at >= self._stall):
                self.next_seq = self.held + 1
                self._rewound_at = self._held_moved_at = now
                self._stall = min(2 * self._stall, STALL_MAX_S)
            last = min(total, self.held + SEND_WINDOW) if self.run is not None else 0
            first = self.next_seq
            self.next_seq = max(self.next_seq, last + 1)
            state = self._state if self._state != self._state_sent else None
            self._state_sent = self._state
            points = self._points if self._points != self._points_sent else None
            self._points_sent = self._points
        for seq in range(first, last + 1):
            with self._tail_lock:
                line = self.tail.line(seq)
            message: Dict[str, Any] = {"run": self.run, "seq": seq,
                                       "line": line.decode("utf-8")}
            if seq == 1:
                message["header"] = self.tail.header.decode("utf-8")
            self.client.publish(self.broker.topic(self.bench, "rows"),
                                json.dumps(message, separators=(",", ":")), 1)
        if state is not None:
            self.client.publish(self.broker.topic(self.bench, "state"), self._state_json(state),
                                1, True)
        if points is not None:
            self.client.publish(self.broker.topic(self.bench, "points"), json.dumps(
                {"run": self.run, "points": points}), 1, True)


class RunData:
    """What the class view holds of one run of one bench: its rows as the
    bench's own live page keeps them (kestrova.web.livestate.Live), so that the
    bench's full view is that page, with the same curve, derivative and
    points."""

    def __init__(self, bench: str, run: str) -> None:
        self.bench = bench
        self.run = run
        self.header: Optional[List[str]] = None
        self.held = 0
        self.live: Optional[Live] = None  # made with the first row: by volume or by time
        self.rows: List[Row] = []  # with a volume or a strike: for the analysis
        self.points: List[Dict[str, float]] = []
        self.archive_path: Optional[str] = None
        self.archive_size = 0  # the bytes of its file, up to the last whole line
        self.latest: Optional[Row] = None
        #: When its latest row came to the view, by the view's own clock
        #: (for a run taken from the archive, its file's modification time):
        #: which run was written to last, whatever the time zones of their
        #: ids and however wrong the bench PC's clock is.
        self.arrived_at: Optional[float] = None
        self.refusal: Optional[str] = None  # why the last line added was not drawn

    def add(self, line: str) -> Optional[Row]:
        row = parse_line(self.header or [], line.rstrip("\n")) if self.header else None
        if row is None:
            return None
        if self.live is None:
            from ..web.httpserve import chart_file
            from ..web.livestate import Live
            self.live = Live(row.volume is not None, self.archive_path, chart_file())
        why = unprintable(row)
        if why is not None:
            # Archived as the bench wrote it, but neither drawn nor analysed.
            self.refusal = why
            return None
        try:
            self.live.add_row(row)
        except ValueError:
            return None  # a time that is no time: archived, not drawn
        if row.struck is None:
            # A strike row is no reading: a tile shows the latest reading's
            # values whatever rows follow it.
            self.latest = row
        if row.volume is not None or row.struck is not None:
            self.rows.append(row)
        return row

    def show_state(self, state: str) -> None:
        """The bench's state of this run in its full view, as in its tile.
        Stopped ends the run's Live (its event stream answers 410, as the
        live page's does once its run has ended). Lost does not: the will
        that says it comes when the logger's connection drops, and the same
        logger connects again and sends the rest of the run, or a logger
        started again on the file goes on with it; an ended Live takes no
        stream again, so lost only marks the run, until the bench is back.
        A run that goes on after its end (a logger started again on its
        file) is shown running again, with the rows it has."""
        if self.live is None:
            return
        if state == STATE_STOPPED:
            if self.live.ended is None:
                self.live.end("the run has ended")
            return
        self.live.reopen()
        self.live.mark_lost(state == STATE_LOST)

    def later_than(self, other: Optional["RunData"]) -> bool:
        """Whether its latest row came after `other`'s, by the view's clock."""
        return (other is None or other.arrived_at is None
                or (self.arrived_at is not None and self.arrived_at >= other.arrived_at))

    @property
    def count(self) -> int:
        return len(self.live.columns) if self.live is not None else 0


class BenchData:
    """A bench as the class view sees it: its runs, the latest first shown."""

    def __init__(self, name: str) -> None:
        self.name = name
        self.runs: Dict[str, RunData] = {}
        self.current: Optional[RunData] = None
        self.state = "unknown"
        self.state_run: Optional[str] = None
        self.published_points: List[Dict[str, float]] = []
        self.held_due = False  # the held number of every run to publish
        self.due_runs: set[str] = set()  # the runs whose held number to publish
        self.gap_said_at = 0.0
        self.analyse_due = False
        self.new_runs: List[float] = []  # when its latest runs came
        self.flood_said = False


class ClassView:
    """The teacher's side: subscribes to every bench of the class, keeps
    their rows, writes each run to the archive (DIR/NAME/RUN.csv, the CSV's
    header line and then exactly the run's lines of the bench's file), and
    publishes what it holds so that the benches send the rest.

    `listen(event, data)` functions hear of each row, state and points taken,
    for the page; they are called on paho's thread and must not wait."""

    def __init__(self, broker: Broker, credentials: Optional[Tuple[str, str]],
                 cafile: Optional[str], archive: Optional[str],
                 say: Callable[[str], None]) -> None:
        self.broker = broker
        self.say = say
        self.archive = archive
        self.lock = threading.RLock()
        self.benches: Dict[str, BenchData] = {}
        self.listeners: List[Callable[[str, Dict[str, Any]], None]] = []
        self.connected = False
        self._away_said = False
        self._closing = threading.Event()
        self.refused: Optional[str] = None
        self._refused_benches: set[str] = set()
        #: The archive files open, the least recently written to first.
        self._files: "collections.OrderedDict[str, int]" = collections.OrderedDict()
        #: What a failed write said, and its file, until that file is written.
        self._disk_full: Optional[Tuple[str, Optional[str]]] = None
        #: The latest arrival noted: a row that comes is later than any
        #: before it, even if the view's clock was set back meanwhile.
        self._last_arrival = 0.0
        if archive is not None:
            self._load_archive(archive)
        self.owner = client_id("class", broker.class_name, archive or "")
        # One class, one view: the first holds the class (a retained claim
        # on VIEW_TOPIC); another comes as a follower, which archives and
        # shows, but never publishes `held`, which would tell the benches
        # that rows were delivered that the first view may not hold. None
        # until its probe came back after the claim.
        self.lead: Optional[bool] = None
        self._probe_at = 0.0
        self._other_view: Optional[Dict[str, Any]] = None
        self._claim_seen_at = 0.0  # when the other's claim last came (monotonic)
        self._claimed_at = 0.0  # when this one last claimed the class
        self._followers_said: set[str] = set()
        self.client = make_client(self.owner, credentials, broker, cafile, say)
        self.client.will_set(self._view_topic(), b"", 1, True)
        self.client.on_connect = self._on_connect
        self.client.on_connect_fail = lambda c, u: self._connect_failed(c, cafile)
        self.client.on_disconnect = self._on_disconnect
        self.client.on_message = self._on_message
        self.client.on_refused_publish = self._on_refused_publish
        from paho.mqtt.properties import Properties
        from paho.mqtt.packettypes import PacketTypes
        properties = Properties(PacketTypes.CONNECT)
        # A session that outlives a short absence of the view: the broker
        # keeps its rows for it meanwhile.
        properties.SessionExpiryInterval = 3600
        self.client.connect_async(broker.host, broker.port, keepalive=10, clean_start=False,
                                  properties=properties)
        self.client.loop_start()
        self._threads = [threading.Thread(target=self._publish_held, name="held", daemon=True),
                         threading.Thread(target=self._analyse, name="analysis", daemon=True)]
        for t in self._threads:
            t.start()

    # The archive.

    def _load_archive(self, directory: str) -> None:
        os.makedirs(directory, exist_ok=True)
        for bench in sorted(os.listdir(directory)):
            folder = os.path.join(directory, bench)
            if not NAME_PATTERN.match(bench) or not os.path.isdir(folder):
                continue
            for name in sorted(os.listdir(folder)):
                run = name[:-4] if name.endswith(".csv") else ""
                if not RUN_PATTERN.match(run):
                    continue
                data = self._run(bench, run)
                self._load_run(data)
                self._last_arrival = max(self._last_arrival, data.arrived_at or 0.0)
                b = self.benches[bench]
                if b.current is not data and data.later_than(b.current):
                    b.current = data

    def _load_run(self, data: RunData) -> None:
        """Takes what the run's archive file already holds. No file stays
        open: an archive of any number of runs is taken whole."""
        if self.archive is None or data.archive_path is not None:
            return
        folder = os.path.join(self.archive, data.bench)
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, data.run + ".csv")
        try:
            with open(path, "rb") as f:
                content = f.read()
        except FileNotFoundError:
            content = b""
        whole = content.rfind(b"\n") + 1
        if whole < len(content):
            # A line cut by a view that was killed while writing it: it
            # comes again from the bench.
            os.truncate(path, whole)
            content = content[:whole]
        lines = content.decode("utf-8", errors="replace").splitlines(keepends=True)
        data.archive_path, data.archive_size = path, whole
        if lines:
            data.arrived_at = os.stat(path).st_mtime
            data.header = next(csv.reader([lines[0].rstrip("\n")]), [])
            # Rows only: a blank line (an archive opened in an editor) would
            # count as a row held, and the bench's next row as one held already.
            rows = [line for line in lines[1:] if line.strip(" \t\r\n")]
            for line in rows:
                data.add(line)
            data.held = len(rows)

    def _append(self, data: RunData, text: bytes) -> bool:
        """Appends whole lines to the run's archive file: all of them, or,
        when the write fails (a full disk), none, the file cut back to its
        last whole line, so that the bench's sending again makes it whole.
        Whether they were written; a failure is said once, until a write
        succeeds, which is said too."""
        if data.archive_path is None:
            return True
        fd = self._files.pop(data.archive_path, None)
        try:
            if fd is None:
                fd = os.open(data.archive_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND
                             | getattr(os, "O_BINARY", 0), 0o644)
            self._files[data.archive_path] = fd
            while len(self._files) > ARCHIVE_FILES_OPEN:
                os.close(self._files.popitem(last=False)[1])
            try:
                _write_all(fd, text)
            except OSError:
                # What fitted of the lines goes: the rest would come after it.
                os.ftruncate(fd, data.archive_size)
                raise
        except OSError as error:
            self._cannot_write(error, data.archive_path)
            return False
        data.archive_size += len(text)
        if self._disk_full is not None and self._disk_full[1] in (data.archive_path, None):
            # The write that failed, now through: there is room again (other
            # files may take a line meanwhile in the room left in their last
            # block, which is not room on the disk).
            self._disk_full = None
            self.say("the archive is written again (%s)" % self.archive)
        return True

    def _cannot_write(self, error: OSError, path: Optional[str] = None) -> None:
        if self._disk_full is None:
            self._disk_full = (error.strerror or str(error), path)
            self.say("the archive cannot be written (%s: %s); the rows wait at the benches, "
                     "which send them again, until it can" % (self.archive, self._disk_full[0]))

    def _new_run_allowed(self, bench: str) -> bool:
        """Whether bench may open one more run now: not more than a class
        could, so that hand-made run ids cannot fill the view."""
        b = self.benches.get(bench) or self.benches.setdefault(bench, BenchData(bench))
        now = time.monotonic()
        b.new_runs = [t for t in b.new_runs if now - t < RUN_FLOOD_S]
        if len(b.new_runs) >= RUN_FLOOD:
            if not b.flood_said:
                b.flood_said = True
                self.say("bench %s opens runs faster than a class can (%d in %d s); its new "
                         "runs wait" % (bench, len(b.new_runs), RUN_FLOOD_S))
            return False
        b.new_runs.append(now)
        return True

    def _run(self, bench: str, run: str) -> RunData:
        b = self.benches.get(bench)
        if b is None:
            b = self.benches[bench] = BenchData(bench)
        data = b.runs.get(run)
        if data is None:
            data = b.runs[run] = RunData(bench, run)
        if b.current is None:
            b.current = data
        return data

    # paho's thread.

    def _on_connect(self, client: Any, userdata: Any, flags: Any, reason: Any,
                    properties: Any = None) -> None:
        if failed(reason):
            text = "the broker at %s refused the class view: %s" % (self.broker.address,
                                                                     reason_text(reason))
            if text != self.refused:
                self.refused = text
                self.say(text)
            return
        self.refused = None
        client.subscribe(self._view_topic() + "/#", 1)
        # The other view's claim is looked at afresh from this connection:
        # it could not be renewed while this one was away.
        self._claim_seen_at = time.monotonic()
        if self.lead is None:
            self._probe_at = time.monotonic()
            client.publish(self._view_topic() + "/probe", json.dumps({"probe": self.owner}), 1)
        elif self.lead:
            self._claim()
        for kind in ("rows", "state", "points"):
            client.subscribe(self.broker.topic("+", kind), 1)
        with self.lock:
            self.connected = True
            for b in self.benches.values():
                b.held_due = True
        self.say("%s to %s, class %s" % ("connected again" if self._away_said else "subscribed",
                                         self.broker.address, self.broker.class_name))
        self._away_said = False

    def _connect_failed(self, client: Any, cafile: Optional[str]) -> None:
        refusal = certificate_refusal(client, self.broker, cafile)
        if refusal is None:
            self._away("cannot connect")
        elif refusal != self.refused:
            self.refused = refusal
            self.say(refusal)

    def _on_disconnect(self, client: Any, userdata: Any, reason: Any,
                       properties: Any = None) -> None:
        self.connected = False
        if not self._closing.is_set():
            self._away("the connection was closed (%s)" % reason_text(reason))

    def _away(self, why: str) -> None:
        if self.refused is not None:
            return  # refused, and said so: not away
        if not self._away_said:
            self._away_said = True
            self.say("the broker at %s is away: %s; waiting for it" % (self.broker.address, why))

    def _on_refused_publish(self, mid: int, code: int) -> None:
        text = "the broker at %s refuses the class view's publishing (reason %d)" % (
            self.broker.address, code)
        if text != self.refused:
            self.refused = text
            self.say(text)

    def _view_topic(self) -> str:
        # Not a bench's: a bench's name starts with a letter or a digit.
        return "kestrova/%s/_view" % self.broker.class_name

    def _whose(self, data: Dict[str, Any]) -> str:
        return "on %s, archive %s" % (str(data.get("host"))[:64], str(data.get("archive"))[:200])

    def _claim(self) -> None:
        # "time" makes each renewal a message of its own; only its coming
        # counts, so the clocks of two PCs never need agree.
        self._claimed_at = time.monotonic()
        self.client.publish(self._view_topic(), json.dumps(
            {"owner": self.owner, "host": machine(), "archive": self.archive,
             "time": time.time()}), 1, True)

    def _take_over(self, why: str) -> None:
        """A follower whose lead is gone leads the class."""
        gone = self._other_view
        self._other_view = None
        self.say("class %s: the class view this one followed (%s) %s; this one leads it now"
                 % (self.broker.class_name, self._whose(gone or {}), why))
        self._decide(True)

    def _decide(self, lead: bool) -> None:
        self.lead = lead
        if lead:
            self._claim()
            with self.lock:
                for b in self.benches.values():
                    b.held_due = True
            return
        assert self._other_view is not None
        self.say("class %s already has a class view (%s); this one follows it, read-only: it "
                 "archives and shows the benches, and never tells them what it holds"
                 % (self.broker.class_name, self._whose(self._other_view)))
        self.client.publish(self._view_topic() + "/probe", json.dumps(
            {"follower": self.owner, "host": machine(), "archive": self.archive}), 1)

    def _on_view_message(self, topic: str, payload: bytes) -> None:
        if self._closing.is_set():
            return  # its own claim cleared as it ends: not to be taken again
        try:
            data = loads(payload) if payload else {}
        except ValueError:
            return
        if not isinstance(data, dict):
            return
        if topic == self._view_topic():
            owner = data.get("owner")
            if owner not in (None, self.owner):
                self._claim_seen_at = time.monotonic()
            if self.lead is None:
                self._other_view = data if owner not in (None, self.owner) else None
            elif self.lead is False and owner is None:
                self._take_over("has ended")
            elif self.lead is False and owner not in (None, self.owner):
                self._other_view = data
            elif self.lead and owner is None:
                self._claim()  # cleared by a follower's last will: this one's again
            elif self.lead and owner != self.owner and str(owner) < self.owner:
                # Two that took the class at the same moment: the one of the
                # lower id keeps it.
                self._other_view = data
                self._decide(False)
            elif self.lead and owner != self.owner:
                self._claim()
        elif data.get("probe") == self.owner and self.lead is None:
            self._decide(self._other_view is None)
        elif data.get("follower") not in (None, self.owner) and self.lead:
            key = str(data.get("follower"))
            if key not in self._followers_said:
                self._followers_said.add(key)
                self.say("another class view of class %s (%s) follows this one, read-only"
                         % (self.broker.class_name, self._whose(data)))

    def _on_message(self, client: Any, userdata: Any, message: Any) -> None:
        if message.topic.startswith(self._view_topic()):
            self._on_view_message(message.topic, message.payload)
            return
        levels = message.topic.split("/")
        if (len(levels) != 4 or levels[1] != self.broker.class_name
                or not NAME_PATTERN.match(levels[2]) or len(message.payload) > MAX_ROW_MESSAGE):
            return
        bench, kind = levels[2], levels[3]
        try:
            data = loads(message.payload)
        except ValueError as error:
            if "is not a number" in str(error):
                self._refuse(bench, "a %s message with %s" % (kind, error))
            return
        if not isinstance(data, dict):
            return
        try:
            if kind == "rows":
                self._take_row(bench, data)
            elif kind == "state":
                self._take_state(bench, data)
            elif kind == "points":
                self._take_points(bench, data)
        except OSError as error:
            with self.lock:
                self._cannot_write(error)

    def _take_row(self, bench: str, message: Dict[str, Any]) -> None:
        run, seq, line = message.get("run"), message.get("seq"), message.get("line")
        if (not isinstance(run, str) or not RUN_PATTERN.match(run) or not isinstance(seq, int)
                or seq < 1 or not isinstance(line, str) or not line.endswith("\n")
                or line.count("\n") != 1):
            return
        header = message.get("header")
        with self.lock:
            b0 = self.benches.get(bench)
            if (b0 is None or run not in b0.runs) and not self._new_run_allowed(bench):
                return
            data = self._run(bench, run)
            self._load_run(data)
            b = self.benches[bench]
            if seq <= data.held:
                # Held already: sent again after a reconnection, or by a
                # logger started again on this run's file, which learns
                # from the held number of its run where to go on.
                b.due_runs.add(run)
                return
            if seq > data.held + 1 or (seq == 1 and not (
                    isinstance(header, str) and header.endswith("\n")
                    and header.count("\n") == 1)):
                # A gap: the bench sends from the held number again.
                now = time.monotonic()
                if now - b.gap_said_at >= RESEND_AFTER_S:
                    b.gap_said_at = now
                    b.due_runs.add(run)
                return
            text = line.encode("utf-8")
            if seq == 1:
                assert isinstance(header, str)
                text = header.encode("utf-8") + text
            if not self._append(data, text):
                return  # not held: the bench sends it again
            if seq == 1:
                assert isinstance(header, str)
                data.header = next(csv.reader([header.rstrip("\n")]), [])
            data.held = seq
            b.due_runs.add(run)
            live_before = data.live
            self._last_arrival = data.arrived_at = max(time.time(), self._last_arrival)
            row = data.add(line)
            if data.refusal is not None:
                self._refuse(bench, "row %d of run %s has %s; it is archived, not drawn"
                             % (seq, run, data.refusal))
                data.refusal = None
            if b.current is not data and row is not None and data.later_than(b.current):
                # The tile shows the run written to last (a run id is a
                # local time: its order is not the clock's across zones).
                b.current = data
                b.analyse_due = True
            if (row is not None and data is b.current
                    and (row.volume is not None or row.struck is not None)):
                b.analyse_due = True
            if live_before is None and data.live is not None and b.state_run == run:
                # The state came before the run's first row: no Live to show
                # it in until now.
                data.show_state(b.state)
            event = {"bench": bench, "run": run, "seq": seq, "received": time.time(),
                     "tile": data is b.current}
            if row is not None:
                # struck: a strike row, which is no reading for a tile.
                event.update(time=row.time, elapsed=round(row.elapsed, 3), ph=row.ph, mv=row.mv,
                             volume=row.volume, i=data.count - 1, struck=row.struck)
            self._tell("row", event)

    def _take_state(self, bench: str, message: Dict[str, Any]) -> None:
        state = message.get("state")
        if state not in (STATE_RUNNING, STATE_NO_READING, STATE_STOPPED, STATE_LOST):
            return
        run = message.get("run")
        with self.lock:
            b = self.benches.get(bench) or self.benches.setdefault(bench, BenchData(bench))
            b.state = str(state)
            b.state_run = run if isinstance(run, str) and RUN_PATTERN.match(run) else None
            data = b.runs.get(b.state_run) if b.state_run is not None else None
            if data is not None:
                data.show_state(b.state)
            elif b.state == STATE_LOST and b.current is not None and b.current.live is not None:
                # Lost, of no run: the last will of a logger whose file had
                # no row when it started, most likely that of the run shown.
                # (A logger with rows names its run in every other state,
                # its coming back included.)
                b.current.live.mark_lost(True)
            self._tell("state", {"bench": bench, "state": b.state, "run": b.state_run})

    def _take_points(self, bench: str, message: Dict[str, Any]) -> None:
        points = message.get("points")
        if not isinstance(points, list):
            return
        clean = [{"volume": float(p["volume"]), "ph": float(p["ph"])} for p in points[:16]
                 if good_point(p)]
        if len(clean) < len(points[:16]):
            self._refuse(bench, "a points message with a point that is no titration's")
        with self.lock:
            b = self.benches.get(bench) or self.benches.setdefault(bench, BenchData(bench))
            b.published_points = clean

    def _refuse(self, bench: str, what: str) -> None:
        """One line, once a bench, for numbers that are not a meter's."""
        if bench not in self._refused_benches:
            self._refused_benches.add(bench)
            self.say("bench %s: refused %s (said once a bench)" % (bench, what))

    def _tell(self, event: str, data: Dict[str, Any]) -> None:
        for listen in list(self.listeners):
            listen(event, data)

    # Threads of its own.

    def _publish_held(self) -> None:
        while not self._closing.wait(HELD_EVERY_S):
            if self.lead is None and self.connected and (
                    time.monotonic() - self._probe_at >= PROBE_WAIT_S):
                self._decide(True)  # a broker that does not send the probe back
            now = time.monotonic()
            if (self.lead is False and self.connected and not self._closing.is_set()
                    and now - self._claim_seen_at >= CLAIM_STALE_S):
                self._take_over("has not renewed its claim for %d s" % CLAIM_STALE_S)
            if self.lead and self.connected and now - self._claimed_at >= CLAIM_EVERY_S:
                self._claim()
            if not self.connected or not self.lead:
                continue
            with self.lock:
                due = []
                for b in self.benches.values():
                    # Every run it has rows of: a logger started again on an
                    # older run's file waits for the held number of that run.
                    runs = set(b.runs) if b.held_due else b.due_runs
                    b.held_due, b.due_runs = False, set()
                    # The tile's run last, so that what the topic retains
                    # for a logger just connected is that of the live run.
                    last = b.current.run if b.current is not None else None
                    for run in sorted(runs, key=lambda r: r == last):
                        data = b.runs.get(run)
                        if data is not None:
                            due.append((b.name, run, data.held))
            for bench, run, held in due:
                self.client.publish(self.broker.topic(bench, "held"),
                                    json.dumps({"run": run, "seq": held}), 1, True)

    def _analyse(self) -> None:
        while not self._closing.wait(1.0):
            with self.lock:
                due = [(b, b.current, list(b.current.rows)) for b in self.benches.values()
                       if b.analyse_due and b.current is not None]
                for b, _, _ in due:
                    b.analyse_due = False
            for b, data, rows in due:
                try:
                    points = equivalence_points(rows)
                except Exception:  # a curve the analysis cannot take yet
                    points = []
                with self.lock:
                    if points != data.points:
                        data.points = points
                        self._tell("points", {"bench": b.name, "run": data.run,
                                              "points": points})

    # For the page.

    def summary(self) -> List[Dict[str, Any]]:
        with self.lock:
            out = []
            for name in sorted(self.benches):
                b = self.benches[name]
                data = b.current
                latest = data.latest._asdict() if data and data.latest else None
                out.append({"bench": name, "state": b.state,
                            "run": data.run if data else None,
                            "rows": data.held if data else 0,
                            "latest": latest,
                            "points": data.points if data else [],
                            "published_points": b.published_points})
            return out

    def archive_files(self) -> List[Tuple[str, str]]:
        """(name in a zip, path) of every archived run."""
        with self.lock:
            return [("%s/%s.csv" % (b.name, r.run), r.archive_path)
                    for b in self.benches.values() for r in b.runs.values()
                    if r.archive_path is not None and r.archive_size > 0]

    def close(self) -> None:
        self._closing.set()
        for t in self._threads:
            t.join(2)
        if self.lead and self.connected:
            # The class is free for the next view.
            self.lead = False
            info = self.client.publish(self._view_topic(), b"", 1, True)
            try:
                info.wait_for_publish(2)
            except (RuntimeError, ValueError):
                pass
        self.client.disconnect()
        self.client.loop_stop()
        with self.lock:
            while self._files:
                os.close(self._files.popitem()[1])


def _write_all(fd: int, data: bytes) -> None:
    while data:
        data = data[os.write(fd, data):]


# The logger's options.

def add_publish_options(parser: Any) -> None:
    group = parser.add_argument_group("a classroom (see doc/classroom.md)")
    group.add_argument("--publish", metavar="mqtt[s]://HOST[:PORT]/CLASS",
                       help="also publish the rows, the state and the equivalence points to "
                            "the class's MQTT broker; needs --csv and --bench")
    group.add_argument("--bench", metavar="NAME", help="this bench's name in the class")
    group.add_argument("--mqtt-credentials", metavar="FILE",
                       help="the broker's user and password: FILE's two lines")
    group.add_argument("--cafile", metavar="FILE",
                       help="the CA certificate that signed the broker's (mqtts://)")


def check_publish_options(options: Any) -> Optional[str]:
    """Why the classroom options cannot be used together, else None."""
    if options.publish is None:
        if options.bench or options.mqtt_credentials or options.cafile:
            return "--bench, --mqtt-credentials and --cafile go with --publish"
        return None
    if not options.csv:
        return ("--publish needs --csv: the file is what the rows are sent again from after "
                "the broker was away")
    if not options.bench:
        return "--publish needs --bench NAME"
    return None


class Publishing(NamedTuple):
    """A logger's checked classroom options; start() makes its publisher
    once the CSV file is open."""

    broker: Broker
    bench: str
    csv_path: str
    credentials: Optional[Tuple[str, str]]
    cafile: Optional[str]

    def start(self, say: Callable[[str], None]) -> Publisher:
        return Publisher(self.broker, self.bench, self.csv_path, self.credentials, self.cafile,
                         say)


def publishing_from_options(options: Any) -> Optional[Publishing]:
    """The classroom options of a logger, checked, or None without --publish.

    Raises:
        ClassroomError: an option that cannot be used.
    """
    why = check_publish_options(options)
    if why:
        raise ClassroomError(why)
    if options.publish is None:
        return None
    broker = parse_url(options.publish)
    bench = check_name(options.bench, "the bench", "--bench")
    credentials = (read_credentials(options.mqtt_credentials) if options.mqtt_credentials
                   else None)
    if options.cafile and not os.path.isfile(options.cafile):
        raise ClassroomError("--cafile %s: no such file" % options.cafile)
    if options.cafile and not broker.tls:
        raise ClassroomError("--cafile is for mqtts:// only")
    try:
        import paho.mqtt.client  # noqa: F401
    except ImportError as error:
        raise ClassroomError("--publish needs paho-mqtt (Debian: python3-paho-mqtt): %s"
                             % error) from None
    return Publishing(broker, bench, options.csv, credentials, options.cafile)
