// The connection manager of a VOD channel: the base with the VOD quick connect (the play
// hash and the login text), the storage information for server peers (4014), the media-file
// answer (4063) that leads to the index request, the pruning of share-less common peers,
// the release of links the peer notify marks, and the closing of the server-peer links.
// A helper of the VOD P2P engine; main reactor thread only.
#pragma once

#include <cstdint>

#include "p2p/peer_conn_base.h"

class CVodPeerConn : public CPeerConnBase {
 public:
  static constexpr uint32_t kMinMediaFileInfo = 60;
  static constexpr uint32_t kKeepPeers = 3;

  CVodPeerConn() = default;
  ~CVodPeerConn() override = default;

  // ---- overrides ----
  // The VOD manager's answer: a channel that plays from the CDN still takes peers to serve.
  bool checkNewPeer(uint64_t connectId, uint32_t maxPeers) override;
  unsigned char* buildQuickConnectMsg(uint32_t& len, PeerConnect* link) override;
  void sendNetStorageInfo(Peer* peer) override;
  void ProcMeidaFileInfoResponseMsg(const uint8_t* data, uint32_t len, qz_sock_addr& from) override;
  bool disconnShareLessPeer(uint32_t maxPeers) override;
  void requestIndexContent(const uint8_t* hash, uint32_t hashLen, const uint8_t* name, uint32_t nameLen,
                           const uint8_t* key, uint32_t keyLen) override;
  bool isConnectedPeerEnough(uint64_t now) override;
  bool needWaitNetStorageInfoRsp() override;

  // ---- the engine's ----
  void close_all_seeder_connections();
  // Sets or clears the release mark of the peer's link in any list.
  void notify_peer_link_state(uint64_t peerId, bool released);

  // Both rates at most 5 or unknown (255).
  static bool shareLess(uint8_t ownRate, uint8_t peerRate);
  // Its own rate 6 to 100, or at most 5 while the reported one is 6 to 254.
  static bool goodPeer(uint8_t ownRate, uint8_t peerRate);
  uint32_t removedPeers() const { return removed_; }

 private:
  void removePeer(PeerConnect*& link, uint32_t countBefore, uint32_t toDrop);

  uint64_t enoughNextMs_ = 0;
  bool enoughAnswer_ = false;
  uint32_t removed_ = 0;
};
