#!/usr/bin/env python3
"""The receivers guides' nginx blocks, as both print them, in front of real
receivers: certbot's block and its replacement, and forms shared among
receivers behind one upstream.

usage: guide_nginx_test.py
"""
import contextlib
import glob
import json
import os
import re
import signal
import socket
import sys
import textwrap
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..")]
import contract  # noqa: E402
import servers  # noqa: E402
from receiver_io import exchange  # noqa: E402

def guide_nginx_blocks(name):
    """From the receivers guide `name`: the location block of the VPS steps,
    the port-80 block certbot writes, and the block that replaces it with
    the location block put in, as the guide shows them; and the site of its
    own, whose location block must be the same."""
    with open(os.path.join(servers.ROOT, "docs", name), encoding="utf-8") as f:
        guide = f.read()
    blocks = [textwrap.dedent(m.group(0)) for m in
              re.finditer(r"^( +)(?:server|location = /tandrevo) \{\n.*?\n\1\}$", guide, re.M | re.S)]
    (location,) = [b for b in blocks if b.startswith("location") and "proxy_pass" in b]
    (certbot,) = [b for b in blocks if "managed by Certbot" in b]
    (kept,) = [b for b in blocks if b.startswith("server") and "location / {" in b]
    (own,) = [b for b in blocks if b.startswith("server") and "proxy_pass http://127.0.0.1:8080;" in b
              and "location / {" not in b]
    inner = re.search(r"^( +)location = /tandrevo \{\n.*?\n\1\}$", own, re.M | re.S).group(0)
    assert textwrap.dedent(inner) == location.rstrip("\n"), "the site of its own holds another location block"
    kept = re.sub(r"^( +)location = /tandrevo \{\n +\.\.\..*\n\1\}$",
                  lambda m: textwrap.indent(location, m.group(1)).rstrip("\n"), kept, flags=re.M)
    return location, certbot, kept


class GuideNginxBlocks(unittest.TestCase):
    """The VPS steps' nginx blocks, as both guides print them, in front of
    the Python receiver: the port-80 block certbot writes sends the
    plugin's POST away; the guide's replacement lets it through and still
    sends every other page to https."""

    def test_certbots_block_and_its_replacement(self):
        found = [guide_nginx_blocks(name) for name in ("receivers.md", "receivers.ja.md")]
        self.assertEqual(found[0], found[1], "the two guides give other blocks")
        location, certbot, kept = found[0]
        self.assertIn("proxy_pass http://127.0.0.1:8080;", kept)
        for block, plugin_gets in ((certbot, 301), (kept, 200)):
            with self.subTest(block=block.splitlines()[1]), servers.work_folder("certbot-") as folder:
                backend, port = servers.free_port(), servers.free_port()
                site = block.replace("listen 80;", "listen 127.0.0.1:%d;" % port).replace(
                    "127.0.0.1:8080", "127.0.0.1:%d" % backend)
                config = os.path.join(folder, "nginx.conf")
                with open(config, "w") as f:
                    f.write(servers.nginx_config(folder, site))
                receiver = servers.test_clock.on_test_clock(
                    [sys.executable, os.path.join(servers.RECEIVERS, "receiver.py"), str(backend), "--log", folder + "/"])
                with servers.running(receiver, [backend], "receiver.py"), \
                        servers.nginx(folder, config, [port]):
                    host = {"Host": "voice.example.com"}
                    status, headers, _ = exchange(port, "POST", "/tandrevo", contract.GOOD, host)
                    self.assertEqual(status, plugin_gets)
                    if status == 200:
                        self.assertEqual(headers.get("X-Tandrevo"), "logged")
                    self.assertEqual(exchange(port, "GET", "/a-page/", headers=host)[0], 301)


class GuideUpstream(unittest.TestCase):
    """Several receivers behind one nginx, as the receivers guide writes
    it: each form is logged once, by one of them, also when one of them
    has stopped; their months' files are named after each machine."""

    def test_forms_shared_among_receivers_each_logged_once(self):
        blocks = []
        for name in ("receivers.md", "receivers.ja.md"):
            with open(os.path.join(servers.ROOT, "docs", name), encoding="utf-8") as f:
                guide = f.read()
            blocks.append((re.search(r"^    upstream tandrevo_receivers \{\n.*?^    \}\n    server \{\n.*?^    \}$",
                                     guide, re.M | re.S).group(0),
                           re.search(r"^    (python3 receiver\.py 8080 --host 10\.0\.0\.11 .*)$", guide, re.M).group(1)))
        self.assertEqual(blocks[0], blocks[1], "the two guides give other lines")
        site, command = textwrap.dedent(blocks[0][0]), blocks[0][1].split()
        with servers.work_folder("upstream-") as folder:
            port, ports = servers.free_port(), {"10.0.0.11": servers.free_port(), "10.0.0.12": servers.free_port()}
            site = site.replace("listen 80;", "listen 127.0.0.1:%d;" % port)
            for machine, (address, backend) in zip(ports, (("127.0.0.2", ports["10.0.0.11"]),
                                                           ("127.0.0.3", ports["10.0.0.12"]))):
                site = site.replace("server %s:8080;" % machine, "server %s:%d;" % (address, backend))
            config = os.path.join(folder, "nginx.conf")
            with open(config, "w") as f:
                f.write(servers.nginx_config(folder, site))
            receivers = {}
            with contextlib.ExitStack() as stack:
                for machine, address in (("10.0.0.11", "127.0.0.2"), ("10.0.0.12", "127.0.0.3")):
                    argv = [sys.executable, os.path.join(servers.RECEIVERS, "receiver.py"), str(ports[machine]),
                            "--host", address, "--log", os.path.join(folder, machine + ".jsonl")]
                    # The guide's command, with the test's port and folder.
                    self.assertEqual(command[2:4] + command[5:],
                                     ["8080", "--host", "--log", "/var/lib/tandrevo/10.0.0.11.jsonl"])
                    receivers[machine] = stack.enter_context(servers.running(servers.test_clock.on_test_clock(argv), [],
                                                                             "receiver.py"))
                    deadline = time.monotonic() + servers.START_TIMEOUT
                    while time.monotonic() < deadline:
                        with socket.socket() as probe:
                            if probe.connect_ex((address, ports[machine])) == 0:
                                break
                        time.sleep(0.1)
                stack.enter_context(servers.nginx(folder, config, [port]))
                host = {"Host": "voice.example.com"}
                form = "function=getfrqdata&name=v&filename=%d.wav&tone=1"
                for n in range(40):
                    if n == 20:
                        os.killpg(receivers["10.0.0.12"].pid, signal.SIGTERM)
                        receivers["10.0.0.12"].wait(timeout=20)
                    status, headers, _ = exchange(port, "POST", "/tandrevo", (form % n).encode(), host)
                    self.assertEqual((status, headers.get("X-Tandrevo")), (200, "logged"), n)
            logged = {machine: [] for machine in ports}
            for machine in ports:
                # A month's file, or two where a month ended meanwhile.
                for path in sorted(glob.glob(os.path.join(folder, machine + "-[0-9][0-9][0-9][0-9]-[0-9][0-9].jsonl"))):
                    with open(path, encoding="utf-8") as f:
                        logged[machine] += [json.loads(line)["filename"] for line in f]
            self.assertTrue(all(logged.values()), "both took forms")
            self.assertEqual(sorted(logged["10.0.0.11"] + logged["10.0.0.12"], key=lambda n: int(n[:-4])),
                             ["%d.wav" % n for n in range(40)], "each form once")


if __name__ == "__main__":
    unittest.main(verbosity=2)
