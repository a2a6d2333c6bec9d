// The transfer part of a VOD channel's P2P engine: the coordinator holding the VOD piece
// client and server, the address notices of the tracker (a group of peers leaves CDN mode
// and moves running HTTP blocks back to peers; a CDN address switches to it), the CDN
// switch with its combined base and query, and the block request carrying the storage
// information for server peers and the block's name. A helper of the VOD P2P engine; main
// reactor thread only. The CDN header and the address's query never reach a log line.
#pragma once

#include <cstdint>
#include <string>

#include "p2p/peer_trans_base.h"
#include "vod/vod_ptp_client.h"
#include "vod/vod_ptp_server.h"

class CVodPeerTrans : public CPeerTransBase {
 public:
  static constexpr uint32_t kHttpTasks = 10;

  CVodPeerTrans() = default;
  ~CVodPeerTrans() override = default;

  CPTPClient* getClient() override { return &client; }
  CPTPServer* getServer() override { return &server; }
  void addrNotify(ChannelGroupNode* node) override;
  unsigned char* buildRequestMsg(uint32_t& len, StorageObject* obj, Peer* peer, uint32_t wantFinishMs, uint32_t seq,
                                 uint32_t downTag, uint8_t flag) override;
  void saveNewCdnAddr() override;

  // Switches to the CDN address; false (mode unchanged) without a usable address or header.
  bool cdnAddrNotify(const char* address, const char* header, uint8_t combine);
  // The base address and query of a CDN address: combined, the text before the last "/"
  // (none when no "/" follows the first character) and the query from the first "?" after
  // it; otherwise the whole address and no query.
  static void splitCdnAddr(const std::string& address, bool combine, std::string& base, std::string& query);
  uint32_t build_logsrv_log_sub(char* buf, uint32_t len) { return client.build_logsrv_log_sub(buf, len); }

  uint8_t combine = 0;
  uint8_t infoChannel = 0;  // a play-information request channel
  uint64_t addrChangeMs = 0;
  std::string baseAddr, query;
  CVodPTPClient client;
  CVodPTPServer server;
};
