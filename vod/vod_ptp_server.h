// The VOD channel's piece-transfer server: the base server, whose requests for a block not
// yet in memory wait in a delay task while the peer notify loads it from the disk cache.
// Only blocks announced to the requesting peer are admitted (and loaded); a delay task
// starts the base's sending once the memory storage holds the block, or ends after 500 ms.
// A member of the VOD transfer part; main reactor thread.
#pragma once

#include <cstdint>
#include <list>

#include "p2p/ptp_server.h"

class IVodPeerTask;

// A request waiting for its block (the send task is owned here until it starts).
struct PeerDelayTask {
  uint32_t tsIdx = 0;
  uint32_t lastCheckMs = 0;  // elapsed at the last try
  uint32_t value = 0;        // the request's send period
  uint64_t startMs = 0;
  PeerTask* task = nullptr;
};

class CVodPTPServer : public CPTPServer {
 public:
  static constexpr uint16_t kIdleSegmentTicks = 125;
  static constexpr uint16_t kTaskTimeoutMs = 4000;
  static constexpr uint32_t kCheckMs = 20;
  static constexpr uint32_t kDelayLifeMs = 500;

  CVodPTPServer();
  ~CVodPTPServer() override;

  void setPeerTask(IVodPeerTask* view) { view_ = view; }

  int handle_timeout(void* name) override;
  PeerTask* getCreateWaitTask(Peer* peer, uint32_t tsIdx, uint32_t downTag, uint32_t value) override;
  // True when the delay task is done (started, or its request already served).
  bool checkAndStartWaitTask(PeerDelayTask& delay, uint32_t elapsed);
  void clearWaitTask();
  uint32_t delayCount() const { return static_cast<uint32_t>(delays_.size()); }
  const std::list<PeerDelayTask>& delays() const { return delays_; }

 private:
  IVodPeerTask* view_ = nullptr;
  std::list<PeerDelayTask> delays_;  // newest first
};
