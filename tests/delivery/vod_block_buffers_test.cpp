// The VOD block buffers (MPT, MPQ, plain RPD) and their content key: key texts, block
// deciphering against openssl's AES-128-CTR at any position, hand-outs, retiring, the
// drag windows and repeated pushes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "delivery/chan_block_key.h"
#include "delivery/plain_rpd_playlist.h"
#include "delivery/vod_mpq_buffer.h"
#include "delivery/vod_mpt_buffer.h"
#include "delivery/vod_prpd_buffer.h"
#include "runtime/p2p_utils.h"
#include "tests/delivery/support/content_key.h"
#include "tests/delivery/support/media_fixtures.h"
#include "tests/runtime/support/log_capture.h"
#include "tests/runtime/support/temp_dir.h"

namespace {

using qztest::key_material;
using qztest::openssl_ctr;

// Encodes into a buffer sized by base64_calc_len, then rewrites the characters in place. The
// string is built from a C string, so whatever lies after the terminator is left out.
std::string key_text(const std::vector<uint8_t>& m) {
  std::vector<char> b(P2PUtils::base64_calc_len(static_cast<uint32_t>(m.size()), true));
  P2PUtils::base64_encode(m.data(), static_cast<uint32_t>(m.size()), b.data());
  P2PUtils::base64_safe_replace(b.data());
  return b.data();
}

// Test data that differs from one KiB to the next: i * 7 alone repeats every 256 bytes, and i >>
// 10 adds one per KiB. With seed 1, byte 0 is 1 and byte 1024 is 2, so data shifted by a whole KiB
// doesn't compare equal.
std::vector<uint8_t> bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 10));
  return v;
}

TEST(ChanBlockKey, KeyTextsAreCheckedWholeAndShortKeysRefused) {
  qztest::LogCapture log;
  const std::string good = key_text(key_material());
  // The rows close in on the 32-byte limit from both sides: 42 characters carry 252 bits, which is
  // 31 whole bytes, and 43 carry 258 bits, which is 32 bytes and two spare bits.
  struct Row {
    std::string text;
    bool taken;
  } rows[] = {
      {"", false},
      {"A", false},
      {"AB", false},
      {"ABC", false},
      {"ABCDE", false},
      {key_text(std::vector<uint8_t>(16, 7)), false},  // a 16-byte key: too short for its counter blocks
      {good.substr(0, 42), false},                     // 31 bytes
      {good, true},                                    // 43 characters, 32 bytes
      {good + "=", true},                              // with the padding written
      {key_text(std::vector<uint8_t>(40, 9)), true},
  };
  for (const Row& r : rows) {
    // A new object for each row, so that a key taken by an earlier row can't make hasKey() true
    // for a refused one.
    ChanBlockKey k(3, "mpt");
    EXPECT_EQ(k.setKeyText(r.text.c_str()), r.taken) << r.text;
    EXPECT_EQ(k.hasKey(), r.taken) << r.text;
  }
  // Only the first ten characters are searched for, so a log line that cuts the key short is
  // caught too.
  for (const auto& l : log.lines()) EXPECT_EQ(l.text.find(good.substr(0, 10)), std::string::npos) << "key logged";
}

TEST(ChanBlockKey, EveryPieceIsDecipheredFromItsOwnPosition) {
  ChanBlockKey k(4, "mpq");
  ASSERT_TRUE(k.setKeyText(key_text(key_material()).c_str()));
  // 3000 isn't a multiple of 16 (187 * 16 = 2992), so the last AES block is used only in part,
  // even from position 0.
  const std::vector<uint8_t> clear = bytes(3000, 1);
  // The positions lie around the 16-byte counter blocks (1, 15, 16), inside one (1400 = 87 * 16 +
  // 8), on the last byte of a 524,288-byte block, at the start of block 3, and past 32 bits at 9
  // bytes into a counter block. A position cut to 32 bits would fail the last one.
  for (uint64_t position : {0ull, 1ull, 15ull, 16ull, 1400ull, 524287ull, 1572864ull, (5ull << 30) + 9}) {
    SCOPED_TRACE(position);
    const std::vector<uint8_t> enc = openssl_ctr(clear, position);
    ASSERT_EQ(enc.size(), clear.size());
    const uint8_t* got = k.decrypt(1, position, enc.data(), static_cast<uint32_t>(enc.size()));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::memcmp(got, clear.data(), clear.size()), 0);
  }
  ChanBlockKey none(5, "mpt");
  const uint8_t raw[3] = {1, 2, 3};
  // This compares addresses, not contents: a copy with equal bytes would fail.
  EXPECT_EQ(none.decrypt(0, 0, raw, 3), raw) << "without a key the data is used as it is";
}

