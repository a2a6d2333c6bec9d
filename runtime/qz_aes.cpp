#include "runtime/qz_aes.h"

#include <cstring>

#include "runtime/aes.h"
#include "runtime/builtin_keys.h"

void qz_aes_ctr_crypt(const uint8_t* in, uint32_t len, uint8_t* out, const char* key,
                      const char* iv) {
  uint8_t k[16];
  uint8_t v[16];
  if (key) std::memcpy(k, key, 16); else qz_get_cache_aes_key(k);
  if (iv) std::memcpy(v, iv, 16); else qz_get_cache_aes_iv(v);
  qz_aes_ctr_crypt_byiv(in, len, out, k, v);
}

void qz_aes_ctr_crypt_byiv(const uint8_t* in, uint32_t len, uint8_t* out, const uint8_t* key,
                           const uint8_t* iv) {
  AES_ctx ctx;
  AES_init_ctx_iv(&ctx, key, iv);
  AES_CTR_xcrypt_buffer(&ctx, in, out, len);
}
