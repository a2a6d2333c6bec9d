// A channel's UDP transport as the other components see it. Implemented by
// CChanComm as its second base.
#pragma once

#include <cstdint>

struct qz_sock_addr;

// Receives the datagrams of one protocol id.
typedef int (*comm_msg_fn)(unsigned char* data, int length, qz_sock_addr& from, void* context);

class ICommBase {
 public:
  ICommBase() {}
  virtual ~ICommBase() {}

  // Sends one datagram; the tag is not used by the transport.
  virtual int sendmsg_to(const unsigned char* data, int length, qz_sock_addr* to, uint32_t tag,
                         uint32_t msgId, bool second, bool flag) = 0;
  // Sends one datagram `times` times to each of `count` addresses.
  virtual int sendmsg_to_adds(const unsigned char* data, int length, qz_sock_addr* to, int count,
                              int times, uint32_t tag, uint32_t msgId, bool second, bool flag) = 0;
  // Routes received datagrams of `protocolId`; a second handler for one id is refused with -1.
  virtual int register_handle(uint32_t protocolId, comm_msg_fn callback, void* context) = 0;
  // Closes the channel's socket and binds a new one.
  virtual int change_qel_port() = 0;
  // Local port of the channel's socket.
  virtual uint16_t get_socket_port() = 0;
};
