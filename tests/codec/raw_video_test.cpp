/*
 * Runs the raw video decoder and encoder, mostly through the session calls, and compares the
 * results with packets worked out here. plane_extents says how many bytes and rows each plane has,
 * SourcePicture fills planes of that size, and expected_packet strings them together into what the
 * encoder must write; decoding that packet must lead back to the same planes. Other tests pin how
 * opening picks the layout from tag, depth or session, when rows are delivered bottom-up, where a
 * palette comes from and which sizes are refused. Decoded pixels stay in the packet, so the packet
 * has to outlive the picture.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/image.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codec/raw_video.h"
#include "util/memory.h"

namespace {

// Packs four characters with the first in the lowest byte: I, 4, 2, 0 gives 0x30323449. The step
// through uint8_t keeps a negative char from spreading ones into the other bytes. The last
// argument may be a plain number, as in the tags that end in 16 or 24.
constexpr uint32_t tag(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}

// Closes before freeing, as closing needs the session memory. A session whose open failed has a
// null codec and is only freed.
struct SessionDeleter {
    void operator()(CodecSession *s) const {
        if (s && s->codec) codec_session_close(s);
        memory_free(s);
    }
};
using SessionPtr = std::unique_ptr<CodecSession, SessionDeleter>;

// The fields are set before the open call because the layout is settled there from tag, depth and
// session; passing -1 as the layout leaves the choice to the other two. A failed open is recorded
// as a test failure but the session is still returned, since ASSERT cannot be used in a function
// with a result.
SessionPtr open_session(const Codec &codec, uint32_t codec_tag, int bits, int32_t layout, int w, int h) {
    SessionPtr s(codec_session_alloc_for_type(MediaType::Video));
    s->codec_tag = codec_tag;
    s->bits_per_sample = bits;
    s->pixel_layout = layout;
    s->width = w;
    s->height = h;
    EXPECT_EQ(codec_session_open(s.get(), &codec), 0);
    return s;
}

SessionPtr open_decoder(uint32_t codec_tag, int bits, int32_t layout, int w, int h) {
    return open_session(raw_video_decoder, codec_tag, bits, layout, w, h);
}

// Rounds up, for v of 0 or more and d above 0: 7 over 2 gives 4, and 8 over 2 gives 4 as well.
int64_t ceil_div(int64_t v, int64_t d) { return (v + d - 1) / d; }

// bytes is the picture data in one row, without padding, so it can be smaller than the line size.
struct Extent {
    int64_t bytes, rows;
};

// Rows of every plane holding picture data, written out from the layouts'
// definitions rather than from the picture routines.
std::vector<Extent> plane_extents(int32_t layout, int64_t w, int64_t h) {
    // Subsampled planes round up, so that an odd last column or row still has chroma: 4:2:0 at 7x5
    // has planes of 7x5, 4x3 and 4x3. A palette is not listed here; the callers treat it
    // separately as plane 1.
    switch (layout) {
    case PixelLayout::Planar420:
    case PixelLayout::FullRange420: return {{w, h}, {ceil_div(w, 2), ceil_div(h, 2)}, {ceil_div(w, 2), ceil_div(h, 2)}};
    case PixelLayout::Planar422:
    case PixelLayout::FullRange422: return {{w, h}, {ceil_div(w, 2), h}, {ceil_div(w, 2), h}};
    case PixelLayout::Planar444:
    case PixelLayout::FullRange444: return {{w, h}, {w, h}, {w, h}};
    case PixelLayout::Planar410: return {{w, h}, {ceil_div(w, 4), ceil_div(h, 4)}, {ceil_div(w, 4), ceil_div(h, 4)}};
    case PixelLayout::Planar411: return {{w, h}, {ceil_div(w, 4), h}, {ceil_div(w, 4), h}};
    // Both chroma components share the second plane in pairs, so its row is twice the rounded-up
    // half width: 8 bytes for a width of 7, one more than the luma row.
    case PixelLayout::SemiPlanarNv12:
    case PixelLayout::SemiPlanarNv21: return {{w, h}, {2 * ceil_div(w, 2), ceil_div(h, 2)}};
    case PixelLayout::PackedYuyv422:
    case PixelLayout::PackedUyvy422:
    case PixelLayout::Rgb565:
    case PixelLayout::Rgb555:
    case PixelLayout::Bgr565:
    case PixelLayout::Bgr555:
    case PixelLayout::Gray16Be:
    case PixelLayout::Gray16Native: return {{2 * w, h}};
    // 12 bits per pixel, rounded up to whole bytes: width 7 is 84 bits, so 11 bytes.
    case PixelLayout::PackedUyyvyy411: return {{ceil_div(w * 12, 8), h}};
    case PixelLayout::Rgb24:
    case PixelLayout::Bgr24: return {{3 * w, h}};
    case PixelLayout::Argb32:
    case PixelLayout::Rgba32Bytes:
    case PixelLayout::Argb32Shifted:
    case PixelLayout::Rgba32BytesShifted: return {{4 * w, h}};
    case PixelLayout::Gray8:
    case PixelLayout::Bgr8:
    case PixelLayout::Rgb8:
    case PixelLayout::Bgr4Bytes:
    case PixelLayout::Rgb4Bytes:
    case PixelLayout::Palette8: return {{w, h}};
    case PixelLayout::MonoZeroWhite:
    case PixelLayout::MonoZeroBlack: return {{ceil_div(w, 8), h}};
    // Two pixels share a byte here, while Bgr4Bytes and Rgb4Bytes above spend a whole byte on
    // each.
    case PixelLayout::Bgr4:
    case PixelLayout::Rgb4: return {{ceil_div(w, 2), h}};
    default: return {};  // hardware surfaces have no bytes
    }
}

// A picture whose rows are longer than their data, filled with a pattern
// that differs per plane, row and column.
struct SourcePicture {
    // Owns the bytes that picture points to. A copy of this struct would still point into the
    // storage of the first, so it has to be used in place.
    std::vector<std::vector<uint8_t>> storage;
    Picture picture{};

    SourcePicture(int32_t layout, int w, int h) {
        const std::vector<Extent> extents = plane_extents(layout, w, h);
        // One entry more than there are planes, for the palette; it stays empty for other layouts.
        storage.resize(extents.size() + 1);
        for (size_t p = 0; p < extents.size(); p++) {
            // Five bytes of 0xEE end each row. An encoder that copied whole lines instead of
            // picture data would carry them into the packet.
            const int64_t stride = extents[p].bytes + 5;
            storage[p].assign(size_t(stride * extents[p].rows), 0xEE);
            for (int64_t y = 0; y < extents[p].rows; y++)
                for (int64_t x = 0; x < extents[p].bytes; x++)
                    storage[p][size_t(y * stride + x)] = uint8_t(p * 71 + y * 13 + x * 5 + 1);
            picture.planes[p] = storage[p].data();
            picture.line_sizes[p] = int32_t(stride);
        }
        if (layout == PixelLayout::Palette8) {
            std::vector<uint8_t> &palette = storage.back();
            // 256 entries of 4 bytes. Palette8 has a single plane of pixels, which leaves plane 1
            // free for the palette.
            palette.resize(1024);
            for (int i = 0; i < 1024; i++) palette[size_t(i)] = uint8_t(255 - i * 3);
            picture.planes[1] = palette.data();
            picture.line_sizes[1] = 4;
        }
    }
};

// The packet the encoder must write: the rows of every plane back to back;
// a palette starts at the next multiple of 4 bytes.
std::vector<uint8_t> expected_packet(const SourcePicture &src, int32_t layout, int w, int h) {
    std::vector<uint8_t> bytes;
    const std::vector<Extent> extents = plane_extents(layout, w, h);
    for (size_t p = 0; p < extents.size(); p++)
        for (int64_t y = 0; y < extents[p].rows; y++) {
            const uint8_t *row = src.picture.planes[p] + y * src.picture.line_sizes[p];
            bytes.insert(bytes.end(), row, row + extents[p].bytes);
        }
    if (layout == PixelLayout::Palette8) {
        // Rounds the size up to a multiple of 4 with zero bytes: the 35 index bytes of a 7x5
        // picture become 36, the 48 of 8x6 stay.
        bytes.resize((bytes.size() + 3) & ~size_t(3), 0);
        bytes.insert(bytes.end(), src.picture.planes[1], src.picture.planes[1] + 1024);
    }
    return bytes;
}

// Copies only pointers and line sizes, so the result is valid as long as the memory behind p. The
// byte counts come from the destination arrays, which relies on those in Picture being no shorter.
ImagePlanes planes_of(const Picture &p) {
    ImagePlanes planes{};
    std::memcpy(planes.planes, p.planes, sizeof planes.planes);
    std::memcpy(planes.line_sizes, p.line_sizes, sizeof planes.line_sizes);
    return planes;
}

// Compares picture data only; line sizes may differ between the two sides and padding is ignored.
// A failed ASSERT leaves this helper but not the calling test, which goes on to its cleanup.
void expect_same_planes(const ImagePlanes &got, const Picture &want, int32_t layout, int w, int h) {
    const std::vector<Extent> extents = plane_extents(layout, w, h);
    for (size_t p = 0; p < extents.size(); p++) {
        SCOPED_TRACE(testing::Message() << "plane " << p);
        ASSERT_NE(got.planes[p], nullptr);
        for (int64_t y = 0; y < extents[p].rows; y++)
            ASSERT_EQ(std::memcmp(got.planes[p] + y * got.line_sizes[p], want.planes[p] + y * want.line_sizes[p],
                                  size_t(extents[p].bytes)),
                      0)
                << "row " << y;
    }
    if (layout == PixelLayout::Palette8) {
        ASSERT_NE(got.planes[1], nullptr);
        EXPECT_EQ(std::memcmp(got.planes[1], want.planes[1], 1024), 0);
    }
}

TEST(RawVideo, RoundTripsEveryLayoutAtOddAndEvenSizes) {
    const int sizes[][2] = {{1, 1}, {7, 5}, {8, 6}, {13, 10}, {2, 9}};
    int layouts_covered = 0;
    for (int32_t layout = 0; layout < PixelLayout::Count; layout++) {
        if (plane_extents(layout, 1, 1).empty()) continue;
        layouts_covered++;
        for (const auto &size : sizes) {
            const int w = size[0], h = size[1];
            SCOPED_TRACE(testing::Message() << pixel_layout_get_name(layout) << " " << w << "x" << h);
            SourcePicture src(layout, w, h);
            const std::vector<uint8_t> want = expected_packet(src, layout, w, h);

            SessionPtr enc = open_session(raw_video_encoder, 0, 0, layout, w, h);
            // The fill differs from the zero bytes expected between pixels and palette, so padding
            // the encoder forgets to write is noticed.
            std::vector<uint8_t> packet(CODEC_MIN_VIDEO_OUTPUT_SIZE, 0xA5);
            const int written = codec_session_encode_video(enc.get(), packet.data(), int(packet.size()), &src.picture);
            ASSERT_EQ(written, int(want.size()));
            packet.resize(size_t(written));
            ASSERT_EQ(packet, want);

            SessionPtr dec = open_decoder(0, 0, layout, w, h);
            EXPECT_EQ(dec->pixel_layout, layout);  // untagged, no depth: the layout stays
            Picture decoded{};
            int got = 0;
            ASSERT_EQ(codec_session_decode_video(dec.get(), &decoded, &got, packet.data(), written), written);
            ASSERT_NE(got, 0);
            EXPECT_EQ(dec->frame_count, 1);
            EXPECT_EQ(decoded.planes[0], packet.data());  // no copy
            const ImagePlanes decoded_planes = planes_of(decoded);
            expect_same_planes(decoded_planes, src.picture, layout, w, h);

            // The decoded picture only borrows the packet; copying it into allocated memory tests
            // image_copy as well, and image_free has to release that memory in each round.
            ImagePlanes copy{};
            ASSERT_EQ(image_alloc(&copy, layout, w, h), 0);
            image_copy(&copy, &decoded_planes, layout, w, h);
            expect_same_planes(copy, src.picture, layout, w, h);
            image_free(&copy);
        }
    }
    // Exactly two layouts may be skipped. A new layout that plane_extents does not know falls into
    // its default, and this count then fails.
    EXPECT_EQ(layouts_covered, PixelLayout::Count - 2);
}

TEST(RawVideo, PacketLayoutOfAnOddPlanarPicture) {
    // 7x5 4:2:0: 35 luma bytes, then two chroma planes of 4x3.
    SourcePicture src(PixelLayout::Planar420, 7, 5);
    SessionPtr enc = open_session(raw_video_encoder, 0, 0, PixelLayout::Planar420, 7, 5);
    std::vector<uint8_t> packet(CODEC_MIN_VIDEO_OUTPUT_SIZE);
    ASSERT_EQ(codec_session_encode_video(enc.get(), packet.data(), int(packet.size()), &src.picture), 59);
    // The offsets follow from the plane sizes: luma row 4, column 6 is 4 * 7 + 6 = 34; the first
    // chroma plane starts at 35 and ends at 35 + 2 * 4 + 3 = 46; the second fills 47 to 58, which
    // makes 59 bytes.
    EXPECT_EQ(packet[34], src.picture.planes[0][4 * src.picture.line_sizes[0] + 6]);
    EXPECT_EQ(packet[35], src.picture.planes[1][0]);
    EXPECT_EQ(packet[46], src.picture.planes[1][2 * src.picture.line_sizes[1] + 3]);
    EXPECT_EQ(packet[47], src.picture.planes[2][0]);
    EXPECT_EQ(packet[58], src.picture.planes[2][2 * src.picture.line_sizes[2] + 3]);
}

TEST(RawVideo, LayoutFromTag) {
    struct Case {
        uint32_t codec_tag;
        int32_t session_layout;
        int32_t want;
    };
    const Case cases[] = {
        {tag('I', '4', '2', '0'), PixelLayout::Rgb24, PixelLayout::Planar420},
        {tag('I', 'Y', 'U', 'V'), -1, PixelLayout::Planar420},
        {tag('Y', 'V', '1', '2'), -1, PixelLayout::Planar420},
        {tag('Y', 'U', 'Y', '2'), -1, PixelLayout::PackedYuyv422},
        {tag('U', 'Y', 'V', 'Y'), -1, PixelLayout::PackedUyvy422},
        {tag('Y', '4', '2', '2'), -1, PixelLayout::PackedUyvy422},
        {tag('U', 'Y', 'N', 'V'), -1, PixelLayout::PackedUyvy422},
        {tag('Y', '8', '0', '0'), -1, PixelLayout::Gray8},
        {tag('G', 'R', 'E', 'Y'), -1, PixelLayout::Gray8},
        {tag('Y', 'U', 'V', '9'), -1, PixelLayout::Planar410},
        {tag('Y', 'V', 'U', '9'), -1, PixelLayout::Planar410},
        {tag('Y', '4', '1', 'B'), -1, PixelLayout::Planar411},
        {tag('Y', '4', '2', 'B'), -1, PixelLayout::Planar422},
        {tag('N', 'V', '1', '2'), -1, PixelLayout::SemiPlanarNv12},
        {tag('R', 'G', 'B', 16), -1, PixelLayout::Rgb565},
        {tag('B', 'G', 'R', 24), -1, PixelLayout::Bgr24},
        {tag('A', 'B', 'C', 'D'), PixelLayout::Rgb24, PixelLayout::Planar420},  // unknown
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.codec_tag);
        // Each case also passes a depth of 24, so the tag has to win over the depth and over a
        // layout set before. An unknown tag does not fall back on either: ABCD with Rgb24 still
        // gives Planar420.
        SessionPtr s = open_decoder(c.codec_tag, 24, c.session_layout, 8, 8);
        EXPECT_EQ(s->pixel_layout, c.want);
    }
}

TEST(RawVideo, LayoutFromDepth) {
    // This tag has its own mapping of depths, apart from the one for untagged sessions: 24 bits
    // give Rgb24 here but Bgr24 untagged. A depth of 12 gives Planar420 in both, and an untagged
    // session without a depth keeps its layout.
    const uint32_t raw = tag('r', 'a', 'w', ' ');
    struct Case {
        uint32_t codec_tag;
        int bits;
        int32_t session_layout;
        int32_t want;
    };
    const Case cases[] = {
        {raw, 8, -1, PixelLayout::Palette8},
        {raw, 16, -1, PixelLayout::Rgb555},
        {raw, 24, -1, PixelLayout::Rgb24},
        {raw, 32, -1, PixelLayout::Rgba32BytesShifted},
        {raw, 0, PixelLayout::Rgb24, PixelLayout::Planar420},
        {raw, 12, -1, PixelLayout::Planar420},
        {0, 8, -1, PixelLayout::Palette8},
        {0, 15, -1, PixelLayout::Rgb555},
        {0, 16, -1, PixelLayout::Rgb555},
        {0, 24, -1, PixelLayout::Bgr24},
        {0, 32, -1, PixelLayout::Argb32},
        {0, 12, -1, PixelLayout::Planar420},
        {0, 0, PixelLayout::Gray8, PixelLayout::Gray8},  // nothing to go by: kept
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.codec_tag << std::dec << " " << c.bits);
        SessionPtr s = open_decoder(c.codec_tag, c.bits, c.session_layout, 8, 8);
        EXPECT_EQ(s->pixel_layout, c.want);
    }
}

TEST(RawVideo, TagOfEveryTaggedLayoutLeadsBackToIt) {
    EXPECT_EQ(raw_video_tag_for_layout(PixelLayout::Planar420), tag('I', '4', '2', '0'));
    EXPECT_EQ(raw_video_tag_for_layout(PixelLayout::PackedYuyv422), tag('Y', 'U', 'Y', '2'));
    EXPECT_EQ(raw_video_tag_for_layout(PixelLayout::PackedUyvy422), tag('U', 'Y', 'V', 'Y'));
    EXPECT_EQ(raw_video_tag_for_layout(PixelLayout::Planar410), tag('Y', 'U', 'V', '9'));  // U before V
    // 0 stands for no tag, for a valid layout without one as well as for an index out of range.
    EXPECT_EQ(raw_video_tag_for_layout(PixelLayout::Palette8), 0u);
    EXPECT_EQ(raw_video_tag_for_layout(-1), 0u);
    EXPECT_EQ(raw_video_tag_for_layout(PixelLayout::Count), 0u);
    for (int32_t layout = 0; layout < PixelLayout::Count; layout++) {
        const uint32_t t = raw_video_tag_for_layout(layout);
        if (!t) continue;
        SCOPED_TRACE(pixel_layout_get_name(layout));
        // Depth 0 and layout -1 leave the tag as the only hint, so each tag given out must be one
        // the decoder understands.
        SessionPtr s = open_decoder(t, 0, -1, 6, 4);
        EXPECT_EQ(s->pixel_layout, layout);
    }
}

TEST(RawVideo, EncoderTagsUntaggedSessionsAndMarksItsPictureKey) {
    SessionPtr s = open_session(raw_video_encoder, 0, 0, PixelLayout::Planar422, 4, 4);
    EXPECT_EQ(s->codec_tag, tag('Y', '4', '2', 'B'));
    ASSERT_NE(s->coded_picture, nullptr);
    EXPECT_NE(s->coded_picture->is_key, 0);
    EXPECT_EQ(s->coded_picture->picture_type, PictureType::Intra);

    // A tag set by the caller is kept, even though I420 is the one looked up for this layout.
    SessionPtr kept = open_session(raw_video_encoder, tag('I', 'Y', 'U', 'V'), 0, PixelLayout::Planar420, 4, 4);
    EXPECT_EQ(kept->codec_tag, tag('I', 'Y', 'U', 'V'));
    SessionPtr none = open_session(raw_video_encoder, 0, 0, PixelLayout::Palette8, 4, 4);
    EXPECT_EQ(none->codec_tag, 0u);

    SessionPtr dec = open_decoder(0, 0, PixelLayout::Planar420, 4, 4);
    ASSERT_NE(dec->coded_picture, nullptr);
    EXPECT_NE(dec->coded_picture->is_key, 0);
    EXPECT_EQ(dec->coded_picture->picture_type, PictureType::Intra);
}

TEST(RawVideo, UntaggedRgbIsDeliveredBottomUp) {
    // 3x2 BGR24, stored bottom row first: 9 bytes per row, padded to 12.
    SessionPtr s = open_decoder(0, 24, -1, 3, 2);
    ASSERT_EQ(s->pixel_layout, PixelLayout::Bgr24);
    uint8_t packet[24];
    for (int i = 0; i < 24; i++) packet[i] = uint8_t(i);
    Picture picture{};
    int got = 0;
    ASSERT_EQ(codec_session_decode_video(s.get(), &picture, &got, packet, 24), 24);
    // The picture starts at the last stored row, 12 bytes in, and the negative line size walks
    // back to the start of the packet. No bytes are moved, so code that reads rows must treat the
    // line size as signed.
    EXPECT_EQ(picture.planes[0], packet + 12);
    EXPECT_EQ(picture.line_sizes[0], -12);
    // Top-left pixel is the first pixel of the second stored row; the next row up the picture is the first stored.
    EXPECT_EQ(picture.planes[0][0], 12);
    EXPECT_EQ((picture.planes[0] + picture.line_sizes[0])[0], 0);

    // With a tag, or without a depth, rows are top-down and unpadded.
    SessionPtr tagged = open_decoder(tag('B', 'G', 'R', 24), 24, -1, 3, 2);
    ASSERT_EQ(codec_session_decode_video(tagged.get(), &picture, &got, packet, 18), 18);
    EXPECT_EQ(picture.planes[0], packet);
    EXPECT_EQ(picture.line_sizes[0], 9);

    // Three-plane pictures are never flipped.
    SessionPtr planar = open_decoder(0, 12, -1, 2, 2);
    ASSERT_EQ(planar->pixel_layout, PixelLayout::Planar420);
    ASSERT_EQ(codec_session_decode_video(planar.get(), &picture, &got, packet, 6), 6);
    EXPECT_EQ(picture.planes[0], packet);
    EXPECT_EQ(picture.line_sizes[0], 2);
}

TEST(RawVideo, Yv12SwapsTheChromaPlanes) {
    uint8_t packet[24] = {};  // 4x4: 16 luma, 4 V, 4 U
    for (uint32_t t : {tag('Y', 'V', '1', '2'), tag('I', '4', '2', '0')}) {
        SessionPtr s = open_decoder(t, 0, -1, 4, 4);
        Picture picture{};
        int got = 0;
        ASSERT_EQ(codec_session_decode_video(s.get(), &picture, &got, packet, 24), 24);
        const bool swapped = t == tag('Y', 'V', '1', '2');
        EXPECT_EQ(picture.planes[0], packet);
        // YV12 stores V first. The decoder exchanges the two pointers so that plane 1 is U for
        // both tags; the bytes stay where they are.
        EXPECT_EQ(picture.planes[1], packet + (swapped ? 20 : 16));
        EXPECT_EQ(picture.planes[2], packet + (swapped ? 16 : 20));
    }
}

TEST(RawVideo, Palette8TakesItsPaletteFromThePacketTheUpdateOrItsOwnBuffer) {
    const int w = 3, h = 3;  // 9 index bytes; a full packet has its palette at byte 12
    SessionPtr s = open_decoder(0, 8, -1, w, h);
    ASSERT_EQ(s->pixel_layout, PixelLayout::Palette8);
    PaletteUpdate update{};
    s->palette_control = &update;

    std::vector<uint8_t> full(12 + 1024);
    for (size_t i = 0; i < full.size(); i++) full[i] = uint8_t(i * 7);
    const std::vector<uint8_t> full_copy = full;
    Picture picture{};
    int got = 0;

    // Full packet, no news: the palette is the packet's own.
    ASSERT_EQ(codec_session_decode_video(s.get(), &picture, &got, full.data(), int(full.size())), int(full.size()));
    EXPECT_EQ(picture.planes[1], full.data() + 12);
    EXPECT_EQ(picture.line_sizes[0], -w);  // untagged 8-bit: bottom-up as well
    EXPECT_EQ(picture.planes[0], full.data() + w * (h - 1));

    // Index bytes only, no palette yet: our own (zeroed) palette.
    ASSERT_EQ(codec_session_decode_video(s.get(), &picture, &got, full.data(), w * h), w * h);
    ASSERT_NE(picture.planes[1], nullptr);
    // The size passed was 9, so the bytes at offset 12 are not part of this packet although they
    // are still in memory.
    EXPECT_NE(picture.planes[1], full.data() + 12);
    const std::vector<uint8_t> zeros(1024, 0);
    EXPECT_EQ(std::memcmp(picture.planes[1], zeros.data(), 1024), 0);

    // A changed palette wins over the packet's and is taken once.
    for (int i = 0; i < 256; i++) update.palette[i] = 0xFF000000u | uint32_t(i * 0x010203);
    // The flag tells the decoder to look: up to now it was 0 and the content of update was
    // ignored. The decoder clears it once it has taken the palette, so a later change must set it
    // again.
    update.palette_changed = 1;
    ASSERT_EQ(codec_session_decode_video(s.get(), &picture, &got, full.data(), int(full.size())), int(full.size()));
    EXPECT_EQ(update.palette_changed, 0);
    EXPECT_EQ(std::memcmp(picture.planes[1], update.palette, 1024), 0);
    EXPECT_EQ(full, full_copy);  // the caller's packet is not written

    // It stays for later packets that carry none.
    ASSERT_EQ(codec_session_decode_video(s.get(), &picture, &got, full.data(), w * h + 5), w * h + 5);
    // The 14 bytes reach past the palette position at 12 but are far short of 12 + 1024, so they
    // do not count as a palette.
    EXPECT_EQ(std::memcmp(picture.planes[1], update.palette, 1024), 0);
}

TEST(RawVideo, ShortPacketsAreRefused) {
    struct Case {
        uint32_t codec_tag;
        int bits;
        int32_t layout;
        int w, h;
        int full;  // bytes of a whole picture
    };
    // How some totals come about: 3x2 at 16 bits has rows of 6 bytes padded to 8, so 16; YUY2 at
    // 5x3 has a tag and no padding, so 5 * 2 * 3 = 30; 4:1:0 at 5x5 is 25 + 4 + 4 = 33.
    const Case cases[] = {
        {0, 0, PixelLayout::Planar420, 7, 5, 59},
        {0, 0, PixelLayout::Planar420, 8, 6, 72},
        {0, 24, -1, 3, 2, 24},  // untagged RGB rows padded to 32-bit words
        {0, 24, -1, 4, 2, 24},
        {0, 16, -1, 3, 2, 16},
        {tag('Y', 'U', 'Y', '2'), 0, -1, 5, 3, 30},
        {0, 0, PixelLayout::Planar410, 5, 5, 33},
        {0, 8, -1, 3, 3, 9},  // palettised: the index bytes are the minimum
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.layout << " " << c.w << "x" << c.h);
        SessionPtr s = open_decoder(c.codec_tag, c.bits, c.layout, c.w, c.h);
        std::vector<uint8_t> packet(size_t(c.full) + 1024);
        Picture picture{};
        int got = 0;
        EXPECT_EQ(codec_session_decode_video(s.get(), &picture, &got, packet.data(), c.full - 1), -1);
        EXPECT_EQ(got, 0);
        // An empty packet is no error: the call returns 0, where a packet one byte short returns
        // -1.
        EXPECT_EQ(codec_session_decode_video(s.get(), &picture, &got, packet.data(), 0), 0);
        EXPECT_EQ(codec_session_decode_video(s.get(), &picture, &got, packet.data(), c.full), c.full);
        EXPECT_NE(got, 0);
    }
}

TEST(RawVideo, PacketIsCheckedAgainstTheCurrentPictureSize) {
    SessionPtr s = open_decoder(0, 0, PixelLayout::Planar420, 4, 4);
    std::vector<uint8_t> packet(24);
    Picture picture{};
    int got = 0;
    ASSERT_EQ(codec_session_decode_video(s.get(), &picture, &got, packet.data(), 24), 24);
    // The caller announces a larger picture: a packet of the old size no longer fits.
    s->width = s->coded_width = 8;
    s->height = s->coded_height = 8;
    EXPECT_EQ(codec_session_decode_video(s.get(), &picture, &got, packet.data(), 24), -1);
    // 8x8 in 4:2:0 takes 64 + 16 + 16 bytes; the check uses the size at the time of the call, not
    // the one at open.
    packet.resize(96);
    EXPECT_EQ(codec_session_decode_video(s.get(), &picture, &got, packet.data(), 96), 96);
}

TEST(RawVideo, OpeningWithoutAPictureSizeOrLayoutFails) {
    for (int32_t layout : {int32_t(PixelLayout::None), int32_t(PixelLayout::AccelMpeg2Idct)}) {
        // open_session expects success, so the session is set up by hand. The size is valid, which
        // leaves the layout as the reason for the failure.
        SessionPtr s(codec_session_alloc_for_type(MediaType::Video));
        s->pixel_layout = layout;
        s->width = s->height = 8;
        EXPECT_EQ(codec_session_open(s.get(), &raw_video_decoder), -1);
        // A failed open leaves these pointers null, and SessionDeleter relies on the null codec to
        // skip closing.
        EXPECT_EQ(s->codec, nullptr);
        EXPECT_EQ(s->private_state, nullptr);
        EXPECT_EQ(s->coded_picture, nullptr);
    }
}

TEST(RawVideo, EncodingIntoATooSmallBufferIsRefused) {
    SourcePicture src(PixelLayout::Rgb24, 100, 100);  // 30000 bytes
    SessionPtr s = open_session(raw_video_encoder, 0, 0, PixelLayout::Rgb24, 100, 100);
    std::vector<uint8_t> out(30000);
    EXPECT_EQ(codec_session_encode_video(s.get(), out.data(), 29999, &src.picture), -1);
    EXPECT_EQ(codec_session_encode_video(s.get(), out.data(), 30000, &src.picture), 30000);

    SourcePicture small(PixelLayout::Planar420, 7, 5);
    SessionPtr t = open_session(raw_video_encoder, 0, 0, PixelLayout::Planar420, 7, 5);
    uint8_t buffer[59];
    // Here the encoder function is called without the session wrapper, so the answer comes from
    // its own size check.
    EXPECT_EQ(raw_video_encode(t.get(), buffer, 58, &small.picture), -1);
    EXPECT_EQ(raw_video_encode(t.get(), buffer, 59, &small.picture), 59);
}

TEST(RawVideo, DescriptorsAreARawVideoPair) {
    EXPECT_STREQ(raw_video_decoder.name, "rawvideo");
    EXPECT_STREQ(raw_video_encoder.name, "rawvideo");
    EXPECT_EQ(raw_video_decoder.id, CodecIdentifier::RawVideo);
    EXPECT_EQ(raw_video_encoder.id, CodecIdentifier::RawVideo);
    EXPECT_EQ(raw_video_decoder.media_type, MediaType::Video);
    // Each descriptor fills only the callback for its own direction, so a null callback tells a
    // caller which way the codec works.
    EXPECT_NE(raw_video_decoder.decode, nullptr);
    EXPECT_EQ(raw_video_decoder.encode, nullptr);
    EXPECT_NE(raw_video_encoder.encode, nullptr);
    EXPECT_EQ(raw_video_encoder.decode, nullptr);
}

}  // namespace
