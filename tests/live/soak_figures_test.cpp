// The soak script's reading of a player's play positions (scripts/soak --figures): stalls,
// skips and the start-up from position samples taken every half second, as the players
// report them (VLC's rc interface: whole seconds, now and then a stale lower answer, and a
// clock that follows the stream's and drifts against the wall clock).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/runtime/support/key_value_words.h"
#include "tests/runtime/support/run_command.h"
#include "tests/runtime/support/temp_dir.h"

namespace {

// Samples every 0.5 s for `seconds`: the position the player answers at wall time t, or
// below 0 for no answer yet.
std::string write_samples(const std::string& path, double seconds, const std::function<double(double, int)>& at) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return path;
  std::fprintf(f, "# t0 1000.000\n");
  int i = 0;
  for (double t = 0.5; t <= seconds; t += 0.5, ++i) {
    const double p = at(t, i);
    if (p < 0)
      std::fprintf(f, "%.2f -\n", t);
    else
      std::fprintf(f, "%.2f %.3f\n", t, p);
  }
  std::fclose(f);
  return path;
}

struct Case {
  const char* what;
  double seconds;
  std::function<double(double, int)> at;
  int stalls, skipped;
  double stallFrom = 0, stallTo = 0, stalledMin = 0, stalledMax = 0;
};

TEST(SoakFigures, StallsAreTheLagGrowingQuicklyNotAPlayersClockDrifting) {
  bool ok = false;
  qztest::run_command("python3 --version", &ok);
  ASSERT_TRUE(ok) << "missing: python3";
  // Whole seconds of play behind a start-up of 3 s.
  auto whole = [](double p) { return p < 0 ? -1.0 : std::floor(p); };
  const std::vector<Case> cases = {
      {"steady, whole seconds, every fifth answer stale", 180,
       [&](double t, int i) { return whole(t - 3) - (i % 5 == 4 ? 2 : 0); }, 0, 0},
      {"a clock drifting 3 s behind over four minutes", 240, [&](double t, int) { return whole(0.9875 * (t - 3)); },
       0, 0},
      {"a clock drifting ahead", 240, [&](double t, int) { return whole(1.0125 * (t - 3)); }, 0, 0},
      {"a picture frozen for 3 s at 60 s", 180,
       [&](double t, int) { return whole(t < 63 ? t - 3 : t < 66 ? 60 : t - 6); }, 1, 0, 60, 67, 2.0, 4.0},
      {"two freezes", 240,
       [&](double t, int) {
         if (t < 63) return whole(t - 3);
         if (t < 66) return 60.0;
         if (t < 150) return whole(t - 6);
         if (t < 154) return 144.0;
         return whole(t - 10);
       },
       2, 0, 60, 67, 5.0, 9.0},
      {"frozen 2 s, then back where it would be (ffmpeg -re catching up)", 180,
       [&](double t, int) { return t < 63 ? t - 3 : t < 65 ? 60 : t - 3; }, 0, 0},
      {"a jump 4 s ahead", 180, [&](double t, int) { return whole(t < 90 ? t - 3 : t + 1); }, 0, 2},
  };
  qztest::TempDir dir;
  std::string args;
  for (size_t i = 0; i < cases.size(); ++i)
    args += " " + write_samples(dir.file("s" + std::to_string(i) + ".txt"), cases[i].seconds, cases[i].at);
  const std::string out =
      qztest::run_command("python3 " + std::string(QZ_SOURCE_DIR) + "/scripts/soak --figures" + args, &ok);
  ASSERT_TRUE(ok) << out;
  size_t pos = 0;
  for (const Case& c : cases) {
    const size_t eol = out.find('\n', pos);
    ASSERT_NE(eol, std::string::npos) << c.what << ": " << out;
    std::map<std::string, std::string> w = qztest::key_value_words(out.substr(pos, eol - pos));
    pos = eol + 1;
    EXPECT_EQ(std::atoi(w["stalls"].c_str()), c.stalls) << c.what << ": " << w["stall_at"];
    EXPECT_EQ(std::atoi(w["skipped"].c_str()), c.skipped) << c.what;
    EXPECT_NEAR(std::atof(w["startup_s"].c_str()), 4.0, 1.01) << c.what;
    if (c.stalls > 0) {
      const double began = std::atof(w["stall_at"].c_str());
      EXPECT_GE(began, c.stallFrom) << c.what << ": " << w["stall_at"];
      EXPECT_LE(began, c.stallTo) << c.what << ": " << w["stall_at"];
      const double stalled = std::atof(w["stalled_s"].c_str());
      EXPECT_GE(stalled, c.stalledMin) << c.what;
      EXPECT_LE(stalled, c.stalledMax) << c.what;
    }
  }
}

}  // namespace
