"""The fault table of the swarm script: its rows (a fault on the origin or on a viewer during
a run), what each viewer's play shows of the fault, whether what it played equals the
origin's files, and each row's goal.

A viewer's figures: segments played (repeated: handed over again); skipped (never handed
over between two it played of one numbering, lost ones left out); lost (skipped ones the
origin made while the viewers' source was away); recover-s (from the fault's end to its next segment, of the new numbering
after a stream restart); gap-s (the longest wait between two hand-overs from the fault on);
and, compared with the origin's file of the same name, cut (a prefix of it) and corrupt
(other bytes).
"""
import collections
import os
import re

# loss: percent of UDP lost; mode: what the tracker names; down/up: the origin's commands at
# the fault's start and end (up after the outage); kill: viewer 1 is killed at the start;
# follow: a stream restart the viewers follow ("back": numbering below the old, N: from N on).
Row = collections.namedtuple("Row", "name loss mode down up kill follow")

ROWS = collections.OrderedDict((r.name, r) for r in (
    Row("loss0", 0, "peer", None, None, False, None),
    Row("loss5", 5, "peer", None, None, False, None),
    Row("loss20", 20, "peer", None, None, False, None),
    Row("cdn_down", 0, "cdn", "cdn down", "cdn up", False, None),
    Row("server_peer", 0, "peer", "kill server_peer", "restart server_peer", False, None),
    Row("tracker", 0, "peer", "kill tracker", "restart tracker", False, None),
    Row("viewer_killed", 0, "peer", None, None, True, None),
    Row("from_1", 0, "peer", "cdn restart 1", None, False, "back"),
    Row("jump", 0, "peer", "cdn restart 7000", None, False, 7000),
    Row("new_stream", 0, "peer", "cdn restart 1 99", None, False, "back"),
))

# The origin's first segment number in a fault run: far above the index window, so that a
# restart from 1 is one.
START_NUMBER = 1000
# A number this far ahead of the one before starts a numbering of its own.
JUMP = 500

RECOVER_SECONDS = 3.0  # back within this of the source's return
FOLLOW_SECONDS = 15.0  # a restarted stream played within this
LOSS20_SKIPS = 0.02  # share of segments that may be skipped at 20% loss


def has_outage(row):
    return row.up is not None


def runs(numbers):
    """The played numbers cut where the numbering starts again (back, or far ahead)."""
    out = []
    for n in numbers:
        if not out or n < out[-1][-1] or n > out[-1][-1] + JUMP:
            out.append([n])
        elif n != out[-1][-1]:
            out[-1].append(n)
    return out


def source_away(row):
    """The fault takes the viewers' source away for its window (the tracker's absence does not)."""
    return row.down in ("cdn down", "kill server_peer")


def missing(numbers):
    """Numbers never handed over between two handed over of one numbering."""
    out = []
    for run in runs(numbers):
        have = set(run)
        out += [n for n in range(run[0], run[-1] + 1) if n not in have]
    return out


def play_figures(arrivals, begin, end, follow, lost_numbers=()):
    """skipped, lost, recover_s (-1: never), gap_s (-1: no fault) of one viewer's (time,
    number) hand-overs; begin and end: the fault's window (None: no fault); lost_numbers:
    those the origin made while the source was away, whose absence is the fault's."""
    gone = missing([n for _, n in arrivals])
    lost = sum(1 for n in gone if n in lost_numbers)
    recover = gap = -1.0
    if begin is not None:
        before = [n for t, n in arrivals if t < begin]
        first = min(before) if before else None
        for t, n in arrivals:
            if t < end:
                continue
            if follow == "back" and (first is None or n >= first):
                continue
            if isinstance(follow, int) and n < follow:
                continue
            recover = t - end
            break
        times = [begin] + [t for t, _ in arrivals if t >= begin]
        gap = max(b - a for a, b in zip(times, times[1:])) if len(times) > 1 else -1.0
    return {"skipped": len(gone) - lost, "lost": lost, "recover_s": round(recover, 1), "gap_s": round(gap, 1)}


def made_between(origin_dir, begin, end):
    """Numbers of the origin's segment files finished between the epoch times begin and end."""
    out = set()
    try:
        names = os.listdir(origin_dir)
    except OSError:
        return out
    for name in names:
        m = re.fullmatch(r"name_(\d+)\.ts", name)
        if not m:
            continue
        try:
            if begin <= os.path.getmtime(os.path.join(origin_dir, name)) <= end:
                out.add(int(m.group(1)))
        except OSError:
            pass
    return out


def verify(played_names, saved_dir, origin_dir):
    """identical, cut, corrupt or unverified (a file missing) per name of the segment files a
    viewer saved, each against the origin's file of its name."""
    out = {}
    for name in set(played_names):
        try:
            with open(os.path.join(saved_dir, name), "rb") as f:
                got = f.read()
            with open(os.path.join(origin_dir, name), "rb") as f:
                want = f.read()
        except OSError:
            out[name] = "unverified"
            continue
        out[name] = "identical" if got == want else "cut" if want.startswith(got) else "corrupt"
    return out


def misses(row, viewers):
    """Why the row missed its goal, one text per viewer that missed it (none: met). Every row
    asks for no cut and no corrupt segment; a killed viewer is left out."""
    out = []
    for v in viewers:
        if v.get("killed"):
            continue
        why = []
        if v["cut"] or v["corrupt"]:
            why.append("%d cut, %d corrupt" % (v["cut"], v["corrupt"]))
        if v["segments"] == 0:
            why.append("played nothing")
        elif row.name == "loss20":
            if v["skipped"] > LOSS20_SKIPS * (v["segments"] + v["skipped"]):
                why.append("%d skipped" % v["skipped"])
        elif row.follow is None and not has_outage(row):
            if v["skipped"]:
                why.append("%d skipped" % v["skipped"])
            if row.name in ("loss0", "loss5") and v["stalls"] > 0:
                why.append("%d stalls" % v["stalls"])
        if has_outage(row) and not 0 <= v["recover_s"] <= RECOVER_SECONDS:
            why.append("recovered after %s s" % v["recover_s"])
        if row.follow is not None and not 0 <= v["recover_s"] <= FOLLOW_SECONDS:
            why.append("followed after %s s" % v["recover_s"])
        if why:
            out.append("viewer %d: %s" % (v["viewer"], ", ".join(why)))
    return out
