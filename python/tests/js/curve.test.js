// SPDX-License-Identifier: MIT
// The live page's curve (curve.js) without a browser: what it draws of the
// points, how it thins them, its derivative.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");

const { thin, curve, marked, earlier, derivative } =
  require(path.join(__dirname, "../../kestrova/web/static/curve.js"));

// Row i at x, with pH ph (null: no reading); strikes: the row it takes back.
function p(i, x, ph, strikes = null) { return { i, x, ph, mv: 0, strikes }; }
const rows = (...phs) => phs.map((ph, i) => p(i, i, ph));
const view = (over) => ({ mode: "time", runStart: 0, struck: new Set(), leftOut: new Set(),
                          ...over });

test("thinning keeps each four's lowest and highest pH, in row order, and the last", () => {
  const pts = rows(7, 3, 9, 5, 6, 6, 6, 6, 4);
  assert.deepEqual(thin(pts).map((q) => q.i), [1, 2, 4, 8]);
  // The highest before the lowest: still in the order of the rows.
  assert.deepEqual(thin(rows(1, 9, 2, 0, 5)).map((q) => q.i), [1, 3, 4]);
});

test("thinning passes over missing readings and keeps a lone point", () => {
  assert.deepEqual(thin(rows(null, 4, null, 2, 8)).map((q) => q.i), [1, 3, 4]);
  assert.deepEqual(thin(rows(null, null, null, null, 8)).map((q) => q.i), [0, 4]);
  assert.deepEqual(thin(rows(5)).map((q) => q.i), [0]);
});

test("thinning a long run halves it and keeps its jump", () => {
  const pts = [];
  for (let i = 0; i < 4001; i++) pts.push(p(i, i, i === 2001 ? 12 : 4 + (i % 3) * 0.01));
  const kept = thin(pts);
  assert.ok(kept.length <= 2001 && kept.length >= 1000, String(kept.length));
  assert.ok(kept.some((q) => q.ph === 12));
  assert.equal(kept[kept.length - 1].i, 4000);
  for (let k = 1; k < kept.length; k++) assert.ok(kept[k].i > kept[k - 1].i);
});

test("the curve is this run's rows: no strike row, nothing struck or left out", () => {
  const pts = [p(0, 0, 7), p(1, 1, 6), p(2, 2, 5), p(3, 3, 4), p(4, null, 3), p(5, 5, 2, 2),
               p(6, 6, 1)];
  const v = view({ runStart: 1, struck: new Set([2]), leftOut: new Set([3]) });
  assert.deepEqual(curve(pts, v).map((q) => q.i), [1, 6]);
  assert.deepEqual(marked(pts, v).map((q) => q.i), [2, 3]);
  assert.deepEqual(earlier(pts, v).map((q) => q.i), [0]);
});

test("by volume the curve is in the order of the volume, rows of one volume in row order", () => {
  const pts = [p(0, 2, 7), p(1, 1, 6), p(2, 2, 5), p(3, 0.5, 4)];
  assert.deepEqual(curve(pts, view({ mode: "volume" })).map((q) => q.i), [3, 1, 0, 2]);
  assert.deepEqual(curve(pts, view()).map((q) => q.i), [0, 1, 2, 3]);
  assert.deepEqual(pts.map((q) => q.i), [0, 1, 2, 3], "the points stay as they were");
});

test("the derivative is at the midpoints, over missing readings, never over one x", () => {
  const c = [p(0, 0, 4), p(1, 1, null), p(2, 2, 6), p(3, 2, 7), p(4, 4, 11)];
  // Of two rows at one x, the later goes on.
  assert.deepEqual(derivative(c), [{ x: 1, y: 1 }, { x: 3, y: 2 }]);
  assert.deepEqual(derivative([]), []);
  assert.deepEqual(derivative([p(0, 1, 7)]), []);
});
