// Download speed of the thin HTTP client from nginx on loopback, one 64 MiB file at a time
// and four in parallel, next to curl fetching the same file in the same run; "ratio" is the
// client's rate over curl's.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/thin_http_client.h"

namespace {

constexpr uint64_t kFileSize = 64ull << 20;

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

bool listening(uint16_t port) {
  for (int i = 0; i < 250; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// nginx serving a 64 MiB file from a temporary directory, for the whole run.
struct Server {
  std::string dir;
  uint16_t port = 0;
  pid_t pid = 0;

  Server() {
    char tmpl[] = "/tmp/qz_http_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    const std::string file = dir + "/file.bin";
    if (std::system(("head -c " + std::to_string(kFileSize) + " /dev/urandom > '" + file + "'").c_str()) != 0) return;
    const uint16_t p = free_port();
    std::ofstream(dir + "/nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << dir << "/nginx.pid;\n"
        << "error_log " << dir << "/error.log warn;\nevents { worker_connections 64; }\n"
        << "http {\n  access_log off;\n  client_body_temp_path " << dir << "/b;\n  proxy_temp_path " << dir
        << "/p;\n  fastcgi_temp_path " << dir << "/f;\n  uwsgi_temp_path " << dir << "/u;\n  scgi_temp_path "
        << dir << "/s;\n  sendfile on;\n  keepalive_timeout 60;\n"
        << "  server { listen 127.0.0.1:" << p << "; root " << dir << "; }\n}\n";
    pid = fork();
    if (pid == 0) {
      const std::string err = dir + "/error.log", conf = dir + "/nginx.conf";
      execlp("nginx", "nginx", "-e", err.c_str(), "-p", dir.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (listening(p)) port = p;
  }
  ~Server() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (!dir.empty() && std::system(("rm -rf '" + dir + "'").c_str()) != 0) std::fprintf(stderr, "cleanup failed\n");
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/file.bin"; }
};

Server& server() {
  static Server s;
  return s;
}

// Counts the body bytes of one download.
class Counter final : public httpRecieve {
 public:
  int onFinished(uint32_t, uint16_t status, void*) override {
    http_client_close_task(task);
    std::lock_guard<std::mutex> g(m);
    this->status = status;
    done = true;
    cv.notify_all();
    return 0;
  }
  int onRecieve(uint32_t, const char*, uint32_t, uint32_t len, uint32_t, void*) override {
    bytes += len;
    return static_cast<int>(len);
  }
  int onSended(uint32_t, const void*, void*) override { return 0; }
  void onReciverReleased() override {
    std::lock_guard<std::mutex> g(m);
    released = true;
    cv.notify_all();
  }
  std::mutex m;
  std::condition_variable cv;
  void* task = nullptr;
  uint64_t bytes = 0;
  uint16_t status = 0;
  bool done = false;
  bool released = false;
};

// Seconds the thin client takes for `parallel` downloads of the file at once.
double client_seconds(int parallel, benchmark::State& state) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<Counter> counters(static_cast<size_t>(parallel));
  for (Counter& c : counters) {
    c.task = http_client_create_task(&c, nullptr, server().url().c_str(), 1, 768);
    http_client_set_timeout(c.task, 600);
    http_client_do_task(c.task, 3);
  }
  for (Counter& c : counters) {
    std::unique_lock<std::mutex> l(c.m);
    c.cv.wait(l, [&c] { return c.done; });
    if (c.status != 200 || c.bytes != kFileSize) state.SkipWithError("download incomplete");
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (Counter& c : counters) {
    http_client_release_recver(&c);
    std::unique_lock<std::mutex> l(c.m);
    c.cv.wait(l, [&c] { return c.released; });
  }
  return seconds;
}

// Seconds curl takes for the same downloads, one process each: the longest of their own
// totals (connect to last byte), so starting the processes does not count against curl.
double curl_seconds(int parallel, benchmark::State& state) {
  std::string cmd = "(";
  for (int i = 0; i < parallel; ++i) cmd += "curl -s -o /dev/null -w '%{time_total}\\n' '" + server().url() + "' & ";
  cmd += "wait)";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    state.SkipWithError("curl failed");
    return 1;
  }
  double longest = 0, t = 0;
  int lines = 0;
  while (std::fscanf(p, "%lf", &t) == 1) {
    longest = std::max(longest, t);
    ++lines;
  }
  if (pclose(p) != 0 || lines != parallel) state.SkipWithError("curl failed");
  return longest;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The client and curl take turns in every iteration, so both see the same load on a busy
// machine; the time is the client's, and the counters give both rates (from the median
// iteration of each, so one iteration slowed by another process does not decide) and
// their ratio.
void BM_ThinHttpClientVsCurl(benchmark::State& state) {
  const int parallel = static_cast<int>(state.range(0));
  if (server().port == 0) {
    state.SkipWithError("nginx did not start");
    return;
  }
  http_client_initialze(1);
  std::vector<double> client, curl;
  for (auto _ : state) {
    const double c = client_seconds(parallel, state);
    curl.push_back(curl_seconds(parallel, state));
    client.push_back(c);
    state.SetIterationTime(c);
  }
  const double bytes = parallel * static_cast<double>(kFileSize);
  state.counters["client_MBps"] = bytes / median(client) / 1e6;
  state.counters["curl_MBps"] = bytes / median(curl) / 1e6;
  state.counters["ratio"] = median(curl) / median(client);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

BENCHMARK(BM_ThinHttpClientVsCurl)->Arg(1)->Arg(4)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
