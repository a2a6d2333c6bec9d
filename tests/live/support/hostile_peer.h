// A hostile viewer for the namespace tests: plain UDP sockets in a namespace of its own
// that speak the peer-control and piece-transfer layouts with the codes of the link a
// victim engine keeps for it, to try what the engine must withstand: index notices whose
// text names other hosts, address moves from a forged source (a second socket whose
// datagrams the hub rewrites to a bystander's address), a segment request, and a first
// piece of a made-up geometry as the answer to the victim's request. A thread reads what
// the victim sends and answers requests while poisoning is on.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/qz_os.h"

namespace qztest {

class HostilePeer {
 public:
  explicit HostilePeer(uint64_t connectId) : cid_(connectId) {}
  ~HostilePeer();
  HostilePeer(const HostilePeer&) = delete;
  HostilePeer& operator=(const HostilePeer&) = delete;

  // Both sockets bound on `ip` (host order) in the calling thread's namespace; the reader
  // thread started. False on failure.
  bool open(uint32_t ip);
  uint16_t port() const { return port_; }
  uint16_t forgePort() const { return forgePort_; }
  uint64_t connectId() const { return cid_; }
  // The victim and the codes of its link: `carry` its messages from this peer must carry,
  // `expect` the one it puts in its own.
  void link(const qz_sock_addr& victim, uint32_t carry, uint32_t expect);

  // A HaveContent notice of index `ts` whose text is `text` (key word 0).
  void sendIndex(uint32_t ts, const std::string& text, uint32_t stream, uint32_t srvTimestamp);
  // ChangeIP, keep-alive, peer-active and Connect, each from the forging socket.
  void forgeAddressMoves(const uint8_t* chanHash);
  // A request for the whole of segment `ts` (hash `resHash`) from the real socket.
  void requestSegment(uint32_t ts, const uint8_t* resHash, uint32_t downTag);
  // While on, the victim's requests for `ts` are answered with piece 0 of `count` pieces
  // of 1,328 bytes, once per download tag.
  void poison(uint32_t ts, uint32_t count);

  uint32_t piecesReceived() const { return pieces_.load(); }
  uint32_t requestsAnswered() const { return answered_.load(); }

 private:
  void readLoop();
  void sendFrom(int fd, const uint8_t* data, size_t len);

  uint64_t cid_;
  int fd_ = -1;
  int forgeFd_ = -1;
  uint16_t port_ = 0;
  uint16_t forgePort_ = 0;
  qz_sock_addr victim_{};
  uint32_t carry_ = 0;
  uint32_t expect_ = 0;
  uint32_t seq_ = 100;
  std::atomic<uint32_t> poisonTs_{0};
  std::atomic<uint32_t> poisonCount_{0};
  std::atomic<uint32_t> pieces_{0};
  std::atomic<uint32_t> answered_{0};
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // the send side: the test thread and the reader
  std::vector<uint32_t> answeredTags_;
  std::thread reader_;
};

}  // namespace qztest
