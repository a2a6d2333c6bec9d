#!/usr/bin/env python3
"""Writes bitset_layout.txt: for sets of bits, the storage bytes a reader of the
piece-retry bitmap expects (bit i in byte i/8 at bit i%8), from Python's own integers."""
import random

random.seed(20261221)
cases = [
    (64, [0, 1, 7, 8, 63]),
    (65, [0, 64]),
    (128, [0, 9, 31, 32, 63, 64, 100, 127]),
    (200, list(range(0, 200, 3))),
]
for n in (300, 1000, 4099):
    cases.append((n, sorted(random.sample(range(n), n // 5))))

with open("bitset_layout.txt", "w") as out:
    out.write("# bit_count set_bits(comma) storage_hex(little-endian, (bit_count+7)/8 bytes)\n")
    for n, bits in cases:
        value = sum(1 << i for i in bits)
        data = value.to_bytes((n + 7) // 8, "little")
        out.write("%d %s %s\n" % (n, ",".join(map(str, bits)), data.hex()))
