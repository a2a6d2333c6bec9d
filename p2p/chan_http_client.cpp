/*
 * Runs a channel's HTTP downloads and delivers their results to the owner on the main thread.
 * startDownload lists a node as running and starts its client task; onRecieve appends to the body,
 * onRedirect keeps the new address, and onFinished moves the node to the finished list, which
 * checkTimer empties into the owner. startWork initializes the lock that guards both lists, so it
 * comes before any download. stopWork begins the end, and the object may go only after
 * onReciverReleased.
 */
#include "p2p/chan_http_client.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "p2p/cdn_fetch_path.h"
#include "runtime/alloc.h"
#include "runtime/log.h"
#include "runtime/qz_time.h"
#include "runtime/thin_http_client.h"

namespace {

constexpr uint32_t kFreedTaskId = 0xFFFFFFFFu;
constexpr uint16_t kIndexTimeoutSec = 5;
constexpr uint8_t kConnectTimeoutSec = 3;
constexpr uint16_t kRequestBufferHint = 768;

using Hold = std::lock_guard<qz_mutex>;

}  // namespace

CChanHttpClient::CChanHttpClient() = default;

CChanHttpClient::~CChanHttpClient() {
  // Only reached once released (or never started): no callback can come any more.
  for (HttpDownNode* n : running_) freeNode(n);
  for (HttpDownNode* n : finished_) freeNode(n);
}

void CChanHttpClient::setOwner(CCdnFetchPath* trans) {
  Hold g(lock_);
  trans_ = trans;
}

void CChanHttpClient::startWork() {
  lock_.initialize(nullptr);
  state_.store(kWorking, std::memory_order_release);
}

// Leaves a stopping or released client as it is. Pausing by itself blocks nothing here: downloads
// are still accepted and callbacks still handled, as both checks turn away only the later states.
void CChanHttpClient::pauseWork() {
  if (state_.load(std::memory_order_acquire) < kStopping) state_.store(kPaused, std::memory_order_release);
}

void CChanHttpClient::resumeWork() {
  if (state_.load(std::memory_order_acquire) < kStopping) state_.store(kWorking, std::memory_order_release);
}

int CChanHttpClient::downloadIndex(const char* url, uint32_t block, uint8_t resType, const char* header) {
  return startDownload(url, block, 0, kIndexTimeoutSec, resType, header, true);
}

int CChanHttpClient::downloadBlock(const char* url, uint32_t block, uint32_t value, uint16_t timeoutSec,
                                   uint8_t resType, const char* header) {
  return startDownload(url, block, value, timeoutSec, resType, header, false);
}

int CChanHttpClient::startDownload(const char* url, uint32_t block, uint32_t value, uint16_t timeoutSec,
                                   uint8_t resType, const char* header, bool index) {
  if (state_.load(std::memory_order_acquire) >= kStopping) return -1;
  HttpDownNode* node = new (std::nothrow) HttpDownNode();
  if (node == nullptr) {
    if (index) QZ_LOG_LEVEL_ERR(1, "Out of memory in download m3u8");
    return -1;
  }
  node->taskId = ++lastTaskId_;
  // Skips the two reserved values when the counter wraps: after 0xFFFFFFFE the next id is 1.
  // lastTaskId_ thus never returns to 0, which stopWork takes to mean that no task was ever made.
  if (node->taskId == kFreedTaskId || node->taskId == 0) node->taskId = lastTaskId_ = 1;
  node->task = http_client_create_task(this, node, url, node->taskId, kRequestBufferHint);
  if (node->task == nullptr) {
    QZ_LOG_LEVEL_ERR(1, index ? "async-http,fail to alloc taskNode" : "async-http,fail to alloc tsTaskNode");
    // A plain delete is enough, because the node has no task, location or body yet.
    delete node;
    return -1;
  }
  node->resType = resType;
  node->block = block;
  node->value = value;
  node->startMs = qz_clock();
  http_client_set_timeout(node->task, timeoutSec);
  if (header && *header) http_client_set_header(node->task, header);
  // Copied while the node is still private, so the start call below reads no listed node outside
  // the lock.
  void* task = node->task;
  {
    // The node must be listed before the task starts: a callback may come before
    // http_client_do_task returns, and it would be refused if its id were not found.
    Hold g(lock_);
    ++runningCount_;
    running_.push_front(node);
  }
  if (http_client_do_task(task, kConnectTimeoutSec) != 0) {
    // Never queued: no callback can know the node.
    {
      Hold g(lock_);
      running_.remove(node);
      --runningCount_;
    }
    freeNode(node);
    return -1;
  }
  return 0;
}

