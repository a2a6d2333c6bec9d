"""What the loopback origin's UDP stand-ins share: sockets on several
addresses with one port, the header masking of the engine's UDP protocols, a
TCP control channel answered line by line in step with the datagrams, and a
log of one line per event. See README.md in this folder."""
import atexit
import os
import random
import select
import shutil
import signal
import socket
import struct
import sys
import tempfile
import time

PROTOCOL_IDS = (0x7D055FFD, 0x72FE72D5, 0x7B73218C, 0x599D7A25)


def be16(v): return struct.pack(">H", v & 0xFFFF)
def be32(v): return struct.pack(">I", v & 0xFFFFFFFF)
def be64(v): return struct.pack(">Q", v & 0xFFFFFFFFFFFFFFFF)
def blob32(b): return be32(len(b)) + b
def ip2int(text): return struct.unpack(">I", socket.inet_aton(text))[0]
def int2ip(v): return socket.inet_ntoa(struct.pack(">I", v))


def parse_hostport(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


def addr6(host, port): return struct.pack(">IH", ip2int(host), port)


def mask(data, word, header):
    """Bytes 4..header-1 meet byte k mod 4 of the word (big-endian); bytes 0..3 stay."""
    if word == 0:
        return bytes(data)
    k = be32(word)
    out = bytearray(data)
    for i in range(4, min(len(out), header)):
        out[i] ^= k[i % 4]
    return bytes(out)


def unmask(data, header):
    """A received header unmasked, its word cleared; shorter data as it is."""
    if len(data) < header:
        return bytes(data)
    w = struct.unpack(">I", data[:4])[0]
    return be32(0) + mask(data, w, header)[4:] if w else bytes(data)


def draw_word():
    while True:
        w = random.getrandbits(31)
        if w and w not in PROTOCOL_IDS:
            return w


def addr_list(text):
    return [parse_hostport(a) for a in text.split("+") if a] if text else []


def split_options(words):
    opts, pos = {}, []
    for w in words:
        if "=" in w:
            k, _, v = w.partition("=")
            opts[k] = v
        else:
            pos.append(w)
    return opts, pos


class Origin:
    """UDP sockets on `listen` (one port), a control socket on 127.0.0.1 and a log.
    Subclasses implement on_datagram(sock, data, src) and command_<name>(words)."""

    header = 36

    def __init__(self, args, prefix):
        self.args = args
        self.t0 = time.monotonic()
        self.log = open(args.log, "a", buffering=1) if args.log else sys.stdout
        self.workdir = getattr(args, "workdir", None)
        if not self.workdir:
            self.workdir = tempfile.mkdtemp(prefix="%s_%d_" % (prefix, os.getpid()))
            atexit.register(shutil.rmtree, self.workdir, True)
        self.mask_out = args.mask == "random"
        self.socks = {}   # listen ip -> socket
        self.extra = {}   # foreign sender ip[:port] -> socket
        self.port = self._bind_all(args.listen.split(","), args.port)
        self.ctl = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.ctl.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.ctl.bind(("127.0.0.1", args.control_port))
        self.ctl.listen(4)
        self.conns = {}
        self.running = True

    def _bind_all(self, ips, port):
        for _ in range(50):
            socks = {}
            try:
                p = port
                for ip in ips:
                    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    s.setblocking(False)
                    s.bind((ip, p))
                    p = s.getsockname()[1]
                    socks[ip] = s
                self.socks = socks
                return p
            except OSError:
                for s in socks.values():
                    s.close()
                if port:
                    raise
        raise RuntimeError("no common free port on " + ",".join(ips))

    def sender(self, where, default_ip=None):
        """The socket to send from: a listen ip, any other ip[:port], or the default."""
        if not where:
            return self.socks.get(default_ip) or next(iter(self.socks.values()))
        if where in self.socks:
            return self.socks[where]
        if where not in self.extra:
            host, port = parse_hostport(where) if ":" in where else (where, self.port)
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setblocking(False)
            try:
                s.bind((host, port))
            except OSError:
                s.bind((host, 0))
            self.extra[where] = s
        return self.extra[where]

    def now(self): return int((time.monotonic() - self.t0) * 1000)

    def write(self, line): self.log.write(line + "\n")

    def send(self, sock, to, data, note):
        raw = data
        if self.mask_out:
            w = draw_word()
            raw = be32(w) + mask(data, w, self.header)[4:]
        sock.sendto(raw, to)
        on = "%s:%d" % sock.getsockname()
        self.write("out t=%d on=%s to=%s:%d %s" % (self.now(), on, to[0], to[1], note))

    def command(self, line):
        words = line.split()
        if not words:
            return "err empty"
        cmd = words[0]
        if cmd in ("ping", "sync"):
            return "ok port=%d" % self.port
        if cmd == "quit":
            self.running = False
            return "ok"
        fn = getattr(self, "command_" + cmd, None)
        if fn is None:
            return "err unknown command " + cmd
        return fn(words[1:])

    def wait_seconds(self):
        """How long a pass may wait for input; a subclass with paced work answers less."""
        return 0.5

    def tick(self):
        """Work a subclass does after every pass (pacing, polling)."""

    def serve(self):
        while self.running:
            rd = list(self.socks.values()) + list(self.extra.values()) + [self.ctl] + list(self.conns)
            ready, _, _ = select.select(rd, [], [], self.wait_seconds())
            self.tick()
            for s in ready:
                if s is self.ctl:
                    conn, _ = s.accept()
                    self.conns[conn] = b""
                elif s in self.conns:
                    chunk = s.recv(65536)
                    if not chunk:
                        del self.conns[s]
                        s.close()
                        continue
                    buf = self.conns[s] + chunk
                    while b"\n" in buf:
                        line, buf = buf.split(b"\n", 1)
                        text = line.decode("utf-8", "replace").strip()
                        self.write("ctl t=%d %s" % (self.now(), text))
                        try:
                            answer = self.command(text)
                        except (KeyError, ValueError, IndexError, struct.error) as e:
                            answer = "err %s: %s" % (type(e).__name__, e)
                        s.sendall((answer + "\n").encode())
                    if s in self.conns:
                        self.conns[s] = buf
                else:
                    # Drain the socket, so an answered "sync" means every datagram
                    # that arrived before it was handled.
                    while True:
                        try:
                            data, src = s.recvfrom(65536)
                        except OSError:
                            break
                        self.on_datagram(s, data, src)

    def run(self, ready_extra=""):
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
        print("ready port=%d control=%d listen=%s pid=%d%s" % (self.port, self.ctl.getsockname()[1], self.args.listen,
                                                               os.getpid(), ready_extra), flush=True)
        try:
            self.serve()
        except KeyboardInterrupt:
            pass


def add_common_arguments(ap, listen):
    ap.add_argument("--listen", default=listen, help="comma-separated IPv4 addresses, all on one port")
    ap.add_argument("--port", type=int, default=0, help="UDP port (0: a free one common to all addresses)")
    ap.add_argument("--control-port", type=int, default=0, help="TCP control port on 127.0.0.1 (0: free)")
    ap.add_argument("--log", help="log file (appended; default standard output)")
    ap.add_argument("--workdir", help="folder for its files (default: a new temporary one)")
    ap.add_argument("--mask", default="random", choices=("random", "none"), help="header masking of what it sends")
