/*
 * Compares the bit set with a slow model, and checks its byte layout, word counts, size cap,
 * resizing and byte window by fixed cases. The random test applies the same sets and clears to
 * both, and expect_same then asks both the same questions. Positions past the last bit are used on
 * purpose, because the answers there are part of what callers get.
 */
#include "runtime/bit_set.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The reference model: one bool per bit, every answer by a plain walk.
struct Model {
  std::vector<bool> bits;
  uint32_t count(bool v, uint32_t from, uint32_t to) const {
    uint32_t end = std::min<uint32_t>(to, static_cast<uint32_t>(bits.size()));
    uint32_t n = 0;
    for (uint32_t i = from; i < end; ++i) n += bits[i] == v;
    return n;
  }
  // Returns the size when no such bit follows, which is also the answer for a start past the end.
  uint32_t next(uint32_t start, bool v) const {
    for (uint32_t i = start; i < bits.size(); ++i) {
      if (bits[i] == v) return i;
    }
    return static_cast<uint32_t>(bits.size());
  }
  // Signed, because two kinds of miss must stay apart: -1 when no such bit lies at or below i, and
  // the size when i itself is past the end.
  int64_t pre(uint32_t i, bool v) const {
    if (i >= bits.size()) return static_cast<int64_t>(bits.size());
    for (int64_t k = i; k >= 0; --k) {
      if (bits[static_cast<size_t>(k)] == v) return k;
    }
    return -1;
  }
  // Length of the run of equal bits around i. For bits 0 1 1 1 0 and i = 2, lo stops at 1 and hi
  // at 3, which gives 3.
  uint32_t area(uint32_t i) const {
    if (i >= bits.size()) return 0;
    uint32_t lo = i, hi = i;
    while (lo > 0 && bits[lo - 1] == bits[i]) --lo;
    while (hi + 1 < bits.size() && bits[hi + 1] == bits[i]) ++hi;
    return hi - lo + 1;
  }
};

void expect_same(const CBitSet& s, const Model& m, std::mt19937& rng, const std::string& where) {
  const uint32_t n = static_cast<uint32_t>(m.bits.size());
  ASSERT_EQ(s.bit_count(), n) << where;
  for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(s.get_bit(i), m.bits[i] ? 1 : 0) << where << " bit " << i;
  for (int k = 0; k < 40; ++k) {
    // The 70 extra positions reach more than one 64-bit word past the end. a may also be at or
    // above b, and such an empty range must count 0.
    uint32_t a = rng() % (n + 70);
    uint32_t b = rng() % (n + 70);
    bool v = rng() & 1;
    ASSERT_EQ(s.count(v, a, b), a < b ? m.count(v, a, b) : 0u) << where << " count " << v << " " << a << " " << b;
    ASSERT_EQ(s.nextBit(a, v), m.next(a, v)) << where << " next " << a;
    ASSERT_EQ(s.preBit(a, v), m.pre(a, v)) << where << " pre " << a;
    ASSERT_EQ(s.area_count(a), m.area(a)) << where << " area " << a;
  }
  ASSERT_EQ(s.first(true), m.next(0, true)) << where;
  ASSERT_EQ(s.first(false), m.next(0, false)) << where;
}

TEST(BitSet, MatchesAReferenceModelOnRandomSequences) {
  std::mt19937 rng(12345);
  // The sizes sit just below, on and just above the word edges at 64 and 128, where a wrong mask
  // for the last word would show.
  const uint32_t sizes[] = {1, 7, 63, 64, 65, 127, 128, 129, 200, 1000, 4099};
  for (uint32_t n : sizes) {
    for (int round = 0; round < 3; ++round) {
      bool fill = round == 1;
      CBitSet s(n);
      s.init(n, fill);
      Model m{std::vector<bool>(n, fill)};
      // Clustered runs and scattered flips, as piece maps fill up.
      for (int op = 0; op < 300; ++op) {
        // The start can be up to two past the last bit, and one operation in four is a run of 0 to
        // 79 bits, so runs cross both word edges and the end of the set.
        uint32_t i = rng() % (n + 3);
        bool set = rng() % 3 != 0;
        uint32_t run = rng() % 4 == 0 ? rng() % 80 : 1;
        for (uint32_t k = i; k < i + run; ++k) {
          // Both calls return the bit's value from before the change.
          int prev = set ? s.set_bit(k) : s.clear_bit(k);
          if (k < n) {
            ASSERT_EQ(prev, m.bits[k] ? 1 : 0);
            m.bits[k] = set;
          } else {
            ASSERT_EQ(prev, 0);  // beyond the bit count nothing changes
          }
        }
        if (op % 50 == 0) expect_same(s, m, rng, "n=" + std::to_string(n) + " op=" + std::to_string(op));
      }
      expect_same(s, m, rng, "n=" + std::to_string(n) + " end");
    }
  }
}

