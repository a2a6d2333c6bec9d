/*
 * Runs a live transfer node on real transport with recording fakes around it, and builds and reads
 * the raw datagrams the tests exchange with it. download and subscribe each make a segment object,
 * pad the peer list and return the tag of what was started, or 0. The piece and sync builders lay
 * out a body and leave the 48-byte header to ptt_datagram; deliver_piece hands the result straight
 * to the client. drain_seen works the other way, unmasking what a socket received and sorting the
 * fields by header layout.
 */
#include "tests/live/support/live_ptp_node.h"

#include <cstdio>
#include <cstring>

#include "engine/object_value.h"
#include "p2p/p2p_msg_header.h"
#include "p2p/ptp_defs.h"
#include "tests/p2p/support/drain_datagrams.h"
#include "p2p/storage_object.h"

namespace qztest {

namespace {

const unsigned char kChanHash[20] = {0x1C, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA,
                                     0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01, 0x02, 0x03, 0x04, 0x05};

}  // namespace

// ---- the fakes ----

uint32_t FakeLiveDownEngine::SubscribeBk(uint32_t tsIdx, uint32_t, uint32_t, uint32_t, Peer**) {
  subscribed.push_back(tsIdx);
  // The answer is 0 for every call, the value that stands for nothing started.
  return 0;
}

StorageObject* FakeLiveDownEngine::createPushTs(uint32_t tsIdx, uint8_t resType) {
  // Noted before the refusal check, so refused pushes are counted as well.
  pushes.push_back(tsIdx);
  if (refusePush) return nullptr;
  StorageObject* obj = LivePtpNode::segmentObject(tsIdx, pushDuration);
  // Replaces whatever resource type segmentObject gave, so the object matches the push that was
  // asked for.
  if (obj != nullptr) obj->resType = resType;
  return obj;
}

void RecordingReady::notify_client_ready(uint32_t tsIdx, uint8_t type, uint64_t cid) {
  std::lock_guard<std::mutex> hold(mu_);
  notices_.push_back({tsIdx, type, cid});
}

std::vector<RecordingReady::Notice> RecordingReady::notices() const {
  std::lock_guard<std::mutex> hold(mu_);
  return notices_;
}

// ---- the node ----

LivePtpNode::LivePtpNode(uint64_t id, uint32_t chanId) : NodeParts(id), task(kChanHash, chanId, id) {
  task.comm = &comm;
  task.storage = &storage;
  task.m_taskType = 1;
  task.m_solutionType = 3;
  std::snprintf(task.m_shortName, sizeof task.m_shortName, "live-%llx", static_cast<unsigned long long>(id & 0xFFFF));
  trans.client.setClientReady(&ready);
}

LivePtpNode::~LivePtpNode() { stop(); }

bool LivePtpNode::open(uint16_t basePort, uint16_t range) {
  return openParts(task, trans, basePort, range, dispatch_requests, &trans);
}

StorageObject* LivePtpNode::segmentObject(uint32_t tsIdx, uint32_t duration) {
  return NodeParts::segmentObject(kChanHash, tsIdx, duration);
}

uint32_t LivePtpNode::download(uint32_t tsIdx, const std::vector<Peer*>& peers, uint8_t type, uint32_t duration) {
  StorageObject* obj = segmentObject(tsIdx, duration);
  if (obj == nullptr) return 0;
  std::vector<Peer*> list(peers);
  // The client gets a bare pointer without a length, so the array is brought to a fixed
  // kCommonSlots + 1 entries: null after the given peers, and cut if more were passed.
  list.resize(DownloadTask::kCommonSlots + 1, nullptr);
  uint32_t before = client().taskCount();
  // A nonzero answer alone isn't taken as success: the task count must also have changed.
  // Otherwise the object is dropped and the caller sees 0.
  if (trans.startDownloadFile(obj, list.data(), 0, 4, type) == 0 || client().taskCount() == before) {
    free_storage_object(obj, obj->hashV, kStorageOwnerCreator, true);
    return 0;
  }
  return client().tasks().front()->downTag;
}

uint32_t LivePtpNode::subscribe(uint32_t tsIdx, const std::vector<Peer*>& peers, uint8_t type, uint8_t level,
                                uint32_t duration) {
  StorageObject* obj = segmentObject(tsIdx, duration);
  if (obj == nullptr) return 0;
  std::vector<Peer*> list(peers);
  list.resize(DownloadTask::kCommonSlots + 1, nullptr);
  // Uses a fresh tag from the transfer part; a returned 0 means the client refused, which also
  // decides how the object is released below.
  uint32_t tag = client().startSubscribeBk(tsIdx, trans.incAndGetTag(), level, 0, type, list.data(), obj);
  // The client holds its own lock; a refused object is ours to drop.
  free_storage_object(obj, obj->hashV, kStorageOwnerCreator, tag == 0);
  return tag;
}

// ---- datagrams ----

uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  // The bytes are widened to unsigned before shifting, so a top byte of 0x80 or more can't run
  // into a sign bit. at() throws on a datagram that is too short instead of reading past it.
  return (uint32_t(b.at(at)) << 24) | (uint32_t(b.at(at + 1)) << 16) | (uint32_t(b.at(at + 2)) << 8) | b.at(at + 3);
}
uint16_t be16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>((uint32_t(b.at(at)) << 8) | b.at(at + 1));
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  // The shifts are 24, 16, 8 and 0, so 0x12345678 is written as 12 34 56 78.
  for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b.at(at) = static_cast<uint8_t>(v >> 8);
  b.at(at + 1) = static_cast<uint8_t>(v);
}
void put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  put32(b, at, static_cast<uint32_t>(v >> 32));
  put32(b, at + 4, static_cast<uint32_t>(v));
}

