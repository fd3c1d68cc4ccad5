// The report's matching of logged file names to the files of a voice
// library's folder, and its CSV, under Node.js: the host's names come bare,
// relative to the library or as full Windows paths, with either separator,
// in any case. The browser tests (report_test.py) keep the folder given to
// the page and its views.
//
// usage: node --test tests/report/library_files_test.js   (Node.js 18 or later)
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const { libraryCore } = require(path.join(__dirname, "..", "..", "tools", "report", "library-files.js"));

const lib = libraryCore();

// A small library: a name in two sub-folders and at the top, a nested
// folder whose name repeats, Japanese and mixed-case names.
const FOLDER = [
  "a.wav",            // 0
  "強/A.wav",         // 1
  "弱/a.wav",         // 2
  "sub/か.wav",       // 3
  "Sub2/か.wav",      // 4
  "x/B/c.wav",        // 5
  "B/c.wav",          // 6
  "声/Ärger.WAV",     // 7
  "deep/one/two/ね.wav", // 8
];

test("a logged name stands for the file sharing the longest tail with it", () => {
  const match = lib.matcher(FOLDER);
  const cases = [
    // [logged name, files, ambiguous]
    ["a.wav", [0], false],                              // the folder's own beats sub-folders'
    ["A.WAV", [0], false],
    ["強/a.wav", [1], false],
    ["強\\A.WAV", [1], false],
    ["C:\\UTAU\\voice\\lib\\弱\\a.wav", [2], false],
    ["C:/UTAU/voice/lib/強/a.wav", [1], false],
    ["D:\\other\\a.wav", [0], false],                   // no folder matches: the top one's whole path
    ["か.wav", [3, 4], true],                           // in two sub-folders, none at the top
    ["SUB/か.wav", [3], false],
    ["C:\\lib\\sub2\\か.wav", [4], false],
    ["B/c.wav", [6], false],                            // its whole path beats x/B/c.wav's tail
    ["C:\\lib\\x\\b\\C.WAV", [5], false],
    ["c.wav", [5, 6], true],                            // neither path is the bare name: both
    ["声\\ärger.wav", [7], false],                      // case beyond ASCII, as Windows folds it
    ["two\\ね.wav", [8], false],
    ["E:\\\\deep\\.\\one//two\\ね.wav", [8], false],    // doubled separators and "." components
    ["き.wav", [], false],
    ["", [], false],
    ["強/", [], false],
    ["a.wav.frq", [], false],
  ];
  for (const [name, files, ambiguous] of cases) {
    assert.deepEqual(match(name), { files, ambiguous }, name);
  }
});

test("a host's full path, with the folders above the library, is counted under its sample", () => {
  // As hosts send them: the library somewhere under the user's folder or
  // a drive of Wine's, either separator, a share; the same sample bare too.
  const folder = ["あ.wav", "き.wav", "sub/き.wav", "声/Ärger.WAV"];
  const names = [
    "あ.wav",                                      // 0
    "C:\\Users\\taro\\Documents\\voice\\あ.wav", // 1
    "Z:\\tmp\\lib\\き.wav",                      // 2
    "Z:/tmp/lib/sub/き.wav",                       // 3
    "\\\\nas\\share\\voice\\声\\ärger.wav",    // 4
    "C:\\Users\\taro\\voice\\ない.wav",          // 5: no such sample
  ];
  const match = lib.matchAll(folder, names);
  assert.deepEqual([...match.filesOf], [[0], [0], [1], [2], [3], []]);
  const result = lib.tally(match, [1, 2, 3, 4, 5, 6]);
  assert.deepEqual([...result.calls], [3, 3, 4, 5]);
  assert.deepEqual(result.unmatched, [5]);
  assert.equal(result.shared, 1);  // あ.wav, bare and with its folders
});

