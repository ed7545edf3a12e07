// Block transfer, pixel statistics, transform output and byte-row slots.
#include "dsp/block_ops.h"
#include "dsp/idct.h"
#include "dsp/x86/dsp_x86.h"
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "tests/checkasm/checkasm.h"

namespace {

using namespace checkasm;


// store_block_clamped and add_block_clamped.
class StoreBlockSlot : public ListSlot<StoreBlockRoutine> {
public:
    using ListSlot::ListSlot;
    // Plain routine and member write to separate destinations that start with the same random
    // bytes. Comparing the whole span then covers the result, which for an adding routine depends
    // on those bytes, and also the gaps between rows, which must stay as they were.
    void check(int m, Rng &rng, Outcome &out) override {
        for (int trial = 0; trial < kTrials && out.ok; trial++) {
            // The coefficients are promised 16-byte alignment; the destinations are not, as their
            // offsets of 0 to 31 are drawn separately.
            alignas(16) int16_t block[64];
            for (int16_t &c : block) c = random_coefficient(rng, trial);
            const int stride = 8 + static_cast<int>(rng() % 57);
            // Ends with the eighth byte of the last row, so the guard begins right there: stride 8
            // gives 64 bytes, stride 64 gives 456.
            const size_t bytes = size_t(7 * stride + 8);
            Guarded a(bytes, rng() % 32), b(bytes, rng() % 32);
            for (size_t i = 0; i < bytes; i++) a.data()[i] = b.data()[i] = random_byte(rng);
            // The block is input only, and both calls share it, so a copy is kept to show any
            // change.
            int16_t kept[64];
            std::memcpy(kept, block, sizeof block);
            call_plain(block, a.data(), stride);
            call(m, block, b.data(), stride);
            if (std::memcmp(a.data(), b.data(), bytes)) out.fail("output differs, stride " + std::to_string(stride));
            if (!b.guards_intact()) out.fail("wrote outside the block");
            if (std::memcmp(kept, block, sizeof block)) out.fail("changed its coefficients");
        }
    }
    // Passing 2 as the trial number selects the small coefficients, -384 to 639, instead of the
    // extremes.
    double bench(int m) override {
        alignas(16) int16_t block[64];
        Rng rng(1);
        for (int16_t &c : block) c = random_coefficient(rng, 2);
        Guarded dst(8 * 64);
        return time_calls([&] { member(m)(block, dst.data(), 64); });
    }
};

// pixel_sum_16x16 and pixel_energy_16x16.
class PixelStatisticSlot : public ListSlot<PixelStatisticRoutine> {
public:
    using ListSlot::ListSlot;
    // Compares the returned value alone; the source is only read, so its guards are not checked.
    // The strides run from 16 to 64 and the start has any offset from 0 to 31, so a member may not
    // assume aligned rows.
    void check(int m, Rng &rng, Outcome &out) override {
        for (int trial = 0; trial < kTrials && out.ok; trial++) {
            const int stride = 16 + static_cast<int>(rng() % 49);
            Guarded src(size_t(15 * stride + 16), rng() % 32);
            const int fill = trial % 5;  // 0 and 1: all 0 and all 255, else random
            for (size_t i = 0; i < src.size(); i++) src.data()[i] = fill == 0 ? 0 : fill == 1 ? 255 : random_byte(rng);
            const int expected = call_plain(src.data(), stride), got = call(m, src.data(), stride);
            if (expected != got) out.fail("gives " + std::to_string(got) + " for " + std::to_string(expected));
            // A negative stride walks the rows upwards.
            uint8_t *last_row = src.data() + 15 * stride;
            // Starting at the last row, the sixteenth row read is last_row - 15 * stride, which is
            // data() again, so the walk stays inside the buffer.
            if (call_plain(last_row, -stride) != call(m, last_row, -stride)) out.fail("differs on a negative stride");
        }
    }
    double bench(int m) override {
        Guarded src(16 * 64);
        Rng rng(2);
        for (size_t i = 0; i < src.size(); i++) src.data()[i] = random_byte(rng);
        // Volatile, so each result counts as used and the call cannot be dropped. Unsigned, so the
        // running total over the 10496 timed and warm-up calls may wrap without undefined
        // behaviour.
        volatile unsigned sink = 0;
        return time_calls([&] { sink = sink + member(m)(src.data(), 64); });
    }
};

// pixel_deviation_16x16: flat, extreme and random blocks against every
// mean, the ends included.
class PixelDeviationSlot : public ListSlot<PixelDeviationRoutine> {
public:
    using ListSlot::ListSlot;
    void check(int m, Rng &rng, Outcome &out) override {
        for (int trial = 0; trial < kTrials && out.ok; trial++) {
            const int stride = 16 + static_cast<int>(rng() % 49);
            Guarded src(size_t(15 * stride + 16), rng() % 32);
            const int fill = trial % 5;  // 0 and 1: all 0 and all 255, else random
            for (size_t i = 0; i < src.size(); i++) src.data()[i] = fill == 0 ? 0 : fill == 1 ? 255 : random_byte(rng);
            // The fill repeats every 5 trials and the mean every 7, so 35 trials meet all
            // pairings. Trial 15 sets an all-0 block against mean 255, and trial 21 an all-255
            // block against mean 0, the widest distances there are.
            const int mean = trial % 7 == 0 ? 0 : trial % 7 == 1 ? 255 : static_cast<int>(rng() % 256);
            const int expected = call_plain(src.data(), stride, mean), got = call(m, src.data(), stride, mean);
            if (expected != got)
                out.fail("gives " + std::to_string(got) + " for " + std::to_string(expected) + ", mean " +
                         std::to_string(mean));
        }
    }
    double bench(int m) override {
        Guarded src(16 * 64);
        Rng rng(2);
        for (size_t i = 0; i < src.size(); i++) src.data()[i] = random_byte(rng);
        volatile int sink = 0;
        // Mean 128 is fixed so that the members are timed on equal work.
        return time_calls([&] { sink = sink + member(m)(src.data(), 64, 128); });
    }
};

// inverse_dct_store and inverse_dct_add: the samples written and the
// transform's output left in the block must both agree. Blocks range from
// a lone DC and a few low coefficients (most coded blocks) to every
// coefficient set, in the coded range and anywhere in 16 bits; a DC or a
// few low coefficients with the last one set (MPEG-2 mismatch control);
// and the extremes: every coefficient at the end of the coded range or of
// 16 bits with the signs of one output's basis function, which drive the
// sums of that output (and of its neighbours) furthest. The clearing forms
// must leave the block all zero, whatever it held.
class InverseTransformSlot : public ListSlot<InverseTransformOutputRoutine> {
public:
    // No kit entry is handed on, so these slots are not compared with a kit and the list's first
    // entry must hold the plain routine. Pass clears as true only for routines that zero the
    // block.
    InverseTransformSlot(const char *name, CpuVariantList<InverseTransformOutputRoutine> list, bool clears = false)
        : ListSlot(name, list), clears_(clears) {}
    // Runs 1600 trials, 200 for each of the eight kinds of block that fill() makes. The transform
    // works in place, so the plain routine and the member each need their own copy of the block as
    // well as their own destination.
    void check(int m, Rng &rng, Outcome &out) override {
        for (int trial = 0; trial < 4 * kTrials && out.ok; trial++) {
            // Zeroed anew each trial because the sparse kinds in fill() set only a few
            // coefficients and rely on the rest being 0.
            alignas(16) int16_t a[64] = {}, b[64];
            fill(a, rng, trial);
            std::memcpy(b, a, sizeof a);
            const int stride = 8 + static_cast<int>(rng() % 57);
            const size_t bytes = size_t(7 * stride + 8);
            Guarded pa(bytes, rng() % 32), pb(bytes, rng() % 32);
            // Equal random starting samples matter for the adding forms, which read them, and
            // expose writes into the gaps between rows.
            for (size_t i = 0; i < bytes; i++) pa.data()[i] = pb.data()[i] = random_byte(rng);
            call_plain(pa.data(), stride, a);
            call(m, pb.data(), stride, b);
            if (std::memcmp(pa.data(), pb.data(), bytes)) out.fail("samples differ, trial " + std::to_string(trial));
            if (std::memcmp(a, b, sizeof a)) out.fail("transform left in the block differs, trial " + std::to_string(trial));
            // Both blocks are tested against zero, because the comparison above would also pass if
            // the plain routine and the member left the same nonzero values.
            if (clears_) {
                static const int16_t zero[64] = {};
                if (std::memcmp(a, zero, sizeof a) || std::memcmp(b, zero, sizeof b))
                    out.fail("block not cleared, trial " + std::to_string(trial));
            }
            if (!pb.guards_intact()) out.fail("wrote outside the block");
        }
    }
    // Each call consumes its block, so a fresh copy is made inside the timed function. The copy is
    // part of the cycle count, equally for all members.
    double bench(int m) override {
        alignas(16) int16_t block[64] = {}, work[64];
        Rng rng(3);
        fill(block, rng, 3);
        Guarded dst(8 * 64);
        return time_calls([&] {
            std::memcpy(work, block, sizeof work);
            member(m)(dst.data(), 64, work);
        });
    }

private:
    bool clears_;
    // Expects a zeroed block and writes the kind chosen by the trial's remainder by 8. Places
    // drawn at random may coincide, so a sparse kind can set fewer coefficients than its loop has
    // turns.
    static void fill(int16_t block[64], Rng &rng, int trial) {
        switch (trial % 8) {
        // A lone DC from -2048 to 2047.
        case 0: block[0] = static_cast<int16_t>(static_cast<int>(rng() % 4096) - 2048); break;
        case 1:
            for (int k = 0; k < 4; k++) block[rng() % 20] = static_cast<int16_t>(static_cast<int>(rng() % 64) - 32);
            break;
        case 2:
            for (int i = 0; i < 64; i++) block[i] = static_cast<int16_t>(static_cast<int>(rng() % 4096) - 2048);
            break;
        // Each of the twelve draws picks its own coefficient kind, so extremes and small values
        // mix in one block.
        case 3:
            for (int k = 0; k < 12; k++) block[rng() % 64] = random_coefficient(rng, int(rng() % 4));
            break;
        // Full blocks made only of the edge list and arbitrary 16-bit values, without the small
        // kind.
        case 4:
            for (int i = 0; i < 64; i++) block[i] = random_coefficient(rng, int(rng() % 2));
            break;
        // Picks one output sample at column x, row y, and gives each coefficient the sign of its
        // contribution to that sample, so that all 64 terms pull the same way.
        case 5: {
            const int x = static_cast<int>(rng() % 8), y = static_cast<int>(rng() % 8);
            // 256: magnitudes adding up to just below 2^14, the largest
            // output a member's double-precision sums must still hold exactly.
            const int choice = static_cast<int>(rng() % 3);
            // The coefficients become high - 1 or -high, so 32768 gives 32767 and -32768, which
            // just fit in int16_t. With 256, the unflipped block for x = 0, y = 0 holds 255
            // throughout, since all its cosines are positive, and its magnitudes add up to 64 *
            // 255 = 16320.
            const int high = choice == 0 ? 256 : choice == 1 ? 2048 : 32768;
            // Flipping the signs drives the chosen sample to its lowest value instead of its
            // highest.
            const bool flip = rng() % 2;
            for (int v = 0; v < 8; v++)
                for (int u = 0; u < 8; u++) {
                    // The cosines serve for their sign alone, so the transform's scale factors can
                    // be left out. u is the horizontal frequency and v the vertical one, matching
                    // the index 8 * v + u.
                    const double basis = std::cos((2 * x + 1) * u * M_PI / 16) * std::cos((2 * y + 1) * v * M_PI / 16);
                    block[8 * v + u] = static_cast<int16_t>((basis >= 0) != flip ? high - 1 : -high);
                }
            break;
        }
        case 6:
            // The DC is either any 16-bit value or one in the coded range; the last coefficient
            // becomes -1, 0 or 1, so the case where it stays 0 is met too.
            block[0] = static_cast<int16_t>(rng() % 2 ? static_cast<int>(rng()) : static_cast<int>(rng() % 4096) - 2048);
            block[63] = static_cast<int16_t>(static_cast<int>(rng() % 3) - 1);
            break;
        default:
            // Up to three coefficients from -256 to 255 among the first 24, with the last one
            // always set to 1 or -1. A member that takes a shortcut for blocks with only low
            // coefficients must notice it.
            for (int k = 0; k < 3; k++) block[rng() % 24] = static_cast<int16_t>(static_cast<int>(rng() % 512) - 256);
            block[63] = rng() % 2 ? 1 : -1;
            break;
        }
    }
};

// Trials 0 to 13 take the edge lengths: an empty row, sizes at and beside 8, 16, 32 and 64 where a
// vector loop hands over to its tail, and one long row of 1920. Later trials take 0 to 299.
int random_row_length(Rng &rng, int trial) {
    static const int edges[] = {0, 1, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 1920};
    if (trial < int(sizeof edges / sizeof edges[0])) return edges[trial];
    return static_cast<int>(rng() % 300);
}

// Checks adding one row of bytes to another in place. The destination is input as well as output,
// so both copies start with the same bytes. Destination and source get separate offsets, so a
// member cannot count on their sharing an alignment.
class AddByteRowsSlot : public ListSlot<AddByteRowsRoutine> {
public:
    using ListSlot::ListSlot;
    void check(int m, Rng &rng, Outcome &out) override {
        for (int trial = 0; trial < kTrials && out.ok; trial++) {
            const int n = random_row_length(rng, trial);
            Guarded a(size_t(n), rng() % 32), b(size_t(n), rng() % 32), src(size_t(n), rng() % 32);
            for (int i = 0; i < n; i++) {
                a.data()[i] = b.data()[i] = random_byte(rng);
                src.data()[i] = random_byte(rng);
            }
            call_plain(a.data(), src.data(), n);
            call(m, b.data(), src.data(), n);
            if (std::memcmp(a.data(), b.data(), size_t(n))) out.fail("output differs, n " + std::to_string(n));
            // For n = 0 the comparison above looks at nothing; the guards then meet at data(), so
            // a stray write next to it is still caught here.
            if (!b.guards_intact()) out.fail("wrote outside the row, n " + std::to_string(n));
        }
    }
    // The rows keep the guard fill they were built with, and the destination goes on changing from
    // call to call.
    double bench(int m) override {
        Guarded dst(1920), src(1920);
        return time_calls([&] { member(m)(dst.data(), src.data(), 1920); });
    }
};

// Checks the difference of two rows written to a third. The destinations begin with equal random
// bytes, so a byte that the member leaves unwritten almost surely differs from the plain result.
class SubtractByteRowsSlot : public ListSlot<SubtractByteRowsRoutine> {
public:
    using ListSlot::ListSlot;
    void check(int m, Rng &rng, Outcome &out) override {
        for (int trial = 0; trial < kTrials && out.ok; trial++) {
            const int n = random_row_length(rng, trial);
            Guarded a(size_t(n), rng() % 32), b(size_t(n), rng() % 32);
            // Offsets for the two sources are drawn apart from each other and from the
            // destinations, giving mixed alignments within one call.
            Guarded x(size_t(n), rng() % 32), y(size_t(n), rng() % 32);
            for (int i = 0; i < n; i++) {
                x.data()[i] = random_byte(rng);
                y.data()[i] = random_byte(rng);
                a.data()[i] = b.data()[i] = random_byte(rng);
            }
            call_plain(a.data(), x.data(), y.data(), n);
            call(m, b.data(), x.data(), y.data(), n);
            if (std::memcmp(a.data(), b.data(), size_t(n))) out.fail("output differs, n " + std::to_string(n));
            if (!b.guards_intact()) out.fail("wrote outside the row, n " + std::to_string(n));
        }
    }
    double bench(int m) override {
        Guarded dst(1920), x(1920), y(1920);
        return time_calls([&] { member(m)(dst.data(), x.data(), y.data(), 1920); });
    }
};

// Median prediction residuals (HuffYUV's encoder): rows of any bytes or of
// few values (many ties), any carried left and above-left, including values
// above 255 whose low byte counts; the carried values written back match.
class MedianPredictionSlot : public ListSlot<MedianPredictionRoutine> {
public:
    using ListSlot::ListSlot;
    // Compares the residual row and also the two carried values, which the routine reads and
    // writes back through pointers. Those values link one row segment to the next, so an error in
    // them would spoil the following call even if this row is right.
    void check(int m, Rng &rng, Outcome &out) override {
        for (int trial = 0; trial < kTrials && out.ok; trial++) {
            const int n = random_row_length(rng, trial);
            Guarded a(size_t(n), rng() % 32), b(size_t(n), rng() % 32);
            Guarded above(size_t(n), rng() % 32), cur(size_t(n), rng() % 32);
            const bool ties = trial % 3 == 1;
            for (int i = 0; i < n; i++) {
                // Tied rows hold only 0, 127 and 254, so the values compared for the median are
                // often equal.
                above.data()[i] = ties ? uint8_t(rng() % 3 * 127) : random_byte(rng);
                cur.data()[i] = ties ? uint8_t(rng() % 3 * 127) : random_byte(rng);
                a.data()[i] = b.data()[i] = random_byte(rng);
            }
            // Up to 1023, so most draws exceed a byte: 700, for example, counts as its low byte
            // 188.
            const int left = int(rng() % 1024), above_left = int(rng() % 1024);
            // Each call gets its own pair, since the plain routine has already changed the first
            // one when the member runs.
            int l0 = left, tl0 = above_left, l1 = left, tl1 = above_left;
            call_plain(a.data(), above.data(), cur.data(), n, &l0, &tl0);
            call(m, b.data(), above.data(), cur.data(), n, &l1, &tl1);
            if (std::memcmp(a.data(), b.data(), size_t(n))) out.fail("output differs, n " + std::to_string(n));
            if (l0 != l1 || tl0 != tl1) out.fail("carried values differ, n " + std::to_string(n));
            if (!b.guards_intact()) out.fail("wrote outside the row, n " + std::to_string(n));
        }
    }
    double bench(int m) override {
        Guarded dst(1920), above(1920), cur(1920);
        // Not reset between calls, so each call goes on from the last one's values. Both start at
        // 0 for each member, which keeps the sequence of inputs the same.
        int l = 0, tl = 0;
        return time_calls([&] { member(m)(dst.data(), above.data(), cur.data(), 1920, &l, &tl); });
    }
};

}  // namespace

