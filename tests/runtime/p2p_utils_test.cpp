/*
 * Checks the static helpers of P2PUtils, and the set functions that steer them, mostly as tables
 * of inputs and expected results. The expected values come from Python, from a plain second
 * implementation or from a rule worked by hand. Word source, index window, resolver and print flag
 * are settings that outlive a call, so a test that depends on one sets it first and several put it
 * back afterwards. Helpers that return text without taking a buffer have their result compared or
 * copied before the next call.
 */
#include "runtime/p2p_utils.h"
#include "runtime/qz_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/runtime/support/log_capture.h"

namespace {

std::vector<uint8_t> hex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return out;
}

// Plain byte-by-byte reference of the masking rule: byte i meets key byte i mod 4.
void reference_mask(uint32_t R, uint8_t* p, size_t len) {
  // The key bytes are taken from the highest down, so the rule does not depend on the machine's
  // byte order. Positions count from p, not from the start of a datagram, and a word of 0 keeps
  // the loop from running.
  const uint8_t k[4] = {uint8_t(R >> 24), uint8_t(R >> 16), uint8_t(R >> 8), uint8_t(R)};
  for (size_t i = 0; R && i < len; ++i) p[i] ^= k[i % 4];
}

TEST(Masking, HeaderSpanMeetsWordBytesByPosition) {
  // A 52-byte header, span from byte 4, word bytes a b c d = 0x11 0x22 0x33 0x44.
  std::vector<uint8_t> dg(52, 0);
  for (size_t i = 0; i < dg.size(); ++i) dg[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> orig = dg;
  P2PUtils::randDatOrd(0x11223344, dg.data() + 4, 48);
  for (size_t k = 4; k < 52; ++k) {
    const uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
    // The span begins at byte 4, a multiple of four, so the place in the datagram and the place in
    // the span pick the same key byte; byte 51 meets key[3], 0x44.
    EXPECT_EQ(dg[k], orig[k] ^ key[k % 4]) << "byte " << k;
  }
  EXPECT_EQ(dg[4], 4 ^ 0x11);
  EXPECT_EQ(dg[7], 7 ^ 0x44);
  EXPECT_EQ(dg[51], 51 ^ 0x44);
  // The first four bytes lie outside the span and must stay as they are, since a masked datagram
  // carries its word there.
  EXPECT_EQ(std::vector<uint8_t>(dg.begin(), dg.begin() + 4), std::vector<uint8_t>(orig.begin(), orig.begin() + 4));
  P2PUtils::randDatOrd(0x11223344, dg.data() + 4, 48);
  EXPECT_EQ(dg, orig) << "masking twice restores";
}

TEST(Masking, TailAndZeroWordAndFixedVector) {
  std::vector<uint8_t> b = hex("000000000000000000000000000000");  // 15 bytes: three whole words and a 3-byte tail
  P2PUtils::randDatOrd(0xA1B2C3D4, b.data(), 15);
  // Masking zeros shows the key stream itself: the 3-byte tail takes a1 b2 c3, the high bytes of
  // the word.
  EXPECT_EQ(b, hex("a1b2c3d4a1b2c3d4a1b2c3d4a1b2c3"));
  std::vector<uint8_t> c = b;
  P2PUtils::randDatOrd(0, c.data(), 15);
  EXPECT_EQ(c, b) << "word 0 changes nothing";
}

TEST(Masking, CleanHeadUnmasksWholeHeadersOnly) {
  // A 12-byte header masked with R = 0x11223344 after a 3-byte body.
  std::vector<uint8_t> plain = hex("00000000a0a1a2a3a4a5a6a7b0b1b2");
  // The first four bytes are R, high byte first. The rest of the header follows from the plain
  // one: a0 ^ 11 = b1, a1 ^ 22 = 83, a2 ^ 33 = 91, a3 ^ 44 = e7.
  std::vector<uint8_t> dg = hex("11223344b18391e7b58795e3b0b1b2");
  std::vector<uint8_t> d = dg;
  P2PUtils::cleanHead(d.data(), 11, 12);
  EXPECT_EQ(d, dg) << "a cut header stays as it came";
  P2PUtils::cleanHead(d.data(), static_cast<uint32_t>(d.size()), 12);
  EXPECT_EQ(d, plain) << "header unmasked, word cleared, body untouched";
  P2PUtils::cleanHead(d.data(), static_cast<uint32_t>(d.size()), 12);
  EXPECT_EQ(d, plain) << "word 0: nothing left to unmask";
  // There is nothing to compare here; the call just has to return without touching the null
  // pointer.
  P2PUtils::cleanHead(nullptr, 12, 12);
}

TEST(Masking, AnyAlignmentAndLengthMatchesByteLoop) {
  std::mt19937 rng(7);
  std::vector<uint8_t> base(4096 + 16);
  for (auto& x : base) x = static_cast<uint8_t>(rng());
  // Offsets 0 to 7 cover each start within an 8-byte word, and many of the lengths lie around 4,
  // 32, 64 and 128, where a loop over wider words changes to its tail.
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t len : {0u, 1u, 2u, 3u, 4u, 5u, 31u, 32u, 44u, 48u, 63u, 64u, 65u, 127u, 129u, 4096u}) {
      uint32_t R = static_cast<uint32_t>(rng());
      std::vector<uint8_t> a = base, e = base;
      P2PUtils::randDatOrd(R, a.data() + offset, static_cast<uint32_t>(len));
      reference_mask(R, e.data() + offset, len);
      // The whole buffers are compared, not just the span, so a write before or after it shows as
      // well.
      ASSERT_EQ(a, e) << "offset " << offset << " len " << len;
    }
  }
}

