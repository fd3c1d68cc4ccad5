#!/usr/bin/env node
// A receiver for the Tandrevo plugin in Node.js, with the built-in http
// module only:
//
//   node receiver.js PORT [--host 127.0.0.1] [--log FILE|FOLDER] [--path /tandrevo]
//                    [--month-limit-mb 1024] [--total-limit-mb 2048] [--min-free-mb 256]
//                    [--keep-months 12]
//
// It takes the plugin's form POST (function, name, filename, tone; UTF-8,
// form-urlencoded) at PATH (default: any path), checks it and appends one
// JSON line per request, as a whole line or not at all, to the file of its
// month: for --log /var/lib/tandrevo/log.jsonl, log-2026-12.jsonl beside it;
// for --log naming a folder, tandrevo-log-2026-12.jsonl in it (default:
// tandrevo-log-YYYY-MM.jsonl in the current folder). The month is the one
// the record's time is written in (UTC). A file the --log of an earlier
// version filled is left as it is.
//
// So that the log cannot fill the disk, a form is not logged while the
// month's file has reached --month-limit-mb MiB, the log's files together
// --total-limit-mb MiB, or while the disk has less than --min-free-mb MiB
// free (0: no such limit; the free space is checked from Node.js 18.15 on).
// A month's file is deleted when it is --keep-months months old (0: never),
// at start and when a new month begins.
//
// Every answer to a POST has an empty body, so its Content-Length (0)
// survives any server in front, and the header "X-Tandrevo" says what became
// of the form: "logged" (200), or "not logged: REASON" (400 not the plugin's
// form or a body shorter than its length, 404 another path, 411 no length,
// 413 a body over 64 KiB, 500 the log could not be appended to, 507 a limit
// above was reached). Every other method gets 405 and a line of text. None
// is a redirect. One access line per request goes to standard output.
'use strict';

const fs = require('fs');
const http = require('http');
const path = require('path');

// The release's version, written in when the zip is made; 'source' where
// the script runs from the source tree.
const VERSION = 'source';
const SERVER = `TandrevoReceiver/${VERSION} (receiver.js)`;
const MAX_BODY = 64 * 1024;
const DEFAULT_LOG = 'tandrevo-log.jsonl';
// What it logs is for the receiver's own user alone, whatever the folder
// above lets others see: the files it makes and the folder it makes for them.
const LOG_MODE = 0o600;
const FOLDER_MODE = 0o700;
// The limit leaves twice the month of a library in heavy use (the
// receivers guide's figures, measured in its test). The floor leaves the rest of the
// machine (a site, its database, mail) room to go on when forms pour in.
const MONTH_LIMIT_MB = 1024;
const MIN_FREE_MB = 256;
// All months together: a small shared or VPS plan has a few GiB to spare,
// and a year of a library called 30,000 times a day fits.
const TOTAL_LIMIT_MB = 2048;
// The current month and the eleven before it stay; older records go after
// twelve months, as the readme's sample text tells the library's users.
const KEEP_MONTHS = 12;
const MIB = 1 << 20;
const FIELDS = ['function', 'name', 'filename', 'tone'];
const FUNCTIONS = ['getfrqdata', 'getpcmdata'];

class BadForm extends Error {}

// One field: '+' is a space, %XX a byte; the bytes must be UTF-8.
function decodeField(raw) {
  if (/%(?![0-9A-Fa-f]{2})/.test(raw)) throw new BadForm('bad percent escape');
  const bytes = [];
  for (let i = 0; i < raw.length; i++) {
    const c = raw[i];
    if (c === '+') {
      bytes.push(0x20);
    } else if (c === '%') {
      bytes.push(parseInt(raw.substr(i + 1, 2), 16));
      i += 2;
    } else {
      bytes.push(c.charCodeAt(0));
    }
  }
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(Uint8Array.from(bytes));
  } catch (e) {
    throw new BadForm('not UTF-8');
  }
}

