/*
 * Checks the plane arithmetic of the image helpers (sizing, allocating, copying, cropping,
 * padding, alpha scanning and shrinking) against numbers worked out by hand or by a plain
 * per-sample loop. The copy tests walk the GEOMETRIES table and build TestPicture buffers from its
 * row bytes and row counts. Those buffers carry guard bytes after the rows and a spare row at the
 * end, so a stray write shows as a changed byte. Bottom-up pictures come from a copied ImagePlanes
 * that points at the last row and has negated line sizes. Refused calls are also checked for what
 * they leave behind.
 */
#include "codec/image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "codec/pixel_layout.h"

namespace {

// The size is the byte count of the planes stored without gaps, or -1 on refusal. Partial units
// round up: layout 7 at 9x9 has 3x3 chroma planes because 9 / 4 rounds up, giving 81 + 2 * 9 = 99,
// and layout 12 at width 9 packs 9 bits into 2 bytes per row. Layout 14 rounds its 30 pixel bytes
// up to 32 before adding 256 palette entries of 4 bytes.
TEST(ImageSize, Table) {
    struct Case {
        // A plain number, so that the table can also hold refused values such as 37 and -1.
        int32_t layout;
        int w, h, size;
    } cases[] = {
        {0, 352, 288, 152064},
        {0, 351, 287, 100737 + 2 * (176 * 144)},
        {14, 10, 3, 32 + 1024},
        {12, 9, 2, 4},
        {13, 16, 1, 2},
        {2, 3, 2, 18},
        {6, 3, 2, 24},
        {1, 5, 2, 20},
        {7, 9, 9, 81 + 2 * 9},
        {8, 9, 2, 18 + 2 * 3 * 2},
        {11, 7, 3, 21},
        {35, 7, 3, 42},
        {31, 5, 3, 15 + 2 * 3 * 2},  // nv12: 3 x 2 chroma pairs
        {26, 7, 5, 4 * 5},           // bgr4: 4 bytes hold 7 pixels
        {21, 6, 2, 9 * 2},
        {21, 5, 2, 8 * 2},  // 5 pixels of 12 bits need 8 bytes
        {0, 0, 5, -1},
        {0, 5, 0, -1},
        {0, -3, 5, -1},
        {37, 16, 16, -1},
        {-1, 16, 16, -1},
        {18, 16, 16, -1},  // hardware surfaces have no memory layout
    };
    for (const Case &c : cases)
        EXPECT_EQ(image_get_size(c.layout, c.w, c.h), c.size) << c.layout << " " << c.w << "x" << c.h;
}

TEST(ImageFillPlanes, OffsetsAndLineSizes) {
    // With no buffer the plane pointers carry offsets.
    ImagePlanes p;
    uint8_t *b = nullptr;
    auto off = [](const uint8_t *plane) { return reinterpret_cast<uintptr_t>(plane); };
    // The luma plane takes 351 * 287 = 100737 bytes and the two chroma planes 176 * 144 = 25344
    // each, 151425 together. The assertion is fatal because the offsets below mean nothing after a
    // refusal.
    ASSERT_EQ(image_fill_planes(&p, b, 0, 351, 287), 151425);
    EXPECT_EQ(p.planes[0], nullptr);
    EXPECT_EQ(off(p.planes[1]), uintptr_t(100737));
    EXPECT_EQ(off(p.planes[2]), uintptr_t(100737 + 176 * 144));
    EXPECT_EQ(p.planes[3], nullptr);
    EXPECT_EQ(p.line_sizes[0], 351);
    EXPECT_EQ(p.line_sizes[1], 176);
    EXPECT_EQ(p.line_sizes[2], 176);

    // The 10 * 3 = 30 index bytes are rounded up to 32, which keeps the 4-byte palette entries
    // aligned. The line size of the palette plane is the 4 bytes of one entry, not the length of a
    // pixel row.
    ASSERT_EQ(image_fill_planes(&p, b, 14, 10, 3), 1056);
    EXPECT_EQ(off(p.planes[1]), uintptr_t(32));
    EXPECT_EQ(p.line_sizes[0], 10);
    EXPECT_EQ(p.line_sizes[1], 4);
    EXPECT_EQ(p.planes[2], nullptr);

    // Interleaved chroma counts two bytes per pair: 5 pixels need 3 pairs, so the line size is 6,
    // and 15 + 2 * 6 = 27 bytes in total.
    ASSERT_EQ(image_fill_planes(&p, b, 31, 5, 3), 27);
    EXPECT_EQ(off(p.planes[1]), uintptr_t(15));
    EXPECT_EQ(p.line_sizes[1], 6);
    EXPECT_EQ(p.planes[2], nullptr);

    ASSERT_EQ(image_fill_planes(&p, b, 2, 5, 3), 45);
    EXPECT_EQ(p.line_sizes[0], 15);
    EXPECT_EQ(p.planes[1], nullptr);

    uint8_t buffer[4];
    // One pair joins a known layout with zero width, the other a usable width with an unknown
    // layout, so either fault alone has to cause the refusal.
    for (auto [layout, w] : {std::pair{0, 0}, std::pair{37, 16}}) {
        // The pointers start out non-null, so finding them null afterwards proves that the refused
        // call cleared them.
        for (auto &plane : p.planes) plane = buffer;
        EXPECT_EQ(image_fill_planes(&p, buffer, layout, w, 16), -1);
        for (auto *plane : p.planes) EXPECT_EQ(plane, nullptr);
    }
}

// The second and third planes must start exactly where the one before ends, 352 * 288 and then 176
// * 144 bytes further on. Writing all 152064 bytes lets a memory checker catch a block that is too
// short.
TEST(ImageAlloc, LaysOutOneBlockAndClearsOnFailure) {
    ImagePlanes p;
    ASSERT_EQ(image_alloc(&p, 0, 352, 288), 0);
    EXPECT_EQ(p.planes[1], p.planes[0] + 352 * 288);
    EXPECT_EQ(p.planes[2], p.planes[1] + 176 * 144);
    std::memset(p.planes[0], 1, 152064);  // the whole block is ours
    image_free(&p);
    EXPECT_EQ(p.planes[0], nullptr);

    // The struct is filled with a non-zero pattern first, so the zeros expected below can come
    // only from the failing image_alloc.
    std::memset(&p, 0x5A, sizeof p);
    EXPECT_EQ(image_alloc(&p, 37, 16, 16), -1);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(p.planes[i], nullptr);
        EXPECT_EQ(p.line_sizes[i], 0);
    }
}

