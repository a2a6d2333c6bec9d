// Allocation sequences read from the input: every hand-out of the block arena and the
// bump allocator must be writable in full and never overlap another live one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>

#include "runtime/qz_pool.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Records [start, start + len) and checks it against the ranges handed out before.
void claim(std::map<uintptr_t, size_t>& live, void* p, size_t len) {
  if (len == 0) return;
  uintptr_t s = reinterpret_cast<uintptr_t>(p);
  auto next = live.lower_bound(s);
  if (next != live.end()) check(s + len <= next->first);
  if (next != live.begin()) {
    auto prev = std::prev(next);
    check(prev->first + prev->second <= s);
  }
  live[s] = len;
  std::memset(p, 0xA5, len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  qz_pool_t pool{};
  uint32_t block = 64u + data[0] * 16u;
  uint32_t max_blocks = 1u + data[1] % 40u;
  qz_pool_initialize(&pool, block, nullptr, nullptr, 1, 2, max_blocks, nullptr);
  std::map<uintptr_t, size_t> live;
  alignas(8) static char buf[4096];
  QZCachePool bump(buf, sizeof buf);
  std::map<uintptr_t, size_t> bump_live;
  for (size_t i = 2; i + 1 < size; i += 2) {
    uint32_t n = static_cast<uint32_t>(data[i]) << 4 | (data[i + 1] & 0x0f);
    switch (data[i + 1] >> 4) {
      case 0:
        qz_pool_reset(&pool);
        live.clear();
        break;
      case 1:
        bump.reset();
        bump_live.clear();
        break;
      case 2: case 3: case 4: {
        void* p = bump.calloc(n);
        if (p != nullptr) claim(bump_live, p, n);
        break;
      }
      default: {
        void* p = (data[i + 1] >> 4) & 1 ? qz_pool_zalloc(&pool, n) : qz_pool_alloc(&pool, n);
        if (p != nullptr) {
          check(reinterpret_cast<uintptr_t>(p) % 8 == 0);
          claim(live, p, n);
        }
        check(qz_pool_get_blocks(&pool) <= max_blocks);
        break;
      }
    }
  }
  qz_pool_release(&pool);
  return 0;
}
