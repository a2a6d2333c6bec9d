// Every message kind of the three UDP protocols against the golden datagrams
// of an independent encoder (tests/p2p/data/gen_golden.py): our builders write
// the same bytes, masked and unmasked, and our readers parse what it built.
// Then every prefix, and oversized values in every length and count field.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "p2p/p2p_msg_header.h"
#include "p2p/ptt_message.h"
#include "p2p/tracker_msg_head.h"
#include "runtime/byte_order.h"
#include "runtime/p2p_utils.h"
#include "tests/p2p/support/wire_golden.h"

namespace {

using Bytes = std::vector<uint8_t>;
using PC = CP2PMsgHeader;
using PT = PttMessage;
using TR = CTrackerMsgHead;

// The golden datagrams hold these same values, so a change here must go together with one in the
// encoder's data. The bytes inside CID, CC and SEQ all differ from one another, so a field written
// in the wrong byte order fails the comparison.
constexpr uint64_t CID = 0x1122334455667788ull;
constexpr uint32_t CC = 0x0A0B0C0D;
constexpr uint32_t SEQ = 0x01020304;
constexpr uint32_t PLAY = 777;

// The field values that builders write and readers are checked against. Hashes, token and piece
// follow formulas, so a field taken from a wrong offset gives other bytes: hashA runs from 0x01 to
// 0x14, hashB from 0x41 to 0x54. Sums and products are cut to a byte, so token[36] is 255 and
// token[37], from 262, is 6.
struct Fix {
  uint8_t hashA[20], hashB[20], token[132], piece[1328];
  const char* account = "user01";
  const char* build = "VER-2.8T14 compile:Dec 21 2026 22:00:00";  // 39 characters and the NUL
  // Port 65535 in a3 has all 16 bits set, and 41001 in a1 has the top bit set, so a port passed
  // through a signed 16-bit value would come out changed.
  qz_sock_addr a1{2, 41001, 0x0A000001}, a2{2, 5000, 0xC0A80102}, a3{2, 65535, 0x7F000001};
  TR::ServerEntry e1, e2;
  Fix() {
    for (int i = 0; i < 20; ++i) hashA[i] = static_cast<uint8_t>(1 + i), hashB[i] = static_cast<uint8_t>(0x41 + i);
    for (int i = 0; i < 132; ++i) token[i] = static_cast<uint8_t>(i * 7 + 3);
    for (int i = 0; i < 1328; ++i) piece[i] = static_cast<uint8_t>(i * 13);
    e1.groupId = 0x1000000000000001ull;
    e2.groupId = 0x2000000000000002ull;
    for (int i = 0; i < 16; ++i) e1.groupBytes[i] = static_cast<uint8_t>(i), e2.groupBytes[i] = static_cast<uint8_t>(16 + i);
    e1.groupValue = 3, e1.groupFigure = 4, e2.groupValue = 5, e2.groupFigure = 6;
  }
};
// Built on first use and kept to the end of the program. The lambdas in the case table refer into
// this object after cases() has returned, so it must not become a local of that function.
const Fix& F() {
  static Fix f;
  return f;
}

// A null pointer compares as different, so a field the reader left unset fails the check without
// being dereferenced.
bool same(const uint8_t* p, const void* q, size_t n) { return p && std::memcmp(p, q, n) == 0; }
// The length must match exactly, without a terminating NUL. A null pointer is accepted when both
// lengths are 0, since an absent text and an empty one look alike here.
bool text_is(const uint8_t* p, uint32_t len, const char* s) { return len == std::strlen(s) && (len == 0 || same(p, s, len)); }

using Build = std::function<uint32_t(uint8_t*, uint32_t)>;
using Parse = std::function<bool(const uint8_t*, uint32_t, bool)>;

// One message kind. The name is the key into the golden data, and its first two letters pick the
// protocol: pc for peer control, pt for piece transfer, tr for tracker. Helpers below take header
// sizes and offsets from those letters, so a new case has to follow the pattern.
struct Case {
  const char* name;
  Build build;  // null: a kind this engine only reads
  Parse parse;  // null: a kind this engine only sends
};

// Checks a field only when the enclosing lambda's verify is true. Tests that feed cut or altered
// datagrams pass false: there the reader's return value or its memory accesses matter, and the
// golden values need not hold. The condition is not even evaluated then, so it may use fields that
// a damaged datagram would leave unset.
#define V(cond)                \
  do {                         \
    if (verify) {              \
      EXPECT_TRUE(cond) << #cond; \
    }                          \
  } while (0)

// Piece-transfer datagrams are built in steps: body, fixed and variable header, masking.
uint32_t ptt_finish(uint8_t* b, uint32_t cap, uint32_t id, uint16_t code, uint32_t body) {
  // The body must already be in place behind the 48-byte header, because masking comes last and
  // works on finished bytes. A buffer the header function refuses gives 0, which callers read as
  // nothing built. A body of 28 bytes, as in pt6004, makes a datagram of 76.
  if (!PT::updateHeadFix(b, cap, 1400, id, static_cast<uint16_t>(body), 2)) return 0;
  PT::updateHeadVar(b, cap, CID, CC, 9, code, 88, PLAY, 2);
  PT::buildOrd(b, 48 + body);
  return 48 + body;
}

// Makes the table that the tests walk through, with a builder, a reader or both for each kind. The
// two halves of a case do not feed each other: the builder's output is compared with the golden
// bytes, and the reader is given the golden bytes. An error made the same way in both would
// therefore still show.
std::vector<Case> cases() {
  const Fix& f = F();
  std::vector<Case> c;
  // ---------------- peer control ----------------
  c.push_back({"pc4000",
               [&](uint8_t* b, uint32_t cap) {
                 return PC::MsgHello::craft(b, cap, CID, CC, SEQ, 0xCAFEBABE00000001ull, f.hashA, f.token, 132, f.account, 6, PLAY);
               },
               [&](const uint8_t* d, uint32_t n, bool verify) {
                 PC::MsgHello::Fields m;
                 if (!PC::MsgHello::parse(d, n, m)) return false;
                 V(m.peerid == 0xCAFEBABE00000001ull);
                 V(same(m.hash.data, f.hashA, 20));
                 V(m.token2.len == 132 && same(m.token2.data, f.token, 132));
                 V(text_is(m.account.data, m.account.len, "user01"));
                 return true;
               }});
  c.push_back({"pc4001",
               [&](uint8_t* b, uint32_t cap) {
                 return PC::ResponseHello::craft(b, cap, CID, CC, SEQ, 0, 0x55AA, f.account, 6, PLAY, 4242, 999);
               },
               [&](const uint8_t* d, uint32_t n, bool verify) {
                 PC::ResponseHello::Fields m;
                 if (!PC::ResponseHello::parse(d, n, m)) return false;
                 V(m.result == 0 && m.arrangeCC == 0x55AA && m.playIdx == 4242);
                 V(text_is(m.account.data, m.account.len, "user01"));
                 // This accessor takes no length, so it cannot check for a short datagram itself.
                 // It is called here after parse has accepted the datagram and just when fields
                 // are being verified.
                 V(PC::parse_ask_timeStamp(d) == 999);
                 return true;
               }});
  c.push_back({"pc4010",
               [&](uint8_t* b, uint32_t cap) { return PC::MsgConnect::craft(b, cap, CID, CC, SEQ, f.hashA, f.account, 6, f.a1, PLAY); },
               [&](const uint8_t* d, uint32_t n, bool verify) {
                 PC::MsgConnect::Fields m;
                 if (!PC::MsgConnect::parse(d, n, m)) return false;
                 V(same(m.hash.data, f.hashA, 20) && text_is(m.account.data, m.account.len, "user01"));
                 // The address is an optional tail, so hasUsedAddr is checked as well: the address
                 // values by themselves would not say whether the reader found the tail.
                 V(m.hasUsedAddr && m.usedIp == 0x0A000001 && m.usedPort == 41001);
                 return true;
               }});
  c.push_back({"pc4011",
               [&](uint8_t* b, uint32_t cap) { return PC::ResponseConnect::craft(b, cap, CID, CC, SEQ, 7, f.a2, PLAY, 1000); },
               [&](const uint8_t* d, uint32_t n, bool verify) {
                 PC::ResponseConnect::Fields m;
                 if (!PC::ResponseConnect::parse(d, n, m)) return false;
                 V(m.result == 7 && m.usedIp == 0xC0A80102 && m.usedPort == 5000);
                 return true;
               }});
  c.push_back({"pc4012",
               [&](uint8_t* b, uint32_t cap) {
                 return PC::MsgQuickConnect::craft(b, cap, CID, CC, SEQ, 0xCAFEBABE00000002ull, f.hashB, f.token, 132, f.build, 40,
                                                   f.account, 6, 1, 0x0102030405060708ull, PLAY);
               },
               [&](const uint8_t* d, uint32_t n, bool verify) {
                 PC::MsgQuickConnect::Fields m;
                 if (!PC::MsgQuickConnect::parse(d, n, m)) return false;
                 V(m.peerid == 0xCAFEBABE00000002ull && same(m.hash.data, f.hashB, 20) && m.token2.len == 132);
                 // The blob is 44 bytes for a 40-byte text: a 4-byte big-endian word in front,
                 // then the text masked with that word.
                 V(m.buildInfo.len == 44 && text_is(m.account.data, m.account.len, "user01"));
                 V(m.flag == 1 && m.extraId == 0x0102030405060708ull);
                 if (verify && m.buildInfo.len == 44) {
                   // The masked text is copied out first, because the datagram is const and the
                   // masking works in place. Running the same function with the word from the
                   // front brings the text back. Both strings are built with an explicit length of
                   // 40, so the final NUL is compared too.
                   Bytes t(m.buildInfo.data + 4, m.buildInfo.data + 44);
                   P2PUtils::randDatOrd(qz::load_be32(m.buildInfo.data), t.data(), 40);
                   EXPECT_EQ(std::string(t.begin(), t.end()), std::string(f.build, 40));
                 }
                 return true;
               }});
  c.push_back({"pc4014",
               [&](uint8_t* b, uint32_t cap) {
                 return PC::MsgNetStorageInfo::craft(b, cap, CID, CC, SEQ, reinterpret_cast<const uint8_t*>("storage-info"), 12, PLAY);
               },
               [&](const uint8_t* d, uint32_t n, bool verify) {
                 PC::MsgNetStorageInfo::Fields m;
                 if (!PC::MsgNetStorageInfo::parse(d, n, m)) return false;
                 V(text_is(m.info.data, m.info.len, "storage-info"));
                 return true;
               }});
  c.push_back({"pc4060", [&](uint8_t* b, uint32_t cap) { return PC::MediaCtrlAck::craft(b, cap, CID, CC, SEQ, 0x0102, 0x0304); },
               [&](const uint8_t* d, uint32_t n, bool verify) {
                 PC::MediaCtrlAck::Fields m;
                 if (!PC::MediaCtrlAck::parse(d, n, m)) return false;
                 // The datagram has 56 bytes, 4 more than the 52-byte header, yet its length field
                 // says 24. Both numbers are pinned here. Because the two do not agree in this
                 // kind, the test that raises the body length by one leaves it out.
                 V(m.cmd_code == 0x0102 && m.cmd_index == 0x0304 && n == 56 && PC::parse_length(d) == 24);
                 return true;
               }});
  c.push_back({"pc4016", [&](uint8_t* b, uint32_t cap) { return PC::MsgChangeIP::craft(b, cap, CID, CC, SEQ, f.a1, f.a2, PLAY); },
               [&](const uint8_t* d, uint32_t n, bool verify) {
                 PC::MsgChangeIP::Fields m;
                 if (!PC::MsgChangeIP::parse(d, n, m)) return false;
                 // An address is packed with the IP in the top 32 bits, the port in the next 16
                 // and zeros in the low 16. IP 0x0A000001 with port 41001 (0xA029) gives
                 // 0x0A000001A0290000.
                 V(m.externIPPort == ((0x0A000001ull << 32) | (41001ull << 16)));
                 V(m.innerIPPort == ((0xC0A80102ull << 32) | (5000ull << 16)));
                 return true;
               }});
  c.push_back({"pc4017",
               [&](uint8_t* b, uint32_t cap) {
                 // The builder takes 3600 before 9, while the check below names the peer count
                 // first. The numbers differ from one another so that two swapped arguments cannot
                 // pass.
                 return PC::MsgKeepAlive::craft(b, cap, CID, CC, SEQ, 1500, 3, 4, "activity line", 13, PLAY, 3600, 9, 12, 34);
               },
               [&](const uint8_t* d, uint32_t n, bool verify) {
                 PC::MsgKeepAlive::Fields m;
                 if (!PC::MsgKeepAlive::parse(d, n, m)) return false;
                 V(m.tsMs == 1500 && m.fail1 == 3 && m.fail2 == 4 && text_is(m.text.data, m.text.len, "activity line"));
                 V(m.peerNums == 9 && m.connSec == 3600 && m.sendTimes == 12 && m.sendRt == 34);
                 return true;
               }});
  c.push_back({"pc4018",
               [&](uint8_t* b, uint32_t cap) {
                 return PC::ResponseActive::craft(b, cap, CID, CC, SEQ, 0, 1500, PLAY, 4321, 3600, 9, 12, 34, 5, 200);
               },
               [&](const uint8_t* d, uint32_t n, bool verify) {
                 PC::ResponseActive::Fields m;
                 if (!PC::ResponseActive::parse(d, n, m)) return false;
                 V(m.result == 0 && m.tsMs == 1500 && m.stream_status == 0 && m.peerNums == 9 && m.connSec == 3600);
                 V(m.sendTimes == 12 && m.sendRt == 34 && m.a == 5 && m.figure == 200);
                 return true;
               }});
  // A null text with length 0 is a valid argument and reads back as a text of length 0.
  c.push_back({"pc4019", [&](uint8_t* b, uint32_t cap) { return PC::MsgQuit::craft(b, cap, CID, CC, SEQ, 17, nullptr, 0, PLAY); },
               [&](const uint8_t* d, uint32_t n, bool verify) {
                 PC::MsgQuit::Fields m;
                 if (!PC::MsgQuit::parse(d, n, m)) return false;
                 V(m.reason == 17 && m.text.len == 0);
                 return true;
               }});
  // Two types share one layout, so one pair of lambdas serves both. The loop's own variables are
  // captured by value, since they are gone when the lambdas run; a plain reference capture would
  // dangle. What is still captured by reference is the static fixture, which stays alive.
  for (uint32_t type : {4061u, 4062u}) {
    bool req = type == 4061;
    c.push_back({req ? "pc4061" : "pc4062",
                 [&, type, req](uint8_t* b, uint32_t cap) {
                   return PC::CMsgPeerActive::craft(type, b, cap, CID, CC, SEQ, PLAY, req ? 5555 : 5556, 3600, 9, 12, 34, 1, 2,
                                                    req ? 255 : 77);
                 },
                 [&, req](const uint8_t* d, uint32_t n, bool verify) {
                   PC::CMsgPeerActive::Fields m;
                   if (!PC::CMsgPeerActive::parse(d, n, m)) return false;
                   V(m.peerNums == 9 && m.sendTimes == 12 && m.sendRt == 34 && m.connSec == 3600);
                   V(m.a == 1 && m.b == 2 && m.figure == (req ? 255 : 77));
                   return true;
                 }});
  }
  c.push_back({"pc4110", [&](uint8_t* b, uint32_t cap) { return PC::QoSRpt::craft(b, cap, CID, CC, SEQ, 1, 987654, PLAY); },
               [&](const uint8_t* d, uint32_t n, bool verify) {
                 PC::QoSRpt::Fields m;
                 if (!PC::QoSRpt::parse(d, n, m)) return false;
                 V(m.flag == 1 && m.figure == 987654);
                 return true;
               }});
  // The stream id has all its bits set, so a reader that narrowed it or treated it as signed on
  // the way to a wider type would give another number.
  c.push_back({"pc4030",
               [&](uint8_t* b, uint32_t cap) { return PC::MsgHave::craft(b, cap, CID, CC, SEQ, 2, 1001, f.hashA, f.hashB, 0xFFFFFFFF, PLAY); },
               [&](const uint8_t* d, uint32_t n, bool verify) {
                 PC::MsgHave::Fields m;
                 if (!PC::MsgHave::parse(d, n, m)) return false;
                 V(m.resType == 2 && m.tsIdx == 1001 && same(m.hash.data, f.hashA, 20));
                 V(same(m.chanHash.data, f.hashB, 20) && m.streamID == 0xFFFFFFFF);
                 return true;
               }});
  c.push_back({"pc4036", [&](uint8_t* b, uint32_t cap) { return PC::HaveAck::craft(b, cap, CID, CC, SEQ, 1001, f.hashA, PLAY, 8888); },
               [&](const uint8_t* d, uint32_t n, bool verify) {
                 PC::HaveAck::Fields m;
                 if (!PC::HaveAck::parse(d, n, m)) return false;
                 V(m.ts == 1001 && same(m.hash.data, f.hashA, 20) && PC::parse_ask_timeStamp(d) == 8888);
                 return true;
               }});
  c.push_back({"pc4034",
               [&](uint8_t* b, uint32_t cap) {
                 // Builders take the ready list in host order and the reader hands back a pointer
                 // to the raw big-endian entries. They are 4 bytes each, so the third entry, 12,
                 // is at offset 8 and has to be loaded with load_be32.
                 const uint32_t ready[3] = {10, 11, 12};
                 return PC::MsgHaveContent::craft(b, cap, CID, CC, SEQ, 1, 1002, f.hashA, reinterpret_cast<const uint8_t*>("#EXTM3U\n"), 8,
                                                  ready, 3, 6, 0x5F5E100, PLAY, 3, 0xABCDEF);
               },
               [&](const uint8_t* d, uint32_t n, bool verify) {
                 PC::MsgHaveContent::Fields m;
                 if (!PC::MsgHaveContent::parse(d, n, m)) return false;
                 V(m.resType == 1 && m.tsIdx == 1002 && same(m.hash.data, f.hashA, 20) && m.readyCount == 3);
                 V(m.readyTs && qz::load_be32(m.readyTs) == 10 && qz::load_be32(m.readyTs + 8) == 12);
                 V(text_is(m.content.data, m.content.len, "#EXTM3U\n"));
                 V(m.streamId == 6 && m.srvtimestamp == 0x5F5E100 && m.trans_ttl == 3 && m.peer_connect_id == 0xABCDEF);
                 return true;
               }});
  // Both types go through the same craft and parse, with the type passed as an argument. The
  // index, hash and time differ between the two, so results mixed up between them would not match
  // the golden data.
  for (uint32_t type : {4035u, 4161u}) {
    bool one = type == 4035;
    c.push_back({one ? "pc4035" : "pc4161",
                 [&, type, one](uint8_t* b, uint32_t cap) {
                   return PC::HaveContentAck::craft(b, cap, type, CID, CC, SEQ, one ? 1002 : 1003, one ? f.hashA : f.hashB, PLAY,
                                                    one ? 321 : 322);
                 },
                 [&, one](const uint8_t* d, uint32_t n, bool verify) {
                   PC::HaveContentAck::Fields m;
                   if (!PC::HaveContentAck::parse(d, n, m)) return false;
                   V(m.ts == (one ? 1002u : 1003u) && same(m.hash.data, one ? f.hashA : f.hashB, 20));
                   return true;
                 }});
  }
  c.push_back({"pc4033",
               [&](uint8_t* b, uint32_t cap) { return PC::MsgPDFSNotify::craft(b, cap, CID, CC, SEQ, 2, 50, f.hashA, 49, 870, PLAY, 12, 3, 0); },
               [&](const uint8_t* d, uint32_t n, bool verify) {
                 PC::MsgPDFSNotify::Fields m;
                 if (!PC::MsgPDFSNotify::parse(d, n, m)) return false;
                 V(m.resType == 2 && m.tsIdx == 50 && m.DFSTsIdx == 49 && m.DFSUsedMs == 870);
                 V(m.rtt == 12 && m.fromType == 3 && m.child == 0);
                 return true;
               }});
  c.push_back({"pc4031", [&](uint8_t* b, uint32_t cap) { return PC::MsgPDFSNotifyAck::craft(b, cap, CID, CC, SEQ, 50, 1, PLAY, 111); },
               [&](const uint8_t* d, uint32_t n, bool verify) {
                 PC::MsgPDFSNotifyAck::Fields m;
                 if (!PC::MsgPDFSNotifyAck::parse(d, n, m)) return false;
                 V(m.tsIdx == 50 && m.result == 1);
                 return true;
               }});
  c.push_back({"pc4032",
               [&](uint8_t* b, uint32_t cap) {
                 const uint32_t idx[2] = {5, 6};
                 const uint8_t* hs[2] = {f.hashA, f.hashB};
                 return PC::MsgPieceList::craft(b, cap, CID, CC, SEQ, f.hashA, idx, hs, 2, PLAY);
               },
               [&](const uint8_t* d, uint32_t n, bool verify) {
                 PC::MsgPieceList::Fields m;
                 if (!PC::MsgPieceList::parse(d, n, m)) return false;
                 // An entry is 24 bytes, a 4-byte index followed by a 20-byte hash. The second
                 // entry starts at 24, so its hash is at 24 + 4 = 28.
                 V(m.count == 2 && qz::load_be32(m.list) == 5 && same(m.list + 28, f.hashB, 20));
                 return true;
               }});
  c.push_back({"pc4037",
               [&](uint8_t* b, uint32_t cap) {
                 const uint32_t idx[2] = {301, 302};
                 return PC::QueryBkList::craft(b, cap, CID, CC, SEQ, f.hashB, 300, idx, 2, PLAY);
               },
               [&](const uint8_t* d, uint32_t n, bool verify) {
                 PC::QueryBkList::Fields m;
                 if (!PC::QueryBkList::parse(d, n, m)) return false;
                 uint32_t out[4] = {0};
                 // The order inside the condition matters: parse_tsList fills out and returns the
                 // number of entries, and only after that is out[1] read. The 4 is the room in
                 // out, larger than the two entries expected.
                 V(m.playTs == 300 && PC::QueryBkList::parse_tsList(m, out, 4) == 2 && out[1] == 302);
                 return true;
               }});
  c.push_back({"pc4038",
               [&](uint8_t* b, uint32_t cap) {
                 const uint32_t idx[3] = {301, 302, 303};
                 return PC::QueryBkListRsp::craft(b, cap, CID, CC, SEQ, f.hashB, 300, idx, 3, PLAY, 4, 222);
               },
               [&](const uint8_t* d, uint32_t n, bool verify) {
                 PC::QueryBkListRsp::Fields m;
                 if (!PC::QueryBkListRsp::parse(d, n, m)) return false;
                 // Of the 93 bytes, 52 are header and 12 are the three list entries, which leaves
                 // 29 for the remaining fields. The third entry is at offset 8 of the list.
                 V(n == 93 && m.playState == 4 && m.playTs == 300 && m.count == 3 && qz::load_be32(m.list + 8) == 303);
                 return true;
               }});
  c.push_back({"pc4081", [&](uint8_t* b, uint32_t cap) { return PC::CPsSyncSubsReq::craft(b, cap, CID, CC, SEQ, f.hashA, 1100, PLAY); },
               [&](const uint8_t* d, uint32_t n, bool verify) {
                 PC::CPsSyncSubsReq::Fields m;
                 if (!PC::CPsSyncSubsReq::parse(d, n, m)) return false;
                 V(same(m.chanHash.data, f.hashA, 20) && m.tsIdx == 1100);
                 return true;
               }});
  c.push_back({"pc4082",
               [&](uint8_t* b, uint32_t cap) { return PC::CPsSyncSubsReqAck::craft(b, cap, CID, CC, SEQ, 1100, PLAY, 0, 20, 1, 333); },
               [&](const uint8_t* d, uint32_t n, bool verify) {
                 PC::CPsSyncSubsReqAck::Fields m;
                 if (!PC::CPsSyncSubsReqAck::parse(d, n, m)) return false;
                 V(m.result == 0 && m.tsIdx == 1100 && m.rtt == 20 && m.type == 1);
                 return true;
               }});
  c.push_back({"pc4083",
               [&](uint8_t* b, uint32_t cap) { return PC::CPsSyncSubsSure::craft(b, cap, CID, CC, SEQ, 1100, 55, 66, PLAY, 0); },
               [&](const uint8_t* d, uint32_t n, bool verify) {
                 PC::CPsSyncSubsSure::Fields m;
                 if (!PC::CPsSyncSubsSure::parse(d, n, m)) return false;
                 V(m.result == 0 && m.tsIdx == 1100 && m.downTag == 55 && m.downMsgSeq == 66);
                 return true;
               }});
  c.push_back({"pc4084", [&](uint8_t* b, uint32_t cap) { return PC::CPsSyncSubsSureAck::craft(b, cap, CID, CC, SEQ, 1100, PLAY, 1); },
               [&](const uint8_t* d, uint32_t n, bool verify) {
                 PC::CPsSyncSubsSureAck::Fields m;
                 if (!PC::CPsSyncSubsSureAck::parse(d, n, m)) return false;
                 V(m.result == 1 && m.tsIdx == 1100);
                 return true;
               }});
  // This kind ends in two texts. Here both are passed as null with length 0, the shortest form at
  // 120 bytes; the next case sends the same kind with both texts filled, so the reader has to find
  // the second one behind the first.
  c.push_back({"pc4041",
               [&](uint8_t* b, uint32_t cap) {
                 return PC::MsgRequest::craft(b, cap, CID, CC, SEQ, 1, 2, f.hashA, 1200, 3000, 77, 1199, 5, 8, 0, 0, PLAY, nullptr, 0,
                                              nullptr, 0);
               },
               [&](const uint8_t* d, uint32_t n, bool verify) {
                 PC::MsgRequest::Fields m;
                 if (!PC::MsgRequest::parse(d, n, m)) return false;
                 V(n == 120 && m.flag == 1 && m.format == 2 && m.resType == 2 && m.tsIdx == 1200 && m.wantFinishMs == 3000);
                 V(m.downTag == 77 && m.preFinishTs == 1199 && m.devoteTsNums == 5 && m.commPeerNums == 8);
                 V(m.text1.len == 0 && m.text2.len == 0);
                 return true;
               }});
  c.push_back({"pc4041t",
               [&](uint8_t* b, uint32_t cap) {
                 // The texts are 3 and 8 bytes long. With unequal lengths, a reader that used one
                 // length for both texts would fail.
                 return PC::MsgRequest::craft(b, cap, CID, CC, SEQ, 0, 2, f.hashB, 1201, 3000, 78, 1200, 5, 8, 1, 2, PLAY,
                                              reinterpret_cast<const uint8_t*>("net"), 3, reinterpret_cast<const uint8_t*>("res-name"), 8);
               },
               [&](const uint8_t* d, uint32_t n, bool verify) {
                 PC::MsgRequest::Fields m;
                 if (!PC::MsgRequest::parse(d, n, m)) return false;
                 V(m.fecVer == 1 && m.netLost == 2 && text_is(m.text1.data, m.text1.len, "net"));
                 V(text_is(m.text2.data, m.text2.len, "res-name"));
                 return true;
               }});
  c.push_back({"pc4045",
               [&](uint8_t* b, uint32_t cap) {
                 return PC::MsgRequestEx::craft(b, cap, CID, CC, SEQ, 2, f.hashA, 1300, 79, 2500, 800, 40, 10, 60, 3, PLAY);
               },
               [&](const uint8_t* d, uint32_t n, bool verify) {
                 PC::MsgRequestEx::Fields m;
                 if (!PC::MsgRequestEx::parse(d, n, m)) return false;
                 V(m.resType == 2 && m.tsIdx == 1300 && m.downTag == 79 && m.taskMs == 2500 && m.sendMs == 800);
                 V(m.maxPs == 40 && m.sefoStart == 10 && m.sefoEnd == 60 && m.tryIdx == 3);
                 return true;
               }});
  c.push_back({"pc4044",
               [&](uint8_t* b, uint32_t cap) { return PC::RequestAck::craft(b, cap, CID, CC, SEQ, 1300, 79, 1104, f.hashA, PLAY, 444); },
               [&](const uint8_t* d, uint32_t n, bool verify) {
                 PC::RequestAck::Fields m;
                 if (!PC::RequestAck::parse(d, n, m)) return false;
                 V(m.ts == 1300 && m.downTag == 79 && m.ErrorCode == 1104 && same(m.hash.data, f.hashA, 20));
                 return true;
               }});
  c.push_back({"pc4043", [&](uint8_t* b, uint32_t cap) { return PC::MsgCancel::craft(b, cap, CID, CC, SEQ, 1300, 79, 0, 95, PLAY); },
               [&](const uint8_t* d, uint32_t n, bool verify) {
                 PC::MsgCancel::Fields m;
                 if (!PC::MsgCancel::parse(d, n, m)) return false;
                 V(m.tsIdx == 1300 && m.downTag == 79 && m.result == 0 && m.validRt == 95);
                 return true;
               }});
  // From here on come peer-control kinds with a reader and no builder, so their only source of
  // bytes is the golden data.
  c.push_back({"pc4013", nullptr, [&](const uint8_t* d, uint32_t n, bool verify) {
                 PC::ResponseQuickConnect::Fields m;
                 if (!PC::ResponseQuickConnect::parse(d, n, m)) return false;
                 V(m.arrageCC == 0x77 && m.result == 0 && text_is(m.hash.data, m.hash.len, "0123456789abcdef0123"));
                 V(text_is(m.indexFileName.data, m.indexFileName.len, "index.m3u8"));
                 return true;
               }});
  c.push_back({"pc4015", nullptr, [&](const uint8_t* d, uint32_t n, bool verify) {
                 PC::MsgMediaCtrl::Fields m;
                 if (!PC::MsgMediaCtrl::parse(d, n, m)) return false;
                 V(m.error_code == 0 && m.cmd_code == 8200 && m.cmd_index == 2 && m.cmd_ctrl == 1);
                 // The lengths of these two texts count the terminating NUL: "a=1" has length 4
                 // and "hello" has 6. That is why same() is used with the full length, where
                 // text_is() would refuse them.
                 V(m.cmd_params.len == 4 && same(m.cmd_params.data, "a=1", 4));
                 V(m.cmd_desc.len == 6 && same(m.cmd_desc.data, "hello", 6));
                 return true;
               }});
  c.push_back({"pc4063", nullptr, [&](const uint8_t* d, uint32_t n, bool verify) {
                 PC::ResponseMeidaFileInfo::Fields m;
                 if (!PC::ResponseMeidaFileInfo::parse(d, n, m)) return false;
                 V(m.hash.len == 20 && same(m.hash.data, f.hashA, 20) && text_is(m.fileKey.data, m.fileKey.len, "filekey"));
                 return true;
               }});
  // Type 4160 goes through the same reader as 4034. Its golden datagram has neither ready entries
  // nor content, so this covers the case where the tail follows directly on two empty variable
  // parts.
  c.push_back({"pc4160", nullptr, [&](const uint8_t* d, uint32_t n, bool verify) {
                 PC::MsgHaveContent::Fields m;
                 if (!PC::MsgHaveContent::parse(d, n, m)) return false;
                 V(n == 105 && m.resType == 3 && m.tsIdx == 1004 && m.readyCount == 0 && m.content.len == 0);
                 V(m.streamId == 1 && m.srvtimestamp == 2 && m.trans_ttl == 4 && m.peer_connect_id == 5);
                 return true;
               }});
  // ---------------- piece transfer ----------------
  for (uint16_t code : {uint16_t(0x6001), uint16_t(0x6003)}) {
    bool first = code == 0x6001;
    c.push_back({first ? "pt6001" : "pt6003",
                 [&, code, first](uint8_t* b, uint32_t cap) {
                   // A full piece makes a datagram of 72 + 1328 = 1400 bytes, where 72 is the
                   // 48-byte header plus 24 bytes in front of the content. The body length passed
                   // on is therefore 24 + n, not n. The count 3766 is 5000000 / 1328 rounded up.
                   uint32_t n = first ? 1328 : 200;
                   // Checked before anything is written, because the memcpy below goes straight
                   // into the buffer and has no limit of its own. The short-buffer test relies on
                   // the 0 returned here.
                   if (cap < 72 + n) return 0u;
                   PT::PttPieceRsp::updateHeader(b, cap, 5000000, 3766, first ? 7 : 3765, 0, 0);
                   std::memcpy(b + 72, f.piece, n);
                   if (!PT::updateHeadFix(b, cap, 1400, PT::SERVER_ID, static_cast<uint16_t>(24 + n), 2)) return 0u;
                   PT::updateHeadVar(b, cap, CID, CC, 9, code, 88, PLAY, 2);
                   PT::PttPieceRsp::updateHeaderVar(b, first ? 4040 : 4041);
                   // Masking must stay the last step: a field written after it would go out
                   // unmasked and would be garbled when the receiver unmasks the datagram.
                   PT::buildOrd(b, 72 + n);
                   return 72 + n;
                 },
                 [&, first](const uint8_t* d, uint32_t n, bool verify) {
                   PT::PttPieceRsp::Fields m;
                   if (!PT::PttPieceRsp::parse(d, n, m)) return false;
                   V(m.totalLen == 5000000 && m.pieceCount == 3766 && m.clientTimeStamp == (first ? 4040u : 4041u));
                   V(m.pieceSeq == (first ? 7u : 3765u) && m.resUUID == 0 && m.psCRC32 == 0);
                   V(m.content.len == (first ? 1328u : 200u) && same(m.content.data, f.piece, m.content.len));
                   // The 1400 compared here is the index passed to updateHeadFix. It just happens
                   // to equal the size of the full datagram checked below.
                   V(PT::getTsIdx(d) == 1400 && PT::getDownTag(d) == 88 && PT::getTryTimes(d) == 2 && PT::getVer(d) == 1);
                   if (first) {
                     V(n == 1400);
                   }
                   return true;
                 }});
  }
  for (bool acct : {false, true}) {
    c.push_back({acct ? "pt6002a" : "pt6002",
                 [&, acct](uint8_t* b, uint32_t cap) {
                   vs_stack<unsigned int> s;
                   // The two variants cover both shapes of the request: one lists pieces 4, 9 and
                   // 1000 and has no account, the other has an empty list and carries the account.
                   if (!acct) s.push(4), s.push(9), s.push(1000);
                   uint32_t body = PT::PieceRetry::craft(b, cap, 0, s, 1, 700, 3, acct ? 0 : 1, acct, "acct", 4);
                   if (body == 0) return 0u;
                   // On success craft must have taken every entry from the stack. The check comes
                   // after the return for 0, since a craft that gave up for lack of room may leave
                   // entries unread.
                   EXPECT_EQ(s.unread(), 0u);
                   return ptt_finish(b, cap, PT::CLIENT_ID, 0x6002, body);
                 },
                 [&, acct](const uint8_t* d, uint32_t n, bool verify) {
                   PT::PieceRetry::Fields m;
                   if (!PT::PieceRetry::parse(d, n, m)) return false;
                   V(m.timeStamp == qztest::kGoldenStamp && m.flag == (acct ? 0 : 1) && m.total == (acct ? 0u : 3u));
                   V(m.normlStop == 1 && m.sendMs == 700 && m.commPeers == 3);
                   V(acct ? text_is(m.account.data, m.account.len, "acct") : m.account.data == nullptr);
                   if (!acct && verify) {
                     vs_stack<unsigned int> out;
                     EXPECT_EQ(PT::PieceRetry::getPieces(m, out), 72u);
                     EXPECT_EQ(out.count(), 3u);
                     // The pieces come back in the order they were pushed, so index 2 holds 1000.
                     // This value needs more than one byte, unlike 4 and 9.
                     EXPECT_EQ(out.at(2), 1000u);
                   }
                   return true;
                 }});
    c.push_back({acct ? "pt6005a" : "pt6005",
                 [&, acct](uint8_t* b, uint32_t cap) {
                   static const uint8_t code[10] = {0, 0, 0, 0x20, 0, 0, 0, 0x23, 0, 0xFF};
                   // The coded bytes are put in place by this lambda before craft runs, and craft
                   // is told just their length, 10. They start at offset 66, so the buffer has to
                   // reach 76, and that is checked before the copy.
                   if (cap < 76) return 0u;
                   std::memcpy(b + 66, code, 10);
                   uint32_t body = PT::PieceRetryEx::craft(b, cap, 10, 1, 2, 650, acct ? 0 : 1, acct, "acct", 4);
                   if (body == 0) return 0u;
                   return ptt_finish(b, cap, PT::CLIENT_ID, 0x6005, body);
                 },
                 [&, acct](const uint8_t* d, uint32_t n, bool verify) {
                   PT::PieceRetryEx::Fields m;
                   if (!PT::PieceRetryEx::parse(d, n, m)) return false;
                   V(m.timeStamp == qztest::kGoldenStamp && m.codedLen == 10 && m.normlStop == 1 && m.commPeers == 2);
                   // The reader returns a pointer into the datagram, not a copy: coded must equal
                   // d + 66. It is valid for as long as the received buffer is.
                   V(m.sendMs == 650 && m.flag == (acct ? 0 : 1) && m.coded == d + 66 && m.coded[9] == 0xFF);
                   V(acct ? text_is(m.account.data, m.account.len, "acct") : m.account.data == nullptr);
                   return true;
                 }});
  }
  c.push_back({"pt6004",
               [&](uint8_t* b, uint32_t cap) {
                 // updateHeader writes the fields in front of the content, and the size check then
                 // protects the 4-byte copy at offset 72. The body passed on is 28: the 24 bytes
                 // up to offset 72 and these 4.
                 if (!PT::PieceSimpleFec::updateHeader(b, cap, 4, 8, 1, 2, 4, 2, 1, 1, 16, 8, 0xDEADBEEF) || cap < 76) return 0u;
                 std::memcpy(b + 72, "\x01\x02\x03\x04", 4);
                 return ptt_finish(b, cap, PT::SERVER_ID, 0x6004, 28);
               },
               [&](const uint8_t* d, uint32_t n, bool verify) {
                 PT::PieceSimpleFec::Fields m;
                 if (!PT::PieceSimpleFec::parse(d, n, m)) return false;
                 V(m.dataLen == 4 && m.count == 8 && m.seq == 1 && m.groupSideX == 2 && m.groupSideY == 4);
                 V(m.lastGroupSideX == 1 && m.groupTotal == 2 && m.groupIdx == 1 && m.pieceNums == 8);
                 V(m.startPieceSeq == 16 && m.pieceHeadUintV == 0xDEADBEEF && m.content[3] == 4);
                 return true;
               }});
  c.push_back({"pt6006",
               [&](uint8_t* b, uint32_t cap) {
                 return PT::PieceSyncSubsAcive::craft(b, cap, CID, CC, 9, 1400, 88, PLAY, 12, 40, 2, 30, 2, 765, 31, 2);
               },
               [&](const uint8_t* d, uint32_t n, bool verify) {
                 PT::PieceSyncSubsAcive::Fields m;
                 if (!PT::PieceSyncSubsAcive::parse(d, n, m)) return false;
                 V(m.waitPs == 12 && m.totalPs == 40 && m.rtt == 30 && m.times == 2 && m.timestamp == 765 && m.taskIdx == 31);
                 return true;
               }});
  c.push_back({"pt6007",
               [&](uint8_t* b, uint32_t cap) { return PT::PieceSyncSubsAciveAck::craft(b, cap, CID, CC, 9, 1400, 88, PLAY, 0, 99, 2, 2); },
               [&](const uint8_t* d, uint32_t n, bool verify) {
                 PT::PieceSyncSubsAciveAck::Fields m;
                 if (!PT::PieceSyncSubsAciveAck::parse(d, n, m)) return false;
                 // No time is passed to craft for this kind, so the builder takes it from the
                 // clock. The suite fixes that clock, which is what makes the bytes repeatable.
                 V(m.result == 0 && m.clientTag == 99 && m.timestamp == qztest::kGoldenStamp);
                 return true;
               }});
  // ---------------- tracker ----------------
  c.push_back({"tr1001",
               [&](uint8_t* b, uint32_t cap) {
                 return TR::CProtoTrackerMsgConnect::craft(b, cap, CID, CC, SEQ, "attr=1&x=2", 1, 0, nullptr, 0, f.build, 40);
               },
               nullptr});
  // The same message with a null attribute text and two server entries, which covers the repeated
  // part that the case before leaves empty.
  c.push_back({"tr1001e",
               [&](uint8_t* b, uint32_t cap) {
                 TR::ServerEntry es[2] = {f.e1, f.e2};
                 return TR::CProtoTrackerMsgConnect::craft(b, cap, CID, CC, SEQ, nullptr, 1, 2, es, 0, f.build, 40);
               },
               nullptr});
  c.push_back({"tr1001v",
               [&](uint8_t* b, uint32_t cap) { return TR::CProtoTrackerMsgVodConnect::craft(b, cap, CID, CC, SEQ, "vod", 0, f.build, 40); },
               nullptr});
  c.push_back({"tr1003",
               [&](uint8_t* b, uint32_t cap) {
                 // Three addresses go in, among them the one with the highest port, so the
                 // builder's loop over addresses is compared with the golden bytes beyond its
                 // first round.
                 const qz_sock_addr addrs[3] = {f.a1, f.a2, f.a3};
                 const uint32_t stats[4] = {0, 0, 0, 0};
                 return TR::CMsgAnnounce::craft(b, cap, CID, CC, SEQ, f.hashA, f.hashB, 2, 1, 20, 0, stats, addrs, 3, 1, 1, 1, &f.e1);
               },
               nullptr});
  c.push_back({"tr1003v",
               [&](uint8_t* b, uint32_t cap) {
                 TR::VodResEntry r;
                 std::memcpy(r.hash, f.hashA, 20);
                 r.flag = 1, r.playing = 0, r.figure1 = 7, r.figure2 = 8;
                 const uint64_t locked[2] = {11, 12};
                 return TR::CMsgVodAnnounce::craft(b, cap, CID, CC, SEQ, 10, &f.a2, &r, 1, 1, 1, 2, locked, 1, &f.e2);
               },
               nullptr});
  c.push_back({"tr1005",
               [&](uint8_t* b, uint32_t cap) {
                 const qz_sock_addr addrs[2] = {f.a1, f.a2};
                 return TR::CMsgExchangeSDPFromA::craft(b, cap, CID, CC, SEQ, 0xABCDEF0123456789ull, addrs, 2, 0x4444, "ab", f.hashA, PLAY);
               },
               nullptr});
  c.push_back({"tr1007", [&](uint8_t* b, uint32_t cap) { return TR::CMsgChangeIP::craft(b, cap, CID, CC, SEQ, f.a1); }, nullptr});
  c.push_back({"tr1009", [&](uint8_t* b, uint32_t cap) { return TR::CMsgLogout::craft(b, cap, CID, CC, SEQ); }, nullptr});
  c.push_back({"tr1012", [&](uint8_t* b, uint32_t cap) { return TR::CAddrNotifyResponse::craft(b, cap, CID, CC, SEQ); }, nullptr});
  c.push_back({"tr1013",
               [&](uint8_t* b, uint32_t cap) {
                 TR::ResReportEntry r;
                 std::memcpy(r.hash, f.hashB, 20);
                 r.state = 2, r.v1 = 1, r.v2 = 2, r.v3 = 3, r.v4 = 4, r.v5 = 5;
                 return TR::CMsgResReport::craft(b, cap, CID, CC, SEQ, 4096, 1024, 1, &r, 65536);
               },
               nullptr});
  c.push_back({"tr1015",
               [&](uint8_t* b, uint32_t cap) {
                 return TR::CRequestCatchUpInfoToPlay::craft(b, cap, CID, CC, SEQ, f.hashA, 6, "epg-42", 1766361600, 3600, 9);
               },
               nullptr});
  c.push_back({"tr1017",
               [&](uint8_t* b, uint32_t cap) {
                 const char* t[8] = {"file-id", "1", "", "user", "pw", "2", "x", "yz"};
                 // The builder takes lengths and texts as two parallel arrays of eight. The third
                 // text is empty, so its length is 0, and the texts after it must still line up
                 // with their own lengths.
                 uint16_t l[8];
                 for (int i = 0; i < 8; ++i) l[i] = static_cast<uint16_t>(std::strlen(t[i]));
                 return TR::CRequestInfoToPlay::craft(b, cap, CID, CC, SEQ, f.hashB, 123456789, l, t, 10);
               },
               nullptr});
  c.push_back({"tr1002", nullptr, [&](const uint8_t* d, uint32_t n, bool verify) {
                 TR::CMsgConnectResponse::Fields m;
                 if (!TR::CMsgConnectResponse::parse(d, n, m)) return false;
                 V(m.extIp == 0x0A000001 && m.extPort == 41001 && text_is(m.pubkey.data, m.pubkey.len, "PUBKEY-BYTES"));
                 V(m.token2.len == 132 && same(m.token2.data, f.token, 132));
                 return true;
               }});
  c.push_back({"tr1004", nullptr, [&](const uint8_t* d, uint32_t n, bool verify) {
                 TR::CAnnounceResponse::Fields m;
                 if (!TR::CAnnounceResponse::parse(d, n, m)) return false;
                 // The announced count is the number of groups, here 2, while chunks holds
                 // fixed-size pieces of them. One group of 2 addresses takes one chunk and one of
                 // 12 takes three, so there are four chunks.
                 V(m.peernums == 2 && m.seedernums == 1 && m.chunks.size() == 4u);
                 if (verify && m.chunks.size() == 4u) {
                   EXPECT_EQ(m.chunks[0].groupId, 0x51u);
                   EXPECT_EQ(m.chunks[0].count, 2u);
                   EXPECT_EQ(m.chunks[0].addrs[1].ip, 0xC0A80102u);
                   // The 12 addresses of the second group are split 5, 5 and 2, and each of the
                   // three chunks repeats the group id and the peer kind.
                   const uint32_t counts[3] = {5, 5, 2};
                   for (int i = 0; i < 3; ++i) {
                     EXPECT_EQ(m.chunks[1 + i].groupId, 0x52u);
                     EXPECT_EQ(m.chunks[1 + i].peerKind, 1u);
                     EXPECT_EQ(m.chunks[1 + i].count, counts[i]);
                   }
                   // The second address in the last chunk is number 5 + 5 + 1 = 11 counted from 0,
                   // which explains the 11 added to the IP and the port 2011. A reader that lost
                   // or repeated an address at a chunk boundary would show another number here.
                   EXPECT_EQ(m.chunks[3].addrs[1].ip, 0x0B000000u + 11);
                   EXPECT_EQ(m.chunks[3].addrs[1].port, 2011);
                 }
                 V(m.extIp == 0x7F000001 && m.extPort == 65535);
                 return true;
               }});
  c.push_back({"tr1004z", nullptr, [&](const uint8_t* d, uint32_t n, bool verify) {
                 TR::CAnnounceResponse::Fields m;
                 if (!TR::CAnnounceResponse::parse(d, n, m)) return false;
                 // No peers at all is a valid answer, and the external address behind the empty
                 // list must still be found.
                 V(m.peernums == 0 && m.chunks.empty() && m.extIp == 0x7F000001 && m.extPort == 65535);
                 return true;
               }});
  c.push_back({"tr1004v", nullptr, [&](const uint8_t* d, uint32_t n, bool verify) {
                 TR::CVodAnnounceResponse::Fields m;
                 if (!TR::CVodAnnounceResponse::parse(d, n, m)) return false;
                 V(m.peernums == 1 && m.chunks.size() == 1u && m.chunks[0].count == 3 && m.extIp == 0x0A000001);
                 V(same(m.chanId.data, f.hashB, 20) && m.serverTime == 1766361600123ull);
                 return true;
               }});
  c.push_back({"tr1006", nullptr, [&](const uint8_t* d, uint32_t n, bool verify) {
                 TR::CMsgExchangeSDPToB::Fields m;
                 if (!TR::CMsgExchangeSDPToB::parse(d, n, m)) return false;
                 V(m.remoteConnectId == 0x99 && m.count == 2 && m.addrs[1].port == 5000 && m.rangeCC == 0x77);
                 // The account's length of 5 includes the terminating NUL, so it is compared with
                 // same() and not with text_is().
                 V(m.account.len == 5 && same(m.account.data, "peer", 5) && same(m.chan.data, f.hashA, 20) && m.playIdx == 31);
                 return true;
               }});
  c.push_back({"tr1008", nullptr, [&](const uint8_t* d, uint32_t n, bool verify) {
                 TR::CMsgChangeIPRsp::Fields m;
                 if (!TR::CMsgChangeIPRsp::parse(d, n, m)) return false;
                 V(m.address == ((0xC0A80102ull << 32) | (5000ull << 16)));
                 return true;
               }});
  c.push_back({"tr1014", nullptr, [&](const uint8_t* d, uint32_t n, bool verify) {
                 TR::CMsgResReportResponse::Fields m;
                 if (!TR::CMsgResReportResponse::parse(d, n, m)) return false;
                 V(m.channums == 2 && same(m.ids, f.hashA, 20) && same(m.ids + 20, f.hashB, 20));
                 return true;
               }});
  c.push_back({"tr1011", nullptr, [&](const uint8_t* d, uint32_t n, bool verify) {
                 // parse_addr fills a list that belongs to the caller. It has to be released
                 // through free_channel_group_list, and that call stands after the checks and
                 // outside the if, so it also runs when the parse is refused.
                 Qz_List<ChannelGroupNode> list;
                 bool ok = TR::CAddrNotify::parse_addr(d, n, list);
                 if (ok && verify) {
                   EXPECT_EQ(list.count, 2);
                   // The type decides which pointer of the group is used: type 1 is read through
                   // info and its chunks, type 2 through cdn. Code that walks such a list has to
                   // look at the type before it follows either pointer.
                   channel_group* g = list.front()->group;
                   EXPECT_EQ(g->type, 1);
                   EXPECT_EQ(g->info->groupId, 0x61u);
                   EXPECT_STREQ(g->info->desc, "play servers");
                   EXPECT_EQ(g->value, 5u);
                   EXPECT_EQ(g->chunkCount, 3u);
                   // Twelve addresses again become chunks of 5, 5 and 2, this time held in a
                   // linked list. The chunkCount check above makes sure that a list cut short does
                   // not pass just because the loop ended early.
                   const uint32_t counts[3] = {5, 5, 2};
                   int i = 0;
                   for (channel_addr_chunk* ch = g->chunks.front(); ch; ch = g->chunks.next(ch), ++i) {
                     EXPECT_EQ(ch->chunkId, 0x71u);
                     EXPECT_EQ(ch->peerKind, 1u);
                     EXPECT_EQ(ch->count, counts[i]);
                   }
                   // The first byte of this group's tail and the last byte of the next one's are
                   // checked. Together they catch a tail that starts at a wrong offset or ends too
                   // soon.
                   EXPECT_EQ(g->tail[0], 100);
                   channel_group* c2 = list.next(list.front())->group;
                   EXPECT_EQ(c2->type, 2);
                   EXPECT_STREQ(c2->cdn->server, "http://cdn.example/live");
                   EXPECT_STREQ(c2->cdn->token, "tkn=abc");
                   EXPECT_EQ(c2->cdn->combine, 0);
                   EXPECT_EQ(c2->tail[15], 215);
                 }
                 free_channel_group_list(list);
                 return ok;
               }});
  c.push_back({"tr1011b", nullptr, [&](const uint8_t* d, uint32_t n, bool verify) {
                 Qz_List<ChannelGroupNode> list;
                 bool ok = TR::CAddrNotify::parse_addr(d, n, list);
                 if (ok && verify) {
                   EXPECT_EQ(list.count, 1) << "the second part replaces the first";
                   channel_group* g = list.front()->group;
                   EXPECT_EQ(g->type, 2);
                   EXPECT_EQ(g->cdn->combine, 1);
                 }
                 free_channel_group_list(list);
                 return ok;
               }});
  c.push_back({"tr1016", nullptr, [&](const uint8_t* d, uint32_t n, bool verify) {
                 Qz_List<ChannelGroupNode> list;
                 // This kind carries groups of types 3 and 4, which use the same info and cdn
                 // pointers as types 1 and 2 but bring one more text each: extra for type 3,
                 // header for type 4.
                 bool ok = TR::CAddrNotifyWithExtraHeader::parse_addr(d, n, list);
                 if (ok && verify) {
                   EXPECT_EQ(list.count, 2);
                   channel_group* g = list.front()->group;
                   EXPECT_EQ(g->type, 3);
                   EXPECT_STREQ(g->info->extra, "extra text");
                   EXPECT_EQ(g->chunkCount, 1u);
                   EXPECT_EQ(g->chunks.front()->addrs[1].port, 5000);
                   channel_group* c4 = list.next(list.front())->group;
                   EXPECT_EQ(c4->type, 4);
                   EXPECT_STREQ(c4->cdn->server, "http://cdn4.example");
                   // A token of length 0 becomes a null pointer and not an empty string, so users
                   // of the group must test the pointer before they read the text.
                   EXPECT_EQ(c4->cdn->token, nullptr) << "token length 0: none";
                   EXPECT_STREQ(c4->cdn->header, "X-Key: v");
                 }
                 free_channel_group_list(list);
                 return ok;
               }});
  return c;
}

// Unmasks in place with the function of the protocol that the name's first two letters give. A
// name with another prefix leaves the datagram as it is.
void clean(const std::string& name, uint8_t* d, uint32_t n) {
  if (name.compare(0, 2, "pc") == 0) PC::cleanOrd(d, n);
  if (name.compare(0, 2, "pt") == 0) PT::cleanOrd(d, n);
  if (name.compare(0, 2, "tr") == 0) TR::cleanOrd(d, n);
}

// Each datagram in its own heap block of exactly its size, so that ASan sees any overread.
template <typename Read>
bool read_exact(const uint8_t* d, size_t n, Read read) {
  // For an empty input the block still has one byte, and the copy is skipped. The reader then gets
  // a pointer to real memory together with a length of 0.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[n ? n : 1]);
  if (n) std::memcpy(copy.get(), d, n);
  return read(copy.get(), static_cast<uint32_t>(n));
}

// The copy lives just for this call. Pointers that a reader stores in its fields die with it, so
// the checks on them run inside the case's own parse lambda.
bool parse_exact(const Case& c, const uint8_t* d, size_t n, bool verify) {
  return read_exact(d, n, [&](const uint8_t* p, uint32_t len) { return c.parse(p, len, verify); });
}

// The first n bytes of a datagram with its header's body length made to agree.
Bytes agreeing_prefix(const std::string& name, const Bytes& plain, size_t n) {
  // The caller must pass n no smaller than the header and no larger than the datagram. With a
  // smaller n the subtraction below would wrap around and the length would be stored past the end
  // of the cut copy.
  Bytes p(plain.begin(), plain.begin() + static_cast<long>(n));
  const std::string fam = name.substr(0, 2);
  // The headers are 52, 48 and 36 bytes long, and the length sits in their last bytes: 4 bytes at
  // 48 for pc, 2 at 46 for pt, 4 at 32 for tr. A pc datagram cut at 60 bytes gets a body length of
  // 8.
  uint32_t body = static_cast<uint32_t>(n - (fam == "pc" ? 52 : fam == "pt" ? 48 : 36));
  if (fam == "pc") qz::store_be32(p.data() + 48, body);
  if (fam == "pt") qz::store_be16(p.data() + 46, static_cast<uint16_t>(body));
  if (fam == "tr") qz::store_be32(p.data() + 32, body);
  return p;
}

// ---- the optional tails of each reader, as "name=value" texts ----
using Tail = std::vector<std::string>;
using TailRead = std::function<bool(const uint8_t*, uint32_t, Tail&)>;

// These texts are compared one to one with those in the encoder's file, so both names and number
// format are part of the agreement. Numbers are decimal, and an rtt of 12 becomes "rtt=12".
std::string num(const char* name, uint64_t v) { return std::string(name) + "=" + std::to_string(v); }
// The IP is printed as one decimal number, not in dotted form: 0x0A000001 with port 41001 gives
// "usedAddr=167772161:41001".
std::string addr(const char* name, uint32_t ip, uint16_t port) {
  return std::string(name) + "=" + std::to_string(ip) + ":" + std::to_string(port);
}
std::string hex(const char* name, const uint8_t* p, uint32_t len) {
  std::string s = std::string(name) + "=";
  // A null pointer is shown as "-", while a field that is present but empty gives nothing after
  // the equals sign. The two cases stay distinct in the comparison.
  if (!p) return s + "-";
  static const char* digits = "0123456789abcdef";
  for (uint32_t i = 0; i < len; ++i) s += digits[p[i] >> 4], s += digits[p[i] & 15];
  return s;
}

// Wraps one message type into a TailRead. Msg is named by the caller, since its Fields and parse
// are needed, while Show is deduced from the lambda. If the parse is refused, out stays as it was,
// so the caller may look at it only after a true result.
template <typename Msg, typename Show>
TailRead tail_of(Show show) {
  return [show](const uint8_t* d, uint32_t n, Tail& out) {
    typename Msg::Fields m;
    if (!Msg::parse(d, n, m)) return false;
    out = show(m);
    return true;
  };
}

// Lists the kinds with an optional tail, and for each one just the fields of that tail in the
// order of the encoder's file. A field that a cut removed still appears, with the value the reader
// gives to an absent field, so the number of texts does not shrink with the cut.
std::map<std::string, TailRead> tail_readers() {
  std::map<std::string, TailRead> t;
  t["pc4010"] = tail_of<PC::MsgConnect>([](const auto& m) { return Tail{addr("usedAddr", m.usedIp, m.usedPort)}; });
  t["pc4011"] = tail_of<PC::ResponseConnect>([](const auto& m) { return Tail{addr("usedAddr", m.usedIp, m.usedPort)}; });
  t["pc4017"] = tail_of<PC::MsgKeepAlive>([](const auto& m) {
    return Tail{num("peerNums", m.peerNums), num("connSec", m.connSec), num("sendTimes", m.sendTimes),
                num("sendRt", m.sendRt)};
  });
  t["pc4018"] = tail_of<PC::ResponseActive>([](const auto& m) {
    return Tail{num("tsMs", m.tsMs),       num("stream_status", m.stream_status), num("peerNums", m.peerNums),
                num("connSec", m.connSec), num("sendTimes", m.sendTimes),         num("sendRt", m.sendRt),
                num("a", m.a),             num("figure", m.figure)};
  });
  // One reader is entered under both names, as the two types have the same layout. The name, not
  // the reader, decides which golden datagram is cut.
  t["pc4061"] = t["pc4062"] = tail_of<PC::CMsgPeerActive>(
      [](const auto& m) { return Tail{num("a", m.a), num("b", m.b), num("figure", m.figure)}; });
  t["pc4030"] = tail_of<PC::MsgHave>([](const auto& m) {
    return Tail{hex("chanHash", m.chanHash.data, m.chanHash.len), num("streamID", m.streamID)};
  });
  t["pc4034"] = t["pc4160"] = tail_of<PC::MsgHaveContent>([](const auto& m) {
    return Tail{num("streamId", m.streamId), num("srvtimestamp", m.srvtimestamp), num("trans_ttl", m.trans_ttl),
                num("peer_connect_id", m.peer_connect_id)};
  });
  t["pc4033"] = tail_of<PC::MsgPDFSNotify>([](const auto& m) {
    return Tail{num("rtt", m.rtt), num("fromType", m.fromType), num("child", m.child)};
  });
  t["pc4045"] = tail_of<PC::MsgRequestEx>([](const auto& m) { return Tail{num("tryIdx", m.tryIdx)}; });
  // The account variants are listed here because the plain ones have no optional part to cut.
  t["pt6002a"] = tail_of<PT::PieceRetry>([](const auto& m) { return Tail{hex("account", m.account.data, m.account.len)}; });
  t["pt6005a"] = tail_of<PT::PieceRetryEx>([](const auto& m) { return Tail{hex("account", m.account.data, m.account.len)}; });
  t["pt6006"] = tail_of<PT::PieceSyncSubsAcive>([](const auto& m) {
    return Tail{num("times", m.times), num("timestamp", m.timestamp), num("taskIdx", m.taskIdx)};
  });
  t["tr1004v"] = tail_of<TR::CVodAnnounceResponse>([](const auto& m) {
    return Tail{hex("chanId", m.chanId.data, m.chanId.len), num("serverTime", m.serverTime)};
  });
  t["tr1006"] = tail_of<TR::CMsgExchangeSDPToB>([](const auto& m) {
    return Tail{hex("chan", m.chan.data, m.chan.len), num("playIdx", m.playIdx)};
  });
  return t;
}

class WireCodec : public ::testing::Test {
 protected:
  // The clock is fixed for the whole suite because some builders stamp the current time into the
  // datagram. With a running clock those bytes would differ from the golden ones on each run.
  static void SetUpTestSuite() { qztest::fix_golden_clock(); }
  static void TearDownTestSuite() { qztest::release_golden_clock(); }
  // The mask word is global state. Setting it back to 0 after each test keeps a word set by the
  // builder test from masking what later tests build.
  void TearDown() override { set_protocol_rand(0, 0); }
};

TEST_F(WireCodec, EveryKindIsCoveredByTheGoldenFile) {
  const auto& g = qztest::golden();
  auto cs = cases();
  // Equal counts together with the lookup of each name work in both directions: a case without
  // golden data fails on its name, and a golden datagram without a case fails on the count. This
  // holds as long as no two cases have the same name.
  EXPECT_EQ(cs.size(), g.size());
  for (const auto& c : cs) EXPECT_TRUE(g.count(c.name)) << c.name;
}

TEST_F(WireCodec, BuildersMatchTheIndependentEncoderPlainAndMasked) {
  const auto& g = qztest::golden();
  for (const auto& c : cases()) {
    if (!c.build) continue;
    SCOPED_TRACE(c.name);
    const auto& gd = g.at(c.name);
    for (bool masked : {false, true}) {
      // The word is random in normal use of the protocol functions, so it is pinned to get
      // repeatable bytes. With the golden word the output must equal the masked datagram, and with
      // 0 it must equal the plain one.
      ASSERT_EQ(set_protocol_rand(0, masked ? qztest::kGoldenWord : 0), 0);
      Bytes buf(2048, 0);
      // The result is the number of bytes written, or 0 if nothing was built. After a failed build
      // the buffer shrinks to nothing, and the comparison below fails instead of comparing stale
      // zeros.
      uint32_t n = c.build(buf.data(), static_cast<uint32_t>(buf.size()));
      buf.resize(n);
      EXPECT_EQ(buf, masked ? gd.masked : gd.plain) << (masked ? "masked" : "plain");
      // A buffer one byte short of the datagram: nothing is built.
      Bytes small(gd.plain.size() - 1, 0xEE);
      EXPECT_EQ(c.build(small.data(), static_cast<uint32_t>(small.size())), 0u);
    }
  }
}

TEST_F(WireCodec, ReadersParseTheIndependentEncoderAfterUnmasking) {
  const auto& g = qztest::golden();
  for (const auto& c : cases()) {
    if (!c.parse) continue;
    SCOPED_TRACE(c.name);
    const auto& gd = g.at(c.name);
    EXPECT_TRUE(parse_exact(c, gd.plain.data(), gd.plain.size(), true));
    // Unmasking changes the bytes in place, so it works on a copy and the golden data stays whole
    // for the other tests.
    Bytes m = gd.masked;
    clean(c.name, m.data(), static_cast<uint32_t>(m.size()));
    // The build-info blob of 4012 is masked with its own word, which stays.
    if (std::string(c.name) != "pc4012") {
      EXPECT_EQ(m, gd.plain) << "unmasking restores the plain datagram";
    }
    // The first 36 bytes are compared for pc4012 as well, where the full comparison is skipped.
    // That is the size of the shortest of the three headers, so the range lies inside the datagram
    // for all protocols.
    EXPECT_TRUE(std::equal(m.begin(), m.begin() + 36, gd.plain.begin())) << "header restored, word zeroed";
    EXPECT_TRUE(parse_exact(c, m.data(), m.size(), true));
  }
}

TEST_F(WireCodec, EveryPrefixIsRefused) {
  const auto& g = qztest::golden();
  for (const auto& c : cases()) {
    if (!c.parse) continue;
    const auto& gd = g.at(c.name);
    // The cut starts at 0, so prefixes that end inside the header are covered too. The length
    // field is left untouched, and from the point where it is present it still states the size of
    // the whole body.
    for (size_t n = 0; n < gd.plain.size(); ++n)
      EXPECT_FALSE(parse_exact(c, gd.plain.data(), n, false)) << c.name << " prefix " << n;
  }
}

// The same prefixes with the header's body length made to agree: optional
// tails may be read as absent, but nothing is read past the end (ASan).
TEST_F(WireCodec, PrefixesWithAgreeingBodyLengthStayInside) {
  const auto& g = qztest::golden();
  for (const auto& c : cases()) {
    if (!c.parse) continue;
    const auto& gd = g.at(c.name);
    const std::string fam = std::string(c.name).substr(0, 2);
    uint32_t h = fam == "pc" ? 52 : fam == "pt" ? 48 : 36;
    // Starting at the header size keeps the new body length from going below 0: the first cut has
    // a body of 0 bytes and the last one lacks a single byte.
    for (size_t n = h; n < gd.plain.size(); ++n) {
      Bytes p = agreeing_prefix(c.name, gd.plain, n);
      // The result is dropped on purpose, since a cut inside an optional tail may well be accepted
      // and one in a required field refused. What is tested is that the reader stays inside the
      // exact-size block.
      parse_exact(c, p.data(), p.size(), false);
    }
  }
}

// Cut inside an optional tail, a field that is not all there is absent, and
// so is every field after it: each cut, field by field, as the independent
// encoder reads it (tails.txt).
TEST_F(WireCodec, CutOptionalTailsReadAsTheIndependentEncoderSays) {
  const auto& g = qztest::golden();
  const auto readers = tail_readers();
  std::map<std::string, int> seen;
  for (const auto& cut : qztest::golden_cuts()) {
    auto it = readers.find(cut.name);
    // Reported as an assertion because the iterator is used below. A kind that gains cuts in the
    // encoder's file must also get a reader in tail_readers().
    ASSERT_NE(it, readers.end()) << cut.name << " has an optional tail but no reader in this table";
    ++seen[cut.name];
    Bytes p = agreeing_prefix(cut.name, g.at(cut.name).plain, cut.length);
    Tail got;
    // The reader runs on a copy that is released when read_exact returns. That does no harm to
    // got, since its texts are strings of their own and hold no pointers into the datagram.
    bool ok = read_exact(p.data(), p.size(), [&](const uint8_t* d, uint32_t n) { return it->second(d, n, got); });
    if (cut.refused) {
      EXPECT_FALSE(ok) << cut.name << " cut at " << cut.length;
    } else {
      EXPECT_TRUE(ok) << cut.name << " cut at " << cut.length;
      // After a refusal got is still empty, so comparing it would add a second failure that says
      // nothing new.
      if (ok) {
        EXPECT_EQ(got, cut.fields) << cut.name << " cut at " << cut.length;
      }
    }
  }
  // The lookup above catches cuts without a reader, and this count catches the reverse, a reader
  // whose kind has no cuts and would otherwise go untested without notice.
  EXPECT_EQ(seen.size(), readers.size()) << "every reader in the table has its cuts";
}

TEST_F(WireCodec, BodyLengthClaimingMoreThanReceivedIsRefused) {
  const auto& g = qztest::golden();
  for (const auto& c : cases()) {
    // In pc4060 the length field does not match the received size to begin with, 24 against 4, so
    // adding one to it says nothing about this check.
    if (!c.parse || std::string(c.name) == "pc4060") continue;
    Bytes p = g.at(c.name).plain;
    const std::string fam = std::string(c.name).substr(0, 2);
    // One more than the true length is the smallest false claim, so it catches a comparison that
    // is off by one. The length is read and written back in the header's byte order, and the rest
    // of the datagram stays valid.
    if (fam == "pc") qz::store_be32(p.data() + 48, qz::load_be32(p.data() + 48) + 1);
    if (fam == "pt") qz::store_be16(p.data() + 46, static_cast<uint16_t>(qz::load_be16(p.data() + 46) + 1));
    if (fam == "tr") qz::store_be32(p.data() + 32, qz::load_be32(p.data() + 32) + 1);
    EXPECT_FALSE(parse_exact(c, p.data(), p.size(), false)) << c.name;
  }
}

TEST_F(WireCodec, OversizedLengthsAndCountsAreRefused) {
  const auto& g = qztest::golden();
  // Each value aims at a different slip in 32-bit arithmetic. 0xFFFFFFF0 + 52 wraps to 36, which
  // looks as if it fitted. 0x40000001 entries of 4 bytes wrap to 4 bytes. 0x80000000 is negative
  // when taken as signed, and 0x10000 becomes 0 when cut to 16 bits.
  const uint32_t big32[] = {0xFFFFFFF0u, 0xFFFFFFFFu, 0x80000000u, 0x40000001u, 0x10000u};
  for (const auto& c : cases()) {
    if (!c.parse) continue;
    const auto& gd = g.at(c.name);
    for (const auto& field : gd.lengths) {
      std::vector<uint32_t> values;
      if (field.width == 4) values.assign(std::begin(big32), std::end(big32));
      // The third value is the size of the whole datagram. It looks plausible by itself, but it
      // cannot fit behind a field that already lies inside the datagram, so the reader has to
      // compare with the bytes that are left and not with the total.
      if (field.width == 2) values = {0xFFF0u, 0xFFFFu, static_cast<uint32_t>(gd.plain.size())};
      if (field.width == 1) values = {0xF0u, 0xFFu};
      for (uint32_t v : values) {
        // A fresh copy for each value, so that one field at a time is wrong and a refusal can be
        // put down to that field.
        Bytes p = gd.plain;
        if (field.width == 4) qz::store_be32(p.data() + field.offset, v);
        if (field.width == 2) qz::store_be16(p.data() + field.offset, static_cast<uint16_t>(v));
        if (field.width == 1) p[field.offset] = static_cast<uint8_t>(v);
        EXPECT_FALSE(parse_exact(c, p.data(), p.size(), false)) << c.name << " field at " << field.offset << " = " << v;
      }
    }
  }
}

TEST_F(WireCodec, HeadersOfOtherKindsOrProtocolsAreRefused) {
  const auto& g = qztest::golden();
  for (const auto& c : cases()) {
    if (!c.parse) continue;
    Bytes p = g.at(c.name).plain;
    p[5] ^= 0x01;  // protocol id
    EXPECT_FALSE(parse_exact(c, p.data(), p.size(), false)) << c.name;
    // The datagram is copied again so that the protocol id is right once more. Otherwise the
    // second refusal could still come from the first change, and the type check would go untested.
    p = g.at(c.name).plain;
    const std::string fam = std::string(c.name).substr(0, 2);
    // The piece-transfer header keeps its code at another offset than the other two, hence 14
    // against 13. For code 0x6001 the flip turns the high byte 0x60 into 0x20, which gives 0x2001.
    p[fam == "pt" ? 14 : 13] ^= 0x40;  // message type or code
    EXPECT_FALSE(parse_exact(c, p.data(), p.size(), false)) << c.name;
  }
}

}  // namespace
