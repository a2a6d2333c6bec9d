// A VOD task's block side over hostile sequences: the player's requests (any offset, block
// and id), downloads that come back with any block number, length and resource type, loads
// of any block, failures, disk holdings and timer ticks, on an item of any geometry (block
// count unknown included). Every window, bit and list bound is exercised under the
// sanitizers; the download engine's list and the ready bits are checked to stay in range.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/object_value.h"
#include "p2p/storage_object.h"
#include "runtime/alloc.h"
#include "runtime/qz_time.h"
#include "runtime/select_reactor.h"
#include "tests/vod/support/vod_task_rig.h"

namespace {

uint64_t g_us = 1000000000ull;
uint64_t fuzz_clock() { return g_us; }

class Input {
 public:
  Input(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  bool more() const { return at_ < n_; }
  uint8_t u8() { return at_ < n_ ? d_[at_++] : 0; }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | u8();
    return v;
  }
  // Mostly small numbers (near the item), sometimes any.
  uint32_t block() {
    const uint8_t k = u8();
    return k < 200 ? k : u32();
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t at_ = 0;
};

const unsigned char kHash[20] = {7, 7, 7};

void receive(qztest::RigVodTask& task, uint32_t block, uint32_t len, uint8_t resType, uint32_t result) {
  StorageObject* obj = create_storage_object(kHash, kHash, kStorageOwnerCreator, 9);
  if (obj == nullptr) return;
  unsigned char* bytes = static_cast<unsigned char*>(QZ_MALLOC(len ? len : 1));
  if (bytes != nullptr) std::memset(bytes, 0x1F, len ? len : 1);
  obj->data = new CObjectValue(bytes, len);
  obj->tsIdx = block;
  obj->resType = resType;
  const uint32_t hashV = obj->hashV;
  task.notifyRecvResult(obj, result, 0, 0, 0);
  free_storage_object(obj, hashV, kStorageOwnerCreator, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qz_set_mono_clock_source(fuzz_clock);
  Input in(data, size);
  static const uint32_t kSizes[] = {0, 1, 1000, 65536, 262144};
  const uint32_t blockSize = kSizes[in.u8() % 5];
  const uint8_t countKind = in.u8();
  const uint32_t blockCount = countKind % 4 == 0 ? 0xFFFFFFFFu : countKind % 64;
  const uint64_t fileSize = uint64_t(blockSize) * (blockCount == 0xFFFFFFFFu ? 0 : blockCount) - (in.u8() % 3);
  const uint8_t solution = (in.u8() % 3 == 0) ? 2 : 1;

  qz_select_reactor reactor;
  reactor.open(32, 4, "fuzz", nullptr);
  qztest::RigTracker tracker;
  qztest::RigVodTask task(kHash, 9, blockSize, blockCount, fileSize, solution, in.u8() & 1);
  if (task.create(&reactor, &tracker) != 0) return 0;
  task.m_cdnMode = in.u8() & 1;
  while (in.more()) {
    switch (in.u8() % 9) {
      case 0: {
        const uint64_t hi = in.u8();
        task.request_block_by_offset((hi << 32) | in.u32());
        break;
      }
      case 1:
        task.request_block_by_id_push(in.block());
        break;
      case 2:
        task.request_block_by_id_pull(in.block());
        break;
      case 3:
        task.request_isolated_block_by_id(in.block(), in.u8() % 6);
        break;
      case 4: {
        const uint32_t block = in.block();
        const uint32_t len = in.u8() < 128 ? blockSize : in.u32() % 300000;
        const uint8_t resType = in.u8() % 6;
        receive(task, block, len, resType, in.u8() < 32 ? 404 : 0);
        break;
      }
      case 5:
        task.rigStore->loaded(in.block(), "x", in.u8() % 5);
        break;
      case 6: {
        const uint32_t block = in.block();
        if (in.u8() & 1)
          task.rigCache->held.insert(block);
        else
          task.rigCache->held.erase(block);
        break;
      }
      case 7:
        task.notifyFailed(in.block(), in.u8(), in.u8() % 6);
        break;
      default: {
        const int ticks = 1 + in.u8() % 20;
        for (int i = 0; i < ticks; ++i) {
          g_us += 50000;
          task.handle_timeout(nullptr);
          task.downEngine.handle_timeout(nullptr);
        }
        task.rigP2P->running.clear();
        break;
      }
    }
    if (task.downEngine.size() > CVodDownEngine::kListSize || task.downEngine.next() > task.downEngine.size())
      std::abort();
    // No ready bit outside the window.
    if (task.loadStart != CVodChanTask::kNone && task.loadEnd > task.loadStart) {
      const uint32_t span = task.loadEnd - task.loadStart;
      if (span < 32 && (task.readyBits >> span) != 0) std::abort();
    } else if (task.readyBits != 0) {
      std::abort();
    }
  }
  task.force_close();
  qz_set_mono_clock_source(nullptr);
  return 0;
}
