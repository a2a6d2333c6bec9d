// ctest-labels: tsan
// The CDN road of a live channel below the tracker: ffmpeg keeps writing a live HLS stream
// into nginx's root; the CDN fetch path polls its index, the download engine queues the
// window and fetches the segments over HTTP, the storage keeps them and the publisher hands
// them, paced, to a receiver on the monitor thread. The main reactor loop, the HTTP client
// thread and the monitor thread run for real, on the real clock.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "delivery/playlist.h"
#include "engine/object_value.h"
#include "engine/res_message.h"
#include "live/i_live_index_sink.h"
#include "live/i_live_p2p_engine.h"
#include "live/live_chan_publisher.h"
#include "live/live_down_engine.h"
#include "p2p/cdn_fetch_path.h"
#include "p2p/i_cdn_fetch_owner.h"
#include "p2p/storage_base.h"
#include "p2p/storage_object.h"
#include "runtime/critical_section.h"
#include "runtime/select_reactor.h"
#include "runtime/thin_http_client.h"
#include "runtime/thread_police.h"
#include "runtime/zlib_utils.h"
#include "support/live_harness.h"
#include "tests/engine/support/stub_chan_task.h"
#include "tests/engine/support/stub_p2p_engine.h"
#include "tests/runtime/support/http_servers.h"
#include "tests/runtime/support/loopback_udp.h"
#include "tests/runtime/support/run_command.h"
#include "tests/runtime/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "?token=T0K3N";

class RoadTask;

// The live P2P engine as far as the CDN road needs it: its transfer part's CDN fetch path
// on the engine's 100 ms tick, and, standing in for the peer notify, the CDN index turned
// into the live index payload and the ready notices of its segments.
class RoadP2P : public qz_event_handler, public qztest::StubP2PEngine, public ILiveP2PEngine, public ICdnFetchOwner {
 public:
  int getDownNums(unsigned int*, unsigned char) override { return int(path.getHttpTaskNum(nullptr, 0)); }

  bool subscribe_data_from_proto(uint32_t, live_play_sub_fn, void*) override { return true; }
  uint8_t getInitPlayLevel() override { return 0; }
  uint8_t getPlayLevel(uint32_t) override { return 0; }
  uint32_t startSubscribeBk(uint32_t, uint32_t, uint32_t, uint32_t, uint8_t, Peer**, StorageObject*) override {
    return 0;
  }
  void onStartedBk(uint32_t) override {}
  int downloadBlockFromCdn(const char* uri, uint32_t tsIdx, uint32_t duration, uint16_t timeoutSec,
                           uint8_t resType) override {
    return path.downloadBlockFromCdn(uri, tsIdx, duration, timeoutSec, resType);
  }

  void procIndexFromCdn(unsigned char*& data, uint32_t length, uint16_t usedMs, uint8_t) override;
  void countCdnBlock(uint16_t) override {}
  void saveNewCdnAddr() override {}

  int handle_timeout(void*) override {
    path.onTimer();
    return 0;
  }

  CCdnFetchPath path;
  CLiveDownEngine* engine = nullptr;
  IChanTask* task = nullptr;
  std::vector<std::vector<uint32_t>> indexes;  // the segments of every index read
};

class RoadTask : public qztest::StubChanTask, public ILiveIndexSink {
 public:
  RoadTask() : StubChanTask(nullptr, 21) {
    std::snprintf(m_shortName, sizeof(m_shortName), "road");
    for (int i = 0; i < 20; ++i) m_chanHash[i] = uint8_t(0x50 + i);
    m_taskType = 1;
    m_solutionType = 3;
    m_cdnMode = 1;
  }
  IResStorage* getStorageCtrl() override { return &storage; }
  IP2PEngine* getP2PEngine() override { return &p2p; }
  unsigned char* getReleaseId(uint16_t* length) override {
    *length = uint16_t(release.size());
    return reinterpret_cast<unsigned char*>(&release[0]);
  }
  const char* getUrlChannelId() override { return "chan"; }
  int pushM3U8(RESIDXINFO_S* entries, uint32_t count) override {
    publisher->pushM3U8(entries, count);
    return 0;
  }
  void onReciveIndex(unsigned char* data, uint16_t length, uint32_t arg) override {
    publisher->pushIndexContent(data, length, arg);
  }
  void notifyRecvResult(StorageObject* obj, uint32_t failed, uint32_t tag, uint32_t, uint32_t) override {
    engine.notifyResult(obj->tsIdx, failed, tag, obj->resType);
    if (failed != 0) return;
    storage.putAndUpdate(obj);
    publisher->pushTs(obj);
  }
  void notifyFailed(uint32_t tsIdx, uint32_t code, uint32_t type) override {
    failures.push_back(tsIdx);
    if (type == 4)
      engine.notifyResult(tsIdx, code, 0, 4);
    else
      publisher->notifyFailed(tsIdx, code);
  }
  void notify_have_data() override { publisher->notify_have_data(); }
  int pushRpdPlaylist(RPDPlaylistBase* playlist) override { return publisher->pushRpdPlaylist(playlist); }

