/*
 * Receives and sends a channel's UDP datagrams over two sockets and keeps the counts that feed its
 * metrics. On input the reactor calls handle_input, which drains the ready socket through
 * receive_loop; handle_datagram removes the header mask and dispatch looks up the handler for the
 * protocol id. Sends pick one of the sockets and feed the same kind of windowed counters, which
 * metricTimer ages and getChanMetric reads. initialize stores the port range and reactor that
 * reset uses again, so it has to come first.
 */
#include "p2p/chan_comm.h"

#include <cstdio>

#include "engine/chan_metric.h"
#include "p2p/p2p_msg_header.h"
#include "p2p/ptt_message.h"
#include "p2p/tracker_msg_head.h"
#include "runtime/byte_order.h"
#include "runtime/log.h"
#include "runtime/p2p_utils.h"
#include "runtime/qz_array.h"
#include "runtime/select_reactor.h"

namespace {

const char* const kTimerName = "ChanComm";

// Returns 0 on a match and 1 otherwise, so it suits a linear find but gives no order to sort by.
// It reads the element's first word, so protocolId must stay the first field of Entry.
int compare_id(const void* key, const void* element) {
  uint32_t id = *static_cast<const uint32_t*>(key);
  return static_cast<const uint32_t*>(element)[0] == id ? 0 : 1;
}

}  // namespace

// Keeps sum equal to the five completed periods plus the current one. With done {1,2,3,4,5}, cur 6
// and sum 21, the oldest 1 leaves: sum is 20, done {2,3,4,5,6}, cur 0.
void CChanComm::Traffic::close_period() {
  sum = static_cast<int32_t>(static_cast<uint32_t>(sum) - static_cast<uint32_t>(done[0]));
  for (int i = 0; i < 4; ++i) done[i] = done[i + 1];
  done[4] = cur;
  cur = 0;
}

CChanComm::CChanComm() : handlers_(sizeof(Entry), 8, 16) {}

CChanComm::~CChanComm() {
  // A transport dropped after a partial initialize must not leave the reactor
  // holding it.
  if (comm_.get_socket() > 0 || qelFd_ > 0) close();
  // Needed when close() was skipped because no socket is open: handlers can be registered before
  // or without initialize.
  clear_handlers();
}

bool CChanComm::is_request(uint32_t msgId) {
  return msgId == CP2PMsgHeader::MsgRequest::TYPE || msgId == CP2PMsgHeader::MsgRequestEx::TYPE ||
         msgId == PttMessage::CODE_RETRY || msgId == PttMessage::CODE_RETRY_EX;
}

// Stores the descriptor and port only on success, so after a failure both members keep what they
// held before.
int CChanComm::bind_qel() {
  int64_t fd = 0;
  uint16_t port = 0;
  int r = comm_.init_socket(fd, port, kSocketBuffer, 0);
  if (r != 0) {
    // The descriptor may already exist when a later step of the setup fails; no member remembers
    // it, so it is closed here.
    if (fd > 0) qz_sock_close(static_cast<int>(fd));
    return r;
  }
  qelFd_ = fd;
  qelPort_ = port;
  return 0;
}

// The main socket on the port range, a qel socket beside it, both registered for input;
// `who` names the caller in the log lines.
int CChanComm::open_sockets(qz_select_reactor* r, const char* who) {
  // A failure further down returns with the earlier sockets still open and perhaps registered;
  // close(), reset() or the destructor takes them down.
  if (comm_.open_socket(base_, range_, kSocketBuffer, "", 0) != 0) return 1;
  if (bind_qel() != 0) return 2;
  // A null reactor counts as a failed registration, so past this test r can be dereferenced.
  if (!r || r->register_handler(static_cast<long>(comm_.get_socket()), this, 1) < 0) {
    QZ_LOG_LEVEL_FATERR(0, "ChanComm::%s register_handler failure", who);
    return 2;
  }
  if (r->register_handler(static_cast<long>(qelFd_), this, 1) < 0) {
    QZ_LOG_LEVEL_FATERR(0, "ChanComm::%s register_handler(qel) failure", who);
    return 3;
  }
  return 0;
}

