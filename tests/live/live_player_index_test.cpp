// The index text a live channel's player is shown: the segments listed before the
// channel's first one leave it with their own tags, the media sequence moves on by as
// many, and everything else stays as the CDN wrote it.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "live/live_player_index.h"

namespace {

// Checks the index text that livePlayerIndex gives a player, comparing whole texts from a table
// and then generated listings over a wider spread of segment numbers. Both table-driven tests
// preset the output string, so a call that reports nothing dropped must also leave that string
// alone. A last test covers the length argument and empty input. The cases share no state, so rows
// can be added in any order.
struct Case {
  const char* what;
  const char* in;
  // 0 means the channel has no first segment yet, in which case nothing may be dropped.
  uint32_t firstTs;
  const char* out;  // nullptr: nothing dropped
};

// The media sequence is raised by the number of dropped segments and is not taken from their
// names: in the first row name_4 goes and 3 becomes 4. Without a sequence tag the count starts at
// 0, so dropping two writes 2, right after #EXTM3U and with a bare newline even in a CRLF text. In
// the wrap row 4294967295 is larger than 1 as a plain number, but lies two steps before it modulo
// 2^32, so it goes.
const Case kCases[] = {
    {"the segments before the first one go, the sequence moves on",
     "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:3\n"
     "#EXTINF:1.0,\nname_4.ts\n#EXTINF:1.0,\nname_5.ts\n#EXTINF:1.0,\nname_6.ts\n#EXTINF:1.0,\nname_7.ts\n",
     5,
     "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:4\n"
     "#EXTINF:1.0,\nname_5.ts\n#EXTINF:1.0,\nname_6.ts\n#EXTINF:1.0,\nname_7.ts\n"},
    {"a listing that starts at the first segment stays",
     "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:4\n#EXTINF:1.0,\nname_5.ts\n#EXTINF:1.0,\nname_6.ts\n", 5, nullptr},
    {"segments after the first one stay, whatever their number",
     "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:9\n#EXTINF:1.0,\nname_10.ts\n", 5, nullptr},
    {"no first segment yet: the text stays", "#EXTM3U\n#EXTINF:1.0,\nname_1.ts\n", 0, nullptr},
    {"a missing sequence tag is written, counting from 0",
     "#EXTM3U\r\n#EXT-X-TARGETDURATION:2\r\n#EXTINF:2.0,\r\nname_1.ts\r\n#EXTINF:2.0,\r\nname_2.ts\r\n"
     "#EXTINF:2.0,\r\nname_3.ts\r\n",
     3, "#EXTM3U\r\n#EXT-X-MEDIA-SEQUENCE:2\n#EXT-X-TARGETDURATION:2\r\n#EXTINF:2.0,\r\nname_3.ts\r\n"},
    {"a dropped segment's own tags go, a key and the discontinuity sequence stay",
     "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:10\n#EXT-X-DISCONTINUITY-SEQUENCE:2\n#EXT-X-KEY:METHOD=NONE\n"
     "#EXT-X-PROGRAM-DATE-TIME:2026-12-27T05:00:00Z\n#EXT-X-DISCONTINUITY\n#EXTINF:1.0,\nname_11.ts\n"
     "#X-EXTRA:1798349639,7\n#EXTINF:1.0,\n  name_12.ts  \n",
     12,
     "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:11\n#EXT-X-DISCONTINUITY-SEQUENCE:2\n#EXT-X-KEY:METHOD=NONE\n"
     "#X-EXTRA:1798349639,7\n#EXTINF:1.0,\n  name_12.ts  \n"},
    {"only a leading run goes: a URI without a TS index ends it",
     "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:1.0,\nname_1.ts\n#EXTINF:1.0,\nintro.mp4\n#EXTINF:1.0,\nname_2.ts\n"
     "#EXTINF:1.0,\nname_3.ts\n",
     3, "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:1\n#EXTINF:1.0,\nintro.mp4\n#EXTINF:1.0,\nname_2.ts\n#EXTINF:1.0,\nname_3.ts\n"},
    {"numbers that wrapped count as older",
     "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:5\n#EXTINF:1.0,\nname_4294967295.ts\n#EXTINF:1.0,\nname_1.ts\n", 1,
     "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:6\n#EXTINF:1.0,\nname_1.ts\n"},
};

TEST(LivePlayerIndex, DropsTheSegmentsBeforeTheChannelsFirst) {
  for (const Case& c : kCases) {
    // Set anew for each row, so a write on the path that drops nothing shows up.
    std::string out = "untouched";
    const bool dropped = livePlayerIndex(c.in, uint32_t(std::char_traits<char>::length(c.in)), c.firstTs, out);
    if (c.out == nullptr) {
      EXPECT_FALSE(dropped) << c.what;
      EXPECT_EQ(out, "untouched") << c.what;
    } else {
      EXPECT_TRUE(dropped) << c.what;
      EXPECT_EQ(out, c.out) << c.what;
    }
  }
}

// An index of name_<n>.ts for each number, with the media sequence of the first.
std::string listing(std::initializer_list<uint32_t> numbers) {
  // The list must not be empty, since its first number is read here. Starting the sequence at that
  // number lets the test below expect first number plus dropped count.
  std::string t = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(*numbers.begin()) + "\n";
  for (uint32_t n : numbers) t += "#EXTINF:1.0,\nname_" + std::to_string(n) + ".ts\n";
  return t;
}

TEST(LivePlayerIndex, SegmentsAfterTheFirstStayHoweverFarTheChannelGot) {
  struct Row {
    uint32_t firstTs;
    // Refers to an array it does not own, which lives as long as rows; a Row copied out must not
    // outlive it.
    std::initializer_list<uint32_t> listed;
    // 0 also stands for a false return and an untouched output.
    uint32_t dropped;
  };
  // The last row shows that a lower number alone does not make a segment older: 1 is 999 below
  // 1000, yet it stays.
  const Row rows[] = {
      {1, {2, 3, 4}, 0},
      {1, {21, 22, 23}, 0},
      {1, {22, 23, 24}, 0},
      {1, {60, 61, 62}, 0},
      {1, {1000, 1001}, 0},
      {30, {55, 56, 57}, 0},
      {49, {70, 71}, 0},
      {50, {100, 101}, 0},
      {100, {97, 98, 99, 100, 101}, 3},
      // A real restart: the stream counts again from 1, after the channel's first one.
      {1000, {1, 2, 3}, 0},
  };
  for (const Row& r : rows) {
    const std::string in = listing(r.listed);
    std::string out = "untouched";
    const bool dropped = livePlayerIndex(in.c_str(), uint32_t(in.size()), r.firstTs, out);
    const std::string what = "first " + std::to_string(r.firstTs) + ", listed from " + std::to_string(*r.listed.begin());
    EXPECT_EQ(dropped, r.dropped != 0) << what;
    if (r.dropped == 0) {
      EXPECT_EQ(out, "untouched") << what;
    } else {
      // For the row with first 100, listed from 97, this looks for 97 + 3 = 100. The newline in
      // the search text keeps 100 from matching a longer number such as 1000.
      EXPECT_NE(out.find("#EXT-X-MEDIA-SEQUENCE:" + std::to_string(*r.listed.begin() + r.dropped) + "\n"),
                std::string::npos)
          << what;
      // The boundary is checked from both sides: name_99.ts must be gone and name_100.ts still
      // there.
      EXPECT_EQ(out.find("name_" + std::to_string(r.firstTs - 1) + ".ts"), std::string::npos) << what;
      EXPECT_NE(out.find("name_" + std::to_string(r.firstTs) + ".ts"), std::string::npos) << what;
    }
  }
}

TEST(LivePlayerIndex, ReadsOnlyTheLengthGiven) {
  const std::string text = "#EXTM3U\n#EXTINF:1.0,\nname_1.ts\n#EXTINF:1.0,\nname_2.ts\n";
  std::string out;
  // Cut before name_2's line: name_1 goes, and nothing past the cut is read.
  const uint32_t cut = uint32_t(text.find("#EXTINF:1.0,\nname_2"));
  ASSERT_TRUE(livePlayerIndex(text.c_str(), cut, 2, out));
  // Dropping every listed segment is allowed and leaves only the header, with the sequence at 0 +
  // 1.
  EXPECT_EQ(out, "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:1\n");
  // Null text is refused even with a non-zero length, as is a zero length with valid text.
  EXPECT_FALSE(livePlayerIndex(nullptr, 10, 2, out));
  EXPECT_FALSE(livePlayerIndex(text.c_str(), 0, 2, out));
}

}  // namespace
