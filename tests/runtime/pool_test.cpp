/*
 * Checks an arena that carves 8-byte multiples out of larger blocks, the counted strings copied
 * into it, and a simpler pool over one fixed buffer. The arena gets its blocks from a factory and
 * passes a user pointer back on each call; here that pointer is a recorder, so tests can compare
 * returned addresses with block starts, count releases and force failures. Blocks are taken on
 * demand, a reset arena can be used again, and a released one hands out nothing until it is
 * initialized anew.
 */
#include "runtime/qz_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "runtime/alloc.h"

namespace {

// A factory that records what it hands out and can be told to fail.
struct Recorder {
  std::vector<std::pair<void*, uint32_t>> given;
  int released = 0;
  bool fail = false;
};

void* rec_alloc(uint32_t size, void* user) {
  auto* r = static_cast<Recorder*>(user);
  // A forced failure returns before recording, so the list holds no entry for it and its size
  // counts blocks, not requests.
  if (r->fail) return nullptr;
  void* p = mallocEx(size, "alloc", 3, 0);
  r->given.emplace_back(p, size);
  return p;
}

void rec_release(void* block, void* user) {
  ++static_cast<Recorder*>(user)->released;
  free_ex(block);
}

const qz_pool_factory kRecorderFactory = {rec_alloc, rec_release};

// The arena is released in TearDown, while the recorder still exists, because the release callback
// writes to it.
class Arena : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(qz_pool_initialize(&pool, 5120, &kRecorderFactory, nullptr, 16, 16, 65535, &rec), nullptr);
  }
  void TearDown() override { qz_pool_release(&pool); }
  char* block(size_t i) { return static_cast<char*>(rec.given.at(i).first); }

  Recorder rec;
  qz_pool_t pool{};
};

TEST_F(Arena, HandsOutEightByteMultiplesFromOneBlock) {
  EXPECT_EQ(qz_pool_get_blocks(&pool), 0u);
  // Sizes 5, 8, 9 and 1 round up to 8, 8, 16 and 8, which gives the offsets 0, 8, 16 and 32 and a
  // total of 40.
  char* a = static_cast<char*>(qz_pool_alloc(&pool, 5));
  char* b = static_cast<char*>(qz_pool_alloc(&pool, 8));
  char* c = static_cast<char*>(qz_pool_alloc(&pool, 9));
  char* d = static_cast<char*>(qz_pool_alloc(&pool, 1));
  ASSERT_EQ(rec.given.size(), 1u);
  EXPECT_EQ(a, block(0));
  EXPECT_EQ(b, a + 8);
  EXPECT_EQ(c, a + 16);
  EXPECT_EQ(d, a + 32);
  EXPECT_EQ(pool.used, 40u);
  EXPECT_EQ(pool.total_used, 40u);
  EXPECT_EQ(pool.total_blocks, 5120u);
  EXPECT_EQ(qz_pool_get_blocks(&pool), 1u);
}

TEST_F(Arena, ZeroBytesReturnTheCurrentPositionWithoutConsuming) {
  char* a = static_cast<char*>(qz_pool_alloc(&pool, 16));
  // The pointer for zero bytes is not unique: the next real allocation starts at the same address.
  char* z = static_cast<char*>(qz_pool_alloc(&pool, 0));
  char* b = static_cast<char*>(qz_pool_alloc(&pool, 8));
  EXPECT_EQ(z, a + 16);
  EXPECT_EQ(b, a + 16);
  EXPECT_EQ(pool.used, 24u);
}

TEST_F(Arena, LargeRequestGetsItsOwnBlockAndSmallOnesKeepFillingTheOld) {
  char* a = static_cast<char*>(qz_pool_alloc(&pool, 100));  // used 104
  // 6000 bytes do not fit a 5120-byte block, so the new block is made to size and is full at once.
  // The first still has 5120 - 104 = 5016 bytes left and therefore stays current.
  char* big = static_cast<char*>(qz_pool_alloc(&pool, 6000));
  ASSERT_EQ(rec.given.size(), 2u);
  EXPECT_EQ(rec.given[1].second, 6000u);  // max(n, block size)
  EXPECT_EQ(big, block(1));
  char* next = static_cast<char*>(qz_pool_alloc(&pool, 8));
  EXPECT_EQ(next, a + 104);  // still from the block that was current before
  EXPECT_EQ(rec.given.size(), 2u);
  EXPECT_EQ(qz_pool_get_blocks(&pool), 2u);
  EXPECT_EQ(pool.total_blocks, 5120u + 6000u);
  EXPECT_EQ(pool.total_used, 104u + 6000u + 8u);
}

