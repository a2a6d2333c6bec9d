// The index half of the live download engine: the live index payload, the window a new
// index may queue, expiry, the period reset, results, metrics and the stream switch.
#include "live/live_down_engine.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "delivery/playlist.h"
#include "delivery/rpd_playlist.h"
#include "engine/chan_metric.h"
#include "engine/i_chan_task.h"
#include "engine/i_p2p_engine.h"
#include "engine/i_res_storage.h"
#include "engine/object_value.h"
#include "engine/res_idx_info.h"
#include "engine/res_message.h"
#include "live/i_live_index_sink.h"
#include "live/i_live_p2p_engine.h"
#include "live/live_player_index.h"
#include "p2p/storage_object.h"
#include "runtime/alloc.h"
#include "runtime/byte_order.h"
#include "runtime/log.h"
#include "runtime/p2p_utils.h"
#include "runtime/qz_time.h"
#include "runtime/select_reactor.h"
#include "runtime/sys_log_sync.h"
#include "runtime/zlib_utils.h"

CLiveDownEngine::CLiveDownEngine() : recent_(sizeof(RESIDXINFO_S), kRecent, 0) { recent_.fixed = 1; }

// close() clears scheduled_ when it cancels the timer, so this cancel runs just for an engine that
// was never closed. Queue entries are plain zeroed memory without destructors, so both lists are
// emptied with free_ex.
CLiveDownEngine::~CLiveDownEngine() {
  if (scheduled_ && reactor() != nullptr) reactor()->cancel_timer(this, kTimerName);
  freeList(queue_);
  freeList(freeNodes_);
}

const char* CLiveDownEngine::name() const { return task_ != nullptr ? task_->m_shortName : ""; }

// The play level is read before the timer starts, because windowSize() and getStartTsOffset()
// derive the start window from it. When the storage refuses the handler (return 2) the timer is
// already scheduled and stays so until close() or the destructor cancels it.
int CLiveDownEngine::initialize(qz_select_reactor* reactor, IChanTask* task) {
  set_reactor(reactor);
  task_ = task;
  if (ILiveP2PEngine* p2p = live_p2p_engine(task)) initPlayLevel_ = p2p->getInitPlayLevel();
  // With the cap of 2, level + 3 never exceeds kWindow: levels 0, 1 and 2 give start windows of 3,
  // 4 and 5 segments.
  if (initPlayLevel_ > 2) initPlayLevel_ = 2;
  playLevel_ = initPlayLevel_;
  if (reactor == nullptr || reactor->schedule_timer(this, kTimerName, kTimerMs) == 0) {
    QZ_LOG_LEVEL_FATERR(0, "[%s] LiveDownEngine registor timer!", name());
    return 1;
  }
  scheduled_ = 1;
  IResStorage* storage = task != nullptr ? task->getStorageCtrl() : nullptr;
  if (storage == nullptr || storage->register_handler(3, callback_storage_msg, this) != 0) {
    QZ_LOG_LEVEL_FATERR(0, "[%s] LiveDownEngine registor storage-callback!", name());
    return 2;
  }
  return 0;
}

void CLiveDownEngine::close(bool /*force*/) {
  if (closed_) return;
  closed_ = 1;
  if (scheduled_ && reactor() != nullptr) reactor()->cancel_timer(this, kTimerName);
  scheduled_ = 0;
}

// A type 2 message counts towards doneThisPeriod_ in whatever state the engine is, which keeps
// ProcPieriodTimeout() from booking the period as failed. The state itself moves to kStored only
// from kStarted, so a late message cannot overwrite kIndexDone or kPeriodExpired.
int CLiveDownEngine::callback_storage_msg(STA_MSG* msg, void* engine) {
  auto* self = static_cast<CLiveDownEngine*>(engine);
  if (self == nullptr || self->closed_) return -1;
  if (msg != nullptr && msg->type == 2) {
    if (self->state_ == kStarted) self->state_ = kStored;
    ++self->doneThisPeriod_;
  }
  return 0;
}

// ---------------------------------------------------------------- lists

void CLiveDownEngine::freeList(Qz_List<TsSimpleInfo>& list) {
  while (TsSimpleInfo* e = list.pop_front()) free_ex(e);
}

