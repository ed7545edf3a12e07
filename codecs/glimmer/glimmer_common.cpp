// Glimmer set-up shared by encoder and decoder, and the release of everything
// a session allocated.
#include "codecs/glimmer/glimmer_common.h"

#include <cstring>

#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codecs/glimmer/glimmer_block_tree.h"
#include "codecs/glimmer/glimmer_motion.h"
#include "codecs/glimmer/glimmer_obmc.h"
#include "codecs/glimmer/glimmer_quantiser.h"
#include "codecs/glimmer/glimmer_state.h"
#include "codecs/glimmer/glimmer_subband_coding.h"
#include "codecs/glimmer/glimmer_wavelet.h"
#include "util/log.h"
#include "util/memory.h"

// Works out the size of each plane, lays the wavelet subbands over one shared coefficient buffer,
// and allocates and frees the buffers of a session. glimmer_common_init stores the session pointer
// first because the size helpers read through it, then fixes the level count, checks the picture
// size and allocates the buffer that lay_out_plane points the subbands into. The three planes lie
// over the same memory, so one plane must be finished before the next uses it. glimmer_common_end
// frees all this, also after a set-up that stopped half way.
int glimmer_plane_width(const GlimmerState *g, int p) { return p ? g->session->width >> 1 : g->session->width; }

int glimmer_plane_height(const GlimmerState *g, int p) { return p ? g->session->height >> 1 : g->session->height; }

int glimmer_block_grid_width(const GlimmerState *g) { return g->block_columns << g->block_depth; }
int glimmer_block_grid_height(const GlimmerState *g) { return g->block_rows << g->block_depth; }

namespace {

// Levels from the finest (L - 1) to the coarsest; orientation 1 is the right
// half of a level's columns, 2 its odd rows, 3 both, 0 (level 0 only) the rest.
int lay_out_plane(GlimmerState *g, int p) {
    GlimmerPlane &plane = g->planes[p];
    const int W = glimmer_plane_width(g, p), H = glimmer_plane_height(g, p), L = g->level_count;
    plane.width = W;
    plane.height = H;
    int w = W, h = H;
    for (int n = L - 1; n >= 0; n--) {
        // Only level 0 keeps orientation 0: at a finer level that quarter is what the next coarser
        // level splits again.
        for (int o = n ? 1 : 0; o < 4; o++) {
            GlimmerSubband &b = plane.subbands[n][o];
            b.level = n;
            // The low half takes the odd sample: a width of 5 gives 3 columns to orientations 0
            // and 2 and 2 columns to 1 and 3.
            b.width = (o & 1) ? w >> 1 : (w + 1) >> 1;
            b.height = o < 2 ? (h + 1) >> 1 : h >> 1;
            // Rows of a level stay interleaved in the plane. At the finest level of a plane 16
            // wide the step is 2 rows and the stride 32 samples, and orientations 2 and 3 start 16
            // samples in, on the odd row.
            b.row_step = 1 << (L - n);
            b.stride = W << (L - n);
            b.column_offset = (o & 1) ? (w + 1) >> 1 : 0;
            b.row_offset = o > 1 ? b.row_step >> 1 : 0;
            b.samples = g->transform_buffer + b.column_offset + (o > 1 ? b.stride >> 1 : 0);
            b.parent = n > 0 ? &plane.subbands[n - 1][o] : nullptr;
            // One spare entry per row and one more for the subband, so 8x4 samples get 37 entries.
            // The product is formed in 64 bits.
            const int64_t room = int64_t(b.width + 1) * b.height + 1;
            b.coded_entries = static_cast<GlimmerCodedEntry *>(
                memory_alloc_zeroed(uint32_t(room * int64_t(sizeof(GlimmerCodedEntry)))));
            if (!b.coded_entries) return -1;
            b.coded_entry_capacity = int32_t(room);
        }
        w = (w + 1) >> 1;
        h = (h + 1) >> 1;
    }
    return 0;
}

}  // namespace

void glimmer_reset_contexts(GlimmerState *g) {
    // Finer levels have no orientation 0, so it is skipped here just as in the layout.
    for (int p = 0; p < 3; p++)
        for (int n = 0; n < g->level_count && n < GLIMMER_MAX_LEVELS; n++)
            for (int o = n ? 1 : 0; o < 4; o++)
                std::memset(g->planes[p].subbands[n][o].contexts, 128, sizeof g->planes[p].subbands[n][o].contexts);
    std::memset(g->header_contexts, 128, sizeof g->header_contexts);
    std::memset(g->block_contexts, 128, sizeof g->block_contexts);
}

