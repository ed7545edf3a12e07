// HuffYUV and ZLVHUFF decoding: configuration from the extra data (or the
// bits per sample with the built-in tables), then per packet, one row part
// at a time, the residual codes read through multi-code lookup tables into
// a row buffer and the predictions undone from it (RGB: single and joint
// tables, the predictions undone in the same pass).
#include <cstring>
#include <iterator>
#include <vector>

#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "codecs/image/still_image.h"
#include "codecs/lossless/huffyuv.h"
#include "codecs/lossless/huffyuv_tables.h"
#include "util/log.h"
#include "platform/cpu_features.h"
#include "util/memory.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define HUFFYUV_LANES 1
#else
#define HUFFYUV_LANES 0
#endif

namespace {

// Bits of the first lookup of a single code.
constexpr int SINGLE_BITS = 11;
constexpr int JOINT_BITS = 11;
// RGB residuals of a joint code, and the code lengths it may take.
constexpr int RGB_JOINT_LOW = -16, RGB_JOINT_HIGH = 15;
constexpr int RGB_JOINT_FIRST_BITS = 9, RGB_JOINT_FIRST_TWO_BITS = 10;

// Stands in for a joint table that holds no code: every lookup misses.
const VlcEntry no_joint_codes[1 << JOINT_BITS] = {};

void free_tables(HuffYuvState *s) {
    for (auto &t : s->tables) vlc_table_free(&t);
}

// Runs of up to five codes in one lookup of Multi::bits, for the YUV
// code order: luma and chroma alternate (Y U Y V, the phase says where the
// lookup starts), or luma alone. Five, not four: the 2-bit codes of the
// built-in tables' zero residuals fill a lookup with more than four. An
// entry holds its code bits in its low byte (a shift and the bit count take
// them as they are), their count in the next (0: the first code is longer
// than the lookup, or no code; read in one move from a byte register), the
// byte offset of the next phase's table (Multi::phase_shift) and the
// symbols in 24..63, stored with one shift and one move.
constexpr int MULTI_SYMBOLS = 5;
inline uint32_t entry_count(uint64_t e) { return uint32_t(e >> 8) & 255; }
// The entry's symbols to out and the bytes after them (room for 8).
inline void store_symbols(uint8_t *out, uint64_t e) {
    const uint64_t symbols = e >> 24;
    std::memcpy(out, &symbols, 8);
}
constexpr int GROUP_TABLES[4] = {0, 1, 0, 2};
// A lookup width. Tables fixed for the stream take the wide one: the
// built-in tables' codes of noisy residuals (5 to 12 bits) come two to a
// lookup where 13 bits held one, and such streams touch few of its entries;
// that outweighs three lookups to a refill instead of four, and the cache
// misses of streams of short codes, which touch many more. Tables read with
// every picture take the narrow one, which builds in an eighth of the time
// (the wide one takes milliseconds).
template <int B>
struct Multi {
    static constexpr int bits = B;
    static constexpr int size = 1 << B;
    // Lookups a refill (56 bits or more) serves.
    static constexpr int refill_lookups = 56 / B;
    // Byte offset of a phase's table: in bits phase_shift and up of an entry.
    static constexpr int phase_shift = B + 3;
    static constexpr uint64_t phase_mask = uint64_t(3) << phase_shift;
    static_assert(phase_shift >= 16 && phase_shift + 2 <= 24, "phase offsets clear of the count and the symbols");
};
constexpr int WIDE_BITS = 16, NARROW_BITS = 13;

// The code at the start of bits (first bit at bit 31) in a single table:
// its symbol, and its length (0 when the bits start no code).
uint32_t code_at(const VlcEntry *table, uint32_t bits, int &length) {
    VlcEntry e = table[bits >> (32 - SINGLE_BITS)];
    int used = 0, n = SINGLE_BITS;
    while (e.length < 0) {
        used += n;
        n = -e.length;
        e = table[uint16_t(e.symbol) + ((bits << used) >> (32 - n))];
    }
    length = e.length > 0 ? used + e.length : 0;
    return uint8_t(e.symbol);
}

// phases is 4 (Y U Y V), 2 (both chroma tables equal: Y C) or 1 (Y only).
void build_multi(const HuffYuvState *s, uint64_t *out, int phases, int bits) {
    const uint32_t size = 1u << bits, wide = uint32_t(bits);
    for (int p = 0; p < phases; p++)
        for (uint32_t x = 0; x < size; x++) {
            uint64_t symbols = 0;
            uint32_t used = 0, count = 0, phase = uint32_t(p);
            while (count < MULTI_SYMBOLS && used < wide) {
                int length;
                const uint32_t symbol =
                    code_at(s->tables[GROUP_TABLES[phase]].entries, x << (32 - wide + used), length);
                if (!length || used + uint32_t(length) > wide) break;
                symbols |= uint64_t(symbol) << 8 * count;
                used += uint32_t(length), count++;
                phase = (phase + 1) & uint32_t(phases - 1);
            }
            out[p * size + x] = symbols << 24 | uint64_t(phase) << (bits + 3) | count << 8 | used;
        }
}

// Whole pixels of small residuals in one lookup: the three codes in coding
// order, the first at most 9 bits, the first two at most 10 and all three at
// most 11. Each code's symbol is its pixel's index in rgb_joint_map.
int build_joint_rgb(HuffYuvState *s) {
    const int t1 = s->decorrelate ? 1 : 0, t2 = s->decorrelate ? 0 : 1, t3 = 2;
    std::vector<uint16_t> codes;
    std::vector<uint8_t> lengths;
    for (int r1 = RGB_JOINT_LOW; r1 <= RGB_JOINT_HIGH; r1++) {
        const uint8_t a = uint8_t(r1);
        const int l1 = s->lengths[t1][a];
        if (!l1 || l1 > RGB_JOINT_FIRST_BITS) continue;
        for (int r2 = RGB_JOINT_LOW; r2 <= RGB_JOINT_HIGH; r2++) {
            const uint8_t b = uint8_t(r2);
            const int l2 = s->lengths[t2][b];
            if (!l2 || l1 + l2 > RGB_JOINT_FIRST_TWO_BITS) continue;
            for (int r3 = RGB_JOINT_LOW; r3 <= RGB_JOINT_HIGH; r3++) {
                const uint8_t c = uint8_t(r3);
                const int l3 = s->lengths[t3][c];
                if (!l3 || l1 + l2 + l3 > JOINT_BITS) continue;
                // A prefix code has at most 2^11 codes of up to 11 bits.
                if (codes.size() >= std::size(s->rgb_joint_map)) return -1;
                // B, G, R in bits 0..7, 8..15 and 16..23.
                const uint32_t blue = s->decorrelate ? uint8_t(a + b) : a, green = s->decorrelate ? a : b,
                               red = s->decorrelate ? uint8_t(a + c) : c;
                s->rgb_joint_map[codes.size()] = blue | green << 8 | red << 16;
                codes.push_back(uint16_t((s->codes[t1][a] << l2 | s->codes[t2][b]) << l3 | s->codes[t3][c]));
                lengths.push_back(uint8_t(l1 + l2 + l3));
            }
        }
    }
    vlc_table_free(&s->tables[3]);
    if (codes.empty()) return 0;
    return vlc_table_build(&s->tables[3], JOINT_BITS, int(codes.size()), lengths.data(), 1, 1, codes.data(), 2, 2,
                           nullptr, 0, 0, 0) < 0
               ? -1
               : 0;
}

int build_tables(HuffYuvState *s) {
    for (int i = 0; i < 3; i++) {
        vlc_table_free(&s->tables[i]);
        if (vlc_table_build(&s->tables[i], SINGLE_BITS, 256, s->lengths[i], 1, 1, s->codes[i], 4, 4, nullptr, 0, 0, 0) <
            0) {
            log_message(nullptr, LogLevel::Error, "huffyuv: a code table could not be built\n");
            return -1;
        }
    }
    if (s->bitstream_depth < 24) {
        // Equal chroma tables (the default statistics and the built-in
        // tables give them) have equal codes: half the table stays in cache.
        s->group_phases = std::memcmp(s->lengths[1], s->lengths[2], 256) ? 4 : 2;
        s->multi_bits = s->per_frame_tables ? NARROW_BITS : WIDE_BITS;
        build_multi(s, s->multi_codes, s->group_phases, s->multi_bits);
        // Rows of luma alone are 4:2:0's.
        if (s->bitstream_depth == 12) build_multi(s, s->multi_codes + (4 << s->multi_bits), 1, s->multi_bits);
        return 0;
    }
    if (build_joint_rgb(s) < 0) {
        log_message(nullptr, LogLevel::Error, "huffyuv: a joint code table could not be built\n");
        return -1;
    }
    return 0;
}

int read_code_tables(HuffYuvState *s, const uint8_t *data, int size) {
    int pos = 0;
    for (int i = 0; i < 3; i++) {
        const int n = huffyuv_read_length_table(s->lengths[i], data + pos, size - pos);
        if (n < 0) {
            log_message(nullptr, LogLevel::Error, "huffyuv: length table %d runs past its %d bytes or 256 entries\n",
                        i, size - pos);
            return -1;
        }
        pos += n;
        if (huffyuv_make_codes(s->codes[i], s->lengths[i]) < 0) return -1;
    }
    if (build_tables(s) < 0) return -1;
    return pos;
}

// The packet copy is followed by PACKET_PADDING zero bytes.
constexpr int PACKET_PADDING = 16;

// Reads the codes of a picture. Kept in a local, it lives in registers
// through the row loops. The window is topped up without a branch: every
// refill loads 8 bytes and leaves 56 to 63 bits in it. A refill never loads
// from past the padding: once it would, the position is held there, which
// only happens after the codes ran past the packet (bits_read then exceeds
// the packet), and what it reads is zeros, as past the end anyway.
struct CodeReader {
    uint64_t window;      // the next bits, first bit at bit 63
    uint32_t count;       // bits of the window that are valid
    const uint8_t *next;  // first byte not yet in the window
    const uint8_t *last;  // furthest load: 8 bytes into the padding
    const uint8_t *start;

