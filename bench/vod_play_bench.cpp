// An MPT item played through the engine's flat API (demo/vod_viewer processes, the item's
// play information from the loopback tracker, its blocks from nginx) beside nginx serving
// the same MP4 directly, in one run:
//   BM_VodBlocksPerSecond/0: the whole item read from the local HTTP server with a cold
//     cache, so every block comes from the CDN; /1: read again by a new host process from
//     the disk cache that read filled. "ratio" = the engine's blocks/s over nginx's for the
//     same file.
//   BM_VodSeekFirstByte/0: seeks (64 KiB ranges at offsets spread over the item) on a cold
//     cache; /1: the same seeks with the item in the disk cache. p50 and p95 of the time to
//     the first byte, beside nginx's for the same ranges; "ratio" is of the p50s.
// The CDN's pace is the download engine's rule: one block download starts per 500 ms and at
// most two run at once, so at most 2 blocks a second whatever the link ("cap_blocks_s").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/vod_bench_origin.h"
#include "demo/timed_fetch.h"
#include "tests/runtime/support/key_value_words.h"

namespace {

using qzbench::VodBenchOrigin;

constexpr int kItemSeconds = 120;
constexpr uint32_t kSeeks = 20;
constexpr uint32_t kSeekBytes = 65536;

VodBenchOrigin& origin() {
  static VodBenchOrigin* o = new VodBenchOrigin(kItemSeconds);
  return *o;
}

// The folder the warm runs share, and whether it holds the whole item.
const char kWarm[] = "cache-warm";
bool g_warm = false;
int g_cold = 0;  // cold folders made so far

// The viewer's fetch lines once `count` came (empty after `limit` seconds or its end).
std::vector<std::map<std::string, std::string>> fetches(qztest::LiveViewerProc& v, size_t count, int limit) {
  std::vector<std::map<std::string, std::string>> out;
  qztest::LiveViewerProc::poll(
      [&] {
        out.clear();
        bool ended = false;
        for (const std::string& l : v.lines()) {
          if (l.compare(0, 6, "fetch ") == 0) out.push_back(qztest::key_value_words(l));
          if (l.compare(0, 8, "summary ") == 0) ended = true;
        }
        return out.size() >= count || ended;
      },
      std::chrono::seconds(limit));
  if (out.size() < count) out.clear();
  return out;
}

// The offsets of the seeks: one per block, blocks spread over the item in a scattered order.
std::vector<uint64_t> seek_offsets() {
  std::vector<uint64_t> out;
  const uint32_t n = origin().blocks() - 1;  // the last block may be short
  for (uint32_t i = 0; i < kSeeks; ++i)
    out.push_back(uint64_t((i * 37u + 5u) % n) * VodBenchOrigin::kBlock + VodBenchOrigin::kBlock / 3);
  return out;
}

std::string range_of(uint64_t off) { return std::to_string(off) + "-" + std::to_string(off + kSeekBytes - 1); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * double(v.size() - 1) + 0.5))];
}

// A cold cache folder never used before.
std::string cold_folder() { return "cache-cold" + std::to_string(++g_cold); }

// A whole read of the item by a viewer caching into `folder`, which first asks the tracker
// for the item (`ask`, a cold folder) or starts from what the folder holds.
bool read_whole(const std::string& folder, bool ask, double& seconds, std::string& why) {
  auto v = origin().viewer(folder, ask, {"--fetch", "all"});
  if (!v->wait_ready(std::chrono::seconds(90))) {
    why = "the viewer did not start: " + v->error();
    return false;
  }
  auto got = fetches(*v, 1, 300);
  if (got.empty() || got[0]["whole"] != "1" || got[0]["sha1"] != origin().sha1()) {
    why = "the item did not come whole and equal to its source";
    return false;
  }
  seconds = std::atof(got[0]["ms"].c_str()) / 1000;
  return true;
}

// The warm folder holding the whole item, read into it once.
bool make_warm(std::string& why) {
  double ignored = 0;
  if (!g_warm && read_whole(kWarm, true, ignored, why)) g_warm = true;
  return g_warm;
}

void BM_VodBlocksPerSecond(benchmark::State& state) {
  const bool fromCache = state.range(0) != 0;
  if (!origin().ok()) return state.SkipWithError(origin().error().c_str());
  double engineS = 0, nginxS = 0;
  for (auto _ : state) {
    std::string why;
    bool read = false;
    if (fromCache) {
      read = make_warm(why) && read_whole(kWarm, false, engineS, why);
    } else {
      // The first cold read fills the warm folder on the way.
      const bool fill = !g_warm;
      read = read_whole(fill ? std::string(kWarm) : cold_folder(), true, engineS, why);
      g_warm = g_warm || (fill && read);
    }
    if (!read) return state.SkipWithError(why.c_str());
    state.SetIterationTime(engineS);
    const demo::TimedFetch direct = demo::timed_fetch(origin().nginxPort(), origin().directPath(), "");
    nginxS = direct.totalMs / 1000;
  }
  const double blocks = origin().blocks();
  state.counters["blocks"] = blocks;
  state.counters["engine_blocks_s"] = blocks / engineS;
  state.counters["nginx_blocks_s"] = nginxS > 0 ? blocks / nginxS : 0;
  state.counters["ratio"] = nginxS > 0 ? nginxS / engineS : 0;
  state.counters["cap_blocks_s"] = 2;
}
BENCHMARK(BM_VodBlocksPerSecond)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_VodSeekFirstByte(benchmark::State& state) {
  const bool warm = state.range(0) != 0;
  if (!origin().ok()) return state.SkipWithError(origin().error().c_str());
  std::vector<double> engineMs, nginxMs;
  const std::vector<uint64_t> offsets = seek_offsets();
  for (auto _ : state) {
    std::string why;
    if (warm && !make_warm(why)) return state.SkipWithError(why.c_str());
    std::vector<std::string> more;
    for (uint64_t off : offsets) more.insert(more.end(), {"--fetch", range_of(off)});
    // A cold run has a folder of its own, never used before.
    auto v = origin().viewer(warm ? std::string(kWarm) : cold_folder(), !warm, more);
    if (!v->wait_ready(std::chrono::seconds(90)))
      return state.SkipWithError(("the viewer did not start: " + v->error()).c_str());
    const auto got = fetches(*v, offsets.size(), 300);
    if (got.empty()) return state.SkipWithError("the seeks did not all come");
    double total = 0;
    for (const auto& f : got) {
      if (f.at("whole") != "1") return state.SkipWithError("a seek's range did not come whole");
      engineMs.push_back(std::atof(f.at("first_byte_ms").c_str()));
      total += std::atof(f.at("ms").c_str());
    }
    state.SetIterationTime(total / 1000);
    for (uint64_t off : offsets)
      nginxMs.push_back(demo::timed_fetch(origin().nginxPort(), origin().directPath(), range_of(off)).firstByteMs);
  }
  state.counters["seeks"] = double(engineMs.size());
  state.counters["engine_p50_ms"] = percentile(engineMs, 0.5);
  state.counters["engine_p95_ms"] = percentile(engineMs, 0.95);
  state.counters["nginx_p50_ms"] = percentile(nginxMs, 0.5);
  state.counters["nginx_p95_ms"] = percentile(nginxMs, 0.95);
  state.counters["ratio"] = percentile(nginxMs, 0.5) > 0 ? percentile(engineMs, 0.5) / percentile(nginxMs, 0.5) : 0;
}
BENCHMARK(BM_VodSeekFirstByte)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
