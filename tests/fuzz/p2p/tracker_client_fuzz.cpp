// The tracker client's reply handlers over hostile datagrams: the first byte
// chooses the client's state and the sender, the rest is the datagram as the
// transport hands it on (header unmasked).
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/i_comm_base.h"
#include "p2p/channel_group.h"
#include "p2p/tracker_base.h"
#include "p2p/tracker_msg_head.h"
#include "runtime/byte_order.h"
#include "runtime/select_reactor.h"

namespace {

// Drives a tracker client through one short life per input: set up, start, optionally log in, take
// one hostile datagram, optionally run a timer pass, stop. FuzzKind supplies the hooks the base
// class calls and NullComm stands in for the network, so nothing is sent. The reply handlers parse
// and then touch what they got, folding it into a volatile sink so the reads are really made. Only
// the reactor is shared between inputs; the client is built anew each time.
constexpr uint64_t kCid = 0x1122334455667788ull;  // the golden datagrams' connect id
constexpr uint32_t kCc = 0x0A0B0C0D;               // and cc
const qz_sock_addr kTracker{2, 7000, 0x7F000001};

// Reports each send as complete by returning its length, so the client goes on as if the network
// had taken the datagram.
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

class FuzzKind : public TrackerBase {
 public:
  FuzzKind() : TrackerBase(KIND_VOD) {}
  int ask_peers(unsigned char*, int count) override { return count; }
  uint64_t getConnectId() override { return kCid; }
  unsigned char* getAccountId(uint16_t* len) override {
    *len = 3;
    return account_;
  }
  unsigned char* getMsgSendBuf(uint32_t& size) override {
    size = sizeof buf_;
    return buf_;
  }
  const char* getChannel() override { return "fz"; }
  ICommBase* getCommCtrl() override { return &comm_; }
  qz_sock_addr getSelfAddr() override { return qz_sock_addr{2, 7001, 0x7F000001}; }
  uint32_t buildConectReq(uint8_t* b, uint32_t cap) override {
    // Both request builders craft a plain logout message with the client's own id, cc and next
    // sequence number. What goes out does not matter here, as the replies come from the input.
    return CTrackerMsgHead::CMsgLogout::craft(b, cap, kCid, m_cc, getPkgSeq());
  }
  uint32_t buildAnnouceReq(uint8_t* b, uint32_t cap) override {
    return CTrackerMsgHead::CMsgLogout::craft(b, cap, kCid, m_cc, getPkgSeq());
  }
  void notifyReceverEvent(int, const char*, const char*) override {}
  void onExternIPChange(qz_sock_addr&) override {}
  void notify_peers(unsigned char*, vs_vector& peers, uint32_t, uint32_t) override {
    // Reads one field of each chunk, so a list whose count exceeds its contents is noticed.
    for (uint32_t i = 0; i < peers.count; ++i) sink_ ^= static_cast<CTrackerMsgHead::AddrChunk*>(peers.at(i))->count;
  }
  void notify_SDPRequest(unsigned char* hash, uint64_t, qz_sock_addr* addrs, uint32_t count, uint32_t,
                         const char* account, uint32_t) override {
    for (uint32_t i = 0; i < count; ++i) sink_ ^= addrs[i].port;
    // strlen relies on the account being NUL-terminated, so a missing terminator would show as a
    // read past its end.
    sink_ ^= static_cast<uint32_t>(std::strlen(account));
    if (hash) sink_ ^= hash[19];
  }
  void ProcResponse_Announce(const uint8_t* d, uint32_t len, qz_sock_addr&) override {
    // The length test must stay first, because isReplyForMe gets only the pointer and cannot check
    // the size itself.
    if (len < 78 || m_state != STATE_CONNECTED || !isReplyForMe(d)) return;
    CTrackerMsgHead::CVodAnnounceResponse::Fields f;
    if (!CTrackerMsgHead::CVodAnnounceResponse::parse(d, len, f)) return;
    vs_vector list(sizeof(CTrackerMsgHead::AddrChunk), 8, 16);
    for (auto& c : f.chunks) list.append(&c);
    notify_peers(nullptr, list, f.peernums, f.seedernums);
  }
  void Proc_AddrNotify(const uint8_t* d, uint32_t len, qz_sock_addr&) override {
    Qz_List<ChannelGroupNode> list;
    CTrackerMsgHead::CAddrNotify::parse_addr(d, len, list);
    // The nodes are released whether or not the parse succeeded, so a list left half filled by a
    // bad datagram does not leak.
    free_channel_group_list(list);
  }
  void Proc_AddrNotifyWithExtraHeader(const uint8_t* d, uint32_t len, qz_sock_addr&) override {
    Qz_List<ChannelGroupNode> list;
    CTrackerMsgHead::CAddrNotifyWithExtraHeader::parse_addr(d, len, list);
    free_channel_group_list(list);
  }
  void ProcResponse_ResReport(const uint8_t* d, uint32_t len, qz_sock_addr&) override {
    CTrackerMsgHead::CMsgResReportResponse::Fields f;
    if (m_state == STATE_CONNECTED && isReplyForMe(d) && CTrackerMsgHead::CMsgResReportResponse::parse(d, len, f) &&
        f.channums)
      sink_ ^= f.ids[20 * f.channums - 1];
  }

