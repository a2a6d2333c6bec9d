// Singly linked list with head, tail and count.
#pragma once

#include <cstdint>

// A node type derives from it so that its link comes first.
struct qz_slist_node {
  qz_slist_node* next;
};

struct qz_slist {
  qz_slist_node* head;
  qz_slist_node* tail;
  int32_t count;
};

void qz_slist_init(qz_slist* list);
void qz_slist_push_front(qz_slist* list, qz_slist_node* node);
void qz_slist_push_tail(qz_slist* list, qz_slist_node* node);
// 1 when the node was found and unlinked, else 0.
int qz_slist_remove(qz_slist* list, qz_slist_node* node);
// Unlink and return the first (last) node, or null.
qz_slist_node* qz_slist_pop_head(qz_slist* list);
qz_slist_node* qz_slist_pop_tail(qz_slist* list);
// Links the node right after the position (which must be in the list).
void qz_slist_insert_after(qz_slist* list, qz_slist_node* position, qz_slist_node* node);
