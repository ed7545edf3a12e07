// QuickTime and MP4 reading: the state the box handlers fill and the
// handlers the two reader units share.
#pragma once

#include <cstdint>

#include "codec/codec_session.h"
#include "container/bytestream.h"
#include "container/container.h"

struct DvSplitter;

// What the walker hands a handler: payload position and size.
struct QtBox {
    uint32_t type;  // 0 for the root
    int64_t offset;
    int64_t size;
};

struct QtDemuxState;
using QtBoxHandler = int (*)(QtDemuxState *state, ByteStream *s, QtBox box);

struct QtBoxHandlerRow {
    uint32_t type;
    QtBoxHandler handler;
};

struct QtMediaData {
    int64_t offset;
    int64_t size;
};

struct QtTimeRun {
    int32_t count;
    int32_t duration;
};

struct QtChunkMapEntry {
    int32_t first_chunk;  // 1-based
    int32_t samples_per_chunk;
    int32_t description_index;
};

struct QtTrackState {
    int32_t stream_index;
    uint32_t next_chunk;
    uint32_t chunk_count;
    int64_t *chunk_offsets;
    uint32_t time_run_count;
    QtTimeRun *time_runs;
    uint32_t offset_run_count;
    QtTimeRun *offset_runs;  // duration = presentation minus decoding time
    int32_t edit_count;
    // From the edit list: the time shown before the media starts (leading
    // empty edits, movie time scale) and the media time the first real
    // edit starts at (track time scale; -1 when none names one).
    int64_t edit_delay;
    int64_t edit_media_start;
    uint32_t chunk_map_count;
    QtChunkMapEntry *chunk_map;
    uint32_t offset_run_index;
    int32_t offset_run_sample;
    uint32_t sample_size;   // 0: sizes in sample_sizes
    uint32_t sample_count;  // after the header: index rows
    uint32_t *sample_sizes;
    uint32_t key_sample_count;
    uint32_t *key_samples;  // 1-based, ascending
    int32_t time_scale;
    int32_t time_rate;  // common divisor of durations and composition offsets
    uint32_t current_sample;
    int32_t bytes_per_frame;
    int32_t samples_per_frame;
    int32_t dv_audio;
};

struct QtDemuxState {
    Container *container;
    int32_t movie_time_scale;
    int64_t movie_duration;
    int32_t found_movie;
    int32_t found_media_data;
    int64_t media_data_offset;
    int32_t track_count;
    QtTrackState *tracks[CONTAINER_MAX_STREAMS];
    const QtBoxHandlerRow *handlers;
    PaletteUpdate palette;
    QtMediaData *media_data_list;
    int32_t media_data_count;
    DvSplitter *dv_splitter;
    Container *dv_container;
    int32_t iso_family;
    // Nesting of the box walk; deeper boxes are passed over.
    int32_t depth;
    // Set while an inflated movie box is walked: another one inside is refused.
    int32_t in_compressed_movie;
    // A top-level box whose stated size runs past the end of the file: where
    // it starts (its header), its type and the size it states.
    int32_t cut_box_seen;
    uint32_t cut_box_type;
    int64_t cut_box_offset;
    int64_t cut_box_size;
};

// Nesting the walker follows; real files stay well below it.
inline constexpr int QT_MAX_BOX_DEPTH = 32;
// Edit list times beyond this (in either time scale) are taken for damage.
inline constexpr int64_t QT_MAX_EDIT_TIME = int64_t{1} << 40;
// Configuration boxes above this size are refused.
inline constexpr int64_t QT_MAX_CONFIG_SIZE = int64_t{1} << 30;
// Largest inflated movie box accepted.
inline constexpr uint32_t QT_MAX_INFLATED_MOVIE = 64u << 20;

// Why a file whose movie box follows its media data is refused on a pipe.
inline constexpr char QT_MOVIE_AFTER_MEDIA_ON_PIPE[] =
    "the movie box comes after the media data, which a pipe cannot go back to: from a pipe only files with "
    "the movie box first (faststart) can be read";

// Box types and their handlers, ended by type 0.
extern const QtBoxHandlerRow qt_box_handlers[];

int qt_probe(const ProbeBuffer *probe);
int qt_read_children(QtDemuxState *state, ByteStream *s, QtBox parent);

// Stream and track state a track handler works on; null before any track.
ContainerStream *qt_current_stream(QtDemuxState *state);
QtTrackState *qt_current_track(QtDemuxState *state);

// Sample descriptions and the boxes inside them (mov_sample_description.cpp).
int qt_read_stsd(QtDemuxState *state, ByteStream *s, QtBox box);
int qt_read_esds(QtDemuxState *state, ByteStream *s, QtBox box);
int qt_read_wave(QtDemuxState *state, ByteStream *s, QtBox box);
int qt_read_svq3_extension(QtDemuxState *state, ByteStream *s, QtBox box);
int qt_read_raw_config(QtDemuxState *state, ByteStream *s, QtBox box);
int qt_read_whole_box_config(QtDemuxState *state, ByteStream *s, QtBox box);
int qt_read_enda(QtDemuxState *state, ByteStream *s, QtBox box);
// The pixel aspect box of a video sample entry.
int qt_read_pasp(QtDemuxState *state, ByteStream *s, QtBox box);

// Default colour table of 2, 4 or 8 bits into out (red << 16 | green << 8 |
// blue); returns the entries stored, 0 for another depth.
int qt_default_palette(int depth, uint32_t out[256]);

int qt_read_header(Container *container, const ContainerParameters *parameters);
int qt_read_packet(Container *container, Packet *packet);
int qt_read_seek(Container *container, int stream_index, int64_t timestamp, int flags);
int qt_read_close(Container *container);
