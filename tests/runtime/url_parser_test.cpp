/*
 * Checks a parser that splits key=value text into items held in a buffer and then answers lookups
 * by name. parse has to run first; attribute, attribute_u32 and attribute_i64 read what it stored,
 * while get_attribute_value scans a text directly and needs no parser object. The buffer is either
 * the caller's, which must outlive the parser and is zeroed when the parser is destroyed, or the
 * parser's own. Tables of whole texts go through expect_items, which compares the item count and
 * then each value.
 */
#include "runtime/url_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/runtime/support/log_capture.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Each expected key is found with its value; `count` items in all.
void expect_items(const char* text, char sep, const Pairs& expect, int caseMode = 1) {
  // Has to hold the longest text used, one with a 5000-character value. It is declared before the
  // parser so that it is destroyed after it.
  std::vector<char> area(20480);
  url_parser p(area.data(), static_cast<uint32_t>(area.size()));
  EXPECT_EQ(p.parse(text, sep, '=', caseMode), static_cast<int>(expect.size())) << text;
  EXPECT_EQ(p.count(), static_cast<int>(expect.size())) << text;
  for (const auto& kv : expect) {
    const char* v = p.attribute(kv.first.c_str());
    // A failed ASSERT leaves only this helper, so a null is never made into a string and the
    // caller goes on with its next text.
    ASSERT_NE(v, nullptr) << text << " key " << kv.first;
    EXPECT_EQ(std::string(v), kv.second) << text << " key " << kv.first;
  }
}

// Keys that fold to the same name count once and the first value wins, so chan=abc&Chan=xyz&pt=2
// gives two items. The first '=' splits an item and later ones belong to the value. Double quotes
// shield a separator and stay in the value, while an apostrophe does not open a quoted stretch.
TEST(UrlParser, RealParameterTexts) {
  struct Case {
    const char* text;
    char sep;
    Pairs items;
  } cases[] = {
      {"chan=abc&Chan=xyz&pt=2", '&', {{"CHAN", "abc"}, {"PT", "2"}}},
      {" a = 1 &b= 2", '&', {{"A", "1"}, {"B", "2"}}},
      {"chan=cctv1&th=tracker.example:8000&ph=pm.example&soluty=2&port=41000,100", '&',
       {{"CHAN", "cctv1"}, {"TH", "tracker.example:8000"}, {"PH", "pm.example"}, {"SOLUTY", "2"},
        {"PORT", "41000,100"}}},
      {"title=\"News & Weather\"&chan=n1", '&', {{"TITLE", "\"News & Weather\""}, {"CHAN", "n1"}}},
      {"title=Don't miss&chan=n2", '&', {{"TITLE", "Don't miss"}, {"CHAN", "n2"}}},
      {"url=http://cdn/a.m3u8?x=1&y=2", '&', {{"URL", "http://cdn/a.m3u8?x=1"}, {"Y", "2"}}},
      {"empty=&chan=x", '&', {{"EMPTY", ""}, {"CHAN", "x"}}},
      {"flag&chan=x&=nokey&&", '&', {{"CHAN", "x"}}},  // no '=' and empty keys are skipped
      {"vid=1#fkey=a=b#chan=v", '#', {{"VID", "1"}, {"FKEY", "a=b"}, {"CHAN", "v"}}},
      {"", '&', {}},
  };
  for (const auto& c : cases) expect_items(c.text, c.sep, c.items);
  expect_items("Chan=abc", '&', {{"chan", "abc"}}, -1);
}

TEST(UrlParser, LookupFoldsTheName) {
  char area[4096];
  url_parser p(area, sizeof(area));
  p.parse("chan=abc&pt=2", '&', '=', 1);
  EXPECT_STREQ(p.attribute("chan"), "abc");
  EXPECT_STREQ(p.attribute("CHAN"), "abc");
  EXPECT_STREQ(p.attribute("cHaN", "ignored"), "abc");
  EXPECT_EQ(p.attribute("cha"), nullptr);
  EXPECT_EQ(p.attribute(nullptr), nullptr);
  char area0[1024];
  url_parser keep(area0, sizeof(area0));  // case mode 0 keeps keys as written
  keep.parse("Chan=abc", '&', '=', 0);
  EXPECT_STREQ(keep.attribute("Chan"), "abc");
  // With mode 0 the name asked for is not folded either, so only the exact spelling matches.
  EXPECT_EQ(keep.attribute("chan"), nullptr);
}

