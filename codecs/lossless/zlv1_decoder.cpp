// ZLV1 decoding: the key flag, the header of key pictures (its values kept
// only once read whole), then every plane's lines.
#include <cstring>

#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "codecs/image/still_image.h"
#include "codecs/lossless/zlv1.h"
#include "util/log.h"

namespace {

// Allocates no contexts: how many are needed is only known from a key header, so read_header
// allocates them.
int zlv1_codec_init_common(CodecSession *session) {
    auto *s = static_cast<Zlv1State *>(session->private_state);
    s->session = session;
    s->width = session->width;
    s->height = session->height;
    still_image_init(session, &s->picture);
    return image_check_dimensions(session, s->width, s->height);
}

// Runs of equal levels; the factor of the table is its number of levels
// counted on both sides of 0.
int read_quant_table(AdaptiveRangeCoder *c, int16_t *table, int scale) {
    // One adaptive context serves all runs of a table and starts fresh for each table, exactly as
    // in write_quant_table.
    SymbolContext ctx;
    symbol_context_reset(&ctx);
    int v = 0;
    for (int pos = 0; pos < 128; v++) {
        // Runs are sent as length minus one. The fine levels arrive as 0, 1, 1, 3, 11, 106, which
        // are runs of 1, 2, 2, 4, 12 and 107 adding up to 128. The check on run keeps the writes
        // inside the first half.
        const int run = range_coder_get_symbol(c, &ctx, 0) + 1;
        if (c->invalid || run > 128 - pos) return -1;
        for (int k = 0; k < run; k++) table[pos++] = int16_t(scale * v);
    }
    // The tables are indexed by a difference & 255, so entry 256 - i stands for -i. Entry 128 has
    // no positive partner and takes the negated level of 127.
    for (int i = 1; i < 128; i++) table[256 - i] = int16_t(-table[i]);
    table[128] = int16_t(-table[127]);
    // v has counted the levels from 0 up; with their negatives that makes 2 * v - 1, so six runs
    // return 11.
    return 2 * v - 1;
}

// Everything is read into locals and only kept once the header is whole.
int read_header(Zlv1State *s) {
    CodecSession *session = s->session;
    AdaptiveRangeCoder *c = &s->coder;
    SymbolContext ctx;
    symbol_context_reset(&ctx);
    // The order of reads must match write_header symbol for symbol, since they all adapt the same
    // context.
    const int version = range_coder_get_symbol(c, &ctx, 0);
    const int coder_kind = range_coder_get_symbol(c, &ctx, 0);
    const int colour_space = range_coder_get_symbol(c, &ctx, 0);
    // The value of this bit, and of the one after the shifts, is dropped, but both must be read to
    // keep the coder and ctx in step with the encoder.
    range_coder_get_bit(c, &ctx.state[0]);
    const int sx = range_coder_get_symbol(c, &ctx, 0), sy = range_coder_get_symbol(c, &ctx, 0);
    range_coder_get_bit(c, &ctx.state[0]);
    int layout = -1;
    if (colour_space == 0) {
        // Indexed by horizontal, then vertical shift; -1 marks pairs that have no layout here.
        // Shifts 1 and 1 give Planar420.
        static const int layouts[3][3] = {{PixelLayout::Planar444, -1, -1},
                                          {PixelLayout::Planar422, PixelLayout::Planar420, -1},
                                          {PixelLayout::Planar411, -1, PixelLayout::Planar410}};
        if (sx <= 2 && sy <= 2) layout = layouts[sx][sy];
    } else if (colour_space == 1 && sx == 0 && sy == 0) {
        layout = PixelLayout::Argb32;
    }
    if (c->invalid || layout < 0) {
        log_message(session, LogLevel::Error, "zlv1: colour space %d with chroma shifts %d, %d cannot be decoded\n",
                    colour_space, sx, sy);
        return -1;
    }
    int16_t tables[5][256];
    // Each table is scaled by the product of the factors before it, so the sum of five levels is a
    // mixed-radix number that differs for each combination. Factors 11, 11, 11, 1, 1 give 1331.
    int64_t product = 1;
    for (int k = 0; k < 5; k++) {
        const int factor = read_quant_table(c, tables[k], int(product));
        // The limit also keeps each scaled entry below 16384, well within int16_t.
        if (factor < 0 || product * factor > 32768) {
            log_message(session, LogLevel::Error, "zlv1: quantiser table %d is damaged\n", k);
            return -1;
        }
        product *= factor;
    }
    s->version = version;
    s->coder_kind = coder_kind ? 1 : 0;
    session->coder_kind = coder_kind;
    s->colour_space = colour_space;
    s->chroma_shift_x = sx;
    s->chroma_shift_y = sy;
    // Two context sets: one for luma or the first RGB component, one shared by the other two
    // components.
    s->plane_count = 2;
    session->pixel_layout = layout;
    std::memcpy(s->quant_tables, tables, sizeof tables);
    // Contexts of opposite sign are merged, which leaves half of them plus the zero one: 1331
    // gives 666.
    for (int p = 0; p < 2; p++) s->planes[p].context_count = int((product + 1) / 2);
    if (zlv1_allocate_contexts(s) < 0) {
        log_message(session, LogLevel::Error, "zlv1: no memory for %d contexts\n", int((product + 1) / 2));
        return -1;
    }
    return 0;
}

int zlv1_decoder_decode_packet(CodecSession *session, void *out, int *got, const uint8_t *data, int size) {
    auto *s = static_cast<Zlv1State *>(session->private_state);
    *got = 0;
    if (size <= 0) return -1;
    range_coder_start_reading(&s->coder, data, size);
    range_coder_make_state_tables(&s->coder, RANGE_CODER_STATE_FACTOR, RANGE_CODER_STATE_LIMIT);
    // The flag's state starts at 128 in each packet, so it can be read whatever happened to
    // earlier pictures.
    uint8_t key_state = 128;
    const int key = range_coder_get_bit(&s->coder, &key_state);
    if (key) {
        // A header that fails part way leaves nothing to predict from.
        s->header_valid = 0;
        if (read_header(s) < 0) return -1;
        // Has to follow read_header, which may just have allocated the arrays with undefined
        // contents.
        zlv1_reset_contexts(s);
        s->header_valid = 1;
    } else if (!s->header_valid) {
        return -1;
    }
    if (still_image_acquire(session, &s->picture, s->width, s->height, "zlv1") < 0) return -1;
    s->picture.is_key = key;
    if (session->debug_flags & DebugFlag::PictureInfo)
        log_message(session, LogLevel::Error, "zlv1: %s picture, coder %d\n", key ? "key" : "predicted",
                    s->coder_kind);
    s->failed = 0;
    int header_bytes = 0;
    if (!s->coder_kind) {
        // Golomb-Rice bits begin at the byte where the encoder's flush ended the range-coded part;
        // the decoder's position is taken as one byte beyond it.
        header_bytes = int(s->coder.position - s->coder.start - 1);
        if (header_bytes <= 0) log_message(session, LogLevel::Error, "zlv1: the range-coded part is empty\n");
        const int offset = header_bytes > size ? size : header_bytes;
        bitreader_init(&s->bit_reader, data + offset, size - offset);
    }
    Picture &p = s->picture;
    const int w = s->width, h = s->height;
    if (s->colour_space == 0) {
        // Negating around the shift rounds up: a width of 5 with shift 1 gives 3, so an odd last
        // column keeps its chroma.
        const int cw = -((-w) >> s->chroma_shift_x), ch = -((-h) >> s->chroma_shift_y);
        zlv1_code_plane(s, false, p.planes[0], w, h, p.line_sizes[0], 0);
        // The second chroma plane goes on with the statistics the first one left in set 1, so the
        // order of the planes is part of the format.
        zlv1_code_plane(s, false, p.planes[1], cw, ch, p.line_sizes[1], 1);
        zlv1_code_plane(s, false, p.planes[2], cw, ch, p.line_sizes[2], 1);
    } else {
        zlv1_code_rgb(s, false, p.planes[0], w, h, p.line_sizes[0] / 4 * 4);
    }
    s->frame_count++;
    if (s->failed || s->coder.invalid) {
        log_message(session, LogLevel::Error, "zlv1: the picture's codes are damaged\n");
        // The statistics stop part way through this picture, not where the
        // encoder left them: nothing can be predicted until a key picture.
        s->header_valid = 0;
        return -1;
    }
    still_image_output(&s->picture, static_cast<Picture *>(out), got);
    if (s->coder_kind) {
        const int used = int(s->coder.position - s->coder.start - 1);
        if (used <= 0) log_message(session, LogLevel::Error, "zlv1: the range-coded part is empty\n");
        return used > size ? size : used < 0 ? 0 : used;
    }
    // A byte that was begun counts as used: 13 bits take 2 bytes.
    const int64_t used = header_bytes + (int64_t(bitreader_position(&s->bit_reader)) + 7) / 8;
    return int(used > size ? size : used);
}

}  // namespace

Codec zlv1_decoder = {"zlv1", MediaType::Video, CodecIdentifier::Zlv1, int32_t(sizeof(Zlv1State)),
                      zlv1_codec_init_common, nullptr, zlv1_codec_close, zlv1_decoder_decode_packet, 0, nullptr,
                      nullptr, nullptr, nullptr};
