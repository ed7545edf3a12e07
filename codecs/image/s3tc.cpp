// Colour endpoints are RGB 5:6:5 words widened by repeating their top bits;
// the two inner colours lie at thirds between them (truncated), or, in DXT1
// blocks whose first endpoint is not the larger word, at the midpoint with
// the fourth colour transparent black.
#include "codecs/image/s3tc.h"

#include <cstddef>
#include <cstring>

#include "util/byte_order.h"

namespace {

// Fills the low bits with the top ones so that the scale ends stay exact: 31 gives 248 | 7 = 255,
// 0 stays 0, and 16 gives 128 | 4 = 132.
void widen(uint32_t c, int rgb[3]) {
    const int r = int(c >> 11) & 31, g = int(c >> 5) & 63, b = int(c) & 31;
    rgb[0] = r << 3 | r >> 2;
    rgb[1] = g << 2 | g >> 4;
    rgb[2] = b << 3 | b >> 2;
}

uint32_t word(int alpha, const int rgb[3]) {
    return uint32_t(alpha) << 24 | uint32_t(rgb[0]) << 16 | uint32_t(rgb[1]) << 8 | uint32_t(rgb[2]);
}

// The four colours of a colour block; alpha 255 except DXT1's transparent one.
void block_colours(const uint8_t *block, bool dxt1, uint32_t colours[4]) {
    const uint32_t c0 = load_le16(block), c1 = load_le16(block + 2);
    int a[3], b[3], m[3], n[3];
    widen(c0, a);
    widen(c1, b);
    colours[0] = word(255, a);
    colours[1] = word(255, b);
    // The raw 16-bit words are compared, not the widened colours. With red 0xF800 and blue 0x001F
    // the inner colours are (170, 0, 85) and (85, 0, 170).
    if (c0 > c1 || !dxt1) {
        for (int k = 0; k < 3; k++) {
            m[k] = (2 * a[k] + b[k]) / 3;
            n[k] = (a[k] + 2 * b[k]) / 3;
        }
        colours[2] = word(255, m);
        colours[3] = word(255, n);
    } else {
        // Equal words land here too, so a DXT1 block with two equal endpoints still has a
        // transparent index 3.
        for (int k = 0; k < 3; k++) m[k] = (a[k] + b[k]) / 2;
        colours[2] = word(255, m);
        colours[3] = 0;
    }
}

template <bool Dxt3>
void unpack(const uint8_t *src, uint32_t *dst, int width, int height, int pitch) {
    const int block_bytes = Dxt3 ? 16 : 8;
    for (int by = 0; by < height; by += 4) {
        // src moves a whole block even when the picture cuts the block off, as partial blocks are
        // stored whole.
        for (int bx = 0; bx < width; bx += 4, src += block_bytes) {
            // A DXT3 block holds 8 bytes of alpha before its colour part.
            const uint8_t *colour = src + (Dxt3 ? 8 : 0);
            uint32_t colours[4];
            block_colours(colour, !Dxt3, colours);
            const uint32_t indices = load_le32(colour + 4);
            // Clips the block to the picture: a width of 6 gives 4 columns, then 2.
            const int rows = height - by < 4 ? height - by : 4;
            const int columns = width - bx < 4 ? width - bx : 4;
            for (int y = 0; y < rows; y++) {
                auto *row = reinterpret_cast<uint32_t *>(reinterpret_cast<uint8_t *>(dst) +
                                                         ptrdiff_t(by + y) * pitch) + bx;
                for (int x = 0; x < columns; x++) {
                    const int i = 4 * y + x;
                    // Two bits per pixel, the first pixel lowest: x = 1, y = 2 is i = 9, bits 18
                    // and 19.
                    uint32_t v = colours[(indices >> (2 * i)) & 3];
                    if (Dxt3) {
                        // Four alpha bits per pixel, even pixels in the low half: i = 9 takes the
                        // high half of byte 4. Times 17 spreads 0..15 over 0..255.
                        const uint32_t a = (src[i >> 1] >> (4 * (i & 1))) & 15;
                        v = (v & 0xFFFFFFu) | (a * 17) << 24;
                    }
                    row[x] = v;
                }
            }
        }
    }
}

}  // namespace

int64_t s3tc_texture_size(int width, int height, int block_bytes) {
    if (width <= 0 || height <= 0) return 0;
    // Rounds up to whole blocks: 5x5 in DXT1 is 2 * 2 * 8 = 32 bytes. The first factor is widened
    // so that the product is formed in 64 bits.
    return int64_t((width + 3) / 4) * ((height + 3) / 4) * block_bytes;
}

void s3tc_unpack_dxt1(const uint8_t *src, uint32_t *dst, int width, int height, int pitch) {
    unpack<false>(src, dst, width, height, pitch);
}

void s3tc_unpack_dxt3(const uint8_t *src, uint32_t *dst, int width, int height, int pitch) {
    unpack<true>(src, dst, width, height, pitch);
}
