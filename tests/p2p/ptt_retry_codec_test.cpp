/*
 * Checks the coder and decoder of missing-piece lists against fixed byte strings, a plain set and
 * a file of reference cases. A CBitSet holds a set bit for each received piece; the coder turns
 * the clear bits from a start position into bytes and returns where to resume, and the decoder
 * pushes the piece numbers on a stack that a helper empties in order. Length and count go both
 * ways, room and limit in, bytes and pieces out, so they must be set again before each call.
 * Broken input and the stack's own growth are covered too.
 */
#include "p2p/ptt_retry_codec.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "runtime/bit_set.h"
#include "tests/runtime/support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes two digits at a time; a single digit left at the end is ignored, and a pair that does not
// start with a hex digit makes std::stoul throw.
Bytes hex(const std::string& s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return out;
}

// A set of n pieces, all received except `missing`.
void make(CBitSet& b, uint32_t n, const std::vector<uint32_t>& missing) {
  // In a helper this assertion leaves only the helper; the calling test goes on after recording
  // the failure.
  ASSERT_TRUE(b.init(n, true));
  for (uint32_t m : missing) b.clear_bit(m);
}

// Takes the oldest entry first, so the result is in the order the decoder pushed and can be
// compared with an ascending list. The stack is empty afterwards.
std::vector<uint32_t> drain(vs_stack<unsigned int>& s) {
  std::vector<uint32_t> v;
  unsigned int x;
  while (s.pop(x)) v.push_back(x);
  return v;
}

struct Vector {
  const char* what;
  uint32_t size;
  std::vector<uint32_t> missing;
  const char* code;
  uint32_t nums;
};

