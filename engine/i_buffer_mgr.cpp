/*
 * Holds two process-wide function pointers in atomics, so they can be set and read from different
 * threads; a later set replaces the earlier one.
 */
#include "engine/i_buffer_mgr.h"

#include <atomic>

namespace {
std::atomic<qz_buffer_mgr_accessor> g_buffer_mgr_accessor{nullptr};
}  // namespace

void qz_set_buffer_mgr_accessor(qz_buffer_mgr_accessor accessor) {
  g_buffer_mgr_accessor.store(accessor);
}

IBufferMgr* qz_get_buffer_mgr() {
  // Loaded once, so the null test and the call see the same pointer.
  qz_buffer_mgr_accessor accessor = g_buffer_mgr_accessor.load();
  return accessor != nullptr ? accessor() : nullptr;
}

namespace {
std::atomic<qz_buffer_opened_fn> g_buffer_opened_hook{nullptr};
}  // namespace

void qz_set_buffer_opened_hook(qz_buffer_opened_fn hook) { g_buffer_opened_hook.store(hook); }

qz_buffer_opened_fn qz_get_buffer_opened_hook() { return g_buffer_opened_hook.load(); }
