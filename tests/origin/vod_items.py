#!/usr/bin/env python3
"""VOD items for the loopback origin, cut from ffmpeg's output into the blocks and the index a
CDN serves for them: an MP4 cut into an MPT item, an HLS cut into an MPQ item, the same HLS
(or a live channel's kept segments, for a catch-up item) as a plain RPD item, and ffmpeg's
DASH as a DRM RPD item. Each item goes into one directory (nginx serves it as
<root>/vod/<hash>/), its blocks under the names its index lists, its index beside them.

Written from the index line forms, independently of the engine's readers. Used as a module
(make_item) or from the command line; see README.md in this folder.
"""
import argparse
import glob
import json
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DRM_MAKER = os.path.join(HERE, "..", "delivery", "data", "make_drm_items.py")

SOURCE = "-f lavfi -i testsrc2=s=320x240:r=25 -f lavfi -i sine=f=440:r=48000"
CODECS = "-c:v libx264 -preset veryfast -g 50 -keyint_min 50 -sc_threshold 0 -c:a aac -b:a 64k"
# kind: index file name, solution type (1 MPT, 2 MPQ, 6 plain RPD, 7/8 DRM RPD)
KINDS = {"mpt": ("index.mpt", 1), "mpq": ("index.mpq", 2), "rpd": ("index.rpd", 6), "drm": ("index.rpd", 7)}


class ItemError(Exception):
    pass


def run(cmd, cwd=None):
    r = subprocess.run(cmd, shell=True, cwd=cwd, capture_output=True, text=True)
    if r.returncode != 0:
        raise ItemError("%s failed: %s" % (cmd.split()[0], (r.stderr or r.stdout).strip()[-400:]))
    return r.stdout


def need(tool):
    if shutil.which(tool) is None:
        raise ItemError("%s is missing (install it)" % tool)


def ffmpeg(args, cwd):
    need("ffmpeg")
    run("timeout 300 ffmpeg -v error -nostdin -y %s %s 2>&1" % (SOURCE, args), cwd=cwd)


def duration_of(path):
    need("ffprobe")
    out = run("ffprobe -v error -show_entries format=duration -of csv=p=0 '%s'" % path)
    return float(out.strip() or 0)


def cut(data, size):
    return [data[i:i + size] for i in range(0, len(data), size)] or [b""]


def write(path, data):
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)


def hls_segments(index_path):
    """(file, seconds) of a VOD HLS media playlist."""
    segs, seconds = [], 0.0
    with open(index_path) as f:
        for line in (l.strip() for l in f):
            if line.startswith("#EXTINF:"):
                seconds = float(line[8:].split(",")[0])
            elif line and not line.startswith("#"):
                segs.append((os.path.join(os.path.dirname(index_path), line), seconds))
    return segs


def make_hls(work, seconds, rate="900k"):
    src = os.path.join(work, "hls")
    os.makedirs(src, exist_ok=True)
    ffmpeg("-t %d %s -b:v %s -maxrate %s -bufsize %s -f hls -hls_time 2 -hls_playlist_type vod "
           "-hls_segment_filename 'chan_%%d.ts' index.m3u8" % (seconds, CODECS, rate, rate, rate), src)
    return hls_segments(os.path.join(src, "index.m3u8"))


def item_mpt(out, work, seconds, block):
    mp4 = os.path.join(work, "item.mp4")
    ffmpeg("-t %d %s -b:v 600k -maxrate 600k -bufsize 600k -movflags +faststart item.mp4" % (seconds, CODECS), work)
    data = open(mp4, "rb").read()
    names = []
    for n, part in enumerate(cut(data, block)):
        names.append("slice_%04d" % n)
        write(os.path.join(out, names[-1]), part)
    index = "#EXTMPT\n#EXT-X-SIZE:%d\n#EXTINF:%d\n%s\n" % (len(data), block, "\n".join(names))
    return index, {"source": mp4, "size": len(data), "blocks": len(names), "block_size": block,
                   "duration": duration_of(mp4)}


def item_mpq(out, work, seconds, block):
    # Segments of more than one block.
    segs = make_hls(work, seconds, "2500k")
    lines = ["#EXTM3U", "#EXT-PROTOCOL:MPQ1", "#EXT-X-VERSION:3", "#EXT-X-TARGETDURATION:3"]
    blocks, first = 0, []
    for path, secs in segs:
        data = open(path, "rb").read()
        base = os.path.splitext(os.path.basename(path))[0]
        lines.append("#EXTINF:%0.3f,%d" % (secs, len(data)))
        first.append(blocks)
        for b, part in enumerate(cut(data, block)):
            name = base if b == 0 else "%s_%d" % (base, b)
            write(os.path.join(out, name), part)
            lines.append(name)
            blocks += 1
    lines.append("#EXT-X-ENDLIST")
    return "\n".join(lines) + "\n", {"source": os.path.join(work, "hls", "index.m3u8"), "blocks": blocks,
                                     "block_size": block, "first_blocks": first,
                                     "segments": [p for p, _ in segs], "duration": sum(s for _, s in segs)}


