// ctest-labels: tsan
// The channel transport on loopback: a sender process (Python) delivers the
// edge cases, and the dispatch counters must match.
#include "p2p/chan_comm.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/chan_metric.h"
#include "p2p/p2p_msg_header.h"
#include "runtime/byte_order.h"
#include "runtime/select_reactor.h"
#include "tests/p2p/support/wire_golden.h"
#include "tests/runtime/support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each byte gives two lower-case digits, high half first: 0x5A becomes "5a". An empty vector gives
// an empty string.
std::string hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) s += d[x >> 4], s += d[x & 15];
  return s;
}

// Runs the sender with one "port hex" line per datagram; returns the count it sent.
int send_with_python(const std::vector<std::pair<uint16_t, Bytes>>& datagrams) {
  // Without python3 the pipe has no reader: fail (the shell names the tool), do not die of SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  std::string cmd = std::string("python3 ") + QZ_TEST_DATA_DIR + "/udp_sender.py";
  FILE* p = popen(cmd.c_str(), "w");
  if (!p) return -1;
  for (const auto& d : datagrams) std::fprintf(p, "%u %s\n", d.first, hex(d.second).c_str());
  // pclose waits for the sender to exit, so once this function returns the datagrams have been
  // sent and a test can call handle_input at once. The count returned is the size of the list, not
  // a figure reported by the sender. A failed exit gives -1, which stops the calling test at its
  // ASSERT_EQ.
  int rc = pclose(p);
  return rc == 0 ? static_cast<int>(datagrams.size()) : -1;
}

// Word 0 is the mask and word 1 the protocol id XORed with it, so w0 = 0 sends the id in clear.
// The remaining bytes are 0x5A filler. len must be at least 8, since both words are written
// without a check.
Bytes with_words(uint32_t w0, uint32_t w1, size_t len) {
  Bytes b(len, 0x5A);
  qz::store_be32(b.data(), w0);
  qz::store_be32(b.data() + 4, w1);
  return b;
}

// What the handlers sharing this record saw. The scalars are atomic because in
// ReactorLoopDispatches the handler runs on the loop's thread while the test polls the counts.
// last is a plain vector: read it when the handler runs on the test's own thread, or after the
// loop has been joined.
struct Seen {
  std::atomic<int> calls{0};
  std::atomic<int> lastLen{0};
  std::atomic<uint32_t> lastWord0{0xFFFFFFFF};
  std::atomic<uint16_t> lastPort{0};
  Bytes last;
};

// ctx is the Seen given to register_handle, so one function can serve every protocol. load_be32
// reads four bytes, so length must be at least 4.
int on_datagram(unsigned char* data, int length, qz_sock_addr& from, void* ctx) {
  Seen* s = static_cast<Seen*>(ctx);
  s->last.assign(data, data + length);
  s->lastLen = length;
  s->lastWord0 = qz::load_be32(data);
  s->lastPort = from.port;
  // Raised last: a thread that sees the new count also sees the length, word 0 and port stored
  // before it.
  s->calls.fetch_add(1);
  return 0;
}

// The pid picks a block of 100 ports, which keeps most test processes running side by side apart.
// Pid 1234 gives 1234 % 40 = 34, so 43000 + 3400 = 46400. The highest block starts at 46900 and
// fits 16 bits; pids that differ by a multiple of 40 share a block.
uint16_t base_port() { return static_cast<uint16_t>(43000 + (getpid() % 40) * 100); }

class ChanCommTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reactor is opened first because initialize registers the sockets in it. No loop runs
    // here: except in ReactorLoopDispatches, the tests call handle_input themselves and so decide
    // how many passes are made.
    ASSERT_EQ(reactor.open(50, 20, "test", nullptr), 0);
    ASSERT_EQ(comm.initialize(&reactor, base_port(), 100), 0);
    ASSERT_EQ(comm.register_handle(kQzTrackerProtocolId, on_datagram, &tracker), 0);
    ASSERT_EQ(comm.register_handle(kQzPeerCtrlProtocolId, on_datagram, &peer), 0);
    // Both ptt ids count in the same Seen, so ptt.calls is the sum of the two.
    ASSERT_EQ(comm.register_handle(kQzPttServerProtocolId, on_datagram, &ptt), 0);
    ASSERT_EQ(comm.register_handle(kQzPttClientProtocolId, on_datagram, &ptt), 0);
  }
  void TearDown() override {
    // The transport closes while the reactor that holds its sockets is still open.
    comm.close();
    reactor.close();
  }
  long mainFd() { return static_cast<long>(comm.main_socket()); }
  qz_select_reactor reactor;
  CChanComm comm;
  Seen tracker, peer, ptt;
};

