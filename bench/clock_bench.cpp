// The engine clock: the soft timer's cached read against a real monotonic read.
#include <benchmark/benchmark.h>
#include <time.h>

#include "runtime/qz_time.h"

namespace {

void BM_QzClockCached(benchmark::State& state) {
  qz_clock_ums();
  qz_set_and_clear_soft_timer(1);
  for (auto _ : state) benchmark::DoNotOptimize(qz_clock());
  qz_set_and_clear_soft_timer(0);
}

void BM_QzClockReal(benchmark::State& state) {
  qz_set_and_clear_soft_timer(0);
  for (auto _ : state) benchmark::DoNotOptimize(qz_clock());
}

void BM_ClockGettimeMonotonic(benchmark::State& state) {
  timespec ts;
  for (auto _ : state) {
    clock_gettime(CLOCK_MONOTONIC, &ts);
    benchmark::DoNotOptimize(ts);
  }
}

BENCHMARK(BM_QzClockCached);
BENCHMARK(BM_QzClockReal);
BENCHMARK(BM_ClockGettimeMonotonic);

}  // namespace
