// A VOD task's face of the process-wide VOD tracker of its kind (CVodTracker): shared by
// every task of that kind and owned by the manager, never by a task.
#pragma once

#include <cstdint>

#include "vod/i_vod_task_tracker.h"

class CVodTracker;

class CVodTaskTrackerLink : public IVodTaskTracker {
 public:
  explicit CVodTaskTrackerLink(CVodTracker* tracker) : tracker_(tracker) {}

  ITracker* tracker() override;
  ICommBase* getCommCtrl() override;
  qz_sock_addr getSelfAddr() override;
  void setLocalAddr(const qz_sock_addr& addr) override;
  uint32_t getTrackerGroupNum() override;
  void changeNextAddr() override;
  void onUpdateLocalIP() override;
  uint64_t getServerTime() override;
  void getChanMetric(CChanMetric& metric) override;

 private:
  CVodTracker* tracker_;
};
