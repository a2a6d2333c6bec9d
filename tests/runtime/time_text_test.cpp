/*
 * Checks the date texts, broken-down times and day-based stamps against a table of known instants,
 * the C library and hand-worked cases. The fixture replaces the wall clock with g_wall_us, in
 * microseconds, and its tests set that value, and TZ where local time matters, before asking for a
 * result. Clock source, TZ and stamp base are process-wide, so the fixture puts the first two back
 * and clears the third after each test. The stamp base also carries over from one call to the
 * next, which makes the order of calls in the midnight test part of what it checks.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/qz_time.h"

namespace {

std::atomic<uint64_t> g_wall_us{0};
uint64_t fake_wall() { return g_wall_us.load(); }

// One row of the fixture that Python wrote (tests/runtime/data/gen_time_texts.py).
struct Row {
  std::string zone;
  int64_t sec;
  int ms;
  std::string http, mpd, local, local_ms;
  // Milliseconds since local midnight, so the wall time in milliseconds minus this value is that
  // midnight.
  int64_t stamp;
  int minsec, wday, mday, mon, year, hour, min, s;
  // The seconds expected when the decoded local fields are encoded again; held as its own column
  // and not assumed equal to sec.
  int64_t encoded;
};

std::vector<Row> load_rows() {
  // If the file cannot be opened, the loop ends at once and the result is empty; the caller's
  // minimum of 60 rows turns that into a failure.
  std::ifstream in(std::string(QZ_TEST_DATA_DIR) + "/time_texts.txt");
  std::vector<Row> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    std::istringstream ls(line);
    std::string field;
    while (std::getline(ls, field, '\t')) f.push_back(field);
    // A row with any other number of tab-separated fields is skipped without a message. The fields
    // are read by position, so their order must match the indexes below.
    if (f.size() != 17) continue;
    Row r;
    r.zone = f[0];
    r.sec = std::stoll(f[1]);
    r.ms = std::stoi(f[2]);
    r.http = f[3];
    r.mpd = f[4];
    r.local = f[5];
    r.local_ms = f[6];
    r.stamp = std::stoll(f[7]);
    r.minsec = std::stoi(f[8]);
    r.wday = std::stoi(f[9]);
    r.mday = std::stoi(f[10]);
    r.mon = std::stoi(f[11]);
    r.year = std::stoi(f[12]);
    r.hour = std::stoi(f[13]);
    r.min = std::stoi(f[14]);
    r.s = std::stoi(f[15]);
    r.encoded = std::stoll(f[16]);
    rows.push_back(r);
  }
  return rows;
}

class TimeTexts : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // The text is copied because a later setenv may invalidate the pointer from getenv. Whether TZ
    // existed is kept apart, since TearDown has to unset it in one case and set it in the other.
    saved_tz_ = tz != nullptr ? tz : "";
    had_tz_ = tz != nullptr;
    qz_set_wall_clock_source(fake_wall);
  }
  void TearDown() override {
    qz_set_wall_clock_source(nullptr);
    if (had_tz_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library keeps the zone it last read, so changing the variable alone would leave the
    // last row's zone in force.
    tzset();
    qz_reset_time_stamp_base();
  }
  static void at(const Row& r) {
    setenv("TZ", r.zone.c_str(), 1);
    tzset();
    // The extra 321 microseconds must vanish from every result: 999 ms becomes 999.321 ms and
    // still has to read as 999, not round up to the next second.
    g_wall_us = static_cast<uint64_t>(r.sec) * 1000000u + static_cast<uint64_t>(r.ms) * 1000u + 321u;
  }

  std::string saved_tz_;
  bool had_tz_ = false;
};

TEST_F(TimeTexts, MatchPythonForATableOfInstants) {
  std::vector<Row> rows = load_rows();
  ASSERT_GE(rows.size(), 60u);
  for (const Row& r : rows) {
    at(r);
    const std::string where = r.zone + " " + std::to_string(r.sec);
    char buf[kQzTimeTextSize];
    EXPECT_EQ(std::string(qz_get_http_gmtime(buf)), r.http) << where;
    EXPECT_EQ(std::string(qz_get_mpd_gmtime(buf)), r.mpd) << where;
    // A clock value of 0 stands for the current wall time. The return value is the text length: 19
    // characters to the second, and 23 once a space and three digits of milliseconds follow.
    EXPECT_EQ(qz_get_time_string(buf, 0, 0), 19) << where;
    EXPECT_EQ(std::string(buf), r.local) << where;
    EXPECT_EQ(qz_get_time_string(buf, 1, 0), 23) << where;
    EXPECT_EQ(std::string(buf), r.local + " " + r.local_ms) << where;
    EXPECT_EQ(std::string(get_unsafe_time()), r.local + " " + r.local_ms) << where;
    const uint64_t wall_ms = static_cast<uint64_t>(r.sec) * 1000u + static_cast<uint64_t>(r.ms);
    // The same instant passed in explicitly must give the text that reading the clock gave.
    qz_get_time_string(buf, 1, wall_ms);
    EXPECT_EQ(std::string(buf), r.local + " " + r.local_ms) << where;
    EXPECT_EQ(qz_time_minute_second(), r.minsec) << where;
    EXPECT_EQ(qz_time_clock_to_minute_second(wall_ms), r.minsec) << where;

    qz_parsed_time p{};
    qz_time_decode_byclk(0, &p);
    EXPECT_EQ(p.wday, r.wday) << where;
    EXPECT_EQ(p.mday, r.mday) << where;
    EXPECT_EQ(p.mon, r.mon) << where;
    EXPECT_EQ(p.year, r.year) << where;
    EXPECT_EQ(p.hour, r.hour) << where;
    EXPECT_EQ(p.min, r.min) << where;
    EXPECT_EQ(p.sec, r.s) << where;
    EXPECT_EQ(p.msec, r.ms) << where;
    qz_time_val tv{};
    // Encodes the fields just decoded, so this checks the way back from local time as well.
    qz_time_encode(&p, &tv);
    EXPECT_EQ(tv.sec, r.encoded) << where;
    EXPECT_EQ(tv.msec, r.ms) << where;

    // Stamps count from local midnight (only where that midnight is not before 1970).
    if (static_cast<int64_t>(wall_ms) >= r.stamp) {
      // Without the reset, the base fixed for the previous row's day and zone would still be in
      // use.
      qz_reset_time_stamp_base();
      EXPECT_EQ(qz_get_time_stamp(), static_cast<uint32_t>(r.stamp)) << where;
    }
  }
}

TEST_F(TimeTexts, HttpDateAgreesWithTheCLibrary) {
  // strftime in the "C" locale is the C library's own HTTP date.
  const int64_t secs[] = {0, 951782400, 1766361600, 2147483647};
  for (int64_t sec : secs) {
    g_wall_us = static_cast<uint64_t>(sec) * 1000000u;
    time_t t = static_cast<time_t>(sec);
    struct tm g;
    gmtime_r(&t, &g);
    char want[64];
    strftime(want, sizeof want, "%a, %d %b %Y %H:%M:%S GMT", &g);
    char buf[kQzTimeTextSize];
    EXPECT_STREQ(qz_get_http_gmtime(buf), want) << sec;
  }
}

TEST_F(TimeTexts, DashMillisecondsArePaddedAndEndInZ) {
  struct Case {
    int ms;
    const char* tail;
  } cases[] = {{45, ".045Z"}, {450, ".450Z"}, {0, ".000Z"}, {999, ".999Z"}, {5, ".005Z"}};
  // The zeros carry meaning: 45 ms without padding would print as .45, which reads as 450 ms.
  for (const Case& c : cases) {
    g_wall_us = 1766361607ull * 1000000u + static_cast<uint64_t>(c.ms) * 1000u;
    char buf[kQzTimeTextSize];
    std::string s = qz_get_mpd_gmtime(buf);
    EXPECT_EQ(s, std::string("2025-12-22T00:00:07") + c.tail) << c.ms;
  }
}

TEST_F(TimeTexts, StampsAroundMidnightAndTheirRoundTrip) {
  // In UTC local midnight falls on a whole multiple of 86400000 ms, so the expected stamps can be
  // worked out by hand.
  setenv("TZ", "UTC", 1);
  tzset();
  const uint64_t midnight = 1766361600000ull;  // 2025-12-22 00:00:00 UTC
  auto set_ms = [](uint64_t ms) { g_wall_us = ms * 1000u; };

  // Before any stamp, the round trip reports 200 and fixes the base at now.
  qz_reset_time_stamp_base();
  set_ms(midnight - 100);
  EXPECT_EQ(qz_get_time_stamp_rtt(12345), 200u);
  EXPECT_EQ(qz_get_time_stamp(), 0u);

  // A stamp at 23:59:59.900 measured 300 ms later, after midnight, is 300.
  qz_reset_time_stamp_base();
  set_ms(midnight - 100);
  uint32_t stamp = qz_get_time_stamp();
  // A day has 86400000 ms and the clock stands 100 ms before its end.
  EXPECT_EQ(stamp, 86399900u);
  set_ms(midnight + 200);
  // Still measured from the old midnight, now is 86400200, and 86400200 - 86399900 = 300.
  EXPECT_EQ(qz_get_time_stamp_rtt(stamp), 300u);  // the base has not moved yet
  EXPECT_EQ(qz_get_time_stamp(), 200u);  // now it moved on a day
  // Now is 200 from the new midnight, so the difference is -86399700; adding one day brings it
  // back to 300.
  EXPECT_EQ(qz_get_time_stamp_rtt(stamp), 300u);

  // A stamp 500 ms ahead of now gives 200.
  EXPECT_EQ(qz_get_time_stamp_rtt(700), 200u);
  EXPECT_EQ(qz_get_time_stamp_rtt(150), 50u);

  // The wall clock steps back an hour past the base: stamps restart from the right
  // midnight instead of drifting a day at a time.
  set_ms(midnight - 3600000);
  // The clock reads 23:00 on the day before, which is 82800000 ms after that day's midnight.
  EXPECT_EQ(qz_get_time_stamp(), 86400000u - 3600000u);
  set_ms(midnight + 5 * 86400000ull + 42);  // days later
  EXPECT_EQ(qz_get_time_stamp(), 42u);
}

TEST(TimeValue, NormalisesAndCompares) {
  struct Case {
    int64_t sec, usec;
    int64_t want_sec, want_usec;
  } cases[] = {
      {1, 1500000, 2, 500000},
      {3, -2500000, 0, 500000},  // carried, then a borrow to keep both parts positive
      {0, -1500000, -1, -500000},
      {2, -1, 1, 999999},
      {0, 999999, 0, 999999},
  };
  // Whole seconds are carried first: 3 s and -2500000 us become 1 s and -500000 us, then one
  // second is borrowed to give 0 and 500000. For 0 and -1500000 the carry leaves -1 and -500000,
  // and with no positive second to borrow from, both parts stay negative.
  for (const Case& c : cases) {
    qz_time_value v;
    v.sec(c.sec);
    v.usec(c.usec);
    EXPECT_EQ(v.sec(), c.want_sec) << c.sec << "/" << c.usec;
    EXPECT_EQ(v.usec(), c.want_usec) << c.sec << "/" << c.usec;
  }
  // The second constructor argument counts in milliseconds, unlike usec(). That is why 2 s minus
  // 1.400 s below equals (0, 600); taken as microseconds the remainder would be 999600.
  qz_time_value a(1, 500), b(1, 400), c(2, 0);
  EXPECT_TRUE(a >= b);
  EXPECT_FALSE(b >= a);
  EXPECT_TRUE(b <= a);
  EXPECT_TRUE(a <= c);
  EXPECT_TRUE((a + b) == qz_time_value(2, 900));
  EXPECT_TRUE((c - b) == qz_time_value(0, 600));
  qz_time_value d = a;
  d += c;
  EXPECT_TRUE(d == qz_time_value(3, 500));
  d -= qz_time_value(0, 600);
  EXPECT_TRUE(d == qz_time_value(2, 900));
  qz_time_value now;
  now.set_now_time();
  EXPECT_GT(now.sec(), 0);
  EXPECT_LT(now.usec(), 1000000);
}

}  // namespace
