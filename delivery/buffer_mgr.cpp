/*
 * Keeps one buffer per channel and passes the engine's pushes and the player side's pops to it, by
 * channel id. init makes the buffer that fits the solution type, close and closeAll delete it, and
 * nearly every other call takes bufferLock, finds the buffer and forwards to it, with a neutral
 * answer when the channel has none. The manager also runs the local HTTP server: instance() starts
 * it when needed, and a shutdown hook stops it and drops the buffers with the engine. Two locks
 * are used: serverMutex_ for the server's start and stop state, bufferLock for the buffers, the
 * count and the host's pins.
 */
#include "delivery/buffer_mgr.h"

#include <mutex>
#include <new>

#include "delivery/http_proxy.h"
#include "delivery/live_drm_buffers.h"
#include "delivery/live_tirn_hls_buffer.h"
#include "delivery/rpd_playlist_base.h"
#include "delivery/thin_http_server.h"
#include "delivery/vod_drm_buffers.h"
#include "delivery/vod_mpq_buffer.h"
#include "delivery/vod_mpt_buffer.h"
#include "delivery/vod_prpd_buffer.h"
#include "engine/engine_os.h"
#include "engine/qel_callback_refs.h"
#include "engine/setting_table.h"
#include "engine/work_mode_dispatch.h"
#include "runtime/alloc.h"
#include "runtime/log.h"
#include "runtime/qz_singleton.h"
#include "runtime/qz_system.h"
#include "runtime/sys_log_sync.h"
#include "runtime/vs_vector.h"

// Made by the first manager constructed and handed to the server on each getServer call here;
// closing buffers or stopping the server leaves it in place.
CHttpProxy* g_httpProxy = nullptr;

namespace {

// A plain function, because the engine layer stores a pointer to it. It goes through instance(),
// so reaching the manager this way also gets the server running.
IBufferMgr* buffer_mgr_instance() { return CBufferMgr::instance(); }

void set_http_bind_param(const char* value) {
  if (!CThinHttpServer::setBindAddressText(value)) QZ_LOG_LEVEL_ERR(1, "buffer mgr, bind address refused");
}

// The engine layer reaches the manager through its accessor, and the bind address
// through the setting call.
struct Registration {
  // Runs during static initialization, before main, so it only registers functions and creates
  // neither the manager nor the server.
  Registration() {
    qz_set_buffer_mgr_accessor(buffer_mgr_instance);
    install_setting_setter("httpBind", set_http_bind_param);
  }
};
const Registration g_registration;

}  // namespace

// Gets the server object made with its proxy but does not start it; starting is left to
// ensureServer, which instance() calls once the object is complete.
CBufferMgr::CBufferMgr() : bufferCount(0), eventSink(notify_event_to_player) {
  bufferLock.initialize();
  if (g_httpProxy == nullptr) {
    g_httpProxy = new CHttpProxy();
    CThinHttpServer::getServer(g_httpProxy);
  }
}

CBufferMgr::~CBufferMgr() { closeAll(); }

// The server is checked on every access and not just on the first, so a new engine run after a
// shutdown gets it back without a call of its own.
CBufferMgr* CBufferMgr::instance() {
  CBufferMgr* mgr = qz_singleton<CBufferMgr>::instance();
  mgr->ensureServer();
  return mgr;
}

void CBufferMgr::ensureServer() {
  CThinHttpServer* server = CThinHttpServer::peekServer();
  // The usual case leaves without the mutex. Both conditions matter: a running server with no hook
  // would not be stopped with the engine.
  if (server != nullptr && server->running() && shutdownHook_ != 0) return;
  std::lock_guard<std::mutex> guard(serverMutex_);
  // Stopped with the engine: only a new run of the engine starts it again (the engine is
  // unpublished while its shut-down runs).
  if (stoppedAtShutdown_ && CEngineOS::peekInstance() == nullptr) return;
  // Everything is tested again under the mutex, so of two threads arriving together one starts the
  // server and adds the hook, and the other finds both done.
  server = CThinHttpServer::getServer(g_httpProxy);
  if (server == nullptr) return;
  if (!server->running()) server->start_work();
  stoppedAtShutdown_ = false;
  // One hook per engine run: stopAtShutdown sets the id back to 0, and the next start registers
  // again.
  if (shutdownHook_ == 0) shutdownHook_ = qz_add_shutdown_hook(stopAtShutdown, this);
}

