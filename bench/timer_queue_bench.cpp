// Cost of one timer pass over the main reactor's 400 slots, so channel work can be sized
// against it: a pass that finds nothing due, and one where every timer is due.
#include <benchmark/benchmark.h>

#include <vector>

#include "runtime/event_handler.h"
#include "runtime/timer_queue.h"

namespace {

uint64_t g_now = 0;
uint64_t bench_clock() { return g_now; }

struct Tick : qz_event_handler {
  int handle_timeout(void*) override {
    benchmark::ClobberMemory();
    return 0;
  }
};

void fill(j_timer_queue& q, std::vector<Tick>& handlers, uint32_t period) {
  q.set_clock(bench_clock);
  q.open(400, "main");
  g_now = 1000;
  for (Tick& t : handlers) q.add(&t, period, "tick");
}

auto run = [](const char*, qz_event_handler*, auto&& call) { call(); };

void BM_TimerPass400NoneDue(benchmark::State& state) {
  std::vector<Tick> handlers(400);
  j_timer_queue q;
  fill(q, handlers, 1000000);
  uint64_t now = 1001;
  for (auto _ : state) benchmark::DoNotOptimize(q.run_pass<qz_event_handler>(now++, run));
}
BENCHMARK(BM_TimerPass400NoneDue);

void BM_TimerPass400AllDue(benchmark::State& state) {
  std::vector<Tick> handlers(400);
  j_timer_queue q;
  fill(q, handlers, 1);
  uint64_t now = 1001;
  int fired = 0;
  for (auto _ : state) fired += q.run_pass<qz_event_handler>(now++, run);
  state.SetItemsProcessed(fired);
}
BENCHMARK(BM_TimerPass400AllDue);

}  // namespace
