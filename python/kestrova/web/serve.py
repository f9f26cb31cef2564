# SPDX-License-Identifier: MIT
"""The live page of a run of the logger: `kestrova-meter-log --serve`.

A small HTTP server beside the logger, on the package's HTTP layer
(kestrova.web.httpserve, which holds the Host, token and Origin checks and the
bounds). It serves a fixed set of paths (the page, its script, the chart
library, a JSON API, an event stream and the CSV) and takes the volumes typed
in the page.

The logger's thread never waits for a browser: each event stream has a
bounded queue, and a browser that falls behind is dropped (its page
reconnects and loads the rows again).

The run's state, which the page shows, is kestrova.web.livestate's Live: here are
the routes of the page, and the process (or threads) that serve it beside
the logger.
"""

from __future__ import annotations

import json
import os
import queue
import secrets
import sys
import threading
import time
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

from . import httpserve, runview
from .httpserve import Refused, ServeError, chart_file, parse_address
from .livestate import Live
from ..records import Row, parse_volume, volume_refusal


class Handler(runview.Handler):
    """A connection of the live page: the run's full view (runview), and
    the volumes and strikes that the page sends."""

    server: "Server"
    server_version = "kestrova-meter-log"
    ORIGIN_REFUSAL = "a volume or a strike is taken only from the page itself"
    # The page and its scripts hold nothing of the run; the data routes
    # need the token even on loopback, which the page carries.
    OPEN_ROUTES = runview.open_routes("")
    CACHE = runview.cache("")

    def run_live(self) -> Live:
        return self.server.live

    def run_download_name(self) -> str:
        return self.server.download_name

    def _post_volume(self, query: Dict[str, List[str]]) -> None:
        body = self.read_body()
        try:
            data = json.loads(body.decode("utf-8"))
            text = str(data["volume"])
        except (ValueError, KeyError, TypeError, UnicodeDecodeError):
            raise Refused(400, 'the body is not {"volume": NUMBER}') from None
        live = self.server.live
        # Read as the terminal reads a volume; the logger takes the text.
        value = parse_volume(text)
        if value is None:
            raise Refused(400, "not a volume: %r" % text)
        refusal = volume_refusal(value)
        if refusal is not None:
            raise Refused(400, refusal)
        if not live.by_volume or live.on_volume is None or live.ended is not None:
            raise Refused(409, "the run takes no volumes")
        live.on_volume(text)
        self.send_json({"queued": value}, 202)

    def _post_strike(self, query: Dict[str, List[str]]) -> None:
        body = self.read_body()
        try:
            data = json.loads(body.decode("utf-8"))
            i = data["row"]
            if not isinstance(i, int) or isinstance(i, bool):
                raise TypeError
        except (ValueError, KeyError, TypeError, UnicodeDecodeError):
            raise Refused(400, 'the body is not {"row": INDEX}') from None
        self.send_json({"striking": i, "time": self.server.live.strike(i)}, 202)

    GET_ROUTES = runview.routes("")
    POST_ROUTES = {
        "/api/volume": _post_volume,
        "/api/strike": _post_strike,
    }


class Server(httpserve.Server):
    """The live page's server: the run's Live and the chart library."""

    def __init__(self, host: str, port: int, live: Live, token: str) -> None:
        super().__init__(host, port, Handler, token, live.chart_file)
        self.live = live
        self.download_name = os.path.basename(live.csv_path) if live.csv_path else "log.csv"


