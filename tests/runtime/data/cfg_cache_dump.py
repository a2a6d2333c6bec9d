#!/usr/bin/env python3
"""Reads a config cache file with struct, from its layout table, independently of the
engine: prints "magic D" and then one line per used slot, "slot size key offset hex"."""
import struct
import sys

data = open(sys.argv[1], "rb").read()
magic, d = struct.unpack_from("<II", data, 0)
print("%08x %d %d" % (magic, d, len(data)))
for i in range(32):
    size, key, off = struct.unpack_from("<HHI", data, 8 + 8 * i)
    if key:
        print("%d %d %d %d %s" % (i, size, key, off, data[264 + off:264 + off + size].hex()))
