// Glimmer's symbols, picture header, block tree and subband coefficients:
// what each writes reads back, every context state stays in its array, and
// damaged or unsupported streams are refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "codecs/glimmer/glimmer_block_tree.h"
#include "codecs/glimmer/glimmer_coding.h"
#include "codecs/glimmer/glimmer_common.h"
#include "codecs/glimmer/glimmer_header.h"
#include "codecs/glimmer/glimmer_state.h"
#include "codecs/glimmer/glimmer_subband_coding.h"
#include "util/memory.h"

namespace {

// A session's Glimmer state after the shared set-up, and a coder buffer.
struct State {
    CodecSession *s = nullptr;
    GlimmerState *g = nullptr;
    std::vector<uint8_t> buffer;
    State(int width, int height) {
        s = codec_session_alloc_for_type(MediaType::Video);
        codec_session_set_dimensions(s, width, height);
        s->pixel_layout = PixelLayout::Planar420;
        g = static_cast<GlimmerState *>(memory_alloc_zeroed(sizeof(GlimmerState)));
        // glimmer_common_init gets only the session, so the state has to hang on it first.
        s->private_state = g;
        // EXPECT, because gtest's fatal ASSERT macros return and do not compile in a constructor.
        EXPECT_EQ(glimmer_common_init(s), 0);
        // Rounded up so a partial block at the edge counts: 330 x 190 gives 21 x 12.
        g->block_columns = (width + 15) >> 4;
        g->block_rows = (height + 15) >> 4;
        // Four entries a block, since depth 1 splits each into 2 x 2 and tests set the depth after
        // construction: 21 x 12 blocks take 1008.
        g->blocks = static_cast<GlimmerBlock *>(
            memory_alloc_zeroed(size_t(g->block_columns) * g->block_rows * 4 * sizeof(GlimmerBlock)));
        g->reference_limit = 1;
        buffer.assign(size_t(width) * height * 8 + 4096, 0);
    }
    ~State() {
        // The codec's own clean-up works on g, so it runs before g is freed; in the same way the
        // pool goes before the session.
        glimmer_common_end(g);
        memory_free(g);
        codec_session_free_buffer_pool(s);
        std::free(s);
    }
    void start_writing() {
        range_coder_start_writing(&g->coder, buffer.data(), int(buffer.size()));
        // Writer and reader must build their tables from the same factor and limit, or the states
        // adapt differently and the bits no longer read back.
        range_coder_make_state_tables(&g->coder, RANGE_CODER_STATE_FACTOR, RANGE_CODER_STATE_LIMIT);
    }
    // Flushes and starts reading what was written, contexts back at 128.
    int restart_reading() {
        const int n = range_coder_flush(&g->coder);
        glimmer_reset_contexts(g);
        range_coder_start_reading(&g->coder, buffer.data(), n);
        range_coder_make_state_tables(&g->coder, RANGE_CODER_STATE_FACTOR, RANGE_CODER_STATE_LIMIT);
        return n;
    }
};

// Lists the states that coding has moved, in ascending order. It counts on each having started at
// 128; one that came back to exactly 128 would be missed.
std::vector<int> touched(const uint8_t *states, int count) {
    std::vector<int> out;
    for (int i = 0; i < count; i++)
        if (states[i] != 128) out.push_back(i);
    return out;
}

// State 0 says whether the value is zero, states 1 to 10 hold the exponent in unary, 11 to 21 the
// sign by exponent, 22 to 31 the mantissa below its leading 1. For 5 (binary 101, exponent 2) the
// exponent uses 1 and 2, the stop bit 3, the sign 13, the two low bits 22 and 23.
TEST(GlimmerSymbolTest, EachBitGoesToItsState) {
    std::vector<uint8_t> buf(256);
    AdaptiveRangeCoder c;
    struct Case {
        int value, is_signed;
        std::vector<int> states;
    } cases[] = {
        {0, 1, {0}},
        {1, 0, {0, 1}},
        {-1, 1, {0, 1, 11}},
        {5, 1, {0, 1, 2, 3, 13, 22, 23}},
        // e = 12: exponent bits 9..11 and the stop bit share state 10, mantissa
        // bits 9..11 state 31, the sign state 21.
        {-(1 << 12) - 7, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31}},
    };
    for (const Case &k : cases) {
        uint8_t s[32];
        std::memset(s, 128, sizeof s);
        range_coder_start_writing(&c, buf.data(), int(buf.size()));
        range_coder_make_state_tables(&c, RANGE_CODER_STATE_FACTOR, RANGE_CODER_STATE_LIMIT);
        glimmer_write_symbol(&c, s, k.value, k.is_signed);
        EXPECT_EQ(touched(s, 32), k.states) << k.value;
        const int n = range_coder_flush(&c);
        // The reader has to start from the states the writer started from, not from where the
        // writer left them.
        std::memset(s, 128, sizeof s);
        range_coder_start_reading(&c, buf.data(), n);
        range_coder_make_state_tables(&c, RANGE_CODER_STATE_FACTOR, RANGE_CODER_STATE_LIMIT);
        EXPECT_EQ(glimmer_read_symbol(&c, s, k.is_signed), k.value);
        EXPECT_EQ(c.invalid, 0);
    }
}

