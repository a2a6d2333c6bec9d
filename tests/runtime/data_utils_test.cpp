/*
 * Exercises the byte and text helpers (hex, MAC addresses, 64-bit byte order, bounded comparison,
 * random text) and the allocators for raw blocks and message nodes. The tests don't depend on each
 * other. The last two share one layout: a raw block carries a tag 36 bytes before its data, and a
 * raw message node keeps the same kind of header before its payload, so isRawMem accepts both.
 */
#include "runtime/data_utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "runtime/alloc.h"
#include "runtime/qz_os.h"

namespace {

TEST(DataUtils, HexBothWays) {
  const uint8_t bytes[] = {0x0A, 0xFF};
  char buf[16];
  EXPECT_STREQ(CDataUtils::bytesToHexString(bytes, 2, buf, false), "0aff");
  EXPECT_STREQ(CDataUtils::bytesToHexString(bytes, 2, buf, true), "0AFF");
  EXPECT_STREQ(CDataUtils::bytesToHexString(bytes, 0, buf, true), "");

  struct Case {
    const char* text;
    int room;
    std::string bytes;  // as hex
    long stop;
  } cases[] = {
      {"abc", 4, "ab", 3},
      {"0123456789", 2, "0123", 4},
      {"DEADbeef", 8, "deadbeef", 8},
      {"12zz", 8, "12", 2},
      {"", 8, "", 0},
      {"1g", 8, "", 1},  // the lone digit is read, not stored
  };
  for (const auto& c : cases) {
    uint8_t out[16] = {};
    int len = c.room;
    // len goes in as the room in bytes and comes out as the bytes stored; the returned pointer is
    // where reading stopped. With room 2, "0123456789" stores 01 23 and stops at offset 4.
    const char* stop = CDataUtils::hexStringToBytes(c.text, out, len);
    char hex[40];
    EXPECT_EQ(std::string(CDataUtils::bytesToHexString(out, len, hex, false)), c.bytes) << c.text;
    EXPECT_EQ(stop - c.text, c.stop) << c.text;
  }
  uint8_t out[4] = {};
  CDataUtils::hexStringToBytes("a1b2c3d4e5", out, sizeof(out));
  EXPECT_EQ(out[3], 0xd4);

  EXPECT_EQ(CDataUtils::hexStringToLong("0x1F"), 31);
  EXPECT_EQ(CDataUtils::hexStringToLong("-ff"), -255);
  EXPECT_EQ(CDataUtils::hexStringToLong(""), 0);
  // The magnitude 0x8000000000000000 doesn't fit a positive int64_t, so this checks the one value
  // whose sign can't be applied by plain signed negation.
  EXPECT_EQ(CDataUtils::hexStringToLong("-8000000000000000"), INT64_MIN);
  EXPECT_EQ(CDataUtils::hexStringToLong("7fffffffffffffff"), INT64_MAX);
  EXPECT_EQ(CDataUtils::hexStringToLong(nullptr), 0);
}

TEST(DataUtils, MacAndByteOrder) {
  uint8_t mac[6];
  // Leading spaces are skipped and both separators may be mixed. The first pair becomes the
  // highest byte of the returned number and mac[0].
  EXPECT_EQ(CDataUtils::macToBytes("  00:1A:2b-3C:4d:FF", mac), 0x001A2B3C4DFFull);
  EXPECT_EQ(mac[0], 0x00);
  EXPECT_EQ(mac[5], 0xFF);

  uint64_t v = 0x0102030405060708ull;
  uint64_t n = CDataUtils::llhtonll(v);
  uint8_t b[8];
  std::memcpy(b, &n, 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(b[i], i + 1);
  EXPECT_EQ(CDataUtils::llntohll(n), v);
}

TEST(DataUtils, CompareArray) {
  const uint8_t a[] = "0123456789";
  const uint8_t b[] = "xx2345";
  // A limit of 0 means unbounded; otherwise position plus n may reach the limit but not pass it.
  // In the fifth row the bytes match, yet 2 + 4 = 6 exceeds bLimit 5. A count of 0 or less
  // compares equal, even from position 5 with limit 1.
  struct Case {
    int aPos, bPos, n, aLimit, bLimit;
    bool expect;
  } cases[] = {
      {2, 2, 4, 0, 0, true},  {2, 2, 4, 6, 6, true},  {2, 2, 5, 0, 0, false},
      {8, 0, 4, 10, 0, false}, {2, 2, 4, 0, 5, false}, {0, 0, 0, 1, 1, true},
      {5, 0, -1, 1, 1, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CDataUtils::compareArray(a, c.aPos, b, c.bPos, c.n, c.aLimit, c.bLimit), c.expect)
        << c.aPos << "," << c.bPos << "," << c.n;
}

TEST(DataUtils, RandomIdentityTexts) {
  char buf[37];
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::memset(buf, 0, sizeof(buf));
    CDataUtils::genRandString(buf, 36);
    ASSERT_EQ(std::strlen(buf), 36u);
    for (int k = 0; k < 36; ++k) EXPECT_TRUE(std::strchr("0123456789ABCDEF", buf[k])) << buf;
    seen.insert(buf);
  }
  EXPECT_EQ(seen.size(), 50u);  // 144 random bits each: no repeats
  buf[5] = '#';
  CDataUtils::genRandHexString(buf, 5);
  EXPECT_EQ(buf[5], '#');  // no terminator written
}

TEST(DataUtils, RawMemory) {
  void* p = CDataUtils::allocRawMem(100);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(CDataUtils::isRawMem(p));
  const uint8_t tag[] = {0x74, 0x20, 0xE9, 0xFB, 0xF9, 0x42, 0xA1, 0xD4};
  EXPECT_EQ(std::memcmp(static_cast<uint8_t*>(p) - 36, tag, 8), 0);
  EXPECT_TRUE(CDataUtils::FreeRawMem(p));
  EXPECT_EQ(CDataUtils::allocRawMem(1472), nullptr);
  // 1471 is the largest size granted; one byte more gives null.
  p = CDataUtils::allocRawMem(1471);
  EXPECT_NE(p, nullptr);
  CDataUtils::FreeRawMem(p);
  uint8_t plain[64] = {};
  // The offset of 40 keeps the 36 bytes before the pointer inside the array, where the tag is
  // looked for.
  EXPECT_FALSE(CDataUtils::isRawMem(plain + 40));
  EXPECT_FALSE(CDataUtils::FreeRawMem(plain + 40));
}

TEST(DataUtils, MessageQueueNodes) {
  qz_sock_addr addr{2, 41000, 0x0A000001u};
  const char payload[] = "datagram";
  qz_msg_que_node* n = CDataUtils::allocMsgQueNode(payload, 8, addr);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->dataLen, 8);
  EXPECT_EQ(n->rawLen, 0);
  EXPECT_EQ(n->port, 41000);
  EXPECT_EQ(n->ip, 0x0A000001u);
  EXPECT_EQ(n->prev, nullptr);
  EXPECT_EQ(std::memcmp(n->data(), payload, 8), 0);
  free_ex(n);
  n = CDataUtils::allocRawMsgQueNode(payload, 8, addr);
  ASSERT_NE(n, nullptr);
  // The header length is kept in rawLen, and data() points behind that header. Releasing the node
  // with free_ex is enough; the payload isn't passed to FreeRawMem.
  EXPECT_EQ(n->rawLen, 36);
  EXPECT_TRUE(CDataUtils::isRawMem(n->data()));
  EXPECT_EQ(std::memcmp(n->data(), payload, 8), 0);
  free_ex(n);
  n = CDataUtils::allocMsgQueNode(nullptr, 4, addr);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->data()[3], 0);
  free_ex(n);
  EXPECT_EQ(CDataUtils::allocMsgQueNode(payload, 70000, addr), nullptr);
}

}  // namespace
