#!/usr/bin/env python3
"""A sample server for Tandrevo: receives the plugin's form POSTs on any path,
prints one readable line per request and appends each accepted one to a log.

    receiver.py PORT [--log FILE] [--host 127.0.0.1]

Each request's fields (function, name, filename, tone) are decoded from the
form body ('+' and %XX, UTF-8); any other field is refused. Every accepted
request is appended to FILE (default: tandrevo-log.jsonl in the current
folder, named at start) as one whole JSON line, or not at all.

Every answer to a POST has an empty body, so its Content-Length (0) survives
any server in front; the header "X-Tandrevo" says what became of the form:
"logged" (200), or "not logged: REASON" (400 not the plugin's form, 413 a
body over 64 KiB, 500 the log could not be appended to).
"""
import argparse
import datetime
import json
import os
import re
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MAX_BODY = 64 * 1024
FIELDS = ("function", "name", "filename", "tone")
FUNCTIONS = ("getfrqdata", "getpcmdata")
HEX = "0123456789abcdefABCDEF"
# Everything a form-urlencoded body can hold; the other receivers allow the same.
FORM_BYTES = re.compile(rb"[A-Za-z0-9%+=&._~*-]*")
DEFAULT_LOG = "tandrevo-log.jsonl"


class BadForm(ValueError):
    """The body is not the plugin's form; the message says why."""


def unquote_form(text):
    """Decodes one form-urlencoded field: '+' is a space, %XX a byte; UTF-8."""
    out = bytearray()
    i = 0
    raw = text.encode("latin-1")
    while i < len(raw):
        c = raw[i]
        if c == ord("+"):
            out.append(0x20)
            i += 1
        elif c == ord("%"):
            pair = raw[i + 1:i + 3].decode("latin-1")
            if len(pair) != 2 or pair[0] not in HEX or pair[1] not in HEX:
                raise BadForm(f"bad percent escape at byte {i}")
            out.append(int(pair, 16))
            i += 3
        else:
            out.append(c)
            i += 1
    try:
        return out.decode("utf-8")
    except UnicodeDecodeError as error:
        raise BadForm(f"not UTF-8: {error.reason} at byte {error.start}") from None


def parse_form(body):
    """Returns the four fields of a plugin request body, or raises BadForm."""
    if not FORM_BYTES.fullmatch(body):
        raise BadForm("body holds bytes that a form-urlencoded body never has")
    text = body.decode("ascii")
    fields = {}
    for part in text.split("&"):
        if "=" not in part:
            raise BadForm(f"field without '=': {part[:40]!r}")
        key, value = part.split("=", 1)
        key = unquote_form(key)
        if key not in FIELDS:
            raise BadForm(f"unknown field {key[:40]!r}")
        if key in fields:
            raise BadForm(f"field {key!r} given twice")
        fields[key] = unquote_form(value)
    for field in FIELDS:
        if field not in fields:
            raise BadForm(f"missing field {field!r}")
    if fields["function"] not in FUNCTIONS:
        raise BadForm(f"unknown function {fields['function'][:40]!r}")
    if not re.fullmatch(r"-?[0-9]{1,10}", fields["tone"]) or not -2**31 <= int(fields["tone"]) < 2**31:
        raise BadForm(f"tone is not a 32-bit whole number: {fields['tone'][:40]!r}")
    fields["tone"] = int(fields["tone"])
    return {field: fields[field] for field in FIELDS}


class Handler(BaseHTTPRequestHandler):
    server_version = "TandrevoReceiver/1.0"
    protocol_version = "HTTP/1.1"
    timeout = 10  # a client that stops half-way does not hold a thread for ever

    def do_POST(self):
        try:
            length = int(self.headers.get("Content-Length", ""))
        except ValueError:
            return self.answer(411, "a Content-Length is required")
        if length < 0:
            return self.answer(400, "negative Content-Length")
        if length > MAX_BODY:
            return self.refuse(413, f"body over {MAX_BODY} bytes", close=True)
        body = self.rfile.read(length)
        try:
            fields = parse_form(body)
        except BadForm as error:
            self.server.report(f"rejected {self.request_path()}: {error}")
            return self.refuse(400, str(error))
        failure = self.server.accept(self.request_path(), fields)
        if failure:
            return self.refuse(500, failure)
        self.answer(200, b"", {"X-Tandrevo": "logged"})

    def do_GET(self):
        self.answer(405, "send the plugin's form by POST\n".encode(), {"Allow": "POST"})

    def request_path(self):
        """The path as the client sent it, UTF-8 decoded (the standard
        library reads the request line as Latin-1); a byte that is not
        UTF-8 becomes U+FFFD, as the other receivers log it."""
        return self.path.encode("latin-1", "replace").decode("utf-8", "replace")

    def refuse(self, status, reason, close=False):
        self.answer(status, b"", {"X-Tandrevo": header_text("not logged: " + reason)}, close)

    def answer(self, status, payload, headers, close=False):
        self.send_response(status)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(payload)))
        self.send_header("Cache-Control", "no-store")
        for name, value in headers.items():
            self.send_header(name, value)
        if close:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.write(payload)

    def log_message(self, *args):
        pass  # one line per request of our own is enough


