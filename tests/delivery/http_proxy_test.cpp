// The HTTP proxy's naming rules by solution type, the path split of the server, what a
// request for a channel without a buffer gets, and which player requests of a VOD DRM item
// ask the engine for its init or segment.
#include "delivery/http_proxy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/buffer_mgr.h"
#include "delivery/index_filename_id_map.h"
#include "delivery/rpd_playlist.h"
#include "delivery/thin_http_request.h"
#include "runtime/qz_singleton.h"
#include "tests/delivery/support/local_server.h"
#include "tests/runtime/support/log_capture.h"

namespace {

// Each row feeds one file name to getPopType under one solution, because the same extension is
// answered differently per solution. For example ".ts" gives 0 under solution 0 but 2 under 2, 3
// and 9, and ".m3u8" gives 2 under solution 1 but 1 under 2, 3 and 4. Within solution 4 the name
// decides too: "2_1_init.rpp" gives 3 and "2_2_seg_5.m4s" gives 2. The "index.M3U8" row pins that
// upper case is accepted.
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
  // The cast to int matters for the message only: a uint8_t would be streamed as a character, not
  // as a number.
  for (const Row& r : rows)
    EXPECT_EQ(CHttpProxy::getPopType(r.solution, 0, r.name, r.ext), r.pop) << int(r.solution) << " " << r.name;
  // Type 1 is the master list and 2 a track's list. The last two calls show that a good name is
  // not enough: solution 5, or a second argument of 2, turns the same "master.m3u8" into 0.
  EXPECT_EQ(CHttpProxy::getDrmM3u8Type(4, 1, "master.m3u8"), 1);
  EXPECT_EQ(CHttpProxy::getDrmM3u8Type(7, 1, "2_video.m3u8"), 2);
  EXPECT_EQ(CHttpProxy::getDrmM3u8Type(5, 1, "master.m3u8"), 0);
  EXPECT_EQ(CHttpProxy::getDrmM3u8Type(4, 2, "master.m3u8"), 0);
}

// A DRM name is split at its first two underscores into track, kind and file: "2_1_init_0.mp4"
// gives 2, 1 and "init_0.mp4", so later underscores stay in the file name. "1_2" still yields both
// numbers but a null file, and "abc" reads as track 0.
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
    // The 99 is a marker: the solution 2 row expects it back, which shows that a plain name leaves
    // the track untouched.
    uint32_t track = 99, kind = 0;
    const char* file = nullptr;
    CHttpProxy::getIndexFilename(r.name, track, kind, file, r.solution);
    EXPECT_EQ(track, r.track) << r.name;
    EXPECT_EQ(kind, r.kind) << r.name;
    // A null file is compared as the text "(null)", since building a std::string from a null
    // pointer is undefined.
    EXPECT_EQ(file == nullptr ? std::string("(null)") : std::string(file), r.file == nullptr ? "(null)" : r.file)
        << r.name;
  }
}

// Codes 1 to 6 give reply kind 1, and the larger ones tried here, up to the uint8_t maximum of
// 255, give 2.
TEST(HttpProxy, ReplyKindIsPerRequest) {
  for (uint8_t code : {1, 2, 3, 4, 5, 6}) EXPECT_EQ(CHttpProxy::replyKindOf(code), 1);
  for (uint8_t code : {30, 60, 255}) EXPECT_EQ(CHttpProxy::replyKindOf(code), 2);
}

// The rows pin the odd cases. "0x1f" is read as hex, so channel 31; the query is cut before the
// block id is sought, so "1_2" in it does not count; "-" separates a block id as "_" does. An
// underscore in a directory gives no block id. A path without a dot is refused, while in
// "/x.y/abc" the dot of the first part is taken, which makes the extension ".y/abc".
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
    // The splitter takes a writable char*, so every row gets its own copy instead of the string
    // literal.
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

// The three requests fail at successive stages: channel 9 has no buffer, channel 0 is refused as
// an id, and the last channel exists but its name holds no block number. The log text tells the
// first two apart, as both return null.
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
  // len started at 5, so a zero here means the failed call cleared it.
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
  // blockId was 0, a valid id, before the calls; kNoId marks that the name gave none.
  EXPECT_EQ(blockId, CHttpProxy::kNoId);
  EXPECT_EQ(wait, 1);
  EXPECT_EQ(kind, 1);
  EXPECT_EQ(proxy.drag(chan, "/c/x_1.ts", 1, 0, rid, "x_1.ts", "1.ts"), 0) << "live channels never seek";
  qztest::local_mgr()->close(chan);
}

