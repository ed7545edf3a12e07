// QuickTime and MP4 writing: the header, packets into the media data, and the
// movie box with its sample tables at the trailer.
#include "formats/mov_writer.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "codec/adts_header.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/codec_util.h"
#include "codec/media_enums.h"
#include "codec/mpeg_audio_header.h"
#include "codec/pixel_layout.h"
#include "codecs/h264/h264_nal.h"
#include "container/bytestream.h"
#include "container/raw_palette.h"
#include "container/riff.h"
#include "formats/avc_config.h"
#include "formats/mov.h"
#include "util/log.h"
#include "util/mathematics.h"
#include "util/memory.h"

namespace {

// Seconds from 1904-01-01 to 1970-01-01.
constexpr int64_t QT_EPOCH_OFFSET = 2082844800;

QtMuxState *state_of(Container *c) { return static_cast<QtMuxState *>(c->format_state); }

uint32_t fourcc(const char *t) { return codec_tag_make(t[0], t[1], t[2], t[3]); }

// The three-character names that select a mode; any other name writes MP4.
struct ModeName {
    const char *name;
    int32_t mode;
};
constexpr ModeName MODE_NAMES[] = {
    {"3gp", QtMuxMode::Mobile3gpp},
    {"3g2", QtMuxMode::Mobile3gpp2},
    {"mov", QtMuxMode::QuickTime},
    {"psp", QtMuxMode::Psp},
};

int32_t mode_of(const Muxer *muxer) {
    if (!muxer || !muxer->name) return QtMuxMode::Mp4;
    for (const ModeName &m : MODE_NAMES)
        if (std::strncmp(muxer->name, m.name, 4) == 0) return m.mode;
    return QtMuxMode::Mp4;
}

const char *major_brand(int32_t mode) {
    switch (mode) {
    case QtMuxMode::Mobile3gpp: return "3gp4";
    case QtMuxMode::Mobile3gpp2: return "3g2a";
    case QtMuxMode::Psp: return "MSNV";
    case QtMuxMode::QuickTime: return "qt  ";
    default: return "isom";
    }
}

// The tag this container gives a video codec of its own accord; 0 when
// neither the DV and H.263 rules nor the QuickTime table name one.
uint32_t own_video_tag(const CodecSession *cs, int32_t mode) {
    if (cs->codec_id == CodecIdentifier::DvVideo) {
        if (cs->height == 480) return fourcc(cs->pixel_layout == PixelLayout::Planar422 ? "dv5n" : "dvc ");
        if (cs->pixel_layout == PixelLayout::Planar422) return fourcc("dv5p");
        return fourcc(cs->pixel_layout == PixelLayout::Planar420 ? "dvcp" : "dvpp");
    }
    if (cs->codec_id == CodecIdentifier::H263 || cs->codec_id == CodecIdentifier::H263Plus)
        return fourcc(mode == QtMuxMode::QuickTime ? "h263" : "s263");
    return codec_tag_find_tag(qt_video_codec_tags, cs->codec_id);
}

// A tag carried over from another container (an AVI's "H264", a wave format
// number) names nothing here; it gives way to this container's own tag.
// Raw video keeps its tag: it names the pixel layout, which the
// identifier alone does not.
bool tag_is_foreign(uint32_t tag, const CodecTagEntry *table, int32_t codec_id) {
    return codec_id != CodecIdentifier::RawVideo && codec_tag_find_id(table, tag) != codec_id;
}

// The stream's own tag where it has one that names its codec here, else
// this container's (0 when neither).
uint32_t chosen_tag(Container *c, int i, uint32_t own, const CodecTagEntry *table) {
    const CodecSession *cs = c->streams[i]->codec_session;
    const uint32_t tag = cs->codec_tag;
    if (tag != 0 && own != 0 && tag != own && tag_is_foreign(tag, table, cs->codec_id)) {
        // The usual case is a copied stream bringing its old container's tag:
        // replacing it is routine, not worth a message by default.
        log_message(c, LogLevel::Debug,
                    "stream %d: tag 0x%08x names no sample entry of its codec here; 0x%08x is used\n", i, tag, own);
        return own;
    }
    return tag != 0 ? tag : own;
}

int prepare_video(Container *c, int i, QtMuxTrack *track) {
    ContainerStream *st = c->streams[i];
    CodecSession *cs = st->codec_session;
    uint32_t tag = chosen_tag(c, i, own_video_tag(cs, track->mode), qt_video_codec_tags);
    // MP4 readers look for MPEG-4 Part 2's decoder configuration under the
    // mp4v entry only; under an AVI code (DIVX, XVID) they find none.
    if (cs->codec_id == CodecIdentifier::Mpeg4Part2 && track->mode != QtMuxMode::QuickTime && tag != fourcc("mp4v")) {
        log_message(c, LogLevel::Info, "stream %d: MPEG-4 video is stored as mp4v\n", i);
        tag = fourcc("mp4v");
    }
    if (tag == 0) {
        tag = riff_find_bitmap_tag(cs->codec_id);
        if (tag != 0)
            log_message(c, LogLevel::Info, "stream %d: no QuickTime code for this codec, the AVI code 0x%08x is used\n",
                        i, tag);
    }
    if (tag == 0) {
        log_message(c, LogLevel::Error, "stream %d: this video codec cannot be stored\n", i);
        return -1;
    }
    track->tag = tag;
    track->time_scale = cs->time_base.den;
    if (track->time_scale <= 0) {
        log_message(c, LogLevel::Error, "stream %d: the video time base %d/%d is not valid\n", i, cs->time_base.num,
                    cs->time_base.den);
        return -1;
    }
    container_stream_set_time_unit(st, 64, 1, track->time_scale);
    if (track->time_scale > 100000)
        log_message(c, LogLevel::Info, "stream %d: time scale %d is unusually high; players may struggle\n", i,
                    track->time_scale);
    return 0;
}

int prepare_audio(Container *c, int i, QtMuxTrack *track) {
    ContainerStream *st = c->streams[i];
    CodecSession *cs = st->codec_session;
    uint32_t tag = chosen_tag(c, i, codec_tag_find_tag(qt_audio_codec_tags, cs->codec_id), qt_audio_codec_tags);
    // MP4 readers know no QuickTime code of layer II audio; they take it as
    // an MPEG-4 audio entry naming its object type.
    if (track->mode != QtMuxMode::QuickTime && cs->codec_id == CodecIdentifier::Mp2) tag = fourcc("mp4a");
    if (tag == 0) {
        const uint32_t w = riff_find_wave_tag(cs->codec_id);
        if (w != 0) {
            tag = codec_tag_make('m', 's', char(w >> 8), char(w & 0xff));
            log_message(c, LogLevel::Info, "stream %d: no QuickTime code for this codec, wave format 0x%04x is used\n",
                        i, w);
        }
    }
    if (tag == 0) {
        log_message(c, LogLevel::Error, "stream %d: this audio codec cannot be stored\n", i);
        return -1;
    }
    track->tag = tag;
    track->time_scale = cs->sample_rate;
    if (track->time_scale <= 0) {
        log_message(c, LogLevel::Error, "stream %d: the sample rate %d is not valid\n", i, cs->sample_rate);
        return -1;
    }
    container_stream_set_time_unit(st, 64, 1, cs->sample_rate);
    const int bits = codec_id_get_sample_bits(cs->codec_id);
    int frame_size = cs->samples_per_frame;
    // Raw AAC copied from a container that states no frame size (AVI,
    // Matroska) has the 1024 samples of every AAC frame.
    if (frame_size == 0 && cs->codec_id == CodecIdentifier::Aac) frame_size = 1024;
    // PCM copied from a container that states no frame size has frames of
    // one sample all the same.
    if (frame_size == 0 && bits > 0) frame_size = 1;
    // MACE copied from AIFF-C states no frame size either: its packets are
    // stored one a sample entry, timed by their own times.
    if (frame_size == 0 && (cs->codec_id == CodecIdentifier::Mace3 || cs->codec_id == CodecIdentifier::Mace6))
        frame_size = MACE_SAMPLES_PER_PACKET;
    if (frame_size <= 0) {
        log_message(c, LogLevel::Error, "track %d: the audio frame size is not set\n", i);
        return -1;
    }
    if (frame_size == 1) {
        if (bits <= 0 || cs->channels <= 0) {
            log_message(c, LogLevel::Error,
                        "track %d: audio of one sample per frame needs a sample width and channels\n", i);
            return -1;
        }
        track->sample_size = bits / 8 * cs->channels;
    } else {
        track->variable_audio = 1;
    }
    return 0;
}

void write_matrix(ByteStream *s) {
    static const uint32_t matrix[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};
    for (uint32_t v : matrix) bytestream_write_u32be(s, v);
}

// Samples of one packet; -1 for a packet that cannot be stored alone.
int packet_samples(Container *c, const QtMuxTrack *track, const Packet *pkt) {
    if (track->codec->codec_id == CodecIdentifier::AmrNb) {
        // Bytes of each frame type of the AMR storage format, header byte included.
        static const uint8_t frame_bytes[16] = {13, 14, 16, 18, 20, 21, 27, 32, 6, 0, 0, 0, 0, 0, 0, 1};
        int position = 0, frames = 0;
        while (position < pkt->payload_size && frames < 100) {
            position += frame_bytes[(pkt->payload[position] >> 3) & 0x0f];
            frames++;
        }
        if (frames > 1) {
            log_message(c, LogLevel::Error, "stream %d: a packet holds %d AMR frames; one frame per packet is stored\n",
                        pkt->stream_number, frames);
            return -1;
        }
        return 1;
    }
    if (track->sample_size > 0) return pkt->payload_size / track->sample_size;
    return 1;
}

// The H.264 units of a start-code packet, length-prefixed in the track's
// reused buffer. Returns the converted size, 0 when nothing was converted.
int convert_packet(QtMuxTrack *track, const Packet *pkt, const uint8_t **data) {
    const int64_t size = avc_length_prefixed_size(pkt->payload, pkt->payload_size);
    if (size <= 0 || size > INT32_MAX - PACKET_PADDING_SIZE) return 0;
    if (size > track->convert_capacity) {
        auto *grown = static_cast<uint8_t *>(memory_realloc(track->convert_buffer, size_t(size)));
        if (!grown) return ResultCode::NoMemory;
        track->convert_buffer = grown;
        track->convert_capacity = int32_t(size);
    }
    *data = track->convert_buffer;
    return avc_write_length_prefixed(pkt->payload, pkt->payload_size, track->convert_buffer);
}

// AAC from ADTS input: the samples are the raw frames, and the first
// header gives the configuration when the stream has none. 1 when the
// packet is to be stored, 0 when it holds nothing, negative on failure.
int strip_adts_header(Container *c, QtMuxTrack *track, const Packet *pkt, const uint8_t **data, int *size) {
    // A packet is one whole frame: a raw frame that merely starts like a
    // header does not also have its length.
    AdtsHeader h;
    if (!adts_header_parse(*data, *size, &h) || h.frame_length != *size) return 1;
    if (h.blocks > 1) {
        log_message(c, LogLevel::Error, "stream %d: ADTS frames of %d raw data blocks cannot be stored\n",
                    pkt->stream_number, h.blocks);
        return ResultCode::NotSupported;
    }
    if (track->config_size == 0) {
        track->config = static_cast<uint8_t *>(memory_alloc(2));
        if (!track->config) return ResultCode::NoMemory;
        adts_audio_specific_config(h, track->config);
        track->config_size = 2;
    }
    if (h.frame_length <= h.header_size) return 0;
    *data += h.header_size;
    *size = h.frame_length - h.header_size;
    return 1;
}

// Parameter sets found in a packet join the configuration gathered so far;
// the record takes the last of each kind.
int append_config(QtMuxTrack *track, const uint8_t *sets, int size) {
    if (track->config_size > INT32_MAX - size) return -1;
    auto *grown = static_cast<uint8_t *>(memory_realloc(track->config, size_t(track->config_size) + size_t(size)));
    if (!grown) return -1;
    std::memcpy(grown + track->config_size, sets, size_t(size));
    track->config = grown;
    track->config_size += size;
    track->config_in_band = 1;
    return 0;
}

// Differences of timestamps taken from input files; wrapped, never undefined.
int64_t wrapping_difference(int64_t a, int64_t b) { return int64_t(uint64_t(a) - uint64_t(b)); }

// Duration of each entry: to the next entry's decoding time, the last to the
// end of the track.
int64_t entry_duration(const QtMuxTrack *t, int i) {
    if (i + 1 < t->entry_count) return wrapping_difference(t->entries[i + 1].dts, t->entries[i].dts);
    return wrapping_difference(t->duration, wrapping_difference(t->entries[i].dts, t->entries[0].dts));
}

// A table box of rows whose count is known only once they are written:
// row(i) writes entry i's row, or nothing, and says whether it wrote one.
template <class Row>
void write_counted_table(ByteStream *s, const char *type, const QtMuxTrack *t, Row row) {
    const int64_t box = qt_box_start(s, type);
    bytestream_write_u32be(s, 0);
    const int64_t count_at = bytestream_tell(s);
    bytestream_write_u32be(s, 0);
    uint32_t count = 0;
    for (int i = 0; i < t->entry_count; i++)
        if (row(i)) count++;
    const int64_t end = bytestream_tell(s);
    bytestream_seek(s, count_at, 0);
    bytestream_write_u32be(s, count);
    bytestream_seek(s, end, 0);
    qt_box_end(s, box);
}

// The row of a run-length table (stts, ctts) where a run of equal values
// starts at entry i: its length and the value.
template <class Value>
bool write_run(ByteStream *s, const QtMuxTrack *t, int i, Value value) {
    const int64_t v = value(i);
    if (i > 0 && value(i - 1) == v) return false;
    int n = 1;
    while (i + n < t->entry_count && value(i + n) == v) n++;
    bytestream_write_u32be(s, uint32_t(n));
    bytestream_write_u32be(s, uint32_t(v));
    return true;
}

void write_time_to_sample(ByteStream *s, const QtMuxTrack *t) {
    if (t->codec->media_type == MediaType::Audio && !t->variable_audio) {
        const int64_t box = qt_box_start(s, "stts");
        bytestream_write_u32be(s, 0);
        bytestream_write_u32be(s, 1);
        bytestream_write_u32be(s, uint32_t(t->sample_total));
        bytestream_write_u32be(s, 1);
        qt_box_end(s, box);
        return;
    }
    write_counted_table(s, "stts", t,
                        [&](int i) { return write_run(s, t, i, [t](int k) { return entry_duration(t, k); }); });
}

void write_key_samples(ByteStream *s, const QtMuxTrack *t) {
    write_counted_table(s, "stss", t, [&](int i) {
        if (!t->entries[i].key) return false;
        bytestream_write_u32be(s, uint32_t(i + 1));
        return true;
    });
}

void write_composition_offsets(ByteStream *s, const QtMuxTrack *t) {
    write_counted_table(s, "ctts", t, [&](int i) {
        return write_run(s, t, i, [t](int k) { return int64_t(t->entries[k].composition_offset); });
    });
}

void write_sample_to_chunk(ByteStream *s, const QtMuxTrack *t) {
    write_counted_table(s, "stsc", t, [&](int i) {
        if (i > 0 && t->entries[i].samples_in_chunk == t->entries[i - 1].samples_in_chunk) return false;
        bytestream_write_u32be(s, uint32_t(i + 1));
        bytestream_write_u32be(s, uint32_t(t->entries[i].samples_in_chunk));
        bytestream_write_u32be(s, 1);
        return true;
    });
}

void write_sample_sizes(ByteStream *s, const QtMuxTrack *t) {
    const int64_t box = qt_box_start(s, "stsz");
    bytestream_write_u32be(s, 0);
    const int32_t first = t->entries[0].size / t->entries[0].samples;
    bool constant = true;
    for (int i = 1; i < t->entry_count && constant; i++) constant = t->entries[i].size / t->entries[i].samples == first;
    if (constant) {
        bytestream_write_u32be(s, uint32_t(first));
        bytestream_write_u32be(s, uint32_t(t->sample_total));
    } else {
        bytestream_write_u32be(s, 0);
        bytestream_write_u32be(s, uint32_t(t->sample_total));
        for (int i = 0; i < t->entry_count; i++) {
            const uint32_t each = uint32_t(t->entries[i].size / t->entries[i].samples);
            for (int k = 0; k < t->entries[i].samples; k++) bytestream_write_u32be(s, each);
        }
    }
    qt_box_end(s, box);
}

void write_chunk_offsets(ByteStream *s, const QtMuxTrack *t) {
    const bool wide = bytestream_tell(s) >= (int64_t{1} << 32);
    const int64_t box = qt_box_start(s, wide ? "co64" : "stco");
    bytestream_write_u32be(s, 0);
    bytestream_write_u32be(s, uint32_t(t->entry_count));
    for (int i = 0; i < t->entry_count; i++) {
        if (wide)
            bytestream_write_u64be(s, uint64_t(t->entries[i].position));
        else
            bytestream_write_u32be(s, uint32_t(t->entries[i].position));
    }
    qt_box_end(s, box);
}

// flvmux stores the negative decoding times of a B-frame stream's first
// pictures as 0, so a track can start with several samples at the time of the
// one that follows: zero-length first samples whose missing time cuts the
// last pictures out of the edit. Those samples are moved back, one frame
// apart, keeping their presentation times, as each further one at that time
// arrives (three B-frames give four); decoding times that fall back later
// are left to the caller's checks.
void spread_leading_decoding_times(QtMuxTrack *t, int64_t dts, int64_t duration) {
    const int n = t->entry_count;
    if (n == 0) return;
    const bool repeated = t->leading_run > 0 ? t->leading_run == n && t->leading_dts == dts
                                             : t->entries[0].dts == dts && t->entries[n - 1].dts == dts;
    if (!repeated) return;
    const int64_t step = duration > 0 ? duration : 1;
    int64_t back;
    if (__builtin_mul_overflow(step, int64_t{n}, &back) || __builtin_sub_overflow(dts, back, &back)) return;
    for (int j = 0; j < n; j++) {
        QtMuxEntry *e = &t->entries[j];
        const int64_t pts = wrapping_difference(e->dts, -e->composition_offset);
        e->dts = dts - step * (n - j);
        e->composition_offset = wrapping_difference(pts, e->dts);
        if (e->composition_offset != 0) t->has_composition_offsets = 1;
    }
    t->leading_run = n + 1;
    t->leading_dts = dts;
}

// Samples of the one MPEG audio frame a packet holds at the track's rate; 0
// when the packet is not that.
int mpeg_audio_frame_samples(const QtMuxTrack *t, const Packet *pkt) {
    const int32_t id = t->codec->codec_id;
    if ((id != CodecIdentifier::Mp3 && id != CodecIdentifier::Mp2) || pkt->payload_size < 4) return 0;
    const uint8_t *b = pkt->payload;
    MpegAudioHeader h;
    if (mpeg_audio_header_decode(uint32_t(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3], &h) != 0) return 0;
    if (h.sample_rate != t->time_scale || h.frame_size * 2 <= pkt->payload_size) return 0;
    return h.samples_per_frame;
}

// MPEG audio frames are timed by their sample counts: a source that counts
// in milliseconds (FLV) would otherwise give frames of 1146 and 1147
// samples. A decoding time more than half a frame away from the end of the
// frames before it is a real gap and stands.
void time_mpeg_audio_frame(QtMuxTrack *t, const Packet *pkt, int64_t *dts, int64_t *duration) {
    const int samples = mpeg_audio_frame_samples(t, pkt);
    if (samples == 0) {
        t->frames_timed = 0;
        return;
    }
    if (t->frames_timed && t->entry_count > 0) {
        const int64_t off = wrapping_difference(*dts, t->frames_end);
        if (off <= samples / 2 && off >= -samples / 2 &&
            wrapping_difference(t->frames_end, t->entries[t->entry_count - 1].dts) > 0)
            *dts = t->frames_end;
    }
    *duration = samples;
    t->frames_end = wrapping_difference(*dts, -int64_t{samples});
    t->frames_timed = 1;
}

// Containers that store presentation times only (ASF) leave the decoding
// time of a reordered stream's first picture to a guess that can lie seconds
// before the rest (the preroll): a first sample that long stretches the
// track. Such a first sample starts one step before the second, the step
// between the second and third, as long as it still decodes before it is
// shown; its presentation time stays.
void settle_first_decoding_time(QtMuxTrack *t) {
    if (t->entry_count < 3) return;
    QtMuxEntry *e = t->entries;
    const int64_t first_step = wrapping_difference(e[1].dts, e[0].dts);
    const int64_t step = wrapping_difference(e[2].dts, e[1].dts);
    if (step <= 0 || first_step <= 2 * step) return;
    const int64_t dts = wrapping_difference(e[1].dts, step);
    const int64_t pts = wrapping_difference(e[0].dts, -e[0].composition_offset);
    if (dts > pts) return;
    t->duration = wrapping_difference(t->duration, wrapping_difference(dts, e[0].dts));
    e[0].dts = dts;
    e[0].composition_offset = wrapping_difference(pts, dts);
}

int64_t duration_ms(const QtMuxTrack *t) { return rescale_rounded(t->duration, 1000, t->time_scale, RoundingMode::Up); }

// The media time of the track's first picture shown.
int64_t first_shown_offset(const QtMuxTrack *t) {
    return t->entries[0].composition_offset < 0 ? 0 : t->entries[0].composition_offset;
}

// When the track's first sample is shown, in microseconds of the caller's
// clock; a track that starts after the others waits that long in an empty edit.
int64_t first_shown_us(const QtMuxTrack *t) {
    if (t->time_scale <= 0) return 0;
    const int64_t at = wrapping_difference(t->entries[0].dts, -first_shown_offset(t));
    return rescale(at, 1000000, t->time_scale);
}

void free_tracks(QtMuxState *q) {
    for (QtMuxTrack &t : q->tracks) {
        memory_free_and_clear(&t.entries);
        memory_free_and_clear(&t.config);
        memory_free_and_clear(&t.convert_buffer);
        t.config_size = 0;
        t.config_in_band = 0;
        t.convert_capacity = 0;
    }
}

}  // namespace

