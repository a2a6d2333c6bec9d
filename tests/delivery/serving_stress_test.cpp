// ctest-labels: tsan
// The server thread, the buffer manager and the receivers together, as the engine runs
// them: a publisher thread pushing segments through a live buffer receiver, player
// connections reading them over keep-alive, a host thread opening, popping and closing
// other buffers, and a channel closed while replies from it are still being sent.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "delivery/buffer_mgr.h"
#include "delivery/buffer_receiver.h"
#include "engine/chan_api.h"
#include "engine/front_receiver.h"
#include "runtime/alloc.h"
#include "tests/delivery/support/local_server.h"

namespace {

std::string segment_bytes(uint32_t id, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((id * 31 + i * 7) & 0xFF);
  return s;
}

// One keep-alive connection: GET, then the head and the body of its Content-Length.
class Player {
 public:
  explicit Player(uint16_t port) : fd_(qztest::connect_local(port)) {}
  ~Player() {
    if (fd_ >= 0) close(fd_);
  }
  // The body, or empty when no whole reply came.
  // `pauseMs` waits after the request before reading, so the server's send blocks.
  std::string get(const std::string& path, int pauseMs = 0) {
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return "";
    if (pauseMs > 0) usleep(pauseMs * 1000);
    std::string got;
    size_t headEnd = std::string::npos;
    while ((headEnd = got.find("\r\n\r\n")) == std::string::npos) {
      std::string more = qztest::read_for(fd_, 5000, 1);
      if (more.empty()) return "";
      got += more;
    }
    const size_t cl = got.find("Content-Length: ");
    if (cl == std::string::npos || cl > headEnd) return "";
    const size_t want = std::stoul(got.substr(cl + 16));
    std::string body = got.substr(headEnd + 4);
    while (body.size() < want) {
      std::string more = qztest::read_for(fd_, 5000, want - body.size());
      if (more.empty()) return "";
      body += more;
    }
    return body;
  }

 private:
  int fd_;
};

TEST(ServingStress, PublisherPlayersAndHostTogether) {
  CBufferMgr* mgr = qztest::local_mgr();
  const uint16_t port = qztest::local_port();
  const int chan = qztest::fresh_chan();
  ASSERT_EQ(mgr->init(chan, 0, 0, 3, 0, "", 0), 1);
  CFrontReceiver front;
  CLiveBufferReceiver receiver(&front);
  constexpr uint32_t kSegments = 60;
  constexpr size_t kSize = 96 * 1024;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};

  std::thread publisher([&] {
    for (uint32_t id = 1; id <= kSegments; ++id) {
      const std::string seg = segment_bytes(id, kSize);
      while (!receiver.tryPublishTs(chan, id, 1400, kSize, 0, 2)) usleep(1000);
      for (size_t off = 0; off < kSize; off += 1400) {
        const unsigned n = static_cast<unsigned>(std::min<size_t>(1400, kSize - off));
        unsigned char ready = 0;
        receiver.onPublishTs(chan, id, reinterpret_cast<const unsigned char*>(seg.data() + off), n,
                             static_cast<unsigned>(off), 2000, kSize, 0, 0, 2, ready);
      }
      receiver.procHttpProxyEvent(chan);
      receiver.getPlayerCacheTimeMs(chan);
    }
  });
  // Two players share the segments: each takes every other one.
  std::vector<std::thread> players;
  for (int p = 0; p < 2; ++p) {
    players.emplace_back([&, p] {
      Player player(port);
      for (uint32_t id = 1 + p; id <= kSegments; id += 2) {
        const std::string body = player.get("/" + std::to_string(chan) + "/live_" + std::to_string(id) + ".ts");
        if (body != segment_bytes(id, kSize)) ++bad;
      }
    });
  }
  std::thread host([&] {
    while (!done) {
      const int other = qztest::fresh_chan();
      apiBufferInitChan(other, 0, 0, 3, 0, "", 0);
      unsigned char ready = 0;
      const std::string seg = segment_bytes(7, 5000);
      mgr->push(other, 2, 1, reinterpret_cast<const unsigned char*>(seg.data()), 5000, 0, 0, 5000, 0, 0, ready);
      uint32_t id = 1, offset = 0, len = 0, cap = 0, ts = 0, tsLen = 0;
      uint64_t total = 0;
      int rid = 0;
      const unsigned char* data = apiBufferPop(other, 2, 0, 0, id, &offset, len, cap, ts, tsLen, total, rid);
      if (data == nullptr || len != 5000 || std::memcmp(data, seg.data(), 5000) != 0) ++bad;
      apiBufferClearChan(other, 2);
      apiBufferCloseChan(other);
      apiIsBlockExists(chan, 0, 1, 4);
    }
  });
  publisher.join();
  for (auto& t : players) t.join();
  done = true;
  host.join();
  EXPECT_EQ(bad, 0);

  // Closing a channel while a long reply from it is on its way: the reply's bytes stay
  // valid until the server has sent them.
  const std::string big = segment_bytes(99, 6u << 20);
  unsigned char ready = 0;
  mgr->push(chan, 2, 999, reinterpret_cast<const unsigned char*>(big.data()), static_cast<unsigned>(big.size()), 0, 0,
            static_cast<unsigned>(big.size()), 0, 0, ready);
  std::string got;
  std::thread slow([&] {
    Player player(port);
    got = player.get("/" + std::to_string(chan) + "/live_999.ts", 300);
  });
  usleep(100000);
  mgr->close(chan);
  slow.join();
  EXPECT_TRUE(got == big);
}

}  // namespace
