# SPDX-License-Identifier: MIT
"""`kestrova-meter-log plot` and `analyze` of files that are not logs as
the logger writes them: one line naming the file and line, never a
traceback; and a log whose last line was cut, plotted from its whole rows."""

import os
import stat
import threading

import pytest

from helpers import millivolts, run_logger

HEADER = b"time,elapsed_s,pH,mV,volume\n"
ROW = b"2026-12-15T10:00:00.000+00:00,0.000,7.01,-123.0,\n"


def _row(ph=b"7.01", mv=b"-123.0", volume=b"", elapsed=b"1.000"):
    return b"2026-12-15T10:00:01.000+00:00,%s,%s,%s,%s\n" % (elapsed, ph, mv, volume)


# the file's bytes, the start of the message after "kestrova-meter-log: <file>"
HOSTILE = [
    ("not UTF-8", HEADER + ROW + _row(ph=b"7\xe9"), b", line 3: byte 0xe9 is not UTF-8 text"),
    ("UTF-16", HEADER.decode().encode("utf-16"), b", line 1: byte 0xff is not UTF-8 text"),
    ("oversized field", HEADER + ROW[:-1] + b"x" * 140000 + b"\n",
     b", line 2: field larger than field limit (131072)"),
    ("pH 1e308", HEADER + _row(ph=b"1e308"),
     b", line 2: pH 1e308 is outside -9.99 to 99.99, more than the meter shows"),
    ("pH -1e308", HEADER + ROW + _row(ph=b"-1e308"),
     b", line 3: pH -1e308 is outside -9.99 to 99.99, more than the meter shows"),
    ("pH 100", HEADER + _row(ph=b"100"), b", line 2: pH 100 is outside"),
    ("pH -10", HEADER + _row(ph=b"-10"), b", line 2: pH -10 is outside"),
    ("mV 1000", HEADER + _row(mv=b"1000"), b", line 2: mV 1000 is outside -999 to 999"),
    ("mV -1e308", HEADER + _row(mv=b"-1e308"), b", line 2: mV -1e308 is outside -999 to 999"),
    ("pH inf", HEADER + _row(ph=b"inf"), b", line 2: pH is not a finite number: 'inf'"),
    ("mV nan", HEADER + _row(mv=b"nan"), b", line 2: mV is not a finite number: 'nan'"),
    ("elapsed 1e999", HEADER + _row(elapsed=b"1e999"),
     b", line 2: elapsed_s is not a finite number: '1e999'"),
    ("pH not a number", HEADER + _row(ph=b"7.0x"), b", line 2: pH is not a number: '7.0x'"),
    ("six cells", HEADER + ROW[:-1] + b",1\n", b", line 2: 6 cells instead of 5"),
    # A blank line is skipped, and the lines after it keep their numbers.
    ("a fault after blank lines", HEADER + ROW + b"\n \t\n" + _row(ph=b"100"),
     b", line 5: pH 100 is outside"),
    ("a line of a dash", HEADER + ROW + b"-\n", b", line 3: 1 cells instead of 5"),
    ("a line of commas short", HEADER + ROW + b",,,\n", b", line 3: 4 cells instead of 5"),
    ("volumes too far apart", HEADER + _row(volume=b"1e308") + _row(volume=b"-1e308"),
     None),
    ("another header", b"a,b,c\n1,2,3\n",
     b": not a log of kestrova-meter-log (its first line is not "
     b"time,elapsed_s,pH,mV,volume,struck)"),
    ("empty", b"",
     b": not a log of kestrova-meter-log (its first line is not "
     b"time,elapsed_s,pH,mV,volume,struck)"),
    ("no whole line", HEADER[:-3], b": not a log of kestrova-meter-log (it has no whole line)"),
]


