/*
 * Holds the process-wide cache key, cache IV and pm key, starting from built-in defaults that
 * setters can replace at run time. All access goes through one lazily created object and its
 * mutex, and getters hand out copies, so a reader cannot see a half-replaced value. A value
 * fetched earlier does not follow a later change.
 */
#include "runtime/builtin_keys.h"

#include <cstring>
#include <mutex>

namespace {

// 15 printable characters and a NUL.
constexpr uint8_t kDefaultCacheKey[16] = {'q', 'e', 'l', '-', 'v', 'o', 'd', '-',
                                          'c', 'a', 'c', 'h', 'e', '-', 'k', '\0'};
constexpr uint8_t kDefaultCacheIv[16] = {0x3a, 0x91, 0x5c, 0x07, 0xe2, 0x48, 0xb6, 0x1d,
                                         0x70, 0xcf, 0x24, 0x8b, 0x5e, 0xa3, 0x16, 0xd9};
// 24 characters, as the pm server expects.
constexpr char kDefaultPmKey[] = "qel-vod-pm-login-key-v01";

struct Keys {
  std::mutex mu;  // set by the host's thread, read by the engine's threads
  uint8_t cacheKey[16];
  uint8_t cacheIv[16];
  std::string pmKey;
  Keys() : pmKey(kDefaultPmKey) {
    std::memcpy(cacheKey, kDefaultCacheKey, 16);
    std::memcpy(cacheIv, kDefaultCacheIv, 16);
  }
};

// A function-local static is built on first use, once even if threads race, so the defaults are in
// place before any getter or setter touches them.
Keys& keys() {
  static Keys k;
  return k;
}

}  // namespace

// The caller must supply 16 writable bytes; the pointer is not tested.
void qz_get_cache_aes_key(uint8_t key[16]) {
  Keys& k = keys();
  std::lock_guard<std::mutex> g(k.mu);
  std::memcpy(key, k.cacheKey, 16);
}

void qz_set_cache_aes_key(const uint8_t key[16]) {
  if (key == nullptr) return;
  Keys& k = keys();
  std::lock_guard<std::mutex> g(k.mu);
  std::memcpy(k.cacheKey, key, 16);
}

void qz_get_cache_aes_iv(uint8_t iv[16]) {
  Keys& k = keys();
  std::lock_guard<std::mutex> g(k.mu);
  std::memcpy(iv, k.cacheIv, 16);
}

void qz_set_cache_aes_iv(const uint8_t iv[16]) {
  if (iv == nullptr) return;
  Keys& k = keys();
  std::lock_guard<std::mutex> g(k.mu);
  std::memcpy(k.cacheIv, iv, 16);
}

std::string qz_get_pm_aes_key() {
  Keys& k = keys();
  std::lock_guard<std::mutex> g(k.mu);
  // The returned copy is made before the guard releases the lock.
  return k.pmKey;
}

bool qz_set_pm_aes_key(const char* key) {
  if (key == nullptr || *key == '\0') return false;
  Keys& k = keys();
  std::lock_guard<std::mutex> g(k.mu);
  k.pmKey = key;
  return true;
}