TEST(GlimmerSymbolTest, AnOverlongExponentRunIsDamage) {
    std::vector<uint8_t> buf(256);
    AdaptiveRangeCoder c;
    uint8_t s[32];
    std::memset(s, 128, sizeof s);
    range_coder_start_writing(&c, buf.data(), int(buf.size()));
    range_coder_make_state_tables(&c, RANGE_CODER_STATE_FACTOR, RANGE_CODER_STATE_LIMIT);
    // A 0 on state 0 announces a nonzero value; the 40 exponent bits that follow have no stop bit.
    // They use the states a real symbol would: 1 to 10 in turn, then 10 for the rest.
    range_coder_put_bit(&c, s, 0);
    for (int k = 0; k < 40; k++) range_coder_put_bit(&c, s + 1 + (k < 9 ? k : 9), 1);
    const int n = range_coder_flush(&c);
    std::memset(s, 128, sizeof s);
    range_coder_start_reading(&c, buf.data(), n);
    range_coder_make_state_tables(&c, RANGE_CODER_STATE_FACTOR, RANGE_CODER_STATE_LIMIT);
    EXPECT_EQ(glimmer_read_symbol(&c, s, 0), 0);
    EXPECT_EQ(c.invalid, 1);
}

// Four headers go into one buffer under a single flush, so they must be read in the order written.
// The reader starts with a reference limit of 1, so the 3 can only come from the stream.
TEST(GlimmerHeaderTest, KeyAndPredictedHeadersReadBack) {
    State w(176, 144), r(176, 144);
    GlimmerState *g = w.g;
    g->reference_limit = 3;
    g->transform_kind = 1;
    g->vector_scale = 2;
    g->block_depth = 1;
    for (int n = 0; n < 5; n++)
        for (int o = 0; o < 4; o++)
            for (int p = 0; p < 3; p++) {
                // The header carries orientation 1 for 2 and plane 1 for 2.
                const int oo = o == 2 ? 1 : o;
                // The chroma formula has no term in p, so planes 1 and 2 agree as the header
                // needs. At level 2, orientations 1 and 2 both get 19 in luma and -5 in chroma;
                // orientation 3 gets 17 and -11.
                g->planes[p].subbands[n][o].quality_log = p == 0 ? n * 10 - oo : -n - 3 * oo;
            }
    w.start_writing();
    // The predicted pictures in the middle show that kind, scale, depth and limit still hold after
    // a header that is not a key.
    struct Picture {
        int key, qlog, bias;
    } pictures[] = {{1, 300, 0}, {0, 280, 2}, {0, -128, 2}, {1, 100, 0}};
    for (const Picture &p : pictures) {
        g->is_key_picture = p.key;
        g->base_quality_log = p.qlog;
        g->quantiser_bias = p.bias;
        glimmer_write_header(g);
    }
    const int n = range_coder_flush(&g->coder);
    range_coder_start_reading(&r.g->coder, w.buffer.data(), n);
    range_coder_make_state_tables(&r.g->coder, RANGE_CODER_STATE_FACTOR, RANGE_CODER_STATE_LIMIT);
    for (const Picture &p : pictures) {
        ASSERT_EQ(glimmer_read_header(r.g), 0);
        EXPECT_EQ(r.g->is_key_picture, p.key);
        EXPECT_EQ(r.g->base_quality_log, p.qlog);
        EXPECT_EQ(r.g->quantiser_bias, p.bias);
        EXPECT_EQ(r.g->transform_kind, 1);
        EXPECT_EQ(r.g->vector_scale, 2);
        EXPECT_EQ(r.g->block_depth, 1);
        EXPECT_EQ(r.g->reference_limit, 3);
        for (int q = 0; q < 3; q++)
            for (int lv = 0; lv < 5; lv++)
                for (int o = lv ? 1 : 0; o < 4; o++)
                    EXPECT_EQ(r.g->planes[q].subbands[lv][o].quality_log, g->planes[q].subbands[lv][o].quality_log);
    }
}

