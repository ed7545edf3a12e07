// MPEG-4 Part 2 vectors derived rather than coded: the direct mode of
// B-VOPs and the effective vector of GMC macroblocks.
#include <cstdint>

#include "codecs/blockvideo/h263_syntax.h"
#include "codecs/blockvideo/mpeg4_internal.h"

namespace {

inline int mb_index(const MpegVideoState *s) { return s->macroblock_x + s->macroblock_y * s->macroblock_pitch; }

}  // namespace

int mpeg4_global_motion_vector(const MpegVideoState *s, int component) {
    int a = s->global_motion_accuracy;
    int qs = s->quarter_sample_vectors ? 1 : 0;
    int64_t sum;
    auto rshift = [](int64_t v, int b) -> int64_t {
        int64_t half = (int64_t{1} << b) >> 1;
        return v > 0 ? (v + half) >> b : -((-v + half) >> b);
    };
    if (s->global_motion_points <= 1) {
        sum = rshift((int64_t)s->global_motion_offsets[0][component] * (1 << qs), a);
    } else {
        // Offsets and steps carry 16 fractional bits beyond the accuracy;
        // the average displacement over the macroblock's 256 samples.
        constexpr int shift = 16;
        int64_t dx = s->global_motion_deltas[component][0];
        int64_t dy = s->global_motion_deltas[component][1];
        if (component)
            dy -= int64_t{1} << (shift + a + 1);
        else
            dx -= int64_t{1} << (shift + a + 1);
        int64_t v0 = s->global_motion_offsets[0][component] + dx * s->macroblock_x * 16 + dy * s->macroblock_y * 16;
        sum = 0;
        for (int y = 0; y < 16; ++y) {
            int64_t v = v0 + dy * y;
            for (int x = 0; x < 16; ++x, v += dx) sum += v >> shift;
        }
        sum = rshift(sum, a + 8 - qs);
    }
    int len = 1 << ((s->forward_f_code > 0 ? s->forward_f_code : 1) + 4);
    if (sum < -len) sum = -len;
    if (sum >= len) sum = len - 1;
    return (int)sum;
}

void mpeg4_set_direct_vectors(MpegVideoState *s, int delta_x, int delta_y) {
    int mb_xy = mb_index(s);
    uint32_t colocated = s->next_picture.macroblock_types[mb_xy];
    bool intra = colocated & MacroblockType::AnyIntra;
    bool four = colocated & MacroblockType::Size8x8;
    int trb = s->backward_distance, trd = s->reference_distance;
    s->direct_vector_delta[0] = delta_x;
    s->direct_vector_delta[1] = delta_y;
    const int16_t(*field_vectors)[2] = s->next_picture.motion_vectors[1];
    if ((colocated & MacroblockType::Interlaced) && !intra && field_vectors) {
        // Field direct mode: each field scales the co-located field's vector
        // by the field distances, shifted by the parity of the fields used.
        const int16_t *select = field_vectors[s->block_positions[2]];
        for (int f = 0; f < 2; ++f) {
            const int16_t *mv = field_vectors[s->block_positions[f]];
            int field_select = select[f] & 1;
            int shift = s->top_field_first ? f - field_select : field_select - f;
            int trd = s->field_distances[0] + shift, trb = s->field_distances[1] + shift;
            s->field_select[0][f] = field_select;
            s->field_select[1][f] = f;
            for (int c = 0; c < 2; ++c) {
                int delta = c ? delta_y : delta_x;
                int scaled = trd ? trb * mv[c] / trd : 0;
                int scaled_back = trd ? (trb - trd) * mv[c] / trd : 0;
                s->vectors[0][f][c] = scaled + delta;
                s->vectors[1][f][c] = delta ? scaled + delta - mv[c] : scaled_back;
            }
        }
        s->vector_layout = VectorLayout::Field;
        s->vector_directions = VectorDirection::Forward | VectorDirection::Backward | VectorDirection::Direct;
        return;
    }
    for (int k = 0; k < 4; ++k) {
        int mv[2] = {0, 0};
        if (!intra) {
            const int16_t *c = s->next_picture.motion_vectors[0][s->block_positions[four ? k : 0]];
            mv[0] = c[0];
            mv[1] = c[1];
        }
        for (int c = 0; c < 2; ++c) {
            int delta = c ? delta_y : delta_x;
            // A zero distance (damaged times) scales nothing.
            int scaled = trd ? trb * mv[c] / trd : 0;
            int scaled_back = trd ? (trb - trd) * mv[c] / trd : 0;
            int forward = scaled + delta;
            int backward = delta ? forward - mv[c] : scaled_back;
            s->direct_scaled[0][k][c] = scaled;
            s->direct_scaled[1][k][c] = scaled_back;
            s->vectors[0][k][c] = forward;
            s->vectors[1][k][c] = backward;
        }
    }
    // Quarter-sample blocks are interpolated per 8x8 block (the filter
    // mirrors at block edges); producers with the block-size defect predict
    // a 16x16 co-located macroblock's direct vectors as one block.
    s->vector_layout = !four && (s->workaround_flags & EncoderDefect::DirectBlockSize) ? VectorLayout::Single
                                                                                     : VectorLayout::FourBlocks;
    s->vector_directions = VectorDirection::Forward | VectorDirection::Backward | VectorDirection::Direct;
}

