// The live peer notify driven by hand on the fake clock with the real engine base,
// connection manager and transfer part; its peers are loopback sockets linked into the
// connection manager. Datagrams from peers are written here from the layout tables: segment
// and index notices (valid and a table of malformed ones), acknowledgements, PDFS notices and
// the subscription messages; the CDN index path; the "res" setting, the weights, delivery
// types, play and net levels.
#include "live/live_peer_notify.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/chan_metric.h"
#include "engine/object_value.h"
#include "engine/reciever_data.h"
#include "live/live_down_engine.h"
#include "runtime/alloc.h"
#include "live/live_ptp_client.h"
#include "live/live_ptp_server.h"
#include "p2p/storage_object.h"
#include "tests/live/support/live_harness.h"
#include "tests/live/support/live_notify_node.h"
#include "tests/runtime/support/log_capture.h"
#include "tests/runtime/support/loopback_udp.h"

namespace {

using qztest::be32;
using qztest::FakeClock;
using qztest::LiveNotifyNode;
using qztest::LoopbackUdp;
using qztest::put32;
using qztest::put64;
using qztest::Seen;

using Notice = qztest::RecordingDownEngine::Notice;

const uint8_t* chanHash() { return qztest::notify_chan_hash(); }

std::vector<uint8_t> hash20(uint8_t seed) { return std::vector<uint8_t>(20, seed); }

// The 52-byte peer-control header (plain) and a body.
std::vector<uint8_t> ctrl(uint32_t type, uint64_t cid, uint32_t cc, const std::vector<uint8_t>& body,
                          uint32_t askTs = 0x1234, uint32_t seq = 1) {
  std::vector<uint8_t> d(52 + body.size(), 0);
  put32(d, 4, 0x7d055ffd);
  put32(d, 8, 0x00010008);
  put32(d, 12, type);
  put64(d, 16, cid);
  put32(d, 24, cc);
  put32(d, 28, seq);
  put32(d, 40, askTs);
  put32(d, 48, static_cast<uint32_t>(body.size()));
  std::memcpy(d.data() + 52, body.data(), body.size());
  return d;
}

void u32(std::vector<uint8_t>& b, uint32_t v) {
  b.resize(b.size() + 4);
  put32(b, b.size() - 4, v);
}
void bytes(std::vector<uint8_t>& b, const uint8_t* p, size_t n) { b.insert(b.end(), p, p + n); }

std::vector<uint8_t> have_body(uint32_t resType, uint32_t ts, const std::vector<uint8_t>& resHash,
                               const uint8_t* chan, bool withStream, uint32_t stream) {
  std::vector<uint8_t> b;
  u32(b, resType);
  u32(b, ts);
  bytes(b, resHash.data(), 20);
  if (chan != nullptr) bytes(b, chan, 20);
  if (withStream) u32(b, stream);
  return b;
}

// A live index payload: four zero key bytes, then an index text of `textLen` bytes.
std::vector<uint8_t> payload(size_t textLen = 120) {
  std::vector<uint8_t> p(4, 0);
  std::string text = "#EXTM3U\n#X-EXTRA:ts=100,sid=7\n#EXTINF:2.0,\nname_5.ts\n";
  while (text.size() < textLen) text += "#";
  text.resize(textLen);
  p.insert(p.end(), text.begin(), text.end());
  return p;
}

struct ContentFields {
  uint32_t resType = 1;
  uint32_t ts = 10;
  const uint8_t* hash = nullptr;  // the channel's
  std::vector<uint32_t> ready{8, 9, 10};
  std::vector<uint8_t> content = payload();
  uint32_t stream = 7;
  uint32_t srvts = 100;
  uint8_t ttl = 0;
  uint64_t origin = 0;
  int64_t claimCount = -1;    // a count field other than the list's
  int64_t claimContent = -1;  // a content length other than the content's
};

std::vector<uint8_t> content_body(const ContentFields& s) {
  std::vector<uint8_t> b;
  u32(b, s.resType);
  u32(b, s.ts);
  bytes(b, s.hash != nullptr ? s.hash : chanHash(), 20);
  u32(b, s.claimCount >= 0 ? static_cast<uint32_t>(s.claimCount) : static_cast<uint32_t>(s.ready.size()));
  for (uint32_t t : s.ready) u32(b, t);
  u32(b, s.claimContent >= 0 ? static_cast<uint32_t>(s.claimContent) : static_cast<uint32_t>(s.content.size()));
  bytes(b, s.content.data(), s.content.size());
  u32(b, s.stream);
  u32(b, s.srvts);
  b.push_back(s.ttl);
  b.resize(b.size() + 8);
  put64(b, b.size() - 8, s.origin);
  return b;
}

class LiveNotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CLivePeerNotify::resetResParam();
    CLivePeerNotify::setLevelNet(0);
    ASSERT_TRUE(node.open(qztest::test_base_port(1), 50));
  }
  void TearDown() override { CLivePeerNotify::resetResParam(); }

  Peer* addPeer(LoopbackUdp& s, uint64_t cid, uint8_t kind = Peer::kKindCommon) {
    return node.linkAnnounced(cid, qztest::loopback_addr(s.port()), kind, 0x7654321);
  }
  void deliver(LoopbackUdp& s, std::vector<uint8_t> d) {
    qz_sock_addr from = qztest::loopback_addr(s.port());
    node.task.engine.proc_msg(d.data(), static_cast<int>(d.size()), from);
  }
  void content(LoopbackUdp& s, Peer* p, const ContentFields& fields, uint32_t cc = 0) {
    deliver(s, ctrl(4034, p->connectId, cc != 0 ? cc : p->ownCertifyCode, content_body(fields)));
  }
  static std::vector<Seen> of_type(const std::vector<Seen>& all, uint32_t type) {
    std::vector<Seen> out;
    for (const Seen& s : all)
      if (s.type == type) out.push_back(s);
    return out;
  }
  std::vector<Notice> notices() { return node.down.notices(); }
  CLivePeerNotify& notify() { return node.notify(); }

  FakeClock clock;
  LiveNotifyNode node{0xB0B0000000000005ULL};
};

// ---- sharing records ----

TEST_F(LiveNotifyTest, ServerPeersComeFirstAndInvalidRecordsGoAfterTenSeconds) {
  LoopbackUdp a, s;
  Peer* pa = addPeer(a, 0xC1);
  Peer* ps = addPeer(s, 0x5E1, Peer::kKindServer);
  ASSERT_EQ(notify().peerShareCount(), 2u);
  EXPECT_EQ(notify().peerShares.front()->share->getPeer(), ps);
  EXPECT_EQ(notify().getPeerShare(0xC1)->getPeer(), pa);
  // The common peer's record goes stale: its peer now carries another id.
  pa->connectId = 0xC2;
  EXPECT_EQ(notify().peerShareCount(), 2u);
  FakeClock::set(FakeClock::now() + 9999);
  notify().onTimer(0);
  EXPECT_EQ(notify().peerShareCount(), 2u) << "9,999 ms: still kept";
  FakeClock::set(FakeClock::now() + 2);
  notify().onTimer(0);
  EXPECT_EQ(notify().peerShareCount(), 1u);
  notify().onDisconnect(0x5E1);
  EXPECT_EQ(notify().peerShareCount(), 0u);
}

// ---- segment notices ----

