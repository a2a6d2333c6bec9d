/*
 * Runs the tracker in step with the test tracker. Each tick moves the clock, fires the timer and
 * then settles, so a test continues only once the exchange has gone quiet. init has to come before
 * login, which starts the tracker and expects it to be connected after one settle.
 */
#include "tests/vod/support/vod_tracker_rig.h"

#include <gtest/gtest.h>

#include "engine/client_context.h"
#include "runtime/engine_version.h"
#include "runtime/qz_singleton.h"
#include "tests/p2p/support/drain_datagrams.h"
#include "tests/runtime/support/loopback_ports.h"

namespace qztest {

VodTrackerRig::VodTrackerRig(FakeMonoClock& c, TestTrackerProc& o, uint8_t kind) : clock(c), origin(o), tracker(kind) {
  EXPECT_EQ(reactor.open(50, 20, "vodtr", nullptr), 0);
  int n = 0;
  getEngineCompileInfo(n);
  if (n == 0) qz_fill_engine_info();  // the engine's start fills it; Connect carries it
  qz_singleton<CClientContext>::instance()->update_config(CClientContext::kLocalIp, "127.0.0.1");
  tracker.transport().set_local_port((std::to_string(free_port()) + ":100").c_str());
}

// Closes while the reactor, host and records are still alive.
VodTrackerRig::~VodTrackerRig() { tracker.close(false); }

int VodTrackerRig::init(const std::string& th) {
  tracker.set_host(&host);
  tracker.set_records(&records);
  // An empty text is passed as null.
  return tracker.initialize(&reactor, nullptr, th.empty() ? nullptr : th.c_str());
}

int VodTrackerRig::drain() { return drain_transport(tracker.transport()); }

void VodTrackerRig::settle() {
  // Datagrams handed on may make the tracker send again, so this repeats until a pass drains none.
  // A failed ASSERT leaves only this function, not its caller.
  do {
    ASSERT_EQ(origin.command("sync").substr(0, 2), "ok");
  } while (drain() > 0);
}

void VodTrackerRig::tick() {
  // The clock moves first, so the timeout already sees the new second.
  clock.advance(1000);
  tracker.handle_timeout(const_cast<char*>(tracker.getScheduleName()));
  settle();
}

void VodTrackerRig::ticks(int n) {
  for (int i = 0; i < n; ++i) tick();
}

void VodTrackerRig::login() {
  tracker.start();
  settle();
  ASSERT_EQ(tracker.state(), TrackerBase::STATE_CONNECTED);
}

std::vector<RecordingComm::Sent> VodTrackerRig::sent(uint32_t type) const {
  std::vector<RecordingComm::Sent> out;
  for (const RecordingComm::Sent& s : tracker.rec.sent)
    if (s.msgId == type) out.push_back(s);
  return out;
}

std::string VodTrackerRig::to() const { return "to=" + std::to_string(host.connectId); }

}  // namespace qztest
