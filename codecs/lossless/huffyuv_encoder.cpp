// HuffYUV and ZLVHUFF encoding: code lengths from default, first-pass or
// running statistics, then per picture the residuals of the chosen
// prediction written with those codes, in byte-swapped 32-bit words.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codecs/lossless/huffyuv.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// Room for one block of first-pass text at its widest: 768 counts of up to 20 digits plus a space
// take 16128 bytes, and three newlines and the terminator follow.
constexpr int TEXT_SIZE = 30720;

// Three tables of at most 512 bytes each follow the 4 header bytes.
constexpr int EXTRA_DATA_SIZE = 4 + 3 * 512;

// Turns the current counts into code lengths, then codes, and writes the lengths to out, returning
// the bytes used. The lengths and codes stay in s, where SymbolSink picks them up, so what is
// written to out and the codes used afterwards agree. Serves both the stream header at open and
// the start of each picture when tables are per picture.
int make_tables(HuffYuvState *s, uint8_t *out) {
    int pos = 0;
    for (int i = 0; i < 3; i++) {
        huffyuv_build_code_lengths(s->lengths[i], s->statistics[i], 256);
        if (huffyuv_make_codes(s->codes[i], s->lengths[i]) < 0) return -1;
        pos += huffyuv_write_length_table(out + pos, s->lengths[i]);
    }
    return pos;
}

// The first-pass text: decimal, 0x hexadecimal or 0 octal numbers, 3 x 256
// per block of pictures.
int read_statistics(HuffYuvState *s, const char *text) {
    // Starting at 1 keeps the count above zero for a value the first pass did not meet.
    for (auto &t : s->statistics)
        for (auto &c : t) c = 1;
    const char *p = text;
    for (;;) {
        for (int i = 0; i < 3; i++) {
            for (int j = 0; j < 256; j++) {
                char *end;
                // strtoull sets errno on overflow but does not clear it on success, so a stale
                // error would otherwise reject a good number.
                errno = 0;
                const unsigned long long v = std::strtoull(p, &end, 0);
                if (end == p || errno) return -1;
                // Blocks are summed, so text holding several of them one after another gives the
                // totals over all their pictures.
                s->statistics[i][j] += v;
                p = end;
            }
        }
        // A terminator within the next three characters means no further block. After the last
        // number of a block from write_statistics_text come a space, a newline and the terminator,
        // so p[2] is 0; with another block appended p[2] is its first digit and reading goes on.
        // The scan stops at the terminator it finds and does not look past it.
        bool ends = false;
        for (int k = 0; k < 3 && !ends; k++) ends = p[k] == 0;
        if (ends) return 0;
    }
}

// Declared ahead because huffyuv_encoder_init calls it to undo a failed setup.
int huffyuv_encoder_close(CodecSession *session);

