"""What the loopback origin's logs say each viewer took: segment bytes nginx sent (its access
log) and piece bytes the server-peer stand-in sent (its log). The demo and the swarm script
share it; each names its viewers by a key drawn from the log line.
"""
import collections
import re

# One segment's bytes sent to one viewer: its address, the segment number, the bytes, and
# the request line (CDN) or the viewer's connect id (server peer).
Sent = collections.namedtuple("Sent", "ip segment bytes detail")

SEGMENT = re.compile(r"name_(\d+)\.ts")


def words(line):
    """The key=value words of a line."""
    out = {}
    for w in line.split():
        k, sep, v = w.partition("=")
        if sep:
            out[k] = v
    return out


def segment_number(text):
    m = SEGMENT.search(text)
    return int(m.group(1)) if m else -1


def cdn_segments(access_log):
    """A Sent for each segment nginx served (detail: the request line, token included)."""
    out = []
    try:
        with open(access_log) as f:
            for line in f:
                # <epoch> <connection> "<request line>" <status> <body bytes> <client address>
                head, q, rest = line.rpartition('"')
                if not q:
                    continue
                parts = rest.split()
                if len(parts) != 3 or not parts[0].startswith("2"):
                    continue
                n = segment_number(head)
                if n < 0:
                    continue
                try:
                    out.append(Sent(parts[2], n, int(parts[1]), head))
                except ValueError:
                    pass
    except OSError:
        pass
    return out


def server_peer_sends(log, detail="cid"):
    """A Sent for each send task the server peer ended (detail: the client's connect id, or
    the word named, e.g. "kind", why the client asked there):
    "out ... to=ip:port type=24577 cid=N ts=N ... bytes=N kind=N"."""
    out = []
    try:
        with open(log) as f:
            for line in f:
                if not line.startswith("out ") or "type=24577" not in line:
                    continue
                w = words(line)
                if "bytes" not in w or "to" not in w:
                    continue
                try:
                    out.append(Sent(w["to"].rpartition(":")[0], int(w.get("ts", "-1")), int(w["bytes"]),
                                    int(w.get(detail, "0"))))
                except ValueError:
                    pass
    except OSError:
        pass
    return out


def tally(items, key, since=-1, until=None):
    """Bytes per key(item) over the items of segments `since` to `until`; a key of None is left out."""
    out = {}
    for item in items:
        k = key(item)
        if k is None or item.segment < since or (until is not None and item.segment > until):
            continue
        out[k] = out.get(k, 0) + item.bytes
    return out