// The source is a plain function without state of its own, so its words and position live here.
// Set g_fixed_pos to 0 before use; after eight draws it starts over.
uint32_t g_fixed_words[8];
size_t g_fixed_pos;
uint32_t fixed_source() { return g_fixed_words[g_fixed_pos++ % 8]; }

class WordSourceTest : public ::testing::Test {
 protected:
  // Both settings would reach into later tests, so the built-in source and the fixed word 0 are
  // put back even when a test fails.
  void TearDown() override {
    P2PUtils::setWordSource(nullptr);
    set_protocol_rand(0, 0);
  }
};

TEST_F(WordSourceTest, RandomWordsSkipProtocolIdsAndStayBelow2To31) {
  const uint32_t words[8] = {0x7d055ffd, 0x72fe72d5, 0x7b73218c, 0x599d7a25, 0xFFFFFFFF, 5, 0x7d055ffd, 0x80000000};
  std::memcpy(g_fixed_words, words, sizeof words);
  g_fixed_pos = 0;
  P2PUtils::setWordSource(fixed_source);
  // A first argument of 1 makes getProtolRand draw from the source; with 0 it returns the second
  // argument as a fixed word.
  ASSERT_EQ(set_protocol_rand(1, 0), 0);
  // The four ids are drawn and skipped; 0xFFFFFFFF reduces below the bound.
  EXPECT_EQ(P2PUtils::getProtolRand(), 0xFFFFFFFFu % 0x7FFFFFFFu);
  EXPECT_EQ(P2PUtils::getProtolRand(), 5u);
  EXPECT_EQ(P2PUtils::getProtolRand(), 0x80000000u % 0x7FFFFFFFu);
  P2PUtils::setWordSource(nullptr);
  for (int i = 0; i < 1000; ++i) {
    uint32_t r = P2PUtils::getProtolRand();
    EXPECT_LT(r, 0x80000000u);
    EXPECT_FALSE(P2PUtils::isProtocolId(r));
  }
}

TEST_F(WordSourceTest, FixedWordAndRefusalOfProtocolIds) {
  qztest::LogCapture cap;
  EXPECT_EQ(set_protocol_rand(0, 0x01020304), 0);
  EXPECT_EQ(P2PUtils::getProtolRand(), 0x01020304u);
  for (uint32_t id : {0x7d055ffdu, 0x72fe72d5u, 0x7b73218cu, 0x599d7a25u}) {
    EXPECT_EQ(set_protocol_rand(0, id), -1);
    EXPECT_EQ(P2PUtils::getProtolRand(), 0x01020304u) << "refused word leaves the old one";
  }
  EXPECT_EQ(set_protocol_rand(0, 0), 0);
  EXPECT_EQ(P2PUtils::getProtolRand(), 0u) << "0: unmasked";
}

