// What the live download engine's tests drive it with: a channel task that records what
// the engine hands it, a storage and a P2P engine whose answers a test sets, and the live
// index payloads (masked HLS text, zlib-compressed RPD text) as peers send them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/i_p2p_engine.h"
#include "engine/i_res_storage.h"
#include "engine/res_idx_info.h"
#include "live/i_live_index_sink.h"
#include "live/i_live_p2p_engine.h"
#include "tests/engine/support/stub_chan_task.h"
#include "tests/engine/support/stub_p2p_engine.h"

class RPDPlaylistBase;

namespace qztest {

// A masked live index payload: the key big-endian, then the body masked with it.
std::vector<uint8_t> index_payload(const std::string& body, uint32_t key);
// An HLS playlist with segments from..to named "seg_N.ts" of `tenths` each (0: no duration).
std::string hls_text(uint32_t from, uint32_t to, uint32_t tenths = 20);
// zlib (or gzip) compression of a text, by zlib.
std::string compress(const std::string& text, bool gzip = false);
// A DRM RPD playlist: one init per entry of `inits`, each with its segments.
std::string rpd_text(const std::vector<std::pair<uint32_t, std::vector<uint32_t>>>& inits, uint32_t targetSec = 2);

class RigStorage : public IResStorage {
 public:
  int register_handler(uint32_t mask, storage_notify_fn callback, void* context) override;
  StorageObject* object_get(const unsigned char*, uint32_t, uint32_t) override { return nullptr; }
  int notifyMessage(STA_MSG* msg, storage_notify_fn) override;
  int putAndUpdate(StorageObject* obj) override;
  uint32_t getResNums() override { return 0; }

  int refuse = 0;  // answer of register_handler
  std::vector<uint32_t> puts;  // TS index of every put
  std::vector<std::string> payloads;
  storage_notify_fn callback = nullptr;
  void* context = nullptr;
};

struct StartCall {
  std::string how;  // "peers", "seeder", "cdn", "subscribe"
  uint32_t tsIdx;
  uint8_t type;
  uint32_t a;  // peers: tag; cdn: duration; subscribe: tag
  uint32_t b;  // peers: wait ms; cdn: time-out seconds; subscribe: level
  uint32_t c;  // peers: factor; subscribe: type
  uint32_t d;  // peers: reason
  std::string name;
};

class RigP2P : public StubP2PEngine, public ILiveP2PEngine {
 public:
  int selectPeer(uint32_t tsIdx, uint32_t resType, unsigned char* resHash, Peer** peers, unsigned int* kind,
                 uint32_t& waitMs, uint32_t flags) override;
  int startDownloadFile(StorageObject* obj, Peer** peers, uint32_t n, uint32_t a, uint32_t b, uint32_t c) override;
  int getDownNums(unsigned int*, unsigned char) override { return downs; }

  bool subscribe_data_from_proto(uint32_t, live_play_sub_fn, void*) override { return true; }
  uint8_t getInitPlayLevel() override { return initLevel; }
  uint8_t getPlayLevel(uint32_t) override { return level; }
  uint32_t startSubscribeBk(uint32_t tsIdx, uint32_t tag, uint32_t level, uint32_t ms, uint8_t type, Peer** peers,
                            StorageObject* obj) override;
  void onStartedBk(uint32_t tsIdx) override { startedBk.push_back(tsIdx); }
  int downloadBlockFromCdn(const char* uri, uint32_t tsIdx, uint32_t duration, uint16_t timeoutSec,
                           uint8_t resType) override;

  // Answers.
  int downs = 0;                 // downloads in progress
  int peersFound = 0;            // peers selectPeer finds (each one the same dummy)
  unsigned int selectReason = 0; // the reason selectPeer gives
  int startResult = 1;
  uint32_t subscribeTag = 0;
  uint8_t initLevel = 0;
  uint8_t level = 2;
  // Or, when set, the CDN blocks go here (a real fetch path in the end-to-end test).
  std::function<int(const char*, uint32_t, uint32_t, uint16_t, uint8_t)> cdn;

  std::vector<StartCall> starts;
  std::vector<uint32_t> selects;
  std::vector<uint32_t> selectTypes;  // the resource type of each selectPeer (4: a server peer only)
  bool serverPeer = true;             // whether a server-peer-only select finds one
  std::vector<uint32_t> startedBk;
};

struct Failure {
  uint32_t tsIdx;
  uint32_t code;
  uint32_t type;
};

class RigTask : public StubChanTask, public ILiveIndexSink {
 public:
  RigTask();
  ~RigTask() override;
  IResStorage* getStorageCtrl() override { return &storage; }
  IP2PEngine* getP2PEngine() override { return &p2p; }
  int pushM3U8(RESIDXINFO_S* entries, uint32_t count) override;
  void notifyFailed(uint32_t tsIdx, uint32_t code, uint32_t type) override;
  void onDownEngineFailed() override { ++engineFailed; }
  void onReciveIndex(unsigned char* data, uint16_t length, uint32_t arg) override;
  int pushRpdPlaylist(RPDPlaylistBase* playlist) override;

  RigStorage storage;
  RigP2P p2p;
  int takeRpd = 1;
  std::vector<std::vector<RESIDXINFO_S>> m3u8s;
  std::vector<std::string> texts;
  std::vector<Failure> failures;
  std::vector<RPDPlaylistBase*> rpds;  // owned
  int engineFailed = 0;
};

}  // namespace qztest