int64_t qt_box_start(ByteStream *s, const char *type) {
    const int64_t start = bytestream_tell(s);
    bytestream_write_u32be(s, 0);
    bytestream_write_chars(s, type);
    return start;
}

int64_t qt_box_end(ByteStream *s, int64_t start) {
    const int64_t end = bytestream_tell(s);
    bytestream_seek(s, start, 0);
    bytestream_write_u32be(s, uint32_t(end - start));
    bytestream_seek(s, end, 0);
    return end - start;
}

int qt_write_header(Container *c) {
    ByteStream *s = &c->byte_stream;
    QtMuxState *q = state_of(c);
    if (s->streamed) {
        log_message(c, LogLevel::Error, "QuickTime and MP4 files need a seekable output\n");
        return -1;
    }
    q->mode = mode_of(c->muxer);
    const char *brand = major_brand(q->mode);

    bytestream_write_u32be(s, 20);
    bytestream_write_chars(s, "ftyp");
    bytestream_write_chars(s, brand);
    bytestream_write_u32be(s, 0x200);
    bytestream_write_chars(s, q->mode == QtMuxMode::Mp4 ? "mp41" : brand);

    if (q->mode == QtMuxMode::Psp) {
        if (c->stream_count != 2) {
            log_message(c, LogLevel::Error, "PSP files hold exactly one video and one audio stream\n");
            return -1;
        }
        qt_write_psp_profile(s, c);
    }

    const int count = int(c->stream_count) < CONTAINER_MAX_STREAMS ? int(c->stream_count) : CONTAINER_MAX_STREAMS;
    for (int i = 0; i < count; i++) {
        ContainerStream *st = c->streams[i];
        QtMuxTrack *track = &q->tracks[i];
        CodecSession *cs = st->codec_session;
        track->codec = cs;
        track->language = qt_lang_iso_to_code(st->language, q->mode != QtMuxMode::QuickTime);
        track->mode = q->mode;
        int r = 0;
        if (cs->media_type == MediaType::Video)
            r = prepare_video(c, i, track);
        else if (cs->media_type == MediaType::Audio)
            r = prepare_audio(c, i, track);
        else
            log_message(c, LogLevel::Info, "stream %d: streams of this kind are not stored\n", i);
        if (r < 0) return r;
    }

    bytestream_write_u32be(s, 8);
    bytestream_write_chars(s, q->mode == QtMuxMode::QuickTime ? "wide" : "free");
    q->media_data_position = bytestream_tell(s);
    bytestream_write_u32be(s, 0);
    bytestream_write_chars(s, "mdat");

    q->time = c->creation_time + QT_EPOCH_OFFSET;
    q->track_count = int32_t(c->stream_count);
    bytestream_flush(s);
    return 0;
}

