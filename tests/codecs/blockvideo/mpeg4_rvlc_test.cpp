// Reversible-VLC texture of data-partitioned MPEG-4 packets. The tests write
// their coefficient codes from a copy of the reversible tables made outside
// this project (escapes for events without a code), and the same events
// without RVLC as fixed-length escapes, which no table decides: both decode
// to the same blocks. A packet whose texture is damaged in the middle keeps
// the macroblocks the backward read reaches, and nothing wrong passes as
// intact.
#include "mpeg4_rvlc_test_helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "codec/bit_reader.h"
#include "codec/media_enums.h"
#include "codecs/blockvideo/h263_syntax.h"
#include "codecs/blockvideo/h263_tables.h"
#include "codecs/blockvideo/mpeg4_internal.h"
#include "codecs/blockvideo/mpeg4_tables.h"
#include "codecs/blockvideo/mpeg_video_core.h"
#include "codecs/blockvideo/mpeg_video_core_test_helpers.h"

namespace {

constexpr int COLUMNS = 5, ROWS = 4, COUNT = COLUMNS * ROWS;

struct Decoded {
    int16_t blocks[6][64];
    int last[6];
    int vectors[4][2];
    int intra, skipped, quantiser, result, damaged;
};

std::vector<Decoded> decode(const std::vector<uint8_t> &data, bool intra_picture, bool rvlc) {
    CoreFixture f(16 * COLUMNS, 16 * ROWS);
    MpegVideoState *s = f.s;
    std::vector<Decoded> out;
    EXPECT_EQ(mpeg_video_allocate(s), 0);
    s->mpeg4_prediction = 1;
    s->luma_dc_scale_table = mpeg4_luma_dc_scale_table;
    s->chroma_dc_scale_table = mpeg4_chroma_dc_scale_table;
    s->forward_f_code = 1;
    s->picture_type = intra_picture ? PictureType::Intra : PictureType::Predicted;
    s->picture_partitioned = 1;
    s->reversible_vlc = rvlc;
    EXPECT_EQ(mpeg_video_begin_picture(s, f.session), 0);
    std::vector<uint8_t> padded(data);
    padded.resize(data.size() + 8, 0);
    EXPECT_EQ(bitreader_init(&s->bit_reader, padded.data(), (int)data.size()), 0);
    alignas(32) static int16_t blocks[12 * 64];
    std::memset(blocks, 0, sizeof blocks);
    s->macroblock_x = s->macroblock_y = 0;
    s->slice_start_x = s->slice_start_y = 0;
    s->top_row_of_slice = 1;
    mpeg_video_set_qscale(s, 10);
    if (mpeg4_decode_partitions(s) < 0) return out;
    s->top_row_of_slice = 1;
    s->macroblock_x = s->macroblock_y = 0;
    mpeg_video_set_qscale(s, 10);
    for (int y = 0; y < ROWS; ++y) {
        s->macroblock_y = y;
        mpeg_video_start_row(s);
        for (int x = 0; x < COLUMNS; ++x) {
            s->macroblock_x = x;
            mpeg_video_advance_macroblock(s);
            if (x == 0 && y == 1) s->top_row_of_slice = 0;
            s->vector_directions = VectorDirection::Forward;
            s->vector_layout = VectorLayout::Single;
            Decoded d{};
            d.result = mpeg4_decode_macroblock(s, blocks);
            if (!intra_picture) h263_store_macroblock_motion(s);
            std::memcpy(d.blocks, blocks, sizeof d.blocks);
            std::memset(blocks, 0, sizeof blocks);
            for (int n = 0; n < 6; ++n) d.last[n] = s->last_coded_position[n];
            std::memcpy(d.vectors, s->vectors[0], sizeof d.vectors);
            d.intra = s->macroblock_is_intra;
            d.skipped = s->macroblock_skipped;
            d.quantiser = s->quantiser;
            d.damaged = (s->error_status_table[x + y * s->macroblock_pitch] & ErrorStatus::Damaged) != 0;
            out.push_back(d);
            if (d.result < 0) return out;
        }
    }
    return out;
}

bool same(const Decoded &a, const Decoded &b) {
    if (a.intra != b.intra || a.skipped != b.skipped || a.quantiser != b.quantiser) return false;
    if (std::memcmp(a.vectors, b.vectors, sizeof a.vectors)) return false;
    for (int n = 0; n < 6; ++n)
        if (a.last[n] != b.last[n] || std::memcmp(a.blocks[n], b.blocks[n], sizeof a.blocks[n])) return false;
    return true;
}

TEST(Mpeg4RvlcTest, ReversibleTextureDecodesLikeFixedLengthCodes) {
    ASSERT_EQ(mpeg4_tables_init(), 0);
    const RvlcCodeBook book;
    ASSERT_TRUE(book.complete());
    std::mt19937 rng(21);
    for (int trial = 0; trial < 40; ++trial) {
        const bool intra_picture = trial % 2 == 0;
        SCOPED_TRACE(trial);
        std::vector<PartitionedMacroblock> mbs = random_partitioned_macroblocks(rng, book, intra_picture, COUNT);
        std::vector<uint8_t> rvlc = write_partitioned_packet(mbs, intra_picture, &book);
        std::vector<uint8_t> plain = write_partitioned_packet(mbs, intra_picture, nullptr);
        std::vector<Decoded> a = decode(plain, intra_picture, false);
        std::vector<Decoded> b = decode(rvlc, intra_picture, true);
        ASSERT_EQ(a.size(), (size_t)COUNT);
        ASSERT_EQ(b.size(), (size_t)COUNT);
        for (int i = 0; i < COUNT; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(b[i].result, i + 1 == COUNT ? H263_SLICE_END : 0);
            EXPECT_FALSE(b[i].damaged);
            EXPECT_TRUE(same(a[i], b[i]));
        }
    }
}

// One byte in the middle of the texture cleared: the forward read stops in
// or after its macroblock, the backward read in or before it. Whenever the
// damage shows, everything not reported damaged is what the intact packet
// gives, and in packets of inter macroblocks the ones after the damage come
// back.
TEST(Mpeg4RvlcTest, DamagedTextureKeepsWhatTheBackwardReadReaches) {
    ASSERT_EQ(mpeg4_tables_init(), 0);
    const RvlcCodeBook book;
    std::mt19937 rng(33);
    int recovered_after = 0, trials_with_room = 0, unnoticed = 0;
    for (int trial = 0; trial < 60; ++trial) {
        const bool intra_picture = trial % 3 == 0;
        const bool inter_only = trial % 3 == 2;
        SCOPED_TRACE(trial);
        std::vector<PartitionedMacroblock> mbs = random_partitioned_macroblocks(rng, book, intra_picture, COUNT);
        if (inter_only)
            for (PartitionedMacroblock &m : mbs)
                if (m.intra()) m.mode = H263MacroblockMode::Inter;
        std::vector<int> texture_starts;  // bit position of each macroblock's texture
        std::vector<uint8_t> intact = write_partitioned_packet(mbs, intra_picture, &book, &texture_starts);
        std::vector<Decoded> want = decode(intact, intra_picture, true);
        ASSERT_EQ(want.size(), (size_t)COUNT);
        // A byte wholly inside the texture of a coded macroblock near the
        // middle, between bytes that are not zero (a run of 16 zeros would
        // read as a resync marker, which no stream holds inside its texture).
        int victim = -1, byte = -1;
        for (int i = COUNT / 3; i < COUNT - 3 && victim < 0; ++i) {
            for (int k = texture_starts[i] / 8 + 1; (k + 1) * 8 <= texture_starts[i + 1] && victim < 0; ++k)
                if (intact[k - 1] && intact[k + 1]) victim = i, byte = k;
        }
        if (victim < 0) continue;
        std::vector<uint8_t> damaged = intact;
        damaged[byte] = 0;
        std::vector<Decoded> got = decode(damaged, intra_picture, true);
        ASSERT_EQ(got.size(), (size_t)COUNT);
        // A byte inside an escape's level can change into another level:
        // no read can tell.
        bool noticed = false;
        for (const Decoded &d : got) noticed |= d.damaged != 0;
        if (!noticed) {
            ++unnoticed;
            continue;
        }
        int last_coded = -1;
        for (int i = 0; i < COUNT; ++i) {
            SCOPED_TRACE(i);
            EXPECT_GE(got[i].result, i + 1 == COUNT ? H263_SLICE_END : 0);
            if (!got[i].damaged) {
                EXPECT_TRUE(same(got[i], want[i]));
            }
            if (mbs[i].cbp() && !mbs[i].not_coded) last_coded = i;
        }
        EXPECT_TRUE(got[victim].damaged || same(got[victim], want[victim]));
        if (inter_only && last_coded > victim + 1) {
            ++trials_with_room;
            EXPECT_FALSE(got[last_coded].damaged) << "the backward read did not reach the packet's end";
            for (int i = victim + 1; i < COUNT; ++i) recovered_after += !got[i].damaged && mbs[i].cbp() && !mbs[i].not_coded;
        }
    }
    EXPECT_LE(unnoticed, 10);
    EXPECT_GT(trials_with_room, 5);
    EXPECT_GT(recovered_after, trials_with_room);
}

}  // namespace
