// SPDX-License-Identifier: MIT
// The helpers both pages share (common.js): a page's token on every request.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");

const file = path.join(__dirname, "../../kestrova/web/static/common.js");

// common.js as a page at `search` loads it.
function loadAt(search) {
  delete require.cache[require.resolve(file)];
  globalThis.location = { search };
  try {
    return require(file);
  } finally {
    delete globalThis.location;
  }
}

test("a page asked for without a token asks for its routes as they are", () => {
  const { token, withToken } = loadAt("");
  assert.equal(token, "");
  assert.equal(withToken("api/rows?max=5"), "api/rows?max=5");
});

test("a page asked for with a token gives it to each route, escaped", () => {
  const { token, withToken } = loadAt("?x=1&token=a%2Bb%20c");
  assert.equal(token, "a+b c");
  assert.equal(withToken("events"), "events?token=a%2Bb%20c");
  assert.equal(withToken("api/rows?from=3&max=12"), "api/rows?from=3&max=12&token=a%2Bb%20c");
});

test("a failed request is an error that names the route and the status", async () => {
  const { getJson } = loadAt("?token=t");
  const asked = [];
  globalThis.fetch = async (url) => {
    asked.push(url);
    return url.startsWith("gone") ? { ok: false, status: 410 } :
      { ok: true, json: async () => ({ total: 3 }) };
  };
  try {
    assert.deepEqual(await getJson("api/state"), { total: 3 });
    await assert.rejects(getJson("gone/api/state"), { message: "gone/api/state: 410" });
    assert.deepEqual(asked, ["api/state?token=t", "gone/api/state?token=t"]);
  } finally {
    delete globalThis.fetch;
  }
});
