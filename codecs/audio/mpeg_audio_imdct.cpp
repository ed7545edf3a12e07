// Layer III alias reduction and the 36/12-point inverse transforms with
// windowing, overlap-add and the frequency inversion of odd subbands.
//
// Sums run in wrapping 32-bit arithmetic (uint32_t): a damaged stream can
// carry values that overflow, which must stay defined behaviour.
#include <cmath>

#include "codecs/audio/mpeg_audio_decoder.h"
#include "codecs/audio/mpeg_audio_imdct_group.h"
#include "codecs/audio/mpeg_audio_layer3_tables.h"
#include "codecs/audio/mpeg_audio_layer3.h"
#include "codecs/audio/mpeg_audio_synthesis.h"

namespace {

using u32 = uint32_t;

// Gives a * c for a factor b = c * 2^32. As b must fit 32 signed bits, c has to stay within a
// half, so larger factors are stored reduced and the operand is scaled up to match.
inline int32_t mulh(u32 a, int32_t b) { return (int32_t)(((int64_t)(int32_t)a * b) >> 32); }
// Takes factors with 23 fraction bits, which leaves room for values well above 1 at the price of
// precision.
inline int32_t mull(u32 a, int32_t b) { return (int32_t)(((int64_t)(int32_t)a * b) >> 23); }
// The shift must be signed: on u32 a negative sum would draw in zeros.
inline int32_t sar(u32 a, int n) { return (int32_t)a >> n; }

ImdctConstants make_constants() {
    ImdctConstants k{};
    // Halved to fit; mulh(2 * a, c[i]) therefore multiplies by the full cosine.
    for (int i = 0; i < 9; i++) k.c[i] = (int32_t)std::llround(std::cos(i * M_PI / 18.0) / 2.0 * 4294967296.0);
    for (int i = 0; i < 9; i++) {
        double v = 0.5 / std::cos(M_PI * (2 * i + 1) / 36.0);
        k.g[i] = (int32_t)std::llround(v * 8388608.0);
        // v grows from 0.50 at i = 0 to 5.74 at i = 8. Half of it stays below 0.5 up to i = 5
        // (0.44), a quarter up to i = 7 (0.48); for i = 8 neither fits, and g has to serve.
        k.h[i] = i < 6   ? (int32_t)std::llround(v / 2.0 * 4294967296.0)
                 : i < 8 ? (int32_t)std::llround(v / 4.0 * 4294967296.0)
                         : 0;
    }
    return k;
}

const ImdctConstants K = make_constants();

// 36-point transform of the 18 lines at x (changed), into 18 time slots at
// out (stride 32) with the overlap o of this subband (the same stride) and
// window w.
void imdct36(int32_t *out, int32_t *o, int32_t *xin, const int32_t *w) {
    u32 *x = reinterpret_cast<u32 *>(xin);
    u32 tmp[18];
    // Both loops run downwards so that each line adds a neighbour not yet changed by the same
    // loop. They fold the 18 lines into two 9-point problems, the even and the odd positions.
    for (int i = 17; i >= 1; i--) x[i] += x[i - 1];
    for (int i = 17; i >= 3; i -= 2) x[i] += x[i - 2];

    // Pass 0 takes the even positions and pass 1 the odd ones; the results interleave in tmp, so
    // tmp[i] and tmp[i + 1] belong to different halves.
    for (int p = 0; p < 2; p++) {
        const u32 *y = x + p;
        u32 *t = tmp + p;
        u32 y0 = y[0], y1 = y[2], y2 = y[4], y3 = y[6], y4 = y[8], y5 = y[10], y6 = y[12], y7 = y[14], y8 = y[16];
        u32 t2 = y4 + y8 - y2;
        u32 t3 = y0 + (u32)sar(y6, 1);
        u32 t1 = y0 - y6;
        t[6] = t1 - (u32)sar(t2, 1);
        t[16] = t1 + t2;
        u32 u0 = (u32)mulh(2 * (y2 + y4), K.c[2]);
        // Here the doubling sits on the constant: c[8] and c[7] are small enough to be doubled
        // within 32 bits, unlike c[1] to c[5].
        u32 u1 = (u32)mulh(y4 - y8, -2 * K.c[8]);
        u32 u2 = (u32)mulh(2 * (y2 + y8), -K.c[4]);
        t[10] = t3 - u0 - u2;
        t[2] = t3 + u0 + u1;
        t[14] = t3 + u2 - u1;
        t[4] = (u32)mulh(2 * (y5 + y7 - y1), -K.c[3]);
        u32 z2 = (u32)mulh(2 * (y1 + y5), K.c[1]);
        u32 z3 = (u32)mulh(y5 - y7, -2 * K.c[7]);
        u32 z0 = (u32)mulh(2 * y3, K.c[3]);
        u32 z1 = (u32)mulh(2 * (y1 + y7), -K.c[5]);
        t[0] = z2 + z3 + z0;
        t[12] = z2 + z1 - z0;
        t[8] = z3 - z1 - z0;
    }

    // Each round joins the two halves into four slots, 9 + j, 8 - j, 17 - j and j. Four rounds
    // cover all 18 but 4 and 13, which follow after the loop.
    for (int j = 0; j < 4; j++) {
        int i = 4 * j;
        u32 s0 = tmp[i + 2] + tmp[i];
        u32 s2 = tmp[i + 2] - tmp[i];
        u32 s1 = (u32)mulh(2 * (tmp[i + 3] + tmp[i + 1]), K.h[j]);
        // This factor is as large as 5.74 at j = 0, so it uses the 23-bit form.
        u32 s3 = (u32)mull(tmp[i + 3] - tmp[i + 1], K.g[8 - j]);
        u32 t0 = s0 + s1, t1 = s0 - s1;
        // t1 with the window's first half completes this granule, t0 with its second half becomes
        // the next overlap. Each old overlap has to be added to out before its place is
        // overwritten.
        out[(9 + j) * 32] = (int32_t)((u32)mulh(t1, w[9 + j]) + (u32)o[32 * (9 + j)]);
        out[(8 - j) * 32] = (int32_t)((u32)mulh(t1, w[8 - j]) + (u32)o[32 * (8 - j)]);
        o[32 * (9 + j)] = mulh(t0, w[27 + j]);
        o[32 * (8 - j)] = mulh(t0, w[26 - j]);
        t0 = s2 + s3;
        t1 = s2 - s3;
        out[(17 - j) * 32] = (int32_t)((u32)mulh(t1, w[17 - j]) + (u32)o[32 * (17 - j)]);
        out[j * 32] = (int32_t)((u32)mulh(t1, w[j]) + (u32)o[32 * j]);
        o[32 * (17 - j)] = mulh(t0, w[35 - j]);
        o[32 * j] = mulh(t0, w[18 + j]);
    }
    u32 s0 = tmp[16];
    u32 s1 = (u32)mulh(2 * tmp[17], K.h[4]);
    u32 t0 = s0 + s1, t1 = s0 - s1;
    out[13 * 32] = (int32_t)((u32)mulh(t1, w[13]) + (u32)o[32 * 13]);
    out[4 * 32] = (int32_t)((u32)mulh(t1, w[4]) + (u32)o[32 * 4]);
    o[32 * 13] = mulh(t0, w[31]);
    o[32 * 4] = mulh(t0, w[22]);
}

// 12-point transform of the six lines x[0], x[3], ..., x[15] into r[0..11].
void imdct12(u32 *r, const u32 *x) {
    // Adds neighbouring lines first, as in imdct36, but on copies: the three short blocks lie
    // interleaved in x, which stays unchanged.
    u32 in0 = x[0];
    u32 in1 = x[3] + x[0];
    u32 in2 = x[6] + x[3];
    u32 in3 = x[9] + x[6];
    u32 in4 = x[12] + x[9];
    u32 in5 = x[15] + x[12];
    in5 += in3;
    in3 += in1;
    in2 = (u32)mulh(2 * in2, K.c[3]);
    in3 = (u32)mulh(4 * in3, K.c[3]);
    u32 t1 = in0 - in4;
    u32 t2 = (u32)mulh(2 * (in1 - in5), K.h[4]);
    // The twelve results are six values, each used twice. Where a pair needs opposite signs, as
    // r[1] and r[4] do, the window supplies them.
    r[7] = r[10] = t1 + t2;
    r[1] = r[4] = t1 - t2;
    in0 += (u32)sar(in4, 1);
    in4 = in0 + in2;
    in5 += 2 * in1;
    in1 = (u32)mulh(in5 + in3, K.h[1]);
    r[8] = r[9] = in4 + in1;
    r[2] = r[3] = in4 - in1;
    in0 -= in2;
    // h[7] holds a quarter of its factor and h[1] a half, so the doubling here brings both
    // products to the same scale.
    in5 = (u32)mulh(2 * (in5 - in3), K.h[7]);
    r[0] = r[5] = in0 - in5;
    r[6] = r[11] = in0 + in5;
}

void imdct_short(int32_t *out, int32_t *o, const int32_t *xin, const int32_t *w) {
    const u32 *x = reinterpret_cast<const u32 *>(xin);
    u32 r[12];
    // The three short blocks start at slots 6, 12 and 18 of the 36, so the first six slots hold
    // the old overlap alone. They must be copied before the second block reuses that space.
    for (int i = 0; i < 6; i++) out[i * 32] = o[32 * i];
    imdct12(r, x + 0);
    for (int i = 0; i < 6; i++) {
        out[(6 + i) * 32] = (int32_t)((u32)mulh(r[i], w[i]) + (u32)o[32 * (6 + i)]);
        // Slots 12 to 17 of the old overlap are replaced unread. A start or short block before
        // this one has left zeros there; anything a different block type left is dropped.
        o[32 * (12 + i)] = mulh(r[6 + i], w[6 + i]);
    }
    imdct12(r, x + 1);
    for (int i = 0; i < 6; i++) {
        out[(12 + i) * 32] = (int32_t)((u32)mulh(r[i], w[i]) + (u32)o[32 * (12 + i)]);
        o[32 * i] = mulh(r[6 + i], w[6 + i]);
    }
    imdct12(r, x + 2);
    for (int i = 0; i < 6; i++) {
        // Slots 18 to 23 sum the tail of the second block and the head of the third; 30 to 35 lie
        // past all three and become zero.
        o[32 * i] = (int32_t)((u32)mulh(r[i], w[i]) + (u32)o[32 * i]);
        o[32 * (6 + i)] = mulh(r[6 + i], w[6 + i]);
        o[32 * (12 + i)] = 0;
    }
}

// The subband boundaries to reduce: past the spectrum's last line that may
// be non-zero the butterflies have only zeros to work on. The lines they
// reach move zero_from on.
inline int alias_boundaries(MpegAudioGranule *g) {
    // Short blocks have no alias reduction, except between the two long subbands of a mixed block.
    int n = g->block_type == 2 ? (g->switch_point ? 1 : 0) : 31;
    const int reached = (g->zero_from + 7) / 18;
    if (n > reached) n = reached;
    if (n > 0 && g->zero_from < 18 * n + 8) g->zero_from = 18 * n + 8;
    return n;
}

inline int32_t nearest(float v) {
    // Written as a negated test so that a NaN ends here too; lrint has no defined result for it or
    // for values out of range.
    if (!(v > -2147483648.0f)) return INT32_MIN;
    if (v >= 2147483648.0f) return INT32_MAX;
    return (int32_t)std::lrint(v);
}

// The plain entry asks for no CPU feature, so it can run on any processor.
constexpr CpuVariant<ImdctGroupRoutine> imdct_group_members[] = {
    {"plain", 0, mpeg_audio_imdct_group_plain},
#if defined(__i386__) || defined(__x86_64__)
    {"avx2", CpuFeature::Avx2, mpeg_audio_imdct_group_avx2},
#endif
};
constexpr CpuVariant<AntialiasRoutine> antialias_members[] = {
    {"plain", 0, mpeg_audio_antialias_boundaries_plain},
#if defined(__i386__) || defined(__x86_64__)
    {"avx2", CpuFeature::Avx2, mpeg_audio_antialias_boundaries_avx2},
#endif
};

}  // namespace

