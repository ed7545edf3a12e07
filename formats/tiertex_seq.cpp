// Tiertex SEQ: frames of 6144 bytes; each frame may carry sound, a palette
// and up to three pieces appended to numbered frame buffers, one of which is
// shown.
#include <cstdio>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/input_damage.h"
#include "formats/game_formats.h"
#include "util/byte_order.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

constexpr int SEQ_FRAME = 6144;
constexpr int SEQ_BUFFERS = 30;
constexpr int SEQ_AUDIO_SIZE = 1764;  // 882 16-bit samples: 1/25 s at 22050 Hz
constexpr int SEQ_PALETTE_SIZE = 768;
constexpr int SEQ_HEADER_FRAMES = 100;
// In the first buffer number of a frame, this value means that no picture is shown.
constexpr int SEQ_NO_BUFFER = 255;

// One frame buffer, collecting pieces over several frames until it is shown. fill never passes
// size, the capacity given in the file header; data belongs to the demuxer state and is freed by
// seq_demuxer_close.
struct SeqBuffer {
    int32_t fill;
    int32_t size;
    uint8_t *data;
};

struct SeqDemuxerState {
    int32_t audio_stream_index;
    int32_t video_stream_index;
    // Frame counter, raised only when the sound half of a frame is reached, so that picture and
    // sound of one frame are stamped from the same count.
    int64_t frame_pts;
    // Byte offset of the current frame. seq_parse_frame adds a frame length before it reads, so 0
    // stands for "before the first frame", which lies at 6144 behind the header block.
    int64_t frame_position;
    SeqBuffer buffers[SEQ_BUFFERS];
    int32_t buffer_count;
    int32_t audio_size, audio_position;
    int32_t palette_size, palette_position;
    int32_t video_size;
    // Borrowed from the shown buffer, not owned. It must be copied before the next frame is
    // parsed, as new pieces may overwrite the same bytes.
    uint8_t *video_data;
    // 1 while the current frame is parsed and its sound is still to be given; 0 makes the next
    // call parse a new frame.
    int32_t audio_pending;
};

// Looks for 256 zero bytes followed by a nonzero first buffer size. There is no signature to
// compare, hence the low score.
int seq_demuxer_probe(const ProbeBuffer *probe) {
    if (!probe->data || probe->size < 258) return 0;
    for (int i = 0; i < 256; i++)
        if (probe->data[i]) return 0;
    return probe->data[256] || probe->data[257] ? 25 : 0;
}

