// The short forms and limits of the three protocols, one table per behaviour.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "p2p/p2p_msg_header.h"
#include "p2p/ptt_message.h"
#include "p2p/tracker_msg_head.h"
#include "runtime/byte_order.h"
#include "tests/p2p/support/wire_golden.h"
#include "tests/runtime/support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using PC = CP2PMsgHeader;
using PT = PttMessage;
using TR = CTrackerMsgHead;

// A golden datagram cut to n bytes, its header's body length made to agree.
Bytes cut(const std::string& name, size_t n) {
  // An unknown name throws from at(), so a misspelt golden entry ends the test instead of testing
  // an empty buffer.
  Bytes p = qztest::golden().at(name).plain;
  p.resize(n);
  // The first two letters pick the header: 52 bytes with a 32-bit length at 48, 48 bytes with a
  // 16-bit length at 46, or 36 bytes with a 32-bit length at 32. For "pc4030" cut to 80, 28 is
  // stored. n must be at least the header size, since n - 52 is unsigned and would wrap, and the
  // store itself needs those bytes to exist.
  if (name.compare(0, 2, "pc") == 0) qz::store_be32(p.data() + 48, static_cast<uint32_t>(n - 52));
  if (name.compare(0, 2, "pt") == 0) qz::store_be16(p.data() + 46, static_cast<uint16_t>(n - 48));
  if (name.compare(0, 2, "tr") == 0) qz::store_be32(p.data() + 32, static_cast<uint32_t>(n - 36));
  return p;
}

TEST(PeerControlHeader, VersionAcceptance) {
  // The cases fit one rule: without the top bit, the upper half must be exactly 1, and the lower
  // half is free. So 0x80010003 passes because 0x8001 loses its top bit and becomes 1, while
  // 0x80020000 still leaves 2.
  const struct { uint32_t ver; bool ok; } cases[] = {
      {0x00010008, true}, {0x00010000, true}, {0x0001ffff, true}, {0x80010003, true},
      {0x00000008, false}, {0x00020008, false}, {0x7fff0001, false}, {0x80020000, false},
  };
  for (const auto& c : cases) EXPECT_EQ(PC::accept_version(c.ver), c.ok) << std::hex << c.ver;
}

TEST(PeerControlHeader, UnmaskingNeedsAWholeHeaderAndAWord) {
  Bytes m = qztest::golden().at("pc4016").masked;
  Bytes short51(m.begin(), m.begin() + 51);
  Bytes before = short51;
  // 51 is one byte less than the header. The copy in before is compared whole, so a partly
  // unmasked header would show.
  PC::cleanOrd(short51.data(), 51);
  EXPECT_EQ(short51, before) << "51 bytes are left untouched";
  Bytes plain = qztest::golden().at("pc4016").plain;
  Bytes p = plain;
  PC::cleanOrd(p.data(), static_cast<uint32_t>(p.size()));
  EXPECT_EQ(p, plain) << "word 0: nothing changes";
  // The result equals the plain image in all its bytes, so unmasking also puts the leading mask
  // word back to 0. A second call would then change nothing.
  PC::cleanOrd(m.data(), static_cast<uint32_t>(m.size()));
  EXPECT_EQ(m, plain);
  // A header-only message of 52 bytes is complete.
  Bytes h = cut("pc4016", 52);
  PC::Header hd;
  EXPECT_TRUE(PC::parse_header(h.data(), 52, hd));
  // The length field counts the body alone, so a bare header carries 0 and not 52.
  EXPECT_EQ(hd.length, 0u);
  EXPECT_EQ(hd.ask_timeStamp, qztest::kGoldenStamp);
}

