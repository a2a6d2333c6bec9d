// SHA-1 (FIPS 180-4): incremental context and a one-shot form. Digests are 20 raw bytes.
#pragma once

#include <cstdint>

constexpr uint32_t kQzSha1DigestLen = 20;

struct qz_sha1_context {
  uint32_t state[5];  // running hash
  uint32_t count[2];  // message length in bits, low word first
  uint8_t buffer[64]; // bytes of the current incomplete block
};

// Loads the initial words and clears the bit count.
void qz_sha1_init(qz_sha1_context* ctx);
// Adds len bytes to the message; the caller's data is never written.
void qz_sha1_update(qz_sha1_context* ctx, const uint8_t* data, uint32_t len);
// Writes the digest and wipes the whole context; reuse needs qz_sha1_init.
void qz_sha1_final(qz_sha1_context* ctx, uint8_t digest[20]);
// One-shot SHA-1 of a buffer.
void qz_sha160it(uint8_t digest[20], const uint8_t* data, uint32_t len);
