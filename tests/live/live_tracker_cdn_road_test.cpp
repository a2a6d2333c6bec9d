// ctest-labels: tsan
// A live channel from its tracker to the CDN: the channel logs into the loopback tracker
// and announces every 5 s; the tracker's CDN notice switches it to HTTP mode with event
// 4102; the CDN fetch path polls the index of the loopback CDN (ffmpeg writing a live HLS
// stream that nginx serves) and the download engine fetches the segments in index order
// with the token. A repeated notice and one from a foreign socket change nothing. The
// channel's reactor loop, the HTTP client thread, the tracker, nginx and ffmpeg run for
// real, on the real clock. The peer notify is a stand-in that reads the CDN index.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "delivery/playlist.h"
#include "live/live_down_engine.h"
#include "live/live_p2p_engine.h"
#include "live/live_peer_trans.h"
#include "live/live_storage.h"
#include "live/live_tracker.h"
#include "p2p/chan_comm.h"
#include "runtime/critical_section.h"
#include "runtime/engine_version.h"
#include "runtime/select_reactor.h"
#include "runtime/thin_http_client.h"
#include "runtime/zlib_utils.h"
#include "tests/live/support/live_cdn_origin_proc.h"
#include "tests/live/support/live_test_task.h"
#include "tests/live/support/stub_live_notify.h"
#include "tests/p2p/support/test_tracker_proc.h"
#include "tests/runtime/support/loopback_ports.h"
#include "tests/runtime/support/loopback_udp.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kCdnToken = "cdn-T0K";

// Stands in for the live peer notify on the CDN road: each CDN index becomes the live
// index payload for the download engine, with its segments announced by the CDN.
class RoadNotify : public qztest::StubLiveNotify {
 public:
  void procIndexFromCdn(unsigned char*& data, uint32_t length, uint16_t usedMs, uint8_t) override {
    CPeerTransBase* trans = m_engine ? m_engine->trans() : nullptr;
    auto* playlist = new Playlist;
    if (!playlist->parse(reinterpret_cast<const char*>(data), length) || playlist->elements.empty() ||
        length + 4 > CLiveDownEngine::kPayloadMax) {
      delete playlist;
      if (trans) trans->updateCdnM3u8Inteval(1000, 0, usedMs);
      return;
    }
    std::vector<uint32_t> listed;
    for (Element* e = playlist->elements.front(); e != nullptr; e = playlist->elements.next(e))
      listed.push_back(e->tsIdx);
    std::vector<uint8_t> payload(4 + length, 0);  // key 0: the text as it came
    std::memcpy(payload.data() + 4, data, length);
    static const uint8_t kRes[20] = {7};
    notify_res_ready(1, 1, listed.back(), kRes, payload.data(),
                     static_cast<uint32_t>(payload.size()), playlist);
    for (uint32_t ts : listed) notify_res_ready(1, 2, ts, nullptr, nullptr, 0, nullptr);
    if (trans) trans->updateCdnM3u8Inteval(1000, 0, usedMs);
  }

  uint8_t getPlayLevel(uint32_t) override { return 0; }
  uint8_t getInitPlayLevel() override { return 0; }
};

class RoadEngine : public CLiveP2PEngine {
 public:
  CPeerNotifyBase* createPeerNotifyHelper() override { return new RoadNotify; }
};

