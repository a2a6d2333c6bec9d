/*
 * Runs AES-128 counter mode over a buffer: qz_aes_ctr_crypt and qz_aes_encrypt each settle a
 * 16-byte key and counter block, then hand both to qz_aes_ctr_crypt_byiv, which does the cipher
 * run.
 */
#include "runtime/qz_aes.h"

#include <cstring>

#include "runtime/aes.h"
#include "runtime/builtin_keys.h"
#include "runtime/p2p_utils.h"
#include "runtime/sha256.h"

void qz_aes_ctr_crypt(const uint8_t* in, uint32_t len, uint8_t* out, const char* key,
                      const char* iv) {
  uint8_t k[16];
  uint8_t v[16];
  // Key and iv fall back separately, and a given one is read as 16 raw bytes, with no stop at a
  // NUL.
  if (key) {
    std::memcpy(k, key, 16);
  } else {
    qz_get_cache_aes_key(k);
  }
  if (iv) {
    std::memcpy(v, iv, 16);
  } else {
    qz_get_cache_aes_iv(v);
  }
  qz_aes_ctr_crypt_byiv(in, len, out, k, v);
}

void qz_aes_ctr_crypt_byiv(const uint8_t* in, uint32_t len, uint8_t* out, const uint8_t* key,
                           const uint8_t* iv) {
  AES_ctx ctx;
  AES_init_ctx_iv(&ctx, key, iv);
  AES_CTR_xcrypt_buffer(&ctx, in, out, len);
}

void qz_aes_encrypt(const char* password, const uint8_t* in, uint32_t len, uint8_t* out) {
  uint8_t digest[32];
  qz_sha256it(digest, reinterpret_cast<const uint8_t*>(password),
              static_cast<uint32_t>(std::strlen(password)));
  uint8_t key[16];
  uint8_t iv[16];
  P2PUtils::getKeyAndIv(digest, 32, 0, key, iv);
  qz_aes_ctr_crypt_byiv(in, len, out, key, iv);
}
