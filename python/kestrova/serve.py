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
from typing import Any, Callable, Dict, List, Optional, Sequence

from . import page
# The layer's names that the logger and the tests use through this module.
from .httpserve import CLIENT_QUEUE as CLIENT_QUEUE, MAX_CONNECTIONS as MAX_CONNECTIONS
from .httpserve import ServeError as ServeError, parse_address as parse_address
from .httpserve import Client, Refused, event
from . import httpserve
from .records import header_line, Row, row_line

#: Where Debian's libjs-chart.js puts the library; KESTROVA_CHART_JS names
#: another file (an empty value: none).
CHART_FILES = ("/usr/share/javascript/chart.js/chart.min.js",
               "/usr/share/javascript/chart.js/chart.umd.js")

#: Points of a curve that the page asks for at most, after decimation.
DEFAULT_POINTS = 2000
#: The rows of the table of the page.
TABLE_ROWS = 12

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
            import numpy as np
            from . import titration
        except ImportError as error:
            with self.lock:
                self.analysis = "unavailable: %s" % error
            return
        done = -1
        while True:
            self._analyse.wait()
            self._analyse.clear()
            with self.lock:
                if self._closing:
                    return
                total = len(self.columns)
                x = (self.columns.volume if self.by_volume else self.columns.elapsed)[:total]
                y = self.columns.ph[:total]
            if total == done:
                continue
            done = total
            started = time.monotonic()
            xs = np.frombuffer(x, dtype=float)
            ys = np.frombuffer(y, dtype=float)
            keep = ~(np.isnan(xs) | np.isnan(ys))
            try:
                found = _points_json(titration.equivalence_points(xs[keep], ys[keep]))
                status = "ok"
            except Exception as error:  # the page goes on without the points
                found, status = [], "failed: %s" % error
            with self.lock:
                changed = found != self.points or status != self.analysis
                self.points, self.analysis = found, status
                if changed:
                    self._publish(event("points", {"points": found, "analysis": status,
                                                   "rows": total}))
            # On a long run the analysis takes a tenth of a second or more,
            # and holds the interpreter part of that time: it runs at most a
            # tenth of the time, so that the rows and the pages go first.
            time.sleep(min(30.0, 9 * (time.monotonic() - started)))


class Handler(httpserve.Handler):
    """A connection of the live page."""

    server: "Server"
    server_version = "kestrova-meter-log"
    ORIGIN_REFUSAL = "a volume is taken only from the page itself"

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
        self.send(200, body, "text/javascript; charset=utf-8",
                  (("Cache-Control", "max-age=3600"),))

    def _state(self, query: Dict[str, List[str]]) -> None:
        self.send_json(self.server.live.state())

    def _rows(self, query: Dict[str, List[str]]) -> None:
        first = int((query.get("from") or ["0"])[0])
        points = int((query.get("max") or [str(DEFAULT_POINTS)])[0])
        self.send_json(self.server.live.rows(first, min(max(points, 4), 100000)))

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
            raise Refused(503, "the run has ended")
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
