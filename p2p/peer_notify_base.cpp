/*
 * Sends Have and HaveAck messages and passes resource notices to the download engine. Both sends
 * borrow the task's buffer, draw a sequence number, craft the message and hand it to sendOnce,
 * which picks the address and socket. The task and the engine are borrowed pointers, and each path
 * tolerates their absence.
 */
#include "p2p/peer_notify_base.h"

#include "engine/i_chan_task.h"
#include "engine/i_comm_base.h"
#include "engine/i_down_engine.h"
#include "p2p/p2p_engine_base.h"
#include "p2p/p2p_msg_header.h"
#include "p2p/peer.h"
#include "p2p/peer_links.h"
#include "p2p/res_message.h"

CPeerNotifyBase::~CPeerNotifyBase() {
  m_task = nullptr;
  m_engine = nullptr;
  m_stopped = 1;
}

void CPeerNotifyBase::onPeerHave(Peer* peer) {
  if (m_engine != nullptr) m_engine->onPeerHave(peer);
}

void CPeerNotifyBase::notify_res_ready(uint32_t source, uint32_t resType, uint32_t segment, const uint8_t* resHash,
                                       const uint8_t* data, uint32_t length, void* parsed) {
  IDownEngine* down = m_task != nullptr ? m_task->getDownEngine() : nullptr;
  if (down == nullptr) return;
  // The notice lives on the stack and carries the hash and data as plain pointers, so they must
  // stay valid for the whole call.
  ResMessage msg{0, resType, source, segment, m_task->m_chanHash, resHash, data, length, parsed};
  down->notify_res_ready(msg);
}

// Numbers come from the connection manager when the engine has one, else from the peer's own
// counter. A number drawn is spent even if the send then fails.
uint32_t CPeerNotifyBase::nextSeq(Peer* peer) {
  IPeerLinks* links = m_engine != nullptr ? m_engine->peerLinks() : nullptr;
  return links != nullptr ? links->getMessageReqInf(peer->connectId, peer) : peer->nextMsgSeq();
}

bool CPeerNotifyBase::sendOnce(Peer* peer, const unsigned char* msg, uint32_t len, uint32_t type, bool qel) {
  ICommBase* comm = m_task != nullptr ? m_task->getCommCtrl() : nullptr;
  // A craft that found no room gives length 0, which ends here as a plain false.
  if (comm == nullptr || msg == nullptr || len == 0) return false;
  // The address in use: element 0 of a valid record, nothing for an invalid one.
  qz_sock_addr* to = peer->find_valid_addrs();
  if (to == nullptr || peer->addrCount == 0) return false;
  // Only a return equal to the full length counts as sent.
  return comm->sendmsg_to(msg, static_cast<int>(len), &to[0], CP2PMsgHeader::PROTOCOL_ID, type, qel, false) ==
         static_cast<int>(len);
}

bool CPeerNotifyBase::sendHaveMessage(Peer* peer, int resType, int segment, const uint8_t* resHash, uint32_t streamId) {
  uint32_t cap = 0;
  unsigned char* buf = m_task != nullptr ? m_task->getMsgSendBuf(cap) : nullptr;
  // A missing task leaves `buf` null, so this test stops before `m_task` is used. It also runs
  // before nextSeq, which reads the peer and would use up a number.
  if (buf == nullptr || peer == nullptr || resHash == nullptr || m_task->getCommCtrl() == nullptr) return false;
  uint32_t len = CP2PMsgHeader::MsgHave::craft(buf, cap, m_task->getConnectId(), peer->remoteCertifyCode, nextSeq(peer),
                                               static_cast<uint32_t>(resType), static_cast<uint32_t>(segment), resHash,
                                               m_task->m_chanHash, streamId, peer->playIndex);
  return sendOnce(peer, buf, len, CP2PMsgHeader::MsgHave::TYPE, false);
}

bool CPeerNotifyBase::sendHaveResponse(Peer* peer, uint32_t segment, const uint8_t* resHash, uint32_t timestamp) {
  uint32_t cap = 0;
  unsigned char* buf = m_task != nullptr ? m_task->getMsgSendBuf(cap) : nullptr;
  if (buf == nullptr || peer == nullptr || resHash == nullptr || m_task->getCommCtrl() == nullptr) return false;
  uint32_t len = CP2PMsgHeader::HaveAck::craft(buf, cap, m_task->getConnectId(), peer->remoteCertifyCode, nextSeq(peer),
                                               segment, resHash, peer->playIndex, timestamp);
  // The last argument picks the socket by the peer's kind, where a Have passes false for every
  // peer.
  return sendOnce(peer, buf, len, CP2PMsgHeader::HaveAck::TYPE, peer->kind == Peer::kKindServer);
}