TEST_F(LiveNotifyTest, SegmentNoticeIsPassedOnAndAcknowledged) {
  LoopbackUdp a;
  Peer* pa = addPeer(a, 0xC3);
  qztest::drain_seen(a);
  const auto res = hash20(0x33);
  deliver(a, ctrl(4030, pa->connectId, pa->ownCertifyCode, have_body(2, 21, res, chanHash(), false, 0), 0xABCD));
  auto n = notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].resType, 2u);
  EXPECT_EQ(n[0].tsIdx, 21u);
  EXPECT_EQ(n[0].source, 0u);
  auto acks = of_type(qztest::drain_seen(a), 4036);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(be32(acks[0].d, 40), 0xABCDu) << "the Have's time stamp echoed";
  EXPECT_EQ(be32(acks[0].d, 52), 21u);
  EXPECT_EQ(acks[0].cc, pa->remoteCertifyCode);
  EXPECT_TRUE(notify().getPeerShare(pa->connectId)->haveTs(21));

  struct Case {
    const char* name;
    std::vector<uint8_t> d;
    bool acked;
  } cases[] = {
      {"a segment it announced already", ctrl(4030, pa->connectId, pa->ownCertifyCode, have_body(2, 21, res, chanHash(), false, 0)), false},
      {"a wrong code", ctrl(4030, pa->connectId, pa->ownCertifyCode + 1, have_body(2, 22, res, chanHash(), false, 0)), false},
      {"another channel", ctrl(4030, pa->connectId, pa->ownCertifyCode, have_body(2, 23, res, hash20(9).data(), false, 0)), false},
      {"a stream this node does not know", ctrl(4030, pa->connectId, pa->ownCertifyCode, have_body(2, 24, res, chanHash(), true, 9)), true},
      {"cut below 80 bytes", std::vector<uint8_t>(), false},
  };
  cases[4].d = ctrl(4030, pa->connectId, pa->ownCertifyCode, have_body(2, 25, res, nullptr, false, 0));
  cases[4].d.resize(79);
  for (auto& c : cases) {
    node.down.clear();
    deliver(a, c.d);
    EXPECT_TRUE(notices().empty()) << c.name;
    EXPECT_EQ(of_type(qztest::drain_seen(a), 4036).size(), c.acked ? 1u : 0u) << c.name;
  }
}

// ---- index notices ----

TEST_F(LiveNotifyTest, MalformedIndexNoticesAreDropped) {
  LoopbackUdp a;
  Peer* pa = addPeer(a, 0xC4);
  qztest::drain_seen(a);
  struct Case {
    const char* name;
    std::vector<uint8_t> d;
  };
  std::vector<Case> cases;
  auto with = [&](const char* name, const std::function<void(ContentFields&)>& change, uint32_t cc = 0) {
    ContentFields s;
    change(s);
    cases.push_back({name, ctrl(4034, pa->connectId, cc != 0 ? cc : pa->ownCertifyCode, content_body(s))});
  };
  {
    ContentFields s;
    s.ready.clear();
    s.content.clear();
    auto d = ctrl(4034, pa->connectId, pa->ownCertifyCode, content_body(s));
    d.resize(104);
    put32(d, 48, 52);
    cases.push_back({"104 bytes", d});
  }
  with("a ready count of 2^30", [](ContentFields& s) { s.claimCount = 0x40000000; });
  with("a ready count one past the list", [](ContentFields& s) { s.claimCount = 4; });
  with("content running past the end", [](ContentFields& s) { s.claimContent = 5000; });
  with("content of 1,201 bytes", [](ContentFields& s) { s.content = payload(1197); });
  with("content of 49 bytes", [](ContentFields& s) { s.content = payload(45); });
  with("a hash that is not the channel's", [](ContentFields& s) { s.hash = s.content.data(); });
  with("stream id 0", [](ContentFields& s) { s.stream = 0; });
  with("resource type 2", [](ContentFields& s) { s.resType = 2; });
  with("an RPD index on an HLS channel", [](ContentFields& s) { s.resType = 3; });
  with("a wrong code", [](ContentFields&) {}, pa->ownCertifyCode + 1);
  {
    ContentFields s;
    cases.push_back({"an unknown sender", ctrl(4034, 0xDEAD, pa->ownCertifyCode, content_body(s))});
  }
  for (auto& c : cases) {
    deliver(a, c.d);
    EXPECT_TRUE(notices().empty()) << c.name;
    EXPECT_TRUE(qztest::drain_seen(a).empty()) << c.name;
  }
  EXPECT_EQ(notify().streamId, CLivePeerNotify::kUnknownStream);
  // And the well-formed one is taken.
  ContentFields good;
  content(a, pa, good);
  EXPECT_FALSE(notices().empty());
}

// ---- cut and inconsistent datagrams ----

