// QuickTime and MP4 reading: sample descriptions and the codec configuration
// boxes inside them.
#include <algorithm>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/codec_util.h"
#include "codec/media_enums.h"
#include "codecs/h264/h264_nal.h"
#include "container/riff.h"
#include "formats/dv.h"
#include "formats/mov.h"
#include "formats/mov_reader.h"
#include "util/float_bits.h"
#include "util/log.h"
#include "util/mathematics.h"
#include "util/memory.h"

namespace {

// Both tables run from white at index 0 down to black at the last index, so a pixel value is used
// directly as the row number.
const uint8_t default_palette_2bit[4][3] = {
    {0xFF, 0xFF, 0xFF}, {0xAC, 0xAC, 0xAC}, {0x55, 0x55, 0x55}, {0x00, 0x00, 0x00}};

const uint8_t default_palette_4bit[16][3] = {
    {0xFF, 0xFF, 0xFF}, {0xFC, 0xF3, 0x05}, {0xFF, 0x64, 0x02}, {0xDD, 0x08, 0x06},
    {0xF2, 0x08, 0x84}, {0x46, 0x00, 0xA5}, {0x00, 0x00, 0xD4}, {0x02, 0xAB, 0xEA},
    {0x1F, 0xB7, 0x14}, {0x00, 0x64, 0x11}, {0x56, 0x2C, 0x05}, {0x90, 0x71, 0x3A},
    {0xC0, 0xC0, 0xC0}, {0x80, 0x80, 0x80}, {0x40, 0x40, 0x40}, {0x00, 0x00, 0x00}};

// Red lands in bits 16 to 23 and the top byte stays zero for components up to 255: rgb(0xFC, 0xF3,
// 0x05) gives 0xFCF305.
uint32_t rgb(unsigned r, unsigned g, unsigned b) { return r << 16 | g << 8 | b; }

// Replaces the session's extra data by size bytes (plus padding) read from s;
// the first `lead` bytes are left for the caller. False when memory fails
// (the bytes are then skipped).
bool read_extra_data(CodecSession *session, ByteStream *s, int64_t payload, int lead) {
    // The old block goes first and the size is cleared with it, so a failed allocation leaves the
    // session with no extra data and a size of 0, never a stale pair.
    memory_free_and_clear(&session->extra_data);
    session->extra_data_size = 0;
    // The buffer is zeroed because callers with a lead fill only part of it and count on the rest
    // being zero. The padding is allocated but not counted: a payload of 100 with a lead of 8
    // stores a size of 108.
    const int64_t total = payload + lead;
    auto *data = static_cast<uint8_t *>(memory_alloc_zeroed(static_cast<size_t>(total + PACKET_PADDING_SIZE)));
    if (!data) {
        bytestream_skip(s, payload);
        return false;
    }
    const int got = bytestream_read_bytes(s, data + lead, static_cast<int>(payload));
    (void)got;  // a short box reads as zeros
    session->extra_data = data;
    session->extra_data_size = static_cast<int32_t>(total);
    return true;
}

// Length of an elementary-stream descriptor: up to four 7-bit groups.
uint32_t read_descriptor_length(ByteStream *s) {
    uint32_t length = 0;
    // A set top bit means another byte follows, and the fourth byte ends the loop whatever its top
    // bit says, so a length fits in 28 bits. Bytes 0x81 0x00 give 1 << 7 | 0 = 128.
    for (int i = 0; i < 4; i++) {
        const int c = bytestream_read_u8(s);
        length = length << 7 | (c & 0x7F);
        if (!(c & 0x80)) break;
    }
    return length;
}

// Reads the fixed part of a picture entry, then a colour table if one follows. Values that are not
// kept must still be read, in this order, since that moves the stream to the next field. On return
// the stream stands where the child boxes may begin. The id is not positive when the track is
// known to be video but its format is in no table.
void read_video_description(QtDemuxState *qt, ByteStream *s, CodecSession *cs, int32_t id, int64_t entry_end) {
    cs->codec_id = id;
    bytestream_read_u16be(s);  // version
    bytestream_read_u16be(s);  // revision
    bytestream_read_u32be(s);  // vendor
    bytestream_read_u32be(s);  // temporal quality
    bytestream_read_u32be(s);  // spatial quality
    cs->width = static_cast<int32_t>(bytestream_read_u16be(s));
    cs->height = static_cast<int32_t>(bytestream_read_u16be(s));
    bytestream_read_u32be(s);  // horizontal resolution
    bytestream_read_u32be(s);  // vertical resolution
    bytestream_read_u32be(s);  // data size
    bytestream_read_u16be(s);  // frames per sample
    uint8_t name[32];
    std::memset(name, 0, sizeof name);
    bytestream_read_bytes(s, name, 32);
    // The first byte of the 32-byte field is the length of the name, so at most 31 characters can
    // follow. A larger value cannot be a length in this field, and codec_name is then left as it
    // was.
    if (name[0] < 32) {
        std::memcpy(cs->codec_name, name + 1, name[0]);
        cs->codec_name[name[0]] = 0;
    }
    cs->bits_per_sample = static_cast<int32_t>(bytestream_read_u16be(s));
    cs->color_table_id = static_cast<int16_t>(bytestream_read_u16be(s));

    // The low five bits are the depth and bit 0x20 marks grey levels: 40 (0x28) is 8-bit grey,
    // while 24 has no palette at all.
    const int depth = cs->bits_per_sample & 0x1F;
    if (depth != 2 && depth != 4 && depth != 8) {
        cs->palette_control = nullptr;
        return;
    }
    const int n = 1 << depth;
    uint32_t *palette = qt->palette.palette;
    if (cs->bits_per_sample & 0x20) {
        // Spreads the greys evenly from white to black: 2 bits give a step of 85 (255, 170, 85,
        // 0), 4 bits a step of 17 and 8 bits a step of 1. The clamp only acts on the subtraction
        // after the last entry.
        const int step = 256 / (n - 1);
        int g = 255;
        for (int i = 0; i < n; i++) {
            palette[i] = rgb(unsigned(g), unsigned(g), unsigned(g));
            g = std::max(0, g - step);
        }
    } else if (cs->color_table_id & 8) {
        qt_default_palette(depth, palette);
    } else {
        // Both bounds are inclusive, so 0 to 255 means 256 entries. A start above the end reads
        // none, and the 64-bit counter cannot wrap even from the largest 32-bit start.
        const uint32_t start = bytestream_read_u32be(s);
        bytestream_read_u16be(s);  // flags
        const uint32_t end = bytestream_read_u16be(s);
        // Every entry takes 8 bytes; the table stops where the entry does.
        for (uint64_t i = start; i <= end; i++) {
            if (bytestream_tell(s) + 8 > entry_end || bytestream_is_at_end(s)) break;
            bytestream_read_u16be(s);  // alpha
            // Components are 16 bits wide and only the high byte is kept, so 0xFFFF becomes 0xFF.
            // Entries from index 256 on are still read to keep the stream in step, but not stored.
            const unsigned r = bytestream_read_u16be(s) >> 8;
            const unsigned g = bytestream_read_u16be(s) >> 8;
            const unsigned b = bytestream_read_u16be(s) >> 8;
            if (i < 256) palette[i] = rgb(r, g, b);
        }
    }
    // The session only borrows this palette. It lives in the demuxer state, which must outlast any
    // use of the pointer.
    cs->palette_control = &qt->palette;
    qt->palette.palette_changed = 1;
}

// Reads the fields common to all sound entries, settles the PCM variant, then reads the extra
// fields of the QuickTime versions. The codec id must be set here, before the child boxes are
// walked, because qt_read_wave and qt_read_enda decide by it.
void read_sound_description(QtDemuxState *qt, ByteStream *s, CodecSession *cs, QtTrackState *track, int32_t id) {
    const unsigned version = bytestream_read_u16be(s);
    cs->codec_id = id;
    bytestream_read_u16be(s);  // revision
    bytestream_read_u32be(s);  // vendor
    cs->channels = static_cast<int32_t>(bytestream_read_u16be(s));
    cs->bits_per_sample = static_cast<int32_t>(bytestream_read_u16be(s));
    bytestream_read_u16be(s);  // compression id
    bytestream_read_u16be(s);  // packet size
    // The rate is 16.16 fixed point and the fraction is dropped: 0xAC440000 becomes 44100.
    cs->sample_rate = static_cast<int32_t>(bytestream_read_u32be(s) >> 16);

    // The sample width comes from the description; the byte order stays the
    // one the code names ("sowt" little-endian, "twos" big-endian).
    switch (cs->codec_id) {
    case CodecIdentifier::Pcm16Le:
    case CodecIdentifier::Pcm16Be: {
        const bool little = cs->codec_id == CodecIdentifier::Pcm16Le;
        if (cs->bits_per_sample == 8)
            cs->codec_id = CodecIdentifier::Pcm8Signed;
        else if (cs->bits_per_sample == 24)
            cs->codec_id = little ? CodecIdentifier::Pcm24Le : CodecIdentifier::Pcm24Be;
        else if (cs->bits_per_sample == 32)
            cs->codec_id = little ? CodecIdentifier::Pcm32Le : CodecIdentifier::Pcm32Be;
        break;
    }
    // An 8-bit code whose description says 16 bits is taken as big-endian 16-bit samples.
    case CodecIdentifier::Pcm8Signed:
    case CodecIdentifier::Pcm8Unsigned:
        if (cs->bits_per_sample == 16) cs->codec_id = CodecIdentifier::Pcm16Be;
        break;
    default: break;
    }

    // The extra fields are read only outside the ISO family. Reading them there would swallow the
    // start of the child boxes. Version 1 adds 16 bytes and version 2 adds 36.
    if (!qt->iso_family) {
        if (version == 1) {
            track->samples_per_frame = static_cast<int32_t>(bytestream_read_u32be(s));
            bytestream_read_u32be(s);  // bytes per packet
            track->bytes_per_frame = static_cast<int32_t>(bytestream_read_u32be(s));
            bytestream_read_u32be(s);  // bytes per sample
        } else if (version == 2) {
            bytestream_read_u32be(s);  // structure size
            // Version 2 replaces the 16.16 rate and the channel count read above. A rate of 0 can
            // still be filled in from the track's time scale at the end of qt_read_stsd.
            const double rate = bits_to_double(bytestream_read_u64be(s));
            // Out-of-range rates (including NaN) leave no usable rate.
            cs->sample_rate = rate >= 0 && rate < 2147483647.0 ? static_cast<int32_t>(rate) : 0;
            cs->channels = static_cast<int32_t>(bytestream_read_u32be(s));
            for (int i = 0; i < 5; i++) bytestream_read_u32be(s);
        }
    }
    // Codecs with a fixed sample width override the width in the file. The track's sample_size
    // then covers one sample of every channel: 16-bit stereo gives 2 * 2 = 4. A negative channel
    // count is taken as 0.
    const int bits = codec_id_get_sample_bits(cs->codec_id);
    if (bits) {
        cs->bits_per_sample = bits;
        track->sample_size = static_cast<uint32_t>(bits / 8) * static_cast<uint32_t>(std::max(0, cs->channels));
    }
}

}  // namespace

