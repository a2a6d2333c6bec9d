// The live sharing records: this node's own (stored segments, downloads with their
// subscribers, the newest index and the server-peer figures) and one peer's (announced
// segments and indexes, pending acknowledgements, PDFS records).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "live/me_live_sharing.h"
#include "live/peer_live_sharing.h"
#include "runtime/qz_time.h"

namespace {

// Walks the records by position. The tests compare whole lists, so they check order as well as
// content: position 0 is the oldest entry kept.
std::vector<uint32_t> ready_list(const MeLiveSharing& me) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < me.size(); ++i) out.push_back(me.ready(i)->tsIdx);
  return out;
}

std::vector<uint32_t> ring_of(const PeerLiveSharing& p) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < p.tsCount(); ++i) out.push_back(p.ts(i));
  return out;
}

// Six segments go in, so storing 106 pushes out 101. Each hash is filled with its own segment
// number (106 still fits in a byte), so the hash check at position 4 shows that the newest entry
// kept the hash it was stored with.
TEST(MeLiveSharingTest, TheFiveNewestStoredSegmentsAreKept) {
  MeLiveSharing me;
  uint8_t hash[20];
  for (uint32_t ts = 101; ts <= 106; ++ts) {
    std::memset(hash, static_cast<int>(ts), sizeof hash);
    me.putLocalTs(ts, hash);
  }
  EXPECT_EQ(ready_list(me), (std::vector<uint32_t>{102, 103, 104, 105, 106}));
  EXPECT_EQ(me.ready(4)->hash[19], 106);
  struct Case {
    uint32_t ts;
    bool have;
  };
  // Covers both ends of the kept range: 101 was just pushed out, 102 and 106 are the oldest and
  // newest kept, and 90 and 107 were never stored.
  const Case cases[] = {{101, false}, {102, true}, {106, true}, {107, false}, {103, true}, {90, false}};
  for (const Case& c : cases) EXPECT_EQ(me.haveTs(c.ts), c.have) << c.ts;
  EXPECT_FALSE(MeLiveSharing().haveTs(1)) << "nothing stored";
}

TEST(MeLiveSharingTest, DownloadRecordsTakeTheNewSegmentInTheFirstPlace) {
  MeLiveSharing me;
  me.onStartBk(10);
  me.onStartBk(11);
  EXPECT_EQ(me.bkA.tsIdx, 10u);
  EXPECT_EQ(me.bkB.tsIdx, 11u);
  me.bkA.subscriber = 77;
  me.bkA.subState = MeLiveSharing::kSubAccepted;
  // Both records are busy with 10 and 11. Making room for 12 moves segment 10, with its subscriber
  // 77, from bkA to bkB, which drops 11, and then clears bkA. A pointer to a record therefore
  // names a place, not a segment: one taken for segment 10 now describes 12.
  ME_BK_STATE* third = me.getDowningBk(12, true);
  EXPECT_EQ(third, &me.bkA);
  EXPECT_EQ(me.bkA.tsIdx, 12u);
  EXPECT_EQ(me.bkA.subscriber, 0u) << "a taken-over record is cleared";
  EXPECT_EQ(me.bkB.tsIdx, 10u) << "bkA's segment moved on, bkB's dropped";
  EXPECT_EQ(me.bkB.subscriber, 77u);
  EXPECT_FALSE(me.isDowning(11));
  EXPECT_TRUE(me.isDowning(12));
  // With false the call only looks up, so an unknown segment gives null and takes no record from
  // the two in use.
  EXPECT_EQ(me.getDowningBk(13, false), nullptr);
  EXPECT_EQ(me.getDowningBk(0, true), nullptr) << "index 0 names no segment";
  // Storing a segment ends its download.
  me.putLocalTs(12, nullptr);
  EXPECT_FALSE(me.isDowning(12));
  EXPECT_EQ(me.bkA.tsIdx, 0u);
  // Segment 10 began in bkA but is found by its number in bkB, where the takeover put it.
  me.onStopBk(10);
  EXPECT_EQ(me.bkB.tsIdx, 0u);
}

