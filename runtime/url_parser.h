// Key=value parameter texts (start parameters, initial attributes, settings): a list of
// keys and values allocated from a caller-supplied buffer, looked up by key.
#pragma once

#include <cstdint>

#include "runtime/qz_pool.h"

class url_parser {
 public:
  // Keys longer than this are skipped; lookup names are cut to it.
  static constexpr int kMaxKeyLen = 63;

  // The items live in buffer[0..size); a null buffer makes the parser allocate its own.
  url_parser(void* buffer, uint32_t size);
  // Clears the buffer to zero (values may be tokens) and releases the arena.
  ~url_parser();
  url_parser(const url_parser&) = delete;
  url_parser& operator=(const url_parser&) = delete;

  // Adds the items of text; returns how many this call added. caseMode < 0 folds keys to
  // lower case, > 0 to upper case. The first occurrence of a key wins; items without kvSep
  // or with an empty key are skipped; quoted stretches stay whole. A full buffer ends the
  // parse with the items added so far.
  int parse(const char* text, char itemSep = '&', char kvSep = '=', int caseMode = 1);
  int count() const { return count_; }

  // The value of the key, or null. The second argument is not used.
  const char* attribute(const char* name, const char* other = nullptr) const;
  // StringUtils::strtol of the value (default for an absent key or an empty value),
  // saturated to 32 bits.
  uint32_t attribute_u32(const char* name, uint32_t def) const;
  // StringUtils::strtoul64 of the value (default for an absent key; 0 for an empty value).
  int64_t attribute_i64(const char* name, int64_t def) const;

  // The value of the first item of text whose key is name (blanks around the key skipped;
  // blanks after '=' belong to the value), without building a list. valueLen: up to the
  // next itemSep or the text's end. Items are split as parse splits them.
  static const char* get_attribute_value(const char* text, const char* name, bool caseSensitive,
                                         int* valueLen, char itemSep = '&');

 private:
  struct Item {
    Item* prev;
    Item* next;
    uint32_t keyLen;
    char* key;
    char* value;
  };
  // name folded as the keys are, cut to kMaxKeyLen; false for a null name.
  bool fold_name(const char* name, char* out, uint32_t* len) const;
  const Item* find(const char* key, uint32_t len) const;
  char* copy_text(const char* text, uint32_t len);

  int caseMode_;
  int count_;
  Item* head_;
  Item* tail_;
  void* buffer_;
  uint32_t size_;
  QZCachePool pool_;
};
