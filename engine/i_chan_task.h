// The base of a channel task (CLiveChanTask, CVodChanTask): one object per
// running channel. Components reach each other and the channel's identity
// through it; the channel managers drive its close through it.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/event_handler.h"

class ChanReciever;
class CChanMetric;
class ICommBase;
class IDownEngine;
class IP2PEngine;
class IResStorage;
class ITracker;
struct RESIDXINFO_S;
struct StorageObject;
struct qz_sock_addr;

// Releases a receiver that a channel's publisher owned (the stop call passes it).
typedef void (*chan_reader_releaser)(ChanReciever* reader);

class IChanTask : public qz_event_handler {
 public:
  // `hash` points to the channel's 20-byte hash.
  IChanTask(const unsigned char* hash, uint32_t chanId);
  ~IChanTask() override;
  IChanTask(const IChanTask&) = delete;
  IChanTask& operator=(const IChanTask&) = delete;

  // The connect id member (the VOD task answers the process-wide VOD connect id).
  virtual uint64_t getConnectId();
  // An index payload received for the channel; the base ignores it.
  virtual void onReciveIndex(unsigned char* data, uint16_t length, uint32_t arg);
  virtual ICommBase* getCommCtrl() = 0;
  virtual ITracker* getTrackerCtrl() = 0;
  virtual IResStorage* getStorageCtrl() = 0;
  virtual IDownEngine* getDownEngine() = 0;
  virtual IP2PEngine* getP2PEngine() = 0;
  // Lends the metric record to one reader at a time (see tryLockMetric); null
  // while another reader holds it.
  virtual CChanMetric* getLockChanMetric(uint32_t& sequence, uint32_t& count) = 0;
  // Ends the loan of `sequence`; an older sequence leaves the record lent.
  virtual void releaseMetric(uint32_t sequence) = 0;
  // Hands `reader` to the channel's publisher, which then owns it; 0 without a publisher.
  virtual int register_reader(ChanReciever* reader) = 0;
  virtual int pushM3U8(RESIDXINFO_S* entries, uint32_t count) = 0;
  // One segment or block download finished; with `failed` 0 the object is stored and published.
  virtual void notifyRecvResult(StorageObject* obj, uint32_t failed, uint32_t arg1, uint32_t arg2,
                                uint32_t arg3) = 0;
  virtual void notifyFailed(uint32_t id, uint32_t arg, uint32_t resType) = 0;
  // The publisher releases its receivers with `releaser`.
  virtual void release_reader(chan_reader_releaser releaser) = 0;
  virtual void onUpdateLocalIP() = 0;
  virtual void onDownEngineFailed() = 0;
  virtual void onExternIPChange(qz_sock_addr& addr) = 0;
  virtual void notifyReceverEvent(int code, const char* name, const char* value, uint32_t arg) = 0;
  virtual int ProcSwitchStream(uint32_t arg) = 0;
  // Appends the task's status text to `buffer`; returns the characters written.
  virtual uint32_t genQelLog(char* buffer, uint32_t size) = 0;
  virtual void notify_have_data() = 0;
  virtual void notify_chan_buffering(int count, int ms) = 0;
  // The task's shared buffer for outgoing messages and its size.
  virtual unsigned char* getMsgSendBuf(uint32_t& size) = 0;
  virtual qz_sock_addr getSelfAddr() = 0;
  // Closes every component at once; a second call does nothing.
  virtual void force_close() = 0;
  virtual int isAllTasksFreed() = 0;
  virtual unsigned char* getAccountId(uint16_t* length) = 0;
  virtual const char* getUserAccountId(uint16_t* length) = 0;
  virtual unsigned char* get_system_attr(uint16_t* length) = 0;
  virtual qz_sock_addr* getLogServerAddr() = 0;
  virtual void build_logsrv_log() = 0;
  virtual unsigned char* getReleaseId(uint16_t* length) = 0;
  virtual unsigned char* getMsId(uint16_t* length) = 0;
  virtual uint32_t getChannelGroupId() = 0;
  virtual const char* getUrlChannelId() = 0;
  virtual void onUpdateResShare(uint32_t arg) = 0;
  // One step of a graceful close; 9 (and close ticks 9) when nothing is pending.
  virtual int pre_close() = 0;

  // The metric lock for implementations of getLockChanMetric/releaseMetric:
  // takes it (0 -> 2) atomically, since the readers run on the monitor thread.
  bool tryLockMetric();
  void unlockMetric();

  uint64_t m_created;    // qz_clock() when the task was built
  uint64_t m_connectId;  // the client's connect id on the tracker
  uint32_t m_chanId;
  char m_shortName[32];  // "[%s] " of every channel log line
  unsigned char m_chanHash[20];
  std::atomic<uint8_t> m_closeState;  // 2 closing, 3 closed; below 2 running
  uint8_t m_closeTicks;               // pre_close calls counted by the manager
  std::atomic<uint8_t> m_metricLock;  // 2 while a reader holds the metric record
  std::atomic<uint8_t> m_playing;     // 1 while playing, 0 while a VOD channel is paused
  std::atomic<uint8_t> m_active;      // cleared when closing starts and while paused
  uint8_t m_attribute;                // live initial attribute 6 ("qel")
  std::atomic<uint16_t> m_quitReason;  // status word carried by the quit message to peers (2: no signal); the publisher writes it on the monitor thread
  uint16_t m_taskType;                // 1 live, 2 VOD, 4 VOD catch-up
  uint8_t m_cdnMode;                  // non-zero while fetching from CDN servers
  uint8_t m_dcp;                      // live initial attribute "dcp"
  uint8_t m_solutionType;             // "soluty", 1 to 8
  uint8_t m_downloadKind;             // getDownloadTsType(solution): 1 segments, 2 blocks
};