// Damage is noted on the container with the frame and the field at fault.
int seq_parse_frame(Container *c, SeqDemuxerState *st) {
    ByteStream *s = &c->byte_stream;
    st->frame_position += SEQ_FRAME;
    const long long frame = st->frame_position / SEQ_FRAME;
    if (bytestream_seek(s, st->frame_position, SEEK_SET) < 0) return ResultCode::Io;
    uint8_t h[16];
    // Nothing at all behind the last frame is the clean end of the movie.
    const int got = container_read_head(c, h, 16, "frame header");
    if (got < 0) {
        // Frames are whole: a file ending inside the one before lost its end.
        const int64_t size = bytestream_get_size(s);
        if (size > st->frame_position - SEQ_FRAME && size < st->frame_position && !bytestream_get_error(s))
            container_note_cut_short(c, "frame", st->frame_position - SEQ_FRAME);
        return got;
    }
    // Positions count from the start of the frame, and 0 means that the part is absent. Sound and
    // palette have fixed sizes, so a position is all the head gives for them.
    st->audio_position = load_le16(h);
    st->audio_size = st->audio_position ? SEQ_AUDIO_SIZE : 0;
    st->palette_position = load_le16(h + 2);
    st->palette_size = st->palette_position ? SEQ_PALETTE_SIZE : 0;
    // The first number names the buffer to show; the other three say where pieces 1 to 3 go. Of
    // the four positions that follow, the last one only bounds the piece before it.
    const uint8_t *numbers = h + 4;
    int positions[4];
    for (int i = 0; i < 4; i++) positions[i] = load_le16(h + 8 + 2 * i);
    for (int i = 0; i < 3; i++) {
        if (!positions[i]) continue;
        int end = 0;
        // Absent pieces are passed over in the search for the end. Positions 16, 0, 500, 900 give
        // piece 1 484 bytes (16 to 500), no piece 2, and piece 3 400 bytes (500 to 900).
        for (int j = i + 1; j < 4 && !end; j++) end = positions[j];
        if (!end) continue;  // a piece is bounded by the next one's start; without one its size is unknown
        const int size = end - positions[i];
        const int number = numbers[i + 1];
        if (size <= 0) {
            container_note_damage(c, "damaged: frame %lld at byte %lld: piece %d ends at %d, before its start %d", frame,
                                  static_cast<long long>(st->frame_position), i + 1, end, positions[i]);
            return ResultCode::Invalid;
        }
        // Only the first buffer_count slots were given memory by the header, so a number below 30
        // is not enough.
        if (number >= SEQ_BUFFERS || number >= st->buffer_count) {
            container_note_damage(c, "damaged: frame %lld at byte %lld: piece %d names frame buffer %d of %d", frame,
                                  static_cast<long long>(st->frame_position), i + 1, number, st->buffer_count);
            return ResultCode::Invalid;
        }
        SeqBuffer &b = st->buffers[number];
        // Both terms come from 16-bit values, so the sum cannot overflow an int.
        if (b.fill + size > b.size) {
            container_note_damage(c,
                                  "damaged: frame %lld at byte %lld: piece %d of %d bytes overfills frame buffer %d "
                                  "(%d of %d bytes used)",
                                  frame, static_cast<long long>(st->frame_position), i + 1, size, number, b.fill, b.size);
            return ResultCode::Invalid;
        }
        if (bytestream_seek(s, st->frame_position + positions[i], SEEK_SET) < 0) return ResultCode::Io;
        if (bytestream_read_bytes(s, b.data + b.fill, size) != size)
            return container_note_cut_short(c, "frame data", st->frame_position + positions[i]);
        b.fill += size;
    }
    // Cleared first, so that a frame showing nothing does not repeat the picture of the frame
    // before.
    st->video_size = 0;
    st->video_data = nullptr;
    if (numbers[0] == SEQ_NO_BUFFER) return 0;
    if (numbers[0] >= SEQ_BUFFERS || numbers[0] >= st->buffer_count) {
        container_note_damage(c, "damaged: frame %lld at byte %lld shows frame buffer %d of %d", frame,
                              static_cast<long long>(st->frame_position), numbers[0], st->buffer_count);
        return ResultCode::Invalid;
    }
    // The buffer is shown after this frame's pieces went in, so it may include them. Setting fill
    // to 0 lets the next piece start at the front, while the bytes stay in place for
    // seq_demuxer_next_packet to copy.
    SeqBuffer &shown = st->buffers[numbers[0]];
    st->video_size = shown.fill;
    st->video_data = shown.data;
    shown.fill = 0;
    return 0;
}

int seq_demuxer_close(Container *c) {
    auto *st = static_cast<SeqDemuxerState *>(c->format_state);
    // Goes over all slots rather than the first buffer_count: when an allocation fails in the
    // header, the count has not yet moved past that slot.
    for (SeqBuffer &b : st->buffers) {
        memory_free(b.data);
        b.data = nullptr;
    }
    return 0;
}

// Reads the buffer sizes, tries out the first frames, then adds the streams. On failure it leaves
// the buffers allocated; seq_demuxer_open frees them.
int seq_read_header(Container *c) {
    auto *st = static_cast<SeqDemuxerState *>(c->format_state);
    ByteStream *s = &c->byte_stream;
    if (bytestream_seek(s, 256, SEEK_SET) < 0) return ResultCode::Io;
    // The list of 16-bit sizes ends at a zero or after 30 entries, and buffer_count is left at the
    // number of buffers allocated.
    for (st->buffer_count = 0; st->buffer_count < SEQ_BUFFERS; st->buffer_count++) {
        const int size = int(bytestream_read_u16le(s));
        if (size == 0) break;
        SeqBuffer &b = st->buffers[st->buffer_count];
        b.data = static_cast<uint8_t *>(memory_alloc(size_t(size)));
        if (!b.data) return ResultCode::NoMemory;
        b.size = size;
        b.fill = 0;
    }
    // The first frames are walked to refuse files whose pieces do not fit;
    // reading then starts again at the first one.
    st->frame_position = 0;
    // Up to 100 frames are parsed, which really fills the buffers. An Io result is accepted once
    // one frame has been parsed, but a damaged frame refuses the file.
    for (int i = 0; i < SEQ_HEADER_FRAMES; i++) {
        const int r = seq_parse_frame(c, st);
        if (r == ResultCode::Io && i > 0) break;  // a short movie, or one cut: reading says which
        if (r < 0) {
            // The open fails, so the note is said here.
            if (c->damage[0]) log_message(c, LogLevel::Error, "%s\n", c->damage);
            else if (r == ResultCode::Io) log_message(c, LogLevel::Error, "Tiertex SEQ file without a frame\n");
            return r;
        }
    }
    // Undoes what the trial left behind. Without emptying the buffers, the same pieces would be
    // appended a second time and soon be reported as overfilling them.
    c->damage[0] = 0;
    st->frame_position = 0;
    for (SeqBuffer &b : st->buffers) b.fill = 0;
    st->frame_pts = 0;
    st->audio_pending = 0;
    ContainerStream *vs = container_add_stream(c, 0);
    if (!vs) return ResultCode::NoMemory;
    container_stream_set_time_unit(vs, 32, 1, 25);
    st->video_stream_index = vs->index;
    CodecSession *v = vs->codec_session;
    v->media_type = MediaType::Video;
    v->codec_id = CodecIdentifier::TiertexVideo;
    v->width = 256;
    v->height = 128;
    ContainerStream *as = container_add_stream(c, 0);
    if (!as) return ResultCode::NoMemory;
    container_stream_set_time_unit(as, 32, 1, 22050);
    st->audio_stream_index = as->index;
    CodecSession *a = as->codec_session;
    a->media_type = MediaType::Audio;
    a->codec_id = CodecIdentifier::Pcm16Be;
    a->channels = 1;
    a->sample_rate = 22050;
    a->bits_per_sample = 16;
    a->bit_rate = 352800;
    a->block_align = 16;
    return 0;
}

