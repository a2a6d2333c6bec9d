// ctest-labels: tsan
// The port a host is told is the port the local server listens on, and the server's port
// is drawn from the runtime's random source. Its own process: the port is process-wide.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "delivery/buffer_mgr.h"
#include "delivery/thin_http_server.h"
#include "engine/chan_api.h"
#include "engine/engine_os.h"
#include "tests/delivery/support/local_server.h"

namespace {

// A socket listening on a free loopback port, which the server then cannot bind.
struct TakenPort {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
  TakenPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof(a);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && listen(fd, 1) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
      port = ntohs(a.sin_port);
  }
  ~TakenPort() { close(fd); }
};

TEST(HttpPort, DrawsDoNotFollowTheSeededGenerator) {
  // Engines started in the same second seed rand() alike; their draws must still differ.
  std::set<uint16_t> seen;
  for (int i = 0; i < 8; ++i) {
    std::srand(7);
    const uint16_t p = qz_draw_http_port();
    EXPECT_GE(p, 39000);
    EXPECT_LT(p, 49000);
    seen.insert(p);
  }
  EXPECT_GT(seen.size(), 1u);
}

TEST(HttpPort, TheHostIsToldThePortListenedOnAfterATakenOne) {
  TakenPort taken;
  ASSERT_NE(taken.port, 0);
  // The port asked for before the server starts is taken by someone else.
  ASSERT_EQ(apiSetGetHttpPort(taken.port), taken.port);
  CBufferMgr::instance();
  // Asked at once, without waiting for the server: the answer is where it listens.
  const int told = apiSetGetHttpPort(0);
  CThinHttpServer* server = CThinHttpServer::peekServer();
  ASSERT_NE(server, nullptr);
  const uint16_t listening = server->waitListening(5000);
  ASSERT_NE(listening, 0);
  EXPECT_NE(listening, taken.port);
  EXPECT_EQ(told, listening);
  EXPECT_EQ(apiSetGetHttpPort(1234), listening);
  // A player that uses the port it was told reaches this server (its not-found page for a
  // channel it has no buffer of).
  const qztest::HttpReply r = qztest::curl_get("http://127.0.0.1:" + std::to_string(told) + "/9/x_1.ts", "", 3);
  EXPECT_EQ(r.status, 404);
  EXPECT_NE(r.body.find("<h1>404 Not found</h1>"), std::string::npos);
}

}  // namespace