// What one pop gives back. The fields start at null and zero, so a test never reads an unset value
// when the buffer writes nothing to them.
struct Pop {
  const uint8_t* data = nullptr;
  uint32_t len = 0, capacity = 0, tsIdx = 0, tsLen = 0, blockId = 0;
  uint64_t total = 0;
};

// Type 2 asks for block data and type 1 for the playlist. The block and segment numbers go in
// through the fields of the result, next to the lengths and the total.
Pop pop(ChanBufferBase& b, uint8_t type, uint32_t block, uint32_t ts, uint32_t offset = 0) {
  Pop p;
  p.blockId = block;
  p.tsIdx = ts;
  int rid = 0;
  p.data = b.pop(type, 0, 0xFFFF, p.blockId, offset, p.len, p.capacity, p.tsIdx, p.tsLen, p.total, rid, nullptr);
  return p;
}

// The value from is used twice, as the place in d to read and as the offset inside the block, so d
// must hold the block from its first byte.
int push(ChanBufferBase& b, uint32_t block, const std::vector<uint8_t>& d, size_t from, size_t n, uint32_t total,
         int requestId = 0) {
  uint8_t ready = 0;
  return b.push(2, block, d.data() + from, static_cast<uint32_t>(n), static_cast<uint32_t>(from), 4000, total, 0,
                requestId, ready);
}

TEST(VodMptBuffer, BlocksDecipheredAtTheirPlaceAndHandedOutOnce) {
  qztest::LogCapture log;
  const uint32_t blockLen = 524288;
  CVodMptBuffer b(6, 1, 0, 2, blockLen, 10ull * blockLen + 100, 0);
  b.setAesKey(key_text(key_material()).c_str());
  const std::vector<uint8_t> clear = bytes(blockLen, 3);
  // The MPT key stream runs through the whole item, so block 3 is enciphered from 3 * 524,288.
  // Deciphering it from position 0 would give other bytes.
  const std::vector<uint8_t> enc = openssl_ctr(clear, 3ull * blockLen);
  EXPECT_EQ(push(b, 3, enc, 0, enc.size(), blockLen, 9), static_cast<int>(blockLen));
  EXPECT_TRUE(log.contains("[6] mpt buf push, blockId:3, requestId:[0,9] is not same")) << "stored all the same";
  EXPECT_EQ(push(b, 3, enc, 0, enc.size(), blockLen), static_cast<int>(blockLen)) << "a repeat writes nothing more";
  Pop first = pop(b, 2, 3, 3);
  ASSERT_EQ(first.len, blockLen);
  EXPECT_EQ(std::memcmp(first.data, clear.data(), blockLen), 0) << "block 3 from position 1,572,864";
  EXPECT_EQ(first.total, 10ull * blockLen + 100);
  Pop again = pop(b, 2, 3, 3);
  EXPECT_EQ(again.data, nullptr) << "handed out once";
  EXPECT_EQ(again.total, 10ull * blockLen + 100) << "the total on every pop";
  EXPECT_EQ(pop(b, 1, 0, 0).data, nullptr) << "no index of its own";
  // Both a block that was never pushed and one already handed out call for a drag.
  EXPECT_EQ(b.needDrag(0, 0), 1);
  EXPECT_EQ(b.needDrag(0, 3), 1);
  EXPECT_EQ(b.getBlockLen(), blockLen);
  // A block pushed in pieces fills to its full length and is handed out as it grows.
  push(b, 4, clear, 0, 1000, blockLen);
  // The data of block 4 goes in without being enciphered although a key is set, so the checks on
  // it look at lengths only. The pop of the first 1000 bytes doesn't use up the block: the later
  // one gets it whole.
  Pop part = pop(b, 2, 4, 4);
  EXPECT_EQ(part.len, 1000u);
  push(b, 4, clear, 1000, blockLen - 1000, blockLen);
  EXPECT_EQ(pop(b, 2, 4, 4).len, blockLen);
  b.procNewRequest(12);
  EXPECT_TRUE(log.contains("[6] mpt buf, new request, requestId:12"));
  EXPECT_EQ(b.getProxyCachedMs(), 0u);
}

