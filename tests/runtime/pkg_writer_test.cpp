/*
 * Checks a writer that packs byte fields, each behind an optional big-endian length prefix, and
 * fixed-width integers into a caller's buffer, plus the reader for such prefixes. The writer
 * carries its length and error flag from call to call: a field that does not fit, or whose length
 * its prefix cannot hold, raises the flag and leaves the length alone, and later writes are then
 * ignored. Several buffers are prefilled with marker bytes so that stray writes show.
 */
#include "runtime/pkg_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

std::vector<uint8_t> bytes_of(const qz_pkg_writer& w) { return std::vector<uint8_t>(w.buffer, w.buffer + w.length); }

TEST(PkgWriter, CapacityTenFillsExactlyThenRefusesOnePastFull) {
  uint8_t buf[16];
  std::memset(buf, 0xAA, sizeof buf);
  // The array is larger than the capacity given here, so a write past 10 lands in memory the test
  // owns and changes a 0xAA marker.
  qz_pkg_writer w(buf, 10);
  const uint8_t six[6] = {1, 2, 3, 4, 5, 6};
  w << bytestream(4, 6, six);
  EXPECT_EQ(w.length, 10u);
  EXPECT_EQ(w.error, 0);
  EXPECT_EQ(bytes_of(w), (std::vector<uint8_t>{0, 0, 0, 6, 1, 2, 3, 4, 5, 6}));
  // Exactly full: an empty field without prefix still fits.
  w << bytestream(0, 0, nullptr);
  EXPECT_EQ(w.error, 0);
  EXPECT_EQ(w.length, 10u);
  EXPECT_EQ(w.result(), 10u);
  // One past full: a 1-byte prefix does not fit.
  w << bytestream(1, 0, nullptr);
  EXPECT_EQ(w.error, 1);
  EXPECT_EQ(w.length, 10u);
  EXPECT_EQ(w.result(), 0u);
  EXPECT_EQ(buf[10], 0xAA) << "nothing written past the capacity";
}

TEST(PkgWriter, ErrorIsStickyAndLaterFittingFieldsWriteNothing) {
  uint8_t buf[8] = {0};
  qz_pkg_writer w(buf, 8);
  w.put_u32(0x01020304);
  const uint8_t five[5] = {9, 9, 9, 9, 9};
  w << bytestream(0, 5, five);  // 4 + 5 > 8
  EXPECT_EQ(w.error, 1);
  w << bytestream(0, 1, five);  // would fit, but the flag holds
  w.put_u8(7).put_u16(7).put_u32(7).put_u64(7);
  EXPECT_EQ(w.length, 4u);
  EXPECT_EQ(buf[4], 0);
}

struct PrefixCase {
  uint32_t width;
  uint32_t n;
  bool ok;
  std::vector<uint8_t> prefix;
};

