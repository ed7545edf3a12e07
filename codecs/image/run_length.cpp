/*
 * Packs rows of pixels into run-length packets and unpacks them again for the PackBits, SGI and
 * Targa schemes. A packet is a count followed by either one unit to repeat or that many literal
 * units; the schemes differ in how the count is coded. The encoder takes a whole row per call,
 * while RleReader keeps its place between calls, so one packet may span several rle_read calls.
 * Once an SGI row end sets ended, a reader yields nothing more until rle_reader_init sets it up
 * again.
 */
#include "codecs/image/run_length.h"

#include <cstring>

namespace {

// 127 fits the seven count bits of an SGI packet, and the other two schemes can code it as well.
constexpr int MAX_RUN = 127;

bool same_unit(const uint8_t *a, const uint8_t *b, int unit) { return std::memcmp(a, b, size_t(unit)) == 0; }

// Length of the run of units equal to the one at i, at most MAX_RUN.
int run_at(const uint8_t *src, int unit, int count, int i) {
    int n = 1;
    const uint8_t *p = src + size_t(i) * unit;
    while (i + n < count && n < MAX_RUN && same_unit(p, p + size_t(n) * unit, unit)) n++;
    return n;
}

}  // namespace

// Returns the bytes written, 0 for an empty row, or -1 for bad arguments or a full dst, which may
// then hold part of the row. No SGI row end is written.
int rle_encode_row(uint8_t *dst, int dst_size, const uint8_t *src, int bytes_per_pixel, int count, int add_rep,
                   int xor_rep, int add_raw, int xor_raw) {
    const int unit = bytes_per_pixel;
    if (unit < 1 || count < 0 || dst_size < 0) return -1;
    // A two-unit repeat only pays for wide units; for bytes it would break a
    // literal run for no gain.
    const int min_repeat = unit > 1 ? 2 : 3;
    int out = 0;
    int i = 0;
    while (i < count) {
        int n = run_at(src, unit, count, i);
        // A pair of bytes that ends the row is worth a repeat when it starts a packet: 2 bytes
        // against 3 as a literal.
        if (n >= min_repeat || (n == 2 && i + 2 == count)) {
            if (dst_size - out < 1 + unit) return -1;
            dst[out++] = uint8_t((n ^ xor_rep) + add_rep);
            std::memcpy(dst + out, src + size_t(i) * unit, size_t(unit));
            out += unit;
            i += n;
            continue;
        }
        // Literal units up to the next worthwhile repeat.
        int start = i;
        int len = 0;
        while (i < count && len < MAX_RUN) {
            // Short runs join the literal whole. With PackBits, 1 2 2 3 3 3 becomes a literal of
            // three units and a repeat of three: 2, 1, 2, 2, 254, 3.
            int r = run_at(src, unit, count, i);
            if (r >= min_repeat) break;
            int take = r;
            // A pair that would pass the limit is split, and its second unit starts the next
            // packet.
            if (len + take > MAX_RUN) take = MAX_RUN - len;
            len += take;
            i += take;
        }
        if (dst_size - out < 1 + len * unit) return -1;
        dst[out++] = uint8_t((len ^ xor_raw) + add_raw);
        std::memcpy(dst + out, src + size_t(start) * unit, size_t(len) * unit);
        out += len * unit;
    }
    return out;
}

int rle_encode_row(RleScheme scheme, uint8_t *dst, int dst_size, const uint8_t *src, int bytes_per_pixel,
                   int count) {
    switch (scheme) {
    // A repeat of 3 is coded as (3 ^ 255) + 2 = 254, and a literal of 3 as 2.
    case RleScheme::PackBits: return rle_encode_row(dst, dst_size, src, bytes_per_pixel, count, 2, 255, -1, 0);
    // A repeat of 3 is coded as 3, and a literal of 3 as 131.
    case RleScheme::Sgi: return rle_encode_row(dst, dst_size, src, bytes_per_pixel, count, 0, 0, 128, 0);
    // A repeat of 3 is coded as 130, and a literal of 3 as 2.
    case RleScheme::Targa: return rle_encode_row(dst, dst_size, src, bytes_per_pixel, count, 127, 0, -1, 0);
    }
    return -1;
}

