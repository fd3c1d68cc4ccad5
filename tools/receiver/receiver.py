#!/usr/bin/env python3
"""A sample server for Tandrevo: receives the plugin's form POSTs on any path,
prints one readable line per request and appends each accepted one to a log.

    receiver.py PORT [--log FILE|FOLDER] [--host 127.0.0.1]
                [--month-limit-mb 1024] [--total-limit-mb 2048] [--min-free-mb 256]
                [--keep-months 12]

Each request's fields (function, name, filename, tone) are decoded from the
form body ('+' and %XX, UTF-8); any other field is refused. Every accepted
request is appended as one whole JSON line, or not at all, to the file of
its month: for --log /var/lib/tandrevo/log.jsonl, log-2026-12.jsonl beside
it; for --log naming a folder, tandrevo-log-2026-12.jsonl in it (default:
tandrevo-log-YYYY-MM.jsonl in the current folder). The record's time is
UTC, and its month the one that time is written in. A file the --log of an
earlier version filled is left as it is.

So that the log cannot fill the disk, a form is not logged while the
month's file has reached --month-limit-mb MiB, the log's files together
--total-limit-mb MiB, or while the disk has less than --min-free-mb MiB free
(0: no such limit). A month's file is deleted when it is --keep-months
months old (0: never), at start and when a new month begins.

Every answer to a POST has an empty body, so its Content-Length (0) survives
any server in front; the header "X-Tandrevo" says what became of the form:
"logged" (200), or "not logged: REASON" (400 not the plugin's form or a
bad length, 411 no length, 413 a body over 64 KiB, 500 the log could not be
appended to, 507 a limit above was reached). Every other method gets 405.
"""
import argparse
import collections
import ipaddress
import datetime
import errno
import json
import os
import re
import selectors
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, HTTPServer

# The release's version, written in when the zip is made; "source" where
# the script runs from the source tree.
VERSION = "source"
MAX_BODY = 64 * 1024
FIELDS = ("function", "name", "filename", "tone")
FUNCTIONS = ("getfrqdata", "getpcmdata")
HEX = "0123456789abcdefABCDEF"
DIGITS = re.compile(r"[0-9]+")
# Everything a form-urlencoded body can hold; the other receivers allow the same.
FORM_BYTES = re.compile(rb"[A-Za-z0-9%+=&._~*-]*")
DEFAULT_LOG = "tandrevo-log.jsonl"
# A connection silent this long, part-way through a request or between
# two, is closed.
IDLE_SECONDS = 10
# A request's head not ended within this many bytes goes to the handler as
# it stands, which refuses it.
GATHER_LIMIT = 256 * 1024
# The longest request or header line, and the most header lines, the
# standard library's handler takes.
MAX_LINE = 65536
MAX_HEADERS = 100
HTTP_1 = re.compile(rb"HTTP/1\.[0-9]+")
HEAD_END = re.compile(rb"\n\r?\n")
# The limit leaves twice the month of a library in heavy use (the
# receivers guide's figures, measured in its test). The floor leaves the rest of the
# machine (a site, its database, mail) room to go on when forms pour in.
MONTH_LIMIT_MB = 1024
MIN_FREE_MB = 256
# All months together: a small shared or VPS plan has a few GiB to spare,
# and a year of a library called 30,000 times a day fits.
TOTAL_LIMIT_MB = 2048
# The current month and the eleven before it stay; older records go after
# twelve months, as the readme's sample text tells the library's users.
KEEP_MONTHS = 12
MIB = 1 << 20
# The monitor's address is the receiver's with this query, for an uptime
# monitor: it answers whether a form would be logged now, asking the limits
# for the room of this many bytes (a form's record is smaller).
MONITOR_QUERY = "monitor"
MONITOR_ROOM = 1024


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
                raise BadForm("bad percent escape")
            out.append(int(pair, 16))
            i += 3
        else:
            out.append(c)
            i += 1
    try:
        return out.decode("utf-8")
    except UnicodeDecodeError:
        raise BadForm("not UTF-8") from None


def parse_form(body):
    """Returns the four fields of a plugin request body in the log's order,
    or raises BadForm. A field's name is checked before its value is decoded."""
    if not FORM_BYTES.fullmatch(body):
        raise BadForm("body holds bytes that a form-urlencoded body never has")
    text = body.decode("ascii")
    fields = {}
    for part in text.split("&"):
        if "=" not in part:
            raise BadForm('field without "="')
        key, value = part.split("=", 1)
        key = unquote_form(key)
        if key not in FIELDS:
            raise BadForm("unknown field")
        if key in fields:
            raise BadForm(f"field given twice: {key}")
        fields[key] = unquote_form(value)
    for field in FIELDS:
        if field not in fields:
            raise BadForm(f"missing field: {field}")
    if fields["function"] not in FUNCTIONS:
        raise BadForm("unknown function")
    if not re.fullmatch(r"-?[0-9]{1,10}", fields["tone"]) or not -2**31 <= int(fields["tone"]) < 2**31:
        raise BadForm("tone is not a 32-bit whole number")
    fields["tone"] = int(fields["tone"])
    return {field: fields[field] for field in FIELDS}


