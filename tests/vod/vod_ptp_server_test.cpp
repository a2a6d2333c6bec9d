// The VOD piece server's delay tasks on the fake clock: a request for a block not announced
// to the peer is refused without a load; an announced block not yet in memory waits in one
// delay task per peer, block and tag, starts the base's sending once the block is in
// memory, and goes after 500 ms without it or at once when its peer leaves.
#include "vod/vod_ptp_server.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/p2p/support/fake_mono_clock.h"
#include "tests/vod/support/vod_ptp_node.h"

namespace {

using qztest::VodPtpNode;

class VodServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node.open(qztest::test_base_port(12), 50));
    peer = node.links.add(0xFEE1, qz_sock_addr{2, 9, 0x7F000001}, Peer::kKindCommon);
  }
  CVodPTPServer& server() { return node.server(); }
  void tickFor(uint64_t ms) {
    for (uint64_t t = 0; t < ms; t += CPTPServer::kTickMs) {
      clock.advance(CPTPServer::kTickMs);
      server().handle_timeout(nullptr);
    }
  }
  uint32_t sendTasks(uint32_t block) {
    for (ResDataTask* r = server().segments().front(); r != nullptr; r = server().segments().next(r))
      if (r->tsIdx == block) return static_cast<uint32_t>(r->tasks.count);
    return 0;
  }

  qztest::FakeMonoClock clock;
  VodPtpNode node{0x5E4E000000000001ULL};
  Peer* peer = nullptr;
};

TEST_F(VodServerTest, SettingsOfTheVodKind) {
  EXPECT_EQ(server().lingerTicks, 125);
  EXPECT_EQ(server().finishDelayMs, 4000);
}

TEST_F(VodServerTest, UnannouncedBlockIsRefusedWithoutDelayTask) {
  EXPECT_FALSE(server().ProcMsg_DownRequest(peer, 5, 77, 0, 1, 0));
  EXPECT_EQ(server().delayCount(), 0u);
  auto asked = node.view.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, 5u);
  EXPECT_TRUE(asked[0].second) << "the admission is asked with loading";
}

TEST_F(VodServerTest, AnnouncedBlockWaitsUntilInMemoryThenIsSent) {
  node.view.admit(5);
  ASSERT_TRUE(server().ProcMsg_DownRequestEx(peer, 5, 77, 1, 0, 100, 300, 0, 0));
  ASSERT_TRUE(server().ProcMsg_DownRequestEx(peer, 5, 77, 2, 0, 100, 500, 0, 0));
  ASSERT_EQ(server().delayCount(), 1u) << "one delay task per peer, block and tag";
  EXPECT_EQ(server().delays().front().value, 500u);
  tickFor(100);
  EXPECT_EQ(server().delayCount(), 1u) << "still waiting for the block";
  node.putBlock(5, std::vector<uint8_t>(50000, 0x5A));
  tickFor(40);
  EXPECT_EQ(server().delayCount(), 0u);
  EXPECT_EQ(sendTasks(5), 1u) << "the request now has its send task";
}

TEST_F(VodServerTest, DelayTaskEndsAfter500MsOrWhenItsPeerLeaves) {
  node.view.admit(6);
  node.view.admit(7);
  ASSERT_TRUE(server().ProcMsg_DownRequest(peer, 6, 80, 0, 1, 0));
  tickFor(480);
  EXPECT_EQ(server().delayCount(), 1u);
  tickFor(40);
  EXPECT_EQ(server().delayCount(), 0u) << "no block within 500 ms";

  ASSERT_TRUE(server().ProcMsg_DownRequest(peer, 7, 81, 0, 2, 0));
  ASSERT_EQ(server().delayCount(), 1u);
  node.links.remove(0xFEE1);
  tickFor(8);
  EXPECT_EQ(server().delayCount(), 0u) << "a delay task of a gone peer goes at once";
}

TEST_F(VodServerTest, ClearingFreesEveryDelayTask) {
  node.view.admit(8);
  for (uint32_t tag = 1; tag <= 3; ++tag) ASSERT_TRUE(server().ProcMsg_DownRequest(peer, 8, tag, 0, tag, 0));
  EXPECT_EQ(server().delayCount(), 3u);
  server().clearWaitTask();
  EXPECT_EQ(server().delayCount(), 0u);
}

}  // namespace
