/*
 * Routes channel calls to the live or the VOD facade according to the current work mode. A call
 * reads the mode once through dispatch_mode, and vod_in and live_in then give a facade only for
 * their own mode, so at most one of them is non-null and a mode switch during the call cannot
 * split it between the two. Where no facade takes the call, the function returns its own fallback.
 * The engine lock is taken here only by use_chan_byid.
 */
#include "engine/work_mode_dispatch.h"

#include <mutex>

#include "engine/client_context.h"
#include "engine/engine_os.h"
#include "engine/i_live_net_pm.h"
#include "engine/i_vod_net_pm.h"
#include "runtime/engine_version.h"
#include "runtime/log.h"
#include "runtime/qz_singleton.h"
#include "runtime/string_utils.h"

namespace {

// The mode a call is dispatched in, read once per call without a lock.
uint8_t dispatch_mode() {
  // Without an engine the mode is 0, which matches neither facade, so callers drop through to
  // their fallback.
  if (!CEngineOS::peekInstance()) return 0;
  return zik_get_work_mod();
}

ILiveNetPm* live_in(uint8_t mode) { return mode == 1 ? ILiveNetPm::instance() : nullptr; }
IVodNetPm* vod_in(uint8_t mode) { return mode == 2 ? IVodNetPm::instance() : nullptr; }

}  // namespace

void set_workmode_param(const char* text) {
  if (!text) return;
  // The mask comes before the test: 257 (0x101) counts as mode 1, while 256 becomes 0 and is
  // ignored.
  uint8_t mode = static_cast<uint8_t>(StringUtils::strtol(text, 1) & 0xff);
  if (mode != 1 && mode != 2) return;
  CEngineOS* engine = CEngineOS::peekInstance();
  if (!engine) return;  // the engine is only created by init
  engine->change_work_mode(mode);
}

void update_running_mode(int mode) {
  // Needs no running engine, unlike set_workmode_param: the low byte goes straight to the client
  // context, so 258 is stored as 2.
  qz_singleton<CClientContext>::instance()->set_running_mode(static_cast<uint8_t>(mode & 0xff));
  QZ_LOG_LEVEL_RECORD(3, "set run mode:%d", mode & 0xff);
}

int update_localIP(const char* ip, int state) {
  CClientContext* ctx = qz_singleton<CClientContext>::instance();
  // The address and state are stored before the facade is told, so onUpdateLocalIP can already
  // find them in the context. They are stored even when no engine runs.
  ctx->update_config(CClientContext::kLocalIp, ip);
  ctx->set_net_state(static_cast<uint16_t>(state & 0xffff));
  QZ_LOG_LEVEL_RECORD(3, "set net state:%d", state & 0xffff);
  uint8_t mode = dispatch_mode();
  // The comma expression makes the call and then returns 0; the other functions here use it too
  // where the facade's result is not passed on.
  if (IVodNetPm* vod = vod_in(mode)) return vod->onUpdateLocalIP(), 0;
  if (ILiveNetPm* live = live_in(mode)) return live->onUpdateLocalIP(), 0;
  // Reached when no facade took the call. Modes 1 and 2 still answer 0, and another mode is
  // returned as it is: 0 without an engine, 3 for a mode 3.
  return mode == 1 || mode == 2 ? 0 : mode;
}

int getDownloadTsType(int solution) {
  switch (solution) {
    case 1: case 2: case 6: case 7: case 8: return 2;
    default: return 1;
  }
}

void enterForeground() {}
void enterBackground() {}

int start_chan(const char* initAttr, const char* startAttr) {
  uint8_t mode = dispatch_mode();
  if (IVodNetPm* vod = vod_in(mode)) return vod->start_chan(initAttr, startAttr);
  if (ILiveNetPm* live = live_in(mode)) return live->start_chan(initAttr, startAttr);
  return 0;
}

int stop_chan(int chan, chan_reader_releaser releaser) {
  uint8_t mode = dispatch_mode();
  if (IVodNetPm* vod = vod_in(mode)) return vod->stop_chan(chan, releaser), 0;
  if (ILiveNetPm* live = live_in(mode)) return live->stop_chan(chan, releaser), 0;
  return 0;
}

int update_chan(int chan, const char* attributes) {
  uint8_t mode = dispatch_mode();
  if (IVodNetPm* vod = vod_in(mode)) return vod->update_chan(chan, attributes), 0;
  if (ILiveNetPm* live = live_in(mode)) return live->update_chan(chan, attributes), 0;
  return 0;
}

