// The thin client's response parser, fed the same input in every piece size from 1 to 69
// bytes, with unused bytes kept in front of the next piece as the read step does.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setenv("QZ_LOG_QUIET", "1", 0);
  const uint32_t kCap = CThinHttpClient::kRecvBufferSize;
  // Pieces larger than the input all behave as one piece.
  const size_t largest = std::max<size_t>(1, std::min<size_t>(69, size));
  for (size_t piece = 1; piece <= largest; ++piece) {
    Sink sink;
    clientTask task;
    task.receiver = &sink;
    task.state = kTaskReceiving;
    task.conn_state = kConnReady;
    task.head_expected = 1;
    std::vector<char> buf(kCap + 1);
    uint32_t held = 0;
    size_t at = 0;
    while (at < size && task.state == kTaskReceiving && task.conn_state != kConnFailed) {
      const size_t n = std::min<size_t>({piece, size - at, kCap - held});
      if (n == 0) break;  // a head larger than the receive buffer
      std::memcpy(buf.data() + held, data + at, n);
      at += n;
      const uint32_t avail = held + static_cast<uint32_t>(n);
      // Exactly sized copy, so a read past the run is caught.
      std::vector<char> run(buf.begin(), buf.begin() + avail);
      run.push_back('\0');
      const uint32_t used = CThinHttpClient::parseTaskData(&task, run.data(), avail);
      if (used > avail) abort();
      held = avail - used;
      std::memcpy(buf.data(), run.data() + used, held);
    }
    if (task.state == kTaskReceiving && task.conn_state != kConnFailed && held == 0)
      CThinHttpClient::finishOnClose(&task);
  }
  return 0;
}
