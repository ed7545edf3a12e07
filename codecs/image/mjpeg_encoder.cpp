// Motion JPEG writers of the shared block-video encoder: every picture is one
// baseline JPEG stream with the typical Huffman tables and one quantiser
// table (the encoder's intra matrix, already scaled by the picture's quantiser).
#include "codecs/image/mjpeg_encoder.h"

#include <cstring>

#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codecs/image/jpeg_tables.h"
#include "codecs/image/mjpeg_decoder.h"
#include "util/log.h"
#include "util/memory.h"

// Writes a picture as a complete JPEG stream around the macroblocks handed to it.
// mjpeg_encoder_init builds the code tables; for a picture, the header routine then writes the
// segments up to SOS, the macroblock routine appends coded blocks without byte stuffing, and the
// trailer pads the bits, stuffs the scan and adds EOI. Stuffing waits for the end because it works
// on finished bytes, and it relies on picture_header_bits to tell where the scan starts. The bit
// writer and DC predictors in MpegVideoState carry the stream from call to call.
const char mjpeg_identification_comment_text[12] = "mediaconv 1";

namespace {

constexpr int MARKER_SOI = 0xD8, MARKER_EOI = 0xD9, MARKER_APP0 = 0xE0, MARKER_COM = 0xFE, MARKER_DQT = 0xDB,
              MARKER_DHT = 0xC4, MARKER_SOF0 = 0xC0, MARKER_SOF3 = 0xC3, MARKER_SOS = 0xDA;

void put_marker(BitWriter *w, int code) { bitwriter_put_bits(w, 16, 0xFF00u | uint32_t(code)); }

// Bits needed for |v| (v != 0): the JPEG size category.
inline int size_category(int v) {
    // Zero is ruled out because __builtin_clz has no defined result for it. For -5 the magnitude
    // is binary 101, so the category is 3.
    const unsigned a = unsigned(v < 0 ? -v : v);
    return 32 - __builtin_clz(a);
}

// class_index has the table class in its high four bits and the table number in the low four: 0x11
// is AC table 1. The sum of the 16 counts tells a decoder how many symbols follow.
void put_table(BitWriter *w, int class_index, const JpegHuffmanSource &t) {
    bitwriter_put_bits(w, 8, uint32_t(class_index));
    for (int i = 1; i <= 16; i++) bitwriter_put_bits(w, 8, t.counts[i]);
    for (int i = 0; i < t.symbol_count; i++) bitwriter_put_bits(w, 8, t.symbols[i]);
}

// Length fields the header fills in once the segment is written: the
// writer is flushed to a byte position first.
uint8_t *reserve_length(BitWriter *w) {
    // Without the flush, bits still held by the writer would leave write_pointer short of the
    // place where the length goes.
    bitwriter_flush(w);
    uint8_t *at = w->write_pointer;
    bitwriter_put_bits(w, 16, 0);
    return at;
}

void fill_length(BitWriter *w, uint8_t *at) {
    bitwriter_flush(w);
    if (!at || w->overflowed || at + 2 > w->write_pointer) return;
    // The length counts its own two bytes but not the marker before them: the 12-byte
    // identification text gives 14, stored as 00 0E.
    const int64_t n = w->write_pointer - at;
    at[0] = uint8_t(n >> 8);
    at[1] = uint8_t(n);
}

bool limited_range_layout(int32_t layout) {
    return layout == PixelLayout::Planar420 || layout == PixelLayout::Planar422 || layout == PixelLayout::Planar444;
}

}  // namespace

int mjpeg_encoder_init(MpegVideoState *s) {
    // The state owns this block until mjpeg_encoder_close frees it.
    auto *t = static_cast<MjpegHuffmanTables *>(memory_alloc_zeroed(sizeof(MjpegHuffmanTables)));
    if (!t) return -12;
    // The typical tables are complete and never over-subscribed.
    jpeg_huffman_codes_from_counts(t->dc_luminance_lengths, t->dc_luminance_codes, jpeg_default_dc_luminance.counts,
                                   jpeg_default_dc_luminance.symbols);
    jpeg_huffman_codes_from_counts(t->dc_chrominance_lengths, t->dc_chrominance_codes,
                                   jpeg_default_dc_chrominance.counts, jpeg_default_dc_chrominance.symbols);
    jpeg_huffman_codes_from_counts(t->ac_luminance_lengths, t->ac_luminance_codes, jpeg_default_ac_luminance.counts,
                                   jpeg_default_ac_luminance.symbols);
    jpeg_huffman_codes_from_counts(t->ac_chrominance_lengths, t->ac_chrominance_codes,
                                   jpeg_default_ac_chrominance.counts, jpeg_default_ac_chrominance.symbols);
    s->jpeg_huffman_tables = t;
    // 1023 is the largest magnitude of size category 10, the highest category the typical AC
    // tables have codes for.
    s->lowest_level = -1023;
    s->highest_level = 1023;
    return 0;
}

