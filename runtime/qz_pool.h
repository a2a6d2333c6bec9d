// Arena allocation: the block arena qz_pool_t (playlist parsers), the bump allocator
// QZCachePool (url_parser) and the counted string qz_str_t.
#pragma once

#include <cstddef>
#include <cstdint>

// Where an arena gets its blocks from.
struct qz_pool_factory {
  void* (*allocate)(uint32_t size, void* user_data);
  void (*release)(void* block, void* user_data);
};

// Block arena: hands out 8-byte multiples from blocks of `block_size`; everything is
// given back at once by qz_pool_reset or qz_pool_release.
struct qz_pool_t {
  const char* name;
  const qz_pool_factory* factory;
  void* user_data;
  uint16_t max_blocks;
  uint16_t table_capacity;
  uint16_t current;
  uint16_t grow_step;
  uint32_t block_size;
  uint32_t used;          // bytes used in the current block
  uint32_t total_blocks;  // bytes obtained from the factory
  uint32_t total_used;    // bytes handed out
  void** blocks;          // zero-filled table of block pointers
};

// Counted characters, not NUL-terminated.
struct qz_str_t {
  char* data;
  uint32_t len;
};

// Installs the default factory (mallocEx / free_ex).
void qz_init_pool_factory();
const qz_pool_factory* qz_default_pool_factory();

// Sets up `pool`; a null factory selects the default. Returns the block table (null when
// it cannot be allocated).
void** qz_pool_initialize(qz_pool_t* pool, uint32_t block_size, const qz_pool_factory* factory,
                          const char* name, uint32_t capacity, uint32_t grow_step,
                          uint32_t max_blocks, void* user_data);
// Gives every block back and frees the table.
void qz_pool_release(qz_pool_t* pool);
// Gives every block back and keeps the (empty) table.
void qz_pool_reset(qz_pool_t* pool);
const char* qz_pool_getobjname(const qz_pool_t* pool);
uint32_t qz_pool_get_blocks(const qz_pool_t* pool);
// n rounded up to 8 bytes; null when the arena has no table, its block limit is reached or
// its factory fails.
void* qz_pool_alloc(qz_pool_t* pool, uint32_t n);
// As qz_pool_alloc, with the first n bytes cleared.
void* qz_pool_zalloc(qz_pool_t* pool, uint32_t n);

// Copies the source's characters into arena memory (or mallocEx memory without an arena).
// False when the memory could not be had (the destination is then {null, 0}).
bool qz_strdup(qz_pool_t* pool, qz_str_t* dst, const qz_str_t* src);
bool qz_strdup(qz_pool_t* pool, qz_str_t* dst, const char* src);
qz_str_t qz_str(const char* text);
void qz_strset(qz_str_t* dst, const char* data, uint32_t len);

// Bump allocator over one buffer, the caller's or its own.
class QZCachePool {
 public:
  // With a buffer it works inside it (not cleared); without, it owns `size` zero bytes.
  QZCachePool(void* buffer, uint32_t size);
  ~QZCachePool();
  QZCachePool(const QZCachePool&) = delete;
  QZCachePool& operator=(const QZCachePool&) = delete;

  // n bytes (not cleared), the cursor moving by n rounded up to 8 but never past the end;
  // null when n does not fit.
  void* calloc(uint32_t n);
  // Back to the start, the whole area cleared.
  void reset();
  void close();

  uint32_t size() const { return size_; }
  uint32_t used() const;

 private:
  uint32_t size_;
  char* end_;
  char* cursor_;
  char* owned_;
};
