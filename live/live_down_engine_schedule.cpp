// The scheduling half of the live download engine: its 100 ms timer, the period time-out,
// ready notices, and the start of the queue's head from the CDN, peers or a subscription.
#include <cstring>

#include "engine/i_chan_task.h"
#include "engine/i_p2p_engine.h"
#include "engine/object_value.h"
#include "engine/res_message.h"
#include "live/i_live_p2p_engine.h"
#include "live/live_down_engine.h"
#include "p2p/peer.h"
#include "p2p/storage_object.h"
#include "runtime/log.h"
#include "runtime/p2p_utils.h"
#include "runtime/qz_time.h"
#include "runtime/sys_log_sync.h"

// Each tick first ages the time-out slots, then closes an overdue period, and finally tries to
// start the queue's head. After close() it does nothing but return -1.
int CLiveDownEngine::handle_timeout(void* /*name*/) {
  if (closed_) return -1;
  const uint64_t now = qz_clock();
  const int64_t at = int64_t(now);
  if (windowStart_.timeout(kSlotMs, at)) {
    // minuteTimeouts_ equals the sum of the six ten-second slots. The oldest is subtracted before
    // the shift overwrites it: 1,0,2,0,0,1 with a sum of 4 becomes 0,2,0,0,1,0 with a sum of 3.
    minuteTimeouts_ -= slots_[0];
    std::memmove(slots_, slots_ + 1, sizeof(slots_) - sizeof(slots_[0]));
    slots_[kSlots - 1] = 0;
  }
  if (periodStart_.timeout(int64_t(periodMs_) + kPeriodSlackMs, at)) {
    // The order matters: ProcPieriodTimeout() judges the period by the queue and by the two marks
    // that resetPeriod() clears. At a period of 3000 ms this point is reached 5000 ms after the
    // last reset.
    ProcPieriodTimeout();
    resetPeriod();
    state_ = kPeriodExpired;
  }
  ProcPieriodTimeout_TryStartHead(now);
  return 0;
}

void CLiveDownEngine::ProcPieriodTimeout() {
  // A period counts as failed only when it brought no index, no stored resource and left nothing
  // queued. Work still waiting in the queue means the engine has something to do, even if it is
  // slow.
  if (!queue_.empty() || indexThisPeriod_ || doneThisPeriod_ != 0) return;
  // This count starts again from 0 with the next accepted index, while periodTimeouts_ keeps
  // running over the engine's life.
  ++indexFailedTimes_;
  QZ_LOG_LEVEL_RECORD(3, "[%s] DownEngine,it is timeout in this pieriod:state:%d,lastTs:%d,failed:%d...", name(),
                      int(state_), int(newestRecent()), int(indexFailedTimes_));
  ++periodTimeouts_;
  ++slots_[kSlots - 1];
  ++minuteTimeouts_;
  if (task_ != nullptr) task_->onDownEngineFailed();
}

void CLiveDownEngine::ProcNewTsResource(ResMessage& msg) {
  TsSimpleInfo* e = findQueued(msg.tsIdx, uint8_t(msg.resType));
  if (e == nullptr) {
    keepEarlyNotice(msg);
    return;
  }
  // Held at 255, because wrapping round to 0 would make the entry look unannounced and stop it
  // from being started.
  if (e->notices < 0xFF) ++e->notices;
  if (msg.source == 0) e->fromCommonPeer = 1;
  // Only the first notice sets the time. Both the head start given to peers and the 30-second
  // limit are measured from it, so later notices must not extend them.
  if (e->firstSeenMs == 0) e->firstSeenMs = qz_clock();
}