// Every handled message, whole (and answered as the tables say) and cut at every length:
// a cut below the message's minimum, or a header whose body length claims more than came,
// leaves nothing behind: no notice, no answer, no record.
TEST_F(LiveNotifyTest, CutDatagramsOfEveryHandledMessageAreDropped) {
  LoopbackUdp a;
  Peer* pa = addPeer(a, 0xC9);
  qztest::drain_seen(a);
  const auto res = hash20(0x44);
  auto body = [](std::initializer_list<uint32_t> words, const uint8_t* hash = nullptr, size_t at = 0,
                 std::vector<uint8_t> tail = {}) {
    std::vector<uint8_t> b;
    size_t i = 0;
    for (uint32_t w : words) {
      if (hash != nullptr && i == at) bytes(b, hash, 20);
      u32(b, w);
      ++i;
    }
    if (hash != nullptr && at >= words.size()) bytes(b, hash, 20);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  struct Case {
    const char* name;
    uint32_t type;
    size_t min;  // shortest datagram the handler reads
    std::vector<uint8_t> body;
    uint32_t answer;  // what the whole one is answered with (0: nothing)
    bool notice;      // whether the whole one reaches the download engine
  };
  ContentFields index;
  const Case cases[] = {
      {"Have", 4030, 80, have_body(2, 21, res, chanHash(), true, 0), 4036, true},
      {"HaveAck", 4036, 76, body({21}, res.data(), 1), 0, false},
      {"HaveContentAck", 4035, 76, body({10}, chanHash(), 1), 0, false},
      {"PDFS notice", 4033, 84, body({2, 30, 29, 800}, res.data(), 2, {1, 4, 0, 0, 0, 0, 0, 0, 0, 0}), 4031, false},
      {"PDFS acknowledgement", 4031, 60, body({30, 0}), 0, false},
      {"HaveContent", 4034, 105, content_body(index), 4035, true},
      {"subscribe request", 4081, 76, body({30}, chanHash(), 0), 4082, false},
      {"subscribe answer", 4082, 62, body({0, 30}, nullptr, 0, {1, 3}), 0, false},
      {"subscribe confirmation", 4083, 68, body({0, 30, 777, 5}), 4084, false},
      {"confirmation answer", 4084, 60, body({0, 30}), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto whole = ctrl(c.type, pa->connectId, pa->ownCertifyCode, c.body);
    ASSERT_GE(whole.size(), c.min);
    for (size_t cut = 52; cut < whole.size(); ++cut) {
      std::vector<uint8_t> d(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
      deliver(a, d);  // its header still claims the whole body
      if (cut < c.min) {
        put32(d, 48, static_cast<uint32_t>(cut - 52));
        deliver(a, d);
      }
      ASSERT_TRUE(notices().empty()) << cut << " bytes";
    }
    EXPECT_TRUE(qztest::drain_seen(a).empty()) << "a cut datagram was answered";
    EXPECT_EQ(notify().peerShareCount(), 1u);
    deliver(a, whole);
    EXPECT_EQ(!notices().empty(), c.notice);
    auto seen = qztest::drain_seen(a);
    if (c.answer != 0) {
      EXPECT_FALSE(of_type(seen, c.answer).empty());
    } else {
      EXPECT_TRUE(seen.empty());
    }
    node.down.clear();
  }
}

TEST_F(LiveNotifyTest, AnIndexNoticeWithAWrongCodeLeavesAConnectingLinkWhereItIs) {
  // Connect ids travel in clear: a notice from a spoofed source naming a connecting link
  // must not complete that link unless it carries the code the link was given.
  LoopbackUdp s;
  const qz_sock_addr addr = qztest::loopback_addr(s.port());
  Peer* p = node.addLink(0xC55, addr, Peer::kKindCommon, 0x7654321);
  ASSERT_NE(p, nullptr);
  PeerConnect* link = node.conn().m_connectedPeers.back();
  node.conn().m_connectedPeers.erase(link);
  node.conn().m_connectingPeers.push_back(link);
  ContentFields fields;
  content(s, p, fields, p->ownCertifyCode ^ 1);
  EXPECT_EQ(node.conn().m_connectedPeers.count, 0);
  EXPECT_EQ(node.conn().m_connectingPeers.count, 1);
  EXPECT_TRUE(notices().empty());
  content(s, p, fields);
  EXPECT_EQ(node.conn().m_connectedPeers.count, 1) << "the peer itself completes it";
}

TEST_F(LiveNotifyTest, AWrongCodeIsLoggedWithoutTheRightOne) {
  LoopbackUdp a;
  Peer* pa = addPeer(a, 0xC51);
  const uint32_t wrong = 0x2468ACE1;
  struct Row {
    const char* what;
    uint32_t cc;
    uint32_t stream;
    const char* logged;
  };
  const Row rows[] = {
      {"index notice with a wrong code", wrong, 7, "error cc!"},
      {"index notice with the right code, no stream", 0, 0, "error stream id"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    qztest::LogCapture logs;
    ContentFields f;
    f.stream = r.stream;
    content(a, pa, f, r.cc);
    EXPECT_TRUE(logs.contains(r.logged)) << "control: the refusal is logged";
    for (uint32_t code : {pa->ownCertifyCode, pa->remoteCertifyCode, wrong}) {
      char dec[16], hex[16];
      std::snprintf(dec, sizeof dec, "%u", code);
      std::snprintf(hex, sizeof hex, "%x", code);
      EXPECT_FALSE(logs.contains(dec)) << dec;
      EXPECT_FALSE(logs.contains(hex)) << hex;
    }
  }
}

TEST_F(LiveNotifyTest, IndexFromAServerPeerReachesTheDownloadEngineWithItsReadyList) {
  LoopbackUdp s;
  Peer* ps = addPeer(s, 0x5E2, Peer::kKindServer);
  qztest::drain_seen(s);
  ContentFields fields;
  content(s, ps, fields);
  auto n = notices();
  ASSERT_EQ(n.size(), 4u) << "the index and its three ready segments";
  EXPECT_EQ(n[0].resType, 1u);
  EXPECT_EQ(n[0].tsIdx, 10u);
  EXPECT_EQ(n[0].source, 1u);
  EXPECT_TRUE(n[0].content == std::string(fields.content.begin(), fields.content.end()));
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(n[i].resType, 2u);
    EXPECT_EQ(n[i].tsIdx, fields.ready[i - 1]);
    EXPECT_FALSE(n[i].hasHash);
  }
  EXPECT_EQ(notify().streamId, 7u);
  EXPECT_EQ(notify().indexTtl, 1);
  EXPECT_EQ(notify().meShare.notifyIdx, 10u);
  EXPECT_EQ(notify().indexHistory[5].idx, 10u);
  EXPECT_EQ(notify().indexHistory[5].fromServer, 1);
  auto acks = of_type(qztest::drain_seen(s), 4035);
  ASSERT_EQ(acks.size(), 2u) << "acknowledged twice, from the server peer's socket";
  EXPECT_EQ(be32(acks[0].d, 52), 10u);
  EXPECT_EQ(0, std::memcmp(acks[0].d.data() + 56, chanHash(), 20));
  // The same index again: acknowledged only.
  node.down.clear();
  content(s, ps, fields);
  EXPECT_TRUE(notices().empty());
  EXPECT_EQ(of_type(qztest::drain_seen(s), 4035).size(), 2u);
}

TEST_F(LiveNotifyTest, LongReadyListIsReadOnlyAsFarAsTwentySegments) {
  LoopbackUdp s;
  Peer* ps = addPeer(s, 0x5E3, Peer::kKindServer);
  ContentFields fields;
  fields.ts = 140;
  fields.ready.clear();
  for (uint32_t t = 101; t <= 140; ++t) fields.ready.push_back(t);  // 40, all in the datagram
  content(s, ps, fields);
  auto n = notices();
  ASSERT_EQ(n.size(), 21u) << "the index and the first 20 of its ready segments";
  for (size_t i = 1; i < n.size(); ++i) EXPECT_EQ(n[i].tsIdx, 100 + i);
  EXPECT_FALSE(notify().getPeerShare(ps->connectId)->haveTs(121));
  EXPECT_FALSE(of_type(qztest::drain_seen(s), 4035).empty()) << "the notice is taken and acknowledged";
}

TEST_F(LiveNotifyTest, CommonPeersIndexRules) {
  LoopbackUdp s, a;
  Peer* ps = addPeer(s, 0x5E3, Peer::kKindServer);
  Peer* pa = addPeer(a, 0xC5);
  ContentFields first;
  content(s, ps, first);  // stream 7, time stamp 100
  node.down.clear();
  qztest::drain_seen(a);

  // Past the hop limit: dropped without an answer.
  ContentFields far;
  far.ts = 11;
  far.ttl = 9;
  content(a, pa, far);
  EXPECT_TRUE(notices().empty());
  EXPECT_TRUE(qztest::drain_seen(a).empty());

  // Another stream from a common peer: the server peer is brought online, the channel is not
  // asked, the notice is acknowledged and dropped.
  ContentFields other;
  other.ts = 12;
  other.stream = 8;
  content(a, pa, other);
  EXPECT_TRUE(notices().empty());
  EXPECT_TRUE(node.task.switches.empty());
  EXPECT_EQ(notify().streamId, 7u);
  EXPECT_FALSE(of_type(qztest::drain_seen(a), 4035).empty());

  // Too old a time stamp: acknowledged, not used.
  ContentFields old;
  old.ts = 13;
  old.srvts = 94;  // 94 + 5 < 100
  content(a, pa, old);
  EXPECT_TRUE(notices().empty());
  EXPECT_FALSE(of_type(qztest::drain_seen(a), 4035).empty());

  // A newer index, one hop further: taken, with the hop count and its origin.
  ContentFields next;
  next.ts = 14;
  next.ttl = 2;
  next.origin = 0x0123;
  content(a, pa, next);
  ASSERT_FALSE(notices().empty());
  EXPECT_EQ(notices()[0].source, 0u);
  EXPECT_EQ(notify().indexTtl, 3);
  EXPECT_EQ(notify().indexOriginCid, 0x0123u);

  // Not newer than what this peer announced before: acknowledged, its ready list unread.
  node.down.clear();
  next.ready = {30, 31};
  content(a, pa, next);
  EXPECT_TRUE(notices().empty());
  EXPECT_FALSE(notify().getPeerShare(pa->connectId)->haveTs(30));
}

// A live index payload (key word 0) of an HLS text, padded with a comment line to a size
// the notice takes.
std::vector<uint8_t> text_payload(std::string text) {
  if (text.size() < 80) text += "#" + std::string(80 - text.size(), 'p') + "\n";
  std::vector<uint8_t> p(4, 0);
  p.insert(p.end(), text.begin(), text.end());
  return p;
}

// A node of its own with a server peer (id + 1) and a common peer (id + 2) linked.
struct ServerAndCommon {
  explicit ServerAndCommon(uint64_t id) : n(0xB0B0000000000000ULL + id) {
    ok = n.open(qztest::test_base_port(1), 50);
    ps = n.linkAnnounced(id + 1, qztest::loopback_addr(s.port()), Peer::kKindServer, 0x7654321);
    pa = n.linkAnnounced(id + 2, qztest::loopback_addr(a.port()), Peer::kKindCommon, 0x7654321);
    ok = ok && ps != nullptr && pa != nullptr;
  }
  LoopbackUdp s, a;
  LiveNotifyNode n;
  Peer* ps = nullptr;
  Peer* pa = nullptr;
  bool ok = false;
};

// An index notice of `p`'s, with its code, from `from` to node `n`.
void send_content(LiveNotifyNode& n, LoopbackUdp& from, Peer* p, const ContentFields& f) {
  std::vector<uint8_t> d = ctrl(4034, p->connectId, p->ownCertifyCode, content_body(f));
  qz_sock_addr addr = qztest::loopback_addr(from.port());
  n.task.engine.proc_msg(d.data(), static_cast<int>(d.size()), addr);
}

TEST_F(LiveNotifyTest, CommonPeersIndexTextKeepsToWhatTheEngineServesAndTheServerGave) {
  const std::string head = "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:9\n";
  const std::string key = "#EXT-X-KEY:METHOD=AES-128,URI=\"https://cdn.example/k/1.key\",IV=0x01\n";
  const std::string map = "#EXT-X-MAP:URI=\"init_1.mp4\"\n";
  struct Case {
    const char* what;
    std::string lines;
    bool taken;
  };
  const Case cases[] = {
      {"control: relative segment names", "#EXTINF:2.0,\nname_20.ts\n", true},
      {"control: the server's key and map URIs", key + map + "#EXTINF:2.0,\nname_20.ts?x=1\n", true},
      {"segment on another host", "#EXTINF:2.0,\nhttp://evil.example/name_20.ts\n", false},
      {"segment with a network path", "#EXTINF:2.0,\n//evil.example/name_20.ts\n", false},
      {"segment at a root path", "#EXTINF:2.0,\n/other/name_20.ts\n", false},
      {"segment above the folder", "#EXTINF:2.0,\n../name_20.ts\n", false},
      {"a second line behind a bare CR", "#EXTINF:2.0,\nname_20.ts\rhttp://evil.example/x_20.ts\n", false},
      {"a name without a segment number", "#EXTINF:2.0,\nname.ts\n", false},
      {"a variant index", "#EXT-X-STREAM-INF:BANDWIDTH=1\nlive_20.ts.m3u8\n", false},
      {"a key of its own", "#EXT-X-KEY:METHOD=AES-128,URI=\"https://evil.example/k\"\n#EXTINF:2.0,\nname_20.ts\n",
       false},
      {"a map of its own", "#EXT-X-MAP:URI=\"https://evil.example/init.mp4\"\n#EXTINF:2.0,\nname_20.ts\n", false},
      {"a relative key the server never gave", "#EXT-X-KEY:METHOD=AES-128,URI=\"k/2.key\"\n#EXTINF:2.0,\nname_20.ts\n",
       false},
      {"an address in another attribute",
       "#EXT-X-DATERANGE:ID=\"a\",X-ASSET-LIST=\"https://evil.example/x\"\n#EXTINF:2.0,\nname_20.ts\n", false},
  };
  uint32_t ts = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerAndCommon w(0x1000 + 0x10 * ts);
    ASSERT_TRUE(w.ok);
    LoopbackUdp &s = w.s, &a = w.a;
    LiveNotifyNode& n = w.n;
    Peer *ps = w.ps, *pa = w.pa;
    auto send = [&](LoopbackUdp& from, Peer* p, uint32_t number, const std::string& text) {
      ContentFields f;
      f.ts = number;
      f.content = text_payload(text);
      send_content(n, from, p, f);
    };
    send(s, ps, 10, head + key + map + "#EXTINF:2.0,\nname_10.ts\n");
    n.down.clear();
    send(a, pa, ts, head + c.lines);
    std::vector<Notice> got = n.down.notices();
    const bool taken = !got.empty() && got[0].resType == 1 && got[0].tsIdx == ts;
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(n.notify().meShare.notifyIdx, c.taken ? ts : 10u);
    EXPECT_EQ(n.notify().errIdxCommon, c.taken ? 0 : 1);
    EXPECT_FALSE(of_type(qztest::drain_seen(a), 4035).empty()) << "answered either way";
    ++ts;
  }
}

TEST_F(LiveNotifyTest, ServerPeersOrTheCdnsIndexOfANumberOverrulesACommonPeers) {
  const std::string cdn = "#EXTM3U\n#X-EXTRA:ts=100,sid=7\n#EXT-X-MEDIA-SEQUENCE:14\n#EXTINF:2.000,\nname_14.ts\n";
  struct Case {
    const char* what;
    bool commonFirst;
    bool fromCdn;
    bool replaced;
  };
  const Case cases[] = {
      {"server peer after a common peer", true, false, true},
      {"CDN after a common peer", true, true, true},
      {"control: server peer after a server peer", false, false, false},
  };
  uint64_t id = 0x200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerAndCommon w(id);
    ASSERT_TRUE(w.ok);
    LoopbackUdp &s = w.s, &a = w.a;
    LiveNotifyNode& n = w.n;
    Peer *ps = w.ps, *pa = w.pa;
    id += 0x10;
    auto send = [&](LoopbackUdp& from, Peer* p, uint32_t number) {
      ContentFields f;
      f.ts = number;
      send_content(n, from, p, f);
    };
    send(s, ps, 10);  // stream 7 known
    if (c.commonFirst)
      send(a, pa, 14);
    else
      send(s, ps, 14);
    n.down.clear();
    if (c.fromCdn) {
      std::vector<unsigned char> t(cdn.begin(), cdn.end());
      unsigned char* p = t.data();
      n.notify().procIndexFromCdn(p, static_cast<uint32_t>(t.size()), 10, 1);
    } else {
      send(s, ps, 14);
    }
    std::vector<Notice> got = n.down.notices();
    const bool replaced = !got.empty() && got[0].resType == 1 && got[0].tsIdx == 14;
    EXPECT_EQ(replaced, c.replaced);
    if (replaced) {
      EXPECT_EQ(got[0].source, c.fromCdn ? 3u : 1u);
      EXPECT_EQ(n.notify().indexTtl, 1) << "relayed as the trusted text";
      EXPECT_EQ(n.notify().indexHistory[5].fromServer, 1);
    }
    // Once overruled, the common peer's text of the number is not taken back.
    n.down.clear();
    send(s, ps, 14);
    EXPECT_TRUE(n.down.notices().empty() || n.down.notices()[0].resType != 1);
  }
}

TEST_F(LiveNotifyTest, ServerPeersStreamChangeIsTheChannelsDecision) {
  LoopbackUdp s;
  Peer* ps = addPeer(s, 0x5E4, Peer::kKindServer);
  ContentFields first;
  content(s, ps, first);
  node.down.clear();
  ContentFields switched;
  switched.ts = 3;
  switched.stream = 99;
  node.task.switchAnswer = 0;  // refused: dropped
  content(s, ps, switched);
  EXPECT_EQ(node.task.switches.size(), 1u);
  EXPECT_TRUE(notices().empty());
  EXPECT_EQ(notify().streamId, 7u);
  node.task.switchAnswer = 1;  // accepted: the new stream's index is taken
  content(s, ps, switched);
  EXPECT_EQ(node.task.switches.size(), 2u);
  EXPECT_EQ(notify().streamId, 99u);
  EXPECT_EQ(notify().streamSwitches, 2);
  ASSERT_FALSE(notices().empty());
  EXPECT_EQ(notices()[0].tsIdx, 3u);
}

// An origin whose ffmpeg restarts keeps its stream id: its numbering goes back to a low
// number or jumps by thousands. From the CDN or a server peer such indexes start the
// channel's numbering again (the channel's stream-switch decision), a single stray one
// does not, and a common peer's never does.
TEST_F(LiveNotifyTest, TrustedIndexesFollowAStreamThatRestartedItsNumbering) {
  enum From { kCdn, kServer, kCommon };
  struct Step {
    uint32_t ts;
    uint32_t stream;
  };
  struct Case {
    const char* what;
    From from;
    std::vector<Step> after;  // the indexes after the first one, 1000 of stream 7
    int answer;               // the channel's answer to a switch
    size_t switches;
    uint32_t newest;          // the node's newest index in the end
    bool lastTaken;           // the last index reached the download engine
  };
  const Case cases[] = {
      {"control: normal progress", kCdn, {{1001, 7}, {1002, 7}}, 1, 0, 1002, true},
      {"control: a real repeat", kCdn, {{1000, 7}}, 1, 0, 1000, false},
      {"control: a stale index a little behind", kCdn, {{995, 7}}, 1, 0, 1000, false},
      {"restart to 1", kCdn, {{1, 7}, {2, 7}}, 1, 1, 2, true},
      {"jump by +5000", kCdn, {{6000, 7}, {6001, 7}}, 1, 1, 6001, true},
      {"jump backwards", kCdn, {{300, 7}, {301, 7}}, 1, 1, 301, true},
      {"one stray far index changes nothing", kCdn, {{6000, 7}, {1001, 7}}, 1, 0, 1001, true},
      {"a new stream id", kCdn, {{3, 99}}, 1, 1, 3, true},
      {"server peer: restart to 1", kServer, {{1, 7}, {2, 7}}, 1, 1, 2, true},
      {"server peer: jump by +5000", kServer, {{6000, 7}, {6001, 7}}, 1, 1, 6001, true},
      {"server peer: jump backwards", kServer, {{300, 7}, {300, 7}}, 1, 1, 300, true},
      {"server peer: a new stream id", kServer, {{3, 99}}, 1, 1, 3, true},
      {"server peer: normal progress", kServer, {{1001, 7}}, 1, 0, 1001, true},
      {"switch refused: the host was told, nothing taken", kCdn, {{6000, 7}, {6001, 7}}, 0, 1, 1000, false},
      {"control: a common peer's jump", kCommon, {{6000, 7}, {6001, 7}, {6002, 7}}, 1, 0, 1000, false},
  };
  uint64_t id = 0x400;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerAndCommon w(id);
    ASSERT_TRUE(w.ok);
    id += 0x10;
    LiveNotifyNode& n = w.n;
    n.task.switchAnswer = c.answer;
    auto send = [&](From from, const Step& st) {
      if (from == kCdn) {
        std::string text = "#EXTM3U\n#X-EXTRA:ts=100,sid=" + std::to_string(st.stream) +
                           "\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(st.ts - 1) + "\n";
        for (uint32_t t = st.ts - 1; t <= st.ts; ++t)
          if (t != 0) text += "#EXTINF:1.000,\nname_" + std::to_string(t) + ".ts\n";
        std::vector<unsigned char> b(text.begin(), text.end());
        unsigned char* p = b.data();
        n.notify().procIndexFromCdn(p, static_cast<uint32_t>(b.size()), 10, 1);
        return;
      }
      ContentFields f;
      f.ts = st.ts;
      f.stream = st.stream;
      f.ready = {st.ts};
      send_content(n, from == kServer ? w.s : w.a, from == kServer ? w.ps : w.pa, f);
    };
    send(c.from == kCommon ? kServer : c.from, Step{1000, 7});
    ASSERT_EQ(n.notify().meShare.notifyIdx, 1000u);
    for (const Step& st : c.after) {
      n.down.clear();
      send(c.from, st);
    }
    EXPECT_EQ(n.task.switches.size(), c.switches);
    EXPECT_EQ(n.notify().meShare.notifyIdx, c.newest);
    std::vector<Notice> got = n.down.notices();
    const bool taken = !got.empty() && got[0].resType == 1 && got[0].tsIdx == c.after.back().ts;
    EXPECT_EQ(taken, c.lastTaken);
  }
}

