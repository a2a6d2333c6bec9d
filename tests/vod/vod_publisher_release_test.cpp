// ctest-labels: tsan
// The VOD publisher on the real monitor thread (real clock) while the task's thread feeds
// it, asks it for its figures, pauses and resumes it and restarts the channel with new
// receivers, each old one released (and deleted) by the monitor thread; then the channel
// closes and the publisher deletes itself. Run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "delivery/rpd_playlist_base.h"
#include "p2p/storage_object.h"
#include "runtime/p2p_utils.h"
#include "runtime/qz_singleton.h"
#include "runtime/thread_police.h"
#include "tests/runtime/support/log_capture.h"
#include "tests/runtime/support/loopback_udp.h"
#include "tests/vod/support/vod_pub_rig.h"
#include "vod/vod_chan_publisher.h"
#include "vod/vod_msg_publisher.h"

namespace {

using namespace qztest::vodpub;

constexpr uint32_t kChan = 51;

std::atomic<int> g_deleted{0};
std::atomic<std::thread::id> g_release_thread{};

void delete_release(ChanReciever* reader) {
  g_release_thread.store(std::this_thread::get_id());
  delete reader;
  g_deleted.fetch_add(1);
}

std::atomic<int> g_messages{0};
void count_message(int, int, const char*, const char*) { g_messages.fetch_add(1); }

using qztest::RealMonitor;

TEST(VodPublisherRelease, ReceiversReleasedOnTheMonitorThreadWhileTheTaskWorks) {
  qztest::LogCapture cap;
  RealMonitor monitor;
  set_print_screen_log(1, 0);
  TestVodTask task(kChan, 2);
  int created = 1;
  auto* first = new RecordingVodReceiver;
  auto* pub = new CVodChanPublisher;
  ASSERT_EQ(pub->initialize(&task, 100000, 65536, 0, 2), 0);
  pub->register_reader(first);

  CVodMsgPublisher* msg = CVodMsgPublisher::instance();
  msg->setSink(count_message);
  ASSERT_EQ(msg->initialized(), 0);
  std::atomic<bool> stop{false};
  std::thread other([&] {
    // Channel-less events come from any thread.
    for (int i = 0; !stop.load(); ++i) {
      msg->notify_message(-1, 8193, "list", nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(7));
    }
  });

  const std::vector<uint8_t> bytes = block_bytes(1, 4000);
  uint32_t next = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3500);
  char log[256];
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    if (i % 40 == 0) {
      next = uint32_t(i);
      pub->onNewRequest(next, i, 0);
      pub->setPlayRange(int(next) + 10);
    }
    StorageObject* o = make_block(next++, bytes, i % 25 == 0 ? 4 : 2);
    pub->pushTs(o, i);
    free_block(o);
    if (i % 15 == 0) {
      // The channel restarts: the receiver in use goes to the releaser.
      pub->release_reader(delete_release);
      auto* r = new RecordingVodReceiver;
      r->room = i % 2 == 0;
      pub->register_reader(r);
      ++created;
    }
    if (i % 60 == 30) pub->pause();
    if (i % 60 == 45) pub->resume();
    if (i % 10 == 0) {
      pub->notifyReceverEvent(8198, "key=1", "startfast");
      auto* playlist = new RPDPlaylistBase(RPDPlaylistBase::kKindPlain);
      if (pub->pushRpdPlaylist(playlist) == 0) delete playlist;  // refused while paused: still the task's
      task.fillMetric(true);
    }
    pub->onContinuousRequest(i);
    (void)pub->getPlayerCachedMs();
    (void)pub->canStartNewRound();
    (void)pub->getPendingRequestId();
    (void)pub->getWantBlock();
    pub->genQelLog(log, sizeof(log));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pub->release_reader(delete_release);
  pub->close();
  pub = nullptr;
  EXPECT_TRUE(qztest::wait_until([&] { return g_deleted.load() == created; }, std::chrono::seconds(10)))
      << g_deleted.load() << " of " << created << " receivers released";
  EXPECT_TRUE(qztest::wait_until([&] { return cap.contains("vod publisher, delete self"); }, std::chrono::seconds(5)));
  EXPECT_NE(g_release_thread.load(), std::this_thread::get_id());
  stop = true;
  other.join();
  EXPECT_GT(g_messages.load(), 0);
  qz_singleton<CVodMsgPublisher>::destroy();
  set_print_screen_log(0, 0);
}

}  // namespace
