// The VOD tracker client against the loopback test tracker (tests/origin/test_tracker.py,
// listening on 127.0.0.1-3) over real UDP: the requests byte for byte against an encoder
// written from the layout tables, their sizes, the peer-group cycle of asking for peers,
// the announce reply, the cache-clear reply, the play-information round trip, and the
// refusal of replies and notices that do not come from the tracker or do not fit.
#include "vod/vod_tracker.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/client_context.h"
#include "p2p/peer_conn_base.h"
#include "p2p/tracker_mgr.h"
#include "runtime/byte_order.h"
#include "runtime/engine_version.h"
#include "runtime/p2p_utils.h"
#include "runtime/qz_singleton.h"
#include "runtime/system_resource_utils.h"
#include "tests/runtime/support/log_capture.h"
#include "tests/runtime/support/loopback_ports.h"
#include "tests/runtime/support/loopback_udp.h"
#include "tests/vod/support/vod_tracker_rig.h"
#include "tests/vod/support/vod_tracker_wire.h"

namespace {

using qztest::FakeVodRecords;
using qztest::TestTrackerProc;
using qztest::VodTrackerRig;
using qztest::VodWire;

// Requests carry odd numbers. The replies the tests use are 1004 to an announce, 1014 to a report
// and 1016 to both play-information requests, 1015 and 1017.
constexpr uint32_t kConnect = 1001, kAnnounce = 1003, kLogout = 1009, kReport = 1013, kCatchUp = 1015, kInfo = 1017;
// A fixed mask word for set_protocol_rand. Without it the masked bytes of a request could not be
// predicted and compared with an expected datagram.
constexpr uint32_t kWord = 0x1A2B3C4D;

// Each hash is 40 upper-case hex digits, so 20 bytes on the wire. Upper case matters: hash_hex and
// the host's recorded hashes are compared with these strings as they stand.
const std::string H1 = "A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3B4";
const std::string H2 = "C1C2C3C4C5C6C7C8C9CACBCCCDCECFD0D1D2D3D4";
const std::string H3 = "E1E2E3E4E5E6E7E8E9EAEBECEDEEEFF0F1F2F3F4";
const std::string H4 = "0102030405060708090A0B0C0D0E0F1011121314";
const std::string HM = "9192939495969798999A9B9C9D9E9FA0A1A2A3A4";

// The test tracker writes hashes in lower case in its log, so the constants pass through here
// before they are compared with log fields. The cast to unsigned char is needed because
// std::tolower is undefined for negative values.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string text_of(const qz_sock_addr& a) {
  char buf[24];
  return P2PUtils::socketAddrToHost(&a, buf);
}

std::vector<uint8_t> bytes(const std::string& hex) { return qztest::hash_bytes(hex); }

// The sequence number a sent datagram carries (its header unmasked with the fixed word).
uint32_t seq_of(const std::vector<uint8_t>& d) {
  // The mask word itself travels in clear in the first four bytes, so this works for any word. The
  // datagram must be at least 32 bytes long, as the sequence number sits at offset 28.
  uint32_t w = qz::load_be32(d.data());
  return qz::load_be32(d.data() + 28) ^ w;
}

// The three numbers as the tests use them: type 0 is a VOD item, 1 a catch-up item, 2 a
// play-information item; state 0 is in play and 1 stopped; cache 1 means the user kept it.
VodTrackerRecord record(const std::string& hash, uint8_t type, uint8_t state, uint8_t cache) {
  return FakeVodRecords::make(hash, type, state, cache);
}

// Each test gets its own tracker process and fake clock. The rigs are locals of the test bodies
// that refer to both, so they are destroyed before the fixture's members.
class VodTrackerTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running against a tracker that did not start.
  void SetUp() override {
    ASSERT_TRUE(tracker.ok()) << tracker.error();
    A1 = tracker.addr(0);
    A2 = tracker.addr(1);
  }
  // The word set by set_protocol_rand outlives the rig, so it is put back to 0 or the next test
  // would inherit it.
  void TearDown() override { set_protocol_rand(0, 0); }
  // A refused command fails the test but does not stop it. The reply is returned because some
  // callers read values from it, such as the size after "sent=".
  std::string cmd(const std::string& line) {
    std::string r = tracker.command(line);
    EXPECT_EQ(r.substr(0, 2), "ok") << line << " -> " << r;
    return r;
  }
  qztest::FakeMonoClock clock;
  TestTrackerProc tracker{{"127.0.0.1", "127.0.0.2", "127.0.0.3"}, {"--token", "nokey"}};
  std::string A1, A2;
};

// ---- requests ----

TEST_F(VodTrackerTest, ConnectIsTheVodLayoutWithTheTokenTextAndTheMaskedBuildInfo) {
  // The word has to be fixed before the rig sends its first connect, since the header and the
  // build info are both masked with it.
  ASSERT_EQ(set_protocol_rand(0, kWord), 0);
  VodTrackerRig r(clock, tracker);
  r.host.token = "tkn-VOD-1";
  ASSERT_EQ(r.init(A1), 0);
  r.login();
  auto sent = r.sent(kConnect);
  ASSERT_FALSE(sent.empty());
  int infoLen = 0;
  const char* info = getEngineCompileInfo(infoLen);
  // The token is sent with its terminating zero, and the length counts it: "tkn-VOD-1" has 9
  // characters, so the length field says 10.
  const std::string attr = r.host.token + '\0';
  VodWire w;
  w.u32(static_cast<uint32_t>(attr.size())).raw(attr);
  const std::string blob = qztest::vod_build_info_blob(info, static_cast<uint32_t>(infoLen), kWord);
  w.u32(static_cast<uint32_t>(blob.size())).raw(blob).u8(0);
  // The first connect goes out with cc 0 and sequence number 1. The later requests in these tests
  // are compared with the cc the tracker client holds after the login.
  EXPECT_EQ(sent[0].data, w.datagram({kConnect, r.host.connectId, 0, 1}, kWord));

  auto logged = tracker.entries("in", kConnect);
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged[0].get("variant"), "vod");
  EXPECT_EQ(logged[0].num("cid"), r.host.connectId);
  EXPECT_EQ(text_of(r.tracker.getSelfAddr()), "127.0.0.1:" + std::to_string(r.tracker.transport().get_socket_port()));
}

