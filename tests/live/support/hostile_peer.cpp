/*
 * Two UDP sockets bound on one address play a peer: one carries the normal exchange and is read,
 * the other sends the address moves. Call open first and then link, because each send goes to the
 * address and carries the code that link stores. One mutex covers crafting and sending, since the
 * test thread and the reader thread both send and share the sequence number. The reader sorts what
 * arrives into pieces, which it counts, and requests, which it answers while poisoning is on.
 */
#include "tests/live/support/hostile_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "p2p/p2p_msg_header.h"
#include "p2p/ptp_defs.h"
#include "p2p/ptt_message.h"
#include "runtime/byte_order.h"
#include "tests/live/support/live_notify_node.h"
#include "tests/p2p/support/ptp_hand.h"

namespace qztest {

namespace {

using Msg = CP2PMsgHeader;

// The zeroed address has port 0, so the kernel picks a free port and getsockname reads back which
// one; the caller gets it in host order. On failure the result is -1, no descriptor stays open and
// port is left as it was.
int bound_socket(uint32_t ip, uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ip);
  socklen_t n = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

// The reader uses fd_, so it is joined before the sockets close. The joinable test covers an
// object whose open failed or was never called.
HostilePeer::~HostilePeer() {
  stop_ = true;
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) close(fd_);
  if (forgeFd_ >= 0) close(forgeFd_);
}

// When just one socket could be bound, it stays open until the destructor closes it. The thread
// starts last, because readLoop polls fd_ without a lock.
bool HostilePeer::open(uint32_t ip) {
  fd_ = bound_socket(ip, port_);
  forgeFd_ = bound_socket(ip, forgePort_);
  if (fd_ < 0 || forgeFd_ < 0) return false;
  reader_ = std::thread([this] { readLoop(); });
  return true;
}

// The values change together under the mutex, so an answer the reader builds at that moment uses
// the old link or the new one, never a mix.
void HostilePeer::link(const qz_sock_addr& victim, uint32_t carry, uint32_t expect) {
  std::lock_guard<std::mutex> g(mu_);
  victim_ = victim;
  carry_ = carry;
  expect_ = expect;
}

// Callers hold mu_, because victim_ is read here. Its address and port are in host order and are
// swapped for the socket call.
void HostilePeer::sendFrom(int fd, const uint8_t* data, size_t len) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(victim_.ip);
  to.sin_port = htons(victim_.port);
  sendto(fd, data, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void HostilePeer::sendIndex(uint32_t ts, const std::string& text, uint32_t stream, uint32_t srvTimestamp) {
  std::lock_guard<std::mutex> g(mu_);
  // The first four bytes are the key word, left at zero, so the text is appended as it is.
  std::vector<uint8_t> payload(4, 0);
  payload.insert(payload.end(), text.begin(), text.end());
  uint8_t buf[2048];
  const uint32_t ready[1] = {ts};
  const uint32_t n = Msg::MsgHaveContent::craft(buf, sizeof buf, cid_, carry_, ++seq_, 1, ts, notify_chan_hash(),
                                                payload.data(), uint32_t(payload.size()), ready, 1, stream,
                                                srvTimestamp, 0, 0, 0);
  // A craft result of 0 means there is nothing to send, yet the sequence number has moved on.
  if (n != 0) sendFrom(fd_, buf, n);
}

// The messages carry the link's own code and connect id but leave from the other socket. One lock
// spans them all, so no answer of the reader takes a sequence number in between.
void HostilePeer::forgeAddressMoves(const uint8_t* chanHash) {
  std::lock_guard<std::mutex> g(mu_);
  uint8_t buf[512];
  // Address and port are zero, so the messages name no new address themselves; only the datagram's
  // source differs from the link.
  const qz_sock_addr none{2, 0, 0};
  uint32_t n = Msg::MsgChangeIP::craft(buf, sizeof buf, cid_, carry_, ++seq_, none, none, 0);
  if (n != 0) sendFrom(forgeFd_, buf, n);
  n = Msg::MsgKeepAlive::craft(buf, sizeof buf, cid_, carry_, ++seq_, 0, 0, 0, nullptr, 0, 0, 5, 1, 0, 0);
  if (n != 0) sendFrom(forgeFd_, buf, n);
  n = Msg::CMsgPeerActive::craft(Msg::CMsgPeerActive::TYPE_REQ, buf, sizeof buf, cid_, carry_, ++seq_, 0, 0, 5, 1, 0,
                                 0, 0, 0, 255);
  if (n != 0) sendFrom(forgeFd_, buf, n);
  n = Msg::MsgConnect::craft(buf, sizeof buf, cid_, carry_, ++seq_, chanHash, "hostile", 7, none, 0);
  if (n != 0) sendFrom(forgeFd_, buf, n);
}

// The request leaves from fd_, so pieces sent back to its source reach the reader, which counts
// them in piecesReceived.
void HostilePeer::requestSegment(uint32_t ts, const uint8_t* resHash, uint32_t downTag) {
  std::lock_guard<std::mutex> g(mu_);
  uint8_t buf[512];
  const uint32_t n = Msg::MsgRequestEx::craft(buf, sizeof buf, cid_, carry_, ++seq_, 2, resHash, ts, downTag, 20000,
                                              1, 500, 0, 100, 0, 0);
  if (n != 0) sendFrom(fd_, buf, n);
}

// A count of 0 turns the answers off. Tags already answered stay remembered, so turning it on
// again does not answer them a second time.
void HostilePeer::poison(uint32_t ts, uint32_t count) {
  poisonCount_ = count;
  poisonTs_ = ts;
}

void HostilePeer::readLoop() {
  std::vector<uint8_t> d(65536);
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The 20 ms limit bounds how long a raised stop_ can go unseen while nothing arrives.
    if (poll(&p, 1, 20) <= 0) continue;
    const ssize_t got = recv(fd_, d.data(), d.size(), 0);
    if (got < 48) continue;
    const uint32_t len = uint32_t(got);
    // Pieces and peer-control datagrams both come masked: the unmasked protocol id tells.
    std::vector<uint8_t> ptt(d.begin(), d.begin() + len);
    PttMessage::cleanOrd(ptt.data(), len);
    if (PttMessage::getProtocol(ptt.data()) == PttMessage::SERVER_ID) {
      ++pieces_;
      continue;
    }
    if (len < Msg::HEADER_LEN) continue;
    // This is a fresh copy of the datagram, because cleanOrd has already changed the first one in
    // place.
    std::vector<uint8_t> ctrl(d.begin(), d.begin() + len);
    Msg::cleanOrd(ctrl.data(), len);
    if (qz::load_be32(ctrl.data() + 4) != Msg::PROTOCOL_ID) continue;
    const uint32_t type = Msg::parse_msgType(ctrl.data());
    uint32_t ts = 0, tag = 0;
    if (type == Msg::MsgRequestEx::TYPE) {
      Msg::MsgRequestEx::Fields f;
      if (!Msg::MsgRequestEx::parse(ctrl.data(), len, f)) continue;
      ts = f.tsIdx;
      tag = f.downTag;
    } else if (type == Msg::MsgRequest::TYPE) {
      Msg::MsgRequest::Fields f;
      if (!Msg::MsgRequest::parse(ctrl.data(), len, f)) continue;
      ts = f.tsIdx;
      tag = f.downTag;
    } else {
      continue;
    }
    const uint32_t count = poisonCount_.load();
    // Segment 0 is never answered, so the initial value of poisonTs_ matches no request.
    if (ts == 0 || ts != poisonTs_.load() || count == 0) continue;
    std::lock_guard<std::mutex> g(mu_);
    if (std::find(answeredTags_.begin(), answeredTags_.end(), tag) != answeredTags_.end()) continue;
    answeredTags_.push_back(tag);
    // The stated total fits the count: with 3 pieces of 1,328 bytes it is 3,984, though piece 0 is
    // the only one sent.
    PieceFields s{cid_, carry_, ts, tag, 0, count, count * ptp::kPieceData, ptp::kPieceData};
    s.fill = 0x47;  // sync bytes where a TS packet would have them, and everywhere else
    const std::vector<uint8_t> piece = craft_piece(s);
    sendFrom(fd_, piece.data(), piece.size());
    ++answered_;
  }
}

}  // namespace qztest
