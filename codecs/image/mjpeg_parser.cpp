// Cuts a raw Motion JPEG stream (.mjpeg, concatenated JPEG files) into
// pictures: each ends with its EOI marker. Scan data cannot hold 0xFF 0xD9
// (its 0xFF bytes are stuffed), so the first EOI after a picture's start is
// its end; the two bytes of a marker may lie in two input chunks. The first
// picture's frame header gives the session its size and layout, so that
// stream discovery need not decode a whole picture to learn them.
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/parser.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "codecs/image/mjpeg_decoder.h"

namespace {

struct MjpegParserState {
    FrameAssembler assembler;
};

}  // namespace

int mjpeg_find_frame_end(FrameAssembler *a, const uint8_t *buf, int size) {
    if (size <= 0) {
        a->recent_bytes = 0;
        return FRAME_END_NOT_FOUND;
    }
    if ((a->recent_bytes & 0xFF) == 0xFF && buf[0] == 0xD9) {
        a->recent_bytes = 0;
        return 1;
    }
    // Only an 0xFF can start the marker: jump from one to the next.
    const uint8_t *p = buf;
    const uint8_t *const end = buf + size;
    while (const uint8_t *ff = static_cast<const uint8_t *>(std::memchr(p, 0xFF, (size_t)(end - p)))) {
        if (ff + 1 == end) break;
        if (ff[1] == 0xD9) {
            a->recent_bytes = 0;
            return (int)(ff + 2 - buf);
        }
        p = ff + 1;
    }
    a->recent_bytes = end[-1];
    return FRAME_END_NOT_FOUND;
}

namespace {

// Size and layout from the segments before the first scan, as the decoder
// chooses them for a DCT frame; lossless frames and anything unusual are
// left to the decoder.
void read_parameters(CodecSession *session, const uint8_t *p, int size) {
    bool limited = false;
    for (int i = 2; i + 4 <= size;) {
        if (p[i] != 0xFF) return;
        const int marker = p[i + 1];
        if (marker == 0xFF) {
            i++;
            continue;
        }
        const int length = p[i + 2] << 8 | p[i + 3];
        if (length < 2 || i + 2 + length > size || marker == 0xDA) return;
        const uint8_t *b = p + i + 4;
        if (marker == 0xFE && length - 2 == (int)sizeof mjpeg_range_comment_text &&
            std::memcmp(b, mjpeg_range_comment_text, sizeof mjpeg_range_comment_text) == 0)
            limited = true;
        if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
            if (length < 8 || b[0] != 8) return;
            const int height = b[1] << 8 | b[2], width = b[3] << 8 | b[4], count = b[5];
            if (width == 0 || height == 0 || (count != 1 && count != 3) || length < 8 + 3 * count) return;
            int h[3], v[3];
            for (int c = 0; c < count; c++) {
                h[c] = b[7 + 3 * c] >> 4;
                v[c] = b[7 + 3 * c] & 15;
                if (h[c] < 1 || v[c] < 1) return;
            }
            int layout = PixelLayout::Gray8;
            if (count == 3) {
                if (h[1] != h[2] || v[1] != v[2] || h[0] % h[1] || v[0] % v[1]) return;
                const int rx = h[0] / h[1], ry = v[0] / v[1];
                if (rx == 1 && ry == 1)
                    layout = limited ? PixelLayout::Planar444 : PixelLayout::FullRange444;
                else if (rx == 2 && ry == 1)
                    layout = limited ? PixelLayout::Planar422 : PixelLayout::FullRange422;
                else if (rx == 2 && ry == 2)
                    layout = limited ? PixelLayout::Planar420 : PixelLayout::FullRange420;
                else if (rx == 4 && ry == 1)
                    layout = PixelLayout::Planar411;
                else
                    return;
            }
            if (image_check_dimensions(nullptr, width, height) < 0) return;
            codec_session_set_dimensions(session, width, height);
            session->pixel_layout = layout;
            return;
        }
        i += 2 + length;
    }
}

int mjpeg_parse(ParserState *state, CodecSession *session, const uint8_t **frame, int *frame_size,
                const uint8_t *input, int input_size) {
    const int r = parser_split_at_frame_ends(state, session, frame, frame_size, input, input_size,
                                             mjpeg_find_frame_end, nullptr);
    if (*frame_size > 4 && session->width == 0 && session->pixel_layout == PixelLayout::None &&
        (*frame)[0] == 0xFF && (*frame)[1] == 0xD8)
        read_parameters(session, *frame, *frame_size);
    return r;
}

}  // namespace

Parser mjpeg_parser = {
    {CodecIdentifier::Mjpeg, 0, 0, 0, 0},
    static_cast<int32_t>(sizeof(MjpegParserState)),
    nullptr,
    mjpeg_parse,
    parser_close_assembler,
    nullptr,
    nullptr,
};
