/*
 * Wires a GlimmerState to memory the fixture owns, so tests can drive the codec's routines
 * directly. The constructor sizes the coefficient buffer, points each plane's subbands into it,
 * then sets up blocks, line pool, pictures and scratch from the same dimensions. The three planes
 * share that one buffer, so a test must finish with one plane before filling the next.
 * fill_reference and random_blocks supply prediction input that repeats for a given seed.
 */
#include "signal_fixture_helpers.h"

#include <cstring>

#include "codecs/glimmer/glimmer_motion.h"
#include "codecs/glimmer/glimmer_obmc.h"
#include "codecs/glimmer/glimmer_quantiser.h"
#include "codecs/glimmer/glimmer_slice_buffer.h"
#include "dsp/dsp_kit.h"
#include "platform/cpu_features.h"

namespace glimmer_signal_test {

void PictureMemory::attach(Picture *p, int width, int height, int line, uint8_t guard) {
    // Luma then two chroma planes, each with 16 (8) rows and columns of
    // border and guard bytes beyond, so a stray read shows as a wrong sample.
    const int chroma_line = line / 2;
    // At height 64 luma gets 128 rows, 32 above and 32 below the picture; chroma gets 64 rows, 16
    // on either side.
    const size_t luma = size_t(line) * (height + 64), chroma = size_t(chroma_line) * (height / 2 + 32);
    bytes.assign(luma + 2 * chroma, guard);
    p->planes[0] = bytes.data() + 32 * line + 32;
    p->planes[1] = bytes.data() + luma + 16 * chroma_line + 16;
    p->planes[2] = bytes.data() + luma + chroma + 16 * chroma_line + 16;
    p->line_sizes[0] = line;
    p->line_sizes[1] = p->line_sizes[2] = chroma_line;
    (void)width;
}

// Goes from the finest level down to 0. Bit 0 of o picks the right-hand columns and bit 1 the
// high-pass rows; o = 0 exists at level 0 alone, because elsewhere the next round splits that area
// again.
void layout_plane(GlimmerPlane *plane, int32_t *buffer, int W, int H, int levels) {
    plane->width = W;
    plane->height = H;
    int w = W, h = H;
    for (int n = levels - 1; n >= 0; n--) {
        for (int o = n ? 1 : 0; o < 4; o++) {
            GlimmerSubband *b = &plane->subbands[n][o];
            b->level = n;
            b->width = (o & 1) ? w >> 1 : (w + 1) >> 1;
            b->height = o < 2 ? (h + 1) >> 1 : h >> 1;
            b->row_step = 1 << (levels - n);
            b->stride = W << (levels - n);
            b->column_offset = (o & 1) ? (w + 1) >> 1 : 0;
            // Low and high rows interleave: with 5 levels, level 4 has row_step 2 and starts its
            // high rows at row 1, while level 0 has row_step 32 and starts them at row 16.
            b->row_offset = o > 1 ? b->row_step >> 1 : 0;
            b->samples = buffer + b->column_offset + (o > 1 ? b->stride >> 1 : 0);
            b->parent = n > 0 ? &plane->subbands[n - 1][o] : nullptr;
            b->quality_log = 0;
        }
        // Low halves round up: w = 65 gives 33 low and 32 high columns, and the next level splits
        // the 33.
        w = (w + 1) >> 1;
        h = (h + 1) >> 1;
    }
}

Fixture::Fixture(int w, int h, int kind, int levels, int depth)
    : state(std::make_unique<GlimmerState>()), width(w), height(h), line(((w + 64) + 15) & ~15) {
    GlimmerState *s = state.get();
    session.width = w;
    session.height = h;
    session.cpu_feature_mask = CpuFeature::All;  // the plain kit
    s->session = &session;
    dsp_kit_init(&s->dsp, &session);
    glimmer_install_motion_routines(&s->dsp);
    glimmer_build_quantiser_steps();
    s->transform_kind = kind;
    s->level_count = levels;
    s->block_depth = depth;
    s->vector_scale = 2;
    s->reference_limit = 2;
    s->block_columns = (w + 15) / 16;
    s->block_rows = (h + 15) / 16;
    // Sized before layout_plane stores pointers into it; resizing it later would leave the
    // subbands dangling.
    transform.assign(size_t(w) * h, 0);
    s->transform_buffer = transform.data();
    for (int p = 0; p < 3; p++)
        layout_plane(&s->planes[p], s->transform_buffer, plane_width(p), plane_height(p), levels);
    const size_t blocks = size_t(s->block_columns << depth) * (s->block_rows << depth);
    s->blocks = new GlimmerBlock[blocks]();
    glimmer_line_pool_create(&s->line_pool, h, w, glimmer_line_pool_size(0, levels), s->transform_buffer);
    current.attach(&s->current_picture, w, h, line, 0xEE);
    for (int i = 0; i < 2; i++) references[i].attach(&s->reference_pictures[i], w, h, line, 0xEE);
    glimmer_alloc_prediction_scratch(s, line);
}

// Runs before the members are destroyed, so the state and coefficient buffer still exist while the
// pool and scratch are released.
Fixture::~Fixture() {
    GlimmerState *s = state.get();
    glimmer_line_pool_destroy(&s->line_pool);
    glimmer_free_prediction_scratch(s);
    delete[] s->blocks;
}

void Fixture::fill_reference(int index, unsigned seed) {
    std::mt19937 rng(seed);
    Picture &p = state->reference_pictures[index];
    // The sum peaks at 199 + 55 = 254, so it fits a byte. Border samples keep their guard value.
    for (int plane = 0; plane < 3; plane++)
        for (int y = 0; y < plane_height(plane); y++)
            for (int x = 0; x < plane_width(plane); x++)
                p.planes[plane][y * p.line_sizes[plane] + x] =
                    static_cast<uint8_t>((x * 5 + y * 3 + plane * 40) % 200 + rng() % 56);
}

// reference_count must be at least 1, being a divisor. A range of 40 draws vectors from -40 to 40.
void Fixture::random_blocks(std::mt19937 &rng, int range, int reference_count) {
    GlimmerState *s = state.get();
    const int n = (s->block_columns << s->block_depth) * (s->block_rows << s->block_depth);
    for (int i = 0; i < n; i++) {
        GlimmerBlock &b = s->blocks[i];
        b = GlimmerBlock{};
        if (rng() % 5 == 0) {
            b.kind = GLIMMER_BLOCK_INTRA;
            for (int c = 0; c < 3; c++) b.colour[c] = static_cast<uint8_t>(rng());
        } else if (rng() % 3 == 0 && i > 0) {
            b = s->blocks[i - 1];  // neighbours alike share a prediction
        } else {
            b.mv_x = static_cast<int16_t>(int(rng() % (2 * range + 1)) - range);
            b.mv_y = static_cast<int16_t>(int(rng() % (2 * range + 1)) - range);
            b.reference = static_cast<uint8_t>(rng() % reference_count);
        }
    }
}

}  // namespace glimmer_signal_test
