// DRM channels end to end: ffmpeg's DASH and HLS fMP4 renditions (H.264 + AAC) turned into
// RPD texts and transfer blocks (tests/delivery/data/make_drm_items.py) is pushed in 1,400-byte
// pieces into the four DRM buffers and read back through the local HTTP server by ffprobe,
// ffmpeg and a crawler that fetches every name each index lists and compares it with
// ffmpeg's own files; every manifest passes xmllint.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "delivery/buffer_mgr.h"
#include "delivery/index_filename_id_map.h"
#include "delivery/rpd_playlist.h"
#include "runtime/qz_singleton.h"
#include "runtime/qz_time.h"
#include "tests/delivery/support/local_server.h"
#include "tests/delivery/support/media_fixtures.h"
#include "tests/runtime/support/temp_dir.h"

namespace {

constexpr unsigned kPiece = 1400;
const std::string kMedia = std::string(QZ_BINARY_DIR) + "/test-media/";
const std::string kSource = "-f lavfi -i testsrc2=s=640x360:r=25 -f lavfi -i sine=f=440:r=48000 -t 12 ";
const std::string kCodecs = "-c:v libx264 -preset veryfast -g 50 -keyint_min 50 -sc_threshold 0 -c:a aac ";

// One of ffmpeg's fMP4 renditions: its directory and the index the items are made from.
struct Source {
  std::string dir, index, muxer;
};
const Source kDash = {kMedia + "drm_dash", "x.mpd",
                      "-f dash -seg_duration 2 -use_template 1 -use_timeline 1 "
                      "-adaptation_sets 'id=0,streams=v id=1,streams=a' -init_seg_name 'init_$RepresentationID$.m4s' "
                      "-media_seg_name 'seg_$RepresentationID$_$Number$.m4s' x.mpd"};
const Source kHls = {kMedia + "drm_hls_fmp4", "master.m3u8",
                     "-map 0:v -map 1:a -f hls -hls_time 2 -hls_playlist_type vod -hls_segment_type fmp4 "
                     "-var_stream_map 'v:0,agroup:aud a:0,agroup:aud' -master_pl_name master.m3u8 "
                     "-hls_fmp4_init_filename 'init_%v.mp4' -hls_segment_filename 'seg_%v_%d.m4s' 'media_%v.m3u8'"};

// ffmpeg's files, made once per build tree.
bool make_source(const Source& s) {
  std::ifstream probe(s.dir + "/" + s.index);
  if (probe) return true;
  int status = 0;
  const std::string tmp = s.dir + ".tmp" + std::to_string(getpid());
  qztest::run_command("rm -rf '" + tmp + "' && mkdir -p '" + tmp + "' && cd '" + tmp +
                          "' && timeout 300 ffmpeg -v error -nostdin -y " + kSource + kCodecs + s.muxer +
                          " 2>&1 && cd .. && rm -rf '" + s.dir + "' && mv '" + tmp + "' '" + s.dir + "'",
                      &status);
  return status == 0;
}

struct Items {
  qztest::TempDir dir;
  int segments = 0;
  std::map<std::pair<int, int>, std::string> files;  // (track, block number; 0 the init) -> ffmpeg's file
  std::string text(const std::string& name) const {
    std::vector<uint8_t> b = qztest::read_file(dir.file(name));
    return std::string(b.begin(), b.end());
  }
  std::vector<uint8_t> block(const std::string& name) const { return qztest::read_file(dir.file(name)); }
};

// The blocks and RPD texts of a source; live start times are counted from `base90k`.
bool make_items(Items& items, const Source& source, uint64_t base90k) {
  if (!make_source(source)) return false;
  int status = 0;
  const std::string out = qztest::run_command(
      "python3 '" + std::string(QZ_SOURCE_DIR) + "/tests/delivery/data/make_drm_items.py' '" + source.dir + "' " +
          source.index + " '" + items.dir.path() + "' " + std::to_string(base90k) + " 6 2>&1",
      &status);
  if (status != 0) return false;
  items.segments = std::atoi(out.c_str());
  std::istringstream files(items.text("files.txt"));
  int track;
  std::string number, path;
  while (files >> track >> number >> path)
    items.files[{track, number == "init" ? 0 : std::atoi(number.c_str())}] = path;
  return items.segments > 0;
}

void push_block(int chan, uint8_t resType, uint32_t id, const std::vector<uint8_t>& data) {
  for (size_t off = 0; off < data.size(); off += kPiece) {
    const unsigned n = static_cast<unsigned>(std::min<size_t>(kPiece, data.size() - off));
    unsigned char ready = 0;
    qztest::local_mgr()->push(chan, resType, id, data.data() + off, n, static_cast<unsigned>(off), 2000,
                              static_cast<unsigned>(data.size()), 0, 0, ready);
  }
}

void push_playlist(int chan, const std::string& text) {
  RPDPlaylist* p = new RPDPlaylist(RPDPlaylistBase::kKindDrm);
  p->parse(text.c_str(), 0);
  unsigned char changed = 0;
  qztest::local_mgr()->pushRPDPlaylist(chan, p, changed);
}

// ffmpeg's file for a name the engine's index gives: <track>_1_<..> is the track's init,
// <track>_2_..._<n>.m4s its segment n (VOD numbering counts the init as block 0).
std::string expected_file(const Items& items, const std::string& name, bool vod) {
  const int track = std::atoi(name.c_str());
  const int kind = std::atoi(name.c_str() + name.find('_') + 1);
  int n = kind == 1 ? 0 : std::atoi(name.c_str() + name.rfind('_') + 1);
  if (kind != 1 && !vod) n -= 100;
  auto f = items.files.find({track, n});
  return f != items.files.end() ? f->second : "(none)";
}

std::string attr(const std::string& text, size_t from, const std::string& name) {
  const size_t p = text.find(name + "=\"", from);
  if (p == std::string::npos) return "";
  const size_t v = p + name.size() + 2;
  return text.substr(v, text.find('"', v) - v);
}

// Every name an index lists, HLS (master, then media playlists) or DASH.
std::vector<std::string> crawl(int chan, const std::string& index, std::vector<std::string>& manifests) {
  std::vector<std::string> names;
  const qztest::HttpReply top = qztest::curl_get(qztest::local_url(chan, index));
  manifests.push_back(top.body);
  if (index.find(".m3u8") != std::string::npos) {
    std::vector<std::string> medias;
    std::istringstream in(top.body);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty() && line[0] != '#') medias.push_back(line);
      if (line.rfind("#EXT-X-MEDIA:", 0) == 0) medias.push_back(attr(line, 0, "URI"));
    }
    for (const std::string& m : medias) {
      const qztest::HttpReply media = qztest::curl_get(qztest::local_url(chan, m));
      std::istringstream ml(media.body);
      while (std::getline(ml, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("#EXT-X-MAP:", 0) == 0) names.push_back(attr(line, 0, "URI"));
        if (!line.empty() && line[0] != '#') names.push_back(line);
      }
    }
  } else {
    for (size_t t = top.body.find("<SegmentTemplate"); t != std::string::npos;
         t = top.body.find("<SegmentTemplate", t + 1)) {
      names.push_back(attr(top.body, t, "initialization"));
      const std::string media = attr(top.body, t, "media ");
      const std::string m = media.empty() ? top.body.substr(top.body.find("media = \"", t) + 9) : media;
      const std::string pattern = m.substr(0, m.find('"'));
      const size_t numberAt = top.body.find("startNumber = \"", t);
      int number = std::atoi(top.body.c_str() + numberAt + 15);
      const size_t end = top.body.find("</SegmentTimeline>", t);
      for (size_t s = top.body.find("<S t=", t); s != std::string::npos && s < end; s = top.body.find("<S t=", s + 1)) {
        std::string name = pattern;
        name.replace(name.find("$Number$"), 8, std::to_string(number++));
        names.push_back(name);
      }
    }
  }
  return names;
}

