// The scaler's handle, options, refusals, copies, window writing and slices.
#include "scaler/image_scaler.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <random>
#include <string>

#include "codec/option.h"
#include "scaler_test_helpers.h"
#include "util/common.h"
#include "util/log.h"

namespace {

using scaler_test::TestPicture;

// Shared by the tests that look at log output. LogCapture empties it on entry but leaves it filled
// on exit, so a test can search the text after the capture has ended.
std::string g_log;
// Formats into a fixed buffer and appends, so one message contributes at most 511 characters and
// the rest is cut. The object and level arguments are ignored.
void capture_log(const void *, int, const char *format, va_list args) {
    char line[512];
    vsnprintf(line, sizeof line, format, args);
    g_log += line;
}

// Scope guard around calls that may log. On exit it installs a null callback instead of putting
// back the earlier one, so captures must not be nested: the inner one would clear the outer one's
// text and end its capture.
struct LogCapture {
    LogCapture() {
        g_log.clear();
        log_set_callback(capture_log);
    }
    ~LogCapture() { log_set_callback(nullptr); }
};

// Layouts 18 and 19 are refused by image_scaler_create on either side, so loops over the layouts
// skip them. Palette8 passes here, and tests that write to it by conversion must exclude it
// themselves.
bool has_memory_layout(int32_t layout) { return layout != 18 && layout != 19; }

// The seed is fixed, but the generator lives across calls: each fill continues the sequence, so
// the bytes a test sees depend on which tests ran before it in the process. The arguments exist
// only to fit TestPicture::fill.
uint8_t random_byte(int, int, int) {
    static std::mt19937 rng(7);
    return static_cast<uint8_t>(rng());
}

// Each row spoils a valid request in one way: a zero or negative size, a picture of 100000x100000
// (10^10 pixels, beyond a 32-bit count), a layout id outside the table, a layout without memory
// form, or a Palette8 destination that would need conversion or scaling.
TEST(ImageScalerCreate, RefusesWhatItCannotConvert) {
    LogCapture quiet;
    struct Case {
        int sw, sh;
        int32_t sl;
        int dw, dh;
        int32_t dl;
    } cases[] = {
        {0, 16, 0, 16, 16, 0},
        {16, 0, 0, 16, 16, 0},
        {16, 16, 0, 0, 16, 0},
        {16, 16, 0, 16, -4, 0},
        {-16, 16, 0, 16, 16, 0},
        {100000, 100000, 0, 16, 16, 0},
        {16, 16, -1, 16, 16, 0},
        {16, 16, 37, 16, 16, 0},
        {16, 16, 0, 16, 16, 37},
        {16, 16, 18, 16, 16, 0},
        {16, 16, 0, 16, 16, 19},
        {16, 16, 2, 16, 16, PixelLayout::Palette8},
        {16, 16, 0, 8, 8, PixelLayout::Palette8},
    };
    for (const Case &c : cases)
        EXPECT_EQ(
            image_scaler_create(c.sw, c.sh, c.sl, c.dw, c.dh, c.dl, ScalerFlag::Bicubic, nullptr, nullptr, nullptr),
            nullptr)
            << c.sw << "x" << c.sh << " " << c.sl << " -> " << c.dw << "x" << c.dh << " " << c.dl;
    // No filter of the source or destination is supported.
    const ImageScalerFilter *filter = reinterpret_cast<const ImageScalerFilter *>(&cases[0]);
    // The pointer really aims at a Case, so these two calls rely on creation refusing a non-null
    // filter without reading through it.
    EXPECT_EQ(image_scaler_create(16, 16, 0, 8, 8, 0, 0, filter, nullptr, nullptr), nullptr);
    EXPECT_EQ(image_scaler_create(16, 16, 0, 8, 8, 0, 0, nullptr, filter, nullptr), nullptr);
}

// The size changes from 21x13 to 10x7, so no pair is a plain copy. That is why Palette8 to
// Palette8 is expected to fail here, while SameLayoutAndSizeCopiesExactly expects it to work.
TEST(ImageScalerCreate, EveryLayoutPairWithMemoryIsAccepted) {
    LogCapture quiet;
    for (int32_t s = 0; s < PixelLayout::Count; s++) {
        for (int32_t d = 0; d < PixelLayout::Count; d++) {
            ImageScaler *scaler = image_scaler_create(21, 13, s, 10, 7, d, 0, nullptr, nullptr, nullptr);
            const bool expected = has_memory_layout(s) && has_memory_layout(d) && d != PixelLayout::Palette8;
            EXPECT_EQ(scaler != nullptr, expected) << s << " -> " << d;
            // Refused pairs reach this with a null pointer, so freeing null has to be harmless.
            image_scaler_free(scaler);
        }
    }
    image_scaler_free(nullptr);
}

TEST(ImageScalerOptions, FlagsOptionTakesNamedMethods) {
    ImageScaler *s = image_scaler_create(16, 16, 0, 16, 16, 0, 0, nullptr, nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    // The handle must begin with a pointer to its ObjectClass; the cast reads that first field
    // directly, so moving it inside the scaler breaks this check.
    EXPECT_EQ(*reinterpret_cast<const ObjectClass *const *>(s), &image_scaler_class);
    // No method named: bicubic.
    EXPECT_EQ(option_get_int64(s, "sws_flags", nullptr), int64_t(ScalerFlag::Bicubic));
    // Both names and plain numbers are accepted as text. The numeric case comes last on purpose of
    // the check further down, which expects 2 to be still in place.
    struct Case {
        const char *text;
        int64_t value;
    } cases[] = {
        {"fast_bilinear", ScalerFlag::FastBilinear},
        {"bilinear", ScalerFlag::Bilinear},
        {"bicubic", ScalerFlag::Bicubic},
        {"neighbor", ScalerFlag::Point},
        {"area", ScalerFlag::Area},
        {"bicublin", ScalerFlag::Bicublin},
        {"lanczos", ScalerFlag::Lanczos},
        {"2", 2},
    };
    for (const Case &c : cases) {
        EXPECT_NE(option_set_from_text(s, "sws_flags", c.text), nullptr) << c.text;
        EXPECT_EQ(option_get_int64(s, "sws_flags", nullptr), c.value) << c.text;
    }
    {
        LogCapture quiet;
        EXPECT_EQ(option_set_from_text(s, "sws_flags", "no_such_method"), nullptr);
        EXPECT_EQ(option_set_from_text(s, "no_such_option", "1"), nullptr);
    }
    // A failed set must leave the old value alone: this is the 2 stored by the last table entry,
    // before the two refused calls.
    EXPECT_EQ(option_get_int64(s, "sws_flags", nullptr), 2);
    image_scaler_free(s);

    // Flags passed at creation must be readable through the option as well, not just those set by
    // text.
    s = image_scaler_create(16, 16, 0, 8, 8, 0, ScalerFlag::Lanczos, nullptr, nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(option_get_int64(s, "sws_flags", nullptr), int64_t(ScalerFlag::Lanczos));
    image_scaler_free(s);
}

TEST(ImageScalerOptions, HelpListsTheFlagsAndTheirNames) {
    ImageScaler *s = image_scaler_create(16, 16, 0, 16, 16, 0, ScalerFlag::Bicubic, nullptr, nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    {
        // The help text arrives through the log callback, so the capture has to surround the call;
        // the search below works on what stays in g_log.
        LogCapture capture;
        EXPECT_EQ(option_print_all(s, nullptr), 0);
    }
    for (const char *name : {"sws_flags", "fast_bilinear", "bilinear", "bicubic", "neighbor", "area", "lanczos"})
        EXPECT_NE(g_log.find(name), std::string::npos) << name;
    image_scaler_free(s);
}

// Same size and layout: the picture is copied byte for byte, for every layout.
TEST(ImageScalerScale, SameLayoutAndSizeCopiesExactly) {
    for (int32_t l = 0; l < PixelLayout::Count; l++) {
        // Palette8 is not skipped: a copy of equal size and layout is the one case where it is a
        // valid destination.
        if (!has_memory_layout(l)) continue;
        TestPicture src(l, 19, 11), dst(l, 19, 11);
        src.fill(random_byte);
        ImageScaler *s = image_scaler_create(19, 11, l, 19, 11, l, 0, nullptr, nullptr, nullptr);
        ASSERT_NE(s, nullptr) << l;
        EXPECT_EQ(scaler_test::scale_picture(s, src, dst), 11) << l;
        EXPECT_TRUE(dst.same_pixels(src)) << l;
        EXPECT_TRUE(dst.guards_intact()) << l;
        image_scaler_free(s);
    }
}

// Whatever the layouts and sizes, odd or not, nothing is written outside the
// destination picture's rows, and every destination row is written.
TEST(ImageScalerScale, WritesOnlyInsideTheDestination) {
    // Odd sizes make subsampled chroma round up. The four cases shrink, enlarge, start from a
    // single pixel and end in a single pixel; with 1x1 sources the Lanczos filter reaches far
    // beyond the picture and must be clamped to it.
    struct Size {
        int sw, sh, dw, dh;
    } sizes[] = {{33, 17, 17, 9}, {15, 9, 31, 19}, {1, 1, 3, 5}, {7, 5, 1, 1}};
    for (const Size &z : sizes) {
        for (int32_t sl = 0; sl < PixelLayout::Count; sl++) {
            for (int32_t dl = 0; dl < PixelLayout::Count; dl++) {
                if (!has_memory_layout(sl) || !has_memory_layout(dl) || dl == PixelLayout::Palette8) continue;
                TestPicture src(sl, z.sw, z.sh), dst(dl, z.dw, z.dh);
                src.fill(random_byte);
                ImageScaler *s =
                    image_scaler_create(z.sw, z.sh, sl, z.dw, z.dh, dl, ScalerFlag::Lanczos, nullptr, nullptr, nullptr);
                ASSERT_NE(s, nullptr);
                ASSERT_EQ(scaler_test::scale_picture(s, src, dst), z.dh) << sl << " -> " << dl;
                ASSERT_TRUE(dst.guards_intact()) << sl << " -> " << dl << " " << z.sw << "x" << z.sh;
                image_scaler_free(s);
            }
        }
    }
}

// Planes exactly as long as their rows: under the address sanitizer any
// read or write past a plane, source or destination, fails the run.
TEST(ImageScalerScale, TightPlanesAreEnough) {
    // The cases shrink in width while growing in height, keep the size so that only the layout
    // changes, and go from a single row to a single column.
    struct Size {
        int sw, sh, dw, dh;
    } sizes[] = {{13, 7, 5, 11}, {6, 5, 6, 5}, {3, 1, 1, 2}};
    for (const Size &z : sizes) {
        for (int32_t sl = 0; sl < PixelLayout::Count; sl++) {
            for (int32_t dl = 0; dl < PixelLayout::Count; dl++) {
                if (!has_memory_layout(sl) || !has_memory_layout(dl) || dl == PixelLayout::Palette8) continue;
                TestPicture src(sl, z.sw, z.sh, true), dst(dl, z.dw, z.dh, true);
                src.fill(random_byte);
                ASSERT_TRUE(scaler_test::convert(src, dst, ScalerFlag::Bicubic)) << sl << " -> " << dl;
            }
        }
    }
}

TEST(ImageScalerScale, EveryDestinationByteIsWritten) {
    // Two runs over destinations pre-filled differently give the same bytes.
    for (int32_t dl = 0; dl < PixelLayout::Count; dl++) {
        if (!has_memory_layout(dl) || dl == PixelLayout::Palette8) continue;
        for (int32_t sl : {0, 2, 11, 1}) {
            TestPicture src(sl, 23, 15), a(dl, 13, 9), b(dl, 13, 9);
            src.fill(random_byte);
            // A byte the scaler skipped would keep 0x3C in b and its initial value in a, so the
            // comparison exposes it as long as new pictures do not start out filled with 0x3C.
            b.fill([](int, int, int) -> uint8_t { return 0x3C; });
            ASSERT_TRUE(scaler_test::convert(src, a, ScalerFlag::Bicubic)) << sl << " -> " << dl;
            ASSERT_TRUE(scaler_test::convert(src, b, ScalerFlag::Bicubic)) << sl << " -> " << dl;
            EXPECT_TRUE(a.same_pixels(b)) << sl << " -> " << dl;
        }
    }
}

// Converts the picture once in a single call and once in slices, then demands identical bytes, so
// filters must carry source rows over from one slice to the next.
TEST(ImageScalerScale, SlicesGiveTheWholePicture) {
    struct Case {
        int32_t sl, dl;
        int sw, sh, dw, dh;
        // Source rows per call. For vertically subsampled layouts it must be a multiple of the
        // chroma row height, 2 for Planar420 and 4 for Planar410; only the last slice may be
        // shorter.
        int slice;
    } cases[] = {
        {PixelLayout::Planar420, PixelLayout::Planar420, 64, 48, 40, 26, 8},
        {PixelLayout::Planar420, PixelLayout::Rgb24, 33, 31, 47, 61, 2},
        {PixelLayout::Rgb24, PixelLayout::Planar420, 50, 37, 21, 14, 5},
        {PixelLayout::Planar410, PixelLayout::SemiPlanarNv12, 36, 35, 70, 20, 4},
        {PixelLayout::PackedYuyv422, PixelLayout::Argb32, 30, 29, 30, 58, 3},
    };
    for (const Case &c : cases) {
        TestPicture src(c.sl, c.sw, c.sh), whole(c.dl, c.dw, c.dh), sliced(c.dl, c.dw, c.dh);
        src.fill(random_byte);
        ASSERT_TRUE(scaler_test::convert(src, whole, ScalerFlag::Bicubic));
        ImageScaler *s =
            image_scaler_create(c.sw, c.sh, c.sl, c.dw, c.dh, c.dl, ScalerFlag::Bicubic, nullptr, nullptr, nullptr);
        ASSERT_NE(s, nullptr);
        int sy = 0, sx = 0;
        pixel_layout_chroma_shift(c.sl, &sx, &sy);
        const PixelLayoutInfo *info = pixel_layout_info(c.sl);
        if (info->pixel_type != PixelType::Planar) sy = 0;
        int written = 0;
        for (int pass = 0; pass < 2; pass++) {  // a second picture starts again at row 0
            // Reset for each pass, so the row total and the pixel comparison after the loops both
            // describe the second picture, drawn over the first.
            written = 0;
            for (int first = 0; first < c.sh; first += c.slice) {
                // Trims the last slice: with 37 rows in slices of 5, the one starting at 35 gets 2
                // rows.
                const int count = first + c.slice < c.sh ? c.slice : c.sh - first;
                const uint8_t *sp[4];
                for (int p = 0; p < 4; p++) {
                    // Source pointers address the slice's first row, not the picture's. In
                    // Planar420 a slice starting at luma row 8 starts at chroma row 4.
                    const int shift = (p == 1 || p == 2) ? sy : 0;
                    sp[p] = src.planes[p] ? src.row(p, first >> shift) : nullptr;
                }
                if (c.sl == PixelLayout::Palette8) sp[1] = src.planes[1];
                // The destination pointers stay at the top of the picture for every slice; the
                // scaler itself remembers which row comes next. The result counts the rows
                // finished by this call, and 0 is valid when more source rows are needed first.
                const int rows = image_scaler_scale(s, sp, src.lines, first, count, sliced.planes, sliced.lines);
                ASSERT_GE(rows, 0);
                written += rows;
            }
        }
        EXPECT_EQ(written, c.dh);
        EXPECT_TRUE(sliced.same_pixels(whole)) << c.sl << " -> " << c.dl;
        EXPECT_TRUE(sliced.guards_intact());
        image_scaler_free(s);
    }
}

TEST(ImageScalerScale, RefusesBadCalls) {
    LogCapture quiet;
    ImageScaler *s =
        image_scaler_create(32, 32, PixelLayout::Planar420, 16, 16, PixelLayout::Rgb24, 0, nullptr, nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    TestPicture src(PixelLayout::Planar420, 32, 32), dst(PixelLayout::Rgb24, 16, 16);
    src.fill(random_byte);
    const uint8_t *sp[4] = {src.planes[0], src.planes[1], src.planes[2], nullptr};
    const uint8_t *missing[4] = {src.planes[0], nullptr, src.planes[2], nullptr};
    // One byte short of the 32 luma bytes in a row.
    int32_t short_lines[4] = {31, 16, 16, 0};
    // One byte short of 16 RGB pixels, which take 48.
    int32_t short_dst[4] = {47, 0, 0, 0};
    uint8_t *no_dst[4] = {nullptr, nullptr, nullptr, nullptr};

    // Every call but the final one must fail without advancing the scaler, since they share one
    // handle and the final conversion has to start at row 0.
    EXPECT_LT(image_scaler_scale(nullptr, sp, src.lines, 0, 32, dst.planes, dst.lines), 0);
    EXPECT_LT(image_scaler_scale(s, sp, src.lines, 0, 0, dst.planes, dst.lines), 0);
    EXPECT_LT(image_scaler_scale(s, sp, src.lines, 0, 33, dst.planes, dst.lines), 0);
    EXPECT_LT(image_scaler_scale(s, sp, src.lines, -2, 4, dst.planes, dst.lines), 0);
    EXPECT_LT(image_scaler_scale(s, sp, src.lines, 8, 8, dst.planes, dst.lines), 0);  // not where the last ended
    EXPECT_LT(image_scaler_scale(s, sp, src.lines, 0, 3, dst.planes, dst.lines), 0);  // ends inside a chroma row
    EXPECT_LT(image_scaler_scale(s, missing, src.lines, 0, 32, dst.planes, dst.lines), 0);
    EXPECT_LT(image_scaler_scale(s, sp, short_lines, 0, 32, dst.planes, dst.lines), 0);
    EXPECT_LT(image_scaler_scale(s, sp, src.lines, 0, 32, no_dst, dst.lines), 0);
    EXPECT_LT(image_scaler_scale(s, sp, src.lines, 0, 32, dst.planes, short_dst), 0);
    EXPECT_TRUE(dst.guards_intact());
    // Refusals leave nothing half done: a whole picture still converts.
    EXPECT_EQ(image_scaler_scale(s, sp, src.lines, 0, 32, dst.planes, dst.lines), 16);
    image_scaler_free(s);
}

TEST(ImageScalerScale, BottomUpLineSizes) {
    TestPicture src(PixelLayout::Rgb24, 20, 10), dst(PixelLayout::Planar420, 10, 6),
        flipped(PixelLayout::Planar420, 10, 6);
    src.fill(random_byte);
    ASSERT_TRUE(scaler_test::convert(src, dst, ScalerFlag::Bilinear));
    // The same source seen from its last row up, into a destination seen from its last row up.
    ImageScaler *s = image_scaler_create(20, 10, PixelLayout::Rgb24, 10, 6, PixelLayout::Planar420,
                                         ScalerFlag::Bilinear, nullptr, nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    TestPicture reversed(PixelLayout::Rgb24, 20, 10);
    // 60 is one row of 20 RGB pixels at 3 bytes each. Row 0 lands in row 9, so reading the copy
    // upwards yields the original picture.
    for (int y = 0; y < 10; y++) std::memcpy(reversed.row(0, 9 - y), src.row(0, y), 60);
    // With a negative line size the pointer names the first row to process, which is the last one
    // in memory; each step then moves to a lower address.
    const uint8_t *sp[4] = {reversed.row(0, 9), nullptr, nullptr, nullptr};
    const int32_t sl[4] = {-reversed.lines[0], 0, 0, 0};
    // Six luma rows end at row 5, but the subsampled chroma planes have three rows and end at row
    // 2.
    uint8_t *dp[4] = {flipped.row(0, 5), flipped.row(1, 2), flipped.row(2, 2), nullptr};
    const int32_t dl[4] = {-flipped.lines[0], -flipped.lines[1], -flipped.lines[2], 0};
    EXPECT_EQ(image_scaler_scale(s, sp, sl, 0, 10, dp, dl), 6);
    // Output written upwards is the mirror image in memory: row y of the normal result must equal
    // row rows - 1 - y, so chroma row 0 is compared with row 2.
    for (int p = 0; p < 3; p++)
        for (int y = 0; y < dst.rows[p]; y++)
            EXPECT_EQ(std::memcmp(dst.row(p, y), flipped.row(p, int(dst.rows[p]) - 1 - y), size_t(dst.row_bytes[p])),
                      0);
    EXPECT_TRUE(flipped.guards_intact());
    image_scaler_free(s);
}

}  // namespace
