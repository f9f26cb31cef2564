// SPDX-License-Identifier: MIT
// The pages' scripts, as the browser loads them (scripts, not modules, that
// share what common.js and curve.js put on globalThis), and their tests
// under node.
"use strict";
const js = require("@eslint/js");

const browser = {
  window: "readonly", document: "readonly", location: "readonly", fetch: "readonly",
  URLSearchParams: "readonly", EventSource: "readonly", CustomEvent: "readonly",
  performance: "readonly", setTimeout: "readonly", globalThis: "readonly",
};

module.exports = [
  { ignores: ["build/**", "node_modules/**"] },
  js.configs.recommended,
  {
    files: ["python/kestrova/**/static/*.js"],
    languageOptions: {
      ecmaVersion: 2020,
      sourceType: "script",
      globals: {
        ...browser,
        // The chart library (Debian's libjs-chart.js), when it has loaded.
        Chart: "readonly",
        // What the shared files give the pages' own scripts.
        kestrovaCommon: "readonly", kestrovaCurve: "readonly",
        // common.js and curve.js are modules under node too.
        module: "readonly",
      },
    },
    rules: {
      "no-var": "error",
      "prefer-const": "error",
      eqeqeq: "error",
      "no-implicit-globals": "error",
      strict: ["error", "global"],
    },
  },
  {
    files: ["python/tests/js/*.js", "eslint.config.js"],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: "commonjs",
      globals: { require: "readonly", module: "readonly", __dirname: "readonly",
                 globalThis: "readonly", process: "readonly", console: "readonly" },
    },
  },
];
