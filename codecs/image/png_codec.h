// PNG decoder and encoder: the state they share, the row filters and the
// zlib allocation routines.
#pragma once

#include <cstdint>

#include <zlib.h>

#include "codec/codec.h"
#include "codec/codec_session.h"

struct PngProgress {
    enum : int32_t { HeaderSeen = 1, ImageStarted = 2, AllRowsDone = 4, PaletteSeen = 8 };
};

struct PngState {
    const uint8_t *read_position, *buffer_start, *buffer_end;
    Picture picture;
    int32_t progress;  // PngProgress
    int32_t width, height;
    int32_t bit_depth, colour_type, compression_method, filter_method, interlace_method;
    int32_t channels, bits_per_pixel, bytes_per_pixel;
    uint8_t *image_rows;
    int32_t image_pitch;
    uint32_t palette[256];  // 0xAARRGGBB
    uint8_t *compressed_row;  // filter byte, then the filtered row: inflate's output
    uint8_t *previous_row;    // unfiltered row above in the current pass
    uint8_t *temporary_row;   // the row being unfiltered
    int32_t pass;             // Adam7 pass 0-6; 0 for plain files
    int32_t compressed_row_size;
    int32_t row_size;
    int32_t pass_row_size;
    int32_t row;       // rows of the current pass done
    int32_t stream_ended;
    z_stream inflater;  // a deflate stream in the encoder
    uint8_t output_buffer[4096];
};

inline constexpr uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Adam7: first column, column step, first row, row step of passes 0-6.
inline constexpr uint8_t PNG_PASS_X0[7] = {0, 4, 0, 2, 0, 1, 0};
inline constexpr uint8_t PNG_PASS_DX[7] = {8, 8, 4, 4, 2, 2, 1};
inline constexpr uint8_t PNG_PASS_Y0[7] = {0, 0, 4, 0, 2, 0, 1};
inline constexpr uint8_t PNG_PASS_DY[7] = {8, 8, 8, 4, 4, 2, 2};

// Pixels of a pass across `size` (columns or rows); 0 when it has none.
inline int png_pass_extent(int size, int first, int step) {
    return size > first ? (size - first + step - 1) / step : 0;
}

// Undoes one row's filter (types 0-4); a type above 4 leaves dst unwritten.
// above holds the unfiltered row above (zeros for the first row of a pass).
void png_unfilter_row(uint8_t *dst, int filter_type, const uint8_t *src, const uint8_t *above, int size,
                      int bytes_per_pixel);

void *png_zlib_alloc(void *opaque, unsigned items, unsigned size);
void png_zlib_free(void *opaque, void *pointer);

int png_decoder_init(CodecSession *session);
int png_decoder_close(CodecSession *session);
int png_decoder_decode_packet(CodecSession *session, Picture *out, int *got, const uint8_t *data, int size);
int png_encoder_encode_picture(CodecSession *session, uint8_t *out, int out_size, const Picture *picture);

extern Codec png_decoder;
extern Codec png_encoder;
