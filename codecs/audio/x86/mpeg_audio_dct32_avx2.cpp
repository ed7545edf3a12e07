// The AVX2 member of the synthesis transform slot: eight blocks at a time,
// one a lane, each lane doing the plain routine's 32-bit operations in its
// order; the blocks are transposed in and out in 8x8 tiles. Fewer than eight
// left over go through a zero-padded group. Built with -mavx2: nothing here
// may be inlined into baseline code.
#include <immintrin.h>

#include <cstring>

#include "codecs/audio/mpeg_audio_dct32.h"
#include "codecs/audio/mpeg_audio_synthesis.h"
#include "dsp/x86/transpose_avx2.h"

namespace {

struct LaneOps {
    using V = __m256i;
    static V add(V a, V b) { return _mm256_add_epi32(a, b); }
    static V sub(V a, V b) { return _mm256_sub_epi32(a, b); }
    template <int S>
    static V shl(V v) {
        return _mm256_slli_epi32(v, S);
    }
    // Upper halves of the 64-bit products: the even lanes' from a shift
    // down, the odd lanes' where the product of the shifted words left them.
    static V mulh(V a, int32_t b) {
        const __m256i f = _mm256_set1_epi32(b);
        const __m256i even = _mm256_mul_epi32(a, f);
        const __m256i odd = _mm256_mul_epi32(_mm256_srli_epi64(a, 32), f);
        return _mm256_blend_epi32(_mm256_srli_epi64(even, 32), odd, 0xAA);
    }
};

// Eight blocks of 32 samples at blocks, transformed in place.
void transform_eight(int32_t *blocks) {
    __m256i x[32];
    for (int tile = 0; tile < 4; tile++) {
        __m256i *v = x + 8 * tile;
        for (int b = 0; b < 8; b++)
            v[b] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(blocks + 32 * b + 8 * tile));
        transpose8x8_epi32_avx2(v);  // v[n]: sample 8 tile + n of the eight blocks
    }
    mpeg_audio_dct::dct<LaneOps, 32>(x);
    for (int tile = 0; tile < 4; tile++) {
        __m256i *v = x + 8 * tile;
        transpose8x8_epi32_avx2(v);
        for (int b = 0; b < 8; b++)
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(blocks + 32 * b + 8 * tile), v[b]);
    }
}

}  // namespace

void synthesis_transform_blocks_avx2(int32_t *blocks, int count) {
    int i = 0;
    for (; i + 8 <= count; i += 8) transform_eight(blocks + 32 * i);
    const int left = count - i;
    if (left <= 0) return;
    alignas(32) int32_t group[8 * 32] = {};
    std::memcpy(group, blocks + 32 * i, sizeof(int32_t) * 32 * size_t(left));
    transform_eight(group);
    std::memcpy(blocks + 32 * i, group, sizeof(int32_t) * 32 * size_t(left));
}
