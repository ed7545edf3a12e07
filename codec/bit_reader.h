// Bit reader over a byte buffer, most-significant bit first (bitreader_read)
// or least-significant bit first (the _lsb routines).
//
// Memory: the reader never touches a byte outside [data, data_end); no
// padding is needed after the buffer. Reading past the end yields zero bits
// and moves bit_position past bit_count, which bitreader_bits_left (< 0) and
// bitreader_overread report; such reads are safe, only their values are
// meaningless. Packet payloads carry 8 zero bytes after their end anyway.
//
// Speed: the reader keeps a 64-bit window of the stream, loaded with one
// unaligned 64-bit load, and keyed by the bit position it starts at. A read
// that fits the window is a subtraction, a compare and two shifts; a read
// that does not reloads the window at the current position. Because the
// window is keyed by position, a reader may be copied, and bit_position may
// be stepped back to any earlier value or set to any value within
// 0..bit_count, without telling the reader.
//
// Set a reader up with bitreader_init or bitreader_init_bits. A reader whose
// fields are all zero is the empty reader: every read gives zero bits.
//
// Per-call limits: bitreader_read / bitreader_peek take 1..32 bits (the
// contracts of the codecs need at most 25); bitreader_read_checked takes
// any int and refuses what the buffer cannot satisfy.
#pragma once

#include <cstdint>
#include <cstring>

#include "codec/vlc.h"
#include "util/common.h"

struct BitReader {
    const uint8_t *data;      // first byte of the bit string
    const uint8_t *data_end;  // data + size in bytes
    int32_t bit_position;     // bits consumed so far
    int32_t bit_count;        // valid bits
    // The window: 64 stream bits starting at bit cache_start (most
    // significant first) or at bit cache_start_lsb (bit 0 first). At most
    // one of the two keys is valid; the other holds BITREADER_NO_WINDOW.
    uint64_t cache;
    int32_t cache_start;
    int32_t cache_start_lsb;
};

inline constexpr int32_t BITREADER_NO_WINDOW = INT32_MIN;
// Largest bit count of a reader, and the position past which reads past the
// end stop advancing (so the position can never overflow).
inline constexpr int32_t BITREADER_MAX_BITS = INT32_MAX - 1024;
// bitreader_read_ue's result for a code of 32 or more leading zeros.
inline constexpr uint32_t BITREADER_UE_INVALID = 0xFFFFFFFFu;
// bitreader_read_se's result for such a code.
inline constexpr int32_t BITREADER_SE_INVALID = INT32_MIN;

// ---------------------------------------------------------------------------
// Set-up and position

// Reader over bit_count bits (data_end = data + (bit_count + 7) / 8), for
// payloads that end inside a byte. Failures as bitreader_init.
inline int bitreader_init_bits(BitReader *br, const uint8_t *data, int64_t bit_count) {
    if (bit_count < 0 || bit_count > BITREADER_MAX_BITS || (!data && bit_count > 0)) {
        *br = BitReader{};
        return ResultCode::Invalid;
    }
    br->data = data;
    br->data_end = data ? data + (bit_count + 7) / 8 : nullptr;
    br->bit_position = 0;
    br->bit_count = (int32_t)bit_count;
    br->cache = 0;
    br->cache_start = BITREADER_NO_WINDOW;
    br->cache_start_lsb = BITREADER_NO_WINDOW;
    return ResultCode::Ok;
}

// Reader over byte_count bytes. A negative count, a null buffer with a
// non-zero count, or more than BITREADER_MAX_BITS bits give the empty reader
// and ResultCode::Invalid; otherwise 0.
inline int bitreader_init(BitReader *br, const uint8_t *data, int64_t byte_count) {
    if (byte_count < 0 || byte_count > BITREADER_MAX_BITS / 8) {
        *br = BitReader{};
        return ResultCode::Invalid;
    }
    return bitreader_init_bits(br, data, byte_count * 8);
}

