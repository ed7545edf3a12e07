// Matroska writing: header elements, tracks and their codec private data,
// clusters of simple blocks, cues, and the sizes patched at the end.
#include "formats/matroska_writer.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/adts_header.h"
#include "codec/codec.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/codec_util.h"
#include "codec/media_enums.h"
#include "codecs/h264/h264_nal.h"
#include "container/bytestream.h"
#include "container/raw_palette.h"
#include "container/riff.h"
#include "formats/avc_config.h"
#include "formats/matroska.h"
#include "formats/xiph_headers.h"
#include "util/float_bits.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

constexpr char APP_NAME[] = "mediaconv-1";
constexpr char VFW_ID[] = "V_MS/VFW/FOURCC";
constexpr char ACM_ID[] = "A_MS/ACM";
constexpr char FLAC_MARKER[] = "fLaC";
constexpr int FLAC_STREAMINFO_SIZE = 34;
// The seek head's room: a seek head of three entries with 8-byte positions
// (68 bytes) and a Void element filling the rest.
constexpr int SEEK_HEAD_ROOM = 96;
// An 8-byte size field with every value bit set: the size is unknown.
constexpr uint64_t UNKNOWN_SIZE = 0x01FFFFFFFFFFFFFFull;
// The leading 1 bit of an 8-byte size field. Or-ed with a 56-bit length it gives the full-width
// form, so a length learned late can overwrite the unknown size without moving a byte.
constexpr uint64_t SIZE_FIELD_MARKER = 0x0100000000000000ull;
// DefaultDuration (3-byte ID, 1-byte size, 8-byte value) and the Void
// element of the same 12 bytes that replaces it when durations vary.
constexpr int DEFAULT_DURATION_ELEMENT = 12;
// Frame rates a codec time base may state before it is taken for a clock.
constexpr int64_t MAX_FRAME_RATE = 1000;

MkvMuxState *state_of(Container *c) { return static_cast<MkvMuxState *>(c->format_state); }

// Makes room for more bytes. A failure is sticky: once failed is set, later appends do nothing, so
// callers can build a whole element and test the flag once at the end. The capacity doubles from
// 256, so a buffer holding 200 bytes that needs 300 more grows to 512. When the allocation fails,
// data still points to the old block, which mkv_buffer_free releases.
bool reserve(MkvBuffer *b, int64_t more) {
    if (b->failed) return false;
    if (b->size + more <= b->capacity) return true;
    int64_t capacity = b->capacity ? b->capacity : 256;
    while (capacity < b->size + more) capacity *= 2;
    auto *grown = static_cast<uint8_t *>(memory_realloc(b->data, static_cast<size_t>(capacity)));
    if (!grown) {
        b->failed = 1;
        return false;
    }
    b->data = grown;
    b->capacity = capacity;
    return true;
}

// Bytes the shortest size field takes for this value, 7 value bits per byte. 126 fits in one byte;
// 127 would set all seven bits and read as unknown, so it takes two, and 16383 takes three for the
// same reason.
int size_length(uint64_t size) {
    int n = 1;
    // All value bits set means "unknown": such a size takes one byte more.
    while (n < 8 && size >= (uint64_t{1} << (7 * n)) - 1) n++;
    return n;
}

// Appends the low bytes of value, most significant first; bytes must not exceed 8, the size of the
// local array.
void put_be(MkvBuffer *b, uint64_t value, int bytes) {
    uint8_t out[8];
    for (int i = 0; i < bytes; i++) out[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
    mkv_put_bytes(b, out, bytes);
}

void write_be(ByteStream *s, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; i--) bytestream_write_u8(s, static_cast<unsigned>(value >> (8 * i)) & 0xFF);
}

// An element ID carries its own length marker in its leading bits, so it is stored as it stands,
// without a size and without leading zero bytes.
int id_length(uint32_t id) { return id > 0xFFFFFF ? 4 : id > 0xFFFF ? 3 : id > 0xFF ? 2 : 1; }

void write_id(ByteStream *s, uint32_t id) { write_be(s, id, id_length(id)); }

// Writes the size in its shortest form, with the marker bit just above the value bits: 5 becomes
// 0x85, and 200 becomes 0x40C8.
void write_size(ByteStream *s, uint64_t size) {
    const int n = size_length(size);
    write_be(s, size | uint64_t{1} << (7 * n), n);
}

// The stream call takes an int count, so a buffer larger than INT_MAX goes out in several pieces.
void write_buffer(ByteStream *s, const MkvBuffer *b) {
    for (int64_t at = 0; at < b->size;) {
        const int n = static_cast<int>(b->size - at < INT_MAX ? b->size - at : INT_MAX);
        bytestream_write_bytes(s, b->data + at, n);
        at += n;
    }
}

// A Void element of exactly total bytes (at least 2).
void put_void(MkvBuffer *b, int64_t total) {
    // The ID takes one byte, the size field one or eight. A total of 128 still gets the short
    // field with a body of 126, and 129 gets the long field with a body of 120, so the short field
    // is not asked to hold 127, the unknown size.
    const int n = total - 1 > 127 ? 8 : 1;
    mkv_put_id(b, MkvId::Void);
    const uint64_t body = static_cast<uint64_t>(total - 1 - n);
    put_be(b, body | uint64_t{1} << (7 * n), n);
    if (reserve(b, static_cast<int64_t>(body))) {
        std::memset(b->data + b->size, 0, body);
        b->size += static_cast<int64_t>(body);
    }
}

const char *kind_name(int32_t media_type) {
    switch (media_type) {
    case MediaType::Video: return "video";
    case MediaType::Audio: return "audio";
    case MediaType::Subtitle: return "subtitle";
    default: return "data";
    }
}

// Native codecs this writer knows how to give their private data.
bool writes_natively(int32_t codec) {
    switch (codec) {
    case CodecIdentifier::H264:
    case CodecIdentifier::Mpeg4Part2:
    case CodecIdentifier::MsMpeg4V3:
    case CodecIdentifier::Mpeg1Video:
    case CodecIdentifier::Mpeg2Video:
    case CodecIdentifier::Mjpeg:
    case CodecIdentifier::Theora:
    case CodecIdentifier::Mp2:
    case CodecIdentifier::Mp3:
    case CodecIdentifier::Ac3:
    case CodecIdentifier::Dts:
    case CodecIdentifier::Vorbis:
    case CodecIdentifier::Aac:
    case CodecIdentifier::Flac:
    case CodecIdentifier::Pcm16Le:
    case CodecIdentifier::Pcm16Be:
    case CodecIdentifier::Pcm8Unsigned:
    case CodecIdentifier::Pcm8Signed:
    case CodecIdentifier::Pcm24Le:
    case CodecIdentifier::Pcm24Be:
    case CodecIdentifier::Pcm32Le:
    case CodecIdentifier::Pcm32Be: return true;
    default: return false;
    }
}

