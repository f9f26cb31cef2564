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
import warnings
from typing import Callable, List, NamedTuple, Optional, Sequence, Set, Tuple

#: The header line of every log, the first line of its CSV file.
HEADER = ("time", "elapsed_s", "pH", "mV", "volume", "struck")
#: The header of the logs written before the strike column.
OLD_HEADER = HEADER[:5]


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


def read_csv(path: str, warn: Optional[Callable[[CutLine], None]] = None) -> List[Row]:
    """The rows of a log's CSV file.

    A log whose last line was cut (it does not end with a line end, as
    every row written whole does) gives every whole row; the cut line is
    reported once, to `warn` when given, else as a CutLine warning through
    the warnings module.

    Raises:
        OSError: the file cannot be read (missing, a directory, no right).
        CsvError: it is not a log, or it is damaged: bytes that are not
            UTF-8, a row whose cells are not those of its header, a value that is not a
            number or that the meter cannot show. The message names the
            file and the line.
    """
    with open(path, "rb") as f:
        data = f.read()
    cut: Optional[CutLine] = None
    if data and not data.endswith(b"\n"):
        end = data.rfind(b"\n") + 1
        if end == 0:
            raise CsvError("%s: not a log of kestrova-meter-log (it has no whole line)" % path)
        cut = CutLine(path, _line_of(data, end))
        data = data[:end]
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
            where = "%s, line %d" % (path, reader.line_num)
            if len(cells) != width:
                raise CsvError("%s: %d cells instead of %d" % (where, len(cells), width))
            elapsed = _number(cells[1], "elapsed_s", where)
            struck = cells[5] if width > 5 and cells[5] else None
            rows.append(Row(cells[0], 0.0 if elapsed is None else elapsed,
                            _number(cells[2], "pH", where, PH_RANGE),
                            _number(cells[3], "mV", where, MV_RANGE),
                            _number(cells[4], "volume", where), struck))
    except csv.Error as error:
        # The line that csv was reading when it gave up.
        raise CsvError("%s, line %d: %s" % (path, max(reader.line_num, 1), error)) from None
    if cut is not None:
        if warn is None:
            warnings.warn(cut, stacklevel=2)
        else:
            warn(cut)
    return rows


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
            if flags & getattr(os, "O_NONBLOCK", 0):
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
        self.cut_line = _line_of(data, end)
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
