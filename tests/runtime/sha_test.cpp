#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/sha1.h"
#include "runtime/sha256.h"
#include "tests/runtime/support/fixture_file.h"

namespace {

using qztest::to_hex;

std::string sha1_hex(const std::vector<uint8_t>& m, size_t n) {
  uint8_t d[20];
  qz_sha160it(d, m.data(), static_cast<uint32_t>(n));
  return to_hex(d, 20);
}

std::string sha256_hex(const uint8_t* m, size_t n) {
  uint8_t d[32];
  qz_sha256it(d, m, static_cast<uint32_t>(n));
  return to_hex(d, 32);
}

// The example messages published with FIPS 180-4.
TEST(Sha, PublishedExamples) {
  struct Case {
    std::string msg, sha1, sha256;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> m(c.msg.begin(), c.msg.end());
    EXPECT_EQ(sha1_hex(m, m.size()), c.sha1) << c.msg;
    EXPECT_EQ(sha256_hex(m.data(), m.size()), c.sha256) << c.msg;
  }
  // A null buffer of length 0 is the empty message.
  uint8_t d[32];
  qz_sha256it(d, nullptr, 0);
  EXPECT_EQ(to_hex(d, 32), cases[0].sha256);
}

// hashlib over prefixes of a random buffer: every length up to 200 (55, 56, 63, 64 and 65
// among them), both sides of every block edge up to 4096, and random lengths.
TEST(Sha, MatchesHashlibOnEveryLength) {
  std::vector<uint8_t> blob = qztest::read_fixture("codec/blob.bin");
  auto rows = qztest::read_fixture_table("codec/sha.txt");
  ASSERT_GT(rows.size(), 400u);
  for (const auto& r : rows) {
    size_t n = std::stoul(r[0]);
    ASSERT_LE(n, blob.size());
    EXPECT_EQ(sha1_hex(blob, n), r[1]) << "sha1 length " << n;
    EXPECT_EQ(sha256_hex(blob.data(), n), r[2]) << "sha256 length " << n;
  }
}

TEST(Sha, OneMebibyte) {
  std::vector<uint8_t> blob = qztest::read_fixture("codec/blob.bin");
  std::vector<uint8_t> mib;
  while (mib.size() < (1u << 20)) mib.insert(mib.end(), blob.begin(), blob.end());
  mib.resize(1u << 20);
  auto rows = qztest::read_fixture_table("codec/sha_1mib.txt");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(sha1_hex(mib, mib.size()), rows[0][0]);
  EXPECT_EQ(sha256_hex(mib.data(), mib.size()), rows[0][1]);
}

// Any split of the message into update calls gives the one-piece digest.
TEST(Sha, Sha1IncrementalPiecesMatchOnePiece) {
  std::vector<uint8_t> blob = qztest::read_fixture("codec/blob.bin");
  auto rows = qztest::read_fixture_table("codec/sha.txt");
  const size_t pieces[] = {1, 63, 64, 65, 7, 128, 200};
  for (const auto& r : rows) {
    size_t n = std::stoul(r[0]);
    if (n < 100 && n % 7 != 0) continue;  // a sample is enough here
    for (size_t piece : pieces) {
      qz_sha1_context ctx;
      qz_sha1_init(&ctx);
      for (size_t off = 0; off < n; off += piece)
        qz_sha1_update(&ctx, blob.data() + off, static_cast<uint32_t>(std::min(piece, n - off)));
      uint8_t d[20];
      qz_sha1_final(&ctx, d);
      EXPECT_EQ(to_hex(d, 20), r[1]) << "length " << n << " in pieces of " << piece;
    }
  }
}

TEST(Sha, Sha1FinalWipesTheContextAndLeavesInputAlone) {
  std::vector<uint8_t> blob = qztest::read_fixture("codec/blob.bin");
  std::vector<uint8_t> copy = blob;
  qz_sha1_context ctx;
  qz_sha1_init(&ctx);
  qz_sha1_update(&ctx, blob.data(), 1000);
  uint8_t d[20];
  qz_sha1_final(&ctx, d);
  qz_sha1_context zero;
  std::memset(&zero, 0, sizeof(zero));
  EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof(ctx)), 0);
  EXPECT_EQ(blob, copy);
}

// The bit count is kept in two words: a length whose bit count passes 2^32 carries into the
// high word (checked on the count alone; hashing 512 MiB would be slow).
TEST(Sha, Sha1BitCountCarriesIntoHighWord) {
  qz_sha1_context ctx;
  qz_sha1_init(&ctx);
  ctx.count[0] = 0xFFFFFE00u;  // 64-byte aligned, so nothing is buffered
  uint8_t block[64] = {};
  qz_sha1_update(&ctx, block, 64);
  EXPECT_EQ(ctx.count[0], 0u);
  EXPECT_EQ(ctx.count[1], 1u);
  qz_sha1_update(&ctx, block, 32);  // a small update adds no further carry
  EXPECT_EQ(ctx.count[0], 256u);
  EXPECT_EQ(ctx.count[1], 1u);
}

}  // namespace
