// The rules a common peer's index text is held to: segment lines the engine serves itself,
// tag URIs only as a trusted text gave them, nothing that a player would read as a second
// line or another host; and the same for the names of a compressed RPD body.
#include "live/live_index_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/byte_order.h"
#include "runtime/p2p_utils.h"
#include "runtime/zlib_utils.h"
#include "tests/live/support/down_engine_rig.h"

namespace {

// Table rows go through CLiveIndexGuard and its verdict is compared with the one each row expects.
// Segment lines, masked payloads and RPD bodies are judged by static calls that need no setup from
// the guard. Index texts go through an instance, because the answer of admits depends on which
// URIs learn has taken in before it.
TEST(LiveIndexGuard, SegmentLines) {
  struct Case {
    const char* line;
    bool served;
  };
  // A name passes with a relative folder or a query behind it, but needs both the underscore with
  // its number and the .ts ending: name.ts and name_5.m3u8 each lack one. In the last row the part
  // before the carriage return would pass alone, so the whole range has to be judged.
  const Case cases[] = {
      {"name_5.ts", true},
      {"live/name_5.ts", true},
      {"name_5.ts?token=abc", true},
      {"http://evil.example/name_5.ts", false},
      {"HTTPS://evil.example/name_5.ts", false},
      {"//evil.example/name_5.ts", false},
      {"/name_5.ts", false},
      {"../name_5.ts", false},
      {"a/../../name_5.ts", false},
      {"./name_5.ts", false},
      {"name_5.ts\\x", false},
      {"data:video/mp2t;base64,AAAA_5.ts", false},
      {"name.ts", false},
      {"name_5.m3u8", false},
      {"x_5.ts.m3u8", false},
      {"name_5.ts\rhttp://evil.example/x_5.ts", false},
  };
  for (const Case& c : cases) {
    const std::string s = c.line;
    EXPECT_EQ(CLiveIndexGuard::servedName(s.data(), s.data() + s.size()), c.served) << c.line;
  }
}

TEST(LiveIndexGuard, TextsAreHeldToTheTrustedUris) {
  CLiveIndexGuard g;
  const std::string trusted =
      "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"https://cdn.example/k/1.key\",IV=0x1\n#EXT-X-MAP:URI=\"init.mp4\"\n"
      "#EXTINF:2.0,\nname_1.ts\n";
  // Each row is judged twice by the same guard, so the first pass has to finish before learn is
  // called.
  struct Case {
    const char* what;
    std::string text;
    bool learned, admitted;  // with nothing learned / after the trusted text
  };
  // Only the row with the trusted key and map changes its verdict, and its IV differs from the
  // learned one, so the URI alone decides. The NUL row gives its length explicitly, since a string
  // built from the bare literal would end at the NUL and lose the address behind it.
  const Case cases[] = {
      {"plain", "#EXTM3U\n#EXTINF:2.0,\nname_2.ts\n", true, true},
      {"CR LF lines", "#EXTM3U\r\n#EXTINF:2.0,\r\nname_2.ts\r\n", true, true},
      {"the trusted key and map",
       "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"https://cdn.example/k/1.key\",IV=0x2\n#EXT-X-MAP:URI=\"init.mp4\"\n"
       "#EXTINF:2.0,\nname_2.ts\n",
       false, true},
      {"another key", "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"https://cdn.example/k/2.key\"\nname_2.ts\n", false,
       false},
      {"an unquoted URI", "#EXTM3U\n#EXT-X-MAP:URI=init.mp4\nname_2.ts\n", false, false},
      {"an unclosed URI", "#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\nname_2.ts\n", false, false},
      {"an address in another attribute", "#EXTM3U\n#EXT-X-DATERANGE:X-ASSET-LIST=\"http://e.example/a\"\nname_2.ts\n",
       false, false},
      {"a second URI behind the trusted one",
       "#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\",X-URI=\"//e.example/x\"\nname_2.ts\n", false, false},
      {"a NUL", std::string("#EXTM3U\nname_2.ts\n\0http://e.example/x_2.ts\n", 44), false, false},
      {"a control character in a tag", "#EXTM3U\n#EXTINF:2.0,\x0b\nname_2.ts\n", false, false},
      {"empty", "", false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(g.admits(c.text.data(), c.text.size()), c.learned) << "before learning: " << c.what;
  g.learn(trusted.data(), trusted.size());
  // The key and the map URI count; the segment name in the same text does not.
  EXPECT_EQ(g.known(), 2u);
  for (const Case& c : cases) EXPECT_EQ(g.admits(c.text.data(), c.text.size()), c.admitted) << c.what;
  // The remembered URIs are bounded; the oldest go first.
  for (size_t i = 0; i < CLiveIndexGuard::kMaxUris + 3; ++i) {
    // Every URI is new, so with the two from the trusted text five more than the limit are
    // learned, and those two are the first to go.
    const std::string t = "#EXT-X-KEY:METHOD=AES-128,URI=\"k" + std::to_string(i) + "\"\n";
    g.learn(t.data(), t.size());
  }
  EXPECT_EQ(g.known(), CLiveIndexGuard::kMaxUris);
  // This map URI was admitted above and is refused now only because newer ones pushed it out.
  const std::string oldKey = "#EXT-X-MAP:URI=\"init.mp4\"\nname_2.ts\n";
  EXPECT_FALSE(g.admits(oldKey.data(), oldKey.size()));
}

TEST(LiveIndexGuard, PayloadIsUnmaskedWithItsKeyWord) {
  const std::string text = "#EXTM3U\n#EXTINF:2.0,\nname_2.ts\n";
  for (uint32_t key : {0u, 0x5A17C3E9u}) {
    std::vector<uint8_t> p = qztest::index_payload(text, key);
    EXPECT_EQ(CLiveIndexGuard::unmask(p.data(), uint32_t(p.size())), text) << key;
  }
  // A null pointer with length zero gives an empty text.
  EXPECT_EQ(CLiveIndexGuard::unmask(nullptr, 0), "");
}

TEST(LiveIndexGuard, RpdNamesAreTheLocalServers) {
  ZlibUtils::initZlib();
  const std::string good = qztest::rpd_text({{1, {5, 6}}});
  struct Case {
    const char* what;
    std::string body;
    bool admitted;
  };
  // Both foreign bodies differ from the good one in a single name, so a refusal can be traced to
  // it. The counts 9 and 10 are the lengths of the replaced names; if rpd_text stopped writing
  // them, find would return npos and replace would throw.
  std::string foreignSeg = good;
  foreignSeg.replace(foreignSeg.find("seg_6.m4s"), 9, "http://e.example/seg_6.m4s");
  std::string foreignInit = good;
  foreignInit.replace(foreignInit.find("init_1.mp4"), 10, "//e.example/init_1.mp4");
  // The uncompressed row carries the same names as the control, so only its form can get it
  // refused.
  const Case cases[] = {
      {"control: relative names", qztest::compress(good), true},
      {"a segment on another host", qztest::compress(foreignSeg), false},
      {"an init on another host", qztest::compress(foreignInit), false},
      {"not compressed", good, false},
      {"empty", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CLiveIndexGuard::rpdAdmits(c.body.data(), c.body.size()), c.admitted) << c.what;
}

}  // namespace
