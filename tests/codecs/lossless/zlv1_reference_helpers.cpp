/*
 * Decodes packets independently of the codec's own decoder, borrowing only the range coder's start
 * state and transition tables and the run exponent table. Decoder::decode() reads a key flag and,
 * on key pictures, a header that sets up the quantiser tables and fresh adaptive contexts;
 * predicted pictures go on with those left by the picture before, so packets must be given in
 * order. decode_plane() then rebuilds one line at a time: neighbours choose a context, the
 * context's state decodes a residual, and the residual corrects a median prediction. Residuals
 * come from RangeReader or, when the coder kind is 0, from BitSource. Coverage counters record
 * which paths a test reached.
 */
#include "zlv1_reference_helpers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "codec/pixel_layout.h"
#include "codec/range_coder.h"
#include "codecs/lossless/zlv1.h"

namespace zlv1_reference {

// Binary decisions under caller-owned 8-bit states. Only the start state and
// the transition tables come from the codec's range coder: how they are made
// is the implementer's choice, and both directions must share it.
struct RangeReader {
    const uint8_t *data;
    // Length of the packet itself, without the padding behind it.
    size_t size, position;
    // low stays below range: each decision keeps the part that low falls in and rebases low to it.
    int low, range;
    uint8_t after_zero[256], after_one[256];
    bool symbol_too_long = false;

    // Lets the codec's coder do its own start, then copies its state out, so decoding from here on
    // uses none of its code.
    RangeReader(const uint8_t *padded, size_t n) : data(padded), size(n) {
        AdaptiveRangeCoder c{};
        range_coder_start_reading(&c, padded, int(n));
        range_coder_make_state_tables(&c, 214748364, 248);
        position = size_t(c.position - c.start);
        low = c.low;
        range = c.range;
        std::memcpy(after_zero, c.after_zero, 256);
        std::memcpy(after_one, c.after_one, 256);
    }

    // Every state reachable from 128 must stay within 1..255.
    bool tables_sound() const {
        // Depth-first walk over both transitions. States are marked when pushed, so each enters
        // the stack at most once and 256 entries are enough. State 0 is refused because it gives a
        // one no share of the range, so that a one could never be decoded again.
        bool seen[256] = {};
        int stack[256], top = 0;
        stack[top++] = 128;
        seen[128] = true;
        while (top) {
            const int s = stack[--top];
            if (s == 0) return false;
            for (int next : {int(after_zero[s]), int(after_one[s])})
                if (!seen[next]) {
                    seen[next] = true;
                    stack[top++] = next;
                }
        }
        return true;
    }

    // The state is the chance of a one in 256ths: with range 1000 and state 128, r1 is 500, so low
    // under 500 decodes as 0 and anything else as 1. The state then moves on through the table for
    // the decoded value.
    int bit(uint8_t *state) {
        const int s = *state;
        const int r1 = (range * s) >> 8;
        range -= r1;
        int b;
        if (low < range) {
            b = 0;
            *state = after_zero[s];
        } else {
            b = 1;
            low -= range;
            range = r1;
            *state = after_one[s];
        }
        // One byte is enough to refill. With range at least 256 and a state in 1..255, both parts
        // are at least 1, so the shift brings range back to 256 or more.
        if (range < 256) {
            range <<= 8;
            low <<= 8;
            if (position < size) low += data[position];
            // Counts on past the end, where zeros are shifted in, so that decode() can tell the
            // packet ran out.
            position++;
        }
        return b;
    }

    // Slot 0 flags zero, slots from 1 code the exponent in unary, slots from 22 the mantissa bits
    // and slots from 11 the sign. Decisions 0, 1, 1, 0 give e = 2, and mantissa bits 0, 1 then
    // build 1, 2, 5. Slot 11 serves both the last exponent step and the sign of a value with e =
    // 0, so its state is shared.
    int symbol(uint8_t *slot, bool is_signed) {
        if (bit(&slot[0])) return 0;
        int e = 0;
        while (bit(&slot[1 + e])) {
            if (++e > 10) {  // the mantissa would run past the 32 states
                // Returns a harmless-looking 0 and leaves a flag, which the callers test once they
                // have finished a header or a picture.
                symbol_too_long = true;
                return 0;
            }
        }
        int a = 1;
        for (int i = e - 1; i >= 0; i--) a = 2 * a + bit(&slot[22 + i]);
        if (is_signed && bit(&slot[11 + e])) return -a;
        return a;
    }
};

// Most significant bit first; bits past the end read as 0 and are counted.
struct BitSource {
    const uint8_t *data = nullptr;
    size_t bytes = 0;
    uint64_t at = 0;

