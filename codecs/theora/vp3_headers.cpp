// Theora's three header packets and the VP3 tables that stand in for a
// setup header.
#include <cstring>

#include "codec/bit_reader.h"
#include "codec/picture_pool.h"
#include "codecs/theora/vp3_state.h"
#include "codecs/theora/vp3_tables.h"
#include "util/log.h"

namespace {

// Turns the extra data of a Theora stream into the picture geometry and set-up tables of
// Vp3DecoderState. vp3_read_headers cuts the data into three packets and hands the identification
// and setup ones to their readers; identification has to come first, since its version decides
// whether a setup packet is read. Quantiser ranges and token codes come from that packet, which
// sets tables_from_header, or from vp3_load_default_tables. Both fill the same fields, and
// vp3_build_token_tables must run after them to make lookup tables from the codes.
constexpr int HEADER_COUNT = 3;

// The header packets behind 16-bit big-endian sizes, or Xiph-laced behind a
// count byte; false when the bytes hold neither form completely.
bool split_headers(const uint8_t *p, int size, const uint8_t *packet[HEADER_COUNT], int length[HEADER_COUNT]) {
    // The size-prefixed form is tried first. An empty packet, a size past the end or a first
    // packet that does not begin with 0x80 rules it out, and the data is then read again from its
    // start as laced.
    int at = 0;
    bool sized = true;
    for (int i = 0; i < HEADER_COUNT && sized; i++) {
        if (size - at < 2) { sized = false; break; }
        const int n = (p[at] << 8) | p[at + 1];
        at += 2;
        if (n > size - at || n == 0) { sized = false; break; }
        packet[i] = p + at;
        length[i] = n;
        at += n;
    }
    if (sized && packet[0][0] == 0x80) return true;
    if (size < 1 || p[0] != HEADER_COUNT - 1) return false;
    at = 1;
    int total = 0;
    for (int i = 0; i < HEADER_COUNT - 1; i++) {
        // A laced size is a sum of bytes that goes on while the byte is 255: 255, 255, 10 gives
        // 520, and an exact 255 needs a closing 0.
        int n = 0;
        for (;;) {
            if (at >= size) return false;
            const int b = p[at++];
            n += b;
            if (b < 255) break;
        }
        length[i] = n;
        total += n;
        if (total > size) return false;
    }
    if (total > size - at) return false;
    length[HEADER_COUNT - 1] = size - at - total;
    for (int i = 0; i < HEADER_COUNT; i++) {
        packet[i] = p + at;
        at += length[i];
    }
    return length[0] > 0 && packet[0][0] == 0x80;
}

// Bits needed to write v: 0 gives 0, 1 gives 1, 62 gives 6. Callers pass the highest value a field
// must hold; a result of 0 means the field takes no bits in the stream.
int bit_count_of(uint32_t v) {
    int n = 0;
    for (; v; v >>= 1) n++;
    return n;
}

int read_identification(Vp3DecoderState *s, BitReader *br) {
    CodecSession *cs = s->session;
    // Separate declarators are evaluated left to right, so the bytes are taken in stream order.
    // Packed into one number, versions compare directly: 3.2.0 becomes 0x030200.
    const uint32_t major = bitreader_read(br, 8), minor = bitreader_read(br, 8), revision = bitreader_read(br, 8);
    s->bitstream_version = (major << 16) | (minor << 8) | revision;
    if (major != 3) {
        log_message(cs, LogLevel::Error, "theora: bitstream version %u.%u.%u is not supported\n", major, minor,
                    revision);
        return -1;
    }
    if (s->bitstream_version < 0x030200) s->top_down = 1;
    const int frame_width = int(bitreader_read(br, 16)) * 16;
    const int frame_height = int(bitreader_read(br, 16)) * 16;
    int picture_width = int(bitreader_read(br, 24));
    int picture_height = int(bitreader_read(br, 24));
    int picture_x = 0, picture_y = 0;
    if (s->bitstream_version >= 0x030200) {
        picture_x = int(bitreader_read(br, 8));
        picture_y = int(bitreader_read(br, 8));
    }
    bitreader_skip(br, 32 + 32 + 24 + 24);
    if (s->bitstream_version < 0x030200) bitreader_skip(br, 5);
    bitreader_skip(br, 8 + 24 + 6);
    int pixel_format = 0;
    if (s->bitstream_version >= 0x030200) {
        bitreader_skip(br, 5);
        pixel_format = int(bitreader_read(br, 2));
        bitreader_skip(br, 3);
    }
    if (bitreader_overread(br)) {
        log_message(cs, LogLevel::Error, "theora: the identification header is cut short\n");
        return -1;
    }
    // 0 is 4:2:0, 2 is 4:2:2, 3 is 4:4:4; 1 is reserved.
    if (pixel_format == 1) {
        log_message(cs, LogLevel::Error, "theora: pixel format %d is reserved\n", pixel_format);
        return -1;
    }
    // Format 0 gives shifts (1, 1), 2 gives (1, 0) and 3 gives (0, 0). Streams older than 3.2.0
    // carry no format field and keep 0.
    s->chroma_shift_x = pixel_format == 3 ? 0 : 1;
    s->chroma_shift_y = pixel_format == 0 ? 1 : 0;
    if (frame_width == 0 || frame_height == 0 || image_check_dimensions(cs, frame_width, frame_height) < 0) {
        log_message(cs, LogLevel::Error, "theora: frame size %dx%d\n", frame_width, frame_height);
        return -1;
    }
    // The picture must lie inside the frame; otherwise the whole frame is shown.
    if (picture_width == 0 || picture_height == 0 || picture_x + picture_width > frame_width ||
        picture_y + picture_height > frame_height) {
        log_message(cs, LogLevel::Info, "theora: picture %dx%d at %d,%d lies outside the %dx%d frame\n",
                    picture_width, picture_height, picture_x, picture_y, frame_width, frame_height);
        picture_width = frame_width;
        picture_height = frame_height;
        picture_x = picture_y = 0;
    }
    s->width = frame_width;
    s->height = frame_height;
    s->picture_x = picture_x;
    s->picture_y = picture_y;
    s->picture_width = picture_width;
    s->picture_height = picture_height;
    return 0;
}

// Walks the code tree depth first: a 1 bit is a leaf followed by its 5-bit token, a 0 bit a node
// whose 0 branch comes first. The path is the token's code, so the bits 0, 1 00011, 1 00101 give
// token 3 the code 0 and token 5 the code 1, each one bit long. The caller must have reset the
// table, as a nonzero length marks a token already used.
int read_token_tree(Vp3DecoderState *s, BitReader *br, int table, uint32_t code, int length) {
    if (bitreader_overread(br)) return -1;
    if (bitreader_read1(br)) {
        const int token = int(bitreader_read(br, 5));
        if (s->token_code_count[table] >= 32 || s->token_lengths[table][token] != 0 ||
            (length == 0 && s->token_single[table] >= 0)) {
            log_message(s->session, LogLevel::Error, "theora: token table %d codes a token twice\n", table);
            return -1;
        }
        // A leaf at the root has an empty code, so the token goes to token_single and its length
        // stays 0.
        if (length == 0) {
            s->token_single[table] = token;
        } else {
            s->token_codes[table][token] = code;
            s->token_lengths[table][token] = uint8_t(length);
        }
        s->token_code_count[table]++;
        return 0;
    }
    // The code has to fit the 32 bits of token_codes; the limit also bounds the recursion.
    if (length >= 32) {
        log_message(s->session, LogLevel::Error, "theora: token table %d is deeper than 32 bits\n", table);
        return -1;
    }
    if (read_token_tree(s, br, table, code << 1, length + 1) < 0) return -1;
    return read_token_tree(s, br, table, (code << 1) | 1, length + 1);
}

int read_setup(Vp3DecoderState *s, BitReader *br) {
    CodecSession *cs = s->session;
    const int limit_bits = int(bitreader_read(br, 3));
    for (int i = 0; i < 64; i++) s->filter_limits[i] = limit_bits ? uint8_t(bitreader_read(br, limit_bits)) : 0;
    int n = int(bitreader_read(br, 4)) + 1;
    for (int i = 0; i < 64; i++) s->ac_scale[i] = uint16_t(bitreader_read(br, n));
    n = int(bitreader_read(br, 4)) + 1;
    for (int i = 0; i < 64; i++) s->dc_scale[i] = uint16_t(bitreader_read(br, n));
    s->matrix_count = int(bitreader_read(br, 9)) + 1;
    s->base_matrices.assign(size_t(s->matrix_count) * 64, 0);
    for (int m = 0; m < s->matrix_count; m++)
        for (int i = 0; i < 64; i++) s->base_matrices[size_t(m) * 64 + i] = uint8_t(bitreader_read(br, 8));
    // Indexes are as wide as the highest one needs. Three matrices take 2 bits, which can also
    // spell 3, hence the range check below; a single matrix takes none.
    const int base_bits = bit_count_of(uint32_t(s->matrix_count - 1));
    for (int inter = 0; inter < 2; inter++) {
        for (int plane = 0; plane < 3; plane++) {
            const bool fresh = (inter == 0 && plane == 0) || bitreader_read1(br);
            if (!fresh) {
                int from_inter = inter, from_plane = plane;
                if (inter > 0 && bitreader_read1(br)) {
                    from_inter = 0;
                } else {
                    // Copies the set before this one in coding order. Inter plane 0 gives (0 - 1 +
                    // 3) / 3 = 0 and (0 + 2) % 3 = 2, the last intra plane; inter plane 1 gives
                    // inter plane 0.
                    from_inter = (plane - 1 + 3 * inter) / 3;
                    from_plane = (plane + 2) % 3;
                }
                s->range_count[inter][plane] = s->range_count[from_inter][from_plane];
                std::memcpy(s->range_sizes[inter][plane], s->range_sizes[from_inter][from_plane], 64);
                std::memcpy(s->range_bases[inter][plane], s->range_bases[from_inter][from_plane],
                            sizeof s->range_bases[0][0]);
                continue;
            }
            // Matrices and sizes alternate, beginning and ending with a matrix, so r ranges have r
            // + 1 bases. Each size is at least 1, so r cannot outgrow qi and both arrays are large
            // enough. A first size coded as 62 covers all 63 steps at once.
            int qi = 0, r = 0;
            for (;;) {
                const int base = base_bits ? int(bitreader_read(br, base_bits)) : 0;
                if (base >= s->matrix_count) {
                    log_message(cs, LogLevel::Error, "theora: quantiser range names matrix %d of %d\n", base,
                                s->matrix_count);
                    return -1;
                }
                s->range_bases[inter][plane][r] = uint16_t(base);
                if (qi >= 63) break;
                const int size_bits = bit_count_of(uint32_t(62 - qi));  // 0 once a single step is left
                const int size = (size_bits ? int(bitreader_read(br, size_bits)) : 0) + 1;
                if (r >= 63) break;
                s->range_sizes[inter][plane][r] = uint8_t(size);
                qi += size;
                r++;
            }
            // The size field can express more than what is left: 63 at qi = 0 means 64 steps,
            // which overshoots and is refused here.
            if (qi != 63) {
                log_message(cs, LogLevel::Error, "theora: quantiser ranges cover %d steps, not 63\n", qi);
                return -1;
            }
            s->range_count[inter][plane] = uint8_t(r);
        }
    }
    for (int t = 0; t < 80; t++) {
        s->token_code_count[t] = 0;
        s->token_single[t] = -1;
        std::memset(s->token_lengths[t], 0, sizeof s->token_lengths[t]);
        if (read_token_tree(s, br, t, 0, 0) < 0) return -1;
    }
    if (bitreader_overread(br)) {
        log_message(cs, LogLevel::Error, "theora: the setup header is cut short\n");
        return -1;
    }
    s->tables_from_header = 1;
    return 0;
}

}  // namespace