TEST(LiveTrackerCdnRoad, TrackerNoticeTurnsTheChannelToTheCdnAndSegmentsComeInIndexOrder) {
  qztest::TestTrackerProc tracker({"127.0.0.1"}, {"--token", "nokey"});
  ASSERT_TRUE(tracker.ok()) << tracker.error();
  qztest::LiveCdnOriginProc origin;
  ASSERT_TRUE(origin.ok()) << origin.error();
  CLiveTracker::forgetPrevious();
  int infoLen = 0;
  getEngineCompileInfo(infoLen);
  if (infoLen == 0) qz_fill_engine_info();
  ZlibUtils::initZlib();
  http_client_initialze(1);

  critical_section engineLock;
  qz_select_reactor reactor;
  ASSERT_EQ(reactor.open(64, 8, "main", &engineLock), 0);
  // The task outlives its components, as the live task's members do.
  auto task = std::make_unique<qztest::LiveTestTask>("c1", 5);
  auto comm = std::make_unique<CChanComm>();
  auto live = std::make_unique<CLiveTracker>();
  auto storage = std::make_unique<CLiveStorage>();
  auto down = std::make_unique<CLiveDownEngine>();
  auto engine = std::make_unique<RoadEngine>();
  task->set_reactor(&reactor);
  task->comm = comm.get();
  task->tracker = live.get();
  task->storage = storage.get();
  task->downEngine = down.get();
  task->engine = engine.get();
  task->m_solutionType = 3;

  // The task's start, in its order: transport, tracker, storage, download engine, P2P engine->
  engineLock.lock();
  const uint16_t base = qztest::free_port();
  ASSERT_EQ(comm->initialize(&reactor, base, 100), 0);
  task->self = qz_sock_addr{2, comm->get_socket_port(), 0x7F000001};
  ASSERT_EQ(live->initialize(&reactor, task.get(), tracker.addr(0).c_str()), 0);
  ASSERT_EQ(storage->initialize(&reactor, task.get()), 0);
  ASSERT_EQ(down->initialize(&reactor, task.get()), 0);
  ASSERT_EQ(engine->initialize(&reactor, task.get(), nullptr), 0);
  task->trans = engine->trans();
  storage->start_work();
  live->start();
  down->start_work();
  engine->start_work();
  engineLock.unlock();
  std::thread loop([&] { reactor.run_reactor_event_loop(); });

  auto locked = [&](auto fn) {
    engineLock.lock();
    auto r = fn();
    engineLock.unlock();
    return r;
  };
  const std::string to = "to=" + std::to_string(task->m_connectId);
  const std::string notice = "send 1011 " + to + " groups=2:gid=11,value=7,desc=edge,server=" + origin.host() +
                             ",token=" + kCdnToken + ",tail=" + std::string(32, 'c');

  ASSERT_TRUE(tracker.wait_for("out", 1004, 1)) << "the channel logs in and announces";
  EXPECT_EQ(locked([&] { return int(task->m_cdnMode); }), 0);
  ASSERT_EQ(tracker.command(notice).substr(0, 2), "ok");
  ASSERT_TRUE(qztest::wait_until([&] { return locked([&] { return !task->events.empty(); }); }, 10s));
  EXPECT_EQ(locked([&] { return int(task->m_cdnMode); }), 1) << "HTTP mode";

  // Segments arrive from the CDN; meanwhile a repeated notice and a foreign one.
  ASSERT_TRUE(qztest::wait_until([&] { return locked([&] { return task->stored.size() >= 2; }); }, 30s));
  ASSERT_EQ(tracker.command(notice).substr(0, 2), "ok");
  const std::string forged = "send 1011 " + to + " groups=2:gid=11,value=7,desc=evil,server=127.0.0.1%3A1,token=x" +
                             ",tail=" + std::string(32, 'e') + " from=127.0.0.9";
  ASSERT_EQ(tracker.command(forged).substr(0, 2), "ok");
  ASSERT_TRUE(qztest::wait_until([&] { return locked([&] { return task->stored.size() >= 6; }); }, 40s));
  const size_t announces = tracker.entries("in", 1003).size();
  ASSERT_TRUE(qztest::wait_until([&] { return tracker.entries("in", 1003).size() >= announces + 2; }, 20s));

  engineLock.lock();
  const std::vector<qztest::LiveTestTask::Event> events = task->events;
  const std::vector<qztest::LiveTestTask::Stored> stored = task->stored;
  const uint32_t kept = storage->getResNums();
  live->close(false);
  down->close(true);
  engine->close();
  storage->close(true);
  comm->close();
  engineLock.unlock();
  reactor.end_reactor_event_loop();
  loop.join();
  CPeerTransBase* trans = engine->trans();
  ASSERT_TRUE(qztest::wait_until([&] { return trans->cdn.canUnload(); }, 10s));
  engine.reset();
  down.reset();
  storage.reset();
  live.reset();
  comm.reset();
  reactor.close();

  // Connect with the channel's token text, from the transport's port range.
  auto connects = tracker.entries("in", 1001);
  ASSERT_FALSE(connects.empty());
  EXPECT_EQ(connects[0].get("attr"), qztest::hex_text(task->tkn + '\0'));
  const std::string from = connects[0].get("from");
  const unsigned port = unsigned(std::stoul(from.substr(from.find(':') + 1)));
  EXPECT_GE(port, base);
  EXPECT_LT(port, base + 100u);
  // Announce every 5 s (a tick of the one-second timer either way under load).
  std::vector<uint64_t> at;
  for (auto& e : tracker.entries("in", 1003))
    if (at.empty() || e.num("t") > at.back() + 500) at.push_back(e.num("t"));
  ASSERT_GE(at.size(), 3u);
  for (size_t i = 1; i < at.size(); ++i) {
    EXPECT_GE(at[i] - at[i - 1], 4000u) << "announce " << i;
    EXPECT_LE(at[i] - at[i - 1], 7500u) << "announce " << i;
  }

  // One event 4102, with the notice's text; the repeat and the forgery gave none.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, 4102);
  EXPECT_EQ(events[0].name, "chid=c1&cgid=7&type=cdn&desc=edge&addr=" + origin.host() + "&token=" + kCdnToken);

  // The CDN saw the index polled and the segments asked for in index order, all with the
  // token; nothing went anywhere else.
  std::vector<uint32_t> asked;
  size_t indexPolls = 0;
  for (const auto& r : origin.requests()) {
    EXPECT_EQ(r.query, std::string("token=") + kCdnToken) << r.path;
    if (r.path == "/r1/c1/chunks.m3u8") ++indexPolls;
    if (r.segment() != 0) asked.push_back(r.segment());
  }
  EXPECT_GE(indexPolls, 3u);
  ASSERT_GE(asked.size(), 6u);
  for (size_t i = 1; i < asked.size(); ++i) EXPECT_GT(asked[i], asked[i - 1]) << "request " << i;
  // The stored segments are ffmpeg's, whole, in the order they were asked for.
  ASSERT_GE(stored.size(), 6u);
  for (size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(stored[i].tsIdx, asked[i]) << "result " << i;
  EXPECT_GT(kept, 0u) << "the storage keeps what came";
  for (const auto& s : stored) EXPECT_EQ(s.source, 2) << "from the CDN";

  task.reset();
  http_client_uninitialze();
  CLiveTracker::forgetPrevious();
}

}  // namespace
