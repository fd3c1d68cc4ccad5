// How the report reads each of a set of lines, for receivers_lines_test.py:
// the lines (a JSON array of base64 strings) on standard input, and for
// each, on standard output, how it was counted as the page's workers count
// it with the WebAssembly module (when given) and in script alone:
// "WebAssembly" (the plain line, in the module), "plain" (the plain line,
// in script), "slower" (a record, read by the readers that take any line),
// "skipped" or "blank".
//
// usage: node tests/report/line_reading.js [USUAL_LINES_WASM] < LINES_JSON
"use strict";
const fs = require("node:fs");
const path = require("node:path");
const { parserCore } = require(path.join(__dirname, "..", "..", "tools", "report", "log-lines.js"));

const wasm = process.argv[2];
const readers = { script: parserCore(null, true, null) };
if (wasm) readers.webAssembly = parserCore(null, true, new WebAssembly.Module(fs.readFileSync(wasm)));

function reading(core, bytes) {
  const counts = { records: 0, skipped: 0, plain: 0, plainInModule: 0 };
  core.addBytes(core.newTotals(), bytes, counts);
  if (counts.skipped) return "skipped";
  if (!counts.records) return "blank";
  return counts.plainInModule ? "WebAssembly" : counts.plain ? "plain" : "slower";
}

const lines = JSON.parse(fs.readFileSync(0, "utf8")).map((text) => new Uint8Array(Buffer.from(text, "base64")));
const out = lines.map((bytes) => {
  const read = {};
  for (const [name, core] of Object.entries(readers)) read[name] = reading(core, bytes);
  return read;
});
process.stdout.write(JSON.stringify(out) + "\n");