def rpd_of(segs, out):
    """A plain RPD item of TS segments, one block each, under their own names."""
    lines = ["HEADER:VERSION=3,TARGETDURATION=3,SEQUENCE=0,TS=1,TYPE=vod", "TRACK-INF:ID=1,TYPE=video;"]
    for path, secs in segs:
        data = open(path, "rb").read()
        name = os.path.basename(path)
        write(os.path.join(out, name), data)
        lines.append("SEGMENT:URI=%s" % name)
        lines.append("SEGMENT-INF:ID=1,DURATION=%0.3f,RANGE=0-%d;" % (secs, len(data)))
    return "\n".join(lines) + "\n"


def item_rpd(out, work, seconds, segments_dir):
    if segments_dir:
        # A live channel's kept segments (name_N.ts): a catch-up item of its past.
        files = [f for f in glob.glob(os.path.join(segments_dir, "*.ts")) if re.search(r"/[^/.]+_\d+\.ts$", f)]
        files.sort(key=lambda p: int(re.findall(r"(\d+)\.ts$", p)[0]))
        files = files[:-1]  # the newest may still grow
        if not files:
            raise ItemError("no segments in %s" % segments_dir)
        segs = [(f, duration_of(f)) for f in files]
        # What players compare the item with: a VOD playlist of the same segments.
        source = os.path.join(work, "source.m3u8")
        write(source, "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:%d\n#EXT-X-PLAYLIST-TYPE:VOD\n%s"
              "#EXT-X-ENDLIST\n" % (int(max(s for _, s in segs)) + 1,
                                   "".join("#EXTINF:%0.3f,\n%s\n" % (s, f) for f, s in segs)))
    else:
        segs = make_hls(work, seconds)
        source = os.path.join(work, "hls", "index.m3u8")
    index = rpd_of(segs, out)
    return index, {"source": source, "blocks": len(segs),
                   "block_size": 0, "segments": [p for p, _ in segs], "duration": sum(s for _, s in segs)}


def item_drm(out, work, seconds):
    src = os.path.join(work, "dash")
    os.makedirs(src, exist_ok=True)
    ffmpeg("-t %d %s -f dash -seg_duration 2 -use_template 1 -use_timeline 1 "
           "-adaptation_sets 'id=0,streams=v id=1,streams=a' -init_seg_name 'init_$RepresentationID$.m4s' "
           "-media_seg_name 'seg_$RepresentationID$_$Number$.m4s' x.mpd" % (seconds, CODECS), src)
    made = os.path.join(work, "drm")
    count = int(run("python3 '%s' '%s' x.mpd '%s' 0 6" % (DRM_MAKER, src, made)).strip())
    # The transfer blocks keep ffmpeg's ".m4s" names, as the index the maker wrote names them.
    shutil.copyfile(os.path.join(made, "init.blk"), os.path.join(out, "init_0.m4s"))
    for n in range(1, count + 1):
        shutil.copyfile(os.path.join(made, "seg_%d.blk" % n), os.path.join(out, "seg_%d.m4s" % n))
    index = open(os.path.join(made, "vod.rpd")).read()
    return index, {"source": os.path.join(src, "x.mpd"), "blocks": count + 1, "block_size": 0,
                   "duration": duration_of(os.path.join(src, "x.mpd"))}


def make_item(kind, out, work, seconds=8, block=524288, segments_dir=None):
    """Makes an item of `kind` into `out` (ffmpeg's files in `work`); returns its description:
    kind, solution, index (the index file's name in `out`), blocks, block_size, duration (s),
    source (what the item was cut from) and, by kind, size, segments, first_blocks."""
    if kind not in KINDS:
        raise ItemError("unknown kind %s (one of %s)" % (kind, ", ".join(sorted(KINDS))))
    out, work = os.path.abspath(out), os.path.abspath(work)
    os.makedirs(out, exist_ok=True)
    os.makedirs(work, exist_ok=True)
    if kind == "mpt":
        index, info = item_mpt(out, work, seconds, block)
    elif kind == "mpq":
        index, info = item_mpq(out, work, seconds, block)
    elif kind == "rpd":
        index, info = item_rpd(out, work, seconds, segments_dir)
    else:
        index, info = item_drm(out, work, seconds)
    name, solution = KINDS[kind]
    write(os.path.join(out, name), index)
    info.update({"kind": kind, "solution": solution, "index": name, "dir": out})
    return info


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--kind", required=True, choices=sorted(KINDS))
    ap.add_argument("--out", required=True, help="the item's directory (blocks and index)")
    ap.add_argument("--work", required=True, help="where ffmpeg's files go")
    ap.add_argument("--seconds", type=int, default=8)
    ap.add_argument("--block", type=int, default=524288, help="block size of MPT and MPQ items")
    ap.add_argument("--segments", help="rpd: a live channel's segment folder instead of a new HLS")
    ap.add_argument("--lines", action="store_true", help="key=value lines (lists joined by commas), not JSON")
    a = ap.parse_args()
    try:
        info = make_item(a.kind, a.out, a.work, a.seconds, a.block, a.segments)
    except ItemError as e:
        sys.exit("vod_items: %s" % e)
    if a.lines:
        for k in sorted(info):
            v = info[k]
            print("%s=%s" % (k, ",".join(map(str, v)) if isinstance(v, list) else v))
    else:
        print(json.dumps(info, sort_keys=True))


if __name__ == "__main__":
    main()
