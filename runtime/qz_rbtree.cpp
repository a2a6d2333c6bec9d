#include "runtime/qz_rbtree.h"

#include <cstddef>
#include <cstdlib>

namespace {

qz_rbtree_item* item_of(rb_node* n) {
  return n ? reinterpret_cast<qz_rbtree_item*>(reinterpret_cast<char*>(n) - offsetof(qz_rbtree_item, node)) : nullptr;
}

int compare(const qz_rbtree* tree, RBV a, RBV b) { return tree->cmp(a, b); }

}  // namespace

int qz_rbtree_cmp_default(RBV& a, RBV& b) { return a < b ? -1 : (a > b ? 1 : 0); }

void qz_rbtree_init(qz_rbtree* tree, qz_rbtree_cmp cmp, uint8_t multi) {
  tree->root.rb_node_ = nullptr;
  tree->cmp = cmp ? cmp : qz_rbtree_cmp_default;
  tree->count = 0;
  tree->multi = multi;
}

int qz_rbtree_empty(const qz_rbtree* tree) { return tree->root.rb_node_ ? 1 : 0; }

void qz_rbtree_item_init(qz_rbtree_item* item, RBV key, RBV value, uint32_t) {
  rb_clear_node(&item->node);
  item->key = key;
  item->value = value;
}

qz_rbtree_item* qz_rbtree_insert(qz_rbtree* tree, qz_rbtree_item* item) { return qz_rbtree_setup(tree, item, false); }

qz_rbtree_item* qz_rbtree_setup(qz_rbtree* tree, qz_rbtree_item* item, bool unique) {
  rb_node** link = &tree->root.rb_node_;
  rb_node* parent = nullptr;
  while (*link) {
    parent = *link;
    qz_rbtree_item* at = item_of(parent);
    int c = compare(tree, item->key, at->key);
    if (c < 0) {
      link = &parent->rb_left;
    } else {
      if (c == 0) {
        if (unique) return at;
        tree->multi = 1;
      }
      link = &parent->rb_right;  // equal keys go right: they keep their insertion order
    }
  }
  rb_link_node(&item->node, parent, link);
  rb_insert_color(&item->node, &tree->root);
  ++tree->count;
  return nullptr;
}

qz_rbtree_item* qz_rbtree_putIfAbsent(qz_rbtree* tree, qz_rbtree_item* item) {
  qz_rbtree_item* old = qz_rbtree_setup(tree, item, true);
  if (old) rb_replace_node(&old->node, &item->node, &tree->root);
  return old;
}

uint32_t qz_rbtree_erase(qz_rbtree* tree, qz_rbtree_item* item) {
  rb_erase(&item->node, &tree->root);
  rb_clear_node(&item->node);
  if (tree->count > 0) --tree->count;
  return tree->count;
}

// The first item met on the way down whose key compares equal.
static qz_rbtree_item* descend(const qz_rbtree* tree, RBV key) {
  rb_node* n = tree->root.rb_node_;
  while (n) {
    qz_rbtree_item* at = item_of(n);
    int c = compare(tree, key, at->key);
    if (c == 0) return at;
    n = c < 0 ? n->rb_left : n->rb_right;
  }
  return nullptr;
}

qz_rbtree_item* qz_rbtree_remove(qz_rbtree* tree, RBV key) {
  qz_rbtree_item* at = descend(tree, key);
  if (at) qz_rbtree_erase(tree, at);
  return at;
}

qz_rbtree_item* qz_rbtree_replace(qz_rbtree* tree, qz_rbtree_item* item) {
  qz_rbtree_item* at = descend(tree, item->key);
  if (at) rb_replace_node(&at->node, &item->node, &tree->root);
  return at;
}

qz_rbtree_item* qz_rbtree_first(const qz_rbtree* tree) { return item_of(rb_first(&tree->root)); }
qz_rbtree_item* qz_rbtree_next(const qz_rbtree*, const qz_rbtree_item* item) { return item_of(rb_next(&item->node)); }
qz_rbtree_item* qz_rbtree_pre(const qz_rbtree*, const qz_rbtree_item* item) { return item_of(rb_prev(&item->node)); }

uint32_t qz_rbtree_count(const qz_rbtree* tree) {
  uint32_t n = 0;
  for (rb_node* p = rb_first(&tree->root); p; p = rb_next(p)) ++n;
  return n;
}

void qz_rbtree_for_each(const qz_rbtree* tree, bool (*fn)(qz_rbtree_item* item, void* ctx), void* ctx) {
  for (rb_node* p = rb_first(&tree->root); p;) {
    rb_node* next = rb_next(p);
    if (!fn(item_of(p), ctx)) return;
    p = next;
  }
}

uint32_t qz_rbtree_clear(qz_rbtree* tree, void (*release)(qz_rbtree_item* item, void* ctx), void* ctx) {
  // Chain the items through their right links without recursion: each left subtree is
  // moved to the end of the chain built so far.
  rb_node* head = tree->root.rb_node_;
  rb_node* tail = head;
  if (tail)
    while (tail->rb_right) tail = tail->rb_right;
  for (rb_node* p = head; p; p = p->rb_right) {
    if (p->rb_left) {
      tail->rb_right = p->rb_left;
      p->rb_left = nullptr;
      while (tail->rb_right) tail = tail->rb_right;
    }
  }
  uint32_t n = 0;
  for (rb_node* p = head; p;) {
    rb_node* next = p->rb_right;
    qz_rbtree_item* item = item_of(p);
    if (release)
      release(item, ctx);
    else
      std::free(item);
    ++n;
    p = next;
  }
  qz_rbtree_init(tree, tree->cmp, tree->multi);
  return n;
}

qz_rbtree_item* qz_rbtree_try_down(const qz_rbtree* tree, RBV key, qz_rbtree_item* start, qz_rbtree_item** found,
                                   uint32_t* counter) {
  rb_node* n = start ? &start->node : tree->root.rb_node_;
  while (n) {
    qz_rbtree_item* at = item_of(n);
    int c = compare(tree, key, at->key);
    if (counter) ++*counter;
    if (c == 0) {
      *found = at;
      if (!tree->multi) break;
      n = n->rb_left;  // an earlier equal item may lie to the left
    } else {
      n = c < 0 ? n->rb_left : n->rb_right;
    }
  }
  return *found;
}

qz_rbtree_item* qz_rbtree_find_first(const qz_rbtree* tree, RBV key, uint32_t* counter) {
  qz_rbtree_item* found = nullptr;
  uint32_t steps = 0;
  qz_rbtree_try_down(tree, key, nullptr, &found, &steps);
  if (counter) *counter = steps;
  return found;
}

qz_rbtree_item* qz_rbtree_find_next(const qz_rbtree* tree, RBV key, const qz_rbtree_item* item, uint32_t* counter) {
  if (counter) *counter = 0;
  if (!tree->multi || !item) return nullptr;
  // Equal keys sit next to each other in order: the successor has the key or none does.
  qz_rbtree_item* next = item_of(rb_next(&item->node));
  if (!next) return nullptr;
  if (counter) *counter = 1;
  return compare(tree, key, next->key) == 0 ? next : nullptr;
}
