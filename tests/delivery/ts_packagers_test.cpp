// The TS analyser on what real packagers write, as they write it: ffmpeg's mpegts and HLS
// muxers (an SDT first), its M2TS mode (a time code before each packet), x264 with an SEI
// in every access unit, x265 without repeated parameter sets (CRA pictures), GStreamer's
// mpegtsmux (also in M2TS mode) and hlssink2. Key frames and the playable end are compared
// with `ffprobe -show_frames` of each file, for the whole file and for the file growing in
// 1,316-byte appends.
#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "delivery/ts_parser_tools.h"
#include "support/media_fixtures.h"
#include "support/ts_probe.h"

namespace {

const std::string kMediaDir = std::string(QZ_BINARY_DIR) + "/test-media";
const std::string kSource = "-f lavfi -i testsrc=s=320x240:r=25 -f lavfi -i sine=f=440:r=48000 -t 4 ";
// B frames that nothing refers to (no pyramid): ffprobe's B pictures are the non-reference ones.
const std::string kX264 = "-c:v libx264 -preset veryfast -g 25 -bf 2 -sc_threshold 0 -x264-params b-pyramid=none ";
const std::string kAac = " -c:a aac -b:a 64k ";
const std::string kGstVideo = "videotestsrc num-buffers=100 pattern=ball ! video/x-raw,width=320,height=240,framerate=25/1";
const std::string kGstAudio =
    "audiotestsrc num-buffers=188 samplesperbuffer=1024 ! audio/x-raw,rate=48000 ! voaacenc ! aacparse ! queue";
// The sources at the media's own pace. Fed faster than that, hlssink2 now and then never
// posts the end of the stream (its last fragment's end-of-stream reaches the pipeline, which
// does not pass it on): about one run in five hung until the time-out when several ran at once.
std::string live(std::string pipeline) {
  for (const char* src : {"videotestsrc ", "audiotestsrc "})
    for (size_t at = pipeline.find(src); at != std::string::npos; at = pipeline.find(src, at + 1))
      pipeline.insert(at + std::strlen(src), "is-live=true ");
  return pipeline;
}
const std::string kGstX264 = "x264enc key-int-max=25 bframes=2 b-pyramid=false speed-preset=veryfast ! h264parse";

struct Packager {
  const char* name;
  bool gst;              // made by GStreamer, else by ffmpeg
  bool directory;        // HLS: a directory of segments, each analysed as the publisher would
  const char* file;      // the result's name in the media directory
  std::string args;      // ffmpeg arguments or GStreamer pipeline (@OUT@: the output path)
  std::vector<std::string> elements;
};

std::vector<Packager> packagers() {
  return {
      {"ffmpeg mpegts", false, false, "pk_ffmpeg.ts", kSource + kX264 + kAac + "-f mpegts", {}},
      {"ffmpeg hls", false, true, "pk_ffmpeg_hls",
       "-f lavfi -i testsrc=s=320x240:r=25 -f lavfi -i sine=f=440:r=48000 -t 6 " + kX264 + kAac +
           "-f hls -hls_time 2 -hls_list_size 0 -start_number 1 -hls_segment_filename '@OUT@/seg_%d.ts' '@OUT@/index.m3u8'",
       {}},
      {"ffmpeg m2ts", false, false, "pk_ffmpeg.m2ts", kSource + kX264 + kAac + "-mpegts_m2ts_mode 1 -f mpegts", {}},
      {"x264 nal-hrd=cbr", false, false, "pk_x264_cbr.ts",
       kSource + "-c:v libx264 -preset veryfast -g 25 -bf 2 -sc_threshold 0 -x264-params nal-hrd=cbr:b-pyramid=none "
                 "-b:v 600k -minrate 600k -maxrate 600k -bufsize 600k" + kAac + "-f mpegts",
       {}},
      {"ffmpeg x265", false, false, "pk_ffmpeg_x265.ts",
       kSource + "-c:v libx265 -preset ultrafast -x265-params keyint=25:min-keyint=25:scenecut=0:bframes=2:b-pyramid=0:"
                 "log-level=error" + kAac + "-f mpegts",
       {}},
      {"x265 without repeated parameter sets", true, false, "pk_gst_x265.ts",
       kGstVideo + " ! x265enc key-int-max=25 speed-preset=ultrafast option-string=\"repeat-headers=0:open-gop=1:"
                   "scenecut=0:bframes=2:b-pyramid=0\" ! h265parse ! queue ! mpegtsmux name=m ! filesink location=@OUT@ " +
           kGstAudio + " ! m.",
       {"videotestsrc", "x265enc", "h265parse", "mpegtsmux", "audiotestsrc", "voaacenc", "aacparse"}},
      {"GStreamer mpegtsmux", true, false, "pk_gst.ts",
       kGstVideo + " ! " + kGstX264 + " ! queue ! mpegtsmux name=m ! filesink location=@OUT@ " + kGstAudio + " ! m.",
       {"videotestsrc", "x264enc", "h264parse", "mpegtsmux", "audiotestsrc", "voaacenc", "aacparse"}},
      {"GStreamer mpegtsmux m2ts", true, false, "pk_gst.m2ts",
       kGstVideo + " ! " + kGstX264 + " ! queue ! mpegtsmux name=m m2ts-mode=true ! filesink location=@OUT@ " +
           kGstAudio + " ! m.",
       {"videotestsrc", "x264enc", "h264parse", "mpegtsmux", "audiotestsrc", "voaacenc", "aacparse"}},
      {"GStreamer hlssink2", true, true, "pk_gst_hls",
       live(kGstVideo + " ! " + kGstX264 + " ! queue ! hlssink2 name=h location=@OUT@/seg_%05d.ts "
                        "playlist-location=@OUT@/index.m3u8 target-duration=1 max-files=0 playlist-length=0 " +
            kGstAudio + " ! h.audio"),
       {"videotestsrc", "x264enc", "h264parse", "hlssink2", "audiotestsrc", "voaacenc", "aacparse"}},
  };
}

// The files a packager's output stands for: itself, or the segments of its directory.
std::vector<std::string> files_of(const std::string& path, bool directory) {
  if (!directory) return {path};
  std::vector<std::string> out;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 3 && n.compare(n.size() - 3, 3, ".ts") == 0) out.push_back(path + "/" + n);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// What ffprobe's frames say the analyser must answer for `size` bytes of the file.
struct Expected {
  unsigned keys = 0;         // key frames whose picture lies in an analysed packet
  int64_t lastKey = -1;      // the newest of them
  int64_t firstB = -1;       // the first non-reference frame after it: the playable end holds there
  int64_t lastFrame = -1;    // the newest analysed frame start
  std::vector<unsigned> keyWalk;  // the key-frame walk's answers: key frames two packets past the head
};

Expected expected(const std::vector<qztest::VideoFrame>& frames, const qztest::TsLayout& l, uint64_t size) {
  Expected e;
  const uint64_t walkFrom = uint64_t(l.pmtPos) + 3u * l.ps;
  for (const auto& f : frames) {
    if (f.key && uint64_t(f.pos) >= walkFrom) e.keyWalk.push_back(unsigned(f.pos));
    if (uint64_t(f.settle) + l.ps + l.sync >= size) continue;  // its picture's packet has no successor yet
    e.lastFrame = f.pos;
    if (f.key) {
      ++e.keys;
      e.lastKey = f.pos;
      e.firstB = -1;
    } else if (f.type == 'B' && e.firstB < 0 && e.lastKey >= 0) {
      e.firstB = f.pos;
    }
  }
  return e;
}

// The playable end after `size` bytes: held at the first B after the newest key frame, else
// at least at the newest frame; never inside a frame.
void check_playable(const CTsParserTools& t, unsigned r, const std::vector<qztest::VideoFrame>& frames,
                    const qztest::TsLayout& l, unsigned size, const std::string& where) {
  const Expected e = expected(frames, l, size);
  ASSERT_EQ(t.keyPointCount, uint8_t(e.keys)) << where;
  ASSERT_EQ(r % l.ps, 0u) << where;
  ASSERT_LE(r, size) << where;
  for (const auto& f : frames) {
    if (f.pos < r) {
      ASSERT_LT(f.lastPacket, r) << where << ": frame at " << f.pos << " cut";
    }
  }
  if (e.firstB >= 0) {
    ASSERT_EQ(r, unsigned(e.firstB)) << where << ": held at the first B frame after " << e.lastKey;
  } else if (e.lastFrame >= 0) {
    ASSERT_GE(r, unsigned(e.lastFrame)) << where << ": behind the newest frame";
  }
}

void check_file(const std::string& path) {
  SCOPED_TRACE(path);
  const std::vector<uint8_t> data = qztest::read_file(path);
  qztest::TsLayout l;
  ASSERT_TRUE(qztest::ts_layout(path, data, l)) << "ffprobe finds no H.264/H.265 video";
  const std::vector<qztest::VideoFrame> frames = qztest::video_frames(path, data, l);
  ASSERT_GE(frames.size(), 20u);
  const unsigned size = unsigned(data.size());
  const Expected whole = expected(frames, l, size);
  ASSERT_GE(whole.keys, 1u);

  // The head as the packager wrote it.
  CTsParserTools head;
  head.append_data(data.data(), size);
  ASSERT_EQ(head.checkStreamType(), 0);
  EXPECT_EQ(head.packetSize, l.ps);
  EXPECT_EQ(head.syncOffset, l.sync);
  EXPECT_EQ(head.pmtPid, l.pmtPid);
  EXPECT_EQ(head.videoPid, l.videoPid);
  EXPECT_EQ(head.videoStreamType, l.hevc ? 0x24 : 0x1B);
  EXPECT_EQ(head.scanPos, unsigned(l.pmtPos) + l.ps);

  // The whole file at once.
  CTsParserTools playable;
  playable.append_data(data.data(), size);
  const unsigned end = playable.get_continuous_play_able_areas();
  check_playable(playable, end, frames, l, size, "whole file");
  CTsParserTools walk;
  walk.append_data(data.data(), size);
  std::vector<unsigned> keys;
  for (unsigned k; (k = walk.get_next_key_frame(nullptr)) != 0 && keys.size() < 1000;) keys.push_back(k);
  EXPECT_EQ(keys, whole.keyWalk) << "key-frame walk over the whole file";

  // The same file growing by 1,316 bytes (seven packets of 188) at a time.
  CTsParserTools grownEnd, grownWalk;
  std::vector<unsigned> grownKeys;
  unsigned prev = 0;
  for (unsigned len = std::min(1316u, size);; len = std::min(len + 1316u, size)) {
    grownEnd.append_data(data.data(), len);
    const unsigned r = grownEnd.get_continuous_play_able_areas();
    check_playable(grownEnd, r, frames, l, len, "grown to " + std::to_string(len));
    ASSERT_GE(r, prev) << len;
    prev = r;
    grownWalk.append_data(data.data(), len);
    for (unsigned k; (k = grownWalk.get_next_key_frame(nullptr)) != 0 && grownKeys.size() < 1000;)
      grownKeys.push_back(k);
    if (len == size) break;
  }
  EXPECT_EQ(prev, end) << "the growing and the whole reading end at the same place";
  EXPECT_EQ(grownEnd.keyPointCount, playable.keyPointCount);
  EXPECT_EQ(grownKeys, keys) << "the growing and the whole key-frame walks agree";
}

// The packager's output, made into the media directory when it is not there yet; an empty
// text after a failure that names the missing tool or element.
std::string made(const Packager& p) {
  if (p.gst) {
    const std::string missing = qztest::missing_gst_elements(p.elements);
    if (!missing.empty()) {
      ADD_FAILURE() << "GStreamer elements missing: " << missing;
      return std::string();
    }
    std::string out = qztest::make_gst_media(kMediaDir, p.file, p.args, p.directory);
    if (out.empty()) ADD_FAILURE() << "gst-launch-1.0 could not run: " << p.args;
    return out;
  }
  if (!p.directory) {
    std::string out = qztest::make_media(kMediaDir, p.file, p.args);
    if (out.empty()) ADD_FAILURE() << "ffmpeg could not make " << p.file;
    return out;
  }
  const std::string out = kMediaDir + "/" + p.file;
  if (!files_of(out, true).empty()) return out;
  const std::string tmp = kMediaDir + "/tmp-" + std::to_string(getpid()) + "-" + p.file;
  qztest::run_command("mkdir -p '" + tmp + "'");
  std::string args = p.args;
  for (size_t at; (at = args.find("@OUT@")) != std::string::npos;) args.replace(at, 5, tmp);
  int status = 0;
  const std::string err = qztest::run_command("timeout 300 ffmpeg -v error -nostdin -y " + args + " 2>&1", &status);
  if (status != 0 || std::rename(tmp.c_str(), out.c_str()) != 0) {
    qztest::run_command("rm -rf '" + tmp + "'");
    ADD_FAILURE() << "ffmpeg could not make " << p.file << ": " << err;
    return std::string();
  }
  return out;
}

const Packager* packager(const std::vector<Packager>& all, const char* file) {
  for (const Packager& p : all)
    if (std::string(p.file) == file) return &p;
  return nullptr;
}

TEST(TsPackagers, KeyFramesAndPlayableEndAgreeWithFfprobe) {
  for (const Packager& p : packagers()) {
    SCOPED_TRACE(p.name);
    const std::string out = made(p);
    if (out.empty()) continue;
    const std::vector<std::string> files = files_of(out, p.directory);
    ASSERT_FALSE(files.empty());
    if (p.directory) {
      EXPECT_GE(files.size(), 2u);
    }
    for (const std::string& f : files) check_file(f);
  }
}

// The faults these files showed before: every SEI-led picture taken for a key frame, CRA
// pictures missed, and the key frames of a growing file lost at each append.
TEST(TsPackagers, KeyFrameCountsOfTheFaultyCases) {
  const struct {
    const char* file;
    unsigned keys;  // ffprobe's key frames in 4 s at one every 25 frames
  } cases[] = {{"pk_x264_cbr.ts", 4}, {"pk_gst_x265.ts", 4}, {"pk_ffmpeg.ts", 4}};
  const std::vector<Packager> all = packagers();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = made(*packager(all, c.file));
    if (path.empty()) continue;
    const std::vector<uint8_t> data = qztest::read_file(path);
    qztest::TsLayout l;
    ASSERT_TRUE(qztest::ts_layout(path, data, l));
    unsigned probed = 0;
    for (const auto& f : qztest::video_frames(path, data, l)) probed += f.key;
    EXPECT_EQ(probed, c.keys);
    CTsParserTools t;
    t.append_data(data.data(), unsigned(data.size()));
    t.get_continuous_play_able_areas();
    EXPECT_EQ(t.keyPointCount, c.keys);
  }
}

}  // namespace