IChanTask* get_chan_byid(int chan) {
  uint8_t mode = dispatch_mode();
  if (IVodNetPm* vod = vod_in(mode)) return vod->get_chan_byid(chan);
  if (ILiveNetPm* live = live_in(mode)) return live->get_chan_byid(chan);
  return nullptr;
}

int use_chan_byid(int chan, const std::function<int(IChanTask*)>& use) {
  CEngineOS* engine = CEngineOS::peekInstance();
  if (!engine) return -1;
  // get_chan_byid takes no lock here, so its bare pointer is only protected while this guard
  // lives. The callback runs under the lock as well: it should be short and must not keep the task
  // pointer after it returns.
  std::lock_guard<critical_section> guard(engine->engine_lock());
  IChanTask* task = get_chan_byid(chan);
  if (!task) return -1;
  return use(task);
}

int notify_chan_buffering(int chan, int count, int ms) {
  uint8_t mode = dispatch_mode();
  if (IVodNetPm* vod = vod_in(mode)) return vod->notify_chan_buffering(chan, count, ms), 0;
  if (ILiveNetPm* live = live_in(mode)) return live->notify_chan_buffering(chan, count, ms), 0;
  return 0;
}

int send_front_log(int chan, const char* text) {
  uint8_t mode = dispatch_mode();
  if (IVodNetPm* vod = vod_in(mode)) return vod->sendFrontLog(chan, text), 0;
  // The live facade's result is passed on, while the VOD branch above answers 0.
  if (ILiveNetPm* live = live_in(mode)) return live->sendFrontLog(chan, text);
  return 0;
}

int get_down_speed(int chan) {
  uint8_t mode = dispatch_mode();
  if (IVodNetPm* vod = vod_in(mode)) return vod->getDownSpeed(chan);
  if (ILiveNetPm* live = live_in(mode)) return live->getDownSpeed(chan);
  return 0;
}

int notify_upnp_result(int chan, const char* text) {
  uint8_t mode = dispatch_mode();
  // Mode 2 answers 2 and mode 0 answers 0 before a facade is asked. Mode 1 answers 0 whether or
  // not there was a facade to tell.
  if (mode != 1) return mode;
  if (ILiveNetPm* live = live_in(mode)) live->notify_upnp_result(chan, text);
  return 0;
}

int change_chan_state(const char* hash, int state, int value) {
  // VOD only: live mode and a missing engine both give -1, which the request functions below do
  // too.
  if (IVodNetPm* vod = vod_in(dispatch_mode())) return vod->change_chan_state(hash, state, value);
  return -1;
}

int request_chan_data(int chan, uint64_t offset) {
  if (IVodNetPm* vod = vod_in(dispatch_mode())) return vod->request_data(chan, offset);
  return -1;
}

int request_chan_block(int chan, uint32_t block, int method) {
  if (IVodNetPm* vod = vod_in(dispatch_mode())) return vod->request_block(chan, block, method);
  return -1;
}

int request_chan_isolated_block(int chan, uint32_t block, unsigned char resType) {
  if (IVodNetPm* vod = vod_in(dispatch_mode())) return vod->request_isolated_block(chan, block, resType);
  return -1;
}

int is_block_cached(int chan, uint32_t block) {
  if (IVodNetPm* vod = vod_in(dispatch_mode())) return vod->isBlockCached(chan, block);
  // Outside VOD mode the answer is 0, not the -1 of the request functions.
  return 0;
}

int save_m3u8(const char* key, const char* text, int length) {
  // Tested before the mode, so a missing key or text or a zero length gives -1 in every mode.
  if (!key || !text || length == 0) return -1;
  if (IVodNetPm* vod = vod_in(dispatch_mode())) return vod->save_m3u8(key, text, length);
  return -1;
}

char* get_m3u8(const char* key) {
  if (!key) return nullptr;
  if (IVodNetPm* vod = vod_in(dispatch_mode())) return vod->get_m3u8(key);
  return nullptr;
}

char* get_local_channels() {
  // The disk cache is listed in either mode, but only while the engine runs.
  if (dispatch_mode() == 0) return nullptr;
  // The instance is taken directly because vod_in would give null in live mode.
  IVodNetPm* vod = IVodNetPm::instance();
  return vod ? vod->getLocalChannels() : nullptr;
}
