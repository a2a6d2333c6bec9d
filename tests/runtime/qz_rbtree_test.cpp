// The red-black tree against std::multimap on random operation sequences, with the
// red-black properties checked after every change, and the keyed wrapper's edge cases.
#include "runtime/qz_rbtree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace {

// Black height of the subtree, or -1 when a property is broken (red parent with a red
// child, unequal black heights, a wrong parent link, or keys out of order).
int check(const rb_node* n, const rb_node* parent, const qz_rbtree& tree) {
  if (!n) return 1;
  if (rb_parent(n) != parent) return -1;
  if (rb_is_red(n) && ((n->rb_left && rb_is_red(n->rb_left)) || (n->rb_right && rb_is_red(n->rb_right)))) return -1;
  auto key = [](const rb_node* x) { return reinterpret_cast<const qz_rbtree_item*>(x)->key; };
  RBV k = key(n);
  if (n->rb_left) {
    RBV l = key(n->rb_left);
    if (tree.cmp(l, k) > 0) return -1;
  }
  if (n->rb_right) {
    RBV r = key(n->rb_right);
    if (tree.cmp(r, k) < 0) return -1;
  }
  int lh = check(n->rb_left, n, tree), rh = check(n->rb_right, n, tree);
  if (lh < 0 || rh < 0 || lh != rh) return -1;
  return lh + (rb_is_black(n) ? 1 : 0);
}

bool valid(const qz_rbtree& t) {
  return (!t.root.rb_node_ || rb_is_black(t.root.rb_node_)) && check(t.root.rb_node_, nullptr, t) > 0;
}

struct Items {
  std::vector<std::unique_ptr<qz_rbtree_item>> all;
  qz_rbtree_item* make(RBV key, RBV value) {
    all.emplace_back(new qz_rbtree_item);
    qz_rbtree_item_init(all.back().get(), key, value, 0);
    return all.back().get();
  }
};

// The tree's items in order as (key, value) pairs.
std::vector<std::pair<RBV, RBV>> walk(const qz_rbtree& t) {
  std::vector<std::pair<RBV, RBV>> out;
  for (qz_rbtree_item* i = qz_rbtree_first(&t); i; i = qz_rbtree_next(&t, i)) out.emplace_back(i->key, i->value);
  return out;
}

TEST(QzRbTree, RandomOperationsAgreeWithMultimap) {
  std::mt19937 rng(20261227);
  for (int round = 0; round < 20; ++round) {
    qz_rbtree t;
    qz_rbtree_init(&t, nullptr, 0);
    Items items;
    std::multimap<RBV, RBV> model;
    RBV nextValue = 1;
    const int keys = round % 2 ? 40 : 4000;  // few keys: many duplicates
    for (int op = 0; op < 3000; ++op) {
      RBV key = rng() % keys;
      switch (rng() % 6) {
        case 0:
        case 1: {
          RBV v = nextValue++;
          qz_rbtree_insert(&t, items.make(key, v));
          model.emplace(key, v);  // multimap keeps equal keys in insertion order too
          break;
        }
        case 2: {
          qz_rbtree_item* found = qz_rbtree_remove(&t, key);
          auto range = model.equal_range(key);
          ASSERT_EQ(found != nullptr, range.first != range.second);
          if (found) {
            // Any equal item may go; drop that very one from the model.
            for (auto it = range.first; it != range.second; ++it)
              if (it->second == found->value) {
                model.erase(it);
                break;
              }
          }
          break;
        }
        case 3: {
          // Every item with the key, once each, in insertion order.
          std::vector<RBV> got, want;
          for (qz_rbtree_item* i = qz_rbtree_find_first(&t, key); i; i = qz_rbtree_find_next(&t, key, i))
            got.push_back(i->value);
          auto range = model.equal_range(key);
          for (auto it = range.first; it != range.second; ++it) want.push_back(it->second);
          if (!t.multi && want.size() > 1) FAIL() << "duplicates without the multi flag";
          ASSERT_EQ(got, want) << "key " << key;
          break;
        }
        case 4: {
          RBV v = nextValue++;
          qz_rbtree_item* old = qz_rbtree_putIfAbsent(&t, items.make(key, v));
          auto range = model.equal_range(key);
          ASSERT_EQ(old != nullptr, range.first != range.second);
          if (old) {
            for (auto it = range.first; it != range.second; ++it)
              if (it->second == old->value) {
                it->second = v;
                break;
              }
          } else {
            model.emplace(key, v);
          }
          break;
        }
        case 5: {
          qz_rbtree_item* first = qz_rbtree_first(&t);
          if (first) {
            qz_rbtree_item* victim = (rng() % 2) ? first : qz_rbtree_next(&t, first);
            if (victim) {
              auto range = model.equal_range(victim->key);
              for (auto it = range.first; it != range.second; ++it)
                if (it->second == victim->value) {
                  model.erase(it);
                  break;
                }
              qz_rbtree_erase(&t, victim);
            }
          }
          break;
        }
      }
      ASSERT_TRUE(valid(t)) << "round " << round << " op " << op;
      ASSERT_EQ(t.count, model.size());
    }
    std::vector<std::pair<RBV, RBV>> want(model.begin(), model.end());
    EXPECT_EQ(walk(t), want);
    EXPECT_EQ(qz_rbtree_count(&t), model.size());
    // Released items are the tree's; here they belong to `items`, so count them only.
    EXPECT_EQ(qz_rbtree_clear(&t, [](qz_rbtree_item*, void*) {}, nullptr), model.size());
    EXPECT_EQ(qz_rbtree_empty(&t), 0);
  }
}