def say(line, out=sys.stdout):
    """Prints a line. The printed lines are a courtesy: output to a full
    disk or a closed terminal must not stop the receiver or cost a form its
    answer."""
    try:
        print(line, file=out, flush=True)
    except (OSError, ValueError):
        pass


def header_text(text):
    """The text as a header value: printable ASCII only (a reason may quote
    what the client sent), at most 200 characters."""
    return "".join(c if " " <= c <= "~" else "?" for c in text[:200])


def append_whole(path, line):
    """Appends `line` (bytes) to the file at `path` as a whole, or leaves the
    file as it was: a write cut short (disk full, a size limit) is taken
    back, so the next record does not land on half of this one. Raises
    OSError when it was not appended. One writer at a time (the caller's
    lock)."""
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        start = os.fstat(fd).st_size
        done = 0
        try:
            while done < len(line):
                done += os.write(fd, line[done:])
        except OSError:
            if done:
                os.ftruncate(fd, start)
            raise
    finally:
        os.close(fd)


class Receiver(ThreadingHTTPServer):
    daemon_threads = True
    # Connections the kernel holds while the server is busy accepting. The
    # standard library's 5 overflow at once when many hosts render together,
    # and a connection dropped there is a form lost (behind nginx, a 502 the
    # plugin does not look at). The kernel caps it at net.core.somaxconn.
    request_queue_size = 1024

    def __init__(self, address, log_path, out=sys.stdout):
        super().__init__(address, Handler)
        self.log_path = log_path
        self.out = out
        self.lock = threading.Lock()

    def report(self, line):
        with self.lock:
            say(line, self.out)

    def accept(self, path, fields):
        """Logs one accepted form; returns None, or why it was not logged."""
        # With the server's offset, as receive.php writes it (receiver.js
        # writes UTC): a log read in another time zone still gives the right
        # hour.
        now = datetime.datetime.now().astimezone().isoformat(timespec="milliseconds")
        self.report(f"{now} {path} function={fields['function']} name={fields['name']!r} "
                    f"filename={fields['filename']!r} tone={fields['tone']}")
        record = dict(time=now, path=path, **fields)
        line = (json.dumps(record, ensure_ascii=False) + "\n").encode("utf-8")
        try:
            with self.lock:
                append_whole(self.log_path, line)
        except OSError as error:
            self.report(f"cannot append to {self.log_path}: {error.strerror or error}")
            return "cannot append to the log: %s" % (error.strerror or error)
        return None

    def handle_error(self, request, client_address):
        self.report(f"error while serving {client_address}: {sys.exc_info()[1]!r}")


def prepare_log(path):
    """Makes sure the log can be appended to before any form arrives, and
    ends a line torn by a crash, so that the next record starts a line of its
    own. Returns None, or why the log cannot be used."""
    try:
        with open(path, "ab+") as log:
            log.seek(0, 2)
            if log.tell() > 0:
                log.seek(-1, 2)
                if log.read(1) != b"\n":
                    log.write(b"\n")
    except OSError as error:
        return error.strerror or str(error)
    return None


def main(argv=None):
    parser = argparse.ArgumentParser(description="Sample receiver for the Tandrevo plugin.")
    parser.add_argument("port", type=int, help="TCP port to listen on (0: any free one)")
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    parser.add_argument("--log", default=DEFAULT_LOG,
                        help="append accepted requests to this file as JSON lines (default: %(default)s)")
    args = parser.parse_args(argv)
    log = os.path.abspath(args.log)
    failure = prepare_log(log)
    if failure:
        print(f"receiver: cannot append to the log {log}: {failure}", file=sys.stderr, flush=True)
        return 1
    server = Receiver((args.host, args.port), log)
    say(f"receiver: logging forms to {log}")
    say(f"receiver: listening on http://{args.host}:{server.server_address[1]}/")
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
