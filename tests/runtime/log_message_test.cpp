/*
 * Checks the log datagram builder and parser against a separate encoder written in Python, so that
 * a mistake shared by the two C++ sides cannot hide. The encoder's output and the table of
 * expected fields are matched by position, so both must list the same cases in the same order.
 * Building is compared byte for byte and parsing field by field, after which the parser is fed
 * shortened and altered copies. The builder is also tried at the edges of its buffer and of its
 * length field.
 */
#include "runtime/log_message.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Runs the encoder and reads one datagram per output line, two hex digits per byte: "0a1f" gives
// 0x0A, 0x1F. A line has to fit the 8,192-byte buffer. If popen fails the result is empty, so
// callers check the size before indexing.
std::vector<std::vector<uint8_t>> python_datagrams() {
  std::vector<std::vector<uint8_t>> out;
  FILE* p = popen("python3 " QZ_TEST_DATA_DIR "/log_datagram_encoder.py", "r");
  if (p == nullptr) return out;
  char line[8192];
  while (std::fgets(line, sizeof(line), p) != nullptr) {
    std::string hex(line);
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
    std::vector<uint8_t> d;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) d.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    out.push_back(d);
  }
  pclose(p);
  return out;
}

struct Expected {
  LogMessage::Variant variant;
  uint32_t R, message_id;
  std::string account;
  uint32_t sequence;
  uint16_t version;
  std::string text;
};

// The same table as the Python encoder's.
const Expected kCases[] = {
    {LogMessage::kLive, 0x12345678, 0, std::string("JKLMNOPQRST\0", 12), 1, 20814,
     "2026-12-21 10:00:00 123 {abc} hello"},
    {LogMessage::kLive, 0, 3, std::string("ABCDE\0\0\0\0\0\0\0", 12), 77, 20814, "level four"},
    {LogMessage::kVod, 0x7FFFFFFF, 0x000C994C, std::string("123456789AB\0", 12), 9999999, 0, "vod line"},
    {LogMessage::kLive, 1, 2, std::string(12, '\0'), 0xFFFFFFFF, 1, ""},
};

TEST(LogMessage, BuildsWhatAnIndependentEncoderBuilds) {
  auto golden = python_datagrams();
  ASSERT_EQ(golden.size(), std::size(kCases));
  for (size_t i = 0; i < golden.size(); ++i) {
    const Expected& c = kCases[i];
    uint8_t buf[2048];
    // The text length passed in counts the closing NUL, so even the empty text has length 1.
    uint32_t n = LogMessage::CMsgHB::craft(buf, sizeof(buf), c.variant, c.R, c.message_id,
                                           reinterpret_cast<const uint8_t*>(c.account.data()), c.sequence,
                                           c.version, c.text.c_str(), uint32_t(c.text.size() + 1));
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), golden[i]) << "case " << i;
  }
}

TEST(LogMessage, ReadsWhatAnIndependentEncoderBuilds) {
  auto golden = python_datagrams();
  ASSERT_EQ(golden.size(), std::size(kCases));
  for (size_t i = 0; i < golden.size(); ++i) {
    const Expected& c = kCases[i];
    const std::vector<uint8_t>& d = golden[i];
    LogMessage::Fields f{};
    ASSERT_TRUE(LogMessage::parse(d.data(), uint32_t(d.size()), f)) << "case " << i;
    EXPECT_EQ(f.variant, c.variant) << i;
    EXPECT_EQ(f.R, c.R) << i;
    EXPECT_EQ(f.magic, 0xD56057BBu) << i;
    EXPECT_EQ(f.fixed, 1024u) << i;
    EXPECT_EQ(f.message_id, c.message_id) << i;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.account), 12), c.account) << i;
    EXPECT_EQ(f.sequence, c.sequence) << i;
    EXPECT_EQ(f.version, c.version) << i;
    EXPECT_EQ(f.text_length, c.text.size() + 1) << i;
    EXPECT_EQ(std::string(f.text), c.text) << i;
    // Every shorter datagram is refused.
    for (uint32_t cut = 0; cut < d.size(); ++cut) {
      // Copied into a vector of just this size, so that a memory checker can notice a read past
      // the cut.
      std::vector<uint8_t> part(d.begin(), d.begin() + cut);
      EXPECT_FALSE(LogMessage::parse(part.data(), cut, f)) << "case " << i << " cut at " << cut;
    }
  }
}

TEST(LogMessage, RefusesInconsistentDatagrams) {
  auto golden = python_datagrams();
  ASSERT_FALSE(golden.empty());
  const std::vector<uint8_t> good = golden[1];  // R = 0: the header is clear
  struct Case {
    const char* what;
    size_t offset;
    uint8_t value;
  };
  const Case cases[] = {
      {"wrong magic", 4, 0x00},
      {"length beyond the datagram", 35, 0x7F},
      {"length 0", 35, 0x00},
      {"text without its NUL", good.size() - 1, 'x'},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> d = good;
    // The length takes two bytes, at 34 and 35, and both must be cleared to make it 0. Setting
    // byte 35 alone to 0x7F is enough for the other case: in either byte order the length becomes
    // at least 127, far beyond the 47 bytes of this datagram.
    if (c.offset == 35 && c.value == 0) d[34] = 0;
    d[c.offset] = c.value;
    LogMessage::Fields f{};
    EXPECT_FALSE(LogMessage::parse(d.data(), uint32_t(d.size()), f)) << c.what;
  }
  LogMessage::Fields f{};
  EXPECT_FALSE(LogMessage::parse(nullptr, 100, f));
}

TEST(LogMessage, BuilderRefusesWhatDoesNotFit) {
  uint8_t buf[64];
  uint8_t account[12] = {0};
  std::string text(28, 't');  // 36 + 29 bytes: one too many for 64
  EXPECT_EQ(LogMessage::CMsgHB::craft(buf, sizeof(buf), LogMessage::kLive, 5, 0, account, 1, 20814, text.c_str(),
                                      uint32_t(text.size() + 1)),
            0u);
  // Now 27 characters and the NUL: 36 + 28 = 64 fills the buffer exactly.
  text.pop_back();
  EXPECT_EQ(LogMessage::CMsgHB::craft(buf, sizeof(buf), LogMessage::kLive, 5, 0, account, 1, 20814, text.c_str(),
                                      uint32_t(text.size() + 1)),
            64u);
  std::vector<uint8_t> big(70000);
  // With its NUL this is 66,001 bytes, above the 65,535 that 16 bits can hold, while the
  // 70,000-byte buffer has room. The refusal therefore comes from the live length field, and the
  // same text is accepted as kVod.
  std::string long_text(66000, 'l');
  EXPECT_EQ(LogMessage::CMsgHB::craft(big.data(), uint32_t(big.size()), LogMessage::kLive, 5, 0, account, 1, 20814,
                                      long_text.c_str(), uint32_t(long_text.size() + 1)),
            0u)
      << "a live text longer than its 16-bit length field";
  EXPECT_NE(LogMessage::CMsgHB::craft(big.data(), uint32_t(big.size()), LogMessage::kVod, 5, 0, account, 1, 0,
                                      long_text.c_str(), uint32_t(long_text.size() + 1)),
            0u);
}

}  // namespace
