#!/usr/bin/env python3
"""A stand-in for a fresh Debian 12 server, for commands pasted as root,
that leaves this machine as it was: an overlay of / in mount, network and
PID namespaces of its own, entered with chroot.

Writes land in a tmpfs above /, which goes with the namespace; the network
is a loopback of its own (127.0.0.1 and ::1, where the guide's ports 80
and 8080 are free whatever runs on this machine), and the guide's example
name resolves to it through /etc/hosts; the process that runs the steps is
PID 1 there, so whatever a step leaves running ends with it. systemd is
not PID 1 in there: `systemctl` is a stand-in that writes down what it was
asked and does it by hand (see SYSTEMCTL).

usage: debian_stand_in.py PLAN.json FOLDER   (as root, in namespaces of its
own; lays the stand-in out on the empty FOLDER, runs PLAN's steps and prints
one JSON line per step: what it printed, its status, what was found)

A plan is {"name": the guide's example server name, "files": {path in the
stand-in: text}, "users": [users the provider made, with a home], "clock":
{the environment of the test clock}, "unpack": [folders whose files are
laid over /: packages unpacked], "steps": [...]}; each step is one of
  {"run": bash text, "cwd": folder, "pc": true?}   as root, or on the
        author's PC (scp and ssh reach the stand-in as the user named)
  {"write": path, "text": text}                    what an editor does
  {"start": argv, "name": name, "until": regex}    a command left running
        in a terminal, until it prints `until`
  {"interrupt": name}                              Ctrl+C in that terminal
        (reports all it printed)
  {"inspect": true, "paths": [...], "logs": [folders], "users": [names],
   "ports": [ports]}   what is there: files, the months' logs in a folder,
        users, and whether a port takes connections on 127.0.0.1 and ::1
"""
import json
import os
import pwd
import re
import select
import signal
import subprocess
import sys
import time

STEP_TIMEOUT = 60  # seconds for any one step; nothing in the guide takes more than a few
STATE = "/run/stand-in"  # inside: the systemctl stand-in's records
PC = "/run/pc"  # inside: the author's PC's folder and its commands
ROOT_ENV = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root",
            "USER": "root", "LOGNAME": "root", "SHELL": "/bin/bash", "LANG": "C.UTF-8", "TERM": "dumb"}
# The test clock (tests/clock.py, the plan's "clock") and the time zone are
# handed on to every process in there.
CLOCK = dict((k, v) for k, v in os.environ.items() if k == "TZ")

