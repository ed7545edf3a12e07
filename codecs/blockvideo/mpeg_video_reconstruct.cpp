// Macroblock reconstruction: intra blocks dequantised and transformed into
// place; inter macroblocks predicted through the motion compensation, then
// each coded block's residual added.
#include <cstdint>
#include <cstring>

#include "codec/media_enums.h"
#include "codecs/blockvideo/mpeg_video_core.h"
#include "codecs/blockvideo/mpeg_video_block_writes.h"
#include "codecs/blockvideo/mpeg_video_dc_only.h"

namespace {

// Clamps the factor to 0..3, so the 8 >> lr block size taken from it is 8, 4, 2 or 1 samples and
// never reaches zero. A state with no session counts as full size.
inline int lowres_of(const MpegVideoState *s) {
    const int f = s->session ? s->session->lowres_factor : 0;
    return f < 0 ? 0 : f > 3 ? 3 : f;
}

// Builds the inter prediction in the output planes. The first direction that runs overwrites them
// and a second one blends into that result, so forward must come before backward. If the forward
// reference has no luma plane, backward takes over the storing role; if neither has one, the
// planes keep what they held.
void predict(MpegVideoState *s) {
    DspKit &kit = s->dsp_kit;
    const bool bidirectional = s->picture_type == PictureType::Bidirectional;
    const bool truncate = s->rounding_down && !bidirectional;
    RowPredictionRoutine(*half_store)[4] = truncate ? kit.half_pel_store_truncating : kit.half_pel_store;
    // Routines installed in the state win over the rounding choice: with them set, truncate
    // affects the half-sample table only.
    FixedPredictionRoutine(*quarter_store)[16] =
        s->qpel_store_routines ? s->qpel_store_routines
                               : (truncate ? kit.quarter_pel_store_truncating : kit.quarter_pel_store);
    FixedPredictionRoutine(*quarter_blend)[16] = s->qpel_blend_routines ? s->qpel_blend_routines : kit.quarter_pel_blend;
    // The mask drops the Direct bit. A value of 6 becomes 2 (forward only), while 4 alone becomes
    // 0 and falls back to forward, so at least one direction is requested.
    int directions = s->vector_directions & (VectorDirection::Forward | VectorDirection::Backward);
    if (!directions) directions = VectorDirection::Forward;
    uint8_t **dest = s->output_planes;
    bool first = true;
    if ((directions & VectorDirection::Forward) && s->previous_picture.picture.planes[0]) {
        block_video_encoder_motion_compensate(s, dest[0], dest[1], dest[2], 0, s->previous_picture.picture.planes,
                                              half_store, quarter_store);
        first = false;
    }
    if ((directions & VectorDirection::Backward) && s->next_picture.picture.planes[0]) {
        block_video_encoder_motion_compensate(s, dest[0], dest[1], dest[2], 1, s->next_picture.picture.planes,
                                              first ? half_store : kit.half_pel_blend,
                                              first ? quarter_store : quarter_blend);
    }
}

}  // namespace

// Puts the DC and AC prediction entries of the current macroblock back to their neutral values, so
// that a later intra neighbour does not predict from stale intra data. It relies on
// block_positions being set for this macroblock.
void mpeg_video_clear_intra_entries(MpegVideoState *s) {
    if (!s->dc_values) return;
    const int16_t reset = static_cast<int16_t>(mpeg_video_dc_reset_value(s));
    for (int i = 0; i < 6; i++) {
        const int pos = s->block_positions[i];
        s->dc_values[pos] = reset;
        // Each entry is an array of 16 int16_t, not a pointer, so sizeof gives 32 bytes: the
        // block's row and column together.
        std::memset(s->ac_values[pos], 0, sizeof s->ac_values[pos]);
    }
    s->intra_macroblock_map[s->macroblock_x + s->macroblock_y * s->macroblock_pitch] = 0;
}

