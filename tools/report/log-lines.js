// The report's reading of the receivers' logs: lines of bytes in, counts per
// local day and library out. The page runs this file as it is; each worker
// runs the text of parserCore alone, which is why that function names
// nothing outside itself; Node.js loads the file as a module, for the tests.

// Returns the reader (a range of a file read into counts, empty counts, and
// one set of counts added to another) with every line read by JSON.parse
// unless fastLines; the plain lines are counted by `counting` (the
// WebAssembly module of usual-lines.c) where it is given and can run, in
// a worker also when a range posted to it brings it. In a worker
// (workerScope: its global) it answers each range posted to it. A file
// that cannot be read is counted as failed, never thrown.
function parserCore(workerScope, fastLines, counting) {
  "use strict";
  // Bytes read at a time, at most. A worker's chunk is copied once more,
  // into the counting module's memory: chunks of 1 MiB were read and counted
  // faster than of 4 MiB, and each holds less (bench/README.md §9). On the
  // page, which yields between chunks, fewer and larger ones are faster.
  const CHUNK = workerScope ? 1 << 20 : 4 << 20;
  const MIN_CHUNK = 64 << 10;
  const LINE_ROOM = 64 << 10; // for the start of a line a chunk cut, in most logs
  const MAX_LINE = 1 << 20; // a longer line is no record: skipped unread
  const DAY_MS = 86400000, HOUR_MS = 3600000;
  const TIME_FORMAT = /^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(\.\d{1,9})?(Z|[+-]\d\d:\d\d)?$/;
  const FUNCTIONS = ["getpcmdata", "getfrqdata"];
  // The check program's call when given no arguments: getfrqdata of this
  // name with this tone. Its records are kept in cells of their own, so
  // that the page can leave an author's own tries out of the users' figures.
  const CHECK_FUNCTION = 1, CHECK_FILE = "check.wav", CHECK_TONE = 60;
  const MONTH_DAYS = [31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];

  // Returns whether the numbers name a minute the calendar has (false for
  // any others, never an error). Date.parse alone takes 24:00 for the day's
  // end and 30 February for 2 March, which no receiver writes: both ways of
  // reading a line ask this, so that both take such a line for no record.
  function realMinute(year, month, day, hour, minute) {
    const leap = year % 4 === 0 && (year % 100 !== 0 || year % 400 === 0);
    return month >= 1 && month <= 12 && day >= 1 && day <= MONTH_DAYS[month - 1] + (month === 2 && leap ? 1 : 0) &&
           hour <= 23 && minute <= 59;
  }

  // The counts of a set of lines: per local day and library, and apart
  // for the check program's records, a "cell" of counts. What the report
  // shows, for any choice of library and days, is summed from cells, so the memory grows with the days, libraries,
  // samples and tones found, never with the number of lines.
  function newTotals() {
    const totals = { names: [], nameIds: new Map(), files: [], fileIds: new Map(), cells: [], byName: [], last: [] };
    // The names and file names found by their bytes (the usual line, below).
    totals.nameBytes = byteTable(totals.names, totals.nameIds);
    totals.fileBytes = byteTable(totals.files, totals.fileIds);
    return totals;
  }
  function intern(list, ids, text) {
    let id = ids.get(text);
    if (id === undefined) {
      id = list.length;
      list.push(text);
      ids.set(text, id);
    }
    return id;
  }
  function cellOf(totals, day, name, check) {
    // Logs run in time order: the cell of a library's last record is
    // usually the next one's.
    const key = name * 2 + (check ? 1 : 0);
    let cell = totals.last[key];
    if (cell !== undefined && cell.day === day) return cell;
    let days = totals.byName[key];
    if (days === undefined) totals.byName[key] = days = new Map();
    cell = days.get(day);
    if (cell === undefined) {
      cell = { day, name, check, fn: [0, 0], hours: new Array(24).fill(0), minMs: Infinity, maxMs: -Infinity,
               files: new Map(), tones: new Map() };
      days.set(day, cell);
      totals.cells.push(cell);
    }
    totals.last[key] = cell;
    return cell;
  }
  function count(totals, fn, name, file, tone, ms) {
    const hour = localHour(ms);
    const day = Math.floor(hour / 24);
    const check = fn === CHECK_FUNCTION && tone === CHECK_TONE && totals.files[file] === CHECK_FILE;
    const cell = cellOf(totals, day, name, check);
    cell.fn[fn]++;
    cell.hours[hour - day * 24]++;
    if (ms < cell.minMs) cell.minMs = ms;
    if (ms > cell.maxMs) cell.maxMs = ms;
    cell.files.set(file, (cell.files.get(file) || 0) + 1);
    cell.tones.set(tone, (cell.tones.get(tone) || 0) + 1);
  }
  // Adds the counts of `part` (another set's totals, as a worker sends
  // them) to `totals`.
  function merge(totals, part) {
    const nameMap = part.names.map((text) => intern(totals.names, totals.nameIds, text));
    const fileMap = part.files.map((text) => intern(totals.files, totals.fileIds, text));
    for (const from of part.cells) {
      const cell = cellOf(totals, from.day, nameMap[from.name], from.check);
      cell.fn[0] += from.fn[0];
      cell.fn[1] += from.fn[1];
      for (let h = 0; h < 24; h++) cell.hours[h] += from.hours[h];
      if (from.minMs < cell.minMs) cell.minMs = from.minMs;
      if (from.maxMs > cell.maxMs) cell.maxMs = from.maxMs;
      for (const [file, n] of from.files) {
        const id = fileMap[file];
        cell.files.set(id, (cell.files.get(id) || 0) + n);
      }
      for (const [tone, n] of from.tones) cell.tones.set(tone, (cell.tones.get(tone) || 0) + n);
    }
  }
  // What a worker sends back: the cells without the look-up structures.
  const portable = (totals) => ({ names: totals.names, files: totals.files, cells: totals.cells });

  // Local hour of a time, as hours since 1970-01-01 of the local calendar.
  // Logs run in time order, so the last hour found is usually the next one.
  let cacheStart = 0, cacheEnd = -1, cacheHour = 0;
  function localHour(ms) {
    if (ms >= cacheStart && ms < cacheEnd) return cacheHour;
    const d = new Date(ms);
    const day = new Date(0);
    day.setUTCFullYear(d.getFullYear(), d.getMonth(), d.getDate()); // not Date.UTC: years 0 to 99 stay
    const hour = (day.getTime() / DAY_MS) * 24 + d.getHours();
    const start = ms - (d.getMinutes() * 60000 + d.getSeconds() * 1000 + d.getMilliseconds());
    if (start <= ms && ms < start + HOUR_MS) {
      cacheStart = start; cacheEnd = start + HOUR_MS; cacheHour = hour;
    }
    return hour;
  }

  // A record as the receivers write it; anything else is not one.
  function addLine(totals, line) {
    let record;
    try {
      record = JSON.parse(line);
    } catch (e) {
      return false;
    }
    if (record === null || typeof record !== "object" || Array.isArray(record)) return false;
    const { time, name, filename } = record;
    const fn = FUNCTIONS.indexOf(record.function);
    let tone = record.tone;
    if (typeof tone === "string" && /^-?\d{1,10}$/.test(tone)) tone = Number(tone);
    const at = typeof time === "string" ? TIME_FORMAT.exec(time) : null;
    if (fn < 0 || typeof name !== "string" || typeof filename !== "string" ||
        !Number.isInteger(tone) || tone < -2147483648 || tone > 2147483647 || at === null ||
        !realMinute(+at[1], +at[2], +at[3], +at[4], +at[5]) || +at[6] > 59) return false;
    const ms = Date.parse(time);
    if (!Number.isFinite(ms)) return false;
    count(totals, fn, intern(totals.names, totals.nameIds, name),
          intern(totals.files, totals.fileIds, filename), tone | 0, ms);
    return true;
  }

  // ---- The usual line, read from its bytes. The receivers write their
  // records in a few plain shapes: a flat object of strings and whole
  // numbers, no escapes, UTF-8. Such a line is counted here without
  // decoding it or building an object; any other line (escapes, other
  // values, a repeated field, a missing one, anything unusual) is left
  // to JSON.parse above, which decides. Both count a line alike. ----
  const strictDecoder = new TextDecoder("utf-8", { fatal: true, ignoreBOM: true });
  // The fields of a record, each with its number (0: any other field).
  const KEYS = [["time", 1], ["function", 2], ["name", 3], ["filename", 4], ["tone", 5]]
    .map(([name, code]) => ({ code, bytes: new TextEncoder().encode(name) }));
  const FUNCTION_BYTES = FUNCTIONS.map((f) => new TextEncoder().encode(f));
  function sameBytes(b, start, end, want) {
    if (end - start !== want.length) return false;
    for (let i = 0; i < want.length; i++) if (b[start + i] !== want[i]) return false;
    return true;
  }
  function keyCode(b, start, end) {
    for (const key of KEYS) if (sameBytes(b, start, end, key.bytes)) return key.code;
    return 0;
  }
  // Texts met before, found by their bytes: one table for names and one
  // for file names, each entry the bytes and the totals' id.
  function byteTable(list, ids) {
    const slots = new Map();
    let last = null; // the entry found last: a library's lines often follow each other
    return (b, start, end) => {
      if (last !== null && sameBytes(b, start, end, last.bytes)) return last.id;
      let hash = 2166136261;
      for (let i = start; i < end; i++) hash = Math.imul(hash ^ b[i], 16777619);
      let chain = slots.get(hash);
      if (chain !== undefined) {
        for (const entry of chain) if (sameBytes(b, start, end, entry.bytes)) return (last = entry).id;
      } else {
        slots.set(hash, chain = []);
      }
      let text;
      try {
        text = strictDecoder.decode(b.subarray(start, end));
      } catch (e) {
        return -1; // not UTF-8: the line is JSON.parse's to refuse
      }
      const id = intern(list, ids, text);
      chain.push(last = { bytes: b.slice(start, end), id });
      return id;
    };
  }
  // Bytes from `start` that hold a string's text, up to its closing
  // quote: its end, or -1 where the text has an escape or a control
  // character (or runs off the line).
  function stringEnd(b, start, end) {
    for (let i = start; i < end; i++) {
      const c = b[i];
      if (c === 34) return i;
      if (c === 92 || c < 32) return -1;
    }
    return -1;
  }
  const isSpace = (c) => c === 32 || c === 9 || c === 13 || c === 10;
  const isDigit = (c) => c >= 48 && c <= 57;
  // A whole number of at most ten digits from `i`, as JSON writes it (no
  // fraction, no exponent): the index after it, its value left in
  // wholeValue; or -1.
  let wholeValue = 0;
  function wholeNumberEnd(b, i, end) {
    const negative = b[i] === 45;
    if (negative) i++;
    const digitsStart = i;
    let value = 0;
    while (i < end && isDigit(b[i])) value = value * 10 + (b[i++] - 48);
    const digits = i - digitsStart;
    if (digits === 0 || digits > 10 || (digits > 1 && b[digitsStart] === 48)) return -1;
    if (b[i] === 46 || b[i] === 101 || b[i] === 69) return -1; // a fraction or an exponent
    wholeValue = negative ? -value : value;
    return i;
  }
  function validUtf8(b, start, end) {
    for (let i = start; i < end; i++) {
      if (b[i] >= 128) {
        try {
          strictDecoder.decode(b.subarray(start, end));
          return true;
        } catch (e) {
          return false;
        }
      }
    }
    return true;
  }
  // The time, as Date.parse reads a real one: the start of its minute is
  // looked up once a minute of log, the seconds and milliseconds added. One
  // minute is kept for each way of writing the zone (none, Z, an offset):
  // a log several receivers wrote mixes them.
  const minutes = [0, 1, 2].map(() => ({ minute: -1, zone: -1, ms: NaN, even: true }));
  let minuteEven = true; // whether the last time read was in a minute kept whole
  const digit = (b, at) => b[at] - 48;
  const MINUTE_DIGITS = [0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15]; // YYYYMMDDhhmm of the time
  // The last time read whole: its bytes up to the minute and its zone's,
  // and the start of its minute. A log runs in time order, so most times
  // share their minute with the one before: only the seconds and
  // milliseconds are read then.
  let lastTime = new Uint8Array(29), lastTimeLength = 0, lastMinuteMs = NaN;
  function sameMinuteAsLast(b, start, end) {
    const n = end - start;
    if (n !== lastTimeLength || (n !== 23 && n !== 24 && n !== 29)) return false;
    for (let i = 0; i < 16; i++) if (b[start + i] !== lastTime[i]) return false;
    for (let i = 23; i < n; i++) if (b[start + i] !== lastTime[i]) return false;
    return b[start + 16] === 58 && b[start + 19] === 46;
  }
  function timeMs(b, start, end) {
    const n = end - start;
    if (sameMinuteAsLast(b, start, end)) {
      // YYYY-MM-DDThh:mm:ss.mmm and the same zone: the seconds and milliseconds.
      const s1 = b[start + 17], s2 = b[start + 18], m1 = b[start + 20], m2 = b[start + 21], m3 = b[start + 22];
      if (isDigit(s1) && isDigit(s2) && isDigit(m1) && isDigit(m2) && isDigit(m3) && s1 <= 53) {
        return lastMinuteMs + ((s1 - 48) * 10 + (s2 - 48)) * 1000 + (m1 - 48) * 100 + (m2 - 48) * 10 + (m3 - 48);
      }
      return NaN;
    }
    const ms = timeMsRead(b, start, end);
    if (Number.isFinite(ms) && minuteEven && (n === 23 || n === 24 || n === 29) && b[start + 19] === 46) {
      lastTime.set(b.subarray(start, end));
      lastTimeLength = n;
      lastMinuteMs = ms - (digit(b, start + 17) * 10 + digit(b, start + 18)) * 1000 -
                     (digit(b, start + 20) * 100 + digit(b, start + 21) * 10 + digit(b, start + 22));
    }
    return ms;
  }
  function timeMsRead(b, start, end) {
    const n = end - start;
    if (n < 19 || n > 29) return NaN;
    for (let i = 0; i < 19; i++) {
      const c = b[start + i];
      const want = i === 4 || i === 7 ? 45 : i === 10 ? 84 : i === 13 || i === 16 ? 58 : -1;
      if (want < 0 ? !isDigit(c) : c !== want) return NaN;
    }
    let at = start + 19, millis = 0;
    if (at < end && b[at] === 46) {
      if (at + 4 > end || !isDigit(b[at + 1]) || !isDigit(b[at + 2]) || !isDigit(b[at + 3])) return NaN;
      if (at + 4 < end && isDigit(b[at + 4])) return NaN; // more than milliseconds: Date.parse decides
      millis = digit(b, at + 1) * 100 + digit(b, at + 2) * 10 + digit(b, at + 3);
      at += 4;
    }
    const zoneLength = end - at;
    let form, zone;
    if (zoneLength === 0) {
      form = 0; zone = 0;
    } else if (zoneLength === 1 && b[at] === 90) {
      form = 1; zone = 0;
    } else if (zoneLength === 6 && (b[at] === 43 || b[at] === 45) && isDigit(b[at + 1]) && isDigit(b[at + 2]) &&
               b[at + 3] === 58 && isDigit(b[at + 4]) && isDigit(b[at + 5])) {
      form = 2;
      zone = (digit(b, at + 1) * 1000 + digit(b, at + 2) * 100 + digit(b, at + 4) * 10 + digit(b, at + 5)) * 2 +
             (b[at] === 45 ? 1 : 0);
    } else {
      return NaN;
    }
    const seconds = digit(b, start + 17) * 10 + digit(b, start + 18);
    if (seconds > 59) return NaN;
    let minute = 0;
    for (const k of MINUTE_DIGITS) minute = minute * 10 + digit(b, start + k);
    const kept = minutes[form];
    if (kept.minute !== minute || kept.zone !== zone) {
      const field = (scale, size) => Math.floor(minute / scale) % size;
      kept.minute = minute;
      kept.zone = zone;
      kept.even = true;
      const year = field(1e8, 1e4), month = field(1e6, 100), day = field(1e4, 100);
      const hour = field(100, 100), minuteOfHour = field(1, 100);
      if (!realMinute(year, month, day, hour, minuteOfHour)) {
        kept.ms = NaN;
      } else if (form === 1 && year >= 100 ||
                 form === 2 && year >= 100 && Math.floor(zone / 200) <= 23 && Math.floor(zone / 2) % 100 <= 59) {
        // In UTC, less the offset: what Date.parse makes of it, without a
        // string (Date.UTC takes years below 100 for 1900 and after; an
        // offset past 23:59 is no time, for Date.parse as below).
        const offset = form === 1 ? 0 : (Math.floor(zone / 200) * 60 + Math.floor(zone / 2) % 100) *
                                        (zone % 2 ? -60000 : 60000);
        kept.ms = Date.UTC(year, month - 1, day, hour, minuteOfHour) - offset;
      } else {
        const minuteText = String.fromCharCode(...b.subarray(start, start + 16)), zoneText = String.fromCharCode(...b.subarray(at, end));
        kept.ms = Date.parse(minuteText + ":00" + zoneText);
        // A minute in which the computer's zone moved by seconds (as from
        // a local mean time, in the 1880s): each time of it is Date.parse's.
        kept.even = Date.parse(minuteText + ":59" + zoneText) === kept.ms + 59000;
      }
    }
    minuteEven = kept.even;
    if (!minuteEven) return Date.parse(String.fromCharCode(...b.subarray(start, end)));
    return kept.ms + seconds * 1000 + millis;
  }
  // ---- The plain line: the receivers' line as its exact bytes, counted so
  // in WebAssembly (usual-lines.c, which plainCounter gives these shapes)
  // and, where the module leaves a line or cannot run, by addPlainLine
  // below. This is the one place its shape is written. The first shape is
  // the line every receiver writes (tests/contract.py's line()), the others
  // lines receivers wrote before, which logs still hold; the receivers'
  // real lines are held to them by tests/report/receivers_lines_test.py.
  // A shape is its keys in order, each with what its value is, and the
  // gap after each ":" and ",". Any other line is left to addUsualLine and
  // JSON.parse, which count it too, only slower: a key added to the
  // receivers' line is added here, in a shape of its own before the others.
  // What a value is: TEXT a text not counted (as the path), NUMBER a whole
  // number not counted; the others, what a record is counted by.
  const TIME = 0, TEXT = 1, FUNCTION = 2, NAME = 3, FILENAME = 4, TONE = 5, NUMBER = 6; // as usual-lines.c numbers them
  const LINE_KEYS = [["time", TIME], ["path", TEXT], ["function", FUNCTION], ["name", NAME],
                     ["filename", FILENAME], ["tone", TONE]];
  const PLAIN_SHAPES = [
    { keys: LINE_KEYS, gap: "" },   // every receiver's today
    { keys: LINE_KEYS, gap: " " },  // receiver.py's before 1.5.0
  ];
  // Each shape as its values' kinds and its parts: the bytes before each
  // value (and its opening quote) and those after the last.
  const PLAIN = PLAIN_SHAPES.map(({ keys, gap }) => {
    const parts = [], kinds = [];
    let before = "{", quote = "";
    for (const [key, kind] of keys) {
      quote = kind === TONE || kind === NUMBER ? "" : "\"";
      parts.push(before + JSON.stringify(key) + ":" + gap + quote);
      kinds.push(kind);
      before = quote + "," + gap;
    }
    parts.push(quote + "}");
    return { kinds, parts: parts.map((text) => new TextEncoder().encode(text)) };
  });
  // The shapes as usual-lines.c's `shapes` reads them.
  function plainShapeBytes() {
    const out = [];
    for (const { kinds, parts } of PLAIN) {
      out.push(kinds.length);
      kinds.forEach((kind, k) => out.push(kind, parts[k].length, ...parts[k]));
      out.push(parts[kinds.length].length, ...parts[kinds.length]);
    }
    return Uint8Array.from(out);
  }
  // Whether b[at, end) starts with the bytes `want`.
  function startsWith(b, at, end, want) {
    if (end - at < want.length) return false;
    for (let i = 0; i < want.length; i++) if (b[at + i] !== want[i]) return false;
    return true;
  }
  // A string's text from `at` to its closing quote, as stringEnd, that is
  // also UTF-8, in one pass (the path, which no table holds): its end, or -1.
  function plainStringEnd(b, at, end) {
    let high = false;
    for (let i = at; i < end; i++) {
      const c = b[i];
      if (c === 34) return high && !validUtf8(b, at, i) ? -1 : i;
      if (c === 92 || c < 32) return -1;
      if (c >= 128) high = true;
    }
    return -1;
  }
  // Counts the line b[start, end) when it is of `shape`.
  function addPlainShape(totals, shape, b, start, end) {
    const { kinds, parts } = shape;
    let i = start, ms = NaN, fn = -1, name = -1, file = -1, tone = 0;
    for (let k = 0; k < kinds.length; k++) {
      if (!startsWith(b, i, end, parts[k])) return false;
      i += parts[k].length;
      const kind = kinds[k];
      if (kind === FUNCTION) {
        fn = sameBytes(b, i, i + 10, FUNCTION_BYTES[0]) ? 0 : sameBytes(b, i, i + 10, FUNCTION_BYTES[1]) ? 1 : -1;
        if (fn < 0) return false;
        i += 10;
      } else if (kind === TONE) {
        i = wholeNumberEnd(b, i, end);
        if (i < 0 || wholeValue < -2147483648 || wholeValue > 2147483647) return false;
        tone = wholeValue | 0;
      } else if (kind === NUMBER) {
        i = wholeNumberEnd(b, i, end);
        if (i < 0) return false;
      } else if (kind === TEXT) {
        i = plainStringEnd(b, i, end);
        if (i < 0) return false;
      } else {
        const valueEnd = stringEnd(b, i, end);
        if (valueEnd < 0) return false;
        if (kind === TIME) {
          ms = timeMs(b, i, valueEnd);
          if (!Number.isFinite(ms)) return false;
        } else if (kind === NAME) {
          name = totals.nameBytes(b, i, valueEnd);
          if (name < 0) return false;
        } else {
          file = totals.fileBytes(b, i, valueEnd);
          if (file < 0) return false;
        }
        i = valueEnd;
      }
    }
    const last = parts[kinds.length];
    if (!startsWith(b, i, end, last)) return false;
    for (i += last.length; i < end; i++) if (!isSpace(b[i])) return false;
    count(totals, fn, name, file, tone, ms);
    return true;
  }
  // A log is mostly of one shape: the last one met is tried first.
  let lastPlain = 0;
  function addPlainLine(totals, b, start, end) {
    for (let tried = 0; tried < PLAIN.length; tried++) {
      const s = lastPlain + tried < PLAIN.length ? lastPlain + tried : lastPlain + tried - PLAIN.length;
      if (addPlainShape(totals, PLAIN[s], b, start, end)) {
        lastPlain = s;
        return true;
      }
    }
    return false;
  }
  // Counts the line b[start, end) when it has the usual shape; false
  // leaves it to the full reading.
  function addUsualLine(totals, b, start, end) {
    let i = start;
    while (i < end && isSpace(b[i])) i++;
    if (b[i] !== 123) return false;
    i++;
    let seen = 0, fn = -1, name = -1, file = -1, tone = 0, ms = NaN;
    for (;;) {
      while (i < end && isSpace(b[i])) i++;
      if (b[i] !== 34) return false;
      const keyEnd = stringEnd(b, i + 1, end);
      if (keyEnd < 0) return false;
      const code = keyCode(b, i + 1, keyEnd);
      if (code === 0 && !validUtf8(b, i + 1, keyEnd)) return false;
      if (code !== 0) {
        if (seen & (1 << code)) return false; // given twice: JSON.parse keeps the last
        seen |= 1 << code;
      }
      i = keyEnd + 1;
      while (i < end && isSpace(b[i])) i++;
      if (b[i] !== 58) return false;
      i++;
      while (i < end && isSpace(b[i])) i++;
      const c = b[i];
      if (c === 34) {
        const valueStart = i + 1;
        const valueEnd = stringEnd(b, valueStart, end);
        if (valueEnd < 0) return false;
        if (code === 1) {
          ms = timeMs(b, valueStart, valueEnd);
          if (!Number.isFinite(ms)) return false;
        } else if (code === 2) {
          fn = sameBytes(b, valueStart, valueEnd, FUNCTION_BYTES[0]) ? 0
             : sameBytes(b, valueStart, valueEnd, FUNCTION_BYTES[1]) ? 1 : -1;
          if (fn < 0) return false;
        } else if (code === 3 || code === 4) {
          const id = (code === 3 ? totals.nameBytes : totals.fileBytes)(b, valueStart, valueEnd);
          if (id < 0) return false;
          if (code === 3) name = id; else file = id;
        } else if (code === 5 || !validUtf8(b, valueStart, valueEnd)) {
          return false;
        }
        i = valueEnd + 1;
      } else if (c === 45 || isDigit(c)) {
        i = wholeNumberEnd(b, i, end);
        if (i < 0) return false;
        if (code === 5) {
          if (wholeValue < -2147483648 || wholeValue > 2147483647) return false;
          tone = wholeValue | 0;
        } else if (code !== 0) {
          return false;
        }
      } else {
        return false;
      }
      while (i < end && isSpace(b[i])) i++;
      if (b[i] === 44) {
        i++;
        continue;
      }
      if (b[i] !== 125) return false;
      i++;
      break;
    }
    while (i < end && isSpace(b[i])) i++;
    if (i !== end || seen !== 0b111110) return false;
    count(totals, fn, name, file, tone, ms);
    return true;
  }

  const decodeOrNull = (bytes) => {
    try {
      return strictDecoder.decode(bytes);
    } catch (e) {
      return null;
    }
  };
  // Blank: nothing but JSON's own white space (no line holds a line feed).
  // Any other white space, as U+3000, JSON.parse refuses: a line with it is
  // bad, however blank it looks.
  function isBlank(b, start, end) {
    for (let i = start; i < end; i++) if (b[i] !== 32 && b[i] !== 9 && b[i] !== 13) return false;
    return true;
  }
  // Whole lines of bytes, each counted as a record or as skipped; blank
  // lines are neither. A line of more than MAX_LINE bytes is no record,
  // wherever it falls; one with a byte that is not UTF-8 is skipped.
  // `counts`: records, skipped, plain and plainInModule, as parseRange's.
  function addBytes(totals, bytes, counts) {
    if (plain !== null && bytes.length > 0 && plain.add(totals, bytes, counts)) return;
    for (let start = 0; start <= bytes.length;) {
      let end = bytes.indexOf(10, start);
      if (end < 0) end = bytes.length;
      addLineBytes(totals, bytes, start, end, counts);
      start = end + 1;
    }
  }
  function addLineBytes(totals, bytes, start, end, counts) {
    if (end - start > MAX_LINE) {
      counts.skipped++;
    } else if (fastLines && addPlainLine(totals, bytes, start, end)) {
      counts.records++;
      counts.plain++;
    } else if (fastLines && addUsualLine(totals, bytes, start, end)) {
      counts.records++;
    } else if (!isBlank(bytes, start, end)) {
      const line = decodeOrNull(bytes.subarray(start, end));
      if (line === null) counts.skipped++;
      else if (addLine(totals, line)) counts.records++;
      else counts.skipped++;
    }
  }

  // ---- The plain lines counted in WebAssembly: addBytes with the plain
  // lines counted by usual-lines.c, which asks this file for what needs
  // the browser, and the other lines read here. Returns null where the
  // module cannot run (a browser without WebAssembly, or one that refuses
  // it), and addBytes reads every line itself. ----
  function plainCounter(module) {
    let exports = null, u8 = null, u32, i32, f64;
    let into = null; // the totals whose texts the module keeps
    const views = () => {
      if (u8 === null || u8.buffer !== exports.memory.buffer) {
        const buffer = exports.memory.buffer;
        u8 = new Uint8Array(buffer);
        u32 = new Uint32Array(buffer);
        i32 = new Int32Array(buffer);
        f64 = new Float64Array(buffer);
      }
    };
    const env = {
      time: (at, length, whole) => {
        views();
        const ms = timeMs(u8, at, at + length);
        u32[whole >> 2] = minuteEven ? 1 : 0;
        return ms;
      },
      hour: (ms, at) => {
        const hour = localHour(ms);
        views();
        f64[at >> 3] = cacheStart;
        f64[(at >> 3) + 1] = cacheEnd;
        f64[(at >> 3) + 2] = cacheHour;
        return hour;
      },
      text: (kind, at, length) => {
        views();
        const text = decodeOrNull(u8.subarray(at, at + length));
        if (text === null) return -1;
        return kind ? intern(into.files, into.fileIds, text) : intern(into.names, into.nameIds, text);
      },
    };
    try {
      exports = new WebAssembly.Instance(module, { env }).exports;
    } catch (e) {
      return null;
    }
    const shapes = plainShapeBytes(), shapesAt = exports.shape_text(shapes.length);
    if (shapesAt === 0) return null;
    views();
    u8.set(shapes, shapesAt);
    if (exports.shapes(shapes.length) !== PLAIN.length) return null; // shapes it cannot match: all read here
    const CELL_WORDS = 34, ENTRY_WORDS = 4; // the sizes of a Cell and an Entry in usual-lines.c
    // Adds the lines' counts to `totals`; false, having added nothing,
    // where the module had no room for them.
    function add(totals, bytes, counts) {
      if (totals !== into) {
        exports.reset();
        into = totals;
      }
      const at = exports.input(bytes.length);
      if (at === 0) return false;
      views();
      u8.set(bytes, at);
      const counted = exports.count(bytes.length);
      if (counted < 0) {
        exports.reset();
        into = null;
        return false;
      }
      views();
      counts.records += counted;
      counts.plain += counted;
      counts.plainInModule += counted;
      const cellCount = exports.cell_count(), made = new Array(cellCount);
      for (let k = 0, c = exports.cells() >> 2; k < cellCount; k++, c += CELL_WORDS) {
        const cell = cellOf(totals, i32[c + 4], i32[c + 5], u32[c + 6] === 1);
        cell.fn[0] += u32[c + 7];
        cell.fn[1] += u32[c + 8];
        for (let h = 0; h < 24; h++) cell.hours[h] += u32[c + 9 + h];
        const minMs = f64[c >> 1], maxMs = f64[(c >> 1) + 1];
        if (minMs < cell.minMs) cell.minMs = minMs;
        if (maxMs > cell.maxMs) cell.maxMs = maxMs;
        made[k] = cell;
      }
      for (let k = exports.file_count(), e = exports.file_counts() >> 2; k > 0; k--, e += ENTRY_WORDS) {
        const files = made[u32[e + 1]].files, file = u32[e];
        files.set(file, (files.get(file) || 0) + u32[e + 2]);
      }
      for (let k = exports.tone_count(), e = exports.tone_counts() >> 2; k > 0; k--, e += ENTRY_WORDS) {
        const tones = made[u32[e + 1]].tones, tone = i32[e];
        tones.set(tone, (tones.get(tone) || 0) + u32[e + 2]);
      }
      const others = exports.others() >> 2;
      for (let k = 0, n = exports.other_count(); k < n; k++) {
        addLineBytes(totals, bytes, u32[others + 2 * k], u32[others + 2 * k + 1], counts);
      }
      return true;
    }
    return { add };
  }
  let plain = fastLines && counting ? plainCounter(counting) : null;

  // Reads `file` from `at` on into views of one buffer, which it keeps
  // using. In a worker, with the browser's byte stream where it has one,
  // so that no chunk read leaves memory behind (a worker reading fast
  // would hold many chunks' worth until its next collection); else, and
  // on a page whose browser gave it no worker, a slice at a time, the
  // reading every browser has. fill(buffer, offset, length) resolves to
  // [buffer, bytes read] (the buffer may be another object over the same
  // memory); fewer bytes only at the file's end. Rejects where the file
  // cannot be read.
  function fileReader(file, at) {
    let reader = null;
    try {
      if (workerScope) reader = file.slice(at).stream().getReader({ mode: "byob" });
    } catch (e) {
      reader = null;
    }
    return {
      async fill(buffer, offset, length) {
        if (reader === null) {
          const bytes = new Uint8Array(await file.slice(at, at + length).arrayBuffer());
          new Uint8Array(buffer, offset, bytes.length).set(bytes);
          at += bytes.length;
          return [buffer, bytes.length];
        }
        let got = 0;
        while (got < length) {
          const { value, done } = await reader.read(new Uint8Array(buffer, offset + got, length - got));
          if (done) break;
          buffer = value.buffer;
          got += value.length;
        }
        at += got;
        return [buffer, got];
      },
      close() {
        if (reader !== null) reader.cancel().catch(() => {});
      },
    };
  }

  // The buffers of ranges read before, for the next ones (ranges read at
  // once, as on a page whose workers failed, each take one of their own).
  const spareBuffers = [];

  // Reads the lines of `file` that start in [start, end): a line belongs
  // to the range it starts in, so ranges split anywhere read each line once.
  async function parseRange(file, start, end, progress, pause) {
    const totals = newTotals();
    // waitMs: time spent waiting for the browser to read the file, for
    // the benchmark's account of where the time goes, and countMs: time
    // spent counting; webAssembly: whether the plain lines were counted so;
    // plain: the records counted as a plain line, plainInModule: those of
    // them counted in WebAssembly.
    const counts = { records: 0, skipped: 0, plain: 0, plainInModule: 0, failed: false, waitMs: 0, countMs: 0,
                     webAssembly: plain !== null };
    // The bytes from bufStart not yet counted are the buffer's first `held`:
    // the start of a line that runs on (at most MAX_LINE bytes), and a chunk
    // after it. Room for a line's start is made when a line needs it.
    let buffer = spareBuffers.pop() || new ArrayBuffer(CHUNK + LINE_ROOM), held = 0, bufStart = start;
    let skipping = false; // dropping bytes up to the next line end
    if (start > 0) { bufStart = start - 1; skipping = true; }
    // A byte-order mark belongs to the file's first line, which the range
    // starting at 0 reads however short it is; it is left out of the text.
    const addOwn = (bytes) => {
      const began = performance.now();
      addBytes(totals, bufStart === 0 && bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf
                       ? bytes.subarray(3) : bytes, counts);
      counts.countMs += performance.now() - began;
    };
    // Drops the first n bytes held.
    const drop = (n) => {
      new Uint8Array(buffer).copyWithin(0, n, held);
      held -= n;
      bufStart += n;
    };
    const source = fileReader(file, bufStart);
    try {
      for (;;) {
        const pos = bufStart + held;
        if (pos >= file.size) {
          // The last line has no line end: complete, or torn by a crash.
          if (!skipping && held && bufStart < end) addOwn(new Uint8Array(buffer, 0, held));
          break;
        }
        // No more than the range needs, unless its last line runs on.
        const length = Math.min(CHUNK, Math.max(MIN_CHUNK, end - pos), file.size - pos);
        if (held + length > buffer.byteLength) {
          const larger = new ArrayBuffer(held + length);
          new Uint8Array(larger).set(new Uint8Array(buffer, 0, held));
          buffer = larger;
        }
        const asked = performance.now();
        const [filled, got] = await source.fill(buffer, held, length);
        counts.waitMs += performance.now() - asked;
        buffer = filled;
        if (got === 0) throw new Error("the file ended before its size"); // changed while read
        held += got;
        let buf = new Uint8Array(buffer, 0, held);
        if (skipping) {
          const lineEnd = buf.indexOf(10);
          drop(lineEnd < 0 ? held : lineEnd + 1);
          skipping = lineEnd < 0;
          buf = new Uint8Array(buffer, 0, held);
        }
        if (bufStart >= end) break;
        let last = buf.lastIndexOf(10), finished = false;
        const limit = end - bufStart;
        if (!skipping && limit <= buf.length) {
          // The line holding the range's last byte is the range's last line.
          const lineEnd = buf.indexOf(10, limit - 1);
          if (lineEnd >= 0) { last = lineEnd; finished = true; }
        }
        if (!skipping && last >= 0) {
          addOwn(buf.subarray(0, last));
          drop(last + 1);
        }
        if (!skipping && held > MAX_LINE) {
          counts.skipped++;
          bufStart += held;
          held = 0;
          skipping = true;
        }
        progress(Math.min(bufStart + held, end) - start);
        if (finished) break;
        if (pause) await pause();
      }
    } catch (e) {
      counts.failed = true;
    } finally {
      source.close();
      if (buffer.byteLength) spareBuffers.push(buffer); // not while a read that failed holds it
    }
    return { totals: portable(totals), counts };
  }

  if (workerScope) {
    let countingTried = false;
    workerScope.onmessage = async (event) => {
      const { file, start, end } = event.data;
      if (event.data.counting && !countingTried) {
        countingTried = true;
        if (fastLines) plain = plainCounter(event.data.counting);
      }
      const result = await parseRange(file, start, end, (done) => workerScope.postMessage({ done }));
      workerScope.postMessage({ result });
    };
  }
  // addBytes too, for the tests: the lines of a buffer without a file.
  return { parseRange, newTotals, merge, addBytes };
}

if (typeof module === "object" && module.exports) module.exports = { parserCore };
