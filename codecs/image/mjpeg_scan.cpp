// JPEG frame and scan headers and the sequential DCT scan decoder. Blocks go
// from the Huffman codes straight into the picture through the kit's inverse
// transform; progressive scans go to their own decoder.
#include <algorithm>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "codecs/image/mjpeg_decoder.h"
#include "dsp/idct.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// Restart intervals above this are taken as a stream that has no restart
// markers at all.
constexpr int MAX_RESTART_INTERVAL = 1349;
// DC predictors are held within this bound so that damaged pictures of any
// size cannot overflow them; real pictures stay far inside.
constexpr int64_t PREDICTOR_LIMIT = 1 << 24;
// Largest point transform of a progressive scan.
constexpr int MAX_POINT_TRANSFORM = 13;

// A partial byte is dropped. Both header readers call this before they read the length field, so
// the count includes that field's two bytes, just as the length stored in a JPEG segment does.
int bytes_left(const BitReader *br) { return bitreader_bits_left(br) >> 3; }

// Rounds up for a of zero or more and b above zero: 17 samples in units of 8 give (17 + 7) / 8 = 3
// units.
int ceil_div(int a, int b) { return (a + b - 1) / b; }

// Layout for the factor pattern of a frame of count components (only the
// first three have planes), or -1 when none fits the blocks.
int layout_for(const MjpegDecoderState *s, int count, const int *h, const int *v) {
    // The cases are asked in order: JPEG-LS comes before the RGB flag, and depth matters only to
    // its one-component pictures.
    if (s->jpeg_ls) {
        if (count > 1) return PixelLayout::Rgb24;
        return s->bits > 8 ? PixelLayout::Gray16Native : PixelLayout::Gray8;
    }
    if (s->rgb) return PixelLayout::Argb32;
    if (count == 1) return PixelLayout::Gray8;
    if (count == 2) return -1;
    const int mh = s->max_horizontal_factor, mv = s->max_vertical_factor;
    // The first component carries the largest factors, the two others equal
    // ones dividing them by a ratio a planar layout has.
    if (h[0] != mh || v[0] != mv || h[1] != h[2] || v[1] != v[2]) return -1;
    // A ratio must be whole before it is divided out: factors 3 and 2 leave a remainder and are
    // refused. Factors 2x2, 1x1, 1x1 give rx = 2 and ry = 2, which is the 4:2:0 case below. The
    // divisors cannot be zero, as mjpeg_read_sof refuses factors below 1.
    if (mh % h[1] || mv % v[1]) return -1;
    const int rx = mh / h[1], ry = mv / v[1];
    const bool limited = s->limited_range != 0;
    if (rx == 1 && ry == 1) return limited ? PixelLayout::Planar444 : PixelLayout::FullRange444;
    if (rx == 2 && ry == 1) return limited ? PixelLayout::Planar422 : PixelLayout::FullRange422;
    if (rx == 2 && ry == 2) return limited ? PixelLayout::Planar420 : PixelLayout::FullRange420;
    // The 4:1:1 case has one layout here, returned whatever limited_range says.
    if (rx == 4 && ry == 1) return PixelLayout::Planar411;
    return -1;
}

// Plane and line size of a component's blocks, or null for a component
// without a plane.
struct Destination {
    uint8_t *base;
    int line_size;
};

// In an interlaced picture s->line_sizes holds twice the picture's line size, so starting the
// bottom field one picture line down makes the two fields fill alternate lines. A null base still
// lets the scan decoder read the component's blocks, which it must do to stay in step with the
// stream.
Destination destination_of(const MjpegDecoderState *s, int c) {
    if (c >= s->plane_components || !s->picture.planes[c]) return {nullptr, 0};
    uint8_t *base = s->picture.planes[c];
    if (s->interlaced && s->bottom_field) base += s->picture.line_sizes[c];
    return {base, s->line_sizes[c]};
}

