// The packet holds a texture's native structure: platform at 0, the format
// at 76, size, depth and mipmap count from 80, the palette of 8-bit textures
// from 88, then each mipmap level behind its 4-byte size.
#include "codecs/image/txd_decoder.h"

#include <cstring>

#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codecs/image/s3tc.h"
#include "codecs/image/still_image.h"
#include "util/byte_order.h"
#include "util/log.h"

namespace {

// Decodes the top mipmap level of one texture into a palette or ARGB picture and steps over the
// smaller levels. txd_decode works in two stages: depth and format first settle the kind, the data
// position and the byte count, and only when that level is known to fit is a picture acquired and
// filled according to kind. The picture stays in the session's private state from txd_init to
// txd_close. A decode returns the bytes used, or -1 after a refusal.
constexpr int HEADER_SIZE = 88;
constexpr int PALETTE_AT = 88;
// 88 + 256 * 4 palette bytes + the 4-byte size of the first level = 1116. DATA_AT is the same sum
// without a palette, 88 + 4.
constexpr int PALETTED_DATA_AT = 1116;
constexpr int DATA_AT = 92;
constexpr uint32_t FOURCC_DXT1 = 0x31545844;  // "DXT1" read little-endian
constexpr uint32_t FOURCC_DXT3 = 0x33545844;
constexpr uint32_t D3D_A8R8G8B8 = 21;
constexpr uint32_t D3D_X8R8G8B8 = 22;

struct TxdState {
    Picture picture;
};

int txd_init(CodecSession *session) {
    still_image_init(session, &static_cast<TxdState *>(session->private_state)->picture);
    return 0;
}

int txd_close(CodecSession *session) {
    still_image_release(session, &static_cast<TxdState *>(session->private_state)->picture);
    return 0;
}

int txd_decode(CodecSession *session, void *out, int *got, const uint8_t *data, int size) {
    auto *s = static_cast<TxdState *>(session->private_state);
    // Covers all the fixed header reads below, the last of which is byte 87.
    if (size < HEADER_SIZE) {
        log_message(session, LogLevel::Error, "txd: %d bytes are too few for a texture header\n", size);
        return -1;
    }
    const uint32_t platform = load_le32(data);
    const uint32_t format = load_le32(data + 76);
    const int width = load_le16(data + 80);
    const int height = load_le16(data + 82);
    const int depth = data[84];
    const int levels = data[85];
    const bool dxt1_flag = data[87] != 0;
    if (platform != 8 && platform != 9) {
        log_message(session, LogLevel::Error, "txd: platform %u is not Direct3D 8 or 9\n", platform);
        return -1;
    }
    int64_t pos;
    // 64 bits, because two 16-bit dimensions can overflow an int: 65535 x 65535 pixels of 4 bytes
    // are about 17 billion bytes.
    int64_t level_bytes;
    enum { Palette, Dxt1, Dxt3, Words } kind;
    if (depth == 8) {
        session->pixel_layout = PixelLayout::Palette8;
        pos = PALETTED_DATA_AT;
        kind = Palette;
        level_bytes = int64_t(width) * height;
    } else if (depth == 16 || depth == 32) {
        session->pixel_layout = PixelLayout::Argb32;
        pos = DATA_AT;
        // A format of 0 counts as DXT1 when byte 87 is set; without that flag it is refused.
        if (depth == 16 && (format == FOURCC_DXT1 || (format == 0 && dxt1_flag))) {
            kind = Dxt1;
            // DXT1 packs each 4x4 block into 8 bytes, DXT3 into 16. A 256x256 DXT1 level is 64 *
            // 64 * 8 = 32768 bytes.
            level_bytes = s3tc_texture_size(width, height, 8);
        } else if (depth == 16 && format == FOURCC_DXT3) {
            kind = Dxt3;
            level_bytes = s3tc_texture_size(width, height, 16);
        } else if (depth == 32 && (format == D3D_A8R8G8B8 || format == D3D_X8R8G8B8)) {
            kind = Words;
            level_bytes = 4 * int64_t(width) * height;
        } else {
            log_message(session, LogLevel::Error, "txd: texture format 0x%x of %d bits cannot be decoded\n", format,
                        depth);
            return -1;
        }
    } else {
        log_message(session, LogLevel::Error, "txd: %d bits per pixel\n", depth);
        return -1;
    }
    // The one bound for all pixel reads below. It covers the palette too, which ends before
    // PALETTED_DATA_AT. The first level's own size field is not consulted; the length comes from
    // the dimensions.
    if (pos + level_bytes > size) {
        log_message(session, LogLevel::Error, "txd: a %dx%d texture of %d bits does not fit in %d bytes\n", width,
                    height, depth, size);
        return -1;
    }
    if (still_image_acquire(session, &s->picture, width, height, "txd") < 0) return -1;
    Picture &pic = s->picture;
    uint8_t *plane = pic.planes[0];
    const int pitch = pic.line_sizes[0];
    switch (kind) {
    case Palette: {
        auto *palette = reinterpret_cast<uint32_t *>(pic.planes[1]);
        for (int i = 0; i < 256; i++) {
            const uint8_t *e = data + PALETTE_AT + 4 * i;
            // Stored as R, G, B, A bytes and repacked with alpha on top: 10 20 30 FF in hex
            // becomes 0xFF102030.
            palette[i] = uint32_t(e[3]) << 24 | uint32_t(e[0]) << 16 | uint32_t(e[1]) << 8 | e[2];
        }
        // Copied row by row, as the picture's pitch may differ from the packed width.
        for (int y = 0; y < height; y++)
            std::memcpy(plane + ptrdiff_t(y) * pitch, data + pos + int64_t(y) * width, size_t(width));
        break;
    }
    case Dxt1: s3tc_unpack_dxt1(data + pos, reinterpret_cast<uint32_t *>(plane), width, height, pitch); break;
    case Dxt3: s3tc_unpack_dxt3(data + pos, reinterpret_cast<uint32_t *>(plane), width, height, pitch); break;
    case Words:
        for (int y = 0; y < height; y++)
            std::memcpy(plane + ptrdiff_t(y) * pitch, data + pos + int64_t(y) * 4 * width, size_t(4) * width);
        break;
    }
    pos += level_bytes;
    // Further mipmap levels are skipped by their sizes, as far as the packet reaches.
    for (int i = 1; i < levels && size - pos >= 4; i++) {
        const uint32_t n = load_le32(data + pos);
        // Compared in 64 bits, since n can be any 32-bit value. A level that runs too far does not
        // fail the decode: the top level is already unpacked, so the rest of the packet is just
        // counted as used.
        if (int64_t(n) > size - pos - 4) {
            log_message(session, LogLevel::Info, "txd: mipmap level %d of %u bytes passes the end of the texture\n",
                        i, n);
            pos = size;
            break;
        }
        // The size field does not count itself: from 32860, a level of 8192 bytes leads to 32860 +
        // 4 + 8192 = 41056.
        pos += 4 + int64_t(n);
    }
    still_image_output(&pic, static_cast<Picture *>(out), got);
    // Fits an int, because pos never passes size.
    return int(pos);
}

}  // namespace

Codec txd_decoder = {"txd", MediaType::Video, CodecIdentifier::TxdTexture, int32_t(sizeof(TxdState)), txd_init,
                     nullptr, txd_close, txd_decode, 0, nullptr, nullptr, nullptr, nullptr};