// Codecs whose private data is the whole of their decoder configuration.
bool needs_private_data(int32_t codec) {
    return codec == CodecIdentifier::Theora || codec == CodecIdentifier::Vorbis || codec == CodecIdentifier::Aac ||
           codec == CodecIdentifier::Flac;
}

// Tells start-code data, 00 00 01 or 00 00 00 01, from an H.264 configuration record, whose first
// byte is its version, 1.
bool starts_with_start_code(const uint8_t *d, int size) {
    return size >= 4 && d[0] == 0 && d[1] == 0 && (d[2] == 1 || (d[2] == 0 && d[3] == 1));
}

// The codec private data of a native track; *owned is set when it was made
// here (the caller frees it). A negative result refuses the track.
int native_private(Container *c, int index, const CodecSession *cs, MkvMuxTrack *t, const uint8_t **data,
                   int *size, uint8_t **owned) {
    *data = cs->extra_data;
    *size = cs->extra_data_size > 0 && cs->extra_data ? cs->extra_data_size : 0;
    *owned = nullptr;
    // The stream's own extra data comes first; parameter sets that hold_packet took from the
    // packets stand in when there is none.
    if (cs->codec_id == CodecIdentifier::H264) {
        if (*size == 0 && t->config) {
            *data = t->config;
            *size = t->config_size;
        }
        if (*size == 0) {
            log_message(c, LogLevel::Error,
                        "stream %d: H.264 without its parameter sets in the extra data cannot be written\n", index);
            return ResultCode::Invalid;
        }
        // Already a configuration record: it is stored unchanged, and length_prefix stays unset,
        // so the packets are not converted either.
        if (!starts_with_start_code(*data, *size)) return 0;
        // Parameter sets in start-code form become a configuration record,
        // and packets carrying start codes get unit lengths instead.
        ByteStream d;
        if (bytestream_open_dynamic(&d) < 0) return ResultCode::NoMemory;
        const int written = avc_write_config_record(&d, *data, *size);
        const int n = bytestream_close_dynamic(&d, owned);
        // The dynamic stream is closed before this test, so its buffer is in *owned even when the
        // record could not be made. It is freed here because put_track returns at once on an error
        // and frees nothing.
        if (written < 0 || n <= 0) {
            memory_free(*owned);
            *owned = nullptr;
            log_message(c, LogLevel::Error, "stream %d: the H.264 extra data lacks a sequence or picture parameter set\n",
                        index);
            return ResultCode::Invalid;
        }
        *data = *owned;
        *size = n;
        // From now on converted_payload turns start codes into unit lengths, to match the record
        // just made.
        t->length_prefix = 1;
        return 0;
    }
    if (cs->codec_id == CodecIdentifier::Theora || cs->codec_id == CodecIdentifier::Vorbis) {
        // The headers are Xiph-laced here, whatever form the input kept them in.
        std::vector<std::vector<uint8_t>> packets;
        // The third argument is the first byte of the codec's identification header, 0x80 for
        // Theora and 0x01 for Vorbis. If the split fails, the extra data is kept as it came, and
        // the check further down refuses the track just when it is empty.
        if (xiph_headers_split(*data, *size, cs->codec_id == CodecIdentifier::Theora ? 0x80 : 0x01, packets)) {
            const std::vector<uint8_t> laced = xiph_headers_lace(packets);
            if (laced.empty() || laced.size() > size_t(INT32_MAX)) return ResultCode::Invalid;
            *owned = static_cast<uint8_t *>(memory_alloc(laced.size()));
            if (!*owned) return ResultCode::NoMemory;
            std::memcpy(*owned, laced.data(), laced.size());
            *data = *owned;
            *size = static_cast<int>(laced.size());
        }
    }
    // Takes the two-byte configuration that hold_packet derived from an ADTS header, if the stream
    // brought none.
    if (cs->codec_id == CodecIdentifier::Aac && *size == 0 && t->config) {
        *data = t->config;
        *size = t->config_size;
    }
    if (cs->codec_id == CodecIdentifier::Flac && *size == FLAC_STREAMINFO_SIZE) {
        // A bare STREAMINFO: the private data is a FLAC file's header.
        *owned = static_cast<uint8_t *>(memory_alloc(8 + FLAC_STREAMINFO_SIZE));
        if (!*owned) return ResultCode::NoMemory;
        std::memcpy(*owned, FLAC_MARKER, 4);
        // A metadata block header: 0x80 marks the last block with type 0, STREAMINFO, and the
        // other three bytes hold its length, 34. With the marker before it, the private data comes
        // to 4 + 4 + 34 = 42 bytes.
        const uint8_t block[4] = {0x80, 0, 0, FLAC_STREAMINFO_SIZE};
        std::memcpy(*owned + 4, block, 4);
        std::memcpy(*owned + 8, *data, FLAC_STREAMINFO_SIZE);
        *data = *owned;
        *size = 8 + FLAC_STREAMINFO_SIZE;
        return 0;
    }
    // A bare 34-byte STREAMINFO has returned above, so what arrives here must be a FLAC file
    // header: at least 42 bytes, starting with the marker.
    if (cs->codec_id == CodecIdentifier::Flac && (*size < 8 + FLAC_STREAMINFO_SIZE || std::memcmp(*data, FLAC_MARKER, 4))) {
        log_message(c, LogLevel::Error, "stream %d: FLAC without its STREAMINFO cannot be written\n", index);
        return ResultCode::Invalid;
    }
    if (needs_private_data(cs->codec_id) && *size == 0) {
        log_message(c, LogLevel::Error, "stream %d: %s without its codec configuration cannot be written\n", index,
                    mkv_codec_name_of(cs->codec_id));
        return ResultCode::Invalid;
    }
    return 0;
}

// A bitmap or wave format header as the private data of a compatibility track.
int riff_private(Container *c, int index, CodecSession *cs, MkvMuxTrack *t, uint8_t **owned, int *size) {
    ByteStream d;
    if (bytestream_open_dynamic(&d) < 0) return ResultCode::NoMemory;
    int r = 0;
    if (t->palette) {
        riff_write_palette_bitmap_header(&d, cs, t->palette_entries);
    } else if (t->kind == MkvTrackKind::VideoForWindows) {
        riff_write_bitmap_header(&d, cs);
    } else {
        // A result of 16 is the plain header without its extension size; the two zero bytes make
        // it 18 bytes long.
        r = riff_write_wave_header(&d, cs);
        // Readers take the extended header only, with its extension size.
        if (r == 16) bytestream_write_u16le(&d, 0);
    }
    *size = bytestream_close_dynamic(&d, owned);
    if (r < 0 || *size <= 0) {
        memory_free(*owned);
        *owned = nullptr;
        log_message(c, LogLevel::Error, "stream %d: no format header can be made for its codec\n", index);
        return ResultCode::Invalid;
    }
    return 0;
}

