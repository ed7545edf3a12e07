// NSV reading. Every structure is found by searching its marker, so garbage
// between frames is passed over; there is no seeking.
#include <cstdint>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/container.h"
#include "container/input_open.h"
#include "container/riff.h"
#include "formats/nsv.h"
#include "util/log.h"
#include "util/mathematics.h"
#include "util/memory.h"
#include "util/text.h"

namespace {

using Id = CodecIdentifier;

constexpr uint32_t MARKER_FILE_HEADER = 0x4E535666;  // "NSVf" as shifted in
constexpr uint32_t MARKER_SYNC_HEADER = 0x4E535673;  // "NSVs"
constexpr uint32_t SYNC_WORD = 0xEFBE;               // the bytes EF BE
// Bytes one call of resynchronise looks at before it gives up.
constexpr int SEARCH_LIMIT = 512000;
// Bounds the marker searches, both while opening and ahead of a frame, so that a file full of
// markers that lead to no frame cannot hold the reader for ever.
constexpr int ATTEMPTS = 300;
// A sync header with this tag has no stream of that kind.
constexpr uint32_t TAG_NONE = codec_tag_make('N', 'O', 'N', 'E');
constexpr uint32_t TAG_PCM = codec_tag_make('P', 'C', 'M', ' ');
// These identify the streams whatever their index: in a file without video the audio stream has
// index 0, so index_of_format_id searches by this id.
constexpr int VIDEO_FORMAT_ID = 0;
constexpr int AUDIO_FORMAT_ID = 1;

const CodecTagEntry nsv_video_tags[] = {
    {Id::Vp3, codec_tag_make('V', 'P', '3', ' ')},
    {Id::Vp3, codec_tag_make('V', 'P', '3', '0')},
    {Id::Vp3, codec_tag_make('V', 'P', '3', '1')},
    {Id::Vp5, codec_tag_make('V', 'P', '5', ' ')},
    {Id::Vp5, codec_tag_make('V', 'P', '5', '0')},
    {Id::Vp6, codec_tag_make('V', 'P', '6', '0')},
    {Id::Vp6, codec_tag_make('V', 'P', '6', '1')},
    {Id::Vp6, codec_tag_make('V', 'P', '6', '2')},
    {Id::H264, codec_tag_make('H', '2', '6', '4')},
    {Id::Mpeg4Part2, codec_tag_make('X', 'V', 'I', 'D')},
    {Id::Mpeg4Part2, codec_tag_make('D', 'I', 'V', 'X')},
    {Id::Mpeg4Part2, codec_tag_make('M', 'P', '4', 'V')},
    {Id::RawVideo, codec_tag_make('R', 'G', 'B', '3')},
    {Id::None, 0},
};

// PCM starts out as 16-bit; read_frame may change the codec once it has seen the fields in front
// of the samples.
const CodecTagEntry nsv_audio_tags[] = {
    {Id::Mp3, codec_tag_make('M', 'P', '3', ' ')},
    {Id::Aac, codec_tag_make('A', 'A', 'C', ' ')},
    {Id::Aac, codec_tag_make('A', 'A', 'C', 'P')},
    {Id::Pcm16Le, TAG_PCM},
    {Id::None, 0},
};

NsvDemuxerState *state_of(Container *c) { return static_cast<NsvDemuxerState *>(c->format_state); }

// Shifts bytes in until a marker; 0 with the state set, -1 at the end of the
// input or after the search limit.
int resynchronise(Container *c) {
    NsvDemuxerState *nsv = state_of(c);
    ByteStream *s = &c->byte_stream;
    uint32_t v = 0;
    // The marker completed first decides, and the stream is then left on the byte behind it.
    for (int i = 0; i < SEARCH_LIMIT; i++) {
        const int byte = bytestream_read_u8_or_eof(s);
        if (byte < 0) {
            nsv->state = NsvSyncState::Unsynced;
            return -1;
        }
        // The newest byte enters at the bottom: EF followed by BE makes the low 16 bits 0xEFBE,
        // and four letters fill the whole value in reading order.
        v = v << 8 | static_cast<uint32_t>(byte);
        if (i >= 1 && (v & 0xFFFF) == SYNC_WORD) {
            nsv->state = NsvSyncState::FoundSyncWord;
            return 0;
        }
        if (i >= 3 && v == MARKER_FILE_HEADER) {
            nsv->state = NsvSyncState::FoundFileHeader;
            return 0;
        }
        if (i >= 3 && v == MARKER_SYNC_HEADER) {
            nsv->state = NsvSyncState::FoundSyncHeader;
            return 0;
        }
    }
    // At the search limit the state stays as it was, while at the end of input it is reset to
    // Unsynced.
    return -1;
}

void store_text(char *out, size_t capacity, const char *value) { text_copy_bounded(out, value, capacity); }

// key=value pairs, each value between two copies of the character behind '='.
void parse_metadata(Container *c, char *text, size_t size) {
    // Works in place: '=' and the closing delimiter are overwritten with zeros, so key and value
    // become strings inside the buffer. TITLE='Night' stores Night as the title, and any other
    // character could stand in for the quote. An unknown key is passed over with its value, and
    // malformed text ends the parse with the earlier pairs kept.
    char *p = text;
    char *const end = text + size;
    while (p < end) {
        while (p < end && *p == ' ') p++;
        if (end - p < 3) break;
        char *equals = static_cast<char *>(std::memchr(p, '=', static_cast<size_t>(end - p)));
        // At least one byte must lie behind the opening delimiter, so the search for the closing
        // one starts inside the buffer.
        if (!equals || equals >= end - 2) break;
        const char quote = equals[1];
        char *value = equals + 2;
        char *close = static_cast<char *>(std::memchr(value, quote, static_cast<size_t>(end - value)));
        if (!close) break;
        *equals = '\0';
        *close = '\0';
        if (!std::strcmp(p, "CREATOR") || !std::strcmp(p, "Author"))
            store_text(c->author, sizeof c->author, value);
        else if (!std::strcmp(p, "Copyright"))
            store_text(c->copyright, sizeof c->copyright, value);
        else if (!std::strcmp(p, "TITLE") || !std::strcmp(p, "Title"))
            store_text(c->title, sizeof c->title, value);
        p = close + 1;
    }
}

// The file header behind "NSVf" (found at start). A header that is too small,
// too large for what it says it holds, or cut short is passed over.
void read_file_header(Container *c, int64_t start) {
    NsvDemuxerState *nsv = state_of(c);
    ByteStream *s = &c->byte_stream;
    // Set first, so that each early return leaves the state asking for a new marker search.
    nsv->state = NsvSyncState::Unsynced;
    const uint32_t size = bytestream_read_u32le(s);
    // The marker and the six 32-bit fields that follow it take 28 bytes, so a smaller size cannot
    // be a header.
    if (size <= 27) return;
    nsv->header_size = size;
    bytestream_read_u32le(s);  // file size
    const uint32_t length_ms = bytestream_read_u32le(s);
    const uint32_t metadata_size = bytestream_read_u32le(s);
    const uint32_t allocated = bytestream_read_u32le(s);
    const uint32_t used = bytestream_read_u32le(s);
    if (bytestream_is_at_end(s)) return;
    nsv->duration_ms = length_ms;
    // Everything the header states must fit inside it; the sizes are added
    // in 64 bits so that none can wrap.
    if (metadata_size > NSV_MAX_METADATA_SIZE || allocated > NSV_MAX_TABLE_ENTRIES || used > allocated ||
        28 + uint64_t{metadata_size} + 4 * uint64_t{allocated} > size) {
        log_message(c, LogLevel::Error, "file header of %u bytes with %u bytes of metadata and %u table entries\n",
                    size, metadata_size, allocated);
        return;
    }
    if (metadata_size > 0) {
        char *text = static_cast<char *>(memory_alloc_zeroed(metadata_size + 1));
        if (!text) return;
        const int got = bytestream_read_bytes(s, reinterpret_cast<uint8_t *>(text), static_cast<int>(metadata_size));
        // Text that was cut short is not parsed, and the header is then given up below.
        if (got == static_cast<int>(metadata_size)) parse_metadata(c, text, metadata_size);
        memory_free(text);
        if (got != static_cast<int>(metadata_size)) return;
    }
    if (used > 0) {
        // A file may hold more than one header; the later table replaces the earlier, which must
        // be freed first.
        memory_free_and_clear(&nsv->index_data);
        nsv->index_count = 0;
        nsv->index_data = static_cast<uint32_t *>(memory_alloc_zeroed(size_t{allocated} * 4));
        if (!nsv->index_data) return;
        // All allocated entries are read, to move past the table, but index_count covers just the
        // used ones.
        for (uint32_t i = 0; i < allocated; i++) nsv->index_data[i] = bytestream_read_u32le(s);
        nsv->index_count = static_cast<int32_t>(used);
    }
    // The frames begin where the header says it ends, counted from its start.
    const int64_t end = start + size;
    const int64_t at = bytestream_tell(s);
    // Steps over padding behind the table, and moves forwards only.
    if (end > at) bytestream_skip(s, end - at);
    if (!bytestream_is_at_end(s)) nsv->state = NsvSyncState::ReadFileHeader;
}

}  // namespace

