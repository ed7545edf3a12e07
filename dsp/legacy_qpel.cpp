// Quarter-sample arithmetic of old MPEG-4 Part 2 encoders, for decoding their
// streams without drift: at the positions a quarter sample off horizontally
// and a quarter or a half off vertically they averaged the full sample and
// the three filtered planes in one step, where the standard averages in two
// stages. The planes are the regular eight-tap ones, each rounded to 8 bits.
#include <cstddef>
#include <cstdint>

#include "dsp/dsp_kit.h"
#include "dsp/motion.h"

using dsp_motion::average;
using dsp_motion::qpel_lowpass_h;
using dsp_motion::qpel_lowpass_v;
using dsp_motion::Table;

namespace {

// One row of the one-step average: F the nearer full sample, Hh and Vh the
// horizontal and vertical half samples beside it, Ce the centre; with Y 2
// only Vh and Ce.
template <int N, int Y, bool Down, bool Blend>
[[gnu::always_inline]] inline void legacy_row(uint8_t *__restrict d, const uint8_t *__restrict full,
                                              const uint8_t *__restrict hh, const uint8_t *__restrict vh,
                                              const uint8_t *__restrict ce) {
    for (int k = 0; k < N; k++) {
        int v;
        if constexpr (Y == 2)
            v = average<Down>(vh[k], ce[k]);
        else
            v = (full[k] + hh[k] + vh[k] + ce[k] + (Down ? 1 : 2)) >> 2;
        d[k] = static_cast<uint8_t>(Blend ? average<false>(d[k], v) : v);
    }
}

// X is 1 or 3, Y 1, 2 or 3.
template <Table T, int N, int X, int Y>
void legacy_qpel(uint8_t *dst, const uint8_t *src, int stride) {
    constexpr bool down = T == Table::StoreTruncating;
    constexpr bool blend = T == Table::Blend;
    constexpr int dx = X == 3 ? 1 : 0;
    constexpr int dy = Y == 3 ? 1 : 0;
    const ptrdiff_t pitch = stride;

    uint8_t half[(N + 1) * N], vertical[N * N], centre[N * N];
    qpel_lowpass_h<N, down>(half, src, N, pitch, N + 1);
    qpel_lowpass_v<N, down, false>(vertical, src + dx, N, pitch);
    qpel_lowpass_v<N, down, false>(centre, half, N, N);
    for (int r = 0; r < N; r++)
        legacy_row<N, Y, down, blend>(dst + r * pitch, src + (r + dy) * pitch + dx, half + (r + dy) * N,
                                      vertical + r * N, centre + r * N);
}

template <Table T, int N>
void install_row(FixedPredictionRoutine (&row)[16]) {
    row[5] = legacy_qpel<T, N, 1, 1>;
    row[7] = legacy_qpel<T, N, 3, 1>;
    row[9] = legacy_qpel<T, N, 1, 2>;
    row[11] = legacy_qpel<T, N, 3, 2>;
    row[13] = legacy_qpel<T, N, 1, 3>;
    row[15] = legacy_qpel<T, N, 3, 3>;
}

}  // namespace

void dsp_kit_install_legacy_qpel(DspKit *kit) {
    install_row<Table::Store, 16>(kit->quarter_pel_store[0]);
    install_row<Table::Store, 8>(kit->quarter_pel_store[1]);
    install_row<Table::Blend, 16>(kit->quarter_pel_blend[0]);
    install_row<Table::Blend, 8>(kit->quarter_pel_blend[1]);
    install_row<Table::StoreTruncating, 16>(kit->quarter_pel_store_truncating[0]);
    install_row<Table::StoreTruncating, 8>(kit->quarter_pel_store_truncating[1]);
}
