// What the engine costs a device between and during plays, counted from /proc for the
// engine's threads (this benchmark's own thread left out):
//   BM_EngineIdle: the engine started with no channel; CPU ms and thread wake-ups (voluntary
//     and involuntary context switches) per second, beside the goal (under 2 ms and under
//     50 per second), and the wake-ups of each engine thread (threads the engine does not
//     name carry the process's name).
//   BM_EnginePlayOne: one live channel from the loopback origin's CDN with ffmpeg reading
//     the local server at the live pace; the engine's CPU seconds per minute of play and
//     its wake-ups per second, beside ffmpeg reading the same HLS from nginx with -c copy
//     for the same time ("ratio" = engine / ffmpeg).
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "demo/http_get.h"
#include "engine/chan_api.h"
#include "engine/engine_api.h"
#include "engine/front_receiver.h"
#include "live/zik_lnet_pm.h"
#include "tests/live/support/live_origin_proc.h"
#include "tests/runtime/support/log_capture.h"
#include "tests/runtime/support/loopback_ports.h"
#include "tests/runtime/support/temp_dir.h"

namespace {

struct ThreadUse {
  std::string name;
  double cpuMs = 0;
  double switches = 0;
};

// The process's threads but the calling one, by thread id.
std::map<long, ThreadUse> engine_threads() {
  std::map<long, ThreadUse> out;
  const long self = long(syscall(SYS_gettid));
  const double tickMs = 1000.0 / double(sysconf(_SC_CLK_TCK));
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent* e = readdir(dir)) {
    const long tid = std::atol(e->d_name);
    if (tid <= 0 || tid == self) continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    ThreadUse use;
    if (FILE* f = std::fopen((base + "/status").c_str(), "r")) {
      char line[256];
      while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned long long n = 0;
        char name[64];
        if (std::sscanf(line, "Name: %63s", name) == 1) use.name = name;
        if (std::sscanf(line, "voluntary_ctxt_switches: %llu", &n) == 1) use.switches += double(n);
        if (std::sscanf(line, "nonvoluntary_ctxt_switches: %llu", &n) == 1) use.switches += double(n);
      }
      std::fclose(f);
    }
    if (FILE* f = std::fopen((base + "/stat").c_str(), "r")) {
      char text[1024] = {0};
      size_t n = std::fread(text, 1, sizeof text - 1, f);
      std::fclose(f);
      text[n] = '\0';
      // Fields after the parenthesised name: state is field 3, utime 14, stime 15.
      if (const char* p = std::strrchr(text, ')')) {
        unsigned long long utime = 0, stime = 0;
        if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) == 2)
          use.cpuMs = double(utime + stime) * tickMs;
      }
    }
    out[tid] = use;
  }
  closedir(dir);
  return out;
}

// What the engine's threads used over `seconds`: the totals, and per thread name.
struct Usage {
  double cpuMs = 0, switches = 0;
  std::map<std::string, double> switchesByName;
};

Usage usage_over(double seconds, const std::function<void()>& during = nullptr) {
  std::map<long, ThreadUse> before = engine_threads();
  rusage r0{};
  getrusage(RUSAGE_SELF, &r0);
  if (during) {
    during();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(long(seconds * 1000)));
  }
  rusage r1{};
  getrusage(RUSAGE_SELF, &r1);
  Usage u;
  auto ms = [](const rusage& r) {
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
  };
  // getrusage has microseconds where /proc has clock ticks; this thread only sleeps.
  u.cpuMs = ms(r1) - ms(r0);
  for (const auto& [tid, now] : engine_threads()) {
    auto it = before.find(tid);
    const double was = it == before.end() ? 0 : it->second.switches;
    u.switches += now.switches - was;
    u.switchesByName[now.name] += now.switches - was;
  }
  return u;
}

// The engine with the live subsystem, started once for the process in its own directory.
void engine() {
  static qztest::TempDir* dir = [] {
    auto* d = new qztest::TempDir();
    ILiveNetPm::install(ZikLNetPm::installed());
    init(d->path().c_str(), nullptr);
    apiSetGetHttpPort(qztest::free_port());
    return d;
  }();
  (void)dir;
}

void BM_EngineIdle(benchmark::State& state) {
  engine();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // started and settled
  Usage total;
  double seconds = 0;
  for (auto _ : state) {
    Usage u = usage_over(10);
    total.cpuMs += u.cpuMs;
    total.switches += u.switches;
    for (const auto& [name, n] : u.switchesByName) total.switchesByName[name] += n;
    seconds += 10;
  }
  state.counters["cpu_ms_per_s"] = total.cpuMs / seconds;
  state.counters["goal_cpu_ms_per_s"] = 2;
  state.counters["wakeups_per_s"] = total.switches / seconds;
  state.counters["goal_wakeups_per_s"] = 50;
  for (const auto& [name, n] : total.switchesByName) state.counters["wakeups_per_s_" + name] = n / seconds;
}
BENCHMARK(BM_EngineIdle)->Iterations(1)->Unit(benchmark::kMillisecond);

