// Standard CRC-32 (IEEE 802.3, zlib, PNG): reflected polynomial 0xEDB88320.
#pragma once

#include <cstdint>

struct qz_crc32_context {
  uint32_t value;  // running value, not yet inverted
};

void qz_crc32_init(qz_crc32_context* ctx);
// Returns the CRC of everything fed so far.
uint32_t qz_crc32_update(qz_crc32_context* ctx, const uint8_t* data, uint32_t n);
// Returns the inverted running value and stores it back.
uint32_t qz_crc32_final(qz_crc32_context* ctx);
uint32_t qz_crc32_calc(const uint8_t* data, uint32_t n);
