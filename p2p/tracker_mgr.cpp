/*
 * Creates shared trackers on demand through per-kind factories; until a kind has one, getTracker
 * returns null and tries again on the next call. Creation and closing share one lock, while
 * finding an existing tracker takes none.
 */
#include "p2p/tracker_mgr.h"

#include "p2p/tracker_base.h"
#include "runtime/qz_singleton.h"

namespace {

std::atomic<CTrackerMgr::tracker_factory> g_factories[CTrackerMgr::kKinds];

}  // namespace

CTrackerMgr* CTrackerMgr::instance() { return qz_singleton<CTrackerMgr>::instance(); }

void CTrackerMgr::set_factory(uint32_t kind, tracker_factory factory) {
  if (kind < kKinds) g_factories[kind].store(factory);
}

CTrackerMgr::CTrackerMgr() {
  for (auto& t : m_trackers) t.store(nullptr);
}

CTrackerMgr::~CTrackerMgr() {
  for (uint32_t k = 0; k < kKinds; ++k) closeTracker(k);
}

TrackerBase* CTrackerMgr::getTracker(uint32_t kind) {
  if (kind >= kKinds) return nullptr;
  TrackerBase* t = m_trackers[kind].load(std::memory_order_acquire);
  if (t) return t;
  m_lock.lock();
  // Another thread may have created it since the first load, so look again under the lock. The
  // release store below publishes a finished object to the acquire load above.
  t = m_trackers[kind].load(std::memory_order_relaxed);
  if (!t) {
    tracker_factory make = g_factories[kind].load();
    t = make ? make(kind) : nullptr;
    m_trackers[kind].store(t, std::memory_order_release);
  }
  m_lock.unlock();
  return t;
}

void CTrackerMgr::closeTracker(uint32_t kind) {
  if (kind >= kKinds) return;
  m_lock.lock();
  TrackerBase* t = m_trackers[kind].exchange(nullptr, std::memory_order_acq_rel);
  if (t) {
    // A started tracker has a reactor timer: stop it before it is freed.
    t->stop_work();
    delete t;
  }
  m_lock.unlock();
}