test("without the folder, a whole path is shown under the name of its sample another host sent", () => {
  const names = [
    "あ.wav",                                         // 0
    "C:\\Users\\taro\\Documents\\voice\\あ.wav",   // 1: under 0
    "強/A.wav",                                       // 2
    "Z:\\tmp\\lib\\強\\a.WAV",                        // 3: under 2, the longer tail, not 5
    "\\\\nas\\share\\voice\\き.wav",                // 4: no き.wav of its own kind: itself
    "a.wav",                                          // 5
    "/Users/hana/voice/a.wav",                        // 6: under 7, the longer tail
    "voice\\a.wav",                                  // 7: relative, stays
    "D:\\",                                          // 8: nothing after the drive
    "C:a.wav",                                        // 9: not from the drive's root
  ];
  assert.deepEqual(lib.shownUnder(names), [0, 0, 2, 2, 4, 5, 7, 7, 8, 9]);
  assert.deepEqual([...lib.countsShown(lib.shownUnder(names), [1, 2, 3, 4, 5, 6, 7, 8, 9, 10])],
                   [3, 0, 7, 0, 5, 6, 0, 15, 9, 10]);
  assert.deepEqual(lib.shownUnder([]), []);
  // Names that spell the same in Windows' case: the first in string order, in
  // whichever order they came.
  assert.deepEqual(lib.shownUnder(["a.wav", "C:\\v\\a.wav", "A.WAV"]), [0, 2, 2]);
  assert.deepEqual(lib.shownUnder(["A.WAV", "C:\\v\\a.wav", "a.wav"]), [0, 0, 2]);
});

test("the case fold is Windows' one-to-one one", () => {
  assert.equal(lib.fold("abcÄé"), "ABCÄÉ");
  assert.equal(lib.fold("straße"), "STRAßE"); // not STRASSE: the length stays
  assert.equal(lib.fold("あいう"), "あいう");
  assert.equal(lib.fold("ａｂ"), "ＡＢ");       // full-width letters have cases too
  assert.notEqual(lib.fold("ab"), lib.fold("ａｂ"));
});

test("samples are the sound files, by extension in any case", () => {
  const cases = [
    ["a.wav", true], ["sub/A.WAV", true], ["b.flac", true], ["c.ogg", true], ["d.mp3", true],
    ["e.aif", true], ["f.AIFF", true],
    ["a.wav.frq", false], ["a_wav.frq", false], ["oto.ini", false], ["a.llsm", false],
    ["readme.txt", false], [".wav", false], ["wav", false], ["sub/", false],
  ];
  for (const [name, want] of cases) assert.equal(lib.isSample(name), want, name);
});

test("a tally adds each name's calls to its files, and counts what the page states", () => {
  const names = ["a.wav", "A.WAV", "か.wav", "none.wav", "SUB/か.wav", "never-called.wav", "弱/a.wav"];
  const match = lib.matchAll(FOLDER, names);
  const counts = [5, 2, 3, 7, 1, 0, 4];
  const result = lib.tally(match, counts);
  const calls = [...result.calls];
  assert.deepEqual(calls, [7, 0, 4, 4, 3, 0, 0, 0, 0]);
  // none.wav (never-called.wav has no calls under the filters).
  assert.deepEqual(result.unmatched, [3]);
  assert.equal(result.ambiguous, 1);    // か.wav
  assert.equal(result.shared, 2);       // a.wav (a.wav, A.WAV) and sub/か.wav (か.wav, SUB/か.wav)
  // Filters that leave out every call of a name leave it out of all three.
  const none = lib.tally(match, [0, 0, 0, 0, 0, 0, 0]);
  assert.deepEqual([[...none.calls].every((n) => n === 0), none.unmatched, none.ambiguous, none.shared],
                   [true, [], 0, 0]);
});

test("CSV: UTF-8 after a byte-order mark, quoted where needed, no formula run", () => {
  const rows = [["ファイル名", "回数"], ["あ.wav", 3], ['say "hi", ok', 12], ["line\nbreak", 1],
                ["=HYPERLINK(\"x\")", 2], ["+1", 1], ["-a.wav", 1], ["@x", 1], ["", 0]];
  const bytes = lib.csvBytes(rows);
  assert.deepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
  assert.equal(new TextDecoder().decode(bytes.subarray(3)),
    "ファイル名,回数\r\nあ.wav,3\r\n\"say \"\"hi\"\", ok\",12\r\n\"line\nbreak\",1\r\n" +
    "\"'=HYPERLINK(\"\"x\"\")\",2\r\n'+1,1\r\n'-a.wav,1\r\n'@x,1\r\n,0\r\n");
  assert.equal(lib.tabText([["a\tb", 1], ["=1", 2]]), "a b\t1\r\n'=1\t2\r\n");
});
