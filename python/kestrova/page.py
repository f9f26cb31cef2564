# SPDX-License-Identifier: MIT
"""The live page of `kestrova-meter-log --serve`: its HTML and its script.

They are kept here, as text of the package, so that the server reads no file
that a URL could name; the one other file served, the chart library, is
Debian's own (libjs-chart.js). Without it the page shows the values, the rows
and the points found, and says how to get the chart.
"""

INDEX_HTML = b"""<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>kestrova-meter-log</title>
<style>
body { font-family: sans-serif; margin: 1em 2em; color: #111; background: #fff; }
#values { display: flex; gap: 3em; align-items: baseline; flex-wrap: wrap; }
.big { font-size: 5em; font-weight: bold; font-variant-numeric: tabular-nums; }
.unit { font-size: 1.6em; color: #555; margin-left: 0.2em; }
#status { font-size: 1.4em; padding: 0.2em 0.6em; border-radius: 0.3em; }
#status.running { background: #d8f5d8; }
#status.failed { background: #ffd0d0; color: #900; font-weight: bold; }
#status.stopped, #status.lost { background: #ddd; color: #333; font-weight: bold; }
#when { color: #444; font-size: 1.2em; }
#chart-box { position: relative; height: 55vh; min-height: 300px; }
#no-chart { display: none; background: #fff6d0; padding: 0.6em; }
table { border-collapse: collapse; font-variant-numeric: tabular-nums; }
td, th { padding: 0.15em 0.8em; text-align: right; border-bottom: 1px solid #ddd; }
#volume-form { display: none; font-size: 1.4em; margin: 0.6em 0; }
#volume-form input { font-size: 1em; width: 7em; }
#volume-form button { font-size: 1em; }
#columns { display: flex; gap: 3em; flex-wrap: wrap; }
</style>
</head>
<body>
<div id="values">
  <div><span id="ph" class="big">--</span><span class="unit">pH</span></div>
  <div><span id="mv" class="big">--</span><span class="unit">mV</span></div>
  <div><div id="status" class="lost">connecting</div><div id="when"></div></div>
</div>
<form id="volume-form" autocomplete="off">
  <label for="volume">Volume added</label>
  <input id="volume" name="volume" inputmode="decimal">
  <button id="record" type="submit">Record</button>
  <span id="volume-note"></span>
</form>
<p id="no-chart">The chart needs the library Chart.js, which the logger serves from
Debian's package: <code>apt install libjs-chart.js</code>. The values, the rows and the
points found are shown without it.</p>
<div id="chart-box"><canvas id="curve"></canvas></div>
<p><label><input type="checkbox" id="show-mv"> show the potential (mV)</label>
&nbsp; <span id="count">0 rows</span>
&nbsp; <a id="download" href="download.csv">Download the CSV so far</a></p>
<div id="columns">
<div><h3>Equivalence points</h3><ul id="points"><li>none found yet</li></ul>
<p id="analysis"></p></div>
<div><h3>Latest rows</h3>
<table><thead><tr><th>#</th><th>s</th><th>volume</th><th>pH</th><th>mV</th></tr></thead>
<tbody id="rows"></tbody></table></div>
</div>
<script src="app.js"></script>
</body>
</html>
"""

