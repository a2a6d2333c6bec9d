// Heap areas that more than one holder may keep: a player buffer stores media and index
// texts in them, and the HTTP server thread keeps a reply's area pinned while it sends
// from it after the buffer manager's lock is released, so a buffer that drops or
// replaces the data never frees it under the sender. The last holder frees the area.
#pragma once

#include <cstdint>

// A new area of `size` bytes (zero-filled when asked) held once by the caller; null when
// the memory cannot be had (mallocEx's limits apply). The pointer is the data's start.
uint8_t* pinned_area_alloc(uint32_t size, bool zero);
// A new area holding a copy of the bytes and a terminating NUL; null on failure.
uint8_t* pinned_area_copy(const void* data, uint32_t len);
// One more holder of an area (given by its start); null is ignored.
void pinned_area_retain(const uint8_t* area);
// Drops one holder; the last frees the area. Null is ignored.
void pinned_area_release(const uint8_t* area);
// The size the area was made with.
uint32_t pinned_area_size(const uint8_t* area);

// One holder of an area, released when it is reset or destroyed.
class DataPin {
 public:
  DataPin() = default;
  ~DataPin() { reset(); }
  DataPin(const DataPin& other) : area_(other.area_) { pinned_area_retain(area_); }
  DataPin& operator=(const DataPin& other);
  DataPin(DataPin&& other) noexcept : area_(other.area_) { other.area_ = nullptr; }
  DataPin& operator=(DataPin&& other) noexcept;

  // Holds `area` (another holder of it) in place of what was held.
  void hold(const uint8_t* area);
  void reset();
  const uint8_t* area() const { return area_; }
  explicit operator bool() const { return area_ != nullptr; }

 private:
  const uint8_t* area_ = nullptr;
};