class LivePage:
    """The server of a run.

    Where the system can fork, it runs in a process of its own, fed the rows
    through a pipe: a request, however many and however costly, then never
    takes the interpreter from the reading loop, so no reading waits for a
    browser. The logger's side only puts each message on a queue, which a
    thread of its own writes to the pipe. Elsewhere it runs on threads of
    the logger's process, as it did before.

    The volumes and strikes that the page takes come back to the logger
    through `on_volume` and `on_strike`, to be recorded as the typed ones
    are. After the end, the page stays served for `linger` seconds: a reload
    or a late visitor then sees the whole run."""

    def __init__(self, address: str, by_volume: bool, csv_path: Optional[str],
                 earlier: Sequence[Row] = (), linger: float = 0.0,
                 separate: bool = True) -> None:
        host, port = parse_address(address)
        self.live = Live(by_volume, csv_path, chart_file())
        self.live.add_earlier(earlier)
        self.linger_s = linger
        self.on_volume: Optional[Callable[[str], None]] = None
        self.on_strike: Optional[Callable[[str], None]] = None
        try:
            self.server = Server(host, port, self.live, secrets.token_urlsafe(18))
        except OSError as error:
            raise ServeError("--serve %s: %s" % (address, error.strerror or error)) from None
        self.url = self.server.url
        self.process: Optional[Any] = None
        # The page's process's end of the pipe and what goes to it, where
        # the page has a process of its own (on POSIX, forked).
        self._pipe: Any = None
        self._outbox: "queue.Queue[Optional[Tuple[Any, ...]]]" = queue.Queue()
        if sys.platform != "win32" and separate and hasattr(os, "fork"):
            import multiprocessing
            context = multiprocessing.get_context("fork")
            mine, theirs = context.Pipe()
            self.process = context.Process(target=_serve_process,
                                           args=(self.server, theirs, mine, linger),
                                           name="kestrova-live-page")
            self.process.start()
            theirs.close()
            self.server.socket.close()  # the child's now
            self._pipe = mine
            threading.Thread(target=self._send_forever, name="page feed", daemon=True).start()
            threading.Thread(target=self._receive_forever, name="page input",
                             daemon=True).start()
        else:
            self.live.on_volume = self._take_volume
            self.live.on_strike = self._take_strike
            _start_threads(self.server, self.live)

    def _take_volume(self, text: str) -> None:
        if self.on_volume is not None:
            self.on_volume(text)

    def _take_strike(self, i: int, time_cell: str) -> None:
        if self.on_strike is not None:
            self.on_strike(time_cell)

    def _send_forever(self) -> None:
        while True:
            message = self._outbox.get()
            try:
                self._pipe.send(message)
            except (OSError, ValueError):
                return  # the page's process has gone: the run goes on without it
            if message is None or message[0] == "end":
                return

    def _receive_forever(self) -> None:
        while True:
            try:
                kind, value = self._pipe.recv()
            except (EOFError, OSError):
                return
            if kind == "volume":
                self._take_volume(value)
            elif kind == "strike":
                self._take_strike(*value)

    def _feed(self, *message: Any) -> None:
        if self.process is not None:
            self._outbox.put(message)
        else:
            getattr(self.live, message[0])(*message[1:])

    def add_row(self, row: Row, why: Optional[str] = None) -> None:
        self._feed("add_row", row, why)

    def add_reading(self, row: Row, why: Optional[str] = None) -> None:
        self._feed("add_reading", row, why)

    def close(self, why: str, failed: bool = False) -> None:
        """The end of the run: stopped, or failed with `why` as its reason."""
        self._feed("end", why, failed)
        if self.process is None:
            if self.linger_s <= 0:
                self._shut()

    def _shut(self) -> None:
        self.server.shutdown()
        self.server.server_close()

    def linger(self) -> None:
        """Waits while the page stays served after the end (--linger)."""
        if self.process is not None:
            import signal

            def end_now(number: int, frame: object) -> None:
                raise KeyboardInterrupt

            # A signal while the page lingers ends the linger, not the logger
            # in the middle of its exit.
            previous = {}
            for name in ("SIGINT", "SIGTERM", "SIGHUP"):
                number = getattr(signal, name, None)
                if number is not None:
                    previous[number] = signal.signal(number, end_now)
            try:
                self.process.join(self.linger_s + 10)
            except KeyboardInterrupt:
                pass
            finally:
                for number, handler in previous.items():
                    signal.signal(number, handler)
                if self.process.is_alive():
                    self.process.terminate()
                    self.process.join(5)
        elif self.linger_s > 0:
            time.sleep(self.linger_s)
            self._shut()


def _start_threads(server: Server, live: Live) -> None:
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1},
                     name="serve", daemon=True).start()
    threading.Thread(target=live.analyse_forever, name="analysis", daemon=True).start()


def _serve_process(server: Server, pipe: Any, logger_end: Any, linger: float) -> None:
    """The page's process: serves, and takes the logger's messages until
    the end (then lingers) or until the logger has gone (killed: the page
    loses its connection, as it should)."""
    import signal
    try:
        # Below the logger: when the machine is short of time, the readings
        # have it first.
        if sys.platform != "win32":  # the process is forked: never on Windows
            os.nice(10)
    except OSError:
        pass
    # The logger's end of the pipe, which the fork copied: closed here, so
    # that the logger's death (killed) is the end of the pipe for this process.
    logger_end.close()
    # Ctrl-C and a hang-up reach the whole group of the terminal: they are
    # the logger's to handle, and it ends the run and then tells this process.
    # (SIGTERM, sent to this process alone, ends it.)
    for name in ("SIGINT", "SIGHUP"):
        number = getattr(signal, name, None)
        if number is not None:
            signal.signal(number, signal.SIG_IGN)
    live = server.live
    lock = threading.Lock()

    def send(message: Tuple[str, Any]) -> None:
        with lock:
            pipe.send(message)

    live.on_volume = lambda text: send(("volume", text))
    live.on_strike = lambda i, cell: send(("strike", (i, cell)))
    _start_threads(server, live)
    ended = False
    while True:
        try:
            message = pipe.recv()
        except (EOFError, OSError):
            break
        if message is None:
            break
        getattr(live, message[0])(*message[1:])
        if message[0] == "end":
            ended = True
            break
    if ended and linger > 0:
        time.sleep(linger)
    server.shutdown()
    server.server_close()
