#!/usr/bin/env node
// How long the report's counting takes over one log file in one thread, as
// a worker counts it (in chunks of 4 MiB cut at line ends), without the
// browser's file reads; with REV, the counting of that git revision too,
// the two taking turns in one process. Figures only.
//
//   node bench/report_counting.js FILE [REV] [RUNS]
"use strict";
const fs = require("fs");
const os = require("os");
const path = require("path");
const { execFileSync } = require("child_process");

const [file, rev, runsArg] = process.argv.slice(2);
if (!file) {
  console.error("usage: node bench/report_counting.js FILE [REV] [RUNS]");
  process.exit(2);
}
const root = path.join(__dirname, "..");
const assemble = path.join(root, "tools", "report", "assemble.py");
// The WebAssembly module of the usual lines in `folder`, as the page builds
// it; null where that folder has none (a revision from before it).
function counting(folder) {
  if (!fs.existsSync(path.join(folder, "usual-lines.c"))) return null;
  const out = path.join(fs.mkdtempSync(path.join(os.tmpdir(), "tandrevo-counting-")), "usual-lines.wasm");
  execFileSync("python3", [assemble, "--wasm", out, folder], { stdio: ["ignore", "ignore", "inherit"] });
  return new WebAssembly.Module(fs.readFileSync(out));
}
const here = path.join(root, "tools", "report");
const versions = { "this tree": require(path.join(here, "log-lines.js")).parserCore(null, true, counting(here)) };
if (rev) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), "tandrevo-counting-"));
  for (const name of ["log-lines.js", "usual-lines.c"]) {
    try {
      fs.writeFileSync(path.join(folder, name),
                       execFileSync("git", ["-C", root, "show", `${rev}:tools/report/${name}`], { stdio: "pipe" }));
    } catch (e) {
      // not in that revision
    }
  }
  versions[rev] = require(path.join(folder, "log-lines.js")).parserCore(null, true, counting(folder));
}
const bytes = new Uint8Array(fs.readFileSync(file));
const runs = Number(runsArg || 4);

function count(core) {
  const totals = core.newTotals();
  const counts = { records: 0, skipped: 0 };
  const began = process.hrtime.bigint();
  for (let start = 0; start < bytes.length;) {
    let end = Math.min(bytes.length, start + (4 << 20));
    if (end < bytes.length) end = bytes.lastIndexOf(10, end - 1) + 1;
    core.addBytes(totals, bytes.subarray(start, end < bytes.length ? end - 1 : end), counts);
    start = end;
  }
  return { ms: Number(process.hrtime.bigint() - began) / 1e6, records: counts.records, skipped: counts.skipped };
}

const times = {};
const names = Object.keys(versions);
for (let run = 0; run < runs; run++) {
  for (const name of run % 2 ? names.slice().reverse() : names) {
    const result = count(versions[name]);
    (times[name] = times[name] || []).push(result.ms);
    console.log(`${name}, run ${run + 1}: ${result.records} records, ${result.skipped} skipped, ` +
                `${result.ms.toFixed(0)} ms, ${(bytes.length / result.ms / 1000).toFixed(0)} MB/s`);
  }
}
let began = process.hrtime.bigint(), ends = 0;
for (let i = bytes.indexOf(10); i >= 0; i = bytes.indexOf(10, i + 1)) ends++;
const floorMs = Number(process.hrtime.bigint() - began) / 1e6;
console.log(`line ends alone (indexOf): ${ends} in ${floorMs.toFixed(0)} ms`);
for (const name of names) {
  const sorted = times[name].slice().sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  const median = sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
  console.log(`${name}: median ${median.toFixed(0)} ms`);
}