// Checks the settings, writes the stream header and its code tables into extra_data, and prepares
// counts and row buffers. It may return -1 with some buffers already allocated; the caller then
// runs huffyuv_encoder_close, so no exit here frees anything.
int encoder_setup(CodecSession *session) {
    auto *s = static_cast<HuffYuvState *>(session->private_state);
    const bool zlvhuff = session->codec_id == CodecIdentifier::Zlvhuff;
    s->session = session;
    s->flags = session->flags;
    dsp_kit_init(&s->dsp, session);
    s->width = session->width;
    s->height = session->height;
    if (s->width <= 0 || s->height <= 0) return -1;
    session->extra_data = static_cast<uint8_t *>(memory_alloc_zeroed(EXTRA_DATA_SIZE));
    s->statistics_text = static_cast<char *>(memory_alloc_zeroed(TEXT_SIZE));
    session->pass_statistics_out = s->statistics_text;
    if (!session->extra_data || !s->statistics_text) return -1;
    s->version = 2;
    session->coded_picture = &s->picture;
    switch (session->pixel_layout) {
    case PixelLayout::Planar420: s->bitstream_depth = 12; break;
    case PixelLayout::Planar422: s->bitstream_depth = 16; break;
    // 24 although the pixels occupy 32 bits in memory: the fourth byte of each pixel is not coded.
    // Later code uses this value to tell RGB from the YUV layouts.
    case PixelLayout::Argb32: s->bitstream_depth = 24; break;
    default: log_message(session, LogLevel::Error, "huffyuv: this pixel layout cannot be coded\n"); return -1;
    }
    session->bits_per_sample = s->bitstream_depth;
    s->decorrelate = s->bitstream_depth == 24;
    s->predictor = session->lossless_predictor;
    s->interlaced = (session->flags & CodecFlag::InterlacedMotion) != 0;
    if (s->predictor < HuffYuvPredictor::Left || s->predictor > HuffYuvPredictor::Median) {
        log_message(session, LogLevel::Error, "huffyuv: no predictor %d\n", s->predictor);
        return -1;
    }
    // For zlvhuff a context_set other than 1 simply means fixed tables; huffyuv refuses any
    // nonzero value further down.
    s->per_frame_tables = session->context_set == 1;
    if (s->per_frame_tables && (session->flags & (CodecFlag::Pass1 | CodecFlag::Pass2))) {
        log_message(session, LogLevel::Error, "huffyuv: tables per picture and two-pass coding exclude each other\n");
        return -1;
    }
    if (!zlvhuff) {
        if (s->bitstream_depth == 12) {
            log_message(session, LogLevel::Error, "huffyuv: 4:2:0 pictures need the zlvhuff variant\n");
            return -1;
        }
        if (session->context_set) {
            log_message(session, LogLevel::Error, "huffyuv: tables per picture need the zlvhuff variant\n");
            return -1;
        }
        // Only a notice, and encoding continues. A progressive picture of 576 rows triggers it, as
        // does an interlaced one of 288 rows or fewer.
        if (s->interlaced != (s->height > 288))
            log_message(session, LogLevel::Info,
                        "huffyuv: other decoders may take this stream as %sinterlaced (its height is %d)\n",
                        s->interlaced ? "not " : "", s->height);
    }
    if (s->bitstream_depth == 24 && s->predictor == HuffYuvPredictor::Median) {
        log_message(session, LogLevel::Error, "huffyuv: median prediction is not defined for RGB\n");
        return -1;
    }
    if (s->bitstream_depth < 24) {
        // Median coding starts at row 1, or at row 2 when interlaced, since it needs a row of the
        // same field above it. That row must exist in luma and chroma alike: an interlaced 4:2:0
        // picture of 4 rows has 2 chroma rows and is refused, one of 5 rows has 3 and passes. The
        // width of 4 covers the four luma values coded before median prediction takes over, and an
        // even width is needed because luma is coded in pairs.
        const int first_median_row = 1 + s->interlaced;
        const int chroma_rows = s->bitstream_depth == 12 ? (s->height + 1) / 2 : s->height;
        if ((s->width & 1) || (s->predictor == HuffYuvPredictor::Median &&
                               (s->width < 4 || s->height <= first_median_row || chroma_rows <= first_median_row))) {
            log_message(session, LogLevel::Error, "huffyuv: a %dx%d picture cannot be coded in this mode\n", s->width,
                        s->height);
            return -1;
        }
    }
    uint8_t *e = session->extra_data;
    e[0] = uint8_t(s->predictor | s->decorrelate << 6);
    e[1] = uint8_t(s->bitstream_depth);
    // Progressive with tables per picture gives 0x60, interlaced with fixed tables 0x10.
    e[2] = uint8_t((s->interlaced ? 0x10 : 0x20) | (s->per_frame_tables ? 0x40 : 0));
    e[3] = 0;
    session->extra_data_size = 4;
    if (session->pass_statistics_in) {
        if (read_statistics(s, session->pass_statistics_in) < 0) return -1;
    } else {
        // Assumed counts fall off with distance from zero, and residuals wrap modulo 256, so j and
        // 256 - j get the same count: 100000000 for 0, 50000000 for both 1 and 255, 775193 for
        // 128.
        for (auto &t : s->statistics)
            for (int j = 0; j < 256; j++) t[j] = 100000000 / ((j < 256 - j ? j : 256 - j) + 1);
    }
    // Has to run before the loop below, which overwrites the counts these tables are built from.
    const int n = make_tables(s, e + 4);
    if (n < 0) return -1;
    session->extra_data_size += n;
    // With tables per picture, the counts are seeded to the scale of the picture so that real
    // counts soon outweigh them: at 640x480, value 0 starts at 30720 in table 0 and at 7680 in the
    // other two. Otherwise they start at zero, so that a first pass reports only what it counted.
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 256; j++)
            s->statistics[i][j] =
                s->per_frame_tables
                    ? uint64_t(int64_t(s->width) * s->height / (i ? 40 : 10)) / ((j < 256 - j ? j : 256 - j) + 1)
                    : 0;
    // RGB rows keep all four bytes of a pixel, because the fourth is differenced along with the
    // rest.
    const size_t row = s->bitstream_depth == 24 ? 4 * size_t(s->width) + 16 : size_t(s->width) + 16;
    for (int i = 0; i < 3; i++) {
        s->rows[i] = static_cast<uint8_t *>(memory_alloc_zeroed(row));
        s->difference_rows[i] = static_cast<uint8_t *>(memory_alloc_zeroed(row));
        if (!s->rows[i] || !s->difference_rows[i]) return -1;
    }
    s->frame_count = 0;
    return 0;
}

