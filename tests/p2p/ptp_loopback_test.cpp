// ctest-labels: tsan
// Piece transfers between nodes on loopback: whole segments and ranges, byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "p2p/ptp_server.h"
#include "tests/p2p/support/ptp_node.h"
#include "tests/runtime/support/loopback_udp.h"

namespace {

using qztest::as_text;
using qztest::PtpNode;

// Two running nodes are opened, linked by the ports they really got, and left to move one segment
// of 100000 bytes, which is 75 full pieces and one of 400 bytes.
qz_sock_addr loop_addr(uint16_t port) { return qz_sock_addr{2, port, 0x7F000001}; }

bool wait_result(PtpNode& n, size_t count, std::chrono::milliseconds limit) {
  return qztest::wait_until([&] { return n.task.results().size() >= count; }, limit);
}

TEST(PtpLoopback, WholeSegmentFromOnePeer) {
  CPTPServer::set_pttserver_param("0");
  PtpNode client(0x1111), server(0x2222);
  ASSERT_TRUE(client.open(qztest::test_base_port(0), 50));
  ASSERT_TRUE(server.open(qztest::test_base_port(1), 50));
  auto seg = qztest::test_pattern(100000, 1);
  server.putSegment(5, seg);
  auto link = qztest::link_nodes(client, loop_addr(client.port()), server, loop_addr(server.port()));
  client.run();
  server.run();
  uint32_t tag = 0;
  // The client is already running, so the task is added under its lock.
  client.locked([&] { tag = client.download(5, {link.first}); });
  ASSERT_NE(tag, 0u);
  ASSERT_TRUE(wait_result(client, 1, std::chrono::seconds(20)));
  auto r = client.task.results();
  EXPECT_TRUE(r[0].ok) << r[0].code;
  EXPECT_TRUE(r[0].data == as_text(seg));
  client.stop();
  server.stop();
  // The setting belongs to the server class and outlives both nodes, so it is put back for later
  // tests in the same process.
  CPTPServer::set_pttserver_param("1");
}

}  // namespace
