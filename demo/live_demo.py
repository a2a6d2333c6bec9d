#!/usr/bin/env python3
"""The live demo: the loopback origin (tracker, server peer, nginx as the CDN, ffmpeg's
live source) and two viewers, each an engine process playing the channel through its
local HTTP server for about 20 s. It prints the player URL, what ffprobe sees of the
stream the engine serves, and where each viewer's segments came from. Everything it
started is stopped at the end, and on Ctrl-C.
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def words(line):
    out = {}
    for w in line.split():
        k, sep, v = w.partition("=")
        if sep:
            out[k] = v
    return out


class Viewer:
    """One engine process (demo/live_viewer) and what it reports."""

    def __init__(self, name, binary, work, init, start, seconds):
        self.name = name
        self.out = os.path.join(work, "segments")
        os.makedirs(self.out, exist_ok=True)
        cmd = [binary, "--work", work, "--init", init, "--start", start, "--seconds", str(seconds), "--out", self.out]
        env = dict(os.environ, QZ_LOG_QUIET="1")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=open(os.path.join(work, "stderr.log"), "w"), text=True, env=env)
        self.ready = None
        self.summary = {}
        self.metrics = []
        self.events = []
        self.segments = 0
        self.got_ready = threading.Event()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.proc.stdout:
            kind, _, rest = line.strip().partition(" ")
            if kind == "ready":
                self.ready = words(rest)
                self.got_ready.set()
            elif kind == "summary":
                self.summary = words(rest)
            elif kind == "metric":
                self.metrics.append(words(rest))
            elif kind == "event":
                self.events.append(words(rest))
            elif kind == "segment":
                self.segments += 1
        self.got_ready.set()

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
            except (BrokenPipeError, OSError):
                pass
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def sources(self):
        """Segments by source, summed over the metric periods: CDN, server peers, common peers."""
        total = {"cdn": 0, "server": 0, "common": 0}
        for m in self.metrics:
            total["cdn"] += int(m.get("recv_ts_ok_t_fs", "0") or 0)
            total["server"] += int(m.get("recv_ts_ok_qel_p", "0") or 0)
            total["common"] += int(m.get("recv_ts_ok_peer_p", "0") or 0)
        return total


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"), help="the build folder")
    ap.add_argument("--seconds", type=float, default=20, help="how long each viewer plays")
    ap.add_argument("--mode", default="cdn", choices=("cdn", "peer"),
                    help="what the tracker names to the viewers: the CDN or the server peer")
    args = ap.parse_args()
    binary = os.path.join(args.build, "demo", "live_viewer")
    if not os.path.exists(binary):
        sys.exit("live demo: %s is missing (build the project first)" % binary)
    work = tempfile.mkdtemp(prefix="qel_demo_")
    procs = {"origin": None, "viewers": []}
    stopping = threading.Event()

    def stop_all(*_):
        stopping.set()

    signal.signal(signal.SIGINT, stop_all)
    signal.signal(signal.SIGTERM, stop_all)
    try:
        print("starting the loopback origin (tracker, server peer, nginx, ffmpeg) ...", flush=True)
        origin = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "origin", "live_origin.py"),
                                   "--mode", args.mode, "--workdir", os.path.join(work, "origin")],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        procs["origin"] = origin
        line = origin.stdout.readline()
        if not line.startswith("ready "):
            sys.exit("live demo: the origin did not start")
        o = words(line)
        print("  tracker %s, CDN index %s" % (o["tracker"], o["index"]))
        for i in range(2):
            if stopping.is_set():
                break
            vw = os.path.join(work, "viewer%d" % (i + 1))
            os.makedirs(vw)
            start = "%s&port-b=%d&port-r=50" % (o["start"], free_port())
            v = Viewer("viewer %d" % (i + 1), binary, vw, "cid=%d&%s" % (1001 + i, o["init"]), start, args.seconds)
            procs["viewers"].append(v)
            v.got_ready.wait(20)
            if v.ready:
                print("%s plays channel %s: player URL %s" % (v.name, v.ready["chan"], v.ready["url"]), flush=True)
            time.sleep(1)
        first = procs["viewers"][0] if procs["viewers"] else None
        t0 = time.monotonic()
        while not stopping.is_set() and first and first.segments < 3 and time.monotonic() - t0 < args.seconds / 2:
            time.sleep(0.2)
        if first and first.ready and not stopping.is_set():
            probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                                    "stream=codec_type,codec_name,width,height,sample_rate",
                                    "-of", "compact=p=0", first.ready["url"]],
                                   capture_output=True, text=True, timeout=30)
            print("ffprobe %s:" % first.ready["url"])
            for l in (probe.stdout.strip() or probe.stderr.strip() or "(nothing)").splitlines():
                print("  " + l)
        while not stopping.is_set() and any(v.proc.poll() is None for v in procs["viewers"]):
            time.sleep(0.2)
    finally:
        for v in procs["viewers"]:
            v.stop()
        if procs["origin"] is not None and procs["origin"].poll() is None:
            try:
                procs["origin"].stdin.write("quit\n")
                procs["origin"].stdin.flush()
                procs["origin"].wait(15)
            except (BrokenPipeError, OSError, subprocess.TimeoutExpired):
                procs["origin"].terminate()
                procs["origin"].wait()
    print("")
    print("%-9s %9s %11s %7s %9s %7s %7s %7s" % ("viewer", "segments", "bytes", "stalls", "from-cdn", "server",
                                                   "peers", "share"))
    for v in procs["viewers"]:
        s = v.summary
        src = v.sources()
        got = src["cdn"] + src["server"] + src["common"]
        share = "%.0f%%" % (100.0 * (src["server"] + src["common"]) / got) if got else "-"
        print("%-9s %9s %11s %7s %9d %7d %7d %7s" % (v.name, s.get("segments", "0"), s.get("bytes", "0"),
                                                      s.get("stalls", "0"), src["cdn"], src["server"],
                                                      src["common"], share))
        codes = sorted({e.get("code") for e in v.events})
        if codes:
            print("          events: %s" % ", ".join(codes))
    shutil.rmtree(work, True)


if __name__ == "__main__":
    main()
