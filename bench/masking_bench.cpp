// Datagram masking throughput: header spans of real datagrams and large index objects.
#include <benchmark/benchmark.h>

#include <vector>

#include "runtime/p2p_utils.h"

static void BM_MaskSpan(benchmark::State& state) {
  const size_t len = static_cast<size_t>(state.range(0));
  const size_t offset = static_cast<size_t>(state.range(1));
  std::vector<uint8_t> buf(len + 8, 0x5A);
  uint32_t R = 0x1234567;
  for (auto _ : state) {
    P2PUtils::randDatOrd(R, buf.data() + offset, static_cast<uint32_t>(len));
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}
// 44 and 48 bytes: the masked spans of tracker and peer-control headers; 64 KiB: index objects.
BENCHMARK(BM_MaskSpan)->Args({32, 0})->Args({44, 0})->Args({44, 1})->Args({48, 0})->Args({48, 3})->Args({65536, 0})->Args({65536, 1});
