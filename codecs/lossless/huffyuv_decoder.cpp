// HuffYUV and ZLVHUFF decoding: configuration from the extra data (or the
// bits per sample with the built-in tables), then per packet the residual
// codes read through single and joint lookup tables and the predictions
// undone row by row.
#include <cstring>
#include <utility>
#include <vector>

#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "codecs/image/still_image.h"
#include "codecs/lossless/huffyuv.h"
#include "codecs/lossless/huffyuv_tables.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

constexpr int JOINT_BITS = 11;

void free_tables(HuffYuvState *s) {
    for (auto &t : s->tables) vlc_table_free(&t);
}

// Pairs (luma code, then a code of table p) of at most 11 bits in one
// lookup; the pair (255, 255) would read as the no-code mark and is left out.
int build_joint_tables(HuffYuvState *s) {
    std::vector<uint16_t> codes;
    std::vector<uint8_t> lengths;
    std::vector<int16_t> symbols;
    for (int p = 0; p < 3; p++) {
        codes.clear();
        lengths.clear();
        symbols.clear();
        for (int a = 0; a < 256; a++) {
            const int la = s->lengths[0][a];
            if (!la || la >= JOINT_BITS) continue;
            for (int b = 0; b < 256; b++) {
                const int lb = s->lengths[p][b];
                if (!lb || la + lb > JOINT_BITS || (a == 255 && b == 255)) continue;
                codes.push_back(uint16_t(s->codes[0][a] << lb | s->codes[p][b]));
                lengths.push_back(uint8_t(la + lb));
                symbols.push_back(int16_t(uint16_t(a << 8 | b)));
            }
        }
        vlc_table_free(&s->tables[3 + p]);
        if (codes.empty()) continue;
        if (vlc_table_build(&s->tables[3 + p], JOINT_BITS, int(codes.size()), lengths.data(), 1, 1, codes.data(), 2, 2,
                            symbols.data(), 2, 2, 0) < 0)
            return -1;
    }
    return 0;
}

int build_tables(HuffYuvState *s) {
    for (int i = 0; i < 3; i++) {
        vlc_table_free(&s->tables[i]);
        if (vlc_table_build(&s->tables[i], JOINT_BITS, 256, s->lengths[i], 1, 1, s->codes[i], 4, 4, nullptr, 0, 0, 0) <
            0) {
            log_message(nullptr, LogLevel::Error, "huffyuv: a code table could not be built\n");
            return -1;
        }
    }
    return build_joint_tables(s);
}

int read_code_tables(HuffYuvState *s, const uint8_t *data, int size) {
    int pos = 0;
    for (int i = 0; i < 3; i++) {
        const int n = huffyuv_read_length_table(s->lengths[i], data + pos, size - pos);
        if (n < 0) {
            log_message(nullptr, LogLevel::Error, "huffyuv: length table %d runs past its %d bytes or 256 entries\n",
                        i, size - pos);
            return -1;
        }
        pos += n;
        if (huffyuv_make_codes(s->codes[i], s->lengths[i]) < 0) return -1;
    }
    if (build_tables(s) < 0) return -1;
    return pos;
}

// One symbol of a single table; a bit string that starts no code reads as 0
// and consumes one bit, so damaged data still moves on.
inline int read_single(HuffYuvState *s, int table) {
    const int v = bitreader_read_vlc<3>(&s->bit_reader, s->tables[table].entries, JOINT_BITS);
    if (v < 0) {
        bitreader_consume(&s->bit_reader, 1);
        return 0;
    }
    return v;
}

inline void read_pair(HuffYuvState *s, int p, uint8_t *a, uint8_t *b) {
    const VlcTable &joint = s->tables[3 + p];
    if (joint.entries) {
        const VlcEntry e = joint.entries[bitreader_peek(&s->bit_reader, JOINT_BITS)];
        if (e.length > 0) {
            bitreader_consume(&s->bit_reader, e.length);
            *a = uint8_t(uint16_t(e.symbol) >> 8);
            *b = uint8_t(e.symbol);
            return;
        }
    }
    *a = uint8_t(read_single(s, 0));
    *b = uint8_t(read_single(s, p));
}

