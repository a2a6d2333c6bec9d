// The CDN side of a VOD channel without its peer side: the CDN address and the HTTP block
// and index fetches of the transfer part (CCdnFetchPath), behind the VOD P2P engine's face.
// It selects no peers, so a channel that has it plays from the CDN and the disk cache only.
// The task builds it while it has no VOD P2P engine; main reactor thread only, with its
// 100 ms timer "VodCdnEngine" that hands finished downloads back to the task.
#pragma once

#include <cstdint>

#include "p2p/cdn_fetch_path.h"
#include "p2p/i_cdn_fetch_owner.h"
#include "runtime/event_handler.h"
#include "vod/i_vod_p2p_engine.h"

class CVodCdnEngine : public qz_event_handler, public IVodP2PEngine, public ICdnFetchOwner {
 public:
  static constexpr const char* kTimerName = "VodCdnEngine";
  static constexpr uint32_t kTimerMs = 100;

  CVodCdnEngine() = default;
  ~CVodCdnEngine() override;
  CVodCdnEngine(const CVodCdnEngine&) = delete;
  CVodCdnEngine& operator=(const CVodCdnEngine&) = delete;

  // ---- IVodP2PEngine ----
  int initialize(qz_select_reactor* reactor, IChanTask* task) override;
  void start_work() override {}
  void close() override;
  int downloadBlockFromCdn(const char* uri, uint32_t block, uint32_t value, uint16_t timeoutSec,
                           uint8_t resType) override;
  void updateGetCdnDataTime() override { cdn.updateGetCdnDataTime(); }
  // With combine the URLs are the address up to its last "/" with the block's name and the
  // address's query; without it the whole address is the base. The header is required.
  bool startFromCdnAddr(const unsigned char* hash, const char* address, const char* header,
                        uint8_t combine) override;
  uint8_t getCdnUrlCombine() override { return combine_; }
  void set_request_id(uint32_t id) override { requestId_ = id; }
  void set_self_resource_requirement(bool need) override { needResources_ = need; }
  int queryBlocksFromPeers(uint32_t, const uint32_t*, uint32_t) override { return 0; }
  void getChanMetric(CChanMetric& metric) override;
  uint32_t build_logsrv_log(char*, uint32_t) override { return 0; }
  void onUpdateLocalIP() override {}
  void onDownEngineFailed() override {}
  void onExternIPChange(qz_sock_addr&) override {}
  void notify_chan_buffering(int, int) override {}
  void close_all_seeder_connections() override {}
  uint32_t getLockCid(unsigned char*, uint32_t) override { return 0; }
  int proc_msg_p2p_manage(unsigned char*, int, qz_sock_addr&) override { return 0; }
  int proc_msg_ptp_client(unsigned char*, int, qz_sock_addr&) override { return 0; }
  int proc_msg_ptp_server(unsigned char*, int, qz_sock_addr&) override { return 0; }

  // ---- IP2PEngine: no peers; the running downloads are the CDN's ----
  int selectPeer(uint32_t, uint32_t, unsigned char*, Peer**, unsigned int*, uint32_t&, uint32_t) override { return 0; }
  int startDownloadFile(StorageObject*, Peer**, uint32_t, uint32_t, uint32_t, uint32_t) override { return 0; }
  // A new area drops the running CDN downloads.
  void cancelDownloadFile(const void*) override { cdn.clearHttpTask(); }
  void cancelDownloadsExcept(const uint32_t* keep, uint32_t keepCount) override { cdn.clearHttpTask(keep, keepCount); }
  void notify_peers(vs_vector&, uint32_t, uint32_t) override {}
  void notify_SDPRequest(uint64_t, qz_sock_addr*, uint32_t, uint32_t, const char*, uint32_t) override {}
  // 1 once the fetcher is stopped and released.
  int PreClose() override;
  int getDownNums(unsigned int* nums, unsigned char max) override;
  uint16_t getCommPeerNums() override { return 0; }

  // ---- ICdnFetchOwner ----
  // An index file fetched for the task reaches it as a finished download of its type.
  void procIndexFromCdn(unsigned char*& data, uint32_t length, uint16_t usedMs, uint8_t resType) override;
  void countCdnBlock(uint16_t usedMs) override;
  void saveNewCdnAddr() override;

  int handle_timeout(void* name) override;

  uint32_t requestId() const { return requestId_; }
  bool needResources() const { return needResources_; }
  uint32_t cdnBlocks() const { return cdnBlocks_; }

  CCdnFetchPath cdn;

 private:
  IChanTask* task_ = nullptr;
  uint32_t closed_ = 0;
  uint8_t scheduled_ = 0;
  uint8_t combine_ = 0;
  bool needResources_ = false;
  uint32_t requestId_ = 0;
  uint32_t cdnBlocks_ = 0;
  uint32_t cdnUsedMs_ = 0;
};