// What decode_dct_scan gathers once for each component of a scan, so that the block loop does not
// go back through the decoder state for tables, factors and destination.
struct ScanComponent {
    const VlcEntry *dc;
    const VlcEntry *ac;
    // Indexed by a coefficient's place in the block, not by its order in the stream; entry 0
    // scales the DC.
    const int16_t *quantiser;
    Destination dst;
    // Blocks across and down that the component has in one coding unit; both are 1 in a scan of a
    // single component.
    int h, v;
    // The fast tables resolve a code together with its magnitude bits in one lookup. An entry of
    // length 0 means the bits do not fit that way, and the full tables above are used.
    const MjpegFastEntry *dc_fast;
    const MjpegFastEntry *ac_fast;
    // The quantiser in coefficient order: entry k scales the k-th coefficient.
    alignas(16) int16_t ordered_quantiser[64];
};

void log_position(MjpegDecoderState *s, int x, int y) {
    log_message(s->session, LogLevel::Error, "scan stops at unit %d,%d\n", x, y);
}

// One code of a decoding table from the top of a window of at least 32
// stream bits: its slot, with *length its bits; -1 when the bits start no
// code. JPEG codes have at most 16 bits, so two lookups always suffice.
__attribute__((always_inline)) inline int window_code(const VlcEntry *table, uint64_t window, int *length) {
    // The sign of the entry's length tells three cases apart: positive is a complete code, zero is
    // no code, and negative is the index width of a second table whose offset stands in the
    // symbol.
    VlcEntry e = table[window >> (64 - MJPEG_HUFFMAN_INDEX_BITS)];
    if (e.length > 0) {
        *length = e.length;
        return e.symbol;
    }
    if (e.length == 0) return -1;
    const int bits = -e.length;
    // The left shift drops the bits the first lookup used, and the right shift keeps the next ones
    // as the index. The cast makes the offset unsigned before it is added.
    e = table[(uint16_t)e.symbol + ((window << MJPEG_HUFFMAN_INDEX_BITS) >> (64 - bits))];
    if (e.length <= 0) return -1;
    *length = MJPEG_HUFFMAN_INDEX_BITS + e.length;
    return e.symbol;
}

// EXTEND of the size bits that follow a code of length bits in the window.
__attribute__((always_inline)) inline int window_magnitude(uint64_t window, int length, int size) {
    // Size must be at least 1, since a shift by 64 is undefined; callers test for zero first. With
    // size 3, bits 101 are 5 and stay 5, while bits 010 are 2, below 4, and become 2 - 8 + 1 = -5.
    const int v = (int)((window << length) >> (64 - size));
    return v < (1 << (size - 1)) ? v - (1 << size) + 1 : v;
}

