#include "runtime/sha1.h"

#include <cstring>

#include "runtime/byte_order.h"

namespace {

inline uint32_t rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// One 64-byte block; the 16-word schedule is kept as a rolling window.
void sha1_compress(uint32_t state[5], const uint8_t block[64]) {
  uint32_t w[16];
  for (int i = 0; i < 16; ++i) w[i] = qz::load_be32(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];

#define QZ_SHA1_W(i) \
  (w[(i) & 15] = rol(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i) & 15], 1))
#define QZ_SHA1_STEP(f, k, wi)                   \
  do {                                           \
    uint32_t t = rol(a, 5) + (f) + e + (k) + (wi); \
    e = d;                                       \
    d = c;                                       \
    c = rol(b, 30);                              \
    b = a;                                       \
    a = t;                                       \
  } while (0)

  for (int i = 0; i < 16; ++i) QZ_SHA1_STEP((b & c) | (~b & d), 0x5A827999u, w[i]);
  for (int i = 16; i < 20; ++i) QZ_SHA1_STEP((b & c) | (~b & d), 0x5A827999u, QZ_SHA1_W(i));
  for (int i = 20; i < 40; ++i) QZ_SHA1_STEP(b ^ c ^ d, 0x6ED9EBA1u, QZ_SHA1_W(i));
  for (int i = 40; i < 60; ++i) QZ_SHA1_STEP((b & c) | (b & d) | (c & d), 0x8F1BBCDCu, QZ_SHA1_W(i));
  for (int i = 60; i < 80; ++i) QZ_SHA1_STEP(b ^ c ^ d, 0xCA62C1D6u, QZ_SHA1_W(i));
#undef QZ_SHA1_STEP
#undef QZ_SHA1_W

  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

}  // namespace

void qz_sha1_init(qz_sha1_context* ctx) {
  ctx->state[0] = 0x67452301u;
  ctx->state[1] = 0xEFCDAB89u;
  ctx->state[2] = 0x98BADCFEu;
  ctx->state[3] = 0x10325476u;
  ctx->state[4] = 0xC3D2E1F0u;
  ctx->count[0] = 0;
  ctx->count[1] = 0;
}

void qz_sha1_update(qz_sha1_context* ctx, const uint8_t* data, uint32_t len) {
  uint32_t j = (ctx->count[0] >> 3) & 63;
  uint32_t low = ctx->count[0] + (len << 3);
  if (low < ctx->count[0]) ctx->count[1]++;
  ctx->count[0] = low;
  ctx->count[1] += len >> 29;

  uint32_t i = 0;
  if (j + static_cast<uint64_t>(len) >= 64) {
    i = 64 - j;
    std::memcpy(ctx->buffer + j, data, i);
    sha1_compress(ctx->state, ctx->buffer);
    // Whole blocks go straight from the caller's buffer, which is only read.
    for (; i + 63 < len; i += 64) sha1_compress(ctx->state, data + i);
    j = 0;
  }
  if (len > i) std::memcpy(ctx->buffer + j, data + i, len - i);
}

void qz_sha1_final(qz_sha1_context* ctx, uint8_t digest[20]) {
  uint8_t bits[8];
  qz::store_be32(bits, ctx->count[1]);
  qz::store_be32(bits + 4, ctx->count[0]);
  static const uint8_t kPad[64] = {0x80};
  uint32_t used = (ctx->count[0] >> 3) & 63;
  uint32_t padLen = used < 56 ? 56 - used : 120 - used;
  qz_sha1_update(ctx, kPad, padLen);
  qz_sha1_update(ctx, bits, 8);
  for (int i = 0; i < 5; ++i) qz::store_be32(digest + 4 * i, ctx->state[i]);
  // volatile so the wipe is not optimised away
  volatile uint8_t* p = reinterpret_cast<volatile uint8_t*>(ctx);
  for (size_t k = 0; k < sizeof(*ctx); ++k) p[k] = 0;
}

void qz_sha160it(uint8_t digest[20], const uint8_t* data, uint32_t len) {
  qz_sha1_context ctx;
  qz_sha1_init(&ctx);
  qz_sha1_update(&ctx, data, len);
  qz_sha1_final(&ctx, digest);
}
