// One engine side of a piece transfer for tests and benchmarks: its own reactor thread,
// channel transport, storage, a transfer coordinator with the test client kind and the base
// server, and a table of linked peers standing in for the connection manager. Two nodes
// are linked by giving each a Peer record of the other with matching certify codes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/i_chan_task.h"
#include "p2p/chan_comm.h"
#include "p2p/peer.h"
#include "p2p/peer_links.h"
#include "p2p/peer_trans_base.h"
#include "p2p/ptp_server.h"
#include "p2p/storage_base.h"
#include "runtime/critical_section.h"
#include "runtime/select_reactor.h"
#include "tests/p2p/support/fake_chan_task.h"
#include "tests/p2p/support/test_ptp_client.h"

namespace qztest {

// Linked peers by connect id, owned here.
class TestLinks : public IPeerLinks {
 public:
  Peer* add(uint64_t connectId, const qz_sock_addr& addr, uint8_t kind);
  // Deletes the record (handles to it read null afterwards).
  void remove(uint64_t connectId);
  Peer* getPeerInf(uint64_t connectId) override;
  Peer* getPeerInfEx(uint64_t connectId, const qz_sock_addr* from) override;
  uint32_t getMessageReqInf(uint64_t, Peer* peer) override { return peer->nextMsgSeq(); }
  uint16_t getCommPeerNums() override;
  void onFreshPeerInf(uint64_t) override { ++fresh; }
  void setShareRate(uint32_t rate) override { shareRate = rate; }

  uint32_t fresh = 0;
  uint32_t shareRate = 0;
  std::vector<std::unique_ptr<Peer>> peers;
};

// Storage that keeps what it is given for the length of a test.
class TestStorage : public StorageBase {
 public:
  void setObject_ttl(StorageObject* obj) override;
};

class TestPeerTrans : public CPeerTransBase {
 public:
  CPTPClient* getClient() override { return &client; }
  CPTPServer* getServer() override { return &server; }
  void addrNotify(ChannelGroupNode*) override {}
  using CPeerTransBase::setPeerLinks;

  TestPTPClient client;
  CPTPServer server;
};

// The fake channel task with a transport, a storage and a send buffer.
class TestChanTask : public FakeChanTask {
 public:
  TestChanTask(const unsigned char* hash, uint32_t chanId, uint64_t connectId);

  ICommBase* getCommCtrl() override { return comm; }
  IResStorage* getStorageCtrl() override { return storage; }
  IDownEngine* getDownEngine() override { return downEngine; }
  // Records the result, then drops the test's own lock on the object.
  void notifyRecvResult(StorageObject* obj, uint32_t failed, uint32_t tag, uint32_t a, uint32_t b) override;
  unsigned char* getMsgSendBuf(uint32_t& size) override {
    size = sizeof sendBuf;
    return sendBuf;
  }
  void onUpdateResShare(uint32_t sends) override { shareUpdates = sends; }

  ICommBase* comm = nullptr;
  IResStorage* storage = nullptr;
  IDownEngine* downEngine = nullptr;
  uint32_t shareUpdates = 0;
  unsigned char sendBuf[2048];
};

// What every test node of a channel's transfer side has: its reactor with a loop thread,
// its transport, storage and table of linked peers. The node kinds add the channel task and
// the transfer part and open them with openParts.
class NodeParts {
 public:
  explicit NodeParts(uint64_t id) : connectId(id) {}
  NodeParts(const NodeParts&) = delete;
  NodeParts& operator=(const NodeParts&) = delete;

  // Nodes of one process that stand for the channels of one engine share its lock (each
  // reactor pass holds it, as the engine's main thread does); call before open.
  void shareEngineLock(critical_section* engineLock) { engineLock_ = engineLock; }
  // Reactor, transport (a port drawn from [basePort, basePort + range)) and storage only; the
  // node kind attaches its parts. False on failure.
  bool openBase(TestChanTask& task, uint16_t basePort, uint16_t range);
  // Ends the loop thread (the node falls silent; its parts stay open).
  void endLoop();
  // Reactor, transport (a port drawn from [basePort, basePort + range)) whose peer-control
  // datagrams go to `onPeerCtrl`, storage and the transfer part, started. False on failure.
  bool openParts(TestChanTask& task, CPeerTransBase& trans, uint16_t basePort, uint16_t range,
                 comm_msg_fn onPeerCtrl, void* context);
  // Without reactor or sockets: the transfer part only, sends failing quietly (fuzz targets).
  void openPartsDetached(TestChanTask& task, CPeerTransBase& trans);
  // Runs the reactor on its own thread until stop().
  void run();
  // Ends the loop, stops the transfer part, closes the transport: the node falls silent.
  void stopParts(CPeerTransBase& trans);
  // Runs f on the caller's thread under the reactor's lock.
  void locked(const std::function<void()>& f);
  uint16_t port() { return comm.get_socket_port(); }

  // A segment object (resource type 2) of the channel, holding one creator lock.
  static StorageObject* segmentObject(const unsigned char* chanHash, uint32_t tsIdx, uint32_t duration);
  // Stores a segment under its index; call under the lock or before run.
  void putSegmentOf(const unsigned char* chanHash, uint32_t tsIdx, const std::vector<uint8_t>& bytes,
                    uint32_t duration);

  uint64_t connectId;
  critical_section lock;
  qz_select_reactor reactor;
  CChanComm comm;
  TestStorage storage;
  TestLinks links;

 private:
  critical_section* engineLock_ = nullptr;
  std::thread loop_;
  bool running_ = false;
  bool open_ = false;
  bool base_ = false;
};

// The request messages of a P2P engine's dispatch (4040..4049 to the transfer part in
// `context`), for nodes without a notify part.
int dispatch_requests(unsigned char* data, int length, qz_sock_addr& from, void* context);

class PtpNode : public NodeParts {
 public:
  explicit PtpNode(uint64_t connectId, uint32_t chanId = 7);
  ~PtpNode();

  // Reactor, transport, storage and coordinator; the request datagrams go to the
  // coordinator. False on failure.
  bool open(uint16_t basePort, uint16_t range);
  // Without reactor or sockets: the coordinator, client and server only, sends failing
  // quietly (the fuzz targets).
  void openDetached() { openPartsDetached(task, trans); }
  void stop() { stopParts(trans); }

  // Stores a segment (resource type 2) under its index; call under the lock or before run.
  void putSegment(uint32_t tsIdx, const std::vector<uint8_t>& bytes, uint32_t duration = 600) {
    putSegmentOf(task.m_chanHash, tsIdx, bytes, duration);
  }
  // Starts a download of the segment from the given linked peers (under the lock); the tag, 0 on failure.
  uint32_t download(uint32_t tsIdx, const std::vector<Peer*>& from, uint32_t multiplier = 4, uint32_t duration = 600);

  TestChanTask task;
  TestPeerTrans trans;
};

// Gives each node a record of the other at the given address (host order), codes
// matching; returns a's record of b and b's record of a.
std::pair<Peer*, Peer*> link_nodes(NodeParts& a, const qz_sock_addr& aAddr, NodeParts& b, const qz_sock_addr& bAddr,
                                   uint8_t bKindAtA = Peer::kKindCommon);

// n bytes of a fixed pseudo-random sequence.
std::vector<uint8_t> test_pattern(size_t n, uint32_t seed);
inline std::string as_text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// A base port for this process's transports, clear of other test processes.
uint16_t test_base_port(int slot);

}  // namespace qztest
