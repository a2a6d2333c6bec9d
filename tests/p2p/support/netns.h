// Network namespaces for tests: n namespaces, each joined to the first by its own veth
// pair, created with iproute2 and removed on destruction, or by a reaper process once the
// test's process is gone even when it was killed (labs of dead processes are swept too). A thread enters a namespace to
// open sockets there; sockets stay in their namespace whichever thread uses them later.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qztest {

class NetnsLab {
 public:
  // Namespace 0 is the hub; namespaces 1..n-1 each hang on it by a veth pair. Names carry
  // the pid. ok() is false, with the reason, where the machine forbids namespaces.
  explicit NetnsLab(int n = 2);
  ~NetnsLab();
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;

  bool ok() const { return ok_; }
  const std::string& reason() const { return reason_; }
  // Address (host order) of namespace i (i >= 1) on its link, and of the hub's end of that link.
  uint32_t ip(int i) const;
  uint32_t hubIp(int i) const;
  // Runs f on the calling thread inside namespace i, then returns the thread to where it was.
  bool enter(int i, const std::function<void()>& f);
  // Drops `percent` of the UDP datagrams arriving in namespace i (0 removes the rule).
  bool setLoss(int i, int percent);
  // Drops every UDP datagram arriving in namespace i from or to the port.
  bool blockPort(int i, uint16_t port);
  // Runs a shell command inside namespace i; true on exit status 0.
  bool exec(int i, const std::string& command);
  const std::string& name(int i) const { return names_[i]; }

 private:
  bool ok_ = false;
  std::string reason_;
  std::vector<std::string> names_;
  std::vector<int> fds_;
  pid_t reaper_ = -1;
  int reaperPipe_ = -1;
};

// A string for GTEST_SKIP when namespaces cannot run here, empty when they can.
std::string netns_unavailable();

}  // namespace qztest
