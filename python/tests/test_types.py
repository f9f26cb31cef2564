# SPDX-License-Identifier: MIT
"""The package ships py.typed: its annotations are a promise to the type
checkers of its users, so Debian's mypy checks it, strictly, as they would."""

import subprocess
import sys

from helpers import PYTHON_DIR


def test_package_passes_mypy_strict(tmp_path):
    done = subprocess.run([sys.executable, "-m", "mypy", "--version"], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)
    assert done.returncode == 0, "mypy is not installed (Debian: apt install mypy): %s" % (
        done.stdout.decode(errors="replace"))
    # The cache goes to the test's directory, not into the source tree.
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict",
                           "--config-file", "pyproject.toml", "--cache-dir", str(tmp_path),
                           "kestrova"],
                          cwd=PYTHON_DIR, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=300)
    assert done.returncode == 0, done.stdout.decode(errors="replace")
