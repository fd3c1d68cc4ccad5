// The report's reading of log lines, under Node.js without a browser: the
// page reads the receivers' usual line from its bytes and leaves every other
// line to JSON.parse (?fast=0 reads every line so), and both ways must count
// each line alike; a file cut into ranges anywhere must count as one read
// whole. The browser tests (report_test.py) keep the files given to the
// page, its workers and its views.
//
// usage: node --test tests/report/log_lines_test.js   (Node.js 18 or later)
"use strict";
// The browser tests' zone: its days end at 15:00 UTC, not at UTC's midnight.
process.env.TZ = "Asia/Tokyo";

const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const fs = require("node:fs");
const { parserCore } = require(path.join(__dirname, "..", "..", "tools", "report", "log-lines.js"));

// With TANDREVO_USUAL_LINES_WASM naming the module `assemble.py --wasm`
// builds, the reading from bytes is the page's workers': its plain lines
// counted in WebAssembly, the others in script.
const WASM = process.env.TANDREVO_USUAL_LINES_WASM;
const MODULE = WASM ? new WebAssembly.Module(fs.readFileSync(WASM)) : null;
const FAST = parserCore(null, true, MODULE);
const SLOW = parserCore(null, false);
// The reading as a worker does it (its own chunks, through the file's byte
// stream): a new one each time, with none of the buffers of earlier ranges.
const workerReading = () => parserCore({ postMessage() {} }, true, MODULE);
const encode = (text) => new TextEncoder().encode(text);
const bytesOf = (line) => (typeof line === "string" ? encode(line) : line);
const join = (...pieces) => {
  const all = new Uint8Array(pieces.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const piece of pieces) { all.set(piece, at); at += piece.length; }
  return all;
};
const BOM = Uint8Array.of(0xef, 0xbb, 0xbf);

// The counts as plain data, each cell named by its library's text and its
// day, so that two readings compare whatever order they met the lines in.
function summary(totals, counts) {
  const cells = totals.cells.map((cell) => ({
    name: totals.names[cell.name], day: cell.day, check: cell.check, fn: cell.fn, hours: cell.hours.join(","),
    minMs: cell.minMs, maxMs: cell.maxMs,
    files: [...cell.files].map(([file, n]) => [totals.files[file], n]).sort(),
    tones: [...cell.tones].sort((a, b) => a[0] - b[0]),
  })).sort((a, b) => a.day - b.day || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0) || a.check - b.check);
  return { records: counts.records, skipped: counts.skipped, cells };
}

// What one reader makes of the lines of a buffer.
function read(core, bytes) {
  const totals = core.newTotals();
  const counts = { records: 0, skipped: 0, plain: 0, plainInModule: 0 };
  core.addBytes(totals, bytes, counts);
  return summary(totals, counts);
}

// What one reader makes of a file read in ranges starting at `starts`, the
// ranges' counts added up as the page adds them.
async function readRanges(core, bytes, starts) {
  const file = new Blob([bytes]);
  const totals = core.newTotals();
  const counts = { records: 0, skipped: 0 };
  const edges = [...starts, bytes.length];
  for (let k = 0; k + 1 < edges.length; k++) {
    const result = await core.parseRange(file, edges[k], edges[k + 1], () => {});
    assert.equal(result.counts.failed, false);
    counts.records += result.counts.records;
    counts.skipped += result.counts.skipped;
    core.merge(totals, result.totals);
  }
  return summary(totals, counts);
}
const rangesOf = (size, step) => Array.from({ length: Math.max(1, Math.ceil(size / step)) }, (_, k) => k * step);

