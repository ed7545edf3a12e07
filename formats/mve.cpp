// Interplay MVE: a signature, then chunks of opcodes. A chunk's opcodes set
// the timer, buffer sizes, audio format and palette and point at its audio,
// decoding map and video data; the chunk's audio packet is delivered first,
// then its video packet (map and data together).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "formats/game_formats.h"
#include "util/byte_order.h"
#include "util/log.h"
#include "util/mathematics.h"

namespace {

constexpr char MVE_SIGNATURE[20] = {'I', 'n', 't', 'e', 'r', 'p', 'l', 'a', 'y', ' ', 'M',
                                    'V', 'E', ' ', 'F', 'i', 'l', 'e', 0x1A, 0};
// The signature fills the first 20 bytes; the chunks start at this fixed offset.
constexpr int64_t MVE_FIRST_CHUNK = 26;
constexpr int MVE_CLOCK = 90000;
constexpr int MVE_DPCM_HEADER = 6;  // the DPCM decoder reads its starting values from it; PCM skips it

// What processing a chunk returns: either the chunk's own type, which is below 6, or one of the
// large values, which cannot clash with a type. MveVideo and MvePacketLoaded can share 3 because a
// video chunk's type is not returned as such; it goes on to mve_load_packet.
enum MveChunkResult : int {
    MveInitAudio = 0,
    MveAudioOnly = 1,
    MveInitVideo = 2,
    MveVideo = 3,
    MvePacketLoaded = 3,
    MveDone = 0xFFFC,
    MveNoMemory = 0xFFFD,
    MveEndOfFile = 0xFFFE,
    MveInvalid = 0xFFFF,
};

// Where an opcode's data lies in the file, kept so that it can be read after the whole chunk has
// been walked.
struct MvePiece {
    int64_t position;  // 0: none pending
    int32_t size;
};

struct MveDemuxerState {
    float fps;
    // Video packet spacing in ticks of the 90 kHz clock.
    int32_t frame_pts_step;
    uint32_t video_width;
    uint32_t video_height;
    int64_t video_pts;
    int32_t audio_bits;
    int32_t audio_channels;
    int32_t audio_sample_rate;
    int32_t audio_codec;  // 0: no audio
    // Sample frames delivered so far, from which each audio packet's pts is worked out.
    int64_t audio_frame_count;
    int32_t video_stream_index;
    // -1 until an audio stream is added; audio pieces met without one are dropped.
    int32_t audio_stream_index;
    MvePiece audio_chunk;
    MvePiece video_chunk;
    MvePiece decoding_map_chunk;
    // Where reading resumes once the pending pieces are delivered, since fetching them moves the
    // byte stream elsewhere.
    int64_t next_chunk_position;
    // The video codec session points at this member, so later palette opcodes reach it without a
    // packet.
    PaletteUpdate palette;
};

int mve_demuxer_probe(const ProbeBuffer *probe) {
    if (!probe->data || probe->size < 20) return 0;
    return std::memcmp(probe->data, MVE_SIGNATURE, 20) == 0 ? 100 : 0;
}

// Reads one piece into the packet at its end; the piece is then no longer pending.
bool mve_read_piece(ByteStream *s, MvePiece *piece, uint8_t *destination) {
    if (bytestream_seek(s, piece->position, SEEK_SET) < 0) return false;
    // Cleared before the read, so a piece that fails is not tried again.
    piece->position = 0;
    return bytestream_read_bytes(s, destination, piece->size) == piece->size;
}

// Delivers at most one pending piece of the current chunk per call: audio first, then map and
// video data joined. With nothing left it moves to next_chunk_position and returns MveDone, which
// tells mve_process_chunk to read another chunk.
int mve_load_packet(MveDemuxerState *st, ByteStream *s, Packet *packet) {
    if (st->audio_chunk.position && st->audio_stream_index < 0) st->audio_chunk.position = 0;
    if (st->audio_chunk.position) {
        MvePiece piece = st->audio_chunk;
        st->audio_chunk.position = 0;
        // PCM has no use for the starting values, so its packet begins after them; a DPCM packet
        // keeps them.
        if (st->audio_codec != CodecIdentifier::InterplayDpcm) {
            piece.position += MVE_DPCM_HEADER;
            piece.size -= MVE_DPCM_HEADER;
        }
        if (piece.size < 0 || (st->audio_codec == CodecIdentifier::InterplayDpcm && piece.size < MVE_DPCM_HEADER))
            return MveInvalid;
        if (bytestream_seek(s, piece.position, SEEK_SET) < 0) return MveEndOfFile;
        // An empty PCM piece still gives a packet, with no payload, so an allocation stands in for
        // the read.
        const int r = piece.size ? packet_read_from_bytestream(s, packet, piece.size) : packet_alloc_payload(packet, 0);
        if (r == ResultCode::NoMemory) return MveNoMemory;
        if (r != piece.size) {
            if (r > 0) packet_release(packet);
            return MveEndOfFile;
        }
        packet->stream_number = st->audio_stream_index;
        // 22050 sample frames at 22050 Hz come to 90000 ticks, one second. The rate is not zero
        // here, because mve_init_audio refuses that.
        packet->pts = st->audio_frame_count * MVE_CLOCK / st->audio_sample_rate;
        // DPCM spends one byte per sample after its six header bytes: 1006 bytes in stereo are 500
        // sample frames. For 16-bit stereo PCM, 2000 bytes are 2000 / 2 / 2 = 500 as well.
        if (st->audio_codec == CodecIdentifier::InterplayDpcm)
            st->audio_frame_count += (piece.size - MVE_DPCM_HEADER) / st->audio_channels;
        else
            st->audio_frame_count += piece.size / st->audio_channels / (st->audio_bits / 8);
        return MvePacketLoaded;
    }
    if (!st->decoding_map_chunk.position) {
        st->video_chunk.position = 0;  // data without a map has nothing to be drawn with
        if (bytestream_seek(s, st->next_chunk_position, SEEK_SET) < 0) return MveEndOfFile;
        return MveDone;
    }
    if (!st->video_chunk.position) {
        // A map without video data: nothing a decoder could use.
        st->decoding_map_chunk.position = 0;
        if (bytestream_seek(s, st->next_chunk_position, SEEK_SET) < 0) return MveEndOfFile;
        return MveDone;
    }
    // Both sizes come from 16-bit fields, so their sum fits an int.
    const int map = st->decoding_map_chunk.size, video = st->video_chunk.size;
    if (packet_alloc_payload(packet, map + video) < 0) return MveNoMemory;
    // Must be taken before mve_read_piece clears the position.
    packet->byte_position = st->decoding_map_chunk.position;
    if (!mve_read_piece(s, &st->decoding_map_chunk, packet->payload) ||
        !mve_read_piece(s, &st->video_chunk, packet->payload + map)) {
        packet_release(packet);
        return MveEndOfFile;
    }
    packet->stream_number = st->video_stream_index;
    packet->pts = st->video_pts;
    st->video_pts += st->frame_pts_step;
    return MvePacketLoaded;
}

// Turns the timer opcode into a pts step. A rate of 8341 with subdivision 8 is 66728 microseconds
// a frame, about 14.99 frames a second, and 90000 / 14.99 is cut down to 6005 ticks.
int mve_create_timer(MveDemuxerState *st, const uint8_t *data, int size, int version) {
    if (version != 0 || size > 6 || size < 6) return MveInvalid;
    const uint32_t rate = load_le32(data);
    const uint32_t subdivision = load_le16(data + 4);
    const double ticks = double(rate) * subdivision;  // microseconds per frame
    if (ticks <= 0) return MveInvalid;
    st->fps = static_cast<float>(1000000.0 / ticks);
    const double step = MVE_CLOCK / double(st->fps);
    // Keeps the step at one tick or more, so that timestamps advance, and within an int32. Written
    // as a negation, it also refuses a NaN.
    if (!(step >= 1 && step < 1e9)) return MveInvalid;
    st->frame_pts_step = static_cast<int32_t>(step);
    return 0;
}

// Bit 0 of the flags means stereo, bit 1 means 16-bit samples, and bit 2 means DPCM, though only
// in version 1. Flags of 3 give two channels of 16 bits.
int mve_init_audio(MveDemuxerState *st, const uint8_t *data, int size, int version) {
    if (version > 1 || size > 10 || size < 6) return MveInvalid;
    const int flags = load_le16(data + 2);
    const int rate = load_le16(data + 4);
    if (rate == 0) return MveInvalid;
    st->audio_sample_rate = rate;
    st->audio_channels = (flags & 1) + 1;
    st->audio_bits = (((flags >> 1) & 1) + 1) * 8;
    if (version == 1 && (flags & 4))
        st->audio_codec = CodecIdentifier::InterplayDpcm;
    else
        st->audio_codec = st->audio_bits == 16 ? CodecIdentifier::Pcm16Le : CodecIdentifier::Pcm8Unsigned;
    return 0;
}

int mve_set_palette(MveDemuxerState *st, const uint8_t *data, int size) {
    // The largest opcode, 0x304 bytes, is the 4-byte range and 256 entries of 3 bytes.
    if (size > 0x304 || size < 4) return MveInvalid;
    const int first = load_le16(data), count = load_le16(data + 2);
    const int last = first + count - 1;
    // Both ends of the range must lie in the 256-entry palette and the data must hold all its
    // colours, or the loop would run outside one or the other.
    if (first > 255 || last > 255 || 4 + 3 * count > size) return MveInvalid;
    for (int i = 0; i < count; i++) {
        const uint8_t *rgb = data + 4 + 3 * i;
        // Components have 6 bits; the shifts place each in its byte and scale it by 4, so 63, 0, 0
        // becomes 0xFC0000.
        st->palette.palette[first + i] = uint32_t(rgb[0] & 63) << 18 | uint32_t(rgb[1] & 63) << 10 | uint32_t(rgb[2] & 63) << 2;
    }
    st->palette.palette_changed = 1;
    return 0;
}

// Opcodes whose data is only pointed at: audio, decoding map, video data.
void mve_record(MvePiece *piece, int64_t position, int size) {
    piece->position = position;
    piece->size = size;
}

// Handles one opcode and, on success, leaves the stream at the next one: set-up data is read in
// full, while recorded and unknown data is skipped. If a chunk repeats a recorded opcode, the
// later piece replaces the earlier.
int mve_run_opcode(MveDemuxerState *st, ByteStream *s, int type, int version, int size) {
    const int64_t position = bytestream_tell(s);
    switch (type) {
        case 0x08: mve_record(&st->audio_chunk, position, size); break;
        case 0x0F: mve_record(&st->decoding_map_chunk, position, size); break;
        case 0x11: mve_record(&st->video_chunk, position, size); break;
        case 0x02:
        case 0x03:
        case 0x05:
        case 0x0C: {
            // Large enough for a full palette, the biggest of the four opcodes read into it; the
            // size is checked before the read.
            uint8_t data[0x304];
            if (size > int(sizeof data)) return MveInvalid;
            if (bytestream_read_bytes(s, data, size) != size) return MveInvalid;
            if (type == 0x02) return mve_create_timer(st, data, size, version);
            if (type == 0x03) return mve_init_audio(st, data, size, version);
            if (type == 0x0C) return mve_set_palette(st, data, size);
            if (version > 2 || size > 8 || size < 4) return MveInvalid;
            // Sizes are stored in blocks of 8 pixels: 40 by 25 means 320 by 200.
            st->video_width = 8u * load_le16(data);
            st->video_height = 8u * load_le16(data + 2);
            return 0;
        }
        default: break;
    }
    bytestream_skip(s, size);
    return 0;
}

// Hands out what the last chunk still has pending before it touches a new one. A chunk with sound
// and picture thus takes two calls, and the third goes on to the next chunk.
int mve_process_chunk(MveDemuxerState *st, ByteStream *s, Packet *packet) {
    int result = mve_load_packet(st, s, packet);
    if (result != MveDone) return result;
    if (bytestream_is_at_end(s)) return MveEndOfFile;
    uint8_t header[4];
    if (bytestream_read_bytes(s, header, 4) != 4) return MveInvalid;
    int remaining = load_le16(header);
    const int chunk_type = load_le16(header + 2);
    if (chunk_type >= 6) return MveInvalid;
    while (remaining > 0) {
        if (bytestream_is_at_end(s)) return MveEndOfFile;
        uint8_t op[4];
        if (bytestream_read_bytes(s, op, 4) != 4) return MveInvalid;
        const int size = load_le16(op), type = op[2], version = op[3];
        // The chunk's length counts each opcode's 4-byte header as well as its data. Going below
        // zero means the opcode reaches past the end of its chunk.
        remaining -= 4 + size;
        if (remaining < 0 || type > 0x15) return MveInvalid;
        if (mve_run_opcode(st, s, type, version, size) != 0) return MveInvalid;
    }
    // Must be saved before mve_load_packet, which seeks back into the chunk for the pieces.
    st->next_chunk_position = bytestream_tell(s);
    if (chunk_type == MveAudioOnly || chunk_type == MveVideo) return mve_load_packet(st, s, packet);
    return chunk_type;
}

// Called after the set-up chunks have run, since the picture size, timer and audio format all come
// from their opcodes.
int mve_add_streams(Container *c, MveDemuxerState *st) {
    if (st->video_width == 0 || st->video_height == 0) {
        log_message(c, LogLevel::Error, "MVE file without a picture size\n");
        return ResultCode::Invalid;
    }
    if (st->frame_pts_step <= 0) {
        log_message(c, LogLevel::Error, "MVE file without a frame timer\n");
        return ResultCode::Invalid;
    }
    ContainerStream *vs = container_add_stream(c, 0);
    if (!vs) return ResultCode::NoMemory;
    container_stream_set_time_unit(vs, 33, 1, MVE_CLOCK);
    st->video_stream_index = vs->index;
    CodecSession *cs = vs->codec_session;
    cs->media_type = MediaType::Video;
    cs->codec_id = CodecIdentifier::InterplayMveVideo;
    cs->width = static_cast<int>(st->video_width);
    cs->height = static_cast<int>(st->video_height);
    cs->palette_control = &st->palette;
    // The rate the packets' timestamps step at (the timer's microseconds
    // rounded down to the 90 kHz clock), so that frames keep their times;
    // the timer's own rate (125000/8341 for the usual 66728 us) has terms
    // encoders such as MPEG-4's cannot code.
    Ratio rate{};
    // A step of 6005 gives 90000/6005, reduced to 18000/1201.
    ratio_reduce(&rate.num, &rate.den, MVE_CLOCK, st->frame_pts_step, INT32_MAX);
    if (rate.num > 0 && rate.den > 0) vs->base_frame_rate = rate;
    if (!st->audio_codec) return 0;
    ContainerStream *as = container_add_stream(c, 0);
    if (!as) return ResultCode::NoMemory;
    container_stream_set_time_unit(as, 33, 1, MVE_CLOCK);
    st->audio_stream_index = as->index;
    CodecSession *a = as->codec_session;
    a->media_type = MediaType::Audio;
    a->codec_id = st->audio_codec;
    a->channels = st->audio_channels;
    a->sample_rate = st->audio_sample_rate;
    a->bits_per_sample = st->audio_bits;
    a->bit_rate = st->audio_sample_rate * st->audio_channels * st->audio_bits;
    // At 16 bits, DPCM halves the rate by coding each sample in one byte: stereo at 22050 Hz drops
    // from 705600 to 352800 bits a second.
    if (st->audio_codec == CodecIdentifier::InterplayDpcm) a->bit_rate /= 2;
    a->block_align = st->audio_bits * st->audio_channels;
    return 0;
}

// Runs the set-up chunks through the same code that later delivers packets, then adds the streams
// from what they left in the state.
int mve_demuxer_open(Container *c, const ContainerParameters *) {
    auto *st = static_cast<MveDemuxerState *>(c->format_state);
    ByteStream *s = &c->byte_stream;
    // Needed before the first mve_process_chunk: with nothing pending, that call begins by seeking
    // to this position.
    st->next_chunk_position = MVE_FIRST_CHUNK;
    st->audio_stream_index = -1;
    Packet unused{};
    packet_init(&unused);
    if (bytestream_seek(s, MVE_FIRST_CHUNK, SEEK_SET) < 0) return ResultCode::Io;
    // Set-up chunks deliver no packet; anything a broken file makes them load is dropped.
    const int first = mve_process_chunk(st, s, &unused);
    packet_release(&unused);
    if (first != MveInitVideo) {
        log_message(c, LogLevel::Error, "MVE file does not begin with a video set-up chunk\n");
        return ResultCode::Invalid;
    }
    uint8_t header[4];
    if (bytestream_read_bytes(s, header, 4) != 4) return ResultCode::Io;
    // The header was only looked at, to learn whether an audio set-up chunk follows; a video chunk
    // in its place means a file without sound.
    bytestream_seek(s, -4, SEEK_CUR);
    if (load_le16(header + 2) == MveVideo) {
        st->audio_codec = 0;
    } else {
        const int second = mve_process_chunk(st, s, &unused);
        packet_release(&unused);
        if (second != MveInitAudio) {
            log_message(c, LogLevel::Error, "MVE audio set-up chunk missing\n");
            return ResultCode::Invalid;
        }
    }
    return mve_add_streams(c, st);
}

int mve_demuxer_next_packet(Container *c, Packet *packet) {
    auto *st = static_cast<MveDemuxerState *>(c->format_state);
    // Set-up chunks and chunks without data deliver nothing; reading goes on
    // past them (each takes at least its header) up to the shutdown chunk.
    for (;;) {
        switch (mve_process_chunk(st, &c->byte_stream, packet)) {
            case MvePacketLoaded: return 0;
            case MveNoMemory: return ResultCode::NoMemory;
            case MveEndOfFile: return ResultCode::Io;
            case MveInvalid: return ResultCode::Invalid;
            case MveInitAudio:
            case MveInitVideo:
            case MveDone: continue;
            // The remaining chunk types, 4 and 5, end the reading.
            default: return ResultCode::Io;
        }
    }
}

// The state owns no memory of its own, so there is nothing to free.
int mve_demuxer_close(Container *) { return 0; }

}  // namespace

// clang-format off
Demuxer mve_demuxer = {
    "ipmovie", "Interplay MVE", sizeof(MveDemuxerState), mve_demuxer_probe, mve_demuxer_open,
    mve_demuxer_next_packet, mve_demuxer_close, nullptr, nullptr, 0, "mve", 0, nullptr, nullptr, nullptr,
};
// clang-format on