TsSimpleInfo* CLiveDownEngine::newEntry() {
  TsSimpleInfo* e = freeNodes_.pop_front();
  if (e == nullptr) return static_cast<TsSimpleInfo*>(QZ_ZALLOC(sizeof(TsSimpleInfo)));
  // A recycled node still holds its previous entry. Everything behind the list links is cleared,
  // so it looks the same as a fresh QZ_ZALLOC node; this relies on the qz_list_node base lying at
  // the start of the object. Callers depend on the zeros for notices, tries, whole and the
  // terminator of name.
  std::memset(static_cast<qz_list_node*>(e) + 1, 0, sizeof(TsSimpleInfo) - sizeof(qz_list_node));
  return e;
}

// Number and type must both match, since a DRM init id may equal a segment index. An entry taken
// over by a push has its number set to 0 and is therefore no longer found under its old one.
TsSimpleInfo* CLiveDownEngine::findQueued(uint32_t tsIdx, uint8_t type) {
  for (TsSimpleInfo* e = queue_.front(); e != nullptr; e = queue_.next(e))
    if (e->tsIdx == tsIdx && e->type == type) return e;
  return nullptr;
}

bool CLiveDownEngine::inRecent(uint32_t tsIdx) const {
  for (uint32_t i = recent_.count; i-- > 0;)
    if (static_cast<const RESIDXINFO_S*>(recent_.at(i))->tsIdx == tsIdx) return true;
  return false;
}

uint32_t CLiveDownEngine::recentTs(uint32_t i) const {
  const auto* r = static_cast<const RESIDXINFO_S*>(recent_.at(i));
  return r != nullptr ? r->tsIdx : 0;
}

// recent_ is filled in playlist order, so its last element is the newest segment. 0 means that no
// segment is held; callers that compare numbers test recent_.count first.
uint32_t CLiveDownEngine::newestRecent() const { return recent_.count != 0 ? recentTs(recent_.count - 1u) : 0; }

int CLiveDownEngine::canStartDownTs(uint32_t tsIdx) { return inRecent(tsIdx) ? 1 : 0; }

// While no index is held there is nothing to compare with, so each number passes as the last one.
bool CLiveDownEngine::isLastTs(uint32_t tsIdx) { return recent_.count == 0 || newestRecent() == tsIdx; }

uint32_t CLiveDownEngine::getCurrentDownloadNums() {
  IP2PEngine* p2p = task_ != nullptr ? task_->getP2PEngine() : nullptr;
  return p2p != nullptr ? uint32_t(p2p->getDownNums(nullptr, 0)) : 0;
}

// ---------------------------------------------------------------- index notices

int CLiveDownEngine::notify_res_ready(ResMessage& msg) {
  // Types 1 and 3 are the two index forms, playlist text and compressed RPD. Other types announce
  // a segment or DRM init that can be fetched, which is matched against the queue.
  if (msg.resType == 1 || msg.resType == 3)
    onIndexNotice(msg);
  else
    ProcNewTsResource(msg);
  return 0;
}

namespace {
// The sender's parsed index, freed by its own type.
void free_parsed(uint32_t resType, void*& parsed) {
  if (parsed == nullptr) return;
  // The pointer is a void*, so the resource type decides which destructor runs. It has to be the
  // type that came with the same notice.
  if (resType == 1)
    delete static_cast<Playlist*>(parsed);
  else
    delete static_cast<RPDPlaylist*>(parsed);
  parsed = nullptr;
}
}  // namespace

void CLiveDownEngine::onIndexNotice(ResMessage& msg) {
  // The parsed index is moved out of the message first, so each exit below must free it or pass it
  // on. onDownloadedIndex() takes it over on all its paths, which is why nothing frees it after
  // that call.
  void* parsed = msg.parsed;
  msg.parsed = nullptr;  // ours from here on, whatever happens
  if (closed_ || msg.content == nullptr || msg.contentLen == 0) {
    free_parsed(msg.resType, parsed);
    return;
  }
  StorageObject object = {};
  object.resType = uint8_t(msg.resType);
  object.tsIdx = msg.tsIdx;
  if (msg.chanHash != nullptr) std::memcpy(object.chanHash, msg.chanHash, 20);
  if (msg.resHash != nullptr) std::memcpy(object.resHash, msg.resHash, 20);
  object.hashV = P2PUtils::calHaskV(object.resHash, 20, 0);
  object.flag = 1;
  object.source = 2;
  auto* copy = static_cast<unsigned char*>(QZ_MALLOC(msg.contentLen));
  if (copy == nullptr) {
    free_parsed(msg.resType, parsed);
    return;
  }
  std::memcpy(copy, msg.content, msg.contentLen);
  object.data = new CObjectValue(copy, msg.contentLen);
  // Only an index that was new and could be read is kept and shared on: a stale or broken
  // one would replace the good index the storage holds.
  if (onDownloadedIndex(object, parsed, msg.source == kSourceCommonPeer) > 0) {
    if (IResStorage* storage = task_ != nullptr ? task_->getStorageCtrl() : nullptr) storage->putAndUpdate(&object);
  }
  delete object.data;  // the storage took the payload when it kept the index
}

