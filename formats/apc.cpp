// APC (Cryo Interactive): a short header with the sample rate, the stereo flag
// and the ADPCM decoder's starting state, then IMA ADPCM nibbles.
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "formats/audio_formats.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

constexpr char APC_MAGIC[] = "CRYO_APC";  // then a 4-byte version text
constexpr int APC_STATE_SIZE = 8;

// Tests the eight magic characters and leaves the version text behind them unchecked.
int apc_demuxer_probe(const ProbeBuffer *probe) {
    if (probe->size < 8 || !probe->data) return 0;
    return std::memcmp(probe->data, APC_MAGIC, 8) == 0 ? 100 : 0;
}

// Reads a fixed 32-byte header in file order: 12 bytes of magic and version, sample count, rate, 8
// bytes of decoder state, stereo flag. The ADPCM data starts right behind it.
int apc_demuxer_open(Container *c, const ContainerParameters *) {
    ByteStream *s = &c->byte_stream;
    bytestream_skip(s, 12);
    ContainerStream *st = container_add_stream(c, 0);
    if (!st) return ResultCode::NoMemory;
    CodecSession *cs = st->codec_session;
    cs->media_type = MediaType::Audio;
    cs->codec_id = CodecIdentifier::WestwoodImaAdpcm;
    bytestream_read_u32le(s);  // sample count
    const uint32_t rate = bytestream_read_u32le(s);
    // The starting state travels to the decoder as extra data, with zeroed padding behind it that
    // extra_data_size does not count.
    cs->extra_data = static_cast<uint8_t *>(memory_alloc_zeroed(APC_STATE_SIZE + PACKET_PADDING_SIZE));
    if (!cs->extra_data) return ResultCode::NoMemory;
    cs->extra_data_size = APC_STATE_SIZE;
    bytestream_read_bytes(s, cs->extra_data, APC_STATE_SIZE);
    cs->channels = bytestream_read_u32le(s) ? 2 : 1;
    // Checked once after the last field, so a header cut anywhere is caught here. The upper bound
    // keeps the rate positive when it is stored as an int.
    if (bytestream_is_at_end(s) || rate == 0 || rate > 0x7FFFFFFF) {
        log_message(c, LogLevel::Error, "APC header cut short or without a sample rate\n");
        return ResultCode::Invalid;
    }
    cs->sample_rate = static_cast<int>(rate);
    cs->bits_per_sample = 4;
    cs->block_align = 1;
    cs->bit_rate = audio_file_bit_rate(4, cs->channels, cs->sample_rate);
    return 0;
}

// Cuts the data into chunks of up to AUDIO_FILE_PACKET_SIZE bytes, with no frame structure to
// respect. A shorter final chunk is still delivered; running out of memory is reported apart from
// the end of input.
int apc_demuxer_next_packet(Container *c, Packet *packet) {
    int count = packet_read_from_bytestream(&c->byte_stream, packet, AUDIO_FILE_PACKET_SIZE);
    if (count == ResultCode::NoMemory) return count;
    if (count <= 0) return ResultCode::Io;
    packet->stream_number = 0;
    return 0;
}

}  // namespace

// clang-format off
Demuxer apc_demuxer = {
    "apc", "Cryo APC", 0, apc_demuxer_probe, apc_demuxer_open, apc_demuxer_next_packet, nullptr, nullptr,
    nullptr, 0, "apc", 0, nullptr, nullptr, nullptr,
};
// clang-format on
