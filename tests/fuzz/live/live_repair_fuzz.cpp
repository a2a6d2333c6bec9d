// A partly received segment (mutated TS data with holes) repaired by the live publisher:
// whatever is kept lies inside the segment and is handed on whole.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/chan_reciever.h"
#include "engine/res_idx_info.h"
#include "live/live_chan_publisher.h"
#include "runtime/alloc.h"
#include "tests/engine/support/stub_chan_task.h"

namespace {

class Receiver : public ChanReciever {
 public:
  int onPublishMetric(int, unsigned long, CChanMetric&) override { return 0; }
  int onPublishState(int, unsigned long, CChanMetric&) override { return 0; }
  int onPublishTs(int, unsigned, const unsigned char* data, unsigned len, unsigned offset, unsigned, unsigned total,
                  unsigned, int, unsigned char, unsigned char&) override {
    if (uint64_t(offset) + len > total || total > limit) __builtin_trap();
    for (unsigned i = 0; i < len; ++i) sum += data[i];  // every byte handed on is read
    return int(len);
  }
  void onUpdateInternetIP(int, const char*, unsigned short) override {}
  void onEvent(int, int, const char*, const char*) override {}
  void close() override {}
  bool tryPublishTs(int, unsigned, unsigned, unsigned, int, unsigned char) override { return true; }
  int onSwitchStream(int) override { return 0; }
  int onNewRequest(int, int) override { return 0; }
  int getPlayerCacheTimeMs(int) override { return 0; }
  int procHttpProxyEvent(int) override { return 0; }
  unsigned limit = 0;
  unsigned sum = 0;
};

class Task : public qztest::StubChanTask {
 public:
  Task() : StubChanTask(nullptr, 2) {
    m_taskType = 1;
    m_solutionType = 3;
  }
};

}  // namespace

// Input: [hole start 2 bytes][hole length 2 bytes][received fraction byte] then the segment.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    set_live_flow("0");
    return true;
  }();
  (void)once;
  if (size < 6) return 0;
  const uint32_t total = uint32_t(size - 5);
  uint32_t holeAt = (uint32_t(data[0]) << 8 | data[1]) % total;
  uint32_t holeLen = uint32_t(data[2]) << 8 | data[3];
  if (holeLen > total - holeAt) holeLen = total - holeAt;
  uint32_t received = uint32_t(uint64_t(total) * (uint32_t(data[4]) + 1) / 256);
  auto* buf = static_cast<unsigned char*>(QZ_ZALLOC(total));
  std::memcpy(buf, data + 5, received);
  std::memset(buf + holeAt, 0, holeLen);

  Task task;
  Receiver receiver;
  receiver.limit = total;
  auto* pub = new CLiveChanPublisher;
  pub->initialize(&task);  // its monitor timer is never run: the ticks come from here
  pub->register_reader(&receiver);
  char name[] = "LiveChanPublisher";
  pub->handle_timeout(name);
  RESIDXINFO_S entry{5, 20};
  pub->pushM3U8(&entry, 1);
  pub->notifyFailedWithPartData(5, 20, buf, holeAt < received ? holeAt : received, received, total);
  for (int i = 0; i < 4; ++i) pub->handle_timeout(name);
  pub->close();
  pub->handle_timeout(name);  // finishes the close and deletes the publisher
  return 0;
}
