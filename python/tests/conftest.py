# SPDX-License-Identifier: MIT
"""Fixtures of the package's tests: the built programs, the meter simulator on
a pseudo-terminal, fake driver programs, and runs of the logger.

The directory of the built Linux programs comes from --bin-dir (as CTest
passes it), else KESTROVA_BIN_DIR, else build/linux/bin of this source tree.
The package under test is the one of this source tree.
"""

import os
import subprocess

import pytest

from helpers import METER_MV, METER_PH, SOURCE_DIR

import simulated_meter  # noqa: E402  (on the path that helpers sets)


def pytest_addoption(parser):
    parser.addoption("--bin-dir", help="the directory of the built Linux programs")


@pytest.fixture(scope="session")
def bin_dir(request):
    directory = (request.config.getoption("--bin-dir") or os.environ.get("KESTROVA_BIN_DIR")
                 or os.path.join(SOURCE_DIR, "build", "linux", "bin"))
    directory = os.path.abspath(directory)
    for name in ("kestrova_lph330t_1", "kestrova_lph330t_3", "kestrova_meter_sim"):
        if not os.access(os.path.join(directory, name), os.X_OK):
            pytest.fail("%s is not built in %s" % (name, directory))
    return directory


@pytest.fixture(scope="session")
def driver(bin_dir):
    """The path of the COM1 program."""
    return os.path.join(bin_dir, "kestrova_lph330t_1")


@pytest.fixture(autouse=True)
def plain_environment(monkeypatch):
    """No port mapping and no locale of the caller's: the C locale."""
    for name in list(os.environ):
        if name.startswith(("KESTROVA_COM", "LC_")) or name == "LANG":
            monkeypatch.delenv(name)
    monkeypatch.setenv("LC_ALL", "C")


@pytest.fixture
def french_locale(monkeypatch):
    """A locale whose decimal mark is ","."""
    done = subprocess.run(["locale", "-a"], stdout=subprocess.PIPE, check=True)
    if b"fr_FR.utf8" not in done.stdout.split():
        pytest.fail("the locale fr_FR.UTF-8 is not installed (scripts/install-deps.sh makes it)")
    monkeypatch.setenv("LC_ALL", "fr_FR.UTF-8")


@pytest.fixture
def simulator(bin_dir):
    """Starts simulators: simulator(*options) -> simulated_meter.Meter, with .device
    and .sent(); each must end cleanly after the test."""
    started = []

    def start(*options):
        m = simulated_meter.Meter(*options, program=os.path.join(bin_dir, "kestrova_meter_sim")).start()
        started.append(m)
        return m

    yield start
    codes = [m.stop() for m in started]
    assert codes == [0] * len(started), "simulator exit codes"


@pytest.fixture
def meter_device(simulator):
    """The device of a simulator that shows pH 7.01 and -123 mV."""
    return simulator("--ph", METER_PH, "--mv", METER_MV).device


@pytest.fixture
def fake_program(tmp_path):
    """Writes a shell script that stands in for the driver:
    fake_program(body) -> its path."""
    count = [0]

    def write(body):
        count[0] += 1
        path = tmp_path / ("fake_driver_%d" % count[0])
        path.write_text("#!/bin/sh\n" + body + "\n")
        path.chmod(0o755)
        return str(path)

    return write