// A refused open is not closed by the codec layer: give back what it took.
int huffyuv_encoder_init(CodecSession *session) {
    if (encoder_setup(session) == 0) return 0;
    huffyuv_encoder_close(session);
    return -1;
}

// The codes of one row part, written through a local copy of the bit
// writer (kept in registers) and counted into the statistics when asked.
struct CodeTable {
    const uint8_t *lengths;
    const uint32_t *codes;
    uint64_t *counts;
};

// Write and Count are fixed at compile time, so the per-symbol loops carry no test for them. The
// bit writer is a copy: whoever creates a sink must store w back into s->bit_writer afterwards, or
// the bits put are lost to the next row part. The counts are reached by pointer and need no such
// step.
template <bool Write, bool Count>
struct SymbolSink {
    BitWriter w;
    CodeTable t[3];
    explicit SymbolSink(HuffYuvState *s) : w(s->bit_writer) {
        for (int i = 0; i < 3; i++) t[i] = {s->lengths[i], s->codes[i], s->statistics[i]};
    }
    // The symbol must be below 256, which holds as callers pass bytes. Counting does not alter the
    // codes in use; they change when make_tables runs again.
    inline void put(int table, uint32_t symbol) {
        if constexpr (Count) t[table].counts[symbol]++;
        if constexpr (Write) bitwriter_put_bits(&w, t[table].lengths[symbol], t[table].codes[symbol]);
    }
};

// Codes luma in pairs, each with one U and one V, in the order Y U Y V. Luma uses table 0, U table
// 1 and V table 2. count_luma is expected to be even.
template <bool Write, bool Count>
void write_422(HuffYuvState *s, int count_luma) {
    SymbolSink<Write, Count> k(s);
    const uint8_t *y = s->rows[0], *u = s->rows[1], *v = s->rows[2];
    for (int i = 0; i < count_luma / 2; i++) {
        k.put(0, y[2 * i]);
        k.put(1, u[i]);
        k.put(0, y[2 * i + 1]);
        k.put(2, v[i]);
    }
    s->bit_writer = k.w;
}

// For the 4:2:0 rows that carry luma alone.
template <bool Write, bool Count>
void write_gray(HuffYuvState *s, int count_luma) {
    SymbolSink<Write, Count> k(s);
    const uint8_t *y = s->rows[0];
    for (int i = 0; i < count_luma; i++) k.put(0, y[i]);
    s->bit_writer = k.w;
}

// Green goes first and as it is, since the other two are coded as differences to it and a decoder
// needs it to undo them. Residual bytes 5, 7, 4 become 7 from table 1, 254 from table 0 and 253
// from table 2. Taking green off the residuals instead of the pixels gives the same values, as all
// arithmetic is modulo 256.
template <bool Write, bool Count>
void write_rgb(HuffYuvState *s, int pixels) {
    SymbolSink<Write, Count> k(s);
    const uint8_t *r = s->rows[0];
    for (int i = 0; i < pixels; i++) {
        const uint8_t g = r[4 * i + 1];
        k.put(1, g);
        k.put(0, uint8_t(r[4 * i] - g));
        k.put(2, uint8_t(r[4 * i + 2] - g));
    }
    s->bit_writer = k.w;
}

// Picks the instance matching the two run-time flags once per row part. With neither flag set
// there is nothing to do.
template <template <bool, bool> class F>
void dispatch(HuffYuvState *s, bool write, bool count, int n) {
    if (write)
        count ? F<true, true>::run(s, n) : F<true, false>::run(s, n);
    else if (count)
        F<false, true>::run(s, n);
}