void mjpeg_encoder_close(MpegVideoState *s) { memory_free_and_clear(&s->jpeg_huffman_tables); }

// Each segment adds up to whole bytes, so the scan starts on a byte boundary; the trailer depends
// on that when it divides picture_header_bits by 8.
void mjpeg_encoder_write_picture_header(MpegVideoState *s) {
    BitWriter *w = &s->bit_writer;
    const CodecSession *session = s->session;
    const bool lossless = s->codec_id == CodecIdentifier::LosslessJpeg;
    const int32_t layout = session ? session->pixel_layout : -1;

    put_marker(w, MARKER_SOI);

    if (s->aspect_ratio_code) {
        put_marker(w, MARKER_APP0);
        // 2 bytes of length, 5 of tag with its zero, 2 of version, 1 of units, 4 of aspect and 2
        // of thumbnail size.
        bitwriter_put_bits(w, 16, 16);
        bitwriter_write_text(w, "JFIF", 1);
        bitwriter_put_bits(w, 16, 0x0201);  // version bytes 2, 1
        bitwriter_put_bits(w, 8, 0);        // units: aspect only
        bitwriter_put_bits(w, 16, uint32_t(session ? session->pixel_aspect.num : 0));
        bitwriter_put_bits(w, 16, uint32_t(session ? session->pixel_aspect.den : 0));
        bitwriter_put_bits(w, 16, 0);  // no thumbnail
    }

    if (!(s->flags & CodecFlag::BitExact)) {
        put_marker(w, MARKER_COM);
        uint8_t *length = reserve_length(w);
        bitwriter_write_text(w, mjpeg_identification_comment_text, 1);
        fill_length(w, length);
    }
    if (limited_range_layout(layout)) {
        put_marker(w, MARKER_COM);
        // 2 bytes of length, nine characters and a zero; read_comment in the decoder matches this
        // exact text.
        bitwriter_put_bits(w, 16, 12);
        bitwriter_write_text(w, mjpeg_range_comment_text, 1);
    }

    put_marker(w, MARKER_DQT);
    // 2 bytes of length, 1 for precision and table number, and 64 entries.
    bitwriter_put_bits(w, 16, 67);
    bitwriter_put_bits(w, 8, 0);  // 8-bit entries, table 0
    // permutated[i] is the place of the i-th zig-zag coefficient in the matrix, so the entries go
    // out in the zig-zag order JPEG requires, whatever order the transform uses.
    for (int i = 0; i < 64; i++) bitwriter_put_bits(w, 8, s->intra_quant_matrix[s->intra_scan.permutated[i]] & 0xFF);

    put_marker(w, MARKER_DHT);
    uint8_t *length = reserve_length(w);
    put_table(w, 0x00, jpeg_default_dc_luminance);
    put_table(w, 0x01, jpeg_default_dc_chrominance);
    put_table(w, 0x10, jpeg_default_ac_luminance);
    put_table(w, 0x11, jpeg_default_ac_chrominance);
    fill_length(w, length);

    put_marker(w, lossless ? MARKER_SOF3 : MARKER_SOF0);
    // 2 bytes of length, 1 of precision, 4 of size, 1 for the component count and 3 for each of
    // three components.
    bitwriter_put_bits(w, 16, 17);
    bitwriter_put_bits(w, 8, lossless && layout == PixelLayout::Argb32 ? 9 : 8);
    bitwriter_put_bits(w, 16, uint32_t(s->height));
    bitwriter_put_bits(w, 16, uint32_t(s->width));
    bitwriter_put_bits(w, 8, 3);
    for (int k = 0; k < 3; k++) {
        bitwriter_put_bits(w, 8, uint32_t(k + 1));
        bitwriter_put_bits(w, 4, uint32_t(s->jpeg_horizontal_factors[k]));
        bitwriter_put_bits(w, 4, uint32_t(s->jpeg_vertical_factors[k]));
        bitwriter_put_bits(w, 8, 0);
    }

    put_marker(w, MARKER_SOS);
    bitwriter_put_bits(w, 16, 12);
    bitwriter_put_bits(w, 8, 3);
    // The high half picks the DC table and the low half the AC table. Lossless scans have no AC
    // coefficients, so their low half is 0.
    const uint32_t chroma_tables = lossless ? 0x10 : 0x11;
    bitwriter_put_bits(w, 8, 1);
    bitwriter_put_bits(w, 8, 0x00);
    bitwriter_put_bits(w, 8, 2);
    bitwriter_put_bits(w, 8, chroma_tables);
    bitwriter_put_bits(w, 8, 3);
    bitwriter_put_bits(w, 8, chroma_tables);
    if (lossless) {
        // Predictor selection 1..7; a value outside would name no predictor.
        int p = (session ? session->lossless_predictor : 0) + 1;
        // The session counts predictors from 0: a setting of 2 writes 3, and a setting of 9 is
        // held at 7.
        p = p < 1 ? 1 : p > 7 ? 7 : p;
        bitwriter_put_bits(w, 8, uint32_t(p));
        bitwriter_put_bits(w, 8, 0);
    } else {
        bitwriter_put_bits(w, 8, 0);
        bitwriter_put_bits(w, 8, 63);
    }
    bitwriter_put_bits(w, 8, 0);  // Ah = Al = 0
}

