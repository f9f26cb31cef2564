# SPDX-License-Identifier: MIT
"""The rows of a log, and their CSV file.

One row per reading: the time of the reading (ISO 8601, local time with its
offset), the seconds since the start of the run, the pH, the potential in
mV, the volume typed for it (volume mode only), and `struck`, empty but in
a strike row. A cell is empty where there is no value: no reading, or no
volume.

A strike row takes back a reading whose volume was typed by mistake, and
keeps it in the file: its cells are the time of the strike, its elapsed
seconds, an empty pH and mV, the struck reading's volume again, and in
`struck` the time cell of the struck reading.

Logs written before the strike column have five cells (no `struck`); they
are read as they are, and rows appended to such a file keep its five cells.
"""

from __future__ import annotations

import csv
import datetime
import io
import math
import operator
import os
import re
import stat
import sys
import warnings
from typing import Any, Callable, List, NamedTuple, Optional, Sequence, Set, Tuple

#: The header line of every log, the first line of its CSV file.
HEADER = ("time", "elapsed_s", "pH", "mV", "volume", "struck")
#: The header of the logs written before the strike column.
OLD_HEADER = HEADER[:5]

#: The slope of an ideal pH electrode at 25 degrees C in mV per pH (the
#: Nernst slope, RT ln 10 / F), 0 mV at pH 7: the potential of the rows that
#: the tests and the benchmarks make up, one value for all of them.
MV_PER_PH = 59.16


class Row(NamedTuple):
    """One reading of a log, or the strike of an earlier one.

    A strike row takes back a volume typed by mistake without losing what was
    written: its `struck` holds the `time` cell of the reading it strikes, its
    pH and mV are None and its volume repeats the struck volume. The reading
    stays in the log; the analysis and the chart leave it out.
    """

    time: str  #: ISO 8601 local time with its offset, to the millisecond
    elapsed: float  #: seconds since the start of the run
    ph: Optional[float]
    mv: Optional[float]
    volume: Optional[float] = None
    struck: Optional[str] = None  #: the time cell of the reading this row strikes


def struck_times(rows: Sequence[Row]) -> Set[str]:
    """The time cells of the readings that later strike rows take back."""
    return {r.struck for r in rows if r.struck is not None}


def readings(rows: Sequence[Row]) -> List[Row]:
    """The readings of a log that no strike row takes back, in log order."""
    struck = struck_times(rows)
    return [r for r in rows if r.struck is None and r.time not in struck]


def seconds_since_first(rows: Sequence[Row]) -> List[float]:
    """The seconds of each row since the first, the x of a log against the
    time, for the plot and the analysis alike: the rows' elapsed seconds,
    which the clock of the day cannot move; where they go back (a file of
    several runs, each counting from its own start), the time of day of
    each row; where a time cell cannot be read, the elapsed seconds again."""
    elapsed = [row.elapsed for row in rows]
    if all(map(operator.le, elapsed, elapsed[1:])):
        first = elapsed[0] if elapsed else 0.0
        return [e - first for e in elapsed]
    try:
        times = [datetime.datetime.fromisoformat(row.time) for row in rows]
        return [(t - times[0]).total_seconds() for t in times]
    except (ValueError, TypeError):
        return [e - elapsed[0] for e in elapsed]


# A volume as a person types it: digits with "." or "," for the decimal
# mark, a sign, and the unit of the column (mL) if written. Not float()'s
# whole syntax: "1e3" and "1_5" are typing slips, not volumes.
_VOLUME = re.compile(r"\s*([+-]?(?:[0-9]+(?:[.,][0-9]*)?|[.,][0-9]+))\s*(?:ml)?\s*\Z",
                     re.IGNORECASE)

#: The largest volume taken, in mL: more than any burette's or pump's
#: total in a titration, so a larger one is a slip.
MAX_VOLUME_ML = 1000.0


def parse_volume(text: str) -> Optional[float]:
    """A volume as typed at the terminal or in the live page, in mL: "5",
    "5.0", "5,0" (a decimal comma), "5 mL"; None if the text is no such
    number."""
    match = _VOLUME.match(text)
    if match is None:
        return None
    # + 0.0: "-0" is the volume 0, not a negative zero in the log.
    value = float(match.group(1).replace(",", ".")) + 0.0
    return value if math.isfinite(value) else None


