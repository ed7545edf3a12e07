// D-Cinema audio streams: packets of 24-bit, 6-channel, 96 kHz samples, each
// behind a 16-bit big-endian size and 16 unused bits.
#include "formats/audio_formats.h"

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/riff.h"

namespace {

// Reads sound whose format is fixed by the code: opening sets up the one stream without consuming
// input, and each later call then reads a size, steps over two bytes and returns that much payload
// as a packet.
int daud_demuxer_open(Container *c, const ContainerParameters *) {
    ContainerStream *st = container_add_stream(c, 0);
    if (!st) return ResultCode::NoMemory;
    CodecSession *cs = st->codec_session;
    cs->media_type = MediaType::Audio;
    cs->codec_id = CodecIdentifier::PcmDcinema24;
    cs->codec_tag = codec_tag_make('d', 'a', 'u', 'd');
    cs->channels = 6;
    cs->sample_rate = 96000;
    cs->bit_rate = 3 * 6 * 96000 * 8;
    // One 3-byte sample for each of 6 channels, 18 bytes; at 96000 a second that makes the
    // 13824000 bit/s above.
    cs->block_align = 3 * 6;
    cs->bits_per_sample = 24;
    return 0;
}

int daud_demuxer_next_packet(Container *c, Packet *packet) {
    ByteStream *s = &c->byte_stream;
    if (bytestream_is_at_end(s)) return ResultCode::Io;
    const int size = static_cast<int>(bytestream_read_u16be(s));
    bytestream_read_u16be(s);
    // A size with nothing behind it ends the stream, but a size of 0 at the very end still gives
    // an empty packet.
    if (bytestream_is_at_end(s) && size > 0) return ResultCode::Io;
    int count;
    if (size == 0) {
        count = packet_alloc_payload(packet, 0);
    } else {
        count = packet_read_from_bytestream(s, packet, size);
        if (count == 0) return ResultCode::Io;
    }
    if (count < 0) return count;
    packet->stream_number = 0;
    return count;
}

}  // namespace

// clang-format off
Demuxer daud_demuxer = {
    "daud", "D-Cinema audio", 0, nullptr, daud_demuxer_open, daud_demuxer_next_packet, nullptr, nullptr,
    nullptr, 0, "302", 0, nullptr, nullptr, nullptr,
};
// clang-format on
