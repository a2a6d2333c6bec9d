// The live publisher's cost per segment, 1 MB and 3 MB: from the task's pushTs to the last
// byte handed to the receiver. Beside it in the same run, one plain memcpy of the segment:
// the one copy the publisher makes is its floor ("ratio" = publisher / memcpy).
//   BM_PublisherCpuPerSegment: the monitor's ticks run on the benchmark thread; CPU time of
//     the feed call and the ticks that deliver the segment.
//   BM_PushToPublishLatency: the real monitor thread on its 50 ms tick; wall time from the
//     push until the receiver holds the whole segment.
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/chan_reciever.h"
#include "engine/object_value.h"
#include "engine/res_idx_info.h"
#include "live/live_chan_publisher.h"
#include "p2p/storage_object.h"
#include "runtime/alloc.h"
#include "runtime/thread_police.h"
#include "tests/engine/support/stub_chan_task.h"

namespace {

double thread_cpu_us() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

class BenchTask : public qztest::StubChanTask {
 public:
  BenchTask() : StubChanTask(nullptr, 3) {
    std::snprintf(m_shortName, sizeof(m_shortName), "bench");
    m_solutionType = 3;
  }
};

// Takes everything and counts the bytes of each segment.
class CountingReceiver : public ChanReciever {
 public:
  int onPublishMetric(int, unsigned long, CChanMetric&) override { return 0; }
  int onPublishState(int, unsigned long, CChanMetric&) override { return 0; }
  int onPublishTs(int, unsigned tsIdx, const unsigned char*, unsigned len, unsigned, unsigned, unsigned totalLen,
                  unsigned, int, unsigned char, unsigned char&) override {
    std::lock_guard<std::mutex> hold(mu);
    if (tsIdx != current) {
      current = tsIdx;
      got = 0;
    }
    got += len;
    if (got >= totalLen) {
      done = tsIdx;
      cv.notify_all();
    }
    return int(len);
  }
  void onUpdateInternetIP(int, const char*, unsigned short) override {}
  void onEvent(int, int, const char*, const char*) override {}
  void close() override {}
  bool tryPublishTs(int, unsigned, unsigned, unsigned, int, unsigned char) override { return true; }
  int onSwitchStream(int) override { return 0; }
  int onNewRequest(int, int) override { return 0; }
  int getPlayerCacheTimeMs(int) override { return 0; }
  int procHttpProxyEvent(int) override { return 0; }

  bool wait_for(uint32_t tsIdx, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(mu);
    return cv.wait_for(hold, limit, [&] { return done == tsIdx; });
  }
  bool delivered(uint32_t tsIdx) {
    std::lock_guard<std::mutex> hold(mu);
    return done == tsIdx;
  }

  std::mutex mu;
  std::condition_variable cv;
  uint32_t current = 0;
  uint64_t got = 0;
  uint32_t done = 0;
};

// The stored object the task hands over.
StorageObject* make_object(uint32_t idx, const std::vector<uint8_t>& bytes) {
  static const uint8_t kHash[20] = {3};
  StorageObject* o = create_storage_object(kHash, kHash, kStorageOwnerCreator, 10);
  o->tsIdx = idx;
  o->duration = 20;
  o->resType = 2;
  auto* data = static_cast<unsigned char*>(QZ_MALLOC(bytes.size()));
  std::memcpy(data, bytes.data(), bytes.size());
  o->data = new CObjectValue(data, uint32_t(bytes.size()));
  return o;
}

void feed(CLiveChanPublisher& pub, uint32_t idx, const std::vector<uint8_t>& bytes) {
  RESIDXINFO_S entry{idx, 20};
  pub.pushM3U8(&entry, 1);
  StorageObject* o = make_object(idx, bytes);
  pub.pushTs(o);
  free_storage_object(o, o->hashV, kStorageOwnerCreator, true);
}

std::vector<uint8_t> segment_bytes(size_t size) {
  std::vector<uint8_t> v(size / 188 * 188);
  for (size_t i = 0; i < v.size(); ++i) v[i] = i % 188 == 0 ? 0x47 : uint8_t(i);
  return v;
}

double memcpy_us(const std::vector<uint8_t>& src, std::vector<uint8_t>& dst) {
  double t0 = thread_cpu_us();
  std::memcpy(dst.data(), src.data(), src.size());
  benchmark::DoNotOptimize(dst.data());
  return thread_cpu_us() - t0;
}

void BM_PublisherCpuPerSegment(benchmark::State& state) {
  set_live_flow("0");
  const std::vector<uint8_t> bytes = segment_bytes(size_t(state.range(0)) << 20);
  std::vector<uint8_t> copy(bytes.size());
  BenchTask task;
  CountingReceiver receiver;
  auto* pub = new CLiveChanPublisher;
  pub->initialize(&task);
  pub->register_reader(&receiver);
  char name[] = "LiveChanPublisher";
  pub->handle_timeout(name);
  uint32_t idx = 1;
  double ours = 0, floor = 0;
  for (auto _ : state) {
    ++idx;
    // The object the task hands over is made outside the measured part.
    RESIDXINFO_S entry{idx, 20};
    StorageObject* o = make_object(idx, bytes);
    double t0 = thread_cpu_us();
    pub->pushM3U8(&entry, 1);
    pub->pushTs(o);
    for (int tick = 0; tick < 8 && !receiver.delivered(idx); ++tick) pub->handle_timeout(name);
    double spent = thread_cpu_us() - t0;
    free_storage_object(o, o->hashV, kStorageOwnerCreator, true);
    if (!receiver.delivered(idx)) {
      state.SkipWithError("segment not delivered");
      break;
    }
    state.SetIterationTime(spent / 1e6);
    ours += spent;
    floor += memcpy_us(bytes, copy);
  }
  pub->close();
  pub->handle_timeout(name);  // the tick that finishes the close deletes the publisher
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
  state.counters["cpu_us_per_segment"] = ours / double(state.iterations());
  state.counters["memcpy_us"] = floor / double(state.iterations());
  state.counters["ratio"] = floor > 0 ? ours / floor : 0;
  set_live_flow("188,1");
}
BENCHMARK(BM_PublisherCpuPerSegment)->Arg(1)->Arg(3)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_PushToPublishLatency(benchmark::State& state) {
  set_live_flow("0");
  CThreadPolice* police = CThreadPolice::instance();
  police->open();
  std::thread monitor([police] { police->run_loop(); });
  const std::vector<uint8_t> bytes = segment_bytes(size_t(state.range(0)) << 20);
  std::vector<uint8_t> copy(bytes.size());
  BenchTask task;
  CountingReceiver receiver;
  auto* pub = new CLiveChanPublisher;
  pub->initialize(&task);
  pub->register_reader(&receiver);
  uint32_t idx = 1;
  double floor = 0;
  for (auto _ : state) {
    ++idx;
    auto t0 = std::chrono::steady_clock::now();
    feed(*pub, idx, bytes);
    if (!receiver.wait_for(idx, std::chrono::seconds(5))) {
      state.SkipWithError("segment not delivered");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    floor += memcpy_us(bytes, copy);
  }
  pub->force_close();
  police->close();
  monitor.join();
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
  state.counters["memcpy_us"] = floor / double(state.iterations());
  set_live_flow("188,1");
}
BENCHMARK(BM_PushToPublishLatency)->Arg(1)->Arg(3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace
