// ctest-labels: slow
// A player that joins a channel which has only just begun (the loopback origin numbered
// from 1, its CDN index still one or two segments long) plays on without a stall: ffmpeg
// -re through the engine's local server, its play position (-progress) sampled against the
// wall clock. ffmpeg starts a few segments behind the end of the playlist it is given and
// reads at the pace of playback, so it stalls whenever its playlist lets it start at the
// live edge, where the newest segment's tail comes at the live pace and a late index
// delays the next one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/live/support/live_origin_proc.h"
#include "tests/live/support/live_viewer_proc.h"
#include "tests/live/support/player_proc.h"
#include "tests/runtime/support/file_bytes.h"
#include "tests/runtime/support/loopback_ports.h"
#include "tests/runtime/support/run_command.h"
#include "tests/runtime/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kPlaySeconds = 90;    // the early stalls fell within the first 60 s
constexpr double kSettleSeconds = 5;   // after the position first moved
constexpr double kStallSeconds = 1.5;  // the lag behind the wall clock growing by more is a stall
constexpr int kSmooth = 5;             // ffmpeg reports in steps: median of this many samples

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The last play position ffmpeg's progress report gave, in seconds; -1 before the first.
double last_position(const std::string& report) {
  const std::string key = "out_time_us=";
  const size_t at = report.rfind(key);
  if (at == std::string::npos) return -1;
  const char* p = report.c_str() + at + key.size();
  return *p >= '0' && *p <= '9' ? std::atof(p) / 1e6 : -1;
}

struct Sample {
  double wall, position;
};

struct Stall {
  double at, seconds;
};

// Rises of the (smoothed) lag of the position behind the wall clock by more than
// kStallSeconds above its lowest so far, counted from kSettleSeconds after the position
// first moved.
std::vector<Stall> stalls_of(const std::vector<Sample>& samples, double& startup) {
  std::vector<Stall> out;
  startup = -1;
  double first = -1, base = 1e9;
  std::vector<double> window;
  bool inStall = false;
  for (const Sample& s : samples) {
    if (s.position < 0) continue;
    if (startup < 0) {
      if (first >= 0 && s.position > first) startup = s.wall;
      if (first < 0) first = s.position;
      continue;
    }
    window.push_back(s.wall - s.position);
    if (window.size() > kSmooth) window.erase(window.begin());
    if (s.wall - startup < kSettleSeconds || window.size() < kSmooth) continue;
    std::vector<double> sorted = window;
    std::sort(sorted.begin(), sorted.end());
    const double lag = sorted[kSmooth / 2];
    base = std::min(base, lag);
    if (lag > base + kStallSeconds) {
      if (!inStall) out.push_back({s.wall, 0});
      out.back().seconds = std::max(out.back().seconds, lag - base);
      inStall = true;
    } else {
      inStall = false;
    }
  }
  return out;
}

TEST(LivePlayerLead, APlayerJoiningAChannelThatJustBeganPlaysWithoutAStall) {
  for (const char* tool : {"ffmpeg -version"}) {
    bool ok = false;
    qztest::run_command(tool, &ok);
    ASSERT_TRUE(ok) << "missing: " << tool;
  }
  qztest::LiveOriginProc origin{{"--segment-seconds", "2", "--list-size", "6"}};
  ASSERT_TRUE(origin.ok()) << origin.error();
  qztest::TempDir dir;
  qztest::LiveViewerProc viewer(origin.init(1601),
                                origin.start("&port-b=" + std::to_string(qztest::free_port()) + "&port-r=50"),
                                {"--no-play"});
  ASSERT_TRUE(viewer.wait_ready(std::chrono::seconds(60))) << viewer.error();
  const std::string report = dir.file("ffmpeg.log");
  qztest::PlayerProc ffmpeg({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-i",
                             viewer.ready("url"), "-map", "0", "-c", "copy", "-copyts", "-f", "null", "-", "-progress",
                             "pipe:1", "-stats_period", "0.25"},
                            report);
  ASSERT_TRUE(ffmpeg.started());
  const Clock::time_point t0 = Clock::now();
  std::vector<Sample> samples;
  while (seconds_since(t0) < kPlaySeconds && ffmpeg.running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    samples.push_back({seconds_since(t0), last_position(qztest::read_text(report))});
  }
  const bool ranToTheEnd = ffmpeg.running();
  ffmpeg.stop();

  double startup = -1;
  const std::vector<Stall> stalls = stalls_of(samples, startup);
  std::string told;
  for (const Stall& s : stalls) told += " [at " + std::to_string(s.at) + " s: " + std::to_string(s.seconds) + " s]";
  std::printf("start-up %.2f s, %zu stalls:%s\n", startup, stalls.size(), told.c_str());
  EXPECT_TRUE(ranToTheEnd) << qztest::read_text(report);
  ASSERT_GE(startup, 0) << "the position never moved:\n" << qztest::read_text(report);
  EXPECT_LT(startup, 30);
  EXPECT_TRUE(stalls.empty()) << stalls.size() << " stalls after start-up:" << told;
}

}  // namespace
