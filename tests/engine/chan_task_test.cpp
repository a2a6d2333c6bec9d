// The channel task base: the members a manager and the components read, and
// the metric lock that monitor-thread readers take against each other.
// ctest-labels: tsan
#include "engine/i_chan_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "runtime/qz_os.h"
#include "runtime/qz_time.h"
#include "tests/engine/support/stub_chan_task.h"

namespace {

// A task whose every slot answers nothing but the metric loan; only the base is under test.
class BareTask : public qztest::StubChanTask {
 public:
  using StubChanTask::StubChanTask;
  CChanMetric* getLockChanMetric(uint32_t& sequence, uint32_t& count) override {
    if (!tryLockMetric()) return nullptr;
    sequence = ++sequence_;
    count = 1;
    return reinterpret_cast<CChanMetric*>(&metric_);
  }
  void releaseMetric(uint32_t sequence) override {
    if (sequence == sequence_) unlockMetric();
  }

 private:
  uint32_t sequence_ = 0;
  int metric_ = 0;
};

TEST(ChanTask, ConstructionValues) {
  unsigned char hash[20];
  for (int i = 0; i < 20; ++i) hash[i] = static_cast<unsigned char>(0xA0 + i);
  uint64_t before = qz_clock();
  BareTask task(hash, 17);
  uint64_t after = qz_clock();
  EXPECT_GE(task.m_created, before);
  EXPECT_LE(task.m_created, after);
  EXPECT_EQ(task.m_chanId, 17u);
  EXPECT_EQ(0, std::memcmp(task.m_chanHash, hash, 20));
  hash[0] = 0;  // a copy, not a reference
  EXPECT_EQ(task.m_chanHash[0], 0xA0);
  EXPECT_EQ(task.getConnectId(), 0u);
  task.m_connectId = 0x1122334455667788ull;
  EXPECT_EQ(task.getConnectId(), 0x1122334455667788ull);
  EXPECT_EQ(task.m_closeState.load(), 0);
  EXPECT_EQ(task.m_closeTicks, 0);
  EXPECT_EQ(task.m_metricLock.load(), 0);
  EXPECT_EQ(task.m_active.load(), 1);
  EXPECT_EQ(task.m_quitReason.load(), 1);
  EXPECT_EQ(task.m_taskType, 0);
  EXPECT_EQ(task.m_cdnMode, 0);
  EXPECT_EQ(task.m_dcp, 0);
  EXPECT_EQ(task.m_downloadKind, 1);
  EXPECT_EQ(task.reactor(), nullptr);
  task.onReciveIndex(nullptr, 0, 0);  // the base ignores an index
}

TEST(ChanTask, MetricLockLendsTheRecordToOneReaderAtATime) {
  BareTask task(nullptr, 1);
  uint32_t seq1 = 0, seq2 = 0, count = 0;
  ASSERT_NE(task.getLockChanMetric(seq1, count), nullptr);
  EXPECT_EQ(task.m_metricLock.load(), 2);
  EXPECT_EQ(task.getLockChanMetric(seq2, count), nullptr);  // still lent
  task.releaseMetric(seq1 - 1);                              // an older loan: still lent
  EXPECT_EQ(task.getLockChanMetric(seq2, count), nullptr);
  task.releaseMetric(seq1);
  ASSERT_NE(task.getLockChanMetric(seq2, count), nullptr);
  EXPECT_EQ(seq2, seq1 + 1);
  task.releaseMetric(seq2);

  // Readers on several threads: never two holders at once.
  std::atomic<int> holders{0}, overlap{0}, loans{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (!task.tryLockMetric()) continue;
        if (holders.fetch_add(1) != 0) overlap.fetch_add(1);
        loans.fetch_add(1);
        holders.fetch_sub(1);
        task.unlockMetric();
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(overlap.load(), 0);
  EXPECT_GT(loans.load(), 0);
}

}  // namespace