// A payload is a four-byte big-endian key followed by the masked body. With the length held to
// 50..1200, the body is 46..1196 bytes and fits indexBuf_: at 1200 bytes the body fills positions
// 0..1195 and the terminator goes to 1196, the last one. An absent or empty payload has no bytes
// pointer and is refused as well.
int CLiveDownEngine::readPayload(const StorageObject& object, const char* kind) {
  const uint32_t len = object.data != nullptr ? object.data->getLength() : 0;
  const unsigned char* bytes = len != 0 ? object.data->getValueBuf(0, len) : nullptr;
  if (bytes == nullptr || len < kPayloadMin || len > kPayloadMax) {
    QZ_LOG_LEVEL_RECORD(3, "[%s] DownEngine %sindex is too large:%d", name(), kind, int(object.tsIdx));
    return -1;
  }
  const uint32_t key = qz::load_be32(bytes);
  const uint32_t body = len - kKeyBytes;
  std::memcpy(indexBuf_, bytes + kKeyBytes, body);
  // The body is unmasked in the copy, not in the object, so the payload that onIndexNotice() later
  // hands to the storage keeps its key and masked form.
  P2PUtils::randDatOrd(key, indexBuf_, body);
  indexBuf_[body] = '\0';
  return int(body);
}

// Takes over `parsed` and returns 1 when the index was new and readable, otherwise 0. It refills
// recent_, queues the listed segments through procM3u8Index() or procRpdIndex(), then starts a new
// period.
int CLiveDownEngine::onDownloadedIndex(StorageObject& object, void* parsed, bool fromCommon) {
  const uint32_t number = object.tsIdx;
  // An index number is compared with the newest segment listed, so a repeated index is normally
  // refused as not new. The exception is an equal number from another source while the held index
  // came from a common peer. If newestRecent() is 120, a second index 120 passes only in that
  // case.
  const bool overrules = indexFromCommon_ && !fromCommon && recent_.count != 0 && number == newestRecent();
  if (recent_.count != 0 && !overrules && !P2PUtils::isNewTs(number, newestRecent(), nullptr)) {
    free_parsed(object.resType, parsed);
    return 0;
  }
  indexFromCommon_ = fromCommon;
  indexFailedTimes_ = 0;
  // Emptied before the segments are added, because addRecentAndQueue() recognises the first
  // segment of an index by recent_.count being 1.
  recent_.clear(-1);
  ILiveP2PEngine* p2p = live_p2p_engine(task_);
  uint8_t level = p2p != nullptr ? p2p->getPlayLevel(number) : initPlayLevel_;
  // The engine's level may drop below the initial one but not rise above it: with an initial level
  // of 1, a level of 2 for this index is used as 1.
  playLevel_ = level < initPlayLevel_ ? level : initPlayLevel_;

  uint32_t value = 0;
  int good = 0;
  if (object.resType == 1) {
    auto* playlist = static_cast<Playlist*>(parsed);
    // The payload is read even when the sender supplied a parsed playlist, because the task is
    // given the text. If only the read fails, the segments are still queued and just the delivery
    // of the text is skipped.
    int body = readPayload(object, "");
    if (playlist == nullptr && body >= 0) {
      playlist = new Playlist;
      if (!playlist->parse(indexBuf_, uint32_t(body))) {
        QZ_LOG_LEVEL_RECORD(3, "[%s] DownEngine parse index is failed:%d", name(), int(number));
        delete playlist;
        playlist = nullptr;
      }
    }
    if (playlist != nullptr) {
      // This call frees the playlist, so the pointer must not be used afterwards. It also sets
      // firstTs_ on the first index, which livePlayerIndex() needs below, so the two cannot change
      // places.
      value = procM3u8Index(object, playlist);
      good = 1;
      // The publisher always gets the plain playlist text, without the payload's key word,
      // and without the segments listed before the channel's first one.
      std::string shown;
      if (body >= 0 && task_ != nullptr) {
        // The task takes a 16-bit length, so a rewritten text above 65535 bytes is not passed on.
        // The fallback is the unmasked body, which at 1196 bytes or less fits.
        if (livePlayerIndex(indexBuf_, uint32_t(body), firstTs_, shown) && shown.size() <= 0xFFFF)
          task_->onReciveIndex(reinterpret_cast<unsigned char*>(&shown[0]), uint16_t(shown.size()), number);
        else
          task_->onReciveIndex(reinterpret_cast<unsigned char*>(indexBuf_), uint16_t(body), number);
      }
    }
  } else {
    auto* playlist = static_cast<RPDPlaylist*>(parsed);
    if (playlist == nullptr) {
      int body = readPayload(object, "rpd ");
      if (body >= 0) {
        uint32_t outLen = 0;
        char* text = ZlibUtils::uncompress(reinterpret_cast<const uint8_t*>(indexBuf_), uint32_t(body), outLen);
        if (text == nullptr) {
          QZ_LOG_LEVEL_RECORD(3, "[%s] DownEngine, uncompress rpd failed:%u, len:%u,%u", name(), number,
                              unsigned(body), outLen);
        } else {
          playlist = new RPDPlaylist(RPDPlaylistBase::kKindDrm);
          // An RPD index that lists no init is treated like one that failed to parse: trimming and
          // queueing both walk the segments through their inits.
          if (!playlist->parse(text, int(outLen)) || playlist->inits.empty()) {
            QZ_LOG_LEVEL_RECORD(3, "[%s] DownEngine parse rpd index is failed:%d", name(), int(number));
            delete playlist;
            playlist = nullptr;
          }
          free_ex(text);
        }
      }
    }
    if (playlist != nullptr) {
      // Ownership passes on here too: procRpdIndex() deletes the playlist or leaves it with the
      // sink.
      value = procRpdIndex(object, playlist);
      good = 1;
    }
  }

  // Once lastTs_ is set the period can only grow, so one short segment does not tighten the
  // time-out. While it is 0 the index's value replaces the period even when smaller. From 3000 ms,
  // a value of 4000 makes handle_timeout() wait 6000 ms including the slack.
  if (periodMs_ < value || lastTs_ == 0) periodMs_ = value;
  // Has to follow the refill of recent_, because it discards queue entries the newest index no
  // longer lists, and to precede the flag below, because it clears indexThisPeriod_.
  resetPeriod();
  if (recent_.count != 0 && task_ != nullptr)
    task_->pushM3U8(static_cast<RESIDXINFO_S*>(recent_.at(0)), recent_.count);
  state_ = kIndexDone;
  indexThisPeriod_ = 1;
  ++indexCount_;
  return good;
}