void CLiveDownEngine::keepEarlyNotice(const ResMessage& msg) {
  // A server peer may announce a segment before the index that lists it arrives; without
  // the notice the segment would wait, unannounced, until it left the window. Only server
  // peers': a common peer's notices must not push them out.
  if (msg.source == 0 || msg.resType != 2 || msg.tsIdx == 0 || closed_) return;
  if (lastTs_ != 0 && !P2PUtils::isNewTs(msg.tsIdx, lastTs_, nullptr)) return;
  // A repeated notice leaves the first one in place, with its earlier time.
  for (const EarlyNotice& n : early_)
    if (n.tsIdx == msg.tsIdx) return;
  EarlyNotice* slot = nullptr;
  for (EarlyNotice& n : early_)
    if (n.tsIdx == 0) {
      slot = &n;
      break;
    }
  if (slot == nullptr) {
    // With all eight slots in use they are overwritten in turn: if none is freed in between, the
    // ninth notice replaces slot 0 and the tenth slot 1.
    slot = &early_[earlyNext_];
    earlyNext_ = (earlyNext_ + 1) % kEarlyNotices;
  }
  *slot = EarlyNotice{msg.tsIdx, qz_clock()};
}

// The entry inherits the time the notice came, not the time it was queued, so waiting already done
// counts. A 3-second segment at play level 1 waits 3000 ms; announced 2 seconds before its index,
// it has 1 second left.
void CLiveDownEngine::takeEarlyNotice(TsSimpleInfo* entry) {
  for (EarlyNotice& n : early_) {
    if (n.tsIdx != entry->tsIdx) continue;
    if (entry->notices < 0xFF) ++entry->notices;
    if (entry->firstSeenMs == 0) entry->firstSeenMs = n.seenMs;
    n = EarlyNotice{};
  }
}

// The entry must already be out of the queue, as its node goes to the free list here. The last
// index moves past it first, so a later index does not queue it again.
void CLiveDownEngine::giveUp(TsSimpleInfo* entry, uint32_t code) {
  if (entry->type == 4) {
    lastInit_ = entry->tsIdx;
  } else {
    lastTs_ = entry->tsIdx;
  }
  if (task_ != nullptr) task_->notifyFailed(entry->tsIdx, code, entry->type);
  freeNodes_.push_back(entry);
}

// Looks at the queue's head alone, so order is kept and a head that cannot start holds back the
// rest. At most two downloads run at once, and a second one needs a second's distance from the
// last start. The loop goes round again only after a DRM init was started with nothing else
// running.
void CLiveDownEngine::ProcPieriodTimeout_TryStartHead(uint64_t now) {
  for (;;) {
    TsSimpleInfo* head = queue_.front();
    if (head == nullptr) return;
    const uint32_t downs = getCurrentDownloadNums();
    if (downs >= 2) return;
    if (downs == 1 && !lastStartMs_.timeout(1000, int64_t(now))) return;
    // A refetch was announced long ago and is late already.
    if (head->whole == 0) {
      if (head->notices == 0) return;  // nobody has announced it yet
      // Peers get a head start only while the queue is short. At play level 2, a 3-second segment
      // waits until 6000 ms after its first notice as long as at most two entries are queued; with
      // a third it starts at once. At level 0 there is no wait, since the queue holds at least
      // this entry.
      if (uint32_t(playLevel_) >= uint32_t(queue_.count) &&
          now - head->firstSeenMs < uint64_t(head->duration) * 100u * playLevel_)
        return;  // peers get time to fetch it first
    }
    // From here the entry belongs to this method. Each path below puts it back at the front, gives
    // its node to the free list, or hands it to giveUp() or dropRefetch().
    queue_.erase(head);
    if (head->tsIdx == 0) {  // a push took it over
      freeNodes_.push_back(head);
      return;
    }
    uint32_t reason = 0;
    if (start_download_file(head, reason, now)) {
      state_ = kStarted;
      if (head->type == 4) {
        // A refetched segment matches neither branch: it is older than what was started since, and
        // setting lastTs_ to it would let later segments be queued a second time.
        lastInit_ = head->tsIdx;
      } else if (head->whole == 0) {
        lastTs_ = head->tsIdx;
        // The details are copied before the node is recycled. In CDN mode the segment is marked as
        // not coming from peers, so a failure does not lead to a refetch.
        keepStarted(head, task_ == nullptr || !task_->m_cdnMode);
      }
      const bool init = head->type == 4;
      freeNodes_.push_back(head);
      if (downs == 0 && init) continue;  // the first segment may follow at once
      return;
    }
    if (head->whole != 0) {
      // The source it counted on is gone: no second wait.
      dropRefetch(head, kGivenUp);
      return;
    }
    if (reason == kReasonWaitedTooLong) {
      if (head->type == 4) {
        // A DRM init that waited that long is dropped too, so it cannot hold the segments
        // behind it; the next index queues it afresh.
        QZ_LOG_LEVEL_RECORD(3, "[%s] LiveDownEngine, drm init waited too long, queued again by the next index:%u",
                            name(), head->tsIdx);
        lastInit_ = head->tsIdx != 0 ? head->tsIdx - 1 : 0;
        freeNodes_.push_back(head);
      } else {
        giveUp(head, kGivenUp);
      }
      return;
    }
    // A failure with a reason from the peer selection goes back to the front without using up a
    // try; it is bounded by the 30-second wait or by leaving the window. Only reason 0 counts
    // below.
    if (reason != 0) {
      queue_.push_front(head);
      return;
    }
    ++head->tries;
    const char* what = head->type == 4 ? "drmInit" : "ts";
    // The tenth counted failure gives the entry up. At one try per 100 ms tick that is no sooner
    // than 900 ms after the first.
    if (head->tries < kMaxTries) {
      QZ_LOG_LEVEL_RECORD(3, "[%s] @@@@@ LiveDownEngine,wait to try download the %s(%d) again(%u) @@@@@", name(), what,
                          int(head->tsIdx), unsigned(head->tries));
      queue_.push_front(head);
      return;
    }
    CSysLogSync::static_syslog_to_server(1, "[%s] LiveDownEngine,fail to download the %s(%u),wait:%ums,try and discard!(%u)",
                                         name(), what, head->tsIdx, unsigned(now - head->firstSeenMs), 0u);
    giveUp(head, kGivenUp);
    return;
  }
}

