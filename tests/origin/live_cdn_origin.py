#!/usr/bin/env python3
"""Loopback CDN for live channels: ffmpeg keeps writing a live HLS stream (segments
named name_N.ts, numbered from 1) under <root>/<rid>/<chid>/, a rewriter publishes its
index there as chunks.m3u8 (atomically, with the extra line the engine's CDN index
reader expects), and nginx serves the root on loopback with an access log that keeps
every request line, query included.

See README.md in this folder for the command line, the control commands and the log.
"""
import argparse
import atexit
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

INDEX = "chunks.m3u8"
SOURCE = "src.m3u8"


def free_port(host):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((host, 0))
    port = s.getsockname()[1]
    s.close()
    return port


def listening(host, port, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            socket.create_connection((host, port), 0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def need(tool):
    if shutil.which(tool) is None:
        sys.exit("live_cdn_origin: %s is missing (install it)" % tool)


def stop_child(proc):
    if proc and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def have_encoder(name):
    out = subprocess.run(["ffmpeg", "-hide_banner", "-encoders"], capture_output=True, text=True).stdout
    return any(line.split()[1:2] == [name] for line in out.splitlines() if line.strip())


class Origin:
    def __init__(self, args):
        self.args = args
        self.work = args.workdir or tempfile.mkdtemp(prefix="live_cdn_origin_%d_" % os.getpid())
        if not args.workdir:
            atexit.register(shutil.rmtree, self.work, True)
        self.root = args.root or os.path.join(self.work, "root")
        self.dir = os.path.join(self.root, args.rid, args.chid)
        os.makedirs(self.dir, exist_ok=True)
        self.access = args.access_log or os.path.join(self.work, "access.log")
        self.ffmpeg = None
        self.nginx = None
        self.port = 0
        self.held = None  # the port while the server is down
        self.frozen = threading.Event()
        self.stopping = threading.Event()
        self.published = 0

    # ---- the source ----
    def start_ffmpeg(self, start_number=1):
        a = self.args
        if have_encoder("libx264"):
            video = ["-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p"]
        else:
            video = ["-c:v", "mpeg2video", "-b:v", "800k"]
        audio = ["-c:a", "aac", "-b:a", "64k"] if have_encoder("aac") else ["-c:a", "mp2", "-b:a", "96k"]
        gop = str(int(a.segment_seconds * a.rate))
        cmd = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re",
               "-f", "lavfi", "-i", "testsrc2=size=%s:rate=%d" % (a.size, a.rate),
               "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100"]
        cmd += video + ["-g", gop, "-keyint_min", gop, "-sc_threshold", "0"] + audio
        cmd += ["-f", "hls", "-hls_time", str(a.segment_seconds), "-hls_list_size", str(a.list_size),
                "-start_number", str(start_number), "-hls_flags",
                ("" if a.keep_segments else "delete_segments+") + "omit_endlist+temp_file",
                "-hls_segment_filename", os.path.join(self.dir, "name_%d.ts"), os.path.join(self.dir, SOURCE)]
        err = open(os.path.join(self.work, "ffmpeg.log"), "w")
        self.ffmpeg = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)

    def stop_ffmpeg(self):
        stop_child(self.ffmpeg)

    # ---- the index the engine reads ----
    def rewrite(self, text):
        lines = text.splitlines()
        if self.args.extra and lines and lines[0].strip() == "#EXTM3U":
            lines.insert(1, "#X-EXTRA:ts=%d,sid=%d" % (int(time.time()), self.args.sid))
        out = "\n".join(lines) + "\n"
        if len(out.encode()) > self.args.max_bytes:
            return None
        return out

    def publish_loop(self):
        src = os.path.join(self.dir, SOURCE)
        last = None
        while not self.stopping.is_set():
            if not self.frozen.is_set():
                try:
                    with open(src) as f:
                        text = f.read()
                except OSError:
                    text = None
                if text and text != last and "#EXTINF" in text:
                    out = self.rewrite(text)
                    if out is not None:
                        tmp = os.path.join(self.dir, "." + INDEX + ".tmp")
                        with open(tmp, "w") as f:
                            f.write(out)
                        os.replace(tmp, os.path.join(self.dir, INDEX))
                        self.published += 1
                    last = text
            time.sleep(0.05)

    # ---- the server ----
    def start_nginx(self, fixed=0):
        d = os.path.join(self.work, "nginx")
        os.makedirs(d, exist_ok=True)
        fixed = fixed or self.args.port
        for attempt in range(20):
            port = fixed or free_port(self.args.listen)
            conf = os.path.join(d, "nginx.conf")
            with open(conf, "w") as f:
                f.write("daemon off;\nmaster_process off;\nworker_processes 1;\n"
                        "pid %s/nginx.pid;\nerror_log %s/error.log warn;\n"
                        "events { worker_connections 256; }\n"
                        "http {\n"
                        "  log_format origin '$msec $connection \"$request\" $status $body_bytes_sent $remote_addr';\n"
                        "  access_log %s origin;\n"
                        "  client_body_temp_path %s/body;\n  proxy_temp_path %s/proxy;\n"
                        "  fastcgi_temp_path %s/fastcgi;\n  uwsgi_temp_path %s/uwsgi;\n  scgi_temp_path %s/scgi;\n"
                        "  types { application/vnd.apple.mpegurl m3u8; video/mp2t ts; }\n"
                        "  sendfile on;\n  keepalive_timeout 60;\n  keepalive_requests 100000;\n"
                        "  server {\n    listen %s:%d;\n    root %s;\n"
                        "    location ~ \\.m3u8$ { add_header Cache-Control no-cache; }\n  }\n}\n"
                        % (d, d, self.access, d, d, d, d, d, self.args.listen, port, self.root))
            self.nginx = subprocess.Popen(["nginx", "-e", os.path.join(d, "error.log"), "-p", d, "-c", conf],
                                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL)
            if listening(self.args.listen, port, 5) and self.nginx.poll() is None:
                self.port = port
                return
            if self.nginx.poll() is None:
                self.nginx.kill()
            self.nginx.wait()
            if fixed:
                break
        sys.exit("live_cdn_origin: nginx did not start (see %s/error.log)" % d)

    def stop(self):
        self.stopping.set()
        self.stop_ffmpeg()
        stop_child(self.nginx)

    # ---- control ----
    def command(self, line):
        words = line.split()
        if not words:
            return "err empty"
        if words[0] in ("ping", "sync"):
            return "ok published=%d" % self.published
        if words[0] == "freeze":
            # The source stops and the index stays as it was.
            self.frozen.set()
            self.stop_ffmpeg()
            return "ok"
        if words[0] == "down":
            # The server goes away; the source keeps writing. Its port stays bound but not
            # listening (a connect is refused) so no other program's outgoing socket takes it.
            stop_child(self.nginx)
            if self.held is None:
                held = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                try:
                    held.bind((self.args.listen, self.port))
                    self.held = held
                except OSError:
                    held.close()
            return "ok"
        if words[0] == "up":
            if self.nginx.poll() is None:
                return "ok"
            if self.held is not None:
                self.held.close()
                self.held = None
            try:
                self.start_nginx(self.port)
            except SystemExit as e:
                return "err " + str(e)
            return "ok port=%d" % self.port
        if words[0] == "restart" and len(words) in (2, 3) and all(w.isdigit() for w in words[1:]):
            # ffmpeg starts again numbering from N (under stream id SID when given), as a source
            # restarted at the origin does; the index moves on once the new one lists a segment.
            start = int(words[1])
            if start < 1:
                return "err start number below 1"
            stop_child(self.ffmpeg)
            if len(words) == 3:
                self.args.sid = int(words[2])
            self.frozen.clear()
            self.start_ffmpeg(start)
            return "ok"
        if words[0] == "quit":
            self.stopping.set()
            return "ok"
        return "err unknown command " + words[0]