int seq_demuxer_open(Container *c, const ContainerParameters *) {
    const int r = seq_read_header(c);
    if (r < 0) seq_demuxer_close(c);  // a failed open is not closed
    return r;
}

// Each frame takes up to two calls: the first parses it and gives palette and picture, the second
// its sound. audio_pending tells them apart.
int seq_demuxer_next_packet(Container *c, Packet *packet) {
    auto *st = static_cast<SeqDemuxerState *>(c->format_state);
    ByteStream *s = &c->byte_stream;
    if (!st->audio_pending) {
        const int r = seq_parse_frame(c, st);
        if (r < 0) return r;
        st->audio_pending = 1;
        // A frame with neither palette nor picture gives no video packet; the same call goes
        // straight on to its sound.
        if (st->palette_size + st->video_size > 0) {
            if (packet_alloc_payload(packet, 1 + st->palette_size + st->video_size) < 0) return ResultCode::NoMemory;
            // The first payload byte tells the decoder what follows: 1 for a palette, 2 for a
            // picture, 3 for both, with the palette first. A palette and 5000 picture bytes make 1
            // + 768 + 5000 = 5769 bytes.
            packet->payload[0] = uint8_t((st->palette_size ? 1 : 0) | (st->video_size ? 2 : 0));
            if (st->palette_size) {
                if (bytestream_seek(s, st->frame_position + st->palette_position, SEEK_SET) < 0 ||
                    bytestream_read_bytes(s, packet->payload + 1, SEQ_PALETTE_SIZE) != SEQ_PALETTE_SIZE) {
                    // The payload is already allocated, so it is released before the failure is
                    // returned.
                    packet_release(packet);
                    return container_note_cut_short(c, "palette", st->frame_position + st->palette_position);
                }
            }
            if (st->video_size) std::memcpy(packet->payload + 1 + st->palette_size, st->video_data, size_t(st->video_size));
            packet->stream_number = st->video_stream_index;
            packet->pts = st->frame_pts;
            return 0;
        }
    }
    st->audio_pending = 0;
    // The old value is kept for the sound while the counter moves on: the sound of frame 3 starts
    // at sample 3 * 882 = 2646.
    const int64_t frame = st->frame_pts++;
    if (!st->audio_position) return ResultCode::Io;  // a frame without sound ends the movie
    if (bytestream_seek(s, st->frame_position + st->audio_position, SEEK_SET) < 0) return ResultCode::Io;
    const int r = container_read_packet(c, packet, st->audio_size, "sound packet");
    if (r < 0) return r;
    packet->stream_number = st->audio_stream_index;
    packet->pts = frame * (SEQ_AUDIO_SIZE / 2);  // samples on the 22050 Hz clock
    return 0;
}

}  // namespace

// clang-format off
Demuxer tiertex_seq_demuxer = {
    "tiertexseq", "Tiertex SEQ", sizeof(SeqDemuxerState), seq_demuxer_probe, seq_demuxer_open,
    seq_demuxer_next_packet, seq_demuxer_close, nullptr, nullptr, 0, "seq", 0, nullptr, nullptr, nullptr,
};
// clang-format on
