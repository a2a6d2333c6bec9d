// The VOD task's face of its VOD P2P engine: IVodP2PEngine forwarded to a CVodP2PEngine
// it owns (the engine base and the task's seam name some operations alike with other
// results, so the two stay separate objects), and the kinds' play-server face: the start
// from "ph" hosts and the tracker's address groups, which go to the transfer part.
#pragma once

#include <cstdint>

#include "vod/i_vod_kind_peer_link.h"
#include "vod/i_vod_p2p_engine.h"
#include "vod/vod_p2p_engine.h"

// The link adds no state, locking or checks of its own: each inline method is one call on engine_,
// and results and reference arguments come back just as the engine leaves them. A change of
// behaviour therefore belongs in the engine or its parts, not here.
class CVodP2PEngineLink : public IVodP2PEngine, public IVodKindPeerLink {
 public:
  CVodP2PEngineLink() = default;
  ~CVodP2PEngineLink() override = default;

  // The reference points into this object, so it is good only while the link lives. Calls made
  // through it reach the same engine as the interface calls and share its state.
  CVodP2PEngine& engine() { return engine_; }

  // ---- IP2PEngine ----
  int selectPeer(uint32_t tsIdx, uint32_t resType, unsigned char* resHash, Peer** peers, unsigned int* kind,
                 uint32_t& waitMs, uint32_t flags) override {
    // waitMs goes down by reference, so a wait the engine sets is seen by the caller without a
    // copy back here.
    return engine_.selectPeer(tsIdx, resType, resHash, peers, kind, waitMs, flags);
  }
  int startDownloadFile(StorageObject* obj, Peer** peers, uint32_t tag, uint32_t waitMs, uint32_t multiplier,
                        uint32_t kind) override {
    return engine_.startDownloadFile(obj, peers, tag, waitMs, multiplier, kind);
  }
  // The pointer is untyped on both sides, so the compiler cannot catch a wrong one; it must be the
  // pointer the engine itself compares or casts.
  void cancelDownloadFile(const void* task) override { engine_.cancelDownloadFile(task); }
  void cancelDownloadsExcept(const uint32_t* keep, uint32_t keepCount) override {
    engine_.cancelDownloadsExcept(keep, keepCount);
  }
  void notify_peers(vs_vector& peers, uint32_t a, uint32_t b) override { engine_.notify_peers(peers, a, b); }
  void notify_SDPRequest(uint64_t peerId, qz_sock_addr* addrs, uint32_t count, uint32_t cc, const char* account,
                         uint32_t playIdx) override {
    engine_.notify_SDPRequest(peerId, addrs, count, cc, account, playIdx);
  }
  int PreClose() override { return engine_.PreClose(); }
  // max is an unsigned char, so at most 255 entries can be asked for; a caller's 256 would arrive
  // as 0.
  int getDownNums(unsigned int* nums, unsigned char max) override { return engine_.getDownNums(nums, max); }
  uint16_t getCommPeerNums() override { return engine_.getCommPeerNums(); }

  // ---- IVodP2PEngine ----
  int initialize(qz_select_reactor* reactor, IChanTask* task) override { return engine_.initialize(reactor, task); }
  void start_work() override { engine_.start_work(); }
  void close() override { engine_.close(); }
  // A result of 0 can also mean that the engine has no transfer part, so that no download was
  // begun.
  int downloadBlockFromCdn(const char* uri, uint32_t block, uint32_t value, uint16_t timeoutSec,
                           uint8_t resType) override;
  void updateGetCdnDataTime() override;
  bool startFromCdnAddr(const unsigned char* hash, const char* address, const char* header,
                        uint8_t combine) override {
    return engine_.startFromCdnAddr(hash, address, header, combine);
  }
  uint8_t getCdnUrlCombine() override { return engine_.getCdnUrlCombine(); }
  void set_request_id(uint32_t id) override { engine_.set_request_id(id); }
  void set_self_resource_requirement(bool need) override { engine_.set_self_resource_requirement(need); }
  int queryBlocksFromPeers(uint32_t first, const uint32_t* list, uint32_t count) override {
    return engine_.queryBlocksFromPeers(first, list, count);
  }
  // metric is the caller's record and is handed on by reference; nothing is cleared here before
  // the engine gets it.
  void getChanMetric(CChanMetric& metric) override { engine_.getChanMetric(metric); }
  uint32_t build_logsrv_log(char* buf, uint32_t size) override { return engine_.build_logsrv_log(buf, size); }
  void onUpdateLocalIP() override { engine_.onUpdateLocalIP(); }
  void onDownEngineFailed() override { engine_.onDownEngineFailed(); }
  void onExternIPChange(qz_sock_addr& addr) override { engine_.onExternIPChange(addr); }
  void notify_chan_buffering(int count, int ms) override { engine_.notify_chan_buffering(count, ms); }
  void close_all_seeder_connections() override { engine_.close_all_seeder_connections(); }
  uint32_t getLockCid(unsigned char* out, uint32_t capacity) override { return engine_.getLockCid(out, capacity); }
  // The three datagram entries leave all checking of data, length and sender to the engine's
  // gates. The buffer is not const, so a caller must not count on its bytes being unchanged
  // afterwards.
  int proc_msg_p2p_manage(unsigned char* data, int length, qz_sock_addr& from) override {
    return engine_.proc_msg_p2p_manage(data, length, from);
  }
  int proc_msg_ptp_client(unsigned char* data, int length, qz_sock_addr& from) override {
    return engine_.proc_msg_ptp_client(data, length, from);
  }
  int proc_msg_ptp_server(unsigned char* data, int length, qz_sock_addr& from) override {
    return engine_.proc_msg_ptp_server(data, length, from);
  }

  // ---- IVodKindPeerLink ----
  void start_from_seeder(const char* text) override { engine_.start_from_seeder(text); }
  // A group of play servers connects to them; a CDN group switches to its address.
  void addrNotify(ChannelGroupNode* node) override;

 private:
  // Held by value: the engine exists as long as the link does, which is why the forwards need no
  // null check. It also means that its address is fixed for the life of this object.
  CVodP2PEngine engine_;
};
