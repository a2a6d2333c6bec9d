#!/usr/bin/env python3
"""A stand-in remote log server. Binds 127.0.0.1 on a free port, prints "port N", then one
line per datagram until a datagram "quit" arrives or 5 s pass without one ("idle").

Remote-log datagram, big-endian: R (4 bytes, never masked); bytes 4..35 are XORed with the
big-endian bytes of R, datagram byte k meeting byte k mod 4 of R; then magic, 1024, message
id, 12 account bytes, sequence, and either version (16 bits) and text length (16 bits) or,
when the message id is 0x000C994C, a 32-bit text length; then the text with its NUL.

Short datagrams (under 36 bytes) are printed as "raw <text>". Full ones as
"log R magic fixed msgid account_hex seq version length size clear_hex text_hex", where
version is -1 for the VOD form and clear_hex are bytes 4..35 exactly as they arrived.
"""
import socket
import struct
import sys

s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
s.settimeout(5)
print("port %d" % s.getsockname()[1], flush=True)
while True:
    try:
        data, _ = s.recvfrom(4096)
    except socket.timeout:
        print("idle", flush=True)
        break
    if len(data) < 36:
        text = data.decode("latin-1")
        if text == "quit":
            break
        print("raw " + text, flush=True)
        continue
    (r,) = struct.unpack(">I", data[:4])
    key = data[:4]
    clear = bytes(b ^ key[k % 4] for k, b in enumerate(data[4:36], start=4))
    magic, fixed, msgid, account, seq = struct.unpack(">III12sI", clear[:28])
    if msgid == 0x000C994C:
        (length,) = struct.unpack(">I", clear[28:32])
        version = -1
    else:
        version, length = struct.unpack(">HH", clear[28:32])
    text = data[36:]
    print("log %d %d %d %d %s %d %d %d %d %s %s" % (r, magic, fixed, msgid, account.hex(), seq, version, length,
                                                   len(data), data[4:36].hex(), text.hex()), flush=True)