double child_cpu_ms(const std::vector<std::string>& argv, bool* ok) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> v;
    for (const auto& s : argv) v.push_back(const_cast<char*>(s.c_str()));
    v.push_back(nullptr);
    execvp(v[0], v.data());
    _exit(127);
  }
  int status = 0;
  rusage u{};
  *ok = wait4(pid, &status, 0, &u) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Segment lines of the channel's local index.
int listed_segments(uint16_t port, int chan) {
  demo::HttpReply r = demo::http_get(port, "/" + std::to_string(chan) + "/index.m3u8", 3000);
  int n = 0;
  for (size_t p = r.body.find(".ts"); p != std::string::npos; p = r.body.find(".ts", p + 1)) ++n;
  return n;
}

void BM_EnginePlayOne(benchmark::State& state) {
  qztest::LiveOriginProc origin;
  if (!origin.ok()) return state.SkipWithError(origin.error().c_str());
  engine();
  std::this_thread::sleep_for(std::chrono::seconds(5));  // the engine settled, as a host runs it
  // The port asked for may be taken by the time the local server starts: the port it logs
  // it listens on is the one to read (the log is captured only until then).
  auto log = std::make_unique<qztest::LogCapture>();
  std::string start = origin.start("&port-b=" + std::to_string(qztest::free_port()) + "&port-r=50");
  CFrontReceiver host;  // the host's receiver: segments reach the player buffer through it
  int chan = startLiveChannel(origin.init(9101).c_str(), start.c_str(), nullptr, 1, &host);
  if (chan <= 0) return state.SkipWithError("the channel did not start");
  apiBufferInitChan(chan, 0, 0, 3, 0, "", 0);
  uint16_t port = 0;
  for (int i = 0; i < 1000 && port == 0; ++i) {
    const std::string mark = "ThinHttpServer,success to listen port:";
    for (const auto& l : log->lines()) {
      const size_t at = l.text.find(mark);
      if (at != std::string::npos) port = uint16_t(std::atoi(l.text.c_str() + at + mark.size()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  log.reset();
  if (port == 0) return state.SkipWithError("the local server logged no port");
  // Three segments buffered before the player starts, as a player app waits for them.
  for (int i = 0; i < 300 && listed_segments(port, chan) < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (listed_segments(port, chan) < 3) return state.SkipWithError("the local index listed no segments within 30 s");
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/" + std::to_string(chan) + "/index.m3u8";
  // As long as the live benchmark's play: a longer one meets a local index that stops
  // listing segments after some 20 s, with the old loops as with these.
  const int playSeconds = 15;
  double engineMs = 0, ffmpegMs = 0, switches = 0, seconds = 0;
  std::map<std::string, double> byName;
  bool ok = true;
  for (auto _ : state) {
    // ffmpeg plays the local server at the live pace while the engine's use is counted;
    // then ffmpeg alone reads nginx's copy for the same time.
    Usage u = usage_over(playSeconds, [&] {
      child_cpu_ms({"timeout", "60", "ffmpeg", "-v", "error", "-nostdin", "-re", "-i", url, "-t", std::to_string(playSeconds), "-c",
                    "copy", "-f", "null", "-"},
                   &ok);
    });
    if (!ok) break;
    const double direct = child_cpu_ms({"timeout", "60", "ffmpeg", "-v", "error", "-nostdin", "-re", "-i", origin.index_url(), "-t",
                                        std::to_string(playSeconds), "-c", "copy", "-f", "null", "-"},
                                       &ok);
    if (!ok) break;
    engineMs += u.cpuMs;
    switches += u.switches;
    for (const auto& [name, n] : u.switchesByName) byName[name] += n;
    ffmpegMs += direct;
    seconds += playSeconds;
  }
  stopChannel(chan);
  apiBufferCloseChan(chan);
  if (!ok) return state.SkipWithError("ffmpeg could not read the channel");
  state.counters["engine_cpu_s_per_min"] = engineMs / seconds * 60 / 1000;
  state.counters["ffmpeg_cpu_s_per_min"] = ffmpegMs / seconds * 60 / 1000;
  state.counters["ratio"] = ffmpegMs > 0 ? engineMs / ffmpegMs : 0;
  state.counters["goal_ratio"] = 5;
  state.counters["engine_wakeups_per_s"] = switches / seconds;
  for (const auto& [name, n] : byName) state.counters["wakeups_per_s_" + name] = n / seconds;
}
BENCHMARK(BM_EnginePlayOne)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