  std::string release = "rel";
  StorageBase storage;
  RoadP2P p2p;
  CLiveDownEngine engine;
  CLiveChanPublisher* publisher = nullptr;
  std::vector<uint32_t> failures;
};

void RoadP2P::procIndexFromCdn(unsigned char*& data, uint32_t length, uint16_t usedMs, uint8_t) {
  auto* playlist = new Playlist;
  if (!playlist->parse(reinterpret_cast<const char*>(data), length) || playlist->elements.empty() ||
      length + 4 > CLiveDownEngine::kPayloadMax) {
    delete playlist;
    path.updateCdnM3u8Inteval(1000, 0, usedMs);
    return;
  }
  std::vector<uint32_t> listed;
  for (Element* e = playlist->elements.front(); e != nullptr; e = playlist->elements.next(e)) listed.push_back(e->tsIdx);
  indexes.push_back(listed);
  // The live index payload of a CDN index: key 0, then the text as it came.
  std::vector<uint8_t> payload(4 + length, 0);
  std::memcpy(payload.data() + 4, data, length);
  static const uint8_t kRes[20] = {7};
  ResMessage index{0, 1, 3, listed.back(), task->m_chanHash, kRes, payload.data(), uint32_t(payload.size()), playlist};
  engine->notify_res_ready(index);
  for (uint32_t ts : listed) {
    ResMessage ready{0, 2, 1, ts, task->m_chanHash, nullptr, nullptr, 0, nullptr};
    engine->notify_res_ready(ready);
  }
  path.updateCdnM3u8Inteval(1000, 0, usedMs);
}

// The segment numbers requested with the token, in the order nginx logged them.
std::vector<uint32_t> segment_requests(const std::string& log, bool* allWithToken) {
  std::vector<uint32_t> out;
  *allWithToken = true;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    size_t at = line.find("GET /rel/chan/seg_");
    if (at == std::string::npos) continue;
    out.push_back(uint32_t(std::stoul(line.substr(at + 18))));
    if (line.find(std::string(".ts") + kToken + " HTTP") == std::string::npos) *allWithToken = false;
  }
  return out;
}

