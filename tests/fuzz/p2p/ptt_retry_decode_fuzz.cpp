// The piece-retry decoder over hostile codes: every piece it yields lies below
// end, it never consumes more than it was given, and it never reads past it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "p2p/ptt_retry_codec.h"
#include "runtime/byte_order.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  // The first byte picks end: a piece count, or none (0xFFFFFFFF).
  uint32_t end = data[0] & 1 ? 0xFFFFFFFFu : 1u + data[0] * 97u;
  size_t n = size - 1;
  std::unique_ptr<uint8_t[]> d(new uint8_t[n ? n : 1]);
  if (n) std::memcpy(d.get(), data + 1, n);
  vs_stack<unsigned int> s;
  uint32_t used = ptt_retry_packet_decode(n ? d.get() : nullptr, static_cast<uint32_t>(n), end, s);
  if (used > n) abort();
  unsigned int v;
  while (s.pop(v))
    if (v >= end) abort();
  return 0;
}
