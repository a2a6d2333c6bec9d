// What a VOD channel task and its download engine ask of the channel's P2P engine beyond
// IP2PEngine: the CDN block fetch of its transfer part, the CDN switch, the play-request id,
// whether the channel still needs resources, the peer query of its notify part, and its
// shares of the metric record and the log lines. The VOD P2P engine implements it (through
// CVodP2PEngineLink); CVodCdnEngine serves the CDN side alone (no peers).
#pragma once

#include <cstdint>

#include "engine/i_p2p_engine.h"

class CChanMetric;
class IChanTask;
class qz_select_reactor;
struct qz_sock_addr;

class IVodP2PEngine : public IP2PEngine {
 public:
  // 0, or non-zero when the engine cannot work (the task's create fails with 6).
  virtual int initialize(qz_select_reactor* reactor, IChanTask* task) = 0;
  virtual void start_work() = 0;
  // Once: every download stops, the timer ends.
  virtual void close() = 0;

  // One block or index file from the CDN: 1 when it was asked of the CDN, 0 when refused
  // (outside CDN mode, or no safe URL for the name).
  virtual int downloadBlockFromCdn(const char* uri, uint32_t block, uint32_t value, uint16_t timeoutSec,
                                   uint8_t resType) = 0;
  // CDN data arrived (or the task is content with what it holds): restarts the silence watch.
  virtual void updateGetCdnDataTime() = 0;
  // Switches the channel to the CDN address; false (mode unchanged) without a usable address
  // or header.
  virtual bool startFromCdnAddr(const unsigned char* hash, const char* address, const char* header,
                                uint8_t combine) = 0;
  virtual uint8_t getCdnUrlCombine() = 0;
  // Stops every running download but those of the `keep` blocks (a new request keeps what
  // its area still needs: a download cancelled there would be fetched again).
  virtual void cancelDownloadsExcept(const uint32_t* keep, uint32_t keepCount) = 0;
  // The request id the blocks now asked for belong to.
  virtual void set_request_id(uint32_t id) = 0;
  // Whether the channel still needs blocks from peers.
  virtual void set_self_resource_requirement(bool need) = 0;
  // Asks peers which of `list` they hold; 1 when a query went out.
  virtual int queryBlocksFromPeers(uint32_t first, const uint32_t* list, uint32_t count) = 0;

  virtual void getChanMetric(CChanMetric& metric) = 0;
  // The engine's part of the remote-log line; its length.
  virtual uint32_t build_logsrv_log(char* buf, uint32_t size) = 0;
  virtual void onUpdateLocalIP() = 0;
  virtual void onDownEngineFailed() = 0;
  virtual void onExternIPChange(qz_sock_addr& addr) = 0;
  virtual void notify_chan_buffering(int count, int ms) = 0;
  virtual void close_all_seeder_connections() = 0;
  // The lock cids of the channel's peers into out; how many bytes were written.
  virtual uint32_t getLockCid(unsigned char* out, uint32_t capacity) = 0;
  virtual int proc_msg_p2p_manage(unsigned char* data, int length, qz_sock_addr& from) = 0;
  virtual int proc_msg_ptp_client(unsigned char* data, int length, qz_sock_addr& from) = 0;
  virtual int proc_msg_ptp_server(unsigned char* data, int length, qz_sock_addr& from) = 0;
};
