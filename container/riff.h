// RIFF chunk framing, the BITMAPINFOHEADER and WAVEFORMATEX records, and the
// tables that map codec identifiers to four-character codes and wave format
// tags and back.
#pragma once

#include <cstdint>

#include "container/bytestream.h"

struct CodecSession;

// One row of a tag table; a table ends with a row whose codec_id is 0.
struct CodecTagEntry {
    int32_t codec_id;  // CodecIdentifier
    uint32_t tag;      // four-character code (first character in the low byte) or numeric tag
};

// Four-character code with its first character in the low byte.
constexpr uint32_t codec_tag_make(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}

// BITMAPINFOHEADER compression codes of video codecs (first row: H.264).
extern const CodecTagEntry riff_bitmap_codec_tags[];
// WAVEFORMATEX format tags of audio codecs (first row: MPEG audio layer 2).
// Format tag 1 (PCM) reads as Pcm16Le; riff_find_wave_codec_id picks the width.
extern const CodecTagEntry riff_wave_codec_tags[];

// Format tag of WAVE_FORMAT_EXTENSIBLE, whose real tag sits in its subformat.
inline constexpr uint32_t RIFF_WAVE_FORMAT_EXTENSIBLE = 0xFFFE;
// IEEE float samples: no decoder reads them, so a wave header naming them is refused.
inline constexpr uint32_t RIFF_WAVE_FORMAT_IEEE_FLOAT = 0x0003;

// Tag of the first row with the identifier; 0 when none.
uint32_t codec_tag_find_tag(const CodecTagEntry *table, int32_t codec_id);
// Identifier of the first row whose tag equals tag, each byte compared after
// conversion to upper case; 0 when none.
int32_t codec_tag_find_id(const CodecTagEntry *table, uint32_t tag);
// Over a null-terminated list of tables (or null): the first non-zero tag,
// counting only the first row of the identifier in each table; 0 when none.
uint32_t codec_tag_find_tag_in_lists(const CodecTagEntry *const *lists, int32_t codec_id);
// codec_tag_find_id over each table in turn, the first non-zero result.
int32_t codec_tag_find_id_in_lists(const CodecTagEntry *const *lists, uint32_t tag);

uint32_t riff_find_bitmap_tag(int32_t codec_id);
int32_t riff_find_bitmap_id(uint32_t tag);
uint32_t riff_find_wave_tag(int32_t codec_id);
int32_t riff_find_wave_id(uint32_t tag);
// Identifier of a wave format tag; PCM (Pcm16Le) becomes Pcm8Unsigned,
// Pcm24Le or Pcm32Le for 8, 24 and 32 bits per sample.
int32_t riff_find_wave_codec_id(uint32_t format_tag, int bits_per_sample);

// Writes the four characters of tag and a zero 32-bit length; returns the
// position after them (the start of the chunk's data).
int64_t riff_start_chunk(ByteStream *s, const char *tag);
// Patches the length of the chunk whose data began at start to the bytes
// written since, and returns to the current position, whose value (or a
// negative seek result) is returned. A streamed output keeps the provisional
// length and nothing is written.
int64_t riff_end_chunk(ByteStream *s, int64_t start);

// BITMAPINFOHEADER of the session (codec tag as compression; bits per pixel
// from bits_per_sample, 24 when 0), then its extra data, padded to even.
// The header of uncompressed 8-bit palette pictures: all 256 colours in use,
// the table (blue, green, red, 0 per entry) in place of extra data. Returns
// the table's position, so that it can be written again.
int64_t riff_write_palette_bitmap_header(ByteStream *s, const CodecSession *session, const uint32_t palette[256]);
// The 256 entries of a colour table (blue, green, red, 0 each).
void riff_write_colour_table(ByteStream *s, const uint32_t palette[256]);
void riff_write_bitmap_header(ByteStream *s, const CodecSession *session);
// Reads a BITMAPINFOHEADER chunk of chunk_size bytes into the session (video,
// width, height, bits per sample, codec tag and identifier); the bytes behind
// the 40-byte record, up to the chunk's end, become the extra data. The whole
// chunk is consumed. Returns 0, ResultCode::Invalid for a chunk shorter than
// the record or extra data past the input, ResultCode::NoMemory.
[[nodiscard]] int riff_read_bitmap_header(ByteStream *s, CodecSession *session, int64_t chunk_size);

// WAVEFORMATEX of the session; returns the bytes written (16, 18 + extra data
// padded to even, 20, 30 or 40), or -1 with nothing written when the codec tag
// is not in 1..65535.
int riff_write_wave_header(ByteStream *s, const CodecSession *session);
// Reads a WAVEFORMAT / WAVEFORMATEX / WAVE_FORMAT_EXTENSIBLE chunk of size
// bytes into the session (audio, codec tag as read, channels, sample rate,
// bit rate, block align, bits per sample, extra data, codec identifier) and
// consumes exactly the chunk. An extension longer than the chunk is cut to it.
// Returns 0, ResultCode::Invalid for a chunk shorter than 14 bytes (nothing
// read), ResultCode::NoMemory when the extra data cannot be allocated (the
// chunk is still consumed, the session has no extra data), or
// ResultCode::NotSupported for IEEE float samples (the chunk is consumed).
[[nodiscard]] int riff_read_wave_header(ByteStream *s, CodecSession *session, int64_t size);

// The rate / scale pair (reduced) and sample size AVI and ASF store for a stream.
void riff_compute_rate_scale(const CodecSession *session, int *rate, int *sample_size, int *scale);