// One row per request: how the test makes the tracker send it, its layout from the
// tables, and the size the tracker must see.
TEST_F(VodTrackerTest, RequestsAreTheTablesLayoutsByteForByteAndOfTheirSizes) {
  ASSERT_EQ(set_protocol_rand(0, kWord), 0);
  VodTrackerRig r(clock, tracker);
  r.records.analysed = false;  // before the cache's analysis has ended
  ASSERT_EQ(r.init(A1), 0);
  r.login();
  // Both values go into every expected header below, so they are read after the login, when the cc
  // is settled.
  const uint64_t cid = r.host.connectId;
  const uint32_t cc = r.tracker.cc();
  const std::vector<uint8_t> h = bytes(H1);
  const qz_sock_addr local = r.tracker.getSelfAddr();

  const uint32_t maxPeers = CPeerConnBase::getMaxPeerNums();
  const uint8_t share = qz_singleton<CClientContext>::instance()->forbidShareToPeer() ? 0 : 1;
  // The expected size is a 36-byte header plus the body. The catch-up row is 36 + 20 + 4 + 10 + 8
  // + 8 + 4 = 90, and the report without records is 36 + 8 + 8 + 1 + 8 = 61.
  struct Case {
    const char* name;
    uint32_t type;
    std::function<void()> send;
    std::function<void(VodWire&)> body;
    uint32_t size;
    size_t passes;  // over a one-address group: one for announce and report, two for the others
  };
  const std::string epg = "EPG0123456";
  const char* texts[8] = {"file-7", "fk", "tt3", "HLS", "src", "user", "pw", "1"};
  // The eight texts add up to 6 + 2 + 3 + 3 + 3 + 4 + 2 + 1 = 24 bytes, so the play-information
  // request must be 84 + 24 = 108 bytes long.
  uint32_t textSum = 0;
  for (const char* t : texts) textSum += static_cast<uint32_t>(std::strlen(t));
  const Case cases[] = {
      {"announce without records", kAnnounce, [&] { r.tracker.sendAnnouceMsg(0); },
       [&](VodWire& w) {
         // The number of peers is a single byte on the wire, so a larger limit is sent as 255 and
         // does not wrap.
         w.u8(255).u8(maxPeers > 255 ? 255 : maxPeers).u8(4);
         // Three empty address slots come before the local address. With 6 bytes an address, the
         // four of them make 24 of the 31 body bytes.
         for (int i = 0; i < 3; ++i) w.addr(0, 0);
         w.addr(local.ip, local.port).u8(0).u8(share).u8(0).u8(0);
       },
       67, 1},
      {"resource report without records", kReport, [&] { r.tracker.sendResReportMsg(); },
       [&](VodWire& w) {
         // The first field is available plus used space, which need not equal the total; the total
         // is sent separately as the last field.
         const uint64_t avail = CSystemResourceUtils::getWorkPathAvailableSize();
         const uint64_t used = CSystemResourceUtils::getWorkPathUsedSize();
         w.u64(avail + used).u64(avail).u8(0).u64(CSystemResourceUtils::getWorkPathTotalSize());
       },
       61, 1},
      {"catch-up play information", kCatchUp,
       [&] { EXPECT_EQ(r.tracker.requestCatchUpInfoToPlay(h.data(), 10, epg.c_str(), 1700000000, 3600, 77), 1); },
       [&](VodWire& w) { w.raw(h.data(), 20).u32(10).raw(epg).u64(1700000000).u64(3600).u32(77); }, 90, 2},
      {"play information", kInfo,
       [&] {
         // The caller passes every length in front of its text, so a number here must be changed
         // together with the text it measures.
         EXPECT_EQ(r.tracker.requestInfoToPlay(h.data(), 123456789, 6, texts[0], 2, texts[1], 3, texts[2], 3, texts[3],
                                               3, texts[4], 4, texts[5], 2, texts[6], 1, texts[7], 78),
                   1);
       },
       [&](VodWire& w) {
         w.raw(h.data(), 20).u64(123456789);
         // Each of these texts has a two-byte length, unlike the four-byte length in front of the
         // catch-up request's text.
         for (const char* t : texts) w.u16(static_cast<uint32_t>(std::strlen(t))).raw(std::string(t));
         w.u32(78);
       },
       84 + textSum, 2},
  };
  for (const Case& c : cases) {
    // The login has already sent some requests of these types, so each row checks just what was
    // added after this count.
    size_t before = r.sent(c.type).size();
    c.send();
    r.settle();
    auto sent = r.sent(c.type);
    ASSERT_EQ(sent.size(), before + c.passes) << c.name;
    VodWire w;
    c.body(w);
    // Every pass has its own sequence number. It is taken from the sent datagram, so all other
    // bytes must still match the layout.
    for (size_t i = before; i < sent.size(); ++i)
      EXPECT_EQ(sent[i].data, w.datagram({c.type, cid, cc, seq_of(sent[i].data)}, kWord)) << c.name;
    auto logged = tracker.entries("in", c.type);
    ASSERT_FALSE(logged.empty()) << c.name;
    EXPECT_EQ(logged.back().num("len"), c.size) << c.name;
  }
  auto info = tracker.entries("in", kInfo).back();
  EXPECT_EQ(info.get("fileid"), "file-7");
  // The tracker's log gives the password's length, here 2 for "pw".
  EXPECT_EQ(info.get("passlen"), "2");
  EXPECT_EQ(tracker.entries("in", kCatchUp).back().get("epg"), epg);
}