const CpuVariantList<ImdctGroupRoutine> mpeg_audio_imdct_group_variants(imdct_group_members);
const CpuVariantList<AntialiasRoutine> mpeg_audio_antialias_variants(antialias_members);

const ImdctConstants &mpeg_audio_imdct_constants() { return K; }

void mpeg_audio_imdct_group_plain(int32_t *out, int32_t *overlap, int32_t *x, const int32_t *window_even,
                                  const int32_t *window_odd) {
    // The lines of a subband are contiguous, 18 apart, while slots run down columns. The parity of
    // l matches the subband's only if the group starts at an even one.
    for (int l = 0; l < 8; l++) imdct36(out + l, overlap + l, x + 18 * l, l & 1 ? window_odd : window_even);
}

namespace {

// Chosen once per process: no session is at hand here, so the environment's
// mask is the only one that applies.
ImdctGroupRoutine chosen_group() {
    static const ImdctGroupRoutine chosen = cpu_variant_choose(mpeg_audio_imdct_group_variants, cpu_features_usable(0));
    return chosen;
}

AntialiasRoutine chosen_antialias() {
    static const AntialiasRoutine chosen = cpu_variant_choose(mpeg_audio_antialias_variants, cpu_features_usable(0));
    return chosen;
}

}  // namespace

