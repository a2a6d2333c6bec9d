// The memory of an engine playing a live channel for minutes in proxy mode: one viewer
// process (demo/live_viewer of this build) on the loopback origin, its RSS sampled every
// second, beside ffmpeg playing the same channel from nginx at the live pace for the same
// time ("ratio" = the engine's RSS at the end / ffmpeg's).
//   BM_LivePlayMemory/<minutes>/<player>: player 0 reads every segment (the viewer's own
//     player), 1 skips every other one, 2 reads the index only (a player that stopped).
//     Counters: RSS at 1 minute, at the end and its peak, the growth from 1 minute to the
//     end, in MiB. The goal is at most 32 MiB, flat, whatever the player does.
// Minutes default to 10 and 60; QZ_PLAY_MINUTES=<n> runs that many instead.
#include <benchmark/benchmark.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/rss_series.h"
#include "delivery/playlist.h"
#include "demo/http_get.h"
#include "tests/live/support/live_origin_proc.h"
#include "tests/live/support/live_viewer_proc.h"
#include "tests/live/support/player_proc.h"
#include "tests/runtime/support/loopback_ports.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kMiB = 1024.0;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A player of the engine's local server: the index every second, and every other new
// segment (`skip`) or none at all.
void thin_player(uint16_t port, int chan, bool skip, const std::atomic<bool>& stop) {
  const std::string base = "/" + std::to_string(chan) + "/";
  long last = -1;
  bool take = true;
  while (!stop.load()) {
    const demo::HttpReply index = demo::http_get(port, base + "index.m3u8", 3000);
    Playlist listed;
    if (!index.body.empty() && listed.parse(index.body.c_str(), unsigned(index.body.size()))) {
      for (Element* e = listed.elements.front(); e != nullptr && !stop.load(); e = listed.elements.next(e)) {
        if (long(e->tsIdx) <= last) continue;
        last = long(e->tsIdx);
        if (skip && take) demo::http_get(port, base + e->uri, 10000);
        take = !take;
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

using Rss = qzbench::RssSeries;

void BM_LivePlayMemory(benchmark::State& state) {
  // A connection the engine closes must not end the benchmark.
  std::signal(SIGPIPE, SIG_IGN);
  const double minutes = static_cast<double>(state.range(0));
  const int player = static_cast<int>(state.range(1));
  qztest::LiveOriginProc origin;
  if (!origin.ok()) return state.SkipWithError(origin.error().c_str());
  Rss engine, ffmpeg;
  for (auto _ : state) {
    // The viewer plays well past the measured time (its default is ten minutes).
    std::vector<std::string> more = {"--seconds", std::to_string(int(minutes * 60) + 300)};
    if (player != 0) more.push_back("--no-play");
    qztest::LiveViewerProc viewer(origin.init(9500 + player),
                                  origin.start("&port-b=" + std::to_string(qztest::free_port()) + "&port-r=50"), more);
    if (!viewer.wait_ready(std::chrono::seconds(60)))
      return state.SkipWithError(("the viewer did not start: " + viewer.error()).c_str());
    qztest::PlayerProc direct({"ffmpeg", "-nostdin", "-v", "error", "-re", "-i", origin.index_url(), "-c", "copy",
                               "-f", "null", "-"},
                              "/dev/null");
    std::atomic<bool> stop{false};
    std::thread reader;
    if (player != 0)
      reader = std::thread(thin_player, uint16_t(std::atoi(viewer.ready("port").c_str())),
                           std::atoi(viewer.ready("chan").c_str()), player == 1, std::cref(stop));
    const Clock::time_point t0 = Clock::now();
    while (seconds_since(t0) < minutes * 60) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const long rss = qztest::rss_kib(viewer.pid());
      if (rss <= 0) {
        stop.store(true);
        if (reader.joinable()) reader.join();
        return state.SkipWithError("the viewer ended during the play");
      }
      engine.sample(rss, seconds_since(t0));
      ffmpeg.sample(qztest::rss_kib(direct.pid()), seconds_since(t0));
    }
    stop.store(true);
    if (reader.joinable()) reader.join();
    direct.stop();
  }
  state.counters["rss_1min_MiB"] = engine.atMinute / kMiB;
  state.counters["rss_end_MiB"] = engine.end / kMiB;
  state.counters["rss_peak_MiB"] = engine.peak / kMiB;
  state.counters["growth_MiB"] = (engine.end - engine.atMinute) / kMiB;
  state.counters["ffmpeg_rss_end_MiB"] = ffmpeg.end / kMiB;
  state.counters["ratio"] = ffmpeg.end > 0 ? double(engine.end) / double(ffmpeg.end) : 0;
}

void Minutes(benchmark::internal::Benchmark* b) {
  const char* env = std::getenv("QZ_PLAY_MINUTES");
  std::vector<int64_t> minutes = {10, 60};
  if (env != nullptr && std::atoi(env) > 0) minutes = {std::atoi(env)};
  for (int64_t m : minutes)
    for (int64_t player : {0, 1, 2}) b->Args({m, player});
}
BENCHMARK(BM_LivePlayMemory)->Apply(Minutes)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
