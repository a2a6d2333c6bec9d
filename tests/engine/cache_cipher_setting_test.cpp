// The cache cipher's key and counter block as settings: a value of exactly 32 hex digits
// replaces the built-in one, anything else changes nothing and never reaches the log.
#include "engine/cache_cipher_setting.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/setting_table.h"
#include "runtime/builtin_keys.h"
#include "tests/runtime/support/log_capture.h"

namespace {

// Reads the process-wide key and counter block when built and writes them back when destroyed, so
// the values the test installs do not outlive it.
struct SavedKeys {
  uint8_t key[16], iv[16];
  SavedKeys() {
    qz_get_cache_aes_key(key);
    qz_get_cache_aes_iv(iv);
  }
  ~SavedKeys() {
    qz_set_cache_aes_key(key);
    qz_set_cache_aes_iv(iv);
  }
};

// Writes the high nibble of each byte first, in lower case: 0xAB gives "ab". An upper-case setting
// therefore compares equal to the lower-case text.
std::string hex(const uint8_t* b) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) s += {d[b[i] >> 4], d[b[i] & 15]};
  return s;
}

TEST(CacheCipherSetting, OnlyThirtyTwoHexDigitsReplaceTheKeyOrCounter) {
  SavedKeys saved;
  const std::string builtinKey = hex(saved.key), builtinIv = hex(saved.iv);
  // The refused digit rows each miss by one thing: 31 digits, 33 digits, or 32 characters ending
  // in g.
  struct Case {
    const char* value;
    bool taken;
  } cases[] = {
      {"00112233445566778899aabbccddeeff", true},  {"00112233445566778899AABBCCDDEEFF", true},
      {"00112233445566778899aabbccddeef", false},  {"00112233445566778899aabbccddeeff0", false},
      {"00112233445566778899aabbccddeefg", false}, {"", false},
      {"../../../../../../../../../../..", false},
  };
  for (const Case& c : cases) {
    qztest::LogCapture log;
    // Start each row from the built-in pair; otherwise a refused value would be compared with the
    // key an accepted row left behind.
    qz_set_cache_aes_key(saved.key);
    qz_set_cache_aes_iv(saved.iv);
    config_system((std::string("cacheKey=") + c.value + "&cacheIv=" + c.value).c_str());
    uint8_t key[16], iv[16];
    qz_get_cache_aes_key(key);
    qz_get_cache_aes_iv(iv);
    if (c.taken) {
      EXPECT_EQ(hex(key), "00112233445566778899aabbccddeeff") << c.value;
      EXPECT_EQ(hex(iv), "00112233445566778899aabbccddeeff") << c.value;
    } else {
      EXPECT_EQ(hex(key), builtinKey) << c.value;
      EXPECT_EQ(hex(iv), builtinIv) << c.value;
      // An empty text is found in any string, so the log check would tell nothing for that row.
      if (c.value[0] != '\0') {
        EXPECT_FALSE(log.contains(c.value)) << "a key value reached the log";
      }
    }
  }
  set_cache_key_param(nullptr);
  set_cache_iv_param(nullptr);
}

}  // namespace