void mpeg_audio_antialias_boundaries_plain(int32_t *coefficients, int n) {
    // Each boundary changes 8 lines on either side of it, fewer than half a subband's 18, so no
    // two boundaries touch the same line.
    for (int b = 1; b <= n; b++) {
        int32_t *lo = coefficients + 18 * b - 1;
        int32_t *hi = coefficients + 18 * b;
        for (int j = 0; j < 8; j++) {
            const int32_t *cf = mpeg_audio_antialias_fixed[j];
            u32 a = (u32)lo[-j], c = (u32)hi[j];
            // A rotation in three products instead of four: lo = a cs - c ca and hi = a ca + c cs,
            // both built from (a + c) cs. The factors are stored as quarters, hence the final * 4.
            u32 t = (u32)mulh(a + c, cf[0]);
            lo[-j] = (int32_t)((t - (u32)mulh(c, cf[2])) * 4);
            hi[j] = (int32_t)((t + (u32)mulh(a, cf[3])) * 4);
        }
    }
}

void mpeg_audio_antialias_fixed_apply(MpegAudioDecoderState *, MpegAudioGranule *g) {
    (synthesis_portable_only ? mpeg_audio_antialias_boundaries_plain : chosen_antialias())(g->spectrum,
                                                                                           alias_boundaries(g));
}

