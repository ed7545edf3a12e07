// Per-file and per-stream state of one conversion, and the driver's own globals.
// The records are made after the command line has been read and live until the
// process ends; the settings the option handlers fill are in frontend/settings.h.
#pragma once

#include <cstdint>
#include <cstdio>

#include "codec/codec_session.h"
#include "util/byte_fifo.h"
#include "util/common.h"

struct Container;
struct ContainerStream;
struct ImageScaler;
struct AudioResampler;

// Picture.quality per quantiser step: quality / scale is the quantiser shown
// in reports and statistics, a fixed quality q is stored as q * scale.
inline constexpr int CONVERTER_QUALITY_SCALE = 118;

// Most stream maps and metadata maps the command line can give.
inline constexpr int CONVERTER_MAX_MAPS = 20;

struct InputFileState {
    int32_t at_end;        // 1 once a read failed: the loop no longer chooses the file
    int32_t first_stream;  // index of the file's first stream in the input stream table
    int32_t stream_count;  // streams at set-up; packets of later streams are dropped
};

// Video packets whose presentation times wait for their pictures.
inline constexpr int CONVERTER_MAX_PENDING_PTS = 32;

struct InputStreamState {
    int32_t file_index;
    int32_t stream_index;        // inside its file
    ContainerStream *stream;     // its CodecSession is the decoder's
    int32_t unused;              // 1 until an output stream takes it as its source
    int32_t decoding_needed;     // some output stream converts from it
    int64_t emulation_start_us;  // wall clock at set-up, for real-time pacing
    int32_t emulation_frames;    // units delivered under real-time pacing
    int64_t next_pts_us;         // expected time of the next unit; TIMESTAMP_NONE when unknown
    int64_t pts_us;              // time of the unit being processed
    int32_t at_start;            // set at start and after a discontinuity: audio sync may insert or drop
    int32_t depth_reported;      // the reduction of deeper samples to 16 bits was logged
    int64_t picture_duration_us;  // how long the picture being processed is shown; 0 when unknown
    // Presentation times of video packets given to the decoder whose
    // pictures have not come out yet; a picture takes the earliest.
    int64_t pending_pts_us[CONVERTER_MAX_PENDING_PTS];
    int32_t pending_pts_count;
    // 1: pictures take presentation times; -1: a packet came without one, so
    // decoding times time them all.
    int32_t timed_by_pts;
    int64_t last_picture_pts_us;  // time of the last picture timed by a presentation time
};

struct OutputStreamState {
    int32_t file_index;
    int32_t stream_index;           // Packet.stream_number of what is written
    int32_t source_index;           // index in the input stream table
    ContainerStream *stream;        // its CodecSession is the encoder's
    int32_t encoding_needed;        // 1 converted, 0 copied
    int32_t frame_count;            // units written (pictures for video)
    int64_t packets_written;        // packets the output took; none at the end fails the run
    InputStreamState *sync_source;  // clock that drives duplication, dropping and audio sync
    int64_t sync_position;          // units given to the encoder: pictures (encoder time base) or samples
    // Video: how far the first picture came after the output's start, when
    // within a picture (a decoder's delay); later pictures are taken that much earlier.
    double sync_shift;
    // Audio without sync: the gap before the first samples was closed.
    int32_t start_gap_closed;

    int32_t resizing;      // size after crop and pad, or layout, differs: the scaler is used
    Picture work_picture;  // scaled and/or padded output; plane 0 is the allocation
    ImageScaler *scaler;
    int32_t scaled_rows;  // decoder height less the crops: rows handed to the scaler
    // The decoder's size and layout the conversion was set up for (0: not
    // known); pictures of another are left out, once with a message.
    int32_t source_width, source_height, source_layout;
    int32_t source_change_notice_given;
    // A copied palette stream: the palette last sent along with a packet.
    int32_t copied_palette_sent;
    uint32_t copied_palette[256];

    int32_t cropping;
    int32_t crop_top;
    int32_t crop_left;

    int32_t padding;
    int32_t pad_top;
    int32_t pad_bottom;
    int32_t pad_left;
    int32_t pad_right;

    int32_t resampling;
    AudioResampler *resampler;
    ByteFifo sample_fifo;  // decoded samples waiting for a whole encoder frame

    FILE *pass_log;  // first-pass statistics being written, or null
};

// Entry k applies to the k-th output stream counted over all output files.
struct StreamMapEntry {
    int32_t file_index;
    int32_t stream_index;
    int32_t sync_file_index;
    int32_t sync_stream_index;
};

struct MetadataMapEntry {
    int32_t output_file;
    int32_t input_file;
};

// Option holders: one codec session per MediaType (video, audio, data,
// subtitle), one container and one scaler. They collect the options the
// command line gives so that every later input, output and stream replays them.
extern CodecSession *converter_option_holders[4];
extern Container *converter_container_holder;
extern ImageScaler *converter_scaler_holder;

// The encoders' output buffer, shared by all of them; its size is
// converter_video_buffer_size (frontend/settings.h), raised for the largest
// video output before it is allocated.
extern uint8_t *converter_video_buffer;
// Wall clock (microseconds) when the read loop started.
extern int64_t converter_loop_start_us;
// Sum of the opened encoders' extra-data sizes, for the final report.
extern int64_t converter_extra_data_bytes;

// The conversion's tables, valid from set-up to the end of the run (null and 0
// otherwise). Kept here so the reports and tests can look at them.
extern InputFileState *converter_input_file_states;
extern InputStreamState **converter_input_stream_states;
extern int converter_input_stream_state_count;
extern OutputStreamState **converter_output_stream_states;
extern int converter_output_stream_state_count;
