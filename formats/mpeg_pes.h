// What program and transport streams share of the MPEG PES syntax: the
// 5-byte timestamp field, the stream ids that carry PES headers, and the
// stream_type values of their maps.
#pragma once

#include <cstdint>

// Bytes of a PTS or DTS field in a PES header.
inline constexpr int MPEG_PES_TIMESTAMP_SIZE = 5;

// Prefix nibbles of the timestamp fields: PTS alone, PTS followed by a DTS,
// and the DTS itself.
inline constexpr int MPEG_PES_PREFIX_PTS_ONLY = 0x2;
inline constexpr int MPEG_PES_PREFIX_PTS_WITH_DTS = 0x3;
inline constexpr int MPEG_PES_PREFIX_DTS = 0x1;

// 33-bit value of a 5-byte timestamp field (bits 32-30 in byte 0, then two
// 15-bit halves, each followed by a marker bit). Markers are not checked.
int64_t mpeg_pes_timestamp_decode(const uint8_t *field);

// Writes a 5-byte timestamp field with the given prefix nibble and all
// marker bits set; the value is taken modulo 2^33.
void mpeg_pes_timestamp_encode(uint8_t *field, int prefix, int64_t timestamp);

// Stream ids (the byte after 00 00 01) that begin a PES packet with the
// optional header: private stream 1 (0xBD), audio 0xC0-0xDF, video
// 0xE0-0xEF and extended stream ids (0xFD).
inline bool mpeg_pes_id_has_header(int stream_id) {
    return stream_id == 0xBD || (stream_id >= 0xC0 && stream_id <= 0xEF) || stream_id == 0xFD;
}

// What a stream_type of a program or transport stream map carries.
struct MpegStreamKind {
    int32_t media_type;  // MediaType
    int32_t codec_id;    // CodecIdentifier; None when the type is not carried
};

// The ISO/IEC 13818-1 stream_type values (0x01 MPEG-1 video, 0x02 MPEG-2
// video, 0x03/0x04 MPEG-1/2 audio, 0x0F AAC in ADTS, 0x10 MPEG-4 Part 2,
// 0x1B H.264) and the private values in use (0x81 AC-3, 0x8A DTS, 0xEA VC-1,
// and 0x100, the transport reader's own mark for DVB subtitles).
MpegStreamKind mpeg_stream_type_kind(int stream_type);

// The stream_type a codec is written with: 0x06 (private PES data) for a
// codec without one of its own.
int mpeg_stream_type_of(int32_t codec_id);
