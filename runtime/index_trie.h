// Names (file names of a channel's index) to {id, value, type}, and ids back to names.
#pragma once

#include <cstdint>

class CIndexTrie {
 public:
  // Longest key taken: every character costs a 1 KiB node, so a hostile index line must not
  // cost megabytes.
  static constexpr int kMaxKeyLen = 1024;
  static constexpr uint32_t kUnset = 0xFFFFFFFFu;

  // An empty trie whose id table holds `ids` entries.
  explicit CIndexTrie(uint32_t ids);
  ~CIndexTrie();
  CIndexTrie(const CIndexTrie&) = delete;
  CIndexTrie& operator=(const CIndexTrie&) = delete;

  // Key: name up to CR, LF, NUL or endChar. Returns 1, or 0 for a null or empty key, an id
  // beyond the table, a character of 128 or more, a key over kMaxKeyLen, or no memory.
  // An existing key is overwritten.
  int addKey(const char* name, uint32_t id, uint32_t value, uint8_t type, char endChar = '\0');
  // Walks the first n characters (n <= 0: up to the NUL). On the node reached, id and value
  // receive its (kUnset for a prefix that is no key); when the walk leaves the trie they
  // stay as they were.
  void getId(const char* name, uint32_t& id, uint32_t& value, int n = 0) const;
  // The key under id and its type, or null.
  const char* getKey(uint32_t id, uint8_t& type) const;

 private:
  struct Node {
    char* name;  // owned copy of the key; null on inner nodes
    uint32_t id;
    uint32_t value;
    uint8_t type;
    Node* child[128];
  };
  static Node* make_node();
  static void releaseNode(Node* node);

  Node* root_;
  Node** ids_;
  uint32_t idCount_;
};
