// The flat API's standard playlist of an MPQ channel. The map's own text may be rewritten
// or freed by another thread at any time, so callers get copies taken under its lock.
#include <memory>

#include "engine/chan_api.h"
#include "engine/i_index_maps.h"
#include "runtime/alloc.h"

namespace {
struct FreeEx {
  void operator()(char* p) const { free_ex(p); }
};
}  // namespace

extern "C" {

char* copyStandardM3u8(int chan, uint32_t& length) {
  length = 0;
  IIndexMaps* maps = IIndexMaps::instance();
  return maps != nullptr ? maps->copyStandardM3u8(chan, length) : nullptr;
}

const char* getStandardM3u8(int chan, uint32_t& length) {
  // The caller does not free the text: the copy is held for the calling thread until its
  // next call (or its end), whatever other threads do to the channel meanwhile.
  thread_local std::unique_ptr<char, FreeEx> held;
  held.reset(copyStandardM3u8(chan, length));
  return held.get();
}

}  // extern "C"