// Shutdown hook; `arg` is the manager that registered it.
void CBufferMgr::stopAtShutdown(void* arg) {
  CBufferMgr* mgr = static_cast<CBufferMgr*>(arg);
  {
    // The flag is set before the server stops, so an instance() call in the meantime does not
    // start it again. The mutex is held for the two fields only: such a call can then see the flag
    // and return instead of waiting for the whole stop.
    std::lock_guard<std::mutex> guard(mgr->serverMutex_);
    mgr->shutdownHook_ = 0;
    mgr->stoppedAtShutdown_ = true;
  }
  // Nothing of the run stays: the server's thread, its sockets and every buffer.
  if (CThinHttpServer* server = CThinHttpServer::peekServer()) server->stop_work();
  // Comes after stop_work, so the buffers go once the server has been told to stop serving from
  // them.
  mgr->closeAll();
  QZ_LOG_LEVEL_RECORD(3, "buffer mgr, stopped with the engine");
}

void CBufferMgr::lock() { bufferLock.lock(); }

void CBufferMgr::unlock() { bufferLock.unlock(); }

// Returns 1 with the lock held, and the caller must then call unlock(); returns 0 without it. Note
// that try_lock itself reports success as 0.
int CBufferMgr::lock_try(const char* what, uint32_t ms) {
  if (bufferLock.try_lock(ms) == 0) return 1;
  QZ_LOG_LEVEL_ERR(1, "buffer mgr, failed to lock:%s", what != nullptr ? what : "");
  return 0;
}

// The caller must hold bufferLock, and use the result only while holding it, since close() deletes
// the buffer under the same lock. `what` names the calling operation in the log. An unknown
// channel gives null without a log line, as calls may well come after a close.
ChanBufferBase* CBufferMgr::getChanBuffer(int chanId, const char* what) {
  for (BufferNode* n = buffers.front(); n != nullptr; n = buffers.next(n)) {
    // Ids are compared unsigned, as the buffers store them: channel -1 is kept and found as
    // 4294967295.
    if (n->buffer == nullptr || n->buffer->getChanId() != static_cast<uint32_t>(chanId)) continue;
    if (n->buffer->getSolutionType() == 0) {
      QZ_LOG_LEVEL_ERR(1, "buffer mgr, %s, solution type is wrong, chanId:%d", what, chanId);
      return nullptr;
    }
    return n->buffer;
  }
  return nullptr;
}

// Makes the buffer class for a solution; the caller owns the result. Block and total length matter
// to the MPT buffer alone, and `link` to the four DRM ones; the other classes are not given them.
// Null means an unknown solution or no memory.
ChanBufferBase* CBufferMgr::createBuffer(int chanId, uint32_t blockLen, uint64_t totalLen, uint8_t solution,
                                         uint8_t brand, const char* link, uint8_t bkIdMap) {
  const uint32_t chan = static_cast<uint32_t>(chanId);
  // The engine's rule by solution, not the member of the same name (by channel).
  const uint8_t tsType = static_cast<uint8_t>(::getDownloadTsType(solution));
  switch (solution) {
    case ChanBufferBase::kSolutionMpt:
      return new (std::nothrow) CVodMptBuffer(chan, solution, brand, tsType, blockLen, totalLen, bkIdMap);
    case ChanBufferBase::kSolutionMpq:
      return new (std::nothrow) CVodMpqBuffer(chan, solution, brand, tsType, bkIdMap);
    case ChanBufferBase::kSolutionPlainRpd:
      return new (std::nothrow) CVodPrpdBuffer(chan, solution, brand, tsType, bkIdMap);
    case ChanBufferBase::kSolutionLiveHls:
      return new (std::nothrow) CLiveTirnHlsBuffer(chan, solution, brand, tsType, bkIdMap);
    case ChanBufferBase::kSolutionLiveDrmHls:
      return new (std::nothrow) CLiveDrmHlsBuffer(chan, solution, brand, tsType, link, bkIdMap);
    case ChanBufferBase::kSolutionLiveDrmDash:
      return new (std::nothrow) CLiveDrmDashBuffer(chan, solution, brand, tsType, link, bkIdMap);
    case ChanBufferBase::kSolutionVodDrmHls:
      return new (std::nothrow) CVodDrmHlsBuffer(chan, solution, brand, tsType, link, bkIdMap);
    case ChanBufferBase::kSolutionVodDrmDash:
      return new (std::nothrow) CVodDrmDashBuffer(chan, solution, brand, tsType, link, bkIdMap);
    default:
      return nullptr;
  }
}

