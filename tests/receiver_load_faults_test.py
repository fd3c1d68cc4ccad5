#!/usr/bin/env python3
"""The stand-alone receivers under clients that misbehave at scale, each
started as a VPS starts it: a client that sends thousands of forms ahead
and reads the answers late, thousands of connections trickling a byte at a
time, thousands of slow clients holding what they can; the same bytes
however they are cut; a second receiver on a port in use."""
import os
import resource
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import contract  # noqa: E402
from receiver_test import RECEIVERS, stand_alone_commands  # noqa: E402

sys.path.insert(0, RECEIVERS)
import receiver  # noqa: E402

# Every connection of a test is one descriptor here and one in the receiver
# (which inherits the limit).
_, HARD_FILES = resource.getrlimit(resource.RLIMIT_NOFILE)
if HARD_FILES != resource.RLIM_INFINITY:
    resource.setrlimit(resource.RLIMIT_NOFILE, (HARD_FILES, HARD_FILES))
FILES = HARD_FILES if HARD_FILES != resource.RLIM_INFINITY else 1 << 16
TICK = os.sysconf("SC_CLK_TCK")


def form(number):
    """A plugin form of its own, told apart in the log by its file name."""
    body = b"function=getfrqdata&name=a&filename=f%d.wav&tone=1" % number
    return contract.post(body).replace(b"PATH", b"/tandrevo", 1)


