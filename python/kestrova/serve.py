# SPDX-License-Identifier: MIT
"""The live page of a run of the logger: `kestrova-meter-log --serve`.

A small HTTP server beside the logger, on the package's HTTP layer
(kestrova.httpserve, which holds the Host, token and Origin checks and the
bounds). It serves a fixed set of paths (the page, its script, the chart
library, a JSON API, an event stream and the CSV) and takes the volumes typed
in the page.

The logger's thread never waits for a browser: each event stream has a
bounded queue, and a browser that falls behind is dropped (its page
reconnects and loads the rows again).

The rows are kept in columns of doubles, about 42 bytes a row, for the pages
that open late and for the analysis; the screen gets them decimated, the CSV
never.
"""

from __future__ import annotations

import array
import datetime
import json
import math
import os
import queue
import secrets
import threading
import time
import urllib.parse
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

from . import page
# The layer's names that the logger and the tests use through this module.
from .httpserve import CLIENT_QUEUE as CLIENT_QUEUE, MAX_CONNECTIONS as MAX_CONNECTIONS
from .httpserve import ServeError as ServeError, parse_address as parse_address
from .httpserve import Client, Refused, Subscribers, event
from . import httpserve
from .records import header_line, Row, row_line

#: Where Debian's libjs-chart.js puts the library; KESTROVA_CHART_JS names
#: another file (an empty value: none).
CHART_FILES = ("/usr/share/javascript/chart.js/chart.min.js",
               "/usr/share/javascript/chart.js/chart.umd.js")

#: Points of a curve that the page asks for at most, after decimation.
DEFAULT_POINTS = 2000
#: The most points that one request for rows gets.
MAX_POINTS = 5000
#: The rows of the table of the page.
TABLE_ROWS = 12


