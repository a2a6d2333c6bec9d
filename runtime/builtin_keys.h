// Built-in keys of the engine's ciphers, reachable as settings. The defaults are the values
// the engine always used, so stored cache files and the pm server keep working. Values are
// secrets: none of these functions logs them.
#pragma once

#include <cstdint>
#include <string>

constexpr uint32_t kQzCacheKeyLen = 16;

// Key and counter block of the VOD disk cache cipher (qz_aes_ctr_crypt without a key or iv).
void qz_get_cache_aes_key(uint8_t key[16]);
void qz_set_cache_aes_key(const uint8_t key[16]);
void qz_get_cache_aes_iv(uint8_t iv[16]);
void qz_set_cache_aes_iv(const uint8_t iv[16]);

// Password text of the pm-server login cipher. A null or empty text is refused (false).
std::string qz_get_pm_aes_key();
bool qz_set_pm_aes_key(const char* key);
