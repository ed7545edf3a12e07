// Coding of one macroblock in the mode its caller set: per-macroblock
// quantiser, source fetch (edge-emulated at the picture's right and bottom
// edge), prediction, frame or field lines, transform and quantisation,
// dropping what is not worth coding, then the format's macroblock writer.
#include <cstring>

#include "codec/codec_id.h"
#include "codec/dsp_choices.h"
#include "codec/media_enums.h"
#include "codecs/blockvideo/block_video_encoder.h"
#include "codecs/blockvideo/h263_encoder.h"
#include "codecs/blockvideo/mpeg12_encoder.h"
#include "codecs/blockvideo/mpeg4_encoder.h"
#include "codecs/blockvideo/mpeg_video_core.h"

namespace {

using MacroblockWriter = void (*)(MpegVideoState *s, int16_t blocks[6][64], int motion_x, int motion_y);

// Writer by codec identifier 0..22. MS-MPEG-4 and WMV2 get their writers
// with their own encoders; until then they code nothing. Motion JPEG writes
// through its hooks.
constexpr MacroblockWriter macroblock_writers[CodecIdentifier::FlashH263 + 1] = {
    nullptr,                        // None
    mpeg1_encoder_write_macroblock, // Mpeg1Video
    mpeg1_encoder_write_macroblock, // Mpeg2Video
    nullptr,                        // Mpeg2VideoAccelerated
    h261_encoder_write_macroblock,  // H261
    h263_encoder_write_macroblock,  // H263
    h263_encoder_write_macroblock,  // RealVideo1
    h263_encoder_write_macroblock,  // RealVideo2
    nullptr,                        // Mjpeg (jpeg_hooks)
    nullptr,                        // MjpegB
    nullptr,                        // LosslessJpeg
    nullptr,                        // Sp5x
    nullptr,                        // JpegLs
    mpeg4_encoder_write_macroblock, // Mpeg4Part2
    nullptr,                        // RawVideo
    nullptr,                        // MsMpeg4V1: msmpeg4_encoder_write_macroblock
    nullptr,                        // MsMpeg4V2: msmpeg4_encoder_write_macroblock
    nullptr,                        // MsMpeg4V3: msmpeg4_encoder_write_macroblock
    nullptr,                        // Wmv1: msmpeg4_encoder_write_macroblock
    nullptr,                        // Wmv2: wmv2_encoder_write_macroblock
    h263_encoder_write_macroblock,  // H263Plus
    nullptr,                        // IntelH263
    h263_encoder_write_macroblock,  // FlashH263
};

// Bias against field lines: they must win clearly before the transform takes them.
constexpr int FIELD_LINE_BIAS = 400;

// Frame or field lines by the interlace compare: [4] scores the samples of
// one area (intra), [0] a prediction against the source. A kit whose
// compare was never chosen uses the vertical absolute differences.
CompareRoutine interlace_compare(MpegVideoState *s, int which) {
    CompareRoutine r = s->dsp_kit.chosen_interlace_compare[which];
    return r ? r : s->dsp_kit.compare_vertical_abs[which];
}

// Where the blocks of a macroblock lie in its planes: luma blocks 0..3 at
// offsets from the luma origin, chroma blocks from their plane's origin.
struct BlockGeometry {
    ptrdiff_t luma_stride, chroma_stride;
    ptrdiff_t dct_offset, chroma_dct_offset;
    ptrdiff_t offset(int i) const {
        switch (i) {
            case 0: return 0;
            case 1: return 8;
            case 2: return dct_offset;
            case 3: return dct_offset + 8;
            case 4:
            case 5: return 0;
            default: return chroma_dct_offset;  // 6, 7: the lower chroma blocks of 4:2:2
        }
    }
    ptrdiff_t stride(int i) const { return i < 4 ? luma_stride : chroma_stride; }
};

// Field lines: every second line per block, the lower blocks starting one line down.
void use_field_lines(BlockGeometry &g, bool chroma_422, ptrdiff_t luma_pitch, ptrdiff_t chroma_pitch) {
    g.dct_offset = luma_pitch;
    g.luma_stride = 2 * luma_pitch;
    if (chroma_422) {
        g.chroma_stride = 2 * chroma_pitch;
        g.chroma_dct_offset = chroma_pitch;
    }
}

}  // namespace