namespace {

// The sample description holds one colour table for the whole track: the
// first palette; a later change cannot be kept, and says so once.
void note_palette(Container *c, QtMuxTrack *track, const uint8_t *palette, int stream) {
    if (!track->palette_known) {
        std::memcpy(track->palette, palette, sizeof track->palette);
        track->palette_known = 1;
    } else if (!track->palette_change_noted && std::memcmp(track->palette, palette, sizeof track->palette) != 0) {
        log_message(c, LogLevel::Info,
                    "stream %d: the palette changes, but a QuickTime track keeps one; the first is used throughout\n",
                    stream);
        track->palette_change_noted = 1;
    }
}

}  // namespace

int qt_write_packet(Container *c, Packet *pkt) {
    ByteStream *s = &c->byte_stream;
    QtMuxState *q = state_of(c);
    if (s->streamed || pkt->payload_size <= 0 || !pkt->payload) return 0;
    if (pkt->stream_number < 0 || pkt->stream_number >= q->track_count || pkt->stream_number >= CONTAINER_MAX_STREAMS)
        return -1;
    QtMuxTrack *track = &q->tracks[pkt->stream_number];
    CodecSession *cs = track->codec;
    // Tracks of other kinds have no sample description.
    if (!cs || track->time_scale <= 0) return 0;

    if (pkt->dts == TIMESTAMP_NONE) {
        log_message(c, LogLevel::Error, "stream %d: a packet without a decoding time cannot be placed\n",
                    pkt->stream_number);
        return -1;
    }
    // Without a presentation time (reordered frames of a raw stream) the
    // frame is shown when it is decoded.
    const int64_t pts = pkt->pts == TIMESTAMP_NONE ? pkt->dts : pkt->pts;

    const int samples = packet_samples(c, track, pkt);
    if (samples < 0) return -1;
    if (samples == 0) {
        log_message(c, LogLevel::Info, "stream %d: a packet of %d bytes holds no whole sample and is dropped\n",
                    pkt->stream_number, pkt->payload_size);
        return 0;
    }

    if (track->config_size == 0 && cs->extra_data && cs->extra_data_size > 0) {
        track->config = static_cast<uint8_t *>(memory_alloc(size_t(cs->extra_data_size)));
        if (!track->config) return -1;
        std::memcpy(track->config, cs->extra_data, size_t(cs->extra_data_size));
        track->config_size = cs->extra_data_size;
    }

    const uint8_t *data = pkt->payload;
    int size = pkt->payload_size;
    // The MPEG audio reader names layer I and II streams MP3 too: the
    // first frame header tells the layer, before any sample entry is written.
    const uint8_t *p = data;
    if (track->entry_count == 0 && track->mode != QtMuxMode::QuickTime && cs->codec_id == CodecIdentifier::Mp3 &&
        size >= 4 && p[0] == 0xFF && (p[1] & 0xE0) == 0xE0 && ((p[1] >> 1 & 3) == 2 || (p[1] >> 1 & 3) == 3))
        track->tag = fourcc("mp4a");
    if (raw_palette_stream(cs)) {
        const uint8_t *palette = nullptr;
        const int indices = raw_palette_split(cs, data, size, &palette);
        if (indices > 0) size = indices;
        if (palette) note_palette(c, track, palette, pkt->stream_number);
    }
    if (cs->codec_id == CodecIdentifier::Aac) {
        const int r = strip_adts_header(c, track, pkt, &data, &size);
        if (r <= 0) return r;
    }
    if (cs->codec_id == CodecIdentifier::H264) {
        // Start-code streams without a configuration (an AVI's, a raw
        // stream's) carry their parameter sets in band: the configuration
        // record is built from the first packet that has them.
        const bool gathering =
            track->config_size == 0 ||
            (track->config_in_band && avc_parameter_set_kinds(track->config, track->config_size) != 3);
        if (gathering && h264_starts_with_start_code(data, size)) {
            uint8_t *sets = nullptr;
            const int n = avc_extract_parameter_sets(data, size, &sets);
            if (n < 0) return -1;
            if (n > 0 && append_config(track, sets, n) < 0) {
                memory_free(sets);
                return -1;
            }
            memory_free(sets);
        }
        const bool start_codes = track->config_size > 0 ? track->config[0] != 1
                                                        : h264_starts_with_start_code(data, size);
        if (start_codes) {
            const uint8_t *converted = nullptr;
            const int n = convert_packet(track, pkt, &converted);
            if (n < 0) return -1;
            // A packet without a start code stays as it is.
            if (n > 0) {
                data = converted;
                size = n;
            }
        }
    }

    if (track->entry_count % QT_MUX_ENTRY_STEP == 0) {
        if (track->entry_count > INT32_MAX - QT_MUX_ENTRY_STEP) return -1;
        const size_t n = size_t(track->entry_count) + QT_MUX_ENTRY_STEP;
        auto *grown = static_cast<QtMuxEntry *>(memory_realloc(track->entries, n * sizeof(QtMuxEntry)));
        if (!grown) return -1;
        track->entries = grown;
    }
    if (int64_t{track->sample_total} + samples > INT32_MAX) {
        log_message(c, LogLevel::Error, "stream %d: more samples than a track can count\n", pkt->stream_number);
        return -1;
    }

    if (cs->media_type == MediaType::Video) spread_leading_decoding_times(track, pkt->dts, pkt->duration);

    QtMuxEntry *e = &track->entries[track->entry_count];
    std::memset(e, 0, sizeof *e);
    e->position = bytestream_tell(s);
    e->size = size;
    e->samples_in_chunk = samples;
    e->samples = samples;
    int64_t dts = pkt->dts;
    // A picture without a duration (ASF gives none) lasts as long as the one before it.
    int64_t duration = pkt->duration;
    if (duration <= 0 && cs->media_type == MediaType::Video && track->entry_count > 0)
        duration = std::max<int64_t>(wrapping_difference(pkt->dts, track->entries[track->entry_count - 1].dts), 0);
    // MACE packets read from a QuickTime file come without durations: one
    // lasts as long as its bytes say, at the rate of the packet before it.
    if (duration <= 0 && (cs->codec_id == CodecIdentifier::Mace3 || cs->codec_id == CodecIdentifier::Mace6) &&
        track->entry_count > 0) {
        const QtMuxEntry &before = track->entries[track->entry_count - 1];
        const int64_t span = wrapping_difference(pkt->dts, before.dts);
        if (span > 0 && before.size > 0) duration = span * size / before.size;
    }
    if (cs->media_type == MediaType::Audio) time_mpeg_audio_frame(track, pkt, &dts, &duration);
    e->dts = dts;
    track->duration = wrapping_difference(wrapping_difference(dts, track->entries[0].dts), -duration);
    if (cs->media_type == MediaType::Video) {
        if (pts != pkt->dts) track->has_composition_offsets = 1;
        e->composition_offset = wrapping_difference(pts, pkt->dts);
        e->key = uint8_t(pkt->flags & PacketFlag::Key);
        if (e->key) track->key_count++;
    }
    track->sample_total += samples;
    track->entry_count++;
    q->media_data_size += size;
    bytestream_write_bytes(s, data, size);
    bytestream_flush(s);
    return 0;
}

