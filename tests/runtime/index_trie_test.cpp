#include "runtime/index_trie.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <map>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();  // the sanitizers' own allocator
#endif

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

size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// A key costs about its own length, not a node per character, and a trie never holds more
// than its bound per id, however many names a hostile index repeats under its ids.
TEST(IndexTrie, MemoryIsBoundedPerId) {
  const size_t before = heap_in_use();
  {
    CIndexTrie trie(4);
    const std::string longest(CIndexTrie::kMaxKeyLen, 'x');
    ASSERT_EQ(trie.addKey(longest.c_str(), 0, 0, 2), 1);
    EXPECT_LT(heap_in_use() - before, 4u * 1024) << "one key of 1,024 characters";
    EXPECT_LE(trie.bytesUsed(), CIndexTrie::kBytesPerId);
    // Other long names under the same few ids: refused once the bound is reached.
    int taken = 1;
    for (int i = 1; i < 100; ++i) {
      std::string name = std::to_string(i) + longest.substr(8);
      taken += trie.addKey(name.c_str(), uint32_t(i % 4), 0, 2);
    }
    EXPECT_EQ(taken, 4);
    EXPECT_LE(trie.bytesUsed(), 4 * CIndexTrie::kBytesPerId);
    EXPECT_LT(heap_in_use() - before, 4 * CIndexTrie::kBytesPerId + 4096);
    // The keys held still read back, and a refused one is not found.
    uint32_t id = 9, value = 9;
    trie.getId(longest.c_str(), id, value);
    EXPECT_EQ(id, 0u);
    id = 9;
    trie.getId((std::to_string(50) + longest.substr(8)).c_str(), id, value);
    EXPECT_EQ(id, 9u);
    // An existing key is overwritten without costing more.
    const size_t used = trie.bytesUsed();
    EXPECT_EQ(trie.addKey(longest.c_str(), 3, 7, 4), 1);
    EXPECT_EQ(trie.bytesUsed(), used);
  }
  EXPECT_LE(heap_in_use(), before + 64);
}

// Walks that end inside a key, on a key, past one, or on a character no key has.
TEST(IndexTrie, WalksAsATrieDoes) {
  CIndexTrie trie(8);
  const std::vector<std::string> keys = {"a", "ab", "abc.ts", "abd.ts", "b/seg_1.ts", "b/seg_10.ts"};
  for (size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(trie.addKey(keys[i].c_str(), uint32_t(i), uint32_t(i + 10), 2), 1);
  const struct {
    const char* walk;
    int n;
    uint32_t id;  // 7: untouched
  } cases[] = {{"a", 0, 0},           {"ab", 0, 1},          {"abc", 0, CIndexTrie::kUnset},
               {"abc.ts", 0, 2},      {"abc.tsx", 0, 7},     {"abe", 0, 7},
               {"b", 0, CIndexTrie::kUnset}, {"b/seg_1", 0, CIndexTrie::kUnset}, {"b/seg_1.ts", 0, 4},
               {"b/seg_10.ts.ts", 11, 5}, {"b/seg_2.ts", 0, 7}, {"abd.ts", 3, CIndexTrie::kUnset},
               {"c", 0, 7},           {"ab\x80", 0, 7},      {"`", 0, 7}};
  for (const auto& c : cases) {
    uint32_t id = 7, value = 7;
    trie.getId(c.walk, id, value, c.n);
    EXPECT_EQ(id, c.id) << c.walk << "/" << c.n;
    if (c.id < 7) {
      EXPECT_EQ(value, c.id + 10) << c.walk;
    }
  }
}

}  // namespace