void block_video_encoder_set_macroblock_quantiser(MpegVideoState *s) {
    const int last = s->quantiser;
    const bool qp_rd = (s->flags & CodecFlag::QpRateDistortion) != 0;
    if (s->per_macroblock_quantiser) {
        const int xy = s->macroblock_x + s->macroblock_y * s->macroblock_pitch;
        const uint32_t lambda = s->macroblock_lambdas ? uint32_t(s->macroblock_lambdas[xy]) : uint32_t(s->rd_lambda);
        int q = int((uint64_t(lambda) * 139 + 8192) >> 14);
        const CodecSession *session = s->session;
        if (session) {
            if (q < session->min_quantiser)
                q = session->min_quantiser;
            else if (q > session->max_quantiser)
                q = session->max_quantiser;
        }
        s->rd_lambda = int32_t(lambda);
        const uint64_t squared = (uint64_t(lambda) * lambda + 64) >> 7;
        s->rd_lambda_squared = squared > INT32_MAX ? INT32_MAX : int32_t(squared);
        s->quantiser = q;
        if (!qp_rd) {
            const CodecPicture *p = s->this_picture_ref ? s->this_picture_ref : &s->this_picture;
            const int target = p->quantiser_table ? p->quantiser_table[xy] : q;
            int change = target - last;
            if (s->output_format == MpegVideoFormat::H263) {
                change = change < -2 ? -2 : change > 2 ? 2 : change;
                if (s->codec_id == CodecIdentifier::Mpeg4Part2 && !s->macroblock_is_intra) {
                    // MPEG-4 codes no quantiser change in direct macroblocks,
                    // only even ones in B-pictures, none with four vectors.
                    if (s->picture_type == PictureType::Bidirectional &&
                        ((change & 1) || (s->vector_directions & VectorDirection::Direct)))
                        change = 0;
                    if (s->vector_layout == VectorLayout::FourBlocks) change = 0;
                }
            }
            s->quantiser_change = change;
        }
        mpeg_video_set_qscale(s, last + s->quantiser_change);
    } else if (qp_rd) {
        mpeg_video_set_qscale(s, s->quantiser + s->quantiser_change);
    }
}

