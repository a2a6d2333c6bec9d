/*
 * Runs the StringUtils helpers over tables of inputs and expected results: number and address
 * parsing, formatting, comparing and searching, splitting and copying, URL and login text coding,
 * host lists and stored strings. Parsers report where they stopped through an end pointer, which
 * offset_of turns into an offset so that a table row can hold it. Much of the value lies in the
 * edge rows, because empty, null, malformed and oversized input is answered differently from one
 * helper to the next. Text that a helper allocates is returned with free_ex, except where it comes
 * from a pool that is released as a whole.
 */
#include "runtime/string_utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "runtime/alloc.h"
#include "runtime/builtin_keys.h"
#include "runtime/qz_os.h"
#include "runtime/qz_pool.h"
#include "runtime/vs_vector.h"
#include "tests/runtime/support/fixture_file.h"

namespace {

// Where `end` points, as an offset into the text; -1 for null.
long offset_of(const char* text, const char* end) { return end ? end - text : -1; }

// Base 0 takes hex after 0x and decimal otherwise, so "007" is 7 and not octal. The default is
// returned when there is nothing to read, as in blank text or a bare "0x"; "abc" gives 0 with the
// end at its first character. Blanks after the number are skipped before the end is set, so "12 ,"
// ends at offset 3, and a fully read text sets the end to null.
TEST(StringUtilsNumbers, Strtol) {
  struct Case {
    const char* text;
    long def;
    int base;
    long expect;
    long end;  // offset of *end, -1 for null
  } cases[] = {
      {"", 20, 0, 20, -1},
      {"   \t", 20, 0, 20, -1},
      {"abc", 20, 0, 0, 0},
      {"-5", 7, 0, 0, 0},  // no sign is read
      {"+5", 7, 0, 0, 0},
      {"0x1A", 0, 0, 26, -1},
      {"0X1a", 0, 0, 26, -1},
      {"0x", 9, 0, 9, -1},
      {"1A", 0, 16, 26, -1},
      {"0x1A", 0, 16, 0, 1},  // base 16 reads no prefix
      {"1A", 0, 10, 1, 1},
      {"12 ,", 0, 0, 12, 3},
      {"12\t\t,", 0, 0, 12, 4},
      {"12", 0, 0, 12, -1},
      {"  42&pt=2", 0, 0, 42, 4},
      {"007", 0, 0, 7, -1},
      {"4294967295", 0, 0, 4294967295L, -1},
      {"4294967296", 0, 0, 4294967296L, -1},
      {"99999999999999999999999", 0, 0, -1, -1},  // saturates at all ones
      {"0xFFFFFFFFFFFFFFFFFF", 0, 0, -1, -1},
  };
  for (const auto& c : cases) {
    // Starts as a non-null dummy, so a null result proves that strtol wrote it.
    const char* end = reinterpret_cast<const char*>(1);
    EXPECT_EQ(StringUtils::strtol(c.text, c.def, &end, c.base), c.expect) << c.text;
    EXPECT_EQ(offset_of(c.text, end), c.end) << c.text;
  }
  EXPECT_EQ(StringUtils::strtol(nullptr, 33), 33);
}

// Unlike strtol above, this one reads a minus sign and saturates at the signed 64-bit limits. The
// default of 77 is returned for a null text only; an empty text gives 0.
TEST(StringUtilsNumbers, Strtoul64) {
  struct Case {
    const char* text;
    int base;
    int64_t expect;
    long end;
  } cases[] = {
      {"-5", 0, -5, -1},
      {"", 0, 0, -1},
      {"  123456789012", 0, 123456789012LL, -1},
      {"0x10", 0, 16, -1},
      {"-0x10", 0, -16, -1},
      {"ff", 16, 255, -1},
      {"12x", 0, 12, 2},
      {"9223372036854775807", 0, INT64_MAX, -1},
      {"9223372036854775808", 0, INT64_MAX, -1},
      {"-9223372036854775808", 0, INT64_MIN, -1},
      {"-99999999999999999999", 0, INT64_MIN, -1},
      {"abc", 0, 0, 0},
  };
  for (const auto& c : cases) {
    const char* end = nullptr;
    EXPECT_EQ(StringUtils::strtoul64(c.text, 77, &end, c.base), c.expect) << c.text;
    EXPECT_EQ(offset_of(c.text, end), c.end) << c.text;
  }
  EXPECT_EQ(StringUtils::strtoul64(nullptr, 77), 77);
}

// No sign is read, so "-1.5" yields 0 with the end at offset 0. Digits may be absent on either
// side of the point, and trailing blanks are skipped: "6.000 x" ends at the x, offset 6.
TEST(StringUtilsNumbers, Strtodouble) {
  struct Case {
    const char* text;
    double expect;
    long end;
  } cases[] = {
      {"10.005,", 10.005, 6}, {"9.5", 9.5, -1}, {"3", 3.0, -1},     {"0.25s", 0.25, 4},
      {".5", 0.5, -1},        {"10.", 10.0, -1}, {"-1.5", 0.0, 0},  {"6.000 x", 6.0, 6},
  };
  for (const auto& c : cases) {
    const char* end = nullptr;
    EXPECT_DOUBLE_EQ(StringUtils::strtodouble(c.text, &end), c.expect) << c.text;
    EXPECT_EQ(offset_of(c.text, end), c.end) << c.text;
  }
}

TEST(StringUtilsNumbers, StrtoIP) {
  struct Case {
    const char* text;
    uint32_t expect;
    long end;
  } cases[] = {
      {"1.2.3.4", 0x01020304u, 7},
      {"192.168.10.200:8080", 0xC0A80AC8u, 14},
      {" 10. 0.0.1", 0x0A000001u, 10},
      {"255.255.255.255", 0xFFFFFFFFu, 15},
      // malformed texts never turn into another address
      {"300.1.2.3", 0, 0},
      {"1.2.3.256", 0, 0},
      {"1.2.3.4.5", 0, 0},
      {"1.2.3", 0, 0},
      {"1..2.3", 0, 0},
      {"0001.2.3.4", 0, 0},
      {"", 0, 0},
      {"abc", 0, 0},
  };
  for (const auto& c : cases) {
    const char* end = nullptr;
    EXPECT_EQ(StringUtils::StrtoIP(c.text, &end), c.expect) << c.text;
    EXPECT_EQ(offset_of(c.text, end), c.end) << c.text;
  }
  const char* end = reinterpret_cast<const char*>(1);
  EXPECT_EQ(StringUtils::StrtoIP(nullptr, &end), 0u);
  EXPECT_EQ(end, nullptr);
}

// The index is the last run of digits anywhere in the text, read as decimal: "seg_17662_0045.ts"
// gives 45, and "index.m3u8" gives the 8 of its extension. All ones means that there is no index.
TEST(StringUtilsNumbers, TsIndexFromUri) {
  struct Case {
    const char* text;
    uint32_t expect;
  } cases[] = {
      {"seg_123.ts", 123},
      {"live/720p/seg_17662_0045.ts", 45},
      {"0.ts", 0},
      {"index.m3u8", 8},
      {"playlist.ts", 0xFFFFFFFFu},
      {"", 0xFFFFFFFFu},
      {"seg_4294967294.ts", 4294967294u},
      {"seg_999999999999.ts", 0xFFFFFFFFu},  // does not fit: no index, not a wrapped one
  };
  for (const auto& c : cases) EXPECT_EQ(StringUtils::getTsIdxFromUri(c.text), c.expect) << c.text;
  EXPECT_EQ(StringUtils::getTsIdxFromUri(nullptr), 0xFFFFFFFFu);
}

// Expected values from the C library's mktime over the same local time.
uint32_t local_epoch(int y, int mo, int d, int h, int mi, int s) {
  std::tm t{};
  // std::tm counts years from 1900 and months from 0.
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  // A negative value lets mktime decide whether daylight time applies. A fixed 0 could put the
  // July rows an hour off in some time zones.
  t.tm_isdst = -1;
  return static_cast<uint32_t>(std::mktime(&t));
}

// The date and time may be joined by T or a space, and a date alone means midnight. A time has to
// be complete: without its seconds the whole text gives 0. The expected values go through mktime,
// so the rows hold in whatever time zone the test runs.
TEST(StringUtilsNumbers, DatetimeStrtol) {
  struct Case {
    const char* text;
    uint32_t expect;
  } cases[] = {
      {"2026-12-21T22:05:09", local_epoch(2026, 12, 21, 22, 5, 9)},
      {"2026-12-21 22:05:09", local_epoch(2026, 12, 21, 22, 5, 9)},
      {"2026-07-01", local_epoch(2026, 7, 1, 0, 0, 0)},
      {"2026-07-", local_epoch(2026, 7, 31, 0, 0, 0)},  // empty day part: 31
      {"2026-12-21 22:05", 0},
      {"2026-12-21T22", 0},
      {"2026/12/21", 0},
      {"2026-12", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(StringUtils::datetime_strtol(c.text), c.expect) << c.text;
  EXPECT_EQ(StringUtils::datetime_strtol(nullptr), 0u);
}

TEST(StringUtilsFormat, NumbersAndAddresses) {
  // The longest text is 64 binary digits and a terminator, 65 bytes.
  char buf[72];
  // Bases 1 and 17, just outside 2 to 16, fall back to decimal.
  struct Case {
    uint64_t v;
    int base;
    bool upper;
    const char* expect;
  } cases[] = {
      {0, 10, false, "0"},
      {255, 16, false, "ff"},
      {255, 16, true, "FF"},
      {5, 2, false, "101"},
      {1234, 1, false, "1234"},
      {1234, 17, false, "1234"},
      {18446744073709551615ull, 10, false, "18446744073709551615"},
      {18446744073709551615ull, 2, false,
       "1111111111111111111111111111111111111111111111111111111111111111"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(StringUtils::ul64tostr(c.v, buf, c.base, c.upper), c.expect);
    EXPECT_STREQ(StringUtils::ul64tostr_unsafe(c.v, c.base, c.upper), c.expect);
  }
  EXPECT_STREQ(StringUtils::ulong_to_str(4294967295u, buf, 16, true), "FFFFFFFF");
  EXPECT_STREQ(StringUtils::IPtoStr(0xC0A80001u, buf), "192.168.0.1");
  EXPECT_STREQ(StringUtils::IPtoStr(0xFFFFFFFFu, buf), "255.255.255.255");
  EXPECT_STREQ(StringUtils::AddrToStr(0x7F000001u, 65535, buf), "127.0.0.1:65535");
  qz_sock_addr addr{2, 41000, 0x0A000102u};
  // Kept across the next call on purpose: the number formatted in between must not overwrite this
  // address text.
  const char* shared = StringUtils::AddrToStr_unSafe(addr);
  EXPECT_STREQ(StringUtils::ul64tostr_unsafe(7), "7");
  EXPECT_STREQ(shared, "10.0.1.2:41000");  // the number text has its own part
}

TEST(StringUtilsFormat, DateTexts) {
  uint32_t when = local_epoch(2026, 3, 4, 5, 6, 7);
  char buf[64];
  EXPECT_STREQ(StringUtils::datetime_ltostr(when, buf, true, true), "2026-03-04 05:06:07");
  EXPECT_STREQ(StringUtils::datetime_ltostr(when, buf, false, true), "05:06:07");
  EXPECT_STREQ(StringUtils::datetime_ltostr(when, buf, true, false), "2026-03-04");
  // With both flags off the date is still written, so the result is never an empty text.
  EXPECT_STREQ(StringUtils::datetime_ltostr(when, buf, false, false), "2026-03-04");
  // The cast comes before the multiplication because seconds times 1000 would overflow 32 bits.
  // The remaining 42 milliseconds are padded with blanks, not zeros.
  EXPECT_STREQ(StringUtils::datetime_mstostr(uint64_t(when) * 1000 + 42, buf), "2026-03-04 05:06:07  42");
}

// A text that ends first sorts lower, a null sorts after a text, and a length of 0 makes any two
// texts equal. With case respected, "Content" sorts before "content" because 'C' is 0x43 and 'c'
// is 0x63.
TEST(StringUtilsCompare, Strncmp) {
  struct Case {
    const char* a;
    const char* b;
    int n;
    bool cs;
    int sign;
  } cases[] = {
      {"Content-Length", "content-length", 14, false, 0},
      {"Content-Length", "content-length", 14, true, -1},
      {"abc", "abd", 2, true, 0},
      {"abc", "abd", 3, true, -1},
      {"ab", "abc", 5, true, -1},
      {"abc", "ab", 5, true, 1},
      {"x", "y", 0, true, 0},
      {nullptr, "a", 3, true, 1},
      {"a", nullptr, 3, true, -1},
      {"\xe9", "a", 1, true, 1},  // bytes are unsigned
  };
  for (const auto& c : cases) {
    int r = StringUtils::strncmp(c.a, c.b, c.n, c.cs);
    // Only the sign of the result is part of the contract, so it is reduced to -1, 0 or 1: a
    // difference of -32 counts as -1.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << (c.a ? c.a : "null") << " / " << (c.b ? c.b : "null");
  }
  const char* same = "q";
  EXPECT_EQ(StringUtils::strncmp(same, same, 5, true), 0);
  EXPECT_EQ(StringUtils::strncmp(nullptr, nullptr, 5, true), 0);
}

TEST(StringUtilsCompare, StartsWithAndSearches) {
  const char* line = "  #EXTINF:10.0,";
  // The last argument allows blanks before the prefix; without it the two leading spaces prevent a
  // match.
  EXPECT_TRUE(StringUtils::startsWith(line, nullptr, "#EXTINF:", true));
  EXPECT_FALSE(StringUtils::startsWith(line, nullptr, "#EXTINF:", false));
  // The second argument bounds the text. Two blanks and the eight characters of the prefix need
  // exactly 10, so a bound at 9 cuts off the colon and fails.
  EXPECT_TRUE(StringUtils::startsWith(line, line + 10, "#EXTINF:", true));
  EXPECT_FALSE(StringUtils::startsWith(line, line + 9, "#EXTINF:", true));
  EXPECT_FALSE(StringUtils::startsWith(line, nullptr, "", true));
  EXPECT_FALSE(StringUtils::startsWith(nullptr, nullptr, "#", true));
  EXPECT_FALSE(StringUtils::startsWith("#EXT", nullptr, "#EXTINF", false));

  const char* url = "http://cdn.example/live/INDEX.M3U8?tkn=1";
  // The third argument limits the text searched and the fourth the length of the pattern, with 0
  // meaning all of it. "live" covers offsets 19 to 22 and so needs at least 23 characters of text.
  // With a pattern length of 4, "tkn=zzz" is searched as "tkn=".
  EXPECT_EQ(StringUtils::strnstr(url, "index", 0, 0, true), url + 24);
  EXPECT_EQ(StringUtils::strnstr(url, "index", 0, 0, false), nullptr);
  EXPECT_EQ(StringUtils::strnstr(url, "live", 27, 0, false), url + 19);
  EXPECT_EQ(StringUtils::strnstr(url, "live", 22, 0, false), nullptr);  // must fit in n
  EXPECT_EQ(StringUtils::strnstr(url, "tkn=zzz", 0, 4, false), url + 35);
  // An empty pattern matches at the start here, whereas startsWith rejects an empty prefix.
  EXPECT_EQ(StringUtils::strnstr(url, "", 0, 0, false), url);

  const char* name = "stream.tcp.TCP";
  // Searches from the right: ignoring case finds the "CP" at 12, respecting it finds the "cp" at
  // 8. A length of 7 leaves only "stream." to search, and an empty pattern matches at the end of
  // the searched part.
  EXPECT_EQ(StringUtils::str_r_str(name, "cp", -1, true), name + 12);
  EXPECT_EQ(StringUtils::str_r_str(name, "cp", -1, false), name + 8);
  EXPECT_EQ(StringUtils::str_r_str(name, "cp", 7, false), nullptr);
  EXPECT_EQ(StringUtils::str_r_str(name, "", 3, false), name + 3);
  EXPECT_EQ(StringUtils::str_r_str(name, "stream", -1, false), name);

  EXPECT_EQ(StringUtils::charsInStr("a,b,,c", ','), 3);
  // Empty text gives -1, as null does, so a caller can't treat the result as a plain count.
  EXPECT_EQ(StringUtils::charsInStr("", ','), -1);
  EXPECT_EQ(StringUtils::charsInStr(nullptr, ','), -1);
  // The quote at offset 3 follows a backslash and is passed over, so the one at 5 is found.
  // Without a match search_quote returns the terminator, while search_char returns null.
  const char* q = "ab\\'c'd\"";
  EXPECT_EQ(StringUtils::search_quote(q), q + 5);
  EXPECT_EQ(*StringUtils::search_quote("none"), '\0');
  EXPECT_EQ(StringUtils::search_char("abc", 'c')[0], 'c');
  EXPECT_EQ(StringUtils::search_char("abc", 'z'), nullptr);
}

// Holds copies of the items, so a whole result can be compared with an expected list at once.
struct Split {
  std::vector<std::string> items;
  long stop;  // offset of the result, -1 for null
};

Split split(const char* text, char sep, int max = 8, int limit = 0, char stop = '\0') {
  // The arrays hold 16 entries, so max must not exceed that. The count starts at -1 because
  // split_string leaves it alone for empty text, and the loop below then adds nothing.
  int starts[16], lens[16], count = -1;
  const char* r = StringUtils::split_string(text, sep, starts, lens, max, &count, limit, stop);
  Split s{{}, r ? r - text : -1};
  // The starts are offsets into the text, and the items are not terminated, so each copy needs its
  // length.
  for (int i = 0; i < count; ++i) s.items.emplace_back(text + starts[i], lens[i]);
  return s;
}

TEST(StringUtilsTokens, SplitString) {
  using V = std::vector<std::string>;
  // Items are trimmed but keep their quotes, and a separator inside a closed pair of quotes
  // doesn't split. Empty items count for a comma, yet a run of spaces acts as one separator when
  // the separator is a space. A quote after a backslash opens nothing, so k=\"1&m=2 still splits
  // at the ampersand.
  struct Case {
    const char* text;
    char sep;
    int max;
    V items;
    long stop;
  } cases[] = {
      {" a , b ,c ", ',', 8, V{"a", "b", "c"}, 10},
      {"a,,b", ',', 8, V{"a", "", "b"}, 4},
      {"a,b,", ',', 8, V{"a", "b", ""}, 4},
      {"x y  z", ',', 8, V{"x y  z"}, 6},
      {"one  two\tthree", ' ', 8, V{"one", "two\tthree"}, 14},
      {"\"a,b\",c", ',', 8, V{"\"a,b\"", "c"}, 7},
      {"k=\"1&2\"&m=3", '&', 8, V{"k=\"1&2\"", "m=3"}, 11},
      {"k=\\\"1&m=2", '&', 8, V{"k=\\\"1", "m=2"}, 9},
      // an apostrophe inside a word or an unclosed quote does not swallow later items
      {"title=Don't stop&chan=abc", '&', 8, V{"title=Don't stop", "chan=abc"}, 25},
      {"t='open&chan=abc", '&', 8, V{"t='open", "chan=abc"}, 16},
      {"a,b,c,d", ',', 2, V{"a", "b"}, 3},  // stops at the separator after the max-th item
      {"a,b", ',', 0, V{}, 1},
  };
  for (const auto& c : cases) {
    Split s = split(c.text, c.sep, c.max);
    EXPECT_EQ(s.items, c.items) << c.text;
    EXPECT_EQ(s.stop, c.stop) << c.text;
  }
  // stop character and limit
  Split s = split("GET /a b HTTP/1.1\r\nHost: x", ' ', 8, 0, '\r');
  EXPECT_EQ(s.items, (V{"GET", "/a", "b", "HTTP/1.1"}));
  EXPECT_EQ(s.stop, 17);
  s = split("GET \"/a\r\n\" x", ' ', 8, 0, '\r');  // a quote never runs past the stop
  EXPECT_EQ(s.items, (V{"GET", "\"/a"}));
  EXPECT_EQ(s.stop, 7);
  // The limit of 4 shows the splitter only "aa,b", so the second item is cut to "b".
  s = split("aa,bb,cc", ',', 8, 4);
  EXPECT_EQ(s.items, (V{"aa", "b"}));
  EXPECT_EQ(s.stop, 4);

  // Empty and null texts return before the count is written, so callers have to set it beforehand.
  int count = 42;
  EXPECT_EQ(StringUtils::split_string("", ',', nullptr, nullptr, 0, &count), nullptr);
  EXPECT_EQ(StringUtils::split_string(nullptr, ',', nullptr, nullptr, 0, &count), nullptr);
  EXPECT_EQ(count, 42);
}

TEST(StringUtilsTokens, TrimAndCopy) {
  int len = -1;
  const char* t = "  value with end \r\n";
  // Returns a pointer into the text at the first character that isn't blank, with the length
  // trimmed at the end; nothing is copied or terminated. A limit of 7 sees "  value", which leaves
  // 5.
  EXPECT_EQ(StringUtils::get_string_attr(t, -1, &len), t + 2);
  EXPECT_EQ(len, 14);
  EXPECT_EQ(StringUtils::get_string_attr(t, 7, &len), t + 2);
  EXPECT_EQ(len, 5);
  StringUtils::get_string_attr("   \r\n", -1, &len);
  EXPECT_EQ(len, 0);

  char dst[8];
  // Filled with a non-zero byte so that a missing terminator would show.
  std::memset(dst, 'z', sizeof(dst));
  StringUtils::get_string("0123456789", dst, 2, 20, 8);  // cut to the room, still terminated
  EXPECT_STREQ(dst, "2345678");
  StringUtils::get_string("0123456789", dst, 1, 3, 8);
  EXPECT_STREQ(dst, "123");

  const char* next = nullptr;
  // The stop character isn't copied, and next points at it, not past it. When the room runs out
  // first, 8 bytes take seven characters and next points at the first one left over, so the copy
  // can go on from there.
  EXPECT_EQ(StringUtils::strcpy_s(dst, "key=value", 8, '=', &next), 3);
  EXPECT_STREQ(dst, "key");
  EXPECT_STREQ(next, "=value");
  EXPECT_EQ(StringUtils::strcpy_s(dst, "0123456789", 8, '\0', &next), 7);
  EXPECT_STREQ(dst, "0123456");
  EXPECT_STREQ(next, "789");
  std::strcpy(dst, "keep");
  // With no room at all not even a terminator is written, so the old text stays.
  EXPECT_EQ(StringUtils::strcpy_s(dst, "abc", 0), 0);
  EXPECT_STREQ(dst, "keep");

  char* copy = StringUtils::strmalloc("abcdef", 3);
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "abc");
  free_ex(copy);
  copy = StringUtils::strdup("whole");
  EXPECT_STREQ(copy, "whole");
  free_ex(copy);
  EXPECT_EQ(StringUtils::strmalloc(nullptr), nullptr);

  qz_pool_t pool;
  ASSERT_NE(qz_pool_initialize(&pool, 5120, nullptr, nullptr, 16, 16, 65535, nullptr), nullptr);
  char* a = StringUtils::strmalloc("arena text", 5, &pool);
  // A length of 0 copies the whole text. Neither copy is freed by itself; releasing the pool ends
  // both.
  char* b = StringUtils::strmalloc("second", 0, &pool);
  EXPECT_STREQ(a, "arena");
  EXPECT_STREQ(b, "second");
  // "arena" and its terminator take 6 bytes, rounded up to 8, and the second text follows
  // directly.
  EXPECT_EQ(b - a, 8);  // from the arena, 8-byte steps
  qz_pool_release(&pool);
}

TEST(StringUtilsTokens, LinesAndEdits) {
  const char* text = "line1\nline2";
  // The result is the start of the next line, just past the newline; on the last line it is the
  // terminator.
  EXPECT_EQ(StringUtils::skip_to_line_end(text), text + 6);
  EXPECT_EQ(*StringUtils::skip_to_line_end(text + 6), '\0');
  // A line is a note when ';' or "//" comes first after any blanks. The two leading notes take 6
  // and 7 characters, so the first real line starts at 13. skip_note_line stops there, while
  // reject_note_line also removes the later note, editing the buffer in place.
  const char* notes = " ; c1\n\t// c2\nkey=1\n;c3\n";
  EXPECT_EQ(StringUtils::skip_note_line(notes), notes + 13);
  char buf[64];
  std::strcpy(buf, notes);
  int len = 0;
  StringUtils::reject_note_line(buf, &len);
  EXPECT_STREQ(buf, "key=1\n");
  EXPECT_EQ(len, 6);

  // These calls edit one buffer in place, so each expected text builds on the one before: abc,
  // axc, cxa, and then xca when only the first two characters are reversed.
  std::strcpy(buf, "a-b-c");
  StringUtils::fileter_char(buf, '-');
  EXPECT_STREQ(buf, "abc");
  StringUtils::replace_char(buf, 'b', 'x');
  EXPECT_STREQ(buf, "axc");
  EXPECT_STREQ(StringUtils::reverse(buf), "cxa");
  EXPECT_STREQ(StringUtils::reverse(buf, 2), "xca");
  std::strcpy(buf, "MiXed-1");
  EXPECT_STREQ(StringUtils::toLower(buf), "mixed-1");
  EXPECT_STREQ(StringUtils::toUper(buf), "MIXED-1");
  EXPECT_STREQ(StringUtils::get_short_filename("/a/b\\c.ts"), "c.ts");
  EXPECT_STREQ(StringUtils::get_short_filename("c.ts"), "c.ts");

  // The parts are joined with a single slash and a closing slash is added, whatever slashes the
  // name brings along. A cap of 0 sets no limit; a cap of 8 leaves seven characters and the
  // terminator.
  struct Case {
    const char* dir;
    const char* name;
    int cap;
    const char* expect;
  } cases[] = {
      {"/data/app", "logs", 0, "/data/app/logs/"},
      {"/data/app/", "//logs/", 0, "/data/app/logs/"},
      {"c:\\x\\", "y", 0, "c:\\x\\y/"},
      {"/data/app", "logs", 8, "/data/a"},
  };
  for (const auto& c : cases) {
    StringUtils::safe_combine_dir(buf, c.dir, c.name, &len, c.cap);
    EXPECT_STREQ(buf, c.expect) << c.dir << " + " << c.name;
    EXPECT_EQ(len, static_cast<int>(std::strlen(c.expect)));
  }
}

// Returns the number of bytes decoded, or -1 for an escape that is broken or cut off, with the
// part before it kept and terminated. A doubled percent sign stands for one.
TEST(StringUtilsUrl, Decode) {
  struct Case {
    const char* text;
    int len;
    int cap;
    int result;
    const char* expect;
  } cases[] = {
      {"a+b", -1, 16, 3, "a b"},
      {"%41%62c", -1, 16, 3, "Abc"},
      {"100%25", -1, 16, 4, "100%"},
      {"100%%", -1, 16, 4, "100%"},
      {"%e4%B8%ad", -1, 16, 3, "\xe4\xb8\xad"},
      {"x%G1", -1, 16, -1, "x"},
      {"x%4", -1, 16, -1, "x"},
      {"%41%42", 4, 16, -1, "A"},  // an escape cut by len
      {"abcdef", 3, 16, 3, "abc"},
      {"abcdef", -1, 4, 4, nullptr},  // fills up: the count, no terminator
  };
  for (const auto& c : cases) {
    char buf[16];
    std::memset(buf, 'z', sizeof(buf));
    EXPECT_EQ(StringUtils::url_decode(c.text, c.len, buf, c.cap), c.result) << c.text;
    // The row that fills the buffer has no terminator, so comparing it as a string would read past
    // the end.
    if (c.expect) {
      EXPECT_STREQ(buf, c.expect) << c.text;
    }
  }
}

// Room must cover the terminator as well: "abc%26" needs 7 bytes, so with 5 the escape is left out
// whole. Running out of room is an error here, while url_decode returns the count and drops the
// terminator.
TEST(StringUtilsUrl, Encode) {
  struct Case {
    const char* text;
    int cap;
    int result;
    const char* expect;
  } cases[] = {
      {"a b-._~", 32, 7, "a+b-._~"},
      {"k=v&x/y", 32, 13, "k%3Dv%26x%2Fy"},
      {"\xe4\xb8\xad", 32, 9, "%E4%B8%AD"},
      {"abc&", 5, -1, "abc"},  // the escape does not fit: cut before it, reported as failure
      {"abcdef", 4, -1, "abc"},
  };
  for (const auto& c : cases) {
    char buf[32];
    EXPECT_EQ(StringUtils::url_encode(c.text, -1, buf, c.cap), c.result) << c.text;
    EXPECT_STREQ(buf, c.expect) << c.text;
  }
  // Round trip through the decoder over every byte value.
  std::string all;
  // Starts at 1 because a zero byte would end the text passed through c_str(). Even at three
  // characters for each of the 255 bytes, 765 fit in the 1024 provided.
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  std::vector<char> enc(1024), dec(512);
  int n = StringUtils::url_encode(all.c_str(), -1, enc.data(), 1024);
  ASSERT_GT(n, 0);
  EXPECT_EQ(StringUtils::url_decode(enc.data(), n, dec.data(), 512), 255);
  EXPECT_EQ(std::string(dec.data()), all);
}

// Expected texts from openssl (AES-128-CTR under SHA-256-derived key and counter) and
// Python's urlsafe base64 without padding.
TEST(StringUtilsLogin, MatchesOpensslAndPython) {
  auto rows = qztest::read_fixture_table("codec/login_text.txt");
  ASSERT_GE(rows.size(), 27u);
  for (const auto& r : rows) {
    // The fixture stores the plain text as hex, so that it can hold bytes that would break up a
    // table row.
    auto plainBytes = qztest::unhex(r[1]);
    std::string plain(plainBytes.begin(), plainBytes.end());
    char* sealed = StringUtils::aesEncryptAndBase64Encode(r[0].c_str(), plain.c_str());
    ASSERT_NE(sealed, nullptr);
    EXPECT_EQ(std::string(sealed), r[2]) << "password '" << r[0] << "' text " << r[1];
    char* opened = StringUtils::base64DecodeAndAesDecrypt(r[0].c_str(), sealed);
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(std::string(opened), plain);
    free_ex(sealed);
    free_ex(opened);
  }
  char* one = StringUtils::aesEncryptAndBase64Encode("k", "x");
  // CTR mode keeps the length, so one byte of text stays one byte before the base64 step.
  EXPECT_EQ(std::strlen(one), 2u);  // four base64 characters less the two '='
  free_ex(one);
  EXPECT_EQ(StringUtils::aesEncryptAndBase64Encode(nullptr, "x"), nullptr);
  EXPECT_EQ(StringUtils::aesEncryptAndBase64Encode("k", nullptr), nullptr);
  EXPECT_EQ(StringUtils::base64DecodeAndAesDecrypt(nullptr, "x"), nullptr);
}

// The built-in pm key is the default of its setting; the fixture's first password is it.
TEST(StringUtilsLogin, DefaultPmKeyIsTheBuiltInOne) {
  auto rows = qztest::read_fixture_table("codec/login_text.txt");
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(qz_get_pm_aes_key(), rows[0][0]);
}

TEST(StringUtilsAddresses, HostsToAddrs) {
  // With skipBad set, addresses that can't be an ordinary remote host are dropped (zero,
  // broadcast, loopback, multicast), as is port 0; without it they are kept. Blanks around the
  // parts are allowed and ports may be hex: 0x1F40 is 8000. A port that is too large loses just
  // its own entry, but a malformed address ends the list.
  struct Case {
    const char* text;
    bool skipBad;
    std::vector<std::string> expect;  // as "a.b.c.d:port"
  } cases[] = {
      {"1.2.3.4:8000,5.6.7.8:9000", true, {"1.2.3.4:8000", "5.6.7.8:9000"}},
      {" 10.0.0.1 : 41000 , 10.0.0.2:0x1F40", true, {"10.0.0.1:41000", "10.0.0.2:8000"}},
      {"0.0.0.0:1,255.255.255.255:2,127.0.0.1:3,127.1.2.3:4,224.0.0.1:5,9.9.9.9:0,8.8.8.8:53", true,
       {"8.8.8.8:53"}},
      {"0.0.0.0:1,9.9.9.9:0,8.8.8.8:53", false, {"0.0.0.0:1", "9.9.9.9:0", "8.8.8.8:53"}},
      {"1.2.3.4:70000,5.6.7.8:80", false, {"5.6.7.8:80"}},  // a port past 16 bits is dropped
      {"1.2.3.4:80;5.6.7.8:81", true, {"1.2.3.4:80"}},      // another separator ends the list
      {"1.2.3.4", true, {}},                                // no port separator
      {"300.2.3.4:80,5.6.7.8:81", true, {}},                // a malformed address stops
      {"", true, {}},
  };
  for (const auto& c : cases) {
    vs_vector v(sizeof(qz_sock_addr), 4, 4);
    int n = StringUtils::hosts_to_addrs(c.text, v, ',', ':', c.skipBad);
    ASSERT_EQ(n, static_cast<int>(c.expect.size())) << c.text;
    ASSERT_EQ(v.count, c.expect.size()) << c.text;
    for (int i = 0; i < n; ++i) {
      const auto* a = static_cast<const qz_sock_addr*>(v.at(static_cast<uint32_t>(i)));
      char buf[32];
      EXPECT_EQ(std::string(StringUtils::AddrToStr(a->ip, a->port, buf)), c.expect[i]) << c.text;
    }
    // The array form must give the same entries in the same order, cut off at its capacity of two.
    qz_sock_addr arr[2];
    int m = StringUtils::hosts_to_addrs(c.text, arr, 2, ',', ':', c.skipBad);
    EXPECT_EQ(m, std::min(n, 2)) << c.text;
    for (int i = 0; i < m; ++i) {
      char buf[32];
      EXPECT_EQ(std::string(StringUtils::AddrToStr(arr[i].ip, arr[i].port, buf)), c.expect[i]);
    }
  }
}

// Expected bytes from the five-word table and the inverse of the descrambling formula:
// source byte = ((plain + i) mod 256) XOR mask[i mod 5], with '%' written "%%" and 0 "%0".
TEST(StringUtilsStored, DecodeString) {
  const int32_t* m = qz_get_mask();
  ASSERT_NE(m, nullptr);
  std::string plain = "stored constant text, with every byte: ";
  // The zero byte is among these, so the decoded text has to be compared by length and not as a C
  // string.
  for (int b = 0; b < 256; ++b) plain += static_cast<char>(b);
  std::string src;
  for (size_t i = 0; i < plain.size(); ++i) {
    // The sum wraps at 256 before the mask is applied: the last byte, 255 at index 294, gives 549,
    // which wraps to 37 and is then combined with m[4].
    uint8_t s = static_cast<uint8_t>((static_cast<uint8_t>(plain[i]) + i) & 0xff) ^ static_cast<uint8_t>(m[i % 5]);
    // The source is passed as a C string, so a raw zero would end it early; '%' introduces the
    // escapes and therefore needs one itself.
    if (s == '%') {
      src += "%%";
    } else if (s == 0) {
      src += "%0";
    } else {
      src += static_cast<char>(s);
    }
  }
  std::vector<char> out(plain.size() + 8, '#');
  EXPECT_EQ(StringUtils::decode_string(src.c_str(), out.data(), static_cast<int>(plain.size()) + 8),
            static_cast<int>(plain.size()));
  EXPECT_EQ(std::string(out.data(), plain.size()), plain);
  // The capacity counts decoded bytes, not source characters, and all five are used for text with
  // none kept for a terminator.
  EXPECT_EQ(StringUtils::decode_string(src.c_str(), out.data(), 5), 5);
  EXPECT_EQ(StringUtils::decode_string("", out.data(), 5), 0);
  EXPECT_EQ(StringUtils::decode_string(src.c_str(), out.data(), 0), 0);
}

}  // namespace
