// Tables of the H.264 decoder whose size follows the picture, the
// dequantisation factors, and the start of every picture.
#include <cstdio>
#include <cstring>

#include "codec/media_enums.h"
#include "codecs/blockvideo/mpeg_video_core.h"
#include "codecs/h264/h264_internal.h"
#include "dsp/h264_transform.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// normAdjust4x4 of ITU-T H.264 clause 8.5.9 by QP % 6, in the order: both
// coordinates even, mixed, both odd.
constexpr uint8_t NORM_ADJUST4[6][3] = {
    {10, 13, 16}, {11, 14, 18}, {13, 16, 20}, {14, 18, 23}, {16, 20, 25}, {18, 23, 29},
};

// normAdjust8x8 by QP % 6, classes v0..v5 of clause 8.5.9.
constexpr uint8_t NORM_ADJUST8[6][6] = {
    {20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26}, {26, 23, 42, 24, 33, 31},
    {28, 25, 45, 26, 35, 33}, {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43},
};

// Counts the odd coordinates to pick the column of NORM_ADJUST4: (0, 2) gives 0, (1, 2) gives 1
// and (3, 1) gives 2.
int class4(int row, int col) {
    const int odd = (row & 1) + (col & 1);
    return odd == 0 ? 0 : odd == 2 ? 2 : 1;
}

// Returns the column of NORM_ADJUST8. The pattern repeats every four rows and columns, and the
// final return takes what the tests leave: one coordinate odd, the other 2 modulo 4, such as (2,
// 1) or (5, 6).
int class8(int row, int col) {
    if (row % 4 == 0 && col % 4 == 0) return 0;
    if ((row & 1) && (col & 1)) return 1;
    if (row % 4 == 2 && col % 4 == 2) return 2;
    if ((row % 4 == 0 && (col & 1)) || ((row & 1) && col % 4 == 0)) return 3;
    if ((row % 4 == 0 && col % 4 == 2) || (row % 4 == 2 && col % 4 == 0)) return 4;
    return 5;
}

// Chains allocations through one sticky flag: after the first failure the later calls do nothing,
// so a caller can list its tables and test failed once at the end. A count of zero succeeds and
// leaves *out untouched.
template <class T>
bool allocate_array(T **out, size_t count, bool *failed) {
    if (*failed) return false;
    if (count == 0) return true;
    *out = static_cast<T *>(memory_alloc_zeroed(count * sizeof(T)));
    if (!*out) *failed = true;
    return !*failed;
}

}  // namespace

