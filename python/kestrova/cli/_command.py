# SPDX-License-Identifier: MIT
"""The command kestrova-meter-log as every way of starting it runs it: the
installed program, the command that pip makes, python3 -m kestrova.log.

Loading the logger takes a noticeable time on a slow machine; a Ctrl-C in
that time is one line and the exit status of a stop, as at any other moment,
rather than Python's traceback. So the logger or the sub-command is loaded
and run here, under the one catch of a Ctrl-C that the run's own handling
does not take (before the run begins, or after it ends), from a module that
loads nothing itself until the command line says what to run.

The command's messages are one line each on standard error, after the
program's name; the logger and its sub-commands all write them with
_messages.message().
"""

import sys

from ._messages import EXIT_INTERRUPTED, message, show_warning

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Optional, Sequence


def main(argv: "Optional[Sequence[str]]" = None) -> int:
    """The program kestrova-meter-log; returns its exit code: the logger,
    or its sub-command plot, analyze or class."""
    try:
        import warnings
        warnings.showwarning = show_warning
        arguments = list(sys.argv[1:] if argv is None else argv)
        if arguments[:1] == ["analyze"]:
            from . import analyze
            return analyze.command(arguments[1:])
        if arguments[:1] == ["class"]:
            from . import classview
            return classview.command(arguments[1:])
        from . import log
        if arguments[:1] == ["plot"]:
            return log.plot_command(arguments[1:])
        return log.log_command(arguments)
    except KeyboardInterrupt:
        message("stopped by Ctrl-C")
        return EXIT_INTERRUPTED
