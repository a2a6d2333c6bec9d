// ctest-labels: slow
// VOD items of every kind end to end with the tracker in the loop, as a C++ host plays them:
// the loopback origin's items (tests/origin/vod_items.py: an MPT item cut from ffmpeg's MP4,
// an MPQ item cut from its HLS, a plain RPD item, a DRM item from its DASH, and a catch-up
// item of a live channel's past segments) are served by nginx; the host asks for the play
// information (requestVodInfoToPlay), the loopback tracker answers with the item's CDN group,
// the host starts the play with event 8197's text and reads the local HTTP server with
// ffprobe, ffmpeg, curl, mpv and VLC; then, with nginx stopped, again from the disk cache.
// The cache's list is JSON naming the item, and no log line shows the password, the CDN token
// or the CDN header.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/chan_api.h"
#include "engine/engine_api.h"
#include "engine/front_receiver.h"
#include "runtime/alloc.h"
#include "tests/delivery/support/local_server.h"
#include "tests/delivery/support/media_fixtures.h"
#include "tests/live/support/live_cdn_origin_proc.h"
#include "tests/p2p/support/test_tracker_proc.h"
#include "tests/runtime/support/http_servers.h"
#include "tests/runtime/support/log_capture.h"
#include "tests/runtime/support/loopback_ports.h"
#include "tests/runtime/support/temp_dir.h"
#include "tests/vod/support/vod_origin_item.h"
#include "vod/zik_mnet_pm.h"

namespace {

using namespace std::chrono_literals;

const char kPassword[] = "nd-Pw-77310";
const char kCdnToken[] = "cdn-tk-40917";
const char kHeaderValue[] = "hdr-55281";

// The host's receiver: the events of every channel it started.
class Host : public CFrontReceiver {
 public:
  void onEvent(int chanId, int code, const char* name, const char* value) override {
    std::lock_guard<std::mutex> g(mu_);
    events_.push_back({chanId, code, name != nullptr ? name : "", value != nullptr ? value : ""});
  }
  // The text of event 8197 for `chan`, waiting up to `limit`; empty when none came.
  std::string playInfo(int chan, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      {
        std::lock_guard<std::mutex> g(mu_);
        for (const Event& e : events_)
          if (e.chan == chan && e.code == 8197 && e.value == "rqxInfoToPlay") return e.name;
      }
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
    return std::string();
  }

 private:
  struct Event {
    int chan, code;
    std::string name, value;
  };
  std::mutex mu_;
  std::vector<Event> events_;
};

struct ItemCase {
  const char* name;
  const char* kind;       // vod_items.py kind
  const char* request;    // the host's own start keys (solution, play type, catch-up window)
  const char* playType;   // the tracker's answer
  const char* playerFile; // what the player opens
  uint8_t brand;
  bool catchUp;
  int solution;
};

void PrintTo(const ItemCase& c, std::ostream* os) { *os << c.name; }

std::string run(const std::string& cmd, int* status = nullptr) { return qztest::run_command(cmd, status); }

// ffmpeg's HLS reader takes only the segment extensions it knows and wants them to match the
// content.
std::string input(const std::string& what) {
  const bool hls = what.size() > 5 && what.compare(what.size() - 5, 5, ".m3u8") == 0;
  return std::string(hls ? "-allowed_segment_extensions ALL -allowed_extensions ALL -extension_picky 0 " : "") + "-i '" + what + "'";
}

// Streams as "type:codec" lines and the duration, by ffprobe.
struct Probe {
  std::string streams;
  double duration = 0;
  int status = -1;
  std::string text;
};
Probe probe(const std::string& what) {
  Probe p;
  p.text = run("timeout 90 ffprobe -v error -show_entries stream=codec_type,codec_name -of csv=p=0 " + input(what) +
                   " 2>&1 | sort -u",
               &p.status);
  p.streams = p.text;
  int st = 0;
  const std::string d =
      run("timeout 90 ffprobe -v error -show_entries format=duration -of csv=p=0 " + input(what) + " 2>&1", &st);
  if (st != 0) p.status = st;
  p.duration = std::atof(d.c_str());
  p.text += d;
  return p;
}

// The MD5 of the first picture at or after `at` seconds.
std::string frame_at(const std::string& what, double at) {
  char t[32];
  std::snprintf(t, sizeof t, "%.2f", at);
  return run("timeout 90 ffmpeg -nostdin -v error -ss " + std::string(t) + " " + input(what) +
             " -map 0:v:0 -frames:v 1 -f md5 - 2>&1");
}

// The first media name a playlist served by the local server lists.
std::string first_media(int chan, const std::string& playlist) {
  std::istringstream in(qztest::curl_get(qztest::local_url(chan, playlist)).body);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] != '#') return line;
  }
  return std::string();
}

