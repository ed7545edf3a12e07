#include "platform/cpu_features.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "codec/codec_session.h"
#include "dsp/block_ops.h"
#include "dsp/dsp_kit.h"
#include "util/log.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#if defined(__i386__) || defined(__x86_64__)
#include "dsp/x86/dsp_x86.h"
#endif

namespace {

TEST(CpuFeatures, MaskForcesOnWhenNegativeAndSwitchesOffWhenPositive) {
    struct Case {
        uint32_t features;
        int32_t mask;
        uint32_t expected;
    } cases[] = {
        {0x1F, 0, 0x1F},
        {0x1F, -1, 0xFFFF},              // every bit of the low 16 on
        {0x1F, CpuFeature::Sse2, 0x0F},  // one feature off
        {0x1F, CpuFeature::Mmx, 0x1E},
        {0x1F, CpuFeature::All, 0},  // all off
        {0x1F, 0x10000, 0x1F},       // the upper bits play no part
        {0x01, static_cast<int32_t>(0x80000800u), 0x801},
        {0x0801, static_cast<int32_t>(0x80000000u), 0x0801},
    };
    for (const Case &c : cases)
        EXPECT_EQ(cpu_features_apply_mask(c.features, c.mask), c.expected) << std::hex << c.mask;
}

#if defined(__i386__) || defined(__x86_64__)
// The compiler's own run-time detection is the independent reference.
TEST(CpuFeatures, DetectionAgreesWithTheCompilersRuntime) {
    __builtin_cpu_init();
    const uint32_t f = cpu_features_detected();
    struct Case {
        uint32_t bit;
        bool present;
    } cases[] = {
        {CpuFeature::Mmx, bool(__builtin_cpu_supports("mmx"))},
        {CpuFeature::Sse, bool(__builtin_cpu_supports("sse"))},
        {CpuFeature::Sse2, bool(__builtin_cpu_supports("sse2"))},
        {CpuFeature::Sse3, bool(__builtin_cpu_supports("sse3"))},
        {CpuFeature::Ssse3, bool(__builtin_cpu_supports("ssse3"))},
        {CpuFeature::Sse41, bool(__builtin_cpu_supports("sse4.1"))},
        {CpuFeature::Sse42, bool(__builtin_cpu_supports("sse4.2"))},
        {CpuFeature::Avx, bool(__builtin_cpu_supports("avx"))},
        {CpuFeature::Avx2, bool(__builtin_cpu_supports("avx2"))},
    };
    for (const Case &c : cases) EXPECT_EQ((f & c.bit) != 0, c.present) << std::hex << c.bit;
    EXPECT_EQ(cpu_features_detected(), f);  // detected once, the same every time
}

// Forcing features on never reaches past the processor: a member it cannot
// run would stop the process.
TEST(CpuFeatures, UsableFeaturesNeverExceedTheProcessors) {
    const uint32_t detected = cpu_features_detected();
    const int32_t masks[] = {0, -1, static_cast<int32_t>(CpuFeature::All), static_cast<int32_t>(CpuFeature::Avx2)};
    for (int32_t mask : masks) {
        const uint32_t expected =
            cpu_features_apply_mask(cpu_features_apply_mask(detected, mask), cpu_features_environment_mask()) &
            detected;
        EXPECT_EQ(cpu_features_usable(mask), expected) << mask;
    }
    EXPECT_EQ(cpu_features_usable(CpuFeature::All), 0u);
}

// The session's mask reaches the kit: its x86 members follow the features
// it leaves, all off gives the plain kit, and the kit keeps its own word.
TEST(CpuFeatures, KitMembersFollowTheSessionMask) {
    const int32_t masks[] = {0, -1, static_cast<int32_t>(CpuFeature::All), static_cast<int32_t>(CpuFeature::Avx2),
                             static_cast<int32_t>(CpuFeature::Sse2 | CpuFeature::Avx2)};
    for (int32_t mask : masks) {
        SCOPED_TRACE(mask);
        DspKit kit{};
        CodecSession session{};
        session.cpu_feature_mask = mask;
        ASSERT_EQ(dsp_kit_init(&kit, &session), 0);
        const uint32_t f = cpu_features_usable(mask);
        EXPECT_EQ(kit.cpu_features, f);
        EXPECT_EQ(kit.add_byte_rows, cpu_variant_choose(dsp_add_byte_rows_variants, f));
        EXPECT_EQ(kit.pixel_sum_16x16, cpu_variant_choose(dsp_pixel_sum_16x16_variants, f));
        if (!(f & CpuFeature::Mmx)) {
            EXPECT_EQ(kit.add_byte_rows, dsp_add_byte_rows);
            EXPECT_EQ(kit.store_block_clamped, dsp_store_block_clamped);
        } else if (!(f & CpuFeature::Sse2)) {
            EXPECT_EQ(kit.add_byte_rows, dsp_add_byte_rows_mmx);
            EXPECT_EQ(kit.store_block_clamped, dsp_store_block_clamped_mmx);
        } else if (!(f & CpuFeature::Avx2)) {
            EXPECT_EQ(kit.add_byte_rows, dsp_add_byte_rows_sse2);
        } else {
            EXPECT_EQ(kit.add_byte_rows, dsp_add_byte_rows_avx2);
        }
    }
}

// The x87 tag word: 0xFFFF when no register is in use (no MMX state left).
uint16_t x87_tag_word() {
    unsigned char env[28];
    __asm__ volatile("fnstenv %0\n\tfldenv %0" : "+m"(env));
    return static_cast<uint16_t>(env[8] | env[9] << 8);
}

// A kit set up under a mask without MMX must not stop the clearing that a
// kit of another session, which did run MMX members, relies on.
TEST(CpuFeatures, MultimediaStateIsClearedWhateverTheLastKitsMask) {
    if (!(cpu_features_detected() & CpuFeature::Mmx)) GTEST_SKIP() << "no MMX";
    DspKit mmx_kit{}, plain_kit{};
    CodecSession mmx_session{}, plain_session{};
    plain_session.cpu_feature_mask = static_cast<int32_t>(CpuFeature::All);
    ASSERT_EQ(dsp_kit_init(&mmx_kit, &mmx_session), 0);
    ASSERT_EQ(dsp_kit_init(&plain_kit, &plain_session), 0);
    EXPECT_EQ(plain_kit.cpu_features, 0u);
    __asm__ volatile("pxor %%mm0, %%mm0" ::: "mm0");  // what an MMX member leaves
    ASSERT_NE(x87_tag_word(), 0xFFFF);
    cpu_clear_multimedia_state();
    EXPECT_EQ(x87_tag_word(), 0xFFFF);
    volatile double x = 1.5;
    EXPECT_EQ(x * 2.0, 3.0);
}

std::vector<std::pair<int, std::string>> g_lines;

void capture(const void *, int level, const char *format, va_list args) {
    char text[256];
    vsnprintf(text, sizeof text, format, args);
    g_lines.emplace_back(level, text);
}

// Setting up a kit is routine: what it chose is told at debug level, and
// nothing reaches the error level.
TEST(CpuFeatures, KitSetUpIsLoggedAtDebugLevelOnly) {
    g_lines.clear();
    const int threshold = log_get_level();
    log_set_level(LogLevel::Debug);
    log_set_callback(capture);
    DspKit kit{};
    CodecSession session{};
    session.cpu_feature_mask = -1;
    const int result = dsp_kit_init(&kit, &session);
    log_set_callback(nullptr);
    log_set_level(threshold);
    ASSERT_EQ(result, 0);
    int debug_lines = 0;
    for (const auto &[level, text] : g_lines) {
        EXPECT_NE(level, LogLevel::Error) << text;
        if (level == LogLevel::Debug && text.find("kit features") != std::string::npos) debug_lines++;
    }
    EXPECT_EQ(debug_lines, 1);
}

// A negative mask forces on only what the processor has, in the kit too.
TEST(CpuFeatures, ForcingMaskNeverGivesTheKitAnAbsentFeature) {
    for (int32_t mask : {-1, static_cast<int32_t>(0x80000000u | CpuFeature::ThreeDNow)}) {
        DspKit kit{};
        CodecSession session{};
        session.cpu_feature_mask = mask;
        ASSERT_EQ(dsp_kit_init(&kit, &session), 0);
        EXPECT_EQ(kit.cpu_features & ~cpu_features_detected(), 0u) << mask;
    }
}
#endif

}  // namespace
