#!/usr/bin/env python3
"""Writes the expected values of the hash, cipher, base64 and inflate tests.

Every value comes from Python's hashlib, base64, zlib and gzip or from the openssl command
line, never from the engine. Run from anywhere; output goes to codec/ beside this script.
The output is committed; rerunning it with the same seed gives the same files.
"""
import base64
import gzip
import hashlib
import os
import random
import subprocess
import zlib

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "codec")
os.makedirs(HERE, exist_ok=True)
rng = random.Random(20261221)

# Random material shared by the tables below: vectors refer to prefixes and slices of it.
blob = bytes(rng.getrandbits(8) for _ in range(8192))
with open(os.path.join(HERE, "blob.bin"), "wb") as f:
    f.write(blob)

# SHA-1 / SHA-256 of blob[:n]: every length 0..200, the block edges up to 4096, and random ones.
lengths = set(range(0, 201))
for k in range(1, 65):
    for d in (-9, -8, -1, 0, 1):
        n = 64 * k + d
        if 0 <= n <= 4096:
            lengths.add(n)
lengths.update(rng.randrange(0, 4097) for _ in range(120))
lengths.add(4096)
with open(os.path.join(HERE, "sha.txt"), "w") as f:
    f.write("# length sha1(blob[:length]) sha256(blob[:length])\n")
    for n in sorted(lengths):
        f.write("%d %s %s\n" % (n, hashlib.sha1(blob[:n]).hexdigest(), hashlib.sha256(blob[:n]).hexdigest()))

# A 1 MiB message of blob repeated, digests only.
mib = (blob * 128)[: 1 << 20]
with open(os.path.join(HERE, "sha_1mib.txt"), "w") as f:
    f.write("%s %s\n" % (hashlib.sha1(mib).hexdigest(), hashlib.sha256(mib).hexdigest()))


def openssl_ctr(key, iv, data):
    out = subprocess.run(
        ["openssl", "enc", "-aes-128-ctr", "-K", key.hex(), "-iv", iv.hex(), "-nosalt"],
        input=data, stdout=subprocess.PIPE, check=True)
    return out.stdout


# AES-128-CTR by openssl on slices of the blob; some counters sit just below a carry or wrap.
ivs = [bytes(rng.getrandbits(8) for _ in range(16)) for _ in range(14)]
ivs.append(bytes(12) + b"\xff\xff\xff\xfe")
ivs.append(bytes(8) + b"\xff" * 8)
ivs.append(b"\xff" * 16)
with open(os.path.join(HERE, "aes_ctr.txt"), "w") as f:
    f.write("# key iv offset length ciphertext   (plaintext = blob[offset:offset+length])\n")
    for i, iv in enumerate(ivs):
        key = bytes(rng.getrandbits(8) for _ in range(16))
        n = [0, 1, 15, 16, 17, 31, 33, 64, 100, 255, 256, 1000, 1023, 2049][i % 14] if i < 14 else 80
        off = rng.randrange(0, 4096)
        ct = openssl_ctr(key, iv, blob[off:off + n])
        f.write("%s %s %d %d %s\n" % (key.hex(), iv.hex(), off, n, ct.hex() or "-"))

# Login texts: password -> SHA-256 d; key = d[0:16] XOR d[16:32]; counter = d[16:24] + 8 zero
# bytes; AES-128-CTR by openssl; URL-safe base64 without '='.
texts = [b"", b"a", b"ab", b"abc", b"0123456789abcde", b"0123456789abcdef", b"0123456789abcdefg",
         b"uid=1001&mac=00:11:22:33:44:55&tm=1766300000", bytes(range(1, 120))]
with open(os.path.join(HERE, "login_text.txt"), "w") as f:
    f.write("# password plaintext-hex result\n")
    for pw in (b"qel-vod-pm-login-key-v01", b"k", b""):
        d = hashlib.sha256(pw).digest()
        key = bytes(a ^ b for a, b in zip(d[:16], d[16:]))
        iv = d[16:24] + bytes(8)
        for t in texts:
            ct = openssl_ctr(key, iv, t)
            res = base64.urlsafe_b64encode(ct).decode().rstrip("=")
            f.write("%s %s %s\n" % (pw.decode() or "-", t.hex() or "-", res or "-"))

# base64 of blob[:n] (standard alphabet with padding).
with open(os.path.join(HERE, "base64.txt"), "w") as f:
    f.write("# length base64(blob[:length])\n")
    for n in list(range(0, 70)) + [255, 256, 257, 1000, 3000]:
        f.write("%d %s\n" % (n, base64.b64encode(blob[:n]).decode() or "-"))

# Inflate inputs: a playlist-like text as zlib and gzip, a text far beyond 100 times its
# compressed size, and a stream whose output passes the 20 MiB allocation limit.
lines = ["#EXTM3U", "#EXT-X-VERSION:3", "#EXT-X-TARGETDURATION:10", "#EXT-X-MEDIA-SEQUENCE:1766300"]
for i in range(400):
    lines.append("#EXTINF:%d.%03d," % (9 + rng.randrange(2), rng.randrange(1000)))
    lines.append("seg_%d_%08x.ts?tkn=%016x" % (1766300 + i, rng.getrandbits(32), rng.getrandbits(64)))
text = ("\n".join(lines) + "\n").encode()
with open(os.path.join(HERE, "index.txt"), "wb") as f:
    f.write(text)
with open(os.path.join(HERE, "index.zlib"), "wb") as f:
    f.write(zlib.compress(text, 9))
with open(os.path.join(HERE, "index.gz"), "wb") as f:
    f.write(gzip.compress(text, compresslevel=6, mtime=0))
dense = b"#EXTINF:10.000,\nseg.ts\n" * (3 << 16)  # about 1.5 MB, over 100 times its zlib size
with open(os.path.join(HERE, "dense.zlib"), "wb") as f:
    f.write(zlib.compress(dense, 9))
with open(os.path.join(HERE, "dense.txt"), "w") as f:
    f.write("%d %s\n" % (len(dense), hashlib.sha256(dense).hexdigest()))
with open(os.path.join(HERE, "over_limit.gz"), "wb") as f:
    f.write(gzip.compress(bytes(21 << 20), compresslevel=9, mtime=0))

# The same text with a 512-byte window (header byte 0x18): a stream whose header asks for
# less than the usual 32 KiB.
co = zlib.compressobj(9, zlib.DEFLATED, 9)
small = co.compress(text) + co.flush()
assert small[0] == 0x18
with open(os.path.join(HERE, "index_w9.zlib"), "wb") as f:
    f.write(small)