// Five records go in and three come out: H1, the item under its media id HM, and H3. The covered
// item and the catch-up record are left out of the list.
TEST_F(VodTrackerTest, AnnounceCarriesTheCacheRecordsLockedIdsAndServerEntries) {
  ASSERT_EQ(set_protocol_rand(0, kWord), 0);
  VodTrackerRig r(clock, tracker);
  // A record in play with a server id: it should appear both in the resource list and in the
  // server list.
  VodTrackerRecord playing = record(H1, 0, 0, 0);
  playing.readyBlocks = 5;
  playing.localMax = 9;
  playing.cgSvrId = 77;
  std::memset(playing.cgCkSum, 0x5C, 16);
  playing.serverStatus = 1;
  // A play-information item whose media id names a cached record: skipped, yet counted in positions.
  VodTrackerRecord covered = record(H4, 2, 1, 0);
  covered.hasMediaId = 1;
  std::memcpy(covered.mediaId, bytes(H1).data(), 20);
  // One whose media id names nothing cached: announced under the media id.
  VodTrackerRecord item = record(H2, 2, 1, 0);
  item.hasMediaId = 1;
  std::memcpy(item.mediaId, bytes(HM).data(), 20);
  item.readyBlocks = 3;
  item.localMax = 4;  // not in play: not sent
  VodTrackerRecord asked = record(H3, 0, 0, 1);
  asked.readyBlocks = 2;
  asked.localMax = 2;
  asked.cgSvrId = 88;
  // Type 1 is a catch-up item. It must not show up in the announce of a VOD tracker, which the
  // size check below would reveal.
  VodTrackerRecord catchUp = record("F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF0001020304", 1, 0, 0);
  r.records.records = {playing, covered, item, asked, catchUp};
  r.host.lockedIds = {11, 22};
  // Peers already connected are taken off the number wanted, and the result stops at 0 when there
  // are more than the limit.
  r.host.commPeers = 3;
  ASSERT_EQ(r.init(A1), 0);
  r.login();
  // An answer would end the asking. With answers off, the request for H3 stays open while the tick
  // sends it.
  cmd("answer all 1003 off");
  std::vector<uint8_t> h3 = bytes(H3);
  ASSERT_EQ(r.tracker.ask_peers(h3.data(), 30), 30);
  r.tick();

  auto sent = r.sent(kAnnounce);
  ASSERT_FALSE(sent.empty());
  const qz_sock_addr local = r.tracker.getSelfAddr();
  const uint32_t maxPeers = CPeerConnBase::getMaxPeerNums();
  const uint32_t wanted = maxPeers > 3 ? maxPeers - 3 : 0;
  VodWire w;
  w.u8(255).u8(wanted > 255 ? 255 : wanted).u8(4);
  for (int i = 0; i < 3; ++i) w.addr(0, 0);
  w.addr(local.ip, local.port).u8(3);
  // A resource entry is 26 bytes: hash, in-play flag, peer-group index, ready blocks, highest
  // local block. H1 plays but is not asked for, so its index is 0.
  w.raw(bytes(H1).data(), 20).u8(1).u8(0).u16(5).u16(9);
  // This item is not in play, so its localMax of 4 goes out as 0.
  w.raw(bytes(HM).data(), 20).u8(0).u8(0).u16(3).u16(0);
  // H3 is the asked resource, so it carries peer-group index 1, the first group.
  w.raw(h3.data(), 20).u8(1).u8(1).u16(2).u16(2);
  w.u8(qz_singleton<CClientContext>::instance()->forbidShareToPeer() ? 0 : 1).u8(2).u64(11).u64(22).u8(2);
  // A server entry is 30 bytes: id, check sum, position, status. The position is the record's
  // index in the cache list: H1 is at 0.
  w.u64(77).raw(std::string(16, '\x5C')).u32(0).u16(1);
  // H3 is third among the announced resources but has position 3, not 2, because the skipped item
  // at index 1 still counts.
  w.u64(88).raw(std::string(16, '\0')).u32(3).u16(0);
  EXPECT_EQ(sent.back().data,
            w.datagram({kAnnounce, r.host.connectId, r.tracker.cc(), seq_of(sent.back().data)}, kWord));
  // In numbers: 67 + 78 + 16 + 60 = 221 bytes, for three resources, two locked ids and two server
  // entries.
  EXPECT_EQ(sent.back().data.size(), 67u + 26 * 3 + 8 * 2 + 30 * 2);
  auto logged = tracker.entries("in", kAnnounce).back();
  EXPECT_EQ(logged.get("asked"), lower(H3));
  EXPECT_EQ(logged.get("pgidx"), "1");
  EXPECT_EQ(logged.get("locked"), "11+22");
}

// ---- asking for peers ----

