// A VOD task fetching an MPT item from nginx on loopback in CDN mode (the CDN-only engine and
// the real HTTP client): blocks per second, and the time from a seek to the block that holds
// the byte, each beside curl fetching the same blocks from the same nginx in the same run.
// "ratio" is the task's figure over curl's.
//
// The task's throughput is capped by its download engine's rules: one start per 500 ms and
// at most two downloads at once, so at most 2 blocks/s whatever the link; "cap_mbit_s" is
// that ceiling for the block size and "meets_4mbit" whether it carries a 4 Mbit/s stream.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "delivery/index_filename_id_map.h"
#include "runtime/critical_section.h"
#include "runtime/qz_singleton.h"
#include "runtime/select_reactor.h"
#include "runtime/thin_http_client.h"
#include "tests/runtime/support/http_servers.h"
#include "tests/runtime/support/temp_dir.h"
#include "vod/i_vod_p2p_engine.h"
#include "vod/i_vod_task_cache.h"
#include "vod/i_vod_task_mstore.h"
#include "vod/vod_chan_task.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kBlocks = 40;
constexpr uint32_t kMeasured = 12;  // blocks timed per throughput run
constexpr int kChan = 777;
const unsigned char kHash[20] = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9,
                                 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF, 0xC0, 0xC1, 0xC2, 0xC3};
const char* kHashText = "B0B1B2B3B4B5B6B7B8B9BABBBCBDBEBFC0C1C2C3";

// The bytes the task stores, and when each block came.
class BenchCache : public IVodTaskCache {
 public:
  bool hasRecord() override { return true; }
  bool holdsBlock(uint32_t n, const char*) override { return got.count(n) != 0; }
  void raiseRequestedBlock(uint32_t) override {}
  void setRequestedBlock(uint32_t) override {}
  uint32_t requestedBlock() override { return 0; }
  bool setRequestMethod(uint8_t) override { return true; }
  bool hasRoom() override { return true; }
  void pushBlock(uint32_t n, const uint8_t*, uint32_t) override { got[n] = Clock::now(); }
  int saveM3u8(const char*, const char*, uint32_t) override { return 0; }
  char* getM3u8(const char*) override { return nullptr; }
  int saveCdnAddr(const char*, const char*, const char*) override { return 0; }
  bool serverInfo(uint64_t&, std::string&, std::string&) override { return false; }
  void updateShareBlockCount(uint32_t) override {}
  void updateShareBlockTime(uint32_t, uint64_t) override {}
  void getChanMetric(CChanMetric&, bool) override {}
  uint32_t build_logsrv_log(char*, uint32_t) override { return 0; }
  std::map<uint32_t, Clock::time_point> got;
};

class BenchStore : public IVodTaskMStore {
 public:
  int initialize(qz_select_reactor*, CVodChanTask*) override { return 0; }
  IResStorage* resStorage() override { return nullptr; }
  int loadBlock(uint32_t) override { return 1; }
  uint32_t getResNums() override { return 0; }
  void close(bool) override {}
  uint32_t freeMemory() override { return 0; }
  void getChanMetric(CChanMetric&) override {}
  uint32_t build_logsrv_log(char*, uint32_t) override { return 0; }
};

// The task with the real CDN-only engine; no publisher (nothing plays).
class BenchTask : public CVodChanTask {
 public:
  BenchTask(uint32_t blockSize, uint64_t size)
      : CVodChanTask(kHash, kChan, blockSize, kBlocks, size, 1, 1, 0) {
    m_active = 1;
    m_downloadKind = 2;
  }
  BenchCache* cacheView = nullptr;

 protected:
  IVodTaskCache* createCache() override { return cacheView = new BenchCache(); }
  IVodTaskPublisher* createPublisher() override { return nullptr; }
  IVodTaskMStore* createMemStorage() override { return new BenchStore(); }
};

std::string slice(uint32_t n) {
  char b[32];
  std::snprintf(b, sizeof b, "slice_%04u", n);
  return b;
}

// nginx serving one item per block size, for the whole run.
struct World {
  qztest::TempDir dir;
  std::unique_ptr<qztest::NginxServer> nginx;
  std::map<uint32_t, std::string> mpt;  // by block size