@pytest.mark.parametrize("command", ["plot", "analyze"])
@pytest.mark.parametrize("content, message", [h[1:] for h in HOSTILE], ids=[h[0] for h in HOSTILE])
def test_hostile_file_is_one_line(tmp_path, content, message, command):
    # analyze reads a log as plot does: what one refuses, the other does.
    log, out = tmp_path / "hostile.csv", tmp_path / "out.png"
    log.write_bytes(content)
    if command == "plot":
        done = run_logger("plot", log, out)
    else:
        done = run_logger("analyze", log)
    code = 1
    if message is None and command == "plot":  # refused by the plot, which names its file
        start = b"kestrova-meter-log: %s: the x axis values are too far apart to draw" % bytes(out)
    elif message is None:  # no curve to analyse
        start = b"kestrova-meter-log: %s: the volumes are too far apart to compute with" % (
            bytes(log))
        code = 3
    else:
        start = b"kestrova-meter-log: " + bytes(log) + message
    assert done.returncode == code, done.stderr
    assert done.stderr.startswith(start) and done.stderr.count(b"\n") == 1, done.stderr
    assert done.stderr.endswith(b"\n") and done.stdout == b""
    assert not out.exists() and os.listdir(tmp_path) == ["hostile.csv"]


def test_directory_is_one_line(tmp_path):
    done = run_logger("plot", tmp_path, tmp_path / "out.png")
    assert (done.returncode, done.stderr) == (
        1, b"kestrova-meter-log: %s: Is a directory\n" % bytes(tmp_path))


# where the last line is cut, the whole rows before it
CUT = [
    (HEADER + ROW + ROW[:25], 3, 1),
    (HEADER + ROW + ROW + ROW[:-1], 4, 2),  # a cell complete, its line end missing
    (HEADER + b"2026-12-15T10:00:00.000+00:00,0.000,7.01,-123.0,0.5", 2, 0),
]


@pytest.mark.parametrize("content, line, rows", CUT)
def test_cut_last_line_is_left_out_with_one_warning(tmp_path, content, line, rows):
    log, out = tmp_path / "cut.csv", tmp_path / "out.png"
    log.write_bytes(content)
    done = run_logger("plot", log, out)
    assert done.returncode == 0, done.stderr
    assert done.stderr.decode().split("\n") == [
        "kestrova-meter-log: %s, line %d: the last line is cut; its row is left out" % (log, line),
        "kestrova-meter-log: %d row%s plotted to %s" % (rows, "" if rows == 1 else "s", out),
        ""]
    assert out.stat().st_size > 0
    # Read, not repaired: the log is as it was.
    assert log.read_bytes() == content


def test_reader_warns_through_warnings_when_not_told_otherwise(tmp_path):
    from kestrova.records import CutLine, read_csv
    log = tmp_path / "cut.csv"
    log.write_bytes(HEADER + ROW + ROW[:10])
    with pytest.warns(CutLine) as caught:
        rows = read_csv(str(log))
    assert len(rows) == 1 and [(w.message.path, w.message.line) for w in caught] == [(str(log), 3)]


def test_plot_leaves_the_umask_alone(tmp_path, monkeypatch):
    """The umask belongs to the whole process: reading it means setting it,
    and another thread would make its files with the value set meanwhile.
    The plot is still made as any new file is."""
    from kestrova.analysis import plot
    from kestrova.records import Row
    umask = os.umask(0o027)
    try:
        def refuse(mask):
            raise AssertionError("os.umask(%o) from %s" % (mask, threading.current_thread().name))

        monkeypatch.setattr(os, "umask", refuse)
        out = tmp_path / "out.png"
        plot.plot([Row("2026-12-15T10:00:00.000+00:00", 0.0, 7.01, -123.0)], str(out))
        monkeypatch.undo()
        assert stat.S_IMODE(out.stat().st_mode) == 0o640
    finally:
        os.umask(umask)


def _titration(rows=12, header=HEADER):
    """A small titration log (volume mode) of `header`'s columns, as lines."""
    from kestrova.records import Row, row_line
    columns = header.count(b",") + 1
    lines = []
    for i in range(rows):
        ph = 3.0 + 0.1 * i if i < rows // 2 else 10.0 + 0.1 * i
        lines.append(row_line(Row("2026-12-15T10:00:%02d.000+00:00" % i, float(i), round(ph, 2),
                                  round(millivolts(ph), 1), float(i)), columns))
    return [header] + lines