    CodeReader(const uint8_t *data, int size)
        : window(0), count(0), next(data), last(data + size + PACKET_PADDING - 8), start(data) {}

    inline void refill() {
        uint64_t v;
        std::memcpy(&v, next, 8);
        window |= __builtin_bswap64(v) >> count;
        next += (63 - count) >> 3;
        count |= 56;
        next = next < last ? next : last;
    }
    inline uint32_t peek(int n) const { return uint32_t(window >> (64 - n)); }
    inline void skip(int n) {
        window <<= n;
        count -= uint32_t(n);
    }
    // 1..32 bits.
    inline uint32_t bits(int n) {
        refill();
        const uint32_t v = peek(n);
        skip(n);
        return v;
    }
    int64_t bits_read() const { return int64_t(next - start) * 8 - count; }
};

// One symbol of a single table (up to three lookups); a bit string that
// starts no code reads as 0 and consumes one bit, so damaged data still
// moves on.
inline uint32_t read_single(CodeReader &r, const VlcEntry *table) {
    r.refill();
    VlcEntry e = table[r.peek(SINGLE_BITS)];
    if (__builtin_expect(e.length < 0, 0)) {
        r.skip(SINGLE_BITS);
        int n = -e.length;
        e = table[uint16_t(e.symbol) + r.peek(n)];
        if (e.length < 0) {
            r.skip(n);
            n = -e.length;
            e = table[uint16_t(e.symbol) + r.peek(n)];
        }
    }
    if (__builtin_expect(e.length <= 0, 0)) {
        r.skip(1);
        return 0;
    }
    r.skip(e.length);
    return uint32_t(e.symbol);
}

// The codes of a row part in coding order, through one multi-code table.
struct CodeRun {
    const uint64_t *multi;      // phases x 2^bits entries
    const VlcEntry *single[4];  // the single table of each phase
    uint32_t phase_mask;        // phases - 1
};

// How a row part turns residuals into samples.
enum Rebuild { Left, PlaneCorrected, Median };

// One plane's state along a row part: where its samples go, the row above
// (for plane correction and median), and the carried left and above-left
// values (with plane correction, left carries the difference to the row above).
struct Lane {
    uint8_t *dst;
    const uint8_t *above;
    uint32_t left, above_left;
};

// The sample at i from its residual; left and above-left move on.
template <int R>
inline uint8_t rebuild(uint32_t &left, uint32_t &above_left, const uint8_t *above, int i, uint32_t residual) {
    if constexpr (R == Left) {
        left = (left + residual) & 255;
        return uint8_t(left);
    } else if constexpr (R == PlaneCorrected) {
        left = (left + residual) & 255;
        return uint8_t(left + above[i]);
    } else {
        const uint32_t t = above[i], l = left;
        const uint32_t g = (l + t - above_left) & 255;
        const uint32_t lo = l < t ? l : t, hi = l < t ? t : l;
        const uint32_t m = hi < g ? hi : g;
        left = ((lo > m ? lo : m) + residual) & 255;
        above_left = t;
        return uint8_t(left);
    }
}

// A row part waiting to be rebuilt: pairs groups Y0 U Y1 V, or with luma
// 2 x pairs luma samples, of residuals in coding order.
struct Part {
    int rebuild;
    bool luma;
    int pairs;
    const uint8_t *res;
    uint8_t *dst[3];
    const uint8_t *above[3];
};

// No part to rebuild.
constexpr int Nothing = -1;

#if HUFFYUV_LANES
// A part of Y U Y V groups rebuilt in the byte lanes of one register: Y in
// lane 0, U in 1, V in 3. A group takes two steps, the first rebuilding Y0,
// U and V, the second Y1 with the other lanes' residual and gradient zero
// (the median of l, t and l is l), so the chain is four single-cycle vector
// operations a step instead of the compares and moves of three scalar ones.
// The row above is packed in the same order first and its differences to
// the samples above-left taken sixteen at a time; the steps store their
// lanes and the planes are unpacked from them at the end.
struct LaneJob {
    const uint8_t *res;  // 4 residuals a group, in coding order
    uint8_t *above;      // the row above packed: group -1 (above-left values) at 0, group i at 4 + 4i
    uint8_t *inputs;     // group i at 8i: its above samples, then above minus above-left
    uint8_t *lanes;      // group i at 8i: the lanes after its first step, then after its second
    __m128i left;
};

inline __m128i load32(const uint8_t *p) { return _mm_loadu_si32(p); }
inline __m128i load128(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
inline void store128(uint8_t *p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }

template <int R>
inline __m128i lane_step(__m128i l, __m128i t, __m128i d, __m128i r) {
    if constexpr (R == Median) {
        const __m128i g = _mm_add_epi8(l, d);
        const __m128i m = _mm_min_epu8(_mm_max_epu8(l, t), g);
        return _mm_add_epi8(_mm_max_epu8(_mm_min_epu8(l, t), m), r);
    } else {
        return _mm_add_epi8(l, r);
    }
}

// Packs groups [0, n) of the rows above and, for the median, their
// differences to the samples above-left; lanes' left values into the register.
template <int R>
void lane_start(LaneJob &j, const uint8_t *ya, const uint8_t *ua, const uint8_t *va, int n, const Lane lanes[3]) {
    j.left = _mm_cvtsi32_si128(int32_t(lanes[0].left | lanes[1].left << 8 | lanes[2].left << 24));
    if constexpr (R == Left) return;
    uint8_t *t = j.above;
    const uint32_t corner = lanes[1].above_left << 8 | lanes[0].above_left << 16 | lanes[2].above_left << 24;
    std::memcpy(t, &corner, 4);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i y = load128(ya + 2 * i);
        const __m128i uv = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(ua + i)),
                                             _mm_loadl_epi64(reinterpret_cast<const __m128i *>(va + i)));
        store128(t + 4 + 4 * i, _mm_unpacklo_epi8(y, uv));
        store128(t + 20 + 4 * i, _mm_unpackhi_epi8(y, uv));
    }
    for (; i < n; i++) {
        uint8_t *g = t + 4 + 4 * i;
        g[0] = ya[2 * i], g[1] = ua[i], g[2] = ya[2 * i + 1], g[3] = va[i];
    }
    if constexpr (R != Median) return;
    // Above-left of Y is two bytes back, of U and V four.
    const __m128i luma = _mm_set1_epi32(0x00FF00FF);
    for (i = 0; i < n; i += 4) {
        const uint8_t *g = t + 4 + 4 * i;
        const __m128i above = load128(g);
        const __m128i above_left =
            _mm_or_si128(_mm_and_si128(luma, load128(g - 2)), _mm_andnot_si128(luma, load128(g - 4)));
        const __m128i gradient = _mm_sub_epi8(above, above_left);
        store128(j.inputs + 8 * i, _mm_unpacklo_epi32(above, gradient));
        store128(j.inputs + 8 * i + 16, _mm_unpackhi_epi32(above, gradient));
    }
}

