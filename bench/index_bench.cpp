// Parse rates of the index readers and the TS analyser. The TS file (about 100 MB, made by
// ffmpeg into the build tree when missing) is also given to `ffprobe -show_packets` in the
// same run, for comparison.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "delivery/playlist.h"
#include "delivery/rpd_playlist.h"
#include "delivery/ts_parser_tools.h"

namespace {

std::string hls_text(int segments) {
  std::string t = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:1000\n"
                  "#EXT-X-PROGRAM-DATE-TIME:2026-12-21T22:21:19.971+0000\n";
  for (int i = 0; i < segments; ++i)
    t += "#EXTINF:3.840,\nhttp://cdn.example.com/live/channel-01/stream_" + std::to_string(1000 + i) + ".ts\n";
  return t + "#EXT-X-ENDLIST\n";
}

std::string rpd_text(int inits, int perInit) {
  std::string t = "HEADER:VERSION=3,TARGETDURATION=4,SEQUENCE=1,TS=1766350000,SH=9,TYPE=vod\n"
                  "TRACK-INF:ID=1,TYPE=video,CODECS=avc1.64001f,BANDWIDTH=3000000,RESOLUTION=1280x720,FRAME-RATE=25/1;"
                  "ID=2,TYPE=audio,CODECS=mp4a.40.2,BANDWIDTH=128000,LANGUAGE=eng,CHANNELS=2,SAMPLE-RATE=48000;\n";
  int ts = 1;
  for (int i = 0; i < inits; ++i) {
    t += "INIT:URI=vod/item/init_" + std::to_string(ts++) + ".mp4\nINIT-INF:ID=1,RANGE=0-812;ID=2,RANGE=812-640;\n";
    t += "KEY:METHOD=SAMPLE-AES,KEYID=00000000000000000000000000001234,IV=0000000000000000000000000000abcd,WV=AAAA\n";
    for (int s = 0; s < perInit; ++s, ++ts) {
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
    RPDPlaylist p(RPDPlaylistBase::kKindDrm);
    p.parse(text.c_str(), int(text.size()));
    if (p.getTotalSegmentNum() != 3600) state.SkipWithError("parse");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.counters["bytes"] = double(text.size());
}
BENCHMARK(BM_RpdVodPlaylist);

void BM_RpdLiveRefreshMerge(benchmark::State& state) {
  RPDPlaylist kept(RPDPlaylistBase::kKindDrm);
  std::string first = rpd_text(1, 6);
  kept.parse(first.c_str(), 0);
  kept.isVod = 0;
  int next = 8;
  for (auto _ : state) {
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

// The ffmpeg-made TS file, its SDT packets dropped so that the PAT comes first.
const std::vector<unsigned char>& big_ts(std::string* pathOut = nullptr) {
  static std::vector<unsigned char> data;
  static std::string path = std::string(QZ_BINARY_DIR) + "/bench-media/big.ts";
  if (pathOut) *pathOut = path;
  if (!data.empty()) return data;
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || st.st_size < 90 * 1000 * 1000) {
    std::string dir = std::string(QZ_BINARY_DIR) + "/bench-media";
    mkdir(dir.c_str(), 0755);
    std::string tmp = path + ".tmp" + std::to_string(getpid());
    std::string cmd = "ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=s=1280x720:r=25 -f lavfi -i sine=r=48000 "
                      "-t 50 -c:v libx264 -preset ultrafast -b:v 20M -maxrate 20M -bufsize 8M -g 50 -bf 2 -c:a aac "
                      "-f mpegts '" + tmp + "' && mv '" + tmp + "' '" + path + "'";
    if (std::system(cmd.c_str()) != 0) return data;
  }
  std::ifstream f(path, std::ios::binary);
  std::vector<unsigned char> raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  data.reserve(raw.size());
  for (size_t p = 0; p + 188 <= raw.size(); p += 188) {
    unsigned pid = ((raw[p + 1] & 0x1Fu) << 8) | raw[p + 2];
    if (pid != 0x11) data.insert(data.end(), raw.begin() + long(p), raw.begin() + long(p + 188));
  }
  return data;
}

// The packet walk over the whole file in one call.
void BM_TsPlayableWalk(benchmark::State& state) {
  const auto& ts = big_ts();
  if (ts.empty()) {
    state.SkipWithError("ffmpeg could not make the file");
    return;
  }
  for (auto _ : state) {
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
  const unsigned size = std::min<unsigned>(unsigned(ts.size()), 8u << 20);
  for (auto _ : state) {
    CTsParserTools t;
    for (unsigned len = 1400; len < size; len += 1400) {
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
  struct stat st;
  stat(path.c_str(), &st);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(st.st_size));
}
BENCHMARK(BM_FfprobeShowPackets)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
