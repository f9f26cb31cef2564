// SPDX-License-Identifier: MIT
// The runner of eslint (lint.js): a skip where eslint is not installed, else
// eslint's own exit status, run in the source tree with the arguments given.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { spawnSync } = require("node:child_process");

const lint = path.join(__dirname, "lint.js");

function tree() {
  return fs.mkdtempSync(path.join(os.tmpdir(), "kestrova-lint-"));
}

function run(source, ...args) {
  return spawnSync(process.execPath, [lint, source, ...args], { encoding: "utf8" });
}

test("a tree without node_modules/eslint is a skip, said in one line", () => {
  const source = tree();
  try {
    // node_modules/ there, but without eslint (another package's install).
    fs.mkdirSync(path.join(source, "node_modules", "other"), { recursive: true });
    const done = run(source, "--max-warnings", "0");
    assert.equal(done.status, 77);
    assert.equal(done.stderr, "");
    assert.equal(done.stdout, "js.lint skipped: eslint is not installed in node_modules/ " +
                 "(scripts/install-deps.sh installs it, with npm ci)\n");
  } finally {
    fs.rmSync(source, { recursive: true, force: true });
  }
});

test("eslint installed runs in the tree with the arguments, its status the runner's", () => {
  const source = tree();
  try {
    const bin = path.join(source, "node_modules", "eslint", "bin");
    fs.mkdirSync(bin, { recursive: true });
    // An eslint that says where it runs and with what, and fails as eslint
    // does on a finding.
    fs.writeFileSync(path.join(bin, "eslint.js"),
                     "console.log(JSON.stringify([process.cwd(), process.argv.slice(2)]));\n" +
                     "process.exit(1);\n");
    const done = run(source, "--max-warnings", "0");
    assert.equal(done.status, 1);
    assert.deepEqual(JSON.parse(done.stdout), [fs.realpathSync(source), ["--max-warnings", "0"]]);
  } finally {
    fs.rmSync(source, { recursive: true, force: true });
  }
});