TEST_F(LiveNotifyTest, TheStreamSwitchCountSurvivesTheDownloadEnginesLevelInTheMetric) {
  LoopbackUdp s;
  Peer* ps = addPeer(s, 0x5E5, Peer::kKindServer);
  ContentFields first;
  content(s, ps, first);
  ContentFields switched;
  switched.ts = 3;
  switched.stream = 99;
  node.task.switchAnswer = 1;
  content(s, ps, switched);
  ASSERT_EQ(notify().streamSwitches, 1);
  CLivePeerNotify::setLevelNet(2);
  // One record written as the channel task writes it: the peer notify, then the download
  // engine with its play level.
  CChanMetric metric(0);
  LiveMetricBlock block{};
  metric.liveBlock = &block;
  notify().getChanMetric(metric);
  CLiveDownEngine down;
  down.getChanMetric(metric);
  EXPECT_EQ(block.notifyState, 1) << "the switch count";
  EXPECT_EQ(block.lastLevelFrom, down.initPlayLevel());
  EXPECT_EQ(block.lastLevelTo, 2);
  QzStrMap state;
  CRecieverData::getLiveStateData(state, metric, 0);
  const std::string rate = state["m_play_Rate"];
  EXPECT_EQ(rate.substr(rate.rfind(',') + 1), "L" + std::to_string(down.initPlayLevel()) + "->L2") << rate;
  metric.liveBlock = nullptr;
  CLivePeerNotify::setLevelNet(0);
}

