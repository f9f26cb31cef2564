# SPDX-License-Identifier: MIT
"""The live page of a run of the logger: `kestrova-meter-log --serve`.

A small HTTP server, from the standard library only, beside the logger. It
serves a fixed set of paths (the page, its script, the chart library, a JSON
API, an event stream and the CSV) and takes the volumes typed in the page.

It is safe by default, as a local notebook server is:

* it listens on loopback unless a host is given;
* a request whose Host header is not a name of the address served is refused,
  so that a page of another site cannot reach it by DNS rebinding;
* beyond loopback every request needs the token that the printed URL carries;
  a volume is taken only with the token and from the page itself (Origin);
* no part of a URL ever reaches the file system;
* request sizes and the number of connections are bounded;
* the logger's thread never waits for a browser: each event stream has a
  bounded queue, and a browser that falls behind is dropped (its page
  reconnects and loads the rows again).

The rows are kept in columns of doubles, about 42 bytes a row, for the pages
that open late and for the analysis; the screen gets them decimated, the CSV
never.
"""

from __future__ import annotations

import array
import datetime
import hmac
import http.server
import ipaddress
import json
import math
import os
import queue
import secrets
import socket
import socketserver
import threading
import time
import urllib.parse
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

from . import page
from .records import header_line, Row, row_line

#: Where Debian's libjs-chart.js puts the library; KESTROVA_CHART_JS names
#: another file (an empty value: none).
CHART_FILES = ("/usr/share/javascript/chart.js/chart.min.js",
               "/usr/share/javascript/chart.js/chart.umd.js")

#: Connections at once; one more is answered 503 and closed at once.
MAX_CONNECTIONS = 160
#: The longest request line or header line, and the most header lines.
MAX_LINE = 8192
MAX_HEADERS = 64
#: The largest body of a POST.
MAX_BODY = 1024
#: Events that may wait for one browser before it is dropped.
CLIENT_QUEUE = 512
#: Seconds a socket may wait to send or receive before it is given up.
SOCKET_TIMEOUT_S = 10.0
#: A comment line on an idle event stream, to find browsers that have gone.
KEEPALIVE_S = 15.0
#: Points of a curve that the page asks for at most, after decimation.
DEFAULT_POINTS = 2000
#: The rows of the table of the page.
TABLE_ROWS = 12

LOOPBACK_NAMES = ("127.0.0.1", "localhost", "[::1]")


class ServeError(ValueError):
    """An --serve argument that cannot be served."""


def parse_address(text: str) -> Tuple[str, int]:
    """[HOST:]PORT -> (host, port); an IPv6 address is written in brackets."""
    host, sep, port_text = text.rpartition(":")
    if not sep:
        host = "127.0.0.1"
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    elif ":" in host:
        raise ServeError("--serve %s: write an IPv6 address in brackets, as [::1]:8080" % text)
    if not host:
        raise ServeError("--serve %s: no host before the colon" % text)
    try:
        port = int(port_text)
    except ValueError:
        raise ServeError("--serve %s: the port is not a number" % text) from None
    if not 0 <= port <= 65535:
        raise ServeError("--serve %s: the port is not from 0 to 65535" % text)
    try:
        unspecified = ipaddress.ip_address(host).is_unspecified
    except ValueError:
        unspecified = False
    if unspecified:
        # Every request must name the host in its Host header, and no
        # browser names a machine 0.0.0.0.
        raise ServeError("--serve %s: give the address or the name by which the browsers "
                         "reach this machine" % text)
    return host, port


def is_loopback(host: str) -> bool:
    if host.lower() == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def url_host(host: str) -> str:
    """The host as a URL writes it: an IPv6 address in brackets."""
    return "[%s]" % host if ":" in host else host


def _finite(value: float) -> Optional[float]:
    return value if not math.isnan(value) else None


def _store(value: Optional[float]) -> float:
    return math.nan if value is None else float(value)


_EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)


