// A channel's download scheduler as the P2P components see it. Implemented by
// the live and VOD download engines.
#pragma once

#include <cstdint>

struct ResMessage;

class IDownEngine {
 public:
  IDownEngine() {}
  virtual ~IDownEngine() {}

  // The result of one download.
  virtual void notifyResult(uint32_t index, uint32_t failed, uint32_t tag, unsigned char resType) = 0;
  // Whether the segment may be downloaded now.
  virtual int canStartDownTs(uint32_t index) = 0;
  // A resource became available.
  virtual int notify_res_ready(ResMessage& msg) = 0;
  // The tag of the last finished segment.
  virtual uint32_t getPreFinishedTsTag() = 0;
  // How often fetching the index failed.
  virtual uint32_t getIndexFailedTimes() = 0;
};
