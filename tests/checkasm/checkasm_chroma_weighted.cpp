// Chroma eighth-sample prediction and H.264 weighted prediction members.
#include "tests/checkasm/checkasm_blocks.h"
#include "dsp/x86/x86_families.h"

namespace {

using namespace checkasm;

// The trial number walks the fractional positions, x fastest: trial 29 gives x 5 and y 3. Any 64
// consecutive trials therefore visit all 64 positions once, while the height is drawn at random
// from those listed for the width.
BlockCase chroma_case(int w, Rng &rng, int trial) {
    BlockCase c;
    c.w = w;
    static const int heights8[] = {4, 8}, heights4[] = {2, 4, 8}, heights2[] = {1, 2, 4, 8};
    c.h = w == 8 ? heights8[rng() % 2] : w == 4 ? heights4[rng() % 3] : heights2[rng() % 4];
    c.x = trial % 8;
    c.y = (trial / 8) % 8;
    // Only width 8 is held to the exact window: the extra row is allowed when y is nonzero and the
    // extra column when x is nonzero, so x 0, y 1, h 8 gives 9 rows of 8 columns. The narrower
    // widths may read row h at any position, and width 2 may read 4 columns.
    if (w == 8)
        c.window = {0, 0, c.h + (c.y != 0), 8 + (c.x != 0)};
    else
        c.window = {0, 0, c.h + 1, w == 4 ? 5 : 4};
    return c;
}

// Both planes of the pair form side by side in one block: Cb in columns
// 0-7, Cr from column 10, the two columns between left to neither.
constexpr int kCrColumn = 10;

// The block spans both planes, 18 columns, so the two gap columns count as inside it. A write
// there is still caught, because every byte is compared with the plain routine's. A read of the
// source gap is not, since the window covers it.
BlockCase chroma_pair_case(Rng &rng, int trial) {
    BlockCase c = chroma_case(8, rng, trial);
    c.w = kCrColumn + 8;
    c.window.right = kCrColumn + 8 + (c.x != 0);
    return c;
}

void call_chroma_pair(ChromaEighthPairRoutine r, uint8_t *dst, const uint8_t *src, int stride, const BlockCase &c) {
    r(dst, dst + kCrColumn, src, src + kCrColumn, stride, c.h, c.x, c.y);
}

void call_chroma(ChromaEighthRoutine r, uint8_t *dst, const uint8_t *src, int stride, const BlockCase &c) {
    r(dst, src, stride, c.h, c.x, c.y);
}

// Weights, offsets and denominators of the H.264 syntax, their extremes first.
void weight_arguments(Rng &rng, int trial, int &log2_denom, int &weight, int &offset) {
    // Each row is log2_denom, weight, offset.
    static const int edges[][3] = {{0, 1, 0},     {7, -128, 127}, {7, 128, -128},
                                   {0, 128, 127}, {7, 127, -128}, {5, 32, 0}};
    if (trial < 6) {
        log2_denom = edges[trial][0], weight = edges[trial][1], offset = edges[trial][2];
        return;
    }
    // Ranges are 0 to 7 for the denominator, -128 to 128 for the weight (257 values, both ends
    // included) and -128 to 127 for the offset.
    log2_denom = int(rng() % 8);
    weight = int(rng() % 257) - 128;
    offset = int(rng() % 256) - 128;
}

// Width and height by slot index. The case makers and BiWeightedSlot both read it, so its order
// must match the variant lists and kit entries that add_weighted pairs with the same index.
const int kWeightedSize[8][2] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}, {4, 2}};

// The index is a template parameter because MakeCase is a bare function pointer and cannot carry a
// captured size.
template <int Index>
BlockCase weighted_case(Rng &rng, int trial) {
    BlockCase c;
    c.w = kWeightedSize[Index][0];
    c.h = kWeightedSize[Index][1];
    c.window = {0, 0, c.h, c.w};
    weight_arguments(rng, trial, c.args[0], c.args[1], c.args[2]);
    return c;
}

// Works in place: the destination is both input and output, and the source plane goes unused.
void call_weighted(WeightedPredictionRoutine r, uint8_t *dst, const uint8_t *, int stride, const BlockCase &c) {
    r(dst, stride, c.args[0], c.args[1], c.args[2]);
}

