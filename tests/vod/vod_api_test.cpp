// ctest-labels: tsan
// The VOD side of the flat API with the real engine, facade and manager: the refusals of
// every request function, starts from the host's text (the engine's keys win over the
// host's, "crt=0" is an ordinary item, a malformed start answers at once), requests of a
// started item, the work-mode switch back to live that frees every task, and a host that
// destroys its front receiver before it stops the item.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/chan_api.h"
#include "engine/engine_api.h"
#include "engine/front_receiver.h"
#include "engine/work_mode_dispatch.h"
#include "runtime/data_utils.h"
#include "runtime/qz_singleton.h"
#include "tests/runtime/support/log_capture.h"
#include "tests/runtime/support/loopback_ports.h"
#include "tests/runtime/support/temp_dir.h"
#include "vod/vod_chan_task.h"
#include "vod/zik_mnet_pm.h"
#include "vod/zik_vod_tasks.h"

namespace {

std::string hash_in_bucket(uint32_t bucket, uint32_t salt) {
  unsigned char h[20] = {0};
  h[0] = static_cast<unsigned char>(salt);
  h[1] = 0x5A;
  for (uint32_t v = 0;; ++v) {
    h[19] = static_cast<unsigned char>(v);
    h[18] = static_cast<unsigned char>(v >> 8);
    if (ZIKVodTasks::hashValueOf(h) % ZIKVodTasks::kBuckets == bucket) break;
  }
  char text[41];
  CDataUtils::bytesToHexString(h, 20, text, true);
  return text;
}

ZIKVodTasks* manager() { return qz_singleton<ZIKVodTasks>::peek(); }

// The engine in VOD work mode, its disk cache under `dir`; `extra` ends the VOD settings.
bool start_vod_mode(const std::string& dir, const std::string& extra) {
  if (init(dir.c_str(), nullptr) != 0) return false;
  setParam(("vodInit=fdir=" + dir + "/cache#port=" + std::to_string(qztest::free_port()) + ":500" + extra).c_str());
  setParam("wkm=2");
  return true;
}

int elapsed_ms(std::chrono::steady_clock::time_point since) {
  return int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

TEST(VodApi, EveryRequestRefusesChannelZeroAndBadNames) {
  qztest::LogCapture logs;
  uint32_t len = 7;
  struct {
    const char* what;
    int result;
  } cases[] = {
      {"requestData", requestData(0, 0)},
      {"requestDataByBlockName", requestDataByBlockName(0, "b1")},
      {"requestDataFromBlockName", requestDataFromBlockName(0, "b1")},
      {"requestDataFromTsName", requestDataFromTsName(0, "s1.ts")},
      {"requestDataFromBlockId", requestDataFromBlockId(0, 1)},
      {"requestIsolatedTsFile", requestIsolatedTsFile(0, "s1.ts", 2)},
      {"block id all ones", requestDataFromBlockId(3, 0xFFFFFFFFu)},
      {"block name without digits", requestDataByBlockName(3, "block.ts")},
      {"block name without a buffer", requestDataFromBlockName(3, "b1.ts")},
      {"null block name", requestDataByBlockName(3, nullptr)},
      {"empty block name", requestDataFromBlockName(3, "")},
      {"no engine", requestDataFromBlockId(3, 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, -1) << c.what;
  EXPECT_EQ(isBlockCached(0, 1), 0);
  EXPECT_EQ(isBlockCached(3, -1), 0);
  EXPECT_EQ(getStandardM3u8(3, len), nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(startVodChannel(nullptr, nullptr, 0, nullptr), -1);
  EXPECT_EQ(requestVodInfoToPlay("pt=RTMP&chan=x", nullptr, 0, nullptr), -1);
  EXPECT_TRUE(logs.contains("<-- request from block name: down type wrong"));
  EXPECT_TRUE(logs.contains("request by block name: find block failed"));
  EXPECT_TRUE(logs.contains("tool.parse chan solution:0 is wrong!"));
}

TEST(VodApi, StartsRequestsAndTheSwitchBackToLiveFreeEveryTask) {
  ASSERT_NE(ZikMNetPm::installed(), nullptr);
  qztest::TempDir tmp;
  qztest::LogCapture logs;
  ASSERT_TRUE(start_vod_mode(tmp.path(), "#tkn=tok-secret-1"));
  ASSERT_NE(manager(), nullptr);

  // A malformed start is refused at once, not after the facade's pauses.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(startVodChannel("chan=0123&pt=MPT&ucache=1", nullptr, 0, nullptr), -1);
  EXPECT_LT(elapsed_ms(t0), 900);

  // The index says 1000-byte slices; the host's own "usize" must not win over it.
  const std::string indexed = hash_in_bucket(0, 1);
  const std::string index = "#EXTMPT\n#EXT-X-SIZE:4500\n#EXTINF:1000\nitem.mp4\n";
  ASSERT_EQ(save_m3u8(indexed.c_str(), index.c_str(), int(index.size())), 1);
  const int viaIndex =
      startVodChannel(("usize=7&chan=" + indexed + "&pt=MPT&fsize=4500&tt=T1&ndisk=D1").c_str(), nullptr, 0, nullptr);
  ASSERT_GT(viaIndex, 0);
  uint32_t blockSize = 0, blockCount = 0;
  use_chan_byid(viaIndex, [&](IChanTask* t) {
    blockSize = static_cast<CVodChanTask*>(t)->getBlockSize();
    blockCount = static_cast<CVodChanTask*>(t)->getBlockCount();
    return 1;
  });
  EXPECT_EQ(blockSize, 1000u);
  EXPECT_EQ(blockCount, 5u);

  // Items played from the cache need no index; "crt=0" is an ordinary VOD item.
  std::vector<int> ids;
  for (uint32_t i = 1; i < 30; ++i) {
    std::string params = "chan=" + hash_in_bucket(i % ZIKVodTasks::kBuckets, 10 + i) +
                         "&pt=MPT&ucache=1&usize=1000&fsize=4500";
    if (i == 1) params += "&crt=0";
    const int id = startVodChannel(params.c_str(), nullptr, 0, nullptr);
    ASSERT_GT(id, 0) << i;
    ids.push_back(id);
  }
  EXPECT_NE(requestData(ids[0], 1500), -1);
  EXPECT_NE(requestDataFromBlockId(ids[1], 2), -1);
  EXPECT_EQ(isBlockCached(ids[1], 2), 0);
  stopChannel(ids[2]);
  EXPECT_EQ(requestData(ids[2], 0), -1);  // a stopped item takes no requests
  EXPECT_EQ(manager()->taskCount(), 30u);

  setParam("wkm=1");
  EXPECT_EQ(manager()->taskCount(), 0u);
  EXPECT_EQ(ZIKVodTasks::switchState(), ZIKVodTasks::kSwitchReleased);
  EXPECT_EQ(requestData(ids[0], 0), -1);
  // Closed publishers are freed by the monitor thread on its next tick.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // Again in VOD mode, then the engine's end frees what is left.
  setParam("wkm=2");
  EXPECT_GT(startVodChannel(("chan=" + hash_in_bucket(3, 77) + "&pt=MPT&ucache=1&usize=1000&fsize=4500").c_str(),
                            nullptr, 0, nullptr),
            0);
  EXPECT_EQ(manager()->taskCount(), 1u);
  setParam("wkm=1");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  uninit();
  EXPECT_EQ(manager()->taskCount(), 0u);
  EXPECT_FALSE(logs.contains("tok-secret-1"));
}

// The publisher's calls on the monitor thread (events, the player's cache time, the maps) go
// to the item's front until the host destroys it; afterwards, with the item still running,
// nothing reaches the freed object (ASan).
TEST(VodApi, AFrontTheHostDestroyedBeforeTheStopIsNoLongerCalled) {
  ASSERT_NE(ZikMNetPm::installed(), nullptr);
  qztest::TempDir tmp;
  qztest::LogCapture logs;
  ASSERT_TRUE(start_vod_mode(tmp.path(), ""));
  static std::atomic<int> calls{0};
  calls = 0;
  struct Front : CFrontReceiver {
    int onPublishMetric(int, const std::map<std::string, std::string>&) override { return ++calls; }
    int onPublishState(int, const std::map<std::string, std::string>&) override { return ++calls; }
    void onEvent(int, int, const char*, const char*) override { ++calls; }
  };
  Front* front = new Front();
  const int id = startVodChannel(("chan=" + hash_in_bucket(5, 91) + "&pt=MPT&fkey=FK1&ucache=1&usize=1000&fsize=4500&fid=F1"
                                  "&resNetDisk=d1&resTtNum=T1&nduser=u1&ndpwd=p1&ndlgtyp=pwd").c_str(),
                                 nullptr, 1, front);
  ASSERT_GT(id, 0);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (calls.load() == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (calls.load() == 0) {
    std::string all;
    for (const auto& l : logs.lines()) all += l.text + "\n";
    FAIL() << "the engine never called the front\n" << all;
  }
  delete front;
  const int before = calls.load();
  logs.clear();
  const auto more = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!logs.contains("front receiver is not configed") && std::chrono::steady_clock::now() < more)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(logs.contains("front receiver is not configed")) << "the engine did not try the front again";
  EXPECT_EQ(calls.load(), before);
  stopChannel(id);
  setParam("wkm=1");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  uninit();
}

}  // namespace
