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
A head (request line and headers) over 16 KiB gets 431; a connection
silent for 10 s, or whose request is not whole 30 s after its first byte,
is closed.

Python 3.7 or later, its standard library alone.
"""
import argparse
import asyncio
import collections
import datetime
import email.utils
import errno
import http
import ipaddress
import json
import os
import re
import socket
import sys
import threading
import time

# The release's version, written in when the zip is made; "source" where
# the script runs from the source tree.
VERSION = "source"
MAX_BODY = 64 * 1024
FIELDS = ("function", "name", "filename", "tone")
FUNCTIONS = ("getfrqdata", "getpcmdata")
HEX = "0123456789abcdefABCDEF"
# Everything a form-urlencoded body can hold; the other receivers allow the same.
FORM_BYTES = re.compile(rb"[A-Za-z0-9%+=&._~*-]*")
DEFAULT_LOG = "tandrevo-log.jsonl"
# What it logs is for the receiver's own user alone, whatever the folder
# above lets others see: the files it makes and the folder it makes for them.
LOG_MODE = 0o600
FOLDER_MODE = 0o700
# A connection silent this long, part-way through a request or between
# two, is closed; so is one whose request is not whole this long after its
# first byte, however it trickles.
IDLE_SECONDS = 10
REQUEST_SECONDS = 30
# The longest head (request line, header lines and the blank line after
# them), as Node.js takes for receiver.js: a longer one is answered 431. With
# the body limit, it bounds what any client can make the receiver hold.
HEAD_LIMIT = 16 * 1024
# The limit leaves twice the month of a library in heavy use (the
# receivers guide's figures, measured in its test). The floor leaves the
# rest of the machine (a site, its database, mail) room to go on when forms
# pour in.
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
    fd = os.open(path, os.O_RDWR | os.O_APPEND | os.O_CREAT, LOG_MODE)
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
        matches = [(named.match(name), name) for name in names]
        return sorted((m.group(1), os.path.join(self.folder, name)) for m, name in matches if m)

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


# A head as every receiver reads it (Node.js's parser does so for
# receiver.js): header lines of a token, a colon and a value of visible
# characters, spaces and tabs, every line ended by CR LF.
HEADER_LINE = re.compile(rb"[!#$%&'*+\-.^_`|~0-9A-Za-z]+:[\t\x20-\x7e\x80-\xff]*")
REQUEST_LINE = re.compile(rb"([!#$%&'*+\-.^_`|~0-9A-Za-z]+) ([\x21-\x7e\x80-\xff]+) HTTP/([0-9])\.([0-9])")
# A line end that is not CR LF: an LF alone, or a CR followed by anything
# but LF (a CR last in what has come is not known yet).
BAD_LINE_END = re.compile(rb"(?<!\r)\n|\r(?=[^\n])")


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


class Request:
    """A request's head as read: its method, target and version, and its
    headers as {lower-case name: [values, stripped]}."""

    __slots__ = ("method", "target", "version", "headers")

    def __init__(self, method, target, version, headers):
        self.method, self.target, self.version, self.headers = method, target, version, headers

    def path(self):
        """The path as the client sent it, UTF-8 decoded; a byte that is not
        UTF-8 becomes U+FFFD, as the other receivers log it."""
        return self.target.decode("utf-8", "replace")

    def keeps_connection(self):
        """Whether the client asked to keep the connection: HTTP/1.1 unless
        it says close, HTTP/1.0 only when it says keep-alive."""
        said = {token.strip().lower() for value in self.headers.get(b"connection", ()) for token in value.split(b",")}
        if b"close" in said:
            return False
        return self.version >= (1, 1) or b"keep-alive" in said


def read_head(head):
    """The Request `head` (bytes up to and with its blank line) holds, or
    the status it is refused with (400, or 505 for an HTTP other than 1.x)."""
    if head_fault(head):
        return 400
    lines = head[:-4].split(b"\r\n")
    line = REQUEST_LINE.fullmatch(lines[0])
    if not line:
        return 400
    version = (int(line.group(3)), int(line.group(4)))
    if version[0] != 1:
        return 505
    headers = {}
    for header in lines[1:]:
        name, _, value = header.partition(b":")
        headers.setdefault(name.lower(), []).append(value.strip(b" \t"))
    return Request(line.group(1).decode("ascii"), line.group(2), version, headers)


def body_length(request):
    """How many bytes of body follow the head of the POST `request`, or why
    none are read: (length, None) or (None, (status, reason)). A body this
    receiver cannot measure stays unread: the connection goes with the
    answer, or its bytes would be read as a request."""
    lengths = request.headers.get(b"content-length", [])
    if b"transfer-encoding" in request.headers or not lengths:
        return None, (411, "a Content-Length is required")
    if len(lengths) > 1 or not lengths[0].isdigit():  # bytes: ASCII digits only
        return None, (400, "bad Content-Length")
    # More digits than MAX_BODY has are over it all the same: Python turns
    # no string of thousands of digits into a number.
    length = int(lengths[0]) if len(lengths[0]) <= len(str(MAX_BODY)) else MAX_BODY + 1
    if length > MAX_BODY:
        return None, (413, f"body over {MAX_BODY} bytes")
    return length, None


def answer_bytes(status, payload=b"", headers=(), head_only=False):
    """An answer as sent: the status line, the headers every answer has,
    `headers` ((name, value) pairs) and the payload (none to HEAD)."""
    lines = [f"HTTP/1.1 {status} {http.HTTPStatus(status).phrase}", SERVER_HEADER, "Date: " + http_date(),
             "Content-Type: text/plain; charset=utf-8", f"Content-Length: {len(payload)}", "Cache-Control: no-store"]
    lines += [f"{name}: {value}" for name, value in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + (b"" if head_only else payload)


SERVER_HEADER = f"Server: TandrevoReceiver/{VERSION} (receiver.py)"
_date = (None, "")  # (the second, the Date header's text for it)


def http_date():
    now = int(time.time())
    global _date
    if _date[0] != now:
        _date = (now, email.utils.formatdate(now, usegmt=True))
    return _date[1]


def refusal(reason):
    return ("X-Tandrevo", header_text("not logged: " + reason))


class Connection(asyncio.Protocol):
    """One client's connection. Its bytes gather until a whole request is
    there, which is answered at once; requests sent ahead of their answers
    wait in the order they came. While the client does not read its
    answers, the connection reads nothing more from it (the kernel then
    stops the client), so that no answer is ever dropped and what waits
    stays bounded. A connection silent for IDLE_SECONDS, or whose request
    takes REQUEST_SECONDS from its first byte, is closed; a head over
    HEAD_LIMIT bytes is answered 431."""

    __slots__ = ("receiver", "transport", "data", "scanned", "request", "body_wanted", "continued",
                 "heard", "begun", "timer", "due", "writing_paused", "ended", "closed", "lost")

    def __init__(self, receiver):
        self.receiver = receiver
        self.transport = None
        self.data = bytearray()
        self.scanned = 0  # how far the head has been looked through for its end and its line ends
        self.request = None  # the request whose head has come and whose body is awaited
        self.body_wanted = 0
        self.continued = False  # whether "100 Continue" was sent for it
        self.heard = self.begun = None  # when bytes last came; when the request in progress began
        self.timer = None
        self.due = None  # when the timer looks again
        self.writing_paused = False
        self.ended = False  # the client has sent all it will
        self.closed = False  # no more requests are read: the last answer is on its way
        self.lost = False

    def connection_made(self, transport):
        self.transport = transport
        self.receiver.connections.add(self)
        self.heard = self.receiver.loop.time()
        self.look_at(self.heard + self.receiver.idle_seconds)

    def connection_lost(self, error):
        self.closed = self.lost = True
        self.receiver.connections.discard(self)
        if self.timer is not None:
            self.timer.cancel()
        self.data = bytearray()

    def data_received(self, chunk):
        self.heard = self.receiver.loop.time()
        self.data += chunk
        self.serve()

    def eof_received(self):
        self.ended = True
        self.serve()
        return True  # the answers still to send go out before the connection is closed

    def pause_writing(self):
        self.writing_paused = True
        self.transport.pause_reading()

    def resume_writing(self):
        self.writing_paused = False
        self.heard = self.receiver.loop.time()  # a client that reads is not silent
        if not self.closed:
            self.transport.resume_reading()
            self.receiver.loop.call_soon(self.resume_serving)

    def resume_serving(self):
        if not self.closed and not self.writing_paused:
            self.serve()

    def check_time(self):
        """Closes the connection once it has been silent IDLE_SECONDS, or
        its request has taken REQUEST_SECONDS; otherwise looks again then.
        A closed connection whose client does not take its last answer
        goes when it has been silent as long."""
        if self.lost:
            return
        now = self.receiver.loop.time()
        due = self.heard + self.receiver.idle_seconds
        if self.begun is not None and not self.writing_paused and not self.closed:
            due = min(due, self.begun + self.receiver.request_seconds)
        if now >= due:
            self.close(abort=True)
        else:
            self.look_at(due)

    def look_at(self, due):
        if self.timer is not None:
            self.timer.cancel()
        self.due = due
        self.timer = self.receiver.loop.call_at(due, self.check_time)

    def close(self, abort=False):
        if abort and not self.lost:
            self.transport.abort()
        elif not self.closed:
            self.transport.close()
        self.closed = True
        # Let go now, not when the loop next says the connection is lost: a
        # turn of the loop may read from thousands of them first.
        self.data = bytearray()

    def send(self, answer, close=False):
        self.transport.write(answer)
        if close:
            self.close()

    def serve(self):
        """Answers every whole request that has come, in order, while the
        client takes the answers; at its end, what is left."""
        try:
            while not self.closed and not self.writing_paused and self.next():
                pass
            if self.ended and not self.closed and not self.writing_paused:
                self.answer_the_rest()
        except Exception:
            # One connection's fault ends that connection, never the loop.
            self.receiver.handle_error(self.transport.get_extra_info("peername"))
            self.close(abort=True)

    def next(self):
        """Answers the request at the start of the bytes if it is whole;
        returns whether one was answered."""
        if self.request is None:
            if self.begun is None and self.data:
                # Empty lines before a request count towards its time too:
                # a client sending nothing else is let go all the same.
                self.begun = self.receiver.loop.time()
                if self.begun + self.receiver.request_seconds < self.due:
                    self.look_at(self.begun + self.receiver.request_seconds)
            # Empty lines before the request line are passed over, as RFC 9112 asks.
            while self.data.startswith(b"\r\n"):
                del self.data[:2]
                self.scanned = max(0, self.scanned - 2)
            if not self.data:
                return False
            limit = HEAD_LIMIT
            looked = min(len(self.data), limit)
            end = self.data.find(b"\r\n\r\n", max(0, self.scanned - 3), looked)
            stop = looked if end < 0 else end + 4
            if BAD_LINE_END.search(self.data, max(0, self.scanned - 1), stop):
                # Refused as soon as seen: the same bytes are refused however they come.
                self.send(answer_bytes(400, headers=[("Connection", "close")]), close=True)
                return False
            if end < 0:
                self.scanned = looked
                if len(self.data) >= limit:
                    self.send(answer_bytes(431, headers=[("Connection", "close")]), close=True)
                return False
            head = bytes(self.data[:stop])
            del self.data[:stop]
            self.scanned = 0
            request = read_head(head)
            if not isinstance(request, Request):
                self.send(answer_bytes(request, headers=[("Connection", "close")]), close=True)
                return False
            if request.method != "POST":
                self.answer_other(request)
                return False
            length, refused = body_length(request)
            if refused:
                self.send(answer_bytes(refused[0], headers=[refusal(refused[1]), ("Connection", "close")]),
                          close=True)
                return False
            self.request, self.body_wanted, self.continued = request, length, False
        if len(self.data) < self.body_wanted:
            if (not self.continued and self.request.version >= (1, 1) and
                    [value.lower() for value in self.request.headers.get(b"expect", [])] == [b"100-continue"]):
                self.continued = True
                self.transport.write(b"HTTP/1.1 100 Continue\r\n\r\n")
            return False
        body = bytes(self.data[:self.body_wanted])
        del self.data[:self.body_wanted]
        request, self.request, self.begun = self.request, None, None
        self.answer_form(request, body)
        return True

    def answer_the_rest(self):
        """What the client left when it ended its side: a request cut short
        is refused, as its bytes may still read as another form."""
        if self.request is not None:
            self.send(answer_bytes(400, headers=[refusal("body shorter than its Content-Length"),
                                                 ("Connection", "close")]), close=True)
        elif self.data.strip(b"\r\n"):
            self.send(answer_bytes(400, headers=[("Connection", "close")]), close=True)
        else:
            self.close()

    def answer_form(self, request, body):
        keep = request.keeps_connection()
        if request.version < (1, 1):
            # An HTTP/1.0 client that asked to keep the connection waits for
            # it to close unless told it is kept; one that did not expects the close.
            ending = [("Connection", "keep-alive")] if keep else []
        else:
            ending = [] if keep else [("Connection", "close")]
        try:
            fields = parse_form(body)
        except BadForm as error:
            self.receiver.report(f"rejected {request.path()}: {error}")
            return self.send(answer_bytes(400, headers=[refusal(str(error))] + ending), close=not keep)
        failure = self.receiver.log_form(request.path(), fields)
        if failure:
            return self.send(answer_bytes(failure[0], headers=[refusal(failure[1])] + ending), close=not keep)
        self.send(answer_bytes(200, headers=[("X-Tandrevo", "logged")] + ending), close=not keep)

    def answer_other(self, request):
        """Any method but POST. Its body, if any, is not read: the
        connection goes with the answer, or that body would be read as the
        next request."""
        head_only = request.method == "HEAD"
        if request.method in ("GET", "HEAD") and request.target.partition(b"?")[2] == MONITOR_QUERY.encode():
            refused = self.receiver.monitor_refusal()
            said = "OK" if refused is None else "NOT OK: " + refused
            self.send(answer_bytes(200 if refused is None else 503, (said + "\n").encode(),
                                   [("X-Tandrevo", header_text("monitor: " + said)), ("Connection", "close")],
                                   head_only), close=True)
        else:
            self.send(answer_bytes(405, "send the plugin's form by POST\n".encode(),
                                   [("Allow", "POST"), ("Connection", "close")], head_only), close=True)


class Receiver:
    """Serves in one thread, on asyncio's loop: each connection's bytes are
    read as they come and a whole request answered at once. The forms are
    answered one after another with no thread waiting on another for
    Python's lock (with a thread per connection, 64 at once were answered
    half as fast on 2 cores, a fifth as fast on 15). The port is taken when
    it is made; serve_forever() serves until shutdown() from another
    thread."""

    # Connections the kernel holds while the receiver is busy. Python's
    # usual 100 overflow when many hosts render together, and a connection
    # dropped there is a form lost (behind nginx, a 502 the plugin does not
    # look at). The kernel caps it at net.core.somaxconn.
    request_queue_size = 1024
    idle_seconds = IDLE_SECONDS
    request_seconds = REQUEST_SECONDS

    def __init__(self, address, log, out=sys.stdout, limits=None, keep_months=KEEP_MONTHS):
        self.log = log if isinstance(log, MonthlyLog) else MonthlyLog(log)
        self.limits = limits or Limits()
        self.keep_months = keep_months
        self.month = None  # the month of the last record, whose start deleted the oldest
        self.out = out
        self.printer = None
        self.lock = threading.Lock()  # the log's writer: one at a time
        self.connections = set()
        self.loop = None
        self.state = threading.Lock()  # guards loop and stopping between serve_forever() and shutdown()
        self.stopping = False
        self.stopped = threading.Event()
        self.stopped.set()
        self.accept_failed_said = None
        self.socket = socket.socket(socket.AF_INET6 if ":" in address[0] else socket.AF_INET, socket.SOCK_STREAM)
        try:
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.socket.bind(address)
            self.socket.listen(self.request_queue_size)
            self.socket.setblocking(False)
        except OSError:
            self.socket.close()
            raise
        self.server_address = self.socket.getsockname()

    def serve_forever(self):
        with self.state:
            if self.stopping:  # shut down before it started
                self.stopping = False
                return
            self.loop = asyncio.new_event_loop()
            self.stopped.clear()
        loop = self.loop
        try:
            loop.set_exception_handler(self.loop_fault)
            server = loop.run_until_complete(loop.create_server(lambda: Connection(self), sock=self.socket,
                                                                backlog=self.request_queue_size))
            try:
                loop.run_forever()
            finally:
                server.close()
                for connection in list(self.connections):
                    connection.close(abort=True)
                loop.run_until_complete(asyncio.sleep(0))  # the connections' ends, said to them
        finally:
            with self.state:
                self.loop, self.stopping = None, False
            loop.close()
            self.stopped.set()

    def shutdown(self):
        with self.state:
            self.stopping = True
            if self.loop is not None:
                self.loop.call_soon_threadsafe(self.loop.stop)
        self.stopped.wait()

    def server_close(self):
        self.socket.close()

    def loop_fault(self, loop, context):
        """What asyncio's loop could not do. Out of file descriptors, most
        likely, when it cannot accept: the connection waits in the kernel's
        queue (asyncio tries again in a second), said once a minute, and the
        connection silent longest makes room."""
        error = context.get("exception")
        if isinstance(error, OSError) and "accept" in context.get("message", ""):
            now = loop.time()
            if self.accept_failed_said is None or now - self.accept_failed_said >= 60:
                self.report(f"cannot accept a connection: {error}")
                self.accept_failed_said = now
            if self.connections:
                min(self.connections, key=lambda c: c.heard).close(abort=True)
            return
        self.report(f"receiver: {context.get('message')}: {error!r}")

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

    def handle_error(self, client_address):
        self.report(f"error while serving {client_address}: {sys.exc_info()[1]!r}")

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


def check_appendable(path):
    """Returns None when the file at `path` can be appended to (it is made
    when missing, so that a log that cannot be kept stops the start), or
    why not."""
    try:
        os.close(os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, LOG_MODE))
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
            os.mkdir(log.folder, FOLDER_MODE)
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
