// Glimmer encoding: set-up, then per picture its type and quality, the
// block decisions, and for every plane the residual of the overlapped
// prediction, its wavelet subbands and the reconstruction kept as the next
// pictures' reference.
#include "codecs/glimmer/glimmer_encoder.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codecs/blockvideo/block_video_encoder.h"
#include "codecs/blockvideo/h263_encoder.h"
#include "codecs/blockvideo/rate_control.h"
#include "codecs/glimmer/glimmer_codecs.h"
#include "codecs/glimmer/glimmer_common.h"
#include "codecs/glimmer/glimmer_cycle_timer.h"
#include "codecs/glimmer/glimmer_header.h"
#include "codecs/glimmer/glimmer_motion.h"
#include "codecs/glimmer/glimmer_obmc.h"
#include "codecs/glimmer/glimmer_quantiser.h"
#include "codecs/glimmer/glimmer_reference.h"
#include "codecs/glimmer/glimmer_state.h"
#include "codecs/glimmer/glimmer_subband_coding.h"
#include "codecs/glimmer/glimmer_wavelet.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// Codes one picture per call into the caller's buffer. The source is copied into
// input_pictures[1], type and quality are chosen, and then header, block tree and the three planes
// are written through one range coder. Each plane passes through the shared transform_buffer:
// source minus prediction, wavelet, quantiser and coder, then back again with the prediction
// added, so that current_picture holds what a decoder will rebuild and later pictures can refer to
// it. code_planes can ask for a restart as a key picture, or rewrite the header itself when the
// rate control changes the quality. Failures of a picture go through refuse, which makes the next
// one a key picture.
const int32_t glimmer_encoder_layouts[] = {PixelLayout::Planar420, PixelLayout::Gray8, -1};

// Quality of the first picture under one-pass rate control (quantiser 2).
constexpr int FIRST_PICTURE_QUALITY = 236;

// Pictures are acquired as 4:2:0 whatever the source layout: a grey source's
// pictures carry flat chroma planes.
struct LayoutForPictures {
    CodecSession *s;
    int32_t saved;
    // Switches the session's layout for as long as the object lives. The destructor puts the
    // caller's value back on every way out, early error returns included.
    explicit LayoutForPictures(CodecSession *session) : s(session), saved(session->pixel_layout) {
        s->pixel_layout = PixelLayout::Planar420;
    }
    ~LayoutForPictures() { s->pixel_layout = saved; }
};

bool has_flag(const CodecSession *s, uint32_t flag) { return (s->flags & flag) != 0; }

int glimmer_encoder_close(CodecSession *s) {
    auto *g = static_cast<GlimmerState *>(s->private_state);
    // The pictures were acquired under the 4:2:0 layout, so they are released under it as well.
    LayoutForPictures layout(s);
    rate_control_close(&g->motion_state);
    // glimmer_common_end does not know about the source picture, so it is given back here, while
    // the session is still at hand.
    if (g->input_pictures[1].planes[0]) s->release_picture(s, &g->input_pictures[1]);
    glimmer_common_end(g);
    // The rate control points the session at its own log line once it has
    // one; only the empty text of set-up is the encoder's.
    if (s->pass_statistics_out == g->statistics_text) s->pass_statistics_out = nullptr;
    // Freed after the session's pointer to it has been cleared, so the session is not left with a
    // dangling pointer.
    memory_free_and_clear(reinterpret_cast<void **>(&g->statistics_text));
    return 0;
}

