// ctest-labels: tsan
// A C++ host against the loopback tracker and a play server, through the flat API with the
// real engine, manager, kind, disk cache and publisher: the engine runs in a network
// namespace of its own (play servers named by "ph" are never loopback addresses), the
// stand-ins at the other end of its link. The host asks for the play information
// (requestVodInfoToPlay with a front receiver); the tracker names the play server; the task
// logs in to it and takes the MPT index from it, and the host's receiver gets event 8197
// with the kind's keys. The host then plays the item with that text: every block comes from
// the play server, curl's bytes through the local HTTP server equal the source's, and the
// metric map names the item by its hash and title. An MPQ item (ffmpeg's HLS, each segment
// stored as blocks under its own names) takes its text index from the play server and every
// block of every segment the player reads is asked of it by name; each segment the player
// reads equals the source's.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <sstream>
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
#include "runtime/alloc.h"
#include "runtime/qz_singleton.h"
#include "tests/delivery/support/local_server.h"
#include "tests/delivery/support/media_fixtures.h"
#include "tests/p2p/support/netns.h"
#include "tests/runtime/support/file_bytes.h"
#include "tests/runtime/support/log_capture.h"
#include "tests/runtime/support/loopback_udp.h"
#include "tests/runtime/support/temp_dir.h"
#include "tests/vod/support/vod_cdn_item.h"
#include "tests/vod/support/vod_origin_item.h"
#include "tests/vod/support/vod_play_server_lab.h"
#include "vod/zik_mnet_pm.h"

