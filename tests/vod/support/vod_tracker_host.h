// What a VOD tracker hands up, recorded: a host that keeps every call, and a
// disk cache of records given by the test. Both stand in for the VOD manager
// and the disk cache, whose faces the tracker owns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "p2p/tracker_msg_head.h"
#include "vod/i_vod_tracker_host.h"
#include "vod/i_vod_tracker_records.h"

namespace qztest {

class RecordingVodHost : public IVodTrackerHost {
 public:
  struct Datagram {
    int route;  // 0 peer control, 1 pieces to the client, 2 pieces to the server
    std::vector<uint8_t> data;
    qz_sock_addr from;
    uint8_t kind;
  };
  struct Peers {
    std::string hash;  // 20 raw bytes
    std::vector<CTrackerMsgHead::AddrChunk> chunks;
    uint32_t peerCount, seederCount;
  };
  // One group of a 1016, its texts copied.
  struct Group {
    uint8_t type;
    uint64_t groupId;
    std::string desc, server, token, header, extra;
    std::vector<qz_sock_addr> addrs;
  };

  void proc_msg_p2p_manage(unsigned char* data, int length, qz_sock_addr& from, uint8_t kind) override;
  void proc_msg_ptp_client(unsigned char* data, int length, qz_sock_addr& from, uint8_t kind) override;
  void proc_msg_ptp_server(unsigned char* data, int length, qz_sock_addr& from, uint8_t kind) override;
  void notify_peers(unsigned char* hash, vs_vector& peers, uint32_t peerCount, uint32_t seederCount) override;
  void notify_SDPRequest(unsigned char* hash, uint64_t remoteConnectId, qz_sock_addr* addrs, uint32_t count,
                         uint32_t rangeCC, const char* account, uint32_t playIdx, uint8_t kind) override;
  // Takes the first node when `takeFirst` is set, as a task would.
  void addrNotify(Qz_List<ChannelGroupNode>& list) override;
  void clear_chan(const unsigned char* hash) override;
  void requestInfoToPlay(const unsigned char* hash) override;
  void notifyReceverEvent(int code, const char* name, const char* value) override;
  void onExternIPChange(qz_sock_addr& addr) override { externChanges.push_back(addr); }
  uint32_t getPlayingChanLockCid(uint64_t* ids, uint32_t capacity) override;
  uint32_t getCommPeerTotal() override { return commPeers; }
  uint64_t getGlobalConnectId() override { return connectId; }
  unsigned char* getAccountId(uint16_t* length) override;
  const char* getTrackerToken() override { return token.empty() ? nullptr : token.c_str(); }
  unsigned char* getMsgSendBufS(uint32_t& size) override;

  ~RecordingVodHost() override;

  // ---- what the test sets ----
  uint64_t connectId = 0x0123456789ABCDEFull;
  std::string account = "vod-aid-1";
  std::string token;
  std::vector<uint64_t> lockedIds;
  uint32_t commPeers = 0;
  bool takeFirst = false;

  // ---- what was handed up ----
  std::vector<Datagram> datagrams;
  std::vector<Peers> peers;
  std::vector<std::vector<Group>> notices;  // one entry per addrNotify call
  std::vector<ChannelGroupNode*> taken;     // nodes taken out of notices (freed by the host)
  std::vector<std::string> cleared;         // hashes as 40 upper-case hex digits
  std::vector<std::string> infoRequests;    // the same
  std::vector<int> events;
  std::vector<qz_sock_addr> externChanges;
  uint32_t relays = 0;

 private:
  unsigned char sendBuf_[2048];
};

class FakeVodRecords : public IVodTrackerRecords {
 public:
  uint32_t get_resources(VodTrackerRecord* out, uint32_t max, uint8_t kind, int withRequestItems) override;
  bool get_resource(const uint8_t* hash, VodTrackerRecord* out) override;
  bool setServerStatus(const uint8_t* hash, uint32_t status) override;

  // A zeroed record of `hash` (40 hex digits) with the given type, state and cache type.
  static VodTrackerRecord make(const std::string& hashHex, uint8_t vodType, uint8_t state, uint8_t cacheType);

  bool analysed = true;
  std::vector<VodTrackerRecord> records;  // in the cache's list order
  std::vector<std::pair<std::string, uint32_t>> statusSets;
};

// 40 upper-case hex digits of 20 bytes, and back.
std::string hash_hex(const uint8_t* hash);
std::vector<uint8_t> hash_bytes(const std::string& hex);

}  // namespace qztest
