#!/usr/bin/env python3
"""Loopback test tracker: a stand-in for the engine's UDP tracker, written
from the tracker protocol's layout tables (36-byte header, requests 1001 to
1017, replies and notices). It answers connect, announce, relay, change-IP,
resource-report and logout requests, answers the VOD play-information
requests (1015, 1017) with a configured address notice (1016), hands out a
token2 made with an RSA key pair it creates with the openssl command line,
sends address notices, relays and cache-clear requests on command, and writes
everything it receives (and sends) to a log file, one line per datagram.

See README.md in this folder for the command line, the control commands and
the log format.
"""
import argparse
import hashlib
import os
import random
import re
import struct
import subprocess
import sys
import time
import urllib.parse

from origin_common import (Origin, add_common_arguments, addr6, addr_list, be32, be64, blob32, int2ip,
                           parse_hostport, split_options, unmask)

PROTO = 0x599D7A25
VERSION = 0x00010003
HEADER = 36

REPLY_OF = {1001: 1002, 1003: 1004, 1007: 1008, 1013: 1014}
PLAY_INFO_REQUESTS = (1015, 1017)
# The eight texts of 1017 in wire order; the secret ones are logged by length only.
INFO_TEXTS = ("fileid", "fkey", "ttnum", "playtype", "source", "user", "pass", "logintype")
SECRET_TEXTS = ("fkey", "user", "pass")
TOKEN_MODES = ("good", "nokey", "short", "long", "badcheck", "badblock", "otherkey", "badpub", "len16")


def check_word(data):
    """h := h*33 + byte, bytes read as signed, 32 bits."""
    h = 0
    for b in data:
        h = (h * 33 + (b - 256 if b > 127 else b)) & 0xFFFFFFFF
    return h


class RsaKey:
    """An RSA key pair made by openssl; signs raw blocks with PKCS#1 type-1
    padding (what a public-key decryption with PKCS1Padding takes back)."""

    def __init__(self, workdir, name, bits=1024, pem=None):
        self.pem = pem or os.path.join(workdir, name + ".pem")
        if not pem:
            run(["openssl", "genrsa", "-out", self.pem, str(bits)])
        text = run(["openssl", "rsa", "-in", self.pem, "-noout", "-text"])
        self.n = self._number(text, "modulus")
        self.d = self._number(text, "privateExponent")
        der = os.path.join(workdir, name + ".pub.der")
        run(["openssl", "rsa", "-in", self.pem, "-pubout", "-outform", "DER", "-out", der])
        with open(der, "rb") as f:
            self.public_der = f.read()
        self.k = (self.n.bit_length() + 7) // 8

    @staticmethod
    def _number(text, label):
        m = re.search(r"^%s:\s*\n((?:\s+[0-9a-f:]+\n)+)" % label, text, re.M)
        if not m:
            raise RuntimeError("openssl output has no " + label)
        return int(re.sub(r"[\s:]", "", m.group(1)), 16)

    def sign_raw(self, data):
        pad = self.k - 3 - len(data)
        em = b"\x00\x01" + b"\xff" * pad + b"\x00" + data
        return pow(int.from_bytes(em, "big"), self.d, self.n).to_bytes(self.k, "big")


def run(cmd):
    try:
        return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    except FileNotFoundError:
        sys.exit("test_tracker: %s is missing (install it)" % cmd[0])


class Client:
    def __init__(self, cid):
        self.cid = cid
        self.cc = random.getrandbits(31) | 1
        self.addr = None      # (ip, port) it last sent from
        self.on = None        # listen ip it last sent to
        self.variant = "live"
        self.logged_out = False
        self.noticed = False  # the automatic address notice went out since its connect
        self.chan = None      # the channel hash of its last live announce (hex)
        self.asked = None     # the resource its last VOD announce asks peers for (hex)
        self.vod_hashes = set()  # the resources its last VOD announce lists (hex)