TEST_F(VodTrackerTest, PeerGroupIndexRunsOneToTenAndBackOverTheAnswersForOneResource) {
  VodTrackerRig r(clock, tracker);
  r.records.records = {record(H1, 0, 0, 0), record(H2, 0, 0, 0)};
  ASSERT_EQ(r.init(A1), 0);
  r.login();
  std::vector<uint8_t> h1 = bytes(H1), h2 = bytes(H2);
  // An announce that asks for no peers carries index 0. Dropping those leaves the indexes of the
  // asking announces in the order they arrived.
  auto indexes = [&] {
    std::vector<int> out;
    for (auto& e : tracker.entries("in", kAnnounce))
      if (e.num("pgidx") != 0) out.push_back(static_cast<int>(e.num("pgidx")));
    return out;
  };
  // Each answer moves the index on by one. After ten rounds it wraps, so the eleventh announce
  // asks for group 1 again.
  for (int i = 0; i < 11; ++i) {
    // A second call for the same hash before the answer does not start the groups again.
    r.tracker.ask_peers(h1.data(), 30);
    r.tracker.ask_peers(h1.data(), 30);
    r.tick();
    EXPECT_EQ(r.tracker.pendingPeers(), 0u) << "the answer ends the asking";
  }
  EXPECT_EQ(indexes(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 1}));
  ASSERT_EQ(r.host.peers.size(), 11u);
  EXPECT_EQ(qztest::hash_hex(reinterpret_cast<const uint8_t*>(r.host.peers[0].hash.data())), H1)
      << "the answer's channel id names the asked resource";
  // The index already points at the group for the next request: round eleven sent 1, and its
  // answer moved it to 2.
  EXPECT_EQ(r.tracker.peerGroupIndex(), 2);

  r.tracker.resetPeerGroups(h2.data());  // another hash changes nothing
  EXPECT_EQ(r.tracker.peerGroupIndex(), 2);
  // Resetting the hash that was asked last does take effect, so its next request starts at 1 and
  // not at 2.
  r.tracker.resetPeerGroups(h1.data());
  r.tracker.ask_peers(h1.data(), 30);
  r.tick();
  r.tracker.ask_peers(h2.data(), 30);  // a new hash starts at 1
  r.tick();
  auto all = indexes();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(std::vector<int>(all.end() - 2, all.end()), (std::vector<int>{1, 1}));
  EXPECT_EQ(tracker.entries("in", kAnnounce).back().get("asked"), lower(H2));

  // Without answers the asking goes on, every re-announce with the same index.
  cmd("answer all 1003 off");
  // The answer to the previous request for H2 left the index at 2. With no more answers it stays
  // there through all twelve ticks, and the 30 wanted peers stay pending.
  r.tracker.ask_peers(h2.data(), 30);
  r.ticks(12);
  EXPECT_EQ(r.tracker.pendingPeers(), 30u);
  auto last = tracker.entries("in", kAnnounce);
  EXPECT_EQ(last.back().get("pgidx"), "2");
  // Closing with false still sends a logout. After it ask_peers returns -1; the logout is waited
  // for because the tracker is another process that reads it in its own time.
  r.tracker.close(false);
  EXPECT_EQ(r.tracker.ask_peers(h2.data(), 30), -1);
  EXPECT_TRUE(tracker.wait_for("in", kLogout, 1));
}

TEST_F(VodTrackerTest, TwoEnginesAskingForOneResourceAreGivenEachOther) {
  VodTrackerRig a(clock, tracker), b(clock, tracker);
  // The two rigs need different connect ids, or the tracker could not tell one engine from the
  // other.
  b.host.connectId = a.host.connectId + 1;
  a.records.records = {record(H1, 0, 0, 0)};
  b.records.records = {record(H1, 0, 1, 0)};
  ASSERT_EQ(a.init(A1), 0);
  ASSERT_EQ(b.init(A1), 0);
  // In this mode the tracker builds its peer lists from the announces it has received, so b must
  // have announced H1 before a asks.
  cmd("set peers auto");
  a.login();
  b.login();
  b.tick();  // b's announce lists the resource
  std::vector<uint8_t> h = bytes(H1);
  a.tracker.ask_peers(h.data(), 30);
  a.tick();
  ASSERT_FALSE(a.host.peers.empty());
  const auto& got = a.host.peers.back();
  ASSERT_EQ(got.chunks.size(), 1u);
  // The group id of a peer is its connect id, which is how a recognises b.
  EXPECT_EQ(got.chunks[0].groupId, b.host.connectId);
  EXPECT_EQ(text_of(got.chunks[0].addrs[0]), "127.0.0.1:" + std::to_string(b.tracker.transport().get_socket_port()));
}

// ---- the announce reply ----

TEST_F(VodTrackerTest, AnnounceRepliesTable) {
  VodTrackerRig r(clock, tracker);
  ASSERT_EQ(r.init(A1), 0);
  r.login();
  const std::string to = r.to();
  const std::string chan = " chanid=" + H1;
  const std::string peers = " peers=gid=9,kind=0,addrs=127.0.0.8:4000+127.0.0.9:4001+127.0.0.10:4002";
  // 44 + 13 + 18 + 6 = 81 bytes up to the channel id, 101 with it, 109 with the server time.
  struct Case {
    const char* name;
    std::string send;
    bool taken;     // external address and server time read
    bool notified;  // peers handed up
  };
  // The shortest whole reply has no groups: 44 + 6 + 20 + 8 = 78 bytes, so 77 is refused outright.
  // Cut at 100, the external address at 75 to 80 is whole but the channel id is not, so no peers
  // are handed up.
  const Case cases[] = {
      {"77 bytes", "1004 " + to + chan + " vod=1 ext=5.6.7.1:1 cut=77", false, false},
      {"78 bytes, no groups", "1004 " + to + chan + " vod=1 ext=5.6.7.2:2", true, false},
      {"groups run past the end", "1004 " + to + peers + chan + " vod=1 ext=5.6.7.3:3 cut=80", false, false},
      {"cut inside the channel id", "1004 " + to + peers + chan + " vod=1 ext=5.6.7.4:4 cut=100", true, false},
      {"cut inside the server time", "1004 " + to + peers + chan + " vod=1 ext=5.6.7.5:5 cut=105", true, true},
      {"another login", "1004 " + to + peers + chan + " vod=1 hcid=5", false, false},
      {"another cc", "1004 " + to + peers + chan + " vod=1 hcc=5", false, false},
      {"a foreign sender", "1004 " + to + peers + chan + " vod=1 from=127.0.0.9", false, false},
      {"whole", "1004 " + to + peers + chan + " vod=1 ext=5.6.7.6:6", true, true},
  };
  for (const Case& c : cases) {
    size_t ext = r.host.externChanges.size();
    size_t notified = r.host.peers.size();
    uint64_t serverTime = r.tracker.getServerTime();
    cmd("send " + c.send);
    r.settle();
    EXPECT_EQ(r.host.externChanges.size() - ext, c.taken ? 1u : 0u) << c.name;
    EXPECT_EQ(r.host.peers.size() - notified, c.notified ? 1u : 0u) << c.name;
    if (!c.taken) {
      EXPECT_EQ(r.tracker.getServerTime(), serverTime) << c.name;
    }
  }
  // The lower bound just shows that a real clock value was read and not 0 or a piece of another
  // field.
  EXPECT_GT(r.tracker.getServerTime(), 1600000000u);
  EXPECT_EQ(text_of(r.tracker.selfAddr(TrackerBase::SELF_EXTERNAL)), "5.6.7.6:6");
  ASSERT_FALSE(r.host.peers.empty());
  const auto& p = r.host.peers.back();
  EXPECT_EQ(qztest::hash_hex(reinterpret_cast<const uint8_t*>(p.hash.data())), H1);
  ASSERT_EQ(p.chunks.size(), 1u);
  EXPECT_EQ(p.chunks[0].count, 3u);
  EXPECT_EQ(text_of(p.chunks[0].addrs[2]), "127.0.0.10:4002");
}