// The plugin's four fields, or BadForm saying what is wrong.
function parseForm(body) {
  if (!/^[A-Za-z0-9%+=&._~*-]*$/.test(body)) {
    throw new BadForm('body holds bytes that a form-urlencoded body never has');
  }
  const fields = new Map();
  for (const part of body.split('&')) {
    const at = part.indexOf('=');
    if (at < 0) throw new BadForm('field without "="');
    const key = decodeField(part.slice(0, at));
    if (!FIELDS.includes(key)) throw new BadForm('unknown field');
    if (fields.has(key)) throw new BadForm(`field given twice: ${key}`);
    fields.set(key, decodeField(part.slice(at + 1)));
  }
  for (const field of FIELDS) {
    if (!fields.has(field)) throw new BadForm(`missing field: ${field}`);
  }
  if (!FUNCTIONS.includes(fields.get('function'))) throw new BadForm('unknown function');
  const tone = fields.get('tone');
  if (!/^-?[0-9]{1,10}$/.test(tone) || Number(tone) < -2147483648 || Number(tone) > 2147483647) {
    throw new BadForm('tone is not a 32-bit whole number');
  }
  return {
    function: fields.get('function'),
    name: fields.get('name'),
    filename: fields.get('filename'),
    tone: Number(tone),
  };
}

// The request line's path as the client sent it, UTF-8 decoded (Node.js
// reads it as Latin-1); a byte that is not UTF-8 becomes U+FFFD, as the
// other receivers log it.
function requestPath(url) {
  return Buffer.from(url, 'latin1').toString('utf8');
}

// The text as a header value: printable ASCII only, at most 200 characters.
function headerText(text) {
  return text.slice(0, 200).replace(/[^\x20-\x7e]/g, '?');
}

class Full extends Error {}

// The bytes an unprivileged writer may still add to the disk of `file`, or
// null where Node.js cannot tell (before 18.15).
function freeBytes(file) {
  if (typeof fs.statfsSync !== 'function') return null;
  const disk = fs.statfsSync(file);
  return disk.bavail * disk.bsize;
}

// The bounds a log is kept within: a month's file at most `monthMb` MiB, all
// its files together at most `totalMb` MiB, at least `freeMb` MiB left free
// on its disk (0: not checked).
function limitsOf(monthMb, totalMb, freeMb) {
  // The disk's free bytes as last read, less what was appended since: read
  // again at most once a second, when the log's folder changed, and before
  // any refusal, so that a disk filling up is refused before a write while
  // a busy receiver does not ask the disk on every form.
  let disk = null; // { at, folder, free }
  return {
    // Why `adding` bytes more must not go to `logPath` (now `size` bytes, the
    // log's files `total` bytes in all; `folder`: how the log's folder
    // stands), or null.
    refusal(logPath, size, total, adding, folder = null) {
      if (monthMb && size + adding > monthMb * MIB) return `this month's log has reached its limit of ${monthMb} MiB`;
      if (totalMb && total + adding > totalMb * MIB) {
        return `the log's files have reached their limit of ${totalMb} MiB in all`;
      }
      if (!freeMb || typeof fs.statfsSync !== 'function') return null;
      const now = Date.now();
      const fresh = disk !== null && folder !== null && disk.folder === folder && now >= disk.at && now - disk.at < 1000;
      if (!fresh || disk.free < freeMb * MIB + adding) disk = { at: now, folder, free: freeBytes(logPath) };
      if (disk.free < freeMb * MIB + adding) return `less than ${freeMb} MiB free on the log's disk`;
      return null;
    },
    // Counts `bytes` appended since the disk was read.
    appended(bytes) {
      if (disk !== null) disk.free -= bytes;
    },
    describe() {
      const parts = [];
      if (monthMb) parts.push(`a month's file reaches ${monthMb} MiB`);
      if (totalMb) parts.push(`the log's files reach ${totalMb} MiB in all`);
      if (freeMb) {
        parts.push(typeof fs.statfsSync === 'function'
          ? `the disk has less than ${freeMb} MiB free`
          : '(the free space is not checked: Node.js 18.15 or later does)');
      }
      if (parts.length === 0) return 'logs without limits';
      return `stops logging when ${parts.length > 1 ? `${parts.slice(0, -1).join(', ')} or ` : ''}${parts.at(-1)}`;
    },
  };
}

