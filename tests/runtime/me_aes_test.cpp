// The object-style text cipher against the openssl command line (AES-128-ECB with PKCS#7
// padding) in both directions, the FIPS-197 example block, and the conversions.
#include "runtime/me_aes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/runtime/support/run_command.h"
#include "tests/runtime/support/temp_dir.h"

namespace {

// These 16 bytes and the hex text below must stay the same key, since CMeAes takes the bytes and
// openssl takes the text; changing one alone makes the comparisons in both directions fail.
const unsigned char kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const char* kKeyHex = "2b7e151628aed2a6abf7158809cf4f3c";

std::string to_hex(const std::string& bytes) {
  static const char* d = "0123456789ABCDEF";
  std::string h;
  // The loop variable is unsigned so that c >> 4 stays within 0 to 15; a signed byte such as 0xFF
  // would give a negative index. Upper case matters because the result is compared as text with
  // the cipher's own hex.
  for (unsigned char c : bytes) h += d[c >> 4], h += d[c & 15];
  return h;
}

std::string from_hex(const std::string& h) {
  std::string b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return b;
}

class MeAesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(std::system("command -v openssl >/dev/null 2>&1"), 0) << "openssl is missing: install the openssl package";
  }
  // openssl's AES-128-ECB of the bytes, PKCS#7-padded, as upper-case hex.
  std::string openssl(const std::string& in, bool decrypt) {
    const std::string f = dir.file("in.bin");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before openssl opens it. The next call overwrites it.
    std::ofstream(f, std::ios::binary) << in;
    bool ok = false;
    std::string out =
        qztest::run_command("openssl enc -aes-128-ecb " + std::string(decrypt ? "-d " : "") + "-K " + kKeyHex + " -in " + f, &ok);
    // The marker is not empty because an empty text is a valid deciphering result, so a failed run
    // cannot pass for one.
    return ok ? out : "<failed>";
  }
  qztest::TempDir dir;
};

TEST_F(MeAesTest, PaddedTextsAgreeWithOpensslBothWays) {
  std::mt19937 rng(47);
  std::vector<std::string> texts = {"", "a", std::string(15, 'x'), std::string(16, 'y'), std::string(17, 'z'),
                                    "line\twith\ntabs\x01\x10", "tkn=0123456789abcdef&user=joe"};
  for (int i = 0; i < 12; ++i) {
    std::string t;
    size_t n = rng() % 200;
    for (size_t k = 0; k < n; ++k) t += static_cast<char>(1 + rng() % 255);  // no NUL inside
    texts.push_back(t);
  }
  CMeAes aes(kKey);
  for (const std::string& t : texts) {
    SCOPED_TRACE("text of " + std::to_string(t.size()) + " bytes");
    std::vector<char> hex(2 * (t.size() + 16) + 1);
    int n = aes.Zr47Cipher(t.c_str(), hex.data());
    // Padding adds 1 to 16 bytes, so a text of whole blocks grows by one more: 16 bytes become 32,
    // or 64 digits, while 15 become 16, or 32 digits. The buffer above also holds the closing NUL.
    EXPECT_EQ(n, static_cast<int>(2 * (t.size() + 16 - t.size() % 16)));
    const std::string ours(hex.data());
    EXPECT_EQ(ours, to_hex(openssl(t, false)));
    EXPECT_EQ(openssl(from_hex(ours), true), t) << "openssl deciphers ours";
    std::vector<char> back(ours.size() / 2 + 1);
    EXPECT_EQ(aes.Zr47InvCipher(ours.c_str(), back.data()), static_cast<int>(t.size()));
    EXPECT_EQ(std::string(back.data()), t);
  }
}

