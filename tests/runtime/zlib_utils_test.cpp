// ctest-labels: tsan
#include "runtime/zlib_utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/alloc.h"
#include "runtime/sha256.h"
#include "tests/runtime/support/fixture_file.h"
#include "tests/runtime/support/log_capture.h"

namespace {

class ZlibUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZlibUtils::initZlib();
    ASSERT_NE(ZlibUtils::stream(), nullptr);
  }
  // The inflated text, or "<null>" when refused; checks the length and terminator.
  static std::string inflate(const std::vector<uint8_t>& in) {
    uint32_t len = 12345;
    char* out = ZlibUtils::uncompress(in.data(), static_cast<uint32_t>(in.size()), len);
    if (out == nullptr) {
      EXPECT_EQ(len, 0u);
      return "<null>";
    }
    EXPECT_EQ(out[len], '\0');
    std::string s(out, len);
    free_ex(out);
    return s;
  }
};

// Python's zlib and gzip output of the same text inflate to that text.
TEST_F(ZlibUtilsTest, ZlibAndGzipGiveTheSameText) {
  auto textBytes = qztest::read_fixture("codec/index.txt");
  std::string text(textBytes.begin(), textBytes.end());
  EXPECT_EQ(inflate(qztest::read_fixture("codec/index.zlib")), text);
  EXPECT_EQ(inflate(qztest::read_fixture("codec/index.gz")), text);
  // bytes after the end of the stream are ignored
  auto z = qztest::read_fixture("codec/index.zlib");
  z.insert(z.end(), {'x', 'y', 'z'});
  EXPECT_EQ(inflate(z), text);
  // a second call on the shared stream starts afresh
  EXPECT_EQ(inflate(qztest::read_fixture("codec/index.gz")), text);
}

TEST_F(ZlibUtilsTest, TruncatedAndCorruptStreamsAreRefused) {
  auto z = qztest::read_fixture("codec/index.zlib");
  auto g = qztest::read_fixture("codec/index.gz");
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
  } cases[] = {
      {"zlib cut in half", std::vector<uint8_t>(z.begin(), z.begin() + z.size() / 2)},
      {"zlib without its checksum", std::vector<uint8_t>(z.begin(), z.end() - 4)},
      {"gzip without its trailer", std::vector<uint8_t>(g.begin(), g.end() - 8)},
      {"gzip header only", std::vector<uint8_t>(g.begin(), g.begin() + 10)},
      {"plain text", std::vector<uint8_t>{'#', 'E', 'X', 'T', 'M', '3', 'U', '\n'}},
  };
  for (auto& c : cases) {
    qztest::LogCapture cap;
    EXPECT_EQ(inflate(c.in), "<null>") << c.name;
    EXPECT_TRUE(cap.contains("uncompress failed, len:" + std::to_string(c.in.size()) + ",0")) << c.name;
  }
  // a flipped bit in the compressed body or in the checksum fails the check
  for (size_t pos : {z.size() / 2, z.size() - 2}) {
    auto bad = z;
    bad[pos] ^= 0x10;
    EXPECT_EQ(inflate(bad), "<null>") << pos;
  }
  auto badGz = g;
  badGz[g.size() - 6] ^= 0x01;  // CRC-32 of the gzip trailer
  EXPECT_EQ(inflate(badGz), "<null>");
}

// A text more than 100 times its compressed size is inflated whole, not cut.
TEST_F(ZlibUtilsTest, OutputBeyondHundredTimesInputIsWhole) {
  auto in = qztest::read_fixture("codec/dense.zlib");
  auto rows = qztest::read_fixture_table("codec/dense.txt");
  ASSERT_EQ(rows.size(), 1u);
  std::string out = inflate(in);
  ASSERT_EQ(out.size(), std::stoul(rows[0][0]));
  ASSERT_GT(out.size(), 100 * in.size());
  uint8_t d[32];
  qz_sha256it(d, reinterpret_cast<const uint8_t*>(out.data()), static_cast<uint32_t>(out.size()));
  EXPECT_EQ(qztest::to_hex(d, 32), rows[0][1]);
}

// 21 MiB of zeros would pass the 20 MiB allocation limit: refused, nothing handed out.
TEST_F(ZlibUtilsTest, OutputPastAllocationLimitIsRefused) {
  qztest::LogCapture cap;
  auto in = qztest::read_fixture("codec/over_limit.gz");
  EXPECT_EQ(inflate(in), "<null>");
  EXPECT_TRUE(cap.contains("uncompress failed, len:" + std::to_string(in.size()) + ",0"));
  EXPECT_FALSE(cap.contains("malloc too large"));
}

// The buffer form: a full output returns what fits and says the stream did not end.
TEST_F(ZlibUtilsTest, BufferFormReportsCutOutput) {
  auto in = qztest::read_fixture("codec/index.zlib");
  auto text = qztest::read_fixture("codec/index.txt");
  std::vector<uint8_t> out(text.size());
  bool complete = false;
  EXPECT_EQ(ZlibUtils::uncompress(ZlibUtils::stream(), in.data(), static_cast<uint32_t>(in.size()),
                                  out.data(), static_cast<uint32_t>(out.size()), &complete),
            text.size());
  EXPECT_TRUE(complete);
  EXPECT_EQ(out, text);
  std::vector<uint8_t> small(1000);
  EXPECT_EQ(ZlibUtils::uncompress(ZlibUtils::stream(), in.data(), static_cast<uint32_t>(in.size()),
                                  small.data(), 1000, &complete),
            1000u);
  EXPECT_FALSE(complete);
  EXPECT_EQ(0, std::memcmp(small.data(), text.data(), 1000));

  qztest::LogCapture cap;
  EXPECT_EQ(ZlibUtils::uncompress(ZlibUtils::stream(), in.data(), 0, small.data(), 1000), 0u);
  EXPECT_EQ(ZlibUtils::uncompress(ZlibUtils::stream(), in.data(), 10, small.data(), 0), 0u);
  EXPECT_EQ(ZlibUtils::uncompress(nullptr, in.data(), 10, small.data(), 10), 0u);
  EXPECT_EQ(cap.lines().size(), 3u);
  EXPECT_TRUE(cap.contains("uncompress, zlib, in or out data need init"));
}

// The one shared stream is used from several threads at once without corrupting a result.
TEST_F(ZlibUtilsTest, ConcurrentCallsEachGetTheirText) {
  auto z = qztest::read_fixture("codec/index.zlib");
  auto g = qztest::read_fixture("codec/index.gz");
  auto textBytes = qztest::read_fixture("codec/index.txt");
  const std::string text(textBytes.begin(), textBytes.end());
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (inflate((t + i) % 2 ? z : g) != text) wrong[t]++;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(wrong[t], 0) << t;
}

}  // namespace
