// The byte-run coding of image rows shared by TIFF PackBits, SGI, Targa and
// QuickDraw: runs of one repeated unit and runs of literal units, each behind
// one count byte. A unit is one sample or one pixel of 1 to 8 bytes.
#pragma once

#include <cstdint>

enum class RleScheme {
    PackBits,  // b < 128: b + 1 literal units; b > 128: 257 - b repeats; 128 nothing
    Sgi,       // n = b & 127; 0 ends the row; top bit: n literal units, else n repeats;
               // with 2-byte units the count is the low byte of a 16-bit word
    Targa,     // n = (b & 127) + 1; top bit: n repeats, else n literal units
};

// Codes count units of bytes_per_pixel bytes from src into dst, at most
// dst_size bytes. A repeat run of n units gets the count byte
// (n ^ xor_rep) + add_rep and the unit once, a literal run (n ^ xor_raw) +
// add_raw and its units. Runs are at most 127 units (valid for all three
// schemes) and repeat runs at least 2. Returns the bytes written, or -1 when
// they do not fit (dst holds a partial row then). No end-of-row byte is
// written.
//   PackBits: (2, 255, -1, 0)   SGI: (0, 0, 128, 0)   Targa: (127, 0, -1, 0)
int rle_encode_row(uint8_t *dst, int dst_size, const uint8_t *src, int bytes_per_pixel, int count, int add_rep,
                   int xor_rep, int add_raw, int xor_raw);
// The same with the count bytes of a scheme.
int rle_encode_row(RleScheme scheme, uint8_t *dst, int dst_size, const uint8_t *src, int bytes_per_pixel,
                   int count);

// Reads runs from a bounded buffer. A run may carry over from one call to the
// next (Targa packets run on across rows); start a fresh reader or call
// rle_reader_drop_run where a format codes rows separately.
struct RleReader {
    const uint8_t *data = nullptr;
    int size = 0;
    int position = 0;  // of the next count byte or literal unit
    RleScheme scheme = RleScheme::PackBits;
    int unit = 1;            // bytes per unit, 1 to 8
    int pending = 0;         // units of the current run still to hand out
    bool repeating = false;  // the current run repeats `value`
    bool ended = false;      // an SGI end-of-row byte was read
    bool truncated = false;  // the data ended inside a run or before a needed count byte
    uint8_t value[8] = {};
};

// bytes_per_unit outside 1..8 is taken as 1.
void rle_reader_init(RleReader *r, RleScheme scheme, int bytes_per_unit, const uint8_t *data, int size);
// Writes up to count units into dst, dst_step bytes apart (dst_step >= unit
// bytes; a larger step interleaves, e.g. one SGI channel into RGB pixels).
// Returns the units written: fewer than count when the data ends (truncated
// set) or an SGI row ends (ended set). Never reads outside the buffer.
int rle_read(RleReader *r, uint8_t *dst, int count, int dst_step);
// Forgets the rest of a run that passed the end of a row.
inline void rle_reader_drop_run(RleReader *r) { r->pending = 0; }
// SGI: true when the row's units are used up exactly and the next count is
// the end-of-row count (which it consumes).
bool rle_reader_end_row(RleReader *r);