// ---------------------------------------------------------------- windows

uint32_t CLiveDownEngine::windowSize() const {
  if (lastTs_ == 0 || resumeAfterPush_) {
    uint32_t n = uint32_t(initPlayLevel_) + 3;
    return n < kWindow ? n : kWindow;
  }
  return kWindow;
}

// After a push, what is not newer than the pushed segment is dropped and the window size is not
// applied. This happens for one index only, as the flag is then cleared. If just a DRM init was
// pushed, lastTs_ is still 0 and the flag waits for a later index. Otherwise the oldest elements
// go: six listed segments and a window of 3 leave the last three.
void CLiveDownEngine::trimPlaylist(Playlist& playlist) {
  if (resumeAfterPush_ && lastTs_ != 0) {
    while (Element* e = playlist.elements.front()) {
      if (P2PUtils::isNewTs(e->tsIdx, lastTs_, nullptr)) break;
      playlist.elements.erase(e);
    }
    resumeAfterPush_ = 0;
    return;
  }
  const uint32_t keep = windowSize();
  while (uint32_t(playlist.elements.count) > keep) playlist.elements.erase(playlist.elements.front());
}

// The same rule as trimPlaylist(), applied across the inits: segments are counted over all of them
// and removed from the oldest on. With 7 segments and a window of 5, two go, even if that empties
// the first init.
void CLiveDownEngine::trimRpd(RPDPlaylist& playlist) {
  uint32_t total = 0;
  for (RPDInit* init = playlist.inits.front(); init != nullptr; init = playlist.inits.next(init))
    total += uint32_t(init->segments.count);
  const bool afterPush = resumeAfterPush_ && lastTs_ != 0;
  const uint32_t keep = windowSize();
  resumeAfterPush_ = afterPush ? 0 : resumeAfterPush_;
  RPDKey* carried = nullptr;
  RPDInit* init = playlist.inits.front();
  while (init != nullptr) {
    RPDSegment* seg = init->segments.front();
    bool drop = seg != nullptr && (afterPush ? !P2PUtils::isNewTs(seg->tsIdx, lastTs_, nullptr) : total > keep);
    if (!drop) {
      // Segments are in order, so the first one worth keeping ends the pass. An init that was
      // empty from the beginning is stepped over and stays in the list.
      if (seg != nullptr) break;
      init = playlist.inits.next(init);
      continue;
    }
    init->segments.erase(seg);
    --total;
    // The key is detached before its segment is freed, so that it outlives it. `carried` owns at
    // most one key: an older one is freed when a newer one replaces it, and the last is handed
    // over or freed at the end.
    if (seg->key != nullptr) {
      RPDPlaylistBase::free_mem_key(carried);
      carried = seg->key;
      seg->key = nullptr;
    }
    RPDPlaylistBase::free_mem_segment(seg);
    if (init->segments.empty()) {
      // An init left without segments goes with them.
      RPDInit* next = playlist.inits.next(init);
      playlist.inits.erase(init);
      RPDPlaylistBase::free_mem_init(init);
      init = next;
    }
  }
  // The newest dropped key goes to the new first segment when that one has none.
  RPDInit* first = playlist.inits.front();
  RPDSegment* head = first != nullptr ? first->segments.front() : nullptr;
  if (carried != nullptr && head != nullptr && head->key == nullptr)
    head->key = carried;
  else
    RPDPlaylistBase::free_mem_key(carried);
}

