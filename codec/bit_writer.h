// Bit writer into a byte buffer, most-significant bit first.
//
// Bits collect right-aligned in a 32-bit pending word; each full word is
// stored big-endian at write_pointer. Bits written =
// (write_pointer - start) * 8 + 32 - free_bits.
//
// The writer never stores past limit: a store that does not fit writes the
// bytes that still fit, sets overflowed and drops the rest, and every later
// store is dropped too. Encoders test bitwriter_bytes_left before coding a
// unit and bitwriter_overflowed at the end.
#pragma once

#include <cstdint>
#include <cstring>

struct BitWriter {
    uint32_t pending;        // bits not yet stored, right-aligned (the oldest bit highest)
    int32_t free_bits;       // free positions in pending; 32 when it is empty
    uint8_t *start;          // first byte of the output
    uint8_t *write_pointer;  // next byte to store
    uint8_t *limit;          // end of the output area
    int32_t overflowed;      // a store did not fit: bits were dropped
};

// Writer over size bytes at buffer. A negative size or a null buffer gives
// the null area (start, write_pointer and limit null), on which every store
// overflows.
inline void bitwriter_init(BitWriter *w, uint8_t *buffer, int64_t size) {
    w->pending = 0;
    w->free_bits = 32;
    w->overflowed = 0;
    if (size < 0 || !buffer) {
        w->start = w->write_pointer = w->limit = nullptr;
        return;
    }
    w->start = w->write_pointer = buffer;
    w->limit = buffer + size;
}

// The store of a full pending word when fewer than 4 bytes are left: the
// bytes that fit are kept, so the output is a true prefix of the stream.
// Inline, like the rest, so a writer kept in a local stays in registers.
inline void bitwriter_store_word_slow(BitWriter *w, uint32_t word) {
    for (int shift = 24; shift >= 0 && w->write_pointer < w->limit; shift -= 8)
        *w->write_pointer++ = (uint8_t)(word >> shift);
    w->overflowed = 1;
}

inline void bitwriter_store_word(BitWriter *w, uint32_t word) {
    if (w->limit - w->write_pointer >= 4) {
        word = __builtin_bswap32(word);
        std::memcpy(w->write_pointer, &word, 4);
        w->write_pointer += 4;
    } else {
        bitwriter_store_word_slow(w, word);
    }
}

// Writes the low n bits of value (0 <= n <= 32), most significant first.
inline void bitwriter_put_bits(BitWriter *w, int n, uint32_t value) {
    value &= (uint32_t)((uint64_t{1} << n) - 1);
    if (n < w->free_bits) {
        w->pending = (w->pending << n) | value;
        w->free_bits -= n;
    } else {
        // free_bits is 1..32 and n - free_bits 0..31 here.
        uint32_t word = (uint32_t)(((uint64_t)w->pending << w->free_bits) | (value >> (n - w->free_bits)));
        bitwriter_store_word(w, word);
        w->free_bits += 32 - n;
        w->pending = value;
    }
}

inline void bitwriter_put_bit(BitWriter *w, int bit) { bitwriter_put_bits(w, 1, bit & 1); }

// n bits (1..32) of a two's-complement value.
inline void bitwriter_put_signed(BitWriter *w, int n, int32_t value) { bitwriter_put_bits(w, n, (uint32_t)value); }

// Exp-Golomb ue(v) for 0..0xFFFFFFFE, and se(v).
void bitwriter_put_ue(BitWriter *w, uint32_t value);
void bitwriter_put_se(BitWriter *w, int32_t value);

inline int64_t bitwriter_bit_count(const BitWriter *w) {
    return (int64_t)(w->write_pointer - w->start) * 8 + 32 - w->free_bits;
}

// Bytes the written bits occupy (a partly filled last byte counts).
inline int64_t bitwriter_byte_count(const BitWriter *w) { return (bitwriter_bit_count(w) + 7) >> 3; }

// Whole bytes still free after the written bits.
inline int64_t bitwriter_bytes_left(const BitWriter *w) {
    return (int64_t)(w->limit - w->write_pointer) - ((32 - w->free_bits + 7) >> 3);
}

inline bool bitwriter_overflowed(const BitWriter *w) { return w->overflowed != 0; }

// Pads with zero bits to the next byte boundary (nothing when aligned).
inline void bitwriter_align(BitWriter *w) { bitwriter_put_bits(w, w->free_bits & 7, 0); }

// Stores the pending bits as whole bytes, the last one padded with zero
// bits; afterwards free_bits is 32, pending 0, and write_pointer - start is
// the byte count. Nothing is stored when nothing is pending.
void bitwriter_flush(BitWriter *w);

// Appends the first bit_count bits of src (most significant bit of src[0]
// first). Reads only the bytes holding those bits. src may lie inside the
// writer's own area at or after the write position (merging slice output
// towards the start of one buffer). Long byte-aligned runs are copied as
// one block.
void bitwriter_append_bits(BitWriter *w, const uint8_t *src, int bit_count);

// Writes the bytes of text, and its terminating zero when with_terminator is 1.
void bitwriter_write_text(BitWriter *w, const char *text, int with_terminator);