// With bit 7 clear, the byte is the rate itself: 25 gives 25/1. Otherwise the low two bits pick a
// base of 30, 25 or 24, bit 0 applies 1000/1001, and bits 2 to 6 divide or multiply. 0x83 gives
// 24000/1001, and 0xC4 gives 60/1. For 0 the outputs are left unwritten.
bool nsv_frame_rate(int r, int32_t *numerator, int32_t *denominator) {
    if (r == 0) return false;
    if (!(r & 0x80)) {
        *numerator = r;
        *denominator = 1;
        return true;
    }
    // Values up to 15 divide by t + 1, larger ones multiply by t - 15, so 0 and 16 both leave the
    // base rate unchanged.
    const int t = (r >> 2) & 31;
    int n = 1, d = 1;
    if (t > 15)
        n = t - 15;
    else
        d = t + 1;
    if (r & 1) {
        n *= 1000;
        d *= 1001;
    }
    const int base = (r & 3) == 3 ? 24 : (r & 3) == 2 ? 25 : 30;
    *numerator = base * n;
    *denominator = d;
    return true;
}

namespace {

// The fields behind "NSVs"; the first sync header makes the streams. -1 for a
// header that states no frame rate or whose streams cannot be made.
int read_sync_header(Container *c) {
    NsvDemuxerState *nsv = state_of(c);
    ByteStream *s = &c->byte_stream;
    const uint32_t video_tag = bytestream_read_u32le(s);
    const uint32_t audio_tag = bytestream_read_u32le(s);
    const int width = static_cast<int>(bytestream_read_u16le(s));
    const int height = static_cast<int>(bytestream_read_u16le(s));
    const int rate_byte = bytestream_read_u8(s);
    // The cast restores the sign, as the audio offset may be negative.
    const int av_sync = static_cast<int16_t>(bytestream_read_u16le(s));
    int32_t numerator, denominator;
    // Tested before anything is stored. The state goes back to Unsynced, so read_frame searches
    // for the next marker instead of reading a frame here.
    if (!nsv_frame_rate(rate_byte, &numerator, &denominator)) {
        log_message(c, LogLevel::Error, "sync header without a frame rate\n");
        nsv->state = NsvSyncState::Unsynced;
        return -1;
    }
    nsv->av_sync = av_sync;
    // Later sync headers update the audio offset alone; the streams keep the tags, size and frame
    // rate of the first.
    if (c->stream_count > 0) {
        nsv->state = NsvSyncState::ReadSyncHeader;
        return 0;
    }
    nsv->video_tag = video_tag;
    nsv->audio_tag = audio_tag;
    nsv->width = width;
    nsv->height = height;
    nsv->rate_numerator = numerator;
    nsv->rate_denominator = denominator;
    if (video_tag != TAG_NONE) {
        ContainerStream *st = container_add_stream(c, VIDEO_FORMAT_ID);
        if (!st) {
            nsv->state = NsvSyncState::Unsynced;
            return -1;
        }
        CodecSession *cs = st->codec_session;
        cs->media_type = MediaType::Video;
        cs->codec_tag = video_tag;
        cs->codec_id = codec_tag_find_id(nsv_video_tags, video_tag);
        cs->bits_per_sample = 24;
        cs->width = width;
        cs->height = height;
        // One unit is one frame, which lets read_frame use its frame counter as the video
        // timestamp.
        container_stream_set_time_unit(st, 64, denominator, numerator);
        st->first_timestamp = 0;
        // Milliseconds to frames: 60000 ms at 25/1 gives 1500.
        st->duration = rescale(nsv->duration_ms, numerator, int64_t{denominator} * 1000);
    }
    if (audio_tag != TAG_NONE) {
        ContainerStream *st = container_add_stream(c, AUDIO_FORMAT_ID);
        if (!st) {
            nsv->state = NsvSyncState::Unsynced;
            return -1;
        }
        CodecSession *cs = st->codec_session;
        cs->media_type = MediaType::Audio;
        cs->codec_tag = audio_tag;
        cs->codec_id = codec_tag_find_id(nsv_audio_tags, audio_tag);
        st->parse_mode = StreamParseMode::SplitFrames;
        // With 1/(1000 x numerator) second as the unit, a millisecond and a frame duration are
        // both whole numbers of units, so audio times need no rounding. The largest numerator
        // nsv_frame_rate gives is 480000, and the product still fits 32 bits.
        container_stream_set_time_unit(st, 64, 1, numerator * 1000);
        st->first_timestamp = 0;
        // A millisecond is numerator units: 60000 ms at 25 gives 1500000 units of 1/25000 second.
        st->duration = int64_t{numerator} * nsv->duration_ms;
    }
    nsv->state = NsvSyncState::ReadSyncHeader;
    return 0;
}

int index_of_format_id(Container *c, int format_id) {
    for (uint32_t i = 0; i < c->stream_count; i++)
        if (c->streams[i]->format_id == format_id) return static_cast<int>(i);
    return -1;
}

// Turns a read of no bytes into an error, so 0 from here means that the packet received data.
int read_part(ByteStream *s, Packet *packet, int length) {
    int r = packet_read_from_bytestream(s, packet, length);
    if (r < 0) return r;
    return r == 0 ? -1 : 0;
}

// One frame into the ahead packets.
int read_frame(Container *c, bool fill_header) {
    NsvDemuxerState *nsv = state_of(c);
    ByteStream *s = &c->byte_stream;
    // A part still waiting would be overwritten, so nothing is read until both have been taken.
    if (nsv->video_ahead.payload || nsv->audio_ahead.payload) return 0;
    int video_length = 0, audio_length = 0;
    for (;;) {
        if (bytestream_is_at_end(s)) return -1;
        // Relies on the order of the state values: everything up to ReadFileHeader still needs a
        // marker that leads to a frame. A file header met on the way is therefore searched past.
        for (int i = 0; i < ATTEMPTS && nsv->state <= NsvSyncState::ReadFileHeader; i++)
            if (resynchronise(c) < 0) return -1;
        // read_sync_header has reset the state, so the next round looks for another marker.
        if (nsv->state == NsvSyncState::FoundSyncHeader && read_sync_header(c) < 0) continue;
        if (nsv->state != NsvSyncState::ReadSyncHeader && nsv->state != NsvSyncState::FoundSyncWord) return -1;

        const int b = bytestream_read_u8(s);
        const unsigned v = bytestream_read_u16le(s);
        audio_length = static_cast<int>(bytestream_read_u16le(s));
        // The video length has 20 bits: the high half of the first byte is its low four bits, and
        // the next 16 bits stand above them. Bytes 32 50 01 give 0x1503, or 5379, with two
        // auxiliary blocks.
        video_length = static_cast<int>((b >> 4) | (v << 4));
        const int aux_count = b & 15;
        for (int i = 0; i < aux_count; i++) {
            const int aux_length = static_cast<int>(bytestream_read_u16le(s));
            bytestream_read_u32le(s);  // tag
            bytestream_skip(s, aux_length);
            // The stated video length includes the auxiliary blocks, each with a 2-byte length and
            // a 4-byte tag in front. A block of 10 bytes takes 16 off.
            video_length -= aux_length + 6;
        }
        if (bytestream_is_at_end(s)) return -1;
        if (video_length < 0) {
            // Auxiliary blocks longer than the frame's video part: not a frame.
            nsv->state = NsvSyncState::Unsynced;
            continue;
        }
        if (video_length == 0 && audio_length == 0) {
            nsv->state = NsvSyncState::Unsynced;
            continue;
        }
        break;
    }
    // A frame behind a full sync header counts as a key frame, one behind the short sync word does
    // not. This has to be taken before the state is reset at the end.
    const bool key = nsv->state == NsvSyncState::ReadSyncHeader;
    const int video_index = index_of_format_id(c, VIDEO_FORMAT_ID);
    const int audio_index = index_of_format_id(c, AUDIO_FORMAT_ID);

    if (video_length > 0) {
        if (video_index >= 0) {
            Packet *p = &nsv->video_ahead;
            packet_init(p);
            int r = read_part(s, p, video_length);
            if (r < 0) return r;
            p->stream_number = video_index;
            p->dts = nsv->video_frame_counter;
            if (key) p->flags |= PacketFlag::Key;
        } else {
            // Video data of a file whose sync header names no video codec.
            bytestream_skip(s, video_length);
        }
    }
    // Advances for frames without video data too, so that timestamps keep pace with the frame
    // rate.
    nsv->video_frame_counter++;

    if (audio_length > 0) {
        if (audio_index < 0) {
            bytestream_skip(s, audio_length);
        } else {
            ContainerStream *st = c->streams[audio_index];
            CodecSession *cs = st->codec_session;
            // PCM parts begin with four bytes about the format. They are taken off for every
            // frame, or they would be played as samples, but are applied to the stream just during
            // the open.
            if (nsv->audio_tag == TAG_PCM && audio_length >= 4) {
                const int bits = bytestream_read_u8(s);
                const int channels = bytestream_read_u8(s);
                const int rate = static_cast<int>(bytestream_read_u16le(s));
                audio_length -= 4;
                if (fill_header) {
                    st->parse_mode = StreamParseMode::Off;
                    if (channels > 0 && bits / channels == 8) cs->codec_id = Id::Pcm8Unsigned;
                    cs->channels = 1;
                    cs->sample_rate = rate / 4;
                }
            }
            if (audio_length > 0) {
                Packet *p = &nsv->audio_ahead;
                packet_init(p);
                int r = read_part(s, p, audio_length);
                if (r < 0) return r;
                p->stream_number = audio_index;
                if (key) {
                    p->flags |= PacketFlag::Key;
                    // In audio units, a frame lasts 1000 x denominator and a millisecond of offset
                    // lasts numerator. The counter has already advanced, hence the minus 1. At
                    // 25/1, frame 50 with an offset of 20 ms gives 50000 + 500 = 50500 units, or
                    // 2.02 seconds. Frames behind a sync word get no timestamp here.
                    p->dts = 1000 * int64_t{nsv->rate_denominator} * (nsv->video_frame_counter - 1) +
                             int64_t{nsv->av_sync} * nsv->rate_numerator;
                }
            }
        }
        nsv->audio_frame_counter++;
    }
    // The next frame must begin with a marker of its own.
    nsv->state = NsvSyncState::Unsynced;
    return 0;
}

// A marker at the very start scores highest. A sync header further in scores less, since a stream
// may have been joined midway, and the file name alone comes last.
int nsv_demuxer_probe(const ProbeBuffer *p) {
    if (p->data && p->size >= 4) {
        if (!std::memcmp(p->data, "NSVf", 4) || !std::memcmp(p->data, "NSVs", 4)) return 100;
        for (int i = 1; i + 4 <= p->size; i++)
            if (!std::memcmp(p->data + i, "NSVs", 4)) return 80;
    }
    return file_name_match_extension(p->file_name, "nsv") ? 50 : 0;
}

// A payload pointer marks a part as waiting. Parts already handed to the caller have null there
// and are not released a second time.
void release_ahead(NsvDemuxerState *nsv) {
    if (nsv->video_ahead.payload) packet_release(&nsv->video_ahead);
    if (nsv->audio_ahead.payload) packet_release(&nsv->audio_ahead);
    nsv->video_ahead.payload = nullptr;
    nsv->audio_ahead.payload = nullptr;
}

int nsv_demuxer_close(Container *c) {
    NsvDemuxerState *nsv = state_of(c);
    release_ahead(nsv);
    memory_free_and_clear(&nsv->index_data);
    return 0;
}

int open_streams(Container *c) {
    NsvDemuxerState *nsv = state_of(c);
    ByteStream *s = &c->byte_stream;
    nsv->state = NsvSyncState::Unsynced;
    // Done before anything can fail, because closing after a failed open looks at both payload
    // pointers.
    packet_init(&nsv->video_ahead);
    packet_init(&nsv->audio_ahead);
    nsv->video_ahead.payload = nullptr;
    nsv->audio_ahead.payload = nullptr;
    for (int attempt = 0; attempt < ATTEMPTS; attempt++) {
        if (resynchronise(c) < 0) return -1;
        if (nsv->state == NsvSyncState::FoundFileHeader) {
            // The header's stated size counts from its marker, which lies four bytes back. The
            // loop then goes on to look for a sync header.
            read_file_header(c, bytestream_tell(s) - 4);
        } else if (nsv->state == NsvSyncState::FoundSyncHeader) {
            // Sync words met earlier are passed over, since frames cannot be assigned before the
            // first sync header has made the streams.
            if (read_sync_header(c) == 0) break;
        }
    }
    if (c->stream_count == 0) return -1;
    // Reads the first frame ahead, which lets PCM fields reach the stream before the open returns.
    // The frame waits for nsv_demuxer_next_packet, and a failure here does not fail the open.
    read_frame(c, true);
    return 0;
}

// The container layer does not close a demuxer whose header failed.
int nsv_demuxer_open(Container *c, const ContainerParameters *) {
    int r = open_streams(c);
    if (r < 0) nsv_demuxer_close(c);
    return r;
}

// Hands out a frame's video part first and its audio part on the following call, reading a new
// frame once both are gone.
int nsv_demuxer_next_packet(Container *c, Packet *packet) {
    NsvDemuxerState *nsv = state_of(c);
    if (!nsv->video_ahead.payload && !nsv->audio_ahead.payload) {
        int r = read_frame(c, false);
        if (r < 0) return r;
    }
    Packet *ahead = nsv->video_ahead.payload ? &nsv->video_ahead : nsv->audio_ahead.payload ? &nsv->audio_ahead : nullptr;
    if (!ahead) return -1;
    *packet = *ahead;
    // The caller now owns the payload. Clearing the pointer marks the part as taken and keeps
    // release_ahead from freeing it.
    ahead->payload = nullptr;
    return packet->payload_size;
}

// Nothing to seek by: the offset table is not trusted to point at frames.
int nsv_demuxer_seek(Container *, int, int64_t, int) { return -1; }

}  // namespace

// clang-format off
Demuxer nsv_demuxer = {
    "nsv", "Nullsoft streaming video", sizeof(NsvDemuxerState), nsv_demuxer_probe, nsv_demuxer_open,
    nsv_demuxer_next_packet, nsv_demuxer_close, nsv_demuxer_seek, nullptr, 0, "nsv", 0, nullptr, nullptr, nullptr,
};
// clang-format on
