# SPDX-License-Identifier: MIT
"""The logger when things go wrong: a driver that says why it gives no
reading, a disk that fills up, a log whose last line was cut, a --csv that
is not a file, Ctrl-C before the run has begun. Each ends in one line, and
no row is ever half written."""

import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import time

import pytest

from helpers import PYTHON_DIR, logger_command, logger_environment, read_log, run_logger

# The header of a log begun before the struck column: the appending tests
# start from such a log, which keeps its five cells.
HEADER = b"time,elapsed_s,pH,mV,volume\n"

# A driver that answers at once: pH 7.01 and -123 mV.
READING = "case $2 in 0) printf '7.01\\r\\n';; *) printf -- '-123\\r\\n';; esac"

DRIVER_SAYS = "fake_driver: cannot open /dev/ttyUSB9: No such file or directory"


@pytest.fixture
def quick_driver(fake_program):
    return fake_program(READING)


def test_driver_message_shown_once_and_failures_counted(fake_program, tmp_path):
    # The first row's two runs fail with a message; the rows after it read.
    count = tmp_path / "runs"
    program = fake_program(
        "n=$(cat %s 2>/dev/null || echo 0); echo $((n + 1)) > %s\n"
        "if [ $n -lt 2 ]; then echo '%s' >&2; printf -- '-777\\r\\n'; exit 0; fi\n%s"
        % (count, count, DRIVER_SAYS, READING))
    log = tmp_path / "log.csv"
    done = run_logger("--program", program, "--every", "0.05", "--duration", "0.5", "--csv", log)
    assert done.returncode == 0, done.stderr
    rows = read_log(log)[1]
    assert rows[0][2:] == ["", "", "", ""] and all(r[2:4] == ["7.01", "-123.0"] for r in rows[1:])
    assert done.stderr.decode().split("\n") == [
        "kestrova-meter-log: no reading: " + DRIVER_SAYS,
        "kestrova-meter-log: %d rows written to %s, 1 of them without a reading" % (len(rows),
                                                                                    log),
        ""]


def test_every_reading_failed(fake_program):
    program = fake_program("echo '%s' >&2\nprintf -- '-777\\r\\n'" % DRIVER_SAYS)
    done = run_logger("--program", program, "--every", "0.05", "--duration", "0.5")
    assert done.returncode == 3, done.stderr
    rows = done.stdout.split(b"\n")[1:-1]
    assert len(rows) >= 2 and all(r.endswith(b",,,,") or r.endswith(b",,,") for r in rows)
    assert done.stderr.decode().split("\n") == [
        "kestrova-meter-log: no reading: " + DRIVER_SAYS,
        "kestrova-meter-log: %d rows written to standard output, all without a reading"
        % len(rows),
        ""]


# --- A disk that fills up -----------------------------------------------------------

LIMIT = 16384


def _user_namespaces_work():
    return subprocess.run(["unshare", "-rm", "true"], stderr=subprocess.DEVNULL).returncode == 0


def run_on_full_disk(how, tmp_path, arguments, before=None):
    """Runs the logger with --csv on a log that cannot grow past LIMIT
    bytes: on a tmpfs of that size in a mount namespace of its own
    ("tmpfs", ENOSPC), or under an RLIMIT_FSIZE of that size ("rlimit",
    EFBIG). `before` is the log's content before the run. Returns the
    CompletedProcess and the log's bytes after it."""
    saved = tmp_path / "saved.csv"
    if how == "tmpfs":
        if shutil.which("unshare") is None or not _user_namespaces_work():
            pytest.fail("unshare -rm does not work here: no user namespaces")
        disk = tmp_path / "disk"
        disk.mkdir()
        log = disk / "log.csv"
        first = tmp_path / "before.csv"
        if before is not None:
            first.write_bytes(before)
        # The tmpfs goes with the namespace: the log is copied out of it.
        script = ('disk=$1 saved=$2 first=$3; shift 3\n'
                  'mount -t tmpfs -o size=%d tmpfs "$disk" || exit 99\n'
                  '[ ! -e "$first" ] || cp "$first" "$disk/log.csv"\n'
                  '"$@"; code=$?\n'
                  'cp "$disk/log.csv" "$saved"; exit $code' % LIMIT)
        command = (["unshare", "-rm", "sh", "-c", script, "sh", str(disk), str(saved), str(first)]
                   + logger_command(*arguments, "--csv", log))
        done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=logger_environment(), timeout=120)
    else:
        log = tmp_path / "log.csv"
        if before is not None:
            log.write_bytes(before)

        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (LIMIT, LIMIT))

        done = subprocess.run(logger_command(*arguments, "--csv", log), stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              env=logger_environment(), timeout=120, preexec_fn=limit)
        shutil.copy(log, saved)
    return done, saved.read_bytes(), str(log)