// Appends `line` to the file at `logPath` as a whole, or leaves the file as
// it was: a write cut short (disk full, a size limit) is taken back, so the
// next record does not land on half of this one, and a line torn by a crash
// is ended first, so that this record starts a line of its own. Throws Full
// when `limits` forbid the append (`log`: the monthly log, which tells the
// bytes of its other files), another error when it failed. Synchronous, so
// one append at a time in this process.
function appendWhole(logPath, line, limits, log) {
  let bytes = Buffer.from(line, 'utf8');
  const fd = fs.openSync(logPath, 'a+', LOG_MODE);
  try {
    const stat = fs.fstatSync(fd);
    const start = stat.size;
    // A file just as this receiver's last append left it ends with its line
    // end; any other is read.
    const ended = lastAppend !== null && lastAppend.ino === stat.ino && lastAppend.dev === stat.dev &&
      lastAppend.size === start && lastAppend.path === logPath;
    const last = Buffer.alloc(1);
    if (start > 0 && !ended && fs.readSync(fd, last, 0, 1, start - 1) === 1 && last[0] !== 0x0a) {
      bytes = Buffer.concat([Buffer.from('\n'), bytes]);
    }
    const folder = log.folderState();
    const refusal = limits.refusal(logPath, start, log.otherBytes(logPath, folder) + start, bytes.length, folder);
    if (refusal) throw new Full(refusal);
    let done = 0;
    try {
      while (done < bytes.length) done += fs.writeSync(fd, bytes, done, bytes.length - done);
    } catch (error) {
      lastAppend = null;
      if (done > 0) fs.ftruncateSync(fd, start);
      throw error;
    }
    limits.appended(bytes.length);
    lastAppend = { path: logPath, ino: stat.ino, dev: stat.dev, size: start + bytes.length };
  } finally {
    fs.closeSync(fd);
  }
}
let lastAppend = null; // { path, ino, dev, size } of the file as the last append left it

// Where the records go: a file per month, named after what --log names. A
// file name gets the month before its extension (log.jsonl: the month's
// log-2026-12.jsonl beside it); a folder holds tandrevo-log-2026-12.jsonl.
// A name that is not there is a folder when it has no extension (made at
// start, not its parents).
function monthlyLog(named) {
  const full = path.resolve(named);
  let folder, stem, extension;
  let isFolder = /[\\/]$/.test(named);
  let exists = true;
  try {
    isFolder = fs.statSync(full).isDirectory() || isFolder;
  } catch (error) {
    exists = false;
  }
  // A name that is not there and has no extension is a folder to be made:
  // what someone writing --log /srv/tandrevo-logs means.
  const folderMissing = !exists && (isFolder || path.extname(full) === '');
  if (isFolder || folderMissing) {
    isFolder = true;
    [folder, stem, extension] = [full, 'tandrevo-log', '.jsonl'];
  } else {
    extension = path.extname(full);
    [folder, stem] = [path.dirname(full), path.basename(full, extension)];
  }
  const pathOf = (month) => path.join(folder, `${stem}-${month}${extension}`);
  const monthName = new RegExp(`^${escaped(stem)}-([0-9]{4}-[0-9]{2})${escaped(extension)}$`);
  const single = isFolder ? null : full; // the one file an earlier version wrote to
  let sizes = null; // { state, at, files: Map(path -> bytes) } as the folder was last listed
  // The months' files there: [[month, path]], the oldest first.
  const months = () => {
    let names = [];
    try {
      names = fs.readdirSync(folder);
    } catch (error) {
      // no folder, no months
    }
    return names.map((name) => [monthName.exec(name), name]).filter(([m]) => m)
      .map(([m, name]) => [m[1], path.join(folder, name)]).sort();
  };
  return {
    path: pathOf,
    pattern: pathOf('YYYY-MM'),
    single,
    folder,
    folderMissing,
    // The bytes of the log's files: every month's and the earlier single one.
    totalBytes() {
      return this.otherBytes(null, this.folderState());
    },
    // How the folder stands: changed when a file in it is made, renamed or
    // deleted (by hand too).
    folderState() {
      try {
        const stat = fs.statSync(folder);
        return `${stat.dev}:${stat.ino}:${stat.mtimeMs}:${stat.ctimeMs}`;
      } catch (error) {
        return null;
      }
    },
    // The bytes of the log's files but `except` (the file being appended to,
    // measured by its writer): listed again when the folder's state is not
    // the last one's, and at least once a second, so that a month deleted by
    // hand counts at once and no form lists the folder while it stays as it was.
    otherBytes(except, state) {
      const now = Date.now();
      if (sizes === null || state === null || state !== sizes.state || now < sizes.at || now - sizes.at >= 1000) {
        const files = new Map();
        for (const file of months().map(([, file]) => file).concat(single === null ? [] : [single])) {
          try {
            files.set(file, fs.statSync(file).size);
          } catch (error) {
            // gone meanwhile
          }
        }
        sizes = { state, at: now, files };
      }
      let total = 0;
      for (const [file, size] of sizes.files) if (file !== except) total += size;
      return total;
    },
    // Deletes the months' files `keep` or more months before `month`
    // ("YYYY-MM"; 0 keeps all); returns the paths deleted.
    deleteOldMonths(month, keep) {
      const deleted = [];
      for (const [old, file] of keep ? months() : []) {
        if (monthsBetween(old, month) < keep) continue;
        try {
          fs.unlinkSync(file);
          deleted.push(file);
        } catch (error) {
          // gone meanwhile, or not ours to delete
        }
      }
      return deleted;
    },
  };
}

