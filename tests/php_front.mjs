// A web server in front of receive.php for the native lane: one of the PHP
// builds for Node.js (7.2 to 8.5) runs the script as a server's PHP would,
// from a real folder, and Node.js's HTTP server takes the requests.
//   node php_front.mjs BUILDS VERSION DOCUMENT_ROOT PORT
// BUILDS is the folder tools/setup-debian.sh installs them into. Prints
// "listening" once the port takes requests.
import http from 'node:http';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [builds, version, root, port] = process.argv.slice(2);
const load = (name) => import(pathToFileURL(path.join(builds, 'node_modules', name, 'index.js')).href);
const { loadNodeRuntime, createNodeFsMountHandler, FileLockManagerForNode } = await load('@php-wasm/node');
const { PHP, PHPRequestHandler } = await load('@php-wasm/universal');

// flock() is the receivers' one writer at a time: it must hold across the
// PHP instances the handler runs side by side.
const locks = new FileLockManagerForNode();
const handler = new PHPRequestHandler({
  phpFactory: async () => {
    const php = new PHP(await loadNodeRuntime(version, { emscriptenOptions: { fileLockManager: locks } }));
    php.mkdir('/www');
    await php.mount('/www', createNodeFsMountHandler(root));
    return php;
  },
  documentRoot: '/www',
  absoluteUrl: `http://127.0.0.1:${port}`,
});

const server = http.createServer((request, response) => {
  const chunks = [];
  request.on('data', (chunk) => chunks.push(chunk));
  request.on('error', () => {});
  request.on('end', async () => {
    try {
      const answer = await handler.request({
        method: request.method, url: request.url, headers: request.headers,
        body: new Uint8Array(Buffer.concat(chunks)),
      });
      response.writeHead(answer.httpStatusCode, answer.headers);
      response.end(Buffer.from(answer.bytes));
    } catch (error) {
      process.stderr.write(`php_front: ${error.stack}\n`);
      if (response.headersSent) response.destroy();
      else response.writeHead(502).end();
    }
  });
});
// A request Node.js cannot read (a bad length, a body cut short, a path of
// raw bytes) gets Node.js's own answer, as in front of receiver.js.
server.on('clientError', (error, socket) => {
  if (socket.writable && socket.bytesWritten === 0) {
    // A head over Node.js's limit gets 431, as Node.js's own answer says.
    const status = error.code === 'HPE_HEADER_OVERFLOW' ? '431 Request Header Fields Too Large' : '400 Bad Request';
    socket.end(`HTTP/1.1 ${status}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
  } else {
    socket.destroy();
  }
});
server.listen(Number(port), '127.0.0.1', () => process.stdout.write('listening\n'));
