// HuffYUV and its variant ZLVHUFF (4:2:0 pictures, tables sent with every
// packet): the state both directions share, the code-table routines and the
// codec descriptors.
#pragma once

#include <cstdint>

#include "codec/bit_reader.h"
#include "codec/bit_writer.h"
#include "codec/codec.h"
#include "codec/codec_session.h"
#include "codec/vlc.h"
#include "dsp/dsp_kit.h"

struct HuffYuvPredictor {
    enum : int32_t { Left = 0, Plane = 1, Median = 2 };
};

struct HuffYuvState {
    CodecSession *session;
    int32_t predictor;
    BitReader bit_reader;
    BitWriter bit_writer;
    int32_t interlaced;
    int32_t decorrelate;
    int32_t bitstream_depth;
    int32_t version;
    int32_t width, height;
    uint32_t flags;
    int32_t per_frame_tables;
    int32_t frame_count;
    int32_t band_end;  // decoder: first row not yet reported through the session's band_ready
    uint8_t *rows[3];
    uint8_t *difference_rows[3];  // encoder: rows minus the rows above, for plane prediction
    char *statistics_text;        // encoder: first-pass text, handed out through the session
    uint64_t statistics[3][256];
    uint8_t lengths[3][256];
    uint32_t codes[3][256];
    uint32_t rgb_joint_map[2048];  // decoder: B, G, R residuals (bits 0..7, 8..15, 16..23) of each RGB joint code
    // 0..2 single symbols; RGB: 3 whole pixels, its symbols indexing rgb_joint_map.
    VlcTable tables[6];
    uint64_t *multi_codes;  // decoder, YUV: runs of codes per lookup, luma and chroma phases then luma alone
    int32_t group_phases;   // 2 when both chroma tables are equal, else 4
    int32_t multi_bits;     // bits of a lookup in multi_codes
    uint8_t *residuals;     // decoder: two rows' residuals in coding order, residual_size each
    int32_t residual_size;
    uint8_t *stage;  // decoder: staging of the vector-lane rebuild, 5 x stage_size bytes
    int32_t stage_size;
    int32_t lane_rebuild;  // decoder: group parts rebuilt in vector lanes (not with every feature masked off)
    Picture picture;
    uint8_t *input_copy;
    uint32_t input_copy_size;
    DspKit dsp;
};

// Reads one length table in run form from a byte string. Bytes used, or -1
// when the runs overfill 256 entries or the bytes end first.
int huffyuv_read_length_table(uint8_t lengths[256], const uint8_t *data, int size);
// Writes one length table in run form; bytes written (at most 512).
int huffyuv_write_length_table(uint8_t *out, const uint8_t lengths[256]);
// Code words of a length table. -1 (logged) unless the lengths form a
// prefix code of at most 31 bits.
int huffyuv_make_codes(uint32_t codes[256], const uint8_t lengths[256]);
// Code lengths (at most 31 bits, all non-zero) for 256 symbol counts.
void huffyuv_build_code_lengths(uint8_t lengths[256], const uint64_t counts[256], int count);

extern Codec huffyuv_decoder;
extern Codec zlvhuff_decoder;
extern Codec huffyuv_encoder;
extern Codec zlvhuff_encoder;