// Frame duration in nanoseconds when the codec states one; 0 otherwise.
int64_t frame_duration_of(const CodecSession *cs) {
    if (cs->media_type == MediaType::Video) {
        const Ratio tb = cs->time_base;
        if (tb.num <= 0 || tb.den <= 0 || int64_t{tb.den} > int64_t{tb.num} * MAX_FRAME_RATE) return 0;
        return (int64_t{tb.num} * 1000000000 + tb.den / 2) / tb.den;
    }
    if (cs->media_type == MediaType::Audio && cs->samples_per_frame > 0 && cs->sample_rate > 0)
        return (int64_t{cs->samples_per_frame} * 1000000000 + cs->sample_rate / 2) / cs->sample_rate;
    return 0;
}

// Adds one TrackEntry; file_at is where buf's first byte will land, so
// that the DefaultDuration element can be found again.
int put_track(Container *c, int index, MkvBuffer *b, int64_t file_at) {
    MkvMuxState *m = state_of(c);
    ContainerStream *st = c->streams[index];
    CodecSession *cs = st->codec_session;
    MkvMuxTrack *t = &m->tracks[index];
    t->number = index + 1;
    t->media_type = cs->media_type;
    // -1 means that no DefaultDuration element was written, so there is none to shift or replace
    // later.
    t->default_duration_at = -1;
    // Stands for no cue yet. write_block tests for it by name, since subtracting it from a
    // timestamp could overflow.
    t->last_cue_time = INT64_MIN;

    if (cs->media_type != MediaType::Video && cs->media_type != MediaType::Audio) {
        log_message(c, LogLevel::Error, "stream %d: %s streams cannot be written to Matroska\n", index,
                    kind_name(cs->media_type));
        return ResultCode::NotSupported;
    }
    int32_t named = cs->codec_id;
    // The layer hold_packet read from a frame header outranks the codec the stream states, so the
    // codec ID describes what the packets really contain.
    if (t->mpeg_audio_layer == 2) named = CodecIdentifier::Mp2;
    if (t->mpeg_audio_layer == 3) named = CodecIdentifier::Mp3;
    const char *codec_name = writes_natively(cs->codec_id) ? mkv_codec_name_of(named) : nullptr;
    // A palette track is forced into the bitmap header form, because that header has room for the
    // colour table.
    if (t->palette) {
        t->kind = MkvTrackKind::VideoForWindows;
        codec_name = VFW_ID;
    }
    if (!codec_name) {
        // A tag the stream already has is kept. Otherwise one is looked up and stored in the
        // session, and a codec still without a tag is refused.
        if (!cs->codec_tag)
            cs->codec_tag = cs->media_type == MediaType::Video ? riff_find_bitmap_tag(cs->codec_id)
                                                               : riff_find_wave_tag(cs->codec_id);
        if (!cs->codec_tag) {
            log_message(c, LogLevel::Error, "stream %d: %s has no Matroska codec ID and cannot be written\n", index,
                        codec_identifier_name(cs->codec_id) ? codec_identifier_name(cs->codec_id) : "its codec");
            return ResultCode::NotSupported;
        }
        t->kind = cs->media_type == MediaType::Video ? MkvTrackKind::VideoForWindows : MkvTrackKind::AudioCompression;
        codec_name = t->kind == MkvTrackKind::VideoForWindows ? VFW_ID : ACM_ID;
    }

    const uint8_t *priv = nullptr;
    int priv_size = 0;
    uint8_t *owned = nullptr;
    int r = t->kind == MkvTrackKind::Native ? native_private(c, index, cs, t, &priv, &priv_size, &owned)
                                            : riff_private(c, index, cs, t, &owned, &priv_size);
    if (r < 0) return r;
    if (owned) priv = owned;

    const int64_t entry = mkv_start_master(b, MkvId::TrackEntry);
    mkv_put_uint(b, MkvId::TrackNumber, static_cast<uint64_t>(t->number));
    mkv_put_uint(b, MkvId::TrackUid, static_cast<uint64_t>(t->number));
    mkv_put_uint(b, MkvId::TrackType,
                 cs->media_type == MediaType::Video ? MkvTrackType::Video : MkvTrackType::Audio);
    // Lacing is declared off because write_block puts exactly one packet into a block.
    mkv_put_uint(b, MkvId::FlagLacing, 0);
    mkv_put_string(b, MkvId::Language, st->language[0] ? st->language : "und");
    mkv_put_string(b, MkvId::CodecId, codec_name);
    if (priv_size > 0) mkv_put_binary(b, MkvId::CodecPrivate, priv, priv_size);

    t->default_duration = frame_duration_of(cs);
    if (t->default_duration > 0) {
        // The value has 8 bytes always, so that a Void of the same size can
        // take its place once the durations turn out to vary.
        mkv_put_id(b, MkvId::DefaultDuration);
        mkv_put_size(b, 8);
        // Steps back over the 3-byte ID and 1-byte size just appended, so the offset names the
        // start of the whole 12-byte element. It is still relative to b here and becomes a file
        // position at the end of this function.
        t->default_duration_at = b->size - (DEFAULT_DURATION_ELEMENT - 8);
        put_be(b, static_cast<uint64_t>(t->default_duration), 8);
    }

    if (cs->media_type == MediaType::Video) {
        const int64_t video = mkv_start_master(b, MkvId::Video);
        mkv_put_uint(b, MkvId::PixelWidth, static_cast<uint64_t>(cs->width));
        mkv_put_uint(b, MkvId::PixelHeight, static_cast<uint64_t>(cs->height));
        const Ratio a = cs->pixel_aspect;
        // Square pixels need no display size. Otherwise the width alone is scaled and the height
        // kept: 720 pixels wide at an aspect of 16:15 are shown as 768.
        if (a.num > 0 && a.den > 0 && a.num != a.den) {
            const int64_t display = (int64_t{cs->width} * a.num + a.den / 2) / a.den;
            if (display > 0 && display <= INT32_MAX) {
                mkv_put_uint(b, MkvId::DisplayWidth, static_cast<uint64_t>(display));
                mkv_put_uint(b, MkvId::DisplayHeight, static_cast<uint64_t>(cs->height));
            }
        }
        mkv_end_master(b, video);
    } else {
        const int64_t audio = mkv_start_master(b, MkvId::Audio);
        mkv_put_float(b, MkvId::SamplingFrequency, cs->sample_rate);
        mkv_put_uint(b, MkvId::Channels, static_cast<uint64_t>(cs->channels > 0 ? cs->channels : 1));
        // The session's sample width comes first, then the width the codec ID implies. For FLAC
        // the width minus one is a 5-bit field across bytes 12 and 13 of the STREAMINFO, which
        // starts 8 bytes into the private data. For 16-bit sound those bits are 0 and 1111, so 15
        // + 1 = 16.
        int bits = cs->bits_per_sample > 0 ? cs->bits_per_sample : codec_id_get_sample_bits(cs->codec_id);
        // FLAC states its sample width in the STREAMINFO the private data ends with.
        if (!bits && cs->codec_id == CodecIdentifier::Flac && priv_size >= 8 + FLAC_STREAMINFO_SIZE)
            bits = ((priv[8 + 12] & 1) << 4 | priv[8 + 13] >> 4) + 1;
        if (bits > 0) mkv_put_uint(b, MkvId::BitDepth, static_cast<uint64_t>(bits));
        mkv_end_master(b, audio);
    }
    // The private data has been copied into b by now, so a buffer made for this track can go; priv
    // must not be read after this.
    memory_free(owned);
    const int64_t open = b->size;
    mkv_end_master(b, entry);
    // Closing the entry moves its contents back by the bytes its size field saved, 7 for an entry
    // of 100 bytes, so the offset is lowered by as much while file_at is added. The Tracks element
    // around it is still open; write_segment_header corrects for that one.
    if (t->default_duration_at >= 0) t->default_duration_at += file_at - (open - b->size);
    return 0;
}