// Group i's two steps: the first from its inputs as they stand, the second
// from the bytes two further on (Y1's above sample and gradient, and its
// residual), the gradient and residual kept to lane 0.
template <int R>
inline __attribute__((always_inline)) __m128i lane_group(__m128i l, const uint8_t *in, const uint8_t *res,
                                                         uint8_t *out) {
    const __m128i low = _mm_cvtsi32_si128(255);
    l = lane_step<R>(l, load32(in), load32(in + 4), load32(res));
    _mm_storeu_si32(out, l);
    l = lane_step<R>(l, load32(in + 2), _mm_and_si128(load32(in + 6), low), _mm_and_si128(load32(res + 2), low));
    _mm_storeu_si32(out + 4, l);
    return l;
}

// The planes from the stored lanes, groups [0, n); the lanes' carried values.
template <int R, bool Chroma>
void lane_finish(const LaneJob &j, uint8_t *yd, uint8_t *ud, uint8_t *vd, int n, Lane lanes[3]) {
    const __m128i keep = _mm_set1_epi32(int32_t(0xFF00FFFF)), low = _mm_set1_epi32(255);
    const __m128i even = _mm_set1_epi16(255);
    // Four groups packed Y0 U Y1 V.
    auto packed = [&](int i) {
        const __m128i a = _mm_shuffle_epi32(load128(j.lanes + 8 * i), 0xD8);
        const __m128i b = _mm_shuffle_epi32(load128(j.lanes + 8 * i + 16), 0xD8);
        const __m128i first = _mm_unpacklo_epi64(a, b), second = _mm_unpackhi_epi64(a, b);
        __m128i p = _mm_or_si128(_mm_and_si128(first, keep), _mm_slli_epi32(_mm_and_si128(second, low), 16));
        if constexpr (R == PlaneCorrected) p = _mm_add_epi8(p, load128(j.above + 4 + 4 * i));
        return p;
    };
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i p0 = packed(i), p1 = packed(i + 4);
        store128(yd + 2 * i, _mm_packus_epi16(_mm_and_si128(p0, even), _mm_and_si128(p1, even)));
        if constexpr (Chroma) {
            const __m128i c = _mm_packus_epi16(_mm_srli_epi16(p0, 8), _mm_srli_epi16(p1, 8));
            _mm_storel_epi64(reinterpret_cast<__m128i *>(ud + i), _mm_packus_epi16(_mm_and_si128(c, even), c));
            _mm_storel_epi64(reinterpret_cast<__m128i *>(vd + i), _mm_packus_epi16(_mm_srli_epi16(c, 8), c));
        }
    }
    for (; i < n; i++) {
        const uint8_t *a = j.lanes + 8 * i, *b = a + 4;
        uint8_t y0 = a[0], u = a[1], y1 = b[0], v = a[3];
        if constexpr (R == PlaneCorrected) {
            const uint8_t *t = j.above + 4 + 4 * i;
            y0 = uint8_t(y0 + t[0]), u = uint8_t(u + t[1]), y1 = uint8_t(y1 + t[2]), v = uint8_t(v + t[3]);
        }
        yd[2 * i] = y0, yd[2 * i + 1] = y1;
        if constexpr (Chroma) ud[i] = u, vd[i] = v;
    }
    const uint32_t l = uint32_t(_mm_cvtsi128_si32(j.left));
    lanes[0].left = l & 255, lanes[1].left = l >> 8 & 255, lanes[2].left = l >> 24;
    if (R == Median && n > 0) {
        const uint8_t *t = j.above + 4 * n;
        lanes[0].above_left = t[2], lanes[1].above_left = t[1], lanes[2].above_left = t[3];
    }
}

