// The player playlist and manifest writers: the worked examples as tables, the numbering
// of $Number$ names after a gap or a second init, growth past any fixed size, and a table
// of hostile RPD texts that must not add a line, a tag, an attribute or an element.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "delivery/plain_rpd_playlist.h"
#include "delivery/rpd_mpd_writer.h"
#include "delivery/rpd_playlist.h"
#include "delivery/rpd_ts_utils.h"
#include "runtime/alloc.h"
#include "tests/delivery/support/media_fixtures.h"
#include "tests/runtime/support/temp_dir.h"

namespace {

// Drives the writers end to end: an index text goes through parse, generateM3u8 or generateDrmMpd
// turns the parsed lists into playlist or manifest text held by the playlist object, and the tests
// compare that text. Most tests build their input with rpd_text and read results through
// master_of, media_of and mpd_of, which look at the newest generation, so a generate call has to
// come before the read. The block numbers at the end of the URIs tie input to output, since file
// names and startNumber values are checked against them. The last two tests leave the writers and
// check byte-level helpers: the Widevine box, URI splitting and the partition of a block into
// audio and video.
const char* kVideo = "ID=1,TYPE=video,CODECS=avc1.64001e,BANDWIDTH=1500000,RESOLUTION=640x360,FRAME-RATE=25/1;";
const char* kAudio = "ID=2,TYPE=audio,CODECS=mp4a.40.2,BANDWIDTH=128000,LANGUAGE=eng,CHANNELS=2,SAMPLE-RATE=48000;";

// A DRM RPD text: the header, the tracks, then per init its segments numbered from `first`.
std::string rpd_text(bool vod, const std::string& tracks, const std::vector<int>& segsPerInit, uint32_t first,
                     const std::string& key = "") {
  // The number `first` goes to the first init, so the first segment, and with it SEQUENCE, is one
  // higher: first = 10 gives init_10, seg_11 and SEQUENCE=11.
  std::string t = std::string("HEADER:VERSION=6,TARGETDURATION=2,SEQUENCE=") + std::to_string(first + 1) + ",TS=1" +
                  (vod ? ",TYPE=vod" : "") + "\n";
  t += "TRACK-INF:" + tracks + "\n";
  // One counter numbers inits and segments alike. Segment counts {2, 1} from 10 give init_10,
  // seg_11, seg_12, init_13, seg_14, and the expected texts below depend on that order.
  uint32_t n = first;
  uint64_t time = 0;
  for (int segs : segsPerInit) {
    // RANGE is offset and length, not first and last byte: the audio part 100-50 starts at byte
    // 100, right after the video part, and is 50 bytes long.
    t += "INIT:URI=init_" + std::to_string(n++) + ".mp4\nINIT-INF:ID=1,RANGE=0-100;ID=2,RANGE=100-50;\n";
    // The key line comes after its init and before the segments, once per init, so a second init
    // repeats it.
    if (!key.empty()) t += key + "\n";
    // Start times are 90 kHz ticks, 180000 for two seconds, and run on across inits. With {3, 2}
    // the second init's segments start at 540000 and 720000.
    for (int s = 0; s < segs; ++s, time += 180000) {
      t += "SEGMENT:URI=seg_" + std::to_string(n++) + ".m4s\n";
      t += "SEGMENT-INF:ID=1,DURATION=2.000,RANGE=0-1000,STARTTIME=" + std::to_string(time) +
           ";ID=2,DURATION=2.000,RANGE=1000-200,STARTTIME=" + std::to_string(time) + ";\n";
    }
  }
  return t;
}

// Gives an empty string when no master playlist has been generated, so a comparison fails instead
// of reading through null. The copy uses the stored length, so bytes beyond masterLen are not
// compared.
std::string master_of(RPDPlaylist& p) {
  return p.m3u8 != nullptr && p.m3u8->masterText != nullptr ? std::string(p.m3u8->masterText, p.m3u8->masterLen)
                                                            : std::string();
}

std::string media_of(RPDPlaylist& p, uint16_t track) {
  if (p.m3u8 == nullptr || p.m3u8->groups.empty()) return "";
  // groups.back() is the newest generation, so a test that generates twice reads the second
  // result. A track without a playlist falls through to the empty string.
  for (DrmMediaM3u8* m = p.m3u8->groups.back()->medias.front(); m; m = p.m3u8->groups.back()->medias.next(m))
    if (m->trackId == track) return std::string(m->text, m->len);
  return "";
}

std::string mpd_of(RPDPlaylist& p) {
  // Takes the newest manifest node, so text from an earlier generateDrmMpd call is not seen after
  // a second one.
  return p.mpd != nullptr && !p.mpd->nodes.empty() ? std::string(p.mpd->nodes.back()->text, p.mpd->nodes.back()->len)
                                                   : std::string();
}

// Splits on CRLF only and drops empty lines, so callers may read line[0] without a length check.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t p = 0;
  // When the text ends in CRLF, p lands exactly on size(): find fails, e equals p, nothing is
  // added, and p = e + 2 ends the loop.
  while (p <= text.size()) {
    size_t e = text.find("\r\n", p);
    if (e == std::string::npos) e = text.size();
    if (e > p) out.push_back(text.substr(p, e - p));
    p = e + 2;
  }
  return out;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Advances by one character, so overlapping matches count: "aa" is found twice in "aaa". A count
  // of one for a long run therefore also proves that the run is not longer than expected.
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Checks well-formedness only, not the DASH schema. xmllint must be installed, because a non-zero
// exit status for any reason reads as a malformed document.
bool xml_well_formed(const std::string& text) {
  qztest::TempDir dir;
  qztest::write_file(dir.file("x.mpd"), text);
  int status = 0;
  qztest::run_command("xmllint --noout '" + dir.file("x.mpd") + "' 2>&1", &status);
  return status == 0;
}

TEST(RpdWriters, MasterPlaylist) {
  RPDPlaylist p(1);
  ASSERT_EQ(p.parse(rpd_text(false, std::string(kVideo) + kAudio, {2}, 10).c_str(), 0), 1);
  p.generateM3u8(1, nullptr);
  // The audio codec stands before the video codec, the rate 25/1 is printed as 25.00, and the last
  // line has no CRLF.
  EXPECT_EQ(master_of(p),
            "#EXTM3U\r\n#EXT-X-INDEPENDENT-SEGMENTS\r\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=1500000,RESOLUTION=640x360,FRAME-RATE=25.00,CODECS=\"mp4a.40.2,avc1.64001e\","
            "AUDIO=\"audioGroup\"\r\n"
            "1_video.m3u8\r\n"
            "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audioGroup\",URI=\"2_audio.m3u8\",NAME=\"2_audio.m3u8\",BANDWIDTH="
            "128000,CHANNELS=2");
  // Two audio tracks of one codec list it once.
  RPDPlaylist two(1);
  two.parse(rpd_text(false, std::string(kVideo) + kAudio + "ID=3,TYPE=audio,CODECS=mp4a.40.2,BANDWIDTH=64000;", {1}, 10)
                .c_str(),
            0);
  two.generateM3u8(1, nullptr);
  // The match covers the opening quote to the closing one, so a list that named mp4a.40.2 twice
  // would not be found.
  EXPECT_EQ(count(master_of(two), "CODECS=\"mp4a.40.2,avc1.64001e\""), 1u) << master_of(two);
  EXPECT_EQ(count(master_of(two), "#EXT-X-MEDIA:"), 2u);
}

TEST(RpdWriters, MediaPlaylists) {
  const std::string key =
      "KEY:METHOD=AES-128,KEYID=0123456789abcdef0123456789abcdef,IV=00112233445566778899aabbccddeeff";
  RPDPlaylist p(1);
  p.parse(rpd_text(false, std::string(kVideo) + kAudio, {2, 1}, 10, key).c_str(), 0);
  char name[] = "https://key.example/k";  // 21 characters: the first 14 stay
  p.generateM3u8(1, name);
  const std::string video = media_of(p, 1);
  // File names gain the track id and a kind, 1 for an init and 2 for a segment: init_10.mp4
  // becomes 1_1_init_10.mp4 for track 1. METHOD=NONE precedes each map, so the init is not covered
  // by the previous key, and the real key follows it. The discontinuity appears only at the second
  // init, after its key.
  EXPECT_EQ(video,
            "#EXTM3U\r\n#EXT-X-VERSION:6\r\n#EXT-X-TARGETDURATION:2\r\n#EXT-X-MEDIA-SEQUENCE:11\r\n"
            "#EXT-X-KEY:METHOD=NONE\r\n#EXT-X-MAP:URI=\"1_1_init_10.mp4\"\r\n"
            "#EXT-X-KEY:METHOD=AES-128,URI=\"https://"
            "key.ex0123456789abcdef0123456789abcdef\",IV=0x00112233445566778899aabbccddeeff\r\n"
            "#EXTINF:2.000\r\n1_2_seg_11.m4s\r\n#EXTINF:2.000\r\n1_2_seg_12.m4s\r\n"
            "#EXT-X-KEY:METHOD=NONE\r\n#EXT-X-MAP:URI=\"1_1_init_13.mp4\"\r\n"
            "#EXT-X-KEY:METHOD=AES-128,URI=\"https://"
            "key.ex0123456789abcdef0123456789abcdef\",IV=0x00112233445566778899aabbccddeeff\r\n"
            "#EXT-X-DISCONTINUITY\r\n#EXTINF:2.000\r\n1_2_seg_14.m4s\r\n");
  EXPECT_NE(media_of(p, 2).find("2_2_seg_14.m4s"), std::string::npos);
  // A name shorter than seven characters is replaced whole by the key id.
  char shortName[] = "k";
  p.generateM3u8(1, shortName);
  EXPECT_NE(media_of(p, 1).find("URI=\"0123456789abcdef0123456789abcdef\""), std::string::npos);
  // Five generations at most.
  for (int i = 0; i < 6; ++i) p.generateM3u8(1, nullptr);
  // Eight calls have been made on this object by now, two with a name and six without, yet five
  // groups remain.
  EXPECT_EQ(p.m3u8->groups.count, 5);
  // A segment with no record for a track keeps its key line but has no EXTINF.
  RPDPlaylist gap(1);
  std::string t = rpd_text(false, std::string(kVideo) + kAudio, {1}, 10, key);
  // Continues the numbering after init_10 and seg_11, with a record for track 1 only, so seg_12
  // must show up in the video playlist and not in the audio one.
  t += "SEGMENT:URI=seg_12.m4s\nSEGMENT-INF:ID=1,DURATION=2.000,RANGE=0-10,STARTTIME=999;\n";
  gap.parse(t.c_str(), 0);
  gap.generateM3u8(1, nullptr);
  EXPECT_NE(media_of(gap, 1).find("seg_12.m4s"), std::string::npos);
  EXPECT_EQ(media_of(gap, 2).find("seg_12.m4s"), std::string::npos);
  // A VOD playlist ends.
  RPDPlaylist vod(1);
  vod.parse(rpd_text(true, std::string(kVideo) + kAudio, {2}, 0).c_str(), 0);
  vod.generateM3u8(2, nullptr);
  const std::string v = media_of(vod, 2);
  // The tag is 14 characters and CRLF two, hence 16. If the text were shorter than that, substr
  // would throw.
  EXPECT_EQ(v.substr(v.size() - 16), "#EXT-X-ENDLIST\r\n");
}

TEST(RpdWriters, PlainPlaylistListsEverySegmentOnce) {
  PlainRPDPlaylist p(2);
  p.parse(
      "HEADER:VERSION=3,TARGETDURATION=4,SEQUENCE=0,TS=1,TYPE=vod\n"
      "TRACK-INF:ID=1,TYPE=video;ID=2,TYPE=audio;\n"
      "SEGMENT:URI=a_0.ts\nSEGMENT-INF:ID=1,DURATION=4.000,RANGE=0-10;ID=2,DURATION=3.900,RANGE=10-5;\n"
      "SEGMENT:URI=a_1.ts,X=1\nSEGMENT-INF:ID=1,DURATION=2.500,RANGE=0-10;\n",
      0);
  p.generateM3u8(0, nullptr);
  // The plain writer gives one text with the URIs unchanged. The first segment takes track 1's
  // 4.000, not track 2's 3.900, the segment with X=1 is preceded by a discontinuity, and the end
  // tag has no CRLF.
  EXPECT_EQ(std::string(p.hlsText, p.hlsLen),
            "#EXTM3U\r\n#EXT-X-VERSION:3\r\n#EXT-X-TARGETDURATION:4\r\n#EXT-X-MEDIA-SEQUENCE:0\r\n"
            "#EXTINF:4.000\r\na_0.ts\r\n#EXT-X-DISCONTINUITY\r\n#EXTINF:2.500\r\na_1.ts\r\n#EXT-X-ENDLIST");
}

TEST(RpdWriters, VodManifestNumbersBlocks) {
  RPDPlaylist p(1);
  p.parse(rpd_text(true, std::string(kVideo) + kAudio, {3, 3}, 0).c_str(), 0);
  p.generateDrmMpd(1, nullptr);
  const std::string m = mpd_of(p);
  EXPECT_TRUE(xml_well_formed(m)) << m;
  EXPECT_NE(m.find("type=\"static\""), std::string::npos);
  EXPECT_EQ(count(m, "<Period "), 2u);
  // Three segments of two seconds make the period's 6.0 seconds.
  EXPECT_NE(m.find("<Period id=\"0\" duration=\"PT6.0S\">"), std::string::npos) << m;
  EXPECT_NE(m.find("initialization=\"1_1_init_0.mp4\" media = \"1_2_seg_$Number$.mp4\" startNumber = \"1\""),
            std::string::npos);
  // The second init took number 4, so its segments are 5 to 7 and numbering restarts at 5.
  // Counting on from the third segment would give 4, which names the init.
  EXPECT_NE(m.find("initialization=\"2_1_init_4.mp4\" media = \"2_2_seg_$Number$.mp4\" startNumber = \"5\""),
            std::string::npos);
  // Six segments for each of two tracks.
  EXPECT_EQ(count(m, "<S t="), 12u);
  EXPECT_EQ(m.substr(m.size() - 6), "</MPD>");
  EXPECT_TRUE(p.mpd->nodes.back()->hasInit);
}

// $Number$ is read back as the block id: after a gap or in a second init every name
// still points at its own segment.
TEST(RpdWriters, LiveManifestNumbersNameTheirOwnSegments) {
  RPDPlaylist p(1);
  p.parse(rpd_text(false, std::string(kVideo) + kAudio, {3, 2}, 100).c_str(), 0);  // segs 101-103, 105-106
  // Has to come before generating, since the manifest is built from the segments still in the
  // list. Without 102, a period running from 101 would name its second segment 102, so 103 needs a
  // period of its own.
  p.removeFailedSegment(102);
  p.generateDrmMpd(1, nullptr);
  const std::string m = mpd_of(p);
  EXPECT_TRUE(xml_well_formed(m)) << m;
  EXPECT_NE(m.find("type=\"dynamic\""), std::string::npos);
  // Periods: [101], [103], [105, 106].
  EXPECT_EQ(count(m, "<Period "), 3u) << m;
  // Twice, because the video and the audio template both carry the start number.
  EXPECT_EQ(count(m, "startNumber = \"101\""), 2u);
  EXPECT_EQ(count(m, "startNumber = \"103\""), 2u);
  EXPECT_EQ(count(m, "startNumber = \"105\""), 2u);
  EXPECT_NE(m.find("<Period id=\"0\" start=\"PT0.0S\">"), std::string::npos);
  // Segment 103 starts at 2 * 180000 = 360000 ticks, and 360000 / 90000 is 4 seconds. The same
  // 360000 is the period's presentation time offset, which maps its media time to the period
  // start.
  EXPECT_NE(m.find("<Period id=\"1\" start=\"PT4.000S\">"), std::string::npos) << m;
  EXPECT_NE(m.find("presentationTimeOffset=\"360000\""), std::string::npos);
  EXPECT_NE(m.find("initialization=\"1_1_init_104.mp4\""), std::string::npos);
  EXPECT_EQ(m.find("UTCTiming"), std::string::npos) << "no time server set";
  qz_set_mpd_time_server("https://time.example/?a=1&b=\"2\"");
  // The time server is read while the manifest is written, so a new one must be generated before
  // the setting shows.
  p.generateDrmMpd(1, nullptr);
  EXPECT_NE(mpd_of(p).find("value=\"https://time.example/?a=1&amp;b=&quot;2&quot;\""), std::string::npos);
  EXPECT_TRUE(xml_well_formed(mpd_of(p)));
  // The setting belongs to the process, not to the playlist, so it is cleared to keep it out of
  // later tests.
  qz_set_mpd_time_server(nullptr);
}

// Segment durations in 90 kHz ticks; one the field cannot hold saturates.
TEST(RpdWriters, ManifestDurationsInTicks) {
  // The limit is that of 32 bits. 47721 * 90000 = 4294890000 still fits, while 47722 * 90000 =
  // 4294980000 is over 4294967295. Wrapping would turn that second value into 12704 ticks, about
  // 0.14 seconds.
  const struct {
    const char* duration;
    const char* ticks;
  } cases[] = {{"2.000", "180000"}, {"0.5", "45000"}, {"0", "0"},
               {"47721", "4294890000"}, {"47722", "4294967295"}, {"23456790.5", "4294967295"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.duration);
    RPDPlaylist p(1);
    p.parse((std::string("HEADER:VERSION=6,TARGETDURATION=2,SEQUENCE=1,TS=1,TYPE=vod\nTRACK-INF:") + kVideo +
             "\nINIT:URI=init_0.mp4\nINIT-INF:ID=1,RANGE=0-100;\nSEGMENT:URI=seg_1.m4s\nSEGMENT-INF:ID=1,DURATION=" +
             c.duration + ",RANGE=0-1000,STARTTIME=0;\n")
                .c_str(),
            0);
    p.generateDrmMpd(1, nullptr);
    const std::string m = mpd_of(p);
    EXPECT_NE(m.find(std::string("<S t=\"0\" d=\"") + c.ticks + "\"/>"), std::string::npos) << m;
  }
}

TEST(RpdWriters, LongTextsGrow) {
  // These lengths exceed what a small fixed buffer would hold, and forty segments with a
  // 2000-character URI and a 900-character WV value push one media playlist past 100000
  // characters.
  std::string codecs(3000, 'c');
  std::string uri(2000, 'u');
  RPDPlaylist p(1);
  std::string t = "HEADER:VERSION=6,TARGETDURATION=2,SEQUENCE=1,TS=1\nTRACK-INF:ID=1,TYPE=video,CODECS=" + codecs +
                  ",RESOLUTION=1x1;ID=2,TYPE=audio,CODECS=" + codecs + ";\nINIT:URI=i_0.mp4\n";
  for (int i = 1; i <= 40; ++i)
    t += "KEY:METHOD=SAMPLE-AES,KEYID=00ff,IV=00ff,WV=" + std::string(900, 'A') + "\nSEGMENT:URI=" + uri + "_" +
         std::to_string(i) + "\nSEGMENT-INF:ID=1,DURATION=2.0,RANGE=0-1;ID=2,DURATION=2.0,RANGE=1-1;\n";
  p.parse(t.c_str(), 0);
  p.generateM3u8(2, nullptr);
  p.generateDrmMpd(2, nullptr);
  // The codec text must run unbroken to its closing quote with the next attribute right behind it,
  // so a cut at the end would show.
  EXPECT_NE(master_of(p).find(codecs + "\",AUDIO"), std::string::npos);
  EXPECT_EQ(count(media_of(p, 1), "#EXTINF"), 40u);
  // Since count finds overlapping matches, forty hits mean forty runs of exactly 900. A run of 901
  // would count twice.
  EXPECT_EQ(count(media_of(p, 1), std::string(900, 'A')), 40u);
  // Forty segments for each of two tracks.
  EXPECT_EQ(count(mpd_of(p), "<S t="), 80u);
}

TEST(RpdWriters, HostileIndexTextInjectsNothing) {
  // Each row puts markup, quotes, separators or percent-encoded text into one kind of field and
  // keeps the others ordinary, so a failure points at the writer of that field. `what` labels the
  // trace.
  struct Row {
    const char* what;
    std::string tracks, initUri, segUri, key;
  } rows[] = {
      {"codecs quote",
       "ID=1,TYPE=video,CODECS=\"avc1\"\",BANDWIDTH=1;ID=2,TYPE=audio,CODECS=mp4a\"<BaseURL>x</BaseURL>;", "init_1.mp4",
       "seg_2.m4s", ""},
      {"codecs markup", "ID=1,TYPE=video,CODECS=a'><Period x='1;ID=2,TYPE=audio,CODECS=m&amp;<e/>;", "init_1.mp4",
       "seg_2.m4s", ""},
      {"init uri quote", std::string(kVideo) + kAudio, "i\",URI=\"http://evil/x\"_1.mp4", "seg_2.m4s", ""},
      {"init uri markup", std::string(kVideo) + kAudio, "i\"/><BaseURL>http://evil/</BaseURL><x a=\"_1.$Time$mp4",
       "seg_2.m4s", ""},
      {"segment uri tag", std::string(kVideo) + kAudio, "init_1.mp4", "#EXT-X-KEY:METHOD=AES-128,URI=\"http://evil\"",
       ""},
      {"key id quote", std::string(kVideo) + kAudio, "init_1.mp4", "seg_2.m4s",
       "KEY:METHOD=AES-128,KEYID=00\",URI=\"http://evil,IV=00"},
      {"iv attribute", std::string(kVideo) + kAudio, "init_1.mp4", "seg_2.m4s",
       "KEY:METHOD=AES-128,KEYID=00,IV=00%2CURI=http://evil"},
      {"wv quote", std::string(kVideo) + kAudio, "init_1.mp4", "seg_2.m4s",
       "KEY:METHOD=SAMPLE-AES,KEYID=00,IV=00,WV=AA%22%2CURI%3D%22http://evil"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The TYPE=vod field selects the static manifest and its absence the dynamic one, so both
    // forms are tried with the same row.
    for (int vod = 0; vod < 2; ++vod) {
      std::string t = std::string("HEADER:VERSION=6,TARGETDURATION=2,SEQUENCE=2,TS=1") + (vod ? ",TYPE=vod" : "") +
                      "\nTRACK-INF:" + r.tracks + "\nINIT:URI=" + r.initUri +
                      "\nINIT-INF:ID=1,RANGE=0-10;ID=2,RANGE=10-10;\n" + (r.key.empty() ? "" : r.key + "\n") +
                      "SEGMENT:URI=" + r.segUri +
                      "\nSEGMENT-INF:ID=1,DURATION=2.0,RANGE=0-5;ID=2,DURATION=2.0,RANGE=5-5;\n";
      RPDPlaylist p(1);
      p.parse(t.c_str(), 0);
      // SAMPLE-AES rows use mode 2, the one with which LongTextsGrow finds the WV value in the
      // playlist, so that value is really written and checked.
      p.generateM3u8(r.key.find("SAMPLE") != std::string::npos ? 2 : 1, nullptr);
      p.generateDrmMpd(1, nullptr);
      const std::string m = mpd_of(p);
      EXPECT_TRUE(xml_well_formed(m)) << m;
      EXPECT_EQ(m.find("<BaseURL"), std::string::npos) << m;
      // The input has one init and one segment, so a second period could only come from the row's
      // text.
      EXPECT_EQ(count(m, "<Period "), 1u) << m;
      // Compared with the parsed track count instead of a fixed two, because the row's text also
      // decides what the parser makes of the track list.
      EXPECT_EQ(count(m, "<SegmentTemplate "), static_cast<size_t>(p.tracks.count)) << m;
      std::string unescaped = m;
      // In a DASH template "$$" stands for a literal dollar sign. Removing the pairs turns
      // "$$Time$$" into "Time", so a "$Time$" that remains would be expanded by a player. The
      // search resumes at d because the erase moves the following text there.
      for (size_t d = unescaped.find("$$"); d != std::string::npos; d = unescaped.find("$$", d)) unescaped.erase(d, 2);
      EXPECT_EQ(unescaped.find("$Time$"), std::string::npos) << m;
      std::vector<std::string> texts = {master_of(p), media_of(p, 1), media_of(p, 2)};
      for (const std::string& h : texts) {
        for (const std::string& line : lines_of(h)) {
          // A URI line is a URI whatever it holds; tags carry no index text that adds anything.
          if (line[0] != '#') continue;
          EXPECT_EQ(line.find("evil"), std::string::npos) << line;
          static const char* tags[] = {"#EXTM3U",
                                       "#EXT-X-INDEPENDENT-SEGMENTS",
                                       "#EXT-X-MEDIA:",
                                       "#EXT-X-STREAM-INF:",
                                       "#EXT-X-VERSION:",
                                       "#EXT-X-TARGETDURATION:",
                                       "#EXT-X-MEDIA-SEQUENCE:",
                                       "#EXT-X-KEY:",
                                       "#EXT-X-MAP:",
                                       "#EXTINF:",
                                       "#EXT-X-DISCONTINUITY",
                                       "#EXT-X-ENDLIST"};
          bool known = false;
          // rfind with position 0 can match only at the start of the line, which makes it a prefix
          // test.
          for (const char* tag : tags) known = known || line.rfind(tag, 0) == 0;
          EXPECT_TRUE(known) << line;
          // Every quote opened in a line is closed, and a key line names one URI.
          EXPECT_EQ(count(line, "\"") % 2, 0u) << line;
          EXPECT_LE(count(line, "URI="), 1u) << line;
        }
      }
    }
  }
}

TEST(RpdWriters, WidevinePssh) {
  unsigned char kid[16];
  // Sixteen different values, 0xA0 to 0xAF, so a shifted or reordered copy of the key id does not
  // compare equal.
  for (int i = 0; i < 16; ++i) kid[i] = static_cast<unsigned char>(0xA0 + i);
  unsigned char* box = nullptr;
  unsigned len = 0;
  ASSERT_EQ(RPDPlaylistBase::generateIrdetoWidevinePssh(kid, &box, &len), 1);
  // Fatal on purpose: the comparisons below read 34 + 16 + 6 = 56 bytes, and a shorter box would
  // be read past its end.
  ASSERT_EQ(len, 56u);
  const unsigned char head[] = {0,    0,    0,    0x38, 'p',  's',  's',  'h',  0,    0,    0,    0,
                                0xed, 0xef, 0x8b, 0xa9, 0x79, 0xd6, 0x4a, 0xce, 0xa3, 0xc8, 0x27, 0xdc,
                                0xd5, 0x1d, 0x21, 0xed, 0,    0,    0,    0x18, 0x12, 0x10};
  EXPECT_EQ(std::memcmp(box, head, sizeof(head)), 0);
  EXPECT_EQ(std::memcmp(box + 34, kid, 16), 0);
  const unsigned char tail[] = {0x48, 0xF3, 0xC6, 0x89, 0x9B, 0x06};
  EXPECT_EQ(std::memcmp(box + 50, tail, 6), 0);
  // The box is allocated by the call and owned by the caller, who releases it with free_ex.
  free_ex(box);
  char prefix[8];
  // Eight bytes hold seven characters and the terminator, so the part before the last dot,
  // "abc.defgh", is cut to "abc.def". The result is the length written, without the terminator.
  EXPECT_EQ(RPDPlaylistBase::getUriPrefix("abc.defgh.mp4", 13, prefix, sizeof(prefix)), 7u);
  EXPECT_STREQ(prefix, "abc.def");
  // The suffix starts after the last dot, not the first. A name without a dot comes back whole.
  EXPECT_STREQ(RPDPlaylistBase::getUriSuffix("a.b.m4s", 7), "m4s");
  EXPECT_STREQ(RPDPlaylistBase::getUriSuffix("noext", 5), "noext");
}

}  // namespace

namespace {

TEST(RpdTsUtils, PartitionStaysInsideItsBuffers) {
  RPDPlaylist p(1);
  // Record ids are positions in the track list: 0 the video, 1 the audio.
  p.parse(
      "HEADER:VERSION=6,TARGETDURATION=2,SEQUENCE=1,TS=1\nTRACK-INF:ID=1,TYPE=video;ID=2,TYPE=audio;\n"
      "INIT:URI=i_5.m4s\nINIT-INF:ID=0,RANGE=0-4;ID=1,RANGE=4-2;\n"
      "SEGMENT:URI=s_6.m4s\nSEGMENT-INF:ID=0,RANGE=0-3;ID=1,RANGE=3-3;\n"
      "SEGMENT:URI=s_7.m4s\nSEGMENT-INF:ID=0,RANGE=0-3;ID=2,RANGE=3-3;\n",
      0);
  const uint8_t block[6] = {1, 2, 3, 4, 5, 6};
  uint8_t audio[8], video[8];
  uint32_t a = 0, v = 0;
  // Kind 1 selects the init numbered 5. Its ranges 0-4 and 4-2 send four bytes to video and two to
  // audio, so the first audio byte is block[4], which is 5.
  ASSERT_EQ(RPDTsUtils::partition(&p, 1, 5, 0, block, 6, audio, 8, a, video, 8, v), 1);
  EXPECT_EQ(v, 4u);
  EXPECT_EQ(a, 2u);
  EXPECT_EQ(audio[0], 5);
  // Cleared so that sizes left by the previous call cannot satisfy the next check.
  a = v = 0;
  // Kind 2 selects segment 6 under init 5, whose two ranges of three bytes use up the six-byte
  // block.
  EXPECT_EQ(RPDTsUtils::partition(&p, 2, 5, 6, block, 6, audio, 8, a, video, 8, v), 1);
  EXPECT_EQ(a + v, 6u);
  // Each row departs from a working call in one respect, so a refusal can be traced to one check.
  // With blockLen 5 the audio range ends at 4 + 2 = 6, and with cap 3 the four video bytes do not
  // fit.
  struct Row {
    uint8_t kind;
    uint32_t init, seg, blockLen, cap;
  } refused[] = {
      {3, 5, 6, 6, 8},  // another kind
      {1, 9, 0, 6, 8},  // no such init
      {2, 5, 9, 6, 8},  // no such segment
      {2, 5, 7, 6, 8},  // position 2 is past the track list
      {1, 5, 0, 5, 8},  // a range past the block
      {1, 5, 0, 6, 3},  // past an output's capacity
  };
  for (const Row& r : refused) {
    a = v = 0;
    EXPECT_EQ(RPDTsUtils::partition(&p, r.kind, r.init, r.seg, block, r.blockLen, audio, r.cap, a, video, r.cap, v), 0)
        << int(r.kind) << " " << r.init << " " << r.seg;
  }
}

}  // namespace
