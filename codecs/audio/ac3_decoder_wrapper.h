// AC-3 decoder over liba52: finds syncframes in any packetisation, gathers
// each frame in its own buffer, asks the library for the session's channel
// layout (mono, stereo or the stream's own) and returns 6 x 256 interleaved
// 16-bit periods per frame; the stream's own layout in the WAV channel order
// (L R C LFE, then the surrounds).
#pragma once

#include <cstdint>

struct Codec;
struct CodecSession;

// The largest syncframe (640 kbit/s at 32 kHz).
inline constexpr int AC3_WRAPPER_MAX_FRAME_SIZE = 3840;
// Zeros kept behind the frame: the library reads as far as the frame's own
// syntax says, whatever the frame's length, and a damaged frame may ask for
// every mantissa at 16 bits and the longest skip fields in all six blocks.
inline constexpr int AC3_WRAPPER_READ_MARGIN = 32768;

struct Ac3DecoderWrapperState {
    uint8_t frame_buffer[AC3_WRAPPER_MAX_FRAME_SIZE + AC3_WRAPPER_READ_MARGIN];
    uint8_t *fill_pointer;  // next free byte of frame_buffer
    int32_t frame_size;     // of the frame being gathered; 0 while searching for a header
    int32_t stream_flags;   // a52_syncinfo's flags of the current frame
    int32_t stream_channels;  // of the current frame, LFE included
    int32_t dirty_end;      // bytes of frame_buffer that may be non-zero
    // Channels put out, fixed at the first header: the session's count then
    // (the caller's wish), or the stream's when that was 0; lowered when a
    // stream has fewer. The AC-3 parser of the container layer rewrites the
    // session's count from every header, so it cannot be read again.
    int32_t output_channels;
    void *decoder;          // a52_state_t
    float *samples;         // the library's planes: 256 samples of each channel after a block
    struct {
        void *(*init)(uint32_t acceleration);
        float *(*samples)(void *state);
        int (*syncinfo)(uint8_t *buffer, int *flags, int *sample_rate, int *bit_rate);
        int (*frame)(void *state, uint8_t *buffer, int *flags, float *level, float bias);
        int (*block)(void *state);
        void (*release)(void *state);
    } entry_points;
};

int ac3_decoder_wrapper_init(CodecSession *s);
int ac3_decoder_wrapper_close(CodecSession *s);
// One frame at most per call: bytes of in consumed (up to the end of the
// frame it completes), *out_size bytes of samples written (room on entry).
int ac3_decoder_wrapper_decode_packet(CodecSession *s, void *out, int *out_size, const uint8_t *in, int in_size);
// Drops a frame being gathered.
void ac3_decoder_wrapper_flush(CodecSession *s);

// One block of the library's biased float planes (level 1, bias 384) into
// interleaved 16-bit samples by their bit patterns; output channel k takes
// plane plane_of[k].
void ac3_decoder_wrapper_convert_block(const float *planes, int16_t *out, int channels, const int *plane_of);

extern Codec ac3_decoder;