int CChanComm::initialize(qz_select_reactor* reactor, uint16_t base_port, uint16_t range) {
  set_reactor(reactor);
  base_ = base_port;
  range_ = range;
  if (int r = open_sockets(reactor, "open")) return r;
  // Here a return of 0 means failure, unlike the calls above. The reactor cannot be null, since
  // open_sockets would have failed first.
  if (reactor->schedule_timer(this, kTimerName, 100) == 0) {
    QZ_LOG_LEVEL_FATERR(0, "ChanComm registor timer!");
    return 4;
  }
  return 0;
}

// Handlers leave the reactor before their descriptors are closed; otherwise it would still watch a
// number that the system may give to another socket.
void CChanComm::close() {
  qz_select_reactor* r = reactor();
  if (r) {
    int code = 0;
    bool failed = false;
    if (comm_.get_socket() > 0) {
      code = r->remove_handler(static_cast<long>(comm_.get_socket()), this);
      failed = code < 0;
    }
    if (qelFd_ > 0 && r->remove_handler(static_cast<long>(qelFd_), this) < 0) {
      failed = true;
      // Replaces the main socket's result in the log line, so -100 there points to the qel socket.
      code = -100;
    }
    r->cancel_timer(this, kTimerName);
    if (failed) {
      ++errors_;
      QZ_LOG_LEVEL_ERR(1, "chanComm,close:%u,%d", errors_, code);
    }
  } else {
    // Without a reactor nothing can be unregistered; that is counted as an error, yet the sockets
    // are still closed below.
    ++errors_;
    QZ_LOG_LEVEL_ERR(1, "chanComm,close:%u,%d", errors_, -99);
  }
  clear_handlers();
  comm_.close_socket();
  if (qelFd_ > 0) qz_sock_close(static_cast<int>(qelFd_));
  qelFd_ = 0;
}

// last_ points into the table's storage, so it must be dropped together with the entries.
void CChanComm::clear_handlers() {
  handlers_.clear(0);
  last_ = nullptr;
}

int CChanComm::handle_timeout(void*) { return 0; }

int CChanComm::handle_input(long fd) {
  if (qelFd_ > 0 && fd == qelFd_)
    qelHandled_ += static_cast<uint32_t>(receive_loop(qelFd_));
  else if (fd == comm_.get_socket())
    receive_loop(comm_.get_socket());
  return 0;
}

int CChanComm::receive_loop(int64_t fd) {
  int handled = 0;
  // Every datagram taken counts towards the cap, so a flood of dropped ones
  // cannot starve the other sockets and the timers of the pass.
  for (int taken = 0; taken < kPerPass; ++taken) {
    qz_sock_addr from{};
    int n = comm_.recvmsg_from(recvBuf_, kMaxDatagram, from, fd);
    if (n == CUDPCommBase::kRecvOversized) continue;  // dropped by the socket base, still taken
    // Any other result below 28 ends the pass, a short datagram as well as an error; what is still
    // queued waits for the next input event.
    if (n < kMinDatagram) break;
    if (handle_datagram(recvBuf_, n, from)) ++handled;
  }
  return handled;
}

