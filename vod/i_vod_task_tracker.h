// What a VOD channel task asks of the process-wide VOD tracker of its kind (CVodTracker
// behind it): its ITracker face and transport, its self address, the number of tracker
// addresses, the move to the next address, a local address change, and the server time of
// its last announce reply, and its parts of the metric. The tracker is shared, never owned by a task.
#pragma once

#include <cstdint>

#include "runtime/qz_os.h"

class CChanMetric;
class ICommBase;
class ITracker;

class IVodTaskTracker {
 public:
  virtual ~IVodTaskTracker() = default;
  virtual ITracker* tracker() = 0;
  virtual ICommBase* getCommCtrl() = 0;
  virtual qz_sock_addr getSelfAddr() = 0;
  virtual void setLocalAddr(const qz_sock_addr& addr) = 0;
  virtual uint32_t getTrackerGroupNum() = 0;
  virtual void changeNextAddr() = 0;
  virtual void onUpdateLocalIP() = 0;
  virtual uint64_t getServerTime() = 0;
  // The transport's and the tracker's parts of a task's metric record (its self and tracker
  // addresses among them).
  virtual void getChanMetric(CChanMetric& metric) = 0;
};