// When a request needs a new block, the block with more room left afterwards becomes current. For
// 5000 then 200, the old one has 120 left and the new one 5120 - 200 = 4920, so the new one takes
// over. A request of 5116 rounds up to 5120 and leaves 0, less than the old block's 8.
TEST_F(Arena, PlacementWhenTheCurrentBlockRunsOut) {
  struct Case {
    uint32_t fill;        // bytes used in the first block before the request
    uint32_t request;
    bool new_is_current;  // the new block takes over, or the old one keeps filling
  } cases[] = {
      {5120, 8, true},      // current block full
      {5000, 200, true},    // new block has more room left (4920 >= 120)
      {5112, 5120, false},  // a whole-block request is parked behind
      {5112, 5116, false},  // room left in the new block (0) is below the old one's (8)
  };
  for (const Case& c : cases) {
    Recorder r;
    qz_pool_t p{};
    qz_pool_initialize(&p, 5120, &kRecorderFactory, "t", 16, 16, 65535, &r);
    char* first = static_cast<char*>(qz_pool_alloc(&p, c.fill));
    char* got = static_cast<char*>(qz_pool_alloc(&p, c.request));
    ASSERT_EQ(r.given.size(), 2u) << c.fill << "/" << c.request;
    EXPECT_EQ(got, r.given[1].first);
    char* after = static_cast<char*>(qz_pool_alloc(&p, 8));
    if (c.new_is_current) {
      EXPECT_EQ(after, got + ((c.request + 7) & ~7u)) << c.fill << "/" << c.request;
    } else {
      // The fills are multiples of 8, so the old block's next free byte is exactly at this offset.
      EXPECT_EQ(after, first + c.fill) << c.fill << "/" << c.request;
    }
    qz_pool_release(&p);
    EXPECT_EQ(r.released, static_cast<int>(r.given.size()));
  }
}

TEST_F(Arena, ZallocClearsRecycledMemory) {
  auto* a = static_cast<unsigned char*>(qz_pool_alloc(&pool, 64));
  std::memset(a, 0xEE, 64);
  qz_pool_reset(&pool);
  auto* b = static_cast<unsigned char*>(qz_pool_zalloc(&pool, 61));
  ASSERT_NE(b, nullptr);
  for (int i = 0; i < 61; ++i) ASSERT_EQ(b[i], 0) << i;
}

TEST_F(Arena, FailingFactoryLeavesTheArenaAsItWas) {
  // Uses up the whole first block, so the next request has to go to the factory.
  qz_pool_alloc(&pool, 5120);
  qz_pool_t before = pool;
  rec.fail = true;
  EXPECT_EQ(qz_pool_alloc(&pool, 8), nullptr);
  EXPECT_EQ(pool.current, before.current);
  EXPECT_EQ(pool.used, before.used);
  EXPECT_EQ(pool.total_blocks, before.total_blocks);
  EXPECT_EQ(pool.total_used, before.total_used);
  rec.fail = false;
  EXPECT_NE(qz_pool_alloc(&pool, 8), nullptr);
}

TEST(ArenaLimits, TableGrowsAndTheBlockLimitHolds) {
  qz_pool_t p{};
  // Table of 1 growing by 2; at most 4 blocks.
  ASSERT_NE(qz_pool_initialize(&p, 64, nullptr, "limits", 1, 2, 4, nullptr), nullptr);
  std::set<void*> starts;
  for (int i = 0; i < 4; ++i) {
    // A request equal to the block size uses up a block, so each pass forces a new one and an
    // entry in the table.
    void* q = qz_pool_alloc(&p, 64);
    ASSERT_NE(q, nullptr) << i;
    starts.insert(q);
  }
  EXPECT_EQ(starts.size(), 4u);
  EXPECT_EQ(qz_pool_get_blocks(&p), 4u);
  // Growing by 2 takes the table from 1 to 3, and a further step would give 5, so the capacity has
  // to be held to the block limit.
  EXPECT_LE(p.table_capacity, 4u);
  EXPECT_EQ(qz_pool_alloc(&p, 64), nullptr);  // a fifth block is refused
  EXPECT_STREQ(qz_pool_getobjname(&p), "limits");
  qz_pool_reset(&p);
  EXPECT_EQ(qz_pool_get_blocks(&p), 0u);
  EXPECT_NE(qz_pool_alloc(&p, 8), nullptr);  // the kept table works again
  qz_pool_release(&p);
  EXPECT_EQ(p.blocks, nullptr);
  EXPECT_EQ(qz_pool_alloc(&p, 8), nullptr);  // no table
  EXPECT_EQ(qz_pool_get_blocks(&p), 0u);
  EXPECT_EQ(qz_pool_getobjname(nullptr), nullptr);
}

