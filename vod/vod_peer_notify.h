// The VOD channel's have-notice helper: for each connected peer, what it holds and wants
// within a window of ten blocks, learnt and told through the block-list query (4037), its
// answer (4038) and the have notice (4030, acknowledged by 4036). It announces arriving
// blocks to the peers that asked, chooses peers for a block, admits a peer's block request
// only for blocks announced to that peer (loading them on the way), and marks links for
// release while the channel is idle or cannot serve the peer. Main reactor thread.
//
// A node keeps a handle of its peer, never a bare pointer: a peer the connection manager
// freed reads as gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>

#include "p2p/peer.h"
#include "p2p/peer_notify_base.h"

class IVodNotifyParts;
struct STA_MSG;
struct StorageObject;

struct VodPeerSharingNode {
  static constexpr uint8_t kMax = 10;

  uint64_t peerId = 0;
  PeerHandle peer;
  uint32_t lastQuerySeq = 0;
  uint32_t ready[kMax] = {};
  uint32_t want[kMax] = {};
  uint32_t announced[kMax] = {};
  uint8_t announcedCount = 0;
  uint8_t highestRequested = 0;
  uint8_t readyCount = 0;
  uint8_t wantCount = 0;
  uint8_t queryPending = 0;
  uint8_t peerPlaying = 0;
  uint8_t linkReleased = 0;
  uint64_t linkTime = 0;
  uint64_t checkTime = 0;
  uint8_t peerAsked = 0;
  uint8_t peerAnswered = 0;

  Peer* get() const {
    Peer* p = peer.get();
    return p != nullptr && p->connectId == peerId ? p : nullptr;
  }
  void pushReadyTs(uint32_t block) { insertSorted(ready, readyCount, block); }
  bool isTsReady(uint32_t block) const;
  // Ascending insert; a block present or a full list is left alone. False then.
  static bool insertSorted(uint32_t* list, uint8_t& count, uint32_t block);
};

class CVodPeerNotify : public CPeerNotifyBase {
 public:
  static constexpr uint32_t kQueryMinLen = 80;
  static constexpr uint32_t kAnswerMinLen = 81;
  static constexpr uint32_t kHaveMinLen = 80;
  static constexpr uint32_t kServeCheckMs = 10000;
  static constexpr uint32_t kContinuous = 100;
  static constexpr const char* kTimerName = "VodPeerNotify";

  CVodPeerNotify() = default;
  ~CVodPeerNotify() override = default;

  void setParts(IVodNotifyParts* parts) { parts_ = parts; }

  // ---- CPeerNotifyBase ----
  int initialize_base(qz_select_reactor* reactor, IChanTask* task, CP2PEngnieBase* engine) override;
  void start_work() override;
  void stop_work() override;
  void updateSelfDFSData(uint32_t, uint32_t) override {}
  void getChanMetric(CChanMetric&) override {}
  uint32_t genQelLog(char*, uint32_t) override { return 0; }
  void metricTimer() override {}
  uint32_t selectPeer(uint32_t block, uint32_t kind, Peer** out, uint32_t* kindOut, uint32_t& wait,
                      const uint8_t* resHash, uint32_t running, uint32_t flags) override;
  void proc_msg(const uint8_t* data, int length, qz_sock_addr& from) override;
  void onSwitchStream() override {}
  void procIndexFromCdn(unsigned char*& data, uint32_t length, uint16_t usedMs, uint8_t resType) override;
  void onTimer(uint32_t sec) override;
  void onConnect(Peer* peer) override;
  void onDisconnect(uint64_t peerId) override;
  void notifyPeersPDFSMsg() {}

  // ---- the VOD task, the transfer part, the storage ----
  // The number of peers asked.
  int queryBlocksFromPeers(uint32_t playTs, const uint32_t* blocks, uint32_t n);
  int onProcRequest(uint32_t block, bool load, Peer* peer);
  // The peer's valid node; a node whose peer is gone is freed and null returned.
  VodPeerSharingNode* getPeerShare(uint64_t peerId);
  static int callback_storage_msg(STA_MSG* msg, void* context);
  void publish_local_resource(STA_MSG* msg);
  void onRecvTs(StorageObject* obj);
  int getSelfWantIdx(uint32_t block) const;
  static void set_idle_free_link_timeout(uint32_t ms);
  static uint32_t idleFreeLinkTimeout() { return s_idleFreeMs.load(); }

  void setIdle(bool idle) { idle_ = idle ? 1 : 0; }
  uint8_t idle() const { return idle_; }
  uint32_t nodeCount() const { return static_cast<uint32_t>(nodes_.size()); }
  uint8_t wantCount() const { return wantCount_; }
  const uint32_t* wantList() const { return want_; }
  // Datagrams dropped by the checks (length, hash, peer, code).
  uint32_t dropped = 0;

 private:
  void ProcQueryList(const uint8_t* data, uint32_t len);
  void ProcQueryListRsp(const uint8_t* data, uint32_t len);
  void ProcHaveMsg(const uint8_t* data, uint32_t len);
  // The node of the message's peer when its code is the one handed to it.
  VodPeerSharingNode* checkedNode(const uint8_t* data);
  template <class M>
  VodPeerSharingNode* readChecked(const uint8_t* data, uint32_t len, typename M::Fields& f, const char* hashText,
                                  const char* peerText);
  bool sendQuery(Peer* peer, uint32_t playTs);
  bool sendMsg(Peer* peer, const unsigned char* msg, uint32_t len, uint32_t type);
  uint32_t nextSeq(Peer* peer);
  void markRelease(VodPeerSharingNode& node, bool released);
  // f(node, peer) for every node whose peer is still there (the others are freed on the
  // way) until f answers false.
  template <class F>
  void forEachPeer(F&& f);
  // The once-a-second check of one common peer.
  void checkPeer(VodPeerSharingNode& n, Peer* p, uint64_t now, bool common, uint32_t period);
  bool commonAllowed() const;

  static std::atomic<uint32_t> s_idleFreeMs;

  IVodNotifyParts* parts_ = nullptr;
  uint32_t want_[VodPeerSharingNode::kMax] = {};
  uint8_t wantCount_ = 0;
  uint8_t idle_ = 0;
  std::list<VodPeerSharingNode> nodes_;  // newest first
};