const escaped = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// How many months `earlier` ("YYYY-MM") lies before `later`.
const monthsBetween = (earlier, later) =>
  (Number(later.slice(0, 4)) * 12 + Number(later.slice(5, 7))) -
  (Number(earlier.slice(0, 4)) * 12 + Number(earlier.slice(5, 7)));

// The month a record's time is written in, "YYYY-MM".
const monthOf = (time) => time.slice(0, 7);

// The monitor's address is the receiver's with this query, for an uptime
// monitor: it answers whether a form would be logged now, asking the limits
// for the room of this many bytes (a form's record is smaller).
const MONITOR_QUERY = 'monitor';
const MONITOR_ROOM = 1024;

// Why a form would not be logged now (the reason its answer would give), or
// null: the monitor's answer. Like a form, it makes the month's file when
// missing; it writes nothing into it.
function monitorRefusal(log, limits) {
  const file = log.path(monthOf(new Date().toISOString()));
  if (checkAppendable(file) !== null) return 'cannot append to the log';
  const size = fs.statSync(file).size;
  const folder = log.folderState();
  return limits.refusal(file, size, log.otherBytes(file, folder) + size, MONITOR_ROOM, folder);
}

// The headers of every answer, with what became of the form (`result`:
// "logged", "not logged: REASON", or null for an answer that is no form's).
function answerHeaders(body, result, extra = {}) {
  const headers = { Server: SERVER, 'Content-Type': 'text/plain; charset=utf-8', 'Content-Length': body.length,
    'Cache-Control': 'no-store', ...extra };
  if (result !== null) headers['X-Tandrevo'] = headerText(result);
  return headers;
}

