#!/usr/bin/env python3
"""The receivers guides' VPS steps pasted as root on a stand-in of a fresh
Debian 12 server (debian_stand_in.py), the Node.js way and the Python way,
each line as the guides print it: the stand-in answers for the guide's
example name on a loopback of its own, where ports 80 and 8080 are free, so
nothing is substituted. The two guides give the same commands.

Run for real, as pasted: step 2's user, folders and copy; step 3's receiver
by hand as that user (what it prints, on 127.0.0.1 only, Ctrl+C), and again
while the unit's runs (the taken port's line, and the `ss` line the guide
gives for it); the unit written where the guide says, the Python way's
ExecStart in place of the printed one; nginx's site of its own written and
enabled, `nginx -t`; step 6's curls over IPv4 and IPv6, `ls` and `tail`,
and the curl.exe line from the author's PC; the log fetched as root and as
the user one logs in with (scp and ssh are stand-ins that run the remote
side as that user, in that user's home); the update; the removal, which
keeps the logs.

systemctl is a stand-in (systemd is not PID 1 here): it writes down what it
was asked (compared with the guide's lines), checks the unit with
systemd-analyze verify, where installed, as systemd refuses a bad one, runs
its one ExecStart as its User= and stops it; nginx's reload is a stop and a
start. Only checked: the apt-get lines (each package is Debian 12's, as
apt's lists say; they are on this machine, Debian 12's own Node.js unpacked
by tools/setup-debian.sh, and `apt-get update` would reach the mirrors);
plugin.txt's lines; the location block and certbot's blocks, which
guide_nginx_test.py serves.

usage: vps_steps_test.py
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..")]
import clock as test_clock  # noqa: E402

ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
GUIDES = {"en": "docs/receivers.md", "ja": "docs/receivers.ja.md"}
STAND_IN = os.path.join(HERE, "debian_stand_in.py")
RUN_TIMEOUT = 600  # seconds for one way's steps; they take a few
# The user the guide's example logs in with (its line says to write one's own).
LOGIN_USER = "taro"
WAYS = {"node": "receiver.js", "python": "receiver.py"}
# Debian 12's Node.js, unpacked by tools/setup-debian.sh (this machine's node
# may be another): the stand-in's for the Node.js way. Its Python 3 is this
# machine's /usr/bin/python3, nginx and curl are Debian 12's.
DEBIAN_NODE = os.environ.get("TANDREVO_DEBIAN_NODE", "/opt/tandrevo-debian-node")
# What the prose quotes of commands run here and of what they print.
PROSE_COMMAND = r"receiver: |ss |scp |(server|url|port)="


def read(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        return f.read()


def vps_blocks(guide):
    """The code blocks of a receivers guide's VPS section, in order, each as
    (the prose since the block before, the block dedented)."""
    section = re.search(r"^## (?:A VPS|VPS)[^\n]*\n(.*?)(?=^## )", guide, re.S | re.M).group(1)
    lines, blocks, prose = section.split("\n"), [], []
    text_indent, after_blank, i = 0, True, 0
    indent = lambda line: len(line) - len(line.lstrip(" "))  # noqa: E731
    while i < len(lines):
        line = lines[i]
        if not line.strip():
            after_blank, i = True, i + 1
            continue
        if after_blank and indent(line) >= text_indent + 4:
            end = i
            while end < len(lines) and (not lines[end].strip() or indent(lines[end]) >= indent(line)):
                end += 1
            while not lines[end - 1].strip():
                end -= 1
            blocks.append((" ".join(l.strip() for l in prose), textwrap.dedent("\n".join(lines[i:end])) + "\n"))
            prose, i = [], end
            continue
        item = re.match(r" *(?:\d+\.|-) +", line)
        text_indent = len(item.group(0)) if item else indent(line)
        prose.append(line)
        after_blank, i = False, i + 1
    return blocks


def of_way(block, way):
    """The lines of `block` that the `way` ("node" or "python") pastes: where
    the guide gives a line for each, that way's."""
    other = {"node": r"python3|receiver\.py", "python": r"\bnode(js)?\b|receiver\.js"}[way]
    return "".join(line + "\n" for line in block.splitlines() if not re.search(other, line))