// ---- the resource report reply ----

TEST_F(VodTrackerTest, CacheClearRepliesClearOnlyWhatNeitherPlaysNorWasKeptByTheUser) {
  VodTrackerRig r(clock, tracker);
  // H1 automatic and stopped, H2 playing, H3 user-cached; H4 unknown to the cache.
  r.records.records = {record(H1, 0, 1, 0), record(H2, 0, 0, 0), record(H3, 0, 1, 1)};
  ASSERT_EQ(r.init(A1), 0);
  // Set before the login, so that the reply to the report sent after the connect already names H1.
  cmd("set clearids " + H1);
  r.login();
  ASSERT_FALSE(r.host.cleared.empty()) << "the reply to the report after the connect";
  EXPECT_EQ(r.host.cleared[0], H1);
  EXPECT_EQ(tracker.entries("in", kReport).back().get("entries").substr(0, 40), lower(H1));
  // The standing list is emptied and pending replies are taken in, so the rows below see just the
  // clears they send themselves.
  cmd("set clearids");
  r.settle();

  const std::string to = r.to();
  struct Case {
    const char* name;
    std::string send;
    std::vector<std::string> cleared;
  };
  // H4 is cleared although the cache has no record of it: nothing says that it plays or was kept.
  // Two ids need 36 + 1 + 40 = 77 bytes, so at 76 neither is cleared, not even the first, which
  // arrived whole.
  const Case cases[] = {
      {"all four", "1014 " + to + " ids=" + H1 + "+" + H2 + "+" + H3 + "+" + H4, {H1, H4}},
      {"a foreign sender", "1014 " + to + " ids=" + H1 + " from=127.0.0.9", {}},
      {"another login", "1014 " + to + " ids=" + H1 + " hcid=5", {}},
      {"another cc", "1014 " + to + " ids=" + H1 + " hcc=5", {}},
      {"36 bytes", "1014 " + to + " ids=" + H1 + " cut=36", {}},
      {"count past the datagram", "1014 " + to + " ids=" + H1 + "+" + H4 + " cut=76", {}},
      {"none", "1014 " + to, {}},
  };
  for (const Case& c : cases) {
    r.host.cleared.clear();
    cmd("send " + c.send);
    r.settle();
    EXPECT_EQ(r.host.cleared, c.cleared) << c.name;
  }
}

// ---- address notices ----

std::string cdn_group(const std::string& token) {
  // Colons and equals signs inside a value are percent-encoded because the command uses them as
  // separators. The {hash} marks arrive filled in with the item's hash.
  return "4:gid=9,value=3,desc=edge,server=http%3A//127.0.0.1%3A8080/vod/{hash}/index.m3u8,token=" + token +
         ",header=X-Cdn-Auth%3A%20hdr";
}
const std::string kCdnToken = "cliStreamHash%3D{hash}%26mediaId%3D{hash}%26tk%3Dsecret-cdn";

TEST_F(VodTrackerTest, PlayInformationRequestsAreAnsweredWithACdnGroupHandedUpPerAnswer) {
  VodTrackerRig r(clock, tracker, TrackerBase::KIND_CATCHUP);
  r.host.takeFirst = true;  // a task takes the first node; the tracker frees the rest
  ASSERT_EQ(r.init(A1), 0);
  std::vector<uint8_t> h = bytes(H1);
  // Before the login the request returns 0, so the caller learns that it was not sent.
  EXPECT_EQ(r.tracker.requestCatchUpInfoToPlay(h.data(), 3, "epg", 1, 2, 3), 0) << "not connected";
  r.login();
  cmd("set playinfo groups=" + cdn_group(kCdnToken) + ";" + cdn_group("x"));
  ASSERT_EQ(r.tracker.requestCatchUpInfoToPlay(h.data(), 3, "epg", 1700000000, 1800, 5), 1);
  r.settle();
  // A one-address group gets the request twice, and so two answers.
  ASSERT_EQ(r.host.notices.size(), 2u);
  // The two groups of one answer are handed up together as one notice, not one by one.
  ASSERT_EQ(r.host.notices[0].size(), 2u);
  const auto& g = r.host.notices[0][0];
  EXPECT_EQ(g.type, 4);
  EXPECT_EQ(g.groupId, 9u);
  EXPECT_EQ(g.server, "http://127.0.0.1:8080/vod/" + H1 + "/index.m3u8");
  EXPECT_EQ(g.token, "cliStreamHash=" + H1 + "&mediaId=" + H1 + "&tk=secret-cdn");
  EXPECT_EQ(g.header, "X-Cdn-Auth: hdr");
  EXPECT_EQ(r.host.taken.size(), 2u);

  const char* t[8] = {"f", "k", "t", "p", "s", "u", "w", "l"};
  ASSERT_EQ(r.tracker.requestInfoToPlay(h.data(), 9, 1, t[0], 1, t[1], 1, t[2], 1, t[3], 1, t[4], 1, t[5], 1, t[6], 1,
                                        t[7], 6),
            1);
  r.settle();
  // Two more answers join the first two. A catch-up tracker can send the ordinary play-information
  // request as well, and both are answered with 1016.
  EXPECT_EQ(r.host.notices.size(), 4u);
  EXPECT_EQ(tracker.entries("out", 1016).size(), 4u);
  EXPECT_EQ(tracker.entries("in", kCatchUp).back().get("reqseq"), "5");
}