// A function template cannot be a template template argument, so each writer gets a class template
// whose run calls it.
template <bool W, bool C>
struct Write422 {
    static void run(HuffYuvState *s, int n) { write_422<W, C>(s, n); }
};
template <bool W, bool C>
struct WriteGray {
    static void run(HuffYuvState *s, int n) { write_gray<W, C>(s, n); }
};
template <bool W, bool C>
struct WriteRgb {
    static void run(HuffYuvState *s, int n) { write_rgb<W, C>(s, n); }
};

// Pairs each row part with a check for its worst case before any of it is written. A false return
// makes the encoder give up the picture. With output off, the check passes and only counting
// remains.
struct Writer {
    HuffYuvState *s;
    bool write, count;
    // Each code is at most 31 bits: the room a row part may take.
    bool room(int64_t bytes) {
        if (!write || bitwriter_bytes_left(&s->bit_writer) >= bytes) return true;
        log_message(s->session, LogLevel::Error, "huffyuv: the output buffer is too small for the picture\n");
        return false;
    }
    bool codes_422(int count_luma) {
        // Each luma value brings half a U and half a V, so two codes of at most 4 bytes: 640 luma
        // values ask for 5120 bytes.
        if (!room(8 * int64_t(count_luma))) return false;
        dispatch<Write422>(s, write, count, count_luma);
        return true;
    }
    bool codes_gray(int count_luma) {
        if (!room(4 * int64_t(count_luma))) return false;
        dispatch<WriteGray>(s, write, count, count_luma);
        return true;
    }
    bool codes_rgb(int pixels) {
        // Three codes per pixel at up to 4 bytes each.
        if (!room(12 * int64_t(pixels))) return false;
        dispatch<WriteRgb>(s, write, count, pixels);
        return true;
    }
};

// Residuals of n values against the value before each; the last becomes
// the next left value. Past the first value that is one byte-row difference.
inline void left_residuals(const DspKit &dsp, uint8_t *dst, const uint8_t *src, int n, uint8_t *left) {
    // Reached with n of 0 when the picture is 2 wide, as its first row has nothing left after the
    // raw pair; left must then keep its value.
    if (n <= 0) return;
    // With left at 10, the values 12, 15, 15 give 2, 3, 0, and left becomes 15.
    dst[0] = uint8_t(src[0] - *left);
    if (n > 1) dsp.subtract_byte_rows(dst + 1, src + 1, src, n - 1);
    *left = src[n - 1];
}