// A code that no lookup of the multi-code table holds, read alone; the
// window values go in and come out by value so that the loop keeps them in
// registers.
struct SlowCode {
    uint64_t window;
    uint32_t count;
    const uint8_t *next;
    const uint8_t *table;
};
template <int B>
__attribute__((noinline)) SlowCode slow_code(SlowCode w, const CodeRun &c, uint8_t *out, const uint8_t *last,
                                             const uint8_t *start) {
    const uint8_t *const multi = reinterpret_cast<const uint8_t *>(c.multi);
    CodeReader br(start, 0);
    br.window = w.window, br.count = w.count, br.next = w.next, br.last = last;
    const uint32_t phase = uint32_t(w.table - multi) >> Multi<B>::phase_shift;
    *out = uint8_t(read_single(br, c.single[phase]));
    br.refill();
    return {br.window, br.count, br.next, multi + (((phase + 1) & c.phase_mask) << Multi<B>::phase_shift)};
}

// Reads the n codes of a row part into out (room for 8 bytes more) and
// meanwhile rebuilds the pending part of groups job in lanes, Rate groups
// each refill (one after each of the first Rate lookups), the rest after the
// last code. Written for the registers: the window, its count, the table and
// the output stay in them, the lookups of a refill unrolled.
// The lookups made.
template <int R, int Rate, int B>
int lane_part(CodeReader &r, const CodeRun &c, uint8_t *out, int n, LaneJob &j, int pairs) {
    const uint8_t *const multi = reinterpret_cast<const uint8_t *>(c.multi);
    const uint8_t *table = multi;
    uint64_t window = r.window;
    uint32_t count = r.count;
    const uint8_t *next = r.next;
    const uint8_t *const last = r.last;
    uint8_t *o = out;
    uint8_t *const end = out + n;
    const uint8_t *in = j.inputs, *res = j.res;
    uint8_t *lanes = j.lanes;
    __m128i left = j.left;
    int done = 0, blocks = 0;
    auto refill = [&]() __attribute__((always_inline)) {
        uint64_t v;
        std::memcpy(&v, next, 8);
        window |= __builtin_bswap64(v) >> count;
        next += (63 - count) >> 3;
        count |= 56;
        next = next < last ? next : last;
    };
    // One lookup; false when its codes would run past the part.
    auto lookup = [&](bool check) __attribute__((always_inline)) {
        uint64_t e;
        std::memcpy(&e, table + 8 * (window >> (64 - B)), 8);
        const uint32_t k = entry_count(e);
        if (__builtin_expect(!k || (check && k > uint32_t(end - o)), 0)) {
            const SlowCode w = slow_code<B>({window, count, next, table}, c, o, last, r.start);
            window = w.window, count = w.count, next = w.next, table = w.table;
            o++;
            return;
        }
        store_symbols(o, e);
        o += k;
        table = multi + (e & Multi<B>::phase_mask);
        window <<= (e & 63);
        count = uint8_t(count - uint8_t(e));
    };
    auto group = [&]() __attribute__((always_inline)) {
        left = lane_group<R>(left, in, res, lanes);
        in += 8, res += 4, lanes += 8;
    };
    const int last_block = pairs - Rate;
    // Distances, not pointers past the end: a flush reads nothing into no buffer.
    while (end - o >= Multi<B>::refill_lookups * MULTI_SYMBOLS) {
        refill();
        blocks++;
        if (done <= last_block) {
            done += Rate;
#pragma GCC unroll 8
            for (int k = 0; k < Multi<B>::refill_lookups; k++) {
                lookup(false);
                if (k < Rate) group();
            }
#pragma GCC unroll 8
            for (int k = Multi<B>::refill_lookups; k < Rate; k++) group();
        } else {
#pragma GCC unroll 8
            for (int k = 0; k < Multi<B>::refill_lookups; k++) lookup(false);
        }
    }
    // The last codes of the part, none read past it: the next part may
    // follow other tables.
    while (o < end) {
        refill();
        lookup(true);
        blocks++;
    }
    for (; done < pairs; done++) group();
    j.left = left;
    r.window = window, r.count = count, r.next = next;
    return Multi<B>::refill_lookups * blocks;
}
#endif