 private:
  NullComm comm_;
  uint8_t buf_[2048];
  unsigned char account_[4] = {'f', 'z', 'z', 0};
  volatile uint32_t sink_ = 0;
};

// A connect reply without a key: accepted, so the client is connected.
std::vector<uint8_t> login_reply() {
  // The reply is 182 bytes: 50 up to the end of the last length field, then 132 zero bytes. The
  // field at 32 counts what follows offset 36, here 146, and the one at 46 gives the 132.
  std::vector<uint8_t> d(50 + 132, 0);
  uint8_t* p = d.data();
  qz::store_be32(p + 4, CTrackerMsgHead::PROTOCOL_ID);
  qz::store_be32(p + 8, CTrackerMsgHead::PROTOCOL_VER);
  qz::store_be32(p + 12, 1002);
  qz::store_be64(p + 16, kCid);
  qz::store_be32(p + 24, kCc);
  qz::store_be32(p + 28, 1);
  qz::store_be32(p + 32, static_cast<uint32_t>(d.size() - 36));
  qz::store_be32(p + 46, 132);
  return d;
}

qz_select_reactor* reactor() {
  // Opened once and never deleted, so it outlives each client attached to it.
  static qz_select_reactor* r = [] {
    auto* x = new qz_select_reactor;
    x->open(20, 4, "fuzz", nullptr);
    return x;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  FuzzKind kind;
  kind.set_reactor(reactor());
  if (kind.initializeBase("127.0.0.1:7000,127.0.0.2:7000", 1) != 0) return 0;
  kind.start_work();
  qz_sock_addr from = kTracker;
  // The login reply is fed before the sender may be changed below, so it comes from the first
  // configured tracker. Without this bit the hostile datagram meets a client that has not been
  // connected.
  if (data[0] & 1) {
    std::vector<uint8_t> login = login_reply();
    kind.proc_msg(login.data(), static_cast<uint32_t>(login.size()), from);
  }
  // This address matches neither tracker given to initializeBase.
  if (data[0] & 2) from.ip = 0x7F000009;  // a foreign sender
  std::vector<uint8_t> d(data + 1, data + size);
  kind.proc_msg(d.data(), static_cast<uint32_t>(d.size()), from);
  if (data[0] & 4) kind.handle_timeout(const_cast<char*>(kind.getScheduleName()));
  // Stops the client while it still exists, since the reactor lives on after kind is destroyed.
  kind.stop_work();
  return 0;
}
