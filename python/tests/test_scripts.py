# SPDX-License-Identifier: MIT
"""The checks of the tree's scripts, each run on a small tree of its own.

scripts/check-layers.sh: two C++ floors and a Python package of three, with
one fault added per case. The check must fail on each fault with a line that
names it, and every line that fails it must have the form that the test
command prints from its log (a word in capitals and a colon): a fault said
only in a line of another form is silent there.

scripts/node-modules-current.py, by which scripts/install-deps.sh runs
npm ci only when node_modules/ does not hold what package-lock.json pins.

And two benchmarks that no suite runs, in their smallest run, on this tree's
package: each must still print its figures."""

import json
import os
import re
import shutil
import subprocess
import sys

import pytest

from helpers import SOURCE_DIR

#: The lines of the check's log that scripts/test-all.sh prints when it fails.
FAILING = re.compile(r"[A-Z][A-Z ]*: ")
#: The lines that say an include or import that runs down, as it should.
DOWNWARD = re.compile(r"\S+ \(floor \d+\) -> \S+ \(floor \d+\)\Z")

ARCHITECTURE = """\
# Architecture

## Floors

```
driver/     the driver
base/       the ground
```

## The Python package

```
kestrova/cli/  kestrova/log.py    the command
kestrova/web/                     the pages
kestrova/                         the meter, the records
```
"""

TREE = {
    "base/text.h": "#pragma once\n",
    "driver/read.cpp": '#include "base/text.h"\n#include "driver/read.h"\n',
    "driver/read.h": '#include "base/text.h"\n',
    "python/kestrova/__init__.py": "",
    "python/kestrova/meter.py": "import os\n",
    "python/kestrova/records.py": "from . import meter\n",
    "python/kestrova/log.py": "from .cli import main\n",
    "python/kestrova/cli/__init__.py": "",
    "python/kestrova/cli/main.py": "from ..web import serve\nfrom .. import records\n",
    "python/kestrova/web/__init__.py": "",
    "python/kestrova/web/serve.py": "from ..records import Row\n\n\ndef page():\n"
                                    "    from . import state\n    return state\n",
    "python/kestrova/web/state.py": "import kestrova.meter\n",
}


@pytest.mark.parametrize("added, failing", [
    ({}, []),
    ({"base/text.h": '#pragma once\n#include "driver/read.h"\n'},
     ["UPWARD: base/text.h includes driver/read.h (floor 2 from 1)"]),
    # Inside a function, as an import that only runs late.
    ({"python/kestrova/records.py": "def show():\n    import kestrova.web.state\n"},
     ["UPWARD: kestrova/records.py:2 imports kestrova.web.state (floor 2 from 1)"]),
    # On one floor, which imports itself freely, but not in a circle.
    ({"python/kestrova/web/state.py": "from .serve import page\n"},
     ["CIRCLE: kestrova/web/serve.py -> kestrova/web/state.py -> kestrova/web/serve.py"]),
    # A folder of the package that the table does not name: on no floor,
    # whatever the floor of kestrova/ itself.
    ({"python/kestrova/extra/__init__.py": "", "python/kestrova/extra/thing.py": ""},
     ["NO FLOOR: kestrova/extra/__init__.py is in no floor of doc/architecture.md",
      "NO FLOOR: kestrova/extra/thing.py is in no floor of doc/architecture.md"]),
    ({"python/kestrova/web/parts/__init__.py": ""},
     ["NO FLOOR: kestrova/web/parts/__init__.py is in no floor of doc/architecture.md"]),
], ids=["sound", "an include up", "an import up", "a circle", "a new subfolder",
        "a subfolder of a floor"])
