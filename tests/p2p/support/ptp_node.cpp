/*
 * Builds the nodes that transfer tests run against each other in one process. Opening goes from
 * reactor to transport to storage and then to the transfer part, and stopParts takes them down
 * only after the loop thread has been joined. Incoming requests pass through dispatch_requests to
 * the coordinator, while a test enters from its own thread through download and putSegment, which
 * need the reactor's lock once run has been called. The open_, base_ and running_ flags decide
 * which of these steps still have an effect.
 */
#include "tests/p2p/support/ptp_node.h"

#include <unistd.h>

#include <cstring>
#include <random>

#include "engine/object_value.h"
#include "p2p/p2p_msg_header.h"
#include "p2p/storage_object.h"
#include "runtime/alloc.h"
#include "runtime/qz_random.h"

namespace qztest {

// The engine base's dispatch, reduced to what a transfer needs: the request messages.
int dispatch_requests(unsigned char* data, int length, qz_sock_addr& from, void* context) {
  auto* trans = static_cast<CPeerTransBase*>(context);
  // The parse helpers get no length, so a datagram shorter than the header must be turned away
  // before they read it.
  if (length < static_cast<int>(CP2PMsgHeader::HEADER_LEN)) return 0;
  if (!CP2PMsgHeader::accept_version(CP2PMsgHeader::parse_protoVer(data))) return 0;
  uint32_t type = CP2PMsgHeader::parse_msgType(data);
  // Types outside the range are dropped silently: 4049 reaches proc_msg, 4050 does not, and both
  // return 0.
  if (type >= 4040 && type <= 4049) trans->proc_msg(data, length, from);
  return 0;
}

// ---- TestLinks ----

Peer* TestLinks::add(uint64_t connectId, const qz_sock_addr& addr, uint8_t kind) {
  peers.push_back(std::make_unique<Peer>(connectId, &addr, 1, kind, "test-peer", 0));
  // The vector holds pointers, so a Peer keeps its address when the vector grows. The returned
  // pointer stays good until remove() or the end of this table.
  Peer* p = peers.back().get();
  p->protocolVersion = CP2PMsgHeader::PROTOCOL_VER;
  return p;
}

// Only the first record with this id goes, and an unknown id changes nothing. Raw pointers that
// add() returned for it must not be used afterwards.
void TestLinks::remove(uint64_t connectId) {
  for (auto it = peers.begin(); it != peers.end(); ++it) {
    if ((*it)->connectId == connectId) {
      peers.erase(it);
      return;
    }
  }
}

Peer* TestLinks::getPeerInf(uint64_t connectId) {
  for (auto& p : peers) {
    if (p->connectId == connectId) return p.get();
  }
  return nullptr;
}

// With a null `from` the id alone decides. Otherwise ip and port must both equal one of the peer's
// addresses, so a known id arriving from another port yields null.
Peer* TestLinks::getPeerInfEx(uint64_t connectId, const qz_sock_addr* from) {
  Peer* p = getPeerInf(connectId);
  if (p == nullptr || from == nullptr) return p;
  int count = 0;
  qz_sock_addr* a = p->getAddresses(count);
  for (int i = 0; a != nullptr && i < count; ++i) {
    if (a[i].ip == from->ip && a[i].port == from->port) return p;
  }
  return nullptr;
}

uint16_t TestLinks::getCommPeerNums() {
  uint16_t n = 0;
  for (auto& p : peers) n += p->kind == Peer::kKindCommon ? 1 : 0;
  return n;
}

void TestStorage::setObject_ttl(StorageObject* obj) {
  if (obj != nullptr) obj->ttl = kForever;
}

// ---- TestChanTask ----

TestChanTask::TestChanTask(const unsigned char* hash, uint32_t chanId, uint64_t connectId)
    : FakeChanTask(hash, chanId) {
  m_connectId = connectId;
  std::memset(sendBuf, 0, sizeof sendBuf);
}

void TestChanTask::notifyRecvResult(StorageObject* obj, uint32_t failed, uint32_t tag, uint32_t a, uint32_t b) {
  // The base must see the object first, because the release below may end its life.
  FakeChanTask::notifyRecvResult(obj, failed, tag, a, b);
  if (obj != nullptr) free_storage_object(obj, obj->hashV, kStorageOwnerCreator, false);
}

// ---- NodeParts ----

bool NodeParts::openBase(TestChanTask& task, uint16_t basePort, uint16_t range) {
  // The reactor is given its lock here, so shareEngineLock has no effect on a node that is already
  // open.
  if (reactor.open(64, 16, "ptp", engineLock_ != nullptr ? engineLock_ : &lock) != 0) return false;
  if (comm.initialize(&reactor, basePort, range) != 0) return false;
  storage.set_reactor(&reactor);
  if (storage.initialize_base(&task) != 0) return false;
  // Set only once all three parts are up. run() checks it, so a node that failed half way never
  // gets a loop thread.
  base_ = true;
  return true;
}

bool NodeParts::openParts(TestChanTask& task, CPeerTransBase& trans, uint16_t basePort, uint16_t range,
                          comm_msg_fn onPeerCtrl, void* context) {
  if (!openBase(task, basePort, range)) return false;
  // The handler is registered before the coordinator is initialised, which is fine because no loop
  // runs until run() is called.
  if (comm.register_handle(CP2PMsgHeader::PROTOCOL_ID, onPeerCtrl, context) != 0) return false;
  trans.setPeerLinks(&links);
  if (trans.initialize_base(&reactor, &task, nullptr) != 0) return false;
  trans.start_work();
  open_ = true;
  return true;
}

void NodeParts::openPartsDetached(TestChanTask& task, CPeerTransBase& trans) {
  // The PtpNode constructor pointed this at the node's transport, which is not opened here. base_
  // and open_ stay false, so run() does nothing and stopParts skips its teardown.
  task.comm = nullptr;
  trans.setPeerLinks(&links);
  trans.initialize_base(nullptr, &task, nullptr);
  trans.start_work();
}

void NodeParts::run() {
  if (running_ || !base_) return;
  running_ = true;
  loop_ = std::thread([this] { reactor.run_reactor_event_loop(); });
}

// Call this without holding the reactor's lock and not from the loop thread. A pass waiting for
// that lock could never finish, and the join would wait forever.
void NodeParts::endLoop() {
  if (running_) {
    reactor.end_reactor_event_loop();
    loop_.join();
    running_ = false;
  }
}

void NodeParts::stopParts(CPeerTransBase& trans) {
  // The loop has to end first, so that no pass is using the parts while they stop. A second call
  // finds both flags false and does nothing, which lets the destructor follow an explicit stop().
  endLoop();
  if (open_) {
    trans.stop_work();
    storage.stop_work();
    comm.close();
    open_ = false;
  }
}

void NodeParts::locked(const std::function<void()>& f) {
  reactor.lock();
  // The unlock is a plain call, so f must return normally and not throw.
  f();
  reactor.unlock();
}

StorageObject* NodeParts::segmentObject(const unsigned char* chanHash, uint32_t tsIdx, uint32_t duration) {
  unsigned char resHash[20] = {0};
  // The index fills the first four bytes in host order and the last byte is fixed, so two nodes
  // derive the same hash for the same segment. Index 5 on a little-endian machine gives 05 00 00
  // 00, then zeros, then 5E.
  std::memcpy(resHash, &tsIdx, sizeof tsIdx);
  resHash[19] = 0x5E;
  StorageObject* obj = create_storage_object(chanHash, resHash, kStorageOwnerCreator, 0xFFFF);
  if (obj == nullptr) return nullptr;
  obj->resType = 2;
  obj->tsIdx = tsIdx;
  obj->duration = duration;
  return obj;
}

void NodeParts::putSegmentOf(const unsigned char* chanHash, uint32_t tsIdx, const std::vector<uint8_t>& bytes,
                             uint32_t duration) {
  StorageObject* obj = segmentObject(chanHash, tsIdx, duration);
  if (obj == nullptr) return;
  // An empty segment still gets a one-byte block, so its data pointer does not depend on what a
  // zero-size allocation returns. The recorded size stays 0.
  auto* data = static_cast<unsigned char*>(QZ_MALLOC(bytes.empty() ? 1 : bytes.size()));
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  obj->data = new CObjectValue(data, static_cast<uint32_t>(bytes.size()));
  storage.putAndUpdate(obj);
  // Gives back the creator lock taken in segmentObject; obj must not be touched after this.
  free_storage_object(obj, obj->hashV, kStorageOwnerCreator, false);
}

// ---- PtpNode ----

namespace {
const unsigned char kChanHash[20] = {0xC1, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA,
                                     0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01, 0x02, 0x03, 0x04, 0x05};
}

PtpNode::PtpNode(uint64_t id, uint32_t chanId) : NodeParts(id), task(kChanHash, chanId, id) {
  task.comm = &comm;
  task.storage = &storage;
  // Only the low 16 bits of the id appear: 0x12345 becomes "node-2345".
  std::snprintf(task.m_shortName, sizeof task.m_shortName, "node-%llx", static_cast<unsigned long long>(id & 0xFFFF));
}

// trans and task are destroyed before the NodeParts members, so the loop must be stopped here and
// not in the base.
PtpNode::~PtpNode() { stop(); }

bool PtpNode::open(uint16_t basePort, uint16_t range) {
  return openParts(task, trans, basePort, range, dispatch_requests, &trans);
}

uint32_t PtpNode::download(uint32_t tsIdx, const std::vector<Peer*>& from, uint32_t multiplier, uint32_t duration) {
  // 600: 60 s, so a big transfer is never counted late.
  StorageObject* obj = segmentObject(kChanHash, tsIdx, duration);
  if (obj == nullptr) return 0;
  std::vector<Peer*> peers(from);
  // The callee gets a bare pointer without a count, so the list is padded with nulls to a fixed
  // length. Peers beyond that length are cut off.
  peers.resize(DownloadTask::kCommonSlots + 1, nullptr);
  uint32_t before = trans.client.taskCount();
  int started = trans.startDownloadFile(obj, peers.data(), 0, multiplier, 1);
  // A call that added no task counts as a failure too, and the creator lock is then released here.
  // After a success, TestChanTask::notifyRecvResult releases it.
  if (started == 0 || trans.client.taskCount() == before) {
    free_storage_object(obj, obj->hashV, kStorageOwnerCreator, true);
    return 0;
  }
  return trans.client.tasks().front()->downTag;
}

std::pair<Peer*, Peer*> link_nodes(NodeParts& a, const qz_sock_addr& aAddr, NodeParts& b, const qz_sock_addr& bAddr,
                                   uint8_t bKindAtA) {
  Peer* bAtA = a.links.add(b.connectId, bAddr, bKindAtA);
  Peer* aAtB = b.links.add(a.connectId, aAddr, Peer::kKindCommon);
  // The codes cross over: what one record holds as its own code, the opposite record must hold as
  // the remote one.
  bAtA->remoteCertifyCode = aAtB->ownCertifyCode;
  aAtB->remoteCertifyCode = bAtA->ownCertifyCode;
  return {bAtA, aAtB};
}

std::vector<uint8_t> test_pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 g(seed);
  // Each 32-bit output gives its low byte. The standard fixes this generator's sequence, so a seed
  // yields the same bytes on every platform.
  for (auto& b : v) b = static_cast<uint8_t>(g());
  return v;
}

uint16_t test_base_port(int slot) {
  // 20000..59999 in blocks of 200 per process, 50 per slot.
  uint32_t block = static_cast<uint32_t>(getpid()) % 200;
  // Process id 1234 gives block 34, so slot 0 starts at 26800 and slot 2 at 26900. Slot 4 wraps
  // round to slot 0, and a range above 50 runs into the next slot. The highest result, 59950,
  // still fits 16 bits.
  return static_cast<uint16_t>(20000 + block * 200 + (slot % 4) * 50);
}

}  // namespace qztest