// Lines near the receivers' shapes, each a record, a bad line (skipped and
// counted so) or a blank one (neither). Their dates are inputs of the
// reading alone, never today: whether a line is a record follows from its
// own text, and every count here from the lines, whatever the computer's
// date (nothing here or in the reader asks for it). 2026 stands for a year
// with no 29 February, 2028 and 2000 for years with one, 2100 for a
// century's year without one, 0000 for the lowest year a line may write, and
// 1888 for the year Tokyo's zone moved to +9:00.
const RECORD = "record", BAD = "bad", BLANK = "blank";
const T = '"time":"2026-12-01T10:00:00.000+09:00"';
const REST = '"path":"/p","function":"getfrqdata","name":"n","filename":"f.wav","tone":60';
const LINE = `{${T},${REST}}`;
const rest = (from, to) => `{${T},${REST.replace(from, to)}}`;
const at = (time) => `{"time":"${time}",${REST}}`;
const LINES = [
  [LINE, RECORD],
  ['{"time": "2026-12-01T10:00:01.000+09:00", "path": "/p", "function": "getpcmdata", "name": "n", ' +
   '"filename": "f.wav", "tone": 61}', RECORD],
  [` \t${LINE} \r`, RECORD],
  [`{${T},${REST},"extra":[1,{"a":null}],"more":true}`, RECORD],
  [`{${T},${REST},"tone":62}`, RECORD],                         // given twice: the last counts
  [rest('"tone":60', '"tone":"63"'), RECORD],
  [rest('"tone":60', '"tone":6.4e1'), RECORD],
  [rest('"tone":60', '"tone":65.0'), RECORD],
  [rest('"tone":60', '"tone":-0'), RECORD],
  [rest('"tone":60', '"tone":2147483648'), BAD],
  [rest('"tone":60', '"tone":-2147483648'), RECORD],
  [rest('"tone":60', '"tone":00'), BAD],
  [rest('"tone":60', '"tone":60.5'), BAD],
  [rest('"name":"n"', '"name":"\\u306a\\"q"'), RECORD],
  [rest('"name":"n"', '"na\\u006de":"n"'), RECORD],
  [rest('"name":"n"', '"name":"a\tb"'), BAD],                    // a raw tab
  [rest('"name":"n"', '"name":null'), BAD],
  [rest('"name":"n"', '"name":"名前"'), RECORD],
  [rest('"function":"getfrqdata"', '"function":"getFrqdata"'), BAD],
  [rest('"path":"/p",', ""), RECORD],
  [rest('"filename":"f.wav",', ""), BAD],
  [join(encode(LINE.slice(0, 50)), Uint8Array.of(0xff), encode(LINE.slice(50))), BAD],  // not UTF-8
  [join(BOM, encode(LINE)), BAD],                               // a byte-order mark mid-file
  [`{${T},${REST}`, BAD], [`{${T},${REST}}}`, BAD], [`{${T},${REST}},`, BAD], [`{${T},,${REST}}`, BAD],
  [`{${T} ${REST}}`, BAD], [`{${T},${REST},}`, BAD],
  ["{}", BAD], ["[]", BAD], ["null", BAD], ["60", BAD],
  // Times: what Date.parse reads, as far as it is a real moment (no zone:
  // the computer's).
  ...["2026-12-01T10:00:02+09:00", "2026-12-01T10:00:03.5+09:00", "2026-12-01T10:00:04.123456+09:00",
      "2026-12-01T01:00:05.000Z", "2026-12-01T10:00:06.000", "2026-12-15T23:59:59.999+09:00",
      "2026-12-15T00:00:00.000+23:59", "2028-02-29T10:00:00.000+09:00", "2000-02-29T10:00:00.000Z",
      "0000-01-01T00:00:00.000Z",
      // in microseconds, as Python writes them: to the millisecond, as Date.parse reads them
      "2026-12-15T23:59:59.999999+09:00", "2026-12-15T14:59:59.999999Z", "2026-12-15T23:59:59.999999",
      "2026-12-01T10:00:04.12345Z", "2026-12-01T10:00:04.1234567Z",
      // the minute in which Tokyo's zone moved from its local mean time (+9:18:59) to +9:00, one
      // time of it after another: a time of it is not its minute's start and its seconds
      "1888-01-01T00:18:00.000", "1888-01-01T00:18:59.000", "1888-01-01T00:18:59.123456",
    ].map((time) => [at(time), RECORD]),
  // Not a moment of the calendar: hour 24 (with Date.parse's own day's
  // end, 24:00:00), minute or second 60, day 0 or one the month lacks
  // (Date.parse would read 29 February 2026 as 1 March), month 0 or 13;
  // nor a zone of 24 hours; nor another way of writing the time.
  ...["2026-12-15T24:00:30.000Z", "2026-12-15T24:00:00.000Z", "2026-12-15T24:00:00.000",
      "2026-12-15T25:00:00.000+09:00", "2026-12-15T23:60:00.000+09:00", "2026-12-01T10:00:60.000+09:00",
      "2026-12-00T10:00:00.000+09:00", "2026-12-32T10:00:00.000+09:00", "2026-02-29T10:00:00.000+09:00",
      "2100-02-29T10:00:00.000Z", "2026-04-31T10:00:00.000Z", "2026-00-01T10:00:00.000+09:00",
      "2026-13-01T10:00:00.000+09:00", "2026-12-15T10:00:00.000+24:00", "2026-12-01T10:00:07.000z",
      "2026-12-01T10:00:08.000+0900", "2026-12-01 10:00:09.000+09:00", "２026-12-01T10:00:10.000+09:00",
      "2026-12-01T10:00:60.123456Z", "2026-12-01T10:00:01.123456+24:00", "2026-12-01T10:00:01.12345x+09:00",
  ].map((time) => [at(time), BAD]),
  // Blank: JSON's own white space only (a line holds no line feed). Any
  // other white space is a character JSON.parse refuses.
  ["", BLANK], [" ", BLANK], ["\r", BLANK], [" \t \r", BLANK],
  ["\u3000", BAD], [" \u3000", BAD], ["\u3000 ", BAD], ["\u00a0", BAD], ["\t\u000b", BAD], ["\ufeff", BAD],
  [` \ufeff${LINE}`, BAD], [`\u3000${LINE}`, BAD], [`${LINE}\u3000`, BAD], [`${LINE}\u2028`, BAD],
];