function createReceiver({ log, at, out, limits, keepMonths }) {
  let current = null; // the month of the last record, whose start deleted the oldest
  // Deletes what `month` no longer keeps; at start too, so that a receiver
  // restarted often still deletes.
  const startMonth = (month) => {
    for (const file of log.deleteOldMonths(month, keepMonths)) {
      out.write(`receiver: deleted ${file} (older than ${keepMonths} months)\n`);
    }
    current = month;
  };
  startMonth(monthOf(new Date().toISOString()));
  const server = http.createServer((request, response) => {
    const send = (status, body, result, extra) => {
      response.writeHead(status, answerHeaders(body, result, extra));
      response.end(body);
      out.write(`${new Date().toISOString()} ${request.socket.remoteAddress} ${request.method} ${request.url} ${status}\n`);
    };
    const refuse = (status, reason, extra = {}) => send(status, Buffer.alloc(0), `not logged: ${reason}`, extra);
    const elsewhere = at !== null && request.url.split('?')[0] !== at;
    if (request.method !== 'POST') {
      if (elsewhere) return send(404, Buffer.from('no receiver here\n'), null, {});
      const query = request.url.includes('?') ? request.url.slice(request.url.indexOf('?') + 1) : null;
      if ((request.method === 'GET' || request.method === 'HEAD') && query === MONITOR_QUERY) {
        const refusal = monitorRefusal(log, limits);
        const said = refusal === null ? 'OK' : `NOT OK: ${refusal}`;
        return send(refusal === null ? 200 : 503, Buffer.from(`${said}\n`), `monitor: ${said}`, {});
      }
      return send(405, Buffer.from("send the plugin's form by POST\n"), null, { Allow: 'POST' });
    }
    if (elsewhere) return refuse(404, 'no receiver at this path');
    // A body this server does not read stays unread: the connection goes
    // with the answer, or its bytes would be read as the next request.
    const announced = request.headers['content-length'];
    if (announced === undefined) return refuse(411, 'a Content-Length is required', { Connection: 'close' });
    if (Number(announced) > MAX_BODY) return refuse(413, `body over ${MAX_BODY} bytes`, { Connection: 'close' });
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => {
      let fields;
      try {
        fields = parseForm(Buffer.concat(chunks).toString('latin1'));
      } catch (error) {
        return refuse(400, error.message);
      }
      const record = { time: new Date().toISOString(), path: requestPath(request.url), ...fields };
      const month = monthOf(record.time);
      try {
        if (month !== current) startMonth(month);
        appendWhole(log.path(month), JSON.stringify(record) + '\n', limits, log);
      } catch (error) {
        if (error instanceof Full) {
          process.stderr.write(`receiver: not logged: ${error.message}\n`);
          return refuse(507, error.message);
        }
        // Said in full here only: the answer goes to whoever sent the form,
        // and the log's name is not theirs to know.
        process.stderr.write(`receiver: cannot append to ${log.path(month)}: ${error.message}\n`);
        return refuse(500, 'cannot append to the log');
      }
      send(200, Buffer.alloc(0), 'logged', {});
    });
  });
  // Node.js answers a request it cannot read by itself; a body that ends
  // before its Content-Length is one the receiver refuses with its reason,
  // as the others do (what came may still read as another form).
  server.on('clientError', (error, socket) => {
    if (!socket.writable || socket.bytesWritten > 0) return socket.destroy();
    const [status, result] = error.code === 'HPE_INVALID_EOF_STATE'
      ? ['400 Bad Request', 'not logged: body shorter than its Content-Length']
      : error.code === 'HPE_HEADER_OVERFLOW' ? ['431 Request Header Fields Too Large', null] : ['400 Bad Request', null];
    const headers = answerHeaders(Buffer.alloc(0), result, { Connection: 'close' });
    socket.end(`HTTP/1.1 ${status}\r\n${Object.entries(headers).map(([k, v]) => `${k}: ${v}\r\n`).join('')}\r\n`);
  });
  return server;
}

// Returns null when the file `logPath` can be appended to (it is made when
// missing, so that a log that cannot be kept stops the start), or why not.
function checkAppendable(logPath) {
  try {
    fs.closeSync(fs.openSync(logPath, 'a', LOG_MODE));
    return null;
  } catch (error) {
    return error.message;
  }
}

const USAGE = 'usage: node receiver.js PORT [--host 127.0.0.1] [--log FILE|FOLDER] [--path /tandrevo]' +
  ' [--month-limit-mb 1024] [--total-limit-mb 2048] [--min-free-mb 256] [--keep-months 12]\n';

// A line on the month's log `file` and the room left, for the start.
function stateNow(file, log, limits) {
  const size = fs.statSync(file).size;
  const total = log.totalBytes();
  const free = freeBytes(file);
  let state = `this month's file ${(size / MIB).toFixed(1)} MiB, all ${(total / MIB).toFixed(1)} MiB`;
  if (free !== null) state += `, ${Math.floor(free / MIB).toLocaleString('en-US')} MiB free on its disk`;
  // Near the limit a record no longer fits: stopped once one of 1 KiB would not
  // (a usual record is about 150 bytes).
  const refusal = limits.refusal(file, size, total, 1024);
  return refusal ? `receiver: NOT LOGGING NOW: ${refusal} (${state})\n`
    : `receiver: ${limits.describe()} (now: ${state})\n`;
}

