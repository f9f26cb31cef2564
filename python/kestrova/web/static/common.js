// SPDX-License-Identifier: MIT
// What the live page and the class page share: the token of a page asked
// for with one, the element by id, a JSON request, the chart library.
// Served at the head of each page's script; under node (its tests) the
// same file is a module.
"use strict";
(function (root, make) {
  const common = make(root);
  if (typeof module === "object" && module.exports) module.exports = common;
  else root.kestrovaCommon = common;
})(globalThis, function (root) {
  // A page asked for with the token gives it to its script: beyond loopback
  // every request of the script carries it.
  const token = root.location ?
    new URLSearchParams(root.location.search).get("token") || "" : "";

  function withToken(path) {
    return token ? path + (path.indexOf("?") < 0 ? "?" : "&") + "token=" +
      encodeURIComponent(token) : path;
  }

  const $ = (id) => root.document.getElementById(id);

  async function getJson(path) {
    const answer = await fetch(withToken(path), { cache: "no-store" });
    if (!answer.ok) throw new Error(path + ": " + answer.status);
    return answer.json();
  }

  // The chart library is loaded by the script rather than by a tag of the
  // page, so that its absence leaves the page working: done() is called
  // once it has loaded (or failed to, where failed is done()).
  function loadChart(done, failed) {
    const lib = root.document.createElement("script");
    lib.src = withToken("chart.js");
    lib.onload = done;
    if (failed) lib.onerror = failed;
    root.document.head.append(lib);
  }

  return { token, withToken, $, getJson, loadChart };
});