// Headers this decoder cannot follow are refused, whatever else they hold.
TEST(GlimmerHeaderTest, UnsupportedHeadersAreRefused) {
    // change spoils one field of a header that is otherwise accepted, so a refusal can be laid to
    // that field.
    struct Case {
        const char *what;
        void (*change)(GlimmerState *);
    } cases[] = {
        {"13/7 wavelet", [](GlimmerState *g) { g->transform_kind = 2; }},
        {"negative wavelet kind", [](GlimmerState *g) { g->transform_kind = -1; }},
        {"unknown wavelet kind", [](GlimmerState *g) { g->transform_kind = 7; }},
        {"block depth 2", [](GlimmerState *g) { g->block_depth = 2; }},
        {"block depth -1", [](GlimmerState *g) { g->block_depth = -1; }},
        {"four levels", [](GlimmerState *g) { g->level_count = 4; }},
        {"nine references", [](GlimmerState *g) { g->reference_limit = 9; }},
        {"format version 1", [](GlimmerState *g) { g->format_version = 1; }},
        {"vector scale 0", [](GlimmerState *g) { g->vector_scale = 0; }},
    };
    for (const Case &k : cases) {
        State w(176, 144), r(176, 144);
        w.g->reference_limit = 1;
        w.g->vector_scale = 4;
        w.g->is_key_picture = 1;
        // Runs after the good values are set, or reference_limit and vector_scale would overwrite
        // the change.
        k.change(w.g);
        w.start_writing();
        glimmer_write_header(w.g);
        const int n = range_coder_flush(&w.g->coder);
        range_coder_start_reading(&r.g->coder, w.buffer.data(), n);
        range_coder_make_state_tables(&r.g->coder, RANGE_CODER_STATE_FACTOR, RANGE_CODER_STATE_LIMIT);
        EXPECT_EQ(glimmer_read_header(r.g), -1) << k.what;
        // A refused header must not leave behind counts that later loops over levels or references
        // would run on.
        EXPECT_EQ(r.g->level_count, 5) << k.what;
        EXPECT_LE(r.g->reference_limit, 8) << k.what;
    }
}

// About one block in five is intra; the others get a vector of -100 to 99 by -2000 to 1999 and a
// reference below references, which must be at least 1.
void random_tree_blocks(GlimmerState *g, std::mt19937 &rng, int references) {
    const int W = glimmer_block_grid_width(g), H = glimmer_block_grid_height(g);
    for (int i = 0; i < W * H; i++) {
        GlimmerBlock &b = g->blocks[i];
        // Cleared first, so an intra block keeps a zero vector and reference, which the
        // whole-struct comparison relies on.
        b = GlimmerBlock{};
        if (rng() % 5 == 0) {
            b.kind = GLIMMER_BLOCK_INTRA;
            for (int p = 0; p < 3; p++) b.colour[p] = uint8_t(rng());
        } else {
            b.mv_x = int16_t(int(rng() % 200) - 100);
            b.mv_y = int16_t(int(rng() % 4000) - 2000);
            b.reference = uint8_t(rng() % references);
        }
    }
}