// Only the returned number of entries is written; the rest of out keeps its contents. Depth 8
// fills all 256.
int qt_default_palette(int depth, uint32_t out[256]) {
    if (depth == 2) {
        for (int i = 0; i < 4; i++)
            out[i] = rgb(default_palette_2bit[i][0], default_palette_2bit[i][1], default_palette_2bit[i][2]);
        return 4;
    }
    if (depth == 4) {
        for (int i = 0; i < 16; i++)
            out[i] = rgb(default_palette_4bit[i][0], default_palette_4bit[i][1], default_palette_4bit[i][2]);
        return 16;
    }
    if (depth != 8) return 0;
    // The 6 x 6 x 6 cube from white down (black left for the end), then ramps
    // of red, green, blue and grey over the levels the cube lacks, then black.
    static const uint8_t cube[6] = {0xFF, 0xCC, 0x99, 0x66, 0x33, 0x00};
    static const uint8_t ramp[10] = {0xEE, 0xDD, 0xBB, 0xAA, 0x88, 0x77, 0x55, 0x44, 0x22, 0x11};
    // The cube without black gives 215 entries, the four ramps 40 and the final black 1, which
    // makes 256. Reds therefore start at index 215, greens at 225, blues at 235, greys at 245, and
    // black is 255. The order of the loops is the palette itself and must not change.
    int n = 0;
    for (int r = 0; r < 6; r++)
        for (int g = 0; g < 6; g++)
            for (int b = 0; b < 6; b++)
                if (r != 5 || g != 5 || b != 5) out[n++] = rgb(cube[r], cube[g], cube[b]);
    for (int i = 0; i < 10; i++) out[n++] = rgb(ramp[i], 0, 0);
    for (int i = 0; i < 10; i++) out[n++] = rgb(0, ramp[i], 0);
    for (int i = 0; i < 10; i++) out[n++] = rgb(0, 0, ramp[i]);
    for (int i = 0; i < 10; i++) out[n++] = rgb(ramp[i], ramp[i], ramp[i]);
    out[n++] = 0;
    return n;
}