  World() {
    http_client_initialze(1);
    for (uint32_t bs : {65536u, 262144u}) {
      const std::string at = dir.path() + "/root/" + std::to_string(bs) + "/" + kHashText;
      const std::string item = dir.file("item" + std::to_string(bs));
      std::mt19937 gen(bs);
      std::string data(size_t(bs) * kBlocks, '\0');
      for (char& c : data) c = static_cast<char>(gen());
      std::ofstream(item, std::ios::binary) << data;
      if (std::system(("mkdir -p '" + at + "' && cd '" + at + "' && split -b " + std::to_string(bs) + " -d -a 4 '" +
                       item + "' slice_")
                          .c_str()) != 0)
        std::fprintf(stderr, "split (coreutils) is needed\n");
      std::string m = "#EXTMPT\n#EXT-X-SIZE:" + std::to_string(data.size()) + "\n#EXTINF:" + std::to_string(bs) + "\n";
      for (uint32_t i = 0; i < kBlocks; ++i) m += slice(i) + "\n";
      mpt[bs] = m;
    }
    std::system(("mkdir -p '" + dir.path() + "/nginx'").c_str());
    const std::string extra =
        "    location / { if ($arg_token != \"t0k\") { return 403; } if ($http_x_test != \"1\") { return 403; } }\n";
    nginx.reset(new qztest::NginxServer(dir.path() + "/nginx", dir.path() + "/root", extra));
    if (!nginx->ok()) std::fprintf(stderr, "nginx is needed (apt-get install nginx)\n");
  }
  std::string base(uint32_t bs) const {
    return nginx->url("/" + std::to_string(bs) + "/" + std::string(kHashText) + "/");
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

// The main reactor thread with the task on it.
struct Run {
  critical_section lock;
  qz_select_reactor reactor;
  std::thread loop;
  std::unique_ptr<BenchTask> task;

  explicit Run(uint32_t bs) {
    reactor.open(64, 8, "vod-bench", &lock);
    std::lock_guard<critical_section> g(lock);
    CIndexFilenameIdMap* map = qz_singleton<CIndexFilenameIdMap>::instance();
    map->init(kChan, RES_TYPE_MPT_MPQ, 1, kBlocks);
    map->addFromIndex(kChan, world().mpt[bs].c_str(), unsigned(world().mpt[bs].size()));
    task.reset(new BenchTask(bs, uint64_t(bs) * kBlocks));
    task->create(&reactor, nullptr);
    const std::string addr = world().base(bs) + "index.mpt?token=t0k";
    task->vodP2PEngine()->startFromCdnAddr(kHash, addr.c_str(), "X-Test: 1", 1);
    loop = std::thread([this] { reactor.run_reactor_event_loop(); });
  }
  ~Run() {
    {
      std::lock_guard<critical_section> g(lock);
      task->force_close();
    }
    reactor.end_reactor_event_loop();
    loop.join();
    task.reset();
    qz_singleton<CIndexFilenameIdMap>::instance()->close(kChan);
    reactor.close();
  }
  // Waits until `n` blocks came or `seconds` passed; the time of the last one.
  bool waitBlocks(size_t n, int seconds, Clock::time_point& last) {
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
      {
        std::lock_guard<critical_section> g(lock);
        if (task->cacheView->got.size() >= n) {
          last = Clock::time_point::min();
          for (const auto& kv : task->cacheView->got) last = std::max(last, kv.second);
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
};

// Seconds curl takes for the blocks [from, from + n), one connection, the same token and header.
double curl_seconds(uint32_t bs, uint32_t from, uint32_t n) {
  std::string cmd = "curl -s -o /dev/null -H 'X-Test: 1'";
  for (uint32_t i = from; i < from + n; ++i) cmd += " -o /dev/null '" + world().base(bs) + slice(i) + "?token=t0k'";
  const auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "curl is needed\n");
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_CdnBlocksPerSecond(benchmark::State& state) {
  const uint32_t bs = static_cast<uint32_t>(state.range(0));
  world();
  double taskRate = 0, curlRate = 0;
  for (auto _ : state) {
    Run run(bs);
    const auto t0 = Clock::now();
    {
      std::lock_guard<critical_section> g(run.lock);
      run.task->request_block_by_id_push(0);
    }
    Clock::time_point last;
    if (!run.waitBlocks(kMeasured, 60, last)) {
      state.SkipWithError("the task did not fetch its blocks");
      return;
    }
    const double secs = std::chrono::duration<double>(last - t0).count();
    state.SetIterationTime(secs);
    taskRate = kMeasured / secs;
    curlRate = kMeasured / curl_seconds(bs, 0, kMeasured);
  }
  const double capMbit = 2.0 * bs * 8 / 1e6;
  state.counters["task_blocks_s"] = taskRate;
  state.counters["curl_blocks_s"] = curlRate;
  state.counters["ratio"] = curlRate > 0 ? taskRate / curlRate : 0;
  state.counters["task_mbit_s"] = taskRate * bs * 8 / 1e6;
  state.counters["cap_mbit_s"] = capMbit;
  state.counters["meets_4mbit"] = capMbit >= 4.0 ? 1 : 0;
}
BENCHMARK(BM_CdnBlocksPerSecond)->Arg(65536)->Arg(262144)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// From a seek to the middle of the item to its block, on a task that has just started
// another block (the seek waits for the pace) and on an idle one; curl's time for the same
// block beside it.
void BM_SeekToFirstBlock(benchmark::State& state) {
  const uint32_t bs = 262144;
  const bool busy = state.range(0) != 0;
  world();
  std::vector<double> taskMs, curlMs;
  uint32_t target = 20;
  for (auto _ : state) {
    Run run(bs);
    if (busy) {
      {
        std::lock_guard<critical_section> g(run.lock);
        run.task->request_block_by_id_push(0);
      }
      Clock::time_point last;
      run.waitBlocks(1, 10, last);
    }
    const auto t0 = Clock::now();
    {
      std::lock_guard<critical_section> g(run.lock);
      run.task->request_block_by_offset(uint64_t(target) * bs + bs / 2);
    }
    Clock::time_point got = Clock::time_point::max();
    const auto end = t0 + std::chrono::seconds(10);
    while (Clock::now() < end && got == Clock::time_point::max()) {
      {
        std::lock_guard<critical_section> g(run.lock);
        auto it = run.task->cacheView->got.find(target);
        if (it != run.task->cacheView->got.end()) got = it->second;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (got == Clock::time_point::max()) {
      state.SkipWithError("the seek's block never came");
      return;
    }
    const double ms = std::chrono::duration<double, std::milli>(got - t0).count();
    state.SetIterationTime(ms / 1000);
    taskMs.push_back(ms);
    curlMs.push_back(curl_seconds(bs, target, 1) * 1000);
    target = 20 + (target - 19) % 15;
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["task_ms_p50"] = median(taskMs);
  state.counters["curl_ms_p50"] = median(curlMs);
  state.counters["ratio"] = median(curlMs) > 0 ? median(taskMs) / median(curlMs) : 0;
}
BENCHMARK(BM_SeekToFirstBlock)->Arg(0)->Arg(1)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
