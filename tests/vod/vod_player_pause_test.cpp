// A player that pauses for a minute while the task goes on feeding the VOD publisher as it
// does (windows of ten blocks, the next one when the publisher can start a new round, no
// downloads while the engine is held back): the blocks held stay bounded and the process's
// memory flat, and play goes on without a gap afterwards. The real monitor thread runs on
// a fake clock, so the minute passes in about a second.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "engine/chan_reciever.h"
#include "p2p/storage_object.h"
#include "tests/runtime/support/log_capture.h"
#include "tests/vod/support/vod_pub_rig.h"
#include "vod/vod_chan_publisher.h"

namespace {

using namespace qztest::vodpub;

constexpr uint32_t kChan = 41;
constexpr uint32_t kBlock = 65536;
constexpr uint32_t kWindow = 10;

// The player side: takes whole blocks while playing, has no room while paused; keeps only
// the order it was handed (reserved up front, so it allocates nothing while measured).
class PausingPlayer : public ChanReciever {
 public:
  PausingPlayer() { order_.reserve(4096); }
  int onPublishMetric(int, unsigned long, CChanMetric&) override { return 0; }
  int onPublishState(int, unsigned long, CChanMetric&) override { return 0; }
  int onPublishTs(int, unsigned tsIdx, const unsigned char*, unsigned len, unsigned, unsigned, unsigned, unsigned, int,
                  unsigned char, unsigned char&) override {
    std::lock_guard<std::mutex> hold(mu_);
    if (order_.size() < order_.capacity()) order_.push_back(tsIdx);
    return int(len);
  }
  void onUpdateInternetIP(int, const char*, unsigned short) override {}
  void onEvent(int, int, const char*, const char*) override {}
  void close() override {}
  bool tryPublishTs(int, unsigned, unsigned, unsigned, int, unsigned char) override { return playing.load(); }
  int onSwitchStream(int) override { return 0; }
  int onNewRequest(int, int) override { return 0; }
  int getPlayerCacheTimeMs(int) override { return playing.load() ? 2000 : 30000; }
  int procHttpProxyEvent(int) override { return 0; }

  std::vector<uint32_t> order() const {
    std::lock_guard<std::mutex> hold(mu_);
    return order_;
  }
  std::atomic<bool> playing{true};

 private:
  mutable std::mutex mu_;
  std::vector<uint32_t> order_;
};

TEST(VodPlayerPause, MemoryStaysFlatWhileThePlayerPausesForAMinute) {
  qztest::LogCapture cap;
  VodMonitorRig monitor;
  TestVodTask task(kChan, 1);
  PausingPlayer player;
  auto* pub = new CVodChanPublisher;
  ASSERT_EQ(pub->initialize(&task, 100000, kBlock, uint64_t(100000) * kBlock, 1), 0);
  pub->register_reader(&player);
  pub->onNewRequest(0, 1, 0);

  const std::vector<uint8_t> bytes = block_bytes(0, kBlock);
  uint32_t next = 0;       // the next block the task hands over
  uint32_t windowEnd = 0;  // the end of the current load window
  uint32_t pushed = 0;
  auto feed = [&] {
    if (next == windowEnd) {
      if (windowEnd != 0 && (!pub->canStartNewRound() || uint32_t(pub->getWantBlock()) < windowEnd)) return;
      windowEnd = next + kWindow;
    }
    // Two downloads finish per tick, unless the engine is held back.
    for (int i = 0; i < 2 && next < windowEnd && !task.blocked.load(); ++i, ++next, ++pushed) {
      StorageObject* o = make_block(next, bytes);
      pub->pushTs(o, 1);
      free_block(o);
    }
  };
  uint32_t held = 0;
  auto heldNow = [&] { return pub->sortedCount() + pub->flower().queuedCount(); };

  monitor.advance(pub, 5000, 50, feed);  // playing
  ASSERT_GT(player.order().size(), 50u);

  player.playing = false;
  monitor.advance(pub, 5000, 50, feed);  // the player's buffer fills up
  const size_t settled = qztest::vodpub::allocated_bytes();
  const uint32_t pushedAtPause = pushed;
  size_t most = settled;
  for (int second = 0; second < 55; ++second) {
    monitor.advance(pub, 1000, 50, [&] {
      feed();
      held = std::max(held, heldNow());
    });
    most = std::max(most, qztest::vodpub::allocated_bytes());
  }
  EXPECT_LE(held, 2 * kWindow);
  EXPECT_EQ(pushed, pushedAtPause) << "blocks kept coming while the player was paused";
  EXPECT_LT(most - settled, size_t(256) * 1024) << "memory grew while the player was paused";

  player.playing = true;
  monitor.advance(pub, 10000, 50, feed);
  const std::vector<uint32_t> order = player.order();
  ASSERT_GT(order.size(), size_t(pushedAtPause) + 20);
  for (size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], uint32_t(i)) << "a gap or a repeat at " << i;

  qztest::clear_released();
  pub->release_reader(qztest::record_release);
  pub->close();
  for (int i = 0; i < 100 && qztest::released().empty(); ++i) monitor.advance(nullptr, 50);
  EXPECT_EQ(qztest::released().size(), 1u);
}

}  // namespace
