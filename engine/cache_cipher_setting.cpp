/*
 * Turns the two cipher settings from hex text into 16 bytes each and passes them to the runtime.
 * Each setter parses into a local array first, so a value that fails halfway is never handed on.
 */
#include "engine/cache_cipher_setting.h"

#include <cstdint>
#include <cstring>

#include "runtime/builtin_keys.h"
#include "runtime/log.h"

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly 32 hexadecimal digits into 16 bytes.
bool parse16(const char* text, uint8_t out[16]) {
  // Checking the length first keeps the paired reads below inside the text.
  if (text == nullptr || std::strlen(text) != 32) return false;
  for (int i = 0; i < 16; ++i) {
    int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The first digit is the high half: "3f" gives 3 << 4 | 15 = 63.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

void set_cache_key_param(const char* value) {
  uint8_t key[16];
  if (!parse16(value, key)) {
    QZ_LOG_LEVEL_ERR(1, "config, cacheKey needs 32 hex digits, ignored");
    return;
  }
  qz_set_cache_aes_key(key);
}

void set_cache_iv_param(const char* value) {
  uint8_t iv[16];
  if (!parse16(value, iv)) {
    QZ_LOG_LEVEL_ERR(1, "config, cacheIv needs 32 hex digits, ignored");
    return;
  }
  qz_set_cache_aes_iv(iv);
}
