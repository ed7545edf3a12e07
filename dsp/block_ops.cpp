// Plain block transfer, statistics, reordering, basis and byte-row routines.
#include "dsp/block_ops.h"

#include <cstdlib>
#include <cstring>

#include "dsp/dsp_tables.h"
#include "dsp/idct.h"
#include "util/clamp.h"

void dsp_load_block(int16_t block[64], const uint8_t *src, int stride) {
    for (int y = 0; y < 8; y++, src += stride)
        for (int x = 0; x < 8; x++) block[8 * y + x] = src[x];
}

// Differences span -255 to 255, which is why the result needs 16-bit elements.
void dsp_subtract_blocks(int16_t block[64], const uint8_t *a, const uint8_t *b, int stride) {
    for (int y = 0; y < 8; y++, a += stride, b += stride)
        for (int x = 0; x < 8; x++) block[8 * y + x] = static_cast<int16_t>(a[x] - b[x]);
}

// The clamps compare instead of reading ClipTable: the same result for every
// value the table covers, and no read outside it for coefficients decoded
// from a damaged stream.
void dsp_store_block_clamped(const int16_t block[64], uint8_t *dst, int stride) {
    for (int y = 0; y < 8; y++, dst += stride)
        for (int x = 0; x < 8; x++) dst[x] = clamp_uint8(block[8 * y + x]);
}

// Samples here are centred on zero: -128 becomes 0, 0 becomes 128 and 127 becomes 255. The range
// is tested before the bias is added, so values outside it saturate.
void dsp_store_block_signed(const int16_t block[64], uint8_t *dst, int stride) {
    for (int y = 0; y < 8; y++, dst += stride)
        for (int x = 0; x < 8; x++) {
            int v = block[8 * y + x];
            dst[x] = static_cast<uint8_t>(v < -128 ? 0 : v > 127 ? 255 : v + 128);
        }
}

// dst must already hold the prediction, since the block is added to what is there.
void dsp_add_block_clamped(const int16_t block[64], uint8_t *dst, int stride) {
    for (int y = 0; y < 8; y++, dst += stride)
        for (int x = 0; x < 8; x++) dst[x] = clamp_uint8(dst[x] + block[8 * y + x]);
}

// The sum wraps modulo 256 instead of saturating: 250 plus 10 gives 4, where dsp_add_block_clamped
// gives 255.
void dsp_add_block_wrapping_8x8(uint8_t *dst, const int16_t *block, int stride) {
    for (int y = 0; y < 8; y++, dst += stride)
        for (int x = 0; x < 8; x++) dst[x] = static_cast<uint8_t>(dst[x] + block[8 * y + x]);
}

// The block is packed with four coefficients to a row, unlike the reduced-size outputs further
// down, whose rows lie 8 apart.
void dsp_add_block_wrapping_4x4(uint8_t *dst, const int16_t *block, int stride) {
    for (int y = 0; y < 4; y++, dst += stride)
        for (int x = 0; x < 4; x++) dst[x] = static_cast<uint8_t>(dst[x] + block[4 * y + x]);
}

// The six blocks must lie back to back, 384 coefficients in all.
void dsp_clear_six_blocks(int16_t *blocks) { std::memset(blocks, 0, 6 * 64 * sizeof *blocks); }

int dsp_pixel_sum_16x16(const uint8_t *src, int stride) {
    int sum = 0;
    for (int y = 0; y < 16; y++, src += stride)
        for (int x = 0; x < 16; x++) sum += src[x];
    return sum;
}

// mean is on the scale of a single pixel, not the sum over all 256.
int dsp_pixel_deviation_16x16(const uint8_t *src, int stride, int mean) {
    int sum = 0;
    for (int y = 0; y < 16; y++, src += stride)
        for (int x = 0; x < 16; x++) sum += std::abs(src[x] - mean);
    return sum;
}

int dsp_pixel_energy_16x16(const uint8_t *src, int stride) {
    // Pixels index the table directly, so the pointer must address the entry for 0 and 255 more
    // must follow it.
    const int32_t *square = dsp_squares_table;
    int sum = 0;
    for (int y = 0; y < 16; y++, src += stride)
        for (int x = 0; x < 16; x++) sum += square[src[x]];
    return sum;
}

