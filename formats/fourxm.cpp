// 4X Technologies movies: RIFF "4XMV" with a HEAD list of track records and a
// MOVI list of frame lists, each holding video and sound chunks.
#include <cmath>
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

// Reads a movie in two stages. Opening loads the whole HEAD list into memory and searches it for
// track records, which create the streams and fill a table indexed by sound track number. After
// that, each packet request walks the chunks of the MOVI list in file order, returning pictures
// and the selected track's sound and skipping the rest. Picture time counts frame lists while
// sound time counts samples, both kept in the demuxer state, so packets must be read in sequence.
// Closing releases the track table, the only memory the state owns.
constexpr int FOURXM_VTRK_SIZE = 68;
constexpr int FOURXM_STRK_SIZE = 40;
constexpr int FOURXM_MAX_TRACKS = 256;  // track numbers index a table grown to fit
constexpr uint32_t FOURXM_MAX_HEADER = 1 << 20;

// One table entry, found by the track number in the file, which need not equal the stream index.
// Entries for numbers without a record exist too, with stream_index -1.
struct FourXmTrack {
    int32_t sample_rate;
    int32_t bits;
    int32_t channels;
    int32_t stream_index;  // -1: no such track
    int32_t adpcm;
};

struct FourXmDemuxerState {
    int32_t width;
    int32_t height;
    int32_t video_stream_index;
    // Highest track number seen plus one, not the number of sound streams; the table may have
    // gaps.
    int32_t track_count;
    FourXmTrack *tracks;
    // Sound chunks that carry another track number are skipped.
    int32_t selected_track;
    // In samples per channel, matching the stream's time unit of one over the sample rate.
    int64_t audio_pts;
    // Index of the current frame list, raised as each list is entered.
    int64_t video_pts;
    float fps;
};

bool tag_is(const uint8_t *p, const char *t) { return std::memcmp(p, t, 4) == 0; }

int fourxm_demuxer_probe(const ProbeBuffer *probe) {
    if (!probe->data || probe->size < 12) return 0;
    return tag_is(probe->data, "RIFF") && tag_is(probe->data + 8, "4XMV") ? 100 : 0;
}

// The size fields end at byte 44 of the record, within the 76 bytes the caller has checked. A
// width or height of 2^31 or more turns negative in the conversion and is refused with the zero
// ones.
int fourxm_add_video(Container *c, FourXmDemuxerState *st, const uint8_t *record) {
    st->width = int32_t(load_le32(record + 36));
    st->height = int32_t(load_le32(record + 40));
    if (st->width <= 0 || st->height <= 0 || st->width > 8192 || st->height > 8192) {
        log_message(c, LogLevel::Error, "4XM picture size %dx%d is not usable\n", st->width, st->height);
        return ResultCode::Invalid;
    }
    ContainerStream *vs = container_add_stream(c, 0);
    if (!vs) return ResultCode::NoMemory;
    // The stated rate may be fractional or nonsense; a whole rate of at least 1 is used.
    const int rate = std::isfinite(st->fps) && st->fps >= 1 && st->fps < 1000 ? int(st->fps) : 1;
    // One tick is one frame list. A stated rate of 15.5 becomes 15 ticks a second; 0.5, 1200 or a
    // NaN all become 1.
    container_stream_set_time_unit(vs, 60, 1, rate);
    st->video_stream_index = vs->index;
    CodecSession *v = vs->codec_session;
    v->media_type = MediaType::Video;
    v->codec_id = CodecIdentifier::FourXmVideo;
    v->width = st->width;
    v->height = st->height;
    return 0;
}

