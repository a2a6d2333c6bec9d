"""The VOD side of the server-peer stand-in: a play server. It opens the login text of a
quick connect (4012's account field) and the storage text of 4014 with the play-server key
(AES-128-CTR under a key and counter block drawn from the SHA-256 of the key text, then
URL-safe base64, as the engine seals them; openssl does the cipher), refuses a login that
lacks the items it is told to require, answers 4014 with the media-file information
(4063: the hash and the file key), and serves the files of a folder by the name a request
(4041) carries -- the index without a name -- piece by piece as the live side does.
Written from the layout tables of the peer-control and piece-transfer protocols."""
import base64
import hashlib
import os
import struct
import subprocess

from origin_common import be32, blob32
from server_peer_live import PIECE, SendTask


def open_sealed(key_text, sealed):
    """The clear text of a sealed login or storage text; None when it does not open."""
    digest = hashlib.sha256(key_text.encode()).digest()
    key = bytes(a ^ b for a, b in zip(digest[:16], digest[16:]))
    iv = digest[16:24] + bytes(8)
    try:
        raw = base64.urlsafe_b64decode(sealed + b"=" * (-len(sealed) % 4))
        out = subprocess.run(["openssl", "enc", "-d", "-aes-128-ctr", "-K", key.hex(), "-iv", iv.hex()],
                             input=raw, capture_output=True, timeout=10, check=True).stdout
        return out.decode()
    except (ValueError, OSError, subprocess.SubprocessError, UnicodeDecodeError):
        return None


def items(text):
    """The key=value items of a clear text, in order."""
    out = []
    for part in text.split("&"):
        k, _, v = part.partition("=")
        out.append((k, v))
    return out


def blob_at(d, at):
    """A u32-length-prefixed field at `at`: (bytes, offset after it); None when cut."""
    if at + 4 > len(d):
        return None
    n = struct.unpack(">I", d[at:at + 4])[0]
    if at + 4 + n > len(d):
        return None
    return d[at + 4:at + 4 + n], at + 4 + n


class VodServing:
    """Mixed into the server peer before the live side: the play server's login check, its
    media-file answer and the VOD files."""

    def vod_init(self, folder, key_text, needs, file_key):
        self.vod_dir = folder
        self.pm_key = key_text
        self.login_needs = [n for n in needs.split("&") if n] if needs else []
        self.file_key = file_key.encode()
        self.media_answer = True
        self.vod_files = {}

    def vod_file(self, name):
        """A file of the folder by its plain name; None for anything else."""
        if not self.vod_dir or not name or "/" in name or name.startswith("."):
            return None
        data = self.vod_files.get(name)
        if data is None:
            try:
                with open(os.path.join(self.vod_dir, name), "rb") as f:
                    data = f.read()
            except OSError:
                return None
            self.vod_files[name] = data
        return data

    def login_fields(self, d):
        """The 4012 account field (the sealed login text); None when cut."""
        t = blob_at(d, 80)      # token
        b = t and blob_at(d, t[1])  # build information
        a = b and blob_at(d, b[1])  # account
        return a[0].rstrip(b"\0") if a else None

    def check_login(self, d):
        """'none' (no text and nothing required), 'ok', 'sealed' (does not open) or 'missing'; with
        the keys of the opened text and its SHA-1 (a test compares the whole text by it; the
        values themselves are never logged)."""
        t = blob_at(d, 80)
        # The login's token field as the play server got it, so a test can look for it in logs.
        self.write("vod t=%d type=4012 tokenhex=%s" % (self.now(), t[0].hex() if t and t[0] else "-"))
        sealed = self.login_fields(d)
        if not sealed:
            return ("none" if not self.login_needs else "missing"), [], "-"
        text = open_sealed(self.pm_key, sealed) if self.pm_key is not None else None
        if text is None:
            return "sealed", [], "-"
        have = set("%s=%s" % kv for kv in items(text))
        keys = [k for k, _ in items(text)]
        digest = hashlib.sha1(text.encode()).hexdigest()
        return ("ok" if all(n in have for n in self.login_needs) else "missing"), keys, digest

    def on_storage(self, c, sock, src, d, play):
        """4014: its text's keys are logged; the media-file information answers it."""
        f = blob_at(d, 52)
        keys = []
        digest = "-"
        if f and f[0] and self.pm_key is not None:
            text = open_sealed(self.pm_key, f[0].rstrip(b"\0"))
            keys = [k for k, _ in items(text)] if text is not None else ["<sealed>"]
            if text is not None:
                digest = hashlib.sha1(text.encode()).hexdigest()
        self.write("vod t=%d type=4014 cid=%d storagelen=%d keys=%s sha1=%s" % (
            self.now(), c.cid, len(f[0]) if f else -1, ",".join(keys) or "-", digest))
        if not self.media_answer or not self.hash:
            return
        body = blob32(self.hash) + blob32(self.file_key)
        c.seq += 1
        self.send(sock, src, self.header_of(4063, c.code, c.seq, body, play), "type=4063 cid=%d" % c.cid)

    def vod_request(self, c, d):
        """4041: the file its name text names (the index when it names none), whole."""
        if len(d) < 120:
            return
        res_type = struct.unpack(">I", d[56:60])[0]
        block = struct.unpack(">I", d[80:84])[0]
        tag = struct.unpack(">I", d[96:100])[0]
        play = struct.unpack(">I", d[36:40])[0]
        stamp = struct.unpack(">I", d[40:44])[0]
        t1 = blob_at(d, 112)
        t2 = t1 and blob_at(d, t1[1])
        name = t2[0].decode(errors="replace") if t2 else ""
        if not name and res_type in (1, 3, 5):
            name = self.index.decode()
        data = self.vod_file(name)
        self.write("vod t=%d type=4041 cid=%d ts=%d tag=%d restype=%d name=%s storagelen=%d found=%d" % (
            self.now(), c.cid, block, tag, res_type, name or "-", len(t1[0]) if t1 else -1, 1 if data else 0))
        if data is None:
            return
        n = (len(data) + PIECE - 1) // PIECE
        key = (c.cid, block, tag)
        if key not in self.tasks:
            self.tasks[key] = SendTask(c, block, tag, n, 0, n, stamp, 0, data=data, play=play, res_type=res_type)
