/*
 * Tests the default picture buffer routines of a codec session, then its dimension and job
 * helpers, image_check_dimensions and buffer_grow. The pool tests share a fixture with a zeroed
 * session: acquiring takes a buffer from the pool held by the session, releasing gives it back and
 * clears the planes, and pooled_pictures_out counts the pictures handed out. Log lines are
 * captured in a global, which a test clears just before the call whose messages it checks. Freeing
 * the pool in TearDown covers the tests that end with pictures still out.
 */
#include "codec/picture_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <set>
#include <vector>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/image.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// Captures log lines so that tests can tell which messages were given.
std::vector<int> g_levels;
// Keeps the level alone. The format and its arguments are left unread, so the tests do not depend
// on the wording of a message.
void capture(const void *, int level, const char *, va_list) { g_levels.push_back(level); }

// The log level and callback are global to the program, so they are set before each test and put
// back after it.
class PicturePool : public testing::Test {
protected:
    CodecSession s{};
    int saved_level = 0;

    void SetUp() override {
        saved_level = log_get_level();
        s.acquire_picture = codec_session_default_acquire_picture;
        s.release_picture = codec_session_default_release_picture;
        s.reacquire_picture = codec_session_default_reacquire_picture;
        s.width = 352;
        s.height = 288;
        s.pixel_layout = PixelLayout::Planar420;
        g_levels.clear();
        log_set_callback(capture);
        // The most talkative level, so that an unexpected message is captured too and not filtered
        // out before the callback.
        log_set_level(LogLevel::Debug);
    }
    void TearDown() override {
        codec_session_free_buffer_pool(&s);
        log_set_callback(nullptr);
        log_set_level(saved_level);
    }
    // Acquiring refuses a picture whose planes[0] is set, so a record has to be zeroed before its
    // first use.
    Picture fresh() {
        Picture p{};
        return p;
    }
};

TEST_F(PicturePool, EveryEntryThenAnError) {
    // One record more than the pool has entries, to ask for a picture when none is left.
    constexpr int N = PICTURE_POOL_ENTRIES;
    std::vector<Picture> out(N + 1);
    std::set<uint8_t *> planes;
    for (int i = 0; i < N; i++) {
        ASSERT_EQ(codec_session_default_acquire_picture(&s, &out[i]), 0) << i;
        EXPECT_EQ(out[i].buffer_type, BufferType::Internal);
        planes.insert(out[i].planes[0]);
    }
    // As many different addresses as pictures means that no buffer was handed out twice.
    EXPECT_EQ(planes.size(), size_t(N));
    EXPECT_EQ(s.pooled_pictures_out, N);
    g_levels.clear();
    // The refusal must leave the count alone, log exactly one error and leave the picture empty,
    // so that out[N] can be used again below.
    EXPECT_EQ(codec_session_default_acquire_picture(&s, &out[N]), -1);
    EXPECT_EQ(s.pooled_pictures_out, N);
    EXPECT_EQ(g_levels, std::vector<int>{LogLevel::Error});
    EXPECT_EQ(out[N].planes[0], nullptr);

    // A released buffer comes back without a new allocation.
    uint8_t *released = out[7].planes[0];
    codec_session_default_release_picture(&s, &out[7]);
    EXPECT_EQ(out[7].planes[0], nullptr);
    EXPECT_EQ(s.pooled_pictures_out, N - 1);
    ASSERT_EQ(codec_session_default_acquire_picture(&s, &out[N]), 0);
    EXPECT_EQ(out[N].planes[0], released);
    // N + 1 releases for N pictures: out[7] was already released and its planes are null, so
    // releasing it again must not lower the count.
    for (int i = 0; i < N + 1; i++) codec_session_default_release_picture(&s, &out[i]);
    EXPECT_EQ(s.pooled_pictures_out, 0);
}