// Reads the n codes of a row part into out (room for 8 bytes more) and
// meanwhile rebuilds the part before it, job, as R into its planes, at
// per_block pairs for each refill, one after each lookup: the rebuilding (serial for the
// median) does not wait on the serial lookup chain, nor the chain on it;
// what is left of the job is rebuilt after the last code. The lookups of
// a refill fit the window it leaves; a code longer than
// a lookup is read alone. The chain is a load, a shift by the entry and a
// shift for the next index: the next phase's table is found beside it.
// Without Chroma the chroma residuals are dropped. The lookups made.
template <int R, bool Chroma, bool Luma, int B>
int decode_part(CodeReader &r, const CodeRun &c, uint8_t *out, int n, const Part &job, Lane lanes[3], int per_block) {
    CodeReader br = r;
    const uint8_t *const multi = reinterpret_cast<const uint8_t *>(c.multi);
    const uint8_t *table = multi;
    int pos = 0, lookups = 0;
    auto slow = [&] {
        const uint32_t phase = uint32_t(table - multi) >> Multi<B>::phase_shift;
        out[pos++] = uint8_t(read_single(br, c.single[phase]));
        table = multi + (((phase + 1) & c.phase_mask) << Multi<B>::phase_shift);
        br.refill();
    };
    auto take = [&](uint64_t e) __attribute__((always_inline)) {
        store_symbols(out + pos, e);
        pos += int(entry_count(e));
        table = multi + (e & Multi<B>::phase_mask);
        br.window <<= (e & 63);
        br.count -= uint32_t(e & 63);
    };
    auto lookup = [&]() __attribute__((always_inline)) {
        uint64_t e;
        std::memcpy(&e, table + 8 * br.peek(B), 8);
        lookups++;
        return e;
    };
    const uint8_t *const res = job.res;
    uint8_t *const yd = job.dst[0], *const ud = job.dst[1], *const vd = job.dst[2];
    const uint8_t *const ya = job.above[0], *const ua = job.above[1], *const va = job.above[2];
    uint32_t yl = lanes[0].left, ytl = lanes[0].above_left, ul = lanes[1].left, utl = lanes[1].above_left,
             vl = lanes[2].left, vtl = lanes[2].above_left;
    const int pairs = R == Nothing ? 0 : job.pairs;
    int done = 0;  // pairs of the job rebuilt
    auto rebuild_pair = [&]() __attribute__((always_inline)) {
        const int i = done++;
        if constexpr (R == Nothing) {
        } else if constexpr (Luma) {
            yd[2 * i] = rebuild<R>(yl, ytl, ya, 2 * i, res[2 * i]);
            yd[2 * i + 1] = rebuild<R>(yl, ytl, ya, 2 * i + 1, res[2 * i + 1]);
        } else {
            const uint8_t *g = res + 4 * i;
            yd[2 * i] = rebuild<R>(yl, ytl, ya, 2 * i, g[0]);
            yd[2 * i + 1] = rebuild<R>(yl, ytl, ya, 2 * i + 1, g[2]);
            if constexpr (Chroma) {
                ud[i] = rebuild<R>(ul, utl, ua, i, g[1]);
                vd[i] = rebuild<R>(vl, vtl, va, i, g[3]);
            }
        }
    };
    while (pos + Multi<B>::refill_lookups * MULTI_SYMBOLS <= n) {
        br.refill();
        for (int k = 0; k < Multi<B>::refill_lookups; k++) {
            const uint64_t e = lookup();
            if (__builtin_expect(!entry_count(e), 0))
                slow();
            else
                take(e);
            if constexpr (R != Nothing)
                if (k < per_block && done < pairs) rebuild_pair();
        }
        if constexpr (R != Nothing)
            for (int k = Multi<B>::refill_lookups; k < per_block && done < pairs; k++) rebuild_pair();
    }
    // The last codes of the part, none read past it: the next part may
    // follow other tables.
    while (pos < n) {
        br.refill();
        const uint64_t e = lookup();
        const int count = int(entry_count(e));
        if (!count || pos + count > n)
            slow();
        else
            take(e);
    }
    while (done < pairs) rebuild_pair();
    r = br;
    lanes[0].left = yl, lanes[0].above_left = ytl, lanes[1].left = ul, lanes[1].above_left = utl;
    lanes[2].left = vl, lanes[2].above_left = vtl;
    return lookups;
}

int huffyuv_decoder_close(CodecSession *session);

int decoder_setup(CodecSession *session) {
    auto *s = static_cast<HuffYuvState *>(session->private_state);
    s->session = session;
    s->flags = session->flags;
    dsp_kit_init(&s->dsp, session);
    s->width = session->width;
    s->height = session->height;
    still_image_init(session, &s->picture);
    s->interlaced = s->height > 288;
    if (image_check_dimensions(session, s->width, s->height) < 0) return -1;
    s->multi_codes = static_cast<uint64_t *>(memory_alloc((size_t(5) << WIDE_BITS) * sizeof(uint64_t)));
    s->residual_size = 2 * s->width + 8;
    s->residuals = static_cast<uint8_t *>(memory_alloc(2 * size_t(s->residual_size)));
    // Lanes of a row's groups: 4 bytes each, the above-left group and a vector's overrun.
    s->stage_size = 2 * s->width + 64;
    s->stage = static_cast<uint8_t *>(memory_alloc_zeroed(5 * size_t(s->stage_size)));
    s->lane_rebuild = HUFFYUV_LANES && (cpu_features_usable(session->cpu_feature_mask) & CpuFeature::Sse2);
    if (!s->multi_codes || !s->residuals || !s->stage) return -1;
    const int bps = session->bits_per_sample;
    if (session->extra_data_size > 0 && session->extra_data) {
        s->version = (bps & 7) && bps != 12 ? 1 : 2;
    } else {
        s->version = 0;
    }
    if (s->version == 2) {
        if (session->extra_data_size < 4) {
            log_message(nullptr, LogLevel::Error, "huffyuv: %d bytes of configuration, 4 needed\n",
                        session->extra_data_size);
            return -1;
        }
        const uint8_t *e = session->extra_data;
        s->predictor = e[0] & 63;
        s->decorrelate = (e[0] >> 6) & 1;
        s->bitstream_depth = e[1] ? e[1] : bps & ~7;
        const int il = (e[2] >> 4) & 3;
        if (il == 1) s->interlaced = 1;
        if (il == 2) s->interlaced = 0;
        s->per_frame_tables = (e[2] >> 6) & 1;
        if (read_code_tables(s, e + 4, session->extra_data_size - 4) < 0) return -1;
    } else {
        switch (bps & 7) {
        case 2: s->predictor = HuffYuvPredictor::Left, s->decorrelate = 1; break;
        case 3: s->predictor = HuffYuvPredictor::Plane, s->decorrelate = bps > 23; break;
        case 4: s->predictor = HuffYuvPredictor::Median, s->decorrelate = 0; break;
        default: s->predictor = HuffYuvPredictor::Left, s->decorrelate = 0; break;
        }
        s->bitstream_depth = bps & ~7;
        s->per_frame_tables = 0;
        const bool rgb = s->bitstream_depth >= 24;
        for (int i = 0; i < 3; i++) {
            const bool luma = i == 0 || rgb;
            std::memcpy(s->lengths[i], luma ? huffyuv_classic_luma_lengths : huffyuv_classic_chroma_lengths, 256);
            const uint8_t *words = luma ? huffyuv_classic_luma_code_words : huffyuv_classic_chroma_code_words;
            for (int j = 0; j < 256; j++) s->codes[i][j] = words[j];
        }
        if (build_tables(s) < 0) return -1;
    }
    switch (s->bitstream_depth) {
    case 12: session->pixel_layout = PixelLayout::Planar420; break;
    case 16: session->pixel_layout = PixelLayout::Planar422; break;
    case 24:
    case 32: session->pixel_layout = PixelLayout::Argb32; break;
    default:
        log_message(session, LogLevel::Error, "huffyuv: %d bits per pixel cannot be decoded\n", s->bitstream_depth);
        return -1;
    }
    // Pixel pairs carry the chroma; the median start needs four luma samples
    // and one chroma row below the seeded ones.
    if (s->bitstream_depth < 24) {
        const int first_median_row = 1 + s->interlaced;
        const int chroma_rows = s->bitstream_depth == 12 ? (s->height + 1) / 2 : s->height;
        if ((s->width & 1) || (s->predictor == HuffYuvPredictor::Median &&
                               (s->width < 4 || s->height <= first_median_row || chroma_rows <= first_median_row))) {
            log_message(session, LogLevel::Error, "huffyuv: a %dx%d picture cannot be coded in this mode\n", s->width,
                        s->height);
            return -1;
        }
    }
    return 0;
}