uint32_t CLiveDownEngine::periodValue(uint32_t& duration, uint32_t tsIdx, const char* zeroLog) {
  // Tenths of a second become milliseconds, rounded up to a full second: 25 gives 2500 and then
  // 3000, while 30 stays at 3000. Only a duration of 0 yields 0; it is then replaced by the
  // current period, so 3000 ms becomes 30.
  uint32_t value = (duration * 100u + 999u) / 1000u * 1000u;
  if (value == 0) {
    QZ_LOG_LEVEL_RECORD(3, zeroLog, name(), tsIdx);
    duration = periodMs_ / 100u;
  }
  return value;
}

// Each segment kept by the trimming is recorded in recent_, including those already started,
// because canStartDownTs(), isLastTs() and the refetch rely on that list. Queueing is limited to
// segments newer than lastTs_ that are not waiting yet.
void CLiveDownEngine::addRecentAndQueue(uint32_t tsIdx, uint32_t duration, const char* uri) {
  RESIDXINFO_S info{tsIdx, duration};
  recent_.append(&info);
  // The first segment marks the oldest end of the new window. Expiry runs before the test below
  // because it may move lastTs_ forward.
  if (recent_.count == 1) clearnExpiredTs(tsIdx);
  if (!P2PUtils::isNewTs(tsIdx, lastTs_, nullptr) || findQueued(tsIdx, 2) != nullptr) return;
  const size_t len = uri != nullptr ? std::strlen(uri) : 0;
  if (len >= TsSimpleInfo::kNameSize) {
    // A cut name would fetch another resource: the segment is left to expire.
    QZ_LOG_LEVEL_ERR(1, "[%s] LiveDownEngine, segment name too long, ts:%u, len:%u", name(), tsIdx, unsigned(len));
    return;
  }
  TsSimpleInfo* e = newEntry();
  if (e == nullptr) return;
  e->tsIdx = tsIdx;
  e->duration = duration;
  e->type = 2;
  // No terminator is copied: newEntry() zeroed the name, and the length test above leaves at least
  // one byte of it.
  if (len != 0) std::memcpy(e->name, uri, len);
  queue_.push_back(e);
  takeEarlyNotice(e);
}

