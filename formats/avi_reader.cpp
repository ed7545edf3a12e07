// AVI reading: header lists, idx1 and OpenDML indexes, packets cut by
// scanning the movi data (resynchronising byte by byte over damage) or, for
// files whose streams are not interleaved, served through the index.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "codec/codec.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/input_damage.h"
#include "container/riff.h"
#include "container/seek.h"
#include "formats/avi.h"
#include "formats/dv.h"
#include "util/log.h"
#include "util/mathematics.h"
#include "util/memory.h"

namespace {

// An empty chunk is a dropped frame; it is passed on only to a decoder that
// makes a frame of it (a repeat of the one before), since it means nothing
// to any other.
bool empty_chunks_are_frames(const ContainerStream *st) {
    const Codec *decoder = st->codec_session ? codec_registry_find_decoder(st->codec_session->codec_id) : nullptr;
    return decoder && (decoder->capabilities & CodecCapability::EmptyPackets);
}

// Header chunks of unknown kind larger than this end the header: the movi
// data is taken to start there.
constexpr int64_t AVI_MAX_HEADER_CHUNK = 1000000;
// Super indexes point at standard indexes; nothing deeper is followed.
constexpr int AVI_MAX_INDEX_DEPTH = 1;
// Most pictures a reference is shown after its decoding (B-pictures behind it).
constexpr int64_t AVI_MAX_REORDER_SPAN = 16;

AviDemuxState *state_of(Container *c) { return static_cast<AviDemuxState *>(c->format_state); }

AviDemuxStreamState *stream_state(Container *c, unsigned n) {
    if (n >= c->stream_count || !c->streams[n]) return nullptr;
    return static_cast<AviDemuxStreamState *>(c->streams[n]->format_state);
}

int digit(int c) { return c >= '0' && c <= '9' ? c - '0' : -1; }

// Stream number of a chunk id ("01wb" -> 1); -1 when the first two characters
// are not digits.
int stream_number_of(uint32_t tag) {
    int a = digit(int(tag & 0xFF)), b = digit(int(tag >> 8 & 0xFF));
    return a < 0 || b < 0 ? -1 : a * 10 + b;
}

int64_t file_size_of(ByteStream *s) {
    if (s->streamed) return -1;
    int64_t size = bytestream_get_size(s);
    return size > 0 ? size : -1;
}

// A position read from an index must lie inside the file.
bool inside_file(int64_t position, int64_t file_size) {
    return position >= 0 && (file_size < 0 || position < file_size);
}

void read_text(ByteStream *s, char *field, int field_size, int64_t chunk_size) {
    int64_t n = std::min<int64_t>(chunk_size, field_size - 1);
    if (n < 0) n = 0;
    int got = n > 0 ? bytestream_read_bytes(s, reinterpret_cast<uint8_t *>(field), static_cast<int>(n)) : 0;
    field[got > 0 ? got : 0] = 0;
}

// Releases what the header made: each stream's reader state and palette.
void free_stream_states(Container *c) {
    for (unsigned i = 0; i < c->stream_count; i++) {
        ContainerStream *st = c->streams[i];
        if (!st) continue;
        memory_free_and_clear(&st->format_state);
        if (st->codec_session) memory_free_and_clear(&st->codec_session->palette_control);
    }
}

// Standard index entries that may still be read: each names a distinct
// chunk, so a file holds no more than its size in 8-byte headers. Bounds the
// work of super indexes that point at one standard index many times.
struct IndexBudget {
    int64_t entries_left;
};

int read_odml_index(Container *c, int depth, IndexBudget *budget) {
    AviDemuxState *avi = state_of(c);
    ByteStream *s = &c->byte_stream;
    const int longs_per_entry = static_cast<int>(bytestream_read_u16le(s));
    const int sub_type = bytestream_read_u8(s);
    const int type = bytestream_read_u8(s);
    const uint32_t entries = bytestream_read_u32le(s);
    const uint32_t chunk_id = bytestream_read_u32le(s);
    int64_t base = static_cast<int64_t>(bytestream_read_u64le(s));
    const int n = stream_number_of(chunk_id);
    if (n < 0 || static_cast<unsigned>(n) >= c->stream_count) return -1;
    AviDemuxStreamState *ast = stream_state(c, static_cast<unsigned>(n));
    ContainerStream *st = c->streams[n];
    if (!ast) return -1;
    if (sub_type != 0 || (type != 0 && longs_per_entry != 2) || type > 1) return -1;
    if (type == AVI_INDEX_OF_INDEXES && depth >= AVI_MAX_INDEX_DEPTH) {
        log_message(c, LogLevel::Error, "super index nested in a super index is not followed\n");
        return -1;
    }
    bytestream_read_u32le(s);

    const int64_t file_size = file_size_of(s);
    if (file_size > 0 && base >= file_size) {
        log_message(c, LogLevel::Error, "index base offset %lld lies past the end of the file\n",
                    static_cast<long long>(base));
        const uint64_t u = static_cast<uint64_t>(base);
        const uint32_t high = static_cast<uint32_t>(u >> 32), low = static_cast<uint32_t>(u);
        if (high == low && int32_t(high) >= 0 && int64_t{low} < file_size && file_size <= 0xFFFFFFFFll)
            base = low;
        else
            return -1;
    }

    int64_t last_position = -1;
    for (uint32_t i = 0; i < entries; i++) {
        if (bytestream_is_at_end(s)) return -1;
        if (type == AVI_INDEX_OF_CHUNKS) {
            if (budget->entries_left-- <= 0) {
                log_message(c, LogLevel::Error, "index lists more chunks than the file can hold\n");
                return -1;
            }
            const uint32_t offset = bytestream_read_u32le(s);
            uint32_t size = bytestream_read_u32le(s);
            const int64_t position = int64_t{offset} + base - 8;
            const bool key = !(size & AVI_INDEX_DELTA_FRAME);
            size &= ~AVI_INDEX_DELTA_FRAME;
            if (position == last_position || offset == 0) {
                avi->non_interleaved = 1;
            } else if (inside_file(position, file_size)) {
                seek_index_add(st, position, ast->cumulative_length / std::max(1, ast->sample_size),
                               static_cast<int>(std::min<uint32_t>(size, INT_MAX)), 0, key ? int{PacketFlag::Key} : 0);
            }
            ast->cumulative_length += ast->sample_size ? int64_t{size} : 1;
            last_position = position;
        } else {
            const int64_t offset = static_cast<int64_t>(bytestream_read_u64le(s));
            bytestream_read_u32le(s);  // size of the standard index
            bytestream_read_u32le(s);  // its duration
            const int64_t here = bytestream_tell(s);
            if (offset < 0 || !inside_file(offset, file_size) || bytestream_seek(s, offset + 8, 0) < 0) return -1;
            const int r = read_odml_index(c, depth + 1, budget);
            if (bytestream_seek(s, here, 0) < 0) return -1;
            if (r < 0) return r;
        }
    }
    avi->index_loaded = 1;
    return 0;
}

// Largest packet of a stream: whole chunks unless the samples are small.
int64_t packet_limit(int sample_size) {
    if (sample_size <= 1) return INT64_MAX;
    if (sample_size < 32) return int64_t{64} * sample_size;
    return sample_size;
}

int64_t stream_ts(const AviDemuxStreamState *ast) {
    return ast->sample_size ? ast->frame_offset / ast->sample_size : ast->frame_offset;
}

// The unit the seek index and stream_ts count in.
Ratio index_unit(const ContainerStream *st, const AviDemuxStreamState *ast) {
    if (ast && ast->frame_timed) return Ratio{ast->scale, ast->rate};
    return st->time_unit;
}

// Index units to samples of a frame-timed stream, and back.
int64_t index_to_samples(const AviDemuxStreamState *ast, int64_t ts) {
    return rescale(ts, int64_t{ast->scale} * ast->sample_rate, ast->rate);
}
int64_t samples_to_index(const AviDemuxStreamState *ast, int64_t ts) {
    return rescale(ts, ast->rate, int64_t{ast->scale} * ast->sample_rate);
}

}  // namespace

