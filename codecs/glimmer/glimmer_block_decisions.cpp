// Glimmer's block decisions and the block-tree driver of the encoder.
#include "codecs/glimmer/glimmer_block_decisions.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "codec/media_enums.h"
#include "codecs/blockvideo/block_video_encoder.h"
#include "codecs/blockvideo/motion_estimation_embedded.h"
#include "codecs/glimmer/glimmer_block_refinement.h"
#include "codecs/glimmer/glimmer_block_tree.h"
#include "codecs/glimmer/glimmer_coding.h"
#include "codecs/glimmer/glimmer_encoder.h"
#include "codecs/glimmer/glimmer_state.h"
#include "dsp/dsp_kit.h"
#include "util/log.h"

namespace {

// Doubles as the mark for "no usable choice", so a real score must be below it to be taken.
constexpr int32_t COST_MAX = 2147483647;
constexpr int TRIAL_BYTES = 1024;

// Costs are summed in 64 bits and brought back here, so 3000000000 becomes COST_MAX rather than
// wrapping to a negative, seemingly excellent cost.
int32_t saturate(int64_t v) { return static_cast<int32_t>(v > COST_MAX ? COST_MAX : v < -COST_MAX ? -COST_MAX : v); }

// Rounds down, so 99 gives 9, and gives 0 for zero or less. The two loops correct a floating-point
// root that lands beside the exact one.
int isqrt(int64_t v) {
    if (v <= 0) return 0;
    int64_t q = static_cast<int64_t>(std::sqrt(static_cast<double>(v)));
    while (q * q > v) q--;
    while ((q + 1) * (q + 1) <= v) q++;
    return static_cast<int>(q);
}

// Orders a and b, then clamps c between them: 9, 2, 5 gives 5.
int median3(int a, int b, int c) {
    const int lo = a < b ? a : b, hi = a < b ? b : a;
    return c < lo ? lo : (c > hi ? hi : c);
}

// Sets the finest blocks a node covers.
void store_node(GlimmerState *g, int level, int x, int y, const GlimmerBlock &b) {
    // A node r levels above the finest covers 2^r by 2^r blocks: with r = 2, node (1, 0) fills
    // columns 4 to 7 of rows 0 to 3.
    const int w = g->block_columns << g->block_depth, r = g->block_depth - level;
    const int x0 = x << r, y0 = y << r;
    for (int j = 0; j < (1 << r); j++)
        for (int i = 0; i < (1 << r); i++) g->blocks[(y0 + j) * w + x0 + i] = b;
}

// A trial coder writing into its own scratch from the picture coder's state.
struct Trial {
    AdaptiveRangeCoder coder;
    uint8_t contexts[GLIMMER_BLOCK_CONTEXTS];
    uint8_t bytes[TRIAL_BYTES];

