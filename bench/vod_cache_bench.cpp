// The VOD disk cache beside plain file I/O of the same bytes: block writes (hand-over to
// the cache until the write job finished) against a plain write loop, block reads (load
// request until the block is taken over in memory) against plain reads, and the cost of
// choosing and removing the worst item among 20, 200 and 2,000. Jobs run inline here; in
// the engine the comm thread runs one job per 10 ms tick, which bounds the cache at
// block size x 100 per second ("tick_bound_MBps").
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/i_chan_task.h"
#include "p2p/storage_object.h"
#include "runtime/async_job_mng.h"
#include "runtime/qz_os.h"
#include "runtime/select_reactor.h"
#include "vod/i_vod_mstorage_task.h"
#include "vod/mfile_res_node.h"
#include "vod/vod_file_storage.h"
#include "vod/vod_mstorage.h"

namespace {

using Clock = std::chrono::steady_clock;

uint32_t big() { return 1000000; }
uint32_t none(const char*) { return 0; }
uint32_t zero() { return 0; }
// Fixed answers in place of real disk figures, so the state of the machine's disk does not enter
// the results. It is handed over by pointer and lives at namespace scope, so it outlasts each
// storage that uses it.
const CVodFileStorage::SizeProbe kRoomy{big, big, zero, none};

// Runs queued jobs on the calling thread until none is left, including jobs that other jobs add. A
// timed span that ends with this call therefore holds the disk work and not just the queueing.
void drain() {
  while (CAsyncJobMng::instance()->count() > 0) CAsyncJobMng::instance()->handle_timeout(nullptr);
}

// mkdtemp writes the final name into its argument, hence a local array and not a literal. The
// slash is added because callers append file names directly.
std::string temp_root() {
  char tmpl[] = "/tmp/qz_bench_XXXXXX";
  const char* d = mkdtemp(tmpl);
  return d ? std::string(d) + "/" : std::string();
}

void remove_tree(const std::string& dir) {
  std::string cmd = "rm -rf '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
}

// The same seed gives the same 20 bytes, so an item can be named again by its seed. Each byte
// takes bits 16 to 23 of the generator's state, since the low bits of such a generator repeat
// after very few steps.
void hash_of(uint32_t seed, uint8_t h[20]) {
  uint32_t x = seed * 2654435761u + 7u;
  for (int i = 0; i < 20; ++i) {
    x = x * 1103515245u + 12345u;
    h[i] = static_cast<uint8_t>(x >> 16);
  }
}

// Starts from the same state on each call, so a shorter buffer is a prefix of a longer one and
// each run writes the same varied bytes.
std::vector<uint8_t> bytes(size_t n) {
  std::vector<uint8_t> b(n);
  uint32_t x = 1;
  for (auto& v : b) v = static_cast<uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
  return b;
}

void plain_write(const std::string& path, const std::vector<uint8_t>& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  size_t done = 0;
  // write may accept only part of the data, so the loop goes on from what was taken. A failed open
  // skips it.
  while (fd >= 0 && done < data.size()) {
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  if (fd >= 0) ::close(fd);
}

size_t plain_read(const std::string& path, std::vector<uint8_t>& into) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return 0;
  size_t n = std::fread(into.data(), 1, into.size(), f);
  std::fclose(f);
  return n;
}

// Blocks moved per iteration by each side: at 64 KiB a block that is 1 MiB, at 2048 KiB it is 32
// MiB.
constexpr uint32_t kBlocks = 16;

void report(benchmark::State& state, double bytes, double cacheSec, double plainSec, uint32_t blockBytes) {
  state.counters["cache_MBps"] = bytes / cacheSec / 1e6;
  state.counters["plain_MBps"] = bytes / plainSec / 1e6;
  state.counters["ratio"] = plainSec / cacheSec;
  state.counters["tick_bound_MBps"] = blockBytes * 100.0 / 1e6;
}

// Each iteration does the cache's work and the plain work one after the other, so the framework's
// own time covers both. The counters come from separate sums taken with the steady clock.
void BM_CacheWriteBesidePlainWrite(benchmark::State& state) {
  const uint32_t blockBytes = static_cast<uint32_t>(state.range(0)) * 1024;
  const std::string root = temp_root();
  CVodFileStorage::setSizeProbe(&kRoomy);
  // Its event loop is never run here; queued jobs move on only through drain().
  qz_select_reactor reactor;
  reactor.open(20, 2, "bench", nullptr);
  double cacheSec = 0, plainSec = 0, total = 0;
  {
    CVodFileStorage fs;
    fs.set_dir_root(root.c_str());
    fs.start_work(&reactor);
    drain();
    const std::vector<uint8_t> data = bytes(blockBytes);
    uint32_t seed = 0;
    for (auto _ : state) {
      uint8_t h[20];
      // A new seed per iteration gives a new item, so no block is pushed twice to the same one.
      hash_of(++seed, h);
      fs.create_resource(h, kBlocks, 0, 0, "bench", "disk", 2);
      // Creating the item is outside the span, but a job it leaves in the queue is run by the
      // drain inside it.
      auto t0 = Clock::now();
      for (uint32_t n = 0; n < kBlocks; ++n) fs.pushBlock(h, n, data.data(), blockBytes);
      drain();
      auto t1 = Clock::now();
      // Fresh files, as the cache writes: rewriting a file in place makes some file
      // systems flush it first.
      for (uint32_t n = 0; n < kBlocks; ++n) plain_write(root + "plain_" + std::to_string(seed) + "_" + std::to_string(n), data);
      auto t2 = Clock::now();
      cacheSec += std::chrono::duration<double>(t1 - t0).count();
      plainSec += std::chrono::duration<double>(t2 - t1).count();
      total += double(kBlocks) * blockBytes;
      state.PauseTiming();
      // Removes both copies with the framework's clock paused, so disk use stays at about one item
      // and does not grow with the iterations.
      fs.remove_chan_node_and_data(h);
      drain();
      for (uint32_t n = 0; n < kBlocks; ++n) ::unlink((root + "plain_" + std::to_string(seed) + "_" + std::to_string(n)).c_str());
      state.ResumeTiming();
    }
    fs.close();
  }
  // Runs what closing the storage may have left in the queue, before the directory tree goes.
  drain();
  report(state, total, cacheSec, plainSec, blockBytes);
  state.SetBytesProcessed(static_cast<int64_t>(total));
  CVodFileStorage::setSizeProbe(nullptr);
  remove_tree(root);
}
BENCHMARK(BM_CacheWriteBesidePlainWrite)->Arg(64)->Arg(512)->Arg(2048)->Unit(benchmark::kMillisecond);

// The least a CVodMStorage needs to be initialized: one object that fills both interface roles.
// Its callbacks do nothing, so the read benchmark takes no result from them and drives the storage
// itself.
class BenchTask : public IChanTask, public IVodMStorageTask {
 public:
  explicit BenchTask(const uint8_t* h) : IChanTask(h, 1) {
    m_solutionType = 2;
    m_downloadKind = 1;
  }
  void notify_file_loaded(StorageObject*) override {}
  void asy_notify_load_failed(uint32_t) override {}
  void addMetricReadBk(uint32_t, uint32_t, uint32_t) override {}
  uint32_t getBlockSize() override { return 0; }
  uint32_t getBlockCount() override { return 0; }
  uint64_t getFileSize() override { return 0; }
  ICommBase* getCommCtrl() override { return nullptr; }
  ITracker* getTrackerCtrl() override { return nullptr; }
  IResStorage* getStorageCtrl() override { return nullptr; }
  IDownEngine* getDownEngine() override { return nullptr; }
  IP2PEngine* getP2PEngine() override { return nullptr; }
  CChanMetric* getLockChanMetric(uint32_t&, uint32_t&) override { return nullptr; }
  void releaseMetric(uint32_t) override {}
  int register_reader(ChanReciever*) override { return 0; }
  int pushM3U8(RESIDXINFO_S*, uint32_t) override { return 0; }
  void notifyRecvResult(StorageObject*, uint32_t, uint32_t, uint32_t, uint32_t) override {}
  void notifyFailed(uint32_t, uint32_t, uint32_t) override {}
  void release_reader(chan_reader_releaser) override {}
  void onUpdateLocalIP() override {}
  void onDownEngineFailed() override {}
  void onExternIPChange(qz_sock_addr&) override {}
  void notifyReceverEvent(int, const char*, const char*, uint32_t) override {}
  int ProcSwitchStream(uint32_t) override { return 0; }
  uint32_t genQelLog(char*, uint32_t) override { return 0; }
  void notify_have_data() override {}
  void notify_chan_buffering(int, int) override {}
  unsigned char* getMsgSendBuf(uint32_t& size) override {
    size = 0;
    return nullptr;
  }
  qz_sock_addr getSelfAddr() override { return qz_sock_addr{}; }
  void force_close() override {}
  int isAllTasksFreed() override { return 0; }
  unsigned char* getAccountId(uint16_t* l) override { return zero(l); }
  const char* getUserAccountId(uint16_t* l) override { return reinterpret_cast<const char*>(zero(l)); }
  unsigned char* get_system_attr(uint16_t* l) override { return zero(l); }
  qz_sock_addr* getLogServerAddr() override { return nullptr; }
  void build_logsrv_log() override {}
  unsigned char* getReleaseId(uint16_t* l) override { return zero(l); }
  unsigned char* getMsId(uint16_t* l) override { return zero(l); }
  uint32_t getChannelGroupId() override { return 0; }
  const char* getUrlChannelId() override { return ""; }
  void onUpdateResShare(uint32_t) override {}
  int pre_close() override { return 9; }