TEST(VodMpqBuffer, SegmentBlocksAreHandedOutAsOftenAsAsked) {
  CVodMpqBuffer b(7, 2, 0, 2, 0);
  // Without the block map a block is its own segment: segments 10, 11, 12 of one block each.
  std::vector<std::vector<uint8_t>> segs;
  for (uint32_t s = 9; s <= 12; ++s) {
    // segs starts at segment 9, so segs[1] is segment 10 and segs[3] is segment 12.
    segs.push_back(bytes(3000, static_cast<uint8_t>(s)));
    EXPECT_EQ(push(b, s, segs.back(), 0, 3000, 3000), 3000);
  }
  for (int i = 0; i < 2; ++i) {
    Pop p = pop(b, 2, 10, 10);
    ASSERT_EQ(p.len, 3000u) << i;
    EXPECT_EQ(std::memcmp(p.data, segs[1].data(), 3000), 0);
    // The total here is the segment's own length, where the MPT buffer gives that of the whole
    // item.
    EXPECT_EQ(p.total, 3000u);
  }
  // Asking for 12 marks 10 and below consumed; 11 stays.
  EXPECT_EQ(pop(b, 2, 12, 12).len, 3000u);
  EXPECT_EQ(b.getProxyCachedMs(), 2000u);
  EXPECT_EQ(pop(b, 2, 11, 11).len, 3000u);
  // The count must be read after the pop of 11: the pop of 12 only marks 10 and below, and the
  // next one removes them, leaving 11 and 12.
  EXPECT_EQ(b.tsCount(), 2u) << "consumed segments retired at the next data pop";
  EXPECT_EQ(pop(b, 2, 10, 10).data, nullptr);
  // The drag window: the first segment held is 11, the next expected 13.
  EXPECT_EQ(b.needDrag(0, 11), 0);
  EXPECT_EQ(b.needDrag(0, 13), 0);
  // 20 lies outside the window and calls for a drag, while 21, asked straight after it, doesn't.
  // The order of these calls is part of the test.
  EXPECT_EQ(b.needDrag(0, 20), 1);
  EXPECT_EQ(b.needDrag(0, 21), 0);
  // Repeated pieces never write past a block.
  EXPECT_EQ(push(b, 12, segs[3], 0, 3000, 1000), 3000);
  EXPECT_EQ(pop(b, 2, 12, 12).len, 3000u);
  EXPECT_EQ(pop(b, 1, 0, 0).data, nullptr) << "no standard playlist for the channel";
}

TEST(VodPrpdBuffer, PiecesPopsAndTheDragWindow) {
  CVodPrpdBuffer b(8, 6, 0, 2, 0);
  EXPECT_EQ(pop(b, 1, 0, 0).data, nullptr) << "no playlist yet";
  EXPECT_EQ(b.needDrag(0, 5), 1) << "the first question";
  EXPECT_EQ(b.needDrag(0, 5), 0) << "an empty buffer asked for the last id again";
  const std::vector<uint8_t> seg = bytes(5000, 2);
  EXPECT_EQ(push(b, 5, seg, 0, 2000, 5000), 2000);
  Pop a = pop(b, 2, 5, 5);
  ASSERT_EQ(a.len, 2000u);
  EXPECT_EQ(push(b, 5, seg, 2000, 3000, 5000), 3000);
  // The length counts from the offset to the end of what has been pushed: 5000 - 2000 = 3000 here,
  // and 5000 - 4000 = 1000 for the read further on.
  Pop next = pop(b, 2, 5, 5, 2000);
  ASSERT_EQ(next.len, 3000u) << "the second range";
  EXPECT_EQ(std::memcmp(next.data, seg.data() + 2000, 3000), 0);
  EXPECT_EQ(pop(b, 2, 5, 5, 4000).len, 1000u) << "read again from inside while kept";
  uint8_t changed = 0;
  PlainRPDPlaylist* p = new PlainRPDPlaylist(2);
  p->parse(
      "HEADER:VERSION=3,TARGETDURATION=4,SEQUENCE=0,TS=1,TYPE=vod\nTRACK-INF:ID=1,TYPE=video;\n"
      "SEGMENT:URI=a_0.ts\nSEGMENT-INF:ID=1,DURATION=4.000,RANGE=0-10;\n",
      0);
  EXPECT_EQ(b.pushRPDPlaylist(p, changed), 1);
  Pop index = pop(b, 1, 0, 0);
  // Built from pointer and length, so the test doesn't rely on a terminator after the playlist.
  const std::string text(reinterpret_cast<const char*>(index.data), index.len);
  EXPECT_NE(text.find("a_0.ts"), std::string::npos) << text;
  // The buffer took a playlist constructed with 2, and one constructed with 1 gets 0 back.
  EXPECT_EQ(b.pushRPDPlaylist(new PlainRPDPlaylist(1), changed), 0) << "another kind is refused";
}

}  // namespace