TEST_F(LiveNotifyTest, NoticeFromAPeerWithoutARecordMakesOneAndTheNextIsTaken) {
  LoopbackUdp a;
  Peer* pa = node.addLink(0xC6, qztest::loopback_addr(a.port()), Peer::kKindCommon, 0x7654321);
  ASSERT_EQ(notify().getPeerShare(0xC6), nullptr);
  ContentFields fields;
  content(a, pa, fields);
  EXPECT_TRUE(notices().empty());
  EXPECT_NE(notify().getPeerShare(0xC6), nullptr);
  content(a, pa, fields);
  EXPECT_FALSE(notices().empty());
}

// ---- announcements ----

TEST_F(LiveNotifyTest, StoredSegmentsAndIndexesAreAnnouncedUntilAcknowledged) {
  LoopbackUdp a, b, s;
  Peer* pa = addPeer(a, 0xC7);
  Peer* pb = addPeer(b, 0xC8);
  addPeer(s, 0x5E5, Peer::kKindServer);
  for (LoopbackUdp* x : {&a, &b, &s}) qztest::drain_seen(*x);
  node.putSegment(40, std::vector<uint8_t>(3000, 0x47), 20);
  node.storage.handle_event();  // the storage's notices go out on the reactor's next pass
  for (LoopbackUdp* x : {&a, &b}) {
    auto haves = of_type(qztest::drain_seen(*x), 4030);
    ASSERT_EQ(haves.size(), 1u);
    EXPECT_EQ(be32(haves[0].d, 56), 40u);
  }
  EXPECT_TRUE(of_type(qztest::drain_seen(s), 4030).empty()) << "server peers are not told";
  EXPECT_TRUE(notify().meShare.haveTs(40));
  // Peer a acknowledges, b does not: once a second only b hears of it again.
  deliver(a, ctrl(4036, pa->connectId, pa->ownCertifyCode, [] {
            std::vector<uint8_t> body;
            u32(body, 40);
            bytes(body, hash20(0).data(), 20);
            return body;
          }()));
  notify().onTimer(0);
  EXPECT_TRUE(qztest::drain_seen(a).empty());
  EXPECT_EQ(of_type(qztest::drain_seen(b), 4030).size(), 1u);
  (void)pb;

  // An index object: HaveContent to the common peers, with this node's ready list.
  StorageObject* idx = create_storage_object(chanHash(), chanHash(), kStorageOwnerCreator, 0xFFFF);
  idx->resType = 1;
  idx->tsIdx = 41;
  auto body = payload(200);
  auto* data = static_cast<unsigned char*>(QZ_MALLOC(body.size()));
  std::memcpy(data, body.data(), body.size());
  idx->data = new CObjectValue(data, static_cast<uint32_t>(body.size()));
  node.storage.putAndUpdate(idx);
  free_storage_object(idx, idx->hashV, kStorageOwnerCreator, false);
  node.storage.handle_event();
  auto contents = of_type(qztest::drain_seen(a), 4034);
  ASSERT_EQ(contents.size(), 1u);
  EXPECT_EQ(be32(contents[0].d, 56), 41u);
  EXPECT_EQ(be32(contents[0].d, 80), 1u) << "the ready list";
  EXPECT_EQ(be32(contents[0].d, 84), 40u);
  // At the hop limit nothing more is passed on, not even the unacknowledged one.
  notify().indexTtl = CLivePeerNotify::resParam().maxIndexTtl;
  notify().onTimer(0);
  EXPECT_TRUE(of_type(qztest::drain_seen(a), 4034).empty());
}

