/*
 * Joins the VOD transfer client and server to a test node and starts downloads on it. Both sides
 * consult the same view, so one setting there steers both, while the client's peer choice is
 * answered from the test's list.
 */
#include "tests/vod/support/vod_ptp_node.h"

#include <cstdio>

#include "p2p/storage_object.h"

namespace qztest {

namespace {

const unsigned char kVodHash[20] = {0x2D, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99,
                                    0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF1, 0x02, 0x03, 0x04, 0x06};

}  // namespace

// Writes at most 7 peers and then a null end mark, so out needs 8 places. Each call is counted,
// even with an empty list.
int FakeSelectEngine::selectPeer(uint32_t, uint32_t, unsigned char*, Peer** out, unsigned int*, uint32_t&, uint32_t) {
  ++calls;
  int n = 0;
  for (Peer* p : peers) {
    if (n >= 7) break;
    out[n++] = p;
  }
  out[n] = nullptr;
  return n;
}

VodPtpNode::VodPtpNode(uint64_t id, uint32_t chanId) : NodeParts(id), task(kVodHash, chanId, id) {
  task.comm = &comm;
  task.storage = &storage;
  task.m_taskType = 2;
  task.m_solutionType = 1;  // a file item: its blocks are no TS
  task.m_downloadKind = 2;
  // Only the low 16 bits enter the name: id 0x12345 gives "vod-2345".
  std::snprintf(task.m_shortName, sizeof task.m_shortName, "vod-%llx", static_cast<unsigned long long>(id & 0xFFFF));
  trans.client.setPeerTask(&view);
  trans.server.setPeerTask(&view);
}

VodPtpNode::~VodPtpNode() { stop(); }

bool VodPtpNode::open(uint16_t basePort, uint16_t range) {
  return openParts(task, trans, basePort, range, dispatch_requests, &trans);
}

StorageObject* VodPtpNode::blockObject(uint32_t block, uint32_t duration) {
  return NodeParts::segmentObject(kVodHash, block, duration);
}

uint32_t VodPtpNode::download(uint32_t block, const std::vector<Peer*>& peers, uint32_t duration) {
  StorageObject* obj = blockObject(block, duration);
  if (obj == nullptr) return 0;
  std::vector<Peer*> list(peers);
  // Fills the unused places with nulls; a longer list is cut to this length.
  list.resize(DownloadTask::kCommonSlots + 1, nullptr);
  const uint32_t before = client().taskCount();
  if (trans.startDownloadFile(obj, list.data(), 0, 4, 2) == 0 || client().taskCount() == before) {
    // Without a new task the object still belongs to this method and is freed here. An unchanged
    // task count is treated as failure even if the start call returned non-zero.
    free_storage_object(obj, obj->hashV, kStorageOwnerCreator, true);
    return 0;
  }
  // Relies on the client keeping its newest task at the front.
  return client().tasks().front()->downTag;
}

}  // namespace qztest
