/*
 * Assembles one live channel node inside the test process and links such nodes through hand-made
 * peer records. The constructor only joins the parts by pointer; open then starts the transport
 * base, the P2P engine and, when chosen, the real download engine, and stop closes them once the
 * loop has ended. Index notices run from the engine into the recording download engine, while
 * finished segments run through the task to the download engine, a kept copy and the storage. The
 * recorded notices and the segment copies each sit behind their owner's mutex, as tests may read
 * them while the node runs.
 */
#include "tests/live/support/live_notify_node.h"

#include <cstdio>
#include <cstring>

#include "delivery/playlist.h"
#include "delivery/rpd_playlist.h"
#include "engine/object_value.h"
#include "engine/res_message.h"
#include "p2p/peer_connect.h"
#include "p2p/storage_object.h"
#include "runtime/alloc.h"
#include "runtime/qz_time.h"

namespace qztest {

namespace {

const unsigned char kChanHash[20] = {0xA7, 0x31, 0x52, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA,
                                     0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01, 0x02, 0x03, 0x04, 0x0B};

}  // namespace

const unsigned char* notify_chan_hash() { return kChanHash; }

// ---- the engine ----

uint32_t LiveTestEngine::startSubscribeBk(uint32_t tsIdx, uint32_t tag, uint32_t level, uint32_t ms, uint8_t type,
                                          Peer** peers, StorageObject* obj) {
  // A zero tag asks for a fresh one from the transfer part's counter; a nonzero tag is passed on
  // as it is. The result is 0 when there is no transfer part yet.
  LiveTestTrans* t = transPart();
  if (t == nullptr) return 0;
  if (tag == 0) tag = t->incAndGetTag();
  return t->client.startSubscribeBk(tsIdx, tag, static_cast<uint8_t>(level), ms, type, peers, obj);
}

// ---- the recording download engine ----

int RecordingDownEngine::notify_res_ready(ResMessage& m) {
  // The content is copied into the notice first, and null content becomes an empty string, so the
  // record doesn't depend on the message's buffers afterwards.
  Notice n{m.resType, m.source, m.tsIdx, m.resHash != nullptr,
           m.content != nullptr ? std::string(reinterpret_cast<const char*>(m.content), m.contentLen) : std::string(),
           m.parsed != nullptr};
  if (storeIndexes && storage != nullptr && (m.resType == 1 || m.resType == 3) && !n.content.empty()) {
    StorageObject* idx = create_storage_object(kChanHash, kChanHash, kStorageOwnerCreator, 0xFFFF);
    if (idx != nullptr) {
      idx->resType = static_cast<uint8_t>(m.resType);
      idx->tsIdx = m.tsIdx;
      auto* data = static_cast<unsigned char*>(QZ_MALLOC(n.content.size()));
      std::memcpy(data, n.content.data(), n.content.size());
      // The index bytes go into a QZ_MALLOC buffer of their own, which the CObjectValue is built
      // on, so the stored object shares no memory with the message.
      idx->data = new CObjectValue(data, static_cast<uint32_t>(n.content.size()));
      storage->putAndUpdate(idx);
      // Storage has been given the object by now, so only the creator's hold is dropped here.
      free_storage_object(idx, idx->hashV, kStorageOwnerCreator, false);
    }
  }
  // A parsed index handed on is the engine's to free.
  if (m.parsed != nullptr) {
    // The pointer carries no type of its own, so the resource type picks the class to delete: 1
    // means Playlist, anything else RPDPlaylist. A new kind of parsed index needs its own branch,
    // as deleting through the wrong class is undefined.
    if (m.resType == 1) {
      delete static_cast<Playlist*>(m.parsed);
    } else {
      delete static_cast<RPDPlaylist*>(m.parsed);
    }
  }
  // The lock covers only the append, so the storage call above runs without it.
  std::lock_guard<std::mutex> hold(mu_);
  notices_.push_back(std::move(n));
  return 0;
}

uint32_t RecordingDownEngine::SubscribeBk(uint32_t tsIdx, uint32_t tag, uint32_t level, uint32_t ms, Peer** peers) {
  // Recorded before the checks, so a subscription that ends in 0 is listed too.
  subscribed.push_back(tsIdx);
  if (engine == nullptr) return 0;
  StorageObject* obj = NodeParts::segmentObject(kChanHash, tsIdx, duration);
  if (obj == nullptr) return 0;
  uint32_t got = engine->startSubscribeBk(tsIdx, tag, level, ms, 3, peers, obj);
  // The creator's hold is dropped on both outcomes; the last argument is true only when the client
  // refused the object.
  free_storage_object(obj, obj->hashV, kStorageOwnerCreator, got == 0);
  return got;
}

std::vector<RecordingDownEngine::Notice> RecordingDownEngine::notices() const {
  std::lock_guard<std::mutex> hold(mu_);
  return notices_;
}

void RecordingDownEngine::clear() {
  std::lock_guard<std::mutex> hold(mu_);
  notices_.clear();
}

// ---- the task ----

LiveNotifyTask::LiveNotifyTask(const unsigned char* hash, uint32_t chanId, uint64_t connectId)
    : TestChanTask(hash, chanId, connectId) {
  m_taskType = 1;
  m_solutionType = 3;
  m_attribute = 1;  // server peers allowed
}

int LiveNotifyTask::ProcSwitchStream(uint32_t id) {
  switches.push_back(id);
  return switchAnswer;
}

void LiveNotifyTask::notifyRecvResult(StorageObject* obj, uint32_t failed, uint32_t tag, uint32_t, uint32_t) {
  if (obj == nullptr) return;
  // The download engine hears of failures as well as successes, and hears before the segment
  // reaches storage. A failed segment stops at the next line, with neither copy nor storage.
  if (downEngine != nullptr) downEngine->notifyResult(obj->tsIdx, failed, tag, obj->resType);
  if (failed != 0) return;
  if (obj->data != nullptr && obj->data->getLength() > 0) {
    const uint32_t n = obj->data->getLength();
    std::lock_guard<std::mutex> hold(mu_);
    // A segment finished twice keeps the later bytes, since assign replaces the earlier copy.
    stored_[obj->tsIdx].assign(reinterpret_cast<const char*>(obj->data->getValueBuf(0, n)), n);
  }
  if (storage != nullptr) storage->putAndUpdate(obj);
}

void LiveNotifyTask::notifyFailed(uint32_t id, uint32_t err, uint32_t resType) {
  // Only failures of resource type 4 are passed on, with tag 0 because the caller gives none.
  if (resType == 4 && downEngine != nullptr) downEngine->notifyResult(id, err, 0, 4);
}

std::map<uint32_t, std::string> LiveNotifyTask::stored() const {
  std::lock_guard<std::mutex> hold(mu_);
  return stored_;
}

// ---- the node ----

LiveNotifyNode::LiveNotifyNode(uint64_t id, uint32_t chanId, bool realDownEngine)
    : NodeParts(id), task(kChanHash, chanId, id) {
  task.comm = &comm;
  task.storage = &storage;
  // Both download engines exist as members, and this picks the one the task exposes. The liveDown
  // pointer set next stays null for the recording engine, and open and stop test it to decide
  // whether the real one is run.
  task.downEngine = realDownEngine ? static_cast<IDownEngine*>(&liveDown) : static_cast<IDownEngine*>(&down);
  task.liveDown = realDownEngine ? &liveDown : nullptr;
  down.engine = &task.engine;
  down.storage = &storage;
  // Only the low 16 bits of the id are shown: 0x12345 gives "ntf-2345".
  std::snprintf(task.m_shortName, sizeof task.m_shortName, "ntf-%llx", static_cast<unsigned long long>(id & 0xFFFF));
}

LiveNotifyNode::~LiveNotifyNode() { stop(); }

bool LiveNotifyNode::open(uint16_t basePort, uint16_t range) {
  if (!openBase(task, basePort, range)) return false;
  if (task.engine.initialize_base(&reactor, &task) != 0) return false;
  // trans() and notify() dereference the engine's helpers, so this has to follow a successful
  // initialize_base.
  trans().client.setClientReady(&notify());
  if (task.liveDown != nullptr && liveDown.initialize(&reactor, &task) != 0) return false;
  task.engine.start_work();
  if (task.liveDown != nullptr) liveDown.start_work();
  open_ = true;
  return true;
}

void LiveNotifyNode::stop() {
  endLoop();
  if (open_) {
    if (task.liveDown != nullptr) liveDown.close(true);
    // The real download engine was initialized after the P2P engine and is closed before it.
    // Clearing open_ at the end lets the destructor call stop again without closing anything
    // twice.
    task.engine.close();
    storage.stop_work();
    comm.close();
    open_ = false;
  }
}

Peer* LiveNotifyNode::addLink(uint64_t cid, const qz_sock_addr& addr, uint8_t kind, uint32_t remoteCode) {
  auto* p = new Peer(cid, &addr, 1, kind, "test-peer", 0);
  p->protocolVersion = 0x00010008;
  p->remoteCertifyCode = remoteCode;
  PeerConnect* node = PeerConnect::create(p);
  if (node == nullptr) return nullptr;
  node->addrs[0] = addr;
  node->stateStamp = qz_clock();
  node->connectedSince = 1;
  conn().m_connectedPeers.push_back(node);
  return p;
}

Peer* LiveNotifyNode::linkAnnounced(uint64_t cid, const qz_sock_addr& addr, uint8_t kind, uint32_t remoteCode) {
  Peer* p = addLink(cid, addr, kind, remoteCode);
  if (p != nullptr) {
    // Creation is announced before connection, the same order link_notify_nodes uses.
    task.engine.onCreate(p);
    task.engine.onConnect(p);
  }
  return p;
}

std::pair<Peer*, Peer*> link_notify_nodes(LiveNotifyNode& a, const qz_sock_addr& aAddr, LiveNotifyNode& b,
                                          const qz_sock_addr& bAddr) {
  Peer* bAtA = a.addLink(b.connectId, bAddr, Peer::kKindCommon, 0);
  Peer* aAtB = b.addLink(a.connectId, aAddr, Peer::kKindCommon, 0);
  // Each code is known only once its Peer exists, so both links are made with 0 and crossed
  // afterwards. The engines are told last, when each record already holds the code the other side
  // expects.
  bAtA->remoteCertifyCode = aAtB->ownCertifyCode;
  aAtB->remoteCertifyCode = bAtA->ownCertifyCode;
  for (auto side : {std::make_pair(&a, bAtA), std::make_pair(&b, aAtB)}) {
    side.first->task.engine.onCreate(side.second);
    side.first->task.engine.onConnect(side.second);
  }
  return {bAtA, aAtB};
}

}  // namespace qztest