// Multiplies the scaling lists of the active PPS by the norm factors for each QP from 0 to 51. The
// coefficient order depends on the transforms in dsp_kit, so these must be set before the call,
// and a change of either needs a rebuild.
void build_h264_dequant_tables(H264DecoderState *h) {
    const PictureParameterSet &pps = h->active_pps;
    const bool plain4 = h->s.dsp_kit.h264_transform4_add == nullptr ||
                        h->s.dsp_kit.h264_transform4_add == h264_transform4_add_plain;
    for (int i = 0; i < 6; i++) {
        h->dequant4_tables[i] = h->dequant4_storage[i];
        bool shared = false;
        for (int j = 0; j < i && !shared; j++) {
            if (std::memcmp(pps.scaling_matrix4[j], pps.scaling_matrix4[i], 16) == 0) {
                // Pointing at storage j is enough, without following its own pointer: the search
                // stops at the first equal list, and that one cannot have matched an earlier one,
                // so its storage was filled.
                h->dequant4_tables[i] = h->dequant4_storage[j];
                shared = true;
            }
        }
        if (shared) continue;
        for (int q = 0; q < 52; q++) {
            for (int x = 0; x < 16; x++) {
                const int row = x >> 2, col = x & 3;
                // For QP 28, scale 16 and position (0, 0): 28 % 6 = 4 selects 16, and 16 * 16 <<
                // (4 + 2) = 16384.
                const uint32_t factor = uint32_t(pps.scaling_matrix4[i][x]) * NORM_ADJUST4[q % 6][class4(row, col)]
                                        << (q / 6 + 2);
                // Transforms other than the plain one get the transposed order: x = 1, which is
                // row 0 and column 1, is stored at index 4.
                h->dequant4_storage[i][q][plain4 ? x : 4 * col + row] = factor;
            }
        }
    }
    if (pps.transform_8x8_mode) {
        const bool plain8 = h->s.dsp_kit.h264_transform8_add == nullptr ||
                            h->s.dsp_kit.h264_transform8_add == h264_transform8_add_plain;
        for (int i = 0; i < 2; i++) {
            h->dequant8_tables[i] = h->dequant8_storage[i];
            if (i == 1 && std::memcmp(pps.scaling_matrix8[0], pps.scaling_matrix8[1], 64) == 0) {
                h->dequant8_tables[1] = h->dequant8_storage[0];
                continue;
            }
            for (int q = 0; q < 52; q++) {
                for (int x = 0; x < 64; x++) {
                    const int row = x >> 3, col = x & 7;
                    // The shift is two less than for 4x4 blocks. QP 28 with scale 16 at (0, 0)
                    // gives 16 * 32 << 4 = 8192.
                    const uint32_t factor = uint32_t(pps.scaling_matrix8[i][x]) * NORM_ADJUST8[q % 6][class8(row, col)]
                                            << (q / 6);
                    h->dequant8_storage[i][q][plain8 ? x : 8 * col + row] = factor;
                }
            }
        }
    }
    // This has to follow the loops above, which fill the QP 0 row with ordinary factors. Writing
    // through the table pointers also reaches shared lists, whose row is then just set to 64 more
    // than once.
    if (h->active_sps.transform_bypass) {
        // Lossless macroblocks (QP 0) take their levels as they are: (level * 64 + 32) >> 6.
        for (int i = 0; i < 6; i++)
            for (int x = 0; x < 16; x++) h->dequant4_tables[i][0][x] = 64;
        if (pps.transform_8x8_mode)
            for (int i = 0; i < 2; i++)
                for (int x = 0; x < 64; x++) h->dequant8_tables[i][0][x] = 64;
    }
}

void free_h264_tables(H264DecoderState *h) {
    memory_free_and_clear(&h->intra4x4_mode_table);
    memory_free_and_clear(&h->chroma_mode_table);
    memory_free_and_clear(&h->coded_block_pattern_table);
    memory_free_and_clear(&h->mvd_tables[0]);
    memory_free_and_clear(&h->mvd_tables[1]);
    memory_free_and_clear(&h->direct_flag_table);
    memory_free_and_clear(&h->non_zero_count_table);
    memory_free_and_clear(&h->slice_table_storage);
    // This points into slice_table_storage and owns nothing, so it is cleared together with that
    // block.
    h->slice_table = nullptr;
    memory_free_and_clear(&h->saved_top_borders[0]);
    memory_free_and_clear(&h->saved_top_borders[1]);
    memory_free_and_clear(&h->block4_index_table);
    memory_free_and_clear(&h->block8_index_table);
}

int allocate_h264_cabac_tables(H264DecoderState *h) {
    // One pointer stands for all four tables. That works because the failure path below frees the
    // whole set, never leaving chroma_mode_table allocated without the others.
    if (h->chroma_mode_table) return 0;
    const MpegVideoState *s = &h->s;
    const size_t big = size_t(s->macroblock_rows + 1) * s->macroblock_pitch;
    // A bad geometry starts the flag as failed, so allocate_array never uses the size computed
    // from it.
    bool failed = s->macroblock_pitch <= 0 || s->macroblock_rows <= 0;
    allocate_array(&h->chroma_mode_table, big, &failed);
    allocate_array(&h->mvd_tables[0], big * 16, &failed);
    allocate_array(&h->mvd_tables[1], big * 16, &failed);
    allocate_array(&h->direct_flag_table, big * 32, &failed);
    if (!failed) return 0;
    memory_free_and_clear(&h->chroma_mode_table);
    memory_free_and_clear(&h->mvd_tables[0]);
    memory_free_and_clear(&h->mvd_tables[1]);
    memory_free_and_clear(&h->direct_flag_table);
    log_message(s->session, LogLevel::Error, "out of memory for the CABAC tables of %dx%d macroblocks\n",
                s->macroblock_columns, s->macroblock_rows);
    return -1;
}