TEST(MeLiveSharingTest, AnAcceptedSubscriberSilentFor300MsIsDropped) {
  MeLiveSharing me;
  const uint64_t t0 = 50000;
  ME_BK_STATE* a = me.getDowningBk(20, true);
  a->subscriber = 5;
  a->subState = MeLiveSharing::kSubAccepted;
  a->deadline = t0;
  // The second record is still free, so this call moves nothing and `a` keeps describing segment
  // 20.
  ME_BK_STATE* b = me.getDowningBk(21, true);
  b->subscriber = 6;
  b->subState = MeLiveSharing::kSubServed;
  b->deadline = t0;
  me.watchSubscribe = 1;
  me.check_subscribe(t0 + 299);
  EXPECT_EQ(a->subscriber, 5u);
  EXPECT_EQ(me.watchSubscribe, 1);
  // 950 ms have passed since the deadline of t0, which is three whole steps of 300 ms, so it
  // advances to t0 + 900 and not to the time of the check.
  me.check_subscribe(t0 + 950);
  EXPECT_EQ(a->subscriber, 0u);
  EXPECT_EQ(a->subState, 0);
  EXPECT_EQ(a->deadline, t0 + 900) << "moved on by whole 300 ms steps";
  EXPECT_EQ(b->subscriber, 6u) << "a confirmed subscriber stays";
  EXPECT_EQ(me.watchSubscribe, 0) << "nothing waits for a confirmation any more";
}

TEST(MeLiveSharingTest, IndexNumbersAreTakenOnlyWhenNewerAndASwitchForgetsThem) {
  MeLiveSharing me;
  EXPECT_TRUE(me.setNotifyM3U8Idx(40, nullptr));
  const uint64_t stamp = me.lastNotifyMs;
  EXPECT_FALSE(me.setNotifyM3U8Idx(40, nullptr));
  EXPECT_FALSE(me.setNotifyM3U8Idx(35, nullptr));
  EXPECT_TRUE(me.setNotifyM3U8Idx(41, nullptr));
  EXPECT_EQ(me.notifyIdx, 41u);
  // Not strictly greater, because both calls can fall within the same millisecond.
  EXPECT_GE(me.lastNotifyMs, stamp);
  me.updateSelfDFSData(41, 900);
  EXPECT_EQ(me.getDFSeederTs(), 41u);
  EXPECT_EQ(me.getDFSeederUsedMs(), 900u);
  me.putLocalTs(41, nullptr);
  me.onSwitchStream();
  EXPECT_EQ(me.notifyIdx, 0u);
  EXPECT_EQ(me.getDFSeederTs(), 0u);
  // The speed figure returns to its default, while the index and the seeder's segment return to 0.
  EXPECT_EQ(me.getDFSeederUsedMs(), MeLiveSharing::kDefaultSpeed);
  EXPECT_EQ(me.size(), 1u) << "the stored segments stay";
}

