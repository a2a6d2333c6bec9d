"""One live viewer process (demo/live_viewer) and what it reports, for the demo and the swarm
script. Its standard input is a pipe: "quit" on it, or its end, stops the viewer.
"""
import os
import subprocess
import threading

from origin_logs import segment_number, words


class ViewerProc:
    def __init__(self, name, binary, work, init, start, seconds, prefix=(), extra=()):
        self.name = name
        self.work = work
        cmd = list(prefix) + [binary, "--work", work, "--init", init, "--start", start, "--seconds", str(seconds)]
        cmd += list(extra)
        self.err = open(os.path.join(work, "stderr.log"), "w")
        self.log = open(os.path.join(work, "viewer.log"), "w")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err, text=True,
                                     env=dict(os.environ, QZ_LOG_QUIET="1"))
        self.ready = None
        self.summary = {}
        self.events = []
        self.segments = []  # (t ms, segment number, bytes) in play order
        self.misses = 0  # segment requests that did not come whole
        self.got_ready = threading.Event()
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for line in self.proc.stdout:
            self.log.write(line)
            kind, _, rest = line.strip().partition(" ")
            w = words(rest)
            if kind == "ready":
                self.ready = w
                self.got_ready.set()
            elif kind == "summary":
                self.summary = w
            elif kind == "event":
                self.events.append(w)
            elif kind == "miss":
                self.misses += 1
            elif kind == "segment":
                try:
                    self.segments.append((int(w["t"]), segment_number(w["name"]), int(w["bytes"])))
                except (KeyError, ValueError):
                    pass
        self.log.close()
        self.got_ready.set()

    def running(self):
        return self.proc.poll() is None

    def played(self, since=-1, until=None):
        """Bytes of the segments it played numbered `since` to `until`."""
        return sum(b for _, n, b in self.segments if n >= since and (until is None or n <= until))

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
            except (BrokenPipeError, OSError):
                pass
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(5)
        self.err.close()
