// Index notices as peers send them (the live index payload: a key word and a masked HLS text
// or zlib-compressed RPD body), mutated, fed to the live download engine with ready notices
// and ticks in between.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/i_res_storage.h"
#include "engine/object_value.h"
#include "engine/res_message.h"
#include "live/live_down_engine.h"
#include "p2p/storage_object.h"
#include "runtime/select_reactor.h"
#include "runtime/zlib_utils.h"
#include "tests/engine/support/stub_chan_task.h"

namespace {

class Storage : public IResStorage {
 public:
  int register_handler(uint32_t, storage_notify_fn, void*) override { return 0; }
  StorageObject* object_get(const unsigned char*, uint32_t, uint32_t) override { return nullptr; }
  int notifyMessage(STA_MSG*, storage_notify_fn) override { return 0; }
  int putAndUpdate(StorageObject* obj) override {
    delete obj->data;  // taken, as the storage takes an index's payload
    obj->data = nullptr;
    return 0;
  }
  uint32_t getResNums() override { return 0; }
};

class Task : public qztest::StubChanTask {
 public:
  Task() : StubChanTask(nullptr, 1) { m_taskType = 1; }
  IResStorage* getStorageCtrl() override { return &storage; }
  Storage storage;
};

}  // namespace

// Input: records of [type byte][4-byte number][2-byte length][payload]; type 1 or 3 is an
// index notice, 2 a ready notice, anything else a tick.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    ZlibUtils::initZlib();
    return true;
  }();
  (void)once;
  qz_select_reactor reactor;
  reactor.open(4, 1, "fuzz", nullptr);
  Task task;
  CLiveDownEngine engine;
  engine.initialize(&reactor, &task);
  engine.start_work();
  size_t at = 0;
  while (at + 7 <= size) {
    const uint8_t type = data[at] % 5;
    uint32_t number;
    std::memcpy(&number, data + at + 1, 4);
    size_t len = size_t(data[at + 5]) << 8 | data[at + 6];
    at += 7;
    if (len > size - at) len = size - at;
    // An exact-size copy so that any read past the payload is caught.
    std::vector<uint8_t> payload(data + at, data + at + len);
    at += len;
    ResMessage m{0, type, number & 3, number % 64, task.m_chanHash, nullptr, payload.empty() ? nullptr : payload.data(),
                 uint32_t(payload.size()), nullptr};
    if (type == 1 || type == 3 || type == 2 || type == 4)
      engine.notify_res_ready(m);
    else
      engine.handle_timeout(nullptr);
    if (engine.queueLength() > 64) __builtin_trap();
  }
  return 0;
}
