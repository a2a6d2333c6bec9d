// A live channel against the loopback origin (tests/origin/live_origin.py), with the engine
// in this process and ffmpeg beside it in the same run:
//   BM_LiveStartup: from startLiveChannel to the first segment served by the local HTTP
//     server, split into the tracker round trip and the first address notice (the first
//     metric map's "tRRtt" and "firstAddrTrMs"), the first index and the first segment the
//     CDN sent (nginx's access log), the first local index listing a segment and the head
//     of the first segment's reply (its body follows at the media's pace); beside it
//     ffmpeg opening the same HLS on nginx and reading its first frame ("ratio" = engine /
//     ffmpeg); "running_segment_ms" and "running_ratio" leave out the first channel, which
//     joins the origin's channel as it begins.
//   BM_LiveCpu/idle: channels that only keep their tracker and timers (no address notice),
//     CPU milliseconds per second per channel.
//   BM_LiveCpu/cdn: one channel playing from the CDN with a player reading the local server,
//     CPU ms per second, beside ffmpeg reading the same live HLS at its own pace ("ratio").
//   BM_LivePeerShare/N: N viewer processes in network namespaces (scripts/swarm) on the
//     server peer's channel: the share of the segment bytes they played at steady state that
//     came from common peers, the server peer and the CDN, and their origin bytes per viewer
//     beside ffmpeg's playing the same HLS from nginx. Common peers need Java hosts (their
//     RsaHelper): QZ_SWARM_BUILD=build/asan (a build with the tests) gives them.
//   BM_LiveShareAtLoss/N: N viewers at 5% loss: the share of the segment bytes due at steady
//     state that came from common peers, skipped segments counted as due, with the skipped
//     and cut-short segments; beside it the origin bytes per viewer over ffmpeg's.
//   BM_LiveOriginEgress/N: N viewers: all the origin (CDN plus server peer) sent at steady
//     state over what one plain ffmpeg player took ("ratio"), and how many viewers took
//     each segment from the origin.
//   BM_LiveCpuRelay: five viewers; the CPU of the one that relays the most, beside ffmpeg's
//     (C++ hosts only: a JVM's CPU is not the engine's).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "demo/http_get.h"
#include "engine/chan_api.h"
#include "engine/engine_api.h"
#include "engine/front_receiver.h"
#include "live/zik_lnet_pm.h"
#include "tests/live/support/live_origin_proc.h"
#include "tests/live/support/swarm_run.h"
#include "tests/runtime/support/loopback_ports.h"
#include "tests/runtime/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double self_cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// One GET on the local server; the status (200, or 206 for a segment), and when its head
// was in (ms after the call).
int get(uint16_t port, const std::string& path, std::string* body = nullptr, double* headMs = nullptr) {
  demo::HttpReply r = demo::http_get(port, path, 3000);
  if (body != nullptr) *body = r.body;
  if (headMs != nullptr) *headMs = r.headMs;
  return demo::got_body(r) ? 200 : r.status;
}

// The first segment URI of an index text, or empty.
std::string first_segment(const std::string& index) {
  size_t pos = 0;
  while (pos < index.size()) {
    size_t eol = index.find('\n', pos);
    std::string line = index.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    pos = eol == std::string::npos ? index.size() : eol + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] != '#') return line;
  }
  return std::string();
}

class Host : public CFrontReceiver {
 public:
  int onPublishMetric(int, const std::map<std::string, std::string>& m) override {
    std::lock_guard<std::mutex> hold(mu);
    if (first.empty()) first = m;
    return 0;
  }
  std::map<std::string, std::string> firstMetric() {
    std::lock_guard<std::mutex> hold(mu);
    return first;
  }
  std::mutex mu;
  std::map<std::string, std::string> first;
};

// The engine, started once for the process.
struct Engine {
  Engine() {
    ILiveNetPm::install(ZikLNetPm::installed());
    init(dir.path().c_str(), nullptr);
    port = uint16_t(apiSetGetHttpPort(qztest::free_port()));
  }
  qztest::TempDir dir;
  uint16_t port = 0;
};