// An area is a 4-byte base, groups of a word number and a 32-bit mask, ff, then 16-bit offsets
// ended by ffff. Pieces 40, 41 and 45 become base 32, word 0 and mask 0x2300, whose bits 8, 9 and
// 13 are the pieces less 32. Piece 40 alone becomes base 32 and offset 8. A further ff opens the
// next area, as for 15000 = 0x3a80 + 24.
TEST(PttRetryCodec, ExampleByteStringsBothWays) {
  const Vector cases[] = {
      {"piece 40 of 100", 100, {40}, "00000020ff0008ffff", 1},
      {"pieces 40, 41, 45", 100, {40, 41, 45}, "000000200000002300ff", 3},
      {"5 and 15000 of 20000", 20000, {5, 15000}, "00000000ff0005ffffff00003a80ff0018ffff", 2},
      {"first 32 gives base 0", 100, {32}, "00000000ff0020ffff", 1},
      {"first 33 gives base 32", 100, {33}, "00000020ff0001ffff", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CBitSet b;
    make(b, c.size, c.missing);
    uint8_t out[1500];
    uint32_t len = sizeof out, nums = 0;
    uint32_t resume = ptt_retry_packet_code(b, out, len, 0, &nums, c.size);
    EXPECT_EQ(Bytes(out, out + len), hex(c.code));
    EXPECT_EQ(nums, c.nums);
    EXPECT_EQ(resume, c.size);
    Bytes code = hex(c.code);
    vs_stack<unsigned int> s;
    EXPECT_EQ(ptt_retry_packet_decode(code.data(), static_cast<uint32_t>(code.size()), c.size, s), code.size());
    EXPECT_EQ(drain(s), c.missing);
  }
}

TEST(PttRetryCodec, NothingMissingOrNothingToConsider) {
  CBitSet b;
  make(b, 100, {10});
  uint8_t out[64];
  // 7 is a marker: it must survive, since the coder leaves nums alone when it codes nothing.
  uint32_t len = sizeof out, nums = 7;
  EXPECT_EQ(ptt_retry_packet_code(b, out, len, 11, &nums, 100), 100u) << "no clear bit from start on";
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(nums, 7u) << "nums untouched";
  // The call before set len to 0; without this the next one would be given no room and prove
  // nothing.
  len = sizeof out;
  EXPECT_EQ(ptt_retry_packet_code(b, out, len, 50, nullptr, 50), 50u) << "end <= start";
  EXPECT_EQ(len, 0u);
  len = sizeof out;
  // The end is exclusive, so the clear bit 10 does not count when the end is 10.
  EXPECT_EQ(ptt_retry_packet_code(b, out, len, 0, nullptr, 10), 10u) << "first clear bit at end";
  EXPECT_EQ(len, 0u);
}

TEST(PttRetryCodec, EveryTenthOfTwentyThousandFillsSeveralAreas) {
  CBitSet b;
  std::vector<uint32_t> missing;
  for (uint32_t i = 0; i < 20000; i += 10) missing.push_back(i);
  make(b, 20000, missing);
  std::vector<uint8_t> out(20000);
  uint32_t len = static_cast<uint32_t>(out.size()), nums = 0;
  // With an end of 0 the coder goes to the end of the set, which is why it returns 20000.
  EXPECT_EQ(ptt_retry_packet_code(b, out.data(), len, 0, &nums, 0), 20000u);
  EXPECT_EQ(nums, missing.size());
  // Areas of 255 words: later areas start with 0xFF and a base 8160 further on.
  uint32_t found = 0;
  // A word number is one byte and 0xFF is taken as the end mark, which leaves 255 words of 32
  // pieces, 8160 in all. The later bases below 20000 are 8160 and 16320, hence the two finds
  // expected.
  for (uint32_t a = 1; a * 8160 < 20000; ++a) {
    uint8_t want[5] = {0xFF, 0, 0, 0, 0};
    uint32_t base = a * 8160;
    want[1] = uint8_t(base >> 24), want[2] = uint8_t(base >> 16), want[3] = uint8_t(base >> 8), want[4] = uint8_t(base);
    for (uint32_t i = 0; i + 5 <= len; ++i)
      if (std::equal(want, want + 5, out.begin() + i) && out[i - 1] == 0xFF) {
        ++found;
        break;
      }
  }
  EXPECT_EQ(found, 2u);
  vs_stack<unsigned int> s;
  EXPECT_EQ(ptt_retry_packet_decode(out.data(), len, 20000, s), len);
  EXPECT_EQ(drain(s), missing);
}

// Coding in rounds with a small room: each round's code decodes to exactly the
// missing pieces between the round's first word and its resume position, and
// the rounds together give every missing piece once. The reference is a plain
// set of the missing pieces.
TEST(PttRetryCodec, RoundsWithLittleRoomLoseNothing) {
  // The fixed seed gives the same trials on every run, so a failing trial number can be run again.
  std::mt19937 rng(20261221);
  for (int trial = 0; trial < 150; ++trial) {
    uint32_t n = 1 + rng() % 20480;
    uint32_t pct = rng() % 101;
    CBitSet b;
    ASSERT_TRUE(b.init(n, true));
    std::set<uint32_t> missing;
    for (uint32_t i = 0; i < n; ++i)
      if (rng() % 100 < pct) {
        b.clear_bit(i);
        missing.insert(i);
      }
    // From 10 to 73 bytes. Ten is what one area with a single group takes: 4 for the base, 5 for
    // the group and 1 for the mark.
    uint32_t room = 10 + rng() % 64;
    // About one trial in three also limits the pieces per round; 0 stands for no limit.
    uint32_t limit = rng() % 3 == 0 ? 1 + rng() % 50 : 0;
    std::set<uint32_t> got;
    uint32_t pos = 0;
    for (int round = 0; round < 100000 && pos < n; ++round) {
      std::vector<uint8_t> out(room);
      // nums goes in as the limit and comes back as the number of pieces coded, so it is set
      // afresh in each round.
      uint32_t len = room, nums = limit;
      uint32_t next = ptt_retry_packet_code(b, out.data(), len, pos, &nums, n);
      ASSERT_LE(len, room);
      if (len == 0) {
        ASSERT_EQ(next, n) << "nothing coded only when nothing is left";
        break;
      }
      ASSERT_GT(next, pos) << "progress, trial " << trial;
      vs_stack<unsigned int> s;
      ASSERT_EQ(ptt_retry_packet_decode(out.data(), len, n, s), len) << "trial " << trial;
      std::vector<uint32_t> dec = drain(s);
      EXPECT_EQ(dec.size(), nums);
      // The code starts at the word of the first missing piece (0 below 33),
      // never before the word of the resume position.
      uint32_t firstMissing = *missing.lower_bound(pos);
      uint32_t from = firstMissing < 33 ? 0 : (firstMissing & ~31u);
      // Coding starts at a whole word but not before the word of pos. With pos 32 and piece 32
      // missing, the line above gives 0 and this one raises it to 32.
      if (from < (pos & ~31u)) from = pos & ~31u;
      // May begin before pos: with pos 40 and both 35 and 42 missing, the word from 32 is coded
      // whole and 35 comes again. Collecting into a set makes that harmless.
      std::vector<uint32_t> want(missing.lower_bound(from), missing.lower_bound(next));
      ASSERT_EQ(dec, want) << "trial " << trial << " round " << round << " room " << room;
      got.insert(dec.begin(), dec.end());
      pos = next;
    }
    EXPECT_EQ(got, missing) << "trial " << trial;
  }
}

TEST(PttRetryCodec, ResumingAtThirtyTwoMakesProgress) {
  // Word 0 holds a group; with room for one item only, the literal "first below
  // 33 gives base 0" would code word 0 again and resume at 32 for ever.
  CBitSet b;
  make(b, 100, {1, 2, 32, 33});
  uint8_t out[10];
  uint32_t len = sizeof out;
  EXPECT_EQ(ptt_retry_packet_code(b, out, len, 0, nullptr, 100), 32u);
  // Base 0, word 0 and mask 6 for pieces 1 and 2. This fills all ten bytes, so pieces 32 and 33
  // have to wait for the next call with base 32 and mask 3.
  EXPECT_EQ(Bytes(out, out + len), hex("000000000000000006ff"));
  len = sizeof out;
  EXPECT_EQ(ptt_retry_packet_code(b, out, len, 32, nullptr, 100), 64u);
  EXPECT_EQ(Bytes(out, out + len), hex("000000200000000003ff"));
}

TEST(PttRetryCodec, EndCutsTheLastWord) {
  CBitSet b;
  make(b, 100, {40, 41, 45, 90});
  uint8_t out[64];
  uint32_t len = sizeof out, nums = 0;
  // Pieces 40, 41 and 45 share a word, but 45 is not below 44 and must be left out of the mask.
  // The resume position is the end itself, not a word boundary.
  EXPECT_EQ(ptt_retry_packet_code(b, out, len, 0, &nums, 44), 44u);
  EXPECT_EQ(nums, 2u);
  vs_stack<unsigned int> s;
  ptt_retry_packet_decode(out, len, 100, s);
  EXPECT_EQ(drain(s), (std::vector<uint32_t>{40, 41}));
}

struct DecodeCase {
  const char* what;
  const char* code;
  uint32_t end;
  // Bytes accepted before the decoder stopped. A group cut short after base and one whole group
  // gives 4 + 5 = 9; a base that is itself refused gives 0.
  uint32_t consumed;
  std::vector<uint32_t> pieces;
  // Text the log must contain; null means the log is not checked.
  const char* log;
};

TEST(PttRetryCodec, DecoderStopsAtStructuralErrors) {
  // In the last row word 7 adds 224 to the base 0xffffffe0, which passes 2^32. In 32 bits that
  // would wrap to 192 and report pieces 192 to 195, so the expected list is empty although all ten
  // bytes are consumed.
  const DecodeCase cases[] = {
      {"base equal to end", "00000064ff0001ffff", 100, 0, {}, "area-begin is error![100,100]"},
      {"shorter than an area", "00000020ff0008ff", 100, 0, {}, nullptr},
      {"group ending the data is dropped", "0000002000000023000100000001", 100, 9, {40, 41, 45}, "find error len,groupV"},
      {"group cut short", "000000200000002300" "01000000", 100, 9, {40, 41, 45}, "error tail flag"},
      {"single past end is skipped, run stays open", "00000020ff00080064ffff", 100, 11, {40}, "find error seq"},
      {"partial single", "00000020ff0008000900", 100, 9, {40, 41}, "error tail flag"},
      {"ends inside a run", "00000020ff00080009", 100, 9, {40, 41}, nullptr},
      {"group stops at the first piece not below end", "0000002000ffffffffff", 37, 10, {32, 33, 34, 35, 36}, nullptr},
      {"second area", "00000000ff0001ffffff00000040000000000bff", 100, 20, {1, 64, 65, 67}, nullptr},
      {"base near 2^32 does not wrap", "ffffffe0070000000fff", 0xFFFFFFFFu, 10, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qztest::LogCapture cap;
    Bytes d = hex(c.code);
    vs_stack<unsigned int> s;
    EXPECT_EQ(ptt_retry_packet_decode(d.data(), static_cast<uint32_t>(d.size()), c.end, s), c.consumed);
    EXPECT_EQ(drain(s), c.pieces);
    if (c.log) {
      EXPECT_TRUE(cap.contains(c.log));
    }
  }
}

TEST(PttRetryCodec, StackGrowthAndOffsets) {
  vs_stack<unsigned int> s;
  for (unsigned i = 0; i < 40; ++i) ASSERT_TRUE(s.push(i));
  EXPECT_EQ(s.capacity(), 48u);
  unsigned v;
  for (int i = 0; i < 40; ++i) s.pop(v);
  // Forty entries are already taken, so these eight fill places 40 to 47 of 48. The next push
  // moves them to the front instead of growing, leaving nine entries and a read position of 0.
  for (unsigned i = 0; i < 8; ++i) s.push(100 + i);
  s.push(200);  // full: the taken entries make room first
  EXPECT_EQ(s.readIdx(), 0u);
  EXPECT_EQ(s.count(), 9u);
  // Adds the base to every waiting entry, the first and the last included.
  ptt_retry_decode_offset_base(s, 1000);
  EXPECT_EQ(s.at(0), 1100u);
  EXPECT_EQ(s.at(8), 1200u);
  const uint8_t plain[8] = {0, 1, 0, 2, 0, 3, 0, 200};
  EXPECT_EQ(ptt_retry_packet_decode_normal16(plain, 4, 100, s), 2u);
  EXPECT_EQ(s.at(0), 1u);
  EXPECT_EQ(s.at(1), 3u);
}

}  // namespace

namespace {

// Cases coded by an independent reference coder (tests/p2p/data/gen_retry_golden.py).
TEST(PttRetryCodec, MatchesTheReferenceCoder) {
  std::ifstream in(std::string(QZ_TEST_DATA_DIR) + "/retry_golden.txt");
  ASSERT_TRUE(in.good());
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    uint32_t size, start, end, room, limit, resume;
    std::string missing, code, nums;
    // Fields are split at blanks, so an empty one could not be read; the file writes "-" for it
    // instead.
    ls >> size >> start >> end >> room >> limit >> missing >> code >> nums >> resume;
    CBitSet b;
    ASSERT_TRUE(b.init(size, true));
    std::set<uint32_t> miss;
    if (missing != "-") {
      std::istringstream ms(missing);
      std::string r;
      while (std::getline(ms, r, ',')) {
        size_t dash = r.find('-');
        // A range includes both ends. For a single number find returns npos, and npos + 1 wraps to
        // 0, so both substrings are the whole number and one bit is cleared.
        uint32_t a = static_cast<uint32_t>(std::stoul(r.substr(0, dash))), z = static_cast<uint32_t>(std::stoul(r.substr(dash + 1)));
        for (uint32_t i = a; i <= z; ++i) b.clear_bit(i);
      }
    }
    std::vector<uint8_t> out(room);
    uint32_t len = room, got = limit;
    uint32_t r = ptt_retry_packet_code(b, out.data(), len, start, &got, end);
    SCOPED_TRACE(testing::Message() << "case " << n << ": size " << size << " start " << start << " room " << room);
    EXPECT_EQ(r, resume);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len), code == "-" ? Bytes() : hex(code));
    if (nums == "-") {
      EXPECT_EQ(got, limit) << "nums untouched";
    } else {
      EXPECT_EQ(got, static_cast<uint32_t>(std::stoul(nums)));
    }
    ++n;
  }
  // Keeps the test from passing on an empty or cut-off data file, where the loop would check
  // little or nothing.
  EXPECT_GE(n, 60);
}

}  // namespace
