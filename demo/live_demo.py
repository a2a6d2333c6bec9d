#!/usr/bin/env python3
"""The live demo: the loopback origin (tracker, server peer, nginx as the CDN, ffmpeg's
live source) and viewers that play its channel for about 30 s.

Where network namespaces can be made (root), the viewers are Java hosts, each an engine in
a JVM of its own, started through the JNI exports as an application starts them (their
RsaHelper unlocks the tracker's signed tokens, without which an engine links to no other
viewer), each in a namespace of its own: scripts/swarm runs them, and prints per viewer the
segments it played and skipped, its stalls, and its bytes from the CDN, the server peer
and the other viewers.

Elsewhere (or with --plain) two C++ hosts play through their local HTTP servers, without
linking to each other: it prints the player URL, what ffprobe sees of the stream the
engine serves, and where each viewer's bytes came from. Everything it started is stopped
at the end, and on Ctrl-C.
"""
import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "demo"))

from origin_logs import cdn_segments, server_peer_sends, tally, words  # noqa: E402
from viewer_proc import ViewerProc, jvm_host  # noqa: E402

VIEWER_CIDS = (1001, 1002)


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


class Origin:
    """tests/origin/live_origin.py as a child: its ready line and its command answers."""

    def __init__(self, mode, work, extra=()):
        self.proc = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "origin", "live_origin.py"),
                                      "--mode", mode, "--workdir", work] + list(extra),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        self.ready = words(line) if line.startswith("ready ") else None

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def stop(self):
        if self.proc.poll() is not None:
            return
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            self.proc.wait(20)
        except (BrokenPipeError, OSError, subprocess.TimeoutExpired):
            self.proc.terminate()
            self.proc.wait()


def probe(url):
    """The streams ffprobe finds at url, one line each."""
    try:
        r = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                            "stream=codec_type,codec_name,width,height,sample_rate", "-of", "compact=p=0", url],
                           capture_output=True, text=True, timeout=30)
    except subprocess.TimeoutExpired:
        return ["(ffprobe did not answer within 30 s)"]
    # An HLS input lists its streams once per program and once alone.
    lines = []
    for l in (r.stdout.strip() or r.stderr.strip() or "(nothing)").splitlines():
        if l.strip() and l not in lines:
            lines.append(l)
    return lines


def sharing_unavailable(build):
    """Why viewers that link to each other cannot run here, or the empty text."""
    if os.geteuid() != 0:
        return "viewers link to each other in network namespaces, which need root"
    for tool in ("ip", "nft", "java"):
        if shutil.which(tool) is None:
            return "%s is missing (scripts/setup installs it)" % tool
    if jvm_host(build) is None:
        return "%s has no Java host (scripts/demo compiles one)" % build
    probe = "qzdemoprobe%d" % os.getpid()
    if subprocess.run(["ip", "netns", "add", probe], capture_output=True).returncode != 0:
        return "this machine does not allow network namespaces"
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    return ""


