// Hash map from an opaque key to an opaque value with caller-supplied compare, hash and
// release functions. Each bucket is a single entry, a list, or (past 8 entries) a
// red-black tree; the table doubles past a 75 % load.
//
// Ownership: the map owns the keys it stores and releases them (freeKey) when their
// entry leaves it (erase, remove, clear, destruction). A key the map did not store (the
// key of a lookup, or of a putIfAbsent that replaced a value) stays the caller's. Values
// go back to the caller on replacement and erasure; clear and destruction release the
// values still stored (freeValue).
#pragma once

#include <cstdint>

#include "runtime/qz_rbtree.h"

struct moxhash_method_do {
  int (*compareKey)(RBV& a, RBV& b);  // 0 for equal keys
  uint64_t (*getHashV)(RBV& key);
  void (*freeKey)(RBV& key);
  void (*freeValue)(RBV& value);
};

struct mox_metric {
  uint32_t buckets, entries, empty, single, lists, listEntries, trees, treeEntries, unknown;
};

class MoxLHashMap {
 public:
  struct MoxArrayNode {
    RBV key;
    RBV value;
    uint32_t hash;
  };
  struct moxListNode {
    RBV key;
    RBV value;
    moxListNode* next;
    uint32_t hash;
  };
  struct moxListHead {
    uint32_t count;
    moxListNode* first;
  };
  // A lookup's position; erase() moves it to the following entry with the key.
  struct MoxMapIt {
    uint8_t type = 0;
    uint8_t advanced = 0;
    uint32_t idx = 0;
    uint32_t hash = 0;
    RBV key = 0;
    void* pre = nullptr;  // the node before cur (lists) or the tree (trees)
    void* cur = nullptr;
    MoxLHashMap* map = nullptr;
    RBV value() const;
  };
  enum : uint8_t { kEmpty = 0, kSingle = 1, kList = 2, kTree = 3 };

  static int compareKeyDefault(RBV& a, RBV& b);
  static uint64_t getHashVDefault(RBV& key);
  static void freeVKDefault(RBV& v);

  explicit MoxLHashMap(const moxhash_method_do* callbacks = nullptr);
  MoxLHashMap(uint32_t initialCapacity, uint8_t loadFactor, const moxhash_method_do* callbacks);
  ~MoxLHashMap();
  MoxLHashMap(const MoxLHashMap&) = delete;
  MoxLHashMap& operator=(const MoxLHashMap&) = delete;

  void set_callback(const moxhash_method_do* callbacks);
  // Inserts without looking for an equal key; returns 0.
  RBV put(RBV key, RBV value);
  // Replaces the value of an entry with an equal key and returns the old value; else
  // inserts and returns 0.
  RBV putIfAbsent(RBV key, RBV value);
  RBV get(RBV key);
  bool find_first(RBV key, MoxMapIt& it);
  bool find_next(RBV key, MoxMapIt& it);
  RBV erase(MoxMapIt& it);
  RBV remove(RBV key);
  // Visits the entries bucket by bucket until fn returns true.
  void forEach(bool (*fn)(RBV& key, RBV& value, void* ctx), void* ctx);
  void getMetric(mox_metric& m) const;
  void clear();

  uint32_t tableSize = 0;
  uint32_t size = 0;
  uint32_t threshold = 0;
  uint8_t loadFactor = 75;

 private:
  uint8_t typeOf(uint32_t i) const;
  void setType(uint32_t i, uint8_t t);
  uint32_t spread(RBV& key) const;
  RBV insert(RBV key, RBV value, uint32_t hash, bool lookup, bool mayGrow);
  void adapt(uint32_t i);
  bool resize();
  void releaseBucket(uint32_t i, bool entries);
  bool matches(uint32_t storedHash, RBV& stored, uint32_t hash, RBV& key) const;

  int (*compareKey)(RBV&, RBV&);
  uint64_t (*getHashV)(RBV&);
  void (*freeKey)(RBV&);
  void (*freeValue)(RBV&);
  void** table = nullptr;
  uint8_t* types = nullptr;
};
