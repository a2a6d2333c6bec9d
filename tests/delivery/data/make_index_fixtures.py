#!/usr/bin/env python3
"""Writes the RPD, MPT and MPQ fixtures of the delivery tests.

Each playlist is made from a small model; the model is also written as a '.expect' file
(one record per line), so a reader's result can be compared with what was meant. Every text
is also stored zlib- and gzip-compressed, as CDNs and peers deliver them.
Run from this folder: python3 make_index_fixtures.py
"""
import gzip
import zlib


def fmt_keyframes(kf):
    return ",".join(str(k) for k in kf) if kf else "-"


def rpd_texts(model, plain):
    lines, expect = [], []
    h = model["header"]
    head = "HEADER:VERSION=%d,TARGETDURATION=%d,SEQUENCE=%d,TS=%u,SH=%u" % (
        h["version"], h["target"], h["sequence"], h["ts"], h["sh"])
    if h["vod"]:
        head += ",TYPE=VOD"
    lines.append(head)
    expect.append("header %d %d %d %u %u %d" % (h["version"], h["target"], h["sequence"], h["sh"], h["ts"],
                                                1 if h["vod"] else 0))
    recs = []
    for t in model["tracks"]:
        if t["type"] == "video":
            recs.append("ID=%d,TYPE=video,CODECS=%s,BANDWIDTH=%u,RESOLUTION=%dx%d,FRAME-RATE=%u/%u;" % (
                t["id"], t["codecs"], t["bw"], t["w"], t["h"], t["num"], t["den"]))
            expect.append("track %d %d %u %s %d %d %d %d - 0 0" % (
                t["id"], 3 if plain else 2, t["bw"], t["codecs"], t["w"], t["h"], t["num"], t["den"]))
        else:
            recs.append("ID=%d,TYPE=audio,CODECS=%s,BANDWIDTH=%u,LANGUAGE=%s,CHANNELS=%d,SAMPLE-RATE=%u;" % (
                t["id"], t["codecs"], t["bw"], t["lang"], t["ch"], t["sr"]))
            expect.append("track %d %d %u %s 0 0 0 0 %s %d %u" % (
                t["id"], 3 if plain else 1, t["bw"], t["codecs"], t["lang"], t["ch"], t["sr"]))
    lines.append("TRACK-INF:" + "".join(recs))
    key_in_force = None
    for init in model["inits"]:
        if not plain:
            lines.append("INIT:URI=%s" % init["uri"])
            lines.append("INIT-INF:" + "".join("ID=%d,RANGE=%u-%u;" % (i, s, n) for i, s, n in init["ranges"]))
            expect.append("init %u %s" % (init["tsIdx"], init["uri"]))
            for i, s, n in init["ranges"]:
                expect.append("inf %d %u %u 0.000 0 -" % (i, s, n))
        first = True
        for seg in init["segments"]:
            key = seg.get("key")
            if key is not None:
                k = key
                lines.append("KEY:METHOD=%s,KEYID=%s,IV=%s,WV=%s" % (k["method"], k["kid"], k["iv"], k["wv_text"]))
                key_in_force = key
            own = key if key is not None else (key_in_force if (first and not plain) else None)
            first = False
            uri = "SEGMENT:URI=%s" % seg["uri"]
            if seg.get("x"):
                uri += ",X=%d" % seg["x"]
            lines.append(uri)
            infs = []
            for i, dur, s, n, st, kf in seg["infs"]:
                rec = "ID=%d,DURATION=%0.3f,RANGE=%u-%u,STARTTIME=%u" % (i, dur, s, n, st)
                if kf:
                    rec += ",KEYFRAME=" + "|".join(str(k) for k in kf)
                infs.append(rec + ";")
            lines.append("SEGMENT-INF:" + "".join(infs))
            if own is None:
                expect.append("segment %u %s %d - - - -" % (seg["tsIdx"], seg["uri"], seg.get("x", 0)))
            else:
                expect.append("segment %u %s %d %s %s %s %s" % (seg["tsIdx"], seg["uri"], seg.get("x", 0),
                                                                own["method"], own["kid"], own["iv"], own["wv"]))
            for i, dur, s, n, st, kf in seg["infs"]:
                expect.append("inf %d %u %u %0.3f %u %s" % (i, s, n, dur, st, fmt_keyframes(kf)))
    return "\n".join(lines) + "\n", "\n".join(expect) + "\n"