// A refused open is not closed by the codec layer: give back what it took.
int huffyuv_decoder_init(CodecSession *session) {
    if (decoder_setup(session) == 0) return 0;
    huffyuv_decoder_close(session);
    return -1;
}

// Tells the caller that the rows from band_end up to (not including) row y are final.
void report_band(HuffYuvState *s, int y) {
    CodecSession *session = s->session;
    if (!session->band_ready) return;
    const int first = s->band_end, rows = y - first;
    if (rows <= 0) return;
    const int chroma = s->bitstream_depth == 12 ? first / 2 : first;
    const Picture &p = s->picture;
    const int offsets[4] = {p.line_sizes[0] * first, p.line_sizes[1] * chroma, p.line_sizes[2] * chroma, 0};
    session->band_ready(session, &p, offsets, first, 3, rows);
    s->band_end = y;
}

// Row parts are read one ahead of their rebuilding: a part's codes are
// read while the part before it is rebuilt (flush rebuilds the last one).
struct YuvDecoder {
    CodeReader &r;
    CodeRun group_codes, luma_codes;
    uint8_t *buffers[2];  // residuals of the part read and of the part rebuilt
    bool chroma;          // false with the gray flag: chroma codes are read, not drawn
    Lane y, u, v;         // where the next part goes; the carried values as rebuilt so far
    Part pending{Nothing, false, 0, nullptr, {}, {}};
    int last_blocks = 1, last_codes = 1;  // refills per code of the last part read
    int bits = NARROW_BITS;                // of the lookups

    uint8_t *stage = nullptr;  // lane staging: a packed row, then two rows of inputs and two of lanes
    int stage_size = 0;
    bool lane_rebuild = false;  // group parts rebuilt in vector lanes

#if HUFFYUV_LANES
    // The pending part of groups rebuilt in lanes, about per_block groups each refill.
    template <int R, bool Chroma, int B>
    int run_lanes(const CodeRun &c, uint8_t *out, int n, int per_block) {
        Lane lanes[3] = {y, u, v};
        LaneJob j{pending.res, stage, stage + stage_size, stage + 3 * stage_size, _mm_setzero_si128()};
        const int pairs = pending.pairs;
        lane_start<R>(j, pending.above[0], pending.above[1], pending.above[2], pairs, lanes);
        int lookups;
        if (per_block <= 1)
            lookups = lane_part<R, 1, B>(r, c, out, n, j, pairs);
        else if (per_block == 2)
            lookups = lane_part<R, 2, B>(r, c, out, n, j, pairs);
        else if (per_block == 3)
            lookups = lane_part<R, 3, B>(r, c, out, n, j, pairs);
        else
            lookups = lane_part<R, 4, B>(r, c, out, n, j, pairs);
        lane_finish<R, Chroma>(j, pending.dst[0], pending.dst[1], pending.dst[2], pairs, lanes);
        y.left = lanes[0].left, y.above_left = lanes[0].above_left, u.left = lanes[1].left;
        u.above_left = lanes[1].above_left, v.left = lanes[2].left, v.above_left = lanes[2].above_left;
        return lookups / Multi<B>::refill_lookups;
    }
#endif
    template <int R, bool Chroma, bool Luma, int B>
    int run(const CodeRun &c, uint8_t *out, int n, int per_block) {
        Lane lanes[3] = {y, u, v};
        const int lookups = decode_part<R, Chroma, Luma, B>(r, c, out, n, pending, lanes, per_block);
        y.left = lanes[0].left, y.above_left = lanes[0].above_left, u.left = lanes[1].left;
        u.above_left = lanes[1].above_left, v.left = lanes[2].left, v.above_left = lanes[2].above_left;
        return lookups / Multi<B>::refill_lookups;
    }
    template <int R, int B>
    int run(const CodeRun &c, uint8_t *out, int n, int per_block) {
        if (pending.luma) return run<R, false, true, B>(c, out, n, per_block);
#if HUFFYUV_LANES
        if (lane_rebuild) {
            if (chroma) return run_lanes<R, true, B>(c, out, n, per_block);
            return run_lanes<R, false, B>(c, out, n, per_block);
        }
#endif
        if (chroma) return run<R, true, false, B>(c, out, n, per_block);
        return run<R, false, false, B>(c, out, n, per_block);
    }
    template <int B>
    int step(const CodeRun &c, uint8_t *out, int n, int per_block) {
        switch (pending.rebuild) {
        case Left: return run<Left, B>(c, out, n, per_block);
        case PlaneCorrected: return run<PlaneCorrected, B>(c, out, n, per_block);
        case Median: return run<Median, B>(c, out, n, per_block);
        default: return run<Nothing, false, false, B>(c, out, n, per_block);
        }
    }
    // Reads a part's codes (none with pairs 0) while rebuilding the pending
    // part; the refills made.
    int step(const CodeRun &c, uint8_t *out, int n) {
        // The pending part's pairs spread over the refills the new part
        // should take, as many per refill as the last part took.
        const int blocks = int(int64_t(last_blocks) * n / last_codes);
        const int per_block = blocks > 0 ? (pending.pairs + blocks - 1) / blocks : pending.pairs;
        return bits == WIDE_BITS ? step<WIDE_BITS>(c, out, n, per_block) : step<NARROW_BITS>(c, out, n, per_block);
    }
    void part(int rebuild, bool luma, int pairs) {
        uint8_t *out = pending.res == buffers[0] ? buffers[1] : buffers[0];
        const int n = luma ? 2 * pairs : 4 * pairs;
        const int blocks = step(luma ? luma_codes : group_codes, out, n);
        if (n >= 64) last_blocks = blocks + 1, last_codes = n;
        pending = {rebuild, luma, pairs, out, {y.dst, u.dst, v.dst}, {y.above, u.above, v.above}};
    }
    void flush() {
        step(group_codes, nullptr, 0);
        pending.rebuild = Nothing;
    }
    template <int R>
    void groups(int pairs) {
        part(R, false, pairs);
    }
    void groups(int rebuild, int pairs) { part(rebuild, false, pairs); }
    void luma(int rebuild, int pairs) { part(rebuild, true, pairs); }
};