void block_video_encoder_code_macroblock(MpegVideoState *s, int motion_x, int motion_y) {
    DspKit &kit = s->dsp_kit;
    const int mb_x = s->macroblock_x, mb_y = s->macroblock_y;
    const bool chroma_422 = s->chroma_format == 2;
    const int n = chroma_422 ? 8 : 6;
    const int chroma_rows = chroma_422 ? 16 : 8;
    const bool gray = (s->flags & CodecFlag::Gray) != 0;
    const bool intra = s->macroblock_is_intra != 0;
    const ptrdiff_t luma_pitch = s->luma_pitch, chroma_pitch = s->chroma_pitch;

    block_video_encoder_set_macroblock_quantiser(s);
    const int q = s->quantiser;
    // Predicted, written and stored alike: by global motion where an S-VOP's
    // vector is its translation.
    s->global_motion_macroblock = s->codec_id == CodecIdentifier::Mpeg4Part2 && mpeg4_encoder_global_macroblock(s);

    // Source, from an edge-emulated copy where the macroblock passes the picture's edge.
    const Picture &input = s->input_picture.picture;
    const uint8_t *src[3];
    src[0] = input.planes[0] + 16 * mb_y * luma_pitch + 16 * mb_x;
    src[1] = input.planes[1] + chroma_rows * mb_y * chroma_pitch + 8 * mb_x;
    src[2] = input.planes[2] + chroma_rows * mb_y * chroma_pitch + 8 * mb_x;
    if (16 * mb_x + 16 > s->width || 16 * mb_y + 16 > s->height) {
        // The copy lies below the 18 rows where the prediction emulates
        // reference blocks: luma 17 (and a field row) at the luma pitch,
        // chroma up to 34 rows at the chroma pitch, whose rows land across
        // the luma rows' columns where the pitch is narrow.
        uint8_t *buffer = s->edge_emulation_buffer + 18 * luma_pitch;
        uint8_t *chroma_buffer = buffer + 16 * luma_pitch;
        // Chroma of an odd size keeps its last, half-covered column and row.
        const int chroma_width = (s->width + 1) >> 1;
        const int chroma_height = chroma_422 ? s->height : (s->height + 1) >> 1;
        edge_emulate_block(buffer, src[0], int(luma_pitch), 16, 16, 16 * mb_x, 16 * mb_y, s->width, s->height);
        edge_emulate_block(chroma_buffer, src[1], int(chroma_pitch), 8, chroma_rows, 8 * mb_x, chroma_rows * mb_y,
                           chroma_width, chroma_height);
        edge_emulate_block(chroma_buffer + 8, src[2], int(chroma_pitch), 8, chroma_rows, 8 * mb_x, chroma_rows * mb_y,
                           chroma_width, chroma_height);
        src[0] = buffer;
        src[1] = chroma_buffer;
        src[2] = chroma_buffer + 8;
    }

    BlockGeometry g{luma_pitch, chroma_pitch, 8 * luma_pitch, 8 * chroma_pitch};
    int skip[8];
    for (int i = 0; i < n; i++) skip[i] = s->skip_residual || (!intra && ((s->empty_blocks >> i) & 1));
    int16_t(*blocks)[64] = reinterpret_cast<int16_t(*)[64]>(s->blocks);
    const bool field_dct_allowed = (s->flags & CodecFlag::InterlacedDct) != 0;
    s->interlaced_dct = 0;

    if (intra) {
        if (field_dct_allowed) {
            CompareRoutine score = interlace_compare(s, 4);
            const int progressive =
                score(s, src[0], nullptr, int(luma_pitch), 8) + score(s, src[0] + 8 * luma_pitch, nullptr, int(luma_pitch), 8) -
                FIELD_LINE_BIAS;
            if (progressive > 0) {
                const int interlaced = score(s, src[0], nullptr, int(2 * luma_pitch), 8) +
                                       score(s, src[0] + luma_pitch, nullptr, int(2 * luma_pitch), 8);
                if (interlaced < progressive) {
                    s->interlaced_dct = 1;
                    use_field_lines(g, chroma_422, luma_pitch, chroma_pitch);
                }
            }
        }
        const int loaded = gray ? 4 : n;
        for (int i = 0; i < loaded; i++)
            kit.load_block(blocks[i], src[i < 4 ? 0 : 1 + ((i - 4) & 1)] + g.offset(i), int(g.stride(i)));
    } else {
        const bool truncate = s->rounding_down && s->picture_type != PictureType::Bidirectional;
        RowPredictionRoutine(*half)[4] = truncate ? kit.half_pel_store_truncating : kit.half_pel_store;
        // The same quarter-sample routines the reconstruction predicts with.
        FixedPredictionRoutine(*quarter)[16] =
            s->qpel_store_routines ? s->qpel_store_routines
                                   : (truncate ? kit.quarter_pel_store_truncating : kit.quarter_pel_store);
        FixedPredictionRoutine(*quarter_blend)[16] =
            s->qpel_blend_routines ? s->qpel_blend_routines : kit.quarter_pel_blend;
        uint8_t **dest = s->output_planes;
        if (s->vector_directions & VectorDirection::Forward) {
            block_video_encoder_motion_compensate(s, dest[0], dest[1], dest[2], 0, s->previous_picture.picture.planes,
                                                  half, quarter);
            half = kit.half_pel_blend;
            quarter = quarter_blend;
        }
        if (s->vector_directions & VectorDirection::Backward)
            block_video_encoder_motion_compensate(s, dest[0], dest[1], dest[2], 1, s->next_picture.picture.planes,
                                                  half, quarter);

        const uint8_t *pred[3] = {dest[0], dest[1], dest[2]};
        if (field_dct_allowed) {
            CompareRoutine score = interlace_compare(s, 0);
            int progressive = score(s, pred[0], src[0], int(luma_pitch), 8) +
                              score(s, pred[0] + 8 * luma_pitch, src[0] + 8 * luma_pitch, int(luma_pitch), 8) -
                              FIELD_LINE_BIAS;
            if (s->session && (s->session->interlace_compare & 0xff) == CompareKind::VerticalSquared)
                progressive -= FIELD_LINE_BIAS;
            if (progressive > 0) {
                const int interlaced = score(s, pred[0], src[0], int(2 * luma_pitch), 8) +
                                       score(s, pred[0] + luma_pitch, src[0] + luma_pitch, int(2 * luma_pitch), 8);
                if (interlaced < progressive) {
                    s->interlaced_dct = 1;
                    use_field_lines(g, chroma_422, luma_pitch, chroma_pitch);
                }
            }
        }
        const int formed = gray ? 4 : n;
        for (int i = 0; i < formed; i++) {
            const int plane = i < 4 ? 0 : 1 + ((i - 4) & 1);
            kit.subtract_blocks(blocks[i], src[plane] + g.offset(i), pred[plane] + g.offset(i), int(g.stride(i)));
        }
        for (int i = formed; i < n; i++) skip[i] = 1;

        // Blocks whose residual is small beside the quantiser step are not coded.
        const uint16_t *variances = s->this_picture.compensated_variances;
        const int xy = mb_x + mb_y * s->macroblock_pitch;
        if (variances && variances[xy] < 2 * q * q) {
            for (int i = 0; i < formed; i++) {
                const int plane = i < 4 ? 0 : 1 + ((i - 4) & 1);
                if (kit.compare_abs_diff[1](nullptr, src[plane] + g.offset(i), pred[plane] + g.offset(i),
                                            int(g.stride(i)), 8) < 20 * q)
                    skip[i] = 1;
            }
        }
    }
    if (intra && gray)
        for (int i = 4; i < n; i++) skip[i] = 1;

    // Noise shaping weighs the error by the source's local activity and
    // refines the levels against the unquantised blocks.
    const bool shaping = s->session && s->session->noise_shaping != 0;
    int16_t weights[8][64];
    int16_t unquantised[8][64];
    if (shaping) {
        for (int i = 0; i < n; i++) {
            if (skip[i]) continue;
            const int plane = i < 4 ? 0 : 1 + ((i - 4) & 1);
            block_video_encoder_block_weights(weights[i], src[plane] + g.offset(i), int(g.stride(i)));
        }
        std::memcpy(unquantised, blocks, sizeof(int16_t) * 64 * size_t(n));
    }

    auto *const quantise = s->quantise ? s->quantise : block_video_encoder_quantise_block;
    for (int i = 0; i < n; i++) {
        if (skip[i]) {
            s->last_coded_position[i] = -1;
            continue;
        }
        int overflow = 0;
        s->last_coded_position[i] = quantise(s, blocks[i], i, q, &overflow);
        if (overflow) block_video_encoder_clip_coefficients(s, blocks[i], s->last_coded_position[i]);
    }
    if (shaping)
        for (int i = 0; i < n; i++)
            if (!skip[i])
                s->last_coded_position[i] =
                    block_video_encoder_shape_noise(s, blocks[i], weights[i], unquantised[i], i, q);

    if (!intra) {
        if (s->luma_elimination_threshold)
            for (int i = 0; i < 4; i++) block_video_encoder_drop_lone_coefficients(s, i, s->luma_elimination_threshold);
        if (s->chroma_elimination_threshold)
            for (int i = 4; i < n; i++)
                block_video_encoder_drop_lone_coefficients(s, i, s->chroma_elimination_threshold);
    }

    if (s->flags & CodecFlag::CbpRateDistortion)
        for (int i = 0; i < n; i++)
            if (s->last_coded_position[i] == -1) s->block_rd_scores[i] = 8388607;

    if (intra && gray) {
        // A flat mid-grey block: the DC level alone (the rest never loaded).
        const int scale = s->chroma_dc_scale > 0 ? s->chroma_dc_scale : 8;
        for (int i = 4; i < n; i++) {
            std::memset(blocks[i], 0, sizeof blocks[i]);
            s->last_coded_position[i] = 0;
            blocks[i][0] = int16_t((1024 + scale / 2) / scale);
        }
    }

    if (s->alternate_scan && quantise != block_video_encoder_quantise_block) {
        const uint8_t *order = s->intra_scan.permutated;
        for (int i = 0; i < n; i++) {
            if (s->last_coded_position[i] < 1) continue;
            int last = 0;
            for (int j = 63; j >= 1; j--)
                if (blocks[i][order[j]]) {
                    last = j;
                    break;
                }
            s->last_coded_position[i] = last;
        }
    }

    const uint32_t id = uint32_t(s->codec_id);
    if (s->output_format == MpegVideoFormat::Mjpeg)
        s->jpeg_hooks->write_macroblock(s, blocks);
    else if (id < sizeof macroblock_writers / sizeof macroblock_writers[0] && macroblock_writers[id])
        macroblock_writers[id](s, blocks, motion_x, motion_y);
}