int glimmer_common_init(CodecSession *s) {
    auto *g = static_cast<GlimmerState *>(s->private_state);
    g->session = s;
    if (dsp_kit_init(&g->dsp, s) < 0) return -1;
    glimmer_install_motion_routines(&g->dsp);
    // The step table is shared by all sessions; a zero first entry means that it has not been
    // built yet.
    if (!glimmer_quantiser_steps[0]) glimmer_build_quantiser_steps();

    g->level_count = GLIMMER_LEVELS;
    g->chroma_shift_x = g->chroma_shift_y = 1;
    g->transform_kind = s->lossless_predictor;
    g->vector_scale = (s->flags & CodecFlag::QuarterPel) ? 2 : 4;
    g->block_depth = (s->flags & CodecFlag::FourMotionVectors) ? 1 : 0;

    if (image_check_dimensions(s, s->width, s->height) < 0) return -1;
    if (!glimmer_wavelet_kind_invertible(g->transform_kind)) {
        log_message(s, LogLevel::Error, "glimmer: wavelet kind %d cannot be decoded (0 and 1 can)\n",
                    g->transform_kind);
        return -1;
    }
    // Chroma planes have half the size, so a picture whose luma carries the levels can still fail
    // here.
    for (int p = 0; p < 3; p++) {
        const int W = glimmer_plane_width(g, p), H = glimmer_plane_height(g, p);
        if (!glimmer_wavelet_levels_fit(g->transform_kind, W, H, g->level_count)) {
            log_message(s, LogLevel::Error, "glimmer: a %dx%d picture is too small for %d wavelet levels\n", s->width,
                        s->height, g->level_count);
            return -1;
        }
    }
    // Sized for luma, the largest plane; chroma uses the front of the same buffer with its own,
    // smaller stride.
    g->transform_buffer =
        static_cast<int32_t *>(memory_alloc_zeroed(uint32_t(s->width) * uint32_t(s->height) * sizeof(int32_t)));
    if (!g->transform_buffer) return -1;
    for (int p = 0; p < 3; p++)
        if (lay_out_plane(g, p) < 0) return -1;
    g->run_scratch = static_cast<int32_t *>(
        memory_alloc(uint32_t(glimmer_subband_scratch_size(s->width, s->height)) * sizeof(int32_t)));
    if (!g->run_scratch) return -1;
    glimmer_build_vector_scale_table();
    glimmer_reset_contexts(g);
    s->acquire_picture(s, &g->prediction_picture);
    return 0;
}

void glimmer_common_end(GlimmerState *g) {
    CodecSession *s = g->session;
    if (!s) return;
    memory_free_and_clear(reinterpret_cast<void **>(&g->transform_buffer));
    MpegVideoState &m = g->motion_state;
    memory_free_and_clear(reinterpret_cast<void **>(&m.search_scratch));
    memory_free_and_clear(reinterpret_cast<void **>(&m.search_visited));
    memory_free_and_clear(reinterpret_cast<void **>(&m.search_scores));
    memory_free_and_clear(reinterpret_cast<void **>(&m.prediction_scratch));
    memory_free_and_clear(reinterpret_cast<void **>(&g->blocks));
    memory_free_and_clear(reinterpret_cast<void **>(&g->run_scratch));
    for (int r = 0; r < GLIMMER_MAX_REFERENCES; r++) {
        memory_free_and_clear(reinterpret_cast<void **>(&g->reference_vectors[r]));
        memory_free_and_clear(reinterpret_cast<void **>(&g->reference_scores[r]));
        // A set first plane marks a picture that was acquired and so has to be given back.
        if (g->reference_pictures[r].planes[0]) s->release_picture(s, &g->reference_pictures[r]);
    }
    if (g->current_picture.planes[0]) s->release_picture(s, &g->current_picture);
    // Walks the whole array, not just the laid-out levels, so it does not matter how far
    // lay_out_plane got.
    for (int p = 0; p < 3; p++)
        for (int n = GLIMMER_MAX_LEVELS - 1; n >= 0; n--)
            for (int o = 0; o < 4; o++)
                memory_free_and_clear(reinterpret_cast<void **>(&g->planes[p].subbands[n][o].coded_entries));
    glimmer_free_prediction_scratch(g);
}
