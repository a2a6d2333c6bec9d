// The flat API's player-buffer functions: they reach the delivery layer's buffer
// manager through its registered accessor.
#include "engine/chan_api.h"
#include "engine/engine_os.h"
#include "engine/i_buffer_mgr.h"
#include "runtime/log.h"

namespace {
constexpr uint32_t kHttpListenWaitMs = 3000;
}  // namespace

extern "C" {

int apiBufferInitChan(int chan, uint32_t blockLength, uint64_t size, uint8_t solution, uint8_t brand, const char* link,
                      uint8_t blockMap) {
  IBufferMgr* mgr = qz_get_buffer_mgr();
  if (mgr == nullptr) return 0;
  const int created = mgr->init(chan, blockLength, size, solution, brand, link != nullptr ? link : "", blockMap);
  qz_buffer_opened_fn opened = qz_get_buffer_opened_hook();
  return opened != nullptr ? opened(chan, solution) : created;
}

const unsigned char* apiBufferPop(int chan, uint8_t popType, uint8_t m3u8Type, uint16_t track, uint32_t& blockId,
                                  uint32_t* offset, uint32_t& len, uint32_t& capacity, uint32_t& tsIdx, uint32_t& tsLen,
                                  uint64_t& total, int& requestId) {
  len = 0;
  IBufferMgr* mgr = qz_get_buffer_mgr();
  if (mgr == nullptr) return nullptr;
  return mgr->hostPop(chan, popType, m3u8Type, track, blockId, offset != nullptr ? *offset : 0, len, capacity, tsIdx,
                      tsLen, total, requestId);
}

uint8_t apiIsBlockExists(int chan, uint16_t track, uint32_t block, uint8_t resType) {
  IBufferMgr* mgr = qz_get_buffer_mgr();
  return mgr != nullptr ? mgr->isBlockExists(chan, track, block, resType) : 0;
}

void apiBufferClearChan(int chan, int requestId) {
  if (chan <= 0) return;
  if (IBufferMgr* mgr = qz_get_buffer_mgr()) mgr->procNewRequest(chan, requestId);
}

int apiBufferCloseChan(int chan) {
  if (chan <= 0) return 0;
  if (IBufferMgr* mgr = qz_get_buffer_mgr()) mgr->close(chan);
  return 0;
}

void setApiBufferAesKey(int chan, const char* key) {
  if (key == nullptr || *key == 0) {
    // The key itself is never logged.
    QZ_LOG_LEVEL_ERR(1, "L:%d %s()key is invalid", __LINE__, __FUNCTION__);
    return;
  }
  if (IBufferMgr* mgr = qz_get_buffer_mgr()) mgr->setAesKey(chan, key);
}

int apiSetGetHttpPort(int port) {
  // Once the local server listens (or while it is on its way) the host is told that port,
  // whatever was set or drawn before: a bind may have failed and another port been taken.
  const uint16_t listening = qz_wait_http_listening(kHttpListenWaitMs);
  if (listening != 0) return listening;
  return qz_set_and_get_http_port(port, 0);
}

}  // extern "C"