def quotes(prose):
    return re.findall(r"`([^`]+)`", prose)


def written_to(prose, pattern):
    """The file the prose before a block says to write it to."""
    (path,) = {q for q in quotes(prose) if re.fullmatch(pattern, q)}
    return path


def as_printed(quote, months):
    """A pattern for the line a quote of the receiver's output stands for:
    its example month is one of `months`, its version any."""
    parts = re.split(r"(\d{4}-\d\d(?=\.jsonl)|\d+\.\d+\.\d+)", quote)
    return "".join(re.escape(part) if n % 2 == 0 else "(%s)" % "|".join(months) if "-" in part else r"\S+"
                   for n, part in enumerate(parts))


class Plan:
    """One way's steps for the stand-in, and what the test expects of what
    each step reports, in order."""

    def __init__(self, way, blocks):
        self.way, self.steps, self.checks, self.blocks_done = way, [], [], set()
        self.reports = []  # what the steps reported, once run
        self.files = {"/root/" + WAYS[way]: read(os.path.join("tools", "receiver", WAYS[way]))}
        self.unpack = [os.path.join(DEBIAN_NODE, "root")] if way == "node" else []
        self.blocks = blocks

    def add(self, step, check=None):
        self.steps.append(step)
        self.checks.append(check)

    def block(self, start, holds=None, lacks=None):
        """The one block that starts with `start` (and holds `holds`, or
        lacks `lacks`), and the prose before it."""
        found = [(n, prose, block) for n, (prose, block) in enumerate(self.blocks) if block.startswith(start)
                 and (holds is None or holds in block) and (lacks is None or lacks not in block)]
        assert len(found) == 1, "%d blocks start with %r" % (len(found), start)
        n, prose, block = found[0]
        self.blocks_done.add(n)
        return prose, block

    def run(self, start, check, pc=False, cwd="/root", **which):
        """Runs this way's lines of the block that starts with `start`, as
        root in root's home, or on the author's PC in a folder of its own."""
        prose, block = self.block(start, **which)
        self.add({"run": of_way(block, self.way), "pc": pc, "cwd": "/run/pc/home" if pc else cwd}, check)
        return prose, block