int qt_write_trailer(Container *c) {
    ByteStream *s = &c->byte_stream;
    QtMuxState *q = state_of(c);
    const int64_t end = bytestream_tell(s);
    if (q->media_data_size + 8 <= int64_t{UINT32_MAX}) {
        bytestream_seek(s, q->media_data_position, 0);
        bytestream_write_u32be(s, uint32_t(q->media_data_size + 8));
    } else {
        // The free-space box before the media data becomes its 64-bit header.
        bytestream_seek(s, q->media_data_position - 8, 0);
        bytestream_write_u32be(s, 1);
        bytestream_write_chars(s, "mdat");
        bytestream_write_u64be(s, uint64_t(q->media_data_size + 16));
    }
    bytestream_seek(s, end, 0);
    for (QtMuxTrack &t : q->tracks)
        if (t.codec && t.codec->media_type == MediaType::Video) settle_first_decoding_time(&t);
    qt_write_movie(s, q, c);
    free_tracks(q);
    bytestream_flush(s);
    return 0;
}

int64_t qt_write_movie(ByteStream *s, QtMuxState *q, Container *c) {
    const int64_t box = qt_box_start(s, "moov");
    q->movie_time_scale = 1000;
    int64_t movie_duration = 0;
    int32_t largest_id = 0;
    const int count = q->track_count < CONTAINER_MAX_STREAMS ? q->track_count : CONTAINER_MAX_STREAMS;
    int64_t movie_start_us = INT64_MAX;
    for (int i = 0; i < count; i++) {
        const QtMuxTrack *t = &q->tracks[i];
        if (t->entry_count > 0) movie_start_us = std::min(movie_start_us, first_shown_us(t));
    }
    // Each track's wait before its first sample, in milliseconds.
    int64_t lead_ms[CONTAINER_MAX_STREAMS] = {};
    for (int i = 0; i < count; i++) {
        QtMuxTrack *t = &q->tracks[i];
        if (t->entry_count == 0) continue;
        t->track_id = i + 1;
        t->creation_time = uint32_t(q->time);
        const int64_t lead = (first_shown_us(t) - movie_start_us + 500) / 1000;
        lead_ms[i] = lead > 0 && lead <= int64_t{UINT32_MAX} ? lead : 0;
        const int64_t ms = duration_ms(t) + lead_ms[i];
        if (ms > movie_duration) movie_duration = ms;
        if (t->track_id > largest_id) largest_id = t->track_id;
    }
    const int32_t next_track_id = largest_id + 1 > 2 ? largest_id + 1 : 2;

    const bool wide_movie = movie_duration >= int64_t{0xffffffff};
    bytestream_write_u32be(s, wide_movie ? 120 : 108);
    bytestream_write_chars(s, "mvhd");
    bytestream_write_u8(s, wide_movie ? 1 : 0);
    bytestream_write_u24be(s, 0);
    if (wide_movie) {
        bytestream_write_u64be(s, uint64_t(q->time));
        bytestream_write_u64be(s, uint64_t(q->time));
        bytestream_write_u32be(s, uint32_t(q->movie_time_scale));
        bytestream_write_u64be(s, uint64_t(movie_duration));
    } else {
        bytestream_write_u32be(s, uint32_t(q->time));
        bytestream_write_u32be(s, uint32_t(q->time));
        bytestream_write_u32be(s, uint32_t(q->movie_time_scale));
        bytestream_write_u32be(s, uint32_t(movie_duration));
    }
    bytestream_write_u32be(s, 0x10000);
    bytestream_write_u16be(s, 0x100);
    bytestream_write_u16be(s, 0);
    bytestream_write_u32be(s, 0);
    bytestream_write_u32be(s, 0);
    write_matrix(s);
    for (int k = 0; k < 6; k++) bytestream_write_u32be(s, 0);
    bytestream_write_u32be(s, uint32_t(next_track_id));

    for (int i = 0; i < count; i++) {
        QtMuxTrack *t = &q->tracks[i];
        if (t->entry_count == 0) continue;
        const CodecSession *cs = t->codec;
        const int64_t trak = qt_box_start(s, "trak");

        // The track's own length, without its wait: readers (mediainfo)
        // count the pictures from it.
        const int64_t ms = duration_ms(t);
        const bool wide = ms > 0x7ffffffe;
        bytestream_write_u32be(s, wide ? 104 : 92);
        bytestream_write_chars(s, "tkhd");
        bytestream_write_u8(s, wide ? 1 : 0);
        bytestream_write_u24be(s, 15);
        if (wide) {
            bytestream_write_u64be(s, t->creation_time);
            bytestream_write_u64be(s, t->creation_time);
        } else {
            bytestream_write_u32be(s, t->creation_time);
            bytestream_write_u32be(s, t->creation_time);
        }
        bytestream_write_u32be(s, uint32_t(t->track_id));
        bytestream_write_u32be(s, 0);
        if (wide)
            bytestream_write_u64be(s, uint64_t(ms));
        else
            bytestream_write_u32be(s, uint32_t(ms));
        bytestream_write_u32be(s, 0);
        bytestream_write_u32be(s, 0);
        bytestream_write_u32be(s, 0);
        bytestream_write_u16be(s, cs->media_type == MediaType::Audio ? 0x100 : 0);
        bytestream_write_u16be(s, 0);
        write_matrix(s);
        if (cs->media_type == MediaType::Audio) {
            bytestream_write_u32be(s, 0);
            bytestream_write_u32be(s, 0);
        } else {
            int64_t width = int64_t{cs->width} << 16;
            if (cs->pixel_aspect.num > 0 && cs->pixel_aspect.den > 0)
                width = width * cs->pixel_aspect.num / cs->pixel_aspect.den;
            bytestream_write_u32be(s, width > int64_t{UINT32_MAX} ? UINT32_MAX : uint32_t(width));
            bytestream_write_u32be(s, uint32_t(cs->height) << 16);
        }

        if (q->mode == QtMuxMode::Psp || t->has_composition_offsets || lead_ms[i] > 0) {
            const uint32_t edits = lead_ms[i] > 0 ? 2 : 1;
            bytestream_write_u32be(s, 24 + 12 * edits);
            bytestream_write_chars(s, "edts");
            bytestream_write_u32be(s, 16 + 12 * edits);
            bytestream_write_chars(s, "elst");
            bytestream_write_u32be(s, 0);
            bytestream_write_u32be(s, edits);
            if (lead_ms[i] > 0) {
                bytestream_write_u32be(s, uint32_t(lead_ms[i]));
                bytestream_write_u32be(s, UINT32_MAX);  // empty: nothing shown
                bytestream_write_u32be(s, 0x10000);
            }
            bytestream_write_u32be(s, uint32_t(ms));
            bytestream_write_u32be(s, uint32_t(first_shown_offset(t)));
            bytestream_write_u32be(s, 0x10000);
        }

        qt_write_media(s, t);
        if (q->mode == QtMuxMode::Psp) qt_write_psp_track_profile(s);
        qt_box_end(s, trak);
    }

    if (q->mode == QtMuxMode::Psp)
        qt_write_psp_metadata(s, c);
    else
        qt_write_user_data(s, q, c);
    return qt_box_end(s, box);
}