int avi_demuxer_probe(const ProbeBuffer *probe) {
    if (!probe->data || probe->size < 12) return 0;
    const uint8_t *d = probe->data;
    if (std::memcmp(d, "RIFF", 4) == 0 && std::memcmp(d + 8, "AVI", 3) == 0 && (d[11] == ' ' || d[11] == 0x19))
        return 100;
    return 0;
}

int avi_demuxer_read_odml_index(Container *c, int) {
    const int64_t file_size = file_size_of(&c->byte_stream);
    IndexBudget budget{file_size > 0 ? file_size / 8 : INT64_MAX};
    return read_odml_index(c, 0, &budget);
}

int avi_demuxer_load_idx1(Container *c) {
    AviDemuxState *avi = state_of(c);
    ByteStream *s = &c->byte_stream;
    const int64_t saved = bytestream_tell(s);
    const int64_t file_size = file_size_of(s);
    if (bytestream_seek(s, avi->movi_end, 0) < 0) {
        bytestream_seek(s, saved, 0);
        return -1;
    }
    int result = -1;
    while (!bytestream_is_at_end(s)) {
        const uint32_t tag = bytestream_read_u32le(s);
        const uint32_t size = bytestream_read_u32le(s);
        if (bytestream_is_at_end(s)) break;
        if (tag == AVI_TAG_IDX1 && size >= 16) {
            const uint32_t count = size / 16;
            int64_t last_position = -1;
            for (uint32_t i = 0; i < count && !bytestream_is_at_end(s); i++) {
                const uint32_t id = bytestream_read_u32le(s);
                const uint32_t flags = bytestream_read_u32le(s);
                const uint32_t offset = bytestream_read_u32le(s);
                const uint32_t length = bytestream_read_u32le(s);
                if (bytestream_is_at_end(s)) break;
                if (i == 0 && offset > avi->movi_start) avi->movi_start = 0;
                const int64_t position = int64_t{offset} + avi->movi_start;
                const int n = stream_number_of(id);
                AviDemuxStreamState *ast = n < 0 ? nullptr : stream_state(c, static_cast<unsigned>(n));
                if (!ast) continue;
                if (position == last_position) {
                    avi->non_interleaved = 1;
                } else if (inside_file(position, file_size)) {
                    seek_index_add(c->streams[n], position, ast->cumulative_length / std::max(1, ast->sample_size),
                                   static_cast<int>(std::min<uint32_t>(length, INT_MAX)), 0,
                                   (flags & AVI_INDEX_KEY_FRAME) ? int{PacketFlag::Key} : 0);
                }
                ast->cumulative_length += ast->sample_size ? int64_t{length} : 1;
                last_position = position;
            }
            result = 0;
            break;
        }
        if (bytestream_skip(s, int64_t{size} + (size & 1)) < 0) break;
    }
    bytestream_seek(s, saved, 0);
    return result;
}

