// ctest-labels: tsan
#include "runtime/builtin_keys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/qz_aes.h"

namespace {

// The host's thread changes the settings while engine threads encipher with them: every
// reader sees one whole key, never a mix of two.
TEST(BuiltinKeys, SetWhileOthersRead) {
  uint8_t keyA[16], keyB[16];
  qz_get_cache_aes_key(keyA);
  std::memset(keyB, 0x5a, sizeof(keyB));
  const std::string pmA = qz_get_pm_aes_key();
  const std::string pmB = "another-pm-key-of-24-chr";
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      uint8_t k[16];
      uint8_t in[64] = {}, out[64];
      while (!stop.load()) {
        qz_get_cache_aes_key(k);
        if (std::memcmp(k, keyA, 16) != 0 && std::memcmp(k, keyB, 16) != 0) mixed++;
        std::string pm = qz_get_pm_aes_key();
        if (pm != pmA && pm != pmB) mixed++;
        qz_aes_ctr_crypt(in, sizeof(in), out, nullptr, nullptr);
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    qz_set_cache_aes_key(i % 2 ? keyB : keyA);
    qz_set_pm_aes_key(i % 2 ? pmB.c_str() : pmA.c_str());
  }
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(mixed.load(), 0);
  qz_set_cache_aes_key(keyA);
  qz_set_pm_aes_key(pmA.c_str());
}

}  // namespace
