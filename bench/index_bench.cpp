// Parse rates of the index readers and the TS analyser. The TS file (about 100 MB, made by
// ffmpeg into the build tree when missing) is also given to `ffprobe -show_packets` in the
// same run, for comparison.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "delivery/playlist.h"
#include "delivery/rpd_playlist.h"
#include "delivery/ts_parser_tools.h"
#include "delivery/vod_mpq_ts_block_map.h"

namespace {

std::string hls_text(int segments) {
  std::string t = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:1000\n"
                  "#EXT-X-PROGRAM-DATE-TIME:2026-12-21T22:21:19.971+0000\n";
  for (int i = 0; i < segments; ++i)
    t += "#EXTINF:3.840,\nhttp://cdn.example.com/live/channel-01/stream_" + std::to_string(1000 + i) + ".ts\n";
  return t + "#EXT-X-ENDLIST\n";
}

// One counter numbers init and segment files alike: rpd_text(1, 6) gives init_1 and then seg_2 to
// seg_7. BM_RpdLiveRefreshMerge relies on this numbering.
std::string rpd_text(int inits, int perInit) {
  std::string t = "HEADER:VERSION=3,TARGETDURATION=4,SEQUENCE=1,TS=1766350000,SH=9,TYPE=vod\n"
                  "TRACK-INF:ID=1,TYPE=video,CODECS=avc1.64001f,BANDWIDTH=3000000,RESOLUTION=1280x720,FRAME-RATE=25/1;"
                  "ID=2,TYPE=audio,CODECS=mp4a.40.2,BANDWIDTH=128000,LANGUAGE=eng,CHANNELS=2,SAMPLE-RATE=48000;\n";
  int ts = 1;
  for (int i = 0; i < inits; ++i) {
    // The pairs read as offset and length: the second track's 812-640 begins where the first
    // track's 0-812 ends, and its 640 is smaller than its offset.
    t += "INIT:URI=vod/item/init_" + std::to_string(ts++) + ".mp4\nINIT-INF:ID=1,RANGE=0-812;ID=2,RANGE=812-640;\n";
    t += "KEY:METHOD=SAMPLE-AES,KEYID=00000000000000000000000000001234,IV=0000000000000000000000000000abcd,WV=AAAA\n";
    for (int s = 0; s < perInit; ++s, ++ts) {
      // Start times step by 360000 for four seconds of video, which is 90,000 units a second, and
      // by 192000 for audio, which is the 48,000 sample rate. As the counter also moves on at an
      // init, the times leave a four-second gap there.
      t += "SEGMENT:URI=vod/item/seg_" + std::to_string(ts) + ".m4s\nSEGMENT-INF:ID=1,DURATION=4.000,RANGE=0-" +
           std::to_string(1500000 + s) + ",STARTTIME=" + std::to_string(360000ull * ts) + ",KEYFRAME=0|50;ID=2,DURATION=3.989,RANGE=" +
           std::to_string(1500000 + s) + "-64000,STARTTIME=" + std::to_string(192000ull * ts) + ";\n";
    }
  }
  return t;
}

void BM_HlsPlaylist2000(benchmark::State& state) {
  const std::string text = hls_text(2000);
  for (auto _ : state) {
    Playlist p;
    // The element count is checked inside the loop, so a reader that stops early is reported as an
    // error and not as a fast parse.
    if (!p.parse(text.c_str(), unsigned(text.size())) || p.elements.count != 2000) state.SkipWithError("parse");
    benchmark::DoNotOptimize(p.elements.back());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.SetItemsProcessed(int64_t(state.iterations()));  // playlists
  state.counters["bytes"] = double(text.size());
}
BENCHMARK(BM_HlsPlaylist2000);

void BM_RpdVodPlaylist(benchmark::State& state) {
  const std::string text = rpd_text(60, 60);  // 3,600 segments, two tracks each
  for (auto _ : state) {
    // The playlist is built and destroyed inside the loop, so the time includes freeing its 3,600
    // segments.
    RPDPlaylist p(RPDPlaylistBase::kKindDrm);
    p.parse(text.c_str(), int(text.size()));
    if (p.getTotalSegmentNum() != 3600) state.SkipWithError("parse");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.counters["bytes"] = double(text.size());
}
BENCHMARK(BM_RpdVodPlaylist);

// A text of 40,000 SEGMENT lines before any INIT line (640 KB): each is dropped, and the
// reader logs the first one only.
void BM_RpdSegmentsBeforeInit(benchmark::State& state) {
  std::string text = "HEADER:VERSION=3,SEQUENCE=1\n";
  for (int i = 0; i < 40000; ++i) text += "SEGMENT:URI=seg_" + std::to_string(i) + ".m4s\n";
  for (auto _ : state) {
    RPDPlaylist p(RPDPlaylistBase::kKindDrm);
    p.parse(text.c_str(), int(text.size()));
    // A total of zero confirms that the lines were dropped; otherwise the run would be timing
    // another path.
    if (p.getTotalSegmentNum() != 0) state.SkipWithError("parse");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.counters["bytes"] = double(text.size());
}
BENCHMARK(BM_RpdSegmentsBeforeInit)->Unit(benchmark::kMillisecond);

void BM_RpdLiveRefreshMerge(benchmark::State& state) {
  RPDPlaylist kept(RPDPlaylistBase::kKindDrm);
  std::string first = rpd_text(1, 6);
  kept.parse(first.c_str(), 0);
  // The text from rpd_text says TYPE=vod, so the flag is cleared by hand before this playlist
  // takes part in live merges.
  kept.isVod = 0;
  // The kept list starts with seg_2 to seg_7, so the first refresh lists seg_3 to seg_8: five
  // known segments and one new. Each later round moves both ends on by one, which keeps one new
  // segment per merge.
  int next = 8;
  for (auto _ : state) {
    // Building the text and parsing it are timed along with the merge, so this is the cost of a
    // whole refresh; BM_RpdMergeWholeRefresh times the merge alone.
    std::string t = "HEADER:VERSION=3,TARGETDURATION=4,SEQUENCE=1,TS=1,SH=9\n"
                    "TRACK-INF:ID=1,TYPE=video;ID=2,TYPE=audio;\nINIT:URI=vod/item/init_1.mp4\n";
    for (int s = next - 5; s <= next; ++s)
      t += "SEGMENT:URI=vod/item/seg_" + std::to_string(s) + ".m4s\nSEGMENT-INF:ID=1,DURATION=4,RANGE=0-9;ID=2,DURATION=4,RANGE=9-9;\n";
    RPDPlaylist src(RPDPlaylistBase::kKindDrm);
    src.parse(t.c_str(), int(t.size()));
    unsigned char changed = 0;
    kept.merge(&src, changed, 0);
    ++next;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));  // refreshes
}
BENCHMARK(BM_RpdLiveRefreshMerge);

// Costs that must grow with the index, not with its square: the MPQ rewrite with its block
// records, and a live merge of a refresh that lists every segment. Each runs at 2,000 and
// 20,000 segments; the "ratio" counters of the scaling runs say how much the tenfold index
// costs (about 10 when linear, about 100 when quadratic).
std::string mpq_text(int segments) {
  std::string t = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n";
  for (int i = 0; i < segments; ++i) {
    t += "#EXTINF:4.000," + std::to_string(1500000 + i) + "\n";
    // Three block lines per segment, so 2,000 segments bring 6,000 names to rewrite and record.
    for (int b = 0; b < 3; ++b) t += "item/seg-" + std::to_string(i) + "-" + std::to_string(b) + ".pdf\n";
  }
  return t + "#EXT-X-ENDLIST\n";
}

// A live refresh: `segments` segments from `firstSeg` on, under one init, or each under an
// init of its own (a stream that changes its init at every segment).
std::string live_rpd_text(int firstSeg, int segments, bool initPerSegment = false) {
  std::string t = "HEADER:VERSION=3,TARGETDURATION=4,SEQUENCE=" + std::to_string(firstSeg) +
                  ",TS=1,SH=9\nTRACK-INF:ID=1,TYPE=video;ID=2,TYPE=audio;\n"
                  "KEY:METHOD=SAMPLE-AES,KEYID=00000000000000000000000000001234,IV=0000000000000000000000000000abcd\n";
  for (int s = firstSeg; s < firstSeg + segments; ++s) {
    // The first segment gets an INIT line in either mode, because the reader drops segments that
    // come before any init.
    if (s == firstSeg || initPerSegment) t += "INIT:URI=live/init_" + std::to_string(s) + ".mp4\n";
    t += "SEGMENT:URI=live/seg_" + std::to_string(s) + ".m4s\nSEGMENT-INF:ID=1,DURATION=4,RANGE=0-9;ID=2,DURATION=4,RANGE=9-9;\n";
  }
  return t;
}

// Times the rewrite call alone, with init and close outside the clock. The result is not checked
// here; BM_MpqBlockMapRewrite does that on the same text.
double mpq_rewrite_seconds(const std::string& text) {
  CVodMpqTsBlockMap map;
  map.init(1, RES_TYPE_MPT_MPQ);
  auto t0 = std::chrono::steady_clock::now();
  map.addBlockIdFromMpqM3u8(1, text.c_str(), unsigned(text.size()));
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  map.close(1);
  return s;
}

// The merge alone: the refresh is parsed before the clock starts.
double rpd_merge_seconds(int segments, bool initPerSegment) {
  RPDPlaylist kept(RPDPlaylistBase::kKindDrm);
  const std::string first = live_rpd_text(100, 6, initPerSegment);
  kept.parse(first.c_str(), int(first.size()));
  // Both texts begin at segment 100, so the refresh overlaps the kept list in its first six. With
  // 2,000 segments it runs from 100 to 2099, of which 1,994 are new to the kept list.
  const std::string refresh = live_rpd_text(100, segments, initPerSegment);
  RPDPlaylist src(RPDPlaylistBase::kKindDrm);
  src.parse(refresh.c_str(), int(refresh.size()));
  unsigned char changed = 0;
  auto t0 = std::chrono::steady_clock::now();
  kept.merge(&src, changed, 0);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_MpqBlockMapRewrite(benchmark::State& state) {
  const std::string text = mpq_text(int(state.range(0)));
  for (auto _ : state) {
    // The map is new in each iteration, so no block records carry over from the previous rewrite;
    // its init and close are inside the timing here.
    CVodMpqTsBlockMap map;
    map.init(1, RES_TYPE_MPT_MPQ);
    if (map.addBlockIdFromMpqM3u8(1, text.c_str(), unsigned(text.size())) != 1) state.SkipWithError("rewrite");
    map.close(1);
  }
  // Gives the fit requested by Complexity() its N, here the number of segments.
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));  // segments
}
BENCHMARK(BM_MpqBlockMapRewrite)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_RpdMergeWholeRefresh(benchmark::State& state) {
  const int n = int(state.range(0));
  const bool initPerSegment = state.range(1) != 0;
  const std::string first = live_rpd_text(100, 6, initPerSegment);
  const std::string refresh = live_rpd_text(100, n, initPerSegment);
  for (auto _ : state) {
    // Only the merge is timed: the parses and the frees are not.
    state.PauseTiming();
    // Both playlists are rebuilt each time because merge changes the kept one; a second merge into
    // the same list would find the refresh already there and measure something else.
    std::unique_ptr<RPDPlaylist> kept(new RPDPlaylist(RPDPlaylistBase::kKindDrm));
    kept->parse(first.c_str(), int(first.size()));
    std::unique_ptr<RPDPlaylist> src(new RPDPlaylist(RPDPlaylistBase::kKindDrm));
    src->parse(refresh.c_str(), int(refresh.size()));
    state.ResumeTiming();
    unsigned char changed = 0;
    kept->merge(src.get(), changed, 0);
    state.PauseTiming();
    // The expected total is the live window for 2,000 and 20,000 segments alike, since the merged
    // list is cut to that length whatever the refresh holds.
    if (kept->getTotalSegmentNum() != RPDPlaylist::kLiveWindow) state.SkipWithError("merge");
    kept.reset();
    src.reset();
    // The timer has to be running again when the iteration ends, as the library pauses and resumes
    // in pairs.
    state.ResumeTiming();
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_RpdMergeWholeRefresh)
    ->ArgNames({"segments", "initEach"})
    ->Args({2000, 0})
    ->Args({20000, 0})
    ->Args({2000, 1})
    ->Args({20000, 1})
    ->Unit(benchmark::kMillisecond);

// Both sizes timed in one run (best of five each); the ratio is the figure to read.
void BM_IndexScalingRatio(benchmark::State& state) {
  const std::string small = mpq_text(2000), large = mpq_text(20000);
  for (auto _ : state) {
    // The minima start at 1e9 seconds, above any real run, so the first measurement replaces them.
    // The lowest of five is kept because other load on the machine can only add time.
    double m2 = 1e9, m20 = 1e9, r2 = 1e9, r20 = 1e9, i2 = 1e9, i20 = 1e9;
    for (int i = 0; i < 5; ++i) {
      m2 = std::min(m2, mpq_rewrite_seconds(small));
      m20 = std::min(m20, mpq_rewrite_seconds(large));
      r2 = std::min(r2, rpd_merge_seconds(2000, false));
      r20 = std::min(r20, rpd_merge_seconds(20000, false));
      i2 = std::min(i2, rpd_merge_seconds(2000, true));
      i20 = std::min(i20, rpd_merge_seconds(20000, true));
    }
    state.counters["mpq_2k_ms"] = m2 * 1e3;
    state.counters["mpq_20k_ms"] = m20 * 1e3;
    state.counters["mpq_ratio"] = m20 / m2;
    state.counters["merge_2k_ms"] = r2 * 1e3;
    state.counters["merge_20k_ms"] = r20 * 1e3;
    state.counters["merge_ratio"] = r20 / r2;
    state.counters["inits_2k_ms"] = i2 * 1e3;
    state.counters["inits_20k_ms"] = i20 * 1e3;
    state.counters["inits_ratio"] = i20 / i2;
  }
}
// A single iteration is enough, since the body does its own repeats and a further one would only
// overwrite the counters.
BENCHMARK(BM_IndexScalingRatio)->Iterations(1)->Unit(benchmark::kMillisecond);

// The ffmpeg-made TS file as ffmpeg wrote it (its SDT first).
const std::vector<unsigned char>& big_ts(std::string* pathOut = nullptr) {
  // The bytes are kept for the life of the process, so the TS benchmarks share one read and the
  // returned reference stays valid. An empty vector means failure, and the next call then tries
  // again.
  static std::vector<unsigned char> data;
  static std::string path = std::string(QZ_BINARY_DIR) + "/bench-media/big.ts";
  // Set before the early return, so a caller also gets the path when the data is already loaded.
  if (pathOut) *pathOut = path;
  if (!data.empty()) return data;
  struct stat st;
  // A file under 90,000,000 bytes is taken as unfinished and made again. The command asks for 50 s
  // of video at 20 Mbit/s, nominally 125 MB, which leaves room above that limit.
  if (stat(path.c_str(), &st) != 0 || st.st_size < 90 * 1000 * 1000) {
    std::string dir = std::string(QZ_BINARY_DIR) + "/bench-media";
    mkdir(dir.c_str(), 0755);
    // ffmpeg writes to a name holding the process id and the result is renamed only on success. An
    // interrupted run thus leaves nothing under the final name, and two processes do not write
    // into the same temporary file.
    std::string tmp = path + ".tmp" + std::to_string(getpid());
    // The format is named with -f mpegts because the temporary name does not end in .ts, so ffmpeg
    // could not tell it from the extension. With -g 50 at 25 frames a second, key frames are at
    // most two seconds apart.
    std::string cmd = "ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=s=1280x720:r=25 -f lavfi -i sine=r=48000 "
                      "-t 50 -c:v libx264 -preset ultrafast -b:v 20M -maxrate 20M -bufsize 8M -g 50 -bf 2 -c:a aac "
                      "-f mpegts '" + tmp + "' && mv '" + tmp + "' '" + path + "'";
    if (std::system(cmd.c_str()) != 0) return data;
  }
  std::ifstream f(path, std::ios::binary);
  data.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return data;
}

// The packet walk over the whole file in one call.
void BM_TsPlayableWalk(benchmark::State& state) {
  // Fetched before the loop, so a first call that has to run ffmpeg or read the file does not
  // count in the time.
  const auto& ts = big_ts();
  if (ts.empty()) {
    state.SkipWithError("ffmpeg could not make the file");
    return;
  }
  for (auto _ : state) {
    // The parser remembers how far it has scanned, so a used one would have little left to do;
    // each iteration needs a new one.
    CTsParserTools t;
    t.append_data(ts.data(), unsigned(ts.size()));
    benchmark::DoNotOptimize(t.get_continuous_play_able_areas());
    state.counters["scanned"] = double(t.scanPos);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(ts.size()));
  state.counters["MB"] = double(ts.size()) / 1e6;
}
BENCHMARK(BM_TsPlayableWalk)->Unit(benchmark::kMillisecond);

// As the publisher feeds it: the segment grows by 1,400-byte pieces.
void BM_TsPlayableGrowing(benchmark::State& state) {
  const auto& ts = big_ts();
  if (ts.empty()) {
    state.SkipWithError("ffmpeg could not make the file");
    return;
  }
  // Capped at 8 MiB, which makes about 5,991 calls per iteration at 1,400 bytes a step.
  const unsigned size = std::min<unsigned>(unsigned(ts.size()), 8u << 20);
  for (auto _ : state) {
    CTsParserTools t;
    for (unsigned len = 1400; len < size; len += 1400) {
      // The pointer stays at the start while the length grows (1400, 2800, 4200), so the call
      // takes the whole segment so far and not just the new piece. A parser that began again at
      // byte 0 on each call would read about 25 GB per iteration, which is the cost this run would
      // show.
      t.append_data(ts.data(), len);
      benchmark::DoNotOptimize(t.get_continuous_play_able_areas());
    }
    state.counters["scanned"] = double(t.scanPos);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(BM_TsPlayableGrowing)->Unit(benchmark::kMillisecond);

void BM_TsKeyFrameWalk(benchmark::State& state) {
  const auto& ts = big_ts();
  if (ts.empty()) {
    state.SkipWithError("ffmpeg could not make the file");
    return;
  }
  for (auto _ : state) {
    CTsParserTools t;
    t.append_data(ts.data(), unsigned(ts.size()));
    // Each call carries on from the previous key frame and returns 0 when there are no more, so n
    // ends as the number found. Its value is handed to DoNotOptimize to keep the count alive.
    unsigned n = 0;
    while (t.get_next_key_frame(nullptr) != 0) ++n;
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(ts.size()));
}
BENCHMARK(BM_TsKeyFrameWalk)->Unit(benchmark::kMillisecond);

// ffprobe listing every packet of the same file, for comparison (one run).
void BM_FfprobeShowPackets(benchmark::State& state) {
  std::string path;
  const auto& ts = big_ts(&path);
  if (ts.empty()) {
    state.SkipWithError("ffmpeg could not make the file");
    return;
  }
  for (auto _ : state) {
    std::string cmd = "ffprobe -v error -show_packets -of compact '" + path + "' > /dev/null";
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("ffprobe");
  }
  // The size comes from the file itself, which is what ffprobe read, so the rate is comparable
  // with the parser benchmarks above.
  struct stat st;
  stat(path.c_str(), &st);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(st.st_size));
}
// Wall time is used because the work happens in a child process, whose CPU time does not show in
// this thread's own.
BENCHMARK(BM_FfprobeShowPackets)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
