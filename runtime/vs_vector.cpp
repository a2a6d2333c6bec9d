/*
 * Holds equally sized items side by side in one block and copies them as raw bytes, so they must
 * be types that survive memcpy. Growth goes through adjust_size, which moves the items to a new
 * block and frees the old one; addresses obtained earlier are then invalid. Nothing here sets
 * fixed after construction: the owner does, and from then on insert and append replace items
 * instead of growing a full vector.
 */
#include "runtime/vs_vector.h"

#include <cstring>

#include "runtime/alloc.h"

vs_vector::vs_vector() : count(0), capacity(0), itemSize(0), step(0), fixed(0), items(nullptr) {}

vs_vector::vs_vector(uint16_t size, uint16_t cap, uint8_t grow)
    : count(0), capacity(0), itemSize(0), step(0), fixed(0), items(nullptr) {
  initialize(size, cap, grow);
}

vs_vector::~vs_vector() { free_ex(items); }

bool vs_vector::initialize(uint16_t size, uint16_t cap, uint8_t grow) {
  free_ex(items);
  items = nullptr;
  count = 0;
  itemSize = size;
  // capacity stays 0 until the allocation succeeds, so a failure leaves an empty vector. fixed is
  // not touched and carries over.
  capacity = 0;
  step = grow == 0 ? 16 : grow;
  if (cap == 0) cap = 8;
  // Widened before multiplying, since two 16-bit sizes can overflow int.
  items = static_cast<uint8_t*>(mallocEx(static_cast<uint64_t>(size) * cap, "alloc", 4, 1));
  if (items == nullptr) return false;
  capacity = cap;
  return true;
}

bool vs_vector::adjust_size(uint32_t n) {
  if (n <= capacity) return true;
  if (fixed || step == 0 || n > kMaxItems) return false;
  // Rounded up to the step, but never past what the 16-bit count can address.
  uint32_t want = (n + step - 1u) / step * step;
  // With step 16, n = 17 gives 32, but n = 65530 would give 65536, one more than count can hold.
  if (want > kMaxItems) want = kMaxItems;
  auto* grown = static_cast<uint8_t*>(mallocEx(static_cast<uint64_t>(itemSize) * want, "alloc", 4, 1));
  // The old block is released only after the copy, so a failed growth loses nothing.
  if (grown == nullptr) return false;
  if (items != nullptr && count > 0) std::memcpy(grown, items, static_cast<size_t>(itemSize) * count);
  free_ex(items);
  items = grown;
  capacity = static_cast<uint16_t>(want);
  return true;
}

void* vs_vector::operator[](int32_t i) {
  uint32_t idx = i < 0 ? 0u : static_cast<uint32_t>(i);
  if (idx >= kMaxItems) return nullptr;
  if (idx >= capacity && !adjust_size(idx + 1u)) return nullptr;
  // Writing past the end also brings the items in between into use. After a clear that kept the
  // block, they still show their old bytes.
  if (idx >= count) count = static_cast<uint16_t>(idx + 1u);
  return item_ptr(idx);
}

void* vs_vector::at(uint32_t i) const { return i < count ? item_ptr(i) : nullptr; }

void vs_vector::clear(int32_t keep) {
  count = 0;
  if (keep < 0 || fixed || step == 0) return;
  uint32_t k = (static_cast<uint32_t>(keep) + step - 1u) / step * step;
  if (k > kMaxItems) k = kMaxItems;
  // With step 16, keep 20 gives k = 32: a capacity of 16 is left alone, while one of 48 is
  // replaced by a new block of 32.
  if (capacity < k) return;
  free_ex(items);
  items = nullptr;
  capacity = 0;
  if (k == 0) return;
  items = static_cast<uint8_t*>(mallocEx(static_cast<uint64_t>(itemSize) * k, "alloc", 4, 1));
  if (items != nullptr) capacity = static_cast<uint16_t>(k);
}

int vs_vector::insert(uint32_t pos, const void* item, int mode) {
  if (pos > count) return 0;
  const size_t sz = itemSize;
  if (fixed && count >= capacity) {
    if (capacity == 0) return 0;
    if (mode < 0) {
      // Drop the first item; the items before pos move down one.
      uint32_t at_pos = pos == 0 ? 0 : pos - 1u;
      // Inserting x at pos 2 of a, b, c, d gives b, x, c, d. At pos 0 nothing moves and x simply
      // replaces a.
      if (at_pos > 0) std::memmove(item_ptr(0), item_ptr(1), sz * at_pos);
      std::memcpy(item_ptr(at_pos), item, sz);
    } else if (mode > 0) {
      // At pos == capacity the new item would itself be the last one, the one to drop.
      if (pos >= capacity) return 0;
      // Drop the last item; the items from pos move up one.
      std::memmove(item_ptr(pos + 1u), item_ptr(pos), sz * (capacity - 1u - pos));
      std::memcpy(item_ptr(pos), item, sz);
    } else {
      if (pos >= count) return 0;
      std::memcpy(item_ptr(pos), item, sz);
    }
    return 1;
  }
  // item must not point into this vector: growth may free the block it lies in, and the move below
  // shifts the contents.
  if (!adjust_size(static_cast<uint32_t>(count) + 1u)) return 0;
  std::memmove(item_ptr(pos + 1u), item_ptr(pos), sz * (count - pos));
  std::memcpy(item_ptr(pos), item, sz);
  ++count;
  return 1;
}

bool vs_vector::append(const void* item) {
  const size_t sz = itemSize;
  if (fixed && count >= capacity) {
    if (capacity == 0) return false;
    // Shifting everything down keeps the oldest item at index 0: a, b, c plus d becomes b, c, d.
    std::memmove(item_ptr(0), item_ptr(1), sz * (capacity - 1u));
    std::memcpy(item_ptr(capacity - 1u), item, sz);
    return true;
  }
  if (!adjust_size(static_cast<uint32_t>(count) + 1u)) return false;
  std::memcpy(item_ptr(count), item, sz);
  ++count;
  return true;
}