// A picture in separately owned planes with a gap after every row, so that
// writes past a row's width show.
struct TestPicture {
    static constexpr int GAP = 5;
    std::vector<uint8_t> storage[4];
    ImagePlanes planes{};

    // Planes from planes_used onwards keep the null pointer and zero line size set by the
    // initialiser of the member. Row sizes are in bytes, not pixels.
    TestPicture(int planes_used, const int (&row_bytes)[3], const int (&rows)[3], uint8_t fill) {
        for (int i = 0; i < planes_used; i++) {
            planes.line_sizes[i] = row_bytes[i] + GAP;
            // One row more than the picture needs is allocated, so that a copy running one row too
            // far lands in owned memory and is seen there. With 7 bytes in 5 rows the line size is
            // 12 and the storage 12 * 6 = 72 bytes.
            storage[i].assign(size_t(planes.line_sizes[i]) * (rows[i] + 1), fill);
            // The raw pointer refers to the vector's own memory: resizing the storage later would
            // leave it dangling, and a copied TestPicture would still point into the original.
            planes.planes[i] = storage[i].data();
        }
    }
    // Does no range check, because the tests read the gap (x from the row width up to the line
    // size) and the spare row (y equal to the row count) on purpose.
    uint8_t at(int plane, int x, int y) const {
        return planes.planes[plane][ptrdiff_t(y) * planes.line_sizes[plane] + x];
    }
};

struct Geometry {
    int32_t layout;
    int w, h;
    int planes;
    // Bytes of picture data per row, without a gap. Layout 31 at width 7 has 4 chroma pairs and so
    // 8 bytes; layout 21 at width 5 has 60 bits and so 8 bytes. Entries past the plane count are
    // zero.
    int row_bytes[3];
    int rows[3];
};

