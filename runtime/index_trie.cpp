#include "runtime/index_trie.h"

#include <cstring>

#include "runtime/alloc.h"
#include "runtime/log.h"
#include "runtime/string_utils.h"

CIndexTrie::CIndexTrie(uint32_t ids) : root_(nullptr), ids_(nullptr), idCount_(0) {
  if (ids > 0) ids_ = static_cast<Node**>(QZ_ZALLOC(static_cast<uint64_t>(ids) * sizeof(Node*)));
  if (ids_ != nullptr) idCount_ = ids;
}

CIndexTrie::~CIndexTrie() {
  releaseNode(root_);
  free_ex(ids_);
}

CIndexTrie::Node* CIndexTrie::make_node() {
  auto* n = static_cast<Node*>(QZ_ZALLOC(sizeof(Node)));
  if (n == nullptr) return nullptr;
  n->id = kUnset;
  n->value = kUnset;
  n->type = 2;
  return n;
}

void CIndexTrie::releaseNode(Node* node) {
  if (node == nullptr) return;
  for (Node* c : node->child) releaseNode(c);  // depth is bounded by kMaxKeyLen
  free_ex(node->name);
  free_ex(node);
}

int CIndexTrie::addKey(const char* name, uint32_t id, uint32_t value, uint8_t type, char endChar) {
  if (name == nullptr || id >= idCount_) return 0;
  int len = 0;
  for (; name[len] != '\0' && name[len] != '\r' && name[len] != '\n' && name[len] != endChar; ++len) {
    if (static_cast<unsigned char>(name[len]) >= 128 || len >= kMaxKeyLen) return 0;
  }
  if (len == 0) return 0;
  if (root_ == nullptr) {
    root_ = make_node();
    if (root_ == nullptr) {
      QZ_LOG_LEVEL_ERR(1, "make trie root node, out of memory");
      return 0;
    }
  }
  Node* node = root_;
  for (int i = 0; i < len; ++i) {
    Node*& next = node->child[static_cast<unsigned char>(name[i])];
    if (next == nullptr) {
      next = make_node();
      if (next == nullptr) {
        QZ_LOG_LEVEL_ERR(1, "make trie node, out of memory");
        return 0;
      }
    }
    node = next;
  }
  char* copy = StringUtils::strmalloc(name, len, nullptr);
  if (copy == nullptr) return 0;
  free_ex(node->name);
  node->name = copy;
  if (node->id < idCount_ && ids_[node->id] == node && node->id != id) ids_[node->id] = nullptr;
  node->id = id;
  node->value = value;
  node->type = type;
  ids_[id] = node;
  return 1;
}

void CIndexTrie::getId(const char* name, uint32_t& id, uint32_t& value, int n) const {
  if (root_ == nullptr || name == nullptr || *name == '\0') {
    QZ_LOG_LEVEL_ERR(1, "index trie, get id failed, root or key is null");
    return;
  }
  const Node* node = root_;
  for (int i = 0; (n > 0 ? i < n : true) && name[i] != '\0'; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c >= 128) return;  // never a child index
    node = node->child[c];
    if (node == nullptr) return;
  }
  id = node->id;
  value = node->value;
}

const char* CIndexTrie::getKey(uint32_t id, uint8_t& type) const {
  if (root_ == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "index trie, get key failed, root is null");
    return nullptr;
  }
  if (id >= idCount_ || ids_[id] == nullptr) return nullptr;
  type = ids_[id]->type;
  return ids_[id]->name;
}