bool CChanComm::handle_datagram(uint8_t* data, int n, qz_sock_addr& from) {
  if (!data || n < kMinDatagram) return false;
  down_.add(1);
  uint32_t w0 = qz::load_be32(data);
  // An unmasked header never starts with its protocol id: such a datagram is forged or garbled.
  if (P2PUtils::isProtocolId(w0)) return false;
  if (w0 != 0) {
    // The first word is the mask, and the second is the protocol id XORed with it, so XORing both
    // gives the id: 0x11 and 0x33 give 0x22. A first word of 0 means the header is already plain.
    // An unknown family goes on to dispatch with its bytes unchanged.
    uint32_t family = w0 ^ qz::load_be32(data + 4);
    uint32_t len = static_cast<uint32_t>(n);
    // Nothing is unmasked before its whole header is known to be there.
    if (family == kQzPttServerProtocolId || family == kQzPttClientProtocolId) {
      if (len < PttMessage::HEADER_LEN) return false;
      PttMessage::cleanOrd(data, len);
    } else if (family == kQzTrackerProtocolId) {
      if (len < CTrackerMsgHead::HEADER_LEN) return false;
      CTrackerMsgHead::cleanOrd(data, len);
    } else if (family == kQzPeerCtrlProtocolId) {
      if (len < CP2PMsgHeader::HEADER_LEN) return false;
      CP2PMsgHeader::cleanOrd(data, len);
    }
  }
  dispatch(data, n, from);
  return true;
}

// Must run after unmasking, as it reads the id from the second word. last_ caches the latest
// match, so a run of datagrams of one protocol skips the table search.
void CChanComm::dispatch(uint8_t* data, int len, qz_sock_addr& from) {
  uint32_t id = qz::load_be32(data + 4);
  Entry* e = last_;
  if (!e || e->protocolId != id) {
    int i = qz_array_find(handlers_.items, sizeof(Entry), handlers_.count, compare_id, &id);
    // An index equal to the count means no entry was found; the datagram is dropped and the cached
    // entry stays.
    if (i >= handlers_.count) return;
    e = static_cast<Entry*>(handlers_.at(static_cast<uint32_t>(i)));
    last_ = e;
  }
  if (!e || !e->handler) return;
  e->handler(data, len, from, e->context);
}

// The first registration of a protocol id wins: a second one is refused with -1 and leaves the
// table unchanged.
int CChanComm::register_handle(uint32_t protocolId, comm_msg_fn callback, void* context) {
  int i = qz_array_find(handlers_.items, sizeof(Entry), handlers_.count, compare_id, &protocolId);
  if (i < handlers_.count) {
    QZ_LOG_LEVEL_ERR(1, "repeat protocol's handler(0x%x)", protocolId);
    return -1;
  }
  Entry e{protocolId, callback, context};
  last_ = nullptr;  // the table may move
  return handlers_.append(&e) ? 0 : -1;
}

int CChanComm::sendmsg_to(const unsigned char* data, int length, qz_sock_addr* to, uint32_t tag, uint32_t msgId,
                          bool use_qel, bool) {
  // Requests are counted before the send, so failed attempts are included: aup_ takes those of
  // both sockets, pup_ only those meant for the qel socket. up_ counts only sends that succeeded.
  bool req = is_request(msgId);
  int64_t fd = 0;
  if (use_qel) {
    ++qelSends_;
    if (req) {
      pup_.add(1);
      aup_.add(1);
    }
    fd = qelFd_;  // 0 when the qel socket is gone: the main socket then sends
  } else if (req) {
    aup_.add(1);
  }
  int r = comm_.sendmsg_to(data, length, to, tag, msgId, fd);
  if (r > 0) up_.add(1);
  return r;
}

int CChanComm::sendmsg_to_adds(const unsigned char* data, int length, qz_sock_addr* to, int count, int times,
                               uint32_t tag, uint32_t msgId, bool use_qel, bool) {
  bool req = is_request(msgId);
  int64_t fd = 0;
  if (use_qel) {
    ++qelSends_;
    if (req) {
      pup_.add(1);
      aup_.add(1);
    }
    fd = qelFd_;
  } else if (req) {
    aup_.add(1);
  }
  int sent = comm_.sendmsg_to_adds(data, length, to, count, times, tag, msgId, fd);
  if (sent > 0) up_.add(sent);
  // Returns the length of one message, not a total: three datagrams sent of a 100-byte message add
  // 3 to up_ and return 100.
  return sent > 0 ? length : 0;
}