class Handler(BaseHTTPRequestHandler):
    server_version = "TandrevoReceiver/1.0"
    protocol_version = "HTTP/1.1"
    continued = False  # whether "100 Continue" was sent while the body was gathered

    def handle_expect_100(self):
        return True if self.continued else super().handle_expect_100()

    def do_POST(self):
        # A body this server cannot measure stays unread: the connection
        # goes with the answer, or its bytes would be read as a request.
        lengths = self.headers.get_all("Content-Length") or []
        if "Transfer-Encoding" in self.headers or not lengths:
            return self.refuse(411, "a Content-Length is required", close=True)
        announced = lengths[0].strip(" \t")
        if len(lengths) > 1 or not DIGITS.fullmatch(announced):
            return self.refuse(400, "bad Content-Length", close=True)
        length = announced_length(announced)
        if length > MAX_BODY:
            return self.refuse(413, f"body over {MAX_BODY} bytes", close=True)
        body = self.rfile.read(length)
        if len(body) < length:
            # The client stopped part-way: what came may still read as a form,
            # another one than was sent.
            return self.refuse(400, "body shorter than its Content-Length", close=True)
        try:
            fields = parse_form(body)
        except BadForm as error:
            self.server.report(f"rejected {self.request_path()}: {error}")
            return self.refuse(400, str(error))
        failure = self.server.log_form(self.request_path(), fields)
        if failure:
            return self.refuse(*failure)
        self.answer(200, b"", {"X-Tandrevo": "logged"})

    def do_GET(self):
        # The request's body, if any, is not read: the connection goes with
        # the answer, or that body would be read as the next request.
        if self.command in ("GET", "HEAD") and self.path.partition("?")[2] == MONITOR_QUERY:
            refusal = self.server.monitor_refusal()
            said = "OK" if refusal is None else "NOT OK: " + refusal
            return self.answer(200 if refusal is None else 503, (said + "\n").encode(),
                               {"X-Tandrevo": header_text("monitor: " + said)}, close=True)
        self.answer(405, "send the plugin's form by POST\n".encode(), {"Allow": "POST"}, close=True)

    def __getattr__(self, name):
        # Every other method is answered as GET is, where the standard
        # library would say 501 with a page of HTML.
        if name.startswith("do_"):
            return self.do_GET
        raise AttributeError(name)

    def parse_request(self):
        # The standard library splits the request line wherever Latin-1 has
        # white space, and so at the bytes 0x85 and 0xA0, which UTF-8 and
        # Shift-JIS paths hold ("à" is C3 A0): it is given the line with
        # every byte beyond ASCII as "X", and the path is taken back from the
        # line as it came.
        sent = self.raw_requestline
        self.raw_requestline = bytes(b if b < 0x80 else 0x58 for b in sent)
        try:
            parsed = super().parse_request()
            words = [m.span() for m in re.finditer(r"\S+", self.raw_requestline.decode("latin-1"))]
        finally:
            self.raw_requestline = sent
        if parsed and len(words) >= 2:
            line = sent.decode("latin-1")
            self.requestline, self.path = line.rstrip("\r\n"), line[slice(*words[1])]
        return parsed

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
        elif self.request_version == "HTTP/1.0" and not self.close_connection:
            # An HTTP/1.0 client that asked to keep the connection waits
            # for the connection to close unless told it is kept.
            self.send_header("Connection", "keep-alive")
        self.end_headers()
        if self.command != "HEAD":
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


class Printer:
    """Prints the serving loop's lines from a thread of its own: an output
    nobody reads (a pager left open, a full pipe) blocks that thread alone,
    never an answer. At most QUEUED lines wait; the ones beyond are counted,
    and said in one line once the output moves again."""

    QUEUED = 10000

    def __init__(self, out):
        self.out = out
        self.lines = collections.deque()
        self.dropped = 0
        self.ready = threading.Condition()
        threading.Thread(target=self.run, daemon=True).start()

    def put(self, line):
        with self.ready:
            if len(self.lines) >= self.QUEUED:
                self.dropped += 1
                return
            self.lines.append(line)
            self.ready.notify()

    def run(self):
        while True:
            with self.ready:
                while not self.lines:
                    self.ready.wait()
                lines, self.lines = self.lines, collections.deque()
                dropped, self.dropped = self.dropped, 0
            for line in lines:
                say(line, self.out)
            if dropped:
                say(f"receiver: {dropped} lines were not printed: the output was not read", self.out)


