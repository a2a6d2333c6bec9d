"""One live viewer process (demo/live_viewer) and what it reports, for the demo and the swarm
script. Its standard input is a pipe: "quit" on it, or its end, stops the viewer.
"""
import os
import shutil
import signal
import subprocess
import threading
import time

from origin_logs import segment_number, words


class ViewerProc:
    def __init__(self, name, binary, work, init, start, seconds, prefix=(), extra=(), command=None):
        self.name = name
        self.work = work
        cmd = command or (list(prefix) + [binary, "--work", work, "--init", init, "--start", start, "--seconds",
                                          str(seconds)] + list(extra))
        self.err = open(os.path.join(work, "stderr.log"), "w")
        self.log = open(os.path.join(work, "viewer.log"), "w")
        # A session of its own: kill() takes down all it runs (a JVM under its launcher too).
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err, text=True,
                                     env=dict(os.environ, QZ_LOG_QUIET="1"), start_new_session=True)
        self.ready = None
        self.summary = {}
        self.events = []
        self.restarts = []  # the channel or the player started again, as the host does on 4097, 4099, 4100
        self.segments = []  # (t ms, segment number, bytes) in play order
        self.arrivals = []  # (time.monotonic() when its line came, segment number) in play order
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
            elif kind == "restart":
                self.restarts.append(w)
            elif kind == "miss":
                self.misses += 1
            elif kind == "segment":
                try:
                    self.segments.append((int(w["t"]), segment_number(w["name"]), int(w["bytes"])))
                    self.arrivals.append((time.monotonic(), self.segments[-1][1]))
                except (KeyError, ValueError):
                    pass
        self.log.close()
        self.got_ready.set()

    def running(self):
        return self.proc.poll() is None

    def played(self, since=-1, until=None):
        """Bytes of the segments it played numbered `since` to `until`."""
        return sum(b for _, n, b in self.segments if n >= since and (until is None or n <= until))

    def kill(self):
        """Gone at once, as a host that crashed (no quit, no logout)."""
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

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


def jvm_host(build):
    """(library folder, library name, class path) of a Java host in `build`: the JNI test
    host and the test suite's classes in a build with the tests, else the shipped
    libqelengine.so with the classes scripts/demo compiles into <build>/demo/java."""
    jdir = os.path.join(build, "tests", "java")
    if os.path.exists(os.path.join(jdir, "libqz_jni_testhost.so")):
        return jdir, "qz_jni_testhost", ":".join(os.path.join(jdir, "classes", c) for c in ("core", "rsa", "android"))
    classes = os.path.join(build, "demo", "java")
    if os.path.exists(os.path.join(build, "libqelengine.so")) and os.path.isdir(classes):
        return build, "qelengine", classes
    return None


class JvmViewerProc(ViewerProc):
    """A viewer that is a Java host: the JNI test suite's live node in a JVM of its own
    (tests/java), whose RsaHelper unlocks the tracker's signed tokens, which an engine needs
    before it says Hello to common peers. It starts the channel again on 4097 and 4099, as
    an application does, reports each segment it was handed whole (with stalls counted as a
    player of 1 s segments would see them) and writes them into its folder at its end."""

    def __init__(self, name, build, work, init, start, seconds, prefix=()):
        java = shutil.which("java")
        if java is None:
            raise RuntimeError("java is missing (scripts/setup installs it)")
        host = jvm_host(build)
        if host is None:
            raise RuntimeError("%s has no Java host (a build with the tests, or scripts/demo's)" % build)
        libdir, lib, classes = host
        self.out = os.path.join(work, "segments")
        os.makedirs(self.out, exist_ok=True)
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        cmd = list(prefix) + [os.path.join(root, "tests", "java", "run_jvm.sh"), java, libdir, lib,
                              classes, "", "livenode", "-Dqel.init=" + init, "-Dqel.start=" + start,
                              "-Dqel.out=" + self.out, "-Dqel.seconds=%d" % int(seconds)]
        self.seconds = seconds
        self.cpu = 0
        self.started = time.monotonic()
        ViewerProc.__init__(self, name, None, work, init, start, seconds, command=cmd)

    def reap(self, block):
        """Reaped here, not by Popen, for its CPU time (the JVM's and the engine's together)."""
        if self.proc.returncode is not None:
            return True
        try:
            pid, status, ru = os.wait4(self.proc.pid, 0 if block else os.WNOHANG)
        except ChildProcessError:
            self.proc.returncode = -1
            return True
        if pid == 0:
            return False
        self.proc.returncode = os.waitstatus_to_exitcode(status)
        self.cpu = int((ru.ru_utime + ru.ru_stime) * 1000)
        return True

    def running(self):
        return not self.reap(False)

    def stop(self):
        deadline = self.started + max(5, self.seconds + 30)
        while not self.reap(False):
            if time.monotonic() >= deadline:
                self.proc.kill()
                self.reap(True)
                break
            time.sleep(0.2)
        self.reader.join(5)
        self.err.close()
        # What it was handed, in segment order.
        names = sorted((segment_number(n), n) for n in os.listdir(self.out) if segment_number(n) >= 0)
        times = {num: t for t, num, _ in self.segments}
        self.segments = [(times.get(num, 0), num, os.path.getsize(os.path.join(self.out, n))) for num, n in names]
        ran = int((time.monotonic() - self.started) * 1000)
        self.summary = dict({"stalls": "-1", "stall_ms": "-1", "first_segment_ms": "-1"}, **self.summary)
        self.summary.update(segments=str(len(self.segments)), cpu_ms=str(self.cpu), run_ms=str(ran))
