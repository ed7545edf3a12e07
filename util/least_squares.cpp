/*
 * Fits linear predictors by accumulating weighted products and factoring them once for all orders.
 * Initialise, add observations, then solve, and only then evaluate. Solving leaves the covariance
 * untouched, so more observations can be added and the solve repeated.
 */
#include "util/least_squares.h"

#include <cstring>

void least_squares_init(LeastSquaresState *m, int order) {
    std::memset(m, 0, sizeof *m);
    // The limit keeps every index within the fixed arrays here and in the solver.
    m->order = order < 0 ? 0 : (order > LEAST_SQUARES_MAX_ORDER ? LEAST_SQUARES_MAX_ORDER : order);
}

void least_squares_add(LeastSquaresState *m, const double *values, double weight) {
    const int n = m->order + 1;
    for (int i = 0; i < n; i++) {
        const double wi = weight * values[i];
        double *row = m->covariance[i];
        for (int j = i; j < n; j++) row[j] += wi * values[j];
    }
}

void least_squares_solve(LeastSquaresState *m, double threshold, int min_order) {
    const int p = m->order;
    if (p <= 0) return;
    // Regressors are covariance indexes 1..p; the target is index 0.
    // LDL^T of the regressor block: l[i][k] for k < i, d[i] the pivots.
    double l[LEAST_SQUARES_MAX_ORDER][LEAST_SQUARES_MAX_ORDER];
    double d[LEAST_SQUARES_MAX_ORDER];
    double inverse_d[LEAST_SQUARES_MAX_ORDER];
    double z[LEAST_SQUARES_MAX_ORDER];  // D^-1 L^-1 b, b = covariance of target and regressors
    double y[LEAST_SQUARES_MAX_ORDER];  // L^-1 b
    for (int i = 0; i < p; i++) {
        for (int j = 0; j <= i; j++) {
            // j <= i, so this reads only the upper triangle, the part that accumulation fills.
            double sum = m->covariance[j + 1][i + 1];
            for (int k = 0; k < j; k++) sum -= l[i][k] * l[j][k] * d[k];
            if (j < i) {
                l[i][j] = sum * inverse_d[j];
            } else {
                const double diagonal = m->covariance[i + 1][i + 1];
                d[i] = sum;
                // A zero inverse makes this regressor's column of l and its z zero, so its
                // coefficient comes out 0. The test against 0 covers a zero threshold with silent
                // input.
                inverse_d[i] = (sum > threshold * diagonal && sum > 0) ? 1.0 / sum : 0.0;
            }
        }
        double sum = m->covariance[0][i + 1];
        for (int k = 0; k < i; k++) sum -= l[i][k] * y[k];
        y[i] = sum;
        z[i] = sum * inverse_d[i];
    }

    double remaining = m->covariance[0][0];
    const int first = min_order < 1 ? 1 : min_order;
    for (int order = 1; order <= p; order++) {
        // Each regressor lowers the residual by y * y / d. Target 2, 4 with regressor 1, 2 gives
        // sums 20, 10 and 5: y = 10, z = 2, residual 20 - 20 = 0.
        remaining -= z[order - 1] * y[order - 1];
        if (order < first) continue;
        double *x = m->coefficients[order - 1];
        // Back substitution L^T x = z over the leading order entries.
        for (int i = order - 1; i >= 0; i--) {
            double sum = z[i];
            // Column i of l below the diagonal is row i of L^T, so the shared factor serves each
            // order.
            for (int k = i + 1; k < order; k++) sum -= l[k][i] * x[k];
            x[i] = sum;
        }
        m->variance[order - 1] = remaining > 0 ? remaining : 0;
    }
}

double least_squares_evaluate(const LeastSquaresState *m, const double *values, int index) {
    if (index < 0 || index >= LEAST_SQUARES_MAX_ORDER) return 0;
    const double *x = m->coefficients[index];
    double sum = 0;
    for (int j = 0; j <= index; j++) sum += x[j] * values[j];
    return sum;
}
