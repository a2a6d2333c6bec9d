/*
 * Runs a channel's CDN downloads through the fetch path and carries the results to the task. The
 * engine is the fetch path's owner: a repeating reactor timer drives it, and a fetched index file
 * comes back through procIndexFromCdn, which wraps it in a storage object for the task. The
 * address and header come in through startFromCdnAddr, which also switches the task to CDN mode.
 * close() ends requests and ticks, and PreClose() tells when the engine can go.
 */
#include "vod/vod_cdn_engine.h"

#include <cstring>
#include <new>

#include "engine/chan_metric.h"
#include "engine/i_chan_task.h"
#include "engine/object_value.h"
#include "p2p/chan_http_client.h"
#include "p2p/storage_object.h"
#include "runtime/alloc.h"
#include "runtime/log.h"
#include "runtime/qz_redact.h"
#include "runtime/select_reactor.h"
#include "runtime/thin_http_client.h"
#include "vod/i_vod_down_task.h"

namespace {

constexpr uint16_t kIndexTtlSec = 9;
constexpr uint8_t kSourceCdn = 2;

}  // namespace

// Covers an engine destroyed without close(): the reactor must not keep a timer that points to it.
CVodCdnEngine::~CVodCdnEngine() {
  if (scheduled_ && reactor() != nullptr) reactor()->cancel_timer(this, kTimerName);
}

// Returns 1 when the fetch path fails and 3 when there is no reactor or the timer is refused.
// scheduled_ is set last, so a timer that was not registered is not cancelled later.
int CVodCdnEngine::initialize(qz_select_reactor* reactor, IChanTask* task) {
  set_reactor(reactor);
  task_ = task;
  if (cdn.initialize(task, this) != 0) return 1;
  if (reactor == nullptr || reactor->schedule_timer(this, kTimerName, kTimerMs) == 0) return 3;
  scheduled_ = 1;
  return 0;
}

// May be called twice. closed_ is set first, so a block asked for while the fetcher stops gets 0.
void CVodCdnEngine::close() {
  if (closed_) return;
  closed_ = 1;
  cdn.stopFetcher();
  if (scheduled_ && reactor() != nullptr) reactor()->cancel_timer(this, kTimerName);
  scheduled_ = 0;
}

// Leaves closed_ alone, so the timer goes on ticking while the caller polls for 1.
int CVodCdnEngine::PreClose() {
  if (!closed_) cdn.stopFetcher();
  return cdn.canUnload() ? 1 : 0;
}

int CVodCdnEngine::handle_timeout(void* /*name*/) {
  if (closed_) {
    scheduled_ = 0;
    return -1;
  }
  cdn.onTimer();
  return 0;
}

int CVodCdnEngine::downloadBlockFromCdn(const char* uri, uint32_t block, uint32_t value, uint16_t timeoutSec,
                                        uint8_t resType) {
  if (closed_) return 0;
  return cdn.downloadBlockFromCdn(uri, block, value, timeoutSec, resType);
}

int CVodCdnEngine::getDownNums(unsigned int* nums, unsigned char max) {
  if (nums == nullptr) return static_cast<int>(cdn.getHttpTaskNum(nullptr, 0));
  return static_cast<int>(cdn.getHttpTaskNum(nums, max));
}

bool CVodCdnEngine::startFromCdnAddr(const unsigned char* /*hash*/, const char* address, const char* header,
                                     uint8_t combine) {
  const char* name = task_ != nullptr ? task_->m_shortName : "";
  if (task_ == nullptr || address == nullptr || *address == '\0' || header == nullptr || *header == '\0') {
    QZ_LOG_LEVEL_ERR(1, "[%s] vod trans,start cdn, cdn url or header is NULL, %s,%s", name,
                     qz_redact_secrets(address).c_str(), header != nullptr && *header ? "set" : "null");
    return false;
  }
  // Checked before anything is changed, so a refused header leaves the former address in use.
  if (!http_client_header_acceptable(header, std::strlen(header))) {
    QZ_LOG_LEVEL_ERR(1, "[%s] vod trans,start cdn, cdn header refused", name);
    return false;
  }
  cdn.configCdnAddr(address);
  if (cdn.cdnAddr == nullptr || !cdn.setCdnHeader(header)) return false;
  if (!combine) {
    // The whole address is the base and carries no separate query.
    const size_t n = std::strlen(address);
    // Allocated before the old prefix is freed, so a failure here keeps the old one; n + 1 takes
    // the closing zero along.
    char* base = static_cast<char*>(QZ_MALLOC(n + 1));
    if (base == nullptr) return false;
    std::memcpy(base, address, n + 1);
    free_ex(cdn.cdnPrefix);
    cdn.cdnPrefix = base;
    cdn.setCdnQuery(nullptr);
  }
  cdn.fullUrlMode = 1;
  combine_ = combine;
  task_->m_cdnMode = 1;
  cdn.changeHttpDownMode(1);
  cdn.updateGetCdnDataTime();
  return true;
}

// Ownership of data moves only on success, when the caller's pointer is nulled; on an early return
// the caller still has the buffer.
void CVodCdnEngine::procIndexFromCdn(unsigned char*& data, uint32_t length, uint16_t usedMs, uint8_t resType) {
  if (task_ == nullptr || data == nullptr || length == 0) return;
  StorageObject* obj = create_storage_object(task_->m_chanHash, task_->m_chanHash, kStorageOwnerCreator, kIndexTtlSec);
  CObjectValue* value = obj != nullptr ? new (std::nothrow) CObjectValue(data, length) : nullptr;
  if (value == nullptr) {
    if (obj != nullptr) free_storage_object(obj, obj->hashV, kStorageOwnerCreator, false);
    QZ_LOG_LEVEL_ERR(1, "[%s] vod cdn, index of type %d dropped, out of memory", task_->m_shortName, int(resType));
    return;
  }
  data = nullptr;  // the object's now
  obj->data = value;
  obj->flag = 1;
  obj->resType = resType;
  obj->source = kSourceCdn;
  obj->tsIdx = 0;
  cdnUsedMs_ += usedMs;
  // Copied before the notify, so the release below need not read the object after the task has had
  // it.
  const uint32_t hashV = obj->hashV;
  task_->notifyRecvResult(obj, 0, 0, 0, 0);
  free_storage_object(obj, hashV, kStorageOwnerCreator, false);
}

void CVodCdnEngine::countCdnBlock(uint16_t usedMs) {
  ++cdnBlocks_;
  cdnUsedMs_ += usedMs;
}

void CVodCdnEngine::saveNewCdnAddr() {
  if (IVodDownTask* vod = vod_down_task(task_)) vod->saveNewCdnAddr(cdn.cdnAddr, nullptr);
}

void CVodCdnEngine::getChanMetric(CChanMetric& metric) {
  metric.cdnMode = task_ != nullptr ? task_->m_cdnMode : 0;
  metric.cdnBlockRequest = cdn.blockRequests;
  metric.cdnBlockRequestOk = cdn.blockOk;
  metric.cdnBlockRequestOkUseMs = cdn.blockUsedMs;
  metric.cdnM3u8Request = cdn.indexRequests;
  metric.cdnM3u8RequestOk = cdn.indexOk;
  metric.cdnM3u8RequestOkUseMs = cdn.indexUsedMs;
}