# The lines of a log, and where blank lines go in (after which of its lines)
BLANK = [
    ("a blank line at the end", {12: b"\n"}),
    ("blank lines at the end", {12: b"\n\n\n"}),
    ("blank lines between rows", {3: b"\n", 7: b"\n\n"}),
    ("right after the header", {0: b"\n"}),
    ("spaces and tabs", {5: b"   \n", 12: b"\t \n"}),
    ("CR LF line ends and an empty line", {12: b"\r\n"}),
    ("a line of a CR", {6: b"\r\n", 12: b"\r"}),
]


@pytest.mark.parametrize("inserted", [b[1] for b in BLANK], ids=[b[0] for b in BLANK])
def test_blank_lines_are_skipped_everywhere_a_log_is_read(tmp_path, inserted):
    """A spreadsheet or an editor leaves blank lines: `analyze` and `plot`
    read the rows between them as if they were not there."""
    lines = _titration()
    clean, blank = tmp_path / "clean.csv", tmp_path / "blank.csv"
    clean.write_bytes(b"".join(lines))
    edited = b"".join(line + inserted.get(i, b"") for i, line in enumerate(lines))
    if b"\r\n" in inserted.values():
        edited = edited.replace(b"\r\r\n", b"\r\n")
    blank.write_bytes(edited)
    expected = run_logger("analyze", clean, "--json")
    assert expected.returncode == 0, expected.stderr
    done = run_logger("analyze", blank, "--json")
    assert (done.returncode, done.stderr, done.stdout) == (0, b"", expected.stdout)
    out = tmp_path / "out.png"
    done = run_logger("plot", blank, out)
    assert done.returncode == 0, done.stderr
    assert done.stderr == b"kestrova-meter-log: 12 rows plotted to %s\n" % bytes(out)


def test_blank_lines_of_a_resumed_log(tmp_path):
    """The logger goes on with a log that an editor left with blank lines:
    the rows it appends are read with the earlier ones, and the bench's
    publisher sends rows only, in the class view's numbering."""
    from kestrova.classroom.classroom import CsvTail
    from kestrova.records import CsvLog, Row, read_csv
    lines = _titration(4, HEADER.replace(b"volume", b"volume,struck"))
    log = tmp_path / "log.csv"
    log.write_bytes(lines[0] + lines[1] + b"\n" + lines[2] + b"  \n" + b"".join(lines[3:]) + b"\n")
    appended = CsvLog(str(log))
    appended.append(Row("2026-12-15T10:01:00.000+00:00", 60.0, 11.0, -236.6, 4.0))
    appended.close()
    rows = read_csv(str(log))
    assert [r.volume for r in rows] == [0.0, 1.0, 2.0, 3.0, 4.0]
    tail = CsvTail(str(log))
    try:
        assert tail.refresh() == 5
        assert [tail.line(seq) for seq in range(1, 5)] == lines[1:]
    finally:
        tail.close()
    # Spaces without a line end, after the last row: no row was cut, and the
    # next row starts a line of its own.
    with open(log, "ab") as f:
        f.write(b" \t")
    appended = CsvLog(str(log))
    appended.append(Row("2026-12-15T10:02:00.000+00:00", 120.0, 11.1, -242.5, 5.0))
    appended.close()
    assert appended.cut_line is None
    assert [r.volume for r in read_csv(str(log))] == [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]


