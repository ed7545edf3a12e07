// Range codes of the searched vectors and the vectors that leave them.

#include "codec/media_enums.h"
#include "codecs/blockvideo/block_video_encoder.h"

namespace {

inline bool fits(const MpegVideoState *s, int v, int f_code) {
    return v >= motion_estimation_range_low(s, f_code) && v <= motion_estimation_range_high(s, f_code);
}

// Bits a macroblock is taken to cost when its vector cannot be coded and it
// loses the candidate (intra coding or a worse mode instead).
constexpr int lost_candidate_bits = 96;

}  // namespace

int motion_estimation_best_fcode(MpegVideoState *s, int16_t (*vectors)[2], int candidate_type) {
    if (!s->mpeg4_prediction && s->output_format != MpegVideoFormat::Mpeg1) return 1;
    if (!vectors || !s->macroblock_kinds) return 1;
    // Every range code step adds one bit to each non-zero component. A
    // vector fits every range code from its least one on, so the macroblocks
    // are counted by that code (8: none) and the costs summed from the counts.
    int64_t vectors_from[9] = {}, components_from[9] = {};
    for (int y = 0; y < s->macroblock_rows; y++)
        for (int x = 0; x < s->macroblock_columns; x++) {
            const int xy = y * s->macroblock_pitch + x;
            if (!(s->macroblock_kinds[xy] & candidate_type)) continue;
            const int vx = vectors[xy][0], vy = vectors[xy][1];
            int least = 1;
            while (least <= 7 && !(fits(s, vx, least) && fits(s, vy, least))) least++;
            vectors_from[least]++;
            components_from[least] += (vx != 0) + (vy != 0);
        }
    int64_t cost[8] = {};
    for (int f = 1; f <= 7; f++)
        for (int least = 1; least <= 8; least++)
            cost[f] += least <= f ? (f - 1) * components_from[least] : lost_candidate_bits * vectors_from[least];
    int best = 1;
    for (int f = 2; f <= 7; f++)
        if (cost[f] < cost[best]) best = f;
    return best;
}

void motion_estimation_fix_long_p_vectors(MpegVideoState *s) {
    const int f_code = s->forward_f_code > 0 ? s->forward_f_code : 1;
    int16_t(*blocks)[2] = s->this_picture.motion_vectors[0];
    if (!s->macroblock_kinds || !blocks) return;
    for (int y = 0; y < s->macroblock_rows; y++)
        for (int x = 0; x < s->macroblock_columns; x++) {
            const int xy = y * s->macroblock_pitch + x;
            uint16_t &kinds = s->macroblock_kinds[xy];
            if (!(kinds & MacroblockCandidate::FourVectors)) continue;
            const int b8 = 2 * y * s->block8_pitch + 2 * x;
            bool ok = true;
            for (int k = 0; k < 4; k++) {
                const int i = b8 + (k & 1) + (k >> 1) * s->block8_pitch;
                ok &= fits(s, blocks[i][0], f_code) && fits(s, blocks[i][1], f_code);
            }
            if (ok) continue;
            kinds &= uint16_t(~MacroblockCandidate::FourVectors);
            if (!kinds) kinds = MacroblockCandidate::Intra;
        }
}

void motion_estimation_fix_long_vectors(MpegVideoState *s, uint8_t *field_selects, int field_select,
                                        int16_t (*vectors)[2], int f_code, int candidate_type, int truncate) {
    if (!s->macroblock_kinds || !vectors) return;
    if (f_code < 1) f_code = 1;
    if (f_code > 7) f_code = 7;
    const int lo = motion_estimation_range_low(s, f_code), hi = motion_estimation_range_high(s, f_code);
    for (int y = 0; y < s->macroblock_rows; y++)
        for (int x = 0; x < s->macroblock_columns; x++) {
            const int xy = y * s->macroblock_pitch + x;
            uint16_t &kinds = s->macroblock_kinds[xy];
            if (!(kinds & candidate_type)) continue;
            if (field_selects && field_selects[xy] != field_select) continue;
            int16_t *v = vectors[xy];
            if (fits(s, v[0], f_code) && fits(s, v[1], f_code)) continue;
            if (truncate) {
                v[0] = int16_t(v[0] < lo ? lo : (v[0] > hi ? hi : v[0]));
                v[1] = int16_t(v[1] < lo ? lo : (v[1] > hi ? hi : v[1]));
            } else {
                kinds &= uint16_t(~candidate_type);
                if (!kinds) kinds = MacroblockCandidate::Intra;
                v[0] = v[1] = 0;
            }
        }
}
