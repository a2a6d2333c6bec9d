// The process-wide holder of the trackers that no channel owns, one per kind:
// 1 VOD and 2 VOD catch-up (a live channel owns its own live tracker, so kind
// 0 is never asked for). The tracker classes live above this layer, which
// installs how each kind is made.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/critical_section.h"

class TrackerBase;

class CTrackerMgr {
 public:
  static constexpr uint32_t kKinds = 3;

  // Makes a constructed, not yet initialised tracker of `kind`; null when
  // memory runs out.
  typedef TrackerBase* (*tracker_factory)(uint32_t kind);

  static CTrackerMgr* instance();
  // The live layer installs CLiveTracker for kind 0, the VOD layer CVodTracker
  // for kinds 1 and 2. A kind without a factory is never created.
  static void set_factory(uint32_t kind, tracker_factory factory);

  CTrackerMgr();
  // Closes kinds 0, 1 and 2 in that order.
  ~CTrackerMgr();
  CTrackerMgr(const CTrackerMgr&) = delete;
  CTrackerMgr& operator=(const CTrackerMgr&) = delete;

  // The tracker of `kind`, created on first use; null above 2. Its user calls
  // initialize and start.
  TrackerBase* getTracker(uint32_t kind);
  // Stops the tracker (timer cancelled, logout sent once) and deletes it.
  void closeTracker(uint32_t kind);

 private:
  critical_section m_lock;
  std::atomic<TrackerBase*> m_trackers[kKinds];
};
