/*
 * Joins the live parts to the engine and passes each channel call on to one process-wide manager.
 * The joining is done by the constructor of a static object, so it needs no call from the host.
 * The facade then works as a thin lock-and-forward layer: a channel call takes the engine lock,
 * finds the manager and returns its answer, or a fixed 0 where the manager gives none.
 */
#include "live/zik_lnet_pm.h"

#include <mutex>

#include "delivery/buffer_receiver.h"
#include "engine/chan_api.h"
#include "engine/engine_lock_hold.h"
#include "engine/engine_os.h"
#include "engine/setting_table.h"
#include "live/live_tracker.h"
#include "live/media_flower.h"
#include "live/zik_live_tasks.h"
#include "p2p/tracker_mgr.h"
#include "p2p/peer_conn_base.h"
#include "runtime/qz_singleton.h"

namespace {

ChanReciever* make_live_front_receiver(CFrontReceiver* front) { return new CLiveBufferReceiver(front); }

// The library installs, when it is loaded, the live facade, the receiver a C++ host's live
// channel gets, how the tracker holder makes a live tracker and the "flow" setting's setter.
struct Registration {
  Registration() {
    // installed() holds a function-local static, so this call builds the facade itself and does
    // not depend on the order in which static objects are constructed.
    ILiveNetPm::install(ZikLNetPm::installed());
    qz_set_live_front_receiver_maker(make_live_front_receiver);
    CTrackerMgr::set_factory(0, CLiveTracker::create_for_manager);
    install_setting_setter("flow", set_live_flow);
  }
};
const Registration g_registration;

}  // namespace

ZikLNetPm::~ZikLNetPm() { close(); }

ZikLNetPm* ZikLNetPm::installed() {
  // Made on first use and never deleted, like the manager it reaches.
  static ZikLNetPm* const facade = new ZikLNetPm();
  return facade;
}

ZIKLiveTasks* ZikLNetPm::manager() { return qz_singleton<ZIKLiveTasks>::instance(); }

int ZikLNetPm::open(qz_select_reactor* reactor) {
  // Runs before the manager opens, so no channel can start with limits left from an earlier mode.
  CPeerConnBase::reset_p2pconnect_param(1);
  return manager()->open(reactor);
}

void ZikLNetPm::close() {
  // peek can give null, and then there is nothing to close; manager() would go through instance()
  // instead.
  if (ZIKLiveTasks* m = qz_singleton<ZIKLiveTasks>::peek()) m->close();
}

int ZikLNetPm::start_chan(const char* initAttr, const char* startAttr) {
  CEngineLockHold hold;
  return manager()->start_chan(initAttr, startAttr);
}

IChanTask* ZikLNetPm::get_chan_byid(int chan) {
  CEngineLockHold hold;
  return manager()->get_chan_byid(chan);
}

int ZikLNetPm::stop_chan(int chan, chan_reader_releaser releaser) {
  CEngineLockHold hold;
  // The manager returns nothing here, so the 0 below does not tell the host whether the channel
  // existed.
  manager()->stop_chan(chan, releaser);
  return 0;
}

int ZikLNetPm::update_chan(int chan, const char* attributes) {
  CEngineLockHold hold;
  manager()->update_chan(chan, attributes);
  return 0;
}

int ZikLNetPm::onUpdateLocalIP() {
  CEngineLockHold hold;
  manager()->onUpdateLocalIP();
  return 0;
}

int ZikLNetPm::notify_chan_buffering(int chan, int count, int ms) {
  CEngineLockHold hold;
  manager()->notify_chan_buffering(chan, count, ms);
  return 0;
}

int ZikLNetPm::notify_upnp_result(int chan, const char* text) {
  CEngineLockHold hold;
  manager()->notify_upnp_result(chan, text);
  return 0;
}

void ZikLNetPm::enterForeground() {
  CEngineLockHold hold;
  manager()->enterForeground();
}

void ZikLNetPm::enterBackground() {
  CEngineLockHold hold;
  manager()->enterBackground();
}
