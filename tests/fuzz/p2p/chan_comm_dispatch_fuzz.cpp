// The transport's handling of one received datagram: drop, unmask by family,
// route by protocol id; the handlers then run the readers of their protocol.
#include <cstdint>
#include <cstring>
#include <memory>

#include "p2p/chan_comm.h"
#include "p2p/p2p_msg_header.h"
#include "p2p/ptt_message.h"
#include "p2p/tracker_msg_head.h"

namespace {

// Plays each input as one received datagram into a single transport that is built on the first
// call and kept for the whole process, so any state it gathers carries over between inputs. The
// transport routes the bytes to one of the handlers registered here. Those handlers only parse and
// drop the fields, and report 0 whatever the outcome.
int peer_control(unsigned char* d, int n, qz_sock_addr&, void*) {
  CP2PMsgHeader::Header h;
  // A header that fails to parse stops here. Otherwise both body readers run without a look at the
  // type in h, so each also meets bodies laid out for the other.
  if (!CP2PMsgHeader::parse_header(d, static_cast<uint32_t>(n), h)) return 0;
  CP2PMsgHeader::MsgHaveContent::Fields f;
  CP2PMsgHeader::MsgHaveContent::parse(d, static_cast<uint32_t>(n), f);
  CP2PMsgHeader::MsgKeepAlive::Fields k;
  CP2PMsgHeader::MsgKeepAlive::parse(d, static_cast<uint32_t>(n), k);
  return 0;
}

int piece(unsigned char* d, int n, qz_sock_addr&, void*) {
  PttMessage::PttPieceRsp::Fields f;
  PttMessage::PttPieceRsp::parse(d, static_cast<uint32_t>(n), f);
  PttMessage::PieceRetry::Fields r;
  PttMessage::PieceRetry::parse(d, static_cast<uint32_t>(n), r);
  return 0;
}

int tracker(unsigned char* d, int n, qz_sock_addr&, void*) {
  CTrackerMsgHead::CAnnounceResponse::Fields f;
  CTrackerMsgHead::CAnnounceResponse::parse(d, static_cast<uint32_t>(n), f);
  return 0;
}

CChanComm* transport() {
  static CChanComm* c = [] {
    CChanComm* t = new CChanComm();  // no sockets: only the datagram path is driven
    t->register_handle(kQzPeerCtrlProtocolId, peer_control, nullptr);
    t->register_handle(kQzPttServerProtocolId, piece, nullptr);
    t->register_handle(kQzPttClientProtocolId, piece, nullptr);
    t->register_handle(kQzTrackerProtocolId, tracker, nullptr);
    return t;
  }();
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > CChanComm::kMaxDatagram) return 0;
  // The block is exactly as long as the datagram, so a memory checker can catch a read one byte
  // past its end. An empty input is passed with length 0.
  std::unique_ptr<uint8_t[]> d(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(d.get(), data, size);
  qz_sock_addr from{2, 1, 0x7F000001};
  transport()->handle_datagram(d.get(), static_cast<int>(size), from);
  return 0;
}
