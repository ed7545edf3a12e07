// One packet of one input stream through decoding, picture and sample
// preparation, and every output stream fed by that stream: stream copy,
// the video path (sync, crop, pad, scale, encode, statistics), the audio
// path (frontend/audio_output.h) and subtitles. Called without a packet it
// drains the decoder and then the encoders.
#pragma once

#include <cstdint>

struct Container;
struct InputStreamState;
struct OutputStreamState;
struct Packet;

// Decoded 16-bit samples of the packet being processed, shared by all audio
// streams; grown, never shrunk.
extern int16_t *converter_decoded_audio;
extern uint32_t converter_decoded_audio_capacity;  // bytes
// Encoded subtitles, CONVERTER_SUBTITLE_BUFFER_SIZE bytes once allocated.
extern uint8_t *converter_subtitle_buffer;
inline constexpr int CONVERTER_SUBTITLE_BUFFER_SIZE = 65536;

// Read by the reports.
extern int64_t converter_video_bytes;
extern int64_t converter_audio_bytes;
extern int32_t converter_dropped_frames;
extern int32_t converter_duplicated_frames;

// Interleaved writes that failed, and the first failure's result. The driver
// reads them to end the run with a failure status.
extern int32_t converter_write_failures;
extern int32_t converter_first_write_error;

// Video sync (converter_video_sync_method != 0): a picture shown from t to
// t + its duration (in encoder time-base units) fills the output slots up to
// round(t + duration), counted from the pictures already given; a picture
// whose slots are all taken by earlier ones is dropped. A gap before a picture
// (the previous one ended early) is filled by the picture itself.
// A first picture that comes at most this many slots after the output's
// start (a decoder that holds pictures back) starts the output, and the
// pictures after it keep that distance.
inline constexpr double CONVERTER_VIDEO_START_TOLERANCE = 1.1;

// Decodes the packet (null: drain) of ist, the ist_index-th input stream, and
// feeds the output streams of table whose source_index is ist_index.
// 0, or -1 when decoding fails (the rest of the packet is dropped for the
// converted outputs; copied outputs still get it; the caller reports it) or
// the stream's media type is not video, audio or subtitle. Without a packet
// the encoders are drained either way.
int converter_process_packet(InputStreamState *ist, int ist_index, OutputStreamState **table, int table_count,
                             Packet *packet);

// The end of every output path: the output stream's packet-filter chain, then
// the interleaved write. The packet is released afterwards. A failed write is
// logged and counted in converter_write_failures; returns its result.
int converter_write_output_packet(Container *output, OutputStreamState *ost, Packet *packet);

// Sets the packet's stream number, and its pts and key flag from the encoder
// session's coded picture (pts rescaled from the encoder time base to the
// output stream's time unit), after packet_init.
void converter_init_output_packet(OutputStreamState *ost, Packet *packet);

// Releases the shared buffers of this file and the key-flag pictures copied
// streams' sessions point at (those pointers are cleared, so call it while
// the output containers still exist). The statistics file,
// converter_video_stats_file in frontend/settings.h, is the driver's to close.
void converter_packet_buffers_free();
