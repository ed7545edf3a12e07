// MPEG-4 Part 2 quarter-sample prediction of 16x16 and 8x8 luma blocks: the
// eight-tap half-sample filter inside the block's own (n+1) x (n+1) window,
// mirrored at its edges, horizontally first; quarter samples are averages of
// neighbours. The vertical stage treats the horizontal result as if it were
// the full-sample plane, and every stage rounds and clamps to 8 bits.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "dsp/dsp_kit.h"
#include "dsp/motion.h"

using dsp_motion::Lean;
using dsp_motion::put_rows;
using dsp_motion::qpel_lowpass_h;
using dsp_motion::qpel_lowpass_v;
using dsp_motion::Table;

void dsp_qpel_lowpass_horizontal16(uint8_t *dst, const uint8_t *src, int dst_pitch, int src_pitch, int rows) {
    qpel_lowpass_h<16, false>(dst, src, dst_pitch, src_pitch, rows);
}
void dsp_qpel_lowpass_horizontal8(uint8_t *dst, const uint8_t *src, int dst_pitch, int src_pitch, int rows) {
    qpel_lowpass_h<8, false>(dst, src, dst_pitch, src_pitch, rows);
}
void dsp_qpel_lowpass_vertical16(uint8_t *dst, const uint8_t *src, int dst_pitch, int src_pitch) {
    qpel_lowpass_v<16, false, false>(dst, src, dst_pitch, src_pitch);
}
void dsp_qpel_lowpass_vertical8(uint8_t *dst, const uint8_t *src, int dst_pitch, int src_pitch) {
    qpel_lowpass_v<8, false, false>(dst, src, dst_pitch, src_pitch);
}
void dsp_qpel_lowpass_horizontal16_truncating(uint8_t *dst, const uint8_t *src, int dst_pitch, int src_pitch,
                                              int rows) {
    qpel_lowpass_h<16, true>(dst, src, dst_pitch, src_pitch, rows);
}
void dsp_qpel_lowpass_horizontal8_truncating(uint8_t *dst, const uint8_t *src, int dst_pitch, int src_pitch, int rows) {
    qpel_lowpass_h<8, true>(dst, src, dst_pitch, src_pitch, rows);
}
void dsp_qpel_lowpass_vertical16_truncating(uint8_t *dst, const uint8_t *src, int dst_pitch, int src_pitch) {
    qpel_lowpass_v<16, true, false>(dst, src, dst_pitch, src_pitch);
}
void dsp_qpel_lowpass_vertical8_truncating(uint8_t *dst, const uint8_t *src, int dst_pitch, int src_pitch) {
    qpel_lowpass_v<8, true, false>(dst, src, dst_pitch, src_pitch);
}
void dsp_qpel_lowpass_vertical16_blend(uint8_t *dst, const uint8_t *src, int dst_pitch, int src_pitch) {
    qpel_lowpass_v<16, false, true>(dst, src, dst_pitch, src_pitch);
}
void dsp_qpel_lowpass_vertical8_blend(uint8_t *dst, const uint8_t *src, int dst_pitch, int src_pitch) {
    qpel_lowpass_v<8, false, true>(dst, src, dst_pitch, src_pitch);
}

namespace {

// One member: table T, width N, position (X, Y) in quarter samples. The
// quarter-sample averages run inside the filter passes (Lean), so a member
// is at most two passes: horizontal into scratch, vertical into dst.
template <Table T, int N, int X, int Y>
void qpel(uint8_t *dst, const uint8_t *src, int stride) {
    constexpr bool down = T == Table::StoreTruncating;
    constexpr bool blend = T == Table::Blend;
    constexpr Lean across = X == 1 ? Lean::Before : (X == 3 ? Lean::After : Lean::None);
    constexpr Lean down_lean = Y == 1 ? Lean::Before : (Y == 3 ? Lean::After : Lean::None);

    if constexpr (X == 0 && Y == 0) {
        put_rows<N, blend>(dst, src, stride, stride, N);
    } else if constexpr (Y == 0) {
        qpel_lowpass_h<N, down, across, blend>(dst, src, stride, stride, N);
    } else if constexpr (X == 0) {
        qpel_lowpass_v<N, down, blend, down_lean>(dst, src, stride, stride);
    } else {
        // Horizontal stage over all n + 1 rows of the window, then vertical.
        uint8_t q[(N + 1) * N];
        qpel_lowpass_h<N, down, across>(q, src, N, stride, N + 1);
        qpel_lowpass_v<N, down, blend, down_lean>(dst, q, stride, N);
    }
}

template <Table T, int N, int... E>
void fill_row(FixedPredictionRoutine (&row)[16], std::integer_sequence<int, E...>) {
    ((row[E] = qpel<T, N, E & 3, (E >> 2)>), ...);
}

}  // namespace

void dsp_kit_init_mpeg4_qpel(DspKit *kit) {
    constexpr auto positions = std::make_integer_sequence<int, 16>{};
    fill_row<Table::Store, 16>(kit->quarter_pel_store[0], positions);
    fill_row<Table::StoreTruncating, 16>(kit->quarter_pel_store_truncating[0], positions);
    fill_row<Table::Blend, 16>(kit->quarter_pel_blend[0], positions);
    fill_row<Table::Store, 8>(kit->quarter_pel_store[1], positions);
    fill_row<Table::StoreTruncating, 8>(kit->quarter_pel_store_truncating[1], positions);
    fill_row<Table::Blend, 8>(kit->quarter_pel_blend[1], positions);
}
