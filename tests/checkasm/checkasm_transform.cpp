// H.264 transform and DC additions, and the 8x8 inverse transform wrappers.
#include "tests/checkasm/checkasm_blocks.h"
#include "dsp/x86/x86_families.h"

namespace {

using namespace checkasm;

bool fits16(int64_t v) { return v >= -32768 && v <= 32767; }

// The standard's transforms in wide arithmetic, telling whether every value
// a 16-bit implementation forms stays within 16 bits (conforming streams
// guarantee it).
bool pass4_fits(const int64_t in[4], int64_t out[4]) {
    // The 64-bit type lets a sum pass the 16-bit limit without wrapping, so the check below can
    // see it. An input of 0, 64, 0, 0 gives g 32 and h 64, and outputs 64, 32, -32, -64.
    const int64_t e = in[0] + in[2], f = in[0] - in[2], g = (in[1] >> 1) - in[3], h = in[1] + (in[3] >> 1);
    out[0] = e + h, out[1] = f + g, out[2] = f - g, out[3] = e - h;
    for (int64_t v : {e, f, g, h, out[0], out[1], out[2], out[3]})
        if (!fits16(v)) return false;
    return true;
}
// The eight-point counterpart: even inputs form b0 to b6, odd ones b1 to b7, and the outputs are
// their sums and differences. The intermediates are tested as well, because a sum may overflow
// even when the final output is back in range.
bool pass8_fits(const int64_t d[8], int64_t o[8]) {
    const int64_t a0 = d[0] + d[4], a4 = d[0] - d[4], a2 = (d[2] >> 1) - d[6], a6 = d[2] + (d[6] >> 1);
    const int64_t b0 = a0 + a6, b2 = a4 + a2, b4 = a4 - a2, b6 = a0 - a6;
    const int64_t a1 = -d[3] + d[5] - d[7] - (d[7] >> 1), a3 = d[1] + d[7] - d[3] - (d[3] >> 1);
    const int64_t a5 = -d[1] + d[7] + d[5] + (d[5] >> 1), a7 = d[3] + d[5] + d[1] + (d[1] >> 1);
    const int64_t b1 = a1 + (a7 >> 2), b7 = a7 - (a1 >> 2), b3 = a3 + (a5 >> 2), b5 = (a3 >> 2) - a5;
    o[0] = b0 + b7, o[1] = b2 + b5, o[2] = b4 + b3, o[3] = b6 + b1;
    o[4] = b6 - b1, o[5] = b4 - b3, o[6] = b2 - b5, o[7] = b0 - b7;
    for (int64_t v : {a0, a4, a2, a6, b0, b2, b4, b6, a1, a3, a5, a7, b1, b7, b3, b5})
        if (!fits16(v)) return false;
    for (int k = 0; k < 8; k++)
        if (!fits16(o[k])) return false;
    return true;
}
template <int N>
bool transform_fits(const int16_t *natural) {
    int64_t m[N][N];
    for (int r = 0; r < N; r++)
        for (int c = 0; c < N; c++) m[r][c] = natural[N * r + c];
    // The first coefficient reaches every output with weight one, so adding 32 here once rounds
    // all the final shifts by 6. It can overflow by itself: 32767 + 32 = 32799 is rejected.
    m[0][0] += 32;
    if (!fits16(m[0][0])) return false;
    for (int r = 0; r < N; r++) {
        int64_t out[N];
        if (!(N == 4 ? pass4_fits(m[r], out) : pass8_fits(m[r], out))) return false;
        for (int c = 0; c < N; c++) m[r][c] = out[c];
    }
    // The second pass runs over the columns of the row results. Its outputs are not kept, since
    // only their range matters.
    for (int c = 0; c < N; c++) {
        int64_t col[N], out[N];
        for (int r = 0; r < N; r++) col[r] = m[r][c];
        if (!(N == 4 ? pass4_fits(col, out) : pass8_fits(col, out))) return false;
    }
    return true;
}

// transform4_add, transform8_add and the DC slots: the plain routines read
// natural order, the members transposed order; DC slots get DC-only blocks.
template <int N>
class H264AddSlot : public ListSlot<H264TransformAddRoutine> {
public:
    H264AddSlot(const char *name, CpuVariantList<H264TransformAddRoutine> list, bool dc_only, KitEntry entry)
        : ListSlot(name, list, std::move(entry)), dc_only_(dc_only) {}
    void check(int m, Rng &rng, Outcome &out) override {
        // The DC slots' transform members wrap the first coefficient in 16 bits.
        const bool wide_dc = dc_only_ && (m == 0 || (member(m) != dsp_h264_transform4_add_mmx &&
                                                     member(m) != dsp_h264_transform8_add_mmx));
        // Blocks that do not fit are skipped without counting, so done tracks the blocks really
        // tested, and the cap on trial ends the loop if too many are rejected.
        int done = 0;
        for (int trial = 0; done < 1500 && trial < 20000 && out.ok; trial++) {
            int16_t natural[N * N] = {};
            if (dc_only_) {
                // Several edges sit where (dc + 32) >> 6 changes: 31 gives 0 and 32 gives 1, -32
                // gives 0 and -33 gives -1. 16352 and -16416 give 256 and -256, just beyond a full
                // swing of a sample.
                static const int edges[] = {31, 32, -33, 32767, -32768, 0, -32, 16352, -16416};
                natural[0] = int16_t(trial < 9 ? edges[trial] : int(rng() % 65536) - 32768);
                if (!wide_dc && !transform_fits<N>(natural)) continue;
            } else {
                static const int scales[] = {64, 512, 2048, 8192, 32768};
                const int scale = scales[trial % 5];
                const int count = 1 + int(rng() % (N * N));
                // Values lie in -scale to scale - 1, so even 32768 stays within int16_t. Positions
                // may repeat, which makes count an upper limit on the nonzero coefficients.
                for (int k = 0; k < count; k++) natural[rng() % (N * N)] = int16_t(int(rng() % (2 * scale)) - scale);
                if (!transform_fits<N>(natural)) continue;
            }
            done++;
            int16_t given[N * N];
            // Members get the block transposed: natural index 1 (row 0, column 1) moves to index
            // N. A DC-only block is its own transpose and can be copied as it is.
            if (m == 0 || dc_only_)
                std::memcpy(given, natural, sizeof given);
            else
                for (int r = 0; r < N; r++)
                    for (int c = 0; c < N; c++) given[N * c + r] = natural[N * r + c];
            // Kept for comparison after the call, because a member must leave its coefficients
            // unchanged.
            int16_t kept[N * N];
            std::memcpy(kept, given, sizeof kept);
            const int stride = N + int(rng() % 40);
            // The area ends with the last sample of the last row, so writing even one sample too
            // many there hits the guard: N 4 with stride 10 takes 34 bytes.
            const size_t bytes = size_t((N - 1) * stride + N);
            Guarded a(bytes, rng() % 16), b(bytes, rng() % 16);
            fill_samples(a.data(), bytes, rng, trial);
            std::memcpy(b.data(), a.data(), bytes);
            int16_t plain_block[N * N];
            std::memcpy(plain_block, natural, sizeof plain_block);
            plain()(a.data(), plain_block, stride);
            // Clearing first means that any MMX state found after the next call was left by the
            // member itself.
            clear_mmx_state();
            member(m)(b.data(), given, stride);
            // This has to be read before the state is cleared again. Leaving the registers in use
            // is part of what the members promise; the plain routine is exempt.
            if (m > 0 && !mmx_state_in_use()) out.fail("did not leave the MMX registers in use");
            clear_mmx_state();
            if (std::memcmp(a.data(), b.data(), bytes)) out.fail("samples differ, trial " + std::to_string(trial));
            if (std::memcmp(given, kept, sizeof kept)) out.fail("changed its block");
            if (!b.guards_intact()) out.fail("wrote outside its block");
        }
        // Random blocks only compare a member with the plain routine. The fixed example also
        // checks the absolute values and the transposed order.
        if (m > 0 && !dc_only_ && out.ok) check_examples(m, out);
    }
    double bench(int m) override {
        int16_t block[N * N] = {};
        Rng rng(9);
        for (int k = 0; k < N; k++) block[rng() % (N * N)] = int16_t(int(rng() % 200) - 100);
        Guarded dst(size_t(N * 64));
        const double c = time_calls([&] { member(m)(dst.data(), block, 64); });
        // MMX registers overlap the x87 stack, so the state is cleared before the caller goes on
        // with floating-point work.
        clear_mmx_state();
        return c;
    }

private:
    // A lone coefficient of row 1, column 0 (index 1 when transposed) on samples 100.
    void check_examples(int m, Outcome &out) {
        int16_t block[N * N] = {};
        block[1] = 64;
        uint8_t px[N * N];
        std::memset(px, 100, sizeof px);
        member(m)(px, block, N);
        clear_mmx_state();
        // For N 4 the column holds 32 (the rounding term) and 64, and the pass gives 96, 64, 0,
        // -32; shifted by 6 these add 1, 1, 0, -1. For N 8 it gives 128, 112, 80, 56, 8, -16, -48,
        // -64, which add 2, 1, 1, 0, 0, -1, -1, -1. A member reading natural order would vary
        // along columns instead.
        static const int rows4[] = {101, 101, 100, 99}, rows8[] = {102, 101, 101, 100, 100, 99, 99, 99};
        for (int r = 0; r < N; r++)
            for (int c = 0; c < N; c++)
                if (px[N * r + c] != (N == 4 ? rows4[r] : rows8[r])) {
                    out.fail("lone coefficient of row 1 gives " + std::to_string(px[N * r + c]) + " in row " +
                             std::to_string(r));
                    return;
                }
    }
    // Selects DC-only blocks, which need no transposing, and skips the lone-coefficient example.
    bool dc_only_;
};

// The inverse transform wrappers: samples and the transform left in the block.
class WrapperSlot : public ListSlot<InverseTransformOutputRoutine> {
public:
    using ListSlot::ListSlot;
    void check(int m, Rng &rng, Outcome &out) override {
        for (int trial = 0; trial < 1500 && out.ok; trial++) {
            int16_t a[64] = {}, b[64];
            const int kind = trial % 4;
            // Kind 0 sets the DC alone, kind 1 draws six positions, and kinds 2 and 3 draw 64,
            // with repeats possible. Kind 3 uses the full 16-bit range; the others stay within
            // -2048 to 2047.
            for (int k = 0; k < (kind == 0 ? 1 : kind == 1 ? 6 : 64); k++)
                a[kind == 0 ? 0 : rng() % 64] = kind == 3 ? int16_t(rng()) : int16_t(int(rng() % 4096) - 2048);
            std::memcpy(b, a, sizeof a);
            const int stride = 8 + int(rng() % 40);
            const size_t bytes = size_t(7 * stride + 8);
            Guarded pa(bytes, rng() % 16), pb(bytes, rng() % 16);
            fill_samples(pa.data(), bytes, rng, trial);
            std::memcpy(pb.data(), pa.data(), bytes);
            // Both routines transform their block in place, so each has its own copy, and the two
            // copies must still match afterwards.
            plain()(pa.data(), stride, a);
            member(m)(pb.data(), stride, b);
            clear_mmx_state();
            if (std::memcmp(pa.data(), pb.data(), bytes)) out.fail("samples differ, trial " + std::to_string(trial));
            if (std::memcmp(a, b, sizeof a)) out.fail("transform left in the block differs");
            if (!pb.guards_intact()) out.fail("wrote outside its block");
        }
    }
    double bench(int m) override {
        int16_t block[64] = {}, work[64];
        block[0] = 300;
        block[9] = -40;
        Guarded dst(8 * 64);
        const double c = time_calls([&] {
            // Each call overwrites the block, so it is restored every time; the copy is part of
            // the measured time for every member alike.
            std::memcpy(work, block, sizeof work);
            member(m)(dst.data(), 64, work);
        });
        clear_mmx_state();
        return c;
    }
};

// The variant lists must agree with the template size and the DC flag. The DC lists may include
// the full transform routines, which check recognises by their pointers. The two wrapper slots are
// given no DspKit accessor.
void add_slots(std::vector<std::unique_ptr<Slot>> &slots) {
    const H264TransformVariants &v = dsp_h264_transform_variants();
    slots.push_back(std::make_unique<H264AddSlot<4>>("h264_transform4_add", v.transform4, false,
                                                     [](const DspKit &k) { return k.h264_transform4_add; }));
    slots.push_back(std::make_unique<H264AddSlot<8>>("h264_transform8_add", v.transform8, false,
                                                     [](const DspKit &k) { return k.h264_transform8_add; }));
    slots.push_back(std::make_unique<H264AddSlot<4>>("h264_dc4_add", v.dc4, true,
                                                     [](const DspKit &k) { return k.h264_dc4_add; }));
    slots.push_back(std::make_unique<H264AddSlot<8>>("h264_dc8_add", v.dc8, true,
                                                     [](const DspKit &k) { return k.h264_dc8_add; }));
    slots.push_back(std::make_unique<WrapperSlot>("idct_alternative_store", v.alternative_store));
    slots.push_back(std::make_unique<WrapperSlot>("idct_alternative_add", v.alternative_add));
}

}  // namespace

CHECKASM_FAMILY(h264_transform) { add_slots(slots); }
