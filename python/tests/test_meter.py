# SPDX-License-Identifier: MIT
"""The package's API against the real Linux programs and the simulated meter:
readings, NoValue, raw lines, failure reports, and the errors of its own for
what the programs' contract does not have."""

import math
import os
import signal
import threading
import time
import warnings

import pytest

import kestrova
from helpers import METER_MV, METER_PH, printing


@pytest.fixture
def meter(driver, meter_device):
    return kestrova.Meter(program=driver, device=meter_device)


# simulator's pH and mV, then ph(), millivolts(), ph_x100()
READINGS = [
    ("7.01", "-123", 7.01, -123.0, 701),
    ("-1.2", "999", -1.2, 999.0, -120),
    ("0", "0", 0.0, 0.0, 0),
    ("99.99", "-999", 99.99, -999.0, 9999),
    ("4.01", "177", 4.01, 177.0, 401),
]


@pytest.mark.parametrize("ph, mv, expected_ph, expected_mv, expected_x100", READINGS)
def test_readings(driver, simulator, ph, mv, expected_ph, expected_mv, expected_x100):
    m = simulator("--ph", ph, "--mv", mv)
    meter = kestrova.Meter(program=driver, device=m.device)
    readings = (meter.ph(), meter.millivolts(), meter.ph_x100())
    assert readings == (expected_ph, expected_mv, expected_x100)
    assert [type(r) for r in readings] == [float, float, int]
    assert m.sent() == b"?RD\r" * 3


def test_readings_under_a_decimal_comma(meter, french_locale):
    assert meter.call("ead", 0) == "7,00999999999999979"
    assert (meter.ph(), meter.millivolts(), meter.ph_x100()) == (7.01, -123.0, 701)
    assert meter.decimal_mark() == ","


def test_decimal_mark_follows_the_locale(meter, monkeypatch, french_locale):
    assert meter.decimal_mark() == ","
    # Asked again for another locale; one not installed reads as ".".
    for locale, mark in [("C", "."), ("fr_FR.UTF-8", ","), ("xx_XX.UTF-8", ".")]:
        monkeypatch.setenv("LC_ALL", locale)
        assert meter.decimal_mark() == mark, locale
    monkeypatch.delenv("LC_ALL")
    monkeypatch.setenv("LC_NUMERIC", "fr_FR.UTF-8")
    assert meter.decimal_mark() == ","


# Meters that give no reading: the dashes of an over-range, no answer at all
# (the program's one-second wait), a reply without the CR that ends it.
@pytest.mark.parametrize("options", [["--raw", "MES  --.--"], ["--silent"], ["--no-cr"]])
def test_no_reading_is_none(driver, simulator, options):
    meter = kestrova.Meter(program=driver, device=simulator(*options).device)
    assert (meter.ph(), meter.millivolts(), meter.ph_x100()) == (None, None, None)


def test_no_port_is_no_reading(driver):
    meter = kestrova.Meter(program=driver, device="/nonexistent/kestrova-python-test")
    assert meter.ph() is None


# request, line
RAW_LINES = [
    (("titre",), "LPH330T en Com1:"),
    (("detail",), "pilote ex\u00e9cutable pour pHm\u00e8tre Tacussel LPH330T en Com1:, "
                  "Halvorine, 26 nov 07"),
    (("nea", 0), "pH*100"),
    (("nead", 1), "mV"),
    (("nsa", 0), ""),
    (("stdeas", 0), "7.01000022888183594"),
    (("ead", 1), "-123"),
    (("ea",), "-777"),  # channel 11
    (("sad", 0, 2.5), "-777"),
    (("stdsas", 0, "2.5"), "-777"),
]


@pytest.mark.parametrize("request_, line", RAW_LINES)
def test_raw_lines(meter, request_, line):
    assert meter.call(*request_) == line


