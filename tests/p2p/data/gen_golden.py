#!/usr/bin/env python3
"""Independent encoder of the three UDP protocols, written from their layout
tables with struct. Writes golden.txt: one datagram per line,
"name plain-hex masked-hex", the masked form using the fixed word W below.
The C++ tests build the same messages with the same values and compare.

Also writes tails.txt: for each message with an optional tail, every cut from
its header on (the header's body length made to agree) with what a reader must
make of it, field by field: "refused" while a required field is cut; else each
tail field's value, a field that is not all there being absent, and so is
every field after it."""
import struct
import os

W = 0x1A2B3C4D          # fixed scramble word of the masked forms
STAMP = 12345678         # the clock's stamp in the tests (ms since midnight)
CID = 0x1122334455667788
CC = 0x0A0B0C0D
SEQ = 0x01020304
PLAY = 777
HASH_A = bytes(range(1, 21))
HASH_B = bytes(range(0x41, 0x55))
TOKEN = bytes((i * 7 + 3) & 0xFF for i in range(132))
ACCOUNT = b"user01"
BUILD = b"VER-2.8T14 compile:Dec 21 2026 22:00:00\x00"
A1 = (0x0A000001, 41001)
A2 = (0xC0A80102, 5000)
A3 = (0x7F000001, 65535)

class T(bytes):
    """Bytes that remember where their length and count fields sit, so the
    tests can try oversized values in each of them, and where their optional
    tail fields sit: (name, offset, kind, absent value)."""
    def __new__(cls, data, marks=(), tails=()):
        o = super().__new__(cls, data)
        o.marks = list(marks)
        o.tails = list(tails)
        return o
    def __add__(self, other):
        om = getattr(other, "marks", [])
        ot = getattr(other, "tails", [])
        n = len(self)
        return T(bytes(self) + bytes(other), self.marks + [(w, off + n) for (w, off) in om],
                 self.tails + [(nm, off + n, k, a) for (nm, off, k, a) in ot])
    def __radd__(self, other):
        n = len(other)
        return T(bytes(other) + bytes(self), [(w, off + n) for (w, off) in self.marks],
                 [(nm, off + n, k, a) for (nm, off, k, a) in self.tails])

# Optional tail fields. kind: "u8", "u16", "u32", "u64", "addr6", "bytesN"
# (N bytes, shown in hex) or "blob32" (a 4-byte length and that many bytes: a
# length that is there with its bytes cut refuses the datagram).
def opt(name, kind, data, absent=0):
    d = T(data, getattr(data, "marks", []))
    d.tails = [(name, 0, kind, absent)]
    return d

def be32(v): return T(struct.pack(">I", v))
def be16(v): return T(struct.pack(">H", v))
def be64(v): return T(struct.pack(">Q", v))
def addr6(a): return T(struct.pack(">IH", a[0], a[1]))
def blob32(b): return T(struct.pack(">I", len(b)), [(4, 0)]) + b
def blob16(b): return T(struct.pack(">H", len(b)), [(2, 0)]) + b
def cnt32(n): return T(struct.pack(">I", n), [(4, 0)])
def cnt16(n): return T(struct.pack(">H", n), [(2, 0)])
def cnt8(n): return T(bytes([n]), [(1, 0)])

def mask(data, R):
    if R == 0:
        return bytes(data)
    k = be32(R)
    return bytes(b ^ k[i % 4] for i, b in enumerate(data))

def build_info_blob(R):
    return blob32(bytes(be32(R)) + mask(BUILD, R))

# ---- peer control ----
def keep(body):
    return T(body, getattr(body, "marks", []), getattr(body, "tails", []))

def pc(type_, body, R, play=PLAY, ts=STAMP, declared=None):
    total = 52 + len(body) if declared is None else declared
    h = struct.pack(">IIIIQIIIIIII", R, 0x7D055FFD, 0x00010008, type_, CID, CC, SEQ, 0, play, ts, 0, total - 52)
    return T(h[:4] + mask(h[4:], R)) + keep(body)

def content_tail(stream, srvtime, ttl, peer):
    return (opt("streamId", "u32", be32(stream), 0xFFFFFFFF) + opt("srvtimestamp", "u32", be32(srvtime))
            + opt("trans_ttl", "u8", bytes([ttl])) + opt("peer_connect_id", "u64", be64(peer)))

