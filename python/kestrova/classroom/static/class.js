// SPDX-License-Identifier: MIT
// The class page: a tile per bench, kept up to date by the event stream.
"use strict";
(function () {
  const { withToken, $, getJson, loadChart } = kestrovaCommon;
  let tilePoints = 0;  // points of a tile's curve: the class view's, in api/class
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
    if (t.pts.length > 2 * tilePoints) t.pts.splice(0, t.pts.length - tilePoints);
    if (t.chart) t.chart.update("none");
    page.rowsShown += 1;
    // For a measurement (bench/class_page.py): when each row was
    // drawn, by the wall clock that the benches' CSV files are timed by.
    if (page.record) page.shownAt[r.bench + "/" + r.seq] = Date.now();
    document.dispatchEvent(new CustomEvent("kestrova-class-row", { detail: r }));
  }

  async function loadAll() {
    loaded = false;
    const all = await getJson("api/class");
    tilePoints = all.tile_points;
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
                                "&max=" + tilePoints);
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
  loadChart(() => { chartReady = true; for (const t of tiles.values()) makeChart(t); });
  connect();
})();
