#include "runtime/qz_slist.h"

void qz_slist_init(qz_slist* list) {
  list->head = nullptr;
  list->tail = nullptr;
  list->count = 0;
}

void qz_slist_push_front(qz_slist* list, qz_slist_node* node) {
  node->next = list->head;
  list->head = node;
  if (list->tail == nullptr) list->tail = node;
  ++list->count;
}

void qz_slist_push_tail(qz_slist* list, qz_slist_node* node) {
  node->next = nullptr;
  if (list->tail != nullptr) {
    list->tail->next = node;
  } else {
    list->head = node;
  }
  list->tail = node;
  ++list->count;
}

int qz_slist_remove(qz_slist* list, qz_slist_node* node) {
  qz_slist_node* prev = nullptr;
  for (qz_slist_node* it = list->head; it != nullptr; prev = it, it = it->next) {
    if (it != node) continue;
    if (prev != nullptr) {
      prev->next = it->next;
    } else {
      list->head = it->next;
    }
    if (list->tail == it) list->tail = prev;
    it->next = nullptr;
    if (list->count > 0) --list->count;
    return 1;
  }
  return 0;
}

qz_slist_node* qz_slist_pop_head(qz_slist* list) {
  qz_slist_node* n = list->head;
  if (n == nullptr) return nullptr;
  list->head = n->next;
  if (list->head == nullptr) list->tail = nullptr;
  n->next = nullptr;
  if (list->count > 0) --list->count;
  return n;
}

qz_slist_node* qz_slist_pop_tail(qz_slist* list) {
  qz_slist_node* last = list->tail;
  if (last == nullptr) return nullptr;
  if (list->head == last) {
    list->head = nullptr;
    list->tail = nullptr;
  } else {
    qz_slist_node* prev = list->head;
    while (prev->next != last) prev = prev->next;
    prev->next = nullptr;
    list->tail = prev;
  }
  last->next = nullptr;
  if (list->count > 0) --list->count;
  return last;
}

void qz_slist_insert_after(qz_slist* list, qz_slist_node* position, qz_slist_node* node) {
  node->next = position->next;
  position->next = node;
  if (list->tail == position) list->tail = node;
  ++list->count;
}