std::string hash_of(int n) {
  char b[48];
  std::snprintf(b, sizeof b, "5E%02X49C0B1E5F7A3C4D5E6F708192A3B4C5D6E7F", n);
  return std::string(b, 40);
}

class VodE2eItems : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qztest::have_encoder("libx264")) << "ffmpeg with libx264 is needed";
    ASSERT_TRUE(tracker.ok()) << tracker.error();
    ASSERT_NE(ZikMNetPm::installed(), nullptr);
    ASSERT_EQ(std::system(("mkdir -p '" + tmp.path() + "/root/vod' '" + tmp.path() + "/cache'").c_str()), 0);
    qztest::local_mgr();
    ASSERT_EQ(init(tmp.path().c_str(), nullptr), 0);
    const std::string addr = tracker.addr(0);
    setParam(("vodInit=cid=77001#aid=ab12#fdir=" + tmp.path() + "/cache#port=" + std::to_string(qztest::free_port()) +
              ":500#localip=127.0.0.1#th=" + addr + "#cuth=" + addr)
                 .c_str());
    setParam("wkm=2");
  }
  void TearDown() override {
    // QZ_E2E_LOG=<file>: the engine's whole log of the test, to read a failure by.
    if (const char* keep = std::getenv("QZ_E2E_LOG")) {
      std::string all;
      for (const auto& l : logs.lines()) all += l.text + "\n";
      qztest::write_file(keep, all);
    }
    setParam("wkm=1");
    std::this_thread::sleep_for(1500ms);
    uninit();
  }

  void cmd(const std::string& line) {
    const std::string r = tracker.command(line);
    ASSERT_EQ(r.substr(0, 2), "ok") << line << " -> " << r;
  }

  // The tracker answers every play-information request with the item's CDN group.
  void answerWithCdn(uint16_t port, const qztest::VodOriginItem& item, const char* playType) {
    cmd("set playinfo groups=4:gid=9,value=3,desc=edge,server=http%3A//127.0.0.1%3A" + std::to_string(port) +
        "/vod/{hash},token=cliStreamHash%3D{hash}%26mediaId%3D{hash}%26hlsIndex%3D" + item.index +
        "%26fileKey%3DFK1%26playType%3D" + playType + "%26tk%3D" + kCdnToken + ",header=X-Cdn-Auth%3A%20" +
        kHeaderValue);
  }

  // The engine's last log lines, for a failure's message.
  std::string lastLines() const {
    const auto lines = logs.lines();
    std::string out;
    for (size_t i = lines.size() > 60 ? lines.size() - 60 : 0; i < lines.size(); ++i) out += lines[i].text + "\n";
    return out;
  }

  void playItem(const ItemCase& c, const qztest::VodOriginItem& item, const std::string& hash);
  void checkCacheListAndLogs(const std::string& hash);

  qztest::LogCapture logs;
  qztest::TempDir tmp;
  qztest::TestTrackerProc tracker{{"127.0.0.1"}, {"--token", "nokey"}};
  Host host;
};

