// Weighted least squares for all orders at once: exact recovery of a model
// that generated the data, the normal equations holding for every lower
// order, weights acting as repeated rows, and degenerate inputs.
#include "util/least_squares.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

// Rows of (target, regressors): an autoregressive series, so that the
// regressors of row i are the previous samples.
std::vector<std::vector<double>> series_rows(const std::vector<double> &x, int order) {
    std::vector<std::vector<double>> rows;
    for (size_t i = (size_t)order; i < x.size(); i++) {
        std::vector<double> v((size_t)order + 1);
        for (int j = 0; j <= order; j++) v[(size_t)j] = x[i - (size_t)j];
        rows.push_back(v);
    }
    return rows;
}

TEST(LeastSquares, RecoversTheGeneratingModelAtFullOrder) {
    const double model[3] = {1.6, -0.9, 0.2};
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> start(-100, 100);
    std::vector<double> x = {start(rng), start(rng), start(rng)};
    // A noiseless, slowly decaying recursion: every row follows the model exactly.
    for (int i = 3; i < 120; i++) {
        double v = model[0] * x[i - 1] + model[1] * x[i - 2] + model[2] * x[i - 3];
        x.push_back(v);
    }
    LeastSquaresState m;
    least_squares_init(&m, 3);
    for (const auto &row : series_rows(x, 3)) least_squares_add(&m, row.data(), 1.0);
    least_squares_solve(&m, 1e-9, 0);
    for (int j = 0; j < 3; j++) EXPECT_NEAR(m.coefficients[2][j], model[j], 1e-6) << j;
    EXPECT_NEAR(m.variance[2], 0.0, 1e-6 * m.covariance[0][0]);
    const double regressors[3] = {2.0, -1.0, 4.0};
    EXPECT_NEAR(least_squares_evaluate(&m, regressors, 2), 1.6 * 2 + 0.9 + 0.8, 1e-6);
}

// For every order the residual of the solved model is orthogonal to each of
// its regressors (the normal equations), and the reported variance is the
// residual sum of squares. Checked against the data, not the solver.
TEST(LeastSquares, NormalEquationsHoldForEveryOrder) {
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(0, 1);
    std::vector<double> x(600);
    for (size_t i = 0; i < x.size(); i++)
        x[i] = 50 * std::sin(0.07 * (double)i) + 20 * std::sin(0.31 * (double)i) + 3 * noise(rng);
    const int order = 8;
    const auto rows = series_rows(x, order);
    LeastSquaresState m;
    least_squares_init(&m, order);
    for (const auto &row : rows) least_squares_add(&m, row.data(), 1.0);
    least_squares_solve(&m, 1e-9, 0);
    double previous = INFINITY;
    for (int o = 1; o <= order; o++) {
        SCOPED_TRACE("order " + std::to_string(o));
        std::vector<double> dot((size_t)o, 0.0);
        double squares = 0, targets = 0;
        for (const auto &row : rows) {
            const double e = row[0] - least_squares_evaluate(&m, row.data() + 1, o - 1);
            for (int j = 0; j < o; j++) dot[(size_t)j] += e * row[(size_t)j + 1];
            squares += e * e;
            targets += row[0] * row[0];
        }
        for (int j = 0; j < o; j++) EXPECT_NEAR(dot[(size_t)j] / targets, 0.0, 1e-9) << "regressor " << j;
        EXPECT_NEAR(m.variance[o - 1], squares, 1e-7 * targets);
        EXPECT_LE(m.variance[o - 1], previous * (1 + 1e-12));
        previous = m.variance[o - 1];
    }
}

TEST(LeastSquares, WeightIsLikeRepeatingTheRow) {
    const double rows[4][3] = {{3, 1, 2}, {1, 0, 1}, {4, 2, 1}, {-1, 1, -2}};
    LeastSquaresState weighted, repeated;
    least_squares_init(&weighted, 2);
    least_squares_init(&repeated, 2);
    for (int i = 0; i < 4; i++) {
        least_squares_add(&weighted, rows[i], i == 2 ? 3.0 : 1.0);
        for (int k = 0; k < (i == 2 ? 3 : 1); k++) least_squares_add(&repeated, rows[i], 1.0);
    }
    least_squares_solve(&weighted, 1e-9, 0);
    least_squares_solve(&repeated, 1e-9, 0);
    for (int o = 0; o < 2; o++) {
        for (int j = 0; j <= o; j++) EXPECT_NEAR(weighted.coefficients[o][j], repeated.coefficients[o][j], 1e-12);
        EXPECT_NEAR(weighted.variance[o], repeated.variance[o], 1e-9);
    }
}

// Silence and a regressor that repeats another give finite coefficients
// that still predict the target.
TEST(LeastSquares, DegenerateInputsStayFinite) {
    LeastSquaresState m;
    least_squares_init(&m, 4);
    const double zero[5] = {};
    for (int i = 0; i < 10; i++) least_squares_add(&m, zero, 1.0);
    least_squares_solve(&m, 0.001, 0);
    for (int o = 0; o < 4; o++)
        for (int j = 0; j <= o; j++) EXPECT_EQ(m.coefficients[o][j], 0.0);

    // target = 2 * r1, and r2 is a copy of r1.
    least_squares_init(&m, 2);
    for (int i = 1; i <= 20; i++) {
        const double row[3] = {2.0 * i, (double)i, (double)i};
        least_squares_add(&m, row, 1.0);
    }
    least_squares_solve(&m, 0.001, 0);
    for (int j = 0; j < 2; j++) EXPECT_TRUE(std::isfinite(m.coefficients[1][j]));
    const double r[2] = {5, 5};
    EXPECT_NEAR(least_squares_evaluate(&m, r, 1), 10.0, 1e-9);
    EXPECT_NEAR(m.coefficients[0][0], 2.0, 1e-12);

    // Orders above the limit are held at the limit.
    least_squares_init(&m, 40);
    EXPECT_EQ(m.order, LEAST_SQUARES_MAX_ORDER);
}

}  // namespace
