/*
 * Checks a big-endian reader that keeps a position and a sticky failure flag. A read that doesn't
 * fit reports false or null, zeroes its output, leaves the position where it was and sets the
 * flag, after which even a fitting read fails. Two tables cover inputs that are too short and
 * length prefixes that claim more than is left, and the other tests cover the exact end, seeking
 * and null data.
 */
#include "runtime/byte_reader.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(ByteReader, ReadsBigEndianInOrder) {
  const uint8_t d[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
  qz_byte_reader r(d, sizeof d);
  EXPECT_EQ(r.u8(), 0x01);
  EXPECT_EQ(r.u16(), 0x0203);
  EXPECT_EQ(r.u32(), 0x04050607u);
  EXPECT_EQ(r.u64(), 0x08090A0B0C0D0E0Full);
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.at_end());
}

struct ShortCase {
  const char* what;
  size_t size;
  int kind;  // 0 u8, 1 u16, 2 u32, 3 u64, 4 bytes(5), 5 skip(5), 6 view(5)
};

TEST(ByteReader, RefusesEveryReadPastTheEndAndStaysFailed) {
  // Each input is one byte shorter than its read needs, so a check that is off by one would let it
  // pass.
  const ShortCase cases[] = {{"u8 of 0", 0, 0},   {"u16 of 1", 1, 1},  {"u32 of 3", 3, 2},  {"u64 of 7", 7, 3},
                             {"bytes of 4", 4, 4}, {"skip of 4", 4, 5}, {"view of 4", 4, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> d(c.size, 0xAB);
    qz_byte_reader r(d.data(), d.size());
    // Outputs start non-zero here and in the cases below, so a 0 afterwards proves that the failed
    // read wrote it.
    uint8_t out[5] = {1, 1, 1, 1, 1};
    bool got = true;
    switch (c.kind) {
      case 0: { uint8_t v = 9; got = r.u8(v); EXPECT_EQ(v, 0); break; }
      case 1: { uint16_t v = 9; got = r.u16(v); EXPECT_EQ(v, 0); break; }
      case 2: { uint32_t v = 9; got = r.u32(v); EXPECT_EQ(v, 0u); break; }
      case 3: { uint64_t v = 9; got = r.u64(v); EXPECT_EQ(v, 0u); break; }
      case 4: got = r.bytes(out, 5); EXPECT_EQ(out[0], 0); EXPECT_EQ(out[4], 0); break;
      case 5: got = r.skip(5); break;
      case 6: got = r.view(5) != nullptr; break;
    }
    EXPECT_FALSE(got);
    EXPECT_TRUE(r.failed());
    EXPECT_EQ(r.pos(), 0u);
    // Sticky: even a read that would fit now fails.
    EXPECT_FALSE(r.has(0));
    uint8_t v = 9;
    EXPECT_FALSE(r.u8(v));
    EXPECT_EQ(v, 0);
  }
}

TEST(ByteReader, ExactEndIsFineOnePastIsNot) {
  const uint8_t d[4] = {0, 0, 0, 1};
  qz_byte_reader r(d, 4);
  EXPECT_TRUE(r.has(4));
  EXPECT_FALSE(r.has(5));
  EXPECT_EQ(r.u32(), 1u);
  EXPECT_TRUE(r.at_end());
  // Reads of length zero succeed even at the end, and view then still returns a non-null pointer,
  // so callers can tell an empty field from a failure.
  EXPECT_TRUE(r.skip(0));
  EXPECT_NE(r.view(0), nullptr);
  EXPECT_TRUE(r.ok());
  EXPECT_FALSE(r.skip(1));
  EXPECT_TRUE(r.failed());
}

// width is the size of the length prefix in bits, so the payload starts at byte width / 8. len is
// the length expected back, 0 for a refused field.
struct BlobCase {
  const char* what;
  std::vector<uint8_t> data;
  int width;
  bool ok;
  uint32_t len;
};

TEST(ByteReader, LengthPrefixedFieldsAreCheckedAgainstWhatRemains) {
  // The length has to be compared with the bytes that remain. 0xFFFFFFFF plus the 4 prefix bytes
  // wraps to 3 in 32 bits, which is below the input's 7 bytes, so a check by 32-bit addition would
  // accept it.
  const BlobCase cases[] = {
      {"blob8 fits", {3, 'a', 'b', 'c'}, 8, true, 3},
      {"blob8 one short", {4, 'a', 'b', 'c'}, 8, false, 0},
      {"blob8 empty", {0}, 8, true, 0},
      {"blob8 no prefix", {}, 8, false, 0},
      {"blob16 fits", {0, 2, 'x', 'y', 'z'}, 16, true, 2},
      {"blob16 huge", {0xFF, 0xFF, 'x'}, 16, false, 0},
      {"blob16 cut prefix", {0}, 16, false, 0},
      {"blob32 fits", {0, 0, 0, 1, 'q'}, 32, true, 1},
      {"blob32 0xFFFFFFF0", {0xFF, 0xFF, 0xFF, 0xF0, 1, 2, 3}, 32, false, 0},
      {"blob32 0xFFFFFFFF", {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3}, 32, false, 0},
      {"blob32 0x80000000", {0x80, 0, 0, 0, 1}, 32, false, 0},
      {"blob32 cut prefix", {0, 0, 1}, 32, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qz_byte_reader r(c.data.data(), c.data.size());
    uint32_t len = 12345;
    const uint8_t* p = c.width == 8 ? r.blob8(len) : c.width == 16 ? r.blob16(len) : r.blob32(len);
    EXPECT_EQ(p != nullptr, c.ok);
    EXPECT_EQ(r.ok(), c.ok);
    EXPECT_EQ(len, c.len);
    if (c.ok) {
      EXPECT_EQ(p, c.data.data() + c.width / 8);
      EXPECT_EQ(r.pos(), c.width / 8 + c.len);
    }
  }
}

TEST(ByteReader, SeekWithinRangeOnly) {
  const uint8_t d[6] = {1, 2, 3, 4, 5, 6};
  qz_byte_reader r(d, 6);
  EXPECT_TRUE(r.seek(4));
  EXPECT_EQ(r.u16(), 0x0506);
  // The end itself is a valid place to seek to, and going back is allowed while the reader has not
  // failed. One past the end fails and sets the flag.
  EXPECT_TRUE(r.seek(6));
  EXPECT_TRUE(r.seek(0));
  EXPECT_EQ(r.u8(), 1);
  EXPECT_FALSE(r.seek(7));
  EXPECT_TRUE(r.failed());
}

TEST(ByteReader, NullRangeIsEmpty) {
  // The given size of 100 is dropped for a null pointer, so the first real read fails instead of
  // touching memory.
  qz_byte_reader r(nullptr, 100);
  EXPECT_EQ(r.size(), 0u);
  EXPECT_TRUE(r.skip(0));
  uint8_t v = 9;
  EXPECT_FALSE(r.u8(v));
  EXPECT_EQ(v, 0);
  EXPECT_TRUE(r.failed());
}

}  // namespace
