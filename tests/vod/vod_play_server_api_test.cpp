// ctest-labels: tsan
// A C++ host against the loopback tracker and a play server, through the flat API with the
// real engine, manager, kind, disk cache and publisher: the engine runs in a network
// namespace of its own (play servers named by "ph" are never loopback addresses), the
// stand-ins at the other end of its link. The host asks for the play information
// (requestVodInfoToPlay with a front receiver); the tracker names the play server; the task
// logs in to it and takes the MPT index from it, and the host's receiver gets event 8197
// with the kind's keys. The host then plays the item with that text: every block comes from
// the play server, curl's bytes through the local HTTP server equal the source's, and the
// metric map names the item by its hash and title.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "delivery/buffer_mgr.h"
#include "engine/chan_api.h"
#include "engine/client_context.h"
#include "engine/engine_api.h"
#include "engine/front_receiver.h"
#include "runtime/qz_singleton.h"
#include "tests/delivery/support/local_server.h"
#include "tests/delivery/support/media_fixtures.h"
#include "tests/p2p/support/netns.h"
#include "tests/runtime/support/log_capture.h"
#include "tests/runtime/support/loopback_udp.h"
#include "tests/runtime/support/temp_dir.h"
#include "tests/vod/support/vod_cdn_item.h"
#include "tests/vod/support/vod_play_server_lab.h"
#include "vod/zik_mnet_pm.h"

namespace {

constexpr uint32_t kBlock = 65536;
const char kHashText[] = "3C5A7E9102B4D6F8A1C3E5F7092B4D6F8A1C3E5F";
const char kPmKey[] = "api-play-server-key";
const char kPassword[] = "api-nd-pw-4419";

// The host's receiver: what the engine's monitor thread hands it.
class Front : public CFrontReceiver {
 public:
  int onPublishMetric(int, const std::map<std::string, std::string>& metric) override {
    std::lock_guard<std::mutex> g(mu);
    lastMetric = metric;
    ++metrics;
    return 0;
  }
  void onEvent(int, int code, const char* name, const char*) override {
    std::lock_guard<std::mutex> g(mu);
    events.emplace_back(code, name != nullptr ? name : "");
  }
  std::string event(int code) {
    std::lock_guard<std::mutex> g(mu);
    for (const auto& e : events)
      if (e.first == code) return e.second;
    return std::string();
  }
  std::string metric(const std::string& key) {
    std::lock_guard<std::mutex> g(mu);
    auto it = lastMetric.find(key);
    return it == lastMetric.end() ? std::string() : it->second;
  }