// A failure returns -1 and frees nothing; what was allocated by then is left to
// glimmer_encoder_close.
int glimmer_encoder_init(CodecSession *s) {
    auto *g = static_cast<GlimmerState *>(s->private_state);
    MpegVideoState *m = &g->motion_state;
    if (s->compliance_level > ComplianceLevel::Experimental) {
        log_message(s, LogLevel::Error,
                    "glimmer: the encoder is experimental; it opens only with -strict -2 (experimental)\n");
        return -1;
    }
    if (s->pixel_layout != PixelLayout::Planar420 && s->pixel_layout != PixelLayout::Gray8) {
        log_message(s, LogLevel::Error, "glimmer: pictures must be 4:2:0 or grey\n");
        return -1;
    }
    // A fixed quality of 0 selects lossless coding, which works on whole samples. The encode call
    // tests the wavelet again, because the quality can change from picture to picture.
    if (s->lossless_predictor == int(GlimmerWaveletKind::Lifting97) && has_flag(s, CodecFlag::FixedQuality) &&
        s->fixed_quality == 0) {
        log_message(s, LogLevel::Error, "glimmer: lossless coding needs the 5/3 wavelet (-pred 1)\n");
        return -1;
    }
    // Must be read before the guard on the next line replaces the session's layout with 4:2:0.
    g->source_is_gray = s->pixel_layout == PixelLayout::Gray8;
    LayoutForPictures layout(s);
    if (glimmer_common_init(s) < 0) return -1;
    g->block_columns = (s->width + 15) / 16;
    g->block_rows = (s->height + 15) / 16;
    // Each 16x16 block can split into 2x2, so a 352x288 picture has 22 * 18 * 4 = 1584 finest
    // blocks.
    const size_t finest_blocks = size_t(g->block_columns) * size_t(g->block_rows) * 4;
    g->blocks = static_cast<GlimmerBlock *>(memory_alloc_zeroed(finest_blocks * sizeof(GlimmerBlock)));
    if (!g->blocks) return -1;
    g->format_version = 0;

    // The motion search and the rate control are shared with the block video encoders and work on
    // an MpegVideoState, so the fields they need are filled in by hand from the session.
    m->session = s;
    m->flags = s->flags;
    m->flags2 = s->flags2;
    m->bit_rate = s->bit_rate;
    m->codec_id = CodecIdentifier::Glimmer;
    m->fixed_quality = has_flag(s, CodecFlag::FixedQuality) ? 1 : 0;
    m->width = s->width;
    m->height = s->height;
    m->macroblock_columns = (s->width + 15) >> 4;
    m->macroblock_rows = (s->height + 15) >> 4;
    // One more than the columns in use: a width of 352 gives 22 columns, a pitch of 23, and a
    // pitch of 45 for the 8x8 blocks.
    m->macroblock_pitch = m->macroblock_columns + 1;
    m->block8_pitch = 2 * m->macroblock_columns + 1;
    m->macroblock_count = m->macroblock_columns * m->macroblock_rows;
    m->output_format = MpegVideoFormat::H263;
    m->search_scratch = static_cast<uint8_t *>(memory_alloc_zeroed(size_t(s->width) * 64 + 4096));
    m->search_visited = static_cast<uint8_t *>(memory_alloc_zeroed(256));
    m->search_scores = static_cast<uint8_t *>(memory_alloc_zeroed(256));
    m->prediction_scratch = static_cast<uint8_t *>(memory_alloc_zeroed(12288));
    // Tested together; those that did succeed are freed by glimmer_common_end.
    if (!m->search_scratch || !m->search_visited || !m->search_scores || !m->prediction_scratch) return -1;
    h263_encoder_init(m);

    int limit = s->reference_frames;
    // Kept between 1 and GLIMMER_MAX_REFERENCES, the size of the per-reference arrays.
    g->reference_limit = limit < 1 ? 1 : limit > GLIMMER_MAX_REFERENCES ? GLIMMER_MAX_REFERENCES : limit;
    // Gives a first pass a valid, empty text to show until the rate control has a line of its own.
    // A text the session already has is left alone.
    if (has_flag(s, CodecFlag::Pass1) && !s->pass_statistics_out) {
        g->statistics_text = static_cast<char *>(memory_alloc_zeroed(256));
        if (!g->statistics_text) return -1;
        s->pass_statistics_out = g->statistics_text;
    }
    // A second pass opens the rate control even with fixed quality, since it works from the first
    // pass's log.
    if (!has_flag(s, CodecFlag::FixedQuality) || has_flag(s, CodecFlag::Pass2))
        if (rate_control_open(m) < 0) return -1;
    g->one_pass_rate_control = !has_flag(s, CodecFlag::FixedQuality) && !has_flag(s, CodecFlag::Pass2);
    // Uses transform_buffer as its work area and needs the subband layout, so it can run only
    // after glimmer_common_init.
    glimmer_compute_subband_weights(g);
    s->coded_picture = &g->current_picture;
    g->colour_space = 0;
    g->chroma_shift_x = g->chroma_shift_y = 1;
    if (dsp_kit_select_compare(&g->dsp, g->dsp.chosen_motion_compare, s->motion_compare) < 0 ||
        dsp_kit_select_compare(&g->dsp, g->dsp.chosen_compare_c, s->subsample_motion_compare) < 0)
        return -1;
    s->acquire_picture(s, &g->input_pictures[1]);
    if (!g->input_pictures[1].planes[0]) {
        log_message(s, LogLevel::Error, "glimmer: no memory for the source picture\n");
        return -1;
    }
    // Only the iterative search keeps results per reference: 4 bytes per finest block hold two
    // int16_t vector components, another 4 hold one uint32_t score.
    if (s->motion_search_method == MotionSearchMethod::Iter)
        for (int r = 0; r < g->reference_limit; r++) {
            g->reference_vectors[r] = static_cast<int16_t *>(memory_alloc_zeroed(finest_blocks * 4));
            g->reference_scores[r] = static_cast<uint32_t *>(memory_alloc_zeroed(finest_blocks * 4));
            if (!g->reference_vectors[r] || !g->reference_scores[r]) return -1;
        }
    return 0;
}

