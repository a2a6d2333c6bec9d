// VOD blocks between two engine sides on loopback (the VOD piece client and server over
// real UDP): the time to move one block and the MB/s of a run of blocks, each beside curl
// fetching the same blocks from nginx on loopback in the same run. "ratio" is the peer
// figure over curl's (for the time, curl's over the peer's: above 1 the peer is faster).
//   BM_VodSwarmShare: five viewer processes of one item in network namespaces (scripts/swarm
// --vod, Java hosts of the build QZ_SWARM_BUILD or this one): the first reads the item from
// nginx, the others from their peers; the share of item bytes from peers of every viewer
// after the first (goal: at least 80% each), and the MB/s the later viewers read the item
// at beside the first one's from nginx ("ratio": peers' over nginx's).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "runtime/critical_section.h"
#include "tests/live/support/swarm_run.h"
#include "tests/p2p/support/ptp_node.h"
#include "tests/runtime/support/http_servers.h"
#include "tests/runtime/support/loopback_udp.h"
#include "tests/runtime/support/temp_dir.h"
#include "tests/vod/support/vod_ptp_node.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kBlocks = 8;

std::vector<uint8_t> block_bytes(uint32_t size, uint32_t b) { return qztest::test_pattern(size, 0xBE9C + b); }

struct Nginx {
  qztest::TempDir dir;
  std::unique_ptr<qztest::NginxServer> server;
  explicit Nginx(uint32_t size) {
    std::system(("mkdir -p '" + dir.path() + "/nginx' '" + dir.path() + "/root'").c_str());
    for (uint32_t b = 1; b <= kBlocks; ++b) {
      const std::vector<uint8_t> v = block_bytes(size, b);
      std::ofstream(dir.path() + "/root/b" + std::to_string(b), std::ios::binary)
          .write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size()));
    }
    server.reset(new qztest::NginxServer(dir.path() + "/nginx", dir.path() + "/root"));
    if (!server->ok()) std::fprintf(stderr, "nginx is needed (apt-get install nginx)\n");
  }
  // Seconds curl takes for blocks [1, 1 + n) on one connection.
  double curlSeconds(uint32_t n) const {
    std::string cmd = "curl -s";
    for (uint32_t b = 1; b <= n; ++b) cmd += " -o /dev/null '" + server->url("/b" + std::to_string(b)) + "'";
    const auto t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "curl is needed\n");
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }
};

