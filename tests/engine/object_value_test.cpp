// CObjectValue against a plain model of its bytes (a vector as large as the
// allocation), driven by random operations, plus the boundary cases.
#include "engine/object_value.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "runtime/alloc.h"
#include "tests/runtime/support/log_capture.h"

namespace {

// The model: the whole allocation (capacity bytes), the length in use, and
// whether a buffer is held at all.
struct Model {
  // False means no buffer at all; length is then 0, and even an empty window has to come back
  // null.
  bool has = false;
  std::vector<uint8_t> buf;  // capacity bytes
  uint32_t length = 0;

  // Three outcomes: 0 drops the buffer, a length within the capacity reuses it, and a longer one
  // replaces it with a buffer of exactly n bytes, so the capacity never shrinks except by dropping
  // or replacing the buffer.
  void set_length(uint32_t n, bool zero) {
    if (n == 0) {
      has = false;
      buf.clear();
      length = 0;
    } else if (has && n <= buf.size()) {
      // Only one side of n is cleared. With a capacity of 64 and n = 16, zero clears bytes 0 to 15
      // and leaves 16 to 63 as they were; without zero, bytes 0 to 15 stay and 16 to 63 are
      // cleared.
      if (zero)
        std::fill(buf.begin(), buf.begin() + n, 0);
      else
        std::fill(buf.begin() + n, buf.end(), 0);
      length = n;
    } else {
      std::vector<uint8_t> fresh(n, 0);
      // The old bytes move to the front and the rest stays zero from the constructor; with zero
      // set, nothing is carried over.
      if (!zero && has && length != 0) std::copy(buf.begin(), buf.begin() + std::min(length, n), fresh.begin());
      buf = fresh;
      has = true;
      length = n;
    }
  }
};

// Returns a random buffer and leaves the same bytes in copy. The caller owns the result; both
// callers here pass it on to a CObjectValue.
unsigned char* alloc_bytes(std::mt19937& rng, uint32_t n, std::vector<uint8_t>& copy) {
  auto* p = static_cast<unsigned char*>(QZ_MALLOC(n));
  copy.resize(n);
  for (uint32_t i = 0; i < n; ++i) copy[i] = p[i] = static_cast<uint8_t>(rng());
  return p;
}

// An ASSERT that fails in here ends this helper, not the test that called it.
void expect_same(CObjectValue& v, const Model& m) {
  ASSERT_EQ(v.getLength(), m.length);
  unsigned char* whole = v.getValueBuf(0, m.length);
  if (!m.has) {
    EXPECT_EQ(whole, nullptr);
    return;
  }
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(0, std::memcmp(whole, m.buf.data(), m.length));
  // One byte past the length is refused even where the allocation is larger.
  EXPECT_EQ(v.getValueBuf(0, m.length + 1), nullptr);
}

TEST(ObjectValue, RandomOperationsMatchTheModel) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    // The generator's sequence is fixed by the standard, so a failing seed can be replayed.
    std::mt19937 rng(seed);
    CObjectValue v;
    Model m;
    for (int step = 0; step < 400; ++step) {
      switch (rng() % 6) {
        case 0:
        case 1: {  // resize within or beyond the capacity
          uint32_t n = rng() % 4 == 0 ? 0 : rng() % 300;
          bool zero = rng() % 2;
          ASSERT_TRUE(v.setLength(n, zero));
          m.set_length(n, zero);
          break;
        }
        case 2: {  // write through the window
          // An empty value has no offset to pick, and the modulo below would divide by zero.
          if (m.length == 0) break;
          uint32_t off = rng() % m.length;
          // Keeps off + len within the length: with length 10 and off 7, len is 0 to 3.
          uint32_t len = rng() % (m.length - off + 1);
          unsigned char* p = v.getValueBuf(off, len);
          ASSERT_NE(p, nullptr);
          for (uint32_t i = 0; i < len; ++i) m.buf[off + i] = p[i] = static_cast<uint8_t>(rng());
          break;
        }
        case 3: {  // adopt a fresh buffer
          uint32_t n = 1 + rng() % 200;
          std::vector<uint8_t> copy;
          v.setDataAndBuf(alloc_bytes(rng, n, copy), n);
          m.has = true;
          m.buf = copy;
          m.length = n;
          break;
        }
        case 4: {  // hand the bytes out
          // A value the model never reaches, so detach has to overwrite len even when it holds
          // nothing.
          uint32_t len = 12345;
          unsigned char* p = v.detach(len);
          ASSERT_EQ(len, m.length);
          if (m.has) {
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(0, std::memcmp(p, m.buf.data(), len));
          } else {
            EXPECT_EQ(p, nullptr);
          }
          // The detached bytes belong to the caller, so the test frees them.
          free_ex(p);
          m = Model();
          break;
        }
        default: {  // a window anywhere, inside or out
          uint32_t off = rng() % 400, len = rng() % 400;
          bool inside = m.has && static_cast<uint64_t>(off) + len <= m.length;
          unsigned char* p = v.getValueBuf(off, len);
          EXPECT_EQ(p != nullptr, inside) << "off " << off << " len " << len;
          break;
        }
      }
      expect_same(v, m);
    }
  }
}

