/*
 * Checks how StringBuilder sizes its buffer, appends to it and gives it up. A builder starts on a
 * 512-byte inline buffer and moves to the heap in the steps that cal_new_size sets, so the tests
 * follow capacity() beside the text. Text that is detached belongs to the caller and goes back
 * through free_ex, after which the builder is empty and can be used again.
 */
#include "runtime/string_builder.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/alloc.h"

namespace {

TEST(StringBuilder, SizeClasses) {
  // Sizes double from 512 to 4096, then go in blocks of 102400: 1000000 needs ten blocks, 1024000.
  // The edges differ, since 102400 keeps its size while 204800 moves on to 307200.
  struct Case {
    int32_t n, size;
  } cases[] = {{0, 512},          {512, 512},        {513, 1024},       {1024, 1024},
               {1025, 2048},      {4096, 4096},      {4097, 102400},    {102400, 102400},
               {102401, 204800},  {204799, 204800},  {204800, 307200},  {1000000, 1024000}};
  for (const auto& c : cases) EXPECT_EQ(StringBuilder::cal_new_size(c.n), c.size) << c.n;
}

TEST(StringBuilder, GrowsThroughTheClasses) {
  StringBuilder sb;
  EXPECT_EQ(sb.capacity(), 512);
  std::string expect;
  std::string chunk(100, 'x');
  for (int i = 0; i < 6; ++i) {
    sb << chunk.c_str();
    expect += chunk;
  }
  EXPECT_EQ(sb.capacity(), 1024);  // 600 characters
  while (expect.size() < 5000) {
    // The result is the offset where the new piece starts, which is the length before the append.
    // A length argument of 0 makes writeIn measure the text itself.
    EXPECT_EQ(sb.writeIn(chunk.c_str(), 0), static_cast<int32_t>(expect.size()));
    expect += chunk;
  }
  EXPECT_EQ(sb.capacity(), 102400);
  EXPECT_EQ(std::string(sb.c_str()), expect);
  EXPECT_EQ(sb.length(), static_cast<int32_t>(expect.size()));
}

TEST(StringBuilder, AppendsTextsAndNumbers) {
  StringBuilder sb;
  sb << "chan=" << static_cast<uint8_t>(255) << "&a=" << static_cast<uint16_t>(65535) << "&b="
     << static_cast<uint32_t>(4294967295u) << "&c=" << static_cast<uint64_t>(18446744073709551615ull);
  sb << nullptr;
  // An explicit length cuts the text, so only "&d" is added. Here, unlike in writeIn, a length of
  // 0 adds nothing.
  sb.append("&dxyz", 2).append(nullptr, 3).append("zz", 0);
  sb + "!";
  EXPECT_STREQ(static_cast<char*>(sb), "chan=255&a=65535&b=4294967295&c=18446744073709551615&d!");

  StringBuilder list("http://", "cdn", "/live", nullptr);
  EXPECT_STREQ(list.c_str(), "http://cdn/live");
  std::string big(3000, 'q');
  StringBuilder list2(big.c_str(), "-", big.c_str());
  EXPECT_EQ(list2.capacity(), 102400);
  EXPECT_EQ(list2.length(), 6001);

  // A number reserves room and leaves the text empty: 600 falls into the 1024 class.
  StringBuilder pre(600);
  EXPECT_EQ(pre.capacity(), 1024);
  EXPECT_EQ(pre.length(), 0);
  EXPECT_STREQ(pre.c_str(), "");
}

// The appended text may be the builder's own, also when the append moves it to the heap.
TEST(StringBuilder, AppendsItsOwnText) {
  StringBuilder sb;
  std::string expect(400, 'a');
  sb << expect.c_str();
  sb << sb.c_str();  // 800 characters: grows while copying from the old buffer
  expect += expect;
  EXPECT_EQ(std::string(sb.c_str()), expect);
  // The source lies inside the builder's own buffer; 805 characters still fit in 1024, so this
  // append copies without moving.
  sb.append(sb.c_str() + 10, 5);
  expect += expect.substr(10, 5);
  EXPECT_EQ(std::string(sb.c_str()), expect);
}

TEST(StringBuilder, DetachAndRelease) {
  StringBuilder sb;
  sb << "inline";
  // Inline text is also returned as a block for free_ex, so callers needn't know where it was
  // stored.
  char* text = sb.detach();
  EXPECT_STREQ(text, "inline");
  free_ex(text);
  EXPECT_EQ(sb.length(), 0);
  EXPECT_EQ(sb.capacity(), 512);
  EXPECT_STREQ(sb.c_str(), "");

  std::string big(2000, 'h');
  sb << big.c_str();
  const char* heap = sb.c_str();
  text = sb.detach();
  EXPECT_EQ(text, heap);  // a heap text is handed over, not copied
  EXPECT_EQ(std::string(text), big);
  free_ex(text);
  sb << big.c_str();
  sb.release();
  EXPECT_EQ(sb.length(), 0);
  EXPECT_EQ(sb.capacity(), 512);
  sb << "again";
  EXPECT_STREQ(sb.c_str(), "again");
}

// Growth past the allocation limit loses the append and leaves the text.
TEST(StringBuilder, FailedGrowthKeepsTheText) {
  StringBuilder sb;
  sb << "keep";
  std::string huge(20 * 1024 * 1024, 'z');
  // A first append to an empty builder would start at offset 0 too, so the text and length checks
  // below are what show the failure.
  EXPECT_EQ(sb.writeIn(huge.c_str(), 0), 0);
  EXPECT_STREQ(sb.c_str(), "keep");
  EXPECT_EQ(sb.length(), 4);
}

}  // namespace