// The ID and the position have fixed widths, 4 and 8 bytes, so an entry takes 21 bytes whatever it
// points to. That lets the seek head be rewritten in place. Positions count from the segment body,
// not from the start of the file.
void put_seek_entry(MkvBuffer *b, uint32_t id, int64_t position) {
    const int64_t seek = mkv_start_master(b, MkvId::Seek);
    mkv_put_id(b, MkvId::SeekId);
    mkv_put_size(b, 4);
    put_be(b, id, 4);
    mkv_put_id(b, MkvId::SeekPosition);
    mkv_put_size(b, 8);
    put_be(b, static_cast<uint64_t>(position), 8);
    mkv_end_master(b, seek);
}

// The seek head with its Void filler, SEEK_HEAD_ROOM bytes.
void put_seek_head(MkvBuffer *b, const MkvMuxState *m, int64_t cues_at) {
    const int64_t start = b->size;
    const int64_t head = mkv_start_master(b, MkvId::SeekHead);
    put_seek_entry(b, MkvId::Info, m->info_at);
    put_seek_entry(b, MkvId::Tracks, m->tracks_at);
    // A negative cues_at means no index: two entries take 47 bytes and the filler 49. With the
    // third entry they take 68 and 28, so the element after the filler stays at the same place.
    if (cues_at >= 0) put_seek_entry(b, MkvId::Cues, cues_at);
    mkv_end_master(b, head);
    put_void(b, SEEK_HEAD_ROOM - (b->size - start));
}

void put_ebml_header(MkvBuffer *b) {
    const int64_t h = mkv_start_master(b, MkvId::Ebml);
    mkv_put_uint(b, MkvId::EbmlVersion, 1);
    mkv_put_uint(b, MkvId::EbmlReadVersion, 1);
    mkv_put_uint(b, MkvId::EbmlMaxIdLength, 4);
    mkv_put_uint(b, MkvId::EbmlMaxSizeLength, 8);
    mkv_put_string(b, MkvId::DocType, "matroska");
    // The two versions differ on purpose: CueRelativePosition belongs to version 4, but a reader
    // that knows version 2 already understands SimpleBlock and can play the file.
    mkv_put_uint(b, MkvId::DocTypeVersion, 4);
    mkv_put_uint(b, MkvId::DocTypeReadVersion, 2);
    mkv_end_master(b, h);
}

// Finishes the open cluster: its size when the output can seek.
void close_cluster(Container *c, MkvMuxState *m) {
    // No cluster is open before the first block, nor after an earlier close.
    if (m->cluster_at < 0) return;
    ByteStream *s = &c->byte_stream;
    if (!s->streamed) {
        const int64_t end = bytestream_tell(s);
        // Skips the 4-byte cluster ID to reach the size field. The patch has the same 8 bytes as
        // the unknown size, and the position returns to the end so that writing can go on. A
        // streamed output keeps the unknown size.
        bytestream_seek(s, m->cluster_at + 4, 0);
        write_be(s, SIZE_FIELD_MARKER | static_cast<uint64_t>(end - m->cluster_body), 8);
        bytestream_seek(s, end, 0);
    }
    m->cluster_at = -1;
}

// Expects the cluster before it to be closed and time not to be negative, since it is stored
// unsigned. cluster_at is the position of the ID, cluster_body the first byte after the size
// field; cues and the size patch are measured from these two.
void open_cluster(Container *c, MkvMuxState *m, int64_t time) {
    ByteStream *s = &c->byte_stream;
    m->cluster_at = bytestream_tell(s);
    write_id(s, MkvId::Cluster);
    write_be(s, UNKNOWN_SIZE, 8);
    m->cluster_body = bytestream_tell(s);
    m->cluster_time = time;
    MkvBuffer b{};
    mkv_put_uint(&b, MkvId::Timecode, static_cast<uint64_t>(time));
    write_buffer(s, &b);
    mkv_buffer_free(&b);
}

// Notes one index entry; needs an open cluster, because both positions derive from it. The
// cluster's is relative to the segment body, the block's to the cluster body, which is how the
// Cues element states them.
int add_cue(MkvMuxState *m, int64_t time, int32_t track, int64_t block_at) {
    if (m->cue_count == m->cue_capacity) {
        // Refuses to grow before doubling the 32-bit capacity could overflow.
        if (m->cue_capacity > INT32_MAX / 2 - 64) return ResultCode::NoMemory;
        const int32_t capacity = m->cue_capacity ? m->cue_capacity * 2 : 256;
        auto *grown = static_cast<MkvCuePoint *>(
            memory_realloc(m->cues, static_cast<size_t>(capacity) * sizeof(MkvCuePoint)));
        if (!grown) return ResultCode::NoMemory;
        m->cues = grown;
        m->cue_capacity = capacity;
    }
    MkvCuePoint *p = &m->cues[m->cue_count++];
    p->time = time;
    p->track = track;
    p->cluster_position = m->cluster_at - m->segment_body;
    p->relative_position = block_at - m->cluster_body;
    return 0;
}

// Payload as written: start codes of an H.264 track become unit lengths,
// and AAC frames lose their ADTS headers.
int converted_payload(MkvMuxState *m, const MkvMuxTrack *t, const Packet *pkt, const uint8_t **data, int *size) {
    *data = pkt->payload;
    *size = pkt->payload_size;
    AdtsHeader h;
    // A packet is one whole frame: a raw frame that merely starts like a
    // header does not also have its length.
    if (t->adts && adts_header_parse(pkt->payload, pkt->payload_size, &h) && h.frame_length == pkt->payload_size) {
        *data = pkt->payload + h.header_size;
        *size = h.frame_length - h.header_size;
        return 0;
    }
    // Packets that do not begin with a start code pass through unchanged, even on a track marked
    // for conversion.
    if (!t->length_prefix || !h264_starts_with_start_code(pkt->payload, pkt->payload_size)) return 0;
    const int64_t n = avc_length_prefixed_size(pkt->payload, pkt->payload_size);
    if (n <= 0 || n > INT32_MAX) return n < 0 ? static_cast<int>(n) : ResultCode::Invalid;
    // The size is computed first so that the conversion has its full room. The buffer grows but
    // does not shrink, and later packets that fit allocate nothing.
    if (n > m->scratch_capacity) {
        auto *grown = static_cast<uint8_t *>(memory_realloc(m->scratch, static_cast<size_t>(n)));
        if (!grown) return ResultCode::NoMemory;
        m->scratch = grown;
        m->scratch_capacity = n;
    }
    *size = avc_write_length_prefixed(pkt->payload, pkt->payload_size, m->scratch);
    *data = m->scratch;
    return 0;
}

