// What a VOD channel task asks of the VOD manager that made it: whether the VOD mode is
// being left (and who frees a task then), the account, user and token texts, the log
// server, the manager's part of the metric record, the foreground count that background
// caching waits for, and whether a peer connection may take one more peer. A task without a manager answers as a lone task would.
#pragma once

#include <cstdint>

class CChanMetric;
class IChanTask;
struct qz_sock_addr;

class IVodTaskManager {
 public:
  virtual ~IVodTaskManager() = default;
  // True once the manager is leaving the VOD mode.
  virtual bool isLeaving() = 0;
  // Frees a task left over while leaving (called from the task's own timer).
  virtual void clearUnexcepedTask(IChanTask* task) = 0;
  virtual unsigned char* getAccountId(uint16_t* length) = 0;
  virtual const char* getUserAccountId(uint16_t* length) = 0;
  virtual unsigned char* getSystemAttr(uint16_t* length) = 0;
  virtual qz_sock_addr* getLogServerAddr() = 0;
  virtual void getChanMetric(CChanMetric& metric) = 0;
  // Playing tasks that download in the foreground.
  virtual uint32_t foregroundCount() = 0;
  virtual uint32_t peerTotal() = 0;
  // Whether a channel with `own` connected peers may take one more, under the peer limit.
  virtual bool checkNewPeer(uint32_t own, uint32_t limit, bool inPlay) = 0;
};