// Worked out by hand from the layout definitions; chroma sizes round up.
const Geometry GEOMETRIES[] = {
    {0, 7, 5, 3, {7, 4, 4}, {5, 3, 3}},  {15, 7, 5, 3, {7, 4, 4}, {5, 3, 3}},  {4, 7, 5, 3, {7, 4, 4}, {5, 5, 5}},
    {5, 7, 5, 3, {7, 7, 7}, {5, 5, 5}},  {7, 7, 5, 3, {7, 2, 2}, {5, 2, 2}},   {8, 7, 5, 3, {7, 2, 2}, {5, 5, 5}},
    {31, 7, 5, 2, {7, 8, 0}, {5, 3, 0}}, {2, 7, 5, 1, {21, 0, 0}, {5, 0, 0}},  {6, 3, 2, 1, {12, 0, 0}, {2, 0, 0}},
    {1, 7, 5, 1, {14, 0, 0}, {5, 0, 0}}, {9, 7, 5, 1, {14, 0, 0}, {5, 0, 0}},  {21, 5, 2, 1, {8, 0, 0}, {2, 0, 0}},
    {26, 7, 5, 1, {4, 0, 0}, {5, 0, 0}}, {25, 7, 5, 1, {7, 0, 0}, {5, 0, 0}},  {11, 7, 5, 1, {7, 0, 0}, {5, 0, 0}},
    {12, 9, 2, 1, {2, 0, 0}, {2, 0, 0}}, {35, 7, 5, 1, {14, 0, 0}, {5, 0, 0}},
};

// Fills the gaps and the spare row as well as the picture, so gap bytes copied by mistake differ
// from the guard value in the destination. The fixed seed makes a failure repeatable, and the
// vectors keep their size, so the plane pointers stay valid.
void fill_random(TestPicture &p, unsigned seed) {
    std::mt19937 rng(seed);
    for (auto &s : p.storage)
        for (auto &b : s) b = static_cast<uint8_t>(rng());
}

TEST(ImageCopy, CopiesEveryRowAndColumnAndNothingMore) {
    for (const Geometry &g : GEOMETRIES) {
        SCOPED_TRACE(pixel_layout_get_name(g.layout));
        TestPicture src(g.planes, g.row_bytes, g.rows, 0);
        fill_random(src, 7);
        TestPicture dst(g.planes, g.row_bytes, g.rows, 0xEE);
        image_copy(&dst.planes, &src.planes, g.layout, g.w, g.h);
        // The loops run one row past the picture and across the full line size, so the guard bytes
        // are compared along with the pixels.
        for (int i = 0; i < g.planes; i++)
            for (int y = 0; y <= g.rows[i]; y++)
                for (int x = 0; x < dst.planes.line_sizes[i]; x++) {
                    bool inside = y < g.rows[i] && x < g.row_bytes[i];
                    ASSERT_EQ(dst.at(i, x, y), inside ? src.at(i, x, y) : 0xEE)
                        << "plane " << i << " " << x << "," << y;
                }
    }
}

TEST(ImageCopy, PaletteFollowsThePixels) {
    // The picture itself has one plane. The palette is attached by hand as plane 1 below, since
    // TestPicture would give it gaps and a spare row.
    TestPicture src(1, {7, 0, 0}, {5, 0, 0}, 0);
    fill_random(src, 3);
    std::vector<uint32_t> src_palette(256), dst_palette(256, 0);
    // The factor gives 256 different entries with differing bytes, so a shifted or byte-swapped
    // palette cannot match. The multiplication is unsigned, so the wrap at i = 255 is well
    // defined.
    for (int i = 0; i < 256; i++) src_palette[i] = 0x01020304u * i;
    src.planes.planes[1] = reinterpret_cast<uint8_t *>(src_palette.data());
    src.planes.line_sizes[1] = 4;
    TestPicture dst(1, {7, 0, 0}, {5, 0, 0}, 0);
    dst.planes.planes[1] = reinterpret_cast<uint8_t *>(dst_palette.data());
    dst.planes.line_sizes[1] = 4;
    image_copy(&dst.planes, &src.planes, PixelLayout::Palette8, 7, 5);
    EXPECT_EQ(dst_palette, src_palette);
    for (int y = 0; y < 5; y++)
        for (int x = 0; x < 7; x++) EXPECT_EQ(dst.at(0, x, y), src.at(0, x, y));
}

