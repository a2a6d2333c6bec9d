/*
 * Turns a key=value text into a linked list of copied items and answers lookups by key. parse
 * folds the case of each key and remembers the mode, and lookups fold the requested name the same
 * way, so the two can be compared byte for byte. Nodes, keys and values share one pool that is
 * released with the parser, so a returned value must not be used after that. get_attribute_value
 * works apart from the list: it scans a text directly and returns a pointer into it.
 */
#include "runtime/url_parser.h"

#include <cstring>

#include "runtime/log.h"
#include "runtime/string_utils.h"

namespace {

// Only ASCII letters change, by the fixed distance of 32 between the cases ('a' 97, 'A' 65). Mode
// 0 returns every character as it is.
char fold_char(char c, int mode) {
  if (mode > 0 && c >= 'a' && c <= 'z') return static_cast<char>(c - 32);
  if (mode < 0 && c >= 'A' && c <= 'Z') return static_cast<char>(c + 32);
  return c;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

url_parser::url_parser(void* buffer, uint32_t size)
    : caseMode_(0), count_(0), head_(nullptr), tail_(nullptr), buffer_(buffer), size_(size),
      pool_(buffer, size) {}

url_parser::~url_parser() {
  if (buffer_ != nullptr) {
    std::memset(buffer_, 0, size_);
  } else {
    pool_.reset();
  }
  head_ = tail_ = nullptr;
  count_ = 0;
  pool_.close();
}

char* url_parser::copy_text(const char* text, uint32_t len) {
  // The text is usually a slice of a longer one with no terminator at len, so one extra byte is
  // taken for it.
  auto* out = static_cast<char*>(pool_.calloc(len + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text, len);
  out[len] = '\0';
  return out;
}

int url_parser::parse(const char* text, char itemSep, char kvSep, int caseMode) {
  // Lookups use the mode of the latest parse, while keys already stored keep their earlier
  // folding. Calls on one parser should therefore share a mode.
  caseMode_ = caseMode;
  if (text == nullptr) return 0;
  int added = 0;
  const char* p = text;
  while (p != nullptr && *p != '\0') {
    int start = 0, len = 0, n = 0;
    const char* stop = StringUtils::split_string(p, itemSep, &start, &len, 1, &n);
    const char* next = (stop != nullptr && *stop == itemSep) ? stop + 1 : nullptr;
    const char* item = p + start;
    // p moves on before any of the checks below, so a skipped item cannot hold up the loop.
    p = next;
    if (stop == nullptr || len == 0) continue;

    // the key: up to the first kvSep inside the item
    int kStart = 0, kLen = 0, kn = 0;
    const char* sep = StringUtils::split_string(item, kvSep, &kStart, &kLen, 1, &kn, len);
    if (sep == nullptr || sep >= item + len || *sep != kvSep) continue;  // no kvSep: skipped
    // The upper limit also keeps the key and its terminator within the local array.
    if (kLen == 0 || kLen > kMaxKeyLen) continue;
    char key[kMaxKeyLen + 1];
    // Folding comes before the duplicate check, so with caseMode 1 "a=1&A=2" stores A as "1" and
    // skips the second item without taking pool memory for it.
    for (int i = 0; i < kLen; ++i) key[i] = fold_char(item[kStart + i], caseMode);
    key[kLen] = '\0';
    if (find(key, static_cast<uint32_t>(kLen)) != nullptr) continue;  // the first one wins

    // Blanks right after the separator are dropped. A value made up of blanks alone becomes an
    // empty string and still counts as an item.
    const char* value = sep + 1;
    const char* end = item + len;
    while (value < end && is_blank(*value)) ++value;

    // Each allocation depends on the one before, so a single test of valueCopy covers all three.
    // The node is linked only afterwards, and the list never holds a half-filled one.
    auto* it = static_cast<Item*>(pool_.calloc(sizeof(Item)));
    char* keyCopy = it ? copy_text(key, static_cast<uint32_t>(kLen)) : nullptr;
    char* valueCopy = keyCopy ? copy_text(value, static_cast<uint32_t>(end - value)) : nullptr;
    if (valueCopy == nullptr) {
      // Says how far it got, never what the text holds (it may carry tokens).
      QZ_LOG_LEVEL_ERR(1, "url parser, buffer full after %d items", count_);
      break;
    }
    it->prev = tail_;
    it->next = nullptr;
    it->keyLen = static_cast<uint32_t>(kLen);
    it->key = keyCopy;
    it->value = valueCopy;
    if (tail_) {
      tail_->next = it;
    } else {
      head_ = it;
    }
    tail_ = it;
    // count_ runs over all parse calls, added over this one.
    ++count_;
    ++added;
  }
  return added;
}

bool url_parser::fold_name(const char* name, char* out, uint32_t* len) const {
  if (name == nullptr) return false;
  uint32_t n = 0;
  for (; n < static_cast<uint32_t>(kMaxKeyLen) && name[n] != '\0'; ++n) out[n] = fold_char(name[n], caseMode_);
  out[n] = '\0';
  *len = n;
  return true;
}

const url_parser::Item* url_parser::find(const char* key, uint32_t len) const {
  for (const Item* it = head_; it != nullptr; it = it->next) {
    // Comparing the lengths first keeps memcmp within both keys.
    if (it->keyLen == len && std::memcmp(it->key, key, len) == 0) return it;
  }
  return nullptr;
}

const char* url_parser::attribute(const char* name, const char* /*other*/) const {
  char key[kMaxKeyLen + 1];
  uint32_t len = 0;
  if (!fold_name(name, key, &len)) return nullptr;
  const Item* it = find(key, len);
  return it ? it->value : nullptr;
}

uint32_t url_parser::attribute_u32(const char* name, uint32_t def) const {
  const char* v = attribute(name);
  if (v == nullptr) return def;
  // Where long has 64 bits, a result of 5000000000 saturates to 0xFFFFFFFF. So does -1, which the
  // cast turns into a huge number.
  unsigned long n = static_cast<unsigned long>(StringUtils::strtol(v, static_cast<long>(def), nullptr, 0));
  return n > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
}

int64_t url_parser::attribute_i64(const char* name, int64_t def) const {
  const char* v = attribute(name);
  if (v == nullptr) return def;
  return StringUtils::strtoul64(v, def, nullptr, 0);
}

const char* url_parser::get_attribute_value(const char* text, const char* name, bool caseSensitive,
                                            int* valueLen, char itemSep) {
  if (valueLen) *valueLen = 0;
  if (text == nullptr || name == nullptr || *text == '\0') return nullptr;
  const int nameLen = static_cast<int>(std::strlen(name));
  const char* p = text;
  while (p != nullptr && *p != '\0') {
    int start = 0, len = 0, n = 0;
    const char* stop = StringUtils::split_string(p, itemSep, &start, &len, 1, &n);
    if (stop == nullptr) break;
    const char* itemEnd = stop;  // the separator or the text's end
    const char* q = p;
    p = *stop == itemSep ? stop + 1 : nullptr;
    while (q < itemEnd && is_blank(*q)) ++q;
    // The length test comes first so that the comparison stays inside the item. A match may still
    // be just a prefix: "id" matches the start of "idx=3", but the next character is not '=', so
    // the search goes on.
    if (itemEnd - q < nameLen || StringUtils::strncmp(q, name, nameLen, caseSensitive) != 0) continue;
    q += nameLen;
    while (q < itemEnd && is_blank(*q)) ++q;
    if (q < itemEnd && *q == '=') {
      // The value is not terminated at the item's end. For "a" in "a=1&b=2" the pointer shows
      // "1&b=2" and valueLen is 1.
      if (valueLen) *valueLen = static_cast<int>(itemEnd - (q + 1));
      return q + 1;
    }
  }
  return nullptr;
}