TEST(PkgWriter, PrefixWidthsAndRanges) {
  const PrefixCase cases[] = {
      {0, 3, true, {}},
      {1, 3, true, {0x03}},
      {1, 255, true, {0xFF}},
      {1, 256, false, {}},  // would truncate the prefix to 0
      {1, 300, false, {}},  // would write 44 and misframe every later field
      {2, 300, true, {0x01, 0x2C}},
      {2, 65535, true, {0xFF, 0xFF}},
      {2, 65536, false, {}},
      {4, 70000, true, {0x00, 0x01, 0x11, 0x70}},
      {3, 1, false, {}},
      {8, 1, false, {}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> data(c.n, 0x5A);
    // With eight spare bytes every width tried has room, so a refusal comes from the width or
    // range and not from space: width 8 with n 1 needs 9 bytes and has 9.
    std::vector<uint8_t> buf(c.n + 8, 0xEE);
    qz_pkg_writer w(buf.data(), static_cast<uint32_t>(buf.size()));
    w << bytestream(c.width, c.n, data.data());
    SCOPED_TRACE(testing::Message() << "width " << c.width << " n " << c.n);
    EXPECT_EQ(w.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(w.length, 0u);
      EXPECT_EQ(buf[0], 0xEE);
      continue;
    }
    ASSERT_EQ(w.length, c.prefix.size() + c.n);
    EXPECT_TRUE(std::equal(c.prefix.begin(), c.prefix.end(), buf.begin()));
    EXPECT_EQ(buf[c.prefix.size()], c.n ? 0x5A : 0xEE);
    EXPECT_EQ(buf[c.prefix.size() + c.n], 0xEE);
  }
}

TEST(PkgWriter, NullDataWritesZeros) {
  uint8_t buf[8];
  std::memset(buf, 0xFF, sizeof buf);
  qz_pkg_writer w(buf, 8);
  w << bytestream(2, 3, nullptr);
  EXPECT_EQ(bytes_of(w), (std::vector<uint8_t>{0x00, 0x03, 0, 0, 0}));
  EXPECT_EQ(buf[5], 0xFF);
}

TEST(PkgWriter, HugeLengthsCannotWrapTheFitCheck) {
  uint8_t buf[16] = {0};
  // Added in 32 bits, 4 + 0xFFFFFFFC is 0, which a check by plain sum would take as fitting.
  for (uint32_t n : {0xFFFFFFFFu, 0xFFFFFFFCu, 0xFFFFFFF0u, 0x80000000u}) {
    for (uint32_t width : {0u, 4u}) {
      qz_pkg_writer w(buf, 16);
      w.put_u32(1);
      w << bytestream(width, n, buf);
      EXPECT_EQ(w.error, 1) << n;
      EXPECT_EQ(w.length, 4u);
    }
  }
}

TEST(PkgWriter, FixedWidthIntegersAreBigEndianAndBounded) {
  uint8_t buf[15] = {0};
  qz_pkg_writer w(buf, 15);
  w.put_u8(0x11).put_u16(0x2233).put_u32(0x44556677).put_u64(0x8899AABBCCDDEEFFull);
  EXPECT_EQ(w.error, 0);
  EXPECT_EQ(bytes_of(w), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB,
                                               0xCC, 0xDD, 0xEE, 0xFF}));
  w.put_u8(0);
  EXPECT_EQ(w.error, 1);
  uint8_t small[7];
  qz_pkg_writer w2(small, 7);
  // An integer is refused whole: 8 bytes do not fit in 7, and the length stays 0 instead of
  // counting a partial write.
  w2.put_u64(1);
  EXPECT_EQ(w2.error, 1);
  EXPECT_EQ(w2.length, 0u);
}

TEST(PkgReader, PrefixReaders) {
  const uint8_t data[] = {0x01, 0x02, 0x03, 0x04, 0x00};
  uint32_t v = 0;
  EXPECT_EQ(qz_pkg_reader::read_strs(data, 1, &v), data + 1);
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(qz_pkg_reader::read_strs(data, 2, &v), data + 2);
  EXPECT_EQ(v, 0x0102u);
  EXPECT_EQ(qz_pkg_reader::read_strs(data, 4, &v), data + 4);
  EXPECT_EQ(v, 0x01020304u);
  // Width 0 means no prefix: the length is measured from the string itself and the pointer does
  // not advance.
  EXPECT_EQ(qz_pkg_reader::read_strs(data, 0, &v), data);
  EXPECT_EQ(v, 5u);  // four characters and the terminator
  EXPECT_EQ(qz_pkg_reader::read_strs(data, 3, &v), nullptr);
  v = 77;
  // read_bytes does not measure a string, so width 0 fails here and must leave the 77 in place.
  EXPECT_EQ(qz_pkg_reader::read_bytes(data, 0, v), nullptr);
  EXPECT_EQ(v, 77u);
  EXPECT_EQ(qz_pkg_reader::read_bytes(data, 2, v), data + 2);
  EXPECT_EQ(v, 0x0102u);
}

}  // namespace