// A negative line size steps upwards through memory, so output row y has to equal stored row rows
// - 1 - y. Both the plane copy and the packed copy are checked with the same flipped source.
TEST(ImageCopy, BottomUpSourceIsReadFromItsLastRow) {
    const Geometry &g = GEOMETRIES[0];
    TestPicture src(g.planes, g.row_bytes, g.rows, 0);
    fill_random(src, 11);
    ImagePlanes flipped = src.planes;
    for (int i = 0; i < 3; i++) {
        // With 5 rows and a line size of 12 the luma pointer moves 4 * 12 = 48 bytes, to the start
        // of the last picture row and not of the spare row behind it.
        flipped.planes[i] += ptrdiff_t(g.rows[i] - 1) * src.planes.line_sizes[i];
        flipped.line_sizes[i] = -src.planes.line_sizes[i];
    }
    TestPicture dst(g.planes, g.row_bytes, g.rows, 0xEE);
    image_copy(&dst.planes, &flipped, g.layout, g.w, g.h);
    std::vector<uint8_t> packed(size_t(image_get_size(g.layout, g.w, g.h)));
    // 7 * 5 luma bytes and two chroma planes of 4 * 3 make 59.
    ASSERT_EQ(image_copy_to_buffer(&flipped, g.layout, g.w, g.h, packed.data(), int(packed.size())), 59);
    // Runs on across the planes without a reset, because the packed form has no gaps between rows
    // or planes.
    size_t offset = 0;
    for (int i = 0; i < 3; i++)
        for (int y = 0; y < g.rows[i]; y++)
            for (int x = 0; x < g.row_bytes[i]; x++) {
                uint8_t expected = src.at(i, x, g.rows[i] - 1 - y);
                ASSERT_EQ(dst.at(i, x, y), expected);
                ASSERT_EQ(packed[offset++], expected);
            }
}

TEST(ImageCopyToBuffer, WritesRowsBackToBackAndReturnsTheSize) {
    for (const Geometry &g : GEOMETRIES) {
        SCOPED_TRACE(pixel_layout_get_name(g.layout));
        TestPicture src(g.planes, g.row_bytes, g.rows, 0);
        fill_random(src, 5);
        // The reference is gathered one byte at a time in plane, row and column order, which is
        // the order the packed output must have.
        std::vector<uint8_t> expected;
        for (int i = 0; i < g.planes; i++)
            for (int y = 0; y < g.rows[i]; y++)
                for (int x = 0; x < g.row_bytes[i]; x++) expected.push_back(src.at(i, x, y));
        const int size = image_get_size(g.layout, g.w, g.h);
        // What is written is what the size says, so packed pictures of odd
        // sizes can be laid out again with image_fill_planes.
        ASSERT_EQ(size, int(expected.size()));
        // Eight guard bytes follow the exact size, so a write past the end stays within the vector
        // and can be detected.
        std::vector<uint8_t> out(size + 8, 0xEE);
        // A buffer one byte too small is refused before anything is written, which the unchanged
        // first byte confirms.
        EXPECT_EQ(image_copy_to_buffer(&src.planes, g.layout, g.w, g.h, out.data(), size - 1), -1);
        EXPECT_EQ(out[0], 0xEE);
        ASSERT_EQ(image_copy_to_buffer(&src.planes, g.layout, g.w, g.h, out.data(), size), size);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));
        EXPECT_EQ(out[size], 0xEE);
    }
}

