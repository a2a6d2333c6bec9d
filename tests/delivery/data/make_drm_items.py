#!/usr/bin/env python3
"""Turns ffmpeg's DASH output (one video and one audio representation, SegmentTemplate with
a SegmentTimeline) into what the engine's DRM buffers are fed: transfer blocks that hold
every track's init or segment back to back, and the RPD texts that describe them.

Written from the RPD line forms, independently of the engine's reader.

usage: make_drm_items.py <dash dir> <mpd name> <out dir> <live base, 90 kHz ticks> <window>

Writes into <out dir>:
  init.blk, seg_<n>.blk          the transfer blocks (n from 1)
  vod.rpd                        the VOD item: INIT:URI=init_0.m4s, SEGMENT:URI=seg_<n>.m4s
  live_<k>.rpd                   live refresh k (k from 1): the last <window> segments up to k,
                                 named init_100.m4s and seg_<100 + n>.m4s, start times from <live base>
  tracks.txt                     "<track id> <representation id> <kind>" per track
"""
import os
import sys
import xml.etree.ElementTree as ET

NS = {"d": "urn:mpeg:dash:schema:mpd:2011"}


def timeline(template):
    """(start, duration) of every segment, in the template's timescale."""
    out = []
    t = 0
    for s in template.find("d:SegmentTimeline", NS).findall("d:S", NS):
        if "t" in s.attrib:
            t = int(s.attrib["t"])
        d = int(s.attrib["d"])
        for _ in range(int(s.attrib.get("r", "0")) + 1):
            out.append((t, d))
            t += d
    return out


def main():
    src, mpd_name, out, base, window = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
    os.makedirs(out, exist_ok=True)
    root = ET.parse(os.path.join(src, mpd_name)).getroot()
    tracks = []  # (track id, rep id, type, attributes, template, timeline)
    for aset in root.find("d:Period", NS).findall("d:AdaptationSet", NS):
        rep = aset.find("d:Representation", NS)
        tmpl = rep.find("d:SegmentTemplate", NS)
        kind = aset.attrib["contentType"]
        track_id = 1 if kind == "video" else 2
        tracks.append((track_id, rep.attrib["id"], kind, rep.attrib, aset.attrib, tmpl, timeline(tmpl)))
    tracks.sort()

    def track_inf():
        parts = []
        for tid, _, kind, rep, aset, _, _ in tracks:
            if kind == "video":
                rate = aset.get("frameRate", "25/1")
                parts.append("ID=%d,TYPE=video,CODECS=%s,BANDWIDTH=%s,RESOLUTION=%sx%s,FRAME-RATE=%s;"
                             % (tid, rep["codecs"], rep["bandwidth"], rep["width"], rep["height"], rate))
            else:
                parts.append("ID=%d,TYPE=audio,CODECS=%s,BANDWIDTH=%s,LANGUAGE=eng,CHANNELS=2,SAMPLE-RATE=%s;"
                             % (tid, rep["codecs"], rep["bandwidth"], rep.get("audioSamplingRate", "48000")))
        return "TRACK-INF:" + "".join(parts) + "\n"

    def media(tmpl, rep_id, number=None):
        name = tmpl.attrib["initialization" if number is None else "media"]
        name = name.replace("$RepresentationID$", rep_id)
        if number is not None:
            name = name.replace("$Number$", str(number))
        with open(os.path.join(src, name), "rb") as f:
            return f.read()

    def block(parts):
        data, ranges, at = b"", [], 0
        for tid, bytes_ in parts:
            ranges.append((tid, at, len(bytes_)))
            data += bytes_
            at += len(bytes_)
        return data, ranges

    init_data, init_ranges = block([(t[0], media(t[5], t[1])) for t in tracks])
    with open(os.path.join(out, "init.blk"), "wb") as f:
        f.write(init_data)
    init_inf = "INIT-INF:" + "".join("ID=%d,RANGE=%d-%d;" % r for r in init_ranges) + "\n"

    count = max(len(t[6]) for t in tracks)
    segments = []  # per segment number: [(track id, offset, length, start, duration, timescale)]
    for n in range(1, count + 1):
        parts = [(t[0], media(t[5], t[1], n)) for t in tracks if n <= len(t[6])]
        data, ranges = block(parts)
        with open(os.path.join(out, "seg_%d.blk" % n), "wb") as f:
            f.write(data)
        recs = []
        for tid, off, length in ranges:
            t = next(x for x in tracks if x[0] == tid)
            scale = int(t[5].attrib["timescale"])
            start, dur = t[6][n - 1]
            recs.append((tid, off, length, start, dur, scale))
        segments.append(recs)

    def seg_inf(recs, base90k):
        return "SEGMENT-INF:" + "".join(
            "ID=%d,DURATION=%0.3f,RANGE=%d-%d,STARTTIME=%d;" % (tid, dur / scale, off, length,
                                                               base90k + start * 90000 // scale)
            for tid, off, length, start, dur, scale in recs) + "\n"

    target = 2
    with open(os.path.join(out, "vod.rpd"), "w") as f:
        f.write("HEADER:VERSION=6,TARGETDURATION=%d,SEQUENCE=0,TS=1,SH=7,TYPE=vod\n" % target)
        f.write(track_inf())
        f.write("INIT:URI=init_0.m4s\n" + init_inf)
        for n, recs in enumerate(segments, 1):
            f.write("SEGMENT:URI=seg_%d.m4s\n" % n + seg_inf(recs, 0))
    for k in range(1, count + 1):
        first = max(1, k - window + 1)
        with open(os.path.join(out, "live_%d.rpd" % k), "w") as f:
            f.write("HEADER:VERSION=6,TARGETDURATION=%d,SEQUENCE=%d,TS=%d,SH=7\n" % (target, 100 + first, k))
            f.write(track_inf())
            f.write("INIT:URI=init_100.m4s\n" + init_inf)
            for n in range(first, k + 1):
                f.write("SEGMENT:URI=seg_%d.m4s\n" % (100 + n) + seg_inf(segments[n - 1], base))
    with open(os.path.join(out, "tracks.txt"), "w") as f:
        for t in tracks:
            f.write("%d %s %s\n" % (t[0], t[1], t[2]))
    print(count)


if __name__ == "__main__":
    main()