void rle_reader_init(RleReader *r, RleScheme scheme, int bytes_per_unit, const uint8_t *data, int size) {
    *r = RleReader{};
    // Only the pointer is kept, so the data must outlive the reader.
    r->data = data;
    r->size = data && size > 0 ? size : 0;
    r->scheme = scheme;
    r->unit = bytes_per_unit >= 1 && bytes_per_unit <= 8 ? bytes_per_unit : 1;
}

namespace {

// Reads the next count byte (and a repeated unit); false at the end of the
// data or of an SGI row.
bool next_run(RleReader *r) {
    // Loops only for the PackBits count 128, which carries no units and is passed over.
    for (;;) {
        if (r->position >= r->size) {
            r->truncated = true;
            return false;
        }
        // SGI counts are as wide as a sample: the low byte of a 16-bit word
        // in files of 16-bit samples.
        if (r->scheme == RleScheme::Sgi && r->unit == 2) {
            if (r->size - r->position < 2) {
                r->truncated = true;
                return false;
            }
            r->position++;
        }
        int b = r->data[r->position++];
        switch (r->scheme) {
        case RleScheme::PackBits:
            if (b == 128) continue;
            r->repeating = b > 128;
            // The inverse of the encoder's coding: 254 gives a repeat of 3, and 2 gives 3 literal
            // units.
            r->pending = r->repeating ? 257 - b : b + 1;
            break;
        case RleScheme::Sgi:
            r->pending = b & 127;
            if (r->pending == 0) {
                r->ended = true;
                return false;
            }
            r->repeating = !(b & 128);
            break;
        case RleScheme::Targa:
            r->pending = (b & 127) + 1;
            r->repeating = (b & 128) != 0;
            break;
        }
        if (r->repeating) {
            if (r->size - r->position < r->unit) {
                // Without a full unit to repeat, the count is dropped so that a later read does
                // not repeat an old value.
                r->pending = 0;
                r->truncated = true;
                return false;
            }
            std::memcpy(r->value, r->data + r->position, size_t(r->unit));
            r->position += r->unit;
        }
        return true;
    }
}

}  // namespace

// Returns the units stored, fewer than count when the data or an SGI row ends. dst_step is the
// distance in bytes between units in dst, so a step of 4 with one-byte units fills one channel of
// four-byte pixels.
int rle_read(RleReader *r, uint8_t *dst, int count, int dst_step) {
    const int unit = r->unit;
    int done = 0;
    if (r->ended) return 0;
    while (done < count) {
        if (r->pending == 0 && !next_run(r)) break;
        int n = r->pending < count - done ? r->pending : count - done;
        if (r->repeating) {
            for (int k = 0; k < n; k++) std::memcpy(dst + size_t(done + k) * dst_step, r->value, size_t(unit));
        } else {
            // A literal that is cut short still gives the whole units that are present.
            int available = (r->size - r->position) / unit;
            if (available < n) {
                n = available;
                r->truncated = true;
            }
            const uint8_t *p = r->data + r->position;
            if (dst_step == unit) {
                std::memcpy(dst + size_t(done) * dst_step, p, size_t(n) * unit);
            } else {
                for (int k = 0; k < n; k++)
                    std::memcpy(dst + size_t(done + k) * dst_step, p + size_t(k) * unit, size_t(unit));
            }
            r->position += n * unit;
            if (r->truncated) {
                r->pending = 0;
                return done + n;
            }
        }
        r->pending -= n;
        done += n;
    }
    return done;
}

// Tells whether the row ends here, either because a read already met the end marker or because a
// zero count comes next, which is then consumed. Units left over from a packet mean that the row
// runs on, and on false the position does not move.
bool rle_reader_end_row(RleReader *r) {
    if (r->ended) return r->pending == 0;
    const int width = r->unit == 2 ? 2 : 1;
    if (r->pending != 0 || r->size - r->position < width) return false;
    for (int i = 0; i < width; i++)
        if (r->data[r->position + i] != 0) return false;
    r->position += width;
    r->ended = true;
    return true;
}
