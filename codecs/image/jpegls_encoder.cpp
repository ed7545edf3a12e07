/*
 * Codes one grey, RGB or BGR picture as a complete JPEG-LS image. The encode call derives the
 * coding parameters, writes the headers, then copies each row into a private buffer and passes it
 * component by component to jpegls_encode_line. The scan is first collected as a plain bit stream
 * and afterwards copied to the output with the zero bits needed after 0xFF bytes. Two row buffers
 * swap roles, so each row is predicted from the reconstruction of the one above, just as the
 * decoder does it.
 */
#include "codecs/image/jpegls_encoder.h"

#include <cstring>

#include "codec/bit_reader.h"
#include "codec/bit_writer.h"
#include "codec/codec.h"
#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codecs/image/jpegls.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// The -1 ends the list: the loop in jpegls_encoder_init stops at the first negative entry, so new
// layouts belong before it.
constexpr int32_t accepted_layouts[] = {PixelLayout::Gray8, PixelLayout::Gray16Native, PixelLayout::Rgb24,
                                        PixelLayout::Bgr24, -1};

// Owns the per-picture allocations.
struct Scratch {
    // Holds the scan before stuffing. Stuffing only adds bits, so a scan that does not fit here
    // would not fit in the output either, and the output's size is enough.
    uint8_t *bytes = nullptr;
    uint8_t *lines = nullptr;
    JpegLsState *state = nullptr;
    ~Scratch() {
        memory_free(bytes);
        memory_free(lines);
        memory_free(state);
    }
};

void put_marker(BitWriter *w, int code) { bitwriter_put_bits(w, 16, 0xFF00u | (uint32_t)code); }

// Copies bit_count bits of the plain stream into out, so that every byte
// after an 0xFF carries a zero bit first; the last byte is padded with
// zeros, and a final 0xFF gets its zero-bit byte too.
void write_stuffed(BitWriter *out, const uint8_t *plain, int64_t bit_count) {
    BitReader r;
    bitreader_init_bits(&r, plain, bit_count);
    int previous = 0;
    while (bitreader_bits_left(&r) > 0) {
        // After 0xFF only 7 bits are taken, which leaves the top bit of the next byte zero so that
        // the pair cannot look like a marker. Sixteen 1 bits come out as FF 7F 80.
        const int room = previous == 0xFF ? 7 : 8;
        const int take = bitreader_bits_left(&r) < room ? bitreader_bits_left(&r) : room;
        // A short last group is moved to the top of its byte, leaving the padding zeros below it.
        const int byte = (int)(bitreader_read(&r, take) << (room - take));
        bitwriter_put_bits(out, 8, (uint32_t)byte);
        previous = byte;
    }
    // The end marker follows directly, so a closing 0xFF must be separated from it.
    if (previous == 0xFF) bitwriter_put_bits(out, 8, 0);
}

}  // namespace

int jpegls_encoder_init(CodecSession *session) {
    auto *st = static_cast<JpegLsEncoderState *>(session->private_state);
    st->session = session;
    // The session points into the private state, so each encode call can update the coded
    // picture's type and key flag in place.
    session->coded_picture = &st->picture;
    for (int i = 0; accepted_layouts[i] >= 0; i++)
        if (session->pixel_layout == accepted_layouts[i]) return 0;
    log_message(session, LogLevel::Error, "jpegls: pixel layout %d cannot be coded (grey 8/16-bit, RGB or BGR only)\n",
                session->pixel_layout);
    return -1;
}

