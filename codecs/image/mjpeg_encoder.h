// The Motion JPEG and lossless JPEG encoders: the JPEG writers that plug
// into the shared block-video encoder (through MpegVideoState.jpeg_hooks)
// and the lossless coder's own picture routine.
#pragma once

#include <cstdint>

#include "codec/bit_writer.h"
#include "codec/codec.h"
#include "codec/codec_session.h"
#include "codecs/blockvideo/block_video_encoder.h"
#include "codecs/blockvideo/mpeg_video_state.h"

// Code length and code (right-aligned) of every symbol of the four typical
// tables; AC entries by run << 4 | size.
struct MjpegHuffmanTables {
    uint8_t dc_luminance_lengths[12];
    uint16_t dc_luminance_codes[12];
    uint8_t dc_chrominance_lengths[12];
    uint16_t dc_chrominance_codes[12];
    uint8_t ac_luminance_lengths[256];
    uint16_t ac_luminance_codes[256];
    uint8_t ac_chrominance_lengths[256];
    uint16_t ac_chrominance_codes[256];
};

// The encoder's name in a comment (left out under CodecFlag::BitExact); the
// mark of limited-range samples is the decoder's mjpeg_range_comment_text.
extern const char mjpeg_identification_comment_text[12];

// Builds the tables into jpeg_huffman_tables and sets the level limits
// -1023..1023; -12 when out of memory.
int mjpeg_encoder_init(MpegVideoState *s);
void mjpeg_encoder_close(MpegVideoState *s);
// SOI, JFIF (when aspect_ratio_code is set), comments, DQT, DHT, SOF0 or SOF3
// (lossless JPEG) and SOS.
void mjpeg_encoder_write_picture_header(MpegVideoState *s);
// Blocks 0-4 then 5 (4:2:0), or 0-4, 6, 5, 7 (4:2:2: both Cb before both Cr).
void mjpeg_encoder_write_macroblock(MpegVideoState *s, int16_t blocks[][64]);
void mjpeg_encoder_write_block(MpegVideoState *s, const int16_t block[64], int n);
// A DC (or lossless) difference: the size category's code, then its bits.
void mjpeg_encoder_write_dc_difference(BitWriter *w, int difference, const uint8_t *lengths, const uint16_t *codes);
void mjpeg_encoder_pad_with_ones(BitWriter *w);
// Pads and flushes, inserts 0x00 after every 0xFF byte behind the headers
// (picture_header_bits), then EOI; -1 when that no longer fits the output.
int mjpeg_encoder_write_picture_trailer(MpegVideoState *s);

// Stuffing of the bytes [data, data + size) in place: the area must hold
// size + (count of 0xFF bytes) bytes. Returns that count.
int64_t mjpeg_count_ff_bytes(const uint8_t *data, int64_t size);
void mjpeg_stuff_in_place(uint8_t *data, int64_t size, int64_t ff_count);

extern const MjpegEncoderHooks mjpeg_encoder_hooks;

// Lossless JPEG picture routine: bytes written, or -1 when the output is too small.
int lossless_jpeg_encoder_encode_picture(CodecSession *session, uint8_t *buffer, int buffer_size,
                                         const Picture *picture);

extern Codec mjpeg_encoder;
extern Codec lossless_jpeg_encoder;
