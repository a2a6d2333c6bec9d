/*
 * Checks the token record's time limits, its refusal codes and the whole token check under a wall
 * clock the tests set. The fixture installs the clock source for each test and removes it
 * afterwards. The time lives in one global, so a test that moves it must put it back.
 */
#include "p2p/token2_utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/byte_order.h"
#include "runtime/qz_time.h"

namespace {

uint64_t g_now_s = 1766361600;
uint64_t fixed_wall_us() { return g_now_s * 1000000ull; }

class Token2 : public ::testing::Test {
 protected:
  void SetUp() override { qz_set_wall_clock_source(fixed_wall_us); }
  void TearDown() override { qz_set_wall_clock_source(nullptr); }
};

TEST_F(Token2, GetVNeedsTwentyBytes) {
  uint8_t in[21] = {0};
  Token2Data rec;
  std::memset(&rec, 0xAB, sizeof rec);
  // The length must be exactly 20, so 21 is refused too. The 0xAB fill shows whether a refused
  // call wrote to the record.
  for (int len : {19, 21, 0, -1}) {
    EXPECT_EQ(Token2Utils::getV(in, len, &rec), -1) << len;
    EXPECT_EQ(rec.marker, 0xABABABABu) << "record untouched";
  }
  EXPECT_EQ(Token2Utils::getV(nullptr, 20, &rec), -1);
  EXPECT_EQ(Token2Utils::getV(in, 20, &rec), 0);
  EXPECT_EQ(rec.zero[0] | rec.zero[7], 0);
}

TEST_F(Token2, FreshRecordPassesAndItsLimitIsAhead) {
  uint8_t in[20] = {0};
  Token2Data rec;
  ASSERT_EQ(Token2Utils::getV(in, 20, &rec), 0);
  EXPECT_EQ(Token2Utils::checkTokenCause(rec), 0);
  EXPECT_GT(Token2Utils::getLimit(rec), g_now_s);
  EXPECT_EQ(Token2Utils::getLimit(rec) - g_now_s, 7200u);
}

TEST_F(Token2, CausesOfRefusal) {
  uint8_t in[20] = {0};
  Token2Data rec;
  ASSERT_EQ(Token2Utils::getV(in, 20, &rec), 0);
  Token2Data bad = rec;
  bad.marker ^= 1;
  EXPECT_EQ(Token2Utils::checkTokenCause(bad), -3);
  // The marker is still flipped here, so both faults are present and -3 shows which is tested
  // first.
  bad.expiry = 0;
  EXPECT_EQ(Token2Utils::checkTokenCause(bad), -3) << "the marker is checked first, whatever the times";
  bad = rec;
  bad.expiry -= 1;
  EXPECT_EQ(Token2Utils::checkTokenCause(bad), -4);
  bad = rec;
  bad.issue += 1;
  EXPECT_EQ(Token2Utils::checkTokenCause(bad), -5);
  // A record made earlier expires as the clock moves on.
  g_now_s += 10;
  EXPECT_EQ(Token2Utils::checkTokenCause(rec), -4);
  // Put back because the next tests read the same global.
  g_now_s -= 10;
}

// A stand-in for the host's RSA bridge: the block's first 20 bytes, or a failure.
int fake_decipher(const uint8_t* block, uint32_t len, uint8_t* out, uint32_t room, void* ctx) {
  // ctx carries the length to report, or a negative value for failure. The 20 bytes are copied
  // even for 19, so that case differs in the returned length alone.
  int want = *static_cast<int*>(ctx);
  if (want < 0 || len < 20 || room < 128) return -1;
  std::memcpy(out, block, 20);
  return want;
}

TEST_F(Token2, WholeCheck) {
  std::vector<uint8_t> tok(132, 0);
  // Bytes 0 to 3 hold the check word; the fake deciphers bytes 4 to 23 by copying them.
  for (int i = 0; i < 20; ++i) tok[4 + i] = static_cast<uint8_t>(0x70 + i);
  qz::store_be32(tok.data(), 0xd030ebfe);  // check word from Python over those 20 bytes, read as signed
  int n = 20;
  uint64_t limit = 0;
  EXPECT_EQ(Token2Utils::verify(tok.data(), 132, fake_decipher, &n, &limit), Token2Utils::TOKEN_OK);
  EXPECT_EQ(limit, g_now_s + 7200);
  EXPECT_EQ(Token2Utils::verify(tok.data(), 131, fake_decipher, &n, nullptr), Token2Utils::TOKEN_SHORT);
  n = 19;
  EXPECT_EQ(Token2Utils::verify(tok.data(), 132, fake_decipher, &n, nullptr), Token2Utils::TOKEN_DECIPHER);
  n = -1;
  EXPECT_EQ(Token2Utils::verify(tok.data(), 132, fake_decipher, &n, nullptr), Token2Utils::TOKEN_DECIPHER);
  n = 20;
  // This is deciphered byte 6: 0x76 becomes 0xF6 while the check word stays as it was.
  tok[10] ^= 0x80;
  EXPECT_EQ(Token2Utils::verify(tok.data(), 132, fake_decipher, &n, nullptr), Token2Utils::TOKEN_CHECKWORD);
}

}  // namespace
