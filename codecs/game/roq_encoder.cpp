/*
 * Codes 4:4:4 pictures as RoQ chunks. For each picture it clusters the source into cells and
 * quads, searches motion against the previous reconstruction, measures the distortion of the
 * possible codes for each 8x8 cel and its 4x4 quarters, and picks codes by distortion plus lambda
 * times bits, raising lambda while the result is over budget. Writing the chunks also paints
 * current_frame as a decoder would, so later pictures are predicted from pixels the decoder has.
 * All distortions must therefore be measured before writing starts, while current_frame still
 * holds the picture from two back. The picture pointers and motion arrays swap at the end.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "codecs/game/roq.h"
#include "codecs/game/roq_codebook.h"
#include "util/byte_order.h"
#include "util/log.h"
#include "util/memory.h"
#include "util/random.h"

namespace {

constexpr int CELLS = 256;
// One short of 256 so that the count fits the low byte of the codebook chunk's argument; 256 would
// be stored there as 0.
constexpr int QUADS = 255;
// Counted in bits: 0x80008 is 524296 bits, or 65537 bytes.
constexpr int BIT_BUDGET = 0x80008;  // the picture must code below this
// A vector part d is stored as 8 - d in four bits: -7 gives 15 and 7 gives 1, while -8 would give
// 16 and not fit.
constexpr int MAX_VECTOR = 7;
// Retries raise lambda by this factor; past the cap or the retry bound the
// budget gives way (a key picture of very many blocks cannot meet it).
constexpr double LAMBDA_GROWTH = 1.25;
constexpr int MAX_RETRIES = 200;
constexpr uint64_t LAMBDA_CAP = uint64_t(1) << 40;
// Stands for a code that may not be used. Real distortions stay far below it: an 8x8 block reaches
// at most 64 * 255 * 255 * 6 = 24969600.
constexpr int64_t UNAVAILABLE = INT32_MAX;

struct RoqMotion {
    int32_t dx, dy;
};

// Holds what lasts from picture to picture. The base part has the reconstructed pictures and
// codebooks that the shared painting functions work on.
struct RoqEncoderState {
    RoqState base;
    RandomGenerator random;
    uint64_t lambda;
    // One vector per 4x4 or 8x8 block, in rows across the picture. The last_ arrays only supply
    // candidates for the next search.
    RoqMotion *this_motion4, *last_motion4;
    RoqMotion *this_motion8, *last_motion8;
    // 0 marks a key picture, which uses neither motion nor kept blocks. At 1 motion is allowed,
    // but keeping is not, because current_frame still dates from before the key picture.
    int32_t frames_since_key;
    const Picture *frame_to_encode;
    uint8_t *output;
};

// The distortions are indexed by the two-bit code: 0 keep, 1 motion, 2 quad, 3 four cells. Cell
// and quad indexes count in the full codebooks and are renumbered only when written.
struct RoqSubcelEvaluation {
    int64_t eval_dist[4];
    int32_t best_bit_use;
    int32_t best_coding;
    int32_t cell_indexes[4];
    RoqMotion motion;
    int32_t cb_entry;
};

// An 8x8 block. Entries 0 to 2 of eval_dist do not depend on lambda; entry 3 is the sum over the
// chosen quarters, so choose_cel fills it anew for every lambda.
struct RoqCelEvaluation {
    int64_t eval_dist[4];
    int32_t best_coding;
    int32_t best_bit_use;
    RoqSubcelEvaluation quarters[4];
    RoqMotion motion;
    int32_t cb_entry;
    int32_t source_x, source_y;
};

// Samples of one block, plane by plane, size x size each.
struct Unpacked4 {
    uint8_t p[3][16];
};
struct Unpacked8 {
    uint8_t p[3][64];
};

// Scratch data for one picture. The use counts belong to the latest choice of codes, and the
// numbers are set only for entries whose use count is not zero.
struct WorkData {
    int code_counts[4];
    int64_t main_chunk_bits;
    int cell_use[CELLS];
    int quad_use[CELLS];
    RoqCell quad_codebook[QUADS][4];
    // The quads as they will really look, at 4x4 and doubled to 8x8, so that comparing with them
    // gives the true distortion.
    Unpacked4 quad4[QUADS];
    Unpacked8 quad8[QUADS];
    uint8_t cell2[CELLS][3][4];
    int quad_number[CELLS];
    int cell_number[CELLS];
    // Four cell indexes per 4x4 block, at block * 4 + part.
    std::vector<int32_t> closest_cell;
};

// Two bits for the code plus eight for each argument byte: one for motion or a quad, four for the
// cells, hence 2 + 4 * 8 = 34.
constexpr int SUB_BITS[4] = {2, 10, 10, 34};
constexpr int CEL_BITS[3] = {2, 10, 10};
constexpr int REFINE[8][2] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}};

// A luma error counts four times as much as the same error in one chroma plane.
inline int64_t weight(int plane) { return plane == 0 ? 4 : 1; }

// Distortion of the source block at (x, y) against a picture block at (rx, ry).
int64_t block_vs_picture(const Picture *src, int x, int y, const Picture *ref, int rx, int ry, int size) {
    int64_t d = 0;
    for (int plane = 0; plane < 3; plane++) {
        int64_t sum = 0;
        for (int row = 0; row < size; row++) {
            const uint8_t *a = src->planes[plane] + ptrdiff_t(y + row) * src->line_sizes[plane] + x;
            const uint8_t *b = ref->planes[plane] + ptrdiff_t(ry + row) * ref->line_sizes[plane] + rx;
            for (int col = 0; col < size; col++) {
                const int t = a[col] - b[col];
                sum += t * t;
            }
        }
        d += weight(plane) * sum;
    }
    return d;
}

// Distortion against unpacked samples (size x size per plane, planes apart by stride).
int64_t block_vs_samples(const Picture *src, int x, int y, const uint8_t *samples, int plane_stride, int size) {
    int64_t d = 0;
    for (int plane = 0; plane < 3; plane++) {
        int64_t sum = 0;
        const uint8_t *b = samples + plane * plane_stride;
        for (int row = 0; row < size; row++) {
            const uint8_t *a = src->planes[plane] + ptrdiff_t(y + row) * src->line_sizes[plane] + x;
            for (int col = 0; col < size; col++) {
                const int t = a[col] - b[row * size + col];
                sum += t * t;
            }
        }
        d += weight(plane) * sum;
    }
    return d;
}

bool vector_fits(const RoqEncoderState *e, int x, int y, RoqMotion m, int size) {
    if (m.dx < -MAX_VECTOR || m.dx > MAX_VECTOR || m.dy < -MAX_VECTOR || m.dy > MAX_VECTOR) return false;
    const int sx = x + m.dx, sy = y + m.dy;
    // The whole reference block has to lie inside the picture. At width 32 and size 8, a block at
    // x = 24 cannot move right, as 25 is more than 32 - 8.
    return sx >= 0 && sy >= 0 && sx <= e->base.width - size && sy <= e->base.height - size;
}

int64_t motion_distortion(const RoqEncoderState *e, int x, int y, RoqMotion m, int size) {
    if (!vector_fits(e, x, y, m, size)) return UNAVAILABLE;
    // The reference is the reconstruction and not the earlier source picture, so the coding loss
    // already in it is counted.
    return block_vs_picture(e->frame_to_encode, x, y, e->base.last_frame, x + m.dx, y + m.dy, size);
}

// Finds a vector for each block by trying likely candidates and then walking downhill from the
// best. The run for size 8 must come before the one for size 4, which reads this_motion8 of the
// same picture.
void roq_motion_search(RoqEncoderState *e, int size) {
    const int columns = e->base.width / size, rows = e->base.height / size, count = columns * rows;
    RoqMotion *here = size == 4 ? e->this_motion4 : e->this_motion8;
    const RoqMotion *before = size == 4 ? e->last_motion4 : e->last_motion8;
    for (int by = 0; by < rows; by++)
        for (int bx = 0; bx < columns; bx++) {
            const int x = bx * size, y = by * size, index = by * columns + bx;
            RoqMotion best{0, 0};
            // The zero vector fits at every block, so the search starts from a real distortion.
            // Later candidates have to be strictly better, so ties keep the earlier vector.
            int64_t best_d = motion_distortion(e, x, y, best, size);
            auto consider = [&](RoqMotion m) {
                if (!vector_fits(e, x, y, m, size)) return;
                const int64_t d = motion_distortion(e, x, y, m, size);
                if (d < best_d) {
                    best_d = d;
                    best = m;
                }
            };
            if (size == 4) consider(e->this_motion8[(y / 8) * (e->base.width / 8) + x / 8]);
            // Vectors of the previous picture at this block, the next one and the one below. At
            // the end of a row, index + 1 is the first block of the next row; that does no harm,
            // since a candidate wins only by its measured distortion.
            for (int i : {index, index + 1, index + columns})
                if (i < count) consider(before[i]);
            if (by > 0) {
                const RoqMotion zero{0, 0};
                const RoqMotion left = bx > 0 ? here[index - 1] : zero;
                const RoqMotion up = here[index - columns];
                const RoqMotion up_right = bx + 1 < columns ? here[index - columns + 1] : zero;
                // The middle of three values: for 3, -1 and 5 the inner terms are -1 and 3, and
                // the larger, 3, is the result. The parts are taken separately, so the vector can
                // differ from all three neighbours.
                auto median = [](int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); };
                consider({median(left.dx, up.dx, up_right.dx), median(left.dy, up.dy, up_right.dy)});
                consider(left);
                consider(up);
                consider(up_right);
            } else if (bx > 0) {
                consider(here[index - 1]);
            }
            // Tries the eight neighbours of a fixed centre, then moves to the best. The centre is
            // copied because consider changes best on the way. Each further round needs a smaller
            // distortion, so the loop ends.
            for (bool changed = true; changed;) {
                const RoqMotion start = best;
                const int64_t start_d = best_d;
                for (const auto &r : REFINE) consider({start.dx + r[0], start.dy + r[1]});
                changed = best_d != start_d;
            }
            here[index] = best;
        }
}

void roq_evaluate_subcel(RoqSubcelEvaluation *sub, int x, int y, RoqEncoderState *e, const WorkData *w) {
    const Picture *src = e->frame_to_encode;
    if (e->frames_since_key != 0) {
        sub->motion = e->this_motion4[(y / 4) * (e->base.width / 4) + x / 4];
        sub->eval_dist[1] = motion_distortion(e, x, y, sub->motion, 4);
    } else {
        sub->eval_dist[1] = UNAVAILABLE;
    }
    // current_frame has not been painted yet and shows what a decoder would keep for code 0.
    sub->eval_dist[0] =
        e->frames_since_key > 1 ? block_vs_picture(src, x, y, e->base.current_frame, x, y, 4) : UNAVAILABLE;
    int64_t best = INT64_MAX;
    for (int q = 0; q < QUADS; q++) {
        const int64_t d = block_vs_samples(src, x, y, w->quad4[q].p[0], 16, 4);
        if (d < best) {
            best = d;
            sub->cb_entry = q;
        }
    }
    sub->eval_dist[2] = best;
    const int block = (y / 4) * (e->base.width / 4) + x / 4;
    int64_t d3 = 0;
    for (int i = 0; i < 4; i++) {
        // Relies on the order in which build_codebooks lays out its points: 4x4 blocks row by row,
        // four 2x2 parts in each.
        sub->cell_indexes[i] = w->closest_cell[size_t(block) * 4 + size_t(i)];
        d3 += block_vs_samples(src, x + (i & 1) * 2, y + (i >> 1) * 2, w->cell2[sub->cell_indexes[i]][0], 4, 2);
    }
    sub->eval_dist[3] = d3;
}

// Picks the cheapest code among those available; distortions stay as evaluated.
template <int N>
int choose(const int64_t (&dist)[4], const int *bits, uint64_t lambda, int *bit_use) {
    uint64_t best = UINT64_MAX;
    // The quad code is measured for every block, so it is a valid choice even when the others are
    // unavailable.
    int choice = 2;
    for (int code = 0; code < N; code++) {
        if (dist[code] >= UNAVAILABLE) continue;
        // With lambda 256, distortion 100 at 10 bits costs 12800 + 2560 = 15360, while distortion
        // 110 at 2 bits costs 14080 + 512 = 14592 and wins. With lambda 0 only distortion counts.
        const uint64_t cost = 128 * uint64_t(dist[code]) + lambda * uint64_t(bits[code]);
        if (cost < best) {
            best = cost;
            choice = code;
        }
    }
    *bit_use = bits[choice];
    return choice;
}

void evaluate_cel(RoqCelEvaluation *cel, RoqEncoderState *e, const WorkData *w) {
    const Picture *src = e->frame_to_encode;
    const int x = cel->source_x, y = cel->source_y;
    if (e->frames_since_key != 0) {
        cel->motion = e->this_motion8[(y / 8) * (e->base.width / 8) + x / 8];
        cel->eval_dist[1] = motion_distortion(e, x, y, cel->motion, 8);
    } else {
        cel->eval_dist[1] = UNAVAILABLE;
    }
    cel->eval_dist[0] =
        e->frames_since_key > 1 ? block_vs_picture(src, x, y, e->base.current_frame, x, y, 8) : UNAVAILABLE;
    int64_t best = INT64_MAX;
    for (int q = 0; q < QUADS; q++) {
        const int64_t d = block_vs_samples(src, x, y, w->quad8[q].p[0], 64, 8);
        if (d < best) {
            best = d;
            cel->cb_entry = q;
        }
    }
    cel->eval_dist[2] = best;
    for (int i = 0; i < 4; i++) roq_evaluate_subcel(&cel->quarters[i], x + (i & 1) * 4, y + (i >> 1) * 4, e, w);
}

// Chooses the codes of one cel under the current lambda and counts them.
void choose_cel(RoqCelEvaluation *cel, uint64_t lambda, WorkData *w) {
    int64_t d3 = 0;
    // Starts with the cel's own code; four quarters of 34 bits bring it to at most 138.
    int bits3 = 2;
    for (RoqSubcelEvaluation &sub : cel->quarters) {
        sub.best_coding = choose<4>(sub.eval_dist, SUB_BITS, lambda, &sub.best_bit_use);
        d3 += sub.eval_dist[sub.best_coding];
        bits3 += sub.best_bit_use;
    }
    cel->eval_dist[3] = d3;
    const int bits[4] = {CEL_BITS[0], CEL_BITS[1], CEL_BITS[2], bits3};
    cel->best_coding = choose<4>(cel->eval_dist, bits, lambda, &cel->best_bit_use);
    w->main_chunk_bits += cel->best_bit_use;
    w->code_counts[cel->best_coding]++;
    if (cel->best_coding == 2) w->quad_use[cel->cb_entry]++;
    // The quarters' codes are written only for code 3. Counting them for other cels would put
    // entries into the codebook chunk that no block uses.
    if (cel->best_coding != 3) return;
    for (const RoqSubcelEvaluation &sub : cel->quarters) {
        if (sub.best_coding == 2) w->quad_use[sub.cb_entry]++;
        if (sub.best_coding == 3)
            for (int c : sub.cell_indexes) w->cell_use[c]++;
    }
}

void choose_all(std::vector<RoqCelEvaluation> &cels, uint64_t lambda, WorkData *w) {
    // The counts start from zero for each lambda; otherwise a retry would add to the choices it
    // replaces.
    std::memset(w->code_counts, 0, sizeof w->code_counts);
    std::memset(w->cell_use, 0, sizeof w->cell_use);
    std::memset(w->quad_use, 0, sizeof w->quad_use);
    w->main_chunk_bits = 0;
    for (RoqCelEvaluation &cel : cels) choose_cel(&cel, lambda, w);
}

// Clusters the points and stores the result as cells. A quad is a point of 24 values, four cells
// of 6, so 255 quads fill 1020 cells of the output, which must have room for them.
void roq_generate_codebook(RoqEncoderState *e, const std::vector<int32_t> &points, int count, int32_t *nearest,
                           RoqCell *out, int cell_size, int entries) {
    const int dimension = 6 * (cell_size == 4 ? 4 : 1);
    std::vector<int32_t> book(size_t(entries) * size_t(dimension));
    codebook_cluster_init(points.data(), dimension, count, book.data(), entries, 1, nearest, &e->random);
    codebook_cluster_refine(points.data(), dimension, count, book.data(), entries, 1, nearest, &e->random);
    for (int i = 0; i < entries * dimension / 6; i++) {
        const int32_t *v = book.data() + size_t(i) * 6;
        for (int k = 0; k < 4; k++) out[i].y[k] = uint8_t(std::clamp(v[k], 0, 255));
        out[i].u = uint8_t(std::clamp(v[4], 0, 255));
        out[i].v = uint8_t(std::clamp(v[5], 0, 255));
    }
}

int64_t cell_distance(const RoqCell &a, const uint8_t (&b)[3][4]) {
    int64_t d = 0;
    for (int k = 0; k < 4; k++) {
        const int ty = a.y[k] - b[0][k], tu = a.u - b[1][k], tv = a.v - b[2][k];
        // The single chroma pair is compared with each of the four samples, which gives the same 4
        // to 1 weighting as the block distortions.
        d += 4 * ty * ty + tu * tu + tv * tv;
    }
    return d;
}

// Builds both codebooks from the source picture and then expresses each quad through the cells,
// since a quad can be sent only as four cell indexes.
void build_codebooks(RoqEncoderState *e, WorkData *w) {
    const Picture *src = e->frame_to_encode;
    const int width = e->base.width, height = e->base.height;
    const int blocks = width * height / 16;
    std::vector<int32_t> points(size_t(blocks) * 24);
    int32_t *p = points.data();
    for (int by = 0; by < height; by += 4)
        for (int bx = 0; bx < width; bx += 4)
            for (int part = 0; part < 4; part++) {
                // Each 2x2 part adds four luma values and two chroma means. The same array thus
                // serves as one 24-value point per 4x4 block and as four 6-value points.
                const int x = bx + (part & 1) * 2, y = by + (part >> 1) * 2;
                int u = 0, v = 0;
                for (int k = 0; k < 4; k++) {
                    const ptrdiff_t off0 = ptrdiff_t(y + (k >> 1)) * src->line_sizes[0] + x + (k & 1);
                    *p++ = src->planes[0][off0];
                    // Chroma is summed over the part and rounded to nearest below: 100, 101, 101,
                    // 101 sum to 403, and 405 / 4 gives 101.
                    u += src->planes[1][ptrdiff_t(y + (k >> 1)) * src->line_sizes[1] + x + (k & 1)];
                    v += src->planes[2][ptrdiff_t(y + (k >> 1)) * src->line_sizes[2] + x + (k & 1)];
                }
                *p++ = (u + 2) / 4;
                *p++ = (v + 2) / 4;
            }
    std::vector<int32_t> nearest4(static_cast<size_t>(blocks));
    roq_generate_codebook(e, points, blocks, nearest4.data(), &w->quad_codebook[0][0], 4, QUADS);
    w->closest_cell.assign(size_t(blocks) * 4, 0);
    // This run also fills closest_cell. It must come before the quad loop below, which needs the
    // finished cells.
    roq_generate_codebook(e, points, blocks * 4, w->closest_cell.data(), e->base.cells, 2, CELLS);

    for (int c = 0; c < CELLS; c++) {
        const RoqCell &cell = e->base.cells[c];
        for (int k = 0; k < 4; k++) {
            w->cell2[c][0][k] = cell.y[k];
            w->cell2[c][1][k] = cell.u;
            w->cell2[c][2][k] = cell.v;
        }
    }
    for (int q = 0; q < QUADS; q++) {
        for (int part = 0; part < 4; part++) {
            const RoqCell &want = w->quad_codebook[q][part];
            uint8_t target[3][4];
            for (int k = 0; k < 4; k++) {
                target[0][k] = want.y[k];
                target[1][k] = want.u;
                target[2][k] = want.v;
            }
            // The clustered part is replaced by its nearest cell, and the samples below are taken
            // from that cell and not from the cluster mean.
            int best = 0;
            int64_t best_d = INT64_MAX;
            for (int c = 0; c < CELLS; c++) {
                const int64_t d = cell_distance(e->base.cells[c], target);
                if (d < best_d) {
                    best_d = d;
                    best = c;
                }
            }
            e->base.quad_cells[q].index[part] = best;
            const RoqCell &cell = e->base.cells[best];
            const int ox = (part & 1) * 2, oy = (part >> 1) * 2;
            for (int k = 0; k < 4; k++) {
                const int sx = ox + (k & 1), sy = oy + (k >> 1);
                const uint8_t values[3] = {cell.y[k], cell.u, cell.v};
                for (int plane = 0; plane < 3; plane++) {
                    w->quad4[q].p[plane][sy * 4 + sx] = values[plane];
                    // Each sample becomes 2x2 in the doubled quad: sx = 3, sy = 1 covers columns 6
                    // and 7 of rows 2 and 3, and r = 3 lands at 3 * 8 + 7 = 31.
                    for (int r = 0; r < 4; r++)
                        w->quad8[q].p[plane][(2 * sy + (r >> 1)) * 8 + 2 * sx + (r & 1)] = values[plane];
                }
            }
        }
    }
}

// Codes go into 16-bit words from the top; the argument bytes of a word's
// codes follow it.
struct CodeWriter {
    uint8_t *out = nullptr;
    uint32_t word = 0;
    int codes = 0;
    // Holds the bytes of at most seven codes, since the eighth flushes the word; at four bytes
    // each that is 28.
    uint8_t side[40] = {};
    int side_count = 0;

    void flush() {
        store_le16(out, uint16_t(word));
        out += 2;
        std::memcpy(out, side, size_t(side_count));
        out += side_count;
        word = 0;
        codes = 0;
        side_count = 0;
    }
    void code(int c) {
        // The first code lands in bits 15 and 14 and the eighth in bits 1 and 0, the order in
        // which CodeReader takes them out.
        word |= uint32_t(c) << (14 - 2 * codes);
        if (++codes == 8) flush();
    }
    // Bytes of the code just put; they travel after its word.
    void byte(int b) {
        if (codes == 0) {
            // The code that owns this byte completed the word, which is already out.
            *out++ = uint8_t(b);
            return;
        }
        side[side_count++] = uint8_t(b);
    }
};

uint8_t *put_chunk_header(uint8_t *p, uint16_t id, uint32_t size, uint16_t argument) {
    store_le16(p, id);
    store_le32(p + 2, size);
    store_le16(p + 6, argument);
    return p + ROQ_CHUNK_HEADER;
}

// For dx = 3 and dy = -2 this is 0x50 | 10 = 0x5A. No mean is subtracted, because the vector chunk
// is written with argument 0.
uint8_t motion_byte(RoqMotion m) { return uint8_t(((8 - m.dx) << 4) | ((8 - m.dy) & 15)); }

void paint_quad(RoqState *s, int x, int y, int q, bool doubled) {
    const int step = doubled ? 4 : 2;
    for (int i = 0; i < 4; i++) {
        const RoqCell &cell = s->cells[s->quad_cells[q].index[i]];
        if (doubled)
            roq_paint_cell_doubled(s, x + (i & 1) * step, y + (i >> 1) * step, cell);
        else
            roq_paint_cell(s, x + (i & 1) * step, y + (i >> 1) * step, cell);
    }
}

// Writes the codebook and vector chunks and paints the reconstruction in the same pass. It adds to
// cell_use, so it may run only once for each choice of codes.
uint8_t *write_chunks(RoqEncoderState *e, WorkData *w, const std::vector<RoqCelEvaluation> &cels, uint8_t *p) {
    RoqState *s = &e->base;
    int nq = 0, nc = 0;
    for (int q = 0; q < QUADS; q++) {
        if (!w->quad_use[q]) continue;
        w->quad_number[q] = nq++;
        // A quad needs its cells in the chunk even when no block names them directly, so they are
        // counted before the cells get their numbers.
        for (int c : s->quad_cells[q].index) w->cell_use[c]++;
    }
    for (int c = 0; c < CELLS; c++)
        if (w->cell_use[c]) w->cell_number[c] = nc++;
    // A picture made only of kept and moved blocks uses no cells and gets no codebook chunk.
    if (nc) {
        // 256 cells are stored as 0. If there are no quads either, the size of 1536 tells the
        // decoder that the quad count of 0 means none.
        p = put_chunk_header(p, ROQ_CHUNK_CODEBOOK, uint32_t(6 * nc + 4 * nq), uint16_t(((nc & 255) << 8) | nq));
        for (int c = 0; c < CELLS; c++) {
            if (!w->cell_use[c]) continue;
            std::memcpy(p, s->cells[c].y, 4);
            p[4] = s->cells[c].u;
            p[5] = s->cells[c].v;
            p += 6;
        }
        for (int q = 0; q < QUADS; q++) {
            if (!w->quad_use[q]) continue;
            // Quads must refer to the numbers under which the cells were just written, as the
            // decoder sees only those.
            for (int c : s->quad_cells[q].index) *p++ = uint8_t(w->cell_number[c]);
        }
    }
    uint8_t *header = p;
    CodeWriter out;
    // Room is left for the header, whose size field is known only after the last code.
    out.out = p + ROQ_CHUNK_HEADER;
    for (const RoqCelEvaluation &cel : cels) {
        const int x = cel.source_x, y = cel.source_y;
        out.code(cel.best_coding);
        switch (cel.best_coding) {
        case 0: break;
        case 1:
            out.byte(motion_byte(cel.motion));
            roq_move_block8(s, x, y, cel.motion.dx, cel.motion.dy);
            break;
        case 2:
            // The stream gets the new number, while painting uses the full index, because the
            // encoder's own tables are not renumbered.
            out.byte(w->quad_number[cel.cb_entry]);
            paint_quad(s, x, y, cel.cb_entry, true);
            break;
        default:
            for (int i = 0; i < 4; i++) {
                const RoqSubcelEvaluation &sub = cel.quarters[i];
                const int px = x + (i & 1) * 4, py = y + (i >> 1) * 4;
                out.code(sub.best_coding);
                if (sub.best_coding == 1) {
                    out.byte(motion_byte(sub.motion));
                    roq_move_block4(s, px, py, sub.motion.dx, sub.motion.dy);
                } else if (sub.best_coding == 2) {
                    out.byte(w->quad_number[sub.cb_entry]);
                    paint_quad(s, px, py, sub.cb_entry, false);
                } else if (sub.best_coding == 3) {
                    for (int k = 0; k < 4; k++) {
                        out.byte(w->cell_number[sub.cell_indexes[k]]);
                        roq_paint_cell(s, px + (k & 1) * 2, py + (k >> 1) * 2, s->cells[sub.cell_indexes[k]]);
                    }
                }
            }
        }
    }
    while (out.codes) out.code(0);
    // The size is what was written: the bit count misses the filler word
    // whenever the number of codes is 4 past a multiple of 8.
    put_chunk_header(header, ROQ_CHUNK_VQ, uint32_t(out.out - header - ROQ_CHUNK_HEADER), 0);
    return out.out;
}

int roq_encoder_init(CodecSession *session) {
    auto *e = static_cast<RoqEncoderState *>(session->private_state);
    // The fixed seed starts each session with the same random sequence.
    random_init(1, &e->random);
    e->frames_since_key = 0;
    const int width = session->width, height = session->height;
    // The loops over macroblocks, cels and 4x4 blocks use exact divisions of the size and handle
    // no partial blocks.
    if (width <= 0 || height <= 0 || width % 16 || height % 16) {
        log_message(session, LogLevel::Error, "roq: the picture size %dx%d is not a multiple of 16\n", width, height);
        return -1;
    }
    // Logged but accepted: 320x240 passes the test for multiples of 16, gives this message and is
    // still coded.
    if ((width & (width - 1)) || (height & (height - 1)))
        log_message(session, LogLevel::Error, "roq: %dx%d is not a power of two in each direction\n", width, height);
    if (image_check_dimensions(session, width, height) < 0) {
        log_message(session, LogLevel::Error, "roq: cannot code %dx%d pictures\n", width, height);
        return -1;
    }
    e->base.session = session;
    e->base.last_frame = &e->base.frames[0];
    e->base.current_frame = &e->base.frames[1];
    e->base.width = width;
    e->base.height = height;
    e->base.first_frame = 1;
    const size_t n4 = size_t(width) * height / 16, n8 = size_t(width) * height / 64;
    // The vectors start as zero, so the first search has defined candidates from the previous
    // picture.
    e->this_motion4 = static_cast<RoqMotion *>(memory_alloc_zeroed(n4 * sizeof(RoqMotion)));
    e->last_motion4 = static_cast<RoqMotion *>(memory_alloc_zeroed(n4 * sizeof(RoqMotion)));
    e->this_motion8 = static_cast<RoqMotion *>(memory_alloc_zeroed(n8 * sizeof(RoqMotion)));
    e->last_motion8 = static_cast<RoqMotion *>(memory_alloc_zeroed(n8 * sizeof(RoqMotion)));
    if (!e->this_motion4 || !e->last_motion4 || !e->this_motion8 || !e->last_motion8) {
        log_message(session, LogLevel::Error, "roq: no memory for the motion vectors\n");
        return -1;
    }
    return 0;
}

int roq_encoder_encode_picture(CodecSession *session, uint8_t *buffer, int buffer_size, const void *in) {
    auto *e = static_cast<RoqEncoderState *>(session->private_state);
    RoqState *s = &e->base;
    const Picture *picture = static_cast<const Picture *>(in);
    // No picture is held back for later, so a call without input has nothing to write.
    if (!picture) return 0;
    s->session = session;
    e->frame_to_encode = picture;
    e->output = buffer;
    // A quality of 0 selects lambda 256; otherwise lambda is one less than the quality, so 1 gives
    // lambda 0.
    e->lambda = std::min(picture->quality ? uint64_t(uint32_t(picture->quality) - 1) : 256, LAMBDA_CAP);
    const int64_t blocks8 = int64_t(s->width) * s->height / 64;
    // Each cel takes at most 138 bits, and the rest is for codebook and headers. A 64x64 picture
    // has 64 cels: 1104 + 2568 = 3672 bytes. The writers do not check for space, so this test must
    // come first.
    const int64_t room = (blocks8 * 138 + 7) / 8 + 2568;
    if (buffer_size < room) {
        log_message(session, LogLevel::Error, "roq: %d bytes of output room, %lld needed\n", buffer_size,
                    static_cast<long long>(room));
        return -1;
    }
    // With an interval of 10, the first, eleventh and twenty-first pictures are key pictures.
    if (e->frames_since_key == session->key_interval) e->frames_since_key = 0;

    uint8_t *p = buffer;
    // Happens once per session. Neither picture needs clearing: the key picture reads no earlier
    // pixels, and the next one reads only last_frame.
    if (s->first_frame) {
        if (session->acquire_picture(session, s->current_frame) != 0 ||
            session->acquire_picture(session, s->last_frame) != 0) {
            log_message(session, LogLevel::Error, "roq: no pictures to draw into\n");
            return -1;
        }
        p = put_chunk_header(p, ROQ_CHUNK_INFO, 8, 0);
        store_le16(p, uint16_t(s->width));
        store_le16(p + 2, uint16_t(s->height));
        p[4] = 8;
        p[5] = 0;
        p[6] = 4;
        p[7] = 0;
        p += 8;
        s->first_frame = 0;
    }

    auto *w = new WorkData();
    std::vector<RoqCelEvaluation> cels(static_cast<size_t>(blocks8));
    size_t i = 0;
    for (int my = 0; my < s->height; my += 16)
        for (int mx = 0; mx < s->width; mx += 16)
            for (int b = 0; b < 4; b++, i++) {
                cels[i] = RoqCelEvaluation{};
                // Macroblocks row by row with four cels in each, the order in which the decoder
                // asks for codes.
                cels[i].source_x = mx + (b & 1) * 8;
                cels[i].source_y = my + (b >> 1) * 8;
            }
    build_codebooks(e, w);
    // A key picture skips the search and leaves the vectors as they are; the evaluation does not
    // read them then.
    if (e->frames_since_key != 0) {
        roq_motion_search(e, 8);
        roq_motion_search(e, 4);
    }
    // Distortions do not depend on lambda, so retries only choose again.
    for (RoqCelEvaluation &cel : cels) evaluate_cel(&cel, e, w);
    choose_all(cels, e->lambda, w);
    for (int retry = 0; w->main_chunk_bits >= BIT_BUDGET && retry < MAX_RETRIES && e->lambda < LAMBDA_CAP;
         retry++) {
        // Growth by the factor alone would stall at small values, as 1 * 1.25 is cut back to 1;
        // adding at least 1 avoids that. From 256 the steps are 320, 400, 500.
        e->lambda = std::max(e->lambda + 1, uint64_t(double(e->lambda) * LAMBDA_GROWTH));
        choose_all(cels, e->lambda, w);
    }
    p = write_chunks(e, w, cels, p);
    delete w;

    // The new reconstruction becomes the reference. The picture before it becomes current_frame,
    // whose pixels the next picture may keep.
    std::swap(s->last_frame, s->current_frame);
    std::swap(e->this_motion4, e->last_motion4);
    std::swap(e->this_motion8, e->last_motion8);
    e->frames_since_key++;
    return int(p - buffer);
}

int roq_encoder_close(CodecSession *session) {
    auto *e = static_cast<RoqEncoderState *>(session->private_state);
    // A session closed before its first picture has acquired none, so only pictures with planes
    // are given back.
    for (Picture &p : e->base.frames)
        if (p.planes[0]) session->release_picture(session, &p);
    memory_free_and_clear(&e->this_motion4);
    memory_free_and_clear(&e->last_motion4);
    memory_free_and_clear(&e->this_motion8);
    memory_free_and_clear(&e->last_motion8);
    return 0;
}

// Full-size chroma is the only accepted layout, as the code above addresses all three planes with
// the same coordinates; -1 ends the list.
const int32_t ROQ_LAYOUTS[] = {PixelLayout::Planar444, -1};

}  // namespace

Codec roq_video_encoder = {"roqvideo",
                           MediaType::Video,
                           CodecIdentifier::RoqVideo,
                           int32_t(sizeof(RoqEncoderState)),
                           roq_encoder_init,
                           roq_encoder_encode_picture,
                           roq_encoder_close,
                           nullptr,
                           0,
                           nullptr,
                           nullptr,
                           nullptr,
                           ROQ_LAYOUTS};
