// One piece transfer of an 8 MiB segment between two engine nodes on the loopback of a
// network namespace, at 0, 1, 5 and 20 % random loss (nftables in that namespace), beside a
// raw UDP blast of the same datagram size (1400 bytes) through the same loopback in the
// same run. Reports MB/s, datagrams/s, CPU seconds per MB (both ends, one process) and the
// ratio to the raw rate at the same loss. A send task is paced at 8 pieces per 8 ms
// service, so one transfer from one serving peer is capped near 1.33 MB/s by that rule.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "p2p/ptp_defs.h"
#include "tests/p2p/support/netns.h"
#include "tests/p2p/support/ptp_node.h"

namespace {

constexpr uint32_t kSegment = 8u << 20;
constexpr uint32_t kLoopback = 0x7F000001;

qztest::NetnsLab& lab() {
  static qztest::NetnsLab* l = new qztest::NetnsLab(1);
  return *l;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Raw blast results by loss, so each transfer row can print its ratio.
std::map<int, double>& raw_mbps() {
  static std::map<int, double> m;
  return m;
}

// A sender thread writes 1400-byte datagrams as fast as the socket takes them for `seconds`;
// this thread counts what arrives. Both sockets live in the namespace.
void BM_RawUdpBlast(benchmark::State& state) {
  const int loss = int(state.range(0));
  if (!lab().ok()) {
    state.SkipWithError(lab().reason().c_str());
    return;
  }
  int rx = -1, tx = -1;
  lab().enter(0, [&] {
    rx = ::socket(AF_INET, SOCK_DGRAM, 0);
    tx = ::socket(AF_INET, SOCK_DGRAM, 0);
  });
  int big = 4 << 20;
  setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t al = sizeof a;
  getsockname(rx, reinterpret_cast<sockaddr*>(&a), &al);
  timeval tv{0, 100000};
  setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  lab().setLoss(0, loss);
  double mbps = 0, dps = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      char data[ptp::kImageSize] = {0};
      while (!stop.load(std::memory_order_relaxed)) {
        ::sendto(tx, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
      }
    });
    char buf[2048];
    uint64_t got = 0;
    auto t0 = std::chrono::steady_clock::now();
    double cpu0 = cpu_seconds();
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(2)) {
      if (::recv(rx, buf, sizeof buf, 0) > 0) ++got;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    stop = true;
    sender.join();
    double cpu = cpu_seconds() - cpu0;
    state.SetIterationTime(secs);
    mbps = double(got) * ptp::kImageSize / 1e6 / secs;
    dps = double(got) / secs;
    state.counters["MBps"] = mbps;
    state.counters["dgram_per_s"] = dps;
    state.counters["cpu_s_per_MB"] = got == 0 ? 0 : cpu / (double(got) * ptp::kImageSize / 1e6);
  }
  raw_mbps()[loss] = mbps;
  lab().setLoss(0, 0);
  ::close(rx);
  ::close(tx);
}
BENCHMARK(BM_RawUdpBlast)
    ->Arg(0)
    ->Arg(1)
    ->Arg(5)
    ->Arg(20)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_PieceTransfer8MiB(benchmark::State& state) {
  const int loss = int(state.range(0));
  const int peers = int(state.range(1));
  const uint32_t pieces = (kSegment + ptp::kPieceData - 1) / ptp::kPieceData;
  if (!lab().ok()) {
    state.SkipWithError(lab().reason().c_str());
    return;
  }
  auto seg = qztest::test_pattern(kSegment, 8);
  uint32_t ts = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto client = std::make_unique<qztest::PtpNode>(0xC1);
    std::vector<std::unique_ptr<qztest::PtpNode>> servers;
    std::vector<Peer*> from;
    bool ok = false;
    lab().enter(0, [&] { ok = client->open(41000, 100); });
    ++ts;
    for (int i = 0; ok && i < peers; ++i) {
      servers.push_back(std::make_unique<qztest::PtpNode>(0x5E00 + i));
      lab().enter(0, [&] { ok = servers.back()->open(static_cast<uint16_t>(42000 + 100 * i), 100); });
      if (!ok) break;
      servers.back()->putSegment(ts, seg);
      from.push_back(qztest::link_nodes(*client, qz_sock_addr{2, client->port(), kLoopback}, *servers.back(),
                                        qz_sock_addr{2, servers.back()->port(), kLoopback})
                         .first);
    }
    if (!ok) {
      state.SkipWithError("cannot open the nodes");
      return;
    }
    client->run();
    for (auto& sv : servers) sv->run();
    lab().setLoss(0, loss);
    state.ResumeTiming();
    double cpu0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    client->locked([&] { client->download(ts, from); });
    while (client->task.results().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = cpu_seconds() - cpu0;
    state.SetIterationTime(secs);
    auto r = client->task.results();
    uint32_t sent = 0;
    for (auto& sv : servers) sv->locked([&] { sent += static_cast<uint32_t>(sv->comm.up().sum); });
    double mb = double(kSegment) / 1e6;
    double mbps = r[0].ok ? mb / secs : 0;
    state.counters["MBps"] = mbps;
    state.counters["dgram_per_s"] = double(sent) / secs;
    state.counters["cpu_s_per_MB"] = cpu / mb;
    state.counters["identical"] = r[0].ok && r[0].data == qztest::as_text(seg) ? 1 : 0;
    state.counters["sent_per_piece"] = double(sent) / pieces;
    auto raw = raw_mbps().find(loss);
    state.counters["ratio_to_raw"] = raw != raw_mbps().end() && raw->second > 0 ? mbps / raw->second : 0;
    state.PauseTiming();
    lab().setLoss(0, 0);
    client->stop();
    for (auto& sv : servers) sv->stop();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PieceTransfer8MiB)
    ->ArgNames({"loss", "peers"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({5, 1})
    ->Args({20, 1})
    ->Args({0, 3})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
