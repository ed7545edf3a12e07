// The AMR storage format: a magic line, then frames of a header byte (the
// frame type in bits 3-6) and the speech bits.
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/riff.h"
#include "formats/audio_formats.h"
#include "util/log.h"

namespace {

// The two magics share their first five characters, and the sixth separates them: a line feed for
// narrowband, a hyphen for wideband. Probing and opening both rely on that.
constexpr char NARROW_MAGIC[] = "#!AMR\n";
constexpr char WIDE_MAGIC[] = "#!AMR-WB\n";

// Speech bytes behind the header byte per frame type: the eight modes, the
// comfort-noise frame, and types that carry nothing.
constexpr uint8_t narrow_frame_bytes[16] = {12, 13, 15, 17, 19, 20, 26, 31, 5, 0, 0, 0, 0, 0, 0, 0};
// Whole frames, header byte included; 0 for the types no frame is defined for
// (speech-lost and no-data frames are the header alone).
constexpr uint8_t wide_frame_bytes[16] = {18, 24, 33, 37, 41, 47, 51, 59, 61, 6, 0, 0, 0, 0, 1, 1};

// Compares just the five shared characters, so narrowband and wideband files both score 100; which
// of the two it is gets settled when the file is opened.
int amr_demuxer_probe(const ProbeBuffer *probe) {
    if (probe->size < 5 || !probe->data) return 0;
    return std::memcmp(probe->data, NARROW_MAGIC, 5) == 0 ? 100 : 0;
}

int amr_demuxer_open(Container *c, const ContainerParameters *) {
    ByteStream *s = &c->byte_stream;
    uint8_t magic[9];
    // Six bytes are enough to recognise the narrowband magic. For the wideband one, three more are
    // read behind them before the full nine are compared, so the position ends right at the first
    // frame either way.
    bytestream_read_bytes(s, magic, 6);
    ContainerStream *st = container_add_stream(c, 0);
    if (!st) return ResultCode::NoMemory;
    CodecSession *cs = st->codec_session;
    if (std::memcmp(magic, NARROW_MAGIC, 6) == 0) {
        cs->codec_id = CodecIdentifier::AmrNb;
        cs->codec_tag = codec_tag_make('s', 'a', 'm', 'r');
        cs->sample_rate = 8000;
    } else {
        bytestream_read_bytes(s, magic + 6, 3);
        if (std::memcmp(magic, WIDE_MAGIC, 9) != 0) {
            log_message(c, LogLevel::Error, "not an AMR file\n");
            return -1;
        }
        cs->codec_id = CodecIdentifier::AmrWb;
        cs->codec_tag = codec_tag_make('s', 'a', 'w', 'b');
        cs->sample_rate = 16000;
    }
    cs->channels = 1;
    cs->media_type = MediaType::Audio;
    // One tick is one sample, so the packet durations of 160 and 320 are sample counts, and both
    // come to 20 ms.
    container_stream_set_time_unit(st, 64, 1, cs->sample_rate);
    return 0;
}

// Returns one frame per call, sized from its header byte alone. Header 0x3C gives type 7: 31 + 1 =
// 32 bytes in a narrowband file, 59 in a wideband one.
int amr_demuxer_next_packet(Container *c, Packet *packet) {
    ByteStream *s = &c->byte_stream;
    if (bytestream_is_at_end(s)) return ResultCode::Io;
    const CodecSession *cs = c->streams[0]->codec_session;
    const int header = bytestream_read_u8_or_eof(s);
    if (header < 0) return ResultCode::Io;
    const int type = (header >> 3) & 15;
    const bool wide = cs->codec_id == CodecIdentifier::AmrWb;
    // The narrowband table leaves out the header byte and the wideband one includes it. So a
    // narrowband type without speech becomes a one-byte packet, while a zero in the wideband table
    // ends reading.
    const int size = wide ? wide_frame_bytes[type] : narrow_frame_bytes[type] + 1;
    if (size == 0) return ResultCode::Io;
    if (packet_alloc_payload(packet, size) < 0) return ResultCode::Io;
    packet->byte_position = bytestream_tell(s);
    packet->stream_number = 0;
    // The header byte stays at the front of the payload, since the muxer writes payloads out
    // unchanged and adds no frame header itself.
    packet->payload[0] = static_cast<uint8_t>(header);
    packet->duration = wide ? 320 : 160;
    if (size > 1 && bytestream_read_bytes(s, packet->payload + 1, size - 1) != size - 1) {
        packet_release(packet);
        return ResultCode::Io;
    }
    return 0;
}

// Picks the magic by codec and refuses any other codec before a byte is written.
int amr_muxer_write_header(Container *c) {
    ByteStream *s = &c->byte_stream;
    const CodecSession *cs = c->streams[0]->codec_session;
    if (cs->codec_id == CodecIdentifier::AmrNb)
        bytestream_write_chars(s, NARROW_MAGIC);
    else if (cs->codec_id == CodecIdentifier::AmrWb)
        bytestream_write_chars(s, WIDE_MAGIC);
    else {
        log_message(c, LogLevel::Error, "an AMR file holds AMR-NB or AMR-WB only\n");
        return -1;
    }
    bytestream_flush(s);
    return bytestream_get_error(s);
}

int amr_muxer_write_packet(Container *c, Packet *packet) {
    bytestream_write_bytes(&c->byte_stream, packet->payload, packet->payload_size);
    bytestream_flush(&c->byte_stream);
    return 0;
}

}  // namespace

// clang-format off
Demuxer amr_demuxer = {
    "amr", "3GPP AMR", 0, amr_demuxer_probe, amr_demuxer_open, amr_demuxer_next_packet, nullptr, nullptr,
    nullptr, 0, "amr", 0, nullptr, nullptr, nullptr,
};

Muxer amr_muxer = {
    "amr", "3GPP AMR", "audio/amr", "amr", 0, CodecIdentifier::AmrNb, CodecIdentifier::None,
    amr_muxer_write_header, amr_muxer_write_packet, nullptr, 0, nullptr, nullptr, nullptr, nullptr,
};
// clang-format on