TEST_F(PicturePool, ReuseDistance) {
    Picture a = fresh(), b = fresh();
    ASSERT_EQ(codec_session_default_acquire_picture(&s, &a), 0);
    // The distance tells how many acquires ago the buffer was last handed out. A new buffer has no
    // such past and gets this large fixed value, so its old content is not taken for a recent
    // picture.
    EXPECT_EQ(a.reuse_distance, 0x40000000);
    codec_session_default_release_picture(&s, &a);
    ASSERT_EQ(codec_session_default_acquire_picture(&s, &a), 0);
    // The first re-use still computes from the starting age: 2 - 0xC0000000 wraps to 0x40000002 in
    // 32 bits.
    EXPECT_EQ(a.reuse_distance, 0x40000002);  // counter 2 minus the fresh age 0xC0000000
    ASSERT_EQ(codec_session_default_acquire_picture(&s, &b), 0);
    EXPECT_EQ(b.reuse_distance, 0x40000000);
    codec_session_default_release_picture(&s, &a);
    ASSERT_EQ(codec_session_default_acquire_picture(&s, &a), 0);  // counter 4, last out at 2
    EXPECT_EQ(a.reuse_distance, 2);
    codec_session_default_release_picture(&s, &a);
    codec_session_default_release_picture(&s, &b);
    // a was released before b, and the buffer released last comes back first. The expected
    // distances rest on that order.
    ASSERT_EQ(codec_session_default_acquire_picture(&s, &b), 0);  // b's buffer, first re-use
    // The fifth acquire and the first re-use of this buffer: 5 - 0xC0000000 wraps to 0x40000005.
    EXPECT_EQ(b.reuse_distance, 0x40000005);
    ASSERT_EQ(codec_session_default_acquire_picture(&s, &a), 0);  // a's buffer, last out at 4
    EXPECT_EQ(a.reuse_distance, 2);
}

TEST_F(PicturePool, DistancesStayTrueWhenAllEntriesCirculate) {
    // Each buffer's distance is the number of acquires since it was last
    // handed out, also while the last entry of the pool is in use.
    std::vector<Picture> out(32);
    for (auto &p : out) ASSERT_EQ(codec_session_default_acquire_picture(&s, &p), 0);
    std::vector<uint8_t *> buffers;
    for (auto &p : out) buffers.push_back(p.planes[0]);
    int acquires = 32;
    // Indexed by buffer and not by picture, since a picture record may come back with another
    // buffer.
    std::vector<int> last_out(32, -1);  // -1: not re-used yet
    for (int round = 0; round < 100; round++) {
        // 7 and 32 have no common factor, so 32 rounds in a row visit each picture once, and 100
        // rounds come round to each at least three times.
        int victim = (round * 7) % 32;
        codec_session_default_release_picture(&s, &out[victim]);
        ASSERT_EQ(codec_session_default_acquire_picture(&s, &out[victim]), 0);
        acquires++;
        // Identifies the buffer by its luma address. An unknown address gives index 32, which the
        // next check stops before it is used on last_out.
        int buffer = int(std::find(buffers.begin(), buffers.end(), out[victim].planes[0]) - buffers.begin());
        ASSERT_LT(buffer, 32);
        // Round 0 is acquire 33, so the expected value is 33 - 0xC0000000, which wraps to
        // 0x40000021. From a buffer's second re-use on, it is the plain difference of the acquire
        // numbers.
        const int32_t expected = last_out[buffer] < 0 ? int32_t(uint32_t(acquires) - 0xC0000000u)
                                                      : acquires - last_out[buffer];
        EXPECT_EQ(out[victim].reuse_distance, expected) << "round " << round;
        last_out[buffer] = acquires;
    }
}

TEST_F(PicturePool, BorderedLayoutOfTheCommonSize) {
    Picture p = fresh();
    ASSERT_EQ(codec_session_default_acquire_picture(&s, &p), 0);
    // A border of 16 on both sides gives 352 + 32 = 384 bytes a row. Chroma is half of that in
    // each direction, with a border of 8: 176 + 16 = 192.
    EXPECT_EQ(p.line_sizes[0], 384);
    EXPECT_EQ(p.line_sizes[1], 192);
    EXPECT_EQ(p.line_sizes[2], 192);
    // The first sample lies 16 rows and 16 columns inside the allocation, so planes points past
    // the border while buffer_bases keeps the start.
    EXPECT_EQ(p.planes[0] - p.buffer_bases[0], 16 * 384 + 16);
    EXPECT_EQ(p.planes[1] - p.buffer_bases[1], 8 * 192 + 8);
    EXPECT_EQ(p.planes[2] - p.buffer_bases[2], 8 * 192 + 8);
    EXPECT_EQ(p.planes[3], nullptr);
    // The whole bordered plane is filled with 128 once.
    for (int64_t i = 0; i < 320 * 384; i++) ASSERT_EQ(p.buffer_bases[0][i], 128) << i;
    // Chroma has 144 + 16 = 160 rows.
    for (int64_t i = 0; i < 160 * 192; i++) ASSERT_EQ(p.buffer_bases[2][i], 128) << i;
    codec_session_default_release_picture(&s, &p);

    // Dropping the pool makes the next acquire build a buffer under the new flag.
    codec_session_free_buffer_pool(&s);
    s.flags |= CodecFlag::EmulatedEdges;
    ASSERT_EQ(codec_session_default_acquire_picture(&s, &p), 0);
    // With emulated edges there is no border: each plane begins at its base and the rows shrink to
    // 352 and 176 bytes.
    for (int i = 0; i < 3; i++) EXPECT_EQ(p.planes[i], p.buffer_bases[i]) << i;
    EXPECT_EQ(p.line_sizes[0], 352);
    EXPECT_EQ(p.line_sizes[1], 176);
}

