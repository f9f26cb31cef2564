# SPDX-License-Identifier: MIT
"""The class view's page: the live page's HTTP layer (kestrova.httpserve, with
its checks, bounds and event stream) with routes of its own.

    /                    the grid of tiles (classpage_html)
    /class.js            its script
    /chart.js            Debian's Chart.js
    /api/class           every bench: its name, state, latest row, points
    /api/curve?bench=N   a bench's curve, decimated for a tile
    /events              rows, states and points as they come
    /download.zip        every archived run, NAME/RUN.csv
    /bench/NAME/...      the bench's full view: the live page of a bench
                         (kestrova.page), on the class view's copy of its run
                         (a kestrova.livestate.Live, which kestrova.classroom
                         keeps)

The class view's state itself (the benches, their runs, the archive) is
kestrova.classroom's ClassView.
"""

from __future__ import annotations

import secrets
import threading
import zipfile
from typing import Any, Dict, List, Optional

from . import classroom, httpserve, page
from .httpserve import Refused, event
from .livestate import DEFAULT_POINTS, Live

#: Points of a tile's curve.
TILE_POINTS = 300


class ClassLive(httpserve.Subscribers):
    """The page's side of the class view: its event streams, told of each
    change of the class view by its thread."""

    def __init__(self, view: classroom.ClassView) -> None:
        super().__init__()
        self.view = view
        view.listeners.append(self.tell)

    def tell(self, name: str, data: Dict[str, Any]) -> None:
        self.publish(event(name, data))


class Handler(httpserve.Handler):
    """A connection of the class page."""

    server: "Server"
    server_version = "kestrova-meter-log-class"
    bench: Optional[str] = None
    # The pages and their scripts hold nothing of the class; the data routes
    # need the token even on loopback, which the pages carry.
    OPEN_ROUTES = frozenset(("/", "/class.js", "/chart.js", "/bench/", "/bench/app.js",
                             "/bench/chart.js"))
    CACHE = {"/chart.js": "max-age=3600", "/bench/chart.js": "max-age=3600"}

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
                        "chart": self.server.chart_js is not None})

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

    def _bench_page(self, query: Dict[str, List[str]]) -> None:
        self.send_page(page.INDEX_HTML, b"app.js")

    def _bench_app(self, query: Dict[str, List[str]]) -> None:
        self.send(200, page.APP_JS, "text/javascript; charset=utf-8")

    def _bench_state(self, query: Dict[str, List[str]]) -> None:
        state = self._live().state()
        state["csv"] = None  # the download is the class view's own copy
        # Volumes and strikes are the bench's own to take, at its bench.
        state["view_only"] = True
        self.send_json(state)

    def _bench_rows(self, query: Dict[str, List[str]]) -> None:
        first = int((query.get("from") or ["0"])[0])
        points = int((query.get("max") or [str(DEFAULT_POINTS)])[0])
        self.send_json(self._live().rows(first, min(max(points, 4), 100000)))

    def _bench_events(self, query: Dict[str, List[str]]) -> None:
        live = self._live()
        client = live.subscribe()
        if client is None:
            raise Refused(503, "the run has ended")
        self.stream(client, event("hello", {"rows": len(live.columns)}), live.unsubscribe)

    def _bench_csv(self, query: Dict[str, List[str]]) -> None:
        live = self._live()
        self.close_connection = True
        self.send_response(200)
        self.send_header("Content-Type", "text/csv; charset=utf-8")
        self.send_header("Content-Disposition", 'attachment; filename="%s.csv"' % self.bench)
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        if self.command == "HEAD":
            return
        for chunk in live.csv_chunks():
            self.wfile.write(chunk)

    GET_ROUTES = {
        "/": _page,
        "/class.js": _script,
        "/chart.js": _chart,
        "/api/class": _class,
        "/api/curve": _curve,
        "/events": _events,
        "/download.zip": _zip,
        "/bench/": _bench_page,
        "/bench/app.js": _bench_app,
        "/bench/chart.js": _chart,
        "/bench/api/state": _bench_state,
        "/bench/api/rows": _bench_rows,
        "/bench/events": _bench_events,
        "/bench/download.csv": _bench_csv,
    }


class Server(httpserve.Server):
    """The class page's server: the class view, its page's event streams,
    and the full views whose analysis runs."""

    def __init__(self, host: str, port: int, view: classroom.ClassView, token: str) -> None:
        super().__init__(host, port, Handler, token, httpserve.chart_file())
        self.view = view
        self.class_live = ClassLive(view)
        self._analysed: List[Live] = []
        self._analysed_lock = threading.Lock()

    def analyse(self, live: Live) -> None:
        """The analysis of a bench's full view runs from the first time it is
        opened: a class of benches that nobody opens costs none."""
        with self._analysed_lock:
            if any(live is x for x in self._analysed):
                return
            self._analysed.append(live)
        threading.Thread(target=live.analyse_forever, name="analysis", daemon=True).start()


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
            for live in self.server._analysed:
                live.end("the class view has ended")
        self.server.shutdown()
        self.server.server_close()


CLASS_HTML = b"""<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>kestrova class</title>
<style>
html, body { height: 100%; margin: 0; }
body { font-family: sans-serif; color: #111; background: #f2f2f2; display: flex;
       flex-direction: column; }
header { display: flex; gap: 2em; align-items: baseline; padding: 0.4em 1em; }
header h1 { font-size: 1.4em; margin: 0; }
#grid { flex: 1; display: grid; gap: 8px; padding: 0 8px 8px 8px; min-height: 0;
        grid-template-columns: repeat(var(--cols, 4), minmax(0, 1fr));
        grid-auto-rows: minmax(0, 1fr); }
.tile { background: #fff; border-radius: 6px; padding: 6px 10px; display: flex;
        flex-direction: column; min-height: 0; color: inherit; text-decoration: none;
        border: 3px solid #fff; }
.tile:hover { border-color: #99c; }
.tile.lost { background: #eee; border-color: #c66; }
.top { display: flex; justify-content: space-between; align-items: baseline; gap: 0.5em; }
.name { font-size: 22px; font-weight: bold; }
.state { font-size: 16px; padding: 1px 8px; border-radius: 4px; background: #ddd; }
.state.running { background: #d8f5d8; }
.state.no-reading { background: #ffe4b0; }
.state.lost { background: #ffd0d0; color: #900; font-weight: bold; }
.ph { font-size: 48px; line-height: 1.05; font-weight: bold;
      font-variant-numeric: tabular-nums; }
.ph small { font-size: 18px; color: #555; font-weight: normal; }
.curve { position: relative; flex: 1; min-height: 60px; }
.points { font-size: 15px; color: #333; min-height: 1.2em; white-space: nowrap;
          overflow: hidden; text-overflow: ellipsis; }
#none { padding: 2em; font-size: 1.3em; }
</style>
</head>
<body>
<header><h1 id="title">class</h1><span id="status">connecting</span>
<a id="zip" href="download.zip">Download every bench's CSV (zip)</a></header>
<div id="grid"><p id="none">No bench has published yet.</p></div>
<script src="class.js"></script>
</body>
</html>
"""

