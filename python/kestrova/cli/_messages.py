# SPDX-License-Identifier: MIT
"""What every part of the command kestrova-meter-log shares, at the bottom of
the package's command line: the program's name, its one-line messages on
standard error, and the exit status of a stop by Ctrl-C. The entry
(_command), the logger and the sub-commands import it; it imports none of
them."""

import sys

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Optional, TextIO, Type, Union

#: The name that begins every message of the command.
PROGRAM = "kestrova-meter-log"

#: The exit status of a stop by Ctrl-C outside the run's own handling, or
#: of a second one during a run, as a shell gives a program ended by SIGINT.
EXIT_INTERRUPTED = 130


def message(text: str, program: str = PROGRAM) -> None:
    """One line of the command on standard error: `program: text`."""
    sys.stderr.write("%s: %s\n" % (program, text))
    sys.stderr.flush()


_say = message


def show_warning(message: "Union[Warning, str]", category: "Type[Warning]", filename: str,
                 lineno: int, file: "Optional[TextIO]" = None,
                 line: "Optional[str]" = None) -> None:
    """warnings.showwarning for the command (its parameters named as that
    one's): a warning is one line of the program's, as its other messages
    are."""
    _say("warning: %s" % message)