// Sequential block: 1, 0 when it has no AC coefficients, or -1 for an
// invalid code or a coefficient past 63.
// Each code and the magnitude bits after it (at most 16 + 16 bits) come from
// one window of the stream.
__attribute__((always_inline)) inline int decode_sequential_block(MjpegDecoderState *s, BitReader *br,
                                                                  const ScanComponent &sc, int32_t *predictor,
                                                                  int16_t *block) {
    // The window is only looked at; bits leave the reader through bitreader_consume. That lets the
    // slow path below decode the same window again when the fast entry is empty.
    uint64_t w = bitreader_window(br, 32);
    int length;
    int diff = 0;
    // A filled entry covers the code and its difference at once: value is the finished difference
    // and length the bits of both.
    const MjpegFastEntry dc_entry = sc.dc_fast[w >> (64 - MJPEG_FAST_BITS)];
    if (__builtin_expect(dc_entry.length != 0, 1)) {
        diff = dc_entry.value;
        bitreader_consume(br, dc_entry.length);
    } else {
        const int size = window_code(sc.dc, w, &length);
        if (size < 0) {
            log_message(s->session, LogLevel::Info, "invalid DC code\n");
            return -1;
        }
        // Size 0 means the DC equals the predictor: diff stays 0 and window_magnitude must not be
        // called.
        if (size) {
            diff = window_magnitude(w, length, size);
            // Sixteen one bits after a code of size 16 give this value, which is refused.
            if (diff == 65535) {
                log_message(s->session, LogLevel::Info, "invalid DC difference\n");
                return -1;
            }
        }
        bitreader_consume(br, length + size);
    }
    // The predictor holds the DC already multiplied by the quantiser. The sum needs 64 bits: a
    // difference of 65534 times a quantiser of 32767 is 2147352578, and adding a predictor near
    // the limit passes the range of int32_t.
    const int64_t dc = std::clamp<int64_t>(*predictor + int64_t{diff} * sc.quantiser[0], -PREDICTOR_LIMIT,
                                           PREDICTOR_LIMIT);
    *predictor = (int32_t)dc;
    // The block takes the low 16 bits, while the predictor keeps the wider value for the next
    // block.
    block[0] = (int16_t)dc;
    const uint8_t *perm = s->scan.permutated;
    const int16_t *quantiser = sc.quantiser;
    const VlcEntry *ac = sc.ac;
    const MjpegFastEntry *ac_fast = sc.ac_fast;
    // k is the index of the last coefficient reached, starting at the DC. Each step is added to it
    // directly, so a step of 1 means the very next coefficient.
    int k = 0;
    for (;;) {
        w = bitreader_window(br, 32);
        const MjpegFastEntry e = ac_fast[w >> (64 - MJPEG_FAST_BITS)];
        if (__builtin_expect(e.length != 0, 1)) {
            bitreader_consume(br, e.length);
            // A step of 0 marks the end of the block; its bits are already consumed at this point.
            if (e.step == 0) break;
            k += e.step;
            // Tested before perm[k] is read, since a damaged stream can step beyond the 64
            // coefficients.
            if (__builtin_expect(k > 63, 0)) {
                log_message(s->session, LogLevel::Error, "coefficient index %d past the block\n", k);
                return -1;
            }
            block[perm[k]] = (int16_t)(e.value * sc.ordered_quantiser[k]);
            // A block whose last coefficient is coded has no end-of-block code after it, so
            // reading on would take bits of the next block.
            if (k == 63) break;
            continue;
        }
        // Reached when the fast table has no entry for these bits. Nothing was consumed since the
        // window was taken, so the same w still starts at the code.
        const int slot = window_code(ac, w, &length);
        if (slot == MJPEG_AC_END_OF_BLOCK) {
            bitreader_consume(br, length);
            break;
        }
        if (slot < 0) {
            log_message(s->session, LogLevel::Info, "invalid AC code\n");
            return -1;
        }
        // The slot's upper part is the distance to the coefficient and its low four bits are the
        // magnitude size: slot 0x23 at k = 0 leads to coefficient 2 with three magnitude bits.
        k += slot >> 4;
        // This also covers zero runs, which are handled after it, so k is at most 63 whenever the
        // loop goes round again.
        if (k > 63) {
            log_message(s->session, LogLevel::Error, "coefficient index %d past the block\n", k);
            return -1;
        }
        if (slot == MJPEG_AC_ZERO_RUN) {
            bitreader_consume(br, length);
            continue;
        }
        const int bits = slot & 15;
        // Here the quantiser is looked up by place, in the fast path by order. Both give the same
        // factor, because ordered_quantiser[k] is filled from quantiser[perm[k]].
        const int p = perm[k];
        // Symbols of a run with no size (not in the typical tables) give a zero.
        block[p] = bits ? (int16_t)(window_magnitude(w, length, bits) * quantiser[p]) : 0;
        bitreader_consume(br, length + bits);
        if (k == 63) break;
    }
    // Tells whether k moved, not whether a coefficient is non-zero: a zero run followed by an end
    // of block also gives 1 and goes through the full transform.
    return k > 0;
}

