/*
 * Test support for the VOD cache: it replaces the disk figures and the wall clock with settable
 * values, builds repeatable sample data, and runs the openssl command line as a second
 * implementation of the cache cipher. The fakes store their values in file-wide atomics and
 * install plain functions that read them, so two live objects of one kind share the same values.
 * Each destructor takes its hook out again, which ties a fake to the scope of its object.
 */
#include "tests/vod/support/vod_cache_rig.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "runtime/async_job_mng.h"
#include "runtime/builtin_keys.h"
#include "runtime/qz_time.h"
#include "tests/runtime/support/file_bytes.h"
#include "tests/runtime/support/run_command.h"
#include "tests/runtime/support/temp_dir.h"
#include "vod/vod_cache_files.h"
#include "vod/vod_file_storage.h"

namespace qztest {

// Runs the queued jobs on the calling thread; a job that keeps queueing another would keep this
// from returning.
void drain_vod_jobs() {
  CAsyncJobMng* jobs = CAsyncJobMng::instance();
  while (jobs->count() > 0) jobs->handle_timeout(nullptr);
}

namespace {

std::atomic<uint32_t> g_total{0}, g_free{0}, g_used{0};
uint32_t fake_total() { return g_total.load(); }
uint32_t fake_free() { return g_free.load(); }
uint32_t fake_work_used() { return g_used.load(); }
// The path is ignored, so every directory reports the same usage.
uint32_t fake_used_for(const char*) { return g_used.load(); }
const CVodFileStorage::SizeProbe kFakeProbe{fake_total, fake_free, fake_work_used, fake_used_for};

std::atomic<uint64_t> g_wall_us{0};
uint64_t fake_wall() { return g_wall_us.load(); }

std::string hex16(const uint8_t* b) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) s += {d[b[i] >> 4], d[b[i] & 15]};
  return s;
}

std::string openssl_args() {
  // CTR needs no padding and no salt header is written, so the cipher text is exactly as long as
  // the plain text.
  return "openssl enc -aes-128-ctr -nopad -nosalt -K " + cache_key_hex() + " -iv " + cache_iv_hex();
}

}  // namespace

FakeDiskSizes::FakeDiskSizes(uint32_t totalMib, uint32_t freeMib, uint32_t usedPerDirMib) {
  set(totalMib, freeMib, usedPerDirMib);
  CVodFileStorage::setSizeProbe(&kFakeProbe);
}
FakeDiskSizes::~FakeDiskSizes() { CVodFileStorage::setSizeProbe(nullptr); }
void FakeDiskSizes::set(uint32_t totalMib, uint32_t freeMib, uint32_t usedPerDirMib) {
  g_total = totalMib;
  g_free = freeMib;
  g_used = usedPerDirMib;
}

FakeWallClock::FakeWallClock(uint64_t sec) {
  set(sec);
  qz_set_wall_clock_source(fake_wall);
}
FakeWallClock::~FakeWallClock() { qz_set_wall_clock_source(nullptr); }
// Seconds become microseconds: 5 is stored as 5000000.
void FakeWallClock::set(uint64_t sec) { g_wall_us = sec * 1000000ull; }

std::string cache_key_hex() {
  uint8_t k[16];
  qz_get_cache_aes_key(k);
  return hex16(k);
}
std::string cache_iv_hex() {
  uint8_t v[16];
  qz_get_cache_aes_iv(v);
  return hex16(v);
}

std::string openssl_ctr_decipher_file(const std::string& path, bool* ok) {
  return run_command(openssl_args() + " -d -in '" + path + "'", ok);
}

bool openssl_ctr_encipher_to_file(const std::string& plain, const std::string& path) {
  TempDir tmp;
  write_bytes(tmp.file("plain"), plain);
  bool ok = false;
  run_command(openssl_args() + " -e -in '" + tmp.file("plain") + "' -out '" + path + "'", &ok);
  return ok;
}

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Gives -1 when stat fails; the mask drops the file type, so 0100644 comes back as 0644.
int file_mode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

std::vector<std::string> dir_names(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  // readdir promises no order, so sorting makes the list comparable. A directory that cannot be
  // opened gives an empty list.
  std::sort(names.begin(), names.end());
  return names;
}

// Unsigned arithmetic wraps, so a seed gives the same 20 bytes everywhere; seed 0 starts with
// 0xdc.
void item_hash(uint32_t seed, uint8_t out[20]) {
  uint32_t x = seed * 2654435761u + 12345u;
  for (int i = 0; i < 20; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<uint8_t>(x >> 16);
  }
}

std::string item_hex(uint32_t seed) {
  uint8_t h[20];
  item_hash(seed, h);
  // 40 hex digits and the terminator.
  char t[41];
  CVodCacheFiles::hashToText(h, t);
  return t;
}

// Bytes depend on seed, n and position but not on len, so a shorter block is a prefix of a longer
// one.
std::string block_bytes(uint32_t seed, uint32_t n, uint32_t len) {
  std::string s(len, '\0');
  uint32_t x = seed * 7919u + n * 104729u + 1u;
  for (uint32_t i = 0; i < len; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace qztest