// The index is built whole in memory, in the order the blocks were written, and goes out at the
// current position, which must lie after the last closed cluster.
void write_cues(Container *c, MkvMuxState *m) {
    MkvBuffer b{};
    const int64_t cues = mkv_start_master(&b, MkvId::Cues);
    for (int32_t i = 0; i < m->cue_count; i++) {
        const MkvCuePoint &p = m->cues[i];
        const int64_t point = mkv_start_master(&b, MkvId::CuePoint);
        mkv_put_uint(&b, MkvId::CueTime, static_cast<uint64_t>(p.time));
        const int64_t positions = mkv_start_master(&b, MkvId::CueTrackPositions);
        mkv_put_uint(&b, MkvId::CueTrack, static_cast<uint64_t>(p.track));
        mkv_put_uint(&b, MkvId::CueClusterPosition, static_cast<uint64_t>(p.cluster_position));
        mkv_put_uint(&b, MkvId::CueRelativePosition, static_cast<uint64_t>(p.relative_position));
        mkv_end_master(&b, positions);
        mkv_end_master(&b, point);
    }
    mkv_end_master(&b, cues);
    write_buffer(&c->byte_stream, &b);
    mkv_buffer_free(&b);
}

void release_held(MkvMuxState *m) {
    for (int32_t i = 0; i < m->held_count; i++) packet_release(&m->held[i]);
    memory_free(m->held);
    m->held = nullptr;
    m->held_count = m->held_capacity = 0;
    m->held_bytes = 0;
}

// Pointers and counts are reset as they are freed, because this can run more than once: a header
// that fails inside the trailer has released everything already when the trailer releases it
// again.
void release_state(MkvMuxState *m) {
    release_held(m);
    for (int32_t i = 0; i < m->track_count; i++) {
        memory_free(m->tracks[i].config);
        m->tracks[i].config = nullptr;
    }
    memory_free(m->cues);
    m->cues = nullptr;
    m->cue_count = m->cue_capacity = 0;
    memory_free(m->scratch);
    m->scratch = nullptr;
    m->scratch_capacity = 0;
}

int write_segment_header(Container *c);

// Prepares the tracks and decides whether the header can be written now. If a track's private data
// or codec name depends on its packets, nothing is written yet and success is returned;
// hold_packet and release_header finish the job, or the trailer does for a short file.
int mkv_write_header(Container *c) {
    MkvMuxState *m = state_of(c);
    m->cluster_at = -1;
    m->duration_at = -1;
    m->track_count = static_cast<int32_t>(c->stream_count);
    if (c->stream_count == 0 || c->stream_count > CONTAINER_MAX_STREAMS) {
        log_message(c, LogLevel::Error, "a Matroska file needs 1 to %d streams\n", CONTAINER_MAX_STREAMS);
        return ResultCode::Invalid;
    }
    for (uint32_t i = 0; i < c->stream_count; i++) {
        // One unit is a millisecond, matching the TimecodeScale of 1000000 ns. Timestamps, packet
        // durations, cluster times and the file's duration then need no further scaling.
        container_stream_set_time_unit(c->streams[i], 64, 1, 1000);
        if (c->streams[i]->codec_session->media_type == MediaType::Video && !m->has_video) m->has_video = 1;
    }
    // 0 means that cues go to video key frames; without video, the first track, number 1, gets
    // cues at intervals.
    m->cue_track = m->has_video ? 0 : 1;
    for (uint32_t i = 0; i < c->stream_count; i++) {
        const CodecSession *cs = c->streams[i]->codec_session;
        const bool no_extra_data = cs->extra_data_size <= 0 || !cs->extra_data;
        // Set for all AAC tracks, even those with extra data: whether a packet really carries an
        // ADTS header is checked packet by packet in converted_payload.
        if (cs->codec_id == CodecIdentifier::Aac) m->tracks[i].adts = 1;
        if (cs->codec_tag == 0 && raw_palette_stream(cs)) {
            MkvMuxTrack *t = &m->tracks[i];
            t->palette = 1;
            raw_palette_from_extra_data(cs, t->palette_entries);
            // Stored bottom-up with their depth, as in AVI.
            c->streams[i]->codec_session->bits_per_sample = 8;
            t->awaiting_config = 1;
            m->header_pending = 1;
        }
        // H.264 and AAC wait just when the stream brought no configuration. Layer II and III audio
        // waits in either case, because the true layer is read from the first packet.
        if (((cs->codec_id == CodecIdentifier::H264 || cs->codec_id == CodecIdentifier::Aac) && no_extra_data) ||
            cs->codec_id == CodecIdentifier::Mp2 || cs->codec_id == CodecIdentifier::Mp3) {
            m->tracks[i].awaiting_config = 1;
            m->header_pending = 1;
        }
    }
    return m->header_pending ? 0 : write_segment_header(c);
}