def content_disposition(name: str) -> str:
    """An attachment's header for any file name: an ASCII stand-in in
    filename (quotes and backslashes escaped) and the name itself, UTF-8
    and percent-encoded, in filename* (RFC 6266), which browsers prefer."""
    plain = "".join(c if " " <= c <= "~" else "_" for c in name)
    plain = plain.replace("\\", "\\\\").replace('"', '\\"')
    return "attachment; filename=\"%s\"; filename*=UTF-8''%s" % (
        plain, urllib.parse.quote(name, safe=""))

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
        # The row that a strike row takes back (its index), else -1.
        self.strikes = array.array("q")

    def __len__(self) -> int:
        return len(self.elapsed)

    def append(self, row: Row, strikes: int = -1) -> None:
        when = datetime.datetime.fromisoformat(row.time)
        utc_offset = when.utcoffset() or datetime.timedelta(0)
        self.millis.append((when - _EPOCH) // datetime.timedelta(milliseconds=1))
        self.offset.append(int(utc_offset.total_seconds() // 60))
        self.elapsed.append(float(row.elapsed))
        self.ph.append(_store(row.ph))
        self.mv.append(_store(row.mv))
        self.volume.append(_store(row.volume))
        self.strikes.append(strikes)

    def time_text(self, i: int) -> str:
        zone = datetime.timezone(datetime.timedelta(minutes=self.offset[i]))
        when = (_EPOCH + datetime.timedelta(milliseconds=self.millis[i])).astimezone(zone)
        return when.isoformat(timespec="milliseconds")

    def row(self, i: int) -> Row:
        k = self.strikes[i]
        return Row(self.time_text(i), self.elapsed[i], _finite(self.ph[i]), _finite(self.mv[i]),
                   _finite(self.volume[i]), self.time_text(k) if k >= 0 else None)


def row_json(i: int, row: Row, strikes: Optional[int] = None) -> Dict[str, Any]:
    return {"i": i, "time": row.time, "elapsed": round(row.elapsed, 3), "ph": row.ph,
            "mv": row.mv, "volume": row.volume, "strikes": strikes}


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


def decimate_fast(y: Sequence[float], count: int, points: int) -> List[int]:
    """decimate(y, 0, count, points), the same indices, by numpy where it is
    installed: a few milliseconds for a day of rows rather than a tenth of a
    second of the interpreter."""
    try:
        import numpy as np
    except ImportError:
        return decimate(y, 0, count, points)
    if count <= points:
        return list(range(count))
    buckets = max(1, (points - 2) // 2)
    v = np.frombuffer(y, dtype=float, count=count) if isinstance(y, array.array) \
        else np.asarray(y[:count], dtype=float)
    edges = (np.arange(buckets + 1) * (count / buckets)).astype(np.int64)
    # As decimate() computes them: the last edge may fall a row short of
    # count by rounding, and that row is then kept as the last one only.
    starts, end = edges[:-1], int(edges[-1])
    v = v[:end]
    sizes = np.diff(edges)
    missing = np.isnan(v)
    chosen = []
    for fill, reduce in ((np.inf, np.minimum), (-np.inf, np.maximum)):
        filled = np.where(missing, fill, v)
        best: Any = reduce.reduceat(filled, starts)  # type: ignore[attr-defined]
        at = np.flatnonzero(filled == np.repeat(best, sizes))
        # The first index of each bucket's lowest (highest) value; none in
        # a bucket of no reading.
        chosen.append(np.where(best == fill, -1, at[np.searchsorted(at, starts)]))
    low, high = chosen
    pairs = np.stack([np.minimum(low, high), np.maximum(low, high)], axis=1)
    pairs[low < 0] = -1
    flat = pairs.ravel()
    flat = np.concatenate(([0], flat[flat >= 0], [count - 1]))
    keep = np.concatenate(([True], flat[1:] != flat[:-1]))
    return [int(i) for i in flat[keep]]


def _points_json(points: Sequence[Any]) -> List[Dict[str, float]]:
    return [{"volume": float(p.volume), "value": float(p.value),
             "uncertainty": float(p.uncertainty)} for p in points]


class Live:
    """What the page shows, shared by the feed of the logger's rows (which
    only adds and never waits for a browser), the server's threads and the
    analysis.

    The rows are those of the CSV, in its order: an appended file's earlier
    runs first (`runs` holds the index where each run starts, the current
    one last), and strike rows among them (`struck`: the index of each row
    taken back)."""

    def __init__(self, by_volume: bool, csv_path: Optional[str], chart_file: Optional[str]
                 ) -> None:
        self.by_volume = by_volume
        self.csv_path = csv_path
        self.chart_file = chart_file
        self.lock = threading.Lock()
        self.columns = Columns()
        self.runs: List[int] = [0]
        self.struck: Dict[int, int] = {}  # the row taken back -> the strike row
        self._by_time: Dict[str, int] = {}  # the time cell of each row with a volume
        self.latest: Optional[Dict[str, Any]] = None
        self.ended: Optional[str] = None
        self.end_state = "running"  # then "stopped" or "failed"
        self.points: List[Dict[str, float]] = []
        self.left_out: List[int] = []
        self.analysis = "none"  # or "ok", "unavailable", the error's text
        # Events are published under self.lock, so that a page sees them in
        # the order of the state it loads.
        self.streams = Subscribers()
        self.on_volume: Optional[Callable[[str], None]] = None
        self.on_strike: Optional[Callable[[int, str], None]] = None
        self._analyse = threading.Event()
        self._rows_cache: Optional[Tuple[Tuple[int, int, int, int], bytes]] = None

    def add_earlier(self, rows: Sequence[Row]) -> None:
        """The rows that an appended CSV held before this run: each run
        starts where the elapsed seconds go back."""
        with self.lock:
            last = math.inf
            for row in rows:
                if row.elapsed < last and len(self.columns) and row.struck is None:
                    self.runs.append(len(self.columns))
                last = row.elapsed if row.struck is None else last
                self._append(row)
            if len(self.columns):
                self.runs.append(len(self.columns))

    @property
    def run_start(self) -> int:
        return self.runs[-1]

    # The logger's side: never blocks on a browser.

    def _append(self, row: Row) -> Tuple[int, Optional[int]]:
        # Under self.lock.
        i = len(self.columns)
        strikes = self._by_time.get(row.struck) if row.struck is not None else None
        self.columns.append(row, -1 if strikes is None else strikes)
        if strikes is not None:
            self.struck[strikes] = i
        elif row.volume is not None and row.struck is None:
            self._by_time[row.time] = i
        return i, strikes

    def add_row(self, row: Row, why: Optional[str] = None) -> None:
        """A row of the log; `why`, the driver's reason when it has no value."""
        with self.lock:
            i, strikes = self._append(row)
            data = dict(row_json(i, row, strikes), kind="row", why=why)
            if strikes is None:
                self.latest = data
            self._publish(event("row", data))
        self._analyse.set()

    def add_reading(self, row: Row, why: Optional[str] = None) -> None:
        """A reading that is no row: the status reading of volume mode;
        `why`, the driver's reason when it gave no value."""
        with self.lock:
            data = dict(row_json(len(self.columns), row), kind="reading", why=why)
            self.latest = data
            self._publish(event("reading", data))

    def end(self, why: str, failed: bool = False) -> None:
        with self.lock:
            self.ended = why
            self.end_state = "failed" if failed else "stopped"
            self._publish(event("end", {"ended": why, "state": self.end_state}))
            self.streams.close()
        self._analyse.set()

    def _publish(self, data: bytes) -> None:
        # Under self.lock.
        self.streams.publish(data)

    @property
    def clients(self) -> List[Client]:
        return self.streams.clients

    # The server's side.

    def strike(self, i: int) -> str:
        """Asks the logger to strike row i (a reading of this run with a
        volume); its time cell. Raises Refused when it cannot be."""
        with self.lock:
            if self.ended is not None or self.on_strike is None or not self.by_volume:
                raise Refused(409, "the run takes no strikes")
            if not self.run_start <= i < len(self.columns) or self.columns.strikes[i] >= 0 \
                    or math.isnan(self.columns.volume[i]):
                raise Refused(409, "row %d is no reading of this run with a volume" % (i + 1))
            if i in self.struck:
                raise Refused(409, "row %d is struck already" % (i + 1))
            text = self.columns.time_text(i)
            take = self.on_strike
        take(i, text)
        return text

    def subscribe(self) -> Optional[Client]:
        with self.lock:
            return self.streams.subscribe()

    def unsubscribe(self, c: Client) -> None:
        self.streams.unsubscribe(c)

    def state(self) -> Dict[str, Any]:
        with self.lock:
            return {"mode": "volume" if self.by_volume else "time",
                    "rows": len(self.columns), "latest": self.latest,
                    "running": self.ended is None, "ended": self.ended,
                    "state": self.end_state, "runs": self.runs,
                    "struck": sorted(self.struck),
                    "points": self.points, "analysis": self.analysis,
                    "left_out": self.left_out,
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
            strikes = c.strikes[first:total]
        count = total - first
        kept = decimate_fast(ph, count, points)
        rows = [[first + k, round(elapsed[k], 3), _finite(ph[k]), _finite(mv[k]),
                 _finite(volume[k]), strikes[k] if strikes[k] >= 0 else None] for k in kept]
        return {"total": total, "from": first, "decimated": len(kept) < count,
                "columns": ["i", "elapsed", "ph", "mv", "volume", "strikes"], "rows": rows}

    def rows_body(self, first: int, points: int) -> bytes:
        """rows() as the JSON sent, kept until the next row: any number of
        pages asking at once cost one answer's work a row."""
        with self.lock:
            key = (first, points, len(self.columns), len(self.struck))
            kept = self._rows_cache
        if kept is not None and kept[0] == key:
            return kept[1]
        body = json.dumps(self.rows(first, points), separators=(",", ":")).encode()
        with self.lock:
            self._rows_cache = (key, body)
        return body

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
                if self.streams.closing:
                    return
                total = len(self.columns)
                start = self.run_start
            if total == done:
                continue
            done = total
            started = time.monotonic()
            # The rows of this run as the CSV has them, made outside the lock:
            # the same rows give the same points as `analyze` and `plot`.
            rows = [self.columns.row(i) for i in range(start, total)]
            left_out: List[int] = []
            half: List[Dict[str, Any]] = []
            try:
                result = analysis.analyse_rows(rows, settings)
                found = _points_json(result.points)
                left_out = [start + i for i, _ in result.left_out]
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
                self.left_out = left_out
                if changed:
                    self._publish(event("points", {"points": found, "analysis": status,
                                                   "rows": total, "left_out": left_out,
                                                   "half_points": half}))
            # On a long run the analysis takes a tenth of a second or more,
            # and holds the interpreter part of that time: it runs at most a
            # tenth of the time, so that the rows and the pages go first.
            time.sleep(min(30.0, 9 * (time.monotonic() - started)))


class Handler(httpserve.Handler):
    """A connection of the live page."""

    server: "Server"
    server_version = "kestrova-meter-log"
    ORIGIN_REFUSAL = "a volume or a strike is taken only from the page itself"
    # The page and its scripts hold nothing of the run; the data routes
    # need the token even on loopback, which the page carries.
    OPEN_ROUTES = frozenset(("/", "/app.js", "/chart.js"))
    CACHE = {"/chart.js": "max-age=3600"}

    def _page(self, query: Dict[str, List[str]]) -> None:
        body = page.INDEX_HTML
        if self.good_token:
            # The script of the page needs the token too, beyond loopback.
            body = body.replace(b'src="app.js"', b'src="app.js?token=%s"'
                                % self.server.token.encode())
        self.send(200, body, "text/html; charset=utf-8", (
            ("Content-Security-Policy", "default-src 'self'; img-src 'self' data:; "
                                        "style-src 'self' 'unsafe-inline'; frame-ancestors 'none'"),
            ("X-Frame-Options", "DENY")))

    def _app(self, query: Dict[str, List[str]]) -> None:
        self.send(200, page.APP_JS, "text/javascript; charset=utf-8")

    def _chart(self, query: Dict[str, List[str]]) -> None:
        body = self.server.chart_js
        if body is None:
            raise Refused(404, "the chart library is not installed (Debian: libjs-chart.js)")
        self.send(200, body, "text/javascript; charset=utf-8")

    def _state(self, query: Dict[str, List[str]]) -> None:
        self.send_json(self.server.live.state())

    def _rows(self, query: Dict[str, List[str]]) -> None:
        first = int((query.get("from") or ["0"])[0])
        points = int((query.get("max") or [str(DEFAULT_POINTS)])[0])
        # Bounded: a request costs the server a few milliseconds at most.
        self.send(200, self.server.live.rows_body(first, min(max(points, 4), MAX_POINTS)),
                  httpserve.JSON_TYPE)

    def _download(self, query: Dict[str, List[str]]) -> None:
        self.close_connection = True
        self.send_response(200)
        self.send_header("Content-Type", "text/csv; charset=utf-8")
        self.send_header("Content-Disposition", content_disposition(self.server.download_name))
        self.send_header("Cache-Control", self.cache())
        self.end_headers()
        if self.command == "HEAD":
            return
        for chunk in self.server.live.csv_chunks():
            self.wfile.write(chunk)

    def _events(self, query: Dict[str, List[str]]) -> None:
        live = self.server.live
        client = live.subscribe()
        if client is None:
            raise Refused(410, "the run has ended; reload the page for its rows")
        self.stream(client, event("hello", {"rows": len(live.columns)}), live.unsubscribe)

    def _post_volume(self, query: Dict[str, List[str]]) -> None:
        body = self.read_body()
        try:
            data = json.loads(body.decode("utf-8"))
            text = str(data["volume"])
        except (ValueError, KeyError, TypeError, UnicodeDecodeError):
            raise Refused(400, 'the body is not {"volume": NUMBER}') from None
        live = self.server.live
        try:
            value = float(text.strip().replace(",", "."))
        except ValueError:
            value = math.nan
        if not math.isfinite(value):
            raise Refused(400, "not a volume: %r" % text)
        if not live.by_volume or live.on_volume is None or live.ended is not None:
            raise Refused(409, "the run takes no volumes")
        live.on_volume(text)
        self.send_json({"queued": value}, 202)

    def _post_strike(self, query: Dict[str, List[str]]) -> None:
        body = self.read_body()
        try:
            data = json.loads(body.decode("utf-8"))
            i = data["row"]
            if not isinstance(i, int) or isinstance(i, bool):
                raise TypeError
        except (ValueError, KeyError, TypeError, UnicodeDecodeError):
            raise Refused(400, 'the body is not {"row": INDEX}') from None
        self.send_json({"striking": i, "time": self.server.live.strike(i)}, 202)

    GET_ROUTES = {
        "/": _page,
        "/app.js": _app,
        "/chart.js": _chart,
        "/api/state": _state,
        "/api/rows": _rows,
        "/events": _events,
        "/download.csv": _download,
    }
    POST_ROUTES = {
        "/api/volume": _post_volume,
        "/api/strike": _post_strike,
    }


class Server(httpserve.Server):
    """The live page's server: the run's Live and the chart library."""

    def __init__(self, host: str, port: int, live: "Live", token: str) -> None:
        super().__init__(host, port, Handler, token)
        self.live = live
        self.download_name = os.path.basename(live.csv_path) if live.csv_path else "log.csv"
        self.chart_js: Optional[bytes] = None
        if live.chart_file:
            with open(live.chart_file, "rb") as f:
                self.chart_js = f.read()


def chart_file() -> Optional[str]:
    named = os.environ.get("KESTROVA_CHART_JS")
    if named is not None:
        return named if named and os.path.isfile(named) else None
    for path in CHART_FILES:
        if os.path.isfile(path):
            return path
    return None


class LivePage:
    """The server of a run.

    Where the system can fork, it runs in a process of its own, fed the rows
    through a pipe: a request, however many and however costly, then never
    takes the interpreter from the reading loop, so no reading waits for a
    browser. The logger's side only puts each message on a queue, which a
    thread of its own writes to the pipe. Elsewhere it runs on threads of
    the logger's process, as it did before.

    The volumes and strikes that the page takes come back to the logger
    through `on_volume` and `on_strike`, to be recorded as the typed ones
    are. After the end, the page stays served for `linger` seconds: a reload
    or a late visitor then sees the whole run."""

    def __init__(self, address: str, by_volume: bool, csv_path: Optional[str],
                 earlier: Sequence[Row] = (), linger: float = 0.0,
                 separate: bool = True) -> None:
        host, port = parse_address(address)
        self.live = Live(by_volume, csv_path, chart_file())
        self.live.add_earlier(earlier)
        self.linger_s = linger
        self.on_volume: Optional[Callable[[str], None]] = None
        self.on_strike: Optional[Callable[[str], None]] = None
        try:
            self.server = Server(host, port, self.live, secrets.token_urlsafe(18))
        except OSError as error:
            raise ServeError("--serve %s: %s" % (address, error.strerror or error)) from None
        self.url = self.server.url
        self.process: Optional[Any] = None
        if separate and hasattr(os, "fork"):
            import multiprocessing
            context = multiprocessing.get_context("fork")
            mine, theirs = context.Pipe()
            self.process = context.Process(target=_serve_process,
                                           args=(self.server, theirs, mine, linger),
                                           name="kestrova-live-page")
            self.process.start()
            theirs.close()
            self.server.socket.close()  # the child's now
            self._pipe = mine
            self._outbox: "queue.Queue[Optional[Tuple[Any, ...]]]" = queue.Queue()
            threading.Thread(target=self._send_forever, name="page feed", daemon=True).start()
            threading.Thread(target=self._receive_forever, name="page input",
                             daemon=True).start()
        else:
            self.live.on_volume = self._take_volume
            self.live.on_strike = self._take_strike
            _start_threads(self.server, self.live)

    def _take_volume(self, text: str) -> None:
        if self.on_volume is not None:
            self.on_volume(text)

    def _take_strike(self, i: int, time_cell: str) -> None:
        if self.on_strike is not None:
            self.on_strike(time_cell)

    def _send_forever(self) -> None:
        while True:
            message = self._outbox.get()
            try:
                self._pipe.send(message)
            except (OSError, ValueError):
                return  # the page's process has gone: the run goes on without it
            if message is None or message[0] == "end":
                return

    def _receive_forever(self) -> None:
        while True:
            try:
                kind, value = self._pipe.recv()
            except (EOFError, OSError):
                return
            if kind == "volume":
                self._take_volume(value)
            elif kind == "strike":
                self._take_strike(*value)

    def _feed(self, *message: Any) -> None:
        if self.process is not None:
            self._outbox.put(message)
        else:
            getattr(self.live, message[0])(*message[1:])

    def add_row(self, row: Row, why: Optional[str] = None) -> None:
        self._feed("add_row", row, why)

    def add_reading(self, row: Row, why: Optional[str] = None) -> None:
        self._feed("add_reading", row, why)

    def close(self, why: str, failed: bool = False) -> None:
        """The end of the run: stopped, or failed with `why` as its reason."""
        self._feed("end", why, failed)
        if self.process is None:
            if self.linger_s <= 0:
                self._shut()

    def _shut(self) -> None:
        self.server.shutdown()
        self.server.server_close()

    def linger(self) -> None:
        """Waits while the page stays served after the end (--linger)."""
        if self.process is not None:
            import signal

            def end_now(number: int, frame: object) -> None:
                raise KeyboardInterrupt

            # A signal while the page lingers ends the linger, not the logger
            # in the middle of its exit.
            previous = {}
            for name in ("SIGINT", "SIGTERM", "SIGHUP"):
                number = getattr(signal, name, None)
                if number is not None:
                    previous[number] = signal.signal(number, end_now)
            try:
                self.process.join(self.linger_s + 10)
            except KeyboardInterrupt:
                pass
            finally:
                for number, handler in previous.items():
                    signal.signal(number, handler)
                if self.process.is_alive():
                    self.process.terminate()
                    self.process.join(5)
        elif self.linger_s > 0:
            time.sleep(self.linger_s)
            self._shut()


def _start_threads(server: Server, live: Live) -> None:
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1},
                     name="serve", daemon=True).start()
    threading.Thread(target=live.analyse_forever, name="analysis", daemon=True).start()


def _serve_process(server: Server, pipe: Any, logger_end: Any, linger: float) -> None:
    """The page's process: serves, and takes the logger's messages until
    the end (then lingers) or until the logger has gone (killed: the page
    loses its connection, as it should)."""
    import signal
    try:
        # Below the logger: when the machine is short of time, the readings
        # have it first.
        os.nice(10)
    except OSError:
        pass
    # The logger's end of the pipe, which the fork copied: closed here, so
    # that the logger's death (killed) is the end of the pipe for this process.
    logger_end.close()
    # Ctrl-C and a hang-up reach the whole group of the terminal: they are
    # the logger's to handle, and it ends the run and then tells this process.
    # (SIGTERM, sent to this process alone, ends it.)
    for name in ("SIGINT", "SIGHUP"):
        number = getattr(signal, name, None)
        if number is not None:
            signal.signal(number, signal.SIG_IGN)
    live = server.live
    lock = threading.Lock()

    def send(message: Tuple[str, Any]) -> None:
        with lock:
            pipe.send(message)

    live.on_volume = lambda text: send(("volume", text))
    live.on_strike = lambda i, cell: send(("strike", (i, cell)))
    _start_threads(server, live)
    ended = False
    while True:
        try:
            message = pipe.recv()
        except (EOFError, OSError):
            break
        if message is None:
            break
        getattr(live, message[0])(*message[1:])
        if message[0] == "end":
            ended = True
            break
    if ended and linger > 0:
        time.sleep(linger)
    server.shutdown()
    server.server_close()
