/*
 * Sets up an H264DecoderState by hand so that macroblock-level routines can run on a small picture
 * without a parsed stream. The constructor allocates the per-macroblock tables and points the
 * state at them; at, neighbour, vector, reference and read_from then shape the situation around
 * one macroblock. The state keeps raw pointers into the bench's vectors, so those must not be
 * resized after construction.
 */
#include "codecs/h264/h264_macroblock_helpers.h"

#include <cstring>

#include "codec/media_enums.h"
#include "codecs/h264/h264_cavlc_tables.h"

namespace {

void clear_blocks(int16_t *blocks) { std::memset(blocks, 0, 6 * 64 * sizeof(int16_t)); }

}  // namespace

H264MacroblockBench::H264MacroblockBench(int columns, int rows)
    : columns_(columns), rows_(rows), state_(std::make_unique<H264DecoderState>()) {
    (void)build_h264_cavlc_tables();
    // The pitch has one spare column, so the left neighbour of column 0 is a spare entry instead
    // of the last macroblock of the row above.
    H264DecoderState &h = *state_;
    MpegVideoState &s = h.s;
    const int pitch = columns + 1;
    const int big = (rows + 1) * pitch;
    s.macroblock_columns = columns;
    s.macroblock_rows = rows;
    s.macroblock_pitch = pitch;
    s.picture_structure = 3;
    s.quantiser = 26;
    s.skipped_run = -1;
    s.dsp_kit.clear_six_blocks = clear_blocks;

    // 0xFF marks entries that belong to no slice yet. With 2x2 macroblocks the pitch is 3 and the
    // table starts at entry 7 of 12: the last macroblock, index 4, lands on entry 11, and the
    // above-left of the first, index -4, on entry 3.
    slice_storage_.assign(big + pitch, 0xFF);
    h.slice_table_storage = slice_storage_.data();
    h.slice_table = slice_storage_.data() + 2 * pitch + 1;
    nnz_.assign(16 * (big + pitch), 0);
    h.non_zero_count_table = reinterpret_cast<uint8_t(*)[16]>(nnz_.data() + 16 * pitch);
    modes_.assign(8 * (big + pitch), 0);
    h.intra4x4_mode_table = modes_.data() + 8 * pitch;
    patterns_.assign(big + pitch, 0);
    h.coded_block_pattern_table = patterns_.data() + pitch;
    // Types and quantisers read at negative indices only behind the slice
    // table; a spare row in front keeps even a wrong read inside.
    types_.assign(big + pitch, 0);
    quantisers_.assign(big + pitch, 0);
    s.this_picture.macroblock_types = types_.data() + pitch;
    s.this_picture.quantiser_table = quantisers_.data() + pitch;

    h.block4_pitch = 4 * columns;
    h.block8_pitch = 2 * columns;
    index4_.assign(big, 0);
    index8_.assign(big, 0);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < columns; ++x) {
            // Position of the macroblock's first 4x4 block in the picture-wide vector array. For
            // macroblock (1, 1) of a two-column picture this is 4 + 4 * 8 = 36, and the 8x8 index
            // below is 2 + 2 * 4 = 10.
            index4_[x + y * pitch] = 4 * x + 4 * y * h.block4_pitch;
            index8_[x + y * pitch] = 2 * x + 2 * y * h.block8_pitch;
        }
    h.block4_index_table = index4_.data();
    h.block8_index_table = index8_.data();
    for (int l = 0; l < 2; ++l) {
        vectors_[l].assign(2 * 16 * columns * rows, 0);
        references_[l].assign(4 * columns * rows, -1);
        s.this_picture.motion_vectors[l] = reinterpret_cast<int16_t(*)[2]>(vectors_[l].data());
        s.this_picture.reference_indices[l] = references_[l].data();
    }

    for (int i = 0; i < 6; ++i) {
        h.dequant4_tables[i] = h.dequant4_storage[i];
        for (int q = 0; q < 52; ++q)
            for (int x = 0; x < 16; ++x) h.dequant4_storage[i][q][x] = 64;
    }
    for (int i = 0; i < 2; ++i) {
        h.dequant8_tables[i] = h.dequant8_storage[i];
        for (int q = 0; q < 52; ++q)
            for (int x = 0; x < 64; ++x) h.dequant8_storage[i][q][x] = 64;
    }
    std::memcpy(h.zigzag_scan4, h264_zigzag_scan4, 16);
    std::memcpy(h.field_scan4, h264_field_scan4, 16);
    std::memcpy(h.zigzag_scan8, h264_zigzag_scan8, 64);
    std::memcpy(h.field_scan8, h264_field_scan8, 64);
    for (int k = 0; k < 4; ++k)
        for (int i = 0; i < 16; ++i) {
            // Deals the 8x8 scan out to four interleaved runs of 16, as CAVLC codes an 8x8 block:
            // run 1 takes entries 1, 5, 9, so its slot 2 (index 18) holds entry 9.
            h.zigzag_scan8_cavlc[16 * k + i] = h264_zigzag_scan8[4 * i + k];
            h.field_scan8_cavlc[16 * k + i] = h264_field_scan8[4 * i + k];
        }
    h.zigzag_scan4_lossless = h.zigzag_scan4;
    h.zigzag_scan8_lossless = h.zigzag_scan8;
    h.zigzag_scan8_cavlc_lossless = h.zigzag_scan8_cavlc;
    h.field_scan4_lossless = h.field_scan4;
    h.field_scan8_lossless = h.field_scan8;
    h.field_scan8_cavlc_lossless = h.field_scan8_cavlc;

    h.slice_number = 1;
    h.slice_type = PictureType::Intra;
    h.list_count = 0;
    h.ref_count[0] = h.ref_count[1] = 1;
    h.deblocking_filter = 1;
    // Intra and inter residuals share one reader, so a single read_from call feeds both.
    h.intra_residual_reader = &s.bit_reader;
    h.inter_residual_reader = &s.bit_reader;
    h.active_sps.direct_8x8_inference_flag = 1;
}

void H264MacroblockBench::at(int x, int y, int slice_number) {
    state_->s.macroblock_x = x;
    state_->s.macroblock_y = y;
    state_->slice_number = slice_number;
}

void H264MacroblockBench::neighbour(int x, int y, uint32_t type, int slice_number) {
    state_->slice_table[index(x, y)] = (uint8_t)slice_number;
    state_->s.this_picture.macroblock_types[index(x, y)] = type;
}

// Block coordinates count 4x4 blocks across the whole picture and are not range checked; the
// result points at an x, y pair.
int16_t *H264MacroblockBench::vector(int list, int bx, int by) {
    return &vectors_[list][2 * (bx + by * 4 * columns_)];
}

int8_t &H264MacroblockBench::reference(int list, int bx8, int by8) { return references_[list][bx8 + by8 * 2 * columns_]; }

void H264MacroblockBench::read_from(const std::vector<uint8_t> &bytes) {
    bytes_ = bytes;
    // The 64 zero bytes let the reader load past the end of the data, while the size passed on
    // still counts only the real bytes.
    bytes_.resize(bytes_.size() + 64, 0);
    bitreader_init(&state_->s.bit_reader, bytes_.data(), (int64_t)bytes.size());
}