def volume_refusal(volume: float) -> Optional[str]:
    """Why a volume cannot be the total volume added, in one line, or None
    when it can be."""
    if volume < 0:
        return "a volume added is never negative: %g mL refused" % volume
    if volume > MAX_VOLUME_ML:
        return "%g mL is more than %g mL: refused as a slip" % (volume, MAX_VOLUME_ML)
    return None


def _cell(value: Optional[float]) -> str:
    # repr: the shortest text that reads back as the same float.
    return "" if value is None else repr(float(value))


def csv_line(cells: Sequence[str]) -> bytes:
    """One CSV line, ended by LF, as bytes."""
    text = io.StringIO()
    csv.writer(text, lineterminator="\n").writerow(cells)
    return text.getvalue().encode("utf-8")


def header_line(columns: int = len(HEADER)) -> bytes:
    return csv_line(HEADER[:columns])


def row_line(row: Row, columns: int = len(HEADER)) -> bytes:
    """A row's line; `columns` 5 for a log of the old header, which has no
    room for a strike."""
    cells = [row.time, "%.3f" % row.elapsed, _cell(row.ph), _cell(row.mv), _cell(row.volume)]
    if columns > 5:
        cells.append(row.struck or "")
    elif row.struck is not None:
        raise ValueError("a log of five columns has no room for a strike")
    return csv_line(cells)


class CsvError(Exception):
    """A CSV file that is not a log of this program, or is damaged."""


class CutLine(UserWarning):
    """The last line of a log was cut (a disk that filled up, a run that was
    killed while writing): its row is left out, every whole row is read.

    Attributes:
        path: the log's file.
        line: the number of the cut line, from 1 for the header.
    """

    def __init__(self, path: str, line: int) -> None:
        super().__init__("%s, line %d: the last line is cut; its row is left out" % (path, line))
        self.path = path
        self.line = line


#: The values that the meter can show: any other is damage, not a reading.
PH_RANGE = (-9.99, 99.99)
MV_RANGE = (-999.0, 999.0)


def _number(text: str, what: str, where: str,
            limits: Optional[Tuple[float, float]] = None) -> Optional[float]:
    if text == "":
        return None
    try:
        value = float(text)
    except ValueError:
        raise CsvError("%s: %s is not a number: %r" % (where, what, text[:40])) from None
    if not math.isfinite(value):
        raise CsvError("%s: %s is not a finite number: %r" % (where, what, text[:40]))
    if limits is not None and not limits[0] <= value <= limits[1]:
        raise CsvError("%s: %s %s is outside %g to %g, more than the meter shows"
                       % (where, what, text[:40], limits[0], limits[1]))
    return value


def _line_of(data: bytes, offset: int) -> int:
    return data.count(b"\n", 0, offset) + 1


def _blank(cells: Sequence[str]) -> bool:
    # A line that holds nothing (an editor's or a spreadsheet's empty line,
    # or one of spaces and tabs): no row, and no damage either.
    return len(cells) <= 1 and not "".join(cells).strip(" \t")


def _load(path: str) -> Tuple[bytes, Optional[CutLine]]:
    """The whole lines of a log's file, and its cut last line if any."""
    with open(path, "rb") as f:
        data = f.read()
    cut: Optional[CutLine] = None
    if data and not data.endswith(b"\n"):
        end = data.rfind(b"\n") + 1
        if end == 0:
            raise CsvError("%s: not a log of kestrova-meter-log (it has no whole line)" % path)
        if data[end:].strip(b" \t\r"):
            cut = CutLine(path, _line_of(data, end))
        # else a blank line without its line end: no row was cut.
        data = data[:end]
    return data, cut


def _report_cut(cut: Optional[CutLine], warn: Optional[Callable[[CutLine], None]]) -> None:
    if cut is not None:
        if warn is None:
            warnings.warn(cut, stacklevel=3)
        else:
            warn(cut)