TEST_F(ChanCommTest, EdgeCasesFromAnotherProcess) {
  uint16_t port = comm.get_socket_port();
  ASSERT_GE(port, base_port());
  ASSERT_LT(port, base_port() + 100);
  const auto& g = qztest::golden();
  std::vector<std::pair<uint16_t, Bytes>> d;
  d.push_back({port, Bytes(27, 1)});                                   // ends the loop, not counted
  d.push_back({port, with_words(kQzPeerCtrlProtocolId, 0, 60)});        // first word a protocol id: dropped
  d.push_back({port, with_words(0, kQzTrackerProtocolId, 40)});         // sent clear: dispatched by word 1
  d.push_back({port, g.at("pc4016").masked});                           // masked peer control
  // XOR with word 0 gives back the ptt server id, which has a handler, so the length of 47 is what
  // keeps ptt.calls at 0.
  d.push_back({port, with_words(0x11111111, 0x11111111 ^ kQzPttServerProtocolId, 47)});  // shorter than its header
  d.push_back({port, g.at("tr1008").masked});                           // masked tracker
  d.push_back({port, with_words(0x22222222, 0x33333333, 40)});          // unknown family, no handler
  ASSERT_EQ(send_with_python(d), 7);

  comm.handle_input(mainFd());
  EXPECT_EQ(comm.down().sum, 0) << "the 27-byte datagram ends the loop uncounted";
  // The second pass takes the other six. All six are counted, but three reach a handler: the clear
  // and the masked tracker datagram, and the masked peer control one.
  comm.handle_input(mainFd());
  EXPECT_EQ(comm.down().sum, 6);
  EXPECT_EQ(tracker.calls, 2);
  EXPECT_EQ(peer.calls, 1);
  EXPECT_EQ(ptt.calls, 0);
  EXPECT_EQ(peer.last, g.at("pc4016").plain) << "handed on unmasked, word 0 cleared";
  EXPECT_EQ(tracker.last, g.at("tr1008").plain);
  EXPECT_EQ(tracker.lastPort != 0, true);
  comm.handle_input(mainFd());
  EXPECT_EQ(comm.down().sum, 6) << "nothing left";
}

TEST_F(ChanCommTest, FifteenPerPassDroppedOnesIncluded) {
  uint16_t port = comm.get_socket_port();
  std::vector<std::pair<uint16_t, Bytes>> d;
  for (int i = 0; i < 16; ++i) d.push_back({port, with_words(0, kQzTrackerProtocolId, 40)});
  // The same two words swapped: the protocol id now stands in word 0, so these are dropped before
  // dispatch yet still use up places in a pass.
  for (int i = 0; i < 16; ++i) d.push_back({port, with_words(kQzTrackerProtocolId, 0, 40)});
  ASSERT_EQ(send_with_python(d), 32);
  comm.handle_input(mainFd());
  EXPECT_EQ(tracker.calls, 15);
  comm.handle_input(mainFd());
  EXPECT_EQ(tracker.calls, 16);
  EXPECT_EQ(comm.down().sum, 30) << "the second pass took the 16th and 14 dropped ones";
  comm.handle_input(mainFd());
  EXPECT_EQ(comm.down().sum, 32);
  EXPECT_EQ(tracker.calls, 16);
}

// Datagrams too long for the receive buffer are dropped one per take and count
// against the 15 of a pass: a flood of them cannot hold the reactor in one dispatch.
TEST_F(ChanCommTest, OversizedDatagramsCountAgainstTheCap) {
  qztest::LogCapture log;
  uint16_t port = comm.get_socket_port();
  std::vector<std::pair<uint16_t, Bytes>> d;
  for (int i = 0; i < 200; ++i) d.push_back({port, with_words(0, kQzTrackerProtocolId, 1700)});
  d.push_back({port, with_words(0, kQzTrackerProtocolId, 40)});
  ASSERT_EQ(send_with_python(d), 201);
  // Counts the log lines that report a drop; captured lines stay in the log, so the figure is a
  // running total over the passes.
  auto dropped = [&] {
    int n = 0;
    for (const auto& l : log.lines()) n += l.text.find("CCommBase drop oversized datagram(1700>1600)") != std::string::npos;
    return n;
  };
  comm.handle_input(mainFd());
  EXPECT_EQ(dropped(), 15);
  // Twelve more passes of 15 add 180 to the first 15, which makes 195 of the 200.
  for (int pass = 2; pass <= 13; ++pass) comm.handle_input(mainFd());
  EXPECT_EQ(dropped(), 195);
  EXPECT_EQ(tracker.calls, 0);
  comm.handle_input(mainFd());  // the last 5 and the good one behind them
  EXPECT_EQ(dropped(), 200);
  EXPECT_EQ(tracker.calls, 1);
  // Oversized datagrams are absent from the down counter, unlike those dropped for their first
  // word.
  EXPECT_EQ(comm.down().sum, 1);
}