int64_t qt_write_media(ByteStream *s, QtMuxTrack *t) {
    const CodecSession *cs = t->codec;
    const int64_t box = qt_box_start(s, "mdia");

    const bool wide = t->duration > 0x7ffffffe;
    if (wide && t->mode == QtMuxMode::QuickTime)
        log_message(nullptr, LogLevel::Error,
                    "track %d: a duration this long needs a media header QuickTime players "
                    "may not read\n",
                    t->track_id);
    bytestream_write_u32be(s, wide ? 44 : 32);
    bytestream_write_chars(s, "mdhd");
    bytestream_write_u8(s, wide ? 1 : 0);
    bytestream_write_u24be(s, 0);
    if (wide) {
        bytestream_write_u64be(s, t->creation_time);
        bytestream_write_u64be(s, t->creation_time);
        bytestream_write_u32be(s, uint32_t(t->time_scale));
        bytestream_write_u64be(s, uint64_t(t->duration));
    } else {
        bytestream_write_u32be(s, t->creation_time);
        bytestream_write_u32be(s, t->creation_time);
        bytestream_write_u32be(s, uint32_t(t->time_scale));
        bytestream_write_u32be(s, uint32_t(t->duration));
    }
    bytestream_write_u16be(s, unsigned(t->language));
    bytestream_write_u16be(s, 0);

    qt_write_handler(s, t);

    const int64_t minf = qt_box_start(s, "minf");
    if (cs->media_type == MediaType::Video) {
        bytestream_write_u32be(s, 20);
        bytestream_write_chars(s, "vmhd");
        bytestream_write_u32be(s, 1);
        bytestream_write_u64be(s, 0);
    } else {
        bytestream_write_u32be(s, 16);
        bytestream_write_chars(s, "smhd");
        bytestream_write_u32be(s, 0);
        bytestream_write_u16be(s, 0);
        bytestream_write_u16be(s, 0);
    }
    if (t->mode == QtMuxMode::QuickTime) qt_write_handler(s, nullptr);
    bytestream_write_u32be(s, 36);
    bytestream_write_chars(s, "dinf");
    bytestream_write_u32be(s, 28);
    bytestream_write_chars(s, "dref");
    bytestream_write_u32be(s, 0);
    bytestream_write_u32be(s, 1);
    bytestream_write_u32be(s, 12);
    bytestream_write_chars(s, "url ");
    bytestream_write_u32be(s, 1);

    const int64_t stbl = qt_box_start(s, "stbl");
    qt_write_sample_descriptions(s, t);
    write_time_to_sample(s, t);
    if (cs->media_type == MediaType::Video) {
        if (t->key_count < t->entry_count) write_key_samples(s, t);
        if (t->has_composition_offsets) write_composition_offsets(s, t);
    }
    write_sample_to_chunk(s, t);
    write_sample_sizes(s, t);
    write_chunk_offsets(s, t);
    qt_box_end(s, stbl);
    qt_box_end(s, minf);
    return qt_box_end(s, box);
}

