// Error resilience: slices report the macroblocks they ended or damaged;
// at the picture's end every macroblock no slice ended, or that one
// damaged, is concealed. Predicted pictures copy the previous reference
// along the neighbours' vector; intra pictures interpolate from the intact
// neighbours (mid-grey without any), unless they look like the previous
// reference or are almost wholly lost, when they copy it too.
//
// A damaged slice is detected where its bits stop making sense, some way
// after they went wrong: the coded macroblocks up to DAMAGE_REACH before the
// reported end (and the skipped ones among them) count as damaged, earlier
// ones of the slice as decoded.
#include <algorithm>
#include <cstring>

#include "codec/media_enums.h"
#include "codecs/blockvideo/mpeg_video_core.h"
#include "util/log.h"

namespace {

constexpr int DAMAGE_REACH = 50;

inline bool is_damaged(uint8_t status) {
    return (status & ErrorStatus::Damaged) || !(status & ErrorStatus::Ended);
}

// Usable as a concealment source: decoded intact, or concealed already.
inline bool is_source(uint8_t status) { return !is_damaged(status) || (status & ErrorStatus::Concealed); }

inline int median3(int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

// Everything concealment changes in the state besides the picture and its tables.
struct SavedMacroblock {
    int32_t macroblock_x, macroblock_y, vector_layout, vector_directions;
    int32_t vectors[2][4][2];
    int32_t field_select[2][2];
    int32_t global_motion_macroblock, overlapped_compensation, interlaced_dct;
    int32_t macroblock_is_intra, macroblock_skipped;
    int32_t block_positions[6], block_pitches[6];
    uint8_t *output_planes[3];

    void save(const MpegVideoState *s) {
        macroblock_x = s->macroblock_x;
        macroblock_y = s->macroblock_y;
        vector_layout = s->vector_layout;
        vector_directions = s->vector_directions;
        std::memcpy(vectors, s->vectors, sizeof vectors);
        std::memcpy(field_select, s->field_select, sizeof field_select);
        global_motion_macroblock = s->global_motion_macroblock;
        overlapped_compensation = s->overlapped_compensation;
        interlaced_dct = s->interlaced_dct;
        macroblock_is_intra = s->macroblock_is_intra;
        macroblock_skipped = s->macroblock_skipped;
        std::memcpy(block_positions, s->block_positions, sizeof block_positions);
        std::memcpy(block_pitches, s->block_pitches, sizeof block_pitches);
        std::memcpy(output_planes, s->output_planes, sizeof output_planes);
    }
    void restore(MpegVideoState *s) const {
        s->macroblock_x = macroblock_x;
        s->macroblock_y = macroblock_y;
        s->vector_layout = vector_layout;
        s->vector_directions = vector_directions;
        std::memcpy(s->vectors, vectors, sizeof vectors);
        std::memcpy(s->field_select, field_select, sizeof field_select);
        s->global_motion_macroblock = global_motion_macroblock;
        s->overlapped_compensation = overlapped_compensation;
        s->interlaced_dct = interlaced_dct;
        s->macroblock_is_intra = macroblock_is_intra;
        s->macroblock_skipped = macroblock_skipped;
        std::memcpy(s->block_positions, block_positions, sizeof block_positions);
        std::memcpy(s->block_pitches, block_pitches, sizeof block_pitches);
        std::memcpy(s->output_planes, output_planes, sizeof output_planes);
    }
};

// Entry of the vector tables for block (bx, by) of the macroblock at (x, y):
// 8x8 blocks with the spare column, or the 4x4 blocks of H.264 pictures.
int vector_index(const MpegVideoState *s, int x, int y, int bx, int by) {
    if (s->this_picture.motion_subsample_shift == 2)
        return 4 * x + bx + (4 * y + by) * 4 * s->macroblock_columns;
    return 2 * x + bx + (2 * y + by) * s->block8_pitch;
}

// Forward vector of block 0 of the macroblock at (x, y), when it is a usable
// inter macroblock.
bool neighbour_vector(const MpegVideoState *s, int x, int y, bool concealed_ok, int v[2]) {
    if (x < 0 || y < 0 || x >= s->macroblock_columns || y >= s->macroblock_rows) return false;
    const int xy = x + y * s->macroblock_pitch;
    const uint8_t st = s->error_status_table[xy];
    if (concealed_ok ? !is_source(st) : is_damaged(st)) return false;
    if (s->this_picture.macroblock_types[xy] & MacroblockType::AnyIntra) return false;
    const int16_t *mv = s->this_picture.motion_vectors[0][vector_index(s, x, y, 0, 0)];
    v[0] = mv[0];
    v[1] = mv[1];
    return true;
}

void record_macroblock(MpegVideoState *s, int x, int y, bool intra, int vx, int vy) {
    const int xy = x + y * s->macroblock_pitch;
    CodecPicture &p = s->this_picture;
    p.macroblock_types[xy] =
        intra ? uint32_t(MacroblockType::Intra4x4) : uint32_t(MacroblockType::Size16x16 | MacroblockType::Forward);
    const int side = p.motion_subsample_shift == 2 ? 4 : 2;
    for (int k = 0; k < side * side; k++) {
        const int b = vector_index(s, x, y, k % side, k / side);
        p.motion_vectors[0][b][0] = static_cast<int16_t>(vx);
        p.motion_vectors[0][b][1] = static_cast<int16_t>(vy);
        p.motion_vectors[1][b][0] = p.motion_vectors[1][b][1] = 0;
    }
    if (p.reference_indices[0]) {
        // H.264: the concealed macroblock predicts from list 0 entry 0.
        const int pitch = 2 * s->macroblock_columns;
        for (int k = 0; k < 4; k++) {
            const int b8 = 2 * x + (k & 1) + (2 * y + (k >> 1)) * pitch;
            p.reference_indices[0][b8] = 0;
            p.reference_indices[1][b8] = -1;
        }
    }
    if (p.quantiser_table && p.quantiser_table[xy] <= 0) p.quantiser_table[xy] = static_cast<int8_t>(s->quantiser);
    // Later intra neighbours see no intra block here.
    mpeg_video_clear_intra_entries(s);
}

void conceal_inter(MpegVideoState *s, int x, int y) {
    int candidates[4][2], n = 0;
    if (neighbour_vector(s, x - 1, y, true, candidates[n])) n++;
    if (neighbour_vector(s, x, y - 1, true, candidates[n])) n++;
    if (neighbour_vector(s, x + 1, y, false, candidates[n])) n++;
    if (neighbour_vector(s, x, y + 1, false, candidates[n])) n++;
    int v[2] = {0, 0};
    for (int c = 0; c < 2; c++) {
        if (n >= 3)
            v[c] = median3(candidates[0][c], candidates[1][c], candidates[2][c]);
        else if (n == 2)
            v[c] = (candidates[0][c] + candidates[1][c]) >> 1;
        else if (n == 1)
            v[c] = candidates[0][c];
    }
    // Keep the source block inside the picture.
    const int shift = s->quarter_sample_vectors ? 2 : 1;
    const int max_x = (s->macroblock_columns - 1 - x) * 16, max_y = (s->macroblock_rows - 1 - y) * 16;
    v[0] = std::clamp(v[0], (-16 * x) * (1 << shift), max_x * (1 << shift));
    v[1] = std::clamp(v[1], (-16 * y) * (1 << shift), max_y * (1 << shift));

    s->vector_layout = VectorLayout::Single;
    s->vector_directions = VectorDirection::Forward;
    std::memset(s->vectors, 0, sizeof s->vectors);
    std::memset(s->field_select, 0, sizeof s->field_select);
    s->vectors[0][0][0] = v[0];
    s->vectors[0][0][1] = v[1];
    s->global_motion_macroblock = 0;
    s->overlapped_compensation = 0;
    s->macroblock_is_intra = 0;
    FixedPredictionRoutine(*quarter)[16] = s->qpel_store_routines ? s->qpel_store_routines : s->dsp_kit.quarter_pel_store;
    block_video_encoder_motion_compensate(s, s->output_planes[0], s->output_planes[1], s->output_planes[2], 0,
                                          s->previous_picture.picture.planes, s->dsp_kit.half_pel_store, quarter);
    record_macroblock(s, x, y, false, v[0], v[1]);
}

// One n x n block at base: each sample from the edge samples of the usable
// neighbours, weighted by distance; mid-grey with none.
void interpolate_block(uint8_t *base, int pitch, int n, bool top, bool bottom, bool left, bool right) {
    uint8_t t[16], b[16], l[16], r[16];
    for (int i = 0; i < n; i++) {
        t[i] = top ? base[-pitch + i] : 0;
        b[i] = bottom ? base[ptrdiff_t(n) * pitch + i] : 0;
        l[i] = left ? base[ptrdiff_t(i) * pitch - 1] : 0;
        r[i] = right ? base[ptrdiff_t(i) * pitch + n] : 0;
    }
    for (int j = 0; j < n; j++) {
        uint8_t *row = base + ptrdiff_t(j) * pitch;
        for (int i = 0; i < n; i++) {
            int vertical = -1, horizontal = -1;
            if (top && bottom)
                vertical = (t[i] * (n - j) + b[i] * (j + 1) + (n + 1) / 2) / (n + 1);
            else if (top)
                vertical = t[i];
            else if (bottom)
                vertical = b[i];
            if (left && right)
                horizontal = (l[j] * (n - i) + r[j] * (i + 1) + (n + 1) / 2) / (n + 1);
            else if (left)
                horizontal = l[j];
            else if (right)
                horizontal = r[j];
            int v = 128;
            if (vertical >= 0 && horizontal >= 0)
                v = (vertical + horizontal + 1) >> 1;
            else if (vertical >= 0)
                v = vertical;
            else if (horizontal >= 0)
                v = horizontal;
            row[i] = static_cast<uint8_t>(v);
        }
    }
}

void conceal_intra(MpegVideoState *s, int x, int y) {
    const int mbp = s->macroblock_pitch;
    const uint8_t *table = s->error_status_table;
    const int xy = x + y * mbp;
    const bool top = y > 0 && is_source(table[xy - mbp]);
    const bool left = x > 0 && is_source(table[xy - 1]);
    const bool bottom = y + 1 < s->macroblock_rows && !is_damaged(table[xy + mbp]);
    const bool right = x + 1 < s->macroblock_columns && !is_damaged(table[xy + 1]);
    interpolate_block(s->output_planes[0], s->luma_pitch, 16, top, bottom, left, right);
    if (!(s->flags & CodecFlag::Gray))
        for (int c = 1; c <= 2; c++) interpolate_block(s->output_planes[c], s->chroma_pitch, 8, top, bottom, left, right);
    record_macroblock(s, x, y, true, 0, 0);
}

// An intra picture is concealed from the previous reference when hardly
// anything of it survived, or when its intact macroblocks differ less from
// the reference than from the macroblocks below them (a scene that goes on).
bool intra_picture_follows_reference(const MpegVideoState *s) {
    const int cols = s->macroblock_columns, rows = s->macroblock_rows, mbp = s->macroblock_pitch;
    int intact = 0;
    for (int y = 0; y < rows; y++)
        for (int x = 0; x < cols; x++) intact += !is_damaged(s->error_status_table[x + y * mbp]);
    if (intact < 5) return true;
    const CompareRoutine sad = s->dsp_kit.compare_abs_diff[0];
    if (!sad) return false;
    const int step = std::max(intact / 50, 1);  // look at about 50 of them
    const uint8_t *cur = s->this_picture.picture.planes[0], *ref = s->previous_picture.picture.planes[0];
    const ptrdiff_t pitch = s->luma_pitch;
    int64_t temporal = 0, spatial = 0;
    int seen = 0;
    for (int y = 0; y + 1 < rows; y++) {
        for (int x = 0; x < cols; x++) {
            if (is_damaged(s->error_status_table[x + y * mbp]) || is_damaged(s->error_status_table[x + (y + 1) * mbp]))
                continue;
            if (seen++ % step) continue;
            const ptrdiff_t at = ptrdiff_t(16 * y) * pitch + 16 * x;
            temporal += sad(nullptr, cur + at, ref + at, static_cast<int>(pitch), 16);
            spatial += sad(nullptr, cur + at, cur + at + 16 * pitch, static_cast<int>(pitch), 16);
        }
    }
    return seen > 0 && temporal < spatial;
}

}  // namespace

void error_resilience_begin_picture(MpegVideoState *s, bool rows_later) {
    s->error_count = 0;
    if (!rows_later) error_resilience_clear_rows(s, 0, s->macroblock_rows);
}

void error_resilience_clear_rows(MpegVideoState *s, int first_row, int end_row) {
    if (!s->error_status_table) return;
    if (first_row < 0) first_row = 0;
    if (end_row > s->macroblock_rows) end_row = s->macroblock_rows;
    for (int y = first_row; y < end_row; y++)
        std::memset(s->error_status_table + y * s->macroblock_pitch, 0, s->macroblock_columns);
}

void error_resilience_note_slice(MpegVideoState *s, int start_x, int start_y, int end_x, int end_y, int status) {
    if (!s->error_status_table || s->macroblock_count <= 0) return;
    if (s->picture_structure == 1 || s->picture_structure == 2) {
        // Field pictures count rows of one field; the status table is the
        // frame's, each field row covering two of its rows.
        if (end_x < 0) {
            end_y--;
            end_x = s->macroblock_columns - 1;
        }
        const int saved = s->picture_structure;
        s->picture_structure = 3;
        for (int y = std::max(start_y, 0); y <= end_y && 2 * y + 1 < s->macroblock_rows; y++) {
            const int x0 = y == start_y ? start_x : 0, x1 = y == end_y ? end_x : s->macroblock_columns - 1;
            error_resilience_note_slice(s, x0, 2 * y, x1, 2 * y, status);
            error_resilience_note_slice(s, x0, 2 * y + 1, x1, 2 * y + 1, status);
        }
        s->picture_structure = saved;
        return;
    }
    const int64_t cols = s->macroblock_columns;
    int64_t start = start_x + int64_t(start_y) * cols;
    int64_t end = end_x + int64_t(end_y) * cols;  // end_x -1: the last macroblock of the row before
    start = std::max<int64_t>(start, 0);
    end = std::min<int64_t>(end, s->macroblock_count - 1);
    const uint8_t bits = static_cast<uint8_t>(status & (ErrorStatus::Damaged | ErrorStatus::Ended));
    // Damage reaches back a bounded number of coded (not skipped)
    // macroblocks; before that the slice was decoded.
    int64_t damaged_from = start;
    if ((bits & ErrorStatus::Damaged) && s->this_picture.macroblock_types) {
        int coded = 0;
        damaged_from = end + 1;
        while (damaged_from > start && coded <= DAMAGE_REACH) {
            damaged_from--;
            const int64_t xy = damaged_from % cols + (damaged_from / cols) * s->macroblock_pitch;
            if (!(s->this_picture.macroblock_types[xy] & MacroblockType::Skip)) coded++;
        }
    }
    // Row by row: the macroblocks before damaged_from are Ended, the rest get bits.
    for (int64_t row_start = start - start % cols; row_start <= end; row_start += cols) {
        uint8_t *row = s->error_status_table + (row_start / cols) * s->macroblock_pitch;
        const int64_t from = std::max(start, row_start), to = std::min(end, row_start + cols - 1);
        if (from > to) continue;
        const int64_t split = std::clamp(damaged_from, from, to + 1);
        for (int64_t i = from; i < split; i++) row[i - row_start] |= uint8_t(ErrorStatus::Ended);
        for (int64_t i = split; i <= to; i++) row[i - row_start] |= bits;
    }
}

void error_resilience_end_picture(MpegVideoState *s) {
    if (!s->error_status_table || s->macroblock_count <= 0 || !s->this_picture.picture.planes[0] ||
        !s->this_picture.macroblock_types)
        return;
    const int cols = s->macroblock_columns, rows = s->macroblock_rows, mbp = s->macroblock_pitch;
    int damaged = 0;
    for (int y = 0; y < rows; y++) {
        const uint8_t *row = s->error_status_table + y * mbp;
        int x = 0;
        // Eight at a time while every one is undamaged and ended (each
        // Ended field is below 0x80, so adding 0x7f sets bit 7 only if it is not 0).
        constexpr uint64_t damage = 0x0101010101010101u * ErrorStatus::Damaged;
        constexpr uint64_t ended = 0x0101010101010101u * ErrorStatus::Ended;
        constexpr uint64_t high = 0x8080808080808080u, fill = 0x7f7f7f7f7f7f7f7fu;
        for (; x + 8 <= cols; x += 8) {
            uint64_t w;
            std::memcpy(&w, row + x, 8);
            if ((w & damage) == 0 && (((w & ended) + fill) & high) == high) continue;
            for (int k = 0; k < 8; k++) damaged += is_damaged(row[x + k]);
        }
        for (; x < cols; x++) damaged += is_damaged(row[x]);
    }
    s->error_count = damaged;
    if (!damaged || s->error_resilience_level <= 0) return;
    if (s->session && (s->session->debug_flags & DebugFlag::ErrorResilience))
        log_message(s->session, LogLevel::Debug, "concealing %d of %d macroblocks\n", damaged, s->macroblock_count);

    const bool from_reference = s->previous_picture.picture.planes[0] &&
                                (s->picture_type != PictureType::Intra || intra_picture_follows_reference(s));
    SavedMacroblock saved;
    saved.save(s);
    // Concealment works on the whole frame, also after a field pair (or a
    // damaged stream that changed its picture structure in mid-picture).
    const int structure = s->picture_structure;
    const Picture working = s->this_picture.picture;
    if (s->this_picture_ref) {
        s->this_picture.picture = s->this_picture_ref->picture;
        s->picture_structure = 3;
    }
    for (int y = 0; y < rows; y++) {
        for (int x = 0; x < cols; x++) {
            uint8_t *status = &s->error_status_table[x + y * mbp];
            if (!is_damaged(*status)) continue;
            s->macroblock_x = x;
            s->macroblock_y = y;
            mpeg_video_place_macroblock(s, x, y);
            if (from_reference)
                conceal_inter(s, x, y);
            else
                conceal_intra(s, x, y);
            *status |= ErrorStatus::Concealed;
        }
    }
    s->picture_structure = structure;
    s->this_picture.picture = working;
    saved.restore(s);
}
