// The MPEG-1/2 video decoder: the frame routine and picture output
// (mpeg12_decoder.cpp), the stream headers (mpeg12_headers.cpp), the slice
// layer with its parallel jobs (mpeg12_slice.cpp) and the macroblock and
// block layers (mpeg12_macroblock.cpp, mpeg12_block.cpp). The code tables
// shared with MDEC are in mpeg12_tables.h.
#pragma once

#include <cstdint>

#include "codec/bit_reader.h"
#include "codec/parser.h"
#include "codecs/blockvideo/mpeg_video_state.h"
#include "util/common.h"

struct CodecSession;

// Display information of the sequence display and picture display extensions.
struct PanScan {
    int32_t identifier;
    int32_t width, height;        // 16 x display size
    int16_t positions[3][2];      // frame centre offsets (horizontal, vertical), 1/16 sample
};

// What the bands of a picture are opened by, fixed when its first slice
// arrives: the band count and the rows (a field's) they share.
struct MpegVideoBandPlan {
    int32_t bands;
    int32_t rows;
};

// Private state of the decoder (zeroed at open). base comes first: the slice
// and macroblock layers see only the MpegVideoState.
struct MpegVideoDecoderState {
    MpegVideoState base;
    int32_t context_allocated;  // the core is allocated for the current picture size
    PanScan pan_scan;
    int32_t slice_count;  // slice jobs opened for the current picture
    int32_t saved_aspect_ratio_code;
    int32_t saved_width, saved_height;
    Ratio frame_rate_extension;  // MPEG-2 frame-rate multiplier (n + 1, d + 1)
    // Slices are not decoded: no picture header was accepted since the last
    // finished picture, or the current one holds values it cannot be decoded with.
    int32_t slices_refused;
    int32_t active_format;        // active_format of "DTG1" user data, -1 when none was seen
    int32_t picture_started;      // a picture was begun and is not finished yet
    int32_t saved_chroma_format;  // chroma format at the last set-up
    int32_t repeat_count;         // extra fields the current picture is shown for (repeat_first_field)
    MpegVideoState *job_states[MPEG_VIDEO_MAX_SLICE_THREADS];  // slice jobs 1..; job 0 is base
    // The picture's state as the jobs start from it, copied once so that each
    // worker refreshes its own job state instead of the parsing thread
    // copying every one; owns no buffers. Null: jobs are refreshed when opened.
    MpegVideoState *job_template;
    // Job states 1 .. jobs_ready_count - 1 were found ready for scratch
    // pitches up to jobs_ready_pitch (0: not checked yet).
    int32_t jobs_ready_count, jobs_ready_pitch;
    struct SliceBand {
        MpegVideoState *job;
        const MpegVideoState *refresh_from;  // null: already up to date
        MpegVideoDecoderState *decoder;
        int32_t index;  // band number in a walked batch; -1: the walk itself
    } bands[MPEG_VIDEO_MAX_SLICE_THREADS + 1];
    void *band_arguments[MPEG_VIDEO_MAX_SLICE_THREADS + 1];
    // Bands of the walked batch taken by a thread (atomically), cleared
    // before the batch: its jobs after the walk each claim one.
    int32_t band_claimed[MPEG_VIDEO_MAX_SLICE_THREADS];
    // The walked bands of the current reference frame extend its borders
    // by their rows as they finish (MPEG-2 frame pictures, whose slices keep
    // to their rows), from row extended_from_row down; the picture's end
    // does it again only if that missed rows or the picture had damage.
    int32_t bands_extend;
    int32_t extended_from_row;
    // The picture whose tables (and the rows' error status) the walked
    // bands reset row by row before they write them (MPEG-2 frame
    // pictures), rows_reset marking the rows done; the rest are reset
    // before anything else writes or reads them. Null when no picture's
    // tables wait.
    CodecPicture *tables_pending;
    uint8_t rows_reset[MPEG_VIDEO_MAX_SIDE / 16];
    // A picture's slice start codes walked by the first job of the batch that
    // decodes its bands, each band starting once the walk opened it and
    // learning its end after its first slice. Written before the batch;
    // first_rows, starts, opened, done and stop during it (opened and done
    // atomically, the others before them).
    struct SliceWalk {
        const uint8_t *input;  // the data of the call, for messages
        const uint8_t *from;   // just after the start code of the slice that opened band 0
        const uint8_t *end;
        const uint8_t *stop;  // where the walk ended: a start code other than a slice's, or end
        MpegVideoBandPlan plan;
        MpegVideoState *jobs[MPEG_VIDEO_MAX_SLICE_THREADS];
        // Band j's first row and the data after its first slice start code,
        // written before opened passes j.
        int32_t first_rows[MPEG_VIDEO_MAX_SLICE_THREADS];
        const uint8_t *starts[MPEG_VIDEO_MAX_SLICE_THREADS];
        int32_t opened;  // bands open
        int32_t done;
    } walk;
    // Pool pictures predicted, directly or not, from the grey stand-in of a
    // missing reference (a stream entered at a P-picture): decoded, not shown.
    uint8_t grey_based[MPEG_VIDEO_MAX_PICTURES];
    int32_t chroma_notice_given;  // said once that 4:4:4 pictures are left out
};

