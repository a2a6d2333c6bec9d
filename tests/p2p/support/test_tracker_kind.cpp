/*
 * Stands between the tracker base and a test: sends are recorded and, given a real transport,
 * forwarded, while replies and notices are counted or copied for the test to read. ask_peers
 * stores how many peers are wanted and makes an announce due; buildAnnouceReq puts that number in
 * the message, and an accepted announce reply clears it and passes the addresses to notify_peers.
 * Announce and report replies count only in the connected state and when isReplyForMe accepts
 * them.
 */
#include "tests/p2p/support/test_tracker_kind.h"

#include <cstring>

#include "engine/client_context.h"
#include "p2p/channel_group.h"
#include "runtime/engine_version.h"
#include "runtime/qz_singleton.h"
#include "runtime/qz_time.h"

namespace qztest {

int RecordingComm::sendmsg_to(const unsigned char* data, int length, qz_sock_addr* to, uint32_t tag, uint32_t msgId,
                              bool second, bool flag) {
  // The entry is made before forwarding, so a send that the transport refuses is listed too. The
  // bytes are copied because callers reuse their send buffer, and a null address is stored as
  // zeros.
  sent.push_back({qz_clock(), msgId, to ? *to : qz_sock_addr{}, std::vector<uint8_t>(data, data + length), second});
  // Without a real transport the send reports full success.
  return real_ ? real_->sendmsg_to(data, length, to, tag, msgId, second, flag) : length;
}

int RecordingComm::sendmsg_to_adds(const unsigned char* data, int length, qz_sock_addr* to, int count, int times,
                                   uint32_t tag, uint32_t msgId, bool second, bool flag) {
  // Each datagram goes through sendmsg_to and gets its own entry: three addresses and two times
  // make six, with the whole address list finished before it repeats. The results of single sends
  // do not affect the return value.
  for (int t = 0; t < times; ++t)
    for (int i = 0; i < count; ++i) sendmsg_to(data, length, &to[i], tag, msgId, second, flag);
  return length;
}

int RecordingComm::register_handle(uint32_t protocolId, comm_msg_fn callback, void* context) {
  return real_ ? real_->register_handle(protocolId, callback, context) : 0;
}

size_t RecordingComm::count_at(uint64_t clock, uint32_t msgId) const {
  size_t n = 0;
  // The clock must match exactly, so sends one unit earlier or later are not counted.
  for (auto& s : sent) n += (s.clock == clock && (msgId == 0 || s.msgId == msgId)) ? 1 : 0;
  return n;
}

size_t RecordingComm::count(uint32_t msgId) const {
  size_t n = 0;
  for (auto& s : sent) n += (msgId == 0 || s.msgId == msgId) ? 1 : 0;
  return n;
}

TestTrackerKind::TestTrackerKind(uint8_t kind, ICommBase* comm, uint64_t cid)
    : TrackerBase(kind), connectId(cid), comm_(comm) {
  // Gives the bytes A0 to B3, a fixed hash that a test can compare against.
  for (int i = 0; i < 20; ++i) chanHash[i] = static_cast<uint8_t>(0xA0 + i);
  int n = 0;
  getEngineCompileInfo(n);
  // A zero length means the engine text has not been filled in yet; buildConectReq needs it later.
  if (n == 0) qz_fill_engine_info();
}

TestTrackerKind::~TestTrackerKind() = default;

int TestTrackerKind::ask_peers(unsigned char*, int count) {
  // A stopped tracker refuses before any state changes, so no announce becomes due.
  if (m_stopped) return -1;
  m_reannounceIdx = 0;
  m_askPeerNums = static_cast<uint32_t>(count);
  m_reannounceStamp.start = 1;  // announce on the next tick
  return count;
}

int TestTrackerKind::initialize(qz_select_reactor* reactor, IChanTask*, const char* addrText) {
  set_reactor(reactor);
  return initializeBase(addrText, 1);
}

unsigned char* TestTrackerKind::getAccountId(uint16_t* length) {
  if (length) *length = static_cast<uint16_t>(account.size());
  // The pointer leads into `account` itself and goes stale when a test assigns a new value. The
  // length leaves out the terminating zero.
  return reinterpret_cast<unsigned char*>(&account[0]);
}

unsigned char* TestTrackerKind::getMsgSendBuf(uint32_t& size) {
  // There is one buffer for all messages, so each must be sent or copied before the next is built.
  size = sizeof sendBuf_;
  return sendBuf_;
}

uint32_t TestTrackerKind::buildConectReq(uint8_t* buffer, uint32_t capacity) {
  int n = 0;
  const char* info = getEngineCompileInfo(n);
  return CTrackerMsgHead::CProtoTrackerMsgConnect::craft(buffer, capacity, connectId, m_cc, getPkgSeq(),
                                                         "tkn-attr", 1, 0, nullptr, 0, info,
                                                         static_cast<uint32_t>(n));
}

uint32_t TestTrackerKind::buildAnnouceReq(uint8_t* buffer, uint32_t capacity) {
  CClientContext* ctx = qz_singleton<CClientContext>::instance();
  uint8_t clientId[20];
  // The 20-byte id is the 16 guid bytes followed by the 4-byte guid hash in host order.
  std::memcpy(clientId, ctx->guid(), 16);
  uint32_t h = ctx->guid_hash();
  std::memcpy(clientId + 16, &h, 4);
  return CTrackerMsgHead::CMsgAnnounce::craft(buffer, capacity, connectId, m_cc, getPkgSeq(), chanHash, clientId, 2,
                                              1, m_askPeerNums, 0, nullptr, m_selfAddrs, kSelfAddrs, 1, 1, 0,
                                              nullptr);
}

void TestTrackerKind::notifyReceverEvent(int code, const char* name, const char*) {
  events.push_back({code, name ? name : ""});
}

void TestTrackerKind::notify_peers(unsigned char*, vs_vector& list, uint32_t, uint32_t) {
  ++notifyPeersCalls;
  // The chunks are copied because the list that ProcResponse_Announce passes is a local one and
  // ends with that call.
  for (uint32_t i = 0; i < list.count; ++i)
    peers.push_back(*static_cast<CTrackerMsgHead::AddrChunk*>(list.at(i)));
}

void TestTrackerKind::notify_SDPRequest(unsigned char* hash, uint64_t remote, qz_sock_addr* addrs, uint32_t count,
                                        uint32_t rangeCC, const char* acc, uint32_t playIdx) {
  Relay r;
  r.remoteConnectId = remote;
  r.addrs.assign(addrs, addrs + count);
  r.rangeCC = rangeCC;
  r.account = acc ? acc : "";
  // The length is given explicitly, since a zero byte inside the hash would otherwise cut the
  // string short.
  if (hash) r.chanHash.assign(reinterpret_cast<const char*>(hash), 20);
  r.playIdx = playIdx;
  relays.push_back(r);
}

void TestTrackerKind::ProcResponse_Announce(const uint8_t* data, uint32_t length, qz_sock_addr&) {
  // The length test comes first because isReplyForMe is given no length to check against.
  if (length < 50 || m_state != STATE_CONNECTED || !isReplyForMe(data)) return;
  CTrackerMsgHead::CAnnounceResponse::Fields f;
  if (!CTrackerMsgHead::CAnnounceResponse::parse(data, length, f)) return;
  ++announceReplies;
  m_announceTimes = 0;
  qz_sock_addr& ext = m_selfAddrs[SELF_EXTERNAL];
  // Only a changed address is reported, so repeated replies with the same one add a single entry
  // to externChanges.
  if (ext.ip != f.extIp || ext.port != f.extPort) {
    ext = qz_sock_addr{2, f.extPort, f.extIp};
    onExternIPChange(ext);
  }
  m_aliveStamp.reset();
  m_heartStamp.reset();
  // An empty reply is still passed on if peers were asked for, so the call count shows that the
  // request was answered. When none were wanted and none came, notify_peers is not called.
  if (!f.chunks.empty() || m_askPeerNums != 0) {
    m_askPeerNums = 0;
    vs_vector list(sizeof(CTrackerMsgHead::AddrChunk), 8, 16);
    for (auto& c : f.chunks) list.append(&c);
    notify_peers(chanHash, list, f.peernums, f.seedernums);
  }
}

void TestTrackerKind::Proc_AddrNotify(const uint8_t* data, uint32_t length, qz_sock_addr&) {
  Qz_List<ChannelGroupNode> list;
  CTrackerMsgHead::CAddrNotify::parse_addr(data, length, list);
  ++notices;
  noticeGroups = static_cast<uint32_t>(list.count);
  // The parsed nodes are freed by hand, after the count has been read.
  free_channel_group_list(list);
}

void TestTrackerKind::Proc_AddrNotifyWithExtraHeader(const uint8_t*, uint32_t, qz_sock_addr&) { ++extraNotices; }

void TestTrackerKind::ProcResponse_ResReport(const uint8_t* data, uint32_t length, qz_sock_addr&) {
  if (m_state != STATE_CONNECTED || !isReplyForMe(data)) return;
  CTrackerMsgHead::CMsgResReportResponse::Fields f;
  if (!CTrackerMsgHead::CMsgResReportResponse::parse(data, length, f)) return;
  ++resReports;
  // Unlike an announce reply, a report reply leaves m_heartStamp as it is.
  m_aliveStamp.reset();
}

}  // namespace qztest
