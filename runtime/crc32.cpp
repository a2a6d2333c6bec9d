/*
 * Computes the checksum bit by bit without a table, carrying the running value in the context from
 * init through the updates to final.
 */
#include "runtime/crc32.h"

void qz_crc32_init(qz_crc32_context* ctx) { ctx->value = 0xFFFFFFFFu; }

uint32_t qz_crc32_update(qz_crc32_context* ctx, const uint8_t* data, uint32_t n) {
  uint32_t v = ctx->value;
  for (uint32_t i = 0; i < n; ++i) {
    v ^= data[i];
    // The subtraction gives all ones for a set low bit and zero otherwise, applying the polynomial
    // without a branch.
    for (int b = 0; b < 8; ++b) v = (v >> 1) ^ (0xEDB88320u & (0u - (v & 1u)));
  }
  ctx->value = v;
  return ~v;
}

uint32_t qz_crc32_final(qz_crc32_context* ctx) {
  ctx->value = ~ctx->value;
  return ctx->value;
}

uint32_t qz_crc32_calc(const uint8_t* data, uint32_t n) {
  qz_crc32_context ctx;
  qz_crc32_init(&ctx);
  qz_crc32_update(&ctx, data, n);
  return qz_crc32_final(&ctx);
}