// Returns 1 when the channel was added and 0 when nothing changed.
int CBufferMgr::init(int chanId, uint32_t blockLen, uint64_t totalLen, uint8_t solution, uint8_t brand,
                     const char* link, uint8_t bkIdMap) {
  // Solution 0 stands for "no buffer" in getSolutionType and is rejected by getChanBuffer, so no
  // channel may be made with it. Solutions 4 and 5 also need a brand: (4, 0) is refused here,
  // while (1, 0) passes this test.
  if (solution == 0 || (brand == 0 && (solution == 4 || solution == 5))) {
    CSysLogSync::static_syslog_to_server(
        1, "buffer mgr, init chan, wrong type, chan_id:%d, len:[%u,%llu], type:%d, brand:%d, size:%u", chanId, blockLen,
        static_cast<unsigned long long>(totalLen), solution, brand, bufferCount);
    return 0;
  }
  // Held from the search to the insertion, so two calls for the same channel cannot both find it
  // absent.
  std::lock_guard<critical_section> guard(bufferLock);
  for (BufferNode* n = buffers.front(); n != nullptr; n = buffers.next(n)) {
    if (n->buffer != nullptr && n->buffer->getChanId() == static_cast<uint32_t>(chanId)) {
      QZ_LOG_LEVEL_ERR(1, "buffer mgr, init chan, chan_id:%d, size:%u, solution:[%d,%d], chan buffer already exists",
                       chanId, blockLen, solution, brand);
      // A second init keeps the existing buffer and its data; the channel has to be closed first
      // to change its solution or lengths.
      return 0;
    }
  }
  ChanBufferBase* buffer = createBuffer(chanId, blockLen, totalLen, solution, brand, link, bkIdMap);
  // The node's memory is requested only once there is a buffer to put in it. A null block
  // therefore covers both failures, and the delete below does nothing if the buffer was never
  // made.
  void* block = buffer != nullptr ? QZ_ZALLOC(sizeof(BufferNode)) : nullptr;
  if (block == nullptr) {
    delete buffer;
    QZ_LOG_LEVEL_ERR(1, "buffer mgr, init, out of memory, size:%u", bufferCount);
    return 0;
  }
  // Built in place on raw memory, so removal must call the destructor and then free_ex, never
  // delete.
  BufferNode* node = new (block) BufferNode();
  node->buffer = buffer;
  buffers.push_back(node);
  ++bufferCount;
  QZ_LOG_LEVEL_RECORD(3, "[%d] buffer mgr, init chan, bkLen:%u,%llu, soluType:%d, soluBrand:%d, bkIdMap:%d", chanId,
                      blockLen, static_cast<unsigned long long>(totalLen), solution, brand, bkIdMap);
  return 1;
}

