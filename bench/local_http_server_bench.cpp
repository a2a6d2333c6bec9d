// Segment GETs from the engine's local HTTP server next to nginx serving the same bytes
// from a tmpfs, both read by wrk on loopback in the same run: 1 MB and 64 KB segments with
// 1 and 16 connections, in alternating rounds so both see the same load on a busy machine.
// The counters give requests/s and MB/s of each (the medians) and the ratio.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "delivery/buffer_mgr.h"
#include "delivery/thin_http_server.h"
#include "engine/engine_os.h"
#include "runtime/qz_singleton.h"

namespace {

constexpr int kChan = 3;
constexpr int kSeconds = 2;
constexpr int kRounds = 3;  // alternating rounds; the median of each side counts
// A benchmark's first argument indexes this array, and entry i is served as x_(i+1).ts, so
// reordering it changes which segment each row measures.
const size_t kSizes[] = {1u << 20, 64u << 10};

// Binds to port 0 so the kernel picks an unused loopback port, then reads that port back. The
// socket is closed before returning, so the number is free only at that moment and the caller
// should use it soon. Returns 0 when bind or getsockname fails.
uint16_t free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

std::string bytes_of(size_t n) {
  std::string s(n, '\0');
  // The i >> 9 term shifts the pattern by one every 512 bytes, so the blocks are not all alike:
  // byte 0 is 0, byte 1 is 131 and byte 512 is 1.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + (i >> 9)) & 0xFF);
  return s;
}

// Both servers with the same two segments: x_1.ts (1 MB) and x_2.ts (64 KB).
struct Servers {
  std::string dir;
  uint16_t enginePort = 0, nginxPort = 0;
  pid_t nginx = 0;