# request, kind, message
FAILURES = [
    (("ea", "x"), "EConvertError", "'x' n'est pas une valeur en virgule flottante correcte"),
    (("titre", 0, "0,5"), "EConvertError",
     "'0,5' n'est pas une valeur en virgule flottante correcte"),
    # The argument comes back in the report as the bytes it was passed as.
    (("ea", "pH\u00e9"), "EConvertError",
     "'pH\u00e9' n'est pas une valeur en virgule flottante correcte"),
    (("ea", 1e19), "EInvalidOp", "Op\u00e9ration en virgule flottante incorrecte"),
    (("stdsas", 0, 3.5e38), "EOverflow", "D\u00e9bordement en virgule flottante"),
    (("titre", "1e400"), "EOverflow", "D\u00e9bordement en virgule flottante"),
]


@pytest.mark.parametrize("request_, kind, message", FAILURES)
def test_failure_reports(meter, request_, kind, message):
    with pytest.raises(kestrova.DriverFailure) as caught:
        meter.call(*request_)
    failure = caught.value
    assert (failure.kind, failure.module, failure.message, failure.truncated) == (
        kind, "kestrova_lph330t_1", message, False)
    assert 0 <= failure.position <= 0xFFFFFFFF
    assert failure.report.startswith(b"Exception %s dans le module kestrova_lph330t_1 \xe0 "
                                     % kind.encode())
    assert failure.report.endswith(b"\n" + message.encode("cp1252") + b".")
    assert kind in str(failure) and message in str(failure)


def test_failure_report_cut_at_its_limit(meter, meter_device):
    with pytest.raises(kestrova.DriverFailure) as caught:
        meter.call("ea", "x" * 2000)
    failure = caught.value
    assert (failure.kind, failure.truncated, len(failure.report)) == ("EConvertError", True, 1024)
    assert failure.message == "'" + "x" * (1024 - len(failure.report.split(b"\n")[0]) - 2)


def test_failures_never_reach_the_meter(driver, simulator):
    m = simulator()
    meter = kestrova.Meter(program=driver, device=m.device)
    for request_, _, _ in FAILURES:
        with pytest.raises(kestrova.DriverFailure):
            meter.call(*request_)
    assert m.sent() == b""


@pytest.mark.parametrize("word", ["foo", "EA", "ea ", ""])
def test_unknown_word_is_no_result(meter, word):
    with pytest.raises(kestrova.UnexpectedOutput, match="printed nothing") as caught:
        meter.call(word, 0)
    assert (caught.value.output, caught.value.returncode) == (b"", 0)


# Numbers that the program reads as exactly the float given, seen through
# what it does with them: a channel is the number rounded half to even (0 and
# 1 read the meter, others give -777), and stdsas narrows its value to single
# precision, which fails beyond the largest single.
HALF_ULP_BELOW_TIE = 3.4028235677973366e38  # the largest single + half its last step
EXACT_NUMBERS = [
    (("ea", 0.5), "701"),
    (("ea", math.nextafter(0.5, 1)), "-123"),
    (("ea", -0.5), "701"),
    (("ea", 1.5), "-777"),
    (("ea", math.nextafter(1.5, 0)), "-123"),
    (("ea", 4294967297.0), "-123"),
    (("ea", math.nextafter(2.0 ** 63, 0)), "-777"),
    (("ea", 2.0 ** 63), kestrova.DriverFailure),
    (("stdsas", 0, math.nextafter(HALF_ULP_BELOW_TIE, 0)), "-777"),
    (("stdsas", 0, HALF_ULP_BELOW_TIE), kestrova.DriverFailure),
    (("stdsas", 0, -HALF_ULP_BELOW_TIE), kestrova.DriverFailure),
    (("ea", 1), "-123"),
    (("ea", 2 ** 32), "701"),
]


@pytest.mark.parametrize("locale", ["C", "fr_FR.UTF-8"])
def test_numbers_reach_the_program_unchanged(meter, monkeypatch, french_locale, locale):
    monkeypatch.setenv("LC_ALL", locale)
    for request_, expected in EXACT_NUMBERS:
        if expected is kestrova.DriverFailure:
            with pytest.raises(kestrova.DriverFailure):
                meter.call(*request_)
        else:
            assert meter.call(*request_) == expected, request_