// The source (or, for grey pictures, its one plane and flat chroma) into the
// encoder's own picture, which the search and the residual read.
void copy_source(GlimmerState *g, const Picture *in) {
    // Copied row by row, as the caller's line size and the encoder's own may differ.
    Picture &dst = g->input_pictures[1];
    for (int p = 0; p < 3; p++) {
        const int W = glimmer_plane_width(g, p), H = glimmer_plane_height(g, p);
        for (int y = 0; y < H; y++) {
            // A grey source has no chroma planes to read, so both are filled with 128, the neutral
            // chroma value.
            uint8_t *row = dst.planes[p] + ptrdiff_t(y) * dst.line_sizes[p];
            if (p && g->source_is_gray)
                std::memset(row, 128, size_t(W));
            else
                std::memcpy(row, in->planes[p] + ptrdiff_t(y) * in->line_sizes[p], size_t(W));
        }
    }
}

void setup_motion_search(GlimmerState *g, CodecSession *s) {
    MpegVideoState *m = &g->motion_state;
    const Picture &cur = g->current_picture;
    m->session = s;
    // All three pictures are described with the current picture's line size, so they must have
    // been acquired with equal line sizes.
    auto set_first_plane = [&](CodecPicture &target, const Picture &from) {
        target.picture.planes[0] = from.planes[0];
        target.picture.line_sizes[0] = cur.line_sizes[0];
    };
    set_first_plane(m->this_picture, cur);
    // The search looks at reference 0 as the previous picture, so this is called only for pictures
    // that are not key pictures.
    set_first_plane(m->previous_picture, g->reference_pictures[0]);
    set_first_plane(m->input_picture, g->input_pictures[1]);
    for (int p = 1; p < 3; p++) {
        m->this_picture.picture.planes[p] = cur.planes[p];
        m->previous_picture.picture.planes[p] = g->reference_pictures[0].planes[p];
        m->input_picture.picture.planes[p] = g->input_pictures[1].planes[p];
        m->this_picture.picture.line_sizes[p] = m->previous_picture.picture.line_sizes[p] =
            m->input_picture.picture.line_sizes[p] = cur.line_sizes[p];
    }
    m->luma_pitch = cur.line_sizes[0];
    m->chroma_pitch = cur.line_sizes[1];
    m->previous_reference = &m->previous_picture;
    m->width = s->width;
    m->height = s->height;
    m->macroblock_columns = (s->width + 15) >> 4;
    m->macroblock_rows = (s->height + 15) >> 4;
    m->macroblock_pitch = m->macroblock_columns + 1;
    m->block8_pitch = 2 * m->macroblock_columns + 1;
    m->forward_f_code = 1;
    m->motion_estimation_method = s->motion_search_method;
    m->scene_change_sum = 0;
    m->flags = s->flags;
    m->quarter_sample_vectors = has_flag(s, CodecFlag::QuarterPel) ? 1 : 0;
    m->output_format = MpegVideoFormat::H263;
    m->unrestricted_vectors = 1;
    m->rd_lambda = g->rd_lambda;
    // Turns lambda into the quantiser scale of the shared code, with rounding: a lambda of 354
    // gives (49206 + 8192) >> 14 = 3.
    m->quantiser = (g->rd_lambda * 139 + 8192) >> 14;
    // Lambda squared, scaled down by 128 with rounding: 354 gives 125380 >> 7 = 979.
    m->rd_lambda_squared = g->rd_lambda_squared = (g->rd_lambda * g->rd_lambda + 64) >> 7;
    // The search set-up works on its own copy of the routines and may change it, so the copy is
    // taken back afterwards and both sides use the same set.
    m->dsp_kit = g->dsp;
    motion_estimation_init(m);
    g->dsp = m->dsp_kit;
}

