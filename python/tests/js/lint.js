// SPDX-License-Identifier: MIT
// eslint as package-lock.json pins it, from node_modules/ of the source tree,
// with the tree's configuration (eslint.config.js). Where it is not there (a
// clone in which npm ci has not run), a skip: one line saying what installs
// it, and 77, CTest's SKIP_RETURN_CODE for js.lint, rather than node's stack
// trace of a module not found.
//
//   node python/tests/js/lint.js SOURCE_DIR [ESLINT_ARGUMENT...]
"use strict";
const fs = require("node:fs");
const path = require("node:path");
const { spawnSync } = require("node:child_process");

const [source, ...args] = process.argv.slice(2);
const eslint = path.join(source, "node_modules", "eslint", "bin", "eslint.js");
if (!fs.existsSync(eslint)) {
  console.log("js.lint skipped: eslint is not installed in node_modules/ " +
              "(scripts/install-deps.sh installs it, with npm ci)");
  process.exit(77);
}
const done = spawnSync(process.execPath, [eslint, ...args], { cwd: source, stdio: "inherit" });
if (done.status === null) {
  console.log("eslint ended by " + (done.signal || done.error));
  process.exit(1);
}
process.exit(done.status);
