#!/usr/bin/env python3
"""Loopback server peer: a stand-in for the engine's server peers
(super-seeders), written from the peer-control layout tables (52-byte header,
quick connect 4012/4013, keep-alive 4017/4018, change IP 4016, quit 4019, media
commands 4015, QoS 4110). It answers quick connects and keep-alives, sends
media commands and forged replies on command, and logs what it receives.

See README.md in this folder for the command line, the control commands and
the log format."""
import argparse
import random
import struct

from origin_common import Origin, add_common_arguments, be16, be32, blob32, int2ip, split_options, unmask
from server_peer_live import PTT_HEADER, PTT_TO_SERVER, LiveServing
from server_peer_vod import VodServing

PROTO = 0x7D055FFD
VERSION = 0x00010008
HEADER = 52
NAMES = {4012: "quick", 4014: "storage", 4016: "changeip", 4017: "active", 4019: "quit", 4060: "ctrlack",
         4110: "qos", 4035: "contentack", 4036: "haveack", 4041: "request", 4043: "finish", 4045: "requestex"}


class Client:
    def __init__(self, cid, code):
        self.cid = cid
        self.code = code          # the code the client gave us: our messages carry it
        self.arranged = random.getrandbits(31) | 1   # the code its messages must carry
        self.addr = None
        self.login = None         # where its last quick connect came from
        self.on = None
        self.seq = random.getrandbits(16)
        self.chan = b""           # the channel hash of its quick connect
        self.play = 0             # the play index its last datagram carried


