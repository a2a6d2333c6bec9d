// The HLS media playlist reader: the worked examples, real ffmpeg playlists checked against
// the text and ffprobe, date-times in their zones, and hostile values.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "delivery/playlist.h"
#include "support/media_fixtures.h"
#include "tests/runtime/support/log_capture.h"

namespace {

// Checks the HLS media playlist reader against hand-written texts, then against playlists that
// ffmpeg writes into this folder of the build tree. Parsed elements are flattened into plain
// values, so a whole segment list can be compared at once. For ffmpeg output the expected values
// come from separate readings: a small text scanner, ffprobe for durations and GNU date for times.
// Log captures pin which tags the reader reports as unknown. The generated folders are kept and
// reused by later runs, so ffmpeg runs when a playlist is missing or still lacks its appended
// part.
const std::string kMediaDir = std::string(QZ_BINARY_DIR) + "/test-media";

// A plain copy of one parsed element. Durations are in tenths of a second, truncated: 4.5 becomes
// 45 and 9.99 becomes 99.
struct Seg {
  std::string uri;
  uint32_t duration;
  uint32_t tsIdx;
  bool operator==(const Seg& o) const { return uri == o.uri && duration == o.duration && tsIdx == o.tsIdx; }
};
// gtest finds this by argument-dependent lookup and prints readable segments when a comparison
// fails; it has to stay in the namespace of Seg.
std::ostream& operator<<(std::ostream& os, const Seg& s) {
  return os << "{" << s.uri << ", " << s.duration << ", " << s.tsIdx << "}";
}

// Walks the linked list from front through next and copies the values, so the result stays valid
// after the playlist is gone.
std::vector<Seg> segments(Playlist& p) {
  std::vector<Seg> out;
  for (Element* e = p.elements.front(); e; e = p.elements.next(e)) {
    EXPECT_EQ(e->owner, &p);
    out.push_back({e->uri, e->duration, e->tsIdx});
  }
  // The list keeps its count apart from its links; comparing the two catches an element that was
  // counted but not linked, or the reverse.
  EXPECT_EQ(size_t(p.elements.count), out.size());
  return out;
}

// Marks a summary field that no line has set. It differs from 0, which is what a target duration
// tag without a value gives.
constexpr uint32_t U = Summary::kUnset;

// One text with its expected result. The target is in tenths of a second like the segment
// durations, and the expectations apply to refused texts too.
struct HlsCase {
  const char* name;
  std::string text;
  unsigned len;  // 0: whole text
  bool ok;
  uint32_t target, sequence;
  std::vector<Seg> segs;
};

// The target of 10 reads as 100 tenths. The segment index 1234 comes from the file name and does
// not follow from the media sequence 7.
const std::string kFiveLines =
    "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:7\n#EXTINF:10.000,\nseg_1234.ts\n";

std::vector<HlsCase> worked_examples() {
  // The base for the length limits. Cutting three bytes leaves "seg_1235." and no second element,
  // while dropping just the line feed keeps it.
  const std::string two = kFiveLines + "#EXTINF:4,\nseg_1235.ts\n";
  // A URI that yields no index, or index 0, is dropped together with the #EXTINF before it, so
  // chan_9.ts after chan_0.ts has duration 0 and not 50. A repeated target duration or media
  // sequence ends the reading, but what was listed before it stays and parse still returns true.
  return {
      {"five lines", kFiveLines, 0, true, 100, 7, {{"seg_1234.ts", 100, 1234}}},
      {"index from the fourth #EXTINF field", "#EXTM3U\n#EXTINF:4.5,title,77,x\nseg.mp4\n", 0, true, U, U,
       {{"seg.mp4", 45, 77}}},
      {"quoted comma stays in its field", "#EXTM3U\n#EXTINF:3,\"a,b\",12,x\nseg.mp4\n", 0, true, U, U,
       {{"seg.mp4", 30, 12}}},
      {"three fields: index from the URI", "#EXTM3U\n#EXTINF:4.5,title,77\nchan_105230.ts\n", 0, true, U, U,
       {{"chan_105230.ts", 45, 105230}}},
      {"index 0 drops the element and its #EXTINF", "#EXTM3U\n#EXTINF:5,\nchan_0.ts\nchan_9.ts\n", 0, true, U, U,
       {{"chan_9.ts", 0, 9}}},
      {"no \"ts\" in the name", "#EXTM3U\n#EXTINF:5,\nvideo_12.mp4\n#EXTINF:6,\nx_3.ts\n", 0, true, U, U,
       {{"x_3.ts", 60, 3}}},
      {"last \"ts\", then the last '_' before it", "#EXTM3U\nhttp://h/ts_9/live_55.ts?tsx=1\n", 0, true, U, U,
       {{"http://h/ts_9/live_55.ts?tsx=1", 0, 55}}},
      {"first #EXT line is the header, even #EXTINF", "#EXTINF:9,\nchan_5.ts\n", 0, true, U, U,
       {{"chan_5.ts", 0, 5}}},
      {"URI before any #EXT line", "# a comment\nchan_5.ts\n#EXTM3U\n", 0, false, U, U, {}},
      {"9.99 truncates to 99", "#EXTM3U\n#EXTINF:9.99,\na_1.ts\n", 0, true, U, U, {{"a_1.ts", 99, 1}}},
      {"hexadecimal media sequence", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:0x10\n", 0, true, U, 16, {}},
      {"len stops before the next line", two, unsigned(kFiveLines.size()), true, 100, 7,
       {{"seg_1234.ts", 100, 1234}}},
      {"len cutting a URI line drops it", two, unsigned(two.size() - 3), true, 100, 7,
       {{"seg_1234.ts", 100, 1234}}},
      {"len at the end of a last line without LF", two.substr(0, two.size() - 1), unsigned(two.size() - 1), true,
       100, 7, {{"seg_1234.ts", 100, 1234}, {"seg_1235.ts", 40, 1235}}},
      {"second media sequence ends the reading",
       "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:7\n#EXTINF:2,\na_1.ts\n#EXT-X-MEDIA-SEQUENCE:8\n#EXTINF:2,\na_2.ts\n", 0,
       true, U, 7, {{"a_1.ts", 20, 1}}},
      {"second target duration ends the reading",
       "#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXTINF:2,\na_1.ts\n#EXT-X-TARGETDURATION:8\na_2.ts\n", 0, true, 60, U,
       {{"a_1.ts", 20, 1}}},
      {"#EXTINF without URI stays unlisted", "#EXTM3U\n#EXTINF:2,\na_1.ts\n#EXTINF:3,\n", 0, true, U, U,
       {{"a_1.ts", 20, 1}}},
      {"skipped tags",
       "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-KEY:METHOD=NONE\n#EXT-X-MAP:URI=\"i.mp4\"\n#EXT-X-DISCONTINUITY\n"
       "#EXT-X-DISCONTINUITY-SEQUENCE:2\n#EXTINF:1,\na_4.ts\n#EXT-X-ENDLIST\n",
       0, true, U, U, {{"a_4.ts", 10, 4}}},
      {"empty text", "", 0, true, U, U, {}},
      {"huge values saturate", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:99999999999\n#EXTINF:99999999999,\na_1.ts\n", 0,
       true, U, 0xFFFFFFFFu, {{"a_1.ts", 0xFFFFFFFFu, 1}}},
      {"tag without a colon has an empty value", "#EXTM3U\n#EXT-X-TARGETDURATION\n#EXTINF\na_2.ts\n", 0, true, 0, U,
       {{"a_2.ts", 0, 2}}},
      // RFC 8216 section 8 examples: the header reads, no name carries a "_N" index.
      {"RFC 8216 8.1",
       "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-VERSION:3\n#EXTINF:9.009,\nhttp://media.example.com/first.ts\n"
       "#EXTINF:9.009,\nhttp://media.example.com/second.ts\n#EXTINF:3.003,\nhttp://media.example.com/third.ts\n"
       "#EXT-X-ENDLIST\n",
       0, true, 100, U, {}},
      {"RFC 8216 8.2",
       "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:8\n#EXT-X-MEDIA-SEQUENCE:2680\n\n#EXTINF:7.975,\n"
       "https://priv.example.com/fileSequence2680.ts\n#EXTINF:7.941,\nhttps://priv.example.com/fileSequence2681.ts\n",
       0, true, 80, 2680, {}},
  };
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  // The position moves past the inserted text. Without that, replacing "\n" by "\r\n" would find
  // the same line feed again and never finish.
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

void check_case(const HlsCase& c, const std::string& text, unsigned len, const std::string& variant) {
  Playlist p;
  EXPECT_EQ(p.parse(text.c_str(), len), c.ok) << c.name << variant;
  EXPECT_EQ(p.summary.targetDuration, c.target) << c.name << variant;
  EXPECT_EQ(p.summary.mediaSequence, c.sequence) << c.name << variant;
  // Compared even when parse returned false, so a refused text has to leave the element list
  // empty.
  EXPECT_EQ(segments(p), c.segs) << c.name << variant;
}

TEST(Playlist, WorkedExamples) {
  for (const auto& c : worked_examples()) check_case(c, c.text, c.len, "");
}

// Carriage returns, leading blanks and trailing blanks read like clean lines.
TEST(Playlist, LineEndsAndBlanksReadTheSame) {
  // Each variant rewrites the clean text while the expected values stay the same. The
  // leading-blank one also indents the first line, which has no line feed before it, and leaves a
  // last line of blanks alone at the end.
  const struct {
    const char* name;
    std::string (*apply)(const std::string&);
  } variants[] = {
      {" (CRLF)", [](const std::string& s) { return replace_all(s, "\n", "\r\n"); }},
      {" (leading blanks)", [](const std::string& s) { return s.empty() ? s : "   " + replace_all(s, "\n", "\n   "); }},
      {" (trailing blanks)", [](const std::string& s) { return replace_all(s, "\n", "   \n"); }},
      {" (blank lines)", [](const std::string& s) { return replace_all(s, "\n", "\n \r\n\n"); }},
  };
  for (const auto& v : variants) {
    for (const auto& c : worked_examples()) {
      if (c.len != 0) continue;  // limits are byte offsets of the clean text
      check_case(c, v.apply(c.text), 0, v.name);
    }
  }
}

TEST(Playlist, UnknownTagsAreLoggedWithTheirLineNumber) {
  qztest::LogCapture log;
  Playlist p;
  ASSERT_TRUE(p.parse("#EXTM3U\n\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-VERSION:3\n#EXT-X-STREAM-INF:BANDWIDTH=1\n"
                      "#EXT-X-MAP:URI=\"a\"\n#EXT-X-BYTERANGE:10@0\na_1.ts\n",
                      0));
  // Numbers start at zero with the header, so the tags after the empty line are 1 to 5. If the
  // empty line were counted, the unknown ones would be 2, 4 and 6, and both the positive and the
  // negative checks would fail.
  EXPECT_TRUE(log.contains("M3u8 Unknown:line!1"));  // the empty line is not numbered
  EXPECT_TRUE(log.contains("M3u8 Unknown:line!3"));
  EXPECT_TRUE(log.contains("M3u8 Unknown:line!5"));
  EXPECT_FALSE(log.contains("M3u8 Unknown:line!2"));
  EXPECT_FALSE(log.contains("M3u8 Unknown:line!4"));
  // Unknown tags do not stop the reading: the URI after them is still listed.
  EXPECT_EQ(p.elements.count, 1);
}

// The values are taken by position and not by key: "a=0x10,b=2,c=3" gives timestamp 16 and stream
// 2, and the third is ignored. A second extra line replaces both values, so "ts=77" alone sets the
// stream back to 0, and it does not end the reading as a repeated media sequence does.
TEST(Playlist, ExtraLine) {
  const struct {
    const char* text;
    uint32_t timestamp, streamId;
  } cases[] = {
      {"#X-EXTRA:ts=123,sid=45\n#EXTM3U\n", 123, 45},  // also before the header line
      {"#EXTM3U\n#X-EXTRA:ts=5,sid=9\n#X-EXTRA:ts=77\n", 77, 0},
      {"#EXTM3U\n#X-EXTRA:none\n", 0, 0},
      {"#EXTM3U\n#X-EXTRA:a=0x10,b=2,c=3\n", 16, 2},
  };
  for (const auto& c : cases) {
    Playlist p;
    EXPECT_TRUE(p.parse(c.text, 0)) << c.text;
    EXPECT_EQ(p.summary.extraTimestamp, c.timestamp) << c.text;
    EXPECT_EQ(p.summary.extraStreamId, c.streamId) << c.text;
  }
}

// The value GNU date gives for a date-time text, under a time zone.
uint32_t gnu_date(const std::string& when, const char* tz) {
  int st = 0;
  // The TZ prefix applies to the date command alone, so the time zone of the test process is left
  // as it is.
  std::string out = qztest::run_command(std::string("TZ=") + tz + " date -d '" + when + "' +%s", &st);
  EXPECT_EQ(st, 0) << when;
  return uint32_t(std::strtoul(out.c_str(), nullptr, 10));
}

// Sets the time zone of the whole process for one scope. tzset makes the C library read the
// variable again, both on entry and on restoring. The environment is shared by all threads, so
// nothing else should be converting times meanwhile.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // The old value is copied before setenv runs, because the pointer from getenv may not survive
    // a change of the variable.
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      // An unset TZ means the system's default zone while an empty one means UTC, so the two are
      // restored differently.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_;
  std::string old_;
};

// A written offset has to win over the process zone, and fractions of a second are dropped:
// 22:21:19.5+05:30 is 16:51:19 UTC under all three zones.
TEST(Playlist, ProgramDateTimeIsReadInItsZone) {
  const struct {
    const char* value;  // as written in the playlist
    const char* forDate;  // the same instant for GNU date
  } cases[] = {
      {"2026-12-21T22:21:19.971+0000", "2026-12-21 22:21:19 +0000"},  // ffmpeg's form
      {"2026-12-21T22:21:19Z", "2026-12-21 22:21:19 UTC"},
      {"2026-12-21T22:21:19.5+05:30", "2026-12-21 22:21:19 +0530"},
      {"2026-12-21T04:00:00-0800", "2026-12-21 04:00:00 -0800"},
      {"1999-03-01 00:00:00+01:00", "1999-03-01 00:00:00 +0100"},
  };
  // One zone at UTC, one half-hour offset east and one west, so that local time slipping into a
  // zoned value shows up in either direction.
  for (const char* tz : {"UTC", "Asia/Kolkata", "America/Los_Angeles"}) {
    ScopedTz scoped(tz);
    for (const auto& c : cases) {
      Playlist p;
      std::string text = std::string("#EXTM3U\n#EXT-X-PROGRAM-DATE-TIME:") + c.value + "\n";
      ASSERT_TRUE(p.parse(text.c_str(), 0));
      // The text for GNU date carries its own offset, so the UTC passed here does not affect the
      // result.
      EXPECT_EQ(p.summary.programDateTime, gnu_date(c.forDate, "UTC")) << c.value << " in " << tz;
    }
    // Without a zone the date is local time; a plain number is kept as it is.
    Playlist local;
    ASSERT_TRUE(local.parse("#EXTM3U\n#EXT-X-PROGRAM-DATE-TIME:2026-12-21T10:00:00\n", 0));
    // The expected value changes with the zone: 10:00 is 04:30 UTC in Kolkata and 18:00 UTC in Los
    // Angeles in December.
    EXPECT_EQ(local.summary.programDateTime, gnu_date("2026-12-21 10:00:00", tz)) << tz;
    Playlist plain;
    ASSERT_TRUE(plain.parse("#EXTM3U\n#EXT-X-PROGRAM-DATE-TIME:1700000000\n", 0));
    EXPECT_EQ(plain.summary.programDateTime, 1700000000u);
  }
}

// ---------------------------------------------------------------------------------------------
// Playlists written by ffmpeg's HLS muxer.

struct TextEntry {
  uint32_t tenths;  // the #EXTINF value in tenths, truncated, from its decimal digits
  std::string uri;
};

// An independent reading of the text: #EXTINF values and the URI lines after them.
std::vector<TextEntry> text_entries(const std::string& text) {
  std::vector<TextEntry> out;
  std::stringstream ss(text);
  std::string line;
  // Carries an #EXTINF value to the next URI line and is cleared there, so a URI without its own
  // #EXTINF gets 0.
  uint32_t pending = 0;
  while (std::getline(ss, line)) {
    if (line.rfind("#EXTINF:", 0) == 0) {
      size_t p = 8;
      // Digits are read as integers to keep binary rounding out of the expected value: "9.99"
      // gives 9 * 10 + 9 = 99.
      uint32_t whole = 0;
      while (p < line.size() && isdigit(static_cast<unsigned char>(line[p]))) whole = whole * 10 + uint32_t(line[p++] - '0');
      // Without a fraction the tenth is 0, so "4," gives 40.
      uint32_t tenth = p + 1 < line.size() && line[p] == '.' && isdigit(static_cast<unsigned char>(line[p + 1]))
                           ? uint32_t(line[p + 1] - '0')
                           : 0;
      pending = whole * 10 + tenth;
    } else if (!line.empty() && line[0] != '#') {
      out.push_back({pending, line});
      pending = 0;
    }
  }
  return out;
}

// The value of the last line starting with the tag and ':'.
std::string tag_value(const std::string& text, const std::string& tag) {
  // Stays empty when no line has the tag, which the callers use to see that a playlist has no
  // dates. Keeping the last line matches the reader, whose date-time is that of the last such tag.
  std::string last;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);)
    if (line.rfind(tag + ":", 0) == 0) last = line.substr(tag.size() + 1);
  return last;
}

