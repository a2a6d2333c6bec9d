// Keyed red-black tree over the intrusive core: items carry an opaque key and
// value and are ordered by a comparator; equal keys may be allowed, and then
// follow each other in the order they were inserted.
#pragma once

#include <cstdint>

#include "runtime/rb_tree.h"

// An opaque pointer-sized value; the tree never dereferences keys or values.
typedef uintptr_t RBV;
typedef int (*qz_rbtree_cmp)(RBV& a, RBV& b);

struct qz_rbtree_item {
  rb_node node;
  RBV key;
  RBV value;
};

struct qz_rbtree {
  rb_root root;
  qz_rbtree_cmp cmp;
  uint32_t count;
  uint8_t multi;  // set once equal keys may be present
};

int qz_rbtree_cmp_default(RBV& a, RBV& b);
void qz_rbtree_init(qz_rbtree* tree, qz_rbtree_cmp cmp, uint8_t multi);
// 1 when the tree holds at least one item, 0 when it holds none.
int qz_rbtree_empty(const qz_rbtree* tree);
void qz_rbtree_item_init(qz_rbtree_item* item, RBV key, RBV value, uint32_t number);
// Inserts with equal keys allowed; returns null.
qz_rbtree_item* qz_rbtree_insert(qz_rbtree* tree, qz_rbtree_item* item);
// With unique, returns the item already holding an equal key (nothing inserted);
// otherwise inserts and returns null.
qz_rbtree_item* qz_rbtree_setup(qz_rbtree* tree, qz_rbtree_item* item, bool unique);
// Inserts when no key compares equal (null); otherwise item takes the equal item's place
// and the displaced item is returned.
qz_rbtree_item* qz_rbtree_putIfAbsent(qz_rbtree* tree, qz_rbtree_item* item);
// Unlinks item; returns the new count.
uint32_t qz_rbtree_erase(qz_rbtree* tree, qz_rbtree_item* item);
// Unlinks and returns the first item met whose key compares equal, or null.
qz_rbtree_item* qz_rbtree_remove(qz_rbtree* tree, RBV key);
// The first item met with an equal key is replaced by item and returned; null if none.
qz_rbtree_item* qz_rbtree_replace(qz_rbtree* tree, qz_rbtree_item* item);
qz_rbtree_item* qz_rbtree_first(const qz_rbtree* tree);
qz_rbtree_item* qz_rbtree_next(const qz_rbtree* tree, const qz_rbtree_item* item);
qz_rbtree_item* qz_rbtree_pre(const qz_rbtree* tree, const qz_rbtree_item* item);
// The number of items, counted by walking them.
uint32_t qz_rbtree_count(const qz_rbtree* tree);
// Calls fn on the items in order while it returns true.
void qz_rbtree_for_each(const qz_rbtree* tree, bool (*fn)(qz_rbtree_item* item, void* ctx), void* ctx);
// Releases every item (null release: the system allocator's free) and empties the tree;
// returns the number released.
uint32_t qz_rbtree_clear(qz_rbtree* tree, void (*release)(qz_rbtree_item* item, void* ctx), void* ctx);
// The first item (in order) whose key compares equal, or null; *counter, when given,
// gets the comparisons made.
qz_rbtree_item* qz_rbtree_find_first(const qz_rbtree* tree, RBV key, uint32_t* counter = nullptr);
// The item after `item` with an equal key, or null: repeated calls from find_first visit
// every item with the key once, in insertion order. Null at once without the multi flag.
qz_rbtree_item* qz_rbtree_find_next(const qz_rbtree* tree, RBV key, const qz_rbtree_item* item,
                                    uint32_t* counter = nullptr);
// The downward step of both searches: from start (null: the root), the leftmost item
// with an equal key below it goes to *found (left unchanged when none); *counter grows by
// the comparisons made. Returns *found.
qz_rbtree_item* qz_rbtree_try_down(const qz_rbtree* tree, RBV key, qz_rbtree_item* start, qz_rbtree_item** found,
                                   uint32_t* counter);