# systemctl as the guide uses it, done by hand: units are read from
# /etc/systemd/system; starting one checks it with systemd-analyze verify
# (as systemd refuses a bad unit) and runs its one ExecStart as its User=,
# returning once it printed that it listens; nginx is the daemon its package
# starts, and a reload is a stop and a start of it, so that the next request
# meets the new configuration.
SYSTEMCTL = r'''import json, os, re, shlex, signal, subprocess, sys, time
STATE = "@STATE@"
UNITS = "/etc/systemd/system"
args = sys.argv[1:]
with open(os.path.join(STATE, "asked"), "a") as f:
    f.write(" ".join(args) + "\n")

def pid_of(name):
    # A process that ended is a zombie until the namespace ends: nothing
    # in there waits for the daemons.
    try:
        pid = int(open("/run/nginx.pid" if name == "nginx" else os.path.join(STATE, name + ".pid")).read())
        state = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()[0]
        return None if state in ("Z", "X") else pid
    except (OSError, ValueError):
        return None

def unit(name):
    path = os.path.join(UNITS, name + ".service")
    if not os.path.exists(path):
        sys.exit("Failed to start %s.service: Unit %s.service not found." % (name, name))
    if os.path.exists("/usr/bin/systemd-analyze"):
        said = subprocess.run(["systemd-analyze", "verify", path], capture_output=True, text=True, timeout=60)
        complaints = [l for l in said.stderr.splitlines() if name + ".service" in l]
        if said.returncode != 0 or complaints:
            sys.exit("Failed to start %s.service: bad unit file:\n%s" % (name, said.stderr))
    with open(path) as f:
        text = f.read()
    service = re.search(r"^\[Service\]\n(.*?)(?=^\[|\Z)", text, re.M | re.S).group(1)
    starts = re.findall(r"^ExecStart=(.*)$", service, re.M)
    users = re.findall(r"^User=(.*)$", service, re.M)
    if len(starts) != 1:
        sys.exit("Failed to start %s.service: %d ExecStart= settings" % (name, len(starts)))
    wanted = re.findall(r"^WantedBy=(.*)$", text, re.M)
    return shlex.split(starts[0]), users[-1] if users else "root", wanted

def start(name):
    if name == "nginx":
        if pid_of("nginx") is None:
            subprocess.run(["nginx"], check=True, timeout=30)
        return
    if pid_of(name) is not None:
        return
    argv, user, _ = unit(name)
    journal = os.path.join(STATE, name + ".journal")
    env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin", "LANG": "C.UTF-8"}
    with open(os.path.join(STATE, "clock.json")) as f:
        env.update(json.load(f))
    seen = os.path.getsize(journal) if os.path.exists(journal) else 0
    with open(journal, "ab") as out:
        service = subprocess.Popen(["runuser", "-u", user, "--"] + argv, cwd="/", env=env, stdin=subprocess.DEVNULL,
                                   stdout=out, stderr=out, start_new_session=True)
    with open(os.path.join(STATE, name + ".pid"), "w") as f:
        f.write(str(service.pid))
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and service.poll() is None:
        with open(journal, "rb") as f:
            f.seek(seen)
            if b"listening on" in f.read():
                return
        time.sleep(0.05)
    sys.exit("Job for %s.service failed: it did not start listening:\n%s" % (name, open(journal).read()))

def stop(name):
    pid = pid_of(name)
    if pid is None:
        return
    if name == "nginx":
        subprocess.run(["nginx", "-s", "quit"], check=True, timeout=30)
    else:
        os.killpg(pid, signal.SIGTERM)
    deadline = time.monotonic() + 30
    while pid_of(name) is not None:
        if time.monotonic() > deadline:
            sys.exit("%s did not stop" % name)
        time.sleep(0.05)

def enable(name):
    for target in unit(name)[2]:
        os.makedirs(os.path.join(UNITS, target + ".wants"), exist_ok=True)
        os.symlink(os.path.join(UNITS, name + ".service"), os.path.join(UNITS, target + ".wants", name + ".service"))

def disable(name):
    for target in os.listdir(UNITS):
        link = os.path.join(UNITS, target, name + ".service")
        if target.endswith(".wants") and os.path.islink(link):
            os.unlink(link)
            print("Removed \"%s\"." % link)

now = "--now" in args
words = [a for a in args if a != "--now"]
verb, names = words[0], words[1:]
if verb == "daemon-reload" and not names:
    sys.exit(0)
if not names:
    sys.exit("systemctl stand-in: not asked for a unit: %s" % args)
for name in (n[:-len(".service")] if n.endswith(".service") else n for n in names):
    if verb == "enable":
        enable(name)
        if now:
            start(name)
    elif verb == "disable":
        disable(name)
        if now:
            stop(name)
    elif verb == "start":
        start(name)
    elif verb == "stop":
        stop(name)
    elif verb in ("restart", "reload"):
        if name == "nginx":
            test = subprocess.run(["nginx", "-t"], capture_output=True, text=True, timeout=30)
            if test.returncode != 0:
                sys.exit("Job for nginx.service failed.\n" + test.stderr)
        stop(name)
        start(name)
    elif verb == "status":
        running = pid_of(name) is not None
        print("* %s.service\n     Active: %s" % (name, "active (running)" if running else "inactive (dead)"))
        sys.exit(0 if running else 3)
    else:
        sys.exit("systemctl stand-in: %s is not a verb the guide uses" % verb)
'''.replace("@STATE@", STATE)
# The stand-in itself keeps the real clock (Debian's Python cannot sleep
# under libfaketime); what it starts gets the test clock from clock.json.
SYSTEMCTL_COMMAND = """#!/bin/sh
exec env -u LD_PRELOAD /usr/bin/python3 %s/systemctl.py "$@"
""" % STATE

