/*
 * Drives the logging macros and reads back what they wrote through a capture object, checking
 * priority, tag and text. The platform setting is global and outlives a test, so the fixture
 * resets it before and after each one. Long lines, failed formatting and the flag that reports
 * itself on stdout are covered too.
 */
#include "runtime/log.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/runtime/support/log_capture.h"

namespace {

using qztest::LogCapture;

class LogTest : public ::testing::Test {
 protected:
  // The order matters: set_app_platform() logs a line of its own, which clear() then removes so
  // that tests can count lines from zero.
  void SetUp() override { set_app_platform(0); cap.clear(); }
  void TearDown() override { set_app_platform(0); }
  LogCapture cap;
};

TEST_F(LogTest, LevelsMapToAndroidPriorities) {
  // Indexed by level. Level 6 shares priority 4 with level 3, and the levels tried above 6 write
  // nothing.
  const int expected[] = {7, 6, 5, 4, 3, 2, 4};
  for (int level = 0; level <= 6; ++level) {
    cap.clear();
    QZ_LOG_LEVEL_ERR(level, "level %d", level);
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u) << "level " << level;
    EXPECT_EQ(lines[0].prio, expected[level]) << "level " << level;
    EXPECT_EQ(lines[0].tag, "qel-engine");
    EXPECT_EQ(lines[0].text, " level " + std::to_string(level));
  }
  cap.clear();
  QZ_LOG_LEVEL_ERR(7, "dropped");
  QZ_LOG_LEVEL_FATERR(100, "dropped");
  EXPECT_TRUE(cap.lines().empty());
}

TEST_F(LogTest, RecordAlwaysWritesAtInfo) {
  QZ_LOG_LEVEL_RECORD(6, "rec");
  QZ_LOG_LEVEL_RECORD(0, "rec0");
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].prio, 4);
  EXPECT_EQ(lines[1].prio, 4);
}

TEST_F(LogTest, PlatformPrefix) {
  QZ_LOG_LEVEL_ERR(1, "msg");
  set_app_platform(2);
  // Drops the message written under platform 0, so that just the three prefixed ones are left to
  // compare.
  cap.clear();
  QZ_LOG_LEVEL_ERR(1, "msg");
  set_app_platform(3);
  QZ_LOG_LEVEL_ERR(1, "msg");
  set_app_platform(9);
  QZ_LOG_LEVEL_ERR(1, "msg");
  auto lines = cap.lines();
  // Each set_app_platform also records its own line.
  std::vector<std::string> msgs;
  for (auto& l : lines)
    if (l.text.find("msg") != std::string::npos) msgs.push_back(l.text);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0], " ANDROID msg");
  EXPECT_EQ(msgs[1], " IOS msg");
  EXPECT_EQ(msgs[2], " BOX msg");
  EXPECT_TRUE(cap.contains("set platform, 2 ==> 3"));
}

TEST_F(LogTest, LongLinesAreWrittenInPieces) {
  struct Case {
    size_t message;
    std::vector<size_t> pieces;
  };
  // The prefix (one blank) counts in the first piece.
  const Case cases[] = {
      {1022, {1023}},
      {2499, {1023, 1023, 454}},
      {10000, {1023, 1023, 1023, 1023, 1023, 1023, 5}},
  };
  for (const auto& c : cases) {
    cap.clear();
    // With the leading blank, 2,499 characters make 2,500 = 1,023 + 1,023 + 454. For 10,000 the
    // pieces add up to 6 x 1,023 + 5 = 6,143, so the rest of the message is cut off.
    std::string body(c.message, 'x');
    QZ_LOG_LEVEL_ERR(2, "%s", body.c_str());
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), c.pieces.size()) << c.message;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].text.size(), c.pieces[i]) << c.message << " piece " << i;
      EXPECT_EQ(lines[i].prio, 5);
    }
  }
}

TEST_F(LogTest, EmptyMessageAndPercentSigns) {
  QZ_LOG_LEVEL_ERR(1, "%s", "");
  // The percent signs arrive in an argument and must come out unchanged; a second formatting pass
  // over the finished line would alter them.
  QZ_LOG_LEVEL_ERR(1, "%s", "a%20b%s%n");
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, " ");
  EXPECT_EQ(lines[1].text, " a%20b%s%n");
}

}  // namespace

namespace {

TEST_F(LogTest, FormattingFailureIsReportedAtErrorLevel) {
  // In the C locale a euro sign cannot be converted, so the formatting itself fails.
  QZ_LOG_LEVEL_RECORD(6, "price %ls", L"\u20ac");
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  // This macro otherwise writes at 4; on failure both the priority and the text are replaced.
  EXPECT_EQ(lines[0].prio, 6);  // error
  EXPECT_EQ(lines[0].text, " <logging error: msg too long>");
  EXPECT_EQ(lines[0].tag, "qel-engine");
}

TEST_F(LogTest, StdFlagTogglesAndSays) {
  testing::internal::CaptureStdout();
  // Toggled twice, so the flag is off again for later tests.
  change_std_flag();
  change_std_flag();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "std flag:1\nstd flag:0\n");
  EXPECT_EQ(system_log_init("a", "b", "c"), 0);
}

}  // namespace