// Returns the number of bytes written, or -1 after logging the reason. On failure the output may
// already hold part of a stream.
int jpegls_encoder_encode_picture(CodecSession *session, uint8_t *out, int out_size, const Picture *in) {
    auto *st = static_cast<JpegLsEncoderState *>(session->private_state);
    const int layout = session->pixel_layout;
    const int width = session->width, height = session->height;
    // The frame header stores both dimensions in 16 bits.
    if (width <= 0 || height <= 0 || width > 65535 || height > 65535) {
        log_message(session, LogLevel::Error, "jpegls: picture size %dx%d cannot be coded\n", width, height);
        return -1;
    }
    const int components = (layout == PixelLayout::Rgb24 || layout == PixelLayout::Bgr24) ? 3 : 1;
    const int sample_bits = layout == PixelLayout::Gray16Native ? 16 : 8;
    const int sample_bytes = sample_bits / 8;
    const bool bgr = layout == PixelLayout::Bgr24;
    // This session field carries NEAR here: 0 codes losslessly, and larger values allow that much
    // error per sample.
    const int near = session->lossless_predictor;

    st->picture = *in;
    st->picture.picture_type = PictureType::Intra;
    st->picture.is_key = 1;

    Scratch scratch;
    if (out_size > 0) scratch.bytes = static_cast<uint8_t *>(memory_alloc(static_cast<size_t>(out_size)));
    const size_t line_bytes = (size_t)width * components * sample_bytes;
    // Both rows start as zeros, so the first row is predicted from a zero line as in the decoder.
    scratch.lines = static_cast<uint8_t *>(memory_alloc_zeroed(2 * line_bytes));
    scratch.state = static_cast<JpegLsState *>(memory_alloc_zeroed(sizeof(JpegLsState)));
    JpegLsState reference{};
    if (!scratch.lines || !scratch.state || (out_size > 0 && !scratch.bytes)) {
        log_message(session, LogLevel::Error, "jpegls: out of memory\n");
        return -1;
    }

    JpegLsState *ls = scratch.state;
    ls->near = near;
    ls->bits = sample_bits;
    jpegls_set_thresholds(ls, 0);
    jpegls_reset_state(ls);
    // The threshold call has moved an invalid near into range, so any difference means the
    // caller's value cannot be used. The corrected value serves as the limit in the message when
    // near is too large.
    if (ls->near != near) {
        log_message(session, LogLevel::Error, "jpegls: NEAR %d is outside 0..%d\n", near, ls->near);
        return -1;
    }
    reference.near = near;
    reference.bits = sample_bits;
    jpegls_set_thresholds(&reference, 1);
    // Compares the parameters in use with the defaults a decoder derives by itself; only a
    // difference needs a segment in the stream.
    const bool parameters_differ = reference.t1 != ls->t1 || reference.t2 != ls->t2 || reference.t3 != ls->t3 ||
                                   reference.reset != ls->reset;

    BitWriter w;
    bitwriter_init(&w, out, out_size);
    put_marker(&w, 0xD8);
    put_marker(&w, 0xF7);
    // The length covers itself and the five fields before the component list, 8 bytes, plus 3 per
    // component: 17 for RGB.
    bitwriter_put_bits(&w, 16, 8 + 3 * components);
    bitwriter_put_bits(&w, 8, sample_bits);
    bitwriter_put_bits(&w, 16, height);
    bitwriter_put_bits(&w, 16, width);
    bitwriter_put_bits(&w, 8, components);
    for (int i = 1; i <= components; i++) {
        bitwriter_put_bits(&w, 8, i);
        bitwriter_put_bits(&w, 8, 0x11);
        bitwriter_put_bits(&w, 8, 0);
    }
    if (parameters_differ) {
        put_marker(&w, 0xF8);
        bitwriter_put_bits(&w, 16, 13);
        bitwriter_put_bits(&w, 8, 1);
        bitwriter_put_bits(&w, 16, ls->max_value);
        bitwriter_put_bits(&w, 16, ls->t1);
        bitwriter_put_bits(&w, 16, ls->t2);
        bitwriter_put_bits(&w, 16, ls->t3);
        bitwriter_put_bits(&w, 16, ls->reset);
    }
    put_marker(&w, 0xDA);
    // Two bytes of length, one for the count, two per component and three closing bytes: 12 for
    // RGB.
    bitwriter_put_bits(&w, 16, 6 + 2 * components);
    bitwriter_put_bits(&w, 8, components);
    for (int i = 1; i <= components; i++) {
        bitwriter_put_bits(&w, 8, i);
        bitwriter_put_bits(&w, 8, 0);
    }
    bitwriter_put_bits(&w, 8, near);
    // Colour pictures use line interleaving, which matches the component loop inside the row loop
    // below; a single component needs none.
    bitwriter_put_bits(&w, 8, components > 1 ? 1 : 0);
    bitwriter_put_bits(&w, 8, 0);

    // Rows are coded from a private copy, so the caller's picture stays as
    // it was even where near-lossless coding rewrites samples.
    BitWriter plain;
    // The scan has its own writer because stuffing depends on whole output bytes, while the line
    // coder writes codes of arbitrary length.
    bitwriter_init(&plain, scratch.bytes, out_size);
    uint8_t *previous = scratch.lines, *current = scratch.lines + line_bytes;
    int corner[3] = {0, 0, 0}, previous_first[3] = {0, 0, 0};
    for (int y = 0; y < height; y++) {
        const uint8_t *src = in->planes[0] + (ptrdiff_t)y * in->line_sizes[0];
        if (bgr) {
            for (int x = 0; x < width; x++) {
                // BGR rows are reordered so that the components are coded as R, G, B, the order in
                // which the decoder fills its RGB picture.
                current[3 * x] = src[3 * x + 2];
                current[3 * x + 1] = src[3 * x + 1];
                current[3 * x + 2] = src[3 * x];
            }
        } else {
            std::memcpy(current, src, line_bytes);
        }
        for (int k = 0; k < components; k++) {
            // Components of 8 bits start k bytes into the row and are a whole pixel apart. The
            // 16-bit layout has a single component, so it needs no offset.
            jpegls_encode_line(ls, &plain, sample_bytes == 1 ? (const void *)(previous + k) : previous,
                               sample_bytes == 1 ? (void *)(current + k) : current, corner[k], width, components, k,
                               sample_bits);
            // Read after the line is coded, because current then holds the reconstructed samples
            // that the decoder will use as its corner.
            corner[k] = previous_first[k];
            previous_first[k] = sample_bytes == 1 ? current[k] : *reinterpret_cast<const uint16_t *>(current);
        }
        // The reconstructed row becomes the reference for the next one, and the older buffer is
        // overwritten by the next copy.
        uint8_t *t = previous;
        previous = current;
        current = t;
    }
    // Taken before the flush, so that the count covers just the coded bits and write_stuffed does
    // its own padding.
    const int64_t plain_bits = bitwriter_bit_count(&plain);
    bitwriter_flush(&plain);
    // An overflow leaves the collected scan incomplete, so it is checked before the bits are
    // copied.
    if (bitwriter_overflowed(&plain)) {
        log_message(session, LogLevel::Error, "jpegls: the coded picture does not fit in %d bytes\n", out_size);
        return -1;
    }
    write_stuffed(&w, scratch.bytes, plain_bits);
    put_marker(&w, 0xD9);
    bitwriter_flush(&w);
    if (bitwriter_overflowed(&w)) {
        log_message(session, LogLevel::Error, "jpegls: the coded picture does not fit in %d bytes\n", out_size);
        return -1;
    }
    return (int)(w.write_pointer - w.start);
}

namespace {
int jpegls_encode(CodecSession *session, uint8_t *out, int out_size, const void *in) {
    return jpegls_encoder_encode_picture(session, out, out_size, static_cast<const Picture *>(in));
}
}  // namespace

Codec jpegls_encoder = {
    .name = "jpegls",
    .media_type = MediaType::Video,
    .id = CodecIdentifier::JpegLs,
    .private_size = sizeof(JpegLsEncoderState),
    .init = jpegls_encoder_init,
    .encode = jpegls_encode,
    .close = nullptr,
    .decode = nullptr,
    .capabilities = 0,
    .next = nullptr,
    .flush = nullptr,
    .frame_rates = nullptr,
    .pixel_layouts = accepted_layouts,
};
