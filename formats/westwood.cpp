// Westwood Studios media: AUD sound files (little-endian chunks marked 0xDEAF)
// and VQA movies (an IFF FORM with big-endian chunk sizes).
#include <cstdio>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "formats/game_formats.h"
#include "util/byte_order.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// Fixed sizes of the AUD format: the file header is read whole as 12 bytes, and each sound chunk
// starts with 8 bytes of its own.
constexpr int AUD_HEADER_SIZE = 12;
constexpr int AUD_CHUNK_HEADER_SIZE = 8;
constexpr uint32_t AUD_CHUNK_SIGNATURE = 0x0000DEAF;
constexpr int AUD_WESTWOOD_COMPRESSION = 99;

constexpr int VQA_HEADER_OFFSET = 20;
constexpr int VQA_HEADER_SIZE = 42;
constexpr int VQA_DEFAULT_RATE = 22050;

// A constexpr wrapper, so that the tags can serve as case labels. The array parameter of five
// characters takes only four-letter literals with their terminator. The value compares equal to
// load_be32 of the same four bytes in the file.
constexpr uint32_t tag(const char (&t)[5]) { return fourcc_be(t); }

// Filled by wsaud_demuxer_open from the file header. wsaud_demuxer_next_packet then uses the
// channel count and advances sample_count, which is the timestamp of the next packet.
struct WsAudDemuxerState {
    int32_t sample_rate;
    int32_t channels;
    int32_t bits;
    int32_t codec;
    int32_t stream_index;
    int64_t sample_count;
};

struct WsVqaDemuxerState {
    int32_t sample_rate;
    int32_t channels;
    int32_t audio_stream_index;  // -1 without sound
    int32_t video_stream_index;
    int64_t audio_frame_count;
    int64_t video_frame_count;
};

// ---- AUD ----

int wsaud_demuxer_probe(const ProbeBuffer *probe) {
    // The size test must come first, because the last byte looked at is number 11.
    if (!probe->data || probe->size < AUD_HEADER_SIZE) return 0;
    const int rate = load_le16(probe->data);
    return rate >= 8000 && rate <= 48000 && probe->data[11] == AUD_WESTWOOD_COMPRESSION ? 50 : 0;
}

int wsaud_demuxer_open(Container *c, const ContainerParameters *) {
    auto *st = static_cast<WsAudDemuxerState *>(c->format_state);
    uint8_t h[AUD_HEADER_SIZE];
    if (bytestream_read_bytes(&c->byte_stream, h, AUD_HEADER_SIZE) != AUD_HEADER_SIZE) return ResultCode::Io;
    // Opening asks less than probing: any rate but zero passes here, while the probe wants 8000 to
    // 48000. Zero has to be refused because the rate becomes the divisor of the stream's time
    // unit.
    if (h[11] != AUD_WESTWOOD_COMPRESSION || load_le16(h) == 0) {
        log_message(c, LogLevel::Error, "Westwood AUD file with compression %d or no sample rate\n", h[11]);
        return ResultCode::Invalid;
    }
    st->sample_rate = load_le16(h);
    st->codec = CodecIdentifier::WestwoodImaAdpcm;
    // Bit 0 of the flag byte selects stereo and bit 1 selects 16-bit samples: a value of 3 gives 2
    // channels and 16 bits, a value of 0 gives mono and 8 bits.
    st->channels = (h[10] & 1) + 1;
    st->bits = h[10] & 2 ? 16 : 8;
    ContainerStream *s = container_add_stream(c, 0);
    if (!s) return ResultCode::NoMemory;
    container_stream_set_time_unit(s, 33, 1, st->sample_rate);
    st->stream_index = s->index;
    CodecSession *cs = s->codec_session;
    cs->media_type = MediaType::Audio;
    cs->codec_id = st->codec;
    cs->channels = st->channels;
    cs->sample_rate = st->sample_rate;
    cs->bits_per_sample = st->bits;
    cs->bit_rate = st->sample_rate * st->channels * st->bits / 4;
    cs->block_align = st->bits * st->channels;
    return 0;
}