// Builds the object a download writes into, with an empty value when none came with it. The caller
// takes over the hold named by `owner`: the download paths release it themselves, createPushTs()
// passes it on.
StorageObject* CLiveDownEngine::makeObject(const TsSimpleInfo* entry, const uint8_t* resId, uint8_t owner) {
  StorageObject* obj = create_storage_object(task_ != nullptr ? task_->m_chanHash : nullptr, resId, owner, kObjectTtl);
  if (obj == nullptr) return nullptr;
  if (obj->data == nullptr) obj->data = new CObjectValue();
  obj->resType = entry->type;
  obj->tsIdx = entry->tsIdx;
  obj->duration = entry->duration;
  obj->flag = 1;
  obj->source = 1;
  return obj;
}

// True means the entry is done with. On false, `reason` tells the caller what to do: 0 uses up a
// try, kReasonWaitedTooLong ends the waiting, and other values put the entry back untouched.
bool CLiveDownEngine::start_download_file(TsSimpleInfo* entry, uint32_t& reason, uint64_t now) {
  reason = 0;
  ILiveP2PEngine* live = live_p2p_engine(task_);
  if (task_ != nullptr && task_->m_cdnMode) {
    if (live != nullptr)
      live->downloadBlockFromCdn(entry->name, entry->tsIdx, entry->duration, uint16_t(entry->duration / 10),
                                 entry->type);
    return true;
  }
  IP2PEngine* p2p = task_ != nullptr ? task_->getP2PEngine() : nullptr;
  if (p2p == nullptr) return false;
  Peer* peers[kMaxPeers] = {nullptr};
  uint32_t waitMs = entry->duration * 100u;
  unsigned int kind = 0;
  int found;
  // A refetch asks for the server peer alone and sets the delivery type itself, since the
  // selection is given no place to return one.
  if (entry->whole != 0) {
    found = p2p->selectPeer(entry->tsIdx, kServerPeerOnly, entry->resId, peers, nullptr, waitMs, 0);
    kind = kTypeServerOnly;
  } else {
    found = p2p->selectPeer(entry->tsIdx, entry->type, entry->resId, peers, &kind, waitMs, 0);
  }
  reason = kind;
  if (found <= 0) {
    // The time runs from the first notice, which an entry has by the time it gets here. The limit
    // is tested only when no peer was found, so an old entry is still started if one turns up.
    if (now - entry->firstSeenMs > kWaitTooLongMs) {
      CSysLogSync::static_syslog_to_server(1, "[%s] LiveDownEngine,wait too long time,and discard!!tsIdx:%u,type:%u,wait:%ums",
                                           name(), entry->tsIdx, reason, unsigned(now - entry->firstSeenMs));
      reason = kReasonWaitedTooLong;
    }
    return false;
  }
  StorageObject* obj = makeObject(entry, entry->resId, kStorageOwnerCreator);
  if (obj == nullptr) return false;
  const uint32_t hashV = obj->hashV;
  bool started;
  // For a segment, reason 4 turns the download into a subscription. DRM inits are always fetched
  // as ordinary downloads.
  const bool seeder = entry->type != 4 && reason == kReasonSeeder;
  if (!seeder) {
    const uint32_t factor = queue_.count < 4 ? 4 : 3;
    started = p2p->startDownloadFile(obj, peers, lastTag_, waitMs, factor, reason) != 0;
  } else {
    started = live != nullptr && live->startSubscribeBk(entry->tsIdx, 0, 1, waitMs, 4, peers, obj) != 0;
  }
  if (started) {
    if (entry->type != 4 && live != nullptr) live->onStartedBk(entry->tsIdx);
  } else {
    CSysLogSync::static_syslog_to_server(1, "[%s] LiveDownEngine,failed to start down[%s]!tsIdx:%u,type:%u,%d", name(),
                                         seeder ? "seeder" : "other", entry->tsIdx, reason, int(entry->type));
  }
  // The creator's hold is released whether or not the start succeeded.
  free_storage_object(obj, hashV, kStorageOwnerCreator, false);
  // Also reset after a failed start, so while another download is running the next attempt waits a
  // second.
  lastStartMs_.reset();
  return started;
}

