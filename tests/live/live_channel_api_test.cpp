// ctest-labels: tsan
// Live channels through the flat API on a running engine, against the loopback test
// tracker: the refused starts (no id used up), a channel's life from start to the tick
// that frees it (Connect with the token from the channel's port range, the logout, the
// port free again, the releaser run once on the monitor thread), a same-key start that
// replaces the running channel, the work-mode switch and uninit that close every channel,
// the id wrap, the channel calls that only VOD answers, and what the live layer installs
// when it is loaded (the "flow" setting's setter, the tracker holder's live tracker).
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/chan_api.h"
#include "engine/engine_api.h"
#include "engine/engine_os.h"
#include "engine/front_receiver.h"
#include "engine/work_mode_dispatch.h"
#include "live/live_chan_task.h"
#include "live/live_tracker.h"
#include "live/media_flower.h"
#include "live/zik_live_tasks.h"
#include "live/zik_lnet_pm.h"
#include "p2p/tracker_mgr.h"
#include "runtime/qz_singleton.h"
#include "tests/live/support/live_harness.h"
#include "tests/p2p/support/test_tracker_proc.h"
#include "tests/runtime/support/log_capture.h"
#include "tests/runtime/support/loopback_udp.h"
#include "tests/runtime/support/loopback_ports.h"
#include "tests/runtime/support/temp_dir.h"

