// Glimmer decoding: header, block tree and every subband's coded entries are
// read first, then each plane is synthesised and predicted block row by block
// row into the current picture.
#include <cstring>

#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codecs/glimmer/glimmer_block_tree.h"
#include "codecs/glimmer/glimmer_codecs.h"
#include "codecs/glimmer/glimmer_common.h"
#include "codecs/glimmer/glimmer_cycle_timer.h"
#include "codecs/glimmer/glimmer_header.h"
#include "codecs/glimmer/glimmer_motion.h"
#include "codecs/glimmer/glimmer_obmc.h"
#include "codecs/glimmer/glimmer_plane_synthesis.h"
#include "codecs/glimmer/glimmer_reference.h"
#include "codecs/glimmer/glimmer_state.h"
#include "codecs/glimmer/glimmer_subband_coding.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// A reader that has decoded this far past the packet's end decodes nothing real.
constexpr int READ_SLACK = 2;

// Turns one packet into one picture. Init sizes the block array and the line pool once, for the
// largest case a header can ask for. For each packet a single range coder runs through header,
// block tree and subbands, so the order of the reads is the stream format and must match the
// encoder's order of writes. decode_body needs the whole block tree before the first plane,
// because prediction works from it, and all subbands of a plane before that plane is rebuilt.
// Releasing unused references, starting the picture and releasing the oldest reference follow the
// same order as in the encoder.
int glimmer_decoder_init(CodecSession *s) {
    auto *g = static_cast<GlimmerState *>(s->private_state);
    s->pixel_layout = PixelLayout::Planar420;
    if (glimmer_common_init(s) < 0) return -1;
    g->reference_limit = 1;
    // Blocks are 16x16 and partial ones count: a height of 1080 gives 1095 >> 4 = 68 rows.
    g->block_columns = (s->width + 15) >> 4;
    g->block_rows = (s->height + 15) >> 4;
    // Four entries per block, since depth 1 splits a block into 2x2. At 1920x1080 that is 120 * 68
    // * 4 = 32640 entries.
    g->blocks = static_cast<GlimmerBlock *>(
        memory_alloc_zeroed(size_t(g->block_columns) * size_t(g->block_rows) * 4 * sizeof(GlimmerBlock)));
    if (!g->blocks) return -1;
    // Sized for block depth 0, which needs the most lines: any header's depth fits.
    if (glimmer_line_pool_create(&g->line_pool, s->height, s->width, glimmer_line_pool_size(0, g->level_count),
                                 g->transform_buffer) < 0)
        return -1;
    return 0;
}

int glimmer_decoder_close(CodecSession *s) {
    auto *g = static_cast<GlimmerState *>(s->private_state);
    // The pool was created over transform_buffer, which glimmer_common_end frees, so the pool goes
    // first.
    glimmer_line_pool_destroy(&g->line_pool);
    glimmer_common_end(g);
    return 0;
}

// A position of end + 2 still passes and end + 3 does not. The invalid mark catches an overlong
// exponent, for which glimmer_read_symbol returns a plain 0.
bool past_end(const AdaptiveRangeCoder *c) { return c->invalid || c->position > c->end + READ_SLACK; }

// Debug display of the motion-compensated prediction alone.
int predict_only(GlimmerState *g, int p) {
    const int W = glimmer_plane_width(g, p), H = glimmer_plane_height(g, p);
    // GlimmerAreaAdd adds the prediction to what the buffer holds, so zeros leave the prediction
    // alone in the output.
    std::memset(g->transform_buffer, 0, size_t(W) * size_t(H) * sizeof(int32_t));
    GlimmerAreaTarget target{};
    target.buffer = g->transform_buffer;
    target.buffer_stride = W;
    target.pixels = g->prediction_picture.planes[p];
    target.pixel_line_size = g->prediction_picture.line_sizes[p];
    // Without a picture to draw into the display is skipped, which is not a decoding error.
    if (!target.pixels) return 0;
    return glimmer_predict_plane(g, p, GlimmerAreaAdd, target);
}

