// The shared inflate stream in a process of its own: the first zlib text it
// meets asks for a small window, and every later stream must still be read by
// its own header. Keep this binary to this one test, so nothing inflates first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/alloc.h"
#include "runtime/zlib_utils.h"
#include "tests/runtime/support/fixture_file.h"

namespace {

std::string inflate(const std::vector<uint8_t>& in) {
  uint32_t len = 0;
  char* out = ZlibUtils::uncompress(in.data(), static_cast<uint32_t>(in.size()), len);
  if (out == nullptr) return "<null>";
  std::string s(out, len);
  free_ex(out);
  return s;
}

TEST(ZlibWindowTest, SmallWindowStreamFirstThenOrdinaryOnes) {
  ZlibUtils::initZlib();
  auto textBytes = qztest::read_fixture("codec/index.txt");
  const std::string text(textBytes.begin(), textBytes.end());
  const auto small = qztest::read_fixture("codec/index_w9.zlib");  // Python's zlib, wbits 9
  const auto ordinary = qztest::read_fixture("codec/index.zlib");  // 78 da ...
  const auto gz = qztest::read_fixture("codec/index.gz");
  ASSERT_EQ(small.at(0), 0x18);
  ASSERT_EQ(ordinary.at(0), 0x78);

  const struct {
    const char* name;
    const std::vector<uint8_t>& in;
  } order[] = {{"small window first", small}, {"ordinary after it", ordinary}, {"gzip", gz},
               {"small window again", small}, {"ordinary again", ordinary}};
  for (const auto& step : order) EXPECT_TRUE(inflate(step.in) == text) << step.name;

  // The buffer form on the shared stream obeys each header the same way.
  std::vector<uint8_t> out(text.size() + 16);
  for (const auto* in : {&small, &ordinary}) {
    bool complete = false;
    uint32_t got = ZlibUtils::uncompress(ZlibUtils::stream(), in->data(), static_cast<uint32_t>(in->size()),
                                         out.data(), static_cast<uint32_t>(out.size()), &complete);
    EXPECT_TRUE(complete);
    EXPECT_TRUE(std::string(out.begin(), out.begin() + got) == text);
  }
}

}  // namespace