// Closing a channel that has no buffer is harmless.
void CBufferMgr::close(int chanId) {
  QZ_LOG_LEVEL_RECORD(3, "buffer mgr, to close chan:%d", chanId);
  {
    std::lock_guard<critical_section> guard(bufferLock);
    BufferNode* n = buffers.front();
    while (n != nullptr) {
      // Taken first, because the node may be freed before the loop moves on.
      BufferNode* next = buffers.next(n);
      if (n->buffer != nullptr && n->buffer->getChanId() == static_cast<uint32_t>(chanId)) {
        // Data a reply is still sending stays pinned by the server.
        delete n->buffer;
        // Cleared so that the next test removes the node. That test also sweeps out nodes with no
        // buffer, whatever channel is being closed.
        n->buffer = nullptr;
      }
      if (n->buffer == nullptr) {
        buffers.erase(n);
        n->~BufferNode();
        free_ex(n);
        if (bufferCount > 0) --bufferCount;
      }
      n = next;
    }
    // Ends the life of the data last given out by hostPop for this channel, even if no buffer was
    // found.
    hostPins.erase(chanId);
  }
  QZ_LOG_LEVEL_RECORD(3, "buffer mgr, close chan:%d OK!", chanId);
}

// Each node is unlinked before its buffer is deleted, so the list holds no dangling entry at any
// step.
void CBufferMgr::closeAll() {
  std::lock_guard<critical_section> guard(bufferLock);
  while (BufferNode* n = buffers.pop_front()) {
    delete n->buffer;
    n->~BufferNode();
    free_ex(n);
  }
  bufferCount = 0;
  hostPins.clear();
}

// Resets the server object only; the channels and their buffers are not touched.
void CBufferMgr::resetHttpProxy() {
  if (g_httpProxy == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "buffer mgr, reset http proxy, g http proxy is null");
    return;
  }
  CThinHttpServer* server = CThinHttpServer::getServer(g_httpProxy);
  if (server == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "buffer mgr, reset http proxy, thin http proxy is null");
    return;
  }
  server->reset();
}

bool CBufferMgr::enoughBuffer(int chanId, unsigned char resType, unsigned blockId, unsigned a, unsigned b,
                              int requestId) {
  std::lock_guard<critical_section> guard(bufferLock);
  ChanBufferBase* buffer = getChanBuffer(chanId, "enoughBuffer");
  // An unknown channel counts as having enough, so nobody goes on fetching data for a channel that
  // is already closed.
  if (buffer == nullptr) return true;
  return buffer->enoughBuffer(resType, blockId, a, b, requestId) != 0;
}

// Returns 0 and leaves `ready` as it was when the channel has no buffer; otherwise both come from
// the buffer.
int CBufferMgr::push(int chanId, unsigned char resType, unsigned blockId, const unsigned char* data, unsigned len,
                     unsigned offset, unsigned duration, unsigned total, unsigned extra, int requestId,
                     unsigned char& ready) {
  std::lock_guard<critical_section> guard(bufferLock);
  ChanBufferBase* buffer = getChanBuffer(chanId, "push data");
  if (buffer == nullptr) return 0;
  return buffer->push(resType, blockId, data, len, offset, duration, total, extra, requestId, ready);
}

// Takes over the playlist: it goes to the channel's buffer, or is deleted here when there is none.
// The caller must not use it after the call in either case.
int CBufferMgr::pushRPDPlaylist(int chanId, RPDPlaylistBase* playlist, unsigned char& changed) {
  if (playlist == nullptr) return 0;
  std::lock_guard<critical_section> guard(bufferLock);
  ChanBufferBase* buffer = getChanBuffer(chanId, "push rpd");
  if (buffer == nullptr) {
    delete playlist;
    return 0;
  }
  return buffer->pushRPDPlaylist(playlist, changed);
}

// The text pointer is passed by reference to the buffer, which may change it. On the early returns
// here it is untouched, so the text is still the caller's to free.
int CBufferMgr::pushTirnM3u8(int chanId, unsigned char*& text, unsigned short len, unsigned value) {
  if (text == nullptr || len == 0) return 0;
  std::lock_guard<critical_section> guard(bufferLock);
  ChanBufferBase* buffer = getChanBuffer(chanId, "push tirn m3u8");
  if (buffer == nullptr) return 0;
  return buffer->pushTirnM3u8(text, len, value);
}

