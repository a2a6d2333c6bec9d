// The VOD peer notify over datagrams built from the codecs, its peers loopback sockets of
// this process: hostile block-list queries, answers and have notices are dropped without an
// answer or a change; queries are answered with the available blocks (a repeat from the
// stored list), have notices acknowledged, new blocks announced to the peers that asked (at
// most ten), peers chosen for a block, requests admitted only for announced blocks, and
// links released while the channel is idle or cannot serve the peer.
#include "vod/vod_peer_notify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "p2p/p2p_msg_header.h"
#include "p2p/storage_object.h"
#include "runtime/byte_order.h"
#include "tests/p2p/support/fake_mono_clock.h"
#include "tests/runtime/support/loopback_udp.h"
#include "tests/vod/support/vod_notify_node.h"

namespace {

using qztest::LoopbackUdp;
using qztest::VodNotifyNode;

// The peer's id and the code its messages must carry. The same values go into link() and into the
// built datagrams; a datagram with another id or code is dropped.
constexpr uint64_t kCid = 0xC0C0;
constexpr uint32_t kCc = 0x1357;

class VodNotifyTest : public ::testing::Test {
 protected:
  // The peer's address is the port of sock, so whatever the notify sends to this peer can be read
  // back from that socket.
  void SetUp() override {
    ASSERT_TRUE(node.open(qztest::test_base_port(13), 50));
    peer = node.link(kCid, qz_sock_addr{2, sock.port(), 0x7F000001}, Peer::kKindCommon, kCc);
  }
  // Looks the sharing node up anew on each call; tests that go on to use its fields assert first
  // that it is not null.
  VodPeerSharingNode* share() { return node.notify.getPeerShare(kCid); }
  // Reading empties the socket, so a bare sent() discards earlier traffic and the next call shows
  // only what came after it. Pass a vector to get the whole datagrams as well as their types.
  std::vector<uint32_t> sent(std::vector<std::vector<uint8_t>>* all = nullptr) {
    return qztest::received_types(sock, all);
  }