int wsaud_demuxer_next_packet(Container *c, Packet *packet) {
    auto *st = static_cast<WsAudDemuxerState *>(c->format_state);
    uint8_t h[AUD_CHUNK_HEADER_SIZE];
    if (bytestream_read_bytes(&c->byte_stream, h, AUD_CHUNK_HEADER_SIZE) != AUD_CHUNK_HEADER_SIZE) return ResultCode::Io;
    // The marker sits in the last four bytes of the chunk header. A mismatch means that the reader
    // is no longer at a chunk start, so it stops instead of trusting the size.
    if (load_le32(h + 4) != AUD_CHUNK_SIGNATURE) return ResultCode::Invalid;
    const int size = load_le16(h);
    const int r = packet_read_exact(&c->byte_stream, packet, size);
    if (r < 0) return r;
    packet->stream_number = st->stream_index;
    // The timestamp is taken before the counter moves, so it names the packet's first sample. A
    // 512-byte stereo chunk then adds 2 * 512 / 2 = 512 samples per channel.
    packet->pts = st->sample_count;
    st->sample_count += 2 * size / st->channels;  // two samples in every byte
    return 0;
}

// Serves both demuxers: their states hold nothing but integers, so there is nothing to release.
int westwood_close(Container *) { return 0; }

// ---- VQA ----

int wsvqa_demuxer_probe(const ProbeBuffer *probe) {
    // Twelve bytes cover the FORM tag, its four-byte size, which is not checked, and the WVQA type
    // at offset 8.
    if (!probe->data || probe->size < 12) return 0;
    return std::memcmp(probe->data, "FORM", 4) == 0 && std::memcmp(probe->data + 8, "WVQA", 4) == 0 ? 100 : 0;
}

// The tag was loaded big-endian, so its first letter is in the top byte and shifting from 24 down
// to 0 prints it in file order.
void wsvqa_log_tag(Container *c, int level, const char *what, uint32_t t) {
    log_message(c, level, "VQA %s chunk %c%c%c%c\n", what, int(t >> 24 & 0xFF), int(t >> 16 & 0xFF),
                int(t >> 8 & 0xFF), int(t & 0xFF));
}

// Adds the sound stream if the header announces one. Returning 0 without adding it is no error:
// audio_stream_index then keeps the -1 set by wsvqa_demuxer_open, and the sound chunks are skipped
// later.
int wsvqa_add_audio(Container *c, WsVqaDemuxerState *st, const uint8_t *h) {
    const int version = load_le16(h), flags = load_le16(h + 2);
    const int rate = load_le16(h + 24), channels = h[26];
    // A zero rate normally means no sound. Version 1 with flags of 1 is the exception and falls
    // back to the defaults below: with rate and channels both zero it becomes 22050 Hz mono.
    if (rate == 0 && !(version == 1 && flags == 1)) return 0;
    ContainerStream *as = container_add_stream(c, 0);
    if (!as) return ResultCode::NoMemory;
    container_stream_set_time_unit(as, 33, 1, 15);
    st->audio_stream_index = as->index;
    CodecSession *a = as->codec_session;
    a->media_type = MediaType::Audio;
    a->codec_id = version == 1 ? CodecIdentifier::WestwoodSnd1 : CodecIdentifier::WestwoodImaAdpcm;
    a->sample_rate = rate ? rate : VQA_DEFAULT_RATE;
    a->channels = channels ? channels : 1;
    a->bits_per_sample = 16;
    a->bit_rate = a->sample_rate * a->channels * 16 / 4;
    a->block_align = a->channels * 16;
    st->sample_rate = a->sample_rate;
    st->channels = a->channels;
    return 0;
}

