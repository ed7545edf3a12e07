// Each coded plane carries 256 symbol counts, from which the decoder builds
// the encoder's Huffman tree, then the codes in 32-bit little-endian words
// read from their top bit.
#include <algorithm>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/held_picture.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codecs/screen/fraps.h"
#include "util/byte_order.h"
#include "util/log.h"

namespace {

// Decodes four frame versions into one held picture, which a repeat frame outputs again unchanged.
// Versions 0 and 1 are plain copies with rows or samples rearranged. Versions 2 and 4 go plane by
// plane through decode_plane, which rebuilds a Huffman tree in the shared node array, reads the
// codes and adds each sample to the one above. The version also decides the pixel layout, and a
// change of layout drops the held picture.
constexpr int COUNT_TABLE_BYTES = 1024;
constexpr int MIN_CODED_FRAME = 3096;
// 256 leaves and 255 inner nodes take entries 0 to 510. The last one made holds the total count,
// so it stays at the end and is the root.
constexpr int ROOT = 510;

// Siblings sit next to each other, so one index is enough: the 1 branch is child + 1.
struct FrapsNode {
    int16_t symbol;  // -1 for an inner node
    int16_t child;   // first child; -2 for a leaf
    int32_t count;
};

struct FrapsState {
    Picture picture;
    // Rebuilt from scratch for every plane, and kept here only as working space.
    FrapsNode nodes[512];
};

int fraps_init(CodecSession *session) {
    auto *s = static_cast<FrapsState *>(session->private_state);
    held_picture_init(session, &s->picture);
    // Left open until a frame arrives, because only its version tells the layout.
    session->pixel_layout = PixelLayout::None;
    return 0;
}

int fraps_close(CodecSession *session) {
    held_picture_release(session, &static_cast<FrapsState *>(session->private_state)->picture);
    return 0;
}

// Ascending count, then symbol; counts are compared, not subtracted, since
// their differences reach 2^31.
bool node_before(const FrapsNode &a, const FrapsNode &b) {
    return a.count != b.count ? a.count < b.count : a.symbol < b.symbol;
}

// Reader of the plane's code bits, which refuses reads past them.
struct CodeBits {
    const uint8_t *data;
    int64_t bit_count;
    int64_t position = 0;
    // Returns the next bit, or -1 once the codes are used up, without moving on.
    int read() {
        if (position >= bit_count) return -1;
        const int64_t word = position >> 5;
        const uint32_t v = load_le32(data + word * 4);
        // Bytes 00 00 00 80 load as 0x80000000, so the first bit read is the top bit of the fourth
        // byte, a 1.
        const int bit = int(v >> (31 - (position & 31))) & 1;
        position++;
        return bit;
    }
};

// A node with count zero ends the walk too, even an inner one: everything below it has no
// occurrences.
bool is_leaf(const FrapsNode &n) { return n.symbol != -1 || n.count == 0; }

int decode_plane(CodecSession *session, FrapsState *s, uint8_t *dst, int stride, int w, int h, const uint8_t *plane,
                 int64_t plane_size, bool chroma, int index) {
    if (plane_size < COUNT_TABLE_BYTES) {
        log_message(session, LogLevel::Error, "fraps: plane %d holds %lld bytes, fewer than its count table\n",
                    index, (long long)plane_size);
        return -1;
    }
    FrapsNode *nodes = s->nodes;
    int64_t sum = 0;
    int used = 0, only = 0;
    for (int i = 0; i < 256; i++) {
        const int32_t count = int32_t(load_le32(plane + 4 * i));
        // Counts of 2^31 and more turn negative here. The tree building needs non-negative counts,
        // or a parent could sort before its children.
        if (count < 0) {
            log_message(session, LogLevel::Error, "fraps: plane %d has a negative count for %d\n", index, i);
            return -1;
        }
        nodes[i] = {int16_t(i), -2, count};
        sum += count;
        if (count) used++, only = i;
    }
    // Inner nodes add counts in 32 bits and the root reaches the full sum, so this limit keeps
    // every addition from overflowing.
    if (sum >= (int64_t(1) << 31)) {
        log_message(session, LogLevel::Error, "fraps: the counts of plane %d add up to %lld\n", index,
                    (long long)sum);
        return -1;
    }
    // Ties have to fall as they did in the encoder, or the same counts would give different codes;
    // hence the symbol as second key.
    std::sort(nodes, nodes + 256, node_before);
    // The array doubles as the queue: entries before i are finished, and the two smallest
    // remaining nodes are always at i and i + 1.
    for (int i = 0; i < 510; i += 2) {
        int j = 256 + i / 2;
        nodes[j] = {-1, int16_t(i), nodes[i].count + nodes[i + 1].count};
        // Moves the new node down to its sorted place, behind nodes of equal count. It never
        // passes i + 1, as its count is at least that of both children, so child indices stay
        // valid. With symbols counted 3 and 5 and the rest 0, the zeros join the 3 first, so the 5
        // gets code 1 and the 3 gets code 01.
        while (j > 0 && nodes[j].count < nodes[j - 1].count) {
            std::swap(nodes[j], nodes[j - 1]);
            j--;
        }
    }
    // A plane of one symbol needs no bits: real files code it either with
    // no bits or with one bit a sample, and both give that symbol. With no
    // count at all the root is the symbol.
    const bool no_bits = used <= 1 || is_leaf(nodes[ROOT]);
    // With no counts at all the root's symbol is -1, which becomes 255 here.
    const int single = used == 1 ? only : uint8_t(nodes[ROOT].symbol);
    // Only whole 32-bit words count; one to three bytes at the end are left out, so read never
    // loads a partial word.
    CodeBits bits{plane + COUNT_TABLE_BYTES, (plane_size - COUNT_TABLE_BYTES) / 4 * 32};
    for (int y = 0; y < h; y++) {
        uint8_t *row = dst + ptrdiff_t(y) * stride;
        for (int x = 0; x < w; x++) {
            int value = single;
            if (!no_bits) {
                int n = ROOT;
                while (!is_leaf(nodes[n])) {
                    const int bit = bits.read();
                    if (bit < 0) {
                        log_message(session, LogLevel::Error, "fraps: the codes of plane %d end at row %d\n", index,
                                    y);
                        return -1;
                    }
                    n = nodes[n].child + bit;
                }
                value = uint8_t(nodes[n].symbol);
            }
            // The first row has no row above: luminance is stored as it is, and chroma is shifted
            // by 128 so that 5 becomes 133. Later rows add the sample above, modulo 256.
            row[x] = uint8_t(y == 0 ? value - (chroma ? 128 : 0) : value + row[x - stride]);
        }
    }
    return 0;
}

// Takes the layout of this frame's version; a picture held in another
// layout cannot carry over.
void set_layout(CodecSession *session, FrapsState *s, int32_t layout) {
    // A frame with the same layout keeps the held picture, which a repeat frame needs.
    if (session->pixel_layout == layout) return;
    held_picture_release(session, &s->picture);
    session->pixel_layout = layout;
}

int fraps_decode(CodecSession *session, void *out, int *got, const uint8_t *packet, int size) {
    auto *s = static_cast<FrapsState *>(session->private_state);
    if (size < 4) {
        log_message(session, LogLevel::Error, "fraps: a %d-byte frame has no header\n", size);
        return -1;
    }
    const uint32_t header = load_le32(packet);
    const int version = header & 0xFF;
    // Bit 30 of the first word announces a second header word; the picture data begins after it.
    const int header_size = header & (1u << 30) ? 8 : 4;
    if (version != 0 && version != 1 && version != 2 && version != 4) {
        log_message(session, LogLevel::Error, "fraps: version %d is not decoded\n", version);
        return -1;
    }
    if (size < header_size) {
        log_message(session, LogLevel::Error, "fraps: a %d-byte frame has no %d-byte header\n", size, header_size);
        return -1;
    }
    const int w = session->width, h = session->height;
    const uint8_t *data = packet + header_size;
    const int data_size = size - header_size;
    const int64_t expected = version == 0 ? int64_t(w) * h * 3 / 2 : int64_t(w) * h * 3;
    if (version <= 1) {
        // A frame without data is accepted: nothing is copied below and the held picture goes out
        // as it is. These checks come before the picture is touched, so a raw frame of the wrong
        // size leaves it alone.
        if (data_size != 0 && data_size != expected) {
            log_message(session, LogLevel::Error, "fraps: %d data bytes, %lld expected\n", data_size,
                        (long long)expected);
            return -1;
        }
        // The data comes in units of 8x2 pixels, and the copy loop has no case for a partial one.
        if (version == 0 && (w % 8 || h % 2)) {
            log_message(session, LogLevel::Error, "fraps: version 0 needs a width of eights and an even height, not %dx%d\n",
                        w, h);
            return -1;
        }
    }
    set_layout(session, s, version == 1 ? PixelLayout::Bgr24 : PixelLayout::Planar420);
    if (held_picture_reacquire(session, &s->picture, 0xD, "fraps") < 0) return -1;
    Picture &p = s->picture;
    // Raw versions flag a repeat in bit 31, while the coded ones show it by a frame of exactly 8
    // bytes.
    const bool repeat = version <= 1 ? (header >> 31) != 0 : size == 8;
    p.picture_type = repeat ? PictureType::Predicted : PictureType::Intra;
    p.is_key = !repeat;
    if (version == 0 && !repeat && data_size) {
        const uint8_t *src = data;
        // Each 24-byte unit holds 8 luminance samples of the upper line, 8 of the lower, then 4
        // for each chroma plane: 8 * 2 * 3 / 2 = 24.
        for (int y = 0; y < h / 2; y++)
            for (int x = 0; x < w; x += 8) {
                std::memcpy(p.planes[0] + ptrdiff_t(2 * y) * p.line_sizes[0] + x, src, 8);
                std::memcpy(p.planes[0] + ptrdiff_t(2 * y + 1) * p.line_sizes[0] + x, src + 8, 8);
                std::memcpy(p.planes[1] + ptrdiff_t(y) * p.line_sizes[1] + x / 2, src + 16, 4);
                std::memcpy(p.planes[2] + ptrdiff_t(y) * p.line_sizes[2] + x / 2, src + 20, 4);
                src += 24;
            }
    } else if (version == 1 && !repeat && data_size) {
        // The first row of the data is the bottom line of the picture.
        for (int y = 0; y < h; y++)
            std::memcpy(p.planes[0] + ptrdiff_t(h - 1 - y) * p.line_sizes[0], data + size_t(y) * w * 3,
                        size_t(w) * 3);
    } else if (version >= 2 && !repeat) {
        // Also guarantees the 16 bytes of tag and plane offsets that are read next.
        if (size < MIN_CODED_FRAME) {
            log_message(session, LogLevel::Error, "fraps: a coded frame of %d bytes is too short\n", size);
            return -1;
        }
        if (std::memcmp(data, "FPSx", 4) != 0) {
            log_message(session, LogLevel::Error, "fraps: no FPSx tag before the planes\n");
            return -1;
        }
        int64_t offsets[4];
        for (int i = 0; i < 3; i++) {
            offsets[i] = load_le32(data + 4 + 4 * i);
            // Offsets count from the tag. The first must be at least 16, past the tag and the
            // three offsets; each later one must leave the plane before it a full count table and
            // at least one byte more.
            const int64_t previous = i ? offsets[i - 1] + COUNT_TABLE_BYTES : 16 - 1;
            if (offsets[i] >= data_size || offsets[i] <= previous) {
                log_message(session, LogLevel::Error, "fraps: plane %d starts at %lld of %d data bytes\n", i,
                            (long long)offsets[i], data_size);
                return -1;
            }
        }
        // The last plane runs to the end of the data; decode_plane itself checks that its count
        // table fits.
        offsets[3] = data_size;
        for (int i = 0; i < 3; i++) {
            const int pw = i ? w / 2 : w, ph = i ? h / 2 : h;
            if (decode_plane(session, s, p.planes[i], p.line_sizes[i], pw, ph, data + offsets[i],
                             offsets[i + 1] - offsets[i], i > 0, i) < 0) {
                log_message(session, LogLevel::Error, "fraps: plane %d cannot be decoded\n", i);
                return -1;
            }
        }
    }
    // Repeat frames arrive here with the held picture's samples untouched.
    held_picture_output(&s->picture, static_cast<Picture *>(out), got);
    return size;
}

}  // namespace

Codec fraps_decoder = {"fraps", MediaType::Video, CodecIdentifier::Fraps, int32_t(sizeof(FrapsState)), fraps_init,
                       nullptr, fraps_close, fraps_decode, 0, nullptr, nullptr, nullptr, nullptr};
