# SPDX-License-Identifier: MIT
"""python3 -m kestrova.cli: the command kestrova-meter-log."""

import sys

from ._command import main

sys.exit(main())
