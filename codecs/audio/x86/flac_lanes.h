// The lane loops of the FLAC encoder's block sums, for any width of 32-bit
// lanes (GCC vectors), shared by the members built for different instruction
// sets. Everything here has internal linkage on purpose: each member file
// gets its own copy, built with its own flags, which the linker cannot mix up.
#pragma once

#include <cstdint>
#include <cstring>

#include "codecs/audio/flac_lpc.h"

namespace {

template <int Width>
struct FlacLaneTypes;
template <>
struct FlacLaneTypes<4> {
    typedef int32_t Signed __attribute__((vector_size(16)));
    typedef uint32_t Unsigned __attribute__((vector_size(16)));
};
template <>
struct FlacLaneTypes<8> {
    typedef int32_t Signed __attribute__((vector_size(32)));
    typedef uint32_t Unsigned __attribute__((vector_size(32)));
};

template <int Width>
struct FlacLanes {
    using Signed = typename FlacLaneTypes<Width>::Signed;
    using Unsigned = typename FlacLaneTypes<Width>::Unsigned;

    static Signed load(const int32_t *p) {
        Signed v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    // Zig-zag of each lane; the results (below 2^31 here) read as signed lanes.
    static Signed zigzag(Signed r) { return (Signed)(((Unsigned)r << 1) ^ (Unsigned)(r >> 31)); }
    static Signed abs(Signed r) {
        const Signed sign = r >> 31;
        return (r ^ sign) - sign;
    }
    static uint64_t total(Signed v) {
        uint64_t t = 0;
        for (int i = 0; i < Width; i++) t += (uint32_t)v[i];
        return t;
    }

    // Width samples per step (each term below 2^18), moved into the 64-bit
    // totals every 1024 steps; the plain routine takes the rest.
    static void stereo_sums(const int32_t *left, const int32_t *right, int start, int n, uint64_t sums[4]) {
        Signed acc[4] = {};
        int steps = 0;
        for (; start + Width <= n; start += Width) {
            const Signed l = load(left + start) - 2 * load(left + start - 1) + load(left + start - 2);
            const Signed r = load(right + start) - 2 * load(right + start - 1) + load(right + start - 2);
            acc[0] += abs(l);
            acc[1] += abs(r);
            acc[2] += abs((l + r) >> 1);
            acc[3] += abs(l - r);
            if (++steps == 1024) {
                for (int k = 0; k < 4; k++) sums[k] += total(acc[k]), acc[k] = Signed{};
                steps = 0;
            }
        }
        for (int k = 0; k < 4; k++) sums[k] += total(acc[k]);
        flac_stereo_sums_plain(left, right, start, n, sums);
    }

    // Width samples per step; the lane sums (each value below 2^22) go into
    // the 64-bit totals every 256 steps, before they can wrap.
    static void fixed_sums(const int32_t *s, int start, int n, uint64_t sums[5]) {
        Signed acc[5] = {};
        int steps = 0;
        int i = start;
        for (; i + Width <= n; i += Width) {
            const Signed a = load(s + i), b = load(s + i - 1), c = load(s + i - 2), d = load(s + i - 3),
                         e = load(s + i - 4);
            const Signed r1 = a - b;
            const Signed d1 = b - c;
            const Signed r2 = r1 - d1;
            const Signed d2 = d1 - (c - d);
            const Signed r3 = r2 - d2;
            const Signed r4 = r3 - (d2 - ((c - d) - (d - e)));
            acc[0] += zigzag(a);
            acc[1] += zigzag(r1);
            acc[2] += zigzag(r2);
            acc[3] += zigzag(r3);
            acc[4] += zigzag(r4);
            if (++steps == 256) {
                for (int o = 0; o < 5; o++) sums[o] += total(acc[o]), acc[o] = Signed{};
                steps = 0;
            }
        }
        for (int o = 0; o < 5; o++) sums[o] += total(acc[o]);
        flac_fixed_sums_plain(s, i, n, sums);
    }
};

}  // namespace