void decode_422_codes(HuffYuvState *s, int count) {
    for (int i = 0; i < count / 2; i++) {
        read_pair(s, 1, &s->rows[0][2 * i], &s->rows[1][i]);
        read_pair(s, 2, &s->rows[0][2 * i + 1], &s->rows[2][i]);
    }
}

void decode_gray_codes(HuffYuvState *s, int count) {
    for (int i = 0; i < count / 2; i++) read_pair(s, 0, &s->rows[0][2 * i], &s->rows[0][2 * i + 1]);
}

void decode_rgb_codes(HuffYuvState *s, int count) {
    uint8_t *row = s->rows[0];
    for (int i = 0; i < count; i++) {
        int b, g, r;
        if (s->decorrelate) {
            g = read_single(s, 1);
            b = read_single(s, 0) + g;
            r = read_single(s, 2) + g;
        } else {
            b = read_single(s, 0);
            g = read_single(s, 1);
            r = read_single(s, 2);
        }
        if (s->bitstream_depth != 24) read_single(s, 2);
        row[4 * i] = uint8_t(b);
        row[4 * i + 1] = uint8_t(g);
        row[4 * i + 2] = uint8_t(r);
    }
}

// Adds n residuals to the running value and stores each result.
inline void accumulate(uint8_t *dst, const uint8_t *residuals, int n, uint8_t *acc) {
    uint8_t v = *acc;
    for (int i = 0; i < n; i++) dst[i] = v = uint8_t(v + residuals[i]);
    *acc = v;
}

inline int median3(int a, int b, int c) {
    if (a > b) std::swap(a, b);
    if (b > c) b = c;
    return a > b ? a : b;
}

// Median reconstruction of n samples; left and above-left carry on.
void median_row(uint8_t *dst, const uint8_t *above, const uint8_t *residuals, int n, uint8_t *left,
                uint8_t *above_left) {
    int l = *left, tl = *above_left;
    for (int i = 0; i < n; i++) {
        const int t = above[i];
        l = uint8_t(median3(l, t, uint8_t(l + t - tl)) + residuals[i]);
        tl = t;
        dst[i] = uint8_t(l);
    }
    *left = uint8_t(l);
    *above_left = uint8_t(tl);
}

int huffyuv_decoder_close(CodecSession *session);