def read_commands(origin):
    """Commands on standard input, one answer line each; the end of the input stops the origin."""
    for line in sys.stdin:
        print(origin.command(line), flush=True)
    origin.stopping.set()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rid", default="r1", help="release id: the first path component")
    ap.add_argument("--chid", default="c1", help="url channel id: the second path component")
    ap.add_argument("--listen", default="127.0.0.1", help="address nginx listens on")
    ap.add_argument("--port", type=int, default=0, help="nginx port (0: a free one)")
    ap.add_argument("--segment-seconds", type=int, default=1, help="target segment duration")
    ap.add_argument("--list-size", type=int, default=4, help="segments listed in the index")
    ap.add_argument("--start-number", type=int, default=1, help="number of the first segment")
    ap.add_argument("--rate", type=int, default=25, help="frames per second")
    ap.add_argument("--size", default="320x180", help="picture size")
    ap.add_argument("--sid", type=int, default=7, help="stream id of the extra line")
    ap.add_argument("--no-extra", dest="extra", action="store_false", help="publish the index without the extra line")
    ap.add_argument("--max-bytes", type=int, default=1000, help="largest index published")
    ap.add_argument("--keep-segments", action="store_true",
                    help="keep segments that left the index (tests compare what they received with them)")
    ap.add_argument("--root", help="served folder (default: <workdir>/root)")
    ap.add_argument("--access-log", help="nginx access log (default: <workdir>/access.log)")
    ap.add_argument("--workdir", help="working folder (default: a new temporary one, removed at exit)")
    args = ap.parse_args()
    for tool in ("ffmpeg", "nginx"):
        need(tool)
    origin = Origin(args)
    signal.signal(signal.SIGTERM, lambda *_: origin.stopping.set())
    signal.signal(signal.SIGINT, lambda *_: origin.stopping.set())
    origin.start_nginx()
    origin.start_ffmpeg(args.start_number)
    publisher = threading.Thread(target=origin.publish_loop, daemon=True)
    publisher.start()
    index = os.path.join(origin.dir, INDEX)
    end = time.monotonic() + 30
    while not os.path.exists(index) and time.monotonic() < end and not origin.stopping.is_set():
        if origin.ffmpeg.poll() is not None:
            origin.stop()
            sys.exit("live_cdn_origin: ffmpeg ended (see %s/ffmpeg.log)" % origin.work)
        time.sleep(0.05)
    if not os.path.exists(index):
        origin.stop()
        sys.exit("live_cdn_origin: no index within 30 s (see %s/ffmpeg.log)" % origin.work)
    print("ready port=%d root=%s dir=%s index=http://%s:%d/%s/%s/%s access=%s pid=%d" % (
        origin.port, origin.root, origin.dir, args.listen, origin.port, args.rid, args.chid, INDEX, origin.access,
        os.getpid()),
        flush=True)
    threading.Thread(target=read_commands, args=(origin,), daemon=True).start()
    while not origin.stopping.is_set():
        time.sleep(0.1)
    origin.stop()


if __name__ == "__main__":
    main()