def peer_control(R):
    out = {}
    out["pc4000"] = pc(4000, be64(0xCAFEBABE00000001) + HASH_A + blob32(TOKEN) + blob32(ACCOUNT), R)
    out["pc4001"] = pc(4001, be32(0) + be32(0x55AA) + blob32(ACCOUNT) + be32(4242), R, ts=999)
    out["pc4010"] = pc(4010, HASH_A + blob32(ACCOUNT) + opt("usedAddr", "addr6", addr6(A1), "0:0"), R)
    out["pc4011"] = pc(4011, be32(7) + opt("usedAddr", "addr6", addr6(A2), "0:0"), R, ts=1000)
    out["pc4012"] = pc(4012, be64(0xCAFEBABE00000002) + HASH_B + blob32(TOKEN) + build_info_blob(R)
                       + blob32(ACCOUNT) + bytes([1]) + be64(0x0102030405060708), R)
    out["pc4014"] = pc(4014, blob32(b"storage-info"), R)
    out["pc4060"] = pc(4060, be16(0x0102) + be16(0x0304), R, play=0, declared=76)
    out["pc4016"] = pc(4016, addr6(A1) + addr6(A2), R)
    out["pc4017"] = pc(4017, be32(1500) + be32(3) + be32(4) + blob16(b"activity line")
                       + opt("peerNums", "u16", be16(9)) + opt("connSec", "u32", be32(3600))
                       + opt("sendTimes", "u16", be16(12)) + opt("sendRt", "u16", be16(34)), R)
    out["pc4018"] = pc(4018, be32(0) + opt("tsMs", "u32", be32(1500)) + opt("stream_status", "u32", be32(0))
                       + opt("peerNums", "u16", be16(9)) + opt("connSec", "u32", be32(3600))
                       + opt("sendTimes", "u16", be16(12)) + opt("sendRt", "u16", be16(34))
                       + opt("a", "u8", bytes([5])) + opt("figure", "u8", bytes([200]), 255), R, ts=4321)
    out["pc4019"] = pc(4019, be32(17) + blob32(b""), R)
    def active(fig):
        return (be16(9) + be16(12) + be16(34) + be32(3600) + opt("a", "u8", bytes([1])) + opt("b", "u8", bytes([2]))
                + opt("figure", "u8", bytes([fig]), 255))
    out["pc4061"] = pc(4061, active(255), R, ts=5555)
    out["pc4062"] = pc(4062, active(77), R, ts=5556)
    out["pc4110"] = pc(4110, bytes([1]) + be32(987654), R)
    out["pc4030"] = pc(4030, be32(2) + be32(1001) + HASH_A + opt("chanHash", "bytes20", HASH_B, "-")
                       + opt("streamID", "u32", be32(0xFFFFFFFF)), R)
    out["pc4036"] = pc(4036, be32(1001) + HASH_A, R, ts=8888)
    out["pc4034"] = pc(4034, be32(1) + be32(1002) + HASH_A + cnt32(3) + be32(10) + be32(11) + be32(12)
                       + blob32(b"#EXTM3U\n") + content_tail(6, 0x5F5E100, 3, 0xABCDEF), R)
    out["pc4035"] = pc(4035, be32(1002) + HASH_A, R, ts=321)
    out["pc4161"] = pc(4161, be32(1003) + HASH_B, R, ts=322)
    out["pc4033"] = pc(4033, be32(2) + be32(50) + HASH_A + be32(49) + be32(870) + opt("rtt", "u8", bytes([12]))
                       + opt("fromType", "u8", bytes([3])) + opt("child", "u64", be64(0)), R)
    out["pc4031"] = pc(4031, be32(50) + be32(1), R, ts=111)
    out["pc4032"] = pc(4032, HASH_A + cnt32(2) + be32(5) + HASH_A + be32(6) + HASH_B, R)
    out["pc4037"] = pc(4037, HASH_B + be32(300) + cnt32(2) + be32(301) + be32(302), R)
    out["pc4038"] = pc(4038, HASH_B + bytes([4]) + be32(300) + cnt32(3) + be32(301) + be32(302) + be32(303), R, ts=222)
    out["pc4081"] = pc(4081, HASH_A + be32(1100), R)
    out["pc4082"] = pc(4082, be32(0) + be32(1100) + bytes([20, 1]), R, ts=333)
    out["pc4083"] = pc(4083, be32(0) + be32(1100) + be32(55) + be32(66), R)
    out["pc4084"] = pc(4084, be32(1) + be32(1100), R)
    out["pc4041"] = pc(4041, bytes([1]) + be16(0) + bytes([2]) + be32(2) + HASH_A + be32(1200) + be16(0) + be16(0)
                       + be32(0) + be32(3000) + be32(77) + be32(1199) + be32(5) + be32(8) + blob32(b"") + blob32(b""), R)
    out["pc4041t"] = pc(4041, bytes([0]) + be16(0) + bytes([2]) + be32(2) + HASH_B + be32(1201) + be16(1) + be16(2)
                        + be32(0) + be32(3000) + be32(78) + be32(1200) + be32(5) + be32(8) + blob32(b"net")
                        + blob32(b"res-name"), R)
    out["pc4045"] = pc(4045, be32(0) + be32(2) + HASH_A + be32(1300) + be32(79) + be32(2500) + be32(800) + be16(40)
                       + bytes([10, 60]) + opt("tryIdx", "u8", bytes([3])), R)
    out["pc4044"] = pc(4044, be32(1300) + be32(79) + be32(1104) + HASH_A, R, ts=444)
    out["pc4043"] = pc(4043, be32(1300) + be32(79) + be32(0) + be32(95), R)
    # Only read by this engine (sent by server peers and others).
    out["pc4013"] = pc(4013, be32(0x77) + be32(0) + blob32(b"0123456789abcdef0123") + blob32(b"index.m3u8"), R)
    out["pc4015"] = pc(4015, be32(0) + be16(8200) + be16(2) + be16(1) + be16(4) + be16(6) + b"a=1\x00" + b"hello\x00", R)
    out["pc4063"] = pc(4063, blob32(HASH_A) + blob32(b"filekey"), R)
    out["pc4160"] = pc(4160, be32(3) + be32(1004) + HASH_B + cnt32(0) + blob32(b"")
                       + content_tail(1, 2, 4, 5), R)
    return out

