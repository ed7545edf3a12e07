/*
 * Groups integer vectors around a small set of codebook entries by k-means: each pass assigns
 * every point to an entry near it, then moves each entry to the mean of its points.
 * codebook_cluster_init picks the starting entries among the points and must run first;
 * codebook_cluster_refine then improves the same arrays in place. Randomness enters only through
 * the starting choice.
 */
#include "codecs/game/roq_codebook.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// One iteration is what callers ask for, but a few more passes cost little
// next to the block search and lift the picture quality markedly.
constexpr int MIN_PASSES = 4;

// Squared distance, given up once it reaches limit. A result below limit is exact; any other only
// tells that the entry is not nearer.
int64_t distance(const int32_t *a, const int32_t *b, int dimension, int64_t limit) {
    int64_t d = 0;
    for (int i = 0; i < dimension && d < limit; i++) {
        const int64_t t = a[i] - b[i];
        d += t * t;
    }
    return d;
}

int64_t assign(const int32_t *points, int dimension, int count, const int32_t *codebook, int entries,
               int32_t *nearest, std::vector<int64_t> *errors) {
    int64_t total = 0;
    for (int p = 0; p < count; p++) {
        const int32_t *point = points + int64_t(p) * dimension;
        // Starting from the previous pass's entry gives a tight limit at once, so most of the sum
        // can be skipped for distant entries. The -1 left by codebook_cluster_init falls back to
        // entry 0.
        int best = nearest[p] >= 0 && nearest[p] < entries ? nearest[p] : 0;
        int64_t best_d = distance(point, codebook + int64_t(best) * dimension, dimension, INT64_MAX);
        for (int e = 0; e < entries && best_d > 0; e++) {
            const int64_t d = distance(point, codebook + int64_t(e) * dimension, dimension, best_d);
            if (d < best_d || (d == best_d && e < best)) {
                best_d = d;
                best = e;
            }
        }
        nearest[p] = best;
        if (errors) (*errors)[size_t(p)] = best_d;
        total += best_d;
    }
    return total;
}

}  // namespace

void codebook_cluster_init(const int32_t *points, int dimension, int count, int32_t *codebook, int entries,
                           int, int32_t *nearest, RandomGenerator *random) {
    // Spread the starting entries over the points, with a random offset in each stretch.
    for (int e = 0; e < entries; e++) {
        int p = 0;
        if (count > 0) {
            // With 10 points and 4 entries, entry 1 draws from points 2 to 4. With fewer points
            // than entries some stretches are empty and points repeat: 2 points give 4 entries the
            // points 0, 0, 1, 1.
            const int64_t first = int64_t(e) * count / entries, next = int64_t(e + 1) * count / entries;
            p = int(first + (next > first ? random_next(random) % uint32_t(next - first) : 0)) % count;
        }
        if (count > 0)
            std::memcpy(codebook + int64_t(e) * dimension, points + int64_t(p) * dimension,
                        sizeof(int32_t) * size_t(dimension));
        else
            std::memset(codebook + int64_t(e) * dimension, 0, sizeof(int32_t) * size_t(dimension));
    }
    for (int p = 0; p < count; p++) nearest[p] = -1;
}

void codebook_cluster_refine(const int32_t *points, int dimension, int count, int32_t *codebook, int entries,
                             int iterations, int32_t *nearest, RandomGenerator *) {
    if (count <= 0 || entries <= 0) return;
    std::vector<int64_t> sums(size_t(entries) * size_t(dimension));
    std::vector<int32_t> members(static_cast<size_t>(entries));
    std::vector<int64_t> errors(static_cast<size_t>(count));
    const int passes = iterations > MIN_PASSES ? iterations : MIN_PASSES;
    for (int pass = 0; pass < passes; pass++) {
        assign(points, dimension, count, codebook, entries, nearest, &errors);
        std::fill(sums.begin(), sums.end(), 0);
        std::fill(members.begin(), members.end(), 0);
        for (int p = 0; p < count; p++) {
            const int32_t *point = points + int64_t(p) * dimension;
            int64_t *sum = sums.data() + int64_t(nearest[p]) * dimension;
            for (int i = 0; i < dimension; i++) sum[i] += point[i];
            members[size_t(nearest[p])]++;
        }
        for (int e = 0; e < entries; e++) {
            int32_t *entry = codebook + int64_t(e) * dimension;
            if (members[size_t(e)] > 0) {
                const int64_t n = members[size_t(e)];
                // Adding n / 2 rounds non-negative sums to the nearest integer: a sum of 7 over 2
                // points gives 4.
                for (int i = 0; i < dimension; i++) entry[i] = int32_t((sums[size_t(e) * dimension + i] + n / 2) / n);
                continue;
            }
            // An unused entry moves to the point served worst so far.
            int worst = 0;
            for (int p = 1; p < count; p++)
                if (errors[size_t(p)] > errors[size_t(worst)]) worst = p;
            std::memcpy(entry, points + int64_t(worst) * dimension, sizeof(int32_t) * size_t(dimension));
            // Cleared so that the next unused entry in this pass picks another point while any
            // with an error remain.
            errors[size_t(worst)] = 0;
        }
    }
    // The last pass moved the entries after assigning the points, so nearest is worked out once
    // more to match the final codebook.
    assign(points, dimension, count, codebook, entries, nearest, nullptr);
}