TEST(PeerLiveSharingTest, AnnouncedListsKeepAtMostTheirCountAndMarkTheSegmentsHeld) {
  PeerLiveSharing p(nullptr);
  // Position 0 of 5 is passed each time, so none of these calls is the last of its list and all
  // five numbers stay.
  for (uint32_t ts : {1u, 2u, 3u, 4u, 5u}) p.pushTs(ts, 0, 5);
  EXPECT_EQ(ring_of(p), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  const uint32_t list[] = {7, 8, 9};
  // Here the position runs from 0 to 2, and the call at position 2 ends the list: of the eight
  // numbers pushed, only 7, 8 and 9 remain.
  for (uint32_t i = 0; i < 3; ++i) p.pushTs(list[i], i, 3);
  EXPECT_EQ(ring_of(p), (std::vector<uint32_t>{7, 8, 9})) << "the last of a list of three trims to three";
  EXPECT_TRUE(p.haveTs(8));
  EXPECT_FALSE(p.haveTs(5));
  // Looked up without creating, so a record found here was made by pushTs itself.
  ASSERT_NE(p.get_pdfs_state(9, false), nullptr);
  EXPECT_EQ(p.get_pdfs_state(9, false)->marks & PeerLiveSharing::markHolds, PeerLiveSharing::markHolds);
  p.onSwitchStream();
  EXPECT_EQ(p.tsCount(), 0u);
}

TEST(PeerLiveSharingTest, AFifthPdfsRecordDropsTheOldest) {
  PeerLiveSharing p(nullptr);
  for (uint32_t ts = 1; ts <= 4; ++ts) p.get_pdfs_state(ts, true)->marks = PeerLiveSharing::markAnnounced;
  // The refusal is added to the announced mark, so segment 2 differs from segment 1 by the refusal
  // alone.
  p.get_pdfs_state(2, false)->marks |= PeerLiveSharing::markRefused;
  EXPECT_TRUE(p.isCanSubscribe(1));
  EXPECT_FALSE(p.isCanSubscribe(2)) << "refused";
  p.get_pdfs_state(5, true);
  EXPECT_EQ(p.get_pdfs_state(1, false), nullptr);
  EXPECT_FALSE(p.isCanSubscribe(5)) << "not announced yet";
  // The remaining records close up towards the front: 2, 3, 4 and then the new 5, whose marks
  // start at 0.
  EXPECT_EQ(p.pdfs[0].tsIdx, 2u);
  EXPECT_EQ(p.pdfs[3].tsIdx, 5u);
  EXPECT_EQ(p.pdfs[3].marks, 0);
  const uint64_t before = p.lastMs;
  EXPECT_TRUE(p.updatePDFS(5, 2, 30));
  EXPECT_GE(p.lastMs, before);
}

TEST(PeerLiveSharingTest, AcknowledgementsSettleOnlyTheirOwnOrOlderPendingNumbers) {
  qz_sock_addr a{2, 4000, 0x7F000001};
  auto peer = std::make_unique<Peer>(0x55, &a, 1, Peer::kKindCommon, "acc", 0);
  PeerLiveSharing p(peer.get());
  EXPECT_EQ(p.connectId, 0x55u);
  struct Case {
    uint32_t pending, acked;
    bool settled;
  };
  // With 20 pending, 19 is too old to settle it, while 20 and 21 do. 600 is 580 ahead, and a
  // number that far off is not taken as an acknowledgement.
  const Case cases[] = {{20, 19, false}, {20, 20, true}, {20, 21, true}, {20, 600, false}};
  for (const Case& c : cases) {
    // Set again for each case, since a settled number is cleared to 0. Segment and index
    // acknowledgements follow the same rule.
    p.pendingHaveTs = c.pending;
    p.procHaveAck(c.acked);
    EXPECT_EQ(p.pendingHaveTs == 0, c.settled) << c.pending << " acked by " << c.acked;
    p.pendingContentIdx = c.pending;
    p.procHaveContentAck(c.acked);
    EXPECT_EQ(p.pendingContentIdx == 0, c.settled) << c.pending << " acked by " << c.acked;
  }
  peer->connectId = 0x66;
  // The sharing record holds its own copy of the connection id, which this call refreshes from the
  // peer.
  p.updateConnectId();
  EXPECT_EQ(p.connectId, 0x66u);
  EXPECT_EQ(p.getPeer(), peer.get());
  // Index numbers the peer announced.
  EXPECT_FALSE(p.haveM3U8(3, nullptr));
  // Announcing 3 also covers the lower number 2, but not 4.
  p.setM3U8Idx(3);
  EXPECT_TRUE(p.haveM3U8(3, nullptr));
  EXPECT_TRUE(p.haveM3U8(2, nullptr));
  EXPECT_FALSE(p.haveM3U8(4, nullptr));

  // Once the connection manager frees the record, this one no longer reaches it.
  peer.reset();
  EXPECT_EQ(p.getPeer(), nullptr);
  // The same match of equal numbers settled 20 above. Here 30 stays pending because the peer is
  // gone.
  p.pendingHaveTs = 30;
  p.procHaveAck(30);
  EXPECT_EQ(p.pendingHaveTs, 30u) << "no peer, no acknowledgement";
}

TEST(LiveSharingTest, RingEntriesCompareByTheirLeadingWord) {
  // `a` and `b` share the number 9 but differ in their hash, and still compare equal. Only equal
  // or unequal is checked, not the sign of the result.
  LiveReadyTs a{9, {1}}, b{9, {2}}, c{10, {1}};
  EXPECT_EQ(MeLiveSharing::compare_for_find(&a, &b), 0);
  EXPECT_NE(MeLiveSharing::compare_for_find(&a, &c), 0);
  uint32_t x = 4, y = 4, z = 5;
  EXPECT_EQ(PeerLiveSharing::compare_for_find(&x, &y), 0);
  EXPECT_NE(PeerLiveSharing::compare_for_find(&x, &z), 0);
}

}  // namespace