    explicit Trial(const GlimmerState *g) : coder(g->coder) {
        std::memcpy(contexts, g->block_contexts, sizeof contexts);
        // The pointers move to this object's own buffer, while the range and any outstanding bytes
        // carry on from the picture coder. A copied Trial would still point into the original's
        // buffer, so use it where it is built.
        coder.start = coder.position = bytes;
        coder.end = bytes + TRIAL_BYTES;
    }
};

struct Node {
    int level, x, y, r, index, bw, w, h;
    const GlimmerBlock *left, *top, *top_left, *top_right, *next, *below;
};

Node locate(const GlimmerState *g, int level, int x, int y) {
    Node n;
    n.level = level;
    n.x = x;
    n.y = y;
    n.w = g->block_columns << g->block_depth;
    n.h = g->block_rows << g->block_depth;
    n.r = g->block_depth - level;
    // Shifting the whole sum scales both coordinates at once: with w = 32 and r = 2, node (1, 1)
    // gives 33 << 2 = 132, which is row 4, column 4.
    n.index = (x + y * n.w) << n.r;
    n.bw = 16 >> level;
    const GlimmerTreeNeighbours t = glimmer_tree_neighbours(g, level, x, y);
    n.left = t.left;
    n.top = t.top;
    n.top_left = t.top_left;
    n.top_right = t.top_right;
    const int trx = (x + 1) << n.r, try_ = (y + 1) << n.r;
    n.next = trx < n.w ? &g->blocks[n.index + 1] : &glimmer_edge_block;
    n.below = try_ < n.h ? &g->blocks[n.index + n.w] : &glimmer_edge_block;
    return n;
}

// The direct neighbours weigh twice as much as the diagonal ones: four neighbours at level 1 give
// 2 + 2 + 1 + 1 = 6.
int split_context(const Node &n) {
    return 2 * n.left->level + 2 * n.top->level + n.top_left->level + n.top_right->level;
}

// Each set has 32 contexts, with 16 sets for reference 0 and 16 shared by the other references.
// The magnitude context must stay below 16 or the two groups would overlap; context 3 with
// reference 2 starts 32 * 19 = 608 in.
uint8_t *vector_contexts(uint8_t *contexts, int magnitude_context, int reference) {
    return contexts + GLIMMER_VECTOR_SETS + 32 * (magnitude_context + (reference ? 16 : 0));
}

// The best inter vector over the references, and its score.
struct InterChoice {
    int32_t score;
    int reference, vx, vy;
};

// Seeds one search per reference with neighbouring vectors and keeps the lowest score, the lower
// reference winning a tie. Without a source, scratch memory or references the score stays
// COST_MAX, which the caller takes as no inter choice.
InterChoice search_inter(GlimmerState *g, const Node &n) {
    MpegVideoState *m = &g->motion_state;
    CodecSession *s = g->session;
    InterChoice best{COST_MAX, 0, 0, 0};
    const int LS = g->current_picture.line_sizes[0];
    const uint8_t *source = g->input_pictures[1].planes[0];
    if (!source || !m->search_scratch || g->reference_count <= 0) return best;
    const int shift = (s->flags & CodecFlag::QuarterPel) ? 2 : 1;
    const int bw = n.bw;
    // The limits are in whole pixels and let a block reach 14 pixels past the picture's edge. For
    // 16-pixel blocks in a picture 10 blocks wide, column 2 may move from -46 to 160 - 48 + 14 =
    // 126.
    const int x_min = -n.x * bw - 14, y_min = -n.y * bw - 14;
    const int x_max = g->block_columns * 16 - (n.x + 1) * bw + 14;
    const int y_max = g->block_rows * 16 - (n.y + 1) * bw + 14;
    const int X = x_max * (1 << shift), Y = y_max * (1 << shift);
    int pl[2] = {n.left->mv_x, n.left->mv_y}, pt[2] = {n.top->mv_x, n.top->mv_y};
    int ptr[2] = {n.top_right->mv_x, n.top_right->mv_y};
    // Blocks further left or higher may point further right or down than this one can, so their
    // vectors are cut at the upper limits. The top-right block starts further right and can also
    // point too far left, hence its extra lower limit in x.
    for (int *p : {pl, pt}) {
        if (p[0] > X) p[0] = X;
        if (p[1] > Y) p[1] = Y;
    }
    if (ptr[0] < x_min * (1 << shift)) ptr[0] = x_min * (1 << shift);
    if (ptr[0] > X) ptr[0] = X;
    if (ptr[1] > Y) ptr[1] = Y;
    const int pm[2] = {median3(pl[0], pt[0], ptr[0]), median3(pl[1], pt[1], ptr[1])};
    const int candidates[7][2] = {
        {pm[0], pm[1]},
        {pl[0], pl[1]},
        {pt[0], pt[1]},
        {ptr[0], ptr[1]},
        {g->blocks[n.index].mv_x, g->blocks[n.index].mv_y},
        {n.next->mv_x, n.next->mv_y},
        {n.below->mv_x, n.below->mv_y},
    };
    EmbeddedSearchBlock b{};
    b.source = source + static_cast<ptrdiff_t>(n.x + n.y * LS) * bw;
    b.stride = LS;
    b.size = bw;
    b.x_min = x_min;
    b.x_max = x_max;
    b.y_min = y_min;
    b.y_max = y_max;
    // The top row has no blocks above it, so the left vector alone predicts there.
    b.pred_x = n.y == 0 ? pl[0] : pm[0];
    b.pred_y = n.y == 0 ? pl[1] : pm[1];
    b.candidates = candidates;
    b.candidate_count = 7;
    for (int k = 0; k < g->reference_count && k < GLIMMER_MAX_REFERENCES; k++) {
        const uint8_t *ref = g->reference_pictures[k].planes[0];
        if (!ref) continue;
        b.reference = ref + static_cast<ptrdiff_t>(n.y * bw) * LS + n.x * bw;
        int vx = 0, vy = 0;
        int64_t score = motion_estimation_embedded_search(m, b, &vx, &vy);
        // Charges for the reference index on top of the search's score, so a later reference has
        // to match better to win.
        score += int64_t(2) * m->penalty_factor * glimmer_log2(unsigned(2 * k));
        if (g->reference_vectors[k]) {
            g->reference_vectors[k][2 * n.index] = int16_t(vx);
            g->reference_vectors[k][2 * n.index + 1] = int16_t(vy);
            g->reference_scores[k][n.index] = uint32_t(saturate(score));
        }
        if (score < best.score) best = {saturate(score), k, vx, vy};
    }
    return best;
}

}  // namespace

