"""What every receiver answers, and logs, for one request: one table run
against receive.php, receiver.js, receiver.py and tandrevo-receiver.exe on
each server they are deployed on; and, for the stand-alone ones, where the
log goes for what --log names (LOG_NAMES). A row is a whole request as bytes on the wire (PATH stands for
the receiver's address), the status it must get, the exact X-Tandrevo value
(None: no such header) and the exact log line it adds (None: nothing is
logged; TIME stands for the record's time, checked by its shape).

Where the server in front answers before any receiver can (a front that
refuses a malformed request, or one that turns a chunked body into one with
a length), the shape's row in SHAPES says so, with the other facts of each
shape that decide what a test expects of it or runs on it."""
import collections
import re
import socket

TIME = re.compile(rb"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")
FORM = b"application/x-www-form-urlencoded"
# The longest body a receiver reads (413 beyond it), and what it says of a
# longer one; nginx in front takes as much (NGINX_LOCATION).
MAX_BODY = 64 * 1024
BODY_OVER_LIMIT = "body over %d bytes" % MAX_BODY


def post(body, length=None, headers=b"", sent=None):
    """A POST of `body` to PATH; `length`: the Content-Length header's value
    (default: the body's length; b"": none at all); `sent`: the bytes that
    really follow the head (default: the body)."""
    if length is None:
        length = b"%d" % len(body)
    head = b"POST PATH HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + FORM + b"\r\n" + headers
    if length != b"":
        head += b"Content-Length: " + length + b"\r\n"
    return head + b"\r\n" + (body if sent is None else sent)


def line(function, name, filename, tone, path=b"PATH"):
    """The log line of an accepted form: the fields as JSON strings (bytes,
    already escaped) and the tone as a number."""
    return (b'{"time":"TIME","path":"' + path + b'","function":"' + function + b'","name":"' + name
            + b'","filename":"' + filename + b'","tone":' + tone + b"}\n")


# The storage side, as data: the bounds every receiver keeps its log
# within by default and how long it keeps a month's file; the reasons it
# gives (with 507) for a form a bound refuses, each with the bound's
# number in place of {}, and (with 500) for an append that failed.
DEFAULTS = {"month_limit_mb": 1024, "total_limit_mb": 2048, "min_free_mb": 256, "keep_months": 12}
LIMIT_REASONS = {
    "month_limit_mb": "this month's log has reached its limit of {} MiB",
    "total_limit_mb": "the log's files have reached their limit of {} MiB in all",
    "min_free_mb": "less than {} MiB free on the log's disk",
}
APPEND_FAILED = "cannot append to the log"
# The keys of a record, in the order every receiver writes them.
KEYS = ("time", "path", "function", "name", "filename", "tone")

LOGGED = "logged"
GOOD = b"function=getfrqdata&name=Sample+Voice&filename=a+i.wav&tone=60"


def refused(reason):
    return "not logged: " + reason


def long_form(size):
    """A form of the plugin's fields, `size` bytes long (at least its
    fields' own), its name making up the rest."""
    fields = b"function=getfrqdata&name=&filename=b&tone=1"
    return fields.replace(b"name=", b"name=" + b"a" * (size - len(fields)), 1)