TEST(GlimmerBlockTreeTest, ReaderRebuildsTheWritersBlocks) {
    for (int depth = 0; depth < 2; depth++)
        for (int references : {1, 3}) {
            State w(330, 190), r(330, 190);
            // No header is written here, so the reader has to be told the depth and reference
            // count the tree was coded with.
            for (State *st : {&w, &r}) {
                st->g->block_depth = depth;
                st->g->reference_count = references;
            }
            std::mt19937 rng(depth * 10 + references);
            random_tree_blocks(w.g, rng, references);
            w.start_writing();
            for (int y = 0; y < w.g->block_rows; y++)
                for (int x = 0; x < w.g->block_columns; x++) glimmer_write_block_tree(w.g, 0, x, y);
            const int n = range_coder_flush(&w.g->coder);
            range_coder_start_reading(&r.g->coder, w.buffer.data(), n);
            range_coder_make_state_tables(&r.g->coder, RANGE_CODER_STATE_FACTOR, RANGE_CODER_STATE_LIMIT);
            for (int y = 0; y < r.g->block_rows; y++)
                for (int x = 0; x < r.g->block_columns; x++) ASSERT_EQ(glimmer_read_block_tree(r.g, 0, x, y), 0);
            const int count = glimmer_block_grid_width(w.g) * glimmer_block_grid_height(w.g);
            for (int i = 0; i < count; i++)
                ASSERT_EQ(std::memcmp(&w.g->blocks[i], &r.g->blocks[i], sizeof(GlimmerBlock)), 0)
                    << "depth " << depth << " references " << references << " block " << i;
        }
}

// The writer allows references 0 to 2, the reader only 0 and 1, so a coded 2 must be refused and
// not used as an index.
TEST(GlimmerBlockTreeTest, AReferenceThePictureLacksIsRefused) {
    State w(176, 144), r(176, 144);
    w.g->reference_count = 3;
    r.g->reference_count = 2;
    std::mt19937 rng(5);
    // One reference makes each block's reference 0; block 7 is then the only one out of the
    // reader's range.
    random_tree_blocks(w.g, rng, 1);
    w.g->blocks[7].reference = 2;
    // The random fill may have made this block intra; kind 0 makes sure its reference counts.
    w.g->blocks[7].kind = 0;
    w.start_writing();
    for (int y = 0; y < w.g->block_rows; y++)
        for (int x = 0; x < w.g->block_columns; x++) glimmer_write_block_tree(w.g, 0, x, y);
    const int n = range_coder_flush(&w.g->coder);
    range_coder_start_reading(&r.g->coder, w.buffer.data(), n);
    range_coder_make_state_tables(&r.g->coder, RANGE_CODER_STATE_FACTOR, RANGE_CODER_STATE_LIMIT);
    int result = 0;
    for (int y = 0; y < r.g->block_rows && result == 0; y++)
        for (int x = 0; x < r.g->block_columns && result == 0; x++) result = glimmer_read_block_tree(r.g, 0, x, y);
    EXPECT_EQ(result, -1);
}

// Random coefficients, sparse and with large values, in a level-0 subband
// and its child one level finer.
void fill_subband(GlimmerSubband *b, std::mt19937 &rng, int density, int magnitude) {
    for (int y = 0; y < b->height; y++)
        for (int x = 0; x < b->width; x++) {
            int v = 0;
            // density is a percentage: 30 lets the draws 0 to 29 through. The value starts at 1,
            // so a drawn coefficient is never zero.
            if (int(rng() % 100) < density) {
                v = 1 + int(rng() % magnitude);
                if (rng() & 1) v = -v;
            }
            b->samples[x + ptrdiff_t(y) * b->stride] = v;
        }
}