# The author's PC, on the same loopback: scp and ssh reach the stand-in as
# the user named, in that user's home, through runuser (no sshd is run).
SCP = r'''#!/bin/sh
# scp [-r] USER@HOST:PATH DEST: what PATH names, as USER's shell expands it
# in USER's home, copied into DEST as USER reads it.
recursive=; [ "$1" = -r ] && { recursive=1; shift; }
user=${1%%@*}; rest=${1#*@}; path=${rest#*:}; dest=$2
as_user() { runuser -u "$user" -- sh -c 'cd "$(getent passwd "$(id -un)" | cut -d: -f6)" && '"$1"; }
as_user 'for f in '"$path"'; do printf "%s\n" "$f"; done' | while IFS= read -r f; do
    if [ -n "$recursive" ]; then
        as_user "tar -cf - -C \"\$(dirname '$f')\" \"\$(basename '$f')\"" | tar -C "$dest" -xf - || exit 1
    else
        as_user "cat '$f'" > "$dest/$(basename "$f")" || exit 1
    fi
done
'''
SSH = r'''#!/bin/sh
# ssh USER@HOST COMMAND...: COMMAND in USER's home as USER.
user=${1%%@*}; shift
exec runuser -u "$user" -- sh -c 'cd "$(getent passwd "$(id -un)" | cut -d: -f6)" && '"$*"
'''


def sh(*argv):
    subprocess.run(argv, check=True, timeout=STEP_TIMEOUT)


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def enter(plan, mount):
    """Lays the overlay out on the empty folder `mount`, makes it look like
    a fresh server where the guide's steps touch it, and chroots into it."""
    sh("mount", "-t", "tmpfs", "tmpfs", mount)
    for folder in ("upper", "work", "root"):
        os.mkdir(os.path.join(mount, folder))
    merged = os.path.join(mount, "root")
    sh("mount", "-t", "overlay", "overlay", "-o",
       "lowerdir=/,upperdir=%s/upper,workdir=%s/work" % (mount, mount), merged)
    sh("mount", "-t", "proc", "proc", merged + "/proc")
    sh("mount", "--rbind", "/dev", merged + "/dev")
    # /dev/shm too: libfaketime leaves a file there per process id, and the
    # ids here are those of this machine's earliest processes.
    for folder in ("/run", "/tmp", "/dev/shm"):
        sh("mount", "-t", "tmpfs", "tmpfs", merged + folder)
    sh("ip", "link", "set", "lo", "up")
    os.chroot(merged)
    os.chdir("/")
    # What a fresh server has not: what an earlier install left on this machine.
    for user in ("tandrevo",) + tuple(plan["users"]):
        if subprocess.run(["getent", "passwd", user], capture_output=True).returncode == 0:
            sh("userdel", "-r", user)
    sh("rm", "-rf", "/opt/tandrevo", "/var/lib/tandrevo", "/etc/systemd/system/tandrevo.service",
       "/etc/nginx/sites-available/tandrevo", "/etc/nginx/sites-enabled/tandrevo")
    for path in os.listdir("/etc/systemd/system"):
        if path.endswith(".wants"):
            sh("rm", "-f", os.path.join("/etc/systemd/system", path, "tandrevo.service"))
    with open("/etc/hosts", "a") as f:
        f.write("127.0.0.1 %s\n::1 %s\n" % (plan["name"], plan["name"]))
    os.makedirs(STATE)
    write(STATE + "/systemctl.py", SYSTEMCTL)
    write(STATE + "/clock.json", json.dumps(CLOCK))
    write("/usr/bin/systemctl", SYSTEMCTL_COMMAND, 0o755)
    write(PC + "/bin/scp", SCP, 0o755)
    write(PC + "/bin/ssh", SSH, 0o755)
    # Windows' Terminal has curl.exe, a curl of the same options.
    os.symlink("/usr/bin/curl", PC + "/bin/curl.exe")
    os.makedirs(PC + "/home")
    for user in plan["users"]:
        sh("useradd", "--create-home", "--shell", "/bin/bash", user)
    for path, text in plan["files"].items():
        write(path, text)
    # Packages as a fresh Debian 12 has them where this machine has others.
    for folder in plan.get("unpack", []):
        sh("cp", "-a", folder + "/.", "/")


def environment(pc=False):
    env = dict(ROOT_ENV, **CLOCK)
    if pc:
        env["PATH"] = PC + "/bin:" + env["PATH"]
    return env