// What the one-pass rewrite of a picture must put back: the context states
// and the previous values the header's changes are coded against.
struct HeaderSnapshot {
    // Subband contexts are not kept, because the rewrite happens before the first subband of the
    // picture is written.
    uint8_t header_contexts[GLIMMER_HEADER_CONTEXTS];
    uint8_t block_contexts[GLIMMER_BLOCK_CONTEXTS];
    // The order is wavelet kind, quality, vector scale, quantiser bias, block depth; take_snapshot
    // and restore_snapshot must agree on it.
    int32_t previous[5];
};

void take_snapshot(const GlimmerState *g, HeaderSnapshot *h) {
    std::memcpy(h->header_contexts, g->header_contexts, sizeof h->header_contexts);
    std::memcpy(h->block_contexts, g->block_contexts, sizeof h->block_contexts);
    h->previous[0] = g->previous_transform_kind;
    h->previous[1] = g->previous_quality_log;
    h->previous[2] = g->previous_vector_scale;
    h->previous[3] = g->previous_quantiser_bias;
    h->previous[4] = g->previous_block_depth;
}

void restore_snapshot(GlimmerState *g, const HeaderSnapshot &h) {
    std::memcpy(g->header_contexts, h.header_contexts, sizeof h.header_contexts);
    std::memcpy(g->block_contexts, h.block_contexts, sizeof h.block_contexts);
    g->previous_transform_kind = h.previous[0];
    g->previous_quality_log = h.previous[1];
    g->previous_vector_scale = h.previous[2];
    g->previous_quantiser_bias = h.previous[3];
    g->previous_block_depth = h.previous[4];
}

// Counts whole bytes already put out. The final size comes from range_coder_flush, so the bit
// counts taken on the way are close but not exact.
int bytes_written(const GlimmerState *g) { return int(g->coder.position - g->coder.start); }

// Header and block tree; 0, or -1 when the output has no room for them.
int code_header_and_blocks(GlimmerState *g, int search) {
    MpegVideoState *m = &g->motion_state;
    glimmer_write_header(g);
    // The split is found by subtraction: 12 bytes after the header and 40 after the blocks give 96
    // other bits and 224 vector bits.
    m->other_bits = 8 * bytes_written(g);
    if (glimmer_encoder_code_blocks(g, search) < 0) return -1;
    m->vector_bits = 8 * bytes_written(g) - m->other_bits;
    return 0;
}

GlimmerAreaTarget plane_target(GlimmerState *g, int p) {
    GlimmerAreaTarget t{};
    t.buffer = g->transform_buffer;
    // The buffer is packed to the width of this plane, while the picture keeps its own line size;
    // the two strides are not interchangeable.
    t.buffer_stride = glimmer_plane_width(g, p);
    t.pixels = g->current_picture.planes[p];
    t.pixel_line_size = g->current_picture.line_sizes[p];
    return t;
}

// Subbands in coding order: level 0 with orientations 0..3, then the finer
// levels with 1..3.
template <typename F>
void for_each_subband(GlimmerState *g, int p, F f) {
    // Coarse to fine, the same walk as in the decoder. Coding relies on it, because a subband is
    // written with its parent's finished values.
    for (int n = 0; n < g->level_count; n++)
        for (int o = n ? 1 : 0; o < 4; o++) f(&g->planes[p].subbands[n][o], o);
}

void clamp_magnitudes(GlimmerSubband *b) {
    for (int y = 0; y < b->height; y++) {
        int32_t *row = b->samples + ptrdiff_t(y) * b->stride;
        for (int x = 0; x < b->width; x++) {
            // The limit is the same on both sides of zero, so the sign never changes.
            if (row[x] > GLIMMER_MAX_MAGNITUDE) row[x] = GLIMMER_MAX_MAGNITUDE;
            if (row[x] < -GLIMMER_MAX_MAGNITUDE) row[x] = -GLIMMER_MAX_MAGNITUDE;
        }
    }
}

