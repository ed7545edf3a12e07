// Raw AAC in ADTS: each frame behind a 7-byte header built from the
// stream's AudioSpecificConfig.
#include "codec/adts_header.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "container/bytestream.h"
#include "formats/audio_formats.h"
#include "util/log.h"

namespace {

// Turns the stream's configuration into ADTS fields once, then frames packets with them.
// adts_muxer_write_header must run first: it leaves three fields and write_headers in
// AdtsMuxState, from which adts_muxer_write_packet builds a new header for each payload. Without a
// configuration write_headers is not set, and payloads go out as they came.
AdtsMuxState *state_of(Container *c) { return static_cast<AdtsMuxState *>(c->format_state); }

// Only the first stream is looked at. A configuration that is absent or shorter than two bytes is
// no error; one that ADTS cannot express is.
int adts_muxer_write_header(Container *c) {
    AdtsMuxState *state = state_of(c);
    if (c->stream_count < 1) return -1;
    const CodecSession *cs = c->streams[0]->codec_session;
    if (cs->extra_data_size < 2 || !cs->extra_data) return 0;
    AdtsHeader fields;
    if (!adts_fields_of_config(cs->extra_data, cs->extra_data_size, &fields)) {
        const uint8_t *config = cs->extra_data;
        // The message unpacks the fields by hand: bytes 0x12 0x10 give object type 2, rate index 4
        // and channel configuration 2.
        log_message(c, LogLevel::Error,
                    "AAC object type %d, rate index %d, channel configuration %d cannot be put in ADTS\n",
                    config[0] >> 3, (config[0] & 7) << 1 | config[1] >> 7, (config[1] >> 3) & 15);
        return ResultCode::Invalid;
    }
    // Kept one lower, as the ADTS profile field counts it, so type 2 is held as 1; the packet
    // writer adds the 1 back.
    state->object_type = fields.object_type - 1;
    state->rate_index = fields.rate_index;
    state->channel_configuration = fields.channel_configuration;
    state->write_headers = 1;
    return 0;
}

int adts_muxer_write_packet(Container *c, Packet *packet) {
    const AdtsMuxState *state = state_of(c);
    ByteStream *s = &c->byte_stream;
    // An empty packet writes nothing, so no header ever stands without a frame.
    if (packet->payload_size <= 0) return 0;
    if (state->write_headers) {
        AdtsHeader fields{};
        fields.object_type = state->object_type + 1;
        fields.rate_index = state->rate_index;
        fields.channel_configuration = state->channel_configuration;
        uint8_t header[ADTS_HEADER_SIZE];
        // The header carries the frame's length, so it is made anew for each packet, and before
        // any byte goes out: a frame that is too large leaves no partial output.
        if (!adts_header_write(fields, packet->payload_size, header)) {
            log_message(c, LogLevel::Error, "AAC frame of %d bytes is too large for ADTS\n", packet->payload_size);
            return ResultCode::Invalid;
        }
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