@pytest.mark.parametrize("number, error", [(math.nan, ValueError), (math.inf, ValueError),
                                           (True, TypeError), (object(), TypeError),
                                           (None, TypeError)])
def test_numbers_that_cannot_be_passed(meter, number, error):
    with pytest.raises(error):
        meter.call("ea", number)


def test_device_maps_the_port_of_the_meter(bin_dir, meter_device):
    meter = kestrova.Meter(port=3, program=os.path.join(bin_dir, "kestrova_lph330t_3"),
                           device=meter_device)
    assert meter.call("titre") == "LPH330T en Com3:"
    assert meter.ph() == float(METER_PH) and meter.millivolts() == float(METER_MV)


def test_without_device_the_environment_maps_the_port(driver, meter_device, monkeypatch):
    monkeypatch.setenv("KESTROVA_COM1", meter_device)
    assert kestrova.Meter(program=driver).ph() == 7.01


# --- Finding the program ---------------------------------------------------------

def test_program_on_path(bin_dir, monkeypatch):
    monkeypatch.setenv("PATH", bin_dir)
    for port in (1, 3):
        assert kestrova.Meter(port=port).program == os.path.join(bin_dir,
                                                                  "kestrova_lph330t_%d" % port)
    # A name given is looked up on PATH too.
    assert kestrova.Meter(program="kestrova_lph330t_3").program == os.path.join(
        bin_dir, "kestrova_lph330t_3")


def test_program_in_the_build_tree(bin_dir, monkeypatch, tmp_path):
    from helpers import SOURCE_DIR
    built = os.path.join(SOURCE_DIR, "build", "linux", "bin")
    if os.path.realpath(built) != os.path.realpath(bin_dir):
        pytest.skip("the programs under test are not those of this source tree's build")
    monkeypatch.setenv("PATH", str(tmp_path))
    assert kestrova.Meter(port=1).program == os.path.join(built, "kestrova_lph330t_1")


def test_missing_program(tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path))
    not_executable = tmp_path / "kestrova_lph330t_1"
    not_executable.write_text("#!/bin/sh\n")
    for arguments in [{"port": 2}, {"program": str(tmp_path / "nothing")},
                      {"program": "kestrova_lph330t_9"}, {"program": str(not_executable)}]:
        with pytest.raises(kestrova.ProgramNotFound) as caught:
            kestrova.Meter(**arguments)
        assert isinstance(caught.value, FileNotFoundError)
        assert isinstance(caught.value, kestrova.KestrovaError)


def test_program_gone_after_the_start(fake_program):
    path = fake_program("echo")
    meter = kestrova.Meter(program=path)
    os.unlink(path)
    with pytest.raises(kestrova.ProgramNotFound):
        meter.ph()


# --- What the contract does not have ----------------------------------------------

# standard output and exit code of a program that breaks the contract
BROKEN = [
    (b"", 0),
    (b"7.01", 0),
    (b"7.01\n", 0),
    (b"7.01\r\n7.02\r\n", 0),
    (b"pH 7.01\r\n", 0),
    (b"7.01\r\n", 2),
    (b"7.01\r\n", 1),
    (b"Exception EConvertError\r\n", 1),
    (b"", 1),
]


@pytest.mark.parametrize("output, code", BROKEN)
def test_nothing_outside_the_contract_is_a_reading(fake_program, output, code):
    meter = kestrova.Meter(program=fake_program(printing(output, code)))
    for read in (meter.ph, meter.millivolts, meter.ph_x100):
        with pytest.raises(kestrova.UnexpectedOutput) as caught:
            read()
        assert (caught.value.output, caught.value.returncode) == (output, code)


# A program that hangs, as the program itself or as a wrapper around it.
@pytest.mark.parametrize("body", ["exec sleep 30", "sleep 30", "trap '' TERM\nsleep 30"],
                         ids=["ends when asked", "wrapper", "ignores the request to end"])
