// Circular doubly linked intrusive lists around a head node, and the typed wrapper Qz_List.
#pragma once

#include <cstdint>

// A list node; a node type derives from it so that its links come first. An empty head
// points to itself both ways; the front is head.next, the back head.prev.
struct qz_list_node {
  qz_list_node* prev;
  qz_list_node* next;
};

inline void qz_list_init(qz_list_node* head) { head->prev = head->next = head; }
inline bool qz_list_empty(const qz_list_node* head) { return head->next == head; }

// Links the node right after (before) the position; after the head = at the front.
void qz_list_insert_after(qz_list_node* position, qz_list_node* node);
void qz_list_insert_before(qz_list_node* position, qz_list_node* node);
// Splices a headless circular chain, given by its first node whose prev names the last.
void qz_list_insert_nodes_after(qz_list_node* position, qz_list_node* chain);
void qz_list_insert_nodes_before(qz_list_node* position, qz_list_node* chain);
// Moves every node of the source in front of (behind) the destination's, in order; the
// source is left empty. An empty source changes nothing.
void qz_list_merge_first(qz_list_node* dst_head, qz_list_node* src_head);
void qz_list_merge_last(qz_list_node* dst_head, qz_list_node* src_head);
// Unlinks the node and clears its links.
void qz_list_erase(qz_list_node* node);
// The node when it is linked in the list, else null.
qz_list_node* qz_list_find_node(qz_list_node* head, qz_list_node* node);
// The first node from the front for which compare(key, node) is 0, else null.
qz_list_node* qz_list_search(qz_list_node* head, const void* key,
                             int (*compare)(const void* key, const qz_list_node* node));
// The number of nodes, counted.
int qz_list_size(const qz_list_node* head);

// A list of T (derived from qz_list_node) with a count. The list functions above do not
// touch the count; the members below keep it.
template <class T>
struct Qz_List {
  int32_t count;
  qz_list_node head;

  Qz_List() : count(0) { qz_list_init(&head); }
  Qz_List(const Qz_List&) = delete;
  Qz_List& operator=(const Qz_List&) = delete;

  bool empty() const { return qz_list_empty(&head); }
  T* front() { return empty() ? nullptr : static_cast<T*>(head.next); }
  T* back() { return empty() ? nullptr : static_cast<T*>(head.prev); }
  // The node after `node`, null at the back.
  T* next(T* node) { return node->next == &head ? nullptr : static_cast<T*>(node->next); }
  void push_front(T* node) {
    qz_list_insert_after(&head, node);
    ++count;
  }
  void push_back(T* node) {
    qz_list_insert_before(&head, node);
    ++count;
  }
  void erase(T* node) {
    qz_list_erase(node);
    --count;
  }
  // Unlinks and returns the front node, or null.
  T* pop_front() {
    T* n = front();
    if (n != nullptr) erase(n);
    return n;
  }
};