TEST_F(VodTrackerTest, ForgedAddressNoticesAreDropped) {
  VodTrackerRig r(clock, tracker);
  ASSERT_EQ(r.init(A1), 0);
  r.login();
  const std::string base = "1016 " + r.to() + " hash=" + H1 + " groups=" + cdn_group(kCdnToken);
  struct Case {
    const char* name;
    std::string send;
    bool taken;
  };
  const Case cases[] = {
      {"a foreign sender", base + " from=127.0.0.9", false},
      {"a foreign port", base + " from=127.0.0.1:1", false},
      {"another login", base + " hcid=5", false},
      {"another cc", base + " hcc=5", false},
      {"the plain notice", "1011 " + r.to() + " groups=2:gid=9,server=127.0.0.1%3A80,token=t", false},
      {"the tracker's", base, true},
  };
  for (const Case& c : cases) {
    size_t before = r.host.notices.size();
    cmd("send " + c.send);
    r.settle();
    EXPECT_EQ(r.host.notices.size() - before, c.taken ? 1u : 0u) << c.name;
  }
}

// Before the tracker has answered a connect, no reply or notice is taken, even one that
// names this login and comes from the tracker's address.
TEST_F(VodTrackerTest, RepliesAndNoticesWhileConnectingAreDropped) {
  VodTrackerRig r(clock, tracker);
  r.records.records = {record(H1, 0, 1, 0)};
  ASSERT_EQ(r.init(A1), 0);
  // With no connect answered, the client stays in the connecting state for as long as the test
  // needs.
  cmd("answer all all off");
  r.tracker.start();
  r.settle();
  ASSERT_EQ(r.tracker.state(), TrackerBase::STATE_CONNECTING);
  const std::vector<uint8_t> h = bytes(H1);
  VodWire announce;
  announce.u32(0).u32(0).addr(0x05060708, 9).raw(h.data(), 20).u64(1700000000);
  VodWire clear;
  clear.u8(1).raw(h.data(), 20);
  VodWire notice;  // one CDN group: type, id, description, value, server, token, header, check sum
  notice.u8(1).u8(4).u64(9).u32(1).raw("d").u32(0).u32(1).raw("s").u32(1).raw("t").u32(0).raw(std::string(16, '\1'));
  // The datagrams go straight to proc_msg with the tracker's own address as sender. The cc is read
  // anew on every call, so the second delivery carries the one valid after the connect.
  auto deliver = [&] {
    const std::pair<uint32_t, const VodWire*> replies[] = {{1004, &announce}, {1014, &clear}, {1016, &notice}};
    qz_sock_addr from = r.tracker.currentGroupAddrs()[0];
    for (const auto& p : replies) {
      std::vector<uint8_t> d = p.second->datagram({p.first, r.host.connectId, r.tracker.cc(), 1}, 0);
      r.tracker.proc_msg(d.data(), static_cast<uint32_t>(d.size()), from);
    }
  };
  deliver();
  EXPECT_TRUE(r.host.externChanges.empty());
  EXPECT_EQ(r.tracker.getServerTime(), 0u);
  EXPECT_TRUE(r.host.cleared.empty());
  EXPECT_TRUE(r.host.notices.empty());
  // The same datagrams once connected are taken.
  cmd("answer all all on");
  r.ticks(2);
  ASSERT_EQ(r.tracker.state(), TrackerBase::STATE_CONNECTED);
  // The login reports address changes of its own, so they are dropped before the second delivery
  // is counted.
  r.host.externChanges.clear();
  deliver();
  ASSERT_EQ(r.host.externChanges.size(), 1u);
  EXPECT_EQ(text_of(r.host.externChanges[0]), "5.6.7.8:9");
  EXPECT_EQ(r.tracker.getServerTime(), 1700000000u);
  EXPECT_EQ(r.host.cleared, (std::vector<std::string>{H1}));
  EXPECT_EQ(r.host.notices.size(), 1u);
}

// Every prefix of each reply is refused or read only as far as it is whole; counts
// and lengths larger than the datagram, and datagrams past the transport's size, are dropped.
TEST_F(VodTrackerTest, CutAndOversizedRepliesAreDropped) {
  VodTrackerRig r(clock, tracker);
  r.records.records = {record(H1, 0, 1, 0)};
  ASSERT_EQ(r.init(A1), 0);
  r.login();
  const std::string to = r.to();
  struct Sweep {
    const char* name;
    std::string send;
    uint32_t full;
  };
  const std::string notice = "1016 " + to + " hash=" + H1 + " groups=" + cdn_group(kCdnToken);
  // One clear id makes 36 + 1 + 20 = 57 bytes. A full size of 0 means that the size is not
  // checked.
  const Sweep sweeps[] = {
      {"cache clear", "1014 " + to + " ids=" + H1, 57},
      {"address notice", notice, 0},
  };
  for (const Sweep& s : sweeps) {
    std::string r1 = cmd("send " + s.send);
    r.settle();
    // The tracker reports how many bytes it sent, which gives the upper end of the sweep.
    uint32_t full = static_cast<uint32_t>(std::stoul(r1.substr(r1.find("sent=") + 5)));
    if (s.full) {
      EXPECT_EQ(full, s.full) << s.name;
    }
    // Counted after the whole datagram was taken, so any later increase comes from a cut one.
    size_t notices = r.host.notices.size(), cleared = r.host.cleared.size();
    // Every length from 36 to 60 is tried, where the header ends and the first fields begin, then
    // every seventh to keep the sweep short. For the cache clear that is 36 to 56, each cut.
    for (uint32_t cut = 36; cut < full; cut += (cut < 60 ? 1 : 7)) {
      cmd("send " + s.send + " cut=" + std::to_string(cut));
      r.settle();
    }
    EXPECT_EQ(r.host.notices.size(), notices) << s.name;
    EXPECT_EQ(r.host.cleared.size(), cleared) << s.name;
  }
  struct Case {
    const char* name;
    std::string send;
  };
  const std::string big(1700, 'x');
  // With keeplen=1 the header goes on claiming the full body. Two ids need 77 bytes but 60 arrive,
  // so the stated length cannot be relied on.
  const Case cases[] = {
      // A datagram longer than any the transport takes.
      {"oversized notice", "1016 " + to + " groups=4:gid=1,server=http%3A//h/,token=" + big},
      // The header's body length claims more than arrived.
      {"body length past the end", "1014 " + to + " ids=" + H1 + "+" + H1 + " cut=60 keeplen=1"},
      {"group text length past the end", "1016 " + to + " groups=" + cdn_group("t") + " cut=70 keeplen=1"},
  };
  for (const Case& c : cases) {
    size_t notices = r.host.notices.size(), cleared = r.host.cleared.size();
    cmd("send " + c.send);
    r.settle();
    EXPECT_EQ(r.host.notices.size(), notices) << c.name;
    EXPECT_EQ(r.host.cleared.size(), cleared) << c.name;
  }
  // The tracker is still there for the whole ones (the sweeps' first one and this one).
  cmd("send " + notice);
  r.settle();
  EXPECT_EQ(r.host.notices.size(), 2u);
}