def test_hang_past_the_time_out(fake_program, tmp_path, body):
    pid_file = tmp_path / "pid"
    # Long enough for the script to write its number on a loaded machine.
    meter = kestrova.Meter(program=fake_program("echo $$ > %s\n%s" % (pid_file, body)),
                           timeout=1.5)
    with pytest.raises(kestrova.DriverTimeout, match="did not end within 1.5 s") as caught:
        meter.ph()
    assert isinstance(caught.value, TimeoutError) and caught.value.timeout == 1.5
    # Nothing is left running of the program's process group, once the
    # signals sent to it have been taken (the program would sleep 30 s).
    group = int(pid_file.read_text())
    deadline = time.monotonic() + 10
    while _running_in_group(group) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert _running_in_group(group) == []


def _running_in_group(group):
    """The processes of a process group that are running (not zombies: an
    orphan may wait here for a reaper that never comes)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == group and fields[0] != "Z":
            found.append(int(pid))
    return found


def test_time_out_frees_the_port_for_the_next_reading(driver, simulator):
    # A long reply line at 9600 baud: 250 bytes take 260 ms (a reply paced
    # slower than the driver's quiet gap would give no reading at all); the
    # host waits 0.15 s only.
    m = simulator("--raw", "MES +123 07.01" + " " * 235, "--byte-delay-ms", "1.04")
    with pytest.raises(kestrova.DriverTimeout):
        kestrova.Meter(program=driver, device=m.device, timeout=0.15).ph()
    time.sleep(1)  # the rest of that reply, which nobody reads any more
    assert kestrova.Meter(program=driver, device=m.device).ph() == 7.01


@pytest.mark.parametrize("name", ["SIGKILL", "SIGTERM", "SIGSEGV"])
def test_exit_by_a_signal(fake_program, name):
    number = getattr(signal, name)
    meter = kestrova.Meter(program=fake_program("kill -%d $$" % number))
    with pytest.raises(kestrova.DriverKilled, match=name) as caught:
        meter.ph()
    assert caught.value.signal == number


def _children_running(program):
    """The processes of `program` that this process started: other tests may
    run the same program at the same time."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                command = f.read().split(b"\0")[0]
            with open("/proc/%s/stat" % pid) as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            continue
        if command == program.encode() and parent == os.getpid():
            found.append(int(pid))
    return found


def test_real_driver_ended_by_a_signal(driver, simulator):
    meter = kestrova.Meter(program=driver, device=simulator("--silent").device)
    outcome = []

    def read():
        try:
            outcome.append(meter.ph())
        except BaseException as error:
            outcome.append(error)

    reader = threading.Thread(target=read)
    reader.start()
    deadline = time.monotonic() + 5
    while not _children_running(driver) and time.monotonic() < deadline:
        time.sleep(0.01)
    for pid in _children_running(driver):
        os.kill(pid, signal.SIGTERM)
    reader.join(10)
    assert len(outcome) == 1 and isinstance(outcome[0], kestrova.DriverKilled), outcome
    assert outcome[0].signal == signal.SIGTERM


def test_repr_and_arguments(driver, tmp_path):
    meter = kestrova.Meter(port=1, program=driver, timeout=3, device=tmp_path / "tty")
    assert repr(meter) == "Meter(port=1, program=%r, timeout=3.0, device=%r)" % (
        driver, str(tmp_path / "tty"))
    for arguments in [{"port": 0}, {"port": "1"}, {"port": True}, {"timeout": 0},
                      {"timeout": -1}]:
        with pytest.raises(ValueError):
            kestrova.Meter(program=driver, **arguments)


# --- The driver's standard error ------------------------------------------------------

DRIVER_SAYS = "fake_driver: cannot open /dev/ttyUSB9: No such file or directory"


def _saying(body):
    """A fake program's body that first writes DRIVER_SAYS to standard
    error, with a blank line and a CR LF that are not part of the text."""
    return "printf '\\n%s\\r\\n' >&2\n%s" % (DRIVER_SAYS, body)