class Running:
    """A stand-alone receiver started on a free port, logging to a folder of
    its own, what it prints going to a file (or `out`)."""

    def __init__(self, command, out=None):
        self.command, self.given_out = command, out

    def __enter__(self):
        self.folder = tempfile.TemporaryDirectory()
        self.printed = open(os.path.join(self.folder.name, "printed"), "w+b")
        self.logs = os.path.join(self.folder.name, "logs") + "/"
        with socket.socket() as free:
            free.bind(("127.0.0.1", 0))
            self.port = free.getsockname()[1]
        out = self.printed if self.given_out is None else self.given_out
        self.process = subprocess.Popen(self.command + [str(self.port), "--log", self.logs], stdout=out,
                                        stderr=self.printed)
        deadline = time.monotonic() + 30
        while True:
            with socket.socket() as probe:
                if probe.connect_ex(("127.0.0.1", self.port)) == 0:
                    break
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.__exit__(None, None, None)
                raise AssertionError("%s is not listening" % self.command)
            time.sleep(0.02)
        return self

    def __exit__(self, *_):
        self.process.kill()
        self.process.wait(timeout=30)
        self.printed.close()
        self.folder.cleanup()

    def lines(self):
        data = b""
        if os.path.isdir(self.logs):
            for name in sorted(os.listdir(self.logs)):
                with open(os.path.join(self.logs, name), "rb") as f:
                    data += f.read()
        return data.splitlines()

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.process.pid) as f:
            fields = f.read().rpartition(")")[2].split()
        return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime

    def memory(self, key):
        """A figure of /proc/PID/status in bytes: VmRSS now, VmHWM the peak."""
        with open("/proc/%d/status" % self.process.pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024
        raise AssertionError(key)


def connections(port, count):
    """`count` connections to `port`, opened a few at a time (the listen
    queue is the receiver's)."""
    opened = []
    try:
        for _ in range(count):
            opened.append(socket.create_connection(("127.0.0.1", port), timeout=30))
        return opened
    except BaseException:
        for connection in opened:
            connection.close()
        raise


def each_receiver():
    return stand_alone_commands().items()


class ManyAtOnce(unittest.TestCase):
    def test_forms_sent_ahead_and_read_late_are_all_answered_and_logged_once(self):
        """A client that sends 60,000 forms on one connection and reads the
        answers only once it has sent them all, or the receiver has stopped
        taking them: every form gets its answer, and is logged once. (A
        receiver that answers faster than the client reads must wait for it,
        not drop the connection with forms logged and their 200s lost. The
        kernel here holds some 30,000 answers unread by itself: twice as
        many forms outrun it.)"""
        count = 60000
        data = b"".join(form(i) for i in range(count))
        for name, command in each_receiver():
            with self.subTest(receiver=name), Running(command) as running, \
                    socket.socket() as connection:
                # A client's buffer of its own size, as many have.
                connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 * 1024)
                connection.settimeout(60)
                connection.connect(("127.0.0.1", running.port))
                sent = [0, None]

                def send():
                    try:
                        view = memoryview(data)
                        while sent[0] < len(data):
                            sent[0] += connection.send(view[sent[0]:sent[0] + 65536])
                    except OSError as error:
                        sent[1] = error

                sender = threading.Thread(target=send, daemon=True)
                sender.start()
                # Reading starts once all is sent, or once the receiver has
                # taken nothing more for a while: it waits for this client.
                last = -1
                while sender.is_alive() and sent[0] != last:
                    last = sent[0]
                    sender.join(0.5)
                answers = []
                with connection.makefile("rb") as stream:
                    try:
                        while len(answers) < count:
                            status, headers, _, _ = contract.read_answer(stream, b"POST")
                            if status is None:
                                break
                            answers.append((status, headers.get("x-tandrevo")))
                    except OSError as error:
                        answers.append(repr(error))
                sender.join(30)
                self.assertEqual(sent, [len(data), None])
                self.assertEqual(len(answers), count)
                self.assertEqual(set(map(repr, answers)), {repr((200, ["logged"]))})
                lines = running.lines()
                self.assertEqual(len(lines), count)
                self.assertEqual(len({line.split(b'"filename":"')[1].split(b'"')[0] for line in lines}), count)

    def test_trickling_connections_cost_little_time(self):
        """5,000 connections each sending a byte of a head in turn, one a
        second each, cost the receiver under 20 % of a core: its work for a
        byte does not grow with the connections it holds."""
        count = min(5000, (FILES - 100) // 2)
        for name, command in each_receiver():
            with self.subTest(receiver=name), Running(command) as running:
                held = connections(running.port, count)
                try:
                    for connection in held:
                        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                        connection.sendall(b"POST /tandrevo HTTP/1.1\r\nX-Trickle: ")
                    began, cpu_before = time.monotonic(), running.cpu_seconds()
                    # A byte to each in turn, ten every 2 ms, spread over
                    # the second as bytes from many clients come.
                    groups = [held[i:i + 10] for i in range(0, len(held), 10)]
                    for second in range(2):
                        for number, group in enumerate(groups):
                            time.sleep(max(0.0, began + second + number / len(groups) - time.monotonic()))
                            for connection in group:
                                connection.send(b"a")
                    time.sleep(max(0.0, began + 2 - time.monotonic()))
                    seconds, cpu = time.monotonic() - began, running.cpu_seconds() - cpu_before
                    print("%s: %d connections trickling: %.2f s of CPU in %.2f s" % (name, count, cpu, seconds),
                          file=sys.stderr)
                    self.assertLess(cpu / seconds, 0.20)
                    # All still held, none answered: their heads are not ended.
                    probe = held[len(held) // 2]
                    probe.setblocking(False)
                    with self.assertRaises(BlockingIOError):
                        probe.recv(1)
                    self.assertEqual(contract.exchange(running.port, form(1))[0], 200)
                finally:
                    for connection in held:
                        connection.close()

    def test_slow_clients_hold_a_bounded_memory(self):
        """2,000 clients each sending a head of 120 KiB a piece at a time, and
        never its end: each is held to the head limit (431 past it), so the
        receiver grows by at most four times the limit a client at its peak
        (the head, a piece being read, what the runtime keeps for a
        connection: receiver.py about 6 KiB a client in all here, Node.js
        about 40 KiB), where a receiver with no head limit holds every byte
        sent."""
        count = min(2000, (FILES - 100) // 2)
        piece = b"X-Slow: " + b"a" * 3000 + b"\r\n"  # 40 of them, in lines no parser refuses alone
        for name, command in each_receiver():
            with self.subTest(receiver=name), Running(command) as running:
                start = running.memory("VmRSS")
                held = connections(running.port, count)
                refused = 0
                try:
                    for connection in held:
                        connection.sendall(b"POST /tandrevo HTTP/1.1\r\n")
                    for _ in range(40):
                        for connection in held:
                            try:
                                connection.send(piece)
                            except OSError:
                                pass  # answered and closed: what is sent is no longer taken
                    peak = running.memory("VmHWM") - start
                    for connection in held:
                        connection.settimeout(30)
                        try:
                            status = connection.recv(12)
                        except OSError:
                            status = b""
                        refused += status == b"HTTP/1.1 431"
                finally:
                    for connection in held:
                        connection.close()
                print("%s: %d slow clients: peak %.1f MiB over the %.1f MiB at start" % (
                    name, count, peak / 2**20, start / 2**20), file=sys.stderr)
                self.assertEqual(refused, count)
                self.assertLess(peak, count * 4 * contract.HEAD_LIMIT)
                self.assertEqual(contract.exchange(running.port, form(1))[0], 200)


class TheSameBytes(unittest.TestCase):
    def test_the_same_bytes_get_the_same_answer_however_they_come(self):
        """Each head row of the contract, and the plugin's form, sent whole,
        cut after the request line, cut after the head, and a byte at a
        time: the same answer and the same log each time, in each receiver."""
        cases = [case for case in contract.HEAD_CASES if len(case[1]) < 4096] + [
            ("the plugin's form", contract.post(contract.GOOD), 200, contract.LOGGED, contract.GOOD_LINE)]

        def cuts(request):
            line = request.index(b"\r\n") + 2 if b"\r\n" in request else 1
            head = request.index(b"\r\n\r\n") + 4 if b"\r\n\r\n" in request else len(request) - 1
            return {"whole": [request], "after the request line": [request[:line], request[line:]],
                    "after the head": [request[:head], request[head:]],
                    "a byte at a time": [request[i:i + 1] for i in range(len(request))]}

        for name, command in each_receiver():
            with self.subTest(receiver=name), Running(command) as running:
                for what, request, status, result, logged in cases:
                    request = request.replace(b"PATH", b"/tandrevo", 1)
                    for how, pieces in cuts(request).items():
                        with self.subTest(case=what, sent=how):
                            before = len(running.lines())
                            got = self.sent_in(running.port, pieces)
                            self.assertEqual(got, (status, result))
                            self.assertEqual(len(running.lines()) - before, 0 if logged is None else 1)

    def sent_in(self, port, pieces):
        """The answer's status and X-Tandrevo to `pieces` sent one after
        another, each its own packet; (None, None) for no answer."""
        with socket.create_connection(("127.0.0.1", port), timeout=30) as connection, \
                connection.makefile("rb") as stream:
            connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for number, piece in enumerate(pieces):
                if number and len(pieces) < 10:
                    time.sleep(0.02)  # apart, as a slow network brings them
                # A receiver may answer before the request's end, and close:
                # the rest is not sent, where it would reset the connection.
                if select.select([connection], [], [], 0)[0]:
                    break
                try:
                    connection.sendall(piece)
                except ConnectionError:
                    break
            try:
                status, headers, _, _ = contract.read_answer(stream, b"POST")
            except ConnectionError:
                return None, None
            return status, (headers.get("x-tandrevo") or [None])[-1]


class Connections(unittest.TestCase):
    def test_an_http_1_0_client_that_keeps_the_connection_is_answered_at_once(self):
        """ApacheBench's -k: HTTP/1.0, "Connection: keep-alive", the next
        request sent once the answer is read, which says the connection is
        kept, on the same connection."""
        request = form(1).replace(b"HTTP/1.1", b"HTTP/1.0", 1).replace(
            b"\r\n\r\n", b"\r\nConnection: keep-alive\r\n\r\n", 1)
        for name, command in each_receiver():
            with self.subTest(receiver=name), Running(command) as running, \
                    socket.create_connection(("127.0.0.1", running.port), timeout=5) as connection, \
                    connection.makefile("rb") as stream:
                for _ in range(100):
                    connection.sendall(request)
                    status, headers, _, _ = contract.read_answer(stream, b"POST")
                    self.assertEqual((status, headers.get("connection"), headers.get("x-tandrevo")),
                                     (200, ["keep-alive"], ["logged"]))
                self.assertEqual(len(running.lines()), 100)

    def test_the_server_header_names_the_receiver_and_its_version(self):
        for name, command in each_receiver():
            script = os.path.basename(next(a for a in command if a.startswith(RECEIVERS)))
            with self.subTest(receiver=name), Running(command) as running:
                _, headers, _, _ = contract.exchange(running.port, form(1))
                self.assertEqual(headers.get("server"), ["TandrevoReceiver/source (%s)" % script])

    def test_a_port_in_use_is_said_in_one_line(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            for name, command in each_receiver():
                with self.subTest(receiver=name), tempfile.TemporaryDirectory() as folder:
                    done = subprocess.run(command + [str(port), "--log", folder + "/"], capture_output=True,
                                          timeout=30)
                    self.assertEqual(done.returncode, 1)
                    self.assertEqual(done.stderr.decode(), "receiver: port %d is in use by another program: is a "
                                                           "receiver running already?\n" % port)


class Deadlines(unittest.TestCase):
    """receiver.py's own deadlines, made short for the test."""

    def test_a_request_that_trickles_is_closed_at_its_deadline(self):
        """A client that sends a byte of its head every 0.1 s is never
        silent, and is still closed once its request has taken the
        receiver's time for a whole request; others are answered meanwhile."""
        with tempfile.TemporaryDirectory() as folder:
            server = receiver.Receiver(("127.0.0.1", 0), folder, out=open(os.devnull, "w"))
            server.request_seconds = 1.0
            thread = threading.Thread(target=server.serve_forever, daemon=True)
            thread.start()
            try:
                port = server.server_address[1]
                with socket.create_connection(("127.0.0.1", port), timeout=5) as trickling:
                    trickling.sendall(b"POST /tandrevo HTTP/1.1\r\nX: ")
                    began = time.monotonic()
                    closed = False
                    while not closed and time.monotonic() - began < 10:
                        try:
                            trickling.send(b"a")
                        except OSError:
                            closed = True
                            break
                        self.assertEqual(contract.exchange(port, form(1))[0], 200)
                        trickling.setblocking(False)
                        try:
                            closed = trickling.recv(1) == b""
                        except BlockingIOError:
                            pass
                        except OSError:
                            closed = True
                        trickling.setblocking(True)
                        time.sleep(0.1)
                    self.assertTrue(closed, "still held after 10 s")
                    self.assertGreaterEqual(time.monotonic() - began, 0.9)
            finally:
                server.shutdown()
                server.server_close()



class TheOldestPython(unittest.TestCase):
    """receiver.py says it runs on Python 3.7 or later: the contract's
    tables and the connections' checks under a Python 3.7, where the
    machine has one (TANDREVO_PYTHON_3_7 names it, or python3.7 on PATH)."""

    def test_the_contract_under_python_3_7(self):
        python = None
        for candidate in (os.environ.get("TANDREVO_PYTHON_3_7"), shutil.which("python3.7")):
            if candidate and subprocess.run([candidate, "-c", "import sys; assert sys.version_info[:2] == (3, 7)"],
                                            capture_output=True).returncode == 0:
                python = candidate
                break
        if python is None:
            self.skipTest("no Python 3.7 here")
        with Running([python, os.path.join(RECEIVERS, "receiver.py")]) as running:
            def log_bytes():
                return b"".join(line + b"\n" for line in running.lines())
            contract.check_table(self, "python", running.port, "/tandrevo", log_bytes)
            contract.check_connections(self, "python", running.port, "/tandrevo", log_bytes)


if __name__ == "__main__":
    unittest.main()
