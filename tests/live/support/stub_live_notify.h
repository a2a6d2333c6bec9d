// A live peer notify that does nothing of its own, for tests of the live P2P engine and
// the CDN road before the real one exists: fixed play levels, a sharing record, the 100 ms
// tick noted, and a log part. A test derives to read CDN indexes.
#pragma once

#include <cstdint>

#include "live/i_live_peer_notify.h"
#include "live/me_live_sharing.h"
#include "p2p/peer_notify_base.h"

namespace qztest {

class StubLiveNotify : public CPeerNotifyBase, public ILivePeerNotify {
 public:
  int initialize_base(qz_select_reactor*, IChanTask* task, CP2PEngnieBase* engine) override;
  void start_work() override {}
  void stop_work() override {}
  void updateSelfDFSData(uint32_t, uint32_t) override {}
  void getChanMetric(CChanMetric&) override {}
  uint32_t genQelLog(char*, uint32_t) override { return 0; }
  void metricTimer() override {}
  uint32_t selectPeer(uint32_t, uint32_t, Peer**, uint32_t*, uint32_t&, const uint8_t*, uint32_t, uint32_t) override {
    return 0;
  }
  void proc_msg(const uint8_t*, int, qz_sock_addr&) override {}
  void onSwitchStream() override {}
  void procIndexFromCdn(unsigned char*&, uint32_t, uint16_t, uint8_t) override {}
  void onTimer(uint32_t) override {}

  void ProcTimer_100ms(uint64_t now) override { lastTick = now; }
  // tsIdx % 3, so a test can tell the level was asked for that index.
  uint8_t getPlayLevel(uint32_t tsIdx) override { return static_cast<uint8_t>(tsIdx % 3); }
  uint8_t getInitPlayLevel() override { return initLevel; }
  MeLiveSharing& meSharing() override { return me; }
  // ",notify-part" when it fits.
  uint32_t build_logsrv_log(char* buf, uint32_t size) override;

  uint64_t lastTick = 0;
  uint8_t initLevel = 1;
  MeLiveSharing me;
};

}  // namespace qztest