// The number of a "name_N.ts" URI, or -1.
long uri_number(const std::string& uri) {
  size_t u = uri.rfind('_');
  if (u == std::string::npos || uri.size() < 3 || uri.compare(uri.size() - 3, 3, ".ts") != 0) return -1;
  // The length leaves out the '_' and the ".ts": for "chan_12.ts" it is 10 - 3 - 4 - 1 = 2, giving
  // "12".
  std::string digits = uri.substr(u + 1, uri.size() - 3 - u - 1);
  // Digits are checked first because std::stol would accept trailing text and throw when there is
  // no number at all.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stol(digits);
}

double probe_duration(const std::string& path) {
  std::string out = qztest::run_command("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + path + "'");
  // If ffprobe prints nothing this is 0, which then fails the comparison with a real segment
  // duration.
  return std::strtod(out.c_str(), nullptr);
}

// Runs the HLS muxer in its own folder (made aside and renamed into place); returns the
// playlist text.
std::string make_hls(const std::string& name, const std::string& args, std::string* dirOut) {
  std::string dir = kMediaDir + "/" + name;
  std::string playlist = dir + "/index.m3u8";
  // A readable playlist means an earlier run finished. The name is the only key, so changed
  // arguments take effect under a new name or after the folder is deleted.
  std::vector<uint8_t> have = qztest::read_file(playlist);
  if (have.empty()) {
    // The process id keeps test processes that run at the same time out of each other's folder.
    std::string tmp = dir + ".tmp" + std::to_string(getpid());
    qztest::run_command("mkdir -p '" + tmp + "'");
    int st = 0;
    // Running inside the folder keeps the segment names in the playlist relative. The playlist
    // name is appended last, so args has to end where an output file may follow.
    qztest::run_command("cd '" + tmp + "' && timeout 120 ffmpeg -v error -nostdin -y " + args + " index.m3u8 2>&1", &st);
    EXPECT_EQ(st, 0) << args;
    // With -T, mv does not nest the new folder inside an existing one but fails if that one has
    // files. The process that comes second then deletes its own copy, and the read below picks up
    // the first one's.
    if (st == 0) qztest::run_command("mv -T '" + tmp + "' '" + dir + "' 2>/dev/null || rm -rf '" + tmp + "'");
    have = qztest::read_file(playlist);
  }
  *dirOut = dir;
  return std::string(have.begin(), have.end());
}

TEST(Playlist, FfmpegPlaylistsAgreeWithTheirTextAndFfprobe) {
  // A key frame every 25 frames at 25 frames per second, with scene cuts off, lets the muxer cut
  // on whole seconds. Numbering starts at 1 because the reader drops a segment whose index is 0.
  const std::string src = "-f lavfi -i testsrc=s=160x120:r=25 -f lavfi -i sine=r=48000 -c:v libx264 -preset ultrafast "
                          "-g 25 -sc_threshold 0 -c:a aac -f hls -start_number 1 ";
  // The minimum counts follow from the lengths: 7 s in pieces of 2 s makes 4, 10 s in pieces of 3
  // s makes 4, 5 s in pieces of 1 s makes 5, and the live list is limited to 4.
  const struct {
    const char* name;
    std::string args;
    size_t minSegments;
  } cases[] = {
      {"hls_vod_2s", src + "-t 7 " + "-hls_time 2 -hls_playlist_type vod -hls_segment_filename chan_%d.ts", 4},
      {"hls_vod_3s", src + "-t 10 " + "-hls_time 3 -hls_playlist_type vod -hls_segment_filename chan_%d.ts", 4},
      {"hls_vod_1s_dates",
       src + "-t 5 -hls_time 1 -hls_playlist_type vod -hls_flags program_date_time -hls_segment_filename s_%d.ts",
       5},
      {"hls_live_window",
       src + "-t 8 -hls_time 1 -hls_list_size 4 -hls_flags delete_segments -hls_segment_filename live_%d.ts", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir;
    std::string text = make_hls(c.name, c.args, &dir);
    ASSERT_FALSE(text.empty());
    std::vector<TextEntry> want = text_entries(text);
    // Keeps an empty reading of the text from agreeing with an empty result of the parser.
    ASSERT_GE(want.size(), c.minSegments);
    Playlist p;
    ASSERT_TRUE(p.parse(text.c_str(), 0));
    std::vector<Seg> got = segments(p);
    // Fatal on a mismatch, because the loop below indexes both lists by the size of one.
    ASSERT_EQ(got.size(), want.size());
    double total = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].uri, want[i].uri);
      EXPECT_EQ(got[i].duration, want[i].tenths);
      // Checked before the cast, since the -1 for an unreadable name would become a huge unsigned
      // index.
      ASSERT_GE(uri_number(want[i].uri), 1) << want[i].uri;
      EXPECT_EQ(got[i].tsIdx, uint32_t(uri_number(want[i].uri)));
      double seconds = probe_duration(dir + "/" + want[i].uri);
      // The tolerance has to cover the cut to tenths, which loses up to 0.1 s, and the difference
      // between the muxer's and ffprobe's measure of a segment.
      EXPECT_NEAR(got[i].duration / 10.0, seconds, 0.25) << want[i].uri;
      total += got[i].duration / 10.0;
    }
    std::string target = tag_value(text, "#EXT-X-TARGETDURATION");
    EXPECT_EQ(p.summary.targetDuration, uint32_t(std::stoul(target)) * 10);
    EXPECT_EQ(p.summary.mediaSequence, uint32_t(std::stoul(tag_value(text, "#EXT-X-MEDIA-SEQUENCE"))));
    EXPECT_EQ(p.summary.mediaSequence, got.front().tsIdx) << "the muxer numbers from the media sequence";
    std::string date = tag_value(text, "#EXT-X-PROGRAM-DATE-TIME");
    if (!date.empty()) {
      // "2026-12-21T22:21:13.971+0000" for GNU date: "2026-12-21 22:21:13 +0000".
      size_t zone = date.find_first_of("+-Z", 10);
      // The search for the zone starts at position 10 so that the hyphens of the date are not
      // taken for a sign.
      ASSERT_NE(zone, std::string::npos) << date;
      // Eight characters from position 11 are the time without its fraction, in line with the
      // whole seconds the reader keeps.
      std::string forDate = date.substr(0, 10) + " " + date.substr(11, 8) + " " + date.substr(zone);
      EXPECT_EQ(p.summary.programDateTime, gnu_date(forDate, "UTC")) << date;
    }
    if (text.find("#EXT-X-ENDLIST") != std::string::npos) {
      // Each duration was cut to tenths, so the sum may fall short by just under 0.1 s per
      // segment.
      EXPECT_NEAR(total, probe_duration(dir + "/index.m3u8"), 0.3);
    }
  }
}

