// A minimal kind of the piece-transfer client, so the base runs before the live and VOD
// kinds exist: a whole segment from one peer (request 4041), or ranges split evenly over
// N peers (ranged requests 4045). When no new piece came for a while, the missing pieces
// are asked again as coded lists spread over the live peers; a peer that answers two such
// rounds with nothing is dropped from the task and its share goes to the others; a peer
// announced while the task runs joins it.
#pragma once

#include <cstdint>
#include <map>

#include "p2p/ptp_client.h"

namespace qztest {

class TestPTPClient : public CPTPClient {
 public:
  // Rounds of missing-piece lists start after this long without a new piece.
  uint32_t stallMs = 100;
  // Period the serving peers are asked to spread their pieces over (8: as fast as they may).
  uint32_t sendMs = 8;
  // Rounds without a piece after which a peer leaves the task.
  uint32_t deadRounds = 2;
  bool codedLists = true;
  uint32_t rounds = 0;  // missing-piece rounds sent, all tasks
  uint32_t pushAsks = 0;  // pushes handed to the task maker (which makes none here)

  DownloadTask* findAndCreatePushTask(uint32_t, uint32_t, uint64_t, qz_sock_addr&, uint8_t) override {
    ++pushAsks;
    return nullptr;
  }

  void addReadyPeer(Peer* peer, uint32_t tsIdx) override;
  bool TaskStart(DownloadTask* task, uint64_t now) override;
  bool TaskTryNext(DownloadTask* task, uint64_t now) override;
  void updateCurPeriodWaitMs(DownloadTask*) override {}
  bool TaskModify(DownloadTask* task, uint64_t now) override;

 private:
  struct Progress {
    uint32_t newPieces = 0;
    uint64_t lastNewMs = 0;
    uint64_t lastRoundMs = 0;
    uint8_t nextSlot = 0;
    uint16_t seenRecv[1 + DownloadTask::kCommonSlots] = {};
    uint8_t silent[1 + DownloadTask::kCommonSlots] = {};
    bool asked[1 + DownloadTask::kCommonSlots] = {};
  };
  // Slot i: 0 the up slot, 1.. the common slots.
  static TaskPeer* slotAt(DownloadTask* task, int i);
  // The first requests: the whole segment from one peer, or even ranges over several.
  bool requestAll(DownloadTask* task);
  void sendRound(DownloadTask* task, Progress& pr, uint64_t now);
  std::map<const DownloadTask*, Progress> progress_;
};

}  // namespace qztest