int write_segment_header(Container *c) {
    MkvMuxState *m = state_of(c);
    ByteStream *s = &c->byte_stream;
    // Cleared before anything else, so the packets that follow go to write_block instead of being
    // held again.
    m->header_pending = 0;
    MkvBuffer b{};
    put_ebml_header(&b);
    write_buffer(s, &b);
    // Empties the buffer but keeps its memory; the seek head is built in it below.
    b.size = 0;
    write_id(s, MkvId::Segment);
    m->segment_size_at = bytestream_tell(s);
    write_be(s, UNKNOWN_SIZE, 8);
    m->segment_body = bytestream_tell(s);
    m->seek_head_at = m->segment_body;

    // Information and tracks are built first: the seek head before them
    // names their positions.
    MkvBuffer info{};
    const int64_t info_body = mkv_start_master(&info, MkvId::Info);
    mkv_put_uint(&info, MkvId::TimecodeScale, 1000000);
    if (c->title[0]) mkv_put_string(&info, MkvId::Title, c->title);
    mkv_put_string(&info, MkvId::MuxingApp, APP_NAME);
    mkv_put_string(&info, MkvId::WritingApp, APP_NAME);
    int64_t duration_in_info = -1;
    // The duration is known at the end, so a zero is placed here for the trailer to overwrite. An
    // output that cannot seek gets no Duration element at all, since the zero could not be
    // corrected.
    if (!s->streamed) {
        mkv_put_id(&info, MkvId::Duration);
        mkv_put_size(&info, 8);
        duration_in_info = info.size;
        put_be(&info, double_to_bits(0.0), 8);
    }
    const int64_t info_open = info.size;
    // With a body under 127 bytes the size field shrinks from 8 bytes to 1, so a value noted at
    // offset 60 now lies at 53.
    mkv_end_master(&info, info_body);
    // Closing the master moved its body back by the bytes its size field saved.
    if (duration_in_info >= 0) duration_in_info -= info_open - info.size;
    // The seek head and its filler take up exactly this room at the start of the segment body, so
    // the position is known before they are built.
    m->info_at = SEEK_HEAD_ROOM;
    m->tracks_at = m->info_at + info.size;

    MkvBuffer tracks{};
    // Where the tracks buffer will land in the file. put_track adds it to its offsets, which is
    // why info had to be closed first: its final size is part of the sum.
    const int64_t tracks_file_at = m->segment_body + m->tracks_at;
    const int64_t tracks_body = mkv_start_master(&tracks, MkvId::Tracks);
    int r = 0;
    for (uint32_t i = 0; i < c->stream_count && r >= 0; i++) r = put_track(c, static_cast<int>(i), &tracks, tracks_file_at);
    const int64_t before_close = tracks.size;
    mkv_end_master(&tracks, tracks_body);
    // The body moved back by the bytes its size field saved.
    const int64_t shift = before_close - tracks.size;
    for (uint32_t i = 0; i < c->stream_count; i++)
        if (m->tracks[i].default_duration_at >= 0) m->tracks[i].default_duration_at -= shift;

    // The one test for the sticky failure of the three buffers; it must come before the seek head,
    // info and tracks are written.
    if (r >= 0 && (b.failed || info.failed || tracks.failed)) r = ResultCode::NoMemory;
    if (r >= 0) {
        put_seek_head(&b, m, -1);
        write_buffer(s, &b);
        if (duration_in_info >= 0) m->duration_at = m->segment_body + m->info_at + duration_in_info;
        write_buffer(s, &info);
        write_buffer(s, &tracks);
        bytestream_flush(s);
    }
    mkv_buffer_free(&b);
    mkv_buffer_free(&info);
    mkv_buffer_free(&tracks);
    if (r < 0) {
        // Makes later packet and trailer calls return an error, since the state they need is
        // released here.
        m->header_failed = 1;
        release_state(m);
    }
    return r < 0 ? r : 0;
}

int write_block(Container *c, const Packet *pkt);

// Writes the header that waited, then the packets held meanwhile.
int release_header(Container *c) {
    MkvMuxState *m = state_of(c);
    int r = write_segment_header(c);
    for (int32_t i = 0; i < m->held_count && r >= 0; i++) r = write_block(c, &m->held[i]);
    release_held(m);
    return r < 0 ? r : 0;
}

// Keeps a packet (its payload copied) while the header waits; 1 when the
// header can now be written, because no track waits or waiting was long enough.
int hold_packet(Container *c, const Packet *pkt) {
    MkvMuxState *m = state_of(c);
    MkvMuxTrack *t = &m->tracks[pkt->stream_number];
    const uint8_t *d = pkt->payload;
    const int32_t codec = c->streams[pkt->stream_number]->codec_session->codec_id;
    AdtsHeader adts;
    // Tested first because a palette track is neither AAC nor H.264 and would otherwise be
    // searched for an audio layer below. The first packet ends the wait with or without a palette;
    // without one, the entries from the extra data stand.
    if (t->awaiting_config && t->palette) {
        const uint8_t *palette = nullptr;
        raw_palette_split(c->streams[pkt->stream_number]->codec_session, d, pkt->payload_size, &palette);
        if (palette) std::memcpy(t->palette_entries, palette, sizeof t->palette_entries);
        t->awaiting_config = 0;
    } else if (t->awaiting_config && codec == CodecIdentifier::Aac) {
        if (adts_header_parse(d, pkt->payload_size, &adts) && adts.frame_length == pkt->payload_size) {
            t->config = static_cast<uint8_t *>(memory_alloc(2));
            if (!t->config) return ResultCode::NoMemory;
            adts_audio_specific_config(adts, t->config);
            t->config_size = 2;
        }
        // The wait ends even if the packet had no ADTS header. The track then has no
        // configuration, and native_private refuses it when the header is written.
        t->awaiting_config = 0;
    } else if (t->awaiting_config && codec != CodecIdentifier::H264) {
        // The frame header's layer bits: 3 for layer I, 2 for II, 1 for III.
        if (pkt->payload_size >= 4 && d[0] == 0xFF && (d[1] & 0xE0) == 0xE0 && (d[1] >> 1 & 3))
            t->mpeg_audio_layer = 4 - (d[1] >> 1 & 3);
        t->awaiting_config = 0;
    } else if (t->awaiting_config && h264_starts_with_start_code(pkt->payload, pkt->payload_size) &&
               avc_parameter_set_kinds(pkt->payload, pkt->payload_size) == 3) {
        // H.264 is the one codec here that may wait past its first packet: awaiting_config stays
        // set until a packet brings the parameter sets.
        const int n = avc_extract_parameter_sets(pkt->payload, pkt->payload_size, &t->config);
        if (n < 0) return n;
        t->config_size = n;
        t->awaiting_config = 0;
    }
    if (m->held_count == m->held_capacity) {
        const int32_t capacity = m->held_capacity ? m->held_capacity * 2 : 64;
        auto *grown = static_cast<Packet *>(memory_realloc(m->held, static_cast<size_t>(capacity) * sizeof(Packet)));
        if (!grown) return ResultCode::NoMemory;
        m->held = grown;
        m->held_capacity = capacity;
    }
    Packet *h = &m->held[m->held_count];
    *h = *pkt;
    // The copied packet still points to the caller's payload, so it gets its own, with zeroed
    // padding behind it, and its own release function. held_count rises after that, so a failed
    // allocation leaves no entry through which release_held would release the caller's payload.
    h->payload = static_cast<uint8_t *>(memory_alloc(static_cast<size_t>(pkt->payload_size) + PACKET_PADDING_SIZE));
    if (!h->payload) return ResultCode::NoMemory;
    if (pkt->payload_size > 0) std::memcpy(h->payload, pkt->payload, static_cast<size_t>(pkt->payload_size));
    std::memset(h->payload + pkt->payload_size, 0, PACKET_PADDING_SIZE);
    h->release = packet_free_payload;
    m->held_count++;
    m->held_bytes += pkt->payload_size;

    bool waiting = false;
    for (int32_t i = 0; i < m->track_count; i++)
        if (m->tracks[i].awaiting_config) waiting = true;
    // The two limits bound the memory spent on a track that never delivers its configuration. Once
    // either is reached the header is tried as things stand, and a track still lacking required
    // data makes it fail.
    if (waiting && m->held_count < MKV_MAX_HELD_PACKETS && m->held_bytes < MKV_MAX_HELD_BYTES) return 0;
    return 1;
}

