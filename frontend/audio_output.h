// Decoded audio of one input stream into packets of one converted audio
// output stream: sync against the input clock (silence, dropping or drift
// compensation), channel and rate conversion, whole encoder frames through
// the stream's sample FIFO, encoding and writing.
#pragma once

#include <cstdint>

struct Container;
struct InputStreamState;
struct OutputStreamState;

// Initial size of an output stream's sample FIFO; it grows when a block needs more.
inline constexpr int CONVERTER_SAMPLE_FIFO_SIZE = 262144;
// Smallest sizes of the shared buffers: resampler output and encoder frames,
// and encoded data. Both grow when a block needs more.
inline constexpr int CONVERTER_AUDIO_INPUT_BUFFER_SIZE = 262144;
inline constexpr int CONVERTER_AUDIO_OUTPUT_BUFFER_SIZE = 524288;
// Limit of a block with silence put in front of it.
inline constexpr int CONVERTER_PADDED_BLOCK_LIMIT = 131072;
// A sync gap of at most this many output samples is left alone.
inline constexpr int CONVERTER_AUDIO_SYNC_THRESHOLD = 50;

extern uint8_t *converter_audio_input_buffer;
extern uint32_t converter_audio_input_capacity;
extern uint8_t *converter_audio_output_buffer;
extern uint32_t converter_audio_output_capacity;
extern uint8_t *converter_silence_buffer;
extern uint32_t converter_silence_capacity;

// Encodes and writes size bytes of interleaved 16-bit samples of ist (the
// output stream's source) for the output stream ost of output.
void converter_output_audio(Container *output, OutputStreamState *ost, InputStreamState *ist, const int16_t *samples,
                            int size);

// At the end of the source: encodes what the resampler still holds, so a
// rate change keeps the input's length.
void converter_drain_resampler(Container *output, OutputStreamState *ost);

// Output room for a sample-by-sample encoder given size bytes of 16-bit
// samples: exactly what the PCM kinds write for them, size / 2 for others.
int converter_audio_encode_room(int32_t codec_id, int size);

// Releases the shared buffers.
void converter_audio_buffers_free();