# (what, request, status, X-Tandrevo, log line)
CASES = [
    # The plugin's own forms and the field values a receiver must keep exactly.
    ("a form as the plugin sends it", post(GOOD), 200, LOGGED,
     line(b"getfrqdata", b"Sample Voice", b"a i.wav", b"60")),
    ("Japanese text, percent-escaped UTF-8",
     post(b"function=getpcmdata&name=%E9%9F%B3%E5%A3%B0&filename=%E3%81%82.wav&tone=-1"), 200, LOGGED,
     line(b"getpcmdata", "音声".encode(), "あ.wav".encode(), b"-1")),
    ("the form's own separators inside values",
     post(b"function=getpcmdata&name=%E8%A1%A8%E7%A4%BA&filename=%E3%81%82%26%3D%2B%25.wav&tone=-2147483648"),
     200, LOGGED, line(b"getpcmdata", "表示".encode(), "あ&=+%.wav".encode(), b"-2147483648")),
    ("empty values", post(b"function=getpcmdata&name=&filename=&tone=0"), 200, LOGGED,
     line(b"getpcmdata", b"", b"", b"0")),
    ("escapes in either case, unreserved characters as they are",
     post(b"function=getpcmdata&name=%2a%2B&filename=~-._&tone=7"), 200, LOGGED,
     line(b"getpcmdata", b"*+", b"~-._", b"7")),
    ("fields in another order; the line keeps its own",
     post(b"tone=2147483647&filename=b&name=a&function=getfrqdata"), 200, LOGGED,
     line(b"getfrqdata", b"a", b"b", b"2147483647")),
    ("an escaped field name", post(b"%66unction=getfrqdata&name=a&filename=b&tone=1"), 200, LOGGED,
     line(b"getfrqdata", b"a", b"b", b"1")),
    ("a Windows path with backslashes and a slash",
     post(b"function=getfrqdata&name=a%2Fb&filename=C%3A%5Cvoice%5C%E3%81%82.wav&tone=1"), 200, LOGGED,
     line(b"getfrqdata", b"a/b", "C:\\\\voice\\\\あ.wav".encode(), b"1")),
    ("quotes and control characters are escaped, the rest is kept as UTF-8",
     post(b"function=getfrqdata&name=%22q%22%0A%09%0D%08%0C%01%1F%7F&filename=%E2%80%A8%E2%80%A9%F0%9F%8E%B5"
          b"&tone=1"), 200, LOGGED,
     line(b"getfrqdata", b'\\"q\\"\\n\\t\\r\\b\\f\\u0001\\u001f\x7f', "\u2028\u2029\U0001F3B5".encode(), b"1")),
    ("a tone with leading zeros, and minus zero", post(b"function=getfrqdata&name=a&filename=b&tone=-007"),
     200, LOGGED, line(b"getfrqdata", b"a", b"b", b"-7")),
    ("minus zero is zero", post(b"function=getfrqdata&name=a&filename=b&tone=-0"), 200, LOGGED,
     line(b"getfrqdata", b"a", b"b", b"0")),

    # Bodies that are not the plugin's form: 400 and the reason.
    ("an empty body", post(b""), 400, refused('field without "="'), None),
    ("a field without '='", post(b"function"), 400, refused('field without "="'), None),
    ("a trailing '&'", post(GOOD + b"&"), 400, refused('field without "="'), None),
    ("a missing field", post(b"function=getfrqdata&name=a&filename=b"), 400, refused("missing field: tone"), None),
    ("missing fields are named in order", post(b"tone=1"), 400, refused("missing field: function"), None),
    ("an unknown field", post(GOOD + b"&volume=3"), 400, refused("unknown field"), None),
    ("an unknown field is refused before its value is decoded",
     post(b"foo=%ZZ&function=getfrqdata&name=a&filename=b&tone=1"), 400, refused("unknown field"), None),
    ("a field given twice", post(b"function=getfrqdata&name=a&name=b&filename=b&tone=1"), 400,
     refused("field given twice: name"), None),
    ("an unknown function", post(b"function=format&name=a&filename=b&tone=1"), 400, refused("unknown function"),
     None),
    ("a function in capitals", post(b"function=GETFRQDATA&name=a&filename=b&tone=1"), 400,
     refused("unknown function"), None),
    ("a percent escape with a letter beyond F", post(b"function=getfrqdata&name=%G1&filename=b&tone=1"), 400,
     refused("bad percent escape"), None),
    ("a percent escape cut short", post(b"function=getfrqdata&name=a&filename=b&tone=1%4"), 400,
     refused("bad percent escape"), None),
    ("a percent escape in a field's name", post(b"function=getfrqdata&na%ZZme=a&filename=b&tone=1"), 400,
     refused("bad percent escape"), None),
    ("a UTF-8 sequence cut short", post(b"function=getfrqdata&name=%E9%9F&filename=b&tone=1"), 400,
     refused("not UTF-8"), None),
    ("a UTF-16 surrogate in UTF-8", post(b"function=getfrqdata&name=%ED%A0%80&filename=b&tone=1"), 400,
     refused("not UTF-8"), None),
    ("an overlong UTF-8 sequence", post(b"function=getfrqdata&name=%C0%AF&filename=b&tone=1"), 400,
     refused("not UTF-8"), None),
    ("a byte beyond ASCII unescaped", post("function=getfrqdata&name=\u00e9&filename=b&tone=1".encode()), 400,
     refused("body holds bytes that a form-urlencoded body never has"), None),
    ("characters a form escapes", post(b'function=getfrqdata&name=a b"<x>&filename=b&tone=1'), 400,
     refused("body holds bytes that a form-urlencoded body never has"), None),
]
TONES = [b"1_0", b"1.5", b"+5", b"%2B5", b"+1", b"", b"2147483648", b"-2147483649", b"99999999999", b"0x10"]
CASES += [("tone=" + tone.decode(), post(b"function=getfrqdata&name=a&filename=b&tone=" + tone), 400,
           refused("tone is not a 32-bit whole number"), None) for tone in TONES]
CASES += [
    # Bodies and lengths that do not agree.
    ("a body of the limit exactly", post(long_form(MAX_BODY)), 200, LOGGED,
     line(b"getfrqdata", b"a" * (MAX_BODY - len(long_form(0))), b"b", b"1")),
    ("a body a byte over the limit", post(long_form(MAX_BODY + 1)), 413, refused(BODY_OVER_LIMIT), None),
    ("no Content-Length", post(b"", length=b""), 411, refused("a Content-Length is required"), None),
    ("a chunked body", post(b"", length=b"", headers=b"Transfer-Encoding: chunked\r\n",
                            sent=b"%x\r\n%s\r\n0\r\n\r\n" % (len(GOOD), GOOD)),
     411, refused("a Content-Length is required"), None),
    ("a body cut off after its announced length was sent in part",
     post(b"function=getfrqdata&name=a&filename=b&tone=12345", sent=b"function=getfrqdata&name=a&filename=b&tone=1"),
     400, refused("body shorter than its Content-Length"), None),
    ("a negative Content-Length", post(GOOD, length=b"-1"), 400, refused("bad Content-Length"), None),
    ("a Content-Length with a sign", post(GOOD, length=b"+%d" % len(GOOD)), 400, refused("bad Content-Length"),
     None),
    ("a Content-Length with an underscore", post(b"", length=b"0_0"), 400, refused("bad Content-Length"), None),
    ("two Content-Lengths that differ", post(GOOD, headers=b"Content-Length: 3\r\n"), 400,
     refused("bad Content-Length"), None),
]
# Every method but POST: 405, and the method the receiver takes.
METHODS = [b"GET", b"HEAD", b"PUT", b"DELETE", b"OPTIONS", b"PATCH"]
CASES += [(method.decode(), method + b" PATH HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", 405, None, None)
          for method in METHODS]

# The request line's path is logged as sent, UTF-8 decoded: each byte that
# is not part of a UTF-8 sequence becomes one U+FFFD (as browsers and
# Python decode it).
RAW_PATH_CASE = ("a path with bytes beyond ASCII",
                 post(GOOD).replace(b"PATH", b"PATH?t=\xc3\xa9\xff\xed\xa0\x80%41", 1), 200, LOGGED,
                 line(b"getfrqdata", b"Sample Voice", b"a i.wav", b"60",
                      path="PATH?t=\u00e9\ufffd\ufffd\ufffd\ufffd%41".encode()))
CASES.append(RAW_PATH_CASE)