def test_reading_not_given_warns_with_the_driver_message(fake_program):
    # -777 for ead, -77700 for ea: the meter gave no reading, and the
    # driver said why.
    meter = kestrova.Meter(program=fake_program(_saying(
        "case $1 in ea) printf -- '-77700\\r\\n';; *) printf -- '-777\\r\\n';; esac")))
    for read in (meter.ph, meter.millivolts, meter.ph_x100):
        with pytest.warns(kestrova.DriverMessage) as caught:
            assert read() is None
        assert [str(w.message) for w in caught] == [DRIVER_SAYS], read
        # Shown at the caller's line, not inside the package.
        assert caught[0].filename == __file__
        assert meter.last_message == DRIVER_SAYS


def test_a_quiet_request_clears_the_last_message(fake_program, tmp_path):
    # Says something on its first run only.
    flag = tmp_path / "said"
    meter = kestrova.Meter(program=fake_program(
        "if [ ! -e %s ]; then : > %s; echo 'first run' >&2; fi\nprintf -- '-777\\r\\n'"
        % (flag, flag)))
    with pytest.warns(kestrova.DriverMessage):
        assert meter.ph() is None
    assert meter.last_message == "first run"
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert meter.ph() is None
    assert meter.last_message is None


def test_real_driver_refusing_its_configuration(driver, tmp_path, monkeypatch):
    config = tmp_path / "bad.conf"
    config.write_text("COM5 /dev/x\n")
    monkeypatch.setenv("KESTROVA_CONFIG", str(config))
    meter = kestrova.Meter(program=driver)
    with pytest.warns(kestrova.DriverMessage, match=r"bad\.conf:1: expected"):
        assert meter.ph() is None
    assert meter.last_message.startswith("kestrova_lph330t_1: %s:1: " % config)


# body of a failing fake program after its message, the error it gives
FAILING_WITH_A_MESSAGE = [
    ("exit 3", kestrova.UnexpectedOutput),
    ("printf '7.01\\r\\n7.02\\r\\n'", kestrova.UnexpectedOutput),
    ("printf 'Exception EConvertError dans le module x \\340 00001234.\\nbad.\\r\\n'; exit 1",
     kestrova.DriverFailure),
    ("kill -SEGV $$", kestrova.DriverKilled),
    ("exec sleep 30", kestrova.DriverTimeout),
]


@pytest.mark.parametrize("body, error", FAILING_WITH_A_MESSAGE,
                         ids=[e.__name__ for _, e in FAILING_WITH_A_MESSAGE])
def test_every_error_carries_the_driver_message(fake_program, body, error):
    meter = kestrova.Meter(program=fake_program(_saying(body)), timeout=1.5)
    for request in (meter.ph, lambda: meter.call("ead", 0)):
        with pytest.raises(error) as caught:
            request()
        assert caught.value.stderr == DRIVER_SAYS
        assert str(caught.value).endswith("(driver said: %s)" % DRIVER_SAYS)
        assert meter.last_message == DRIVER_SAYS


@pytest.mark.parametrize("line", ["INF", "-INF", "NAN"])
def test_a_reading_that_is_not_finite_is_unexpected(fake_program, line):
    meter = kestrova.Meter(program=fake_program(printing(line.encode() + b"\r\n", 0)))
    for read in (meter.ph, meter.millivolts):
        with pytest.raises(kestrova.UnexpectedOutput, match="not a finite number"):
            read()
    # The line itself is still there for whoever asks for it.
    assert meter.call("ead", 0) == line


def test_package_interface_is_the_meter_module(driver):
    # The package loads the meter module when first used: the same names.
    import kestrova.meter
    assert kestrova.__all__ == kestrova.meter.__all__
    for name in kestrova.__all__:
        assert getattr(kestrova, name) is getattr(kestrova.meter, name)
    with pytest.raises(AttributeError):
        kestrova.Frobnicate
