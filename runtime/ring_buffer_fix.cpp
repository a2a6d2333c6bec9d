/*
 * Carves one allocation into equal nodes and circulates them between a writer and a reader. A node
 * leaves the head of the free queue through getEmptyNode, goes onto a stack in pushUsed, is taken
 * with the whole stack by popList and rejoins the queue's tail in recycleList. The writer moves
 * only the head and the reader only the tail, so the queue needs no lock as long as each side
 * stays one thread.
 */
#include "runtime/ring_buffer_fix.h"

#include <new>

#include "runtime/alloc.h"

CRingBufferFix::CRingBufferFix()
    : node_size_(0), node_count_(0), buffer_(nullptr), used_(nullptr), free_head_(nullptr),
      free_tail_(nullptr), free_count_(0) {}

CRingBufferFix::~CRingBufferFix() { free_ex(buffer_); }

bool CRingBufferFix::initialize(uint32_t data_size, uint32_t count) {
  if (buffer_ != nullptr) return false;
  // Ten data bytes give (10 + 12 + 7) & ~7 = 24. Sizes above 0xFFFF are refused below because
  // node_size_ has 16 bits.
  uint64_t node = (static_cast<uint64_t>(data_size) + 12u + 7u) & ~7ull;
  if (node < sizeof(Node) + data_size) node = (sizeof(Node) + data_size + 7u) & ~7ull;
  if (node > 0xFFFFu) return false;
  if (count < 16) count = 16;
  uint64_t bytes = (node * count + 1023u) & ~1023ull;
  buffer_ = static_cast<char*>(mallocEx(bytes, "alloc", 4, 1));
  if (buffer_ == nullptr) return false;
  node_size_ = static_cast<uint16_t>(node);
  node_count_ = count;
  Node* prev = nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    Node* n = new (buffer_ + node * i) Node;
    n->next.store(nullptr, std::memory_order_relaxed);
    if (prev != nullptr) {
      prev->next.store(n, std::memory_order_relaxed);
    } else {
      free_head_ = n;
    }
    prev = n;
  }
  free_tail_ = prev;
  free_count_.store(count, std::memory_order_release);
  return true;
}

CRingBufferFix::Node* CRingBufferFix::getEmptyNode() {
  // Three kept back: the writer's head then never reaches the node the reader links to.
  if (free_count_.load(std::memory_order_acquire) < 3) return nullptr;
  Node* n = free_head_;
  free_head_ = n->next.load(std::memory_order_acquire);
  free_count_.fetch_sub(1, std::memory_order_acq_rel);
  n->next.store(nullptr, std::memory_order_relaxed);
  return n;
}

void CRingBufferFix::pushUsed(Node* node) {
  Node* head = used_.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads head, so next must be set again on each try.
    node->next.store(head, std::memory_order_relaxed);
  } while (!used_.compare_exchange_weak(head, node, std::memory_order_release, std::memory_order_relaxed));
}

CRingBufferFix::Node* CRingBufferFix::popList() { return used_.exchange(nullptr, std::memory_order_acquire); }

void CRingBufferFix::recycleList(Node* first, Node* last) {
  if (first == nullptr || last == nullptr) return;
  uint32_t n = 1;
  for (Node* it = first; it != last; it = it->next.load(std::memory_order_relaxed)) ++n;
  last->next.store(nullptr, std::memory_order_relaxed);
  free_tail_->next.store(first, std::memory_order_release);
  free_tail_ = last;
  // Added after linking, so the writer counts these nodes only once it can reach them.
  free_count_.fetch_add(n, std::memory_order_acq_rel);
}