// Sends the first two pixels raw and the rest of row 0 as left residuals, then the remaining rows
// by the chosen predictor. Residuals are built in s->rows and coded from there, so each part must
// be written before the next one overwrites it.
bool encode_yuv(HuffYuvState *s, Writer &wr, const Picture *p) {
    const int w = s->width, h = s->height, cw = w / 2;
    const bool is420 = s->bitstream_depth == 12;
    const int step = 1 + s->interlaced;
    const uint8_t *Y = p->planes[0], *U = p->planes[1], *V = p->planes[2];
    const ptrdiff_t ly = p->line_sizes[0], lu = p->line_sizes[1], lv = p->line_sizes[2];
    BitWriter *bw = &s->bit_writer;
    if (wr.write) {
        bitwriter_put_bits(bw, 8, V[0]);
        bitwriter_put_bits(bw, 8, Y[1]);
        bitwriter_put_bits(bw, 8, U[0]);
        bitwriter_put_bits(bw, 8, Y[0]);
    }
    // These left values run on through the picture: the first value of a row is predicted from the
    // last value of the row coded before it, not from a fresh start. Under plane prediction, that
    // last value is one of the difference row.
    uint8_t py = Y[1], pu = U[0], pv = V[0];
    left_residuals(s->dsp, s->rows[0], Y + 2, w - 2, &py);
    left_residuals(s->dsp, s->rows[1], U + 1, cw - 1, &pu);
    left_residuals(s->dsp, s->rows[2], V + 1, cw - 1, &pv);
    if (!wr.codes_422(w - 2)) return false;
    // The source of a row part: the row itself, or its difference to the row stride above.
    auto source = [&](int k, const uint8_t *row, ptrdiff_t line, int n, bool plane) {
        if (!plane) return row;
        // When interlaced, step is 2 and the row subtracted belongs to the same field.
        s->dsp.subtract_byte_rows(s->difference_rows[k], row, row - step * line, n);
        // Both returns of the lambda must have the same type for it to be deduced, hence the added
        // const.
        return const_cast<const uint8_t *>(s->difference_rows[k]);
    };
    auto full_left = [&](int y, int cy, bool plane) {
        left_residuals(s->dsp, s->rows[0], source(0, Y + y * ly, ly, w, plane), w, &py);
        left_residuals(s->dsp, s->rows[1], source(1, U + cy * lu, lu, cw, plane), cw, &pu);
        left_residuals(s->dsp, s->rows[2], source(2, V + cy * lv, lv, cw, plane), cw, &pv);
        return wr.codes_422(w);
    };
    if (s->predictor != HuffYuvPredictor::Median) {
        const bool plane = s->predictor == HuffYuvPredictor::Plane;
        // In 4:2:0 each pass codes one luma row alone and then the next together with a chroma
        // row: y 1 alone, y 2 with cy 1, y 3 alone, y 4 with cy 2. With an even height the last
        // luma row has no chroma partner, and the break ends the loop.
        for (int y = 1, cy = 1; y < h; y++, cy++) {
            if (is420) {
                left_residuals(s->dsp, s->rows[0], source(0, Y + y * ly, ly, w, plane && y > s->interlaced), w, &py);
                if (!wr.codes_gray(w)) return false;
                if (++y >= h) break;
            }
            // One flag serves all three planes and follows the chroma row, which may lack a row of
            // its field above. In interlaced 4:2:0, luma row 2 is therefore coded with plain left
            // prediction beside chroma row 1.
            if (!full_left(y, cy, plane && cy > s->interlaced)) return false;
        }
        return true;
    }
    // Row 1 opens the second field and has no row two above it to predict from.
    if (s->interlaced && !full_left(1, 1, false)) return false;
    const int r = step;
    const uint8_t *yr = Y + r * ly, *ur = U + r * lu, *vr = V + r * lv;
    // The first median row begins with four luma and two chroma values of each kind as left
    // residuals, which supplies the left and top-left neighbours that median prediction starts
    // from.
    left_residuals(s->dsp, s->rows[0], yr, 4, &py);
    left_residuals(s->dsp, s->rows[1], ur, 2, &pu);
    left_residuals(s->dsp, s->rows[2], vr, 2, &pv);
    if (!wr.codes_422(4)) return false;
    int l_y = yr[3], l_u = ur[1], l_v = vr[1];
    // The row step above r is row 0, so the top-left values come from the start of the planes.
    int tl_y = Y[3], tl_u = U[1], tl_v = V[1];
    // l and tl are passed by pointer and not set again at row starts, so the same variables serve
    // the rows that follow.
    s->dsp.subtract_median_prediction(s->rows[0], yr + 4 - step * ly, yr + 4, w - 4, &l_y, &tl_y);
    s->dsp.subtract_median_prediction(s->rows[1], ur + 2 - step * lu, ur + 2, cw - 2, &l_u, &tl_u);
    s->dsp.subtract_median_prediction(s->rows[2], vr + 2 - step * lv, vr + 2, cw - 2, &l_v, &tl_v);
    if (!wr.codes_422(w - 4)) return false;
    for (int y = r + 1, cy = r + 1; y < h; y++, cy++) {
        if (is420) {
            // Chroma row r went out with luma row r, so luma has to catch up until it is at twice
            // the chroma row. Progressive: rows 2 and 3 go alone, then row 4 with chroma row 2.
            // Interlaced: rows 3, 4 and 5 go alone, then row 6 with chroma row 3. After that, one
            // row alone per chroma row is enough.
            while (2 * cy > y && y < h) {
                const uint8_t *row = Y + y * ly;
                s->dsp.subtract_median_prediction(s->rows[0], row - step * ly, row, w, &l_y, &tl_y);
                if (!wr.codes_gray(w)) return false;
                y++;
            }
            if (y >= h) break;
        }
        const uint8_t *a = Y + y * ly, *b = U + cy * lu, *c = V + cy * lv;
        s->dsp.subtract_median_prediction(s->rows[0], a - step * ly, a, w, &l_y, &tl_y);
        s->dsp.subtract_median_prediction(s->rows[1], b - step * lu, b, cw, &l_u, &tl_u);
        s->dsp.subtract_median_prediction(s->rows[2], c - step * lv, c, cw, &l_v, &tl_v);
        if (!wr.codes_422(w)) return false;
    }
    return true;
}

