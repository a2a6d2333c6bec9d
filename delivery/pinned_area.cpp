/*
 * Keeps a holder count and the size in a head placed directly before the data, so the bare data
 * pointer is enough to find both. A new area starts with one holder, and the release that takes
 * the count to zero frees head and data as one block. DataPin keeps one count for as long as it
 * has an area, so copying adds a holder while moving only passes one on.
 */
#include "delivery/pinned_area.h"

#include <atomic>
#include <cstring>
#include <new>

#include "runtime/alloc.h"

namespace {

// Sits right before the data; 16 bytes keep the data aligned as mallocEx's blocks are.
struct alignas(16) AreaHead {
  std::atomic<uint32_t> refs;
  uint32_t size;
};

AreaHead* head_of(const uint8_t* area) { return reinterpret_cast<AreaHead*>(const_cast<uint8_t*>(area)) - 1; }

}  // namespace

uint8_t* pinned_area_alloc(uint32_t size, bool zero) {
  // The sum is made in 64 bits, so a size close to 4 GiB cannot wrap to a small number.
  void* block = QZ_MALLOC(sizeof(AreaHead) + static_cast<uint64_t>(size));
  if (block == nullptr) return nullptr;
  AreaHead* head = new (block) AreaHead;
  head->refs.store(1, std::memory_order_relaxed);
  head->size = size;
  uint8_t* area = reinterpret_cast<uint8_t*>(head + 1);
  if (zero && size > 0) std::memset(area, 0, size);
  return area;
}

uint8_t* pinned_area_copy(const void* data, uint32_t len) {
  // With this length len + 1 would wrap to 0 and leave no room for the bytes or the NUL.
  if (len == UINT32_MAX) return nullptr;
  uint8_t* area = pinned_area_alloc(len + 1, false);
  if (area == nullptr) return nullptr;
  if (len > 0) std::memcpy(area, data, len);
  area[len] = 0;
  return area;
}

void pinned_area_retain(const uint8_t* area) {
  if (area != nullptr) head_of(area)->refs.fetch_add(1, std::memory_order_relaxed);
}

void pinned_area_release(const uint8_t* area) {
  if (area == nullptr) return;
  AreaHead* head = head_of(area);
  // fetch_sub returns the count before the drop, so 1 means the last holder has gone. The
  // acquire-release order makes the other holders' use of the data come before the free.
  if (head->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  head->~AreaHead();
  free_ex(head);
}

uint32_t pinned_area_size(const uint8_t* area) { return area != nullptr ? head_of(area)->size : 0; }

DataPin& DataPin::operator=(const DataPin& other) {
  hold(other.area_);
  return *this;
}

DataPin& DataPin::operator=(DataPin&& other) noexcept {
  if (this != &other) {
    reset();
    area_ = other.area_;
    other.area_ = nullptr;
  }
  return *this;
}

void DataPin::hold(const uint8_t* area) {
  // Retaining comes first: if this pin is the only holder of the same area, releasing first would
  // free it.
  pinned_area_retain(area);
  pinned_area_release(area_);
  area_ = area;
}

void DataPin::reset() {
  pinned_area_release(area_);
  area_ = nullptr;
}
