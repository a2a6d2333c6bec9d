// MPT and MPQ readers: the generated fixtures (plain and compressed), the worked examples and
// over-long values.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "delivery/mpt_playlist.h"
#include "runtime/alloc.h"
#include "runtime/zlib_utils.h"
#include "support/fixture_text.h"
#include "support/media_fixtures.h"
#include "tests/runtime/support/log_capture.h"

namespace {

using qztest::data_file;
using qztest::inflated;

// Parses MPT and MPQ playlist texts and compares the summary the readers fill with expected
// values. The fixture tests run one text in plain, zlib and gzip form against a file of expected
// lines, which this helper turns into a map for MPT. The table tests use short texts to pin what
// ends a reading, what is refused and how values are cut. MPT slice URLs need one extra step: the
// slice count goes into the summary after parsing and before a URL is requested.
std::map<std::string, std::string> expect_map(const std::string& name) {
  std::map<std::string, std::string> m;
  std::stringstream ss(data_file(name));
  for (std::string line; std::getline(ss, line);) {
    size_t sp = line.find(' ');
    // The split is at the first space, so a value may itself hold spaces; a line without a space
    // is skipped.
    if (sp != std::string::npos) m[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return m;
}

// Building a std::string from a null pointer is undefined, so an unset field is compared as
// "(null)" instead.
const char* s(const char* t) { return t ? t : "(null)"; }

TEST(MptPlaylist, GeneratedFixture) {
  // Lookups use operator[], so a key missing from the expected file reads as an empty string and
  // fails against a field that is set.
  auto want = expect_map("movie.mpt.expect");
  ASSERT_FALSE(want.empty());
  for (const std::string& text : {data_file("movie.mpt"), inflated("movie.mpt.zz"), inflated("movie.mpt.gz")}) {
    qztest::LogCapture log;
    MptPlaylist p;
    ASSERT_TRUE(p.parse(text.c_str(), unsigned(text.size())));
    const MptSummary& m = p.summary;
    EXPECT_EQ(std::string(m.protocol), want["protocol"]);
    EXPECT_EQ(std::to_string(m.version), want["version"]);
    EXPECT_EQ(std::to_string(m.size), want["size"]);
    EXPECT_EQ(std::string(m.source), want["source"]);
    EXPECT_EQ(std::string(m.extra), want["extra"]);
    EXPECT_EQ(std::string(s(m.trackerServer)), want["tracker"]);
    EXPECT_EQ(std::string(s(m.pmServer)), want["pm"]);
    EXPECT_EQ(std::string(m.md5), want["md5"]);
    EXPECT_EQ(std::string(m.sha1), want["sha1"]);
    EXPECT_EQ(std::string(s(m.aliasUrl)), want["alias"]);
    EXPECT_EQ(std::string(s(m.cloudInfo)), want["cloud"]);
    EXPECT_EQ(std::to_string(m.sliceSize), want["slice"]);
    // With the size given first, slice count and last slice are the caller's to compute.
    EXPECT_EQ(m.sliceCount, 0u);
    EXPECT_EQ(m.lastSliceSize, 0u);
    EXPECT_FALSE(log.contains("MPT Unknown"));
    // As the VOD start does: the slices from the total size.
    p.summary.sliceCount = uint32_t(std::stoul(want["slices"]));
    // The URL builder takes its upper bound from the slice count, so the counts are stored before
    // the first getCompletePmUrl call.
    p.summary.lastSliceSize = uint32_t(std::stoul(want["last"]));
    const uint64_t size = m.size, slice = m.sliceSize;
    // m refers to p.summary and so sees the count stored above. The 64-bit slice widens the
    // product, which keeps offsets past 4 GB exact.
    const uint64_t lastFirst = (m.sliceCount - 1) * slice;
    // Slice indexes count from zero, but the seg number counts from one and the byte range
    // includes its last byte: slice 0 is bytes 0 to slice - 1 of seg-1.
    EXPECT_EQ(std::string(s(p.getCompletePmUrl(0))),
              want["alias"] + "/0/" + std::to_string(slice - 1) + "/seg-1-v1-a1.pdf.pdf?" + want["cloud"]);
    // The last slice ends at size - 1, wherever that falls within a slice.
    EXPECT_EQ(std::string(s(p.getCompletePmUrl(m.sliceCount - 1))),
              want["alias"] + "/" + std::to_string(lastFirst) + "/" + std::to_string(size - 1) + "/seg-" +
                  std::to_string(m.sliceCount) + "-v1-a1.pdf.pdf?" + want["cloud"]);
    EXPECT_EQ(p.getCompletePmUrl(m.sliceCount), nullptr);
  }
}

TEST(MptPlaylist, SliceUrlsPastFourGigabytes) {
  MptPlaylist p;
  ASSERT_TRUE(p.parse("#EXTMPT\n#EXT-X-SIZE:6442450944\n#EXTINF:524288\n#EXT-X-ALIAS-URL:http://a\nm.mp4\n", 0));
  // 6442450944 / 524288 = 12288 slices, so the last index is 12287 and its first byte is 12287 *
  // 524288 = 6441926656. In 32 bits that offset would wrap to 2146959360. No cloud info is given,
  // so the URL ends at the '?'.
  p.summary.sliceCount = 12288;
  EXPECT_STREQ(p.getCompletePmUrl(12287), "http://a/6441926656/6442450943/seg-12288-v1-a1.pdf.pdf?");
}

// The numbers are what the summary holds after parsing, for refused texts too; 0xFFFF is the
// version when no version line was read.
struct MptCase {
  const char* name;
  std::string text;
  bool ok;
  uint64_t size;
  uint32_t slice, last, count;
  uint16_t version;
  const char* source;
};

TEST(MptPlaylist, WorkedExamples) {
  // A slice length read before any size describes a one-slice file: 1000 gives size 1000 and count
  // 1, and the size line that follows then counts as a repeat. In the last row the source is cut
  // to 31 characters and the #EXTINF value to 15, so fourteen zeros and "12" read as 1.
  const MptCase cases[] = {
      {"#EXTINF before #EXT-X-SIZE: the size line ends the reading",
       "#EXTMPT\n#EXTINF:1000,x\n#EXT-X-SIZE:5000\n#EXT-X-SOURCE:never\nf.mp4\n", true, 1000, 1000, 0, 1, 0xFFFF, ""},
      {"size first, slice later", "#EXTMPT\n#EXT-X-SIZE:10000000\n#EXTINF:524288,\nf.mp4\n", true, 10000000, 524288, 0,
       0, 0xFFFF, ""},
      {"a second version ends the reading", "#EXTMPT\n#EXT-X-VERSION:4\n#EXT-X-VERSION:5\n#EXT-X-SOURCE:no\n", true, 0,
       0, 0, 0, 4, ""},
      {"URI before the header", "movie.mp4\n#EXTMPT\n", false, 0, 0, 0, 0, 0xFFFF, ""},
      {"the first URI ends the reading", "#EXTMPT\nf.mp4\n#EXT-X-SOURCE:late\n", true, 0, 0, 0, 0, 0xFFFF, ""},
      {"a negative slice size is refused", "#EXTMPT\n#EXTINF:-1,\n#EXT-X-SOURCE:s\n", true, 0, 0, 0, 0, 0xFFFF, "s"},
      {"hexadecimal size", "#EXTMPT\n#EXT-X-SIZE:0x10\n", true, 16, 0, 0, 0, 0xFFFF, ""},
      {"size without a colon", "#EXTMPT\n#EXT-X-SIZE\n", true, ~uint64_t(0), 0, 0, 0, 0xFFFF, ""},
      {"over-long values are cut",
       "#EXTMPT\n#EXT-X-SOURCE:0123456789012345678901234567890123456789\n#EXTINF:" + std::string(14, '0') + "12,\n", true, 1, 1,
       0, 1, 0xFFFF, "0123456789012345678901234567890"},
  };
  for (const auto& c : cases) {
    // A new object for each row starts from unset values, which the zero and 0xFFFF expectations
    // depend on.
    MptPlaylist p;
    EXPECT_EQ(p.parse(c.text.c_str(), 0), c.ok) << c.name;
    EXPECT_EQ(p.summary.size, c.size) << c.name;
    EXPECT_EQ(p.summary.sliceSize, c.slice) << c.name;
    EXPECT_EQ(p.summary.lastSliceSize, c.last) << c.name;
    EXPECT_EQ(p.summary.sliceCount, c.count) << c.name;
    EXPECT_EQ(p.summary.version, c.version) << c.name;
    EXPECT_STREQ(p.summary.source, c.source) << c.name;
  }
}

TEST(MpqPlaylist, GeneratedFixtureCountsItsUriLines) {
  std::stringstream ex(data_file("item.mpq.expect"));
  uint32_t blocks = 0;
  // rfind with position 0 is a starts-with test, and its bool result adds 0 or 1.
  for (std::string line; std::getline(ex, line);) blocks += line.rfind("block ", 0) == 0;
  ASSERT_GT(blocks, 10u);
  for (const std::string& text : {data_file("item.mpq"), inflated("item.mpq.zz"), inflated("item.mpq.gz")}) {
    qztest::LogCapture log;
    MpqPlaylist p;
    ASSERT_TRUE(p.parse(text.c_str(), 0));
    // The MPQ slice count is the number of URI lines, not a figure computed from the size.
    EXPECT_EQ(p.summary.sliceCount, blocks);
    EXPECT_STREQ(p.summary.protocol, "MPQ1");
    EXPECT_EQ(p.summary.size, 123456789u);
    EXPECT_FALSE(log.contains("MPQ Unknown")) << "the HLS tags have their rows";
  }
}

TEST(MpqPlaylist, WorkedExamples) {
  std::string twelve = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-VIDEO-INF:x\n"
                       "#EXT-X-AUDIO-INF:y\n";
  for (int i = 0; i < 12; ++i) twelve += "#EXTINF:10,100\n#EXTINF-HASH:ab\nb_" + std::to_string(i) + "\n";
  // One capture spans all four playlists, so the check for no unknown tags has to come before the
  // last text, which logs one on purpose.
  qztest::LogCapture log;
  MpqPlaylist a;
  ASSERT_TRUE(a.parse(twelve.c_str(), 0));
  EXPECT_EQ(a.summary.sliceCount, 12u);
  EXPECT_FALSE(log.contains("MPQ Unknown"));
  MpqPlaylist b;
  // Unlike in MPT, a URI line does not end the reading here; b_0, b_1 and b_2 are counted before
  // the second version line stops it.
  ASSERT_TRUE(b.parse("#EXTM3U\nb_0\nb_1\n#EXT-X-VERSION:3\nb_2\n#EXT-X-VERSION:4\nb_3\n", 0));
  EXPECT_EQ(b.summary.sliceCount, 3u) << "the repeated version ends the reading with the count so far";
  EXPECT_EQ(b.summary.version, 3);
  MpqPlaylist c;
  EXPECT_FALSE(c.parse("b_0\n#EXTM3U\n", 0));
  MpqPlaylist d;
  ASSERT_TRUE(d.parse("#EXTM3U\n#EXT-X-PLAYLIST-TYPE:VOD\nb_0\n", 0));
  // Line numbers in the log start at zero with the header, so the playlist type line is number 1.
  EXPECT_TRUE(log.contains("MPQ Unknown:line!1"));
}

}  // namespace