APP_JS = br"""// The live page: loads the rows once, then follows the event stream.
"use strict";
(function () {
  const MAX_POINTS = 1500;   // points of the curve for the screen (up to twice)
  const TABLE_ROWS = 12;
  const token = new URLSearchParams(location.search).get("token") || "";
  function withToken(path) {
    return token ? path + (path.indexOf("?") < 0 ? "?" : "&") + "token=" +
      encodeURIComponent(token) : path;
  }
  const $ = (id) => document.getElementById(id);
  let mode = "time";
  let pts = [];       // {i, x, ph, mv}: the curve, decimated for the screen
  let table = [];     // the latest rows, whole
  let total = 0;      // rows of the run
  let points = [];    // equivalence points
  let loaded = false, pending = [], ended = false;
  let shownAt = 0;    // readings shown from the stream, to tell a stale state
  let chart = null;
  const page = { loadedAt: null, loads: 0, chart: null };
  window.kestrovaPage = page;

  function num(v, digits) { return v === null || v === undefined ? "--" : v.toFixed(digits); }
  function xOf(r) { return mode === "volume" ? r.volume : r.elapsed; }

  function setStatus(kind, text) {
    const s = $("status");
    s.className = kind;
    s.textContent = text;
  }

  function showLatest(r) {
    if (!r) return;
    $("ph").textContent = num(r.ph, 2);
    $("mv").textContent = num(r.mv, 0);
    const t = r.time ? r.time.substring(11, 23) : "";
    $("when").textContent = (r.kind === "reading" ? "reading at " : "row " + (r.i + 1) + " at ") +
      t + " (" + r.elapsed.toFixed(1) + " s)" +
      (r.volume !== null && r.volume !== undefined ? ", volume " + r.volume : "");
    if (ended) return;
    if (r.ph === null || r.mv === null) setStatus("failed", "\u2716 no reading");
    else setStatus("running", "\u25cf running");
  }

  function showEnd(why) {
    ended = true;
    setStatus("stopped", "\u25a0 stopped" + (why ? ": " + why : ""));
    $("volume-form").querySelector("button").disabled = true;
  }

  function showTable() {
    const body = $("rows");
    body.textContent = "";
    for (let k = table.length - 1; k >= 0; k--) {
      const r = table[k], tr = document.createElement("tr");
      for (const v of [r.i + 1, r.elapsed.toFixed(1), r.volume === null ? "" : String(r.volume),
                       num(r.ph, 2), num(r.mv, 0)]) {
        const td = document.createElement("td");
        td.textContent = v;
        tr.appendChild(td);
      }
      body.appendChild(tr);
    }
    $("count").textContent = total + (total === 1 ? " row" : " rows");
  }

  function showPoints(found, analysis) {
    points = found || [];
    const ul = $("points");
    ul.textContent = "";
    for (const p of points) {
      const li = document.createElement("li");
      li.className = "point";
      li.textContent = (mode === "volume" ? "V = " + p.volume.toFixed(2) :
        "t = " + p.volume.toFixed(1) + " s") + ", pH " + p.value.toFixed(2) +
        " (\u00b1 " + p.uncertainty.toPrecision(2) + ")";
      ul.appendChild(li);
    }
    if (!points.length) ul.innerHTML = "<li>none found yet</li>";
    $("analysis").textContent = analysis && analysis !== "ok" && analysis !== "none" ?
      "analysis " + analysis : "";
    draw();
  }

  // Halves the points of the curve, keeping the lowest and highest pH of
  // each four: a long run stays within MAX_POINTS and keeps its shape.
  function thin() {
    const kept = [];
    const last = pts.length - 1;
    for (let k = 0; k < last; k += 4) {
      const group = pts.slice(k, Math.min(k + 4, last));
      let lo = group[0], hi = group[0];
      for (const p of group) {
        if (p.ph !== null && (lo.ph === null || p.ph < lo.ph)) lo = p;
        if (p.ph !== null && (hi.ph === null || p.ph > hi.ph)) hi = p;
      }
      if (lo.i <= hi.i) { kept.push(lo); if (hi !== lo) kept.push(hi); }
      else { kept.push(hi); kept.push(lo); }
    }
    kept.push(pts[last]);
    pts = kept;
  }

  function derivative() {
    const d = [];
    let prev = null;
    for (const p of pts) {
      if (p.x === null || p.ph === null) continue;
      if (prev && p.x !== prev.x) {
        d.push({ x: (p.x + prev.x) / 2, y: (p.ph - prev.ph) / (p.x - prev.x) });
      }
      prev = p;
    }
    return d;
  }

  function makeChart() {
    if (typeof Chart === "undefined") {
      $("no-chart").style.display = "block";
      $("chart-box").style.display = "none";
      return;
    }
    const xTitle = mode === "volume" ? "volume added" : "time (s)";
    chart = new Chart($("curve").getContext("2d"), {
      type: "scatter",
      data: { datasets: [
        { label: "pH", data: [], showLine: true, borderColor: "#1f5fbf",
          backgroundColor: "#1f5fbf", pointRadius: mode === "volume" ? 3 : 0, borderWidth: 2,
          yAxisID: "y" },
        { label: mode === "volume" ? "dpH/dV" : "dpH/dt", data: [], showLine: true,
          borderColor: "#e08a00", backgroundColor: "#e08a00", pointRadius: 0, borderWidth: 1,
          yAxisID: "d" },
        { label: "equivalence point", data: [], pointStyle: "crossRot", pointRadius: 14,
          pointBorderWidth: 4, borderColor: "#d00000", backgroundColor: "#d00000",
          yAxisID: "y" },
        { label: "mV", data: [], showLine: true, hidden: !$("show-mv").checked,
          borderColor: "#2a9d3a", backgroundColor: "#2a9d3a", pointRadius: 0, borderWidth: 1,
          yAxisID: "mv" } ] },
      options: {
        animation: false, parsing: false, normalized: true, maintainAspectRatio: false,
        events: ["mousemove", "mouseout", "click"],
        scales: {
          x: { type: "linear", title: { display: true, text: xTitle } },
          y: { position: "left", title: { display: true, text: "pH" } },
          d: { position: "right", grid: { drawOnChartArea: false },
               title: { display: true, text: "first derivative" } },
          mv: { position: "right", display: $("show-mv").checked,
                grid: { drawOnChartArea: false }, title: { display: true, text: "mV" } } },
        plugins: { legend: { position: "top" } } } });
    page.chart = chart;
    $("show-mv").addEventListener("change", () => {
      chart.data.datasets[3].hidden = !$("show-mv").checked;
      chart.options.scales.mv.display = $("show-mv").checked;
      chart.update("none");
    });
  }

  // One row more on the chart, without going over the others again: what
  // keeps an update quick on a long run.
  function drawOne(p, prev) {
    if (!chart) return;
    const ds = chart.data.datasets;
    if (p.x !== null && p.ph !== null) {
      ds[0].data.push({ x: p.x, y: p.ph });
      if (prev && p.x !== prev.x) {
        ds[1].data.push({ x: (p.x + prev.x) / 2, y: (p.ph - prev.ph) / (p.x - prev.x) });
      }
    }
    if (p.x !== null && p.mv !== null) ds[3].data.push({ x: p.x, y: p.mv });
    chart.update("none");
  }

  function lastDrawn() {
    for (let k = pts.length - 1; k >= 0; k--) {
      if (pts[k].x !== null && pts[k].ph !== null) return pts[k];
    }
    return null;
  }

  function draw() {
    if (!chart) return;
    const ds = chart.data.datasets;
    ds[0].data = pts.filter((p) => p.x !== null && p.ph !== null).map((p) => ({ x: p.x, y: p.ph }));
    ds[1].data = derivative();
    ds[2].data = points.map((p) => ({ x: p.volume, y: p.value }));
    ds[3].data = pts.filter((p) => p.x !== null && p.mv !== null).map((p) => ({ x: p.x, y: p.mv }));
    chart.update("none");
  }

  function fromColumns(c) {
    return { i: c[0], elapsed: c[1], ph: c[2], mv: c[3], volume: c[4] };
  }

  function addRow(r) {
    if (r.i < total) return;  // already loaded
    total = r.i + 1;
    const p = { i: r.i, x: xOf(r), ph: r.ph, mv: r.mv };
    const prev = lastDrawn();
    pts.push(p);
    table.push(r);
    if (table.length > TABLE_ROWS) table.shift();
    showLatest(r);
    showTable();
    if (pts.length > 2 * MAX_POINTS) { thin(); draw(); } else drawOne(p, prev);
    document.dispatchEvent(new CustomEvent("kestrova-row", { detail: r.i }));
  }

  async function getJson(path) {
    const answer = await fetch(withToken(path), { cache: "no-store" });
    if (!answer.ok) throw new Error(path + ": " + answer.status);
    return answer.json();
  }

  async function loadAll() {
    loaded = false;
    pending = [];
    const shownBefore = shownAt;
    const state = await getJson("api/state");
    const curve = await getJson("api/rows?max=" + MAX_POINTS);
    const from = Math.max(0, curve.total - TABLE_ROWS);
    const tail = await getJson("api/rows?from=" + from + "&max=" + TABLE_ROWS);
    if (mode !== state.mode || !chart) {
      mode = state.mode;
      if (mode === "volume") $("volume-form").style.display = "block";
      if (!chart) makeChart();
    }
    total = curve.total;
    pts = curve.rows.map(fromColumns).map((r) => ({ i: r.i, x: xOf(r), ph: r.ph, mv: r.mv }));
    table = tail.rows.map(fromColumns);
    showTable();
    // A reading that came on the stream meanwhile is newer than the state.
    if (shownAt === shownBefore) {
      if (state.latest) showLatest(state.latest);
      else if (!state.ended) setStatus("running", "\u25cf running, no reading yet");
    }
    showPoints(state.points, state.analysis);
    if (state.ended) showEnd(state.ended);
    loaded = true;
    for (const r of pending) addRow(r);
    pending = [];
    page.loads += 1;
    if (page.loadedAt === null) page.loadedAt = performance.now();
  }

  function connect() {
    const source = new EventSource(withToken("events"));
    source.addEventListener("open", () => {
      loadAll().catch((e) => setStatus("lost", "\u25a0 " + e.message));
    });
    source.addEventListener("row", (e) => {
      const r = JSON.parse(e.data);
      if (loaded) addRow(r); else pending.push(r);
    });
    source.addEventListener("reading", (e) => {
      shownAt += 1;
      showLatest(JSON.parse(e.data));
    });
    source.addEventListener("points", (e) => {
      const p = JSON.parse(e.data);
      showPoints(p.points, p.analysis);
    });
    source.addEventListener("end", (e) => {
      source.close();
      showEnd(JSON.parse(e.data).ended);
    });
    source.onerror = () => {
      if (!ended) setStatus("lost", "\u25a0 no connection to the logger");
    };
  }

  $("download").href = withToken("download.csv");
  $("volume-form").addEventListener("submit", async (e) => {
    e.preventDefault();
    const text = $("volume").value.trim();
    if (!text) return;
    const note = $("volume-note");
    try {
      const answer = await fetch("api/volume", {
        method: "POST", cache: "no-store",
        headers: { "Content-Type": "application/json", "X-Kestrova-Token": token },
        body: JSON.stringify({ volume: text }) });
      const data = await answer.json();
      if (answer.ok) { note.textContent = "recorded at " + data.queued; $("volume").value = ""; }
      else note.textContent = data.error || String(answer.status);
    } catch (err) {
      note.textContent = "not sent: " + err.message;
    }
  });

  // The chart library is loaded here rather than by a tag of the page, so
  // that its absence leaves the page working.
  const lib = document.createElement("script");
  lib.src = withToken("chart.js");
  lib.onload = lib.onerror = connect;
  document.head.appendChild(lib);
})();
"""
