// A channel's HTTP fetcher: runs its index and block downloads on the thin HTTP client's
// thread and hands each finished one back to the main reactor thread (checkTimer).
//
// Threads: the client thread calls onRecieve, onRedirect, onFinished and onReciverReleased;
// everything else runs on the main thread. `lock_` guards both lists, their counts, the
// owner pointer and every byte of a running node (its body is filled under the lock), so
// a node the main thread freed is never found by a later callback: callbacks look nodes
// up by task id under the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>

#include "runtime/http_recieve.h"
#include "runtime/qz_mutex.h"

class CCdnFetchPath;

// One download; the body and location are mallocEx memory owned by the node.
struct HttpDownNode {
  uint64_t startMs = 0;     // qz_clock() at creation
  void* task = nullptr;     // thin HTTP client task; null once closed
  uint8_t resType = 0;      // 1 HLS index, 3 RPD index, 5 index of solution 6, else a segment or block
  uint8_t done = 0;         // 1 when finished
  uint8_t overflow = 0;     // the body outgrew the allocation limit: finishes as 905
  uint16_t status = 0;      // HTTP status, or 901, 902, 905
  uint32_t block = 0;       // block or segment number (0 for an index)
  uint32_t value = 0;       // the caller's second number (a live segment's duration)
  uint32_t taskId = 0;      // 0xFFFFFFFF once freed
  uint32_t capacity = 0;    // size of the body buffer
  uint32_t length = 0;      // bytes received
  char* location = nullptr;        // redirect target, or null
  unsigned char* body = nullptr;   // received body
};

class CChanHttpClient final : public httpRecieve {
 public:
  enum : uint8_t { kConstructed = 0, kWorking = 1, kPaused = 2, kStopping = 3, kReleased = 4 };

  CChanHttpClient();
  ~CChanHttpClient();
  CChanHttpClient(const CChanHttpClient&) = delete;
  CChanHttpClient& operator=(const CChanHttpClient&) = delete;

  void setOwner(CCdnFetchPath* trans);
  void startWork();
  void pauseWork();
  void resumeWork();
  // True once no callback can reach this object any more (it may be deleted).
  bool canUnload() const { return state_.load(std::memory_order_acquire) == kReleased; }
  uint8_t getState() const { return state_.load(std::memory_order_acquire); }

  // Start one download; 0, or -1 when the task could not be made or queued.
  int downloadIndex(const char* url, uint32_t block, uint8_t resType, const char* header);
  int downloadBlock(const char* url, uint32_t block, uint32_t value, uint16_t timeoutSec, uint8_t resType,
                    const char* header);
  // A download refused before any request: it is handed back on the next checkTimer as a
  // failure with `status`, like one the server failed.
  void pushRefused(uint32_t block, uint32_t value, uint8_t resType, uint16_t status);

  // out null: the number of running downloads; else the block numbers of up to `max` of
  // them, newest first, and how many were written.
  uint32_t getDownTaskNum(uint32_t* out, uint32_t max);
  int isDowningTs(uint32_t n);
  // Finished downloads waiting for checkTimer.
  uint32_t getFinishedNum();
  // Hands every finished download to the owner, oldest first, and frees it (main thread).
  void checkTimer();
  // Frees every running download, but those of the `keep` blocks, and closes its HTTP task.
  void clearDownTask(const uint32_t* keep = nullptr, uint32_t keepCount = 0);
  // Detaches the owner, frees every download and releases this receiver from the HTTP
  // client; canUnload() says when that is done.
  void stopWork();

  // httpRecieve, on the HTTP client thread.
  int onFinished(uint32_t taskId, uint16_t status, void* user) override;
  int onRecieve(uint32_t taskId, const char* data, uint32_t offset, uint32_t len, uint32_t total,
                void* user) override;
  int onSended(uint32_t taskId, const void* body, void* user) override;
  void onReciverReleased() override;
  int onRedirect(uint32_t taskId, void* user, const char* location) override;

  // Largest body size seen; the size given to a body of unknown length.
  static constexpr uint32_t kInitialMaxSeen = 10240;

 private:
  int startDownload(const char* url, uint32_t block, uint32_t value, uint16_t timeoutSec, uint8_t resType,
                    const char* header, bool index);
  HttpDownNode* findRunning(uint32_t taskId);
  static void freeNode(HttpDownNode* node);
  // Under lock_: grows the node's body so that `len` more bytes fit; false past the limit.
  bool reserveBody(HttpDownNode* node, uint32_t offset, uint32_t len, uint32_t total, unsigned char*& old);

  CCdnFetchPath* trans_ = nullptr;     // under lock_; null after stopWork
  qz_mutex lock_;
  uint32_t runningCount_ = 0;
  std::list<HttpDownNode*> running_;   // newest first
  int32_t finishedCount_ = 0;
  std::list<HttpDownNode*> finished_;  // oldest first
  uint32_t lastTaskId_ = 0;            // main thread
  uint32_t maxSeen_ = kInitialMaxSeen; // under lock_
  std::atomic<uint8_t> state_{kConstructed};
};