ERRORS = {"tmpfs": "No space left on device", "rlimit": "File too large"}


@pytest.mark.parametrize("how", ["tmpfs", "rlimit"])
def test_full_disk_keeps_every_whole_row(quick_driver, tmp_path, how):
    done, data, log = run_on_full_disk(how, tmp_path, ["--program", quick_driver, "--every", "0",
                                                       "--duration", "60"])
    assert done.returncode == 1, done.stderr
    (tmp_path / "copy.csv").write_bytes(data)
    lines, rows = read_log(tmp_path / "copy.csv")
    assert all(r[2:] == ["7.01", "-123.0", "", ""] for r in rows)
    # Full: the next row would not have fitted.
    assert LIMIT - len(lines[-1]) - 1 < len(data) <= LIMIT
    # One line naming the file and the error, with the rows written.
    assert done.stderr.decode() == (
        "kestrova-meter-log: %s: cannot write a row: %s; the rows before it are kept; "
        "%d rows written to %s\n" % (log, ERRORS[how], len(rows), log))


@pytest.mark.parametrize("how", ["tmpfs", "rlimit"])
def test_appending_to_a_log_cut_by_a_full_disk(quick_driver, tmp_path, how):
    # A log that an earlier run left with a cut last line, on a disk with
    # room for a few more rows.
    row = b"2026-12-15T10:00:00.000+00:00,0.000,7.01,-123.0,\n"
    whole = (LIMIT - 600) // len(row)
    before = HEADER + row * whole + row[:20]
    done, data, log = run_on_full_disk(how, tmp_path, ["--program", quick_driver, "--every", "0",
                                                       "--duration", "60"], before=before)
    assert done.returncode == 1, done.stderr
    (tmp_path / "copy.csv").write_bytes(data)
    lines, rows = read_log(tmp_path / "copy.csv")
    assert data.startswith(HEADER + row * whole) and len(rows) > whole
    messages = done.stderr.decode().split("\n")
    assert messages[0] == ("kestrova-meter-log: %s: line %d was cut (by a full disk or a run "
                           "that was killed); it has been cut off, the rows before it are kept"
                           % (log, whole + 2))
    assert messages[1].startswith("kestrova-meter-log: %s: cannot write a row: %s;"
                                  % (log, ERRORS[how]))
    assert messages[1].endswith("; %d rows written to %s" % (len(rows) - whole, log))
    assert messages[2:] == [""]


def test_appending_to_a_cut_log(quick_driver, tmp_path):
    log = tmp_path / "log.csv"
    row = b"2026-12-15T10:00:00.000+00:00,0.000,7.01,-123.0,\n"
    log.write_bytes(HEADER + row + row[:-7])
    done = run_logger("--program", quick_driver, "--every", "0.05", "--duration", "0.2",
                      "--csv", log)
    assert done.returncode == 0, done.stderr
    lines, rows = read_log(log)
    assert lines[:2] == [HEADER[:-1], row[:-1]] and len(rows) >= 2
    assert b"log.csv: line 3 was cut" in done.stderr.split(b"\n")[0]


# --- What --csv may name --------------------------------------------------------------

def _fifo(tmp_path):
    path = tmp_path / "fifo"
    os.mkfifo(path)
    return path