// The 10 * 3 pixels end at byte 30, so bytes 30 and 31 are padding and the 1024 palette bytes
// start at 32, 1056 in total. The buffer starts as 0xEE, so the padding has to be written as zero,
// not skipped.
TEST(ImageCopyToBuffer, PaletteAtTheNextMultipleOfFour) {
    TestPicture src(1, {10, 0, 0}, {3, 0, 0}, 0);
    fill_random(src, 9);
    std::vector<uint32_t> palette(256);
    for (int i = 0; i < 256; i++) palette[i] = 0xFF000000u | (i * 0x010101u);
    src.planes.planes[1] = reinterpret_cast<uint8_t *>(palette.data());
    src.planes.line_sizes[1] = 4;
    std::vector<uint8_t> out(1056, 0xEE);
    ASSERT_EQ(image_copy_to_buffer(&src.planes, PixelLayout::Palette8, 10, 3, out.data(), 1056), 1056);
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 10; x++) EXPECT_EQ(out[y * 10 + x], src.at(0, x, y));
    EXPECT_EQ(out[30], 0);
    EXPECT_EQ(out[31], 0);
    EXPECT_EQ(std::memcmp(out.data() + 32, palette.data(), 1024), 0);
    // The buffer is large enough here, so the unknown layout alone causes the refusal.
    EXPECT_EQ(image_copy_to_buffer(&src.planes, 37, 10, 3, out.data(), 1056), -1);
}

// The last two arguments are the top row and the left column. No sample is read, so the plane
// positions within the block can be arbitrary. Unlike plane sizes, chroma offsets round down: row
// 3 and column 5 become chroma row 1 and column 2 in 4:2:0.
TEST(ImageCropView, MovesPlanePointersOnly) {
    uint8_t block[4096];
    ImagePlanes src{{block, block + 1000, block + 2000, nullptr}, {64, 40, 40, 0}};
    ImagePlanes view;
    ASSERT_EQ(image_crop_view(&view, &src, PixelLayout::Planar420, 3, 5), 0);
    EXPECT_EQ(view.planes[0], block + 3 * 64 + 5);
    EXPECT_EQ(view.planes[1], block + 1000 + 1 * 40 + 2);
    EXPECT_EQ(view.planes[2], block + 2000 + 1 * 40 + 2);
    EXPECT_EQ(view.line_sizes[0], 64);
    EXPECT_EQ(view.line_sizes[1], 40);
    // 4:1:0 divides both directions by four, so row 4 and column 8 become chroma row 1 and column
    // 2.
    ASSERT_EQ(image_crop_view_copy(&view, &src, PixelLayout::Planar410, 4, 8), 0);
    EXPECT_EQ(view.planes[1], block + 1000 + 40 + 2);
    // 4:2:2 halves columns but not rows, so the chroma pointer moves down the full 3 rows.
    ASSERT_EQ(image_crop_view(&view, &src, PixelLayout::FullRange422, 3, 5), 0);
    EXPECT_EQ(view.planes[1], block + 1000 + 3 * 40 + 2);

    ImagePlanes semi{{block, block + 1000, nullptr, nullptr}, {64, 64, 0, 0}};
    // Column 6 is chroma pair 3, and at two bytes per pair that is again 6 bytes; row 2 is chroma
    // row 1.
    ASSERT_EQ(image_crop_view(&view, &semi, PixelLayout::SemiPlanarNv12, 2, 6), 0);
    EXPECT_EQ(view.planes[1], block + 1000 + 64 + 6);
    EXPECT_EQ(view.planes[2], nullptr);

    // With negative line sizes, cropping rows off the top moves the pointers to lower addresses.
    ImagePlanes bottom_up{{block + 3000, block + 1500, block + 2500, nullptr}, {-64, -40, -40, 0}};
    ASSERT_EQ(image_crop_view(&view, &bottom_up, PixelLayout::Planar420, 4, 2), 0);
    EXPECT_EQ(view.planes[0], block + 3000 - 4 * 64 + 2);
    EXPECT_EQ(view.planes[1], block + 1500 - 2 * 40 + 1);

    // The offsets are zero, so these calls are refused for the layout and not for the position.
    for (int32_t layout : {2, 11, 14, 37, -1}) EXPECT_EQ(image_crop_view(&view, &src, layout, 0, 0), -1) << layout;
}

