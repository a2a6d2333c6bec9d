#!/usr/bin/env python3
"""Turns ffmpeg's fMP4 output with one video and one audio rendition into what the engine's
DRM buffers are fed: transfer blocks that hold every track's init or segment back to back,
and the RPD texts that describe them. The source is either a DASH manifest (SegmentTemplate
with a SegmentTimeline) or an HLS master playlist with fMP4 media playlists.

Written from the RPD line forms, independently of the engine's reader.

usage: make_drm_items.py <source dir> <x.mpd | master.m3u8> <out dir> <live base, 90 kHz ticks> <window>

Writes into <out dir>:
  init.blk, seg_<n>.blk          the transfer blocks (n from 1)
  vod.rpd                        the VOD item: INIT:URI=init_0.m4s, SEGMENT:URI=seg_<n>.m4s
  live_<k>.rpd                   live refresh k (k from 1): the last <window> segments up to k,
                                 named init_100.m4s and seg_<100 + n>.m4s, start times from <live base>
  files.txt                      "<track id> init <file>" and "<track id> <n> <file>": ffmpeg's file
                                 of each track's part of each block
"""
import os
import re
import sys
import xml.etree.ElementTree as ET

NS = {"d": "urn:mpeg:dash:schema:mpd:2011"}


class Track:
    def __init__(self, tid, kind):
        self.id, self.kind = tid, kind
        self.codecs, self.bandwidth = "", "0"
        self.width = self.height = "0"
        self.rate, self.sample_rate = "25/1", "48000"
        self.init = ""
        self.segments = []  # (file, start, duration, timescale)


def from_dash(src, name):
    root = ET.parse(os.path.join(src, name)).getroot()
    tracks = []
    for aset in root.find("d:Period", NS).findall("d:AdaptationSet", NS):
        rep = aset.find("d:Representation", NS)
        tmpl = rep.find("d:SegmentTemplate", NS)
        kind = aset.attrib["contentType"]
        t = Track(1 if kind == "video" else 2, kind)
        t.codecs, t.bandwidth = rep.attrib["codecs"], rep.attrib["bandwidth"]
        t.width, t.height = rep.attrib.get("width", "0"), rep.attrib.get("height", "0")
        t.rate = aset.attrib.get("frameRate", "25/1")
        t.sample_rate = rep.attrib.get("audioSamplingRate", "48000")
        rid = rep.attrib["id"]
        t.init = tmpl.attrib["initialization"].replace("$RepresentationID$", rid)
        scale = int(tmpl.attrib["timescale"])
        number, at = int(tmpl.attrib.get("startNumber", "1")), 0
        for s in tmpl.find("d:SegmentTimeline", NS).findall("d:S", NS):
            at = int(s.attrib.get("t", at))
            for _ in range(int(s.attrib.get("r", "0")) + 1):
                media = tmpl.attrib["media"].replace("$RepresentationID$", rid).replace("$Number$", str(number))
                t.segments.append((media, at, int(s.attrib["d"]), scale))
                at += int(s.attrib["d"])
                number += 1
        tracks.append(t)
    return tracks


def attrs(line):
    return dict(re.findall(r'([A-Z-]+)=("[^"]*"|[^,]*)', line))


def from_hls(src, name):
    tracks, audio = [], None
    with open(os.path.join(src, name)) as f:
        lines = [l.strip() for l in f]
    for i, line in enumerate(lines):
        if line.startswith("#EXT-X-MEDIA:") and "TYPE=AUDIO" in line:
            audio = attrs(line)["URI"].strip('"')
        if line.startswith("#EXT-X-STREAM-INF:") and "RESOLUTION" in line:
            a = attrs(line)
            t = Track(1, "video")
            t.codecs = a["CODECS"].strip('"').split(",")[0]
            t.bandwidth = a["BANDWIDTH"]
            t.width, t.height = a["RESOLUTION"].split("x")
            tracks.append((t, lines[i + 1]))
    a = Track(2, "audio")
    for line in lines:
        if line.startswith("#EXT-X-STREAM-INF:") and "RESOLUTION" not in line:
            v = attrs(line)
            a.codecs, a.bandwidth = v["CODECS"].strip('"'), v["BANDWIDTH"]
    tracks.append((a, audio))
    out = []
    for t, media in tracks:
        with open(os.path.join(src, media)) as f:
            at, duration = 0, 0
            for line in (l.strip() for l in f):
                if line.startswith("#EXT-X-MAP:"):
                    t.init = attrs(line)["URI"].strip('"')
                elif line.startswith("#EXTINF:"):
                    duration = round(float(line[8:].split(",")[0]) * 90000)
                elif line and not line.startswith("#"):
                    t.segments.append((line, at, duration, 90000))
                    at += duration
        out.append(t)
    return out