// Walks the nested descriptors in file order: an optional outer one (tag 3), the decoder
// configuration (tag 4) and the decoder's own setup bytes (tag 5). An unexpected tag ends the
// reading with 0 rather than an error, keeping whatever was set before it.
int qt_read_esds(QtDemuxState *qt, ByteStream *s, QtBox box) {
    ContainerStream *st = qt_current_stream(qt);
    if (!st) return 0;
    CodecSession *cs = st->codec_session;
    const int64_t end = box.offset + box.size;
    bytestream_read_u32be(s);  // version and flags
    int tag = bytestream_read_u8(s);
    read_descriptor_length(s);
    if (tag == 3) {
        bytestream_read_u16be(s);  // stream id
        bytestream_read_u8(s);     // flags
    } else {
        bytestream_read_u16be(s);
    }
    tag = bytestream_read_u8(s);
    read_descriptor_length(s);
    if (tag != 4) return 0;
    const int object_type = bytestream_read_u8(s);
    bytestream_read_u8(s);     // stream type
    bytestream_read_u24be(s);  // buffer size
    bytestream_read_u32be(s);  // maximum bit rate
    bytestream_read_u32be(s);  // average bit rate
    // This replaces the id taken from the sample entry's format. qt_read_stsd looks at codec_id
    // again after the child boxes, so its final adjustments follow the id found here.
    cs->codec_id = codec_tag_find_id(mp4_object_type_tags, static_cast<uint32_t>(object_type));
    tag = bytestream_read_u8(s);
    const uint32_t length = read_descriptor_length(s);
    // The codec id is already in place at this point; only the extra data is missing when no setup
    // descriptor follows.
    if (tag != 5) return 0;
    // The configuration must lie inside the box.
    const int64_t left = end - bytestream_tell(s);
    if (int64_t{length} > left) {
        log_message(qt->container, LogLevel::Error, "decoder configuration of %u bytes runs past its box\n", length);
        return 0;
    }
    // The top five bits of the first byte hold the audio object type, so 0xE8 to 0xEF all give 29.
    // The length test keeps an empty configuration from being examined.
    if (read_extra_data(cs, s, length, 0) && length > 0 && (cs->extra_data[0] >> 3) == 29)
        cs->codec_id = CodecIdentifier::Mp3InMp4Multichannel;
    return 0;
}