def _row_of(cells: Sequence[str], width: int, where: str) -> Row:
    """The row of one line's cells, with every check of the reader."""
    if len(cells) != width:
        raise CsvError("%s: %d cells instead of %d" % (where, len(cells), width))
    elapsed = _number(cells[1], "elapsed_s", where)
    struck = cells[5] if width > 5 and cells[5] else None
    return Row(cells[0], 0.0 if elapsed is None else elapsed,
               _number(cells[2], "pH", where, PH_RANGE),
               _number(cells[3], "mV", where, MV_RANGE),
               _number(cells[4], "volume", where), struck)


def _rows_of(path: str, data: bytes) -> List[Row]:
    """The rows of a log's whole lines, read one by one through csv."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise CsvError("%s, line %d: byte 0x%02x is not UTF-8 text"
                       % (path, _line_of(data, error.start), data[error.start])) from None
    # csv refuses fields over its limit (131072 characters), which no row
    # of a log comes near; that limit is left as it is, for the process.
    reader = csv.reader(io.StringIO(text, newline=""))
    rows = []
    try:
        header = next(reader, None)
        if header is None or tuple(header) not in (HEADER, OLD_HEADER):
            raise CsvError("%s: not a log of kestrova-meter-log (its first line is not %s)"
                           % (path, ",".join(HEADER)))
        width = len(header)
        for cells in reader:
            if not _blank(cells):
                rows.append(_row_of(cells, width, "%s, line %d" % (path, reader.line_num)))
    except csv.Error as error:
        # The line that csv was reading when it gave up.
        raise CsvError("%s, line %d: %s" % (path, max(reader.line_num, 1), error)) from None
    return rows


def read_csv(path: str, warn: Optional[Callable[[CutLine], None]] = None) -> List[Row]:
    """The rows of a log's CSV file.

    Blank lines (empty, or of spaces and tabs), which an editor or a
    spreadsheet leaves at the end or between rows, are no rows and are
    skipped. A log whose last line was cut (it does not end with a line
    end, as every row written whole does) gives every whole row; the cut
    line is reported once, to `warn` when given, else as a CutLine warning
    through the warnings module.

    Raises:
        OSError: the file cannot be read (missing, a directory, no right).
        CsvError: it is not a log, or it is damaged: bytes that are not
            UTF-8, a row whose cells are not those of its header, a value that is not a
            number or that the meter cannot show. The message names the
            file and the line.
    """
    data, cut = _load(path)
    rows = _rows_of(path, data)
    _report_cut(cut, warn)
    return rows


#: The rows that the column reader parses at a time: its scratch arrays
#: stay a few MB however long the log.
_CHUNK_LINES = 1 << 16
#: Digits that a number may have for the column reader to compute it: an
#: integer of 14 digits (15 places with the dot's) is exact in a double,
#: and divided by an exact power of ten gives the double nearest the
#: decimal, as float() does.
_FAST_DIGITS = 14
#: The widest cell that the column reader computes; wider ones, and numbers
#: of another form (an exponent, a sign +), go through float().
_FAST_WIDTH = _FAST_DIGITS + 2
#: The cells of a column that it computes at a time.
_CHUNK_CELLS = 1 << 16
_TABLES: Any = None


class LogColumns:
    """The rows of a log as columns: arrays of doubles (numpy) for the
    elapsed seconds (0.0 where empty, as in a Row), the pH, the mV and the
    volume (NaN where empty), and what the analysis needs of the text
    cells. What read_columns() gives for a long log, without an object per
    row; from_rows() makes the same of a list of rows.

    Attributes:
        elapsed, ph, mv, volume: the numbers, one per row.
        strike_rows: the strike rows, in log order.
        struck: (row, its time cell, the strike row) of each reading that
            a strike row takes back, in log order.
    """

    def __init__(self, elapsed: Any, ph: Any, mv: Any, volume: Any, strike_rows: List[int],
                 struck: List[Tuple[int, str, int]],
                 times: Optional[Callable[[Any], List[str]]]) -> None:
        self.elapsed, self.ph, self.mv, self.volume = elapsed, ph, mv, volume
        self.strike_rows = strike_rows
        self.struck = struck
        # The time cells of some rows; None where the elapsed seconds never
        # go back, so that seconds_since_first() never needs them.
        self._times = times

    def __len__(self) -> int:
        return int(self.elapsed.size)

    def seconds_since_first(self, index: Any) -> Any:
        """seconds_since_first() of the rows `index` (an array of row
        numbers, in log order, or a slice), as an array."""
        import numpy as np
        elapsed = self.elapsed[index]
        if elapsed.size < 2 or bool(np.all(elapsed[1:] >= elapsed[:-1])):
            return elapsed - (elapsed[0] if elapsed.size else 0.0)
        assert self._times is not None
        return np.array(seconds_since_first(
            [Row(t, float(e), None, None) for t, e in zip(
                self._times(np.arange(len(self))[index]), elapsed)]),
            dtype=float)

    @staticmethod
    def _struck(strike_rows: Sequence[Tuple[int, str]],
                times: Callable[[Set[str]], List[Tuple[int, str]]]) -> List[Tuple[int, str, int]]:
        # The strike row of a time struck twice is the last.
        by = {text: i for i, text in strike_rows}
        return [(i, text, by[text]) for i, text in times(set(by))] if by else []

    @classmethod
    def from_rows(cls, rows: Sequence[Row]) -> "LogColumns":
        import numpy as np

        def floats(values: Sequence[Optional[float]]) -> Any:
            # None becomes NaN.
            return np.array(values, dtype=float).reshape(-1)

        strikes = [(i, r.struck) for i, r in enumerate(rows) if r.struck is not None]
        struck = cls._struck(strikes, lambda times: [
            (i, r.time) for i, r in enumerate(rows) if r.struck is None and r.time in times])
        return cls(floats([r.elapsed for r in rows]), floats([r.ph for r in rows]),
                   floats([r.mv for r in rows]), floats([r.volume for r in rows]),
                   [i for i, _ in strikes], struck,
                   lambda index: [rows[int(i)].time for i in index])


def read_columns(path: str, warn: Optional[Callable[[CutLine], None]] = None) -> LogColumns:
    """read_csv() as columns (needs numpy): the same rows, the same checks,
    the same messages, the same warning of a cut line, in a fraction of the
    time and memory on a long log. A log that the column reader cannot
    vouch for in every byte (a quote, a CR, bytes beyond ASCII, a line
    longer than csv takes) is read by read_csv()'s own way, row by row; a
    fault that the column reader finds is reported by that way too, from
    the line at fault."""
    data, cut = _load(path)
    columns = _columns_of(path, data)
    if columns is None:
        columns = LogColumns.from_rows(_rows_of(path, data))
    _report_cut(cut, warn)
    return columns


def _columns_of(path: str, data: bytes) -> Optional[LogColumns]:
    """The columns of a log's whole lines, or None where only csv can read
    them; raises the CsvError of the first line at fault."""
    import numpy as np

    for header in (header_line(), header_line(5)):
        if data.startswith(header) or data.startswith(header[:-1] + b"\r\n"):
            header = data[:data.index(b"\n") + 1]
            break
    else:
        return None
    width = header.count(b",") + 1
    # What csv gives another meaning (quotes, a CR but in a CR LF line end,
    # NUL), and bytes that need the UTF-8 check: csv reads those.
    if not data.isascii() or any(b in data for b in (b'"', b"\0")):
        return None
    crlf = b"\r" in data
    if crlf and data.count(b"\r") != data.count(b"\r\n"):
        return None
    body = np.frombuffer(data, dtype=np.uint8)
    step = 1 << 22
    # The line ends of the rows (the header's is the first), found a piece
    # of the file at a time: a mask of the whole file would be as large as it.
    ends = np.concatenate([np.flatnonzero(body[at:at + step] == 10) + at
                           for at in range(len(header), body.size, step)]
                          + [np.zeros(0, dtype=np.int64)]).astype(np.int64)
    starts = np.empty_like(ends)
    starts[0:1] = len(header)
    starts[1:] = ends[:-1] + 1
    # Where each line's last cell ends: before its line end, CR LF or LF (a
    # file saved on Windows has CR LF).
    stops = ends - (body[ends - 1] == 13) if crlf else ends
    if ends.size and int((ends - starts).max()) > 131072:
        return None  # csv refuses the field, in its own words
    lines = ends.size
    # Row k of the file's lines after the header is on line k + 2.
    numbers = [np.empty(lines) for _ in range(4)]
    kept = np.ones(lines, dtype=bool)
    strikes: List[Tuple[int, str]] = []
    names = ("elapsed_s", "pH", "mV", "volume")
    limits = (None, PH_RANGE, MV_RANGE, None)
    for first in range(0, lines, _CHUNK_LINES):
        last = min(first + _CHUNK_LINES, lines)
        lo, hi = int(starts[first]), int(ends[last - 1])
        commas = np.flatnonzero(body[lo:hi] == 44) + lo
        count = np.diff(np.searchsorted(commas, ends[first:last]), prepend=0)
        whole = count == width - 1
        at_fault = last - first  # the first line at fault in the piece
        if not whole.all():
            for k in np.flatnonzero(~whole).tolist():
                text = data[int(starts[first + k]):int(stops[first + k])]
                if count[k] == 0 and not text.strip(b" \t"):
                    kept[first + k] = False  # a blank line
                else:
                    at_fault = k
                    break
            commas = commas[np.repeat(whole, count)]
        cells = commas.reshape(-1, width - 1)
        rows = np.flatnonzero(whole)
        row_ends = stops[first + rows]
        for j in range(4):
            start, end = cells[:, j] + 1, cells[:, j + 1] if j + 2 < width else row_ends
            values, odd = _decimals(body, start, end)
            for i in np.flatnonzero(odd).tolist():
                if int(rows[i]) >= at_fault:
                    break
                try:
                    value = _number(data[int(start[i]):int(end[i])].decode("ascii"),
                                    names[j], "", limits[j])
                except CsvError:
                    at_fault = int(rows[i])
                    break
                values[i] = math.nan if value is None else value
            bounds = limits[j]
            if bounds is not None:
                out = np.flatnonzero((values < bounds[0]) | (values > bounds[1]))
                if out.size:
                    at_fault = min(at_fault, int(rows[out[0]]))
            numbers[j][first + rows] = values
        if at_fault < last - first:
            k = first + at_fault
            _raise_at(path, data, int(starts[k]), int(stops[k]), k, width)
        if width > 5:
            start = cells[:, 4] + 1
            for i in np.flatnonzero(row_ends > start).tolist():
                strikes.append((first + int(rows[i]),
                                data[int(start[i]):int(row_ends[i])].decode("ascii")))
    time_start = starts
    if not kept.all():
        # Without the blank lines, the rows are numbered as read_csv() numbers them.
        renumber = np.cumsum(kept) - 1
        strikes = [(int(renumber[i]), text) for i, text in strikes]
        time_start = starts[kept]
        numbers = [values[kept] for values in numbers]
    elapsed, ph, mv, volume = numbers
    elapsed[np.isnan(elapsed)] = 0.0
    # A column without a value (the volume of a time log) takes no memory:
    # a read-only view of one NaN.
    ph, mv, volume = (np.broadcast_to(np.float64(math.nan), values.shape)
                      if values.size and np.isnan(values).all() else values
                      for values in (ph, mv, volume))
    strike_rows = {i for i, _ in strikes}

    def time(i: int) -> str:
        start = int(time_start[i])
        return data[start:data.index(b",", start)].decode("ascii")

    def times_in(times: Set[str]) -> List[Tuple[int, str]]:
        found: Set[int] = set()
        if len(times) > 16:
            # Many strikes: one pass over the time cells, not one per strike.
            wanted = {text.encode("ascii") for text in times}
            return [(i, time(i)) for i in range(time_start.size)
                    if i not in strike_rows and time(i).encode("ascii") in wanted]
        for text in times:
            # A time cell starts its line and ends at the line's first comma.
            needle = b"\n" + text.encode("ascii") + b","
            at = data.find(needle)
            while at >= 0:
                i = int(np.searchsorted(time_start, at + 1))
                if i < time_start.size and int(time_start[i]) == at + 1 and i not in strike_rows:
                    found.add(i)
                at = data.find(needle, at + 1)
        return [(i, time(i)) for i in sorted(found)]

    struck = LogColumns._struck(strikes, times_in)
    times: Optional[Callable[[Any], List[str]]] = None
    if elapsed.size > 1 and not bool(np.all(elapsed[1:] >= elapsed[:-1])):
        # Elapsed seconds that go back (a file of several runs): the times
        # of day may be needed, and the file's bytes are kept for them.
        times = lambda index: [time(int(i)) for i in index]  # noqa: E731
    return LogColumns(elapsed, ph, mv, volume, sorted(strike_rows), struck, times)


def _raise_at(path: str, data: bytes, start: int, end: int, k: int, width: int) -> None:
    """Raises the error of line k of the rows as the row-by-row reader
    gives it."""
    cells: List[str] = next(csv.reader([data[start:end].decode("ascii")]), [])
    _row_of(cells, width, "%s, line %d" % (path, k + 2))
    raise AssertionError("line %d of %s passes the reader's checks" % (k + 2, path))


def _decimals(body: Any, start: Any, end: Any) -> Tuple[Any, Any]:
    """The numbers of the cells body[start:end]: NaN for an empty cell, and
    `odd` true for each cell that is not of the form -digits.digits (either
    part may be missing, not both) with at most _FAST_DIGITS digits, which
    float() must read."""
    import numpy as np
    n = start.size
    values = np.full(n, math.nan)
    odd = np.zeros(n, dtype=bool)
    size = end - start
    most = min(int(size.max()) if n else 0, _FAST_WIDTH)
    if most == 0:
        odd[:] = size > 0
        return values, odd
    # Exact: each is an integer of at most 53 bits.
    tens = np.array([float(10 ** k) for k in range(_FAST_WIDTH)])
    for first in range(0, n, _CHUNK_CELLS):
        last = min(first + _CHUNK_CELLS, n)
        w = size[first:last]
        at = end[first:last] - 1
        # Byte by byte from the right: the byte p places from the cell's end.
        joined = np.zeros(last - first, dtype=np.int64)
        digits = np.zeros(last - first, dtype=np.int64)
        dot = np.full(last - first, -1, dtype=np.int64)
        bad = w > most
        negative = np.zeros(last - first, dtype=bool)
        for p in range(most):
            inside = p < w
            c = body[at - p] * inside
            d = c - 48
            is_digit = d < 10
            # The place of a digit: the digits after it (a dot takes none).
            joined += np.where(is_digit, d, 0) * np.where(dot >= 0, 10 ** max(p - 1, 0), 10 ** p)
            digits += is_digit
            is_dot = c == 46
            bad |= is_dot & (dot >= 0)
            dot = np.where(is_dot, p, dot)
            is_minus = c == 45
            negative |= is_minus
            bad |= inside & ~(is_digit | is_dot | is_minus) | is_minus & (p != w - 1)
        bad |= (digits == 0) | (digits > _FAST_DIGITS)
        number = joined / tens[np.maximum(dot, 0)]
        number = np.where(negative, -number, number)
        used = (w > 0) & ~bad
        values[first:last] = np.where(used, number, math.nan)
        odd[first:last] = (w > 0) & bad
    return values, odd


def _file_kind(mode: int) -> str:
    for test, kind in ((stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"),
                       (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"),
                       (stat.S_ISSOCK, "a socket")):
        if test(mode):
            return kind
    return "not a regular file"


class WriteFailed(CsvError):
    """A row could not be written whole (a full disk, a file too large, an
    error of the device); the file has been cut back to its last whole row.

    Attributes:
        error: the OSError of the write.
    """

    def __init__(self, path: str, error: OSError, undone: Optional[OSError] = None) -> None:
        text = "%s: cannot write a row: %s" % (path, error.strerror or error)
        if undone is None:
            text += "; the rows before it are kept"
        else:
            text += "; cutting off the part written failed too: %s" % (undone.strerror or undone)
        super().__init__(text)
        self.error = error


#: Where the lock of a log file lies on Windows, whose locks are of byte
#: ranges and keep other handles from them: far past any row, so that the
#: logger's reading its file back is never refused.
_LOCK_AT = 1 << 40


def _lock_file(fd: int, path: str) -> None:
    """An exclusive lock on the open file, or CsvError if another has it."""
    in_use = CsvError("%s is in use by another logger (started twice on one file?); give "
                      "each run a file of its own" % path)
    if sys.platform == "win32":
        import msvcrt
        position = os.lseek(fd, 0, os.SEEK_CUR)
        os.lseek(fd, _LOCK_AT, os.SEEK_SET)
        try:
            msvcrt.locking(fd, msvcrt.LK_NBLCK, 1)
        except OSError:
            raise in_use from None
        finally:
            os.lseek(fd, position, os.SEEK_SET)
    else:
        import fcntl
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            raise in_use from None
        except OSError:
            pass  # a file system without locks: the log is kept all the same


class CsvLog:
    """A log's CSV file, opened to append rows.

    Only a regular file (or a new path) is taken: a FIFO or a device would
    block, or take rows that no log keeps. The header is written when the
    file is new or empty; a file that has another first line is refused
    rather than mixed with. A file whose last line was cut has that line
    cut off first: `cut_line` is its number (else None).

    Each row goes to the file in one write of the whole line, as soon as it
    is taken. A write that fails part way is undone: the file is cut back
    to the end of the row before, and WriteFailed raised. So a row that is
    there is complete.
    """

    def __init__(self, path: str) -> None:
        self.path = path
        self.cut_line: Optional[int] = None
        #: The cells of its rows: 6, or 5 in a log of the old header.
        self.columns = len(HEADER)
        # Looked at before opening: opening a FIFO for writing waits for a
        # reader, opening a terminal's device can change its lines.
        try:
            mode = os.stat(path).st_mode
        except FileNotFoundError:
            pass
        else:
            self._require_regular(mode)
        flags = (os.O_WRONLY | os.O_CREAT | os.O_APPEND | getattr(os, "O_BINARY", 0)
                 | getattr(os, "O_NONBLOCK", 0))
        self._fd = os.open(path, flags, 0o644)
        try:
            # What was opened, if the path changed in between.
            self._require_regular(os.fstat(self._fd).st_mode)
            # One logger a file: a second started on it (a student who
            # starts it twice) would mix two meters' rows in it. Taken
            # before the file is looked at, and gone with the process.
            _lock_file(self._fd, path)
            if sys.platform != "win32" and flags & getattr(os, "O_NONBLOCK", 0):
                os.set_blocking(self._fd, True)
            size = os.fstat(self._fd).st_size
            if size > 0:
                size = self._check(size)
            if size == 0:
                self._write(header_line())
        except BaseException:
            os.close(self._fd)
            raise

    def _require_regular(self, mode: int) -> None:
        if not stat.S_ISREG(mode):
            raise CsvError("%s is %s, not a file for a log; give a file" % (self.path,
                                                                          _file_kind(mode)))

    def _check(self, size: int) -> int:
        """Checks the header, cuts a cut last line off; the size after."""
        with open(self.path, "rb") as f:
            first = f.readline()
            f.seek(size - 1)
            last = f.read(1)
            if last != b"\n":
                # The start of the cut line: after the last line end.
                f.seek(0)
                data = f.read(size)
        header = header_line()
        if first == header_line(5):
            self.columns = 5
        elif first != header and not (last != b"\n" and header.startswith(first)):
            raise CsvError("%s is not a log of kestrova-meter-log (its first line is not %s); "
                           "give another file" % (self.path, ",".join(HEADER)))
        if last == b"\n":
            return size
        end = data.rfind(b"\n") + 1
        if data[end:].strip(b" \t\r"):
            self.cut_line = _line_of(data, end)
        # else a blank line without its line end, cut off without a word:
        # the next row would be written after its spaces.
        os.ftruncate(self._fd, end)
        return end

    def _write(self, data: bytes) -> None:
        start = os.fstat(self._fd).st_size
        try:
            while data:
                written = os.write(self._fd, data)
                data = data[written:]
        except OSError as error:
            try:
                os.ftruncate(self._fd, start)
            except OSError as undone:
                raise WriteFailed(self.path, error, undone) from None
            raise WriteFailed(self.path, error) from None
        except BaseException:
            # A second Ctrl-C between two parts of a row: no part of it stays.
            os.ftruncate(self._fd, start)
            raise

    def append(self, row: Row) -> None:
        self._write(row_line(row, self.columns))

    def close(self) -> None:
        os.close(self._fd)
