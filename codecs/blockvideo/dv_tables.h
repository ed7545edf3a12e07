// DV (25 Mbit/s) frame layout, code tables, quantisation and weighting, shared
// by the decoder and the encoder.
#pragma once

#include <cstdint>

#include "codec/pixel_layout.h"

struct DvAcCode {
    uint16_t code;  // without the sign bit, right-aligned
    uint8_t length;
    uint8_t run;  // 127 for the end of block
    uint16_t amplitude;
    uint8_t standard;  // 0 for escape forms that only an encoder composes
};

extern const int DV_AC_CODE_COUNT;
extern const DvAcCode dv_ac_code_table[];
extern const uint8_t dv_class_offsets[4];
extern const uint8_t dv_quant_shifts[22][4];
extern const uint8_t dv_area_88[64];
extern const uint8_t dv_area_248[64];
extern const int32_t dv_area_starts[5];
extern const uint8_t dv_scan_88[64];
extern const uint8_t dv_scan_248[64];  // 2-4-8 index: 16 x row in half + 8 x half + column
extern const double dv_weights_88_by_scan[64];
extern const double dv_weights_248_by_scan[64];
extern const uint16_t dv_macroblock_places_row_0[];
extern const uint16_t dv_macroblock_places_row_1[];
extern const uint16_t dv_macroblock_places_row_2[];

inline constexpr int DV_DIF_BLOCK_BYTES = 80;
inline constexpr int DV_SEQUENCE_BYTES = 12000;
inline constexpr int DV_SEGMENTS_PER_SEQUENCE = 27;
inline constexpr int DV_MAX_SEGMENTS = 648;
inline constexpr int DV_HEADER_MIN_BYTES = 452;
// AC bits of a segment: 5 macroblocks of 4 x 100 + 2 x 68.
inline constexpr int DV_SEGMENT_AC_BITS = 2680;

struct DvCodecProfile {
    int32_t dsf;
    int32_t frame_size;
    int32_t sequence_count;
    int32_t channel_count;
    int32_t height;
    int32_t width;
    const uint16_t *macroblock_places;  // y << 8 | x in 8-sample units, 5 per segment
    int32_t pixel_layout;  // PixelLayout
};

inline constexpr int DV_CODEC_PROFILE_COUNT = 3;
extern const DvCodecProfile dv_codec_profiles[DV_CODEC_PROFILE_COUNT];

// Byte offset of segment k's first video block.
int dv_segment_offset(const DvCodecProfile *p, int k);

// Decoder code entry (sign folded in), indexed by the next 9 bits; codes
// longer than 9 bits go on in a second table.
struct DvCodeLookup {
    int16_t level;     // for a second-table entry: that table's start
    uint8_t length;    // 0 for a pattern that is no code; DV_CODE_SECOND | bits for a second table
    uint8_t run_plus;  // run + 1; 0 for the end of block
};
inline constexpr int DV_CODE_FIRST_BITS = 9;
inline constexpr uint8_t DV_CODE_SECOND = 0x80;
inline constexpr int DV_CODE_SECOND_ENTRIES = 1024;
// Encoder code of (run 0..63, level index level & 511).
struct DvCodeEntry {
    uint32_t code;
    uint8_t size;
};

struct DvSharedTables {
    DvCodeLookup lookup_first[1 << DV_CODE_FIRST_BITS];
    DvCodeLookup lookup_second[DV_CODE_SECOND_ENTRIES];
    DvCodeEntry code_map[64][512];
    // Encoder weights by scan position and by natural index (x / 2^22).
    int32_t weights[2][64];
    int32_t weights_natural[2][64];
    // Decoder steps by [mode][class 3][class offset + QNO][scan position]:
    // a level times its step is the coefficient at the orthonormal scale.
    float steps[2][2][22][64];
    // 8-8 coefficient at the orthonormal scale to libdv's integer scale (a
    // level times 64 << its shift), by natural index; 0 for the DC term.
    float fixed_scales[64];
    // 8-8 steps at libdv's integer scale by [class 3][class offset + QNO][scan position].
    int32_t fixed_steps[2][22][64];
    void *job_arguments[DV_MAX_SEGMENTS];
    int32_t job_indexes[DV_MAX_SEGMENTS];
};

// Built on the first call, read-only afterwards.
const DvSharedTables *dv_shared_tables();
