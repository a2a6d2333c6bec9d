#include "runtime/index_trie.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/runtime/support/log_capture.h"

namespace {

TEST(IndexTrie, AddGetAndOverwrite) {
  CIndexTrie trie(16);
  EXPECT_EQ(trie.addKey("a.ts", 3, 30, 1), 1);
  EXPECT_EQ(trie.addKey("ab.ts", 4, 40, 0), 1);
  uint8_t type = 9;
  EXPECT_STREQ(trie.getKey(3, type), "a.ts");
  EXPECT_EQ(type, 1);
  uint32_t id = 0, value = 0;
  trie.getId("a.ts", id, value);
  EXPECT_EQ(id, 3u);
  EXPECT_EQ(value, 30u);
  EXPECT_EQ(trie.addKey("a.ts", 5, 9, 0), 1);
  trie.getId("a.ts", id, value);
  EXPECT_EQ(id, 5u);
  EXPECT_EQ(value, 9u);
  EXPECT_STREQ(trie.getKey(5, type), "a.ts");
  EXPECT_EQ(trie.getKey(3, type), nullptr);

  trie.getId("a.", id, value);  // a proper prefix is no key
  EXPECT_EQ(id, 0xFFFFFFFFu);
  EXPECT_EQ(value, 0xFFFFFFFFu);
  id = value = 7;
  trie.getId("zz.ts", id, value);  // leaves the trie: untouched
  EXPECT_EQ(id, 7u);
  EXPECT_EQ(value, 7u);
  trie.getId("ab.ts?tkn=1", id, value, 5);  // first n characters
  EXPECT_EQ(id, 4u);
}

TEST(IndexTrie, KeyEndsAndRefusals) {
  CIndexTrie trie(8);
  EXPECT_EQ(trie.addKey("seg1.ts\r\n", 1, 1, 0), 1);
  EXPECT_EQ(trie.addKey("seg2.ts?token=abc", 2, 2, 0, '?'), 1);
  uint8_t type;
  EXPECT_STREQ(trie.getKey(1, type), "seg1.ts");
  EXPECT_STREQ(trie.getKey(2, type), "seg2.ts");
  struct Case {
    const char* name;
    uint32_t id;
  } refused[] = {{nullptr, 0}, {"", 0}, {"\r\n", 0}, {"x.ts", 8}, {"caf\xc3\xa9.ts", 3}};
  for (const auto& c : refused) EXPECT_EQ(trie.addKey(c.name, c.id, 0, 0), 0) << (c.name ? c.name : "null");
  uint32_t id = 11, value = 11;
  trie.getId("caf\xc3\xa9.ts", id, value);
  EXPECT_EQ(id, 11u);
  std::string longKey(CIndexTrie::kMaxKeyLen + 1, 'k');
  EXPECT_EQ(trie.addKey(longKey.c_str(), 4, 0, 0), 0);
  longKey.pop_back();
  EXPECT_EQ(trie.addKey(longKey.c_str(), 4, 0, 0), 1);
  EXPECT_EQ(trie.getKey(100, type), nullptr);
}

TEST(IndexTrie, EmptyTrieLogs) {
  qztest::LogCapture cap;
  CIndexTrie trie(4);
  uint32_t id = 1, value = 1;
  trie.getId("a", id, value);
  EXPECT_TRUE(cap.contains("index trie, get id failed, root or key is null"));
  uint8_t type;
  EXPECT_EQ(trie.getKey(0, type), nullptr);
  EXPECT_TRUE(cap.contains("index trie, get key failed, root is null"));
}

// Against std::map over segment names of a real-looking index.
TEST(IndexTrie, AgreesWithAMap) {
  CIndexTrie trie(2000);
  std::map<std::string, uint32_t> ref;
  for (uint32_t i = 0; i < 2000; ++i) {
    std::string name = "720p/seg_" + std::to_string(1766300 + (i * 7919) % 5000) + ".ts";
    ASSERT_EQ(trie.addKey(name.c_str(), i, i * 10, 1), 1);
    ref[name] = i;
  }
  for (const auto& kv : ref) {
    uint32_t id = 0, value = 0;
    trie.getId(kv.first.c_str(), id, value);
    EXPECT_EQ(id, kv.second) << kv.first;
    EXPECT_EQ(value, kv.second * 10);
    uint8_t type = 0;
    EXPECT_EQ(std::string(trie.getKey(kv.second, type)), kv.first);
  }
}

}  // namespace