// A sequential scan of n components.
int decode_dct_scan(MjpegDecoderState *s, int n) {
    // Two numberings meet in this function: i counts components in scan order, c in frame order.
    // Huffman tables, factors and predictors go by i, quantisers and planes by c.
    ScanComponent comps[MJPEG_MAX_COMPONENTS];
    int32_t predictors[MJPEG_MAX_COMPONENTS];
    for (int i = 0; i < n; i++) {
        const int c = s->scan_components[i];
        const VlcTable *dc = &s->huffman_tables[0][s->dc_table_index[i]];
        const VlcTable *ac = &s->huffman_tables[1][s->ac_table_index[i]];
        // Header parsing checks just the table numbers, so a table that no earlier segment filled
        // is caught here, before its null entries could be read.
        if (!dc->entries || !ac->entries) {
            log_message(s->session, LogLevel::Error, "scan uses a Huffman table that was never defined\n");
            return -1;
        }
        ScanComponent &sc = comps[i];
        sc.dc = dc->entries;
        sc.ac = ac->entries;
        sc.quantiser = s->quantiser_matrices[s->quantiser_index[c]];
        sc.dst = destination_of(s, c);
        sc.h = s->scan_horizontal_factors[i];
        sc.v = s->scan_vertical_factors[i];
        sc.dc_fast = s->fast_tables[0][s->dc_table_index[i]];
        sc.ac_fast = s->fast_tables[1][s->ac_table_index[i]];
        for (int k = 0; k < 64; k++) sc.ordered_quantiser[k] = sc.quantiser[s->scan.permutated[k]];
        predictors[i] = s->dc_predictors[i];
    }
    const int lowres = s->session->lowres_factor;
    const auto store = s->dsp.inverse_dct_store;
    int16_t *block = s->block;
    alignas(16) uint8_t discard[64];
    // The fast transform turns a block of only a DC into one flat value:
    // such blocks are filled without it (the same samples).
    const bool flat_dc_blocks = s->dsp.inverse_dct == idct_fast;
    bool block_clear = false;
    // The reader and the predictors are worked on as local copies. Both ways out of the loops pass
    // through done, which stores them back.
    BitReader br = s->bit_reader;
    const int restart_interval = s->restart_interval;
    const bool restarts = restart_interval > 0 && restart_interval <= MAX_RESTART_INTERVAL;
    int status = 0;
    for (int row = 0; row < s->unit_rows && status == 0; row++) {
        for (int col = 0; col < s->unit_columns; col++) {
            // Loads the count at the start of an interval. With an interval of 4 it goes 4, 3, 2,
            // 1 and reaches 0 after the fourth unit, where the marker is passed over; the next
            // unit loads 4 again.
            if (restart_interval && s->restart_count == 0) s->restart_count = restart_interval;
            for (int i = 0; i < n; i++) {
                const ScanComponent &sc = comps[i];
                // Blocks lie row by row within each component's part of the unit: with factors
                // 2x2, 1x1, 1x1 a unit has 4 + 1 + 1 = 6 blocks.
                for (int y = 0; y < sc.v; y++) {
                    for (int x = 0; x < sc.h; x++) {
                        // The block decoder writes just the coefficients the stream names, so what
                        // the previous block left behind must be cleared first.
                        if (!block_clear) std::memset(block, 0, 64 * sizeof(int16_t));
                        block_clear = false;
                        const int r = decode_sequential_block(s, &br, sc, &predictors[i], block);
                        if (r < 0) {
                            log_position(s, col, row);
                            status = -1;
                            goto done;
                        }
                        if (r == 0 && flat_dc_blocks) {
                            if (sc.dst.base) {
                                // A DC of 1024 gives (8192 + 32) >> 6 = 128, the middle grey; the
                                // clamp holds values beyond the sample range.
                                const int v = std::clamp(((int16_t)(block[0] * 8) + 32) >> 6, 0, 255);
                                // The multiplication repeats the value in all eight bytes, so byte
                                // order does not matter: 128 becomes 0x8080808080808080.
                                const uint64_t samples = 0x0101010101010101u * (uint64_t)v;
                                uint8_t *dst = sc.dst.base + 8 * ((int64_t)(row * sc.v + y) * sc.dst.line_size +
                                                                  (col * sc.h + x));
                                for (int line = 0; line < 8; line++)
                                    std::memcpy(dst + (int64_t)line * sc.dst.line_size, &samples, 8);
                            }
                            // Only the DC was written, which the next block's overwrites.
                            block_clear = true;
                        } else if (sc.dst.base) {
                            // Each lowres step halves the block in both directions, and one shift
                            // of the whole offset does both. At lowres 1 the block in row 1,
                            // column 2 starts at 4 lines plus 8 samples.
                            const int64_t offset =
                                (8 * ((int64_t)(row * sc.v + y) * sc.dst.line_size + (col * sc.h + x))) >> lowres;
                            store(sc.dst.base + offset, sc.dst.line_size, block);
                        } else {
                            store(discard, 8, block);
                        }
                    }
                }
            }
            // Past the end of the data every read gives zero bits: what is
            // left of the picture cannot be decoded. This is asked before the
            // restart marker is passed over, as the scan's last interval ends
            // at its last unit with no marker behind it.
            if (bitreader_overread(&br)) {
                log_message(s->session, LogLevel::Error, "scan data ends before its last unit\n");
                log_position(s, col, row);
                status = -1;
                goto done;
            }
            // The count goes down only when restarts is set. An interval above the limit loads the
            // count but does not lead to a marker being skipped.
            if (restarts && --s->restart_count == 0) {
                // The marker starts on a byte boundary. Its two bytes are passed over without a
                // look at their value, and prediction starts afresh at middle grey.
                bitreader_align(&br);
                bitreader_skip(&br, 16);
                for (int i = 0; i < n; i++) predictors[i] = 1024;
            }
        }
    }
done:
    // Done on failure too, so the state shows where decoding stopped.
    s->bit_reader = br;
    for (int i = 0; i < n; i++) s->dc_predictors[i] = predictors[i];
    return status;
}

}  // namespace