// Descriptors: MP4 first, so that a file name ending in .mp4 alone picks it.
// clang-format off
Muxer mp4_muxer = {
    "mp4", "MP4 (ISO base media)", "application/mp4", "mp4", int32_t(sizeof(QtMuxState)),
    CodecIdentifier::Aac, CodecIdentifier::Mpeg4Part2, qt_write_header, qt_write_packet, qt_write_trailer,
    FormatFlag::GlobalHeader, nullptr, nullptr, nullptr, nullptr,
};
// clang-format on
// clang-format off
Muxer mov_muxer = {
    "mov", "QuickTime", nullptr, "mov", int32_t(sizeof(QtMuxState)),
    CodecIdentifier::Aac, CodecIdentifier::Mpeg4Part2, qt_write_header, qt_write_packet, qt_write_trailer,
    FormatFlag::GlobalHeader, nullptr, nullptr, nullptr, nullptr,
};
// clang-format on
// clang-format off
Muxer mobile3gpp_muxer = {
    "3gp", "3GPP", nullptr, "3gp", int32_t(sizeof(QtMuxState)),
    CodecIdentifier::AmrNb, CodecIdentifier::H263, qt_write_header, qt_write_packet, qt_write_trailer,
    FormatFlag::GlobalHeader, nullptr, nullptr, nullptr, nullptr,
};
// clang-format on
// clang-format off
Muxer mobile3gpp2_muxer = {
    "3g2", "3GPP2", nullptr, "3g2", int32_t(sizeof(QtMuxState)),
    CodecIdentifier::AmrNb, CodecIdentifier::H263, qt_write_header, qt_write_packet, qt_write_trailer,
    FormatFlag::GlobalHeader, nullptr, nullptr, nullptr, nullptr,
};
// clang-format on
// clang-format off
Muxer psp_muxer = {
    "psp", "PSP MP4", nullptr, "mp4,psp", int32_t(sizeof(QtMuxState)),
    CodecIdentifier::Aac, CodecIdentifier::Mpeg4Part2, qt_write_header, qt_write_packet, qt_write_trailer,
    FormatFlag::GlobalHeader, nullptr, nullptr, nullptr, nullptr,
};
// clang-format on
