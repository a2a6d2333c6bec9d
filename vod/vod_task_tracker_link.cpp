/*
 * Forwards a task's tracker calls to the shared tracker. The pointer may be null: getters then
 * return null, 0 or a value-initialized address, and the other calls do nothing. Since the tracker
 * is shared, a change such as setLocalAddr or changeNextAddr reaches the other tasks of that kind
 * too.
 */
#include "vod/vod_task_tracker_link.h"

#include "vod/vod_tracker.h"

ITracker* CVodTaskTrackerLink::tracker() { return tracker_; }

ICommBase* CVodTaskTrackerLink::getCommCtrl() { return tracker_ != nullptr ? tracker_->getCommCtrl() : nullptr; }

qz_sock_addr CVodTaskTrackerLink::getSelfAddr() {
  return tracker_ != nullptr ? tracker_->getSelfAddr() : qz_sock_addr{};
}

void CVodTaskTrackerLink::setLocalAddr(const qz_sock_addr& addr) {
  if (tracker_ != nullptr) tracker_->setLocalAddr(addr);
}

uint32_t CVodTaskTrackerLink::getTrackerGroupNum() {
  return tracker_ != nullptr ? tracker_->getTrackerGroupNum() : 0;
}

void CVodTaskTrackerLink::changeNextAddr() {
  if (tracker_ != nullptr) tracker_->changeNextAddr();
}

void CVodTaskTrackerLink::onUpdateLocalIP() {
  if (tracker_ != nullptr) tracker_->onUpdateLocalIP();
}

uint64_t CVodTaskTrackerLink::getServerTime() { return tracker_ != nullptr ? tracker_->getServerTime() : 0; }

void CVodTaskTrackerLink::getChanMetric(CChanMetric& metric) {
  // Without a tracker the caller's metric stays as it was.
  if (tracker_ == nullptr) return;
  tracker_->transport().getChanMetric(metric);
  tracker_->getChanMetric(metric);
}
