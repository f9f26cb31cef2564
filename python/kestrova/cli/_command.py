# SPDX-License-Identifier: MIT
"""The command kestrova-meter-log as every way of starting it runs it: the
installed program, the command that pip makes, python3 -m kestrova.log.

Loading the logger takes a noticeable time on a slow machine; a Ctrl-C in
that time is one line and the exit status of a stop, as at any other moment,
rather than Python's traceback. So the logger is loaded and run here, under
the one catch of a Ctrl-C that the run's own handling does not take (before
the run begins, or after it ends), from a module that loads nothing itself.

The command's messages are one line each on standard error, after the
program's name; the logger and its sub-commands all write them with
message().
"""

import sys

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Optional, Sequence

#: The name that begins every message of the command.
PROGRAM = "kestrova-meter-log"

#: The exit status of a stop by Ctrl-C outside the run's own handling, or
#: of a second one during a run, as a shell gives a program ended by SIGINT.
EXIT_INTERRUPTED = 130


def message(text: str, program: str = PROGRAM) -> None:
    """One line of the command on standard error: `program: text`."""
    sys.stderr.write("%s: %s\n" % (program, text))
    sys.stderr.flush()


def main(argv: "Optional[Sequence[str]]" = None) -> int:
    """The program kestrova-meter-log; returns its exit code."""
    try:
        from .log import main as log_main
        return log_main(argv)
    except KeyboardInterrupt:
        message("stopped by Ctrl-C")
        return EXIT_INTERRUPTED