def header_text(text):
    """The text as a header value: printable ASCII only (a reason may quote
    what the client sent), at most 200 characters."""
    return "".join(c if " " <= c <= "~" else "?" for c in text[:200])


class Full(OSError):
    """The form was not logged because a limit against a full disk was reached."""


def free_bytes(fd):
    """The bytes an unprivileged writer may still add to the disk of `fd`."""
    disk = os.fstatvfs(fd)
    return disk.f_bavail * disk.f_frsize


class Limits:
    """The bounds a log is kept within: a month's file at most `month_mb`
    MiB, all its files together at most `total_mb` MiB, at least `free_mb`
    MiB left free on its disk (0: not checked)."""

    def __init__(self, month_mb=MONTH_LIMIT_MB, total_mb=TOTAL_LIMIT_MB, free_mb=MIN_FREE_MB):
        self.month_mb, self.total_mb, self.free_mb = month_mb, total_mb, free_mb
        # The disk's free bytes as last read, less what was appended since:
        # read again at most once a second, when the log's folder changed,
        # and before any refusal, so that a disk filling up is refused
        # before a write while a busy receiver does not ask the disk on
        # every form. (at, folder state, free bytes)
        self.disk = None

    def refusal(self, fd, size, total, adding, folder=None):
        """Returns why `adding` bytes more must not go to the month's file
        open as `fd` (now `size` bytes, the log's files `total` bytes in
        all; `folder`: how the log's folder stands), or None."""
        if self.month_mb and size + adding > self.month_mb * MIB:
            return f"this month's log has reached its limit of {self.month_mb} MiB"
        if self.total_mb and total + adding > self.total_mb * MIB:
            return f"the log's files have reached their limit of {self.total_mb} MiB in all"
        if not self.free_mb:
            return None
        floor = self.free_mb * MIB + adding
        now = time.monotonic()
        fresh = (self.disk is not None and folder is not None and self.disk[1] == folder and
                 0 <= now - self.disk[0] < 1)
        if not fresh or self.disk[2] < floor:
            self.disk = [now, folder, free_bytes(fd)]
        if self.disk[2] < floor:
            return f"less than {self.free_mb} MiB free on the log's disk"
        return None

    def appended(self, count):
        """Counts `count` bytes appended since the disk was read."""
        if self.disk is not None:
            self.disk[2] -= count

    def describe(self):
        parts = [f"a month's file reaches {self.month_mb} MiB" if self.month_mb else "",
                 f"the log's files reach {self.total_mb} MiB in all" if self.total_mb else "",
                 f"the disk has less than {self.free_mb} MiB free" if self.free_mb else ""]
        parts = [p for p in parts if p]
        if not parts:
            return "logs without limits"
        return "stops logging when " + (", ".join(parts[:-1]) + " or " if len(parts) > 1 else "") + parts[-1]


_last_append = None  # (path, device, inode, size) of the file as the last append left it


