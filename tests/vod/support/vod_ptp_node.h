// One VOD channel's piece-transfer side for tests: the p2p test node (reactor, transport,
// storage, linked peers) with a transfer part holding the VOD client and server, a channel
// task whose P2P engine answers the client's peer choice from a list the test sets, and a
// stand-in for what the client and server ask of the VOD task (flags, load window, the
// player's buffer, and the admission of announced blocks).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "p2p/peer_trans_base.h"
#include "tests/engine/support/stub_p2p_engine.h"
#include "tests/p2p/support/ptp_node.h"
#include "vod/i_vod_peer_task.h"
#include "vod/vod_ptp_client.h"
#include "vod/vod_ptp_server.h"

namespace qztest {

class FakeVodPeerView : public IVodPeerTask {
 public:
  bool downloading() override { return down; }
  bool playing() override { return play; }
  bool isInLoadRange(uint32_t block) override { return block >= loadFrom && block < loadTo; }
  bool isInBackgroundCache() override { return background; }
  bool isCanBackgroundDownload() override { return canBackground; }
  bool playerCachedMs(uint32_t& ms) override {
    ms = cachedMs;
    return hasPublisher;
  }
  int onProcRequest(uint32_t block, bool load, Peer*) override {
    std::lock_guard<std::mutex> hold(mu);
    asked.emplace_back(block, load);
    return admitted.count(block) != 0 ? 1 : 0;
  }
  void admit(uint32_t block) {
    std::lock_guard<std::mutex> hold(mu);
    admitted.insert(block);
  }
  std::vector<std::pair<uint32_t, bool>> requests() {
    std::lock_guard<std::mutex> hold(mu);
    return asked;
  }

  std::atomic<bool> down{true}, play{true}, background{false}, canBackground{false}, hasPublisher{false};
  std::atomic<uint32_t> loadFrom{0}, loadTo{100}, cachedMs{0};

 private:
  std::mutex mu;
  std::set<uint32_t> admitted;
  std::vector<std::pair<uint32_t, bool>> asked;
};

// The engine as the VOD client sees it: selectPeer answers the test's list (a server peer
// first, if any).
class FakeSelectEngine : public StubP2PEngine {
 public:
  int selectPeer(uint32_t, uint32_t, unsigned char*, Peer** peers, unsigned int*, uint32_t&, uint32_t) override;

  std::vector<Peer*> peers;
  uint32_t calls = 0;
};

class VodTestTrans : public CPeerTransBase {
 public:
  CPTPClient* getClient() override { return &client; }
  CPTPServer* getServer() override { return &server; }
  void addrNotify(ChannelGroupNode*) override {}
  using CPeerTransBase::setPeerLinks;

  CVodPTPClient client;
  CVodPTPServer server;
};

class VodPtpTask : public TestChanTask {
 public:
  using TestChanTask::TestChanTask;
  IP2PEngine* getP2PEngine() override { return &engine; }
  FakeSelectEngine engine;
};

class VodPtpNode : public NodeParts {
 public:
  explicit VodPtpNode(uint64_t connectId, uint32_t chanId = 9);
  ~VodPtpNode();

  bool open(uint16_t basePort, uint16_t range);
  void openDetached() { openPartsDetached(task, trans); }
  void stop() { stopParts(trans); }

  // A block (resource type 2) in this node's storage; call under the lock or before run.
  void putBlock(uint32_t block, const std::vector<uint8_t>& bytes, uint32_t duration = 40) {
    putSegmentOf(task.m_chanHash, block, bytes, duration);
  }
  static StorageObject* blockObject(uint32_t block, uint32_t duration);
  // Starts a download of the block from the peers (a server peer first); its tag, 0 on failure.
  uint32_t download(uint32_t block, const std::vector<Peer*>& peers, uint32_t duration = 40);

  CVodPTPClient& client() { return trans.client; }
  CVodPTPServer& server() { return trans.server; }

  VodPtpTask task;
  VodTestTrans trans;
  FakeVodPeerView view;
};

}  // namespace qztest