int dsp_sum_abs_coefficients(const int16_t block[64]) {
    int sum = 0;
    // Negation happens in int, so -32768 correctly counts as 32768.
    for (int i = 0; i < 64; i++) sum += block[i] < 0 ? -block[i] : block[i];
    return sum;
}

// last is a position in scan order, not a count. Coefficients behind it are neither moved nor
// cleared, so they should be zero. With last 0 nothing moves, which relies on the permutation
// leaving the first scan position in place.
void dsp_permute_block(int16_t block[64], const uint8_t permutation[64], const uint8_t scan[64], int last) {
    if (last <= 0) return;
    if (last > 63) last = 63;
    int16_t saved[64];
    // All sources are read before any destination is written: the two sets overlap.
    for (int i = 0; i <= last; i++) {
        int j = scan[i];
        saved[j] = block[j];
        // Clears the source because it may not be a destination of this pass, and an old
        // coefficient would then remain there.
        block[j] = 0;
    }
    for (int i = 0; i <= last; i++) {
        int j = scan[i];
        block[permutation[j]] = saved[j];
    }
}

// Measures the weighted energy left if the scaled basis were added, changing nothing. With
// residual 1000, basis 100, scale 512 and weight 10, the basis adds 50, 1050 >> 6 is 16, v is 160
// and the term is 25600 >> 4 = 1600, or 400 after the final shift.
int dsp_basis_try(const int16_t residual[64], const int16_t weight[64], const int16_t basis[64], int scale) {
    uint32_t sum = 0;
    for (int i = 0; i < 64; i++) {
        int b = residual[i] + ((basis[i] * scale + 512) >> 10);
        b >>= 6;
        int64_t v = weight[i] * b;
        sum += static_cast<uint32_t>((v * v) >> 4);
    }
    return static_cast<int>(sum >> 2);
}

// Scales and rounds exactly as dsp_basis_try does; change both together, or the energy tried no
// longer describes the block that results.
void dsp_basis_add(int16_t residual[64], const int16_t basis[64], int scale) {
    for (int i = 0; i < 64; i++) residual[i] = static_cast<int16_t>(residual[i] + ((basis[i] * scale + 512) >> 10));
}

// Wraps modulo 256, so it undoes dsp_subtract_byte_rows: 5 - 10 is stored as 251, and 251 + 10
// gives 5 again. The second loop takes the last n % 8 bytes.
void dsp_add_byte_rows(uint8_t *dst, const uint8_t *src, int n) {
    int i = 0;
    for (; i + 8 <= n; i += 8)
        for (int k = 0; k < 8; k++) dst[i + k] = static_cast<uint8_t>(dst[i + k] + src[i + k]);
    for (; i < n; i++) dst[i] = static_cast<uint8_t>(dst[i] + src[i]);
}

void dsp_subtract_byte_rows(uint8_t *dst, const uint8_t *a, const uint8_t *b, int n) {
    int i = 0;
    for (; i + 8 <= n; i += 8)
        for (int k = 0; k < 8; k++) dst[i + k] = static_cast<uint8_t>(a[i + k] - b[i + k]);
    for (; i < n; i++) dst[i] = static_cast<uint8_t>(a[i] - b[i]);
}

static inline int median3(int a, int b, int c) {
    int lo = a < b ? a : b, hi = a < b ? b : a;
    // Limits c to the range lo to hi: for 10 and 50, c = 30 gives 30, c = 70 gives 50 and c = 5
    // gives 10.
    int m = hi < c ? hi : c;
    return lo > m ? lo : m;
}

// Stores each byte less the median of its left neighbour, the one above and left + above -
// left_above. With 100, 110 and 105 the prediction is 105, so 107 is stored as 2. left and
// left_above carry the neighbours from call to call, so a row can be handled in pieces.
void dsp_subtract_median_prediction(uint8_t *dst, const uint8_t *above, const uint8_t *cur, int n, int *left,
                                    int *left_above) {
    int l = *left & 0xFF, tl = *left_above & 0xFF;
    for (int i = 0; i < n; i++) {
        int t = above[i];
        // The gradient wraps to a byte before the median is taken, and an inverse has to wrap it
        // the same way: 200 + 100 - 20 = 280 becomes 24, and the median is 100.
        int p = median3(l, t, (l + t - tl) & 0xFF);
        dst[i] = static_cast<uint8_t>(cur[i] - p);
        tl = t;
        // cur[i] is read again after dst[i] was written, so dst must not be the same row as cur.
        l = cur[i];
    }
    *left = l;
    *left_above = tl;
}