// ---- server status, asking again ----

TEST_F(VodTrackerTest, ServerStatusIsStoredAndAServerLossAnnouncesAtOnce) {
  VodTrackerRig r(clock, tracker);
  VodTrackerRecord withServer = record(H2, 0, 0, 0);
  withServer.cgSvrId = 5;
  VodTrackerRecord item = record(H3, 2, 1, 0);
  r.records.records = {record(H1, 0, 0, 0), withServer, item};
  ASSERT_EQ(r.init(A1), 0);
  r.login();
  EXPECT_EQ(r.host.infoRequests, (std::vector<std::string>{H1, H2, H3})) << "the connect asks every record again";
  r.host.infoRequests.clear();
  struct Case {
    const char* name;
    std::string hash;
    uint8_t status;
    bool stored, asksAgain, announces;
  };
  // A loss (status 1) announces even for an item not in the cache. Asking again also needs a
  // record without a server id, so H1 does it and H4 does not.
  const Case cases[] = {
      {"no server id, lost", H1, 1, true, true, true},
      {"a server id, back", H2, 0, true, false, false},
      {"not in the cache, lost", H4, 1, false, false, true},
  };
  for (const Case& c : cases) {
    size_t sets = r.records.statusSets.size(), asks = r.host.infoRequests.size(), ann = r.sent(kAnnounce).size();
    std::vector<uint8_t> h = bytes(c.hash);
    // There is no settle or tick before the counting, so the announce must leave inside this call.
    r.tracker.updateServerStatus(0, h.data(), c.status);
    EXPECT_EQ(r.records.statusSets.size() - sets, c.stored ? 1u : 0u) << c.name;
    EXPECT_EQ(r.host.infoRequests.size() - asks, c.asksAgain ? 1u : 0u) << c.name;
    EXPECT_EQ(r.sent(kAnnounce).size() - ann, c.announces ? 1u : 0u) << c.name;
  }
  size_t ann = r.sent(kAnnounce).size();
  // A null hash is accepted and must not lead to an announce.
  r.tracker.updateServerStatus(0, nullptr, 1);
  EXPECT_EQ(r.sent(kAnnounce).size(), ann);
}

// ---- groups, the transport, the tracker manager ----

TEST_F(VodTrackerTest, TracksTheBackupGroupAndCountsEveryAddress) {
  VodTrackerRig r(clock, tracker);
  // The text names three addresses, and getTrackerGroupNum counts all of them, also the two joined
  // by a dash.
  ASSERT_EQ(r.init(A1 + "," + tracker.addr(2) + "-" + A2), 0);
  EXPECT_EQ(r.tracker.getTrackerGroupNum(), 3u);
  cmd("answer 127.0.0.1 all off");
  cmd("answer 127.0.0.3 all off");
  r.tracker.start();
  r.settle();
  EXPECT_FALSE(r.tracker.isConnectedToBackupTracker());
  r.ticks(31);
  ASSERT_EQ(r.tracker.state(), TrackerBase::STATE_CONNECTED);
  EXPECT_TRUE(r.tracker.isConnectedToBackupTracker());
}

TEST_F(VodTrackerTest, ANewLocalAddressIsAnnouncedAtTheNextTick) {
  VodTrackerRig r(clock, tracker);
  ASSERT_EQ(r.init(A1), 0);
  r.login();
  const uint16_t port = r.tracker.transport().get_socket_port();
  // The port 1 given here is ignored: the address is taken over, but the port stays the one the
  // transport is bound to.
  r.tracker.setLocalAddr(qz_sock_addr{2, 1, 0x7F000002});
  EXPECT_EQ(text_of(r.tracker.getSelfAddr()), "127.0.0.2:" + std::to_string(port));
  EXPECT_EQ(r.tracker.onUpdateLocalIP(), TrackerBase::STATE_CONNECTED);
  r.tick();
  EXPECT_EQ(tracker.entries("in", kAnnounce).back().get("addrs"), "127.0.0.2:" + std::to_string(port));
}

TEST(VodChanCommTest, LocalPortTextsTable) {
  struct Case {
    const char* text;
    uint16_t base, range;
  };
  // A range of 50 is replaced by 1000, while 200 is kept. A bad base drops the whole text, so
  // 70000:100 gives 41000 and 1000. A range past the last port is cut: 65536 - 65000 = 536.
  const Case cases[] = {
      {"42000:50", 42000, 1000},  {"42000:200", 42000, 200}, {"42000", 41000, 1000},
      {"42000:", 42000, 1000},    {":300", 41000, 300},      {"65000:1000", 65000, 536},
      {"70000:100", 41000, 1000}, {"4x:100", 41000, 1000},   {"65535:100", 65535, 1},
  };
  for (const Case& c : cases) {
    CVodChanComm comm;
    comm.set_local_port(c.text);
    EXPECT_EQ(comm.basePort(), c.base) << c.text;
    EXPECT_EQ(comm.portRange(), c.range) << c.text;
  }
}