namespace {

// What the walk over the header lists has found so far.
struct HeaderWalk {
    int64_t file_size = 0;
    int stream_number = -1;  // of the last stream header
    uint32_t kind = 0;       // its type: the next stream format is read as that
    uint32_t frame_period = 0;
    bool found_movi = false;
};

// Releases the streams and the DV splitter made before a failure; -1.
int fail_open(Container *c) {
    AviDemuxState *avi = state_of(c);
    free_stream_states(c);
    if (avi->dv_splitter) {
        dv_splitter_free(avi->dv_splitter);
        avi->dv_splitter = nullptr;
    }
    return -1;
}

// "RIFF", its size and the form type.
int read_riff_header(Container *c, ByteStream *s) {
    AviDemuxState *avi = state_of(c);
    if (bytestream_read_u32le(s) != AVI_TAG_RIFF) return -1;
    const uint32_t riff_size = bytestream_read_u32le(s);
    avi->riff_end = int64_t{riff_size} + bytestream_tell(s);
    const uint32_t form = bytestream_read_u32le(s);
    if (form == AVI_TAG_AVI_19) {
        log_message(c, LogLevel::Info, "form type 'AVI' followed by byte 0x19 taken as AVI\n");
    } else if (form != AVI_TAG_AVI && form != AVI_TAG_AVIX) {
        return -1;
    }
    return 0;
}

// A list: "movi" starts the data; any other is entered, its chunks follow.
void read_list(Container *c, ByteStream *s, HeaderWalk *walk, uint32_t size) {
    AviDemuxState *avi = state_of(c);
    if (bytestream_read_u32le(s) != AVI_TAG_MOVI) return;
    avi->movi_start = bytestream_tell(s) - 4;
    if (size == 0)
        avi->movi_end = walk->file_size > 0 ? walk->file_size : INT64_MAX;
    else
        avi->movi_end = avi->movi_start + size + (size & 1);
    walk->found_movi = true;
}

void read_main_header(Container *c, ByteStream *s, HeaderWalk *walk) {
    walk->frame_period = bytestream_read_u32le(s);
    bytestream_read_u32le(s);
    bytestream_read_u32le(s);
    const uint32_t flags = bytestream_read_u32le(s);
    if (flags & AviHeaderFlag::MustUseIndex) state_of(c)->non_interleaved = 1;
}

// Type-1 DV: one stream of whole DV frames, which the DV splitter turns into
// its own video and audio streams. The stream just added gives way to them.
int open_dv_stream(Container *c, ByteStream *s, HeaderWalk *walk, AviDemuxStreamState *ast, uint32_t handler) {
    AviDemuxState *avi = state_of(c);
    if (c->stream_count != 1 ||
        (handler != codec_tag_make('d', 'v', 's', 'd') && handler != codec_tag_make('d', 'v', 'h', 'd') &&
         handler != codec_tag_make('d', 'v', 's', 'l'))) {
        log_message(c, LogLevel::Error, "type-1 DV must be the only stream, with a DV handler\n");
        return fail_open(c);
    }
    ContainerStream *st = c->streams[0];
    st->format_state = nullptr;
    memory_free(st->codec_session->extra_data);
    memory_free(st->codec_session);
    memory_free(st);
    c->streams[0] = nullptr;
    c->stream_count = 0;
    avi->dv_splitter = dv_splitter_create(c);
    if (!avi->dv_splitter || c->stream_count < 1) {
        memory_free(ast);
        return fail_open(c);
    }
    c->streams[0]->format_state = ast;
    bytestream_skip(s, 12);
    const uint32_t scale = bytestream_read_u32le(s);
    const uint32_t rate = bytestream_read_u32le(s);
    bytestream_read_u32le(s);
    const uint32_t length = bytestream_read_u32le(s);
    if (scale > 0 && rate > 0 && length != 0) c->duration_us = rescale(int64_t{length} * 1000000, scale, rate);
    walk->stream_number = static_cast<int>(c->stream_count) - 1;
    return 0;
}

// The fields after the handler: time unit, start, length and sample size.
void read_stream_timing(ByteStream *s, const HeaderWalk *walk, ContainerStream *st, AviDemuxStreamState *ast) {
    bytestream_read_u32le(s);  // flags
    bytestream_read_u16le(s);  // priority
    bytestream_read_u16le(s);  // language
    bytestream_read_u32le(s);  // initial frames
    uint32_t scale = bytestream_read_u32le(s);
    uint32_t rate = bytestream_read_u32le(s);
    if (scale == 0 || rate == 0 || scale > INT32_MAX || rate > INT32_MAX) {
        if (walk->frame_period && walk->frame_period <= INT32_MAX) {
            rate = 1000000;
            scale = walk->frame_period;
        } else {
            rate = 25;
            scale = 1;
        }
    }
    ast->scale = static_cast<int32_t>(scale);
    ast->rate = static_cast<int32_t>(rate);
    container_stream_set_time_unit(st, 64, ast->scale, ast->rate);
    const uint32_t stream_start = bytestream_read_u32le(s);
    st->duration = bytestream_read_u32le(s);
    st->first_timestamp = 0;
    bytestream_read_u32le(s);  // buffer size
    bytestream_read_u32le(s);  // quality
    const uint32_t sample_size = bytestream_read_u32le(s);
    ast->sample_size = static_cast<int32_t>(std::min<uint32_t>(sample_size, INT32_MAX));
    ast->cumulative_length = int64_t{stream_start} * std::max(1, ast->sample_size);
}

// A stream header ("strh"): a new stream with its time unit and kind.
int read_stream_header(Container *c, ByteStream *s, HeaderWalk *walk) {
    AviDemuxState *avi = state_of(c);
    const uint32_t type = bytestream_read_u32le(s);
    const uint32_t handler = bytestream_read_u32le(s);
    if (type == AVI_TAG_PADS) return 0;
    if (avi->dv_splitter) {
        log_message(c, LogLevel::Error, "a type-1 DV stream must be the only stream\n");
        return fail_open(c);
    }
    walk->stream_number++;
    ContainerStream *st = container_add_stream(c, walk->stream_number);
    if (!st) return fail_open(c);
    auto *ast = static_cast<AviDemuxStreamState *>(memory_alloc_zeroed(sizeof(AviDemuxStreamState)));
    if (!ast) return fail_open(c);
    st->format_state = ast;

    if (type == AVI_TAG_IAVS || type == AVI_TAG_IVAS) {
        if (open_dv_stream(c, s, walk, ast, handler) < 0) return -1;
        walk->kind = type;
        return 0;
    }

    st->codec_session->handler_tag = handler;
    read_stream_timing(s, walk, st, ast);
    switch (type) {
    case AVI_TAG_VIDS:
        st->codec_session->media_type = MediaType::Video;
        ast->sample_size = 0;
        break;
    case AVI_TAG_AUDS: st->codec_session->media_type = MediaType::Audio; break;
    case AVI_TAG_TXTS: st->codec_session->media_type = MediaType::Data; break;
    default:
        log_message(c, LogLevel::Error, "unknown stream type %c%c%c%c\n", type & 0xFF, type >> 8 & 0xFF,
                    type >> 16 & 0xFF, type >> 24);
        return fail_open(c);
    }
    walk->kind = type;
    ast->frame_offset = ast->cumulative_length;
    return 0;
}

// A bitmap header, its extra data (never more than the file holds) and the
// palette the extra data of a paletted format is.
int read_video_format(Container *c, ByteStream *s, const HeaderWalk *walk, ContainerStream *st, uint32_t size) {
    CodecSession *cs = st->codec_session;
    bytestream_read_u32le(s);
    cs->width = static_cast<int32_t>(bytestream_read_u32le(s));
    cs->height = static_cast<int32_t>(bytestream_read_u32le(s));
    bytestream_read_u16le(s);
    cs->bits_per_sample = static_cast<int32_t>(bytestream_read_u16le(s));
    const uint32_t compression = bytestream_read_u32le(s);
    for (int i = 0; i < 5; i++) bytestream_read_u32le(s);
    if (size > 40 && size < (1u << 30)) {
        int64_t extra = size - 40;
        if (walk->file_size > 0 && bytestream_tell(s) + extra > walk->file_size) {
            log_message(c, LogLevel::Error, "stream format runs past the end of the file\n");
            return -1;
        }
        memory_free_and_clear(&cs->extra_data);
        cs->extra_data = static_cast<uint8_t *>(memory_alloc_zeroed(static_cast<size_t>(extra + PACKET_PADDING_SIZE)));
        if (!cs->extra_data) return -1;
        cs->extra_data_size = static_cast<int32_t>(extra);
        bytestream_read_bytes(s, cs->extra_data, cs->extra_data_size);
    }
    if (cs->extra_data_size > 0 && cs->bits_per_sample <= 8 && !cs->palette_control) {
        cs->palette_control = static_cast<PaletteUpdate *>(memory_alloc_zeroed(sizeof(PaletteUpdate)));
        if (!cs->palette_control) return -1;
        std::memcpy(cs->palette_control->palette, cs->extra_data,
                    static_cast<size_t>(std::min(cs->extra_data_size, 1024)));
        cs->palette_control->palette_changed = 1;
    }
    cs->media_type = MediaType::Video;
    cs->codec_tag = compression;
    cs->codec_id = codec_tag_find_id(riff_bitmap_codec_tags, compression);
    st->parse_mode = StreamParseMode::HeadersOnly;
    return 0;
}

// A wave header and how the stream's packets are parsed and timed.
int read_audio_format(Container *c, ByteStream *s, ContainerStream *st, AviDemuxStreamState *ast, uint32_t size) {
    CodecSession *cs = st->codec_session;
    const int r = riff_read_wave_header(s, cs, size);
    if (r == ResultCode::NoMemory) return -1;
    if (ast->sample_size && cs->block_align && ast->sample_size % cs->block_align)
        log_message(c, LogLevel::Debug, "sample size %d is not a multiple of the block align %d\n", ast->sample_size,
                    cs->block_align);
    st->parse_mode = StreamParseMode::InterpolateTimestamps;
    if (cs->codec_id == CodecIdentifier::Aac && cs->extra_data_size > 0) st->parse_mode = StreamParseMode::Off;
    if ((cs->codec_id == CodecIdentifier::Mp2 || cs->codec_id == CodecIdentifier::Mp3) && ast->sample_size > 0 &&
        cs->sample_rate > 0 && ast->scale > 0 && ast->rate > 0) {
        ast->frame_timed = 1;
        ast->sample_rate = cs->sample_rate;
        ast->stamp_next = 1;
        st->duration = index_to_samples(ast, st->duration);
        container_stream_set_time_unit(st, 64, 1, cs->sample_rate);
    }
    if (cs->handler_tag == codec_tag_make('A', 'x', 'a', 'n')) {
        cs->codec_id = CodecIdentifier::XanDpcm;
        cs->codec_tag = 0;
    }
    return 0;
}

// A stream format ("strf") for the last stream header; one before any
// stream header belongs to no stream. Ends at the chunk's padded end.
int read_stream_format(Container *c, ByteStream *s, const HeaderWalk *walk, uint32_t size, int64_t padded_end) {
    AviDemuxState *avi = state_of(c);
    if (walk->stream_number >= 0 && static_cast<unsigned>(walk->stream_number) < c->stream_count && !avi->dv_splitter) {
        ContainerStream *st = c->streams[walk->stream_number];
        AviDemuxStreamState *ast = stream_state(c, static_cast<unsigned>(walk->stream_number));
        int r = 0;
        if (walk->kind == AVI_TAG_VIDS) {
            r = read_video_format(c, s, walk, st, size);
        } else if (walk->kind == AVI_TAG_AUDS) {
            r = read_audio_format(c, s, st, ast, size);
        } else if (walk->kind == AVI_TAG_TXTS) {
            st->codec_session->media_type = MediaType::Data;
            st->codec_session->codec_id = 0;
            st->codec_session->codec_tag = 0;
        }
        if (r < 0) return fail_open(c);
    } else {
        return 1;  // passed over like any other chunk
    }
    if (bytestream_seek(s, padded_end, 0) < 0) return fail_open(c);
    return 0;
}

// The INFO texts the container keeps; false for any other tag.
bool read_info_text(Container *c, ByteStream *s, uint32_t tag, uint32_t size) {
    switch (tag) {
    case codec_tag_make('I', 'A', 'R', 'T'): read_text(s, c->author, sizeof c->author, size); return true;
    case codec_tag_make('I', 'C', 'M', 'T'): read_text(s, c->comment, sizeof c->comment, size); return true;
    case codec_tag_make('I', 'C', 'O', 'P'): read_text(s, c->copyright, sizeof c->copyright, size); return true;
    case codec_tag_make('I', 'G', 'N', 'R'): read_text(s, c->genre, sizeof c->genre, size); return true;
    case codec_tag_make('I', 'N', 'A', 'M'): read_text(s, c->title, sizeof c->title, size); return true;
    case codec_tag_make('I', 'P', 'R', 'D'): read_text(s, c->album, sizeof c->album, size); return true;
    case codec_tag_make('I', 'P', 'R', 'T'): {
        char text[4];
        read_text(s, text, sizeof text, size);
        c->track = std::atoi(text);
        return true;
    }
    default: return false;
    }
}

// The chunks before the "movi" data, one by one; -1 (streams released) on a
// header that cannot be used.
int walk_header(Container *c, ByteStream *s, HeaderWalk *walk) {
    AviDemuxState *avi = state_of(c);
    while (!walk->found_movi) {
        if (bytestream_is_at_end(s)) break;
        const uint32_t tag = bytestream_read_u32le(s);
        const uint32_t size = bytestream_read_u32le(s);
        if (bytestream_is_at_end(s)) break;
        const int64_t start = bytestream_tell(s);
        const int64_t end = start + size;
        const int64_t padded_end = end + (size & 1);

        switch (tag) {
        case AVI_TAG_LIST: read_list(c, s, walk, size); continue;
        case AVI_TAG_AVIH: read_main_header(c, s, walk); break;
        case AVI_TAG_STRH:
            if (read_stream_header(c, s, walk) < 0) return -1;
            break;
        case AVI_TAG_STRF: {
            const int r = read_stream_format(c, s, walk, size, padded_end);
            if (r < 0) return -1;
            if (r == 0) continue;
            break;
        }
        case AVI_TAG_DMLH: avi->open_dml = 1; break;
        case AVI_TAG_INDX:
            if (!s->streamed && !(c->input_flags & ContainerInputFlag::IgnoreIndex)) avi_demuxer_read_odml_index(c, 0);
            break;
        default:
            if (read_info_text(c, s, tag, size)) break;
            if (size > AVI_MAX_HEADER_CHUNK) {
                log_message(c, LogLevel::Error, "header chunk of %u bytes: the data is taken to start here\n", size);
                avi->movi_start = start - 4;
                avi->movi_end = walk->file_size > 0 ? walk->file_size : INT64_MAX;
                walk->found_movi = true;
                continue;
            }
            break;
        }
        // Every chunk ends where its size says, whatever its fields took.
        if (bytestream_seek(s, tag == AVI_TAG_STRH || tag == AVI_TAG_AVIH ? end : padded_end, 0) < 0) break;
    }
    return 0;
}

// Streams whose rows overlap in the file are not interleaved; reading
// through the index needs one.
void detect_interleaving(Container *c) {
    AviDemuxState *avi = state_of(c);
    int64_t latest_first = INT64_MIN, earliest_last = INT64_MAX;
    bool any_rows = false;
    for (unsigned i = 0; i < c->stream_count; i++) {
        const ContainerStream *st = c->streams[i];
        if (st->seek_index_count <= 0) continue;
        any_rows = true;
        latest_first = std::max(latest_first, st->seek_index[0].position);
        earliest_last = std::min(earliest_last, st->seek_index[st->seek_index_count - 1].position);
    }
    if (any_rows && latest_first > earliest_last) avi->non_interleaved = 1;
    if (!any_rows) avi->non_interleaved = 0;
}

// A sample-counted stream indexed as one big chunk is served in rows of
// whole samples of at least 1 KiB.
void split_single_rows(Container *c) {
    for (unsigned i = 0; i < c->stream_count; i++) {
        ContainerStream *st = c->streams[i];
        AviDemuxStreamState *ast = stream_state(c, i);
        if (!ast || st->seek_index_count != 1 || ast->sample_size == 0) continue;
        const SeekIndexEntry row = st->seek_index[0];
        int64_t step = ast->sample_size;
        while (step < 1024) step *= 2;
        for (int64_t j = 0; j < row.size; j += step)
            seek_index_add(st, row.position + j, row.timestamp + j / ast->sample_size,
                           static_cast<int>(std::min<int64_t>(step, row.size - j)), 0, PacketFlag::Key);
    }
}

}  // namespace

