# SPDX-License-Identifier: MIT
"""The class view's page: the live page's HTTP layer (kestrova.web.httpserve, with
its checks, bounds and event stream) with routes of its own.

    /                    the grid of tiles (static/class.html)
    /class.js            its script
    /chart.js            Debian's Chart.js
    /api/class           every bench: its name, state, latest row, points
    /api/curve?bench=N   a bench's curve, decimated for a tile
    /events              rows, states and points as they come
    /download.zip        every archived run, NAME/RUN.csv
    /bench/NAME/...      the bench's full view: the live page of a bench
                         (kestrova.web.runview), on the class view's copy of its
                         run (a kestrova.web.livestate.Live, which classroom
                         keeps)

The class view's state itself (the benches, their runs, the archive) is
kestrova.classroom.classroom's ClassView.
"""

from __future__ import annotations

import os
import secrets
import threading
import weakref
import zipfile
from typing import Any, Dict, List, Optional

from . import classroom
from ..web import httpserve, page, runview
from ..web.httpserve import Refused, event
from ..web.livestate import Live

#: Points of a tile's curve (the page's script reads it in api/class).
TILE_POINTS = 300

_STATIC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "static")


class ClassLive(httpserve.Subscribers):
    """The page's side of the class view: its event streams, told of each
    change of the class view by its thread."""

    def __init__(self, view: classroom.ClassView) -> None:
        super().__init__()
        self.view = view
        view.listeners.append(self.tell)

    def tell(self, name: str, data: Dict[str, Any]) -> None:
        self.publish(event(name, data))


class Handler(runview.Handler):
    """A connection of the class page, and of a bench's full view
    (runview, under /bench/NAME/)."""

    server: "Server"
    server_version = "kestrova-meter-log-class"
    bench: Optional[str] = None
    # The pages and their scripts hold nothing of the class; the data routes
    # need the token even on loopback, which the pages carry.
    OPEN_ROUTES = frozenset(("/", "/class.js", "/chart.js")) | runview.open_routes("/bench")
    CACHE = {"/chart.js": "max-age=3600", **runview.cache("/bench")}

    def route(self, post: bool) -> None:
        # /bench/NAME/REST is the route /bench/REST of bench NAME: the live
        # page's own script asks for its resources relative to its page.
        path, sep, query = self.path.partition("?")
        if path.startswith("/bench/"):
            name, slash, rest = path[len("/bench/"):].partition("/")
            if slash and classroom.NAME_PATTERN.match(name):
                self.bench = name
                self.path = "/bench/" + rest + sep + query
            else:
                self.path = "/bench" + sep + query  # no bench named: 404 below
                self.bench = None
        super().route(post)

    def _live(self) -> Live:
        with self.server.view.lock:
            b = self.server.view.benches.get(self.bench or "")
            data = b.current if b is not None else None
            live = data.live if data is not None else None
        if live is None:
            raise Refused(404, "no such bench, or no row of it yet")
        self.server.analyse(live)
        return live

    # The class page.

    def _page(self, query: Dict[str, List[str]]) -> None:
        self.send_page(CLASS_HTML, b"class.js")

    def _script(self, query: Dict[str, List[str]]) -> None:
        self.send(200, CLASS_JS, "text/javascript; charset=utf-8")

    def _chart(self, query: Dict[str, List[str]]) -> None:
        self.send_chart()

    def _class(self, query: Dict[str, List[str]]) -> None:
        view = self.server.view
        self.send_json({"class": view.broker.class_name, "benches": view.summary(),
                        "chart": self.server.chart_js is not None, "tile_points": TILE_POINTS})

    def _curve(self, query: Dict[str, List[str]]) -> None:
        self.bench = (query.get("bench") or [""])[0]
        live = self._live()
        points = int((query.get("max") or [str(TILE_POINTS)])[0])
        self.send_json(live.rows(0, min(max(points, 4), 5000)))

    def _events(self, query: Dict[str, List[str]]) -> None:
        client = self.server.class_live.subscribe()
        if client is None:
            raise Refused(503, "the class view is ending")
        self.stream(client, event("hello", {}), self.server.class_live.unsubscribe)

    def _zip(self, query: Dict[str, List[str]]) -> None:
        self.close_connection = True
        self.send_response(200)
        self.send_header("Content-Type", "application/zip")
        self.send_header("Content-Disposition", 'attachment; filename="%s.zip"'
                         % self.server.view.broker.class_name)
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        if self.command == "HEAD":
            return
        # zipfile writes to a stream that cannot seek, a socket's, with
        # the sizes after each file's data.
        with zipfile.ZipFile(self.wfile, "w", zipfile.ZIP_DEFLATED) as z:
            for name, path in self.server.view.archive_files():
                with open(path, "rb") as f:
                    data = f.read()
                # What is whole now: a line being written is in the next zip.
                z.writestr(name, data[:data.rfind(b"\n") + 1])

    # A bench's full view: the live page of a run.

    def run_live(self) -> Live:
        return self._live()

    def run_state(self) -> Dict[str, Any]:
        state = super().run_state()
        state["csv"] = None  # the download is the class view's own copy
        # Volumes and strikes are the bench's own to take, at its bench.
        state["view_only"] = True
        return state

    def run_download_name(self) -> str:
        return "%s.csv" % self.bench

    GET_ROUTES = {
        "/": _page,
        "/class.js": _script,
        "/chart.js": _chart,
        "/api/class": _class,
        "/api/curve": _curve,
        "/events": _events,
        "/download.zip": _zip,
        **runview.routes("/bench"),
    }


class Server(httpserve.Server):
    """The class page's server: the class view, its page's event streams,
    and the full views whose analysis runs."""

    def __init__(self, host: str, port: int, view: classroom.ClassView, token: str) -> None:
        super().__init__(host, port, Handler, token, httpserve.chart_file())
        self.view = view
        self.class_live = ClassLive(view)
        # Each Live's analysis thread, while the Live is held elsewhere.
        self._analysed: "weakref.WeakKeyDictionary[Live, threading.Thread]" = (
            weakref.WeakKeyDictionary())
        self._analysed_lock = threading.Lock()

    def analyse(self, live: Live) -> None:
        """The analysis of a bench's full view runs from the first time it is
        opened: a class of benches that nobody opens costs none. Once the run
        has ended its analysis is over; rows that come after the end (sent
        again by the bench), or the run taken up again, are analysed from the
        next time the view is asked for."""
        with self._analysed_lock:
            thread = self._analysed.get(live)
            if thread is not None and (thread.is_alive() or not live.analysis_behind()):
                return
            thread = threading.Thread(target=live.analyse_forever, name="analysis",
                                      daemon=True)
            self._analysed[live] = thread
        thread.start()


class ClassPage:
    """The class page's server, on a thread of its own."""

    def __init__(self, address: str, view: classroom.ClassView) -> None:
        host, port = httpserve.parse_address(address)
        try:
            self.server = Server(host, port, view, secrets.token_urlsafe(18))
        except OSError as error:
            raise httpserve.ServeError("--serve %s: %s" % (address, error.strerror or error)
                                       ) from None
        self.url = self.server.url
        threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.1},
                         name="serve", daemon=True).start()

    def close(self) -> None:
        self.server.class_live.close()
        with self.server._analysed_lock:
            lives = list(self.server._analysed)
        for live in lives:
            if live.ended is None:
                live.end("the class view has ended")
        self.server.shutdown()
        self.server.server_close()


#: The class page and its script (static/), read once.
CLASS_HTML = page.read(_STATIC, "class.html")
CLASS_JS = page.COMMON_JS + page.read(_STATIC, "class.js")