# ---- piece transfer ----
def ptt(pid, code, body, R, try_=2, res=2, ts_idx=1400, tag=88, mseq=9):
    h = struct.pack(">IIHBBHHQIIIIIHH", R, pid, 1, try_, res, 0, code, CID, CC, PLAY, ts_idx, tag, mseq, 0, len(body))
    return T(h[:4] + mask(h[4:], R)) + keep(body)

SRV = 0x72FE72D5
CLI = 0x7B73218C
PIECE = bytes((i * 13) & 0xFF for i in range(1328))

def piece_transfer(R):
    out = {}
    out["pt6001"] = ptt(SRV, 0x6001, be32(5000000) + be32(3766) + be32(4040) + be32(7) + be64(0) + PIECE, R)
    out["pt6003"] = ptt(SRV, 0x6003, be32(5000000) + be32(3766) + be32(4041) + be32(3765) + be64(0) + PIECE[:200], R)
    out["pt6002"] = ptt(CLI, 0x6002, be32(STAMP) + bytes([1, 0, 0, 0]) + cnt32(3) + be32(4) + be32(9) + be32(1000)
                        + be16(1) + be16(700) + be16(3), R)
    out["pt6002a"] = ptt(CLI, 0x6002, be32(STAMP) + bytes([0, 0, 0, 0]) + cnt32(0) + be16(1) + be16(700) + be16(3)
                         + opt("account", "blob32", blob32(b"acct"), "-"), R)
    code = bytes.fromhex("000000200000002300ff")
    out["pt6005"] = ptt(CLI, 0x6005, be32(STAMP) + cnt16(len(code)) + bytes([1, 2]) + be16(650) + bytes([1])
                        + bytes(7) + code, R)
    out["pt6005a"] = ptt(CLI, 0x6005, be32(STAMP) + cnt16(len(code)) + bytes([1, 2]) + be16(650) + bytes([0])
                         + bytes(7) + code + opt("account", "blob32", blob32(b"acct"), "-"), R)
    out["pt6004"] = ptt(SRV, 0x6004, cnt16(4) + be16(8) + be16(1) + bytes([2, 4, 1, 2, 1, 8]) + be32(16)
                        + be32(0xDEADBEEF) + be32(0) + b"\x01\x02\x03\x04", R)
    out["pt6006"] = ptt(SRV, 0x6006, be32(12) + be32(40) + bytes([30]) + opt("times", "u8", bytes([2]))
                       + opt("timestamp", "u32", be32(765)) + opt("taskIdx", "u32", be32(31)), 0)
    out["pt6007"] = ptt(CLI, 0x6007, be32(0) + be32(99) + be32(STAMP), 0)
    return out

