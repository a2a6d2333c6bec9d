// SHA-256 (FIPS 180-4), one-shot only. The digest is 32 raw bytes.
#pragma once

#include <cstdint>

constexpr uint32_t kQzSha256DigestLen = 32;

// Everything lives on the stack: safe on any thread at the same time.
void qz_sha256it(uint8_t digest[32], const uint8_t* data, uint32_t len);
