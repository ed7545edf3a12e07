// Lossless JPEG: the Motion JPEG headers with SOF3, then one scan of
// Huffman-coded prediction differences (the DC tables code them), then the
// shared trailer. RGB pictures go through a reversible colour transform
// into 9-bit components.
#include <cstring>

#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codecs/image/jpeg_tables.h"
#include "codecs/image/mjpeg_encoder.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// The session option counts from 0 and the coded predictors from 1, so option 0 gives predictor 1
// and option 6 gives 7. Values outside are clamped: -5 gives 1 and 9 gives 7.
int predictor_of(const CodecSession *session) {
    const int p = session->lossless_predictor + 1;
    return p < 1 ? 1 : p > 7 ? 7 : p;
}

// Callers ask for a whole row's worst case before coding it, so the code writes within a row go
// unchecked. The size is 64-bit so that the product for a wide picture cannot overflow.
bool room_for(MpegVideoState *s, int64_t bytes) {
    if (bitwriter_bytes_left(&s->bit_writer) >= bytes) return true;
    log_message(s->session, LogLevel::Error, "the picture does not fit the output buffer\n");
    return false;
}

// While a row is coded, the buffer holds this row's values up to the current pixel and the
// previous row's values after it, so one row of storage serves every predictor.
int code_rgb(MpegVideoState *s, const Picture &in, int p) {
    const int width = s->width, height = s->height;
    const MjpegHuffmanTables *t = s->jpeg_huffman_tables;
    BitWriter *w = &s->bit_writer;
    // Per column the previous row's Y, Cb, Cr (the fourth entry keeps rows
    // aligned), behind one starting entry that holds 256 for each.
    auto *row = static_cast<uint16_t(*)[4]>(memory_alloc(sizeof(uint16_t[4]) * (size_t(width) + 1)));
    if (!row) {
        log_message(s->session, LogLevel::Error, "out of memory for the row buffer\n");
        return -1;
    }
    // 256 is the middle of the 9-bit range, and the decoder starts from the same value. Entry 0 is
    // never overwritten.
    for (int x = 0; x <= width; x++) row[x][0] = row[x][1] = row[x][2] = 256, row[x][3] = 0;
    int result = 0;
    for (int y = 0; y < height; y++) {
        // Allows 4 bytes for each of a pixel's three differences. Leaving by break rather than
        // return lets the row buffer be freed.
        if (!room_for(s, 12 * int64_t(width))) {
            result = -1;
            break;
        }
        // The first row has nothing above it, so it is predicted from the left whatever predictor
        // was chosen.
        const int q = y == 0 ? 1 : p;
        const uint32_t *src = reinterpret_cast<const uint32_t *>(in.planes[0] + ptrdiff_t(y) * in.line_sizes[0]);
        int left[3] = {row[0][0], row[0][1], row[0][2]};
        int above_left[3] = {left[0], left[1], left[2]};
        for (int x = 0; x < width; x++) {
            const uint32_t v = src[x];
            const int b = int(v & 0xFF), g = int((v >> 8) & 0xFF), r = int((v >> 16) & 0xFF);
            // Adding 256 keeps both colour differences positive. Red 200, green 100, blue 50 give
            // 112, 206, 356; the decoder gets green back as 112 - ((206 + 356 - 512) >> 2) = 100,
            // then adds it to the others modulo 256.
            const int value[3] = {(r + 2 * g + b) >> 2, b - g + 256, r - g + 256};
            for (int k = 0; k < 3; k++) {
                // Must be read before the entry is overwritten below, since it is also the next
                // pixel's upper-left neighbour.
                const int above = row[x + 1][k];
                // Rows after the first start from the sample above, as every row start does in T.81.
                const int prediction = (x == 0 && y > 0) ? above : jpeg_lossless_predict(q, left[k], above, above_left[k]);
                // Wraps the difference modulo 512 into -256..255. Value 10 against prediction 500
                // gives 22, and the decoder's 522 masked to 9 bits is 10 again.
                const int difference = ((value[k] - prediction + 256) & 511) - 256;
                if (k == 0)
                    mjpeg_encoder_write_dc_difference(w, difference, t->dc_luminance_lengths, t->dc_luminance_codes);
                else
                    mjpeg_encoder_write_dc_difference(w, difference, t->dc_chrominance_lengths,
                                                      t->dc_chrominance_codes);
                left[k] = value[k];
                above_left[k] = above;
                row[x + 1][k] = uint16_t(value[k]);
            }
        }
    }
    memory_free(row);
    return result;
}