TEST_F(PicturePool, RowsAreMultiplesOfEightBytesTimesTheChromaStep) {
    struct Case {
        int32_t layout;
        int w, h;
        uint32_t flags;
    } cases[] = {
        {PixelLayout::Planar420, 100, 50, 0},  {PixelLayout::Planar411, 33, 17, 0},
        {PixelLayout::Rgb24, 33, 17, 0},       {PixelLayout::Rgb24, 33, 17, CodecFlag::EmulatedEdges},
        {PixelLayout::Argb32, 5, 5, 0},        {PixelLayout::PackedYuyv422, 7, 7, 0},
        {PixelLayout::Palette8, 7, 3, 0},      {PixelLayout::Gray8, 1, 1, CodecFlag::EmulatedEdges},
        {PixelLayout::MonoZeroWhite, 9, 2, 0}, {PixelLayout::SemiPlanarNv12, 9, 5, 0},
    };
    // The sizes are small and mostly odd, so that rounding up matters in almost every case. The
    // pool is freed for each one, which gives each layout a new allocation.
    for (const Case &c : cases) {
        SCOPED_TRACE(pixel_layout_get_name(c.layout));
        codec_session_free_buffer_pool(&s);
        s.pixel_layout = c.layout;
        s.width = c.w;
        s.height = c.h;
        s.flags = c.flags;
        Picture p = fresh();
        ASSERT_EQ(codec_session_default_acquire_picture(&s, &p), 0);
        int sx, sy;
        pixel_layout_chroma_shift(c.layout, &sx, &sy);
        // The luma row must be a multiple of 8 bytes for each step of horizontal chroma
        // subsampling, so that the chroma row stays a multiple of 8 too: with a shift of 2 that is
        // 32.
        EXPECT_EQ(p.line_sizes[0] % (8 << sx), 0) << p.line_sizes[0];
        // Each plane's first sample is on a 32-byte boundary, border or not.
        for (int i = 0; i < 4 && p.planes[i]; i++)
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p.planes[i]) % 32, 0u) << "plane " << i;
        // Every sample of the picture is inside the allocation (checked by
        // the sanitizers): write all of it through the image routines.
        std::vector<uint8_t> packed(size_t(image_get_size(c.layout, c.w, c.h)), 0x33);
        ImagePlanes from{};
        image_fill_planes(&from, packed.data(), c.layout, c.w, c.h);
        // The cast works because Picture begins with the same plane pointers and line sizes as
        // ImagePlanes. A change to the front of either type breaks it.
        image_copy(reinterpret_cast<ImagePlanes *>(&p), &from, c.layout, c.w, c.h);
        std::vector<uint8_t> back(packed.size()), expected(packed.size());
        ASSERT_EQ(image_copy_to_buffer(reinterpret_cast<ImagePlanes *>(&p), c.layout, c.w, c.h, back.data(),
                                       int(back.size())),
                  int(back.size()));
        // The expected bytes go through the same packing routine as the result, so anything that
        // routine does to a layout affects both sides alike.
        image_copy_to_buffer(&from, c.layout, c.w, c.h, expected.data(), int(expected.size()));
        EXPECT_EQ(back, expected);
        codec_session_default_release_picture(&s, &p);
    }
}

