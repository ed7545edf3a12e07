// Smacker movies (SMK2/SMK4): a header with frame and audio tables and the
// video decoder's Huffman trees, then frames of an optional palette change,
// up to seven audio chunks and the video data. Palette changes are applied
// here and the whole palette travels with every video packet; a frame's
// audio chunks are handed out after its picture.
#include <cstdio>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "container/bytestream.h"
#include "container/input_damage.h"
#include "formats/game_formats.h"
#include "util/byte_order.h"
#include "util/log.h"
#include "util/mathematics.h"
#include "util/memory.h"

namespace {

// Each frame starts where the one before it ended, so next_frame_position leads through the file
// and frames must be read in order. Opening reads the tables, adds the streams and leaves that
// position just behind the Huffman trees. A call for a packet first empties the sound still
// pending and only then reads another frame, which returns the picture and queues the frame's
// sound. The palette in the state carries over from frame to frame, and pending_last must be -1
// whenever nothing waits.
constexpr int SMK_TRACKS = 7;
constexpr int SMK_PALETTE_BYTES = 768;
// Keeps frame_count * 4, the length of the frame size table, within 32 bits.
constexpr uint32_t SMK_MAX_FRAMES = 16777216;
constexpr uint32_t SMK_MAX_TREE_SIZE = 0x3FFFFFFE;
constexpr int SMK_DEFAULT_FRAME_UNITS = 10000;  // a rate word of 0 means 10 frames per second

constexpr uint32_t SMK_RATE_MASK = 0xFFFFFF;
constexpr uint32_t SMK_TRACK_ABSENT = 1u << 27;
constexpr uint32_t SMK_STEREO = 1u << 28;
constexpr uint32_t SMK_16BIT = 1u << 29;
constexpr uint32_t SMK_COMPRESSED = 1u << 31;

struct SmackerDemuxerState {
    uint32_t signature;
    uint32_t width, height, frame_count;
    int32_t frame_rate_word;
    uint32_t flags;
    uint32_t audio_sizes[SMK_TRACKS];
    uint32_t tree_size;
    uint32_t tree_sizes[4];  // map, colour, full, type
    uint32_t audio_rates[SMK_TRACKS];
    uint32_t padding;
    uint32_t *frame_sizes;
    uint8_t *frame_flags;
    uint32_t current_frame;
    int32_t version4;
    uint8_t palette[SMK_PALETTE_BYTES];
    int32_t audio_streams[SMK_TRACKS];  // -1: no stream for the track
    int32_t video_stream_index;
    Packet pending_audio[SMK_TRACKS];   // this frame's audio, handed out last first
    // Track of the packet in the same slot. Slots fill without gaps, so the two numbers differ
    // when a frame leaves out a track.
    int32_t pending_tracks[SMK_TRACKS];
    int32_t pending_last;               // index of the last pending packet, -1 when none
    int64_t next_frame_position;
    int64_t audio_pts[SMK_TRACKS];
};

// 6-bit palette components to 8 bits, the top bits repeated below.
constexpr uint8_t smacker_expand(int v) { return static_cast<uint8_t>(v << 2 | v >> 4); }

int smacker_demuxer_probe(const ProbeBuffer *probe) {
    if (!probe->data || probe->size < 4) return 0;
    return std::memcmp(probe->data, "SMK", 3) == 0 && (probe->data[3] == '2' || probe->data[3] == '4') ? 100 : 0;
}

// Reads size bytes into a new block; the block grows only as the bytes
// arrive, so a stated size far beyond the input costs nothing.
uint8_t *smacker_read_block(ByteStream *s, uint32_t size, int extra_front, int *result) {
    // extra_front zero bytes stay ahead of the data for the caller to fill, and zeroed padding
    // follows it. The caller owns the block; on failure the return is null and *result holds the
    // reason.
    Packet p{};
    packet_init(&p);
    if (size > uint32_t(INT32_MAX - extra_front - PACKET_PADDING_SIZE)) {
        *result = ResultCode::Invalid;
        return nullptr;
    }
    const int r = packet_read_exact(s, &p, int(size));
    if (r < 0) {
        *result = r;
        return nullptr;
    }
    auto *block = static_cast<uint8_t *>(memory_alloc_zeroed(size_t(size) + extra_front + PACKET_PADDING_SIZE));
    if (block && size) std::memcpy(block + extra_front, p.payload, size);
    packet_release(&p);
    *result = block ? 0 : ResultCode::NoMemory;
    return block;
}

int smacker_add_video(Container *c, SmackerDemuxerState *st) {
    ContainerStream *vs = container_add_stream(c, 0);
    if (!vs) return ResultCode::NoMemory;
    st->video_stream_index = vs->index;
    CodecSession *v = vs->codec_session;
    v->pixel_layout = PixelLayout::Palette8;
    v->media_type = MediaType::Video;
    v->codec_id = CodecIdentifier::SmackerVideo;
    v->width = int(st->width);
    v->height = int(st->height);
    v->codec_tag = st->signature;
    // Frame duration in 10-microsecond units.
    int64_t units = st->frame_rate_word < 0 ? -int64_t{st->frame_rate_word} : int64_t{st->frame_rate_word} * 100;
    if (units == 0) units = SMK_DEFAULT_FRAME_UNITS;
    int num = 0, den = 0;
    // A negative word already counts these units, while a positive one counts milliseconds: 40 and
    // -4000 both give 4000/100000, reduced to 1/25 second per frame. Widening to 64 bits first
    // lets even the lowest int32 value be negated.
    ratio_reduce(&num, &den, units, 100000, INT32_MAX);
    container_stream_set_time_unit(vs, 33, num, den);
    return 0;
}

int smacker_add_audio(Container *c, SmackerDemuxerState *st) {
    for (int i = 0; i < SMK_TRACKS; i++) {
        // Set before the tests, so a track that is passed over still ends up marked as having no
        // stream.
        st->audio_streams[i] = -1;
        const uint32_t word = st->audio_rates[i];
        if ((word & SMK_RATE_MASK) == 0 || (word & SMK_TRACK_ABSENT)) continue;
        ContainerStream *as = container_add_stream(c, 0);
        if (!as) return ResultCode::NoMemory;
        st->audio_streams[i] = as->index;
        CodecSession *a = as->codec_session;
        a->codec_tag = load_le32(reinterpret_cast<const uint8_t *>("SMKA"));
        a->media_type = MediaType::Audio;
        const bool wide = word & SMK_16BIT;
        // Compression decides first: a compressed track gets the Smacker codec whatever its 16-bit
        // flag says, and that flag then sets only bits_per_sample.
        a->codec_id = word & SMK_COMPRESSED ? CodecIdentifier::SmackerAudio
                      : wide               ? CodecIdentifier::Pcm16Le
                                           : CodecIdentifier::Pcm8Unsigned;
        a->channels = word & SMK_STEREO ? 2 : 1;
        a->sample_rate = int(word & SMK_RATE_MASK);
        // Also feeds the clock below: 22050 Hz, stereo and 16 bits make 88200 ticks a second.
        a->bits_per_sample = wide ? 16 : 8;
        // One tick per decoded byte.
        container_stream_set_time_unit(as, 64, 1, a->channels * a->sample_rate * a->bits_per_sample / 8);
    }
    return 0;
}

int smacker_read_header(Container *c) {
    auto *st = static_cast<SmackerDemuxerState *>(c->format_state);
    ByteStream *s = &c->byte_stream;
    // Has to come before the first return, because 0 would mean that slot 0 holds a packet.
    st->pending_last = -1;
    uint8_t h[104];
    if (bytestream_read_bytes(s, h, 104) != 104) return container_log_cut_short(c, "Smacker header", 0);
    if (std::memcmp(h, "SMK", 3) != 0 || (h[3] != '2' && h[3] != '4')) return -1;
    st->signature = load_le32(h);
    st->width = load_le32(h + 4);
    st->height = load_le32(h + 8);
    st->frame_count = load_le32(h + 12);
    st->frame_rate_word = int32_t(load_le32(h + 16));
    st->flags = load_le32(h + 20);
    for (int i = 0; i < SMK_TRACKS; i++) st->audio_sizes[i] = load_le32(h + 24 + 4 * i);
    st->tree_size = load_le32(h + 52);
    for (int i = 0; i < 4; i++) st->tree_sizes[i] = load_le32(h + 56 + 4 * i);
    for (int i = 0; i < SMK_TRACKS; i++) st->audio_rates[i] = load_le32(h + 72 + 4 * i);
    st->padding = load_le32(h + 100);
    if (st->tree_size > SMK_MAX_TREE_SIZE) {
        log_message(c, LogLevel::Error, "Smacker tree size %u is too large\n", st->tree_size);
        return -1;
    }
    if (st->frame_count >= SMK_MAX_FRAMES) {
        log_message(c, LogLevel::Error, "Smacker frame count %u is too large\n", st->frame_count);
        return -1;
    }
    if (st->width == 0 || st->height == 0 || st->width > 16384 || st->height > 16384) {
        log_message(c, LogLevel::Error, "Smacker picture size %ux%u is not usable\n", st->width, st->height);
        return ResultCode::Invalid;
    }
    int r = 0;
    // The size table starts at byte 104, right behind the fixed header, and one flag byte per
    // frame follows it; with 100 frames the flags start at 504.
    auto *sizes = smacker_read_block(s, st->frame_count * 4, 0, &r);
    if (!sizes) return r == ResultCode::Io ? container_log_cut_short(c, "Smacker frame size table", 104) : r;
    st->frame_sizes = reinterpret_cast<uint32_t *>(sizes);
    // Converted in place: each word is loaded before its own four bytes are overwritten.
    for (uint32_t i = 0; i < st->frame_count; i++) st->frame_sizes[i] = load_le32(sizes + 4 * i);
    st->frame_flags = smacker_read_block(s, st->frame_count, 0, &r);
    if (!st->frame_flags)
        return r == ResultCode::Io ? container_log_cut_short(c, "Smacker frame type table", 104 + 4 * int64_t{st->frame_count}) : r;
    st->version4 = h[3] == '4';
    // The streams must exist before the trees are read, since those go into the picture stream's
    // codec session.
    if ((r = smacker_add_video(c, st)) < 0 || (r = smacker_add_audio(c, st)) < 0) return r;
    CodecSession *v = c->streams[st->video_stream_index]->codec_session;
    const int64_t trees_position = bytestream_tell(s);
    v->extra_data = smacker_read_block(s, st->tree_size, 16, &r);
    if (!v->extra_data) {
        if (r == ResultCode::Io) return container_log_cut_short(c, "Smacker Huffman trees", trees_position);
        if (r == ResultCode::NoMemory)
            log_message(c, LogLevel::Error, "no memory for %u bytes of Smacker trees\n", st->tree_size + 16);
        return r == ResultCode::NoMemory ? -1 : r;
    }
    v->extra_data_size = int(st->tree_size) + 16;
    // Fills the 16 bytes kept free in front of the trees with the four tree sizes, still in file
    // byte order.
    std::memcpy(v->extra_data, h + 56, 16);
    st->next_frame_position = bytestream_tell(s);
    return 0;
}

int smacker_demuxer_close(Container *c) {
    auto *st = static_cast<SmackerDemuxerState *>(c->format_state);
    // Goes over all slots. Packets already handed out are not released twice, as
    // smacker_hand_out_audio has reset their slots.
    for (Packet &p : st->pending_audio) packet_release(&p);
    memory_free(st->frame_sizes);
    memory_free(st->frame_flags);
    st->frame_sizes = nullptr;
    st->frame_flags = nullptr;
    return 0;
}

// A failed open is not closed: what the header read goes here.
int smacker_demuxer_open(Container *c, const ContainerParameters *) {
    const int r = smacker_read_header(c);
    if (r < 0) smacker_demuxer_close(c);
    return r;
}

// Palette commands: skip runs, copies from the previous palette, new entries.
void smacker_apply_palette(SmackerDemuxerState *st, const uint8_t *cmd, int size) {
    // Copies must take the colours from before this change, even where an earlier command has
    // already replaced them.
    uint8_t old[SMK_PALETTE_BYTES];
    std::memcpy(old, st->palette, sizeof old);
    int at = 0, done = 0;
    while (done < 256 && at < size) {
        const int b = cmd[at++];
        if (b & 0x80) {
            // 0x83 skips 4 entries. A skip may carry done past 256, which ends the loop.
            done += (b & 0x7F) + 1;
        } else if (b & 0x40) {
            if (at >= size) break;
            const int source = cmd[at++];
            int count = (b & 0x3F) + 1;
            // Copies stay inside both palettes.
            if (count > 256 - done) count = 256 - done;
            if (count > 256 - source) count = 256 - source;
            std::memcpy(st->palette + 3 * done, old + 3 * source, size_t(3 * count));
            done += (b & 0x3F) + 1;
        } else {
            // A new colour needs two more bytes; if they are missing it is dropped whole and the
            // remaining entries keep their colours.
            if (at + 2 > size) break;
            // 63 becomes 252 | 3 = 255 and 32 becomes 128 | 2 = 130, so the full 8-bit range is
            // reached.
            st->palette[3 * done] = smacker_expand(b & 0x3F);
            st->palette[3 * done + 1] = smacker_expand(cmd[at] & 0x3F);
            st->palette[3 * done + 2] = smacker_expand(cmd[at + 1] & 0x3F);
            at += 2;
            done++;
        }
    }
}

int smacker_hand_out_audio(SmackerDemuxerState *st, Packet *packet) {
    const int slot = st->pending_last--;
    *packet = st->pending_audio[slot];
    // The payload now belongs to the caller, so the slot is reset; otherwise close would release
    // it a second time.
    packet_init(&st->pending_audio[slot]);
    const int track = st->pending_tracks[slot];
    packet->stream_number = st->audio_streams[track];
    packet->pts = st->audio_pts[track];
    // Compressed chunks start with their decoded byte count; PCM decodes to itself.
    const bool compressed = st->audio_rates[track] & SMK_COMPRESSED;
    // Advanced after the packet took its time, so a chunk is stamped with its start. At 88200
    // ticks a second, 8820 decoded bytes move the track on by 0.1 seconds. A compressed chunk
    // under 4 bytes has no count to read and counts by its own size.
    st->audio_pts[track] += compressed && packet->payload_size >= 4 ? load_le32(packet->payload) : packet->payload_size;
    return 0;
}

int smacker_read_frame(Container *c, SmackerDemuxerState *st, Packet *packet) {
    ByteStream *s = &c->byte_stream;
    // This offset and current_frame change only on success, so a call after a failure starts again
    // at the head of the same frame.
    if (bytestream_seek(s, st->next_frame_position, SEEK_SET) < 0) return ResultCode::Io;
    const uint32_t entry = st->frame_sizes[st->current_frame];
    const uint8_t frame_flags = st->frame_flags[st->current_frame];
    // The two low bits are not part of the size: 0x1235 means 0x1234 bytes, and bit 0 is passed on
    // in the packet.
    uint32_t remaining = entry & ~3u;
    int palette_changed = 0;
    if (frame_flags & 1) {
        const int length = bytestream_read_u8_or_eof(s);
        // The length counts units of 4 bytes and includes its own byte: 3 means 12 bytes, 11 of
        // them commands. The largest, 255, gives 1019 and fits the buffer. A length of 0 and the
        // end of input are both refused.
        if (length <= 0 || uint32_t(4 * length) > remaining) return ResultCode::Invalid;
        remaining -= uint32_t(4 * length);
        uint8_t commands[4 * 255];
        const int size = 4 * length - 1;
        if (bytestream_read_bytes(s, commands, size) != size) return ResultCode::Io;
        smacker_apply_palette(st, commands, size);
        palette_changed = 1;
    }
    for (int track = 0; track < SMK_TRACKS; track++) {
        // Bit 0 stands for the palette, so track 0 is bit 1: flags of 0x05 mean a palette change
        // and sound for track 1.
        if (!(frame_flags & (2 << track))) continue;
        uint8_t word[4];
        if (bytestream_read_bytes(s, word, 4) != 4) return ResultCode::Io;
        const uint32_t size = load_le32(word);
        // The size includes its own 4 bytes; a smaller value would make size - 4 wrap.
        if (size < 4 || size > remaining) return ResultCode::Invalid;
        remaining -= size;
        // The chunk's bytes have already been taken off remaining, so the picture size comes out
        // right even though the sound is skipped.
        if (st->audio_streams[track] < 0) {
            bytestream_skip(s, size - 4);
            continue;
        }
        // The queue was emptied before this frame, so slots start at 0 and seven tracks cannot
        // need more than the seven there are.
        const int slot = st->pending_last + 1;
        Packet *p = &st->pending_audio[slot];
        const int r = packet_read_exact(s, p, int(size - 4));
        if (r < 0) return r;
        st->pending_tracks[slot] = track;
        st->pending_last = slot;
    }
    // What is left is the picture; the limit leaves room for the 769 bytes put in front of it.
    if (remaining > uint32_t(INT32_MAX - 1 - SMK_PALETTE_BYTES)) return ResultCode::Invalid;
    const int r = packet_read_exact(s, packet, int(remaining));
    if (r < 0) return r;
    uint8_t front[1 + SMK_PALETTE_BYTES];
    // Bit 0 tells of a palette change and bit 1 repeats the low bit of the size entry, so both
    // together give 3.
    front[0] = static_cast<uint8_t>(palette_changed | (entry & 1) << 1);
    std::memcpy(front + 1, st->palette, SMK_PALETTE_BYTES);
    const int p = packet_prepend(packet, front, sizeof front);
    if (p < 0) return p;
    packet->stream_number = st->video_stream_index;
    st->current_frame++;
    st->next_frame_position = bytestream_tell(s);
    return 0;
}

// The header's frame count tells a cut file from a whole one.
void smacker_note_cut(Container *c, const SmackerDemuxerState *st) {
    const int64_t size = bytestream_get_size(&c->byte_stream);
    // A frame start at or past the end means that the frames before it were whole. Otherwise the
    // break lies inside the frame and is reported at its start.
    if (size >= 0 && st->next_frame_position >= size)
        container_note_damage(c, "truncated: the file ends after frame %u of the %u its header announces",
                              st->current_frame, st->frame_count);
    else
        container_note_cut_short(c, "frame", st->next_frame_position);
}

int smacker_demuxer_next_packet(Container *c, Packet *packet) {
    auto *st = static_cast<SmackerDemuxerState *>(c->format_state);
    // Comes before the frame count check, or the sound of the last frame would be lost.
    if (st->pending_last >= 0) return smacker_hand_out_audio(st, packet);
    if (st->current_frame >= st->frame_count) return ResultCode::Io;
    if (bytestream_is_at_end(&c->byte_stream)) {
        smacker_note_cut(c, st);
        return ResultCode::Io;
    }
    const int r = smacker_read_frame(c, st, packet);
    // Io can also come from a failed read, which leaves an error on the stream; only running out
    // of data without one is noted as a cut file.
    if (r == ResultCode::Io && !bytestream_get_error(&c->byte_stream)) smacker_note_cut(c, st);
    if (r < 0) {
        // Audio of a frame that failed goes with it.
        for (; st->pending_last >= 0; st->pending_last--) packet_release(&st->pending_audio[st->pending_last]);
    }
    return r;
}

}  // namespace

// clang-format off
Demuxer smacker_demuxer = {
    "smk", "Smacker video", sizeof(SmackerDemuxerState), smacker_demuxer_probe, smacker_demuxer_open,
    smacker_demuxer_next_packet, smacker_demuxer_close, nullptr, nullptr, 0, "smk", 0, nullptr, nullptr, nullptr,
};
// clang-format on