// Puts a node straight on the finished list with done set and no client task, so the owner sees
// the refusal through the same path as a real failure, and not from inside its own call.
void CChanHttpClient::pushRefused(uint32_t block, uint32_t value, uint8_t resType, uint16_t status) {
  HttpDownNode* node = new (std::nothrow) HttpDownNode();
  if (node == nullptr) return;
  node->taskId = kFreedTaskId - 1;  // never a client task's id
  node->resType = resType;
  node->block = block;
  node->value = value;
  node->startMs = qz_clock();
  node->status = status;
  node->done = 1;
  Hold g(lock_);
  finished_.push_back(node);
  ++finishedCount_;
}

// The caller must hold lock_, and may use the returned node only while it does, since the main
// thread can free it afterwards.
HttpDownNode* CChanHttpClient::findRunning(uint32_t taskId) {
  for (HttpDownNode* n : running_)
    if (n->taskId == taskId) return n;
  return nullptr;
}

// Closes the task before the buffers and the node go. The caller must drop the node from its list
// itself.
void CChanHttpClient::freeNode(HttpDownNode* node) {
  if (node == nullptr) return;
  http_client_close_task(node->task);
  node->task = nullptr;
  free_ex(node->location);
  free_ex(node->body);
  node->taskId = kFreedTaskId;
  delete node;
}

uint32_t CChanHttpClient::getDownTaskNum(uint32_t* out, uint32_t max) {
  Hold g(lock_);
  if (out == nullptr) return runningCount_;
  uint32_t n = 0;
  for (HttpDownNode* node : running_) {
    if (n >= max) break;
    out[n++] = node->block;
  }
  return n;
}

// Looks at running downloads only: a block that finished but still waits for checkTimer gives 0.
int CChanHttpClient::isDowningTs(uint32_t n) {
  Hold g(lock_);
  for (HttpDownNode* node : running_)
    if (node->block == n) return 1;
  return 0;
}

uint32_t CChanHttpClient::getFinishedNum() {
  Hold g(lock_);
  return static_cast<uint32_t>(finishedCount_);
}

void CChanHttpClient::checkTimer() {
  std::list<HttpDownNode*> done;
  CCdnFetchPath* trans;
  {
    Hold g(lock_);
    trans = trans_;
    // With no owner set, finished nodes stay queued for a later call.
    if (trans == nullptr || finishedCount_ == 0) return;
    // Taking the whole list under the lock lets the owner be called without it, so the owner can
    // start new downloads, which take lock_, and the client thread is not held up meanwhile.
    done.swap(finished_);
    finishedCount_ = 0;
  }
  for (HttpDownNode* node : done) {
    // The node is freed right after this call, so the owner must take what it needs from it before
    // returning.
    trans->onFinishedFromHttp(node);
    freeNode(node);
  }
}

// With running blocks 9, 8, 7 and keep {7, 9}, only 8 is freed. A null keep frees them all.
void CChanHttpClient::clearDownTask(const uint32_t* keep, uint32_t keepCount) {
  Hold g(lock_);
  for (auto it = running_.begin(); it != running_.end();) {
    HttpDownNode* n = *it;
    if (keep != nullptr && std::find(keep, keep + keepCount, n->block) != keep + keepCount) {
      ++it;
      continue;
    }
    freeNode(n);
    // Erasing removes only the list cell and does not touch the node freed just before.
    it = running_.erase(it);
    --runningCount_;
  }
}

void CChanHttpClient::stopWork() {
  {
    Hold g(lock_);
    // Detaching the owner first makes callbacks already under way fail their lookup, as they test
    // trans_ under the same lock.
    trans_ = nullptr;
  }
  const uint8_t state = state_.load(std::memory_order_acquire);
  if (state >= kStopping) return;
  if (lastTaskId_ == 0) {
    // No task was ever made: nothing can call back.
    state_.store(kReleased, std::memory_order_release);
    return;
  }
  // Must be stored before the release call below: onReciverReleased sets kReleased from the client
  // thread, and a later kStopping would overwrite it, so canUnload() would never turn true.
  state_.store(kStopping, std::memory_order_release);
  {
    Hold g(lock_);
    for (HttpDownNode* n : running_) freeNode(n);
    for (HttpDownNode* n : finished_) freeNode(n);
    running_.clear();
    finished_.clear();
    runningCount_ = 0;
    finishedCount_ = 0;
  }
  // Even with nothing running, a callback of a cancelled task may be on its way: the
  // client's own release says when none can come.
  http_client_release_recver(this);
}