int allocate_h264_tables(H264DecoderState *h) {
    MpegVideoState *s = &h->s;
    const int mbp = s->macroblock_pitch, cols = s->macroblock_columns, rows = s->macroblock_rows;
    if (mbp <= 0 || cols <= 0 || rows <= 0) return -1;
    // Old tables go first, so this can be called again for a new picture size. The geometry check
    // above returns before this and leaves them in place.
    free_h264_tables(h);
    const size_t big = size_t(rows + 1) * mbp;
    bool failed = false;
    allocate_array(&h->intra4x4_mode_table, big * 8, &failed);
    allocate_array(&h->non_zero_count_table, big, &failed);
    allocate_array(&h->slice_table_storage, big + mbp, &failed);
    allocate_array(&h->saved_top_borders[0], size_t(mbp) * 32, &failed);
    allocate_array(&h->saved_top_borders[1], size_t(mbp) * 32, &failed);
    allocate_array(&h->coded_block_pattern_table, big, &failed);
    allocate_array(&h->block4_index_table, big, &failed);
    allocate_array(&h->block8_index_table, big, &failed);
    if (failed) {
        std::perror("H.264 decoder tables");
        log_message(s->session, LogLevel::Error, "out of memory for the tables of %dx%d macroblocks\n", cols, rows);
        free_h264_tables(h);
        return -1;
    }
    if (!failed && h->active_pps.cabac && allocate_h264_cabac_tables(h) < 0) failed = true;
    std::memset(h->slice_table_storage, 0xFF, big + mbp);
    // The skipped entries let neighbour lookups to the left of and above the first macroblocks
    // stay inside the storage. With a pitch of 21 and 15 rows, 357 entries minus 43 leave 314, or
    // 15 * 21 - 1, the count start_h264_picture resets.
    h->slice_table = h->slice_table_storage + 2 * mbp + 1;
    h->block4_pitch = 4 * cols;
    h->block8_pitch = 2 * cols;
    for (int y = 0; y < rows; y++) {
        for (int x = 0; x < cols; x++) {
            const int xy = x + y * mbp;
            // Maps a macroblock to its top left 4x4 block. With 20 columns the pitch is 80, so
            // macroblock (1, 2) starts at 4 + 8 * 80 = 644, and at 2 + 4 * 40 = 162 in the 8x8
            // table.
            h->block4_index_table[xy] = 4 * x + 4 * y * h->block4_pitch;
            h->block8_index_table[xy] = 2 * x + 2 * y * h->block8_pitch;
        }
    }
    // Only the first allocation builds these. They live in the decoder state, not in the freed
    // tables, and do not depend on picture size, so new scaling lists need their own call.
    if (!h->dequant4_tables[0]) build_h264_dequant_tables(h);
    return 0;
}

// Zeroes motion data that decoding left unwritten, so that later reads of this picture as
// co-located do not see values from an earlier use of its buffers.
void h264_settle_picture_tables(H264DecoderState *h) {
    CodecPicture *p = h->unsettled_picture;
    // Cleared before any check, so a picture is settled at most once and a repeated call returns
    // early.
    h->unsettled_picture = nullptr;
    const MpegVideoState *s = &h->s;
    // Only an entry of the pool in use, with the geometry it was decoded at.
    if (!p || !s->pictures || p < s->pictures || p >= s->pictures + s->picture_count || !p->table_storage ||
        !p->macroblock_types || !p->reference_indices[0] || !p->reference_indices[1] || !h->block4_index_table)
        return;
    const int b4_pitch = h->block4_pitch, b8_pitch = h->block8_pitch;
    constexpr uint32_t settled = MacroblockTypeFlag::AnyIntra | MacroblockTypeFlag::List0;
    for (int y = 0; y < s->macroblock_rows; y++) {
        const uint32_t *types = p->macroblock_types + y * s->macroblock_pitch;
        for (int x = 0; x < s->macroblock_columns; x++) {
            // Intra macroblocks and those with list 0 have nothing to settle.
            if (types[x] & settled) continue;
            const int xy = x + y * s->macroblock_pitch;
            const bool undecoded = types[x] == 0;
            const int b4 = h->block4_index_table[xy];
            // A macroblock of type 0 gets zero vectors and reference 0 in both lists. One that
            // used only list 1 gets zero list 0 vectors, while its reference indices and list 1
            // vectors stay as decoded.
            for (int list = 0; list < (undecoded ? 2 : 1); list++) {
                for (int row = 0; row < 4; row++) std::memset(p->motion_vectors[list][b4 + row * b4_pitch], 0, 16);
                if (!undecoded) continue;
                int8_t *r = p->reference_indices[list] + h->block8_index_table[xy];
                r[0] = r[1] = r[b8_pitch] = r[b8_pitch + 1] = 0;
            }
        }
    }
}