// An empty packet is a frame only to a video decoder that repeats the
// picture before for it (Theora's dropped frames); to others it means nothing.
bool empty_packet_is_frame(const Container *c, const Packet *pkt) {
    if (pkt->payload_size != 0) return false;
    const CodecSession *cs = c->streams[pkt->stream_number]->codec_session;
    if (!cs || cs->media_type != MediaType::Video) return false;
    const Codec *decoder = codec_registry_find_decoder(cs->codec_id);
    return decoder && (decoder->capabilities & CodecCapability::EmptyPackets);
}

int mkv_write_packet(Container *c, Packet *pkt) {
    MkvMuxState *m = state_of(c);
    if (pkt->stream_number < 0 || pkt->stream_number >= m->track_count) return ResultCode::Invalid;
    if (m->header_failed) return ResultCode::Invalid;
    // A packet without data is skipped and counts as success, unless its decoder treats an empty
    // packet as a frame.
    if ((pkt->payload_size <= 0 || !pkt->payload) && !empty_packet_is_frame(c, pkt)) return 0;
    if (m->header_pending) {
        const int r = hold_packet(c, pkt);
        // A result of 1 needs no separate write for this packet: hold_packet has stored it too, so
        // release_header writes it last, after the earlier ones.
        return r <= 0 ? r : release_header(c);
    }
    return write_block(c, pkt);
}

// Colours only: the bitmap header keeps no alpha.
bool palette_differs(const uint32_t *kept, const uint8_t *palette) {
    uint32_t entries[256];
    std::memcpy(entries, palette, sizeof entries);
    for (int i = 0; i < 256; i++)
        if ((entries[i] ^ kept[i]) & 0xFFFFFF) return true;
    return false;
}

// Needs the header to be written. Timestamp and payload are settled before the output is touched,
// so a packet refused for either leaves the file as it was. Only then is a cluster chosen, a cue
// noted and the block written.
int write_block(Container *c, const Packet *pkt) {
    MkvMuxState *m = state_of(c);
    ByteStream *s = &c->byte_stream;
    MkvMuxTrack *t = &m->tracks[pkt->stream_number];
    // Compatibility tracks keep decoding times, as their readers expect.
    int64_t time = t->kind == MkvTrackKind::VideoForWindows || pkt->pts == TIMESTAMP_NONE ? pkt->dts : pkt->pts;
    if (time == TIMESTAMP_NONE) {
        log_message(c, LogLevel::Error, "stream %d: a packet without a timestamp cannot be placed\n",
                    pkt->stream_number);
        return ResultCode::Invalid;
    }
    const bool video = t->media_type == MediaType::Video;
    // Every block that is not video counts as a key frame, which also lets it start a cluster in a
    // file without video.
    const bool key = !video || (pkt->flags & PacketFlag::Key);

    const uint8_t *data;
    int size;
    int r = converted_payload(m, t, pkt, &data, &size);
    if (r < 0) return r;
    if (t->palette) {
        const CodecSession *cs = c->streams[pkt->stream_number]->codec_session;
        const uint8_t *palette = nullptr;
        // The packet may carry its palette along with the pixel indices; the block gets the
        // indices alone, because the colours are in the track header.
        const int indices = raw_palette_split(cs, data, size, &palette);
        if (indices > 0) size = indices;
        if (palette && !t->palette_change_noted && palette_differs(t->palette_entries, palette)) {
            log_message(c, LogLevel::Info,
                        "stream %d: the palette changes, but the track header keeps one; the first is used throughout\n",
                        pkt->stream_number);
            t->palette_change_noted = 1;
        }
    }

    bool start = m->cluster_at < 0;
    if (!start) {
        const int64_t relative = time - m->cluster_time;
        const int64_t span = time - m->cluster_time, bytes = bytestream_tell(s) - m->cluster_body;
        // A block states its time as a signed 16-bit distance from its cluster, so beyond -32768
        // to 32767 ms a new cluster is forced, key frame or not.
        if (relative < INT16_MIN || relative > INT16_MAX) start = true;
        // The span and size limits wait for a key frame, so that clusters begin where decoding can
        // start. With video in the file an audio block does not end a cluster for these reasons.
        if ((video || !m->has_video) && key && (span >= MKV_CLUSTER_SPAN_MS || bytes >= MKV_CLUSTER_SPAN_BYTES))
            start = true;
    }
    if (start) {
        close_cluster(c, m);
        // Cluster times are unsigned, so a negative start is clamped: a first packet at -20 ms
        // opens a cluster at 0 and is stored as -20 relative to it.
        open_cluster(c, m, time > 0 ? time : 0);
    }
    const int64_t relative = time - m->cluster_time;
    // Still possible after the clamp: a packet at -40000 ms is 40000 ms before a cluster at 0, too
    // far for the 16-bit field.
    if (relative < INT16_MIN || relative > INT16_MAX) {
        log_message(c, LogLevel::Error, "stream %d: timestamp %lld lies too far before the file's start\n",
                    pkt->stream_number, static_cast<long long>(time));
        return ResultCode::Invalid;
    }

    // Taken after a new cluster may have been opened, so that the cue points into the cluster that
    // really holds the block.
    const int64_t block_at = bytestream_tell(s);
    if (video ? key && m->cue_track == 0
              : m->cue_track == t->number &&
                    (t->last_cue_time == INT64_MIN || time - t->last_cue_time >= MKV_AUDIO_CUE_SPACING_MS)) {
        r = add_cue(m, time, t->number, block_at);
        if (r < 0) return r;
        t->last_cue_time = time;
    }
    write_id(s, MkvId::SimpleBlock);
    // The 4 bytes added are the block's own header: one for the track number, two for the relative
    // time, one for the flags.
    write_size(s, static_cast<uint64_t>(size) + 4);
    // The track number uses the same marker-bit form as sizes, so track 1 is 0x81. The time after
    // it is two's complement: -20 becomes 0xFFEC.
    bytestream_write_u8(s, 0x80 | static_cast<unsigned>(t->number));
    bytestream_write_u16be(s, static_cast<unsigned>(relative) & 0xFFFF);
    bytestream_write_u8(s, key ? 0x80 : 0);
    if (size > 0) bytestream_write_bytes(s, data, size);

    // Packet durations are whole milliseconds, so a difference under one millisecond is mere
    // rounding. Against 33366667 ns, 33 and 34 ms both pass, but 35 ms marks the track, and the
    // trailer then removes its default duration.
    if (t->default_duration > 0 && pkt->duration > 0 &&
        std::llabs(int64_t{pkt->duration} * 1000000 - t->default_duration) >= 1000000)
        t->durations_differ = 1;
    t->packet_count++;
    const int64_t end = time + (pkt->duration > 0 ? pkt->duration : 0);
    // Keeps the maximum, since presentation times need not rise from one packet to the next. The
    // trailer writes it as the file's duration.
    if (end > m->end_time) m->end_time = end;
    return 0;
}