def append_whole(path, line, limits, log):
    """Appends `line` (bytes) to the file at `path` as a whole, or leaves the
    file as it was: a write cut short (disk full, a size limit) is taken
    back, so the next record does not land on half of this one, and a line
    torn by a crash is ended first, so that this record starts a line of its
    own. `log`: the monthly log, which tells the bytes of its other files.
    Raises Full when `limits` forbid the append, OSError when it failed. One
    writer at a time (the caller's lock)."""
    global _last_append
    fd = os.open(path, os.O_RDWR | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        stat = os.fstat(fd)
        start = stat.st_size
        # A file just as this receiver's last append left it ends with its
        # line end; any other is read.
        ended = _last_append == (path, stat.st_dev, stat.st_ino, start)
        if start and not ended and os.pread(fd, 1, start - 1) != b"\n":
            line = b"\n" + line
        folder = log.folder_state()
        refusal = limits.refusal(fd, start, log.other_bytes(path, folder) + start, len(line), folder)
        if refusal:
            raise Full(refusal)
        done = 0
        try:
            while done < len(line):
                done += os.write(fd, line[done:])
        except OSError:
            _last_append = None
            if done:
                os.ftruncate(fd, start)
            raise
        limits.appended(len(line))
        _last_append = (path, stat.st_dev, stat.st_ino, start + len(line))
    finally:
        os.close(fd)


class MonthlyLog:
    """Where the records go: a file per month, named after what --log names.
    A file name gets the month before its extension (log.jsonl: the month's
    log-2026-12.jsonl beside it); a folder holds tandrevo-log-2026-12.jsonl.
    A name that is not there is a folder when it has no extension (made at
    start, not its parents)."""

    def __init__(self, named):
        folder_named = named.endswith(os.sep) or (os.altsep is not None and named.endswith(os.altsep))
        named = os.path.abspath(named)
        exists = os.path.lexists(named)
        # A name that is not there and has no extension is a folder to be
        # made: what someone writing --log /srv/tandrevo-logs means.
        self.folder_missing = not exists and (folder_named or not os.path.splitext(named)[1])
        if folder_named or os.path.isdir(named) or self.folder_missing:
            self.folder, self.stem, self.extension = named, "tandrevo-log", ".jsonl"
            self.single = None
        else:
            self.folder = os.path.dirname(named)
            self.stem, self.extension = os.path.splitext(os.path.basename(named))
            self.single = named  # the one file an earlier version wrote to
        self.sizes = None  # (folder state, when, {path: bytes}) as the folder was last listed

    def path(self, month):
        """The file of `month` ("YYYY-MM")."""
        return os.path.join(self.folder, f"{self.stem}-{month}{self.extension}")

    def pattern(self):
        return os.path.join(self.folder, f"{self.stem}-YYYY-MM{self.extension}")

    def months(self):
        """The months' files there: [(month, path)], the oldest first."""
        named = re.compile(re.escape(self.stem) + r"-([0-9]{4}-[0-9]{2})" + re.escape(self.extension) + r"\Z")
        try:
            names = os.listdir(self.folder)
        except OSError:
            return []
        return sorted((m.group(1), os.path.join(self.folder, name)) for name in names if (m := named.match(name)))

    def total_bytes(self):
        """The bytes of the log's files: every month's and the earlier single one."""
        return self.other_bytes(None, self.folder_state())

    def folder_state(self):
        """How the folder stands: changed when a file in it is made, renamed
        or deleted (by hand too); None when it cannot be told."""
        try:
            stat = os.stat(self.folder)
        except OSError:
            return None
        return (stat.st_dev, stat.st_ino, stat.st_mtime_ns, stat.st_ctime_ns)

    def other_bytes(self, except_path, state):
        """The bytes of the log's files but `except_path` (the file being
        appended to, measured by its writer): listed again when the folder's
        state is not the last one's, and at least once a second, so that a
        month deleted by hand counts at once and no form lists the folder
        while it stays as it was."""
        now = time.monotonic()
        if self.sizes is None or state is None or state != self.sizes[0] or not 0 <= now - self.sizes[1] < 1:
            files = {}
            for path in [path for _, path in self.months()] + ([self.single] if self.single else []):
                try:
                    files[path] = os.stat(path).st_size
                except OSError:
                    pass
            self.sizes = (state, now, files)
        return sum(size for path, size in self.sizes[2].items() if path != except_path)

    def delete_old_months(self, month, keep):
        """Deletes the months' files `keep` or more months before `month`
        ("YYYY-MM"; the month itself is the first of them; 0 keeps all);
        returns the paths deleted."""
        if not keep:
            return []
        deleted = []
        for old, path in self.months():
            if months_between(old, month) >= keep:
                try:
                    os.remove(path)
                    deleted.append(path)
                except OSError:
                    pass
        return deleted


def months_between(earlier, later):
    """How many months `earlier` ("YYYY-MM") lies before `later`."""
    return (int(later[:4]) * 12 + int(later[5:7])) - (int(earlier[:4]) * 12 + int(earlier[5:7]))


def record_time():
    """The time a record is stamped with: UTC to the millisecond, as every
    receiver writes it, so that a record's month is the same whichever
    receiver logged it."""
    now = datetime.datetime.now(datetime.timezone.utc)
    return now.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (now.microsecond // 1000)


def record_line(time_text, path, fields):
    """The log line of a form, as bytes: compact JSON, the keys in the order
    every receiver writes them, text as UTF-8 with JSON's own escapes only."""
    record = dict(time=time_text, path=path, **fields)
    return (json.dumps(record, ensure_ascii=False, separators=(",", ":")) + "\n").encode("utf-8")


def month_of(time_text):
    """The month a record's time is written in, "YYYY-MM"."""
    return time_text[:7]


def announced_length(digits):
    """The length a Content-Length of digits (str or bytes) announces; more
    digits than MAX_BODY has are over it all the same (Python turns no
    string of thousands of digits into a number)."""
    return int(digits) if len(digits) <= len(str(MAX_BODY)) else MAX_BODY + 1


# A head as every receiver reads it (Node.js's parser does so for
# receiver.js): header lines of a token, a colon and a value of visible
# characters, spaces and tabs, every line ended by CR LF.
HEADER_LINE = re.compile(rb"[!#$%&'*+\-.^_`|~0-9A-Za-z]+:[\t\x20-\x7e\x80-\xff]*")


def head_fault(head):
    """Whether `head` (the request line and header lines with the blank
    line after them) breaks the rules every receiver reads a head by: a line
    ended by LF alone or a lone CR, a header line led by white space or with
    white space before its colon, a control character in a value, a length
    both by Content-Length and chunked. Such a head is answered 400 and its
    connection closed: no two readings of it can differ."""
    if not head.endswith(b"\r\n\r\n"):
        return True
    lines = head[:-4].split(b"\r\n")
    if any(b"\r" in line or b"\n" in line for line in lines):
        return True
    names = set()
    for line in lines[1:]:
        if not HEADER_LINE.fullmatch(line):
            return True
        names.add(line.partition(b":")[0].lower())
    return b"content-length" in names and b"transfer-encoding" in names


def body_to_gather(head):
    """How many bytes of body the handler reads after `head` (the request
    line and header lines, up to the blank line), by its own rules: only a
    POST with no Transfer-Encoding and one Content-Length of digits, up to
    MAX_BODY, has its body read; any other request is answered from its
    head. Returns (bytes, whether the client waits for "100 Continue")."""
    lines = head.splitlines()  # as the header parser splits them: at CR, LF or CRLF
    words = lines[0].split()
    if not words or words[0] != b"POST" or not HTTP_1.fullmatch(words[-1]):
        return 0, False
    lengths, expect, name = [], False, b""
    for line in lines[1:]:
        if line[:1] in (b" ", b"\t"):
            # A line folded onto the one before: a length so written is no number.
            if name == b"content-length":
                lengths[-1] += b" " + line
            continue
        name, colon, value = line.partition(b":")
        if not colon:
            continue
        name = name.lower()
        if name == b"transfer-encoding":
            return 0, False
        if name == b"content-length":
            lengths.append(value.strip(b" \t"))
        elif name == b"expect":
            expect = value.strip(b" \t").lower() == b"100-continue"
    if len(lengths) != 1 or not lengths[0].isdigit():  # bytes: ASCII digits only
        return 0, False
    length = announced_length(lengths[0])
    if length > MAX_BODY:
        return 0, False
    return length, expect and words[-1] == b"HTTP/1.1"


class Gathering:
    """What has come of a connection's next request."""

    def __init__(self, address, data=b"", continued=False):
        self.address = address
        self.data = bytearray(data)
        self.heard = time.monotonic()
        self.continued = continued  # whether "100 Continue" was sent
        self.searched = 0  # how far the bytes are known to hold no end of the head
        self.body_start = None  # where the body starts, once the head has ended
        self.body_length = 0
        self.expects = False
        self.faulty = False  # a head no receiver reads (head_fault)

    def whole(self):
        """Whether the bytes hold a whole request to answer: its head, and
        the body the handler will read; and whether the client waits for
        "100 Continue" before it sends the body. The head is looked for
        once in each byte, however it comes, and read once. Empty lines
        before the request line are passed over, as RFC 9112 asks."""
        if self.body_start is None:
            while self.data.startswith(b"\r\n"):
                del self.data[:2]
            line_end = self.data.find(b"\n")
            if line_end < 0 or line_end > MAX_LINE:
                return len(self.data) > MAX_LINE, False  # a request line too long is refused at once
            if len(self.data[:line_end].split()) < 3:
                return True, False  # no version: no header follows, the line is answered as it stands
            end = HEAD_END.search(self.data, max(line_end, self.searched - 2))
            if end is None:
                self.searched = len(self.data)
                # Too many header lines, or one too long, is refused at once too.
                last_line = len(self.data) - self.data.rfind(b"\n") - 1
                return (len(self.data) >= GATHER_LIMIT or last_line > MAX_LINE or
                        self.data.count(b"\n", line_end + 1) > MAX_HEADERS), False
            self.body_start = end.end()
            self.faulty = head_fault(bytes(self.data[:self.body_start]))
            if self.faulty:
                return True, False
            self.body_length, self.expects = body_to_gather(bytes(self.data[:end.start() + 1]))
        if len(self.data) - self.body_start >= self.body_length:
            return True, False
        return False, self.expects and not self.continued


class Gathered:
    """A connection's gathered bytes as the handler reads them. The handler
    never waits on the socket: where the bytes end, the request ends."""

    def __init__(self, data):
        self.data = bytearray(data)

    def readline(self, limit=-1):
        end = self.data.find(b"\n")
        if end >= 0 and (limit < 0 or end < limit):
            return self.take(end + 1)
        return self.take(len(self.data) if limit < 0 else limit)

    def read(self, size=-1):
        return self.take(len(self.data) if size < 0 else size)

    def take(self, size):
        taken = bytes(self.data[:size])
        del self.data[:size]
        return taken


class SocketWriter:
    """Writes an answer without waiting: a client whose connection will not
    take a few hundred bytes more (it sends and never reads) is let go."""

    def __init__(self, connection):
        self.connection = connection

    def write(self, data):
        self.connection.sendall(data)  # on a socket that does not block: raises where it would
        return len(data)

    def flush(self):
        pass


class Receiver(HTTPServer):
    """Serves in one thread: it reads every connection as its bytes come
    until a whole request is there, then answers it. The forms are answered
    one after another with no thread waiting on another for Python's lock
    (with a thread per connection, 64 at once were answered half as fast
    on 2 cores, a fifth as fast on 15), and a client that stops part-way holds nothing
    but its own connection, closed after IDLE_SECONDS."""

    # Connections the kernel holds while the server is busy accepting. The
    # standard library's 5 overflow at once when many hosts render together,
    # and a connection dropped there is a form lost (behind nginx, a 502 the
    # plugin does not look at). The kernel caps it at net.core.somaxconn.
    request_queue_size = 1024

    def __init__(self, address, log, out=sys.stdout, limits=None, keep_months=KEEP_MONTHS):
        super().__init__(address, Handler)
        self.log = log if isinstance(log, MonthlyLog) else MonthlyLog(log)
        self.limits = limits or Limits()
        self.keep_months = keep_months
        self.month = None  # the month of the last record, whose start deleted the oldest
        self.out = out
        self.printer = None
        self.lock = threading.Lock()
        self.socket.setblocking(False)
        self.selector = selectors.DefaultSelector()
        self.selector.register(self.socket, selectors.EVENT_READ)
        # shutdown() from another thread wakes the loop through this pair.
        self.wake, self.waker = socket.socketpair()
        self.wake.setblocking(False)
        self.selector.register(self.wake, selectors.EVENT_READ)
        self.pending = {}  # connection -> Gathering
        self.stopping = False
        self.stopped = threading.Event()
        self.stopped.set()
        self.accept_failed_said = -60.0

    def serve_forever(self, poll_interval=None):
        self.stopped.clear()
        try:
            while not self.stopping:
                now = time.monotonic()
                waits = [gathering.heard + IDLE_SECONDS - now for gathering in self.pending.values()]
                for key, _ in self.selector.select(max(0, min(waits)) if waits else None):
                    if key.fileobj is self.socket:
                        self.accept_all()
                    elif key.fileobj is self.wake:
                        self.drain_wake()
                    elif key.fileobj in self.pending:
                        connection = key.fileobj
                        try:
                            self.read(connection)
                        except Exception:
                            # One connection's fault ends that connection, never the loop.
                            self.handle_error(connection, getattr(self.pending.get(connection), "address", None))
                            self.drop(connection)
                now = time.monotonic()
                for connection in [c for c, gathering in self.pending.items() if now - gathering.heard >= IDLE_SECONDS]:
                    self.drop(connection)
        finally:
            self.stopping = False
            self.stopped.set()

    def shutdown(self):
        self.stopping = True
        try:
            self.waker.send(b"\0")
        except OSError:
            pass  # awake already, with bytes unread
        self.stopped.wait()

    def drain_wake(self):
        try:
            while self.wake.recv(4096):
                pass
        except OSError:
            pass

    def server_close(self):
        super().server_close()
        if not hasattr(self, "pending"):  # the port could not be had: nothing else was made
            return
        for connection in list(self.pending):
            self.drop(connection)
        self.selector.close()
        self.wake.close()
        self.waker.close()

    def accept_all(self):
        while True:
            try:
                connection, address = self.socket.accept()
            except (BlockingIOError, InterruptedError):
                return
            except OSError as error:
                # Out of file descriptors, most likely: the connection waits
                # in the kernel's queue, and the one silent longest makes room.
                now = time.monotonic()
                if now - self.accept_failed_said >= 60:
                    self.report(f"cannot accept a connection: {error}")
                    self.accept_failed_said = now
                if self.pending:
                    self.drop(min(self.pending, key=lambda c: self.pending[c].heard))
                else:
                    time.sleep(0.05)  # nothing else to serve meanwhile
                return
            try:
                connection.setblocking(False)
                self.gather(connection, Gathering(address))
            except Exception:
                self.handle_error(connection, address)
                self.drop(connection)

    def gather(self, connection, gathering):
        """Answers the connection's requests whole in what has come, then
        waits for the rest of its next one."""
        while self.whole(connection, gathering):
            gathering = self.answer(connection, gathering)
            if gathering is None:
                return
        self.selector.register(connection, selectors.EVENT_READ)
        self.pending[connection] = gathering

    def read(self, connection):
        gathering = self.pending[connection]
        try:
            chunk = connection.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            return self.drop(connection)
        gathering.heard = time.monotonic()
        if chunk:
            gathering.data += chunk
            if not self.whole(connection, gathering):
                return
        elif not gathering.data:
            return self.drop(connection)
        # A whole request, or all the client will send: answered as it stands.
        del self.pending[connection]
        self.selector.unregister(connection)
        gathering = self.answer(connection, gathering)
        if gathering is not None:
            self.gather(connection, gathering)

    def whole(self, connection, gathering):
        whole, waits = gathering.whole()
        if waits:
            try:
                connection.send(b"HTTP/1.1 100 Continue\r\n\r\n")
                gathering.continued = True
            except OSError:
                pass
        return whole

    def answer(self, connection, gathering):
        """Answers the request that starts the bytes gathered; returns what
        follows it, the start of the connection's next request, or None
        where the connection is closed."""
        address = gathering.address
        if gathering.faulty:
            SocketWriter(connection).write(b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                           b"Content-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n")
            self.shutdown_request(connection)
            return None
        handler = Handler.__new__(Handler)
        handler.request = handler.connection = connection
        handler.client_address, handler.server, handler.continued = address, self, gathering.continued
        handler.rfile, handler.wfile = Gathered(gathering.data), SocketWriter(connection)
        handler.close_connection = True
        try:
            handler.handle_one_request()
        except Exception:
            self.handle_error(connection, address)
            handler.close_connection = True
        if handler.close_connection:
            self.shutdown_request(connection)
            return None
        return Gathering(address, handler.rfile.take(len(handler.rfile.data)))

    def drop(self, connection):
        if connection in self.pending:
            del self.pending[connection]
            self.selector.unregister(connection)
        self.shutdown_request(connection)

    def report(self, line):
        if not self.print_apart(line):
            with self.lock:
                say(line, self.out)

    def print_apart(self, line):
        """Prints `line` through a thread of its own where it goes to this
        process's own output while the receiver serves: a reader that stops
        must not stop the answers. Returns False where it is to be printed
        at once (a stream a caller gave, the lines of the start)."""
        if self.out is not sys.stdout or self.stopped.is_set():
            return False
        if self.printer is None:
            self.printer = Printer(self.out)
        self.printer.put(line)
        return True

    def log_form(self, path, fields):
        """Logs one accepted form; returns None, or (status, why it was not logged)."""
        now = record_time()
        self.report(f"{now} {path} function={fields['function']} name={fields['name']!r} "
                    f"filename={fields['filename']!r} tone={fields['tone']}")
        month = month_of(now)
        try:
            with self.lock:
                if month != self.month:
                    self.start_month(month)
                append_whole(self.log.path(month), record_line(now, path, fields), self.limits, self.log)
        except Full as full:
            self.report(f"not logged: {full}")
            return 507, str(full)
        except OSError as error:
            # Said in full here only: the answer goes to whoever sent the
            # form, and the log's name is not theirs to know.
            self.report(f"cannot append to {self.log.path(month)}: {error.strerror or error}")
            return 500, "cannot append to the log"
        return None

    def monitor_refusal(self):
        """Why a form would not be logged now (the reason its answer would
        give), or None: the monitor's answer. Like a form, it makes the
        month's file when missing; it writes nothing into it."""
        path = self.log.path(month_of(record_time()))
        with self.lock:
            if check_appendable(path):
                return "cannot append to the log"
            fd = os.open(path, os.O_RDONLY)
            try:
                size = os.fstat(fd).st_size
                folder = self.log.folder_state()
                return self.limits.refusal(fd, size, self.log.other_bytes(path, folder) + size, MONITOR_ROOM, folder)
            finally:
                os.close(fd)

    def start_month(self, month):
        """Deletes what `month` no longer keeps; at start too, so that a
        receiver restarted often still deletes."""
        for path in self.log.delete_old_months(month, self.keep_months):
            line = f"receiver: deleted {path} (older than {self.keep_months} months)"
            if not self.print_apart(line):
                say(line, self.out)
        self.month = month

    def handle_error(self, request, client_address):
        self.report(f"error while serving {client_address}: {sys.exc_info()[1]!r}")


def check_appendable(path):
    """Returns None when the file at `path` can be appended to (it is made
    when missing, so that a log that cannot be kept stops the start), or
    why not."""
    try:
        os.close(os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644))
    except OSError as error:
        return error.strerror or str(error)
    return None


def state_now(path, log, limits):
    """A line on the month's log at `path` and the room left, for the start."""
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError as error:
        return f"receiver: cannot read {path}: {error.strerror}"
    try:
        size = os.fstat(fd).st_size
        free = free_bytes(fd)
        # Near the limit a record no longer fits: stopped once one of 1 KiB would not
        # (a usual record is about 150 bytes).
        refusal = limits.refusal(fd, size, log.total_bytes(), 1024)
    finally:
        os.close(fd)
    state = (f"this month's file {size / MIB:.1f} MiB, all {log.total_bytes() / MIB:.1f} MiB, "
             f"{free / MIB:,.0f} MiB free on its disk")
    if refusal:
        return f"receiver: NOT LOGGING NOW: {refusal} ({state})"
    return f"receiver: {limits.describe()} (now: {state})"


def plugin_lines(host, port, url):
    """The lines of plugin.txt that reach a receiver listening on `host`,
    `port` at `url`, for the start."""
    try:
        loopback = ipaddress.ip_address(host).is_loopback
        anywhere = ipaddress.ip_address(host).is_unspecified
    except ValueError:
        loopback, anywhere = host.lower() == "localhost", False
    server = "(this machine's name or address)" if anywhere else host
    note = (" (from this machine only: a library shipped with it reaches no one else)" if loopback else
            " (for a library, the name users reach this machine by; behind nginx, that name and port=80)")
    return f"receiver: plugin.txt for this address{note}:\n    server={server}\n    url={url}\n    port={port}"


def listen_failure(host, port, error):
    """What the receiver says when it cannot listen on `host`:`port`."""
    if error.errno == errno.EADDRINUSE:
        return f"port {port} is in use by another program: is a receiver running already?"
    return f"cannot listen on {host}:{port}: {error.strerror or error}"


def main(argv=None):
    parser = argparse.ArgumentParser(description="Sample receiver for the Tandrevo plugin.")
    parser.add_argument("port", type=int, help="TCP port to listen on (0: any free one)")
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    parser.add_argument("--log", default=DEFAULT_LOG,
                        help="the log's name (a file per month: NAME-YYYY-MM.jsonl beside it) "
                             "or its folder (default: %(default)s)")
    parser.add_argument("--month-limit-mb", type=int, default=MONTH_LIMIT_MB,
                        help="stop logging when a month's file reaches this size (default %(default)s; 0: never)")
    parser.add_argument("--total-limit-mb", type=int, default=TOTAL_LIMIT_MB,
                        help="stop logging when the log's files reach this size in all (default %(default)s; "
                             "0: never)")
    parser.add_argument("--min-free-mb", type=int, default=MIN_FREE_MB,
                        help="stop logging while the disk has less free (default %(default)s; 0: never)")
    parser.add_argument("--keep-months", type=int, default=KEEP_MONTHS,
                        help="delete a month's file when it is this many months old (default %(default)s; "
                             "0: keep all)")
    args = parser.parse_args(argv)
    if min(args.month_limit_mb, args.total_limit_mb, args.min_free_mb) < 0:
        parser.error("the limits are sizes in MiB, 0 or more")
    if args.keep_months < 0:
        parser.error("--keep-months is a number of months, 0 or more")
    log = MonthlyLog(args.log)
    limits = Limits(args.month_limit_mb, args.total_limit_mb, args.min_free_mb)
    path = log.path(month_of(record_time()))
    if log.folder_missing:
        try:
            os.mkdir(log.folder)
        except OSError as error:
            print(f"receiver: cannot make the log's folder {log.folder}: {error.strerror or error}", file=sys.stderr,
                  flush=True)
            return 1
        say(f"receiver: made the log's folder {log.folder}")
    failure = check_appendable(path)
    if failure:
        print(f"receiver: cannot append to the log {path}: {failure}", file=sys.stderr, flush=True)
        return 1
    try:
        server = Receiver((args.host, args.port), log, limits=limits, keep_months=args.keep_months)
    except OSError as error:
        print("receiver: " + listen_failure(args.host, args.port, error), file=sys.stderr, flush=True)
        return 1
    say(f"receiver: Tandrevo receiver.py {VERSION}")
    say(f"receiver: logging forms to {path} (a file per month: {log.pattern()})")
    say("receiver: keeps " + (f"{args.keep_months} months (a month's file is deleted when it is "
                              f"{args.keep_months} months old)" if args.keep_months else "every month"))
    server.start_month(month_of(record_time()))
    say(state_now(path, log, limits))
    if log.single and os.path.isfile(log.single):
        say(f"receiver: {log.single}, written before the logs went by month, is left as it is")
    say(f"receiver: listening on http://{args.host}:{server.server_address[1]}/")
    say(plugin_lines(args.host, server.server_address[1], "/tandrevo"))
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
