// The HTTP proxy's naming rules by solution type, the path split of the server, and what
// a request for a channel without a buffer gets.
#include "delivery/http_proxy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/buffer_mgr.h"
#include "delivery/thin_http_request.h"
#include "tests/delivery/support/local_server.h"
#include "tests/runtime/support/log_capture.h"

namespace {

TEST(HttpProxy, PopTypeByNameAndSolution) {
  struct Row {
    uint8_t solution;
    const char* name;
    const char* ext;
    uint8_t pop;
  } rows[] = {
      {0, "x.ts", ".ts", 0},           {1, "v.mp4", ".mp4", 2},
      {1, "x.m3u8", ".m3u8", 2},       {2, "index.m3u8", ".m3u8", 1},
      {2, "seg_1.ts", ".ts", 2},       {3, "index.M3U8", ".M3U8", 1},
      {3, "live_12.ts", ".ts", 2},     {6, "a.rpp", ".rpp", 2},
      {4, "master.m3u8", ".m3u8", 1},  {4, "2_video.m3u8", ".m3u8", 1},
      {5, "x.mpd", ".mpd", 1},         {4, "2_1_init.rpp", ".rpp", 3},
      {4, "2_2_seg_5.m4s", ".m4s", 2}, {7, "1_2_seg_5.m4s", ".m4s", 2},
      {8, "1_3_x.m4s", ".m4s", 0},     {8, "noUnderscore.m4s", ".m4s", 0},
      {9, "x.ts", ".ts", 2},
  };
  for (const Row& r : rows)
    EXPECT_EQ(CHttpProxy::getPopType(r.solution, 0, r.name, r.ext), r.pop) << int(r.solution) << " " << r.name;
  EXPECT_EQ(CHttpProxy::getDrmM3u8Type(4, 1, "master.m3u8"), 1);
  EXPECT_EQ(CHttpProxy::getDrmM3u8Type(7, 1, "2_video.m3u8"), 2);
  EXPECT_EQ(CHttpProxy::getDrmM3u8Type(5, 1, "master.m3u8"), 0);
  EXPECT_EQ(CHttpProxy::getDrmM3u8Type(4, 2, "master.m3u8"), 0);
}

TEST(HttpProxy, IndexFilename) {
  struct Row {
    const char* name;
    uint8_t solution;
    uint32_t track, kind;
    const char* file;
  } rows[] = {
      {"seg_3.ts", 2, 99, 2, "seg_3.ts"},
      {"2_1_init_0.mp4", 7, 2, 1, "init_0.mp4"},
      {"1_2_seg_7.m4s", 8, 1, 2, "seg_7.m4s"},
      {"1_2", 8, 1, 2, nullptr},
      {"abc", 4, 0, 0, nullptr},
      {"", 4, CHttpProxy::kNoId, 0, nullptr},
  };
  for (const Row& r : rows) {
    uint32_t track = 99, kind = 0;
    const char* file = nullptr;
    CHttpProxy::getIndexFilename(r.name, track, kind, file, r.solution);
    EXPECT_EQ(track, r.track) << r.name;
    EXPECT_EQ(kind, r.kind) << r.name;
    EXPECT_EQ(file == nullptr ? std::string("(null)") : std::string(file), r.file == nullptr ? "(null)" : r.file)
        << r.name;
  }
}

TEST(HttpProxy, ReplyKindIsPerRequest) {
  for (uint8_t code : {1, 2, 3, 4, 5, 6}) EXPECT_EQ(CHttpProxy::replyKindOf(code), 1);
  for (uint8_t code : {30, 60, 255}) EXPECT_EQ(CHttpProxy::replyKindOf(code), 2);
}

TEST(HttpProxy, PathSplit) {
  struct Row {
    const char* path;
    bool ok;
    uint32_t chan;
    const char* name;
    const char* ext;
    const char* block;
  } rows[] = {
      {"/12/live_1234.ts", true, 12, "live_1234.ts", ".ts", "1234.ts"},
      {"/0x1f/a-9.m4s?x=1_2", true, 31, "a-9.m4s", ".m4s", "9.m4s"},
      {"/5/abc", false, 0, nullptr, nullptr, nullptr},
      {"/7/dir_x/plain.ts", true, 7, "plain.ts", ".ts", nullptr},
      {"/x.y/abc", true, 0, "abc", ".y/abc", nullptr},
  };
  for (const Row& r : rows) {
    std::string path = r.path;
    ThinHttpPath parts;
    ASSERT_EQ(splitThinHttpPath(&path[0], parts), r.ok) << r.path;
    if (!r.ok) continue;
    EXPECT_EQ(parts.chanId, r.chan) << r.path;
    EXPECT_STREQ(parts.name, r.name);
    EXPECT_STREQ(parts.ext, r.ext);
    if (r.block == nullptr)
      EXPECT_EQ(parts.blockIdText, nullptr) << r.path;
    else
      EXPECT_STREQ(parts.blockIdText, r.block);
  }
}

TEST(HttpProxy, NoBufferNoData) {
  qztest::LogCapture log;
  qztest::local_mgr();
  CHttpProxy& proxy = *g_httpProxy;
  uint32_t len = 5, blockId = 0, tsIdx = 0;
  uint64_t total = 0;
  uint8_t kind = 0, pop = 0, wait = 0;
  int rid = 0;
  EXPECT_EQ(proxy.getResource(9, "/9/abc.ts", 1, 0, len, total, kind, pop, blockId, tsIdx, rid, wait, "abc.ts", nullptr,
                              ".ts", nullptr),
            nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_TRUE(log.contains("get chan solution failed, uri:/9/abc.ts, chanId:9"));
  EXPECT_EQ(proxy.getResource(0, "/0/abc.ts", 1, 0, len, total, kind, pop, blockId, tsIdx, rid, wait, "abc.ts", nullptr,
                              ".ts", nullptr),
            nullptr);
  EXPECT_TRUE(log.contains("get chan id failed, uri:/0/abc.ts"));
  // A plain live name without a block number pops all bits and waits.
  const int chan = qztest::fresh_chan();
  ASSERT_EQ(qztest::local_mgr()->init(chan, 0, 0, 3, 0, "", 0), 1);
  EXPECT_EQ(proxy.getResource(chan, "/c/nonumber.ts", 1, 0, len, total, kind, pop, blockId, tsIdx, rid, wait,
                              "nonumber.ts", nullptr, ".ts", nullptr),
            nullptr);
  EXPECT_EQ(blockId, CHttpProxy::kNoId);
  EXPECT_EQ(wait, 1);
  EXPECT_EQ(kind, 1);
  EXPECT_EQ(proxy.drag(chan, "/c/x_1.ts", 1, 0, rid, "x_1.ts", "1.ts"), 0) << "live channels never seek";
  qztest::local_mgr()->close(chan);
}

}  // namespace