test("every line of the table reads alike from its bytes and by JSON.parse", () => {
  const wrong = [];
  for (const [line, verdict] of LINES) {
    const fast = read(FAST, bytesOf(line)), slow = read(SLOW, bytesOf(line));
    const want = { records: +(verdict === RECORD), skipped: +(verdict === BAD) };
    for (const [way, got] of [["bytes", fast], ["JSON.parse", slow]]) {
      if (got.records !== want.records || got.skipped !== want.skipped) {
        wrong.push(`${JSON.stringify(String(line))}: ${verdict} expected, read from ${way} as ` +
                   `${got.records} record(s) and ${got.skipped} skipped`);
      }
    }
    if (JSON.stringify(fast) !== JSON.stringify(slow)) {
      wrong.push(`${JSON.stringify(String(line))}: counted otherwise from its bytes than by JSON.parse`);
    }
  }
  assert.deepEqual(wrong, []);
});

// The table as a file: a byte-order mark, a CR LF line end, and a last line
// torn by a crash.
const TABLE_FILE = join(BOM, ...LINES.map(([line]) => join(bytesOf(line), encode("\n"))),
                        encode(`${LINE}\r\n`), encode(LINE.slice(0, 37)));
const TABLE_RECORDS = LINES.filter(([, verdict]) => verdict === RECORD).length + 1;
const TABLE_SKIPPED = LINES.filter(([, verdict]) => verdict === BAD).length + 1;

test("the table as one file, whole both ways and cut in two beside every line end and in its first and last lines", async () => {
  const whole = await readRanges(FAST, TABLE_FILE, [0]);
  assert.deepEqual([whole.records, whole.skipped], [TABLE_RECORDS, TABLE_SKIPPED]);
  assert.deepEqual(await readRanges(SLOW, TABLE_FILE, [0]), whole);
  // A line is its range's if it starts there: what matters is where a cut
  // falls against a line end, the mark and the torn end. Both ways of
  // reading a line get the same whole lines, so one way is enough here.
  const cuts = new Set();
  for (let i = 1; i < TABLE_FILE.length; i++) {
    if (i < 300 || i > TABLE_FILE.length - 300) cuts.add(i);
    if (TABLE_FILE[i] === 10) for (const cut of [i - 1, i, i + 1, i + 2]) cuts.add(cut);
  }
  const wrong = [];
  for (const cut of cuts) {
    if (JSON.stringify(await readRanges(FAST, TABLE_FILE, [0, cut])) !== JSON.stringify(whole)) wrong.push(cut);
  }
  assert.deepEqual(wrong, []);
});

