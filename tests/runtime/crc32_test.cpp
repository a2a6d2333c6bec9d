/*
 * Checks the engine's CRC-32 against the standard check value and against zlib, both in one call
 * and through the init, update and final sequence on one context.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <vector>

#include "runtime/crc32.h"
#include "tests/runtime/support/fixture_file.h"

namespace {

TEST(Crc32, CheckValue) {
  EXPECT_EQ(qz_crc32_calc(reinterpret_cast<const uint8_t*>("123456789"), 9), 0xCBF43926u);
  EXPECT_EQ(qz_crc32_calc(nullptr, 0), 0u);
}

// zlib's crc32 as the counterpart, one piece and in pieces.
TEST(Crc32, MatchesZlib) {
  std::vector<uint8_t> blob = qztest::read_fixture("codec/blob.bin");
  for (uint32_t n : {1u, 2u, 3u, 4u, 7u, 8u, 100u, 1000u, 4095u, 8192u}) {
    uint32_t expect = static_cast<uint32_t>(::crc32(0, blob.data(), n));
    EXPECT_EQ(qz_crc32_calc(blob.data(), n), expect) << n;
    qz_crc32_context ctx;
    qz_crc32_init(&ctx);
    uint32_t running = 0;
    // Update returns the checksum of everything fed so far. Steps of 13 leave uneven tails: 100
    // bytes end in a piece of 9.
    for (uint32_t off = 0; off < n; off += 13) running = qz_crc32_update(&ctx, blob.data() + off, std::min(13u, n - off));
    EXPECT_EQ(running, expect) << n;
    EXPECT_EQ(qz_crc32_final(&ctx), expect);
    EXPECT_EQ(ctx.value, expect);
  }
}

}  // namespace
