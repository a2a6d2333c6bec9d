/*
 * Parks a request for a block in a delay task and turns it into a running send task once the block
 * is in memory. getCreateWaitTask fills delays_, and on each tick handle_timeout walks that list,
 * lets checkAndStartWaitTask try the entries that are due, and then runs the base timer. A send
 * task has one owner at a time: the delay entry first, the block's own task list after the start.
 */
#include "vod/vod_ptp_server.h"

#include "runtime/qz_time.h"
#include "vod/i_vod_peer_task.h"

CVodPTPServer::CVodPTPServer() {
  lingerTicks = kIdleSegmentTicks;
  finishDelayMs = kTaskTimeoutMs;
}

CVodPTPServer::~CVodPTPServer() { clearWaitTask(); }

void CVodPTPServer::clearWaitTask() {
  for (PeerDelayTask& d : delays_) free_task(d.task);
  delays_.clear();
}

PeerTask* CVodPTPServer::getCreateWaitTask(Peer* peer, uint32_t tsIdx, uint32_t downTag, uint32_t value) {
  if (peer == nullptr || view_ == nullptr) return nullptr;
  // Only a block announced to this peer is read from disk for it.
  if (view_->onProcRequest(tsIdx, true, peer) == 0) return nullptr;
  // A repeated request with the same block, tag and connection only takes over the new send
  // period. startMs stays, so repeats don't lengthen the wait.
  for (PeerDelayTask& d : delays_) {
    if (d.tsIdx == tsIdx && d.task != nullptr && d.task->downTag == downTag && d.task->connectId == peer->connectId) {
      d.value = value;
      return d.task;
    }
  }
  PeerTask* pt = nullptr;
  if (!buildOrInitTask(pt, downTag)) {
    delete pt;
    return nullptr;
  }
  pt->connectId = peer->connectId;
  pt->peer = peer->handle();
  PeerDelayTask d;
  d.tsIdx = tsIdx;
  d.value = value;
  d.startMs = qz_clock();
  d.task = pt;
  delays_.push_front(d);
  return pt;
}

bool CVodPTPServer::checkAndStartWaitTask(PeerDelayTask& d, uint32_t) {
  ResDataTask* res = getAndCreateResData(d.tsIdx);
  if (res == nullptr) return false;
  PeerTask* existing = nullptr;
  getTask(d.tsIdx, d.task->downTag, existing, d.task->connectId);
  if (existing != nullptr || tasksOfPeer(d.task->connectId) >= kMaxTasksPerPeer) {
    free_task(d.task);
    return true;
  }
  PeerTask* pt = d.task;
  // Emptied before the task joins the block's list, because handle_timeout frees whatever a
  // finished delay entry still holds.
  d.task = nullptr;
  calTaskSendPsBySefo(pt, res->pieceCount);
  calTaskSendRt(pt, d.value);
  if (pt->end > res->pieceCount) pt->end = res->pieceCount;
  pt->dueMs = 1;
  res->tasks.push_front(pt);
  ++requests;
  requestWindow.add(1);
  return true;
}

int CVodPTPServer::handle_timeout(void*) {
  if (stopped()) return -1;
  const uint64_t now = qz_clock();
  for (auto it = delays_.begin(); it != delays_.end();) {
    PeerDelayTask& d = *it;
    Peer* p = d.task != nullptr ? d.task->peer.get() : nullptr;
    bool done = p == nullptr || p->connectId != d.task->connectId;
    if (!done) {
      const uint64_t elapsed64 = now > d.startMs ? now - d.startMs : 0;
      const uint32_t elapsed = elapsed64 > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(elapsed64);
      // From lastCheckMs 0 the first try needs 21 ms elapsed; a try at 25 ms puts the next at 46
      // or later.
      if (elapsed > d.lastCheckMs + kCheckMs) {
        d.lastCheckMs = elapsed;
        done = checkAndStartWaitTask(d, elapsed);
      }
      // Tested after the try, so a block that arrives just before the deadline can still start.
      if (!done && elapsed >= kDelayLifeMs) done = true;
    }
    if (done) {
      if (d.task != nullptr) free_task(d.task);
      it = delays_.erase(it);
    } else {
      ++it;
    }
  }
  return baseTimer();
}