// ---- the CDN index ----

TEST_F(LiveNotifyTest, CdnIndexBecomesAnIndexNoticeWithItsSegments) {
  const std::string text =
      "#EXTM3U\n#X-EXTRA:ts=1700000000,sid=7\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n"
      "#EXT-X-MEDIA-SEQUENCE:4\n#EXTINF:2.000,\nname_4.ts\n#EXTINF:2.000,\nname_5.ts\n#EXTINF:2.000,\nname_6.ts\n";
  std::vector<unsigned char> big(1001, '#');
  unsigned char* p = big.data();
  notify().procIndexFromCdn(p, 1001, 10, 1);
  EXPECT_TRUE(notices().empty()) << "more than 1,000 bytes: ignored";
  std::vector<unsigned char> t(text.begin(), text.end());
  p = t.data();
  notify().procIndexFromCdn(p, static_cast<uint32_t>(t.size()), 10, 1);
  auto n = notices();
  ASSERT_EQ(n.size(), 4u);
  EXPECT_EQ(n[0].resType, 1u);
  EXPECT_EQ(n[0].source, 3u);
  EXPECT_EQ(n[0].tsIdx, 6u);
  EXPECT_TRUE(n[0].parsed) << "the parsed index goes along";
  EXPECT_EQ(n[0].content, std::string(4, '\0') + text);
  EXPECT_EQ(n[1].tsIdx, 4u);
  EXPECT_EQ(n[3].tsIdx, 6u);
  EXPECT_EQ(notify().streamId, 7u);
  // The same index again is a repeat; one without a stream id is refused.
  node.down.clear();
  notify().procIndexFromCdn(p, static_cast<uint32_t>(t.size()), 10, 1);
  std::string noStream = text;
  noStream.replace(noStream.find("#X-EXTRA:ts=1700000000,sid=7\n"), 29, "");
  noStream.replace(noStream.find("name_6"), 6, "name_7");
  std::vector<unsigned char> t2(noStream.begin(), noStream.end());
  p = t2.data();
  notify().procIndexFromCdn(p, static_cast<uint32_t>(t2.size()), 10, 1);
  EXPECT_TRUE(notices().empty());
}

// ---- settings, weights, levels ----

TEST(LiveNotifySetting, ResTable) {
  struct Case {
    const char* text;
    LiveResNotifyParam want;
  } cases[] = {
      {"70", {70, 1200, 128, 5, 8, 0}},
      {"101,3000", {100, 2000, 128, 5, 8, 0}},
      {"1,2,3,4,,", {1, 2, 128, 4, 5, 1}},  // position 5 reads 0 (then 5), the empty last 5 (then 1)
      {"0x10,900,2,1,30,0", {16, 900, 2, 2, 30, 0}},
      {"300", {44, 1200, 128, 5, 8, 0}},  // the low byte
      {"60,1200,128,30,4,7", {60, 1200, 128, 20, 5, 1}},
  };
  for (const Case& c : cases) {
    CLivePeerNotify::resetResParam();
    CLivePeerNotify::set_live_res_notify_param(c.text);
    LiveResNotifyParam p = CLivePeerNotify::resParam();
    EXPECT_EQ(p.rankPercent, c.want.rankPercent) << c.text;
    EXPECT_EQ(p.weightThreshold, c.want.weightThreshold) << c.text;
    EXPECT_EQ(p.fixedPlayLevel, c.want.fixedPlayLevel) << c.text;
    EXPECT_EQ(p.maxTimestampLag, c.want.maxTimestampLag) << c.text;
    EXPECT_EQ(p.maxIndexTtl, c.want.maxIndexTtl) << c.text;
    EXPECT_EQ(p.dropStaleIndex, c.want.dropStaleIndex) << c.text;
  }
  CLivePeerNotify::resetResParam();
}

TEST(LiveNotifyWeight, Table) {
  struct Case {
    PeerV v;
    uint32_t g;
    uint16_t want;
  } cases[] = {
      {{50, 10, 0, 0, 0}, 0, 500},      // no peers: the tier's base
      {{600, 10, 0, 0, 0}, 0, 1500},
      {{50, 400, 8, 0, 0}, 0, 600},     // 200 + 400, nothing sent
      {{50, 400, 8, 0, 3}, 0, 800},     // a send rate: + 200
      // Speed 150: (300, 200, 100); 100 s: middle 200; one peer: 0; t/g = 5: + 700.
      {{150, 100, 1, 10, 0}, 2, 900},
      // Speed 250: (500, 400, 300); 30 s: low 300; 4 peers: 200; t/g = 2: + 400; r/(t g) = 112: + 700.
      {{250, 30, 4, 4, 900}, 2, 1600},
      // Speed 400: (700, 600, 500); 200 s: middle 600; 2 peers: 100; t/g = 1: + 200; r/(t g) = 25: + 400.
      {{400, 200, 2, 2, 100}, 2, 1300},
  };
  for (const Case& c : cases) EXPECT_EQ(CLivePeerNotify::calcWeight(c.v, c.g), c.want);
}

// ---- delivery types ----

class LiveDelayTest : public LiveNotifyTest {
 protected:
  // Common peers of equal weight to this node, each holding nothing yet.
  void commons(int n, uint64_t firstCid) {
    for (int i = 0; i < n; ++i) {
      socks.emplace_back(new LoopbackUdp());
      peers.push_back(addPeer(*socks.back(), firstCid + uint64_t(i)));
    }
    for (auto& s : socks) qztest::drain_seen(*s);
  }
  uint32_t select(uint32_t ts, uint32_t& outType, uint32_t waitMs = 2000, uint32_t downNums = 0) {
    Peer* found[8] = {nullptr};
    return notify().selectPeer(ts, 2, found, &outType, waitMs, hash20(1).data(), downNums, 0);
  }
  // n common peers below this node and a server peer holding ts: this node is the best
  // placed and downloads ts (type 4); the server peer's record.
  Peer* bestPlaced(int n, uint32_t ts) {
    commons(n, 0x0100);
    Peer* ps = addPeer(server, 0x5E00 + ts, Peer::kKindServer);
    notify().getPeerShare(ps->connectId)->pushTs(ts, 0, 1);
    uint32_t type = 0;
    EXPECT_EQ(select(ts, type), 1u);
    EXPECT_EQ(type, 4u);
    return ps;
  }
  // Common peer i asks to be pushed ts (4081); the result of the answer (4082), all bits set
  // when none came.
  uint32_t request(int i, uint32_t ts) {
    std::vector<uint8_t> body;
    bytes(body, chanHash(), 20);
    u32(body, ts);
    deliver(*socks[i], ctrl(4081, peers[i]->connectId, peers[i]->ownCertifyCode, body));
    auto got = of_type(qztest::drain_seen(*socks[i]), 4082);
    return got.empty() ? 0xFFFFFFFFu : be32(got[0].d, 52);
  }
  // Common peer i announces that it downloads ts (4033, as the best placed, level 1).
  void announce(int i, uint32_t ts) {
    std::vector<uint8_t> body;
    u32(body, 2);
    u32(body, ts);
    bytes(body, hash20(1).data(), 20);
    u32(body, ts - 1);
    u32(body, 800);
    body.push_back(1);
    body.push_back(4);
    body.resize(body.size() + 8);
    deliver(*socks[i], ctrl(4033, peers[i]->connectId, peers[i]->ownCertifyCode, body));
  }
  std::vector<std::unique_ptr<LoopbackUdp>> socks;
  std::vector<Peer*> peers;
  LoopbackUdp server;
};

