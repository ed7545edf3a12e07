// H.264 deblocking filters and boundary strengths.
#include <type_traits>

#include "tests/checkasm/checkasm_blocks.h"
#include "dsp/x86/x86_families.h"

namespace {

using namespace checkasm;

// Edge arguments: thresholds of the H.264 range with its extremes (0 filters
// nothing, 255 passes nearly everything, 256 and more everything) and
// clipping entries of the decoder's range, with negative and large ones now
// and then.
struct EdgeArgs {
    // The four tc entries each govern a quarter of the edge: four lines of a 16-line luma edge,
    // two of an 8-line chroma edge.
    int alpha, beta;
    int8_t tc[4];
};
// Every third trial draws both thresholds from the tables of extremes; the others stay below 120
// and 20, where real filtering decisions are made. Luma and chroma differ in how they mark a
// quarter that is not filtered: luma uses a negative tc, chroma uses 0, so the ordinary chroma
// range is shifted up by one.
EdgeArgs edge_args(Rng &rng, int trial, bool chroma) {
    static const int alphas[] = {0, 1, 4, 17, 40, 100, 182, 254, 255, 255, 256, 300};
    static const int betas[] = {0, 1, 2, 3, 6, 10, 18, 100, 254, 255, 256, 1000};
    EdgeArgs a;
    a.alpha = trial % 3 == 0 ? alphas[rng() % 12] : int(rng() % 120);
    a.beta = trial % 3 == 0 ? betas[rng() % 12] : int(rng() % 20);
    // The luma members' byte form of the correction is exact up to tc 93
    // (tc0 91 and both sides): a step of 255 across the edge, which only an
    // alpha above 255 lets through, reaches beyond it.
    const int large = !chroma && a.alpha > 255 ? 92 : 128;
    for (int8_t &t : a.tc) {
        const int r = int(rng() % 16);
        // Of 16 draws, two switch the quarter off, one takes a large value and thirteen take an
        // ordinary one: 0 to 26 for luma, 1 to 27 for chroma. The largest possible value is 127,
        // so the cast to int8_t keeps it.
        t = int8_t(r < 2 ? (chroma ? 0 : -1) : r < 3 ? int(rng() % large) : int(rng() % 27) + (chroma ? 1 : 0));
    }
    // Trial 1 filters the third quarter alone, which shows whether a member applies each tc to its
    // own lines and leaves the neighbouring quarters as they were.
    if (trial == 1) a.tc[0] = a.tc[1] = a.tc[3] = -1, a.tc[2] = 5;
    return a;
}

// Samples near an edge: a base with noise of some amplitude, so that the
// thresholds both pass and stop lines.
void edge_samples(uint8_t *p, size_t n, Rng &rng, int trial) {
    static const int amplitudes[] = {1, 3, 8, 20, 60, 256};
    const int amp = amplitudes[trial % 6];
    const int base = int(rng() % 256);
    for (size_t i = 0; i < n; i++) {
        // The noise runs from -amp to +amp. With base 250 and amplitude 8 it reaches 258, which
        // the clamp holds at 255 instead of letting it wrap to 2. Every seventh trial ignores this
        // value and uses only 0 and 255 for the hardest steps.
        const int v = base + int(rng() % (2 * amp + 1)) - amp;
        p[i] = uint8_t(trial % 7 == 0 ? (rng() & 1) * 255 : std::clamp(v, 0, 255));
    }
}

// A filter of one edge in place: the plane around it must match the plain
// routine's, only the lines it may change change, and samples beyond the
// lines it may read do not matter.
template <typename Routine>
class EdgeSlot : public ListSlot<Routine> {
public:
    // vertical: edge between columns; span: lines along the edge; reach: how
    // far the filter reads and writes on either side.
    EdgeSlot(const char *name, CpuVariantList<Routine> list, typename ListSlot<Routine>::KitEntry entry, bool vertical,
             int span, int read, int write, bool chroma)
        : ListSlot<Routine>(name, list, std::move(entry)),
          vertical_(vertical),
          span_(span),
          read_(read),
          write_(write),
          chroma_(chroma) {}
    // Three copies of one plane are filtered: a by the plain routine, b by the member, and c by
    // the member after everything outside the read zone has been replaced with noise. Comparing a
    // with b checks the result, b with the original checks the write zone, and c with b checks
    // that no outside sample had influence.
    void check(int m, Rng &rng, Outcome &out) override {
        // Edges with nothing to filter return before any MMX instruction.
        bool ran_on_mmx = false;
        for (int trial = 0; trial < 3000 && out.ok; trial++) {
            const EdgeArgs args = edge_args(rng, trial, chroma_);
            const int stride = 32 + int(rng() % 24);
            const int rows = 32;
            const size_t bytes = size_t(stride) * rows;
            // The edge starts at row 12, column 8. The smallest plane is 32 by 32, so a 16-line
            // edge ends at row 27 or column 23 and the filter's reach stays inside the plane on
            // both sides.
            const size_t origin = size_t(12) * stride + 8;
            Guarded a(bytes, rng() % 16), b(bytes, rng() % 16), c(bytes, rng() % 16);
            edge_samples(a.data(), bytes, rng, trial);
            std::memcpy(b.data(), a.data(), bytes);
            std::memcpy(c.data(), a.data(), bytes);
            std::vector<uint8_t> before(a.data(), a.data() + bytes);
            // The zone is half open across the edge, since offset 0 is the first sample after it.
            // A reach of 3 on a vertical edge means columns 5 to 10, three on either side, for the
            // rows along the span.
            auto within = [&](size_t i, int reach) {
                const int r = int(i / size_t(stride)) - 12, col = int(i % size_t(stride)) - 8;
                const int across = vertical_ ? col : r, along = vertical_ ? r : col;
                return along >= 0 && along < span_ && across >= -reach && across < reach;
            };
            for (size_t i = 0; i < bytes; i++)
                if (!within(i, read_)) c.data()[i] = random_byte(rng);
            // This snapshot must follow the scrambling, because the samples outside the zone are
            // later compared with the noise and not with the original plane.
            std::vector<uint8_t> c_before(c.data(), c.data() + bytes);
            call(this->plain(), a.data() + origin, stride, args);
            // The MMX state is cleared before the member runs and read before it is cleared again,
            // so that what is recorded comes from this member alone. Left in use, it would also
            // upset later x87 arithmetic.
            clear_mmx_state();
            call(this->member(m), b.data() + origin, stride, args);
            ran_on_mmx = ran_on_mmx || mmx_state_in_use();
            clear_mmx_state();
            call(this->member(m), c.data() + origin, stride, args);
            clear_mmx_state();
            const std::string where = " (alpha " + std::to_string(args.alpha) + ", beta " + std::to_string(args.beta) +
                                      ", tc " + std::to_string(args.tc[0]) + " " + std::to_string(args.tc[1]) + " " +
                                      std::to_string(args.tc[2]) + " " + std::to_string(args.tc[3]) + ", trial " +
                                      std::to_string(trial) + ")";
            for (size_t i = 0; i < bytes && out.ok; i++) {
                if (a.data()[i] != b.data()[i]) out.fail("differs from plain" + where);
                if (!within(i, write_) && b.data()[i] != before[i]) out.fail("wrote beyond its lines" + where);
                // Inside the read zone both runs of the member must agree; outside it the noise
                // must still be there untouched.
                if (within(i, read_) ? c.data()[i] != b.data()[i] : c.data()[i] != c_before[i])
                    out.fail("depends on samples beyond its lines" + where);
            }
            if (!b.guards_intact() || !c.guards_intact()) out.fail("wrote outside the plane");
        }
        const bool mmx = m > 0 && (this->flags(m) & CpuVariantFlag::UsesMmxRegisters);
        // The flag is judged over all trials, as a single trial may filter nothing. A member
        // flagged as using MMX registers that leaves them free in all 3000 trials fails, which
        // keeps the flag true to the routine.
        if (mmx && out.ok && !ran_on_mmx) out.fail("never left the MMX registers in use");
    }
    double bench(int m) override {
        Rng rng(11);
        Guarded plane(64 * 32);
        std::vector<uint8_t> fresh(plane.size());
        edge_samples(fresh.data(), fresh.size(), rng, 1);
        // All four quarters are switched on, and the samples come from amplitude 3, so two of them
        // differ by at most 6. That is below both thresholds, and the timing covers lines that are
        // really filtered.
        const EdgeArgs args{40, 10, {1, 2, 3, 4}};
        const double cycles = this->time_calls([&] {
            // The filter works in place, so the plane is restored before each call; otherwise
            // later calls would time samples that are already smoothed. The copy is part of the
            // time of each member alike.
            std::memcpy(plane.data(), fresh.data(), fresh.size());
            call(this->member(m), plane.data() + 12 * 64 + 8, 64, args);
        });
        clear_mmx_state();
        return cycles;
    }

private:
    // The intra filters take no clipping values, so the tc entries drawn for them are dropped
    // here.
    static void call(Routine r, uint8_t *pix, int stride, const EdgeArgs &a) {
        if constexpr (std::is_same_v<Routine, H264DeblockRoutine>)
            r(pix, stride, a.alpha, a.beta, a.tc);
        else
            r(pix, stride, a.alpha, a.beta);
    }
    bool vertical_;
    int span_, read_, write_;
    bool chroma_;
};

// The boundary strengths as documented.
void strength_model(int16_t s[2][4][4], const uint8_t *nz, const int8_t ref[2][40], const int16_t mv[2][40][2],
                    int last_list, int edges, int step, int mask_vertical, int mask_horizontal) {
    // Gives 1 if any list in use has different references or a vector component at least 4 apart,
    // else 0. Negative references count as equal, and with last_list -1 no list is looked at and
    // the result is 0.
    auto motion = [&](int b, int n) {
        for (int l = last_list; l >= 0; l--) {
            const int rb = ref[l][b] < 0 ? -1 : ref[l][b], rn = ref[l][n] < 0 ? -1 : ref[l][n];
            if (rb != rn) return 1;
            for (int k = 0; k < 2; k++) {
                // The difference wraps to 16 bits first: 32767 and -32768 are 65535 apart, which
                // becomes -1 and counts as close. The clamp to a signed byte cannot alter the
                // outcome, as it leaves anything at or beyond 4 there.
                const int d = std::clamp(int(int16_t(uint16_t(mv[l][b][k] - mv[l][n][k]))), -128, 127);
                if (d >= 4 || d <= -4) return 1;
            }
        }
        return 0;
    };
    for (int edge = 0; edge < edges; edge += step)
        for (int i = 0; i < 4; i++) {
            // The arrays are rows of 8 with the first block at index 12, so the block above is 8
            // back and the one to the left is 1 back. The highest index used is 12 + 24 + 3 = 39,
            // the last of the 40 entries.
            const int b = 12 + 8 * edge + i, n = b - 8;
            // With the mask at 1, odd edges skip the motion test and get 0 unless a nonzero
            // coefficient count gives 2. Edges left out by step or edges are not written at all.
            const int m = (edge & mask_horizontal) ? 0 : motion(b, n);
            s[1][edge][i] = int16_t(nz[b] || nz[n] ? 2 : m);
        }
    int rows[4][4], kept[4] = {};
    for (int row = 0; row < 4; row++)
        for (int i = 0; i < 4; i++) {
            const int b = 12 + 8 * row + i, n = b - 1;
            // A masked row reuses the motion result of the row before it: with mask 1, row 1 takes
            // row 0's and row 3 takes row 2's. Row 0 is never masked, so kept is set before its
            // first use. The coefficient counts are still looked at per row.
            if (!(row & mask_vertical)) kept[i] = motion(b, n);
            rows[row][i] = nz[b] || nz[n] ? 2 : kept[i];
        }
    // The results were gathered by row, but the output is indexed by edge first, so they are
    // transposed here.
    for (int e = 0; e < 4; e++)
        for (int i = 0; i < 4; i++) s[0][e][i] = int16_t(rows[i][e]);
}

class StrengthSlot : public ListSlot<H264DeblockStrengthRoutine> {
public:
    using ListSlot::ListSlot;
    void check(int m, Rng &rng, Outcome &out) override {
        if (m == 0) return;  // the plain kit has none
        for (int trial = 0; trial < 5000 && out.ok; trial++) {
            uint8_t nz[48];
            int8_t ref[2][40];
            int16_t mv[2][40][2];
            for (uint8_t &v : nz) v = rng() % 4 ? 0 : uint8_t(1 + rng() % 16);
            for (auto &list : ref)
                for (int8_t &v : list) v = int8_t(int(rng() % 5) - 2);
            // Ordinary components lie from -6 to 6, so differences fall on both sides of 4. Every
            // ninth trial uses the full 16-bit range to reach the wrapping difference.
            for (auto &list : mv)
                for (auto &v : list)
                    for (int16_t &c : v) c = trial % 9 == 0 ? int16_t(rng()) : int16_t(int(rng() % 13) - 6);
            if (trial == 0) {  // the documented cases: -1 and -2 alike, 3 and -1 apart by 4
                ref[0][12] = -1, ref[0][4] = -2, mv[0][12][0] = 3, mv[0][4][0] = -1;
            }
            const int last_list = int(rng() % 3) - 1, edges = rng() % 2 ? 4 : 1, step = 1 + int(rng() % 2);
            const int mask_vertical = int(rng() % 2), mask_horizontal = int(rng() % 2);
            int16_t want[2][4][4], got[2][4][4];
            // Both outputs start from the same pattern and are compared whole, so a member that
            // writes an edge the model skips, as with edges 1 or step 2, is caught.
            for (int i = 0; i < 32; i++) (&want[0][0][0])[i] = (&got[0][0][0])[i] = 0x5555;
            strength_model(want, nz, ref, mv, last_list, edges, step, mask_vertical, mask_horizontal);
            member(m)(got, nz, ref, mv, last_list, edges, step, mask_vertical, mask_horizontal);
            // Unlike the edge filters, this is required in each trial, and it must be read before
            // the state is cleared.
            if (!mmx_state_in_use()) out.fail("did not leave the MMX registers in use");
            clear_mmx_state();
            if (std::memcmp(want, got, sizeof want)) out.fail("strengths differ, trial " + std::to_string(trial));
        }
    }
    double bench(int m) override {
        if (m == 0) return 0;
        uint8_t nz[48] = {};
        int8_t ref[2][40] = {};
        int16_t mv[2][40][2] = {};
        int16_t s[2][4][4];
        // With all inputs zero no coefficient or motion test settles a block early, so the
        // complete comparison of both lists is timed.
        const double c = time_calls([&] { member(m)(s, nz, ref, mv, 1, 4, 1, 0, 0); });
        clear_mmx_state();
        return c;
    }
};

void add_slots(std::vector<std::unique_ptr<Slot>> &slots) {
    const H264DeblockVariants &v = dsp_h264_deblock_variants();
    using E = EdgeSlot<H264DeblockRoutine>;
    using I = EdgeSlot<H264DeblockIntraRoutine>;
    // Each slot also reads its kit entry, so that the harness checks the kits hold the listed choice.
    slots.push_back(std::make_unique<E>("h264_deblock_luma_horizontal_edge", v.luma_horizontal,
                                        [](const DspKit &k) { return k.h264_deblock_luma_horizontal_edge; }, false, 16,
                                        3, 2, false));
    // The numbers are the span and then the read and write reach per side: luma lines read three
    // samples and may change two, chroma lines read two and may change one. A write reach that is
    // too large would hide stray writes; one too small would fail correct members.
    slots.push_back(std::make_unique<E>("h264_deblock_luma_vertical_edge", v.luma_vertical,
                                        [](const DspKit &k) { return k.h264_deblock_luma_vertical_edge; }, true, 16, 3,
                                        2, false));
    slots.push_back(std::make_unique<E>("h264_deblock_chroma_horizontal_edge", v.chroma_horizontal,
                                        [](const DspKit &k) { return k.h264_deblock_chroma_horizontal_edge; }, false, 8,
                                        2, 1, true));
    slots.push_back(std::make_unique<E>("h264_deblock_chroma_vertical_edge", v.chroma_vertical,
                                        [](const DspKit &k) { return k.h264_deblock_chroma_vertical_edge; }, true, 8, 2,
                                        1, true));
    slots.push_back(std::make_unique<I>("h264_deblock_chroma_intra_horizontal_edge", v.chroma_intra_horizontal,
                                        [](const DspKit &k) { return k.h264_deblock_chroma_intra_horizontal_edge; },
                                        false, 8, 2, 1, true));
    slots.push_back(std::make_unique<I>("h264_deblock_chroma_intra_vertical_edge", v.chroma_intra_vertical,
                                        [](const DspKit &k) { return k.h264_deblock_chroma_intra_vertical_edge; }, true,
                                        8, 2, 1, true));
    // The plain kit has no strength routine: its list's plain entry is null.
    slots.push_back(std::make_unique<StrengthSlot>("h264_deblock_strength", v.strength,
                                                   [](const DspKit &k) { return k.h264_deblock_strength; }));
}

}  // namespace

CHECKASM_FAMILY(h264_deblock) { add_slots(slots); }