int fourxm_add_track(Container *c, FourXmDemuxerState *st, const uint8_t *record) {
    const uint32_t number = load_le32(record + 8);
    if (number >= FOURXM_MAX_TRACKS) {
        log_message(c, LogLevel::Error, "4XM sound track number %u is too large\n", number);
        return -1;
    }
    // Records may come in any order, so the table grows to the number at hand. If the first record
    // is track 3, entries 0 to 3 are made and 0 to 2 stay marked as absent until their own records
    // arrive.
    if (int32_t(number) >= st->track_count) {
        auto *grown = static_cast<FourXmTrack *>(memory_realloc(st->tracks, sizeof(FourXmTrack) * (number + 1)));
        if (!grown) return ResultCode::NoMemory;
        for (uint32_t i = uint32_t(st->track_count); i <= number; i++) grown[i] = FourXmTrack{0, 0, 0, -1, 0};
        // Stored only after the allocation succeeded: on failure the state still holds the old
        // table, and closing frees it.
        st->tracks = grown;
        st->track_count = int32_t(number + 1);
    }
    FourXmTrack &t = st->tracks[number];
    t.adpcm = int32_t(load_le32(record + 12));
    t.channels = int32_t(load_le32(record + 36));
    t.sample_rate = int32_t(load_le32(record + 40));
    t.bits = int32_t(load_le32(record + 44));
    // Zero or absurd values would divide by zero when timing the sound.
    if (t.channels <= 0 || t.channels > 8 || t.sample_rate <= 0 || t.sample_rate > 384000 || (t.bits != 8 && t.bits != 16)) {
        log_message(c, LogLevel::Error, "4XM sound track %u: %d channels, %d Hz, %d bits\n", number, t.channels,
                    t.sample_rate, t.bits);
        return ResultCode::Invalid;
    }
    ContainerStream *as = container_add_stream(c, int(number));
    if (!as) return ResultCode::NoMemory;
    container_stream_set_time_unit(as, 60, 1, t.sample_rate);
    t.stream_index = as->index;
    CodecSession *a = as->codec_session;
    a->media_type = MediaType::Audio;
    a->channels = t.channels;
    a->sample_rate = t.sample_rate;
    a->bits_per_sample = t.bits;
    // The limits above keep this within 32 bits: 384000 * 8 * 16 is 49,152,000.
    a->bit_rate = t.sample_rate * t.channels * t.bits;
    a->block_align = t.bits * t.channels;
    // The ADPCM flag takes precedence; the sample width only chooses between the two PCM codings.
    a->codec_id = t.adpcm ? CodecIdentifier::FourXmAdpcm
                  : t.bits == 8 ? CodecIdentifier::Pcm8Unsigned
                                : CodecIdentifier::Pcm16Le;
    return 0;
}

// Tries every byte offset for a tag instead of following the nested list structure. The rate
// applies to a picture track only if "std_" comes before "vtrk"; otherwise the default of 1 from
// fourxm_read_header is used.
int fourxm_scan_header(Container *c, FourXmDemuxerState *st, const uint8_t *h, int size) {
    for (int i = 0; i + 12 <= size;) {
        const uint8_t *r = h + i;
        const uint32_t record_size = load_le32(r + 4);
        if (tag_is(r, "std_") && i + 16 <= size) {
            std::memcpy(&st->fps, r + 12, 4);
        } else if (tag_is(r, "vtrk")) {
            if (record_size != FOURXM_VTRK_SIZE || i + 8 + FOURXM_VTRK_SIZE > size) return ResultCode::Invalid;
            const int result = fourxm_add_video(c, st, r);
            if (result < 0) return result;
            // Jumps over the whole record, so that its contents are not searched for tags.
            i += 8 + FOURXM_VTRK_SIZE;
            continue;
        } else if (tag_is(r, "strk")) {
            // The last field fourxm_add_track reads, at byte 44, ends exactly at 8 + 40 = 48.
            if (record_size != FOURXM_STRK_SIZE || i + 8 + FOURXM_STRK_SIZE > size) return ResultCode::Invalid;
            const int result = fourxm_add_track(c, st, r);
            if (result < 0) return result;
            i += 8 + FOURXM_STRK_SIZE;
            continue;
        }
        i++;
    }
    return 0;
}

// On success the stream stands just behind the list type. The size handed back still counts those
// four type bytes.
int fourxm_expect_list(ByteStream *s, const char *type, uint32_t *size) {
    uint8_t h[12];
    if (bytestream_read_bytes(s, h, 12) != 12) return ResultCode::Io;
    if (!tag_is(h, "LIST") || !tag_is(h + 8, type)) return ResultCode::Invalid;
    *size = load_le32(h + 4);
    return 0;
}

// Sets neither the track table nor its count, so it relies on the state arriving zeroed.
int fourxm_read_header(Container *c) {
    auto *st = static_cast<FourXmDemuxerState *>(c->format_state);
    ByteStream *s = &c->byte_stream;
    st->fps = 1.0f;
    st->video_stream_index = -1;
    bytestream_skip(s, 12);
    uint32_t size = 0;
    int r = fourxm_expect_list(s, "HEAD", &size);
    if (r < 0) return r;
    // The lower bound is tested first because size - 4 is unsigned and would wrap for smaller
    // values.
    if (size < 4 || size - 4 > FOURXM_MAX_HEADER) {
        log_message(c, LogLevel::Error, "4XM header list of %u bytes\n", size);
        return ResultCode::Invalid;
    }
    const int header_size = int(size - 4);
    // The extra byte keeps the request above zero when the list holds nothing but its type.
    auto *h = static_cast<uint8_t *>(memory_alloc(size_t(header_size) + 1));
    if (!h) return ResultCode::NoMemory;
    if (bytestream_read_bytes(s, h, header_size) != header_size) {
        memory_free(h);
        return ResultCode::Io;
    }
    r = fourxm_scan_header(c, st, h, header_size);
    memory_free(h);
    if (r < 0) return r;
    r = fourxm_expect_list(s, "MOVI", &size);
    if (r < 0) return r;
    // Each frame list raises the counter before its chunks are read, so the first list gets time
    // 0.
    st->video_pts = -1;
    st->audio_pts = 0;
    return 0;
}

