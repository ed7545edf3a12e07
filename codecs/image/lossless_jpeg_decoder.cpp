// Predictive (lossless) JPEG scans: each sample is predicted from its decoded
// neighbours and a Huffman-coded difference is added.
#include <cstring>

#include "codec/pixel_layout.h"
#include "codec/picture_pool.h"
#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codecs/image/jpeg_tables.h"
#include "codecs/image/mjpeg_decoder.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

inline constexpr int max_rgb_columns = 32768;

// One difference, shifted by the point transform. A code the table does not
// hold logs and gives 0xFFFF << Al, as do size categories above 16.
inline int read_difference(MjpegDecoderState *s, const VlcTable *table, int point_transform) {
    const int size = bitreader_read_vlc(&s->bit_reader, table);
    int v;
    if (size < 0 || size > 16) {
        log_message(s->session, LogLevel::Info, "lossless JPEG: invalid difference code\n");
        v = 0xFFFF;
    } else if (size == 0) {
        v = 0;
    } else if (size == 16) {
        v = 32768;
    } else {
        v = (int)bitreader_read(&s->bit_reader, size);
        if (v < (1 << (size - 1))) v -= (1 << size) - 1;
    }
    return (int)((uint32_t)v << point_transform);
}

// Counts a unit against the restart interval; at its end the reader moves
// past the restart marker and the result is true.
inline bool restart_countdown(MjpegDecoderState *s) {
    if (!s->restart_interval) return false;
    if (--s->restart_count <= 0) {
        bitreader_align(&s->bit_reader);
        bitreader_skip(&s->bit_reader, 16);
        return true;
    }
    return false;
}

// Once the scan data is used up the remaining rows would only decode zero
// bits: a few bytes must not buy a picture's worth of work.
inline bool scan_data_used_up(MjpegDecoderState *s, int row) {
    if (!bitreader_overread(&s->bit_reader)) return false;
    log_message(s->session, LogLevel::Error, "lossless JPEG scan data ends at unit row %d of %d\n", row,
                s->unit_rows);
    return true;
}

inline void restart_reload(MjpegDecoderState *s) {
    if (s->restart_interval && s->restart_count <= 0) s->restart_count = s->restart_interval;
}

// Rows and columns of samples plane p of the picture has room for: the
// session's size rounded up as the picture pool allocates it, reduced by the
// layout's chroma shifts; halved in height for one field of a frame.
void plane_room(const MjpegDecoderState *s, int plane, int *columns, int *rows) {
    const CodecSession *session = s->session;
    int aw = 1, ah = 1, sx = 0, sy = 0;
    codec_session_dimension_alignment(session, &aw, &ah);
    if (plane > 0) pixel_layout_chroma_shift(session->pixel_layout, &sx, &sy);
    const int w = (session->coded_width > session->width ? session->coded_width : session->width);
    const int h = (session->coded_height > session->height ? session->coded_height : session->height);
    *columns = ((w + aw - 1) / aw * aw) >> sx;
    *rows = (((h + ah - 1) / ah * ah) >> sy) >> (s->interlaced ? 1 : 0);
}

}  // namespace

int mjpeg_decode_lossless_scan(MjpegDecoderState *s, int predictor, int point_transform) {
    Picture *pic = &s->picture;
    const int n = s->scan_component_count;
    if (n < 1 || n > MJPEG_MAX_COMPONENTS) return -1;
    // Where each scan component's samples go; every one must fit its plane.
    uint8_t *base[MJPEG_MAX_COMPONENTS];
    int line[MJPEG_MAX_COMPONENTS], h[MJPEG_MAX_COMPONENTS], v[MJPEG_MAX_COMPONENTS];
    const VlcTable *table[MJPEG_MAX_COMPONENTS];
    for (int i = 0; i < n; i++) {
        const int c = s->scan_components[i];
        if (c < 0 || c >= 3 || c >= s->plane_components || !pic->planes[c]) {
            log_message(s->session, LogLevel::Error, "lossless JPEG: component %d has no plane\n", c + 1);
            return -1;
        }
        h[i] = s->scan_horizontal_factors[i];
        v[i] = s->scan_vertical_factors[i];
        int columns, rows;
        plane_room(s, c, &columns, &rows);
        if (h[i] < 1 || v[i] < 1 || (int64_t)s->unit_columns * h[i] > columns ||
            (int64_t)s->unit_rows * v[i] > rows) {
            log_message(s->session, LogLevel::Error,
                        "lossless JPEG: %dx%d units of %dx%d samples do not fit plane %d\n", s->unit_columns,
                        s->unit_rows, h[i], v[i], c);
            return -1;
        }
        line[i] = s->line_sizes[c];
        base[i] = pic->planes[c] + (s->bottom_field ? line[i] / 2 : 0);
        table[i] = &s->huffman_tables[0][s->dc_table_index[i] & 3];
    }
    const int first_value = 128 << point_transform;
    // A restart interval that ends with a unit row makes the next row
    // predict as the picture's first row does, so that each interval
    // decodes on its own.
    int top = 0;
    for (int my = 0; my < s->unit_rows; my++) {
        if (scan_data_used_up(s, my)) break;
        for (int mx = 0; mx < s->unit_columns; mx++) {
            restart_reload(s);
            const bool edge = my == top || mx == 0 || s->interlaced;
            for (int i = 0; i < n; i++) {
                const int first_row = top * v[i];
                for (int y = 0; y < v[i]; y++) {
                    const int row = my * v[i] + y;
                    uint8_t *p = base[i] + (ptrdiff_t)row * line[i] + (ptrdiff_t)mx * h[i];
                    for (int x = 0; x < h[i]; x++, p++) {
                        const int column = mx * h[i] + x;
                        int prediction;
                        if (edge && row == first_row)
                            prediction = column == 0 ? first_value : p[-1];
                        else if (edge && column == 0)
                            prediction = p[-line[i]];
                        else
                            prediction = jpeg_lossless_predict(predictor, p[-1], p[-line[i]], p[-line[i] - 1]);
                        *p = (uint8_t)(prediction + read_difference(s, table[i], point_transform));
                    }
                }
            }
            if (restart_countdown(s) && mx == s->unit_columns - 1) top = my + 1;
        }
    }
    return 0;
}

