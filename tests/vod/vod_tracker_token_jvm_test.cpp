// The VOD tracker's login with a signed token, checked through the engine's real RSA
// bridge into a JVM embedded in this test (its RsaHelper does real RSA with
// java.security); the loopback test tracker signs with a key openssl made for it.
#include <gtest/gtest.h>

#include <string>

#include "runtime/p2p_utils.h"
#include "tests/p2p/support/embedded_jvm.h"
#include "tests/runtime/support/log_capture.h"
#include "tests/vod/support/vod_tracker_rig.h"

namespace {

using qztest::TestTrackerProc;
using qztest::VodTrackerRig;

std::string hex(const uint8_t* d, size_t n) {
  static const char* x = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += x[d[i] >> 4], s += x[d[i] & 15];
  return s;
}

class VodTrackerTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string jvm = qztest::start_embedded_jvm();
    ASSERT_TRUE(jvm.empty()) << jvm;
    ASSERT_TRUE(tracker.ok()) << tracker.error();
  }
  void cmd(const std::string& line) {
    std::string r = tracker.command(line);
    ASSERT_EQ(r.substr(0, 2), "ok") << line << " -> " << r;
  }
  qztest::FakeMonoClock clock;
  TestTrackerProc tracker;  // signed tokens ("good")
};

TEST_F(VodTrackerTokenTest, ASignedTokenIsCheckedKeptAndNeverLogged) {
  qztest::LogCapture logs;
  VodTrackerRig r(clock, tracker);
  r.host.token = "tkn-jvm-1";
  ASSERT_EQ(r.init(tracker.addr(0)), 0);
  r.login();
  EXPECT_TRUE(r.host.events.empty());
  EXPECT_EQ(r.tracker.isValidPeer(), 1);
  uint16_t len = 0;
  const unsigned char* token = r.tracker.get_token2(len);
  ASSERT_EQ(len, 132);
  uint8_t sha[20];
  P2PUtils::calculateSha1Hash(token, len, sha);
  auto replies = tracker.entries("out", 1002);
  ASSERT_FALSE(replies.empty());
  EXPECT_EQ(hex(sha, 20), replies.back().get("tokensha1")) << "the last accepted token is kept";
  const std::string tokenHex = hex(token, len);
  for (const auto& l : logs.lines()) {
    for (size_t at = 0; at + 16 <= tokenHex.size(); at += 16)
      EXPECT_EQ(l.text.find(tokenHex.substr(at, 16)), std::string::npos) << l.text;
    EXPECT_EQ(l.text.find("tkn-jvm-1"), std::string::npos) << l.text;
  }
}

TEST_F(VodTrackerTokenTest, ATokenOfAnotherKeyIsRefusedAndReportedToTheHost) {
  cmd("set token otherkey");
  VodTrackerRig r(clock, tracker);
  ASSERT_EQ(r.init(tracker.addr(0)), 0);
  r.tracker.start();
  r.settle();
  EXPECT_EQ(r.tracker.state(), TrackerBase::STATE_CONNECTING);
  EXPECT_EQ(r.tracker.isValidPeer(), 0);
  ASSERT_FALSE(r.host.events.empty());
  EXPECT_EQ(r.host.events[0], TrackerBase::kTokenFailEvent);
  cmd("set token good");
  r.ticks(2);  // the next connect attempt
  EXPECT_EQ(r.tracker.state(), TrackerBase::STATE_CONNECTED);
  EXPECT_EQ(r.tracker.isValidPeer(), 1);
}

}  // namespace
