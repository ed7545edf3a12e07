// Glimmer's motion compensation: references, block prediction, the 1/16-sample
// interpolation and the six-tap half-sample routines of the kit.
#include "codecs/glimmer/glimmer_motion.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/codec_session.h"
#include "codecs/blockvideo/mpeg_video_core.h"
#include "codecs/glimmer/glimmer_block.h"
#include "codecs/glimmer/glimmer_state.h"
#include "dsp/dsp_kit.h"
#include "util/log.h"

namespace {

inline uint8_t clip_byte(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// One pass of the interpolation over rows of width outputs: s points at the
// first of six taps, step apart; f the fraction in sixteenths.
void interpolate_rows(uint8_t *dst, int dst_pitch, const uint8_t *src, int src_pitch, int step, int width, int rows,
                      int f) {
    // f < 8 blends the whole sample s2 with the half sample, f >= 8 the half
    // sample with the next whole sample s3.
    const int a = f < 8 ? f : 16 - f;
    const int c2 = f < 8 ? 32 * (8 - f) : 0;
    const int c3 = f < 8 ? 0 : 32 * (f - 8);
    for (int j = 0; j < rows; j++) {
        const uint8_t *s = src + static_cast<ptrdiff_t>(j) * src_pitch;
        uint8_t *d = dst + static_cast<ptrdiff_t>(j) * dst_pitch;
        for (int i = 0; i < width; i++) {
            const uint8_t *t = s + i;
            const int s0 = t[0], s1 = t[step], s2 = t[2 * step], s3 = t[3 * step], s4 = t[4 * step], s5 = t[5 * step];
            const int big_f = s0 + s5 - 5 * (s1 + s4) + 20 * (s2 + s3);
            d[i] = clip_byte((big_f * a + s2 * c2 + s3 * c3 + 128) >> 8);
        }
    }
}

// The two passes with the intermediate rows at their own pitch. The
// horizontal pass goes left to right, so it may write over a source that
// lies 16 or more bytes after the scratch (the emulated reference block).
void interpolate(uint8_t *dst, int dst_pitch, const uint8_t *src, int src_pitch, uint8_t *tmp, int tmp_pitch, int width,
                 int height, int fx, int fy) {
    interpolate_rows(tmp, tmp_pitch, src, src_pitch, 1, width, height + 5, fx);
    interpolate_rows(dst, dst_pitch, tmp, tmp_pitch, tmp_pitch, width, height, fy);
}

template <int Size, int Fx, int Fy>
void half_pel(uint8_t *dst, const uint8_t *src, int stride, int h) {
    constexpr int BAND = 16;
    uint8_t tmp[(BAND + 5) * Size];
    for (int y = 0; y < h; y += BAND) {
        const int rows = h - y < BAND ? h - y : BAND;
        const ptrdiff_t offset = static_cast<ptrdiff_t>(y) * stride;
        interpolate(dst + offset, stride, src + offset - 2 - 2 * static_cast<ptrdiff_t>(stride), stride, tmp, Size,
                    Size, rows, Fx, Fy);
    }
}

// Fills the border around a width x height plane with its edge samples, out
// to extent_w x extent_h samples (the pool's aligned size) plus the border,
// so the encoder's motion search never meets stale samples beyond the plane.
void extend_plane(uint8_t *plane, int line, int width, int height, int extent_w, int extent_h, int border) {
    if (!plane || width <= 0 || height <= 0) return;
    const int right = extent_w + border - width;
    for (int y = 0; y < height; y++) {
        uint8_t *row = plane + static_cast<ptrdiff_t>(y) * line;
        std::memset(row - border, row[0], static_cast<size_t>(border));
        std::memset(row + width, row[width - 1], static_cast<size_t>(right));
    }
    const size_t total = static_cast<size_t>(border + extent_w + border);
    const uint8_t *top = plane - border;
    const uint8_t *bottom = plane + static_cast<ptrdiff_t>(height - 1) * line - border;
    for (int y = 1; y <= border; y++) std::memcpy(plane - static_cast<ptrdiff_t>(y) * line - border, top, total);
    for (int y = height; y < extent_h + border; y++)
        std::memcpy(plane + static_cast<ptrdiff_t>(y) * line - border, bottom, total);
}

int align16(int v) { return (v + 15) & ~15; }

}  // namespace

void glimmer_extend_picture_borders(const GlimmerState *g, Picture *p) {
    const CodecSession *s = g->session;
    for (int plane = 0; plane < 3; plane++) {
        if (!p->planes[plane]) continue;
        // Pictures laid out without a border (one-plane layouts) keep their edges.
        if (p->buffer_bases[plane] &&
            p->planes[plane] - p->buffer_bases[plane] < (plane ? 8 : 16) * (p->line_sizes[plane] + 1))
            continue;
        const int shift = plane ? 1 : 0, border = plane ? 8 : 16;
        const int w = s->width >> shift, h = s->height >> shift;
        // The pool lays 4:2:0 planes out on 16-aligned sizes plus the border;
        // a narrower line keeps the plain border.
        int ew = align16(s->width) >> shift, eh = align16(s->height) >> shift;
        if (p->line_sizes[plane] < ew + 2 * border) ew = w, eh = h;
        extend_plane(p->planes[plane], p->line_sizes[plane], w, h, ew, eh, border);
    }
}

namespace {

bool is_power_of_two(int v) { return v >= 2 && (v & (v - 1)) == 0; }

}  // namespace

int glimmer_start_picture(GlimmerState *g) {
    CodecSession *s = g->session;
    if (g->current_picture.planes[0]) glimmer_extend_picture_borders(g, &g->current_picture);
    int limit = g->reference_limit;
    limit = limit < 1 ? 1 : limit > GLIMMER_MAX_REFERENCES ? GLIMMER_MAX_REFERENCES : limit;
    g->reference_limit = limit;
    Picture oldest = g->reference_pictures[limit - 1];
    for (int i = limit - 1; i > 0; i--) g->reference_pictures[i] = g->reference_pictures[i - 1];
    g->reference_pictures[0] = g->current_picture;
    g->current_picture = oldest;
    // The oldest is normally given back after each picture; one still held
    // goes back now rather than leak from the pool.
    if (g->current_picture.planes[0]) s->release_picture(s, &g->current_picture);

    int count = 0;
    if (!g->is_key_picture) {
        while (count < limit && g->reference_pictures[count].planes[0] &&
               (count == 0 || !g->reference_pictures[count - 1].is_key))
            count++;
    }
    g->reference_count = count;

    g->current_picture.is_reference = 1;
    if (s->acquire_picture(s, &g->current_picture) < 0) {
        log_message(s, LogLevel::Error, "cannot get memory for the picture\n");
        return -1;
    }
    g->current_picture.is_key = g->is_key_picture;
    return 0;
}

void glimmer_interpolate_block(uint8_t *dst, const uint8_t *src, uint8_t *scratch, int line_size, int width, int height,
                               int fx, int fy) {
    interpolate(dst, line_size, src, line_size, scratch, line_size, width, height, fx, fy);
}

void glimmer_predict_block(const GlimmerState *g, uint8_t *dst, uint8_t *scratch, int line_size, int x, int y,
                           int width, int height, const GlimmerBlock *block, int plane, int plane_width,
                           int plane_height) {
    const ptrdiff_t L = line_size;
    if (block->kind & GLIMMER_BLOCK_INTRA) {
        const uint8_t colour = block->colour[plane];
        for (int j = 0; j < height; j++) std::memset(dst + j * L, colour, static_cast<size_t>(width));
        return;
    }
    const int index = block->reference < g->reference_count ? block->reference : 0;
    const uint8_t *ref = g->reference_pictures[index].planes[plane];
    if (!ref) {
        // No reference at all (a predicted picture with none): mid-grey.
        for (int j = 0; j < height; j++) std::memset(dst + j * L, 128, static_cast<size_t>(width));
        return;
    }
    const int scale = plane ? g->vector_scale : 2 * g->vector_scale;
    const int mx = block->mv_x * scale, my = block->mv_y * scale;
    const int sx = x + (mx >> 4) - 2, sy = y + (my >> 4) - 2;
    const uint8_t *src;
    // Signed bounds: the interpolation reads (width + 5) x (height + 5) from
    // (sx, sy), and only samples of the plane itself are read in place.
    if (sx >= 0 && sy >= 0 && sx + width + 5 <= plane_width && sy + height + 5 <= plane_height) {
        src = ref + sy * L + sx;
    } else {
        const int cx = sx < 0 ? 0 : sx >= plane_width ? plane_width - 1 : sx;
        const int cy = sy < 0 ? 0 : sy >= plane_height ? plane_height - 1 : sy;
        // edge_emulate_block finds sample (0, 0) from src and (sx, sy); hand it
        // an in-plane sample and its position so no pointer leaves the plane.
        uint8_t *emulated = scratch + 16;
        const uint8_t *inside = ref + cy * L + cx;
        edge_emulate_block(emulated, inside - (cy - sy) * L - (cx - sx), line_size, width + 5, height + 5, sx, sy,
                           plane_width, plane_height);
        src = emulated;
    }
    const int fx = mx & 15, fy = my & 15;
    if ((mx & 3) == 0 && (my & 3) == 0 && is_power_of_two(width) && width <= 32 &&
        (width == height || 2 * width == height || width == 2 * height) && height >= 2) {
        const int position = (fx >> 2) + fy;
        const uint8_t *at = src + 2 + 2 * L;
        const DspKit &kit = g->dsp;
        if (width == 32) {
            for (int band = 0; band < height; band += 16) {
                kit.h264_quarter_store[0][position](dst + band * L, at + band * L, line_size);
                kit.h264_quarter_store[0][position](dst + band * L + 16, at + band * L + 16, line_size);
            }
            return;
        }
        const int t = 3 + (width >> 4) - (width >> 2);
        if (width == height) {
            kit.h264_quarter_store[t][position](dst, at, line_size);
        } else if (2 * width == height) {
            kit.h264_quarter_store[t][position](dst, at, line_size);
            kit.h264_quarter_store[t][position](dst + width * L, at + width * L, line_size);
        } else {
            kit.h264_quarter_store[t + 1][position](dst, at, line_size);
            kit.h264_quarter_store[t + 1][position](dst + height, at + height, line_size);
        }
        return;
    }
    glimmer_interpolate_block(dst, src, scratch, line_size, width, height, fx, fy);
}

void glimmer_install_motion_routines(DspKit *kit) {
    for (int w = 0; w < 2; w++)
        for (int p = 0; p < 16; p++) {
            kit->quarter_pel_store[w][p] = kit->h264_quarter_store[w][p];
            kit->quarter_pel_store_truncating[w][p] = kit->h264_quarter_store[w][p];
        }
    const RowPredictionRoutine halves[2][4] = {
        {half_pel<16, 0, 0>, half_pel<16, 8, 0>, half_pel<16, 0, 8>, half_pel<16, 8, 8>},
        {half_pel<8, 0, 0>, half_pel<8, 8, 0>, half_pel<8, 0, 8>, half_pel<8, 8, 8>},
    };
    for (int w = 0; w < 2; w++)
        for (int p = 0; p < 4; p++) {
            kit->half_pel_store[w][p] = halves[w][p];
            kit->half_pel_store_truncating[w][p] = halves[w][p];
        }
}
