"""How the receivers' tests talk to a server, read what it logged and fill
its disk: one request on a connection of its own, the log's bytes, a small
disk of its own."""
import contextlib
import errno
import glob
import http.client
import json
import os
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import servers  # noqa: E402
import clock  # noqa: E402  (servers put its folder on the path)

# What a browser sends that the plugin's requests never carry.
BROWSER = {"Accept": "text/html,application/xhtml+xml,*/*;q=0.8"}


def exchange(port, method, path, body=None, headers=None, headed=None, address="127.0.0.1"):
    """Returns the answer's status, headers and body; `headed` is called
    once the head has come, before the body is read."""
    connection = http.client.HTTPConnection(address, port, timeout=30)
    try:
        headers = dict(headers or {})
        if body is not None:
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        connection.request(method, path, body=body, headers=headers)
        response = connection.getresponse()
        if headed:
            headed()
        return response.status, response.headers, response.read()
    finally:
        connection.close()


def request(port, method, path, body=None):
    status, headers, _ = exchange(port, method, path, body)
    return status, headers.get("Content-Length"), headers.get("Transfer-Encoding")


def post(port, path, body):
    """Returns the status and the X-Tandrevo header of a POST's answer."""
    status, headers, _ = exchange(port, "POST", path, body)
    return status, headers.get("X-Tandrevo")


def raw_post(port, target, body):
    """Posts with the request line's target as bytes; returns the status."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
        raw.sendall(b"POST " + target + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    b"Content-Type: application/x-www-form-urlencoded\r\nConnection: close\r\n"
                    b"Content-Length: %d\r\n\r\n" % len(body) + body)
        reply = b""
        while chunk := raw.recv(65536):
            reply += chunk
    return int(reply.split(b" ", 2)[1])



def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def month_files_since(log, started):
    """The files beside `log` that a receiver started with --log `log` at
    `started` (by the test clock) may name as its month's: one, or more
    where a month has ended since."""
    return [servers.month_file(log, month) for month in clock.months_since(started)]


def logged(log):
    """The records of every month's file of a receiver started with --log `log`."""
    records = []
    for path in sorted(glob.glob(servers.months_of(log))):
        with open(path, encoding="utf-8") as f:
            records += [json.loads(line) for line in f]
    return records


# A page of tmpfs.
PAGE = 4096



@contextlib.contextmanager
def small_disk(below=None):
    """A folder on a tmpfs of its own (in the folder `below`), removed
    afterwards; None where this process may not mount one."""
    folder = tempfile.mkdtemp(prefix="small-disk-", dir=below)
    try:
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m,mode=0777", "tmpfs", folder],
                                 capture_output=True).returncode == 0
        try:
            yield folder if mounted else None
        finally:
            if mounted:
                subprocess.run(["umount", "-l", folder], check=True)
    finally:
        os.rmdir(folder)


def fill(folder):
    """Takes every free page of the folder's file system; returns the filler's path."""
    filler = os.path.join(folder, "filler")
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        while True:
            os.write(fd, bytes(PAGE))
    except OSError as error:
        if error.errno != errno.ENOSPC:
            raise
    finally:
        os.close(fd)
    return filler