int avi_demuxer_open(Container *c, const ContainerParameters *) {
    AviDemuxState *avi = state_of(c);
    ByteStream *s = &c->byte_stream;
    avi->current_stream = -1;
    if (read_riff_header(c, s) < 0) return -1;

    HeaderWalk walk;
    walk.file_size = file_size_of(s);
    if (walk_header(c, s, &walk) < 0) return -1;
    if (!walk.found_movi) {
        log_message(c, LogLevel::Error, "no movi list before the end of the file\n");
        return fail_open(c);
    }
    if (walk.file_size > 0 && avi->movi_end > walk.file_size) {
        avi->movi_stated_end = avi->movi_end;
        avi->movi_end = walk.file_size;
    }
    if (c->stream_count != static_cast<unsigned>(walk.stream_number + 1)) return fail_open(c);

    if (!avi->index_loaded && !s->streamed) avi_demuxer_load_idx1(c);
    avi->index_loaded = 1;
    detect_interleaving(c);
    if (avi->non_interleaved) split_single_rows(c);
    return 0;
}

namespace {

// A result of the packet steps that sends the reader round once more.
constexpr int READ_AGAIN = INT_MIN;

// Non-interleaved files: the stream furthest behind in time among those the
// index can still serve becomes the current one, positioned at its row
// (past the bytes of the row already handed out). -1 when none is left.
int choose_indexed_stream(Container *c, ByteStream *s) {
    AviDemuxState *avi = state_of(c);
    int best = -1, best_row = -1;
    int64_t best_us = INT64_MAX;
    for (unsigned i = 0; i < c->stream_count; i++) {
        ContainerStream *st = c->streams[i];
        AviDemuxStreamState *ast = stream_state(c, i);
        if (!ast || index_unit(st, ast).den <= 0) continue;
        const int64_t ts = stream_ts(ast);
        const int row = seek_index_search(st, ts, SeekFlag::Any | (ast->remaining ? int{SeekFlag::Backward} : 0));
        if (row < 0) continue;
        const Ratio unit = index_unit(st, ast);
        const int64_t us = rescale(ts, int64_t{1000000} * unit.num, unit.den);
        if (us < best_us) {
            best_us = us;
            best = static_cast<int>(i);
            best_row = row;
        }
    }
    if (best < 0) return -1;
    ContainerStream *st = c->streams[best];
    AviDemuxStreamState *ast = stream_state(c, static_cast<unsigned>(best));
    const SeekIndexEntry &row = st->seek_index[best_row];
    if (ast->remaining == 0) ast->chunk_size = ast->remaining = static_cast<int32_t>(row.size);
    const int64_t handed = std::max<int64_t>(0, int64_t{row.size} - ast->remaining);
    if (bytestream_seek(s, row.position + 8 + handed, 0) < 0) return -1;
    avi->current_stream = best;
    return 0;
}

// The chunk is done: no stream is current until the next one is found.
void end_chunk(AviDemuxState *avi, AviDemuxStreamState *ast) {
    ast->remaining = ast->chunk_size = 0;
    avi->current_stream = -1;
}

// A whole DV frame read from the chunk goes to the splitter, which borrows it
// and queues its audio; the payload stays ours. One frame per chunk.
int split_dv_frame(AviDemuxState *avi, AviDemuxStreamState *ast, Packet *packet, int count) {
    const auto release = packet->release;
    const int64_t position = packet->byte_position;
    uint8_t *frame = packet->payload;
    const int made = count > 0 ? dv_splitter_produce_packet(avi->dv_splitter, packet, frame, count) : -1;
    packet->release = release;
    packet->byte_position = position;
    end_chunk(avi, ast);
    ast->frame_offset += 1;
    if (made < 0) {
        // Not a whole DV frame: passed over.
        packet->payload = frame;
        packet_release(packet);
        return READ_AGAIN;
    }
    packet->flags |= PacketFlag::Key;
    return made;
}

// Time, stream and key flag of a packet cut from stream n's chunk.
void stamp_packet(ContainerStream *st, AviDemuxStreamState *ast, Packet *packet, unsigned n) {
    packet->dts = stream_ts(ast);
    if (ast->frame_timed) {
        packet->dts = ast->stamp_next ? index_to_samples(ast, packet->dts) : TIMESTAMP_NONE;
        ast->stamp_next = 0;
    }
    packet->stream_number = static_cast<int32_t>(n);
    if (st->codec_session->media_type == MediaType::Video) {
        const int row = seek_index_search(st, packet->dts, 0);
        if (row >= 0 && st->seek_index[row].timestamp == ast->frame_offset &&
            (st->seek_index[row].flags & PacketFlag::Key))
            packet->flags |= PacketFlag::Key;
    } else {
        packet->flags |= PacketFlag::Key;
    }
}

// The next packet of the current stream's chunk: its byte count, -1 at the
// end, NoMemory, or READ_AGAIN when the chunk gave nothing to hand out.
int read_from_chunk(Container *c, ByteStream *s, Packet *packet) {
    AviDemuxState *avi = state_of(c);
    const unsigned n = static_cast<unsigned>(avi->current_stream);
    ContainerStream *st = c->streams[n];
    AviDemuxStreamState *ast = stream_state(c, n);
    if (!ast) {
        avi->current_stream = -1;
        return -1;
    }
    const int size = static_cast<int>(std::min<int64_t>(ast->remaining, packet_limit(ast->sample_size)));
    int count = 0;
    if (size > 0) {
        count = packet_read_from_bytestream(s, packet, size);
        if (count == ResultCode::NoMemory) return count;
        if (count < size && !bytestream_get_error(s))
            container_note_damage(c, "truncated: the file ends at byte %lld, inside a chunk of stream %u",
                                  static_cast<long long>(bytestream_tell(s)), n);
        if (count <= 0) {
            end_chunk(avi, ast);
            if (!avi->non_interleaved) return -1;
            // A row the file does not hold: the stream moves past it.
            ast->frame_offset += ast->sample_size ? std::max(size, ast->sample_size) : 1;
            return READ_AGAIN;
        }
    } else {
        packet_init(packet);
        packet->payload = nullptr;
        packet->payload_size = 0;
        packet->byte_position = bytestream_tell(s);
    }
    if (avi->dv_splitter) return split_dv_frame(avi, ast, packet, count);
    stamp_packet(st, ast, packet, n);
    // An empty chunk of a sample-counted stream still moves it on, or the
    // index would serve it forever.
    if (ast->sample_size)
        ast->frame_offset += count > 0 ? count : ast->sample_size;
    else
        ast->frame_offset += 1;
    // A short read at the end of the file ends the chunk.
    ast->remaining = count < size ? 0 : ast->remaining - count;
    if (ast->remaining <= 0) {
        ast->remaining = 0;
        end_chunk(avi, ast);
    }
    return count;
}

// Palette change: first index, count (0 = 256), flags, then red, green, blue,
// unused per entry. Returns the end of the chunk's data.
int64_t read_palette_change(ByteStream *s, ContainerStream *st, int64_t here, uint32_t size) {
    const int64_t data_end = here + 1 + size;
    const int first = bytestream_read_u8(s);
    int count = bytestream_read_u8(s);
    if (count == 0) count = 256;
    bytestream_read_u16le(s);
    count = static_cast<int>(std::min<int64_t>(count, size >= 4 ? (size - 4) / 4 : 0));
    PaletteUpdate *palette = st->codec_session->palette_control;
    for (int k = 0; k < count; k++) {
        const uint32_t r = bytestream_read_u8(s), g = bytestream_read_u8(s), b = bytestream_read_u8(s);
        bytestream_read_u8(s);
        if (palette && first + k < 256) palette->palette[first + k] = r << 16 | g << 8 | b;
    }
    if (palette) palette->palette_changed = 1;
    return data_end;
}

// Past the end of the movi data: an OpenDML file reads on through its further
// RIFF forms to the end of the file. False at the real end.
bool extend_past_movi(Container *c, ByteStream *s, int64_t *i) {
    AviDemuxState *avi = state_of(c);
    if (!avi->open_dml) return false;
    if (avi->riff_end > *i) {
        if (bytestream_seek(s, avi->riff_end, 0) < 0) return false;
        *i = avi->riff_end;
    }
    const int64_t file_size = file_size_of(s);
    avi->riff_end = avi->movi_end = file_size > 0 ? file_size : INT64_MAX;
    return *i < avi->movi_end;
}

// Scans the movi data byte by byte for the next chunk header of a stream,
// passing over index and JUNK chunks, palette changes and discarded chunks,
// and makes its stream current. 0 when found, -1 at the end.
int scan_for_chunk(Container *c, ByteStream *s) {
    AviDemuxState *avi = state_of(c);
    int d[8];
    std::fill(d, d + 8, -1);
    int64_t i = bytestream_tell(s);
    int64_t sync = i;
    // Bytes from here on start a new header.
    auto restart_at = [&](int64_t position) {
        sync = i = position;
        std::fill(d, d + 8, -1);
    };
    for (;;) {
        if (i >= avi->movi_end && !extend_past_movi(c, s, &i)) return -1;
        const int byte = bytestream_read_u8_or_eof(s);
        if (byte < 0) return -1;
        for (int j = 0; j < 7; j++) d[j] = d[j + 1];
        d[7] = byte;
        const int64_t here = i++;
        if (d[0] < 0) continue;
        const uint32_t size = uint32_t(d[4]) | uint32_t(d[5]) << 8 | uint32_t(d[6]) << 16 | uint32_t(d[7]) << 24;
        if (here + int64_t{size} > avi->movi_end || size > INT32_MAX - 8) continue;

        const int n_low = digit(d[2]) >= 0 && digit(d[3]) >= 0 ? digit(d[2]) * 10 + digit(d[3]) : 100;
        if ((d[0] == 'i' && d[1] == 'x' && static_cast<unsigned>(n_low) < c->stream_count) ||
            (d[0] == 'J' && d[1] == 'U' && d[2] == 'N' && d[3] == 'K')) {
            if (bytestream_skip(s, size) < 0) return -1;
            restart_at(bytestream_tell(s));
            continue;
        }
        const int n = digit(d[0]) >= 0 && digit(d[1]) >= 0 ? digit(d[0]) * 10 + digit(d[1]) : 100;
        if (static_cast<unsigned>(n) >= c->stream_count) continue;
        ContainerStream *st = c->streams[n];
        AviDemuxStreamState *ast = stream_state(c, static_cast<unsigned>(n));
        if (!ast) continue;

        if (d[2] == 'p' && d[3] == 'c') {
            const int64_t data_end = read_palette_change(s, st, here, size);
            if (bytestream_seek(s, data_end, 0) < 0) return -1;
            restart_at(data_end);
            continue;
        }
        if ((st->discard_level >= DiscardLevel::Normal && size == 0 && !empty_chunks_are_frames(st)) ||
            st->discard_level >= DiscardLevel::DropAll) {
            ast->frame_offset += ast->sample_size ? int64_t{size} : 1;
            if (bytestream_skip(s, size) < 0) return -1;
            restart_at(bytestream_tell(s));
            continue;
        }

        const int prefix = d[2] * 256 + d[3];
        if (((ast->prefix_count < 5 || here < sync + 9) && d[2] < 128 && d[3] < 128) || prefix == ast->prefix) {
            if (prefix == ast->prefix) {
                ast->prefix_count++;
            } else {
                ast->prefix = prefix;
                ast->prefix_count = 0;
            }
            avi->current_stream = n;
            ast->chunk_size = static_cast<int32_t>(size) + 8;
            ast->remaining = static_cast<int32_t>(size);
            const int64_t position = here - 7;
            if (st->seek_index_count == 0 || st->seek_index[st->seek_index_count - 1].position < position)
                seek_index_add(st, position, ast->frame_offset / std::max(1, ast->sample_size), static_cast<int>(size),
                               0, PacketFlag::Key);
            return 0;
        }
    }
}

}  // namespace

