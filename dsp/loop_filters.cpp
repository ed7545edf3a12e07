// Plain loop and deblocking filters: the H.261 loop filter, the H.263 Annex J
// deblocking filter and the H.264 normal and strong-chroma edge filters.
// The H.263 filter is one template over its direction: across is the step
// from q0 to q1 (one sample for a vertical edge, one row for a horizontal
// one), along the step to the next sample of the edge. The H.264 filters run
// over rows of contiguous samples, vertical edges through transposed copies.
#include "dsp/loop_filters.h"

#include <bit>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <type_traits>

#include "dsp/dsp_kit.h"
#include "dsp/dsp_tables.h"
#include "dsp/generic_vectors.h"

#define LOOP_FILTER_VECTOR_SHUFFLES DSP_GENERIC_VECTORS
// The edge kernels in vectors also take lane order for byte order.
#define LOOP_FILTER_VECTOR_KERNELS DSP_GENERIC_VECTORS_LE

const uint8_t dsp_h263_loop_filter_strength[32] = {
    0, 1, 1, 2, 2, 3, 3, 4, 4, 4, 5, 5, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10, 10, 11, 11, 11, 12, 12, 12,
};

namespace {

[[maybe_unused]] inline uint16_t byteswap(uint16_t v) { return __builtin_bswap16(v); }
[[maybe_unused]] inline uint32_t byteswap(uint32_t v) { return __builtin_bswap32(v); }
[[maybe_unused]] inline uint64_t byteswap(uint64_t v) { return __builtin_bswap64(v); }

inline int clip3(int lo, int hi, int v) { return v < lo ? lo : (v > hi ? hi : v); }

// Across a vertical edge the filter runs along a row; across a horizontal one along a column.
template <bool VerticalEdge>
struct EdgeSteps {
    static int across(int stride) { return VerticalEdge ? 1 : stride; }
    static int along(int stride) { return VerticalEdge ? stride : 1; }
};

template <bool VerticalEdge>
void h263_deblock(uint8_t *src, int stride, int qscale) {
    const int across = EdgeSteps<VerticalEdge>::across(stride), along = EdgeSteps<VerticalEdge>::along(stride);
    const int strength = dsp_h263_loop_filter_strength[qscale];
    const uint8_t *clip = dsp_clip_table;
    for (int i = 0; i < 8; i++, src += along) {
        const int p1 = src[-2 * across], p0 = src[-across], q0 = src[0], q1 = src[across];
        int d = (p1 - q1) + 4 * (q0 - p0);
        d = (d + (d < 0 ? 7 : 0)) >> 3;  // division by 8 towards zero

        // Up-down ramp: full correction for small steps, fading out to none at 2 S.
        int d1;
        if (d < -2 * strength)
            d1 = 0;
        else if (d < -strength)
            d1 = -2 * strength - d;
        else if (d < strength)
            d1 = d;
        else if (d < 2 * strength)
            d1 = 2 * strength - d;
        else
            d1 = 0;

        src[-across] = clip[p0 + d1];
        src[0] = clip[q0 - d1];

        const int limit = std::abs(d1) >> 1;
        const int d2 = clip3(-limit, limit, (p1 - q1) / 4);
        src[-2 * across] = static_cast<uint8_t>(p1 - d2);
        src[across] = static_cast<uint8_t>(q1 + d2);
    }
}

}  // namespace

// Vertical [1 2 1] into quarter units, then horizontal [1 2 1] into sixteenths
// and one rounding; border rows and columns take the [0 1 0] tap instead.
void dsp_h261_smooth_block(uint8_t *block, int stride) {
    int t[8][8];
    const uint8_t *s = block;
    for (int x = 0; x < 8; x++) {
        t[0][x] = 4 * s[x];
        t[7][x] = 4 * s[7 * stride + x];
    }
    for (int y = 1; y < 7; y++)
        for (int x = 0; x < 8; x++) t[y][x] = s[(y - 1) * stride + x] + 2 * s[y * stride + x] + s[(y + 1) * stride + x];
    for (int y = 0; y < 8; y++) {
        uint8_t *d = block + y * stride;
        d[0] = static_cast<uint8_t>((t[y][0] + 2) >> 2);
        for (int x = 1; x < 7; x++) d[x] = static_cast<uint8_t>((t[y][x - 1] + 2 * t[y][x] + t[y][x + 1] + 8) >> 4);
        d[7] = static_cast<uint8_t>((t[y][7] + 2) >> 2);
    }
}

void dsp_h263_deblock_horizontal(uint8_t *src, int stride, int qscale) { h263_deblock<false>(src, stride, qscale); }
void dsp_h263_deblock_vertical(uint8_t *src, int stride, int qscale) { h263_deblock<true>(src, stride, qscale); }

// Across a horizontal edge the 16 columns are contiguous in every row, so the
// filter runs branch-free along the rows: each column's decisions become
// masks, which lets the compiler keep the columns in vector registers.
namespace {

// The sums stay within 16 bits (the widest, 4 (q0 - p0) + (p1 - q1) + 4, is
// under 1300 in size), so every value is an int16_t: the vectoriser then packs
// eight columns to a register instead of four.
// Samples of a line in one word, the first in the low byte.
template <typename Word>
inline Word load_word(const uint8_t *p) {
    Word w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big) w = byteswap(w);
    return w;
}

template <typename Word>
inline void store_word(uint8_t *p, Word w) {
    if constexpr (std::endian::native == std::endian::big) w = byteswap(w);
    std::memcpy(p, &w, sizeof w);
}

[[maybe_unused]] inline int16_t abs16(int16_t v) { return static_cast<int16_t>(v < 0 ? -v : v); }
[[maybe_unused]] inline int16_t clip16(int16_t lo, int16_t hi, int16_t v) { return v < lo ? lo : (v > hi ? hi : v); }

#if !LOOP_FILTER_VECTOR_KERNELS
[[gnu::noinline]] void luma_rows(uint8_t *__restrict r_p1, uint8_t *__restrict r_p0, uint8_t *__restrict r_q0,
                                 uint8_t *__restrict r_q1, const uint8_t *__restrict r_p2,
                                 const uint8_t *__restrict r_q2, const int16_t *__restrict limits, int alpha_in,
                                 int beta_in) {
    const int16_t alpha = static_cast<int16_t>(alpha_in), beta = static_cast<int16_t>(beta_in);
    for (int i = 0; i < 16; i++) {
        const int16_t p0 = r_p0[i], p1 = r_p1[i], p2 = r_p2[i], q0 = r_q0[i], q1 = r_q1[i], q2 = r_q2[i];
        const int16_t limit = limits[i];
        const int16_t on = static_cast<int16_t>(-(int(limit >= 0) & int(abs16(static_cast<int16_t>(p0 - q0)) < alpha) &
                                                 int(abs16(static_cast<int16_t>(p1 - p0)) < beta) &
                                                 int(abs16(static_cast<int16_t>(q1 - q0)) < beta)));
        const int16_t ap = static_cast<int16_t>(-(abs16(static_cast<int16_t>(p2 - p0)) < beta));
        const int16_t aq = static_cast<int16_t>(-(abs16(static_cast<int16_t>(q2 - q0)) < beta));
        const int16_t tc = static_cast<int16_t>(limit - ap - aq);
        const int16_t raw = static_cast<int16_t>((((q0 - p0) * 4) + (p1 - q1) + 4) >> 3);
        const int16_t delta = static_cast<int16_t>(clip16(static_cast<int16_t>(-tc), tc, raw) & on);
        const int16_t average = static_cast<int16_t>((p0 + q0 + 1) >> 1);
        const int16_t dp1 = static_cast<int16_t>(
            clip16(static_cast<int16_t>(-limit), limit, static_cast<int16_t>(((p2 + average) >> 1) - p1)) & on & ap);
        const int16_t dq1 = static_cast<int16_t>(
            clip16(static_cast<int16_t>(-limit), limit, static_cast<int16_t>(((q2 + average) >> 1) - q1)) & on & aq);
        r_p0[i] = static_cast<uint8_t>(clip16(0, 255, static_cast<int16_t>(p0 + delta)));
        r_q0[i] = static_cast<uint8_t>(clip16(0, 255, static_cast<int16_t>(q0 - delta)));
        r_p1[i] = static_cast<uint8_t>(p1 + dp1);
        r_q1[i] = static_cast<uint8_t>(q1 + dq1);
    }
}