// The lines of plugin.txt that reach a receiver listening on `host`, `port`
// at `url`, for the start.
function pluginLines(host, port, url) {
  const bare = host.replace(/^\[|\]$/g, '');
  const loopback = /^127\./.test(bare) || bare === '::1' || bare.toLowerCase() === 'localhost';
  const anywhere = bare === '0.0.0.0' || bare === '::';
  const server = anywhere ? "(this machine's name or address)" : host;
  const note = loopback ? ' (from this machine only: a library shipped with it reaches no one else)'
    : ' (for a library, the name users reach this machine by; behind nginx, that name and port=80)';
  return `receiver: plugin.txt for this address${note}:\n    server=${server}\n    url=${url}\n    port=${port}\n`;
}

function main(argv) {
  // The printed lines are a courtesy: output to a full disk or a closed
  // terminal must not stop the receiver (an unhandled stream error would).
  for (const stream of [process.stdout, process.stderr]) stream.on('error', () => {});
  const options = { host: '127.0.0.1', log: DEFAULT_LOG, path: null,
    'month-limit-mb': String(MONTH_LIMIT_MB), 'total-limit-mb': String(TOTAL_LIMIT_MB),
    'min-free-mb': String(MIN_FREE_MB), 'keep-months': String(KEEP_MONTHS) };
  const numbers = ['month-limit-mb', 'total-limit-mb', 'min-free-mb', 'keep-months'];
  let port = null;
  for (let i = 0; i < argv.length; i++) {
    const name = argv[i].replace(/^--/, '');
    if (argv[i].startsWith('--') && name in options && i + 1 < argv.length) {
      options[name] = argv[++i];
    } else if (port === null && /^[0-9]+$/.test(argv[i])) {
      port = Number(argv[i]);
    } else {
      process.stderr.write(USAGE);
      return 2;
    }
  }
  if (port === null || !numbers.every((name) => /^[0-9]+$/.test(options[name]))) {
    process.stderr.write(USAGE);
    return 2;
  }
  const log = monthlyLog(options.log);
  const limits = limitsOf(Number(options['month-limit-mb']), Number(options['total-limit-mb']),
    Number(options['min-free-mb']));
  const keepMonths = Number(options['keep-months']);
  const file = log.path(monthOf(new Date().toISOString()));
  if (log.folderMissing) {
    try {
      fs.mkdirSync(log.folder, FOLDER_MODE);
    } catch (error) {
      process.stderr.write(`receiver: cannot make the log's folder ${log.folder}: ${error.message}\n`);
      return 1;
    }
    process.stdout.write(`receiver: made the log's folder ${log.folder}\n`);
  }
  const failure = checkAppendable(file);
  if (failure !== null) {
    process.stderr.write(`receiver: cannot append to the log ${file}: ${failure}\n`);
    return 1;
  }
  process.stdout.write(`receiver: Tandrevo receiver.js ${VERSION}\n`);
  process.stdout.write(`receiver: logging forms to ${file} (a file per month: ${log.pattern})\n`);
  process.stdout.write(keepMonths ? `receiver: keeps ${keepMonths} months (a month's file is deleted when it is ${
    keepMonths} months old)\n` : 'receiver: keeps every month\n');
  const server = createReceiver({ log, at: options.path, out: process.stdout, limits, keepMonths });
  process.stdout.write(stateNow(file, log, limits));
  if (log.single !== null && fs.existsSync(log.single) && fs.statSync(log.single).isFile()) {
    process.stdout.write(`receiver: ${log.single}, written before the logs went by month, is left as it is\n`);
  }
  server.on('error', (error) => {
    process.stderr.write(error.code === 'EADDRINUSE'
      ? `receiver: port ${port} is in use by another program: is a receiver running already?\n`
      : `receiver: cannot listen on ${options.host}:${port}: ${error.message}\n`);
    process.exitCode = 1;
  });
  server.listen(port, options.host, () => {
    process.stdout.write(`receiver: listening on http://${options.host}:${server.address().port}/\n`);
    process.stdout.write(pluginLines(options.host, server.address().port, options.path || '/tandrevo'));
  });
  return null;
}

const code = main(process.argv.slice(2));
if (code !== null) process.exitCode = code;
