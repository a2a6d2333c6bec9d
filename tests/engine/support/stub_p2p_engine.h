// A P2P engine whose every operation answers nothing, for tests of the components that ask
// one; a test derives and overrides what it needs.
#pragma once

#include "engine/i_p2p_engine.h"

namespace qztest {

class StubP2PEngine : public IP2PEngine {
 public:
  int selectPeer(uint32_t, uint32_t, unsigned char*, Peer**, unsigned int*, uint32_t&, uint32_t) override { return 0; }
  int startDownloadFile(StorageObject*, Peer**, uint32_t, uint32_t, uint32_t, uint32_t) override { return 0; }
  void cancelDownloadFile(const void*) override {}
  void notify_peers(vs_vector&, uint32_t, uint32_t) override {}
  void notify_SDPRequest(uint64_t, qz_sock_addr*, uint32_t, uint32_t, const char*, uint32_t) override {}
  int PreClose() override { return 1; }
  int getDownNums(unsigned int*, unsigned char) override { return 0; }
  uint16_t getCommPeerNums() override { return 0; }
};

}  // namespace qztest