// Bi-weighted arguments whose weighted sums stay within 16 bits, where the
// member must equal the plain routine: |weights| summing to at most 64 and
// denominators up to 6.
template <int Index>
BlockCase bi_weighted_case(Rng &rng, int trial) {
    BlockCase c;
    c.w = kWeightedSize[Index][0];
    c.h = kWeightedSize[Index][1];
    c.window = {0, 0, c.h, c.w};
    // Each row is log2_denom, destination weight, source weight, offset. The largest sum stays in
    // range: 255 * 64 = 16320, plus 129 * 64 = 8256 for offset 127 at denominator 6, makes 24576.
    static const int edges[][4] = {{5, 32, 32, -128}, {5, 32, 32, 127}, {6, 64, 0, 127}, {6, -64, 0, -128}};
    if (trial < 4) {
        for (int k = 0; k < 4; k++) c.args[k] = edges[trial][k];
        return c;
    }
    c.args[0] = int(rng() % 7);
    c.args[1] = int(rng() % 129) - 64;
    // What the first weight leaves of the 64: a weight of -40 leaves 24, so the second falls in
    // -24 to 24. At 64 or -64 the room is 0, the modulus 1 and the second weight 0.
    const int room = 64 - std::abs(c.args[1]);
    c.args[2] = int(rng() % (2 * room + 1)) - room;
    c.args[3] = int(rng() % 256) - 128;
    return c;
}

void call_bi_weighted(BiWeightedPredictionRoutine r, uint8_t *dst, const uint8_t *src, int stride, const BlockCase &c) {
    r(dst, src, stride, c.args[0], c.args[1], c.args[2], c.args[3]);
}

// What the saturating member computes for any arguments: 16-bit products,
// their sum and the offset added with signed saturation, then the shift.
int saturating_bi_weighted(int d, int s, int log2_denom, int wd, int ws, int offset) {
    // sat16 clamps to the 16-bit range, whereas low16 wraps, keeping the low 16 bits as a signed
    // value.
    auto sat16 = [](int v) { return std::clamp(v, -32768, 32767); };
    auto low16 = [](int v) { return int(int16_t(uint16_t(v))); };
    // (offset + 1) | 1 equals 2 * ((offset + 1) >> 1) + 1, so one addend carries both the halved
    // offset and the rounding half for the final shift. Offset 127 gives 129, which is 64 after
    // the shift plus one half.
    const int o = low16(((offset + 1) | 1) * (1 << log2_denom));
    // The weighted sum saturates before the offset is added, so a negative offset lowers an
    // already clamped value. The order of the two clamps matters.
    const int t1 = sat16(low16(d * low16(wd)) + low16(s * low16(ws)));
    return std::clamp(sat16(t1 + o) >> (log2_denom + 1), 0, 255);
}

// Beyond 16-bit sums the member follows its documented saturation; two
// examples show where that parts from the plain routine.
class BiWeightedSlot : public BlockSlot<BiWeightedPredictionRoutine> {
public:
    using BlockSlot::BlockSlot;
    // Must be set to the slot's own index before check runs, as it sizes the buffers there; the
    // constructor does not take it.
    int index = 0;
    // The base check covers the arguments where member and plain agree. The rest applies to
    // members other than the plain routine, which does not saturate.
    void check(int m, Rng &rng, Outcome &out) override {
        BlockSlot::check(m, rng, out);
        if (m == 0 || !out.ok) return;
        const int w = kWeightedSize[index][0], h = kWeightedSize[index][1], stride = w + 3;
        std::vector<uint8_t> d(size_t(stride * h)), s(d.size()), model(d.size());
        for (int trial = 0; trial < 300 && out.ok; trial++) {
            int log2_denom, wd, ws, offset;
            weight_arguments(rng, trial, log2_denom, wd, offset);
            ws = int(rng() % 257) - 128;
            fill_samples(d.data(), d.size(), rng, trial);
            fill_samples(s.data(), s.size(), rng, trial + 1);
            // The model has to be computed before the call, which overwrites d, one of its inputs.
            for (size_t i = 0; i < d.size(); i++)
                model[i] = uint8_t(saturating_bi_weighted(d[i], s[i], log2_denom, wd, ws, offset));
            member(m)(d.data(), s.data(), stride, log2_denom, wd, ws, offset);
            clear_mmx_state();
            for (int r = 0; r < h; r++)
                for (int k = 0; k < w; k++)
                    if (d[size_t(r * stride + k)] != model[size_t(r * stride + k)])
                        out.fail("leaves its documented saturation, trial " + std::to_string(trial));
        }
        struct Example {
            int log2_denom, wd, ws, offset, sample, member, plain;
        };
        // Second row traced: 255 * 64 + 255 * 127 = 48705 clamps to 32767, the offset term is -79
        // * 64 = -5056, and 27711 >> 7 = 216. Unclamped, 43649 >> 7 = 341, which clips to 255.
        static const Example examples[] = {{7, 127, 0, 127, 255, 127, 191},
                                           {6, 64, 127, -81, 255, 216, 255},
                                           {7, 127, 127, 0, 255, 127, 253}};
        for (const Example &e : examples) {
            // All samples are equal, so comparing the first output byte is enough.
            std::vector<uint8_t> a(size_t(stride * h), uint8_t(e.sample)), b = a, src = a;
            member(m)(a.data(), src.data(), stride, e.log2_denom, e.wd, e.ws, e.offset);
            clear_mmx_state();
            plain()(b.data(), src.data(), stride, e.log2_denom, e.wd, e.ws, e.offset);
            if (a[0] != e.member || b[0] != e.plain)
                out.fail("example gives " + std::to_string(a[0]) + " and plain " + std::to_string(b[0]) + ", not " +
                         std::to_string(e.member) + " and " + std::to_string(e.plain));
        }
    }
};