TEST(PeerControlShortForms, OptionalTailsReadAsDefaults) {
  // 4030 from older senders.
  {
    PC::MsgHave::Fields f;
    // The fixed part ends at 80, the 20-byte chanHash at 100 and streamID at 104. Each cut falls
    // on one of these borders, so a field is either wholly there or read as its default.
    Bytes p = cut("pc4030", 80);
    ASSERT_TRUE(PC::MsgHave::parse(p.data(), 80, f));
    EXPECT_EQ(f.chanHash.data, nullptr);
    EXPECT_EQ(f.streamID, 0u);
    p = cut("pc4030", 100);
    ASSERT_TRUE(PC::MsgHave::parse(p.data(), 100, f));
    EXPECT_NE(f.chanHash.data, nullptr);
    EXPECT_EQ(f.streamID, 0u);
    // One byte below the fixed part is an error, not a short form, so the parse fails instead of
    // filling in defaults.
    p = cut("pc4030", 79);
    EXPECT_FALSE(PC::MsgHave::parse(p.data(), 79, f));
  }
  // 4018: byte A and the link figure.
  {
    PC::ResponseActive::Fields f;
    // Byte A is the last of the 75 bytes, at offset 74. The figure after it reads as 255 when it
    // is not there, which keeps it apart from a sent 0.
    Bytes p = cut("pc4018", 75);
    ASSERT_TRUE(PC::ResponseActive::parse(p.data(), 75, f));
    EXPECT_EQ(f.a, 5);
    EXPECT_EQ(f.figure, 255);
    p = cut("pc4018", 74);
    ASSERT_TRUE(PC::ResponseActive::parse(p.data(), 74, f));
    // f still holds the 5 of the previous parse, so the 0 shows that the parser resets an absent
    // field and does not leave the old value.
    EXPECT_EQ(f.a, 0);
    EXPECT_EQ(f.figure, 255);
    EXPECT_EQ(f.sendRt, 34);
    p = cut("pc4018", 56);
    ASSERT_TRUE(PC::ResponseActive::parse(p.data(), 56, f));
    EXPECT_EQ(f.tsMs, 0u);
  }
  // 4061: bytes A, B and the figure.
  {
    PC::CMsgPeerActive::Fields f;
    // Byte A is at offset 62 and B at 63, so 63 bytes hold A only and 64 hold both. The 4062 image
    // goes through the same parser.
    Bytes p = cut("pc4062", 63);
    ASSERT_TRUE(PC::CMsgPeerActive::parse(p.data(), 63, f));
    EXPECT_EQ(f.a, 1);
    EXPECT_EQ(f.b, 0);
    EXPECT_EQ(f.figure, 255);
    p = cut("pc4062", 64);
    ASSERT_TRUE(PC::CMsgPeerActive::parse(p.data(), 64, f));
    EXPECT_EQ(f.b, 2);
    EXPECT_EQ(f.figure, 255);
    p = cut("pc4062", 61);
    EXPECT_FALSE(PC::CMsgPeerActive::parse(p.data(), 61, f));
  }
  // 4045 from older senders: try index 0.
  {
    PC::MsgRequestEx::Fields f;
    Bytes p = cut("pc4045", 100);
    ASSERT_TRUE(PC::MsgRequestEx::parse(p.data(), 100, f));
    // The index lies beyond byte 100, and everything before that is required, as the refusal of 99
    // bytes shows.
    EXPECT_EQ(f.tryIdx, 0);
    p = cut("pc4045", 99);
    EXPECT_FALSE(PC::MsgRequestEx::parse(p.data(), 99, f));
  }
  // 4034 that ends right after its content.
  {
    PC::MsgHaveContent::Fields f;
    Bytes full = qztest::golden().at("pc4034").plain;
    size_t afterContent = 84 + 12 + 4 + 8;
    // The content ends at 108, so this datagram has 111 bytes. The 3 left over are too few for a
    // field and must be ignored, not read in part or taken as an error.
    Bytes p = cut("pc4034", afterContent + 3);  // shorter than 105 would be refused; 3 stray bytes
    ASSERT_GE(p.size(), 105u);
    ASSERT_TRUE(PC::MsgHaveContent::parse(p.data(), static_cast<uint32_t>(p.size()), f));
    // The default here is all ones, while the streamID of 4030 falls back to 0. Code that handles
    // both messages can't use one test for "no stream".
    EXPECT_EQ(f.streamId, 0xFFFFFFFFu);
    EXPECT_EQ(f.srvtimestamp, 0u);
    EXPECT_EQ(f.trans_ttl, 0);
    EXPECT_EQ(f.peer_connect_id, 0u);
  }
  // 4010 without the used address.
  {
    PC::MsgConnect::Fields f;
    Bytes p = qztest::golden().at("pc4010").plain;
    // The account made 6 bytes longer swallows the address: 82 + 6 bytes, address gone.
    qz::store_be32(p.data() + 72, 12);
    // The account begins at 76, so length 12 makes it end at 88, where the datagram ends. The size
    // is unchanged, so the header's body length still agrees and only the address is lost.
    ASSERT_TRUE(PC::MsgConnect::parse(p.data(), static_cast<uint32_t>(p.size()), f));
    EXPECT_FALSE(f.hasUsedAddr);
    EXPECT_EQ(f.account.len, 12u);
  }
  // 4017: the tail after the activity text.
  {
    PC::MsgKeepAlive::Fields f;
    // The 13-byte text starts at 66 and ends at 79, and the 2 bytes after it hold peerNums.
    // connSec has no bytes left and reads as 0.
    Bytes p = cut("pc4017", 66 + 13 + 2);
    ASSERT_TRUE(PC::MsgKeepAlive::parse(p.data(), static_cast<uint32_t>(p.size()), f));
    EXPECT_EQ(f.peerNums, 9);
    EXPECT_EQ(f.connSec, 0u);
    // Only the fields after the text are optional. A text shorter than its own length field says
    // makes the whole message invalid.
    p = cut("pc4017", 66 + 12);
    EXPECT_FALSE(PC::MsgKeepAlive::parse(p.data(), static_cast<uint32_t>(p.size()), f)) << "text cut";
  }
  // 4033: rtt, source type and child.
  {
    PC::MsgPDFSNotify::Fields f;
    // DFSUsedMs takes bytes 84 to 87 and rtt is the single byte 88, so 88 and 89 bytes differ in
    // just that field.
    Bytes p = cut("pc4033", 88);
    ASSERT_TRUE(PC::MsgPDFSNotify::parse(p.data(), 88, f));
    EXPECT_EQ(f.DFSUsedMs, 870u);
    EXPECT_EQ(f.rtt, 0);
    p = cut("pc4033", 89);
    ASSERT_TRUE(PC::MsgPDFSNotify::parse(p.data(), 89, f));
    EXPECT_EQ(f.rtt, 12);
    EXPECT_EQ(f.fromType, 0);
    p = cut("pc4033", 87);
    EXPECT_FALSE(PC::MsgPDFSNotify::parse(p.data(), 87, f)) << "DFSUsedMs is required";
  }
}