namespace {

using qztest::wait_until;
using qztest::TestTrackerProc;

constexpr uint32_t kConnect = 1001, kLogout = 1009;
const char* const kInit = "cid=1122&aid=ab12&tkn=T0K&rid=r1&cgid=7";

// A receiver that counts its releases and notes the thread that released it.
class CountingReceiver : public qztest::RecordingReceiver {
 public:
  static std::atomic<int> released;
  static std::atomic<bool> onMonitor;
  ~CountingReceiver() override {
    released.fetch_add(1);
    CEngineOS* engine = CEngineOS::peekInstance();
    onMonitor.store(engine != nullptr && qz_thread_t(pthread_self()) == engine->monitor_thread());
  }
};
std::atomic<int> CountingReceiver::released{0};
std::atomic<bool> CountingReceiver::onMonitor{false};

bool can_bind_udp(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

// Runs `use` on the live manager under the engine lock.
template <class F>
auto with_manager(F use) {
  std::lock_guard<critical_section> hold(CEngineOS::peekInstance()->engine_lock());
  return use(*qz_singleton<ZIKLiveTasks>::instance());
}

class LiveChannelApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The live layer installs itself when its objects are linked (the shipped library
    // takes every one); a test binary takes only what it names.
    ILiveNetPm::install(ZikLNetPm::installed());
    ASSERT_TRUE(tracker.ok()) << tracker.error();
    ASSERT_EQ(init(dir.path().c_str(), nullptr), 0);
    CountingReceiver::released = 0;
  }
  void TearDown() override { uninit(); }

  std::string params(const std::string& key, uint16_t base) const {
    return "chan=" + key + "&chid=" + key + "&th=" + tracker.addr(0) + "&port-b=" + std::to_string(base) +
           "&port-r=50";
  }
  // A started channel with a counting receiver; its id.
  int start(const std::string& key, uint16_t* port = nullptr) {
    int id = startLiveChannel(kInit, params(key, qztest::free_port()).c_str(), nullptr, 0, nullptr);
    if (id <= 0) return id;
    use_chan_byid(id, [](IChanTask* task) { return task->register_reader(new CountingReceiver()); });
    if (port != nullptr) *port = uint16_t(use_chan_byid(id, [](IChanTask* t) { return int(t->getSelfAddr().port); }));
    return id;
  }
  static bool exists(int id) { return use_chan_byid(id, [](IChanTask*) { return 1; }) == 1; }
  std::vector<qztest::OriginLogEntry> from_port(uint32_t type, uint16_t port) const {
    std::vector<qztest::OriginLogEntry> out;
    for (auto& e : tracker.entries("in", type))
      if (e.get("from") == "127.0.0.1:" + std::to_string(port)) out.push_back(e);
    return out;
  }

  qztest::LogCapture log;
  qztest::TempDir dir;
  TestTrackerProc tracker{{"127.0.0.1"}};
};

TEST_F(LiveChannelApiTest, RefusedStartsAnswerMinusOneAndUseNoId) {
  struct Case {
    const char* what;
    const char* init;
    const char* params;
  };
  const Case cases[] = {
      {"empty init attributes", "", "chan=c1&th=127.0.0.1:9"},
      {"null init attributes", nullptr, "chan=c1&th=127.0.0.1:9"},
      {"empty start parameters", kInit, ""},
      {"no chan at all", kInit, "stream=s1&th=127.0.0.1:9"},
      {"stream and chan empty", kInit, "stream=&chan=&th=127.0.0.1:9"},
  };
  const int32_t before = with_manager([](ZIKLiveTasks& m) { return m.lastChanId(); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(startLiveChannel(c.init, c.params, nullptr, 0, nullptr), -1);
  }
  EXPECT_EQ(with_manager([](ZIKLiveTasks& m) { return m.lastChanId(); }), before);
  EXPECT_EQ(with_manager([](ZIKLiveTasks& m) { return m.count(); }), 0u);
  EXPECT_TRUE(log.contains("engine you must input the chan_id:"));
}

TEST_F(LiveChannelApiTest, AChannelLivesFromStartToTheTickThatFreesIt) {
  uint16_t port = 0;
  const int id = start("c1", &port);
  ASSERT_GT(id, 0);
  ASSERT_TRUE(tracker.wait_for("in", kConnect, 1));
  auto connects = from_port(kConnect, port);
  ASSERT_FALSE(connects.empty());
  // The Connect carries the channel's token text.
  EXPECT_NE(connects[0].get("attr").find("54304b"), std::string::npos) << connects[0].get("attr");
  EXPECT_TRUE(exists(id));
  EXPECT_FALSE(can_bind_udp(port));

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(stopChannel(id), 0);
  // Stopped at once, though closed by the next tick: it logs in and polls nowhere meanwhile
  // (a restarted channel's server link was taken by the old one's late login).
  EXPECT_EQ(use_chan_byid(id, [](IChanTask* t) { return t->m_active.load() == 0 ? 1 : 2; }), 1);
  EXPECT_EQ(stopChannel(id), 0);  // a second stop changes nothing
  ASSERT_TRUE(wait_until([&] { return !exists(id); }));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LE(ms, 4500) << "freed within the manager's close ticks";
  EXPECT_TRUE(wait_until([&] { return !from_port(kLogout, port).empty(); }));
  EXPECT_TRUE(can_bind_udp(port));
  ASSERT_TRUE(wait_until([] { return CountingReceiver::released.load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(CountingReceiver::released.load(), 1);
  EXPECT_TRUE(CountingReceiver::onMonitor.load()) << "the releaser runs on the monitor thread";
  EXPECT_TRUE(log.contains("call stop_chan!"));
  EXPECT_TRUE(log.contains("async close chan-ok!"));
}

TEST_F(LiveChannelApiTest, AHostReceiverIsRegisteredOnceAndReleasedWithTheChannel) {
  CFrontReceiver front;
  int id = startLiveChannel(kInit, params("c1", qztest::free_port()).c_str(), nullptr, 1, &front);
  ASSERT_GT(id, 0);
  stopChannel(id);
  ASSERT_TRUE(wait_until([&] { return !exists(id); }));
  ASSERT_TRUE(wait_until([&] {
    int n = 0;
    for (const auto& l : log.lines()) n += l.text.find("~LiveBufferReceiver") != std::string::npos;
    return n == 1;
  }));
}

TEST_F(LiveChannelApiTest, ASameKeyStartReplacesTheRunningChannel) {
  uint16_t firstPort = 0, secondPort = 0;
  const int first = start("c1", &firstPort);
  ASSERT_GT(first, 0);
  const int second = start("c1", &secondPort);
  ASSERT_GT(second, first);
  EXPECT_EQ(use_chan_byid(first, [](IChanTask* t) { return t->m_active.load() == 0 ? 1 : 2; }), 1)
      << "the replaced channel is stopped at once";
  EXPECT_TRUE(exists(first)) << "found until the ticks free it";
  ASSERT_TRUE(wait_until([&] { return !exists(first); }, std::chrono::milliseconds(6000)));
  EXPECT_TRUE(exists(second));
  EXPECT_TRUE(wait_until([&] { return !from_port(kLogout, firstPort).empty(); }));
  EXPECT_TRUE(from_port(kLogout, secondPort).empty());
  // The replaced channel was not told of a stop: its receiver goes with the releaser of
  // the last stop, here none yet, so it stays until the next stop's releaser.
  stopChannel(second);
  ASSERT_TRUE(wait_until([&] { return !exists(second); }));
}

TEST_F(LiveChannelApiTest, TheWorkModeSwitchAndUninitCloseEveryChannel) {
  uint16_t a = 0, b = 0;
  ASSERT_GT(start("c1", &a), 0);
  ASSERT_GT(start("c2", &b), 0);
  setParam("wkm=2");
  // Closed under the switch itself: nothing waits for the ticks.
  EXPECT_TRUE(can_bind_udp(a));
  EXPECT_TRUE(can_bind_udp(b));
  EXPECT_TRUE(wait_until([&] { return !from_port(kLogout, a).empty() && !from_port(kLogout, b).empty(); }));
  EXPECT_EQ(startLiveChannel(kInit, params("c3", qztest::free_port()).c_str(), nullptr, 0, nullptr), -1);
  setParam("wkm=1");
  uint16_t c = 0;
  ASSERT_GT(start("c3", &c), 0);
  uninit();
  EXPECT_TRUE(can_bind_udp(c));
  ASSERT_EQ(init(dir.path().c_str(), nullptr), 0);
  EXPECT_GT(start("c4"), 0);
}

TEST_F(LiveChannelApiTest, ChannelIdsWrapToOne) {
  with_manager([](ZIKLiveTasks& m) {
    m.setLastChanId(INT_MAX - 1);
    return 0;
  });
  EXPECT_EQ(start("c1"), INT_MAX);
  EXPECT_EQ(start("c2"), 1);
}

TEST_F(LiveChannelApiTest, CallsOnlyVodAnswers) {
  EXPECT_EQ(setChannelState(nullptr, 1, 1), -1);
  EXPECT_EQ(setChannelState("00", 1, 1), -1) << "live mode changes no cache state";
  EXPECT_EQ(getChannelM3u8(nullptr), nullptr);
  EXPECT_EQ(getChannelM3u8("00"), nullptr);
  const int id = start("c1");
  ASSERT_GT(id, 0);
  EXPECT_EQ(updateChannel(id, "tkn=NEW"), 0);
  EXPECT_EQ(updateChannel(id, "no-attributes"), 0);
  for (const auto& l : log.lines()) EXPECT_EQ(l.text.find("NEW"), std::string::npos) << l.text;
  EXPECT_EQ(stopChannel(0), 0);
  EXPECT_EQ(stopChannel(-4), 0);
  EXPECT_TRUE(exists(id));
}

TEST_F(LiveChannelApiTest, TheLiveLayerTakesTheFlowSettingAndMakesTheHoldersLiveTracker) {
  ASSERT_EQ(setParam("flow=376,0"), 0);
  EXPECT_EQ(CMediaFlower::flowStep(), 376u);
  EXPECT_EQ(CMediaFlower::flowThreshold(), 376u * CMediaFlower::kThresholdSteps);
  EXPECT_EQ(CMediaFlower::freezeCaching(), 0);
  ASSERT_EQ(setParam("flow=188,1"), 0);
  EXPECT_EQ(CMediaFlower::flowStep(), 188u);
  EXPECT_EQ(CMediaFlower::freezeCaching(), 1);

  TrackerBase* t = CTrackerMgr::instance()->getTracker(0);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(dynamic_cast<CLiveTracker*>(t), nullptr);
  CTrackerMgr::instance()->closeTracker(0);
}

}  // namespace