std::vector<uint8_t> unmask(const std::vector<uint8_t>& d, size_t headerLen) {
  std::vector<uint8_t> out(d);
  if (out.size() < headerLen) return out;
  uint32_t r = be32(out, 0);
  // The first word is the mask, and its bytes repeat over the header from offset 4: with
  // 0x01020304, byte 4 is XORed with 01, byte 5 with 02, and byte 8 with 01 again. The body is
  // left alone. A zero word changes nothing, which is why ptt_datagram can leave it zero and write
  // its fields in the clear.
  for (size_t k = 4; k < headerLen; ++k) out[k] ^= static_cast<uint8_t>(r >> (24 - 8 * (k % 4)));
  // Zeroing the word marks the header as plain: unmasking the result again leaves it unchanged.
  put32(out, 0, 0);
  return out;
}

std::vector<uint8_t> ptt_datagram(const PttHead& h, const std::vector<uint8_t>& body) {
  // R, protocol id, version, try times, resource type, reserved, code, connect id, cc, play
  // index, TS index, download tag, message sequence, reserved, body length.
  std::vector<uint8_t> b(48 + body.size(), 0);
  put32(b, 4, h.protocol);
  put16(b, 8, 1);
  b[10] = h.tryTimes;
  b[11] = h.resType;
  put16(b, 14, h.code);
  put64(b, 16, h.connectId);
  put32(b, 24, h.cc);
  put32(b, 28, h.playIdx);
  put32(b, 32, h.tsIdx);
  put32(b, 36, h.downTag);
  put32(b, 40, h.msgSeq);
  // The length field has 16 bits, so a body must stay below 65536 bytes for the field to match it.
  put16(b, 46, static_cast<uint32_t>(body.size()));
  std::memcpy(b.data() + 48, body.data(), body.size());
  return b;
}

std::vector<uint8_t> piece_datagram(PttHead h, uint32_t totalLen, uint32_t pieceCount, uint32_t index,
                                    const uint8_t* data, uint32_t dataLen) {
  // Total length, piece count, client time stamp, piece index, a 64-bit id, a CRC; the data.
  std::vector<uint8_t> body(24 + dataLen, 0);
  // Just the total length, piece count and piece index are filled in; bytes 8 to 11 and 16 to 23
  // stay zero.
  put32(body, 0, totalLen);
  put32(body, 4, pieceCount);
  put32(body, 12, index);
  // An empty piece may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (dataLen != 0) std::memcpy(body.data() + 24, data, dataLen);
  return ptt_datagram(h, body);
}