// Codes rows from the bottom of the picture upwards. The bottom-left pixel goes out raw with a
// zero fourth byte, and the others as left residuals, taken from vertical differences under plane
// prediction.
bool encode_rgb(HuffYuvState *s, Writer &wr, const Picture *p) {
    const int w = s->width, h = s->height;
    const int step = 1 + s->interlaced;
    const ptrdiff_t ls = p->line_sizes[0];
    const uint8_t *bottom = p->planes[0] + (h - 1) * ls;
    if (wr.write) {
        bitwriter_put_bits(&s->bit_writer, 8, bottom[2]);
        bitwriter_put_bits(&s->bit_writer, 8, bottom[1]);
        bitwriter_put_bits(&s->bit_writer, 8, bottom[0]);
        bitwriter_put_bits(&s->bit_writer, 8, 0);
    }
    uint8_t acc[3] = {bottom[0], bottom[1], bottom[2]};
    // Each channel against the same channel of the pixel before; past the
    // first pixel that is one byte-row difference (the fourth bytes are
    // differenced too and never coded).
    auto part = [&](const uint8_t *src, int n) {
        uint8_t *dst = s->rows[0];
        if (n > 0) {
            for (int c = 0; c < 3; c++) dst[c] = uint8_t(src[c] - acc[c]);
            if (n > 1) s->dsp.subtract_byte_rows(dst + 4, src + 4, src, 4 * (n - 1));
            // Kept for the next call, so the first pixel of a row is predicted from the last pixel
            // of the row below it.
            for (int c = 0; c < 3; c++) acc[c] = src[4 * (n - 1) + c];
        }
        return wr.codes_rgb(n);
    };
    if (!part(bottom + 4, w - 1)) return false;
    for (int k = 1; k < h; k++) {
        const uint8_t *row = p->planes[0] + (h - 1 - k) * ls;
        // The reference lies step rows further down in memory and has already been coded. The
        // bottom row, or the bottom two when interlaced, have none.
        if (s->predictor == HuffYuvPredictor::Plane && k > s->interlaced) {
            s->dsp.subtract_byte_rows(s->difference_rows[0], row, row + step * ls, 4 * w);
            row = s->difference_rows[0];
        }
        if (!part(row, w)) return false;
    }
    return true;
}

// Formats the counts as one block for read_statistics and zeroes them, so each block covers only
// the pictures since the previous one and blocks can be added up without counting anything twice.
void write_statistics_text(HuffYuvState *s) {
    char *text = s->statistics_text;
    s->session->pass_statistics_out = text;
    int pos = 0;
    text[0] = 0;
    for (auto &t : s->statistics) {
        for (auto &c : t) {
            const int n = std::snprintf(text + pos, size_t(TEXT_SIZE - pos), "%llu ", (unsigned long long)c);
            if (n > 0 && n < TEXT_SIZE - pos) pos += n;
            c = 0;
        }
        if (pos < TEXT_SIZE - 1) {
            text[pos++] = '\n';
            text[pos] = 0;
        }
    }
}

