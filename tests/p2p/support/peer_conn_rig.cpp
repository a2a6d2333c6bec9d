#include "tests/p2p/support/peer_conn_rig.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "runtime/engine_version.h"
#include "runtime/qz_time.h"

namespace qztest {

namespace {

uint32_t copy_text(const std::string& text, char* buf, uint32_t len) {
  if (!buf || len == 0) return 0;
  // One byte is kept for the terminator, which the result does not count: "abcdef" into 4 bytes
  // stores "abc" and returns 3.
  uint32_t n = static_cast<uint32_t>(text.size()) < len - 1 ? static_cast<uint32_t>(text.size()) : len - 1;
  std::memcpy(buf, text.data(), n);
  buf[n] = 0;
  return n;
}

}  // namespace

ConnTracker::ConnTracker() : token(132) {
  // The bytes run 7, 20, 33 and so on, wrapping at 256. As 13 is odd, no value repeats within 132
  // bytes, so a shifted or truncated copy shows up in a comparison.
  for (size_t i = 0; i < token.size(); ++i) token[i] = static_cast<uint8_t>(i * 13 + 7);
}

int ConnTracker::ask_peers(unsigned char*, int) {
  ++asks;
  return askResult;
}

int ConnTracker::apply_sdp(uint32_t rangeCC, uint64_t peerId, unsigned char*, uint32_t playIdx) {
  sdps.push_back({rangeCC, peerId, playIdx});
  return 1;
}

unsigned char* ConnTracker::get_token2(uint16_t& length) {
  length = static_cast<uint16_t>(token.size());
  // Points into the vector itself, so a test that resizes the token invalidates pointers handed
  // out earlier.
  return token.data();
}

void ConnTracker::updateServerStatus(uint32_t groupId, const unsigned char*, uint8_t status) {
  statuses.push_back({groupId, status});
}

static const unsigned char kChanHash[20] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa,
                                            0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01, 0x02, 0x03, 0x04, 0x05};

ConnTask::ConnTask(uint64_t connectId, ICommBase* c, ITracker* t) : FakeChanTask(kChanHash, 5), comm(c) {
  tracker = t;
  groupId = 77;
  m_connectId = connectId;
  // Only the low 16 bits enter the name: 0xA11CE00000000001 gives "conn1".
  std::snprintf(m_shortName, sizeof m_shortName, "conn%llx", static_cast<unsigned long long>(connectId & 0xffff));
  m_attribute = 1;
  m_taskType = 1;
  m_active = 1;
  std::memset(sendBuf, 0, sizeof sendBuf);
}

void ConnTask::notifyReceverEvent(int code, const char* name, const char* value, uint32_t arg) {
  // Building a std::string from null is undefined, so null texts are recorded as empty.
  events.push_back({code, name ? name : "", value ? value : "", arg});
}

uint32_t ConnTask::genQelLog(char* buffer, uint32_t size) { return copy_text(statusText, buffer, size); }

unsigned char* ConnTask::getAccountId(uint16_t* length) {
  if (length) *length = static_cast<uint16_t>(account.size());
  // Index 0 is valid even for an empty string, so the pointer is never null; getMsId() differs and
  // returns null when empty.
  return reinterpret_cast<unsigned char*>(&account[0]);
}

const char* ConnTask::getUserAccountId(uint16_t* length) {
  if (length) *length = static_cast<uint16_t>(userAccount.size());
  return userAccount.c_str();
}

unsigned char* ConnTask::get_system_attr(uint16_t* length) {
  if (length) *length = static_cast<uint16_t>(systemAttr.size());
  return reinterpret_cast<unsigned char*>(&systemAttr[0]);
}

unsigned char* ConnTask::getMsId(uint16_t* length) {
  if (length) *length = static_cast<uint16_t>(msid.size());
  return msid.empty() ? nullptr : reinterpret_cast<unsigned char*>(&msid[0]);
}

int ConnOwner::onCreate(Peer* peer) {
  created.push_back(peer->connectId);
  return 0;
}

void ConnOwner::onConnect(Peer* peer) { connected.push_back(peer->connectId); }
uint32_t ConnOwner::genTransQelLog(char* buf, uint32_t len) { return copy_text(transText, buf, len); }
uint32_t ConnOwner::genNotifyQelLog(char* buf, uint32_t len) { return copy_text(notifyText, buf, len); }

uint32_t ConnOwner::getTransRecords(PeerConnTransRecord* out, uint32_t max) {
  uint32_t n = 0;
  // Stops at the smaller of max and the records present, so neither array is overrun.
  for (; n < max && n < records.size(); ++n) out[n] = records[n];
  return n;
}

void TestPeerConn::trustToken(const qz_sock_addr& from, const std::string& token) {
  // Only the IP is passed on, not the port, so the token is recorded for the address as a whole.
  m_tokenGate.verified(from.ip, reinterpret_cast<const uint8_t*>(token.data()), static_cast<uint32_t>(token.size()),
                       qz_time_sec() + 3600, qz_clock());
}

std::string TestPeerConn::where(uint64_t connectId) {
  struct Named {
    PeerList* list;
    const char* name;
  } lists[] = {{&m_newPeers, "new"},          {&m_helloPeers, "hello"},         {&m_toConnectPeers, "toconnect"},
               {&m_connectingPeers, "connecting"}, {&m_connectedPeers, "connected"}, {&m_activeOutPeers, "activeout"},
               {&m_helloRspPeers, "hellorsp"}};
  for (auto& n : lists) {
    PeerList* found = nullptr;
    // Each list is searched on its own because the name of the matching one is wanted; the first
    // match in the order above wins.
    if (find_peer(connectId, &found, {n.list})) return n.name;
  }
  return "";
}

ConnRig::ConnRig(FakeMonoClock& clock, uint64_t connectId, ICommBase* real)
    : clock_(clock), comm(real), task(connectId, &comm, &tracker) {
  int infoLen = 0;
  getEngineCompileInfo(infoLen);
  // Filled only when the length is still 0, so later rigs in the same process reuse it.
  if (infoLen == 0) qz_fill_engine_info();  // the quick connect carries it
  reactor.open(40, 8, "connrig", nullptr);
  task.set_reactor(&reactor);
  // The manager receives pointers to the reactor, task and owner. They are declared before conn in
  // the struct, so they are built earlier and destroyed later than it.
  conn.initialize_base(&reactor, &task, &owner);
  conn.start_work();
}

ConnRig::~ConnRig() { conn.stop_work(); }

void ConnRig::pass(uint64_t ms) {
  // The clock moves first, so the handler sees the new time. A large ms is one jump with a single
  // timer call, unlike run().
  clock_.advance(ms);
  conn.handle_timeout(const_cast<char*>("PeerConnBase"));
}

void ConnRig::run(uint64_t ms) {
  // Steps by whole ticks, so the time is rounded up: with a tick of 10 ms, run(25) would make
  // three passes and advance 30 ms. Zero makes none.
  for (uint64_t t = 0; t < ms; t += CPeerConnBase::kTickMs) pass();
}

}  // namespace qztest