// Expects output_planes to point at this macroblock's top-left samples and blocks to hold 64
// coefficients per block. Each block it transforms is zeroed afterwards, ready for the next
// macroblock's levels. Side tables are updated first, so skipped macroblocks are recorded too.
void mpeg_video_reconstruct_macroblock(MpegVideoState *s, int16_t *blocks) {
    const int mb_x = s->macroblock_x, mb_y = s->macroblock_y;
    if (mb_x < 0 || mb_y < 0 || mb_x >= s->macroblock_columns || mb_y >= s->macroblock_rows || !s->output_planes[0] ||
        !s->this_picture.picture.planes[0])
        return;
    const int mb_xy = mb_x + mb_y * s->macroblock_pitch;
    const bool intra = s->macroblock_is_intra != 0;
    if (s->this_picture.quantiser_table) s->this_picture.quantiser_table[mb_xy] = static_cast<int8_t>(s->quantiser);
    // Must read the map before it is overwritten below. Only a position last marked intra needs
    // the reset, which spares runs of inter macroblocks the work.
    if (!intra && s->intra_macroblock_map[mb_xy]) mpeg_video_clear_intra_entries(s);
    // MPEG-1/2 intra DC prediction restarts after every non-intra macroblock.
    if (!intra && s->output_format == MpegVideoFormat::Mpeg1)
        s->dc_predictor[0] = s->dc_predictor[1] = s->dc_predictor[2] = mpeg_video_dc_reset_value(s);
    s->intra_macroblock_map[mb_xy] = intra;

    const int lr = lowres_of(s);
    const int bs = 8 >> lr;
    // The picture's own pitches: in a field picture every other line.
    const int luma_pitch = s->this_picture.picture.line_sizes[0], chroma_pitch = s->this_picture.picture.line_sizes[1];
    // Field DCT: each luma block holds the lines of one field.
    const int dct_pitch = s->interlaced_dct ? 2 * luma_pitch : luma_pitch;
    const int dct_offset = s->interlaced_dct ? luma_pitch : bs * luma_pitch;
    // 4:2:2 (MPEG-2, Motion JPEG): two chroma blocks a plane, one above the
    // other, in the order Cb, Cr, lower Cb, lower Cr; field DCT splits them too.
    const bool chroma_422 = s->chroma_format == 2 && (s->output_format == MpegVideoFormat::Mpeg1 ||
                                                      s->output_format == MpegVideoFormat::Mjpeg);
    const int chroma_dct_pitch = chroma_422 && s->interlaced_dct ? 2 * chroma_pitch : chroma_pitch;
    const int chroma_dct_offset = s->interlaced_dct ? chroma_pitch : bs * chroma_pitch;
    // The count also guards the arrays below: entries 6 and 7 are reached only for 4:2:2, and with
    // Gray the loops stop before chroma.
    const int block_count = (s->flags & CodecFlag::Gray) ? 4 : chroma_422 ? 8 : 6;
    uint8_t *const dest_y = s->output_planes[0];
    uint8_t *dests[8] = {dest_y,
                         dest_y + bs,
                         dest_y + dct_offset,
                         dest_y + dct_offset + bs,
                         s->output_planes[1],
                         s->output_planes[2],
                         s->output_planes[1] + chroma_dct_offset,
                         s->output_planes[2] + chroma_dct_offset};
    int pitches[8] = {dct_pitch,        dct_pitch,        dct_pitch,        dct_pitch,
                      chroma_dct_pitch, chroma_dct_pitch, chroma_dct_pitch, chroma_dct_pitch};
    DspKit &kit = s->dsp_kit;

    // MPEG-1/2 dequantise as they read: no call per block for nothing.
    const auto dequantise = intra ? s->dequantise_intra : s->dequantise_inter;
    const bool dequantised = dequantise == mpeg_video_dequantise_passthrough;
    if (intra) {
        // Empty blocks are not skipped here: no prediction lies beneath an intra macroblock, so
        // every block has to write its samples.
        for (int i = 0; i < block_count; i++) {
            int16_t *block = blocks + 64 * i;
            if (!dequantised) dequantise(s, block, i, i < 4 ? s->quantiser : s->chroma_quantiser);
            // A block left with only its DC (the mismatch control of the
            // matrix rules may have set the last coefficient) is flat.
            const int dc = block[0];
            // The test follows dequantisation because that step may change the last coefficient,
            // which sits at its permutated position. Here -1 means the shortcut does not apply and
            // the full transform runs.
            const int v = (s->dc_only_exact & 1) && s->last_coded_position[i] <= 0 && dc >= -2048 && dc < 2048 &&
                                  !block[kit.coefficient_permutation[63]]
                              ? mpeg_video_dc_only_sample(s->dc_only_table, dc)
                              : -1;
            if (v >= 0) {
                mpeg_video_store_flat(dests[i], pitches[i], v);
                // Only the DC can be nonzero on this path, so one store clears the whole block.
                block[0] = 0;
                continue;
            }
            kit.inverse_dct_store(dests[i], pitches[i], block);
            mpeg_video_clear_block(block);
        }
        return;
    }

    {
        // Cache hints for the rows the macroblocks ahead will write, a
        // quarter of them each time; the addresses need not lie in the planes.
        const auto ahead = [](const uint8_t *plane, int row, int pitch) {
            // Done in integers because forming a pointer outside its array is undefined. The
            // unsigned sum wraps, so a negative pitch works as well.
            return reinterpret_cast<const uint8_t *>(reinterpret_cast<uintptr_t>(plane) +
                                                     static_cast<uintptr_t>(intptr_t{row} * pitch + 64));
        };
        // Over four macroblocks k gives luma rows 0, 4, 8, 12 and chroma rows 0, 2, 4, 6, together
        // covering 16 luma and 8 chroma rows.
        const int k = mb_x & 3;
        kit.prefetch_rows(ahead(dest_y, 4 * k, luma_pitch), luma_pitch, 4);
        kit.prefetch_rows(ahead(s->output_planes[1], 2 * k, chroma_pitch), chroma_pitch, 2);
        kit.prefetch_rows(ahead(s->output_planes[2], 2 * k, chroma_pitch), chroma_pitch, 2);
    }
    // The residual loop adds to the samples already in the planes, so the prediction has to be
    // complete before it starts.
    if (!s->prediction_formed) predict(s);
    if (s->macroblock_skipped) return;
    for (int i = 0; i < block_count; i++) {
        // An empty block leaves the prediction as it is; its coefficients are not cleared here
        // either.
        if (s->last_coded_position[i] < 0) continue;
        int16_t *block = blocks + 64 * i;
        if (!dequantised) dequantise(s, block, i, i < 4 ? s->quantiser : s->chroma_quantiser);
        const int dc = block[0];
        int residual;
        // A residual may be negative, so no value can signal failure as in the intra case: the
        // routine returns success separately, and residual is read only after that.
        if ((s->dc_only_exact & 2) && s->last_coded_position[i] == 0 && dc >= -2048 && dc < 2048 &&
            !block[kit.coefficient_permutation[63]] && mpeg_video_dc_only_residual(s->dc_only_table, dc, &residual)) {
            mpeg_video_add_flat(dests[i], pitches[i], residual);
            block[0] = 0;
            continue;
        }
        kit.inverse_dct_add(dests[i], pitches[i], block);
        mpeg_video_clear_block(block);
    }
}
