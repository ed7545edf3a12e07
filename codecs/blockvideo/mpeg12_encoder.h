// MPEG-1 and MPEG-2 video writers of the shared block-video encoder: the
// open routine with its frame-rate, profile and level choice, the headers
// above the macroblock layer (mpeg12_encoder.cpp) and the macroblock writer
// (mpeg12_encoder_macroblock.cpp).
#pragma once

#include <cstdint>

#include "codecs/blockvideo/mpeg_video_state.h"
#include "util/common.h"

struct CodecSession;

// Codec.init of "mpeg1video" and "mpeg2video": the core's set-up, then the
// stream's picture rate, profile and level. 0, or -1 after an error message.
int mpeg1_encoder_init(CodecSession *session);
// Per-format set-up the core calls after its allocation: DC steps, level
// range, code-length and vector-cost tables.
void mpeg1_encoder_init_tables(MpegVideoState *s);
// Sequence header and extension with the group of pictures before a key
// picture, then the picture header, its coding extension and the first
// slice header.
void mpeg1_encoder_write_picture_header(MpegVideoState *s, int coded_picture_index);
// Header of the slice starting at row macroblock_y.
void mpeg1_encoder_write_slice_header(MpegVideoState *s);
void mpeg1_encoder_write_macroblock(MpegVideoState *s, int16_t blocks[][64], int motion_x, int motion_y);

// Parts of the macroblock writer, for the tests.
void mpeg1_encoder_write_address_increment(MpegVideoState *s, int n);  // increment n + 1
void mpeg1_encoder_write_motion_delta(MpegVideoState *s, int delta, int f_code);
void mpeg1_encoder_write_block(MpegVideoState *s, const int16_t block[64], int n);

// The frame_rate_code stating time_base (seconds per picture), and for
// MPEG-2 the frame_rate_extension (n, d) beside it; codes 9-13 are looked at
// only below ComplianceLevel::Normal, where MPEG-2 first tries the extension.
// Returns the error of the stated rate (0 exact) and the code in *code.
struct Mpeg12FrameRate {
    int code;
    int extension_n, extension_d;
    int64_t error;
};
Mpeg12FrameRate mpeg12_encoder_find_frame_rate(Ratio time_base, int compliance_level, bool mpeg2);