// Reads the header into locals and tests it before the component state is replaced. A second field
// then keeps the first one's picture, and any other frame gets a layout and a new picture. The
// checks on the header clear frame_ready when they fail, which makes mjpeg_read_sos refuse scans
// that follow.
int mjpeg_read_sof(MjpegDecoderState *s) {
    BitReader *br = &s->bit_reader;
    CodecSession *session = s->session;
    const int available = bytes_left(br);
    const int length = (int)bitreader_read(br, 16);
    // The fixed part takes 8 bytes: length 2, precision 1, height 2, width 2 and component count
    // 1.
    if (length < 8 || length > available) {
        log_message(session, LogLevel::Error, "frame header of length %d holds %d bytes\n", length, available);
        s->frame_ready = 0;
        return -1;
    }
    const int precision = (int)bitreader_read(br, 8);
    int bits = precision;
    int reversible = 0;
    if (s->ljif_transform)
        bits = 9;
    else if (precision == 9)
        reversible = 1;
    if (precision != 8 && !s->lossless) {
        log_message(session, LogLevel::Error, "sample precision %d is only decoded in lossless frames\n", precision);
        s->frame_ready = 0;
        return -1;
    }
    int height = (int)bitreader_read(br, 16);
    const int width = (int)bitreader_read(br, 16);
    // Fields of an odd number of lines differ by one. After a first field of 121 lines, a second
    // of 120 is taken as 121, so that it passes the same_size test below.
    if (s->interlaced && width == s->width && s->height == height + 1) height = s->height;
    log_message(session, LogLevel::Debug, "frame %dx%d\n", width, height);
    if (image_check_dimensions(session, width, height) < 0) {
        s->frame_ready = 0;
        return -1;
    }
    const int count = (int)bitreader_read(br, 8);
    if (count < 1 || count > MJPEG_MAX_COMPONENTS) {
        s->frame_ready = 0;
        return -1;
    }
    // Each component takes 3 bytes, so three need a length of 17. A longer header is accepted and
    // merely logged further down.
    if (length < 8 + 3 * count) {
        log_message(session, LogLevel::Error, "frame header of length %d is too short for %d components\n", length,
                    count);
        s->frame_ready = 0;
        return -1;
    }
    if (s->jpeg_ls && bits > 8 && count > 1) {
        log_message(session, LogLevel::Error, "JPEG-LS pictures above 8 bits have one component only\n");
        s->frame_ready = 0;
        return -1;
    }
    int ids[MJPEG_MAX_COMPONENTS], h[MJPEG_MAX_COMPONENTS], v[MJPEG_MAX_COMPONENTS], tq[MJPEG_MAX_COMPONENTS];
    int max_h = 1, max_v = 1;
    for (int i = 0; i < count; i++) {
        // Ids are kept less one; mjpeg_read_sos subtracts one as well, so the two compare equal.
        ids[i] = (int)bitreader_read(br, 8) - 1;
        h[i] = (int)bitreader_read(br, 4);
        v[i] = (int)bitreader_read(br, 4);
        tq[i] = (int)bitreader_read(br, 8);
        if (tq[i] > 3) {
            s->frame_ready = 0;
            return -1;
        }
        // Four bits can hold 0 to 15. A zero would later be a divisor, in layout_for and in the
        // unit counts of a one-component scan.
        if (h[i] < 1 || h[i] > 4 || v[i] < 1 || v[i] > 4) {
            log_message(session, LogLevel::Error, "component %d has sampling factors %dx%d\n", i, h[i], v[i]);
            s->frame_ready = 0;
            return -1;
        }
        max_h = std::max(max_h, h[i]);
        max_v = std::max(max_v, v[i]);
        log_message(session, LogLevel::Debug, "component %d: id %d, factors %dx%d, table %d\n", i, ids[i] + 1, h[i],
                    v[i], tq[i]);
    }
    if (s->jpeg_ls && (max_h > 1 || max_v > 1)) {
        log_message(session, LogLevel::Error, "subsampled JPEG-LS pictures are not supported\n");
        s->frame_ready = 0;
        return -1;
    }
    // The colour handling of lossless frames is settled per picture; DCT
    // frames are never RGB.
    int rgb = s->lossless ? (s->rgb || (max_h == 1 && max_v == 1)) : 0;
    int pattern = 0;
    // One byte for each of the first three components, zero where there is none: 2x2, 1x1, 1x1
    // gives 0x221111. A fourth component does not show here, so the count is compared separately.
    for (int i = 0; i < 3; i++) pattern = pattern << 8 | (i < count ? h[i] << 4 | v[i] : 0);

    // Second field of a pair: it decodes into the first one's picture, which
    // was laid out for the same components.
    const bool same_size = width == s->width && height == s->height;
    const bool second_field =
        same_size && s->interlaced && s->bottom_field == (s->bottom_field_first ? 0 : 1) && s->frame_ready;
    // This has to come before the new values are stored, as s->rgb and s->bits still describe the
    // first field here.
    if (second_field && (pattern != s->layout_pattern || count != s->layout_component_count || s->rgb != rgb ||
                         bits != s->bits)) {
        log_message(session, LogLevel::Error, "the second field's components differ from the first field's\n");
        s->frame_ready = 0;
        return -1;
    }

    // The header is acceptable: keep it.
    s->bits = bits;
    s->reversible_transform = reversible;
    s->rgb = rgb;
    s->component_count = count;
    for (int i = 0; i < count; i++) {
        s->component_ids[i] = ids[i];
        s->horizontal_factors[i] = h[i];
        s->vertical_factors[i] = v[i];
        s->quantiser_index[i] = tq[i];
    }
    s->max_horizontal_factor = max_h;
    s->max_vertical_factor = max_v;
    // The first field's picture, layout and line sizes stay in use; destination_of picks the other
    // lines through bottom_field.
    if (second_field) return s->progressive ? mjpeg_progressive_start(s) : 0;

    // layout_for reads the depth, the RGB flag and the largest factors from the state, so they had
    // to be stored above.
    const int layout = layout_for(s, count, h, v);
    if (layout < 0) {
        log_message(session, LogLevel::Error, "no picture layout for sampling factors %06x\n", pattern);
        s->frame_ready = 0;
        return -1;
    }
    // Cleared until the new picture is in place, so an early return from here on leaves no frame
    // for scans to use.
    s->frame_ready = 0;
    if (!same_size) {
        memory_free_and_clear(&s->quantiser_row);
        s->width = width;
        s->height = height;
        s->interlaced = 0;
        int frame_height = height;
        // A first picture well below the container's height is taken as one field: with a
        // container height of 480, a header height of 240 is under 360, and the frame becomes 480
        // lines. s->height keeps the field's 240, which the second field's header is compared
        // with.
        if (s->first_picture && s->container_height && height < (3 * s->container_height) / 4) {
            s->interlaced = 1;
            s->bottom_field = s->bottom_field_first;
            frame_height = 2 * height;
        }
        codec_session_set_dimensions(session, width, frame_height);
        // One byte for every 16 samples of width, rounded up: a width of 33 gives 3. It depends on
        // the width, so it is renewed when the size changes.
        s->quantiser_row = static_cast<uint8_t *>(memory_alloc_zeroed((size_t)(width + 15) / 16));
        s->first_picture = 0;
    }
    // Whole coding units are written: the buffer covers them.
    const int unit_w = 8 * max_h, unit_h = 8 * max_v;
    const int lowres = session->lowres_factor;
    // A width of 100 with a largest factor of 2 has units of 16 samples, and 7 of them cover 112.
    const int covered_w = ceil_div(width, unit_w) * unit_w;
    // The shift applies to the whole product: a field of 120 lines in units of 16 covers 128, and
    // both fields together 256.
    const int covered_h = ceil_div(height, unit_h) * unit_h << s->interlaced;
    session->picture_buffer_width = (covered_w + (1 << lowres) - 1) >> lowres;
    session->picture_buffer_height = (covered_h + (1 << lowres) - 1) >> lowres;
    session->pixel_layout = layout;
    const bool one_plane = layout == PixelLayout::Gray8 || layout == PixelLayout::Gray16Native ||
                           layout == PixelLayout::Argb32 || layout == PixelLayout::Rgb24;
    // A fourth component gets no plane; destination_of gives it a null base and its blocks are
    // decoded into a scratch buffer.
    s->plane_components = one_plane ? 1 : std::min(count, 3);
    s->layout_pattern = pattern;
    s->layout_component_count = count;
    log_message(session, LogLevel::Debug, "factor pattern %06x, layout %d\n", pattern, layout);

    if (s->picture.planes[0]) session->release_picture(session, &s->picture);
    s->picture.is_reference = 0;
    if (session->acquire_picture(session, &s->picture) < 0) {
        log_message(session, LogLevel::Error, "no picture buffer for the frame\n");
        // The old picture was released above. Clearing the plane keeps the next frame header from
        // releasing it a second time.
        s->picture.planes[0] = nullptr;
        return -1;
    }
    s->picture.picture_type = PictureType::Intra;
    s->picture.is_key = 1;
    s->picture.interlaced = s->interlaced;
    if (s->interlaced) s->picture.top_field_first = s->bottom_field_first ? 0 : 1;
    // Doubled for interlaced pictures, so that a step of one line stays within the field. The
    // picture's own line sizes are known only after it was acquired.
    for (int i = 0; i < 3; i++) s->line_sizes[i] = s->picture.line_sizes[i] << s->interlaced;
    if (length != 8 + 3 * count) log_message(session, LogLevel::Debug, "frame header length %d\n", length);
    if (s->progressive) {
        // Scans add their parts to a picture that starts black.
        const int planes = s->plane_components;
        for (int i = 0; i < planes; i++) {
            // With v = 1 under a largest factor of 2, a buffer of 256 rows has 128 in this plane.
            // The undoubled line size is used, so the lines of both fields are cleared.
            const int rows = i == 0 ? session->picture_buffer_height
                                    : session->picture_buffer_height * v[i] / max_v;
            std::memset(s->picture.planes[i], 0, (size_t)rows * s->picture.line_sizes[i]);
        }
        if (mjpeg_progressive_start(s) < 0) {
            s->frame_ready = 0;
            return -1;
        }
    }
    s->frame_ready = 1;
    return 0;
}

