/*
 * Checks a packed array, an intrusive doubly linked list and a singly linked list, the first two
 * by random operations mirrored in standard containers. The tests own all storage: the array
 * functions work on a plain buffer whose count the caller keeps, and list nodes are base classes
 * of the tests' own items. values and svalues walk a list, check its links on the way and return
 * the contents for comparison.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <random>
#include <vector>

#include "runtime/qz_array.h"
#include "runtime/qz_list.h"
#include "runtime/qz_slist.h"

namespace {

// The key comes first and the element second, and 0 means a match. The subtraction can't overflow
// with the small values used here.
int cmp_int(const void* key, const void* element) {
  return *static_cast<const int*>(key) - *static_cast<const int*>(element);
}

TEST(PackedArray, InsertEraseFindAgainstAVector) {
  std::mt19937 rng(7);
  int buf[200];
  int count = 0;
  std::vector<int> ref;
  for (int op = 0; op < 2000; ++op) {
    // Stopping at 199 keeps the count inside the 200 slots, and an empty array always gets an
    // insert, since an erase index is drawn modulo count.
    if (count < 199 && (rng() % 2 == 0 || count == 0)) {
      int index = static_cast<int>(rng() % static_cast<unsigned>(count + 1));
      int v = static_cast<int>(rng() % 50);
      ASSERT_EQ(qz_array_insert(buf, sizeof(int), count, index, &v), 0);
      // The array functions get the count as a plain value, so the caller has to adjust it after
      // each insert and erase.
      ++count;
      ref.insert(ref.begin() + index, v);
    } else {
      int index = static_cast<int>(rng() % static_cast<unsigned>(count));
      qz_array_erase(buf, sizeof(int), count, index);
      --count;
      ref.erase(ref.begin() + index);
    }
    ASSERT_EQ(std::vector<int>(buf, buf + count), ref);
    int key = static_cast<int>(rng() % 50);
    auto it = std::find(ref.begin(), ref.end(), key);
    // Values repeat, so the first match is the one expected. For a missing key std::find gives
    // end(), which makes the expected index equal to count.
    ASSERT_EQ(qz_array_find(buf, sizeof(int), count, cmp_int, &key), static_cast<int>(it - ref.begin()));
  }
}

TEST(PackedArray, EdgeCases) {
  int buf[4] = {1, 2, 3, 99};
  // The count passed below is 3, so the 99 is a spare slot that the append may overwrite.
  int v = 4;
  EXPECT_EQ(qz_array_insert(buf, sizeof(int), 3, 3, &v), 0);  // at count: appends
  EXPECT_EQ(buf[3], 4);
  EXPECT_EQ(qz_array_insert(buf, sizeof(int), 3, 5, &v), -1);
  qz_array_erase(buf, sizeof(int), 4, 3);  // the last: nothing moves
  // The 4 is still in the buffer after the erase; only the caller's count would say that it is
  // gone.
  EXPECT_EQ((std::vector<int>(buf, buf + 4)), (std::vector<int>{1, 2, 3, 4}));
  qz_array_erase(buf, sizeof(int), 0, 0);  // empty array: nothing
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(qz_array_find(buf, sizeof(int), 0, cmp_int, &v), 0);
}

struct Item : qz_list_node {
  explicit Item(int v) : qz_list_node{nullptr, nullptr}, value(v) {}
  int value;
};

// The list is a ring through its head node, so the walk ends on coming back to head, and an empty
// list has a head that points to itself.
std::vector<int> values(qz_list_node* head) {
  std::vector<int> out;
  for (qz_list_node* n = head->next; n != head; n = n->next) {
    EXPECT_EQ(n->next->prev, n);  // links stay consistent both ways
    out.push_back(static_cast<Item*>(n)->value);
  }
  return out;
}

int cmp_item(const void* key, const qz_list_node* node) {
  return *static_cast<const int*>(key) - static_cast<const Item*>(node)->value;
}

TEST(IntrusiveList, OperationsAgainstStdList) {
  std::mt19937 rng(99);
  std::vector<Item*> all;
  Qz_List<Item> list;
  std::list<int> ref;
  for (int op = 0; op < 1500; ++op) {
    int what = static_cast<int>(rng() % 4);
    // An empty list gets a push whatever was drawn, because the other branches call ref.front() or
    // ref.back(), which need an element.
    if (what < 2 || list.empty()) {
      auto* it = new Item(static_cast<int>(rng() % 1000));
      all.push_back(it);
      if (what == 0) {
        list.push_back(it);
        ref.push_back(it->value);
      } else {
        list.push_front(it);
        ref.push_front(it->value);
      }
    } else if (what == 2) {
      Item* f = list.pop_front();
      ASSERT_EQ(f->value, ref.front());
      ref.pop_front();
      EXPECT_EQ(f->prev, nullptr);
      EXPECT_EQ(f->next, nullptr);
    } else {
      // Values may repeat, so the search can stop at an earlier node than the last one. That is
      // why only the value is compared.
      int key = ref.back();
      qz_list_node* found = qz_list_search(&list.head, &key, cmp_item);
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(qz_list_find_node(&list.head, found), found);
      EXPECT_EQ(static_cast<Item*>(found)->value, key);
    }
    ASSERT_EQ(values(&list.head), std::vector<int>(ref.begin(), ref.end()));
    ASSERT_EQ(list.count, static_cast<int>(ref.size()));
    // Compares the count the list object keeps with one taken from the head alone.
    ASSERT_EQ(qz_list_size(&list.head), list.count);
  }
  for (Item* it : all) delete it;
}

TEST(IntrusiveList, SplicesAndMerges) {
  Item a(1), b(2), c(3), d(4), e(5), f(6);
  qz_list_node dst, src;
  qz_list_init(&dst);
  qz_list_init(&src);
  qz_list_insert_after(&dst, &a);  // on an empty head: front and back
  EXPECT_EQ(dst.next, &a);
  EXPECT_EQ(dst.prev, &a);
  qz_list_insert_before(&dst, &b);  // back
  qz_list_merge_last(&dst, &src);   // empty source: nothing changes
  EXPECT_EQ(values(&dst), (std::vector<int>{1, 2}));
  EXPECT_TRUE(qz_list_empty(&src));
  qz_list_insert_before(&src, &c);
  qz_list_insert_before(&src, &d);
  // The source's nodes go in front in their own order, 3 4 before 1 2, and the source ends up
  // empty and usable again.
  qz_list_merge_first(&dst, &src);
  EXPECT_EQ(values(&dst), (std::vector<int>{3, 4, 1, 2}));
  EXPECT_TRUE(qz_list_empty(&src));
  // Takes c and d out and back into src, so the same nodes can be merged at the other end.
  qz_list_erase(&c);
  qz_list_erase(&d);
  qz_list_insert_before(&src, &c);
  qz_list_insert_before(&src, &d);
  qz_list_merge_last(&dst, &src);
  EXPECT_EQ(values(&dst), (std::vector<int>{1, 2, 3, 4}));
  // A headless chain e -> f (e.prev names f).
  e.next = &f;
  f.prev = &e;
  f.next = &e;
  e.prev = &f;
  // The chain is a ring without a head: e is its first node and e.prev its last, which gives both
  // ends to link in after a.
  qz_list_insert_nodes_after(&a, &e);
  EXPECT_EQ(values(&dst), (std::vector<int>{1, 5, 6, 2, 3, 4}));
  qz_list_erase(&e);
  qz_list_erase(&f);
  // Erasing e from the list pointed f.prev at a, so the ring has to be joined again before the
  // next splice.
  e.next = &f;
  f.prev = &e;
  f.next = &e;
  e.prev = &f;
  // Before the head means at the back, because the head closes the ring.
  qz_list_insert_nodes_before(&dst, &e);
  EXPECT_EQ(values(&dst), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  int missing = 42;
  EXPECT_EQ(qz_list_search(&dst, &missing, cmp_item), nullptr);
  Item loose(7);
  EXPECT_EQ(qz_list_find_node(&dst, &loose), nullptr);
}

struct SNode : qz_slist_node {
  int value;
};

std::vector<int> svalues(const qz_slist& l) {
  std::vector<int> out;
  for (qz_slist_node* n = l.head; n != nullptr; n = n->next) out.push_back(static_cast<SNode*>(n)->value);
  // An empty list has no tail node to look at, so the link check is skipped.
  if (!out.empty()) {
    EXPECT_EQ(l.tail->next, nullptr);
  }
  EXPECT_EQ(l.count, static_cast<int>(out.size()));
  return out;
}

TEST(SinglyLinkedList, PushPopRemoveKeepHeadAndTail) {
  SNode n[5];
  for (int i = 0; i < 5; ++i) n[i].value = i;
  qz_slist l;
  qz_slist_init(&l);
  EXPECT_EQ(qz_slist_pop_head(&l), nullptr);
  EXPECT_EQ(qz_slist_pop_tail(&l), nullptr);
  qz_slist_push_tail(&l, &n[1]);
  // Both ends must be cleared here; a tail left behind would make the next push link to a node no
  // longer in the list.
  qz_slist_remove(&l, &n[1]);  // the only node: empty again
  EXPECT_EQ(l.head, nullptr);
  EXPECT_EQ(l.tail, nullptr);
  EXPECT_EQ(l.count, 0);
  qz_slist_push_tail(&l, &n[1]);
  qz_slist_push_tail(&l, &n[2]);
  qz_slist_push_front(&l, &n[0]);
  EXPECT_EQ(svalues(l), (std::vector<int>{0, 1, 2}));
  // Returns 1 when the node was found and 0 when it is not in the list, as for n[4] below.
  EXPECT_EQ(qz_slist_remove(&l, &n[2]), 1);  // the tail follows
  EXPECT_EQ(l.tail, &n[1]);
  EXPECT_EQ(qz_slist_remove(&l, &n[4]), 0);
  EXPECT_EQ(qz_slist_pop_tail(&l), &n[1]);  // two nodes: the first stays as head and tail
  EXPECT_EQ(l.head, &n[0]);
  EXPECT_EQ(l.tail, &n[0]);
  // Inserting after the last node must move the tail as well, or a later push would cut the new
  // node off.
  qz_slist_insert_after(&l, &n[0], &n[3]);
  EXPECT_EQ(svalues(l), (std::vector<int>{0, 3}));
  EXPECT_EQ(l.tail, &n[3]);
  EXPECT_EQ(qz_slist_pop_head(&l), &n[0]);
  EXPECT_EQ(n[0].next, nullptr);
  EXPECT_EQ(qz_slist_pop_head(&l), &n[3]);
  EXPECT_EQ(l.head, nullptr);
  EXPECT_EQ(l.tail, nullptr);
  EXPECT_EQ(l.count, 0);
}

}  // namespace