@pytest.mark.parametrize("make, kind", [
    (_fifo, "a FIFO"),
    (lambda tmp_path: "/dev/null", "a character device"),
    (lambda tmp_path: tmp_path, "a directory"),
])
def test_csv_that_is_not_a_file_is_refused_at_once(quick_driver, tmp_path, make, kind):
    # Without a reader, opening the FIFO to write would wait for ever.
    path = make(tmp_path)
    done = run_logger("--program", quick_driver, "--duration", "1", "--csv", path, timeout=20)
    assert done.returncode == 1
    assert done.stderr == ("kestrova-meter-log: %s is %s, not a file for a log; give a file\n"
                           % (path, kind)).encode()
    assert done.stdout == b""


# --- Ctrl-C before the run has begun ---------------------------------------------------

def _interrupting(directory, module):
    """A module on the path that stands in for `module` and, as it is
    loaded, sends its own process SIGINT: a Ctrl-C at that moment."""
    path = directory / module
    path.mkdir(parents=True)
    (path / "__init__.py").write_text(
        "import os, signal, time\nos.kill(os.getpid(), signal.SIGINT)\ntime.sleep(5)\n")
    return str(directory)


# The module being loaded when Ctrl-C comes: one the logger loads with its
# code (queue), one it loads for --plot before its own handling is set up
# (matplotlib).
@pytest.mark.parametrize("module", ["queue", "matplotlib"])
def test_ctrl_c_while_starting(quick_driver, tmp_path, module):
    done = run_logger("--program", quick_driver, "--duration", "5", "--plot",
                      tmp_path / "plot.png", extra_path=_interrupting(tmp_path / "path", module))
    assert (done.returncode, done.stderr) == (130, b"kestrova-meter-log: stopped by Ctrl-C\n")
    # No row: at most the header, written before the plot is set up.
    assert done.stdout in (b"", b"time,elapsed_s,pH,mV,volume,struck\n")


def test_ctrl_c_at_any_moment_of_the_start(quick_driver, tmp_path):
    """SIGINT from 0 to 0.6 s after the start, the whole of it on this
    machine. Before Python runs the package's code (its own start-up, the
    site module) a traceback may still come from Python itself, and Python
    may lose a KeyboardInterrupt raised in its import machinery's clean-up
    ("Exception ignored in ..."); never a traceback from the package's own
    code. Those of Python are counted and shown here."""
    # The program as it is installed: "python3 -m kestrova.log" runs the
    # package's __init__ and the first lines of log.py before any code can
    # catch Ctrl-C, so only the installed program makes this promise.
    with open(os.path.join(PYTHON_DIR, "kestrova-meter-log.in")) as template:
        script = template.read().replace("@KESTROVA_BIN_TO_PYTHON@", PYTHON_DIR)
    program = tmp_path / "kestrova-meter-log"
    program.write_text(script)
    outcomes = {}
    python_own = 0
    for step in range(31):
        process = subprocess.Popen([sys.executable, str(program), "--program", quick_driver,
                                    "--duration", "5"],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, env=logger_environment())
        time.sleep(step * 0.02)
        process.send_signal(signal.SIGINT)
        err = process.stderr.read().decode(errors="replace")
        code = process.wait(30)
        if "Traceback" in err:
            assert not re.search(r'File "[^"]*kestrova', err), err
            python_own += 1
            continue
        last = re.sub(r"\d+ rows?", "N rows", err.rstrip("\n").rsplit("\n", 1)[-1])
        assert err.count("\n") == (1 if err else 0), err
        outcomes[(code, last)] = outcomes.get((code, last), 0) + 1
    print("outcomes:", outcomes, "tracebacks of Python's own:", python_own)
    # Ended by SIGINT: before Python set up its own handling, or, with the
    # logger's line, when Python itself ends so after a Ctrl-C in an import.
    assert set(outcomes) <= {
        (-signal.SIGINT, ""),
        (-signal.SIGINT, "kestrova-meter-log: stopped by Ctrl-C"),
        (130, "kestrova-meter-log: stopped by Ctrl-C"),
        (0, "kestrova-meter-log: N rows written to standard output (stopped by SIGINT)")}
