/*
 * Links, moves and finds nodes of circular lists without allocating or freeing any. Insertions and
 * merges go through splice_between, which joins a run of nodes into one gap; because the head
 * closes the circle, front, back and empty lists need no special case there. Walks start at
 * head->next and stop on coming back to the head.
 */
#include "runtime/qz_list.h"

namespace {

// Links first..last between a and b (adjacent nodes).
void splice_between(qz_list_node* a, qz_list_node* b, qz_list_node* first, qz_list_node* last) {
  // a and b may be the same node: putting N into an empty list H sets H.next and H.prev to N and
  // both links of N to H.
  a->next = first;
  first->prev = a;
  last->next = b;
  b->prev = last;
}

}  // namespace

void qz_list_insert_after(qz_list_node* position, qz_list_node* node) {
  // The node's old links are overwritten unread, so it must not be in a list already.
  splice_between(position, position->next, node, node);
}

void qz_list_insert_before(qz_list_node* position, qz_list_node* node) {
  splice_between(position->prev, position, node, node);
}

void qz_list_insert_nodes_after(qz_list_node* position, qz_list_node* chain) {
  // Read first, because the splice overwrites chain->prev. A chain of one node must have prev
  // pointing to itself.
  qz_list_node* last = chain->prev;
  splice_between(position, position->next, chain, last);
}

void qz_list_insert_nodes_before(qz_list_node* position, qz_list_node* chain) {
  qz_list_node* last = chain->prev;
  splice_between(position->prev, position, chain, last);
}

void qz_list_merge_first(qz_list_node* dst_head, qz_list_node* src_head) {
  // Without this return an empty source's own head would be linked into the destination.
  if (qz_list_empty(src_head)) return;
  splice_between(dst_head, dst_head->next, src_head->next, src_head->prev);
  // The source head still points at the moved nodes until it is reset.
  qz_list_init(src_head);
}

void qz_list_merge_last(qz_list_node* dst_head, qz_list_node* src_head) {
  if (qz_list_empty(src_head)) return;
  splice_between(dst_head->prev, dst_head, src_head->next, src_head->prev);
  qz_list_init(src_head);
}

void qz_list_erase(qz_list_node* node) {
  // Null links mark a node that is in no list, so erasing it twice is harmless. A loop that erases
  // must fetch the next node beforehand.
  if (node->prev != nullptr && node->next != nullptr) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
  }
  node->prev = nullptr;
  node->next = nullptr;
}

qz_list_node* qz_list_find_node(qz_list_node* head, qz_list_node* node) {
  for (qz_list_node* it = head->next; it != head; it = it->next) {
    if (it == node) return it;
  }
  return nullptr;
}

qz_list_node* qz_list_search(qz_list_node* head, const void* key,
                             int (*compare)(const void* key, const qz_list_node* node)) {
  for (qz_list_node* it = head->next; it != head; it = it->next) {
    if (compare(key, it) == 0) return it;
  }
  return nullptr;
}

int qz_list_size(const qz_list_node* head) {
  int n = 0;
  for (const qz_list_node* it = head->next; it != head; it = it->next) ++n;
  return n;
}