void mpeg_audio_antialias_float_apply(MpegAudioDecoderState *, MpegAudioGranule *g) {
    const int n = alias_boundaries(g);
    int32_t *coefficients = g->spectrum;
    for (int b = 1; b <= n; b++) {
        int32_t *lo = coefficients + 18 * b - 1;
        int32_t *hi = coefficients + 18 * b;
        for (int j = 0; j < 8; j++) {
            const float *cf = mpeg_audio_antialias_float[j];
            float a = (float)lo[-j], c = (float)hi[j];
            lo[-j] = nearest(a * cf[0] - c * cf[1]);
            hi[j] = nearest(a * cf[1] + c * cf[0]);
        }
    }
}

void mpeg_audio_layer3_imdct(MpegAudioDecoderState *st, MpegAudioGranule *g, int ch, int gr) {
    int32_t *coefficients = g->spectrum;
    // Subbands up to the last non-zero group of 6 lines; at least 2. The
    // search starts where the lines known to be zero begin.
    int last = (g->zero_from + 5) / 6 * 6;
    if (last > 576) last = 576;
    if (last < 36) last = 36;
    while (last >= 36) {
        last -= 6;
        const int32_t *p = coefficients + last;
        if (p[0] | p[1] | p[2] | p[3] | p[4] | p[5]) break;
    }
    // With the last non-zero group at 96 the limit is 6 subbands; an empty spectrum still gives 30
    // / 18 + 1 = 2, so limit is not below the two long subbands of a mixed block.
    const int limit = last / 18 + 1;

    int long_count;
    if (g->block_type == 2)
        long_count = g->switch_point ? 2 : 0;
    else
        long_count = limit;

    int32_t *out_base = &st->subband_samples[ch][18 * gr][0];
    int32_t *overlap = st->overlap_buffers[ch];
    int b = 0;
    // Groups of eight from an even subband, where the windows alternate
    // as the block type gives them (past the switched first two).
    if (!synthesis_portable_only) {
        const ImdctGroupRoutine group = chosen_group();
        // The first two subbands of a switched block use the normal window whatever the block
        // type, so they are done singly before the groups. Short blocks have at most 2 long
        // subbands and do not reach the groups.
        const int first = g->switch_point ? 2 : 0;
        if (first + 8 <= long_count) {
            for (; b < first; b++)
                imdct36(out_base + b, overlap + b, coefficients + 18 * b, mpeg_audio_imdct_windows[b & 1 ? 4 : 0]);
            // A group may run past the last long subband with lines: those
            // past it are all zero, so their outputs are their overlaps and
            // their overlaps become zero, as below. Two or more left over
            // cost more one at a time than a group.
            for (; b + 2 <= long_count && b + 8 <= 32; b += 8)
                group(out_base + b, overlap + b, coefficients + 18 * b, mpeg_audio_imdct_windows[g->block_type],
                      mpeg_audio_imdct_windows[g->block_type + 4]);
        }
    }
    // Takes what the groups left: with long_count 17 they cover 0 to 15 and subband 16 is done
    // here; with 20 they cover 0 to 23 and nothing remains.
    for (; b < long_count; b++) {
        int win = (g->switch_point && b < 2) ? 0 : g->block_type;
        if (b & 1) win += 4;
        imdct36(out_base + b, overlap + b, coefficients + 18 * b, mpeg_audio_imdct_windows[win]);
    }
    for (; b < limit; b++) {
        int win = (b & 1) ? 6 : 2;
        imdct_short(out_base + b, overlap + b, coefficients + 18 * b, mpeg_audio_imdct_windows[win]);
    }
    // Past the transformed subbands only the overlaps remain, and past those
    // of the last granule that were not all zero, silence.
    if (b < 32) {
        // With b at 10 and 20 active subbands from the last granule, 10 to 19 output their overlap
        // and clear it, and 20 to 31 are set to zero.
        const int active = st->overlap_subbands[ch] > b ? st->overlap_subbands[ch] : b;
        for (int t = 0; t < 18; t++) {
            int32_t *o = overlap + 32 * t, *row = out_base + 32 * t;
            for (int i = b; i < active; i++) {
                row[i] = o[i];
                o[i] = 0;
            }
            for (int i = active; i < 32; i++) row[i] = 0;
        }
    }
    // Holds because the overlaps from limit up are now zero, whether cleared above or produced
    // from zero lines by a group.
    st->overlap_subbands[ch] = limit;
}

