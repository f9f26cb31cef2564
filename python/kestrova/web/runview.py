# SPDX-License-Identifier: MIT
"""The read-only routes of a run's full view, one set for the two servers
that show one: the live page beside the logger (serve), on the logger's own
run, and the class view (kestrova.classroom.classserve), under
/bench/NAME/, on its copy of a bench's run. Each server's Handler says
which run (run_live), what its state adds (run_state) and the name of its
download; the routes answer alike, an ended run's event stream included
(410: the page then loads the run whole, and shows it ended).
"""

from __future__ import annotations

from typing import Any, Dict, FrozenSet, List

from . import httpserve, page
from .httpserve import Refused, content_disposition, event
from .livestate import DEFAULT_POINTS, Live

#: The most points that one request for rows gets.
MAX_POINTS = 5000


class Handler(httpserve.Handler):
    """A connection that may ask for a run's full view."""

    def run_live(self) -> Live:
        """The run that the view shows (a Refused where there is none)."""
        raise NotImplementedError

    def run_state(self) -> Dict[str, Any]:
        """The run's state as api/state gives it."""
        return self.run_live().state()

    def run_download_name(self) -> str:
        """The name that the run's CSV is downloaded under."""
        raise NotImplementedError

    def _run_page(self, query: Dict[str, List[str]]) -> None:
        self.send_page(page.INDEX_HTML, b"app.js")

    def _run_app(self, query: Dict[str, List[str]]) -> None:
        self.send(200, page.APP_JS, "text/javascript; charset=utf-8")

    def _run_chart(self, query: Dict[str, List[str]]) -> None:
        self.send_chart()

    def _run_state(self, query: Dict[str, List[str]]) -> None:
        self.send_json(self.run_state())

    def _run_rows(self, query: Dict[str, List[str]]) -> None:
        first = int((query.get("from") or ["0"])[0])
        points = int((query.get("max") or [str(DEFAULT_POINTS)])[0])
        # Bounded: a request costs the server a few milliseconds at most.
        self.send(200, self.run_live().rows_body(first, min(max(points, 4), MAX_POINTS)),
                  httpserve.JSON_TYPE)

    def _run_events(self, query: Dict[str, List[str]]) -> None:
        live = self.run_live()
        client = live.subscribe()
        if client is None:
            raise Refused(410, "the run has ended; reload the page for its rows")
        self.stream(client, event("hello", {"rows": len(live.columns)}), live.unsubscribe)

    def _run_download(self, query: Dict[str, List[str]]) -> None:
        live = self.run_live()
        self.close_connection = True
        self.send_response(200)
        self.send_header("Content-Type", "text/csv; charset=utf-8")
        self.send_header("Content-Disposition", content_disposition(self.run_download_name()))
        self.send_header("Cache-Control", self.cache())
        self.end_headers()
        if self.command == "HEAD":
            return
        for chunk in live.csv_chunks():
            self.wfile.write(chunk)


def routes(prefix: str) -> Dict[str, httpserve.Route]:
    """The routes of a run's full view below `prefix` ("" for the top)."""
    return {
        prefix + "/": Handler._run_page,
        prefix + "/app.js": Handler._run_app,
        prefix + "/chart.js": Handler._run_chart,
        prefix + "/api/state": Handler._run_state,
        prefix + "/api/rows": Handler._run_rows,
        prefix + "/events": Handler._run_events,
        prefix + "/download.csv": Handler._run_download,
    }


def open_routes(prefix: str) -> FrozenSet[str]:
    """Those of them served on loopback without the token: the page and its
    scripts, which hold nothing of the run."""
    return frozenset(prefix + path for path in ("/", "/app.js", "/chart.js"))


def cache(prefix: str) -> Dict[str, str]:
    """Their Cache-Control beside no-store: Debian's chart library."""
    return {prefix + "/chart.js": "max-age=3600"}
