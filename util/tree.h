// Balanced (AVL) search tree of caller-owned elements; the tree owns its nodes.
#pragma once

struct TreeNode;

// Orders key against a stored element: negative, 0 or positive.
using TreeCompare = int (*)(const void *key, const void *element);

// Returns the stored element comparing equal to key, else stores key and returns
// it. Null when a node cannot be allocated (nothing stored). An empty tree is a
// null root.
void *tree_insert(TreeNode **root, void *key, TreeCompare compare);
// The stored element equal to key, or null. With neighbours, neighbours[0] gets
// the nearest element smaller than key and neighbours[1] the nearest larger one
// (null where there is none).
void *tree_find(const TreeNode *root, const void *key, TreeCompare compare, void *neighbours[2]);
// Frees every node; release (may be null) is called on each element first.
void tree_destroy(TreeNode *root, void (*release)(void *element));
