/*
 * Computes the SHA-256 digest of one buffer in a single call. Whole 64-byte blocks are compressed
 * straight from the caller's data; the tail is copied to a local block, where the 0x80 marker,
 * zeros and the bit length are added, giving one or two final blocks. Each compression updates the
 * eight state words in place, so blocks must be handled in message order. The state words are
 * written out big-endian at the end.
 */
#include "runtime/sha256.h"

#include <cstring>

#include "runtime/byte_order.h"

namespace {

// One constant per round, indexed by the round number, so the order of the entries is part of the
// algorithm.
constexpr uint32_t kK[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u,
    0xab1c5ed5u, 0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu,
    0x9bdc06a7u, 0xc19bf174u, 0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu,
    0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau, 0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u,
    0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u, 0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu,
    0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u, 0xa2bfe8a1u, 0xa81a664bu,
    0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u, 0x19a4c116u,
    0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u,
    0xc67178f2u};

// n must stay within 1 to 31, since a shift by 32 is undefined. The rotations here range from 2 to
// 25.
inline uint32_t ror(uint32_t v, int n) { return (v >> n) | (v << (32 - n)); }

void sha256_compress(uint32_t s[8], const uint8_t block[64]) {
  // Sixteen words are enough because a new schedule word depends on none older than 16 rounds;
  // word i lives in w[i & 15].
  uint32_t w[16];
  for (int i = 0; i < 16; ++i) w[i] = qz::load_be32(block + 4 * i);
  uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];

// Rolling 16-word schedule; rounds unrolled with the roles of a..h rotating.
#define QZ_SHA256_W(i)                                                                     \
  (w[(i) & 15] += (ror(w[((i) + 14) & 15], 17) ^ ror(w[((i) + 14) & 15], 19) ^              \
                   (w[((i) + 14) & 15] >> 10)) +                                            \
                  w[((i) + 9) & 15] +                                                       \
                  (ror(w[((i) + 1) & 15], 7) ^ ror(w[((i) + 1) & 15], 18) ^ (w[((i) + 1) & 15] >> 3)))
// Only the arguments in the d and h places are assigned. They then play e and a in the next round,
// which is why each call passes the names shifted by one place and no values are moved. wi must
// appear just once in the body, because QZ_SHA256_W changes w whenever it is evaluated.
#define QZ_SHA256_ROUND(a, b, c, d, e, f, g, h, i, wi)                                          \
  do {                                                                                     \
    uint32_t t1 = h + (ror(e, 6) ^ ror(e, 11) ^ ror(e, 25)) + (g ^ (e & (f ^ g))) + kK[i] + (wi); \
    uint32_t t2 = (ror(a, 2) ^ ror(a, 13) ^ ror(a, 22)) + ((a & b) | (c & (a | b)));           \
    d += t1;                                                                               \
    h = t1 + t2;                                                                           \
  } while (0)
  // The first 16 rounds use the message words as loaded.
  QZ_SHA256_ROUND(a, b, c, d, e, f, g, h, 0, w[0]);
  QZ_SHA256_ROUND(h, a, b, c, d, e, f, g, 1, w[1]);
  QZ_SHA256_ROUND(g, h, a, b, c, d, e, f, 2, w[2]);
  QZ_SHA256_ROUND(f, g, h, a, b, c, d, e, 3, w[3]);
  QZ_SHA256_ROUND(e, f, g, h, a, b, c, d, 4, w[4]);
  QZ_SHA256_ROUND(d, e, f, g, h, a, b, c, 5, w[5]);
  QZ_SHA256_ROUND(c, d, e, f, g, h, a, b, 6, w[6]);
  QZ_SHA256_ROUND(b, c, d, e, f, g, h, a, 7, w[7]);
  QZ_SHA256_ROUND(a, b, c, d, e, f, g, h, 8, w[8]);
  QZ_SHA256_ROUND(h, a, b, c, d, e, f, g, 9, w[9]);
  QZ_SHA256_ROUND(g, h, a, b, c, d, e, f, 10, w[10]);
  QZ_SHA256_ROUND(f, g, h, a, b, c, d, e, 11, w[11]);
  QZ_SHA256_ROUND(e, f, g, h, a, b, c, d, 12, w[12]);
  QZ_SHA256_ROUND(d, e, f, g, h, a, b, c, 13, w[13]);
  QZ_SHA256_ROUND(c, d, e, f, g, h, a, b, 14, w[14]);
  QZ_SHA256_ROUND(b, c, d, e, f, g, h, a, 15, w[15]);
  // From here each round first extends the schedule in place. QZ_SHA256_W(16) adds to w[0] the
  // mixed w[14], w[9] and the mixed w[1], which are the words 2, 7 and 15 rounds back. Rounds must
  // run in rising order, as each one overwrites a word that is no longer needed.
  QZ_SHA256_ROUND(a, b, c, d, e, f, g, h, 16, QZ_SHA256_W(16));
  QZ_SHA256_ROUND(h, a, b, c, d, e, f, g, 17, QZ_SHA256_W(17));
  QZ_SHA256_ROUND(g, h, a, b, c, d, e, f, 18, QZ_SHA256_W(18));
  QZ_SHA256_ROUND(f, g, h, a, b, c, d, e, 19, QZ_SHA256_W(19));
  QZ_SHA256_ROUND(e, f, g, h, a, b, c, d, 20, QZ_SHA256_W(20));
  QZ_SHA256_ROUND(d, e, f, g, h, a, b, c, 21, QZ_SHA256_W(21));
  QZ_SHA256_ROUND(c, d, e, f, g, h, a, b, 22, QZ_SHA256_W(22));
  QZ_SHA256_ROUND(b, c, d, e, f, g, h, a, 23, QZ_SHA256_W(23));
  QZ_SHA256_ROUND(a, b, c, d, e, f, g, h, 24, QZ_SHA256_W(24));
  QZ_SHA256_ROUND(h, a, b, c, d, e, f, g, 25, QZ_SHA256_W(25));
  QZ_SHA256_ROUND(g, h, a, b, c, d, e, f, 26, QZ_SHA256_W(26));
  QZ_SHA256_ROUND(f, g, h, a, b, c, d, e, 27, QZ_SHA256_W(27));
  QZ_SHA256_ROUND(e, f, g, h, a, b, c, d, 28, QZ_SHA256_W(28));
  QZ_SHA256_ROUND(d, e, f, g, h, a, b, c, 29, QZ_SHA256_W(29));
  QZ_SHA256_ROUND(c, d, e, f, g, h, a, b, 30, QZ_SHA256_W(30));
  QZ_SHA256_ROUND(b, c, d, e, f, g, h, a, 31, QZ_SHA256_W(31));
  QZ_SHA256_ROUND(a, b, c, d, e, f, g, h, 32, QZ_SHA256_W(32));
  QZ_SHA256_ROUND(h, a, b, c, d, e, f, g, 33, QZ_SHA256_W(33));
  QZ_SHA256_ROUND(g, h, a, b, c, d, e, f, 34, QZ_SHA256_W(34));
  QZ_SHA256_ROUND(f, g, h, a, b, c, d, e, 35, QZ_SHA256_W(35));
  QZ_SHA256_ROUND(e, f, g, h, a, b, c, d, 36, QZ_SHA256_W(36));
  QZ_SHA256_ROUND(d, e, f, g, h, a, b, c, 37, QZ_SHA256_W(37));
  QZ_SHA256_ROUND(c, d, e, f, g, h, a, b, 38, QZ_SHA256_W(38));
  QZ_SHA256_ROUND(b, c, d, e, f, g, h, a, 39, QZ_SHA256_W(39));
  QZ_SHA256_ROUND(a, b, c, d, e, f, g, h, 40, QZ_SHA256_W(40));
  QZ_SHA256_ROUND(h, a, b, c, d, e, f, g, 41, QZ_SHA256_W(41));
  QZ_SHA256_ROUND(g, h, a, b, c, d, e, f, 42, QZ_SHA256_W(42));
  QZ_SHA256_ROUND(f, g, h, a, b, c, d, e, 43, QZ_SHA256_W(43));
  QZ_SHA256_ROUND(e, f, g, h, a, b, c, d, 44, QZ_SHA256_W(44));
  QZ_SHA256_ROUND(d, e, f, g, h, a, b, c, 45, QZ_SHA256_W(45));
  QZ_SHA256_ROUND(c, d, e, f, g, h, a, b, 46, QZ_SHA256_W(46));
  QZ_SHA256_ROUND(b, c, d, e, f, g, h, a, 47, QZ_SHA256_W(47));
  QZ_SHA256_ROUND(a, b, c, d, e, f, g, h, 48, QZ_SHA256_W(48));
  QZ_SHA256_ROUND(h, a, b, c, d, e, f, g, 49, QZ_SHA256_W(49));
  QZ_SHA256_ROUND(g, h, a, b, c, d, e, f, 50, QZ_SHA256_W(50));
  QZ_SHA256_ROUND(f, g, h, a, b, c, d, e, 51, QZ_SHA256_W(51));
  QZ_SHA256_ROUND(e, f, g, h, a, b, c, d, 52, QZ_SHA256_W(52));
  QZ_SHA256_ROUND(d, e, f, g, h, a, b, c, 53, QZ_SHA256_W(53));
  QZ_SHA256_ROUND(c, d, e, f, g, h, a, b, 54, QZ_SHA256_W(54));
  QZ_SHA256_ROUND(b, c, d, e, f, g, h, a, 55, QZ_SHA256_W(55));
  QZ_SHA256_ROUND(a, b, c, d, e, f, g, h, 56, QZ_SHA256_W(56));
  QZ_SHA256_ROUND(h, a, b, c, d, e, f, g, 57, QZ_SHA256_W(57));
  QZ_SHA256_ROUND(g, h, a, b, c, d, e, f, 58, QZ_SHA256_W(58));
  QZ_SHA256_ROUND(f, g, h, a, b, c, d, e, 59, QZ_SHA256_W(59));
  QZ_SHA256_ROUND(e, f, g, h, a, b, c, d, 60, QZ_SHA256_W(60));
  QZ_SHA256_ROUND(d, e, f, g, h, a, b, c, 61, QZ_SHA256_W(61));
  QZ_SHA256_ROUND(c, d, e, f, g, h, a, b, 62, QZ_SHA256_W(62));
  QZ_SHA256_ROUND(b, c, d, e, f, g, h, a, 63, QZ_SHA256_W(63));
#undef QZ_SHA256_ROUND
#undef QZ_SHA256_W

