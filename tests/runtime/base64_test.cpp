/*
 * Checks the base64 encoder and decoder against known vectors, generated fixtures and tight room
 * sizes. The encode and decode helpers wrap the buffer calls as string functions: the capacity
 * goes in as the room and comes back as the length produced, and the result is cut to that length.
 * An empty result therefore means either that there was nothing to produce or that the call was
 * refused.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/base64.h"
#include "tests/runtime/support/fixture_file.h"

namespace {

std::string encode(const std::string& in, int32_t room) {
  // One element is kept even for room 0, so the pointer is real and a refusal can only come from
  // the room.
  std::vector<char> out(room > 0 ? room : 1, '#');
  int32_t cap = room;
  qz_base64_encode(reinterpret_cast<const uint8_t*>(in.data()), static_cast<int32_t>(in.size()),
                   out.data(), cap);
  EXPECT_GE(cap, 0);
  return std::string(out.data(), cap);
}

std::string decode(const std::string& in, int32_t room, int32_t* capOut = nullptr) {
  std::vector<uint8_t> out(room > 0 ? room : 1);
  int32_t cap = room;
  qz_base64_decode(in.data(), static_cast<int32_t>(in.size()), out.data(), cap);
  if (capOut) *capOut = cap;
  return std::string(reinterpret_cast<char*>(out.data()), cap);
}

// RFC 4648 section 10.
TEST(Base64, Rfc4648Vectors) {
  struct Case {
    std::string plain, coded;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.plain, 64), c.coded) << c.plain;
    EXPECT_EQ(decode(c.coded, 64), c.plain) << c.coded;
  }
}

// Python's base64 over prefixes of a random buffer, both directions.
TEST(Base64, MatchesPythonOnRandomBytes) {
  std::vector<uint8_t> blob = qztest::read_fixture("codec/blob.bin");
  auto rows = qztest::read_fixture_table("codec/base64.txt");
  ASSERT_GT(rows.size(), 70u);
  for (const auto& r : rows) {
    size_t n = std::stoul(r[0]);
    std::string plain(reinterpret_cast<const char*>(blob.data()), n);
    // 4n/3 + 3 is the smallest room the encoder accepts, as the room must exceed 4n/3 + 2.
    EXPECT_EQ(encode(plain, static_cast<int32_t>(4 * n / 3 + 3)), r[1]) << n;
    EXPECT_EQ(decode(r[1], static_cast<int32_t>(n + 3)), plain) << n;
  }
}

// The room must exceed (4n)/3 + 2; a refused call reports 0 characters, never the room.
TEST(Base64, EncodeRoomRule) {
  // For "abc" the limit is 4 + 2 = 6, so 7 is taken and 6 refused, although the text has only 4
  // characters. For "ab" 8 / 3 rounds down to 2, so the limit is 4 and 5 is enough.
  struct Case {
    std::string plain;
    int32_t room;
    std::string expect;
  } cases[] = {
      {"abc", 8, "YWJj"}, {"abc", 7, "YWJj"}, {"abc", 6, ""}, {"abc", 0, ""},
      {"a", 4, "YQ=="},   {"a", 3, ""},       {"ab", 5, "YWI="}, {"ab", 4, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.plain, c.room), c.expect) << c.plain << " room " << c.room;
  int32_t cap = 16;
  char out[16];
  qz_base64_encode(nullptr, 3, out, cap);
  EXPECT_EQ(cap, 0);
  // The refused call has set cap to 0, so it must be filled again or the next refusal would prove
  // nothing.
  cap = 16;
  qz_base64_encode(reinterpret_cast<const uint8_t*>("abc"), -1, out, cap);
  EXPECT_EQ(cap, 0);
}

TEST(Base64, DecodeSkipsForeignCharactersAndPartialGroups) {
  // A cut group still yields the bytes it has full bits for: "Zg" holds 12 bits and gives one
  // byte, "Zm8" holds 18 and gives two, and a lone "Z" holds 6 and gives none.
  struct Case {
    std::string coded;
    std::string expect;
  } cases[] = {
      {"Zm9v YmFy", "foobar"},      {"Zm9v\r\nYmFy", "foobar"}, {"Zg==", "f"},  {"Zg", "f"},
      {"Zm8", "fo"},                {"Zm9vY", "foo"},           {"====", ""},   {"Z", ""},
      {"Zm=9v", "foo"},             {"!!Zm9v!!", "foo"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.coded, 32), c.expect) << c.coded;
  int32_t cap = 0;
  EXPECT_EQ(decode("Zm9vYmFy", 5, &cap), "");  // room below (3 * 8) / 4
  EXPECT_EQ(cap, 0);
  EXPECT_EQ(decode("Zm9vYmFy", 6, &cap), "foobar");
  cap = 10;
  uint8_t out[10];
  qz_base64_decode(nullptr, 4, out, cap);
  EXPECT_EQ(cap, 0);
}

TEST(Base64, UrlSafeLetters) {
  char text[] = "a+b/c==+";
  char out[16];
  qz_base64_comm_to_url(text, out);
  EXPECT_STREQ(out, "a-b_c==-");
  // Input and output may be the same buffer, since each letter is swapped for exactly one other
  // and '=' stays.
  qz_base64_url_to_comm(out, out);
  EXPECT_STREQ(out, "a+b/c==+");
  qz_base64_comm_to_url(text, text);
  EXPECT_STREQ(text, "a-b_c==-");
}

}  // namespace
