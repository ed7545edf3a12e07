// QuickTime and MP4 writing (MP4, QuickTime, 3GPP, 3GPP2 and the PSP profile):
// packets go straight into one media-data box, each leaving an entry in its
// track's sample list; the trailer fixes the media-data size and appends the
// movie box built from the lists.
#pragma once

#include <cstdint>

#include "container/bytestream.h"
#include "container/container.h"

struct CodecSession;

struct QtMuxMode {
    enum : int32_t { Mp4 = 0, QuickTime = 1, Mobile3gpp = 2, Psp = 3, Mobile3gpp2 = 4 };
};

// One packet; every packet is its own chunk.
struct QtMuxEntry {
    int32_t size;
    int64_t position;
    int32_t samples_in_chunk;
    uint8_t key;                 // video only
    int32_t samples;             // same value as samples_in_chunk
    int64_t composition_offset;  // pts - dts, video only
    int64_t dts;
};

inline constexpr int QT_MUX_ENTRY_STEP = 16384;
// Samples a channel in one MACE packet, 3:1 and 6:1 alike.
inline constexpr int MACE_SAMPLES_PER_PACKET = 6;

struct QtMuxTrack {
    int32_t mode;  // QtMuxMode
    int32_t entry_count;
    int32_t time_scale;  // video: time-base denominator; audio: sample rate
    uint32_t creation_time;
    int64_t duration;  // in time_scale units
    int32_t sample_total;
    int32_t sample_size;  // bytes per audio sample frame when the frame size is 1, else 0
    int32_t key_count;
    int32_t has_composition_offsets;
    int32_t language;
    int32_t track_id;
    uint32_t tag;  // sample entry four-character code
    CodecSession *codec;
    int32_t config_size;
    uint8_t *config;  // copy of the session's extra data
    QtMuxEntry *entries;
    int32_t variable_audio;
    // The configuration was gathered from parameter sets inside packets.
    int32_t config_in_band;
    // Grown buffer the start-code packets of an H.264 track are converted in.
    uint8_t *convert_buffer;
    int32_t convert_capacity;
    // Video samples that started the track at one decoding time and were
    // spread back from it (all the track holds while the run lasts).
    int32_t leading_run;
    int64_t leading_dts;
    // MPEG audio: where the frames written so far end, in samples.
    int32_t frames_timed;
    int64_t frames_end;
    // Palette pictures: the colour table of the sample description, from
    // the first packet that carries one.
    int32_t palette_known;
    int32_t palette_change_noted;
    uint32_t palette[256];
};

struct QtMuxState {
    int32_t mode;  // QtMuxMode
    int64_t time;  // seconds since 1904-01-01
    int32_t track_count;
    int64_t media_data_position;
    int64_t media_data_size;
    int32_t movie_time_scale;
    QtMuxTrack tracks[CONTAINER_MAX_STREAMS];
    // Chunk offsets go in 64 bits even when they would fit in 32 (tests of
    // the co64 layout on small files).
    int32_t force_64bit_offsets;
};

int qt_write_header(Container *container);
int qt_write_packet(Container *container, Packet *packet);
int qt_write_trailer(Container *container);

// The movie box and one track's media box; each returns the bytes written.
int64_t qt_write_movie(ByteStream *s, QtMuxState *state, Container *container);
int64_t qt_write_media(ByteStream *s, QtMuxTrack *track);

// Boxes that depend on the codec or carry metadata (mov_writer_boxes.cpp).
int64_t qt_write_sample_descriptions(ByteStream *s, QtMuxTrack *track);
int64_t qt_write_esds(ByteStream *s, QtMuxTrack *track);
int64_t qt_write_amr_config(ByteStream *s, QtMuxTrack *track);
// Null track: the data handler.
int64_t qt_write_handler(ByteStream *s, QtMuxTrack *track);
// 0 when the text is null or empty. item_form: the metadata item form, else
// the QuickTime user-data text form.
int64_t qt_write_text_item(ByteStream *s, const char *type, const char *text, int item_form);
int64_t qt_write_user_data(ByteStream *s, QtMuxState *state, Container *container);
// PSP profile boxes.
void qt_write_psp_profile(ByteStream *s, Container *container);
int64_t qt_write_psp_track_profile(ByteStream *s);
int64_t qt_write_psp_metadata(ByteStream *s, Container *container);

// Size placeholder and type; qt_box_end patches the size of the box started
// at start and returns it.
int64_t qt_box_start(ByteStream *s, const char *type);
int64_t qt_box_end(ByteStream *s, int64_t start);

extern Muxer mp4_muxer;
extern Muxer mov_muxer;
extern Muxer mobile3gpp_muxer;
extern Muxer mobile3gpp2_muxer;
extern Muxer psp_muxer;