// Closes the last cluster, then appends the index and patches the early fields where the output
// can seek. Each patch has exactly the length of what it replaces, so nothing after it moves.
int mkv_write_trailer(Container *c) {
    MkvMuxState *m = state_of(c);
    ByteStream *s = &c->byte_stream;
    if (m->header_failed) return ResultCode::Invalid;
    // The input ended while a track was still waiting: the header and the held packets are written
    // now with whatever was found.
    if (m->header_pending) {
        const int r = release_header(c);
        if (r < 0) {
            release_state(m);
            return r;
        }
    }
    // Must come first: it leaves the position at the end of the file, where the cues belong and
    // where their position is read.
    close_cluster(c, m);
    // A streamed output gets no index, because the seek head already sent could not be made to
    // point to it.
    if (!s->streamed) {
        const int64_t cues_at = bytestream_tell(s);
        if (m->cue_count > 0) write_cues(c, m);
        const int64_t end = bytestream_tell(s);

        bytestream_seek(s, m->segment_size_at, 0);
        write_be(s, SIZE_FIELD_MARKER | static_cast<uint64_t>(end - m->segment_body), 8);
        MkvBuffer b{};
        // Rebuilt with the cues' position relative to the segment body; it fills the same 96 bytes
        // as the one it replaces.
        put_seek_head(&b, m, m->cue_count > 0 ? cues_at - m->segment_body : -1);
        if (!b.failed) {
            bytestream_seek(s, m->seek_head_at, 0);
            write_buffer(s, &b);
        }
        mkv_buffer_free(&b);
        if (m->duration_at >= 0) {
            bytestream_seek(s, m->duration_at, 0);
            write_be(s, double_to_bits(static_cast<double>(m->end_time)), 8);
        }
        for (int32_t i = 0; i < m->track_count; i++) {
            const MkvMuxTrack &t = m->tracks[i];
            // Varying durations make the default wrong for some blocks, so the element is blanked
            // with a Void of the same 12 bytes: 1 for the ID, 1 for the size, 10 of filler.
            if (t.default_duration_at < 0 || !t.durations_differ) continue;
            MkvBuffer v{};
            put_void(&v, DEFAULT_DURATION_ELEMENT);
            if (!v.failed) {
                bytestream_seek(s, t.default_duration_at, 0);
                write_buffer(s, &v);
            }
            mkv_buffer_free(&v);
        }
        // Returns from the last patch to the end, so the stream is not left in the middle of the
        // file.
        bytestream_seek(s, end, 0);
    }
    bytestream_flush(s);
    release_state(m);
    return 0;
}

}  // namespace

// Returns the first row that has this codec, so the order of rows decides which name is written
// when a codec has several. The table ends at a row without a prefix; null means no name was
// found.
const char *mkv_codec_name_of(int32_t codec) {
    if (codec == CodecIdentifier::None) return nullptr;
    for (const MkvCodecRow *row = mkv_codec_table; row->prefix; row++)
        if (row->codec_id == codec) return row->prefix;
    return nullptr;
}

// Also clears the failed flag and the capacity, so the same buffer can be filled again from the
// start.
void mkv_buffer_free(MkvBuffer *b) {
    memory_free(b->data);
    *b = MkvBuffer{};
}

void mkv_put_bytes(MkvBuffer *b, const void *data, int64_t size) {
    if (size <= 0 || !reserve(b, size)) return;
    std::memcpy(b->data + b->size, data, static_cast<size_t>(size));
    b->size += size;
}

void mkv_put_id(MkvBuffer *b, uint32_t id) { put_be(b, id, id_length(id)); }

void mkv_put_size(MkvBuffer *b, uint64_t size) {
    const int n = size_length(size);
    put_be(b, size | uint64_t{1} << (7 * n), n);
}

// Uses the fewest bytes that hold the value, but at least one: 0 takes one byte, and 1000000, or
// 0x0F4240, takes three.
void mkv_put_uint(MkvBuffer *b, uint32_t id, uint64_t value) {
    int n = 1;
    while (n < 8 && value >> (8 * n)) n++;
    mkv_put_id(b, id);
    mkv_put_size(b, static_cast<uint64_t>(n));
    put_be(b, value, n);
}

void mkv_put_float(MkvBuffer *b, uint32_t id, double value) {
    mkv_put_id(b, id);
    mkv_put_size(b, 8);
    put_be(b, double_to_bits(value), 8);
}

// The string goes in without its terminating zero; the size field gives its length.
void mkv_put_string(MkvBuffer *b, uint32_t id, const char *text) {
    mkv_put_binary(b, id, reinterpret_cast<const uint8_t *>(text), static_cast<int64_t>(std::strlen(text)));
}

void mkv_put_binary(MkvBuffer *b, uint32_t id, const uint8_t *data, int64_t size) {
    mkv_put_id(b, id);
    mkv_put_size(b, static_cast<uint64_t>(size));
    mkv_put_bytes(b, data, size);
}

// Opens an element whose size is not known yet: the ID, then 8 bytes reserved for the size. The
// result is the offset of the body, which must be handed to mkv_end_master. Nested elements have
// to be closed innermost first, as closing takes everything up to the end of the buffer as the
// body.
int64_t mkv_start_master(MkvBuffer *b, uint32_t id) {
    mkv_put_id(b, id);
    put_be(b, 0, 8);
    return b->size;
}

// Writes the shortest size field over the reserved 8 bytes and pulls the body up behind it. A body
// of 100 bytes gets the single byte 0xE4 and moves back 7. Offsets into the body noted before this
// call are then too high by 8 - n, which is why callers compare the buffer size before and after.
void mkv_end_master(MkvBuffer *b, int64_t body) {
    if (b->failed) return;
    const uint64_t size = static_cast<uint64_t>(b->size - body);
    const int n = size_length(size);
    uint8_t *field = b->data + body - 8;
    for (int i = 0; i < n; i++)
        field[i] = static_cast<uint8_t>((size | uint64_t{1} << (7 * n)) >> (8 * (n - 1 - i)));
    // Source and target overlap, so memmove is needed; the field just written lies before the
    // target and is not overwritten.
    std::memmove(field + n, b->data + body, static_cast<size_t>(size));
    b->size -= 8 - n;
}

// clang-format off
Muxer matroska_muxer = {
    "matroska", "Matroska", "video/x-matroska", "mkv,mka", int32_t(sizeof(MkvMuxState)),
    CodecIdentifier::Mp2, CodecIdentifier::Mpeg4Part2, mkv_write_header, mkv_write_packet, mkv_write_trailer,
    FormatFlag::GlobalHeader, nullptr, nullptr, nullptr, nullptr,
};
// clang-format on
