// Bitstream parsers: cut a stream of arbitrary packets into whole coded frames,
// take stream values from frame headers and carry each packet's timestamps to
// the frame that starts in it. Also the frame assembler that parsers and a few
// decoders share, and the in-band header handling of the front end.
#pragma once

#include <cstdint>

struct CodecSession;
struct ParserState;

// Zero bytes every parser input carries after its data (packet payload padding).
inline constexpr int PARSER_INPUT_PADDING = 8;

struct ParserFlag {
    enum : uint32_t {
        // The packets handed in are whole frames (set by the container layer).
        CompleteFrames = 0x1,
    };
};

// Constant descriptor apart from next, which the parser list owns.
struct Parser {
    int32_t codec_ids[5];  // CodecIdentifier; unused entries 0
    int32_t private_size;
    int (*init)(ParserState *state);  // non-zero fails the open; may be null
    // Bytes consumed (or negative). *frame / *frame_size receive one whole
    // frame, or a size of 0 when none is ready. An input size of 0 flushes.
    int (*parse)(ParserState *state, CodecSession *session, const uint8_t **frame, int *frame_size,
                 const uint8_t *input, int input_size);
    void (*close)(ParserState *state);  // may be null
    // Length of the in-band global header at the start of the bytes; may be null.
    int (*split)(CodecSession *session, const uint8_t *bytes, int size);
    Parser *next;
};

// One running parser on a stream; zeroed at open.
struct ParserState {
    void *private_state;
    const Parser *parser;
    int64_t frame_position;       // input offset of the frame last returned
    int64_t input_offset;         // input bytes consumed so far
    int64_t next_frame_position;  // input offset where the next frame starts
    int32_t picture_type;         // PictureType of the returned frame; 1 after open
    int32_t repeat_pictures;      // extra field repetitions of the returned frame
    // Frames from the returned frame's decoding to its presentation, as the
    // stream's picture order gives it (H.264); -1 when the parser cannot tell.
    int32_t presentation_delay;
    // The delay the first picture of the stream has (the reorder depth), so
    // that times counted in output slots can be turned into decoding times;
    // -1 when unknown.
    int32_t reorder_depth;
    int64_t pts;  // times of the returned frame
    int64_t dts;
    int64_t pending_pts;  // times for the frame being assembled
    int64_t pending_dts;
    int32_t take_packet_times;    // 1 after open
    int32_t packet_slot;          // 0-3, newest entry of the ring below
    int64_t packet_positions[4];  // start offsets and times of the last four inputs
    int64_t packet_pts[4];
    int64_t packet_dts[4];
    uint32_t flags;  // ParserFlag
    // Times of an input that arrived while a frame was being assembled: they
    // belong to the first frame that starts at or after unclaimed_position
    // (a PES packet's times name the first access unit that begins in it,
    // which may begin inputs later, as in transport packets).
    int64_t unclaimed_position;
    int64_t unclaimed_pts;
    int64_t unclaimed_dts;
    int64_t frame_start_in_packet;
    int64_t next_frame_start_in_packet;
};

// Gathers bytes until a whole frame is known. Sits at the start of the
// private state of the parsers (and decoders) that use it.
struct FrameAssembler {
    uint8_t *buffer;    // always PARSER_INPUT_PADDING bytes of room past fill
    int32_t fill;       // bytes held
    int32_t last_fill;  // bytes held before the current input
    uint32_t capacity;
    uint32_t recent_bytes;   // the last bytes seen; parsers keep their start-code state here
    int32_t frame_started;   // parsers' own state (a frame start has been seen)
    int32_t overread;        // bytes read past a frame end, replayed at the next call
    int32_t overread_index;  // where they start in the buffer
};

// Frame-end value of frame_assembler_combine when the input holds no frame end.
inline constexpr int FRAME_END_NOT_FOUND = -100;

// Inserts at the head of the parser list.
void parser_register(Parser *parser);
// The same, unless the parser is listed already (inserting it again would
// close the list into a loop); one listed earlier stays where it is.
void parser_register_once(Parser *parser);
// First registered parser in list order (latest registered first); walk on
// through Parser::next.
Parser *parser_list_head();

