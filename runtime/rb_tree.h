// Intrusive red-black tree: nodes live inside the caller's records, the tree
// only links and recolours them. Colour in bit 0 of the parent word (0 red,
// 1 black); a node whose parent word points to itself is in no tree.
#pragma once

#include <cstdint>

struct rb_node {
  uintptr_t rb_parent_color;
  rb_node* rb_right;
  rb_node* rb_left;
};

struct rb_root {
  rb_node* rb_node_;
};

inline rb_node* rb_parent(const rb_node* n) { return reinterpret_cast<rb_node*>(n->rb_parent_color & ~uintptr_t(3)); }
inline bool rb_is_black(const rb_node* n) { return (n->rb_parent_color & 1) != 0; }
inline bool rb_is_red(const rb_node* n) { return !rb_is_black(n); }
// Marks a node as in no tree.
inline void rb_clear_node(rb_node* n) { n->rb_parent_color = reinterpret_cast<uintptr_t>(n); }
inline bool rb_in_tree(const rb_node* n) { return n->rb_parent_color != reinterpret_cast<uintptr_t>(n); }
// Links a new node as a red leaf under parent at *link (then call rb_insert_color).
inline void rb_link_node(rb_node* n, rb_node* parent, rb_node** link) {
  n->rb_parent_color = reinterpret_cast<uintptr_t>(parent);
  n->rb_left = n->rb_right = nullptr;
  *link = n;
}

void rb_insert_color(rb_node* node, rb_root* root);
void rb_erase(rb_node* node, rb_root* root);
rb_node* rb_first(const rb_root* root);
rb_node* rb_last(const rb_root* root);
rb_node* rb_next(const rb_node* node);
rb_node* rb_prev(const rb_node* node);
// victim's place, colour and children go to replacement; no rebalancing.
void rb_replace_node(rb_node* victim, rb_node* replacement, rb_root* root);

// Augmented trees: the callback recomputes a node's summary from its children.
typedef void (*rb_augment_f)(rb_node* node, void* data);
void rb_augment_insert(rb_node* node, rb_augment_f func, void* data);
rb_node* rb_augment_erase_begin(rb_node* node);
void rb_augment_erase_end(rb_node* node, rb_augment_f func, void* data);