# The location block the receivers guides give nginx in front of a
# stand-alone receiver (BACKEND: where it listens), and the interop tests
# run: it passes on bodies up to the receivers' own limit and refuses a
# longer one itself (413, no X-Tandrevo).
NGINX_LOCATION = """location = /tandrevo {
    proxy_pass http://BACKEND;
    proxy_http_version 1.1;
    proxy_set_header Host $host;
    proxy_set_header X-Forwarded-For $remote_addr;
    client_max_body_size %dk;
}""" % (MAX_BODY // 1024)
assert MAX_BODY % 1024 == 0, "nginx's k is 1024 bytes"

# The head, read alike by every receiver that reads its own (and Node.js in
# front of PHP), as Node.js's parser reads it (RFC 9112 lets a server
# either refuse these or read them; the receivers all refuse): lines end
# in CR LF alone; a header line is a name of token characters, a colon and
# a value of visible characters, spaces and tabs; a line led by white space
# (folded onto the one before), white space before the colon, a control
# character or a lone CR, and a length both by Content-Length and chunked,
# get 400 with no X-Tandrevo and the connection closed, nothing logged.
# Bytes beyond ASCII and tabs in a value are taken, and empty lines before
# the request line are passed over.
HEAD_REFUSED = (400, None, None)
HEAD_LIMIT = 16 * 1024
GOOD_LINE = line(b"getfrqdata", b"Sample Voice", b"a i.wav", b"60")
HEAD_CASES = [
    ("a header line led by a space", post(GOOD).replace(b"\r\nHost:", b"\r\n Host: x\r\nHost:", 1)) + HEAD_REFUSED,
    ("a header folded onto a second line", post(GOOD, headers=b"X-A: a\r\n b\r\n")) + HEAD_REFUSED,
    ("a header folded with a tab", post(GOOD, headers=b"X-A: a\r\n\tb\r\n")) + HEAD_REFUSED,
    ("a control character in a header's value", post(GOOD, headers=b"X-A: a\x01b\r\n")) + HEAD_REFUSED,
    ("a NUL in a header's value", post(GOOD, headers=b"X-A: a\x00b\r\n")) + HEAD_REFUSED,
    ("DEL in a header's value", post(GOOD, headers=b"X-A: a\x7fb\r\n")) + HEAD_REFUSED,
    ("a lone CR in a header's value", post(GOOD, headers=b"X-A: a\rb\r\n")) + HEAD_REFUSED,
    ("white space between a header's name and its colon", post(GOOD, headers=b"X-A : b\r\n")) + HEAD_REFUSED,
    ("a header line without a colon", post(GOOD, headers=b"X-A b\r\n")) + HEAD_REFUSED,
    ("a header's name with a character no name has", post(GOOD, headers=b"X(A): b\r\n")) + HEAD_REFUSED,
    ("a length both by Content-Length and chunked",
     post(GOOD, headers=b"Transfer-Encoding: chunked\r\n", sent=b"%x\r\n%s\r\n0\r\n\r\n" % (len(GOOD), GOOD)))
    + HEAD_REFUSED,
    ("lines ended by LF alone", post(GOOD).replace(b"\r\n", b"\n")) + HEAD_REFUSED,
    ("a lone CR in the request line", post(GOOD).replace(b"POST ", b"POST\r", 1)) + HEAD_REFUSED,
    ("bytes beyond ASCII in a header's value", post(GOOD, headers="X-A: あ\r\n".encode()), 200, LOGGED,
     GOOD_LINE),
    ("a tab in a header's value", post(GOOD, headers=b"X-A: a\tb\r\n"), 200, LOGGED, GOOD_LINE),
    ("an empty line before the request line", b"\r\n" + post(GOOD), 200, LOGGED, GOOD_LINE),
    ("a version with a leading zero", post(GOOD).replace(b"HTTP/1.1", b"HTTP/01.1", 1)) + HEAD_REFUSED,
    ("a control character in the request line's path", post(GOOD).replace(b"PATH", b"PATH\x1f", 1))
    + HEAD_REFUSED,
    # What a client can make a receiver hold is bounded: a head (the request
    # line and header lines) over 16 KiB, Node.js's limit, gets 431 with no
    # X-Tandrevo and the connection closed.
    ("a head over 16 KiB", post(GOOD, headers=b"X-A: " + b"a" * HEAD_LIMIT + b"\r\n"), 431, None, None),
    ("a head of 15 KiB", post(GOOD, headers=b"X-A: " + b"a" * (HEAD_LIMIT - 1024) + b"\r\n"), 200, LOGGED,
     GOOD_LINE),
]
# The servers that read the head themselves: a receiver's own, and Node.js's.
READS_ITS_OWN_HEAD = ("Node.js", "Python", "tandrevo-receiver.exe")

# Where the server in front answers a row itself, as it does on a shape (the
# `front` of its row in SHAPES below): {what: (status, X-Tandrevo, log
# line)}; a status None: the
# connection closed without an answer. Apache, nginx and Node.js refuse a
# malformed length before a receiver runs, PHP's built-in server closes on
# it; nginx and PHP-FPM behind Apache turn a chunked body into one with a
# length; a body cut short is refused by Apache and dropped by nginx and
# PHP's built-in server before PHP or Python sees it; Node.js refuses bytes
# beyond ASCII in the request line, PHP's built-in server closes on them;
# nginx in front of Python refuses a large body at the guide's
# client_max_body_size. mod_fcgid also dechunks, gives PHP a POST without a
# length as an empty body, and answers a body cut short with 500.
BAD_LENGTHS = ["a negative Content-Length", "a Content-Length with a sign", "a Content-Length with an underscore",
               "two Content-Lengths that differ"]
CUT = "a body cut off after its announced length was sent in part"
SERVER_400 = {what: (400, None, None) for what in BAD_LENGTHS}
DECHUNKED = {"a chunked body": (200, LOGGED, CASES[0][4])}
NO_ANSWER = (None, None, None)
class Shape(collections.namedtuple("Shape", "receiver server runtime owner keeps_connections answered_by_a_file "
                                            "clock_movable front reads_pieces", defaults=(True,))):
    """What a test must know of one shape a receiver is deployed on.

    receiver: the receiver that runs ("receive.php", "receiver.js",
      "receiver.py", "tandrevo-receiver.exe");
    server: the server that takes the connection ("Apache httpd" and
      "nginx" stop a request line at 8 KiB);
    runtime: what runs it and appends to the log;
    owner: who owns the files it writes: "web server" (the server's user),
      "site" (a user of the site's own, as PHP-FPM hosts run each site),
      "uploader" (suEXEC: the user who uploaded the script), "itself" (the
      user who started a stand-alone receiver);
    keeps_connections: whether a second request is answered on the same
      connection (PHP's built-in server answers one per connection, by design);
    answered_by_a_file: whether a refusal is answered 200, its reason in
      X-Tandrevo: under Apache, PHP as CGI answers with the file Apache serves
      with a length in its place;
    clock_movable: whether a test can move the receiver's clock with
      libfaketime (suEXEC clears a script's environment; Wine's programs keep
      their own);
    front: the rows the server in front answers itself (above);
    reads_pieces: whether its server reads a request that comes in pieces
      as one sent whole (PHP's built-in server, made for trying a site out,
      drops the connection at some places a request is cut, not at others)."""


SHAPES = {
    "apache-mod-php": Shape("receive.php", "Apache httpd", "mod_php", owner="web server", keeps_connections=True,
                            answered_by_a_file=False, clock_movable=True, front=dict(SERVER_400)),
    "apache-fpm": Shape("receive.php", "Apache httpd", "PHP-FPM", owner="site", keeps_connections=True,
                        answered_by_a_file=False, clock_movable=True,
                        front=dict(SERVER_400, **DECHUNKED, **{CUT: (400, None, None)})),
    "apache-cgi": Shape("receive.php", "Apache httpd", "php-cgi", owner="web server", keeps_connections=True,
                        answered_by_a_file=True, clock_movable=True,
                        front=dict(SERVER_400, **{CUT: (400, None, None)})),
    "apache-fcgid": Shape("receive.php", "Apache httpd", "php-cgi as FastCGI", owner="web server",
                          keeps_connections=True, answered_by_a_file=True, clock_movable=True,
                          front=dict(SERVER_400, **DECHUNKED, **{
                              CUT: (500, None, None), "no Content-Length": (400, refused('field without "="'), None)})),
    "apache-suexec": Shape("receive.php", "Apache httpd", "php-cgi", owner="uploader", keeps_connections=True,
                           answered_by_a_file=True, clock_movable=False,
                           front=dict(SERVER_400, **{CUT: (400, None, None)})),
    "nginx-apache-cgi": Shape("receive.php", "nginx", "php-cgi", owner="web server", keeps_connections=True,
                              answered_by_a_file=True, clock_movable=True,
                              front=dict(SERVER_400, **DECHUNKED, **{CUT: NO_ANSWER})),
    "nginx-fpm": Shape("receive.php", "nginx", "PHP-FPM", owner="site", keeps_connections=True,
                       answered_by_a_file=False, clock_movable=True,
                       front=dict(SERVER_400, **DECHUNKED, **{CUT: NO_ANSWER})),
    "php-builtin": Shape("receive.php", "php -S", "php -S", owner="itself", keeps_connections=False,
                         answered_by_a_file=False, clock_movable=True,
                         front=dict({what: NO_ANSWER for what in BAD_LENGTHS[:3]},
                                    **{CUT: NO_ANSWER, RAW_PATH_CASE[0]: NO_ANSWER}), reads_pieces=False),
    # receive.php under a PHP built for Node.js, behind Node.js's HTTP server
    # (tests/php_front.mjs), which refuses a body cut short itself.
    "php-node": Shape("receive.php", "Node.js", "PHP built for Node.js", owner="itself", keeps_connections=True,
                      answered_by_a_file=False, clock_movable=False,
                      front=dict(SERVER_400, **{RAW_PATH_CASE[0]: (400, None, None), CUT: (400, None, None)})),
    "node": Shape("receiver.js", "Node.js", "Node.js", owner="itself", keeps_connections=True,
                  answered_by_a_file=False, clock_movable=True,
                  front=dict(SERVER_400, **{RAW_PATH_CASE[0]: (400, None, None)})),
    "python": Shape("receiver.py", "Python", "Python", owner="itself", keeps_connections=True,
                    answered_by_a_file=False, clock_movable=True, front={}),
    "nginx-python": Shape("receiver.py", "nginx", "Python", owner="itself", keeps_connections=True,
                          answered_by_a_file=False, clock_movable=True,
                          front=dict(SERVER_400, **DECHUNKED, **{CUT: NO_ANSWER,
                                                                 "a body a byte over the limit": (413, None, None)})),
    "windows": Shape("tandrevo-receiver.exe", "tandrevo-receiver.exe", "Windows (Wine)", owner="itself",
                     keeps_connections=True, answered_by_a_file=False, clock_movable=False, front={}),
    # The same receiver built for the tests' machine, tandrevo-receiver-host:
    # the .exe's own request handling, log and options behind a POSIX front,
    # run by the native lanes (tests/receiver_test.py).
    "windows-host": Shape("tandrevo-receiver.exe", "tandrevo-receiver.exe", "host build", owner="itself",
                          keeps_connections=True, answered_by_a_file=False, clock_movable=True, front={}),
}


def shapes_where(among=SHAPES, **facts):
    """The shapes of `among` (names) whose facts are those given, in the table's order."""
    return [name for name in SHAPES if name in among
            and all(getattr(SHAPES[name], fact) == value for fact, value in facts.items())]


def one_shape_per(facts, among=SHAPES):
    """The first shape of `among` for each combination of the named facts'
    values: what depends on those facts alone is proven once for each."""
    chosen, seen = [], set()
    for name in shapes_where(among):
        key = tuple(getattr(SHAPES[name], fact) for fact in facts)
        if key not in seen:
            seen.add(key)
            chosen.append(name)
    return chosen


def status_on(shape, status):
    """The status a receiver's refusal `status` has on `shape`."""
    return 200 if SHAPES[shape].answered_by_a_file else status


def cases_for(shape):
    """The table as `shape` answers it: (what, request, status, X-Tandrevo, line)."""
    front = SHAPES[shape].front
    cases = []
    heads = HEAD_CASES if SHAPES[shape].server in READS_ITS_OWN_HEAD else []
    for what, request, status, result, logged in CASES + heads:
        status, result, logged = front.get(what, (status, result, logged))
        if result is not None:
            status = status_on(shape, status)
        cases.append((what, request, status, result, logged))
    return cases


def read_answer(stream, method):
    """Reads one answer from the socket file `stream`: (status, headers as
    {lower-case name: [values]}, body, whether it came chunked); status None
    when the connection closed before an answer."""
    status_line = stream.readline()
    if not status_line:
        return None, {}, b"", False
    status = int(status_line.split(b" ", 2)[1])
    headers = {}
    while (header := stream.readline()) not in (b"\r\n", b"\n", b""):
        name, _, value = header.decode("latin-1").partition(":")
        headers.setdefault(name.strip().lower(), []).append(value.strip())
    chunked = "chunked" in ",".join(headers.get("transfer-encoding", [])).lower()
    body = b""
    if method == b"HEAD" or status in (204, 304):
        pass
    elif chunked:
        while (size := int(stream.readline().split(b";")[0], 16)) > 0:
            body += stream.read(size)
            stream.readline()
        while stream.readline() not in (b"\r\n", b""):
            pass
    elif "content-length" in headers:
        body = stream.read(int(headers["content-length"][0]))
    else:
        body = stream.read()
    return status, headers, body, chunked


def exchange(port, request, timeout=30):
    """Sends one raw request on a connection of its own and returns its
    answer (read_answer). A request whose body falls short of its length is
    followed by the end of what the client sends, as when it gives up."""
    head, _, body = request.partition(b"\r\n\r\n")
    announced = re.search(rb"\r\nContent-Length: ([0-9]+)\r\n", head + b"\r\n")
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as connection:
        connection.sendall(request)
        if announced and (len(announced.group(1)) > 9 or int(announced.group(1)) > len(body)) and \
                b"Transfer-Encoding" not in head:
            connection.shutdown(socket.SHUT_WR)
        with connection.makefile("rb") as stream:
            try:
                return read_answer(stream, request.split(b" ", 1)[0])
            except ConnectionResetError:
                return None, {}, b"", False


def check_table(test, shape, port, path, log_bytes):
    """Sends every row of the table to the receiver at `port` and `path`
    (str) and checks each answer and what each adds to the log, whose bytes,
    every month's file in order, `log_bytes()` returns."""
    url = path.encode()
    for what, request, status, result, logged in cases_for(shape):
        with test.subTest(shape=shape, case=what):
            before = log_bytes()
            got, headers, body, chunked = exchange(port, request.replace(b"PATH", url, 1))
            test.assertEqual(got, status)
            test.assertEqual(headers.get("x-tandrevo", [None])[-1], result)
            if result is not None:
                # Without a length the plugin shows its boxes for a form it sent.
                test.assertFalse(chunked, "an answer without a length")
                test.assertEqual((headers.get("content-length"), body), (["0"], b""))
            if got == 405:
                test.assertEqual(headers.get("allow"), ["POST"])
            added = log_bytes()[len(before):]
            if logged is None:
                test.assertEqual(added, b"")
            else:
                test.assertRegex(added, b"\\A" + re.escape(logged.replace(b"PATH", url))
                                 .replace(b"TIME", TIME.pattern) + b"\\Z")


# The monitor's address, the receiver's with this query: for an uptime
# monitor, a GET (or HEAD) answered 200 while a form would be logged, 503
# with the reason a form would get otherwise (receive.php's own too: its
# self-check's); it logs nothing. HOST stands for 127.0.0.1 and the port,
# as a monitor names the site (receive.php's self-check posts there).
MONITOR_QUERY = b"monitor"
MONITOR_OK = "monitor: OK"


def monitor_request(method, path, port, query=MONITOR_QUERY):
    return (method + b" " + path.encode() + b"?" + query + b" HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
            b"Connection: close\r\n\r\n" % port)


def monitor_says(port, path, method=b"GET", query=MONITOR_QUERY):
    """What the monitor's address answers: (status, X-Tandrevo, body)."""
    status, headers, body, _ = exchange(port, monitor_request(method, path, port, query))
    return status, headers.get("x-tandrevo", [None])[-1], body


def monitor_answer(refusal):
    """What the monitor must answer while a form would get `refusal` (None:
    logged): (status, X-Tandrevo, body)."""
    said = "OK" if refusal is None else "NOT OK: " + refusal
    return (200 if refusal is None else 503), "monitor: " + said, (said + "\n").encode()


def check_monitor(test, shape, port, path, log_bytes):
    """The monitor's address of a receiver that logs: OK to GET and HEAD
    (no body to HEAD), nothing logged."""
    before = log_bytes()
    # receive.php's self-check, like its page's, takes the port from
    # "&port=N" where a server in front does not pass it on (Debian's nginx).
    query = MONITOR_QUERY + (b"&port=%d" % port if SHAPES[shape].receiver == "receive.php" else b"")
    for method in (b"GET", b"HEAD"):
        with test.subTest(shape=shape, case="the monitor's address, " + method.decode()):
            status, result, body = monitor_says(port, path, method, query)
            want = monitor_answer(None)
            test.assertEqual((status, result, body), want[:2] + (b"" if method == b"HEAD" else want[2],))
    test.assertEqual(log_bytes()[len(before):], b"", "the monitor logs nothing")


def check_one_connection(test, shape, port, path, log_bytes):
    """Two forms on one connection are both answered on it and logged, on
    every shape whose server keeps a connection open."""
    request = post(GOOD).replace(b"PATH", path.encode(), 1)
    before = log_bytes()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as connection, \
            connection.makefile("rb") as stream:
        connection.sendall(request)
        first = read_answer(stream, b"POST")
        connection.sendall(request)
        second = read_answer(stream, b"POST")
    results = [(status, headers.get("x-tandrevo")) for status, headers, _, _ in (first, second)]
    test.assertEqual(results[0], (200, [LOGGED]))
    if not SHAPES[shape].keeps_connections:
        test.assertEqual(results[1], (None, None))
        test.assertEqual(log_bytes()[len(before):].count(b"\n"), 1)
    else:
        test.assertEqual(results[1], (200, [LOGGED]))
        test.assertEqual(log_bytes()[len(before):].count(b"\n"), 2)



def check_no_request_in_a_body(test, shape, port, path, log_bytes):
    """A request other than POST whose body is a whole form request is
    answered 405 once: its body is never read as a request of its own (a
    front keeping connections to the receiver would lose track of which
    answer is whose, and any path could be logged)."""
    inner = post(GOOD).replace(b"PATH", b"/smuggled", 1)
    request = (b"PUT " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n"
               % len(inner) + inner)
    before = log_bytes()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as connection, \
            connection.makefile("rb") as stream:
        connection.sendall(request)
        test.assertEqual(read_answer(stream, b"PUT")[0], 405)
        # A known request next on the same connection: its answer, or the
        # connection's end, comes next; an answer to the inner request would
        # come before it.
        try:
            connection.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            second, headers, _, _ = read_answer(stream, b"GET")
        except ConnectionError:
            second, headers = None, {}
    test.assertIn(second, (None, 405), shape)
    if second == 405:
        test.assertEqual(headers.get("allow"), ["POST"], shape)
    test.assertEqual(log_bytes()[len(before):], b"", shape)


def check_sent_in_pieces(test, shape, port, path, log_bytes):
    """A form sent a byte at a time is answered and logged once, as when it
    is sent whole, where the server reads pieces; so are two sent at once
    on one connection, the second before the first is answered, where the
    server keeps connections."""
    request = post(GOOD).replace(b"PATH", path.encode(), 1)
    if not SHAPES[shape].reads_pieces:
        return
    before = log_bytes()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as connection, \
            connection.makefile("rb") as stream:
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for i in range(len(request)):
            connection.sendall(request[i:i + 1])
        status, headers, _, _ = read_answer(stream, b"POST")
    test.assertEqual((status, headers.get("x-tandrevo")), (200, [LOGGED]), shape)
    test.assertEqual(log_bytes()[len(before):].count(b"\n"), 1, shape)
    if not SHAPES[shape].keeps_connections:
        return
    before = log_bytes()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as connection, \
            connection.makefile("rb") as stream:
        connection.sendall(request + request)
        answers = [read_answer(stream, b"POST") for _ in range(2)]
    test.assertEqual([(status, headers.get("x-tandrevo")) for status, headers, _, _ in answers],
                     [(200, [LOGGED])] * 2, shape)
    test.assertEqual(log_bytes()[len(before):].count(b"\n"), 2, shape)


def check_a_quiet_client_holds_no_one(test, shape, port, path, log_bytes):
    """A client that stops part-way through its request's head leaves the
    others answered, at once, while its own connection is still open."""
    request = post(GOOD).replace(b"PATH", path.encode(), 1)
    before = log_bytes()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as quiet:
        quiet.sendall(request[:request.index(b"\r\n") + 2])
        for _ in range(3):
            status, headers, _, _ = exchange(port, request)
            test.assertEqual((status, headers.get("x-tandrevo")), (200, [LOGGED]), shape)
        quiet.setblocking(False)
        with test.assertRaises(BlockingIOError, msg="the quiet client is still held, not let go or answered"):
            quiet.recv(1)
    test.assertEqual(log_bytes()[len(before):].count(b"\n"), 3, shape)


def check_connections(test, shape, port, path, log_bytes):
    """What a receiver must do with connections beyond the table's
    requests, and its monitor's address."""
    check_monitor(test, shape, port, path, log_bytes)
    check_one_connection(test, shape, port, path, log_bytes)
    check_no_request_in_a_body(test, shape, port, path, log_bytes)
    check_sent_in_pieces(test, shape, port, path, log_bytes)
    check_a_quiet_client_holds_no_one(test, shape, port, path, log_bytes)


def long_path_case(length):
    """A form posted to a path with `length` bytes of query (ASCII, as
    Node.js and PHP's built-in server take a request line): (request, the
    log line it must add)."""
    query = b"?" + (b"a%C3%A9" * (length // 7))
    request = post(GOOD).replace(b"PATH", b"PATH" + query, 1)
    logged = line(b"getfrqdata", b"Sample Voice", b"a i.wav", b"60", path=b"PATH" + query)
    return request, logged


# What --log names, and where a stand-alone receiver (receiver.py,
# receiver.js, tandrevo-receiver.exe) then logs: (what, the name given,
# what is there before ("F/": a folder, "F": a file), the month's file it
# logs to, MONTH for this month; None: it refuses to start, and makes
# nothing). A name that is not there is a folder when it has no extension,
# and the receiver makes it (not its parents): what users writing
# --log D:\\tandrevo-logs mean.
LOG_NAMES = [
    ("a file name", "log.jsonl", [], "log-MONTH.jsonl"),
    ("a folder", "logs", ["logs/"], "logs/tandrevo-log-MONTH.jsonl"),
    ("a folder, / at its end", "logs/", ["logs/"], "logs/tandrevo-log-MONTH.jsonl"),
    ("a folder not there yet: made", "new-logs", [], "new-logs/tandrevo-log-MONTH.jsonl"),
    ("a folder not there yet, / at its end: made", "new-logs/", [], "new-logs/tandrevo-log-MONTH.jsonl"),
    ("an earlier version's single file, no extension", "forms", ["forms"], "forms-MONTH"),
    ("a file in a folder that is not there", "missing/log.jsonl", [], None),
    ("a folder in a folder that is not there", "missing/logs", [], None),
]


def check_log_names(test, start, base, written=lambda path: path, now_of=None):
    """Runs LOG_NAMES: `start(log)` starts the receiver with --log `log`, a
    path in the empty folder `base` as `written` gives it to the receiver,
    sends it GOOD at /tandrevo and stops it; it returns the exit code when
    the receiver did not start (else None) and what it printed. `now_of`:
    the receiver's clock (default: the test clock)."""
    import glob
    import os
    import shutil
    import clock
    now_of = now_of or clock.now
    for what, given, before, logged_to in LOG_NAMES:
        with test.subTest(log=what):
            for name in os.listdir(base):
                path = os.path.join(base, name)
                shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
            for made in before:
                if made.endswith("/"):
                    os.mkdir(os.path.join(base, made))
                else:
                    open(os.path.join(base, made), "wb").close()
            started = now_of()
            code, printed = start(written(os.path.join(base, given)))
            if logged_to is None:
                test.assertNotIn(code, (None, 0), printed)
                test.assertEqual(sorted(os.listdir(base)), sorted(b.rstrip("/") for b in before), "nothing made")
                continue
            test.assertIsNone(code, printed)
            test.assertEqual("made the log's folder" in printed, "made" in what, printed)
            # The month is the record's own: a month may end while the receiver starts.
            (path,) = glob.glob(os.path.join(base, logged_to.replace("MONTH", "[0-9][0-9][0-9][0-9]-[0-9][0-9]")))
            with open(path, "rb") as f:
                logged = f.read()
            test.assertEqual(TIME.sub(b"TIME", logged),
                             line(b"getfrqdata", b"Sample Voice", b"a i.wav", b"60", path=b"/tandrevo"))
            month = re.search(rb'"time":"(\d{4}-\d\d)', logged).group(1).decode()
            test.assertEqual(path, os.path.join(base, logged_to.replace("MONTH", month)))
            test.assertIn(month, clock.months_since(started, now_of), "the receiver's clock")


def started_once(command_for, start_timeout=30, env=None, form=GOOD, url="/tandrevo"):
    """Starts the receiver `command_for(port)` gives, on a free port, sends it
    `form` at `url` once it listens, and stops it: (None, what it printed),
    or (its exit code, what it printed) when it stopped without listening.
    `start_timeout`: seconds it may take to listen."""
    import http.client
    import subprocess
    import tempfile
    import time
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with tempfile.TemporaryFile() as out:
        process = subprocess.Popen(command_for(port), stdin=subprocess.DEVNULL, stdout=out,
                                   stderr=subprocess.STDOUT, env=env)
        try:
            deadline = time.monotonic() + start_timeout
            while process.poll() is None:
                with socket.socket() as s:
                    if s.connect_ex(("127.0.0.1", port)) == 0:
                        break
                if time.monotonic() > deadline:
                    raise AssertionError("not listening after %d s: %s" % (start_timeout, command_for(port)))
                time.sleep(0.02)
            if process.poll() is None:
                connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                connection.request("POST", url, body=form)
                answer = connection.getresponse()
                answer.read()
                connection.close()
                if (answer.status, answer.getheader("X-Tandrevo")) != (200, LOGGED):
                    raise AssertionError("answered %s %s" % (answer.status, answer.getheader("X-Tandrevo")))
        finally:
            code = process.poll()
            if code is None:
                process.kill()
                process.wait(timeout=60)
            out.seek(0)
            printed = out.read().decode("utf-8", "replace")
    return code, printed


# ---- The storage side: what the log's folder holds before a form, the
# bounds set, and what the form gets and leaves there. A receiver is
# started for each row with its bounds and has logged GOOD once, so that
# the month's file exists; then the row's steps change the folder, and one
# more GOOD is posted. Steps: ("torn",) ends the month's file with half a
# line; ("short", n) pads the month's file to n bytes short of its limit,
# counted from the size of the record to come (0: it just fits); ("older",
# k, n) writes a file of the month k months back, n bytes short of the
# limit of all files together, counted likewise; ("delete", k) deletes that
# file again; ("folder",) puts a folder in the month's file's place, which
# no one can append to (root, whom tests may run as, writes to a file
# without leave to). What the form leaves: "line" (one whole record added),
# "ended" (a line end, then the record), "nothing". RETENTION: files of
# earlier months, then a start (receive.php: its page opened). ----
SMALL = {"month_limit_mb": 1, "total_limit_mb": 2, "min_free_mb": 0, "keep_months": 12}
# A floor no disk here has: every form is refused for the disk's room.
NO_ROOM = dict(SMALL, min_free_mb=1 << 30)
STORAGE_CASES = [
    ("a record after a last line torn by a crash starts a line of its own", SMALL, [("torn",)], 200, LOGGED,
     "ended"),
    ("a record that fills the month's file to its limit", SMALL, [("short", 0)], 200, LOGGED, "line"),
    ("a record one byte over the month's limit", SMALL, [("short", -1)], 507,
     refused(LIMIT_REASONS["month_limit_mb"].format(1)), "nothing"),
    ("a record that brings all files to their limit", SMALL, [("older", 1, 0)], 200, LOGGED, "line"),
    ("a record one byte over the limit of all files", SMALL, [("older", 1, -1)], 507,
     refused(LIMIT_REASONS["total_limit_mb"].format(2)), "nothing"),
    ("a month's file deleted by hand counts at once", SMALL, [("older", 1, -1), ("delete", 1)], 200, LOGGED,
     "line"),
    ("a month's file that cannot be appended to", SMALL, [("folder",)], 500, refused(APPEND_FAILED), "nothing"),
    # Steps None: the first form is the one the row is about.
    ("a disk below the floor", NO_ROOM, None, 507, refused(LIMIT_REASONS["min_free_mb"].format(1 << 30)),
     "nothing"),
]
# The month kept and the month deleted at a start.
RETENTION = [(11, True), (12, False)]


# A record's time, any: every one is as long.
SOME_TIME = b"2000-01-01T00:00:00.000Z"


def month_files(folder):
    """The months' files in `folder`: {"YYYY-MM": path}."""
    import os
    found = {}
    for name in os.listdir(folder):
        match = re.search(r"-([0-9]{4}-[0-9]{2})\.jsonl$", name)
        if match:
            found[match.group(1)] = os.path.join(folder, name)
    return found


def check_defaults(test, shape, start, now_of=None):
    """A receiver `start({})` gives (check_storage's, no bound set) holds
    DEFAULTS at their edges: a form that brings the log's files to the
    default total is logged and the next one refused with that bound's
    reason; so for this month's file; at a start, a month's file
    keep_months old is deleted and the one a month younger kept. The files
    are grown sparse: a GiB of them takes no room on the disk."""
    import os
    import clock
    now_of = now_of or clock.now
    mib = 1 << 20

    def post_good(receiver):
        status, headers, _, _ = exchange(receiver.port, post(GOOD).replace(b"PATH", receiver.url.encode(), 1))
        return status, headers.get("x-tandrevo", [None])[-1]

    def at_the_edges():
        with start({}) as receiver:
            test.assertEqual(post_good(receiver), (200, LOGGED))
            month, path = max(month_files(receiver.folder).items())
            size = os.path.getsize(path)  # the one record so far
            for bound, grown in (("total_limit_mb", path.replace(month, clock.months_back(month, 1))),
                                 ("month_limit_mb", path)):
                with test.subTest(shape=shape, default=bound):
                    total = sum(os.path.getsize(p) for p in month_files(receiver.folder).values())
                    room = DEFAULTS[bound] * mib - size - (total if bound == "total_limit_mb" else os.path.getsize(path))
                    with open(grown, "ab") as f:
                        # Ended by a line end: a last line without one is torn, and ended first.
                        f.truncate(f.tell() + room - 1)
                        f.write(b"\n")
                    test.assertEqual(post_good(receiver), (200, LOGGED), "the record that reaches the bound")
                    test.assertEqual(post_good(receiver), (status_on(shape, 507),
                                                           refused(LIMIT_REASONS[bound].format(DEFAULTS[bound]))))
                    if grown != path:
                        os.remove(grown)
            keep = DEFAULTS["keep_months"]
            for k in (keep - 1, keep):
                with open(path.replace(month, clock.months_back(month, k)), "wb") as f:
                    f.write(b"\n")
            receiver.restart()
            left = month_files(receiver.folder)
            test.assertEqual([clock.months_back(month, k) in left for k in (keep - 1, keep)], [True, False],
                             "the months kept at a start")

    with test.subTest(shape=shape, case="the defaults at their edges"):
        clock.in_one_month(at_the_edges, now_of)


def check_storage(test, shape, start, now_of=None):
    """Runs STORAGE_CASES and RETENTION against receivers `start(bounds)`
    gives: a context manager yielding an object with .port, .url (str),
    .folder (where its months' files are) and .restart(). `now_of`: the
    receivers' clock (default: the test clock). A row acts on the month of
    its first form; should a month end while it runs, it runs again."""
    import os
    import clock
    now_of = now_of or clock.now

    def post_good(receiver):
        status, headers, _, _ = exchange(receiver.port, post(GOOD).replace(b"PATH", receiver.url.encode(), 1))
        return status, headers.get("x-tandrevo", [None])[-1]

    def the_monitor_says(receiver, result, bounds, steps):
        """The monitor tells what the next form gets (`result`, its
        X-Tandrevo). It asks for more room than a form's record takes: a
        row that leaves room for that record alone is full to it."""
        refusal = None if result == LOGGED else result[len("not logged: "):]
        edges = [step[0] for step in steps or [] if step[0] in ("short", "older", "delete")]
        if result == LOGGED and edges and edges[-1] != "delete":
            bound = {"short": "month_limit_mb", "older": "total_limit_mb"}[edges[-1]]
            refusal = LIMIT_REASONS[bound].format(bounds[bound])
        test.assertEqual(monitor_says(receiver.port, receiver.url), monitor_answer(refusal))

    def storage_case(bounds, steps, status, result, leaves):
        with start(bounds) as receiver:
            if steps is None:
                the_monitor_says(receiver, result, bounds, steps)
                test.assertEqual(post_good(receiver), (status_on(shape, status), result))
                files = month_files(receiver.folder) if os.path.isdir(receiver.folder) else {}
                test.assertEqual([os.path.getsize(p) for p in files.values()], [0] * len(files))
                return
            test.assertEqual(post_good(receiver), (200, LOGGED))
            month, path = max(month_files(receiver.folder).items())
            # What a record of GOOD's takes, as the receiver wrote the first.
            with open(path, "rb") as f:
                test.assertEqual(f.read().count(b"\n"), 1, "one record so far")
            size = os.path.getsize(path)
            for step in steps:
                if step[0] == "torn":
                    with open(path, "ab") as f:
                        f.write(b'{"time":"' + SOME_TIME[:6])
                elif step[0] == "short":
                    pad = bounds["month_limit_mb"] * (1 << 20) - size - step[1] - os.path.getsize(path)
                    with open(path, "ab") as f:
                        f.write(b"x" * (pad - 1) + b"\n")
                elif step[0] == "older":
                    total = sum(os.path.getsize(p) for p in month_files(receiver.folder).values())
                    older = path.replace(month, clock.months_back(month, step[1]))
                    with open(older, "wb") as f:
                        f.write(b"x" * (bounds["total_limit_mb"] * (1 << 20) - size - step[2] - total - 1) + b"\n")
                elif step[0] == "delete":
                    os.remove(path.replace(month, clock.months_back(month, step[1])))
                elif step[0] == "folder":
                    os.remove(path)
                    os.mkdir(path)

            def month_bytes():
                if os.path.isdir(path):
                    return b""
                with open(path, "rb") as f:
                    return f.read()

            before = month_bytes()
            the_monitor_says(receiver, result, bounds, steps)
            test.assertEqual(post_good(receiver), (status_on(shape, status), result))
            added = month_bytes()
            test.assertEqual(added[:len(before)], before)
            added = added[len(before):]
            want = {"line": b"", "ended": b"\n", "nothing": None}[leaves]
            if want is None:
                test.assertEqual(added, b"")
            else:
                test.assertRegex(added, b"\\A" + re.escape(want + line(b"getfrqdata", b"Sample Voice", b"a i.wav",
                                 b"60", path=receiver.url.encode())).replace(b"TIME", TIME.pattern) + b"\\Z")

    def retention():
        with start(SMALL) as receiver:
            test.assertEqual(post_good(receiver), (200, LOGGED))
            month, path = max(month_files(receiver.folder).items())
            for k, _ in RETENTION:
                with open(path.replace(month, clock.months_back(month, k)), "wb") as f:
                    f.write(b"\n")
            receiver.restart()
            left = month_files(receiver.folder)
            for k, kept in RETENTION:
                test.assertEqual(clock.months_back(month, k) in left, kept, "%d months back" % k)
            test.assertIn(month, left)

    for what, bounds, steps, status, result, leaves in STORAGE_CASES:
        with test.subTest(shape=shape, case=what):
            clock.in_one_month(lambda: storage_case(bounds, steps, status, result, leaves), now_of)
    with test.subTest(shape=shape, case="a month's file is deleted at a start once it is that many months old"):
        clock.in_one_month(retention, now_of)
