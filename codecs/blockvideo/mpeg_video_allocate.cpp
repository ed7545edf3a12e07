// Set-up and release of the block-video state: defaults, the picture pool
// with its per-picture tables, the prediction and error tables, scratch
// areas, the kit and the coefficient scans.
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codecs/blockvideo/block_video_encoder.h"
#include "codecs/blockvideo/block_video_state_compares.h"
#include "codecs/blockvideo/mpeg_video_dc_only.h"
#include "codecs/blockvideo/h263_syntax.h"
#include "codecs/blockvideo/mpeg_video_core.h"
#include "codecs/blockvideo/mpeg_video_core_internal.h"
#include "dsp/dsp_tables.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// H.263 (and H.261) DC step: 8 at every quantiser.
constexpr uint8_t H263_DC_SCALE_TABLE[32] = {8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
                                             8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8};

// Entry i holds i, so the chroma quantiser equals the luma one for as long as this default map
// stays installed.
constexpr uint8_t IDENTITY_QUANTISER_MAP[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                                16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

// Alternate (vertical-first) scan of ISO/IEC 13818-2 Figure 7-3, which
// ISO/IEC 14496-2 also uses as its alternate-vertical scan.
constexpr uint8_t ALTERNATE_VERTICAL_SCAN[64] = {
    0,  8,  16, 24, 1,  9,  2,  10, 17, 25, 32, 40, 48, 56, 57, 49, 41, 33, 26, 18, 3,  11,
    4,  12, 19, 27, 34, 42, 50, 58, 35, 43, 51, 59, 20, 28, 5,  13, 6,  14, 21, 29, 36, 44,
    52, 60, 37, 45, 53, 61, 22, 30, 7,  15, 23, 31, 38, 46, 54, 62, 39, 47, 55, 63,
};

// Alternate-horizontal scan of ISO/IEC 14496-2 (AC prediction from the block above).
constexpr uint8_t ALTERNATE_HORIZONTAL_SCAN[64] = {
    0,  1,  2,  3,  8,  9,  16, 17, 10, 11, 4,  5,  6,  7,  15, 14, 13, 12, 19, 18, 24, 25,
    32, 33, 26, 27, 20, 21, 22, 23, 28, 29, 30, 31, 34, 35, 40, 41, 48, 49, 42, 43, 36, 37,
    38, 39, 44, 45, 46, 47, 50, 51, 56, 57, 58, 59, 52, 53, 54, 55, 60, 61, 62, 63,
};

// Rows of the edge emulation scratch: a 17x18 luma block, 9x10 chroma blocks
// below it at 18 rows, field prediction doubling the row distance, and room
// to spare.
constexpr int EDGE_EMULATION_ROWS = 2 * 16 + 64;

// All 64 entries zero stands for "no matrix loaded"; a single nonzero entry is enough for
// mpeg_video_allocate to keep the matrix instead of filling in a default.
bool matrix_is_empty(const uint16_t m[64]) {
    for (int i = 0; i < 64; i++)
        if (m[i]) return false;
    return true;
}

// Goes through a raster-order copy, because moving entries in place would overwrite some before
// they are read. If coefficient 1 was stored at position 1 and the new permutation puts it at 8,
// the value at m[1] ends up at m[8].
void permute_matrix(uint16_t m[64], const uint8_t old_perm[64], const uint8_t new_perm[64]) {
    uint16_t natural[64];
    for (int i = 0; i < 64; i++) natural[i] = m[old_perm[i]];
    for (int i = 0; i < 64; i++) m[new_perm[i]] = natural[i];
}

// Takes a matrix in raster order and stores it in the kit's coefficient order, the order that
// permute_matrix later converts from.
void load_matrix(uint16_t m[64], const uint8_t natural[64], const uint8_t perm[64]) {
    for (int i = 0; i < 64; i++) m[perm[i]] = natural[i];
}

// Sets only values that need no picture size, and allocates nothing. The session may still be
// null; the flags then keep what they held.
void common_defaults(MpegVideoState *s) {
    s->luma_dc_scale_table = H263_DC_SCALE_TABLE;
    s->chroma_dc_scale_table = H263_DC_SCALE_TABLE;
    s->chroma_quantiser_map = IDENTITY_QUANTISER_MAP;
    s->luma_dc_scale = 8;
    s->chroma_dc_scale = 8;
    s->quantiser = 1;
    s->chroma_quantiser = 1;
    // In MPEG-2's numbering 3 is a whole frame, 1 and 2 being the top and the bottom field.
    s->picture_structure = 3;
    s->progressive_sequence = 1;
    s->progressive_frame = 1;
    // 1 is 4:2:0, which halves chroma both ways, hence the two shifts of 1. mpeg_video_allocate
    // derives the shifts again from the format, so a header that changes the format must be read
    // before it runs.
    s->chroma_format = 1;
    s->chroma_horizontal_shift = 1;
    s->chroma_vertical_shift = 1;
    s->error_resilience_level = 1;
    s->last_input_pts = TIMESTAMP_NONE;
    s->picture_group_size = 12;
    s->quantiser_field_bits = 5;
    if (s->session) {
        s->flags = s->session->flags;
        s->flags2 = s->session->flags2;
    }
    // mpeg_video_allocate repeats this only when the intra or the inter dequantiser is still null,
    // so the choice made here otherwise stands.
    mpeg_video_install_dequantisers(s);
}

// Everything allocate makes, except what release alone frees (pending
// bitstream, frame assembler). Leaves the state geometry-free.
void free_tables(MpegVideoState *s) {
    // Comes first, while the tables and pictures that slice contexts share by pointer still exist.
    if (s->encoding) block_video_encoder_release_slice_threads(s);
    if (s->pictures) {
        for (int i = 0; i < s->picture_count; i++) {
            CodecPicture *p = &s->pictures[i];
            // Planes belong to the session, not to the pool, so an entry still in use hands them
            // back before the pool goes.
            if (p->in_use && p->picture.planes[0] && s->session && s->session->release_picture)
                s->session->release_picture(s->session, &p->picture);
            // The types, vectors, quantisers, reference indexes and encoder statistics of a
            // picture all lie in this one block; the other pointers of the entry point into it.
            memory_free(p->table_storage);
        }
        memory_free_and_clear(&s->pictures);
    }
    s->picture_count = 0;
    // These point into the pool just freed, and the three records below hold copies of its plane
    // and table pointers, so none may outlive it.
    s->previous_reference = s->next_reference = s->this_picture_ref = nullptr;
    s->previous_picture = CodecPicture{};
    s->next_picture = CodecPicture{};
    s->this_picture = CodecPicture{};
    memory_free_and_clear(&s->dc_value_storage);
    memory_free_and_clear(&s->ac_value_storage);
    memory_free_and_clear(&s->macroblock_table_storage);
    memory_free_and_clear(&s->edge_emulation_buffer);
    memory_free_and_clear(&s->prediction_scratch);
    // Lies inside prediction_scratch, so it is only forgotten, not freed. The same holds for
    // blocks, dc_values, ac_values and the three macroblock byte tables, which point into storage
    // freed here.
    s->trial_scratch = nullptr;
    memory_free_and_clear(&s->block_storage);
    memory_free_and_clear(&s->rvlc_texture);
    s->rvlc_texture_capacity = 0;
    // The table is shared by the process and not owned by this state, so the pointer is dropped
    // without a free.
    s->dc_only_table = nullptr;
    s->dc_only_exact = 0;
    s->blocks = nullptr;
    s->dc_values = nullptr;
    s->ac_values = nullptr;
    s->intra_macroblock_map = nullptr;
    s->error_status_table = nullptr;
    s->partition_coded_patterns = nullptr;
    s->prediction_entries = 0;
    s->chroma_section_origin[0] = s->chroma_section_origin[1] = 0;
    // With a pitch of 0 the next mpeg_video_size_scratch call with a positive pitch allocates anew
    // instead of taking the freed buffers as large enough.
    s->scratch_pitch = 0;
    s->macroblock_columns = s->macroblock_rows = 0;
    s->macroblock_pitch = s->block8_pitch = 0;
    s->macroblock_count = 0;
    s->edge_x = s->edge_y = 0;
    s->allocated_width = s->allocated_height = 0;
}

// Rounds up to a multiple of 32 and keeps exact multiples: 32 stays 32, 33 becomes 64. It keeps
// each table of a shared allocation at a multiple of 32 bytes from the start.
size_t align32(size_t v) { return (v + 31) & ~size_t(31); }

// Entries of the vector tables and of the reference-index tables of one
// picture: the 8x8-block geometry with its spare row and column, or for
// H.264 the 4x4 blocks (and 8x8 reference indexes) of the picture alone.
size_t vector_entries(const MpegVideoState *s) {
    if (s->output_format == MpegVideoFormat::H264) return size_t(16) * s->macroblock_columns * s->macroblock_rows;
    // For 352x288 the pitch is 45 and there are 18 macroblock rows, giving 45 * 38 + 1 = 1711
    // entries. The last one is the spare column's entry at the end of the row below the picture,
    // which the origin's offset of one row and one column pushes past the full rows.
    return size_t(s->block8_pitch) * (2 * s->macroblock_rows + 2) + 1;
}
size_t reference_index_entries(const MpegVideoState *s) {
    if (s->output_format == MpegVideoFormat::H264) return size_t(4) * s->macroblock_columns * s->macroblock_rows;
    // Other formats have no reference-index tables; their size becomes 0 bytes and their pointers
    // stay null.
    return 0;
}

// The spare row above, the spare column and the rows below marked intra.
void mark_spare_entries(const MpegVideoState *s, CodecPicture *p) {
    const int mbp = s->macroblock_pitch;
    const int mb_rows = s->macroblock_rows;
    // Steps back from macroblock (0, 0) to the start of the table, so the indexes below count from
    // the first spare entry.
    uint32_t *types = p->macroblock_types - (mbp + 1);
    const size_t mb_entries = size_t(mbp) * (mb_rows + 2) + 1;
    for (int i = 0; i < mbp + 1; i++) types[i] = MacroblockType::Intra4x4;
    // The entry left of row y is also the one right of row y - 1, so one spare column serves both
    // sides. With 22 columns the pitch is 23: row 0 fills 24 to 45, and 46 is both its right
    // neighbour and the left neighbour of row 1.
    for (int y = 0; y <= mb_rows; y++) types[(y + 1) * mbp] = MacroblockType::Intra4x4;
    // Covers the row below the picture up to the extra last entry: 437 to 460 for 22x18
    // macroblocks.
    for (size_t i = size_t(mbp) * (mb_rows + 1); i < mb_entries; i++) types[i] = MacroblockType::Intra4x4;
}

}  // namespace

