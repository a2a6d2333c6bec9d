"""The live side of the server-peer stand-in: it follows the live CDN's folder (the index
ffmpeg's source keeps rewriting and its name_N.ts segments), announces each new index to
the connected clients with a have-content notice (4034), and serves segments piece by
piece (0x6001, 1,328 data bytes a piece) on requests (4041) and ranged requests (4045),
resending what the client's retry lists (0x6002, 0x6005) name as missing (0x6003).
Written from the layout tables of the peer-control and piece-transfer protocols and the
piece-retry bitmap; pacing as a serving engine does it: up to 8 pieces every 8 ms."""
import os
import re
import struct
import time

from origin_common import be16, be32, be64, blob32, draw_word, mask

PTT_TO_CLIENT = 0x72FE72D5
PTT_TO_SERVER = 0x7B73218C
PTT_HEADER = 48
PIECE = 1328
PIECE_CODES = {0x6001, 0x6003}


def retry_decode(data, end):
    """The piece numbers of a piece-retry bitmap (below end), in code order."""
    out = []
    i, n = 0, len(data)
    while n - i >= 9:
        base = struct.unpack(">I", data[i:i + 4])[0]
        i += 4
        if base >= end:
            return out
        in_run = marker = False
        while i < n:
            b = data[i]
            if b == 0xFF:
                i += 1
                if in_run:
                    in_run = marker = False
                elif marker:
                    break  # area end
                else:
                    marker = True
                continue
            if not in_run and not marker:
                if i + 5 > n or i + 5 == n:
                    return out
                g = b
                m = struct.unpack(">I", data[i + 1:i + 5])[0]
                i += 5
                for p in range(32):
                    if m & (1 << p):
                        piece = base + 32 * g + p
                        if piece >= end:
                            break
                        out.append(piece)
                continue
            if i + 2 > n:
                return out
            in_run, marker = True, False
            o = struct.unpack(">H", data[i:i + 2])[0]
            i += 2
            if base + o < end:
                out.append(base + o)
        else:
            return out
        # The 0xFF that ended the area was the separator of the next one.
    return out


class SendTask:
    """One client's request for one segment: the pieces still to send, paced."""

    def __init__(self, client, ts, tag, pieces, start, end, stamp, try_idx, data=None, play=None, res_type=2):
        self.client = client
        self.data = data          # a VOD file's bytes; None: the live segment ts
        self.play = play          # the play index the pieces carry; None: the newest segment
        self.res_type = res_type
        self.ts = ts
        self.tag = tag
        self.next, self.end = start, end
        self.resend = []
        self.stamp = stamp
        self.try_idx = try_idx
        self.pieces = pieces
        self.sent = self.resent = self.bytes = 0
        self.last = time.monotonic()
        self.due = 0.0
        self.kind = 0  # the request's type byte (why the client asked here), 0: not told


class LiveSource:
    """The segment folder and the current index."""

    def __init__(self, folder):
        self.folder = folder
        self.mtime = 0
        self.text = b""
        self.newest = 0
        self.ready = []
        self.stream_id = 0
        self.stamp = 0
        self.cache = {}

    def poll(self):
        """True when a new index was read."""
        path = os.path.join(self.folder, "chunks.m3u8")
        try:
            st = os.stat(path)
            if st.st_mtime_ns == self.mtime:
                return False
            with open(path, "rb") as f:
                text = f.read()
        except OSError:
            return False
        self.mtime = st.st_mtime_ns
        names = re.findall(rb"name_(\d+)\.ts", text)
        if not names or text == self.text:
            return False
        self.text = text
        self.ready = [int(x) for x in names]
        self.newest = self.ready[-1]
        m = re.search(rb"#X-EXTRA:ts=(\d+),sid=(\d+)", text)
        if m:
            self.stamp, self.stream_id = int(m.group(1)), int(m.group(2))
        return True

    def segment(self, ts):
        data = self.cache.get(ts)
        if data is None:
            try:
                with open(os.path.join(self.folder, "name_%d.ts" % ts), "rb") as f:
                    data = f.read()
            except OSError:
                return None
            self.cache[ts] = data
            for old in [k for k in self.cache if k < ts - 20]:
                del self.cache[old]
        return data


