#!/usr/bin/env node
// A receiver for the Tandrevo plugin in Node.js, with the built-in http
// module only:
//
//   node receiver.js PORT [--host 127.0.0.1] [--log FILE] [--path /tandrevo]
//
// It takes the plugin's form POST (function, name, filename, tone; UTF-8,
// form-urlencoded) at PATH (default: any path), checks it and appends one
// JSON line per request to FILE (default: tandrevo-log.jsonl in the current
// folder, named at start), as a whole line or not at all.
//
// Every answer to a POST has an empty body, so its Content-Length (0)
// survives any server in front, and the header "X-Tandrevo" says what became
// of the form: "logged" (200), or "not logged: REASON" (400 not the plugin's
// form, 404 another path, 411 no length, 413 a body over 64 KiB, 500 the log
// could not be appended to). A GET gets 405 and a line of text. None is a
// redirect. One access line per request goes to standard output.
'use strict';

const fs = require('fs');
const http = require('http');

const MAX_BODY = 64 * 1024;
const DEFAULT_LOG = 'tandrevo-log.jsonl';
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

// Appends `line` to the file at `logPath` as a whole, or leaves the file as
// it was: a write cut short (disk full, a size limit) is taken back, so the
// next record does not land on half of this one. Throws when it was not
// appended. Synchronous, so one append at a time in this process.
function appendWhole(logPath, line) {
  const bytes = Buffer.from(line, 'utf8');
  const fd = fs.openSync(logPath, 'a');
  try {
    const start = fs.fstatSync(fd).size;
    let done = 0;
    try {
      while (done < bytes.length) done += fs.writeSync(fd, bytes, done, bytes.length - done);
    } catch (error) {
      if (done > 0) fs.ftruncateSync(fd, start);
      throw error;
    }
  } finally {
    fs.closeSync(fd);
  }
}

function createReceiver({ logPath, path = null, out = process.stdout }) {
  return http.createServer((request, response) => {
    const send = (status, body, extra) => {
      response.writeHead(status, {
        'Content-Type': 'text/plain; charset=utf-8',
        'Content-Length': body.length,
        'Cache-Control': 'no-store',
        ...extra,
      });
      response.end(body);
      out.write(`${new Date().toISOString()} ${request.socket.remoteAddress} ${request.method} ${request.url} ${status}\n`);
    };
    const logged = () => send(200, Buffer.alloc(0), { 'X-Tandrevo': 'logged' });
    const refuse = (status, reason, extra = {}) =>
      send(status, Buffer.alloc(0), { 'X-Tandrevo': headerText(`not logged: ${reason}`), ...extra });
    if (request.method !== 'POST') {
      if (path !== null && request.url.split('?')[0] !== path) return send(404, Buffer.from('no receiver here\n'), {});
      return send(405, Buffer.from("send the plugin's form by POST\n"), { Allow: 'POST' });
    }
    if (path !== null && request.url.split('?')[0] !== path) return refuse(404, 'no receiver at this path');
    const announced = request.headers['content-length'];
    if (announced === undefined) return refuse(411, 'a Content-Length is required');
    if (Number(announced) > MAX_BODY) {
      // Refused before it is read; the connection goes with it.
      return refuse(413, `body over ${MAX_BODY} bytes`, { Connection: 'close' });
    }
    const chunks = [];
    let size = 0;
    request.on('data', (chunk) => {
      size += chunk.length;
      if (size <= MAX_BODY) chunks.push(chunk);
    });
    request.on('end', () => {
      if (size > MAX_BODY) return refuse(413, `body over ${MAX_BODY} bytes`, { Connection: 'close' });
      let fields;
      try {
        fields = parseForm(Buffer.concat(chunks).toString('latin1'));
      } catch (error) {
        if (error instanceof BadForm) return refuse(400, error.message);
        return refuse(500, 'the form could not be read');
      }
      const record = { time: new Date().toISOString(), path: requestPath(request.url), ...fields };
      try {
        appendWhole(logPath, JSON.stringify(record) + '\n');
      } catch (error) {
        process.stderr.write(`receiver: cannot append to ${logPath}: ${error.message}\n`);
        return refuse(500, `cannot append to the log: ${error.code || error.message}`);
      }
      logged();
    });
  });
}

// Makes sure the log can be appended to before any form arrives, and ends a
// line torn by a crash, so that the next record starts a line of its own.
// Returns null, or why the log cannot be used.
function prepareLog(logPath) {
  let fd = null;
  try {
    fd = fs.openSync(logPath, 'a+');
    const size = fs.fstatSync(fd).size;
    if (size > 0) {
      const last = Buffer.alloc(1);
      fs.readSync(fd, last, 0, 1, size - 1);
      if (last[0] !== 0x0a) fs.writeSync(fd, '\n');
    }
    return null;
  } catch (error) {
    return error.message;
  } finally {
    if (fd !== null) fs.closeSync(fd);
  }
}

function main(argv) {
  // The printed lines are a courtesy: output to a full disk or a closed
  // terminal must not stop the receiver (an unhandled stream error would).
  for (const stream of [process.stdout, process.stderr]) stream.on('error', () => {});
  const options = { host: '127.0.0.1', log: DEFAULT_LOG, path: null };
  let port = null;
  for (let i = 0; i < argv.length; i++) {
    const name = argv[i].replace(/^--/, '');
    if (argv[i].startsWith('--') && name in options && i + 1 < argv.length) {
      options[name] = argv[++i];
    } else if (port === null && /^[0-9]+$/.test(argv[i])) {
      port = Number(argv[i]);
    } else {
      process.stderr.write('usage: node receiver.js PORT [--host 127.0.0.1] [--log FILE] [--path /tandrevo]\n');
      return 2;
    }
  }
  if (port === null) {
    process.stderr.write('usage: node receiver.js PORT [--host 127.0.0.1] [--log FILE] [--path /tandrevo]\n');
    return 2;
  }
  const logPath = require('path').resolve(options.log);
  const failure = prepareLog(logPath);
  if (failure !== null) {
    process.stderr.write(`receiver: cannot append to the log ${logPath}: ${failure}\n`);
    return 1;
  }
  process.stdout.write(`receiver: logging forms to ${logPath}\n`);
  const server = createReceiver({ logPath, path: options.path });
  server.on('error', (error) => {
    process.stderr.write(`receiver: ${error.message}\n`);
    process.exitCode = 1;
  });
  server.listen(port, options.host, () => {
    process.stdout.write(`receiver: listening on http://${options.host}:${server.address().port}/\n`);
  });
  return null;
}

module.exports = { parseForm, BadForm, createReceiver, prepareLog, appendWhole };

if (require.main === module) {
  const code = main(process.argv.slice(2));
  if (code !== null) process.exitCode = code;
}
