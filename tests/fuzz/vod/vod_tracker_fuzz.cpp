// The VOD tracker's datagram handling over hostile datagrams, from the transport on: the
// unmasking and routing of its four protocols, then the announce reply, the cache-clear
// reply and the address notices against a cache of a few records. The first byte chooses
// whether the header names this login (the datagram's header is then sent unmasked with
// this login's connect id and cc), whether the tracker is connected and whether it is
// asking for peers; the rest is the datagram as it arrived.
#include <cstdint>
#include <cstring>
#include <string>

#include "p2p/tracker_msg_head.h"
#include "runtime/byte_order.h"
#include "runtime/p2p_utils.h"
#include "vod/i_vod_tracker_host.h"
#include "vod/i_vod_tracker_records.h"
#include "vod/vod_tracker.h"

namespace {

constexpr uint64_t kCid = 0x1122334455667788ull;
constexpr uint32_t kCc = 0x0A0B0C0D;
const qz_sock_addr kTracker{2, 7000, 0x7F000001};

// Touches everything it is handed, so the sanitizers see every byte the tracker passes on.
class SinkHost : public IVodTrackerHost {
 public:
  void proc_msg_p2p_manage(unsigned char* d, int n, qz_sock_addr&, uint8_t) override { touch(d, n); }
  void proc_msg_ptp_client(unsigned char* d, int n, qz_sock_addr&, uint8_t) override { touch(d, n); }
  void proc_msg_ptp_server(unsigned char* d, int n, qz_sock_addr&, uint8_t) override { touch(d, n); }
  void notify_peers(unsigned char* hash, vs_vector& peers, uint32_t, uint32_t) override {
    touch(hash, 20);
    for (uint32_t i = 0; i < peers.count; ++i) {
      auto* c = static_cast<CTrackerMsgHead::AddrChunk*>(peers.at(i));
      for (uint32_t k = 0; k < c->count; ++k) sink ^= c->addrs[k].ip;
    }
  }
  void notify_SDPRequest(unsigned char*, uint64_t, qz_sock_addr*, uint32_t, uint32_t, const char*, uint32_t,
                         uint8_t) override {}
  void addrNotify(Qz_List<ChannelGroupNode>& list) override {
    for (ChannelGroupNode* n = list.front(); n; n = list.next(n)) {
      channel_group* g = n->group;
      if (g->info) sink ^= static_cast<uint32_t>(text(g->info->desc) + text(g->info->extra));
      if (g->cdn) sink ^= static_cast<uint32_t>(text(g->cdn->server) + text(g->cdn->token) + text(g->cdn->header));
    }
    // A task takes the first node; the tracker frees the rest.
    if (list.count > 1) {
      ChannelGroupNode* first = list.front();
      list.erase(first);
      free_channel_group_list_node(first);
    }
  }
  void clear_chan(const unsigned char* hash) override { touch(hash, 20); }
  void requestInfoToPlay(const unsigned char* hash) override { touch(hash, 20); }
  void notifyReceverEvent(int, const char*, const char*) override {}
  void onExternIPChange(qz_sock_addr& a) override { sink ^= a.ip; }
  uint32_t getPlayingChanLockCid(uint64_t*, uint32_t) override { return 0; }
  uint32_t getCommPeerTotal() override { return 0; }
  uint64_t getGlobalConnectId() override { return kCid; }
  unsigned char* getAccountId(uint16_t* length) override {
    *length = 1;
    return account;
  }
  const char* getTrackerToken() override { return nullptr; }
  unsigned char* getMsgSendBufS(uint32_t& size) override {
    size = sizeof buf;
    return buf;
  }

  uint32_t sink = 0;

 private:
  void touch(const unsigned char* d, int n) {
    for (int i = 0; d && i < n; ++i) sink += d[i];
  }
  static size_t text(const char* t) { return t ? std::strlen(t) : 0; }
  unsigned char account[1] = {0};
  unsigned char buf[2048];
};

class FewRecords : public IVodTrackerRecords {
 public:
  FewRecords() {
    std::memset(recs, 0, sizeof recs);
    for (int i = 0; i < 3; ++i) {
      std::memset(recs[i].resHash, 0x11 * (i + 1), 20);
      recs[i].state = static_cast<uint8_t>(i);  // playing, sharing, closed
      recs[i].cacheType = i == 2 ? 1 : 0;
    }
  }
  uint32_t get_resources(VodTrackerRecord* out, uint32_t max, uint8_t, int) override {
    uint32_t n = max < 3 ? max : 3;
    for (uint32_t i = 0; i < n; ++i) out[i] = recs[i];
    return n;
  }
  bool get_resource(const uint8_t* hash, VodTrackerRecord* out) override {
    for (const VodTrackerRecord& r : recs) {
      if (std::memcmp(r.resHash, hash, 20) != 0) continue;
      if (out) *out = r;
      return true;
    }
    return false;
  }
  bool setServerStatus(const uint8_t*, uint32_t) override { return true; }
  VodTrackerRecord recs[3];
};

// Logged in to kTracker without sockets: the transport routes what it is handed.
class OpenTracker : public CVodTracker {
 public:
  OpenTracker() : CVodTracker(KIND_VOD) {}
  void login(bool connected, bool asking) {
    qz_sock_addr a = kTracker;
    m_curAddrs.clear(0);
    m_curAddrs.append(&a);
    m_cc = kCc;
    m_state = connected ? STATE_CONNECTED : STATE_CONNECTING;
    m_askPeerNums = asking ? 30 : 0;
    CVodChanComm& t = transport();
    t.register_handle(kQzTrackerProtocolId, TrackerBase::msg_callback_tracker, this);
    t.register_handle(kQzPeerCtrlProtocolId, msg_callback_p2p_manage, this);
    t.register_handle(kQzPttServerProtocolId, msg_callback_ptp_client, this);
    t.register_handle(kQzPttClientProtocolId, msg_callback_ptp_server, this);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const uint8_t sel = data[0];
  std::string d(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((sel & 1) && d.size() >= CTrackerMsgHead::HEADER_LEN) {
    uint8_t* p = reinterpret_cast<uint8_t*>(&d[0]);
    qz::store_be32(p, 0);
    qz::store_be32(p + 4, kQzTrackerProtocolId);
    qz::store_be64(p + 16, kCid);
    qz::store_be32(p + 24, kCc);
  }
  SinkHost host;
  FewRecords records;
  OpenTracker tracker;
  tracker.set_host(&host);
  tracker.set_records(&records);
  tracker.login((sel & 2) != 0, (sel & 4) != 0);
  qz_sock_addr from = kTracker;
  // Twice: the handlers unmask in place, and a second pass meets the unmasked bytes.
  for (int i = 0; i < 2; ++i)
    tracker.transport().handle_datagram(reinterpret_cast<uint8_t*>(&d[0]), static_cast<int>(d.size()), from);
  return static_cast<int>(host.sink & 0);
}