// The padded plane as a straightforward per-sample rule.
uint8_t padded_sample(const TestPicture *src, int plane, int x, int y, int lb, int tb, int pw, int ph, uint8_t colour,
                      uint8_t untouched) {
    // Here pw and ph are the picture's size in samples of the given plane, and lb and tb its
    // position inside the padded plane. With lb = 2 and pw = 4, columns 2 to 5 are picture and the
    // rest is border.
    bool inside = x >= lb && x < lb + pw && y >= tb && y < tb + ph;
    if (!inside) return colour;
    return src ? src->at(plane, x - lb, y - tb) : untouched;
}

TEST(ImagePad, BordersAndPictureMatchThePerSampleRule) {
    struct Case {
        int32_t layout;
        int pw, ph;  // picture size
        int top, bottom, left, right;
        // When false, image_pad gets a null source and may write just the borders.
        bool with_source;
        bool bottom_up;
    } cases[] = {
        {0, 6, 4, 2, 2, 4, 2, true, false},
        {0, 7, 5, 2, 2, 2, 4, true, false},  // odd picture: last chroma row and
                                             // column kept
        {0, 8, 4, 0, 0, 0, 0, true, false},
        {0, 8, 4, 4, 0, 0, 0, true, false},
        {0, 8, 4, 0, 2, 0, 6, true, false},
        {4, 6, 3, 1, 3, 2, 2, true, false},
        {17, 5, 3, 1, 1, 1, 1, true, false},
        {7, 8, 8, 4, 4, 4, 8, true, false},
        {0, 6, 4, 2, 2, 4, 2, false, false},  // borders only, the picture area untouched
        {0, 6, 4, 2, 2, 4, 2, true, true},
    };
    const int colour[3] = {16, 128, 200};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.layout << " " << c.pw << "x" << c.ph << " " << c.top << "," << c.bottom
                                        << "," << c.left << "," << c.right);
        int sx, sy;
        pixel_layout_chroma_shift(c.layout, &sx, &sy);
        // Picture sizes round up and border sizes round down. In the 7x5 case with left 2 and
        // right 4, a chroma row has 1 + 4 + 2 = 7 bytes.
        auto ceil_shift = [](int v, int s) { return (v + (1 << s) - 1) >> s; };
        int src_bytes[3], src_rows[3], dst_bytes[3], dst_rows[3];
        for (int i = 0; i < 3; i++) {
            int hx = i ? sx : 0, hy = i ? sy : 0;
            src_bytes[i] = ceil_shift(c.pw, hx);
            src_rows[i] = ceil_shift(c.ph, hy);
            dst_bytes[i] = (c.left >> hx) + src_bytes[i] + (c.right >> hx);
            dst_rows[i] = (c.top >> hy) + src_rows[i] + (c.bottom >> hy);
        }
        TestPicture src(3, src_bytes, src_rows, 0x77);  // the gap after each source row must not be copied
        for (int i = 0; i < 3; i++)
            for (int y = 0; y < src_rows[i]; y++)
                for (int x = 0; x < src_bytes[i]; x++)
                    src.planes.planes[i][y * src.planes.line_sizes[i] + x] = uint8_t(1 + (x * 7 + y * 13 + i) % 100);
        TestPicture dst(3, dst_bytes, dst_rows, 0xEE);
        // image_pad works on a copy of the descriptor, so dst keeps its top-down addressing for
        // the comparison even when the target is flipped.
        ImagePlanes target = dst.planes;
        if (c.bottom_up)
            for (int i = 0; i < 3; i++) {
                target.planes[i] += ptrdiff_t(dst_rows[i] - 1) * target.line_sizes[i];
                target.line_sizes[i] = -target.line_sizes[i];
            }
        ASSERT_EQ(image_pad(&target, c.with_source ? &src.planes : nullptr, c.ph + c.top + c.bottom,
                            c.pw + c.left + c.right, c.layout, c.top, c.bottom, c.left, c.right, colour),
                  0);
        for (int i = 0; i < 3; i++) {
            int hx = i ? sx : 0, hy = i ? sy : 0;
            for (int y = 0; y <= dst_rows[i]; y++)
                for (int x = 0; x < dst.planes.line_sizes[i]; x++) {
                    // Turns a row in memory into a row of the picture: in a flipped target the top
                    // border lies in the last rows of the buffer.
                    int view_y = c.bottom_up ? dst_rows[i] - 1 - y : y;
                    uint8_t expected = 0xEE;
                    if (y < dst_rows[i] && x < dst_bytes[i])
                        expected = padded_sample(c.with_source ? &src : nullptr, i, x, view_y, c.left >> hx,
                                                 c.top >> hy, src_bytes[i], src_rows[i], uint8_t(colour[i]), 0xEE);
                    ASSERT_EQ(dst.at(i, x, y), expected) << "plane " << i << " at " << x << "," << y;
                }
        }
    }
}