// Checks the scan header against the frame that mjpeg_read_sof stored, works out the number of
// coding units and hands the data to the decoder for the frame's type. The frame header must have
// been accepted first.
int mjpeg_read_sos(MjpegDecoderState *s) {
    BitReader *br = &s->bit_reader;
    CodecSession *session = s->session;
    const int available = bytes_left(br);
    const int length = (int)bitreader_read(br, 16);
    const int n = (int)bitreader_read(br, 8);
    // Length 2, count 1, two bytes per component and three closing bytes: a scan of three
    // components has exactly 12.
    if (length != 6 + 2 * n || length > available) {
        log_message(session, LogLevel::Error, "scan header of length %d for %d components (%d bytes there)\n",
                    length, n, available);
        return -1;
    }
    if (!s->frame_ready) {
        log_message(session, LogLevel::Error, "scan without a usable frame header\n");
        return -1;
    }
    if (n < 1 || n > s->component_count) {
        log_message(session, LogLevel::Error, "scan of %d components in a frame of %d\n", n, s->component_count);
        return -1;
    }
    for (int i = 0; i < n; i++) {
        const int id = (int)bitreader_read(br, 8) - 1;
        log_message(session, LogLevel::Debug, "scan component id %d\n", id + 1);
        int c = 0;
        while (c < s->component_count && s->component_ids[c] != id) c++;
        if (c == s->component_count) {
            log_message(session, LogLevel::Error, "scan names component %d, which the frame lacks\n", id + 1);
            return -1;
        }
        // Maps the scan's order to the frame's; the fields filled below are indexed by place in
        // the scan.
        s->scan_components[i] = c;
        s->blocks_per_unit[i] = s->horizontal_factors[c] * s->vertical_factors[c];
        s->scan_horizontal_factors[i] = s->horizontal_factors[c];
        s->scan_vertical_factors[i] = s->vertical_factors[c];
        s->dc_table_index[i] = (int)bitreader_read(br, 4);
        s->ac_table_index[i] = (int)bitreader_read(br, 4);
        if (s->dc_table_index[i] > 3 || s->ac_table_index[i] > 3) {
            log_message(session, LogLevel::Error, "scan Huffman table %d/%d is above 3\n", s->dc_table_index[i],
                        s->ac_table_index[i]);
            return -1;
        }
    }
    const int ss = (int)bitreader_read(br, 8);
    const int se = (int)bitreader_read(br, 8);
    const int ah = (int)bitreader_read(br, 4);
    const int al = (int)bitreader_read(br, 4);
    s->scan_component_count = n;
    s->spectral_start = ss;
    s->spectral_end = se;
    s->approximation_high = ah;
    s->approximation_low = al;
    if (!s->lossless) {
        // Coefficient indexes beyond the block would leave the coefficient
        // order; larger point transforms overflow the coefficients.
        if (s->progressive && (se > 63 || ss > se || al > MAX_POINT_TRANSFORM)) {
            log_message(session, LogLevel::Error, "spectral band %d-%d with point transform %d is invalid\n", ss, se,
                        al);
            return -1;
        }
    }
    // 1024 is the dequantised DC of middle grey, the value decode_dct_scan also returns to after a
    // restart marker.
    for (int i = 0; i < n; i++) s->dc_predictors[i] = 1024;
    // Lossless frames are coded by the sample, DCT frames by blocks of 8.
    const int unit = s->lossless ? 1 : 8;
    if (n > 1) {
        // Units of an interleaved scan span the largest factors: 100 samples with a factor of 2
        // give 7 columns of 16.
        s->unit_columns = ceil_div(s->width, s->max_horizontal_factor * unit);
        s->unit_rows = ceil_div(s->height, s->max_vertical_factor * unit);
    } else if (!s->jpeg_ls) {
        const int h = s->scan_horizontal_factors[0], v = s->scan_vertical_factors[0];
        // In a scan of one component a unit is a single block, and just the blocks the component
        // needs are coded. For a width of 100 and a largest factor of 2, a component with factor 2
        // has 13 columns and one with factor 1 has 7.
        s->unit_columns = ceil_div(s->width, unit * (s->max_horizontal_factor / h));
        s->unit_rows = ceil_div(s->height, unit * (s->max_vertical_factor / v));
        s->blocks_per_unit[0] = 1;
        // Overrides the frame's factors for this scan, so that the decoder's block loops run once
        // per unit.
        s->scan_horizontal_factors[0] = s->scan_vertical_factors[0] = 1;
    }
    if (session->debug_flags & DebugFlag::PictureInfo)
        log_message(session, LogLevel::Debug, "%s%s%s scan: predictor %d, point transform %d, interleave %d, %d bits\n",
                    s->lossless ? (s->jpeg_ls ? "JPEG-LS" : "lossless") : (s->progressive ? "progressive" : "sequential"),
                    s->rgb ? " RGB" : "", s->reversible_transform ? " reversible" : "", ss, al, se, s->bits);
    bitreader_skip(br, 8 * int64_t{s->bytes_before_scan_data});
    if (s->lossless) {
        // The JPEG-LS decoder's result is dropped, so such a scan reports success here whatever it
        // returned. In lossless frames ss is the predictor, al the point transform and se the
        // interleave mode.
        if (s->jpeg_ls) {
            (void)decode_jpegls_scan(s, ss, al, se);
            return 0;
        }
        if (s->rgb) return mjpeg_decode_lossless_rgb_scan(s, ss, al);
        return mjpeg_decode_lossless_scan(s, ss, al);
    }
    if (s->progressive) return mjpeg_decode_progressive_scan(s, n, ss, se, ah, al);
    // A sequential scan with a high approximation value is passed over without decoding and
    // without an error.
    if (ah != 0) return 0;
    return decode_dct_scan(s, n);
}
