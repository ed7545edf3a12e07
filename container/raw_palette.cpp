/*
 * Recognises raw 8-bit palette video and finds its colours, either behind the index bytes of a
 * packet or in the stream's extra data.
 */
#include "container/raw_palette.h"

#include <algorithm>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"

bool raw_palette_stream(const CodecSession *session) {
    // The size bound lets raw_palette_split multiply width by height in int, so check a stream
    // here first.
    return session && session->media_type == MediaType::Video && session->codec_id == CodecIdentifier::RawVideo &&
           session->pixel_layout == PixelLayout::Palette8 && session->width > 0 && session->height > 0 &&
           int64_t{session->width} * session->height <= INT32_MAX - RAW_PALETTE_BYTES;
}

int raw_palette_split(const CodecSession *session, const uint8_t *payload, int size, const uint8_t **palette) {
    *palette = nullptr;
    const int indices = session->width * session->height;
    if (!payload || size < indices) return 0;
    if (size - indices >= RAW_PALETTE_BYTES) *palette = payload + indices;
    return indices;
}

int raw_palette_from_extra_data(const CodecSession *session, uint32_t out[256]) {
    if (!session->extra_data || session->extra_data_size < 4) return 0;
    const int n = std::min(session->extra_data_size / 4, 256);
    // Bytes 10 20 30 00 (hex) become 0x00302010, with a zero top byte; entries of out from n on
    // stay untouched.
    for (int i = 0; i < n; i++) {
        const uint8_t *e = session->extra_data + 4 * i;
        out[i] = uint32_t(e[2]) << 16 | uint32_t(e[1]) << 8 | e[0];
    }
    return n;
}
