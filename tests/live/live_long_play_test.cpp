// ctest-labels: slow
// Live play that keeps going, judged as a viewer would: the loopback origin numbered from 1,
// one engine in proxy mode per run (demo/live_viewer), ffmpeg -re copying the engine's
// player URL for minutes. Two runs at once: one player reads throughout, past segment
// 100; the other stops reading for a minute and reads again. Their output is continuous
// (the second resumes at the live edge), its duration matches the time it played, every
// segment is byte-identical to the origin's, and the engine's memory stays flat.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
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

constexpr int kReadSeconds = 150;   // the reading run: well past segment 100
constexpr int kPauseAfter = 20;     // the pausing run: reads, stops reading, reads again
constexpr int kPauseSeconds = 60;
constexpr int kResumeSeconds = 45;
constexpr long kFlatKib = 2048;     // RSS at the end against its value at 30 s
constexpr double kMaxStepSeconds = 0.5;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

long file_size(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? long(st.st_size) : -1;
}

// Decoding times of the first video stream of a file, by ffprobe.
std::vector<double> video_dts(const std::string& file) {
  bool ok = false;
  const std::string out = qztest::run_command(
      "ffprobe -v error -select_streams v:0 -show_entries packet=dts_time -of csv=p=0 '" + file + "'", &ok);
  std::vector<double> dts;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line != "N/A") dts.push_back(std::atof(line.c_str()));
  return dts;
}

struct Gap {
  double at, length;
};

// Steps between consecutive decoding times longer than a frame gap allows, and backward ones.
std::vector<Gap> gaps_of(const std::vector<double>& dts) {
  std::vector<Gap> out;
  for (size_t i = 1; i < dts.size(); ++i)
    if (dts[i] - dts[i - 1] > kMaxStepSeconds || dts[i] < dts[i - 1]) out.push_back({dts[i - 1], dts[i] - dts[i - 1]});
  return out;
}

std::string describe(const std::vector<Gap>& gaps) {
  std::string s;
  for (const Gap& g : gaps) s += " [at " + std::to_string(g.at) + " s: " + std::to_string(g.length) + " s]";
  return s;
}

// The number in "name_<n>.ts".
long segment_number(const std::string& name) {
  const size_t u = name.rfind('_');
  return u == std::string::npos ? -1 : std::atol(name.c_str() + u + 1);
}

struct PlayRun {
  // Set up.
  std::string what;
  bool pauses = false;
  // Results.
  std::string error;
  std::string ffmpegLog;
  std::vector<double> dts;
  double playedSeconds = 0;  // wall time from ffmpeg's first output to its stop, less the pause
  long rss30 = -1, rssEnd = -1, rssMax = -1;
  bool ffmpegRanToTheEnd = false;
  std::vector<std::string> viewerLines;
  std::string outDir;
};

void play(const qztest::LiveOriginProc& origin, uint64_t cid, PlayRun& run, const qztest::TempDir& dir) {
  run.outDir = dir.file(run.pauses ? "segments-b" : "segments-a");
  mkdir(run.outDir.c_str(), 0755);
  std::vector<std::string> more;
  if (run.pauses)
    more = {"--no-play"};  // ffmpeg is the only reader: its pause leaves the buffer unread
  else
    more = {"--out", run.outDir};  // a second reader keeps each segment for the byte check
  qztest::LiveViewerProc viewer(origin.init(cid),
                                origin.start("&port-b=" + std::to_string(qztest::free_port()) + "&port-r=50"), more);
  if (!viewer.wait_ready(std::chrono::seconds(60))) {
    run.error = "the viewer did not start: " + viewer.error();
    return;
  }
  const Clock::time_point ready = Clock::now();
  const std::string out = dir.file(run.pauses ? "b.ts" : "a.ts");
  qztest::PlayerProc ffmpeg({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning", "-re", "-i",
                             viewer.ready("url"), "-map", "0", "-c", "copy", "-copyts", "-flush_packets", "1", "-f",
                             "mpegts", "-y", out},
                            dir.file(run.pauses ? "ffmpeg-b.log" : "ffmpeg-a.log"));
  if (!ffmpeg.started()) {
    run.error = "ffmpeg could not be started";
    return;
  }
  const int total = run.pauses ? kPauseAfter + kPauseSeconds + kResumeSeconds : kReadSeconds;
  Clock::time_point firstOutput{};
  double pausedSeconds = 0;
  bool paused = false, resumed = false;
  Clock::time_point pausedAt{};
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (firstOutput == Clock::time_point{} && seconds_since(ready) > 60) {
      run.error = "ffmpeg wrote nothing in a minute";
      break;
    }
    if (firstOutput == Clock::time_point{} && file_size(out) > 0) firstOutput = Clock::now();
    const long rss = qztest::rss_kib(viewer.pid());
    if (rss > 0) {
      if (run.rss30 < 0 && seconds_since(ready) >= 30) run.rss30 = rss;
      run.rssEnd = rss;
      run.rssMax = std::max(run.rssMax, rss);
    }
    if (firstOutput == Clock::time_point{}) continue;
    const double playing = seconds_since(firstOutput);
    if (run.pauses && !paused && playing >= kPauseAfter) {
      ffmpeg.pause();
      paused = true;
      pausedAt = Clock::now();
    }
    if (run.pauses && paused && !resumed && seconds_since(pausedAt) >= kPauseSeconds) {
      ffmpeg.resume();
      resumed = true;
      pausedSeconds = seconds_since(pausedAt);
    }
    if (playing >= total) break;
    if (!ffmpeg.running()) break;
  }
  run.ffmpegRanToTheEnd = ffmpeg.running();
  if (firstOutput != Clock::time_point{}) run.playedSeconds = seconds_since(firstOutput) - pausedSeconds;
  ffmpeg.stop();
  run.ffmpegLog = qztest::read_text(dir.file(run.pauses ? "ffmpeg-b.log" : "ffmpeg-a.log"));
  run.dts = video_dts(out);
  run.viewerLines = viewer.lines();
}