class Tracker(Origin):
    header = HEADER

    def __init__(self, args):
        super().__init__(args, "test_tracker")
        self.key = RsaKey(self.workdir, "tracker", pem=args.key)
        self.other_key = RsaKey(self.workdir, "other")
        self.token_mode = args.token
        self.forward = True
        self.reply_seq = "plus1000"
        self.peers = []        # announce reply groups
        self.seeders = 0
        self.clear_ids = []    # 1014 reply ids
        self.vod = "auto"
        self.silent = set()    # (ip, type) pairs not answered; type 0 = all
        self.clients = {}
        self.notice = None     # options of the 1011 sent after a client's first announce answer
        self.playinfo = None   # options of the 1016 that answers 1015 and 1017
        self.resume = args.resume

    # ---- datagrams ----
    def header_of(self, typ, cid, cc, seq, body):
        h = be32(0) + be32(PROTO) + be32(VERSION) + be32(typ) + be64(cid) + be32(cc) + be32(seq) + be32(len(body))
        return h + body

    def send_dgram(self, sock, to, data, typ, note=""):
        head = data[:32].ljust(32, b"\0")  # a datagram cut inside its header logs zeros
        self.send(sock, to, data, "type=%d cid=%d cc=%d seq=%d len=%d%s" % (
            typ, struct.unpack(">Q", head[16:24])[0], struct.unpack(">I", head[24:28])[0],
            struct.unpack(">I", head[28:32])[0], len(data), (" " + note) if note else ""))

    def on_datagram(self, sock, data, src):
        on = "%s:%d" % sock.getsockname()
        plain = unmask(data, HEADER)
        if len(plain) < HEADER or struct.unpack(">I", plain[4:8])[0] != PROTO:
            self.write("in t=%d on=%s from=%s:%d type=0 len=%d hex=%s" % (self.now(), on, src[0], src[1],
                                                                          len(data), data.hex()))
            return
        _, _, ver, typ, cid, cc, seq, blen = struct.unpack(">IIIIQIII", plain[:HEADER])
        fields = {}
        try:
            fields = self.decode(typ, plain)
        except (struct.error, IndexError, ValueError) as e:
            fields = {"error": type(e).__name__}
        extra = "".join(" %s=%s" % (k, v) for k, v in fields.items())
        self.write("in t=%d on=%s from=%s:%d type=%d cid=%d cc=%d seq=%d len=%d ver=%d blen=%d%s hex=%s" % (
            self.now(), on, src[0], src[1], typ, cid, cc, seq, len(plain), ver, blen, extra, plain.hex()))
        ip = sock.getsockname()[0]
        c = self.clients.get(cid)
        if typ == 1001:
            if c is None or c.logged_out:
                c = self.clients[cid] = Client(cid)
            c.variant = fields.get("variant", "live")
            c.noticed = False
        if c is None and self.resume and typ == 1003 and cid != 0:
            # A client of the run before this one: its own cc in a connect reply logs it in again.
            c = self.clients[cid] = Client(cid)
            c.cc, c.addr, c.on = cc, src, ip
            c.variant = fields.get("variant", "live")
            if not ({(ip, 0), (ip, 1001), ("all", 0), ("all", 1001)} & self.silent):
                self.reply(sock, src, c, 1001, seq, plain)
            return
        if c is None:
            return
        c.addr, c.on = src, ip
        if typ == 1009:
            c.logged_out = True
        if typ == 1003 and fields.get("variant") == "live":
            c.chan = fields.get("chan")
        if typ == 1003 and fields.get("variant") == "vod":
            c.asked = fields.get("asked") if fields.get("asked") != "-" else None
            c.vod_hashes = set(e.split(":")[0] for e in fields.get("res", "-").split("+") if e != "-")
        if typ == 1005 and self.forward:
            self.forward_relay(c, plain, fields)
        if typ in REPLY_OF and not ({(ip, 0), (ip, typ), ("all", 0), ("all", typ)} & self.silent):
            self.reply(sock, src, c, typ, seq, plain)
            if typ == 1003 and self.notice is not None and not c.noticed:
                c.noticed = True
                data = self.header_of(1011, c.cid, c.cc, 1, self.build(1011, self.notice, c))
                self.send_dgram(sock, src, data, 1011, "auto=1")
        if (typ in PLAY_INFO_REQUESTS and self.playinfo is not None and "hash" in fields
                and not ({(ip, 0), (ip, typ), ("all", 0), ("all", typ)} & self.silent)):
            body = self.build(1016, self.playinfo, c, fields["hash"])
            data = self.header_of(1016, c.cid, c.cc, self.seq_for(seq), body)
            self.send_dgram(sock, src, data, 1016, "answers=%d" % typ)

    def decode(self, typ, d):
        f = {}
        if typ == 1001:
            alen = struct.unpack(">I", d[36:40])[0]
            p = 40 + alen
            f["attr"] = d[40:p].hex()
            blen = struct.unpack(">I", d[p:p + 4])[0]
            w = struct.unpack(">I", d[p + 4:p + 8])[0]
            k = be32(w)
            text = bytes(b ^ k[i % 4] for i, b in enumerate(d[p + 8:p + 4 + blen]))
            f["buildinfo"] = text.rstrip(b"\x00").decode("latin-1").replace(" ", "_")
            p += 4 + blen
            f["flag"] = d[p]
            if p + 1 == len(d):
                f["variant"] = "vod"
            else:
                f["variant"] = "live"
                f["ckind"] = struct.unpack(">H", d[p + 1:p + 3])[0]
                f["entries"] = struct.unpack(">I", d[p + 3:p + 7])[0]
        elif typ == 1003:
            if d[36] == 255 and self._vod_announce_fits(d):
                f["variant"] = "vod"
                f["wanted"] = d[37]
                a = d[38]
                f["addrs"] = "+".join(self._addrs(d, 39, a)) or "-"
                f.update(self._vod_announce_tail(d, 39 + 6 * a))
            else:
                f["variant"] = "live"
                f["mode"] = struct.unpack(">I", d[36:40])[0]
                f["chan"] = d[40:60].hex()
                f["client"] = d[60:80].hex()
                f["akind"], f["wanted"], a = struct.unpack(">III", d[80:92])
                f["addrs"] = "+".join(self._addrs(d, 92, a)) or "-"
                p = 92 + 6 * a + 1 + 16
                f["ekind"] = struct.unpack(">H", d[p:p + 2])[0]
                f["entries"] = struct.unpack(">I", d[p + 2:p + 6])[0]
        elif typ == 1005:
            f["peer"] = struct.unpack(">Q", d[36:44])[0]
            n = struct.unpack(">I", d[44:48])[0]
            f["addrs"] = "+".join(self._addrs(d, 48, n, keep_zero=True))
            p = 48 + 6 * n
            f["rangecc"] = struct.unpack(">I", d[p:p + 4])[0]
            alen = struct.unpack(">I", d[p + 4:p + 8])[0]
            f["account"] = d[p + 8:p + 8 + alen].hex()
            p += 8 + alen
            f["chan"] = d[p:p + 20].hex()
            f["play"] = struct.unpack(">I", d[p + 20:p + 24])[0]
        elif typ == 1007:
            f["addr"] = self._addrs(d, 36, 1)[0]
        elif typ == 1013:
            f["room"], f["avail"] = struct.unpack(">QQ", d[36:52])
            f["res"] = d[52]
            entries = []
            p = 53
            for _ in range(d[52]):
                h = d[p:p + 20].hex()
                st, last, times, areas, total, down = struct.unpack(">BQIIQQ", d[p + 20:p + 53])
                entries.append("%s:%d:%d:%d:%d:%d:%d" % (h, st, last, times, areas, total, down))
                p += 53
            f["entries"] = "+".join(entries) or "-"
            f["total"] = struct.unpack(">Q", d[p:p + 8])[0]
        elif typ == 1015:
            f["hash"] = d[36:56].hex()
            n = struct.unpack(">I", d[56:60])[0]
            f["epg"] = urllib.parse.quote(d[60:60 + n].decode("latin-1"), safe="")
            p = 60 + n
            f["start"], f["duration"], f["reqseq"] = struct.unpack(">qqI", d[p:p + 20])
        elif typ == 1017:
            f["hash"] = d[36:56].hex()
            f["size"] = struct.unpack(">Q", d[56:64])[0]
            p = 64
            for name in INFO_TEXTS:
                n = struct.unpack(">H", d[p:p + 2])[0]
                text = d[p + 2:p + 2 + n]
                if len(text) != n:
                    raise IndexError("text past the end")
                if name in SECRET_TEXTS:
                    f[name + "len"] = n
                else:
                    f[name] = urllib.parse.quote(text.decode("latin-1"), safe="")
                p += 2 + n
            f["reqseq"] = struct.unpack(">I", d[p:p + 4])[0]
        return f

    @staticmethod
    def _vod_announce_tail(d, p):
        """Resource entries, share flag, locked ids and server entries of a VOD announce."""
        f = {}
        res, asked = [], None
        for _ in range(d[p]):
            q = p + 1 + 26 * len(res)
            h = d[q:q + 20].hex()
            flag, pg, ready, local = struct.unpack(">BBHH", d[q + 20:q + 26])
            res.append("%s:%d:%d:%d:%d" % (h, flag, pg, ready, local))
            if pg and asked is None:
                asked = (h, pg)
        p += 1 + 26 * len(res)
        f["res"] = "+".join(res) or "-"
        f["asked"], f["pgidx"] = asked if asked else ("-", 0)
        f["share"] = d[p]
        n = d[p + 1]
        f["locked"] = "+".join(str(struct.unpack(">Q", d[p + 2 + 8 * i:p + 10 + 8 * i])[0]) for i in range(n)) or "-"
        p += 2 + 8 * n
        servers = []
        for i in range(d[p]):
            q = p + 1 + 30 * i
            sid, ck, pos, status = struct.unpack(">Q16sIH", d[q:q + 30])
            servers.append("%d:%s:%d:%d" % (sid, ck.hex(), pos, status))
        f["servers"] = "+".join(servers) or "-"
        return f

    @staticmethod
    def _vod_announce_fits(d):
        try:
            p = 39 + 6 * d[38]
            p += 1 + 26 * d[p]
            p += 1
            p += 1 + 8 * d[p]
            p += 1 + 30 * d[p]
            return p == len(d)
        except IndexError:
            return False

    @staticmethod
    def _addrs(d, off, n, keep_zero=False):
        out = []
        for i in range(n):
            ip, port = struct.unpack(">IH", d[off + 6 * i:off + 6 * i + 6])
            if ip or port or keep_zero:
                out.append("%s:%d" % (int2ip(ip), port))
        return out

    # ---- replies ----
    def seq_for(self, seq):
        if self.reply_seq == "echo":
            return seq
        if self.reply_seq == "plus1000":
            return (seq + 1000) & 0x7FFFFFFF
        return int(self.reply_seq)

    def reply(self, sock, src, c, typ, seq, plain, **over):
        body, note = self.reply_body(typ, c, src, over)
        rtyp = REPLY_OF[typ]
        data = self.header_of(rtyp, over.get("hcid", c.cid), over.get("hcc", c.cc),
                           over.get("hseq", self.seq_for(seq)), body)
        self.send_dgram(sock, src, data, rtyp, note)

    def token2(self, mode):
        secret = os.urandom(20)
        key = self.other_key if mode == "otherkey" else self.key
        block = key.sign_raw(secret[:16] if mode == "len16" else secret)
        cw = check_word(secret) + (1 if mode == "badcheck" else 0)
        tok = be32(cw) + block
        if mode == "badblock":
            tok = tok[:-1] + bytes([tok[-1] ^ 0x5A])
        elif mode == "short":
            tok = tok[:131]
        elif mode == "long":
            tok = tok + os.urandom(300 - len(tok))
        pub = b"" if mode == "nokey" else (b"\x30\x03\x02\x01\x00" if mode == "badpub" else self.key.public_der)
        return pub, tok

    def reply_body(self, typ, c, src, over):
        ext = over.get("ext", src)
        if typ == 1001:
            pub, tok = self.token2(over.get("token", self.token_mode))
            note = "token=%s tokenlen=%d tokensha1=%s publen=%d" % (
                over.get("token", self.token_mode), len(tok), hashlib.sha1(tok).hexdigest(), len(pub))
            return addr6(*ext) + blob32(pub) + blob32(tok), note
        if typ == 1003:
            # A tracker never lists a client to itself.
            peers = over.get("peers", self.peers)
            if peers == "auto" and c.variant == "vod":
                # The other VOD clients that list the resource this one asks for, as common peers.
                peers = [(o.cid, 0, [o.addr]) for o in self.clients.values()
                         if o is not c and not o.logged_out and o.addr is not None and o.variant == "vod"
                         and c.asked is not None and c.asked in o.vod_hashes]
            elif peers == "auto":
                # The other live clients announcing the same channel, as common peers.
                peers = [(o.cid, 0, [o.addr]) for o in self.clients.values()
                         if o is not c and not o.logged_out and o.addr is not None and o.chan == c.chan]
            groups = [g for g in peers if g[0] != c.cid]
            body = be32(len(groups)) + be32(over.get("seeders", self.seeders))
            for gid, kind, addrs in groups:
                body += be64(gid) + bytes([kind]) + be32(len(addrs)) + b"".join(addr6(*a) for a in addrs)
            body += addr6(*ext)
            vod = over.get("vod", self.vod)
            if vod == "1" or (vod == "auto" and c.variant == "vod"):
                # The channel id names the resource the announce asked peers for.
                chan = over.get("chanid", bytes.fromhex(c.asked) if c.asked else bytes(20))
                body += chan + be64(int(time.time()))
            return body, "groups=%d" % len(groups)
        if typ == 1007:
            return addr6(*ext), ""
        if typ == 1013:
            ids = over.get("ids", self.clear_ids)
            return bytes([len(ids)]) + b"".join(ids), "ids=%d" % len(ids)
        raise ValueError("no reply for %d" % typ)

    def forward_relay(self, c, plain, f):
        target = self.clients.get(f["peer"])
        if target is None or target.addr is None:
            return
        n = struct.unpack(">I", plain[44:48])[0]
        body = be64(c.cid) + be32(n) + plain[48:]   # addresses, range cc, account, chan, play as sent
        data = self.header_of(1006, target.cid, target.cc, 1, body)
        self.send_dgram(self.socks[target.on], target.addr, data, 1006, "relay_from=%d" % c.cid)

    # ---- notices built on command ----
    @staticmethod
    def kv(text):
        out = {}
        for part in text.split(","):
            if part:
                k, _, v = part.partition("=")
                out[k] = urllib.parse.unquote(v)
        return out

    def group_record(self, typ, text):
        g = self.kv(text)
        desc = g.get("desc", "").encode()
        rec = bytes([typ]) + be64(int(g.get("gid", "1"))) + blob32(desc) + be32(int(g.get("value", "0")))
        if typ in (1, 3):
            addrs = addr_list(g.get("addrs", ""))
            rec += be64(int(g.get("chunk", g.get("gid", "1")))) + bytes([int(g.get("kind", "1"))])
            rec += be32(int(g.get("count", len(addrs)))) + b"".join(addr6(*a) for a in addrs)
            if typ == 3:
                rec += blob32(g.get("extra", "").encode())
        elif typ in (2, 4):
            rec += blob32(g.get("server", "").encode()) + blob32(g.get("token", "").encode())
            if typ == 4:
                rec += blob32(g.get("header", "").encode())
        tail = bytes.fromhex(g["tail"]) if "tail" in g else hashlib.md5(rec).digest()
        return rec + tail[:16].ljust(16, b"\0")

    def groups(self, text):
        out = []
        for item in (text.split(";") if text else []):
            t, _, rest = item.partition(":")
            out.append(self.group_record(int(t), rest))
        return out

    def peer_groups(self, text):
        out = []
        for item in (text.split(";") if text else []):
            g = self.kv(item)
            out.append((int(g.get("gid", "1")), int(g.get("kind", "0")), addr_list(g.get("addrs", ""))))
        return out

    def build(self, typ, o, c, hash_hex=None):
        if typ == 1002:
            pub, tok = self.token2(o.get("token", self.token_mode))
            ext = parse_hostport(o["ext"]) if "ext" in o else c.addr
            return addr6(*ext) + blob32(pub) + blob32(tok)
        if typ == 1004:
            groups = self.peer_groups(o.get("peers", ""))
            ext = parse_hostport(o["ext"]) if "ext" in o else c.addr
            body = be32(len(groups)) + be32(int(o.get("seeders", "0")))
            for gid, kind, addrs in groups:
                body += be64(gid) + bytes([kind]) + be32(len(addrs)) + b"".join(addr6(*a) for a in addrs)
            body += addr6(*ext)
            if o.get("vod") == "1":
                body += bytes.fromhex(o.get("chanid", "00" * 20)) + be64(int(time.time()))
            return body
        if typ == 1006:
            addrs = addr_list(o.get("addrs", ""))
            body = be64(int(o.get("peer", "0"))) + be32(int(o.get("count", len(addrs))))
            body += b"".join(addr6(*a) for a in addrs) + be32(int(o.get("rangecc", "0")))
            acc = o.get("account", "").encode()
            if o.get("nul", "1") == "1":
                acc += b"\0"
            body += blob32(acc)
            if "chan" in o:
                body += bytes.fromhex(o["chan"])
                if "play" in o:
                    body += be32(int(o["play"]))
            return body
        if typ == 1008:
            return addr6(*parse_hostport(o["ext"]))
        if typ in (1011, 1016):
            # "{cid}" in a group stands for the receiving client's connect id, "{hash}" for
            # the resource hash of the request a 1016 answers (40 upper-case hex digits).
            cid = str(c.cid) if c is not None else "0"
            hx = (hash_hex or "00" * 20).upper()
            mine = {k: v.replace("{cid}", cid).replace("{hash}", hx) if isinstance(v, str) else v
                    for k, v in o.items()}
            first = self.groups(mine.get("groups", ""))
            body = bytes([len(first)]) + b"".join(first)
            if "second" in mine:
                second = self.groups(mine["second"])
                body += bytes([len(second), int(mine.get("combine", "0"))]) + b"".join(second)
            return body
        if typ == 1014:
            ids = [bytes.fromhex(x) for x in o.get("ids", "").split("+") if x]
            return bytes([len(ids)]) + b"".join(ids)
        raise ValueError("cannot build %d" % typ)

    # ---- control ----
    def command_clients(self, rest):
        return "ok " + " ".join("%d:%s:%d:%d" % (c.cid, c.addr[0], c.addr[1], c.cc)
                                for c in self.clients.values() if c.addr)

    def command_answer(self, rest):
        ip, typ, state = rest
        key = (ip, 0 if typ == "all" else int(typ))
        if state == "off":
            self.silent.add(key)
        else:
            self.silent.discard(key)
            if typ == "all":
                self.silent = {s for s in self.silent if s[0] != ip}
        return "ok"

    def command_set(self, rest):
        key, value = rest[0], (rest[1] if len(rest) > 1 else "")
        if key == "token":
            if value not in TOKEN_MODES:
                return "err token modes: " + ",".join(TOKEN_MODES)
            self.token_mode = value
        elif key == "peers":
            self.peers = "auto" if value == "auto" else self.peer_groups(value)
        elif key == "seeders":
            self.seeders = int(value)
        elif key == "clearids":
            self.clear_ids = [bytes.fromhex(x) for x in value.split("+") if x]
        elif key == "replyseq":
            self.reply_seq = value
        elif key == "forward":
            self.forward = value == "on"
        elif key == "vod":
            self.vod = value
        elif key == "mask":
            self.mask_out = value == "on"
        elif key == "notice":
            # The fields of "send 1011" (groups=, second=, combine=); "off" stops it.
            self.notice = None if value in ("", "off") else split_options(rest[1:])[0]
        elif key == "playinfo":
            # The fields of "send 1016" that answer 1015 and 1017; "off" stops it.
            self.playinfo = None if value in ("", "off") else split_options(rest[1:])[0]
        else:
            return "err unknown setting " + key
        return "ok"

    def command_raw(self, rest):
        return self.command_send(rest, raw=True)

    def command_send(self, rest, raw=False):
        opts, pos = split_options(rest)
        c = self.clients.get(int(opts["to"])) if "to" in opts else (
            list(self.clients.values())[-1] if self.clients else None)
        if c is None or c.addr is None:
            return "err no client"
        sock = self.sender(opts.get("from"), c.on)
        if raw:
            sock.sendto(bytes.fromhex(pos[0]), c.addr)
            self.write("out t=%d on=%s:%d to=%s:%d type=0 len=%d raw=1" % (
                self.now(), *sock.getsockname(), *c.addr, len(pos[0]) // 2))
            return "ok"
        typ = int(pos[0])
        body = self.build(typ, opts, c, opts.get("hash"))
        data = self.header_of(typ, int(opts.get("hcid", c.cid)), int(opts.get("hcc", c.cc)),
                              int(opts.get("hseq", "1")), body)
        if "cut" in opts:
            # A cut datagram keeps a consistent body length unless told not to.
            data = data[:int(opts["cut"])]
            if len(data) >= HEADER and opts.get("keeplen") != "1":
                data = data[:32] + be32(len(data) - HEADER) + data[36:]
        self.send_dgram(sock, c.addr, data, typ, "cmd=1")
        return "ok sent=%d" % len(data)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_common_arguments(ap, "127.0.0.1,127.0.0.2,127.0.0.3")
    ap.add_argument("--key", help="RSA private key (PEM) to use instead of a new 1024-bit one")
    ap.add_argument("--token", default="good", choices=TOKEN_MODES, help="token of connect replies")
    ap.add_argument("--resume", action="store_true",
                    help="answer an announce from a connect id it does not know with a connect reply in that "
                         "announce's cc (a tracker started again: its clients log in again at once)")
    Tracker(ap.parse_args()).run()


if __name__ == "__main__":
    main()
