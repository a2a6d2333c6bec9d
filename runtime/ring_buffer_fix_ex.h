// Ring of fixed-size elements for one writer and one reader thread; each element carries
// a state: 0 free, 1 being written, 4 ready, 2 being read.
#pragma once

#include <atomic>
#include <cstdint>

class CRingBufferFixEx {
 public:
  CRingBufferFixEx();
  CRingBufferFixEx(uint32_t element_size, uint32_t count);
  ~CRingBufferFixEx();
  CRingBufferFixEx(const CRingBufferFixEx&) = delete;
  CRingBufferFixEx& operator=(const CRingBufferFixEx&) = delete;

  // Element size rounded up to 4, count to a multiple of 128 (0: no buffer); the buffer is
  // re-made only when its size changes.
  bool initialize(uint32_t element_size, uint32_t count);
  // Writer: the free element at the write position (index set), or null.
  void* getBuffer(uint32_t& index);
  // Writer: the element is ready for the reader.
  void push(uint32_t index);
  // Reader: the ready element at the read position (index set), or null.
  void* readData(uint32_t& index);
  // Reader: the element is free again.
  void pop(uint32_t index);

  uint32_t element_size() const { return element_size_; }
  uint32_t count() const { return count_; }

 private:
  uint8_t* state(uint32_t i) const { return buffer_ + i; }
  uint8_t* element(uint32_t i) const { return buffer_ + count_ + static_cast<uint64_t>(element_size_) * i; }

  uint32_t element_size_;
  uint32_t count_;
  uint8_t* buffer_;
  uint64_t buffer_bytes_;
  uint32_t write_index_;
  uint32_t read_index_;
  std::atomic<uint32_t> written_;
  std::atomic<uint32_t> read_;
  std::atomic_flag write_spin_ = ATOMIC_FLAG_INIT;
  std::atomic_flag read_spin_ = ATOMIC_FLAG_INIT;
};