int fourxm_demuxer_close(Container *c) {
    auto *st = static_cast<FourXmDemuxerState *>(c->format_state);
    memory_free(st->tracks);
    st->tracks = nullptr;
    st->track_count = 0;
    return 0;
}

// A failed open is not closed: what the header read goes here.
int fourxm_demuxer_open(Container *c, const ContainerParameters *) {
    const int r = fourxm_read_header(c);
    if (r < 0) fourxm_demuxer_close(c);
    return r;
}

int fourxm_read_video(Container *c, FourXmDemuxerState *st, const uint8_t head[8], uint32_t size, Packet *packet) {
    ByteStream *s = &c->byte_stream;
    // Leaves room for the 8-byte head in front, so the total still fits an int.
    if (size > 0x7FFFFFFF - 8) return ResultCode::Io;
    const int64_t position = bytestream_tell(s);
    int r = size ? packet_read_from_bytestream(s, packet, int(size)) : packet_alloc_payload(packet, 0);
    if (r < 0) return r == ResultCode::NoMemory ? ResultCode::Io : r;
    if (r == 0 && size) r = packet_alloc_payload(packet, 0);  // cut at the head: the head alone
    if (r < 0) return ResultCode::Io;
    // The tag must travel with the data: nothing else set on the packet tells ifrm, pfrm and cfrm
    // apart.
    r = packet_prepend(packet, head, 8);
    if (r < 0) return ResultCode::Io;
    packet->byte_position = position;
    packet->stream_number = st->video_stream_index;
    packet->pts = st->video_pts;
    return 0;
}

// Returns 0 with a packet, 1 when the chunk was skipped, or a negative error. The caller goes on
// to the next chunk only for 1.
int fourxm_read_sound(Container *c, FourXmDemuxerState *st, uint32_t size, Packet *packet) {
    ByteStream *s = &c->byte_stream;
    uint8_t h[8];
    if (size < 8 || bytestream_read_bytes(s, h, 8) != 8) return ResultCode::Io;
    const uint32_t track = load_le32(h);
    const uint32_t data_size = size - 8;
    if (track != uint32_t(st->selected_track) || int32_t(track) >= st->track_count ||
        st->tracks[track].stream_index < 0) {
        bytestream_skip(s, data_size);
        return 1;  // nothing delivered
    }
    if (data_size > 0x7FFFFFFF) return ResultCode::Io;
    const int r = packet_read_exact(s, packet, int(data_size));
    if (r < 0) return ResultCode::Io;
    const FourXmTrack &t = st->tracks[track];
    packet->stream_number = t.stream_index;
    packet->pts = st->audio_pts;
    const int64_t n = data_size;
    // The packet already has its start time; this moves the clock to the next one. ADPCM leaves
    // out two bytes per channel and counts two samples per remaining byte: 1004 stereo bytes give
    // (1004 - 4) / 2 * 2 = 1000. For 16-bit stereo PCM, 4096 bytes give 4096 / 2 / 2 = 1024.
    if (t.adpcm)
        st->audio_pts += n > 2 * t.channels ? (n - 2 * t.channels) / t.channels * 2 : 0;
    else
        st->audio_pts += n / t.channels / (t.bits / 8);
    return 0;
}

int fourxm_demuxer_next_packet(Container *c, Packet *packet) {
    auto *st = static_cast<FourXmDemuxerState *>(c->format_state);
    ByteStream *s = &c->byte_stream;
    for (;;) {
        if (bytestream_is_at_end(s)) return ResultCode::Io;
        uint8_t head[8];
        const int got = bytestream_read_bytes(s, head, 8);
        if (got < 0) return got;
        if (got != 8) return ResultCode::Io;
        const uint32_t size = load_le32(head + 4);
        if (tag_is(head, "LIST")) {
            // Enters the list instead of skipping it: only the type is passed over, and its chunks
            // are read by the next rounds. Pictures in the same list therefore share one time.
            st->video_pts++;
            bytestream_skip(s, 4);
        } else if (tag_is(head, "ifrm") || tag_is(head, "pfrm") || tag_is(head, "cfrm")) {
            if (st->video_stream_index < 0) {
                bytestream_skip(s, size);
                continue;
            }
            return fourxm_read_video(c, st, head, size, packet);
        } else if (tag_is(head, "snd_")) {
            const int r = fourxm_read_sound(c, st, size, packet);
            if (r <= 0) return r;
        } else {
            bytestream_skip(s, size);
        }
    }
}

}  // namespace

// clang-format off
Demuxer fourxm_demuxer = {
    "4xm", "4X Technologies movie", sizeof(FourXmDemuxerState), fourxm_demuxer_probe, fourxm_demuxer_open,
    fourxm_demuxer_next_packet, fourxm_demuxer_close, nullptr, nullptr, 0, "4xm", 0, nullptr, nullptr, nullptr,
};
// clang-format on