// Works only on the head, so segments cannot be subscribed out of order. The head is taken off
// first and goes back to the front on a mismatch or a failed start, which leaves the queue as it
// was.
uint32_t CLiveDownEngine::SubscribeBk(uint32_t tsIdx, uint32_t tag, uint32_t level, uint32_t ms, Peer** peers) {
  TsSimpleInfo* head = queue_.pop_front();
  if (head == nullptr || head->tsIdx != tsIdx) {
    CSysLogSync::static_syslog_to_server(1, "[%s] LiveDownEngine,SubscribeBk,error head ts:[%u,%u,%u],tag:%u", name(),
                                         head != nullptr ? head->tsIdx : 0u, tsIdx, lastTs_, tag);
    if (head != nullptr) queue_.push_front(head);
    return 0;
  }
  ILiveP2PEngine* live = live_p2p_engine(task_);
  // The type is forced to segment on a copy, so an entry that goes back into the queue is
  // unchanged.
  TsSimpleInfo segment = *head;
  segment.type = 2;
  StorageObject* obj = makeObject(&segment, head->resId, kStorageOwnerCreator);
  uint32_t got = 0;
  if (obj != nullptr) {
    const uint32_t hashV = obj->hashV;
    if (live != nullptr) got = live->startSubscribeBk(tsIdx, tag, level, ms, 3, peers, obj);
    free_storage_object(obj, hashV, kStorageOwnerCreator, false);
  }
  if (got != 0) {
    // A non-zero tag can only have come from `live`, so it needs no further test. The bookkeeping
    // matches a segment started by the timer, including the record that allows a refetch.
    live->onStartedBk(tsIdx);
    state_ = kStarted;
    lastTs_ = head->tsIdx;
    keepStarted(head, true);
    freeNodes_.push_back(head);
    lastStartMs_.reset();
    return got;
  }
  queue_.push_front(head);
  const char* account = peers != nullptr && peers[0] != nullptr ? peers[0]->getAccountId() : "";
  QZ_LOG_LEVEL_RECORD(3, "[%s] LiveDownEngine,fail to subScribe,%s,bk:%u,%s", name(), "first", tsIdx, account);
  return 0;
}