def share(args):
    """Java hosts in namespaces, through scripts/swarm; its exit status."""
    print("%d Java hosts play the loopback origin's channel for %d s, each in a network namespace of its own, "
          "and share its segments ..." % (args.viewers, args.seconds), flush=True)
    cmd = [sys.executable, os.path.join(ROOT, "scripts", "swarm"), "--host", "jvm", "--viewers", str(args.viewers),
           "--loss", "0", "--seconds", str(args.seconds), "--mode", args.mode or "peer", "--build", args.build]
    if args.keep:
        cmd.append("--keep")
    # The swarm takes Ctrl-C itself and stops everything it started.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
    for line in proc.stdout:
        # The key=value lines are for the tests and benchmarks.
        if not line.startswith(("result ", "steady ")):
            print(line, end="", flush=True)
    rc = proc.wait()
    print("(bytes; cdn from nginx's log, server-peer from the server peer's log, common-peers: the rest of what "
          "it played, from the other viewers; skipped: segments never handed over between its first and last; cut: "
          "handed over cut short, a prefix of the origin's file)")
    return rc


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"), help="the build folder")
    ap.add_argument("--seconds", type=float, default=30, help="how long each viewer plays")
    ap.add_argument("--mode", choices=("cdn", "peer"),
                    help="what the tracker names to the viewers: the CDN or the server peer (default: the server "
                         "peer for viewers that share, the CDN for --plain)")
    ap.add_argument("--viewers", type=int, default=3, help="viewers that share (not with --plain)")
    ap.add_argument("--plain", action="store_true", help="two C++ hosts that do not link to each other")
    ap.add_argument("--keep", action="store_true", help="keep the logs (their folder is printed)")
    args = ap.parse_args()
    if not args.plain:
        why = sharing_unavailable(args.build)
        if not why:
            sys.exit(share(args))
        print("live demo: %s; two viewers that do not link to each other play instead" % why, flush=True)
    args.mode = args.mode or "cdn"
    binary = os.path.join(args.build, "demo", "live_viewer")
    if not os.path.exists(binary):
        sys.exit("live demo: %s is missing (build the project first)" % binary)
    for tool in ("ffmpeg", "ffprobe", "nginx"):
        if shutil.which(tool) is None:
            sys.exit("live demo: %s is missing (scripts/setup installs it)" % tool)
    work = tempfile.mkdtemp(prefix="qel_demo_%d_" % os.getpid())
    origin = None
    viewers = []
    stopping = threading.Event()

    def stop_all(*_):
        stopping.set()

    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, stop_all)
    token = None
    try:
        print("starting the loopback origin (tracker, server peer, nginx, ffmpeg) ...", flush=True)
        origin = Origin(args.mode, os.path.join(work, "origin"))
        o = origin.ready
        if o is None:
            raise SystemExit("live demo: the origin did not start (logs in %s)" % os.path.join(work, "origin"))
        print("  tracker %s, CDN index %s" % (o["tracker"], o["index"]))
        if args.mode == "cdn":
            # Each viewer's own CDN token tells its requests apart in nginx's log.
            token = o["token"]
            cgid = words(o["init"].replace("&", " ")).get("cgid", "7")
            answer = origin.command("tracker set notice groups=2:gid=%s,value=%s,desc=cdn1,server=%s:%s,"
                                    "token=%s{cid} combine=0" % (cgid, cgid, o["tracker"].rpartition(":")[0],
                                                                 o["port"], token))
            if not answer.startswith("ok"):
                raise SystemExit("live demo: the tracker refused the notice: " + answer)
        for i, cid in enumerate(VIEWER_CIDS):
            if stopping.is_set():
                break
            vw = os.path.join(work, "viewer%d" % (i + 1))
            os.makedirs(vw)
            start = "%s&port-b=%d&port-r=50" % (o["start"], free_port())
            # qel=1: the channel takes the server peer a notice names (--mode peer).
            v = ViewerProc("viewer %d" % (i + 1), binary, vw, "cid=%d&%s&qel=1" % (cid, o["init"]), start,
                           args.seconds)
            v.cid = cid
            viewers.append(v)
            v.got_ready.wait(20)
            if v.ready:
                print("%s plays channel %s: player URL %s" % (v.name, v.ready["chan"], v.ready["url"]), flush=True)
            else:
                print("%s did not start (see %s)" % (v.name, vw), flush=True)
            time.sleep(1)
        first = viewers[0] if viewers else None
        t0 = time.monotonic()
        while (not stopping.is_set() and first and first.running() and len(first.segments) < 3 and
               time.monotonic() - t0 < args.seconds / 2):
            time.sleep(0.2)
        if first and first.ready and not stopping.is_set():
            print("ffprobe %s:" % first.ready["url"])
            for l in probe(first.ready["url"]):
                print("  " + l)
        while not stopping.is_set() and any(v.running() for v in viewers):
            time.sleep(0.2)
    finally:
        for v in viewers:
            v.stop()
        if origin is not None:
            origin.stop()
    report(viewers, os.path.join(work, "origin"), token)
    if args.keep:
        print("logs in " + work)
    else:
        shutil.rmtree(work, True)


def report(viewers, origin_work, token):
    by_token = {"%s%d" % (token, v.cid): v.cid for v in viewers} if token else {}

    def cdn_viewer(sent):
        m = re.search(r"[?&]token=([^ &]+)", sent.detail)
        return by_token.get(m.group(1)) if m else None

    cdn = tally(cdn_segments(os.path.join(origin_work, "cdn", "access.log")), cdn_viewer)
    server = tally(server_peer_sends(os.path.join(origin_work, "server_peer.log")), lambda s: s.detail)
    print("")
    print("%-9s %8s %10s %6s %10s %10s %10s %12s" % ("viewer", "segments", "played", "stalls", "cdn", "server",
                                                    "peers", "from-peers"))
    for v in viewers:
        played = v.played()
        c, s = cdn.get(v.cid, 0), server.get(v.cid, 0)
        common = max(0, played - c - s)
        share = "%.0f%%" % (100.0 * (played - min(played, c)) / played) if played else "-"
        print("%-9s %8d %10d %6s %10d %10d %10d %12s" % (v.name, len(v.segments), played, v.summary.get("stalls", "-"),
                                                        c, s, common, share))
        codes = sorted({e.get("code") for e in v.events})
        if codes:
            print("          events: %s" % ", ".join(codes))
        if v.misses:
            print("          %d segment requests to the local server did not come whole within 5 s" % v.misses)
    print("(bytes; cdn from nginx's log, server from the server peer's log, peers: the rest of what it played)")


if __name__ == "__main__":
    main()
