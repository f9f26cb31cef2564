# SPDX-License-Identifier: MIT
"""The package ships py.typed: its annotations are a promise to the type
checkers of its users, so Debian's mypy checks it, strictly, as they would;
for Windows too, where a bench runs the same package (and the calls that
only POSIX has must stay behind a check of the platform)."""

import subprocess
import sys

import pytest

from helpers import PYTHON_DIR


@pytest.mark.parametrize("platform", ["linux", "win32"])
def test_package_passes_mypy_strict(platform, tmp_path):
    done = subprocess.run([sys.executable, "-m", "mypy", "--version"], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)
    assert done.returncode == 0, "mypy is not installed (Debian: apt install mypy): %s" % (
        done.stdout.decode(errors="replace"))
    # The cache goes to the test's directory, not into the source tree.
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--platform", platform,
                           "--config-file", "pyproject.toml", "--cache-dir", str(tmp_path),
                           "kestrova"],
                          cwd=PYTHON_DIR, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=300)
    assert done.returncode == 0, done.stdout.decode(errors="replace")
