#include "runtime/qz_pool.h"

#include <cstring>

#include "runtime/alloc.h"

namespace {

void* default_allocate(uint32_t size, void*) { return mallocEx(size, "alloc", 3, 0); }

void default_release(void* block, void*) {
  if (block != nullptr) free_ex(block);
}

const qz_pool_factory kDefaultFactory = {default_allocate, default_release};

// n rounded up to 8; false when that does not fit 32 bits.
bool round8(uint32_t n, uint32_t* out) {
  uint64_t r = (static_cast<uint64_t>(n) + 7u) & ~static_cast<uint64_t>(7u);
  if (r > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(r);
  return true;
}

void release_blocks(qz_pool_t* pool) {
  for (uint32_t i = 0; i < pool->table_capacity && pool->blocks[i] != nullptr; ++i) {
    pool->factory->release(pool->blocks[i], pool->user_data);
    pool->blocks[i] = nullptr;
  }
  pool->current = 0;
  pool->used = 0;
  pool->total_blocks = 0;
  pool->total_used = 0;
}

}  // namespace

void qz_init_pool_factory() {}

const qz_pool_factory* qz_default_pool_factory() { return &kDefaultFactory; }

void** qz_pool_initialize(qz_pool_t* pool, uint32_t block_size, const qz_pool_factory* factory,
                          const char* name, uint32_t capacity, uint32_t grow_step,
                          uint32_t max_blocks, void* user_data) {
  uint16_t max = static_cast<uint16_t>(max_blocks & 0xffffu);
  if (max == 0) max = 1;
  if (grow_step == 0 || grow_step > max) grow_step = 1;
  if (capacity == 0 || capacity > max) capacity = 1;
  pool->name = name;
  pool->factory = factory != nullptr ? factory : &kDefaultFactory;
  pool->user_data = user_data;
  pool->max_blocks = max;
  pool->grow_step = static_cast<uint16_t>(grow_step);
  pool->current = 0;
  pool->block_size = block_size;
  pool->used = 0;
  pool->total_blocks = 0;
  pool->total_used = 0;
  pool->blocks = static_cast<void**>(mallocEx(capacity * sizeof(void*), "alloc", 4, 1));
  pool->table_capacity = pool->blocks != nullptr ? static_cast<uint16_t>(capacity) : 0;
  return pool->blocks;
}

void qz_pool_release(qz_pool_t* pool) {
  if (pool == nullptr || pool->blocks == nullptr) return;
  release_blocks(pool);
  free_ex(pool->blocks);
  pool->blocks = nullptr;
  pool->table_capacity = 0;
}

void qz_pool_reset(qz_pool_t* pool) {
  if (pool == nullptr || pool->blocks == nullptr) return;
  release_blocks(pool);
}

const char* qz_pool_getobjname(const qz_pool_t* pool) { return pool != nullptr ? pool->name : nullptr; }

uint32_t qz_pool_get_blocks(const qz_pool_t* pool) {
  if (pool == nullptr || pool->blocks == nullptr) return 0;
  if (pool->current != 0 || pool->blocks[0] != nullptr) return pool->current + 1u;
  return 0;
}

void* qz_pool_alloc(qz_pool_t* pool, uint32_t n) {
  if (pool == nullptr || pool->blocks == nullptr) return nullptr;
  if (!round8(n, &n)) return nullptr;
  char* cur = static_cast<char*>(pool->blocks[pool->current]);
  const uint32_t bs = pool->block_size;
  if (cur != nullptr && n <= bs && pool->used <= bs - n) {
    void* p = cur + pool->used;
    pool->used += n;
    pool->total_used += n;
    return p;
  }
  // Only a new slot counts against the block limit; the first block goes into slot 0.
  if (cur != nullptr && pool->current + 1u >= pool->max_blocks) return nullptr;
  const uint32_t size = n > bs ? n : bs;
  void* blk = pool->factory->allocate(size, pool->user_data);
  if (blk == nullptr) return nullptr;
  pool->total_blocks += size;
  if (cur == nullptr) {
    pool->blocks[pool->current] = blk;
    pool->used = n;
    pool->total_used += n;
    return blk;
  }
  const uint32_t next = pool->current + 1u;
  if (next >= pool->table_capacity) {
    uint32_t grown = pool->current + pool->grow_step + 1u;
    if (grown > pool->max_blocks) grown = pool->max_blocks;
    auto* table = static_cast<void**>(mallocEx(grown * sizeof(void*), "alloc", 4, 1));
    if (table == nullptr) {
      pool->factory->release(blk, pool->user_data);
      pool->total_blocks -= size;
      return nullptr;
    }
    std::memcpy(table, pool->blocks, next * sizeof(void*));
    free_ex(pool->blocks);
    pool->blocks = table;
    pool->table_capacity = static_cast<uint16_t>(grown);
  }
  if (n < bs && (bs - n >= bs - pool->used || pool->used == bs)) {
    pool->blocks[next] = blk;
    pool->used = n;
  } else {
    // The new block is handed out whole and parked behind; the old one stays current,
    // keeping its used count, so later small requests continue to fill it.
    pool->blocks[next] = cur;
    pool->blocks[pool->current] = blk;
  }
  pool->current = static_cast<uint16_t>(next);
  pool->total_used += n;
  return blk;
}

void* qz_pool_zalloc(qz_pool_t* pool, uint32_t n) {
  void* p = qz_pool_alloc(pool, n);
  if (p != nullptr) std::memset(p, 0, n);
  return p;
}

bool qz_strdup(qz_pool_t* pool, qz_str_t* dst, const qz_str_t* src) {
  if (dst == src) return true;
  uint32_t len = src != nullptr ? src->len : 0;
  if (len == 0 || src->data == nullptr) {
    dst->data = nullptr;
    dst->len = 0;
    return true;
  }
  void* p = pool != nullptr ? qz_pool_alloc(pool, len) : mallocEx(len, "alloc", 3, 0);
  if (p == nullptr) {
    dst->data = nullptr;
    dst->len = 0;
    return false;
  }
  std::memcpy(p, src->data, len);
  dst->data = static_cast<char*>(p);
  dst->len = len;
  return true;
}

bool qz_strdup(qz_pool_t* pool, qz_str_t* dst, const char* src) {
  qz_str_t s = qz_str(src);
  return qz_strdup(pool, dst, &s);
}

qz_str_t qz_str(const char* text) {
  if (text == nullptr) return qz_str_t{nullptr, 0};
  return qz_str_t{const_cast<char*>(text), static_cast<uint32_t>(std::strlen(text))};
}

void qz_strset(qz_str_t* dst, const char* data, uint32_t len) {
  dst->data = const_cast<char*>(data);
  dst->len = len;
}

QZCachePool::QZCachePool(void* buffer, uint32_t size) : size_(size), owned_(nullptr) {
  char* start = static_cast<char*>(buffer);
  if (start == nullptr) {
    owned_ = static_cast<char*>(mallocEx(size, "alloc", 4, 1));
    start = owned_;
  }
  if (start == nullptr) size_ = 0;
  cursor_ = start;
  end_ = start != nullptr ? start + size_ : nullptr;
}

QZCachePool::~QZCachePool() { close(); }

void* QZCachePool::calloc(uint32_t n) {
  if (cursor_ == nullptr) return nullptr;
  const size_t room = static_cast<size_t>(end_ - cursor_);
  if (n > room) return nullptr;
  void* p = cursor_;
  size_t step = (static_cast<size_t>(n) + 7u) & ~static_cast<size_t>(7u);
  cursor_ += step < room ? step : room;
  return p;
}

void QZCachePool::reset() {
  if (end_ == nullptr) return;
  cursor_ = end_ - size_;
  std::memset(cursor_, 0, size_);
}

void QZCachePool::close() {
  end_ = nullptr;
  cursor_ = nullptr;
  size_ = 0;
  if (owned_ != nullptr) free_ex(owned_);
  owned_ = nullptr;
}

uint32_t QZCachePool::used() const {
  if (end_ == nullptr) return 0;
  return static_cast<uint32_t>(size_ - static_cast<uint32_t>(end_ - cursor_));
}