TEST_F(ChanCommTest, SendCountersAndTheQelSocket) {
  Bytes req = qztest::golden().at("pc4041").plain;
  qz_sock_addr toQel{2, comm.qel_port(), 0x7F000001};
  qz_sock_addr toMain{2, comm.get_socket_port(), 0x7F000001};
  // The true near the end picks the qel socket. It raises pup and qel_sends, while aup follows the
  // message type: 4041 counts from either socket, 4030 does not.
  EXPECT_EQ(comm.sendmsg_to(req.data(), static_cast<int>(req.size()), &toQel, 0, 4041, true, false), static_cast<int>(req.size()));
  EXPECT_EQ(comm.up().sum, 1);
  EXPECT_EQ(comm.pup().sum, 1);
  EXPECT_EQ(comm.aup().sum, 1);
  EXPECT_EQ(comm.qel_sends(), 1u);
  EXPECT_GT(comm.sendmsg_to(req.data(), static_cast<int>(req.size()), &toQel, 0, 4041, false, false), 0);
  EXPECT_EQ(comm.up().sum, 2);
  EXPECT_EQ(comm.pup().sum, 1);
  EXPECT_EQ(comm.aup().sum, 2);
  EXPECT_GT(comm.sendmsg_to(req.data(), static_cast<int>(req.size()), &toMain, 0, 4030, false, false), 0);
  EXPECT_EQ(comm.aup().sum, 2) << "not a request";
  // The qel socket receives the two sent to it.
  comm.handle_input(static_cast<long>(comm.qel_socket()));
  EXPECT_EQ(comm.qel_handled(), 2u);
  EXPECT_EQ(peer.calls, 2);
  comm.handle_input(mainFd());
  EXPECT_EQ(peer.calls, 3);
  // To many addresses, several times.
  qz_sock_addr both[2] = {toMain, toQel};
  // Two addresses three times each make six sends, so up goes from 3 to 9. The return value is
  // still the length of one message, not the total sent.
  EXPECT_EQ(comm.sendmsg_to_adds(req.data(), static_cast<int>(req.size()), both, 2, 3, 0, 4030, false, false),
            static_cast<int>(req.size()));
  EXPECT_EQ(comm.up().sum, 9);
  comm.handle_input(mainFd());
  comm.handle_input(static_cast<long>(comm.qel_socket()));
  EXPECT_EQ(peer.calls, 9);
  CChanMetric metric(0);
  comm.getChanMetric(metric);
  EXPECT_EQ(metric.sendPktTotal, 9u);
  EXPECT_EQ(metric.recvPktTotal, 9u);
  EXPECT_EQ(metric.localPort, comm.qel_port());
  EXPECT_EQ(metric.sendPeerPkt, 1);
  EXPECT_EQ(metric.sendAddrPkt, 2);
  // Two datagrams from the single sends and three from the repeated ones arrived on the qel
  // socket. Just one was sent from it, hence sendQelPkt 1.
  EXPECT_EQ(metric.recvQelPkt, 5u);
  EXPECT_EQ(metric.sendQelPkt, 1u);
  char log[64];
  int n = comm.genQelLog(log, sizeof log);
  EXPECT_EQ(std::string(log, n), "down=9,up=9,pup=1,aup=2,");
  // The text is 24 characters long, yet a buffer of 32 gets nothing: the call wants more room than
  // this text needs and returns 0 when it is not there.
  EXPECT_EQ(comm.genQelLog(log, 32), 0);
}

TEST_F(ChanCommTest, TrafficPeriodsSlideOverSix) {
  Bytes b = qztest::golden().at("pc4030").plain;
  qz_sock_addr to{2, comm.get_socket_port(), 0x7F000001};
  for (int i = 0; i < 10; ++i) comm.sendmsg_to(b.data(), static_cast<int>(b.size()), &to, 0, 4030, false, false);
  // The sum covers the current period and the five before it. Five timer calls still keep the
  // period with the ten sends; the sixth pushes it out.
  for (int i = 0; i < 5; ++i) comm.metricTimer();
  EXPECT_EQ(comm.up().sum, 10);
  comm.metricTimer();
  EXPECT_EQ(comm.up().sum, 0);
}