// For Qdm2 the whole payload becomes the extra data; for other codecs the box is a container whose
// children are walked. A box of 8 bytes or fewer has no room for a child beyond its header and is
// skipped.
int qt_read_wave(QtDemuxState *qt, ByteStream *s, QtBox box) {
    ContainerStream *st = qt_current_stream(qt);
    if (!st) return 0;
    // read_extra_data narrows its sizes to 32 bits. This limit, 1 << 30, keeps them in range even
    // with the largest lead used here, 90 bytes.
    if (box.size > QT_MAX_CONFIG_SIZE) return -1;
    CodecSession *cs = st->codec_session;
    if (cs->codec_id == CodecIdentifier::Qdm2) {
        read_extra_data(cs, s, box.size, 0);
        return 0;
    }
    if (box.size > 8) return qt_read_children(qt, s, box);
    bytestream_skip(s, box.size);
    return 0;
}

int qt_read_svq3_extension(QtDemuxState *qt, ByteStream *s, QtBox box) {
    ContainerStream *st = qt_current_stream(qt);
    if (!st) return 0;
    if (box.size > QT_MAX_CONFIG_SIZE) return -1;
    CodecSession *cs = st->codec_session;
    // The result is "SVQ3", then zeros up to byte 89, then the payload from byte 90: a 20-byte box
    // gives 110 bytes. The marker is written only on success, as there is no buffer otherwise.
    if (read_extra_data(cs, s, box.size, 90)) std::memcpy(cs->extra_data, "SVQ3", 4);
    return 0;
}

int qt_read_raw_config(QtDemuxState *qt, ByteStream *s, QtBox box) {
    ContainerStream *st = qt_current_stream(qt);
    if (!st) return 0;
    if (box.size > QT_MAX_CONFIG_SIZE) return -1;
    read_extra_data(st->codec_session, s, box.size, 0);
    return 0;
}