int mjpeg_decode_lossless_rgb_scan(MjpegDecoderState *s, int predictor, int point_transform) {
    Picture *pic = &s->picture;
    const int width = s->unit_columns;
    if (width > max_rgb_columns || s->bits < 2 || s->bits > 16 || point_transform > 14) return -1;
    const int n = s->scan_component_count < 3 ? s->scan_component_count : 3;
    if (n < 1 || !pic->planes[0]) return -1;
    int columns, rows;
    plane_room(s, 0, &columns, &rows);
    if (s->session->pixel_layout != PixelLayout::Argb32 || width > columns || s->unit_rows > rows) {
        log_message(s->session, LogLevel::Error, "lossless JPEG: %dx%d RGB samples do not fit the picture\n", width,
                    s->unit_rows);
        return -1;
    }
    const VlcTable *table[3];
    for (int k = 0; k < n; k++) table[k] = &s->huffman_tables[0][s->dc_table_index[k] & 3];
    auto *buffer = static_cast<uint16_t(*)[4]>(memory_alloc(sizeof(uint16_t[4]) * ((size_t)width + 1)));
    if (!buffer) return -1;
    const int mask = (1 << s->bits) - 1;
    const uint16_t start = (uint16_t)(1 << (s->bits + point_transform - 1));
    for (int x = 0; x <= width; x++)
        for (int k = 0; k < 4; k++) buffer[x][k] = start;
    const int line = s->line_sizes[0];
    uint8_t *base = pic->planes[0] + (s->bottom_field ? line / 2 : 0);
    bool first_row = true;  // of the picture or of a restart interval
    for (int r = 0; r < s->unit_rows; r++) {
        if (scan_data_used_up(s, r)) break;
        const int p = first_row ? 1 : predictor;
        const bool interval_start = first_row;
        first_row = false;
        int left[3], above_left[3];
        for (int k = 0; k < 3; k++) left[k] = above_left[k] = buffer[0][k];
        for (int x = 1; x <= width; x++) {
            restart_reload(s);
            for (int k = 0; k < n; k++) {
                const int above = buffer[x][k];
                // A row after the first starts from the sample above it.
                const int prediction = (x == 1 && !interval_start) ? above : jpeg_lossless_predict(p, left[k], above, above_left[k]);
                const int value = (prediction + read_difference(s, table[k], point_transform)) & mask;
                buffer[x][k] = (uint16_t)value;
                left[k] = value;
                above_left[k] = above;
            }
            if (restart_countdown(s) && x == width) first_row = true;
        }
        uint8_t *dst = base + (ptrdiff_t)r * line;
        for (int x = 0; x < width; x++, dst += 4) {
            const int y = buffer[x + 1][0], cb = buffer[x + 1][1], cr = buffer[x + 1][2];
            if (s->reversible_transform) {
                const int g = y - ((cb + cr - 512) >> 2);
                dst[0] = (uint8_t)(cb + g);
                dst[1] = (uint8_t)g;
                dst[2] = (uint8_t)(cr + g);
            } else if (s->ljif_transform) {
                const int g = y - ((cb + cr) >> 2);
                dst[0] = (uint8_t)(cb + g);
                dst[1] = (uint8_t)g;
                dst[2] = (uint8_t)(cr + g);
            } else {
                dst[0] = (uint8_t)y;
                dst[1] = (uint8_t)cb;
                dst[2] = (uint8_t)cr;
            }
        }
    }
    memory_free(buffer);
    return 0;
}

// Lossless JPEG as its own codec (AVI 'LJPG'): the Motion JPEG decoder,
// which reads SOF3 frames.
Codec ljpeg_decoder = {
    .name = "ljpeg",
    .media_type = MediaType::Video,
    .id = CodecIdentifier::LosslessJpeg,
    .private_size = sizeof(MjpegDecoderState),
    .init = mjpeg_decoder_init,
    .encode = nullptr,
    .close = mjpeg_decoder_close,
    .decode =
        [](CodecSession *session, void *out, int *got, const uint8_t *in, int in_size) {
            return decode_mjpeg_frame(session, static_cast<Picture *>(out), got, in, in_size);
        },
    .capabilities = 0,
    .next = nullptr,
    .flush = nullptr,
    .frame_rates = nullptr,
    .pixel_layouts = nullptr,
};