bool CChanHttpClient::reserveBody(HttpDownNode* node, uint32_t offset, uint32_t len, uint32_t total,
                                  unsigned char*& old) {
  const uint64_t announced = total == kHttpTotalUnknown ? maxSeen_ : total;
  // Summed in 64 bits, so a large offset plus length cannot wrap and pass the limit test. An
  // unknown total is replaced by the largest size seen so far.
  const uint64_t need = std::max<uint64_t>(announced, static_cast<uint64_t>(offset) + len);
  const uint64_t required = static_cast<uint64_t>(node->length) + len;
  // A body announced past the allocation limit can never be held.
  if (need > kQzMaxAlloc || required > kQzMaxAlloc) return false;
  maxSeen_ = static_cast<uint32_t>(std::max<uint64_t>(maxSeen_, need));
  if (required <= node->capacity) return true;
  // A body (or a chunk: offsets restart at 0) makes room for its whole announced size at
  // once; a buffer that must grow otherwise at least doubles.
  uint64_t want = offset == 0 ? node->length + need : required;
  // With 10240 bytes of room, 10000 filled and 500 more arriving at offset 10000, 10500 are
  // required, but doubling asks for 20480, within the allocation limit. This keeps the number of
  // copies low.
  if (node->capacity) want = std::max<uint64_t>(want, static_cast<uint64_t>(node->capacity) * 2);
  want = std::min<uint64_t>(std::max(want, required), kQzMaxAlloc);
  unsigned char* grown = static_cast<unsigned char*>(QZ_MALLOC(want));
  if (grown == nullptr) return false;
  if (node->length) std::memcpy(grown, node->body, node->length);
  // Handed back to the caller, which frees it once the lock is released.
  old = node->body;
  node->body = grown;
  node->capacity = static_cast<uint32_t>(want);
  return true;
}

int CChanHttpClient::onRecieve(uint32_t taskId, const char* data, uint32_t offset, uint32_t len, uint32_t total,
                               void* user) {
  (void)user;
  if (state_.load(std::memory_order_acquire) > kPaused) return -1;
  unsigned char* old = nullptr;
  int result = -1;
  {
    Hold g(lock_);
    HttpDownNode* node = trans_ ? findRunning(taskId) : nullptr;
    if (node == nullptr || node->overflow) return -1;
    if (len == 0) return 0;
    // A failed allocation ends up here too, not only a body past the limit.
    if (!reserveBody(node, offset, len, total, old)) {
      // Past the allocation limit: the download fails as malformed once it ends.
      node->overflow = 1;
      // The partial body is given up, but the node stays in the running list so that onFinished
      // can still report it; the overflow flag refuses further data.
      old = node->body;
      node->body = nullptr;
      node->capacity = 0;
      node->length = 0;
    } else {
      // Data is appended at the current length, not at offset, so pieces must arrive in order.
      std::memcpy(node->body + node->length, data, len);
      node->length += len;
      result = static_cast<int>(len);
    }
  }
  free_ex(old);
  return result;
}

int CChanHttpClient::onRedirect(uint32_t taskId, void* user, const char* location) {
  (void)user;
  if (location == nullptr || *location == '\0') {
    QZ_LOG_LEVEL_ERR(1, "ThinHttpClient, redirect to new addr, new addr is null");
    return 0;
  }
  if (state_.load(std::memory_order_acquire) >= kStopping) return 0;
  const size_t n = std::strlen(location);
  char* copy = static_cast<char*>(QZ_MALLOC(n + 1));
  if (copy == nullptr) return 0;
  std::memcpy(copy, location, n + 1);
  {
    Hold g(lock_);
    HttpDownNode* node = trans_ ? findRunning(taskId) : nullptr;
    // After the swap copy holds the earlier location, or still the new one if no node was found;
    // either way it is freed below, outside the lock.
    if (node) std::swap(node->location, copy);
  }
  free_ex(copy);
  return 0;
}

int CChanHttpClient::onFinished(uint32_t taskId, uint16_t status, void* user) {
  (void)user;
  if (state_.load(std::memory_order_acquire) > kPaused) return -1;
  void* task = nullptr;
  {
    Hold g(lock_);
    HttpDownNode* node = trans_ ? findRunning(taskId) : nullptr;
    if (node == nullptr) return -1;
    node->status = node->overflow ? kHttpBadResponse : status;
    node->done = 1;
    running_.remove(node);
    --runningCount_;
    finished_.push_back(node);
    ++finishedCount_;
    task = node->task;
    // Ownership of the task moves to the local variable, so freeNode will not close it a second
    // time, and the close below runs without the lock.
    node->task = nullptr;
  }
  http_client_close_task(task);
  return 0;
}

int CChanHttpClient::onSended(uint32_t taskId, const void* body, void* user) {
  (void)taskId;
  (void)body;
  (void)user;
  return 0;
}

// Once this is stored the main thread may delete the object, so nothing may touch a member after
// it.
void CChanHttpClient::onReciverReleased() { state_.store(kReleased, std::memory_order_release); }