// State for the first listed parser serving the identifier; null when none
// serves it (identifier 0 matches nothing), memory is short or init fails.
[[nodiscard]] ParserState *parser_open(int32_t codec_id);

// Runs one input through the parser; returns the bytes consumed, always in
// 0..input_size. *frame / *frame_size receive a frame, or a size of 0.
// A call with input either consumes bytes or returns a frame: when the parser
// consumes nothing (or fails) without a frame, the input is dropped and its
// whole size reported consumed, so a caller looping "while bytes remain"
// always ends. An input size of 0 (input may be null) flushes.
int parser_parse(ParserState *state, CodecSession *session, const uint8_t **frame, int *frame_size,
                 const uint8_t *input, int input_size, int64_t pts, int64_t dts);
// Null allowed.
void parser_close(ParserState *state);

// Strips an in-band global header (when the session asks for global headers or
// headers in key packets) and puts the session's extra data in front of key
// packets (CodecFlag2::HeaderInKeyPackets). Returns 0 when *output points into
// the input, 1 when *output is a new allocation (input size + extra data + 8
// padding bytes) the caller releases with memory_free, and -1 when that
// allocation failed (then *output is null and *output_size 0). Only a result
// above 0 means the caller owns *output.
int parser_adjust_headers(ParserState *state, CodecSession *session, const uint8_t **output, int *output_size,
                          const uint8_t *input, int input_size, int key);

// Combines inputs into one frame. end: offset of the frame end inside the
// input, negative when the frame ended inside bytes already held (those are
// replayed at the next call), or FRAME_END_NOT_FOUND. Returns 0 when *buffer /
// *size now hold one whole frame (followed by PARSER_INPUT_PADDING readable
// bytes), -1 when the input was kept for later or memory failed (held bytes
// are then dropped). An empty input with FRAME_END_NOT_FOUND flushes the held
// bytes as a frame. The input must carry PARSER_INPUT_PADDING bytes after it.
int frame_assembler_combine(FrameAssembler *assembler, int end, const uint8_t **buffer, int *size);

// The parse routine of parsers that cut a stream where its pictures end. The
// parser's private state begins with its FrameAssembler. find_end gives the
// frame end frame_assembler_combine takes; read (null: none) reads a whole
// frame's headers and says whether the frame is handed out: a frame it
// refuses is dropped and the input searched on. Inputs of whole frames
// (ParserFlag::CompleteFrames) are handed out as they are, headers read.
using ParserFrameEndRoutine = int (*)(FrameAssembler *assembler, const uint8_t *buf, int size);
using ParserFrameHeaderRoutine = bool (*)(ParserState *state, CodecSession *session, const uint8_t *frame, int size);
int parser_split_at_frame_ends(ParserState *state, CodecSession *session, const uint8_t **frame, int *frame_size,
                               const uint8_t *input, int input_size, ParserFrameEndRoutine find_end,
                               ParserFrameHeaderRoutine read);

// Offset of the first 0x000001B3 or 0x000001B6 start code (0 when none).
int mpeg4_video_split_headers(CodecSession *session, const uint8_t *bytes, int size);

// Close routines shared by several parsers: release the assembler's buffer
// (and a further buffer pointer held right after the assembler).
void parser_close_assembler(ParserState *state);
void parser_close_two_buffers(ParserState *state);

extern Parser mpeg_audio_parser;
extern Parser ac3_parser;
extern Parser aac_parser;
extern Parser dts_parser;

// The MPEG audio parser's routines. mpeg_audio_check_header gives the frame
// size of a header that is valid and not free format (unlimited; -1
// otherwise), sets the session's samples_per_frame, channels, variant_number
// (the layer) and bit_rate from it, and the sample rate through the pointer.
int mpeg_audio_parser_init(ParserState *state);
int mpeg_audio_parser_split_frames(ParserState *state, CodecSession *session, const uint8_t **frame, int *frame_size,
                                   const uint8_t *input, int input_size);
int mpeg_audio_check_header(CodecSession *session, uint32_t header, int *sample_rate);
