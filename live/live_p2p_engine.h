// The P2P engine of one live channel: the engine base with the live helpers (connection
// manager, peer notify, transfer part), the start of the channel's peer search, and what
// the live download engine and publisher ask of the engine (play levels, subscriptions,
// the CDN block fetch, the play subscriber). A member of the live channel task; main
// reactor thread only, except the play subscriber, which the publisher installs from the
// monitor thread.
#pragma once

#include <cstdint>

#include "live/i_live_p2p_engine.h"
#include "p2p/p2p_engine_base.h"

class CLivePeerTrans;
class ILivePeerNotify;

class CLiveP2PEngine : public CP2PEngnieBase, public ILiveP2PEngine {
 public:
  // Log-server room of the engine's part of the "Period -->" line.
  static constexpr uint32_t kLogRoom = 630;

  CLiveP2PEngine() = default;
  ~CLiveP2PEngine() override = default;

  // ---- the helpers ----
  CPeerConnBase* createPeerConnHelper() override;
  // The live peer notify (CLivePeerNotify).
  CPeerNotifyBase* createPeerNotifyHelper() override;
  CPeerTransBase* createPeerTransHelper() override;

  // The engine base's initialisation, then the peer search: without an ms id, the default
  // server peer `ph` when every tracker of the last channel failed, else the channel's own
  // group kept from an earlier notice; with one, the super seeder `ph`. The base's result.
  int initialize(qz_select_reactor* reactor, IChanTask* task, const char* ph);
  // The notify helper's 100 ms work.
  void ProcTimer_100ms(uint64_t now);
  // The engine's part of the log-server line: the connection manager's, the coordinator's,
  // the notify helper's and the transfer part's, each in the room left; the total length.
  uint32_t build_logsrv_log(char* buf, uint32_t size);

  // ---- ILiveP2PEngine ----
  uint8_t getInitPlayLevel() override;
  uint8_t getPlayLevel(uint32_t tsIdx) override;
  uint32_t startSubscribeBk(uint32_t tsIdx, uint32_t tag, uint32_t level, uint32_t ms, uint8_t type, Peer** peers,
                            StorageObject* obj) override;
  void onStartedBk(uint32_t tsIdx) override;
  int downloadBlockFromCdn(const char* uri, uint32_t tsIdx, uint32_t duration, uint16_t timeoutSec,
                           uint8_t resType) override;
  // The live piece-transfer client serves the play subscriber.
  bool subscribe_data_from_proto(uint32_t tsIdx, live_play_sub_fn fn, void* context) override;

  CLivePeerTrans* liveTrans() const;
  ILivePeerNotify* liveNotify() const;
};