 private:
  // Reports an absent attribute as a null pointer with length 0, and accepts a null length. Inside
  // the class this name hides the free zero() that the size probe uses.
  static unsigned char* zero(uint16_t* l) {
    if (l) *l = 0;
    return nullptr;
  }
};

void BM_CacheReadBesidePlainRead(benchmark::State& state) {
  const uint32_t blockBytes = static_cast<uint32_t>(state.range(0)) * 1024;
  const std::string root = temp_root();
  CVodFileStorage::setSizeProbe(&kRoomy);
  qz_select_reactor reactor;
  reactor.open(20, 2, "bench", nullptr);
  double cacheSec = 0, plainSec = 0, total = 0;
  // The process-wide instance, unlike the local storage in the other two benchmarks: the memory
  // storage below is given a reactor and a task but no file storage.
  CVodFileStorage* fs = CVodFileStorage::instance();
  fs->set_dir_root(root.c_str());
  fs->start_work(&reactor);
  drain();
  {
    uint8_t h[20];
    hash_of(77, h);
    fs->create_resource(h, kBlocks, 0, 0, "bench", "disk", 2);
    const std::vector<uint8_t> data = bytes(blockBytes);
    for (uint32_t n = 0; n < kBlocks; ++n) fs->pushBlock(h, n, data.data(), blockBytes);
    drain();
    BenchTask task(h);
    CVodMStorage ms;
    ms.initialize(&reactor, &task, &task);
    std::vector<uint8_t> into(blockBytes + 1);
    std::vector<std::string> paths;
    // Paths are built before timing, and the plain reads open the very files the cache wrote.
    for (uint32_t n = 0; n < kBlocks; ++n) {
      char p[CVodFileStorage::kPathSize];
      fs->get_ts_path(p, h, n);
      paths.emplace_back(p);
    }
    for (auto _ : state) {
      auto t0 = Clock::now();
      // Loads go in batches of at most kStaging: request, run the read jobs, then let
      // handle_timeout take the blocks over before the next batch is requested. If kStaging were
      // 5, batches would start at 0, 5, 10 and 15, the last holding only block 15.
      for (uint32_t n = 0; n < kBlocks; n += CVodMStorage::kStaging) {
        for (uint32_t k = n; k < kBlocks && k < n + CVodMStorage::kStaging; ++k) ms.loadBlock(k, true, false, false, false);
        drain();
        ms.handle_timeout(nullptr);
      }
      auto t1 = Clock::now();
      size_t got = 0;
      for (uint32_t n = 0; n < kBlocks; ++n) got += plain_read(paths[n], into);
      auto t2 = Clock::now();
      benchmark::DoNotOptimize(got);
      cacheSec += std::chrono::duration<double>(t1 - t0).count();
      plainSec += std::chrono::duration<double>(t2 - t1).count();
      total += double(kBlocks) * blockBytes;
      // Drops the blocks from memory, so the next iteration has to load them from disk again. This
      // falls outside both sums.
      for (uint32_t n = 0; n < kBlocks; ++n) ms.remove_block(n);
    }
    ms.clean();
  }
  fs->close();
  // The memory storage has left its scope by now. The framework may call this function several
  // times, and destroying the instance lets the next call start with a new one on its own root.
  qz_singleton<CVodFileStorage>::destroy();
  drain();
  report(state, total, cacheSec, plainSec, blockBytes);
  state.SetBytesProcessed(static_cast<int64_t>(total));
  CVodFileStorage::setSizeProbe(nullptr);
  remove_tree(root);
}
BENCHMARK(BM_CacheReadBesidePlainRead)->Arg(64)->Arg(512)->Arg(2048)->Unit(benchmark::kMillisecond);

// One eviction: the worst of N items chosen and removed (its directory removal job run too).
void BM_EvictionAmongItems(benchmark::State& state) {
  const uint32_t items = static_cast<uint32_t>(state.range(0));
  const std::string root = temp_root();
  CVodFileStorage::setSizeProbe(&kRoomy);
  qz_select_reactor reactor;
  reactor.open(20, 2, "bench", nullptr);
  {
    CVodFileStorage fs;
    fs.set_dir_root(root.c_str());
    fs.start_work(&reactor);
    drain();
    uint32_t seed = 0;
    // Adds one item and spreads its ranking fields by seed, under the storage's lock as the node
    // belongs to it. Seed 250 gives lastVisit 1700000250, readyBlocks 50 and areaNums 10.
    auto add = [&] {
      uint8_t h[20];
      hash_of(++seed, h);
      MFileResNode* r = fs.create_resource(h, 100, 0, 0, "bench", "disk", 2);
      fs.lock();
      r->state = MFileResNode::kClosed;
      r->lastVisit = 1700000000u + seed;
      r->readyBlocks = static_cast<uint16_t>(seed % 100);
      r->areaNums = static_cast<uint16_t>(seed % 40);
      fs.unlock();
    };
    for (uint32_t i = 0; i < items; ++i) add();
    drain();
    for (auto _ : state) {
      benchmark::DoNotOptimize(fs.clear_worst_resource(true));
      drain();
      state.PauseTiming();
      // Replaces the evicted item outside the timing, so each choice is made among the same number
      // of items.
      add();
      drain();
      state.ResumeTiming();
    }
    fs.close();
  }
  drain();
  // One item processed is one eviction, whatever the number of candidates.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  CVodFileStorage::setSizeProbe(nullptr);
  remove_tree(root);
}
BENCHMARK(BM_EvictionAmongItems)->Arg(20)->Arg(200)->Arg(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
