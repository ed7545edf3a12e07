// MPEG-1/2 decoding's macroblock reconstruction (see mpeg12_reconstruct.h).
// The conditions in mpeg12_begin_reconstruction are those under which the
// generic reconstruction reduces to what is written here: no reduced size,
// no gray-only output, blocks dequantised as read, half-sample vectors.
#include "codecs/blockvideo/mpeg12_reconstruct.h"

#include <cstdint>

#include "codec/media_enums.h"
#include "codec/picture_pool.h"

void mpeg12_begin_reconstruction(const MpegVideoState *s, Mpeg12Reconstruction *r) {
    *r = Mpeg12Reconstruction{};
    const int lowres = s->session ? s->session->lowres_factor : 0;
    const int chroma = s->chroma_format;
    r->fast = !s->encoding && lowres == 0 && !(s->flags & CodecFlag::Gray) && (chroma == 1 || chroma == 2) &&
              s->output_format == MpegVideoFormat::Mpeg1 && s->dequantise_intra == mpeg_video_dequantise_passthrough &&
              s->dequantise_inter == mpeg_video_dequantise_passthrough && !s->prediction_formed &&
              !s->quarter_sample_vectors && !s->global_motion_macroblock && !s->overlapped_compensation &&
              !s->qpel_store_routines && !s->qpel_blend_routines && s->this_picture.picture.planes[0] &&
              s->output_planes[0];
    if (!r->fast) return;
    const DspKit &kit = s->dsp_kit;
    r->chroma_422 = chroma == 2;
    r->luma_pitch = s->this_picture.picture.line_sizes[0];
    r->chroma_pitch = s->this_picture.picture.line_sizes[1];
    r->chroma_width = 16 >> s->chroma_horizontal_shift;
    r->max_x = 2 * (s->edge_x - 16);
    r->max_y = 2 * (s->edge_y - 16);
    r->chroma_min = (s->flags & CodecFlag::EmulatedEdges) ? 0 : -(PICTURE_POOL_BORDER >> 1);
    r->chroma_max_x = 8 * s->macroblock_columns - r->chroma_min - 8;
    r->chroma_max_y = 8 * s->macroblock_rows - r->chroma_min - 8;
    // A luma position held to [0, max] puts the chroma block's corner (of
    // the truncated half vector) at 0 or more, and the corner with its
    // interpolation column or row at (edge - 15) / 2 at most: where that is
    // inside the reference's memory, whole macroblocks need no chroma test.
    const bool chroma_inside = r->chroma_min <= 0 && (s->edge_x - 15) / 2 <= r->chroma_max_x &&
                               (s->edge_y - 15) / 2 <= r->chroma_max_y;
    r->whole_frame = s->picture_structure == 3 && chroma == 1 && s->chroma_horizontal_shift == 1 &&
                     s->chroma_vertical_shift == 1 && r->chroma_pitch == s->chroma_pitch && r->chroma_pitch > 0 &&
                     r->max_x >= 0 && r->max_y >= 0 && chroma_inside;
    // The references stay through the picture.
    uint8_t *const *forward = s->previous_picture.picture.planes, *const *backward = s->next_picture.picture.planes;
    r->forward = forward[0] ? forward : nullptr;
    r->backward = backward[0] ? backward : nullptr;
    r->forward_whole = r->whole_frame && forward[0] && forward[1] && forward[2];
    r->backward_whole = r->whole_frame && backward[0] && backward[1] && backward[2];
    uint8_t *const *planes = s->this_picture.picture.planes;
    for (int k = 0; k < 3; k++) {
        const auto at = [&](uint8_t *const *ref) { return ref[k] ? uintptr_t(ref[k]) - uintptr_t(planes[k]) : 0; };
        r->to_reference[0][k] = at(forward);
        r->to_reference[1][k] = at(backward);
    }
    r->dc_only_exact = s->dc_only_exact;
    r->last_coefficient = kit.coefficient_permutation[63];
    r->dc_only_table = s->dc_only_table;
    // The transform leaves the block cleared for the next macroblock: the
    // AVX2 forms store zeros from registers instead of the output.
    r->idct_store = kit.inverse_dct_store_clear;
    r->idct_add = kit.inverse_dct_add_clear;
    const bool truncate = s->rounding_down && s->picture_type != PictureType::Bidirectional;
    DspKit &k = const_cast<DspKit &>(kit);
    r->store = truncate ? k.half_pel_store_truncating : k.half_pel_store;
    r->blend = k.half_pel_blend;
    r->quarter_store = truncate ? k.quarter_pel_store_truncating : k.quarter_pel_store;
    r->quarter_blend = k.quarter_pel_blend;
}
