# SPDX-License-Identifier: MIT
"""The state of a run as its pages show it: the live page of the logger
(kestrova.web.serve) and a bench's full view in the class view
(kestrova.classroom.classserve, on the class view's copy of the bench's run).

Live holds the rows of the run in columns of numbers, 50 bytes a row (four
doubles, the time as two integers, the strike's index), for the pages that
open late and for the analysis; a page gets them decimated, the CSV never.
It publishes each change as an event of the page's stream, and finds the
equivalence points on a thread of its own (analyse_forever). Standard
library only; the analysis (numpy and scipy) is loaded by that thread.
"""

from __future__ import annotations

import array
import datetime
import json
import math
import os
import threading
import time
from typing import TYPE_CHECKING, Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple

from .httpserve import Client, Refused, Subscribers, event
from ..records import Row, header_line, row_line

if TYPE_CHECKING:
    from ..analysis.analysis import Point

#: The points of a curve, after decimation, that a request for rows gets
#: when it names no number (the page names its own).
DEFAULT_POINTS = 2000

#: In time mode the analysis runs at most this often, in seconds: a row a
#: second would otherwise have it run on every row, on a day of rows. In
#: volume mode it runs after each row, each a volume typed (or a strike).
ANALYSIS_INTERVAL_S = 5.0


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

    def analysis_rows(self, start: int, end: int) -> List[Row]:
        """Rows start..end-1 for the analysis: the values as row() gives
        them, but for a time cell the row's index (and for a strike, the
        index of the row it takes back), which the analysis only matches
        up; making each row's date again cost more than the analysis."""
        elapsed, ph, mv, volume = (c[start:end] for c in (self.elapsed, self.ph, self.mv,
                                                           self.volume))
        strikes = self.strikes[start:end]
        return [Row(str(start + j), elapsed[j], _finite(ph[j]), _finite(mv[j]),
                    _finite(volume[j]), str(strikes[j]) if strikes[j] >= 0 else None)
                for j in range(end - start)]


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