  // The names return to their places every 8 rounds and 64 is a multiple of 8, so a to h match
  // s[0] to s[7]. Adding to the old state links this block to those before it.
  s[0] += a;
  s[1] += b;
  s[2] += c;
  s[3] += d;
  s[4] += e;
  s[5] += f;
  s[6] += g;
  s[7] += h;
}

}  // namespace

void qz_sha256it(uint8_t digest[32], const uint8_t* data, uint32_t len) {
  uint32_t s[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                   0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};
  // Kept in 64 bits because the bit count outgrows 32 bits once len reaches 536870912 bytes.
  uint64_t bitLen = 0;
  uint32_t off = 0;
  // off never passes len, so len - off cannot wrap, while a test on off + 64 could for lengths
  // near the 32-bit limit.
  for (; len - off >= 64; off += 64) {
    sha256_compress(s, data + off);
    bitLen += 512;
  }
  uint8_t block[64];
  uint32_t fill = len - off;
  // Skipped for an empty tail, so a null data pointer with len 0 never reaches memcpy.
  if (fill) std::memcpy(block, data + off, fill);
  bitLen += static_cast<uint64_t>(fill) * 8;
  // The loop leaves at most 63 bytes, so the marker always fits.
  block[fill++] = 0x80;
  // A 55-byte tail makes fill 56 and the length still fits in this block; a 56-byte tail makes it
  // 57 and needs a second one.
  if (fill > 56) {  // fewer than 8 bytes left for the length: padding takes a block of its own
    std::memset(block + fill, 0, 64 - fill);
    sha256_compress(s, block);
    fill = 0;
  }
  // fill is at most 56 here, either from a short tail or reset to 0, so the size cannot go
  // negative.
  std::memset(block + fill, 0, 56 - fill);
  qz::store_be64(block + 56, bitLen);
  sha256_compress(s, block);
  for (int i = 0; i < 8; ++i) qz::store_be32(digest + 4 * i, s[i]);
}
