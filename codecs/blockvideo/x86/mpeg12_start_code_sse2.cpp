// The start-code prefix finder in 128-bit lanes, 32 bytes a block.
#include <emmintrin.h>

#include "codecs/blockvideo/mpeg12_start_code.h"
#include "codecs/blockvideo/x86/start_code_scan.h"

namespace {

// Finds the byte 1 after two zero bytes with SSE2 alone, handing scan_prefix_blocks a block type
// of 32 or 16 bytes, or scanning byte by byte when the range is under 16. Blocks are compared at p
// - 2, p - 1 and p, so the two bytes before each must be readable.
__m128i load(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }

// All ones where p[k - 2] and p[k - 1] are zero, k = 0..15.
__m128i zero_pair(const uint8_t *p) {
    const __m128i zero = _mm_setzero_si128();
    return _mm_and_si128(_mm_cmpeq_epi8(load(p - 2), zero), _mm_cmpeq_epi8(load(p - 1), zero));
}

uint64_t prefix_ends16(const uint8_t *p) {
    const __m128i ends = _mm_and_si128(zero_pair(p), _mm_cmpeq_epi8(load(p), _mm_set1_epi8(1)));
    return uint32_t(_mm_movemask_epi8(ends));
}

struct Lanes32 {
    static constexpr int width = 32;
    static bool zero_pairs(const uint8_t *p) {
        // Any set bit in the mask converts to true.
        return _mm_movemask_epi8(_mm_or_si128(zero_pair(p), zero_pair(p + 16)));
    }
    // The second half's hits move to bits 16..31, so one at p[20] sets bit 20.
    static uint64_t prefix_ends(const uint8_t *p) { return prefix_ends16(p) | prefix_ends16(p + 16) << 16; }
};

struct Lanes16 {
    static constexpr int width = 16;
    static bool zero_pairs(const uint8_t *p) { return _mm_movemask_epi8(zero_pair(p)); }
    static uint64_t prefix_ends(const uint8_t *p) { return prefix_ends16(p); }
};

}  // namespace

const uint8_t *mpeg_video_find_prefix_end_sse2(const uint8_t *q, const uint8_t *last) {
    const ptrdiff_t n = last - q;
    if (n >= 32) return scan_prefix_blocks<Lanes32>(q, last);
    if (n >= 16) return scan_prefix_blocks<Lanes16>(q, last);
    return scan_prefix_bytes(q, last);
}
