#!/usr/bin/env python3
"""Writes remote-log datagrams from the layout, one per line as hex, for the cases below:
R (4 bytes, clear), then bytes 4..35 XORed with the big-endian bytes of R (datagram byte k
meets byte k mod 4): magic 0xD56057BB, 1024, message id, 12 account bytes, sequence, and
version and length (16 bits each) or, for message id 0x000C994C, a 32-bit length; then the
text and its NUL (the length counts the NUL)."""
import struct

CASES = [
    # (R, message id, account, sequence, version, text)
    (0x12345678, 0, b"JKLMNOPQRST\0", 1, 20814, b"2026-12-21 10:00:00 123 {abc} hello"),
    (0, 3, b"ABCDE\0\0\0\0\0\0\0", 77, 20814, b"level four"),
    (0x7FFFFFFF, 0x000C994C, b"123456789AB\0", 9999999, None, b"vod line"),
    (0x00000001, 2, b"\0" * 12, 0xFFFFFFFF, 1, b""),
]

for r, msgid, account, seq, version, text in CASES:
    body = text + b"\0"
    head = struct.pack(">III12sI", 0xD56057BB, 1024, msgid, account, seq)
    if version is None:
        head += struct.pack(">I", len(body))
    else:
        head += struct.pack(">HH", version, len(body))
    key = struct.pack(">I", r)
    masked = bytes(b ^ key[k % 4] for k, b in enumerate(head, start=4))
    print((key + masked + body).hex())
