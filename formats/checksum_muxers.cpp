/*
 * Prints Adler-32 values as text through two muxers. The first keeps one running value in the
 * container's state, so its start call must come before the first packet and the value is printed
 * only at the end. The second keeps no state and prints a line as each packet arrives.
 */
#include "formats/checksum_muxers.h"

#include <cinttypes>

#include "codec/codec_id.h"
#include "container/bytestream.h"
#include "util/adler32.h"

namespace {

ChecksumState *state_of(Container *c) { return static_cast<ChecksumState *>(c->format_state); }

int checksum_muxer_start(Container *c) {
    state_of(c)->value = 1;  // the standard Adler-32 start
    return 0;
}

int checksum_muxer_add_packet(Container *c, Packet *packet) {
    ChecksumState *state = state_of(c);
    // The last result is the next start value, so the total depends on the order of the payload
    // bytes but not on how they are divided into packets.
    state->value = adler32_update(state->value, packet->payload, packet->payload_size);
    return 0;
}

int checksum_muxer_write_total(Container *c) {
    ByteStream *s = &c->byte_stream;
    bytestream_printf(s, "CRC=0x%08" PRIx32 "\n", state_of(c)->value);
    bytestream_flush(s);
    // Asked after the flush, so that a failure to write out the line can still show.
    return bytestream_get_error(s);
}

// Each packet's checksum starts from 0, not 1, so an empty payload reads 0.
int frame_checksum_muxer_write_line(Container *c, Packet *packet) {
    ByteStream *s = &c->byte_stream;
    const uint32_t value = adler32_update(0, packet->payload, packet->payload_size);
    bytestream_printf(s, "%d, %" PRId64 ", %d, 0x%08" PRIx32 "\n", packet->stream_number, packet->dts,
                      packet->payload_size, value);
    bytestream_flush(s);
    return 0;
}

}  // namespace

// clang-format off
Muxer checksum_muxer = {
    "crc", "checksum of the whole output", nullptr, "", sizeof(ChecksumState), CodecIdentifier::Pcm16Le,
    CodecIdentifier::RawVideo, checksum_muxer_start, checksum_muxer_add_packet, checksum_muxer_write_total, 0,
    nullptr, nullptr, nullptr, nullptr,
};

Muxer frame_checksum_muxer = {
    "framecrc", "checksum of every packet", nullptr, "", 0, CodecIdentifier::Pcm16Le, CodecIdentifier::RawVideo,
    nullptr, frame_checksum_muxer_write_line, nullptr, 0, nullptr, nullptr, nullptr, nullptr,
};
// clang-format on