bool CLiveDownEngine::isHeadTs(uint32_t tsIdx) {
  TsSimpleInfo* head = queue_.front();
  return head != nullptr && head->tsIdx == tsIdx;
}

// Meant for the time before both kinds have been started: a pushed segment sets lastTs_ and a
// pushed DRM init sets lastInit_, and once neither is 0 further pushes get null. The object is
// returned with the hold of kStorageOwnerPtpClient still on it.
StorageObject* CLiveDownEngine::createPushTs(uint32_t tsIdx, uint8_t resType) {
  if (lastTs_ != 0 && lastInit_ != 0) return nullptr;
  TsSimpleInfo pushed = {};
  pushed.tsIdx = tsIdx;
  pushed.type = resType;
  pushed.duration = kPushDuration;
  StorageObject* obj = makeObject(&pushed, task_ != nullptr ? task_->m_chanHash : nullptr, kStorageOwnerPtpClient);
  if (obj == nullptr) return nullptr;
  uint32_t taken = 0;
  TsSimpleInfo* found = nullptr;
  for (TsSimpleInfo* e = queue_.front(); e != nullptr; e = queue_.next(e)) {
    if (e->tsIdx == tsIdx && e->type == resType) {
      found = e;
      break;
    }
    // Entries already taken over carry number 0. The count covers those ahead of the match and
    // serves only the choice of log line.
    if (e->type == resType && e->tsIdx == 0) ++taken;
  }
  TsSimpleInfo* head = queue_.front();
  if (taken != 0) {
    CSysLogSync::static_syslog_to_server(1, "[%s] LiveDownEngine,auto-push-node is not head!tsIdx:[%u,%u],nums:%u,type:%d,%d",
                                         name(), head != nullptr ? head->tsIdx : 0u, tsIdx, taken,
                                         head != nullptr ? int(head->type) : 0, int(resType));
  } else {
    QZ_LOG_LEVEL_RECORD(3, "[%s] LiveDownEngine,PushTask,success to create down-node!ts:%u,nums:%u,size:%u,type:%d",
                        name(), tsIdx, 0u, unsigned(queue_.count), int(resType));
  }
  if (found != nullptr) found->tsIdx = 0;  // discarded when it reaches the head
  if (resType == 4)
    lastInit_ = tsIdx;
  else
    lastTs_ = tsIdx;
  // The next index then queues just what is newer than the pushed segment, instead of cutting to a
  // start window that might list it again.
  resumeAfterPush_ = 1;
  return obj;
}

// The same sum as the start window: level 1 gives 4. Once a segment has been started or given up,
// lastTs_ is set and the offset is 0.
uint32_t CLiveDownEngine::getStartTsOffset() {
  if (lastTs_ != 0) return 0;
  uint32_t n = uint32_t(initPlayLevel_) + 3;
  return n < kWindow ? n : kWindow;
}

// ---------------------------------------------------------------- refetching whole segments

void CLiveDownEngine::keepStarted(const TsSimpleInfo* entry, bool fromPeers) {
  if (entry->type != 2 || entry->tsIdx == 0 || findStarted(entry->tsIdx) != nullptr) return;
  StartedSegment& s = started_[startedNext_];
  startedNext_ = (startedNext_ + 1) % kStartedKept;
  s = StartedSegment{};
  s.tsIdx = entry->tsIdx;
  s.duration = entry->duration;
  s.fromPeers = fromPeers ? 1 : 0;
  std::memcpy(s.name, entry->name, sizeof s.name);
  s.name[sizeof s.name - 1] = '\0';
}

