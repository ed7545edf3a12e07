// The SSE2 members of the FLAC encoder's slots: the autocorrelation lags (two
// lags to a vector, four lags a pass, over pairs of samples: independent
// dependency chains) and the block sums (four lanes a step). Built with
// -msse2 only.
#include <cstring>

#include "codecs/audio/flac_lpc.h"
#include "codecs/audio/x86/flac_lanes.h"

namespace {

typedef double Pair __attribute__((vector_size(16)));

inline Pair load_pair(const double *p) {
    Pair v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Sums y[i] * y[i - lag] for the 2 * Pairs lags from k; y has zeros before
// its start and one after its end (n may be odd).
template <int Pairs>
void lag_group(const double *y, int n, int k, double *sums) {
    Pair a[Pairs] = {}, b[Pairs] = {};
    for (int i = 0; i < n; i += 2) {
        const Pair y0 = {y[i], y[i]};
        const Pair y1 = {y[i + 1], y[i + 1]};
        // Lane 0 holds lag k + 2p + 1, lane 1 lag k + 2p.
        for (int p = 0; p < Pairs; p++) {
            a[p] += y0 * load_pair(y + i - k - 2 * p - 1);
            b[p] += y1 * load_pair(y + i - k - 2 * p);
        }
    }
    for (int p = 0; p < Pairs; p++) {
        const Pair t = a[p] + b[p];
        sums[2 * p] = t[1];
        sums[2 * p + 1] = t[0];
    }
}

}  // namespace

void flac_lag_sums_sse2(const double *y, int n, int lags, double *r) {
    // Four lags per pass as two vectors of two lags (two when only one or
    // two are left).
    for (int k = 0; k < lags;) {
        double sums[4];
        const int count = lags - k > 2 ? 4 : 2;
        if (count == 4)
            lag_group<2>(y, n, k, sums);
        else
            lag_group<1>(y, n, k, sums);
        for (int j = 0; j < count && k + j < lags; j++) r[k + j] = 1.0 + sums[j];
        k += count;
    }
}

void flac_stereo_sums_sse2(const int32_t *left, const int32_t *right, int start, int n, uint64_t sums[4]) {
    FlacLanes<4>::stereo_sums(left, right, start, n, sums);
}

void flac_fixed_sums_sse2(const int32_t *s, int start, int n, uint64_t sums[5]) {
    FlacLanes<4>::fixed_sums(s, start, n, sums);
}
