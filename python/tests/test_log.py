# SPDX-License-Identifier: MIT
"""The logger, kestrova-meter-log, as a person and a script run it: against
the simulated meter, in a pseudo-terminal for Ctrl-C and the status line."""

import fcntl
import os
import pty
import select
import signal
import subprocess
import termios
import time

import pytest

from helpers import (logger_command, logger_environment, printing, queries, read_log, run_logger,
                     seconds_for_rows)


def script_file(tmp_path, steps):
    """A simulator script: one (pH, mV) step a line."""
    path = tmp_path / "steps"
    path.write_text("".join("%.2f %d\n" % step for step in steps))
    return str(path)


def wait_for(condition, seconds=60, what="the condition"):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("waited %g s for %s" % (seconds, what))
        time.sleep(0.02)


def rows_in(path):
    try:
        with open(path, "rb") as f:
            return f.read().count(b"\n") - 1
    except FileNotFoundError:
        return 0


class Terminal:
    """The logger on a pseudo-terminal of its own, as its controlling
    terminal: what is typed reaches it, and Ctrl-C is the terminal's SIGINT
    to its foreground process group."""

    def __init__(self, arguments, rows=40, columns=120):
        self.master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ,
                    bytes(bytearray([rows, 0, columns, 0, 0, 0, 0, 0])))
        self.process = subprocess.Popen(
            logger_command(*arguments), stdin=slave, stdout=slave, stderr=slave,
            env=dict(logger_environment(), TERM="xterm"), start_new_session=True,
            preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        os.close(slave)
        self.output = b""

    def read(self, seconds=0.1):
        """What the logger has written so far."""
        while True:
            ready, _, _ = select.select([self.master], [], [], seconds)
            if not ready:
                return self.output
            try:
                chunk = os.read(self.master, 65536)
            except OSError:  # the slave side is closed: the logger has ended
                return self.output
            if not chunk:
                return self.output
            self.output += chunk

    def type(self, data):
        os.write(self.master, data)

    def wait(self, seconds=30):
        deadline = time.monotonic() + seconds
        while self.process.poll() is None and time.monotonic() < deadline:
            self.read(0.05)
        code = self.process.wait(max(0.0, deadline - time.monotonic()))
        self.read(0.05)
        return code

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        os.close(self.master)


@pytest.fixture
def terminal():
    opened = []

    def open_(*arguments):
        t = Terminal(arguments)
        opened.append(t)
        return t

    yield open_
    for t in opened:
        t.close()


def test_twenty_readings_while_the_meter_changes(driver, simulator, tmp_path):
    steps = [(4 + 0.25 * i, 177 - 15 * i) for i in range(20)]
    # Each row reads the pH then the potential: two replies per step.
    m = simulator("--script", script_file(tmp_path, steps), "--step-replies", "2")
    log = tmp_path / "log.csv"
    process = subprocess.Popen(
        logger_command("--program", driver, "--device", m.device, "--every", "0.05",
                       "--csv", log),
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        env=logger_environment())
    try:
        wait_for(lambda: rows_in(log) >= 20, what="20 rows")
        process.send_signal(signal.SIGTERM)
        out, err = process.communicate(timeout=30)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    assert process.returncode == 0, err
    lines, rows = read_log(log)
    assert [(float(r[2]), float(r[3])) for r in rows[:20]] == [(float("%.2f" % ph), mv)
                                                              for ph, mv in steps]
    # After the script the meter stays on its last step.
    assert {(r[2], r[3]) for r in rows[20:]} <= {("8.75", "-108.0")}
    assert all(r[4] == "" for r in rows)
    elapsed = [float(r[1]) for r in rows]
    assert elapsed == sorted(elapsed) and elapsed[0] < 1
    # No reading was taken without its row being written.
    assert queries(m) == 2 * len(rows)
    assert out == b""
    assert err.decode().endswith("%d rows written to %s (stopped by SIGTERM)\n"
                                 % (len(rows), log))


@pytest.mark.parametrize("stop", ["Ctrl-C", "SIGTERM", "SIGHUP"])
def test_stop_in_the_middle_of_a_run(driver, simulator, tmp_path, terminal, stop):
    # A long reply line at 9600 baud (250 bytes take 260 ms; a reply paced
    # slower than the driver's quiet gap would give no reading): the stop
    # comes in the middle of a reading, as the logger reads without a pause.
    m = simulator("--raw", "MES +123 07.01" + " " * 235, "--byte-delay-ms", "1.04")
    log = tmp_path / "log.csv"
    t = terminal("--program", driver, "--device", m.device, "--every", "0", "--csv", log)
    wait_for(lambda: rows_in(log) >= 3, what="3 rows")
    wait_for(lambda: queries(m) % 2 == 1, what="a reading of the pH in progress")
    if stop == "Ctrl-C":
        t.type(b"\x03")
    else:
        os.kill(t.process.pid, getattr(signal, stop))
    assert t.wait() == 0
    lines, rows = read_log(log)
    # The reading in progress was finished and written, and no other started.
    assert queries(m) == 2 * len(rows)
    assert rows and all(r[2:4] == ["7.01", "123.0"] for r in rows)
    name = {"Ctrl-C": "SIGINT"}.get(stop, stop)
    assert ("%d rows written to %s (stopped by %s)" % (len(rows), log, name)).encode() \
        in t.output


def test_second_ctrl_c_stops_at_once(driver, simulator, tmp_path, terminal):
    m = simulator("--silent")  # each reading waits a second for nothing
    log = tmp_path / "log.csv"
    t = terminal("--program", driver, "--device", m.device, "--csv", log)
    wait_for(lambda: queries(m) >= 1, what="a reading")
    t.type(b"\x03")
    time.sleep(0.1)
    t.type(b"\x03")
    assert t.wait() == 130
    lines, rows = read_log(log)
    assert rows == []
    assert b"stopped at once: 0 rows written" in t.output


def test_status_line_on_a_terminal(driver, meter_device, tmp_path, terminal):
    log = tmp_path / "log.csv"
    t = terminal("--program", driver, "--device", meter_device, "--every", "0.1",
                 "--duration", seconds_for_rows(driver, meter_device, 2), "--csv", log)
    assert t.wait() == 0
    screen = t.output.decode()
    lines, rows = read_log(log)
    # One status line, rewritten in place for each row.
    assert screen.count("\r") >= len(rows) >= 2
    assert "pH   7.01" in screen and "-123 mV" in screen
    assert "%d rows" % len(rows) in screen


def test_no_status_line_without_a_terminal(driver, meter_device, tmp_path):
    done = run_logger("--program", driver, "--device", meter_device, "--every", "0.1",
                      "--duration", "0.5", "--csv", tmp_path / "log.csv")
    assert (done.returncode, done.stdout) == (0, b"")


def test_rows_on_standard_output(driver, meter_device):
    done = run_logger("--program", driver, "--device", meter_device, "--every", "0.1",
                      "--duration", "0.5")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.decode().split("\n")
    assert lines[0] == "time,elapsed_s,pH,mV,volume,struck" and lines[-1] == ""
    assert len(lines) >= 3
    for line in lines[1:-1]:
        assert line.endswith(",7.01,-123.0,,")


def test_reader_of_standard_output_that_stops(driver, meter_device):
    # As `kestrova-meter-log | head -3`.
    process = subprocess.Popen(
        logger_command("--program", driver, "--device", meter_device, "--every", "0.05"),
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        env=logger_environment())
    lines = [process.stdout.readline() for _ in range(3)]
    process.stdout.close()
    err = process.stderr.read()
    assert process.wait(30) == 0, err
    assert lines[0] == b"time,elapsed_s,pH,mV,volume,struck\n"
    assert err.startswith(b"kestrova-meter-log: standard output was closed after ")
    assert err.count(b"\n") == 1


def test_appends_with_one_header(driver, meter_device, tmp_path):
    log = tmp_path / "log.csv"
    counts = []
    for _ in range(2):
        done = run_logger("--program", driver, "--device", meter_device, "--every", "0.1",
                          "--duration", "0.3", "--csv", log)
        assert done.returncode == 0, done.stderr
        counts.append(len(read_log(log)[1]))
    assert 0 < counts[0] < counts[1]
    lines, rows = read_log(log)
    assert sum(line.startswith(b"time,") for line in lines) == 1
    # Each run counts its seconds from its own start (its first row comes a
    # millisecond or so after it on a busy machine), and onwards.
    elapsed = [float(r[1]) for r in rows]
    for run_rows in (elapsed[:counts[0]], elapsed[counts[0]:]):
        assert run_rows[0] < 0.2 and run_rows == sorted(run_rows), elapsed


@pytest.mark.parametrize("content, complaint", [
    (b"a,b,c\n1,2,3\n", b"is not a log of kestrova-meter-log"),
    (b"time,elapsed_s\n1,2\n3", b"is not a log of kestrova-meter-log"),
])
def test_refuses_another_file(driver, meter_device, tmp_path, content, complaint):
    log = tmp_path / "log.csv"
    log.write_bytes(content)
    done = run_logger("--program", driver, "--device", meter_device, "--duration", "0.3",
                      "--csv", log)
    assert done.returncode == 1 and complaint in done.stderr
    assert log.read_bytes() == content


def test_no_reading_is_an_empty_cell(driver, simulator, tmp_path):
    m = simulator("--raw", "MES  --.--")
    log = tmp_path / "log.csv"
    done = run_logger("--program", driver, "--device", m.device, "--every", "0.1",
                      "--duration", "0.3", "--csv", log)
    # Every reading failed: the run did not do its work.
    assert done.returncode == 3, done.stderr
    lines, rows = read_log(log)
    assert rows and all(r[2:] == ["", "", "", ""] for r in rows)
    # A slow driver (the sanitizer build) may fit one row only into the run.
    assert done.stderr == b"kestrova-meter-log: %d %s written to %s, all without a reading\n" % (
        len(rows), b"row" if len(rows) == 1 else b"rows", bytes(log))


def test_duration(driver, meter_device, tmp_path):
    log = tmp_path / "log.csv"
    done = run_logger("--program", driver, "--device", meter_device, "--every", "0.2",
                      "--duration", "1", "--csv", log)
    assert done.returncode == 0, done.stderr
    elapsed = [float(r[1]) for r in read_log(log)[1]]
    # No reading starts once the duration is over.
    assert elapsed and max(elapsed) < 1


def test_volume_mode_from_standard_input(driver, simulator, tmp_path):
    steps = [(3.0, 236), (4.5, 148), (7.0, 0), (11.0, -236)]
    m = simulator("--script", script_file(tmp_path, steps), "--step-replies", "2")
    log = tmp_path / "log.csv"
    done = run_logger("--program", driver, "--device", m.device, "--volume", "--csv", log,
                      input=b"0\n1,5\nnot a volume\n\n2.50\n")
    assert done.returncode == 0, done.stderr
    lines, rows = read_log(log)
    # One reading per volume, none for the lines that are no volume.
    assert [(r[2], r[3], r[4]) for r in rows] == [("3.0", "236.0", "0.0"),
                                                  ("4.5", "148.0", "1.5"),
                                                  ("7.0", "0.0", "2.5")]
    assert queries(m) == 6
    # Without a terminal, what is said about the lines goes to standard error.
    assert done.stdout == b""
    assert b"not a volume: 'not a volume' (type the total added so far, in mL, as 12.5)\n" \
        in done.stderr
    assert b"recorded at volume 1,5: pH 4.50, 148 mV\n" in done.stderr


def test_volume_mode_rows_on_standard_output(driver, meter_device):
    done = run_logger("--program", driver, "--device", meter_device, "--volume",
                      input=b"1\nabc\n2\n4\nx\n3\nx 2\nx 9\n")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.decode().split("\n")
    assert lines[0] == "time,elapsed_s,pH,mV,volume,struck" and lines[-1] == ""
    rows = [line.split(",") for line in lines[1:-1]]
    # "abc" is no volume; "x" strikes the last reading (at 4), "x 2" the one
    # at 2; "x 9" finds nothing to strike. Every reading stays in the log.
    assert [r[2:5] for r in rows] == [["7.01", "-123.0", "1.0"], ["7.01", "-123.0", "2.0"],
                                      ["7.01", "-123.0", "4.0"], ["", "", "4.0"],
                                      ["7.01", "-123.0", "3.0"], ["", "", "2.0"]]
    assert [r[5] for r in rows] == ["", "", "", rows[2][0], "", rows[1][0]]
    assert "nothing to strike at volume 9.0" in done.stderr.decode()


def test_volume_mode_on_a_terminal(driver, simulator, tmp_path, terminal):
    m = simulator("--ph", "4.01", "--mv", "177")
    log = tmp_path / "log.csv"
    t = terminal("--program", driver, "--device", m.device, "--volume", "--every", "0.2",
                 "--csv", log)
    wait_for(lambda: b"pH   4.01" in t.read(), what="the status line")
    t.type(b"12,5\r")
    wait_for(lambda: rows_in(log) == 1, what="the row")
    t.type(b"\x04")  # Ctrl-D: the end of the input
    assert t.wait() == 0
    lines, rows = read_log(log)
    assert [r[2:] for r in rows] == [["4.01", "177.0", "12.5", ""]]
    assert b"recorded at volume 12,5: pH 4.01, 177 mV" in t.output
    # Status readings are not rows.
    assert queries(m) > 2


def test_the_titration_waits_for_the_volumes_typed(driver, simulator, tmp_path, terminal):
    # The simulator steps on each volume recorded (--step-file), not on each
    # reply: the status readings between volumes leave the pH where it is.
    steps = tmp_path / "volumes"
    m = simulator("--script", script_file(tmp_path, [(3.0, 236), (4.5, 148), (7.0, 0)]),
                  "--step-file", steps)
    log = tmp_path / "log.csv"
    t = terminal("--program", driver, "--device", m.device, "--volume", "--every", "0.1",
                 "--csv", log, "--step-file", steps)
    for volume, ph, shown_next in [(b"0", b"3.00", b"4.50"), (b"0,5", b"4.50", b"7.00")]:
        seen = len(t.read())
        queried = queries(m)
        # Several status readings go by (two queries each), all on this step.
        wait_for(lambda: queries(m) >= queried + 8, what="status readings")
        assert b"pH   %s" % ph in t.read()[seen:]
        assert b"pH   %s" % shown_next not in t.output[seen:]
        rows = rows_in(log)
        t.type(volume + b"\r")
        wait_for(lambda: rows_in(log) == rows + 1, what="the row")
        wait_for(lambda: b"pH   %s" % shown_next in t.read()[seen:], what="the next step")
    t.type(b"\x04")
    assert t.wait() == 0
    lines, rows = read_log(log)
    assert [r[2:5] for r in rows] == [["3.0", "236.0", "0.0"], ["4.5", "148.0", "0.5"]]
    assert steps.read_text() == "0.0\n0.5\n"


def test_a_new_run_starts_the_steps_again(driver, simulator, tmp_path):
    # Piped volumes take the same path; a second run empties the file, so
    # the simulator is back on its first step, and a strike steps nothing.
    steps = tmp_path / "volumes"
    m = simulator("--script", script_file(tmp_path, [(3.0, 236), (4.5, 148), (7.0, 0)]),
                  "--step-file", steps)
    log = tmp_path / "log.csv"
    for _ in range(2):
        done = run_logger("--program", driver, "--device", m.device, "--volume", "--csv", log,
                          "--step-file", steps, input=b"0\nx\n1\n2\n")
        assert done.returncode == 0, done.stderr
        assert steps.read_text() == "0.0\n1.0\n2.0\n"
    lines, rows = read_log(log)
    assert [r[2:5] for r in rows] == [["3.0", "236.0", "0.0"], ["", "", "0.0"],
                                      ["4.5", "148.0", "1.0"], ["7.0", "0.0", "2.0"]] * 2


def test_a_step_file_that_cannot_be_written_does_not_end_the_log(driver, meter_device, tmp_path):
    # /dev/full: opened, then every write fails (ENOSPC). Said once; every
    # volume is still recorded.
    log = tmp_path / "log.csv"
    done = run_logger("--program", driver, "--device", meter_device, "--volume", "--csv", log,
                      "--step-file", "/dev/full", input=b"1\n2\n3\n")
    assert done.returncode == 0, done.stderr
    assert [r[4] for r in read_log(log)[1]] == ["1.0", "2.0", "3.0"]
    assert done.stderr.count(b"--step-file: ") == 1
    assert b"the simulator is no longer told of the volumes" in done.stderr


def test_volumes_that_look_like_slips_at_a_terminal(driver, meter_device, tmp_path, terminal):
    log = tmp_path / "log.csv"
    t = terminal("--program", driver, "--device", meter_device, "--volume", "--every", "0.2",
                 "--csv", log)
    wait_for(lambda: b"total volume added so far, in mL, then Enter: " in t.read(),
             what="the prompt")
    # (typed, what the logger answers, the volumes recorded by then)
    for typed, answer, volumes in [
            (b"5 mL", b"recorded at volume 5 mL", ["5.0"]),
            (b"12,5", b"recorded at volume 12,5", ["5.0", "12.5"]),
            (b"200", b"200 mL is 187.5 mL more than the last volume, 12.5 mL: is it the total "
                     b"added so far? Type y and Enter to record it, Enter alone to type it "
                     b"again", ["5.0", "12.5"]),
            (b"n", b"not recorded: 200 mL", ["5.0", "12.5"]),
            (b"20", b"recorded at volume 20", ["5.0", "12.5", "20.0"]),
            (b"200", b"record 200 mL? y to record it, Enter alone to type it again: ",
             ["5.0", "12.5", "20.0"]),
            (b"y", b"recorded at volume 200", ["5.0", "12.5", "20.0", "200.0"]),
            (b"x", b"struck: the reading at volume 200.0", ["5.0", "12.5", "20.0", "200.0",
                                                            "200.0"]),
            # The last is 20 again, once 200 is struck: 19 is lower.
            (b"19", b"19 mL is lower than the last volume, 20 mL", None),
            # A volume in place of the answer drops the one asked about.
            (b"21", b"recorded at volume 21", ["5.0", "12.5", "20.0", "200.0", "200.0",
                                               "21.0"]),
            (b"-3", b"a volume added is never negative: -3 mL refused", None),
            (b"1001", b"1001 mL is more than 1000 mL: refused as a slip", None),
            (b"1e3", b"not a volume: '1e3'", None)]:
        seen = len(t.read())
        t.type(typed + b"\r")
        wait_for(lambda: answer in t.read()[seen:], what=answer.decode())
        if volumes is not None:
            assert [r[4] for r in read_log(log)[1]] == volumes, typed
    t.type(b"\x04")
    assert t.wait() == 0
    assert [r[4] for r in read_log(log)[1]] == ["5.0", "12.5", "20.0", "200.0", "200.0", "21.0"]


def test_volumes_that_look_like_slips_from_a_pipe(driver, meter_device, tmp_path):
    # No terminal to ask: recorded as given, as a script's always were, with
    # the doubt said; refusals are refusals everywhere.
    log = tmp_path / "log.csv"
    done = run_logger("--program", driver, "--device", meter_device, "--volume", "--csv", log,
                      input=b"18\n200\n19\n-3\n1001\n19,5 ml\n")
    assert done.returncode == 0, done.stderr
    assert [r[4] for r in read_log(log)[1]] == ["18.0", "200.0", "19.0", "19.5"]
    err = done.stderr.decode()
    for said in ["200 mL is 182 mL more than the last volume, 18 mL; recorded as given (no "
                 "terminal to confirm it)\n",
                 "19 mL is lower than the last volume, 200 mL; recorded as given",
                 "a volume added is never negative: -3 mL refused\n",
                 "1001 mL is more than 1000 mL: refused as a slip\n"]:
        assert said in err


def test_errors(driver, fake_program, meter_device, tmp_path):
    report = (b"Exception EConvertError dans le module kestrova_lph330t_1 \xe0 00001234.\n"
              b"'x' n'est pas une valeur en virgule flottante correcte.\r\n")
    failing = fake_program(printing(report, 1))
    for arguments, complaint in [
            (["--program", tmp_path / "none"], b"is not there"),
            (["--program", failing], b"EConvertError in kestrova_lph330t_1 at 00001234"),
            (["--program", driver, "--device", meter_device, "--csv", tmp_path / "no" / "log"],
             b"No such file or directory")]:
        done = run_logger(*arguments, "--duration", "1")
        assert done.returncode == 1, arguments
        assert complaint in done.stderr and done.stderr.startswith(b"kestrova-meter-log: ")


@pytest.mark.parametrize("arguments", [["--every", "-1"], ["--every", "x"], ["--duration", "nan"],
                                       ["--plot", "out.jpg"], ["--port", "one"], ["--frob"],
                                       ["--step-file", "steps"]])
def test_bad_options(arguments):
    done = run_logger(*arguments)
    assert done.returncode == 2 and b"usage: kestrova-meter-log" in done.stderr