// The arguments after the source are padded height and width, 4 and 8. Left and right borders of 2
// pixels are one chroma pair each, so the first chroma row is one pair of colours, 4 picture bytes
// and one more pair. The second chroma row is bottom border throughout.
TEST(ImagePad, InterleavedChromaAlternatesTheTwoColours) {
    const int colour[3] = {16, 100, 200};
    TestPicture src(2, {4, 4, 0}, {2, 1, 0}, 0x55);
    TestPicture dst(2, {8, 8, 0}, {4, 2, 0}, 0xEE);
    ASSERT_EQ(image_pad(&dst.planes, &src.planes, 4, 8, PixelLayout::SemiPlanarNv12, 0, 2, 2, 2, colour), 0);
    const uint8_t row0[8] = {100, 200, 0x55, 0x55, 0x55, 0x55, 100, 200};
    for (int x = 0; x < 8; x++) {
        EXPECT_EQ(dst.at(1, x, 0), row0[x]) << x;
        EXPECT_EQ(dst.at(1, x, 1), x % 2 ? 200 : 100) << x;
    }
    EXPECT_EQ(dst.at(1, 8, 0), 0xEE);
}

TEST(ImagePad, RefusesWhatItCannotPad) {
    const int colour[3] = {0, 0, 0};
    uint8_t block[256];
    ImagePlanes p{{block, block + 64, block + 128, nullptr}, {8, 4, 4, 0}};
    EXPECT_EQ(image_pad(&p, nullptr, 8, 8, PixelLayout::Rgb24, 0, 0, 0, 0, colour), -1);
    EXPECT_EQ(image_pad(&p, nullptr, 8, 8, 37, 0, 0, 0, 0, colour), -1);
    // Borders of 4 + 4 rows in a padded height of 8 leave no picture rows, which counts as an
    // error.
    EXPECT_EQ(image_pad_entry(&p, nullptr, 8, 8, PixelLayout::Planar420, 4, 4, 0, 0, colour), -1);
    EXPECT_EQ(image_pad(&p, nullptr, 8, 8, PixelLayout::Planar420, 0, 0, -2, 0, colour), -1);
}

TEST(ImageAlphaUsage, Cases) {
    auto argb = [](std::vector<uint32_t> words) {
        // Builds an image of one row with a pixel per word; planes and line sizes not named here
        // are zeroed. The words live in the by-value parameter, which lasts until the call
        // returns.
        ImagePlanes p{{reinterpret_cast<uint8_t *>(words.data())}, {int(words.size() * 4)}};
        return image_alpha_usage(&p, PixelLayout::Argb32, int(words.size()), 1);
    };
    // The top byte is alpha: 0xFF sets no flag, 0 sets Transparent and 0x01 to 0xFE set
    // Translucent. The flags of all pixels are combined.
    EXPECT_EQ(argb({0xFF000000u, 0xFFFFFFFFu}), 0u);
    EXPECT_EQ(argb({0xFF000000u, 0x00FFFFFFu}), uint32_t(AlphaUsage::Transparent));
    EXPECT_EQ(argb({0x01000000u, 0xFF000000u}), uint32_t(AlphaUsage::Translucent));
    EXPECT_EQ(argb({0xFE123456u, 0x00000000u}), uint32_t(AlphaUsage::Transparent | AlphaUsage::Translucent));

    std::vector<uint32_t> palette(256, 0xFF000000u);
    palette[7] = 0x80000000u;
    palette[9] = 0x00000000u;  // not used by any pixel
    uint8_t pixels[4] = {1, 2, 7, 3};
    ImagePlanes p{{pixels, reinterpret_cast<uint8_t *>(palette.data())}, {2, 4}};
    EXPECT_EQ(image_alpha_usage(&p, PixelLayout::Palette8, 2, 2), uint32_t(AlphaUsage::Translucent));
    pixels[0] = 9;
    EXPECT_EQ(image_alpha_usage(&p, PixelLayout::Palette8, 2, 2),
              uint32_t(AlphaUsage::Transparent | AlphaUsage::Translucent));
    // At 1x1 just pixels[0] = 9 is looked at, so the translucent entry 7 no longer counts.
    EXPECT_EQ(image_alpha_usage(&p, PixelLayout::Palette8, 1, 1), uint32_t(AlphaUsage::Transparent));
    // The result is a set of flags, so a layout without alpha and an unknown one both give 0 and
    // not -1.
    EXPECT_EQ(image_alpha_usage(&p, PixelLayout::Rgb24, 1, 1), 0u);
    EXPECT_EQ(image_alpha_usage(&p, 37, 1, 1), 0u);
}

