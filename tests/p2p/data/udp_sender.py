#!/usr/bin/env python3
"""Sends datagrams to loopback, in order, from a process of its own.
Each stdin line: destination port and the datagram in hex."""
import socket
import sys

def main():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sent = 0
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        port, data = line.split()
        s.sendto(bytes.fromhex(data), ("127.0.0.1", int(port)))
        sent += 1
    s.close()


if __name__ == "__main__":
    main()