// Per-picture tables of one pool entry, in one allocation.
int mpeg_video_allocate_picture_tables(MpegVideoState *s, CodecPicture *p) {
    const bool h264 = s->output_format == MpegVideoFormat::H264;
    // One row above, one below, a spare column and a last entry: 23 * 20 + 1 = 461 for 22x18
    // macroblocks. The types then take 1844 bytes, rounded up to 1856.
    const size_t mb_entries = size_t(s->macroblock_pitch) * (s->macroblock_rows + 2) + 1;
    const size_t types_bytes = align32(mb_entries * sizeof(uint32_t));
    const size_t vector_bytes = align32(vector_entries(s) * 2 * sizeof(int16_t));
    const size_t quant_bytes = align32(mb_entries);
    const size_t ref_bytes = align32(reference_index_entries(s));
    // Encoders also keep each macroblock's source and residual variance and
    // its mean, for the rate control's masking.
    const size_t variance_bytes = s->encoding ? align32(mb_entries * sizeof(uint16_t)) : 0;
    const size_t mean_bytes = s->encoding ? align32(mb_entries) : 0;
    // The order in the block is types, two vector tables, quantisers, two reference-index tables;
    // an encoder's two variance tables and the means follow after base_bytes. The pointer
    // arithmetic below must keep to this order.
    const size_t base_bytes = types_bytes + 2 * vector_bytes + quant_bytes + 2 * ref_bytes;
    uint8_t *storage =
        static_cast<uint8_t *>(memory_alloc_zeroed(base_bytes + 2 * variance_bytes + mean_bytes));
    // The entry is left untouched on failure, and mpeg_video_allocate then frees the whole state.
    if (!storage) return -1;
    // Overwrites the old pointer without freeing it, so the entry must not hold tables when this
    // is called.
    p->table_storage = storage;
    // Skips the spare row and the spare column, so that index -1 and the row above macroblock (0,
    // 0) stay inside the allocation.
    const size_t mb_origin = size_t(s->macroblock_pitch) + 1;
    // H.264 vector tables have no spare entries, so theirs start right at block (0, 0).
    const size_t vector_origin = h264 ? 0 : size_t(s->block8_pitch) + 1;
    p->macroblock_types = reinterpret_cast<uint32_t *>(storage) + mb_origin;
    p->motion_vectors[0] = reinterpret_cast<int16_t(*)[2]>(storage + types_bytes) + vector_origin;
    p->motion_vectors[1] = reinterpret_cast<int16_t(*)[2]>(storage + types_bytes + vector_bytes) + vector_origin;
    p->quantiser_table = reinterpret_cast<int8_t *>(storage + types_bytes + 2 * vector_bytes) + mb_origin;
    if (h264) {
        uint8_t *refs = storage + types_bytes + 2 * vector_bytes + quant_bytes;
        p->reference_indices[0] = reinterpret_cast<int8_t *>(refs);
        p->reference_indices[1] = reinterpret_cast<int8_t *>(refs + ref_bytes);
    } else {
        // Null tells mpeg_video_reset_picture_tables that there is nothing to clear.
        p->reference_indices[0] = p->reference_indices[1] = nullptr;
    }
    if (s->encoding) {
        p->macroblock_variances = reinterpret_cast<uint16_t *>(storage + base_bytes) + mb_origin;
        p->compensated_variances = reinterpret_cast<uint16_t *>(storage + base_bytes + variance_bytes) + mb_origin;
        p->macroblock_means = storage + base_bytes + 2 * variance_bytes + mb_origin;
    } else {
        p->macroblock_variances = p->compensated_variances = nullptr;
        p->macroblock_means = nullptr;
    }
    // Base-2 logarithm of the samples a side that one vector covers: 4 for H.264, 8 for the rest.
    p->motion_subsample_shift = h264 ? 2 : 3;
    // The storage is zeroed already.
    mark_spare_entries(s, p);
    return 0;
}