// Fills the fields read_setup fills, so it can replace a set-up that was read only in part. The
// single range lists its matrix at both ends, as a count of 1 goes with two bases.
void vp3_load_default_tables(Vp3DecoderState *s) {
    std::memcpy(s->filter_limits, vp3_loop_filter_limits, 64);
    std::memcpy(s->ac_scale, vp3_ac_scale, sizeof s->ac_scale);
    std::memcpy(s->dc_scale, vp3_dc_scale, sizeof s->dc_scale);
    s->matrix_count = 3;
    s->base_matrices.assign(&vp3_base_matrices[0][0], &vp3_base_matrices[0][0] + 3 * 64);
    for (int inter = 0; inter < 2; inter++)
        for (int plane = 0; plane < 3; plane++) {
            s->range_count[inter][plane] = 1;
            s->range_sizes[inter][plane][0] = 63;
            s->range_bases[inter][plane][0] = s->range_bases[inter][plane][1] = vp3_quant_range_bases[inter][plane];
        }
    for (int t = 0; t < 80; t++) {
        s->token_code_count[t] = 32;
        s->token_single[t] = -1;
        for (int k = 0; k < 32; k++) {
            s->token_codes[t][k] = vp3_huffman_codes[t][k].code;
            s->token_lengths[t][k] = vp3_huffman_codes[t][k].length;
        }
    }
}

