// mallocEx/free_ex against plain malloc/free at the sizes the engine allocates.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "runtime/alloc.h"

namespace {

// Each iteration hands its block back before asking for the next, so one block at most is held and
// the figure is for an allocate and free pair.
void BM_MallocEx(benchmark::State& state) {
  const uint64_t size = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    void* p = mallocEx(size, "alloc", 3, 0);
    benchmark::DoNotOptimize(p);
    free_ex(p);
  }
}

void BM_Malloc(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* p = std::malloc(size);
    // Making the pointer visible keeps the optimiser from dropping the unused malloc and free as a
    // pair, which would leave an empty loop to time.
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}

void BM_MallocExZeroed(benchmark::State& state) {
  const uint64_t size = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    void* p = mallocEx(size, "alloc", 4, 1);
    benchmark::DoNotOptimize(p);
    free_ex(p);
  }
}

void BM_Calloc(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    // One element of size bytes, so the request equals the one in BM_MallocExZeroed.
    void* p = std::calloc(1, size);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}

// Datagram, piece and segment-buffer sizes.
BENCHMARK(BM_MallocEx)->Arg(64)->Arg(1500)->Arg(65536)->Arg(1 << 20);
BENCHMARK(BM_Malloc)->Arg(64)->Arg(1500)->Arg(65536)->Arg(1 << 20);
BENCHMARK(BM_MallocExZeroed)->Arg(64)->Arg(1500)->Arg(65536);
BENCHMARK(BM_Calloc)->Arg(64)->Arg(1500)->Arg(65536);

}  // namespace
