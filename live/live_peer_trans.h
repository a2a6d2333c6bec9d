// The transfer part of a live channel's P2P engine: the transfer coordinator with the
// live address notices. A server-peer notice ("qel") hands the servers to the connection
// manager and leaves HTTP mode; a CDN notice sets the CDN fetch path's address and token,
// drops the peer links and switches the channel to HTTP mode, in which the index and every
// segment come from the CDN. Each applied notice is reported to the host as event 4102.
// It also starts subscriptions for the live engine and writes its part of the log line.
// A helper of the live P2P engine; main reactor thread only.
//
// A CDN notice whose address or token cannot be used changes nothing: the channel keeps
// its mode and the addresses it had. The token never reaches a log line.
#pragma once

#include <cstdint>

#include "live/live_ptp_client.h"
#include "live/live_ptp_server.h"
#include "p2p/peer_trans_base.h"

class CLivePeerTrans : public CPeerTransBase {
 public:
  static constexpr int kAddrNoticeEvent = 4102;
  static constexpr int kSyncCounters = 7;

  CLivePeerTrans() = default;
  ~CLivePeerTrans() override = default;

  // The live piece-transfer client and server.
  CPTPClient* getClient() override { return &client; }
  CPTPServer* getServer() override { return &server; }
  // Applies the channel's group of an address notice (from the tracker client, or from the
  // engine's start with the group kept from before).
  void addrNotify(ChannelGroupNode* node) override;

  // Fetches segment tsIdx as a subscription or from a seeder; a tag of 0 takes the next
  // one. The download tag, 0 when no subscription was started.
  uint32_t startSubscribeBk(uint32_t tsIdx, uint32_t tag, uint32_t level, uint32_t ms, uint8_t type, Peer** peers,
                            StorageObject* obj);
  // ",sync-s:[..],sync-c:[..]" into buf, bounded by size; its length (0 when nothing fit).
  uint32_t build_logsrv_log_sub(char* buf, uint32_t size);

  bool httpMode() const { return cdn.indexPolling != 0; }
  uint64_t httpModeStart() const { return httpModeStart_; }
  uint64_t lastNoticeMs() const { return lastNoticeMs_; }
  // Subscriptions started, refused, finished, ... as the subscription paths count them.
  uint32_t syncCounters[kSyncCounters] = {0, 0, 0, 0, 0, 0, 0};
  CLivePTPClient client;
  CLivePTPServer server;

 private:
  void applyServerPeers(ChannelGroupNode* node);
  bool applyCdn(ChannelGroupNode* node);

  uint8_t httpDownload_ = 0;
  uint64_t httpModeStart_ = 0;
  uint64_t lastNoticeMs_ = 0;
};
