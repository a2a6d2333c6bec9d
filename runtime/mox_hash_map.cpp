/*
 * Maps keys to values in a table of buckets, each of which is empty, a single entry, a linked list
 * or a red-black tree. The first put allocates the table; insert adds entries, has adapt change a
 * bucket's form as its count changes, and calls resize once size passes threshold. Lookups fill an
 * iterator in find_first, which find_next moves on and erase uses to unlink the entry. A bucket's
 * pointer can be read only together with its type, kept in a separate packed array, so table and
 * types must change together. Nothing here locks.
 */
#include "runtime/mox_hash_map.h"

#include <cstring>

#include "runtime/alloc.h"
#include "runtime/log.h"

namespace {

constexpr uint32_t kMaxBuckets = 1u << 30;
// The gap between the two limits keeps a bucket near one of them from being converted back and
// forth.
constexpr uint32_t kTreeFrom = 8;  // a list longer than this becomes a tree
constexpr uint32_t kListFrom = 4;  // a tree this small becomes a list again

typedef MoxLHashMap::MoxArrayNode ArrayNode;
typedef MoxLHashMap::moxListNode ListNode;
typedef MoxLHashMap::moxListHead ListHead;

template <typename T>
T* alloc_record() {
  return static_cast<T*>(QZ_ZALLOC(sizeof(T)));
}

// The result is a power of two because buckets are picked by masking with tableSize - 1: 20
// becomes 32.
uint32_t round_up_pow2(uint32_t n) {
  if (n <= 1) return 1;
  if (n > kMaxBuckets) return kMaxBuckets;
  uint32_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

// Three quarters of the buckets, rounded down: 16 give 12, 2 give 1 and 1 gives 0.
uint32_t threshold_of(uint32_t buckets) {
  if (buckets >= kMaxBuckets) return kMaxBuckets;
  float t = static_cast<float>(buckets) * 75.0f / 100.0f;
  return t >= static_cast<float>(kMaxBuckets) ? kMaxBuckets : static_cast<uint32_t>(t);
}

}  // namespace

int MoxLHashMap::compareKeyDefault(RBV& a, RBV& b) { return a < b ? -1 : (a > b ? 1 : 0); }
uint64_t MoxLHashMap::getHashVDefault(RBV& key) { return key; }
void MoxLHashMap::freeVKDefault(RBV&) {}

// The type decides which record cur points to, so the two must be set together.
RBV MoxLHashMap::MoxMapIt::value() const {
  if (!cur) return 0;
  switch (type) {
    case kSingle:
      return static_cast<ArrayNode*>(cur)->value;
    case kList:
      return static_cast<ListNode*>(cur)->value;
    case kTree:
      return static_cast<qz_rbtree_item*>(cur)->value;
    default:
      return 0;
  }
}

MoxLHashMap::MoxLHashMap(const moxhash_method_do* callbacks) { set_callback(callbacks); }

MoxLHashMap::MoxLHashMap(uint32_t initialCapacity, uint8_t, const moxhash_method_do* callbacks) {
  set_callback(callbacks);
  // Until the table exists, threshold carries the wanted bucket count; resize then replaces it
  // with the real limit. A capacity of 20 gives 32 buckets and a limit of 24.
  threshold = round_up_pow2(initialCapacity);
}

MoxLHashMap::~MoxLHashMap() { clear(); }

void MoxLHashMap::set_callback(const moxhash_method_do* c) {
  // Each missing callback gets its default on its own. The default free functions do nothing, so
  // keys and values then remain the caller's to release.
  compareKey = c && c->compareKey ? c->compareKey : compareKeyDefault;
  getHashV = c && c->getHashV ? c->getHashV : getHashVDefault;
  freeKey = c && c->freeKey ? c->freeKey : freeVKDefault;
  freeValue = c && c->freeValue ? c->freeValue : freeVKDefault;
}

// Four 2-bit types share a byte: bucket 6 is in byte 1, shifted by 4. A null slot counts as empty
// whatever its bits say, so emptying a bucket needs no setType.
uint8_t MoxLHashMap::typeOf(uint32_t i) const { return table[i] ? (types[i / 4] >> (2 * (i % 4))) & 3 : kEmpty; }

void MoxLHashMap::setType(uint32_t i, uint8_t t) {
  uint8_t shift = static_cast<uint8_t>(2 * (i % 4));
  types[i / 4] = static_cast<uint8_t>((types[i / 4] & ~(3u << shift)) | (t << shift));
}

uint32_t MoxLHashMap::spread(RBV& key) const {
  uint64_t h = getHashV(key);
  // Folds the high bits into the low ones, since the bucket mask looks at the low bits alone. A
  // hash of 0x10000 becomes 0x10001 and lands in bucket 1 of 16 instead of bucket 0.
  uint32_t x = static_cast<uint32_t>(h) ^ static_cast<uint32_t>(h >> 32);
  return x ^ (x >> 16);
}

bool MoxLHashMap::matches(uint32_t storedHash, RBV& stored, uint32_t hash, RBV& key) const {
  // Comparing hashes first spares most calls of compareKey. It also means that keys which compare
  // equal must have equal hashes, or they are not found.
  return storedHash == hash && compareKey(stored, key) == 0;
}

RBV MoxLHashMap::put(RBV key, RBV value) {
  if (!table && !resize()) return 0;
  // With lookup false no equal key is searched for or overwritten, so a list can hold several
  // entries for one key. The result is 0 whether or not the entry was added.
  insert(key, value, spread(key), false, true);
  return 0;
}

RBV MoxLHashMap::putIfAbsent(RBV key, RBV value) {
  if (!table && !resize()) return 0;
  // With lookup true an equal key keeps its entry but gets the new value, and the old value is
  // returned without freeValue, so its release is left to the caller. A result of 0 can also mean
  // a new entry, an old value of 0 or a refused allocation.
  return insert(key, value, spread(key), true, true);
}

// The caller supplies the hash from spread, so resize can reuse stored ones. Resize also passes
// mayGrow false, which keeps it from being entered again while it walks the old table.
RBV MoxLHashMap::insert(RBV key, RBV value, uint32_t hash, bool lookup, bool mayGrow) {
  const uint32_t i = hash & (tableSize - 1);
  switch (typeOf(i)) {
    case kEmpty: {
      auto* n = alloc_record<ArrayNode>();
      if (!n) return 0;
      *n = {key, value, hash};
      table[i] = n;
      setType(i, kSingle);
      break;
    }
    case kSingle: {
      auto* old = static_cast<ArrayNode*>(table[i]);
      if (lookup && matches(old->hash, old->key, hash, key)) {
        RBV prev = old->value;
        old->value = value;
        return prev;
      }
      // All three records are obtained before the bucket is touched, so a refused allocation
      // leaves the single entry in place.
      auto* head = alloc_record<ListHead>();
      auto* a = alloc_record<ListNode>();
      auto* b = alloc_record<ListNode>();
      if (!head || !a || !b) {
        free_ex(head), free_ex(a), free_ex(b);
        return 0;
      }
      // The older entry leads the list.
      *a = {old->key, old->value, b, old->hash};
      *b = {key, value, nullptr, hash};
      *head = {2, a};
      free_ex(old);
      table[i] = head;
      setType(i, kList);
      break;
    }
    case kList: {
      auto* head = static_cast<ListHead*>(table[i]);
      if (lookup) {
        for (ListNode* n = head->first; n; n = n->next) {
          if (matches(n->hash, n->key, hash, key)) {
            RBV prev = n->value;
            n->value = value;
            return prev;
          }
        }
      }
      auto* n = alloc_record<ListNode>();
      if (!n) return 0;
      *n = {key, value, head->first, hash};
      // Later entries go to the front: adding A, B and C in turn gives C, A, B. Among equal keys,
      // find_first therefore meets C first.
      head->first = n;
      ++head->count;
      break;
    }
    case kTree: {
      auto* tree = static_cast<qz_rbtree*>(table[i]);
      if (lookup) {
        qz_rbtree_item* at = qz_rbtree_find_first(tree, key);
        if (at) {
          RBV prev = at->value;
          at->value = value;
          return prev;
        }
      }
      auto* item = alloc_record<qz_rbtree_item>();
      if (!item) return 0;
      qz_rbtree_item_init(item, key, value, 0);
      qz_rbtree_insert(tree, item);
      break;
    }
    default:
      return 0;
  }
  ++size;
  // After a resize, i no longer names the right bucket, and the re-insertions have already called
  // adapt, so it is not called here.
  if (mayGrow && size > threshold) {
    resize();
    return 0;
  }
  adapt(i);
  return 0;
}

// Called after an insert, not after an erase. A tree reduced to 3 entries stays a tree until the
// next insert makes it 4 and turns it into a list; one emptied completely becomes a single entry
// at the next insert.
void MoxLHashMap::adapt(uint32_t i) {
  const uint8_t t = typeOf(i);
  if (t == kList) {
    auto* head = static_cast<ListHead*>(table[i]);
    if (head->count <= kTreeFrom) return;
    auto* tree = alloc_record<qz_rbtree>();
    if (!tree) return;
    qz_rbtree_init(tree, compareKey, 1);
    // Items are made first, so a refused allocation leaves the list as it was.
    qz_rbtree_item* items[kTreeFrom + 1];
    uint32_t k = 0;
    for (ListNode* n = head->first; n && k <= kTreeFrom; n = n->next, ++k) {
      items[k] = alloc_record<qz_rbtree_item>();
      if (!items[k]) {
        while (k > 0) free_ex(items[--k]);
        free_ex(tree);
        return;
      }
      qz_rbtree_item_init(items[k], n->key, n->value, 0);
    }
    k = 0;
    for (ListNode* n = head->first; n;) {
      ListNode* next = n->next;
      qz_rbtree_insert(tree, items[k++]);
      free_ex(n);
      n = next;
    }
    free_ex(head);
    table[i] = tree;
    setType(i, kTree);
  } else if (t == kTree) {
    auto* tree = static_cast<qz_rbtree*>(table[i]);
    if (tree->count > kListFrom) return;
    qz_rbtree_item* first = qz_rbtree_first(tree);
    if (!first) {
      QZ_LOG_LEVEL_ERR(1, "MoxLHashMap,exception!empty tree!%u", i);
      return;
    }
    if (tree->count < 2) {
      auto* n = alloc_record<ArrayNode>();
      if (!n) return;
      *n = {first->key, first->value, spread(first->key)};
      // Frees the item records alone. Key and value live on in the new record, so freeKey and
      // freeValue must not run here.
      qz_rbtree_clear(tree, [](qz_rbtree_item* item, void*) { free_ex(item); }, nullptr);
      free_ex(tree);
      table[i] = n;
      setType(i, kSingle);
      return;
    }
    auto* head = alloc_record<ListHead>();
    if (!head) return;
    // Walks the tree in order and puts each entry at the front, so keys 1, 2, 3 end up as 3, 2, 1.
    // Tree items carry no hash, hence the call to spread.
    uint32_t k = 0;
    for (qz_rbtree_item* it = first; it && k < tree->count; it = qz_rbtree_next(tree, it), ++k) {
      auto* n = alloc_record<ListNode>();
      if (!n) {
        // Undoes the partial list; the tree has not been touched yet and remains the bucket.
        for (ListNode* p = head->first; p;) {
          ListNode* next = p->next;
          free_ex(p);
          p = next;
        }
        free_ex(head);
        return;
      }
      *n = {it->key, it->value, head->first, spread(it->key)};
      head->first = n;
      ++head->count;
    }
    qz_rbtree_clear(tree, [](qz_rbtree_item* item, void*) { free_ex(item); }, nullptr);
    free_ex(tree);
    table[i] = head;
    setType(i, kList);
  }
}

// Creates the table or doubles it. False means an allocation failed and the old table, if there
// was one, is still in use; at the bucket limit it returns true without growing.
bool MoxLHashMap::resize() {
  uint32_t buckets;
  uint32_t nextThreshold;
  if (!table) {
    // A threshold of 0, as clear leaves it, selects 16 buckets with a limit of 12.
    buckets = threshold == 0 ? 16 : threshold;
    nextThreshold = threshold == 0 ? 12 : threshold_of(buckets);
  } else {
    if (tableSize > kMaxBuckets - 1) {
      threshold = kMaxBuckets;
      return true;
    }
    buckets = tableSize * 2;
    // From 16 buckets on, doubling the limit is exact: 12 becomes 24. Below that, rounding would
    // add up, since 2 buckets have a limit of 1 but 4 need 3, so it is computed afresh.
    if (buckets < kMaxBuckets && tableSize >= 16 && threshold * 2 != 0)
      nextThreshold = threshold * 2;
    else
      nextThreshold = threshold_of(buckets);
  }
  auto** newTable = static_cast<void**>(QZ_ZALLOC(static_cast<uint64_t>(buckets) * sizeof(void*)));
  auto* newTypes = static_cast<uint8_t*>(QZ_ZALLOC((buckets + 3) / 4));
  if (!newTable || !newTypes) {
    free_ex(newTable);
    free_ex(newTypes);
    QZ_LOG_LEVEL_ERR(1, "MoxLHashMap,resize to %u buckets failed", buckets);
    return false;
  }
  void** oldTable = table;
  uint8_t* oldTypes = types;
  const uint32_t oldSize = tableSize;
  // The members are switched before any entry moves, because insert and setType work on them.
  table = newTable;
  types = newTypes;
  tableSize = buckets;
  threshold = nextThreshold;
  // Counted again from zero, as insert adds one for each entry it places.
  size = 0;
  for (uint32_t i = 0; i < oldSize; ++i) {
    void* b = oldTable[i];
    if (!b) continue;
    // Read from the old array directly, since typeOf now looks at the new one.
    const uint8_t t = (oldTypes[i / 4] >> (2 * (i % 4))) & 3;
    if (t == kSingle) {
      auto* n = static_cast<ArrayNode*>(b);
      // One more hash bit counts after doubling: hash 21 moves from bucket 5 of 16 to bucket 21 of
      // 32, while hash 5 stays in bucket 5.
      uint32_t j = n->hash & (tableSize - 1);
      if (!table[j]) {
        table[j] = n;
        setType(j, kSingle);
        ++size;
      } else {
        insert(n->key, n->value, n->hash, false, false);
        free_ex(n);
      }
    } else if (t == kList) {
      auto* head = static_cast<ListHead*>(b);
      for (ListNode* n = head->first; n;) {
        ListNode* next = n->next;
        insert(n->key, n->value, n->hash, false, false);
        free_ex(n);
        n = next;
      }
      free_ex(head);
    } else if (t == kTree) {
      auto* tree = static_cast<qz_rbtree*>(b);
      for (qz_rbtree_item* it = qz_rbtree_first(tree); it; it = qz_rbtree_next(tree, it))
        insert(it->key, it->value, spread(it->key), false, false);
      qz_rbtree_clear(tree, [](qz_rbtree_item* item, void*) { free_ex(item); }, nullptr);
      free_ex(tree);
    }
  }
  free_ex(oldTable);
  free_ex(oldTypes);
  return true;
}

RBV MoxLHashMap::get(RBV key) {
  MoxMapIt it;
  // A stored value of 0 looks the same as a missing key; find_first tells them apart.
  return find_first(key, it) ? it.value() : 0;
}

// Fills the iterator for find_next and erase. In a list, pre is the node before cur, null at the
// head; in a tree it is the tree itself. A later insert may free the record behind cur by
// converting the bucket or resizing, so search again after one.
bool MoxLHashMap::find_first(RBV key, MoxMapIt& it) {
  it = MoxMapIt();
  it.map = this;
  if (!table) return false;
  it.hash = spread(key);
  it.idx = it.hash & (tableSize - 1);
  it.type = typeOf(it.idx);
  it.key = key;
  switch (it.type) {
    case kSingle: {
      auto* n = static_cast<ArrayNode*>(table[it.idx]);
      if (matches(n->hash, n->key, it.hash, key)) it.cur = n;
      break;
    }
    case kList: {
      ListNode* pre = nullptr;
      for (ListNode* n = static_cast<ListHead*>(table[it.idx])->first; n; pre = n, n = n->next) {
        if (matches(n->hash, n->key, it.hash, key)) {
          it.pre = pre;
          it.cur = n;
          break;
        }
      }
      break;
    }
    case kTree: {
      auto* tree = static_cast<qz_rbtree*>(table[it.idx]);
      it.pre = tree;
      it.cur = qz_rbtree_find_first(tree, key);
      break;
    }
    default:
      break;
  }
  return it.cur != nullptr;
}

// Expects the key given to find_first, because it compares against the hash saved there.
bool MoxLHashMap::find_next(RBV key, MoxMapIt& it) {
  if (!table || it.map != this) return false;
  const bool advanced = it.advanced != 0;
  it.advanced = 0;
  if (it.type == kList) {
    ListNode* pre = static_cast<ListNode*>(it.pre);
    ListNode* n = static_cast<ListNode*>(it.cur);
    // After an erase, cur is already the following node and has not been compared, so the search
    // starts at it rather than after it. Erasing A1 from A1, B, A2 leaves cur at B; this loop
    // passes it and stops at A2 with pre at B.
    if (!advanced) {
      if (!n) return false;
      pre = n;
      n = n->next;
    }
    for (; n; pre = n, n = n->next) {
      if (matches(n->hash, n->key, it.hash, key)) {
        it.pre = pre;
        it.cur = n;
        return true;
      }
    }
    it.cur = nullptr;
    return false;
  }
  if (it.type == kTree) {
    auto* tree = static_cast<qz_rbtree*>(it.pre);
    auto* cur = static_cast<qz_rbtree_item*>(it.cur);
    // For a tree, erase has already moved cur to the next equal key, so it is the answer as it
    // stands.
    if (!advanced) cur = cur ? qz_rbtree_find_next(tree, key, cur) : nullptr;
    it.cur = cur;
    return cur != nullptr;
  }
  it.cur = nullptr;
  return false;
}

// Frees the key and the record but returns the value without calling freeValue, so the caller
// takes it over. An iterator that no longer fits its bucket is logged and yields 0.
RBV MoxLHashMap::erase(MoxMapIt& it) {
  if (!it.cur || !table || it.idx >= tableSize || !table[it.idx]) {
    QZ_LOG_LEVEL_ERR(1, "MoxLHashMap,exception!erase_it(null)!idx:%u,key:%u", it.idx, static_cast<unsigned>(it.key));
    return 0;
  }
  RBV value = 0;
  const uint8_t t = typeOf(it.idx);
  if (t != it.type) {
    QZ_LOG_LEVEL_ERR(1, "MoxLHashMap,exception!erase_it(unkown type:%u)!idx:%u,key:%u", it.type, it.idx,
                     static_cast<unsigned>(it.key));
    return 0;
  }
  if (t == kSingle) {
    auto* n = static_cast<ArrayNode*>(table[it.idx]);
    if (n != it.cur) {
      QZ_LOG_LEVEL_ERR(1, "MoxLHashMap,exception!erase_it(node not same)!idx:%u,key:%u", it.idx,
                       static_cast<unsigned>(it.key));
      return 0;
    }
    value = n->value;
    freeKey(n->key);
    free_ex(n);
    table[it.idx] = nullptr;
    it.cur = nullptr;
  } else if (t == kList) {
    auto* head = static_cast<ListHead*>(table[it.idx]);
    auto* n = static_cast<ListNode*>(it.cur);
    auto* pre = static_cast<ListNode*>(it.pre);
    if ((pre && pre->next != n) || (!pre && head->first != n)) {
      QZ_LOG_LEVEL_ERR(1, "MoxLHashMap,exception!erase_it(list's pre->next)!idx:%u,key:%u", it.idx,
                       static_cast<unsigned>(it.key));
      return 0;
    }
    if (pre)
      pre->next = n->next;
    else
      head->first = n->next;
    // The predecessor stays the same, so pre is kept. Until find_next runs, cur may be an entry
    // with a different key.
    it.cur = n->next;
    it.advanced = 1;
    value = n->value;
    freeKey(n->key);
    free_ex(n);
    if (!head->first) {
      free_ex(head);
      table[it.idx] = nullptr;
    } else if (head->count > 0) {
      --head->count;
    }
  } else if (t == kTree) {
    auto* tree = static_cast<qz_rbtree*>(table[it.idx]);
    auto* item = static_cast<qz_rbtree_item*>(it.cur);
    // The successor must be found while the item is still linked into the tree.
    it.cur = qz_rbtree_find_next(tree, it.key, item);
    it.advanced = 1;
    value = item->value;
    qz_rbtree_erase(tree, item);
    freeKey(item->key);
    free_ex(item);
  } else {
    QZ_LOG_LEVEL_ERR(1, "MoxLHashMap,exception!erase_it(unkown type:%u)!idx:%u,key:%u", t, it.idx,
                     static_cast<unsigned>(it.key));
    return 0;
  }
  if (size > 0) --size;
  return value;
}

RBV MoxLHashMap::remove(RBV key) {
  MoxMapIt it;
  // Removes the first match; other entries with the same key stay.
  return find_first(key, it) ? erase(it) : 0;
}

// Stops as soon as fn returns true. The next node is read after fn returns, so fn must not insert
// or erase; it may change the value through its reference, but a changed key would sit in the
// wrong bucket.
void MoxLHashMap::forEach(bool (*fn)(RBV& key, RBV& value, void* ctx), void* ctx) {
  for (uint32_t i = 0; table && i < tableSize; ++i) {
    switch (typeOf(i)) {
      case kEmpty:
        break;
      case kSingle: {
        auto* n = static_cast<ArrayNode*>(table[i]);
        if (fn(n->key, n->value, ctx)) return;
        break;
      }
      case kList:
        for (ListNode* n = static_cast<ListHead*>(table[i])->first; n; n = n->next)
          if (fn(n->key, n->value, ctx)) return;
        break;
      case kTree: {
        auto* tree = static_cast<qz_rbtree*>(table[i]);
        for (qz_rbtree_item* it = qz_rbtree_first(tree); it; it = qz_rbtree_next(tree, it))
          if (fn(it->key, it->value, ctx)) return;
        break;
      }
      default:
        QZ_LOG_LEVEL_ERR(1, "MoxLHashMap,exception!forEach,error-type:%u", typeOf(i));
        break;
    }
  }
}

void MoxLHashMap::getMetric(mox_metric& m) const {
  std::memset(&m, 0, sizeof m);
  m.buckets = tableSize;
  m.entries = size;
  for (uint32_t i = 0; table && i < tableSize; ++i) {
    switch (typeOf(i)) {
      case kEmpty:
        ++m.empty;
        break;
      case kSingle:
        ++m.single;
        break;
      case kList:
        ++m.lists;
        m.listEntries += static_cast<ListHead*>(table[i])->count;
        break;
      case kTree:
        ++m.trees;
        m.treeEntries += static_cast<qz_rbtree*>(table[i])->count;
        break;
      default:
        ++m.unknown;
        break;
    }
  }
}

// The entries flag decides whether the key and value callbacks run; the records are freed either
// way.
void MoxLHashMap::releaseBucket(uint32_t i, bool entries) {
  switch (typeOf(i)) {
    case kSingle: {
      auto* n = static_cast<ArrayNode*>(table[i]);
      if (entries) freeKey(n->key), freeValue(n->value);
      free_ex(n);
      break;
    }
    case kList: {
      auto* head = static_cast<ListHead*>(table[i]);
      for (ListNode* n = head->first; n;) {
        ListNode* next = n->next;
        if (entries) freeKey(n->key), freeValue(n->value);
        free_ex(n);
        n = next;
      }
      free_ex(head);
      break;
    }
    case kTree: {
      auto* tree = static_cast<qz_rbtree*>(table[i]);
      // The callbacks run in a walk of their own, before the items that hold the keys and values
      // are freed.
      for (qz_rbtree_item* it = qz_rbtree_first(tree); it && entries; it = qz_rbtree_next(tree, it))
        freeKey(it->key), freeValue(it->value);
      qz_rbtree_clear(tree, [](qz_rbtree_item* item, void*) { free_ex(item); }, nullptr);
      free_ex(tree);
      break;
    }
    case kEmpty:
      break;
    default:
      QZ_LOG_LEVEL_ERR(1, "MoxLHashMap,exception!clear,error-type:%u", typeOf(i));
      break;
  }
  table[i] = nullptr;
}

void MoxLHashMap::clear() {
  // The buckets go first, since releasing them needs both the pointers and the types.
  for (uint32_t i = 0; table && i < tableSize; ++i) releaseBucket(i, true);
  free_ex(table);
  free_ex(types);
  table = nullptr;
  types = nullptr;
  // Leaves the map usable with its callbacks kept. The capacity given to the constructor is
  // forgotten, so the next put starts with 16 buckets.
  tableSize = size = threshold = 0;
}
