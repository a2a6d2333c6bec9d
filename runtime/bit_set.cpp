/*
 * Keeps a bit array in one inline 64-bit word, or in a heap block once more than 64 bits are
 * needed. The word count decides which member of the storage union is live: 1 means inline,
 * anything else means heap, so count and pointer must change together. Searches and counts work a
 * word at a time, masking the bits outside the asked range. Bits past the bit count may hold
 * anything, so results are clipped to that count.
 */
#include "runtime/bit_set.h"

#include <cstring>

#include "runtime/alloc.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the bit layout (bit i in byte i/8) relies on little-endian words");

namespace {

// Above 64 bits there is one spare word: 64 bits take 1 word, 65 take 2 + 1 = 3. A heap set
// therefore never has a word count of 1, the mark of inline storage.
uint32_t words_for(uint32_t n) { return n <= 64 ? 1u : (n + 63u) / 64u + 1u; }

inline uint64_t fill_word(bool fill) { return fill ? ~0ull : 0ull; }

// Mask of bits [lo, hi) within one word (0 <= lo < hi <= 64).
inline uint64_t range_mask(uint32_t lo, uint32_t hi) {
  // Shifting a 64-bit value by 64 is undefined, so the full upper range is a case of its own.
  // range_mask(2, 5) is 31 & ~3 = 28, bits 2 to 4.
  uint64_t upper = hi == 64 ? ~0ull : ((1ull << hi) - 1u);
  return upper & ~((1ull << lo) - 1u);
}

}  // namespace

// The word count is 1 before init runs because init first calls free_heap, which would otherwise
// free an unset pointer. If init fails, the set is simply empty.
CBitSet::CBitSet(uint32_t n) : words_(1), bits_(0) {
  store_.inline_bits = 0;
  init(n, false);
}

CBitSet::~CBitSet() { free_heap(); }

void CBitSet::free_heap() {
  if (words_ != 1) free_ex(store_.heap);
  words_ = 1;
  store_.inline_bits = 0;
}

bool CBitSet::init(uint32_t n, bool fill) {
  free_heap();
  bits_ = 0;
  if (n > kMaxBits) return false;
  uint32_t w = words_for(n);
  if (w > 1) {
    auto* heap = static_cast<uint64_t*>(mallocEx(static_cast<uint64_t>(w) * 8u, "alloc", 3, 0));
    if (heap == nullptr) return false;
    store_.heap = heap;
    words_ = static_cast<uint16_t>(w);
  }
  bits_ = n;
  reset(fill);
  return true;
}

void CBitSet::reset(bool fill) {
  uint64_t* d = data();
  for (uint32_t i = 0; i < words_; ++i) d[i] = fill_word(fill);
}

bool CBitSet::reset(const CBitSet& other, bool fill) {
  // Going on would let init wipe the very bits to be copied.
  if (&other == this) return true;
  if (!init(other.bits_, fill)) return false;
  std::memcpy(data(), other.data(), static_cast<size_t>(other.words_) * 8u);
  return true;
}

bool CBitSet::resize(uint32_t n, bool fill) {
  if (n > kMaxBits) return false;
  uint32_t w = words_for(n);
  if (w > words_) {
    auto* heap = static_cast<uint64_t*>(mallocEx(static_cast<uint64_t>(w) * 8u, "alloc", 3, 0));
    if (heap == nullptr) return false;
    for (uint32_t i = 0; i < w; ++i) heap[i] = fill_word(fill);
    // The copy must come before the pointer is stored: the inline bits share the union with it and
    // would be overwritten.
    std::memcpy(heap, data(), static_cast<size_t>(words_) * 8u);
    if (words_ != 1) free_ex(store_.heap);
    store_.heap = heap;
    words_ = static_cast<uint16_t>(w);
  }
  // When the present words suffice only the count changes: newly counted bits show what the
  // storage already held, and a shrunken set keeps its block.
  bits_ = n;
  return true;
}

uint8_t* CBitSet::goto_bit(uint32_t i, uint8_t& bit) {
  bit = static_cast<uint8_t>(i % 8u);
  if (i / 64u >= words_) return nullptr;
  return storage() + i / 8u;
}