int decoder_setup(CodecSession *session) {
    auto *s = static_cast<HuffYuvState *>(session->private_state);
    s->session = session;
    s->flags = session->flags;
    dsp_kit_init(&s->dsp, session);
    s->width = session->width;
    s->height = session->height;
    still_image_init(session, &s->picture);
    s->interlaced = s->height > 288;
    if (image_check_dimensions(session, s->width, s->height) < 0) return -1;
    const int bps = session->bits_per_sample;
    if (session->extra_data_size > 0 && session->extra_data) {
        s->version = (bps & 7) && bps != 12 ? 1 : 2;
    } else {
        s->version = 0;
    }
    if (s->version == 2) {
        if (session->extra_data_size < 4) {
            log_message(nullptr, LogLevel::Error, "huffyuv: %d bytes of configuration, 4 needed\n",
                        session->extra_data_size);
            return -1;
        }
        const uint8_t *e = session->extra_data;
        s->predictor = e[0] & 63;
        s->decorrelate = (e[0] >> 6) & 1;
        s->bitstream_depth = e[1] ? e[1] : bps & ~7;
        const int il = (e[2] >> 4) & 3;
        if (il == 1) s->interlaced = 1;
        if (il == 2) s->interlaced = 0;
        s->per_frame_tables = (e[2] >> 6) & 1;
        if (read_code_tables(s, e + 4, session->extra_data_size - 4) < 0) return -1;
    } else {
        switch (bps & 7) {
        case 2: s->predictor = HuffYuvPredictor::Left, s->decorrelate = 1; break;
        case 3: s->predictor = HuffYuvPredictor::Plane, s->decorrelate = bps > 23; break;
        case 4: s->predictor = HuffYuvPredictor::Median, s->decorrelate = 0; break;
        default: s->predictor = HuffYuvPredictor::Left, s->decorrelate = 0; break;
        }
        s->bitstream_depth = bps & ~7;
        s->per_frame_tables = 0;
        const bool rgb = s->bitstream_depth >= 24;
        for (int i = 0; i < 3; i++) {
            const bool luma = i == 0 || rgb;
            std::memcpy(s->lengths[i], luma ? huffyuv_classic_luma_lengths : huffyuv_classic_chroma_lengths, 256);
            const uint8_t *words = luma ? huffyuv_classic_luma_code_words : huffyuv_classic_chroma_code_words;
            for (int j = 0; j < 256; j++) s->codes[i][j] = words[j];
        }
        if (build_tables(s) < 0) return -1;
    }
    switch (s->bitstream_depth) {
    case 12: session->pixel_layout = PixelLayout::Planar420; break;
    case 16: session->pixel_layout = PixelLayout::Planar422; break;
    case 24:
    case 32: session->pixel_layout = PixelLayout::Argb32; break;
    default:
        log_message(session, LogLevel::Error, "huffyuv: %d bits per pixel cannot be decoded\n", s->bitstream_depth);
        return -1;
    }
    // Pixel pairs carry the chroma; the median start needs four luma samples
    // and one chroma row below the seeded ones.
    if (s->bitstream_depth < 24) {
        const int first_median_row = 1 + s->interlaced;
        const int chroma_rows = s->bitstream_depth == 12 ? (s->height + 1) / 2 : s->height;
        if ((s->width & 1) || (s->predictor == HuffYuvPredictor::Median &&
                               (s->width < 4 || s->height <= first_median_row || chroma_rows <= first_median_row))) {
            log_message(session, LogLevel::Error, "huffyuv: a %dx%d picture cannot be coded in this mode\n", s->width,
                        s->height);
            return -1;
        }
    }
    const size_t row = s->bitstream_depth >= 24 ? 4 * size_t(s->width) + 16 : size_t(s->width) + 16;
    for (int i = 0; i < 3; i++) {
        s->rows[i] = static_cast<uint8_t *>(memory_alloc_zeroed(row));
        if (!s->rows[i]) return -1;
    }
    return 0;
}

// A refused open is not closed by the codec layer: give back what it took.
int huffyuv_decoder_init(CodecSession *session) {
    if (decoder_setup(session) == 0) return 0;
    huffyuv_decoder_close(session);
    return -1;
}

// Every code takes at least one bit, so a picture whose codes run past the
// packet is caught within a row of its end instead of being filled out from
// zeros (for a large picture of a few bytes that took seconds).
inline bool codes_ran_out(const HuffYuvState *s) { return bitreader_overread(&s->bit_reader); }