TEST(QzRbTree, AscendingKeysStayBalancedAndComeBackInOrder) {
  qz_rbtree t;
  qz_rbtree_init(&t, nullptr, 0);
  Items items;
  for (RBV k = 0; k < 1000; ++k) qz_rbtree_insert(&t, items.make(k, k));
  ASSERT_TRUE(valid(t));
  // Longest and shortest root-to-leaf paths.
  std::function<void(const rb_node*, int, int&, int&)> depth = [&](const rb_node* n, int d, int& lo, int& hi) {
    if (!n) {
      lo = std::min(lo, d), hi = std::max(hi, d);
      return;
    }
    depth(n->rb_left, d + 1, lo, hi);
    depth(n->rb_right, d + 1, lo, hi);
  };
  int lo = 1 << 20, hi = 0;
  depth(t.root.rb_node_, 0, lo, hi);
  EXPECT_LE(hi, 2 * lo);
  RBV expect = 0;
  for (qz_rbtree_item* i = qz_rbtree_first(&t); i; i = qz_rbtree_next(&t, i)) EXPECT_EQ(i->key, expect++);
  EXPECT_EQ(expect, 1000u);
  EXPECT_FALSE(t.multi);
}

TEST(QzRbTree, WrapperEdgeCases) {
  qz_rbtree t;
  qz_rbtree_init(&t, nullptr, 0);
  Items items;
  EXPECT_EQ(qz_rbtree_empty(&t), 0);
  EXPECT_EQ(qz_rbtree_clear(&t, nullptr, nullptr), 0u);
  for (RBV v : {1, 2, 3}) qz_rbtree_insert(&t, items.make(7, v));
  EXPECT_TRUE(t.multi);
  EXPECT_EQ(walk(t), (std::vector<std::pair<RBV, RBV>>{{7, 1}, {7, 2}, {7, 3}}));
  EXPECT_EQ(qz_rbtree_empty(&t), 1);
  // setup with unique returns the existing item and leaves the count.
  qz_rbtree_item* dup = items.make(7, 9);
  qz_rbtree_item* existing = qz_rbtree_setup(&t, dup, true);
  ASSERT_NE(existing, nullptr);
  EXPECT_EQ(existing->key, 7u);
  EXPECT_EQ(t.count, 3u);
  // putIfAbsent on an existing key: the new item sits in the displaced one's place.
  qz_rbtree_item* repl = items.make(7, 10);
  qz_rbtree_item* displaced = qz_rbtree_putIfAbsent(&t, repl);
  ASSERT_NE(displaced, nullptr);
  EXPECT_EQ(t.count, 3u);
  EXPECT_TRUE(valid(t));
  bool seen = false;
  for (qz_rbtree_item* i = qz_rbtree_first(&t); i; i = qz_rbtree_next(&t, i)) seen |= i == repl;
  EXPECT_TRUE(seen);
  // remove of an absent key changes nothing.
  EXPECT_EQ(qz_rbtree_remove(&t, 99), nullptr);
  EXPECT_EQ(t.count, 3u);
  // for_each stops at the first false.
  int visits = 0;
  qz_rbtree_for_each(
      &t, [](qz_rbtree_item*, void* c) { return ++*static_cast<int*>(c), false; }, &visits);
  EXPECT_EQ(visits, 1);
  // replace of an absent key changes nothing; of a present one, swaps it in.
  EXPECT_EQ(qz_rbtree_replace(&t, items.make(8, 1)), nullptr);
  EXPECT_NE(qz_rbtree_replace(&t, items.make(7, 11)), nullptr);
  EXPECT_EQ(t.count, 3u);
  // Without the multi flag find_next answers null at once.
  qz_rbtree u;
  qz_rbtree_init(&u, nullptr, 0);
  qz_rbtree_insert(&u, items.make(1, 1));
  qz_rbtree_item* one = qz_rbtree_find_first(&u, 1);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(qz_rbtree_find_next(&u, 1, one), nullptr);
  // clear of one heap item with the default release (the system allocator's free).
  qz_rbtree w;
  qz_rbtree_init(&w, nullptr, 0);
  auto* heap = static_cast<qz_rbtree_item*>(std::malloc(sizeof(qz_rbtree_item)));
  qz_rbtree_item_init(heap, 5, 5, 0);
  qz_rbtree_insert(&w, heap);
  EXPECT_EQ(qz_rbtree_clear(&w, nullptr, nullptr), 1u);
  EXPECT_EQ(qz_rbtree_empty(&w), 0);
}