// Writes the code of the size category, then that many low bits of the value, less one when
// negative. For -5 the category is 3 and -6 ends in 010; the leading 0 marks a negative value.
// Zero has category 0 and no further bits.
void mjpeg_encoder_write_dc_difference(BitWriter *w, int difference, const uint8_t *lengths, const uint16_t *codes) {
    if (difference == 0) {
        bitwriter_put_bits(w, lengths[0], codes[0]);
        return;
    }
    const int size = size_category(difference);
    bitwriter_put_bits(w, lengths[size], codes[size]);
    bitwriter_put_bits(w, size, uint32_t(difference < 0 ? difference - 1 : difference));
}

void mjpeg_encoder_write_block(MpegVideoState *s, const int16_t block[64], int n) {
    BitWriter *w = &s->bit_writer;
    const MjpegHuffmanTables *t = s->jpeg_huffman_tables;
    // Blocks 0 to 3 are luminance. Above that, even numbers give component 1 and odd ones
    // component 2, so 4 and 6 share a predictor, as do 5 and 7.
    const int component = n < 4 ? 0 : (n & 1) + 1;
    const uint8_t *ac_lengths = component ? t->ac_chrominance_lengths : t->ac_luminance_lengths;
    const uint16_t *ac_codes = component ? t->ac_chrominance_codes : t->ac_luminance_codes;

    const int dc = block[0];
    if (component)
        mjpeg_encoder_write_dc_difference(w, dc - s->dc_predictor[component], t->dc_chrominance_lengths,
                                          t->dc_chrominance_codes);
    else
        mjpeg_encoder_write_dc_difference(w, dc - s->dc_predictor[0], t->dc_luminance_lengths,
                                          t->dc_luminance_codes);
    // The next block of this component is coded against this value, so blocks must be written in
    // the order a decoder reads them.
    s->dc_predictor[component] = dc;

    const uint8_t *order = s->intra_scan.permutated;
    const int last = s->last_coded_position[n] > 63 ? 63 : s->last_coded_position[n];
    int run = 0;
    for (int i = 1; i <= last; i++) {
        const int v = block[order[i]];
        if (v == 0) {
            run++;
            continue;
        }
        // The run has four bits in the symbol, so 0xF0 stands for sixteen zeros. With 18 zeros
        // before -3, one 0xF0 goes out, then run 2 and size 2 make symbol 0x22, followed by the
        // bits 00.
        for (; run >= 16; run -= 16) bitwriter_put_bits(w, ac_lengths[0xF0], ac_codes[0xF0]);
        const int size = size_category(v);
        const int symbol = run << 4 | size;
        bitwriter_put_bits(w, ac_lengths[symbol], ac_codes[symbol]);
        bitwriter_put_bits(w, size, uint32_t(v < 0 ? v - 1 : v));
        run = 0;
    }
    // A block whose last level sits at 63 needs no end of block.
    if (last < 63 || run > 0) bitwriter_put_bits(w, ac_lengths[0x00], ac_codes[0x00]);
}

