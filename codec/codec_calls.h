// Opening and closing codec sessions and the decode and encode calls, with
// the checks every codec relies on around each call.
#pragma once

#include <cstdint>

struct Codec;
struct CodecSession;
struct Picture;
struct Subtitle;

// Smallest output buffer a video encode call accepts.
inline constexpr int CODEC_MIN_VIDEO_OUTPUT_SIZE = 16384;
// Smallest room, in bytes of 16-bit samples, an audio decode call accepts.
inline constexpr int CODEC_MIN_AUDIO_OUTPUT_SIZE = 192000;

// 0, or negative with the session left closed and private_state null. -1 when
// another open or close is running, the session is already open, private
// state cannot be allocated or the coded size fails the dimension test;
// Codec::init's own negative result otherwise.
[[nodiscard]] int codec_session_open(CodecSession *session, const Codec *codec);
// 0, or -1 while another open or close is running. Releases the picture pool
// and private state; dimensions, frame_count and codec_id are kept.
int codec_session_close(CodecSession *session);

// *got_picture is 0 or non-zero; the picture is valid only when non-zero.
int codec_session_decode_video(CodecSession *session, Picture *picture, int *got_picture, const uint8_t *in,
                               int in_size);
// *size: in, the room in bytes (at least CODEC_MIN_AUDIO_OUTPUT_SIZE and one
// frame); out, bytes produced.
int codec_session_decode_audio(CodecSession *session, int16_t *samples, int *size, const uint8_t *in, int in_size);
// Older form: a room of CODEC_MIN_AUDIO_OUTPUT_SIZE bytes is assumed.
int codec_session_decode_audio_fixed(CodecSession *session, int16_t *samples, int *size, const uint8_t *in,
                                     int in_size);
int codec_session_decode_subtitle(CodecSession *session, Subtitle *subtitle, int *got_subtitle, const uint8_t *in,
                                  int in_size);

// A null picture (samples) drains a codec with CodecCapability::DelayedOutput
// and gives 0 at once otherwise. Bytes written or negative. The video call
// clears pass_statistics_out first: after it, the text is this call's (also
// when it gave no bytes, as the call ending a drain may).
int codec_session_encode_video(CodecSession *session, uint8_t *out, int out_size, const Picture *picture);
int codec_session_encode_audio(CodecSession *session, uint8_t *out, int out_size, const int16_t *samples);
int codec_session_encode_subtitle(CodecSession *session, uint8_t *out, int out_size, const Subtitle *subtitle);

// Opens and closes currently running: 0 outside them, 1 inside a codec's
// init or close.
int codec_session_entry_count();
