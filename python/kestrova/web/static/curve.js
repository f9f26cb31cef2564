// SPDX-License-Identifier: MIT
// The live page's curve, as pure functions of its points: what it draws
// and how it stays small. A point is {i, x, ph, mv, strikes}: row i of the
// log, x its time or volume. The view is the page's state that they read:
// {mode, runStart, struck, leftOut} (the two last Sets of row numbers).
// Served after common.js in the page's script; under node (its tests) the
// same file is a module.
"use strict";
(function (root, make) {
  const curve = make();
  if (typeof module === "object" && module.exports) module.exports = curve;
  else root.kestrovaCurve = curve;
})(globalThis, function () {
  // Halves the points of the curve, keeping the lowest and highest pH of
  // each four: a long run stays within MAX_POINTS and keeps its shape.
  function thin(pts) {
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
    return kept;
  }

  // The rows of this run that make the curve: no strike row, nothing struck
  // or left out, in the order of x (by volume, as the analysis takes them;
  // the table keeps the order of the rows).
  function curve(pts, view) {
    const c = pts.filter((p) => p.i >= view.runStart && p.strikes === null &&
                         !view.struck.has(p.i) && !view.leftOut.has(p.i) && p.x !== null);
    if (view.mode === "volume") c.sort((a, b) => a.x - b.x || a.i - b.i);
    return c;
  }
  function marked(pts, view) {
    return pts.filter((p) => p.i >= view.runStart && p.strikes === null && p.x !== null &&
                      p.ph !== null && (view.struck.has(p.i) || view.leftOut.has(p.i)));
  }
  function earlier(pts, view) {
    return pts.filter((p) => p.i < view.runStart && p.strikes === null && p.x !== null &&
                      p.ph !== null);
  }

  function derivative(c) {
    const d = [];
    let prev = null;
    for (const p of c) {
      if (p.ph === null) continue;
      if (prev && p.x !== prev.x) {
        d.push({ x: (p.x + prev.x) / 2, y: (p.ph - prev.ph) / (p.x - prev.x) });
      }
      prev = p;
    }
    return d;
  }

  return { thin, curve, marked, earlier, derivative };
});
