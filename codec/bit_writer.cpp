// Bit writer: flushing, Exp-Golomb codes and appending bit strings.
#include "codec/bit_writer.h"

#include <cstring>

void bitwriter_flush(BitWriter *w) {
    // An empty pending word is skipped, since shifting by 32 would be undefined. With 13 bits
    // pending, free_bits is 19 and the loop runs for left = 13 and 5, storing two bytes.
    if (w->free_bits < 32) {
        uint32_t bits = w->pending << w->free_bits;
        for (int left = 32 - w->free_bits; left > 0; left -= 8) {
            if (w->write_pointer < w->limit)
                *w->write_pointer++ = (uint8_t)(bits >> 24);
            else
                w->overflowed = 1;
            bits <<= 8;
        }
    }
    w->free_bits = 32;
    w->pending = 0;
}

// Writes value + 1 in binary behind one zero fewer than its bit length: 4 becomes 5, binary 101,
// sent as 00101.
void bitwriter_put_ue(BitWriter *w, uint32_t value) {
    uint64_t code = (uint64_t)value + 1;
    int len = 64 - __builtin_clzll(code);  // bits of value + 1
    if (len > 1) bitwriter_put_bits(w, len - 1, 0);
    // Only 0xFFFFFFFF gets here: its code has 33 bits, one more than a single put takes.
    if (len > 32) {
        bitwriter_put_bits(w, 1, 1);
        bitwriter_put_bits(w, 32, (uint32_t)code);
    } else {
        bitwriter_put_bits(w, len, (uint32_t)code);
    }
}

void bitwriter_put_se(BitWriter *w, int32_t value) {
    // Positive values take the odd codes and the others the even ones: 3 maps to 5, -3 to 6.
    uint32_t k = value > 0 ? 2 * (uint32_t)value - 1 : 2 * (uint32_t)(-(int64_t)value);
    bitwriter_put_ue(w, k);
}

void bitwriter_append_bits(BitWriter *w, const uint8_t *src, int bit_count) {
    if (bit_count <= 0) return;
    int units = bit_count >> 4;
    int rest = bit_count & 15;
    int unit = 0;
    // The block copy needs a byte-aligned writer, because the flush before it would otherwise
    // insert padding bits.
    if (bit_count < 256 || (bitwriter_bit_count(w) & 7) != 0) {
        for (; unit < units; ++unit) bitwriter_put_bits(w, 16, ((uint32_t)src[2 * unit] << 8) | src[2 * unit + 1]);
    } else {
        int done = 0;  // bytes of the whole units already written
        while ((bitwriter_bit_count(w) & 31) != 0 && done < 2 * units) bitwriter_put_bits(w, 8, src[done++]);
        // Pending may still hold whole bytes here, as an earlier flush can leave write_pointer off
        // a word boundary; they must go out before the copy.
        bitwriter_flush(w);
        int64_t bytes = 2 * (int64_t)units - done;
        int64_t room = w->limit - w->write_pointer;
        if (bytes > room) {
            bytes = room;
            w->overflowed = 1;
        }
        // memmove: the source may be the not yet merged part of this buffer.
        if (bytes > 0) std::memmove(w->write_pointer, src + done, (size_t)bytes);
        w->write_pointer += bytes;
        w->free_bits = 32;
        w->pending = 0;
        unit = units;
    }
    if (rest) {
        uint32_t top = (uint32_t)src[2 * unit] << 8;
        if (rest > 8) top |= src[2 * unit + 1];
        // Keeps the leading bits: for rest = 5 the shift by 11 leaves the top five of the last
        // byte.
        bitwriter_put_bits(w, rest, top >> (16 - rest));
    }
}

void bitwriter_write_text(BitWriter *w, const char *text, int with_terminator) {
    for (const char *p = text; *p; ++p) bitwriter_put_bits(w, 8, (uint8_t)*p);
    if (with_terminator == 1) bitwriter_put_bits(w, 8, 0);
}