// Rebuilds the box with its header in front of the payload: four zero bytes, the four type bytes,
// then the payload from byte 8.
int qt_read_whole_box_config(QtDemuxState *qt, ByteStream *s, QtBox box) {
    ContainerStream *st = qt_current_stream(qt);
    if (!st) return 0;
    if (box.size > QT_MAX_CONFIG_SIZE) return -1;
    CodecSession *cs = st->codec_session;
    if (read_extra_data(cs, s, box.size, 8)) {
        // The size word stays zero, as the decoders expect it.
        const uint32_t type = box.type;
        // Writes the lowest byte first, which restores the file's order for a type read as
        // little-endian, the way qt_read_stsd reads its formats.
        for (int i = 0; i < 4; i++) cs->extra_data[4 + i] = static_cast<uint8_t>(type >> (8 * i));
    }
    return 0;
}

int qt_read_pasp(QtDemuxState *qt, ByteStream *s, QtBox box) {
    ContainerStream *st = qt_current_stream(qt);
    if (!st || box.size < 8 || st->codec_session->media_type != MediaType::Video) return 0;
    const uint32_t h = bytestream_read_u32be(s), v = bytestream_read_u32be(s);
    // Zero terms say nothing; others are kept as the file gives them, reduced.
    if (h > 0 && v > 0)
        ratio_reduce(&st->codec_session->pixel_aspect.num, &st->codec_session->pixel_aspect.den, h, v, INT32_MAX);
    return 0;
}

// A nonzero value switches 24-bit and 32-bit big-endian PCM to little-endian. Other codecs are
// left unchanged, so this relies on read_sound_description having chosen the width first.
int qt_read_enda(QtDemuxState *qt, ByteStream *s, QtBox) {
    ContainerStream *st = qt_current_stream(qt);
    if (!st) return 0;
    CodecSession *cs = st->codec_session;
    if (bytestream_read_u16be(s)) {
        if (cs->codec_id == CodecIdentifier::Pcm32Be)
            cs->codec_id = CodecIdentifier::Pcm32Le;
        else if (cs->codec_id == CodecIdentifier::Pcm24Be)
            cs->codec_id = CodecIdentifier::Pcm24Le;
    }
    return 0;
}