// The lambdas read the slot's member from a DspKit. They let the core compare a kit with the
// list's choice, and give plain() a source when the list's first entry is null. A lambda must name
// the kit field that belongs to its list, or the comparison fails.
CHECKASM_FAMILY(block) {
    slots.push_back(std::make_unique<StoreBlockSlot>("store_block_clamped", dsp_store_block_clamped_variants,
                                                     [](const DspKit &k) { return k.store_block_clamped; }));
    slots.push_back(std::make_unique<StoreBlockSlot>("add_block_clamped", dsp_add_block_clamped_variants,
                                                     [](const DspKit &k) { return k.add_block_clamped; }));
    slots.push_back(std::make_unique<PixelStatisticSlot>("pixel_sum_16x16", dsp_pixel_sum_16x16_variants,
                                                         [](const DspKit &k) { return k.pixel_sum_16x16; }));
    slots.push_back(std::make_unique<PixelStatisticSlot>("pixel_energy_16x16", dsp_pixel_energy_16x16_variants,
                                                         [](const DspKit &k) { return k.pixel_energy_16x16; }));
    slots.push_back(std::make_unique<PixelDeviationSlot>("pixel_deviation_16x16", dsp_pixel_deviation_16x16_variants,
                                                         [](const DspKit &k) { return k.pixel_deviation_16x16; }));
    slots.push_back(std::make_unique<AddByteRowsSlot>("add_byte_rows", dsp_add_byte_rows_variants,
                                                      [](const DspKit &k) { return k.add_byte_rows; }));
    // The transform slots have no kit lambda, so only their lists are exercised.
    slots.push_back(std::make_unique<InverseTransformSlot>("idct_fast_store", dsp_idct_fast_store_variants));
    slots.push_back(std::make_unique<InverseTransformSlot>("idct_fast_add", dsp_idct_fast_add_variants));
    slots.push_back(std::make_unique<InverseTransformSlot>("idct_default_store", dsp_idct_default_store_variants));
    slots.push_back(std::make_unique<InverseTransformSlot>("idct_default_add", dsp_idct_default_add_variants));
    // The final true turns on the test that the block is all zero afterwards; the four clearing
    // forms need it, and the four above must not have it.
    slots.push_back(
        std::make_unique<InverseTransformSlot>("idct_fast_store_clear", dsp_idct_fast_store_clear_variants, true));
    slots.push_back(
        std::make_unique<InverseTransformSlot>("idct_fast_add_clear", dsp_idct_fast_add_clear_variants, true));
    slots.push_back(
        std::make_unique<InverseTransformSlot>("idct_default_store_clear", dsp_idct_default_store_clear_variants, true));
    slots.push_back(
        std::make_unique<InverseTransformSlot>("idct_default_add_clear", dsp_idct_default_add_clear_variants, true));
    slots.push_back(std::make_unique<SubtractByteRowsSlot>("subtract_byte_rows", dsp_subtract_byte_rows_variants,
                                                           [](const DspKit &k) { return k.subtract_byte_rows; }));
    slots.push_back(std::make_unique<MedianPredictionSlot>(
        "subtract_median_prediction", dsp_subtract_median_prediction_variants,
        [](const DspKit &k) { return k.subtract_median_prediction; }));
}

