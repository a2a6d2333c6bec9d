// Cost of one log line: prefix, formatting into the line buffer and the pieces handed on.
#include <benchmark/benchmark.h>

#include <string>

#include "runtime/log.h"

namespace {

void BM_LogShortLine(benchmark::State& state) {
  for (auto _ : state) QZ_LOG_LEVEL_RECORD(6, "[%d] recv piece,%u,%s", 7, 1234u, "10.0.0.1:41000");
}

void BM_LogLongLine(benchmark::State& state) {
  const std::string text(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) QZ_LOG_LEVEL_ERR(1, "%s", text.c_str());
}

BENCHMARK(BM_LogShortLine);
BENCHMARK(BM_LogLongLine)->Arg(2500)->Arg(10000);

}  // namespace
