// Sun AU: ".snd", then big-endian header size, data size, encoding, sample
// rate and channels; the samples follow the header.
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/codec_util.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/riff.h"
#include "formats/audio_formats.h"
#include "util/log.h"

namespace {

using Id = CodecIdentifier;

// Reads and writes Sun AU audio around a fixed header of six 32-bit words. On reading, the open
// call turns the header into one audio stream and leaves the position at the samples, which the
// packet call then cuts into pieces of whole sample blocks. On writing, the header goes out with
// an unknown data size, packets follow unframed, and the trailer fills in the size where the
// output can seek. Both directions share one table of encoding numbers.
constexpr uint32_t AU_UNKNOWN_SIZE = 0xFFFFFFFF;
constexpr int AU_HEADER_SIZE = 24;

// Encoding numbers of the AU header.
const CodecTagEntry au_codec_tags[] = {
    {Id::PcmMuLaw, 1}, {Id::Pcm8Signed, 2}, {Id::Pcm16Be, 3}, {Id::Pcm24Be, 4},
    {Id::Pcm32Be, 5},  {Id::PcmALaw, 27},   {Id::None, 0},
};
const CodecTagEntry *const au_codec_tag_lists[] = {au_codec_tags, nullptr};

int au_demuxer_probe(const ProbeBuffer *probe) {
    // A full 24-byte header must be present, though only the first four bytes decide the score.
    if (probe->size < 24 || !probe->data) return 0;
    return std::memcmp(probe->data, ".snd", 4) == 0 ? 100 : 0;
}

int au_demuxer_open(Container *c, const ContainerParameters *) {
    ByteStream *s = &c->byte_stream;
    // codec_tag_make puts the first character in the low byte, so this word is read little-endian
    // while the numeric fields are big-endian.
    if (bytestream_read_u32le(s) != codec_tag_make('.', 's', 'n', 'd')) return -1;
    const uint32_t header_size = bytestream_read_u32be(s);
    bytestream_read_u32be(s);  // data size: the samples run to the end
    const uint32_t encoding = bytestream_read_u32be(s);
    const uint32_t rate = bytestream_read_u32be(s);
    const uint32_t channels = bytestream_read_u32be(s);
    if (bytestream_is_at_end(s)) return -1;
    // Both divide the time and sample arithmetic further on.
    if (rate == 0 || rate > 0x7FFFFFFF || channels == 0 || channels > 255) {
        log_message(c, LogLevel::Error, "AU header states %u channels at %u Hz\n", channels, rate);
        return -1;
    }
    // The stated size may cover extra bytes behind the six fields: 32 skips 8 more. A value of 24
    // or less skips nothing.
    if (header_size > AU_HEADER_SIZE) bytestream_skip(s, header_size - AU_HEADER_SIZE);
    ContainerStream *st = container_add_stream(c, 0);
    if (!st) return -1;
    CodecSession *cs = st->codec_session;
    cs->media_type = MediaType::Audio;
    cs->codec_tag = encoding;
    cs->codec_id = codec_tag_find_id(au_codec_tags, encoding);
    cs->channels = static_cast<int>(channels);
    cs->sample_rate = static_cast<int>(rate);
    cs->bits_per_sample = codec_id_get_sample_bits(cs->codec_id);
    // Without a known sample width, block_align and bit_rate are not set here, and packets fall
    // back to the plain size. 16 bits with 2 channels give 4-byte blocks.
    if (cs->bits_per_sample > 0) {
        cs->block_align = cs->bits_per_sample * cs->channels / 8;
        cs->bit_rate = audio_file_bit_rate(cs->bits_per_sample, cs->channels, cs->sample_rate);
    }
    container_stream_set_time_unit(st, 64, 1, cs->sample_rate);
    return 0;
}

int au_demuxer_next_packet(Container *c, Packet *packet) {
    ByteStream *s = &c->byte_stream;
    if (bytestream_is_at_end(s)) return ResultCode::Io;
    const int block_align = c->streams[0]->codec_session->block_align;
    int size = AUDIO_FILE_PACKET_SIZE;
    // Packets end on a block boundary so that no sample frame is split: 6-byte blocks give 4096 /
    // 6 * 6 = 4092 bytes. A block of 4096 bytes or more becomes the packet size itself.
    if (block_align > 0) size = block_align < size ? size / block_align * block_align : block_align;
    int count = packet_read_from_bytestream(s, packet, size);
    // Out of memory keeps its own code; other failures and empty reads become Io. A short last
    // read is still delivered.
    if (count == ResultCode::NoMemory) return count;
    if (count <= 0) return ResultCode::Io;
    packet->stream_number = 0;
    return 0;
}

int au_demuxer_close(Container *) { return 0; }

int au_muxer_write_header(Container *c) {
    ByteStream *s = &c->byte_stream;
    if (c->stream_count != 1) {
        log_message(c, LogLevel::Error, "an AU file holds exactly one audio stream\n");
        return -1;
    }
    const CodecSession *cs = c->streams[0]->codec_session;
    // The tag is written as the header's encoding number, and 0 is the table's end marker, not an
    // encoding.
    if (cs->codec_tag == 0) {
        log_message(c, LogLevel::Error, "%s cannot be stored in AU\n", codec_identifier_name(cs->codec_id));
        return -1;
    }
    bytestream_write_chars(s, ".snd");
    bytestream_write_u32be(s, AU_HEADER_SIZE);
    // Holds the place at offset 8 for the trailer, and stays as the final value on streamed
    // output.
    bytestream_write_u32be(s, AU_UNKNOWN_SIZE);
    bytestream_write_u32be(s, cs->codec_tag);
    bytestream_write_u32be(s, cs->sample_rate);
    bytestream_write_u32be(s, cs->channels);
    container_stream_set_time_unit(c->streams[0], 64, 1, cs->sample_rate);
    bytestream_flush(s);
    return bytestream_get_error(s);
}

int au_muxer_write_packet(Container *c, Packet *packet) {
    bytestream_write_bytes(&c->byte_stream, packet->payload, packet->payload_size);
    return 0;
}

int au_muxer_write_trailer(Container *c) {
    ByteStream *s = &c->byte_stream;
    if (!s->streamed) {
        const int64_t end = bytestream_tell(s);
        // The end position includes the header, so a file ending at 1024 holds 1000 bytes of
        // samples.
        const int64_t size = end - AU_HEADER_SIZE;
        bytestream_seek(s, 8, 0);
        // A size that does not fit below the marker is stored as unknown instead of being
        // truncated to 32 bits.
        bytestream_write_u32be(s, size < AU_UNKNOWN_SIZE ? static_cast<uint32_t>(size) : AU_UNKNOWN_SIZE);
        bytestream_seek(s, end, 0);
    }
    bytestream_flush(s);
    return bytestream_get_error(s);
}

}  // namespace

// clang-format off
Demuxer au_demuxer = {
    "au", "Sun AU", 0, au_demuxer_probe, au_demuxer_open, au_demuxer_next_packet, au_demuxer_close, nullptr,
    nullptr, 0, "au", 0, nullptr, nullptr, nullptr,
};

Muxer au_muxer = {
    "au", "Sun AU", "audio/basic", "au", 0, CodecIdentifier::Pcm16Be, CodecIdentifier::None,
    au_muxer_write_header, au_muxer_write_packet, au_muxer_write_trailer, 0, nullptr, nullptr, au_codec_tag_lists,
    nullptr,
};
// clang-format on
