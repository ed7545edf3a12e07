// GXF writing (SMPTE 360M) from MPEG-2 or DV video and 16-bit mono 48 kHz
// PCM: a map and a UMF packet at the start (written again with the final
// counts at the end), one media packet per picture and per 65536 bytes of
// sound, and an end-of-stream packet.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "container/bytestream.h"
#include "container/output.h"
#include "formats/game_formats.h"
#include "util/byte_fifo.h"
#include "util/float_bits.h"
#include "util/log.h"
#include "util/mathematics.h"
#include "util/memory.h"

namespace {

// Writes a file whose opening packets depend on totals known only at the end. The header call
// checks the streams, fills one state record for each and writes the map and UMF packets with
// provisional values. The interleaver then gathers sound into fixed chunks and shifts picture
// times to start at zero, and the packet writer frames what it passes on while counting picture
// kinds. The trailer settles the field count and writes both opening packets over the first ones,
// so their size must not change between the two passes and the output must be seekable.
constexpr int GXF_AUDIO_PACKET = 65536;
// Room for three full sound packets. The interleaver enlarges the queue when one input packet
// needs more.
constexpr int GXF_AUDIO_FIFO = 196608;
// Marks a picture stream whose first decoding time has not been seen yet.
constexpr int64_t GXF_DTS_UNSET = -5000;
constexpr char GXF_PATH[] = "/sdcard";  // seven characters before the file name
constexpr uint32_t FLAG_ALWAYS = 0x00080000, FLAG_PCM16 = 0x04000000, FLAG_525 = 0x80, FLAG_625 = 0x40;
constexpr uint32_t FLAG_MPEG2 = 0x8000, FLAG_DV422 = 0x2000, FLAG_DV = 0x1000;

// Pairs a picture height with the line index stored in the map. Heights missing from the table are
// stored as -1.
struct GxfLines {
    int height, index;
};
constexpr GxfLines GXF_LINES[6] = {{480, 1}, {512, 1}, {576, 2}, {608, 2}, {1080, 4}, {720, 6}};

// One record per container stream, under the same index. The picture counts grow as packets are
// written and are turned into the per-GOP averages when the map is rewritten.
struct GxfMuxStream {
    ByteFifo fifo;
    int32_t track_type, media_type, media_info, index;
    int32_t sample_rate, sample_size, frame_rate_index, lines_index, fields;
    int32_t i_count, p_count, b_count, p_per_gop, b_per_gop, first_gop_closed;
    // The first value is the sound clock, counted in samples. The second is the picture stream's
    // first decoding time, taken off all its later times.
    int64_t current_dts, dts_delay;
};

// The offsets, sizes and length are measured while a UMF packet is written, after its head has
// already stored them. The first pass therefore stores the initial values and the second stores
// the measured ones.
struct GxfMuxState {
    int32_t field_count;
    uint32_t flags;
    int32_t audio_tracks, mpeg_tracks;
    int64_t umf_start;
    int32_t track_offset, track_size, media_offset, media_size, user_offset, user_size;
    int32_t umf_length;
    int32_t field_rate;
    GxfMuxStream streams[CONTAINER_MAX_STREAMS];
};

void put8(ByteStream *s, unsigned v) { bytestream_write_u8(s, v); }
void put16be(ByteStream *s, unsigned v) { bytestream_write_u16be(s, v); }
void put32be(ByteStream *s, uint32_t v) { bytestream_write_u32be(s, v); }
void put16le(ByteStream *s, unsigned v) { bytestream_write_u16le(s, v); }
void put32le(ByteStream *s, uint32_t v) { bytestream_write_u32le(s, v); }

// Leaves the length as zero and returns the packet's start, which gxf_patch_packet_size needs to
// fill it in.
int64_t gxf_write_packet_header(ByteStream *s, int type) {
    const int64_t start = bytestream_tell(s);
    put32be(s, 0);
    put8(s, 1);
    put8(s, unsigned(type));
    put32be(s, 0);
    put32be(s, 0);
    put8(s, 0xE1);
    put8(s, 0xE2);
    return start;
}

// Pads the packet with zeros to a multiple of 4, then stores its size, header included, at byte 6.
// A packet of 57 bytes becomes 60. The stream ends up behind the packet, ready for the next one.
int gxf_patch_packet_size(ByteStream *s, int64_t start) {
    int64_t size = bytestream_tell(s) - start;
    while (size % 4) {
        put8(s, 0);
        size++;
    }
    bytestream_seek(s, start + 6, SEEK_SET);
    put32be(s, uint32_t(size));
    bytestream_seek(s, start + size, SEEK_SET);
    return int(size);
}

// Negative values passed through the unsigned parameter keep their bit pattern, so -2 is stored as
// 0xFFFFFFFE.
void tag32(ByteStream *s, int tag, uint32_t value) {
    put8(s, unsigned(tag));
    put8(s, 4);
    put32be(s, value);
}

const char *base_name(const char *name) {
    const char *slash = std::strrchr(name, '/');
    return slash ? slash + 1 : name;
}

void gxf_write_mpeg_tag(ByteStream *s, const CodecSession *cs, GxfMuxStream *m) {
    if (m->i_count) {
        m->p_per_gop = (m->p_count + m->i_count - 1) / m->i_count;
        if (m->p_count) m->b_per_gop = m->b_count / m->p_count;
        // Capping at 9 keeps each average to one digit. The text then has the same length in both
        // passes, and the rewritten map does not run into the packet behind it.
        if (m->p_per_gop > 9) m->p_per_gop = 9;
        if (m->b_per_gop > 9) m->b_per_gop = 9;
    }
    char text[1024];
    const int n = std::snprintf(text, sizeof text, "Ver 1\nBr %.6f\nIpg 1\nPpi %d\nBpiop %d\nPcm %d\nCg %d\nSl %d\n",
                                double(cs->bit_rate), m->p_per_gop, m->b_per_gop,
                                cs->pixel_layout == PixelLayout::Planar422 ? 2 : 1, m->first_gop_closed == 1 ? 1 : 0,
                                cs->height / 16);
    // snprintf returns the length it wanted, not what it stored, so a cut text has to be measured
    // by the buffer.
    const int length = n < int(sizeof text) ? n : int(sizeof text) - 1;
    put8(s, 0x4F);
    // The extra one is the terminating zero written after the text.
    put8(s, unsigned(length + 1));
    bytestream_write_bytes(s, reinterpret_cast<const uint8_t *>(text), length);
    put8(s, 0);
}

// Section and track lengths are written as zero and filled in once the contents are out. The track
// tags use the media infos that gxf_write_umf_packet assigns, so those are zero in the first map
// and set in the rewritten one.
void gxf_write_map_packet(Container *c, GxfMuxState *st) {
    ByteStream *s = &c->byte_stream;
    const int64_t start = gxf_write_packet_header(s, 0xBC);
    put8(s, 0xE0);
    put8(s, 0xFF);
    // Material data section; file names longer than the length byte allows are cut.
    const char *name = base_name(c->file_name);
    int name_length = int(std::strlen(name));
    // The tag's value is 7 path bytes, the name and a zero, so 247 name bytes are the most a
    // one-byte length can describe.
    if (name_length > 255 - 8) name_length = 255 - 8;
    const int64_t material_at = bytestream_tell(s);
    put16be(s, 0);
    put8(s, 0x40);
    put8(s, unsigned(name_length + 8));
    bytestream_write_bytes(s, reinterpret_cast<const uint8_t *>(GXF_PATH), 7);
    bytestream_write_bytes(s, reinterpret_cast<const uint8_t *>(name), name_length);
    put8(s, 0);
    tag32(s, 0x41, 0);
    tag32(s, 0x42, uint32_t(st->field_count));
    tag32(s, 0x43, 0);
    tag32(s, 0x44, uint32_t(st->field_count));
    const int64_t size = bytestream_get_size(s);
    // Size in units of 1024 bytes, or 0 when the output cannot tell. The tag has a fixed width, so
    // the value may differ between passes.
    tag32(s, 0x45, uint32_t(size > 0 ? size / 1024 : 0));
    int64_t here = bytestream_tell(s);
    bytestream_seek(s, material_at, SEEK_SET);
    // The stored length leaves out its own two bytes.
    put16be(s, unsigned(here - material_at - 2));
    bytestream_seek(s, here, SEEK_SET);
    // Track description section.
    const int64_t tracks_at = bytestream_tell(s);
    put16be(s, 0);
    for (uint32_t i = 0; i < c->stream_count; i++) {
        const CodecSession *cs = c->streams[i]->codec_session;
        GxfMuxStream *m = &st->streams[i];
        // The high bit of the type and the top two bits of the index mark a valid track entry; the
        // reader checks for both and strips them.
        put8(s, unsigned(m->media_type + 0x80));
        put8(s, unsigned(m->index + 0xC0));
        const int64_t track_at = bytestream_tell(s);
        put16be(s, 0);
        put8(s, 0x4C);
        // Three letters, two bytes of media info and a zero make up the 6.
        put8(s, 6);
        bytestream_write_bytes(s, reinterpret_cast<const uint8_t *>("TRK"), 3);
        put16be(s, unsigned(m->media_info));
        put8(s, 0);
        if (cs->codec_id == CodecIdentifier::Mpeg2Video) {
            gxf_write_mpeg_tag(s, cs, m);
        } else {
            put8(s, 0x4D);
            put8(s, 8);
            put32be(s, 0);
            put32be(s, 0);
        }
        tag32(s, 0x4E, 0);
        tag32(s, 0x50, uint32_t(m->frame_rate_index));
        tag32(s, 0x51, uint32_t(m->lines_index));
        tag32(s, 0x52, uint32_t(m->fields));
        here = bytestream_tell(s);
        bytestream_seek(s, track_at, SEEK_SET);
        put16be(s, unsigned(here - track_at - 2));
        bytestream_seek(s, here, SEEK_SET);
    }
    here = bytestream_tell(s);
    bytestream_seek(s, tracks_at, SEEK_SET);
    put16be(s, unsigned(here - tracks_at - 2));
    bytestream_seek(s, here, SEEK_SET);
    gxf_patch_packet_size(s, start);
}

// The letter starts a track's media info. 0 stands for a codec without one and makes the info 0
// too.
int gxf_media_letter(const CodecSession *cs, const GxfMuxStream *m) {
    switch (cs->codec_id) {
        case CodecIdentifier::Mpeg1Video: return 'L';
        case CodecIdentifier::Mpeg2Video: return 'M';
        case CodecIdentifier::Mjpeg: return 'V';
        case CodecIdentifier::DvVideo: return m->track_type == 6 ? 'E' : 'D';
        case CodecIdentifier::Pcm16Le: return 'A';
        default: return 0;
    }
}

// Must follow gxf_write_map_packet, which computes the per-GOP averages stored here. Numbers are
// little-endian apart from the preamble's length and the media info inside the entry name.
void gxf_write_umf_packet(Container *c, GxfMuxState *st) {
    ByteStream *s = &c->byte_stream;
    const int64_t start = gxf_write_packet_header(s, 0xFD);
    put8(s, 3);
    put32be(s, uint32_t(st->umf_length));
    // Offsets below count from here, behind the 5 preamble bytes.
    st->umf_start = bytestream_tell(s);
    const uint32_t n = c->stream_count;
    // Twelve 32-bit values, 48 bytes in all, which the reader skips to reach the flags written
    // next.
    for (uint32_t v : {uint32_t(st->umf_length), 3u, n, uint32_t(st->track_offset), uint32_t(st->track_size), n,
                       uint32_t(st->media_offset), uint32_t(st->media_size), uint32_t(st->user_offset),
                       uint32_t(st->user_size), 0u, 0u})
        put32le(s, v);
    const uint32_t fields = uint32_t(st->field_count);
    for (uint32_t v : {st->flags, fields, fields, 0u, fields, 0u, fields}) put32le(s, v);
    bytestream_write_u64le(s, uint64_t(c->creation_time));
    bytestream_write_u64le(s, uint64_t(c->creation_time));
    for (int v : {0, 0, st->audio_tracks, 0, 0, st->mpeg_tracks}) put16le(s, unsigned(v));
    // Track section: the media infos.
    st->track_offset = int32_t(bytestream_tell(s) - st->umf_start);
    int seen[128] = {};
    for (uint32_t i = 0; i < n; i++) {
        GxfMuxStream *m = &st->streams[i];
        const int letter = gxf_media_letter(c->streams[i]->codec_session, m);
        // A letter and a running digit for each letter: two sound tracks get 0x4130 and 0x4131,
        // which read A0 and A1.
        m->media_info = letter ? letter << 8 | ('0' + seen[letter]++) : 0;
        put16le(s, unsigned(m->media_info));
        put16le(s, 1);
    }
    st->track_size = int32_t(bytestream_tell(s) - st->umf_start) - st->track_offset;
    // Media section.
    st->media_offset = int32_t(bytestream_tell(s) - st->umf_start);
    for (uint32_t i = 0; i < n; i++) {
        const CodecSession *cs = c->streams[i]->codec_session;
        const GxfMuxStream *m = &st->streams[i];
        const int64_t entry = bytestream_tell(s);
        put16le(s, 0);
        put16le(s, unsigned(m->media_info));
        put16le(s, 0);
        put16le(s, 0);
        for (uint32_t v : {fields, 0u, 0u, fields}) put32le(s, v);
        // These three bytes, the media info and the 83 zeros form an 88-byte name field such as
        // ES.A0.
        const uint8_t es[3] = {0x45, 0x53, 0x2E};
        bytestream_write_bytes(s, es, 3);
        put16be(s, unsigned(m->media_info));
        for (int k = 0; k < 83; k++) put8(s, 0);
        for (uint32_t v : {uint32_t(m->track_type), uint32_t(m->sample_rate), uint32_t(m->sample_size), 0u}) put32le(s, v);
        // Each of the three branches writes 32 bytes, so an entry is 160 bytes long for any codec.
        if (cs->codec_id == CodecIdentifier::Mpeg2Video) {
            for (uint32_t v : {cs->pixel_layout == PixelLayout::Planar422 ? 2u : 1u, m->first_gop_closed == 1 ? 1u : 0u, 3u,
                               1u, uint32_t(m->p_per_gop), uint32_t(m->b_per_gop), 2u, 0u})
                put32le(s, v);
        } else if (cs->codec_id == CodecIdentifier::Pcm16Le) {
            bytestream_write_u64le(s, double_to_bits(1.0));
            bytestream_write_u64le(s, double_to_bits(1.0));
            for (int k = 0; k < 4; k++) put32le(s, 0);
        } else {
            for (int k = 0; k < 8; k++) put32be(s, 0);
        }
        const int64_t here = bytestream_tell(s);
        bytestream_seek(s, entry, SEEK_SET);
        // Unlike the map's section lengths, this one includes its own two bytes.
        put16le(s, unsigned(here - entry));
        bytestream_seek(s, here, SEEK_SET);
    }
    st->media_size = int32_t(bytestream_tell(s) - st->umf_start) - st->media_offset;
    st->user_offset = int32_t(bytestream_tell(s) - st->umf_start);
    // Equals the bytes written below: 4 + 4 + 2 + 2 + 4 + 4.
    st->user_size = 20;
    put32le(s, 20);
    put32le(s, 0);
    put16le(s, 0);
    put16le(s, 0);
    put32le(s, 0);
    put32le(s, 0);
    // With two streams: 104 fixed, 8 of tracks, 320 of media entries and 20 here give 452.
    st->umf_length = int32_t(bytestream_tell(s) - st->umf_start);
    gxf_patch_packet_size(s, start);
}

int gxf_muxer_write_header(Container *c) {
    auto *st = static_cast<GxfMuxState *>(c->format_state);
    // Flags and track counters are added to without being set first, so the state has to arrive
    // zeroed.
    st->flags |= FLAG_ALWAYS;
    for (uint32_t i = 0; i < c->stream_count; i++) {
        ContainerStream *cst = c->streams[i];
        CodecSession *cs = cst->codec_session;
        GxfMuxStream *m = &st->streams[i];
        m->index = int32_t(i);
        if (cs->media_type == MediaType::Audio) {
            if (cs->codec_id != CodecIdentifier::Pcm16Le || cs->sample_rate != 48000 || cs->channels != 1) {
                log_message(c, LogLevel::Error, "GXF takes 16-bit mono 48 kHz PCM sound only\n");
                return -1;
            }
            m->media_type = 10;
            m->track_type = 2;
            m->sample_rate = 48000;
            container_stream_set_time_unit(cst, 64, 1, 48000);
            m->sample_size = 16;
            // Sound has no rate, line or field count. The reader finds 0xFFFFFFFE out of range for
            // the rate and field tags and ignores them.
            m->frame_rate_index = m->lines_index = m->fields = -2;
            st->audio_tracks++;
            st->flags |= FLAG_PCM16;
            if (byte_fifo_init(&m->fifo, GXF_AUDIO_FIFO) != 0) return ResultCode::NoMemory;
        } else if (cs->media_type == MediaType::Video) {
            if (cs->codec_id != CodecIdentifier::Mpeg2Video && cs->codec_id != CodecIdentifier::DvVideo) {
                log_message(c, LogLevel::Error, "GXF takes MPEG-2 or DV video only\n");
                return -1;
            }
            // The denominator becomes the stream's time unit and later the divisor for field
            // numbers, so it has to be positive.
            if (cs->time_base.den <= 0) return -1;
            m->media_type = cs->codec_id == CodecIdentifier::Mpeg2Video ? 11 : 13;
            // Heights 480 and 512 get 60 fields per second; any other height takes the 50-field
            // branch, including 720 and 1080.
            if (cs->height == 480 || cs->height == 512) {
                m->frame_rate_index = 5;
                m->sample_rate = 60;
                st->flags |= FLAG_525;
            } else {
                m->frame_rate_index = 6;
                // The 50-field variant of a type is the next number: MPEG-2 goes from 11 to 12 and
                // DV from 13 to 14.
                m->media_type++;
                m->sample_rate = 50;
                st->flags |= FLAG_625;
            }
            // Shared by all tracks, so sound packets are numbered on the picture's field scale.
            // With several video streams the last one decides.
            st->field_rate = m->sample_rate;
            container_stream_set_time_unit(cst, 64, 1, cs->time_base.den);
            m->dts_delay = GXF_DTS_UNSET;
            m->lines_index = -1;
            for (const GxfLines &l : GXF_LINES)
                if (l.height == cs->height) m->lines_index = l.index;
            // For pictures this slot carries the bit rate, while for sound it carries the bits per
            // sample.
            m->sample_size = cs->bit_rate;
            m->fields = 2;
            if (cs->codec_id == CodecIdentifier::Mpeg2Video) {
                // -1 means no GOP header seen yet; only the first one found sets it to 0 or 1.
                m->first_gop_closed = -1;
                m->track_type = 4;
                st->mpeg_tracks++;
                st->flags |= FLAG_MPEG2;
            } else if (cs->pixel_layout == PixelLayout::Planar422) {
                m->track_type = 6;
                // 4:2:2 pictures move on by two, giving 15 for 60 fields and 16 for 50.
                m->media_type += 2;
                st->flags |= FLAG_DV422;
            } else {
                m->track_type = 5;
                st->flags |= FLAG_DV;
            }
        }
    }
    gxf_write_map_packet(c, st);
    gxf_write_umf_packet(c, st);
    bytestream_flush(&c->byte_stream);
    return 0;
}

// The picture coding kind of an MPEG-2 picture; notes whether the first GOP is closed.
int gxf_picture_kind(GxfMuxStream *m, const uint8_t *p, int size) {
    // Starting with all bits set keeps the first few bytes from completing a start code with zeros
    // that were not in the data.
    uint32_t window = 0xFFFFFFFF;
    for (int i = 0; i < size - 4; i++) {
        window = window << 8 | p[i];
        // The closed flag follows the 25-bit time code: 24 bits fill the three bytes after the
        // start code, the last takes bit 7 of the fourth, and the flag is bit 6.
        if (window == 0x1B8 && m->first_gop_closed == -1 && i + 4 < size) m->first_gop_closed = (p[i + 4] >> 6) & 1;
        if (window == 0x100) {
            const int type = i + 2 < size ? (p[i + 2] >> 3) & 7 : 0;
            if (type == 1) {
                m->i_count++;
                return 0x0D;
            }
            if (type == 3) {
                m->b_count++;
                return 0x0F;
            }
            m->p_count++;
            return 0x0E;
        }
    }
    // Data without a picture start code counts as a P picture, the same as a type other than 1 or
    // 3.
    m->p_count++;
    return 0x0E;
}

int gxf_muxer_write_packet(Container *c, Packet *packet) {
    auto *st = static_cast<GxfMuxState *>(c->format_state);
    ByteStream *s = &c->byte_stream;
    const ContainerStream *cst = c->streams[packet->stream_number];
    const CodecSession *cs = cst->codec_session;
    GxfMuxStream *m = &st->streams[packet->stream_number];
    const int size = packet->payload_size;
    int padding = 0;
    // Padding is worked out here, before the preamble, because the sizes stored there include it.
    // For MPEG-2 this leaves gxf_patch_packet_size nothing to add.
    if (cs->codec_id == CodecIdentifier::Mpeg2Video && size % 4) padding = 4 - size % 4;
    // A short last chunk is filled up with silence: 10000 bytes of sound are followed by 55536
    // zeros.
    if (cs->media_type == MediaType::Audio) padding = size < GXF_AUDIO_PACKET ? GXF_AUDIO_PACKET - size : 0;
    const int64_t start = gxf_write_packet_header(s, 0xBF);
    const int den = cs->media_type == MediaType::Audio ? 48000 : cs->time_base.den;
    // Turns the stream's time into a field number: at 50 fields and a denominator of 25, time 3
    // becomes 3 * 50 / 25 = 6. A missing time gives field 0.
    const int64_t field = den > 0 && packet->dts != TIMESTAMP_NONE ? rescale(packet->dts, st->field_rate, den) : 0;
    put8(s, unsigned(m->media_type));
    put8(s, unsigned(m->index));
    put32be(s, uint32_t(field));
    if (cs->media_type == MediaType::Audio) {
        put16be(s, 0);
        // Counted in 16-bit samples, so a full packet stores 32768, which fits the two bytes.
        put16be(s, unsigned((size + padding) / 2));
    } else if (cs->codec_id == CodecIdentifier::Mpeg2Video) {
        put8(s, unsigned(gxf_picture_kind(m, packet->payload, size)));
        bytestream_write_u24be(s, unsigned(size + padding));
    } else if (cs->codec_id == CodecIdentifier::DvVideo) {
        // DV size is stored in whole units of 4096 bytes: 144000 gives 35.
        put8(s, unsigned((size + padding) / 4096));
        bytestream_write_u24be(s, 0);
    } else {
        put32be(s, uint32_t(size + padding));
    }
    put32be(s, uint32_t(field));
    put8(s, 1);
    put8(s, 0);
    bytestream_write_bytes(s, packet->payload, size);
    for (int i = 0; i < padding; i++) put8(s, 0);
    gxf_patch_packet_size(s, start);
    bytestream_flush(s);
    return 0;
}

// Sound packets are copied into their track's queue and released, then come out again as chunks
// with times of their own. Pictures keep their packet. On a flush a chunk may be shorter than
// 65536 bytes, so that no rest stays in the queue.
int gxf_muxer_interleave(Container *c, Packet *out, Packet *in, int flush) {
    auto *st = static_cast<GxfMuxState *>(c->format_state);
    Packet held{};
    packet_init(&held);
    bool holding = false;
    for (uint32_t i = 0; i < c->stream_count; i++) {
        CodecSession *cs = c->streams[i]->codec_session;
        GxfMuxStream *m = &st->streams[i];
        if (cs->media_type == MediaType::Audio) {
            if (in && uint32_t(in->stream_number) == i) {
                // Sound beyond the queue's room would be lost: the queue grows for it.
                if (byte_fifo_space(&m->fifo) < in->payload_size &&
                    byte_fifo_realloc(&m->fifo, byte_fifo_size(&m->fifo) + in->payload_size + 1) != 0)
                    return ResultCode::NoMemory;
                byte_fifo_write(&m->fifo, in->payload, in->payload_size);
                packet_release(in);
                in = nullptr;
            }
            const int stored = byte_fifo_size(&m->fifo);
            // At most one chunk is cut per call, so further sound waits in its queue for a later
            // call.
            if (!holding && (flush || stored >= GXF_AUDIO_PACKET) && stored > 0) {
                const int size = flush && stored < GXF_AUDIO_PACKET ? stored : GXF_AUDIO_PACKET;
                if (packet_alloc_payload(&held, size) < 0) return ResultCode::NoMemory;
                (void)byte_fifo_read(&m->fifo, held.payload, size);
                held.stream_number = int32_t(i);
                // The chunk is stamped before the clock moves on. Two bytes make a sample, so a
                // full chunk advances it by 32768, whatever times the incoming packets had.
                held.dts = held.pts = m->current_dts;
                m->current_dts += size / 2;
                holding = true;
            }
        } else if (in && uint32_t(in->stream_number) == i && in->dts != TIMESTAMP_NONE) {
            // The first picture's decoding time becomes the zero point, matching the sound clock
            // that starts at 0. With a first time of -1, that picture moves to 0.
            if (m->dts_delay == GXF_DTS_UNSET) m->dts_delay = int64_t(int32_t(in->dts));
            in->dts -= m->dts_delay;
            // Shifted by the same amount, so the distance between decoding and presentation stays
            // unchanged.
            if (in->pts != TIMESTAMP_NONE) in->pts -= m->dts_delay;
        }
    }
    // Sound has been taken into its queue; what goes on is its held chunk, or the picture.
    return container_interleave_by_dts(c, out, holding ? &held : in, flush);
}

int gxf_muxer_write_trailer(Container *c) {
    auto *st = static_cast<GxfMuxState *>(c->format_state);
    ByteStream *s = &c->byte_stream;
    for (uint32_t i = 0; i < c->stream_count; i++) {
        byte_fifo_free(&st->streams[i].fifo);
        const CodecSession *cs = c->streams[i]->codec_session;
        // The longest stream decides, at two fields per frame: counts of 100 and 250 give 500
        // fields. This has to be settled before the map and UMF packets are written again.
        if (cs->frame_count > st->field_count / 2) st->field_count = 2 * cs->frame_count;
    }
    // An end packet is a bare header, so patching stores a size of 16.
    const int64_t end_start = gxf_write_packet_header(s, 0xFB);
    gxf_patch_packet_size(s, end_start);
    const int64_t end = bytestream_tell(s);
    // The end packet's position is saved first, as the rewrite leaves the stream behind the UMF
    // packet and the final position should be the end of the file.
    bytestream_seek(s, 0, SEEK_SET);
    gxf_write_map_packet(c, st);
    gxf_write_umf_packet(c, st);
    bytestream_seek(s, end, SEEK_SET);
    bytestream_flush(s);
    return 0;
}

}  // namespace

// clang-format off
Muxer gxf_muxer = {
    "gxf", "General eXchange Format", nullptr, "gxf", sizeof(GxfMuxState), CodecIdentifier::Pcm16Le,
    CodecIdentifier::Mpeg2Video, gxf_muxer_write_header, gxf_muxer_write_packet, gxf_muxer_write_trailer, 0, nullptr,
    gxf_muxer_interleave, nullptr, nullptr,
};
// clang-format on