TEST(Playlist, FfmpegDiscontinuityByteRangeAndInitSection) {
  const std::string src = "-f lavfi -i testsrc=s=160x120:r=25 -c:v libx264 -preset ultrafast -g 25 -f hls -hls_time 1 ";
  std::string dir;
  // Two runs appended to one list: the second starts after a discontinuity.
  std::string first = make_hls("hls_append", src + "-t 3 " + "-start_number 1 -hls_list_size 0 -hls_segment_filename live_%d.ts", &dir);
  std::string text = first;
  // A folder kept from an earlier run already holds both parts; appending again would make the
  // list grow with each run.
  if (text.find("#EXT-X-DISCONTINUITY") == std::string::npos) {
    int st = 0;
    // This run works in the final folder and not in a temporary one, because append_list continues
    // the playlist it finds there.
    qztest::run_command("cd '" + dir + "' && timeout 120 ffmpeg -v error -nostdin -y " + src + "-t 3 " +
                            "-hls_list_size 0 -hls_flags append_list+discont_start -hls_segment_filename live_%d.ts "
                            "index.m3u8 2>&1",
                        &st);
    ASSERT_EQ(st, 0);
    std::vector<uint8_t> b = qztest::read_file(dir + "/index.m3u8");
    text.assign(b.begin(), b.end());
  }
  ASSERT_NE(text.find("#EXT-X-DISCONTINUITY"), std::string::npos);
  {
    qztest::LogCapture log;
    Playlist p;
    ASSERT_TRUE(p.parse(text.c_str(), 0));
    std::vector<TextEntry> want = text_entries(text);
    ASSERT_EQ(size_t(p.elements.count), want.size());
    uint32_t n = 1;
    // Indexes go on from 1 without a gap across the discontinuity; the tag does not restart them.
    for (Element* e = p.elements.front(); e; e = p.elements.next(e)) EXPECT_EQ(e->tsIdx, n++);
    EXPECT_FALSE(log.contains("M3u8 Unknown")) << "the discontinuity is skipped silently";
  }
  // One file cut by byte ranges: every element names the same file and index.
  std::string single = make_hls("hls_single", src + "-t 5 " + "-hls_flags single_file -hls_segment_filename chan_7.ts", &dir);
  {
    qztest::LogCapture log;
    Playlist p;
    ASSERT_TRUE(p.parse(single.c_str(), 0));
    std::vector<TextEntry> want = text_entries(single);
    ASSERT_GE(want.size(), 4u);
    ASSERT_EQ(size_t(p.elements.count), want.size());
    // Elements with the same URI and index are all kept, one for each byte range, and not merged
    // into one.
    for (Element* e = p.elements.front(); e; e = p.elements.next(e)) EXPECT_EQ(e->tsIdx, 7u);
    EXPECT_TRUE(log.contains("M3u8 Unknown")) << "#EXT-X-BYTERANGE has no rule of its own";
  }
  // Fragmented MP4: the map line is skipped silently; ".m4s" names carry no TS index.
  std::string fmp4 = make_hls("hls_fmp4", src + "-t 3 " + "-hls_segment_type fmp4 -hls_segment_filename seg_%d.m4s", &dir);
  {
    qztest::LogCapture log;
    Playlist p;
    ASSERT_NE(fmp4.find("#EXT-X-MAP"), std::string::npos);
    ASSERT_TRUE(p.parse(fmp4.c_str(), 0));
    // "seg_0.m4s" has no "ts" in it, so no segment is listed, yet the text is accepted and its
    // summary is filled.
    EXPECT_EQ(p.elements.count, 0);
    EXPECT_EQ(p.summary.targetDuration, 10u);
    // Counts the way the reader does: empty lines are skipped and the header becomes number 0, so
    // a map line that was found is above 0.
    int mapLine = -1, n = -1;
    std::stringstream ss(fmp4);
    for (std::string l; std::getline(ss, l);) {
      if (l.empty()) continue;
      ++n;
      if (l.rfind("#EXT-X-MAP", 0) == 0) mapLine = n;
    }
    ASSERT_GT(mapLine, 0);
    EXPECT_FALSE(log.contains("M3u8 Unknown:line!" + std::to_string(mapLine)));
  }
}

// Arena use: a long playlist is held in the arena's blocks and freed at once.
TEST(Playlist, LongPlaylistLivesInTheArena) {
  std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:100\n";
  for (int i = 0; i < 5000; ++i)
    text += "#EXTINF:3.84,\nhttp://cdn.example/live/stream_" + std::to_string(100 + i) + ".ts\n";
  Playlist p;
  ASSERT_TRUE(p.parse(text.c_str(), 0));
  // Fatal on a mismatch, so that back() below is not used on an empty list.
  ASSERT_EQ(p.elements.count, 5000);
  // Numbering starts at 100, so the last of 5000 entries is 100 + 4999 = 5099; 3.84 s is cut to 38
  // tenths.
  EXPECT_EQ(p.elements.back()->tsIdx, 5099u);
  EXPECT_EQ(p.elements.back()->duration, 38u);
  // More than ten blocks shows that the pool grew with the list and did not hold it in a single
  // block.
  EXPECT_GT(qz_pool_get_blocks(&p.pool), 10u);
}

}  // namespace