CLASS_JS = br"""// The class page: a tile per bench, kept up to date by the event stream.
"use strict";
(function () {
  const TILE_POINTS = 300;
  const token = new URLSearchParams(location.search).get("token") || "";
  function withToken(path) {
    return token ? path + (path.indexOf("?") < 0 ? "?" : "&") + "token=" +
      encodeURIComponent(token) : path;
  }
  const $ = (id) => document.getElementById(id);
  const tiles = new Map();  // name -> {el, chart, pts, total, state}
  const page = { rowsShown: 0, shownAt: {}, loads: 0, record: false };
  window.kestrovaClass = page;
  let chartReady = false;
  let pending = [];
  let loaded = false;

  function fmt(v, d) { return v === null || v === undefined ? "--" : v.toFixed(d); }
  function stateClass(s) { return s.replace(/ /g, "-"); }

  function layout() {
    const n = Math.max(1, tiles.size);
    const cols = n <= 1 ? 1 : n <= 4 ? 2 : n <= 9 ? 3 : n <= 16 ? 4 : Math.ceil(Math.sqrt(n));
    $("grid").style.setProperty("--cols", cols);
    $("status").textContent = tiles.size + " bench" + (tiles.size === 1 ? "" : "es");
  }

  function tile(name) {
    let t = tiles.get(name);
    if (t) return t;
    const none = $("none");
    if (none) none.remove();
    const el = document.createElement("a");
    el.className = "tile";
    el.href = withToken("bench/" + encodeURIComponent(name) + "/");
    el.dataset.bench = name;
    const top = document.createElement("div");
    top.className = "top";
    const n = document.createElement("span");
    n.className = "name";
    n.textContent = name;
    const s = document.createElement("span");
    s.className = "state";
    s.textContent = "unknown";
    top.append(n, s);
    const ph = document.createElement("div");
    ph.className = "ph";
    ph.innerHTML = '<span class="v">--</span> <small>pH</small>';
    const box = document.createElement("div");
    box.className = "curve";
    const canvas = document.createElement("canvas");
    box.append(canvas);
    const pts = document.createElement("div");
    pts.className = "points";
    el.append(top, ph, box, pts);
    // In name order, so a tile stays where the class expects it.
    const after = [...tiles.keys()].sort().find((k) => k > name);
    $("grid").insertBefore(el, after ? tiles.get(after).el : null);
    t = { el, canvas, chart: null, pts: [], total: 0, byVolume: null, name,
          stateEl: s, phEl: ph.querySelector(".v"), pointsEl: pts };
    tiles.set(name, t);
    layout();
    if (chartReady) makeChart(t);
    return t;
  }

  function makeChart(t) {
    if (t.chart || typeof Chart === "undefined") return;
    t.chart = new Chart(t.canvas, {
      type: "line",
      data: { datasets: [{ data: t.pts, parsing: false, borderColor: "#1f5fbf",
                           borderWidth: 1.5, pointRadius: 0 }] },
      options: { animation: false, responsive: true, maintainAspectRatio: false,
                 plugins: { legend: { display: false }, tooltip: { enabled: false } },
                 scales: { x: { type: "linear", ticks: { maxTicksLimit: 5 } },
                           y: { ticks: { maxTicksLimit: 4 } } } },
    });
  }

  function setState(t, state) {
    t.state = state;
    t.stateEl.textContent = state;
    t.stateEl.className = "state " + stateClass(state);
    t.el.classList.toggle("lost", state === "lost");
  }

  function setPoints(t, points) {
    t.pointsEl.textContent = points && points.length ?
      points.map((p, i) => "EP" + (i + 1) + " " + p.volume.toFixed(2) + " mL, pH " +
        p.ph.toFixed(2)).join("; ") : "";
  }

  function xOf(t, r) { return t.byVolume ? r.volume : r.elapsed; }

  function addRow(r) {
    if (r.tile === false) return;  // a row of an older run, completed
    const t = tile(r.bench);
    if (t.run !== r.run) { t.run = r.run; t.pts.length = 0; t.total = 0; t.byVolume = null; }
    if (r.i === undefined || r.i < t.total) return;
    t.total = r.i + 1;
    if (t.byVolume === null) t.byVolume = r.volume !== null;
    t.phEl.textContent = fmt(r.ph, 2);
    const x = xOf(t, r);
    if (x !== null && r.ph !== null) t.pts.push({ x, y: r.ph });
    if (t.pts.length > 2 * TILE_POINTS) t.pts.splice(0, t.pts.length - TILE_POINTS);
    if (t.chart) t.chart.update("none");
    page.rowsShown += 1;
    // For a measurement (python/benchmarks/class_page.py): when each row was
    // drawn, by the wall clock that the benches' CSV files are timed by.
    if (page.record) page.shownAt[r.bench + "/" + r.seq] = Date.now();
    document.dispatchEvent(new CustomEvent("kestrova-class-row", { detail: r }));
  }

  async function getJson(path) {
    const answer = await fetch(withToken(path), { cache: "no-store" });
    if (!answer.ok) throw new Error(path + ": " + answer.status);
    return answer.json();
  }

  async function loadAll() {
    loaded = false;
    const all = await getJson("api/class");
    $("title").textContent = "class " + all["class"];
    document.title = "kestrova class " + all["class"];
    for (const b of all.benches) {
      const t = tile(b.bench);
      setState(t, b.state);
      setPoints(t, b.points.length ? b.points : b.published_points);
      t.run = b.run;
      if (b.latest) {
        t.phEl.textContent = fmt(b.latest.ph, 2);
        t.byVolume = b.latest.volume !== null;
      }
      if (b.rows) {
        const c = await getJson("api/curve?bench=" + encodeURIComponent(b.bench) +
                                "&max=" + TILE_POINTS);
        t.total = c.total;
        t.pts.length = 0;
        for (const row of c.rows) {
          const x = t.byVolume ? row[4] : row[1];
          if (x !== null && row[2] !== null) t.pts.push({ x, y: row[2] });
        }
        if (t.chart) t.chart.update("none");
      }
    }
    loaded = true;
    for (const r of pending) addRow(r);
    pending = [];
    page.loads += 1;
    layout();
  }

  function connect() {
    const source = new EventSource(withToken("events"));
    source.addEventListener("open", () => {
      loadAll().catch((e) => { $("status").textContent = e.message; });
    });
    source.addEventListener("row", (e) => {
      const r = JSON.parse(e.data);
      if (loaded) addRow(r); else pending.push(r);
    });
    source.addEventListener("state", (e) => {
      const s = JSON.parse(e.data);
      setState(tile(s.bench), s.state);
    });
    source.addEventListener("points", (e) => {
      const p = JSON.parse(e.data);
      setPoints(tile(p.bench), p.points);
    });
    source.onerror = () => { $("status").textContent = "no connection to the class view"; };
  }

  $("zip").href = withToken("download.zip");
  const lib = document.createElement("script");
  lib.src = withToken("chart.js");
  lib.onload = () => { chartReady = true; for (const t of tiles.values()) makeChart(t); };
  document.head.append(lib);
  connect();
})();
"""