namespace {

constexpr uint32_t kBlock = 65536;
// The player's position in an MPQ segment picks its block in 512 KiB steps: segments are
// stored so, their blocks no whole number of TS packets but the last.
constexpr uint32_t kMpqBlock = 524288;
const char kHashText[] = "3C5A7E9102B4D6F8A1C3E5F7092B4D6F8A1C3E5F";
const char kPmKey[] = "api-play-server-key";
const char kPassword[] = "api-nd-pw-4419";
const char kToken[] = "tkn-api-3307-secret";  // the host's token: the tracker's and the play server's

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

// At the end of a test: no secret of the run in any log line, plain or as hex; then the
// engine's last lines for the reader of a failure.
struct LogsHide {
  qztest::LogCapture& logs;
  std::vector<std::string> secrets;
  qztest::LogTailOnFailure tail;
  ~LogsHide() { qztest::expect_logs_hide(logs, secrets); }
};

// The engine in VOD mode in the lab's engine namespace, linked to its tracker, with the
// play-server key; `vodInit` adds its own items (port, client and account ids).
::testing::AssertionResult engine_up(qztest::VodPlayServerLab& lab, const std::string& root, const std::string& vodInit) {
  if (ZikMNetPm::installed() == nullptr) return ::testing::AssertionFailure() << "no VOD manager";
  qztest::local_mgr();
  if (init(root.c_str(), nullptr) != 0) return ::testing::AssertionFailure() << "init";
  setParam((std::string("pmKey=") + kPmKey).c_str());
  qz_singleton<CClientContext>::instance()->update_config(CClientContext::kLocalIp, lab.engineIp().c_str());
  setParam(("vodInit=fdir=" + root + "/cache#qel=1#tkn=" + kToken + "#" + vodInit + "#th=" + lab.tracker().addr(0))
               .c_str());
  // The VOD mode opens the trackers' sockets on the caller's thread: in the engine's namespace.
  if (!lab.inEngine([] { setParam("wkm=2"); })) return ::testing::AssertionFailure() << "no engine namespace";
  return ::testing::AssertionSuccess();
}

void engine_down() {
  setParam("wkm=1");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  uninit();
}

// The host asks for the play information and takes event 8197's text, which must name the
// play server; the asking channel is stopped. Empty (a failure added) when none came.
std::string play_info(qztest::VodPlayServerLab& lab, Front& front, const std::string& ask) {
  int asking = -1;
  if (!lab.inEngine([&] { asking = requestVodInfoToPlay(ask.c_str(), nullptr, 1, &front); }) || asking <= 0) {
    ADD_FAILURE() << "requestVodInfoToPlay: " << asking;
    return std::string();
  }
  const bool came = qztest::wait_until([&] { return !front.event(8197).empty(); }, std::chrono::seconds(30));
  stopChannel(asking);
  if (!came) {
    ADD_FAILURE() << "no event 8197 reached the host";
    return std::string();
  }
  const std::string query = front.event(8197);
  EXPECT_TRUE(qztest::query_has_item(query, "ph=" + lab.server().addr(0))) << query;
  return query;
}

TEST(VodPlayServerApi, HostTakesThePlayInformationThenPlaysTheItemFromThePlayServer) {
  const std::string why = qztest::netns_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(std::system("command -v openssl >/dev/null 2>&1 && command -v curl >/dev/null 2>&1"), 0)
      << "openssl and curl are needed";
  qztest::LogCapture logs;
  const LogsHide hide{logs, {kPassword, kToken, "PA-51177"}, {logs}};
  qztest::TempDir tmp;
  const qztest::SlicedItem item =
      qztest::make_sliced_item(tmp.path() + "/item.bin", tmp.path() + "/pm", kBlock, 5 * kBlock + 1234, 77);
  ASSERT_TRUE(item.ok) << "split (coreutils) is needed";
  std::ofstream(tmp.path() + "/pm/index.mpt") << item.mpt;

  qztest::VodPlayServerLab lab(tmp.path() + "/pm", kPmKey, "index.mpt", "PLAYTYPE=mpt&isFromTracker=1",
                               "cliStreamHash%3D{hash}%26mediaId%3D{hash}%26hlsIndex%3Dindex.mpt%26fileKey%3D"
                               "FKANSWER%26playType%3Dmpt%26Proxy-AuthId%3DPA-51177",
                               {"--token", "nokey"});
  ASSERT_TRUE(lab.ok()) << lab.error();
  qztest::OriginProc& server = lab.server();

  ASSERT_TRUE(engine_up(lab, tmp.path(), "port=45000:500#cid=81985529216486895#aid=ab12"));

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
  EXPECT_EQ(quick.back().get("loginsha1"), qztest::sha1_of_text("EXTRA=TT9&PLAYTYPE=mpt&isFromTracker=1"));
  // The host's token is the login's token field.
  const auto tokens = server.entries("vod", 4012);
  ASSERT_FALSE(tokens.empty());
  EXPECT_EQ(tokens.back().get("tokenhex"), qztest::hex_of_text(kToken));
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
  engine_down();
}

}  // namespace

namespace {

// An MPQ item cut from ffmpeg's HLS: each TS segment stored as blocks of `block` bytes
// under the segment's name (its first block) and "<name>_<n>" (the others), and the MPQ
// index naming them, written as `pm`/index.m3u8.
struct MpqItem {
  std::vector<std::string> segments;  // the source TS files, in order
  uint32_t blocks = 0;
  uint64_t size = 0;  // bytes of all segments
  std::vector<std::string> blockNames;
};

MpqItem make_mpq_item(const std::string& work, const std::string& pm, uint32_t block) {
  MpqItem item;
  int status = -1;
  qztest::run_command("mkdir -p '" + work + "' '" + pm + "' && cd '" + work +
                          "' && ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=640x360:rate=25 -t 6 -c:v mpeg2video "
                          "-b:v 5000k -maxrate 5000k -bufsize 2000k -g 25 -f hls -hls_time 2 -hls_playlist_type vod -hls_segment_filename 'chan_%d.ts' "
                          "index.m3u8",
                      &status);
  if (status != 0) return item;
  std::ifstream in(work + "/index.m3u8");
  std::string mpq = "#EXTM3U\n#EXT-PROTOCOL:MPQ1\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n";
  std::string extinf;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("#EXTINF:", 0) == 0) {
      extinf = line.substr(0, line.find(','));
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    const std::vector<uint8_t> ts = qztest::read_file(work + "/" + line);
    item.segments.push_back(work + "/" + line);
    item.size += ts.size();
    mpq += extinf + "," + std::to_string(ts.size()) + "\n";
    const std::string base = line.substr(0, line.rfind('.'));
    for (size_t off = 0, b = 0; off < ts.size(); off += block, ++b) {
      const std::string name = b == 0 ? base : base + "_" + std::to_string(b);
      std::ofstream(pm + "/" + name, std::ios::binary)
          .write(reinterpret_cast<const char*>(ts.data() + off), std::streamsize(std::min<size_t>(block, ts.size() - off)));
      mpq += name + "\n";
      item.blockNames.push_back(name);
      ++item.blocks;
    }
  }
  mpq += "#EXT-X-ENDLIST\n";
  std::ofstream(pm + "/index.m3u8") << mpq;
  return item;
}