int CChanComm::change_qel_port() {
  qz_select_reactor* r = reactor();
  if (qelFd_ > 0) {
    int res = r ? r->remove_handler(static_cast<long>(qelFd_), this) : -1;
    if (res < 0) {
      ++errors_;
      QZ_LOG_LEVEL_ERR(1, "ChanComm::change_qel_port failed!port:%d,%u", res, errors_);
    }
    qz_sock_close(static_cast<int>(qelFd_));
    qelFd_ = 0;
  }
  // The old socket is already gone. If this fails, qelFd_ stays 0 and qel sends go out through the
  // main socket until a later change succeeds.
  int res = bind_qel();
  if (res != 0) {
    ++errors_;
    QZ_LOG_LEVEL_ERR(1, "ChanComm::change_qel_port failed!port:%d,%u,%u", res, errors_, qelPort_);
  } else if (!r || r->register_handler(static_cast<long>(qelFd_), this, 1) < 0) {
    ++errors_;
    QZ_LOG_LEVEL_ERR(1, "ChanComm::change_qel_port success!,but register failed!port:%u,%u,%u", qelPort_, errors_,
                     r ? r->get_bad_count() : 0u);
  } else {
    QZ_LOG_LEVEL_RECORD(3, "ChanComm::change_qel_port success!port:%u,%u,%u", qelPort_, r->get_bad_count(),
                        static_cast<unsigned>(qelChanges_ + 1));
  }
  // Counts attempts, failed ones included, so the return value does not tell whether the new port
  // works.
  return ++qelChanges_;
}

uint16_t CChanComm::get_socket_port() { return comm_.get_socket_port(); }

void CChanComm::metricTimer() {
  up_.close_period();
  down_.close_period();
  pup_.close_period();
  aup_.close_period();
}

// Mixes two kinds of count: the Traffic sums cover a sliding window, while the qel fields are
// running totals. The two request sums are cut to 16 bits, so 65537 would read as 1.
void CChanComm::getChanMetric(CChanMetric& metric) {
  metric.sendPktTotal = static_cast<uint32_t>(up_.sum);
  metric.recvPktTotal = static_cast<uint32_t>(down_.sum);
  metric.localPort = qelPort_;
  metric.commPeers = qelChanges_;
  metric.sendPeerPkt = static_cast<uint16_t>(pup_.sum);
  metric.sendAddrPkt = static_cast<uint16_t>(aup_.sum);
  metric.recvQelPkt = qelHandled_;
  metric.sendQelPkt = qelSends_;
}

int CChanComm::genQelLog(char* buffer, int size) {
  if (!buffer || size <= 32) return 0;
  int n = std::snprintf(buffer, static_cast<size_t>(size), "down=%u,up=%u,pup=%u,aup=%u,",
                        static_cast<unsigned>(down_.sum), static_cast<unsigned>(up_.sum),
                        static_cast<unsigned>(pup_.sum), static_cast<unsigned>(aup_.sum));
  if (n < 0) return 0;
  // snprintf returns the length it wanted to write; when the text was cut, size - 1 is what the
  // buffer really holds.
  return n < size ? n : size - 1;
}

// Reopens both sockets on the stored port range. Unlike close(), it keeps the registered handlers
// and the timer, so receiving resumes without registering again.
int CChanComm::reset() {
  qz_select_reactor* r = reactor();
  if (r) {
    if (comm_.get_socket() > 0) r->remove_handler(static_cast<long>(comm_.get_socket()), this);
    if (qelFd_ > 0) r->remove_handler(static_cast<long>(qelFd_), this);
  }
  comm_.close_socket();
  if (qelFd_ > 0) qz_sock_close(static_cast<int>(qelFd_));
  qelFd_ = 0;
  if (int res = open_sockets(r, "reset")) {
    if (res == 1) QZ_LOG_LEVEL_FATERR(0, "ChanComm::reset open socket failed");
    return res;
  }
  QZ_LOG_LEVEL_RECORD(3, "comm reset success!port:%u", comm_.get_socket_port());
  return 0;
}
