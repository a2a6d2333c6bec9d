// Bit array with counting, searching and window sliding: which pieces of a segment, or
// which blocks of an item, are present.
#pragma once

#include <cstdint>

// Bit i lives in byte i / 8 of the storage at bit i % 8 (least significant first), so the
// storage read as little-endian 32-bit words holds bits 32k .. 32k+31 in word k.
class CBitSet {
 public:
  // Largest set: the 16-bit word count must hold the words plus the spare one.
  static constexpr uint32_t kMaxBits = (65535u - 1u) * 64u;

  explicit CBitSet(uint32_t n = 0);
  ~CBitSet();
  CBitSet(const CBitSet&) = delete;
  CBitSet& operator=(const CBitSet&) = delete;

  // Re-creates the set for n bits, all equal to fill. False (and an empty set) when n is
  // above kMaxBits or the memory cannot be had.
  bool init(uint32_t n, bool fill);
  // Every storage bit, the spare word's included, becomes fill.
  void reset(bool fill);
  // init(other's bit count, fill), then a copy of other's storage.
  bool reset(const CBitSet& other, bool fill);
  // New bit count; more words (filled with fill, old ones copied) when needed. False when
  // n is above kMaxBits or the memory cannot be had (the set is then unchanged).
  bool resize(uint32_t n, bool fill);

  // The storage byte of bit i, with bit := i % 8; null beyond the storage.
  uint8_t* goto_bit(uint32_t i, uint8_t& bit);
  // 0 or 1; 0 at or beyond the bit count.
  int get_bit(uint32_t i) const;
  int operator[](uint32_t i) const;
  // The bit's previous value; beyond the bit count nothing changes and the result is 0.
  int set_bit(uint32_t i);
  int clear_bit(uint32_t i);

  // Bits equal to value in [from, min(to, bit count)).
  uint32_t count(bool value, uint32_t from, uint32_t to) const;
  // First index >= start whose bit equals value, else the bit count.
  uint32_t nextBit(uint32_t start, bool value) const;
  uint32_t first(bool value) const { return nextBit(0, value); }
  // Last index <= i whose bit equals value, or -1; the bit count when i >= bit count.
  int64_t preBit(uint32_t i, bool value) const;
  // Length of the run of equal bits that holds bit i (0 beyond the bit count).
  uint32_t area_count(uint32_t i) const;
  // Heap sets only: drops the first n bytes of bits, sliding the rest down and filling the
  // freed bytes at the end with 0xFF (fill) or 0.
  void moveWidnowBytes(uint32_t n, bool fill);

  uint32_t bit_count() const { return bits_; }
  uint16_t word_count() const { return words_; }
  const uint8_t* storage() const { return reinterpret_cast<const uint8_t*>(data()); }
  uint8_t* storage() { return reinterpret_cast<uint8_t*>(data()); }

 private:
  uint64_t* data() { return words_ == 1 ? &store_.inline_bits : store_.heap; }
  const uint64_t* data() const { return words_ == 1 ? &store_.inline_bits : store_.heap; }
  void free_heap();

  uint16_t words_;
  uint32_t bits_;
  union {
    uint64_t inline_bits;
    uint64_t* heap;
  } store_;
};
