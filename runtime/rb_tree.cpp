/*
 * Keeps a red-black tree balanced over nodes that the caller owns and embeds in its own data;
 * nothing here allocates, frees, locks or compares keys. The caller finds the place and links the
 * node, then rb_insert_color repairs the colours, while rb_erase unlinks and repairs in one call.
 * Both rest on the same rules: no red node has a red parent, and each path down crosses the same
 * number of black nodes. Parent pointer and colour share one word. The augment functions refresh
 * per-node data that depends on subtrees, and must be placed around these calls in the right
 * order.
 */
#include "runtime/rb_tree.h"

namespace {

// Keeps the two low bits, which hold the colour, so a node's address must be a multiple of 4 and a
// change of parent never recolours.
void set_parent(rb_node* n, rb_node* p) {
  n->rb_parent_color = (n->rb_parent_color & 3) | reinterpret_cast<uintptr_t>(p);
}
void set_black(rb_node* n) { n->rb_parent_color |= 1; }
void set_red(rb_node* n) { n->rb_parent_color &= ~uintptr_t(1); }
// The colour is 1 for black and 0 for red.
void set_color(rb_node* n, uintptr_t color) { n->rb_parent_color = (n->rb_parent_color & ~uintptr_t(1)) | color; }

// Puts child where node was under node's parent (or as the root).
void change_child(rb_node* node, rb_node* child, rb_node* parent, rb_root* root) {
  // Changes only the link downwards; the child's own parent field is left to the caller.
  if (!parent)
    root->rb_node_ = child;
  else if (parent->rb_left == node)
    parent->rb_left = child;
  else
    parent->rb_right = child;
}

// The right child, which must exist, rises into node's place and node becomes its left child. With
// 10 on top, 20 to its right and 15 under 20, the result is 20 on top, 10 to its left and 15 to
// the right of 10. Key order and colours stay as they were.
void rotate_left(rb_node* node, rb_root* root) {
  rb_node* right = node->rb_right;
  rb_node* parent = rb_parent(node);
  node->rb_right = right->rb_left;
  if (node->rb_right) set_parent(node->rb_right, node);
  right->rb_left = node;
  set_parent(right, parent);
  change_child(node, right, parent, root);
  set_parent(node, right);
}

void rotate_right(rb_node* node, rb_root* root) {
  rb_node* left = node->rb_left;
  rb_node* parent = rb_parent(node);
  node->rb_left = left->rb_right;
  if (node->rb_left) set_parent(node->rb_left, node);
  left->rb_right = node;
  set_parent(left, parent);
  change_child(node, left, parent, root);
  set_parent(node, left);
}

// Missing children count as black.
bool black_or_null(const rb_node* n) { return !n || rb_is_black(n); }

// After removing a black node: node (possibly null) under parent is one black short.
void erase_color(rb_node* node, rb_node* parent, rb_root* root) {
  // The parent is passed separately because node may be null and could not name it. A red node or
  // the root ends the loop, as either can settle the shortage.
  while (black_or_null(node) && node != root->rb_node_) {
    if (parent->rb_left == node) {
      rb_node* other = parent->rb_right;
      // The sibling is never null here: its side has at least one more black node. A red one is
      // rotated above the parent, which leaves node with a black sibling for the cases below.
      if (rb_is_red(other)) {
        set_black(other);
        set_red(parent);
        rotate_left(parent, root);
        other = parent->rb_right;
      }
      if (black_or_null(other->rb_left) && black_or_null(other->rb_right)) {
        // Reddening the sibling makes both sides equally short, so the shortage moves up to the
        // parent. If that is red, the loop ends and it is painted black at the bottom.
        set_red(other);
        node = parent;
        parent = rb_parent(node);
      } else {
        // Only the near nephew is red: this rotation moves the red to the far side, where the
        // final step needs it.
        if (black_or_null(other->rb_right)) {
          set_black(other->rb_left);
          set_red(other);
          rotate_right(other, root);
          other = parent->rb_right;
        }
        // The sibling takes over the parent's place and colour, so nothing above notices, while
        // node's side gains the missing black node. The work is done, and node is set to the root
        // merely to finish.
        set_color(other, parent->rb_parent_color & 1);
        set_black(parent);
        set_black(other->rb_right);
        rotate_left(parent, root);
        node = root->rb_node_;
        break;
      }
    } else {
      // Mirror image of the branch above, with left and right exchanged.
      rb_node* other = parent->rb_left;
      if (rb_is_red(other)) {
        set_black(other);
        set_red(parent);
        rotate_right(parent, root);
        other = parent->rb_left;
      }
      if (black_or_null(other->rb_left) && black_or_null(other->rb_right)) {
        set_red(other);
        node = parent;
        parent = rb_parent(node);
      } else {
        if (black_or_null(other->rb_left)) {
          set_black(other->rb_right);
          set_red(other);
          rotate_left(other, root);
          other = parent->rb_left;
        }
        set_color(other, parent->rb_parent_color & 1);
        set_black(parent);
        set_black(other->rb_left);
        rotate_right(parent, root);
        node = root->rb_node_;
        break;
      }
    }
  }
  // Null only when the tree has become empty.
  if (node) set_black(node);
}

// Climbs to the root, calling func on each node and its sibling before their parent, since a
// rotation may have changed the sibling as well. A left child without a sibling is passed twice,
// so func must recompute its result from the children and not accumulate.
void augment_path(rb_node* node, rb_augment_f func, void* data) {
  for (;;) {
    func(node, data);
    rb_node* parent = rb_parent(node);
    if (!parent) return;
    if (node == parent->rb_left && parent->rb_right)
      func(parent->rb_right, data);
    else if (parent->rb_left)
      func(parent->rb_left, data);
    node = parent;
  }
}

}  // namespace