// Quantises and codes the plane's subbands, then rebuilds the plane from what
// was coded. 0, or -1 when the output ran out of room.
int code_residual(GlimmerState *g, int p) {
    const int W = glimmer_plane_width(g, p), H = glimmer_plane_height(g, p);
    int result = 0;
    for_each_subband(g, p, [&](GlimmerSubband *b, int o) {
        // Source and destination are the same samples: from here on the subband holds quantised
        // values.
        glimmer_quantise_subband(g, b, b->samples, b->stride, g->quantiser_bias);
        // The coarsest low-pass band is written as differences from its neighbours' prediction.
        // The matching call after the write turns them back into plain quantised values for the
        // reconstruction.
        if (o == 0) glimmer_predict_ll(b, b->samples, b->stride);
        // Clamped in place: the reconstruction below uses what is coded.
        clamp_magnitudes(b);
        // After a failed write the remaining subbands are still quantised but no longer written,
        // and the failure is kept in result. The parent's samples are already quantised and
        // clamped at this point.
        if (result == 0 &&
            glimmer_write_subband(g, b, b->samples, b->parent ? b->parent->samples : nullptr, b->stride) < 0)
            result = -1;
        if (o == 0) glimmer_unpredict_ll(b, b->samples, b->stride);
    });
    // A separate pass, since dequantising in the loop above would change parents before their
    // finer children had been coded with them.
    for_each_subband(g, p, [&](GlimmerSubband *b, int) { glimmer_dequantise_subband(g, b, b->samples, b->stride); });
    glimmer_inverse_transform(g->transform_buffer, W, H, W, g->transform_kind, g->level_count);
    // Lossless residuals are whole samples, while the prediction is added at 8 fractional bits, so
    // -3 becomes -768. The shift is done unsigned because shifting a negative value left is not
    // defined in older C++.
    if (g->base_quality_log == GLIMMER_LOSSLESS_QLOG)
        for (int i = 0; i < W * H; i++) g->transform_buffer[i] = int32_t(uint32_t(g->transform_buffer[i]) << 8);
    return result;
}

int64_t plane_error(const GlimmerState *g, int p, const Picture *source) {
    // Chroma of a grey source is filler, so it counts as no error.
    if (p && g->source_is_gray) return 0;
    const int W = glimmer_plane_width(g, p), H = glimmer_plane_height(g, p);
    int64_t error = 0;
    for (int y = 0; y < H; y++) {
        const uint8_t *a = g->current_picture.planes[p] + ptrdiff_t(y) * g->current_picture.line_sizes[p];
        const uint8_t *b = source->planes[p] + ptrdiff_t(y) * source->line_sizes[p];
        for (int x = 0; x < W; x++) error += (a[x] - b[x]) * (a[x] - b[x]);
    }
    return error;
}

// Result of coding one picture's body.
enum class Outcome { Done, SceneChange, NoRoom, Failed };

