/*
 * Keeps names in an ordered map and a table from ids to map entries, so lookups work both ways.
 * addKey fills both and keeps them in step; getId searches the map, getKey goes through the table.
 * The table points into the map, which holds because map nodes do not move and no key is removed.
 */
#include "runtime/index_trie.h"

#include <cstring>
#include <new>

#include "runtime/alloc.h"
#include "runtime/log.h"

CIndexTrie::CIndexTrie(uint32_t ids) : ids_(nullptr), idCount_(0), bytes_(0), budget_(0) {
  if (ids > 0) ids_ = static_cast<const Slot**>(QZ_ZALLOC(static_cast<uint64_t>(ids) * sizeof(Slot*)));
  // Without a table the count and the budget stay 0: addKey then refuses any id and getKey finds
  // none.
  if (ids_ != nullptr) idCount_ = ids;
  budget_ = size_t(idCount_) * kBytesPerId;
}

CIndexTrie::~CIndexTrie() { free_ex(ids_); }

int CIndexTrie::addKey(const char* name, uint32_t id, uint32_t value, uint8_t type, char endChar) {
  if (name == nullptr || id >= idCount_) return 0;
  int len = 0;
  for (; name[len] != '\0' && name[len] != '\r' && name[len] != '\n' && name[len] != endChar; ++len) {
    if (static_cast<unsigned char>(name[len]) >= 128 || len >= kMaxKeyLen) return 0;
  }
  if (len == 0) return 0;
  std::string key(name, size_t(len));
  Keys::iterator it = keys_.find(key);
  if (it == keys_.end()) {
    const size_t cost = key.size() + kKeyOverhead;
    if (bytes_ + cost > budget_) {
      QZ_LOG_LEVEL_ERR(1, "make trie node, out of memory");
      return 0;
    }
    try {
      it = keys_.emplace(std::move(key), Entry()).first;
    } catch (const std::bad_alloc&) {
      QZ_LOG_LEVEL_ERR(1, keys_.empty() ? "make trie root node, out of memory" : "make trie node, out of memory");
      return 0;
    }
    bytes_ += cost;
  }
  Entry& e = it->second;
  const Slot* slot = &*it;
  // A key moving to another id gives up its old table entry, but only if that still points to it:
  // another key may have taken the id since.
  if (e.id < idCount_ && ids_[e.id] == slot && e.id != id) ids_[e.id] = nullptr;
  e.id = id;
  e.value = value;
  e.type = type;
  ids_[id] = slot;
  return 1;
}

void CIndexTrie::getId(const char* name, uint32_t& id, uint32_t& value, int n) const {
  if (keys_.empty() || name == nullptr || *name == '\0') {
    QZ_LOG_LEVEL_ERR(1, "index trie, get id failed, root or key is null");
    return;
  }
  size_t len = 0;
  for (; (n > 0 ? len < size_t(n) : true) && name[len] != '\0'; ++len) {
    if (static_cast<unsigned char>(name[len]) >= 128) return;  // never part of a key
  }
  const std::string walked(name, len);
  // An exact key sorts before its extensions, so it is met first. With keys "a.ts" and "b.ts", "b"
  // lands on "b.ts" and gives kUnset.
  Keys::const_iterator it = keys_.lower_bound(walked);
  if (it == keys_.end() || it->first.compare(0, len, walked) != 0) return;  // the walk left the trie
  if (it->first.size() == len) {
    id = it->second.id;
    value = it->second.value;
  } else {
    id = value = kUnset;  // an inner node: a proper prefix of a key
  }
}

const char* CIndexTrie::getKey(uint32_t id, uint8_t& type) const {
  if (keys_.empty()) {
    QZ_LOG_LEVEL_ERR(1, "index trie, get key failed, root is null");
    return nullptr;
  }
  if (id >= idCount_ || ids_[id] == nullptr) return nullptr;
  type = ids_[id]->second.type;
  return ids_[id]->first.c_str();
}
