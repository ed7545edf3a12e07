// MP3 encoding through LAME: interleaved 16-bit samples in, one whole MPEG
// audio frame out per call. LAME's output is held here and cut at frame
// headers, so output lags input; calls without samples drain it.
#pragma once

#include <cstdint>

struct Codec;
struct CodecSession;

// LAME's own bound for one call of n samples per channel is 1.25 n + 7200
// bytes (a flush needs the 7200); the hold buffer takes that for a frame of
// 1152 samples on top of a few frames already held.
inline constexpr int LAME_WORST_CASE_BYTES = 1152 + 1152 / 4 + 7200;
inline constexpr int LAME_HOLD_SIZE = 16384;
static_assert(LAME_HOLD_SIZE >= LAME_WORST_CASE_BYTES + 4 * 1441);
// The session's fixed quality (quantiser x 118 units) over this is LAME's VBR quality.
inline constexpr int LAME_QUALITY_SCALE = 118;

struct Mp3WrapperState {
    void *flags;          // LAME's lame_global_flags record
    int32_t stereo;       // 1 for two channels
    int32_t flushed;      // LAME has been drained; only held frames remain
    int32_t held_count;   // bytes in held
    uint8_t held[LAME_HOLD_SIZE];
};

// Length of the MPEG audio frame whose header starts at p (4 bytes), or -1
// for a header with a reserved or free-format field.
int mp3_wrapper_frame_length(const uint8_t *p);

int mp3_wrapper_setup(CodecSession *session);
// Bytes of the frame written, 0 while no whole frame is held (and at the end
// of a drain), -1 when out_size cannot take the frame.
int mp3_wrapper_encode_samples(CodecSession *session, uint8_t *out, int out_size, const int16_t *samples);
int mp3_wrapper_release(CodecSession *session);

extern Codec mp3_lame_encoder;  // libmp3lame
