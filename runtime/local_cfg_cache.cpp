/*
 * Keeps small binary records in one file, reading it whole and checking it before a load or store.
 * A store edits the slot table and data area in memory, then builds a full image and swaps it in
 * for the old file. The two free functions at the end make a fresh object per call and hold one
 * mutex across it, so a store's read, edit and rewrite can't interleave with another such call in
 * this process. No record stays in memory between those calls.
 */
#include "runtime/local_cfg_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "runtime/qz_system.h"

namespace {

// Little-endian. The top byte is cast before the shift because a value of 0x80 or more, shifted by
// 24, doesn't fit a signed int.
uint32_t get32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put16(std::string& s, uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}

}  // namespace

bool CLocalCfgCache::read(bool& present) {
  present = false;
  // Everything held is cleared first and filled in only after the last check, so a failed read
  // leaves an empty table that store() can build on.
  std::memset(slots_, 0, sizeof slots_);
  dataLen_ = 0;
  data_.clear();
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  present = true;
  std::string file;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    file.append(buf, static_cast<size_t>(n));
    // Stops at most one chunk past the limit, so a huge file can't fill memory; the size check
    // below then refuses it.
    if (file.size() > kMaxFile) break;
  }
  ::close(fd);
  if (file.size() < kHeaderSize || file.size() > kMaxFile) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(file.data());
  if (get32(p) != kMagic) return false;
  const uint32_t d = get32(p + 4);
  // The length must match exactly: a data length of 100 needs a file of 364 bytes. The 64-bit sum
  // can't wrap for a large d.
  if (static_cast<uint64_t>(kHeaderSize) + d != file.size()) return false;
  Slot s[kSlots];
  std::vector<std::pair<uint32_t, uint32_t>> spans;
  for (uint32_t i = 0; i < kSlots; ++i) {
    const unsigned char* e = p + 8 + 8 * i;
    s[i] = {get16(e), get16(e + 2), get32(e + 4)};
    if (s[i].key == 0) continue;
    if (s[i].size % 4 || static_cast<uint64_t>(s[i].offset) + s[i].size > d) return false;
    // Slot 0 may hold only key 1, and so on up to slot 15 with key 16. The shared slots take keys
    // above 16, each at most once. slotFor relies on these rules.
    if (i < 16 ? s[i].key != i + 1 : s[i].key <= 16) return false;
    for (uint32_t k = 16; k < i; ++k)
      if (s[k].key == s[i].key) return false;
    spans.emplace_back(s[i].offset, s[i].size);
  }
  // Once sorted by offset, comparing neighbours is enough to find an overlap. Gaps between records
  // are accepted.
  std::sort(spans.begin(), spans.end());
  for (size_t i = 1; i < spans.size(); ++i)
    if (spans[i - 1].first + spans[i - 1].second > spans[i].first) return false;  // records overlap
  std::memcpy(slots_, s, sizeof s);
  dataLen_ = d;
  data_ = file.substr(kHeaderSize);
  return true;
}

// A key up to 16 gets its slot even when that slot is free, so callers must compare the stored
// key. For other keys the search for an existing record comes before the one for a free slot;
// otherwise a key could end up in two slots.
int CLocalCfgCache::slotFor(uint16_t key, bool forStore) const {
  if (key == 0) return -1;
  if (key <= 16) return key - 1;
  for (uint32_t i = 16; i < kSlots; ++i)
    if (slots_[i].key == key) return static_cast<int>(i);
  if (!forStore) return -1;
  for (uint32_t i = 16; i < kSlots; ++i)
    if (slots_[i].key == 0) return static_cast<int>(i);
  return -1;
}

uint32_t CLocalCfgCache::load(uint16_t key, void* buf, uint32_t cap) {
  bool present = false;
  if (key == 0 || !buf || !read(present)) return 0;
  int i = slotFor(key, false);
  if (i < 0 || slots_[i].key != key) return 0;
  uint32_t n = std::min<uint32_t>(slots_[i].size, cap);
  std::memcpy(buf, data_.data() + slots_[i].offset, n);
  return n;
}

bool CLocalCfgCache::store(uint16_t key, const void* data, uint16_t n) {
  if (key == 0 || n == 0 || !data) return false;
  // Rounded up to 4 in 32 bits: 5 gives 8, and a load then returns 8 bytes, the last 3 zero. 65535
  // gives 65536, too big for Slot::size, but the kMaxFile check below refuses it before the cast.
  const uint32_t size = (n + 3u) & ~3u;
  std::string record(static_cast<const char*>(data), n);
  record.resize(size, '\0');
  bool present = false;
  if (!read(present) && present)
    std::printf("xxxx  error cache file xxx,and delete cache! xxxx\n");
  int i = slotFor(key, true);
  if (i < 0) return false;  // no free slot among 16 to 31
  Slot& s = slots_[i];
  // The slot keeps its old size here: 5 bytes stored over a 20-byte record load as 20, with zeros
  // from the sixth on.
  if (s.key == key && s.size >= size) {
    // In place; the rest of the old record is cleared, not left stale.
    std::memcpy(&data_[s.offset], record.data(), size);
    std::memset(&data_[s.offset + size], 0, s.size - size);
  } else {
    if (s.key == key) {
      // Too small: its bytes leave the data area and the records behind move down.
      data_.erase(s.offset, s.size);
      for (Slot& o : slots_)
        if (o.key && &o != &s && o.offset > s.offset) o.offset -= s.size;
      dataLen_ -= s.size;
    }
    // The edits so far are in memory, so failing here leaves the file as it was.
    if (kHeaderSize + static_cast<uint64_t>(dataLen_) + size > kMaxFile) return false;
    // The record is appended, so its offset is the old dataLen_, which must stay equal to
    // data_.size().
    s = {static_cast<uint16_t>(size), key, dataLen_};
    data_ += record;
    dataLen_ += size;
  }
  std::string image;
  image.reserve(kHeaderSize + data_.size());
  put32(image, kMagic);
  put32(image, dataLen_);
  for (const Slot& o : slots_) {
    put16(image, o.key ? o.size : 0);
    put16(image, o.key);
    put32(image, o.key ? o.offset : 0);
  }
  image += data_;
  return write(image);
}

bool CLocalCfgCache::write(const std::string& image) const {
  // A leftover temporary file is removed first, because O_EXCL makes open() fail on an existing
  // one.
  const std::string tmp = path_ + ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < image.size()) {
    ssize_t n = ::write(fd, image.data() + done, image.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // The data is synced before the rename, so the final name isn't given to contents still waiting
  // to reach the disk.
  bool ok = done == image.size() && ::fsync(fd) == 0;
  // close() stands first in the condition so that it runs even after a failed write.
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(tmp.c_str(), path_.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

namespace {

// The engine's one store; calls are serialised (the file is shared by the process).
std::mutex g_cache_mutex;

// Empty before the engine has its work path: the file is then not touched (it would land
// in whatever folder the process runs in).
std::string cache_path() {
  // No separator is added, so the work path has to end with one.
  const char* work = qz_get_work_path();
  return work && *work ? std::string(work) + "cache.log" : std::string();
}

}  // namespace

bool store_local_cfg_cache(uint16_t key, const void* data, uint16_t n) {
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  const std::string path = cache_path();
  return !path.empty() && CLocalCfgCache(path).store(key, data, n);
}

uint32_t load_loacal_cfg_cache(uint16_t key, void* buf, uint32_t cap) {
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  const std::string path = cache_path();
  return path.empty() ? 0 : CLocalCfgCache(path).load(key, buf, cap);
}