TEST(ImageShrink, MeansOfBlocksAgainstReferenceSums) {
    std::mt19937 rng(42);
    const int out_w = 5, out_h = 3;
    for (int n : {2, 4, 8}) {
        // The source line is longer than n blocks need and the target line longer than the output,
        // so a routine that confuses width with line size gives wrong means or touches the guard
        // bytes.
        const int src_line = out_w * n + 3, dst_line = out_w + 2;
        std::vector<uint8_t> src(size_t(src_line) * out_h * n);
        for (auto &b : src) b = static_cast<uint8_t>(rng());
        std::vector<uint8_t> dst(size_t(dst_line) * out_h, 0xEE);
        auto routine = n == 2 ? image_plane_shrink2 : n == 4 ? image_plane_shrink4 : image_plane_shrink8;
        routine(dst.data(), dst_line, src.data(), src_line, out_w, out_h);
        for (int y = 0; y < out_h; y++)
            for (int x = 0; x < dst_line; x++) {
                if (x >= out_w) {
                    EXPECT_EQ(dst[y * dst_line + x], 0xEE);
                    continue;
                }
                int sum = 0;
                for (int by = 0; by < n; by++)
                    for (int bx = 0; bx < n; bx++) sum += src[(y * n + by) * src_line + x * n + bx];
                // Adding half the block area before dividing rounds to the nearest value, with
                // halves going up.
                EXPECT_EQ(dst[y * dst_line + x], (sum + n * n / 2) / (n * n)) << n << " at " << x << "," << y;
            }
    }
    // Rounding: a 2x2 block summing to 2 gives 1, to 1 gives 0.
    uint8_t two[4] = {1, 1, 0, 0}, one[4] = {1, 0, 0, 0}, out = 9;
    image_plane_shrink2(&out, 1, two, 2, 1, 1);
    EXPECT_EQ(out, 1);
    image_plane_shrink2(&out, 1, one, 2, 1, 1);
    EXPECT_EQ(out, 0);
}

// Row 2 is read at source offset 4 and written at target offset 5, which shows that the two line
// sizes are applied separately. A null on either side makes the call do nothing.
TEST(ImagePlaneCopy, CopiesRowsAndIgnoresNullPlanes) {
    uint8_t src[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    uint8_t dst[10];
    std::memset(dst, 0xEE, sizeof dst);
    image_plane_copy(dst, 5, src, 4, 3, 2);
    const uint8_t expected[10] = {1, 2, 3, 0xEE, 0xEE, 5, 6, 7, 0xEE, 0xEE};
    EXPECT_EQ(std::memcmp(dst, expected, 10), 0);
    image_plane_copy(nullptr, 5, src, 4, 3, 2);
    image_plane_copy(dst, 5, nullptr, 4, 3, 2);
    EXPECT_EQ(std::memcmp(dst, expected, 10), 0);
}

}  // namespace