int decode_yuv(HuffYuvState *s) {
    Picture &p = s->picture;
    const int w = s->width, h = s->height, cw = w / 2;
    const bool is420 = s->bitstream_depth == 12;
    const int step = 1 + s->interlaced;
    uint8_t *Y = p.planes[0], *U = p.planes[1], *V = p.planes[2];
    const ptrdiff_t ly = p.line_sizes[0], lu = p.line_sizes[1], lv = p.line_sizes[2];
    BitReader *br = &s->bit_reader;
    V[0] = uint8_t(bitreader_read(br, 8));
    Y[1] = uint8_t(bitreader_read(br, 8));
    U[0] = uint8_t(bitreader_read(br, 8));
    Y[0] = uint8_t(bitreader_read(br, 8));
    uint8_t ay = Y[1], au = U[0], av = V[0];
    decode_422_codes(s, w - 2);
    accumulate(Y + 2, s->rows[0], w - 2, &ay);
    accumulate(U + 1, s->rows[1], cw - 1, &au);
    accumulate(V + 1, s->rows[2], cw - 1, &av);
    auto full_left = [&](int y, int cy, bool plane) {
        decode_422_codes(s, w);
        uint8_t *yr = Y + y * ly, *ur = U + cy * lu, *vr = V + cy * lv;
        accumulate(yr, s->rows[0], w, &ay);
        accumulate(ur, s->rows[1], cw, &au);
        accumulate(vr, s->rows[2], cw, &av);
        if (plane) {
            s->dsp.add_byte_rows(yr, yr - step * ly, w);
            s->dsp.add_byte_rows(ur, ur - step * lu, cw);
            s->dsp.add_byte_rows(vr, vr - step * lv, cw);
        }
    };
    if (s->predictor == HuffYuvPredictor::Left || s->predictor == HuffYuvPredictor::Plane) {
        const bool plane = s->predictor == HuffYuvPredictor::Plane;
        for (int y = 1, cy = 1; y < h; y++, cy++) {
            if (is420) {
                decode_gray_codes(s, w);
                uint8_t *yr = Y + y * ly;
                accumulate(yr, s->rows[0], w, &ay);
                if (plane && y > s->interlaced) s->dsp.add_byte_rows(yr, yr - step * ly, w);
                if (++y >= h) break;
            }
            full_left(y, cy, plane && cy > s->interlaced);
            if (codes_ran_out(s)) return -1;
        }
        return codes_ran_out(s) ? -1 : 0;
    }
    if (s->predictor != HuffYuvPredictor::Median) {
        log_message(s->session, LogLevel::Error, "huffyuv: predictor %d is not defined\n", s->predictor);
        return -1;
    }
    if (s->interlaced) full_left(1, 1, false);
    const int r = step;
    // The first four luma and two chroma samples of the row below row 0 are
    // left predicted; the rest of it is the first median row part.
    decode_422_codes(s, 4);
    uint8_t *yr = Y + r * ly, *ur = U + r * lu, *vr = V + r * lv;
    accumulate(yr, s->rows[0], 4, &ay);
    accumulate(ur, s->rows[1], 2, &au);
    accumulate(vr, s->rows[2], 2, &av);
    uint8_t ly_l = ay, lu_l = au, lv_l = av;
    uint8_t tl_y = Y[3], tl_u = U[1], tl_v = V[1];
    decode_422_codes(s, w - 4);
    median_row(yr + 4, yr + 4 - step * ly, s->rows[0], w - 4, &ly_l, &tl_y);
    median_row(ur + 2, ur + 2 - step * lu, s->rows[1], cw - 2, &lu_l, &tl_u);
    median_row(vr + 2, vr + 2 - step * lv, s->rows[2], cw - 2, &lv_l, &tl_v);
    for (int y = r + 1, cy = r + 1; y < h; y++, cy++) {
        if (is420) {
            while (2 * cy > y && y < h) {
                decode_gray_codes(s, w);
                uint8_t *row = Y + y * ly;
                median_row(row, row - step * ly, s->rows[0], w, &ly_l, &tl_y);
                y++;
            }
            if (y >= h) break;
        }
        if (codes_ran_out(s)) return -1;
        decode_422_codes(s, w);
        uint8_t *a = Y + y * ly, *b = U + cy * lu, *c = V + cy * lv;
        median_row(a, a - step * ly, s->rows[0], w, &ly_l, &tl_y);
        median_row(b, b - step * lu, s->rows[1], cw, &lu_l, &tl_u);
        median_row(c, c - step * lv, s->rows[2], cw, &lv_l, &tl_v);
    }
    return codes_ran_out(s) ? -1 : 0;
}

