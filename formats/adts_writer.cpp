// Raw AAC in ADTS: each frame behind a 7-byte header built from the
// stream's AudioSpecificConfig.
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "container/bytestream.h"
#include "formats/audio_formats.h"
#include "util/log.h"

namespace {

// Largest payload the 13-bit frame length can describe behind its header.
constexpr int ADTS_MAX_PAYLOAD = (1 << 13) - 1 - ADTS_HEADER_SIZE;

AdtsMuxState *state_of(Container *c) { return static_cast<AdtsMuxState *>(c->format_state); }

int adts_muxer_write_header(Container *c) {
    AdtsMuxState *state = state_of(c);
    if (c->stream_count < 1) return -1;
    const CodecSession *cs = c->streams[0]->codec_session;
    if (cs->extra_data_size < 2 || !cs->extra_data) return 0;
    const uint8_t *config = cs->extra_data;
    const int object_type = config[0] >> 3;
    const int rate_index = (config[0] & 7) << 1 | config[1] >> 7;
    const int channels = (config[1] >> 3) & 15;
    // The header has two bits for the profile, and index 15 (an explicit
    // rate) and channel layouts beyond 7 have no ADTS form.
    if (object_type < 1 || object_type > 4 || rate_index == 15 || channels > 7) {
        log_message(c, LogLevel::Error,
                    "AAC object type %d, rate index %d, channel configuration %d cannot be put in ADTS\n",
                    object_type, rate_index, channels);
        return ResultCode::Invalid;
    }
    state->object_type = object_type - 1;
    state->rate_index = rate_index;
    state->channel_configuration = channels;
    state->write_headers = 1;
    return 0;
}

int adts_muxer_write_packet(Container *c, Packet *packet) {
    const AdtsMuxState *state = state_of(c);
    ByteStream *s = &c->byte_stream;
    if (packet->payload_size <= 0) return 0;
    if (state->write_headers) {
        if (packet->payload_size > ADTS_MAX_PAYLOAD) {
            log_message(c, LogLevel::Error, "AAC frame of %d bytes is too large for ADTS\n", packet->payload_size);
            return ResultCode::Invalid;
        }
        const unsigned length = packet->payload_size + ADTS_HEADER_SIZE;
        const uint8_t header[ADTS_HEADER_SIZE] = {
            0xFF,
            0xF1,  // MPEG-4, layer 0, no CRC
            static_cast<uint8_t>(state->object_type << 6 | state->rate_index << 2 | state->channel_configuration >> 2),
            static_cast<uint8_t>((state->channel_configuration & 3) << 6 | length >> 11),
            static_cast<uint8_t>(length >> 3),
            static_cast<uint8_t>((length & 7) << 5 | 0x1F),  // buffer fullness 0x7FF: variable rate
            0xFC,
        };
        bytestream_write_bytes(s, header, ADTS_HEADER_SIZE);
    }
    bytestream_write_bytes(s, packet->payload, packet->payload_size);
    bytestream_flush(s);
    return bytestream_get_error(s);
}

}  // namespace

// clang-format off
Muxer adts_muxer = {
    "adts", "ADTS AAC", "audio/aac", "aac", sizeof(AdtsMuxState), CodecIdentifier::Aac, CodecIdentifier::None,
    adts_muxer_write_header, adts_muxer_write_packet, nullptr, 0, nullptr, nullptr, nullptr, nullptr,
};
// clang-format on