namespace {

// Points the state at the DC-only table of its kit's transform (no DC-only
// paths when the transform is reduced or the process's tables are taken).
void attach_dc_only_table(MpegVideoState *s) {
    // Cleared first, so that every early way out leaves the DC-only paths off and no table of an
    // earlier kit remains.
    s->dc_only_exact = 0;
    s->dc_only_table = nullptr;
    const DspKit &kit = s->dsp_kit;
    if (!kit.inverse_dct_store || !kit.inverse_dct_add || (s->session && s->session->lowres_factor)) return;
    // Both transform routines are passed, because a table is of use only for the pair it belongs
    // to; a null result leaves the ordinary transform in charge.
    s->dc_only_table = mpeg_video_dc_only_table(kit.inverse_dct_store, kit.inverse_dct_add);
    if (s->dc_only_table) s->dc_only_exact = 3;
}

}  // namespace

void mpeg_video_reset_picture_tables(MpegVideoState *s, CodecPicture *p) {
    // H.264 pool entries have no tables until first begun, and a state without geometry has no
    // pitch; both are left alone.
    if (!p->table_storage || !s->macroblock_pitch) return;
    const int mbp = s->macroblock_pitch;
    const int mb_rows = s->macroblock_rows;
    // Everything to zero (no vectors, quantiser 0 = unknown), then the spare
    // row above, the spare column and the rows below marked intra.
    uint32_t *types = p->macroblock_types - (mbp + 1);
    const size_t mb_entries = size_t(mbp) * (mb_rows + 2) + 1;
    const bool h264 = s->output_format == MpegVideoFormat::H264;
    // The pointers aim at block (0, 0), so the clears step back by the same origin that the
    // allocation added; a different value here would write outside the table.
    const size_t origin = h264 ? 0 : size_t(s->block8_pitch) + 1;
    std::memset(types, 0, mb_entries * sizeof *types);
    std::memset(p->motion_vectors[0] - origin, 0, vector_entries(s) * sizeof *p->motion_vectors[0]);
    std::memset(p->motion_vectors[1] - origin, 0, vector_entries(s) * sizeof *p->motion_vectors[1]);
    for (int list = 0; list < 2; list++)
        if (p->reference_indices[list]) std::memset(p->reference_indices[list], 0, reference_index_entries(s));
    // The encoder's variance and mean tables are not touched and keep the values of the picture
    // before.
    std::memset(p->quantiser_table - (mbp + 1), 0, mb_entries);
    mark_spare_entries(s, p);
}

