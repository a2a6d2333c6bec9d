// ctest-labels: tsan
#include "runtime/udp_comm_base.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/critical_section.h"
#include "runtime/event_handler.h"
#include "runtime/select_reactor.h"
#include "tests/runtime/support/log_capture.h"
#include "tests/runtime/support/loopback_udp.h"

namespace {

using qztest::LoopbackUdp;
using qztest::wait_until;

constexpr uint32_t kLoopback = 0x7F000001;

// The leading 2 is AF_INET; the port stays in host order, so callers pass port numbers without
// htons.
qz_sock_addr loopback(uint16_t port) { return qz_sock_addr{2, port, kLoopback}; }

TEST(UDPCommBase, BindsInsideItsRange) {
  qztest::LogCapture cap;
  struct Case {
    uint16_t base;
    uint16_t range;
    uint32_t low, high;  // inclusive
  };
  // The upper bound is base + range - 1, so 41000 with 100 ports ends at 41099.
  const Case cases[] = {
      {41000, 100, 41000, 41099},
      {47000, 0, 47000, 47000},  // a range of 0 is one port
      {65500, 100, 65500, 65535},  // cut at the last port, never wrapped to low ports
  };
  for (const Case& c : cases) {
    for (int round = 0; round < 6; ++round) {
      // The port bound last is refused on the next open. Without this reset the case with the
      // single port 47000 would fail from its second round on.
      g_pre_port = 0;
      CUDPCommBase sock;
      ASSERT_EQ(sock.open_socket(c.base, c.range, 0, "range", 0), 0) << c.base;
      EXPECT_GE(sock.get_socket_port(), c.low) << c.base;
      EXPECT_LE(sock.get_socket_port(), c.high) << c.base;
      EXPECT_EQ(g_pre_port.load(), sock.get_socket_port());
      // The kernel agrees about the port.
      sockaddr_in a{};
      socklen_t len = sizeof(a);
      // getsockname gives the port in network order, so it goes through ntohs before it is
      // compared.
      ASSERT_EQ(getsockname(int(sock.get_socket()), reinterpret_cast<sockaddr*>(&a), &len), 0);
      EXPECT_EQ(ntohs(a.sin_port), sock.get_socket_port());
      sock.close_socket();
    }
  }
  EXPECT_TRUE(cap.contains("CCommBase success to init socket[41000][range]!"));
}

TEST(UDPCommBase, NeverTakesThePortBoundLast) {
  qztest::LogCapture cap;
  // Two ports, two attempts: the second socket gets the other port, or (both draws hitting
  // the port bound last) none at all.
  int opened = 0;
  // If the draws are even, b misses both times in about one round of four, so some 30 of the 40
  // rounds should open it; the check for more than 10 leaves wide room for chance.
  for (int round = 0; round < 40; ++round) {
    CUDPCommBase a, b;
    // Cleared so that a may take either port; opening a then records the port that b has to avoid.
    g_pre_port = 0;
    ASSERT_EQ(a.open_socket(43000, 2, 0, "a", 0), 0);
    if (b.open_socket(43000, 2, 0, "b", 0) == 0) {
      ++opened;
      EXPECT_NE(a.get_socket_port(), b.get_socket_port()) << "round " << round;
    }
    a.close_socket();
    b.close_socket();
  }
  EXPECT_GT(opened, 10);
  // With one port in the range and that port bound last, the only attempt is skipped.
  CUDPCommBase first, second;
  ASSERT_EQ(first.open_socket(44500, 1, 0, "first", 0), 0);
  // Closing frees port 44500 in the kernel, so the refusal that follows can come only from the
  // remembered port and not from a port in use.
  first.close_socket();
  cap.clear();
  EXPECT_EQ(second.open_socket(44500, 1, 0, "second", 0), -1);
  EXPECT_TRUE(cap.contains("CCommBase failed to bind socket!(-1)"));
  EXPECT_TRUE(cap.contains("CCommBase failed to init socket[44500][second]!"));
  EXPECT_EQ(second.get_socket(), 0) << "a failed open leaves no half-made socket behind";
  int64_t fd = 0;
  uint16_t port = 0;
  // A direct call reports -2 and still hands out a descriptor, so the caller has to close it even
  // after a failure.
  EXPECT_EQ(second.init_socket(fd, port, 0, 0), -2);
  EXPECT_GT(fd, 0) << "init_socket leaves the descriptor to its owner";
  qz_sock_close(int(fd));
}

TEST(UDPCommBase, ReopenKeepsPortAndFirstRange) {
  CUDPCommBase sock;
  ASSERT_EQ(sock.open_socket(45000, 50, 0, "x", 0), 0);
  uint16_t port = sock.get_socket_port();
  int64_t fd = sock.get_socket();
  // Opening a socket that is already open succeeds without doing anything: the descriptor and port
  // stay, and 46000 is not used.
  EXPECT_EQ(sock.open_socket(46000, 10, 0, "x", 0), 0);
  EXPECT_EQ(sock.get_socket_port(), port);
  EXPECT_EQ(sock.get_socket(), fd);
  sock.close_socket();
  EXPECT_EQ(sock.get_socket(), 0);
  ASSERT_EQ(sock.open_socket(46000, 10, 0, "x", 0), 0);
  EXPECT_GE(sock.get_socket_port(), 45000) << "the first base and range are kept";
  EXPECT_LT(sock.get_socket_port(), 45050);
  // A second socket on the same range for the owner.
  int64_t extra = 0;
  uint16_t extra_port = 0;
  // init_socket draws from the range kept by sock but stores its result in the caller's variables,
  // leaving sock's own descriptor and port alone. The caller closes the extra one.
  ASSERT_EQ(sock.init_socket(extra, extra_port, 65536, 65536), 0);
  EXPECT_NE(extra_port, sock.get_socket_port());
  int rcv = 0;
  socklen_t len = sizeof(rcv);
  getsockopt(int(extra), SOL_SOCKET, SO_RCVBUF, &rcv, &len);
  EXPECT_GE(rcv, 65536) << "Linux reports twice the size set";
  qz_sock_close(int(extra));
  sock.close_socket();
}

TEST(UDPCommBase, SendAndReceiveInHostOrder) {
  qztest::LogCapture cap;
  CUDPCommBase sock;
  ASSERT_EQ(sock.open_socket(42000, 1000, 0, "io", 0), 0);
  LoopbackUdp peer;
  char buf[64];
  qz_sock_addr from{};
  // Receiving does not block: -2 means nothing is queued and can be tried again, while -1, checked
  // further down, means there is no socket.
  EXPECT_EQ(sock.recvmsg_from(buf, sizeof(buf), from), -2) << "nothing waiting";

  qz_sock_addr to = loopback(peer.port());
  EXPECT_EQ(sock.sendmsg_to("hello", 5, &to, 0, 7), 5);
  ASSERT_TRUE(wait_until([&] { return peer.recv(buf, sizeof(buf)) == 5; }));
  EXPECT_EQ(std::string(buf, 5), "hello");

  ASSERT_TRUE(peer.send_to(sock.get_socket_port(), "reply"));
  int n = -2;
  // n is assigned inside the polled lambda, so after the wait it still holds the length of the
  // datagram that ended it.
  ASSERT_TRUE(wait_until([&] { return (n = sock.recvmsg_from(buf, sizeof(buf), from)) > 0; }));
  EXPECT_EQ(n, 5);
  EXPECT_EQ(from.port, peer.port());
  EXPECT_EQ(from.ip, kLoopback);

  cap.clear();
  EXPECT_EQ(sock.sendmsg_to("x", 1, nullptr, 0, 7), -1);
  EXPECT_TRUE(cap.contains("send msg(null addr),msg:7"));
  CUDPCommBase closed;
  EXPECT_EQ(closed.sendmsg_to("x", 1, &to, 0, 8), -2);
  EXPECT_TRUE(cap.contains("send msg(null socket),msg:8"));
  EXPECT_EQ(closed.recvmsg_from(buf, sizeof(buf), from), -1);
  // Another descriptor may be named explicitly.
  EXPECT_EQ(closed.sendmsg_to("abc", 3, &to, 0, 9, sock.get_socket()), 3);
  sock.close_socket();
}

TEST(UDPCommBase, OversizedDatagramIsDroppedNotCut) {
  qztest::LogCapture cap;
  CUDPCommBase sock;
  ASSERT_EQ(sock.open_socket(42000, 1000, 0, "trunc", 0), 0);
  LoopbackUdp peer;
  std::string big(2000, 'b');
  ASSERT_TRUE(peer.send_to(sock.get_socket_port(), big));
  // Sent behind the large one to show that a drop uses up exactly one datagram and leaves the next
  // intact.
  ASSERT_TRUE(peer.send_to(sock.get_socket_port(), "small"));
  char buf[1500];
  qz_sock_addr from{};
  int n = -2;
  // One datagram per call, the dropped one included, so a caller's cap counts it.
  ASSERT_TRUE(wait_until([&] { return (n = sock.recvmsg_from(buf, sizeof(buf), from)) != -2; }));
  // The wait above ends on any result but -2, so kRecvOversized has to differ from -2 or a caller
  // could not tell a drop from an empty queue.
  EXPECT_EQ(n, CUDPCommBase::kRecvOversized);
  ASSERT_TRUE(wait_until([&] { return (n = sock.recvmsg_from(buf, sizeof(buf), from)) > 0; }));
  EXPECT_EQ(n, 5);
  EXPECT_EQ(std::string(buf, 5), "small");
  EXPECT_TRUE(cap.contains("CCommBase drop oversized datagram(2000>1500)"));
  sock.close_socket();
}

TEST(UDPCommBase, SendsTheListTimesInOrder) {
  CUDPCommBase sock;
  ASSERT_EQ(sock.open_socket(42000, 1000, 0, "list", 0), 0);
  LoopbackUdp r1, r2, r3;
  // The fourth entry has port 0 and is reached only by the call that passes a count of 4.
  qz_sock_addr list[4] = {loopback(r1.port()), loopback(r2.port()), loopback(r3.port()), loopback(0)};
  // The result counts datagrams sent: 3 addresses times 2 rounds gives 6.
  EXPECT_EQ(sock.sendmsg_to_adds("data", 4, list, 3, 2, 0, 1), 6);
  char buf[16];
  for (LoopbackUdp* r : {&r1, &r2, &r3}) {
    // Kept outside the lambda so the count adds up over several polls when the two datagrams
    // arrive apart.
    int got = 0;
    ASSERT_TRUE(wait_until([&] {
      while (r->recv(buf, sizeof(buf)) == 4) ++got;
      return got == 2;
    }));
  }
  EXPECT_EQ(sock.sendmsg_to_adds("data", 4, list, 4, 1, 0, 1), 3) << "port 0 cannot be sent to";
  struct Bad {
    const void* data;
    int length;
    const qz_sock_addr* list;
    int count, times;
  };
  // Each row spoils one argument of an otherwise valid call: data, length, list, count, then
  // times. The result is 0 datagrams, not a negative code.
  const Bad bad[] = {{nullptr, 4, list, 3, 1}, {"d", 0, list, 3, 1}, {"d", 1, nullptr, 3, 1},
                     {"d", 1, list, 0, 1},     {"d", 1, list, 3, 0}};
  for (const Bad& b : bad) EXPECT_EQ(sock.sendmsg_to_adds(b.data, b.length, b.list, b.count, b.times, 0, 1), 0);
  sock.close_socket();
}

// Reads every datagram the reactor reports and acknowledges each full batch to the sender.
struct Counter : qz_event_handler {
  CUDPCommBase* sock = nullptr;
  // Atomic, unlike seen and bad_bodies, which the loop thread changes and the test reads only
  // after joining that thread.
  std::atomic<int> received{0};
  std::set<uint32_t> seen;
  int bad_bodies = 0;
  // Must be set above 0 before the handler is registered, since handle_input divides by it.
  int batch = 0;
  qz_sock_addr sender{};
  int handle_input(long) override {
    uint8_t buf[1500];
    qz_sock_addr from{};
    int n;
    // Drains the socket on each event; any result of 0 or less ends the loop.
    while ((n = sock->recvmsg_from(buf, sizeof(buf), from)) > 0) {
      sender = from;
      // The first four bytes are the sequence number, high byte first: 0, 0, 1, 2 gives 258. A
      // datagram must have at least these four bytes.
      uint32_t seq = uint32_t(buf[0]) << 24 | uint32_t(buf[1]) << 16 | uint32_t(buf[2]) << 8 | buf[3];
      // Body bytes count up from the low byte of the sequence number: for 258, byte 4 is 2 and
      // byte 5 is 3.
      for (int i = 4; i < n; ++i) bad_bodies += buf[i] != uint8_t(seq + uint32_t(i) - 4);
      seen.insert(seq);
      int total = received.fetch_add(1) + 1;
      if (total % batch == 0) {
        std::string ack = "ack " + std::to_string(total);
        sock->sendmsg_to(ack.data(), int(ack.size()), &sender, 0, 0);
      }
    }
    return 0;
  }
};

TEST(UDPCommBase, TenThousandDatagramsFromAnotherProcessAllCounted) {
  // Declared before the reactor that receives its address, so it is destroyed after it.
  critical_section engine_lock;
  qz_select_reactor reactor;
  ASSERT_EQ(reactor.open(400, 20, "main", &engine_lock), 0);
  CUDPCommBase first, second;
  ASSERT_EQ(first.open_socket(42000, 1000, 1 << 20, "first", 0), 0);
  ASSERT_EQ(second.open_socket(42000, 1000, 1 << 20, "second", 0), 0);
  ASSERT_NE(first.get_socket_port(), second.get_socket_port());
  Counter counter;
  counter.sock = &second;
  // Equal to the 250 passed to the sender script, so an acknowledgement goes out after each 250
  // datagrams received.
  counter.batch = 250;
  ASSERT_GE(reactor.register_handler(long(second.get_socket()), &counter, QZ_EVENT_INPUT), 0);
  std::thread loop([&] { reactor.run_reactor_event_loop(); });

  std::string cmd = "python3 " QZ_TEST_DATA_DIR "/udp_burst_sender.py " + std::to_string(second.get_socket_port()) +
                    " 10000 250 200";
  FILE* sender = popen(cmd.c_str(), "r");
  ASSERT_NE(sender, nullptr);
  char line[64] = {0};
  bool got_line = std::fgets(line, sizeof(line), sender) != nullptr;
  // pclose waits for the sender to exit. Only then is the loop ended and joined, after which the
  // counter's plain members can be read without a race.
  int status = pclose(sender);
  reactor.end_reactor_event_loop();
  loop.join();
  EXPECT_TRUE(got_line);
  EXPECT_EQ(status, 0);
  EXPECT_STREQ(line, "sent 10000\n");
  EXPECT_EQ(counter.received.load(), 10000);
  // Together with the total above, 10000 distinct numbers show that nothing was lost or delivered
  // twice.
  EXPECT_EQ(counter.seen.size(), 10000u);
  EXPECT_EQ(counter.bad_bodies, 0);
  first.close_socket();
  second.close_socket();
}

TEST(UDPCommBase, FullReceiveBufferDropsAndRecovers) {
  CUDPCommBase sock;
  // The kernel's smallest receive buffer: a few datagrams fill it.
  ASSERT_EQ(sock.open_socket(42000, 1000, 1, "full", 0), 0);
  LoopbackUdp peer;
  std::string payload(1000, 'p');
  // 500,000 bytes are sent before the first read, so the small buffer must overflow.
  for (int i = 0; i < 500; ++i) peer.send_to(sock.get_socket_port(), payload);
  char buf[1500];
  qz_sock_addr from{};
  int got = 0;
  int n;
  while ((n = sock.recvmsg_from(buf, sizeof(buf), from)) > 0) {
    EXPECT_EQ(n, 1000);
    ++got;
  }
  // The drain has to end because the queue is empty, not because the overflow left an error on the
  // socket.
  EXPECT_EQ(n, -2);
  EXPECT_GT(got, 0);
  EXPECT_LT(got, 500) << "the buffer overflowed, the rest were dropped by the kernel";
  ASSERT_TRUE(peer.send_to(sock.get_socket_port(), "after"));
  ASSERT_TRUE(wait_until([&] { return (n = sock.recvmsg_from(buf, sizeof(buf), from)) > 0; }));
  EXPECT_EQ(std::string(buf, size_t(n)), "after");
  sock.close_socket();
}

}  // namespace
