// ZLV1 encoding: a key flag and, on key pictures, the header with the level
// tables, then every plane's lines range coded or Golomb-Rice coded.
#include <cstring>

#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codecs/lossless/zlv1.h"
#include "util/log.h"

namespace {

// Weights each neighbour difference by the number of combinations of those before it: 11 fine
// levels give 1, 11, 121, and 5 coarse ones go on with 605 and 3025. The largest sum is 5 + 55 +
// 605 = 665 for the small set and 5 + 55 + 242 + 1210 + 6050 = 7562 for the large one, one less
// than the context counts.
void build_quant_tables(Zlv1State *s, bool large) {
    const int8_t *F = zlv1_fine_levels, *K = zlv1_coarse_levels;
    for (int i = 0; i < 256; i++) {
        s->quant_tables[0][i] = F[i];
        s->quant_tables[1][i] = int16_t(11 * F[i]);
        s->quant_tables[2][i] = int16_t(large ? 121 * K[i] : 121 * F[i]);
        // All-zero tables add nothing to the context, and entry 127 of this one tells the plane
        // coders whether the large set is in use.
        s->quant_tables[3][i] = int16_t(large ? 605 * K[i] : 0);
        s->quant_tables[4][i] = int16_t(large ? 3025 * K[i] : 0);
    }
}

// Entries 0..127 as the lengths of their runs of equal values.
void write_quant_table(AdaptiveRangeCoder *c, const int16_t *table) {
    // Only lengths are sent. The reader numbers the runs 0, 1, 2 and scales them itself, so a
    // table has to start at 0 and climb by one equal step per run.
    SymbolContext ctx;
    symbol_context_reset(&ctx);
    int last = 0;
    for (int i = 1; i < 128; i++)
        if (table[i] != table[i - 1]) {
            // Lengths go out minus one: the coarse levels have runs of 1, 4 and 123, written as 0,
            // 3 and 122.
            range_coder_put_symbol(c, &ctx, i - last - 1, 0);
            last = i;
        }
    // No change of value closes the last run, so it is written here; an all-zero table is this
    // single symbol, 127.
    range_coder_put_symbol(c, &ctx, 128 - last - 1, 0);
}

// Has to stay the mirror of read_header: same order, same single context, and the two bits sharing
// state[0] with the symbols.
void write_header(Zlv1State *s) {
    AdaptiveRangeCoder *c = &s->coder;
    SymbolContext ctx;
    symbol_context_reset(&ctx);
    range_coder_put_symbol(c, &ctx, s->version, 0);
    range_coder_put_symbol(c, &ctx, s->coder_kind, 0);
    range_coder_put_symbol(c, &ctx, s->colour_space, 0);
    range_coder_put_bit(c, &ctx.state[0], 1);
    range_coder_put_symbol(c, &ctx, s->chroma_shift_x, 0);
    range_coder_put_symbol(c, &ctx, s->chroma_shift_y, 0);
    range_coder_put_bit(c, &ctx.state[0], 0);
    for (auto &t : s->quant_tables) write_quant_table(c, t);
}

int zlv1_encoder_init(CodecSession *session) {
    auto *s = static_cast<Zlv1State *>(session->private_state);
    s->session = session;
    s->width = session->width;
    s->height = session->height;
    if (s->width <= 0 || s->height <= 0) return -1;
    s->version = 0;
    s->plane_count = 2;
    // The header carries this value and both directions branch on it, so any non-zero request
    // becomes 1.
    s->coder_kind = session->coder_kind ? 1 : 0;
    const bool large = session->context_set != 0;
    build_quant_tables(s, large);
    // Must equal what read_header derives from the tables, or the two sides would disagree on the
    // valid contexts.
    for (int p = 0; p < 2; p++) s->planes[p].context_count = large ? ZLV1_LARGE_CONTEXTS : ZLV1_SMALL_CONTEXTS;
    session->coded_picture = &s->picture;
    switch (session->pixel_layout) {
    case PixelLayout::Planar420:
    case PixelLayout::Planar422:
    case PixelLayout::Planar444:
    case PixelLayout::Planar410:
    case PixelLayout::Planar411: s->colour_space = 0; break;
    case PixelLayout::Argb32: s->colour_space = 1; break;
    default: log_message(session, LogLevel::Error, "zlv1: this pixel layout cannot be coded\n"); return -1;
    }
    pixel_layout_chroma_shift(session->pixel_layout, &s->chroma_shift_x, &s->chroma_shift_y);
    // read_header accepts colour space 1 only with both shifts 0.
    if (s->colour_space) s->chroma_shift_x = s->chroma_shift_y = 0;
    s->frame_count = 0;
    // A refused open is not closed by the codec layer: give back what it took.
    if (zlv1_allocate_contexts(s) < 0) {
        zlv1_codec_close(session);
        return -1;
    }
    return 0;
}

// Writes the key flag, the header on key pictures, then the lines of each plane. Contexts carry
// over between key pictures, so packets have to be decoded in the order they were encoded.
int zlv1_encoder_encode_picture(CodecSession *session, uint8_t *out, int out_size, const void *in) {
    auto *s = static_cast<Zlv1State *>(session->private_state);
    const auto *input = static_cast<const Picture *>(in);
    if (!input) return -1;
    range_coder_start_writing(&s->coder, out, out_size);
    range_coder_make_state_tables(&s->coder, RANGE_CODER_STATE_FACTOR, RANGE_CODER_STATE_LIMIT);
    s->picture = *input;
    s->picture.picture_type = PictureType::Intra;
    // An interval of 0 makes each picture a key picture and also keeps the modulo from dividing by
    // zero. With an interval of 3, pictures 0, 3 and 6 are key.
    const bool key = session->key_interval == 0 || s->frame_count % session->key_interval == 0;
    uint8_t key_state = 128;
    range_coder_put_bit(&s->coder, &key_state, key);
    s->picture.is_key = key;
    if (key) {
        write_header(s);
        // The decoder resets at the same point, after the header; both sides must enter the first
        // line with equal statistics.
        zlv1_reset_contexts(s);
    }
    s->failed = 0;
    int header_bytes = 0;
    if (!s->coder_kind) {
        // The range coder is closed before the first Golomb-Rice bit, so the bit writer starts on
        // a whole byte and gets only the room that is left.
        header_bytes = range_coder_flush(&s->coder);
        bitwriter_init(&s->bit_writer, out + header_bytes, int64_t(out_size) - header_bytes);
    }
    const int w = s->width, h = s->height;
    if (s->colour_space == 0) {
        // Rounded up as in the decoder; a differing plane size would shift all codes after it.
        const int cw = -((-w) >> s->chroma_shift_x), ch = -((-h) >> s->chroma_shift_y);
        zlv1_code_plane(s, true, input->planes[0], w, h, input->line_sizes[0], 0);
        zlv1_code_plane(s, true, input->planes[1], cw, ch, input->line_sizes[1], 1);
        zlv1_code_plane(s, true, input->planes[2], cw, ch, input->line_sizes[2], 1);
    } else {
        zlv1_code_rgb(s, true, input->planes[0], w, h, input->line_sizes[0] / 4 * 4);
    }
    s->frame_count++;
    int size;
    if (s->coder_kind) {
        // With range coding, flag, header and samples form one stream, so this is the only flush
        // and its result is the packet size.
        size = range_coder_flush(&s->coder);
    } else {
        bitwriter_flush(&s->bit_writer);
        size = header_bytes + int(bitwriter_byte_count(&s->bit_writer));
    }
    // A line left out would make the packet undecodable: refuse it instead.
    if (s->failed || s->coder.overflowed || (!s->coder_kind && bitwriter_overflowed(&s->bit_writer))) {
        log_message(session, LogLevel::Error, "zlv1: the output buffer of %d bytes is too small for the picture\n",
                    out_size);
        return -1;
    }
    return size;
}

// The layouts that the switch in zlv1_encoder_init accepts, ended by -1.
constexpr int32_t layouts[] = {PixelLayout::Planar420, PixelLayout::Planar422, PixelLayout::Planar444,
                               PixelLayout::Planar410, PixelLayout::Planar411, PixelLayout::Argb32, -1};

}  // namespace

Codec zlv1_encoder = {"zlv1",  MediaType::Video, CodecIdentifier::Zlv1, int32_t(sizeof(Zlv1State)),
                      zlv1_encoder_init, zlv1_encoder_encode_picture, zlv1_codec_close, nullptr, 0, nullptr, nullptr,
                      nullptr, layouts};
