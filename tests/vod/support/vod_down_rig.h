// What the VOD download engine's and channel task's tests drive them with: a VOD P2P engine
// that records every start and answers as the test sets it, and a task face whose answers a
// test sets (which blocks may start, what the peer query answers) and that records the
// plans and queries the engine asks for.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "tests/engine/support/stub_chan_task.h"
#include "vod/i_vod_down_task.h"
#include "vod/i_vod_p2p_engine.h"

namespace qztest {

class RigVodP2P : public IVodP2PEngine {
 public:
  struct Start {
    std::string how;  // "cdn" or "peers"
    uint32_t block;
    uint8_t resType;
    std::string path;
    uint64_t ms;      // qz_clock() at the start
  };

  int initialize(qz_select_reactor*, IChanTask*) override { return 0; }
  void start_work() override {}
  void close() override {}
  int downloadBlockFromCdn(const char* uri, uint32_t block, uint32_t value, uint16_t timeoutSec,
                           uint8_t resType) override;
  void updateGetCdnDataTime() override { ++cdnDataTimes; }
  bool startFromCdnAddr(const unsigned char*, const char*, const char*, uint8_t) override { return false; }
  uint8_t getCdnUrlCombine() override { return 0; }
  void set_request_id(uint32_t id) override { requestIds.push_back(id); }
  void set_self_resource_requirement(bool need) override { requirements.push_back(need); }
  int queryBlocksFromPeers(uint32_t first, const uint32_t* list, uint32_t count) override;
  void getChanMetric(CChanMetric&) override {}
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
  int selectPeer(uint32_t, uint32_t, unsigned char*, Peer** peers, unsigned int*, uint32_t&, uint32_t) override;
  int startDownloadFile(StorageObject* obj, Peer**, uint32_t, uint32_t, uint32_t, uint32_t) override;
  void cancelDownloadFile(const void*) override { ++cancels; }
  // Counts as a cancel; the running downloads of blocks outside `keep` stop.
  void cancelDownloadsExcept(const uint32_t* keep, uint32_t keepCount) override;
  void notify_peers(vs_vector&, uint32_t, uint32_t) override {}
  void notify_SDPRequest(uint64_t, qz_sock_addr*, uint32_t, uint32_t, const char*, uint32_t) override {}
  int PreClose() override { return preCloseDone; }
  int getDownNums(unsigned int* nums, unsigned char max) override;
  uint16_t getCommPeerNums() override { return 0; }

  std::vector<uint32_t> startedBlocks() const;

  // Answers.
  std::vector<uint32_t> running;  // blocks the engine downloads now
  bool cdnAccepts = true;
  int peerCount = 1;              // selectPeer's answer
  bool peerStartOk = true;
  int queryAnswer = 0;
  int preCloseDone = 1;
  // Records.
  std::vector<Start> starts;
  struct Query {
    uint32_t first;
    std::vector<uint32_t> blocks;
  };
  std::vector<Query> queries;
  std::vector<uint32_t> requestIds;
  std::vector<bool> requirements;
  uint32_t cancels = 0;
  uint32_t cdnDataTimes = 0;
};

// A task for the download engine alone: IChanTask slots answer nothing, the VOD face records.
class RigDownTask : public StubChanTask, public IVodDownTask {
 public:
  RigDownTask();
  bool canDownloadImmediately(uint32_t block) override { return refused.count(block) == 0; }
  bool isBlockHeld(uint32_t block) override { return held.count(block) != 0; }
  int queryBlocksFromPeers(uint32_t first, uint32_t max) override;
  void download_next_blocks(uint32_t first, bool newRequest, uint8_t continuing) override;
  IVodP2PEngine* vodP2PEngine() override { return &p2p; }
  IP2PEngine* getP2PEngine() override { return &p2p; }
  void saveNewCdnAddr(const char*, const char*) override {}
  int isAllTasksFreed() override { return freed; }

  RigVodP2P p2p;
  std::set<uint32_t> refused;  // blocks canDownloadImmediately refuses
  std::set<uint32_t> held;     // blocks the disk cache holds
  int freed = 0;
  struct Plan {
    uint32_t first;
    bool newRequest;
    uint8_t continuing;
    uint64_t ms;
  };
  std::vector<Plan> plans;
  struct AskedQuery {
    uint32_t first;
    uint32_t max;
    uint64_t ms;
  };
  std::vector<AskedQuery> asked;
};

}  // namespace qztest