  std::mutex mu;
  std::vector<std::pair<int, std::string>> events;
  std::map<std::string, std::string> lastMetric;
  int metrics = 0;
};

TEST(VodPlayServerApi, HostTakesThePlayInformationThenPlaysTheItemFromThePlayServer) {
  const std::string why = qztest::netns_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(std::system("command -v openssl >/dev/null 2>&1 && command -v curl >/dev/null 2>&1"), 0)
      << "openssl and curl are needed";
  qztest::LogCapture logs;
  // What the engine said, for the reader of a failure; no password in any of it.
  struct Dump {
    qztest::LogCapture& logs;
    ~Dump() {
      const auto lines = logs.lines();
      if (::testing::Test::HasFailure())
        for (size_t i = lines.size() > 300 ? lines.size() - 300 : 0; i < lines.size(); ++i)
          std::fprintf(stderr, "log: %s\n", lines[i].text.c_str());
      for (const auto& l : lines) EXPECT_EQ(l.text.find(kPassword), std::string::npos) << l.text;
    }
  } dump{logs};
  qztest::TempDir tmp;
  const qztest::SlicedItem item =
      qztest::make_sliced_item(tmp.path() + "/item.bin", tmp.path() + "/pm", kBlock, 5 * kBlock + 1234, 77);
  ASSERT_TRUE(item.ok) << "split (coreutils) is needed";
  std::ofstream(tmp.path() + "/pm/index.mpt") << item.mpt;

  qztest::VodPlayServerLab lab(tmp.path() + "/pm", kPmKey, "index.mpt", "PLAYTYPE=mpt&isFromTracker=1",
                               "cliStreamHash%3D{hash}%26mediaId%3D{hash}%26hlsIndex%3Dindex.mpt%26fileKey%3D"
                               "FKANSWER%26playType%3Dmpt%26Proxy-AuthId%3DPA-1",
                               {"--token", "nokey"});
  ASSERT_TRUE(lab.ok()) << lab.error();
  qztest::TestTrackerProc& tracker = lab.tracker();
  qztest::OriginProc& server = lab.server();

  ASSERT_NE(ZikMNetPm::installed(), nullptr);
  qztest::local_mgr();
  ASSERT_EQ(init(tmp.path().c_str(), nullptr), 0);
  setParam((std::string("pmKey=") + kPmKey).c_str());
  qz_singleton<CClientContext>::instance()->update_config(CClientContext::kLocalIp, lab.engineIp().c_str());
  setParam(("vodInit=fdir=" + tmp.path() + "/cache#port=45000:500#qel=1#cid=81985529216486895#aid=ab12#th=" +
            tracker.addr(0))
               .c_str());
  // The VOD mode opens the trackers' sockets on the caller's thread: in the engine's namespace.
  ASSERT_TRUE(lab.inEngine([] { setParam("wkm=2"); }));

  Front front;
  const std::string account = std::string("pt=mpt&fkey=FK1&fid=F1&ndisk=disk1&fsize=") +
                              std::to_string(item.size) + "&tt=TT9&nduser=u1&ndpwd=" + kPassword +
                              "&ndlgtyp=pwd";
  int asking = -1;
  const std::string ask = std::string("chan=") + kHashText + "&rqxinfo=1&usize=" + std::to_string(kBlock) + "&" + account;
  ASSERT_TRUE(lab.inEngine([&] { asking = requestVodInfoToPlay(ask.c_str(), nullptr, 1, &front); }));
  ASSERT_GT(asking, 0);
  ASSERT_TRUE(qztest::wait_until([&] { return !front.event(8197).empty(); }, std::chrono::seconds(30)))
      << "no event 8197 reached the host";
  const std::string query = front.event(8197);
  for (const std::string& k : {std::string("chan=") + kHashText, std::string("md5=") + kHashText,
                               std::string("pt=mpt"), std::string("soluty=1"), std::string("fkey=FKANSWER"),
                               std::string("tt=TT9"), std::string("ndisk=disk1"), "ph=" + server.addr(0)})
    EXPECT_TRUE(qztest::query_has_item(query, k)) << k << " in " << query;
  const auto quick = server.entries("in", 4012);
  ASSERT_FALSE(quick.empty());
  EXPECT_EQ(quick.back().get("login"), "ok");
  stopChannel(asking);

  // The real play, with the text the host was given.
  int chan = -1;
  ASSERT_TRUE(lab.inEngine([&] { chan = startVodChannel(query.c_str(), nullptr, 1, &front); }));
  ASSERT_GT(chan, 0);
  apiBufferInitChan(chan, kBlock, item.size, 1, 0, "", 0);
  int status = 0;
  const std::string sha =
      qztest::run_command("timeout 90 curl -s '" + qztest::local_url(chan, "item.mp4") + "' | sha1sum", &status);
  const std::string want = qztest::run_command("sha1sum < '" + item.file + "'");
  EXPECT_EQ(sha.substr(0, 40), want.substr(0, 40));
  // Every block came from the play server, by the name the index gives it.
  const auto asked = server.entries("vod", 4041);
  for (uint32_t b = 0; b < item.blocks; ++b) {
    bool found = false;
    for (const auto& e : asked) found = found || (e.get("name") == qztest::slice_name(b) && e.get("found") == "1");
    EXPECT_TRUE(found) << qztest::slice_name(b);
  }
  EXPECT_TRUE(qztest::wait_until([&] { return front.metric("playHash") == kHashText; }, std::chrono::seconds(15)))
      << "metric maps: " << front.metrics << ", playHash: " << front.metric("playHash")
      << ", resNums: " << front.metric("resNums");
  EXPECT_EQ(front.metric("playTtNum"), "TT9");
  EXPECT_EQ(front.metric("playNetDisk"), "disk1");
  EXPECT_EQ(front.metric("playType"), "MPT");
  stopChannel(chan);
  apiBufferCloseChan(chan);
  setParam("wkm=1");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  uninit();
}

}  // namespace