// Every code takes at least one bit, so a picture whose codes run past the
// packet is caught within a row of its end instead of being filled out from
// zeros (for a large picture of a few bytes that took seconds).
int decode_yuv(HuffYuvState *s, CodeReader &r, int64_t size_bits) {
    Picture &p = s->picture;
    const int w = s->width, h = s->height, cw = w / 2;
    const bool is420 = s->bitstream_depth == 12;
    const int step = 1 + s->interlaced;
    uint8_t *Y = p.planes[0], *U = p.planes[1], *V = p.planes[2];
    const ptrdiff_t ly = p.line_sizes[0], lu = p.line_sizes[1], lv = p.line_sizes[2];
    auto ran_out = [&] { return r.bits_read() > size_bits; };
    V[0] = uint8_t(r.bits(8));
    Y[1] = uint8_t(r.bits(8));
    U[0] = uint8_t(r.bits(8));
    Y[0] = uint8_t(r.bits(8));
    YuvDecoder d{r, {}, {}, {s->residuals, s->residuals + s->residual_size}, !(s->flags & CodecFlag::Gray), {}, {}, {}};
    d.stage = s->stage, d.stage_size = s->stage_size, d.lane_rebuild = s->lane_rebuild;
    d.bits = s->multi_bits;
    // Bands are final once rebuilt.
    auto band = [&](int y) {
        if (!s->session->band_ready) return;
        d.flush();
        report_band(s, y);
    };
    d.group_codes.multi = s->multi_codes;
    d.group_codes.phase_mask = uint32_t(s->group_phases - 1);
    for (int p = 0; p < 4; p++) d.group_codes.single[p] = s->tables[GROUP_TABLES[p]].entries;
    d.luma_codes.multi = s->multi_codes + (4 << s->multi_bits);
    d.luma_codes.phase_mask = 0;
    d.luma_codes.single[0] = s->tables[0].entries;
    d.y.left = Y[1], d.u.left = U[0], d.v.left = V[0];
    // Points the lanes at luma row yr from sample x on and chroma row cr from x / 2 on.
    auto at = [&](int yr, int cr, int x) {
        d.y.dst = Y + yr * ly + x;
        d.u.dst = U + cr * lu + x / 2;
        d.v.dst = V + cr * lv + x / 2;
        d.y.above = d.y.dst - step * ly;
        d.u.above = d.u.dst - step * lu;
        d.v.above = d.v.dst - step * lv;
    };
    at(0, 0, 2);
    d.groups<Left>(cw - 1);
    if (s->predictor == HuffYuvPredictor::Left || s->predictor == HuffYuvPredictor::Plane) {
        const bool plane = s->predictor == HuffYuvPredictor::Plane;
        for (int y = 1, cy = 1; y < h; y++, cy++) {
            if (is420) {
                at(y, 0, 0);
                d.luma(plane && y > s->interlaced ? PlaneCorrected : Left, cw);
                if (++y >= h) break;
            }
            band(y);
            at(y, cy, 0);
            d.groups(plane && cy > s->interlaced ? PlaneCorrected : Left, cw);
            if (ran_out()) return -1;
        }
        if (ran_out()) return -1;
        d.flush();
        report_band(s, h);
        return 0;
    }
    if (s->predictor != HuffYuvPredictor::Median) {
        log_message(s->session, LogLevel::Error, "huffyuv: predictor %d is not defined\n", s->predictor);
        return -1;
    }
    if (s->interlaced) {
        band(1);
        at(1, 1, 0);
        d.groups<Left>(cw);
    }
    const int r0 = step;
    band(r0);
    // The first four luma and two chroma samples of the row below row 0 are
    // left predicted; the rest of it is the first median row part.
    at(r0, r0, 0);
    d.groups<Left>(2);
    at(r0, r0, 4);
    d.flush();
    d.y.above_left = Y[3], d.u.above_left = U[1], d.v.above_left = V[1];
    d.groups<Median>(cw - 2);
    for (int y = r0 + 1, cy = r0 + 1; y < h; y++, cy++) {
        if (is420) {
            while (2 * cy > y && y < h) {
                at(y, 0, 0);
                d.luma(Median, cw);
                y++;
            }
            if (y >= h) break;
        }
        if (ran_out()) return -1;
        band(y);
        at(y, cy, 0);
        d.groups<Median>(cw);
    }
    if (ran_out()) return -1;
    d.flush();
    report_band(s, h);
    return 0;
}