  // An early return leaves both ports at 0, which the benchmark reads as a server that did not
  // start.
  Servers() {
    char tmpl[] = "/dev/shm/qz_serve_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    qz_set_and_get_http_port(free_port(), 0);
    CBufferMgr* mgr = CBufferMgr::instance();
    enginePort = CThinHttpServer::peekServer()->waitListening(5000);
    mgr->init(kChan, 0, 0, 3, 0, "", 0);
    for (int i = 0; i < 2; ++i) {
      const std::string seg = bytes_of(kSizes[i]);
      unsigned char ready = 0;
      mgr->push(kChan, 2, static_cast<unsigned>(i + 1), reinterpret_cast<const unsigned char*>(seg.data()),
                static_cast<unsigned>(seg.size()), 0, 0, static_cast<unsigned>(seg.size()), 0, 0, ready);
      // The temporary stream is destroyed at the end of this statement, so the file is flushed and
      // closed before nginx starts.
      std::ofstream(dir + "/x_" + std::to_string(i + 1) + ".ts", std::ios::binary) << seg;
    }
    const uint16_t p = free_port();
    // With daemon and master process off, nginx stays in the forked child, so the pid from fork is
    // the one the destructor must stop. The temp paths keep its writes inside dir, and the high
    // keepalive_requests stops nginx from closing wrk's connections during a run.
    std::ofstream(dir + "/nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << dir << "/nginx.pid;\n"
        << "error_log " << dir << "/error.log warn;\nevents { worker_connections 256; }\n"
        << "http {\n  access_log off;\n  client_body_temp_path " << dir << "/b;\n  proxy_temp_path " << dir
        << "/p;\n  fastcgi_temp_path " << dir << "/f;\n  uwsgi_temp_path " << dir << "/u;\n  scgi_temp_path " << dir
        << "/s;\n  sendfile on;\n  keepalive_timeout 60;\n  keepalive_requests 1000000;\n"
        << "  server { listen 127.0.0.1:" << p << "; root " << dir << "; }\n}\n";
    nginx = fork();
    if (nginx == 0) {
      const std::string err = dir + "/error.log", conf = dir + "/nginx.conf";
      execlp("nginx", "nginx", "-e", err.c_str(), "-p", dir.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
      // Reached only when exec fails; _exit ends the child without running the parent's exit
      // handlers or flushing its copied stdio buffers.
      _exit(127);
    }
    // Up to 250 tries 20 ms apart give nginx about 5 seconds. Each try takes a new socket, and
    // nginxPort is set only once a connection succeeds.
    for (int i = 0; i < 250 && nginxPort == 0; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(p);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) nginxPort = p;
      close(fd);
      if (nginxPort == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Servers() {
    if (nginx > 0) {
      kill(nginx, SIGTERM);
      // Reaping nginx before the delete means it can no longer write into the directory.
      waitpid(nginx, nullptr, 0);
    }
    if (!dir.empty() && std::system(("rm -rf '" + dir + "'").c_str()) != 0) std::fprintf(stderr, "cleanup failed\n");
  }
};

Servers& servers() {
  static Servers s;
  return s;
}

// wrk's requests per second on one URL; 0 when it failed or saw errors.
double wrk_rate(const std::string& url, int connections) {
  // wrk needs at least one connection per thread: 1 connection gets 1 thread, 16 get 4.
  const int threads = connections < 4 ? connections : 4;
  const std::string cmd = "wrk -t" + std::to_string(threads) + " -c" + std::to_string(connections) + " -d" +
                          std::to_string(kSeconds) + "s '" + url + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return 0;
  double rate = 0;
  bool errors = false;
  char line[512];
  while (std::fgets(line, sizeof(line), p)) {
    std::sscanf(line, " Requests/sec: %lf", &rate);
    const std::string l(line);
    if (l.find("Non-2xx") != std::string::npos || l.find("Socket errors") != std::string::npos) errors = true;
  }
  // The shell's exit status also covers a missing wrk, so that case gives 0 as well.
  if (pclose(p) != 0 || errors) return 0;
  return rate;
}

// The engine's server and nginx take turns, so both see the same load on a busy machine.
void BM_LocalServerVsNginx(benchmark::State& state) {
  const size_t size = kSizes[state.range(0)];
  const int connections = static_cast<int>(state.range(1));
  Servers& s = servers();
  if (s.enginePort == 0 || s.nginxPort == 0) {
    state.SkipWithError("a server did not start (nginx installed?)");
    return;
  }
  const std::string name = "/x_" + std::to_string(state.range(0) + 1) + ".ts";
  const std::string engineUrl = "http://127.0.0.1:" + std::to_string(s.enginePort) + "/" + std::to_string(kChan) + name;
  const std::string nginxUrl = "http://127.0.0.1:" + std::to_string(s.nginxPort) + name;
  double engine = 0, nginx = 0;
  for (auto _ : state) {
    std::vector<double> e, n;
    for (int r = 0; r < kRounds; ++r) {
      e.push_back(wrk_rate(engineUrl, connections));
      n.push_back(wrk_rate(nginxUrl, connections));
    }
    std::sort(e.begin(), e.end());
    std::sort(n.begin(), n.end());
    // A failed round counts as 0 and sorts first: {0, 900, 1000} still gives 900, while two
    // failures give 0 and the row is reported as an error.
    engine = e[kRounds / 2];
    nginx = n[kRounds / 2];
    // Nominal wrk time for both sides, 2 * 3 * 2 = 12 seconds, not a measured time; the results
    // are in the counters.
    state.SetIterationTime(2.0 * kRounds * kSeconds);
  }
  if (engine == 0 || nginx == 0) state.SkipWithError("wrk failed or saw errors (wrk installed?)");
  const double mb = static_cast<double>(size) / 1e6;
  state.counters["engine_req_s"] = engine;
  state.counters["engine_MBps"] = engine * mb;
  state.counters["nginx_req_s"] = nginx;
  state.counters["nginx_MBps"] = nginx * mb;
  state.counters["ratio"] = nginx > 0 ? engine / nginx : 0;
}

// One iteration is enough because it already holds all the rounds.
BENCHMARK(BM_LocalServerVsNginx)
    ->ArgNames({"size", "conns"})
    ->Args({0, 1})
    ->Args({0, 16})
    ->Args({1, 1})
    ->Args({1, 16})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