// SceneChange can come only from plane 0, before any subband has been written, and leaves the
// restart to the caller. NoRoom means the output was full, Failed that prediction or quality
// choice did not succeed.
Outcome code_planes(GlimmerState *g, Picture *picture, const HeaderSnapshot *snapshot) {
    CodecSession *s = g->session;
    MpegVideoState *m = &g->motion_state;
    static GlimmerCycleTimer plane_timer{"plane reconstruction", 0, 0, 0};
    const Picture &src = g->input_pictures[1];
    for (int p = 0; p < 3; p++) {
        const int W = glimmer_plane_width(g, p), H = glimmer_plane_height(g, p);
        int32_t *buf = g->transform_buffer;
        const GlimmerAreaTarget target = plane_target(g, p);
        if ((s->flags2 & CodecFlag2::MemcOnly) && !g->is_key_picture) {
            // The prediction alone; its subbands are still coded, as zeros,
            // so the decoder never reads past the packet.
            std::memset(buf, 0, size_t(W) * size_t(H) * sizeof(int32_t));
            // Zeros come back as zeros from the reconstruction, so adding the prediction
            // afterwards leaves just the prediction in the picture.
            if (code_residual(g, p) < 0) return Outcome::NoRoom;
            if (glimmer_predict_plane(g, p, GlimmerAreaAdd, target) < 0) return Outcome::Failed;
        } else {
            // Samples get 8 fractional bits to match the prediction's precision: 200 becomes
            // 51200.
            for (int y = 0; y < H; y++)
                for (int x = 0; x < W; x++) buf[x + y * W] = src.planes[p][x + ptrdiff_t(y) * src.line_sizes[p]] * 256;
            if (glimmer_predict_plane(g, p, GlimmerAreaSubtract, target) < 0) return Outcome::Failed;
            // The sum is complete only once the blocks have been searched, which is why the test
            // sits here. A second pass keeps the types of its log, and a picture restarted as a
            // key picture fails the type test.
            if (p == 0 && m->picture_type == PictureType::Predicted && !has_flag(s, CodecFlag::Pass2) &&
                m->scene_change_sum > s->scene_change_threshold)
                return Outcome::SceneChange;
            // Rounds back to whole samples for the lossless path: a residual of 300 becomes 427 >>
            // 8 = 1, and -300 becomes -173 >> 8 = -1.
            if (g->base_quality_log == GLIMMER_LOSSLESS_QLOG)
                for (int i = 0; i < W * H; i++) buf[i] = (buf[i] + 127) >> 8;
            glimmer_forward_transform(buf, W, H, W, g->transform_kind, g->level_count);
            // The quality is chosen from the transformed luma, so it is known only after header
            // and blocks were written with the first guess. INT32_MIN reports failure, 0 means the
            // guess stands.
            if (p == 0 && g->one_pass_rate_control) {
                const int change = glimmer_choose_quality(g, picture);
                if (change == INT32_MIN) return Outcome::Failed;
                if (change != 0) {
                    // Coded again from the picture's start against the same
                    // contexts and previous header values the first try had.
                    range_coder_start_writing(&g->coder, g->coder.start, int(g->coder.end - g->coder.start));
                    // Without this the second header would be coded against values the first one
                    // had already updated, and the decoder would read something else.
                    restore_snapshot(g, *snapshot);
                    if (code_header_and_blocks(g, 0) < 0) return Outcome::NoRoom;
                }
            }
            if (code_residual(g, p) < 0) return Outcome::NoRoom;
            const uint64_t t0 = glimmer_timer_start();
            // Adds the prediction back to the decoded residual and stores pixels in
            // current_picture, the same sum the decoder forms.
            if (glimmer_predict_plane(g, p, GlimmerAreaAdd, target) < 0) return Outcome::Failed;
            glimmer_timer_stop(&plane_timer, t0);
        }
        if (has_flag(s, CodecFlag::Psnr)) {
            // Measured after the prediction has been added, since only then does the plane hold
            // its final pixels. The session's sums grow over all pictures; error_measure belongs
            // to this one.
            const int64_t error = plane_error(g, p, &src);
            s->error_sums[p] += error;
            g->current_picture.error_measure[p] = error;
        }
    }
    return Outcome::Done;
}

int choose_picture_type(GlimmerState *g, CodecSession *s) {
    MpegVideoState *m = &g->motion_state;
    // Without a reconstruction to predict from, a picture can only be a key picture.
    if (g->force_key_picture || !g->current_picture.planes[0]) return PictureType::Intra;
    // A second pass repeats the type logged for this picture; a picture outside the log falls
    // through to the key interval.
    if (has_flag(s, CodecFlag::Pass2)) {
        const int n = s->frame_count;
        if (m->rate_control_entries && n >= 0 && n < m->rate_control_entry_count)
            return m->rate_control_entries[n].picture_type == PictureType::Intra ? PictureType::Intra
                                                                                 : PictureType::Predicted;
    }
    // An interval of 12 makes pictures 0, 12 and 24 key pictures. Zero or less makes all of them
    // key pictures, and also keeps the division from being reached.
    const bool key = s->key_interval <= 0 || s->frame_count % s->key_interval == 0;
    return key ? PictureType::Intra : PictureType::Predicted;
}

// Returns -1 after logging; the next picture is then a key picture, so the
// references a refused picture left behind are never predicted from.
int refuse(GlimmerState *g, const char *why) {
    log_message(g->session, LogLevel::Error, "glimmer: the picture is not coded: %s\n", why);
    // Stays set until a later picture gets through, when the encode call clears it.
    g->force_key_picture = 1;
    return -1;
}

