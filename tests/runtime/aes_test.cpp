#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/aes.h"
#include "runtime/builtin_keys.h"
#include "runtime/qz_aes.h"
#include "tests/runtime/support/fixture_file.h"

namespace {

using qztest::to_hex;
using qztest::unhex;

std::string hex(const std::vector<uint8_t>& v) { return to_hex(v.data(), v.size()); }

// FIPS-197 Appendix C.1.
TEST(Aes, Fips197ExampleBlock) {
  auto key = unhex("000102030405060708090a0b0c0d0e0f");
  auto block = unhex("00112233445566778899aabbccddeeff");
  AES_ctx ctx;
  AES_init_ctx(&ctx, key.data());
  AES_ECB_encrypt(&ctx, block.data());
  EXPECT_EQ(hex(block), "69c4e0d86a7b0430d8cdb78070b4c55a");
  AES_ECB_decrypt(&ctx, block.data());
  EXPECT_EQ(hex(block), "00112233445566778899aabbccddeeff");
}

// FIPS-197 Appendix A.1: the last round key of the expansion.
TEST(Aes, Fips197KeyExpansion) {
  auto key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
  AES_ctx ctx;
  AES_init_ctx(&ctx, key.data());
  EXPECT_EQ(to_hex(ctx.roundKeys, 16), "2b7e151628aed2a6abf7158809cf4f3c");
  EXPECT_EQ(to_hex(ctx.roundKeys + 16, 16), "a0fafe1788542cb123a339392a6c7605");
  EXPECT_EQ(to_hex(ctx.roundKeys + 160, 16), "d014f9a8c9ee2589e13f0cc8b6630ca6");
}

const char* kSpKey = "2b7e151628aed2a6abf7158809cf4f3c";
const char* kSpPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

// SP 800-38A F.1.1 and F.1.2.
TEST(Aes, Sp80038aEcb) {
  const char* cipher =
      "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
      "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4";
  auto key = unhex(kSpKey);
  auto buf = unhex(kSpPlain);
  AES_ctx ctx;
  AES_init_ctx(&ctx, key.data());
  for (size_t off = 0; off < buf.size(); off += 16) AES_ECB_encrypt(&ctx, buf.data() + off);
  EXPECT_EQ(hex(buf), cipher);
  for (size_t off = 0; off < buf.size(); off += 16) AES_ECB_decrypt(&ctx, buf.data() + off);
  EXPECT_EQ(hex(buf), kSpPlain);
}

// SP 800-38A F.2.1 and F.2.2, as one call and as calls that continue the chain through iv.
TEST(Aes, Sp80038aCbcAndChainContinuation) {
  const std::string cipher =
      "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
      "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7";
  auto key = unhex(kSpKey);
  auto iv = unhex("000102030405060708090a0b0c0d0e0f");
  for (size_t split : {64u, 32u, 16u}) {
    auto buf = unhex(kSpPlain);
    AES_ctx ctx;
    AES_init_ctx_iv(&ctx, key.data(), iv.data());
    for (size_t off = 0; off < buf.size(); off += split)
      AES_CBC_encrypt_buffer(&ctx, buf.data() + off, static_cast<uint32_t>(split));
    EXPECT_EQ(hex(buf), cipher) << "split " << split;
    EXPECT_EQ(to_hex(ctx.iv, 16), cipher.substr(96)) << "iv holds the last cipher block";
    AES_ctx_set_iv(&ctx, iv.data());
    for (size_t off = 0; off < buf.size(); off += split)
      AES_CBC_decrypt_buffer(&ctx, buf.data() + off, static_cast<uint32_t>(split));
    EXPECT_EQ(hex(buf), kSpPlain) << "split " << split;
    EXPECT_EQ(to_hex(ctx.iv, 16), cipher.substr(96));
  }
}

const char* kCtrIv = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
const char* kCtrCipher =
    "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
    "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee";

// SP 800-38A F.5.1 and F.5.2: one 64-byte call through the wrapper, four 16-byte calls on one
// context, and deciphering in place.
TEST(Aes, Sp80038aCtr) {
  auto key = unhex(kSpKey);
  auto iv = unhex(kCtrIv);
  auto plain = unhex(kSpPlain);
  std::vector<uint8_t> out(64);
  qz_aes_ctr_crypt_byiv(plain.data(), 64, out.data(), key.data(), iv.data());
  EXPECT_EQ(hex(out), kCtrCipher);

  AES_ctx ctx;
  AES_init_ctx_iv(&ctx, key.data(), iv.data());
  std::vector<uint8_t> out4(64);
  for (int i = 0; i < 4; ++i) AES_CTR_xcrypt_buffer(&ctx, plain.data() + 16 * i, out4.data() + 16 * i, 16);
  EXPECT_EQ(hex(out4), kCtrCipher);
  EXPECT_EQ(to_hex(ctx.iv, 16), "f0f1f2f3f4f5f6f7f8f9fafbfcfdff03");

  AES_init_ctx_iv(&ctx, key.data(), iv.data());
  AES_CTR_xcrypt_buffer(&ctx, out.data(), out.data(), 64);
  EXPECT_EQ(hex(out), kSpPlain);
}

// Each call starts a fresh key-stream block: 10 + 10 bytes is not the same as 20 bytes; the
// second call equals the first 10 bytes of the next counter block.
TEST(Aes, CtrCallDropsTheUnusedKeyStream) {
  auto key = unhex(kSpKey);
  auto iv = unhex(kCtrIv);
  auto plain = unhex(kSpPlain);
  AES_ctx ctx;
  AES_init_ctx_iv(&ctx, key.data(), iv.data());
  std::vector<uint8_t> two(20);
  AES_CTR_xcrypt_buffer(&ctx, plain.data(), two.data(), 10);
  AES_CTR_xcrypt_buffer(&ctx, plain.data() + 10, two.data() + 10, 10);
  std::vector<uint8_t> one(20);
  qz_aes_ctr_crypt_byiv(plain.data(), 20, one.data(), key.data(), iv.data());
  EXPECT_NE(one, two);
  EXPECT_EQ(std::string(kCtrCipher).substr(0, 20), hex(two).substr(0, 20));
  // bytes 10..19 of the second call: key stream of block 2 at positions 0..9
  std::vector<uint8_t> expect(10);
  auto c = unhex(kCtrCipher);
  for (int i = 0; i < 10; ++i) expect[i] = plain[10 + i] ^ (c[16 + i] ^ plain[16 + i]);
  EXPECT_EQ(hex(std::vector<uint8_t>(two.begin() + 10, two.end())), hex(expect));
  // length 0 writes nothing and keeps the counter
  uint8_t before[16];
  std::memcpy(before, ctx.iv, 16);
  AES_CTR_xcrypt_buffer(&ctx, nullptr, nullptr, 0);
  EXPECT_EQ(std::memcmp(before, ctx.iv, 16), 0);
}

TEST(Aes, CtrCounterCarriesAndWraps) {
  struct Case {
    const char* iv;
    const char* after;  // counter after one block
  } cases[] = {
      {"000000000000000000000000000000ff", "00000000000000000000000000000100"},
      {"0000000000000000ffffffffffffffff", "00000000000000010000000000000000"},
      {"ffffffffffffffffffffffffffffffff", "00000000000000000000000000000000"},
      {"0102030405060708090a0b0c0d0e0f10", "0102030405060708090a0b0c0d0e0f11"},
  };
  auto key = unhex(kSpKey);
  uint8_t in[16] = {}, out[16];
  for (const auto& c : cases) {
    auto iv = unhex(c.iv);
    AES_ctx ctx;
    AES_init_ctx_iv(&ctx, key.data(), iv.data());
    AES_CTR_xcrypt_buffer(&ctx, in, out, 1);  // a partial block still uses a whole counter
    EXPECT_EQ(to_hex(ctx.iv, 16), c.after) << c.iv;
  }
}

// openssl enc -aes-128-ctr on slices of a random buffer, read and written at odd addresses.
TEST(Aes, CtrMatchesOpensslOnRandomBuffers) {
  std::vector<uint8_t> blob = qztest::read_fixture("codec/blob.bin");
  auto rows = qztest::read_fixture_table("codec/aes_ctr.txt");
  ASSERT_GE(rows.size(), 17u);
  for (const auto& r : rows) {
    auto key = unhex(r[0]);
    auto iv = unhex(r[1]);
    size_t off = std::stoul(r[2]), n = std::stoul(r[3]);
    for (size_t shift : {1u, 3u, 7u}) {
      std::vector<uint8_t> in(n + 16), out(n + 16);
      std::memcpy(in.data() + shift, blob.data() + off, n);
      qz_aes_ctr_crypt_byiv(in.data() + shift, static_cast<uint32_t>(n), out.data() + shift + 2,
                            key.data(), iv.data());
      EXPECT_EQ(to_hex(out.data() + shift + 2, n), r[4]) << "length " << n << " iv " << r[1];
      // in place gives the same
      qz_aes_ctr_crypt(in.data() + shift, static_cast<uint32_t>(n), in.data() + shift,
                       reinterpret_cast<const char*>(key.data()), reinterpret_cast<const char*>(iv.data()));
      EXPECT_EQ(to_hex(in.data() + shift, n), r[4]);
    }
  }
}

// The disk cache's default pair: applying it twice restores the input, explicit values equal
// to the defaults give the same output, and a changed setting changes the key stream.
TEST(Aes, CtrDefaultPairIsASetting) {
  std::vector<uint8_t> blob = qztest::read_fixture("codec/blob.bin");
  const uint32_t n = 333;
  std::vector<uint8_t> a(n), b(n), c(n);
  qz_aes_ctr_crypt(blob.data(), n, a.data(), nullptr, nullptr);
  EXPECT_NE(std::memcmp(a.data(), blob.data(), n), 0);
  qz_aes_ctr_crypt(a.data(), n, b.data(), nullptr, nullptr);
  EXPECT_EQ(std::memcmp(b.data(), blob.data(), n), 0);

  uint8_t key[16], iv[16];
  qz_get_cache_aes_key(key);
  qz_get_cache_aes_iv(iv);
  EXPECT_EQ(key[15], 0);  // 15 printable characters and a NUL
  for (int i = 0; i < 15; ++i) EXPECT_TRUE(key[i] >= 0x20 && key[i] < 0x7f) << i;
  qz_aes_ctr_crypt(blob.data(), n, c.data(), reinterpret_cast<const char*>(key),
                   reinterpret_cast<const char*>(iv));
  EXPECT_EQ(a, c);

  uint8_t other[16];
  std::memcpy(other, key, 16);
  other[0] ^= 1;
  qz_set_cache_aes_key(other);
  qz_aes_ctr_crypt(blob.data(), n, c.data(), nullptr, nullptr);
  EXPECT_NE(a, c);
  qz_set_cache_aes_key(key);
  uint8_t otherIv[16];
  std::memcpy(otherIv, iv, 16);
  otherIv[15] ^= 1;
  qz_set_cache_aes_iv(otherIv);
  qz_aes_ctr_crypt(blob.data(), n, c.data(), nullptr, nullptr);
  EXPECT_NE(a, c);
  qz_set_cache_aes_iv(iv);
  qz_aes_ctr_crypt(blob.data(), n, c.data(), nullptr, nullptr);
  EXPECT_EQ(a, c);
}

TEST(Aes, PmKeySettingRefusesEmpty) {
  std::string def = qz_get_pm_aes_key();
  EXPECT_EQ(def.size(), 24u);
  EXPECT_FALSE(qz_set_pm_aes_key(nullptr));
  EXPECT_FALSE(qz_set_pm_aes_key(""));
  EXPECT_EQ(qz_get_pm_aes_key(), def);
  EXPECT_TRUE(qz_set_pm_aes_key("another key"));
  EXPECT_EQ(qz_get_pm_aes_key(), "another key");
  EXPECT_TRUE(qz_set_pm_aes_key(def.c_str()));
}

// Password mode: the same call enciphers and deciphers; the key comes from the password.
TEST(Aes, PasswordModeIsItsOwnInverse) {
  std::vector<uint8_t> blob = qztest::read_fixture("codec/blob.bin");
  std::vector<uint8_t> a(500), b(500), c(500);
  qz_aes_encrypt("secret", blob.data(), 500, a.data());
  EXPECT_NE(a, std::vector<uint8_t>(blob.begin(), blob.begin() + 500));
  qz_aes_encrypt("secret", a.data(), 500, b.data());
  EXPECT_EQ(b, std::vector<uint8_t>(blob.begin(), blob.begin() + 500));
  qz_aes_encrypt("secreT", blob.data(), 500, c.data());
  EXPECT_NE(a, c);
  qz_aes_encrypt("", blob.data(), 500, c.data());
  EXPECT_NE(a, c);
}

}  // namespace