// Expects node already linked at the bottom and red. The only rule it can break is a red node
// under a red parent, and each turn either settles that or moves it two levels up.
void rb_insert_color(rb_node* node, rb_root* root) {
  rb_node* parent;
  while ((parent = rb_parent(node)) && rb_is_red(parent)) {
    // Exists because the parent is red and the root is black.
    rb_node* gparent = rb_parent(parent);
    if (parent == gparent->rb_left) {
      rb_node* uncle = gparent->rb_right;
      // Painting parent and uncle black and the grandparent red keeps the black counts, but the
      // grandparent may now clash with its own parent.
      if (uncle && rb_is_red(uncle)) {
        set_black(uncle);
        set_black(parent);
        set_red(gparent);
        node = gparent;
        continue;
      }
      // An inner grandchild is first turned into an outer one; the names are then swapped so that
      // parent is again the upper of the two.
      if (parent->rb_right == node) {
        rotate_left(parent, root);
        rb_node* tmp = parent;
        parent = node;
        node = tmp;
      }
      set_black(parent);
      set_red(gparent);
      // The black parent now tops this subtree, so the loop condition fails next time.
      rotate_right(gparent, root);
    } else {
      rb_node* uncle = gparent->rb_left;
      if (uncle && rb_is_red(uncle)) {
        set_black(uncle);
        set_black(parent);
        set_red(gparent);
        node = gparent;
        continue;
      }
      if (parent->rb_left == node) {
        rotate_right(parent, root);
        rb_node* tmp = parent;
        parent = node;
        node = tmp;
      }
      set_black(parent);
      set_red(gparent);
      rotate_left(gparent, root);
    }
  }
  // Covers the first node of a tree and a red that climbed to the top; blackening the root adds
  // one to every path alike.
  set_black(root->rb_node_);
}

