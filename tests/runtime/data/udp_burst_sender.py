#!/usr/bin/env python3
"""Sends COUNT numbered datagrams to 127.0.0.1:PORT in batches of BATCH, waiting after each
batch for the receiver's acknowledgement ("ack <received so far>"), then prints "sent COUNT".

Each datagram is ">I" sequence number followed by LENGTH - 4 bytes of (seq + i) & 0xff.
"""
import socket
import struct
import sys


def main():
    port, count, batch, length = (int(a) for a in sys.argv[1:5])
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(20)
    seq = 0
    while seq < count:
        end = min(seq + batch, count)
        for n in range(seq, end):
            body = bytes((n + i) & 0xFF for i in range(length - 4))
            s.sendto(struct.pack(">I", n) + body, ("127.0.0.1", port))
        seq = end
        while True:
            reply, _ = s.recvfrom(64)
            if int(reply.split()[1]) >= seq:
                break
    print("sent %d" % seq, flush=True)


if __name__ == "__main__":
    main()
