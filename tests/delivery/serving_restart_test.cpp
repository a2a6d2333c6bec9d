// ctest-labels: tsan
// The local HTTP server stops and starts again with the engine: after uninit its thread,
// sockets and buffers are gone and its port refuses connections; after the next init the
// first buffer call brings it back on the same port, serving as before.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "delivery/buffer_mgr.h"
#include "delivery/thin_http_server.h"
#include "engine/chan_api.h"
#include "engine/engine_api.h"
#include "engine/engine_os.h"
#include "tests/delivery/support/local_server.h"
#include "tests/runtime/support/loopback_ports.h"

namespace {

std::vector<std::string> entries(const char* path, bool links) {
  std::vector<std::string> out;
  DIR* d = opendir(path);
  const int own = dirfd(d);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.' || (links && std::atoi(e->d_name) == own)) continue;
    std::string name = std::string(path) + "/" + e->d_name;
    if (links) {
      char target[512] = {0};
      const ssize_t n = readlink(name.c_str(), target, sizeof(target) - 1);
      out.push_back(std::string(e->d_name) + " -> " + (n > 0 ? std::string(target, size_t(n)) : "?"));
    } else {
      out.push_back(e->d_name);
    }
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// The process's threads or descriptors once they settle to `want` (helpers may linger).
bool settles(const std::vector<std::string>& want, const char* path, bool links, std::vector<std::string>* got) {
  for (int i = 0; i < 500; ++i) {
    *got = entries(path, links);
    if (*got == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(ServingRestart, TheServerStopsAndStartsWithTheEngine) {
  char tmpl[] = "/tmp/qz_serving_restart_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const uint16_t port = qztest::free_port();
  ASSERT_EQ(apiSetGetHttpPort(port), port) << "fixed before the server first listens";
  std::thread([] {}).join();  // ThreadSanitizer starts its own thread now, not inside the cycle
  const std::vector<std::string> threads = entries("/proc/self/task", false);
  const std::vector<std::string> fds = entries("/proc/self/fd", true);
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_EQ(init(dir.c_str(), nullptr), 0);
    const int chan = 40 + cycle;
    ASSERT_EQ(apiBufferInitChan(chan, 0, 0, 3, 0, "", 0), 1);
    CThinHttpServer* server = CThinHttpServer::peekServer();
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->waitListening(5000), port);
    const std::string seg(3000, static_cast<char>('a' + cycle));
    unsigned char ready = 0;
    CBufferMgr::instance()->push(chan, 2, 5, reinterpret_cast<const unsigned char*>(seg.data()), 3000, 0, 0, 3000, 0, 0,
                                 ready);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/" + std::to_string(chan) + "/x_5.ts";
    EXPECT_EQ(qztest::curl_get(url).body, seg);

    uninit();
    EXPECT_FALSE(server->running());
    EXPECT_EQ(server->listenPort(), 0);
    EXPECT_EQ(CBufferMgr::instance()->getSolutionType(chan), 0) << "buffers are closed with the engine";
    EXPECT_FALSE(server->running()) << "no buffer call starts it while the engine is down";
    EXPECT_EQ(qztest::curl_get(url, "", 2).curlExit, 7) << "the port refuses connections";
    std::vector<std::string> now;
    EXPECT_TRUE(settles(threads, "/proc/self/task", false, &now)) << now.size() << " threads";
    EXPECT_TRUE(settles(fds, "/proc/self/fd", true, &now)) << now.size() << " descriptors";
  }
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
