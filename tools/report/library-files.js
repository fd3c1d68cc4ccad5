// The voice library's files beside the log: which of the library's samples
// a logged file name stands for, and the tables of them as CSV. Only the
// names of the library's files are ever looked at, never what they hold.
// The page runs this file as it is; Node.js loads it as a module, for the
// tests.

// Returns the library's matching and CSV helpers; none of them throws on
// any text it is given.
function libraryCore() {
  "use strict";
  // What a voice library holds as sound; its frequency tables (.frq and
  // the like) and its settings are no samples.
  const SAMPLE_EXTENSIONS = [".wav", ".flac", ".ogg", ".mp3", ".aif", ".aiff"];

  // Returns the path's components, split at "\" and "/", without empty and
  // "." ones (a drive such as "C:" stays a component, matching no file of
  // a folder's own).
  const splitPath = (path) => path.split(/[\\/]+/).filter((component) => component !== "" && component !== ".");

  // Returns the component as Windows compares names regardless of case: each
  // character upper-cased where it has one upper-case form of its own
  // (Windows keeps a one-to-one table, so "ß" stays "ß", not "SS").
  function fold(component) {
    const upper = component.toUpperCase();
    if (upper.length === component.length) return upper;
    let out = "";
    for (const ch of component) {
      const u = ch.toUpperCase();
      out += u.length === ch.length ? u : ch;
    }
    return out;
  }

  // Returns whether a path names a sample, by its extension in any case.
  function isSample(path) {
    const components = splitPath(path);
    if (!components.length) return false;
    const last = components[components.length - 1].toLowerCase();
    return SAMPLE_EXTENSIONS.some((ext) => last.length > ext.length && last.endsWith(ext));
  }

  // Returns a matcher for the library's relative paths: given a logged file
  // name, the indices of the files it stands for, as { files, ambiguous }.
  // The file whose path shares the most trailing components with the name
  // wins (at least the file name itself); among equally good ones, a file
  // whose whole path the name ends in (a bare "a.wav" and the folder's own
  // "a.wav") wins; any still level are all returned, ambiguous, since the
  // log cannot say which one the host read. No match: no files.
  function matcher(paths) {
    const components = paths.map((path) => splitPath(path).map(fold));
    const byName = new Map();
    components.forEach((have, i) => {
      if (!have.length) return;
      const key = have[have.length - 1];
      const list = byName.get(key);
      if (list) list.push(i); else byName.set(key, [i]);
    });
    return (name) => {
      const want = splitPath(name).map(fold);
      const candidates = want.length ? byName.get(want[want.length - 1]) : undefined;
      if (!candidates) return { files: [], ambiguous: false };
      let best = 0, whole = false, found = [];
      for (const i of candidates) {
        const have = components[i];
        let n = 1;
        while (n < have.length && n < want.length && have[have.length - 1 - n] === want[want.length - 1 - n]) n++;
        const all = n === have.length;
        if (n > best || (n === best && all && !whole)) {
          best = n; whole = all; found = [i];
        } else if (n === best && all === whole) {
          found.push(i);
        }
      }
      return { files: found, ambiguous: found.length > 1 };
    };
  }

  // Returns whether a logged name is a whole path, from a drive, a share or
  // the root ("C:\…", "\\nas\…", "/Users/…"): a host that sends one sends
  // the folders above the library with the sample's path.
  const isFullPath = (name) => /^(?:[A-Za-z]:)?[\\/]/.test(name);

  // Returns, for every logged name (ids as in the log's counts), the id of
  // the name it is shown under where the page lists logged names. A whole
  // path goes under the longest other logged name, itself no whole path,
  // that its last components spell (case folded as Windows does): the name
  // of the same sample as another host sent it; of names that spell the
  // same in Windows' case ("a.wav", "A.WAV"), the first in string order,
  // whatever order the log gave them in. Every other name, and a whole path
  // that ends in no such name, stays under itself. No library folder is
  // needed.
  function shownUnder(names) {
    const byComponents = new Map();
    names.forEach((name, id) => {
      if (isFullPath(name)) return;
      const key = splitPath(name).map(fold).join("/");
      const have = byComponents.get(key);
      if (key !== "" && (have === undefined || name < names[have])) byComponents.set(key, id);
    });
    return names.map((name, id) => {
      if (!isFullPath(name)) return id;
      const components = splitPath(name).map(fold);
      for (let start = 1; start < components.length; start++) {
        const under = byComponents.get(components.slice(start).join("/"));
        if (under !== undefined) return under;
      }
      return id;
    });
  }

  // Returns the counts by logged name (`counts`, by name id) added up by the
  // name each is shown under (`under`, from shownUnder).
  function countsShown(under, counts) {
    const shown = new Float64Array(counts.length);
    for (let id = 0; id < counts.length; id++) shown[under[id]] += counts[id];
    return shown;
  }

  // Returns, for every logged name (ids as in the log's counts), the library
  // files it stands for and whether it stands for several equally.
  function matchAll(paths, names) {
    const match = matcher(paths);
    const filesOf = new Array(names.length), ambiguousOf = new Uint8Array(names.length);
    names.forEach((name, id) => {
      const { files, ambiguous } = match(name);
      filesOf[id] = files;
      ambiguousOf[id] = ambiguous ? 1 : 0;
    });
    return { filesOf, ambiguousOf, fileCount: paths.length };
  }

  // Returns what the page states for the calls of each logged name
  // (`counts`, by name id): the calls per library file, each name's calls
  // added to every file it stands for; the called names that match no file;
  // how many called names match several files equally; and how many files
  // more than one called name stands for.
  function tally(match, counts) {
    const calls = new Float64Array(match.fileCount), namesPerFile = new Uint32Array(match.fileCount);
    const unmatched = [];
    let ambiguous = 0, shared = 0;
    for (let id = 0; id < counts.length; id++) {
      const n = counts[id];
      if (!n) continue;
      const files = match.filesOf[id];
      if (!files.length) unmatched.push(id);
      ambiguous += match.ambiguousOf[id];
      for (const file of files) {
        calls[file] += n;
        if (++namesPerFile[file] === 2) shared++;
      }
    }
    return { calls, unmatched, ambiguous, shared };
  }

  // A cell that a spreadsheet would take for a formula (=, +, -, @, or a
  // tab or carriage return first) is given a leading apostrophe: a file
  // name in a log is anyone's text, and opening the CSV must not run it.
  function cellText(value) {
    if (typeof value === "number") return String(value);
    const text = String(value);
    return /^[=+\-@\t\r]/.test(text) ? "'" + text : text;
  }
  // Returns the rows as CSV text: CR LF line ends, a field quoted when it
  // holds a quote, a comma or a line end.
  function csvText(rows) {
    return rows.map((row) => row.map((value) => {
      const text = cellText(value);
      return /[",\r\n]/.test(text) ? '"' + text.replace(/"/g, '""') + '"' : text;
    }).join(",") + "\r\n").join("");
  }
  // Returns the CSV as UTF-8 bytes after a byte-order mark, by which Excel
  // knows the Japanese names for UTF-8.
  function csvBytes(rows) {
    const body = new TextEncoder().encode(csvText(rows));
    const bytes = new Uint8Array(body.length + 3);
    bytes.set([0xef, 0xbb, 0xbf]);
    bytes.set(body, 3);
    return bytes;
  }
  // Returns the rows as tab-separated text, for pasting into a
  // spreadsheet's cells; a tab or line end inside a value becomes a space.
  function tabText(rows) {
    return rows.map((row) => row.map((value) => cellText(value).replace(/[\t\r\n]/g, " ")).join("\t") + "\r\n").join("");
  }

  return { SAMPLE_EXTENSIONS, splitPath, fold, isSample, isFullPath, shownUnder, countsShown, matcher, matchAll, tally,
           csvText, csvBytes, tabText };
}

if (typeof module === "object" && module.exports) module.exports = { libraryCore };