namespace {

// The end of the packets: a file shorter than its movie data says so.
int avi_reader_end(Container *c) {
    const AviDemuxState *avi = state_of(c);
    if (avi->movi_stated_end > 0 && !bytestream_get_error(&c->byte_stream))
        container_note_damage(c, "truncated: the file ends at byte %lld, inside the movie data that runs to byte %lld",
                              static_cast<long long>(avi->movi_end), static_cast<long long>(avi->movi_stated_end));
    return -1;
}

}  // namespace

int avi_demuxer_next_packet(Container *c, Packet *packet) {
    AviDemuxState *avi = state_of(c);
    ByteStream *s = &c->byte_stream;

    if (avi->dv_splitter) {
        const int size = dv_splitter_get_packet(avi->dv_splitter, packet);
        if (size >= 0) return size;
    }
    for (;;) {
        if (avi->non_interleaved && choose_indexed_stream(c, s) < 0) return avi_reader_end(c);
        if (avi->current_stream >= 0) {
            const int r = read_from_chunk(c, s, packet);
            if (r == READ_AGAIN) continue;
            return r < 0 && r != ResultCode::NoMemory ? avi_reader_end(c) : r;
        }
        if (avi->non_interleaved) return avi_reader_end(c);
        if (scan_for_chunk(c, s) < 0) return avi_reader_end(c);
    }
}