// The window check must not add in 32 bits: 0xFFFFFFFF + 2 wraps to 1, which would look as if it
// fitted in 100. An empty window at offset 100, right at the end, is still valid.
TEST(ObjectValue, WindowBounds) {
  std::vector<uint8_t> copy;
  std::mt19937 rng(7);
  CObjectValue v(alloc_bytes(rng, 100, copy), 100);
  struct Case {
    uint32_t off, len;
    bool valid;
  } cases[] = {
      {0, 100, true},          {0, 101, false},          {100, 0, true},  {99, 1, true},
      {100, 1, false},         {0xFFFFFFFFu, 2, false},  {2, 0xFFFFFFFFu, false},
      {0xFFFFFFFFu, 0xFFFFFFFFu, false},
  };
  for (const Case& c : cases) {
    unsigned char* p = v.getValueBuf(c.off, c.len);
    EXPECT_EQ(p != nullptr, c.valid) << c.off << "+" << c.len;
    if (p) {
      EXPECT_EQ(p, v.getValueBuf(0, 0) + c.off);
    }
  }
  uint32_t len = 0;
  free_ex(v.detach(len));
  EXPECT_EQ(len, 100u);
  EXPECT_EQ(v.getValueBuf(0, 0), nullptr);
  EXPECT_EQ(v.getLength(), 0u);
}

TEST(ObjectValue, ShrinkClearsTheTailAndGrowKeepsTheHead) {
  CObjectValue v;
  ASSERT_TRUE(v.setLength(64, false));
  unsigned char* p = v.getValueBuf(0, 64);
  // Values 1 to 64 contain no zero, so a cleared byte can be told from a kept one.
  for (int i = 0; i < 64; ++i) p[i] = static_cast<unsigned char>(i + 1);
  ASSERT_TRUE(v.setLength(16, false));  // within the capacity: no new buffer
  EXPECT_EQ(v.getValueBuf(0, 16), p);
  for (int i = 16; i < 64; ++i) EXPECT_EQ(p[i], 0) << i;  // rest of the allocation cleared
  ASSERT_TRUE(v.setLength(200, false));                    // beyond: a new buffer
  unsigned char* q = v.getValueBuf(0, 200);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(q[i], i + 1);
  for (int i = 16; i < 200; ++i) EXPECT_EQ(q[i], 0);
  // 100 fits the capacity of 200, so q still points at the live buffer.
  ASSERT_TRUE(v.setLength(100, true));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(q[i], 0);
}

TEST(ObjectValue, RefusedGrowthIsVisibleAndChangesNothing) {
  qztest::LogCapture log;
  CObjectValue v;
  ASSERT_TRUE(v.setLength(10, true));
  unsigned char* before = v.getValueBuf(0, 10);
  // 21 MiB is 22,020,096 bytes against a limit of 20,971,520.
  EXPECT_FALSE(v.setLength(21u * 1024 * 1024, false));  // above the 20 MiB limit
  EXPECT_EQ(v.getLength(), 10u);
  EXPECT_EQ(v.getValueBuf(0, 10), before);
  EXPECT_TRUE(log.contains("malloc too large memory!"));
}

TEST(ObjectValue, AdoptingItsOwnBufferKeepsIt) {
  CObjectValue v;
  ASSERT_TRUE(v.setLength(32, true));
  unsigned char* p = v.getValueBuf(0, 32);
  p[5] = 42;
  v.setDataAndBuf(p, 32);  // must not free what it adopts
  ASSERT_EQ(v.getValueBuf(0, 32), p);
  EXPECT_EQ(p[5], 42);
}

TEST(ObjectValue, MoveLeavesOneOwner) {
  CObjectValue a;
  ASSERT_TRUE(a.setLength(8, true));
  CObjectValue b(std::move(a));
  // Reading the moved-from object is deliberate: it must be empty.
  EXPECT_EQ(a.getLength(), 0u);
  EXPECT_EQ(b.getLength(), 8u);
  CObjectValue c;
  c = std::move(b);
  // An empty window is non-null while a buffer is held, so null here proves that b gave its buffer
  // up.
  EXPECT_EQ(b.getValueBuf(0, 0), nullptr);
  EXPECT_NE(c.getValueBuf(0, 8), nullptr);
}

}  // namespace