// Counts whole bytes, including those held back, then takes off the log2 of the range, since a
// wide range still has room for more symbols. With 3 bytes out, one pending and a log2 of 15 the
// result is 32 - 15 = 17. Use differences between two counts to price symbols.
int glimmer_coder_bit_count(const AdaptiveRangeCoder &c) {
    return int(8 * ((c.position - c.start) + c.outstanding + (c.pending_byte >= 0 ? 1 : 0))) -
           glimmer_log2(unsigned(c.range));
}

// Must run before glimmer_encoder_decide_block searches, and again when the lambdas or the
// session's compares change, because the penalty factors are computed from them here.
void glimmer_prepare_block_search(GlimmerState *g) {
    CodecSession *s = g->session;
    MpegVideoState *m = &g->motion_state;
    m->motion_compare = s->motion_compare;
    m->subsample_compare = s->subsample_motion_compare;
    m->macroblock_compare = s->macroblock_compare;
    m->search_pattern_size = s->motion_search_pattern;
    m->motion_estimation_method = s->motion_search_method;
    m->quarter_sample_vectors = (s->flags & CodecFlag::QuarterPel) ? 1 : 0;
    // The session's compares (a kind the kit lacks keeps what set-up chose).
    CompareRoutine chosen[5];
    if (dsp_kit_select_compare(&m->dsp_kit, chosen, s->motion_compare) == 0 && chosen[0])
        std::memcpy(m->dsp_kit.chosen_motion_compare, chosen, sizeof chosen);
    if (dsp_kit_select_compare(&m->dsp_kit, chosen, s->subsample_motion_compare) == 0 && chosen[0])
        std::memcpy(m->dsp_kit.chosen_compare_c, chosen, sizeof chosen);
    m->penalty_factor = motion_penalty_factor(g->rd_lambda, g->rd_lambda_squared, s->motion_compare);
    m->subsample_penalty_factor =
        motion_penalty_factor(g->rd_lambda, g->rd_lambda_squared, s->subsample_motion_compare);
    m->macroblock_penalty_factor = motion_penalty_factor(g->rd_lambda, g->rd_lambda_squared, s->macroblock_compare);
}