TEST(BitSet, StorageLayoutMatchesPythonIntegers) {
  std::ifstream in(std::string(QZ_TEST_DATA_DIR) + "/bitset_layout.txt");
  ASSERT_TRUE(in.good());
  std::string line;
  int cases = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    uint32_t n;
    std::string bits, hex;
    // A row holds the bit count, a comma list of set bits and the storage in hex. The fields are
    // split at blanks, so the list can't be left empty: the hex would be read in its place.
    ls >> n >> bits >> hex;
    CBitSet s(n);
    std::istringstream bs(bits);
    std::string b;
    while (std::getline(bs, b, ',')) s.set_bit(static_cast<uint32_t>(std::stoul(b)));
    // Two hex digits for each byte, rounded up: 9 bits take 2 bytes, so 4 digits.
    ASSERT_EQ(hex.size(), (n + 7) / 8 * 2);
    for (size_t i = 0; i < hex.size() / 2; ++i) {
      unsigned want = static_cast<unsigned>(std::stoul(hex.substr(i * 2, 2), nullptr, 16));
      ASSERT_EQ(s.storage()[i], want) << "n=" << n << " byte " << i;
    }
    uint8_t bit = 0;
    uint8_t* byte = s.goto_bit(n - 1, bit);
    EXPECT_EQ(byte, s.storage() + (n - 1) / 8);
    EXPECT_EQ(bit, (n - 1) % 8);
    ++cases;
  }
  EXPECT_GE(cases, 7);
}

TEST(BitSet, InlineUpToSixtyFourBitsThenOneSpareWord) {
  struct Case {
    uint32_t bits;
    uint16_t words;
  } cases[] = {{0, 1}, {1, 1}, {64, 1}, {65, 3}, {128, 3}, {129, 4}, {4096, 65}};
  // Above 64 bits the count is the words needed plus one: 65 bits need 2 and report 3, and 4096
  // need 64 and report 65.
  for (const Case& c : cases) {
    CBitSet s(c.bits);
    EXPECT_EQ(s.word_count(), c.words) << c.bits;
  }
  CBitSet full(100);
  full.reset(true);
  EXPECT_EQ(full.count(true, 10, 1000), 90u);  // only bits 10 .. 99
  EXPECT_EQ(full.nextBit(0, false), 100u);
  CBitSet first(300);
  for (uint32_t i = 0; i < 200; ++i) first.set_bit(i);
  EXPECT_EQ(first.nextBit(0, false), 200u);
  EXPECT_EQ(first.set_bit(300), 0);
  EXPECT_EQ(first.get_bit(300), 0);
  EXPECT_EQ(first[1000], first.get_bit(299));
}

TEST(BitSet, RefusesSetsTheWordCountCannotHold) {
  CBitSet s(CBitSet::kMaxBits);
  EXPECT_EQ(s.bit_count(), CBitSet::kMaxBits);
  // 65535 is the most a 16-bit word count can hold, which is what limits the size.
  EXPECT_EQ(s.word_count(), 65535);
  EXPECT_EQ(s.set_bit(CBitSet::kMaxBits - 1), 0);
  EXPECT_EQ(s.get_bit(CBitSet::kMaxBits - 1), 1);
  // A refused init leaves the set empty, whereas the refused resize below keeps the old size.
  EXPECT_FALSE(s.init(CBitSet::kMaxBits + 1, false));
  EXPECT_EQ(s.bit_count(), 0u);
  EXPECT_EQ(s.set_bit(0), 0);  // an empty set takes nothing
  // A constructor has no result to return, so a refused size shows as a bit count of 0.
  CBitSet big(5000000);
  EXPECT_EQ(big.bit_count(), 0u);
  CBitSet r(10);
  EXPECT_FALSE(r.resize(CBitSet::kMaxBits + 64, true));
  EXPECT_EQ(r.bit_count(), 10u);
}

TEST(BitSet, ResizeCopyAndWindow) {
  CBitSet s(40);
  s.set_bit(3);
  s.set_bit(39);
  ASSERT_TRUE(s.resize(150, true));
  EXPECT_EQ(s.bit_count(), 150u);
  EXPECT_EQ(s.get_bit(3), 1);
  EXPECT_EQ(s.get_bit(39), 1);
  EXPECT_EQ(s.get_bit(4), 0);
  // The old 40 bits lived in the word for bits 0 to 63, so the count starts at 64, the first new
  // word: 150 - 64 = 86.
  EXPECT_EQ(s.count(true, 64, 150), 86u);  // new words filled with the fill value
  CBitSet copy;
  ASSERT_TRUE(copy.reset(s, false));
  for (uint32_t i = 0; i < 150; ++i) ASSERT_EQ(copy.get_bit(i), s.get_bit(i)) << i;

  // Window: drop the first two bytes, zero-filled at the end.
  CBitSet w(80);  // 10 bytes, on the heap
  for (uint32_t i = 16; i < 24; ++i) w.set_bit(i);
  w.set_bit(79);
  // Two bytes are 16 bits, so bits 16 to 23 move to 0 to 7 and bit 79 moves to 63, nine set bits
  // in all.
  w.moveWidnowBytes(2, false);
  EXPECT_EQ(w.count(true, 0, 80), 9u);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(w.get_bit(i), 1) << i;
  EXPECT_EQ(w.get_bit(63), 1);
  EXPECT_EQ(w.get_bit(79), 0);
  w.moveWidnowBytes(2, true);
  EXPECT_EQ(w.count(true, 64, 80), 16u);
  // 100 bytes is more than the 10 the set has, so nothing old survives and only the fill is left.
  w.moveWidnowBytes(100, false);
  EXPECT_EQ(w.count(true, 0, 80), 0u);
  CBitSet in(64);
  in.set_bit(0);
  in.moveWidnowBytes(1, false);  // inline sets are left alone
  EXPECT_EQ(in.get_bit(0), 1);
}

}  // namespace
