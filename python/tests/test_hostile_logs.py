# SPDX-License-Identifier: MIT
"""`kestrova-meter-log plot` and `analyze` of files that are not logs as
the logger writes them: one line naming the file and line, never a
traceback; and a log whose last line was cut, plotted from its whole rows."""

import os
import stat
import threading

import pytest

from helpers import run_logger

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