// Prices a node as one inter leaf, one intra leaf and four children, and returns the lowest cost.
// Leaves are priced on Trial copies, while the children are coded for real through g->coder. On
// return the coder, its contexts and g->blocks all match the winner, which the following nodes
// rely on for their contexts and predictions.
int glimmer_encoder_decide_block(GlimmerState *g, int level, int x, int y) {
    if (g->is_key_picture) {
        glimmer_write_block_tree(g, level, x, y);
        return 0;
    }
    const Node n = locate(g, level, x, y);
    MpegVideoState *m = &g->motion_state;
    const int lambda2 = g->rd_lambda_squared;
    const GlimmerBlock left = *n.left, top = *n.top, top_right = *n.top_right;

    // What the coder held at entry: a leaf decision goes back to it and is
    // written by the block-tree writer, so the decoder reads what we decided.
    const AdaptiveRangeCoder entry_coder = g->coder;
    uint8_t entry_contexts[GLIMMER_BLOCK_CONTEXTS];
    std::memcpy(entry_contexts, g->block_contexts, sizeof entry_contexts);
    // Leaves out the bytes already written, because a trial starts with none. Subtracting it from
    // a trial's count gives the bits of that leaf alone.
    const int base = glimmer_coder_bit_count(g->coder) - int(8 * (g->coder.position - g->coder.start));
    const int s_ctx = split_context(n);
    const int kind_ctx = GLIMMER_KIND_CONTEXT + (left.kind & 1) + (top.kind & 1);

    // Inter: search, then the exact bits of the leaf.
    const InterChoice inter = search_inter(g, n);
    int32_t inter_cost = COST_MAX;
    if (inter.score < COST_MAX) {
        Trial t(g);
        // A 1 marks a leaf and a 0 a split; at the finest level no flag is written, as no split is
        // possible.
        if (level < g->block_depth) range_coder_put_bit(&t.coder, &t.contexts[GLIMMER_SPLIT_CONTEXT + s_ctx], 1);
        range_coder_put_bit(&t.coder, &t.contexts[kind_ctx], 0);
        if (g->reference_count > 1)
            glimmer_write_symbol(&t.coder,
                                 t.contexts + GLIMMER_REFERENCE_SETS + 32 * glimmer_reference_context(left, top),
                                 inter.reference, 0);
        int pmx, pmy;
        glimmer_predict_vector(g, left, top, top_right, inter.reference, &pmx, &pmy);
        glimmer_write_symbol(&t.coder,
                             vector_contexts(t.contexts, glimmer_vector_context(left.mv_x, top.mv_x), inter.reference),
                             inter.vx - pmx, 1);
        glimmer_write_symbol(&t.coder,
                             vector_contexts(t.contexts, glimmer_vector_context(left.mv_y, top.mv_y), inter.reference),
                             inter.vy - pmy, 1);
        // Each bit costs lambda2 / 128: with lambda2 = 256, a leaf of 10 bits adds 20 to the
        // score.
        inter_cost =
            saturate(int64_t(inter.score) + ((int64_t(lambda2) * (glimmer_coder_bit_count(t.coder) - base)) >> 7));
    }

    // Intra: the block's mean colours and their squared error (luma only).
    const int bw = n.bw, LS = g->current_picture.line_sizes[0], CS = g->current_picture.line_sizes[1];
    const Picture &src = g->input_pictures[1];
    // Starting from the left block's colours makes the coded difference zero for any plane that is
    // absent.
    int colour[3] = {left.colour[0], left.colour[1], left.colour[2]};
    int64_t intra_distortion = COST_MAX;
    if (src.planes[0]) {
        const uint8_t *luma = src.planes[0] + static_cast<ptrdiff_t>(n.x + n.y * LS) * bw;
        int64_t sum = 0, squares = 0;
        for (int j = 0; j < bw; j++)
            for (int i = 0; i < bw; i++) {
                const int v = luma[j * LS + i];
                sum += v;
                squares += v * v;
            }
        const int64_t count = int64_t(bw) * bw;
        const int64_t l = (sum + count / 2) / count;
        colour[0] = int(l);
        // Expands the sum of (v - l) squared, which saves a second pass over the pixels. For
        // pixels 1 and 3 the mean is 2 and the result 10 - 16 + 8 = 2.
        intra_distortion = squares - 2 * l * sum + l * l * count;
        for (int p = 1; p < 3; p++) {
            if (!src.planes[p]) continue;
            const uint8_t *chroma = src.planes[p] + static_cast<ptrdiff_t>(n.x + n.y * CS) * bw / 2;
            int64_t csum = 0;
            for (int j = 0; j < bw / 2; j++)
                for (int i = 0; i < bw / 2; i++) csum += chroma[j * CS + i];
            // Chroma has half the luma size each way, so there are count / 4 samples, and count /
            // 8 rounds to nearest.
            colour[p] = int((csum + count / 8) / (count / 4));
        }
    }
    int32_t intra_cost;
    {
        Trial t(g);
        if (level < g->block_depth) range_coder_put_bit(&t.coder, &t.contexts[GLIMMER_SPLIT_CONTEXT + s_ctx], 1);
        range_coder_put_bit(&t.coder, &t.contexts[kind_ctx], 1);
        // Differences wrap to 8 bits so they stay short: 250 after a left value of 5 is sent as
        // -11, and 5 - 11 is 250 again modulo 256.
        for (int p = 0; p < 3; p++)
            glimmer_write_symbol(&t.coder, t.contexts + GLIMMER_COLOUR_SETS * (p + 1),
                                 int8_t(uint8_t(colour[p] - left.colour[p])), 1);
        intra_cost = saturate(intra_distortion + ((int64_t(lambda2) * (glimmer_coder_bit_count(t.coder) - base)) >> 7));
    }

    // Runs at the root only, so a block counts once per decision. Shifting by 8 averages over 256
    // pixels: an inter cost of 25600 and an intra cost of 102400 give 10 - 20 = -10.
    if (level == 0) {
        const int varc = intra_cost >> 8, vard = inter_cost >> 8;
        if (vard <= 64 || vard < varc)
            m->scene_change_sum += isqrt(vard) - isqrt(varc);
        else
            m->scene_change_sum += m->quantiser;
    }

    if (level < g->block_depth) {
        range_coder_put_bit(&g->coder, &g->block_contexts[GLIMMER_SPLIT_CONTEXT + s_ctx], 0);
        // Charges one bit for the split flag.
        int64_t split_cost = lambda2 >> 7;
        for (int k = 0; k < 4; k++)
            split_cost += glimmer_encoder_decide_block(g, level + 1, 2 * x + (k & 1), 2 * y + (k >> 1));
        // The children have already left their code and blocks in place, so nothing more is
        // written. A tie goes to the leaf.
        if (split_cost < inter_cost && split_cost < intra_cost) return saturate(split_cost);
    }

    // Rewinds past whatever the children coded. Coder and contexts must go back together, or the
    // leaf would be coded with probabilities adapted to discarded symbols.
    g->coder = entry_coder;
    std::memcpy(g->block_contexts, entry_contexts, sizeof entry_contexts);
    GlimmerBlock b{};
    b.level = uint8_t(level);
    if (intra_cost < inter_cost) {
        b.kind = GLIMMER_BLOCK_INTRA;
        for (int p = 0; p < 3; p++) b.colour[p] = uint8_t(colour[p] < 0 ? 0 : colour[p] > 255 ? 255 : colour[p]);
    } else {
        b.mv_x = int16_t(inter.vx);
        b.mv_y = int16_t(inter.vy);
        b.reference = uint8_t(inter.reference);
        // An inter leaf hands on the left colours, so a later intra block to its right still has a
        // colour to predict from.
        for (int p = 0; p < 3; p++) b.colour[p] = left.colour[p];
    }
    // Storing comes first because the tree writer is given just the position and takes the
    // decision from g->blocks. It also overwrites the blocks left by rejected children.
    store_node(g, level, x, y, b);
    glimmer_write_block_tree(g, level, x, y);
    return intra_cost < inter_cost ? intra_cost : inter_cost;
}

// Writes the root blocks row by row. With search set, a non-iterative method decides each block as
// it is written, while the iterative one refines the whole picture first and then only writes.
// Without search the stored blocks are written as they stand.
int glimmer_encoder_code_blocks(GlimmerState *g, int search) {
    CodecSession *s = g->session;
    const bool iterative = s->motion_search_method == MotionSearchMethod::Iter;
    if (search && !g->is_key_picture) {
        glimmer_prepare_block_search(g);
        if (iterative) glimmer_encoder_refine_blocks(g);
    }
    for (int y = 0; y < g->block_rows; y++) {
        // Asks for 768 free bytes per root block before each row, so 20 columns need 15360. On
        // failure the rows already written stay in the buffer and -1 is returned.
        if (g->coder.end - g->coder.position < int64_t(g->block_columns) * 768) {
            log_message(s, LogLevel::Error, "glimmer: the output buffer is too small for the block tree\n");
            return -1;
        }
        for (int x = 0; x < g->block_columns; x++) {
            if (search && !iterative)
                glimmer_encoder_decide_block(g, 0, x, y);
            else
                glimmer_write_block_tree(g, 0, x, y);
        }
    }
    return 0;
}