int avi_demuxer_seek(Container *c, int stream_index, int64_t timestamp, int flags) {
    AviDemuxState *avi = state_of(c);
    ByteStream *s = &c->byte_stream;
    if (!avi->index_loaded) {
        avi_demuxer_load_idx1(c);
        avi->index_loaded = 1;
    }
    if (stream_index < 0 || static_cast<unsigned>(stream_index) >= c->stream_count) return -1;
    ContainerStream *sought = c->streams[stream_index];
    const AviDemuxStreamState *sought_state = stream_state(c, static_cast<unsigned>(stream_index));
    if (sought_state && sought_state->frame_timed) timestamp = samples_to_index(sought_state, timestamp);
    int found = seek_index_search(sought, timestamp, flags);
    if (found < 0) return -1;
    // Video is stamped with decoding times here while the target is a display
    // time: in the open groups of MPEG-1/2/4 video a key picture is shown
    // after the B-pictures decoded behind it, so a key row just before the
    // target shows its picture after it and the pictures in between would be
    // lost. Start a reorder span earlier.
    const CodecSession *sought_session = sought->codec_session;
    if ((flags & SeekFlag::Backward) && !(flags & SeekFlag::Any) && sought_session &&
        sought_session->media_type == MediaType::Video && sought_session->has_reordered_frames &&
        (sought_session->codec_id == CodecIdentifier::Mpeg4Part2 ||
         sought_session->codec_id == CodecIdentifier::Mpeg1Video ||
         sought_session->codec_id == CodecIdentifier::Mpeg2Video)) {
        int row = found;
        while (row > 0 && (sought->seek_index[row].timestamp > timestamp - AVI_MAX_REORDER_SPAN ||
                           !(sought->seek_index[row].flags & PacketFlag::Key)))
            row--;
        if (sought->seek_index[row].flags & PacketFlag::Key) found = row;
    }
    const int64_t position = sought->seek_index[found].position;
    const int64_t target_ts = sought->seek_index[found].timestamp;
    const Ratio unit = index_unit(sought, sought_state);

    if (avi->dv_splitter) {
        // The index counts DV frames.
        dv_splitter_reset_offset(avi->dv_splitter, target_ts);
        if (AviDemuxStreamState *ast = stream_state(c, 0)) {
            ast->frame_offset = target_ts;
            ast->remaining = ast->chunk_size = 0;
        }
        if (bytestream_seek(s, position, 0) < 0) return -1;
        avi->current_stream = -1;
        return 0;
    }

    for (unsigned i = 0; i < c->stream_count; i++) {
        ContainerStream *st = c->streams[i];
        AviDemuxStreamState *ast = stream_state(c, i);
        if (!ast) continue;
        ast->chunk_size = ast->remaining = 0;
        ast->stamp_next = ast->frame_timed;
        const Ratio own = index_unit(st, ast);
        if (st->seek_index_count <= 0 || own.num <= 0 || unit.den <= 0) continue;
        // The target, in this stream's index unit.
        const int64_t ts = rescale(target_ts, int64_t{own.den} * unit.num, int64_t{unit.den} * own.num);
        int row = seek_index_search(st, ts, flags | SeekFlag::Backward);
        if (row < 0) row = 0;
        if (!avi->non_interleaved) {
            while (row > 0 && st->seek_index[row].position > position) row--;
            while (row + 1 < st->seek_index_count && st->seek_index[row].position < position) row++;
        }
        ast->frame_offset = st->seek_index[row].timestamp * (ast->sample_size ? ast->sample_size : 1);
    }
    if (bytestream_seek(s, position, 0) < 0) return -1;
    avi->current_stream = -1;
    return 0;
}

int avi_demuxer_close(Container *c) {
    free_stream_states(c);
    AviDemuxState *avi = state_of(c);
    if (avi && avi->dv_splitter) {
        dv_splitter_free(avi->dv_splitter);
        avi->dv_splitter = nullptr;
    }
    return 0;
}

// clang-format off
Demuxer avi_demuxer = {
    "avi", "AVI format", sizeof(AviDemuxState), avi_demuxer_probe, avi_demuxer_open, avi_demuxer_next_packet,
    avi_demuxer_close, avi_demuxer_seek, nullptr, 0, "avi", 0, nullptr, nullptr, nullptr,
};
// clang-format on
