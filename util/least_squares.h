// Weighted linear least squares for predictors of every order at once: the
// observations are accumulated into one covariance matrix, whose LDL^T
// factor gives the normal-equation solutions of all leading orders.
#pragma once

#include <cstdint>

inline constexpr int LEAST_SQUARES_MAX_ORDER = 32;

struct LeastSquaresState {
    // Row i: the coefficients of the model of order i + 1 (entries 0..i).
    double coefficients[LEAST_SQUARES_MAX_ORDER][LEAST_SQUARES_MAX_ORDER];
    // Entry i: weighted residual sum of squares left by the model of order i + 1.
    double variance[LEAST_SQUARES_MAX_ORDER];
    // Weighted sums of products of the observation vectors (target first);
    // only the upper triangle (column >= row) is kept.
    double covariance[LEAST_SQUARES_MAX_ORDER + 1][LEAST_SQUARES_MAX_ORDER + 1];
    int32_t order;
};

// Clears the state for observations of order + 1 values; order is limited to
// 0..LEAST_SQUARES_MAX_ORDER.
void least_squares_init(LeastSquaresState *m, int order);
// Adds one observation: values[0] the target, values[1..order] the regressors.
void least_squares_add(LeastSquaresState *m, const double *values, double weight);
// Solves for the orders max(min_order, 1) .. m->order. A regressor whose
// remaining variance is below threshold times its own sum of squares adds
// nothing new and is left out (its share of the coefficients is 0), so
// silent or repeated inputs give finite coefficients.
void least_squares_solve(LeastSquaresState *m, double threshold, int min_order);
// The prediction of the solved model in row index (order index + 1 terms)
// for the regressors values[0..index].
double least_squares_evaluate(const LeastSquaresState *m, const double *values, int index);
