// The P2P engine of one VOD channel: the engine base with the VOD helpers (connection
// manager, peer notify, transfer part), the start from a server peer or a CDN address,
// the channel's resource requirement, and the gates on incoming datagrams. It is also what
// the notify and the piece client and server ask of their channel (the memory storage, the
// disk record, the task's flags). A member of the VOD task through CVodP2PEngineLink; main
// reactor thread only.
#pragma once

#include <cstdint>

#include "p2p/p2p_engine_base.h"
#include "vod/i_vod_notify_parts.h"
#include "vod/i_vod_peer_task.h"

class CVodChanTask;
class CVodPeerConn;
class CVodPeerNotify;
class CVodPeerTrans;
struct ChannelGroupNode;

class CVodP2PEngine : public CP2PEngnieBase, public IVodNotifyParts, public IVodPeerTask {
 public:
  CVodP2PEngine() = default;
  ~CVodP2PEngine() override = default;

  void cancelDownloadFile(const void* object) override;
  // Stops every running download but those of the `keep` blocks.
  void cancelDownloadsExcept(const uint32_t* keep, uint32_t keepCount);
  CPeerConnBase* createPeerConnHelper() override;
  CPeerNotifyBase* createPeerNotifyHelper() override;
  CPeerTransBase* createPeerTransHelper() override;

  int initialize(qz_select_reactor* reactor, IChanTask* task);
  // "&"-separated "key=value" items; "ph" names the server peer to start from.
  void start_from_seeder(const char* text);
  bool startFromCdnAddr(const unsigned char* hash, const char* address, const char* header, uint8_t combine);
  uint8_t getCdnUrlCombine() const;
  void close_all_seeder_connections();
  void set_request_id(uint32_t id);
  uint32_t getLockCid(unsigned char* out, uint32_t capacity);
  void addrNotify(ChannelGroupNode* node);
  void set_self_resource_requirement(bool need);
  int queryBlocksFromPeers(uint32_t first, const uint32_t* list, uint32_t count);
  int proc_msg_p2p_manage(unsigned char* data, int length, qz_sock_addr& from);
  int proc_msg_ptp_client(unsigned char* data, int length, qz_sock_addr& from);
  int proc_msg_ptp_server(unsigned char* data, int length, qz_sock_addr& from);
  uint32_t build_logsrv_log(char* buf, uint32_t len);

  // ---- IVodNotifyParts ----
  void notify_peer_resource_changed() override;
  uint32_t downloadingBlocks(uint32_t* nums, uint8_t max) override;
  bool hasConnManager() override { return conn() != nullptr; }
  void notify_peer_link_state(uint64_t peerId, bool released) override;
  IPeerLinks* notifyLinks() override { return peerLinks(); }
  void notifyReadyTs(Peer* peer, uint32_t block) override;
  bool hasStorage() override;
  uint32_t QueryAndLoadReadys(const uint32_t* blocks, uint32_t n, uint32_t maxLoads, uint32_t* out) override;
  int loadBlock(uint32_t block) override;
  bool diskRecord(VodDiskView& out) override;
  bool haveContinuousBlocks(uint32_t first, uint32_t n) override;
  void getIndexAndNotify(const unsigned char* data, uint32_t length, uint8_t resType) override;

  // ---- IVodPeerTask ----
  bool downloading() override;
  bool playing() override;
  bool isInLoadRange(uint32_t block) override;
  bool isInBackgroundCache() override;
  bool isCanBackgroundDownload() override;
  bool playerCachedMs(uint32_t& ms) override;
  int onProcRequest(uint32_t block, bool load, Peer* peer) override;

  CVodPeerConn* vodConn() const;
  CVodPeerNotify* vodNotify() const;
  CVodPeerTrans* vodTrans() const;

 private:
  CVodChanTask* vodTask() const;
};
