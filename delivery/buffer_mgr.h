// The process-wide registry of the player-side buffers, one per channel in proxy mode,
// and the single entry through which everything reaches a buffer: the host's buffer
// calls, the receivers that feed the buffers from the publishers (monitor thread) and
// the HTTP proxy that serves the player (server thread). One lock guards the registry and
// every call into a buffer; none is held across calls, and no host code runs under it.
// Creating the manager creates the HTTP proxy and starts the local HTTP server.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "delivery/chan_buffer_base.h"
#include "engine/i_buffer_mgr.h"
#include "runtime/critical_section.h"
#include "runtime/qz_list.h"

class CHttpProxy;
class CThinHttpServer;

// The one proxy of the process.
extern CHttpProxy* g_httpProxy;

struct BufferNode : qz_list_node {
  ChanBufferBase* buffer;  // owned
};

class CBufferMgr : public IBufferMgr {
 public:
  // Where the queued player events go (notify_event_to_player unless a test sets another).
  typedef void (*event_sink_fn)(int chanId, int code, const char* name, const char* value);

  CBufferMgr();
  ~CBufferMgr() override;
  // The manager, with the local HTTP server running: it starts with the first use, stops
  // at the engine's shut-down (every buffer is closed then), and starts again with the
  // first use once the engine runs again.
  static CBufferMgr* instance();
  CBufferMgr(const CBufferMgr&) = delete;
  CBufferMgr& operator=(const CBufferMgr&) = delete;

  // 1 when a buffer was created. blockLen and totalLen matter to MPT only, link to DRM only.
  int init(int chanId, uint32_t blockLen, uint64_t totalLen, uint8_t solution, uint8_t brand, const char* link,
           uint8_t bkIdMap) override;
  void close(int chanId) override;
  // Closes every buffer (the engine stops).
  void closeAll();
  void resetHttpProxy();
  void lock();
  void unlock();
  // 1 when the lock was had within `ms`, else 0 (logged).
  int lock_try(const char* what, uint32_t ms);

  bool enoughBuffer(int chanId, unsigned char resType, unsigned blockId, unsigned a, unsigned b,
                    int requestId) override;
  int push(int chanId, unsigned char resType, unsigned blockId, const unsigned char* data, unsigned len,
           unsigned offset, unsigned duration, unsigned total, unsigned extra, int requestId,
           unsigned char& ready) override;
  int pushRPDPlaylist(int chanId, RPDPlaylistBase* playlist, unsigned char& changed) override;
  int pushTirnM3u8(int chanId, unsigned char*& text, unsigned short len, unsigned value) override;
  // `pin`, when given, keeps the result's area alive after the lock is released.
  const uint8_t* pop(int chanId, uint8_t popType, uint8_t m3u8Type, uint16_t track, uint32_t& blockId, uint32_t offset,
                     uint32_t& len, uint32_t& capacity, uint32_t& tsIdx, uint32_t& tsLen, uint64_t& total,
                     int& requestId, DataPin* pin);
  const unsigned char* hostPop(int chanId, uint8_t popType, uint8_t m3u8Type, uint16_t track, uint32_t& blockId,
                               uint32_t offset, uint32_t& len, uint32_t& capacity, uint32_t& tsIdx, uint32_t& tsLen,
                               uint64_t& total, int& requestId) override;
  uint8_t getDownloadTsType(int chanId) override;
  int procSwitchStream(int chanId) override;
  int procNewRequest(int chanId, int requestId) override;
  void setAesKey(int chanId, const char* keyText) override;
  int updateDrmIndex(int chanId, vs_vector& failedBlocks) override;
  int getChanMetric(int chanId, unsigned long refMs, CChanMetric& metric) override;
  uint64_t getResTotalLen(int chanId);
  uint8_t needDrag(int chanId, uint16_t track, uint32_t id);
  // Bytes in one block of the channel's resource when its buffer knows (MPT), else 0.
  uint32_t getBlockLen(int chanId);
  unsigned getProxyCachedMs(int chanId) override;
  uint8_t isBlockExists(int chanId, uint16_t track, uint32_t blockId, uint8_t resType) override;
  // 1 when the channel moved past the block (it will not come any more).
  uint8_t isBlockPassed(int chanId, uint32_t blockId);
  void updatePushStatus(int chanId, uint32_t blockId, uint32_t tsIdx, uint8_t popType, uint8_t sent, uint8_t finished,
                        const char* name);
  // Delivers the channel's queued events after the lock is released.
  int procHttpProxyEvent(int chanId) override;
  // The solution type of the channel's buffer, or 0; no log line.
  uint8_t getSolutionType(int chanId);

  uint32_t getBufferCount();
  void setEventSink(event_sink_fn sink) { eventSink = sink; }

 private:
  ChanBufferBase* getChanBuffer(int chanId, const char* what);
  void ensureServer();
  static void stopAtShutdown(void* mgr);
  ChanBufferBase* createBuffer(int chanId, uint32_t blockLen, uint64_t totalLen, uint8_t solution, uint8_t brand,
                               const char* link, uint8_t bkIdMap);

  critical_section bufferLock;
  uint32_t bufferCount;
  Qz_List<BufferNode> buffers;
  // The area of the host's last pop per channel, held until its next pop or close.
  std::map<int, DataPin> hostPins;
  event_sink_fn eventSink;
  std::mutex serverMutex_;
  std::atomic<int> shutdownHook_{0};
  std::atomic<bool> stoppedAtShutdown_{false};
};