// Slow paths of the window reload, near or past the end of the buffer: the
// 8 bytes at the position's byte, those outside the buffer taken as 0; the
// position is held within 0..BITREADER_MAX_BITS. Inline so that a reader
// kept in a local stays in registers (no call takes its address).
inline void bitreader_refill_gather(BitReader *br, uint8_t bytes[8]) {
    if (br->bit_position < 0) br->bit_position = 0;
    if (br->bit_position > BITREADER_MAX_BITS) br->bit_position = BITREADER_MAX_BITS;
    int64_t byte = br->bit_position >> 3;
    int64_t size = br->data_end - br->data;
    for (int i = 0; i < 8; ++i) bytes[i] = byte + i < size ? br->data[byte + i] : 0;
}

inline int bitreader_position(const BitReader *br) { return br->bit_position; }

// Bits left before the end; negative after an over-read.
inline int bitreader_bits_left(const BitReader *br) { return br->bit_count - br->bit_position; }

// True once a read went past the last valid bit.
inline bool bitreader_overread(const BitReader *br) { return br->bit_position > br->bit_count; }

// Moves to bit position pos, held within 0..BITREADER_MAX_BITS.
inline void bitreader_seek(BitReader *br, int64_t pos) {
    if (pos < 0) pos = 0;
    if (pos > BITREADER_MAX_BITS) pos = BITREADER_MAX_BITS;
    br->bit_position = (int32_t)pos;
}

// Skips n bits (negative n steps back); the position is held as by seek.
inline void bitreader_skip(BitReader *br, int64_t n) { bitreader_seek(br, (int64_t)br->bit_position + n); }

// Skips n bits when 0 <= n <= bits left: 0; otherwise ResultCode::Invalid
// and the position is unchanged. For lengths read from the stream.
inline int bitreader_skip_checked(BitReader *br, int64_t n) {
    if (n < 0 || n > bitreader_bits_left(br)) return ResultCode::Invalid;
    br->bit_position += (int32_t)n;
    return ResultCode::Ok;
}

// Moves up to the next byte boundary (nothing when aligned).
inline void bitreader_align(BitReader *br) { bitreader_skip(br, (-br->bit_position) & 7); }

// Byte holding the next bit (data + bit_position / 8).
inline const uint8_t *bitreader_byte_pointer(const BitReader *br) { return br->data + (br->bit_position >> 3); }

// ---------------------------------------------------------------------------
// Most-significant bit first

