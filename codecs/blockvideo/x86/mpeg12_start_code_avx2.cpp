// The start-code prefix finder in 256-bit lanes, 64 bytes a block.
#include <immintrin.h>

#include "codecs/blockvideo/mpeg12_start_code.h"
#include "codecs/blockvideo/x86/start_code_scan.h"

namespace {

// Finds the byte 1 that follows two zero bytes by testing a whole block at once. Each Lanes type
// gives scan_prefix_blocks a width, a cheap test for zero pairs and a mask whose bit k is set
// where p[k] ends a prefix; the entry function picks the widest type that the range can fill.
// Because zero pairs are found by loads from p - 2 and p - 1, the two bytes before a block must be
// readable.
__m256i load(const uint8_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }

// All ones where p[k - 2] and p[k - 1] are zero, k = 0..31.
__m256i zero_pair(const uint8_t *p) {
    const __m256i zero = _mm256_setzero_si256();
    return _mm256_and_si256(_mm256_cmpeq_epi8(load(p - 2), zero), _mm256_cmpeq_epi8(load(p - 1), zero));
}

uint64_t prefix_ends32(const uint8_t *p) {
    const __m256i ends = _mm256_and_si256(zero_pair(p), _mm256_cmpeq_epi8(load(p), _mm256_set1_epi8(1)));
    // The cast stops a hit in bit 31 from being sign-extended into bits 32..63, which belong to
    // the second half in Lanes64.
    return uint32_t(_mm256_movemask_epi8(ends));
}

struct Lanes64 {
    static constexpr int width = 64;
    static bool zero_pairs(const uint8_t *p) {
        // testz gives 1 when no bit is set, hence the negation.
        const __m256i any = _mm256_or_si256(zero_pair(p), zero_pair(p + 32));
        return !_mm256_testz_si256(any, any);
    }
    static uint64_t prefix_ends(const uint8_t *p) { return prefix_ends32(p) | prefix_ends32(p + 32) << 32; }
};

struct Lanes32 {
    static constexpr int width = 32;
    static bool zero_pairs(const uint8_t *p) {
        const __m256i any = zero_pair(p);
        return !_mm256_testz_si256(any, any);
    }
    static uint64_t prefix_ends(const uint8_t *p) { return prefix_ends32(p); }
};

// Ranges of 16 to 31 bytes, in 128-bit lanes.
__m128i load16(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }

struct Lanes16 {
    static constexpr int width = 16;
    // Hides the 256-bit zero_pair of the enclosing namespace within this type.
    static __m128i zero_pair(const uint8_t *p) {
        const __m128i zero = _mm_setzero_si128();
        return _mm_and_si128(_mm_cmpeq_epi8(load16(p - 2), zero), _mm_cmpeq_epi8(load16(p - 1), zero));
    }
    static bool zero_pairs(const uint8_t *p) {
        const __m128i any = zero_pair(p);
        return !_mm_testz_si128(any, any);
    }
    static uint64_t prefix_ends(const uint8_t *p) {
        return uint32_t(_mm_movemask_epi8(_mm_and_si128(zero_pair(p), _mm_cmpeq_epi8(load16(p), _mm_set1_epi8(1)))));
    }
};

}  // namespace

const uint8_t *mpeg_video_find_prefix_end_avx2(const uint8_t *q, const uint8_t *last) {
    const ptrdiff_t n = last - q;
    // A distance of 100 takes 64-byte blocks, 40 takes 32, 20 takes 16, and 9 goes byte by byte.
    if (n >= 64) return scan_prefix_blocks<Lanes64>(q, last);
    if (n >= 32) return scan_prefix_blocks<Lanes32>(q, last);
    if (n >= 16) return scan_prefix_blocks<Lanes16>(q, last);
    return scan_prefix_bytes(q, last);
}