uint32_t CLiveDownEngine::procM3u8Index(StorageObject& /*object*/, Playlist* playlist) {
  trimPlaylist(*playlist);
  // Set once, after trimming, and kept until the stream is switched. It marks where the channel
  // begins for the text given to the task, so later indexes must not move it.
  if (firstTs_ == 0 && playlist->elements.front() != nullptr) firstTs_ = playlist->elements.front()->tsIdx;
  uint32_t value = 0;
  for (Element* e = playlist->elements.front(); e != nullptr; e = playlist->elements.next(e)) {
    uint32_t duration = e->duration;
    value = periodValue(duration, e->tsIdx, "[%s] LiveDownEngine,timer is 0,ts:%u");
    addRecentAndQueue(e->tsIdx, duration, e->uri);
  }
  // The entries hold their own copy of the URI, so the playlist can go. The value returned is that
  // of the last segment, as each pass overwrites it.
  delete playlist;
  return value;
}

// Owns the playlist until the sink accepts it. An index with nothing left after trimming is freed
// without queueing its inits. Each init is queued ahead of its own segments, and since the queue
// is started from its head it is also requested before them.
uint32_t CLiveDownEngine::procRpdIndex(StorageObject& object, RPDPlaylist* playlist) {
  trimRpd(*playlist);
  if (playlist->getTotalSegmentNum() == 0) {
    delete playlist;
    QZ_LOG_LEVEL_RECORD(3, "[%s] DownEngine pop all rpd segment, ts:%u", name(), object.tsIdx);
    return 0;
  }
  playlist->updateHeadSequence();
  uint32_t value = 0;
  for (RPDInit* init = playlist->inits.front(); init != nullptr; init = playlist->inits.next(init)) {
    if (P2PUtils::isNewDrmInit(init->tsIdx, lastInit_, nullptr)) {
      const size_t len = init->uri != nullptr ? std::strlen(init->uri) : 0;
      if (findQueued(init->tsIdx, 4) == nullptr && len < TsSimpleInfo::kNameSize) {
        if (TsSimpleInfo* e = newEntry()) {
          e->tsIdx = init->tsIdx;
          e->duration = kInitDuration;
          e->firstSeenMs = qz_clock();
          e->notices = 1;  // an init counts as announced at once
          e->type = 4;
          if (len != 0) std::memcpy(e->name, init->uri, len);
          queue_.push_back(e);
        }
      }
      QZ_LOG_LEVEL_RECORD(3, "[%s] DownEngine, new rpd init, %u -> %u", name(), lastInit_, init->tsIdx);
      // Moved on when the init is queued, not when it is started, so the next index does not queue
      // it twice. A failure sets it back by one, which makes the same id count as new again.
      lastInit_ = init->tsIdx;
    }
    for (RPDSegment* seg = init->segments.front(); seg != nullptr; seg = init->segments.next(seg)) {
      // The RPD path uses the playlist's target duration for each segment: 3 becomes 30 tenths and
      // a period value of 3000 ms. It is set again in each pass because periodValue() may replace
      // it.
      uint32_t duration = uint32_t(playlist->targetDuration) * 10u;
      value = periodValue(duration, seg->tsIdx, "[%s] LiveDownEngine,rpd timer is 0,ts:%u");
      addRecentAndQueue(seg->tsIdx, duration, seg->uri);
    }
  }
  ILiveIndexSink* sink = live_index_sink(task_);
  // A non-zero result means the sink has taken the playlist over; without a sink, or on 0, it is
  // freed here. This comes after the loops, which still read its segments.
  if (sink == nullptr || sink->pushRpdPlaylist(playlist) == 0) {
    delete playlist;
    QZ_LOG_LEVEL_RECORD(3, "[%s] DownEngine push rpd to publisher failed, ts:%u", name(), object.tsIdx);
  }
  return value;
}

// ---------------------------------------------------------------- expiry and periods

void CLiveDownEngine::clearnExpiredTs(uint32_t head) {
  TsSimpleInfo* e = queue_.front();
  while (e != nullptr) {
    TsSimpleInfo* next = queue_.next(e);
    if (e->type == 4) {
      e = next;
      continue;
    }
    if (e->tsIdx == head || P2PUtils::isNewTs(e->tsIdx, head, nullptr)) break;
    const uint32_t code = e->notices != 0 ? kExpiredAnnounced : kExpired;
    CSysLogSync::static_syslog_to_server(1, "[%s] LiveDownEngine,expired nodes removed!ts:(pt:%u,ct:%u,ht:%u),errCode:%u",
                                         name(), lastTs_, e->tsIdx, head, code);
    queue_.erase(e);
    ++expiredCount_;
    if (e->whole != 0) {
      dropRefetch(e, code);  // older than what was started since: the last index stays
      e = next;
      continue;
    }
    // Moving lastTs_ on keeps the segment from being queued again by a later index.
    lastTs_ = e->tsIdx;
    if (task_ != nullptr) task_->notifyFailed(e->tsIdx, code, e->type);
    freeNodes_.push_back(e);
    e = next;
  }
}