void mpeg_video_reset_picture_table_rows(MpegVideoState *s, CodecPicture *p, int first_row, int end_row) {
    // H.264 is turned away because its vector tables have 4x4 geometry and no spare entries, so
    // the row arithmetic below would not fit them.
    if (!p->table_storage || !s->macroblock_pitch || s->output_format == MpegVideoFormat::H264) return;
    // Rows outside the picture are cut off, and an empty range does nothing.
    if (first_row < 0) first_row = 0;
    if (end_row > s->macroblock_rows) end_row = s->macroblock_rows;
    if (first_row >= end_row) return;
    const size_t mbp = size_t(s->macroblock_pitch), cols = size_t(s->macroblock_columns);
    for (size_t y = size_t(first_row); y < size_t(end_row); y++) {
        // Clears the picture's columns only. Clearing a whole pitch would wipe the intra mark in
        // the spare column.
        std::memset(p->macroblock_types + y * mbp, 0, cols * sizeof *p->macroblock_types);
        std::memset(p->quantiser_table + y * mbp, 0, cols);
    }
    // Two rows of 8x8 blocks a macroblock row.
    const size_t from = 2 * size_t(first_row) * s->block8_pitch;
    // Rows 2 and 3 of a picture with a pitch of 45 start at entry 180 and take 180 entries. The
    // run is unbroken, so it also zeroes the spare entry after each block row; vectors carry no
    // marks there.
    const size_t entries = 2 * size_t(end_row - first_row) * s->block8_pitch;
    std::memset(p->motion_vectors[0] + from, 0, entries * sizeof *p->motion_vectors[0]);
    std::memset(p->motion_vectors[1] + from, 0, entries * sizeof *p->motion_vectors[1]);
}

