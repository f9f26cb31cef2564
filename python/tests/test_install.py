# SPDX-License-Identifier: MIT
"""`pip install` of the package without network access, as doc/python.md says,
and the installed package and logger reading the simulated meter."""

import os
import shutil
import subprocess
import sys

from helpers import PYTHON_DIR


def test_pip_installs_offline(driver, meter_device, tmp_path):
    # A copy: pip's build leaves its work in the source directory.
    source = tmp_path / "source"
    shutil.copytree(PYTHON_DIR, source, ignore=shutil.ignore_patterns(
        "tests", "build", "*.egg-info", "__pycache__"))
    target = tmp_path / "installed"
    env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1",
               PIP_ROOT_USER_ACTION="ignore", PYTHONDONTWRITEBYTECODE="1")
    done = subprocess.run([sys.executable, "-m", "pip", "install", "--no-build-isolation",
                           "--target", str(target), str(source)],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, env=env, timeout=240)
    assert done.returncode == 0, done.stdout.decode(errors="replace")
    assert sorted(set(os.listdir(target / "kestrova")) - {"__pycache__"}) == [
        "__init__.py", "_command.py", "_numbers.py", "analysis.py", "analyze.py", "classpage.py",
        "classroom.py", "classserve.py", "classsetup.py", "httpserve.py", "livestate.py", "log.py",
        "meter.py", "models.py", "page.py", "plot.py", "py.typed", "records.py", "serve.py", "titration.py"]
    # The metadata's version is read from the package.
    import kestrova
    assert "kestrova-%s.dist-info" % kestrova.__version__ in os.listdir(target)

    env = dict(os.environ, PYTHONPATH=str(target), PYTHONDONTWRITEBYTECODE="1")
    program = ("import kestrova, sys; m = kestrova.Meter(program=sys.argv[1], device=sys.argv[2]);"
               " print(kestrova.__file__, m.ph(), m.millivolts())")
    done = subprocess.run([sys.executable, "-c", program, driver, meter_device],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, timeout=60,
                          cwd=str(tmp_path))
    assert (done.returncode, done.stderr) == (0, b"")
    assert done.stdout.decode() == "%s 7.01 -123.0\n" % (target / "kestrova" / "__init__.py")

    # The logger's command, as pip made it.
    done = subprocess.run([str(target / "bin" / "kestrova-meter-log"), "--program", driver,
                           "--device", meter_device, "--duration", "0.2"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split(b"\n")[1].endswith(b",7.01,-123.0,,")


def test_version_is_written_once(bin_dir):
    """__version__ is the one place: the build (CMake's project version) and
    the package's metadata read it, and no other file of the package and its
    packaging writes a version of its own."""
    import re

    import kestrova
    from helpers import SOURCE_DIR
    with open(os.path.join(os.path.dirname(bin_dir), "CMakeCache.txt")) as f:
        built = re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.*)$", f.read(), re.M).group(1)
    assert kestrova.__version__ == built
    with open(os.path.join(SOURCE_DIR, "packaging", "debian", "changelog")) as f:
        assert f.readline().startswith("kestrova-lph330t (@PROJECT_VERSION@-1) ")
    for path in ("CMakeLists.txt", "python/pyproject.toml", "packaging/debian/changelog"):
        with open(os.path.join(SOURCE_DIR, path)) as f:
            assert re.findall(r"\b\d+\.\d+\.\d+\b", f.read()) == [], path
