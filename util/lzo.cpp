/*
 * Decompresses LZO1X by running one instruction after another: each copies literals from the input
 * or repeats earlier output, and may carry up to three trailing literals. The helpers advance the
 * two positions, and on a shortage set a flag and return false, which ends the run. Only the end
 * marker stops decoding with no flag set. Decoder state lasts for one call, so a stopped stream
 * cannot be resumed by another.
 */
#include "util/lzo.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

struct Lzo1xDecoder {
    const uint8_t *in;
    size_t in_size, ip = 0;
    uint8_t *out;
    size_t out_size, op = 0;
    int flags = 0;

    bool take(uint8_t *b) {
        if (ip >= in_size) {
            flags |= Lzo1xResult::InputDepleted;
            return false;
        }
        *b = in[ip++];
        return true;
    }

    // A length field of 0 continues in the following bytes: every zero byte
    // adds 255, the first non-zero byte its value. Kept below 2^31 on
    // overlong runs; the copy refuses such a length anyway.
    bool extended_length(int64_t base, int64_t *length) {
        // With base 18, the bytes 0, 0, 5 give 18 + 255 + 255 + 5 = 533.
        int64_t n = base;
        for (;;) {
            uint8_t b;
            if (!take(&b)) return false;
            if (b) {
                *length = n + b;
                return true;
            }
            if (n < (int64_t(1) << 40)) n += 255;
        }
    }

    bool literals(int64_t n) {
        const size_t room = out_size - op, left = in_size - ip;
        size_t count = size_t(n);
        bool whole = true;
        // Both limits are applied in turn, so what fits is still copied and both flags can be set.
        if (uint64_t(n) > room) {
            count = room;
            flags |= Lzo1xResult::OutputFull;
            whole = false;
        }
        if (count > left) {
            count = left;
            flags |= Lzo1xResult::InputDepleted;
            whole = false;
        }
        std::memcpy(out + op, in + ip, count);
        op += count;
        ip += count;
        return whole;
    }

    bool match(int64_t length, size_t distance) {
        // op is also the amount of output so far, so a larger distance would start before the
        // buffer. Distances are at least 1 in every instruction form.
        if (distance > op) {
            flags |= Lzo1xResult::InvalidBackreference;
            return false;
        }
        size_t count = size_t(length);
        bool whole = true;
        if (uint64_t(length) > out_size - op) {
            count = out_size - op;
            flags |= Lzo1xResult::OutputFull;
            whole = false;
        }
        // Byte by byte: a distance shorter than the length repeats a pattern.
        const uint8_t *from = out + op - distance;
        // With distance 1 and length 5 the last byte is written five times; memcpy does not allow
        // such overlap.
        for (size_t i = 0; i < count; i++) out[op + i] = from[i];
        op += count;
        return whole;
    }

    void run() {
        // What the previous instruction copied as literals decides what a
        // code below 16 means: 0 none, 1..3 that many after a match, 4 a run.
        int state = 0;
        // Only the first byte has this meaning: 20 copies 3 literals and sets state 3, while 21
        // copies 4 and counts as a run.
        if (in_size > 0 && in[0] > 17) {
            const int n = in[ip++] - 17;
            if (!literals(n)) return;
            state = n < 4 ? n : 4;
        }
        for (;;) {
            uint8_t code, b;
            if (!take(&code)) return;
            int64_t length;
            size_t distance;
            int trailing;
            if (code < 16) {
                if (state == 0) {
                    if (code)
                        length = code + 3;
                    else if (!extended_length(18, &length))
                        return;
                    if (!literals(length)) return;
                    state = 4;
                    continue;
                }
                if (!take(&b)) return;
                // After 1 to 3 literals this is a 2-byte match at distance 1 to 1024; after a run,
                // a 3-byte match at 2049 to 3072.
                length = state < 4 ? 2 : 3;
                distance = (size_t(b) << 2) + (code >> 2) + (state < 4 ? 1 : 2049);
                trailing = code & 3;
            } else if (code < 64) {
                const bool far = code < 32;
                const int mask = far ? 7 : 31;
                // A zero length field continues in extra bytes, which come before the two distance
                // bytes, so the order of these reads matters.
                if (code & mask)
                    length = (code & mask) + 2;
                else if (!extended_length(mask + 2, &length))
                    return;
                uint8_t lo, hi;
                if (!take(&lo) || !take(&hi)) return;
                const size_t v = size_t(lo) | size_t(hi) << 8;
                trailing = int(v & 3);
                if (far) {
                    // Bit 3 of code adds another 16384, for a reach of 16384 to 49151. The lowest
                    // value is reserved: bytes 17, 0, 0 produce it and end the stream.
                    distance = 16384 + (size_t(code & 8) << 11) + (v >> 2);
                    if (distance == 16384) return;  // the end marker
                } else {
                    distance = (v >> 2) + 1;
                }
            } else {
                if (!take(&b)) return;
                // Codes 64 to 127 give lengths 3 and 4, higher ones 5 to 8, with distances up to
                // 2048.
                length = code < 128 ? 3 + ((code >> 5) & 1) : 5 + ((code >> 5) & 3);
                distance = (size_t(b) << 3) + ((code >> 2) & 7) + 1;
                trailing = code & 3;
            }
            if (!match(length, distance)) return;
            if (trailing && !literals(trailing)) return;
            // Zero trailing literals make a following code below 16 start a literal run.
            state = trailing;
        }
    }
};

}  // namespace

int lzo1x_decode(void *out, int *out_size, const void *in, int *in_size) {
    Lzo1xDecoder d;
    d.in = static_cast<const uint8_t *>(in);
    // Negative counts are treated as 0, so they cannot turn into huge unsigned sizes.
    d.in_size = *in_size > 0 ? size_t(*in_size) : 0;
    d.out = static_cast<uint8_t *>(out);
    d.out_size = *out_size > 0 ? size_t(*out_size) : 0;
    d.run();
    *in_size -= int(d.ip);
    *out_size -= int(d.op);
    return d.flags;
}