TEST_F(ChanCommTest, RegistrationAndPortChanges) {
  qztest::LogCapture cap;
  Seen other;
  EXPECT_EQ(comm.register_handle(kQzTrackerProtocolId, on_datagram, &other), -1);
  EXPECT_TRUE(cap.contains("repeat protocol's handler(0x599d7a25)"));
  uint16_t before = comm.qel_port();
  for (int i = 1; i <= 3; ++i) {
    // The return value is the running number of changes, not a port or a status of 0.
    EXPECT_EQ(comm.change_qel_port(), i);
    EXPECT_NE(comm.qel_port(), before) << "a port different from the one bound just before";
    EXPECT_GT(comm.qel_socket(), 0);
    // Each round compares with the port just left, so coming back to an earlier one is allowed.
    before = comm.qel_port();
  }
  EXPECT_EQ(comm.error_count(), 0u);
  // The new qel socket is registered: a datagram to it is handled.
  Bytes b = qztest::golden().at("pc4030").plain;
  qz_sock_addr to{2, comm.qel_port(), 0x7F000001};
  comm.sendmsg_to(b.data(), static_cast<int>(b.size()), &to, 0, 4030, false, false);
  comm.handle_input(static_cast<long>(comm.qel_socket()));
  EXPECT_EQ(peer.calls, 1);
}

// A reset opens both sockets again and registers the new ones in place of the old.
TEST_F(ChanCommTest, ResetReopensAndRegistersBothSockets) {
  // One handler for the main socket and one for the qel socket. The same count after the reset
  // shows that the old registrations were taken out and not merely added to.
  ASSERT_EQ(reactor.get_handler_count(), 2);
  qztest::LogCapture cap;
  ASSERT_EQ(comm.reset(), 0);
  EXPECT_TRUE(cap.contains("comm reset success!port:"));
  EXPECT_EQ(reactor.get_handler_count(), 2);
  EXPECT_GT(comm.qel_socket(), 0);
  Bytes b = qztest::golden().at("pc4030").plain;
  qz_sock_addr to{2, comm.qel_port(), 0x7F000001};
  comm.sendmsg_to(b.data(), static_cast<int>(b.size()), &to, 0, 4030, false, false);
  comm.handle_input(static_cast<long>(comm.qel_socket()));
  EXPECT_EQ(peer.calls, 1);
  // The address is built after the reset, because the main port may have changed with the new
  // socket.
  qz_sock_addr toMain{2, comm.get_socket_port(), 0x7F000001};
  comm.sendmsg_to(b.data(), static_cast<int>(b.size()), &toMain, 0, 4030, false, false);
  comm.handle_input(mainFd());
  EXPECT_EQ(peer.calls, 2);
}

// The reactor's own loop drives the transport on its thread.
TEST_F(ChanCommTest, ReactorLoopDispatches) {
  std::thread loop([this] { reactor.run_reactor_event_loop(); });
  uint16_t port = comm.get_socket_port();
  std::vector<std::pair<uint16_t, Bytes>> d;
  // Forty datagrams on the main socket exceed the 15 of one pass, so the loop has to come back to
  // it at least three times.
  for (int i = 0; i < 40; ++i) d.push_back({port, qztest::golden().at("tr1014").masked});
  for (int i = 0; i < 10; ++i) d.push_back({comm.qel_port(), qztest::golden().at("pt6001").masked});
  ASSERT_EQ(send_with_python(d), 50);
  // Polls for up to 1000 times 5 ms, about five seconds, then goes on to the checks, which report
  // whatever is missing.
  for (int i = 0; i < 1000 && (tracker.calls < 40 || ptt.calls < 10); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  reactor.end_reactor_event_loop();
  // After the join no other thread touches the records or the transport, so the checks and
  // TearDown need no lock.
  loop.join();
  EXPECT_EQ(tracker.calls, 40);
  EXPECT_EQ(ptt.calls, 10);
  EXPECT_EQ(comm.qel_handled(), 10u);
  EXPECT_EQ(ptt.lastLen, 1400);
}

}  // namespace

namespace {

TEST(ChanCommLifetime, DestroyedWithoutCloseLeavesNothingInTheReactor) {
  qz_select_reactor reactor;
  ASSERT_EQ(reactor.open(50, 20, "life", nullptr), 0);
  {
    // The inner scope destroys the transport while the reactor is still open, so the count of 0
    // below comes from its destructor alone. It uses the upper 50 ports of the process's block.
    CChanComm comm;
    ASSERT_EQ(comm.initialize(&reactor, static_cast<uint16_t>(base_port() + 50), 50), 0);
    EXPECT_EQ(reactor.get_handler_count(), 2);
  }
  EXPECT_EQ(reactor.get_handler_count(), 0);
  reactor.close();
}

}  // namespace