void check_crawl(const Items& items, int chan, const std::string& index, bool vod) {
  std::vector<std::string> manifests;
  const std::vector<std::string> names = crawl(chan, index, manifests);
  EXPECT_GE(names.size(), 4u) << manifests[0];
  for (const std::string& name : names) {
    const qztest::HttpReply got = qztest::curl_get(qztest::local_url(chan, name));
    const std::vector<uint8_t> want = qztest::read_file(expected_file(items, name, vod));
    EXPECT_FALSE(want.empty()) << name;
    EXPECT_TRUE(got.body == std::string(want.begin(), want.end()))
        << name << " (" << got.body.size() << " bytes, want " << want.size() << ")";
  }
  if (index.find(".mpd") != std::string::npos) {
    qztest::TempDir d;
    qztest::write_file(d.file("m.mpd"), manifests[0]);
    int status = 0;
    const std::string out = qztest::run_command("xmllint --noout '" + d.file("m.mpd") + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
  }
}

void check_players(int chan, const std::string& index, bool live) {
  int status = 0;
  const std::string url = qztest::local_url(chan, index);
  const std::string streams = qztest::run_command(
      "timeout 60 ffprobe -v error -show_entries stream=codec_type,codec_name -of csv=p=0 '" + url + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << streams;
  EXPECT_NE(streams.find("h264,video"), std::string::npos) << streams;
  EXPECT_NE(streams.find("aac,audio"), std::string::npos) << streams;
  const std::string limit = live ? " -t 4" : "";
  const std::string copy = qztest::run_command(
      "timeout 120 ffmpeg -nostdin -v error" +
          std::string(live && index.find(".m3u8") != std::string::npos ? " -live_start_index 0" : "") + " -i '" + url +
          "' -map 0" + limit + " -c copy -f null - 2>&1",
      &status);
  EXPECT_EQ(status, 0) << copy;
  EXPECT_EQ(copy, "");
  if (!live) {
    const std::string duration = qztest::run_command(
        "timeout 60 ffprobe -v error -show_entries format=duration -of csv=p=0 '" + url + "' 2>&1", &status);
    EXPECT_NEAR(std::atof(duration.c_str()), 12.0, 0.6) << duration;
  }
}

TEST(DrmDelivery, VodItemsAsHlsAndDash) {
  for (const Source* source : {&kDash, &kHls}) {
    SCOPED_TRACE(source->index);
    Items items;
    ASSERT_TRUE(make_items(items, *source, 0)) << "ffmpeg (libx264, aac) or python3 failed to make the items";
    const std::string vod = items.text("vod.rpd");
    for (uint8_t solution : {7, 8}) {
      SCOPED_TRACE(int(solution));
      const int chan = qztest::fresh_chan();
      ASSERT_EQ(qztest::local_mgr()->init(chan, 0, 0, solution, 1, "https://key.example/k?id=0000000", 0), 1);
      CIndexFilenameIdMap* names = qz_singleton<CIndexFilenameIdMap>::instance();
      names->init(chan, RES_TYPE_DRM_RPD, solution, static_cast<unsigned>(items.segments + 1));
      names->addFromIndex(chan, vod.c_str(), 0);
      push_playlist(chan, vod);
      push_block(chan, 4, 0, items.block("init.blk"));
      for (int n = 1; n <= items.segments; ++n)
        push_block(chan, 2, static_cast<uint32_t>(n), items.block("seg_" + std::to_string(n) + ".blk"));
      const std::string index = solution == 7 ? "master.m3u8" : "item.mpd";
      check_players(chan, index, false);
      check_crawl(items, chan, index, true);
      names->close(chan);
      qztest::local_mgr()->close(chan);
    }
  }
}

// A live channel as its publisher feeds it: every refresh, then the next segment's block.
TEST(DrmDelivery, LiveChannelsAsHlsAndDash) {
  for (const Source* source : {&kDash, &kHls}) {
    SCOPED_TRACE(source->index);
    Items items;
    // Start times on the wall clock, so the newest segment ends about now.
    const uint64_t base = (qz_time_sec() - 12) * 90000ull;
    ASSERT_TRUE(make_items(items, *source, base)) << "ffmpeg (libx264, aac) or python3 failed to make the items";
    for (uint8_t solution : {4, 5}) {
      SCOPED_TRACE(int(solution));
      const int chan = qztest::fresh_chan();
      ASSERT_EQ(qztest::local_mgr()->init(chan, 0, 0, solution, 2, "", 0), 1);
      auto feed = [&](int k) {
        push_playlist(chan, items.text("live_" + std::to_string(k) + ".rpd"));
        push_block(chan, 2, static_cast<uint32_t>(100 + k), items.block("seg_" + std::to_string(k) + ".blk"));
      };
      push_playlist(chan, items.text("live_1.rpd"));
      push_block(chan, 4, 100, items.block("init.blk"));
      for (int k = 1; k <= 3; ++k) feed(k);
      const bool hls = solution == 4;
      const std::string index = hls ? "master.m3u8" : "live.mpd";
      auto publish = [&] {
        for (int k = 4; k <= items.segments - 1; ++k) {
          std::this_thread::sleep_for(std::chrono::milliseconds(400));
          feed(k);
        }
      };
      if (hls) {
        std::thread publisher(publish);
        check_players(chan, index, true);
        publisher.join();
      } else {
        // ffmpeg's DASH reader loses its place when a refresh finds the timeline grown in the
        // middle of its read: it takes the segment's position in the timeline for its $Number$,
        // finds that before the window (numbers here start at 101) and starts over from the
        // window's first segment, so it muxes timestamps again (a slow read under load met a
        // new segment). It reads the window as the publisher leaves it: before and after.
        check_players(chan, index, true);
        publish();
        check_players(chan, index, true);
      }
      check_crawl(items, chan, index, false);
      qztest::local_mgr()->close(chan);
    }
  }
}

}  // namespace
