/*
 * Checks which routines dsp_kit_init puts into a DspKit for given session settings, and that the
 * chosen routines, the coefficient permutation and the compare tables fit together. Most tests go
 * through the fixture's init, which zeroes kit and session, stores the choices, switches the
 * processor features off and runs the initialiser; the test then compares slots with expected
 * function pointers or runs them on sample blocks. Error messages reach the tests through a log
 * callback that fills one global list, so a test that counts errors has to start from an empty
 * list. The x86 tests keep a plain kit as reference, set up further kits under different feature
 * masks and compare the two slot by slot. The compare selection copies out of a kit, so the kit
 * has to be set up before it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/image.h"
#include "codec/media_enums.h"
#include "dsp/block_ops.h"
#include "dsp/dct.h"
#include "dsp/cpu_variants.h"
#include "dsp/dsp_kit.h"
#include "dsp/dsp_tables.h"
#include "dsp/h264_transform.h"
#include "dsp/idct.h"
#include "dsp/vector_ops.h"
#include "platform/cpu_features.h"
#if defined(__i386__) || defined(__x86_64__)
#include "dsp/x86/dsp_x86.h"
#endif
#if defined(__i386__) || defined(__x86_64__)
#include "dsp/x86/dsp_x86.h"
#include "dsp/x86/x86_families.h"
#endif
#include "platform/cpu_features.h"
#include "util/log.h"

namespace {

// Error texts gathered since the last clear. It is a global because the log callback is a plain
// function with no access to the fixture.
std::vector<std::string> g_errors;

// Keeps error-level messages and drops the other levels, so routine set-up messages do not disturb
// the tests that expect an empty list. vsnprintf cuts a message at 255 characters and ends it with
// a zero, so a long one is shortened but still counts as one entry.
void capture(const void *, int level, const char *format, va_list args) {
    if (level != LogLevel::Error) return;
    char text[256];
    vsnprintf(text, sizeof text, format, args);
    g_errors.push_back(text);
}

// Gives each test a zeroed kit and session and an empty error list. GoogleTest builds a new
// fixture object per test, but the error list and the log callback outlive it, which is why SetUp
// and TearDown handle those two.
class DspKitTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_errors.clear();
        log_set_callback(capture);
    }
    // Takes the callback out again, so that messages logged by later tests in the same process do
    // not end up in this file's list.
    void TearDown() override { log_set_callback(nullptr); }

    // A zeroed holder, as private states are allocated.
    DspKit kit{};
    CodecSession session{};

    // Both structures are reset first, so nothing from an earlier call in the same test, such as a
    // previous table row, can pass for a result of this one. The codec id stays 0. The
    // initialiser's result is handed back; callers that ignore it rely on the slot checks that
    // follow.
    int init(int dct_choice, int idct_choice, int lowres) {
        kit = DspKit{};
        session = CodecSession{};
        session.dct_choice = dct_choice;
        session.idct_choice = idct_choice;
        session.lowres_factor = lowres;
        // The plain kit: every processor feature switched off.
        session.cpu_feature_mask = CpuFeature::All;
        return dsp_kit_init(&kit, &session);
    }
};

// True when the 64 entries are 0 to 63 in some order. It is enough to find no entry out of range
// and none twice: 64 different values below 64 must cover them all. The range test comes first
// because the value then indexes the seen array.
bool is_permutation(const uint8_t p[64]) {
    bool seen[64] = {};
    for (int i = 0; i < 64; i++) {
        if (p[i] >= 64 || seen[p[i]]) return false;
        seen[p[i]] = true;
    }
    return true;
}

// The first and second forward transforms must change together, since a kit with one of each kind
// would mix two algorithms. The bare numbers 2, 4, 5, 7 and -1 stand for choices without a pair of
// their own here; they fall back to the default pair and init still returns 0.
TEST_F(DspKitTest, ForwardPairFollowsTheChoice) {
    struct Case {
        int choice;
        BlockTransformRoutine first, second;
    };
    const Case cases[] = {
        {DctChoice::Auto, dct_forward_default, dct_forward_second_default},
        {DctChoice::AlternativeA, dct_forward_alternative_a, dct_forward_second_alternative_a},
        {2, dct_forward_default, dct_forward_second_default},
        {DctChoice::Simd, dct_forward_default, dct_forward_second_default},
        {4, dct_forward_default, dct_forward_second_default},
        {5, dct_forward_default, dct_forward_second_default},
        {DctChoice::AlternativeB, dct_forward_alternative_b, dct_forward_second_alternative_b},
        {7, dct_forward_default, dct_forward_second_default},
        {-1, dct_forward_default, dct_forward_second_default},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(init(c.choice, 0, 0), 0);
        EXPECT_EQ(kit.forward_dct, c.first) << c.choice;
        EXPECT_EQ(kit.forward_dct_second, c.second) << c.choice;
    }
}

// The low-resolution factor is decided before the choice: 1, 2 and 3 install the 4x4, 2x2 and 1x1
// transforms whatever the choice says. At factor 1 the choice still picks between two store and
// add pairs: 0 and 1 take one, while 2, 3, 12 and -1 take the other. Factors outside 1 to 3, here
// 4 and -1, act like 0 and leave the decision to the choice, as the VP3 and alternative rows at
// the end show.
TEST_F(DspKitTest, InverseTransformFollowsChoiceAndLowResolution) {
    struct Case {
        int lowres, choice;
        BlockTransformRoutine inverse;
        InverseTransformOutputRoutine store, add;
        int kind;
    };
    const Case cases[] = {
        {0, IdctChoice::Auto, idct_default, idct_default_store, idct_default_add, IdctPermutation::Identity},
        {0, IdctChoice::Alternative, idct_alternative, dsp_idct_alternative_store, dsp_idct_alternative_add,
         IdctPermutation::AltOrder},
        {0, IdctChoice::PlainOnly, idct_default, idct_default_store, idct_default_add, IdctPermutation::Identity},
        {0, IdctChoice::Simd, idct_default, idct_default_store, idct_default_add, IdctPermutation::Identity},
        {0, IdctChoice::SimdAlternative, idct_default, idct_default_store, idct_default_add, IdctPermutation::Identity},
        {0, IdctChoice::Vp3, idct_vp3, idct_vp3_store, idct_vp3_add, IdctPermutation::Identity},
        {0, IdctChoice::EncoderMatched, idct_default, idct_default_store, idct_default_add, IdctPermutation::Identity},
        {0, IdctChoice::Avs, idct_default, idct_default_store, idct_default_add, IdctPermutation::Identity},
        {0, 99, idct_default, idct_default_store, idct_default_add, IdctPermutation::Identity},
        {1, 0, idct_4x4, dsp_idct4x4_store, dsp_idct4x4_add, IdctPermutation::Identity},
        {1, 1, idct_4x4, dsp_idct4x4_store, dsp_idct4x4_add, IdctPermutation::Identity},
        {1, 2, idct_4x4, idct_4x4_second_store, idct_4x4_second_add, IdctPermutation::Identity},
        {1, 3, idct_4x4, idct_4x4_second_store, idct_4x4_second_add, IdctPermutation::Identity},
        {1, 12, idct_4x4, idct_4x4_second_store, idct_4x4_second_add, IdctPermutation::Identity},
        {1, -1, idct_4x4, idct_4x4_second_store, idct_4x4_second_add, IdctPermutation::Identity},
        {2, 1, idct_2x2, dsp_idct2x2_store, dsp_idct2x2_add, IdctPermutation::Identity},
        {3, 12, idct_1x1, dsp_idct1x1_store, dsp_idct1x1_add, IdctPermutation::Identity},
        {4, IdctChoice::Vp3, idct_vp3, idct_vp3_store, idct_vp3_add, IdctPermutation::Identity},
        {-1, IdctChoice::Alternative, idct_alternative, dsp_idct_alternative_store, dsp_idct_alternative_add,
         IdctPermutation::AltOrder},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("lowres " + std::to_string(c.lowres) + " choice " + std::to_string(c.choice));
        EXPECT_EQ(init(0, c.choice, c.lowres), 0);
        EXPECT_EQ(kit.inverse_dct, c.inverse);
        EXPECT_EQ(kit.inverse_dct_store, c.store);
        EXPECT_EQ(kit.inverse_dct_add, c.add);
        EXPECT_EQ(kit.permutation_kind, c.kind);
        EXPECT_TRUE(is_permutation(kit.coefficient_permutation));
        // Being a permutation is not enough for this kind: entry i has to be i itself, because
        // these transforms read coefficients in natural order. ASSERT stops at the first wrong
        // entry instead of reporting up to 64.
        if (c.kind == IdctPermutation::Identity) {
            for (int i = 0; i < 64; i++) ASSERT_EQ(kit.coefficient_permutation[i], i);
        }
        EXPECT_TRUE(g_errors.empty());
    }
}

// Every transform choice, plain or with the processor's members, has
// clearing forms that write the samples its store and add forms write and
// leave the block all zero.
TEST_F(DspKitTest, ClearingTransformFormsMatchTheKitsTransformAndClear) {
    // The fixed seed makes the engine give the same numbers on each run, so a failing trial can be
    // repeated.
    std::mt19937 rng(7);
    // The loops make 2 * 2 * 4 * 5 = 80 kits with 20 blocks each. MPEG-2 is there because it takes
    // another automatic transform than codec 0, and mask 0 lets in the members of the processor
    // the test runs on, so coverage depends on the machine.
    for (const int32_t codec : {0, (int)CodecIdentifier::Mpeg2Video})
        for (const uint32_t mask : {uint32_t{CpuFeature::All}, 0u})
            for (const int lowres : {0, 1, 2, 3})
                for (const int choice : {IdctChoice::Auto, IdctChoice::Alternative, IdctChoice::Vp3,
                                         IdctChoice::PlainOnly, IdctChoice::Simd}) {
                    SCOPED_TRACE("codec " + std::to_string(codec) + " mask " + std::to_string(mask) + " lowres " +
                                 std::to_string(lowres) + " choice " + std::to_string(choice));
                    kit = DspKit{};
                    session = CodecSession{};
                    session.codec_id = codec;
                    session.idct_choice = choice;
                    session.lowres_factor = lowres;
                    session.cpu_feature_mask = mask;
                    ASSERT_EQ(dsp_kit_init(&kit, &session), 0);
                    // The two clearing slots must be filled for each combination, since the trials
                    // below call them without a further check.
                    ASSERT_NE(kit.inverse_dct_store_clear, nullptr);
                    ASSERT_NE(kit.inverse_dct_add_clear, nullptr);
                    for (int trial = 0; trial < 20; trial++) {
                        // The blocks are aligned to 32 bytes, the width of an AVX2 register,
                        // because the kits made with mask 0 may hold vector members.
                        alignas(32) int16_t a[64] = {}, b[64];
                        // Every fourth trial draws a single value, which goes to position 0, so
                        // blocks with just a DC coefficient are sure to occur. The other trials
                        // make 1 to 64 draws between -512 and 511; the first goes to position 0
                        // and a repeated position overwrites the earlier value, so there may be
                        // fewer nonzero coefficients than draws.
                        const int count = trial % 4 == 0 ? 1 : 1 + static_cast<int>(rng() % 64);
                        for (int k = 0; k < count; k++)
                            a[k == 0 ? 0 : rng() % 64] = static_cast<int16_t>(static_cast<int>(rng() % 1024) - 512);
                        // Each form works on its own copy of the block, so whatever the first call
                        // leaves in its coefficients cannot change the input of the second.
                        std::memcpy(b, a, sizeof a);
                        // Eight rows with a stride of 16, twice the width of the 8x8 block. Both
                        // buffers start with the same random samples, which the add forms need as
                        // input, and the comparison covers the whole buffer, so a difference in
                        // the 8 columns beside the block fails as well.
                        uint8_t pa[8 * 16], pb[8 * 16];
                        for (uint8_t &v : pa) v = static_cast<uint8_t>(rng());
                        std::memcpy(pb, pa, sizeof pa);
                        // Even trials run the store pair and odd trials the add pair.
                        const bool add = trial % 2;
                        (add ? kit.inverse_dct_add : kit.inverse_dct_store)(pa, 16, a);
                        (add ? kit.inverse_dct_add_clear : kit.inverse_dct_store_clear)(pb, 16, b);
                        ASSERT_EQ(std::memcmp(pa, pb, sizeof pa), 0) << "samples, trial " << trial;
                        ASSERT_TRUE(std::all_of(b, b + 64, [](int16_t v) { return v == 0; })) << "trial " << trial;
                    }
                }
}

// "simd" asks for the processor's transform, which is what the automatic
// choice takes, for every codec (MPEG-1/2 and JPEG take the fast one).
TEST_F(DspKitTest, ProcessorChoicesTakeWhatTheAutomaticChoiceTakes) {
    // Kit 0 is set up with the automatic choices and kit 1 with the SIMD ones; nothing else
    // differs between them. The features are switched off, so what is compared is how the two
    // choices are resolved per codec and not which members this processor has.
    for (const int32_t codec : {0, (int)CodecIdentifier::Mpeg1Video, (int)CodecIdentifier::Mpeg2Video,
                                (int)CodecIdentifier::Mjpeg, (int)CodecIdentifier::Mpeg4Part2}) {
        SCOPED_TRACE("codec " + std::to_string(codec));
        DspKit kits[2];
        for (int simd = 0; simd < 2; simd++) {
            kits[simd] = DspKit{};
            session = CodecSession{};
            session.codec_id = codec;
            session.dct_choice = simd ? DctChoice::Simd : DctChoice::Auto;
            session.idct_choice = simd ? IdctChoice::Simd : IdctChoice::Auto;
            session.cpu_feature_mask = CpuFeature::All;
            ASSERT_EQ(dsp_kit_init(&kits[simd], &session), 0);
        }
        EXPECT_EQ(kits[1].forward_dct, kits[0].forward_dct);
        EXPECT_EQ(kits[1].forward_dct_second, kits[0].forward_dct_second);
        EXPECT_EQ(kits[1].inverse_dct, kits[0].inverse_dct);
        EXPECT_EQ(kits[1].inverse_dct_store, kits[0].inverse_dct_store);
        EXPECT_EQ(kits[1].inverse_dct_add, kits[0].inverse_dct_add);
        EXPECT_EQ(kits[1].permutation_kind, kits[0].permutation_kind);
    }
}

#if defined(__i386__) || defined(__x86_64__)
// The accurate transform's AVX2 members serve every choice that takes the
// accurate transform, except the one that asks for the plain routine only.
TEST_F(DspKitTest, PlainOnlyKeepsThePlainAccurateTransform) {
    // The usable features already take the environment's mask into account, so the test also skips
    // when AVX2 is present but masked off from outside.
    if (!(cpu_features_usable(0) & CpuFeature::Avx2)) GTEST_SKIP() << "no AVX2 here";
    struct Case {
        int choice;
        InverseTransformOutputRoutine store, add;
    };
    // The first two rows expect the AVX2 pair; the last expects the plain pair on the same
    // processor with the same mask, so the choice alone makes the difference.
    const Case cases[] = {
        {IdctChoice::Auto, dsp_idct_default_store_avx2, dsp_idct_default_add_avx2},
        {IdctChoice::Simd, dsp_idct_default_store_avx2, dsp_idct_default_add_avx2},
        {IdctChoice::PlainOnly, idct_default_store, idct_default_add},
    };
    for (const Case &c : cases) {
        kit = DspKit{};
        session = CodecSession{};
        // This codec takes the accurate transform under the automatic choice. With MPEG-1/2 or
        // JPEG the first row would get the fast one and the expected pointers would not match.
        session.codec_id = CodecIdentifier::Mpeg4Part2;
        session.idct_choice = c.choice;
        ASSERT_EQ(dsp_kit_init(&kit, &session), 0);
        EXPECT_EQ(kit.inverse_dct_store, c.store) << c.choice;
        EXPECT_EQ(kit.inverse_dct_add, c.add) << c.choice;
    }
}
#endif

// Coefficients moved through the kit's permutation give the installed
// inverse transform what it expects: the same samples as the default
// transform on natural order.
TEST_F(DspKitTest, PermutationMatchesTheInstalledInverse) {
    std::mt19937 rng(3);
    for (int choice : {int{IdctChoice::Auto}, int{IdctChoice::Alternative}, int{IdctChoice::Vp3}}) {
        init(0, choice, 0);
        // Each block gets up to ten coefficients from -200 to 199, and then a DC value from 0 to
        // 1599 that replaces whatever was drawn for position 0.
        for (int n = 0; n < 200; n++) {
            int16_t natural[64] = {}, permuted[64], reference[64];
            for (int k = 0; k < 10; k++)
                natural[rng() % 64] = static_cast<int16_t>(static_cast<int>(rng() % 400) - 200);
            natural[0] = static_cast<int16_t>(rng() % 1600);
            // The table is read as "natural index i goes to place table[i]", and a reader that
            // applied it the other way round would scramble the block. With the alternative order,
            // coefficient 1 goes to place 4 and coefficient 9 to place 8 + 4 = 12.
            for (int i = 0; i < 64; i++) permuted[kit.coefficient_permutation[i]] = natural[i];
            std::memcpy(reference, natural, sizeof reference);
            // The VP3 transform gives other samples than the default one, so it is held against
            // itself on natural order. The other choices are measured against the default
            // transform.
            if (choice == IdctChoice::Vp3)
                idct_vp3(reference);
            else
                idct_default(reference);
            kit.inverse_dct(permuted);
            // VP3 has to match exactly, since both sides run the same routine. The alternative
            // transform rounds differently from the default, so a difference of 1 is accepted for
            // the other choices.
            for (int i = 0; i < 64; i++) ASSERT_NEAR(permuted[i], reference[i], choice == IdctChoice::Vp3 ? 0 : 1);
        }
    }
}

// Calls the permutation builder directly on a zeroed kit with just the kind set, which also
// reaches orders that the plain kits of this file do not install.
TEST_F(DspKitTest, BuildersGiveTheirOrders) {
    struct Case {
        int kind;
        int (*expect)(int);
    };
    // Each function restates an order as bit moves on the index, with the row in bits 3 to 5 and
    // the column in bits 0 to 2. AltOrder keeps the row and sends columns 0 to 7 to 0, 4, 1, 5, 2,
    // 6, 3, 7. Vp3WideOrder swaps row and column, so 10 (row 1, column 2) becomes 17.
    // Vp3NarrowOrder swaps the low two bits of row and column and leaves the bits of value 4 and
    // 32 in place, so 5 becomes 4 + 8 = 12 where the full swap would give 40.
    const Case cases[] = {
        {IdctPermutation::Identity, [](int i) { return i; }},
        {IdctPermutation::AltOrder, [](int i) { return (i & 0x38) | ((i & 6) >> 1) | ((i & 1) << 2); }},
        {IdctPermutation::SimdOrder, [](int i) { return static_cast<int>(dsp_simd_idct_order[i]); }},
        {IdctPermutation::Vp3WideOrder, [](int i) { return ((i & 7) << 3) | (i >> 3); }},
        {IdctPermutation::Vp3NarrowOrder, [](int i) { return (i & 0x24) | ((i & 3) << 3) | ((i >> 3) & 3); }},
    };
    for (const Case &c : cases) {
        kit.permutation_kind = c.kind;
        EXPECT_EQ(dsp_kit_build_permutation(&kit, &session), 0);
        for (int i = 0; i < 64; i++) ASSERT_EQ(kit.coefficient_permutation[i], c.expect(i)) << c.kind;
        EXPECT_TRUE(is_permutation(kit.coefficient_permutation));
    }
    // Rows and columns of the SIMD order each go 0, 2, 4, 6, 1, 3, 5, 7.
    EXPECT_EQ(dsp_simd_idct_order[1], 4);
    // Entries map a natural index to its place. Coefficient 2 sits in place 1, so entry 2 is 1,
    // and row 1 moves to row 4, so entry 8 is 4 * 8 = 32. The last coefficient stays last.
    EXPECT_EQ(dsp_simd_idct_order[8], 32);
    EXPECT_EQ(dsp_simd_idct_order[2], 1);
    EXPECT_EQ(dsp_simd_idct_order[63], 63);
    EXPECT_TRUE(g_errors.empty());
}

// Kind 0 is among the refused ones, so a zeroed kit whose kind was not set is reported too. The
// call returns -1 and logs one error, yet still writes an order, so code that uses the table as an
// index stays within the 64 coefficients.
TEST_F(DspKitTest, UnknownPermutationKindIsRefusedWithAValidPermutation) {
    for (int kind : {0, 6, 255, -1}) {
        g_errors.clear();
        // An all-zero table repeats index 0 and is no permutation, so the check at the end can
        // pass only if the refused call wrote the table itself.
        std::memset(kit.coefficient_permutation, 0, 64);
        kit.permutation_kind = kind;
        EXPECT_EQ(dsp_kit_build_permutation(&kit, &session), -1) << kind;
        EXPECT_EQ(g_errors.size(), 1u);
        EXPECT_TRUE(is_permutation(kit.coefficient_permutation)) << kind;
    }
}

// Pins the routine behind each slot when no processor feature is on. The x86 tests use such a kit
// as their reference, so a change here shifts what they call plain.
TEST_F(DspKitTest, PlainRoutinesAreInstalled) {
    init(0, 0, 0);
    EXPECT_EQ(kit.load_block, dsp_load_block);
    EXPECT_EQ(kit.subtract_blocks, dsp_subtract_blocks);
    EXPECT_EQ(kit.store_block_clamped, dsp_store_block_clamped);
    EXPECT_EQ(kit.store_block_signed, dsp_store_block_signed);
    EXPECT_EQ(kit.add_block_clamped, dsp_add_block_clamped);
    EXPECT_EQ(kit.add_block_wrapping_8x8, dsp_add_block_wrapping_8x8);
    EXPECT_EQ(kit.add_block_wrapping_4x4, dsp_add_block_wrapping_4x4);
    EXPECT_EQ(kit.sum_abs_coefficients, dsp_sum_abs_coefficients);
    EXPECT_EQ(kit.clear_six_blocks, dsp_clear_six_blocks);
    EXPECT_EQ(kit.pixel_sum_16x16, dsp_pixel_sum_16x16);
    EXPECT_EQ(kit.pixel_energy_16x16, dsp_pixel_energy_16x16);
    EXPECT_EQ(kit.pixel_deviation_16x16, dsp_pixel_deviation_16x16);
    EXPECT_EQ(kit.add_byte_rows, dsp_add_byte_rows);
    EXPECT_EQ(kit.subtract_byte_rows, dsp_subtract_byte_rows);
    EXPECT_EQ(kit.subtract_median_prediction, dsp_subtract_median_prediction);
    EXPECT_EQ(kit.swap_bytes_32, dsp_swap_bytes_32);
    EXPECT_EQ(kit.basis_try, dsp_basis_try);
    EXPECT_EQ(kit.basis_add, dsp_basis_add);
    EXPECT_EQ(kit.inverse_channel_coupling, inverse_channel_coupling_plain);
    EXPECT_EQ(kit.float_multiply, dsp_float_multiply);
    EXPECT_EQ(kit.float_multiply_reversed, dsp_float_multiply_reversed);
    EXPECT_EQ(kit.float_multiply_add, dsp_float_multiply_add);
    EXPECT_EQ(kit.biased_floats_to_samples, dsp_biased_floats_to_samples);
    EXPECT_EQ(kit.h264_transform4_add, h264_transform4_add_plain);
    EXPECT_EQ(kit.h264_transform8_add, h264_transform8_add_plain);
    EXPECT_EQ(kit.h264_dc4_add, h264_dc4_add_plain);
    EXPECT_EQ(kit.h264_dc8_add, h264_dc8_add_plain);
    // The index is the base-2 logarithm of the reduction: 0 copies, 1 halves, 2 quarters and 3
    // takes an eighth.
    EXPECT_EQ(kit.shrink_plane[0], image_plane_copy);
    EXPECT_EQ(kit.shrink_plane[1], image_plane_shrink2);
    EXPECT_EQ(kit.shrink_plane[2], image_plane_shrink4);
    EXPECT_EQ(kit.shrink_plane[3], image_plane_shrink8);
    EXPECT_EQ(kit.prefetch_rows, dsp_prefetch_rows);
    // Filled by the families' own fillers.
    EXPECT_NE(kit.global_motion_translate, nullptr);
    EXPECT_NE(kit.global_motion_affine, nullptr);
    EXPECT_NE(kit.vector_squared_diff, nullptr);
    EXPECT_NE(kit.h261_smooth_block, nullptr);
    EXPECT_NE(kit.h264_deblock_luma_horizontal_edge, nullptr);
    // The rounding half-sample table is full for the four widths and four positions, unlike its
    // truncating counterpart, which has entries for the first two widths only.
    for (int w = 0; w < 4; w++)
        for (int p = 0; p < 4; p++) EXPECT_NE(kit.half_pel_store[w][p], nullptr) << w << " " << p;
}

// A null slot is how a kit says that it has no routine for a case, so code that calls through
// these tables must not reach these entries without a check. The test fixes which ones they are in
// a plain kit.
TEST_F(DspKitTest, EntriesWithoutRoutinesStayNull) {
    init(0, 0, 0);
    CompareRoutine *arrays[] = {
        kit.compare_abs_diff,         kit.compare_squared_diff,      kit.compare_hadamard,
        kit.compare_dct_abs,          kit.compare_quant_error,       kit.compare_bit_cost,
        kit.compare_rate_distortion,  kit.compare_vertical_abs,      kit.compare_vertical_squared,
        kit.compare_noise_preserving, kit.compare_wavelet_53,        kit.compare_wavelet_97,
        kit.compare_dct_peak,         kit.compare_h264_transform_abs};
    // Entry 3 is empty in each of the compare tables listed above. The compare selection copies it
    // as it is, so a chosen table has the same gap.
    for (CompareRoutine *a : arrays) EXPECT_EQ(a[3], nullptr);
    for (int w = 2; w < 4; w++)
        for (int p = 0; p < 4; p++) {
            EXPECT_EQ(kit.half_pel_store_truncating[w][p], nullptr);
            EXPECT_EQ(kit.half_pel_blend_truncating[w][p], nullptr);
        }
    EXPECT_EQ(kit.third_pel_store[3], nullptr);
    EXPECT_EQ(kit.third_pel_store[7], nullptr);
    EXPECT_EQ(kit.third_pel_blend[3], nullptr);
    EXPECT_EQ(kit.third_pel_blend[7], nullptr);
    for (int r = 0; r < 2; r++)
        for (int i = 0; i < 16; i++) EXPECT_EQ(kit.quarter_pel_blend_truncating[r][i], nullptr);
    for (int i = 0; i < 16; i++) EXPECT_EQ(kit.h264_quarter_blend[3][i], nullptr);
    EXPECT_EQ(kit.chroma_eighth_store_truncating[1], nullptr);
    EXPECT_EQ(kit.chroma_eighth_store_truncating[2], nullptr);
    EXPECT_EQ(kit.reserved_routine, nullptr);
    // There is no plain routine for this slot. It is filled when an MMX2 member is taken, as the
    // feature tests further down show, and otherwise stays null.
    EXPECT_EQ(kit.h264_deblock_strength, nullptr);
}

// In a plain kit the bilinear tables have no routines of their own and repeat the H.264 six-tap
// pointers. The copy includes the gaps: width index 3 has store routines but no blend ones, so its
// blend entries are null in both tables.
TEST_F(DspKitTest, BilinearTablesTakeTheSixTapEntries) {
    init(0, 0, 0);
    for (int w = 0; w < 4; w++)
        for (int i = 0; i < 16; i++) {
            EXPECT_EQ(kit.bilinear_quarter_store[w][i], kit.h264_quarter_store[w][i]);
            EXPECT_NE(kit.bilinear_quarter_store[w][i], nullptr);
            EXPECT_EQ(kit.bilinear_quarter_blend[w][i], kit.h264_quarter_blend[w][i]);
        }
    for (int i = 0; i < 16; i++) EXPECT_EQ(kit.bilinear_quarter_blend[3][i], nullptr);
}

TEST_F(DspKitTest, SlotsTheInitialiserDoesNotOwnKeepTheirContents) {
    init(0, 0, 0);
    // Any recognisable non-null address would do as a marker. It is compared and not called
    // through the table.
    auto marker = reinterpret_cast<CompareRoutine>(&dsp_compare_zero);
    kit.chosen_skip_compare[1] = marker;
    // The initialiser is called directly here, because the fixture's init would zero the kit first
    // and wipe the marker. The changed choice gives the second run something visible to do, which
    // the last check confirms through the permutation kind.
    session.idct_choice = IdctChoice::Alternative;
    EXPECT_EQ(dsp_kit_init(&kit, &session), 0);
    EXPECT_EQ(kit.chosen_skip_compare[1], marker);
    EXPECT_EQ(kit.permutation_kind, IdctPermutation::AltOrder);
}

TEST_F(DspKitTest, CopyBehavesLikeTheOriginal) {
    // The alternative transform is used because its permutation is not the identity, so a copy
    // that lost the table would show.
    init(0, IdctChoice::Alternative, 0);
    DspKit copy = kit;
    EXPECT_EQ(copy.inverse_dct, kit.inverse_dct);
    EXPECT_EQ(std::memcmp(copy.coefficient_permutation, kit.coefficient_permutation, 64), 0);
    int16_t a[64] = {}, b[64] = {};
    a[0] = b[0] = 300;
    // Coefficient 9 is written through each kit's own table and lands at place 12 in both. If the
    // tables differed, the blocks would differ before the transform and most likely after it.
    a[kit.coefficient_permutation[9]] = b[copy.coefficient_permutation[9]] = -50;
    kit.inverse_dct(a);
    copy.inverse_dct(b);
    EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);
}

// The selection copies five entries from the kit's table for the kind into the caller's array. The
// result is therefore a snapshot: setting the kit up again later does not change an array filled
// earlier.
TEST_F(DspKitTest, CompareSelectionCopiesTheArrayOfTheKind) {
    init(0, 0, 0);
    struct Case {
        int kind;
        const CompareRoutine *source;
    };
    const Case cases[] = {
        {CompareKind::AbsDiff, kit.compare_abs_diff},
        {CompareKind::SquaredDiff, kit.compare_squared_diff},
        {CompareKind::Hadamard, kit.compare_hadamard},
        {CompareKind::DctAbs, kit.compare_dct_abs},
        {CompareKind::QuantError, kit.compare_quant_error},
        {CompareKind::BitCost, kit.compare_bit_cost},
        {CompareKind::RateDistortion, kit.compare_rate_distortion},
        {CompareKind::VerticalAbs, kit.compare_vertical_abs},
        {CompareKind::VerticalSquared, kit.compare_vertical_squared},
        {CompareKind::NoisePreserving, kit.compare_noise_preserving},
        {CompareKind::Wavelet53, kit.compare_wavelet_53},
        {CompareKind::Wavelet97, kit.compare_wavelet_97},
        {0x10C, kit.compare_wavelet_97},  // bit 8 is a flag of its own
        {CompareKind::DctPeak, kit.compare_dct_peak},
        {CompareKind::H264TransformAbs, kit.compare_h264_transform_abs},
    };
    for (const Case &c : cases) {
        CompareRoutine out[5];
        // The array is filled with a known routine beforehand, so an entry that the selection left
        // alone would differ from the source. This matters most for entry 3, where a null has to
        // be copied over the old pointer.
        std::fill(out, out + 5, reinterpret_cast<CompareRoutine>(&dsp_compare_zero));
        EXPECT_EQ(dsp_kit_select_compare(&kit, out, c.kind), 0);
        for (int i = 0; i < 5; i++) EXPECT_EQ(out[i], c.source[i]) << c.kind << " entry " << i;
    }
    // This kind has no table in the kit. The five entries, entry 3 included, get the same routine.
    CompareRoutine zero[5] = {};
    EXPECT_EQ(dsp_kit_select_compare(&kit, zero, CompareKind::Zero), 0);
    for (CompareRoutine r : zero) {
        ASSERT_EQ(r, dsp_compare_zero);
        // The two blocks differ by 255 in each of 256 samples, which a sum of absolute differences
        // would count as 65280. The result must still be 0, and the routine has to manage with a
        // null first argument.
        uint8_t a[16 * 16] = {}, b[16 * 16];
        std::memset(b, 255, sizeof b);
        EXPECT_EQ(r(nullptr, a, b, 16, 16), 0);
    }
    EXPECT_TRUE(g_errors.empty());
}

TEST_F(DspKitTest, UnknownCompareKindIsRefused) {
    init(0, 0, 0);
    // Puts a known selection into the array first, so that the comparison below shows whether a
    // refused call touched it.
    ASSERT_EQ(dsp_kit_select_compare(&kit, kit.chosen_motion_compare, CompareKind::Hadamard), 0);
    // 0x1FF has the flag bit 8 set above the unknown low byte 255, so the flag must not make an
    // unknown kind acceptable.
    for (int kind : {15, 255, 0x1FF}) {
        g_errors.clear();
        CompareRoutine before[5];
        std::memcpy(before, kit.chosen_motion_compare, sizeof before);
        EXPECT_EQ(dsp_kit_select_compare(&kit, kit.chosen_motion_compare, kind), -1) << kind;
        EXPECT_EQ(g_errors.size(), 1u);
        // A refused selection returns -1, logs one error and leaves the earlier choice whole, so
        // the caller can go on using it.
        EXPECT_EQ(std::memcmp(before, kit.chosen_motion_compare, sizeof before), 0);
    }
}

TEST_F(DspKitTest, StackOfTheTestThreadIsAligned) {
    EXPECT_EQ(dsp_kit_check_stack_alignment(), 0);
    EXPECT_TRUE(g_errors.empty());
}

}  // namespace

// A bit-exact session gets only members equal to the plain routines: the
// MMX2 bi-weighted prediction saturates its 16-bit sums (weights 127 and 0,
// offset 127, denominator 7 on 255 give 127 where the exact result is 191),
// so such a session keeps the plain routine; others may take the member
// (with SSE2 masked off, where the MMX-era members are taken at all).
TEST_F(DspKitTest, BitExactSessionKeepsTheExactBiWeightedPrediction) {
    // Runs one 16x16 prediction on blocks filled with 255 and returns the first sample. With both
    // inputs equal it does not matter which weight goes with which block. The exact sum is 255 *
    // 127 + 129 * 128 = 48897, and shifted right by 8 it gives 191. Held at the 16-bit limit of
    // 32767, the same shift gives 127.
    auto predict = [&](uint32_t flags) {
        kit = DspKit{};
        session = CodecSession{};
        session.flags = flags;
        session.cpu_feature_mask = int32_t(CpuFeature::Sse2);
        dsp_kit_init(&kit, &session);
        std::vector<uint8_t> dst(16 * 16, 255), src(16 * 16, 255);
        kit.bi_weighted_prediction[0](dst.data(), src.data(), 16, 7, 127, 0, 127);
        // An MMX member leaves the x87 registers marked as in use, which would spoil later
        // floating-point work in this thread, so the state is cleared before returning.
        cpu_clear_multimedia_state();
        return int(dst[0]);
    };
    EXPECT_EQ(predict(CodecFlag::BitExact), 191);
    // Without MMX2 there is no saturating member to take, so nothing is expected of the second
    // session on such a processor.
    if (cpu_features_usable(int32_t(CpuFeature::Sse2)) & CpuFeature::Mmx2) {
        EXPECT_EQ(predict(0), 127);
    }
}

#if defined(__i386__) || defined(__x86_64__)
// Which member each slot of the motion, weighted-prediction, deblocking and
// transform-add families takes: MMX2 > 3DNow! > MMX > plain, as far as the
// features allow; without MMX nothing changes. SSE2 is masked off throughout,
// since with it these members rank below the plain routines.
TEST_F(DspKitTest, X86FamiliesFollowTheFeatures) {
    const uint32_t detected = cpu_features_detected();
    if (!(detected & CpuFeature::Mmx)) GTEST_SKIP() << "no MMX";
    DspKit plain{};
    init(0, 0, 0);
    plain = kit;
    // Sets up a fresh kit with the given features off, SSE2 in addition, and returns the features
    // that were left. The arguments must not be negative, since a negative mask forces features on
    // instead.
    auto with_mask = [&](int32_t mask) {
        kit = DspKit{};
        session = CodecSession{};
        session.cpu_feature_mask = mask | int32_t(CpuFeature::Sse2);
        dsp_kit_init(&kit, &session);
        return kit.cpu_features;
    };
    const uint32_t f = with_mask(0);
    // An environment mask changes the features behind the test's back, and the members expected
    // below would no longer follow from the detected ones.
    if (cpu_features_environment_mask() != 0) GTEST_SKIP() << "environment mask set";
    ASSERT_EQ(f, cpu_features_usable(int32_t(CpuFeature::Sse2)));
    const bool mmx2 = f & CpuFeature::Mmx2;
    // 3DNow! members are expected at first only where MMX2 is absent, since MMX2 ranks above them
    // when both are there.
    bool now = !mmx2 && (f & CpuFeature::ThreeDNow);
    // The checks up to the MMX2 block hold at whatever level the processor reaches: these slots
    // either have just an MMX member below SSE2 or have no member and keep the plain routine.
    EXPECT_EQ(kit.chroma_eighth_store[0], dsp_chroma_eighth_store8_mmx);
    EXPECT_EQ(kit.chroma_eighth_store_truncating[0], plain.chroma_eighth_store_truncating[0]);
    EXPECT_EQ(kit.h264_transform4_add, dsp_h264_transform4_add_mmx);
    EXPECT_EQ(kit.weighted_prediction[8], plain.weighted_prediction[8]);
    EXPECT_EQ(kit.bi_weighted_prediction[9], plain.bi_weighted_prediction[9]);
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(kit.h264_quarter_store[3][i], plain.h264_quarter_store[3][i]);
        // Widths 4 and 2 of the bilinear tables are the six-tap entries.
        EXPECT_EQ(kit.bilinear_quarter_store[2][i], kit.h264_quarter_store[2][i]);
        EXPECT_EQ(kit.quarter_pel_blend_truncating[0][i], nullptr);
    }
    if (mmx2) {
        EXPECT_EQ(kit.h264_quarter_store[0][5], dsp_h264_qpel_store_mmx2[0][5]);
        EXPECT_EQ(kit.bilinear_quarter_blend[1][7], dsp_bilinear_qpel_blend_mmx2[1][7]);
        EXPECT_EQ(kit.quarter_pel_store_truncating[1][13], dsp_mpeg4_qpel_store_truncating_mmx2[1][13]);
        EXPECT_EQ(kit.chroma_eighth_blend[2], dsp_chroma_eighth_blend2_mmx2);
        EXPECT_EQ(kit.weighted_prediction[7], dsp_weighted_prediction_mmx2[7]);
        EXPECT_EQ(kit.h264_dc8_add, dsp_h264_dc8_add_mmx2);
        EXPECT_EQ(kit.h264_deblock_strength, dsp_h264_deblock_strength_mmx2);
        EXPECT_EQ(kit.h264_deblock_luma_vertical_edge, dsp_h264_deblock_luma_vertical_mmx2);
        // The same copy routine serves position 0 of the MPEG-4 and bilinear tables.
        EXPECT_EQ(kit.quarter_pel_store[0][0], kit.bilinear_quarter_store[0][0]);
    }
    // 3DNow! where MMX2 is absent or switched off (under qemu -cpu phenom).
    if (mmx2 && (f & CpuFeature::ThreeDNow)) {
        // On a processor with both, the kit is set up again without MMX2 so that the 3DNow!
        // members come into view. From here on kit no longer matches f and mmx2, which still
        // describe the first set-up.
        with_mask(CpuFeature::Mmx2);
        now = true;
    }
    if (now) {
        EXPECT_EQ(kit.h264_quarter_blend[2][15], dsp_h264_qpel_blend_3dnow[2][15]);
        EXPECT_EQ(kit.bilinear_quarter_store[0][9], dsp_bilinear_qpel_store_3dnow[0][9]);
        EXPECT_EQ(kit.quarter_pel_blend[1][4], dsp_mpeg4_qpel_blend_3dnow[1][4]);
        EXPECT_EQ(kit.chroma_eighth_blend[0], dsp_chroma_eighth_blend8_3dnow);
        // Where the 3DNow! family has no member, the slot falls back to the plain routine, or to
        // null where there is no plain one.
        EXPECT_EQ(kit.chroma_eighth_blend[2], plain.chroma_eighth_blend[2]);
        EXPECT_EQ(kit.weighted_prediction[0], plain.weighted_prediction[0]);
        EXPECT_EQ(kit.h264_deblock_strength, nullptr);
    }
    // MMX alone: only the MMX members; the quarter-sample tables stay plain
    // and the bilinear ones take the six-tap entries.
    with_mask(int32_t(CpuFeature::All & ~CpuFeature::Mmx));
    EXPECT_EQ(kit.chroma_eighth_store[1], dsp_chroma_eighth_store4_mmx);
    EXPECT_EQ(kit.chroma_eighth_blend[0], plain.chroma_eighth_blend[0]);
    // The DC-only slot takes the full 4x4 transform member, which is able to handle a block with
    // just a DC coefficient. The 8x8 DC slot has an MMX member of its own.
    EXPECT_EQ(kit.h264_dc4_add, dsp_h264_transform4_add_mmx);
    EXPECT_EQ(kit.h264_dc8_add, dsp_h264_dc8_add_mmx);
    EXPECT_EQ(kit.h264_deblock_strength, nullptr);
    for (int w = 0; w < 2; w++)
        for (int i = 0; i < 16; i++) {
            EXPECT_EQ(kit.h264_quarter_store[w][i], plain.h264_quarter_store[w][i]);
            EXPECT_NE(kit.quarter_pel_blend[w][i], dsp_mpeg4_qpel_blend_mmx2[w][i]);
            EXPECT_NE(kit.quarter_pel_blend[w][i], dsp_mpeg4_qpel_blend_3dnow[w][i]);
            EXPECT_EQ(kit.bilinear_quarter_store[w][i], plain.h264_quarter_store[w][i]);
        }
    // Without MMX the kit stays plain, whatever else is there.
    with_mask(CpuFeature::Mmx);
    // MMX2 or 3DNow! may still be switched on at this point. Their members also need MMX, so they
    // drop out with it.
    EXPECT_EQ(kit.chroma_eighth_store[0], plain.chroma_eighth_store[0]);
    EXPECT_EQ(kit.h264_transform8_add, h264_transform8_add_plain);
    EXPECT_EQ(kit.quarter_pel_store[1][6], plain.quarter_pel_store[1][6]);
}
#endif

#if defined(__i386__) || defined(__x86_64__)
// The speed rule: with SSE2 among a kit's features, a member that needs only
// pre-SSE2 features ranks below the plain routine; SSE2 and later members
// keep their place; with SSE2 off the MMX-era members are taken again.
TEST(CpuVariantRank, PreSse2MembersRankBelowPlainWhenSse2IsThere) {
    using R = int (*)();
    // The routines are told apart by address and are not called; the numbers merely keep their
    // bodies different.
    const R plain = [] { return 0; }, mmx = [] { return 1; }, sse = [] { return 2; }, sse2 = [] { return 3; },
            now = [] { return 4; }, ssse3_mmx = [] { return 5; };
    // The second field holds the features a member needs, and each of them must be present. In the
    // cases below the winner is the last entry that qualifies, so the order of a list is its
    // ranking and a new member belongs after those it should beat.
    const CpuVariant<R> list[] = {
        {"plain", 0, plain},
        {"mmx", CpuFeature::Mmx, mmx},
        {"3dnow", CpuFeature::Mmx | CpuFeature::ThreeDNow | CpuFeature::ThreeDNowExt, now},
        {"sse", CpuFeature::Mmx | CpuFeature::Mmx2 | CpuFeature::Sse, sse},
    };
    const CpuVariant<R> with_sse2[] = {
        {"plain", 0, plain}, {"mmx", CpuFeature::Mmx, mmx}, {"sse2", CpuFeature::Sse2, sse2}};
    // Needing MMX does not by itself make a member old: this one also needs SSSE3, so it keeps its
    // rank above the plain routine when SSE2 is present.
    const CpuVariant<R> sse2_needs_mmx[] = {{"plain", 0, plain}, {"ssse3", CpuFeature::Mmx | CpuFeature::Ssse3, ssse3_mmx}};
    // Just the SSE2 bit is cleared; the later features stay set. The choice of the old members
    // thus hangs on that one bit.
    const uint32_t all = CpuFeature::All, no_sse2 = all & ~uint32_t(CpuFeature::Sse2);
    EXPECT_EQ(cpu_variant_choose<R>(list, all), plain);
    EXPECT_EQ(cpu_variant_choose<R>(list, no_sse2), sse);
    EXPECT_EQ(cpu_variant_choose<R>(list, CpuFeature::Mmx | CpuFeature::ThreeDNow | CpuFeature::ThreeDNowExt), now);
    EXPECT_EQ(cpu_variant_choose<R>(list, CpuFeature::Mmx), mmx);
    // The MMX member could run here, but the mere presence of SSE2 puts it below the plain
    // routine, even though the list offers no SSE2 member instead.
    EXPECT_EQ(cpu_variant_choose<R>(list, CpuFeature::Mmx | CpuFeature::Sse2), plain);
    EXPECT_EQ(cpu_variant_choose<R>(with_sse2, all), sse2);
    EXPECT_EQ(cpu_variant_choose<R>(with_sse2, no_sse2), mmx);
    EXPECT_EQ(cpu_variant_choose<R>(sse2_needs_mmx, all), ssse3_mmx);
}

// The same rule in real kits: slots served only by MMX-era members hold the
// plain routine, slots with an SSE2 member hold it, and masking SSE2 off
// (0x10) brings the MMX members back. (The MPEG-4 quarter-sample tables and
// the block load have SSE2 members.)
TEST_F(DspKitTest, KitWithSse2KeepsPlainOverMmxEraMembers) {
    const uint32_t detected = cpu_features_detected();
    // The masked value is compared with the full set, so one missing feature is enough to skip. A
    // test for nonzero would let a processor with just one of the three through.
    if ((detected & (CpuFeature::Mmx | CpuFeature::Mmx2 | CpuFeature::Sse2)) !=
        (CpuFeature::Mmx | CpuFeature::Mmx2 | CpuFeature::Sse2))
        GTEST_SKIP() << "needs MMX, MMX2 and SSE2";
    if (cpu_features_environment_mask() != 0) GTEST_SKIP() << "environment mask set";
    init(0, 0, 0);
    const DspKit plain = kit;
    // The lambda returns nothing because ASSERT needs a function without a result. A failing
    // ASSERT leaves the lambda alone, and the test itself goes on.
    auto with_mask = [&](int32_t mask) {
        kit = DspKit{};
        session = CodecSession{};
        session.cpu_feature_mask = mask;
        ASSERT_EQ(dsp_kit_init(&kit, &session), 0);
    };
    with_mask(0);
    ASSERT_TRUE(kit.cpu_features & CpuFeature::Sse2);
    // Width-8 chroma has SSSE3 members, which do rank above the plain routines.
    EXPECT_EQ(kit.chroma_eighth_store[0],
              (kit.cpu_features & CpuFeature::Ssse3) ? dsp_chroma_eighth_store8_ssse3 : plain.chroma_eighth_store[0]);
    EXPECT_EQ(kit.chroma_eighth_pair_blend[0], (kit.cpu_features & CpuFeature::Ssse3)
                                                   ? dsp_chroma_eighth_pair_blend8_ssse3
                                                   : plain.chroma_eighth_pair_blend[0]);
    EXPECT_EQ(kit.chroma_eighth_store[1], plain.chroma_eighth_store[1]);
    EXPECT_EQ(kit.h264_transform4_add, plain.h264_transform4_add);
    // The luma edges have SSE2 members and take them, while the chroma edge next to them has none
    // that qualifies and stays plain.
    EXPECT_EQ(kit.h264_deblock_luma_vertical_edge, dsp_h264_deblock_luma_vertical_sse2);
    EXPECT_EQ(kit.h264_deblock_luma_horizontal_edge, dsp_h264_deblock_luma_horizontal_sse2);
    EXPECT_EQ(kit.h264_deblock_chroma_vertical_edge, plain.h264_deblock_chroma_vertical_edge);
    // The MMX2 member ranks below the plain entry, and that entry is empty, so on a processor with
    // SSE2 the slot is null although a member could run.
    EXPECT_EQ(kit.h264_deblock_strength, nullptr);
    // Excludes the MMX2 member without naming the one installed, so the check still holds if the
    // choice among the later members changes.
    EXPECT_NE(kit.quarter_pel_store[0][5], dsp_mpeg4_qpel_store_mmx2[0][5]);
    EXPECT_EQ(kit.h264_quarter_blend[1][10], plain.h264_quarter_blend[1][10]);
    EXPECT_EQ(kit.weighted_prediction[0], plain.weighted_prediction[0]);
    EXPECT_NE(kit.load_block, dsp_load_block_mmx);
    EXPECT_EQ(kit.store_block_clamped, dsp_store_block_clamped_sse2);
    for (int w = 0; w < 2; w++)
        for (int i = 0; i < 16; i++) {
            EXPECT_NE(kit.quarter_pel_blend[w][i], dsp_mpeg4_qpel_blend_mmx2[w][i]);
            EXPECT_NE(kit.quarter_pel_blend[w][i], dsp_mpeg4_qpel_blend_3dnow[w][i]);
            EXPECT_EQ(kit.bilinear_quarter_store[w][i], kit.h264_quarter_store[w][i]);
        }
    // Clears the SSE2 bit alone. The MMX member is expected for width-8 chroma even on a processor
    // with SSSE3, so turning SSE2 off takes the SSSE3 member out as well.
    with_mask(int32_t(CpuFeature::Sse2));
    EXPECT_EQ(kit.chroma_eighth_store[0], dsp_chroma_eighth_store8_mmx);
    EXPECT_EQ(kit.h264_transform4_add, dsp_h264_transform4_add_mmx);
    EXPECT_EQ(kit.h264_deblock_luma_vertical_edge, dsp_h264_deblock_luma_vertical_mmx2);
    EXPECT_EQ(kit.quarter_pel_store[0][5], dsp_mpeg4_qpel_store_mmx2[0][5]);
    EXPECT_EQ(kit.load_block, dsp_load_block_mmx);
    EXPECT_EQ(kit.store_block_clamped, dsp_store_block_clamped_mmx);
}
#endif