// The lock is released on return, before the caller reads the bytes. `pin` is what keeps them
// alive past that point if the channel is closed meanwhile.
const uint8_t* CBufferMgr::pop(int chanId, uint8_t popType, uint8_t m3u8Type, uint16_t track, uint32_t& blockId,
                               uint32_t offset, uint32_t& len, uint32_t& capacity, uint32_t& tsIdx, uint32_t& tsLen,
                               uint64_t& total, int& requestId, DataPin* pin) {
  std::lock_guard<critical_section> guard(bufferLock);
  ChanBufferBase* buffer = getChanBuffer(chanId, "pop");
  if (buffer == nullptr) return nullptr;
  return buffer->pop(popType, m3u8Type, track, blockId, offset, len, capacity, tsIdx, tsLen, total, requestId, pin);
}

// A pop for callers that cannot hold a pin: the manager keeps one per channel for them. The
// returned pointer is good until the next hostPop of the same channel, or until that channel or
// all channels are closed.
const unsigned char* CBufferMgr::hostPop(int chanId, uint8_t popType, uint8_t m3u8Type, uint16_t track,
                                         uint32_t& blockId, uint32_t offset, uint32_t& len, uint32_t& capacity,
                                         uint32_t& tsIdx, uint32_t& tsLen, uint64_t& total, int& requestId) {
  // pop takes the lock again on the same thread, so bufferLock has to be recursive. It is held
  // here too so that no close can come between the pop and the storing of its pin, which would
  // leave a pin for a closed channel.
  std::lock_guard<critical_section> guard(bufferLock);
  DataPin pin;
  const uint8_t* data =
      pop(chanId, popType, m3u8Type, track, blockId, offset, len, capacity, tsIdx, tsLen, total, requestId, &pin);
  // The new pin replaces the older one. A pop that gave nothing drops the older one as well, so
  // the previous pointer ends here either way.
  if (data != nullptr)
    hostPins[chanId] = std::move(pin);
  else
    hostPins.erase(chanId);
  return data;
}

// Asks the channel's own buffer, unlike the global function of the same name, which goes by
// solution type.
uint8_t CBufferMgr::getDownloadTsType(int chanId) {
  std::lock_guard<critical_section> guard(bufferLock);
  ChanBufferBase* buffer = getChanBuffer(chanId, "get down type");
  return buffer != nullptr ? buffer->getDownloadTsType() : 0;
}

int CBufferMgr::procSwitchStream(int chanId) {
  std::lock_guard<critical_section> guard(bufferLock);
  if (ChanBufferBase* buffer = getChanBuffer(chanId, "switch stream")) buffer->procSwitchStream();
  return 0;
}

// The log line is written after the lock is released, so logging does not hold up other channels.
int CBufferMgr::procNewRequest(int chanId, int requestId) {
  {
    std::lock_guard<critical_section> guard(bufferLock);
    if (ChanBufferBase* buffer = getChanBuffer(chanId, "new request")) buffer->procNewRequest(requestId);
  }
  QZ_LOG_LEVEL_RECORD(3, "[%u] buffer mgr, new request, requestId:%u", static_cast<unsigned>(chanId),
                      static_cast<unsigned>(requestId));
  return 0;
}

void CBufferMgr::setAesKey(int chanId, const char* keyText) {
  std::lock_guard<critical_section> guard(bufferLock);
  if (ChanBufferBase* buffer = getChanBuffer(chanId, "set aes key")) buffer->setAesKey(keyText);
}

int CBufferMgr::updateDrmIndex(int chanId, vs_vector& failedBlocks) {
  // Nothing to update, so the lock is not taken.
  if (failedBlocks.count == 0) return 0;
  std::lock_guard<critical_section> guard(bufferLock);
  if (ChanBufferBase* buffer = getChanBuffer(chanId, "update drm index")) buffer->updateDrmIndex(failedBlocks);
  return 0;
}

int CBufferMgr::getChanMetric(int chanId, unsigned long refMs, CChanMetric& metric) {
  std::lock_guard<critical_section> guard(bufferLock);
  // Without a buffer the metric stays as the caller filled it, and the result is still 0; the
  // return value does not tell the two cases apart.
  if (ChanBufferBase* buffer = getChanBuffer(chanId, "metric")) buffer->getChanMetric(refMs, metric);
  return 0;
}

