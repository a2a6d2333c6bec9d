// The config cache file reader on any file: loads never read past the file or copy more
// than asked, and a store afterwards always leaves a file the reader accepts.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/local_cfg_cache.h"

// A replaced file is reported on the standard output: keep the run's output readable.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!std::freopen("/dev/null", "w", stdout)) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // On tmpfs where there is one: each store syncs its file.
  static const std::string path = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/qz_cfg_cache_fuzz_" + std::to_string(getpid()) + ".log";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  CLocalCfgCache cache(path);
  unsigned char buf[300];
  for (uint16_t key : {1, 3, 16, 17, 100, 0xFFFF}) {
    std::memset(buf, 0xAB, sizeof buf);
    uint32_t n = cache.load(key, buf, 256);
    if (n > 256 || buf[256] != 0xAB) __builtin_trap();
  }
  if (!cache.store(3, "abc", 3)) __builtin_trap();
  // An older, larger record of the key keeps its size, cleared after the new bytes.
  uint32_t n = cache.load(3, buf, sizeof buf);
  if (n < 4 || n % 4 || std::memcmp(buf, "abc", 4) != 0) __builtin_trap();
  for (uint32_t i = 4; i < n; ++i)
    if (buf[i] != 0) __builtin_trap();
  std::remove(path.c_str());
  return 0;
}