TEST(VodPlayServerApi, MpqItemSegmentsComeFromThePlayServerByName) {
  const std::string why = qztest::netns_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(std::system("command -v openssl >/dev/null 2>&1 && command -v curl >/dev/null 2>&1 && command -v ffmpeg "
                        ">/dev/null 2>&1"),
            0)
      << "openssl, curl and ffmpeg are needed";
  qztest::LogCapture logs;
  const LogsHide hide{logs, {kPassword, kToken, "PA-51173"}, {logs}};
  qztest::TempDir tmp;
  const MpqItem item = make_mpq_item(tmp.path() + "/hls", tmp.path() + "/pm", kMpqBlock);
  ASSERT_GE(item.segments.size(), 3u) << "ffmpeg made no HLS item";
  ASSERT_GT(item.blocks, item.segments.size()) << "segments of more than one block";

  qztest::VodPlayServerLab lab(tmp.path() + "/pm", kPmKey, "index.m3u8", "isFromTracker=1",
                               "cliStreamHash%3D{hash}%26mediaId%3D{hash}%26hlsIndex%3Dindex.m3u8%26fileKey%3D"
                               "FKMPQ%26playType%3Dmpq%26Proxy-AuthId%3DPA-51173%26fileId%3DMF3%26fileSize%3D" +
                                   std::to_string(item.size),
                               {"--token", "nokey"});
  ASSERT_TRUE(lab.ok()) << lab.error();
  qztest::OriginProc& server = lab.server();

  ASSERT_TRUE(engine_up(lab, tmp.path(), "port=47000:500#cid=81985529216486897#aid=ab14"));

  Front front;
  const char kMpqHash[] = "7E5A7E9102B4D6F8A1C3E5F7092B4D6F8A1C3E6A";
  const std::string ask = std::string("chan=") + kMpqHash + "&rqxinfo=1&soluty=2&pt=mpq&useBlockIdMap=1&usize=" +
                          std::to_string(kMpqBlock) + "&fsize=" + std::to_string(item.size) +
                          "&trfid=S3&trfsize=" + std::to_string(item.size) + "&fkey=FK1&fid=F1&ndisk=disk3&tt=TT3&nduser=u3&ndpwd=" + kPassword + "&ndlgtyp=pwd";
  const std::string query = play_info(lab, front, ask);
  // The engine stops before `front` goes, also on a failure.
  const auto leave = engine_down;
  if (query.empty()) return leave();

  int chan = -1;
  ASSERT_TRUE(lab.inEngine([&] { chan = startVodChannel((query + "&useBlockIdMap=1").c_str(), nullptr, 1, &front); }))
      << query;
  ASSERT_GT(chan, 0) << query;
  apiBufferInitChan(chan, kMpqBlock, 0, 2, 0, "", 1);
  // The player's index names each segment; reading each one drives the task's downloads.
  const qztest::HttpReply index = qztest::curl_get(qztest::local_url(chan, "index.m3u8"), "", 30);
  ASSERT_EQ(index.status, 200) << index.log;
  std::vector<std::string> media;
  std::istringstream lines(index.body);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '#') media.push_back(line);
  ASSERT_EQ(media.size(), item.segments.size()) << index.body;
  for (size_t i = 0; i < media.size(); ++i) {
    const qztest::HttpReply got = qztest::curl_get(qztest::local_url(chan, media[i]), "", 60);
    EXPECT_EQ(got.status, 200) << media[i];
    const std::vector<uint8_t> want = qztest::read_file(item.segments[i]);
    EXPECT_EQ(got.body.size(), want.size()) << media[i];
    EXPECT_TRUE(got.body == std::string(want.begin(), want.end())) << media[i] << " differs from the source";
  }
  // Every block came from the play server by its name in the index.
  const auto asked = server.entries("vod", 4041);
  for (const std::string& name : item.blockNames) {
    bool found = false;
    for (const auto& e : asked) found = found || (e.get("name") == name && e.get("found") == "1");
    EXPECT_TRUE(found) << name;
  }
  stopChannel(chan);
  apiBufferCloseChan(chan);
  leave();
}

