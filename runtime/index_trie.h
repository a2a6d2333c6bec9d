// Names (file names of a channel's index) to {id, value, type}, and ids back to names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

class CIndexTrie {
 public:
  // Longest key taken.
  static constexpr int kMaxKeyLen = 1024;
  static constexpr uint32_t kUnset = 0xFFFFFFFFu;
  // What one key may cost at most (its text and its record); the trie holds at most this
  // much per id of its table, so a hostile index costs in proportion to its ids.
  static constexpr size_t kKeyOverhead = 96;
  static constexpr size_t kBytesPerId = size_t(kMaxKeyLen) + kKeyOverhead;

  // An empty trie whose id table holds `ids` entries.
  explicit CIndexTrie(uint32_t ids);
  ~CIndexTrie();
  CIndexTrie(const CIndexTrie&) = delete;
  CIndexTrie& operator=(const CIndexTrie&) = delete;

  // Key: name up to CR, LF, NUL or endChar. Returns 1, or 0 for a null or empty key, an id
  // beyond the table, a character of 128 or more, a key over kMaxKeyLen, no memory, or a
  // trie that already holds its bound of bytes. An existing key is overwritten.
  int addKey(const char* name, uint32_t id, uint32_t value, uint8_t type, char endChar = '\0');
  // Walks the first n characters (n <= 0: up to the NUL). On the node reached, id and value
  // receive its (kUnset for a prefix that is no key); when the walk leaves the trie they
  // stay as they were.
  void getId(const char* name, uint32_t& id, uint32_t& value, int n = 0) const;
  // The key under id and its type, or null.
  const char* getKey(uint32_t id, uint8_t& type) const;
  // Bytes the keys cost now (texts and records), for the bound above.
  size_t bytesUsed() const { return bytes_; }

 private:
  struct Entry {
    uint32_t id = kUnset;
    uint32_t value = kUnset;
    uint8_t type = 2;
  };
  // Keys in order: the node a walk reaches is a key, or a proper prefix of the first key
  // at or after it, or outside the trie. Each key costs its own length, not a node per
  // character.
  using Keys = std::map<std::string, Entry>;
  using Slot = Keys::value_type;

  Keys keys_;
  const Slot** ids_;
  uint32_t idCount_;
  size_t bytes_;
  size_t budget_;
};