# ---- tracker ----
def tr(type_, body, R):
    h = struct.pack(">IIIIQIII", R, 0x599D7A25, 0x00010003, type_, CID, CC, SEQ, len(body))
    return T(h[:4] + mask(h[4:], R)) + keep(body)

ENTRY1 = be64(0x1000000000000001) + bytes(range(16)) + be32(3) + be16(4)
ENTRY2 = be64(0x2000000000000002) + bytes(range(16, 32)) + be32(5) + be16(6)

def tracker(R):
    out = {}
    out["tr1001"] = tr(1001, blob32(b"attr=1&x=2\x00") + build_info_blob(R) + bytes([0]) + be16(1) + be32(0), R)
    out["tr1001e"] = tr(1001, blob32(b"\x00") + build_info_blob(R) + bytes([0]) + be16(1) + be32(2) + ENTRY1 + ENTRY2, R)
    out["tr1001v"] = tr(1001, blob32(b"vod\x00") + build_info_blob(R) + bytes([0]), R)
    out["tr1003"] = tr(1003, be32(1) + HASH_A + HASH_B + be32(2) + be32(20) + be32(2) + addr6(A2) + addr6(A3)
                       + bytes([0]) + be32(0) * 4 + be16(1) + be32(1) + ENTRY1, R)
    res = HASH_A + bytes([1, 0]) + be16(7) + be16(8)
    out["tr1003v"] = tr(1003, bytes([255, 10, 1]) + addr6(A2) + bytes([1]) + res + bytes([1, 2]) + be64(11) + be64(12)
                        + bytes([1]) + ENTRY2, R)
    out["tr1005"] = tr(1005, be64(0xABCDEF0123456789) + be32(2) + addr6(A1) + addr6(A2) + be32(0x4444)
                       + blob32(b"ab\x00") + HASH_A + be32(PLAY), R)
    out["tr1007"] = tr(1007, addr6(A1), R)
    out["tr1009"] = tr(1009, b"", R)
    out["tr1012"] = tr(1012, b"", R)
    rep = HASH_B + bytes([2]) + be64(1) + be32(2) + be32(3) + be64(4) + be64(5)
    out["tr1013"] = tr(1013, be64(4096) + be64(1024) + bytes([1]) + rep + be64(65536), R)
    out["tr1015"] = tr(1015, HASH_A + blob32(b"epg-42") + be64(1766361600) + be64(3600) + be32(9), R)
    texts = [b"file-id", b"1", b"", b"user", b"pw", b"2", b"x", b"yz"]
    out["tr1017"] = tr(1017, HASH_B + be64(123456789) + b"".join(blob16(t) for t in texts) + be32(10), R)
    # Replies, only read by the engine.
    out["tr1002"] = tr(1002, addr6(A1) + blob32(b"PUBKEY-BYTES") + blob32(TOKEN), R)
    grp = lambda gid, kind, addrs: be64(gid) + bytes([kind]) + cnt32(len(addrs)) + b"".join(addr6(a) for a in addrs)
    twelve = [(0x0B000000 + i, 2000 + i) for i in range(12)]
    out["tr1004"] = tr(1004, cnt32(2) + be32(1) + grp(0x51, 0, [A1, A2]) + grp(0x52, 1, twelve) + addr6(A3), R)
    out["tr1004z"] = tr(1004, be32(0) + be32(0) + addr6(A3), R)
    out["tr1004v"] = tr(1004, cnt32(1) + be32(0) + grp(0x53, 0, [A1, A2, A3]) + addr6(A1)
                        + opt("chanId", "bytes20", HASH_B, "-") + opt("serverTime", "u64", be64(1766361600123)), R)
    out["tr1006"] = tr(1006, be64(0x99) + cnt32(2) + addr6(A1) + addr6(A2) + be32(0x77) + blob32(b"peer\x00")
                       + opt("chan", "bytes20", HASH_A, "-") + opt("playIdx", "u32", be32(31)), R)
    out["tr1008"] = tr(1008, addr6(A2), R)
    out["tr1014"] = tr(1014, cnt8(2) + HASH_A + HASH_B, R)
    # Address notices: a group is type, id, description, value, then by type, then 16 tail bytes.
    tail1 = bytes(range(100, 116))
    tail2 = bytes(range(200, 216))
    def head(type_, gid, desc, value):
        return bytes([type_]) + be64(gid) + blob32(desc) + be32(value)
    def servers(cid, kind, addrs):
        return be64(cid) + bytes([kind]) + cnt32(len(addrs)) + b"".join(addr6(a) for a in addrs)
    g_servers = head(1, 0x61, b"play servers", 5) + servers(0x71, 1, twelve) + tail1
    g_cdn = head(2, 0x62, b"cdn", 6) + blob32(b"http://cdn.example/live") + blob32(b"tkn=abc") + tail2
    out["tr1011"] = tr(1011, bytes([2]) + g_servers + g_cdn, R)
    out["tr1011b"] = tr(1011, bytes([1]) + head(1, 0x63, b"", 7) + servers(0x72, 0, [A1]) + tail1
                        + bytes([1, 1]) + g_cdn, R)
    g3 = head(3, 0x64, b"extra servers", 8) + servers(0x73, 0, [A1, A2]) + blob32(b"extra text") + tail1
    g4 = head(4, 0x65, b"cdn4", 9) + blob32(b"http://cdn4.example") + be32(0) + blob32(b"X-Key: v") + tail2
    out["tr1016"] = tr(1016, bytes([2]) + g3 + g4, R)
    return out

