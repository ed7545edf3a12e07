// Small routines of the codec layer: its version, flushing, picture-type
// letters, Xiph lacing, size and rate texts, temporary files, the one-line
// stream description and PCM/ADPCM sample sizes.
#pragma once

#include <cstdint>

#include "util/common.h"

struct CodecSession;

// 0x332804 each (bytes 51, 40, 4 from the top).
uint32_t codec_layer_version();
uint32_t codec_layer_build();

// Calls the open codec's flush routine when it has one; nothing else.
void codec_session_flush(CodecSession *session);

// 'I', 'P', 'B' for types 1 to 3, 'S', 'i', 'p' for 4 to 6, '?' otherwise.
char picture_type_letter(int type);

// Writes size in Xiph lacing: size / 255 bytes of 255, then size % 255. out
// must hold size / 255 + 1 bytes. Returns the bytes written.
int lacing_write_size(uint8_t *out, unsigned size);

// "640x480" (any one character between the numbers) or an abbreviation such
// as "vga" or "hd720". Both terms must be positive and fit an int: then 0
// with the size stored, else -1 and nothing stored.
int image_size_parse(int *width, int *height, const char *text);

// "30000/1001", "25:1", "29.97" or an abbreviation such as "ntsc" or "film".
// The rate is always stored (a term that does not fit an int reads as 0);
// 0 when both terms are non-zero, else -1.
int frame_rate_parse(Ratio *rate, const char *text);

// Creates a new temporary file named after prefix (no '/') for reading and
// writing, never reusing an existing name, readable only by its owner.
// Returns its descriptor with *name_out set (freed with memory_free, the file
// removed by the caller), or -1 after logging an error.
[[nodiscard]] int temp_file_open(const char *prefix, char **name_out);

// One line describing the session's stream ("Video: rawvideo, yuv420p,
// 320x240, 1000 kb/s"), cut to size. encoding picks the encoder's name. Texts
// the session got from a file are shown with control characters escaped.
void codec_session_describe(char *buffer, int size, const CodecSession *session, int encoding);

// Bits per coded sample of the PCM and fixed-size ADPCM identifiers, else 0.
int codec_id_get_sample_bits(int32_t codec_id);