// The player's name of a DRM item's part: "<track>_<kind>_<file>" (kind 1 an init, 2 a
// segment); the key of the source file of that part in the maker's list ("<track> init" or
// "<track> <n>" for seg_<n>).
std::string part_key(const std::string& name) {
  const size_t a = name.find('_'), b = a == std::string::npos ? a : name.find('_', a + 1);
  if (b == std::string::npos) return std::string();
  const std::string track = name.substr(0, a), kind = name.substr(a + 1, b - a - 1), file = name.substr(b + 1);
  if (kind == "1") return track + " init";
  if (kind == "2" && file.rfind("seg_", 0) == 0) return track + " " + file.substr(4, file.find('.') - 4);
  return std::string();
}

// A DRM item (ffmpeg's DASH, each segment's tracks in one block, served as HLS) played from
// the play server: its index and every block are asked of it by name, and every init and
// segment the player reads through the master and track playlists equals ffmpeg's file.
TEST(VodPlayServerApi, DrmItemPlaysFromThePlayServer) {
  const std::string why = qztest::netns_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(std::system("command -v openssl >/dev/null 2>&1 && command -v curl >/dev/null 2>&1"), 0)
      << "openssl and curl are needed";
  ASSERT_TRUE(qztest::have_encoder("libx264")) << "ffmpeg with libx264 is needed";
  qztest::LogCapture logs;
  const LogsHide hide{logs, {kPassword, kToken, "PA-51179"}, {logs}};
  qztest::TempDir tmp;
  const qztest::VodOriginItem item =
      qztest::make_vod_origin_item("drm", tmp.path() + "/pm", tmp.path() + "/work", 6);
  ASSERT_TRUE(item.ok()) << item.error;
  // ffmpeg's file of each track's part of each block.
  std::map<std::string, std::string> sources;
  {
    std::ifstream in(tmp.path() + "/work/drm/files.txt");
    for (std::string line; std::getline(in, line);) {
      const size_t sp = line.rfind(' ');
      if (sp != std::string::npos) sources[line.substr(0, sp)] = line.substr(sp + 1);
    }
  }
  ASSERT_FALSE(sources.empty()) << "the maker's list of parts";

  qztest::VodPlayServerLab lab(tmp.path() + "/pm", kPmKey, item.index, "isFromTracker=1",
                               "cliStreamHash%3D{hash}%26mediaId%3D{hash}%26hlsIndex%3D" + item.index +
                                   "%26fileKey%3DFKDRM%26playType%3DRPD%26Proxy-AuthId%3DPA-51179",
                               {"--token", "nokey"});
  ASSERT_TRUE(lab.ok()) << lab.error();
  qztest::OriginProc& server = lab.server();
  ASSERT_TRUE(engine_up(lab, tmp.path(), "port=49000:500#cid=81985529216486899#aid=ab16"));

  Front front;
  const char kDrmHash[] = "9D5A7E9102B4D6F8A1C3E5F7092B4D6F8A1C3E7B";
  const std::string ask = std::string("chan=") + kDrmHash +
                          "&rqxinfo=1&soluty=7&pt=DRM&fkey=FK1&fid=F1&ndisk=disk7&tt=TT7&fsize=1000000&nduser=u7&ndpwd=" +
                          kPassword + "&ndlgtyp=pwd";
  const std::string query = play_info(lab, front, ask);
  if (query.empty()) return engine_down();
  EXPECT_TRUE(qztest::query_has_item(query, "soluty=7")) << query;
  char* stored = getChannelM3u8(kDrmHash);
  EXPECT_EQ(std::string(stored != nullptr ? stored : ""), item.indexText()) << "the play server's index";
  free_ex(stored);

  int chan = -1;
  ASSERT_TRUE(lab.inEngine([&] { chan = startVodChannel(query.c_str(), nullptr, 1, &front); })) << query;
  ASSERT_GT(chan, 0) << query;
  apiBufferInitChan(chan, 0, 0, 7, 1, "https://key.example/k?id=0000000", 0);
  // The master playlist names the tracks' playlists; each names its init and segments.
  const qztest::HttpReply master = qztest::curl_get(qztest::local_url(chan, "master.m3u8"), "", 30);
  ASSERT_EQ(master.status, 200) << master.log;
  // The names a playlist lists: its URI lines and the URI attributes of its tags.
  const auto names_in = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t uri = line.find("URI=\"");
      if (!line.empty() && line[0] != '#')
        out.push_back(line);
      else if (uri != std::string::npos)
        out.push_back(line.substr(uri + 5, line.find('"', uri + 5) - uri - 5));
    }
    return out;
  };
  const std::vector<std::string> playlists = names_in(master.body);
  ASSERT_EQ(playlists.size(), 2u) << master.body;
  std::vector<std::string> parts;
  for (const std::string& p : playlists) {
    const qztest::HttpReply list = qztest::curl_get(qztest::local_url(chan, p), "", 30);
    ASSERT_EQ(list.status, 200) << p << "\n" << list.log;
    for (const std::string& n : names_in(list.body)) parts.push_back(n);
  }
  EXPECT_EQ(parts.size(), sources.size()) << "every track's init and segments are listed";
  for (const std::string& part : parts) {
    const auto src = sources.find(part_key(part));
    if (src == sources.end()) {
      ADD_FAILURE() << part << " names no part of the item";
      continue;
    }
    const qztest::HttpReply got = qztest::curl_get(qztest::local_url(chan, part), "", 60);
    const std::vector<uint8_t> want = qztest::read_file(src->second);
    EXPECT_EQ(got.status, 200) << part;
    EXPECT_FALSE(want.empty()) << src->second;
    EXPECT_TRUE(got.body == std::string(want.begin(), want.end()))
        << part << ": " << got.body.size() << " bytes, " << src->second << " has " << want.size();
  }
  // The index and every block came from the play server by their names in the index.
  const auto asked = server.entries("vod", 4041);
  std::vector<std::string> names = {item.index, "init_0.m4s"};
  for (uint32_t n = 1; n < item.blocks; ++n) names.push_back("seg_" + std::to_string(n) + ".m4s");
  for (const std::string& name : names) {
    bool found = false;
    for (const auto& e : asked) found = found || (e.get("name") == name && e.get("found") == "1");
    EXPECT_TRUE(found) << name;
  }
  stopChannel(chan);
  apiBufferCloseChan(chan);
  engine_down();
}

}  // namespace