// Needs the tables of allocate_h264_tables, since it resets slice_table at the end. Returns -1 if
// no picture could be begun or the prediction scratch is too small.
int start_h264_picture(H264DecoderState *h) {
    MpegVideoState *s = &h->s;
    // Filters a dropped picture left waiting are not run on it later.
    h->deferred_edge_count = 0;
    // A picture given up unfinished may still be read as co-located.
    h264_settle_picture_tables(h);
    // The pool sizes buffers by the session, which the parser may already
    // have given the next sequence's size: every picture of this geometry
    // must have the stride its references have, which prediction shares.
    s->session->width = s->width;
    s->session->height = s->height;
    if (mpeg_video_begin_picture(s, s->session) < 0) return -1;
    // Set only once the picture has begun. If decoding stops early, even at the scratch check
    // below, the next start finds it here and settles it.
    h->unsettled_picture = s->this_picture_ref;
    s->this_picture_ref->memory_reset = s->this_picture.memory_reset = 0;
    // Concealment of a damaged picture draws on the latest reference.
    if (h->short_term_count > 0 && h->short_term_references[0] &&
        h->short_term_references[0] != s->this_picture_ref)
        codec_picture_duplicate(&s->previous_picture, h->short_term_references[0]);
    else
        s->previous_picture = CodecPicture{};
    error_resilience_begin_picture(s);

    const int lp = s->luma_pitch, cp = s->chroma_pitch;
    for (int n = 0; n < 16; n++) {
        // Bits 0 and 2 of n form the column and bits 1 and 3 the row, following the zigzag of
        // blocks within 8x8 quarters. Block 6 gives column 2 and row 1, so its offset is 8 + 4 *
        // lp.
        const int bx = (n & 1) | ((n >> 1) & 2), by = ((n >> 1) & 1) | ((n >> 2) & 2);
        h->block_offsets[n] = 4 * bx + 4 * by * lp;
        // Entries from 24 on hold the same blocks with the line step doubled, for macroblocks
        // whose rows lie on every other picture line.
        h->block_offsets[24 + n] = 4 * bx + 8 * by * lp;
    }
    for (int k = 0; k < 8; k++) {
        // Only the low two bits of k count, so blocks 4 to 7, those of the second chroma plane,
        // repeat the offsets of 0 to 3.
        const int cx = k & 1, cy = (k >> 1) & 1;
        h->block_offsets[16 + k] = 4 * cx + 4 * cy * cp;
        h->block_offsets[40 + k] = 4 * cx + 8 * cy * cp;
    }
    // Bi-prediction's second direction: 16 rows of two luma and one chroma block.
    if (!s->prediction_scratch ||
        int64_t(MPEG_VIDEO_PREDICTION_SCRATCH_ROWS) * s->scratch_pitch < (2 * int64_t(lp) + cp) * 16) {
        log_message(s->session, LogLevel::Error, "no prediction scratch for pictures of pitch %d\n", lp);
        return -1;
    }
    // Slices are numbered from 0 in every picture: marks left from the last
    // one would make the area of a lost slice a neighbour of a later slice.
    std::memset(h->slice_table, 0xFF, size_t(s->macroblock_rows) * s->macroblock_pitch - 1);
    return 0;
}
