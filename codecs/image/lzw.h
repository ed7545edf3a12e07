// LZW coding of GIF image data and TIFF strips. The reader knows both
// variants: GIF packs codes least-significant bit first into data sub-blocks
// (length byte, bytes; an empty block ends the data) and widens codes when the
// table fills a width; TIFF packs them most-significant bit first into one
// contiguous stream and widens one code early. The writer codes the TIFF
// variant.
#pragma once

#include <cstdint>

struct LzwReader;
struct LzwWriter;

enum LzwMode : int { LzwGif = 0, LzwTiff = 1 };

// Allocate and free a reader; open returns -1 when memory ran out, close
// clears *state (null allowed).
int lzw_reader_open(LzwReader **state);
void lzw_reader_close(LzwReader **state);
// Starts one coded stream of size bytes at data; code_size is the width of
// the literals (1..8; TIFF passes 8). Negative when the stream cannot start
// (bad code size or mode, no data).
int lzw_reader_start(LzwReader *state, int code_size, const uint8_t *data, int size, int mode);
// Writes up to count decoded bytes; fewer at the end code, the end of the
// data or a code that cannot occur. Keeps its place between calls.
int lzw_reader_fill(LzwReader *state, uint8_t *dst, int count);
// GIF: consumes the sub-blocks left in the current image data, through the
// empty block that ends them (or to the end of the data).
void lzw_reader_skip_rest(LzwReader *state);
// Reading position reached in the data (after skip_rest: just after the
// image data).
const uint8_t *lzw_reader_position(const LzwReader *state);

// The writer codes straight into the caller's buffer. max_bits must be 12.
int lzw_writer_state_size();
void lzw_writer_start(LzwWriter *state, uint8_t *out, int room, int max_bits);
// Bytes written into the output by this call, or -1 when the room ran out.
int lzw_writer_encode(LzwWriter *state, const uint8_t *src, int count);
// Ends the stream: its last code, the end code and the padding bits. Bytes
// written by this call, or -1 when the room ran out.
int lzw_writer_flush(LzwWriter *state);