def drm_model(vod, inits, per_init, first_ts, sh):
    tracks = [
        {"id": 1, "type": "video", "codecs": "avc1.64001e", "bw": 1500000, "w": 1280, "h": 720, "num": 25, "den": 1},
        {"id": 2, "type": "audio", "codecs": "mp4a.40.2", "bw": 128000, "lang": "eng", "ch": 2, "sr": 48000},
    ]
    model = {"header": {"version": 3, "target": 4, "sequence": first_ts, "ts": 1766350000, "sh": sh, "vod": vod},
             "tracks": tracks, "inits": []}
    ts = first_ts
    for n in range(inits):
        vlen, alen = 800 + 10 * n, 600 + n
        init = {"uri": "live/init_%d.mp4" % ts, "tsIdx": ts, "ranges": [(1, 0, vlen), (2, vlen, alen)],
                "segments": []}
        ts += 1
        for s in range(per_init):
            v, a = 180000 + 997 * s + n, 32000 + 13 * s
            seg = {"uri": "live/seg_%d.m4s" % ts, "tsIdx": ts,
                   "infs": [(1, 4.0, 0, v, 90000 * 4 * (ts - first_ts), [0, 45000 + s]),
                            (2, 3.989 + s / 1000.0, v, a, 48000 * 4 * (ts - first_ts), [])]}
            if s == 0 and n % 2 == 0:
                kid = "%032x" % (0x1234 + n)
                seg["key"] = {"method": "SAMPLE-AES", "kid": kid, "iv": "%032x" % (0xabcd + n),
                              "wv_text": "AAAAW3Bzc2g%2BAAAA%3D", "wv": "AAAAW3Bzc2g+AAAA="}
            if s == 1 and n == 1:
                seg["x"] = 1
            init["segments"].append(seg)
            ts += 1
        model["inits"].append(init)
    return model


def plain_model(count, first_ts):
    model = {"header": {"version": 3, "target": 6, "sequence": first_ts, "ts": 1766350000, "sh": 7, "vod": True},
             "tracks": [{"id": 1, "type": "video", "codecs": "avc1.4d401f", "bw": 900000, "w": 640, "h": 360,
                         "num": 30000, "den": 1001}],
             "inits": [{"uri": "", "tsIdx": 0, "ranges": [], "segments": []}]}
    for s in range(count):
        ts = first_ts + s
        model["inits"][0]["segments"].append(
            {"uri": "vod/part_%d.ts" % ts, "tsIdx": ts,
             "infs": [(1, 6.006, 0, 1000000 + s, 540540 * s, [])], "x": 1 if s == 3 else 0})
    return model


def write(name, text):
    data = text.encode()
    open(name, "wb").write(data)
    open(name + ".zz", "wb").write(zlib.compress(data, 9))
    open(name + ".gz", "wb").write(gzip.compress(data, 9, mtime=0))


def main():
    text, expect = rpd_texts(drm_model(True, 3, 4, 0, 99), plain=False)
    write("vod_drm.rpd", text)
    open("vod_drm.rpd.expect", "w").write(expect)
    text, expect = rpd_texts(drm_model(False, 2, 3, 105230, 4242), plain=False)
    write("live_drm.rpd", text)
    open("live_drm.rpd.expect", "w").write(expect)
    text, expect = rpd_texts(plain_model(8, 1), plain=True)
    write("plain.rpd", text)
    open("plain.rpd.expect", "w").write(expect)

    # MPT: one file cut into 512 KiB slices.
    mpt = ("#EXTMPT\n#EXT-PROTOCOL:MPT1\n#EXT-X-VERSION:2\n#EXT-X-SIZE:0x12C4B5A3\n#EXT-X-SOURCE:cloud-a\n"
           "#EXT-X-EXTRA:k=v\n#EXT-X-SERVER-TRACKER:10.0.0.1:7000,10.0.0.2:7000\n#EXT-X-SERVER-PM:pm.example:80\n"
           "#EXT-X-MD5:0123456789abcdef0123456789abcdef\n#EXT-X-SHA1:0123456789abcdef0123456789abcdef01234567\n"
           "#EXT-X-ALIAS-URL:http://alias.example/v\n#EXT-X-CLOUD-INFO:sig=abc&t=1\n#EXTINF-HASH:ffff\n"
           "#EXTINF:524288,slice\nmovie.mp4\n")
    write("movie.mpt", mpt)
    size = 0x12C4B5A3
    open("movie.mpt.expect", "w").write(
        "protocol MPT1\nversion 2\nsize %d\nsource cloud-a\nextra k=v\n"
        "tracker 10.0.0.1:7000,10.0.0.2:7000\npm pm.example:80\nmd5 0123456789abcdef0123456789abcdef\n"
        "sha1 0123456789abcdef0123456789abcdef01234567\nalias http://alias.example/v\ncloud sig=abc&t=1\n"
        "slice 524288\nslices %d\nlast %d\n" % (size, (size + 524287) // 524288, size % 524288))

    # MPQ: an HLS-like list of TS files, each stored as blocks (URI lines).
    lines = ["#EXTM3U", "#EXT-PROTOCOL:MPQ1", "#EXT-X-VERSION:3", "#EXT-X-SIZE:123456789",
             "#EXT-X-TARGETDURATION:10", "#EXT-X-MEDIA-SEQUENCE:0", "#EXT-X-VIDEO-INF:BANDWIDTH=900000"]
    blocks = []
    sizes = [1500000, 1499000, 1502000, 800000]
    for t, size in enumerate(sizes):
        lines.append("#EXTINF:%0.3f,%d" % (10.0 if t < 3 else 5.5, size))
        for b in range((size + 524287) // 524288):
            name = "item/ts%d_%d" % (t, b)
            lines.append(name)
            blocks.append((name, t))
    lines.append("#EXT-X-ENDLIST")
    write("item.mpq", "\n".join(lines) + "\n")
    open("item.mpq.expect", "w").write("".join("block %s %d\n" % b for b in blocks) +
                                       "".join("ts %d %d %s\n" % (t, s, "10.000" if t < 3 else "5.500")
                                               for t, s in enumerate(sizes)))


if __name__ == "__main__":
    main()