TEST_F(LiveDelayTest, WithoutCommonPeersTheTypeIs1) {
  LoopbackUdp s;
  Peer* ps = addPeer(s, 0x5E6, Peer::kKindServer);
  notify().getPeerShare(ps->connectId)->pushTs(50, 0, 1);
  uint32_t type = 0;
  EXPECT_EQ(select(50, type), 1u);
  EXPECT_EQ(type, 1u);
  EXPECT_EQ(notify().delayType, CLivePeerNotify::kTypeNoCommon);
}

TEST_F(LiveDelayTest, BestPlacedNodeDownloadsAndAnnouncesIt) {
  commons(3, 0x0100);  // lower connect ids than this node's, equal weights: all rank below
  LoopbackUdp s;
  Peer* ps = addPeer(s, 0x5E7, Peer::kKindServer);
  notify().getPeerShare(ps->connectId)->pushTs(51, 0, 1);
  uint32_t type = 0;
  EXPECT_EQ(select(51, type), 1u);
  EXPECT_EQ(type, 4u);
  for (auto& sock : socks) {
    auto pdfs = of_type(qztest::drain_seen(*sock), 4033);
    ASSERT_EQ(pdfs.size(), 1u);
    EXPECT_EQ(be32(pdfs[0].d, 56), 51u);
    EXPECT_EQ(pdfs[0].d.at(89), 4) << "from type";
  }
  EXPECT_EQ(notify().meShare.watchSubscribe, 1);
}

// A node that sent a Hello gets a record here at once, but it may never connect (it found
// itself full before its Connect): until it does, it is no common peer to rank or wait for.
TEST_F(LiveDelayTest, APeerThatOnlyAnsweredAHelloIsNoCommonPeer) {
  commons(2, 0x0100);  // connected, below this node
  LoopbackUdp hs;
  qz_sock_addr ha = qztest::loopback_addr(hs.port());
  auto* hp = new Peer(0xF000000000000001ULL, &ha, 1, Peer::kKindCommon, "hello-only", 0);
  hp->protocolVersion = 0x00010008;
  PeerConnect* link = PeerConnect::create(hp);
  ASSERT_NE(link, nullptr);
  link->addrs[0] = ha;
  link->stateStamp = qz_clock();
  node.conn().m_helloRspPeers.push_back(link);
  node.task.engine.onCreate(hp);  // as an accepted Hello does
  ASSERT_NE(notify().getPeerShare(hp->connectId), nullptr);
  LoopbackUdp s;
  Peer* ps = addPeer(s, 0x5E9, Peer::kKindServer);
  notify().getPeerShare(ps->connectId)->pushTs(71, 0, 1);
  uint32_t type = 0;
  EXPECT_EQ(select(71, type), 1u);
  EXPECT_EQ(type, 4u) << "only the two linked peers count, both below";
  EXPECT_TRUE(of_type(qztest::drain_seen(hs), 4033).empty()) << "no PDFS notice to a peer not linked";
  // Once it connects it ranks above this node like any other.
  node.conn().m_helloRspPeers.erase(link);
  node.conn().m_connectedPeers.push_back(link);
  notify().getPeerShare(ps->connectId)->pushTs(72, 0, 1);
  EXPECT_EQ(select(72, type), 0u);
  EXPECT_NE(notify().delayType, CLivePeerNotify::kTypeBest);
}

// Two peers of equal weight must agree on which of them downloads. The one this node last
// subscribed to has a lower connect id, so it ranks this node above: were it ranked above
// here too, each would wait for the other and both, with everyone waiting for them, would
// take the segment from the server peer when the wait ends.
TEST_F(LiveDelayTest, AtEqualWeightsTheLastSourceOfALowerIdIsNotWaitedFor) {
  commons(3, 0x0100);  // lower connect ids, equal weights: k = 1 of them may be waited for
  LoopbackUdp s;
  Peer* ps = addPeer(s, 0x5EA, Peer::kKindServer);
  notify().lastSourceCid = peers[1]->connectId;
  notify().getPeerShare(ps->connectId)->pushTs(73, 0, 1);
  uint32_t type = 0;
  EXPECT_EQ(select(73, type), 1u);
  EXPECT_EQ(type, 4u) << "nobody above: this node downloads and announces it";
  for (auto& sock : socks) EXPECT_EQ(of_type(qztest::drain_seen(*sock), 4033).size(), 1u);
  // Once the last source announces a segment it is subscribed to at once.
  announce(1, 74);
  qztest::drain_seen(*socks[1]);
  notify().getPeerShare(ps->connectId)->pushTs(74, 0, 1);
  EXPECT_EQ(select(74, type), 0u);
  EXPECT_EQ(type, 4u) << "subscription type + 1: wait for the announcer";
  EXPECT_EQ(notify().state, CLivePeerNotify::kRequested);
  EXPECT_EQ(of_type(qztest::drain_seen(*socks[1]), 4081).size(), 1u);
  EXPECT_TRUE(of_type(qztest::drain_seen(*socks[0]), 4081).empty());
}

TEST_F(LiveDelayTest, PdfsNoticeIsResentEvery100MsUntilAcknowledged) {
  bestPlaced(2, 61);
  for (auto& sock : socks) ASSERT_EQ(of_type(qztest::drain_seen(*sock), 4033).size(), 1u);
  // Both notices were lost: the next pass sends them again.
  notify().ProcTimer_100ms(FakeClock::now());
  for (auto& sock : socks) EXPECT_EQ(of_type(qztest::drain_seen(*sock), 4033).size(), 1u);
  // Peer 0 acknowledges: only peer 1 hears of it again.
  std::vector<uint8_t> ack;
  u32(ack, 61);
  u32(ack, 0);
  deliver(*socks[0], ctrl(4031, peers[0]->connectId, peers[0]->ownCertifyCode, ack));
  notify().ProcTimer_100ms(FakeClock::now());
  EXPECT_TRUE(of_type(qztest::drain_seen(*socks[0]), 4033).empty());
  EXPECT_EQ(of_type(qztest::drain_seen(*socks[1]), 4033).size(), 1u);
}

TEST_F(LiveDelayTest, WaitingEndsWithType2AfterTheTotalWait) {
  commons(2, 0xF000000000000000ULL);  // higher ids: both rank above this node
  for (Peer* p : peers) p->protocolVersion = 0x00010007;  // no newer protocol among them
  uint32_t type = 0;
  EXPECT_EQ(select(52, type, 2000, 1), 0u) << "peers above, none newer, downloads running: wait";
  EXPECT_EQ(notify().state, CLivePeerNotify::kWaitPdfs);
  FakeClock::set(FakeClock::now() + 1999);
  EXPECT_EQ(select(52, type, 2000, 1), 0u);
  FakeClock::set(FakeClock::now() + 1);
  notify().getPeerShare(peers[0]->connectId)->pushTs(52, 0, 1);
  EXPECT_EQ(select(52, type, 2000, 1), 1u) << "past the total wait: fetch now from who holds it";
  EXPECT_EQ(type, 2u);
}

TEST_F(LiveDelayTest, OlderSegmentHeldByEnoughPeersIsFetchedAtOnce) {
  CLivePeerNotify::set_live_res_notify_param("100");
  commons(3, 0xF000000000000000ULL);
  notify().meShare.setNotifyM3U8Idx(60, nullptr);
  for (Peer* p : peers) notify().getPeerShare(p->connectId)->pushTs(55, 0, 1);
  uint32_t type = 0;
  EXPECT_EQ(select(55, type), 3u);
  EXPECT_EQ(type, 2u);
}

