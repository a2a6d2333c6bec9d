// The thin client's response parser, fed the same input as one piece and in two piece
// sizes from 1 to 69 bytes drawn from its last bytes, with unused bytes kept in front of
// the next piece as the read step does. Drawing the sizes keeps every size reachable while
// each run stays short.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sanitizer/asan_interface.h>

#include "runtime/thin_http_client.h"

namespace {

struct Sink : httpRecieve {
  uint64_t bytes = 0;
  int onFinished(uint32_t, uint16_t, void*) override { return 0; }
  int onRecieve(uint32_t, const char* data, uint32_t, uint32_t len, uint32_t, void*) override {
    // Touch every byte so the sanitizer sees reads past the piece.
    for (uint32_t i = 0; i < len; ++i) bytes += static_cast<uint8_t>(data[i]);
    return static_cast<int>(len);
  }
  int onSended(uint32_t, const void*, void*) override { return 0; }
  void onReciverReleased() override {}
  int onRedirect(uint32_t, void*, const char* location) override {
    bytes += std::strlen(location);
    return 0;
  }
};

// One reading of the input in pieces of `piece` bytes. What the parser sees is the held
// bytes and the new piece with a terminator after them; the bytes around that run are
// poisoned, so a read before or past it is caught without a heap block per call.
void feed(const uint8_t* data, size_t size, size_t piece) {
  constexpr uint32_t kCap = CThinHttpClient::kRecvBufferSize;
  alignas(8) static char area[8 + kCap + 8];
  char* const run = area + 8;
  Sink sink;
  clientTask task;
  task.receiver = &sink;
  task.state = kTaskReceiving;
  task.conn_state = kConnReady;
  task.head_expected = 1;
  uint32_t held = 0;
  size_t at = 0;
  while (at < size && task.state == kTaskReceiving && task.conn_state != kConnFailed) {
    const size_t n = std::min<size_t>({piece, size - at, kCap - held});
    if (n == 0) break;  // a head larger than the receive buffer
    ASAN_UNPOISON_MEMORY_REGION(area, sizeof area);
    std::memcpy(run + held, data + at, n);
    at += n;
    const uint32_t avail = held + static_cast<uint32_t>(n);
    run[avail] = '\0';
    ASAN_POISON_MEMORY_REGION(area, 8);
    ASAN_POISON_MEMORY_REGION(run + avail + 1, sizeof area - 8 - avail - 1);
    const uint32_t used = CThinHttpClient::parseTaskData(&task, run, avail);
    ASAN_UNPOISON_MEMORY_REGION(area, sizeof area);
    if (used > avail) abort();
    held = avail - used;
    std::memmove(run, run + used, held);
  }
  if (task.state == kTaskReceiving && task.conn_state != kConnFailed && held == 0)
    CThinHttpClient::finishOnClose(&task);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("QZ_LOG_QUIET", "1", 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  feed(data, size, std::max<size_t>(1, size));  // the whole input at once
  // Piece sizes from the last bytes: a mutation there tries another size. The bytes are
  // scrambled first, so the zero and 0xFF bytes mutations favour do not make one-byte
  // pieces (the slowest reading) the common case.
  for (size_t k = 1; k <= 2 && k <= size; ++k) feed(data, size, 1 + (data[size - k] ^ 0x5A) % 69);
  return 0;
}
