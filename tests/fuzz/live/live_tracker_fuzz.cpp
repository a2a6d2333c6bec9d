// The live tracker client's announce answers and address notices over hostile datagrams,
// with every notice it applies turned into a CDN address and an event text. The first byte
// chooses the client's state, whether the header names this login and which group is the
// channel's; the rest is the datagram as the transport hands it on (header unmasked).
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/i_comm_base.h"
#include "live/i_live_chan_parts.h"
#include "live/live_addr_notice.h"
#include "live/live_tracker.h"
#include "p2p/peer_trans_base.h"
#include "p2p/tracker_msg_head.h"
#include "runtime/byte_order.h"
#include "tests/engine/support/stub_chan_task.h"

namespace {

constexpr uint64_t kCid = 0x1122334455667788ull;
const qz_sock_addr kTracker{2, 7000, 0x7F000001};

class NullComm : public ICommBase {
 public:
  int sendmsg_to(const unsigned char*, int length, qz_sock_addr*, uint32_t, uint32_t, bool, bool) override {
    return length;
  }
  int sendmsg_to_adds(const unsigned char*, int length, qz_sock_addr*, int, int, uint32_t, uint32_t, bool,
                      bool) override {
    return length;
  }
  int register_handle(uint32_t, comm_msg_fn, void*) override { return 0; }
  int change_qel_port() override { return 0; }
  uint16_t get_socket_port() override { return 7001; }
};

class ApplyTrans : public CPeerTransBase {
 public:
  CPTPClient* getClient() override { return nullptr; }
  CPTPServer* getServer() override { return nullptr; }
  void addrNotify(ChannelGroupNode* node) override {
    if (!node || !node->group) return;
    LiveCdnAddr addr;
    if (node->group->type == 2) sink ^= static_cast<uint32_t>(live_cdn_addr_from_group(*node->group, addr));
    sink ^= static_cast<uint32_t>(live_addr_notice_text(*node->group, "c1").size() + addr.indexAddr.size());
  }
  uint32_t sink = 0;
};

class FuzzTask : public qztest::StubChanTask, public ILiveChanParts {
 public:
  FuzzTask() : StubChanTask(nullptr, 1) { m_connectId = kCid; }
  ~FuzzTask() override { free_channel_group_list(groups); }
  ICommBase* getCommCtrl() override { return &comm; }
  unsigned char* getMsgSendBuf(uint32_t& size) override {
    size = sizeof buf;
    return buf;
  }
  uint32_t getChannelGroupId() override { return cgid; }
  Qz_List<ChannelGroupNode>& channelGroups() override { return groups; }
  CLiveTracker* liveTracker() override { return nullptr; }
  CPeerTransBase* liveTrans() override { return &trans; }
  uint32_t startTsOffset() override { return 0; }

  NullComm comm;
  ApplyTrans trans;
  Qz_List<ChannelGroupNode> groups;
  uint32_t cgid = 7;
  unsigned char buf[2048];
};

// Makes the tracker believe it is logged in to kTracker with cc `cc`.
class OpenTracker : public CLiveTracker {
 public:
  void login(uint32_t cc, bool connected) {
    qz_sock_addr a = kTracker;
    m_curAddrs.clear(0);
    m_curAddrs.append(&a);
    m_cc = cc;
    m_state = connected ? STATE_CONNECTED : STATE_CONNECTING;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t sel = data[0];
  std::string d(reinterpret_cast<const char*>(data + 1), size - 1);
  if (d.size() > 65536) return 0;
  const uint32_t cc = 0x0A0B0C0D;
  // Bit 0: the header names this login (connect id and cc patched in).
  if ((sel & 1) && d.size() >= CTrackerMsgHead::HEADER_LEN) {
    qz::store_be64(reinterpret_cast<uint8_t*>(&d[16]), kCid);
    qz::store_be32(reinterpret_cast<uint8_t*>(&d[24]), cc);
  }
  FuzzTask task;
  task.cgid = (sel >> 2) & 7;
  OpenTracker tracker;
  tracker.initialize(nullptr, &task, nullptr);
  tracker.login(cc, (sel & 2) != 0);
  qz_sock_addr from = kTracker;
  // Twice: the second pass meets the groups the first one kept.
  for (int i = 0; i < 2; ++i)
    tracker.proc_msg(reinterpret_cast<const uint8_t*>(d.data()), static_cast<uint32_t>(d.size()), from);
  return static_cast<int>(task.trans.sink & 0);
}
