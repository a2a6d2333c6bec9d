// A channel's UDP transport: a main socket and a replaceable "qel" socket for
// server peers, both on random ports of one range and registered with the
// reactor. Received datagrams are unmasked by protocol family and routed to
// the handler registered for their protocol id.
#pragma once

#include <cstdint>

#include "engine/i_comm_base.h"
#include "runtime/event_handler.h"
#include "runtime/qz_os.h"
#include "runtime/udp_comm_base.h"
#include "runtime/vs_vector.h"

class CChanMetric;

class CChanComm : public qz_event_handler, public ICommBase {
 public:
  static constexpr int kRecvBuffer = 2048;
  static constexpr int kMaxDatagram = 1600;
  static constexpr int kMinDatagram = 28;
  static constexpr int kPerPass = 15;  // datagrams taken per socket per dispatch, dropped ones too
  static constexpr uint32_t kSocketBuffer = 1u << 20;

  // {sum; five completed periods, oldest first; current period}
  struct Traffic {
    int32_t sum = 0;
    int32_t done[5] = {0, 0, 0, 0, 0};
    int32_t cur = 0;
    // Wrapping, never overflowing: VOD channels never close a period.
    void add(int32_t n) {
      sum = static_cast<int32_t>(static_cast<uint32_t>(sum) + static_cast<uint32_t>(n));
      cur = static_cast<int32_t>(static_cast<uint32_t>(cur) + static_cast<uint32_t>(n));
    }
    void close_period();
  };

  CChanComm();
  ~CChanComm() override;
  CChanComm(const CChanComm&) = delete;
  CChanComm& operator=(const CChanComm&) = delete;

  // 0, or 1 (main socket), 2 (qel socket or main registration), 3 (qel
  // registration), 4 (timer).
  int initialize(qz_select_reactor* reactor, uint16_t base_port, uint16_t range);
  void start_work() {}
  void close();

  int handle_input(long fd) override;
  int handle_timeout(void* name) override;

  virtual int change_qel_port() override;
  virtual uint16_t get_socket_port() override;
  virtual int sendmsg_to(const unsigned char* data, int length, qz_sock_addr* to, uint32_t tag, uint32_t msgId,
                         bool use_qel, bool flag) override;
  virtual int sendmsg_to_adds(const unsigned char* data, int length, qz_sock_addr* to, int count, int times,
                              uint32_t tag, uint32_t msgId, bool use_qel, bool flag) override;
  virtual int register_handle(uint32_t protocolId, comm_msg_fn callback, void* context) override;

  // Closes the current period of the four traffic counters.
  void metricTimer();
  // The transport's fields of the channel metric record.
  void getChanMetric(CChanMetric& metric);
  // "down=%u,up=%u,pup=%u,aup=%u," when size is above 32; its length, else 0.
  int genQelLog(char* buffer, int size);
  int reset();

  const Traffic& up() const { return up_; }
  const Traffic& down() const { return down_; }
  const Traffic& pup() const { return pup_; }
  const Traffic& aup() const { return aup_; }
  uint16_t qel_port() const { return qelPort_; }
  int64_t qel_socket() const { return qelFd_; }
  int64_t main_socket() const { return comm_.get_socket(); }
  uint16_t qel_changes() const { return qelChanges_; }
  uint16_t error_count() const { return errors_; }
  uint32_t qel_handled() const { return qelHandled_; }
  uint32_t qel_sends() const { return qelSends_; }

  static bool is_request(uint32_t msgId);
  // One received datagram: counted in `down`, dropped when its first word is a
  // protocol id or its header is cut, else unmasked and routed. True when routed.
  bool handle_datagram(uint8_t* data, int n, qz_sock_addr& from);

 private:
  struct Entry {
    uint32_t protocolId;
    comm_msg_fn handler;
    void* context;
  };

  int receive_loop(int64_t fd);
  void dispatch(uint8_t* data, int len, qz_sock_addr& from);
  void clear_handlers();
  int bind_qel();
  int open_sockets(qz_select_reactor* r, const char* who);

  int64_t qelFd_ = 0;
  uint16_t qelPort_ = 0;
  uint16_t qelChanges_ = 0;
  uint16_t errors_ = 0;
  uint32_t qelHandled_ = 0;
  uint32_t qelSends_ = 0;
  vs_vector handlers_;
  Entry* last_ = nullptr;
  Traffic up_, down_, pup_, aup_;
  CUDPCommBase comm_;
  uint16_t base_ = 0;
  uint16_t range_ = 0;
  uint8_t recvBuf_[kRecvBuffer];
};