// Returns the size of the packet in bytes, 0 when there is no input picture, or -1 when the
// picture is refused.
int glimmer_encoder_encode_picture(CodecSession *s, uint8_t *buffer, int size, const void *data) {
    auto *g = static_cast<GlimmerState *>(s->private_state);
    MpegVideoState *m = &g->motion_state;
    if (!data) return 0;
    // The caller's picture gets its type and quality back.
    auto *picture = static_cast<Picture *>(const_cast<void *>(data));
    LayoutForPictures layout(s);
    range_coder_start_writing(&g->coder, buffer, size);
    range_coder_make_state_tables(&g->coder, RANGE_CODER_STATE_FACTOR, RANGE_CODER_STATE_LIMIT);
    copy_source(g, picture);
    // The search reads the source up to the 16-aligned size and its border.
    glimmer_extend_picture_borders(g, &g->input_pictures[1]);
    m->coded_picture_index = s->frame_count;

    int type = choose_picture_type(g, s);
    // Set before the rate control is asked, because it works on the MpegVideoState that carries
    // the type.
    picture->picture_type = m->picture_type = type;
    g->is_key_picture = type == PictureType::Intra;

    if (!has_flag(s, CodecFlag::FixedQuality)) {
        const double q = rate_control_choose_quality(m, 0);
        if (q < 0) return refuse(g, "the rate control failed");
        picture->quality = int(q);
        // There is no coded picture to judge from yet, so the first one starts at a fixed quality;
        // the choice on the transformed luma can still change it.
        if (g->one_pass_rate_control && s->frame_count == 0) picture->quality = FIRST_PICTURE_QUALITY;
    }
    // A caller that sets only the session's fixed quality codes with it.
    if (has_flag(s, CodecFlag::FixedQuality) && picture->quality == 0) picture->quality = s->fixed_quality;
    // A quality of 0 without the fixed-quality flag keeps the values of the picture before.
    // Otherwise lambda is one and a half times the quality, so 236 gives 354.
    if (picture->quality != 0) {
        g->base_quality_log = glimmer_quality_to_qlog(picture->quality);
        g->rd_lambda = picture->quality * 3 / 2;
    }
    // Lossless is chosen when the quality falls below the bottom of the log scale, or when fixed
    // quality is asked for and still 0. Lambda 0 then leaves rate out of the block decisions.
    if (g->base_quality_log < 0 || (picture->quality == 0 && has_flag(s, CodecFlag::FixedQuality))) {
        g->base_quality_log = GLIMMER_LOSSLESS_QLOG;
        g->rd_lambda = 0;
    }
    if (g->base_quality_log == GLIMMER_LOSSLESS_QLOG && g->transform_kind == int(GlimmerWaveletKind::Lifting97))
        return refuse(g, "lossless coding needs the 5/3 wavelet (-pred 1)");

    glimmer_release_unused_references(g);
    if (glimmer_start_picture(g) < 0) return refuse(g, "no memory for the picture");
    // Needs the line size of the picture just started. On failure the oldest reference is
    // released, as on the normal path below.
    if (glimmer_alloc_prediction_scratch(g, g->current_picture.line_sizes[0]) < 0) {
        glimmer_release_oldest_reference(g);
        return refuse(g, "no memory for the prediction");
    }
    m->this_picture_ref = &m->this_picture;
    if (!g->is_key_picture) setup_motion_search(g, s);
    HeaderSnapshot snapshot;
    // Taken before the first header is written, as that already changes the contexts and previous
    // values.
    take_snapshot(g, &snapshot);

    Outcome outcome;
    // Runs at most twice: the second round codes a key picture, which cannot report a scene
    // change.
    for (;;) {
        m->picture_type = type;
        g->quantiser_bias = type == PictureType::Predicted ? 2 : 0;
        if (code_header_and_blocks(g, 1) < 0) {
            outcome = Outcome::NoRoom;
            break;
        }
        outcome = code_planes(g, picture, &snapshot);
        if (outcome != Outcome::SceneChange) break;
        // Drops everything written so far and begins at the start of the caller's buffer again.
        range_coder_start_writing(&g->coder, buffer, size);
        range_coder_make_state_tables(&g->coder, RANGE_CODER_STATE_FACTOR, RANGE_CODER_STATE_LIMIT);
        type = PictureType::Intra;
        picture->picture_type = type;
        g->current_picture.is_key = 1;
        g->is_key_picture = 1;
        // The second try must not predict from the pictures before the cut.
        g->reference_count = 0;
    }
    // Done before the outcome is looked at, so refused pictures also give up their oldest
    // reference.
    glimmer_release_oldest_reference(g);
    if (outcome == Outcome::NoRoom) return refuse(g, "the output buffer is too small");
    if (outcome == Outcome::Failed) return refuse(g, "the prediction failed");
    g->force_key_picture = 0;

    g->current_picture.picture_type = type;
    g->current_picture.quality = picture->quality;
    // The flush puts out what the coder still holds, so the final size and a late overflow are
    // known only now; an overflow sets the key-picture mark again.
    const int bytes = range_coder_flush(&g->coder);
    if (g->coder.overflowed) return refuse(g, "the output buffer is too small");
    m->picture_bits = 8 * bytes;
    // What is left after header and vectors: 500 bytes with 96 other and 224 vector bits leave
    // 3680 coefficient bits.
    m->inter_coefficient_bits = m->picture_bits - m->other_bits - m->vector_bits;
    m->total_bits += m->picture_bits;
    m->this_picture.display_number = m->this_picture.coded_number = s->frame_count;
    m->this_picture.picture.quality = picture->quality;
    m->this_picture.picture.picture_type = type;
    // The bit counts and the picture's quality and type must be in place by now, as the buffer
    // update and the first-pass log work from this state.
    if (m->rate_control) rate_control_update_buffer(m, m->picture_bits);
    if (has_flag(s, CodecFlag::Pass1)) rate_control_log_first_pass(m);
    s->last_picture_bits = m->picture_bits;
    s->last_vector_bits = m->vector_bits;
    s->last_other_bits = m->other_bits;
    s->last_inter_coefficient_bits = m->inter_coefficient_bits;
    return bytes;
}

}  // namespace

