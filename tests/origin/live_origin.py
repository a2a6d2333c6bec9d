#!/usr/bin/env python3
"""The loopback origin of a live channel: the test tracker, the server-peer stand-in and
the live CDN (an ffmpeg live HLS source served by nginx), started together and stopped
together. The tracker sends every client that announces the channel's address notice:
the CDN (host mode, with a token) or, with --mode peer, the server peer.

Once everything is up it prints one line with the tracker address and the channel's
start texts; commands come on standard input. See README.md in this folder.
"""
import argparse
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def words(line):
    """The key=value words of a ready line."""
    out = {}
    for w in line.split():
        k, sep, v = w.partition("=")
        if sep:
            out[k] = v
    return out


class Child:
    """One program of the origin: its ready line read from its standard output."""

    def __init__(self, name, cmd, workdir, stdin=False):
        self.name = name
        self.err = open(os.path.join(workdir, name + ".err"), "w")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=self.err, text=True, bufsize=1,
                                     start_new_session=True)
        self.ready = None

    def wait_ready(self, limit):
        result = {}

        def read():
            for line in self.proc.stdout:
                if line.startswith("ready "):
                    result["line"] = line.strip()
                    return

        t = threading.Thread(target=read, daemon=True)
        t.start()
        t.join(limit)
        if "line" not in result:
            return False
        self.ready = words(result["line"])
        return True

    def command(self, line):
        """A command on the child's standard input (the CDN origin): its answer line."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def stop(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(8)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.err.close()


def control(port, line):
    """One command on a control channel (tracker, server peer; always on 127.0.0.1): its answer line."""
    with socket.create_connection(("127.0.0.1", port), 5) as s:
        s.sendall((line + "\n").encode())
        f = s.makefile()
        return f.readline().strip()


class LiveOrigin:
    def __init__(self, args):
        self.args = args
        self.own_work = args.workdir is None
        self.work = args.workdir or tempfile.mkdtemp(prefix="live_origin_%d_" % os.getpid())
        os.makedirs(self.work, exist_ok=True)
        self.children = []
        self.token = args.token or "tok" + secrets.token_hex(8)
        self.tracker = self.peer = self.cdn = None
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.cmds = {}     # name: command line it was started with
        self.killed = set()  # children killed on command, not gone on their own
        self.held = {}     # name: sockets keeping a killed child's ports until its restart

    def start(self, name, cmd, stdin=False):
        self.cmds[name] = cmd
        c = Child(name, cmd, self.work, stdin)
        self.children.append(c)
        if not c.wait_ready(self.args.ready_seconds):
            raise SystemExit("live_origin: %s did not start (see %s)" % (name, os.path.join(self.work, name + ".err")))
        return c

    def run(self):
        a = self.args
        py = sys.executable
        host = a.host
        for sub in ("tracker", "server_peer", "cdn"):
            os.makedirs(os.path.join(self.work, sub), exist_ok=True)
        self.tracker = self.start("tracker", [py, os.path.join(HERE, "test_tracker.py"), "--listen", host,
                                              "--token", a.tracker_token,
                                              "--log", os.path.join(self.work, "tracker.log"),
                                              "--workdir", os.path.join(self.work, "tracker")])
        cdn = [py, os.path.join(HERE, "live_cdn_origin.py"), "--rid", a.rid, "--chid", a.chid,
               "--segment-seconds", str(a.segment_seconds), "--list-size", str(a.list_size),
               "--start-number", str(a.start_number),
               "--listen", host, "--workdir", os.path.join(self.work, "cdn")] + (
                   ["--keep-segments"] if a.keep_segments else [])
        self.cdn = self.start("cdn", cdn, stdin=True)
        # The server peer serves the CDN's own segments.
        self.peer = self.start("server_peer", [py, os.path.join(HERE, "test_server_peer.py"), "--listen", host,
                                               "--log", os.path.join(self.work, "server_peer.log"),
                                               "--workdir", os.path.join(self.work, "server_peer"),
                                               "--segments", self.cdn.ready["dir"]])
        self.configure(a.mode)
        t = self.tracker.ready
        init = "aid=%s&tkn=%s&rid=%s&cgid=%d" % (a.aid, a.tkn, a.rid, a.cgid)
        if a.mode == "peer":
            init += "&qel=1"  # without it a channel takes no server peer
        start = "chan=%s&chid=%s&th=%s:%s" % (a.chid, a.chid, host, t["port"])
        print("ready tracker=%s:%s tracker_control=%s server_peer=%s:%s peer_control=%s port=%s index=%s "
              "dir=%s mode=%s token=%s init=%s start=%s tracker_log=%s access=%s work=%s children=%s pid=%d" % (
                  host, t["port"], t["control"], host, self.peer.ready["port"], self.peer.ready["control"],
                  self.cdn.ready["port"], self.cdn.ready["index"], self.cdn.ready["dir"], a.mode,
                  self.token, init, start, os.path.join(self.work, "tracker.log"), self.cdn.ready["access"],
                  self.work, ",".join(str(c.proc.pid) for c in self.children), os.getpid()), flush=True)

    def configure(self, mode):
        a = self.args
        self.mode = mode
        if mode == "cdn":
            notice = "groups=2:gid=%d,value=%d,desc=cdn1,server=%s:%s,token=%s combine=0" % (
                a.cgid, a.cgid, a.host, self.cdn.ready["port"], self.token)
        elif mode == "peer":
            notice = "groups=1:gid=%d,value=%d,desc=qel1,addrs=%s:%s" % (a.cgid, a.cgid, a.host,
                                                                         self.peer.ready["port"])
        else:
            notice = "off"
        # Announce answers list the channel's other viewers as common peers.
        for line in ("set notice " + notice, "set peers auto"):
            answer = control(int(self.tracker.ready["control"]), line)
            if not answer.startswith("ok"):
                raise SystemExit("live_origin: the tracker refused '%s': %s" % (line, answer))

    def command(self, line):
        w = line.split()
        if not w:
            return "err empty"
        if w[0] in ("ping", "sync"):
            return self.cdn.command("sync")
        if w[0] == "freeze":
            return self.cdn.command("freeze")
        if w[0] == "tracker":
            return control(int(self.tracker.ready["control"]), " ".join(w[1:]))
        if w[0] == "peer":
            return control(int(self.peer.ready["control"]), " ".join(w[1:]))
        if w[0] == "cdn" and len(w) == 2 and w[1] in ("down", "up"):
            return self.cdn.command(w[1])
        if w[0] == "cdn" and len(w) in (3, 4) and w[1] == "restart":
            return self.cdn.command(" ".join(w[1:]))
        if w[0] in ("kill", "restart") and len(w) == 2 and w[1] in ("tracker", "server_peer"):
            return self.kill(w[1]) if w[0] == "kill" else self.restart(w[1])
        if w[0] == "mode" and len(w) == 2 and w[1] in ("cdn", "peer", "none"):
            self.configure(w[1])
            return "ok"
        if w[0] == "quit":
            self.stopping.set()
            return "ok"
        return "err unknown command " + w[0]

    def kill(self, name):
        """The child dies at once (SIGKILL: no logout, no goodbye); its ports are held for its restart."""
        with self.lock:
            c = getattr(self, "tracker" if name == "tracker" else "peer")
            self.killed.add(name)
            if c.proc.poll() is None:
                os.killpg(c.proc.pid, signal.SIGKILL)
                c.proc.wait()
            self.held[name] = self.hold_ports(name, c)
        return "ok"

    def hold_ports(self, name, child):
        """Binds the killed child's ports so no other program's outgoing socket takes one
        before the restart: the UDP port never read (what is sent there is lost, as to a dead
        host), the control port bound but not listening (a connect is refused)."""
        cmd = self.cmds[name]
        ips = cmd[cmd.index("--listen") + 1].split(",") if "--listen" in cmd else ["127.0.0.1"]
        held = []
        try:
            for ip in ips:
                u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                held.append(u)
                u.bind((ip, int(child.ready["port"])))
            t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            held.append(t)
            t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            t.bind(("127.0.0.1", int(child.ready["control"])))
        except (OSError, KeyError, TypeError, ValueError):
            pass  # a port already taken stays as it is; the restart says so
        return held

    def restart(self, name):
        """The child again, on the ports it had (the tracker with its key, taking back the clients
        of its run before, which log in again)."""
        with self.lock:
            attr = "tracker" if name == "tracker" else "peer"
            old = getattr(self, attr)
            if old.proc.poll() is None:
                return "err %s runs" % name
            cmd = self.cmds[name] + ["--port", old.ready["port"], "--control-port", old.ready["control"]]
            for sock in self.held.pop(name, []):
                sock.close()
            if name == "tracker":
                cmd += ["--key", os.path.join(self.work, "tracker", "tracker.pem"), "--resume"]
            old.err.close()
            c = Child(name, cmd, self.work)
            self.children[self.children.index(old)] = c
            setattr(self, attr, c)
            if not c.wait_ready(self.args.ready_seconds):
                return "err %s did not start again" % name
            self.killed.discard(name)
        if name == "tracker":
            self.configure(self.mode)
        return "ok port=%s" % c.ready["port"]

    def stop(self):
        with self.lock:
            for c in reversed(self.children):
                c.stop()
            self.children = []
            if self.own_work and not self.args.keep:
                shutil.rmtree(self.work, True)


def read_commands(origin):
    for line in sys.stdin:
        try:
            answer = origin.command(line)
        except (OSError, ValueError) as e:
            answer = "err " + str(e)
        print(answer, flush=True)
        if origin.stopping.is_set():
            return
    origin.stopping.set()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--mode", default="cdn", choices=("cdn", "peer", "none"),
                    help="what the tracker's address notice names: the CDN, the server peer, or nothing")
    ap.add_argument("--host", default="127.0.0.1", help="address every program listens on")
    ap.add_argument("--rid", default="r1", help="release id (first path component on the CDN)")
    ap.add_argument("--chid", default="c1", help="channel key and url channel id")
    ap.add_argument("--cgid", type=int, default=7, help="channel group id of the notice")
    ap.add_argument("--aid", default="ab12", help="account id of the init attributes")
    ap.add_argument("--tkn", default="T0K", help="tracker token text of the init attributes")
    ap.add_argument("--token", help="CDN token of the notice (default: a random one)")
    ap.add_argument("--tracker-token", default="nokey",
                    help="token mode of the tracker's connect replies: nokey (no RSA step, for C++ hosts) or good "
                         "(a Java host's RsaHelper unlocks it)")
    ap.add_argument("--segment-seconds", type=int, default=1, help="segment duration of the source")
    ap.add_argument("--start-number", type=int, default=1, help="number of the source's first segment")
    ap.add_argument("--list-size", type=int, default=4, help="segments listed in the CDN index")
    ap.add_argument("--keep-segments", action="store_true", help="the CDN keeps segments that left its index")
    ap.add_argument("--ready-seconds", type=float, default=40, help="how long a program may take to start")
    ap.add_argument("--workdir", help="folder for logs and media (default: a temporary one, removed at exit)")
    ap.add_argument("--keep", action="store_true", help="keep the temporary folder")
    args = ap.parse_args()
    for tool in ("ffmpeg", "nginx", "openssl"):
        if shutil.which(tool) is None:
            sys.exit("live_origin: %s is missing (install it)" % tool)
    origin = LiveOrigin(args)
    signal.signal(signal.SIGTERM, lambda *_: origin.stopping.set())
    signal.signal(signal.SIGINT, lambda *_: origin.stopping.set())
    try:
        origin.run()
        threading.Thread(target=read_commands, args=(origin,), daemon=True).start()
        while not origin.stopping.is_set():
            for c in list(origin.children):
                if c.proc.poll() is not None and c.name not in origin.killed:
                    print("gone %s" % c.name, flush=True)
                    origin.stopping.set()
            origin.stopping.wait(0.2)
    finally:
        origin.stop()


if __name__ == "__main__":
    main()