// Standard tables of the headers (mpeg12_headers.cpp).
extern const Ratio mpeg12_frame_rates[16];            // by frame_rate_code; {0, 1} where none
extern const float mpeg1_pel_aspect_ratios[16];       // height / width by aspect code; 0 where none
extern const Ratio mpeg2_display_aspect_ratios[16];   // by aspect code; {0, 1} where none

// ---------------------------------------------------------------------------
// Frame routine (mpeg12_decoder.cpp)

int mpeg_video_decoder_init(CodecSession *session);
int mpeg_video_decoder_close(CodecSession *session);
// Codec.decode: input bytes consumed, or -1. *out_size becomes non-zero when
// a picture was copied to *out (display order; an empty call drains the
// held-back reference once).
int mpeg_video_decoder_decode_packet(CodecSession *session, void *out, int *out_size, const uint8_t *in, int in_size);
// Codec.flush: references, the open picture and held bytes are forgotten.
void mpeg_video_decoder_flush(CodecSession *session);

// Offset in buf of the start code that ends the MPEG-1/2 picture being
// assembled (negative when it began in bytes seen before; its slices must have
// started), 0 for an empty buffer once a picture has started, or
// FRAME_END_NOT_FOUND. The assembler's recent_bytes and frame_started carry
// the search across calls.
int find_mpeg1_frame_end(FrameAssembler *assembler, const uint8_t *buf, int size);

// ---------------------------------------------------------------------------
// Stream headers (mpeg12_headers.cpp). Each reads from a reader set on the
// first bit after its start code; a value it refuses ends the header there.

void mpeg_video_decode_sequence_header(MpegVideoDecoderState *d, BitReader *br);
void mpeg_video_decode_extension(MpegVideoDecoderState *d, BitReader *br);
void mpeg_video_decode_group_of_pictures(MpegVideoDecoderState *d, BitReader *br);
void mpeg_video_decode_user_data(MpegVideoDecoderState *d, const uint8_t *data, int size);
// 0, or -1 when the picture is to be ignored.
int mpeg_video_decode_picture_header(MpegVideoDecoderState *d, BitReader *br);
// The four matrices to their defaults at the kit's permutated positions.
void mpeg_video_load_default_matrices(MpegVideoState *s);
// Sample aspect of an aspect_ratio_information code ({0, 1} when unknown):
// MPEG-1 codes give the sample shape, MPEG-2 codes the display shape of the
// display size (the picture size when that is 0).
Ratio mpeg12_pixel_aspect(int aspect_code, bool mpeg2, int width, int height, int display_width, int display_height);

// ---------------------------------------------------------------------------
// Macroblock and block layers (mpeg12_macroblock.cpp, mpeg12_block.cpp)