def test_check_layers_fails_on_each_fault_with_a_line_the_test_command_prints(
        tmp_path, added, failing):
    for path, text in dict(TREE, **added).items():
        os.makedirs(tmp_path / os.path.dirname(path), exist_ok=True)
        (tmp_path / path).write_text(text)
    os.makedirs(tmp_path / "doc")
    (tmp_path / "doc" / "architecture.md").write_text(ARCHITECTURE)
    os.makedirs(tmp_path / "scripts")
    for name in ("check-layers.sh", "check-python-layers.py"):
        shutil.copy(os.path.join(SOURCE_DIR, "scripts", name), tmp_path / "scripts" / name)
    done = subprocess.run(["bash", str(tmp_path / "scripts" / "check-layers.sh")],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    output = done.stdout.decode()
    lines = output.splitlines()
    assert done.returncode == (1 if failing else 0), output + done.stderr.decode()
    assert done.stderr == b""
    assert [line for line in lines if FAILING.match(line)] == failing, output
    # Every other line says a step down; the sound tree's are these.
    assert all(DOWNWARD.match(line) for line in lines if not FAILING.match(line)), output
    if not failing:
        assert lines == ["driver (floor 2) -> base (floor 1)",
                         "kestrova/cli (floor 3) -> kestrova (floor 1)",
                         "kestrova/cli (floor 3) -> kestrova/web (floor 2)",
                         "kestrova/web (floor 2) -> kestrova (floor 1)"], output


LOCK = {"name": "tree", "lockfileVersion": 3, "requires": True, "packages": {
    "": {"name": "tree", "devDependencies": {"lint": "9.1.0"}},
    "node_modules/lint": {"version": "9.1.0", "dev": True},
    "node_modules/lint/node_modules/part": {"version": "1.0.2", "dev": True},
    "node_modules/elsewhere": {"version": "2.0.0", "dev": True, "optional": True,
                               "os": ["darwin"]},
}}


@pytest.mark.parametrize("change, current", [
    ({}, True),
    ({"node_modules/lint": None, "node_modules/lint/node_modules/part": None}, False),
    ({"node_modules/lint/node_modules/part": "1.0.1"}, False),
    # Removed by hand: npm's record of what it installed still lists it.
    ({"node_modules/lint/node_modules/part": None}, False),
    ({"node_modules/lint/node_modules/part": "{"}, False),
    # An optional package of another system, which npm left out.
    ({"node_modules/elsewhere": None}, True),
], ids=["as pinned", "none installed", "another version", "one removed", "a broken package.json",
        "an optional one absent"])
def test_node_modules_current_only_when_it_holds_what_the_lock_pins(tmp_path, change, current):
    (tmp_path / "package-lock.json").write_text(json.dumps(LOCK))
    installed = {where: p["version"] for where, p in LOCK["packages"].items() if where}
    for where, version in dict(installed, **change).items():
        if version is None:
            continue
        os.makedirs(tmp_path / where)
        text = version if version == "{" else json.dumps({"name": where.split("/")[-1],
                                                          "version": version})
        (tmp_path / where / "package.json").write_text(text)
    os.makedirs(tmp_path / "node_modules", exist_ok=True)
    hidden = dict(LOCK["packages"])
    del hidden[""]
    (tmp_path / "node_modules" / ".package-lock.json").write_text(json.dumps(
        dict(LOCK, packages=hidden)))
    done = subprocess.run([os.path.join(SOURCE_DIR, "scripts", "node-modules-current.py"),
                           str(tmp_path)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=30)
    assert (done.returncode, done.stdout) == (0 if current else 1, b"")


@pytest.mark.parametrize("arguments, printed", [
    # The live page's server fed as the logger feeds it, with a viewer of
    # its event stream; its rows' potential is the package's slope.
    (["live_page_cpu.py", "--rows", "50", "--measure", "2", "--every", "0.1", "--settle", "0.2"],
     [r" +50 rows stored, no viewer : \d+\.\d\d ms of processor time per row",
      r" +50 rows stored, one viewer: \d+\.\d\d ms of processor time per row"]),
    (["analysis_time.py", "2000", "--runs", "1"],
     [r"analyze of the time log, --rate +median of 1: ", r"analyze of the volume log +median of 1: "]),
], ids=["live_page_cpu", "analysis_time"])
def test_a_benchmark_runs_on_this_tree(arguments, printed):
    environment = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    done = subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "bench", arguments[0])]
                          + arguments[1:], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          env=environment, timeout=120)
    output = done.stdout.decode(errors="replace")
    assert done.returncode == 0, output
    for pattern in printed:
        assert re.search("^" + pattern, output, re.M), (pattern, output)
