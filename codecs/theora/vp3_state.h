// State shared by the VP3 / Theora header reader and frame decoder.
#pragma once

#include <cstdint>
#include <vector>

#include "codec/codec_session.h"
#include "codec/vlc.h"
#include "dsp/dsp_kit.h"

constexpr int MACROBLOCK_SLOTS = 12;
constexpr uint32_t TOKEN_ENTRY_END = 0x100;  // the block's tokens end here

// Coding modes in the format's numbering.
struct Vp3CodingMode {
    enum : uint8_t {
        InterNoVector = 0,
        Intra = 1,
        InterVector = 2,
        InterLastVector = 3,
        InterPriorLastVector = 4,
        GoldenNoVector = 5,
        GoldenVector = 6,
        InterFourVectors = 7,
        NotCoded = 8,
    };
};

// A token looked up by the next 8 bits of the stream, with the count of
// bits it takes together with its extra bits. When those 8 bits hold the
// extra bits too, the token comes whole: a coefficient and its zero run, or
// an end-of-block run.
struct Vp3FastToken {
    enum : uint8_t { Slow = 0, Coefficient, EndRun, Partial };
    int16_t value;  // the coefficient, or the run of blocks
    uint8_t run;    // zeros before the coefficient
    uint8_t total_bits;
    uint8_t code_bits;
    uint8_t token;
    uint8_t kind;   // Slow: the full table (longer codes, bits that start no code)
    uint8_t unused;
};

struct Vp3TokenTable {
    VlcTable vlc;         // built when the table has codes of one bit or more
    int32_t single_token; // >= 0: the table's one token, coded with no bits
    Vp3FastToken fast[256];
};

struct Vp3Plane {
    int32_t width, height;             // samples of the coded frame
    int32_t block_columns, block_rows;
    int32_t first_block;               // index of the plane's first block
    int32_t superblock_columns, superblock_rows;
};

struct Vp3Frame {
    std::vector<uint8_t> samples[3];  // row 0 is block row 0 of the grid
};

struct Vp3DecoderState {
    CodecSession *session = nullptr;
    uint32_t bitstream_version = 0;  // 0 for VP3, else (major << 16) | (minor << 8) | revision
    int32_t tables_from_header = 0;
    int32_t vp3_version = 1;
    int32_t top_down = 0;          // grid row 0 is the top of the picture
    int32_t width = 0, height = 0; // coded frame, multiples of 16
    int32_t picture_x = 0, picture_y = 0;  // picture offsets, y counted from the frame's bottom
    int32_t picture_width = 0, picture_height = 0;
    int32_t chroma_shift_x = 1, chroma_shift_y = 1;  // 4:2:0; 4:2:2 has (1, 0), 4:4:4 (0, 0)

    // Set-up tables.
    uint8_t filter_limits[64];
    uint16_t ac_scale[64], dc_scale[64];
    std::vector<uint8_t> base_matrices;  // 64 per matrix
    int32_t matrix_count = 0;
    uint8_t range_count[2][3];
    uint8_t range_sizes[2][3][64];
    uint16_t range_bases[2][3][65];
    uint32_t token_codes[80][32];
    uint8_t token_lengths[80][32];
    int32_t token_code_count[80];      // codes of the table (0 to 32)
    int32_t token_single[80];          // token of a table whose tree is one leaf, else -1
    Vp3TokenTable token_tables[80];
    VlcTable superblock_run_vlc{}, block_run_vlc{}, mode_vlc{}, vector_vlc{};

    // Layout.
    Vp3Plane planes[3];
    int32_t block_count = 0, superblock_count = 0;
    int32_t macroblock_columns = 0, macroblock_rows = 0;
    std::vector<int32_t> coded_order;     // every block, super-block by super-block, curve order within
    std::vector<int32_t> superblock_first; // coded_order index of each super-block's first block, plus the end
    std::vector<int32_t> macroblock_order; // macroblocks in coding order
    // MACROBLOCK_SLOTS per macroblock: 4 luma (grid order), then the U and the
    // V blocks (1, 2 or 4 each, grid order), the unused slots -1.
    std::vector<int32_t> macroblock_blocks;
    int32_t chroma_blocks_per_macroblock = 1;  // in each chroma plane

    // Per-frame block data.
    std::vector<uint8_t> block_mode;
    std::vector<uint8_t> block_qi;
    std::vector<int8_t> vector_x, vector_y;
    std::vector<int16_t> dc;             // DC of each coded block, restored in place
    std::vector<int32_t> coded_blocks;   // coded blocks in coded order
    int32_t coded_plane_end[3];          // coded_blocks index past each plane's blocks
    // The frame's tokens as one entry per block and zig-zag position they
    // were read at, position by position, each position's entries in coded
    // order: reconstruction walks the blocks in that order and so takes the
    // entries of every position in turn. An entry is the value << 16 and
    // the zig-zag position it is stored at, or TOKEN_ENTRY_END.
    std::vector<uint32_t> token_entries;
    int32_t token_position_start[64];    // first entry of each position
    // The same entries gathered block by block in coded order (the DC's
    // left out): block i has [block_entry_start[i], block_entry_start[i + 1]),
    // and its tokens end at position block_token_end[i].
    std::vector<uint32_t> block_entries;
    std::vector<int32_t> block_entry_start;
    std::vector<uint8_t> block_token_end;
    std::vector<uint8_t> macroblock_mode;
    uint8_t custom_alphabet[8];

    int32_t quality_indexes[3];
    int32_t quality_index_count = 0;

    Vp3Frame frames[3];
    int32_t golden = -1, last = -1;  // frames[] indexes
    Picture output{};
    int32_t output_frame = -1;  // frames[] index whose samples output holds, -1 when none
    DspKit dsp{};
};

// Theora header packets; 0 on success, -1 when the set-up cannot go on.
int vp3_read_headers(Vp3DecoderState *s, const uint8_t *extra, int extra_size);
// VP3 defaults for the tables a setup header would give.
void vp3_load_default_tables(Vp3DecoderState *s);
// Builds the token code tables from token_codes; 0 or -1.
int vp3_build_token_tables(Vp3DecoderState *s);
