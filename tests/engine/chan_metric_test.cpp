/*
 * Checks the metric record of a channel: its counters, its pointers and its peer list. The
 * constructor argument picks how the list behaves, a ring of ten peers for 10 and a growing list
 * for 0. Peers go in through addPeer and come back by id from getPeer or by age from peerAt, and
 * reset empties the list but keeps it usable.
 */
#include <gtest/gtest.h>

#include "engine/chan_metric.h"
#include "tests/engine/support/metric_fixture.h"

namespace {

using qztest::fixturePeer;

TEST(ChanMetricTest, RecordLayoutsKeepTheirSizes) {
  EXPECT_EQ(72u, sizeof(PMData));
  EXPECT_EQ(36u, sizeof(LtsRecord));
  EXPECT_EQ(240u, sizeof(VodResRecord));
}

TEST(ChanMetricTest, ConstructorZeroesEverything) {
  CChanMetric m(10);
  EXPECT_EQ(nullptr, m.pubTsList);
  EXPECT_EQ(nullptr, m.downTsList);
  EXPECT_EQ(nullptr, m.selfAddr);
  EXPECT_EQ(nullptr, m.trAddr);
  EXPECT_EQ(nullptr, m.serverDesc);
  EXPECT_EQ(nullptr, m.liveBlock);
  EXPECT_EQ(nullptr, m.vodBlock);
  EXPECT_EQ(0u, m.selfDid);
  EXPECT_EQ(0u, m.recv_ts_ok_t);
  EXPECT_EQ(0u, m.ltsRecords[7].ltsTsIdx);
  EXPECT_EQ(0, m.peerCount());
}

// Ids 1 to 11 go into ten slots, so 1 is dropped and index 0 moves on to 2, the oldest left, while
// index 9 holds 11.
TEST(ChanMetricTest, RingOfTenDropsTheOldestPeer) {
  CChanMetric m(10);
  for (uint64_t id = 1; id <= 11; ++id) ASSERT_NE(nullptr, m.addPeer(fixturePeer(id, 0)));
  EXPECT_EQ(10, m.peerCount());
  EXPECT_EQ(nullptr, m.getPeer(1));
  ASSERT_NE(nullptr, m.getPeer(2));
  EXPECT_EQ(2u, m.peerAt(0)->peerId);
  EXPECT_EQ(11u, m.peerAt(9)->peerId);
  EXPECT_EQ(nullptr, m.peerAt(10));
  EXPECT_EQ(nullptr, m.peerAt(-1));
}

TEST(ChanMetricTest, GrowingListWhenNotARing) {
  CChanMetric m(0);
  for (uint64_t id = 1; id <= 40; ++id) ASSERT_NE(nullptr, m.addPeer(fixturePeer(id, 0)));
  EXPECT_EQ(40, m.peerCount());
  EXPECT_EQ(1u, m.peerAt(0)->peerId);
  EXPECT_EQ(40u, m.getPeer(40)->peerId);
}

TEST(ChanMetricTest, GetPeerFindsByIdOnly) {
  CChanMetric m(10);
  m.addPeer(fixturePeer(7, 70));
  m.addPeer(fixturePeer(9, 90));
  // Id 8 lies between two stored ids; 0 and ~0 were not added either, so each must give null.
  struct Case {
    uint64_t id;
    bool found;
  } cases[] = {{7, true}, {9, true}, {8, false}, {0, false}, {~0ull, false}};
  for (const Case& c : cases) {
    PMData* p = m.getPeer(c.id);
    EXPECT_EQ(c.found, p != nullptr) << c.id;
    if (p != nullptr) {
      EXPECT_EQ(c.id, p->peerId);
    }
  }
}

TEST(ChanMetricTest, ResetClearsThePeriodAndPeersOnly) {
  qztest::MetricFixture f(qztest::MetricFixture::kLive);
  CChanMetric& m = f.metric;
  m.reset();
  EXPECT_EQ(0u, m.recv_ts_ok_t);
  EXPECT_EQ(0u, m.send_ts_ok_t);
  EXPECT_EQ(0u, m.cdnBlockRequestOkUseMs);
  EXPECT_EQ(0u, m.connectedPeers);
  EXPECT_EQ(0, m.peerCount());
  // From here on the values must survive the reset: they describe the channel and its login, not
  // the period just counted.
  EXPECT_EQ(0x1234abcd5678ef00ull, m.selfDid);
  EXPECT_EQ(1700000000u, m.LoginTime);
  EXPECT_EQ(52u, m.trState);
  EXPECT_EQ(67u, m.trStateInfo);
  EXPECT_EQ(f.tracker, m.trAddr);
  EXPECT_EQ(f.self, m.selfAddr);
  EXPECT_EQ(500u, m.ltsRecords[0].ltsTsIdx);
  EXPECT_EQ(&f.live, m.liveBlock);
  // The ring still works after the reset.
  m.addPeer(fixturePeer(3, 0));
  EXPECT_EQ(1, m.peerCount());
}

}  // namespace
