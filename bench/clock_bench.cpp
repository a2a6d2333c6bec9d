// The engine clock, read when asked whether the comm thread's soft timer is set or not,
// against a bare monotonic read (what a cache refreshed every millisecond used to save).
#include <benchmark/benchmark.h>
#include <time.h>

#include "runtime/qz_time.h"

namespace {

void BM_QzClockSoftTimerSet(benchmark::State& state) {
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

BENCHMARK(BM_QzClockSoftTimerSet);
BENCHMARK(BM_QzClockReal);
BENCHMARK(BM_ClockGettimeMonotonic);

}  // namespace