int decode_body(GlimmerState *g) {
    CodecSession *s = g->session;
    // Static, so the counts run on over all pictures and sessions of the process.
    static GlimmerCycleTimer tree_timer{"block tree", 0, 0, 0}, subband_timer{"subband reading", 0, 0, 0},
        plane_timer{"plane synthesis", 0, 0, 0};
    uint64_t t0 = glimmer_timer_start();
    for (int y = 0; y < g->block_rows; y++) {
        for (int x = 0; x < g->block_columns; x++)
            if (glimmer_read_block_tree(g, 0, x, y) < 0) return -1;
        // Tested once per row, so a truncated packet costs at most one row of made-up blocks.
        if (past_end(&g->coder)) return -1;
    }
    glimmer_timer_stop(&tree_timer, t0);
    // Must come before the plane loop: both predict_only and the reconstruction predict with this
    // scratch.
    if (glimmer_alloc_prediction_scratch(g, g->current_picture.line_sizes[0]) < 0) return -1;
    for (int p = 0; p < 3; p++) {
        if ((s->debug_flags & DebugFlag::ReferenceManagement) && predict_only(g, p) < 0) return -1;
        t0 = glimmer_timer_start();
        for (int n = 0; n < g->level_count; n++)
            for (int o = n ? 1 : 0; o < 4; o++) {
                // Coarse levels come first, so the parent handed over here has already been read.
                GlimmerSubband *b = &g->planes[p].subbands[n][o];
                if (glimmer_read_subband(g, b, b->parent) < 0) return -1;
            }
        glimmer_timer_stop(&subband_timer, t0);
        t0 = glimmer_timer_start();
        if (glimmer_reconstruct_plane(g, p) < 0) return -1;
        glimmer_timer_stop(&plane_timer, t0);
    }
    return 0;
}

int glimmer_decode_picture(CodecSession *s, void *out, int *got, const uint8_t *data, int size) {
    auto *g = static_cast<GlimmerState *>(s->private_state);
    *got = 0;
    if (size <= 0) {
        log_message(s, LogLevel::Error, "glimmer: empty packet\n");
        return -1;
    }
    range_coder_start_reading(&g->coder, data, size);
    range_coder_make_state_tables(&g->coder, RANGE_CODER_STATE_FACTOR, RANGE_CODER_STATE_LIMIT);
    if (glimmer_read_header(g) < 0) return -1;
    glimmer_release_unused_references(g);
    if (glimmer_start_picture(g) < 0) return -1;
    g->current_picture.picture_type = PictureType::Intra;
    if (s->debug_flags & DebugFlag::PictureInfo)
        log_message(s, LogLevel::Error, "glimmer: %s picture, quality %d\n", g->is_key_picture ? "key" : "predicted",
                    g->base_quality_log);
    const int result = decode_body(g);
    // Done before the result is looked at, so a damaged picture leaves the reference list in the
    // same shape as a good one.
    glimmer_release_oldest_reference(g);
    if (result < 0) {
        log_message(s, LogLevel::Error, "glimmer: the picture is damaged\n");
        return -1;
    }
    // The caller gets a copy of the Picture structure; the state goes on owning the picture and
    // releases it later.
    const bool prediction = (s->debug_flags & DebugFlag::ReferenceManagement) && g->prediction_picture.planes[0];
    *static_cast<Picture *>(out) = prediction ? g->prediction_picture : g->current_picture;
    *got = int(sizeof(Picture));
    // The coder may stand a little past the end: with 100 bytes given and 102 consumed, 100 is
    // returned.
    const int64_t used = g->coder.position - g->coder.start;
    if (used <= 0) log_message(s, LogLevel::Error, "glimmer: no bytes of the packet were used\n");
    return int(used > size ? size : used);
}

}  // namespace

// The slot between init and close is the encode function, so it is null here.
Codec glimmer_decoder = {"glimmer",
                         MediaType::Video,
                         CodecIdentifier::Glimmer,
                         int32_t(sizeof(GlimmerState)),
                         glimmer_decoder_init,
                         nullptr,
                         glimmer_decoder_close,
                         glimmer_decode_picture,
                         0,
                         nullptr,
                         nullptr,
                         nullptr,
                         nullptr};
