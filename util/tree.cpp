#include "util/tree.h"

#include "util/memory.h"

struct TreeNode {
    TreeNode *child[2];
    void *element;
    int height;
};

namespace {

int height_of(const TreeNode *t) { return t ? t->height : 0; }

void update_height(TreeNode *t) {
    int l = height_of(t->child[0]), r = height_of(t->child[1]);
    t->height = (l > r ? l : r) + 1;
}

// Lifts t's child on side s above t; returns the new subtree root.
TreeNode *rotate(TreeNode *t, int s) {
    TreeNode *c = t->child[s];
    t->child[s] = c->child[!s];
    c->child[!s] = t;
    update_height(t);
    update_height(c);
    return c;
}

TreeNode *rebalance(TreeNode *t) {
    update_height(t);
    int balance = height_of(t->child[1]) - height_of(t->child[0]);
    if (balance > 1 || balance < -1) {
        int s = balance > 0;  // the heavy side
        TreeNode *c = t->child[s];
        if (height_of(c->child[!s]) > height_of(c->child[s])) t->child[s] = rotate(c, !s);
        return rotate(t, s);
    }
    return t;
}

// Inserts below *slot; *result gets the equal element, key, or null on failure.
void insert_at(TreeNode **slot, void *key, TreeCompare compare, void **result) {
    TreeNode *t = *slot;
    if (!t) {
        t = static_cast<TreeNode *>(memory_alloc_zeroed(sizeof(TreeNode)));
        if (!t) {
            *result = nullptr;
            return;
        }
        t->element = key;
        t->height = 1;
        *slot = t;
        *result = key;
        return;
    }
    int v = compare(key, t->element);
    if (v == 0) {
        *result = t->element;
        return;
    }
    insert_at(&t->child[v > 0], key, compare, result);
    *slot = rebalance(t);
}

}  // namespace

void *tree_insert(TreeNode **root, void *key, TreeCompare compare) {
    void *result = nullptr;
    insert_at(root, key, compare, &result);
    return result;
}

void *tree_find(const TreeNode *root, const void *key, TreeCompare compare, void *neighbours[2]) {
    if (neighbours) neighbours[0] = neighbours[1] = nullptr;
    const TreeNode *t = root;
    while (t) {
        int v = compare(key, t->element);
        if (v == 0) {
            if (neighbours) {
                // Nearest neighbours of an equal element lie in its subtrees when
                // it has them, else they are the last turns on the way down.
                if (const TreeNode *l = t->child[0]) {
                    while (l->child[1]) l = l->child[1];
                    neighbours[0] = l->element;
                }
                if (const TreeNode *r = t->child[1]) {
                    while (r->child[0]) r = r->child[0];
                    neighbours[1] = r->element;
                }
            }
            return t->element;
        }
        if (neighbours) neighbours[v < 0] = t->element;
        t = t->child[v > 0];
    }
    return nullptr;
}

void tree_destroy(TreeNode *root, void (*release)(void *element)) {
    // Iterative, rotating left children up, so no recursion depth is needed.
    while (root) {
        if (TreeNode *l = root->child[0]) {
            root->child[0] = l->child[1];
            l->child[1] = root;
            root = l;
            continue;
        }
        TreeNode *next = root->child[1];
        if (release) release(root->element);
        memory_free(root);
        root = next;
    }
}