// A lighter reset than the full one: vectors and reference indexes keep their old contents until
// the decoder writes them. The intra marks must already stand from the allocation.
void mpeg_video_reset_h264_picture_tables(MpegVideoState *s, CodecPicture *p) {
    if (!p->table_storage || !s->macroblock_pitch) return;
    const int mbp = s->macroblock_pitch;
    const size_t rows = size_t(s->macroblock_rows);
    // Row y's entries and the spare column after it (x = columns) are
    // consecutive; nothing writes the spare entries, so they keep their marks.
    for (size_t y = 0; y < rows; y++)
        std::memset(p->macroblock_types + y * mbp, 0, size_t(s->macroblock_columns) * sizeof *p->macroblock_types);
    // The quantiser table has no marks in its spare column, so one run over all rows will do.
    std::memset(p->quantiser_table, 0, rows * mbp);
}

// A precision of 0 gives 1 << 7 = 128 and a precision of 3 gives 1024. Both are mid-grey at their
// DC scale, as is 1024 at the H.263 step of 8.
int mpeg_video_dc_reset_value(const MpegVideoState *s) {
    if (s->codec_id == CodecIdentifier::Mpeg1Video || s->codec_id == CodecIdentifier::Mpeg2Video)
        return 1 << (s->intra_dc_precision + 7);
    return 1024;
}

void mpeg_video_defaults_for_decoding(MpegVideoState *s) {
    common_defaults(s);
    // Must be settled before mpeg_video_allocate, which reads it for the pool size, the variance
    // tables, the zeroing of scratch and the slice threads.
    s->encoding = 0;
}

void mpeg_video_defaults_for_encoding(MpegVideoState *s) {
    common_defaults(s);
    s->encoding = 1;
    s->unrestricted_vectors = 0;
}

// Derives lookup tables from a scan order and the transform's storage permutation. Only the
// pointer to the order is kept, so that table must outlive the scan; mpeg_video_update_scans also
// compares this pointer.
void coefficient_scan_init(CoefficientScan *scan, const uint8_t *permutation, const uint8_t *order) {
    scan->scan = order;
    int end = -1;
    for (int i = 0; i < 64; i++) {
        scan->permutated[i] = permutation[order[i]];
        if (scan->permutated[i] > end) end = scan->permutated[i];
        // The highest storage position among the first i + 1 coefficients, so a block ending at
        // scan position i has nothing beyond it. Unpermuted, the alternate-horizontal scan begins
        // 0, 1, 2, 3, 8, 9, 16, 17, 10 and gives 0, 1, 2, 3, 8, 9, 16, 17, 17.
        scan->raster_end[i] = static_cast<uint8_t>(end);
        // The way back from raster position to scan position: in the same scan order[4] is 8, so
        // rank[8] is 4. permutated_rank answers the same for the stored position.
        scan->rank[order[i]] = static_cast<uint8_t>(i);
        scan->permutated_rank[scan->permutated[i]] = static_cast<uint8_t>(i);
    }
}

// Needs a finished kit, since it reads the permutation. The intra and inter scans follow
// alternate_scan; the horizontal and vertical ones are fixed whatever the flag says.
void mpeg_video_init_scans(MpegVideoState *s) {
    const uint8_t *perm = s->dsp_kit.coefficient_permutation;
    const uint8_t *main_order = s->alternate_scan ? ALTERNATE_VERTICAL_SCAN : dsp_zigzag_direct;
    coefficient_scan_init(&s->intra_scan, perm, main_order);
    coefficient_scan_init(&s->inter_scan, perm, main_order);
    coefficient_scan_init(&s->intra_horizontal_scan, perm, ALTERNATE_HORIZONTAL_SCAN);
    coefficient_scan_init(&s->intra_vertical_scan, perm, ALTERNATE_VERTICAL_SCAN);
}

void mpeg_video_update_scans(MpegVideoState *s) {
    // The permutation changes only where the scans are built anew.
    const uint8_t *main_order = s->alternate_scan ? ALTERNATE_VERTICAL_SCAN : dsp_zigzag_direct;
    // Compares table addresses, not contents. In a zeroed state both pointers are null, so the
    // first call builds the scans.
    if (s->intra_scan.scan != main_order || s->inter_scan.scan != main_order) mpeg_video_init_scans(s);
}