// Files a range may cut anywhere, and what they hold.
const LONG = `{${T},${REST.replace('"f.wav"', `"${"長".repeat(512 << 10)}"`)}}`; // 1.5 MiB of UTF-8
const NEARLY_LONG = `{${T},${REST.replace('"f.wav"', `"${"x".repeat((1 << 20) - 1024)}"`)}}`; // just under 1 MiB
const FILES = [
  ["a byte-order mark, then records", [BOM, `${LINE}\n`, `${LINE}\n`], 2, 0],
  ["only a byte-order mark", [BOM], 0, 0],
  ["a last line without its line end", [`${LINE}\n`, LINE], 2, 0],
  ["a last line torn by a crash", [`${LINE}\n`, LINE.slice(0, 37)], 1, 1],
  ["blank lines and CR LF line ends", ["\n\r\n  \n", `${LINE}\r\n`, "\r\n", `${LINE}\r\n`, "\n"], 2, 0],
  ["a record over the 1 MiB a line may have, between two", [`${LINE}\n`, `${LONG}\n`, `${LINE}\n`], 2, 1],
  ["a record over the limit, last and without its line end", [`${LINE}\n`, LONG], 1, 1],
  ["a record just under the limit, across a chunk read",
   [`${LINE}\n`.repeat(1000), `${NEARLY_LONG}\n`, `${LINE}\n`.repeat(1000)], 2001, 0],
];

test("a file counts the same in ranges of any size", async (t) => {
  for (const [what, pieces, records, skipped] of FILES) {
    await t.test(what, async () => {
      const bytes = join(...pieces.map(bytesOf));
      const whole = await readRanges(FAST, bytes, [0]);
      assert.deepEqual([whole.records, whole.skipped], [records, skipped]);
      assert.deepEqual(await readRanges(workerReading(), bytes, [0]), whole, "whole, read as a worker reads");
      // Small steps only where they stay few: inside a long line every
      // range reads on to its end.
      const steps = bytes.length < (1 << 16) ? [1, 2, 3, 5, 64] : [];
      steps.push(4099, Math.ceil(bytes.length / 5), Math.ceil(bytes.length / 2));
      for (const step of steps) {
        for (const [way, core] of [["bytes", FAST], ["JSON.parse", SLOW], ["bytes as a worker reads", workerReading()]]) {
          assert.deepEqual(await readRanges(core, bytes, rangesOf(bytes.length, step)), whole,
                           `ranges of ${step} bytes, read from ${way}`);
        }
      }
    });
  }
});

// The receivers' own lines (see log_fixture.py): PHP's with the server's
// offset, Node.js's in UTC, Python's with spaces, with and without an
// offset; their times at the ends of a day, a month and a year. The dates
// stand for any such ends (2028's 29 February for a leap day's), not for
// today: each line must read as a record on any date.
const USUAL = [
  '{"time":"2026-12-31T23:00:59.999+09:00","path":"/tandrevo/receive.php","function":"getfrqdata",' +
  '"name":"桜ボイス","filename":"ら.wav","tone":60}',
  '{"time":"2026-02-28T14:59:30.000Z","path":"/","function":"getpcmdata","name":"サンプル音声",' +
  '"filename":"あ.wav","tone":-5}',
  '{"time": "2028-02-29T00:00:00.000+09:00", "path": "/tandrevo", "function": "getfrqdata", "name": "n", ' +
  '"filename": "f.wav", "tone": 2147483647}',
  '{"time": "2026-12-01T10:09:00.123", "path": "/tandrevo", "function": "getpcmdata", "name": "", ' +
  '"filename": "", "tone": 0}',
];