// Unlinks node without freeing it or clearing its fields. Erasing 20 whose right child 30 has 25
// on its left puts 25 in the place of 20 and hands the right child of 25 to 30.
void rb_erase(rb_node* node, rb_root* root) {
  rb_node* child;
  rb_node* parent;
  uintptr_t color;
  if (!node->rb_left || !node->rb_right) {
    child = node->rb_left ? node->rb_left : node->rb_right;
    parent = rb_parent(node);
    color = node->rb_parent_color & 1;
    if (child) set_parent(child, parent);
    change_child(node, child, parent, root);
  } else {
    // Two children: the successor takes the node's place.
    rb_node* old = node;
    node = node->rb_right;
    while (node->rb_left) node = node->rb_left;
    change_child(old, node, rb_parent(old), root);
    child = node->rb_right;
    parent = rb_parent(node);
    // The colour lost is that of the successor's old position, as the successor takes on the
    // erased node's colour further down.
    color = node->rb_parent_color & 1;
    // When the successor is the direct right child, its own right subtree stays attached, and any
    // shortage lies directly below the successor itself.
    if (parent == old) {
      parent = node;
    } else {
      if (child) set_parent(child, parent);
      parent->rb_left = child;
      node->rb_right = old->rb_right;
      set_parent(old->rb_right, node);
    }
    node->rb_parent_color = old->rb_parent_color;
    node->rb_left = old->rb_left;
    set_parent(old->rb_left, node);
  }
  // Losing a red node leaves the black counts intact; a black one leaves child's place one short.
  if (color == 1) erase_color(child, parent, root);
}

rb_node* rb_first(const rb_root* root) {
  rb_node* n = root->rb_node_;
  if (!n) return nullptr;
  while (n->rb_left) n = n->rb_left;
  return n;
}

rb_node* rb_last(const rb_root* root) {
  rb_node* n = root->rb_node_;
  if (!n) return nullptr;
  while (n->rb_right) n = n->rb_right;
  return n;
}

// The successor is the leftmost node of the right subtree or, without one, the first ancestor
// reached from its left side. Climbing past the root gives null, so the last node has no
// successor.
rb_node* rb_next(const rb_node* node) {
  if (!rb_in_tree(node)) return nullptr;
  if (node->rb_right) {
    rb_node* n = node->rb_right;
    while (n->rb_left) n = n->rb_left;
    return n;
  }
  rb_node* parent;
  while ((parent = rb_parent(node)) && node == parent->rb_right) node = parent;
  return parent;
}

rb_node* rb_prev(const rb_node* node) {
  if (!rb_in_tree(node)) return nullptr;
  if (node->rb_left) {
    rb_node* n = node->rb_left;
    while (n->rb_right) n = n->rb_right;
    return n;
  }
  rb_node* parent;
  while ((parent = rb_parent(node)) && node == parent->rb_left) node = parent;
  return parent;
}

// Swaps a node in place without rebalancing, so the replacement must sort exactly where the victim
// did. The victim keeps its old links.
void rb_replace_node(rb_node* victim, rb_node* replacement, rb_root* root) {
  change_child(victim, replacement, rb_parent(victim), root);
  if (victim->rb_left) set_parent(victim->rb_left, replacement);
  if (victim->rb_right) set_parent(victim->rb_right, replacement);
  *replacement = *victim;
}

// Call after rb_insert_color, when the rotations are over. These may have lifted node above
// others, so the walk begins at a child, whose data must be refreshed first.
void rb_augment_insert(rb_node* node, rb_augment_f func, void* data) {
  if (node->rb_left)
    node = node->rb_left;
  else if (node->rb_right)
    node = node->rb_right;
  augment_path(node, func, data);
}

// Call before rb_erase, while the links still show the old shape, and pass the result to
// rb_augment_erase_end afterwards. It picks the deepest node whose surroundings the removal
// changes.
rb_node* rb_augment_erase_begin(rb_node* node) {
  if (!node->rb_right && !node->rb_left) return rb_parent(node);
  if (!node->rb_right) return node->rb_left;
  if (!node->rb_left) return node->rb_right;
  rb_node* deepest = rb_next(node);
  // With two children the successor moves up, so the change starts where it used to be: at its
  // right child, else at its old parent, else at the successor itself when it was the direct
  // child.
  if (deepest->rb_right) return deepest->rb_right;
  if (rb_parent(deepest) != node) return rb_parent(deepest);
  return deepest;
}

void rb_augment_erase_end(rb_node* node, rb_augment_f func, void* data) {
  // Null means the erased node was the only one, so nothing is left to refresh.
  if (node) augment_path(node, func, data);
}
