"""The VOD mode of scripts/swarm (`scripts/swarm --vod`): N viewers of one VOD item, each an
engine in a Java host (tests/java's "vodnode", whose RsaHelper unlocks the tracker's signed
token) in a network namespace of its own, on the swarm's bridge with a hub namespace that runs
the test tracker and nginx, the CDN, serving an ffmpeg MP4 cut into MPT slices. The first
viewer plays the item from nginx; the others start --gap seconds apart with the CDN mode of
the play information dropped, so their blocks come from the viewers before them. Each
viewer reads the whole item from its engine's local HTTP server and keeps serving until the
last one is done. At the end it reports per viewer the item's bytes, what came from the CDN
(TCP bytes from nginx's port, as an nftables counter in its namespace counts them) and from
peers (the rest), the UDP bytes it received, its read time and whether its item equals the
source (SHA-1).

    scripts/swarm --vod [--viewers 5] [--loss 0] [--gap 3] [--seconds 8] [--build DIR] [--json FILE] [--keep]

Needs root, a build with the tests (the JNI test host, build/asan by default), java, ffmpeg
and nginx. Exits 0 when every viewer's item equals the source, 1 when one does not, 77
(skipped, the reason on standard output) where namespaces cannot be made here. Besides the
table it prints one "result" line per viewer and one "share" line, key=value words.
"""
import argparse
import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from viewer_proc import jvm_host

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BLOCK = 262144
HASH = "5E1D2A49C0B1E5F7A3C4D5E6F708192A3B4C5D6E"
REQUEST_HASH = "9E1D2A49C0B1E5F7A3C4D5E6F708192A3B4C5D6E"
ENGINE_PORT = 46000  # each engine is alone in its namespace


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_item(work, seconds):
    """An MP4 cut into MPT slices with its index under <work>/root/vod/HASH; (path, size)."""
    mp4 = os.path.join(work, "item.mp4")
    r = subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=640x360:r=25", "-f", "lavfi",
                        "-i", "sine=f=440:r=48000", "-t", str(seconds), "-c:v", "libx264", "-preset", "veryfast",
                        "-b:v", "1500k", "-maxrate", "1500k", "-bufsize", "1500k", "-c:a", "aac", "-b:a", "64k", mp4],
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("ffmpeg failed: " + r.stderr.strip()[-300:])
    data = open(mp4, "rb").read()
    slices = os.path.join(work, "root", "vod", HASH)
    os.makedirs(slices)
    names = []
    for i in range(0, len(data), BLOCK):
        names.append("slice_%04d" % (i // BLOCK))
        with open(os.path.join(slices, names[-1]), "wb") as f:
            f.write(data[i:i + BLOCK])
    with open(os.path.join(slices, "index.mpt"), "w") as f:
        f.write("#EXTMPT\n#EXT-X-SIZE:%d\n#EXTINF:%d\n%s\n" % (len(data), BLOCK, "\n".join(names)))
    return mp4, len(data), hashlib.sha1(data).hexdigest()


class Nginx:
    """nginx in the hub on host:port, serving <work>/root with the header the CDN notice names."""

    def __init__(self, hub, host, work):
        self.port = free_port()
        d = os.path.join(work, "nginx")
        os.makedirs(d)
        conf = os.path.join(d, "nginx.conf")
        with open(conf, "w") as f:
            f.write("daemon off;\nmaster_process off;\nworker_processes 1;\npid %s/nginx.pid;\n"
                    "error_log %s/error.log warn;\nevents { worker_connections 256; }\nhttp {\n"
                    "  access_log %s/access.log;\n  client_body_temp_path %s/body;\n  proxy_temp_path %s/proxy;\n"
                    "  fastcgi_temp_path %s/fastcgi;\n  uwsgi_temp_path %s/uwsgi;\n  scgi_temp_path %s/scgi;\n"
                    "  server {\n    listen %s:%d;\n    root %s;\n"
                    "    location /vod/ { if ($http_x_test != \"1\") { return 403; } }\n  }\n}\n"
                    % ((d,) * 8 + (host, self.port, os.path.join(work, "root"))))
        self.proc = subprocess.Popen(["ip", "netns", "exec", hub, "nginx", "-c", conf, "-p", d],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if subprocess.run(["ip", "netns", "exec", hub, "bash", "-c", "echo > /dev/tcp/%s/%d" % (host, self.port)],
                              capture_output=True).returncode == 0:
                return
            time.sleep(0.05)
        raise RuntimeError("nginx did not start (see %s)" % d)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


class Tracker:
    """The test tracker in the hub: signed tokens, VOD clients of the item paired as peers, and
    the play information answered with nginx as the CDN. Its control channel is on the hub's
    loopback, reached through a helper run there."""

    def __init__(self, hub, host, work, nginx_port):
        self.hub = hub
        self.proc = subprocess.Popen(["ip", "netns", "exec", hub, sys.executable,
                                      os.path.join(ROOT, "tests", "origin", "test_tracker.py"), "--listen", host,
                                      "--token", "good", "--workdir", os.path.join(work, "tracker"), "--log",
                                      os.path.join(work, "tracker.log")],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        os.makedirs(os.path.join(work, "tracker"), exist_ok=True)
        ready = dict(w.split("=", 1) for w in self.proc.stdout.readline().split()[1:] if "=" in w)
        if "port" not in ready:
            raise RuntimeError("the test tracker did not start")
        self.addr = "%s:%s" % (host, ready["port"])
        self.control = int(ready["control"])
        server = "http%%3A//%s%%3A%d/vod/%s" % (host, nginx_port, HASH)
        self.command("set peers auto")
        self.command("set playinfo groups=4:gid=9,value=3,desc=edge,server=%s,token=cliStreamHash%%3D{hash}"
                     "%%26mediaId%%3D%s%%26hlsIndex%%3Dindex.mpt%%26fileKey%%3DFK1%%26playType%%3Dmpt,"
                     "header=X-Test%%3A%%201" % (server, HASH))

    def command(self, line):
        code = ("import socket,sys\ns=socket.create_connection(('127.0.0.1',%d))\n"
                "s.sendall(sys.argv[1].encode()+b'\\n')\nprint(s.makefile().readline().strip())" % self.control)
        r = subprocess.run(["ip", "netns", "exec", self.hub, sys.executable, "-c", code, line], capture_output=True,
                           text=True)
        if not r.stdout.startswith("ok"):
            raise RuntimeError("tracker: %s: %s" % (line, r.stdout.strip() or r.stderr.strip()))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


def count_cdn(lab, port):
    """An nftables counter in every viewer's namespace of the TCP bytes it receives from nginx."""
    for name in lab.names:
        lab_sh = "ip netns exec %s nft" % name
        subprocess.run("%s add table inet qzvod" % lab_sh, shell=True, check=True)
        subprocess.run("%s add chain inet qzvod in '{ type filter hook input priority -10; policy accept; }'" % lab_sh,
                       shell=True, check=True)
        subprocess.run("%s add rule inet qzvod in tcp sport %d counter" % (lab_sh, port), shell=True, check=True)
        subprocess.run("%s add rule inet qzvod in meta l4proto udp counter" % lab_sh, shell=True, check=True)


def counters(ns):
    """(TCP bytes from nginx, UDP bytes) received in namespace ns."""
    r = subprocess.run(["ip", "netns", "exec", ns, "nft", "-j", "list", "chain", "inet", "qzvod", "in"],
                       capture_output=True, text=True)
    found = []
    try:
        for item in json.loads(r.stdout)["nftables"]:
            for e in item.get("rule", {}).get("expr", []):
                if "counter" in e:
                    found.append(e["counter"]["bytes"])
    except (ValueError, KeyError):
        pass
    return (found + [0, 0])[:2]


class VodViewer:
    """One "vodnode" JVM in its namespace; its files are <work>/item.*"""

    def __init__(self, name, host, ns, work, props):
        java = shutil.which("java")
        if java is None:
            raise RuntimeError("java is missing (scripts/setup installs it)")
        libdir, lib, classes = host
        self.name, self.ns, self.work = name, ns, work
        self.out = os.path.join(work, "item")
        cmd = ["ip", "netns", "exec", ns, os.path.join(ROOT, "tests", "java", "run_jvm.sh"), java, libdir, lib,
               classes, "", "vodnode", "-Dqel.out=" + self.out] + ["-D" + p for p in props]
        self.log = open(os.path.join(work, "viewer.log"), "w")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
                                     env=dict(os.environ, QZ_LOG_QUIET="1"))

    def done(self):
        return os.path.exists(self.out + ".done")

    def read(self, ext):
        try:
            with open(self.out + ext) as f:
                return f.read().strip()
        except OSError:
            return ""

    def stop(self, wait=60):
        with open(self.out + ".stop", "w") as f:
            f.write("stop\n")
        try:
            self.proc.wait(wait)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def main(swarm):
    """Run from scripts/swarm with that script's module (its Lab, Signals and checks)."""
    ap = argparse.ArgumentParser(prog="swarm --vod", description=__doc__.split("\n\n")[0])
    ap.add_argument("--vod", action="store_true")
    ap.add_argument("--viewers", type=int, default=5)
    ap.add_argument("--loss", type=int, default=0, help="percent of received UDP datagrams each viewer drops")
    ap.add_argument("--gap", type=float, default=3, help="seconds between the viewers' starts")
    ap.add_argument("--seconds", type=int, default=8, help="the item's duration")
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "asan"))
    ap.add_argument("--json", help="also write the report as JSON here")
    ap.add_argument("--limit", type=float, default=180, help="seconds the viewers have to read the item")
    ap.add_argument("--keep", action="store_true", help="keep the logs (their folder is printed)")
    args = ap.parse_args()
    host = jvm_host(args.build)
    if host is None or host[1] != "qz_jni_testhost":
        sys.exit("swarm --vod: %s has no JNI test host (a build with the tests)" % args.build)
    why = swarm.namespaces_unavailable()
    if why:
        print("swarm: skipped: " + why, flush=True)
        return swarm.SKIPPED
    work = tempfile.mkdtemp(prefix="qz_swarm_%d_" % os.getpid())
    signals = swarm.Signals()
    lab = swarm.Lab()
    nginx = tracker = None
    viewers = []
    stopped = None
    rows = []
    try:
        mp4, size, sha1 = make_item(work, args.seconds)
        lab.build(args.viewers, args.loss)
        with signals.held():
            nginx = Nginx(lab.hub, lab.hub_ip, work)
        with signals.held():
            tracker = Tracker(lab.hub, lab.hub_ip, work, nginx.port)
        if args.loss > 0:
            ip, _, port = tracker.addr.rpartition(":")
            lab.spare(ip, int(port))
        count_cdn(lab, nginx.port)
        print("swarm: %d VOD viewers, %d%% loss, item %d bytes in %d blocks, origin in %s (%s)" % (
            args.viewers, args.loss, size, (size + BLOCK - 1) // BLOCK, lab.hub, tracker.addr), flush=True)
        info = "chan=%s&pt=MPT&usize=%d&fsize=%d&tt=T1&ndisk=D1&fkey=K1&fid=F1&nduser=u1&ndpwd=p1&ndlgtyp=pwd" % (
            REQUEST_HASH, BLOCK, size)
        for i, ns in enumerate(lab.names):
            vw = os.path.join(work, "viewer%d" % (i + 1))
            os.makedirs(vw)
            props = ["qel.vodinit=cid=%d#th=%s#port=%d:20" % (9900 + i + 1, tracker.addr, ENGINE_PORT),
                     "qel.info=" + info, "qel.size=%d" % size, "qel.linger=%d" % int(args.limit + 60)]
            if i > 0:
                props += ["qel.peers=1", "qel.start=&cgSvrId=9"]
            with signals.held():
                viewers.append(VodViewer("viewer %d" % (i + 1), host, ns, vw, props))
            if i == 0:
                deadline = time.monotonic() + args.limit
                while not viewers[0].done() and viewers[0].proc.poll() is None and time.monotonic() < deadline:
                    time.sleep(0.2)
            else:
                time.sleep(args.gap)
        deadline = time.monotonic() + args.limit
        while time.monotonic() < deadline and not all(v.done() or v.proc.poll() is not None for v in viewers):
            time.sleep(0.5)
    except swarm.Stop as e:
        stopped = str(e)
    except RuntimeError as e:
        stopped = str(e)
        print("swarm: " + stopped, file=sys.stderr, flush=True)
    finally:
        signals.cleaning = True
        for i, v in enumerate(viewers):
            cdn, udp = counters(v.ns)
            done = dict(w.split("=", 1) for w in v.read(".done").split() if "=" in w)
            got = int(done.get("bytes", "0"))
            cdn_item = min(cdn, got)
            rows.append({"viewer": i + 1, "address": lab.ips[i], "bytes": got, "cdn": cdn_item,
                         "peers": got - cdn_item, "peers_pct": round(100.0 * (got - cdn_item) / got, 1) if got else 0.0,
                         "udp_received": udp, "read_ms": int(done.get("ms", "-1")),
                         "same": v.read(".sha1") == sha1 if viewers else False})
        for v in viewers:
            v.stop()
        for r, v in zip(rows, viewers):
            r["exit"] = v.proc.returncode
        for p in (tracker, nginx):
            if p is not None:
                p.stop()
        lab.close()
    if args.keep:
        print("swarm: logs in " + work)
    else:
        shutil.rmtree(work, True)
    if stopped is not None:
        print("swarm: stopped (%s); everything it started is down" % stopped, flush=True)
        return 1
    print("%-7s %-12s %10s %10s %10s %8s %12s %8s %5s" % ("viewer", "address", "bytes", "cdn", "peers", "peers%",
                                                          "udp-recv", "read-ms", "same"))
    for r in rows:
        print("%-7d %-12s %10d %10d %10d %7.1f%% %12d %8d %5s" % (r["viewer"], r["address"], r["bytes"], r["cdn"],
                                                                 r["peers"], r["peers_pct"], r["udp_received"],
                                                                 r["read_ms"], "yes" if r["same"] else "NO"))
    for r in rows:
        print("result " + " ".join("%s=%s" % kv for kv in r.items()))
    later = rows[1:]
    print("share viewers=%d later_min_peers_pct=%.1f later_mean_peers_pct=%.1f" % (
        len(rows), min((r["peers_pct"] for r in later), default=0.0),
        sum(r["peers_pct"] for r in later) / len(later) if later else 0.0), flush=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"viewers": rows}, f, indent=1)
    return 0 if rows and all(r["same"] for r in rows) and len(rows) == args.viewers else 1
