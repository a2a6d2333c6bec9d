#!/usr/bin/env python3
"""Scripted HTTP/1.1 server for the thin client's tests.

Usage: http_script_server.py DIR
Writes its test files into DIR, listens on 127.0.0.1 on a free port and prints
"PORT <n>" on stdout once ready. Paths:
  /len/F        Content-Length body of file F
  /chunked/F    chunked body of F in 1000-byte chunks
  /bytewise/F   the whole response (chunked) sent one byte per send
  /close/F      body of F ended by closing the connection (no length)
  /closehdr/F   Content-Length body with "Connection: close"
  /lower/F      lower-case header names, Content-Length body
  /gzip/F       gzip-coded body of F with Content-Length
  /gzipchunked/F gzip-coded body of F, chunked
  /both/F       chunked body of F that also carries a wrong Content-Length
  /r301/F, /r302/F  redirect to /len/F
  /head/N       a header block of N bytes, then small.bin
  /slow/F       Content-Length body of F sent in 16 KiB pieces 50 ms apart
  /silent       reads the request and never answers
  /reset        reads the request and resets the connection
  /garbage      answers with bytes that are not HTTP
  /count        number of connections that carried a request other than /count
  /seen         the last request head received (other than /count and /seen)
"""
import gzip
import itertools
import os
import socket
import socketserver
import struct
import sys
import threading
import time

FILES = {
    "small.bin": 1000,
    "medium.bin": 300 * 1024 + 7,
    "text.txt": None,  # repetitive text, compresses well
    "big.bin": 48 * 1024 * 1024,  # far larger than the engine's 20 MiB allocation limit
}

lock = threading.Lock()
connections = set()
serial = itertools.count(1)
last_head = b""


def make_files(d):
    for name, size in FILES.items():
        path = os.path.join(d, name)
        if name == "text.txt":
            data = b"".join(b"line %06d of the playlist text\n" % i for i in range(20000))
        else:
            data = bytearray()
            seed = len(name)
            # Deterministic bytes without pulling in random state.
            block = bytes((i * 131 + seed * 17 + (i >> 8)) & 0xFF for i in range(65536))
            while len(data) < size:
                data += block
            data = bytes(data[:size])
        with open(path, "wb") as f:
            f.write(data)


class Handler(socketserver.BaseRequestHandler):
    def read_head(self, buf):
        while b"\r\n\r\n" not in buf:
            more = self.request.recv(65536)
            if not more:
                return None, b""
            buf += more
        head, rest = buf.split(b"\r\n\r\n", 1)
        return head, rest

    def send(self, data):
        self.request.sendall(data)

    def handle(self):
        global last_head
        with lock:
            conn_id = next(serial)
        buf = b""
        while True:
            head, buf = self.read_head(buf)
            if head is None:
                return
            # A request body (Content-Length) is read and dropped.
            for h in head.split(b"\r\n")[1:]:
                k, _, v = h.partition(b":")
                if k.strip().lower() == b"content-length":
                    need = int(v.strip())
                    while len(buf) < need:
                        more = self.request.recv(65536)
                        if not more:
                            return
                        buf += more
                    buf = buf[need:]
            line = head.split(b"\r\n", 1)[0].decode("latin-1")
            parts = line.split(" ")
            if len(parts) != 3 or parts[0] != "GET":
                self.send(b"HTTP/1.1 400 Bad request\r\nContent-Length: 0\r\n\r\n")
                return
            path = parts[1].split("?", 1)[0]
            if path not in ("/count", "/seen"):
                with lock:
                    connections.add(conn_id)
                    last_head = head
            if not self.answer(path):
                return

    def body_of(self, name):
        with open(os.path.join(self.server.dir, os.path.basename(name)), "rb") as f:
            return f.read()

    def answer(self, path):
        """Sends one answer; False when the connection must end."""
        kind, _, name = path[1:].partition("/")
        if kind == "count":
            with lock:
                body = str(len(connections)).encode()
            self.send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
            return True
        if kind == "seen":
            with lock:
                body = last_head
            self.send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
            return True
        if kind == "silent":
            time.sleep(30)
            return False
        if kind == "reset":
            self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.request.close()
            return False
        if kind == "garbage":
            self.send(b"SSH-2.0-OpenSSH_9.2p1 Debian-2\r\nProtocol mismatch.\r\n")
            return False
        if kind == "head":
            # A header block of N bytes in all, then small.bin.
            data = self.body_of("small.bin")
            tail = b"\r\nContent-Length: %d\r\n\r\n" % len(data)
            pad = b"x" * max(0, int(name) - len(b"HTTP/1.1 200 OK\r\nX-Pad: ") - len(tail))
            self.send(b"HTTP/1.1 200 OK\r\nX-Pad: " + pad + tail + data)
            return True
        if kind in ("r301", "r302"):
            code = b"301 Moved Permanently" if kind == "r301" else b"302 Found"
            self.send(b"HTTP/1.1 " + code + b"\r\nLocation: /len/" + name.encode() + b"\r\nContent-Length: 0\r\n\r\n")
            return True
        try:
            data = self.body_of(name)
        except OSError:
            self.send(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
            return True
        if kind == "len":
            self.send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(data) + data)
            return True
        if kind == "lower":
            self.send(b"HTTP/1.1 200 OK\r\ncontent-type: application/octet-stream\r\ncontent-length: %d\r\n\r\n"
                      % len(data) + data)
            return True
        if kind == "closehdr":
            self.send(b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: %d\r\n\r\n" % len(data) + data)
            return False
        if kind == "close":
            self.send(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + data)
            self.request.shutdown(socket.SHUT_WR)
            return False
        if kind == "gzip":
            z = gzip.compress(data)
            self.send(b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: %d\r\n\r\n" % len(z) + z)
            return True
        if kind in ("chunked", "both", "bytewise", "gzipchunked"):
            if kind == "gzipchunked":
                data = gzip.compress(data)
            out = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
            if kind == "gzipchunked":
                out += b"Content-Encoding: gzip\r\n"
            if kind == "both":
                out += b"Content-Length: 17\r\n"
            out += b"\r\n"
            step = 7 if kind == "bytewise" else 1000
            for i in range(0, len(data), step):
                piece = data[i:i + step]
                out += b"%x\r\n" % len(piece) + piece + b"\r\n"
            out += b"0\r\n\r\n"
            if kind == "bytewise":
                self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                for i in range(len(out)):
                    self.send(out[i:i + 1])
                    time.sleep(0.0005)
            else:
                self.send(out)
            return True
        if kind == "slow":
            self.send(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(data))
            try:
                for i in range(0, len(data), 16384):
                    self.send(data[i:i + 16384])
                    time.sleep(0.05)
            except OSError:
                return False
            return True
        self.send(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        return True


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    d = sys.argv[1]
    make_files(d)
    srv = Server(("127.0.0.1", 0), Handler)
    srv.dir = d
    print("PORT %d" % srv.server_address[1], flush=True)
    # Stop when the test closes our stdin (or dies).
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    srv.serve_forever()


if __name__ == "__main__":
    main()