TEST_F(PicturePool, StrayAndRepeatedReleasesNeverRecycleAPictureInUse) {
    Picture a = fresh(), b = fresh(), c = fresh();
    ASSERT_EQ(codec_session_default_acquire_picture(&s, &a), 0);
    ASSERT_EQ(codec_session_default_acquire_picture(&s, &b), 0);
    // The copy keeps the plane pointers after a is released, which makes a second release of the
    // same buffer possible.
    Picture a_copy = a;  // decoders hand pictures on by copying the record

    uint8_t elsewhere[16];
    Picture stray = fresh();
    stray.planes[0] = elsewhere;
    g_levels.clear();
    // The pointer belongs to no pool buffer. The record is cleared and one error logged, but the
    // count stays at 2.
    codec_session_default_release_picture(&s, &stray);
    EXPECT_EQ(s.pooled_pictures_out, 2);
    EXPECT_EQ(stray.planes[0], nullptr);
    EXPECT_EQ(g_levels, std::vector<int>{LogLevel::Error});

    codec_session_default_release_picture(&s, &a);
    EXPECT_EQ(s.pooled_pictures_out, 1);
    // The buffer is no longer among those handed out, so this must not lower the count again.
    // Otherwise b's buffer would seem free while b is in use.
    codec_session_default_release_picture(&s, &a_copy);  // the second release of a
    EXPECT_EQ(s.pooled_pictures_out, 1);
    codec_session_default_release_picture(&s, &a);  // planes already cleared
    EXPECT_EQ(s.pooled_pictures_out, 1);

    // b is still out: a new acquire must not get its buffer.
    ASSERT_EQ(codec_session_default_acquire_picture(&s, &c), 0);
    EXPECT_NE(c.planes[0], b.planes[0]);
    EXPECT_EQ(s.pooled_pictures_out, 2);
    codec_session_default_release_picture(&s, &b);
    codec_session_default_release_picture(&s, &c);
    EXPECT_EQ(s.pooled_pictures_out, 0);

    // With no picture out a release changes nothing.
    Picture d = fresh();
    d.planes[0] = elsewhere;
    // With a count of 0 there is no entry to match, and the count must not become negative.
    codec_session_default_release_picture(&s, &d);
    EXPECT_EQ(s.pooled_pictures_out, 0);
}

// The pool stays in place between the steps, so a change in size, layout or flags has to be
// noticed by the acquire itself. A missed change shows as a wrong distance, or as a write past the
// old buffer in image_copy.
TEST_F(PicturePool, NewSizeOrLayoutRebuildsTheBuffer) {
    s.width = 64;
    s.height = 64;
    Picture p = fresh();
    ASSERT_EQ(codec_session_default_acquire_picture(&s, &p), 0);
    const int small_line = p.line_sizes[0];
    codec_session_default_release_picture(&s, &p);

    struct Step {
        int32_t layout;
        int w, h;
        uint32_t flags;
    } steps[] = {
        {PixelLayout::Planar420, 640, 480, 0}, {PixelLayout::Planar444, 640, 480, 0},
        {PixelLayout::Rgb24, 640, 480, 0},     {PixelLayout::Rgb24, 640, 480, CodecFlag::EmulatedEdges},
        {PixelLayout::Planar420, 64, 64, 0},
    };
    for (const Step &st : steps) {
        s.pixel_layout = st.layout;
        s.width = st.w;
        s.height = st.h;
        s.flags = st.flags;
        // p can be used again without resetting it, because the release cleared its planes.
        ASSERT_EQ(codec_session_default_acquire_picture(&s, &p), 0);
        EXPECT_EQ(p.reuse_distance, 0x40000000) << "a rebuilt buffer counts as fresh";
        std::vector<uint8_t> content(size_t(image_get_size(st.layout, st.w, st.h)), 0x44);
        ImagePlanes from{};
        image_fill_planes(&from, content.data(), st.layout, st.w, st.h);
        image_copy(reinterpret_cast<ImagePlanes *>(&p), &from, st.layout, st.w, st.h);  // fits (sanitizers)
        codec_session_default_release_picture(&s, &p);
    }
    // The last step had this same 64x64 geometry, so the buffer stays and the row length equals
    // that of the first picture.
    ASSERT_EQ(codec_session_default_acquire_picture(&s, &p), 0);
    EXPECT_EQ(p.line_sizes[0], small_line);
    EXPECT_NE(p.reuse_distance, 0x40000000) << "same geometry: re-used";
    codec_session_default_release_picture(&s, &p);
}

