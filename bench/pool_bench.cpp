// The block arena against malloc for the many small records of a playlist parse.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/alloc.h"
#include "runtime/qz_pool.h"

namespace {

// Record sizes of a media playlist line: a segment record, its URI and a title.
constexpr uint32_t kSizes[] = {48, 96, 24};

void BM_PoolPlaylistRecords(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  for (auto _ : state) {
    qz_pool_t pool{};
    qz_pool_initialize(&pool, 5120, nullptr, nullptr, 16, 16, 65535, nullptr);
    for (int i = 0; i < lines; ++i) {
      for (uint32_t size : kSizes) {
        void* p = qz_pool_alloc(&pool, size);
        std::memset(p, 0, size);
        benchmark::DoNotOptimize(p);
      }
    }
    qz_pool_release(&pool);
  }
  state.SetItemsProcessed(state.iterations() * lines * 3);
}

void BM_MallocPlaylistRecords(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  std::vector<void*> held;
  held.reserve(static_cast<size_t>(lines) * 3);
  for (auto _ : state) {
    for (int i = 0; i < lines; ++i) {
      for (uint32_t size : kSizes) {
        void* p = std::malloc(size);
        std::memset(p, 0, size);
        held.push_back(p);
      }
    }
    for (void* p : held) std::free(p);
    held.clear();
  }
  state.SetItemsProcessed(state.iterations() * lines * 3);
}

BENCHMARK(BM_PoolPlaylistRecords)->Arg(100)->Arg(5000);
BENCHMARK(BM_MallocPlaylistRecords)->Arg(100)->Arg(5000);

}  // namespace
