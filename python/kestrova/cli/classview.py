# SPDX-License-Identifier: MIT
"""kestrova-meter-log class: the teacher's view of a classroom.

    kestrova-meter-log class mqtt[s]://HOST[:PORT]/CLASS [--mqtt-credentials FILE]
                       [--cafile FILE] --serve [HOST:]PORT [--archive DIR]

It subscribes to every bench of the class (kestrova.classroom.classroom), writes each
run to the archive, and serves one page: a tile per bench, each opening the
bench's full view, and a zip of every bench's CSV.
"""

from __future__ import annotations

import argparse
import shutil
import signal
import tempfile
import threading
from typing import Any, List, Optional, Sequence

from . import _messages
from ..classroom import classroom
from ..web.httpserve import address_argument

PROGRAM = _messages.PROGRAM + " class"


def _message(text: str) -> None:
    _messages.message(text, PROGRAM)


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        description="The teacher's view of a class: subscribes to the benches that publish "
                    "to mqtt[s]://HOST[:PORT]/CLASS, archives their runs and shows them on "
                    "one page.")
    parser.add_argument("url", metavar="mqtt[s]://HOST[:PORT]/CLASS")
    parser.add_argument("--mqtt-credentials", metavar="FILE",
                        help="the broker's user and password: FILE's two lines")
    parser.add_argument("--cafile", metavar="FILE",
                        help="the CA certificate that signed the broker's (mqtts://)")
    parser.add_argument("--serve", type=address_argument, metavar="[HOST:]PORT", required=True,
                        help="serve the class's page at http://HOST:PORT/ (host 127.0.0.1 "
                             "unless given; port 0: any free one), whose URL, with its token, "
                             "is printed at the start")
    parser.add_argument("--archive", metavar="DIR",
                        help="write each bench's run to DIR/NAME/RUN.csv (default: a "
                             "temporary folder, removed at the end)")
    return parser


def command(argv: Sequence[str]) -> int:
    if list(argv[:1]) == ["setup"]:
        from . import classsetup
        return classsetup.command(argv[1:])
    options = _parser().parse_args(argv)
    temporary: Optional[str] = None
    try:
        broker = classroom.parse_url(options.url)
        credentials = (classroom.read_credentials(options.mqtt_credentials)
                       if options.mqtt_credentials else None)
        archive = options.archive
        if archive is None:
            archive = temporary = tempfile.mkdtemp(prefix="kestrova-class-")
        view = classroom.ClassView(broker, credentials, options.cafile, archive, _message)
    except (classroom.ClassroomError, OSError, ImportError) as error:
        if temporary:
            shutil.rmtree(temporary, ignore_errors=True)
        _message(str(error))
        return 1
    stop = threading.Event()
    previous: List[Any] = []
    for name in ("SIGINT", "SIGTERM", "SIGHUP"):
        number = getattr(signal, name, None)
        if number is not None:
            previous.append((number, signal.signal(number, lambda n, f: stop.set())))
    page = None
    try:
        from ..classroom import classserve
        page = classserve.ClassPage(options.serve, view)
        _message("the class page: %s" % page.url)
        while not stop.wait(0.25):
            pass
    except (OSError, ValueError) as error:
        _message(str(error))
        return 1
    finally:
        for number, handler in previous:
            signal.signal(number, handler)
        if page is not None:
            page.close()
        view.close()
        if temporary:
            shutil.rmtree(temporary, ignore_errors=True)
    _message("stopped; %d bench%s" % (len(view.benches), "" if len(view.benches) == 1 else "es"))
    return 0