def _points_json(points: Sequence[Point]) -> List[Dict[str, float]]:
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
        # The latest row or reading: (index, row, strikes, kind, why), made
        # into its JSON only when asked for (`latest`).
        self._latest: Optional[Tuple[int, Row, Optional[int], str, Optional[str]]] = None
        self.ended: Optional[str] = None
        self.end_state = "running"  # then "stopped" or "failed"
        # A copy of a run whose source is out of touch while the run goes on
        # (a bench lost to the class view): its state says "lost".
        self.lost = False
        # The rows that the latest analysis took: rows that come after the
        # end of a copy of a run (sent late) are analysed by another thread.
        self.rows_analysed = 0
        self.points: List[Dict[str, float]] = []
        self.left_out: List[int] = []
        self.analysis = "none"  # or "ok", "unavailable", the error's text
        # Events are published under self.lock, so that a page sees them in
        # the order of the state it loads.
        self.streams = Subscribers()
        self.on_volume: Optional[Callable[[str], None]] = None
        self.on_strike: Optional[Callable[[int, str], None]] = None
        self._analyse = threading.Event()
        # The state was asked for since the last analysis: someone looks.
        self._asked = False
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

    @property
    def latest(self) -> Optional[Dict[str, Any]]:
        """The latest row or reading as the page shows it (None before the
        first)."""
        kept = self._latest
        if kept is None:
            return None
        i, row, strikes, kind, why = kept
        return dict(row_json(i, row, strikes), kind=kind, why=why)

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
            if strikes is None:
                self._latest = (i, row, strikes, "row", why)
            # Nothing is made for a stream that nobody has open: a row then
            # costs the same on a day of rows as on the first.
            if self.streams.clients:
                self._publish(event("row", dict(row_json(i, row, strikes), kind="row",
                                                why=why)))
        self._analyse.set()

    def add_reading(self, row: Row, why: Optional[str] = None) -> None:
        """A reading that is no row: the status reading of volume mode;
        `why`, the driver's reason when it gave no value."""
        with self.lock:
            i = len(self.columns)
            self._latest = (i, row, None, "reading", why)
            if self.streams.clients:
                self._publish(event("reading", dict(row_json(i, row), kind="reading", why=why)))

    def end(self, why: str, failed: bool = False) -> None:
        with self.lock:
            self.ended = why
            self.end_state = "failed" if failed else "stopped"
            self._publish(event("end", {"ended": why, "state": self.end_state}))
            self.streams.close()
        self._analyse.set()

    def mark_lost(self, lost: bool) -> None:
        """For a copy of a run (a bench's full view in the class view): its
        source is out of touch, or back. The run goes on, and its stream
        stays open: the bench may come back and send the rest."""
        with self.lock:
            if self.ended is not None or lost == self.lost:
                return
            self.lost = lost
            self._publish(event("state", {"state": "lost" if lost else "running"}))

    def reopen(self) -> None:
        """Takes an ended run up again: a copy of a run that goes on after
        its end (a logger started again on the run's file). In place, at no
        cost per row: a bench that flips its state costs the view nothing
        more. The pages told of the end load the run again; new streams are
        taken."""
        with self.lock:
            if self.ended is None:
                return
            self.ended = None
            self.end_state = "running"
            self.streams = Subscribers()
        self._analyse.set()

    def analysis_behind(self) -> bool:
        """Whether there is more to analyse once its analysis has ended (at
        the run's end): rows of a copy of a run that came after its end, or
        a run taken up again."""
        return self.ended is None or self.rows_analysed != len(self.columns)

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
            client = self.streams.subscribe()
        # A viewer: the analysis catches up with the rows stored meanwhile.
        self._analyse.set()
        return client

    def unsubscribe(self, c: Client) -> None:
        self.streams.unsubscribe(c)

    def state(self) -> Dict[str, Any]:
        with self.lock:
            # Someone looks: the points follow on the stream, or on the next
            # request, if the rows have gone past them.
            self._asked = True
            self._analyse.set()
            return {"mode": "volume" if self.by_volume else "time",
                    "rows": len(self.columns), "latest": self.latest,
                    "running": self.ended is None, "ended": self.ended,
                    "state": "lost" if self.lost and self.ended is None else self.end_state,
                    "runs": self.runs,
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

    def csv_chunks(self) -> Iterator[bytes]:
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
            from ..analysis import analysis
        except ImportError as error:
            with self.lock:
                self.analysis = "unavailable: %s" % error
            return
        settings = analysis.AnalysisSettings(by_volume=self.by_volume)
        done = -1
        shown: Tuple[List[int], List[Dict[str, Any]]] = ([], [])
        last_started = -math.inf
        wait: Optional[float] = None
        while True:
            self._analyse.wait(wait)
            self._analyse.clear()
            wait = None
            with self.lock:
                closing = self.streams.closing
                total = len(self.columns)
                start = self.run_start
                looked = bool(self.streams.clients) or self._asked
            if total == done:
                if closing:
                    return
                continue
            # Only for those who look: a page open, or the state asked for
            # (a page loading, a late visitor). Once the run has ended, its
            # last rows are analysed whoever looks, once.
            if not (looked or closing):
                continue
            if not self.by_volume and not closing:
                left = last_started + ANALYSIS_INTERVAL_S - time.monotonic()
                if left > 0:
                    wait = left
                    continue
            with self.lock:
                self._asked = False
            done = self.rows_analysed = total
            started = last_started = time.monotonic()
            # The rows of this run as the CSV has them, from the columns:
            # the same rows give the same points as `analyze` and `plot`.
            rows = self.columns.analysis_rows(start, total)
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
            if closing:
                return
            # On a long run the analysis takes a tenth of a second or more,
            # and holds the interpreter part of that time: it runs at most a
            # tenth of the time, so that the rows and the pages go first.
            time.sleep(min(30.0, 9 * (time.monotonic() - started)))
