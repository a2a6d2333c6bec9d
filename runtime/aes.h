// AES-128 block cipher (FIPS-197) with ECB, CBC and CTR modes on an explicit context.
#pragma once

#include <cstdint>

constexpr uint32_t kAesBlockLen = 16;
constexpr uint32_t kAesKeyLen = 16;

struct AES_ctx {
  uint8_t roundKeys[176];  // 11 round keys; the first 16 bytes are the key itself
  uint8_t iv[16];          // CBC chaining block or CTR counter block
};

// Expands the key; iv is left as it is.
void AES_init_ctx(AES_ctx* ctx, const uint8_t* key);
// Expands the key and copies the counter or chaining block.
void AES_init_ctx_iv(AES_ctx* ctx, const uint8_t* key, const uint8_t* iv);
void AES_ctx_set_iv(AES_ctx* ctx, const uint8_t* iv);

// One 16-byte block in place.
void AES_ECB_encrypt(const AES_ctx* ctx, uint8_t* buf);
void AES_ECB_decrypt(const AES_ctx* ctx, uint8_t* buf);

// In place, len a multiple of 16 (the caller's duty); iv ends as the last cipher block.
void AES_CBC_encrypt_buffer(AES_ctx* ctx, uint8_t* buf, uint32_t len);
void AES_CBC_decrypt_buffer(AES_ctx* ctx, uint8_t* buf, uint32_t len);

// out[k] = in[k] XOR key stream; in and out may be the same buffer. Every call starts a
// fresh key-stream block: the unused tail of the last block is dropped and the next call
// continues with the next counter value.
void AES_CTR_xcrypt_buffer(AES_ctx* ctx, const uint8_t* in, uint8_t* out, uint32_t len);
