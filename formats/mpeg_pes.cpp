#include "formats/mpeg_pes.h"

#include "codec/codec_id.h"
#include "codec/media_enums.h"

namespace {

using Id = CodecIdentifier;

struct StreamTypeRow {
    int stream_type;
    int32_t media_type;
    int32_t codec_id;
    bool read;     // the kind of this type when reading
    bool written;  // the type this codec is written with
};

// The reader's private marks and the values other muxers use for DTS,
// VC-1 and AVS video are read but not written: those go out as private PES data.
constexpr StreamTypeRow STREAM_TYPES[] = {
    {0x01, MediaType::Video, Id::Mpeg1Video, true, true}, {0x02, MediaType::Video, Id::Mpeg2Video, true, true},
    {0x03, MediaType::Audio, Id::Mp3, true, true},        {0x03, MediaType::Audio, Id::Mp2, false, true},
    {0x04, MediaType::Audio, Id::Mp3, true, false},       {0x0F, MediaType::Audio, Id::Aac, true, true},
    {0x10, MediaType::Video, Id::Mpeg4Part2, true, true}, {0x1B, MediaType::Video, Id::H264, true, true},
    {0x81, MediaType::Audio, Id::Ac3, true, true},        {0x8A, MediaType::Audio, Id::Dts, true, false},
    {0xEA, MediaType::Video, Id::Vc1, true, false},       {0x100, MediaType::Subtitle, Id::DvbSubtitle, true, false},
    {0x42, MediaType::Video, Id::AvsVideo, true, false},
};

constexpr int PRIVATE_DATA = 0x06;

}  // namespace

MpegStreamKind mpeg_stream_type_kind(int stream_type) {
    for (const StreamTypeRow &row : STREAM_TYPES)
        if (row.read && row.stream_type == stream_type) return {row.media_type, row.codec_id};
    return {MediaType::Data, Id::None};
}

int mpeg_stream_type_of(int32_t codec_id) {
    for (const StreamTypeRow &row : STREAM_TYPES)
        if (row.written && row.codec_id == codec_id) return row.stream_type;
    return PRIVATE_DATA;
}

int64_t mpeg_pes_timestamp_decode(const uint8_t *p) {
    return int64_t((p[0] >> 1) & 7) << 30 | int64_t((unsigned{p[1]} << 8 | p[2]) >> 1) << 15 |
           int64_t((unsigned{p[3]} << 8 | p[4]) >> 1);
}

void mpeg_pes_timestamp_encode(uint8_t *p, int prefix, int64_t ts) {
    uint64_t v = uint64_t(ts);
    p[0] = uint8_t((prefix << 4) | ((v >> 29) & 0x0E) | 1);
    unsigned hi = unsigned(((v >> 15) & 0x7FFF) << 1 | 1);
    unsigned lo = unsigned((v & 0x7FFF) << 1 | 1);
    p[1] = uint8_t(hi >> 8);
    p[2] = uint8_t(hi);
    p[3] = uint8_t(lo >> 8);
    p[4] = uint8_t(lo);
}