void glimmer_compute_subband_weights(GlimmerState *g) {
    // An offset of 0 gives a subband whose synthesis function has the norm of
    // a unit sample; 32 per octave that it lies below.
    constexpr float K = 65536.0f, R = 0.0f;
    for (int p = 0; p < 3; p++) {
        const int W = glimmer_plane_width(g, p), H = glimmer_plane_height(g, p);
        // Measures how strongly one coefficient of a subband shows in the picture: the plane is
        // cleared, a single coefficient set and the plane synthesised. Stronger subbands get lower
        // offsets.
        for_each_subband(g, p, [&](GlimmerSubband *b, int) {
            std::memset(g->transform_buffer, 0, size_t(W) * size_t(H) * sizeof(int32_t));
            // Placed in the middle, where the picture's edges disturb the synthesis function
            // least.
            b->samples[(b->height / 2) * ptrdiff_t(b->stride) + b->width / 2] = 65536;
            glimmer_inverse_transform(g->transform_buffer, W, H, W, g->transform_kind, g->level_count);
            // Needs 64 bits, since one sample of 65536 squared is already 2^32.
            int64_t energy = 0;
            for (int i = 0; i < W * H; i++) energy += int64_t(g->transform_buffer[i]) * g->transform_buffer[i];
            const double e = energy > 0 ? double(energy) : 1.0;
            // Equals 32 * log2(65536 / norm): a norm of 32768 gives 32, one of 131072 gives -32.
            // An energy of 0 was replaced by 1, which keeps the division defined.
            b->quality_log = int(std::log(K / std::sqrt(e)) / std::log(std::pow(2.0, 0.03125)) + R);
        });
        // Leaves the shared buffer cleared, without the last test pattern.
        std::memset(g->transform_buffer, 0, size_t(W) * size_t(H) * sizeof(int32_t));
    }
    // The header carries one value for orientations 1 and 2 and none for
    // plane 2: the coder uses what the decoder will have.
    for (int p = 0; p < 3; p++)
        for (int n = 0; n < g->level_count; n++) {
            GlimmerSubband *b = g->planes[p].subbands[n];
            b[2].quality_log = b[1].quality_log;
            // Plane 1 has been settled by the previous round of the loop, so its final values are
            // copied.
            if (p == 2)
                for (int o = 0; o < 4; o++) b[o].quality_log = g->planes[1].subbands[n][o].quality_log;
        }
}

// Mirrors the decoder's table: the encode slot is filled and the decode slot null, and the last
// entry lists the accepted layouts, ended by -1.
Codec glimmer_encoder = {"glimmer",
                         MediaType::Video,
                         CodecIdentifier::Glimmer,
                         int32_t(sizeof(GlimmerState)),
                         glimmer_encoder_init,
                         glimmer_encoder_encode_picture,
                         glimmer_encoder_close,
                         nullptr,
                         0,
                         nullptr,
                         nullptr,
                         nullptr,
                         glimmer_encoder_layouts};