def plan_for(way, blocks, test):
    """The guide's steps for `way`, with the checks `test` makes of each.
    The months a log may be named after are those from now to when a check
    is made (the checks are made once all the steps ran)."""
    plan = Plan(way, blocks)
    start = test_clock.now()
    months = lambda: test_clock.months_since(start)  # noqa: E731
    program = {"node": "/usr/bin/node", "python": "/usr/bin/python3"}[way]
    ran = lambda said, *text: test.assert_ran(said, *text)  # noqa: E731

    # Step 1: the packages are on this machine (see test_the_packages_are_debian_12s);
    # the nginx package starts nginx as it installs.
    plan.block("apt-get update\n")
    plan.add({"run": "systemctl start nginx"}, lambda said: ran(said))
    if way == "node":
        with open(os.path.join(DEBIAN_NODE, "version")) as f:
            upstream = f.read().split("+")[0].split("-")[0].strip()
        plan.add({"run": "node --version"}, lambda said: test.assertEqual(said["out"], "v%s\n" % upstream))
    plan.add({"inspect": True, "users": ["tandrevo"], "paths": ["/opt/tandrevo", "/var/lib/tandrevo"]},
             lambda found: test.assertEqual((found["users"], set(found["paths"].values())),
                                            ({"tandrevo": None}, {None}), "not a fresh server"))
    # Step 2.
    plan.run("useradd ", lambda said: ran(said))
    plan.run("cp receiver.js ", lambda said: ran(said), lacks="systemctl")

    def step_2(found):
        test.assertEqual(found["users"]["tandrevo"], {"home": "/var/lib/tandrevo", "shell": "/usr/sbin/nologin",
                                                      "uid": found["users"]["tandrevo"]["uid"]})
        test.assertLess(found["users"]["tandrevo"]["uid"], 1000, "a system user")
        folder = found["paths"]["/var/lib/tandrevo"]
        test.assertEqual((folder["owner"], folder["mode"], folder["list"]), ("tandrevo", "750", []))
        test.assertEqual(found["paths"]["/opt/tandrevo/" + WAYS[way]]["text"], plan.files["/root/" + WAYS[way]])

    plan.add({"inspect": True, "users": ["tandrevo"], "paths": ["/var/lib/tandrevo", "/opt/tandrevo/" + WAYS[way]]},
             step_2)

    # Step 3: by hand, what it prints, Ctrl+C.
    _, by_hand = plan.block("runuser -u tandrevo ")
    (by_hand,) = of_way(by_hand, way).splitlines()
    said_then = next(prose for prose, block in blocks if block.startswith("[Unit]"))
    printed = [q for q in quotes(said_then) if q.startswith("receiver: ") and "in use" not in q]
    test.assertGreaterEqual(len(printed), 3, said_then)
    plugin_lines = [q for q in quotes(said_then) if re.fullmatch(r"(server|url|port)=\S+", q)]
    test.assertEqual(len(plugin_lines), 3, said_then)
    plan.add({"start": ["bash", "-c", by_hand], "name": "by hand", "until": r"port=\d+\n"},
             lambda said: test.assertTrue(said["running"], said["out"]))
    plan.add({"inspect": True, "ports": [8080]},
             lambda found: test.assertEqual(found["ports"], {"8080": {"127.0.0.1": True, "::1": False}},
                                            "on 127.0.0.1 only"))

    def stopped_by_ctrl_c(said):
        test.assertFalse(said["ended_before"], said["out"])
        for quote in printed:
            quote = " ".join(quote.split()).replace("receiver.js", WAYS[way])
            test.assertRegex(said["out"], r"(?m)^" + as_printed(quote, months()))
        for line in plugin_lines:
            test.assertRegex(said["out"], r"(?m)^\s*%s$" % re.escape(line))
        test.assertNotIn("Traceback", said["out"])
        test.assertIn(said["rc"], (0, 130, -2), said["out"])

    plan.add({"interrupt": "by hand"}, stopped_by_ctrl_c)

    # Step 4: the unit, the variant's ExecStart in place of the one printed.
    prose, unit = plan.block("[Unit]")
    _, variant = plan.block("ExecStart=")
    if way == "python":
        unit = re.sub(r"^ExecStart=.*\n", variant, unit, flags=re.M)
    test.assertIn("ExecStart=" + by_hand.split(" -- ", 1)[1] + "\n", unit, "step 3 tries what the unit starts")
    plan.add({"write": written_to(prose, r"/etc/systemd/system/\S+\.service"), "text": unit})
    plan.run("systemctl daemon-reload", lambda said: ran(said, "Active: active (running)"))

    # A taken port: step 3's line again while the unit's receiver runs, and
    # the ss line the guide gives for it.
    (ss,) = [q for q in quotes(said_then) if q.startswith("ss ")]
    (in_use,) = [q for q in quotes(said_then) if q.startswith("receiver: ") and "in use" in q]
    plan.add({"run": by_hand}, lambda said: (test.assertNotIn(said["rc"], (0, None), said["out"]),
                                             test.assertIn(in_use, said["out"] + said["err"])))
    plan.add({"run": ss}, lambda said: ran(said, os.path.basename(program)))

    # Step 5: a site of its own.
    prose, site = plan.block("server {\n", holds="proxy_pass")
    plan.add({"write": written_to(prose, r"/etc/nginx/sites-available/\S+"), "text": site})
    plan.run("ln -s /etc/nginx/sites-available/", lambda said: ran(said))
    plan.run("nginx -t\n", lambda said: (ran(said), test.assertIn("syntax is ok", said["err"]),
                                         test.assertIn("test is successful", said["err"])))
    # Step 6.

    def step_6(said):
        ran(said)
        for line in ("HTTP/1.1 200 OK", "X-Tandrevo: logged", "Content-Length: 0"):
            test.assertEqual(said["out"].splitlines().count(line), 2, said["out"])
        logged = [json.loads(line) for line in said["out"].splitlines()[-2:]]
        test.assertEqual([(r["function"], r["name"], r["filename"], r["tone"]) for r in logged],
                         [("getfrqdata", "test", "check.wav", 60)] * 2, said["out"])
        test.assertRegex(said["out"], r"(?m)^log-(%s)\.jsonl$" % "|".join(months()))

    plan.run("curl -4 ", step_6)
    plan.run("curl.exe -6 ", lambda said: ran(said, "X-Tandrevo: logged"), pc=True)
    _, plugin_txt = plan.block("server=")
    test.assertEqual(plugin_txt, "server=voice.example.com\nurl=/tandrevo\nport=80\n")

    # Fetching the log: as root, and as the user one logs in with.
    prose, hand_over = plan.block("user=")
    (as_root,) = [q for q in quotes(prose) if q.startswith("scp root@")]
    plan.add({"run": as_root, "pc": True, "cwd": "/run/pc/home"}, lambda said: ran(said))
    test.assertRegex(prose, r"`%s`" % LOGIN_USER, "the guide says what to write in place of the user")
    test.assertTrue(hand_over.startswith("user=%s\n" % LOGIN_USER))
    plan.add({"run": hand_over, "cwd": "/root"}, lambda said: ran(said))
    plan.run("scp -r ", lambda said: ran(said), pc=True)
    logs = "/var/lib/tandrevo"

    def fetched(found):
        server = found["logs"][logs]
        test.assertEqual(len(server), 1, server)
        test.assertEqual(found["logs"]["/run/pc/home/tandrevo-logs"], server, "as the user one logs in with")
        test.assertEqual(found["logs"]["/run/pc/home"], server, "as root")
        test.assertIsNone(found["paths"]["/home/%s/tandrevo-logs" % LOGIN_USER], "the copy on the server deleted")

    # Only the receiver's user and root read the log: not nginx's, nor the one logs in with.
    for other in ("www-data", LOGIN_USER):
        plan.add({"run": "runuser -u %s -- sh -c 'cat /var/lib/tandrevo/log-*.jsonl'" % other},
                 lambda said: (test.assertNotEqual(said["rc"], 0, said["out"]), test.assertEqual(said["out"], "")))
    plan.add({"inspect": True, "logs": [logs, "/run/pc/home/tandrevo-logs", "/run/pc/home"],
              "paths": ["/home/%s/tandrevo-logs" % LOGIN_USER]}, fetched)

    # Updating: the receiver back on its port, the log as it was.
    before = len(plan.steps)
    plan.add({"inspect": True, "logs": [logs]})
    plan.run("cp receiver.js ", lambda said: ran(said), holds="systemctl restart")

    def updated(found):
        test.assertEqual(found["ports"], {"8080": {"127.0.0.1": True, "::1": False}})
        test.assertEqual(found["logs"], plan.reports[before]["logs"])

    plan.add({"inspect": True, "logs": [logs], "ports": [8080]}, updated)

    # Removing it: all but the logs.
    gone = ["/etc/systemd/system/tandrevo.service", "/etc/systemd/system/multi-user.target.wants/tandrevo.service",
            "/opt/tandrevo", "/etc/nginx/sites-available/tandrevo", "/etc/nginx/sites-enabled/tandrevo"]
    plan.add({"inspect": True, "paths": gone}, lambda found: test.assertNotIn(None, found["paths"].values()))
    plan.run("systemctl disable --now tandrevo", lambda said: ran(said))

    def removed(found):
        test.assertEqual({path: found["paths"][path] for path in gone}, dict.fromkeys(gone))
        test.assertEqual(found["users"], {"tandrevo": None})
        test.assertEqual(found["ports"], {"8080": {"127.0.0.1": False, "::1": False},
                                          "80": {"127.0.0.1": True, "::1": True}})
        test.assertEqual(found["logs"], plan.reports[before]["logs"], "the logs kept")

    plan.add({"inspect": True, "paths": gone, "logs": [logs], "users": ["tandrevo"], "ports": [8080, 80]},
             removed)
    return plan


