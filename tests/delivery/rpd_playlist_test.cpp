// RPD playlists: fixtures written by a generator from a model (plain, zlib and gzip), the
// worked examples of the format, live merges, readiness and failed-segment repair.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "delivery/index_lines.h"
#include "delivery/plain_rpd_playlist.h"
#include "delivery/rpd_playlist.h"
#include "runtime/alloc.h"
#include "runtime/p2p_utils.h"
#include "runtime/string_builder.h"
#include "runtime/zlib_utils.h"
#include "support/fixture_text.h"
#include "support/media_fixtures.h"
#include "tests/runtime/support/log_capture.h"

namespace {

using qztest::data_file;
using qztest::inflated;

// Null and empty text both print as "-", so a dump can't tell an absent attribute from an empty
// one.
const char* orDash(const char* s) { return s && *s ? s : "-"; }

// One "inf" line per entry, in list order. Key frames are joined with commas whatever separated
// them in the source, so KEYFRAME=1|2|3 prints as "1,2,3", and an entry without key frames prints
// "-" to keep the number of columns fixed.
void dump_infs(std::string& out, Qz_List<RPDInf>& infs) {
  char line[512];
  for (RPDInf* i = infs.front(); i; i = infs.next(i)) {
    std::string kf;
    for (RPDGopPos* g = i->keyFrames.front(); g; g = i->keyFrames.next(g))
      kf += (kf.empty() ? "" : ",") + std::to_string(g->value);
    std::snprintf(line, sizeof line, "inf %d %u %u %0.3f %llu %s\n", int(i->id), i->rangeStart, i->rangeLen,
                  i->duration, static_cast<unsigned long long>(i->startTime), kf.empty() ? "-" : kf.c_str());
    out += line;
  }
}

// The four columns after x come from the key the segment itself owns. A segment without one prints
// four dashes, even when an earlier key still applies to it, which is what lets the tests see
// where a key is attached.
void dump_segment(std::string& out, RPDSegment* s) {
  char line[1024];
  std::snprintf(line, sizeof line, "segment %u %s %d %s %s %s %s\n", s->tsIdx, orDash(s->uri), int(s->x),
                s->key ? orDash(s->key->method) : "-", s->key ? orDash(s->key->keyId) : "-",
                s->key ? orDash(s->key->iv) : "-", s->key ? orDash(s->key->wv) : "-");
  out += line;
  dump_infs(out, s->infs);
}

// The parsed model in the generator's ".expect" form.
std::string dump(RPDPlaylistBase& p) {
  std::string out;
  char line[1024];
  std::snprintf(line, sizeof line, "header %d %d %u %u %u %d\n", int(p.version), int(p.targetDuration), p.sequence,
                p.streamHash, p.timestamp, int(p.isVod));
  out += line;
  for (RPDTrack* t = p.tracks.front(); t; t = p.tracks.next(t)) {
    std::snprintf(line, sizeof line, "track %d %d %u %s %d %d %d %d %s %d %u\n", int(t->id), int(t->type),
                  t->bandwidth, orDash(t->codecs), int(t->width), int(t->height), int(t->frameRateNum),
                  int(t->frameRateDen), orDash(t->language), int(t->channels), t->sampleRate);
    out += line;
  }
  // The kind tag picks the downcast, so it has to match the object's real class; make() and the
  // tests pass the matching tag to each constructor. DRM playlists nest segments under their init,
  // while plain ones hold a single flat list.
  if (p.kind == RPDPlaylistBase::kKindDrm) {
    RPDPlaylist& d = static_cast<RPDPlaylist&>(p);
    for (RPDInit* i = d.inits.front(); i; i = d.inits.next(i)) {
      std::snprintf(line, sizeof line, "init %u %s\n", i->tsIdx, orDash(i->uri));
      out += line;
      dump_infs(out, i->infs);
      for (RPDSegment* s = i->segments.front(); s; s = i->segments.next(s)) dump_segment(out, s);
    }
  } else {
    PlainRPDPlaylist& pl = static_cast<PlainRPDPlaylist&>(p);
    for (RPDSegment* s = pl.segments.front(); s; s = pl.segments.next(s)) dump_segment(out, s);
  }
  return out;
}

// Pairs each class with its own kind tag. dump() casts on that tag alone, so the two must be kept
// together here.
std::unique_ptr<RPDPlaylistBase> make(bool plain) {
  if (plain) return std::unique_ptr<RPDPlaylistBase>(new PlainRPDPlaylist(RPDPlaylistBase::kKindPlain));
  return std::unique_ptr<RPDPlaylistBase>(new RPDPlaylist(RPDPlaylistBase::kKindDrm));
}

// Every fixture is read three times, from plain text, zlib and gzip, and all three must give the
// same dump. Blocks count inits as well as segments, so the DRM fixtures have more blocks than
// segments (15 against 12), while the plain one has 8 of both.
TEST(RpdPlaylist, GeneratedFixturesReadAsTheirModel) {
  const struct {
    const char* name;
    bool plain;
    uint32_t segments, blocks;
  } cases[] = {{"vod_drm.rpd", false, 12, 15}, {"live_drm.rpd", false, 6, 8}, {"plain.rpd", true, 8, 8}};
  for (const auto& c : cases) {
    const std::string expect = data_file(std::string(c.name) + ".expect");
    // An empty expectation stops the test here, so that a fixture that didn't load can't match an
    // equally empty result.
    ASSERT_FALSE(expect.empty()) << c.name;
    const std::string texts[] = {data_file(c.name), inflated(std::string(c.name) + ".zz"),
                                 inflated(std::string(c.name) + ".gz")};
    for (const std::string& text : texts) {
      ASSERT_FALSE(text.empty()) << c.name;
      auto p = make(c.plain);
      EXPECT_EQ(p->parse(text.c_str(), int(text.size())), 1) << c.name;
      EXPECT_EQ(dump(*p), expect) << c.name;
      EXPECT_EQ(p->getTotalSegmentNum(), c.segments) << c.name;
      EXPECT_EQ(p->getTotalBlockNum(), c.blocks) << c.name;
    }
  }
}

// The canonical lines written back read as the same playlist.
TEST(RpdPlaylist, CanonicalLinesReadBackTheSame) {
  for (const char* name : {"vod_drm.rpd", "live_drm.rpd"}) {
    std::string text = data_file(name);
    RPDPlaylist a(RPDPlaylistBase::kKindDrm);
    // A length of 0 makes parse read up to the terminating NUL, so this form is only for
    // NUL-terminated text.
    ASSERT_EQ(a.parse(text.c_str(), 0), 1);
    StringBuilder out;
    a.formatRPD(out);
    // Nothing is compared for this call; it only has to run on a fully populated playlist.
    a.displayRPD();
    // WV is kept decoded: compare with it written back as it was.
    std::string again = std::string(out.c_str());
    // A bare "+" in WV is read as a space, so the value must be percent-encoded again before the
    // second parse or the two dumps would differ. The pattern is exactly the 20 characters
    // replaced, and the replacement no longer contains it, so the loop ends.
    for (size_t at; (at = again.find("WV=AAAAW3Bzc2g+AAAA=")) != std::string::npos;)
      again.replace(at, 20, "WV=AAAAW3Bzc2g%2BAAAA%3D");
    RPDPlaylist b(RPDPlaylistBase::kKindDrm);
    ASSERT_EQ(b.parse(again.c_str(), 0), 1);
    EXPECT_EQ(dump(b), dump(a)) << name;
  }
  // The plain playlist makes the same round trip, with its written text parsed again exactly as it
  // came out.
  std::string text = data_file("plain.rpd");
  PlainRPDPlaylist a(RPDPlaylistBase::kKindPlain);
  ASSERT_EQ(a.parse(text.c_str(), 0), 1);
  StringBuilder out;
  a.formatRPD(out);
  PlainRPDPlaylist b(RPDPlaylistBase::kKindPlain);
  ASSERT_EQ(b.parse(out.c_str(), 0), 1);
  EXPECT_EQ(dump(b), dump(a));
}

// Two records in one TRACK-INF line, separated by ";". The merge tests depend on there being two
// of them: a refresh with another number of tracks counts as a different stream layout.
const char* kTracks =
    "TRACK-INF:ID=1,TYPE=video,CODECS=avc1,BANDWIDTH=1,RESOLUTION=2x3,FRAME-RATE=25/1;ID=2,TYPE=audio,CODECS=mp4a,"
    "BANDWIDTH=2,LANGUAGE=en,CHANNELS=2,SAMPLE-RATE=44100;\n";

// Which segments own a key, by the order of KEY, INIT and SEGMENT lines.
TEST(RpdPlaylist, KeyLinesApplyToTheNextSegmentAndEachInitsFirst) {
  // The two keys differ in KEYID, so the id found on a segment tells which KEY line reached it.
  const std::string key = "KEY:METHOD=AES-128,KEYID=k1,IV=0x01,WV=w\n";
  const std::string key2 = "KEY:METHOD=AES-128,KEYID=k2,IV=0x02,WV=w\n";
  // A key goes to the first segment after it and is then used up, so KEY INIT SEG SEG gives "k1"
  // and "". A new init brings the key in force back for its own first segment, so KEY INIT SEG
  // INIT SEG gives "k1" twice. When the key comes after the init, the next segment still takes it.
  const struct {
    const char* name;
    std::string body;
    std::vector<std::string> keys;  // key id per segment in order, "" for none
  } cases[] = {
      {"KEY INIT SEG", key + "INIT:URI=i_1\nSEGMENT:URI=s_2\n", {"k1"}},
      {"KEY INIT SEG INIT SEG", key + "INIT:URI=i_1\nSEGMENT:URI=s_2\nINIT:URI=i_3\nSEGMENT:URI=s_4\n", {"k1", "k1"}},
      {"KEY INIT SEG SEG", key + "INIT:URI=i_1\nSEGMENT:URI=s_2\nSEGMENT:URI=s_3\n", {"k1", ""}},
      {"INIT KEY SEG SEG KEY SEG",
       "INIT:URI=i_1\n" + key + "SEGMENT:URI=s_2\nSEGMENT:URI=s_3\n" + key2 + "SEGMENT:URI=s_4\n", {"k1", "", "k2"}},
      {"no key", "INIT:URI=i_1\nSEGMENT:URI=s_2\n", {""}},
  };
  for (const auto& c : cases) {
    RPDPlaylist p(RPDPlaylistBase::kKindDrm);
    std::string text = std::string("HEADER:VERSION=1,TS=1\n") + kTracks + c.body;
    ASSERT_EQ(p.parse(text.c_str(), 0), 1);
    std::vector<std::string> got;
    // Walks inits in order and the segments inside each, which gives the segments in text order.
    // No key and a key without an id both become "".
    for (RPDInit* i = p.inits.front(); i; i = p.inits.next(i))
      for (RPDSegment* s = i->segments.front(); s; s = i->segments.next(s))
        got.push_back(s->key && s->key->keyId ? s->key->keyId : "");
    EXPECT_EQ(got, c.keys) << c.name;
  }
}

TEST(RpdPlaylist, AttributeLists) {
  // Declared before the table runs, because the two log checks after the loop look for messages
  // produced by single rows in it.
  qztest::LogCapture log;
  // Some rows hold rules that are easy to miss. TYPE matches by prefix and in either case, so
  // "vodx" still gives isVod 1. Numbers may be hexadecimal: SH=0x10 is 16. RANGE is start and
  // length, not start and end. Values too large for a field stop at its maximum: ID=70000 becomes
  // 65535. A segment's index is the number after the last "_" in its URI, so a_b_9x.m4s is 9, and
  // a URI with no digits there gives 0.
  const struct {
    const char* name;
    std::string text;
    std::string expect;  // dump of the DRM reader's result
  } cases[] = {
      {"short last header attribute", "HEADER:VERSION=3,TARGETDURATION=4,SEQUENCE=9,TS=5", "header 3 4 9 0 5 0\n"},
      {"TYPE=VOD in capitals", "HEADER:TYPE=VOD,VERSION=1", "header 1 0 0 0 0 1\n"},
      {"TYPE=vod", "HEADER:VERSION=1,TYPE=vodx", "header 1 0 0 0 0 1\n"},
      {"TYPE=live", "HEADER:VERSION=1,TYPE=live,SH=0x10", "header 1 0 0 16 0 0\n"},
      {"a second header starts from zero", "HEADER:VERSION=1,TS=7\nHEADER:SEQUENCE=2", "header 0 0 2 0 0 0\n"},
      {"second TRACK-INF ignored", std::string(kTracks) + "TRACK-INF:ID=9,TYPE=video;\n",
       "header 0 0 0 0 0 0\ntrack 1 2 1 avc1 2 3 25 1 - 0 0\ntrack 2 1 2 mp4a 0 0 0 0 en 2 44100\n"},
      {"rate without denominator", "TRACK-INF:ID=3,FRAME-RATE=30,BANDWIDTH=7,TYPE=subtitles;",
       "header 0 0 0 0 0 0\ntrack 3 2 7 - 0 0 30 1 - 0 0\n"},
      // An unknown name's value is read as the next name: here it swallows the rest.
      {"unknown name", "TRACK-INF:ID=3,FOO=1,BANDWIDTH=7,CHANNELS=2;",
       "header 0 0 0 0 0 0\ntrack 3 0 0 - 0 0 0 0 - 0 0\n"},
      {"an unknown name's value becomes the next name", "TRACK-INF:ID=3,NOTE=BANDWIDTH=5;",
       "header 0 0 0 0 0 0\ntrack 3 0 5 - 0 0 0 0 - 0 0\n"},
      {"missing value ends the record", "TRACK-INF:ID=4,BANDWIDTH=,CHANNELS=2;ID=5;",
       "header 0 0 0 0 0 0\ntrack 4 0 0 - 0 0 0 0 - 0 0\ntrack 5 0 0 - 0 0 0 0 - 0 0\n"},
      {"empty records add nothing", "TRACK-INF:;;ID=6;\r\n;", "header 0 0 0 0 0 0\ntrack 6 0 0 - 0 0 0 0 - 0 0\n"},
      {"quoted text keeps its commas", "TRACK-INF:ID=7,CODECS=\"a,b\",CHANNELS=6;",
       "header 0 0 0 0 0 0\ntrack 7 0 0 \"a,b\" 0 0 0 0 - 6 0\n"},
      {"ranges, durations, key frames",
       "INIT:URI=x/init_12.mp4\r\nINIT-INF:ID=1,RANGE=1000-500;ID=2,RANGE=0x10-0x20\r\n"
       "SEGMENT:URI=x/seg_13.m4s,X=2\r\nSEGMENT-INF:ID=1,DURATION=2.5,RANGE=7-8,STARTTIME=18446744073709551615,"
       "KEYFRAME=1|2|3;ID=2,DURATION=1;\r\n",
       "header 0 0 0 0 0 0\ninit 12 x/init_12.mp4\ninf 1 1000 500 0.000 0 -\ninf 2 16 32 0.000 0 -\n"
       "segment 13 x/seg_13.m4s 2 - - - -\ninf 1 7 8 2.500 18446744073709551615 1,2,3\ninf 2 0 0 1.000 0 -\n"},
      {"values past the field saturate", "INIT:URI=i\nINIT-INF:ID=70000,RANGE=99999999999-5;",
       "header 0 0 0 0 0 0\ninit 0 i\ninf 65535 4294967295 5 0.000 0 -\n"},
      {"segment before any init is dropped", "SEGMENT:URI=a_1\nSEGMENT-INF:ID=1;\nINIT:URI=i_2\nSEGMENT:URI=b_3\n",
       "header 0 0 0 0 0 0\ninit 2 i_2\nsegment 3 b_3 0 - - - -\n"},
      {"segment info goes to the last segment read", "INIT:URI=i_1\nSEGMENT:URI=s_2\nINIT:URI=i_3\n"
       "SEGMENT-INF:ID=5,RANGE=1-2;",
       "header 0 0 0 0 0 0\ninit 1 i_1\nsegment 2 s_2 0 - - - -\ninf 5 1 2 0.000 0 -\ninit 3 i_3\n"},
      {"URI without '_' reads from its start", "INIT:URI=77.mp4\nSEGMENT:URI=a_b_9x.m4s",
       "header 0 0 0 0 0 0\ninit 77 77.mp4\nsegment 9 a_b_9x.m4s 0 - - - -\n"},
      {"percent-decoded WV", "INIT:URI=i\nKEY:METHOD=M,KEYID=K,IV=V,WV=a%2Bb%3D+c\nSEGMENT:URI=s",
       "header 0 0 0 0 0 0\ninit 0 i\nsegment 0 s 0 M K V a+b= c\n"},
  };
  // Each row gets a fresh playlist, since parsing adds to the object's state. The result is 1 even
  // for rows with dropped or cut-short records: parse reports that it had text to read, not that
  // all of it was well formed.
  for (const auto& c : cases) {
    RPDPlaylist p(RPDPlaylistBase::kKindDrm);
    EXPECT_EQ(p.parse(c.text.c_str(), 0), 1) << c.name;
    EXPECT_EQ(dump(p), c.expect) << c.name;
  }
  // The first message comes from the row whose segment precedes any init, the second from the row
  // with X=2, the only one in the table that sets X.
  EXPECT_TRUE(log.contains("rpd parse, segment appear in front of init"));
  EXPECT_TRUE(log.contains("parseSegment recv TAG X!"));
  RPDPlaylist empty(RPDPlaylistBase::kKindDrm);
  // Null and empty text are the inputs that return 0.
  EXPECT_EQ(empty.parse(nullptr, 0), 0);
  EXPECT_EQ(empty.parse("", 0), 0);
  EXPECT_EQ(empty.parse("<html>not found</html>", 0), 1);  // any other text reads, to nothing
  EXPECT_EQ(empty.getTotalSegmentNum(), 0u);
}

// Segments before the first init: one log line for the whole text, naming the first such line
// without its secrets, and no read of the text beyond the length given (no NUL ends it).
TEST(RpdPlaylist, SegmentsBeforeAnyInitAreLoggedOnce) {
  // The KEY line puts a key id and an IV right before the first misplaced segment, so the checks
  // below can show that neither reaches the log.
  std::string text = "HEADER:VERSION=3,SEQUENCE=1\nKEY:METHOD=SAMPLE-AES,KEYID=1234abcd1234abcd,IV=0badc0de0badc0de\n";
  // Every one of these 40000 lines is misplaced and carries its own token. Logging each one would
  // flood the log, so the test expects a single report per parse.
  for (int i = 0; i < 40000; ++i)
    text += "SEGMENT:URI=live/seg_" + std::to_string(i) + ".m4s?tkn=SECRETTOKEN" + std::to_string(i) + "\n";
  text += "INIT:URI=live/init_9.mp4\nSEGMENT:URI=live/seg_9.m4s\n";
  // An exact copy with no NUL after it: a read past the length is caught.
  std::unique_ptr<char[]> exact(new char[text.size()]);
  std::memcpy(exact.get(), text.data(), text.size());
  qztest::LogCapture log;
  RPDPlaylist p(RPDPlaylistBase::kKindDrm);
  // The limit lands inside the last line, so the reader must look at the byte there: still
  // inside the buffer.
  EXPECT_EQ(p.parse(exact.get(), int(text.size() - 1)), 1);
  // Leaving out one byte, the closing line feed, is enough to lose the last segment when a length
  // is given: the count is 0 here and 1 for the full length below.
  EXPECT_EQ(p.getTotalSegmentNum(), 0u) << "the last line crosses the limit";
  // The whole length: the text ends with a line feed, so nothing past it is read.
  RPDPlaylist whole(RPDPlaylistBase::kKindDrm);
  // Same buffer with its full length. The last line now ends inside the limit, so the one segment
  // that follows an init is counted.
  EXPECT_EQ(whole.parse(exact.get(), int(text.size())), 1);
  EXPECT_EQ(whole.getTotalSegmentNum(), 1u);
  int lines = 0;
  std::string logged;
  // Other messages are skipped by their text. "logged" ends up holding the report of the second
  // parse, and the content checks below look at that one.
  for (auto& l : log.lines()) {
    if (l.text.find("rpd parse, segment appear in front of init") == std::string::npos) continue;
    ++lines;
    logged = l.text;
  }
  EXPECT_EQ(lines, 2) << "one line per parse";
  EXPECT_NE(logged.find("line 2: SEGMENT:URI=live/seg_0.m4s?tkn=***"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("SECRETTOKEN"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("1234abcd"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("0badc0de"), std::string::npos) << logged;
  EXPECT_LT(logged.size(), 200u);

  // What a log line shows of other index lines.
  const struct {
    std::string line;
    const char* want;
  } excerpts[] = {
      {"KEY:METHOD=SAMPLE-AES,KEYID=00ff,IV=0badc0de,WV=AAAA", "line 4: KEY:METHOD=SAMPLE-AES,KEYID=***,IV=***,WV=***"},
      {"#EXT-X-KEY:METHOD=AES-128,URI=\"https://u:pw@k.example/k?token=abc&x=1\"",
       "line 4: #EXT-X-KEY:METHOD=AES-128,URI=\"https://***@k.example/k?token=***&x=1\""},
      {std::string(100, 'a') + "?tkn=" + std::string(100, 'b'), nullptr},
  };
  for (const auto& e : excerpts) {
    std::string got = IndexLines::excerpt(4, e.line.data(), e.line.data() + e.line.size());
    if (e.want) {
      EXPECT_EQ(got, e.want);
    } else {
      // The 201-odd characters are cut to the first 80 followed by "...", so the query with the
      // token is never reached.
      EXPECT_EQ(got, "line 4: " + std::string(80, 'a') + "...");
    }
  }
}

// Unlike the DRM reader, which ignores a second TRACK-INF line, the plain reader appends its
// tracks, giving ids 1, 2 and 9. INIT and KEY lines leave no trace, so segments print no key, and
// every track here gets type 3 whether it says video or audio.
TEST(RpdPlaylist, PlainTrackLinesAddUp) {
  PlainRPDPlaylist p(RPDPlaylistBase::kKindPlain);
  std::string text = std::string(kTracks) + "TRACK-INF:ID=9,TYPE=audio;\nINIT:URI=ignored_4\nKEY:METHOD=M\n"
                     "SEGMENT:URI=p_1.ts\nSEGMENT-INF:ID=1,DURATION=6;\nSEGMENT:URI=p_2.ts\n";
  ASSERT_EQ(p.parse(text.c_str(), 0), 1);
  EXPECT_EQ(dump(p),
            "header 0 0 0 0 0 0\ntrack 1 3 1 avc1 2 3 25 1 - 0 0\ntrack 2 3 2 mp4a 0 0 0 0 en 2 44100\n"
            "track 9 3 0 - 0 0 0 0 - 0 0\nsegment 1 p_1.ts 0 - - - -\ninf 1 0 0 6.000 0 -\n"
            "segment 2 p_2.ts 0 - - - -\n");
}

// Inits and segments share one numbering. After updateVodAllTsIdx the text's 50, 51, 52, 53, 60,
// 61, 62 become 0 to 6 in playing order, so the second init is 4 and its segments are 5 and 6.
// Lookups by index must use the new numbers from then on.
TEST(RpdPlaylist, VodNumbering) {
  RPDPlaylist p(RPDPlaylistBase::kKindDrm);
  ASSERT_EQ(p.parse("HEADER:TYPE=vod\nINIT:URI=i_50\nSEGMENT:URI=s_51\nSEGMENT:URI=s_52\nSEGMENT:URI=s_53\n"
                    "INIT:URI=i_60\nSEGMENT:URI=s_61\nSEGMENT:URI=s_62\n",
                    0),
            1);
  p.updateVodAllTsIdx();
  std::vector<uint32_t> ids;
  for (RPDInit* i = p.inits.front(); i; i = p.inits.next(i)) {
    ids.push_back(i->tsIdx);
    for (RPDSegment* s = i->segments.front(); s; s = i->segments.next(s)) ids.push_back(s->tsIdx);
  }
  EXPECT_EQ(ids, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(p.getTotalBlockNum(), 7u);
  EXPECT_EQ(p.getTotalSegmentNum(), 5u);
  EXPECT_STREQ(p.getInitUri(4), "i_60");
  EXPECT_STREQ(p.getSegmentUri(6), "s_62");
  // The text has no SEGMENT-INF lines, so a non-null result means that segment 5 was found under
  // init 4, not that it has any info records.
  EXPECT_NE(p.getSegmentInf(4, 5), nullptr);
  EXPECT_EQ(p.getSegmentInf(0, 5), nullptr);  // segment 5 is not under init 0
  // A live playlist keeps its indexes.
  RPDPlaylist live(RPDPlaylistBase::kKindDrm);
  // Here the indexes must stay as the URIs give them, since merges match a refresh against the
  // kept playlist by these numbers.
  ASSERT_EQ(live.parse("HEADER:TYPE=live\nINIT:URI=i_50\nSEGMENT:URI=s_51\n", 0), 1);
  live.updateVodAllTsIdx();
  EXPECT_EQ(live.inits.front()->tsIdx, 50u);
}

// ---------------------------------------------------------------------------------------------
// Live refreshes.

// A live RPD text: one init and the segments first..last, with a key on the first.
std::string live_text(uint32_t sh, uint32_t init, uint32_t first, uint32_t last, const char* keyId = "k1",
                      const char* tracks = kTracks) {
  // The sequence is the first segment's index and the timestamp is four times that, so first = 101
  // gives SEQUENCE=101 and TS=404. A larger "first" therefore looks like a later refresh.
  std::string t = "HEADER:VERSION=1,TARGETDURATION=4,SEQUENCE=" + std::to_string(first) + ",TS=" +
                  std::to_string(first * 4) + ",SH=" + std::to_string(sh) + "\n" + tracks;
  t += "INIT:URI=l/init_" + std::to_string(init) + ".mp4\nINIT-INF:ID=1,RANGE=0-10;\n";
  for (uint32_t i = first; i <= last; ++i) {
    // Only the first segment gets a KEY line, so after parsing only that one owns a key and the
    // rest have null. A null keyId leaves the line out altogether.
    if (i == first && keyId) t += std::string("KEY:METHOD=SAMPLE-AES,KEYID=") + keyId + ",IV=1\n";
    t += "SEGMENT:URI=l/seg_" + std::to_string(i) + ".m4s\nSEGMENT-INF:ID=1,DURATION=4,RANGE=0-100;\n";
  }
  return t;
}

// Uses EXPECT because a gtest ASSERT can only return from a void function. After a failed parse
// the caller still gets a playlist, never null.
std::unique_ptr<RPDPlaylist> parsed(const std::string& text) {
  std::unique_ptr<RPDPlaylist> p(new RPDPlaylist(RPDPlaylistBase::kKindDrm));
  EXPECT_EQ(p->parse(text.c_str(), 0), 1);
  return p;
}

// Flattens all inits into one list, so a test sees the order across init boundaries as well as
// within them.
std::vector<uint32_t> segment_ids(RPDPlaylist& p) {
  std::vector<uint32_t> ids;
  for (RPDInit* i = p.inits.front(); i; i = p.inits.next(i))
    for (RPDSegment* s = i->segments.front(); s; s = i->segments.next(s)) ids.push_back(s->tsIdx);
  return ids;
}

// Both ends are included: range(101, 104) gives 101, 102, 103, 104. It is empty when a is greater
// than b.
std::vector<uint32_t> range(uint32_t a, uint32_t b) {
  std::vector<uint32_t> v;
  for (uint32_t i = a; i <= b; ++i) v.push_back(i);
  return v;
}

// Each refresh shows four segments and overlaps the kept list by all but one, so a merge must add
// just the new one. The list grows from 101-103 to 101-106, and from 107 on each addition pushes
// out the oldest: at 107 it holds 102-107.
TEST(RpdMerge, RefreshesKeepTheNewestSixSegments) {
  auto kept = parsed(live_text(7, 100, 101, 103));
  for (uint32_t last = 104; last <= 115; ++last) {
    auto src = parsed(live_text(7, 100, last - 3, last));
    unsigned char changed = 0;
    kept->merge(src.get(), changed, 0);
    // "changed" stays 0 although segments come and go; an ordinary refresh doesn't count as a
    // change.
    EXPECT_EQ(changed, 0);
    // Six segments ending at "last" start at last - 5. Before 106 there are fewer than six, so the
    // list still starts at 101.
    std::vector<uint32_t> want = range(last >= 106 ? last - 5 : 101, last);
    EXPECT_EQ(segment_ids(*kept), want) << last;
    // 107 is the first refresh that drops a segment. From there the playlist's sequence has to
    // move with its head, to 102 at 107.
    if (last >= 107) {
      EXPECT_EQ(kept->sequence, want.front()) << last;
    }
    // The first segment carries the key in force even after its keyed predecessors left.
    RPDSegment* first = kept->inits.front()->segments.front();
    ASSERT_NE(first->key, nullptr) << last;
    EXPECT_STREQ(first->key->keyId, "k1");
    // The key line is not repeated for segments under the same key.
    int keys = 0;
    for (RPDSegment* s = first; s; s = kept->inits.front()->segments.next(s)) keys += s->key != nullptr;
    EXPECT_EQ(keys, 1) << last;
  }
  // Every refresh names init 100 again, and it must be matched to the kept one, not added once per
  // merge.
  EXPECT_EQ(kept->inits.count, 1);
}

// The refresh brings an init the kept playlist doesn't have. Index 103 is that init's own, which
// is why the segment list goes from 102 to 104.
TEST(RpdMerge, NewInitsAndKeysAreTakenOver) {
  auto kept = parsed(live_text(7, 100, 101, 102));
  auto src = parsed(live_text(7, 103, 104, 105, "k2"));
  unsigned char changed = 0;
  kept->merge(src.get(), changed, 0);
  EXPECT_EQ(segment_ids(*kept), (std::vector<uint32_t>{101, 102, 104, 105}));
  ASSERT_EQ(kept->inits.count, 2);
  RPDSegment* s = kept->inits.back()->segments.front();
  ASSERT_NE(s->key, nullptr);
  EXPECT_STREQ(s->key->keyId, "k2");
  // The init and its segments now belong to the kept playlist, so the source is no longer usable
  // as a full playlist after a merge.
  EXPECT_EQ(src->inits.count, 0) << "the new init moved over whole";
  // A refresh whose key differs from the kept one keeps its own key line.
  auto src2 = parsed(live_text(7, 103, 104, 106, "k3"));
  kept->merge(src2.get(), changed, 0);
  RPDSegment* last = kept->inits.back()->segments.back();
  EXPECT_EQ(last->tsIdx, 106u);
  EXPECT_EQ(last->key, nullptr) << "only the refresh's first segment had a key line";
}

// Three ways to make merge throw away the kept content instead of extending it. A new stream id
// leaves "changed" at 0, while another track count or the force flag sets it to 1, so callers
// can't use "changed" alone to detect a replacement. Forcing logs the same message as a track
// mismatch.
TEST(RpdMerge, ReplacementByStreamTracksOrForce) {
  const char* oneTrack = "TRACK-INF:ID=1,TYPE=video,CODECS=avc1;\n";
  const struct {
    const char* name;
    uint32_t sh;
    const char* tracks;
    unsigned char force;
    unsigned char changed;
    const char* log;
  } cases[] = {
      {"new stream id", 8, kTracks, 0, 0, "rpd merge, stream id change"},
      {"other track count", 7, oneTrack, 0, 1, "rpd merge, track is not same"},
      {"forced", 7, kTracks, 1, 1, "rpd merge, track is not same"},
  };
  for (const auto& c : cases) {
    qztest::LogCapture log;
    auto kept = parsed(live_text(7, 100, 101, 104));
    // The cache is built by hand with the runtime allocator and placement new, then handed to the
    // playlist. Nothing in the test frees it. masterText only needs to be non-null, so that the
    // check below can see it cleared.
    kept->m3u8 = static_cast<DrmM3u8Cache*>(QZ_ZALLOC(sizeof(DrmM3u8Cache)));
    new (kept->m3u8) DrmM3u8Cache();
    kept->m3u8->masterText = static_cast<char*>(QZ_ZALLOC(8));
    auto src = parsed(live_text(c.sh, 300, 301, 302, "k9", c.tracks));
    unsigned char changed = 0;
    kept->merge(src.get(), changed, c.force);
    EXPECT_EQ(changed, c.changed) << c.name;
    EXPECT_EQ(segment_ids(*kept), (std::vector<uint32_t>{301, 302})) << c.name;
    EXPECT_EQ(kept->streamHash, c.sh) << c.name;
    EXPECT_EQ(kept->sequence, 301u) << c.name;
    // Holds when the tracks were moved: the kept playlist has 2 and the source 0. A copy would
    // leave 2 in the source and compare 2 with 4. Comparing c.tracks with oneTrack as pointers
    // works because the table stores that same pointer.
    EXPECT_EQ(kept->tracks.count, src->tracks.count + (c.tracks == oneTrack ? 1 : 2)) << c.name;
    // The cached text described the old playlist, so a replacement has to drop it.
    EXPECT_EQ(kept->m3u8->masterText, nullptr) << c.name;
    EXPECT_TRUE(log.contains(c.log)) << c.name;
    EXPECT_TRUE(log.contains("rpd merge, clear local rpd, use new rpd")) << c.name;
  }
}

// Three sources that must leave the kept playlist alone: null, one with only a header, and a plain
// one. The header-only source has stream id 9, which would otherwise trigger a replacement, and
// the plain one does have a segment, so it is refused for its kind.
TEST(RpdMerge, RefusedSources) {
  qztest::LogCapture log;
  auto kept = parsed(live_text(7, 100, 101, 102));
  unsigned char changed = 0;
  kept->merge(nullptr, changed, 0);
  auto empty = parsed("HEADER:SH=9\n");
  kept->merge(empty.get(), changed, 0);
  PlainRPDPlaylist plain(RPDPlaylistBase::kKindPlain);
  plain.parse("SEGMENT:URI=p_1\n", 0);
  kept->merge(&plain, changed, 0);
  EXPECT_EQ(segment_ids(*kept), (std::vector<uint32_t>{101, 102}));
  EXPECT_EQ(kept->streamHash, 7u);
  int refused = 0;
  for (auto& l : log.lines()) refused += l.text.find("rpd merge, src playlist is not correct") != std::string::npos;
  // One message per refused merge.
  EXPECT_EQ(refused, 3);
}

// A removed index is remembered in failedTsIdx, so a refresh that still lists it can't bring it
// back. The gap is marked as a discontinuity on the segment that follows it, or kept pending until
// such a segment arrives.
TEST(RpdMerge, AFailedSegmentIsNotTakenBack) {
  // The failed segment in the middle: the next one is marked.
  auto kept = parsed(live_text(7, 100, 101, 104));
  kept->removeFailedSegment(102);
  EXPECT_EQ(segment_ids(*kept), (std::vector<uint32_t>{101, 103, 104}));
  EXPECT_EQ(kept->failedTsIdx, 102u);
  // Segment 103 was already there to take the mark, so nothing stays pending and 105, added later
  // by the merge, is unmarked.
  EXPECT_EQ(kept->getSegment(103)->discontinuity, 1);
  EXPECT_EQ(kept->pendingDiscontinuity, 0);
  unsigned char changed = 0;
  auto src = parsed(live_text(7, 100, 101, 105));
  kept->merge(src.get(), changed, 0);
  EXPECT_EQ(segment_ids(*kept), (std::vector<uint32_t>{101, 103, 104, 105}));
  EXPECT_EQ(kept->getSegment(105)->discontinuity, 0);

  // The failed segment last: the next segment a merge adds is marked.
  auto k2 = parsed(live_text(7, 100, 101, 104));
  k2->removeFailedSegment(104);
  // With 104 gone there is no later segment to mark, so the playlist holds the mark itself.
  EXPECT_EQ(k2->pendingDiscontinuity, 1);
  auto s2 = parsed(live_text(7, 100, 102, 106));
  k2->merge(s2.get(), changed, 0);
  // Of the source's 102 to 106, the first two are already kept and 104 is the failed one. That
  // leaves 105 as the first addition, which takes the pending mark and clears it, and 106 stays
  // unmarked.
  EXPECT_EQ(segment_ids(*k2), (std::vector<uint32_t>{101, 102, 103, 105, 106}));
  EXPECT_EQ(k2->getSegment(105)->discontinuity, 1);
  EXPECT_EQ(k2->getSegment(106)->discontinuity, 0);
  EXPECT_EQ(k2->pendingDiscontinuity, 0);

  // The first segment fails: its key moves to the next one, and the head sequence follows.
  auto k3 = parsed(live_text(7, 100, 101, 103));
  k3->sequence = 101;
  // Segments 102 and 103 own no key of their own, so deleting 101 together with its key would
  // leave them without one.
  k3->removeFailedSegment(101);
  RPDSegment* first = k3->inits.front()->segments.front();
  EXPECT_EQ(first->tsIdx, 102u);
  ASSERT_NE(first->key, nullptr);
  EXPECT_STREQ(first->key->keyId, "k1");
  EXPECT_EQ(k3->sequence, 102u);
  // The last segment of an init fails: the init goes with it.
  auto k4 = parsed(live_text(7, 100, 101, 101));
  k4->removeFailedSegment(101);
  // An init left without segments is removed too, so the lists never keep an empty one after a
  // failure.
  EXPECT_EQ(k4->inits.count, 0);
}

// In a live playlist the first segment whose block becomes ready sets the new start, and
// everything before it is removed. Init readiness and first-key-frame readiness only set their own
// flags.
TEST(RpdReadiness, FirstReadySegmentTrimsALivePlaylist) {
  qztest::LogCapture log;
  auto p = parsed(live_text(7, 100, 101, 105));
  p->setInitBlockReady(100);
  EXPECT_EQ(p->inits.front()->ready, 1);
  // Must not trim: had it done so, the list would start at 104, and 103 would be missing from the
  // check below.
  p->setSegmentFirstKeyFrameReady(104);
  EXPECT_EQ(p->getSegment(104)->firstKeyFrameReady, 1);
  EXPECT_EQ(p->getSegment(104)->blockReady, 0);
  p->setSegmentBlockReady(103);
  // This flag records that the one-time trim has happened. It is why making 105 ready later
  // removes neither 103 nor 104, though 104's block was never marked ready.
  EXPECT_EQ(p->firstReadySeen, 1);
  EXPECT_EQ(segment_ids(*p), (std::vector<uint32_t>{103, 104, 105}));
  ASSERT_NE(p->getSegment(103)->key, nullptr) << "the removed first segment's key moves on";
  EXPECT_STREQ(p->getSegment(103)->key->keyId, "k1");
  EXPECT_TRUE(log.contains("rpd first ready segment:103"));
  EXPECT_TRUE(log.contains("remove not ready segment:101 before first ready segment:103"));
  EXPECT_TRUE(log.contains("remove not ready segment:102 before first ready segment:103"));
  // Only the first readiness trims.
  p->setSegmentBlockReady(105);
  EXPECT_EQ(segment_ids(*p), (std::vector<uint32_t>{103, 104, 105}));

  // Replaces the generated header by cutting the text after its first line feed and putting a VOD
  // header in front. The segments are the same as in the live case, so only the playlist type
  // explains the different result.
  auto vod = parsed("HEADER:TYPE=vod\n" + live_text(7, 100, 101, 103).substr(live_text(7, 100, 101, 103).find('\n') + 1));
  vod->isVod = 1;
  vod->setSegmentBlockReady(103);
  EXPECT_EQ(segment_ids(*vod), (std::vector<uint32_t>{101, 102, 103})) << "a VOD playlist is never trimmed";
}

}  // namespace