CLiveDownEngine::StartedSegment* CLiveDownEngine::findStarted(uint32_t tsIdx) {
  // Free slots carry number 0, so a search for 0 must not match them.
  for (StartedSegment& s : started_)
    if (s.tsIdx != 0 && s.tsIdx == tsIdx) return &s;
  return nullptr;
}

const CLiveDownEngine::StartedSegment* CLiveDownEngine::findStarted(uint32_t tsIdx) const {
  return const_cast<CLiveDownEngine*>(this)->findStarted(tsIdx);
}

bool CLiveDownEngine::isRefetching(uint32_t tsIdx) const {
  const StartedSegment* s = findStarted(tsIdx);
  return s != nullptr && s->refetch == 1;
}

// A record goes from 0 (started) to 1 (refetch queued or running) to 2 (finished), and never back.
// A segment is therefore refetched at most once: a failure in state 2 changes nothing here.
void CLiveDownEngine::onSegmentResult(uint32_t tsIdx, uint32_t err) {
  StartedSegment* s = findStarted(tsIdx);
  if (s == nullptr) return;
  if (s->refetch == 1) {
    // The refetch itself ended (a result while it still waits in the queue is the first
    // download's late word, which changes nothing).
    for (TsSimpleInfo* e = queue_.front(); e != nullptr; e = queue_.next(e))
      if (e->whole != 0 && e->tsIdx == tsIdx) return;
    s->refetch = 2;
    return;
  }
  if (err != 0 && s->refetch == 0 && s->fromPeers != 0) queueRefetch(*s);
}

// All conditions are checked before an entry is made, so a refusal leaves the queue and the record
// unchanged. The server peer is only probed for here; start_download_file() selects it again, and
// if it has gone by then the refetch is dropped.
bool CLiveDownEngine::queueRefetch(StartedSegment& started) {
  if (closed_ || task_ == nullptr || !inRecent(started.tsIdx)) return false;
  if (!task_->m_cdnMode) {
    IP2PEngine* p2p = task_->getP2PEngine();
    Peer* peers[kMaxPeers] = {nullptr};
    uint32_t waitMs = 0;
    uint8_t resId[20] = {0};
    if (p2p == nullptr || p2p->selectPeer(started.tsIdx, kServerPeerOnly, resId, peers, nullptr, waitMs, 0) <= 0)
      return false;  // no server peer to fetch it from
  }
  TsSimpleInfo* e = newEntry();
  if (e == nullptr) return false;
  e->tsIdx = started.tsIdx;
  e->duration = started.duration;
  e->type = 2;
  e->whole = 1;
  // Counts as announced, so if it leaves the window it is reported as kExpiredAnnounced. The fresh
  // time below starts its own 30-second limit.
  e->notices = 1;
  e->firstSeenMs = qz_clock();
  std::memcpy(e->name, started.name, sizeof e->name);
  // It is older than the segments still waiting, so the front is its place in the order, and
  // clearnExpiredTs() finds it before the newer ones.
  queue_.push_front(e);
  started.refetch = 1;
  QZ_LOG_LEVEL_RECORD(3, "[%s] LiveDownEngine,peers failed to deliver ts:%u, fetched whole from the %s", name(),
                      started.tsIdx, task_->m_cdnMode ? "cdn" : "server peer");
  return true;
}

// The entry must be unlinked before the call, as its node is recycled here. The record is closed
// before the task is told, so isRefetching() already answers false during notifyFailed(). lastTs_
// is left alone, unlike in giveUp().
void CLiveDownEngine::dropRefetch(TsSimpleInfo* entry, uint32_t code) {
  if (StartedSegment* s = findStarted(entry->tsIdx)) s->refetch = 2;
  QZ_LOG_LEVEL_RECORD(3, "[%s] LiveDownEngine,refetch of ts:%u given up:%u", name(), entry->tsIdx, code);
  if (task_ != nullptr) task_->notifyFailed(entry->tsIdx, code, entry->type);
  freeNodes_.push_back(entry);
}