TEST(VodChanCommTest, TheTransportBindsInsideItsRangeAndRoutesEachProtocolWithItsKind) {
  qz_select_reactor reactor;
  ASSERT_EQ(reactor.open(50, 20, "vodcomm", nullptr), 0);
  for (uint8_t kind : {TrackerBase::KIND_VOD, TrackerBase::KIND_CATCHUP}) {
    qztest::RecordingVodHost host;
    CVodTracker t(kind);
    t.set_host(&host);
    const uint16_t base = qztest::free_port();
    t.transport().set_local_port((std::to_string(base) + ":100").c_str());
    // This test needs no tracker, so the address just has to parse; the datagrams come from the
    // loopback peer.
    ASSERT_EQ(t.initialize(&reactor, nullptr, "127.0.0.1:9"), 0);
    const uint16_t port = t.transport().get_socket_port();
    EXPECT_GE(port, base);
    EXPECT_LT(port, base + 100);
    qztest::LoopbackUdp peer;
    // The order matters: the host's route numbers 0, 1 and 2 are compared with the positions in
    // this array.
    const uint32_t ids[3] = {kQzPeerCtrlProtocolId, kQzPttServerProtocolId, kQzPttClientProtocolId};
    for (uint32_t id : ids) {
      uint8_t d[60] = {0};
      // The transport picks the route by the protocol id at offset 4; the rest of the datagram is
      // zero.
      qz::store_be32(d + 4, id);
      ASSERT_TRUE(peer.send_to(port, d, sizeof d));
    }
    ASSERT_TRUE(qztest::wait_until([&] {
      // The reactor is not run here, so the socket is read by hand until all three datagrams are
      // in.
      t.transport().handle_input(static_cast<long>(t.transport().main_socket()));
      return host.datagrams.size() >= 3;
    }));
    ASSERT_EQ(host.datagrams.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(host.datagrams[i].route, i);
      EXPECT_EQ(host.datagrams[i].kind, kind);
      EXPECT_EQ(host.datagrams[i].data.size(), 60u);
      EXPECT_EQ(host.datagrams[i].from.port, peer.port());
    }
    t.close(true);
  }
}

TEST(VodTrackerMgrTest, TheTrackerManagerMakesBothVodKinds) {
  struct Case {
    uint32_t kind;
    const char* channel;
    const char* type;
    const char* timer;
  };
  const Case cases[] = {{1, "vod", "VodTracker", "TrackerBase"},
                        {2, "catchUp", "CatchUpTracker", "TrackerBaseCatchUp"}};
  for (const Case& c : cases) {
    TrackerBase* t = CTrackerMgr::instance()->getTracker(c.kind);
    ASSERT_NE(t, nullptr) << c.kind;
    // The manager returns the base type; the cast proves the class and gives access to kind() and
    // transport().
    CVodTracker* v = dynamic_cast<CVodTracker*>(t);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->kind(), c.kind);
    EXPECT_STREQ(v->getChannel(), c.channel);
    EXPECT_STREQ(v->getTrackerTypeName(), c.type);
    EXPECT_STREQ(v->getScheduleName(), c.timer);
    EXPECT_EQ(v->transport().basePort(), 41000);
    EXPECT_EQ(v->getConnectId(), 0u) << "without a host no connect is sent";
    uint32_t size = 0;
    EXPECT_NE(v->getMsgSendBuf(size), nullptr);
    // The manager is shared by the whole process, so each tracker is closed before the next test
    // can meet it.
    CTrackerMgr::instance()->closeTracker(c.kind);
  }
  // Kind 0 is not a VOD kind, so the factory refuses it with null.
  EXPECT_EQ(CVodTracker::create_for_manager(0), nullptr);
}

// ---- secrets ----

TEST_F(VodTrackerTest, NoTokenPasswordOrKeyReachesTheLog) {
  // Capture starts before the rig exists, so that the lines of the connect, which carries the
  // token, are searched too.
  qztest::LogCapture logs;
  VodTrackerRig r(clock, tracker);
  r.host.token = "tkn-SECRET-4711";
  ASSERT_EQ(r.init(A1), 0);
  r.login();
  cmd("set playinfo groups=" + cdn_group(kCdnToken));
  std::vector<uint8_t> h = bytes(H1);
  // The key, user and password contain the word SECRET, as does the token, so one search covers
  // all four. The other texts may appear in the log.
  const char* t[8] = {"fid", "FKEY-SECRET-1", "tt", "HLS", "src", "USER-SECRET-2", "PASS-SECRET-3", "1"};
  uint16_t len[8];
  for (int i = 0; i < 8; ++i) len[i] = static_cast<uint16_t>(std::strlen(t[i]));
  ASSERT_EQ(r.tracker.requestInfoToPlay(h.data(), 1, len[0], t[0], len[1], t[1], len[2], t[2], len[3], t[3], len[4],
                                        t[4], len[5], t[5], len[6], t[6], len[7], t[7], 9),
            1);
  r.settle();
  cmd("send 1016 " + r.to() + " hash=" + H1 + " groups=" + cdn_group(kCdnToken) + " hcc=5");  // refused, logged
  r.settle();
  ASSERT_EQ(r.host.notices.size(), 2u) << "the answers to the two passes of the request only";
  // Every captured line is searched, including those about the refused notice, whose groups hold a
  // CDN token and an authentication header.
  for (const auto& l : logs.lines())
    for (const char* secret : {"SECRET", "secret-cdn", "X-Cdn-Auth"})
      EXPECT_EQ(l.text.find(secret), std::string::npos) << l.text;
  // A line that must be there shows that the capture worked; with an empty log the loop above
  // would pass without checking anything.
  EXPECT_TRUE(logs.contains("addr notify from a stranger dropped"));
}

}  // namespace