// Session, size, output format, chroma format and the encoding flag must be set beforehand. The
// kit and matrices come first, then the pool, then everything that depends on the size. Calling it
// again frees the earlier tables and starts over, which is how a size change is handled.
int mpeg_video_allocate(MpegVideoState *s) {
    CodecSession *session = s->session;
    if (!session) return ResultCode::Invalid;
    if (s->context_ready || s->pictures) free_tables(s);
    const int w = s->width, h = s->height;
    // Only 0x0 counts as no geometry; a size with one side zero still goes through the dimension
    // check.
    const bool geometry = w != 0 || h != 0;
    if (w < 0 || h < 0 || w > MPEG_VIDEO_MAX_SIDE || h > MPEG_VIDEO_MAX_SIDE ||
        (geometry && image_check_dimensions(session, w, h) < 0)) {
        log_message(session, LogLevel::Error, "picture size %dx%d is not supported (at most %d a side)\n", w, h,
                    MPEG_VIDEO_MAX_SIDE);
        return ResultCode::Invalid;
    }

    // Chroma subsampling follows the chroma format (4:2:2 and 4:4:4 come
    // only from MPEG-2 headers; every other format keeps 4:2:0).
    s->chroma_horizontal_shift = s->chroma_format >= 3 ? 0 : 1;
    s->chroma_vertical_shift = s->chroma_format >= 2 ? 0 : 1;

    // The prediction and reconstruction write whole-size macroblocks.
    if (session->lowres_factor) {
        log_message(session, LogLevel::Error, "decoding at a reduced size (lowres %d) is not supported here\n",
                    session->lowres_factor);
        return ResultCode::NotSupported;
    }

    // The kit, rebuilt from zero; matrices already loaded follow a changed permutation.
    uint8_t old_perm[64];
    // A kind of 0 means that no kit was built before, so the saved permutation describes nothing
    // and the matrices must not be moved by it.
    const bool had_kit = s->dsp_kit.permutation_kind != 0;
    // Saved before the next line wipes the kit.
    std::memcpy(old_perm, s->dsp_kit.coefficient_permutation, 64);
    std::memset(&s->dsp_kit, 0, sizeof s->dsp_kit);
    // Can return directly, as this call has allocated no tables yet.
    if (dsp_kit_init(&s->dsp_kit, session) < 0) return -1;
    block_video_install_state_compares(&s->dsp_kit, session);
    const uint8_t *perm = s->dsp_kit.coefficient_permutation;
    uint16_t *matrices[4] = {s->intra_quant_matrix, s->inter_quant_matrix, s->chroma_intra_quant_matrix,
                             s->chroma_inter_quant_matrix};
    // An empty matrix stays all zero when permuted, so the tests for missing matrices still hold
    // afterwards.
    if (had_kit && std::memcmp(old_perm, perm, 64) != 0)
        for (uint16_t *m : matrices) permute_matrix(m, old_perm, perm);
    if (matrix_is_empty(s->intra_quant_matrix)) load_matrix(s->intra_quant_matrix, mpeg4_default_intra_matrix, perm);
    if (matrix_is_empty(s->inter_quant_matrix)) load_matrix(s->inter_quant_matrix, mpeg4_default_inter_matrix, perm);
    // Comes after the luma defaults, so chroma falls back on the final luma matrix. That is
    // already in the kit's order, which makes a plain copy enough.
    if (matrix_is_empty(s->chroma_intra_quant_matrix))
        std::memcpy(s->chroma_intra_quant_matrix, s->intra_quant_matrix, sizeof s->intra_quant_matrix);
    if (matrix_is_empty(s->chroma_inter_quant_matrix))
        std::memcpy(s->chroma_inter_quant_matrix, s->inter_quant_matrix, sizeof s->inter_quant_matrix);
    mpeg_video_init_scans(s);
    if (!s->dequantise_intra || !s->dequantise_inter) mpeg_video_install_dequantisers(s);

    // Two sets of eight blocks (the decoders use up to twelve of them).
    s->block_storage = static_cast<int16_t *>(memory_alloc_zeroed(16 * 64 * sizeof(int16_t)));
    s->picture_count = s->output_format == MpegVideoFormat::H264 ? MPEG_VIDEO_MAX_H264_PICTURES
                       : s->encoding                              ? MPEG_VIDEO_MAX_ENCODER_PICTURES
                                                                  : MPEG_VIDEO_MAX_PICTURES;
    // Zeroed so that free_tables can walk the whole pool after a failure halfway: entries not
    // reached are not in use and hold no storage.
    s->pictures = static_cast<CodecPicture *>(memory_alloc_zeroed(size_t(s->picture_count) * sizeof(CodecPicture)));
    if (!s->block_storage || !s->pictures) goto fail;
    s->blocks = s->block_storage;
    // H.264 has transforms of its own.
    if (s->output_format != MpegVideoFormat::H264) attach_dc_only_table(s);

    if (geometry) {
        s->allocated_width = w;
        s->allocated_height = h;
        // Rounds up to whole macroblocks: 1080 lines give 1095 >> 4 = 68 rows.
        const int cols = (w + 15) >> 4, rows = (h + 15) >> 4;
        s->macroblock_columns = cols;
        s->macroblock_rows = rows;
        // One more than the columns, for the spare column that serves as the left neighbour of one
        // row and the right neighbour of the row before.
        s->macroblock_pitch = cols + 1;
        s->block8_pitch = 2 * cols + 1;
        s->macroblock_count = cols * rows;
        const int mbp = s->macroblock_pitch, b8p = s->block8_pitch;
        // H.264 pictures get their tables when first begun: a stream uses
        // few of the pool's entries.
        if (s->output_format != MpegVideoFormat::H264)
            for (int i = 0; i < s->picture_count; i++)
                if (mpeg_video_allocate_picture_tables(s, &s->pictures[i]) < 0) goto fail;

        // DC and AC prediction: luma by 8x8 blocks, then Cb and Cr by macroblocks.
        const int luma_entries = b8p * (2 * rows + 2) + 1;
        const int chroma_entries = mbp * (rows + 2) + 1;
        // For 22x18 macroblocks this is 1711 + 2 * 461 = 2633 entries, shared by the DC and AC
        // tables, so one index serves both.
        const int entries = luma_entries + 2 * chroma_entries;
        s->prediction_entries = entries;
        // Not zeroed, because the loop below writes the reset value into every entry.
        s->dc_value_storage = static_cast<int16_t *>(memory_alloc(size_t(entries) * sizeof(int16_t)));
        s->ac_value_storage = static_cast<int16_t(*)[16]>(memory_alloc_zeroed(size_t(entries) * sizeof(int16_t[16])));
        if (!s->dc_value_storage || !s->ac_value_storage) goto fail;
        const int16_t reset = static_cast<int16_t>(mpeg_video_dc_reset_value(s));
        for (int i = 0; i < entries; i++) s->dc_value_storage[i] = reset;
        s->dc_values = s->dc_value_storage + b8p + 1;
        s->ac_values = s->ac_value_storage + b8p + 1;
        // Index of Cb macroblock (0, 0) counted from dc_values, which already lies b8p + 1 into
        // the storage. With 22x18 macroblocks that is 1711 - 46 + 24 = 1689, and Cr follows 461
        // entries later at 2150.
        s->chroma_section_origin[0] = luma_entries - (b8p + 1) + (mbp + 1);
        s->chroma_section_origin[1] = s->chroma_section_origin[0] + chroma_entries;

        // Byte tables by macroblock: intra map, error status, partition patterns.
        const size_t mb_entries = size_t(mbp) * (rows + 2) + 1;
        const size_t mb_bytes = align32(mb_entries);
        uint8_t *bytes = static_cast<uint8_t *>(memory_alloc_zeroed(3 * mb_bytes));
        if (!bytes) goto fail;
        // Only this pointer is ever freed; the three tables below start inside it, each offset by
        // its spare row and column.
        s->macroblock_table_storage = bytes;
        s->intra_macroblock_map = bytes + mbp + 1;
        s->error_status_table = bytes + mb_bytes + mbp + 1;
        s->partition_coded_patterns = bytes + 2 * mb_bytes + mbp + 1;

        // Scratch at the largest pitch the pool gives for this width; a
        // picture with a longer pitch grows them (mpeg_video_begin_picture).
        const int pitch = ((cols * 16 + 2 * PICTURE_POOL_BORDER + 63) & ~63) + 64;
        if (mpeg_video_size_scratch(s, pitch) < 0) goto fail;
        // The picture's real size, not the one rounded up to whole macroblocks.
        s->edge_x = w;
        s->edge_y = h;
        // Last of the steps, since a context copied from this state takes over its table pointers
        // and scratch pitch as they stand.
        if (s->encoding && block_video_encoder_create_slice_threads(s) < 0) goto fail;
    }
    s->context_ready = 1;
    return 0;

fail:
    // Reached with any part of the tables made; free_tables drops whatever exists, so the caller
    // has nothing to clean up.
    log_message(session, LogLevel::Error, "out of memory for the tables of %dx%d pictures\n", w, h);
    free_tables(s);
    return ResultCode::NoMemory;
}