# A block as pasted into root's shell: each line is run, and the first one
# that fails is named (the author would see its error and stop there).
BLOCK_PROLOGUE = "set -e\ntrap 'echo \"failed: $BASH_COMMAND\" >&2' ERR\n"


def run(step):
    """The block's text as pasted; a block still running after STEP_TIMEOUT
    is ended, and reported with no status."""
    process = subprocess.Popen(["bash", "-c", BLOCK_PROLOGUE + step["run"]], cwd=step.get("cwd", "/root"),
                               env=environment(step.get("pc", False)), stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = process.communicate(timeout=STEP_TIMEOUT)
        rc = process.returncode
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        out, err = process.communicate()
        rc = None
    return {"rc": rc, "out": out, "err": err}


terminals = {}


def start(step):
    read, written = os.pipe()
    process = subprocess.Popen(step["start"], cwd="/root", env=environment(), stdin=subprocess.DEVNULL,
                               stdout=written, stderr=written, start_new_session=True)
    os.close(written)
    out = b""
    deadline = time.monotonic() + STEP_TIMEOUT
    while not re.search(step["until"].encode(), out) and time.monotonic() < deadline:
        ready, _, _ = select.select([read], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        chunk = os.read(read, 65536)
        if not chunk:
            break
        out += chunk
    terminals[step["name"]] = (process, read, out)
    return {"out": out.decode(errors="replace"), "running": process.poll() is None}


def interrupt(step):
    process, read, out = terminals.pop(step["interrupt"])
    ended_before = process.poll() is not None
    if not ended_before:
        os.killpg(process.pid, signal.SIGINT)
    try:
        rc = process.wait(timeout=STEP_TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        rc = process.wait()
    while True:
        chunk = os.read(read, 65536)
        if not chunk:
            break
        out += chunk
    os.close(read)
    return {"rc": rc, "out": out.decode(errors="replace"), "ended_before": ended_before}


def inspect(step):
    found = {"paths": {}, "logs": {}, "users": {}, "ports": {}}
    for path in step.get("paths", []):
        try:
            st = os.lstat(path)
        except FileNotFoundError:
            found["paths"][path] = None
            continue
        try:
            owner = pwd.getpwuid(st.st_uid).pw_name
        except KeyError:  # its user removed
            owner = st.st_uid
        entry = {"mode": "%o" % (st.st_mode & 0o7777), "owner": owner,
                 "dir": os.path.isdir(path), "link": os.readlink(path) if os.path.islink(path) else None}
        if os.path.isdir(path) and not os.path.islink(path):
            entry["list"] = sorted(os.listdir(path))
        elif os.path.isfile(path):
            with open(path, errors="replace") as f:
                entry["text"] = f.read(1 << 20)
        found["paths"][path] = entry
    for folder in step.get("logs", []):
        if not os.path.isdir(folder):
            found["logs"][folder] = None
            continue
        found["logs"][folder] = {}
        for name in sorted(n for n in os.listdir(folder) if re.fullmatch(r"log-.*\.jsonl", n)):
            with open(os.path.join(folder, name), errors="replace") as f:
                found["logs"][folder][name] = f.read()
    for user in step.get("users", []):
        try:
            entry = pwd.getpwnam(user)
            found["users"][user] = {"home": entry.pw_dir, "shell": entry.pw_shell, "uid": entry.pw_uid}
        except KeyError:
            found["users"][user] = None
    for port in step.get("ports", []):
        found["ports"][str(port)] = {
            address: subprocess.run(["bash", "-c", "exec 3<>/dev/tcp/%s/%d" % (address, port)],
                                    capture_output=True, timeout=STEP_TIMEOUT).returncode == 0
            for address in ("127.0.0.1", "::1")}
    return found


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        plan = json.load(f)
    CLOCK.update(plan.get("clock", {}))
    enter(plan, sys.argv[2])
    for step in plan["steps"]:
        if "run" in step:
            said = run(step)
        elif "write" in step:
            write(step["write"], step["text"])
            said = {}
        elif "start" in step:
            said = start(step)
        elif "interrupt" in step:
            said = interrupt(step)
        else:
            said = inspect(step)
        print(json.dumps(said), flush=True)
    # What systemctl was asked, last.
    with open(os.path.join(STATE, "asked")) as f:
        print(json.dumps({"asked": f.read().splitlines()}), flush=True)


if __name__ == "__main__":
    main()