TEST(P2PUtilsHash, AgainstPythonReference) {
  // Values from a five-line Python loop over the same bytes.
  EXPECT_EQ(P2PUtils::calHaskV("hello world", 11, 5381), 0x3551c8c1u);
  const uint8_t hi[] = {0x80, 0xff, 0x01, 0x7f};
  // The bytes count as unsigned, and each step multiplies by 33 and adds: 128, then 128 * 33 + 255
  // = 4479, then 4479 * 33 + 1 = 147808, which is 0x24160.
  EXPECT_EQ(P2PUtils::calHaskV(hi, 3, 0), 0x24160u);
  EXPECT_EQ(P2PUtils::calHaskVInt("hello world", 11), 0x49e800dcu);
  EXPECT_EQ(P2PUtils::calHaskVInt(hi, 4), 0xffb9cbdfu) << "bytes from 0x80 read as negative";
  EXPECT_EQ(P2PUtils::calHaskVInt(hi, 0), 0u);
  EXPECT_EQ(P2PUtils::calHaskVInt(hi, -3), 0u);
}

TEST(P2PUtilsCertify, InRangeAndVaried) {
  uint32_t first = P2PUtils::genCertifyCode();
  bool varied = false;
  for (int i = 0; i < 200; ++i) {
    uint32_t c = P2PUtils::genCertifyCode();
    EXPECT_GE(c, 1u);
    EXPECT_LE(c, 99999999u);
    // One value other than the first is enough, so a chance repeat does not fail the test.
    varied |= c != first;
  }
  EXPECT_TRUE(varied);
}

struct WindowCase {
  uint32_t idx, last;
  int isNew;
  int restart;  // -1: untouched
};

TEST(IndexWindow, IsNewTsTable) {
  P2PUtils::setTsIdxRange(20, 500, 50);
  // With last = 100, numbers up to 599 are new and 600 is too far ahead. 80 to 100 are late or
  // repeated and leave restart alone. 79 is more than 20 back and sets restart, but is not yet
  // new; 49 is also below 50 and so counts as the first number of a new run. A last of 0 accepts 5
  // without a restart.
  const WindowCase cases[] = {
      {105, 100, 1, -1}, {700, 100, 0, -1}, {90, 100, 0, -1}, {10, 100, 1, 1},  {60, 100, 0, 1},
      {5, 0, 1, -1},     {100, 100, 0, -1}, {599, 100, 1, -1}, {600, 100, 0, -1}, {80, 100, 0, -1},
      {79, 100, 0, 1},   {49, 100, 1, 1},
      // Near 2^32 the window ends must not wrap.
      {0xFFFFFFFFu, 0xFFFFFF00u, 1, -1}, {5, 0xFFFFFFF0u, 1, 1}, {0xFFFFFFF0u, 3, 0, -1},
  };
  for (const auto& c : cases) {
    int restart = -1;
    EXPECT_EQ(P2PUtils::isNewTs(c.idx, c.last, &restart), c.isNew) << c.idx << " after " << c.last;
    EXPECT_EQ(restart, c.restart) << c.idx << " after " << c.last;
  }
  EXPECT_EQ(P2PUtils::isNewTs(10, 100, nullptr), 1);
}