// JPEG wants a component's blocks together within a unit. With chroma_format 1 the order is 0 to
// 5; otherwise it is 0 to 4, 6, 5, 7, which puts both blocks of component 1 before those of
// component 2.
void mjpeg_encoder_write_macroblock(MpegVideoState *s, int16_t blocks[][64]) {
    for (int i = 0; i < 5; i++) mjpeg_encoder_write_block(s, blocks[i], i);
    if (s->chroma_format == 1) {
        mjpeg_encoder_write_block(s, blocks[5], 5);
    } else {
        mjpeg_encoder_write_block(s, blocks[6], 6);
        mjpeg_encoder_write_block(s, blocks[5], 5);
        mjpeg_encoder_write_block(s, blocks[7], 7);
    }
}

void mjpeg_encoder_pad_with_ones(BitWriter *w) {
    // The gap to the next byte boundary: 29 free bits give five 1 bits, and an aligned writer gets
    // none.
    const int n = w->free_bits & 7;
    if (n) bitwriter_put_bits(w, n, (1u << n) - 1);
}

int64_t mjpeg_count_ff_bytes(const uint8_t *data, int64_t size) {
    int64_t count = 0, i = 0;
    // Eight bytes at a time: a byte is 0xFF exactly when its complement is
    // zero, and the zero test below is exact per byte (no borrow between bytes).
    constexpr uint64_t LOW7 = 0x7F7F7F7F7F7F7F7FULL, HIGH = 0x8080808080808080ULL;
    for (; i + 8 <= size; i += 8) {
        uint64_t word;
        std::memcpy(&word, data + i, 8);
        const uint64_t x = ~word;
        // For a data byte FF, x is 00 and t is 7F, so its top bit is set in ~t and counted; for
        // 7F, x is 80 and t is FF, and nothing is counted.
        const uint64_t t = ((x & LOW7) + LOW7) | x;
        count += __builtin_popcountll(~t & HIGH);
    }
    for (; i < size; i++) count += data[i] == 0xFF;
    return count;
}

// ff_count must be the number of 0xFF bytes in the data, with as many bytes free behind it. For 12
// FF 34 and a count of 1, 34 moves from index 2 to 3, then 00 and FF go to 2 and 1, giving 12 FF
// 00 34. Bytes before the first 0xFF stay in place.
void mjpeg_stuff_in_place(uint8_t *data, int64_t size, int64_t ff_count) {
    // From the end backwards, each stretch after a 0xFF moves once.
    uint8_t *dst = data + size + ff_count;
    int64_t end = size;
    while (ff_count > 0 && end > 0) {
        const void *found = memrchr(data, 0xFF, size_t(end));
        if (!found) break;
        const int64_t at = static_cast<const uint8_t *>(found) - data;
        const int64_t tail = end - at - 1;
        dst -= tail;
        // Source and target overlap when the shift is shorter than the stretch, hence memmove.
        std::memmove(dst, data + at + 1, size_t(tail));
        *--dst = 0x00;
        *--dst = 0xFF;
        end = at;
        ff_count--;
    }
}

// Pads and flushes before counting, because the pad bits can turn the last byte into 0xFF. Returns
// -1 when the writer has overflowed, the header size does not fit the bytes written, or there is
// no room for stuffing and EOI.
int mjpeg_encoder_write_picture_trailer(MpegVideoState *s) {
    BitWriter *w = &s->bit_writer;
    mjpeg_encoder_pad_with_ones(w);
    bitwriter_flush(w);
    if (w->overflowed || !w->start) return -1;
    const int64_t header = s->picture_header_bits / 8;
    const int64_t written = w->write_pointer - w->start;
    if (header < 0 || header > written) return -1;
    // Stuffing starts behind the header, since a 0x00 put after the 0xFF of a segment marker would
    // destroy it.
    uint8_t *scan = w->start + header;
    const int64_t size = written - header;
    const int64_t ff = mjpeg_count_ff_bytes(scan, size);
    // Checked before any byte moves: one more byte per 0xFF and two for EOI.
    if (w->limit - w->write_pointer < ff + 2) {
        w->overflowed = 1;
        return -1;
    }
    if (ff) {
        mjpeg_stuff_in_place(scan, size, ff);
        // The flush left no bits pending, so the pointer can move past the added bytes before EOI
        // is written.
        w->write_pointer += ff;
    }
    put_marker(w, MARKER_EOI);
    bitwriter_flush(w);
    return w->overflowed ? -1 : 0;
}

const MjpegEncoderHooks mjpeg_encoder_hooks = {
    mjpeg_encoder_init,          mjpeg_encoder_close,           mjpeg_encoder_write_picture_header,
    mjpeg_encoder_write_macroblock, mjpeg_encoder_pad_with_ones, mjpeg_encoder_write_picture_trailer,
};