class VpsStepsRun(unittest.TestCase):
    """Each way of the VPS steps, pasted as both guides print them, does
    what they say, from a fresh server to the receiver removed."""

    @classmethod
    def setUpClass(cls):
        found = {lang: vps_blocks(read(path)) for lang, path in GUIDES.items()}
        cls.blocks = found["en"]
        # Each block, and what the prose before it quotes of commands and of
        # what they print; a line that stands for a block shown before is in
        # the guide's language.
        cls.commands = {lang: [(re.sub(r"(?m)^( *)\.\.\. .* \.\.\.$", r"\1...", block),
                                [" ".join(q.split()) for q in quotes(prose) if re.match(PROSE_COMMAND, q)])
                               for prose, block in blocks] for lang, blocks in found.items()}

    def assert_ran(self, said, *printed):
        self.assertEqual(said["rc"], 0, said["err"] + said["out"])
        for text in printed:
            self.assertIn(text, said["out"])

    def test_both_guides_give_the_same_commands(self):
        self.assertGreater(len(self.commands["en"]), 15)
        self.assertEqual(self.commands["en"], self.commands["ja"])

    def test_the_packages_are_debian_12s(self):
        """Step 1's lines for each way, after `apt-get update`, and the
        editor the prose names."""
        _, block = next(b for b in self.blocks if b[1].startswith("apt-get "))
        self.assertEqual(block.splitlines()[0], "apt-get update")
        installs = {way: [l for l in of_way(block, way).splitlines() if l.startswith("apt-get install")]
                    for way in WAYS}
        installs["prose"] = [q for prose, _ in self.blocks for q in quotes(prose) if q.startswith("apt-get install -y ")]
        for way, lines in installs.items():
            with self.subTest(way=way):
                (install,) = lines
                self.assertRegex(install, r"^apt-get install -y( [a-z0-9.+-]+)+$")
                for package in install.split()[3:]:
                    listed = subprocess.run(["apt-cache", "madison", package], capture_output=True, text=True,
                                            timeout=60).stdout
                    if not listed:
                        self.skipTest("apt's lists know no %s: apt-get update first" % package)
                    self.assertRegex(listed, r"(?m)\| \S+ bookworm(-security|-updates)?/main ", package)

    def test_each_way_as_pasted(self):
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("the stand-in needs root and unshare")
        self.assertTrue(os.path.exists(os.path.join(DEBIAN_NODE, "version")),
                        "no Debian 12 Node.js in %s: tools/setup-debian.sh unpacks it" % DEBIAN_NODE)
        if shutil.which("systemd-analyze") is None:
            print("vps_steps_test: no systemd-analyze here: the unit is started unverified", file=sys.stderr)
        for way in WAYS:
            with self.subTest(way=way):
                plan = plan_for(way, self.blocks, self)
                # Every block is run or checked; the nginx blocks other than
                # the site of its own are guide_nginx_test.py's.
                self.assertEqual([b for n, (_, b) in enumerate(self.blocks) if n not in plan.blocks_done
                                  and not b.startswith(("location ", "server {"))], [])
                self.run_plan(plan)

    def run_plan(self, plan):
        with tempfile.TemporaryDirectory() as folder:
            path, mount = os.path.join(folder, "plan.json"), os.path.join(folder, "stand-in")
            os.mkdir(mount)
            with open(path, "w", encoding="utf-8") as f:
                json.dump({"name": "voice.example.com", "users": [LOGIN_USER], "files": plan.files, "unpack": plan.unpack,
                           "clock": test_clock.receiver_env(), "steps": plan.steps}, f)
            done = subprocess.run(["unshare", "--mount", "--net", "--pid", "--fork", "--kill-child", "--",
                                   sys.executable, STAND_IN, path, mount], capture_output=True, text=True,
                                  timeout=RUN_TIMEOUT, stdin=subprocess.DEVNULL)
        said = plan.reports = [json.loads(line) for line in done.stdout.splitlines()]
        self.assertEqual((done.returncode, len(said)), (0, len(plan.steps) + 1), done.stderr)
        for step, check, report in zip(plan.steps, plan.checks, said):
            if check:
                with self.subTest(step=json.dumps(step)[:200]):
                    check(report)
        # The nginx package's own start, then the guide's lines.
        guide = [line for step in plan.steps[1:] if "run" in step for line in step["run"].splitlines()]
        self.assertEqual(said[-1]["asked"], ["start nginx"] + [line[len("systemctl "):] for line in guide
                                                               if line.startswith("systemctl ")])


if __name__ == "__main__":
    unittest.main(verbosity=2)