void deliver_piece(CPTPClient& client, uint16_t fromPort, Peer* p, const std::vector<uint8_t>& bytes, uint32_t i,
                   uint32_t tsIdx, uint32_t tag, uint16_t code) {
  // Rounds up, so the last piece holds the remainder. If kPieceData were 1000, 2500 bytes would
  // make 3 pieces and piece 2 would carry 500. The index must be below the count, or the
  // subtraction for the last length can wrap.
  uint32_t count = static_cast<uint32_t>((bytes.size() + ptp::kPieceData - 1) / ptp::kPieceData);
  uint32_t len = i + 1 < count ? ptp::kPieceData : static_cast<uint32_t>(bytes.size() - size_t(i) * ptp::kPieceData);
  PttHead h;
  h.code = code;
  h.connectId = p->connectId;
  // A message to this node carries the code its own record of the peer holds as ownCertifyCode, so
  // that is what a piece from p must show.
  h.cc = p->ownCertifyCode;
  h.tsIdx = tsIdx;
  h.downTag = tag;
  auto d = piece_datagram(h, static_cast<uint32_t>(bytes.size()), count, i, bytes.data() + size_t(i) * ptp::kPieceData,
                          len);
  qz_sock_addr from = loopback_addr(fromPort);
  // Runs the client's handler on the calling thread with no socket involved; only the sender
  // address is made up.
  client.proc_msg_ptp_client(d.data(), static_cast<int>(d.size()), from);
}

std::vector<uint8_t> sync_active_datagram(PttHead h, uint32_t waitPs, uint32_t totalPs, uint8_t rtt, uint8_t times,
                                          uint32_t timestamp, uint32_t taskIdx, uint32_t len) {
  h.code = 0x6006;
  h.protocol = 0x72fe72d5;
  std::vector<uint8_t> body(18, 0);
  put32(body, 0, waitPs);
  put32(body, 4, totalPs);
  body[8] = rtt;
  body[9] = times;
  put32(body, 10, timestamp);
  put32(body, 14, taskIdx);
  // len is the size of the whole datagram, header included. 66 keeps exactly the 18 bytes of
  // fields, 100 pads the body to 52, and less than 66 cuts fields off. The test against 48 keeps
  // the unsigned subtraction from wrapping.
  body.resize(len > 48 ? len - 48 : 0);
  return ptt_datagram(h, body);
}

std::vector<uint8_t> sync_ack_datagram(PttHead h, uint32_t result, uint32_t clientTag, uint32_t timestamp) {
  // The header is a copy, so code and protocol are set here whatever the caller put in them.
  h.code = 0x6007;
  h.protocol = 0x7b73218c;
  std::vector<uint8_t> body(12, 0);
  put32(body, 0, result);
  put32(body, 4, clientTag);
  put32(body, 8, timestamp);
  return ptt_datagram(h, body);
}

std::vector<Seen> drain_seen(LoopbackUdp& sock) {
  std::vector<Seen> out;
  for (const std::vector<uint8_t>& d : drain_datagrams(sock)) {
    Seen s;
    // The protocol word is itself masked, so the header is unmasked before the comparison. This
    // longer layout is tried first because it has a 32-bit type at 12 and the play index at 36,
    // where the 48-byte one has a 16-bit type at 14 and the play index at 28. Segment index, tag
    // and try count keep their defaults here.
    if (d.size() >= 52 && be32(unmask(d, 52), 4) == 0x7d055ffd) {
      s.d = unmask(d, 52);
      s.protocol = 0x7d055ffd;
      s.type = be32(s.d, 12);
      s.connectId = (uint64_t(be32(s.d, 16)) << 32) | be32(s.d, 20);
      s.cc = be32(s.d, 24);
      s.seq = be32(s.d, 28);
      s.playIdx = be32(s.d, 36);
    } else if (d.size() >= 48) {
      s.d = unmask(d, 48);
      s.protocol = be32(s.d, 4);
      s.tryTimes = s.d[10];
      s.type = be16(s.d, 14);
      s.connectId = (uint64_t(be32(s.d, 16)) << 32) | be32(s.d, 20);
      s.cc = be32(s.d, 24);
      s.playIdx = be32(s.d, 28);
      s.tsIdx = be32(s.d, 32);
      s.downTag = be32(s.d, 36);
      s.seq = be32(s.d, 40);
    } else {
      // Anything shorter than 48 bytes has no full header and is left out of the result.
      continue;
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace qztest