template <int... I>
void add_weighted(std::vector<std::unique_ptr<Slot>> &slots, std::integer_sequence<int, I...>) {
    const ChromaWeightedVariants &v = dsp_chroma_weighted_variants();
    (slots.push_back(std::make_unique<BlockSlot<WeightedPredictionRoutine>>(
         "weighted_prediction[" + std::to_string(I) + "]", v.weighted[I], weighted_case<I>, call_weighted, 300,
         nullptr, [](const DspKit &k) { return k.weighted_prediction[I]; })),
     ...);
    (
        [&] {
            // Built through its concrete type first, because index cannot be reached once the
            // pointer is stored as a Slot.
            auto slot = std::make_unique<BiWeightedSlot>("bi_weighted_prediction[" + std::to_string(I) + "]",
                                                         v.bi_weighted[I], bi_weighted_case<I>, call_bi_weighted,
                                                         300, nullptr,
                                                         [](const DspKit &k) { return k.bi_weighted_prediction[I]; });
            slot->index = I;
            slots.push_back(std::move(slot));
        }(),
        ...);
}

void add_slots(std::vector<std::unique_ptr<Slot>> &slots) {
    const ChromaWeightedVariants &v = dsp_chroma_weighted_variants();
    // Ordered by width 8, 4, 2 to match the variant lists and kit entries indexed by i below.
    static const BlockSlot<ChromaEighthRoutine>::MakeCase makers[3] = {
        [](Rng &rng, int trial) { return chroma_case(8, rng, trial); },
        [](Rng &rng, int trial) { return chroma_case(4, rng, trial); },
        [](Rng &rng, int trial) { return chroma_case(2, rng, trial); }};
    // Timed at a position inside the sample grid (x 5, y 3), as most are.
    constexpr int kInside = 5 + 8 * 3;
    for (int i = 0; i < 3; i++) {
        // 384 trials are six passes over the 64 fractional positions.
        slots.push_back(std::make_unique<BlockSlot<ChromaEighthRoutine>>(
            "chroma_eighth_store[" + std::to_string(i) + "]", v.store[i], makers[i], call_chroma, 384, nullptr,
            [i](const DspKit &k) { return k.chroma_eighth_store[i]; }, kInside));
        slots.push_back(std::make_unique<BlockSlot<ChromaEighthRoutine>>(
            "chroma_eighth_blend[" + std::to_string(i) + "]", v.blend[i], makers[i], call_chroma, 384, nullptr,
            [i](const DspKit &k) { return k.chroma_eighth_blend[i]; }, kInside));
    }
    slots.push_back(std::make_unique<BlockSlot<ChromaEighthPairRoutine>>(
        "chroma_eighth_pair_store[0]", v.pair_store, chroma_pair_case, call_chroma_pair, 384, nullptr,
        [](const DspKit &k) { return k.chroma_eighth_pair_store[0]; }, kInside));
    slots.push_back(std::make_unique<BlockSlot<ChromaEighthPairRoutine>>(
        "chroma_eighth_pair_blend[0]", v.pair_blend, chroma_pair_case, call_chroma_pair, 384, nullptr,
        [](const DspKit &k) { return k.chroma_eighth_pair_blend[0]; }, kInside));
    // The count must equal the number of rows in kWeightedSize.
    add_weighted(slots, std::make_integer_sequence<int, 8>());
}

}  // namespace

CHECKASM_FAMILY(chroma_weighted) { add_slots(slots); }
