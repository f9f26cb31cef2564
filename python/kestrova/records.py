# SPDX-License-Identifier: MIT
"""The rows of a log, and their CSV file.

One row per reading: the time of the reading (ISO 8601, local time with its
offset), the seconds since the start of the run, the pH, the potential in
mV, and the volume typed for it (volume mode only). A cell is empty where
there is no value: no reading, or no volume.
"""

from __future__ import annotations

import csv
import io
import math
import os
from typing import List, NamedTuple, Optional, Sequence

#: The header line of every log, the first line of its CSV file.
HEADER = ("time", "elapsed_s", "pH", "mV", "volume")


class Row(NamedTuple):
    """One reading of a log."""

    time: str  #: ISO 8601 local time with its offset, to the millisecond
    elapsed: float  #: seconds since the start of the run
    ph: Optional[float]
    mv: Optional[float]
    volume: Optional[float] = None


def _cell(value: Optional[float]) -> str:
    # repr: the shortest text that reads back as the same float.
    return "" if value is None else repr(float(value))


def csv_line(cells: Sequence[str]) -> bytes:
    """One CSV line, ended by LF, as bytes."""
    text = io.StringIO()
    csv.writer(text, lineterminator="\n").writerow(cells)
    return text.getvalue().encode("utf-8")


def header_line() -> bytes:
    return csv_line(HEADER)


def row_line(row: Row) -> bytes:
    return csv_line([row.time, "%.3f" % row.elapsed, _cell(row.ph), _cell(row.mv),
                     _cell(row.volume)])


class CsvError(Exception):
    """A CSV file that is not a log of this program, or is damaged."""


def _number(text: str, what: str, path: str, line: int) -> Optional[float]:
    if text == "":
        return None
    try:
        value = float(text)
    except ValueError:
        raise CsvError("%s, line %d: %s is not a number: %r" % (path, line, what, text)) from None
    if not math.isfinite(value):
        raise CsvError("%s, line %d: %s is not a finite number: %r" % (path, line, what, text))
    return value


def read_csv(path: str) -> List[Row]:
    """The rows of a log's CSV file."""
    with open(path, newline="", encoding="utf-8") as f:
        reader = csv.reader(f)
        header = next(reader, None)
        if header is None or tuple(header) != HEADER:
            raise CsvError("%s: not a log of kestrova-meter-log (its first line is not %s)"
                           % (path, ",".join(HEADER)))
        rows = []
        for cells in reader:
            if len(cells) != len(HEADER):
                raise CsvError("%s, line %d: %d cells instead of %d"
                               % (path, reader.line_num, len(cells), len(HEADER)))
            elapsed = _number(cells[1], "elapsed_s", path, reader.line_num)
            rows.append(Row(cells[0], 0.0 if elapsed is None else elapsed,
                            _number(cells[2], "pH", path, reader.line_num),
                            _number(cells[3], "mV", path, reader.line_num),
                            _number(cells[4], "volume", path, reader.line_num)))
        return rows


class CsvLog:
    """A log's CSV file, opened to append rows.

    The header is written when the file is new or empty; a file that has
    another first line, or that ends in the middle of a line, is refused
    rather than mixed with. Each row goes to the file in one write of the
    whole line, as soon as it is taken: a row that is there is complete.
    """

    def __init__(self, path: str) -> None:
        self.path = path
        flags = os.O_WRONLY | os.O_CREAT | os.O_APPEND | getattr(os, "O_BINARY", 0)
        self._fd = os.open(path, flags, 0o644)
        try:
            size = os.fstat(self._fd).st_size
            if size == 0:
                self._write(header_line())
            else:
                self._check(size)
        except BaseException:
            os.close(self._fd)
            raise

    def _check(self, size: int) -> None:
        with open(self.path, "rb") as f:
            first = f.readline()
            f.seek(size - 1)
            last = f.read(1)
        if first != header_line():
            raise CsvError("%s is not a log of kestrova-meter-log (its first line is not %s); "
                           "give another file" % (self.path, ",".join(HEADER)))
        if last != b"\n":
            raise CsvError("%s ends in the middle of a line; give another file" % self.path)

    def _write(self, data: bytes) -> None:
        while data:
            written = os.write(self._fd, data)
            data = data[written:]

    def append(self, row: Row) -> None:
        self._write(row_line(row))

    def close(self) -> None:
        os.close(self._fd)
