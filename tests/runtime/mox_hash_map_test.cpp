// The hash map against std::unordered_map and std::unordered_multimap on random operation
// sequences, with a colliding hash so that buckets become lists and trees and back, and
// the growth, form and iteration rules as tables of cases.
#include "runtime/mox_hash_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <unordered_map>
#include <vector>

namespace {

// Few distinct hashes: entries crowd into a handful of buckets.
uint64_t colliding(RBV& k) { return k % 5; }
// Keys are heap records, so ownership faults show under ASan.
int live_keys = 0;
RBV new_key(RBV v) {
  ++live_keys;
  return reinterpret_cast<RBV>(new RBV(v));
}
int cmp_boxed(RBV& a, RBV& b) {
  RBV x = *reinterpret_cast<RBV*>(a), y = *reinterpret_cast<RBV*>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}
uint64_t hash_boxed(RBV& k) { return *reinterpret_cast<RBV*>(k) % 7; }
void free_boxed(RBV& k) {
  --live_keys;
  delete reinterpret_cast<RBV*>(k);
}

std::vector<RBV> values_of(MoxLHashMap& m, RBV key) {
  std::vector<RBV> out;
  MoxLHashMap::MoxMapIt it;
  for (bool ok = m.find_first(key, it); ok; ok = m.find_next(key, it)) out.push_back(it.value());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(MoxLHashMap, UniqueKeysAgreeWithUnorderedMap) {
  std::mt19937 rng(11);
  for (bool collide : {false, true}) {
    moxhash_method_do cb{nullptr, collide ? colliding : nullptr, nullptr, nullptr};
    MoxLHashMap m(&cb);
    std::unordered_map<RBV, RBV> model;
    for (int op = 0; op < 20000; ++op) {
      RBV key = rng() % (collide ? 60 : 3000);
      RBV value = 1 + rng() % 1000000;
      switch (rng() % 4) {
        case 0:
        case 1: {
          RBV prev = m.putIfAbsent(key, value);
          auto it = model.find(key);
          ASSERT_EQ(prev, it == model.end() ? 0 : it->second);
          model[key] = value;
          break;
        }
        case 2: {
          auto it = model.find(key);
          ASSERT_EQ(m.get(key), it == model.end() ? 0 : it->second);
          break;
        }
        case 3: {
          auto it = model.find(key);
          ASSERT_EQ(m.remove(key), it == model.end() ? 0 : it->second);
          if (it != model.end()) model.erase(it);
          break;
        }
      }
      ASSERT_EQ(m.size, model.size());
    }
    std::map<RBV, RBV> seen;
    m.forEach([](RBV& k, RBV& v, void* c) { return (*static_cast<std::map<RBV, RBV>*>(c))[k] = v, false; }, &seen);
    const std::map<RBV, RBV> want(model.begin(), model.end());
    EXPECT_EQ(seen, want);
    mox_metric mm;
    m.getMetric(mm);
    EXPECT_EQ(mm.entries, model.size());
    EXPECT_EQ(mm.empty + mm.single + mm.lists + mm.trees, mm.buckets);
    EXPECT_EQ(mm.single + mm.listEntries + mm.treeEntries, model.size());
    if (collide) {
      EXPECT_GT(mm.trees, 0u) << "crowded buckets became trees";
    }
  }
}

TEST(MoxLHashMap, DuplicateKeysAgreeWithUnorderedMultimap) {
  std::mt19937 rng(12);
  moxhash_method_do cb{nullptr, colliding, nullptr, nullptr};
  MoxLHashMap m(&cb);
  std::unordered_multimap<RBV, RBV> model;
  RBV next = 1;
  for (int op = 0; op < 15000; ++op) {
    RBV key = rng() % 30;
    switch (rng() % 4) {
      case 0:
      case 1:
        m.put(key, next);
        model.emplace(key, next++);
        break;
      case 2: {
        // Erase every other entry of the key while walking it.
        MoxLHashMap::MoxMapIt it;
        bool odd = false;
        for (bool ok = m.find_first(key, it); ok; ok = m.find_next(key, it)) {
          if ((odd = !odd)) {
            RBV v = m.erase(it);
            auto range = model.equal_range(key);
            auto hit = std::find_if(range.first, range.second, [v](const auto& p) { return p.second == v; });
            ASSERT_NE(hit, range.second);
            model.erase(hit);
          }
        }
        break;
      }
      case 3: {
        std::vector<RBV> want;
        auto range = model.equal_range(key);
        for (auto it = range.first; it != range.second; ++it) want.push_back(it->second);
        std::sort(want.begin(), want.end());
        ASSERT_EQ(values_of(m, key), want) << "key " << key;
        break;
      }
    }
    ASSERT_EQ(m.size, model.size());
  }
  // Erasing in a loop over one key removes all its entries, in lists and trees alike.
  for (RBV key = 0; key < 30; ++key) {
    MoxLHashMap::MoxMapIt it;
    for (bool ok = m.find_first(key, it); ok; ok = m.find_next(key, it)) m.erase(it);
    EXPECT_TRUE(values_of(m, key).empty());
  }
  EXPECT_EQ(m.size, 0u);
}

TEST(MoxLHashMap, GrowthAndBucketForms) {
  MoxLHashMap m;
  m.put(1, 1);
  EXPECT_EQ(m.tableSize, 16u);
  EXPECT_EQ(m.threshold, 12u);
  for (RBV k = 2; k <= 12; ++k) m.put(k, k);
  EXPECT_EQ(m.tableSize, 16u);
  m.put(13, 13);
  EXPECT_EQ(m.tableSize, 32u);
  EXPECT_EQ(m.threshold, 24u);
  for (RBV k = 1; k <= 13; ++k) EXPECT_EQ(m.get(k), k);

  MoxLHashMap c(100, 75, nullptr);
  c.put(5, 5);
  EXPECT_EQ(c.tableSize, 128u);
  EXPECT_EQ(c.threshold, 96u);

  // The same key twice in an empty bucket: the older entry leads; a third put goes to
  // the head; putIfAbsent replaces what get finds.
  MoxLHashMap d;
  d.put(7, 100);
  d.put(7, 200);
  EXPECT_EQ(d.size, 2u);
  EXPECT_EQ(d.get(7), 100u);
  d.put(7, 300);
  EXPECT_EQ(d.get(7), 300u);
  EXPECT_EQ(d.putIfAbsent(7, 400), 300u);
  EXPECT_EQ(d.get(7), 400u);

  // Nine entries in one bucket make a tree; removals keep it; the next insertion into a
  // tree of at most three entries turns it back into a list.
  moxhash_method_do one{nullptr, [](RBV&) -> uint64_t { return 0; }, nullptr, nullptr};
  MoxLHashMap e(&one);
  mox_metric mm;
  for (RBV k = 1; k <= 9; ++k) e.put(k, k);
  e.getMetric(mm);
  EXPECT_EQ(mm.trees, 1u);
  EXPECT_EQ(mm.treeEntries, 9u);
  for (RBV k = 1; k <= 6; ++k) EXPECT_EQ(e.remove(k), k);
  e.getMetric(mm);
  EXPECT_EQ(mm.trees, 1u);
  EXPECT_EQ(mm.treeEntries, 3u);
  e.put(20, 20);
  e.getMetric(mm);
  EXPECT_EQ(mm.trees, 0u);
  EXPECT_EQ(mm.lists, 1u);
  EXPECT_EQ(mm.listEntries, 4u);
  for (RBV k : {7, 8, 9, 20}) EXPECT_EQ(e.get(k), k);

  // forEach stops at the first true; an empty map calls it never.
  int calls = 0;
  MoxLHashMap empty;
  empty.forEach([](RBV&, RBV&, void* c) { return ++*static_cast<int*>(c), false; }, &calls);
  EXPECT_EQ(calls, 0);
  e.forEach([](RBV&, RBV&, void* c) { return ++*static_cast<int*>(c), true; }, &calls);
  EXPECT_EQ(calls, 1);

  // After clear the map starts again with 16 buckets.
  e.clear();
  EXPECT_EQ(e.tableSize, 0u);
  EXPECT_EQ(e.size, 0u);
  e.put(1, 1);
  EXPECT_EQ(e.tableSize, 16u);
}

// Whether the map holds this very key record.
bool stores(MoxLHashMap& m, RBV key) {
  std::pair<RBV, bool> probe{key, false};
  m.forEach(
      [](RBV& k, RBV&, void* c) {
        auto* p = static_cast<std::pair<RBV, bool>*>(c);
        p->second = k == p->first;
        return p->second;
      },
      &probe);
  return probe.second;
}

TEST(MoxLHashMap, StoredKeysAreReleasedOnceAndNeverWhileStored) {
  live_keys = 0;
  {
    moxhash_method_do cb{cmp_boxed, hash_boxed, free_boxed, nullptr};
    MoxLHashMap m(&cb);
    std::mt19937 rng(5);
    for (int i = 0; i < 3000; ++i) {
      RBV v = rng() % 200;
      RBV k = new_key(v);
      if (rng() % 3 == 0) {
        // A replacing putIfAbsent keeps the stored key: the caller's stays the caller's.
        m.putIfAbsent(k, v + 1);
        if (!stores(m, k)) free_boxed(k);
      } else if (rng() % 2) {
        m.put(k, v);
      } else {
        m.remove(k);  // the stored equal key is released; the probe is ours
        free_boxed(k);
      }
    }
    EXPECT_EQ(static_cast<uint32_t>(live_keys), m.size);
  }
  EXPECT_EQ(live_keys, 0) << "clear released every stored key once";
}

}  // namespace
