#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Whether node_modules/ of the source tree holds what package-lock.json
pins: every package of the lock file there, at its version (an optional one
may be absent, as npm leaves those of another system). Exit status 0 when it
does, 1 when it does not (a fresh clone, a lock file changed, a package
removed by hand): scripts/install-deps.sh then runs npm ci, which empties
node_modules/ and installs it all again, and so not on every run of the test
command. The packages' own package.json files are read, not npm's record of
what it installed (node_modules/.package-lock.json), which outlives a
package removed by hand.

    scripts/node-modules-current.py [SOURCE_DIR]
"""

import json
import os
import sys


def current(source):
    try:
        with open(os.path.join(source, "package-lock.json"), encoding="utf-8") as f:
            packages = json.load(f)["packages"]
    except (OSError, ValueError, KeyError):
        return False  # npm ci says what is wrong with it
    for where, package in packages.items():
        if not where or package.get("optional"):
            continue  # "" is the tree itself
        try:
            with open(os.path.join(source, where, "package.json"), encoding="utf-8") as f:
                version = json.load(f).get("version")
        except (OSError, ValueError):
            return False
        if version != package.get("version"):
            return False
    return True


if __name__ == "__main__":
    sys.exit(0 if current(sys.argv[1] if len(sys.argv) > 1 else
                          os.path.dirname(os.path.dirname(os.path.abspath(__file__)))) else 1)