TEST(UrlParser, Numbers) {
  char area[4096];
  url_parser p(area, sizeof(area));
  p.parse("n=42&e=&h=0x1F&neg=-7&big=99999999999&txt=abc&sp= 8", '&', '=', 1);
  // The default 5 stands in for an absent key, but text without digits reads as 0. A negative
  // number becomes 0 as unsigned instead of wrapping to a huge value.
  struct Case {
    const char* key;
    uint32_t u32;
    int64_t i64;
  } cases[] = {
      {"n", 42, 42},        {"e", 5, 0},  // empty: default for u32, 0 for i64
      {"h", 31, 31},        {"neg", 0, -7},
      {"big", 0xFFFFFFFFu, 99999999999LL},  // saturates instead of wrapping
      {"txt", 0, 0},        {"sp", 8, 8},
      {"absent", 5, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p.attribute_u32(c.key, 5), c.u32) << c.key;
    EXPECT_EQ(p.attribute_i64(c.key, 5), c.i64) << c.key;
  }
}

TEST(UrlParser, LongKeysAndValues) {
  std::string longKey(100, 'k');
  std::string longValue(5000, 'v');
  std::string text = longKey + "=1&chan=x&val=" + longValue;
  // The item with the 100-character key is left out whole, not stored under a shortened name, and
  // parsing goes on behind it. A key of 63 characters, below, is kept.
  expect_items(text.c_str(), '&', {{"CHAN", "x"}, {"VAL", longValue}});
  std::string key63(63, 'q');
  expect_items((key63 + "=7").c_str(), '&', {{key63, "7"}});
}

// A full buffer ends the parse with what fits, logs how many, and never the content.
TEST(UrlParser, BufferFull) {
  qztest::LogCapture cap;
  char area[256];
  url_parser p(area, sizeof(area));
  // 256 bytes take some of the seven items but not all; those stored before the buffer filled stay
  // readable.
  int n = p.parse("a=secret1&b=secret2&c=secret3&d=secret4&e=secret5&f=secret6&g=secret7", '&', '=', 1);
  EXPECT_GT(n, 0);
  EXPECT_LT(n, 7);
  EXPECT_STREQ(p.attribute("a"), "secret1");
  EXPECT_TRUE(cap.contains("url parser, buffer full after"));
  EXPECT_FALSE(cap.contains("secret"));
}

TEST(UrlParser, OwnBufferAndWipe) {
  // A null area makes the parser use a buffer of its own with the given size.
  url_parser own(nullptr, 1024);
  own.parse("k=v", '&', '=', 1);
  EXPECT_STREQ(own.attribute("K"), "v");

  std::vector<char> area(2048, 0);
  {
    // The inner scope destroys the parser before the area is examined. The area began as zeros, so
    // any other byte would be something the parser left.
    url_parser p(area.data(), static_cast<uint32_t>(area.size()));
    p.parse("tkn=abcdef123456", '&', '=', 1);
    EXPECT_STREQ(p.attribute("tkn"), "abcdef123456");
  }
  for (char c : area) ASSERT_EQ(c, 0);  // no token left behind
}

TEST(UrlParser, GetAttributeValue) {
  // Names match whole, so neither chname nor channel answers for chan. Spaces around the key are
  // ignored, but unlike parse the value keeps its leading one: " eproxy = 1" gives " 1" with
  // length 2.
  struct Case {
    const char* text;
    const char* name;
    bool cs;
    const char* value;  // null: not found
    int len;
  } cases[] = {
      {"chname=x&chan=y", "chan", true, "y", 1},
      {"chan=y&chname=x", "chname", true, "x", 1},
      {"channel=1&chan=2", "chan", true, "2", 1},
      {"cha=1", "chan", true, nullptr, 0},
      {"CHAN=up", "chan", false, "up", 2},
      {"CHAN=up", "chan", true, nullptr, 0},
      {" eproxy = 1&x=2", "eproxy", true, " 1", 2},
      {"flag&eproxy=2", "eproxy", true, "2", 1},
      {"&&stream=s1&", "stream", true, "s1", 2},
      {"pt=", "pt", true, "", 0},
      {"", "pt", true, nullptr, 0},
      // a quoted stretch is one item, as for parse: its '&' starts nothing
      {"chname=\"a&chan=evil\"&chan=real", "chan", true, "real", 4},
  };
  for (const auto& c : cases) {
    int len = -1;
    const char* v = url_parser::get_attribute_value(c.text, c.name, c.cs, &len);
    if (c.value == nullptr) {
      EXPECT_EQ(v, nullptr) << c.text;
    } else {
      ASSERT_NE(v, nullptr) << c.text;
      // The value is taken by its length and not as a terminated string: for &&stream=s1& that is
      // the two characters s1.
      EXPECT_EQ(std::string(v, len), c.value) << c.text;
      EXPECT_EQ(len, c.len) << c.text;
    }
  }
  int len = 0;
  // The separator is '&' unless a last argument names another.
  const char* v = url_parser::get_attribute_value("vid=1#soluty=6", "soluty", true, &len, '#');
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::string(v, len), "6");
}

}  // namespace