class ServerPeer(Origin, VodServing, LiveServing):
    header = HEADER

    def __init__(self, args):
        super().__init__(args, "test_server_peer")
        self.cid = args.cid
        self.clients = {}
        self.answer = {4012: True, 4017: True}
        self.result = 0
        self.hash = bytes.fromhex(args.hash) if args.hash else b""
        self.index = args.index.encode()
        self.silent = False
        self.live_init(args.segments)
        self.vod_init(args.vod, args.pm_key, args.login_needs, args.file_key)

    def wait_seconds(self):
        return self.live_wait()

    def tick(self):
        if self.silent:
            return
        self.live_tick()
        if self.vod_dir:
            self.serve_tasks()

    def header_of(self, typ, cc, seq, body, play=0, ts=0):
        h = struct.pack(">IIIIQIIIIIII", 0, PROTO, VERSION, typ, self.cid, cc, seq, 0, play, ts, 0, len(body))
        return h + body

    def on_datagram(self, sock, data, src):
        on = "%s:%d" % sock.getsockname()
        plain = unmask(data, HEADER)
        if len(plain) < HEADER or struct.unpack(">I", plain[4:8])[0] != PROTO:
            ptt = unmask(data, PTT_HEADER)
            if len(ptt) >= PTT_HEADER and struct.unpack(">I", ptt[4:8])[0] == PTT_TO_SERVER:
                self.on_ptt(ptt, src)
                return
            self.write("in t=%d on=%s from=%s:%d type=0 len=%d" % (self.now(), on, src[0], src[1], len(data)))
            return
        _, _, ver, typ, cid, cc, seq, _, play, ts, _, blen = struct.unpack(">IIIIQIIIIIII", plain[:HEADER])
        fields = {}
        try:
            fields = self.decode(typ, plain)
        except (struct.error, IndexError) as e:
            fields = {"error": type(e).__name__}
        extra = "".join(" %s=%s" % (k, v) for k, v in fields.items())
        login, keys = ("none", [])
        if typ == 4012 and self.pm_key is not None:
            login, keys, digest = self.check_login(plain)
            extra += " login=%s keys=%s loginsha1=%s" % (login, ",".join(keys) or "-", digest)
        self.write("in t=%d on=%s from=%s:%d type=%d name=%s cid=%d cc=%d seq=%d play=%d len=%d%s" % (
            self.now(), on, src[0], src[1], typ, NAMES.get(typ, "-"), cid, cc, seq, play, len(plain), extra))
        if self.silent:
            return
        c = self.clients.get(cid)
        if typ == 4012:
            if c is None:
                c = self.clients[cid] = Client(cid, cc)
            c.code = cc
            c.login = src
            if "chan" in fields:
                c.chan = bytes.fromhex(fields["chan"])
        if c is None:
            return
        if typ == 4019:
            # A host that starts its channel again logs the new one in before the old one quits:
            # only a quit from where the client last logged in ends it.
            if c.login in (None, src):
                del self.clients[cid]
            return
        c.addr, c.on, c.play = src, sock.getsockname()[0], play
        if typ == 4041 and self.vod_dir:
            if cc == c.arranged:
                self.vod_request(c, plain)
            return
        if typ in (4041, 4045):
            self.on_request(c, typ, plain)
            return
        if typ == 4014:
            if cc == c.arranged:
                self.on_storage(c, sock, src, plain, play)
            return
        if typ == 4043:
            self.on_finish(c, plain)
            return
        if not self.answer.get(typ, False):
            return
        if typ == 4012:
            # A login the play server cannot open, or without what it requires, is refused.
            result = self.result if login in ("none", "ok") else 1
            body = be32(c.arranged) + be32(result)
            if self.hash or self.index:
                body += blob32(self.hash) + blob32(self.index)
            c.seq += 1
            self.send(sock, src, self.header_of(4013, c.code, c.seq, body, play), "type=4013 cid=%d" % cid)
            self.announce()
        elif typ == 4017 and cc == c.arranged:
            body = be32(0) + be32(1) + be32(0) + be16(0) + be32(0) + be16(0) + be16(0) + bytes([0, 255])
            self.send(sock, src, self.header_of(4018, c.code, 0, body, play, ts), "type=4018 cid=%d" % cid)

    def decode(self, typ, d):
        f = {}
        if typ == 4012:
            f["peer"] = struct.unpack(">Q", d[52:60])[0]
            f["chan"] = d[60:80].hex()
            tlen = struct.unpack(">I", d[80:84])[0]
            f["tokenlen"] = tlen
            p = 84 + tlen
            blen = struct.unpack(">I", d[p:p + 4])[0]
            p += 4 + blen
            alen = struct.unpack(">I", d[p:p + 4])[0]
            p += 4 + alen
            f["flag"] = d[p]
            f["extra"] = struct.unpack(">Q", d[p + 1:p + 9])[0]
        elif typ == 4016:
            eip, eport, iip, iport = struct.unpack(">IHIH", d[52:64])
            f["ext"] = "%s:%d" % (int2ip(eip), eport)
            f["inner"] = "%s:%d" % (int2ip(iip), iport)
        elif typ == 4017:
            f["tsms"], f["idxfail"], f["missed"] = struct.unpack(">III", d[52:64])
            f["textlen"] = struct.unpack(">H", d[64:66])[0]
        elif typ == 4019:
            f["reason"] = struct.unpack(">I", d[52:56])[0]
        elif typ == 4060:
            f["code"], f["index"] = struct.unpack(">HH", d[52:56])
        elif typ == 4110:
            f["flag"] = d[52]
            f["value"] = struct.unpack(">I", d[53:57])[0]
        return f

    # ---- control ----
    def command_clients(self, words):
        return "ok " + " ".join("%d:%s:%d:%d:%d" % (c.cid, c.addr[0], c.addr[1], c.code, c.arranged)
                                for c in self.clients.values() if c.addr)

    def command_answer(self, words):
        typ, state = words
        for t in ((4012, 4017) if typ == "all" else (int(typ),)):
            self.answer[t] = state == "on"
        return "ok"

    def command_set(self, words):
        key, value = words[0], (words[1] if len(words) > 1 else "")
        if key == "result":
            self.result = int(value)
        elif key == "index":
            self.index = value.encode()
        elif key == "hash":
            self.hash = bytes.fromhex(value)
        elif key == "mask":
            self.mask_out = value == "on"
        elif key == "burst":
            self.BURST = max(1, int(value))
        elif key == "silent":
            self.silent = value == "on"
            if self.silent:
                self.tasks.clear()
        elif key == "media":
            self.media_answer = value == "on"
        elif key == "needs":
            self.login_needs = [n for n in value.split("&") if n]
        elif key == "pmkey":
            self.pm_key = value
        elif key == "filekey":
            self.file_key = value.encode()
        else:
            return "err unknown setting " + key
        return "ok"

    def command_send(self, words):
        opts, pos = split_options(words)
        c = self.clients.get(int(opts["to"])) if "to" in opts else (
            list(self.clients.values())[-1] if self.clients else None)
        if c is None or c.addr is None:
            return "err no client"
        typ = int(pos[0])
        cc = int(opts.get("hcc", c.code))
        cid = int(opts.get("hcid", self.cid))
        if typ == 4013:
            body = be32(int(opts.get("arranged", c.arranged))) + be32(int(opts.get("result", "0")))
        elif typ == 4015:
            params = opts.get("params", "").encode() + b"\0"
            desc = opts.get("desc", "").encode() + b"\0"
            body = be32(int(opts.get("error", "0"))) + be16(int(opts.get("code", "8192"))) + \
                be16(int(opts.get("index", "1"))) + be16(int(opts.get("ctrl", "1"))) + be16(len(params)) + \
                be16(len(desc)) + params + desc
        elif typ == 4063:
            body = blob32(bytes.fromhex(opts["hash"]) if "hash" in opts else self.hash) + \
                blob32(opts.get("key", self.file_key.decode()).encode())
        elif typ == 4018:
            body = be32(0) + be32(1) + be32(int(opts.get("stream", "0"))) + be16(0) + be32(0) + be16(0) + be16(0) + \
                bytes([0, 255])
        else:
            return "err cannot build %d" % typ
        h = struct.pack(">IIIIQIIIIIII", 0, PROTO, VERSION, typ, cid, cc, int(opts.get("hseq", "1")), 0,
                        c.play if opts.get("play") == "last" else int(opts.get("play", "0")), 0, 0, len(body))
        self.send(self.sender(opts.get("from"), c.on), c.addr, h + body, "type=%d cid=%d cmd=1" % (typ, cid))
        return "ok"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_common_arguments(ap, "127.0.0.1")
    ap.add_argument("--cid", type=lambda s: int(s, 0), default=0x5E5E0000000A11CE, help="its connect id")
    ap.add_argument("--hash", default="", help="hash (hex) in quick-connect replies")
    ap.add_argument("--index", default="index.m3u8", help="index file name in quick-connect replies")
    ap.add_argument("--segments", help="the live CDN's segment folder: announce its index and serve its segments")
    ap.add_argument("--vod", help="a play server's folder: serve its files by the names requests carry")
    ap.add_argument("--pm-key", default=None, help="the play-server key text: open login and storage texts")
    ap.add_argument("--login-needs", default="", help="items (k=v&k=v) a login text must hold")
    ap.add_argument("--file-key", default="", help="the file key of media-file answers (4063)")
    ServerPeer(ap.parse_args()).run()


if __name__ == "__main__":
    main()