struct Pair {
  critical_section lock;
  qztest::VodPtpNode viewer{0xBE00000000000001ULL}, holder{0xBE00000000000002ULL};
  Peer* holderAtViewer = nullptr;
  bool ok = false;
  explicit Pair(uint32_t size, bool server) {
    viewer.shareEngineLock(&lock);
    holder.shareEngineLock(&lock);
    if (!viewer.open(qztest::test_base_port(50), 50) || !holder.open(qztest::test_base_port(51), 50)) return;
    for (uint32_t b = 1; b <= kBlocks; ++b) holder.putBlock(b, block_bytes(size, b), 100);
    holderAtViewer = qztest::link_nodes(viewer, qz_sock_addr{2, viewer.port(), 0x7F000001}, holder,
                                        qz_sock_addr{2, holder.port(), 0x7F000001},
                                        server ? Peer::kKindServer : Peer::kKindCommon)
                         .first;
    viewer.run();
    holder.run();
    ok = true;
  }
  // Seconds for blocks [1, 1 + n) one after the other; negative when one failed.
  double fetch(uint32_t n) {
    const auto t0 = Clock::now();
    for (uint32_t b = 1; b <= n; ++b) {
      viewer.task.clearResults();
      uint32_t tag = 0;
      viewer.locked([&] {
        viewer.task.engine.peers = {holderAtViewer};
        tag = viewer.download(b, {holderAtViewer}, 100);
      });
      if (tag == 0 || !qztest::wait_until([&] { return !viewer.task.results().empty(); }, std::chrono::seconds(60)))
        return -1;
      if (!viewer.task.results()[0].ok) return -1;
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }
};

void BM_VodPeerBlocks(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  const bool server = state.range(1) != 0;
  Nginx nginx(size);
  double peerOne = 0, peerRun = 0, curlOne = 0, curlRun = 0;
  for (auto _ : state) {
    Pair pair(size, server);
    if (!pair.ok) {
      state.SkipWithError("the engine sides could not open");
      return;
    }
    peerOne = pair.fetch(1);
    peerRun = pair.fetch(kBlocks);
    if (peerOne < 0 || peerRun < 0) {
      state.SkipWithError("a block did not arrive");
      return;
    }
    state.SetIterationTime(peerRun);
    curlOne = nginx.curlSeconds(1);
    curlRun = nginx.curlSeconds(kBlocks);
  }
  const double mb = double(size) * kBlocks / 1e6;
  state.counters["peer_block_ms"] = peerOne * 1000;
  state.counters["curl_block_ms"] = curlOne * 1000;
  state.counters["block_time_ratio"] = peerOne > 0 ? curlOne / peerOne : 0;
  state.counters["peer_MB_s"] = peerRun > 0 ? mb / peerRun : 0;
  state.counters["curl_MB_s"] = curlRun > 0 ? mb / curlRun : 0;
  state.counters["ratio"] = peerRun > 0 && curlRun > 0 ? (mb / peerRun) / (mb / curlRun) : 0;
}
// Block sizes of 256 KiB and 1 MiB, from a common peer (by ranges) and from a server peer.
BENCHMARK(BM_VodPeerBlocks)
    ->Args({262144, 0})
    ->Args({1048576, 0})
    ->Args({1048576, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_VodSwarmShare(benchmark::State& state) {
  const char* env = std::getenv("QZ_SWARM_BUILD");
  const std::string build = env != nullptr && *env != '\0' ? env : QZ_BINARY_DIR;
  if (access((build + "/tests/java/libqz_jni_testhost.so").c_str(), R_OK) != 0) {
    state.SkipWithError(("no JNI test host in " + build + " (QZ_SWARM_BUILD names a build with the tests)").c_str());
    return;
  }
  const int viewers = static_cast<int>(state.range(0));
  qztest::SwarmRun run;
  for (auto _ : state)
    run = qztest::run_swarm(build, {"--vod", "--viewers", std::to_string(viewers), "--gap", "3", "--seconds", "20"},
                            "", 0, 300);
  if (run.status == qztest::SwarmRun::kSkipped) {
    state.SkipWithError(run.lineStarting("swarm: skipped").c_str());
    return;
  }
  const auto rows = run.records("result ");
  if (run.status != 0 || rows.size() != static_cast<size_t>(viewers)) {
    state.SkipWithError(("the swarm failed: " + run.text()).c_str());
    return;
  }
  double minPct = 100, sumPct = 0, peerMbs = 0;
  for (size_t i = 1; i < rows.size(); ++i) {
    const double pct = std::atof(rows[i].at("peers_pct").c_str());
    minPct = std::min(minPct, pct);
    sumPct += pct;
    peerMbs += double(qztest::record_number(rows[i], "bytes")) / 1000.0 / double(qztest::record_number(rows[i], "read_ms"));
  }
  peerMbs /= double(rows.size() - 1);
  const double cdnMbs =
      double(qztest::record_number(rows[0], "bytes")) / 1000.0 / double(qztest::record_number(rows[0], "read_ms"));
  state.counters["later_min_peers_pct"] = minPct;
  state.counters["later_mean_peers_pct"] = sumPct / double(rows.size() - 1);
  state.counters["peer_item_MB_s"] = peerMbs;
  state.counters["nginx_item_MB_s"] = cdnMbs;
  state.counters["ratio"] = cdnMbs > 0 ? peerMbs / cdnMbs : 0;
  std::printf("%s\n", run.text().c_str());
}
BENCHMARK(BM_VodSwarmShare)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
