// The TS analyser on real ffmpeg output, checked against ffprobe, plus crafted and damaged input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

#include "delivery/ts_bit_reader.h"
#include "delivery/ts_es_search.h"
#include "delivery/ts_parser_tools.h"
#include "support/media_fixtures.h"
#include "support/ts_probe.h"

using qztest::ProbePacket;

namespace {

const std::string kMediaDir = std::string(QZ_BINARY_DIR) + "/test-media";
const std::string kSource = "-f lavfi -i testsrc=s=320x240:r=25 -f lavfi -i sine=f=440:r=48000 -t 4 ";
const std::string kAac = " -c:a aac -b:a 64k ";
const std::string kX264 = " -c:v libx264 -preset veryfast -g 25 -sc_threshold 0 ";
const std::string kX265 =
    " -c:v libx265 -preset ultrafast -x265-params keyint=25:min-keyint=25:scenecut=0:bframes=2:log-level=error ";

struct TsFixture {
  std::vector<uint8_t> data;         // what the analyser is given: the file as ffmpeg wrote it
  std::string path;                  // the same bytes on disk
  std::vector<ProbePacket> packets;  // ffprobe's packets, positions in `data`
  unsigned ps = 188;
  unsigned sync = 0;                 // 4 for M2TS units, which start with their time code
  int videoIndex = -1;
  unsigned videoPid = 0, audioPid = 0, pmtPid = 0;
  std::string videoCodec;
};

// An ffmpeg TS as written (its SDT first), probed as the analyser sees it.
// pad 16: 204-byte packets; m2ts: 192-byte packets, each after its 4-byte time code.
// Broadcast muxers interleave packets of other PIDs inside a video PES; ffmpeg writes each
// PES whole. Moves the first audio packet after every run of 3 or more video packets into
// the middle of the run (the order within each PID stays).
std::vector<uint8_t> interleave(const std::vector<uint8_t>& ts, unsigned videoPid) {
  auto pid = [&](size_t i) { return ((ts[i * 188 + 1] & 0x1Fu) << 8) | ts[i * 188 + 2]; };
  const size_t n = ts.size() / 188;
  std::vector<size_t> order;
  std::vector<bool> used(n, false);
  for (size_t i = 0; i < n; ++i) {
    if (used[i]) continue;
    if (pid(i) != videoPid) {
      order.push_back(i);
      continue;
    }
    size_t j = i;
    while (j < n && pid(j) == videoPid) ++j;
    size_t audio = j;
    if (j - i >= 3 && audio < n && pid(audio) != videoPid && pid(audio) > 0x20) used[audio] = true;
    for (size_t k = i; k < j; ++k) {
      order.push_back(k);
      if (used[audio] && audio < n && k == i + (j - i) / 2) order.push_back(audio);
    }
    i = j - 1;
  }
  std::vector<uint8_t> out;
  for (size_t i : order) out.insert(out.end(), ts.begin() + long(i * 188), ts.begin() + long(i * 188 + 188));
  return out;
}

TsFixture make_fixture(const std::string& name, const std::string& codecArgs, unsigned pad = 0, bool m2ts = false,
                       bool mixed = false) {
  TsFixture fx;
  std::string raw = qztest::make_media(kMediaDir, name + ".raw.ts",
                                       kSource + codecArgs + kAac + (m2ts ? " -mpegts_m2ts_mode 1" : "") + " -f mpegts");
  if (raw.empty()) return fx;
  std::vector<uint8_t> bytes = qztest::read_file(raw);
  if (mixed) bytes = interleave(bytes, 0x100);  // ffmpeg's first video PID
  if (pad) bytes = qztest::pad_packets(bytes, pad);
  std::string probed = raw;
  if (mixed || pad) {
    probed = kMediaDir + "/" + name + (pad ? ".pad.ts" : ".mixed.ts");
    if (!qztest::write_file(probed, bytes)) return fx;
  }
  fx.path = probed;
  fx.packets = qztest::probe_packets(probed);
  // ffprobe places a 204-byte packet 16 bytes early (at its predecessor's check bytes).
  const int64_t unit = m2ts ? 192 : 188 + pad;
  for (auto& p : fx.packets)
    if (p.pos >= 0) p.pos = (p.pos + unit - 1) / unit * unit;
  auto streams = qztest::probe_streams(probed, &fx.pmtPid);
  for (auto& s : streams) {
    if (s.type == "video") {
      fx.videoIndex = s.index;
      fx.videoPid = s.pid;
      fx.videoCodec = s.codec;
    } else if (s.type == "audio") {
      fx.audioPid = s.pid;
    }
  }
  // ffprobe's positions are the packet (unit) starts in every form.
  fx.ps = m2ts ? 192 : 188 + pad;
  fx.sync = m2ts ? 4 : 0;
  fx.data = bytes;
  return fx;
}

const TsFixture& h264_b() {
  static TsFixture fx = make_fixture("h264_b", kX264 + "-bf 2 -x264-params b-pyramid=none");
  return fx;
}
const TsFixture& h264_b_len() {
  static TsFixture fx =
      make_fixture("h264_b_len", kX264 + "-bf 2 -x264-params b-pyramid=none -omit_video_pes_length 0");
  return fx;
}
const TsFixture& h264_nob() {
  static TsFixture fx = make_fixture("h264_nob", kX264 + "-bf 0");
  return fx;
}
const TsFixture& h264_nob_len() {
  static TsFixture fx = make_fixture("h264_nob_len", kX264 + "-bf 0 -omit_video_pes_length 0");
  return fx;
}
const TsFixture& h264_mixed() {
  static TsFixture fx = make_fixture("h264_nob_mixed", kX264 + "-bf 0", 0, false, true);
  return fx;
}
const TsFixture& h264_mixed_len() {
  static TsFixture fx = make_fixture("h264_nob_len_mixed", kX264 + "-bf 0 -omit_video_pes_length 0", 0, false, true);
  return fx;
}
const TsFixture& h264_204() {
  static TsFixture fx = make_fixture("h264_b", kX264 + "-bf 2 -x264-params b-pyramid=none", 16);
  return fx;
}
const TsFixture& h264_192() {
  static TsFixture fx = make_fixture("h264_m2ts", kX264 + "-bf 2 -x264-params b-pyramid=none", 0, true);
  return fx;
}
const TsFixture& h265() {
  static TsFixture fx = make_fixture("h265", kX265);
  return fx;
}

using Frame = qztest::VideoFrame;

// The video frames in file order (ffprobe's types and key flags) with their packets.
std::vector<Frame> video_frames(const TsFixture& fx) {
  qztest::TsLayout layout;
  if (!qztest::ts_layout(fx.path, fx.data, layout)) return {};
  return qztest::video_frames(fx.path, fx.data, layout);
}

#define REQUIRE_FIXTURE(fx)                                       \
  do {                                                            \
    if ((fx).data.empty() || (fx).packets.empty())                \
      FAIL() << "ffmpeg/ffprobe could not make the fixture";      \
  } while (0)

// ---------------------------------------------------------------------------------------------

TEST(TsBitReader, ExpGolombCodesOfTheH264Table) {
  // codeNum 0..8 as written in the H.264 Exp-Golomb table, back to back.
  const char* bits = "1" "010" "011" "00100" "00101" "00110" "00111" "0001000" "0001001";
  std::vector<uint8_t> bytes((std::strlen(bits) + 7) / 8, 0);
  for (size_t i = 0; bits[i]; ++i)
    if (bits[i] == '1') bytes[i / 8] |= uint8_t(0x80 >> (i % 8));
  bs_t bs;
  bs_init(&bs, bytes.data(), unsigned(bytes.size()));
  for (uint32_t want = 0; want <= 8; ++want) EXPECT_EQ(bs_read_ue(&bs), want);
  // Past the end: zeros, and the reader stays put.
  EXPECT_EQ(bs_read_u(&bs, 16), 0u);
  EXPECT_EQ(bs_read_u(&bs, 0), 0u);
  EXPECT_LE(bs.p, bs.end);
}

TEST(TsBitReader, FixedWidthFields) {
  const uint8_t b[] = {0xA5, 0x0F};
  bs_t bs;
  bs_init(&bs, b, 2);
  EXPECT_EQ(bs_read_u1(&bs), 1u);
  EXPECT_EQ(bs_read_u(&bs, 3), 2u);      // 010
  EXPECT_EQ(bs_read_u(&bs, 8), 0x50u);   // 0101 0000
  EXPECT_EQ(bs_read_u(&bs, 4), 0xFu);
  EXPECT_EQ(bs_read_u1(&bs), 0u);        // past the end
}

struct NalCase {
  const char* name;
  std::vector<uint8_t> bytes;
  int want;       // result
  int wantType;   // NAL type when found
  int wantCount;  // parameter sets and SEI counted
};

std::vector<uint8_t> padded(std::vector<uint8_t> v) {
  v.insert(v.end(), 8, 0x80);  // the search looks at all but the last 6 bytes
  return v;
}

TEST(TsEsSearch, H264PictureSearch) {
  const NalCase cases[] = {
      {"IDR after SPS and PPS", padded({0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88}), 16, 5, 2},
      // An IDR slice is a key picture whether or not parameter sets precede it here.
      {"IDR alone", padded({0, 0, 0, 1, 0x65, 0x88, 0x84}), 4, 5, 0},
      {"non-IDR slice, 3-byte start", padded({0, 0, 1, 0x41, 0x9A}), 3, 1, 0},
      {"delimiter then slice", padded({0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x41, 0x9A}), 10, 1, 0},
      {"SEI then IDR", padded({0, 0, 1, 0x06, 0x05, 0, 0, 1, 0x65, 0x88}), 8, 5, 1},
      {"forbidden bit", padded({0, 0, 1, 0xE5, 0x88}), -4, 0, 0},
      {"too short", {0, 0, 1, 0x41, 0x9A}, -1, 0, 0},
      {"no start code", padded({1, 2, 3, 4, 5, 6, 7}), -3, 0, 0},
  };
  for (const auto& c : cases) {
    int count = 0, type = 0;
    int r = find_h264_nal(c.bytes.data(), int(c.bytes.size()), count, type);
    EXPECT_EQ(r, c.want) << c.name;
    if (r >= 0) {
      EXPECT_EQ(type, c.wantType) << c.name;
    }
    EXPECT_EQ(count, c.wantCount) << c.name;
  }
}

TEST(TsEsSearch, H265PictureSearch) {
  const NalCase cases[] = {
      // VPS, SPS, PPS then IDR_W_RADL (19): the start code of the IDR is answered.
      {"IDR after parameter sets",
       padded({0, 0, 0, 1, 0x40, 1, 0, 0, 0, 1, 0x42, 1, 0, 0, 0, 1, 0x44, 1, 0, 0, 0, 1, 0x26, 1}), 18, 19, 3},
      {"trailing picture", padded({0, 0, 0, 1, 0x02, 1}), 0, 1, 0},
      {"delimiter skipped", padded({0, 0, 0, 1, 0x46, 1, 0, 0, 0, 1, 0x00, 1}), 6, 0, 0},
      {"other layer skipped", padded({0, 0, 0, 1, 0x03, 1, 0, 0, 0, 1, 0x02, 1}), 6, 1, 0},
      {"3-byte start code", padded({0, 0, 1, 0x02, 1}), 0, 1, 0},
      // A CRA picture (21) with no parameter sets before it: x265 without repeated headers.
      {"CRA alone", padded({0, 0, 0, 1, 0x2A, 1}), 0, 21, 0},
      {"BLA and reserved IRAP types", padded({0, 0, 0, 1, 0x20, 1}), 0, 16, 0},
      // SEI (39, 40) only lead into a picture, also after parameter sets.
      {"SEI after VPS is no picture",
       padded({0, 0, 0, 1, 0x40, 1, 0, 0, 0, 1, 0x4E, 1, 0, 0, 0, 1, 0x50, 1, 0, 0, 1, 0x02, 1}), 18, 1, 2},
      {"reserved non-picture types skipped", padded({0, 0, 0, 1, 0x30, 1, 0, 0, 0, 1, 0x02, 1}), 6, 1, 0},
      {"too short", {0, 0, 0, 1, 2}, -1, 0, 0},
  };
  for (const auto& c : cases) {
    int count = 0, type = 0;
    int r = find_h265_nal(c.bytes.data(), int(c.bytes.size()), count, type);
    EXPECT_EQ(r, c.want) << c.name;
    if (r >= 0) {
      EXPECT_EQ(type, c.wantType) << c.name;
    }
    EXPECT_EQ(count, c.wantCount) << c.name;
  }
}

TEST(TsEsSearch, FrameTypesBySliceType) {
  // first_mb_in_slice 0 ("1") then slice_type as Exp-Golomb.
  const struct {
    const char* sliceBits;
    int want;
  } cases[] = {{"1", 3}, {"010", 3}, {"011", 3}, {"00100", 3}, {"00101", 3}, {"00110", 2},
               // An I picture that is no IDR (slice type 7) is a reference picture, not a key frame.
               {"00111", 3}, {"0001000", 2}, {"0001001", 2}, {"0001010", 2}, {"0001011", 0}};
  for (const auto& c : cases) {
    std::string bits = std::string("1") + c.sliceBits;
    std::vector<uint8_t> nal(4, 0);
    nal[0] = 0x41;
    for (size_t i = 0; i < bits.size(); ++i)
      if (bits[i] == '1') nal[1 + i / 8] |= uint8_t(0x80 >> (i % 8));
    EXPECT_EQ(getFrameTypeH264(1, nal.data(), int(nal.size())), c.want) << c.sliceBits;
  }
  EXPECT_EQ(getFrameTypeH264(5, nullptr, 0), 1);
  EXPECT_EQ(getFrameTypeH264(1, nullptr, 1), 0);  // no slice header bytes at all
  // IRAP pictures (16..23) are key frames; SEI and parameter sets are no pictures.
  const int h265[][2] = {{19, 1}, {20, 1}, {21, 1}, {16, 1}, {17, 1}, {18, 1}, {22, 1}, {23, 1}, {0, 3}, {2, 3},
                         {8, 3},  {1, 2},  {9, 2},  {14, 2}, {24, 0}, {32, 0}, {39, 0}, {40, 0}};
  for (auto& c : h265) EXPECT_EQ(getFrameTypeH265(c[0]), c[1]) << c[0];
}

// The picture search over a PES that arrives in pieces answers what one search over the
// whole ES answers, wherever the pieces are cut: inside a start code, between it and the
// NAL header, inside the slice header.
TEST(TsEsSearch, PicturesSearchedAcrossPackets) {
  const struct {
    const char* name;
    bool hevc;
    std::vector<uint8_t> es;
    int frameType, nalType, psCount;
  } cases[] = {
      {"x264 first frame: SPS, PPS, long SEI, IDR", false,
       {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67, 0x64, 0, 0x1E, 0, 0, 0, 1, 0x68, 0xEE, 0, 0, 1, 0x06, 5, 9, 9, 9, 9,
        9, 9, 9, 9, 9, 9, 9, 9, 0x80, 0, 0, 1, 0x65, 0x88, 0x84},
       1, 5, 3},
      {"P slice after SEI (nal-hrd)", false, {0, 0, 0, 1, 0x09, 0x30, 0, 0, 1, 0x06, 0, 7, 0x80, 0, 0, 1, 0x41, 0x9A, 0x20},
       2, 1, 1},
      {"B slice", false, {0, 0, 0, 1, 0x01, 0x9E, 0x40, 0x11}, 3, 1, 0},
      {"I slice that is no IDR", false, {0, 0, 0, 1, 0x41, 0x88, 0x80}, 2, 1, 0},
      {"forbidden bit", false, {0, 0, 1, 0x86, 0, 0, 1, 0x65, 0x88}, 0, 0, 0},
      {"no picture", false, {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x06, 5, 1, 0x80}, 0, 0, 1},
      {"CRA after VPS, SPS, PPS, SEI", true,
       {0, 0, 0, 1, 0x46, 1, 0x50, 0, 0, 0, 1, 0x40, 1, 0xC, 0, 0, 0, 1, 0x42, 1, 1, 0, 0, 0, 1, 0x44, 1, 0xC0, 0, 0,
        0, 1, 0x4E, 1, 5, 0x80, 0, 0, 0, 1, 0x2A, 1, 0xAF},
       1, 21, 4},
      {"TRAIL_N", true, {0, 0, 0, 1, 0x46, 1, 0x50, 0, 0, 0, 1, 0x00, 1, 0xD0}, 3, 0, 0},
      {"TRAIL_R of another layer, then base", true, {0, 0, 1, 0x03, 1, 0xD0, 0, 0, 1, 0x02, 1, 0xD0}, 2, 1, 0},
  };
  for (const auto& c : cases) {
    EsPictureScan whole;
    whole.start(c.hevc);
    whole.feed(c.es.data(), unsigned(c.es.size()));
    whole.finish();
    EXPECT_EQ(whole.frameType, c.frameType) << c.name;
    EXPECT_EQ(whole.nalType, c.nalType) << c.name;
    EXPECT_EQ(whole.psCount, c.psCount) << c.name;
    for (size_t a = 0; a <= c.es.size(); ++a) {
      for (size_t b = a; b <= c.es.size(); b += 3) {
        EsPictureScan cut;
        cut.start(c.hevc);
        bool done = cut.feed(c.es.data(), unsigned(a));
        if (!done) done = cut.feed(c.es.data() + a, unsigned(b - a));
        if (!done) done = cut.feed(c.es.data() + b, unsigned(c.es.size() - b));
        cut.finish();
        ASSERT_EQ(cut.frameType, c.frameType) << c.name << " cut at " << a << ", " << b;
        ASSERT_EQ(cut.nalType, c.nalType) << c.name << " cut at " << a << ", " << b;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------

TEST(TsParserTools, StreamsAndPacketSizeAgreeWithFfprobe) {
  const struct {
    const char* name;
    const TsFixture* fx;
    uint8_t streamType;
    bool audioTyped;  // ffmpeg's M2TS mode lists AAC as private data (0x06), not an audio type
  } cases[] = {{"h264 188", &h264_b(), 0x1B, true},
               {"h264 192", &h264_192(), 0x1B, false},
               {"h264 204", &h264_204(), 0x1B, true},
               {"h265 188", &h265(), 0x24, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    REQUIRE_FIXTURE(*c.fx);
    CTsParserTools t;
    t.append_data(c.fx->data.data(), unsigned(c.fx->data.size()));
    EXPECT_EQ(t.checkStreamType(), 0);
    EXPECT_EQ(t.packetSize, c.fx->ps);
    EXPECT_EQ(t.pmtPid, c.fx->pmtPid);
    EXPECT_EQ(t.videoPid, c.fx->videoPid);
    EXPECT_EQ(t.audioPid, c.audioTyped ? c.fx->audioPid : 0u);
    // Without a typed audio stream the head is read once, not on every call.
    const unsigned scanned = t.get_continuous_play_able_areas() ? t.scanPos : 0;
    EXPECT_GT(scanned, 2u * c.fx->ps);
    t.get_continuous_play_able_areas();
    EXPECT_EQ(t.scanPos, scanned);
    EXPECT_EQ(t.videoStreamType, c.streamType);
  }
}

// Each PES header's PTS and DTS are the ones ffprobe reports for the packet starting there.
TEST(TsParserTools, PesTimingAgreesWithFfprobe) {
  for (const TsFixture* fx : {&h264_b(), &h265()}) {
    REQUIRE_FIXTURE(*fx);
    std::map<int64_t, const ProbePacket*> firstAt;
    for (auto& p : fx->packets)
      if (p.pos >= 0) firstAt.emplace(p.pos, &p);
    size_t checked = 0;
    for (auto& [pos, p] : firstAt) {
      const uint8_t* pkt = fx->data.data() + pos;
      ASSERT_EQ(pkt[0], 0x47);
      ASSERT_TRUE(pkt[1] & 0x40) << "a PES starts at " << pos;
      unsigned afc = (pkt[3] >> 4) & 3;
      unsigned off = (afc & 2) ? 5u + pkt[4] : 4u;
      pes_header h;
      int len = parse_pes_header(pkt + off, 188 - off, h);
      ASSERT_GE(len, 9) << pos;
      EXPECT_EQ(int64_t(h.pts), p->pts) << pos;
      EXPECT_EQ(int64_t(h.dts), p->dts == -1 ? p->pts : p->dts) << pos;
      ++checked;
    }
    EXPECT_GT(checked, 100u);
  }
}

// The frame type read from each picture's slice header matches ffprobe's picture type.
TEST(TsParserTools, FrameTypesAgreeWithFfprobe) {
  const TsFixture& fx = h264_b();
  REQUIRE_FIXTURE(fx);
  std::map<char, int> want = {{'I', 1}, {'P', 2}, {'B', 3}};
  int seen[4] = {0, 0, 0, 0};
  for (const Frame& f : video_frames(fx)) {
    const uint8_t* pkt = fx.data.data() + f.pos;
    unsigned off = ((pkt[3] >> 4) & 2) ? 5u + pkt[4] : 4u;
    pes_header h;
    int hl = parse_pes_header(pkt + off, 188 - off, h);
    ASSERT_GT(hl, 0);
    const uint8_t* es = pkt + off + hl;
    int esLen = int(188 - off) - hl;
    int count = 0, type = 0;
    int r = find_h264_nal(es, esLen, count, type);
    if (r < 0) {
      // x264's first picture: parameter sets and a long SEI fill the first packet.
      EXPECT_TRUE(f.key) << f.pos;
      EXPECT_GT(count, 0) << f.pos;
      continue;
    }
    int t = getFrameTypeH264(type, es + r, esLen - r);
    EXPECT_EQ(t, want[f.type]) << "frame at " << f.pos << " is " << f.type;
    EXPECT_EQ(count > 0, f.key) << "parameter sets lead exactly the key frames, at " << f.pos;
    ++seen[t & 3];
  }
  EXPECT_GT(seen[1], 2);
  EXPECT_GT(seen[2], 10);
  EXPECT_GT(seen[3], 10);
}

TEST(TsParserTools, NextKeyFramesAreFfprobesKeyPackets) {
  const struct {
    const char* name;
    const TsFixture* fx;
  } cases[] = {{"h264 188", &h264_b()}, {"h264 192", &h264_192()}, {"h264 204", &h264_204()}, {"h265", &h265()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    REQUIRE_FIXTURE(*c.fx);
    const TsFixture& fx = *c.fx;
    std::vector<unsigned> want;
    for (auto& p : fx.packets)
      if (p.stream == fx.videoIndex && p.key && p.pos >= 4 * int64_t(fx.ps)) want.push_back(unsigned(p.pos));
    ASSERT_GE(want.size(), 3u);
    CTsParserTools t;
    t.append_data(fx.data.data(), unsigned(fx.data.size()));
    std::vector<unsigned> got;
    unsigned bad = 0;
    for (unsigned k; (k = t.get_next_key_frame(&bad)) != 0;) {
      got.push_back(k);
      EXPECT_EQ(t.playableEnd, k);
      EXPECT_EQ(t.scanPos, k + fx.ps);
      ASSERT_LT(got.size(), 1000u);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(t.keyPointCount, uint8_t(want.size()));
  }
}

// After every growth step the playable end is a packet start that never moves back, never
// cuts a video frame, holds at the first B frame after the newest key frame, and otherwise
// reaches at least that key frame.
// `typedB`: every picture ffprobe types B is a non-reference one (x264 without B pyramid);
// HEVC's referenced B pictures move the end on.
void check_growth(const TsFixture& fx, unsigned step, unsigned limit, unsigned* finalEnd, unsigned* finalKeys,
                  bool typedB = true) {
  const std::vector<Frame> frames = video_frames(fx);
  CTsParserTools t;
  unsigned prev = 0;
  const unsigned size = std::min<unsigned>(unsigned(fx.data.size()), limit);
  for (unsigned len = std::min(step, size);; len = std::min(len + step, size)) {
    t.append_data(fx.data.data(), len);
    const unsigned r = t.get_continuous_play_able_areas();
    int64_t lastKey = -1, firstB = -1;
    unsigned keys = 0, bs = 0;
    for (const Frame& f : frames) {
      if (f.pos < r) {
        ASSERT_LT(f.lastPacket, r) << "frame at " << f.pos << " cut at " << r << ", len " << len;
      }
      // A frame counts once the packet that holds its picture is analysed.
      if (f.settle + fx.ps >= len) continue;
      if (f.key) {
        lastKey = f.pos;
        firstB = -1;
        ++keys;
      } else if (f.type == 'B') {
        ++bs;
        if (firstB < 0 && lastKey >= 0) firstB = f.pos;
      }
    }
    ASSERT_EQ(r % fx.ps, 0u) << len;
    ASSERT_LE(r, len);
    ASSERT_GE(r, prev) << len;
    if (firstB >= 0 && typedB) {
      ASSERT_EQ(r, unsigned(firstB)) << "held at the first B frame, len " << len;
    } else if (lastKey >= 0) {
      ASSERT_GE(r, unsigned(lastKey)) << len;
    }
    // Every key frame counts, also one whose picture lies past its first packet.
    ASSERT_EQ(t.keyPointCount, keys) << len;
    if (typedB) {
      ASSERT_EQ(t.nonRefFrameCount, std::min(bs, 250u)) << len;
    }
    prev = r;
    if (len == size) break;
  }
  *finalEnd = prev;
  *finalKeys = t.keyPointCount;
}

TEST(TsParserTools, PlayableEndWhileTheSegmentGrows) {
  const struct {
    const char* name;
    const TsFixture* fx;
  } fixtures[] = {{"B frames, no PES length", &h264_b()},
                  {"B frames, PES length", &h264_b_len()},
                  {"no B frames, no PES length", &h264_nob()},
                  {"no B frames, PES length", &h264_nob_len()},
                  {"interleaved, no PES length", &h264_mixed()},
                  {"interleaved, PES length", &h264_mixed_len()},
                  {"204-byte packets", &h264_204()}};
  for (const auto& f : fixtures) {
    SCOPED_TRACE(f.name);
    REQUIRE_FIXTURE(*f.fx);
    unsigned ends[4], keys[4];
    const unsigned steps[] = {unsigned(f.fx->data.size()), 1400, 7 * 188, 1};
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(steps[i]);
      check_growth(*f.fx, steps[i], ~0u, &ends[i], &keys[i]);
      if (HasFatalFailure()) return;
      EXPECT_EQ(ends[i], ends[0]);
      EXPECT_EQ(keys[i], keys[0]);
    }
  }
}

TEST(TsParserTools, PlayableEndOfAnHevcStream) {
  const TsFixture& fx = h265();
  REQUIRE_FIXTURE(fx);
  unsigned ends[3], keys[3];
  const unsigned steps[] = {unsigned(fx.data.size()), 1400, 1};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(steps[i]);
    check_growth(fx, steps[i], ~0u, &ends[i], &keys[i], false);
    if (HasFatalFailure()) return;
    EXPECT_EQ(ends[i], ends[0]);
    EXPECT_EQ(keys[i], keys[0]);
  }
}

// A key frame right after where the last scan stopped is passed over; the next one is found.
TEST(TsParserTools, NextKeyFrameSkipsTheFirstTwoPackets) {
  const TsFixture& fx = h264_b();
  REQUIRE_FIXTURE(fx);
  std::vector<unsigned> keys;
  for (auto& p : fx.packets)
    if (p.stream == fx.videoIndex && p.key) keys.push_back(unsigned(p.pos));
  ASSERT_GE(keys.size(), 3u);
  for (unsigned back : {0u, 1u, 2u}) {
    CTsParserTools t;
    t.append_data(fx.data.data(), unsigned(fx.data.size()));
    ASSERT_EQ(t.headCheck(), 1);
    t.scanPos = keys[1] - back * 188;
    const unsigned want = back == 2 ? keys[1] : keys[2];
    EXPECT_EQ(t.get_next_key_frame(nullptr), want) << back << " packets before a key frame";
  }
}

TEST(TsParserTools, InterleavedFixturesMixPacketsInsideFrames) {
  for (const TsFixture* fx : {&h264_mixed(), &h264_mixed_len()}) {
    REQUIRE_FIXTURE(*fx);
    unsigned mixed = 0;
    for (const Frame& f : video_frames(*fx)) {
      for (int64_t q = f.pos; q < f.lastPacket; q += 188) {
        unsigned pid = ((fx->data[size_t(q) + 1] & 0x1Fu) << 8) | fx->data[size_t(q) + 2];
        if (pid != fx->videoPid) {
          ++mixed;
          break;
        }
      }
    }
    EXPECT_GE(mixed, 5u);
  }
}

TEST(TsParserTools, OnlyPacketsWithASuccessorAreAnalysed) {
  const TsFixture& fx = h264_b();
  REQUIRE_FIXTURE(fx);
  CTsParserTools t;
  t.append_data(fx.data.data(), 5 * 188 + 1);  // SDT, PAT, PMT, two packets and one byte
  t.get_continuous_play_able_areas();
  EXPECT_EQ(t.scanPos, 5u * 188);
  t.append_data(fx.data.data(), 6 * 188);  // the sixth packet complete, no successor yet
  t.get_continuous_play_able_areas();
  EXPECT_EQ(t.scanPos, 5u * 188);
  t.append_data(fx.data.data(), 6 * 188 + 1);
  t.get_continuous_play_able_areas();
  EXPECT_EQ(t.scanPos, 6u * 188);
}

TEST(TsParserTools, HeadWaitsForItsBytes) {
  const TsFixture& fx = h264_b();
  const TsFixture& fx192 = h264_192();
  REQUIRE_FIXTURE(fx);
  REQUIRE_FIXTURE(fx192);
  const struct {
    const char* name;
    const TsFixture* fx;
    unsigned len;
  } cases[] = {{"one byte", &fx, 1},
               {"one packet", &fx, 188},
               {"PAT incomplete", &fx, 375},
               {"PMT incomplete", &fx, 3 * 188 - 1},
               {"192: probe byte missing", &fx192, 196},
               {"192: PMT incomplete", &fx192, 2 * 192 + 4 + 188 - 1}};
  for (const auto& c : cases) {
    CTsParserTools t;
    t.append_data(c.fx->data.data(), c.len);
    EXPECT_EQ(t.headCheck(), 0) << c.name;
    EXPECT_EQ(t.failed, 0) << c.name;
    EXPECT_EQ(t.get_continuous_play_able_areas(), 0u) << c.name;
    t.append_data(c.fx->data.data(), unsigned(c.fx->data.size()));
    EXPECT_EQ(t.headCheck(), 1) << c.name;
    EXPECT_EQ(t.packetSize, c.fx->ps) << c.name;
  }
}

// Where the head check finds the PAT and the PMT, and what it refuses.
TEST(TsParserTools, HeadsAsPackagersWriteThem) {
  const TsFixture& fx = h264_b();
  REQUIRE_FIXTURE(fx);
  const std::vector<uint8_t>& sdtFirst = fx.data;
  ASSERT_EQ(((sdtFirst[1] & 0x1Fu) << 8) | sdtFirst[2], 0x11u) << "ffmpeg writes its SDT first";
  std::string mpeg2 = qztest::make_media(kMediaDir, "mpeg2.raw.ts", kSource + "-c:v mpeg2video" + kAac + "-f mpegts");
  std::string audio =
      qztest::make_media(kMediaDir, "audio.raw.ts", "-f lavfi -i sine=f=440:r=48000 -t 2" + kAac + "-f mpegts");
  ASSERT_FALSE(mpeg2.empty());
  ASSERT_FALSE(audio.empty());
  const std::vector<uint8_t> mpeg2Ts = qztest::read_file(mpeg2);
  const std::vector<uint8_t> audioTs = qztest::read_file(audio);
  const std::vector<uint8_t> sdt(sdtFirst.begin(), sdtFirst.begin() + 188);
  std::vector<uint8_t> nullPacket(188, 0xFF);
  nullPacket[0] = 0x47, nullPacket[1] = 0x1F, nullPacket[2] = 0xFF, nullPacket[3] = 0x10;
  auto repeated = [](const std::vector<uint8_t>& packet, int n, std::vector<uint8_t> rest) {
    std::vector<uint8_t> out;
    for (int i = 0; i < n; ++i) out.insert(out.end(), packet.begin(), packet.end());
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  };
  // Null packets between the PAT (packet 1) and the PMT (packet 2).
  auto pmtAfter = [&](int n) {
    std::vector<uint8_t> d(sdtFirst.begin(), sdtFirst.begin() + 2 * 188);
    for (int i = 0; i < n; ++i) d.insert(d.end(), nullPacket.begin(), nullPacket.end());
    d.insert(d.end(), sdtFirst.begin() + 2 * 188, sdtFirst.end());
    return d;
  };
  const std::vector<uint8_t> patSixteenth = repeated(sdt, 14, sdtFirst);  // 14 + the file's own SDT
  const std::vector<uint8_t> patSeventeenth = repeated(nullPacket, 15, sdtFirst);
  const std::vector<uint8_t> pmtLate = pmtAfter(5), pmtTooLate = pmtAfter(16);
  std::vector<uint8_t> noSync = fx.data;
  noSync[0] = 0x46;
  std::vector<uint8_t> noSize(fx.data.begin(), fx.data.begin() + 300);
  noSize[188] = noSize[192] = noSize[204] = 0;
  const std::vector<uint8_t> shortNoPat = repeated(nullPacket, 10, {});

  const struct {
    const char* name;
    const std::vector<uint8_t>* data;
    int type;
    uint8_t failed;
    int begin;         // parse_ts_begin with the packet size set
    unsigned scanPos;  // after the head: the packet after the PMT
  } cases[] = {
      {"ffmpeg's SDT before the PAT", &sdtFirst, 0, 0, 0, 3 * 188},
      {"the PAT as the 16th packet", &patSixteenth, 0, 0, 0, 17 * 188},
      {"no PAT in the first 16 packets", &patSeventeenth, 1, 1, -2, 0},
      {"other packets before the PMT", &pmtLate, 0, 0, 0, 8 * 188},
      {"no PMT within 16 packets of the PAT", &pmtTooLate, 1, 1, -3, 0},
      {"fewer than 16 packets, no PAT yet", &shortNoPat, 1, 0, 1, 0},
      {"MPEG-2 video", &mpeg2Ts, 1, 1, -5, 3 * 188},
      {"audio only", &audioTs, 1, 0, 0, 3 * 188},
      {"no sync byte", &noSync, -1, 0, -1, 0},
      {"no packet size", &noSize, 1, 1, -99, 0},
  };
  for (const auto& c : cases) {
    CTsParserTools t;
    t.append_data(c.data->data(), unsigned(c.data->size()));
    EXPECT_EQ(t.checkStreamType(), c.type) << c.name;
    EXPECT_EQ(t.failed, c.failed) << c.name;
    if (c.begin != -99) {
      CTsParserTools b;
      b.append_data(c.data->data(), unsigned(c.data->size()));
      b.packetSize = 188;
      EXPECT_EQ(b.parse_ts_begin(), c.begin) << c.name;
      if (c.scanPos) {
        EXPECT_EQ(b.scanPos, c.scanPos) << c.name;
      }
    }
  }
  CTsParserTools empty;
  EXPECT_EQ(empty.checkStreamType(), -2);
  // An audio-only stream plays up to its last analysed packet.
  CTsParserTools a;
  a.append_data(audioTs.data(), unsigned(audioTs.size()));
  EXPECT_EQ(a.get_continuous_play_able_areas(), unsigned(audioTs.size()) - 2 * 188);
}

TEST(TsParserTools, DamagedHeadersAreReadWithinThePacket) {
  const TsFixture& fx = h264_b();
  REQUIRE_FIXTURE(fx);
  // ffmpeg's order: SDT, PAT, PMT, then the first video packet.
  const unsigned pat = 188, pmt = 2 * 188, video = 3 * 188;
  ASSERT_EQ(((fx.data[pat + 1] & 0x1Fu) << 8) | fx.data[pat + 2], 0u);
  ASSERT_EQ(((fx.data[video + 1] & 0x1Fu) << 8) | fx.data[video + 2], fx.videoPid);
  using Damage = std::function<void(std::vector<uint8_t>&)>;
  const Damage patSectionLength = [&](std::vector<uint8_t>& d) { d[pat + 6] = 0xBF, d[pat + 7] = 0xFF; };
  const Damage pmtProgramInfo = [&](std::vector<uint8_t>& d) { d[pmt + 15] = 0xFF, d[pmt + 16] = 0xFF; };
  const Damage pmtEsInfo = [&](std::vector<uint8_t>& d) { d[pmt + 20] = 0xFF, d[pmt + 21] = 0xFF; };
  const Damage hugeAdaptation = [&](std::vector<uint8_t>& d) { d[video + 3] |= 0x30, d[video + 4] = 255; };
  const Damage hugePesHeader = [&](std::vector<uint8_t>& d) {
    unsigned off = ((d[video + 3] >> 4) & 2) ? 5u + d[video + 4] : 4u;
    d[video + off + 8] = 255;
  };
  const Damage noPayload = [&](std::vector<uint8_t>& d) { d[video + 3] &= 0xCF; };
  const struct {
    const char* name;
    const Damage* damage;
    int type;
    bool playable;
  } cases[] = {
      {"PAT section length 0xFFF", &patSectionLength, 0, true},
      {"PMT program info past the packet", &pmtProgramInfo, 1, false},
      {"PMT ES info past the packet", &pmtEsInfo, 0, true},
      {"adaptation field of 255 bytes", &hugeAdaptation, 0, false},
      {"PES header of 255 bytes", &hugePesHeader, 0, false},
      {"adaptation field control 0", &noPayload, 0, false},
  };
  for (const auto& c : cases) {
    // A copy of exactly the damaged bytes, so any read past them is caught.
    std::vector<uint8_t> d(fx.data.begin(), fx.data.begin() + 40 * 188);
    (*c.damage)(d);
    std::unique_ptr<uint8_t[]> exact(new uint8_t[d.size()]);
    std::memcpy(exact.get(), d.data(), d.size());
    CTsParserTools t;
    t.append_data(exact.get(), unsigned(d.size()));
    EXPECT_EQ(t.checkStreamType(), c.type) << c.name;
    EXPECT_EQ(t.get_continuous_play_able_areas() > 0, c.playable) << c.name;
    t.get_next_key_frame(nullptr);
  }
}

TEST(TsParserTools, NewBufferWithAnotherHeadStartsAfresh) {
  const TsFixture& a = h264_b();
  const TsFixture& b = h265();
  REQUIRE_FIXTURE(a);
  REQUIRE_FIXTURE(b);
  CTsParserTools t;
  // The previous buffer is freed before the next one is given, as the publisher does.
  std::unique_ptr<uint8_t[]> first(new uint8_t[a.data.size()]);
  std::memcpy(first.get(), a.data.data(), a.data.size());
  t.append_data(first.get(), 20 * 188);
  t.get_continuous_play_able_areas();
  const unsigned scanned = t.scanPos;
  EXPECT_GT(scanned, 2u * 188);

  std::unique_ptr<uint8_t[]> same(new uint8_t[a.data.size()]);
  std::memcpy(same.get(), a.data.data(), a.data.size());
  first.reset();
  t.append_data(same.get(), 30 * 188);
  EXPECT_EQ(t.scanPos, scanned) << "same head: the analysis goes on";
  t.get_continuous_play_able_areas();
  EXPECT_GT(t.scanPos, scanned);

  std::unique_ptr<uint8_t[]> other(new uint8_t[b.data.size()]);
  std::memcpy(other.get(), b.data.data(), b.data.size());
  same.reset();
  t.append_data(other.get(), unsigned(b.data.size()));
  EXPECT_EQ(t.scanPos, 0u) << "another head: reset";
  EXPECT_EQ(t.checkStreamType(), 0);
  EXPECT_EQ(t.videoStreamType, 0x24);
  EXPECT_EQ(t.videoPid, b.videoPid);
}

TEST(TsParserTools, PieceSyncCheck) {
  std::vector<uint8_t> file(188 * 20, 0);
  for (size_t p = 0; p < file.size(); p += 188) file[p] = 0x47;
  file[188 * 7] = 0;
  file[188 * 9] = 0;
  const struct {
    unsigned pieceIdx, pieceSize;
    unsigned bad, firstBad;
  } cases[] = {{0, 188 * 20, 2, 188 * 7}, {1, 1000, 2, 316}, {2, 1000, 0, 0}, {0, 188 * 7, 0, 0}};
  for (const auto& c : cases) {
    size_t from = size_t(c.pieceIdx) * c.pieceSize;
    size_t len = std::min<size_t>(c.pieceSize, file.size() - from);
    unsigned first = 0;
    CTsParserTools t;
    EXPECT_EQ(t.check_ts_fmt_piece(file.data() + from, unsigned(len), c.pieceIdx, c.pieceSize, first), c.bad)
        << c.pieceIdx << "/" << c.pieceSize;
    if (c.bad) {
      EXPECT_EQ(first, c.firstBad) << c.pieceIdx << "/" << c.pieceSize;
    }
  }
}

}  // namespace
