#!/usr/bin/env node
// A receiver for the Tandrevo plugin in Node.js, with the built-in http
// module only:
//
//   node receiver.js PORT [--host 127.0.0.1] [--log FILE] [--path /tandrevo]
//
// It takes the plugin's form POST (function, name, filename, tone; UTF-8,
// form-urlencoded) at PATH (default: any path), checks it, appends one JSON
// line per request to FILE and answers 200 "ok". A bad form gets 400, a GET
// 405, a body over 64 KiB 413, another path 404. Every answer carries a
// Content-Length and none is a redirect: the plugin shows a message for a
// reply without one. One access line per request goes to standard output.
'use strict';

const fs = require('fs');
const http = require('http');

const MAX_BODY = 64 * 1024;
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

function createReceiver({ logPath = null, path = null, out = process.stdout } = {}) {
  return http.createServer((request, response) => {
    const answer = (status, text, extra = {}) => {
      const body = Buffer.from(text + '\n', 'utf8');
      response.writeHead(status, {
        'Content-Type': 'text/plain; charset=utf-8',
        'Content-Length': body.length,
        ...extra,
      });
      response.end(body);
      out.write(`${new Date().toISOString()} ${request.socket.remoteAddress} ${request.method} ${request.url} ${status}\n`);
    };
    if (path !== null && request.url.split('?')[0] !== path) return answer(404, 'no receiver here');
    if (request.method !== 'POST') return answer(405, "send the plugin's form by POST", { Allow: 'POST' });
    const announced = request.headers['content-length'];
    if (announced === undefined) return answer(411, 'a Content-Length is required');
    if (Number(announced) > MAX_BODY) {
      // Refused before it is read; the connection goes with it.
      return answer(413, `body over ${MAX_BODY} bytes`, { Connection: 'close' });
    }
    const chunks = [];
    let size = 0;
    request.on('data', (chunk) => {
      size += chunk.length;
      if (size <= MAX_BODY) chunks.push(chunk);
    });
    request.on('end', () => {
      if (size > MAX_BODY) return answer(413, `body over ${MAX_BODY} bytes`, { Connection: 'close' });
      let fields;
      try {
        fields = parseForm(Buffer.concat(chunks).toString('latin1'));
      } catch (error) {
        if (error instanceof BadForm) return answer(400, error.message);
        return answer(500, 'the form could not be read');
      }
      if (logPath !== null) {
        const record = { time: new Date().toISOString(), path: request.url, ...fields };
        try {
          // One write per line on a file opened for appending: lines from
          // requests at once do not mix.
          fs.appendFileSync(logPath, JSON.stringify(record) + '\n', 'utf8');
        } catch (error) {
          process.stderr.write(`receiver: cannot append to ${logPath}: ${error.message}\n`);
          return answer(500, `the form was not logged: cannot append to the log: ${error.code || error.message}`);
        }
      }
      answer(200, 'ok');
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
  const options = { host: '127.0.0.1', log: null, path: null };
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
  if (options.log !== null) {
    const failure = prepareLog(options.log);
    if (failure !== null) {
      process.stderr.write(`receiver: cannot append to the log ${options.log}: ${failure}\n`);
      return 1;
    }
  }
  const server = createReceiver({ logPath: options.log, path: options.path });
  server.on('error', (error) => {
    process.stderr.write(`receiver: ${error.message}\n`);
    process.exitCode = 1;
  });
  server.listen(port, options.host, () => {
    process.stdout.write(`receiver: listening on http://${options.host}:${server.address().port}/\n`);
  });
  return null;
}

module.exports = { parseForm, BadForm, createReceiver, prepareLog };

if (require.main === module) {
  const code = main(process.argv.slice(2));
  if (code !== null) process.exitCode = code;
}