class LiveServing:
    """Mixed into the server peer: notices, requests, retries and paced piece sends."""

    BURST = 8
    SERVICE = 0.008
    LINGER = 4.0

    def live_init(self, folder):
        self.source = LiveSource(folder) if folder else None
        self.tasks = {}  # (cid, ts, tag) -> SendTask
        self.noticed = {}  # cid -> index number last announced and when
        self.ptt_seq = 0

    # ---- announcing ----
    def have_content(self, c):
        s = self.source
        payload = b"\0\0\0\0" + s.text  # key 0: the index text travels unmasked
        body = be32(1) + be32(s.newest) + c.chan + be32(len(s.ready)) + b"".join(be32(t) for t in s.ready)
        body += blob32(payload) + be32(s.stream_id) + be32(s.stamp) + bytes([0]) + be64(0)
        c.seq += 1
        sock = self.socks.get(c.on) or next(iter(self.socks.values()))
        self.send(sock, c.addr, self.header_of(4034, c.code, c.seq, body, s.newest),
                  "type=4034 cid=%d ts=%d ready=%d" % (c.cid, s.newest, len(s.ready)))
        self.noticed[c.cid] = (s.newest, time.monotonic())

    def announce(self, force=False):
        if not self.source or not self.source.text:
            return
        now = time.monotonic()
        for c in list(self.clients.values()):
            if c.addr is None or not getattr(c, "chan", None):
                continue
            last = self.noticed.get(c.cid)
            if force or last is None or last[0] != self.source.newest or now - last[1] > 1.0:
                self.have_content(c)

    # ---- requests ----
    def on_request(self, c, typ, d):
        if not self.source:
            return
        kind = 0
        if typ == 4041 and len(d) >= 120:
            ts = struct.unpack(">I", d[80:84])[0]
            tag = struct.unpack(">I", d[96:100])[0]
            start_pct, end_pct, try_idx = 0, 100, 0
            kind = d[52]
        elif typ == 4045 and len(d) >= 100:
            ts, tag = struct.unpack(">II", d[80:88])
            start_pct, end_pct = d[98], d[99]
            try_idx = d[100] if len(d) > 100 else 0
        else:
            return
        data = self.source.segment(ts)
        stamp = struct.unpack(">I", d[40:44])[0]
        if data is None:
            # Not held: a request acknowledgement with the not-found code.
            body = be32(ts) + be32(tag) + be32(1104) + d[60:80]
            c.seq += 1
            self.send(self.socks.get(c.on) or next(iter(self.socks.values())), c.addr,
                      self.header_of(4044, c.code, c.seq, body, 0), "type=4044 cid=%d ts=%d error=1104" % (c.cid, ts))
            return
        n = (len(data) + PIECE - 1) // PIECE
        if start_pct == 0 and end_pct >= 100:
            first, last = 0, n
        else:
            first = max(0, n * start_pct // 100 - 10)
            last = n if end_pct >= 100 else min(n, n * end_pct // 100 + 10)
        key = (c.cid, ts, tag)
        t = self.tasks.get(key)
        if t is None:
            t = self.tasks[key] = SendTask(c, ts, tag, n, first, last, stamp, try_idx)
        else:
            t.next, t.end, t.stamp, t.try_idx = first, last, stamp, try_idx
        t.kind = kind or t.kind
        self.write("in t=%d type=%d cid=%d ts=%d tag=%d range=%d-%d pieces=%d kind=%d" % (
            self.now(), typ, c.cid, ts, tag, first, last, n, kind))

    def on_finish(self, c, d):
        if len(d) < 68:
            return
        ts, tag = struct.unpack(">II", d[52:60])
        self.end_task((c.cid, ts, tag))

    def on_ptt(self, d, src):
        """A retry from a client (protocol 0x7b73218c, header unmasked)."""
        code = struct.unpack(">H", d[14:16])[0]
        cid = struct.unpack(">Q", d[16:24])[0]
        ts, tag = struct.unpack(">II", d[32:40])
        t = self.tasks.get((cid, ts, tag))
        self.write("in t=%d from=%s:%d type=%d cid=%d ts=%d tag=%d len=%d task=%d" % (
            self.now(), src[0], src[1], code, cid, ts, tag, len(d), 1 if t else 0))
        if t is None:
            # A list for a segment held here is served like a request of no range, as the
            # engine's own server does.
            c = self.clients.get(cid)
            data = self.source.segment(ts) if self.source else None
            if c is None or c.addr is None or data is None:
                return
            t = self.tasks[(cid, ts, tag)] = SendTask(c, ts, tag, (len(data) + PIECE - 1) // PIECE, 0, 0, 0, 0)
        if code == 0x6002 and len(d) >= 60:
            count = struct.unpack(">I", d[56:60])[0]
            count = min(count, (len(d) - 60) // 4)
            pieces = list(struct.unpack(">%dI" % count, d[60:60 + 4 * count]))
        elif code == 0x6005 and len(d) >= 66:
            length = struct.unpack(">H", d[52:54])[0]
            pieces = retry_decode(d[66:66 + length], t.pieces) if 66 + length <= len(d) else []
        else:
            return
        t.resend.extend(p for p in pieces if p < t.pieces)
        t.last = time.monotonic()

    def end_task(self, key):
        t = self.tasks.pop(key, None)
        if t is not None:
            self.write("out t=%d to=%s:%d type=24577 cid=%d ts=%d tag=%d pieces=%d sent=%d resent=%d bytes=%d "
                       "kind=%d" % (
                self.now(), t.client.addr[0], t.client.addr[1], t.client.cid, t.ts, t.tag, t.pieces, t.sent,
                t.resent, t.bytes, t.kind))

    # ---- sending ----
    def send_piece(self, t, piece, code):
        data = t.data if t.data is not None else self.source.segment(t.ts)
        if data is None or piece >= t.pieces:
            return
        chunk = data[piece * PIECE:(piece + 1) * PIECE]
        c = t.client
        self.ptt_seq += 1
        play = t.play if t.play is not None else self.source.newest
        head = be32(0) + be32(PTT_TO_CLIENT) + be16(1) + bytes([t.try_idx & 0xFF, t.res_type & 0xFF]) + be16(0)
        head += be16(code) + be64(self.cid) + be32(c.code) + be32(play) + be32(t.ts) + be32(t.tag)
        head += be32(self.ptt_seq) + be16(0) + be16(24 + len(chunk))
        body = be32(len(data)) + be32(t.pieces) + be32(t.stamp) + be32(piece) + bytes(8) + chunk
        raw = head + body
        if self.mask_out:
            w = draw_word()
            raw = be32(w) + mask(raw, w, PTT_HEADER)[4:]
        sock = self.socks.get(c.on) or next(iter(self.socks.values()))
        try:
            sock.sendto(raw, c.addr)
        except OSError:
            return
        t.bytes += len(chunk)
        if code == 0x6003:
            t.resent += 1
        else:
            t.sent += 1

    def live_tick(self):
        if not self.source:
            return
        if self.source.poll():
            self.announce(force=True)
        else:
            self.announce()
        self.serve_tasks()

    def serve_tasks(self):
        now = time.monotonic()
        for key, t in list(self.tasks.items()):
            if t.client.cid not in self.clients:
                self.end_task(key)
                continue
            if now < t.due:
                continue
            t.due = now + self.SERVICE
            budget = self.BURST
            while t.resend and budget:
                self.send_piece(t, t.resend.pop(0), 0x6003)
                budget -= 1
                t.last = now
            while t.next < t.end and budget:
                self.send_piece(t, t.next, 0x6001)
                t.next += 1
                budget -= 1
                t.last = now
            if t.next >= t.end and not t.resend and now - t.last > self.LINGER:
                self.end_task(key)

    def live_wait(self):
        return 0.004 if self.tasks else 0.05