// Codes one picture into out and returns its size in bytes, a multiple of 4, or -1 on failure.
// With tables per picture, those come first and the codes follow directly.
int huffyuv_encoder_encode_picture(CodecSession *session, uint8_t *out, int out_size, const void *in) {
    auto *s = static_cast<HuffYuvState *>(session->private_state);
    const auto *input = static_cast<const Picture *>(in);
    if (!input || out_size < 0) return -1;
    s->picture = *input;
    // No picture refers to another, so each one is a key picture.
    s->picture.picture_type = PictureType::Intra;
    s->picture.is_key = 1;
    int table_bytes = 0;
    if (s->per_frame_tables) {
        if (out_size < 3 * 512) {
            log_message(session, LogLevel::Error, "huffyuv: the output buffer is too small for the code tables\n");
            return -1;
        }
        // The tables are built from the counts before this picture adds its own, and they precede
        // the codes that use them.
        table_bytes = make_tables(s, out);
        if (table_bytes < 0) return -1;
        // Halving after each table build lets old pictures fade: a count of 1000 still weighs 500
        // one picture later and 250 after two.
        for (auto &t : s->statistics)
            for (auto &c : t) c >>= 1;
    }
    bitwriter_init(&s->bit_writer, out + table_bytes, int64_t(out_size) - table_bytes);
    Writer wr{s, !(session->flags2 & CodecFlag2::NoOutput),
              (session->flags & CodecFlag::Pass1) || s->per_frame_tables};
    const bool ok = s->bitstream_depth == 24 ? encode_rgb(s, wr, input) : encode_yuv(s, wr, input);
    if (!ok) return -1;
    if (wr.write) bitwriter_flush(&s->bit_writer);
    // Rounds tables plus codes up to whole 32-bit words. 100 bits fill 13 bytes; (100 + 31) / 8 is
    // 16, which with no tables makes 4 words. With 101 table bytes the sum is 117, giving 29
    // words, or 116 bytes for the 114 used.
    const int64_t words = ((bitwriter_bit_count(&s->bit_writer) + 31) / 8 + table_bytes) / 4;
    // The rounding can pass the end of the buffer even where the codes themselves fit.
    if (words * 4 > out_size || bitwriter_overflowed(&s->bit_writer)) {
        log_message(session, LogLevel::Error, "huffyuv: the output buffer is too small for the picture\n");
        return -1;
    }
    // The count is raised only at the end, so the first picture yields a block by itself and the
    // next block covers the 32 pictures after it. For the pictures between, the text is left
    // empty.
    if ((session->flags & CodecFlag::Pass1) && s->frame_count % 32 == 0)
        write_statistics_text(s);
    else
        s->statistics_text[0] = 0;
    const int64_t written = table_bytes + bitwriter_byte_count(&s->bit_writer);
    // Clears the tail of the last word before the swap moves those bytes in front of used ones.
    if (written < words * 4) std::memset(out + written, 0, size_t(words * 4 - written));
    // Swaps in place from the start of out, so tables per picture are swapped together with the
    // codes.
    if (wr.write)
        s->dsp.swap_bytes_32(reinterpret_cast<uint32_t *>(out), reinterpret_cast<const uint32_t *>(out), int(words));
    s->frame_count++;
    return int(words * 4);
}

// Also called after a failed setup, when only part of the buffers may have been allocated.
int huffyuv_encoder_close(CodecSession *session) {
    auto *s = static_cast<HuffYuvState *>(session->private_state);
    for (int i = 0; i < 3; i++) {
        memory_free_and_clear(&s->rows[i]);
        memory_free_and_clear(&s->difference_rows[i]);
    }
    memory_free_and_clear(&session->extra_data);
    session->extra_data_size = 0;
    // The session may by now point at other text, which is left alone. The comparison has to come
    // before the buffer is freed and its pointer cleared.
    if (session->pass_statistics_out == s->statistics_text) session->pass_statistics_out = nullptr;
    memory_free_and_clear(&s->statistics_text);
    return 0;
}

// Ends with -1. 4:2:0 is absent here because encoder_setup refuses it for this variant.
constexpr int32_t huffyuv_layouts[] = {PixelLayout::Planar422, PixelLayout::Argb32, -1};
constexpr int32_t zlvhuff_layouts[] = {PixelLayout::Planar420, PixelLayout::Planar422, PixelLayout::Argb32, -1};

}  // namespace

// Both codecs share the same functions and state; encoder_setup tells them apart by
// session->codec_id.
Codec huffyuv_encoder = {"huffyuv", MediaType::Video, CodecIdentifier::HuffYuv, int32_t(sizeof(HuffYuvState)),
                         huffyuv_encoder_init, huffyuv_encoder_encode_picture, huffyuv_encoder_close, nullptr, 0,
                         nullptr, nullptr, nullptr, huffyuv_layouts};
Codec zlvhuff_encoder = {"zlvhuff", MediaType::Video, CodecIdentifier::Zlvhuff, int32_t(sizeof(HuffYuvState)),
                         huffyuv_encoder_init, huffyuv_encoder_encode_picture, huffyuv_encoder_close, nullptr, 0,
                         nullptr, nullptr, nullptr, zlvhuff_layouts};