// Starts a new period, either after an index or after a time-out. The queue is cleaned from the
// front until a DRM init or a segment the newest index lists. Unlike expiry, this neither reports
// an ordinary segment to the task nor moves lastTs_.
void CLiveDownEngine::resetPeriod() {
  doneThisPeriod_ = 0;
  indexThisPeriod_ = 0;
  periodStart_.reset();
  while (TsSimpleInfo* e = queue_.front()) {
    if (e->type == 4 || inRecent(e->tsIdx)) break;
    QZ_LOG_LEVEL_RECORD(3, "[%s] DownEngine,it is timeout in this pieriod!discard this bk:%u,lastest:%u...", name(),
                        e->tsIdx, newestRecent());
    queue_.erase(e);
    if (e->whole != 0) {
      dropRefetch(e, kExpiredAnnounced);
      continue;
    }
    freeNodes_.push_back(e);
  }
}

// ---------------------------------------------------------------- results, metrics, switch

void CLiveDownEngine::notifyResult(uint32_t tsIdx, uint32_t err, uint32_t tag, unsigned char resType) {
  lastResultTs_ = tsIdx;
  lastTag_ = tag;
  if (resType != 4) onSegmentResult(tsIdx, err);
  if (err != 0) {
    // This is a balance rather than a run of failures: a success takes one off instead of clearing
    // it, so two failures and one success leave 1.
    ++failStreak_;
    if (resType == 4) {
      QZ_LOG_LEVEL_RECORD(3, "[%s] LiveDownEngine download drm init:%u, pre init:%u res type:%d failed:%d, restart download",
                          name(), tsIdx, lastInit_, int(resType), int(err));
      // One below the failed id, so that the next index finds the init new and queues it again.
      // The test keeps id 0 from wrapping round.
      lastInit_ = tsIdx != 0 ? tsIdx - 1 : 0;
    }
  } else if (failStreak_ != 0) {
    --failStreak_;
  }
}

void CLiveDownEngine::getChanMetric(CChanMetric& metric) {
  LiveMetricBlock* lb = metric.liveBlock;
  if (lb == nullptr) return;
  lb->m_Period_Ok = indexCount_;
  lb->m_Period_Failed = periodTimeouts_;
  lb->PeriodMs = periodMs_;
  lb->m_m3u8_failP = minuteTimeouts_;
  lb->lastLevelFrom = initPlayLevel_;
}

uint32_t CLiveDownEngine::genQelLog(char* buf, uint32_t size) {
  if (buf == nullptr || size <= 64) return 0;
  // Three ten-digit numbers take 37 characters with the punctuation, so a buffer of more than 64
  // bytes holds the whole text. The clipping below covers snprintf returning the length it would
  // have needed.
  int n = std::snprintf(buf, size, "L='%u,%u,%u',", failStreak_, expiredCount_, unsigned(queue_.count));
  if (n < 0) return 0;
  return uint32_t(n) < size ? uint32_t(n) : size - 1;
}

// Numbers of the old stream must not be compared with those of the new one, so the queue, the
// early notices, the started segments and the last indexes all go. With lastTs_ at 0 the next
// index gets the start window again and sets the period afresh. The failure and expiry counters
// run on.
void CLiveDownEngine::onSwitchStream() {
  state_ = kReset;
  indexThisPeriod_ = 0;
  recent_.clear(-1);
  freeList(queue_);
  freeList(freeNodes_);
  doneThisPeriod_ = 0;
  lastTs_ = lastInit_ = lastResultTs_ = firstTs_ = 0;
  for (EarlyNotice& n : early_) n = EarlyNotice{};
  for (StartedSegment& n : started_) n = StartedSegment{};
  indexFromCommon_ = false;
  periodStart_.reset();
  lastStartMs_.reset();
}