// Frees each table before building it, so it can run again after new codes are loaded. A one-leaf
// table has no codes and keeps only single_token. On failure the tables after the faulty one still
// hold their earlier content. The fast entries are not filled here.
int vp3_build_token_tables(Vp3DecoderState *s) {
    for (int t = 0; t < 80; t++) {
        vlc_table_free(&s->token_tables[t].vlc);
        s->token_tables[t].single_token = s->token_single[t];
        if (s->token_single[t] >= 0) continue;
        if (vlc_table_build(&s->token_tables[t].vlc, 8, 32, s->token_lengths[t], 1, 1, s->token_codes[t], 4, 4,
                            nullptr, 0, 0, 0) < 0) {
            log_message(s->session, LogLevel::Error, "theora: token table %d is not a prefix code\n", t);
            return -1;
        }
    }
    return 0;
}

// The packet pointers refer into extra, which must stay valid until the return. Identification
// trouble or a wrong signature fails the call; a bad setup packet does not.
int vp3_read_headers(Vp3DecoderState *s, const uint8_t *extra, int extra_size) {
    CodecSession *cs = s->session;
    const uint8_t *packet[HEADER_COUNT] = {};
    int length[HEADER_COUNT] = {};
    if (!extra || extra_size <= 0 || !split_headers(extra, extra_size, packet, length)) {
        log_message(cs, LogLevel::Error, "theora: the extra data holds no Theora headers\n");
        return -1;
    }
    bool have_identification = false;
    for (int i = 0; i < HEADER_COUNT; i++) {
        BitReader br;
        bitreader_init(&br, packet[i], length[i]);
        const int type = int(bitreader_read(&br, 8));
        if (length[i] < 7 || std::memcmp(packet[i] + 1, "theora", 6) != 0) {
            log_message(cs, LogLevel::Error, "theora: header %d is not a Theora header\n", i);
            return -1;
        }
        bitreader_skip(&br, 48);
        if (type == 0x80) {
            if (read_identification(s, &br) < 0) return -1;
            have_identification = true;
        } else if (type == 0x82) {
            if (!have_identification) break;
            if (s->bitstream_version < 0x030200) break;  // older streams use the VP3 tables
            // A setup packet that fails may have overwritten part of the tables. The flag drops to
            // 0 while the call still succeeds, which tells the caller that the stream's own tables
            // cannot be used.
            if (read_setup(s, &br) < 0) s->tables_from_header = 0;
        } else if (type != 0x81) {
            log_message(cs, LogLevel::Error, "theora: unknown header type 0x%02x\n", type);
        }
    }
    if (!have_identification) {
        log_message(cs, LogLevel::Error, "theora: no identification header\n");
        return -1;
    }
    return 0;
}
