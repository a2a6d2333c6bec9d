// A VOD channel task built with the VOD P2P engine in its seam (as the VOD work mode runs
// it, datagrams coming through the tracker): the task is created, its peer query reaches
// the engine's notify, the resource requirement and the CDN switch work through the seam,
// and the task closes with the engine.
#include <gtest/gtest.h>

#include <memory>

#include "runtime/engine_version.h"
#include "runtime/select_reactor.h"
#include "runtime/zlib_utils.h"
#include "tests/p2p/support/fake_mono_clock.h"
#include "tests/vod/support/vod_task_rig.h"
#include "vod/vod_p2p_engine_link.h"
#include "vod/vod_peer_notify.h"

namespace {

const unsigned char kItem[20] = {0x7C, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0x7D};

class PeerEngineTask : public qztest::RigVodTask {
 public:
  using RigVodTask::RigVodTask;
  CVodP2PEngineLink* link = nullptr;

 protected:
  IVodP2PEngine* createP2PEngine() override { return link = new CVodP2PEngineLink(); }
};

class WorkMode {
 public:
  explicit WorkMode(uint8_t mode) : old_(zik_get_work_mod()) { zik_set_work_mod(mode); }
  ~WorkMode() { zik_set_work_mod(old_); }

 private:
  uint8_t old_;
};

TEST(VodTaskPeerEngine, TaskRunsWithThePeerEngineInItsSeam) {
  ZlibUtils::initZlib();
  WorkMode vod(2);
  qztest::FakeMonoClock clock;
  qz_select_reactor reactor;
  reactor.open(32, 4, "test", nullptr);
  qztest::RigTracker tracker;
  auto task = std::make_unique<PeerEngineTask>(kItem, 5, 1 << 20, 40, 40ull << 20, 1);
  ASSERT_EQ(task->create(&reactor, &tracker), 0);
  ASSERT_NE(task->link, nullptr);
  EXPECT_EQ(task->vodP2PEngine(), task->link);
  CVodPeerNotify* notify = task->link->engine().vodNotify();
  ASSERT_NE(notify, nullptr);

  task->m_playing = 1;
  EXPECT_EQ(task->queryBlocksFromPeers(3, 10), 0) << "no peer is linked yet";
  ASSERT_EQ(notify->wantCount(), 10);
  EXPECT_EQ(notify->wantList()[0], 3u);

  task->vodP2PEngine()->set_self_resource_requirement(false);
  EXPECT_EQ(notify->idle(), 1);
  EXPECT_TRUE(task->vodP2PEngine()->startFromCdnAddr(kItem, "http://127.0.0.1:9/vod/a/index?tk=1", "X-T: 1", 0));
  EXPECT_EQ(task->m_cdnMode, 1);
  EXPECT_EQ(task->vodP2PEngine()->getCdnUrlCombine(), 0);
  task->force_close();
}

}  // namespace