// In each case the picture must stay out of the count. The first refusal comes so early that no
// pool is created.
TEST_F(PicturePool, AcquireRefusals) {
    Picture p = fresh();
    uint8_t byte;
    // A set plane means the record may still hold a picture, and overwriting it would lose that
    // buffer. The byte itself is not read.
    p.planes[0] = &byte;
    EXPECT_EQ(codec_session_default_acquire_picture(&s, &p), -1);
    EXPECT_EQ(s.picture_pool, nullptr);

    p = fresh();
    s.width = 0;
    g_levels.clear();
    EXPECT_EQ(codec_session_default_acquire_picture(&s, &p), -1);
    EXPECT_EQ(g_levels, std::vector<int>{LogLevel::Error});
    s.width = 352;

    for (int32_t layout : {-1, 37, int32_t(PixelLayout::AccelMpeg2Idct)}) {
        s.pixel_layout = layout;
        p = fresh();
        EXPECT_EQ(codec_session_default_acquire_picture(&s, &p), -1) << layout;
        EXPECT_EQ(s.pooled_pictures_out, 0);
        EXPECT_EQ(p.planes[0], nullptr);
    }
}

TEST_F(PicturePool, FreeReleasesEverythingAndClearsThePool) {
    codec_session_free_buffer_pool(&s);  // no pool: nothing
    Picture p = fresh(), q = fresh();
    ASSERT_EQ(codec_session_default_acquire_picture(&s, &p), 0);
    ASSERT_EQ(codec_session_default_acquire_picture(&s, &q), 0);
    ASSERT_NE(s.picture_pool, nullptr);
    // Freed while p and q are still out: their plane pointers are dangling from here on and must
    // not be read or released.
    codec_session_free_buffer_pool(&s);
    EXPECT_EQ(s.picture_pool, nullptr);
    EXPECT_EQ(s.pooled_pictures_out, 0);
    codec_session_free_buffer_pool(&s);
    // Clears the dangling pointers; without this the acquire would refuse the record as occupied.
    p = fresh();
    ASSERT_EQ(codec_session_default_acquire_picture(&s, &p), 0);  // a new pool
    EXPECT_EQ(p.reuse_distance, 0x40000000);
}

int g_release_calls = 0;
Picture g_released;
// Counts the calls and copies the record, since the caller goes on to overwrite its picture. It
// frees nothing, so the test still owns the planes.
void counting_release(CodecSession *, Picture *p) {
    g_release_calls++;
    g_released = *p;
}

TEST_F(PicturePool, Reacquire) {
    Picture p = fresh();
    // An empty record is treated as a plain acquire, with the hint set that the caller will read
    // the buffer.
    ASSERT_EQ(codec_session_default_reacquire_picture(&s, &p), 0);
    EXPECT_TRUE(p.reuse_hints & BufferHint::Readable);
    EXPECT_EQ(s.pooled_pictures_out, 1);
    uint8_t *pooled = p.planes[0];
    ASSERT_EQ(codec_session_default_reacquire_picture(&s, &p), 0);  // a pool picture keeps its content
    EXPECT_EQ(p.planes[0], pooled);
    EXPECT_EQ(s.pooled_pictures_out, 1);
    codec_session_default_release_picture(&s, &p);

    // A picture in the caller's own memory is copied into a pool picture and
    // the old one handed to the release routine.
    s.width = 8;
    s.height = 4;
    ImagePlanes own{};
    ASSERT_EQ(image_alloc(&own, PixelLayout::Planar420, 8, 4), 0);
    // The three planes lie one after the other in one block, so 48 bytes written through planes[0]
    // fill them all: 32 luma values, then 8 for each chroma plane, starting at 32 and 40.
    for (int i = 0; i < 48; i++) own.planes[0][i] = uint8_t(i);
    Picture user = fresh();
    std::memcpy(&user, &own, sizeof own);
    // Any type but Internal sends reacquire down the copying path; with Internal it would return
    // the picture as it is.
    user.buffer_type = 2;
    user.owner_data = &own;
    s.release_picture = counting_release;
    g_release_calls = 0;
    ASSERT_EQ(codec_session_default_reacquire_picture(&s, &user), 0);
    EXPECT_EQ(user.buffer_type, BufferType::Internal);
    EXPECT_EQ(user.owner_data, nullptr);
    EXPECT_NE(user.planes[0], own.planes[0]);
    EXPECT_EQ(g_release_calls, 1);
    // The release routine must get the old planes and owner, not those of the new pool picture, or
    // the caller's memory would be lost.
    EXPECT_EQ(g_released.planes[0], own.planes[0]);
    EXPECT_EQ(g_released.owner_data, &own);
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 8; x++) EXPECT_EQ(user.planes[0][y * user.line_sizes[0] + x], y * 8 + x);
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 4; x++) {
            EXPECT_EQ(user.planes[1][y * user.line_sizes[1] + x], 32 + y * 4 + x);
            EXPECT_EQ(user.planes[2][y * user.line_sizes[2] + x], 40 + y * 4 + x);
        }
    // Put back before the next release, because user now holds a pool picture.
    s.release_picture = codec_session_default_release_picture;
    codec_session_default_release_picture(&s, &user);
    image_free(&own);
}