def main():
    src, name, out, base, window = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
    os.makedirs(out, exist_ok=True)
    tracks = from_dash(src, name) if name.endswith(".mpd") else from_hls(src, name)
    tracks.sort(key=lambda t: t.id)
    files = []

    def read(path):
        with open(os.path.join(src, path), "rb") as f:
            return f.read()

    def block(parts):
        data, ranges = b"", []
        for tid, bytes_ in parts:
            ranges.append((tid, len(data), len(bytes_)))
            data += bytes_
        return data, ranges

    track_inf = "TRACK-INF:" + "".join(
        ("ID=%d,TYPE=video,CODECS=%s,BANDWIDTH=%s,RESOLUTION=%sx%s,FRAME-RATE=%s;"
         % (t.id, t.codecs, t.bandwidth, t.width, t.height, t.rate)) if t.kind == "video" else
        ("ID=%d,TYPE=audio,CODECS=%s,BANDWIDTH=%s,LANGUAGE=eng,CHANNELS=2,SAMPLE-RATE=%s;"
         % (t.id, t.codecs, t.bandwidth, t.sample_rate)) for t in tracks) + "\n"
    init_data, init_ranges = block([(t.id, read(t.init)) for t in tracks])
    with open(os.path.join(out, "init.blk"), "wb") as f:
        f.write(init_data)
    for t in tracks:
        files.append("%d init %s" % (t.id, os.path.join(src, t.init)))
    init_inf = "INIT-INF:" + "".join("ID=%d,RANGE=%d-%d;" % r for r in init_ranges) + "\n"

    count = max(len(t.segments) for t in tracks)
    segments = []  # per segment number: [(track id, offset, length, start, duration, timescale)]
    for n in range(1, count + 1):
        present = [t for t in tracks if n <= len(t.segments)]
        data, ranges = block([(t.id, read(t.segments[n - 1][0])) for t in present])
        with open(os.path.join(out, "seg_%d.blk" % n), "wb") as f:
            f.write(data)
        recs = []
        for (tid, off, length), t in zip(ranges, present):
            _, start, dur, scale = t.segments[n - 1]
            recs.append((tid, off, length, start, dur, scale))
            files.append("%d %d %s" % (tid, n, os.path.join(src, t.segments[n - 1][0])))
        segments.append(recs)

    def seg_inf(recs, base90k):
        return "SEGMENT-INF:" + "".join(
            "ID=%d,DURATION=%0.3f,RANGE=%d-%d,STARTTIME=%d;" % (tid, dur / scale, off, length,
                                                               base90k + start * 90000 // scale)
            for tid, off, length, start, dur, scale in recs) + "\n"

    target = 2
    with open(os.path.join(out, "vod.rpd"), "w") as f:
        f.write("HEADER:VERSION=6,TARGETDURATION=%d,SEQUENCE=0,TS=1,SH=7,TYPE=vod\n" % target)
        f.write(track_inf)
        f.write("INIT:URI=init_0.m4s\n" + init_inf)
        for n, recs in enumerate(segments, 1):
            f.write("SEGMENT:URI=seg_%d.m4s\n" % n + seg_inf(recs, 0))
    for k in range(1, count + 1):
        first = max(1, k - window + 1)
        with open(os.path.join(out, "live_%d.rpd" % k), "w") as f:
            f.write("HEADER:VERSION=6,TARGETDURATION=%d,SEQUENCE=%d,TS=%d,SH=7\n" % (target, 100 + first, k))
            f.write(track_inf)
            f.write("INIT:URI=init_100.m4s\n" + init_inf)
            for n in range(first, k + 1):
                f.write("SEGMENT:URI=seg_%d.m4s\n" % (100 + n) + seg_inf(segments[n - 1], base))
    with open(os.path.join(out, "files.txt"), "w") as f:
        f.write("\n".join(files) + "\n")
    print(count)


if __name__ == "__main__":
    main()