// DC scale tables of s->intra_dc_precision.
void mpeg_video_init_dc_scale(MpegVideoState *s);
// DC predictors to 1 << (intra_dc_precision + 7), vector predictors to 0; returns 0.
int mpeg_video_reset_predictors(MpegVideoState *s);
// One vector component against its prediction, wrapped into the range of
// range_code.
int mpeg_video_decode_motion(MpegVideoState *s, int range_code, int prediction);
// The macroblock at (macroblock_x, macroblock_y) from s->bit_reader: 0 or -1.
int mpeg_video_decode_macroblock(MpegVideoState *s);

// ---------------------------------------------------------------------------
// Slice layer (mpeg12_slice.cpp)

// Pictures taller than this give the slice's row in two parts: its low 7
// bits in the start code, the rest in the 3-bit slice_vertical_position_extension
// that opens the slice.
inline constexpr int MPEG12_TALL_PICTURE_LINES = 2800;
// The macroblock row of the slice of start code `code` whose data begins at
// p (end: the data's end).
int mpeg_video_slice_row(const MpegVideoState *s, uint32_t code, const uint8_t *p, const uint8_t *end);

// The x of a forward vector a band after the first does not know yet: a
// macroblock predicted backward only keeps the forward vectors of the one
// before, maybe in the band before. A band starts with vectors[0][k] =
// (UNSET, UNSET + k); a slice that stores such vectors into the picture's
// table widens the job's unset_vectors_first .. unset_vectors_last.
inline constexpr int16_t MPEG12_UNSET_VECTOR = INT16_MIN;

// Decodes the slice of macroblock row `row` whose data starts at *p (just
// after its start code), size bytes available. 0 with *p moved to one byte
// before the end of the slice's data, or -1 with *p unchanged.
int mpeg_video_decode_slice(MpegVideoState *s, int row, const uint8_t **p, int size);
// Parallel decoding, called for each slice start code of a picture when
// session->worker_count is above 1 (count starts at 0 per picture): opens
// the next job when the slice's row begins the next band (bands split the
// picture's, or a field's, rows into mpeg_video_slice_band_count bands that
// shrink towards the end; some may stay empty), its reader over
// [data, end) from just after the start code. 1 when a job was opened, 0
// when the slice belongs to the open job's band (or is outside the picture:
// such slices are ignored), negative when a job state is missing or could
// not be refreshed. Job j > 0 is slice_contexts[j], which the caller
// provides (mpeg_video_alloc_slice_context); job 0 is s itself. Run them
// with run_jobs(session, mpeg_video_slice_job, {s, slice_contexts[1], ...},
// null, count).
// With defer, a job state already sized for s is not refreshed here: the
// caller refreshes it (mpeg_video_refresh_slice_job) before it runs.
int mpeg_video_open_slice_job(MpegVideoState *s, int *count, int row, const uint8_t *data, const uint8_t *end,
                              bool defer = false);
MpegVideoBandPlan mpeg_video_band_plan(const MpegVideoState *s);
// Whether the slice of `row` opens band j (j bands being open).
bool mpeg_video_band_opens(const MpegVideoBandPlan &plan, int j, int row);
// Whether job can be refreshed from s without allocating.
bool mpeg_video_slice_job_ready(const MpegVideoState *job, const MpegVideoState *s);
// Copies the picture's state s into a ready job, keeping the job's band
// (rows, reader) and its own buffers.
void mpeg_video_refresh_slice_job(MpegVideoState *job, const MpegVideoState *s);
// Bands of rows a picture is shared into for the session's workers (1 without
// them): a few per worker, taken in turn by whichever thread is free, so that
// a worker the system leaves waiting holds back only a small band.
inline constexpr int MPEG_VIDEO_BANDS_PER_WORKER = 3;
int mpeg_video_slice_band_count(const CodecSession *session);
// CodecSession.run_jobs routine; job is one of base.slice_contexts, its
// bit_reader over the input from just after its first slice start code.
// Decodes the slices of rows first_row .. end_row - 1: 0, or -1 when it
// stopped at a start code outside its band.
int mpeg_video_slice_job(CodecSession *session, void *job);
// The same for a job whose band's end is not known yet when it starts:
// band_end(context) gives end_row once the job needs it (after its first
// slice); null: end_row is set.
int mpeg_video_run_band(MpegVideoState *job, int (*band_end)(void *), void *context);
