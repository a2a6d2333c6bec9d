// Counting and searching over a 65,536-bit block map, random and clustered.
#include <benchmark/benchmark.h>

#include <random>

#include "runtime/bit_set.h"

namespace {

constexpr uint32_t kBits = 65536;

void fill(CBitSet& s, bool clustered) {
  std::mt19937 rng(1);
  if (clustered) {
    // The clustered map has 64 runs of 700 set bits, one at the start of each 1,024, so 44,800
    // bits are set.
    for (uint32_t i = 0; i < kBits; i += 1024) {
      for (uint32_t k = i; k < i + 700 && k < kBits; ++k) s.set_bit(k);
    }
  } else {
    for (uint32_t i = 0; i < kBits; ++i) {
      if (rng() & 1) s.set_bit(i);
    }
  }
}

void BM_BitSetCount(benchmark::State& state) {
  CBitSet s(kBits);
  fill(s, state.range(0) != 0);
  // The bounds 3 and 65,531 are not multiples of eight, so whole bytes alone cannot give the
  // count.
  for (auto _ : state) benchmark::DoNotOptimize(s.count(true, 3, kBits - 5));
}

void BM_BitSetNextBit(benchmark::State& state) {
  CBitSet s(kBits);
  fill(s, state.range(0) != 0);
  for (auto _ : state) {
    uint32_t n = 0;
    // After a hit on bit 65,535 the search restarts at 65,536, so nextBit has to accept that
    // index.
    for (uint32_t i = s.nextBit(0, false); i < kBits; i = s.nextBit(i + 1, false)) ++n;
    benchmark::DoNotOptimize(n);
  }
}

BENCHMARK(BM_BitSetCount)->Arg(0)->Arg(1);
BENCHMARK(BM_BitSetNextBit)->Arg(0)->Arg(1);

}  // namespace