int mpeg_video_size_scratch(MpegVideoState *s, int pitch) {
    // The scratch only grows: a shorter pitch fits in the buffers that are there.
    if (pitch <= s->scratch_pitch) return 0;
    // A decoder writes what it then reads here, so its copies (one a
    // thread) are not zeroed: that would fault in every page of them at open.
    const auto alloc = s->encoding ? memory_alloc_zeroed : memory_alloc;
    uint8_t *edge = static_cast<uint8_t *>(alloc(size_t(EDGE_EMULATION_ROWS) * pitch));
    uint8_t *scratch = static_cast<uint8_t *>(alloc(size_t(MPEG_VIDEO_PREDICTION_SCRATCH_ROWS) * pitch));
    // The old buffers are still in place here, so a failure leaves the state usable at its former
    // pitch. One of the two new ones may exist and is given back.
    if (!edge || !scratch) {
        memory_free(edge);
        memory_free(scratch);
        return ResultCode::NoMemory;
    }
    // The old contents are not carried over, so this must not run while a prediction still needs
    // them.
    memory_free(s->edge_emulation_buffer);
    memory_free(s->prediction_scratch);
    s->edge_emulation_buffer = edge;
    s->prediction_scratch = scratch;
    s->trial_scratch = scratch + MPEG_VIDEO_TRIAL_SCRATCH_ROW * ptrdiff_t(pitch);
    s->scratch_pitch = pitch;
    return 0;
}