def test_class_archive_with_blank_lines_counts_its_rows(tmp_path):
    """An archived run opened in an editor and saved with a blank line at
    its end: the class view holds as many rows as there are, so that the
    bench's next row is taken, not dropped as held already."""
    import types
    from kestrova.classroom.classroom import ClassView, RunData
    lines = _titration(3, HEADER.replace(b"volume", b"volume,struck"))
    folder = tmp_path / "b01"
    folder.mkdir()
    (folder / "20261215T100000.000+0000.csv").write_bytes(b"".join(lines) + b"\n \n")
    data = RunData("b01", "20261215T100000.000+0000")
    ClassView._load_run(types.SimpleNamespace(archive=str(tmp_path)), data)
    assert data.held == 3 and [r.volume for r in data.rows] == [0.0, 1.0, 2.0]


# Cells that the column reader leaves to float(), and files that it leaves
# to csv: it must give what the row reader gives, or its error.
ODD_CELLS = [b"1e2", b"+7", b" 7.0", b"7.", b".5", b"-0", b"-.5", b"0.30000000000000004",
             b"12345678901234567", b"1_0", b"--1", b"1.2.3", b"-", b".", b"1e400", b"99.99",
             b"99.990000000000001", b"-9.99", b"-9.991", b"\xc3\xa9", b'"7.5"', b"7\r"]


@pytest.mark.parametrize("column", ["elapsed", "ph", "mv", "volume"])
def test_column_reader_agrees_with_the_row_reader(tmp_path, column):
    """Every file, as columns, gives the row reader's numbers bit for bit,
    its strikes, or its error word for word."""
    import numpy as np
    from kestrova.records import CsvError, LogColumns, read_columns, read_csv
    contents = [h[1] for h in HOSTILE] + [
        HEADER + ROW + _row(**{column: cell}) + ROW for cell in ODD_CELLS]
    contents += [b"".join(_titration()) + b"\n\n", HEADER, HEADER + b"\n"]
    # CR LF line ends (a file saved on Windows), some with a CR astray.
    contents += [c.replace(b"\n", b"\r\n") for c in contents[-len(ODD_CELLS) - 3:]]
    contents += [HEADER + ROW.replace(b"\n", b"\r\n") + ROW, HEADER + b"1\r2\n" + ROW]
    # Strikes, one and many (each taking back the reading of its time).
    lines = _titration(40, HEADER.replace(b"volume", b"volume,struck"))
    for many in (1, 20):
        strikes = [b"2026-12-15T10:01:%02d.000+00:00,%d.0,,,%d.0,%s\n" % (
            k, 60 + k, k, lines[1 + 2 * k].split(b",")[0]) for k in range(many)]
        contents.append(b"".join(lines) + b"".join(strikes) + b"\n")
    # Numbers of every form the meter writes, and of others, at random.
    rng = np.random.default_rng(37)
    cells = []
    for _ in range(3000):
        digits = "".join(rng.choice(list("0123456789"), rng.integers(1, 19)))
        at = rng.integers(0, len(digits) + 1)
        cell = ("-" if rng.random() < 0.4 else "") + (
            digits[:at] + "." + digits[at:] if rng.random() < 0.8 else digits)
        cells.append(cell.encode())
    contents.append(HEADER + b"".join(_row(**{column: cell}) for cell in cells
                                      if column != "ph" and column != "mv"))
    contents.append(HEADER + b"".join(
        _row(**{column: b"%.2f" % (rng.random() * 20 - 5)}) for _ in range(3000)))
    for k, content in enumerate(contents):
        log = tmp_path / ("%d.csv" % k)
        log.write_bytes(content)
        try:
            expected = LogColumns.from_rows(read_csv(str(log)))
        except CsvError as error:
            with pytest.raises(CsvError) as caught:
                read_columns(str(log))
            assert str(caught.value) == str(error)
            continue
        got = read_columns(str(log))
        for name in ("elapsed", "ph", "mv", "volume"):
            a, b = getattr(got, name), getattr(expected, name)
            # The same doubles, bit for bit (the sign of a zero too).
            assert a.tobytes() == b.tobytes() or np.array_equal(a, b, equal_nan=True) and (
                np.signbit(a) == np.signbit(b)).all(), (content, name)
        assert (got.strike_rows, got.struck) == (expected.strike_rows, expected.struck)