class LiveLongPlay : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"ffmpeg -version", "ffprobe -version"}) {
      bool ok = false;
      qztest::run_command(tool, &ok);
      ASSERT_TRUE(ok) << "missing: " << tool;
    }
    // Freed memory kept back by the address sanitizer would read as growth.
    const char* was = std::getenv("ASAN_OPTIONS");
    std::string asan = was != nullptr ? std::string(was) + ":" : std::string();
    setenv("ASAN_OPTIONS", (asan + "quarantine_size_mb=0:thread_local_quarantine_size_kb=0").c_str(), 1);
    ASSERT_TRUE(origin.ok()) << origin.error();
  }

  qztest::TempDir dir;
  qztest::LiveOriginProc origin{{"--keep-segments"}};
};

TEST_F(LiveLongPlay, PlaysForMinutesWhetherThePlayerReadsOrStopsAMinute) {
  PlayRun reading, pausing;
  reading.what = "reading throughout";
  pausing.what = "stopping a minute";
  pausing.pauses = true;
  std::thread second([&] { play(origin, 1501, pausing, dir); });
  play(origin, 1500, reading, dir);
  second.join();

  for (const PlayRun* r : {&reading, &pausing}) {
    SCOPED_TRACE(r->what);
    std::printf("%s: played %.1f s, output %.1f s, RSS at 30 s %ld KiB, end %ld KiB, peak %ld KiB, jumps:%s\n",
                r->what.c_str(), r->playedSeconds, r->dts.empty() ? 0.0 : r->dts.back() - r->dts.front(), r->rss30,
                r->rssEnd, r->rssMax, describe(gaps_of(r->dts)).c_str());
    ASSERT_EQ(r->error, "");
    EXPECT_TRUE(r->ffmpegRanToTheEnd) << "ffmpeg stopped by itself:\n" << r->ffmpegLog;
    ASSERT_GT(r->dts.size(), 100u) << r->ffmpegLog;
    ASSERT_GT(r->rss30, 0);
    EXPECT_LE(r->rssEnd - r->rss30, kFlatKib)
        << "RSS at 30 s " << r->rss30 << " KiB, at the end " << r->rssEnd << " KiB, peak " << r->rssMax << " KiB";
  }

  // Read throughout: continuous, as long as it played, every segment as the origin wrote it.
  const std::vector<Gap> gaps = gaps_of(reading.dts);
  EXPECT_TRUE(gaps.empty()) << "the output jumps:" << describe(gaps);
  const double duration = reading.dts.back() - reading.dts.front();
  EXPECT_NEAR(duration, reading.playedSeconds, 2.0) << "output duration against the time played";
  long first = -1, last = -1, segments = 0;
  for (const std::string& line : reading.viewerLines) {
    EXPECT_NE(line.compare(0, 5, "miss "), 0) << line;
    if (line.compare(0, 8, "segment ") != 0) continue;
    const size_t at = line.find(" name=");
    const std::string name = line.substr(at + 6, line.find(' ', at + 6) - at - 6);
    const long n = segment_number(name);
    if (first < 0) first = n;
    EXPECT_TRUE(last < 0 || n == last + 1) << "after " << last << " came " << name;
    last = n;
    ++segments;
    const std::vector<uint8_t> got = qztest::read_file(reading.outDir + "/" + name);
    const std::vector<uint8_t> want = qztest::read_file(origin.dir() + "/" + name);
    EXPECT_FALSE(want.empty()) << name;
    EXPECT_TRUE(got == want) << name << " differs from the origin's file (" << got.size() << " of " << want.size()
                             << " bytes)";
  }
  EXPECT_GT(last, 100) << "played from " << first << " to " << last;
  EXPECT_GE(segments, kReadSeconds - 10);

  // Stopped a minute: one jump forward at the pause (no backlog played), continuous after it.
  const std::vector<Gap> jumps = gaps_of(pausing.dts);
  ASSERT_FALSE(jumps.empty()) << "the output has no jump although the player stopped a minute";
  double jumped = 0;
  for (const Gap& g : jumps) {
    EXPECT_GT(g.length, 0) << "backwards:" << describe(jumps);
    jumped += g.length;
  }
  EXPECT_GE(jumped, kPauseSeconds - 15.0) << describe(jumps);
  EXPECT_LE(jumped, kPauseSeconds + 15.0) << describe(jumps);
  EXPECT_GE(pausing.dts.back() - jumps.back().at - jumps.back().length, kResumeSeconds - 10.0)
      << "play after the pause:" << describe(jumps);
}

}  // namespace