TEST(SessionDefaults, ChooseLayoutAndRunJobs) {
    CodecSession s{};
    const int32_t layouts[] = {PixelLayout::Rgb24, PixelLayout::Planar420, -1};
    // The first entry of the list is chosen; -1 ends the list.
    EXPECT_EQ(codec_session_default_choose_layout(&s, layouts), PixelLayout::Rgb24);

    struct Arg {
        int value;
        char pad[3];
    };
    Arg storage[5];
    void *args[5];
    for (int i = 0; i < 5; i++) {
        storage[i].value = 10 * i;
        args[i] = &storage[i];
    }
    // Static so that the lambda can use it without capturing. A lambda with captures would not
    // convert to a plain function pointer.
    static std::vector<int> order;
    order.clear();
    auto job = [](CodecSession *, void *a) {
        int v = static_cast<Arg *>(a)->value;
        order.push_back(v);
        return v + 1;
    };
    int results[5] = {};
    EXPECT_EQ(codec_session_default_run_jobs(&s, job, args, results, 5), 0);
    // Relies on the jobs running one after the other in index order; order is not protected
    // against threads.
    EXPECT_EQ(order, (std::vector<int>{0, 10, 20, 30, 40}));
    EXPECT_EQ(std::vector<int>(results, results + 5), (std::vector<int>{1, 11, 21, 31, 41}));
    order.clear();
    // A null result array is allowed when the return values do not matter.
    EXPECT_EQ(codec_session_default_run_jobs(&s, job, args, nullptr, 2), 0);
    EXPECT_EQ(order, (std::vector<int>{0, 10}));
}

// The coded size is kept as given, and the output size is divided by two to the power of the
// factor, rounding up: (721 + 3) >> 2 = 181. Rounding up keeps a 1x1 picture from becoming empty.
TEST(SessionDimensions, SetWithLowResolutionFactor) {
    struct Case {
        int lowres, w, h, out_w, out_h;
    } cases[] = {{2, 720, 576, 180, 144},
                 {2, 721, 577, 181, 145},
                 {0, 721, 577, 721, 577},
                 {1, 1, 1, 1, 1},
                 {3, 9, 8, 2, 1}};
    for (const Case &c : cases) {
        CodecSession s{};
        s.lowres_factor = c.lowres;
        codec_session_set_dimensions(&s, c.w, c.h);
        EXPECT_EQ(s.coded_width, c.w);
        EXPECT_EQ(s.coded_height, c.h);
        EXPECT_EQ(s.width, c.out_w) << c.lowres << " " << c.w;
        EXPECT_EQ(s.height, c.out_h);
    }
}

