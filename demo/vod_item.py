"""An MPT item of the loopback origin for the VOD demo and benchmarks: ffmpeg makes an MP4,
`split` cuts it into blocks under <root>/vod/<hash>/ beside its MPT index (index.mpt), and
nginx serves that root on loopback (a request without the item's header is refused, as a
CDN refuses one without its token). The loopback tracker (tests/origin/test_tracker.py)
answers the engine's play-information request with the nginx address of the item.
"""
import hashlib
import os
import shutil
import socket
import subprocess
import sys
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BLOCK = 262144
HEADER = ("X-Demo", "1")


def make_mp4(path, seconds, bitrate="1600k"):
    """A test picture with a tone, H.264 and AAC."""
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=320x240:r=25",
                    "-f", "lavfi", "-i", "sine=f=440:r=48000", "-t", str(seconds), "-c:v", "libx264", "-preset",
                    "veryfast", "-b:v", bitrate, "-maxrate", bitrate, "-bufsize", bitrate, "-c:a", "aac", "-b:a",
                    "64k", path], check=True)


class Item:
    """The MP4 cut into the blocks of an MPT item under `root`."""

    def __init__(self, mp4, root, block=BLOCK):
        self.mp4 = mp4
        self.block = block
        with open(mp4, "rb") as f:
            data = f.read()
        self.size = len(data)
        self.sha1 = hashlib.sha1(data).hexdigest()
        self.hash = self.sha1.upper()  # the item's id: 40 hex digits
        self.dir = os.path.join(root, "vod", self.hash)
        os.makedirs(self.dir, exist_ok=True)
        subprocess.run(["split", "-b", str(block), "-d", "-a", "4", mp4, os.path.join(self.dir, "slice_")], check=True)
        self.blocks = (self.size + block - 1) // block
        index = "#EXTMPT\n#EXT-X-SIZE:%d\n#EXTINF:%d\n" % (self.size, block)
        index += "".join("slice_%04d\n" % i for i in range(self.blocks))
        with open(os.path.join(self.dir, "index.mpt"), "w") as f:
            f.write(index)

    def account(self):
        """What a host's catalogue gives it to ask for the item (the net-disk login included)."""
        return ("chan=%s&pt=MPT&fsize=%d&usize=%d&tt=T1&ndisk=D1&fkey=K1&fid=F1&nduser=u1&ndpwd=p1&ndlgtyp=pwd" %
                (self.hash, self.size, self.block))


def free_port(kind=socket.SOCK_STREAM):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


class Nginx:
    """nginx as the CDN: serves `root`, logs each request, refuses a VOD request without the header."""

    def __init__(self, work, root):
        if shutil.which("nginx") is None:
            raise RuntimeError("nginx is missing (scripts/setup installs it)")
        self.work = work
        os.makedirs(work, exist_ok=True)
        self.port = free_port()
        self.log = os.path.join(work, "access.log")
        conf = os.path.join(work, "nginx.conf")
        temp = "".join("  %s_temp_path %s;\n" % (k, os.path.join(work, k)) for k in
                       ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        with open(conf, "w") as f:
            f.write("daemon off;\nmaster_process off;\nworker_processes 1;\npid %s/nginx.pid;\n"
                    "error_log %s/error.log warn;\nevents { worker_connections 128; }\nhttp {\n"
                    "  log_format demo '$msec \"$request\" $status $body_bytes_sent';\n"
                    "  access_log %s demo;\n%s  types { video/mp4 mp4; }\n  default_type application/octet-stream;\n"
                    "  sendfile on;\n  server {\n    listen 127.0.0.1:%d;\n    root %s;\n"
                    "    location /vod/ { if ($http_%s != \"%s\") { return 403; } }\n  }\n}\n" %
                    (work, work, self.log, temp, self.port, root, HEADER[0].lower().replace("-", "_"), HEADER[1]))
        self.proc = subprocess.Popen(["nginx", "-e", os.path.join(work, "stderr.log"), "-p", work, "-c", conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.monotonic() + 10
        while time.monotonic() < end:
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.5).close()
                return
            except OSError:
                if self.proc.poll() is not None:
                    break
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("nginx did not start (see %s)" % work)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def requests(self):
        """(status, bytes, request line) of each request so far."""
        out = []
        try:
            with open(self.log) as f:
                for line in f:
                    head, q, rest = line.rpartition('"')
                    parts = rest.split()
                    if q and len(parts) == 2:
                        out.append((parts[0], int(parts[1]), head.partition('"')[2]))
        except OSError:
            pass
        return out

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Tracker:
    """tests/origin/test_tracker.py as a child, answering play-information requests with the item's CDN."""

    def __init__(self, work):
        os.makedirs(work, exist_ok=True)
        self.proc = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "origin", "test_tracker.py"),
                                      "--listen", "127.0.0.1", "--workdir", work, "--log",
                                      os.path.join(work, "tracker.log")],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=open(os.path.join(work, "stderr.log"), "w"), text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("ready "):
            self.stop()
            raise RuntimeError("the loopback tracker did not start (see %s)" % work)
        w = dict(x.partition("=")[::2] for x in line.split()[1:])
        self.port = int(w["port"])
        self.control = socket.create_connection(("127.0.0.1", int(w["control"])), 10)
        self.answers = self.control.makefile("r")

    def command(self, line):
        self.control.sendall((line + "\n").encode())
        return self.answers.readline().strip()

    def serve(self, nginx):
        """Answers play information with the item's nginx address, its index name and header. A C++
        host has no RSA to unlock a signed token, so the tracker hands out none."""
        if not self.command("set token nokey").startswith("ok"):
            raise RuntimeError("the tracker refused the token mode")
        q = urllib.parse.quote
        server = q(nginx.url("/vod/{hash}"), safe="{}")
        token = q("cliStreamHash={hash}&mediaId={hash}&hlsIndex=index.mpt&fileKey=K1&playType=MPT", safe="{}")
        header = q("%s: %s" % HEADER)
        answer = self.command("set playinfo groups=4:gid=9,value=3,desc=cdn,server=%s,token=%s,header=%s" %
                              (server, token, header))
        if not answer.startswith("ok"):
            raise RuntimeError("the tracker refused the play information: " + answer)

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.command("quit")
            except (OSError, AttributeError):
                pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.terminate()
                self.proc.wait()
