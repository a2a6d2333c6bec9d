// A small keyed store of binary records in one file ("cache.log" in the work path): 32
// slots of a 16-bit key, the record size and its offset, then the record data. Keys 1 to
// 16 have their own slots; other keys share slots 16 to 31.
//
// Writes go to a temporary file (owner-only) that is renamed over the old one, so a
// crash leaves the old file or the new one. A file that is torn, too long or
// inconsistent in any way (sizes, offsets, overlaps, keys in the wrong slots) reads as
// absent and is replaced on the next store.
#pragma once

#include <cstdint>
#include <string>

class CLocalCfgCache {
 public:
  static constexpr uint32_t kMagic = 0xA5B79CD3;
  static constexpr uint32_t kHeaderSize = 264;
  static constexpr uint32_t kSlots = 32;
  // Older readers took the file length as 16 bits: a file never reaches 65,536 bytes.
  static constexpr uint32_t kMaxFile = 65535;

  struct Slot {
    uint16_t size;  // a multiple of 4
    uint16_t key;   // 0: free
    uint32_t offset;
  };

  explicit CLocalCfgCache(std::string path) : path_(std::move(path)) {}

  // Saves n bytes under key; false for key 0, n 0, no free slot, a file that would pass
  // kMaxFile, or a write that failed (the old file then stays).
  bool store(uint16_t key, const void* data, uint16_t n);
  // Copies min(record size, cap) bytes of key's record into buf; 0 when there is none.
  uint32_t load(uint16_t key, void* buf, uint32_t cap);

 private:
  // Reads and checks the whole file into data_ and the header; false (nothing held)
  // when it is missing or not valid, `present` telling which.
  bool read(bool& present);
  int slotFor(uint16_t key, bool forStore) const;
  bool write(const std::string& image) const;

  std::string path_;
  Slot slots_[kSlots] = {};
  uint32_t dataLen_ = 0;
  std::string data_;
};

// The engine's store in the work path; before start-up has set one, nothing is stored
// (false) or loaded (0).
bool store_local_cfg_cache(uint16_t key, const void* data, uint16_t n);
uint32_t load_loacal_cfg_cache(uint16_t key, void* buf, uint32_t cap);