TEST(IndexWindow, IsOldTsTable) {
  P2PUtils::setTsIdxRange(20, 500, 50);
  // {idx, last, older}: "older" is never "not new": numbers far ahead of last are not older.
  const uint32_t cases[][3] = {
      {4, 5, 1},      {2, 1, 0},       {21, 1, 0},      {22, 1, 0},       {60, 1, 0},   {1000, 1, 0},
      {55, 30, 0},    {70, 49, 0},     {100, 50, 0},    {5, 5, 0},        {80, 100, 1}, {79, 100, 1},
      {50, 100, 1},   {49, 100, 0},    {3, 1000, 0},    {900, 1000, 1},   {0xFFFFFFFFu, 1, 1},
      {1, 0xFFFFFFFFu, 0}, {0x80000005u, 5, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(P2PUtils::isOldTs(c[0], c[1]), int(c[2])) << c[0] << " before " << c[1];
}

TEST(IndexWindow, IsNewDrmInitTable) {
  P2PUtils::setTsIdxRange(20, 500, 50);
  // There is no limit ahead here, so 100000 after 100 is new, and 10 after 100 is new without
  // restart being set. 60 is too far back to be merely late and not low enough to be new, so it
  // just sets restart.
  const WindowCase cases[] = {
      {5, 0, 1, 0}, {100, 100, 0, 0}, {100000, 100, 1, 0}, {90, 100, 0, 0}, {10, 100, 1, 0}, {60, 100, 0, 1},
  };
  for (const auto& c : cases) {
    // The 7 is a value the call does not produce, so each row shows that restart was written, even
    // where it is 0.
    int restart = 7;
    EXPECT_EQ(P2PUtils::isNewDrmInit(c.idx, c.last, &restart), c.isNew) << c.idx << " after " << c.last;
    EXPECT_EQ(restart, c.restart) << c.idx << " after " << c.last;
  }
}

TEST(Timeouts, DownTsTimeoutAndRate) {
  // Results stay between 2000 and 30000. In between, the second value scales the first up to a
  // point: 9 gives 3000 * 4 = 12000, not 27000.
  const uint32_t cases[][3] = {{3000, 1, 3000},  {3000, 9, 12000}, {100, 2, 2000},
                               {20000, 3, 30000}, {0, 0, 2000},     {0xFFFFFFFFu, 4, 30000}};
  for (const auto& c : cases) EXPECT_EQ(P2PUtils::getDownTsTimeout(c[0], c[1]), c[2]) << c[0] << "," << c[1];
  EXPECT_EQ(P2PUtils::getPttTsRate(0, 5000), 1u);      // s = 0
  EXPECT_EQ(P2PUtils::getPttTsRate(1000, 199), 2u);    // 199 -> 200 bytes/s
  EXPECT_EQ(P2PUtils::getPttTsRate(1000, 100), 1u);
  EXPECT_EQ(P2PUtils::getPttTsRate(1500, 300), 1u);    // 2 s -> 150
  // The second value goes up to the next hundred, is divided by the seconds, and counts in whole
  // hundreds: 301 becomes 400, over 2 s that is 200, so 2. For 300 it is 150, so 1.
  EXPECT_EQ(P2PUtils::getPttTsRate(1500, 301), 2u);    // 400 / 2
  EXPECT_EQ(P2PUtils::getRightLoopbackRange(), 500u);
}

TEST(Texts, TransmitRate) {
  EXPECT_STREQ(P2PUtils::calcTransmitRate(0, 10), "0 pps");
  EXPECT_STREQ(P2PUtils::calcTransmitRate(10, 0), "-- pps");
  EXPECT_STREQ(P2PUtils::calcTransmitRate(500, 1000), "500.000Bps");
  // 5000 in half a second is 10000 a second, and the units step by 1000, not 1024.
  EXPECT_STREQ(P2PUtils::calcTransmitRate(5000, 500), "10.000KBps") << "below one second must not divide by 0";
  EXPECT_STREQ(P2PUtils::calcTransmitRate(3000000, 1000), "3.000MBps");
}

TEST(Texts, NumberListAndHexDump) {
  const int32_t v[] = {1, -2, 300};
  EXPECT_STREQ(P2PUtils::u32toStr_unsafe(v, 3), "1,-2,300");
  EXPECT_STREQ(P2PUtils::u32toStr_unsafe(v, 0), "");
  // Each number takes 11 characters and a comma, so 255 of them need about 3,060 and the text has
  // to be cut. The bounds below let it stop up to 28 characters early, since it ends before a
  // number that might not fit.
  std::vector<int32_t> many(255, -2000000000);
  std::string s = P2PUtils::u32toStr_unsafe(many.data(), 255);
  EXPECT_LT(s.size(), 512u);
  EXPECT_GE(s.size(), 512u - 16u - 12u);
  const uint8_t b[] = {0x00, 0xAB, 0x10, 0xFF, 0x7E};
  // A space closes each group, the last one too, even though it has one byte instead of two.
  EXPECT_STREQ(P2PUtils::bytestostr_unSaft(b, 5, 2), "00ab 10ff 7e ");
  // A group size of 0 gives an empty text; using it as a divisor would crash.
  EXPECT_STREQ(P2PUtils::bytestostr_unSaft(b, 5, 0), "");
  std::vector<uint8_t> big(1000, 0x5A);
  s = P2PUtils::bytestostr_unSaft(big.data(), 1000, 4);
  EXPECT_GE(s.size(), 509u);
  EXPECT_LT(s.size(), 512u);
}

TEST(KeyAndIv, DerivedFromMaterialAndOffset) {
  // Material: SHA-256("password"); expected bytes from Python's hashlib and a plain XOR.
  const auto m = hex("5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8");
  struct { uint64_t offset; const char* iv; } cases[] = {
      {0, "73603d0d6aabbdd60000000000000000"},
      {15, "73603d0d6aabbdd60000000000000000"},
      {16, "73603d0d6aabbdd60000000000000001"},
      {0x123456789abcdef0ull, "73603d0d6aabbdd60123456789abcdef"},
  };
  for (const auto& c : cases) {
    uint8_t key[16], iv[16];
    P2PUtils::getKeyAndIv(m.data(), 32, c.offset, key, iv);
    // The key is the first half of the material XOR the second half: 5e ^ 73 = 2d, 88 ^ 60 = e8.
    EXPECT_EQ(std::vector<uint8_t>(key, key + 16), hex("2de87595b083b9a77bc10a1d90d36bff"));
    // The iv is bytes 16 to 23 of the material, then offset / 16 as a 64-bit number with its high
    // byte first. Offsets 0 and 15 lie in the same 16-byte block and share an iv; 16 begins block
    // 1.
    EXPECT_EQ(std::vector<uint8_t>(iv, iv + 16), hex(c.iv)) << c.offset;
  }
}

TEST(DataChecks, ZeroTsAndRuns) {
  const uint8_t z[4] = {0, 0, 0, 0};
  EXPECT_EQ(P2PUtils::check_zero_memory(z, 4), 1);
  EXPECT_EQ(P2PUtils::check_zero_memory(z, 0), 1);
  const uint8_t nz[3] = {0, 0, 1};
  EXPECT_EQ(P2PUtils::check_zero_memory(nz, 3), 0);

  std::vector<uint8_t> ts(376, 0xFF);
  ts[0] = 0x47;
  // A transport stream packet has 188 bytes and starts with 0x47, so this spoils the start of the
  // second of two packets.
  ts[188] = 0x00;
  EXPECT_EQ(P2PUtils::getTsFormatErrorNums(ts.data(), 376), 1u);
  // A length without a whole packet gives 0xFFFFFFFF, which must not be read as a count of errors.
  EXPECT_EQ(P2PUtils::getTsFormatErrorNums(ts.data(), 100), 0xFFFFFFFFu);
  EXPECT_EQ(P2PUtils::getTsFormatErrorNums(ts.data(), 0), 0xFFFFFFFFu);

  // end is the index just after the run: in the third row the zeros at 3 to 5 give run 3 and end
  // 6. With enough = 0 the whole input is searched. Where no zero is found, end is set to 0 and
  // does not keep its 99.
  struct { std::vector<uint8_t> d; uint32_t enough, run, end; } runs[] = {
      {{}, 0, 0, 0},
      {{1, 2, 3}, 0, 0, 0},
      {{0, 0, 1, 0, 0, 0, 1}, 0, 3, 6},
      {{1, 0, 0, 1, 0, 0}, 0, 2, 3},       // equal runs: the earliest wins
      {{1, 0, 0, 0}, 0, 3, 4},             // run reaching the end
      {{0, 0, 1, 0, 0, 0, 0}, 2, 2, 2},    // enough: stops after the first run of 2
      {{0, 1, 0, 0, 0, 1, 0, 0, 0, 0}, 3, 3, 5},
  };
  for (const auto& c : runs) {
    uint32_t end = 99;
    EXPECT_EQ(P2PUtils::getConZeroMaxNums(c.d.data(), static_cast<uint32_t>(c.d.size()), c.enough, &end), c.run);
    EXPECT_EQ(end, c.end);
  }
}

TEST(DataChecks, FirstBitAndFec) {
  // 0 to 31 are real bit positions, so 32 is left to mean that no bit is set.
  EXPECT_EQ(P2PUtils::getFirstBit(0), 32u);
  EXPECT_EQ(P2PUtils::getFirstBit(1), 0u);
  EXPECT_EQ(P2PUtils::getFirstBit(0x80000000u), 31u);
  EXPECT_EQ(P2PUtils::getFirstBit(0x00002300u), 8u);

  alignas(4) uint8_t a[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  alignas(4) uint8_t b[11] = {0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0};
  // A null block is passed over, so the result is a XOR b. The length of 11 makes two whole words
  // and a 3-byte tail.
  const uint8_t* blocks[3] = {a, nullptr, b};
  alignas(4) uint8_t out1[11], out2[11];
  P2PUtils::genSimpleFec(blocks, 11, 3, out1);
  EXPECT_EQ(P2PUtils::genSimpleFecAddr4(blocks, 11, 3, out2), 1);
  for (int i = 0; i < 11; ++i) {
    EXPECT_EQ(out1[i], a[i] ^ 0xF0);
    EXPECT_EQ(out2[i], a[i] ^ 0xF0);
  }
  // The word-wise form refuses with 0 when a block or the output is not on a 4-byte boundary, or
  // when the list is null; a caller then needs genSimpleFec, which gave the same bytes above.
  const uint8_t* unaligned[1] = {a + 1};
  EXPECT_EQ(P2PUtils::genSimpleFecAddr4(unaligned, 4, 1, out2), 0);
  EXPECT_EQ(P2PUtils::genSimpleFecAddr4(blocks, 4, 1, out2 + 1), 0);
  EXPECT_EQ(P2PUtils::genSimpleFecAddr4(nullptr, 4, 1, out2), 0);
}

int cmp_int(const void* key, const void* el) {
  int k = *static_cast<const int*>(key), e = *static_cast<const int*>(el);
  // Comparing instead of subtracting avoids overflow for values far apart. The key comes first and
  // the element second.
  return k < e ? -1 : k > e ? 1 : 0;
}

TEST(Searches, LinearAndBinary) {
  const int arr[] = {3, 8, 15, 21, 40};
  // A hit is returned as a pointer into the array, so the address that std::find gives is the
  // expected result, including for the first and last element.
  for (int key : {3, 8, 15, 21, 40}) {
    EXPECT_EQ(P2PUtils::searchInSortArray(&key, arr, cmp_int, 5, sizeof(int)), std::find(arr, arr + 5, key));
    EXPECT_EQ(P2PUtils::searchInArray(&key, arr, cmp_int, 5, sizeof(int)), std::find(arr, arr + 5, key));
  }
  // These keys fall before the first element, between two, and after the last.
  for (int key : {0, 4, 41, -100}) {
    EXPECT_EQ(P2PUtils::searchInSortArray(&key, arr, cmp_int, 5, sizeof(int)), nullptr) << key;
    EXPECT_EQ(P2PUtils::searchInArray(&key, arr, cmp_int, 5, sizeof(int)), nullptr) << key;
  }
  int key = 3;
  EXPECT_EQ(P2PUtils::searchInSortArray(&key, arr, cmp_int, 0, sizeof(int)), nullptr) << "empty array";
  EXPECT_EQ(P2PUtils::searchInSortArray(&key, arr, cmp_int, 1, sizeof(int)), arr);
}

TEST(PrintScreen, LowByteOfEnable) {
  // 0x100 is not zero, but its low byte is, so printing stays off.
  set_print_screen_log(0x100, 3);
  EXPECT_FALSE(P2PUtils::isEnablePrintScreen());
  set_print_screen_log(1, 0);
  EXPECT_TRUE(P2PUtils::isEnablePrintScreen());
  set_print_screen_log(0, 0);
}

}  // namespace

namespace {

// Stands in for a name lookup so that the table needs no network. It returns 1 when it has filled
// in the address and 0 when the name is unknown.
int fake_resolve(const char* name, qz_sock_addr& a) {
  if (std::string(name) == "tracker.example") {
    a.ip = 0x0A010203;
    return 1;
  }
  return 0;
}

struct HostCase {
  const char* text;
  uint16_t defaultPort;
  uint32_t ip;
  uint16_t port;
  bool endNull;
};

TEST(Addresses, HostToSocketAddrTable) {
  P2PUtils::setResolver(fake_resolve);
  qztest::LogCapture cap;
  // The port may be hex, as 0x50 gives 80, and text after it leaves end pointing there. A port in
  // the text is used before the default. Rows with ip 0 are refusals, and these also give port 0
  // and a null end.
  const HostCase cases[] = {
      {"1.2.3.4:8080", 0, 0x01020304, 8080, true},
      {"  1.2.3.4:0x50/x", 0, 0x01020304, 80, false},
      {"1.2.3.4", 80, 0x01020304, 80, false},  // end stays where the address stopped
      {"1.2.3.4", 0, 0, 0, true},  // a dotted address needs a port
      {"tracker.example:9000", 0, 0x0A010203, 9000, true},
      {"tracker.example", 7000, 0x0A010203, 7000, true},
      {"nowhere.invalid:1", 0, 0, 0, true},
      {"", 0, 0, 0, true},
  };
  for (const auto& c : cases) {
    // Starting from a pointer that is not null shows that a null afterwards was written by the
    // call.
    const char* end = "untouched";
    qz_sock_addr a = P2PUtils::hostToSocketAddr(c.text, ':', &end, c.defaultPort);
    EXPECT_EQ(a.ip, c.ip) << c.text;
    EXPECT_EQ(a.port, c.port) << c.text;
    EXPECT_EQ(end == nullptr, c.endNull) << c.text;
  }
  EXPECT_TRUE(cap.contains("fail to parse domain:nowhere.invalid"));
  // A host part of 64 characters or more is refused, not cut.
  std::string longName(64, 'a');
  qz_sock_addr a = P2PUtils::hostToSocketAddr((longName + ":80").c_str(), ':', nullptr, 0);
  EXPECT_EQ(a.ip, 0u);
  EXPECT_EQ(a.port, 0);
  a = P2PUtils::hostToSocketAddr(nullptr, ':', nullptr, 80);
  // A null text gives an all-zero address; the default port of 80 is not filled in.
  EXPECT_EQ(a.port, 0);
  P2PUtils::setResolver(nullptr);
}

TEST(Addresses, TextsAndSearch) {
  qz_sock_addr addrs[7];
  for (int i = 0; i < 7; ++i) addrs[i] = qz_sock_addr{2, static_cast<uint16_t>(1000 + i), 0x7F000001u + i};
  // The list stops after five of the seven addresses. The ip is in host order here, so 0x7F000001
  // prints as 127.0.0.1.
  EXPECT_STREQ(P2PUtils::addrsToHosts_unSafe(addrs, 7, false),
               "127.0.0.1:1000,127.0.0.2:1001,127.0.0.3:1002,127.0.0.4:1003,127.0.0.5:1004");
  qz_sock_addr zeros[3] = {};
  EXPECT_STREQ(P2PUtils::addrsToHosts_unSafe(zeros, 3, true), "");
  qztest::LogCapture cap;
  EXPECT_EQ(P2PUtils::addrsToHosts_unSafe(nullptr, 3, true), nullptr);
  EXPECT_TRUE(cap.contains("addrsToHosts,addrs is null"));
  char buf[22];
  EXPECT_EQ(P2PUtils::socketAddrToHost(nullptr, buf), nullptr);
  EXPECT_TRUE(cap.contains("socketAddrToHost,addr is null"));
  qz_sock_addr far{2, 65535, 0xFFFFFFFF};
  EXPECT_STREQ(P2PUtils::socketAddrToHost(&far, buf), "255.255.255.255:65535");
  int freeIdx = 9;
  qz_sock_addr list[4] = {addrs[0], addrs[1], {}, addrs[3]};
  EXPECT_EQ(P2PUtils::find_addrs(list, addrs[1], 4, &freeIdx), 1);
  EXPECT_EQ(freeIdx, -1);
  EXPECT_EQ(P2PUtils::find_addrs(list, addrs[3], 4, &freeIdx), -1) << "the search stops at the first free entry";
  EXPECT_EQ(freeIdx, 2);
  char text[] = "abcdef";
  // The string carries its length and has no NUL after the third character, so the conversion has
  // to end the text itself.
  qz_str_t s{text, 3};
  EXPECT_STREQ(P2PUtils::qzStrToAnsiStr_unSafe(&s), "abc");
}

TEST(IndexWindow, SettingText) {
  P2PUtils::setTsIdxRange(20, 500, 50);
  // The rows build on each other: a refused text leaves the values of the last accepted one, so
  // their order matters. An empty third field, as in the fifth row, sets restart to 50, while a
  // missing one refuses the text.
  const struct { const char* text; uint32_t back, ahead, restart; } cases[] = {
      {"30,600,40", 30, 600, 40}, {"4,600,40", 30, 600, 40}, {"30,600", 30, 600, 40},
      {"10,10001,40", 30, 600, 40}, {"0x10,100,", 16, 100, 50}, {"7,8,2", 16, 100, 50},
  };
  for (const auto& c : cases) {
    set_tsidxrange_param(c.text);
    uint32_t b, a, r;
    P2PUtils::getTsIdxRange(&b, &a, &r);
    EXPECT_EQ(b, c.back) << c.text;
    EXPECT_EQ(a, c.ahead) << c.text;
    EXPECT_EQ(r, c.restart) << c.text;
  }
  P2PUtils::setTsIdxRange(20, 500, 50);
}

TEST(Digests, Sha1AndBase64AgainstPython) {
  uint8_t d[20];
  P2PUtils::calculateSha1Hash("abc", 3, d);
  EXPECT_EQ(std::vector<uint8_t>(d, d + 20), hex("a9993e364706816aba3e25717850c26c9cd0d89d"));
  char buf[32];
  EXPECT_STREQ(P2PUtils::base64_encode(reinterpret_cast<const uint8_t*>("hello"), 5, buf), "aGVsbG8=");
  const uint8_t fb[3] = {0xfb, 0xef, 0xbe};
  // fb ef be splits into four groups of 111110, each 62, the plus sign. fb alone gives 62 and then
  // 11 filled up to 110000, or 48, which is w.
  EXPECT_STREQ(P2PUtils::base64_encode(fb, 3, buf), "++++");
  EXPECT_STREQ(P2PUtils::base64_encode(fb, 1, buf), "+w==");
  uint8_t out[16];
  // A length of -1 makes the decoder read up to the NUL.
  EXPECT_EQ(P2PUtils::base64_decode("aGVsbG8=", out, -1), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 5), "hello");
  // The stated room always holds the encoding and its NUL.
  std::vector<uint8_t> data(12, 0x41);
  for (uint32_t n = 1; n <= 12; ++n) {
    std::vector<char> room(P2PUtils::base64_calc_len(n, true), '#');
    P2PUtils::base64_encode(data.data(), n, room.data());
    // The room must match exactly, not just suffice: 1 to 3 bytes need 5 characters with the NUL,
    // 4 bytes need 9.
    EXPECT_EQ(std::strlen(room.data()) + 1, room.size()) << n;
  }
  char url[] = "+/8=";
  // The replacement works in place and drops the padding, so the text can get shorter. Restoring
  // fills up with equals signs to a multiple of four, here from 3 to 4, and returns that length.
  P2PUtils::base64_safe_replace(url);
  EXPECT_STREQ(url, "-_8");
  char back[16];
  EXPECT_EQ(P2PUtils::base64_safe_restore("-_8", back), 4u);
  EXPECT_STREQ(back, "+/8=");
  EXPECT_EQ(P2PUtils::base64_safe_restore("", back), 0u);
}

}  // namespace