TEST_F(LiveDelayTest, SubscriptionServingSide) {
  commons(2, 0x0100);
  uint32_t type = 0;
  LoopbackUdp s;
  Peer* ps = addPeer(s, 0x5E8, Peer::kKindServer);
  notify().getPeerShare(ps->connectId)->pushTs(56, 0, 1);
  ASSERT_EQ(select(56, type), 1u);
  ASSERT_EQ(type, 4u);  // this node downloads 56 as the best placed
  for (auto& sock : socks) qztest::drain_seen(*sock);
  auto req = [&](int i, uint32_t ts) { return request(i, ts); };
  auto sure = [&](int i, uint32_t ts, uint32_t result) {
    std::vector<uint8_t> body;
    u32(body, result);
    u32(body, ts);
    u32(body, 777);
    u32(body, 5);
    deliver(*socks[i], ctrl(4083, peers[i]->connectId, peers[i]->ownCertifyCode, body));
    auto got = of_type(qztest::drain_seen(*socks[i]), 4084);
    return got.empty() ? 0xFFFFFFFFu : be32(got[0].d, 52);
  };
  EXPECT_EQ(req(0, 57), 1u) << "not downloading 57";
  EXPECT_EQ(req(0, 56), 0u);
  EXPECT_EQ(req(1, 56), 2u) << "another subscriber holds it";
  EXPECT_EQ(sure(1, 56, 0), 3u);
  // An accepted claim lapses when not confirmed within 300 ms.
  FakeClock::set(FakeClock::now() + 301);
  notify().ProcTimer_100ms(FakeClock::now());
  EXPECT_EQ(req(1, 56), 0u) << "the first claim lapsed";
  // Confirmed: the server pushes (the relay copy of 56 exists once the download is a relaying one).
  StorageObject* obj = qztest::NodeParts::segmentObject(chanHash(), 56, 20);
  Peer* from[2] = {ps, nullptr};
  uint32_t tag = node.trans().client.startSubscribeBk(56, 9, 1, 0, 4, from, obj);
  free_storage_object(obj, obj->hashV, kStorageOwnerCreator, false);
  ASSERT_NE(tag, 0u);
  EXPECT_EQ(sure(1, 56, 0), 0u);
  EXPECT_EQ(node.trans().server.syncPeerTasks, 1u);
  EXPECT_EQ(sure(1, 56, 0), 0u) << "the holder again";
}

TEST_F(LiveDelayTest, ClaimMadeBeforeTheFirstPieceStands) {
  Peer* ps = bestPlaced(1, 63);
  qztest::drain_seen(*socks[0]);
  EXPECT_EQ(request(0, 63), 0u);
  // The first piece from the server peer arrives; the answer to the request was lost and
  // the peer asks again.
  notify().notify_client_ready(63, CLivePeerNotify::kTypeBest, ps->connectId);
  EXPECT_EQ(request(0, 63), 0u) << "the claim is still the peer's";
}

TEST_F(LiveDelayTest, SubscriptionSubscriberSide) {
  CLivePeerNotify::set_live_res_notify_param("100");
  commons(1, 0xF000000000000000ULL);  // above this node
  commons(1, 0x0100);                 // below it
  LoopbackUdp s;
  Peer* ps = addPeer(s, 0x5E9, Peer::kKindServer);
  notify().getPeerShare(ps->connectId)->pushTs(58, 0, 1);
  node.down.headTs = 58;
  uint32_t type = 0;
  // One of two ranks above, and k = n - 1 = 1 may be waited for: wait for its announcement.
  EXPECT_EQ(select(58, type), 0u);
  EXPECT_EQ(type, 4u) << "subscription type + 1: wait";
  // The better-placed one announces PDFS, then the other: both are asked to take this node on.
  for (int i = 0; i < 2; ++i) {
    announce(i, 58);
    auto got = qztest::drain_seen(*socks[i]);
    EXPECT_EQ(of_type(got, 4031).size(), 1u) << "acknowledged";
    EXPECT_EQ(of_type(got, 4081).size(), 1u) << "asked to take this node on";
  }
  EXPECT_EQ(notify().state, CLivePeerNotify::kRequested);
  // Peer 0 accepts: this node subscribes (a subscription task) and confirms with its tag.
  std::vector<uint8_t> ack;
  u32(ack, 0);
  u32(ack, 58);
  ack.push_back(1);
  ack.push_back(4);
  deliver(*socks[0], ctrl(4082, peers[0]->connectId, peers[0]->ownCertifyCode, ack));
  EXPECT_EQ(notify().state, CLivePeerNotify::kConfirming);
  EXPECT_EQ(notify().relayLevel, 2);
  EXPECT_EQ(notify().subscribedFromCid, peers[0]->connectId);
  DownloadTask* t = node.trans().client.findTask(58);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->kind, CLivePTPClient::kTypeSubscribe);
  auto sures = of_type(qztest::drain_seen(*socks[0]), 4083);
  ASSERT_EQ(sures.size(), 1u);
  EXPECT_EQ(be32(sures[0].d, 52), 0u);
  EXPECT_EQ(be32(sures[0].d, 60), t->downTag);
  // Resent every 100 ms until acknowledged; then the subscription stands.
  notify().ProcTimer_100ms(FakeClock::now());
  EXPECT_EQ(of_type(qztest::drain_seen(*socks[0]), 4083).size(), 1u);
  std::vector<uint8_t> sack;
  u32(sack, 0);
  u32(sack, 58);
  deliver(*socks[0], ctrl(4084, peers[0]->connectId, peers[0]->ownCertifyCode, sack));
  EXPECT_EQ(notify().state, CLivePeerNotify::kDecided);
  EXPECT_EQ(notify().lastSourceCid, peers[0]->connectId);
}

TEST_F(LiveDelayTest, InHttpModeTheServerPeerIsNotOffered) {
  commons(1, 0x0100);
  LoopbackUdp s;
  Peer* ps = addPeer(s, 0x5EA, Peer::kKindServer);
  notify().getPeerShare(ps->connectId)->pushTs(59, 0, 1);
  notify().getPeerShare(peers[0]->connectId)->pushTs(59, 0, 1);
  Peer* found[8] = {nullptr};
  EXPECT_EQ(notify().searchTs(59, found, nullptr), 2u);
  EXPECT_EQ(found[0], ps);
  node.task.m_cdnMode = 1;
  Peer* found2[8] = {nullptr};
  EXPECT_EQ(notify().searchTs(59, found2, nullptr), 1u);
  EXPECT_EQ(found2[0], peers[0]);
  node.task.m_cdnMode = 0;
}

TEST_F(LiveDelayTest, NetLevelMovesOneStepPerFiveMinutes) {
  CLivePeerNotify::setLevelNet(0);
  notify().ownWeight = 900;  // below 1000: level 2 counts 2
  for (int i = 0; i < 10; ++i) notify().set_latest_block_level(2);
  notify().check_metric_level(FakeClock::now() + 299999);
  EXPECT_EQ(CLivePeerNotify::levelNet(), 0);
  notify().check_metric_level(FakeClock::now() + 300000);
  EXPECT_EQ(CLivePeerNotify::levelNet(), 1) << "one step towards 2";
  for (int i = 0; i < 10; ++i) notify().set_latest_block_level(2);
  notify().check_metric_level(FakeClock::now() + 300001);
  EXPECT_EQ(CLivePeerNotify::levelNet(), 1) << "not before the next five minutes";
  notify().check_metric_level(FakeClock::now() + 600000);
  EXPECT_EQ(CLivePeerNotify::levelNet(), 2);
  CLivePeerNotify::setLevelNet(0);
}

}  // namespace