// A VOD DRM item's player names its init and segments with the item's own extension: a
// ".m4s" init asks the engine for the init file, a ".m4s" segment outside the window opens a
// new request, as ".rpp" names do; a manifest or playlist request asks for nothing.
TEST(HttpProxy, VodDrmInitsAndSegmentsAskTheEngineWhateverTheirExtension) {
  // Both extensions run under both solutions, with the code that drag receives for each: 3 for
  // ".m4s" and 6 for ".rpp".
  struct Row {
    uint8_t solution;
    const char* ext;  // of the item's files
    uint8_t extCode;
  } rows[] = {{8, ".m4s", 3}, {7, ".m4s", 3}, {8, ".rpp", 6}, {7, ".rpp", 6}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.solution) + r.ext);
    qztest::LogCapture log;
    const std::string ext = r.ext;
    // The index names five files, init_0 and seg_1 to seg_4, which is the count given to
    // names->init below. Inits and segments share one numbering from 0, so seg_3 gets id 3, the
    // number expected in the "request ts:3" log line.
    std::string text = "HEADER:VERSION=6,TARGETDURATION=2,SEQUENCE=0,TS=1,TYPE=vod\n"
                       "TRACK-INF:ID=1,TYPE=video,CODECS=avc1,BANDWIDTH=1,RESOLUTION=2x2,FRAME-RATE=25/1;ID=2,"
                       "TYPE=audio,CODECS=mp4a;\nINIT:URI=init_0" +
                       ext + "\nINIT-INF:ID=1,RANGE=0-100;ID=2,RANGE=100-50;\n";
    for (int n = 1; n <= 4; ++n)
      text += "SEGMENT:URI=seg_" + std::to_string(n) + ext +
              "\nSEGMENT-INF:ID=1,DURATION=2.0,RANGE=0-1000;ID=2,DURATION=2.0,RANGE=1000-2000;\n";
    const int chan = qztest::fresh_chan();
    ASSERT_EQ(qztest::local_mgr()->init(chan, 0, 0, r.solution, r.solution == 8 ? 2 : 1, "", 0), 1);
    CIndexFilenameIdMap* names = qz_singleton<CIndexFilenameIdMap>::instance();
    names->init(chan, RES_TYPE_DRM_RPD, r.solution, 5);
    ASSERT_EQ(names->addFromIndex(chan, text.c_str(), 0), 1);
    // The test only fills the playlist and passes it on; it does not delete it after the push.
    RPDPlaylist* p = new RPDPlaylist(RPDPlaylistBase::kKindDrm);
    p->parse(text.c_str(), 0);
    uint8_t changed = 0;
    qztest::local_mgr()->pushRPDPlaylist(chan, p, changed);

    CHttpProxy& proxy = *g_httpProxy;
    int rid = 0;
    const std::string index = r.solution == 8 ? "item.mpd" : "1_video.m3u8";
    EXPECT_EQ(proxy.drag(chan, index.c_str(), r.solution == 8 ? 4 : 2, 0, rid, index.c_str(), nullptr), 0);
    // The player's name carries track 1 and kind 1 in front of the item's own file name. The log
    // line checked below must show the bare "init_0" name, so the prefix has to be stripped before
    // the engine is asked.
    const std::string init = "1_1_init_0" + ext;
    EXPECT_EQ(proxy.drag(chan, init.c_str(), r.extCode, 0, rid, init.c_str(), ("0" + ext).c_str()), 0)
        << "an init request never counts as a seek";
    EXPECT_TRUE(log.contains("http proxy, request rpd init:init_0" + ext)) << init;
    // Kind 2 marks a segment. No data was put into the channel, so segment 3 lies outside the
    // window and drag returns 1.
    const std::string seg = "1_2_seg_3" + ext;
    EXPECT_EQ(proxy.drag(chan, seg.c_str(), r.extCode, 0, rid, seg.c_str(), ("3" + ext).c_str()), 1) << seg;
    EXPECT_TRUE(log.contains("http proxy, request ts:3, res type:" + std::to_string(r.extCode))) << seg;
    qztest::local_mgr()->close(chan);
    // The name map is a process-wide singleton, so the channel is closed there as well as in the
    // buffer manager.
    names->close(chan);
  }
}

}  // namespace