// The reader's list holds, row by row, an entry for each nonzero coefficient and then an end entry
// whose column is at least the width, with one more end entry after the last row. At width 6, a
// row with 5 at column 2 and -3 at column 4 gives (2, 10), (4, 7) and an end entry: the code is
// twice the magnitude, plus 1 for a negative value.
TEST(GlimmerSubbandTest, ReaderListsExactlyTheWrittenCoefficients) {
    struct Case {
        int density, magnitude;
    } cases[] = {{0, 1}, {2, 3}, {30, 40}, {90, 32767}};
    for (const Case &k : cases) {
        State w(330, 190), r(330, 190);
        std::mt19937 rng(k.density * 7 + k.magnitude);
        GlimmerSubband *parent = &w.g->planes[0].subbands[1][3], *child = &w.g->planes[0].subbands[2][3];
        fill_subband(parent, rng, k.density, k.magnitude);
        fill_subband(child, rng, k.density, k.magnitude);
        w.start_writing();
        // The level-0 samples passed as this band's parent are not filled, which has to agree with
        // the empty list the reader is given below.
        ASSERT_EQ(glimmer_write_subband(w.g, parent, parent->samples, parent->parent->samples, parent->stride), 0);
        ASSERT_EQ(glimmer_write_subband(w.g, child, child->samples, parent->samples, child->stride), 0);
        const int n = range_coder_flush(&w.g->coder);
        range_coder_start_reading(&r.g->coder, w.buffer.data(), n);
        range_coder_make_state_tables(&r.g->coder, RANGE_CODER_STATE_FACTOR, RANGE_CODER_STATE_LIMIT);
        // The grandparent was never written: its list stays all end entries.
        GlimmerSubband *gp = &r.g->planes[0].subbands[0][3];
        for (int y = 0; y <= gp->height; y++) gp->coded_entries[y] = GlimmerCodedEntry{int16_t(gp->width + 1), 0};
        // Parent first: reading the child goes through rb->parent, whose list has to be filled by
        // then.
        for (GlimmerSubband *b : {parent, child}) {
            GlimmerSubband *rb = &r.g->planes[0].subbands[b->level][3];
            ASSERT_EQ(glimmer_read_subband(r.g, rb, rb->parent), 0);
            size_t e = 0;
            for (int y = 0; y < b->height; y++) {
                for (int x = 0; x < b->width; x++) {
                    const int v = b->samples[x + ptrdiff_t(y) * b->stride];
                    if (!v) continue;
                    ASSERT_EQ(rb->coded_entries[e].column, x);
                    ASSERT_EQ(rb->coded_entries[e].code, 2 * std::abs(v) + (v < 0)) << x << "," << y;
                    e++;
                }
                ASSERT_GE(rb->coded_entries[e].column, b->width);
                e++;
            }
            ASSERT_GE(rb->coded_entries[e].column, b->width);
        }
    }
}

TEST(GlimmerSubbandTest, AnOverlongRunIsDamage) {
    State r(176, 144);
    std::vector<uint8_t> buf(512);
    AdaptiveRangeCoder c;
    uint8_t s[32];
    std::memset(s, 128, sizeof s);
    range_coder_start_writing(&c, buf.data(), int(buf.size()));
    range_coder_make_state_tables(&c, RANGE_CODER_STATE_FACTOR, RANGE_CODER_STATE_LIMIT);
    // The run count's unary part: 1 bits on states 4, 5, ... past the 32 a set has.
    for (int k = 0; k < 28; k++) range_coder_put_bit(&c, s + 4 + k, 1);
    // The 28 bits used states 4 to 31, the whole rest of the set, and no stop bit was written; a
    // 29th step would leave the set.
    const int n = range_coder_flush(&c);
    range_coder_start_reading(&r.g->coder, buf.data(), n);
    range_coder_make_state_tables(&r.g->coder, RANGE_CODER_STATE_FACTOR, RANGE_CODER_STATE_LIMIT);
    GlimmerSubband *b = &r.g->planes[0].subbands[0][0];
    b->contexts[31][0] = 77;  // the row after the count's: never reached
    EXPECT_EQ(glimmer_read_subband(r.g, b, nullptr), -1);
    // Coding a bit moves its state, so an unchanged 77 shows the reader stopped before the next
    // row.
    EXPECT_EQ(b->contexts[31][0], 77);
}

}  // namespace