int decode_rgb(HuffYuvState *s) {
    Picture &p = s->picture;
    const int w = s->width, h = s->height;
    const int step = 1 + s->interlaced;
    const ptrdiff_t ls = p.line_sizes[0];
    BitReader *br = &s->bit_reader;
    uint8_t *bottom = p.planes[0] + (h - 1) * ls;
    if (s->bitstream_depth != 24) bitreader_read(br, 8);
    uint8_t acc[3];
    acc[2] = bottom[2] = uint8_t(bitreader_read(br, 8));
    acc[1] = bottom[1] = uint8_t(bitreader_read(br, 8));
    acc[0] = bottom[0] = uint8_t(bitreader_read(br, 8));
    if (s->bitstream_depth == 24) bitreader_read(br, 8);
    if (s->predictor != HuffYuvPredictor::Left && s->predictor != HuffYuvPredictor::Plane) {
        log_message(s->session, LogLevel::Error, "huffyuv: predictor %d is not defined for RGB\n", s->predictor);
        return -1;
    }
    auto put_row = [&](uint8_t *row, int first, int n) {
        decode_rgb_codes(s, n);
        const uint8_t *res = s->rows[0];
        for (int i = 0; i < n; i++) {
            uint8_t *px = row + 4 * (first + i);
            for (int c = 0; c < 3; c++) px[c] = acc[c] = uint8_t(acc[c] + res[4 * i + c]);
        }
    };
    put_row(bottom, 1, w - 1);
    for (int y = h - 2; y >= 0; y--) {
        uint8_t *row = p.planes[0] + y * ls;
        put_row(row, 0, w);
        if (s->predictor == HuffYuvPredictor::Plane && y < h - 1 - s->interlaced) {
            const uint8_t *below = row + step * ls;
            for (int i = 0; i < w; i++)
                for (int c = 0; c < 3; c++) row[4 * i + c] = uint8_t(row[4 * i + c] + below[4 * i + c]);
        }
        if (codes_ran_out(s)) return -1;
    }
    return codes_ran_out(s) ? -1 : 0;
}

int huffyuv_decoder_decode_packet(CodecSession *session, void *out, int *got, const uint8_t *data, int size) {
    auto *s = static_cast<HuffYuvState *>(session->private_state);
    *got = 0;
    if (size < 0 || uint32_t(size) >= (1u << 28) - 8) return -1;
    void *grown = buffer_grow(s->input_copy, &s->input_copy_size, uint32_t(size) + 8);
    if (!grown) return -1;
    s->input_copy = static_cast<uint8_t *>(grown);
    const int words = size / 4;
    std::memcpy(s->input_copy, data, size_t(size));
    std::memset(s->input_copy + size, 0, 8);
    s->dsp.swap_bytes_32(reinterpret_cast<uint32_t *>(s->input_copy), reinterpret_cast<const uint32_t *>(s->input_copy),
                         words);
    if (still_image_acquire(session, &s->picture, s->width, s->height, "huffyuv") < 0) return -1;
    int table_bytes = 0;
    if (s->per_frame_tables) {
        table_bytes = read_code_tables(s, s->input_copy, size);
        if (table_bytes < 0) return -1;
    }
    bitreader_init(&s->bit_reader, s->input_copy + table_bytes, size - table_bytes);
    if ((s->bitstream_depth < 24 ? decode_yuv(s) : decode_rgb(s)) < 0) {
        log_message(session, LogLevel::Error, "huffyuv: the picture is damaged: its codes run past its packet\n");
        return -1;
    }
    still_image_output(&s->picture, static_cast<Picture *>(out), got);
    // A packet holds one picture: the words the codes end in plus the
    // tables may fall short of the packet, whose rest is padding and must
    // not be taken for another picture.
    return size;
}

int huffyuv_decoder_close(CodecSession *session) {
    auto *s = static_cast<HuffYuvState *>(session->private_state);
    still_image_release(session, &s->picture);
    for (auto &r : s->rows) {
        memory_free(r);
        r = nullptr;
    }
    memory_free(s->input_copy);
    s->input_copy = nullptr;
    free_tables(s);
    return 0;
}

}  // namespace

Codec huffyuv_decoder = {"huffyuv", MediaType::Video, CodecIdentifier::HuffYuv, int32_t(sizeof(HuffYuvState)),
                         huffyuv_decoder_init, nullptr, huffyuv_decoder_close, huffyuv_decoder_decode_packet, 0,
                         nullptr, nullptr, nullptr, nullptr};
Codec zlvhuff_decoder = {"zlvhuff", MediaType::Video, CodecIdentifier::Zlvhuff, int32_t(sizeof(HuffYuvState)),
                         huffyuv_decoder_init, nullptr, huffyuv_decoder_close, huffyuv_decoder_decode_packet, 0,
                         nullptr, nullptr, nullptr, nullptr};