// The maximum is settled first, since the other two are judged against it: 0x10003 becomes 3, so
// capacity 4 is too large and turns into 1, while step 2 stays. Zero turns into 1 for all three.
TEST(ArenaLimits, InitializeNormalisesItsArguments) {
  struct Case {
    uint32_t capacity, step, max;
    uint16_t want_capacity, want_step, want_max;
  } cases[] = {
      {16, 16, 65535, 16, 16, 65535},
      {0, 0, 0, 1, 1, 1},
      {10, 10, 5, 1, 1, 5},         // capacity and step above the maximum become 1
      {4, 2, 0x10003, 1, 2, 3},     // the maximum keeps its low 16 bits
  };
  for (const Case& c : cases) {
    qz_pool_t p{};
    ASSERT_NE(qz_pool_initialize(&p, 128, nullptr, nullptr, c.capacity, c.step, c.max, nullptr), nullptr);
    EXPECT_EQ(p.table_capacity, c.want_capacity) << c.capacity;
    EXPECT_EQ(p.grow_step, c.want_step) << c.step;
    EXPECT_EQ(p.max_blocks, c.want_max) << c.max;
    EXPECT_NE(qz_pool_alloc(&p, 8), nullptr);  // even a one-block arena hands out memory
    qz_pool_release(&p);
  }
}

TEST(CountedString, CopiesWithOrWithoutAnArena) {
  qz_pool_t p{};
  qz_pool_initialize(&p, 5120, nullptr, nullptr, 16, 16, 65535, nullptr);
  qz_str_t src = qz_str("segment-00042.ts");
  EXPECT_EQ(src.len, 16u);
  qz_str_t a{}, b{};
  ASSERT_TRUE(qz_strdup(&p, &a, &src));
  // Without an arena the copy belongs to the caller, who must return it with free_ex. The copy in
  // the arena goes away with the arena.
  ASSERT_TRUE(qz_strdup(nullptr, &b, "segment-00042.ts"));
  EXPECT_EQ(a.len, 16u);
  EXPECT_EQ(std::memcmp(a.data, "segment-00042.ts", 16), 0);
  EXPECT_NE(a.data, src.data);
  EXPECT_EQ(b.len, 16u);
  EXPECT_EQ(std::memcmp(b.data, src.data, 16), 0);
  free_ex(b.data);
  qz_str_t self = a;
  EXPECT_TRUE(qz_strdup(&p, &self, &self));  // same object: untouched
  EXPECT_EQ(self.data, a.data);
  qz_str_t empty{};
  ASSERT_TRUE(qz_strdup(&p, &empty, ""));
  EXPECT_EQ(empty.data, nullptr);
  EXPECT_EQ(empty.len, 0u);
  ASSERT_TRUE(qz_strdup(&p, &empty, static_cast<const char*>(nullptr)));
  EXPECT_EQ(empty.data, nullptr);
  qz_str_t n = qz_str(nullptr);
  EXPECT_EQ(n.data, nullptr);
  EXPECT_EQ(n.len, 0u);
  qz_str_t set{};
  // The length is the one passed in, not measured, so only two of the three characters count.
  qz_strset(&set, "abc", 2);
  EXPECT_EQ(set.len, 2u);
  EXPECT_EQ(set.data[0], 'a');
  qz_pool_release(&p);
}

TEST(CachePool, BumpsByEightAndRefusesPastTheEnd) {
  alignas(8) char buf[64];
  std::memset(buf, 0x5A, sizeof buf);
  QZCachePool pool(buf, sizeof buf);
  char* a = static_cast<char*>(pool.calloc(5));
  EXPECT_EQ(a, buf);
  EXPECT_EQ(a[0], 0x5A);  // a caller's buffer is not cleared
  EXPECT_EQ(pool.used(), 8u);
  // The fit test uses the size asked for, 8 + 57 = 65 against 64; rounding to 8 affects only how
  // far the cursor moves.
  EXPECT_EQ(pool.calloc(57), nullptr);  // 8 + 57 passes the end
  char* b = static_cast<char*>(pool.calloc(56));  // ends exactly at the end
  EXPECT_EQ(b, buf + 8);
  EXPECT_EQ(pool.used(), 64u);
  EXPECT_EQ(pool.calloc(1), nullptr);
  // Zero bytes need no room, so this succeeds even with the cursor at the end.
  EXPECT_NE(pool.calloc(0), nullptr);
  EXPECT_EQ(pool.calloc(0xFFFFFFFFu), nullptr);  // huge requests never wrap the cursor
  pool.reset();
  EXPECT_EQ(pool.used(), 0u);
  for (char c : buf) ASSERT_EQ(c, 0);
  pool.close();
  EXPECT_EQ(pool.calloc(1), nullptr);
}

TEST(CachePool, OwnBufferIsZeroAndTheCursorStopsAtTheEnd) {
  QZCachePool pool(nullptr, 20);
  auto* a = static_cast<unsigned char*>(pool.calloc(20));
  ASSERT_NE(a, nullptr);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(a[i], 0);
  EXPECT_EQ(pool.used(), 20u);
  pool.reset();
  // 17 rounds up to 24, past the 20 bytes there are, so the cursor stops at 20 and the three bytes
  // left over are not handed out.
  EXPECT_NE(pool.calloc(17), nullptr);
  EXPECT_EQ(pool.used(), 20u);  // 24 would pass the end
  EXPECT_EQ(pool.calloc(1), nullptr);
}

}  // namespace
