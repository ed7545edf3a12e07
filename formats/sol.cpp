// Sierra SOL: a 16-bit magic, "SOL\0", the rate and flags, then 8/16-bit PCM
// or Sierra's DPCM.
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/codec_util.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "formats/audio_formats.h"
#include "util/log.h"

namespace {

// The old magic changes how the rest is read: its header is one byte shorter, and its sixteen-bit
// PCM and stereo flags are ignored.
constexpr unsigned SOL_MAGIC_OLD = 0x0B8D;
constexpr unsigned SOL_MAGIC_A = 0x0C0D;
constexpr unsigned SOL_MAGIC_B = 0x0C8D;

struct SolFlag {
    enum : unsigned { Compressed = 0x01, Sixteen = 0x04, Stereo = 0x10 };
};

bool known_magic(unsigned magic) { return magic == SOL_MAGIC_OLD || magic == SOL_MAGIC_A || magic == SOL_MAGIC_B; }

// The comparison takes four bytes, so the zero that ends "SOL" must be in the file too; with the
// magic that makes the six bytes asked for.
int sol_demuxer_probe(const ProbeBuffer *probe) {
    if (probe->size < 6 || !probe->data) return 0;
    const uint8_t *d = probe->data;
    const unsigned magic = d[0] | d[1] << 8;
    return known_magic(magic) && std::memcmp(d + 2, "SOL", 4) == 0 ? 100 : 0;
}

// The compressed flag wins over the sample width. With magic 0x0C0D, flags 0x05 give DPCM and
// flags 0x04 give 16-bit PCM; the old magic with 0x04 gives 8-bit PCM.
int32_t codec_for(unsigned magic, unsigned flags) {
    if (flags & SolFlag::Compressed) return CodecIdentifier::SolDpcm;
    if (magic != SOL_MAGIC_OLD && (flags & SolFlag::Sixteen)) return CodecIdentifier::Pcm16Le;
    return CodecIdentifier::Pcm8Unsigned;
}

// The DPCM variant the decoder is to use.
uint32_t dpcm_variant(unsigned magic, unsigned flags) {
    // Tested first, so the sixteen-bit flag cannot move an old file to variant 3.
    if (magic == SOL_MAGIC_OLD) return 1;
    if (flags & SolFlag::Sixteen) return 3;
    if (magic == SOL_MAGIC_B) return 1;
    return 2;
}

int sol_demuxer_open(Container *c, const ContainerParameters *) {
    ByteStream *s = &c->byte_stream;
    const unsigned magic = bytestream_read_u16le(s);
    uint8_t tag[4];
    bytestream_read_bytes(s, tag, 4);
    if (!known_magic(magic) || std::memcmp(tag, "SOL", 4) != 0) return -1;
    const unsigned rate = bytestream_read_u16le(s);
    const unsigned flags = bytestream_read_u8(s);
    bytestream_read_u32le(s);  // size
    // The newer magics have one more header byte. Left unread, it would become the first byte of
    // sound.
    if (magic != SOL_MAGIC_OLD) bytestream_read_u8(s);
    // The rate becomes the divisor of the stream's time unit, so 0 is refused before a stream is
    // added.
    if (rate == 0) {
        log_message(c, LogLevel::Error, "SOL header states a sample rate of 0\n");
        return -1;
    }
    ContainerStream *st = container_add_stream(c, 0);
    if (!st) return -1;
    CodecSession *cs = st->codec_session;
    cs->media_type = MediaType::Audio;
    cs->codec_id = codec_for(magic, flags);
    // The tag carries the DPCM variant to the decoder; PCM streams get 0.
    cs->codec_tag = cs->codec_id == CodecIdentifier::SolDpcm ? dpcm_variant(magic, flags) : 0;
    cs->channels = magic != SOL_MAGIC_OLD && (flags & SolFlag::Stereo) ? 2 : 1;
    cs->sample_rate = static_cast<int>(rate);
    cs->bits_per_sample = codec_id_get_sample_bits(cs->codec_id);
    container_stream_set_time_unit(st, 64, 1, cs->sample_rate);
    return 0;
}

int sol_demuxer_next_packet(Container *c, Packet *packet) {
    ByteStream *s = &c->byte_stream;
    if (bytestream_is_at_end(s)) return ResultCode::Io;
    int count = packet_read_from_bytestream(s, packet, AUDIO_FILE_PACKET_SIZE);
    // Only running out of memory keeps its own result; an empty or failed read ends the stream as
    // Io. A short read still gives a packet of count bytes.
    if (count == ResultCode::NoMemory) return count;
    if (count <= 0) return ResultCode::Io;
    packet->stream_number = 0;
    packet->payload_size = count;
    return 0;
}

int sol_demuxer_close(Container *) { return 0; }

}  // namespace

// clang-format off
Demuxer sol_demuxer = {
    "sol", "Sierra SOL", 0, sol_demuxer_probe, sol_demuxer_open, sol_demuxer_next_packet, sol_demuxer_close,
    nullptr, nullptr, 0, "sol", 0, nullptr, nullptr, nullptr,
};
// clang-format on
