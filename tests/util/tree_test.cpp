/*
 * Tests an ordered tree of caller-owned elements through insertion, lookup with neighbours,
 * balance and destruction. Nodes refer to the elements by pointer, so the key vectors must outlive
 * the tree and must not reallocate. The comparison callback counts its calls, which lets a test
 * measure depth without looking inside the nodes.
 */
#include "util/tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <set>
#include <vector>

namespace {

long comparisons = 0;

int compare_ints(const void *key, const void *element) {
    comparisons++;
    int a = *static_cast<const int *>(key), b = *static_cast<const int *>(element);
    // Yields -1, 0 or 1 without the overflow that a - b could cause.
    return (a > b) - (a < b);
}

// Maps null to -1, which works as a marker because no stored key is negative.
int value_of(void *p) { return p ? *static_cast<int *>(p) : -1; }

TEST(TreeTest, InsertFindAndNeighbours) {
    // Even keys 0..1998 inserted in random order.
    std::vector<int> keys(1000);
    for (int i = 0; i < 1000; i++) keys[i] = 2 * i;
    std::shuffle(keys.begin(), keys.end(), std::mt19937(2));
    TreeNode *root = nullptr;
    // Getting the same pointer back means that the element was new and has been stored.
    for (int &k : keys) ASSERT_EQ(tree_insert(&root, &k, compare_ints), &k);

    // An equal key returns the stored element and stores nothing.
    int again = 500;
    void *stored = tree_insert(&root, &again, compare_ints);
    ASSERT_NE(stored, &again);
    EXPECT_EQ(value_of(stored), 500);

    struct Case {
        int key;
        int found, smaller, larger;  // -1: none
    } cases[] = {
        {500, 500, 498, 502},   {501, -1, 500, 502},  {0, 0, -1, 2}, {-5, -1, -1, 0},
        {1998, 1998, 1996, -1}, {2001, -1, 1998, -1}, {1, -1, 0, 2},
    };
    for (const Case &c : cases) {
        // Both slots start non-null, so a missing neighbour passes only if tree_find writes null
        // there.
        void *neighbours[2] = {&again, &again};
        EXPECT_EQ(value_of(tree_find(root, &c.key, compare_ints, neighbours)), c.found) << c.key;
        EXPECT_EQ(value_of(neighbours[0]), c.smaller) << c.key;
        EXPECT_EQ(value_of(neighbours[1]), c.larger) << c.key;
        EXPECT_EQ(value_of(tree_find(root, &c.key, compare_ints, nullptr)), c.found) << c.key;
    }

    // Every odd key has its two even neighbours.
    for (int k = 1; k < 1998; k += 2) {
        void *neighbours[2];
        ASSERT_EQ(tree_find(root, &k, compare_ints, neighbours), nullptr);
        ASSERT_EQ(value_of(neighbours[0]), k - 1);
        ASSERT_EQ(value_of(neighbours[1]), k + 1);
    }
    tree_destroy(root, nullptr);
}

TEST(TreeTest, SortedInsertsStayLogarithmic) {
    const int n = 1 << 16;
    std::vector<int> keys(n);
    std::iota(keys.begin(), keys.end(), 0);
    TreeNode *root = nullptr;
    comparisons = 0;
    for (int &k : keys) ASSERT_EQ(tree_insert(&root, &k, compare_ints), &k);
    // An AVL tree is at most 1.44 log2(n) deep; an unbalanced one would need n^2 / 2.
    EXPECT_LT(comparisons, static_cast<long>(n) * 1.45 * 16);
    comparisons = 0;
    int probe = n - 1;
    EXPECT_EQ(tree_find(root, &probe, compare_ints, nullptr), &keys[n - 1]);
    // 1.44 * 16 is about 23 levels, rounded up to 24.
    EXPECT_LE(comparisons, 24);
    tree_destroy(root, nullptr);
}

int released = 0;
void count_release(void *) { released++; }

TEST(TreeTest, DestroyReleasesEveryElement) {
    std::vector<int> keys(100);
    std::iota(keys.begin(), keys.end(), 0);
    std::shuffle(keys.begin(), keys.end(), std::mt19937(4));
    TreeNode *root = nullptr;
    for (int &k : keys) tree_insert(&root, &k, compare_ints);
    released = 0;
    tree_destroy(root, count_release);
    EXPECT_EQ(released, 100);
    // A null root is an empty tree, so the callback must not run and the count stays at 100.
    tree_destroy(nullptr, count_release);
    EXPECT_EQ(released, 100);
}

}  // namespace
