#include "engine/i_buffer_mgr.h"

#include <atomic>

namespace {
std::atomic<qz_buffer_mgr_accessor> g_buffer_mgr_accessor{nullptr};
}  // namespace

void qz_set_buffer_mgr_accessor(qz_buffer_mgr_accessor accessor) {
  g_buffer_mgr_accessor.store(accessor);
}

IBufferMgr* qz_get_buffer_mgr() {
  qz_buffer_mgr_accessor accessor = g_buffer_mgr_accessor.load();
  return accessor != nullptr ? accessor() : nullptr;
}