    // Looks ahead without moving; only read() advances the position.
    int peek(uint64_t offset) const {
        const uint64_t i = at + offset;
        if (i / 8 >= bytes) return 0;
        return (data[i / 8] >> (7 - i % 8)) & 1;
    }
    unsigned read(int n) {
        unsigned v = 0;
        for (int i = 0; i < n; i++) v = (v << 1) | unsigned(peek(uint64_t(i)));
        at += uint64_t(n);
        return v;
    }
    // Ending exactly on the last bit is not an overrun.
    bool overrun() const { return at > uint64_t(bytes) * 8; }
};

struct Decoder::Plane {
    int w, h, depth;
    std::vector<int> s;
    // Samples are held as int because the colour planes of RGB pictures need 9 bits.
    Plane(int width, int height, int d) : w(width), h(height), depth(d), s(size_t(width) * height, 0) {}
    // Everything above the first line is 0.
    int at(int x, int y) const { return y < 0 ? 0 : s[size_t(y) * w + x]; }
};

namespace {

// Wraps a sum into the signed range of the depth: 200 becomes -56 at 8 bits, and 300 becomes -212
// at 9 bits.
int fold(int d, int depth) {
    if (depth == 8) return int(int8_t(uint8_t(d & 255)));
    return ((d + 256) & 511) - 256;
}

int median3(int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

// Reads one residual and adapts the context's state. The order matters: k and the sign choice use
// the state from before this residual, and the update must match the encoder's exactly or all
// later codes are misread.
int golomb_residual(Decoder::Golomb &g, int depth, BitSource &bits, Coverage &cov) {
    int k = 0;
    // k is the smallest shift that brings count up to error_sum: count 4 and error_sum 10 go 4, 8,
    // 16, so k = 2. The count has to be above 0 or the loop would not end.
    for (int i = g.count; i < g.error_sum; i *= 2) k++;
    int z = 0;
    while (z < 32 && !bits.peek(uint64_t(z))) z++;
    int u;
    // Short form: z zeros, a one, then k low bits. With z = 3, k = 2 and low bits 01, u is 13.
    if (z < 12) {
        bits.read(z + 1);
        u = int((unsigned(z) << k) + bits.read(k));
    } else {
        // Escape form: exactly 12 zeros are consumed, however many were counted, since further
        // zeros belong to the raw value that follows.
        bits.read(12);
        u = int(bits.read(depth)) + 11;
        cov.golomb_escapes++;
    }
    // Unfolds u = 0, 1, 2, 3, 4 into 0, -1, 1, -2, 2, so u = 13 becomes -7.
    int code = (u + 1) >> 1;
    if (u & 1) code = -code;
    int v = code;
    // When past values lean negative, the complement swaps 0 with -1 and 1 with -2, giving the
    // shorter codes to the negative side.
    if (2 * g.drift + g.count < 0) v = ~v;
    const int d = fold(v + g.bias, depth);

    // The statistics take v before the bias is added, so they measure what the bias still fails to
    // correct.
    g.error_sum = uint16_t(g.error_sum + std::abs(v));
    g.drift = int16_t(g.drift + v);
    // Halving makes old residuals fade and keeps the sums small; the count goes from 128 to 65
    // after the increment below.
    if (g.count == 128) {
        g.count = 64;
        g.drift = int16_t(g.drift >> 1);
        g.error_sum = uint16_t(g.error_sum >> 1);
    }
    g.count++;
    // Moves the bias by at most one step per residual and brings drift back to between 1 - count
    // and 0. With count 5 and drift -7, bias drops by one and drift becomes -2.
    if (g.drift <= -g.count) {
        if (g.bias != -128) g.bias--;
        g.drift = int16_t(g.drift + g.count);
        if (g.drift <= -g.count) g.drift = int16_t(1 - g.count);
    } else if (g.drift > 0) {
        if (g.bias != 127) g.bias++;
        g.drift = int16_t(g.drift - g.count);
        if (g.drift > 0) g.drift = 0;
    }
    cov.golomb_residuals++;
    return d;
}

}  // namespace

Decoder::Decoder(int width, int height) : width_(width), height_(height) {}

// Reads the fields in stream order, returning false with error_ set on values this decoder does
// not handle. Header fields are overwritten as they are read, so after a failure they may be half
// new; decode() clears have_key_ beforehand to keep them from being used.
bool Decoder::read_header(RangeReader &rc) {
    Symbols h;
    std::memset(h.slot, 128, 32);
    header_.version = rc.symbol(h.slot, false);  // any value
    header_.coder_kind = rc.symbol(h.slot, false);
    header_.colour_space = rc.symbol(h.slot, false);
    // A bare flag, but it uses and adapts the same state as the zero flag of the symbols around
    // it.
    header_.chroma_flag = rc.bit(&h.slot[0]);
    header_.shift_x = rc.symbol(h.slot, false);
    header_.shift_y = rc.symbol(h.slot, false);
    header_.transparency_flag = rc.bit(&h.slot[0]);
    if (header_.colour_space == 0) {
        const int pairs[][2] = {{0, 0}, {1, 0}, {1, 1}, {2, 0}, {2, 2}};
        bool known = false;
        for (auto &p : pairs) known |= p[0] == header_.shift_x && p[1] == header_.shift_y;
        if (!known) {
            error_ = "chroma shifts " + std::to_string(header_.shift_x) + "," + std::to_string(header_.shift_y);
            return false;
        }
    } else if (header_.colour_space == 1) {
        if (header_.shift_x || header_.shift_y) {
            error_ = "subsampled RGB";
            return false;
        }
    } else {
        error_ = "colour space " + std::to_string(header_.colour_space);
        return false;
    }
    long product = 1;
    for (int t = 0; t < 5; t++) {
        Symbols c;
        std::memset(c.slot, 128, 32);
        // Scaling by the product of the earlier tables' level counts gives every combination of
        // levels its own sum, as digits of a mixed-radix number.
        const long scale = product;
        int value = 0, filled = 0;
        while (filled < 128) {
            // Runs are stored less one, so each fills at least one entry and the loop ends even on
            // bad symbols.
            const int run = rc.symbol(c.slot, false) + 1;
            if (filled + run > 128) {
                error_ = "quantiser run past entry 127 in table " + std::to_string(t);
                return false;
            }
            for (int i = 0; i < run; i++) header_.quant[t][filled++] = int16_t(scale * value);
            value++;
        }
        // Tables are indexed by a difference & 255, so entry 256 - i stands for -i and gets the
        // negated level. Entry 128 has no positive partner and copies the level of -127.
        for (int i = 1; i < 128; i++) header_.quant[t][256 - i] = int16_t(-header_.quant[t][i]);
        header_.quant[t][128] = int16_t(-header_.quant[t][127]);
        // Levels run from 1 - value to value - 1, so value 2 gives three. A single run of 128
        // gives value 1: the table is all zero and adds no contexts.
        product *= 2 * value - 1;
        if (product > 32768) {
            error_ = "quantiser tables give too many contexts";
            return false;
        }
    }
    if (rc.symbol_too_long) {
        error_ = "header symbol too long";
        return false;
    }
    // Contexts of opposite sign share one state. Five tables of three levels give product 243,
    // sums from -121 to 121, and 122 contexts.
    header_.context_count = int((product + 1) / 2);
    return true;
}

// Decodes line y, which needs the lines above it finished. Run state starts anew on each line, but
// *run_index carries over to the caller's next line.
bool Decoder::decode_plane(Plane &p, int set, int depth, RangeReader &rc, BitSource &bits, int y, int *run_index) {
    const int w = p.w, mask = (1 << depth) - 1;
    // An all-zero fourth table means that only the three nearest differences choose the context.
    const bool large = header_.quant[3][127] != 0;
    int run_count = 0, run_mode = 0;
    for (int x = 0; x < w; x++) {
        // At the left edge L takes the sample above, so the median there yields T whatever LT is.
        // At the right edge RT falls back to T.
        const int L = x > 0 ? p.at(x - 1, y) : p.at(0, y - 1);
        const int T = p.at(x, y - 1);
        const int LT = x > 0 ? p.at(x - 1, y - 1) : p.at(0, y - 2);
        const int RT = x < w - 1 ? p.at(x + 1, y - 1) : p.at(w - 1, y - 1);
        const int LL = x > 1 ? p.at(x - 2, y) : x == 1 ? p.at(0, y - 1) : 0;
        const int TT = p.at(x, y - 2);
        int q = header_.quant[0][(L - LT) & 255] + header_.quant[1][(LT - T) & 255] + header_.quant[2][(T - RT) & 255];
        if (large) q += header_.quant[3][(LL - L) & 255] + header_.quant[4][(TT - T) & 255];
        // A negative sum uses the mirrored context, and the residual is negated further down to
        // match.
        const bool flip = q < 0;
        const int context = flip ? -q : q;
        if (context >= header_.context_count) {
            error_ = "context " + std::to_string(context) + " past " + std::to_string(header_.context_count);
            return false;
        }
        int residual;
        if (header_.coder_kind != 0) {
            residual = rc.symbol(symbols_[set][size_t(context)].slot, true);
            coverage_.range_residuals++;
        } else {
            Golomb &g = golomb_[set][size_t(context)];
            // Only context 0 starts a run. Once in one, the contexts of the following samples are
            // ignored until it ends. Mode 1 means more run codes may follow, mode 2 that the final
            // length has been read.
            if (context == 0 && run_mode == 0) run_mode = 1;
            if (run_mode) {
                if (run_count == 0 && run_mode == 1) {
                    if (*run_index > 31) {
                        error_ = "run position past its table";
                        return false;
                    }
                    const int r = zlv1_run_exponents[*run_index];
                    // A one bit means a full run of 1 << r zero residuals, a zero bit a shorter
                    // last run whose length follows in r bits. With r = 2, the bits 1, 0, 01 give
                    // 4 + 1 zeros and then a coded residual.
                    if (bits.read(1)) {
                        run_count = 1 << r;
                        coverage_.run_steps++;
                        // The index grows only when the full run fits in the line.
                        if (x + run_count <= w)
                            ++*run_index;
                        else
                            coverage_.runs_cut_by_line_end++;
                        coverage_.widest_run_index = std::max(coverage_.widest_run_index, *run_index);
                    } else {
                        run_count = r ? int(bits.read(r)) : 0;
                        if (*run_index) --*run_index;
                        run_mode = 2;
                        coverage_.run_ends++;
                    }
                }
                run_count--;
                if (run_count >= 0) {
                    residual = 0;
                } else {
                    run_mode = 0;
                    run_count = 0;
                    residual = golomb_residual(g, depth, bits, coverage_);
                    // A zero here would have lengthened the run, so it is never coded and values
                    // from 0 up are shifted by one.
                    if (residual >= 0) residual++;
                }
            } else {
                residual = golomb_residual(g, depth, bits, coverage_);
            }
        }
        if (flip) residual = -residual;
        const int prediction = median3(L, T, L + T - LT);
        // The mask wraps the sum to the plane's depth, so samples stay in 0..mask even with wild
        // residuals.
        p.s[size_t(y) * w + x] = (prediction + residual) & mask;
    }
    return true;
}

// Returns the number of bytes used, or -1 with error_ set. *out is written only on success.
int Decoder::decode(const std::vector<uint8_t> &packet, lossless_test::Frame *out) {
    error_.clear();
    ran_past_end_ = false;
    std::vector<uint8_t> padded(packet);
    padded.resize(packet.size() + 64, 0);
    RangeReader rc(padded.data(), packet.size());
    if (!rc.tables_sound()) {
        error_ = "state tables leave 1..255";
        return -1;
    }
    uint8_t key_state = 128;
    const bool key = rc.bit(&key_state) != 0;
    last_key_ = key;
    if (key) {
        // Stays false until the header and contexts are complete, so a broken key picture also
        // makes the predicted ones after it fail.
        have_key_ = false;
        if (!read_header(rc)) return -1;
        // Set 0 serves luma or green, set 1 the two other planes. Only the states of the coder in
        // use are allocated.
        for (int set = 0; set < 2; set++) {
            symbols_[set].clear();
            golomb_[set].clear();
            if (header_.coder_kind != 0) {
                Symbols fresh;
                std::memset(fresh.slot, 128, 32);
                symbols_[set].assign(size_t(header_.context_count), fresh);
            } else {
                golomb_[set].assign(size_t(header_.context_count), Golomb{});
            }
        }
        have_key_ = true;
        coverage_.key_pictures++;
    } else {
        if (!have_key_) {
            error_ = "predicted picture before any key picture";
            return -1;
        }
        coverage_.predicted_pictures++;
    }
    (header_.quant[3][127] ? coverage_.large_model_pictures : coverage_.small_model_pictures)++;

    BitSource bits;
    size_t coded = 0;
    if (header_.coder_kind == 0) {
        // The plain bits start one byte before the range reader's position. If nothing is left
        // there, bits stays empty and reads as zeros.
        coded = rc.position - 1;
        if (coded < packet.size()) {
            bits.data = packet.data() + coded;
            bits.bytes = packet.size() - coded;
        }
    }

    lossless_test::Frame f;
    f.width = width_;
    f.height = height_;
    if (header_.colour_space == 0) {
        const int layouts[][3] = {{0, 0, PixelLayout::Planar444},
                                  {1, 0, PixelLayout::Planar422},
                                  {1, 1, PixelLayout::Planar420},
                                  {2, 0, PixelLayout::Planar411},
                                  {2, 2, PixelLayout::Planar410}};
        for (auto &l : layouts)
            if (l[0] == header_.shift_x && l[1] == header_.shift_y) f.layout = l[2];
        f.plane_count = 3;
        for (int i = 0; i < 3; i++) {
            const int w = i ? -((-width_) >> header_.shift_x) : width_;
            const int h = i ? -((-height_) >> header_.shift_y) : height_;
            Plane p(w, h, 8);
            // Here each plane has its own run index and is decoded whole before the next.
            int run_index = 0;
            for (int y = 0; y < h; y++)
                if (!decode_plane(p, i ? 1 : 0, 8, rc, bits, y, &run_index)) return -1;
            f.planes[i].assign(p.s.begin(), p.s.end());
        }
    } else {
        f.layout = PixelLayout::Argb32;
        f.plane_count = 1;
        Plane g(width_, height_, 9), b(width_, height_, 9), r(width_, height_, 9);
        // Here the planes are interleaved line by line and share one run index, so the g, b, r
        // order matters to the run lengths too.
        int run_index = 0;
        for (int y = 0; y < height_; y++) {
            if (!decode_plane(g, 0, 9, rc, bits, y, &run_index)) return -1;
            if (!decode_plane(b, 1, 9, rc, bits, y, &run_index)) return -1;
            if (!decode_plane(r, 1, 9, rc, bits, y, &run_index)) return -1;
        }
        f.planes[0].resize(size_t(width_) * height_ * 4);
        for (size_t i = 0; i < g.s.size(); i++) {
            // The differences are stored with 256 added. Samples g 104, b 266 and r 262 give bd =
            // 10 and rd = 6, so G = 104 - (16 >> 2) = 100, B = 110 and R = 106.
            const int bd = b.s[i] - 256, rd = r.s[i] - 256;
            // Each colour is 8 bits: a damaged stream must not carry into
            // its neighbour or into the top byte.
            const int G = (g.s[i] - ((bd + rd) >> 2)) & 255;
            const int B = (bd + G) & 255, R = (rd + G) & 255;
            const uint32_t word = uint32_t(B + (G << 8) + (R << 16));
            std::memcpy(f.planes[0].data() + 4 * i, &word, 4);
        }
    }
    if (rc.symbol_too_long) {
        error_ = "residual symbol too long";
        return -1;
    }
    // Codes that run past the packet are decoded on from zero bytes; the
    // caller decides what to make of such a picture.
    int result;
    if (header_.coder_kind == 0) {
        ran_past_end_ = bits.overrun();
        // A partly used last byte counts as whole: 17 bits add 3 bytes.
        result = int(coded + (bits.at + 7) / 8);
    } else {
        ran_past_end_ = rc.position - 1 > packet.size();
        result = int(rc.position - 1);
    }
    *out = std::move(f);
    return result;
}

}  // namespace zlv1_reference