  qztest::FakeMonoClock clock;
  LoopbackUdp sock;
  VodNotifyNode node{0x5E1F000000000001ULL};
  Peer* peer = nullptr;
};

TEST_F(VodNotifyTest, HostileDatagramsAreDroppedWithoutAnswerOrChange) {
  node.parts.available = {5, 6, 7};
  const uint32_t want[] = {5, 6, 7};
  // With a want list of 5, 6 and 7 in place, an answer or have notice that slipped through would
  // change the ready list, so the zero counts below mean something.
  ASSERT_EQ(node.notify.queryBlocksFromPeers(5, want, 3), 1);
  sent();
  // Overwrites one field and leaves the datagram's size and its header's body length true, so just
  // that field lies.
  auto patch32 = [](std::vector<uint8_t> d, size_t at, uint32_t v) {
    qz::store_be32(d.data() + at, v);
    return d;
  };
  // Shortens a datagram and corrects its body length, so the drop has to come from the size the
  // message type needs and not from a header mismatch.
  auto cut = [](std::vector<uint8_t> d, size_t n) {
    d.resize(n);
    qz::store_be32(d.data() + 48, static_cast<uint32_t>(n - 52));  // an honest body length
    return d;
  };
  std::vector<uint8_t> wrongHash = node.query(kCid, kCc, 1, 5, {5});
  // The channel hash opens the body at byte 52 in a query and an answer, but stands at byte 80 in
  // a have notice. One flipped byte makes it another channel's.
  wrongHash[52] ^= 0xFF;
  std::vector<uint8_t> wrongHashAnswer = node.answer(kCid, kCc, {5}, 1);
  wrongHashAnswer[52] ^= 0xFF;
  std::vector<uint8_t> wrongHashHave = node.have(kCid, kCc, 6);
  wrongHashHave[80] ^= 0xFF;
  struct Case {
    const char* name;
    std::vector<uint8_t> d;
  };
  // A query has its count at byte 76 and its blocks from 80, so two blocks make 88 bytes and a
  // count of 3 would need 92. An answer has its count at 77 and its blocks from 81. For the huge
  // count, 80 + 4 * 0xFFFFFFFF wraps to 76 in 32 bits and would seem to fit.
  const Case cases[] = {
      {"query of 79 bytes", cut(node.query(kCid, kCc, 1, 5, {}), 79)},
      {"query whose count runs past the datagram", patch32(node.query(kCid, kCc, 1, 5, {5, 6}), 76, 3)},
      {"query claiming ten blocks in 80 bytes", patch32(node.query(kCid, kCc, 1, 5, {}), 76, 10)},
      {"query with a huge count", patch32(node.query(kCid, kCc, 1, 5, {5}), 76, 0xFFFFFFFF)},
      {"query with a wrong code", node.query(kCid, kCc + 1, 1, 5, {5})},
      {"query from an unknown peer", node.query(kCid + 1, kCc, 1, 5, {5})},
      {"query for another channel", wrongHash},
      {"answer of 80 bytes", cut(node.answer(kCid, kCc, {}, 1), 80)},
      {"answer whose count runs past the datagram", patch32(node.answer(kCid, kCc, {5}, 1), 77, 2)},
      {"answer with a wrong code", node.answer(kCid, kCc ^ 1, {5, 6}, 1)},
      {"answer for another channel", wrongHashAnswer},
      {"have of 79 bytes", cut(node.have(kCid, kCc, 6), 79)},
      {"have with a wrong code", node.have(kCid, 0, 6)},
      {"have for another channel", wrongHashHave},
      {"header claiming more than was received", cut(node.query(kCid, kCc, 1, 5, {5}), 70)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> d = c.d;
    // cut() has just written the true body length, 70 - 52 = 18, so the lie must be put in
    // afterwards: 84 claims 136 bytes in all.
    if (std::string(c.name) == "header claiming more than was received") qz::store_be32(d.data() + 48, 84);
    const uint32_t droppedBefore = node.notify.dropped;
    node.deliver(d);
    // The counter runs on over the rows, so it is compared with its value before this delivery:
    // one datagram, one drop.
    EXPECT_EQ(node.notify.dropped, droppedBefore + 1);
    EXPECT_TRUE(sent().empty()) << "nothing is answered";
    VodPeerSharingNode* n = share();
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->wantCount, 0);
    EXPECT_EQ(n->readyCount, 0);
    EXPECT_EQ(n->announcedCount, 0);
    EXPECT_EQ(n->peerAsked, 0);
  }
  // These three totals cover the whole loop, so a single row that got past the checks would show
  // here.
  EXPECT_EQ(node.parts.storageQueries, 0u) << "no hostile query reached the storage";
  EXPECT_TRUE(node.parts.readyNotices.empty());
  EXPECT_EQ(node.parts.resourceChanges, 0u);
  // Other types and a datagram shorter than the header are ignored.
  node.deliver(std::vector<uint8_t>(20, 0xAB));
  std::vector<uint8_t> other = node.have(kCid, kCc, 6);
  // Byte 12 holds the message type. The rest of the notice is valid, so only the type keeps it
  // from being acknowledged.
  qz::store_be32(other.data() + 12, 4099);
  node.deliver(other);
  EXPECT_TRUE(sent().empty());
}

TEST_F(VodNotifyTest, QueryIsAnsweredWithTheAvailableBlocksAndRepeatsFromTheStoredList) {
  node.parts.available = {3, 4, 9, 10, 11, 12, 13};
  // The cut to ten blocks comes before the storage lookup: 3 to 12 remain, and of these 3, 4, 9,
  // 10, 11 and 12 are available. Block 13 is available too but is already cut off.
  node.deliver(node.query(kCid, kCc, 21, 3, {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
  VodPeerSharingNode* n = share();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->wantCount, 10) << "a query of 12 blocks is cut to 10";
  EXPECT_EQ(n->peerAsked, 1);
  EXPECT_EQ(n->peerPlaying, 1);
  ASSERT_EQ(n->announcedCount, 6) << "13 lies beyond the ten blocks kept";
  EXPECT_EQ(n->announced[5], 12u);
  std::vector<std::vector<uint8_t>> all;
  ASSERT_EQ(sent(&all), std::vector<uint32_t>{4038});
  CP2PMsgHeader::QueryBkListRsp::Fields f{};
  ASSERT_TRUE(CP2PMsgHeader::QueryBkListRsp::parse(all[0].data(), static_cast<uint32_t>(all[0].size()), f));
  EXPECT_EQ(f.count, 6u);
  EXPECT_EQ(f.playTs, 3u);
  // The answer carries the code the peer expects from us, not kCc, which is the code in the peer's
  // own messages.
  EXPECT_EQ(CP2PMsgHeader::parse_cc(all[0].data()), peer->remoteCertifyCode);
  // With nothing available any more, a new lookup would announce no block. Six blocks after the
  // repeat can only come from the stored list, although the repeat asks for just 3 and 4.
  node.parts.available.clear();
  node.deliver(node.query(kCid, kCc, 21, 3, {3, 4}));
  EXPECT_EQ(node.parts.storageQueries, 1u) << "the same sequence is answered from the stored list";
  EXPECT_EQ(share()->announcedCount, 6);
  EXPECT_EQ(sent(), std::vector<uint32_t>{4038});
}

TEST_F(VodNotifyTest, HaveNoticesAreAcknowledgedAndCountOnlyInsideTheWantList) {
  const uint32_t want[] = {20, 21, 22};
  node.notify.queryBlocksFromPeers(20, want, 3);
  sent();
  // Block 40 is not wanted, but the notice is still acknowledged; it changes neither the ready
  // list nor the notices passed on.
  node.deliver(node.have(kCid, kCc, 40));
  EXPECT_EQ(sent(), std::vector<uint32_t>{4036});
  EXPECT_EQ(share()->readyCount, 0) << "outside the want list";
  node.deliver(node.have(kCid, kCc, 21));
  EXPECT_EQ(sent(), std::vector<uint32_t>{4036});
  EXPECT_TRUE(share()->isTsReady(21));
  // The list holds 21 alone, so the notice for block 40 raised none.
  EXPECT_EQ(node.parts.readyNotices, std::vector<uint32_t>{21});
}

TEST_F(VodNotifyTest, AnswerFillsTheReadyListAndChoosingPeersTakesAServerAndSixCommons) {
  const uint32_t want[] = {50, 51};
  node.notify.queryBlocksFromPeers(50, want, 2);
  // The blocks come in descending order on purpose, to show that the ready list is sorted on
  // arrival.
  node.deliver(node.answer(kCid, kCc, {51, 50}, 1));
  VodPeerSharingNode* n = share();
  ASSERT_EQ(n->readyCount, 2);
  EXPECT_EQ(n->ready[0], 50u) << "kept ascending";
  EXPECT_EQ(n->queryPending, 0);
  EXPECT_EQ(node.parts.resourceChanges, 1u);

  // Socket 0 stands for the server and 1 to 9 for the common peers, so each linked peer has a live
  // port.
  std::vector<LoopbackUdp> socks(10);
  Peer* server = node.link(0x5E, qz_sock_addr{2, socks[0].port(), 0x7F000001}, Peer::kKindServer, 0x99);
  for (int i = 1; i < 10; ++i) {
    node.link(0xC100 + i, qz_sock_addr{2, socks[i].port(), 0x7F000001}, Peer::kKindCommon, 0x100 + i);
    // Each new peer lists block 51 only. With the fixture's peer that makes ten common peers for
    // block 51 but a single one for block 50.
    node.deliver(node.answer(0xC100 + i, 0x100 + i, {51}, 1));
  }
  Peer* out[8] = {};
  uint32_t wait = 0;
  // One server and six of the ten common peers make 7, so the eighth slot stays null. The server
  // is chosen although it never sent an answer that lists the block.
  EXPECT_EQ(node.notify.selectPeer(51, 2, out, nullptr, wait, nullptr, 0, 0), 7u);
  EXPECT_EQ(out[0], server);
  EXPECT_EQ(out[7], nullptr);
  EXPECT_EQ(node.notify.selectPeer(51, 1, out, nullptr, wait, nullptr, 0, 0), 1u) << "an index comes from the server";
  EXPECT_EQ(out[0], server);
  // Without the server, block 50 is left to the one peer that announced it.
  node.links.remove(0x5E);
  EXPECT_EQ(node.notify.selectPeer(50, 2, out, nullptr, wait, nullptr, 0, 0), 1u) << "the gone server is left out";
  EXPECT_EQ(out[0], peer);
}

TEST_F(VodNotifyTest, ArrivingBlocksAreAnnouncedToAskingPeersUpToTen) {
  // Nothing is available, so the answer announces no block, but the query marks the peer as asking
  // and that is what earns it the notices below.
  node.deliver(node.query(kCid, kCc, 5, 100, {100}));
  sent();
  std::vector<uint32_t> types;
  // Twelve blocks arrive, 100 to 111. The first ten fill the announced list, and 110 and 111 find
  // it full.
  for (uint32_t b = 100; b < 112; ++b) {
    StorageObject* obj = qztest::NodeParts::segmentObject(node.task.m_chanHash, b, 10);
    node.notify.onRecvTs(obj);
    // The test created the object and gives it up right after the call, so the notify must not
    // count on it later.
    free_storage_object(obj, obj->hashV, kStorageOwnerCreator, true);
  }
  types = sent();
  EXPECT_EQ(types.size(), 10u) << "the eleventh distinct block is not announced";
  EXPECT_TRUE(std::all_of(types.begin(), types.end(), [](uint32_t t) { return t == 4030; }));
  EXPECT_EQ(share()->announcedCount, 10);
}

TEST_F(VodNotifyTest, RequestsAreAdmittedOnlyForAnnouncedBlocks) {
  node.parts.available = {7, 8, 9, 10};
  // This query puts 7, 8, 9 and 10 into the announced list at indexes 0 to 3. Admission looks
  // there, so the requests below depend on it.
  node.deliver(node.query(kCid, kCc, 9, 7, {7, 8, 9, 10}));
  EXPECT_EQ(node.notify.onProcRequest(30, true, peer), 0);
  EXPECT_TRUE(node.parts.loads.empty()) << "an unannounced block is never loaded";
  // Without the load flag an announced block is admitted but no load is started.
  EXPECT_EQ(node.notify.onProcRequest(8, false, peer), 1);
  EXPECT_TRUE(node.parts.loads.empty());
  EXPECT_EQ(node.notify.onProcRequest(10, true, peer), 1);
  EXPECT_EQ(node.parts.loads, std::vector<uint32_t>{10}) << "announced index 3 with load: one urgent load";
  EXPECT_EQ(share()->highestRequested, 3);
  // This peer was never linked and so has no announced list: even block 8, announced to the other
  // peer, is refused to it.
  Peer stranger(0xDEAD, nullptr, 0, Peer::kKindCommon, "x", 1);
  EXPECT_EQ(node.notify.onProcRequest(8, true, &stranger), 0);
}

TEST_F(VodNotifyTest, IdlePeriodSettingIgnoresShortValues) {
  const uint32_t before = CVodPeerNotify::idleFreeLinkTimeout();
  // The limit is exclusive: 1000 leaves the setting as it was, 1001 is the first value taken.
  CVodPeerNotify::set_idle_free_link_timeout(1000);
  EXPECT_EQ(CVodPeerNotify::idleFreeLinkTimeout(), before);
  CVodPeerNotify::set_idle_free_link_timeout(1001);
  EXPECT_EQ(CVodPeerNotify::idleFreeLinkTimeout(), 1001u);
  // The setting is static and outlives this test. The release test below counts on 120000, so
  // leaving 1001 here would make its links go too early.
  CVodPeerNotify::set_idle_free_link_timeout(120000);
}

TEST_F(VodNotifyTest, LinksAreReleasedWhileIdleOrUnservableAndKeptWhileBusy) {
  node.notify.setIdle(true);
  // One second short of the 120000 ms idle period nothing may be released; the next step of 1000
  // reaches it exactly.
  clock.advance(119000);
  node.notify.onTimer(1);
  EXPECT_TRUE(node.parts.linkStates.empty());
  clock.advance(1000);
  node.notify.onTimer(1);
  // The recorded states pile up over the test, so entries 0, 1 and 2 show the order: released for
  // idleness, taken back, released again because the peer cannot be served.
  ASSERT_EQ(node.parts.linkStates.size(), 1u);
  EXPECT_EQ(node.parts.linkStates[0], std::make_pair(kCid, true));
  node.notify.setIdle(false);
  node.notify.onTimer(1);
  ASSERT_EQ(node.parts.linkStates.size(), 2u);
  EXPECT_EQ(node.parts.linkStates[1], std::make_pair(kCid, false)) << "a busy channel takes the release back";
  // A paused item whose record lacks the peer's next 100 blocks cannot serve it.
  node.deliver(node.query(kCid, kCc, 2, 40, {40}));
  node.parts.hasDisk = true;
  node.parts.disk = VodDiskView{500, 10, 60, 1};
  node.parts.continuous = false;
  clock.advance(10000);
  node.notify.onTimer(1);
  ASSERT_EQ(node.parts.linkStates.size(), 3u);
  EXPECT_EQ(node.parts.linkStates[2], std::make_pair(kCid, true));
}

TEST_F(VodNotifyTest, PendingQueryIsSentAgainUnlessDownloadsRunBelowTheWantList) {
  const uint32_t want[] = {70, 71};
  node.notify.queryBlocksFromPeers(70, want, 2);
  // Discards the first query, so that what is read below was sent by the timer.
  sent();
  node.parts.running = {60, 61};
  node.notify.onTimer(1);
  EXPECT_TRUE(sent().empty()) << "downloads still run below the first wanted block";
  // Block 70 is the first wanted one and 75 lies above it. Neither is below the want list, so
  // nothing holds the query back.
  node.parts.running = {70, 75};
  node.notify.onTimer(1);
  EXPECT_EQ(sent(), std::vector<uint32_t>{4037});
  node.parts.running.clear();
  // The clock has not moved since the last call: while the query is pending, each timer call sends
  // it again.
  node.notify.onTimer(1);
  EXPECT_EQ(sent(), std::vector<uint32_t>{4037});
  // The answer lists no blocks, yet it is an answer: the query ends even though nothing became
  // ready.
  node.deliver(node.answer(kCid, kCc, {}, 0));
  node.notify.onTimer(1);
  EXPECT_TRUE(sent().empty()) << "an answer ends the pending query";
}

}  // namespace