TEST(PeerControlShortForms, MediaControlTexts) {
  PC::MsgMediaCtrl::Fields f;
  Bytes p = qztest::golden().at("pc4015").plain;
  p[66 + 3] = '!';  // the parameter text loses its NUL
  // A text without its closing NUL is given back as null, but the message is still accepted. The
  // caller has to check data before using it as a string.
  ASSERT_TRUE(PC::MsgMediaCtrl::parse(p.data(), static_cast<uint32_t>(p.size()), f));
  EXPECT_EQ(f.cmd_params.data, nullptr);
  EXPECT_EQ(f.cmd_desc.len, 6u) << "the description is still found after P bytes";
  p = cut("pc4015", 60);
  ASSERT_TRUE(PC::MsgMediaCtrl::parse(p.data(), 60, f));
  EXPECT_EQ(f.cmd_code, 0);
  EXPECT_EQ(f.cmd_params.data, nullptr);
  p = cut("pc4015", 55);
  EXPECT_FALSE(PC::MsgMediaCtrl::parse(p.data(), 55, f));
  p = qztest::golden().at("pc4015").plain;
  // The length P at 62 becomes 65520, far beyond the datagram. The description is located by P, so
  // it is lost along with the parameters, yet the parse succeeds.
  qz::store_be16(p.data() + 62, 0xFFF0);
  ASSERT_TRUE(PC::MsgMediaCtrl::parse(p.data(), static_cast<uint32_t>(p.size()), f));
  EXPECT_EQ(f.cmd_params.data, nullptr);
  EXPECT_EQ(f.cmd_desc.data, nullptr);
}