int CBitSet::get_bit(uint32_t i) const {
  if (i >= bits_) return 0;
  return static_cast<int>((data()[i / 64u] >> (i % 64u)) & 1u);
}

int CBitSet::operator[](uint32_t i) const {
  if (bits_ == 0) return 0;
  // An index past the end reads the last bit, unlike get_bit, which gives 0.
  return get_bit(i < bits_ - 1 ? i : bits_ - 1);
}

int CBitSet::set_bit(uint32_t i) {
  if (i >= bits_) return 0;
  uint64_t& w = data()[i / 64u];
  uint64_t m = 1ull << (i % 64u);
  int old = (w & m) != 0;
  w |= m;
  return old;
}

int CBitSet::clear_bit(uint32_t i) {
  if (i >= bits_) return 0;
  uint64_t& w = data()[i / 64u];
  uint64_t m = 1ull << (i % 64u);
  int old = (w & m) != 0;
  w &= ~m;
  return old;
}

uint32_t CBitSet::count(bool value, uint32_t from, uint32_t to) const {
  uint32_t end = to < bits_ ? to : bits_;
  if (from >= end) return 0;
  const uint64_t* d = data();
  uint32_t ones = 0;
  uint32_t i = from;
  while (i < end) {
    uint32_t word = i / 64u;
    uint32_t lo = i % 64u;
    uint32_t hi = (end - word * 64u) < 64u ? end - word * 64u : 64u;
    ones += static_cast<uint32_t>(__builtin_popcountll(d[word] & range_mask(lo, hi)));
    i = word * 64u + hi;
  }
  return value ? ones : (end - from) - ones;
}

uint32_t CBitSet::nextBit(uint32_t start, bool value) const {
  if (start >= bits_) return bits_;
  const uint64_t* d = data();
  uint32_t word = start / 64u;
  // Searching for zeros inverts the word, so both cases look for a set bit; the mask drops the
  // bits below start.
  uint64_t w = (value ? d[word] : ~d[word]) & range_mask(start % 64u, 64u);
  const uint32_t last_word = (bits_ - 1u) / 64u;
  for (;;) {
    if (w != 0) {
      uint32_t idx = word * 64u + static_cast<uint32_t>(__builtin_ctzll(w));
      return idx < bits_ ? idx : bits_;
    }
    if (word == last_word) return bits_;
    ++word;
    w = value ? d[word] : ~d[word];
  }
}

int64_t CBitSet::preBit(uint32_t i, bool value) const {
  if (i >= bits_) return bits_;
  const uint64_t* d = data();
  uint32_t word = i / 64u;
  uint64_t w = (value ? d[word] : ~d[word]) & range_mask(0, i % 64u + 1u);
  for (;;) {
    if (w != 0) return static_cast<int64_t>(word) * 64 + (63 - __builtin_clzll(w));
    if (word == 0) return -1;
    --word;
    w = value ? d[word] : ~d[word];
  }
}

uint32_t CBitSet::area_count(uint32_t i) const {
  if (i >= bits_) return 0;
  bool v = get_bit(i) != 0;
  int64_t next = nextBit(i, !v);
  int64_t prev = preBit(i, !v);
  // With a run at bits 3 to 6, next is 7 and prev is 2, giving 4. If all bits are equal, next is
  // the bit count and prev is -1, giving the whole length.
  return static_cast<uint32_t>(next - prev - 1);
}

void CBitSet::moveWidnowBytes(uint32_t n, bool fill) {
  if (words_ == 1 || n == 0) return;
  uint32_t bytes = (bits_ + 7u) / 8u;
  uint8_t* p = storage();
  uint8_t f = fill ? 0xFF : 0x00;
  if (n >= bytes) {
    std::memset(p, f, bytes);
    return;
  }
  // The ranges may overlap, hence memmove. With 100 bits (13 bytes) and n = 4, 9 bytes slide down,
  // old bit 32 becomes bit 0, and the last 4 bytes are filled.
  std::memmove(p, p + n, bytes - n);
  std::memset(p + bytes - n, f, n);
}