inline uint64_t bitreader_load_be64(const uint8_t *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

inline void bitreader_refill_msb_slow(BitReader *br) {
    uint8_t bytes[8];
    bitreader_refill_gather(br, bytes);
    br->cache = bitreader_load_be64(bytes);
    br->cache_start = br->bit_position & ~7;
    br->cache_start_lsb = BITREADER_NO_WINDOW;
}

inline void bitreader_refill_msb(BitReader *br) {
    // A negative position gives a huge byte index and so takes the slow path.
    uint64_t byte = (uint32_t)br->bit_position >> 3;
    if (byte + 8 <= (uint64_t)(br->data_end - br->data)) {
        br->cache = bitreader_load_be64(br->data + byte);
        br->cache_start = br->bit_position & ~7;
        br->cache_start_lsb = BITREADER_NO_WINDOW;
    } else {
        bitreader_refill_msb_slow(br);
    }
}

// The window from the current position without consuming it: its top n
// bits (1..57) are the next n stream bits.
inline uint64_t bitreader_window(BitReader *br, int n) {
    uint32_t off = (uint32_t)br->bit_position - (uint32_t)br->cache_start;
    if (__builtin_expect(off > (uint32_t)(64 - n), 0)) {
        bitreader_refill_msb(br);
        off = (uint32_t)br->bit_position - (uint32_t)br->cache_start;
    }
    return br->cache << off;
}

// The next n bits (1..32) without consuming them.
inline uint32_t bitreader_peek(BitReader *br, int n) { return (uint32_t)(bitreader_window(br, n) >> (64 - n)); }

// Consumes n bits already looked at (0 <= n <= 64): no bound is applied.
inline void bitreader_consume(BitReader *br, int n) { br->bit_position += n; }

// The next n bits (1..32), consumed.
inline uint32_t bitreader_read(BitReader *br, int n) {
    uint32_t v = bitreader_peek(br, n);
    br->bit_position += n;
    return v;
}

inline uint32_t bitreader_read1(BitReader *br) { return bitreader_read(br, 1); }

// n bits (1..32) as a two's-complement number.
inline int32_t bitreader_read_signed(BitReader *br, int n) {
    uint32_t v = bitreader_read(br, n) << (32 - n);
    return (int32_t)v >> (32 - n);
}

// n bits for any n (an untrusted length): when 0 <= n <= 32 and n <= bits
// left, *value gets them (0 for n = 0) and the result is 0; otherwise
// *value = 0, nothing is consumed and the result is ResultCode::Invalid.
inline int bitreader_read_checked(BitReader *br, int n, uint32_t *value) {
    *value = 0;
    if (n < 0 || n > 32 || n > bitreader_bits_left(br)) return ResultCode::Invalid;
    if (n > 0) *value = bitreader_read(br, n);
    return ResultCode::Ok;
}

// Unary code: counts leading bits equal to bit (0 or 1), at most max of
// them; the first other bit ends the code and is consumed, unless max was
// reached first. Stops counting at the end of the buffer.
inline int bitreader_read_unary(BitReader *br, int bit, int max) {
    int count = 0;
    while (count < max) {
        uint32_t w = bitreader_peek(br, 32);
        if (bit) w = ~w;
        int run = w ? __builtin_clz(w) : 32;
        if (run >= max - count) {
            bitreader_consume(br, max - count);
            return max;
        }
        if (run < 32) {
            bitreader_consume(br, run + 1);
            return count + run;
        }
        bitreader_consume(br, 32);
        count += 32;
        if (bitreader_overread(br)) break;
    }
    return count;
}

// Exp-Golomb ue(v): 0..0xFFFFFFFE. A code of 32 or more leading zeros
// consumes 32 bits and gives BITREADER_UE_INVALID.
inline uint32_t bitreader_read_ue(BitReader *br) {
    uint64_t w = bitreader_window(br, 32);
    if (w >= (uint64_t{1} << 48)) {
        // At most 15 leading zeros: the whole code is in the window.
        int zeros = __builtin_clzll(w);
        int len = 2 * zeros + 1;
        bitreader_consume(br, len);
        return (uint32_t)(w >> (64 - len)) - 1;
    }
    uint32_t top = (uint32_t)(w >> 32);
    if (top == 0) {
        bitreader_consume(br, 32);
        return BITREADER_UE_INVALID;
    }
    int zeros = __builtin_clz(top);
    bitreader_consume(br, zeros);
    uint64_t v = bitreader_read(br, zeros + 1);
    return (uint32_t)(v - 1);
}

// Exp-Golomb se(v); BITREADER_SE_INVALID as bitreader_read_ue.
inline int32_t bitreader_read_se(BitReader *br) {
    uint32_t k = bitreader_read_ue(br);
    if (k == BITREADER_UE_INVALID) return BITREADER_SE_INVALID;
    int32_t magnitude = (int32_t)((k >> 1) + (k & 1));
    return (k & 1) ? magnitude : -magnitude;
}

// Exp-Golomb te(v) with range r: one inverted bit when r is 1, else ue(v).
inline uint32_t bitreader_read_te(BitReader *br, int range) {
    if (range == 1) return bitreader_read1(br) ^ 1;
    return bitreader_read_ue(br);
}

// One code of table (index bits `bits`, at most MaxDepth lookups): its
// symbol, or -1 when the bits start no code of the table (the bits of the
// levels passed so far are consumed, those of the failing level are not).
template <int MaxDepth = 3>
inline int bitreader_read_vlc(BitReader *br, const VlcEntry *table, int bits) {
    static_assert(MaxDepth >= 1 && MaxDepth <= 32);
    VlcEntry e = table[bitreader_peek(br, bits)];
    for (int depth = 1; depth < MaxDepth && e.length < 0; ++depth) {
        bitreader_consume(br, bits);
        bits = -e.length;
        e = table[(uint16_t)e.symbol + bitreader_peek(br, bits)];
    }
    if (e.length < 0) return -1;
    bitreader_consume(br, e.length);
    return e.symbol;
}

// One code of a built table, walking as many levels as it has; -1 as above,
// and for a table never built.
inline int bitreader_read_vlc(BitReader *br, const VlcTable *t) {
    if (!t->entries) return -1;
    return bitreader_read_vlc<32>(br, t->entries, t->index_bits);
}

// ---------------------------------------------------------------------------
// Least-significant bit first: bit k of the stream is bit (k & 7) of byte
// k / 8, and a field's first bit is its least significant.

inline uint64_t bitreader_load_le64(const uint8_t *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline void bitreader_refill_lsb_slow(BitReader *br) {
    uint8_t bytes[8];
    bitreader_refill_gather(br, bytes);
    br->cache = bitreader_load_le64(bytes);
    br->cache_start_lsb = br->bit_position & ~7;
    br->cache_start = BITREADER_NO_WINDOW;
}

inline void bitreader_refill_lsb(BitReader *br) {
    uint64_t byte = (uint32_t)br->bit_position >> 3;
    if (byte + 8 <= (uint64_t)(br->data_end - br->data)) {
        br->cache = bitreader_load_le64(br->data + byte);
        br->cache_start_lsb = br->bit_position & ~7;
        br->cache_start = BITREADER_NO_WINDOW;
    } else {
        bitreader_refill_lsb_slow(br);
    }
}

inline uint32_t bitreader_peek_lsb(BitReader *br, int n) {
    uint32_t off = (uint32_t)br->bit_position - (uint32_t)br->cache_start_lsb;
    if (__builtin_expect(off > (uint32_t)(64 - n), 0)) {
        bitreader_refill_lsb(br);
        off = (uint32_t)br->bit_position - (uint32_t)br->cache_start_lsb;
    }
    return (uint32_t)((br->cache >> off) & ((uint64_t{1} << n) - 1));
}

inline uint32_t bitreader_read_lsb(BitReader *br, int n) {
    uint32_t v = bitreader_peek_lsb(br, n);
    br->bit_position += n;
    return v;
}

inline uint32_t bitreader_read1_lsb(BitReader *br) { return bitreader_read_lsb(br, 1); }

inline int bitreader_read_checked_lsb(BitReader *br, int n, uint32_t *value) {
    *value = 0;
    if (n < 0 || n > 32 || n > bitreader_bits_left(br)) return ResultCode::Invalid;
    if (n > 0) *value = bitreader_read_lsb(br, n);
    return ResultCode::Ok;
}

// A code of a table built with VlcFlag::LsbFirst.
template <int MaxDepth = 3>
inline int bitreader_read_vlc_lsb(BitReader *br, const VlcEntry *table, int bits) {
    static_assert(MaxDepth >= 1 && MaxDepth <= 32);
    VlcEntry e = table[bitreader_peek_lsb(br, bits)];
    for (int depth = 1; depth < MaxDepth && e.length < 0; ++depth) {
        bitreader_consume(br, bits);
        bits = -e.length;
        e = table[(uint16_t)e.symbol + bitreader_peek_lsb(br, bits)];
    }
    if (e.length < 0) return -1;
    bitreader_consume(br, e.length);
    return e.symbol;
}

inline int bitreader_read_vlc_lsb(BitReader *br, const VlcTable *t) {
    if (!t->entries) return -1;
    return bitreader_read_vlc_lsb<32>(br, t->entries, t->index_bits);
}
