/*
 * Passes VOD channel calls on to the process's single ZIKVodTasks manager. A static object
 * installs the facade and the buffer-opened hook during static initialisation, which does not yet
 * make the manager; that happens on the first call through manager(). close and the hook only
 * peek, so neither makes a manager just to find it empty. Where the manager's method returns
 * nothing, the answer is a fixed 0 and does not tell whether the channel was found.
 */
#include "vod/zik_mnet_pm.h"

#include "engine/engine_lock_hold.h"
#include "engine/i_buffer_mgr.h"
#include "p2p/peer_conn_base.h"
#include "runtime/log.h"
#include "runtime/qz_singleton.h"
#include "runtime/qz_thread.h"
#include "vod/vod_chan_task.h"
#include "vod/zik_vod_tasks.h"

namespace {

// A player buffer was opened: an RPD item's task hands its playlist to the publisher, under
// the engine lock, since the task belongs to the main reactor thread. (The MPT and MPQ kinds
// give the buffer their content key here.)
int vod_buffer_opened(int chan, uint8_t solution) {
  // Other solutions have no playlist to push, so they answer 1 without taking the lock.
  if (solution < 6 || solution > 8) return 1;
  CEngineLockHold hold;
  // No manager means no task can own the channel: the answer is -1.
  ZIKVodTasks* m = qz_singleton<ZIKVodTasks>::peek();
  return m != nullptr ? m->with_chan(chan, [](CVodChanTask* t) { return t->pushRpdPlaylist(); }) : -1;
}

// The constructor does the work; g_registration exists only for that side effect.
struct Registration {
  Registration() {
    IVodNetPm::install(ZikMNetPm::installed());
    qz_set_buffer_opened_hook(vod_buffer_opened);
  }
};
const Registration g_registration;

}  // namespace

ZikMNetPm* ZikMNetPm::installed() {
  // Made on first use and never deleted, like the manager it reaches.
  static ZikMNetPm* const facade = new ZikMNetPm();
  return facade;
}

ZIKVodTasks* ZikMNetPm::manager() { return qz_singleton<ZIKVodTasks>::instance(); }

int ZikMNetPm::open(qz_select_reactor* reactor) {
  CPeerConnBase::reset_p2pconnect_param(2);
  manager()->open(reactor);
  return 1;
}

void ZikMNetPm::close() {
  if (ZIKVodTasks* m = qz_singleton<ZIKVodTasks>::peek()) m->close();
  QZ_LOG_LEVEL_RECORD(3, "net pm close ok!");
}

// With a manager that stays busy, attempts 0 to 3 are separated by three pauses of 1000 ms, so the
// caller is blocked for about 3 s before it gets 0. The calling thread must be one that may sleep.
int ZikMNetPm::start_chan(const char* item, const char* params) {
  int result = 0;
  for (int attempt = 0; attempt < kStartTries; ++attempt) {
    QZ_LOG_LEVEL_RECORD(3, "start chan in net,%d", attempt);
    {
      // The hold ends with this block, before the pause; kept through the sleep, it would shut out
      // the other locked calls for a second at a time.
      CEngineLockHold hold;
      result = manager()->start_chan(item, params);
    }
    if (result != 0 || attempt + 1 == kStartTries) return result;
    qz_thread_sleep(kRetryPauseMs);
  }
  // Reached only if kStartTries were 0, since the last attempt returns inside the loop.
  return result;
}

IChanTask* ZikMNetPm::get_chan_byid(int chan) {
  CEngineLockHold hold;
  return manager()->get_chan(chan);
}

int ZikMNetPm::stop_chan(int chan, chan_reader_releaser releaser) {
  CEngineLockHold hold;
  manager()->stop_chan(chan, releaser);
  return 0;
}

int ZikMNetPm::update_chan(int chan, const char* attributes) {
  CEngineLockHold hold;
  manager()->update_chan(chan, attributes);
  return 0;
}

int ZikMNetPm::change_chan_state(const char* hash, int state, int value) {
  CEngineLockHold hold;
  return manager()->change_chan_state(hash, state, value);
}

int ZikMNetPm::onUpdateLocalIP() {
  CEngineLockHold hold;
  manager()->onUpdateLocalIP();
  return 0;
}

int ZikMNetPm::notify_chan_buffering(int chan, int count, int ms) {
  CEngineLockHold hold;
  manager()->notify_chan_buffering(chan, count, ms);
  return 0;
}

int ZikMNetPm::request_data(int chan, uint64_t offset) {
  CEngineLockHold hold;
  return manager()->request_chan_data(chan, offset);
}

int ZikMNetPm::request_block(int chan, uint32_t block, int method) {
  CEngineLockHold hold;
  return manager()->request_chan_block(chan, block, method);
}

int ZikMNetPm::request_isolated_block(int chan, uint32_t block, unsigned char resType) {
  CEngineLockHold hold;
  return manager()->request_chan_isolated_block(chan, block, resType);
}

char* ZikMNetPm::getLocalChannels() {
  CEngineLockHold hold;
  return manager()->getLocalChannels();
}

int ZikMNetPm::save_m3u8(const char* key, const char* text, int length) {
  CEngineLockHold hold;
  return manager()->saveM3u8(key, text, length);
}

char* ZikMNetPm::get_m3u8(const char* key) {
  CEngineLockHold hold;
  return manager()->getM3u8(key);
}

int ZikMNetPm::isBlockCached(int chan, uint32_t block) {
  CEngineLockHold hold;
  return manager()->isBlockCached(chan, block);
}

int ZikMNetPm::sendFrontLog(int chan, const char* text) {
  CEngineLockHold hold;
  manager()->sendFrontLog(chan, text);
  return 0;
}

int ZikMNetPm::getDownSpeed(int chan) {
  CEngineLockHold hold;
  return manager()->getDownSpeed(chan);
}

void ZikMNetPm::enterForeground() {
  CEngineLockHold hold;
  manager()->enterForeground();
}

void ZikMNetPm::enterBackground() {
  CEngineLockHold hold;
  manager()->enterBackground();
}