#endif

#if !LOOP_FILTER_VECTOR_KERNELS
// The strong filter of intra edges over sixteen contiguous columns, one row
// pointer each for p3 to q3, branch-free in 16-bit lanes like the one above.

[[gnu::noinline]] void strong_rows(const uint8_t *__restrict r_p3, uint8_t *__restrict r_p2, uint8_t *__restrict r_p1,
                                   uint8_t *__restrict r_p0, uint8_t *__restrict r_q0, uint8_t *__restrict r_q1,
                                   uint8_t *__restrict r_q2, const uint8_t *__restrict r_q3, int alpha_in, int beta_in) {
    const int16_t alpha = static_cast<int16_t>(alpha_in), beta = static_cast<int16_t>(beta_in);
    const int16_t near = static_cast<int16_t>((alpha_in >> 2) + 2);
    for (int i = 0; i < 16; i++) {
        const int16_t p0 = r_p0[i], p1 = r_p1[i], p2 = r_p2[i], p3 = r_p3[i];
        const int16_t q0 = r_q0[i], q1 = r_q1[i], q2 = r_q2[i], q3 = r_q3[i];
        const int16_t d = abs16(static_cast<int16_t>(p0 - q0));
        // Decisions as all-ones or zero masks, selections as and/or.
        const int16_t on = static_cast<int16_t>(-(int(d < alpha) & int(abs16(static_cast<int16_t>(p1 - p0)) < beta) &
                                                 int(abs16(static_cast<int16_t>(q1 - q0)) < beta)));
        const int16_t strong = static_cast<int16_t>(on & -(d < near));
        const int16_t ap = static_cast<int16_t>(strong & -(abs16(static_cast<int16_t>(p2 - p0)) < beta));
        const int16_t aq = static_cast<int16_t>(strong & -(abs16(static_cast<int16_t>(q2 - q0)) < beta));
        const int16_t weak_p0 = static_cast<int16_t>((2 * p1 + p0 + q1 + 2) >> 2);
        const int16_t weak_q0 = static_cast<int16_t>((2 * q1 + q0 + p1 + 2) >> 2);
        const int16_t full_p0 = static_cast<int16_t>((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
        const int16_t full_q0 = static_cast<int16_t>((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
        const int16_t full_p1 = static_cast<int16_t>((p2 + p1 + p0 + q0 + 2) >> 2);
        const int16_t full_q1 = static_cast<int16_t>((p0 + q0 + q1 + q2 + 2) >> 2);
        const int16_t full_p2 = static_cast<int16_t>((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
        const int16_t full_q2 = static_cast<int16_t>((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
        const int16_t new_p0 = static_cast<int16_t>((full_p0 & ap) | (weak_p0 & ~ap));
        const int16_t new_q0 = static_cast<int16_t>((full_q0 & aq) | (weak_q0 & ~aq));
        r_p0[i] = static_cast<uint8_t>((new_p0 & on) | (p0 & ~on));
        r_q0[i] = static_cast<uint8_t>((new_q0 & on) | (q0 & ~on));
        r_p1[i] = static_cast<uint8_t>((full_p1 & ap) | (p1 & ~ap));
        r_q1[i] = static_cast<uint8_t>((full_q1 & aq) | (q1 & ~aq));
        r_p2[i] = static_cast<uint8_t>((full_p2 & ap) | (p2 & ~ap));
        r_q2[i] = static_cast<uint8_t>((full_q2 & aq) | (q2 & ~aq));
    }
}

#if LOOP_FILTER_VECTOR_SHUFFLES
// Sixteen lines and the rows across them trade places in the compiler's
// generic 16-byte vectors (GCC and Clang lower them to whatever registers
// the target has, plain scalar code included): interleaving bytes, then
// pairs, quads and halves, a few shuffles where word arithmetic takes hundreds.
constexpr bool vector_transposes = std::endian::native == std::endian::little;
#else
constexpr bool vector_transposes = false;
#endif

#endif

// Eight lines of eight samples turned into eight columns: word r holds line
// r, its first sample in the low byte; afterwards word k holds sample k of
// every line. Quadrants, then pairs, then single samples trade places.
[[maybe_unused]] inline void transpose8x8(uint64_t (&w)[8]) {
    auto trade = [&w](int a, int b, int shift, uint64_t mask) {
        const uint64_t t = ((w[a] >> shift) ^ w[b]) & mask;
        w[a] ^= t << shift;
        w[b] ^= t;
    };
    for (int i = 0; i < 4; i++) trade(i, i + 4, 32, 0x00000000FFFFFFFFull);
    for (int i : {0, 1, 4, 5}) trade(i, i + 2, 16, 0x0000FFFF0000FFFFull);
    for (int i : {0, 2, 4, 6}) trade(i, i + 1, 8, 0x00FF00FF00FF00FFull);
}

#if LOOP_FILTER_VECTOR_SHUFFLES
using Bytes16 = uint8_t __attribute__((vector_size(16)));
using Halves16 = uint64_t __attribute__((vector_size(16)));

// The low (Lo) or high halves of a and b interleaved in units of 1, 2, 4 or 8 bytes.
template <int Unit, bool Lo>
inline Bytes16 interleave(Bytes16 a, Bytes16 b) {
    constexpr int o = Lo ? 0 : 8;
    if constexpr (Unit == 1)
        return __builtin_shufflevector(a, b, o, o + 16, o + 1, o + 17, o + 2, o + 18, o + 3, o + 19, o + 4, o + 20,
                                       o + 5, o + 21, o + 6, o + 22, o + 7, o + 23);
    else if constexpr (Unit == 2)
        return __builtin_shufflevector(a, b, o, o + 1, o + 16, o + 17, o + 2, o + 3, o + 18, o + 19, o + 4, o + 5,
                                       o + 20, o + 21, o + 6, o + 7, o + 22, o + 23);
    else if constexpr (Unit == 4)
        return __builtin_shufflevector(a, b, o, o + 1, o + 2, o + 3, o + 16, o + 17, o + 18, o + 19, o + 4, o + 5,
                                       o + 6, o + 7, o + 20, o + 21, o + 22, o + 23);
    else
        return __builtin_shufflevector(a, b, o, o + 1, o + 2, o + 3, o + 4, o + 5, o + 6, o + 7, o + 16, o + 17,
                                       o + 18, o + 19, o + 20, o + 21, o + 22, o + 23);
}

[[maybe_unused]] inline Bytes16 two_lines(uint64_t first, uint64_t second) {
    const Halves16 h = {first, second};
    return std::bit_cast<Bytes16>(h);
}

// Sixteen lines of eight samples (word i holds line i, its first sample in
// the low byte) as rows of sixteen: row k holds sample k of every line.
// Rows past `count` (at most N) are not written.
template <int N>
inline void lines_to_rows(uint8_t (&rows)[N][16], const uint64_t (&w)[16], int count) {
    Bytes16 a[8];
    for (int i = 0; i < 8; i++) a[i] = interleave<1, true>(two_lines(w[2 * i], 0), two_lines(w[2 * i + 1], 0));
    Bytes16 b[8];  // quads of lines 4j..4j+3: samples 0-3 (b[2j]) and 4-7 (b[2j + 1])
    for (int j = 0; j < 4; j++) {
        b[2 * j] = interleave<2, true>(a[2 * j], a[2 * j + 1]);
        b[2 * j + 1] = interleave<2, false>(a[2 * j], a[2 * j + 1]);
    }
    for (int half = 0; half < 2; half++) {  // samples 0-3, then 4-7
        for (int pair = 0; pair < 2; pair++) {
            if (4 * half + 2 * pair >= count) return;
            const Bytes16 low = pair ? interleave<4, false>(b[half], b[2 + half]) : interleave<4, true>(b[half], b[2 + half]);
            const Bytes16 high =
                pair ? interleave<4, false>(b[4 + half], b[6 + half]) : interleave<4, true>(b[4 + half], b[6 + half]);
            const Bytes16 first = interleave<8, true>(low, high), second = interleave<8, false>(low, high);
            std::memcpy(rows[4 * half + 2 * pair], &first, 16);
            std::memcpy(rows[4 * half + 2 * pair + 1], &second, 16);
        }
    }
}

// The reverse for `count` consecutive rows from `first`: out holds line l's
// samples at bytes 8l.. (count of them).
template <int N>
inline void rows_to_lines(uint8_t (&out)[16][8], const uint8_t (&rows)[N][16], int first, int count) {
    Bytes16 r[8];
    for (int k = 0; k < count; k++) std::memcpy(&r[k], rows[first + k], 16);
    for (int k = count; k < 8; k++) r[k] = Bytes16{};
    Bytes16 a[8];  // a[2k]: lines 0-7 of rows 2k, 2k+1 as byte pairs; a[2k+1]: lines 8-15
    for (int k = 0; k < 4; k++) {
        a[2 * k] = interleave<1, true>(r[2 * k], r[2 * k + 1]);
        a[2 * k + 1] = interleave<1, false>(r[2 * k], r[2 * k + 1]);
    }
    for (int part = 0; part < 2; part++) {  // lines 0-7, then 8-15
        for (int quad = 0; quad < 2; quad++) {  // lines 0-3 and 4-7 of the part
            const Bytes16 front = quad ? interleave<2, false>(a[part], a[2 + part]) : interleave<2, true>(a[part], a[2 + part]);
            const Bytes16 back =
                quad ? interleave<2, false>(a[4 + part], a[6 + part]) : interleave<2, true>(a[4 + part], a[6 + part]);
            const Bytes16 first_pair = interleave<4, true>(front, back), second_pair = interleave<4, false>(front, back);
            std::memcpy(out[8 * part + 4 * quad], &first_pair, 16);
            std::memcpy(out[8 * part + 4 * quad + 2], &second_pair, 16);
        }
    }
}
#endif

#if LOOP_FILTER_VECTOR_KERNELS
// Whole edges in generic vectors: sixteen samples of a row in bytes, where
// the decisions become lane masks and p1 and q1 stay within bytes; only the
// signed correction of p0 and q0 takes sixteen 16-bit lanes.
using Signed8x16 = int8_t __attribute__((vector_size(16)));
using Signed16x8 = int16_t __attribute__((vector_size(16)));

inline Bytes16 load_row(const uint8_t *p) {
    Bytes16 v;
    std::memcpy(&v, p, 16);
    return v;
}
inline void store_row(uint8_t *p, Bytes16 v) { std::memcpy(p, &v, 16); }
inline Bytes16 splat(int v) { return Bytes16{} + static_cast<uint8_t>(v); }
inline Bytes16 lane_min(Bytes16 a, Bytes16 b) { return a < b ? a : b; }
inline Bytes16 lane_max(Bytes16 a, Bytes16 b) { return a > b ? a : b; }
inline Bytes16 absolute_difference(Bytes16 a, Bytes16 b) { return lane_max(a, b) - lane_min(a, b); }
// All ones where a >= b.
inline Bytes16 at_least(Bytes16 a, Bytes16 b) { return std::bit_cast<Bytes16>(lane_max(a, b) == a); }
// All ones where a >= limit: a threshold of 256 or more stops no difference,
// one of 0 or less every difference (bytes alone would wrap them).
inline Bytes16 reaches(Bytes16 a, int limit) {
    if (limit <= 0) return ~Bytes16{};
    if (limit > 255) return Bytes16{};
    return at_least(a, splat(limit));
}
inline bool any_lane(Bytes16 mask) {
    const Halves16 h = std::bit_cast<Halves16>(mask);
    return (h[0] | h[1]) != 0;
}
// Lanes 0-7 (Lo) or 8-15 of bytes as 16-bit values (little-endian, as the
// transposes assume), and two such halves back into bytes (values 0..255).
template <bool Lo>
inline Signed16x8 widen(Bytes16 v) {
    return std::bit_cast<Signed16x8>(interleave<1, Lo>(v, Bytes16{}));
}
inline Bytes16 narrow(Signed16x8 lo, Signed16x8 hi) {
    return __builtin_shufflevector(std::bit_cast<Bytes16>(lo), std::bit_cast<Bytes16>(hi), 0, 2, 4, 6, 8, 10, 12, 14,
                                   16, 18, 20, 22, 24, 26, 28, 30);
}
inline Signed16x8 clamp_lanes(Signed16x8 v, Signed16x8 lo, Signed16x8 hi) {
    v = v < lo ? lo : v;
    return v > hi ? hi : v;
}
// (a + b + 1) >> 1 (written as a lane loop, which compilers turn into their
// rounding-average instruction) and (a + b) >> 1.
inline Bytes16 average_up(Bytes16 a, Bytes16 b) {
    Bytes16 r;
    for (int i = 0; i < 16; i++) r[i] = static_cast<uint8_t>((a[i] + b[i] + 1) >> 1);
    return r;
}
inline Bytes16 average_down(Bytes16 a, Bytes16 b) { return average_up(a, b) - ((a ^ b) & 1); }
// a - b and a + b held to 0..255.
inline Bytes16 minus_held(Bytes16 a, Bytes16 b) { return lane_max(a, b) - b; }
inline Bytes16 plus_held(Bytes16 a, Bytes16 b) { return lane_min(a, ~b) + b; }

// The four segments' tc0 over their four lanes each.
inline Bytes16 segment_lanes(const int8_t tc0[4]) {
    using Words = uint32_t __attribute__((vector_size(16)));
    uint32_t w;
    std::memcpy(&w, tc0, 4);
    const Bytes16 v = std::bit_cast<Bytes16>(Words{w, 0, 0, 0});
    const Bytes16 twice = interleave<1, true>(v, v);
    return interleave<2, true>(twice, twice);
}

// p0 and q0 moved by (4 (q0 - p0) + (p1 - q1) + 4) >> 3 held within -tc..tc
// (0 in lanes left alone). That step equals (q0 - p0 + ((p1 - q1) >> 2) + 1) >> 1.
inline void correct_edge(Bytes16 &p0b, Bytes16 &q0b, Bytes16 p1b, Bytes16 q1b, Bytes16 tc) {
    Signed16x8 p0s[2], q0s[2];
    auto half = [&](auto lo) {
        constexpr bool Lo = decltype(lo)::value;
        const Signed16x8 p0 = widen<Lo>(p0b), q0 = widen<Lo>(q0b), limit = widen<Lo>(tc);
        const Signed16x8 delta = clamp_lanes(((q0 - p0) + ((widen<Lo>(p1b) - widen<Lo>(q1b)) >> 2) + 1) >> 1, -limit, limit);
        const Signed16x8 zero{}, top = zero + 255;
        p0s[!Lo] = clamp_lanes(p0 + delta, zero, top);
        q0s[!Lo] = clamp_lanes(q0 - delta, zero, top);
    };
    half(std::true_type{});
    half(std::false_type{});
    p0b = narrow(p0s[0], p0s[1]);
    q0b = narrow(q0s[0], q0s[1]);
}

struct LumaEdge {
    Bytes16 p2, p1, p0, q0, q1, q2;
};

inline Bytes16 load_quad(const uint8_t *p) {
    using Words = uint32_t __attribute__((vector_size(16)));
    uint32_t x;
    std::memcpy(&x, p, 4);
    return std::bit_cast<Bytes16>(Words{x, 0, 0, 0});
}

// Sixteen lines of four samples (the low bytes of `lines`) as four rows.
inline void rows_of_quads(Bytes16 (&rows)[4], const Bytes16 (&lines)[16]) {
    Bytes16 a[8], b[4];
    for (int i = 0; i < 8; i++) a[i] = interleave<1, true>(lines[2 * i], lines[2 * i + 1]);
    for (int j = 0; j < 4; j++) b[j] = interleave<2, true>(a[2 * j], a[2 * j + 1]);  // lines 4j..4j+3
    const Bytes16 low0 = interleave<4, true>(b[0], b[1]), low1 = interleave<4, false>(b[0], b[1]);
    const Bytes16 high0 = interleave<4, true>(b[2], b[3]), high1 = interleave<4, false>(b[2], b[3]);
    rows[0] = interleave<8, true>(low0, high0);
    rows[1] = interleave<8, false>(low0, high0);
    rows[2] = interleave<8, true>(low1, high1);
    rows[3] = interleave<8, false>(low1, high1);
}

// Sixteen lines of eight samples (the low halves of `lines`) as eight rows
// of sixteen, in registers: row k holds sample k of every line.
inline void rows_of_lines(Bytes16 (&rows)[8], const Bytes16 (&lines)[16]) {
    Bytes16 a[8];  // lines 2i and 2i+1 sample by sample
    for (int i = 0; i < 8; i++) a[i] = interleave<1, true>(lines[2 * i], lines[2 * i + 1]);
    Bytes16 b[8];  // lines 4j..4j+3: samples 0-3 (b[2j]) and 4-7 (b[2j + 1])
    for (int j = 0; j < 4; j++) {
        b[2 * j] = interleave<2, true>(a[2 * j], a[2 * j + 1]);
        b[2 * j + 1] = interleave<2, false>(a[2 * j], a[2 * j + 1]);
    }
    for (int half = 0; half < 2; half++) {
        const Bytes16 low0 = interleave<4, true>(b[half], b[2 + half]), low1 = interleave<4, false>(b[half], b[2 + half]);
        const Bytes16 high0 = interleave<4, true>(b[4 + half], b[6 + half]),
                      high1 = interleave<4, false>(b[4 + half], b[6 + half]);
        rows[4 * half] = interleave<8, true>(low0, high0);
        rows[4 * half + 1] = interleave<8, false>(low0, high0);
        rows[4 * half + 2] = interleave<8, true>(low1, high1);
        rows[4 * half + 3] = interleave<8, false>(low1, high1);
    }
}

// Four rows back as four samples of each of sixteen lines, from `first`.
inline void store_rows_as_quads(uint8_t *first, ptrdiff_t stride, Bytes16 r0, Bytes16 r1, Bytes16 r2, Bytes16 r3) {
    using Words = uint32_t __attribute__((vector_size(16)));
    const Bytes16 a[2] = {interleave<1, true>(r0, r1), interleave<1, false>(r0, r1)};
    const Bytes16 c[2] = {interleave<1, true>(r2, r3), interleave<1, false>(r2, r3)};
    for (int part = 0; part < 2; part++) {
        for (int quad = 0; quad < 2; quad++) {
            const Words w = std::bit_cast<Words>(quad ? interleave<2, false>(a[part], c[part])
                                                      : interleave<2, true>(a[part], c[part]));
            for (int k = 0; k < 4; k++, first += stride) {
                const uint32_t v = w[k];
                std::memcpy(first, &v, 4);
            }
        }
    }
}

// p2 to q2 of the sixteen lines of a vertical edge (q0 at pix), from the
// two overlapping quads p2..q0 and p0..q2 of each line.
inline LumaEdge gather_luma_edge(const uint8_t *pix, ptrdiff_t stride) {
    Bytes16 front[16], back[16];
    for (int r = 0; r < 16; r++, pix += stride) {
        front[r] = load_quad(pix - 3);
        back[r] = load_quad(pix - 1);
    }
    Bytes16 p[4], q[4];
    rows_of_quads(p, front);
    rows_of_quads(q, back);
    return {p[0], p[1], p[2], p[3], q[2], q[3]};
}

// The normal filter with tc0 per lane (negative, as a byte 128 or more, for
// none); false when no lane passes the thresholds, so nothing need be stored.
inline bool filter_luma_normal(LumaEdge &e, Bytes16 tc0, int alpha, int beta) {
    const Bytes16 on =
        ~(reaches(absolute_difference(e.p0, e.q0), alpha) | reaches(absolute_difference(e.p1, e.p0), beta) |
          reaches(absolute_difference(e.q1, e.q0), beta) | std::bit_cast<Bytes16>(std::bit_cast<Signed8x16>(tc0) < 0));
    if (!any_lane(on)) return false;
    const Bytes16 t0 = tc0 & on;
    const Bytes16 ap = ~reaches(absolute_difference(e.p2, e.p0), beta) & on;
    const Bytes16 aq = ~reaches(absolute_difference(e.q2, e.q0), beta) & on;
    const Bytes16 tc = t0 - ap - aq;  // the masks are all ones: one more each
    // p1 + clip(((p2 + ((p0 + q0 + 1) >> 1)) >> 1) - p1, tc0) is that mean held
    // within p1 -+ tc0; lanes left alone have a bound of 0.
    const Bytes16 mean = average_up(e.p0, e.q0), tp = t0 & ap, tq = t0 & aq;
    const Bytes16 p1 = lane_min(lane_max(average_down(e.p2, mean), minus_held(e.p1, tp)), plus_held(e.p1, tp));
    const Bytes16 q1 = lane_min(lane_max(average_down(e.q2, mean), minus_held(e.q1, tq)), plus_held(e.q1, tq));
    correct_edge(e.p0, e.q0, e.p1, e.q1, tc);
    e.p1 = p1;
    e.q1 = q1;
    return true;
}

// Lanes of `when` from a, the others from b.
inline Bytes16 select_lanes(Bytes16 when, Bytes16 a, Bytes16 b) { return (a & when) | (b & ~when); }

struct StrongEdge {
    Bytes16 p3, p2, p1, p0, q0, q1, q2, q3;
};

// The strong filter of intra edges; false when no lane passes the thresholds.
[[gnu::always_inline]] inline bool filter_luma_strong(StrongEdge &e, int alpha, int beta) {
    const Bytes16 step = absolute_difference(e.p0, e.q0);
    const Bytes16 on = ~(reaches(step, alpha) | reaches(absolute_difference(e.p1, e.p0), beta) |
                         reaches(absolute_difference(e.q1, e.q0), beta));
    if (!any_lane(on)) return false;
    // (2 p1 + p0 + q1 + 2) >> 2 is the mean of p1 and the lower mean of p0 and q1, rounded up.
    Bytes16 p0 = average_up(e.p1, average_down(e.p0, e.q1));
    Bytes16 q0 = average_up(e.q1, average_down(e.q0, e.p1));
    const Bytes16 strong = on & ~reaches(step, (alpha >> 2) + 2);
    const Bytes16 ap = strong & ~reaches(absolute_difference(e.p2, e.p0), beta);
    const Bytes16 aq = strong & ~reaches(absolute_difference(e.q2, e.q0), beta);
    if (any_lane(ap | aq)) {
        // The longer taps in 16-bit lanes; p1 + p0 + q0 and p0 + q0 + q1 recur in each.
        Signed16x8 full[6][2];  // p2, p1, p0, q0, q1, q2
        auto half = [&](auto lo) {
            constexpr bool Lo = decltype(lo)::value;
            const Signed16x8 p3 = widen<Lo>(e.p3), p2 = widen<Lo>(e.p2), p1 = widen<Lo>(e.p1), p0s = widen<Lo>(e.p0);
            const Signed16x8 q0s = widen<Lo>(e.q0), q1 = widen<Lo>(e.q1), q2 = widen<Lo>(e.q2), q3 = widen<Lo>(e.q3);
            const Signed16x8 middle = p0s + q0s, tp = middle + p1, tq = middle + q1;
            full[0][!Lo] = (((p3 + p2) << 1) + p2 + tp + 4) >> 3;
            full[1][!Lo] = (p2 + tp + 2) >> 2;
            full[2][!Lo] = (p2 + (tp << 1) + q1 + 4) >> 3;
            full[3][!Lo] = (q2 + (tq << 1) + p1 + 4) >> 3;
            full[4][!Lo] = (q2 + tq + 2) >> 2;
            full[5][!Lo] = (((q3 + q2) << 1) + q2 + tq + 4) >> 3;
        };
        half(std::true_type{});
        half(std::false_type{});
        e.p2 = select_lanes(ap, narrow(full[0][0], full[0][1]), e.p2);
        e.p1 = select_lanes(ap, narrow(full[1][0], full[1][1]), e.p1);
        p0 = select_lanes(ap, narrow(full[2][0], full[2][1]), p0);
        q0 = select_lanes(aq, narrow(full[3][0], full[3][1]), q0);
        e.q1 = select_lanes(aq, narrow(full[4][0], full[4][1]), e.q1);
        e.q2 = select_lanes(aq, narrow(full[5][0], full[5][1]), e.q2);
    }
    e.p0 = select_lanes(on, p0, e.p0);
    e.q0 = select_lanes(on, q0, e.q0);
    return true;
}

// Chroma edges: eight samples of a plane's edge in lanes 0-7, the other
// plane's (or nothing) in lanes 8-15.
inline Bytes16 load_halves(const uint8_t *a, const uint8_t *b) {
    uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    return std::bit_cast<Bytes16>(Halves16{x, y});
}
inline Bytes16 load_low_half(const uint8_t *a) {
    uint64_t x;
    std::memcpy(&x, a, 8);
    return std::bit_cast<Bytes16>(Halves16{x, 0});
}
inline void store_halves(uint8_t *a, uint8_t *b, Bytes16 v) {
    const Halves16 h = std::bit_cast<Halves16>(v);
    const uint64_t x = h[0], y = h[1];
    std::memcpy(a, &x, 8);
    std::memcpy(b, &y, 8);
}
inline void store_low_half(uint8_t *a, Bytes16 v) {
    const uint64_t x = std::bit_cast<Halves16>(v)[0];
    std::memcpy(a, &x, 8);
}
// p1, p0, q0, q1 of an edge of one plane (a) or two (a and b), q0 there.
template <bool VerticalEdge, bool Pair>
inline void gather_chroma_edge(Bytes16 (&rows)[4], const uint8_t *a, const uint8_t *b, ptrdiff_t stride) {
    if constexpr (VerticalEdge) {
        Bytes16 lines[16];
        for (int i = 0; i < 8; i++) {
            lines[i] = load_quad(a + i * stride - 2);
            lines[8 + i] = Pair ? load_quad(b + i * stride - 2) : Bytes16{};
        }
        rows_of_quads(rows, lines);
    } else {
        for (int k = 0; k < 4; k++)
            rows[k] = Pair ? load_halves(a + (k - 2) * stride, b + (k - 2) * stride) : load_low_half(a + (k - 2) * stride);
    }
}

// p0 and q0 back.
template <bool VerticalEdge, bool Pair>
inline void scatter_chroma_edge(uint8_t *a, uint8_t *b, ptrdiff_t stride, Bytes16 p0, Bytes16 q0) {
    if constexpr (VerticalEdge) {
        using Pairs = uint16_t __attribute__((vector_size(16)));
        const Pairs first = std::bit_cast<Pairs>(interleave<1, true>(p0, q0));
        for (int i = 0; i < 8; i++) {
            const uint16_t v = first[i];
            std::memcpy(a + i * stride - 1, &v, 2);
        }
        if (!Pair) return;
        const Pairs second = std::bit_cast<Pairs>(interleave<1, false>(p0, q0));
        for (int i = 0; i < 8; i++) {
            const uint16_t v = second[i];
            std::memcpy(b + i * stride - 1, &v, 2);
        }
    } else {
        if (Pair) {
            store_halves(a - stride, b - stride, p0);
            store_halves(a, b, q0);
        } else {
            store_low_half(a - stride, p0);
            store_low_half(a, q0);
        }
    }
}

// Thresholds of an edge's lanes: all ones where p0, p1, q0, q1 pass them.
inline Bytes16 passing_lanes(Bytes16 p1, Bytes16 p0, Bytes16 q0, Bytes16 q1, int alpha, int beta) {
    return ~(reaches(absolute_difference(p0, q0), alpha) | reaches(absolute_difference(p1, p0), beta) |
             reaches(absolute_difference(q1, q0), beta));
}

// The chroma filters; tc per segment (0 or less for none), two lanes each
// in each plane. False when nothing changes.
inline bool filter_chroma_normal(Bytes16 (&r)[4], const int8_t tc[4], bool pair, int alpha, int beta) {
    using Words = uint32_t __attribute__((vector_size(16)));
    uint32_t w;
    std::memcpy(&w, tc, 4);
    const Bytes16 v = std::bit_cast<Bytes16>(Words{w, pair ? w : 0, 0, 0});
    const Bytes16 lanes = interleave<1, true>(v, v);
    const Bytes16 on = passing_lanes(r[0], r[1], r[2], r[3], alpha, beta) &
                       std::bit_cast<Bytes16>(std::bit_cast<Signed8x16>(lanes) > 0);
    if (!any_lane(on)) return false;
    correct_edge(r[1], r[2], r[0], r[3], lanes & on);
    return true;
}
inline bool filter_chroma_strong(Bytes16 (&r)[4], bool pair, int alpha, int beta) {
    const Halves16 used = {~uint64_t{0}, pair ? ~uint64_t{0} : 0};
    const Bytes16 on = passing_lanes(r[0], r[1], r[2], r[3], alpha, beta) & std::bit_cast<Bytes16>(used);
    if (!any_lane(on)) return false;
    const Bytes16 p0 = average_up(r[0], average_down(r[1], r[3])), q0 = average_up(r[3], average_down(r[2], r[0]));
    r[1] = select_lanes(on, p0, r[1]);
    r[2] = select_lanes(on, q0, r[2]);
    return true;
}

template <bool VerticalEdge, bool Pair>
void h264_chroma_edge(uint8_t *cb, uint8_t *cr, int stride, int alpha, int beta, const int8_t tc[4]) {
    if ((tc[0] | tc[1] | tc[2] | tc[3]) == 0) return;
    Bytes16 rows[4];
    gather_chroma_edge<VerticalEdge, Pair>(rows, cb, cr, stride);
    if (filter_chroma_normal(rows, tc, Pair, alpha, beta))
        scatter_chroma_edge<VerticalEdge, Pair>(cb, cr, stride, rows[1], rows[2]);
}
template <bool VerticalEdge, bool Pair>
void h264_chroma_intra_edge(uint8_t *cb, uint8_t *cr, int stride, int alpha, int beta) {
    Bytes16 rows[4];
    gather_chroma_edge<VerticalEdge, Pair>(rows, cb, cr, stride);
    if (filter_chroma_strong(rows, Pair, alpha, beta))
        scatter_chroma_edge<VerticalEdge, Pair>(cb, cr, stride, rows[1], rows[2]);
}

// Sixteen lines of eight samples from first, from the rows across them.
inline void store_rows_as_lines(uint8_t *first, ptrdiff_t stride, const Bytes16 (&r)[8]) {
    Bytes16 a[8];  // a[2k]: lines 0-7 of rows 2k, 2k+1 as byte pairs; a[2k+1]: lines 8-15
    for (int k = 0; k < 4; k++) {
        a[2 * k] = interleave<1, true>(r[2 * k], r[2 * k + 1]);
        a[2 * k + 1] = interleave<1, false>(r[2 * k], r[2 * k + 1]);
    }
    for (int part = 0; part < 2; part++) {
        for (int quad = 0; quad < 2; quad++) {  // lines 0-3 and 4-7 of the part
            const Bytes16 front = quad ? interleave<2, false>(a[part], a[2 + part]) : interleave<2, true>(a[part], a[2 + part]);
            const Bytes16 back =
                quad ? interleave<2, false>(a[4 + part], a[6 + part]) : interleave<2, true>(a[4 + part], a[6 + part]);
            uint8_t *line = first + (8 * part + 4 * quad) * stride;
            store_halves(line, line + stride, interleave<4, true>(front, back));
            store_halves(line + 2 * stride, line + 3 * stride, interleave<4, false>(front, back));
        }
    }
}
#endif

#if !LOOP_FILTER_VECTOR_KERNELS
// The eight samples from p3 to q3 of the sixteen lines of a vertical luma
// edge (q0 at pix) as eight rows of sixteen, and back whole (the strong
// filter reads them all; those it leaves keep their values).
inline void gather_luma_lines(uint8_t (&rows)[8][16], const uint8_t *pix, int stride) {
#if LOOP_FILTER_VECTOR_SHUFFLES
    if constexpr (vector_transposes) {
        uint64_t w[16];
        for (int r = 0; r < 16; r++) w[r] = load_word<uint64_t>(pix + r * stride - 4);
        lines_to_rows(rows, w, 8);
        return;
    }
#endif
    for (int half = 0; half < 2; half++) {
        uint64_t w[8];
        for (int r = 0; r < 8; r++) w[r] = load_word<uint64_t>(pix + (8 * half + r) * stride - 4);
        transpose8x8(w);
        for (int k = 0; k < 8; k++) store_word(rows[k] + 8 * half, w[k]);
    }
}
inline void scatter_luma_lines(uint8_t *pix, int stride, const uint8_t (&rows)[8][16]) {
#if LOOP_FILTER_VECTOR_SHUFFLES
    if constexpr (vector_transposes) {
        alignas(16) uint8_t lines[16][8];
        rows_to_lines(lines, rows, 0, 8);
        for (int r = 0; r < 16; r++) std::memcpy(pix + r * stride - 4, lines[r], 8);
        return;
    }
#endif
    for (int half = 0; half < 2; half++) {
        uint64_t w[8];
        for (int k = 0; k < 8; k++) w[k] = load_word<uint64_t>(rows[k] + 8 * half);
        transpose8x8(w);
        for (int r = 0; r < 8; r++) store_word(pix + (8 * half + r) * stride - 4, w[r]);
    }
}

#endif

#if !LOOP_FILTER_VECTOR_KERNELS
// The normal filter reads only p2 to q2 and changes p1 to q1: six samples
// of each line in (the last two rows stay zero), four back.
inline void gather_luma_lines6(uint8_t (&rows)[8][16], const uint8_t *pix, int stride) {
#if LOOP_FILTER_VECTOR_SHUFFLES
    if constexpr (vector_transposes) {
        uint64_t w[16];
        for (int r = 0; r < 16; r++) {
            const uint8_t *line = pix + r * stride;
            w[r] = load_word<uint32_t>(line - 3) | uint64_t{load_word<uint16_t>(line + 1)} << 32;
        }
        lines_to_rows(rows, w, 6);
        return;
    }
#endif
    for (int half = 0; half < 2; half++) {
        uint64_t w[8];
        for (int r = 0; r < 8; r++) {
            const uint8_t *line = pix + (8 * half + r) * stride;
            w[r] = load_word<uint32_t>(line - 3) | uint64_t{load_word<uint16_t>(line + 1)} << 32;
        }
        transpose8x8(w);
        for (int k = 0; k < 8; k++) store_word(rows[k] + 8 * half, w[k]);
    }
}
inline void scatter_luma_lines4(uint8_t *pix, int stride, const uint8_t (&rows)[8][16]) {
#if LOOP_FILTER_VECTOR_SHUFFLES
    if constexpr (vector_transposes) {
        alignas(16) uint8_t lines[16][8];
        rows_to_lines(lines, rows, 1, 4);
        for (int r = 0; r < 16; r++) std::memcpy(pix + r * stride - 2, lines[r], 4);
        return;
    }
#endif
    for (int half = 0; half < 2; half++) {
        uint64_t w[8];
        for (int k = 0; k < 8; k++) w[k] = load_word<uint64_t>(rows[k] + 8 * half);
        transpose8x8(w);
        for (int r = 0; r < 8; r++) store_word(pix + (8 * half + r) * stride - 2, static_cast<uint32_t>(w[r] >> 8));
    }
}

#endif

#if !LOOP_FILTER_VECTOR_KERNELS
// Rows p3 at rows, q3 seven pitches below.
inline void strong_luma_rows(uint8_t *rows, ptrdiff_t pitch, int alpha, int beta) {
    strong_rows(rows, rows + pitch, rows + 2 * pitch, rows + 3 * pitch, rows + 4 * pitch, rows + 5 * pitch,
                rows + 6 * pitch, rows + 7 * pitch, alpha, beta);
}

// Chroma edges: the four rows p1, p0, q0, q1 of an edge's eight samples
// are copied into sixteen lanes (the second half idle), which the compiler
// vectorises as it does the luma kernel; then p0 and q0 go back.
struct ChromaRows {
    alignas(16) uint8_t r[4][16];
};

// The normal filter with tc per lane (0 or less leaves the lane alone).
[[gnu::noinline]] void chroma_rows(ChromaRows &rows, const int16_t *__restrict tcs, int alpha_in, int beta_in) {
    const int16_t alpha = static_cast<int16_t>(alpha_in), beta = static_cast<int16_t>(beta_in);
    uint8_t *__restrict r_p0 = rows.r[1], *__restrict r_q0 = rows.r[2];
    const uint8_t *__restrict r_p1 = rows.r[0], *__restrict r_q1 = rows.r[3];
    for (int i = 0; i < 16; i++) {
        const int16_t p0 = r_p0[i], p1 = r_p1[i], q0 = r_q0[i], q1 = r_q1[i], tc = tcs[i];
        const int16_t on = static_cast<int16_t>(-(int(tc > 0) & int(abs16(static_cast<int16_t>(p0 - q0)) < alpha) &
                                                 int(abs16(static_cast<int16_t>(p1 - p0)) < beta) &
                                                 int(abs16(static_cast<int16_t>(q1 - q0)) < beta)));
        const int16_t raw = static_cast<int16_t>((((q0 - p0) * 4) + (p1 - q1) + 4) >> 3);
        const int16_t delta = static_cast<int16_t>(clip16(static_cast<int16_t>(-tc), tc, raw) & on);
        r_p0[i] = static_cast<uint8_t>(clip16(0, 255, static_cast<int16_t>(p0 + delta)));
        r_q0[i] = static_cast<uint8_t>(clip16(0, 255, static_cast<int16_t>(q0 - delta)));
    }
}

// The strong filter of intra edges.
[[gnu::noinline]] void chroma_intra_rows(ChromaRows &rows, int alpha_in, int beta_in) {
    const int16_t alpha = static_cast<int16_t>(alpha_in), beta = static_cast<int16_t>(beta_in);
    uint8_t *__restrict r_p0 = rows.r[1], *__restrict r_q0 = rows.r[2];
    const uint8_t *__restrict r_p1 = rows.r[0], *__restrict r_q1 = rows.r[3];
    for (int i = 0; i < 16; i++) {
        const int16_t p0 = r_p0[i], p1 = r_p1[i], q0 = r_q0[i], q1 = r_q1[i];
        const int16_t on = static_cast<int16_t>(-(int(abs16(static_cast<int16_t>(p0 - q0)) < alpha) &
                                                 int(abs16(static_cast<int16_t>(p1 - p0)) < beta) &
                                                 int(abs16(static_cast<int16_t>(q1 - q0)) < beta)));
        const int16_t new_p0 = static_cast<int16_t>((2 * p1 + p0 + q1 + 2) >> 2);
        const int16_t new_q0 = static_cast<int16_t>((2 * q1 + q0 + p1 + 2) >> 2);
        r_p0[i] = static_cast<uint8_t>((new_p0 & on) | (p0 & ~on));
        r_q0[i] = static_cast<uint8_t>((new_q0 & on) | (q0 & ~on));
    }
}

// Rows of a horizontal edge (q0 at pix) or lines of a vertical one.
template <bool VerticalEdge>
inline void gather_chroma(ChromaRows &rows, const uint8_t *pix, int stride) {
    if (VerticalEdge) {
        for (int i = 0; i < 8; i++) {
            const uint32_t w = load_word<uint32_t>(pix + i * stride - 2);
            for (int k = 0; k < 4; k++) rows.r[k][i] = static_cast<uint8_t>(w >> (8 * k));
        }
    } else {
        for (int k = 0; k < 4; k++) std::memcpy(rows.r[k], pix + (k - 2) * stride, 8);
    }
    for (int k = 0; k < 4; k++) std::memset(rows.r[k] + 8, 0, 8);
}

template <bool VerticalEdge>
inline void scatter_chroma(uint8_t *pix, int stride, const ChromaRows &rows) {
    if (VerticalEdge) {
        for (int i = 0; i < 8; i++) {
            store_word(pix + i * stride - 1, static_cast<uint16_t>(rows.r[1][i] | rows.r[2][i] << 8));
        }
    } else {
        std::memcpy(pix - stride, rows.r[1], 8);
        std::memcpy(pix, rows.r[2], 8);
    }
}

// Both planes' edges: Cb in the first eight lanes, Cr in the other eight.
template <bool VerticalEdge>
inline void gather_chroma_pair(ChromaRows &rows, const uint8_t *cb, const uint8_t *cr, int stride) {
#if LOOP_FILTER_VECTOR_SHUFFLES
    if constexpr (VerticalEdge && vector_transposes) {
        uint64_t w[16];
        for (int i = 0; i < 8; i++) {
            w[i] = load_word<uint32_t>(cb + i * stride - 2);
            w[8 + i] = load_word<uint32_t>(cr + i * stride - 2);
        }
        lines_to_rows(rows.r, w, 4);
        return;
    }
#endif
    if (VerticalEdge) {
        for (int i = 0; i < 8; i++) {
            const uint32_t a = load_word<uint32_t>(cb + i * stride - 2), b = load_word<uint32_t>(cr + i * stride - 2);
            for (int k = 0; k < 4; k++) {
                rows.r[k][i] = static_cast<uint8_t>(a >> (8 * k));
                rows.r[k][8 + i] = static_cast<uint8_t>(b >> (8 * k));
            }
        }
    } else {
        for (int k = 0; k < 4; k++) {
            std::memcpy(rows.r[k], cb + (k - 2) * stride, 8);
            std::memcpy(rows.r[k] + 8, cr + (k - 2) * stride, 8);
        }
    }
}

template <bool VerticalEdge>
inline void scatter_chroma_pair(uint8_t *cb, uint8_t *cr, int stride, const ChromaRows &rows) {
#if LOOP_FILTER_VECTOR_SHUFFLES
    if constexpr (VerticalEdge && vector_transposes) {
        alignas(16) uint8_t lines[16][8];
        rows_to_lines(lines, rows.r, 1, 2);
        for (int i = 0; i < 8; i++) {
            std::memcpy(cb + i * stride - 1, lines[i], 2);
            std::memcpy(cr + i * stride - 1, lines[8 + i], 2);
        }
        return;
    }
#endif
    if (VerticalEdge) {
        for (int i = 0; i < 8; i++) {
            store_word(cb + i * stride - 1, static_cast<uint16_t>(rows.r[1][i] | rows.r[2][i] << 8));
            store_word(cr + i * stride - 1, static_cast<uint16_t>(rows.r[1][8 + i] | rows.r[2][8 + i] << 8));
        }
    } else {
        std::memcpy(cb - stride, rows.r[1], 8);
        std::memcpy(cb, rows.r[2], 8);
        std::memcpy(cr - stride, rows.r[1] + 8, 8);
        std::memcpy(cr, rows.r[2] + 8, 8);
    }
}

template <bool VerticalEdge>
void h264_chroma_pair(uint8_t *cb, uint8_t *cr, int stride, int alpha, int beta, const int8_t tc[4]) {
    if ((tc[0] | tc[1] | tc[2] | tc[3]) == 0) return;
    alignas(16) int16_t tcs[16];
    for (int i = 0; i < 8; i++) tcs[i] = tcs[8 + i] = tc[i >> 1];
    ChromaRows rows;
    gather_chroma_pair<VerticalEdge>(rows, cb, cr, stride);
    chroma_rows(rows, tcs, alpha, beta);
    scatter_chroma_pair<VerticalEdge>(cb, cr, stride, rows);
}

template <bool VerticalEdge>
void h264_chroma_pair_intra(uint8_t *cb, uint8_t *cr, int stride, int alpha, int beta) {
    ChromaRows rows;
    gather_chroma_pair<VerticalEdge>(rows, cb, cr, stride);
    chroma_intra_rows(rows, alpha, beta);
    scatter_chroma_pair<VerticalEdge>(cb, cr, stride, rows);
}

template <bool VerticalEdge>
void h264_chroma(uint8_t *pix, int stride, int alpha, int beta, const int8_t tc[4]) {
    if ((tc[0] | tc[1] | tc[2] | tc[3]) == 0) return;
    alignas(16) int16_t tcs[16] = {};
    for (int i = 0; i < 8; i++) tcs[i] = tc[i >> 1];
    ChromaRows rows;
    gather_chroma<VerticalEdge>(rows, pix, stride);
    chroma_rows(rows, tcs, alpha, beta);
    scatter_chroma<VerticalEdge>(pix, stride, rows);
}

template <bool VerticalEdge>
void h264_chroma_intra(uint8_t *pix, int stride, int alpha, int beta) {
    ChromaRows rows;
    gather_chroma<VerticalEdge>(rows, pix, stride);
    chroma_intra_rows(rows, alpha, beta);
    scatter_chroma<VerticalEdge>(pix, stride, rows);
}

#endif

}  // namespace

void dsp_h264_deblock_luma_horizontal(uint8_t *pix, int stride, int alpha, int beta, const int8_t tc0[4]) {
    if ((tc0[0] & tc0[1] & tc0[2] & tc0[3]) < 0) return;
#if LOOP_FILTER_VECTOR_KERNELS
    const ptrdiff_t s = stride;
    LumaEdge e{load_row(pix - 3 * s), load_row(pix - 2 * s), load_row(pix - s),
               load_row(pix),         load_row(pix + s),     load_row(pix + 2 * s)};
    if (!filter_luma_normal(e, segment_lanes(tc0), alpha, beta)) return;
    store_row(pix - 2 * s, e.p1);
    store_row(pix - s, e.p0);
    store_row(pix, e.q0);
    store_row(pix + s, e.q1);
#else
    int16_t limits[16];
    for (int i = 0; i < 16; i++) limits[i] = tc0[i >> 2];
    luma_rows(pix - 2 * stride, pix - stride, pix, pix + stride, pix - 3 * stride, pix + 2 * stride, limits, alpha,
              beta);
#endif
}
// Across a vertical edge the lines are turned into rows for the row kernel
// and back.
void dsp_h264_deblock_luma_vertical(uint8_t *pix, int stride, int alpha, int beta, const int8_t tc0[4]) {
    if ((tc0[0] & tc0[1] & tc0[2] & tc0[3]) < 0) return;
#if LOOP_FILTER_VECTOR_KERNELS
    LumaEdge e = gather_luma_edge(pix, stride);
    if (!filter_luma_normal(e, segment_lanes(tc0), alpha, beta)) return;
    store_rows_as_quads(pix - 2, stride, e.p1, e.p0, e.q0, e.q1);
#else
    alignas(16) uint8_t rows[8][16];
    int16_t limits[16];
    for (int i = 0; i < 16; i++) limits[i] = tc0[i >> 2];
    gather_luma_lines6(rows, pix, stride);
    luma_rows(rows[1], rows[2], rows[3], rows[4], rows[0], rows[5], limits, alpha, beta);
    scatter_luma_lines4(pix, stride, rows);
#endif
}
void dsp_h264_deblock_luma_intra_horizontal(uint8_t *pix, int stride, int alpha, int beta) {
#if LOOP_FILTER_VECTOR_KERNELS
    const ptrdiff_t s = stride;
    StrongEdge e{load_row(pix - 4 * s), load_row(pix - 3 * s), load_row(pix - 2 * s), load_row(pix - s),
                 load_row(pix),         load_row(pix + s),     load_row(pix + 2 * s), load_row(pix + 3 * s)};
    if (!filter_luma_strong(e, alpha, beta)) return;
    store_row(pix - 3 * s, e.p2);
    store_row(pix - 2 * s, e.p1);
    store_row(pix - s, e.p0);
    store_row(pix, e.q0);
    store_row(pix + s, e.q1);
    store_row(pix + 2 * s, e.q2);
#else
    strong_luma_rows(pix - 4 * stride, stride, alpha, beta);
#endif
}
void dsp_h264_deblock_luma_intra_vertical(uint8_t *pix, int stride, int alpha, int beta) {
#if LOOP_FILTER_VECTOR_KERNELS
    // p3 to q3 of each line in, and back whole (those left alone keep their values).
    Bytes16 lines[16], rows[8];
    for (int r = 0; r < 16; r++) lines[r] = load_low_half(pix + r * static_cast<ptrdiff_t>(stride) - 4);
    rows_of_lines(rows, lines);
    StrongEdge e{rows[0], rows[1], rows[2], rows[3], rows[4], rows[5], rows[6], rows[7]};
    if (!filter_luma_strong(e, alpha, beta)) return;
    const Bytes16 out[8] = {e.p3, e.p2, e.p1, e.p0, e.q0, e.q1, e.q2, e.q3};
    store_rows_as_lines(pix - 4, stride, out);
#else
    alignas(16) uint8_t rows[8][16];
    gather_luma_lines(rows, pix, stride);
    strong_luma_rows(rows[0], 16, alpha, beta);
    scatter_luma_lines(pix, stride, rows);
#endif
}
#if LOOP_FILTER_VECTOR_KERNELS
void dsp_h264_deblock_chroma_horizontal(uint8_t *pix, int stride, int alpha, int beta, const int8_t tc[4]) {
    h264_chroma_edge<false, false>(pix, nullptr, stride, alpha, beta, tc);
}
void dsp_h264_deblock_chroma_vertical(uint8_t *pix, int stride, int alpha, int beta, const int8_t tc[4]) {
    h264_chroma_edge<true, false>(pix, nullptr, stride, alpha, beta, tc);
}
void dsp_h264_deblock_chroma_intra_horizontal(uint8_t *pix, int stride, int alpha, int beta) {
    h264_chroma_intra_edge<false, false>(pix, nullptr, stride, alpha, beta);
}
void dsp_h264_deblock_chroma_intra_vertical(uint8_t *pix, int stride, int alpha, int beta) {
    h264_chroma_intra_edge<true, false>(pix, nullptr, stride, alpha, beta);
}
void dsp_h264_deblock_chroma_pair_horizontal(uint8_t *cb, uint8_t *cr, int stride, int alpha, int beta,
                                             const int8_t tc[4]) {
    h264_chroma_edge<false, true>(cb, cr, stride, alpha, beta, tc);
}
void dsp_h264_deblock_chroma_pair_vertical(uint8_t *cb, uint8_t *cr, int stride, int alpha, int beta,
                                           const int8_t tc[4]) {
    h264_chroma_edge<true, true>(cb, cr, stride, alpha, beta, tc);
}
void dsp_h264_deblock_chroma_pair_intra_horizontal(uint8_t *cb, uint8_t *cr, int stride, int alpha, int beta) {
    h264_chroma_intra_edge<false, true>(cb, cr, stride, alpha, beta);
}
void dsp_h264_deblock_chroma_pair_intra_vertical(uint8_t *cb, uint8_t *cr, int stride, int alpha, int beta) {
    h264_chroma_intra_edge<true, true>(cb, cr, stride, alpha, beta);
}
#else
void dsp_h264_deblock_chroma_horizontal(uint8_t *pix, int stride, int alpha, int beta, const int8_t tc[4]) {
    h264_chroma<false>(pix, stride, alpha, beta, tc);
}
void dsp_h264_deblock_chroma_vertical(uint8_t *pix, int stride, int alpha, int beta, const int8_t tc[4]) {
    h264_chroma<true>(pix, stride, alpha, beta, tc);
}
void dsp_h264_deblock_chroma_intra_horizontal(uint8_t *pix, int stride, int alpha, int beta) {
    h264_chroma_intra<false>(pix, stride, alpha, beta);
}
void dsp_h264_deblock_chroma_intra_vertical(uint8_t *pix, int stride, int alpha, int beta) {
    h264_chroma_intra<true>(pix, stride, alpha, beta);
}

void dsp_h264_deblock_chroma_pair_horizontal(uint8_t *cb, uint8_t *cr, int stride, int alpha, int beta,
                                             const int8_t tc[4]) {
    h264_chroma_pair<false>(cb, cr, stride, alpha, beta, tc);
}
void dsp_h264_deblock_chroma_pair_vertical(uint8_t *cb, uint8_t *cr, int stride, int alpha, int beta,
                                           const int8_t tc[4]) {
    h264_chroma_pair<true>(cb, cr, stride, alpha, beta, tc);
}
void dsp_h264_deblock_chroma_pair_intra_horizontal(uint8_t *cb, uint8_t *cr, int stride, int alpha, int beta) {
    h264_chroma_pair_intra<false>(cb, cr, stride, alpha, beta);
}
void dsp_h264_deblock_chroma_pair_intra_vertical(uint8_t *cb, uint8_t *cr, int stride, int alpha, int beta) {
    h264_chroma_pair_intra<true>(cb, cr, stride, alpha, beta);
}

#endif

void dsp_kit_init_filters(DspKit *kit, CodecSession *) {
    kit->h264_deblock_luma_horizontal_edge = dsp_h264_deblock_luma_horizontal;
    kit->h264_deblock_luma_vertical_edge = dsp_h264_deblock_luma_vertical;
    kit->h264_deblock_luma_intra_horizontal_edge = dsp_h264_deblock_luma_intra_horizontal;
    kit->h264_deblock_luma_intra_vertical_edge = dsp_h264_deblock_luma_intra_vertical;
    kit->h264_deblock_chroma_horizontal_edge = dsp_h264_deblock_chroma_horizontal;
    kit->h264_deblock_chroma_vertical_edge = dsp_h264_deblock_chroma_vertical;
    kit->h264_deblock_chroma_intra_horizontal_edge = dsp_h264_deblock_chroma_intra_horizontal;
    kit->h264_deblock_chroma_intra_vertical_edge = dsp_h264_deblock_chroma_intra_vertical;
    kit->h264_deblock_chroma_pair_horizontal_edge = dsp_h264_deblock_chroma_pair_horizontal;
    kit->h264_deblock_chroma_pair_vertical_edge = dsp_h264_deblock_chroma_pair_vertical;
    kit->h264_deblock_chroma_pair_intra_horizontal_edge = dsp_h264_deblock_chroma_pair_intra_horizontal;
    kit->h264_deblock_chroma_pair_intra_vertical_edge = dsp_h264_deblock_chroma_pair_intra_vertical;
    kit->h264_deblock_strength = nullptr;  // only processor variants exist
    kit->h263_deblock_vertical_edge = dsp_h263_deblock_vertical;
    kit->h263_deblock_horizontal_edge = dsp_h263_deblock_horizontal;
    kit->h261_smooth_block = dsp_h261_smooth_block;
}
