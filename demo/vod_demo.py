#!/usr/bin/env python3
"""The VOD demo: an MPT item of the loopback origin (an ffmpeg MP4 cut into blocks, nginx as
its CDN, the loopback tracker answering the engine's play-information request) played by a
C++ host (demo/vod_viewer) through the engine's local HTTP server, twice:

  cold  the host asks the tracker for the item, the engine fetches its index and blocks from
        nginx while the player reads it;
  warm  nginx and the tracker are stopped and a new host process plays the item again from
        the engine's disk cache.

For each it prints the player URL, what ffprobe reads there (duration and streams), the time
to the first byte of the item and whether the bytes equal the source's (SHA-1).
Everything it starts is stopped at the end, and on Ctrl-C.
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

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "demo"))

from origin_logs import words  # noqa: E402
from viewer_proc import ViewerProc  # noqa: E402
from vod_item import Item, Nginx, Tracker, free_port, make_mp4  # noqa: E402


class VodViewer(ViewerProc):
    """demo/vod_viewer as a child: its ready line and its fetch lines; it stops on "quit"."""

    def __init__(self, binary, work, init, start, info=None, fetches=("all",)):
        os.makedirs(work, exist_ok=True)
        cmd = [binary, "--work", work, "--init", init, "--start", start, "--seconds", "-1"]
        if info:
            cmd += ["--info", info]
        for f in fetches:
            cmd += ["--fetch", f]
        self.info = None
        self.fetches = []
        self.want = len(fetches)
        self.done = threading.Event()  # every fetch reported, or the viewer ended
        ViewerProc.__init__(self, "vod viewer", binary, work, init, start, -1, command=cmd)

    def read(self):
        for line in self.proc.stdout:
            self.log.write(line)
            kind, _, rest = line.strip().partition(" ")
            if kind == "ready":
                self.ready = words(rest)
                self.got_ready.set()
            elif kind == "info":
                self.info = words(rest)
            elif kind == "fetch":
                self.fetches.append(words(rest))
                if len(self.fetches) >= self.want:
                    self.done.set()
        self.log.close()
        self.got_ready.set()
        self.done.set()


def probe(url):
    """(duration text, stream lines) that ffprobe reads at url."""
    try:
        r = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                            "format=duration:stream=codec_type,codec_name,width,height,sample_rate", "-of",
                            "compact=p=0", url], capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired:
        return "-", ["(ffprobe did not answer within 120 s)"]
    duration, streams = "-", []
    for l in (r.stdout.strip() or r.stderr.strip() or "(nothing)").splitlines():
        if l.startswith("duration="):
            duration = l.partition("=")[2]
        elif l.strip():
            streams.append(l)
    return duration, streams


def play(label, binary, work, init, item, info, stopping):
    """One host process: its first fetch (the time to the first byte), then ffprobe; True when it played."""
    start = "cdn=1&" + item.account()
    viewer = VodViewer(binary, work, init, start, info=info)
    try:
        viewer.got_ready.wait(90)
        if not viewer.ready:
            print("%s: the host did not start the item (see %s)" % (label, work), flush=True)
            return False
        url = viewer.ready["url"]
        if viewer.info:
            print("%s: the tracker's play information came after %s ms" % (label, viewer.info["t"]), flush=True)
        print("%s: player URL %s" % (label, url), flush=True)
        viewer.done.wait(120)
        ok = False
        for f in viewer.fetches:
            same = f.get("sha1") == item.sha1
            ok = same and f.get("whole") == "1"
            print("  first byte after %s ms, %s bytes in %s ms, SHA-1 %s the source's" %
                  (f.get("first_byte_ms"), f.get("bytes"), f.get("ms"), "equals" if same else "differs from"),
                  flush=True)
        if stopping.is_set():
            return False
        duration, streams = probe(url)
        print("  ffprobe: duration %s s" % duration)
        for s in streams:
            print("    " + s)
        return ok
    finally:
        viewer.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"), help="the build folder")
    # An item the engine plays without being told to keep it stays in its cache only once it
    # holds 20 blocks: the item is long enough for that.
    ap.add_argument("--seconds", type=int, default=40, help="the item's length (at least 32 s)")
    ap.add_argument("--keep", action="store_true", help="keep the work folder (its path is printed)")
    args = ap.parse_args()
    binary = os.path.join(args.build, "demo", "vod_viewer")
    if not os.path.exists(binary):
        sys.exit("vod demo: %s is missing (build the project first)" % binary)
    for tool in ("ffmpeg", "ffprobe", "nginx", "split", "openssl"):
        if shutil.which(tool) is None:
            sys.exit("vod demo: %s is missing (scripts/setup installs it)" % tool)
    work = tempfile.mkdtemp(prefix="qel_vod_demo_%d_" % os.getpid())
    stopping = threading.Event()

    def stop_all(*_):
        stopping.set()

    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, stop_all)
    nginx = tracker = None
    results = []
    try:
        print("A C++ host plays a VOD item of the loopback origin, first from nginx, then from the engine's disk "
              "cache ...", flush=True)
        print("making a %d s MPT item with ffmpeg ..." % args.seconds, flush=True)
        mp4 = os.path.join(work, "item.mp4")
        make_mp4(mp4, args.seconds)
        item = Item(mp4, os.path.join(work, "root"))
        print("  item %s: %d bytes in %d blocks of %d KiB" % (item.hash, item.size, item.blocks, item.block // 1024))
        nginx = Nginx(os.path.join(work, "nginx"), os.path.join(work, "root"))
        tracker = Tracker(os.path.join(work, "tracker"))
        tracker.serve(nginx)
        print("  nginx serves its blocks at %s, the loopback tracker on UDP port %d" %
              (nginx.url("/vod/%s/" % item.hash), tracker.port), flush=True)
        host = os.path.join(work, "host")
        init = "cid=3001#fdir=%s#th=127.0.0.1:%d#port=%d:100" % (os.path.join(host, "cache"), tracker.port,
                                                       free_port(socket.SOCK_DGRAM))
        info = "rqxinfo=1&" + item.account()
        results.append(play("cold (from nginx)", binary, os.path.join(host, "cold"), init, item, info, stopping))
        served = [r for r in nginx.requests() if "slice_" in r[2] and r[0].startswith("2")]
        print("  nginx served %d block requests, %d bytes" % (len(served), sum(r[1] for r in served)), flush=True)
        nginx.stop()
        tracker.stop()
        if not stopping.is_set():
            print("nginx and the tracker stopped", flush=True)
            results.append(play("warm (disk cache)", binary, os.path.join(host, "warm"), init, item, None, stopping))
    finally:
        if nginx:
            nginx.stop()
        if tracker:
            tracker.stop()
    if args.keep:
        print("work folder " + work)
    else:
        shutil.rmtree(work, True)
    sys.exit(0 if len(results) == 2 and all(results) else 1)


if __name__ == "__main__":
    main()