void VodE2eItems::playItem(const ItemCase& c, const qztest::VodOriginItem& item, const std::string& hash) {
  const std::string extra = "    location /vod/ { if ($http_x_cdn_auth != \"" + std::string(kHeaderValue) +
                            "\") { return 403; } }\n";
  const std::string nginxDir = tmp.path() + "/nginx-" + hash;
  ASSERT_EQ(std::system(("mkdir -p '" + nginxDir + "'").c_str()), 0);
  auto nginx = std::make_unique<qztest::NginxServer>(nginxDir, tmp.path() + "/root", extra);
  ASSERT_TRUE(nginx->ok()) << "nginx is needed (apt-get install nginx)";
  answerWithCdn(nginx->port(), item, c.playType);

  // The play information: the tracker names the CDN, the task fetches the index from it.
  const std::string ask = "chan=" + hash + "&rqxinfo=1&" + c.request +
                          "&fkey=FK1&fid=F1&resNetDisk=disk1&ndisk=disk1&tt=TT1&resTtNum=TT1&fsize=" +
                          std::to_string(item.size != 0 ? item.size : 1000000) + "&nduser=u1&ndpwd=" + kPassword +
                          "&ndlgtyp=pwd";
  const int asking = requestVodInfoToPlay(ask.c_str(), nullptr, 1, &host);
  ASSERT_GT(asking, 0) << lastLines();
  std::string query = host.playInfo(asking, 30s);
  stopChannel(asking);
  ASSERT_FALSE(query.empty()) << "no event 8197\n"
                              << lastLines() << qztest::run_command("tail -20 '" + tracker.log_path() + "'");
  EXPECT_NE(query.find("md5=" + hash), std::string::npos) << query;
  EXPECT_NE(query.find("cdn=1"), std::string::npos) << query;
  // The catch-up text names neither the solution nor the catch-up tracker: the host adds
  // what it asked with.
  if (c.catchUp) query += "&soluty=" + std::to_string(item.solution) + "&crt=1";
  // An MPQ play needs the title number, the storage label and the block map, which only the
  // VOD kind's text carries: a catch-up host adds those it asked with.
  if (c.catchUp && item.solution == 2) query += "&resTtNum=TT1&resNetDisk=disk1&useBlockIdMap=1";
  char* stored = getChannelM3u8(hash.c_str());
  EXPECT_EQ(std::string(stored != nullptr ? stored : ""), item.indexText()) << "the cache keeps the CDN's index";
  free_ex(stored);

  const Probe want = probe(item.source);
  ASSERT_EQ(want.status, 0) << want.text;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "cold, from nginx" : "warm, nginx stopped");
    const int chan = startVodChannel(query.c_str(), nullptr, 1, &host);
    ASSERT_GT(chan, 0) << query;
    apiBufferInitChan(chan, item.blockSize, item.size, static_cast<uint8_t>(c.solution), c.brand,
                      c.solution >= 7 ? "https://key.example/k?id=0000000" : "", item.solution == 2 ? 1 : 0);
    const std::string url = qztest::local_url(chan, c.playerFile);
    const Probe got = probe(url);
    EXPECT_EQ(got.status, 0) << got.text;
    EXPECT_EQ(got.streams, want.streams) << got.text;
    EXPECT_NEAR(got.duration, want.duration, 0.3) << got.text;
    if (got.status != 0) {
      // The players would only wait for their time-outs.
      stopChannel(chan);
      apiBufferCloseChan(chan);
      return;
    }
    int status = 0;
    const std::string played =
        run("timeout 120 ffmpeg -nostdin -v error " + input(url) + " -map 0 -c copy -f null - 2>&1", &status);
    EXPECT_EQ(status, 0) << played;
    EXPECT_EQ(played, "");
    if (round == 0) {
      const double at = want.duration - 3.0;
      std::string file = url, source = item.source;
      if (item.kind == "drm") {
        // ffmpeg cannot seek in an HLS fMP4 (not in its own output either): a reader that
        // starts at the segment of the seek time gets the video track's part of that block.
        const std::string n = std::to_string(int(at / 2) + 1);
        file = qztest::local_url(chan, "1_2_seg_" + n + ".m4s");
        source = item.source.substr(0, item.source.rfind('/')) + "/seg_0_" + n + ".m4s";
        const std::vector<uint8_t> part = qztest::read_file(source);
        EXPECT_FALSE(part.empty()) << source;
        EXPECT_TRUE(qztest::curl_get(file, "", 60).body == std::string(part.begin(), part.end())) << file;
      } else {
        // A seek lands where the source's own seek lands.
        EXPECT_EQ(frame_at(url, at), frame_at(item.source, at)) << "seek to " << at;
      }
      // A range of the file the player reads equals dd of the source's bytes.
      if (item.solution == 2 || item.solution == 6) {
        file = qztest::local_url(chan, first_media(chan, c.playerFile));
        source = item.segments.empty() ? std::string() : item.segments.front();
      }
      if (!source.empty()) {
        const qztest::HttpReply r = qztest::curl_get(file, "-r 1000-70999", 60);
        const std::string dd = run("dd if='" + source + "' bs=1000 skip=1 count=70 2>/dev/null");
        EXPECT_EQ(r.status, 206) << file;
        EXPECT_TRUE(r.body == dd) << file << ": " << r.body.size() << " bytes";
      }
      // Real players to the end, where the set-up installed them (VLC refuses to run as root).
      const struct {
        const char* tool;
        const char* command;
      } players[] = {
          {"/usr/bin/mpv",
           "mpv --no-config --really-quiet --vo=null --ao=null --untimed "
           "--demuxer-lavf-o=allowed_segment_extensions=ALL,allowed_extensions=ALL,extension_picky=0"},
          {"/usr/bin/cvlc", "runuser -u nobody -- cvlc -q --play-and-exit --intf dummy --vout dummy --aout dummy"},
      };
      for (const auto& p : players) {
        if (access(p.tool, X_OK) != 0) continue;
        const std::string out = run("timeout 120 " + std::string(p.command) + " '" + url + "' 2>&1", &status);
        EXPECT_EQ(status, 0) << p.tool << ": " << out;
        EXPECT_EQ(out.find("error"), std::string::npos) << p.tool << ": " << out;
      }
    }
    stopChannel(chan);
    apiBufferCloseChan(chan);
    if (round == 0) {
      EXPECT_NE(nginx->access_log().find(hash), std::string::npos);
      nginx.reset();  // the replay has no CDN
    }
  }
}

