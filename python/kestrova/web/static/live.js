// SPDX-License-Identifier: MIT
// The live page: loads the rows once, then follows the event stream.
"use strict";
(function () {
  const MAX_POINTS = 1500;   // points of the curve for the screen (up to twice)
  const TABLE_ROWS = 12;
  const BENCH_LOST = "lost: no word from the bench's logger";
  const FONT = 18;           // px: axis text read from the back of a room
  const { token, withToken, $, getJson, loadChart } = kestrovaCommon;
  let mode = "time";
  let pts = [];       // {i, x, ph, mv, strikes}: the rows, decimated for the screen
  let table = [];     // the latest rows, whole
  let total = 0;      // rows of the log
  let runStart = 0;   // the first row of this run (an appended CSV has earlier ones)
  let runs = [0];
  let struck = new Set();   // rows taken back by a strike row
  let viewOnly = false;     // a copy of the run that takes no volume or strike
  let leftOut = new Set();  // rows that the analysis leaves out
  let points = [];    // equivalence points
  let loaded = false, pending = [], ended = false, source = null;
  let shownAt = 0;    // readings shown from the stream, to tell a stale state
  let latest = null;  // the latest row or reading shown
  let waitingFor = null;   // the volume sent from this page, until its row comes
  let chart = null;
  const page = { loadedAt: null, loads: 0, chart: null, svg: false };
  window.kestrovaPage = page;

  function num(v, digits) { return v === null || v === undefined ? "--" : v.toFixed(digits); }
  function xOf(r) { return mode === "volume" ? r.volume : r.elapsed; }
  function xUnit() { return mode === "volume" ? " mL" : " s"; }

  function setStatus(kind, text) {
    const s = $("status");
    s.className = kind;
    s.textContent = text;
  }

  function stale(on) { $("values").classList.toggle("stale", on); }

  function showLatest(r) {
    if (!r) return;
    latest = r;
    stale(false);
    $("ph").textContent = num(r.ph, 2);
    $("mv").textContent = num(r.mv, 0);
    const t = r.time ? r.time.substring(11, 23) : "";
    $("when").textContent = (r.kind === "reading" ? "reading at " : "row " + (r.i + 1) + " at ") +
      t + " (" + r.elapsed.toFixed(1) + " s)" +
      (r.volume !== null && r.volume !== undefined ? ", volume " + r.volume + " mL" : "");
    if (ended) return;
    if (r.ph === null || r.mv === null) {
      setStatus("noreading", "\u2716 no reading" + (r.why ? ": " + r.why : ""));
    } else setStatus("running", "\u25cf running");
  }

  function showEnd(why, state) {
    ended = true;
    stale(false);
    if (state === "failed") setStatus("failed", "\u2716 failed: " + why);
    else setStatus("stopped", "\u25a0 stopped" + (why ? ": " + why : ""));
    $("volume-form").querySelector("button").disabled = true;
    for (const b of document.querySelectorAll("#rows button")) b.disabled = true;
  }

  function lost(text) {
    if (ended) return;
    setStatus("lost", "\u25a0 " + (text || "no connection to the logger"));
    // The last values stay, greyed and marked as old: not taken for live.
    stale(true);
    const w = $("when");
    if (w.textContent.indexOf("last seen") !== 0) w.textContent = "last seen: " + w.textContent;
  }

  async function strike(i) {
    const note = $("volume-note");
    try {
      const answer = await fetch("api/strike", {
        method: "POST", cache: "no-store",
        headers: { "Content-Type": "application/json", "X-Kestrova-Token": token },
        body: JSON.stringify({ row: i }) });
      const data = await answer.json();
      note.textContent = answer.ok ? "striking row " + (i + 1) : data.error || answer.status;
    } catch (err) {
      note.textContent = "not sent: " + err.message;
    }
  }

  function showTable() {
    const body = $("rows");
    body.textContent = "";
    $("strike-head").textContent = mode === "volume" ? "strike" : "";
    for (let k = table.length - 1; k >= 0; k--) {
      const r = table[k], tr = document.createElement("tr");
      const isStrike = r.strikes !== null && r.strikes !== undefined;
      const cells = isStrike ?
        [r.i + 1, r.elapsed.toFixed(1), "strikes #" + (r.strikes + 1), "", ""] :
        [r.i + 1, r.elapsed.toFixed(1), r.volume === null ? "" : String(r.volume),
         num(r.ph, 2), num(r.mv, 0)];
      for (const v of cells) {
        const td = document.createElement("td");
        td.textContent = v;
        tr.appendChild(td);
      }
      if (isStrike) tr.className = "strike";
      else if (struck.has(r.i)) tr.className = "struck";
      else if (r.i < runStart) tr.className = "earlier";
      if (runs.indexOf(r.i) > 0) tr.classList.add("run-start");
      const td = document.createElement("td");
      if (mode === "volume" && !viewOnly && !isStrike && !struck.has(r.i) && r.i >= runStart &&
          r.volume !== null && !ended) {
        const b = document.createElement("button");
        b.type = "button";
        b.textContent = "\u2717";
        b.title = "strike this reading out";
        b.addEventListener("click", () => strike(r.i));
        td.appendChild(b);
      }
      tr.appendChild(td);
      body.appendChild(tr);
    }
    const earlier = runStart > 0 ? " (" + runStart + " of earlier runs)" : "";
    $("count").textContent = total + (total === 1 ? " row" : " rows") + earlier;
  }

  function pointText(p) {
    return (mode === "volume" ? "V = " + p.volume.toFixed(2) + " mL" :
      "t = " + p.volume.toFixed(1) + " s") + ", pH " + p.value.toFixed(2);
  }

  function showPoints(found, analysis, out) {
    points = found || [];
    leftOut = new Set(out || []);
    const ul = $("points");
    ul.textContent = "";
    for (const p of points) {
      const li = document.createElement("li");
      li.className = "point";
      li.textContent = pointText(p) + " (\u00b1 " + p.uncertainty.toPrecision(2) + xUnit() + ")";
      ul.appendChild(li);
    }
    if (!points.length) ul.innerHTML = "<li>none found yet</li>";
    $("summary").textContent = points.length ?
      "Equivalence point" + (points.length > 1 ? "s: " : ": ") + points.map(pointText).join("; ") :
      "";
    $("analysis").textContent = analysis && analysis !== "ok" && analysis !== "none" ?
      "analysis " + analysis : "";
    draw();
  }

  // The curve from the page's points and its state (curve.js).
  function view() { return { mode, runStart, struck, leftOut }; }
  function curve() { return kestrovaCurve.curve(pts, view()); }
  function marked() { return kestrovaCurve.marked(pts, view()); }
  function earlier() { return kestrovaCurve.earlier(pts, view()); }
  const derivative = kestrovaCurve.derivative;

  // The equivalence points' values, written on the chart beside each mark.
  const labels = {
    id: "kestrovaLabels",
    afterDatasetsDraw(c) {
      const meta = c.getDatasetMeta(2), g = c.ctx;
      g.save();
      g.font = "bold " + FONT + "px sans-serif";
      g.textBaseline = "middle";
      meta.data.forEach((el, k) => {
        const p = points[k];
        if (!p) return;
        const text = pointText(p);
        const w = g.measureText(text).width;
        let x = el.x + 18;
        if (x + w > c.chartArea.right) x = el.x - 18 - w;
        // Within the chart's width, on a phone too.
        x = Math.max(c.chartArea.left + 2, Math.min(x, c.width - w - 4));
        const y = Math.max(c.chartArea.top + FONT, el.y - 22);
        g.fillStyle = "rgba(255,255,255,0.85)";
        g.fillRect(x - 4, y - FONT / 2 - 3, w + 8, FONT + 6);
        g.fillStyle = "#b00000";
        g.fillText(text, x, y);
      });
      g.restore();
    } };

  function makeChart() {
    if (typeof Chart === "undefined") {
      page.svg = true;
      $("no-chart").style.display = "block";
      $("chart-box").style.display = "none";
      $("svg-box").style.display = "block";
      $("show-mv").addEventListener("change", draw);
      return;
    }
    Chart.defaults.font.size = FONT;
    const xTitle = mode === "volume" ? "volume added (mL)" : "time (s)";
    chart = new Chart($("curve").getContext("2d"), {
      type: "scatter",
      plugins: [labels],
      data: { datasets: [
        { label: "pH", data: [], showLine: true, borderColor: "#1f5fbf",
          backgroundColor: "#1f5fbf", pointRadius: mode === "volume" ? 4 : 0, borderWidth: 3,
          yAxisID: "y" },
        { label: mode === "volume" ? "dpH/dV (per mL)" : "dpH/dt (per s)", data: [],
          showLine: true, borderColor: "#e08a00", backgroundColor: "#e08a00", pointRadius: 0,
          borderWidth: 1.5, yAxisID: "d" },
        { label: "equivalence point", data: [], pointStyle: "crossRot", pointRadius: 14,
          pointBorderWidth: 4, borderColor: "#d00000", backgroundColor: "#d00000",
          yAxisID: "y" },
        { label: "potential (mV)", data: [], showLine: true, hidden: !$("show-mv").checked,
          borderColor: "#2a9d3a", backgroundColor: "#2a9d3a", pointRadius: 0, borderWidth: 1.5,
          yAxisID: "mv" },
        { label: "struck or left out", data: [], showLine: false, pointStyle: "crossRot",
          pointRadius: 9, pointBorderWidth: 3, borderColor: "#888", backgroundColor: "#888",
          yAxisID: "y" },
        { label: "earlier runs", data: [], showLine: false, pointRadius: 1.5,
          borderColor: "#bbb", backgroundColor: "#bbb", yAxisID: "y" } ] },
      options: {
        animation: false, parsing: false, normalized: true, maintainAspectRatio: false,
        events: ["mousemove", "mouseout", "click"],
        scales: {
          x: { type: "linear", title: { display: true, text: xTitle } },
          y: { position: "left", title: { display: true, text: "pH" } },
          d: { position: "right", grid: { drawOnChartArea: false },
               title: { display: true, text: mode === "volume" ? "dpH/dV (pH per mL)" :
                                                                   "dpH/dt (pH per s)" } },
          mv: { position: "right", display: $("show-mv").checked,
                grid: { drawOnChartArea: false },
                title: { display: true, text: "potential (mV)" } } },
        plugins: { legend: { position: "top", labels: {
          // Only what is drawn: no struck-through entry for a hidden curve.
          filter: (item, data) => !data.datasets[item.datasetIndex].hidden &&
            data.datasets[item.datasetIndex].data.length > 0 } } } } });
    page.chart = chart;
    $("show-mv").addEventListener("change", () => {
      chart.data.datasets[3].hidden = !$("show-mv").checked;
      chart.options.scales.mv.display = $("show-mv").checked;
      chart.update("none");
    });
  }

  // One row more on the chart of a run in time, without going over the
  // others again: what keeps an update quick on a long run.
  function drawOne(p, prev) {
    if (!chart) { drawSvg(); return; }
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
    if (!chart) { drawSvg(); return; }
    const ds = chart.data.datasets;
    const c = curve();
    ds[0].data = c.filter((p) => p.ph !== null).map((p) => ({ x: p.x, y: p.ph }));
    ds[1].data = derivative(c);
    ds[2].data = points.map((p) => ({ x: p.volume, y: p.value }));
    ds[3].data = c.filter((p) => p.mv !== null).map((p) => ({ x: p.x, y: p.mv }));
    ds[4].data = marked().map((p) => ({ x: p.x, y: p.ph }));
    ds[5].data = earlier().map((p) => ({ x: p.x, y: p.ph }));
    chart.update("none");
  }

  // Without the chart library: the curve as a plain SVG picture, drawn here.
  const SVG = "http://www.w3.org/2000/svg";
  function el(name, attrs, text) {
    const e = document.createElementNS(SVG, name);
    for (const k in attrs) e.setAttribute(k, attrs[k]);
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function drawSvg() {
    if (!page.svg) return;
    const box = $("svg-box");
    const W = 1000, H = 500, L = 90, R = 90, T = 20, B = 70;
    const svg = el("svg", { viewBox: "0 0 " + W + " " + H, role: "img",
                            "aria-label": "pH against " + (mode === "volume" ? "volume" : "time") });
    const c = curve().filter((p) => p.ph !== null);
    const all = c.concat(marked());
    const showMv = $("show-mv").checked;
    const xs = all.map((p) => p.x).concat(points.map((p) => p.volume));
    const x0 = xs.length ? Math.min(...xs) : 0, x1 = xs.length ? Math.max(...xs) : 1;
    const ys = all.map((p) => p.ph);
    const y0 = ys.length ? Math.floor(Math.min(...ys)) : 0;
    const y1 = ys.length ? Math.ceil(Math.max(...ys)) : 14;
    const sx = (v) => L + (W - L - R) * (x1 > x0 ? (v - x0) / (x1 - x0) : 0.5);
    const sy = (v) => H - B - (H - T - B) * (y1 > y0 ? (v - y0) / (y1 - y0) : 0.5);
    const text = { "font-size": FONT, "font-family": "sans-serif", fill: "#222" };
    svg.appendChild(el("rect", { x: L, y: T, width: W - L - R, height: H - T - B, fill: "none",
                                 stroke: "#888" }));
    for (let k = 0; k <= 4; k++) {
      const xv = x0 + (x1 - x0) * k / 4, yv = y0 + (y1 - y0) * k / 4;
      svg.appendChild(el("text", Object.assign({ x: sx(xv), y: H - B + 24,
                                                 "text-anchor": "middle" }, text),
                         mode === "volume" ? xv.toFixed(1) : xv.toFixed(0)));
      svg.appendChild(el("text", Object.assign({ x: L - 8, y: sy(yv) + 6, "text-anchor": "end" },
                                               text), yv.toFixed(1)));
    }
    svg.appendChild(el("text", Object.assign({ x: (L + W - R) / 2, y: H - 12,
                                               "text-anchor": "middle" }, text),
                       mode === "volume" ? "volume added (mL)" : "time (s)"));
    svg.appendChild(el("text", Object.assign({ x: 22, y: (T + H - B) / 2, "text-anchor": "middle",
                                               transform: "rotate(-90 22 " + (T + H - B) / 2 + ")" },
                                             text), "pH"));
    if (c.length) {
      svg.appendChild(el("polyline", { points: c.map((p) => sx(p.x) + "," + sy(p.ph)).join(" "),
                                       fill: "none", stroke: "#1f5fbf", "stroke-width": 3,
                                       class: "ph-curve" }));
    }
    if (showMv) {
      const m = c.filter((p) => p.mv !== null);
      if (m.length) {
        const ms = m.map((p) => p.mv), m0 = Math.min(...ms), m1 = Math.max(...ms);
        const smy = (v) => H - B - (H - T - B) * (m1 > m0 ? (v - m0) / (m1 - m0) : 0.5);
        svg.appendChild(el("polyline", { points: m.map((p) => sx(p.x) + "," + smy(p.mv)).join(" "),
                                         fill: "none", stroke: "#2a9d3a", "stroke-width": 2,
                                         class: "mv-curve" }));
        svg.appendChild(el("text", Object.assign({ x: W - R + 8, y: T + 20 }, text, {
          fill: "#2a9d3a" }), m1.toFixed(0) + " mV"));
        svg.appendChild(el("text", Object.assign({ x: W - R + 8, y: H - B }, text, {
          fill: "#2a9d3a" }), m0.toFixed(0) + " mV"));
      }
    }
    for (const p of marked()) {
      svg.appendChild(el("text", Object.assign({ x: sx(p.x), y: sy(p.ph) + 7,
                                                 "text-anchor": "middle" }, text,
                                               { fill: "#888" }), "\u2717"));
    }
    for (const p of points) {
      const px = sx(p.volume), py = sy(p.value);
      svg.appendChild(el("path", { d: "M" + (px - 10) + " " + (py - 10) + "l20 20m0 -20l-20 20",
                                   stroke: "#d00000", "stroke-width": 4 }));
      const right = px < W / 2;
      svg.appendChild(el("text", Object.assign({ x: px + (right ? 16 : -16), y: py - 14,
                                                 "text-anchor": right ? "start" : "end" },
                                               text, { fill: "#b00000", "font-weight": "bold" }),
                         pointText(p)));
    }
    box.textContent = "";
    box.appendChild(svg);
  }

  function fromColumns(c) {
    return { i: c[0], elapsed: c[1], ph: c[2], mv: c[3], volume: c[4],
             strikes: c.length > 5 ? c[5] : null };
  }
  function toPoint(r) {
    return { i: r.i, x: xOf(r), ph: r.ph, mv: r.mv,
             strikes: r.strikes === undefined ? null : r.strikes };
  }

  function noteRecorded(r) {
    $("volume-note").textContent = "recorded at " + r.volume + " mL: row " + (r.i + 1) +
      ", pH " + num(r.ph, 2);
  }

  function addRow(r) {
    if (r.i < total) return;  // already loaded
    total = r.i + 1;
    const p = toPoint(r);
    const prev = lastDrawn();
    pts.push(p);
    table.push(r);
    if (table.length > TABLE_ROWS) table.shift();
    if (p.strikes !== null) {
      struck.add(p.strikes);
      draw();
    } else {
      showLatest(r);
      if (waitingFor !== null && r.volume === waitingFor) {
        // The note of the page's own volume, once its row is there.
        noteRecorded(r);
        waitingFor = null;
      }
      if (pts.length > 2 * MAX_POINTS) { pts = kestrovaCurve.thin(pts); draw(); }
      else if (mode === "volume" || !chart) draw();
      else drawOne(p, prev);
    }
    showTable();
    document.dispatchEvent(new CustomEvent("kestrova-row", { detail: r.i }));
  }

  async function loadAll() {
    loaded = false;
    pending = [];
    const shownBefore = shownAt;
    const state = await getJson("api/state");
    const curveRows = await getJson("api/rows?max=" + MAX_POINTS);
    const from = Math.max(0, curveRows.total - TABLE_ROWS);
    const tail = await getJson("api/rows?from=" + from + "&max=" + TABLE_ROWS);
    if (mode !== state.mode || (!chart && !page.svg)) {
      mode = state.mode;
      // A copy of a run shown elsewhere (the class view's full view of a
      // bench) takes no volume and no strike: the bench's own page does.
      viewOnly = state.view_only === true;
      if (mode === "volume" && !viewOnly) $("volume-form").style.display = "block";
      if (!chart && !page.svg) makeChart();
    }
    total = curveRows.total;
    runs = state.runs || [0];
    runStart = runs[runs.length - 1];
    struck = new Set(state.struck || []);
    pts = curveRows.rows.map(fromColumns).map(toPoint);
    table = tail.rows.map(fromColumns);
    showTable();
    // A reading that came on the stream meanwhile is newer than the state.
    if (shownAt === shownBefore) {
      if (state.latest) showLatest(state.latest);
      else if (!state.ended) setStatus("running", "\u25cf running, no reading yet");
    }
    showPoints(state.points, state.analysis, state.left_out);
    if (state.ended) showEnd(state.ended, state.state);
    else if (state.state === "lost") lost(BENCH_LOST);
    loaded = true;
    for (const r of pending) addRow(r);
    pending = [];
    page.loads += 1;
    if (page.loadedAt === null) page.loadedAt = performance.now();
    return state;
  }

  function connect() {
    source = new EventSource(withToken("events"));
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
      showPoints(p.points, p.analysis, p.left_out);
    });
    // A copy of a run (a bench's full view in the class view) whose bench
    // is lost, or back: the run goes on.
    source.addEventListener("state", (e) => {
      if (JSON.parse(e.data).state === "lost") lost(BENCH_LOST);
      else if (latest) showLatest(latest);
      else if (!ended) { stale(false); setStatus("running", "\u25cf running, no reading yet"); }
    });
    source.addEventListener("end", (e) => {
      source.close();
      const d = JSON.parse(e.data);
      showEnd(d.ended, d.state);
    });
    source.onerror = () => {
      if (ended) return;
      if (source.readyState === EventSource.CLOSED) {
        // Refused rather than lost: a run that has ended (a reload while
        // the page lingers) is loaded whole, and shown ended.
        loadAll().then((state) => { if (!state.ended) setTimeout(connect, 2000); })
          .catch(() => { lost(); setTimeout(connect, 2000); });
      } else lost();
    };
  }

  $("download").href = withToken("download.csv");
  $("volume-form").addEventListener("submit", async (e) => {
    e.preventDefault();
    const text = $("volume").value.trim();
    if (!text) return;
    const note = $("volume-note");
    // The row of this volume can come on the event stream before the
    // answer to this request does; it is then among the rows after this one.
    const since = total;
    try {
      const answer = await fetch("api/volume", {
        method: "POST", cache: "no-store",
        headers: { "Content-Type": "application/json", "X-Kestrova-Token": token },
        body: JSON.stringify({ volume: text }) });
      const data = await answer.json();
      if (answer.ok) {
        // Said "recorded" only once the row is there (its event).
        $("volume").value = "";
        const came = table.find((r) => r.i >= since && r.volume === data.queued &&
                                       (r.strikes === null || r.strikes === undefined));
        if (came) {
          noteRecorded(came);
        } else {
          waitingFor = data.queued;
          note.textContent = "sent " + data.queued + " mL\u2026";
        }
      } else note.textContent = data.error || String(answer.status);
    } catch (err) {
      note.textContent = "not sent: " + err.message;
    }
  });

  // Without the chart library the page draws the curve itself.
  loadChart(connect, connect);
})();