int wsvqa_demuxer_open(Container *c, const ContainerParameters *) {
    auto *st = static_cast<WsVqaDemuxerState *>(c->format_state);
    ByteStream *s = &c->byte_stream;
    // Must be set before wsvqa_add_audio can return early, since 0 is a valid stream index and
    // would not read as "no sound".
    st->audio_stream_index = -1;
    ContainerStream *vs = container_add_stream(c, 0);
    if (!vs) return ResultCode::NoMemory;
    container_stream_set_time_unit(vs, 33, 1, 15);
    st->video_stream_index = vs->index;
    CodecSession *cs = vs->codec_session;
    cs->media_type = MediaType::Video;
    cs->codec_id = CodecIdentifier::WestwoodVqa;
    // Offset 20 is the 12 bytes seen by the probe plus one 8-byte chunk header, which is passed
    // over unread.
    if (bytestream_seek(s, VQA_HEADER_OFFSET, SEEK_SET) < 0) return ResultCode::Io;
    // The 42 header bytes are kept as the codec's extra data. The zeroed padding behind them is
    // not counted in extra_data_size.
    cs->extra_data = static_cast<uint8_t *>(memory_alloc_zeroed(VQA_HEADER_SIZE + PACKET_PADDING_SIZE));
    if (!cs->extra_data) return ResultCode::NoMemory;
    if (bytestream_read_bytes(s, cs->extra_data, VQA_HEADER_SIZE) != VQA_HEADER_SIZE) return ResultCode::Io;
    cs->extra_data_size = VQA_HEADER_SIZE;
    const uint8_t *h = cs->extra_data;
    cs->width = load_le16(h + 6);
    cs->height = load_le16(h + 8);
    if (cs->width == 0 || cs->height == 0) {
        log_message(c, LogLevel::Error, "VQA header without a picture size\n");
        return ResultCode::Invalid;
    }
    const int r = wsvqa_add_audio(c, st, h);
    if (r < 0) return r;
    // Walks the chunks up to and including FINF, which leaves the input at the first chunk for
    // wsvqa_demuxer_next_packet. Unknown chunks are logged but skipped like the known ones.
    for (;;) {
        uint8_t chunk[8];
        if (bytestream_read_bytes(s, chunk, 8) != 8) return ResultCode::Io;
        const uint32_t t = load_be32(chunk);
        switch (t) {
            case tag("CINF"): case tag("CINH"): case tag("CIND"): case tag("PINF"):
            case tag("PINH"): case tag("PIND"): case tag("FINF"): case tag("CMDS"): break;
            default: wsvqa_log_tag(c, LogLevel::Error, "header with unknown", t); break;
        }
        bytestream_skip(s, load_be32(chunk + 4));
        // Only FINF may be the last thing in the file at this point; an end behind another chunk
        // means that the header is incomplete.
        if (bytestream_is_at_end(s) && t != tag("FINF")) return ResultCode::Io;
        if (t == tag("FINF")) break;
    }
    st->audio_frame_count = st->video_frame_count = 0;
    return 0;
}

// Reads on until a chunk yields a packet, so one call may pass over several chunks.
int wsvqa_demuxer_next_packet(Container *c, Packet *packet) {
    auto *st = static_cast<WsVqaDemuxerState *>(c->format_state);
    ByteStream *s = &c->byte_stream;
    for (;;) {
        uint8_t chunk[8];
        if (bytestream_read_bytes(s, chunk, 8) != 8) return ResultCode::Io;
        const uint32_t t = load_be32(chunk), size = load_be32(chunk + 4);
        const int padding = size & 1;
        const bool sound = t == tag("SND1") || t == tag("SND2");
        if ((sound && st->audio_stream_index >= 0) || t == tag("VQFR")) {
            // The size is unsigned 32-bit in the file but is handed on as an int, so larger values
            // are refused before the cast.
            if (size > 0x7FFFFFFF) return ResultCode::Invalid;
            const int r = packet_read_exact(s, packet, int(size));
            if (r < 0) return ResultCode::Io;
            packet->stream_number = sound ? st->audio_stream_index : st->video_stream_index;
            // A chunk of odd size is followed by one pad byte: after 5 bytes of data one more is
            // skipped, or the next tag would be read one byte early.
            if (padding) bytestream_skip(s, 1);
            return 0;
        }
        if (!sound && t != tag("SND0") && t != tag("CMDS")) wsvqa_log_tag(c, LogLevel::Info, "skipped", t);
        // Widened before the addition, because 0xFFFFFFFF + 1 would wrap to 0 in 32 bits and skip
        // nothing.
        bytestream_skip(s, int64_t{size} + padding);
        if (bytestream_is_at_end(s)) return ResultCode::Io;
    }
}

}  // namespace

// clang-format off
Demuxer wsaud_demuxer = {
    "wsaud", "Westwood Studios audio", sizeof(WsAudDemuxerState), wsaud_demuxer_probe, wsaud_demuxer_open,
    wsaud_demuxer_next_packet, westwood_close, nullptr, nullptr, 0, "aud", 0, nullptr, nullptr, nullptr,
};
Demuxer wsvqa_demuxer = {
    "wsvqa", "Westwood Studios VQA", sizeof(WsVqaDemuxerState), wsvqa_demuxer_probe, wsvqa_demuxer_open,
    wsvqa_demuxer_next_packet, westwood_close, nullptr, nullptr, 0, "vqa", 0, nullptr, nullptr, nullptr,
};
// clang-format on