# The least length each reader takes (the end of its last required field, or
# more where the layout table says so).
MINIMUM = {"pc4010": 82, "pc4011": 56, "pc4017": 66, "pc4018": 56, "pc4061": 62, "pc4062": 62, "pc4030": 80,
           "pc4034": 105, "pc4160": 105, "pc4033": 88, "pc4045": 100, "pt6002a": 60, "pt6005a": 66,
           "pt6006": 57, "tr1004v": 78, "tr1006": 80}
HEADER = {"pc": 52, "pt": 48, "tr": 36}

def show(kind, data):
    if kind == "addr6":
        ip, port = struct.unpack(">IH", data)
        return "%d:%d" % (ip, port)
    if kind.startswith("u"):
        return str(int.from_bytes(data, "big"))
    return data.hex()

def cut_reading(dg, n, minimum):
    """What a reader makes of the first n bytes: None (refused) or the tail
    fields as name=value texts."""
    first = dg.tails[0][1]
    if n < max(minimum, first):
        return None
    fields = []
    cut = False
    for name, off, kind, absent in dg.tails:
        if kind == "blob32":
            whole = off + 4 <= n
            if whole:
                size = struct.unpack(">I", dg[off:off + 4])[0]
                if off + 4 + size > n:
                    return None  # a length running past the datagram refuses it
                value = dg[off + 4:off + 4 + size]
        else:
            width = {"u8": 1, "u16": 2, "u32": 4, "u64": 8, "addr6": 6}.get(kind) or int(kind[5:])
            whole = off + width <= n
            value = dg[off:off + width]
        cut = cut or not whole
        fields.append("%s=%s" % (name, absent if cut else show(kind, value)))
    return fields

def main():
    here = os.path.dirname(os.path.abspath(__file__))
    plain = {}
    masked = {}
    for fam in (peer_control, piece_transfer, tracker):
        plain.update(fam(0))
        masked.update(fam(W))
    with open(os.path.join(here, "golden.txt"), "w") as f:
        f.write("# generated by gen_golden.py: name plain masked width@offset,... of length and count fields\n")
        for name in plain:
            marks = ",".join("%d@%d" % m for m in plain[name].marks) or "-"
            f.write("%s %s %s %s\n" % (name, plain[name].hex(), masked[name].hex(), marks))
    with open(os.path.join(here, "tails.txt"), "w") as f:
        f.write("# generated by gen_golden.py: name length refused|field=value,...\n")
        for name in plain:
            dg = plain[name]
            if not dg.tails:
                continue
            assert name in MINIMUM, name
            for n in range(HEADER[name[:2]], len(dg) + 1):
                r = cut_reading(dg, n, MINIMUM[name])
                f.write("%s %d %s\n" % (name, n, "refused" if r is None else ",".join(r)))

if __name__ == "__main__":
    main()
