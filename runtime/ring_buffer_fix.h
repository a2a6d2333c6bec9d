// Fixed-size nodes passed from one writer thread to one reader thread: the writer takes
// empty nodes and pushes them used, the reader takes the used ones at once and recycles.
#pragma once

#include <atomic>
#include <cstdint>

class CRingBufferFix {
 public:
  struct Node {
    std::atomic<Node*> next;
  };

  CRingBufferFix();
  ~CRingBufferFix();
  CRingBufferFix(const CRingBufferFix&) = delete;
  CRingBufferFix& operator=(const CRingBufferFix&) = delete;

  // Once only: nodes of data_size + 12 bytes rounded up to 8, at least 16 of them. False
  // when already set up or the memory cannot be had.
  bool initialize(uint32_t data_size, uint32_t count);
  // Writer: an empty node, or null when fewer than three are free.
  Node* getEmptyNode();
  // Writer: hands a filled node to the reader.
  void pushUsed(Node* node);
  // Reader: every used node at once (newest first, linked by next), or null.
  Node* popList();
  // Reader: gives a chain first .. last back to the free list.
  void recycleList(Node* first, Node* last);

  static void* data(Node* node) { return reinterpret_cast<char*>(node) + sizeof(Node); }
  uint16_t node_size() const { return node_size_; }
  uint32_t node_count() const { return node_count_; }
  uint32_t free_count() const { return free_count_.load(); }

 private:
  uint16_t node_size_;
  uint32_t node_count_;
  char* buffer_;
  std::atomic<Node*> used_;
  Node* free_head_;  // the writer's end
  Node* free_tail_;  // the reader's end
  std::atomic<uint32_t> free_count_;
};
