// MD5 (RFC 1321).
#include "util/md5.h"

#include <cstring>

namespace {

constexpr uint32_t MD5_SINES[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Needs c from 1 to 31: with 0 the right shift would be by 32, which is undefined. The steps pass
// 4 to 23.
inline uint32_t rotate_left(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

void md5_block(uint32_t state[4], const uint8_t *block) {
    uint32_t w[16];
    // Words are put together from bytes, low byte first, so the result does not depend on the
    // host's byte order or on how block is aligned.
    for (int i = 0; i < 16; i++)
        w[i] = (uint32_t)block[4 * i] | (uint32_t)block[4 * i + 1] << 8 | (uint32_t)block[4 * i + 2] << 16 |
               (uint32_t)block[4 * i + 3] << 24;
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    // Each round of 16 steps written out, so that message index, constant and
    // rotation are all immediate.
#define MD5_STEP(F, a, b, c, d, i, g, r) a = b + rotate_left(a + (F) + MD5_SINES[i] + w[g], r)
// Each pass makes four steps, and the roles of a, b, c and d move round by one per step, so no
// values need swapping. The word index is taken modulo 16: in the second round, i = 17 gives 1 + 5
// * 17 = 86, hence w[6].
#define MD5_ROUND(F, i0, g0, gstep, r0, r1, r2, r3) \
    for (int q = 0; q < 4; q++) { \
        const int i = i0 + 4 * q; \
        MD5_STEP(F(b, c, d), a, b, c, d, i, (g0 + gstep * i) & 15, r0); \
        MD5_STEP(F(a, b, c), d, a, b, c, i + 1, (g0 + gstep * (i + 1)) & 15, r1); \
        MD5_STEP(F(d, a, b), c, d, a, b, i + 2, (g0 + gstep * (i + 2)) & 15, r2); \
        MD5_STEP(F(c, d, a), b, c, d, a, i + 3, (g0 + gstep * (i + 3)) & 15, r3); \
    }
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
    MD5_ROUND(MD5_F, 0, 0, 1, 7, 12, 17, 22)
    MD5_ROUND(MD5_G, 16, 1, 5, 5, 9, 14, 20)
    MD5_ROUND(MD5_H, 32, 5, 3, 4, 11, 16, 23)
    MD5_ROUND(MD5_I, 48, 0, 7, 6, 10, 15, 21)
#undef MD5_STEP
#undef MD5_ROUND
#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace

void md5_init(Md5 *m) {
    m->state[0] = 0x67452301;
    m->state[1] = 0xefcdab89;
    m->state[2] = 0x98badcfe;
    m->state[3] = 0x10325476;
    m->length = 0;
}

void md5_update(Md5 *m, const uint8_t *data, size_t size) {
    // The fill of pending is not stored anywhere; it follows from length, so it must be read
    // before length grows.
    size_t held = (size_t)(m->length & 63);
    m->length += size;
    if (held) {
        const size_t take = size < 64 - held ? size : 64 - held;
        std::memcpy(m->pending + held, data, take);
        data += take;
        size -= take;
        // Still short of a full block: the bytes wait in pending for the next call.
        if (held + take < 64) return;
        md5_block(m->state, m->pending);
    }
    // Whole blocks are hashed straight from data, without passing through pending.
    for (; size >= 64; data += 64, size -= 64) md5_block(m->state, data);
    std::memcpy(m->pending, data, size);
}

void md5_digest(const Md5 *m, uint8_t digest[16]) {
    Md5 copy = *m;
    // Taken before the padding goes through md5_update, which would count those bytes too.
    const uint64_t bits = copy.length * 8;
    uint8_t tail[72] = {0x80};
    const size_t held = (size_t)(copy.length & 63);
    // Padding ends 8 bytes short of a block boundary, leaving room for the bit count. 3 held bytes
    // give 53 (3 + 53 + 8 = 64); 60 give 60, which runs into a second block (128). The longest, 64
    // at 56 held, just fills tail.
    const size_t pad = held < 56 ? 56 - held : 120 - held;
    for (int i = 0; i < 8; i++) tail[pad + i] = (uint8_t)(bits >> (8 * i));
    md5_update(&copy, tail, pad + 8);
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) digest[4 * i + j] = (uint8_t)(copy.state[i] >> (8 * j));
}