// The first entry with a nonzero format describes the track: its fields are read, then its child
// boxes, which may refine the codec id and the extra data. The adjustments by codec come last
// because they need the refined id. A negative result from a child box is passed on at once.
int qt_read_stsd(QtDemuxState *qt, ByteStream *s, QtBox box) {
    ContainerStream *st = qt_current_stream(qt);
    QtTrackState *track = qt_current_track(qt);
    if (!st || !track) return 0;
    CodecSession *cs = st->codec_session;
    const int64_t box_end = box.offset + box.size;
    bytestream_read_u32be(s);  // version and flags
    const uint32_t entries = bytestream_read_u32be(s);

    for (uint32_t e = 0; e < entries; e++) {
        const int64_t start = bytestream_tell(s);
        // The header read below takes 16 bytes. This test also bounds the loop when the stated
        // entry count is far larger than the table.
        if (start + 16 > box_end || bytestream_is_at_end(s)) break;
        const uint32_t entry_size = bytestream_read_u32be(s);
        const uint32_t format = bytestream_read_u32le(s);
        bytestream_read_u32be(s);  // reserved
        bytestream_read_u16be(s);  // reserved
        bytestream_read_u16be(s);  // data reference index
        // An entry never reaches past its table.
        const int64_t entry_end = std::min<int64_t>(start + entry_size, box_end);

        // A nonzero tag means the track is already described, so further entries are stepped over,
        // including those of a later table for the same track.
        if (cs->codec_tag) {
            const int64_t left = entry_end - bytestream_tell(s);
            if (left > 0) bytestream_skip(s, left);
            continue;
        }
        cs->codec_tag = format;
        int32_t id = codec_tag_find_id(qt_audio_codec_tags, format);
        enum { Skip, Sound, Picture } kind = Skip;
        // The audio table is tried first unless the track is known to be video. The video tables
        // are tried only if the track is not audio and the format is neither 0 nor "mp4s". A track
        // already known to be audio or video has its description read even when the format is
        // unknown, while an undecided one is skipped.
        if (cs->media_type != MediaType::Video && id > 0) {
            cs->media_type = MediaType::Audio;
            kind = Sound;
        } else if (cs->media_type == MediaType::Audio || format == 0 || format == codec_tag_make('m', 'p', '4', 's')) {
            if (cs->media_type == MediaType::Audio)
                kind = Sound;
            else if (cs->media_type == MediaType::Video)
                kind = Picture;
        } else {
            id = codec_tag_find_id(qt_video_codec_tags, format);
            if (id <= 0) id = codec_tag_find_id(riff_bitmap_codec_tags, format);
            if (id > 0) {
                cs->media_type = MediaType::Video;
                kind = Picture;
            } else if (cs->media_type == MediaType::Video) {
                kind = Picture;
            }
        }
        if (kind == Picture)
            read_video_description(qt, s, cs, id, entry_end);
        else if (kind == Sound)
            read_sound_description(qt, s, cs, track, id);

        // Measured only now, because the description readers consume a varying number of bytes.
        // More than 8 bytes left can hold child boxes; a smaller rest is skipped, and a negative
        // one means the reads already passed the entry's end.
        const int64_t left = entry_end - bytestream_tell(s);
        if (kind != Skip && left > 8) {
            const int result = qt_read_children(qt, s, QtBox{format, bytestream_tell(s), left});
            if (result < 0) return result;
        } else if (left > 0) {
            bytestream_skip(s, left);
        }
    }

    // Fills a missing rate from the time scale, which must have been read before this table to
    // have an effect.
    if (cs->media_type == MediaType::Audio && cs->sample_rate == 0 && track->time_scale > 1)
        cs->sample_rate = track->time_scale;
    switch (cs->codec_id) {
    case CodecIdentifier::Mp2:
    case CodecIdentifier::Mp3:
        cs->media_type = MediaType::Audio;
        st->parse_mode = StreamParseMode::SplitFrames;
        break;
    case CodecIdentifier::H261:
    case CodecIdentifier::H263:
    case CodecIdentifier::Mpeg4Part2:
        // These streams carry the picture size themselves, so the size from the description is
        // dropped.
        cs->width = 0;
        cs->height = 0;
        break;
    case CodecIdentifier::H264:
        // Without a pixel aspect box the sequence parameter set tells the
        // shape of the samples (no parser reads the samples of a track).
        h264_for_each_config_record_unit(cs->extra_data, cs->extra_data_size, [cs](const uint8_t *unit, int n) {
            // Once one parameter set has supplied a valid ratio, the first test fails for the
            // units after it, so the first usable one wins and a ratio from qt_read_pasp is never
            // replaced.
            H264Sps sps;
            if ((cs->pixel_aspect.num <= 0 || cs->pixel_aspect.den <= 0) &&
                h264_nal_type(unit[0]) == H264NalType::Sps && h264_parse_sps(unit, n, &sps) == 0 &&
                sps.sample_aspect.num > 0 && sps.sample_aspect.den > 0)
                ratio_reduce(&cs->pixel_aspect.num, &cs->pixel_aspect.den, sps.sample_aspect.num,
                             sps.sample_aspect.den, 0xFFFF);
        });
        break;
    case CodecIdentifier::AmrNb:
        // AMR narrowband runs at 8000 Hz and wideband at 16000 Hz, so the values in the
        // description are overridden.
        cs->sample_rate = 8000;
        cs->channels = 1;
        break;
    case CodecIdentifier::AmrWb:
        cs->sample_rate = 16000;
        cs->channels = 1;
        break;
    case CodecIdentifier::Aac:
    case CodecIdentifier::Vorbis:
    // The codec's own setup data states the rate, so both the described rate and the time scale
    // fallback above are discarded.
    case CodecIdentifier::Mp3InMp4Multichannel: cs->sample_rate = 0; break;
    case CodecIdentifier::DvAudio:
        // One splitter serves the whole file: the first DV audio track creates it and later ones
        // reuse it.
        if (!qt->dv_splitter) {
            qt->dv_container = container_alloc();
            qt->dv_splitter = qt->dv_container ? dv_splitter_create(qt->dv_container) : nullptr;
            if (!qt->dv_splitter) {
                log_message(qt->container, LogLevel::Error, "cannot set up the splitter of the DV audio track\n");
                return -1;
            }
        }
        // The flag has to carry the fact that this is DV audio, since the codec id is changed to
        // plain PCM on the next line.
        track->dv_audio = 1;
        cs->codec_id = CodecIdentifier::Pcm16Le;
        break;
    default: break;
    }
    return 0;
}