// Sizes round up to a multiple that depends on the layout and sometimes on the codec: Planar411
// takes 33x9 to 64x16, and Svq1 takes 65x1 to 128x64. A codec counts only with its own layouts, so
// AppleRpza leaves Palette8 alone. Layout values outside the known range leave the size as it was.
TEST(SessionDimensions, RoundToTheLayoutAndCodecAlignment) {
    struct Case {
        int32_t layout, codec;
        int w, h, out_w, out_h;
    } cases[] = {
        {PixelLayout::Planar420, 0, 351, 287, 352, 288},
        {PixelLayout::Planar420, 0, 352, 288, 352, 288},
        {PixelLayout::Gray16Native, 0, 1, 1, 16, 16},
        {PixelLayout::Planar411, 0, 33, 9, 64, 16},
        {PixelLayout::Planar410, CodecIdentifier::Svq1, 65, 1, 128, 64},
        {PixelLayout::Planar410, CodecIdentifier::AppleRpza, 5, 5, 8, 8},
        {PixelLayout::Planar410, 0, 5, 5, 5, 5},
        {PixelLayout::Rgb555, CodecIdentifier::AppleRpza, 5, 6, 8, 8},
        {PixelLayout::Rgb555, CodecIdentifier::QuickTimeSmc, 5, 6, 8, 8},
        {PixelLayout::Rgb555, 0, 5, 6, 5, 6},
        {PixelLayout::Palette8, CodecIdentifier::QuickTimeSmc, 5, 6, 8, 8},
        {PixelLayout::Palette8, CodecIdentifier::AppleRpza, 5, 6, 5, 6},
        {PixelLayout::Bgr24, CodecIdentifier::LclZlib, 5, 6, 8, 8},
        {PixelLayout::Bgr24, CodecIdentifier::LclMszh, 5, 6, 8, 8},
        {PixelLayout::Bgr24, 0, 5, 6, 5, 6},
        {PixelLayout::Rgb24, CodecIdentifier::LclZlib, 5, 6, 5, 6},
        {37, 0, 5, 6, 5, 6},
        {-1, 0, 5, 6, 5, 6},
    };
    for (const Case &c : cases) {
        CodecSession s{};
        s.pixel_layout = c.layout;
        s.codec_id = c.codec;
        int w = c.w, h = c.h;
        codec_session_round_dimensions(&s, &w, &h);
        EXPECT_EQ(w, c.out_w) << c.layout << " codec " << c.codec;
        EXPECT_EQ(h, c.out_h) << c.layout << " codec " << c.codec;
    }
}

TEST(ImageCheckDimensions, SixtyFourBitProduct) {
    const int saved_level = log_get_level();
    // The refused sizes would otherwise fill the test output with expected errors.
    log_set_level(-1);
    struct Case {
        int w, h, result;
    } cases[] = {
        {1, 1, 0},
        {0, 5, -1},
        {-3, 5, -1},
        {5, 0, -1},
        {20000, 30000, -1},
        {16384, 16384, 0},
        {65536, 65536, -1},  // (w + 128)(h + 128) wraps to a small number in 32 bits
        {INT_MAX, 1, -1},    // w + 128 overflows a 32-bit int
        {INT_MAX, INT_MAX, -1},
        {1, 0x1FFFFFFE / 129 - 128, 0},
        {1, 0x1FFFFFFE / 129 - 127, -1},
    };
    // The limit applies to (w + 128)(h + 128). For width 1 the highest height accepted gives 129 *
    // 4161790 = 0x1FFFFFFE exactly, and one row more is refused. For 65536x65536 the product cut
    // to 32 bits would be 16793600 and would pass.
    for (const Case &c : cases) EXPECT_EQ(image_check_dimensions(nullptr, c.w, c.h), c.result) << c.w << "x" << c.h;
    log_set_level(saved_level);
}

TEST(BufferGrow, GrowsByASixteenthAndKeepsTheCapacityOnFailure) {
    uint32_t capacity = 100;
    void *buffer = memory_alloc(100);
    // The capacity has to be above the size asked for, so 100 in 100 still grows. The new capacity
    // is 100 + 100 / 16 + 32 = 138.
    void *grown = buffer_grow(buffer, &capacity, 100);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(capacity, 138u);
    buffer = grown;
    EXPECT_EQ(buffer_grow(buffer, &capacity, 137), buffer);
    EXPECT_EQ(capacity, 138u);
    // Understates the real capacity to probe the border: 101 is just enough for 100, so nothing is
    // reallocated.
    capacity = 101;
    EXPECT_EQ(buffer_grow(buffer, &capacity, 100), buffer);
    EXPECT_EQ(capacity, 101u);

    // Too big to allocate: null, the old buffer still ours, the capacity kept.
    capacity = 138;
    EXPECT_EQ(buffer_grow(buffer, &capacity, 0x80000000u), nullptr);
    EXPECT_EQ(capacity, 138u);
    // Writing the full 138 bytes shows, under the sanitizers, that the failed call did not free or
    // shrink the old buffer.
    std::memset(buffer, 0, 138);
    memory_free(buffer);

    uint32_t empty = 0;
    // Even size 0 from a null buffer allocates, as capacity 0 is not above 0. The result is the
    // fixed extra of 32 bytes.
    void *fresh = buffer_grow(nullptr, &empty, 0);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(empty, 32u);
    memory_free(fresh);
}

}  // namespace
