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
from receiver_io import exchange, logged  # noqa: E402

def guide_nginx_blocks(name):
    """From the receivers guide `name`: the location block of the VPS steps,
    the port-80 block certbot writes, the block that replaces it with the
    location block put in, and the site of its own, whose location block
    must be the same, as the guide shows them."""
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
    return location, certbot, kept, own


# Debian's default site, as a fresh nginx has it: it answers every name no
# other site has, on both families, a POST with 404 and a length: no box,
# and the form lost.
DEFAULT_SITE = """server {
        listen 80 default_server;
        listen [::]:80 default_server;
        root %s;
        location / {
            try_files $uri $uri/ =404;
        }
    }"""
# (family, the address to connect to, plugin.txt's server for it)
FAMILIES = (("IPv4", "127.0.0.1", "127.0.0.1"), ("IPv6", "::1", "[::1]"))


def on_loopback(site, port):
    """A guide's site with port 80 of each family on the loopback `port`."""
    return re.sub(r"^(\s*)listen (\[::\]:)?80( default_server)?;$",
                  lambda m: "%slisten %s:%d%s;" % (m.group(1), "[::1]" if m.group(2) else "127.0.0.1", port,
                                                  m.group(3) or ""), site, flags=re.M)


class GuideNginxBlocks(unittest.TestCase):
    """The VPS steps' nginx blocks, as both guides print them, in front of
    the Python receiver and beside Debian's default site, on IPv4 and IPv6
    (the guides ask for an AAAA record): the site of its own and the
    replacement of certbot's block log the plugin's form over each, the
    real DLL's among them, and send every other page to https; the block
    certbot writes sends the plugin's POST away."""

    def serve(self, block, check):
        """Serves `block` with the Python receiver behind it, beside the
        default site, and runs check(port, folder) on it (the receiver logs
        in `folder`)."""
        with servers.work_folder("guide-site-") as folder:
            backend, port = servers.free_port(), servers.free_port()
            os.mkdir(os.path.join(folder, "html"))
            site = on_loopback(block.replace("127.0.0.1:8080", "127.0.0.1:%d" % backend), port)
            config = os.path.join(folder, "nginx.conf")
            with open(config, "w") as f:
                f.write(servers.nginx_config(folder, on_loopback(DEFAULT_SITE % os.path.join(folder, "html"), port)
                                             + "\n    " + site))
            receiver = servers.test_clock.on_test_clock(
                [sys.executable, os.path.join(servers.RECEIVERS, "receiver.py"), str(backend), "--log", folder + "/"])
            with servers.running(receiver, [backend], "receiver.py"), servers.nginx(folder, config, [port]):
                check(port, folder)

    def test_each_block_on_both_families(self):
        found = [guide_nginx_blocks(name) for name in ("receivers.md", "receivers.ja.md")]
        self.assertEqual(found[0], found[1], "the two guides give other blocks")
        location, certbot, kept, own = found[0]
        self.assertIn("proxy_pass http://127.0.0.1:8080;", kept)
        host = {"Host": "voice.example.com"}
        for what, block, plugin_gets, other_pages_get in (("certbot's", certbot, 301, 301),
                                                          ("certbot's replaced", kept, 200, 301),
                                                          ("a site of its own", own, 200, 404)):
            for family, address, _ in FAMILIES:
                with self.subTest(block=what, family=family):
                    def check(port, _):
                        status, headers, _ = exchange(port, "POST", "/tandrevo", contract.GOOD, host, address=address)
                        self.assertEqual(status, plugin_gets)
                        if status == 200:
                            self.assertEqual(headers.get("X-Tandrevo"), "logged")
                        self.assertEqual(exchange(port, "GET", "/a-page/", headers=host, address=address)[0],
                                         other_pages_get)

                    self.serve(block, check)

    def test_the_real_dll_over_each_family(self):
        """The DLL (the 64-bit twin: the same exchange, faster under Wine)
        names the site by its address here, as a name with A and AAAA
        records is reached by either."""
        own = guide_nginx_blocks("receivers.md")[3]
        build = os.path.join(servers.LANES_DIR, "x86_64")
        if not os.path.exists(os.path.join(build, "tests", "interop_client.exe")):
            self.skipTest("no x86_64 tree: tools/run-tests.sh builds it")
        for family, _, server in FAMILIES:
            with self.subTest(family=family):
                # The name of plugin.txt is the site's here: its addresses.
                site = own.replace("server_name voice.example.com;", "server_name 127.0.0.1 [::1];")
                self.assertNotEqual(site, own)

                def check(port, folder):
                    self.assertEqual(servers.call_dll(build, "x86_64", port, "/tandrevo", server=server), (1, []))
                    self.assertEqual([record["name"] for record in logged(os.path.join(folder, "tandrevo-log.jsonl"))],
                                     [servers.DLL_LIBRARY_NAME])

                self.serve(site, check)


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