// Predicts straight from the source samples: coding is lossless, so they equal what the decoder
// will have rebuilt, and no row buffer is needed.
int code_yuv(MpegVideoState *s, const Picture &in, int p) {
    const int width = s->width, height = s->height;
    const int h = s->jpeg_horizontal_factors[0], v = s->jpeg_vertical_factors[0];
    const int unit_columns = (width + h - 1) / h, unit_rows = (height + v - 1) / v;
    const MjpegHuffmanTables *t = s->jpeg_huffman_tables;
    BitWriter *w = &s->bit_writer;
    // Plane sizes: samples past them (a partial unit at the right or bottom)
    // are read from the nearest edge sample; the decoder predicts from what
    // it decoded, so any value would do, but none outside the plane is read.
    int plane_w[3], plane_h[3];
    // Rounds up: width 5 with factors 2 and 1 gives planes 5 and 3 samples wide.
    for (int k = 0; k < 3; k++) {
        plane_w[k] = (width * s->jpeg_horizontal_factors[k] + h - 1) / h;
        plane_h[k] = (height * s->jpeg_vertical_factors[k] + v - 1) / v;
    }
    const int64_t room = 12 * int64_t(h) * v * unit_columns;
    for (int uy = 0; uy < unit_rows; uy++) {
        if (!room_for(s, room)) return -1;
        for (int ux = 0; ux < unit_columns; ux++) {
            for (int k = 0; k < 3; k++) {
                const int hk = s->jpeg_horizontal_factors[k], vk = s->jpeg_vertical_factors[k];
                const uint8_t *plane = in.planes[k];
                const ptrdiff_t pitch = in.line_sizes[k];
                const uint8_t *lengths = k ? t->dc_chrominance_lengths : t->dc_luminance_lengths;
                const uint16_t *codes = k ? t->dc_chrominance_codes : t->dc_luminance_codes;
                const int last_x = plane_w[k] - 1, last_y = plane_h[k] - 1;
                for (int y = 0; y < vk; y++) {
                    const int row = uy * vk + y;
                    const int cy = row > last_y ? last_y : row;
                    const int py = row - 1 > last_y ? last_y : row - 1;
                    const uint8_t *cur = plane + ptrdiff_t(cy) * pitch;
                    // In row 0 the row above is clamped only to keep the pointer inside the plane;
                    // the prediction there does not read it.
                    const uint8_t *up = plane + ptrdiff_t(py < 0 ? 0 : py) * pitch;
                    for (int x = 0; x < hk; x++) {
                        const int col = ux * hk + x;
                        const int cx = col > last_x ? last_x : col;
                        // This is -1 in column 0, where neither branch below uses it.
                        const int lx = col - 1 > last_x ? last_x : col - 1;
                        const int sample = cur[cx];
                        int prediction;
                        if (row == 0)
                            prediction = col == 0 ? 128 : cur[lx];
                        else if (col == 0)
                            prediction = up[cx];
                        else
                            prediction = jpeg_lossless_predict(p, cur[lx], up[cx], up[lx]);
                        // Wraps to 8 bits: sample 250 against prediction 5 gives -11, and the
                        // decoder's 5 - 11 stored in a byte is 250.
                        mjpeg_encoder_write_dc_difference(w, int8_t(uint8_t(sample - prediction)), lengths, codes);
                    }
                }
            }
        }
    }
    // Room for one more unit row must remain before the trailer is written, otherwise the picture
    // is refused.
    return room_for(s, room) ? 0 : -1;
}

}  // namespace

int lossless_jpeg_encoder_encode_picture(CodecSession *session, uint8_t *buffer, int buffer_size,
                                         const Picture *picture) {
    auto *s = static_cast<MpegVideoState *>(session->private_state);
    if (!s || !s->jpeg_huffman_tables || !picture || !picture->planes[0]) return -1;
    bitwriter_init(&s->bit_writer, buffer, buffer ? buffer_size : -1);
    s->this_picture.picture = *picture;
    s->this_picture.picture.is_key = 1;
    s->this_picture.picture.picture_type = PictureType::Intra;

    const int p = predictor_of(session);
    mjpeg_encoder_write_picture_header(s);
    s->picture_header_bits = int32_t(bitwriter_bit_count(&s->bit_writer));

    const int coded = session->pixel_layout == PixelLayout::Argb32 ? code_rgb(s, *picture, p)
                                                                   : code_yuv(s, *picture, p);
    // The scan coders log their own failures, so only a trailer failure is reported here.
    if (coded < 0 || mjpeg_encoder_write_picture_trailer(s) < 0) {
        if (coded >= 0) log_message(session, LogLevel::Error, "the picture does not fit the output buffer\n");
        return -1;
    }
    s->coded_picture_index++;
    // Bits still pending must reach the buffer before the size is taken from the write pointer.
    bitwriter_flush(&s->bit_writer);

    // The session gets the picture's properties without its samples, so the caller's planes cannot
    // be reached through it later. The copy lives in the encoder state and the next coded picture
    // overwrites it.
    s->coded_copy = s->this_picture.picture;
    for (auto &plane : s->coded_copy.planes) plane = nullptr;
    session->coded_picture = &s->coded_copy;
    return int(s->bit_writer.write_pointer - s->bit_writer.start);
}