TEST(PeerControlShortForms, HelloAccountPastTheEndAndPlayIndexOf4001) {
  PC::MsgHello::Fields h;
  Bytes p = qztest::golden().at("pc4000").plain;
  qz::store_be32(p.data() + 216, 7);  // one more than the bytes present
  // A bad account length refuses the whole hello, unlike the texts of 4015, which are dropped one
  // by one.
  EXPECT_FALSE(PC::MsgHello::parse(p.data(), static_cast<uint32_t>(p.size()), h));
  PC::ResponseHello::Fields r;
  p = qztest::golden().at("pc4001").plain;
  qz::store_be32(p.data() + 60, 10);  // the account swallows the play index
  // The play index of 4001 is required: with its bytes gone the reply is refused, where 4010
  // accepts the loss of its address.
  EXPECT_FALSE(PC::ResponseHello::parse(p.data(), static_cast<uint32_t>(p.size()), r));
}

TEST(PeerControlCraft, LimitsOfTheBuilders) {
  uint8_t buf[1500];
  const uint8_t hash[20] = {0};
  std::string info(123, 'x');  // 123 + 4 = 127: fits
  // The builders return the size written, or 0 when they refuse, so any value above 0 means
  // success.
  EXPECT_GT(PC::MsgQuickConnect::craft(buf, sizeof buf, 1, 2, 3, 4, hash, hash, 20, info.c_str(), 123, "", 0, 0, 0, 0), 0u);
  info.assign(124, 'x');  // 124 + 4 reaches 128
  EXPECT_EQ(PC::MsgQuickConnect::craft(buf, sizeof buf, 1, 2, 3, 4, hash, hash, 20, info.c_str(), 124, "", 0, 0, 0, 0), 0u);
  EXPECT_EQ(PC::MsgQuickConnect::craft(buf, sizeof buf, 1, 2, 3, 4, hash, hash, 20, nullptr, 0, "", 0, 0, 0, 0), 0u);
  // Lengths that would wrap a 32-bit total.
  EXPECT_EQ(PC::MsgHello::craft(buf, sizeof buf, 1, 2, 3, 4, hash, hash, 0xFFFFFFF0u, "a", 1, 0), 0u);
  // Added to the 52-byte header in 32 bits, 0xFFFFFFFF would give 51, which looks as if it fitted
  // into 1500 bytes. The length has to be checked before it is added.
  EXPECT_EQ(PC::MsgNetStorageInfo::craft(buf, sizeof buf, 1, 2, 3, hash, 0xFFFFFFFFu, 0), 0u);
  EXPECT_EQ(PC::CMsgPeerActive::craft(4060, buf, sizeof buf, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(PC::HaveContentAck::craft(buf, sizeof buf, 4036, 1, 2, 3, 0, hash, 0, 0), 0u);
  // 4041 takes the resource type as a byte, written zero-extended.
  ASSERT_EQ(PC::MsgRequest::craft(buf, sizeof buf, 1, 2, 3, 9, 0xFE, hash, 1, 2, 3, 4, 5, 6, 0, 0, 7, nullptr, 0, nullptr, 0), 120u);
  // A sign-extended byte would read as 0xFFFFFFFE here.
  EXPECT_EQ(qz::load_be32(buf + 56), 0xFEu);
  EXPECT_EQ(buf[52], 9);
  EXPECT_EQ(buf[55], 2);
}

TEST(PeerControlLists, BlockListCopiesNoMoreThanTheDestination) {
  uint32_t idx[50];
  for (uint32_t i = 0; i < 50; ++i) idx[i] = 1000 + i;
  uint8_t buf[400];
  const uint8_t hash[20] = {0};
  uint32_t n = PC::QueryBkList::craft(buf, sizeof buf, 1, 2, 3, hash, 9, idx, 50, 0);
  // 80 fixed bytes and 50 indexes of 4 bytes make 280.
  ASSERT_EQ(n, 280u);
  PC::QueryBkList::Fields f;
  // The built bytes are parsed without cleanOrd, which works because the mask word is 0 during
  // this test.
  ASSERT_TRUE(PC::QueryBkList::parse(buf, n, f));
  uint32_t out[10];
  // The return value is the number copied, not the 50 in the message, so a caller can't learn from
  // it that the list was longer.
  EXPECT_EQ(PC::QueryBkList::parse_tsList(f, out, 10), 10u);
  EXPECT_EQ(out[9], 1009u);
}

TEST(PieceTransfer, ShortSubscriptionStateFollowsTheReaderRule) {
  PT::PieceSyncSubsAcive::Fields f;
  // times is byte 57, timestamp takes 58 to 61 and taskIdx starts at 62. The cuts at 57, 58 and 62
  // bytes each end just before or after one of these fields.
  Bytes p = cut("pt6006", 58);  // holds byte 57
  ASSERT_TRUE(PT::PieceSyncSubsAcive::parse(p.data(), 58, f));
  EXPECT_EQ(f.times, 2);
  EXPECT_EQ(f.timestamp, 0u);
  EXPECT_EQ(f.taskIdx, 0u);
  p = cut("pt6006", 57);
  ASSERT_TRUE(PT::PieceSyncSubsAcive::parse(p.data(), 57, f));
  // The 2 from the parse above is overwritten, so a reused Fields keeps nothing of an earlier
  // message.
  EXPECT_EQ(f.times, 0);
  p = cut("pt6006", 62);
  ASSERT_TRUE(PT::PieceSyncSubsAcive::parse(p.data(), 62, f));
  EXPECT_EQ(f.timestamp, 765u);
  EXPECT_EQ(f.taskIdx, 0u);
}

TEST(PieceTransfer, MaskingOfTheHeader) {
  const auto& g = qztest::golden().at("pt6001");
  Bytes m = g.masked;
  Bytes short47(m.begin(), m.begin() + 47), before = short47;
  PT::cleanOrd(short47.data(), 47);
  EXPECT_EQ(short47, before) << "nothing is unmasked before the whole header is there";
  PT::cleanOrd(m.data(), static_cast<uint32_t>(m.size()));
  EXPECT_EQ(m, g.plain);
  // With word 0 buildOrd stores 0 and leaves the header plain; cleanOrd changes nothing.
  set_protocol_rand(0, 0);
  Bytes p = g.plain;
  PT::buildOrd(p.data(), static_cast<uint32_t>(p.size()));
  EXPECT_EQ(p, g.plain);
  PT::cleanOrd(p.data(), static_cast<uint32_t>(p.size()));
  EXPECT_EQ(p, g.plain);
  // A stored image re-sent: unmask, then mask with a fresh word.
  set_protocol_rand(0, 0x01020304);
  // p is plain at this point, as the comparison above proves, so the new word is applied to clear
  // bytes and one cleanOrd is enough to get them back.
  PT::buildOrd(p.data(), static_cast<uint32_t>(p.size()));
  EXPECT_EQ(qz::load_be32(p.data()), 0x01020304u);
  PT::cleanOrd(p.data(), static_cast<uint32_t>(p.size()));
  EXPECT_EQ(p, g.plain);
  // The mask word is shared by all builders in the process. It goes back to 0 so that later tests
  // can read built bytes directly.
  set_protocol_rand(0, 0);
}

TEST(PieceTransfer, PiecesAndRetries) {
  PT::PttPieceRsp::Fields f;
  // The data starts at offset 72, so 72 - 48 = 24 is the body length of a piece with empty
  // content, which is valid.
  Bytes p = cut("pt6001", 72);  // body length 24: no data
  ASSERT_TRUE(PT::PttPieceRsp::parse(p.data(), 72, f));
  EXPECT_EQ(f.content.len, 0u);
  // A piece whose direction id is the requester's is refused.
  p = qztest::golden().at("pt6001").plain;
  // The id at offset 4 tells which side sent the datagram, and a piece has to come from the
  // serving side.
  qz::store_be32(p.data() + 4, PT::CLIENT_ID);
  EXPECT_FALSE(PT::PttPieceRsp::parse(p.data(), static_cast<uint32_t>(p.size()), f));
  // An empty retry: body length 18 with the three fields at 60, 62, 64.
  uint8_t buf[128];
  vs_stack<unsigned int> s;
  uint32_t body = PT::PieceRetry::craft(buf, sizeof buf, 0, s, 1, 2, 3, 0, false, nullptr, 0);
  // This builder returns the body length, while the peer control builders return the whole size.
  // The datagram has 48 + 18 = 66 bytes, which is where the field at 64 ends.
  EXPECT_EQ(body, 18u);
  EXPECT_EQ(qz::load_be16(buf + 60), 1);
  EXPECT_EQ(qz::load_be16(buf + 62), 2);
  EXPECT_EQ(qz::load_be16(buf + 64), 3);
  // A retry that does not fit leaves the stack as it was.
  for (unsigned i = 0; i < 40; ++i) s.push(i);
  // 40 numbers of 4 bytes need 160 bytes, more than the 128 of buf. The fit has to be checked
  // before anything is popped, or the caller would lose piece numbers that were not sent.
  EXPECT_EQ(PT::PieceRetry::craft(buf, sizeof buf, 0, s, 1, 2, 3, 0, false, nullptr, 0), 0u);
  EXPECT_EQ(s.unread(), 40u);
  // A count one too large (eating the tail fields) is refused.
  PT::PieceRetry::Fields r;
  p = qztest::golden().at("pt6002").plain;
  // The golden retry has 3 numbers. A fourth would use 4 of the 6 tail bytes and leave 2, too few
  // for the three 16-bit fields.
  qz::store_be32(p.data() + 56, 4);
  EXPECT_FALSE(PT::PieceRetry::parse(p.data(), static_cast<uint32_t>(p.size()), r));
}

TEST(Tracker, AnnounceGroupsAndLimits) {
  qztest::LogCapture cap;
  // A common-peer group of 6 addresses is refused.
  Bytes p = qztest::golden().at("tr1004").plain;
  TR::CAnnounceResponse::Fields f;
  std::vector<TR::AddrChunk> chunks;
  // The group count sits at 53, right after the kind byte at 52. Five is the most a common-peer
  // group may hold.
  qz::store_be32(p.data() + 53, 6);
  EXPECT_FALSE(TR::CAnnounceResponse::parse(p.data(), static_cast<uint32_t>(p.size()), f));
  // A server group of 101 is refused; 100 is the limit.
  std::vector<uint8_t> d(36 + 8 + 13 + 6 * 101 + 6, 0);
  // The layout of d is a 36-byte header, 8 bytes, a 13-byte group head, 101 addresses of 6 bytes
  // and a 6-byte external address: 669 bytes. The size is right for 101, so only the limit can
  // cause the refusal.
  qz::store_be32(d.data() + 4, TR::PROTOCOL_ID);
  qz::store_be32(d.data() + 12, 1004);
  qz::store_be32(d.data() + 32, static_cast<uint32_t>(d.size() - 36));
  qz::store_be32(d.data() + 36, 1);
  d[52] = 1;
  qz::store_be32(d.data() + 53, 101);
  EXPECT_FALSE(TR::CAnnounceResponse::parse(d.data(), static_cast<uint32_t>(d.size()), f));
  EXPECT_TRUE(cap.contains("AnnounceResp,error ipnums(101) in non-comm-peer!"));
  qz::store_be32(d.data() + 53, 100);
  // One address less is 6 bytes less. Everything after the group head is zero, so cutting at the
  // end is the same as taking out an address, but the body length must be written again.
  d.resize(d.size() - 6);
  qz::store_be32(d.data() + 32, static_cast<uint32_t>(d.size() - 36));
  ASSERT_TRUE(TR::CAnnounceResponse::parse(d.data(), static_cast<uint32_t>(d.size()), f));
  // A large group is split into chunks of five addresses, so 100 give 20.
  EXPECT_EQ(f.chunks.size(), 20u);
  // External address of 1 to 5 bytes: refused.
  Bytes z = cut("tr1004z", 49);
  EXPECT_FALSE(TR::CAnnounceResponse::parse(z.data(), 49, f));
  // No groups: external address at 44.
  EXPECT_EQ(TR::CAnnounceResponse::parse_ipgroups(nullptr, 0, 0, chunks), 44u);
}

TEST(Tracker, VodAnnounceEndingAfterTheExternalAddress) {
  qztest::LogCapture cap;
  // The 81 bytes hold one group with three addresses, 18 bytes, and the external address. The
  // fields after it become null and 0, and the log line is the sign that they were not sent.
  Bytes p = cut("tr1004v", 36 + 8 + 13 + 18 + 6);
  TR::CVodAnnounceResponse::Fields f;
  ASSERT_TRUE(TR::CVodAnnounceResponse::parse(p.data(), static_cast<uint32_t>(p.size()), f));
  EXPECT_EQ(f.chanId.data, nullptr);
  EXPECT_EQ(f.serverTime, 0u);
  EXPECT_TRUE(cap.contains("VodAnnounceResp, parse server time wrong len"));
}

TEST(Tracker, RelayAndConnectReply) {
  TR::CMsgExchangeSDPToB::Fields f;
  Bytes p = qztest::golden().at("tr1006").plain;
  qz::store_be32(p.data() + 44, 6);  // more than the five a relay may carry
  EXPECT_FALSE(TR::CMsgExchangeSDPToB::parse(p.data(), static_cast<uint32_t>(p.size()), f));
  // The sum is 93 bytes, ending with the 20 bytes of chan, so only the play index falls back to
  // its default.
  p = cut("tr1006", 36 + 8 + 4 + 12 + 4 + 4 + 5 + 20);  // without the play index
  ASSERT_TRUE(TR::CMsgExchangeSDPToB::parse(p.data(), static_cast<uint32_t>(p.size()), f));
  EXPECT_NE(f.chan.data, nullptr);
  EXPECT_EQ(f.playIdx, 0u);
  p = cut("tr1006", 79);
  EXPECT_FALSE(TR::CMsgExchangeSDPToB::parse(p.data(), 79, f)) << "the relay needs 80 bytes";
  TR::CMsgConnectResponse::Fields c;
  p = cut("tr1002", 44);
  EXPECT_FALSE(TR::CMsgConnectResponse::parse(p.data(), 44, c)) << "the key length field ends at 46";
}

TEST(Tracker, AddressNoticeLimitsAndWrongTypes) {
  qztest::LogCapture cap;
  Qz_List<ChannelGroupNode> list;
  // An empty first part of 37 bytes: an empty list.
  Bytes p(37, 0);
  qz::store_be32(p.data() + 4, TR::PROTOCOL_ID);
  qz::store_be32(p.data() + 12, 1011);
  qz::store_be32(p.data() + 32, 1);
  // The body is the single byte 36, the number of groups, which is 0. That is a valid notice and
  // not an error.
  EXPECT_TRUE(TR::CAddrNotify::parse_addr(p.data(), 37, list));
  EXPECT_EQ(list.count, 0);
  // A common-peer group of 6: refused, the groups before it stay.
  p = qztest::golden().at("tr1011").plain;
  p[36] = 3;  // a third group would follow the CDN group
  EXPECT_FALSE(TR::CAddrNotify::parse_addr(p.data(), static_cast<uint32_t>(p.size()), list));
  EXPECT_EQ(list.count, 2) << "the groups parsed before stay";
  // A failed parse leaves its nodes with the caller, who must free them. The list is used again
  // below, where a count of 0 is expected.
  free_channel_group_list(list);
  p = qztest::golden().at("tr1011").plain;
  // The offset adds up to 74. The bad addresses belong to the first group of the list, so nothing
  // had been added yet and the count stays 0, not 2 as above.
  p[37 + 1 + 8 + 4 + 12 + 4 + 8] = 0;  // the server group's kind becomes common peer: 12 > 5
  EXPECT_FALSE(TR::CAddrNotify::parse_addr(p.data(), static_cast<uint32_t>(p.size()), list));
  EXPECT_TRUE(cap.contains("AddrNotify,error ipnums(12) in comm-peer!"));
  EXPECT_EQ(list.count, 0);
  // 1011 does not take the group types of 1016.
  p = qztest::golden().at("tr1016").plain;
  // Only the message number changes; the body is still that of 1016. The parser therefore chooses
  // the permitted group types by the number at offset 12.
  qz::store_be32(p.data() + 12, 1011);
  EXPECT_FALSE(TR::CAddrNotify::parse_addr(p.data(), static_cast<uint32_t>(p.size()), list));
  EXPECT_TRUE(cap.contains("AddrNotify wrong addr type:3 num:2"));
  EXPECT_EQ(list.count, 0);
  free_channel_group_list(list);
}

TEST(Tracker, BuilderLimits) {
  uint8_t buf[2048];
  std::string info(124, 'x');
  EXPECT_EQ(TR::CProtoTrackerMsgConnect::craft(buf, sizeof buf, 1, 2, 3, "a", 1, 0, nullptr, 0, info.c_str(), 124), 0u);
  EXPECT_EQ(TR::CProtoTrackerMsgVodConnect::craft(buf, sizeof buf, 1, 2, 3, "a", 0, nullptr, 0), 0u);
  TR::VodResEntry res[21] = {};
  // 21 entries would need 43 + 26 * 21 = 589 bytes and buf has 2048, so the refusal comes from the
  // limit of 20 and not from lack of space.
  EXPECT_EQ(TR::CMsgVodAnnounce::craft(buf, sizeof buf, 1, 2, 3, 0, nullptr, res, 0, 21, 0, 0, nullptr, 0, nullptr), 0u);
  uint64_t locked[11] = {};
  EXPECT_EQ(TR::CMsgVodAnnounce::craft(buf, sizeof buf, 1, 2, 3, 0, nullptr, res, 0, 0, 0, 11, locked, 0, nullptr), 0u);
  // Both counts at their limits pass together: 20 entries of 26 bytes and 10 locked values of 8
  // bytes after 43 fixed bytes, 643 in all.
  EXPECT_EQ(TR::CMsgVodAnnounce::craft(buf, sizeof buf, 1, 2, 3, 0, nullptr, res, 0, 20, 0, 10, locked, 0, nullptr),
            43u + 26u * 20u + 80u);
  TR::ResReportEntry rep[21] = {};
  EXPECT_EQ(TR::CMsgResReport::craft(buf, sizeof buf, 1, 2, 3, 0, 0, 21, rep, 0), 0u);
  // A live connect with a 10-byte attribute text and a 36-byte build-info text: 102 bytes.
  std::string b36(35, 'b');
  // The length 36 counts the 35 characters and the closing NUL.
  EXPECT_EQ(TR::CProtoTrackerMsgConnect::craft(buf, sizeof buf, 1, 2, 3, "0123456789", 1, 0, nullptr, 0, b36.c_str(), 36), 102u);
  EXPECT_EQ(TR::CMsgLogout::craft(buf, sizeof buf, 1, 2, 3), 36u);
  // A logout is a bare header, so its body length is 0.
  EXPECT_EQ(qz::load_be32(buf + 32), 0u);
}

}  // namespace

namespace {

uint32_t g_words[4] = {0x01010101, 0x02020202, 0x03030303, 0x04040404};
size_t g_next;
// Hands out the four words in turn and starts over after the last, so a test that resets g_next
// knows which word each datagram gets.
uint32_t next_word() { return g_words[g_next++ % 4]; }

TEST(RandomMasking, EveryDatagramCarriesItsOwnWord) {
  // The clock is held still so that both messages carry the same time stamp; otherwise they could
  // differ even after unmasking.
  qztest::fix_golden_clock();
  P2PUtils::setWordSource(next_word);
  g_next = 0;
  // With 1 as the first argument each datagram takes a new word from the source. The call itself
  // takes none, since the first message below gets the first word.
  ASSERT_EQ(set_protocol_rand(1, 0), 0);
  const uint8_t hash[20] = {0};
  uint8_t a[128], b[128];
  uint32_t na = CP2PMsgHeader::MsgHave::craft(a, sizeof a, 1, 2, 3, 2, 5, hash, hash, 0, 7);
  uint32_t nb = CP2PMsgHeader::MsgHave::craft(b, sizeof b, 1, 2, 3, 2, 5, hash, hash, 0, 7);
  ASSERT_EQ(na, 104u);
  ASSERT_EQ(nb, 104u);
  EXPECT_EQ(qz::load_be32(a), 0x01010101u);
  EXPECT_EQ(qz::load_be32(b), 0x02020202u);
  EXPECT_NE(Bytes(a, a + na), Bytes(b, b + nb));
  CP2PMsgHeader::cleanOrd(a, na);
  CP2PMsgHeader::cleanOrd(b, nb);
  EXPECT_EQ(Bytes(a, a + na), Bytes(b, b + nb)) << "the same message once unmasked";
  // Masking, word source and clock are shared with the other tests, so all three are put back
  // here.
  set_protocol_rand(0, 0);
  P2PUtils::setWordSource(nullptr);
  qztest::release_golden_clock();
}

}  // namespace