static inline uint32_t swap32(uint32_t v) {
    // Reverses the byte order: 0x11223344 becomes 0x44332211.
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

void dsp_swap_bytes_32(uint32_t *dst, const uint32_t *src, int n) {
    int i = 0;
    for (; i + 8 <= n; i += 8)
        for (int k = 0; k < 8; k++) dst[i + k] = swap32(src[i + k]);
    for (; i < n; i++) dst[i] = swap32(src[i]);
}

// Reduced-size outputs: the samples lie in the block's top-left corner at a
// row distance of 8.
template <int N>
static inline void store_corner(uint8_t *dst, int stride, const int16_t *block) {
    for (int y = 0; y < N; y++, dst += stride)
        for (int x = 0; x < N; x++) dst[x] = clamp_uint8(block[8 * y + x]);
}

template <int N>
static inline void add_corner(uint8_t *dst, int stride, const int16_t *block) {
    for (int y = 0; y < N; y++, dst += stride)
        for (int x = 0; x < N; x++) dst[x] = clamp_uint8(dst[x] + block[8 * y + x]);
}

// The transform works in place, so the coefficients are gone afterwards and only a 4x4 area of dst
// is written.
void dsp_idct4x4_store(uint8_t *dst, int stride, int16_t block[64]) {
    idct_4x4(block);
    store_corner<4>(dst, stride, block);
}

void dsp_idct4x4_add(uint8_t *dst, int stride, int16_t block[64]) {
    idct_4x4(block);
    add_corner<4>(dst, stride, block);
}

void dsp_idct2x2_store(uint8_t *dst, int stride, int16_t block[64]) {
    idct_2x2(block);
    store_corner<2>(dst, stride, block);
}

void dsp_idct2x2_add(uint8_t *dst, int stride, int16_t block[64]) {
    idct_2x2(block);
    add_corner<2>(dst, stride, block);
}

// Only the first coefficient counts: it is divided by 8 with rounding, so 100 gives 104 >> 3 = 13.
// A single pixel needs no stride.
void dsp_idct1x1_store(uint8_t *dst, int, int16_t block[64]) { dst[0] = clamp_uint8((block[0] + 4) >> 3); }

void dsp_idct1x1_add(uint8_t *dst, int, int16_t block[64]) { dst[0] = clamp_uint8(dst[0] + ((block[0] + 4) >> 3)); }

void dsp_idct_alternative_store(uint8_t *dst, int stride, int16_t block[64]) {
    idct_alternative(block);
    dsp_store_block_clamped(block, dst, stride);
}

void dsp_idct_alternative_add(uint8_t *dst, int stride, int16_t block[64]) {
    idct_alternative(block);
    dsp_add_block_clamped(block, dst, stride);
}

// A hint for the rows a later block will read; the compiler's prefetch
// never faults, so the addresses need not be readable (they are formed as
// integers for that reason). The callers' four and two rows go straight to
// their hints; other counts take four rows a pass at fixed offsets from one
// address, the last h % 4 after: no multiply or per-row count in the loop.
namespace {

inline void hint(uintptr_t a) { __builtin_prefetch(reinterpret_cast<const void *>(a)); }

// With h = 7, one pass hints four rows and the last loop the other three. noipa keeps this general
// path from being inlined into dsp_prefetch_rows.
[[gnu::noipa]] void prefetch_any_rows(uintptr_t at, uintptr_t s, int h) {
    if (h <= 0) return;
    for (int quads = h >> 2; quads > 0; quads--, at += 4 * s) {
        hint(at);
        hint(at + s);
        hint(at + 2 * s);
        hint(at + 3 * s);
    }
    for (int i = 0; i < (h & 3); i++, at += s) hint(at);
}

}  // namespace

void dsp_prefetch_rows(const uint8_t *mem, int stride, int h) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(mem);
    // Widening with the sign first lets a negative stride work: -16 becomes a huge unsigned value,
    // and adding it wraps round to the address 16 bytes lower.
    const uintptr_t s = static_cast<uintptr_t>(intptr_t{stride});
    if (h == 4) {
        hint(at);
        hint(at + s);
        hint(at + 2 * s);
        hint(at + 3 * s);
    } else if (h == 2) {
        hint(at);
        hint(at + s);
    } else {
        prefetch_any_rows(at, s, h);
    }
}
