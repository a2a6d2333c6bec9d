// The memory of the engine while one VOD item and one live channel play for minutes, each
// in proxy mode through a C++ host of this build (the engine takes one work mode at a time,
// so the item plays in one engine process and the channel in another): demo/vod_viewer
// with ffmpeg reading the item from its local HTTP server at the media's pace, over and over
// (first from nginx, then from the disk cache), and demo/live_viewer on the loopback
// origin's channel. Beside them, ffmpeg plays the same MP4 from nginx and the same channel
// from nginx's HLS for the same time. The RSS of each process is sampled every second.
// Counters (MiB): each engine's RSS at 1 minute, at the end, its peak and the growth from
// 1 minute to the end; "vod_ratio"/"live_ratio" = the engine's RSS at the end over ffmpeg's
// direct player's. The goal is at most 32 MiB per engine, flat.
// Minutes default to 2; QZ_PLAY_MINUTES=<n> runs that many (10 for the full figure).
#include <benchmark/benchmark.h>

#include <csignal>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/rss_series.h"
#include "bench/support/vod_bench_origin.h"
#include "tests/live/support/live_origin_proc.h"
#include "tests/live/support/live_viewer_proc.h"
#include "tests/live/support/player_proc.h"
#include "tests/runtime/support/loopback_ports.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kMiB = 1024.0;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

using Rss = qzbench::RssSeries;

void report(benchmark::State& state, const std::string& who, const Rss& r) {
  state.counters[who + "_rss_1min_MiB"] = r.atMinute / kMiB;
  state.counters[who + "_rss_end_MiB"] = r.end / kMiB;
  state.counters[who + "_rss_peak_MiB"] = r.peak / kMiB;
  state.counters[who + "_growth_MiB"] = (r.end - r.atMinute) / kMiB;
}

// ffmpeg reading `url` at the media's pace, from its start again at its end.
std::vector<std::string> paced_player(const std::string& url, bool loop) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-re"};
  if (loop) argv.insert(argv.end(), {"-stream_loop", "-1"});
  argv.insert(argv.end(), {"-i", url, "-c", "copy", "-f", "null", "-"});
  return argv;
}

void BM_VodLivePlayMemory(benchmark::State& state) {
  std::signal(SIGPIPE, SIG_IGN);
  const double minutes = static_cast<double>(state.range(0));
  qzbench::VodBenchOrigin vod(120);
  if (!vod.ok()) return state.SkipWithError(vod.error().c_str());
  qztest::LiveOriginProc live;
  if (!live.ok()) return state.SkipWithError(live.error().c_str());
  Rss vodEngine, liveEngine, vodDirect, liveDirect;
  long vodPlayerEnded = 0;
  for (auto _ : state) {
    auto vodViewer = vod.viewer("cache", true, {});
    qztest::LiveViewerProc liveViewer(live.init(9700), live.start("&port-b=" + std::to_string(qztest::free_port()) +
                                                                 "&port-r=50"),
                                      {"--seconds", std::to_string(int(minutes * 60) + 300)});
    if (!vodViewer->wait_ready(std::chrono::seconds(90)))
      return state.SkipWithError(("the VOD viewer did not start: " + vodViewer->error()).c_str());
    if (!liveViewer.wait_ready(std::chrono::seconds(60)))
      return state.SkipWithError(("the live viewer did not start: " + liveViewer.error()).c_str());
    qztest::PlayerProc vodPlayer(paced_player(vodViewer->ready("url"), true), vodViewer->work() + "/ffmpeg.txt");
    qztest::PlayerProc vodNginx(paced_player(vod.directUrl(), true), "/dev/null");
    qztest::PlayerProc liveNginx(paced_player(live.index_url(), false), "/dev/null");
    const Clock::time_point t0 = Clock::now();
    while (seconds_since(t0) < minutes * 60) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const double at = seconds_since(t0);
      const long v = qztest::rss_kib(vodViewer->pid()), l = qztest::rss_kib(liveViewer.pid());
      if (v <= 0 || l <= 0) return state.SkipWithError("a viewer ended during the play");
      vodEngine.sample(v, at);
      liveEngine.sample(l, at);
      vodDirect.sample(qztest::rss_kib(vodNginx.pid()), at);
      liveDirect.sample(qztest::rss_kib(liveNginx.pid()), at);
      if (!vodPlayer.running() && vodPlayerEnded == 0) vodPlayerEnded = static_cast<long>(at);
    }
  }
  report(state, "vod", vodEngine);
  report(state, "live", liveEngine);
  state.counters["vod_ffmpeg_rss_end_MiB"] = vodDirect.end / kMiB;
  state.counters["live_ffmpeg_rss_end_MiB"] = liveDirect.end / kMiB;
  state.counters["vod_ratio"] = vodDirect.end > 0 ? double(vodEngine.end) / double(vodDirect.end) : 0;
  state.counters["live_ratio"] = liveDirect.end > 0 ? double(liveEngine.end) / double(liveDirect.end) : 0;
  // When the player through the engine stopped early (0: it played to the end).
  state.counters["vod_player_ended_s"] = double(vodPlayerEnded);
}

void Minutes(benchmark::internal::Benchmark* b) {
  const char* env = std::getenv("QZ_PLAY_MINUTES");
  b->Arg(env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 2);
}
BENCHMARK(BM_VodLivePlayMemory)->Apply(Minutes)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