test("the receivers' lines are read from their bytes as plain lines, in WebAssembly where it is given", () => {
  const parse = JSON.parse;
  let parsed = 0;
  JSON.parse = (...args) => { parsed++; return parse(...args); };
  try {
    for (const line of USUAL) {
      const counts = { records: 0, skipped: 0, plain: 0, plainInModule: 0 };
      FAST.addBytes(FAST.newTotals(), encode(line), counts);
      assert.deepEqual(counts, { records: 1, skipped: 0, plain: 1, plainInModule: MODULE ? 1 : 0 }, line);
    }
  } finally {
    JSON.parse = parse;
  }
  assert.equal(parsed, 0);
});

// The check program, run with no arguments, asks getfrqdata("check.wav",
// 60): exactly such records are counted apart, both ways of reading and
// through ranges alike; a library's own check.wav asked otherwise is not.
test("the check program's records are counted apart from the rest", async () => {
  const check = rest('"filename":"f.wav"', '"filename":"check.wav"');
  const CASES = [
    [check, true],
    [check.replace('"tone":60', '"tone":"60"'), true],
    [check.replace("check.wav", "check\\u002ewav"), true],
    [check.replace('"getfrqdata"', '"getpcmdata"'), false],
    [check.replace('"tone":60', '"tone":61'), false],
    [check.replace("check.wav", "Check.wav"), false],
    [check.replace("check.wav", "C:\\\\voice\\\\check.wav"), false],
    [LINE, false],
  ];
  for (const [line, apart] of CASES) {
    for (const core of [FAST, SLOW]) {
      const { cells } = read(core, encode(line));
      assert.deepEqual(cells.map((cell) => cell.check), [apart], line);
    }
  }
  const bytes = encode(CASES.map(([line]) => line).join("\n"));
  const whole = await readRanges(FAST, bytes, [0]);
  assert.deepEqual(whole.cells.map((cell) => [cell.check, cell.fn[0] + cell.fn[1]]), [[false, 5], [true, 3]]);
  for (const step of [1, 7, 100]) assert.deepEqual(await readRanges(FAST, bytes, rangesOf(bytes.length, step)), whole);
});

// A fixed sequence of numbers from a seed, so that a failure comes back.
function numbers(seed) {
  return () => {
    seed = (seed + 0x6d2b79f5) | 0;
    let x = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    x = (x + Math.imul(x ^ (x >>> 7), 61 | x)) ^ x;
    return ((x ^ (x >>> 14)) >>> 0) / 4294967296;
  };
}

test("the receivers' lines with a few bytes changed read alike both ways", () => {
  // Half the changes put one digit for another, which keeps the line's
  // shape and makes times and tones of every kind; the rest put in, take
  // out or replace a byte the usual line is made of or one it is not
  // (UTF-8 lead and follow bytes, a stray 0xff).
  const alphabet = [...encode('0123456789"\\:,{}[] \t\rTZz+-.eEnul'), 0xe3, 0x80, 0xff, 0xc3, 0xa9];
  const random = numbers(33);
  const pick = (n) => Math.floor(random() * n);
  const wrong = [];
  for (let round = 0; round < 10000 && wrong.length < 10; round++) {
    const line = [...encode(USUAL[round % USUAL.length])];
    for (let k = 1 + pick(3); k > 0; k--) {
      const digits = line.flatMap((c, i) => (c >= 48 && c <= 57 ? [i] : []));
      const where = pick(line.length + 1), what = random();
      if (what < 0.5) line[digits[pick(digits.length)]] = 48 + pick(10);
      else if (what < 0.8) line[Math.min(where, line.length - 1)] = alphabet[pick(alphabet.length)];
      else if (what < 0.9) line.splice(where, 0, alphabet[pick(alphabet.length)]);
      else line.splice(where, 1);
    }
    const bytes = Uint8Array.from(line);
    if (JSON.stringify(read(FAST, bytes)) !== JSON.stringify(read(SLOW, bytes))) {
      wrong.push(JSON.stringify(new TextDecoder().decode(bytes)));
    }
  }
  assert.deepEqual(wrong, []);
});
