/*
 * Keeps a ring of elements whose state bytes decide who may touch them. An element goes from free
 * to writing in getBuffer, to ready in push, to reading in readData and back to free in pop, and
 * the index handed out by the first call of each pair must be given to the second. Neither spin is
 * taken by initialize, so it must not run while the ring is in use.
 */
#include "runtime/ring_buffer_fix_ex.h"

#include <cstring>

#include "runtime/alloc.h"

namespace {

constexpr uint8_t kFree = 0;
constexpr uint8_t kWriting = 1;
constexpr uint8_t kReading = 2;
constexpr uint8_t kReady = 4;

uint8_t load_state(const uint8_t* s) { return __atomic_load_n(s, __ATOMIC_ACQUIRE); }
void store_state(uint8_t* s, uint8_t v) { __atomic_store_n(s, v, __ATOMIC_RELEASE); }

class Spin {
 public:
  explicit Spin(std::atomic_flag& f) : f_(f) {
    while (f_.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~Spin() { f_.clear(std::memory_order_release); }

 private:
  std::atomic_flag& f_;
};

}  // namespace

CRingBufferFixEx::CRingBufferFixEx()
    : element_size_(0), count_(0), buffer_(nullptr), buffer_bytes_(0), write_index_(0), read_index_(0),
      written_(0), read_(0) {}

CRingBufferFixEx::CRingBufferFixEx(uint32_t element_size, uint32_t count) : CRingBufferFixEx() {
  initialize(element_size, count);
}

CRingBufferFixEx::~CRingBufferFixEx() { free_ex(buffer_); }

bool CRingBufferFixEx::initialize(uint32_t element_size, uint32_t count) {
  uint64_t size = (static_cast<uint64_t>(element_size) + 3u) & ~3ull;
  uint64_t n = (static_cast<uint64_t>(count) + 127u) / 128u * 128u;
  // One state byte per element goes in front of the elements: size 10 and count 100 become 12 and
  // 128, so 128 * 13 = 1664 bytes.
  uint64_t bytes = n * (size + 1u);
  if (n == 0 || size == 0 || n > UINT32_MAX || size > UINT32_MAX) {
    free_ex(buffer_);
    buffer_ = nullptr;
    buffer_bytes_ = 0;
    count_ = 0;
    element_size_ = static_cast<uint32_t>(size);
    return n == 0;
  }
  // Only the total is compared: 640 elements of 4 bytes and 128 of 24 both need 3200, so the
  // buffer is cleared and reused.
  if (bytes != buffer_bytes_ || buffer_ == nullptr) {
    auto* fresh = static_cast<uint8_t*>(mallocEx(bytes, "alloc", 4, 1));
    if (fresh == nullptr) return false;
    free_ex(buffer_);
    buffer_ = fresh;
    buffer_bytes_ = bytes;
  } else {
    std::memset(buffer_, 0, bytes);
  }
  element_size_ = static_cast<uint32_t>(size);
  count_ = static_cast<uint32_t>(n);
  write_index_ = read_index_ = 0;
  written_.store(0);
  read_.store(0);
  return true;
}

void* CRingBufferFixEx::getBuffer(uint32_t& index) {
  if (buffer_ == nullptr) return nullptr;
  Spin hold(write_spin_);
  uint32_t i = write_index_;
  if (load_state(state(i)) != kFree) return nullptr;
  store_state(state(i), kWriting);
  write_index_ = (i + 1u) % count_;
  // Counts elements claimed, not finished, so readData must still test for kReady.
  written_.fetch_add(1, std::memory_order_acq_rel);
  index = i;
  return element(i);
}

void CRingBufferFixEx::push(uint32_t index) {
  if (buffer_ != nullptr && index < count_ && load_state(state(index)) == kWriting) store_state(state(index), kReady);
}

void* CRingBufferFixEx::readData(uint32_t& index) {
  if (buffer_ == nullptr) return nullptr;
  if (read_.load(std::memory_order_acquire) == written_.load(std::memory_order_acquire)) return nullptr;
  Spin hold(read_spin_);
  uint32_t i = read_index_;
  // Elements are read strictly in ring order: one still being written holds back ready ones behind
  // it.
  if (load_state(state(i)) != kReady) return nullptr;
  store_state(state(i), kReading);
  read_index_ = (i + 1u) % count_;
  read_.fetch_add(1, std::memory_order_acq_rel);
  index = i;
  return element(i);
}

void CRingBufferFixEx::pop(uint32_t index) {
  if (buffer_ != nullptr && index < count_ && load_state(state(index)) == kReading) store_state(state(index), kFree);
}
