# SPDX-License-Identifier: MIT
"""The command kestrova-meter-log as every way of starting it runs it: the
installed program, the command that pip makes, python3 -m kestrova.log.

Loading the logger takes a noticeable time on a slow machine; a Ctrl-C in
that time is one line and the exit status of a stop, as at any other moment,
rather than Python's traceback. So the logger is loaded here, under a catch,
from a module that loads nothing itself.
"""

import sys


def main() -> int:
    try:
        from .log import main as log_main
    except KeyboardInterrupt:
        sys.stderr.write("kestrova-meter-log: stopped by Ctrl-C\n")
        return 130
    return log_main()