// Pixels of one row part: residuals of B, G and R added to the running
// values, and with plane correction the pixel below added on; the fourth
// byte of each pixel is left as it is.
template <bool Corrected, bool Depth32>
void rebuild_rgb(CodeReader &r, const HuffYuvState *s, uint8_t *dst, const uint8_t *below, int n, uint32_t acc[3]) {
    CodeReader br = r;
    const VlcEntry *const joint = s->tables[3].entries ? s->tables[3].entries : no_joint_codes;
    const VlcEntry *const t0 = s->tables[0].entries, *const t1 = s->tables[1].entries;
    const VlcEntry *const t2 = s->tables[2].entries;
    const uint32_t *const map = s->rgb_joint_map;
    const bool decorrelate = s->decorrelate;
    uint32_t b = acc[0], g = acc[1], rr = acc[2];
    for (int i = 0; i < n; i++) {
        // A joint code takes at most 11 bits and the single reads top up
        // the window themselves: one refill serves two pixels.
        if (!(i & 1)) br.refill();
        uint32_t db, dg, dr;
        const VlcEntry e = joint[br.peek(JOINT_BITS)];
        if (__builtin_expect(e.length > 0, 1)) {
            br.skip(e.length);
            const uint32_t word = map[uint16_t(e.symbol)];
            db = word, dg = word >> 8, dr = word >> 16;
        } else if (decorrelate) {
            dg = read_single(br, t1);
            db = read_single(br, t0) + dg;
            dr = read_single(br, t2) + dg;
        } else {
            db = read_single(br, t0);
            dg = read_single(br, t1);
            dr = read_single(br, t2);
        }
        if constexpr (Depth32) read_single(br, t2);
        b = (b + db) & 255, g = (g + dg) & 255, rr = (rr + dr) & 255;
        uint8_t *px = dst + 4 * i;
        if constexpr (Corrected) {
            const uint8_t *q = below + 4 * i;
            px[0] = uint8_t(b + q[0]), px[1] = uint8_t(g + q[1]), px[2] = uint8_t(rr + q[2]);
        } else {
            px[0] = uint8_t(b), px[1] = uint8_t(g), px[2] = uint8_t(rr);
        }
    }
    acc[0] = b, acc[1] = g, acc[2] = rr;
    r = br;
}

int decode_rgb(HuffYuvState *s, CodeReader &r, int64_t size_bits) {
    Picture &p = s->picture;
    const int w = s->width, h = s->height;
    const int step = 1 + s->interlaced;
    const ptrdiff_t ls = p.line_sizes[0];
    const bool depth32 = s->bitstream_depth != 24;
    uint8_t *bottom = p.planes[0] + (h - 1) * ls;
    if (depth32) r.bits(8);
    uint32_t acc[3];
    acc[2] = bottom[2] = uint8_t(r.bits(8));
    acc[1] = bottom[1] = uint8_t(r.bits(8));
    acc[0] = bottom[0] = uint8_t(r.bits(8));
    if (!depth32) r.bits(8);
    if (s->predictor != HuffYuvPredictor::Left && s->predictor != HuffYuvPredictor::Plane) {
        log_message(s->session, LogLevel::Error, "huffyuv: predictor %d is not defined for RGB\n", s->predictor);
        return -1;
    }
    auto part = [&](uint8_t *dst, const uint8_t *below, int n) {
        if (below) {
            if (depth32)
                rebuild_rgb<true, true>(r, s, dst, below, n, acc);
            else
                rebuild_rgb<true, false>(r, s, dst, below, n, acc);
        } else {
            if (depth32)
                rebuild_rgb<false, true>(r, s, dst, below, n, acc);
            else
                rebuild_rgb<false, false>(r, s, dst, below, n, acc);
        }
    };
    part(bottom + 4, nullptr, w - 1);
    for (int y = h - 2; y >= 0; y--) {
        uint8_t *row = p.planes[0] + y * ls;
        const bool corrected = s->predictor == HuffYuvPredictor::Plane && y < h - 1 - s->interlaced;
        part(row, corrected ? row + step * ls : nullptr, w);
        if (r.bits_read() > size_bits) return -1;
    }
    if (r.bits_read() > size_bits) return -1;
    report_band(s, h);
    return 0;
}

int huffyuv_decoder_decode_packet(CodecSession *session, void *out, int *got, const uint8_t *data, int size) {
    auto *s = static_cast<HuffYuvState *>(session->private_state);
    *got = 0;
    if (size < 0 || uint32_t(size) >= (1u << 28) - 8) return -1;
    void *grown = buffer_grow(s->input_copy, &s->input_copy_size, uint32_t(size) + PACKET_PADDING);
    if (!grown) return -1;
    s->input_copy = static_cast<uint8_t *>(grown);
    const int words = size / 4;
    s->dsp.swap_bytes_32(reinterpret_cast<uint32_t *>(s->input_copy), reinterpret_cast<const uint32_t *>(data), words);
    std::memcpy(s->input_copy + 4 * words, data + 4 * words, size_t(size - 4 * words));
    std::memset(s->input_copy + size, 0, PACKET_PADDING);
    if (still_image_acquire(session, &s->picture, s->width, s->height, "huffyuv") < 0) return -1;
    int table_bytes = 0;
    if (s->per_frame_tables) {
        table_bytes = read_code_tables(s, s->input_copy, size);
        if (table_bytes < 0) return -1;
    }
    s->band_end = 0;
    CodeReader reader(s->input_copy + table_bytes, size - table_bytes);
    const int64_t size_bits = int64_t(size - table_bytes) * 8;
    if ((s->bitstream_depth < 24 ? decode_yuv(s, reader, size_bits) : decode_rgb(s, reader, size_bits)) < 0) {
        log_message(session, LogLevel::Error, "huffyuv: the picture is damaged: its codes run past its packet\n");
        return -1;
    }
    still_image_output(&s->picture, static_cast<Picture *>(out), got);
    // A packet holds one picture: the words the codes end in plus the
    // tables may fall short of the packet, whose rest is padding and must
    // not be taken for another picture.
    return size;
}

int huffyuv_decoder_close(CodecSession *session) {
    auto *s = static_cast<HuffYuvState *>(session->private_state);
    still_image_release(session, &s->picture);
    memory_free(s->input_copy);
    s->input_copy = nullptr;
    free_tables(s);
    memory_free(s->multi_codes);
    s->multi_codes = nullptr;
    memory_free(s->residuals);
    s->residuals = nullptr;
    memory_free(s->stage);
    s->stage = nullptr;
    return 0;
}

}  // namespace

Codec huffyuv_decoder = {"huffyuv", MediaType::Video, CodecIdentifier::HuffYuv, int32_t(sizeof(HuffYuvState)),
                         huffyuv_decoder_init, nullptr, huffyuv_decoder_close, huffyuv_decoder_decode_packet, 0,
                         nullptr, nullptr, nullptr, nullptr};
Codec zlvhuff_decoder = {"zlvhuff", MediaType::Video, CodecIdentifier::Zlvhuff, int32_t(sizeof(HuffYuvState)),
                         huffyuv_decoder_init, nullptr, huffyuv_decoder_close, huffyuv_decoder_decode_packet, 0,
                         nullptr, nullptr, nullptr, nullptr};