// Ends the state's use, unlike free_tables alone: the pending bitstream and the assembler's buffer
// survive a new allocation for another size and go only here.
void mpeg_video_release(MpegVideoState *s) {
    free_tables(s);
    memory_free_and_clear(&s->pending_bitstream);
    s->pending_bitstream_size = 0;
    s->pending_bitstream_capacity = 0;
    memory_free_and_clear(&s->parse_state.buffer);
    s->parse_state.fill = s->parse_state.last_fill = 0;
    s->parse_state.capacity = 0;
    s->parse_state.overread = s->parse_state.overread_index = 0;
    s->context_ready = 0;
}

// Zeroed so that the first mpeg_video_update_thread_context finds no buffers and allocates the
// job's own.
MpegVideoState *mpeg_video_alloc_slice_context() {
    return static_cast<MpegVideoState *>(memory_alloc_zeroed(sizeof(MpegVideoState)));
}

int mpeg_video_update_thread_context(MpegVideoState *job, const MpegVideoState *s) {
    // These four belong to the job and are kept aside, since copying the whole state would replace
    // them with the main state's and lose the job's memory.
    int16_t *const block_storage = job->block_storage;
    uint8_t *const edge = job->edge_emulation_buffer;
    uint8_t *const scratch = job->prediction_scratch;
    const int32_t pitch = job->scratch_pitch;
    *job = *s;
    // Allocated at the first update and reused after that.
    job->block_storage = block_storage ? block_storage
                                       : static_cast<int16_t *>(memory_alloc_zeroed(16 * 64 * sizeof(int16_t)));
    job->blocks = job->block_storage;
    job->edge_emulation_buffer = edge;
    job->prediction_scratch = scratch;
    job->trial_scratch = scratch ? scratch + MPEG_VIDEO_TRIAL_SCRATCH_ROW * ptrdiff_t(pitch) : nullptr;
    job->scratch_pitch = pitch;
    // The copy brought in the main state's bitstream and assembler pointers; they are cleared so
    // that each buffer keeps a single owner.
    job->pending_bitstream = nullptr;
    job->pending_bitstream_size = 0;
    job->pending_bitstream_capacity = 0;
    job->parse_state = FrameAssembler{};
    // The main state alone holds the list of slice contexts; a job must not reach or free its
    // siblings.
    for (MpegVideoState *&c : job->slice_contexts) c = nullptr;
    // The job still has its own pitch here, so its scratch grows only if the main state's has. On
    // failure it keeps what it owns, for mpeg_video_free_slice_context to release.
    if (!job->block_storage || mpeg_video_size_scratch(job, s->scratch_pitch) < 0) return ResultCode::NoMemory;
    return 0;
}

// Frees only the three buffers a job owns. Its table and picture pointers are the main state's, so
// running mpeg_video_release on a job would free them under the main state.
void mpeg_video_free_slice_context(MpegVideoState **job) {
    if (!*job) return;
    memory_free((*job)->block_storage);
    memory_free((*job)->edge_emulation_buffer);
    memory_free((*job)->prediction_scratch);
    memory_free_and_clear(job);
}