// The augment hooks keep a per-node subtree size right through inserts and erasures.
struct SizedItem {
  qz_rbtree_item item;
  uint32_t sub;
};
uint32_t sub_of(rb_node* n) { return n ? reinterpret_cast<SizedItem*>(n)->sub : 0; }
void recompute(rb_node* n, void*) { reinterpret_cast<SizedItem*>(n)->sub = 1 + sub_of(n->rb_left) + sub_of(n->rb_right); }
bool sizes_right(rb_node* n) {
  if (!n) return true;
  return sub_of(n) == 1 + sub_of(n->rb_left) + sub_of(n->rb_right) && sizes_right(n->rb_left) && sizes_right(n->rb_right);
}

TEST(QzRbTree, AugmentHooksKeepSubtreeSizes) {
  qz_rbtree t;
  qz_rbtree_init(&t, nullptr, 0);
  std::vector<std::unique_ptr<SizedItem>> all;
  std::mt19937 rng(7);
  for (int i = 0; i < 500; ++i) {
    all.emplace_back(new SizedItem);
    qz_rbtree_item_init(&all.back()->item, rng() % 1000, i, 0);
    all.back()->sub = 1;
    qz_rbtree_insert(&t, &all.back()->item);
    rb_augment_insert(&all.back()->item.node, recompute, nullptr);
    ASSERT_TRUE(sizes_right(t.root.rb_node_)) << i;
  }
  for (int i = 0; i < 500; i += 2) {
    rb_node* n = &all[i]->item.node;
    rb_node* deepest = rb_augment_erase_begin(n);
    qz_rbtree_erase(&t, &all[i]->item);
    rb_augment_erase_end(deepest, recompute, nullptr);
    ASSERT_TRUE(sizes_right(t.root.rb_node_)) << i;
  }
  EXPECT_EQ(sub_of(t.root.rb_node_), 250u);
}

}  // namespace