class Columns:
    """The rows of the run, a double per value: elapsed, pH, mV, volume (NaN
    where none), and the time of the reading as milliseconds since 1970 with
    the UTC offset in minutes, from which its text is made again, the same."""

    def __init__(self) -> None:
        self.elapsed = array.array("d")
        self.ph = array.array("d")
        self.mv = array.array("d")
        self.volume = array.array("d")
        self.millis = array.array("q")
        self.offset = array.array("h")

    def __len__(self) -> int:
        return len(self.elapsed)

    def append(self, row: Row) -> None:
        when = datetime.datetime.fromisoformat(row.time)
        utc_offset = when.utcoffset() or datetime.timedelta(0)
        self.millis.append((when - _EPOCH) // datetime.timedelta(milliseconds=1))
        self.offset.append(int(utc_offset.total_seconds() // 60))
        self.elapsed.append(float(row.elapsed))
        self.ph.append(_store(row.ph))
        self.mv.append(_store(row.mv))
        self.volume.append(_store(row.volume))

    def row(self, i: int) -> Row:
        zone = datetime.timezone(datetime.timedelta(minutes=self.offset[i]))
        when = (_EPOCH + datetime.timedelta(milliseconds=self.millis[i])).astimezone(zone)
        return Row(when.isoformat(timespec="milliseconds"), self.elapsed[i],
                   _finite(self.ph[i]), _finite(self.mv[i]), _finite(self.volume[i]))


def row_json(i: int, row: Row) -> Dict[str, Any]:
    return {"i": i, "time": row.time, "elapsed": round(row.elapsed, 3), "ph": row.ph,
            "mv": row.mv, "volume": row.volume}


def decimate(y: Sequence[float], first: int, count: int, points: int) -> List[int]:
    """Indices of rows first..first+count-1 that draw the same curve on a
    screen: in each of about points/2 buckets the lowest and highest y, with
    the first and the last row always kept."""
    if count <= points:
        return list(range(first, first + count))
    buckets = max(1, (points - 2) // 2)
    kept = [first]
    size = count / buckets
    for b in range(buckets):
        start = first + int(b * size)
        end = first + int((b + 1) * size)
        low = high = -1
        for i in range(start, end):
            v = y[i]
            if v != v:  # NaN: no reading
                continue
            if low < 0 or v < y[low]:
                low = i
            if high < 0 or v > y[high]:
                high = i
        for i in sorted({low, high} - {-1}):
            if i != kept[-1]:
                kept.append(i)
    last = first + count - 1
    if kept[-1] != last:
        kept.append(last)
    return kept


def _points_json(points: Sequence[Any]) -> List[Dict[str, float]]:
    return [{"volume": float(p.volume), "value": float(p.value),
             "uncertainty": float(p.uncertainty)} for p in points]


class Client:
    """One event stream: its bounded queue of events, already encoded."""

    def __init__(self) -> None:
        self.events: "queue.Queue[Optional[bytes]]" = queue.Queue(CLIENT_QUEUE)
        self.dropped = False


def event(name: str, data: Any) -> bytes:
    return ("event: %s\ndata: %s\n\n" % (name, json.dumps(data, separators=(",", ":")))).encode()


class Live:
    """What the page shows, shared by the logger's thread (which only adds
    and never waits for a browser), the server's threads and the analysis."""

    def __init__(self, by_volume: bool, csv_path: Optional[str], chart_file: Optional[str]
                 ) -> None:
        self.by_volume = by_volume
        self.csv_path = csv_path
        self.chart_file = chart_file
        self.lock = threading.Lock()
        self.columns = Columns()
        self.latest: Optional[Dict[str, Any]] = None
        self.ended: Optional[str] = None
        self.points: List[Dict[str, float]] = []
        self.analysis = "none"  # or "ok", "unavailable", the error's text
        self.clients: List[Client] = []
        self.on_volume: Optional[Callable[[str], None]] = None
        self._analyse = threading.Event()
        self._closing = False

    # The logger's side: never blocks on a browser.

    def add_row(self, row: Row) -> None:
        with self.lock:
            i = len(self.columns)
            self.columns.append(row)
            data = dict(row_json(i, row), kind="row")
            self.latest = data
            self._publish(event("row", data))
        self._analyse.set()

    def add_reading(self, row: Row) -> None:
        """A reading that is no row: the status reading of volume mode."""
        with self.lock:
            data = dict(row_json(len(self.columns), row), kind="reading")
            self.latest = data
            self._publish(event("reading", data))

    def end(self, why: str) -> None:
        with self.lock:
            self.ended = why
            self._publish(event("end", {"ended": why}))
            self._closing = True
            for c in self.clients:
                try:
                    c.events.put_nowait(None)
                except queue.Full:
                    c.dropped = True
        self._analyse.set()

    def _publish(self, data: bytes) -> None:
        # Under self.lock.
        for c in list(self.clients):
            try:
                c.events.put_nowait(data)
            except queue.Full:
                # A browser that does not keep up is dropped, not waited for.
                c.dropped = True
                self.clients.remove(c)

    # The server's side.

    def subscribe(self) -> Optional[Client]:
        with self.lock:
            if self._closing:
                return None
            c = Client()
            self.clients.append(c)
            return c

    def unsubscribe(self, c: Client) -> None:
        with self.lock:
            if c in self.clients:
                self.clients.remove(c)

    def state(self) -> Dict[str, Any]:
        with self.lock:
            return {"mode": "volume" if self.by_volume else "time",
                    "rows": len(self.columns), "latest": self.latest,
                    "running": self.ended is None, "ended": self.ended,
                    "points": self.points, "analysis": self.analysis,
                    "chart": self.chart_file is not None,
                    "csv": os.path.basename(self.csv_path) if self.csv_path else None}

    def rows(self, first: int, points: int) -> Dict[str, Any]:
        c = self.columns
        with self.lock:
            total = len(c)
            first = min(max(first, 0), total)
            # Copies (a memcpy each), so that the lock, which the logger's
            # thread takes for each row, is not held while they are encoded.
            elapsed, ph, mv, volume = (column[first:total]
                                       for column in (c.elapsed, c.ph, c.mv, c.volume))
        count = total - first
        kept = decimate(ph, 0, count, points)
        rows = [[first + k, round(elapsed[k], 3), _finite(ph[k]), _finite(mv[k]),
                 _finite(volume[k])] for k in kept]
        return {"total": total, "from": first, "decimated": len(kept) < count,
                "columns": ["i", "elapsed", "ph", "mv", "volume"], "rows": rows}

    def csv_chunks(self) -> Any:
        """The CSV so far: the file's bytes, or, when the rows go to
        standard output, the same lines made again from the columns."""
        if self.csv_path:
            with open(self.csv_path, "rb") as f:
                while True:
                    chunk = f.read(65536)
                    if not chunk:
                        return
                    yield chunk
        with self.lock:
            total = len(self.columns)
        yield header_line()
        for start in range(0, total, 4096):
            yield b"".join(row_line(self.columns.row(i))
                           for i in range(start, min(total, start + 4096)))

    # The analysis, on a thread of its own: it may take a while on a long
    # run, and it must never delay a reading.

    def analyse_forever(self) -> None:
        try:
            from . import analysis
        except ImportError as error:
            with self.lock:
                self.analysis = "unavailable: %s" % error
            return
        settings = analysis.AnalysisSettings(by_volume=self.by_volume)
        done = -1
        shown: Tuple[List[int], List[Dict[str, Any]]] = ([], [])
        while True:
            self._analyse.wait()
            self._analyse.clear()
            with self.lock:
                if self._closing:
                    return
                total = len(self.columns)
            if total == done:
                continue
            done = total
            started = time.monotonic()
            # The rows as the CSV has them, made outside the lock: the same
            # rows give the same points as `analyze` and `plot`.
            rows = [self.columns.row(i) for i in range(total)]
            left_out: List[int] = []
            half: List[Dict[str, Any]] = []
            try:
                result = analysis.analyse_rows(rows, settings)
                found = _points_json(result.points)
                left_out = [i for i, _ in result.left_out]
                half = [{"volume": h.volume, "value": h.value, "label": h.label}
                        for h in result.half_points]
                status = "ok"
            except analysis.CannotAnalyse:
                found, status = [], "ok"
            except Exception as error:  # the page goes on without the points
                found, status = [], "failed: %s" % error
            with self.lock:
                changed = (found != self.points or status != self.analysis
                           or (left_out, half) != shown)
                self.points, self.analysis, shown = found, status, (left_out, half)
                if changed:
                    self._publish(event("points", {"points": found, "analysis": status,
                                                   "rows": total, "left_out": left_out,
                                                   "half_points": half}))
            # On a long run the analysis takes a tenth of a second or more,
            # and holds the interpreter part of that time: it runs at most a
            # tenth of the time, so that the rows and the pages go first.
            time.sleep(min(30.0, 9 * (time.monotonic() - started)))


class _Refused(Exception):
    def __init__(self, code: int, text: str) -> None:
        super().__init__(text)
        self.code = code
        self.text = text


class Handler(http.server.BaseHTTPRequestHandler):
    server: "Server"
    server_version = "kestrova-meter-log"
    sys_version = ""
    timeout = SOCKET_TIMEOUT_S
    good_token = False

    def log_message(self, format: str, *args: Any) -> None:
        pass  # the terminal is the logger's

    # Bounded lines and headers, tighter than the module's own bounds.
    def parse_request(self) -> bool:
        if len(getattr(self, "raw_requestline", b"")) > MAX_LINE:
            self.command, self.requestline, self.request_version = "GET", "", "HTTP/1.0"
            self.close_connection = True
            self.send_error(414)
            return False
        if not super().parse_request():
            return False
        if len(self.headers) > MAX_HEADERS or any(
                len(k) + len(v) > MAX_LINE for k, v in self.headers.items()):
            self.send_error(431)
            return False
        return True

    def _send(self, code: int, body: bytes, kind: str, extra: Sequence[Tuple[str, str]] = ()
              ) -> None:
        self.send_response(code)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("Referrer-Policy", "no-referrer")
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _json(self, data: Any, code: int = 200) -> None:
        self._send(code, json.dumps(data, separators=(",", ":")).encode(),
                   "application/json; charset=utf-8")

    def _refuse(self, code: int, text: str) -> None:
        self.close_connection = True
        self._send(code, (json.dumps({"error": text}) + "\n").encode(),
                   "application/json; charset=utf-8")

    def _check(self, query: Dict[str, List[str]], post: bool) -> None:
        host = (self.headers.get("Host") or "").strip().lower()
        if host not in self.server.host_names:
            raise _Refused(421 if host else 400, "the Host header is not a name of this server")
        token = self.headers.get("X-Kestrova-Token") or (query.get("token") or [""])[0]
        good = hmac.compare_digest(token.encode(), self.server.token.encode())
        self.good_token = good
        if (post or not self.server.loopback) and not good:
            raise _Refused(403, "the token of the page's URL is missing or wrong")
        if post and self.headers.get("Origin") != "http://" + host:
            raise _Refused(403, "a volume is taken only from the page itself")

    def _route(self, post: bool) -> None:
        path, _, query_text = self.path.partition("?")
        try:
            query = urllib.parse.parse_qs(query_text, max_num_fields=8)
            self._check(query, post)
            if post:
                if path != "/api/volume":
                    raise _Refused(405 if path in GET_ROUTES else 404, "no such resource")
                return self._post_volume()
            route = GET_ROUTES.get(path)
            if route is None:
                raise _Refused(405 if path == "/api/volume" else 404, "no such resource")
            route(self, query)
        except _Refused as refused:
            self._refuse(refused.code, refused.text)
        except ValueError:
            self._refuse(400, "a malformed request")

    def do_GET(self) -> None:
        self._route(False)

    def do_HEAD(self) -> None:
        self._route(False)

    def do_POST(self) -> None:
        self._route(True)

    def _other(self) -> None:
        self.close_connection = True
        self._refuse(405, "only GET, HEAD and POST")

    do_PUT = do_DELETE = do_PATCH = do_OPTIONS = do_TRACE = do_CONNECT = _other

    # The routes.

    def _page(self, query: Dict[str, List[str]]) -> None:
        body = page.INDEX_HTML
        if self.good_token:
            # The script of the page needs the token too, beyond loopback.
            body = body.replace(b'src="app.js"', b'src="app.js?token=%s"'
                                % self.server.token.encode())
        self._send(200, body, "text/html; charset=utf-8", (
            ("Content-Security-Policy", "default-src 'self'; img-src 'self' data:; "
                                        "style-src 'self' 'unsafe-inline'; frame-ancestors 'none'"),
            ("X-Frame-Options", "DENY")))

    def _app(self, query: Dict[str, List[str]]) -> None:
        self._send(200, page.APP_JS, "text/javascript; charset=utf-8")

    def _chart(self, query: Dict[str, List[str]]) -> None:
        body = self.server.chart_js
        if body is None:
            raise _Refused(404, "the chart library is not installed (Debian: libjs-chart.js)")
        self._send(200, body, "text/javascript; charset=utf-8",
                   (("Cache-Control", "max-age=3600"),))

    def _state(self, query: Dict[str, List[str]]) -> None:
        self._json(self.server.live.state())

    def _rows(self, query: Dict[str, List[str]]) -> None:
        first = int((query.get("from") or ["0"])[0])
        points = int((query.get("max") or [str(DEFAULT_POINTS)])[0])
        self._json(self.server.live.rows(first, min(max(points, 4), 100000)))

    def _download(self, query: Dict[str, List[str]]) -> None:
        self.close_connection = True
        self.send_response(200)
        self.send_header("Content-Type", "text/csv; charset=utf-8")
        self.send_header("Content-Disposition", 'attachment; filename="%s"' % (
            self.server.download_name))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        if self.command == "HEAD":
            return
        for chunk in self.server.live.csv_chunks():
            self.wfile.write(chunk)

    def _events(self, query: Dict[str, List[str]]) -> None:
        live = self.server.live
        client = live.subscribe()
        if client is None:
            raise _Refused(503, "the run has ended")
        self.close_connection = True
        try:
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(b"retry: 1000\n\n" + event("hello", {"rows": len(live.columns)}))
            self.wfile.flush()
            while not client.dropped:
                try:
                    data = client.events.get(timeout=KEEPALIVE_S)
                except queue.Empty:
                    data = b": still here\n\n"
                if data is None or client.dropped:
                    break
                # The socket's time-out bounds how long a write waits for a
                # browser that does not read; the logger never waits.
                self.wfile.write(data)
                self.wfile.flush()
        except OSError:
            pass  # the browser has gone
        finally:
            live.unsubscribe(client)

    def _post_volume(self) -> None:
        length_text = self.headers.get("Content-Length")
        if self.headers.get("Transfer-Encoding"):
            raise _Refused(411, "give the body's length")
        if length_text is None or not length_text.isdigit():
            raise _Refused(411, "give the body's length")
        length = int(length_text)
        if length > MAX_BODY:
            raise _Refused(413, "the body is longer than %d bytes" % MAX_BODY)
        body = self.rfile.read(length)
        try:
            data = json.loads(body.decode("utf-8"))
            text = str(data["volume"])
        except (ValueError, KeyError, TypeError, UnicodeDecodeError):
            raise _Refused(400, 'the body is not {"volume": NUMBER}') from None
        live = self.server.live
        try:
            value = float(text.strip().replace(",", "."))
        except ValueError:
            value = math.nan
        if not math.isfinite(value):
            raise _Refused(400, "not a volume: %r" % text)
        if not live.by_volume or live.on_volume is None or live.ended is not None:
            raise _Refused(409, "the run takes no volumes")
        live.on_volume(text)
        self._json({"queued": value}, 202)


GET_ROUTES: Dict[str, Callable[[Handler, Dict[str, List[str]]], None]] = {
    "/": Handler._page,
    "/app.js": Handler._app,
    "/chart.js": Handler._chart,
    "/api/state": Handler._state,
    "/api/rows": Handler._rows,
    "/events": Handler._events,
    "/download.csv": Handler._download,
}


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    """The HTTP server: a thread per connection, at most MAX_CONNECTIONS."""

    daemon_threads = True
    block_on_close = False
    # Room in the kernel's queue for every connection up to the bound and
    # some beyond: those are then answered 503 at once, rather than left to
    # the retries of a handshake the kernel dropped.
    request_queue_size = MAX_CONNECTIONS + 96

    def __init__(self, host: str, port: int, live: Live, token: str) -> None:
        self.address_family = socket.AF_INET6 if ":" in host else socket.AF_INET
        bind = "127.0.0.1" if host.lower() == "localhost" else host
        super().__init__((bind, port), Handler)
        self.live = live
        self.token = token
        self.loopback = is_loopback(host)
        self.port = self.server_address[1]
        names = LOOPBACK_NAMES if self.loopback else (url_host(host),)
        self.host_names = frozenset("%s:%d" % (n.lower(), self.port) for n in names)
        self.url = "http://%s:%d/?token=%s" % (url_host(bind), self.port, token)
        self.download_name = os.path.basename(live.csv_path) if live.csv_path else "log.csv"
        self.chart_js: Optional[bytes] = None
        if live.chart_file:
            with open(live.chart_file, "rb") as f:
                self.chart_js = f.read()
        self._count = 0
        self._count_lock = threading.Lock()

    def process_request(self, request: Any, client_address: Any) -> None:
        with self._count_lock:
            full = self._count >= MAX_CONNECTIONS
            if not full:
                self._count += 1
        if full:
            try:
                request.setblocking(False)
                request.send(b"HTTP/1.0 503 Service Unavailable\r\nContent-Length: 0\r\n"
                             b"Connection: close\r\n\r\n")
            except OSError:
                pass
            self.shutdown_request(request)
            return
        try:
            super().process_request(request, client_address)
        except BaseException:
            self._release()
            raise

    def process_request_thread(self, request: Any, client_address: Any) -> None:
        try:
            super().process_request_thread(request, client_address)
        finally:
            self._release()

    def _release(self) -> None:
        with self._count_lock:
            self._count -= 1

    def handle_error(self, request: Any, client_address: Any) -> None:
        pass  # a browser that goes away in the middle is no error of the run


def chart_file() -> Optional[str]:
    named = os.environ.get("KESTROVA_CHART_JS")
    if named is not None:
        return named if named and os.path.isfile(named) else None
    for path in CHART_FILES:
        if os.path.isfile(path):
            return path
    return None


class LivePage:
    """The server of a run, started on a thread of its own."""

    def __init__(self, address: str, by_volume: bool, csv_path: Optional[str]) -> None:
        host, port = parse_address(address)
        self.live = Live(by_volume, csv_path, chart_file())
        try:
            self.server = Server(host, port, self.live, secrets.token_urlsafe(18))
        except OSError as error:
            raise ServeError("--serve %s: %s" % (address, error.strerror or error)) from None
        self.url = self.server.url
        threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.1},
                         name="serve", daemon=True).start()
        threading.Thread(target=self.live.analyse_forever, name="analysis",
                         daemon=True).start()

    @property
    def on_volume(self) -> Optional[Callable[[str], None]]:
        return self.live.on_volume

    @on_volume.setter
    def on_volume(self, take: Optional[Callable[[str], None]]) -> None:
        self.live.on_volume = take

    def add_row(self, row: Row) -> None:
        self.live.add_row(row)

    def add_reading(self, row: Row) -> None:
        self.live.add_reading(row)

    def close(self, why: str) -> None:
        self.live.end(why)
        self.server.shutdown()
        self.server.server_close()
