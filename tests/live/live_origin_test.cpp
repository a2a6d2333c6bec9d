// The loopback origin of a live channel as the end-to-end tests and the demo use it: one
// script brings up the test tracker, the server-peer stand-in, nginx and ffmpeg's live
// source, prints the tracker and the channel's start texts, sends every announcing client
// the channel's address notice, and takes everything down again.
#include "tests/live/support/live_origin_proc.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/chan_api.h"
#include "engine/engine_api.h"
#include "engine/work_mode_dispatch.h"
#include "live/zik_lnet_pm.h"
#include "tests/runtime/support/log_capture.h"
#include "tests/runtime/support/loopback_ports.h"
#include "tests/runtime/support/temp_dir.h"

namespace {

using qztest::LiveOriginProc;

std::vector<int> pids_of(const std::string& list) {
  std::vector<int> out;
  std::stringstream s(list);
  std::string item;
  while (std::getline(s, item, ',')) out.push_back(std::atoi(item.c_str()));
  return out;
}

bool alive(int pid) { return kill(pid, 0) == 0; }

TEST(LiveOrigin, StartsEverythingPrintsTheChannelAndStopsEverything) {
  std::vector<int> pids;
  {
    LiveOriginProc origin;
    ASSERT_TRUE(origin.ok()) << origin.error();
    EXPECT_EQ(origin.start().rfind("chan=c1&chid=c1&th=127.0.0.1:", 0), 0u) << origin.start();
    EXPECT_EQ(origin.init(5), "cid=5&aid=ab12&tkn=T0K&rid=r1&cgid=7");
    EXPECT_EQ(origin.ready("mode"), "cdn");
    EXPECT_FALSE(origin.token().empty());
    // ffmpeg numbers the segments from 1.
    EXPECT_NE(origin.index_text().find("name_1.ts"), std::string::npos) << origin.index_text();
    EXPECT_NE(origin.index_text().find("#X-EXTRA:ts="), std::string::npos);
    pids = pids_of(origin.ready("children"));
    pids.push_back(std::atoi(origin.ready("pid").c_str()));
    ASSERT_EQ(pids.size(), 4u);
    for (int pid : pids) EXPECT_TRUE(alive(pid)) << pid;
    EXPECT_EQ(origin.command("tracker ping").rfind("ok", 0), 0u);
    EXPECT_EQ(origin.command("peer ping").rfind("ok", 0), 0u);
    EXPECT_EQ(origin.command("sync").rfind("ok published=", 0), 0u);
  }
  for (int pid : pids) EXPECT_FALSE(alive(pid)) << "still running: " << pid;
}

TEST(LiveOrigin, AnAnnouncingEngineGetsTheChannelsAddressNotice) {
  LiveOriginProc origin;
  ASSERT_TRUE(origin.ok()) << origin.error();
  qztest::LogCapture log;
  qztest::TempDir dir;
  ILiveNetPm::install(ZikLNetPm::installed());
  ASSERT_EQ(init(dir.path().c_str(), nullptr), 0);
  std::string start = origin.start("&port-b=" + std::to_string(qztest::free_port()) + "&port-r=50");
  int id = startLiveChannel(origin.init(77).c_str(), start.c_str(), nullptr, 0, nullptr);
  ASSERT_GT(id, 0);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool noticed = false;
  while (!noticed && std::chrono::steady_clock::now() < until) {
    for (auto& e : origin.tracker_entries("out", 1011))
      if (e.f.count("auto") != 0) noticed = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(noticed);
  EXPECT_FALSE(origin.tracker_entries("in", 1001).empty());
  EXPECT_FALSE(origin.tracker_entries("in", 1003).empty());
  stopChannel(id);
  uninit();
}

}  // namespace