namespace {

using namespace checkasm;

// load_block and subtract_blocks: rows of any bytes at odd strides and
// unaligned starts; the 64 coefficients and nothing around them are written.
template <typename Routine>
class BlockReadSlot : public ListSlot<Routine> {
public:
    using ListSlot<Routine>::ListSlot;
    // Compares the 64 coefficients of two runs over the same rows. The second source b is filled
    // even for the loading routine, which does not take it.
    void check(int m, Rng &rng, Outcome &out) override {
        for (int trial = 0; trial < kTrials && out.ok; trial++) {
            const int stride = 8 + static_cast<int>(rng() % 57);
            const size_t bytes = size_t(7 * stride + 8);
            Guarded a(bytes, rng() % 32), b(bytes, rng() % 32);
            // Fill 0 sets 255 against 0, the largest positive difference; fill 1 sets random bytes
            // against 255, so no difference is above 0. The other two are random on both sides.
            const int fill = trial % 4;
            for (size_t i = 0; i < bytes; i++) {
                a.data()[i] = fill == 0 ? 255 : random_byte(rng);
                b.data()[i] = fill == 0 ? 0 : fill == 1 ? 255 : random_byte(rng);
            }
            // 128 bytes are 64 int16_t values. The offsets are even, 0 to 14, so the coefficients
            // are aligned for int16_t but often not to 16 bytes.
            Guarded x(128, rng() % 8 * 2), y(128, rng() % 8 * 2);
            run(0, x, a, b, stride);
            run(m, y, a, b, stride);
            if (std::memcmp(x.data(), y.data(), 128)) out.fail("coefficients differ, stride " + std::to_string(stride));
            if (!y.guards_intact()) out.fail("wrote outside the block");
        }
    }
    double bench(int m) override {
        Guarded a(8 * 64), b(8 * 64), blk(128);
        return this->time_calls([&] { run_direct(m, blk, a, b, 64); });
    }

private:
    // The two routine types take different numbers of arguments, so the choice must be made with
    // if constexpr: the branch that does not fit is then not instantiated. Goes through call(),
    // which also checks the MMX register state.
    void run(int m, Guarded &blk, Guarded &a, Guarded &b, int stride) {
        auto *block = reinterpret_cast<int16_t *>(blk.data());
        if constexpr (std::is_same_v<Routine, LoadBlockRoutine>)
            this->call(m, block, static_cast<const uint8_t *>(a.data()), stride);
        else
            this->call(m, block, static_cast<const uint8_t *>(a.data()), static_cast<const uint8_t *>(b.data()), stride);
    }
    // Same choice as run(), but calls the member directly, so that reading the x87 tag word after
    // each call does not enter the timing. time_calls() clears the register state once at the end.
    void run_direct(int m, Guarded &blk, Guarded &a, Guarded &b, int stride) {
        auto *block = reinterpret_cast<int16_t *>(blk.data());
        if constexpr (std::is_same_v<Routine, LoadBlockRoutine>)
            this->member(m)(block, a.data(), stride);
        else
            this->member(m)(block, a.data(), b.data(), stride);
    }
};

// clear_six_blocks: exactly 768 bytes, at any even address.
class ClearBlocksSlot : public ListSlot<ClearBlocksRoutine> {
public:
    using ListSlot::ListSlot;
    // The expected result is known, so no plain run is needed and member 0 is tested like the
    // others. The size is 6 blocks of 64 coefficients of 2 bytes, 768 in all.
    void check(int m, Rng &rng, Outcome &out) override {
        for (int trial = 0; trial < 32 && out.ok; trial++) {
            // Even offsets from 0 to 30, so a member cannot rely on 16-byte alignment.
            Guarded g(768, rng() % 16 * 2);
            // Random contents make sure that a byte the member skips is almost surely nonzero and
            // is reported below.
            for (size_t i = 0; i < 768; i++) g.data()[i] = random_byte(rng);
            call(m, reinterpret_cast<int16_t *>(g.data()));
            for (size_t i = 0; i < 768; i++)
                if (g.data()[i]) {
                    out.fail("left byte " + std::to_string(i));
                    break;
                }
            if (!g.guards_intact()) out.fail("wrote outside the six blocks");
        }
    }
    double bench(int m) override {
        // Timed on an aligned buffer, while check() also uses addresses that are merely even.
        alignas(16) int16_t blocks[6 * 64];
        return time_calls([&] { member(m)(blocks); });
    }
};

}  // namespace

// A second family in the same file. The macro builds its function and variable names from the
// family name, so that name must differ from the one used above.
CHECKASM_FAMILY(block_transfer) {
    slots.push_back(std::make_unique<BlockReadSlot<LoadBlockRoutine>>(
        "load_block", dsp_load_block_variants, [](const DspKit &k) { return k.load_block; }));
    slots.push_back(std::make_unique<BlockReadSlot<SubtractBlocksRoutine>>(
        "subtract_blocks", dsp_subtract_blocks_variants, [](const DspKit &k) { return k.subtract_blocks; }));
    // Reuses StoreBlockSlot, since the signed form has the same signature and must likewise leave
    // its coefficients unchanged.
    slots.push_back(std::make_unique<StoreBlockSlot>("store_block_signed", dsp_store_block_signed_variants,
                                                     [](const DspKit &k) { return k.store_block_signed; }));
    slots.push_back(std::make_unique<ClearBlocksSlot>("clear_six_blocks", dsp_clear_six_blocks_variants,
                                                      [](const DspKit &k) { return k.clear_six_blocks; }));
}
