// What the disk-cache tests share: running the comm thread's jobs in the test, sizes and
// wall-clock seconds the cache sees, the cache cipher through the openssl command line,
// and item hashes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qztest {

// Runs the queued comm-thread jobs on this thread until none waits.
void drain_vod_jobs();

// While one exists, the cache sees these sizes (MiB): the file system's total and free
// space, and usedPerDir for every item directory (and for the work path).
class FakeDiskSizes {
 public:
  FakeDiskSizes(uint32_t totalMib, uint32_t freeMib, uint32_t usedPerDirMib = 0);
  ~FakeDiskSizes();
  FakeDiskSizes(const FakeDiskSizes&) = delete;
  FakeDiskSizes& operator=(const FakeDiskSizes&) = delete;
  void set(uint32_t totalMib, uint32_t freeMib, uint32_t usedPerDirMib);
};

// While one exists, the wall clock reads these seconds.
class FakeWallClock {
 public:
  explicit FakeWallClock(uint64_t sec);
  ~FakeWallClock();
  FakeWallClock(const FakeWallClock&) = delete;
  FakeWallClock& operator=(const FakeWallClock&) = delete;
  void set(uint64_t sec);
};

// The key and counter block the cache cipher uses now, as hex.
std::string cache_key_hex();
std::string cache_iv_hex();
// `openssl enc -aes-128-ctr` under those values: the deciphered bytes of a file, and a
// plain text enciphered into a file. A missing openssl fails the calling test.
std::string openssl_ctr_decipher_file(const std::string& path, bool* ok);
bool openssl_ctr_encipher_to_file(const std::string& plain, const std::string& path);

void write_bytes(const std::string& path, const std::string& bytes);
// The mode bits of a path (-1 when missing).
int file_mode(const std::string& path);
// The names in a directory (no "." or ".."), sorted.
std::vector<std::string> dir_names(const std::string& path);

// A distinct 20-byte item hash per seed, and its 40 upper-case hex digits.
void item_hash(uint32_t seed, uint8_t out[20]);
std::string item_hex(uint32_t seed);
// Deterministic bytes for block n of an item.
std::string block_bytes(uint32_t seed, uint32_t n, uint32_t len);

}  // namespace qztest