uint64_t CBufferMgr::getResTotalLen(int chanId) {
  std::lock_guard<critical_section> guard(bufferLock);
  ChanBufferBase* buffer = getChanBuffer(chanId, "res total len");
  return buffer != nullptr ? buffer->getResTotalLen() : 0;
}

uint32_t CBufferMgr::getBlockLen(int chanId) {
  std::lock_guard<critical_section> guard(bufferLock);
  ChanBufferBase* buffer = getChanBuffer(chanId, "block len");
  return buffer != nullptr ? buffer->getBlockLen() : 0;
}

// The track and id are judged by the channel's buffer; a channel without one never asks for a
// drag.
uint8_t CBufferMgr::needDrag(int chanId, uint16_t track, uint32_t id) {
  std::lock_guard<critical_section> guard(bufferLock);
  ChanBufferBase* buffer = getChanBuffer(chanId, "drag");
  return buffer != nullptr ? buffer->needDrag(track, id) : 0;
}

unsigned CBufferMgr::getProxyCachedMs(int chanId) {
  std::lock_guard<critical_section> guard(bufferLock);
  ChanBufferBase* buffer = getChanBuffer(chanId, "get cached ms");
  return buffer != nullptr ? buffer->getProxyCachedMs() : 0;
}

// For an unknown channel the block is reported as not there, and isBlockPassed likewise says it
// has not been passed.
uint8_t CBufferMgr::isBlockExists(int chanId, uint16_t track, uint32_t blockId, uint8_t resType) {
  std::lock_guard<critical_section> guard(bufferLock);
  ChanBufferBase* buffer = getChanBuffer(chanId, "block exists");
  return buffer != nullptr ? buffer->isBlockExists(track, blockId, resType) : 0;
}

uint8_t CBufferMgr::isBlockPassed(int chanId, uint32_t blockId) {
  std::lock_guard<critical_section> guard(bufferLock);
  ChanBufferBase* buffer = getChanBuffer(chanId, "block passed");
  return buffer != nullptr ? buffer->isBlockPassed(blockId) : 0;
}

void CBufferMgr::updatePushStatus(int chanId, uint32_t blockId, uint32_t tsIdx, uint8_t popType, uint8_t sent,
                                  uint8_t finished, const char* name) {
  std::lock_guard<critical_section> guard(bufferLock);
  if (ChanBufferBase* buffer = getChanBuffer(chanId, "push status"))
    buffer->updatePushStatus(blockId, tsIdx, popType, sent, finished, name);
}

// Moves the channel's waiting events to a local list under the lock, then reports them one by one
// from the front.
int CBufferMgr::procHttpProxyEvent(int chanId) {
  Qz_List<EventMsg> events;
  {
    std::lock_guard<critical_section> guard(bufferLock);
    if (ChanBufferBase* buffer = getChanBuffer(chanId, "proc event")) buffer->takeEvents(events);
  }
  // The host is called without the manager's lock, so it may call the API back.
  while (EventMsg* e = events.pop_front()) {
    if (eventSink != nullptr) eventSink(chanId, e->code, e->name, e->value);
    // Freed whether or not a sink is set. The sink gets the name out of this event, so it must
    // copy it to keep it after returning.
    free_event_msg(e);
  }
  return 0;
}

uint8_t CBufferMgr::getSolutionType(int chanId) {
  std::lock_guard<critical_section> guard(bufferLock);
  // Searches the list directly, since getChanBuffer would log an error for a type of 0, which here
  // is just the answer for "none".
  for (BufferNode* n = buffers.front(); n != nullptr; n = buffers.next(n))
    if (n->buffer != nullptr && n->buffer->getChanId() == static_cast<uint32_t>(chanId))
      return n->buffer->getSolutionType();
  return 0;
}

uint32_t CBufferMgr::getBufferCount() {
  std::lock_guard<critical_section> guard(bufferLock);
  return bufferCount;
}
