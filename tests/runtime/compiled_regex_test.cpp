// The small regex engine against Python's re on a table of patterns of its syntax
// (tests/runtime/data/gen_regex_golden.py), its own rules where they differ from re, and
// hostile patterns and subjects.
#include "runtime/compiled_regex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/runtime/support/fixture_file.h"

namespace {

std::string unhex(const std::string& h) {
  std::string s;
  for (size_t i = 0; i + 1 < h.size(); i += 2) s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return s;
}

TEST(CompiledRegex, AgreesWithPythonRe) {
  auto rows = qztest::read_fixture_table("regex_golden.txt");
  ASSERT_GT(rows.size(), 40u);
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 5u);
    const std::string pattern = unhex(row[0]), subject = unhex(row[1]);
    SCOPED_TRACE("pattern " + pattern + " on " + subject);
    tCompiledRegex re;
    ASSERT_TRUE(re.compile(pattern.c_str()));
    int len = 0;
    const char* at = re.search(subject.c_str(), len);
    if (row[2].empty()) {
      EXPECT_EQ(at, nullptr);
      EXPECT_EQ(len, -1);
      continue;
    }
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(at - subject.c_str(), std::stoi(row[2]));
    EXPECT_EQ(len, std::stoi(row[3]));
    std::vector<std::string> want;
    if (!row[4].empty()) {
      size_t from = 0;
      while (from <= row[4].size()) {
        size_t comma = row[4].find(',', from);
        want.push_back(row[4].substr(from, comma - from));
        if (comma == std::string::npos) break;
        from = comma + 1;
      }
    }
    ASSERT_EQ(regex_capture_total(&re), static_cast<int>(want.size()));
    for (size_t i = 0; i < want.size(); ++i) {
      int n = 0;
      const char* c = regex_capture_get_string_test(&re, static_cast<int>(i), &n);
      ASSERT_NE(c, nullptr) << "capture " << i;
      EXPECT_EQ(std::to_string(c - subject.c_str()) + ":" + std::to_string(c - subject.c_str() + n), want[i])
          << "capture " << i;
    }
  }
}

struct Case {
  const char* pattern;
  const char* subject;
  int start;  // -1: no match
  int len;
};

// The engine's own rules: alternatives settle without the rest, sets test their
// characters one by one, a backslash makes the next character literal, and an empty
// match is taken at the first place it fits.
TEST(CompiledRegex, EngineRules) {
  const Case cases[] = {
      {"a*b", "aabx", 0, 3},
      {"(a|ab)c", "abc", -1, -1},  // the group settles on "a"; the c then fails
      {"(ab|a)c", "abc", 0, 3},
      {"[^0-9]", "5", -1, -1},
      {"[a-c]", "b", 0, 1},
      {"[z-a]", "mza", 1, 1},  // a backwards range holds only its first character
      {"\\.", "a.b", 1, 1},
      {"\\.", "ab", -1, -1},
      {"x{0}y", "y", 0, 1},  // {0} allows 0 or 1
      {"x{3,1}", "xxxxx", 0, 5},  // a maximum below the minimum sets no upper limit
      {"a*", "bbb", 0, 0},  // an empty match at the first place, not the subject's end
      {"^a*", "bbb", 0, 0},
      {"^b", "ab", -1, -1},
      {"", "abc", 0, 0},
      {"b", "abc", 1, 1},
  };
  for (const Case& c : cases) {
    int len = 0;
    const char* at = regex_search_once(c.pattern, c.subject, &len);
    EXPECT_EQ(at ? at - c.subject : -1, c.start) << c.pattern << " on " << c.subject;
    EXPECT_EQ(len, c.len) << c.pattern << " on " << c.subject;
  }
  // A length argument shorter than the text ends the subject there.
  int len = 3;
  EXPECT_EQ(regex_search_once("d", "abcd", &len), nullptr);
  len = 4;
  EXPECT_NE(regex_search_once("d", "abcd", &len), nullptr);
}

TEST(CompiledRegex, Captures) {
  tCompiledRegex re;
  ASSERT_TRUE(re.compile("<\\d+>-<\\d+>"));
  const char* subject = "12-345";
  int len = 0;
  ASSERT_EQ(re.search(subject, len), subject);
  EXPECT_EQ(len, 6);
  EXPECT_EQ(regex_capture_get_uint64(&re, 0, 99), 12u);
  EXPECT_EQ(regex_capture_get_uint64(&re, 1, 99), 345u);
  EXPECT_EQ(regex_capture_get_uint64(&re, 2, 99), 99u) << "not below the capture count";
  EXPECT_FALSE(regex_capture_isvalid(&re, 10));
  EXPECT_FALSE(regex_capture_isvalid(&re, -1));
  // A capacity below the capture: the capacity is copied and no NUL added.
  char buf[8];
  std::memset(buf, 'Z', sizeof buf);
  int cap = 2;
  ASSERT_EQ(regex_capture_get_string(&re, 1, buf, &cap), buf);
  EXPECT_EQ(cap, 2);
  EXPECT_EQ(std::string(buf, 3), "34Z");
  cap = 8;
  ASSERT_EQ(regex_capture_get_string(&re, 1, buf, &cap), buf);
  EXPECT_STREQ(buf, "345");
  // An escaped angle bracket is literal and opens no capture.
  ASSERT_TRUE(re.compile("\\<b"));
  EXPECT_NE(re.search("a<b", len), nullptr);
  EXPECT_EQ(regex_capture_total(&re), 0);
  // Digits that pass 64 bits saturate.
  ASSERT_TRUE(re.compile("<\\d+>"));
  len = 0;  // the whole text
  ASSERT_NE(re.search("123456789012345678901234567890", len), nullptr);
  EXPECT_EQ(regex_capture_get_uint64(&re, 0, 0), UINT64_MAX);
}

TEST(CompiledRegex, HostilePatternsAreRefusedOrBounded) {
  const char* malformed[] = {"(ab", "ab)", "[abc", "a]", "x{2", "x}", "a|b", "abc\\", "*a", "(*a)", "a**", "<*",
                             "x{1,2,3}", "x{a}"};
  for (const char* p : malformed) {
    tCompiledRegex re;
    EXPECT_FALSE(re.compile(p)) << p;
    int len = 0;
    EXPECT_EQ(re.search("ab)]}|*", len), nullptr) << p;
    EXPECT_EQ(len, -1);
  }
  tCompiledRegex re;
  EXPECT_FALSE(re.compile(std::string(256, 'a').c_str())) << "longer than 255 characters";
  EXPECT_TRUE(re.compile(std::string(255, 'a').c_str()));
  EXPECT_FALSE(re.compile(nullptr));
  // Backtracking that would take about 30^10 steps stops at the step limit.
  ASSERT_TRUE(re.compile("a*a*a*a*a*a*a*a*a*a*c"));
  const std::string as(30, 'a');
  int len = 0;
  EXPECT_EQ(re.search(as.c_str(), len), nullptr);
  EXPECT_EQ(len, -1);
  EXPECT_TRUE(re.exhausted);
  EXPECT_LE(re.steps, tCompiledRegex::kMaxSteps + 1);
  // Deep nesting and long subjects stay within the limit too.
  std::string nested;
  for (int i = 0; i < 40; ++i) nested += "(";
  nested += "a+";
  for (int i = 0; i < 40; ++i) nested += ")*";
  ASSERT_TRUE(re.compile(nested.c_str())) << nested;
  const std::string long_subject(100000, 'a');
  const char* at = re.search(long_subject.c_str(), len);
  EXPECT_TRUE(at != nullptr || re.exhausted);
}

}  // namespace