TEST_F(MeAesTest, ForeignOrDamagedTextsAreRefused) {
  CMeAes aes(kKey);
  char out[256];
  // Not whole blocks, not hex, bad padding, null arguments.
  EXPECT_EQ(aes.Zr47InvCipher("", out), -2);
  EXPECT_EQ(aes.Zr47InvCipher("0011", out), -2);
  // 32 characters are a whole block's worth of digits, so the length check passes and the digit
  // check has to refuse them.
  EXPECT_EQ(aes.Zr47InvCipher(std::string(32, '!').c_str(), out), -3);
  unsigned char raw[16];  // a last byte of 5 without four more 5s before it
  std::memset(raw, 'q', sizeof raw);
  raw[15] = 5;
  // The one-argument form works on 16 raw bytes in place and adds no padding, which allows a block
  // with a wrong ending to be built.
  aes.Cipher(raw);
  std::string hex = to_hex(std::string(reinterpret_cast<char*>(raw), 16));
  EXPECT_EQ(aes.Zr47InvCipher(hex.c_str(), out), -2) << "a padding that does not check";
  EXPECT_EQ(aes.Zr47InvCipher(nullptr, out), -1);
  EXPECT_EQ(aes.Zr47Cipher(nullptr, out), -1);
  // A text ending in bytes 1 to 16 keeps them (only the padding goes).
  std::string t = "tail\x03\x03";
  char h[128];
  aes.Zr47Cipher(t.c_str(), h);
  // The 6-byte text got ten bytes of value 10; taking that count off leaves the two 3s in place.
  EXPECT_EQ(aes.Zr47InvCipher(h, out), 6);
  EXPECT_EQ(std::string(out), t);
}

TEST_F(MeAesTest, Fips197BlockAndOneBlockTexts) {
  const unsigned char key[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  unsigned char block[16];
  for (int i = 0; i < 16; ++i) block[i] = static_cast<unsigned char>(0x11 * i);
  CMeAes aes(key);
  aes.Cipher(block);
  EXPECT_EQ(to_hex(std::string(reinterpret_cast<char*>(block), 16)), "69C4E0D86A7B0430D8CDB78070B4C55A");
  aes.InvCipher(block);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(block[i], 0x11 * i);
  // One-block text forms: zeros after a short text, the text back up to its NUL.
  char hex[33], text[17];
  EXPECT_EQ(aes.Cipher("hello", hex), 0);
  EXPECT_EQ(std::strlen(hex), 32u);
  EXPECT_EQ(aes.InvCipher(hex, text), 0);
  EXPECT_STREQ(text, "hello");
  EXPECT_EQ(aes.InvCipher(std::string(2048, '0').c_str(), text), -2) << "over 1,023 bytes' worth";
}

TEST(MeAesConversions, Table) {
  unsigned char b[8];
  EXPECT_EQ(CMeAes::hexToUChar("0g", b), 0);
  EXPECT_EQ(b[0], 16) << "letters past f count on";
  EXPECT_EQ(CMeAes::hexToUChar("0!", b), -3);
  // b[0] held 16 from the first case, so the 0 shows that a refused text can still have changed
  // the output.
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(CMeAes::hexToUChar("abc", b), -2);
  EXPECT_EQ(CMeAes::hexToUChar("", b), -2);
  EXPECT_EQ(CMeAes::hexToUChar(nullptr, b), -1);
  char h[16];
  EXPECT_EQ(CMeAes::strToHex("Az", h), 0);
  EXPECT_STREQ(h, "417A");
  EXPECT_EQ(CMeAes::strToHex("", h), -2);
  EXPECT_EQ(CMeAes::valueToHexCh(11), 'B');
  EXPECT_EQ(CMeAes::valueToHexCh(16), 0);
  EXPECT_EQ(CMeAes::ascillToValue('Z'), 35);
  EXPECT_EQ(CMeAes::ascillToValue('-'), -1);
  EXPECT_EQ(CMeAes::getUChar16Len(), 16);
  EXPECT_EQ(CMeAes::strToUChar("", b), -2);
  EXPECT_EQ(CMeAes::strToUChar("abc", b), 0);
  // b is eight bytes wide, so 3 is the length of the text and not of the array.
  EXPECT_EQ(CMeAes::getUCharLen(b), 3);
}

}  // namespace
