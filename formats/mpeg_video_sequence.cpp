/*
 * Scans MPEG-1/2 video bytes for start codes. One function finds the next 00 00 01 prefix, and the
 * other two walk from hit to hit with it: one asks whether a decoder could begin in these bytes,
 * the other copies a sequence header into the stream's codec session. Nothing is kept between
 * calls, so a prefix split across two buffers is not found.
 */
#include "formats/mpeg_video_sequence.h"

#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "util/memory.h"

namespace {

constexpr int SEQUENCE_HEADER = 0xB3;
constexpr int USER_DATA = 0xB2;
constexpr int EXTENSION = 0xB5;
// Start code and the fixed fields up to the matrix flags.
constexpr int SEQUENCE_HEADER_MIN_SIZE = 12;
constexpr int GROUP_OF_PICTURES = 0xB8;
constexpr int PICTURE = 0x00;
constexpr int INTRA_PICTURE = 1;

}  // namespace

int mpeg_video_find_start_code(const uint8_t *d, int from, int size) {
    for (int i = from < 0 ? 0 : from; i + 3 < size; i++)
        if (!d[i] && !d[i + 1] && d[i + 2] == 1) return i;
    return -1;
}

bool mpeg_video_opens_decoding(const uint8_t *d, int size) {
    for (int i = mpeg_video_find_start_code(d, 0, size); i >= 0; i = mpeg_video_find_start_code(d, i + 1, size)) {
        const int code = d[i + 3];
        if (code == SEQUENCE_HEADER || code == GROUP_OF_PICTURES) return true;
        // picture_coding_type: bits 3-5 of the second byte after the code
        if (code == PICTURE && i + 5 < size && (d[i + 5] >> 3 & 7) == INTRA_PICTURE) return true;
    }
    return false;
}

int mpeg_video_keep_sequence_header(ContainerStream *stream, const uint8_t *payload, int size) {
    CodecSession *s = stream ? stream->codec_session : nullptr;
    // Extra data already present wins, so a later header does not replace the first one kept.
    if (!s || !payload || size <= 0 || (s->extra_data && s->extra_data_size > 0)) return 0;
    if (s->codec_id != CodecIdentifier::Mpeg1Video && s->codec_id != CodecIdentifier::Mpeg2Video) return 0;
    int start = mpeg_video_find_start_code(payload, 0, size);
    while (start >= 0 && payload[start + 3] != SEQUENCE_HEADER)
        start = mpeg_video_find_start_code(payload, start + 3, size);
    if (start < 0) return 0;
    int end = mpeg_video_find_start_code(payload, start + 4, size);
    while (end >= 0 && (payload[end + 3] == EXTENSION || payload[end + 3] == USER_DATA))
        end = mpeg_video_find_start_code(payload, end + 3, size);
    // With no start code after the header its end is unknown. Nothing is stored, so the next
    // payload is searched afresh.
    if (end < 0 || end - start < SEQUENCE_HEADER_MIN_SIZE) return 0;
    const int n = end - start;
    auto *copy = static_cast<uint8_t *>(memory_alloc(size_t(n) + PACKET_PADDING_SIZE));
    if (!copy) return ResultCode::NoMemory;
    std::memcpy(copy, payload + start, size_t(n));
    // The zeroed padding lies beyond extra_data_size, which counts the header bytes alone.
    std::memset(copy + n, 0, PACKET_PADDING_SIZE);
    s->extra_data = copy;
    s->extra_data_size = n;
    return 0;
}