void VodE2eItems::checkCacheListAndLogs(const std::string& hash) {
  // The cache's list is JSON and names the item played.
  char* list = getLocalChannels();
  ASSERT_NE(list, nullptr);
  const std::string json = list;
  free_ex(list);
  qztest::write_file(tmp.file("local.json"), json);
  int status = 0;
  const std::string checked = run("python3 -m json.tool '" + tmp.file("local.json") + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << checked << json;
  EXPECT_NE(json.find(hash), std::string::npos) << hash << " in " << json;
  for (const auto& l : logs.lines()) {
    EXPECT_EQ(l.text.find(kPassword), std::string::npos) << l.text;
    EXPECT_EQ(l.text.find(kCdnToken), std::string::npos) << l.text;
    EXPECT_EQ(l.text.find(kHeaderValue), std::string::npos) << l.text;
  }
}

class VodE2eKinds : public VodE2eItems, public ::testing::WithParamInterface<ItemCase> {};

std::string case_name(const ::testing::TestParamInfo<ItemCase>& i) { return i.param.name; }

TEST_P(VodE2eKinds, PlaysFromTheCdnTheTrackerNamesThenFromTheDiskCache) {
  const ItemCase& c = GetParam();
  const std::string hash = hash_of(c.solution * 4 + (c.brand & 3));
  const qztest::VodOriginItem item =
      qztest::make_vod_origin_item(c.kind, tmp.path() + "/root/vod/" + hash, tmp.path() + "/work", 12);
  ASSERT_TRUE(item.ok()) << item.error;
  playItem(c, item, hash);
  checkCacheListAndLogs(hash);
}

INSTANTIATE_TEST_SUITE_P(
    Items, VodE2eKinds,
    ::testing::Values(ItemCase{"mpt", "mpt", "soluty=1&pt=mpt&usize=524288", "MPT", "item.mp4", 0, false, 1},
                      ItemCase{"mpq", "mpq", "soluty=2&pt=mpq&useBlockIdMap=1", "MPQ", "index.m3u8", 0, false, 2},
                      ItemCase{"rpd", "rpd", "soluty=6&pt=PRPD", "PRPD", "index.m3u8", 0, false, 6},
                      ItemCase{"drm_hls", "drm", "soluty=7&pt=DRM", "DRM", "master.m3u8", 1, false, 7},
                      ItemCase{"drm_dash", "drm", "soluty=8&pt=DRM", "DRM", "item.mpd", 2, false, 8}),
    case_name);

// A catch-up item of a live channel's past: the live CDN origin keeps its segments, the
// loopback origin cuts them into a plain RPD item, and the catch-up tracker names its CDN.
TEST_F(VodE2eItems, CatchUpItemOfTheLiveChannelsPastSegmentsPlays) {
  qztest::LiveCdnOriginProc live{{"--keep-segments", "--segment-seconds", "2"}};
  ASSERT_TRUE(live.ok()) << live.error();
  // Six finished segments of the live channel.
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end &&
         access((live.dir() + "/name_7.ts").c_str(), F_OK) != 0)
    std::this_thread::sleep_for(200ms);
  ASSERT_EQ(access((live.dir() + "/name_7.ts").c_str(), F_OK), 0) << "the live channel made no segments";
  const std::string hash = hash_of(40);
  const qztest::VodOriginItem item = qztest::make_vod_origin_item(
      "rpd", tmp.path() + "/root/vod/" + hash, tmp.path() + "/work-" + hash, 0, live.dir());
  ASSERT_TRUE(item.ok()) << item.error;
  ASSERT_GE(item.segments.size(), 6u);
  const ItemCase c = {"catch-up", "rpd", "soluty=6&crt=1&pt=CATCHUP-PRPD&epgId=EPG-7&start=1700000000&duration=12",
                      "PRPD", "index.m3u8", 0, true, 6};
  playItem(c, item, hash);
  checkCacheListAndLogs(hash);
  EXPECT_FALSE(tracker.entries("in", 1015).empty()) << "the catch-up tracker was asked";
  EXPECT_TRUE(tracker.entries("in", 1017).empty()) << "the VOD tracker was asked";
}

// A catch-up of an MPQ item asks for index type 1 and takes it: the index comes from the
// CDN the catch-up tracker names, and the item plays as MPQ.
TEST_F(VodE2eItems, CatchUpOfAnMpqItemPlays) {
  const std::string hash = hash_of(41);
  const qztest::VodOriginItem item =
      qztest::make_vod_origin_item("mpq", tmp.path() + "/root/vod/" + hash, tmp.path() + "/work", 12);
  ASSERT_TRUE(item.ok()) << item.error;
  const ItemCase c = {"catch-up mpq", "mpq",
                      "soluty=2&crt=1&pt=CATCHUP-PRPD&epgId=EPG-8&start=1700000000&duration=12",
                      "MPQ", "index.m3u8", 0, true, 2};
  playItem(c, item, hash);
  checkCacheListAndLogs(hash);
  EXPECT_FALSE(logs.contains("get index but wrong type")) << lastLines();
  EXPECT_FALSE(tracker.entries("in", 1015).empty()) << "the catch-up tracker was asked";
  EXPECT_TRUE(tracker.entries("in", 1017).empty()) << "the VOD tracker was asked";
}

}  // namespace