TEST(CdnRoad, LiveStreamFromNginxReachesThePlayerInIndexOrder) {
  ASSERT_NE(qztest::run_command("ffmpeg -hide_banner -encoders 2>/dev/null").find(" libx264 "), std::string::npos)
      << "ffmpeg with libx264 is needed";
  qztest::TempDir dir;
  const std::string chan = dir.path() + "/root/rel/chan";
  ASSERT_EQ(qztest::run_command("mkdir -p '" + chan + "' '" + dir.path() + "/nginx' && echo ok"), "ok\n");
  qztest::NginxServer nginx(dir.path() + "/nginx", dir.path() + "/root");
  ASSERT_TRUE(nginx.ok()) << "nginx did not start";

  // ffmpeg writes 1 s segments in real time; they stay on disk for the comparison.
  std::thread ffmpeg([&] {
    qztest::run_command("cd '" + chan +
                        "' && timeout 120 ffmpeg -v error -nostdin -re -f lavfi -i testsrc2=size=320x240:rate=25 "
                        "-f lavfi -i sine=f=440:r=48000 -t 14 -c:v libx264 -preset veryfast -g 25 -sc_threshold 0 "
                        "-c:a aac -b:a 64k -f hls -hls_time 1 -hls_list_size 5 -hls_flags temp_file+omit_endlist "
                        "-start_number 1 -hls_segment_filename 'seg_%d.ts' chunks.m3u8 2>&1");
  });

  ZlibUtils::initZlib();
  http_client_initialze(1);
  CThreadPolice* police = CThreadPolice::instance();
  police->set_clock(nullptr);
  police->open();
  std::thread monitor([police] { police->run_loop(); });
  set_live_flow("188,1");
  CLiveChanPublisher::s_live_chan_releaser.store(nullptr);

  critical_section engineLock;
  qz_select_reactor reactor;
  ASSERT_EQ(reactor.open(32, 8, "main", &engineLock), 0);
  qztest::RecordingReceiver receiver;
  auto task = std::make_unique<RoadTask>();
  task->set_reactor(&reactor);
  task->p2p.task = task.get();
  task->p2p.engine = &task->engine;
  task->p2p.set_reactor(&reactor);
  engineLock.lock();
  task->publisher = new CLiveChanPublisher;
  task->storage.set_reactor(&reactor);
  ASSERT_EQ(task->storage.initialize_base(task.get()), 0);
  task->storage.start_work();
  ASSERT_EQ(task->p2p.path.initialize(task.get(), &task->p2p), 0);
  ASSERT_TRUE(task->p2p.path.setCdnHost(("127.0.0.1:" + std::to_string(nginx.port())).c_str()));
  task->p2p.path.setCdnQuery(kToken);
  task->p2p.path.indexPolling = 1;
  task->p2p.path.changeHttpDownMode(1);
  ASSERT_NE(reactor.schedule_timer(&task->p2p, "P2PEngnieBase", 100), 0u);
  ASSERT_EQ(task->engine.initialize(&reactor, task.get()), 0);
  task->engine.start_work();
  ASSERT_EQ(task->publisher->initialize(task.get()), 0);
  task->publisher->register_reader(&receiver);
  engineLock.unlock();
  std::thread main([&] { reactor.run_reactor_event_loop(); });

  ffmpeg.join();
  std::this_thread::sleep_for(6s);  // the last segments are fetched and paced out

  engineLock.lock();
  task->engine.close(true);
  reactor.cancel_timer(&task->p2p, "P2PEngnieBase");
  task->p2p.path.stopFetcher();
  task->publisher->close();
  task->publisher = nullptr;
  engineLock.unlock();
  reactor.end_reactor_event_loop();
  main.join();
  ASSERT_TRUE(qztest::wait_until([&] { return receiver.closed() != 0; }, 10s)) << "the publisher never closed";
  police->close();
  monitor.join();
  ASSERT_TRUE(qztest::wait_until([&] { return task->p2p.path.canUnload(); }, 10s));
  task->storage.stop_work();
  const std::vector<std::vector<uint32_t>> indexes = task->p2p.indexes;
  task.reset();
  reactor.close();
  http_client_uninitialze();

  // The engine asked for the segments in index order, from the live edge, with the token.
  bool token = false;
  std::vector<uint32_t> asked = segment_requests(nginx.access_log(), &token);
  ASSERT_GE(asked.size(), 8u) << nginx.access_log();
  EXPECT_TRUE(token) << "every segment request carries the token";
  for (size_t i = 1; i < asked.size(); ++i) EXPECT_GT(asked[i], asked[i - 1]) << "request " << i;
  // The first index's window at play level 0: its newest 3 segments.
  ASSERT_FALSE(indexes.empty());
  EXPECT_GE(asked.front() + 2, indexes.front().back());
  // The player got each fetched segment, in order and byte for byte as ffmpeg wrote it.
  std::vector<uint32_t> got = receiver.order();
  ASSERT_GE(got.size(), 6u);
  for (size_t i = 1; i < got.size(); ++i) EXPECT_GT(got[i], got[i - 1]);
  for (size_t i = 0; i + 1 < got.size(); ++i) {  // the last one may still hold back its tail
    std::ifstream in(chan + "/seg_" + std::to_string(got[i]) + ".ts", std::ios::binary);
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint8_t> seg = receiver.segment(got[i]);
    EXPECT_TRUE(std::string(seg.begin(), seg.end()) == file) << "segment " << got[i];
  }
}

}  // namespace