Engine& engine() {
  static Engine* e = new Engine();
  return *e;
}

// A child process run to its end; its wall time and CPU time in ms (-1 when it failed).
struct ChildRun {
  double wallMs = -1, cpuMs = -1;
};
ChildRun run_child(const std::vector<std::string>& argv) {
  ChildRun r;
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> v;
    for (auto& s : argv) v.push_back(const_cast<char*>(s.c_str()));
    v.push_back(nullptr);
    execvp(v[0], v.data());
    _exit(127);
  }
  int status = 0;
  rusage u{};
  if (wait4(pid, &status, 0, &u) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return r;
  r.wallMs = ms_since(t0);
  r.cpuMs = (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
  return r;
}

double metric(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? -1 : std::atof(it->second.c_str());
}

double epoch_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void BM_LiveStartup(benchmark::State& state) {
  qztest::LiveOriginProc origin;
  if (!origin.ok()) return state.SkipWithError(origin.error().c_str());
  Engine& e = engine();
  double total = 0, tracker = 0, notice = 0, cdnIndex = 0, cdnSegment = 0, localIndex = 0, ffmpeg = 0;
  double firstChannel = 0, firstChannelHead = 0, segmentHead = 0, running = 0;
  int n = 0;
  uint64_t cid = 7000;
  for (auto _ : state) {
    Host host;
    const double epoch0 = epoch_seconds();
    auto t0 = Clock::now();
    std::string start = origin.start("&port-b=" + std::to_string(qztest::free_port()) + "&port-r=50");
    int chan = startLiveChannel(origin.init(++cid).c_str(), start.c_str(), nullptr, 1, &host);
    if (chan <= 0) return state.SkipWithError("the channel did not start");
    apiBufferInitChan(chan, 0, 0, 3, 0, "", 0);
    const std::string base = "/" + std::to_string(chan) + "/";
    double served = -1, listed = -1, headAt = -1;
    while (ms_since(t0) < 30000) {
      std::string text;
      if (get(e.port, base + "index.m3u8", &text) == 200) {
        std::string first = first_segment(text);
        if (!first.empty() && listed < 0) listed = ms_since(t0);
        const double asked = ms_since(t0);
        double headMs = -1;
        if (!first.empty() && get(e.port, base + first, nullptr, &headMs) == 200) {
          served = ms_since(t0);
          headAt = asked + headMs;
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The first metric map holds the tracker figures.
    while (host.firstMetric().empty() && ms_since(t0) < 45000)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::map<std::string, std::string> m = host.firstMetric();
    stopChannel(chan);
    apiBufferCloseChan(chan);
    if (served < 0) return state.SkipWithError("no segment within 30 s");
    // nginx logs each request when its reply is out: the first index and segment this
    // channel took from the CDN.
    double index = -1, segment = -1;
    for (const qztest::OriginRequest& r : origin.requests()) {
      if (r.time < epoch0) continue;
      const double at = (r.time - epoch0) * 1000;
      if (index < 0 && r.path.size() > 5 && r.path.compare(r.path.size() - 5, 5, ".m3u8") == 0) index = at;
      if (segment < 0 && r.segment() != 0) segment = at;
    }
    ChildRun f = run_child({"ffmpeg", "-v", "error", "-nostdin", "-i", origin.index_url(), "-frames:v", "1", "-f",
                            "null", "-"});
    if (n == 0) {
      firstChannel = served;
      firstChannelHead = headAt;
    } else {
      running += served;
    }
    total += served;
    tracker += metric(m, "tRRtt");
    notice += metric(m, "firstAddrTrMs");
    cdnIndex += index;
    cdnSegment += segment;
    localIndex += listed;
    segmentHead += headAt;
    ffmpeg += f.wallMs;
    ++n;
    state.SetIterationTime(served / 1000.0);
    // Let the closed channel leave before the next start.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
  }
  if (n == 0) return;
  state.counters["first_segment_ms"] = total / n;
  // The process's first channel apart: it joins the origin's channel as it begins (an
  // index of one segment), so the lead of whole segments waits for the origin to publish
  // them.
  state.counters["first_channel_segment_ms"] = firstChannel;
  state.counters["first_channel_segment_head_ms"] = firstChannelHead;
  state.counters["tracker_rtt_ms"] = tracker / n;
  state.counters["first_notice_ms"] = notice / n;
  state.counters["cdn_index_ms"] = cdnIndex / n;
  state.counters["cdn_segment_ms"] = cdnSegment / n;
  state.counters["local_index_ms"] = localIndex / n;
  // The local server hands a segment out at the media's pace: its head (and first bytes)
  // long before its end.
  state.counters["first_segment_head_ms"] = segmentHead / n;
  state.counters["ffmpeg_ms"] = ffmpeg / n;
  state.counters["ratio"] = ffmpeg > 0 ? total / ffmpeg : 0;
  // The later channels join a channel that has run for a while: its index lists a full
  // window at once.
  if (n > 1) {
    state.counters["running_segment_ms"] = running / (n - 1);
    state.counters["running_ratio"] = ffmpeg > 0 ? (running / (n - 1)) / (ffmpeg / n) : 0;
  }
}
BENCHMARK(BM_LiveStartup)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// CPU of the process over `seconds` of wall time while `work` runs beside it.
double cpu_over(double seconds) {
  double c0 = self_cpu_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
  return self_cpu_ms() - c0;
}

void BM_LiveCpuIdle(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  qztest::LiveOriginProc origin({"--mode", "none"});
  if (!origin.ok()) return state.SkipWithError(origin.error().c_str());
  engine();
  std::vector<int> ids;
  for (int i = 0; i < channels; ++i) {
    std::string start = origin.start("&port-b=" + std::to_string(qztest::free_port()) + "&port-r=50");
    // Each channel its own key: the same key would replace the one before.
    size_t at = start.find("chan=c1");
    start.replace(at, 7, "chan=c1x" + std::to_string(i));
    int id = startLiveChannel(origin.init(8000 + i).c_str(), start.c_str(), nullptr, 0, nullptr);
    if (id <= 0) return state.SkipWithError("a channel did not start");
    ids.push_back(id);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // logged in
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    cpu += cpu_over(10);
    wall += 10;
  }
  for (int id : ids) stopChannel(id);
  std::this_thread::sleep_for(std::chrono::seconds(6));  // every channel freed
  // The engine's own threads without a channel, over the same time.
  double base = cpu_over(10);
  state.counters["engine_cpu_ms_per_s"] = base / 10;
  state.counters["cpu_ms_per_s_per_channel"] = (cpu / wall - base / 10) / channels;
}
BENCHMARK(BM_LiveCpuIdle)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_LiveCpuCdn(benchmark::State& state) {
  qztest::LiveOriginProc origin;
  if (!origin.ok()) return state.SkipWithError(origin.error().c_str());
  Engine& e = engine();
  // The engine's own threads without a channel first: the channel's part is what it adds.
  const double base = cpu_over(5) / 5;
  Host host;
  std::string start = origin.start("&port-b=" + std::to_string(qztest::free_port()) + "&port-r=50");
  int chan = startLiveChannel(origin.init(9001).c_str(), start.c_str(), nullptr, 1, &host);
  if (chan <= 0) return state.SkipWithError("the channel did not start");
  apiBufferInitChan(chan, 0, 0, 3, 0, "", 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(e.port) + "/" + std::to_string(chan) + "/index.m3u8";
  double cpu = 0, ffmpegCpu = 0, seconds = 0;
  for (auto _ : state) {
    // A player on the local server (ffmpeg at the live pace) while the engine's CPU is
    // counted; then ffmpeg alone on nginx's copy for the same time.
    double c0 = self_cpu_ms();
    ChildRun player = run_child({"ffmpeg", "-v", "error", "-nostdin", "-re", "-i", url, "-t", "15", "-c", "copy",
                                 "-f", "null", "-"});
    cpu += self_cpu_ms() - c0;
    ChildRun direct = run_child({"ffmpeg", "-v", "error", "-nostdin", "-re", "-i", origin.index_url(), "-t", "15",
                                 "-c", "copy", "-f", "null", "-"});
    if (player.wallMs < 0 || direct.wallMs < 0) return state.SkipWithError("ffmpeg could not read the channel");
    ffmpegCpu += direct.cpuMs;
    seconds += 15;
  }
  stopChannel(chan);
  apiBufferCloseChan(chan);
  state.counters["engine_cpu_ms_per_s"] = cpu / seconds;
  state.counters["engine_idle_cpu_ms_per_s"] = base;
  state.counters["channel_cpu_ms_per_s"] = cpu / seconds - base;
  state.counters["ffmpeg_cpu_ms_per_s"] = ffmpegCpu / seconds;
  state.counters["ratio"] = ffmpegCpu > 0 ? cpu / ffmpegCpu : 0;
}
BENCHMARK(BM_LiveCpuCdn)->Iterations(1)->Unit(benchmark::kMillisecond);

// The build whose viewers the swarm runs: QZ_SWARM_BUILD, else this one. One with the
// tests has the JNI test host, whose viewers are Java hosts: only they unlock the tracker's
// signed tokens, without which an engine links to no common peer.
std::string swarm_build(bool& jvm) {
  const char* env = std::getenv("QZ_SWARM_BUILD");
  std::string build = env != nullptr && *env != '\0' ? env : QZ_BINARY_DIR;
  jvm = access((build + "/tests/java/libqz_jni_testhost.so").c_str(), R_OK) == 0;
  return build;
}

// The swarm script (engine processes in network namespaces of their own, the server peer as
// the source, `loss` percent of the UDP they receive dropped) with ffmpeg playing the CDN's
// HLS itself beside them; false with the reason set when it could not run.
bool swarm(benchmark::State& state, int viewers, qztest::SwarmRun& run, int loss = 0, int seconds = 40) {
  bool jvm = false;
  const std::string build = swarm_build(jvm);
  run = qztest::run_swarm(build, {"--viewers", std::to_string(viewers), "--loss", std::to_string(loss), "--seconds",
                                  std::to_string(seconds), "--warmup", "8", "--mode", "peer", "--host",
                                  jvm ? "jvm" : "cxx", "--ffmpeg"},
                          "", 0, seconds + 200);
  state.counters["jvm_hosts"] = jvm ? 1 : 0;
  if (run.status == qztest::SwarmRun::kSkipped) {
    state.SkipWithError(run.lineStarting("swarm: skipped").c_str());
    return false;
  }
  if (run.status != 0 || run.records("steady ").empty() || run.records("ffmpeg ").empty()) {
    state.SkipWithError(("the swarm failed: " + run.text()).c_str());
    return false;
  }
  return true;
}

double record_double(const std::map<std::string, std::string>& r, const char* key) {
  auto it = r.find(key);
  return it == r.end() ? -1 : std::atof(it->second.c_str());
}

// Share of the segment bytes the viewers played at steady state that came from common
// peers (and from the server peer and the CDN), and the CDN bytes per viewer beside those
// of ffmpeg playing the same HLS from nginx ("cdn_ratio": 1 means no offload).
void BM_LivePeerShare(benchmark::State& state) {
  const int viewers = static_cast<int>(state.range(0));
  qztest::SwarmRun run;
  for (auto _ : state)
    if (!swarm(state, viewers, run)) return;
  const auto steady = run.records("steady ")[0];
  const auto ffmpeg = run.records("ffmpeg ")[0];
  double origin = 0, played = 0;
  for (const auto& r : run.records("result ")) {
    origin += record_double(r, "steady_cdn") + record_double(r, "steady_server_peer");
    played += record_double(r, "steady_bytes");
  }
  state.counters["common_peers_pct"] = record_double(steady, "common_peers_pct");
  state.counters["server_peer_pct"] = record_double(steady, "server_peer_pct");
  state.counters["cdn_pct"] = record_double(steady, "cdn_pct");
  state.counters["played_MB_per_viewer"] = played / viewers / 1e6;
  state.counters["origin_MB_per_viewer"] = origin / viewers / 1e6;
  state.counters["ffmpeg_cdn_MB"] = record_double(ffmpeg, "steady_cdn") / 1e6;
  // Origin bytes per viewer over a plain player's: 1 means no offload.
  state.counters["origin_ratio"] = record_double(ffmpeg, "steady_cdn") > 0
                                       ? origin / viewers / record_double(ffmpeg, "steady_cdn")
                                       : 0;
}
BENCHMARK(BM_LivePeerShare)->Arg(2)->Arg(4)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);

// The steady-state sums of the swarm's viewers: segments played, skipped and cut short,
// and the bytes played and those the origin (CDN and server peer) sent.
struct SteadySums {
  double segments = 0, skipped = 0, cut = 0, played = 0, origin = 0, commonPeers = 0, stalls = 0;
};
SteadySums steady_sums(const qztest::SwarmRun& run) {
  SteadySums s;
  for (const auto& r : run.records("result ")) {
    s.segments += record_double(r, "steady_segments");
    s.skipped += record_double(r, "steady_skipped");
    s.cut += record_double(r, "steady_cut");
    s.played += record_double(r, "steady_bytes");
    s.origin += record_double(r, "steady_cdn") + record_double(r, "steady_server_peer");
    s.commonPeers += record_double(r, "steady_common_peers");
    s.stalls += std::max(0.0, record_double(r, "stalls"));  // after each player's start
  }
  return s;
}

// N viewers at 5% loss: the share of the segment bytes due at steady state that came from
// common peers, a skipped segment counting as due bytes none of them gave (a cut one counts
// only what arrived); the goal is 80% with nothing skipped or cut. Beside it the origin
// bytes per viewer over ffmpeg's for the same stream.
void BM_LiveShareAtLoss(benchmark::State& state) {
  const int viewers = static_cast<int>(state.range(0));
  qztest::SwarmRun run;
  for (auto _ : state)
    if (!swarm(state, viewers, run, 5, 50)) return;
  const SteadySums s = steady_sums(run);
  const auto steady = run.records("steady ")[0];
  const auto ffmpeg = run.records("ffmpeg ")[0];
  const double segmentBytes = s.segments > 0 ? s.played / s.segments : 0;
  const double due = s.played + s.skipped * segmentBytes;
  state.counters["common_peers_pct_of_played"] = record_double(steady, "common_peers_pct");
  state.counters["common_peers_pct_of_due"] = due > 0 ? 100.0 * s.commonPeers / due : 0;
  state.counters["server_peer_pct"] = record_double(steady, "server_peer_pct");
  state.counters["cdn_pct"] = record_double(steady, "cdn_pct");
  state.counters["segments_played"] = s.segments;
  state.counters["segments_skipped"] = s.skipped;
  state.counters["segments_cut"] = s.cut;
  state.counters["stalls"] = s.stalls;
  state.counters["skipped_pct"] = s.segments + s.skipped > 0 ? 100.0 * s.skipped / (s.segments + s.skipped) : 0;
  state.counters["goal_met"] = due > 0 && 100.0 * s.commonPeers / due >= 80 && s.skipped == 0 && s.cut == 0;
  state.counters["origin_ratio"] = record_double(ffmpeg, "steady_cdn") > 0
                                       ? s.origin / viewers / record_double(ffmpeg, "steady_cdn")
                                       : 0;
}
BENCHMARK(BM_LiveShareAtLoss)->Arg(10)->Arg(20)->Iterations(1)->Unit(benchmark::kMillisecond);

// N viewers without loss: what the origin (CDN plus server peer) sent for the whole swarm
// at steady state beside what one plain ffmpeg player took from the CDN for the same
// segments ("ratio": 1 is one player's worth; the goal is at most 1.5 at 50 viewers), and
// how many viewers took each segment from the origin (mean and most), by why they asked the
// server peer (their request's type byte): "nobody_above" is the delivery rule's step that
// sends every viewer no common peer ranks above straight to the server peer.
void BM_LiveOriginEgress(benchmark::State& state) {
  const int viewers = static_cast<int>(state.range(0));
  qztest::SwarmRun run;
  // The viewers start 0.3 s apart: a longer run keeps the steady window as long.
  for (auto _ : state)
    if (!swarm(state, viewers, run, 0, 40 + viewers / 2)) return;
  const SteadySums s = steady_sums(run);
  const auto steady = run.records("steady ")[0];
  const auto ffmpeg = run.records("ffmpeg ")[0];
  const double player = record_double(ffmpeg, "steady_cdn");
  state.counters["origin_MB"] = s.origin / 1e6;
  state.counters["ffmpeg_cdn_MB"] = player / 1e6;
  state.counters["ratio"] = player > 0 ? s.origin / player : 0;
  state.counters["origin_takers_mean"] = record_double(steady, "origin_takers_mean");
  state.counters["origin_takers_max"] = record_double(steady, "origin_takers_max");
  // Per steady segment, the viewers that took it from the server peer by why they asked
  // there: none of their linked common peers ranked above them (one per group of viewers
  // whose links are full among themselves, more where a ranking has several tops), they
  // counted no common peer, they had subscribed to one, or their wait ended (half the
  // segment's duration, at least 500 ms, for one waiting to subscribe) with no peer above
  // announcing it: ranks from weights reported up to a keep-alive ago can leave a group of
  // linked viewers each waiting for another.
  const double segments = record_double(steady, "to") - record_double(steady, "from") + 1;
  for (const char* why : {"nobody_above", "no_common_peer", "subscribed", "wait_ended", "other"}) {
    const std::string key = std::string("server_peer_") + why;
    state.counters[key + "_per_segment"] = segments > 0 ? record_double(steady, key.c_str()) / segments : 0;
  }
  state.counters["common_peers_pct"] = record_double(steady, "common_peers_pct");
  state.counters["segments_skipped"] = s.skipped;
  state.counters["goal_met"] = viewers < 50 || (player > 0 && s.origin / player <= 1.5);
}
BENCHMARK(BM_LiveOriginEgress)->Arg(10)->Arg(20)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond);

// Five viewers: the one whose link sent the most relays to up to four others. Its CPU
// (ms per s over its run) and its upload, the median viewer's CPU, and ffmpeg's CPU for
// playing the same stream ("ratio" = relaying viewer / ffmpeg).
void BM_LiveCpuRelay(benchmark::State& state) {
  qztest::SwarmRun run;
  for (auto _ : state)
    if (!swarm(state, 5, run)) return;
  auto rows = run.records("result ");
  if (rows.empty()) return state.SkipWithError("no viewer reported");
  auto rate = [](const std::map<std::string, std::string>& r, const char* key) {
    double ms = record_double(r, "run_ms");
    return ms > 0 ? record_double(r, key) * 1000.0 / ms : 0.0;
  };
  std::sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
    return record_double(a, "link_sent") > record_double(b, "link_sent");
  });
  std::vector<double> cpu;
  for (const auto& r : rows) cpu.push_back(rate(r, "cpu_ms"));
  std::vector<double> sorted = cpu;
  std::sort(sorted.begin(), sorted.end());
  const auto ffmpeg = run.records("ffmpeg ")[0];
  const double ffmpegCpu = rate(ffmpeg, "cpu_ms");
  state.counters["relay_cpu_ms_per_s"] = cpu[0];
  state.counters["relay_upload_kB_per_s"] = rate(rows[0], "link_sent") / 1e3;
  state.counters["relay_download_kB_per_s"] = rate(rows[0], "link_received") / 1e3;
  state.counters["median_viewer_cpu_ms_per_s"] = sorted[sorted.size() / 2];
  state.counters["ffmpeg_cpu_ms_per_s"] = ffmpegCpu;
  state.counters["ratio"] = ffmpegCpu > 0 ? cpu[0] / ffmpegCpu : 0;
}
BENCHMARK(BM_LiveCpuRelay)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