void mpeg_audio_imdct_tables_init() {
    // Stored at 1/32 because the entries reach about 9 in magnitude, and mulh needs factors within
    // a half. The transform's output is therefore scaled down by 32.
    auto store = [](double v) { return (int32_t)std::trunc(v / 32.0 * 4294967296.0 + 0.5); };
    for (int i = 0; i < 36; i++) {
        double d = std::sin(M_PI * (i + 0.5) / 36.0);
        // The transform's last cosine division is folded into the window. The cosine changes sign
        // between i = 8 and 9, which gives the mirrored slots that share t1 their opposite signs.
        double k = 0.5 / std::cos(M_PI * (2 * i + 19) / 72.0);
        // Start is long on the rise, flat to 23, falls like a short block to 29 and is zero from
        // 30. Stop is its mirror image.
        double start = i < 18 ? d : i < 24 ? 1.0 : i < 30 ? std::sin(M_PI * (i - 18 + 0.5) / 12.0) : 0.0;
        double stop = i < 6 ? 0.0 : i < 12 ? std::sin(M_PI * (i - 6 + 0.5) / 12.0) : i < 18 ? 1.0 : d;
        mpeg_audio_imdct_windows[0][i] = store(d * k);
        mpeg_audio_imdct_windows[1][i] = store(start * k);
        mpeg_audio_imdct_windows[3][i] = store(stop * k);
        mpeg_audio_imdct_windows[2][i] = 0;
    }
    for (int k = 0; k < 12; k++)
        mpeg_audio_imdct_windows[2][k] =
            store(std::sin(M_PI * (k + 0.5) / 12.0) * 0.5 / std::cos(M_PI * (2 * k + 7) / 24.0));
    // Windows 4 to 7 serve the odd subbands and contain the frequency inversion: odd slots are
    // negated. Window index and slot differ by an even number in both transforms, so the index's
    // parity is enough.
    for (int w = 0; w < 4; w++)
        for (int i = 0; i < 36; i++)
            mpeg_audio_imdct_windows[w + 4][i] = (i & 1) ? -mpeg_audio_imdct_windows[w][i]
                                                         : mpeg_audio_imdct_windows[w][i];

    static const float c[8] = {-0.6f, -0.535f, -0.33f, -0.185f, -0.095f, -0.041f, -0.0142f, -0.0037f};
    for (int i = 0; i < 8; i++) {
        // cs and ca are the cosine and sine of one angle, as cs^2 + ca^2 = 1: c = -0.6 gives 0.857
        // and -0.514.
        float cs = (float)(1.0 / std::sqrt(1.0 + (double)c[i] * c[i]));
        float ca = cs * c[i];
        // Quarters, because ca - cs reaches -1.37, and half of that would not fit 32 bits.
        int64_t a = std::llround(cs / 4.0 * 4294967296.0);
        int64_t b = std::llround(ca / 4.0 * 4294967296.0);
        mpeg_audio_antialias_fixed[i][0] = (int32_t)a;
        mpeg_audio_antialias_fixed[i][1] = (int32_t)b;
        mpeg_audio_antialias_fixed[i][2] = (int32_t)(a + b);
        mpeg_audio_antialias_fixed[i][3] = (int32_t)(b - a);
        mpeg_audio_antialias_float[i][0] = cs;
        mpeg_audio_antialias_float[i][1] = ca;
        mpeg_audio_antialias_float[i][2] = ca + cs;
        mpeg_audio_antialias_float[i][3] = ca - cs;
    }
}
