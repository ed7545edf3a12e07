// Clustering of the RoQ encoder's training points into codebook entries.
#pragma once

#include <cstdint>

#include "util/random.h"

// Picks starting entries among the points.
void codebook_cluster_init(const int32_t *points, int dimension, int count, int32_t *codebook, int entries,
                           int iterations, int32_t *nearest, RandomGenerator *random);
// Improves the entries by moving each to the mean of its points (at least the
// given number of passes) and gives every point its nearest entry.
void codebook_cluster_refine(const int32_t *points, int dimension, int count, int32_t *codebook, int entries,
                             int iterations, int32_t *nearest, RandomGenerator *random);
