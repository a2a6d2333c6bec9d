#include "tests/vod/support/vod_notify_node.h"

#include <algorithm>

#include "p2p/p2p_msg_header.h"
#include "tests/p2p/support/drain_datagrams.h"

namespace qztest {

namespace {

using Msg = CP2PMsgHeader;

const unsigned char kNotifyHash[20] = {0x3E, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9,
                                       0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F, 0x10, 0x21, 0x32, 0x43};

// Cuts the buffer to the n bytes written. An n below the header length, 0 included, skips the
// unmasking, which would otherwise work on header bytes that are not there.
std::vector<uint8_t> unmasked(std::vector<uint8_t> d, uint32_t n) {
  d.resize(n);
  if (n >= Msg::HEADER_LEN) Msg::cleanOrd(d.data(), n);
  return d;
}

}  // namespace

uint32_t RecordingNotifyParts::downloadingBlocks(uint32_t* nums, uint8_t max) {
  // With 5 blocks running and max 3, three are written and 3 is returned. A null nums gets the
  // count alone.
  uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(running.size()), max);
  for (uint32_t i = 0; i < n && nums != nullptr; ++i) nums[i] = running[i];
  return n;
}

// Keeps the order of the blocks asked for, duplicates included, so out needs room for up to n
// entries. Asked for 4, 7, 9 with 7 and 9 available, it writes 7, 9 and returns 2. The load limit
// is ignored here.
uint32_t RecordingNotifyParts::QueryAndLoadReadys(const uint32_t* blocks, uint32_t n, uint32_t, uint32_t* out) {
  ++storageQueries;
  uint32_t k = 0;
  for (uint32_t i = 0; i < n; ++i)
    if (available.count(blocks[i]) != 0) out[k++] = blocks[i];
  return k;
}

VodNotifyNode::VodNotifyNode(uint64_t id) : NodeParts(id), task(kNotifyHash, 11, id) {
  task.comm = &comm;
  task.storage = &storage;
  task.m_taskType = 2;
  task.m_playing = 1;
  parts.links = &links;
  notify.setParts(&parts);
}

// Stops the notify while the task, the parts and the reactor it was given still exist.
VodNotifyNode::~VodNotifyNode() { notify.stop_work(); }

bool VodNotifyNode::open(uint16_t basePort, uint16_t range) {
  if (!openBase(task, basePort, range)) return false;
  if (notify.initialize_base(&reactor, &task, nullptr) != 0) return false;
  notify.start_work();
  return true;
}

Peer* VodNotifyNode::link(uint64_t cid, const qz_sock_addr& addr, uint8_t kind, uint32_t cc) {
  Peer* p = links.add(cid, addr, kind);
  p->ownCertifyCode = cc;
  // The XOR constant is not zero, so the two codes differ for every cc and a mix-up of the two
  // sides shows.
  p->remoteCertifyCode = cc ^ 0x5A5A5A5A;
  // Comes after the codes are set, so the notify first meets the peer with both in place.
  notify.onConnect(p);
  return p;
}

// Taking d by value gives the notify a buffer of its own to work on. The sender is the same
// loopback address every time, whatever address the peer was linked with.
void VodNotifyNode::deliver(std::vector<uint8_t> d) {
  qz_sock_addr from{2, 9, 0x7F000001};
  notify.proc_msg(d.data(), static_cast<int>(d.size()), from);
}

std::vector<uint8_t> VodNotifyNode::query(uint64_t cid, uint32_t cc, uint32_t seq, uint32_t playTs,
                                          const std::vector<uint32_t>& blocks) const {
  std::vector<uint8_t> d(2048);
  uint32_t n = Msg::QueryBkList::craft(d.data(), static_cast<uint32_t>(d.size()), cid, cc, seq, kNotifyHash, playTs,
                                       blocks.data(), static_cast<uint32_t>(blocks.size()), 0);
  return unmasked(d, n);
}

std::vector<uint8_t> VodNotifyNode::answer(uint64_t cid, uint32_t cc, const std::vector<uint32_t>& blocks,
                                           uint8_t playState) const {
  std::vector<uint8_t> d(2048);
  uint32_t n = Msg::QueryBkListRsp::craft(d.data(), static_cast<uint32_t>(d.size()), cid, cc, 3, kNotifyHash, 0,
                                          blocks.data(), static_cast<uint32_t>(blocks.size()), 0, playState, 77);
  return unmasked(d, n);
}

std::vector<uint8_t> VodNotifyNode::have(uint64_t cid, uint32_t cc, uint32_t block) const {
  std::vector<uint8_t> d(2048);
  unsigned char resHash[20] = {0x44};
  uint32_t n = Msg::MsgHave::craft(d.data(), static_cast<uint32_t>(d.size()), cid, cc, 4, 2, block, resHash,
                                   kNotifyHash, 0, 0);
  return unmasked(d, n);
}

std::vector<uint32_t> received_types(LoopbackUdp& sock, std::vector<std::vector<uint8_t>>* all) {
  std::vector<uint32_t> types;
  for (auto& d : drain_datagrams(sock)) {
    // Checked before unmasking, which needs a full header. A short datagram enters neither list,
    // so a type and its datagram share an index when all starts out empty.
    if (d.size() < Msg::HEADER_LEN) continue;
    Msg::cleanOrd(d.data(), static_cast<uint32_t>(d.size()));
    types.push_back(Msg::parse_msgType(d.data()));
    if (all != nullptr) all->push_back(d);
  }
  return types;
}

}  // namespace qztest
